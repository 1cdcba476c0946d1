// Clusters in a Type II area of cluster size 8 over a pool with a
// before-image log: formatting an object's first cluster and a reused one,
// the backouts of both, and the free-cluster list (a dead object's run
// joining it with one stamp, a walk that passes over a run whose freeing
// transaction lives). What reaches the extent is read back by a Python
// struct reader (clusterread.h); every chain and link note is checked as
// it is done (notecheck.h).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "clusterread.h"
#include "engine/log/logtest.h"
#include "engine/log/rlbi.h"
#include "engine/log/rlbiwrite.h"
#include "engine/storage/bkio.h"
#include "engine/log/rlnote.h"
#include "engine/log/rltm.h"
#include "engine/storage/bkchain.h"
#include "engine/storage/bkchain_format.h"
#include "engine/storage/bkcluster.h"
#include "engine/storage/bkspace.h"
#include "notecheck.h"
#include "support/forked.h"
#include "support/hang.h"
#include "support/packed.h"

using namespace dak;
using bmtest::dbk;

// Its own namespace: the folder's test files are compiled as one unit.
namespace cluster_test {

namespace {

constexpr int kBs = 1024;

// 80 buffers hold a new cluster of 8 in the pool; 24 are too few, and its
// blocks go straight to the extent.
bmtest::Options poolOptions(int32_t bufNum = 80) {
  bmtest::Options o;
  o.version = 2;
  o.blocks = 64;
  o.bufNum = bufNum;
  return o;
}

class ClusterEnv {
 public:
  explicit ClusterEnv(int32_t bufNum = 80) : lp(poolOptions(bufNum)) {
    lp.p.area->clusterSize = 8;
    lp.p.area->blockSize = kBs;
    // The area object block: the first cluster (blocks 1-7) is in use.
    lp.edit(2, [](uint8_t* b) {
      std::memset(b + 64, 0, kBs - 64);
      b[4] = OBJECTBLK;
      b[5] = NOCHN;
      OBJBLK o{};
      o.hiWaterBlock = 7;
      o.totalBlocks = 64;
      std::memcpy(b + 64, &o, sizeof o);
    });
  }
  dsmContext* ctx(int user = 0) { return lp.p.as(user); }
  bkAreaDesc* area() { return lp.p.area; }

  OBJBLK body(int64_t n) {
    const QP q = lp.p.lock(0, n, BM_SHARE);
    const uint8_t* b = lp.p.buf(q)->bt_pblk;
    uint16_t hs;
    std::memcpy(&hs, b + 18, 2);
    OBJBLK o;
    std::memcpy(&o, b + hs, sizeof o);
    lp.p.release(0, q);
    return o;
  }
  // Formats a cluster with `code` for the object whose object block is
  // `obj`, as the allocation does.
  void make(int64_t first, int64_t obj, uint8_t type, uint8_t chain, uint8_t code, const objListEntry& own,
            DBKEY head = 0) {
    const QP dq = lp.p.lock(0, obj, BM_EXCL);
    const QP q = bkMakeCluster(ctx(), area(), dbk(obj), dbk(first), head, lp.p.buf(dq)->bt_pblk, type, chain,
                               code, 8, &own, BK_TAKE_FIRST);
    bmReleaseBuffer(ctx(), q);
    lp.p.release(0, dq);
  }
  std::map<long long, clusterread::Block> disk(std::vector<long long> want) {
    bmFlushx(ctx(), 1);
    return clusterread::read(lp.p.env.path("area7.d"), kBs, want);
  }

  logtest::LogPool lp;
};

objListEntry owner(int64_t serial, int64_t objBlock, int32_t type, uint16_t id) {
  objListEntry e{};
  e.serialNumber = static_cast<uint64_t>(serial);
  e.objDbkey = dbk(objBlock);
  e.objectType = type;
  e.objectId = id;
  return e;
}

std::vector<long long> range(long long from, long long to) {
  std::vector<long long> v;
  for (long long n = from; n <= to; ++n) v.push_back(n);
  return v;
}

}  // namespace

TEST(Clusters, AnObjectsFirstClusterHasItsSystemBlocksAndItsChain) {
  struct Case {
    const char* what;
    int32_t objectType;
    uint8_t chain, blockType;
  };
  for (const Case& c : {Case{"a table", 1, RMCHN, RMBLK}, Case{"an index", 2, FREECHN, FREEBLK}}) {
    SCOPED_TRACE(c.what);
    ClusterEnv e;
    const objListEntry own = owner(41, 8, c.objectType, 11);
    e.make(8, 2, OBJECTBLK, c.chain, RL_BKMAKE, own);
    const auto d = e.disk(range(8, 15));
    const long long types[] = {OBJECTBLK, OBJ_CLIST_BLK, BLOCK_MAP_BLK, CLUSTER_MAP_BLK,
                               c.blockType, c.blockType, c.blockType, c.blockType};
    for (long long n = 8; n <= 15; ++n) {
      SCOPED_TRACE(n);
      const clusterread::Block& b = d.at(n);
      EXPECT_EQ(b.type, types[n - 8]);
      EXPECT_EQ(b.chain, n < 12 ? NOCHN : c.chain);
      const long long next = n < 12 || n == 15 ? 0 : dbk(n + 1);
      EXPECT_EQ(b.next32, next);
      EXPECT_EQ(b.next64, next);
      EXPECT_EQ(b.hs, n == 8 ? 76 : n == 15 ? 80 : 64);
      EXPECT_EQ(b.dbkey, dbk(n));
      EXPECT_EQ(b.dbkey64, dbk(n));
      EXPECT_EQ(b.objectId, 11);
      EXPECT_EQ(b.objectType, c.objectType);
      EXPECT_EQ(b.objDbkey, dbk(8));
      EXPECT_EQ(b.sumOk, 1) << "checksum";
    }
    EXPECT_EQ(d.at(8).ext1, 0);   // transactionId
    EXPECT_EQ(d.at(8).ext2, 41);  // serial number
    EXPECT_EQ(d.at(15).ext1, 0);  // nextCluster
    EXPECT_EQ(d.at(15).ext2, 0);  // prevCluster
    const clusterread::Block& o = d.at(8);
    EXPECT_EQ(o.first[c.chain], dbk(12));
    EXPECT_EQ(o.last[c.chain], dbk(15));
    EXPECT_EQ(o.count[c.chain], 4);
    EXPECT_EQ(o.hiWater, 15);
    EXPECT_EQ(o.total, 8);
    EXPECT_EQ(o.serial, 41);
    EXPECT_EQ(o.bodyId, 11);
    EXPECT_EQ(o.bodyType, c.objectType);

    // One note: RL_BKMAKE naming the first block, the owner record as data.
    const logtest::ReadBack r = e.lp.readBack();
    ASSERT_EQ(r.notes.size(), 1u);
    EXPECT_EQ(r.notes[0].code, RL_BKMAKE);
    EXPECT_EQ(r.notes[0].dbkey, dbk(8));
    EXPECT_EQ(r.notes[0].area, 7);
    EXPECT_EQ(r.notes[0].updctr, 0);
    const std::string fields = daktest::python(
        "import struct\nn=bytes.fromhex('" + r.notes[0].noteHex + "')\nd=bytes.fromhex('" + r.notes[0].dataHex +
        "')\nprint(*struct.unpack_from('=qqqiHBB', n, 32), *struct.unpack_from('=QqiH', d, 0))\n");
    EXPECT_EQ(fields, std::to_string(dbk(8)) + " 0 0 0 8 12 " + std::to_string(c.chain) + " 41 " +
                          std::to_string(dbk(8)) + " " + std::to_string(c.objectType) + " 11\n");
  }
}

TEST(Clusters, UndoingAMakeEmptiesOnlyTheLastBlockAndRedoFormatsAgain) {
  ClusterEnv e;
  e.make(8, 2, OBJECTBLK, RMCHN, RL_BKMAKE, owner(41, 8, 1, 11));
  const auto made = e.disk(range(8, 15));
  const logtest::ReadBack r = e.lp.readBack();
  ASSERT_EQ(r.notes.size(), 1u);
  std::vector<uint8_t> note = logtest::unhex(r.notes[0].noteHex);
  const std::vector<uint8_t> data = logtest::unhex(r.notes[0].dataHex);
  prldisp[RL_BKMAKE].undoFn(e.ctx(), note.data(), nullptr, static_cast<uint32_t>(data.size()), data.data());
  const auto undone = e.disk(range(8, 15));
  EXPECT_EQ(undone.at(15).type, EMPTYBLK);
  EXPECT_EQ(undone.at(15).chain, NOCHN);
  EXPECT_EQ(undone.at(15).next64, 0);
  EXPECT_EQ(undone.at(15).ext1, 0);
  EXPECT_EQ(undone.at(15).ext2, 0);
  for (long long n = 8; n < 15; ++n) {
    EXPECT_EQ(undone.at(n).type, made.at(n).type) << n;
    EXPECT_EQ(undone.at(n).next64, made.at(n).next64) << n;
  }
  // Redo rewrites the blocks from the note alone.
  prldisp[RL_BKMAKE].doFn(e.ctx(), note.data(), nullptr, static_cast<uint32_t>(data.size()), data.data());
  const auto redone = e.disk(range(8, 15));
  EXPECT_EQ(redone.at(15).type, RMBLK);
  EXPECT_EQ(redone.at(15).chain, RMCHN);
  EXPECT_EQ(redone.at(15).hs, 80);
  EXPECT_EQ(redone.at(15).sumOk, 1);
}

// A cluster note read from a damaged log formats whatever blocks it names,
// and redo applies a make whatever the blocks hold: one that names other
// than one whole cluster of its area (more or fewer blocks than the
// area's clusters hold, a first block inside a cluster or inside the
// area's own first one) is refused with 17292, naming the field, before
// any block changes, by do and undo alike.
TEST(Clusters, AClusterNoteOfOtherThanOneWholeClusterIsRefused) {
  std::vector<uint8_t> sound, data;
  {
    ClusterEnv e;
    e.make(8, 2, OBJECTBLK, RMCHN, RL_BKMAKE, owner(41, 8, 1, 11));
    const logtest::ReadBack r = e.lp.readBack();
    ASSERT_EQ(r.notes.size(), 1u);
    sound = logtest::unhex(r.notes[0].noteHex);
    data = logtest::unhex(r.notes[0].dataHex);
  }
  struct Case {
    const char* what;
    uint16_t blocks;
    int64_t first;
    const char* field;
  };
  for (const Case& c : {Case{"more blocks than a cluster", 16, 8, "blocksToMake"},
                        Case{"fewer blocks than a cluster", 4, 8, "blocksToMake"},
                        Case{"a first block inside a cluster", 8, 12, "dbkey"},
                        Case{"the area object block", 8, 2, "dbkey"}}) {
    for (const uint8_t code : {RL_BKMAKE, RL_BKFORMAT}) {
      for (const bool undo : {false, true}) {
        SCOPED_TRACE(std::string(c.what) + (code == RL_BKMAKE ? " make" : " format") + (undo ? " undo" : " do"));
        const daktest::ForkedEnd end = daktest::forkChild([&] {
          ClusterEnv e;
          e.lp.p.env.echo = true;
          std::vector<uint8_t> note = sound;
          note[RLN_CODE] = code;
          std::memcpy(note.data() + BKMK_NBLOCKS, &c.blocks, 2);
          const int64_t first = dbk(c.first);
          for (int i = 0; i < 8; ++i) note[RLN_DBKEY + i] = static_cast<uint8_t>(first >> (56 - 8 * i));
          const rldisp& row = prldisp[code];
          (undo ? row.undoFn : row.doFn)(e.ctx(), note.data(), nullptr, static_cast<uint32_t>(data.size()),
                                         data.data());
          std::printf("RETURNED\n");
        });
        EXPECT_EQ(end.signal, 0);
        EXPECT_NE(end.out.find("MSG 17292 "), std::string::npos) << end.out;
        EXPECT_NE(end.out.find(std::string("|") + c.field + "|"), std::string::npos) << end.out;
        EXPECT_EQ(end.out.find("RETURNED"), std::string::npos) << end.out;
      }
    }
  }
}

TEST(Clusters, AReusedClusterIsFormattedAndTakesTheObjectsLinks) {
  ClusterEnv e;
  e.make(8, 2, OBJECTBLK, RMCHN, RL_BKMAKE, owner(41, 8, 1, 11));
  // Cluster 16 once belonged elsewhere: its last block still links on.
  e.make(16, 2, OBJECTBLK, FREECHN, RL_BKMAKE, owner(7, 16, 2, 5));
  e.lp.edit(23, [](uint8_t* b) {
    const int64_t stale = dbk(40);
    std::memcpy(b + 64, &stale, 8);
  });
  {
    notecheck::NoteCheck check(notecheck::chainCodes());
    e.make(16, 8, RMBLK, RMCHN, RL_BKFORMAT, owner(41, 8, 1, 11), dbk(12));
    EXPECT_EQ(check.failures(), "");
    EXPECT_EQ(check.codes(), (std::vector<int>{RL_BKCHAIN}));
  }
  const auto d = e.disk(range(16, 23));
  EXPECT_EQ(d.at(16).type, RMBLK);  // the requester's block, on no chain
  EXPECT_EQ(d.at(16).chain, NOCHN);
  EXPECT_EQ(d.at(16).ext2, 41);  // the owner's serial number
  for (long long n = 17; n <= 23; ++n) {
    EXPECT_EQ(d.at(n).type, RMBLK) << n;
    EXPECT_EQ(d.at(n).chain, RMCHN) << n;
    EXPECT_EQ(d.at(n).next64, n == 23 ? dbk(12) : dbk(n + 1)) << n;
    EXPECT_EQ(d.at(n).objDbkey, dbk(8)) << n;
    EXPECT_EQ(d.at(n).sumOk, 1) << n;
  }
  EXPECT_EQ(d.at(23).ext1, 0);       // nextCluster
  EXPECT_EQ(d.at(23).ext2, dbk(8));  // prevCluster: the object's last cluster

  // The backout of the format: every block free and on no chain, the
  // stamps and the last block's next pointer gone (its cluster links are
  // put back by the link notes' own backouts).
  const logtest::ReadBack r = e.lp.readBack();
  const logtest::Rec* fmt = nullptr;
  for (const logtest::Rec& n : r.notes) {
    if (n.code == RL_BKFORMAT) fmt = &n;
  }
  ASSERT_NE(fmt, nullptr);
  std::vector<uint8_t> note = logtest::unhex(fmt->noteHex);
  const std::vector<uint8_t> data = logtest::unhex(fmt->dataHex);
  prldisp[RL_BKFORMAT].undoFn(e.ctx(), note.data(), nullptr, static_cast<uint32_t>(data.size()), data.data());
  const auto u = e.disk(range(16, 23));
  for (long long n = 16; n <= 23; ++n) {
    EXPECT_EQ(u.at(n).type, FREEBLK) << n;
    EXPECT_EQ(u.at(n).chain, NOCHN) << n;
  }
  EXPECT_EQ(u.at(16).ext1, 0);
  EXPECT_EQ(u.at(16).ext2, 0);
  EXPECT_EQ(u.at(23).next64, 0);
}

namespace {

// A table (object 11) of three clusters, 8, 16 and 24, linked.
void threeClusterTable(ClusterEnv& e) {
  const objListEntry own = owner(41, 8, 1, 11);
  e.make(8, 2, OBJECTBLK, RMCHN, RL_BKMAKE, own);
  for (int64_t first : {16, 24}) {
    e.lp.edit(8, [&](uint8_t* b) {
      OBJBLK o;
      std::memcpy(&o, b + 76, sizeof o);
      o.hiWaterBlock = first - 1;
      std::memcpy(b + 76, &o, sizeof o);
    });
    e.make(first, 8, RMBLK, RMCHN, RL_BKMAKE, own);
    e.lp.edit(first - 1, [&](uint8_t* b) {
      const int64_t next = dbk(first);
      std::memcpy(b + 64, &next, 8);
    });
  }
  for (int64_t n : {int64_t{8}, int64_t{2}}) {  // the object's and the area's marks
    e.lp.edit(n, [&](uint8_t* b) {
      uint16_t hs;
      std::memcpy(&hs, b + 18, 2);
      OBJBLK o;
      std::memcpy(&o, b + hs, sizeof o);
      o.hiWaterBlock = 31;
      std::memcpy(b + hs, &o, sizeof o);
    });
  }
}

}  // namespace

TEST(Clusters, ADeadObjectsRunJoinsTheFreeListWithOneStamp) {
  ClusterEnv e;
  threeClusterTable(e);
  usrctl& deleter = e.lp.p.extra[1];
  ASSERT_EQ(tmalc(e.ctx(), 8), 0);
  ASSERT_EQ(tmstrt(e.ctx(1)), 0);
  const int32_t trid = deleter.uc_task;
  ASSERT_NE(trid, 0);
  const size_t before = e.lp.readBack().notes.size();
  {
    notecheck::NoteCheck check(notecheck::chainCodes());
    bkClistAddEntry(e.ctx(1), 7, dbk(2), dbk(8), trid);
    EXPECT_EQ(check.failures(), "");
    EXPECT_EQ(check.codes(), (std::vector<int>{RL_CLUSTER_OWNER, RL_BKMBOT, RL_BKFAM}));
  }
  const OBJBLK a = e.body(2);
  EXPECT_EQ(daktest::byValue(a.firstFreeCluster), dbk(8));
  EXPECT_EQ(daktest::byValue(a.lastFreeCluster), dbk(24));
  const auto d = e.disk({8, 15, 16, 23, 24, 31});
  EXPECT_EQ(d.at(8).ext1, trid);  // the one stamp
  EXPECT_EQ(d.at(16).ext1, 0);
  EXPECT_EQ(d.at(24).ext1, 0);
  EXPECT_EQ(d.at(15).ext1, dbk(16));  // inner links kept
  EXPECT_EQ(d.at(23).ext1, dbk(24));
  EXPECT_EQ(d.at(31).ext1, 0);
  // The notes are on the deleting transaction's chain.
  const logtest::ReadBack r = e.lp.readBack();
  for (size_t i = before; i < r.notes.size(); ++i) {
    if (r.notes[i].code == RL_TBGN) continue;
    EXPECT_EQ(r.notes[i].flags & (RL_LOGBI | RL_PHY), RL_LOGBI | RL_PHY) << r.notes[i].code;
    EXPECT_EQ(r.notes[i].trid, trid);
  }

  // Another user's search passes the whole run over while the deleter lives.
  const objListEntry other = owner(50, 40, 1, 12);
  {
    const QP aq = e.lp.p.lock(0, 2, BM_EXCL);
    EXPECT_EQ(bkGetFreeCluster(e.ctx(0), e.area(), aq, &other), 0);
    e.lp.p.release(0, aq);
    EXPECT_EQ(daktest::byValue(e.body(2).firstFreeCluster), dbk(8));
  }
  ASSERT_EQ(tmend(e.ctx(1), TM_COMMIT, nullptr, 0), 0);
  {
    notecheck::NoteCheck check(notecheck::chainCodes());
    const QP aq = e.lp.p.lock(0, 2, BM_EXCL);
    EXPECT_EQ(bkGetFreeCluster(e.ctx(0), e.area(), aq, &other), dbk(8));
    e.lp.p.release(0, aq);
    EXPECT_EQ(check.failures(), "");
  }
  EXPECT_EQ(daktest::byValue(e.body(2).firstFreeCluster), dbk(16));
  EXPECT_EQ(daktest::byValue(e.body(2).lastFreeCluster), dbk(24));
  EXPECT_EQ(e.disk({23}).at(23).ext2, 0);  // the new head's prevCluster
}

namespace {

// The notes from the `from`-th on undone in the reverse order, each on its
// block, as a crash's backout undoes what a dying transaction did.
void backOut(ClusterEnv& e, size_t from) {
  const logtest::ReadBack r = e.lp.readBack();
  for (size_t i = r.notes.size(); i-- > from;) {
    std::vector<uint8_t> note = logtest::unhex(r.notes[i].noteHex);
    const std::vector<uint8_t> data = logtest::unhex(r.notes[i].dataHex);
    const rldisp& row = prldisp[r.notes[i].code];
    const auto dlen = static_cast<uint32_t>(data.size());
    if (r.notes[i].code == RL_BKMAKE || r.notes[i].dbkey == 0) {
      row.undoFn(e.ctx(), note.data(), nullptr, dlen, data.data());
      continue;
    }
    uint8_t* b = nullptr;
    const QP q = bmLocateBuffer2(e.ctx(), static_cast<int32_t>(r.notes[i].area), r.notes[i].dbkey, BM_EXCL, &b,
                                 nullptr, nullptr);
    row.undoFn(e.ctx(), note.data(), bmGetBlockPointer(e.ctx(), q), dlen, data.data());
    bmMarkModified(e.ctx(), q, 0);
    bmReleaseBuffer(e.ctx(), q);
  }
}

}  // namespace

// A cluster taken off the free-cluster list for a new object, its notes
// then backed out (a crash before the transaction ended): the list is
// whole again, linked as before. The backout of the format undoes only
// what the format did, and the cluster's own links, which the unlink's
// and the relink's notes changed, come back with theirs.
TEST(Clusters, AReuseBackedOutLeavesTheFreeListAsItWas) {
  ClusterEnv e;
  threeClusterTable(e);
  bkClistAddEntry(e.ctx(), 7, dbk(2), dbk(8), 0);
  const auto before = e.disk({15, 23, 31});
  const OBJBLK a = e.body(2);
  ASSERT_EQ(daktest::byValue(a.firstFreeCluster), dbk(8));
  ASSERT_EQ(before.at(15).ext1, dbk(16));
  const size_t from = e.lp.readBack().notes.size();
  const objListEntry other = owner(50, 8, 2, 12);
  const QP q = bkGetFromFreeChain(e.ctx(), e.area(), &other, dbk(2), 0, OBJECTBLK, BK_TAKE_FIRST, BK_RMCOUNT_NONE);
  ASSERT_NE(q, 0u);
  EXPECT_EQ(bmBuf(e.ctx(), q)->bt_dbkey, dbk(8));
  bmReleaseBuffer(e.ctx(), q);
  EXPECT_EQ(daktest::byValue(e.body(2).firstFreeCluster), dbk(16));
  backOut(e, from);
  const OBJBLK b = e.body(2);
  EXPECT_EQ(daktest::byValue(b.firstFreeCluster), dbk(8));
  EXPECT_EQ(daktest::byValue(b.lastFreeCluster), dbk(24));
  const auto after = e.disk({15, 23, 31});
  for (long long n : {15, 23, 31}) {
    EXPECT_EQ(after.at(n).ext1, before.at(n).ext1) << "nextCluster of block " << n;
    EXPECT_EQ(after.at(n).ext2, before.at(n).ext2) << "prevCluster of block " << n;
  }
}

// A dead object's whole run, the free-cluster list's only member, taken
// back out of the list (as the rollback of its deletion does), then that
// unlink backed out: the list's head and tail are the run's first and last
// clusters again. The head's backout must not be the last word on the
// tail, which it sets to the run's first cluster.
TEST(Clusters, AWholeRunUnlinkedThenBackedOutLeavesTheListsHeadAndTail) {
  ClusterEnv e;
  threeClusterTable(e);
  bkClistAddEntry(e.ctx(), 7, dbk(2), dbk(8), 0);
  ASSERT_EQ(daktest::byValue(e.body(2).lastFreeCluster), dbk(24));
  const size_t from = e.lp.readBack().notes.size();
  {
    const QP aq = e.lp.p.lock(0, 2, BM_EXCL);
    bkClistRemoveEntry(e.ctx(), e.area(), aq, bkObjBlk(e.area(), e.lp.p.buf(aq)->bt_pblk), dbk(8), dbk(24), 0, 0);
    e.lp.p.release(0, aq);
  }
  EXPECT_EQ(daktest::byValue(e.body(2).firstFreeCluster), 0);
  EXPECT_EQ(daktest::byValue(e.body(2).lastFreeCluster), 0);
  backOut(e, from);
  EXPECT_EQ(daktest::byValue(e.body(2).firstFreeCluster), dbk(8));
  EXPECT_EQ(daktest::byValue(e.body(2).lastFreeCluster), dbk(24));
}

TEST(Clusters, TheObjectThatFreedARunDoesNotTakeItsFirstClusterBack) {
  ClusterEnv e;
  threeClusterTable(e);
  bkClistAddEntry(e.ctx(), 7, dbk(2), dbk(8), 0);
  const objListEntry same = owner(41, 8, 1, 11);
  const QP aq = e.lp.p.lock(0, 2, BM_EXCL);
  EXPECT_EQ(bkGetFreeCluster(e.ctx(), e.area(), aq, &same), dbk(16));
  e.lp.p.release(0, aq);
  EXPECT_EQ(daktest::byValue(e.body(2).firstFreeCluster), dbk(8));
  EXPECT_EQ(daktest::byValue(e.body(2).lastFreeCluster), dbk(24));
  const auto d = e.disk({15, 31});
  EXPECT_EQ(d.at(15).ext1, dbk(24));  // 8's run now leads straight to 24
  EXPECT_EQ(d.at(31).ext2, dbk(8));
}

TEST(Clusters, ADamagedFreeListIsReportedAndNotUsed) {
  struct Case {
    const char* what;
    int64_t head;
  };
  for (const Case& c : {Case{"a head inside a cluster", dbk(9)}, Case{"a head past the mark", dbk(48)},
                        Case{"a head that is not a block", dbk(8) + 3}}) {
    SCOPED_TRACE(c.what);
    ClusterEnv e;
    threeClusterTable(e);
    e.lp.edit(2, [&](uint8_t* b) {
      OBJBLK o;
      std::memcpy(&o, b + 64, sizeof o);
      o.firstFreeCluster = c.head;
      o.lastFreeCluster = c.head;
      o.hiWaterBlock = 31;
      std::memcpy(b + 64, &o, sizeof o);
    });
    const QP aq = e.lp.p.lock(0, 2, BM_EXCL);
    EXPECT_EQ(bkGetFreeCluster(e.ctx(), e.area(), aq, nullptr), 0);
    e.lp.p.release(0, aq);
    EXPECT_EQ(e.lp.p.env.count(17291), 1);
    EXPECT_EQ(daktest::byValue(e.body(2).firstFreeCluster), c.head);
  }
}

namespace {

// Blocks of an area of four clusters of 8 (blocks 0-31, all in use) as the
// free-cluster walk reads them, with no pool: a planted list's every block
// is made here, so a damaged link is followed exactly as far as the walk
// chooses.
struct WalkBlocks {
  std::map<int64_t, std::vector<uint8_t>> blocks;  // by block number
  int reads = 0;

  uint8_t* at(int64_t n) {
    std::vector<uint8_t>& b = blocks[n];
    b.resize(kBs, 0);
    return b.data();
  }
  // Cluster `first`: its first block freed by `trid`, as a dead object's
  // first block when `deadMark` is not 0 (that object's last block), and
  // its last block linked to `next` and `prev` (dbkeys).
  void cluster(int64_t first, int32_t trid, int64_t deadMark, DBKEY next, DBKEY prev) {
    uint8_t* f = at(first);
    std::memcpy(f + BK_CLTRANSID, &trid, 4);
    if (deadMark) {
      f[offsetof(bkBlockHeader, bk_type)] = OBJECTBLK;
      std::memcpy(f + BKHDR_SIZE_CLFIRST + offsetof(OBJBLK, hiWaterBlock), &deadMark, 8);
    }
    uint8_t* l = at(first + 7);
    std::memcpy(l + BK_NEXTCLUSTER, &next, 8);
    std::memcpy(l + BK_PREVCLUSTER, &prev, 8);
  }
  bkClusterSource source() {
    return {this,
            [](void* self, DBKEY k) -> const uint8_t* {
              auto* w = static_cast<WalkBlocks*>(self);
              ++w->reads;
              const auto it = w->blocks.find(k >> bmtest::kRecbits);
              // A block the planted area never made: past its end.
              return it == w->blocks.end() ? nullptr : it->second.data();
            },
            [](void*, const uint8_t*) {},
            // Transaction 77 lives: what it freed is not to be taken yet.
            [](void*, int32_t trid) { return trid != 77; }};
  }
  bkClusterFound walk(DBKEY head) {
    return bkWalkFreeClusters(source(), head, bmtest::kRecbits, 8, 31, -1, 0, false);
  }
};

}  // namespace

// The walk of a damaged free-cluster list stops where the damage is and
// hands out nothing: each link and each dead object's mark is checked
// against the area's used blocks before it is followed. Without the checks
// the walk hands out a cluster that a live object holds (cluster 16 below
// is a table's, whose last block links on as a table's chain does), or
// reads blocks that the area does not have.
TEST(Clusters, AFreeListWalkStopsAtEachKindOfDamagedLink) {
  // The sound list first: a dead object's run (cluster 8, freed by a live
  // transaction, its mark its own last block) is passed over and the
  // cluster after it taken.
  {
    WalkBlocks w;
    w.cluster(8, 77, 15, dbk(24), 0);
    w.cluster(24, 0, 0, 0, dbk(8));
    const bkClusterFound f = w.walk(dbk(8));
    EXPECT_EQ(f.damage, nullptr);
    EXPECT_EQ(f.cluster, dbk(24));
    EXPECT_EQ(f.prev, dbk(8));
  }
  // A run whose last cluster lies below its first (the object took a
  // freed cluster of a lower number as it grew) is passed over whole too.
  {
    WalkBlocks w;
    w.cluster(24, 77, 15, dbk(8), 0);
    w.cluster(8, 0, 0, dbk(16), dbk(24));
    w.cluster(16, 0, 0, 0, dbk(8));
    const bkClusterFound f = w.walk(dbk(24));
    EXPECT_EQ(f.damage, nullptr);
    EXPECT_EQ(f.cluster, dbk(16));
    EXPECT_EQ(f.prev, dbk(8));
  }
  struct Case {
    const char* what;
    int64_t dead;      // the head: a dead object's run, freed by a live transaction
    DBKEY next;        // its last cluster's link
    int64_t deadMark;  // the dead object's last block
    DBKEY at;          // where the damage is reported
  };
  // 31 + 2^59 shifted by the record bits wraps to block 24's dbkey: only
  // the mark's own range check sees it.
  const int64_t wraps = 31 + (int64_t{1} << 59);
  for (const Case& c : {
           Case{"a link to the cluster past the mark", 8, dbk(32), 15, dbk(32)},
           Case{"a link into the middle of a cluster", 8, dbk(20), 15, dbk(20)},
           Case{"a link to the last cluster's last block", 8, dbk(31), 15, dbk(31)},
           Case{"a dead mark past the area's", 8, dbk(24), 39, dbk(8)},
           Case{"a dead mark that wraps when shifted", 8, dbk(24), wraps, dbk(8)},
           Case{"a dead mark at the area's start", 8, dbk(24), 7, dbk(8)},
           Case{"a dead mark inside its last cluster", 8, dbk(24), 28, dbk(8)},
       }) {
    SCOPED_TRACE(c.what);
    WalkBlocks w;
    // The other clusters are a live table's, linked on as its chain is
    // (16 to 24, the others to 16); blocks past the mark exist on disk too
    // (the extent is longer), so only the checks keep the walk from them.
    for (const int64_t other : {8, 16, 24, 32})
      if (other != c.dead) w.cluster(other, 0, 0, other == 16 ? dbk(24) : dbk(16), 0);
    w.cluster(c.dead, 77, c.deadMark, c.next, 0);
    const bkClusterFound f = w.walk(dbk(c.dead));
    EXPECT_NE(f.damage, nullptr);
    EXPECT_EQ(f.cluster, 0);
    EXPECT_EQ(f.at, c.at);
  }
}

// The cluster the walk hands out is unlinked through its own links: its
// next link is checked as every link followed is, and the cluster before
// it is the one whose last block led the walk there, not whatever its back
// link names. A next link into a live cluster, or a stale back link, would
// have the unlink write a link note into another object's block.
TEST(Clusters, TheClusterAFreeListWalkHandsOutHasSoundLinks) {
  struct Case {
    const char* what;
    bool behindLiveRun;  // cluster 8 is passed over first (its freer lives)
    DBKEY next, back;    // the links of the cluster handed out, 24
    DBKEY damageAt;      // 0: cluster 24 is handed out, with `prev`
    DBKEY prev;
  };
  for (const Case& c : {
           Case{"a next link into the middle of a cluster", false, dbk(20), 0, dbk(20), 0},
           Case{"a next link past the mark", false, dbk(32), 0, dbk(32), 0},
           Case{"a next link to no block", false, dbk(8) + 1, 0, dbk(8) + 1, 0},
           Case{"the list's head with a stale back link", false, 0, dbk(16), 0, 0},
           Case{"a back link past the cluster it follows", true, 0, dbk(16), 0, dbk(8)},
           Case{"a back link to no cluster at all", true, 0, dbk(3), 0, dbk(8)},
       }) {
    SCOPED_TRACE(c.what);
    WalkBlocks w;
    for (const int64_t other : {16, 32}) w.cluster(other, 0, 0, 0, 0);
    if (c.behindLiveRun) w.cluster(8, 77, 0, dbk(24), 0);
    w.cluster(24, 0, 0, c.next, c.back);
    const bkClusterFound f = w.walk(c.behindLiveRun ? dbk(8) : dbk(24));
    if (c.damageAt) {
      EXPECT_NE(f.damage, nullptr);
      EXPECT_EQ(f.cluster, 0);
      EXPECT_EQ(f.at, c.damageAt);
    } else {
      EXPECT_EQ(f.damage, nullptr);
      EXPECT_EQ(f.cluster, dbk(24));
      EXPECT_EQ(f.next, c.next);
      EXPECT_EQ(f.prev, c.prev);
    }
  }
}

namespace {

// Cluster 32 (blocks 32-39) freed and alone on the area's free-cluster
// list, beside the table of threeClusterTable; its last block links to
// `next` and back to `back`.
void freeClusterBeside(ClusterEnv& e, DBKEY next, DBKEY back) {
  threeClusterTable(e);
  e.make(32, 2, OBJECTBLK, FREECHN, RL_BKMAKE, owner(7, 32, 2, 5));
  e.lp.edit(32, [](uint8_t* b) { b[offsetof(bkBlockHeader, bk_type)] = FREEBLK; });
  e.lp.edit(39, [&](uint8_t* b) {
    std::memcpy(b + BK_NEXTCLUSTER, &next, 8);
    std::memcpy(b + BK_PREVCLUSTER, &back, 8);
  });
  e.lp.edit(2, [](uint8_t* b) {
    OBJBLK o;
    std::memcpy(&o, b + 64, sizeof o);
    o.hiWaterBlock = 39;
    o.firstFreeCluster = o.lastFreeCluster = dbk(32);
    std::memcpy(b + 64, &o, sizeof o);
  });
}

}  // namespace

// The same through the pool: the table's blocks stay as they were, byte
// for byte. Without the checks a next link into the table's cluster 16
// had its last block's prevCluster field (a row block's body) written, and
// a stale back link to cluster 16 cut the table's cluster chain after it.
TEST(Clusters, AReuseWritesNoLinkIntoAnotherObjectsBlocks) {
  const objListEntry other = owner(50, 40, 1, 12);
  {
    SCOPED_TRACE("a next link into the middle of the table's cluster 16");
    ClusterEnv e;
    freeClusterBeside(e, dbk(20), 0);
    const std::vector<uint8_t> before = e.lp.image(27);
    const QP aq = e.lp.p.lock(0, 2, BM_EXCL);
    EXPECT_EQ(bkGetFreeCluster(e.ctx(), e.area(), aq, &other), 0);
    e.lp.p.release(0, aq);
    EXPECT_EQ(e.lp.p.env.count(17291), 1);
    EXPECT_EQ(e.lp.image(27), before);
    EXPECT_EQ(daktest::byValue(e.body(2).firstFreeCluster), dbk(32));
  }
  {
    SCOPED_TRACE("the list's head with a back link to the table's cluster 16");
    ClusterEnv e;
    freeClusterBeside(e, 0, dbk(16));
    const QP aq = e.lp.p.lock(0, 2, BM_EXCL);
    EXPECT_EQ(bkGetFreeCluster(e.ctx(), e.area(), aq, &other), dbk(32));
    e.lp.p.release(0, aq);
    EXPECT_EQ(e.lp.p.env.count(17291), 0);
    EXPECT_EQ(daktest::byValue(e.body(2).firstFreeCluster), 0);
    EXPECT_EQ(daktest::byValue(e.body(2).lastFreeCluster), 0);
    EXPECT_EQ(e.disk({23}).at(23).ext1, dbk(24));  // the table's chain goes on
  }
}

// A run joins the free-cluster list through the list's tail and, for a
// dead object, its object block's mark; both come from disk and are checked
// as the walk checks its links before anything is stamped or linked. A run
// refused so stays off the list (its space unused until a repair, 17962, a
// warning: a creation's rollback and recovery go on) rather than have a
// link written into another object's block or a tail that no walk could
// follow.
TEST(Clusters, ARunWhoseTailOrMarkIsDamagedDoesNotJoinTheFreeList) {
  struct Case {
    const char* what;
    DBKEY run;       // the run to add
    DBKEY lastFree;  // the list's tail (its head is cluster 32)
    int64_t mark;    // the table's object block's mark (its last block)
  };
  for (const Case& c : {
           Case{"a tail inside the table's cluster 16", dbk(8), dbk(20), 31},
           Case{"a tail past the area's mark", dbk(8), dbk(40), 31},
           Case{"a dead object's mark inside a cluster", dbk(8), dbk(32), 20},
           Case{"a dead object's mark past the area's", dbk(8), dbk(32), 47},
           Case{"a dead object's mark that wraps when shifted", dbk(8), dbk(32), 31 + (int64_t{1} << 59)},
           Case{"a run starting inside a cluster", dbk(9), dbk(32), 31},
       }) {
    SCOPED_TRACE(c.what);
    ClusterEnv e;
    freeClusterBeside(e, 0, 0);
    e.lp.edit(2, [&](uint8_t* b) {
      OBJBLK o;
      std::memcpy(&o, b + 64, sizeof o);
      o.lastFreeCluster = c.lastFree;
      std::memcpy(b + 64, &o, sizeof o);
    });
    e.lp.edit(8, [&](uint8_t* b) {
      OBJBLK o;
      std::memcpy(&o, b + 76, sizeof o);
      o.hiWaterBlock = c.mark;
      std::memcpy(b + 76, &o, sizeof o);
    });
    std::vector<std::vector<uint8_t>> before;
    for (int64_t n = 2; n <= 47; ++n) before.push_back(e.lp.image(n));
    bkClistAddEntry(e.ctx(), 7, dbk(2), c.run, 0);
    EXPECT_EQ(e.lp.p.env.count(17962), 1);
    for (int64_t n = 2; n <= 47; ++n) EXPECT_EQ(e.lp.image(n), before[size_t(n - 2)]) << "block " << n;
  }
}

// A new cluster is linked behind the object's last one, the cluster its
// object block's mark ends. That mark comes from disk: one that ends no
// cluster at or below the area's mark, or a cluster whose blocks belong to
// another object, ends the process (17959) before the link is written,
// rather than write the object's next-cluster link into another object's
// block, into its own row block's body, or into the new cluster itself.
TEST(Clusters, AnObjectWhoseMarkEndsNoClusterOfItsOwnGetsNoClusterLinkedThere) {
  struct Case {
    const char* what;
    int64_t mark;  // the table's object block's mark
  };
  for (const Case& c : {Case{"a mark on another object's cluster", 39}, Case{"a mark inside a cluster", 19},
                        Case{"a mark past the area's", 47}, Case{"a mark below the table's first cluster", 7},
                        Case{"a mark past every dbkey", INT64_MAX}}) {
    SCOPED_TRACE(c.what);
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      ClusterEnv e;
      e.lp.p.env.echo = true;
      threeClusterTable(e);
      // Cluster 32 is another object's (its object block is block 32).
      e.make(32, 2, OBJECTBLK, FREECHN, RL_BKMAKE, owner(7, 32, 2, 5));
      for (const int64_t n : {int64_t{2}, int64_t{8}}) {
        e.lp.edit(n, [&](uint8_t* b) {
          uint16_t hs;
          std::memcpy(&hs, b + 18, 2);
          OBJBLK o;
          std::memcpy(&o, b + hs, sizeof o);
          o.hiWaterBlock = n == 2 ? 39 : c.mark;
          std::memcpy(b + hs, &o, sizeof o);
        });
      }
      const objListEntry table = owner(41, 8, 1, 11);
      const QP q = bkGetFromFreeChain(e.ctx(), e.area(), &table, dbk(8), 0, RMBLK, BK_TAKE_FIRST,
                                      BK_RMCOUNT_NONE);
      if (q) bmReleaseBuffer(e.ctx(), q);
      std::printf("RETURNED block 39 links to %lld\n", static_cast<long long>(e.disk({39}).at(39).ext1));
    });
    EXPECT_EQ(end.signal, 0);
    EXPECT_NE(end.out.find("MSG 17959 "), std::string::npos) << end.out;
    EXPECT_EQ(end.out.find("RETURNED"), std::string::npos) << end.out;
  }
  // The sound mark: the new cluster, 40, is linked behind the table's last.
  ClusterEnv e;
  threeClusterTable(e);
  e.make(32, 2, OBJECTBLK, FREECHN, RL_BKMAKE, owner(7, 32, 2, 5));
  e.lp.edit(2, [](uint8_t* b) {
    OBJBLK o;
    std::memcpy(&o, b + 64, sizeof o);
    o.hiWaterBlock = 39;
    std::memcpy(b + 64, &o, sizeof o);
  });
  const objListEntry table = owner(41, 8, 1, 11);
  const QP q = bkGetFromFreeChain(e.ctx(), e.area(), &table, dbk(8), 0, RMBLK, BK_TAKE_FIRST, BK_RMCOUNT_NONE);
  ASSERT_NE(q, 0u);
  EXPECT_EQ(bmBuf(e.ctx(), q)->bt_dbkey, dbk(40));
  bmReleaseBuffer(e.ctx(), q);
  EXPECT_EQ(e.lp.p.env.count(17959), 0);
  const auto d = e.disk({31, 39});
  EXPECT_EQ(d.at(31).ext1, dbk(40));
  EXPECT_EQ(d.at(39).ext1, 0);
}

namespace {

// The chain of `c` walked from the object block `obj` through the next
// pointers on disk; its block numbers.
std::vector<long long> chainOnDisk(ClusterEnv& e, int64_t obj, int c) {
  const OBJBLK o = e.body(obj);
  const auto d = e.disk(range(1, 64));
  std::vector<long long> v;
  for (DBKEY cur = o.chainFirst[c]; cur != 0 && v.size() < 64;) {
    v.push_back(cur >> bmtest::kRecbits);
    cur = d.at(cur >> bmtest::kRecbits).next64;
  }
  EXPECT_EQ(static_cast<long long>(v.size()), daktest::byValue(o.numBlocksOnChain[c]));
  if (!v.empty()) {
    EXPECT_EQ(daktest::byValue(o.chainLast[c]), dbk(v.back()));
  }
  return v;
}

}  // namespace

TEST(Clusters, ATableAndAnIndexGetTheirClustersThroughTheAllocation) {
  struct Case {
    const char* what;
    int32_t objectType;
    uint8_t type, chain, otherType;
  };
  for (const Case& c : {Case{"a table", 1, RMBLK, RMCHN, RMBLK}, Case{"an index", 2, IDXBLK, FREECHN, FREEBLK}}) {
    SCOPED_TRACE(c.what);
    ClusterEnv e;
    notecheck::NoteCheck check(notecheck::chainCodes());
    const objListEntry own = owner(41, 8, c.objectType, 11);
    const QP ob = bkGetFromFreeChain(e.ctx(), e.area(), &own, dbk(2), 0, OBJECTBLK, BK_TAKE_FIRST,
                                     BK_RMCOUNT_NONE);
    ASSERT_NE(ob, 0u);
    EXPECT_EQ(e.lp.p.buf(ob)->bt_dbkey, dbk(8));
    bmReleaseBuffer(e.ctx(), ob);
    EXPECT_EQ(daktest::byValue(e.body(2).hiWaterBlock), 15);  // the area's mark a cluster up
    EXPECT_EQ(daktest::byValue(e.body(8).hiWaterBlock), 15);
    EXPECT_EQ(daktest::byValue(e.body(8).totalBlocks), 8);

    // The second cluster, asked for by a requester of one block.
    const QP q = bkGetFromFreeChain(e.ctx(), e.area(), &own, dbk(8), 0, c.type, BK_TAKE_FIRST,
                                    BK_RMCOUNT_NONE);
    ASSERT_NE(q, 0u);
    EXPECT_EQ(e.lp.p.buf(q)->bt_dbkey, dbk(16));
    bmReleaseBuffer(e.ctx(), q);
    const auto d = e.disk(range(15, 23));
    EXPECT_EQ(d.at(16).type, c.type);
    EXPECT_EQ(d.at(16).chain, NOCHN);
    for (long long n = 17; n <= 23; ++n) {
      EXPECT_EQ(d.at(n).type, c.otherType) << n;
      EXPECT_EQ(d.at(n).sumOk, 1) << n;
    }
    std::vector<long long> want = range(17, 23);
    for (long long n : range(12, 15)) want.push_back(n);
    EXPECT_EQ(chainOnDisk(e, 8, c.chain), want);
    const OBJBLK o = e.body(8);
    EXPECT_EQ(daktest::byValue(o.hiWaterBlock), 23);
    EXPECT_EQ(daktest::byValue(o.totalBlocks), 16);
    EXPECT_EQ(daktest::byValue(e.body(2).hiWaterBlock), 23);
    EXPECT_EQ(d.at(15).ext1, dbk(16));  // the first cluster's nextCluster
    EXPECT_EQ(d.at(23).ext2, dbk(8));   // the second's prevCluster
    EXPECT_EQ(check.failures(), "");
  }
}

namespace {

int64_t poolReads(ClusterEnv& e) {
  const bmpool* pool = bmPoolOf(e.ctx());
  return pool->bp_stats.osReads[0] + pool->bp_stats.osReads[1];
}

// Every block write of an area-7 extent, with how far the log was durable
// when it was handed over.
struct DataWrite {
  int64_t block;
  uint64_t durable;
};
std::vector<DataWrite> dataWrites;
bkioXfer plainWrite = nullptr;

int recordingWrite(dsmContext* ctx, iotbl* io, bkIoCounters* counters, int64_t blockOffset, void* buffer,
                   int count, int shift) {
  const std::string path = io->path;
  if (ctx && path.size() >= 7 && path.compare(path.size() - 7, 7, "area7.d") == 0) {
    const bictl* bi = rlBiCtl(ctx);
    for (int i = 0; i < count; ++i) dataWrites.push_back({blockOffset + i, bi ? bi->durable : 0});
  }
  return plainWrite(ctx, io, counters, blockOffset, buffer, count, shift);
}

std::vector<uint8_t> extentBytes(ClusterEnv& e) {
  std::ifstream in(e.lp.p.env.path("area7.d"), std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// A pool with room for a new cluster keeps its blocks, changed and marked
// with the note that made them, instead of writing them straight to the
// extent: nothing of theirs is written before the pool writes them, which
// forces the log up to that note first; the rows that fill them next find
// them without a read; and once written they are on disk byte for byte
// what the straight writes of a small pool put there.
TEST(Clusters, ANewClusterFormattedInThePoolIsWhatItsStraightWriteWouldBe) {
  struct Case {
    const char* what;
    int32_t objectType;
    uint8_t type;
  };
  for (const Case& c : {Case{"a table", 1, RMBLK}, Case{"an index", 2, IDXBLK}}) {
    SCOPED_TRACE(c.what);
    bkioFunctionsReset();
    plainWrite = bkioFunctions.writeBuffered;
    bkioFunctions.writeBuffered = recordingWrite;
    ClusterEnv straight(24), pooled(80);
    bkioFunctionsReset();
    ASSERT_FALSE(bkClusterFitsPool(straight.ctx(), 8));
    ASSERT_TRUE(bkClusterFitsPool(pooled.ctx(), 8));
    const std::vector<uint8_t> before = extentBytes(pooled);
    const objListEntry own = owner(41, 8, c.objectType, 11);
    for (ClusterEnv* e : {&straight, &pooled}) {
      // The object's first cluster, then a second one for a requester of one block.
      bmReleaseBuffer(e->ctx(), bkGetFromFreeChain(e->ctx(), e->area(), &own, dbk(2), 0, OBJECTBLK,
                                                   BK_TAKE_FIRST, BK_RMCOUNT_NONE));
      bmReleaseBuffer(e->ctx(), bkGetFromFreeChain(e->ctx(), e->area(), &own, dbk(8), 0, c.type,
                                                   BK_TAKE_FIRST, BK_RMCOUNT_NONE));
    }
    // Nothing of the new clusters has reached the pooled extent yet; each of
    // their blocks is changed and waits for the log up to the note that
    // made its cluster, and a lock of it reads nothing.
    const std::vector<uint8_t> held = extentBytes(pooled);
    ASSERT_GE(held.size(), size_t(24) * kBs);
    ASSERT_GE(before.size(), held.size());
    EXPECT_TRUE(std::equal(held.begin() + 8 * kBs, held.begin() + 24 * kBs, before.begin() + 8 * kBs));
    const int64_t reads = poolReads(pooled), straightReads = poolReads(straight);
    std::vector<std::vector<uint8_t>> images;
    std::vector<uint64_t> notes;
    uint64_t waitsFor = 0, straightNote = 0;  // the small pool's note of its second cluster
    for (long long n : range(8, 23)) {
      SCOPED_TRACE(n);
      const QP q = pooled.lp.p.lock(0, n, BM_EXCL);
      const bktbl* b = pooled.lp.p.buf(q);
      EXPECT_TRUE(b->bt_flags & BK_CHANGED);
      EXPECT_GT(b->bt_notepos, 0u);
      EXPECT_GT(b->bt_notepos, rlgetwritten(pooled.ctx()));
      waitsFor = std::max<uint64_t>(waitsFor, b->bt_notepos);
      notes.push_back(b->bt_notepos);
      images.emplace_back(b->bt_pblk, b->bt_pblk + kBs);
      pooled.lp.p.release(0, q);
      const QP sq = straight.lp.p.lock(0, n, BM_EXCL);
      if (n == 16) straightNote = straight.lp.p.buf(sq)->bt_notepos;
      straight.lp.p.release(0, sq);
    }
    EXPECT_EQ(poolReads(pooled), reads);
    // The same locks in the small pool read the blocks it wrote: 13 of the
    // 16, each cluster's first block having stayed in the pool and the
    // first cluster's last read back for the link to the second.
    EXPECT_EQ(poolReads(straight) - straightReads, 13);

    // The small pool wrote its clusters' blocks before the log was durable
    // (harmless there: beyond every mark and chain until later notes are);
    // the roomy pool writes each only once the log holds its note.
    const size_t straightWrites = dataWrites.size();
    straight.disk({});
    int early = 0;
    for (size_t i = 0; i < straightWrites; ++i)
      early += dataWrites[i].block >= 17 && dataWrites[i].block <= 23 && dataWrites[i].durable < straightNote;
    EXPECT_EQ(early, 7);
    dataWrites.clear();
    pooled.disk({});
    int written = 0;
    for (const DataWrite& w : dataWrites) {
      if (w.block < 8 || w.block > 23) continue;
      ++written;
      EXPECT_GE(w.durable, notes[size_t(w.block - 8)]) << w.block;
    }
    EXPECT_EQ(written, 16);
    dataWrites.clear();
    EXPECT_GE(rlgetwritten(pooled.ctx()), waitsFor);
    const std::vector<uint8_t> a = extentBytes(straight), b = extentBytes(pooled);
    ASSERT_GE(a.size(), size_t(24) * kBs);
    ASSERT_EQ(a.size(), b.size());
    for (long long n : range(8, 23)) {
      SCOPED_TRACE(n);
      const size_t at = size_t(n) * kBs;
      EXPECT_TRUE(std::equal(a.begin() + at, a.begin() + at + kBs, b.begin() + at));
      // The pool's image is what the write put there, but for the checksum
      // the write sets (bytes 16-17 of the header).
      std::vector<uint8_t> image = images[size_t(n - 8)], disk(b.begin() + at, b.begin() + at + kBs);
      image[16] = image[17] = disk[16] = disk[17] = 0;
      EXPECT_EQ(image, disk);
    }
    const auto d = pooled.disk(range(8, 23));
    for (long long n : range(8, 23)) EXPECT_EQ(d.at(n).sumOk, 1) << n;
    EXPECT_EQ(d.at(16).type, c.type);
  }
}

// An area whose recorded size ends inside the cluster at its mark grows
// before the cluster is made there: even one block short is short, and a
// mark past the area's total would name blocks it does not count.
TEST(Clusters, AnAreaOneBlockShortOfTheClusterGrowsFirst) {
  ClusterEnv e;
  // The mark is at 7: the next cluster is blocks 8-15, one past 14.
  e.lp.edit(2, [](uint8_t* b) {
    OBJBLK o;
    std::memcpy(&o, b + 64, sizeof o);
    o.totalBlocks = 14;
    std::memcpy(b + 64, &o, sizeof o);
  });
  const objListEntry own = owner(41, 8, 1, 11);
  const QP ob = bkGetFromFreeChain(e.ctx(), e.area(), &own, dbk(2), 0, OBJECTBLK, BK_TAKE_FIRST,
                                   BK_RMCOUNT_NONE);
  ASSERT_NE(ob, 0u);
  EXPECT_EQ(e.lp.p.buf(ob)->bt_dbkey, dbk(8));
  bmReleaseBuffer(e.ctx(), ob);
  const OBJBLK ao = e.body(2);
  EXPECT_EQ(daktest::byValue(ao.hiWaterBlock), 15);
  EXPECT_GE(daktest::byValue(ao.totalBlocks), 15);
}

TEST(Clusters, ATypeOneAreaMakesOneBlockAtItsMark) {
  bmtest::Options o = poolOptions();
  o.version = 1;
  logtest::LogPool lp(o);
  const QP q0 = lp.p.lock(0, 2, BM_EXCL);
  uint8_t* b = lp.p.buf(q0)->bt_pblk;
  std::memset(b + 16, 0, kBs - 16);
  b[4] = OBJECTBLK;
  b[5] = NOCHN;
  OBJBLK ao{};
  ao.hiWaterBlock = 10;
  ao.totalBlocks = 64;
  std::memcpy(b + 16, &ao, sizeof ao);
  bmMarkModified(lp.p.as(0), q0, 0);
  lp.p.release(0, q0);
  const QP q = bkAcRemove1stEntry(lp.p.as(0), 7, dbk(2), RMBLK, FREECHN, BK_RMCOUNT_NONE, nullptr);
  ASSERT_NE(q, 0u);
  EXPECT_EQ(lp.p.buf(q)->bt_dbkey, dbk(11));
  const uint8_t* nb = lp.p.buf(q)->bt_pblk;
  EXPECT_EQ(nb[4], RMBLK);
  EXPECT_EQ(nb[5], NOCHN);
  bmReleaseBuffer(lp.p.as(0), q);
  const QP q2 = lp.p.lock(0, 2, BM_SHARE);
  OBJBLK after;
  std::memcpy(&after, lp.p.buf(q2)->bt_pblk + 16, sizeof after);
  lp.p.release(0, q2);
  EXPECT_EQ(daktest::byValue(after.hiWaterBlock), 11);
  EXPECT_EQ(daktest::byValue(after.numBlocksOnChain[FREECHN]), 0);
  const logtest::ReadBack r = lp.readBack();
  std::vector<int> codes;
  for (const logtest::Rec& n : r.notes) codes.push_back(n.code);
  EXPECT_EQ(codes, (std::vector<int>{RL_BKMAKE, 47}));
}

TEST(Clusters, AFreedRunIsPassedOverWhileItsTransactionLivesAndReusedAfter) {
  ClusterEnv e;
  threeClusterTable(e);
  usrctl& deleter = e.lp.p.extra[1];
  ASSERT_EQ(tmalc(e.ctx(), 8), 0);
  ASSERT_EQ(tmstrt(e.ctx(1)), 0);
  bkClistAddEntry(e.ctx(1), 7, dbk(2), dbk(8), deleter.uc_task);
  // Another table's first cluster: the area grows instead.
  const objListEntry other = owner(50, 32, 1, 12);
  QP q = bkGetFromFreeChain(e.ctx(0), e.area(), &other, dbk(2), 0, OBJECTBLK, BK_TAKE_FIRST, BK_RMCOUNT_NONE);
  ASSERT_NE(q, 0u);
  EXPECT_EQ(e.lp.p.buf(q)->bt_dbkey, dbk(32));
  bmReleaseBuffer(e.ctx(0), q);
  EXPECT_EQ(daktest::byValue(e.body(2).hiWaterBlock), 39);
  EXPECT_EQ(daktest::byValue(e.body(2).firstFreeCluster), dbk(8));
  ASSERT_EQ(tmend(e.ctx(1), TM_COMMIT, nullptr, 0), 0);
  // Once it ended, the next object's first cluster is the freed one.
  const objListEntry third = owner(51, 8, 2, 13);
  q = bkGetFromFreeChain(e.ctx(0), e.area(), &third, dbk(2), 0, OBJECTBLK, BK_TAKE_FIRST, BK_RMCOUNT_NONE);
  ASSERT_NE(q, 0u);
  EXPECT_EQ(e.lp.p.buf(q)->bt_dbkey, dbk(8));
  bmReleaseBuffer(e.ctx(0), q);
  EXPECT_EQ(daktest::byValue(e.body(2).hiWaterBlock), 39);
  EXPECT_EQ(daktest::byValue(e.body(2).firstFreeCluster), dbk(16));
  const auto d = e.disk(range(8, 15));
  EXPECT_EQ(d.at(8).type, OBJECTBLK);
  EXPECT_EQ(d.at(8).objectId, 13);
  EXPECT_EQ(d.at(12).type, FREEBLK);
  EXPECT_EQ(d.at(15).ext1, 0);  // a first cluster links to nothing
  for (long long n = 8; n <= 15; ++n) EXPECT_EQ(d.at(n).sumOk, 1) << n;
}

namespace {

void setNext(uint8_t* b, DBKEY n) {
  const int32_t n32 = static_cast<int32_t>(n);
  std::memcpy(b + 8, &n32, 4);
  std::memcpy(b + 40, &n, 8);
}

// An index (object 11, object block 8, one cluster) whose free chain starts
// at its high-water block, 15, and goes on to 12, 13 and 14; the object
// block names `tail` as the chain's last block.
void indexWithItsMarkFirst(ClusterEnv& e, DBKEY tail) {
  e.make(8, 2, OBJECTBLK, FREECHN, RL_BKMAKE, owner(41, 8, 2, 11));
  e.lp.edit(2, [](uint8_t* b) {
    OBJBLK o;
    std::memcpy(&o, b + 64, sizeof o);
    o.hiWaterBlock = 15;
    std::memcpy(b + 64, &o, sizeof o);
  });
  e.area()->hiWaterBlock = 15;  // the descriptor's copy of block 2's mark
  e.lp.edit(8, [&](uint8_t* b) {
    OBJBLK o;
    std::memcpy(&o, b + 76, sizeof o);
    o.chainFirst[FREECHN] = dbk(15);
    o.chainLast[FREECHN] = tail;
    o.numBlocksOnChain[FREECHN] = 4;
    std::memcpy(b + 76, &o, sizeof o);
  });
  e.lp.edit(15, [](uint8_t* b) { setNext(b, dbk(12)); });
  e.lp.edit(14, [](uint8_t* b) { setNext(b, 0); });
}

}  // namespace

// An index's high-water block at the head of its free chain goes to the
// chain's end, behind the block the object block names as its last, whose
// next pointer is written. That name comes from disk: one that is the head
// itself, a block off the chain or another block of the area is refused
// (17966) and a cluster is added instead, rather than the take lock the
// head twice and wait for itself for ever, or write a next pointer into a
// block that is not the chain's end.
TEST(Clusters, AnIndexsMarkGoesBehindItsFreeChainsTailOnlyWhenThatIsTheChainsEnd) {
  const objListEntry index = owner(41, 8, 2, 11);
  {
    SCOPED_TRACE("the sound chain");
    ClusterEnv e;
    indexWithItsMarkFirst(e, dbk(14));
    const QP q = bkAcRemove1stEntry(e.ctx(), 7, dbk(8), IDXBLK, FREECHN, BK_RMCOUNT_NONE, &index);
    ASSERT_NE(q, 0u);
    EXPECT_EQ(e.lp.p.buf(q)->bt_dbkey, dbk(12));
    bmReleaseBuffer(e.ctx(), q);
    const OBJBLK o = e.body(8);
    EXPECT_EQ(daktest::byValue(o.chainFirst[FREECHN]), dbk(13));
    EXPECT_EQ(daktest::byValue(o.chainLast[FREECHN]), dbk(15));
    const auto d = e.disk({14, 15});
    EXPECT_EQ(d.at(14).next64, dbk(15));
    EXPECT_EQ(d.at(15).next64, 0);
    EXPECT_EQ(e.lp.p.env.count(17966), 0);
  }
  struct Case {
    const char* what;
    DBKEY tail;
  };
  for (const Case& c : {Case{"a tail that is the head", dbk(15)}, Case{"a tail off the chain", dbk(9)},
                        Case{"a tail in the area's own first cluster", dbk(5)},
                        Case{"a tail past the area's mark", dbk(40)}, Case{"no tail", 0}}) {
    SCOPED_TRACE(c.what);
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      ::alarm(daktest::kHangMs / 1000);  // a take that waits for itself
      ClusterEnv e;
      indexWithItsMarkFirst(e, c.tail);
      std::vector<std::vector<uint8_t>> before;
      for (int64_t n = 1; n <= 15; ++n) before.push_back(e.lp.image(n));
      const QP q = bkAcRemove1stEntry(e.ctx(), 7, dbk(8), IDXBLK, FREECHN, BK_RMCOUNT_NONE, &index);
      const long long took = q ? static_cast<long long>(e.lp.p.buf(q)->bt_dbkey >> bmtest::kRecbits) : 0;
      if (q) bmReleaseBuffer(e.ctx(), q);
      int changed = 0;
      // Only the object block and the cluster's last block, which the new
      // cluster is linked behind, change.
      for (int64_t n = 1; n <= 15; ++n)
        if (n != 2 && n != 8 && n != 15 && e.lp.image(n) != before[size_t(n - 1)]) ++changed;
      std::printf("\nTOOK %lld CHANGED %d WARNED %d\n", took, changed, e.lp.p.env.count(17966));
    });
    EXPECT_EQ(end.signal, 0) << end.out;
    EXPECT_NE(end.out.find("\nTOOK 16 CHANGED 0 WARNED 1\n"), std::string::npos) << end.out;
  }
}

}  // namespace cluster_test
