// Space left at the top of an area by transactions that died: the
// recovery's backout unformats what they took but leaves the areas'
// high-water marks where they were, and the clean-up after it returns each
// Empty cluster (Type II) or block (Type I) below the mark to the area's
// free-cluster list or free chain, walking down from the mark until a block
// in use. A block 2 that is no sound area object block leaves its area
// untouched, as does a cluster whose links say it still belongs elsewhere.
//
// The free lists are read back from the extent files by a Python struct
// reader, and every other block is compared byte for byte (update counter
// and checksum aside) with its image before the dead transactions ran.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/env/latch.h"
#include "engine/env/usrctl.h"
#include "engine/log/rlbi.h"
#include "engine/log/rlbiopen.h"
#include "engine/log/rlnote.h"
#include "engine/log/rlnotetrace.h"
#include "engine/log/rltm.h"
#include "engine/log/rlundo.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkblock.h"
#include "engine/storage/bkchain.h"
#include "engine/storage/bkchain_format.h"
#include "engine/storage/bkcluster.h"
#include "engine/storage/bkio.h"
#include "engine/storage/bkspace.h"
#include "engine/storage/bmflush.h"
#include "engine/storage/mstrblk_format.h"
#include "engine/storage/spacefixture.h"
#include "logtest.h"
#include "support/child.h"
#include "support/forked.h"
#include "support/heldio.h"
#include "support/oracle.h"

using namespace dak;
using spacefixture::kType1;
using spacefixture::kType2;

// Its own namespace: the folder's test files are compiled as one unit.
namespace orphan_test {

namespace {

constexpr int kUsers = 3;
constexpr int64_t kBlocks = 64;
constexpr int64_t kCluster = 8;

using Image = std::vector<uint8_t>;
using AreaImage = std::map<int64_t, Image>;

// The two areas' free space as the extent files hold it, read by Python:
// area 8's mark and free-cluster list (head, tail, and the clusters in
// list order with each one's back link and last-block type), area 6's mark
// and free chain (head, count, the blocks in chain order with each one's
// type and chain byte).
struct FreeSpace {
  long long hw2 = 0, head2 = 0, tail2 = 0;
  std::vector<long long> clusters;      // first-block numbers in list order
  std::vector<long long> backLinks;     // each one's prevCluster (block number)
  std::vector<long long> lastTypes;     // each one's last-block type
  long long hw1 = 0, count1 = 0;
  std::vector<long long> chain1;        // block numbers in chain order
  std::vector<long long> chainTypes1;   // type*1000 + chain byte of each
};

const char* kFreeReader = R"PY(
import sys, struct
bs = @BS@
def blk(path, n):
    d = open(path, 'rb').read()
    return d[n * bs:(n + 1) * bs]
p2, p1, r2, r1, N = @P2@, @P1@, @R2@, @R1@, @CL@
b = blk(p2, 2)
hs = struct.unpack_from('<H', b, 18)[0]
ff, lf, tot, hw = struct.unpack_from('<qqqq', b, hs + 80)
out = [hw, ff >> r2, lf >> r2]
seq = []; back = []; types = []
c = ff; steps = 0
while c and steps < 100:
    first = c >> r2; last = first + N - 1
    lb = blk(p2, last)
    nxt, prv = struct.unpack_from('<qq', lb, 64)
    seq.append(first); back.append(prv >> r2); types.append(lb[4])
    c = nxt; steps += 1
print(*out); print(len(seq), *seq); print(len(back), *back); print(len(types), *types)
b = blk(p1, 2)
chf = struct.unpack_from('<q', b, 16 + 8)[0]
tot1, hw1 = struct.unpack_from('<qq', b, 16 + 96)
cnt = struct.unpack_from('<q', b, 16 + 112)[0]
print(hw1, cnt)
seq = []; ty = []
c = chf; steps = 0
while c and steps < 100:
    n = c >> r1; x = blk(p1, n)
    seq.append(n); ty.append(x[4] * 1000 + x[5])
    c = struct.unpack_from('<i', x, 8)[0]; steps += 1
print(len(seq), *seq); print(len(ty), *ty)
)PY";

std::vector<long long> counted(std::istream& in) {
  long long n = 0;
  in >> n;
  std::vector<long long> v(static_cast<size_t>(n > 0 ? n : 0));
  for (long long& x : v) in >> x;
  return v;
}

// A Space whose log is opened by the log's own open (the master block set
// as a clean close leaves it), so that a crash can be recovered by the
// next open.
struct Db {
  spacefixture::Space s;
  std::vector<std::vector<objListEntry>> owners = std::vector<std::vector<objListEntry>>(kUsers);

  Db() {
    s.env().pub.totalUsers = kUsers + 1;
    logtest::openLogOnSpace(s);
  }
  dsmContext* ctx(int user = 0) { return s.as(user); }

  void begin(int u) { ASSERT_EQ(tmstrt(s.as(u)), 0); }
  void commit(int u) { ASSERT_EQ(tmend(s.as(u), TM_COMMIT, nullptr, 0), 0); }

  // A table's first cluster in area 8: its object block's dbkey.
  DBKEY makeTable(int u, uint16_t id) {
    objListEntry own{};
    own.serialNumber = 100 + id;
    own.objectType = 1;
    own.objectId = id;
    const QP q = bkGetFromFreeChain(s.as(u), s.area(kType2), &own, s.dbkey(kType2, BK_AREA_OBJBLOCK), 0,
                                    OBJECTBLK, BK_TAKE_FIRST, BK_RMCOUNT_NONE);
    EXPECT_NE(q, 0u);
    const DBKEY d = bmBuf(s.ctx(), q)->bt_dbkey;
    bmReleaseBuffer(s.as(u), q);
    return d;
  }
  // One more cluster of the table whose object block is `obj`: its first
  // block's number.
  int64_t growTable(int u, DBKEY obj) {
    const QP q = bkGetFromFreeChain(s.as(u), s.area(kType2), nullptr, obj, 0, RMBLK, BK_TAKE_FIRST,
                                    BK_RMCOUNT_NONE);
    EXPECT_NE(q, 0u);
    const int64_t n = bmBuf(s.ctx(), q)->bt_dbkey >> s.area(kType2)->recbits;
    bmReleaseBuffer(s.as(u), q);
    return n;
  }
  // One block of area 6 (Type I) at its mark: its number.
  int64_t typeOneBlock(int u) {
    const QP q = bkGetFromFreeChain(s.as(u), s.area(kType1), nullptr, s.dbkey(kType1, BK_AREA_OBJBLOCK), 0,
                                    RMBLK, BK_TAKE_FIRST, BK_RMCOUNT_NONE);
    EXPECT_NE(q, 0u);
    const int64_t n = bmBuf(s.ctx(), q)->bt_dbkey >> s.area(kType1)->recbits;
    bmReleaseBuffer(s.as(u), q);
    return n;
  }

  AreaImage images(int32_t area) {
    AreaImage m;
    // Block 1 of the Type I area is the master block, held by the pool.
    for (int64_t n = area == kType1 ? 2 : 1; n <= kBlocks; ++n) m[n] = s.image(area, n);
    return m;
  }
  void restore(int32_t area, const AreaImage& m) {
    for (const auto& [n, img] : m) {
      uint8_t* b = nullptr;
      const QP q = s.lock(area, n, BM_EXCL, &b);
      std::memcpy(b, img.data(), img.size());
      bmBuf(s.ctx(), q)->bt_notepos = 0;
      s.release(q);
    }
  }

  // A crash: the log and the master block as the run wrote them, the log
  // control and transaction table gone; with `lost`, every block back to
  // its image at the log's open (the pool wrote nothing).
  void crash(bool lost, const AreaImage& opened6, const AreaImage& opened8) {
    rlbiflsh(ctx(), -1);
    ASSERT_EQ(bmFlushMasterblock(ctx()), 0);
    if (lost) {
      restore(kType1, opened6);
      restore(kType2, opened8);
    }
    rlBiFree(ctx());
    tmfree(ctx());
    s.env().db.pmstrblk->mb_dbstate = DBOPEN;
    for (int u = 0; u < kUsers; ++u) {
      usrctl* uc = s.as(u)->pusrctl;
      uc->uc_task = 0;
      uc->uc_txflags = 0;
      uc->uc_lastBlock = 0;
      uc->uc_lastOffset = 0;
      // A new process's user has written no note yet: a stale counter
      // would make the next redo force the log past its written end.
      uc->uc_lastBiCtr = 0;
    }
  }
  // What a new process would find: both areas' blocks and the master
  // block as the extent files hold them (after a crash of another process
  // that shared this one's state up to the crash).
  void reload() {
    logtest::reloadSpaceFromFiles(s, kType1, kType2, kBlocks);
  }

  void recover() {
    s.env().messages.clear();
    ASSERT_EQ(rlseto(ctx(), RLOPEN_LOGS), 0) << ::testing::PrintToString(s.env().numbers());
  }

  FreeSpace freeSpace() {
    bmFlushx(ctx(), 1);
    std::string script = kFreeReader;
    auto put = [&](const std::string& key, const std::string& v) { script.replace(script.find(key), key.size(), v); };
    // Marked names, the paths last: a scratch path's random letters may
    // hold any bare name ("R2").
    put("@BS@", std::to_string(s.blockSize()));
    put("@R2@", std::to_string(s.area(kType2)->recbits));
    put("@R1@", std::to_string(s.area(kType1)->recbits));
    put("@CL@", std::to_string(kCluster));
    put("@P2@", "'" + s.path(kType2) + "'");
    put("@P1@", "'" + s.path(kType1) + "'");
    std::istringstream in(daktest::python(script));
    FreeSpace f;
    in >> f.hw2 >> f.head2 >> f.tail2;
    f.clusters = counted(in);
    f.backLinks = counted(in);
    f.lastTypes = counted(in);
    in >> f.hw1 >> f.count1;
    f.chain1 = counted(in);
    f.chainTypes1 = counted(in);
    return f;
  }
};

// Two images of one block equal outside the update counter and the Type II
// checksum, which every logged change and every write move.
bool sameContent(Image a, Image b) {
  if (a.size() != b.size()) return false;
  for (Image* x : {&a, &b}) std::memset(x->data() + offsetof(bkBlockHeader, bk_updctr), 0, 4 + 2);
  return a == b;
}

// The blocks of `now` that differ from `before` in content, except those
// in `skip`.
std::vector<int64_t> changedBlocks(const AreaImage& before, const AreaImage& now, const std::vector<int64_t>& skip) {
  std::vector<int64_t> v;
  for (const auto& [n, img] : before) {
    if (std::find(skip.begin(), skip.end(), n) != skip.end()) continue;
    if (!sameContent(img, now.at(n))) v.push_back(n);
  }
  return v;
}

std::vector<long long> repeat(size_t n, long long v) { return std::vector<long long>(n, v); }

}  // namespace

// Live transactions at the crash had taken clusters at the top of the Type
// II area (one transaction two of them for a table, another one for a
// second table of its own making) and blocks at the top of the Type I
// area. After the recovery every such cluster is on the free-cluster list,
// highest first, its last block Free; every such block is on the free
// chain, each put in front as the walk comes down; the marks stay where
// the dead transactions left them; every other block is as the committed
// work left it. The space is then reused: the next cluster asked for is
// the list's head, not new space at the mark. Whether the pool had written
// the blocks or lost them all.
TEST(OrphanClean, SpaceTakenByDeadTransactionsReturnsToTheFreeLists) {
  for (const bool lost : {false, true}) {
    SCOPED_TRACE(lost ? "the pool lost every block change" : "the pool kept every block change");
    Db d;
    const AreaImage opened6 = d.images(kType1), opened8 = d.images(kType2);
    // Committed: a table of one cluster, one Type I block.
    d.begin(0);
    const DBKEY table = d.makeTable(0, 11);
    ASSERT_EQ(table >> d.s.area(kType2)->recbits, kCluster);
    const int64_t kept1 = d.typeOneBlock(0);
    d.commit(0);
    const AreaImage before6 = d.images(kType1), before8 = d.images(kType2);

    // Live at the crash.
    std::vector<int64_t> orphans2, orphans1;
    d.begin(1);
    orphans2.push_back(d.growTable(1, table));
    orphans1.push_back(d.typeOneBlock(1));
    d.begin(2);
    const DBKEY other = d.makeTable(2, 12);
    orphans2.push_back(other >> d.s.area(kType2)->recbits);
    orphans2.push_back(d.growTable(1, table));
    orphans1.push_back(d.typeOneBlock(2));
    std::sort(orphans2.rbegin(), orphans2.rend());
    std::sort(orphans1.rbegin(), orphans1.rend());
    const int64_t hw2 = orphans2.front() + kCluster - 1, hw1 = orphans1.front();
    ASSERT_EQ(orphans2, (std::vector<int64_t>{32, 24, 16}));
    ASSERT_EQ(orphans1, (std::vector<int64_t>{kept1 + 2, kept1 + 1}));

    d.crash(lost, opened6, opened8);
    d.recover();
    EXPECT_EQ(d.s.env().count(7163), 1) << ::testing::PrintToString(d.s.env().numbers());
    EXPECT_EQ(d.s.env().count(5331), 1);
    EXPECT_EQ(tmntask(d.ctx()), 0);

    const FreeSpace f = d.freeSpace();
    const std::vector<long long> want2(orphans2.begin(), orphans2.end());
    EXPECT_EQ(f.hw2, hw2);
    EXPECT_EQ(f.clusters, want2);
    EXPECT_EQ(f.head2, want2.front());
    EXPECT_EQ(f.tail2, want2.back());
    std::vector<long long> back{0};
    back.insert(back.end(), want2.begin(), want2.end() - 1);
    EXPECT_EQ(f.backLinks, back);
    EXPECT_EQ(f.lastTypes, repeat(want2.size(), FREEBLK));
    // The dead creation's cluster goes back as an ordinary free cluster:
    // still typed as the object's block, it would be passed over by every
    // request of an object of the same number, the one the next object
    // gets now that this one is gone.
    {
      const AreaImage returned = d.images(kType2);
      const int64_t at = other >> d.s.area(kType2)->recbits;
      EXPECT_NE(returned.at(at)[offsetof(bkBlockHeader, bk_type)] & 0x3f, OBJECTBLK);
    }
    EXPECT_EQ(f.hw1, hw1);
    // Each block goes to the chain's front as the walk comes down.
    EXPECT_EQ(f.chain1, std::vector<long long>(orphans1.rbegin(), orphans1.rend()));
    EXPECT_EQ(f.count1, static_cast<long long>(orphans1.size()));
    EXPECT_EQ(f.chainTypes1, repeat(orphans1.size(), FREEBLK * 1000 + FREECHN));

    // Nothing else moved: block 2 of each area outside its free-list
    // fields, and every block outside the returned space.
    const AreaImage now6 = d.images(kType1), now8 = d.images(kType2);
    std::vector<int64_t> skip8{BK_AREA_OBJBLOCK};
    for (int64_t c : orphans2)
      for (int64_t n = c; n < c + kCluster; ++n) skip8.push_back(n);
    std::vector<int64_t> skip6 = {BK_AREA_OBJBLOCK};
    skip6.insert(skip6.end(), orphans1.begin(), orphans1.end());
    EXPECT_EQ(changedBlocks(before8, now8, skip8), std::vector<int64_t>{});
    EXPECT_EQ(changedBlocks(before6, now6, skip6), std::vector<int64_t>{});
    auto maskObj = [&](Image img, size_t from, size_t to, int32_t area) {
      const int32_t at = bkBodyOffset(d.s.area(area), img.data());
      std::memset(img.data() + at + from, 0, to - from);
      return img;
    };
    // Type II: firstFreeCluster, lastFreeCluster and the mark; Type I: the
    // free chain's head, tail and count and the mark (all read above).
    EXPECT_TRUE(sameContent(maskObj(maskObj(before8.at(2), 80, 96, kType2), 104, 112, kType2),
                            maskObj(maskObj(now8.at(2), 80, 96, kType2), 104, 112, kType2)));
    Image b6 = before6.at(2), n6 = now6.at(2);
    for (Image* x : {&b6, &n6}) {
      *x = maskObj(*x, 8, 16, kType1);
      *x = maskObj(*x, 44, 52, kType1);
      *x = maskObj(*x, 112, 120, kType1);
      *x = maskObj(*x, 104, 112, kType1);
    }
    EXPECT_TRUE(sameContent(b6, n6));

    // The space is used again, from the list's head.
    d.begin(0);
    EXPECT_EQ(d.growTable(0, table), orphans2.front());
    d.commit(0);
    EXPECT_EQ(d.freeSpace().clusters, std::vector<long long>(want2.begin() + 1, want2.end()));
  }
}

// The walk acts only where block 2 is a sound area object block and stops
// at the first block in use. Each case damages or arranges area 8 of a
// database whose top cluster (24-31) was left Empty by a dead transaction,
// below it a cluster in use (16-23); cases that must not act leave every
// block of the area as it was and write no note.
TEST(OrphanClean, OnlySoundAreasAndUnownedClustersAreTouched) {
  struct Case {
    const char* what;
    std::function<void(Db&)> arrange;
    std::vector<long long> freed;  // clusters the clean-up returns
  };
  auto editBlock = [](Db& d, int64_t n, const std::function<void(Db&, uint8_t*)>& f) {
    uint8_t* b = nullptr;
    const QP q = d.s.lock(kType2, n, BM_EXCL, &b);
    f(d, b);
    bmMarkModified(d.ctx(), q, 0);
    d.s.release(q);
  };
  auto objBody = [](Db& d, uint8_t* b) { return bkObjBlk(d.s.area(kType2), b); };
  auto setLink = [](uint8_t* b, size_t at, int64_t v) { std::memcpy(b + at, &v, 8); };
  const Case cases[] = {
      {"sound: the dead cluster returns", [](Db&) {}, {24}},
      {"block 2 not an object block",
       [&](Db& d) { editBlock(d, 2, [](Db&, uint8_t* b) { b[offsetof(bkBlockHeader, bk_type)] = RMBLK; }); },
       {}},
      {"a mark past the area's blocks",
       [&](Db& d) {
         editBlock(d, 2, [&](Db& x, uint8_t* b) {
           objBody(x, b)->hiWaterBlock = kBlocks + kCluster - 1;
           objBody(x, b)->totalBlocks = kBlocks + kCluster;
         });
       },
       {}},
      {"a mark past the recorded total",
       [&](Db& d) { editBlock(d, 2, [&](Db& x, uint8_t* b) { objBody(x, b)->totalBlocks = 30; }); },
       {}},
      {"a mark inside a cluster",
       [&](Db& d) { editBlock(d, 2, [&](Db& x, uint8_t* b) { objBody(x, b)->hiWaterBlock = 28; }); },
       {}},
      {"a garbage mark",
       [&](Db& d) { editBlock(d, 2, [&](Db& x, uint8_t* b) { objBody(x, b)->hiWaterBlock = -9; }); },
       {}},
      {"the top cluster in use",
       [&](Db& d) { editBlock(d, 31, [](Db&, uint8_t* b) { b[offsetof(bkBlockHeader, bk_type)] = RMBLK; }); },
       {}},
      {"the top cluster free: the walk passes it",
       [&](Db& d) {
         editBlock(d, 2, [&](Db& x, uint8_t* b) { objBody(x, b)->hiWaterBlock = 39; });
         editBlock(d, 39, [](Db&, uint8_t* b) {
           b[offsetof(bkBlockHeader, bk_type)] = FREEBLK;
           b[offsetof(bkBlockHeader, bk_frchn)] = NOCHN;
         });
       },
       {24}},
      {"an Empty block on a chain",
       [&](Db& d) { editBlock(d, 31, [](Db&, uint8_t* b) { b[offsetof(bkBlockHeader, bk_frchn)] = RMCHN; }); },
       {}},
      {"a link to a cluster that does not link back",
       [&](Db& d) {
         editBlock(d, 31, [&](Db& x, uint8_t* b) { setLink(b, BK_PREVCLUSTER, x.s.dbkey(kType2, 16)); });
       },
       {}},
      {"a link to a cluster that links back: unlinked there first",
       [&](Db& d) {
         editBlock(d, 31, [&](Db& x, uint8_t* b) { setLink(b, BK_PREVCLUSTER, x.s.dbkey(kType2, 16)); });
         editBlock(d, 23, [&](Db& x, uint8_t* b) { setLink(b, BK_NEXTCLUSTER, x.s.dbkey(kType2, 24)); });
       },
       {24}},
      {"a link to a cluster above the mark",
       [&](Db& d) {
         editBlock(d, 31, [&](Db& x, uint8_t* b) { setLink(b, BK_NEXTCLUSTER, x.s.dbkey(kType2, 40)); });
         editBlock(d, 47, [&](Db& x, uint8_t* b) { setLink(b, BK_PREVCLUSTER, x.s.dbkey(kType2, 24)); });
       },
       {}},
      {"a first block opening an object whose run ends elsewhere",
       [&](Db& d) {
         editBlock(d, 24, [&](Db& x, uint8_t* b) {
           b[offsetof(bkBlockHeader, bk_type)] = OBJECTBLK;
           std::memset(b + 64, 0, 200);
           uint16_t hs = 76;
           std::memcpy(b + offsetof(bkBlockHeader, bkHeaderSize), &hs, 2);
           objBody(x, b)->hiWaterBlock = 47;
         });
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Db d;
    d.begin(0);
    const DBKEY table = d.makeTable(0, 11);
    d.growTable(0, table);
    d.commit(0);
    // A dead transaction's cluster, 24-31, as its backout leaves it.
    d.begin(1);
    ASSERT_EQ(d.growTable(1, table), 24);
    d.crash(false, {}, {});
    d.recover();
    ASSERT_EQ(d.freeSpace().clusters, std::vector<long long>{24});
    // Back to the state before the clean-up: the cluster off the list, its
    // last block Empty again.
    editBlock(d, 2, [&](Db& x, uint8_t* b) {
      objBody(x, b)->firstFreeCluster = 0;
      objBody(x, b)->lastFreeCluster = 0;
    });
    editBlock(d, 31, [](Db&, uint8_t* b) {
      b[offsetof(bkBlockHeader, bk_type)] = EMPTYBLK;
      b[offsetof(bkBlockHeader, bk_frchn)] = NOCHN;
    });
    c.arrange(d);
    const AreaImage before = d.images(kType2);
    const bictl* bi = rlBiCtl(d.ctx());
    const auto logAt = [&] { return std::make_pair(bi->nxtBlk, bi->nxtOfst); };
    const auto logBefore = logAt();
    latlatch(d.ctx(), MTL_BIB);
    rlOrphanClean(d.ctx());
    latunlatch(d.ctx(), MTL_BIB);
    const AreaImage after = d.images(kType2);
    if (c.freed.empty()) {
      EXPECT_EQ(changedBlocks(before, after, {}), std::vector<int64_t>{});
      for (const auto& [n, img] : before) EXPECT_EQ(img, after.at(n)) << n;
      EXPECT_EQ(logAt(), logBefore) << "a note was written";
    } else {
      EXPECT_EQ(d.freeSpace().clusters, c.freed);
      EXPECT_NE(logAt(), logBefore);
    }
  }
}

// A pool fixture whose area blocks are unformatted (block 2 holds no
// object block): the clean-up leaves every block as it was and logs nothing.
TEST(OrphanClean, AnAreaWithoutAnObjectBlockIsLeftAlone) {
  logtest::MasterPool m;
  m.lp.p.env.pub.totalUsers = 2;
  m.closedCleanly();
  m.lp.p.env.pub.integ = 0;
  rlsetc(m.ctx);
  m.lp.p.env.pub.integ = 1;
  ASSERT_EQ(rlseto(m.ctx, RLOPEN_LOGS), 0);
  auto all = [&] {
    std::vector<Image> v;
    for (int64_t n = 2; n <= 64; ++n) {
      const QP q = m.lp.p.lock(0, n, BM_SHARE);
      v.emplace_back(m.lp.p.buf(q)->bt_pblk, m.lp.p.buf(q)->bt_pblk + 1024);
      m.lp.p.release(0, q);
    }
    return v;
  };
  const std::vector<Image> before = all();
  const bictl* bi = rlBiCtl(m.ctx);
  const auto logBefore = std::make_pair(bi->nxtBlk, bi->nxtOfst);
  latlatch(m.ctx, MTL_BIB);
  rlOrphanClean(m.ctx);
  latunlatch(m.ctx, MTL_BIB);
  EXPECT_EQ(all(), before);
  EXPECT_EQ(std::make_pair(bi->nxtBlk, bi->nxtOfst), logBefore) << "a note was written";
}

namespace {

// Buffered writes not yet flushed are held in memory from now on and die
// with the process (the extents' tables are already open, so their
// transfer slots are switched too).
void holdUnflushedWrites(Db& d) {
  daktest::holdBufferedWrites();
  if (bkIoTableArray* a = d.s.env().db.pbkiotbl)
    for (uint32_t i = 0; i < a->capacity; ++i)
      if (iotbl* io = a->slots[i]; io && io->writeBuffered != io->writeUnBuffered)
        io->writeBuffered = bkioFunctions.writeBuffered;
}

// Arms the crash hooks of user 0 to crash at try `at`; with `dropHeld`,
// unflushed writes die with the process, else every write made before the
// crash stays, as a process that dies leaves it in the system's cache.
void armCrash(Db& d, int at, bool dropHeld) {
  ::setenv("BKCRASHNUMBER", "2718604429", 1);
  static bkCrashEntry table[kUsers + 1]{};
  table[0] = bkCrashEntry{};
  table[0].mode = at;
  d.s.env().db.pcrashtbl = table;
  d.s.env().db.crashEntries = kUsers + 1;
  d.s.env().echo = true;
  if (dropHeld) holdUnflushedWrites(d);
  bkCrashExit = [](int) {
    std::printf("CRASH\n");
    std::fflush(stdout);
    daktest::childExit(0);
  };
}

// Arms a crash of the recovery at the log's own granularity: the space
// returned after a backout is recorded in several notes, each on one
// block, and a crash can end the log after any of them. Before the `at`-th
// note written after the backout's start (not counting the backout's own
// undo notes), the log is forced and the process dies, so the log ends
// between that note and the one before it. With `dropHeld`, block writes
// not yet flushed die with the process, as armCrash does.
int noteCrashAt = 0;
int notesSeen = 0;
bool pastBackoutStart = false;
void crashBeforeNote(dsmContext* ctx, const uint8_t* note, uint32_t) {
  if (rlNoteCode(note) == RL_PBKOUT) {
    pastBackoutStart = true;
    return;
  }
  if (!pastBackoutStart || (rlNoteFlags(note) & RL_UNDONE) || ++notesSeen < noteCrashAt) return;
  rlSetNoteTrace(nullptr);
  rlbiflsh(ctx, -1);
  std::printf("CRASH\n");
  std::fflush(stdout);
  daktest::childExit(0);
}
void armNoteCrash(Db& d, int at, bool dropHeld) {
  noteCrashAt = at;
  notesSeen = 0;
  pastBackoutStart = false;
  d.s.env().echo = true;
  if (dropHeld) holdUnflushedWrites(d);
  rlSetNoteTrace(crashBeforeNote);
}

// The faults in the free space as recovered: `want2` the Type II clusters
// and `want1` the Type I blocks that must be free, each exactly once, on a
// list whose head, tail, back links and block types agree.
std::string freeSpaceFaults(const FreeSpace& f, const std::set<long long>& want2, const std::set<long long>& want1) {
  std::ostringstream o;
  const std::set<long long> on2(f.clusters.begin(), f.clusters.end()), on1(f.chain1.begin(), f.chain1.end());
  if (on2.size() != f.clusters.size() || f.clusters.size() >= 100) o << "a cluster twice on the list; ";
  if (on2 != want2) o << "clusters on the list " << ::testing::PrintToString(f.clusters) << "; ";
  if (f.head2 != (f.clusters.empty() ? 0 : f.clusters.front()) ||
      f.tail2 != (f.clusters.empty() ? 0 : f.clusters.back()))
    o << "head " << f.head2 << " tail " << f.tail2 << "; ";
  for (size_t i = 0; i < f.backLinks.size(); ++i)
    if (f.backLinks[i] != (i == 0 ? 0 : f.clusters[i - 1])) o << "back link of " << f.clusters[i] << "; ";
  if (f.lastTypes != repeat(f.clusters.size(), FREEBLK)) o << "last blocks " << ::testing::PrintToString(f.lastTypes) << "; ";
  if (on1.size() != f.chain1.size() || f.chain1.size() >= 100) o << "a block twice on the chain; ";
  if (on1 != want1) o << "chain " << ::testing::PrintToString(f.chain1) << "; ";
  if (f.count1 != static_cast<long long>(f.chain1.size())) o << "chain count " << f.count1 << "; ";
  if (f.chainTypes1 != repeat(f.chain1.size(), FREEBLK * 1000 + FREECHN)) o << "chain blocks; ";
  return o.str();
}

}  // namespace

// A crash at a write or flush of a recovery that returns dead
// transactions' space (three Type II clusters, two Type I blocks), and a
// normal open after it: every such cluster and block is then free exactly
// once, the lists are whole, and the next allocations hand out distinct
// space, the returned space before new space at the mark. Both with the
// writes made before the crash kept and with the unflushed ones dropped.
// The crash comes at every `stride`-th write or flush from the first, or,
// with `atNotes`, between every two notes that return the space.
static void sweepRecoveryCrashes(int stride, bool atNotes = false) {
  for (const bool dropHeld : {false, true}) {
    SCOPED_TRACE(dropHeld ? "unflushed writes dropped" : "every write kept");
    bool finished = false;
    int crashes = 0;
    std::string routines;
    for (int at = atNotes ? 1 : 2; at <= 400 && !finished; at += stride) {
      SCOPED_TRACE(at);
      const daktest::ForkedEnd end = daktest::forkChild([at, dropHeld, atNotes] {
        Db d;
        d.begin(0);
        const DBKEY table = d.makeTable(0, 11);
        const int64_t kept1 = d.typeOneBlock(0);
        d.commit(0);
        d.begin(1);
        d.growTable(1, table);
        d.typeOneBlock(1);
        d.begin(2);
        d.makeTable(2, 12);
        d.growTable(1, table);
        d.typeOneBlock(2);
        d.crash(false, {}, {});
        // Every block on disk and none left modified in this process's
        // pool, whose copies stand in for a new process's after the crash.
        bmFlushx(d.ctx(), 1);
        // The recovery, in a process of its own that crashes.
        const daktest::ForkedEnd r = daktest::forkChild([&] {
          if (atNotes) armNoteCrash(d, at, dropHeld);
          else armCrash(d, at, dropHeld);
          d.recover();
          std::printf("RECOVERED\n");
          std::fflush(stdout);
          daktest::childExit(0);
        });
        std::printf("%s", r.out.c_str());
        CHILD_CHECK(r.status == 0);
        d.reload();
        d.s.env().echo = true;
        d.s.env().messages.clear();
        CHILD_CHECK(rlseto(d.ctx(), RLOPEN_LOGS) == 0);
        CHILD_CHECK(tmntask(d.ctx()) == 0);
        const std::string faults = freeSpaceFaults(d.freeSpace(), {16, 24, 32}, {kept1 + 1, kept1 + 2});
        std::printf("FAULTS %s|\n", faults.c_str());
        // The next four clusters and three free-chain blocks: the returned
        // ones, then new space at each mark.
        std::vector<int64_t> got2, got1;
        CHILD_CHECK(tmstrt(d.ctx()) == 0);
        for (int i = 0; i < 4; ++i) got2.push_back(d.growTable(0, table));
        for (int i = 0; i < 3; ++i) {
          const QP q = bkAcRemove1stEntry(d.ctx(), kType1, d.s.dbkey(kType1, BK_AREA_OBJBLOCK), RMBLK, FREECHN,
                                          BK_RMCOUNT_NONE, nullptr);
          CHILD_CHECK(q != 0);
          got1.push_back(bmBuf(d.ctx(), q)->bt_dbkey >> d.s.area(kType1)->recbits);
          bmReleaseBuffer(d.ctx(), q);
        }
        CHILD_CHECK(tmend(d.ctx(), TM_COMMIT, nullptr, 0) == 0);
        std::sort(got2.begin(), got2.end());
        std::sort(got1.begin(), got1.end());
        std::printf("GOT %s %s|\n", ::testing::PrintToString(got2).c_str(),
                    ::testing::PrintToString(got1).c_str());
        std::printf("WANT %s %s|\n", ::testing::PrintToString(std::vector<int64_t>{16, 24, 32, 40}).c_str(),
                    ::testing::PrintToString(std::vector<int64_t>{kept1 + 1, kept1 + 2, kept1 + 3}).c_str());
      });
      EXPECT_EQ(end.status, 0) << end.out;
      if (end.status != 0) continue;
      finished = end.out.find("RECOVERED") != std::string::npos;
      const bool crashed = end.out.find("CRASH") != std::string::npos;
      ASSERT_TRUE(finished || crashed) << end.out;
      if (crashed) {
        ++crashes;
        const size_t p = end.out.find("] |", end.out.find("Forced crash before "));
        if (p != std::string::npos) routines += end.out.substr(p + 3, end.out.find('|', p + 3) - p - 3) + " ";
      }
      auto line = [&](const std::string& key) {
        const size_t p = end.out.find(key + " ");
        return p == std::string::npos ? std::string("(none)")
                                      : end.out.substr(p + key.size() + 1, end.out.find('|', p) - p - key.size() - 1);
      };
      EXPECT_EQ(line("FAULTS"), "") << end.out;
      EXPECT_EQ(line("GOT"), line("WANT")) << end.out;
    }
    EXPECT_TRUE(finished);
    EXPECT_GT(crashes, 0);
    // Three clusters and two blocks: at least a dozen notes to end between.
    if (atNotes) {
      EXPECT_GE(crashes, 12);
    }
    // The whole sweep's crashes fell at block writes, log writes and flushes.
    if (stride == 1 && !atNotes) {
      for (const char* r : {"bkWrite ", "bkioWrite ", "bkioAreaSync "})
        EXPECT_NE(routines.find(r), std::string::npos) << r << " in " << routines;
    }
  }
}

TEST(OrphanClean, ACrashInTheRecoveryLeavesTheFreeListsWhole) { sweepRecoveryCrashes(5); }

TEST(OrphanClean, ALogEndingBetweenTheReturnsNotesLeavesTheFreeListsWhole) { sweepRecoveryCrashes(1, true); }

// Every write and flush: one to two minutes, so a soak outside CI.
TEST(OrphanCleanSoak, DISABLED_ACrashAtAnyWriteOfTheRecoveryLeavesTheFreeListsWhole) { sweepRecoveryCrashes(1); }

// A crash right after a recovery that backed out a transaction's new
// cluster (its log then holds the backout's cluster undo), and the next
// open: its redo must get through.
TEST(OrphanClean, AnOpenAfterACrashFollowingABackoutRedoesIt) {
  const daktest::ForkedEnd end = daktest::forkChild([] {
    Db d;
    d.begin(0);
    const DBKEY table = d.makeTable(0, 11);
    d.commit(0);
    d.begin(1);
    d.growTable(1, table);
    d.crash(false, {}, {});
    d.s.env().echo = true;
    d.recover();
    std::printf("FIRST OPEN\n");
    d.crash(false, {}, {});
    d.recover();
    CHILD_CHECK(d.freeSpace().clusters == std::vector<long long>{16});
    std::printf("SECOND OPEN\n");
  });
  EXPECT_EQ(end.status, 0) << end.out;
  EXPECT_NE(end.out.find("FIRST OPEN"), std::string::npos) << end.out;
  EXPECT_NE(end.out.find("SECOND OPEN"), std::string::npos) << end.out;
}

}  // namespace orphan_test
