// Index creation, deletion and the rebuild on rollback, in the Type I area
// 6 of the space fixture (one test in the Type II area 8, for dbkeys past
// 31 bits) with 1024-byte blocks, so that a few hundred keys make
// a tree of three levels. Oracles: a std::multiset of the entries put in,
// an independent walk of the blocks from the root (each block checked),
// the object block's free-chain count, and the rows as the record manager
// fetches them.
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "cxtreetest.h"
#include "engine/env/usrctl.h"
#include "engine/index/cxblock.h"
#include "engine/index/cxcreateint.h"
#include "engine/index/cxentry.h"
#include "engine/index/cxbtree.h"
#include "engine/index/cxnote_format.h"
#include "engine/index/cxnotes.h"
#include "engine/index/cxtree.h"
#include "engine/log/rlnotetrace.h"
#include "engine/log/rltm.h"
#include "engine/log/rltxe.h"
#include "engine/record/om.h"
#include "engine/record/rm.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkchain.h"
#include "engine/storage/blkhdr_format.h"
#include "engine/storage/bmpool.h"
#include "engine/storage/objblk_format.h"
#include "engine/storage/spacefixture.h"
#include "support/forked.h"
#include "support/hang.h"
#include "support/testdb.h"
#include "support/txeview.h"

namespace dak {
// Its own namespace: the folder's test files are compiled as one unit.
namespace cxcreate_test {
namespace {

using cxtreetest::Bytes;
using cxtreetest::LeafKey;
using cxtreetest::leafKey;
using cxtreetest::proper;
using spacefixture::kType1;

constexpr int16_t kIndex = 5;  // the key propers of cxtreetest name index 5

spacefixture::Options options() {
  spacefixture::Options o;
  o.shift = 10;
  o.blocks = 3000;
  o.buffers = 64;
  return o;
}

// What a walk of the blocks from a root finds.
struct Shape {
  std::multiset<Bytes> entries;  // full key and tag of every rowid
  std::vector<DBKEY> blocks;
  std::vector<int> infoSizes;    // of the leaf entries
  int depth = 0;
};

class Fixture {
 public:
  Fixture() : Fixture(options()) {}
  explicit Fixture(const spacefixture::Options& o, int32_t inArea = kType1) : s(o), area(inArea) {
    obj = s.dbkey(area, BK_AREA_OBJBLOCK);
  }
  dsmContext* ctx() { return s.ctx(); }

  // A new index through cxCreateIndex, committed.
  void create() {
    s.begin();
    ASSERT_EQ(cxCreateIndex(ctx(), kIndex, area, obj, &root, 1), kIndex);
    s.commit();
    std::memset(static_cast<void*>(&key), 0, sizeof key);
    key.root = static_cast<uint64_t>(root);
    key.objectBlock = static_cast<uint64_t>(obj);
    key.index = kIndex;
    key.area = area;
  }
  int put(const Bytes& prop, int64_t rowid) {
    LeafKey k = leafKey(prop, rowid);
    cxIndexOp o = cxtreetest::leafOp(k, &key, CX_OP_TAGS);
    return cxPut(ctx(), &o, 0);
  }

  // A unique delete: the entry becomes the transaction's delete holder.
  int removeLeavingHolder(const Bytes& prop, int64_t rowid) {
    LeafKey k = leafKey(prop, rowid);
    cxIndexOp o = cxtreetest::leafOp(k, &key, CX_OP_TAGS | CX_OP_UNIQUE | CX_OP_HOLDER);
    return cxRemove(ctx(), &o);
  }

  int64_t freeBlocks() { return chainLength(FREECHN); }
  int64_t chainLength(int chain) {
    uint8_t* data = nullptr;
    int32_t length = 0;
    const QP q = bmLocateBuffer2(ctx(), area, obj, BM_SHARE, nullptr, &data, &length);
    OBJBLK ob{};
    std::memcpy(&ob, data, sizeof ob);
    s.release(q);
    return ob.numBlocksOnChain[chain];
  }
  // Block type and chain of a block.
  std::pair<int, int> typeAndChain(DBKEY dbkey) {
    uint8_t* b = nullptr;
    const QP q = bmLocateBuffer2(ctx(), area, dbkey, BM_SHARE, &b, nullptr, nullptr);
    const std::pair<int, int> r{b[offsetof(bkBlockHeader, bk_type)] & 0x3f,
                                b[offsetof(bkBlockHeader, bk_frchn)]};
    s.release(q);
    return r;
  }
  idxblk header(DBKEY dbkey) {
    cxBlockHandle h{};
    cxGetIndexBlock(ctx(), &h, area, dbkey, BM_SHARE);
    idxblk x;
    std::memcpy(&x, h.ixblk, sizeof x);
    s.release(h.buffer);
    return x;
  }

  Shape walk(DBKEY from) {
    Shape sh;
    visit(from, from, 0, &sh);
    return sh;
  }

  // The index entered in an object manager of the process's own memory, as
  // a delete of its blocks finds it; the caller lets it go with omFree.
  void enterIndex(uint16_t mode = 0) {
    s.env().db.singleUsr = 1;
    s.env().db.privMemory = 1;
    s.env().pub.omSize = 10;
    ASSERT_EQ(omAllocate(ctx()), 0);
    omdesc index{};
    index.area = area;
    index.objectNumber = kIndex;
    index.objectBlock = obj;
    index.objectRoot = root;
    index.mode = mode;
    ASSERT_EQ(omCreate(ctx(), OM_INDEX, kIndex, &index), 0);
  }

  // How many log notes from the `from`th on carry one of `codes`.
  int notesSince(size_t from, std::initializer_list<int> codes) {
    const std::vector<logtest::Rec> notes = s.lp.readBack().notes;
    int n = 0;
    for (size_t i = from; i < notes.size(); ++i)
      n += std::find(codes.begin(), codes.end(), notes[i].code) != codes.end();
    return n;
  }

  spacefixture::Space s;
  int32_t area = kType1;
  DBKEY obj = 0;
  DBKEY root = 0;
  dsmKey key;

 private:
  void visit(DBKEY top, DBKEY dbkey, int level, Shape* sh) {
    SCOPED_TRACE("block " + std::to_string(dbkey) + " level " + std::to_string(level));
    ASSERT_LT(level, CX_MAX_LEVELS);
    cxBlockHandle h{};
    cxGetIndexBlock(ctx(), &h, area, dbkey, BM_SHARE);
    ASSERT_NE(h.buffer, 0u);
    EXPECT_EQ(h.block[offsetof(bkBlockHeader, bk_type)] & 0x3f, IDXBLK);
    EXPECT_EQ(h.ixblk->ih_ixnum, kIndex);
    EXPECT_EQ(h.ixblk->ih_top, level == 0 ? 1 : 0);
    const cxCheckArgs args{dbkey, top, 2000, false};
    EXPECT_EQ(cxBlockValid(ctx(), h.ixblk, h.dataLength, &args, 1), 0);
    sh->blocks.push_back(dbkey);
    const bool leaf = h.ixblk->ih_bot == 1;
    std::vector<DBKEY> kids;
    for (const cxtreetest::BlockEntry& x : cxtreetest::blockEntries(h.ixblk)) {
      if (!leaf) {
        kids.push_back(x.child);
        continue;
      }
      if (x.key.empty()) continue;  // the leftmost leaf's empty first entry
      sh->infoSizes.push_back(x.infoSize);
      for (int t : x.tags) {
        Bytes b = x.key;
        b.push_back(static_cast<uint8_t>(t));
        sh->entries.insert(b);
      }
    }
    s.release(h.buffer);
    if (leaf) {
      if (sh->depth == 0) sh->depth = level + 1;
      EXPECT_EQ(sh->depth, level + 1) << "leaves at different depths";
      return;
    }
    for (DBKEY c : kids) visit(top, c, level + 1, sh);
  }
};

// Puts `n` blocks on the free chain (taken and freed, committed), so that
// its count does not depend on when the area refills it.
void seedFree(Fixture& f, int n) {
  f.s.begin();
  std::vector<cxBlockHandle> taken(static_cast<size_t>(n));
  for (cxBlockHandle& h : taken) ASSERT_EQ(cxGetNewBlock(f.ctx(), kType1, f.obj, &h), 0);
  for (cxBlockHandle& h : taken) {
    cxDeleteBlock(f.ctx(), &h, CX_NOTE_PHYSICAL, 0, f.obj);
    f.s.release(h.buffer);
  }
  f.s.commit();
}

Bytes entryOf(const Bytes& prop, int64_t rowid) { return cxtreetest::walked(leafKey(prop, rowid)); }

// Random text keys long enough that a few hundred make three levels.
Bytes randomProper(std::mt19937& rng) {
  std::string t(60 + rng() % 60, ' ');
  for (char& c : t) c = static_cast<char>('a' + rng() % 26);
  return proper(t);
}

// `n` random keys put into `f`'s unique index in one transaction, with the
// rowids from `firstRowid` on: the (key, rowid) pairs in key order and the
// entries the walk should give. False when a put failed.
bool putRandomUnique(Fixture& f, std::mt19937& rng, int n, int64_t firstRowid,
                     std::vector<std::pair<Bytes, int64_t>>* keys, std::multiset<Bytes>* model) {
  bool ok = true;
  f.s.begin();
  for (int i = 0; i < n; ++i) {
    const Bytes p = randomProper(rng);
    LeafKey k = leafKey(p, firstRowid + i);
    cxIndexOp o = cxtreetest::leafOp(k, &f.key, CX_OP_TAGS | CX_OP_UNIQUE);
    const int rc = cxPut(f.ctx(), &o, 0);
    EXPECT_EQ(rc, 0) << "key " << i;
    ok = ok && rc == 0;
    keys->emplace_back(p, firstRowid + i);
    model->insert(entryOf(p, firstRowid + i));
  }
  f.s.commit();
  std::sort(keys->begin(), keys->end());
  return ok;
}

// The child ended the process on a message (its output holds `text`)
// before it could print `marker`.
void expectEndedOn(const daktest::ForkedEnd& end, const std::string& text, const char* marker) {
  EXPECT_EQ(end.status, 2) << end.out;
  EXPECT_NE(end.out.find(text), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find(marker), std::string::npos) << end.out;
}

// The dbkey of the root a rebuild restored: its RL_IXIBLK's image is a root.
DBKEY restoredRoot(Fixture& f) {
  DBKEY found = 0;
  for (const logtest::Rec& r : f.s.lp.readBack().notes) {
    if (r.code == RL_IXIBLK && r.dataHex.size() >= 2 && r.dataHex.substr(0, 2) == "01") found = r.dbkey;
  }
  return found;
}

TEST(IndexCreate, RootIsAnEmptyLeafTakenFromTheFreeChain) {
  Fixture f;
  // A first block on the chain makes the chain's first block the root.
  f.s.begin();
  cxBlockHandle seed{};
  ASSERT_EQ(cxGetNewBlock(f.ctx(), kType1, f.obj, &seed), 0);
  cxDeleteBlock(f.ctx(), &seed, CX_NOTE_PHYSICAL, 0, f.obj);
  f.s.release(seed.buffer);
  f.s.commit();
  const int64_t before = f.freeBlocks();
  ASSERT_GT(before, 0);
  f.create();
  EXPECT_EQ(f.root, seed.dbkey);
  EXPECT_EQ(f.freeBlocks(), before - 1);
  EXPECT_EQ(f.typeAndChain(f.root).first, IDXBLK);
  // The root as the RL_IXMSTR handler made it, against the image formatted
  // in memory and against its fields.
  cxBlockHandle h{};
  cxGetIndexBlock(f.ctx(), &h, kType1, f.root, BM_SHARE);
  std::vector<uint8_t> made(reinterpret_cast<uint8_t*>(h.ixblk),
                            reinterpret_cast<uint8_t*>(h.ixblk) + h.dataLength);
  f.s.release(h.buffer);
  std::vector<uint8_t> formatted(made.size(), 0xEE);
  EXPECT_EQ(cxFormatMaster(kIndex, formatted.data(), int32_t(formatted.size())), kIndex);
  EXPECT_EQ(made, formatted);
  const idxblk x = f.header(f.root);
  EXPECT_EQ(x.ih_top, 1);
  EXPECT_EQ(x.ih_bot, 1);
  EXPECT_EQ(x.ih_ixnum, kIndex);
  EXPECT_EQ(x.ih_nment, 1);
  EXPECT_EQ(x.ih_lnent, 3);
  EXPECT_EQ(made[12] | made[13] | made[14], 0);  // the empty first entry
  // The new index takes keys.
  EXPECT_EQ(f.put(proper("abc"), 77), 0);
  EXPECT_EQ(f.walk(f.root).entries, std::multiset<Bytes>{entryOf(proper("abc"), 77)});
}

// Numbers of virtual-table indexes come back untouched: no block, no note.
TEST(IndexCreate, VirtualTableIndexNumberCreatesNothing) {
  Fixture f;
  f.s.begin();
  const int64_t before = f.freeBlocks();
  const size_t notes = f.s.lp.readBack().notes.size();
  for (int32_t n : {-20000, -16385, -32000}) {
    int64_t root = 12345;
    EXPECT_EQ(cxCreateIndex(f.ctx(), n, kType1, f.obj, &root, 1), n);
    EXPECT_EQ(root, 12345);
  }
  EXPECT_EQ(f.freeBlocks(), before);
  EXPECT_EQ(f.s.lp.readBack().notes.size(), notes);
  EXPECT_EQ(f.ctx()->pusrctl->uc_txelk, 0);
  f.s.commit();
}

// Number -1 asks for the next free index number, from the `_StorageObject`
// rows found through index 1026: one past the highest user number in use,
// past the system's 994 to 1093 when that would fall among them, the
// lowest gap when the top is taken. The root is an empty leaf of that
// number; cxCreateIndex writes no row, so the number stays free. Oracle: a
// std::set of the numbers in use and the rule walked over it.
TEST(IndexCreate, NextFreeNumberFromTheObjectRows) {
  auto expected = [](const std::set<int16_t>& used) {
    auto reserved = [](int n) { return n >= 994 && n <= 1093; };
    // The numbers in use in [from, to], from the top down.
    auto inRange = [&](int from, int to) {
      std::vector<int> v;
      for (auto it = used.rbegin(); it != used.rend(); ++it)
        if (*it >= from && *it <= to) v.push_back(*it);
      return v;
    };
    std::vector<int> low = inRange(1, 994);
    if (low.empty()) return 1;
    if (!reserved(low.front() + 1)) return low.front() + 1;
    std::vector<int> high = inRange(1093, 32767);
    if (high.empty()) return 1094;
    if (high.front() <= 32765) return high.front() + 1;
    for (size_t i = 1; i < high.size(); ++i)
      if (high[i] < high[i - 1] - 1 && !reserved(high[i] + 1)) return high[i] + 1;
    return 1094 < high.back() ? 1094 : -1;
  };
  const std::vector<std::set<int16_t>> cases = {
      {}, {1, 2, 3}, {7, 40}, {993}, {1, 2, 1100}, {993, 1094, 1095}, {993, 1200, 32766}};
  for (const std::set<int16_t>& used : cases) {
    std::string name;
    for (int16_t n : used) name += std::to_string(n) + " ";
    SCOPED_TRACE("in use: " + name);
    daktest::ScratchDir dir;
    const std::string base = dir / "db";
    ASSERT_EQ(daktest::makeObjectDb(base, 4096, daktest::typeOneAreas()), 0);
    daktest::TestDbConnection conn(base, 0x3);
    ASSERT_EQ(conn.status(), 0);
    dsmContext* ctx = conn.ctx();
    constexpr int32_t kArea = 6;
    const int64_t obj = int64_t{BK_AREA_OBJBLOCK} << bkAreaDescOf(ctx, kArea)->recbits;
    ASSERT_EQ(tmstrt(ctx), 0);
    for (int16_t n : used) {
      omdesc d{};
      d.area = kArea;
      d.objectBlock = obj;
      d.objectAssociateType = OM_TABLE;
      d.objectAssociate = 1;
      ASSERT_EQ(daktest::addObjectRow(ctx, OM_INDEX, n, d), 0) << n;
    }
    const int want = expected(used);
    for (int round = 0; round < 2; ++round) {
      int64_t root = 0;
      EXPECT_EQ(cxCreateIndex(ctx, -1, kArea, obj, &root, 1), want);
      ASSERT_NE(root, 0);
      cxBlockHandle h{};
      cxGetIndexBlock(ctx, &h, kArea, root, BM_SHARE);
      ASSERT_NE(h.buffer, 0u);
      EXPECT_EQ(h.ixblk->ih_ixnum, want);
      EXPECT_EQ(h.ixblk->ih_bot, 1);
      EXPECT_EQ(h.ixblk->ih_nment, 1);
      bmReleaseBuffer(ctx, h.buffer);
      EXPECT_EQ(ctx->pusrctl->uc_txelk, 0);
    }
    ASSERT_EQ(tmend(ctx, TM_COMMIT, nullptr, 0), 0);
    EXPECT_EQ(conn.disconnect(), 0);
  }
}

// While the database is resynchronised a create ends the process; a
// delete, and a delete of the tree's blocks, change nothing and say so
// (message 17820, a refusal the caller acts on).
TEST(IndexCreate, ResynchronisingDatabaseRefusesStructureChanges) {
  Fixture f;
  f.create();
  f.s.begin();
  ASSERT_EQ(f.put(proper("kept"), 9), 0);
  f.s.commit();
  daktest::ForkedEnd end = daktest::forkChild([&] {
    f.s.env().echo = true;
    f.s.env().db.resyncing = 1;
    f.s.begin();
    int64_t root = 0;
    cxCreateIndex(f.ctx(), 6, kType1, f.obj, &root, 1);
    std::printf("SURVIVED\n");
  });
  expectEndedOn(end, "MSG 1062", "SURVIVED");

  const int64_t freeBefore = f.freeBlocks();
  f.s.env().db.resyncing = 1;
  f.s.begin();
  EXPECT_EQ(cxIndexDelete(f.ctx(), kType1, f.obj, f.root, kIndex, 0, nullptr),
            CX_INDEX_DELETE_REFUSED);
  EXPECT_EQ(cxIndexBlocksDelete(f.ctx(), kType1, f.obj, f.root, kIndex), CX_INDEX_DELETE_REFUSED);
  f.s.commit();
  f.s.env().db.resyncing = 0;
  EXPECT_EQ(f.freeBlocks(), freeBefore);
  EXPECT_EQ(f.walk(f.root).entries, std::multiset<Bytes>{entryOf(proper("kept"), 9)});
}

// A block of the index that says it is on the lock chain, which does not
// reach it (a damaged chain), cannot be freed: the kill stops (17841)
// before its parent goes, instead of answering done with the block left
// behind, named by nothing.
TEST(IndexKill, ALeafTheLockChainKeepsStopsTheKill) {
  Fixture f;
  f.create();
  std::mt19937 rng(17841);
  std::vector<std::pair<Bytes, int64_t>> keys;
  std::multiset<Bytes> model;
  ASSERT_TRUE(putRandomUnique(f, rng, 40, 1, &keys, &model));
  const Shape before = f.walk(f.root);
  ASSERT_GE(before.depth, 2);
  const DBKEY leaf = before.blocks.back();
  daktest::ForkedEnd end = daktest::forkChild([&] {
    f.s.env().echo = true;
    cxtreetest::markOnLockChain(f.ctx(), kType1, leaf);
    f.s.begin();
    const int rc = cxIndexDelete(f.ctx(), kType1, f.obj, f.root, kIndex, 0, nullptr);
    std::printf("SURVIVED %d\n", rc);
  });
  expectEndedOn(end, "MSG 17841", "SURVIVED");
}

TEST(IndexCreate, CreationIsLoggedForRollback) {
  Fixture f;
  f.s.begin();
  EXPECT_EQ(cxLogIndexCreate(f.ctx(), kType1, f.obj, 321), 0);
  const std::vector<logtest::Rec> notes = f.s.lp.readBack().notes;
  ASSERT_FALSE(notes.empty());
  const logtest::Rec& r = notes.back();
  EXPECT_EQ(r.code, RL_IXFILC);
  EXPECT_EQ(r.flags & CX_NOTE_BOTH, CX_NOTE_LOGICAL);
  // The body: area, object block, ixdbk 0, the number, not unique.
  cxIndexNote n{};
  n.ixArea = kType1;
  n.objDbkey = f.obj;
  n.ixnum = 321;
  std::string want;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&n);
  char hex[3];
  for (size_t i = 32; i < sizeof n; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", p[i]);
    want += hex;
  }
  EXPECT_EQ(r.noteHex.substr(64), want);
}

// A three-level index deleted and rolled back: the same entries again,
// every block of the tree sound, the freed blocks taken back off the chain.
TEST(IndexKill, ThreeLevelIndexRebuiltOnRollback) {
  Fixture f;
  f.create();
  std::mt19937 rng(3122);
  std::multiset<Bytes> model;
  f.s.begin();
  int64_t rowid = 100;
  while (f.walk(f.root).depth < 3) {
    for (int i = 0; i < 50; ++i, ++rowid) {
      const Bytes p = randomProper(rng);
      ASSERT_EQ(f.put(p, rowid), 0);
      model.insert(entryOf(p, rowid));
      if (i % 7 == 0) {  // a second rowid of the same key: a tag list
        ASSERT_EQ(f.put(p, rowid + 100000), 0);
        model.insert(entryOf(p, rowid + 100000));
      }
    }
    ASSERT_LT(rowid, 20000) << "no three levels";
  }
  f.s.commit();
  const Shape built = f.walk(f.root);
  ASSERT_EQ(built.depth, 3);
  ASSERT_EQ(built.entries, model);
  seedFree(f, 3);
  const int64_t freeBefore = f.freeBlocks();
  ASSERT_GE(freeBefore, 3);

  f.s.begin();
  ASSERT_EQ(cxIndexDelete(f.ctx(), kType1, f.obj, f.root, kIndex, 0, nullptr), 0);
  EXPECT_EQ(f.freeBlocks(), freeBefore + int64_t(built.blocks.size()));
  for (DBKEY b : built.blocks) {
    EXPECT_EQ(f.typeAndChain(b), std::make_pair(int(FREEBLK), int(FREECHN))) << b;
  }
  EXPECT_EQ(f.ctx()->pusrctl->uc_txelk, 0);
  const std::vector<logtest::Rec> killed = f.s.lp.readBack().notes;
  ASSERT_FALSE(killed.empty());
  EXPECT_EQ(killed.back().code, RL_IXKIL);

  // Three freed blocks taken for something else: the rebuild cannot put
  // the images back where they were, so every child pointer must change.
  for (int i = 0; i < 3; ++i) {
    cxBlockHandle h{};
    ASSERT_EQ(cxGetNewBlock(f.ctx(), kType1, f.obj, &h), 0);
    f.s.release(h.buffer);
  }

  tmrej(f.ctx(), 0, nullptr);
  ASSERT_EQ(tmend(f.ctx(), TM_REJECT, nullptr, 0), 0);
  const DBKEY newRoot = restoredRoot(f);
  ASSERT_NE(newRoot, 0);
  EXPECT_NE(newRoot, f.root);
  const Shape rebuilt = f.walk(newRoot);
  EXPECT_EQ(rebuilt.depth, 3);
  EXPECT_EQ(rebuilt.entries, model);
  EXPECT_EQ(rebuilt.blocks.size(), built.blocks.size());
  EXPECT_EQ(f.freeBlocks(), freeBefore - 3);
  EXPECT_EQ(treeListHead, nullptr);
  EXPECT_EQ(f.ctx()->pusrctl->uc_txelk, 0);
  // Every restored block was logged as restored; the kill as undone.
  int restored = 0, unkilled = 0;
  for (const logtest::Rec& r : f.s.lp.readBack().notes) {
    restored += r.code == RL_IXIBLK;
    unkilled += r.code == RL_IXUKL;
  }
  EXPECT_EQ(restored, int(built.blocks.size()));
  EXPECT_EQ(unkilled, 1);

  // The rebuilt index goes on taking keys.
  f.key.root = static_cast<uint64_t>(newRoot);
  f.s.begin();
  ASSERT_EQ(f.put(proper("after the rebuild"), 5), 0);
  f.s.commit();
  model.insert(entryOf(proper("after the rebuild"), 5));
  EXPECT_EQ(f.walk(newRoot).entries, model);
}

// A rebuilt block may land on a dbkey past 31 bits while its parent's
// image names the old child in a 4-byte pointer: the parent must name the
// new block whole, not its low four bytes (another block, or none).
TEST(IndexKill, ARebuiltChildPastThirtyOneBitsIsNamedWhole) {
  spacefixture::Options o = options();
  o.recbits2 = 21;  // block 1024 is the first with a dbkey of 2^31
  const DBKEY wide = DBKEY{1} << 31;
  Fixture f(o, spacefixture::kType2);
  f.create();
  std::mt19937 rng(77);
  std::multiset<Bytes> model;
  f.s.begin();
  int64_t rowid = 100;
  while (f.walk(f.root).depth < 2) {
    const Bytes p = randomProper(rng);
    ASSERT_EQ(f.put(p, rowid), 0);
    model.insert(entryOf(p, rowid));
    ASSERT_LT(++rowid, 2000) << "no two levels";
  }
  f.s.commit();
  const Shape built = f.walk(f.root);
  for (DBKEY b : built.blocks) ASSERT_LT(b, wide);
  // The free chain made of blocks past 31 bits only: the low ones taken
  // stay taken.
  f.s.begin();
  std::vector<DBKEY> high;
  for (int i = 0; i < 1100; ++i) {
    cxBlockHandle h{};
    ASSERT_EQ(cxGetNewBlock(f.ctx(), f.area, f.obj, &h), 0);
    if (h.dbkey >= wide) high.push_back(h.dbkey);
    f.s.release(h.buffer);
  }
  ASSERT_FALSE(high.empty());
  for (DBKEY d : high) {
    cxBlockHandle h{};
    ASSERT_EQ(cxGetIndexBlock(f.ctx(), &h, f.area, d, BM_EXCL), 0);
    ASSERT_EQ(cxDeleteBlock(f.ctx(), &h, CX_NOTE_PHYSICAL, 0, f.obj), 0);
    f.s.release(h.buffer);
  }
  f.s.commit();

  f.s.begin();
  ASSERT_EQ(cxIndexDelete(f.ctx(), f.area, f.obj, f.root, kIndex, 0, nullptr), 0);
  // The tree's own blocks, now first on the chain, taken for something else.
  for (size_t i = 0; i < built.blocks.size(); ++i) {
    cxBlockHandle h{};
    ASSERT_EQ(cxGetNewBlock(f.ctx(), f.area, f.obj, &h), 0);
    ASSERT_LT(h.dbkey, wide);
    f.s.release(h.buffer);
  }
  tmrej(f.ctx(), 0, nullptr);
  ASSERT_EQ(tmend(f.ctx(), TM_REJECT, nullptr, 0), 0);
  const DBKEY newRoot = restoredRoot(f);
  ASSERT_GE(newRoot, wide);
  const Shape rebuilt = f.walk(newRoot);
  EXPECT_EQ(rebuilt.entries, model);
  EXPECT_EQ(rebuilt.blocks.size(), built.blocks.size());
  for (DBKEY b : rebuilt.blocks) EXPECT_GE(b, wide);
}

// A branch whose header counts more or fewer entries than it holds (its
// count damaged on disk): the kill frees the children its entries name,
// and the rebuild on rollback must wait for just those. Counting by the
// header it waited for children that never came (the TXE lock kept, the
// tree state left, the row not anchored) or looked for a later child
// among too few entries and stopped the rollback.
TEST(IndexKill, ARebuildWaitsForTheChildrenABranchNamesWhateverItsCount) {
  for (const int off : {3, -1}) {
    SCOPED_TRACE("count off by " + std::to_string(off));
    Fixture f;
    f.create();
    std::mt19937 rng(3123);
    std::multiset<Bytes> model;
    f.s.begin();
    for (int i = 0; i < 200; ++i) {
      const Bytes p = randomProper(rng);
      ASSERT_EQ(f.put(p, 100 + i), 0);
      model.insert(entryOf(p, 100 + i));
    }
    f.s.commit();
    const Shape built = f.walk(f.root);
    ASSERT_EQ(built.depth, 2);
    ASSERT_GE(built.blocks.size(), 4u);
    {
      cxBlockHandle h{};
      cxGetIndexBlock(f.ctx(), &h, kType1, f.root, BM_EXCL);
      ASSERT_EQ(int(h.ixblk->ih_nment), int(built.blocks.size()) - 1);
      h.ixblk->ih_nment = static_cast<uint16_t>(h.ixblk->ih_nment + off);
      bmMarkModified(f.ctx(), h.buffer, 0);
      f.s.release(h.buffer);
    }
    f.s.begin();
    ASSERT_EQ(cxIndexDelete(f.ctx(), kType1, f.obj, f.root, kIndex, 0, nullptr), 0);
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      f.s.env().echo = true;
      tmrej(f.ctx(), 0, nullptr);
      CHILD_CHECK(tmend(f.ctx(), TM_REJECT, nullptr, 0) == 0);
      std::printf("STATE %s TXE %d\n", treeListHead ? "left" : "ended", int(f.ctx()->pusrctl->uc_txelk));
      const DBKEY newRoot = restoredRoot(f);
      CHILD_CHECK(newRoot != 0);
      std::printf("SAME %d\n", f.walk(newRoot).entries == model ? 1 : 0);
    });
    EXPECT_EQ(end.status, 0) << end.out;
    EXPECT_NE(end.out.find("STATE ended TXE 0"), std::string::npos) << end.out;
    EXPECT_NE(end.out.find("SAME 1"), std::string::npos) << end.out;
  }
}

// The tree's blocks freed with the index kept: only index activation does
// it, keeping the root emptied in place. Anyone else is refused with
// nothing freed (17865): the root went too, so a commit left the index's
// row naming a free block. Without the index's descriptor nothing is
// freed either. The tree freed as a kill frees it, stopped before its
// RL_IXKIL, comes back on rollback from the root image: the same entries
// from a new root.
TEST(IndexKill, BlocksDeletedWithTheIndexKeptComeBackOnRollback) {
  Fixture f;
  f.create();
  std::mt19937 rng(1741);
  std::multiset<Bytes> model;
  f.s.begin();
  for (int i = 0; i < 300; ++i) {
    const Bytes p = randomProper(rng);
    ASSERT_EQ(f.put(p, 500 + i), 0);
    model.insert(entryOf(p, 500 + i));
  }
  f.s.commit();
  const Shape built = f.walk(f.root);
  ASSERT_GE(built.depth, 2);
  const int64_t freeBefore = f.freeBlocks();

  f.s.begin();
  EXPECT_EQ(cxIndexBlocksDelete(f.ctx(), kType1, f.obj, f.root, kIndex), OM_NOT_FOUND);
  EXPECT_EQ(f.s.env().count(17388), 1);
  EXPECT_EQ(f.freeBlocks(), freeBefore);
  f.s.commit();
  EXPECT_EQ(f.walk(f.root).entries, model);

  ASSERT_NO_FATAL_FAILURE(f.enterIndex());
  f.s.begin();
  EXPECT_EQ(cxIndexBlocksDelete(f.ctx(), kType1, f.obj, f.root, kIndex), CX_INDEX_DELETE_REFUSED);
  EXPECT_EQ(f.s.env().count(17865), 1);
  EXPECT_EQ(f.freeBlocks(), freeBefore);
  f.s.commit();
  EXPECT_EQ(f.header(f.root).ih_ixnum, kIndex);
  EXPECT_EQ(f.walk(f.root).entries, model);

  omdesc desc{};
  ASSERT_EQ(omFetch(f.ctx(), OM_INDEX, kIndex, &desc), 0);
  f.s.begin();
  EXPECT_EQ(cxKillKids(f.ctx(), kType1, f.obj, f.root, kIndex, 0, f.root, &desc), 0);
  EXPECT_EQ(f.freeBlocks(), freeBefore + int64_t(built.blocks.size()));
  cxBlockHandle taken{};
  ASSERT_EQ(cxGetNewBlock(f.ctx(), kType1, f.obj, &taken), 0);
  f.s.release(taken.buffer);
  tmrej(f.ctx(), 0, nullptr);
  ASSERT_EQ(tmend(f.ctx(), TM_REJECT, nullptr, 0), 0);
  const DBKEY newRoot = restoredRoot(f);
  ASSERT_NE(newRoot, 0);
  EXPECT_NE(newRoot, f.root);
  const Shape rebuilt = f.walk(newRoot);
  EXPECT_EQ(rebuilt.entries, model);
  EXPECT_EQ(rebuilt.depth, built.depth);
  EXPECT_EQ(treeListHead, nullptr);
  EXPECT_EQ(f.ctx()->pusrctl->uc_txelk, 0);
  omFree(f.ctx());
}

// Index activation frees the blocks of an index in mode 1 through
// cxIndexBlocksDelete with the root kept: a commit leaves the row naming
// the root, an empty leaf of the index, and every other block free.
TEST(IndexKill, BlocksDeletedByActivationKeepTheRootForTheRow) {
  Fixture f;
  f.create();
  std::mt19937 rng(1865);
  f.s.begin();
  for (int i = 0; i < 300; ++i) ASSERT_EQ(f.put(randomProper(rng), 500 + i), 0);
  f.s.commit();
  const Shape built = f.walk(f.root);
  ASSERT_GE(built.depth, 2);
  const int64_t freeBefore = f.freeBlocks();
  f.s.env().db.singleUsr = 1;
  f.s.env().db.privMemory = 1;
  f.s.env().pub.omSize = 10;
  ASSERT_EQ(omAllocate(f.ctx()), 0);
  omdesc index{};
  index.area = kType1;
  index.objectNumber = kIndex;
  index.objectBlock = f.obj;
  index.objectRoot = f.root;
  index.mode = OM_MODE_PRETRUNCATE;
  ASSERT_EQ(omCreate(f.ctx(), OM_INDEX, kIndex, &index), 0);
  f.ctx()->pusrctl->uc_usertype = 0x2000;
  f.s.begin();
  EXPECT_EQ(cxIndexBlocksDelete(f.ctx(), kType1, f.obj, f.root, kIndex), 0);
  f.s.commit();
  f.ctx()->pusrctl->uc_usertype = 0;
  EXPECT_EQ(f.s.env().count(17865), 0);
  EXPECT_EQ(f.freeBlocks(), freeBefore + int64_t(built.blocks.size()) - 1);
  const Shape after = f.walk(f.root);
  EXPECT_EQ(after.blocks, std::vector<DBKEY>{f.root});
  EXPECT_TRUE(after.entries.empty());
  const idxblk x = f.header(f.root);
  EXPECT_EQ(x.ih_ixnum, kIndex);
  EXPECT_EQ(x.ih_top, 1);
  EXPECT_EQ(x.ih_bot, 1);
  omFree(f.ctx());
}

// One leaf freed out of a living index (as compaction frees blocks) and
// rolled back: the leaf comes back in another block under the same parent.
TEST(IndexKill, OneFreedLeafIsPutBackUnderItsParent) {
  Fixture f;
  f.create();
  std::mt19937 rng(1742);
  std::multiset<Bytes> model;
  f.s.begin();
  for (int i = 0; i < 400; ++i) {
    const Bytes p = randomProper(rng);
    ASSERT_EQ(f.put(p, 500 + i), 0);
    model.insert(entryOf(p, 500 + i));
  }
  f.s.commit();
  const Shape built = f.walk(f.root);
  ASSERT_GE(built.depth, 2);
  const DBKEY leaf = built.blocks.back();
  f.s.begin();
  {
    cxBlockHandle h{};
    cxGetIndexBlock(f.ctx(), &h, kType1, leaf, BM_EXCL);
    cxDeleteBlock(f.ctx(), &h, CX_NOTE_BOTH, f.root, f.obj);
    f.s.release(h.buffer);
    // The freed block goes elsewhere before the rollback.
    cxBlockHandle taken{};
    ASSERT_EQ(cxGetNewBlock(f.ctx(), kType1, f.obj, &taken), 0);
    EXPECT_EQ(taken.dbkey, leaf);
    f.s.release(taken.buffer);
  }
  tmrej(f.ctx(), 0, nullptr);
  ASSERT_EQ(tmend(f.ctx(), TM_REJECT, nullptr, 0), 0);
  const Shape after = f.walk(f.root);
  EXPECT_EQ(after.entries, model);
  EXPECT_EQ(after.blocks.size(), built.blocks.size());
  EXPECT_EQ(std::count(after.blocks.begin(), after.blocks.end(), leaf), 0);
  EXPECT_EQ(treeListHead, nullptr);
}

// Keys of a unique index deleted (leaving the transaction's holders, so
// that leaves of holders join the delete chain) and the index killed in
// the same transaction: every block is freed with its image logged, the
// delete chain's leaves included, and the rollback gives back the whole
// index and the TXE lock. With one leaf of holders it is the chain's only
// block; with several, the kill frees them in tree order, not chain order.
TEST(IndexKill, LeavesOnTheDeleteChainAreFreedAndComeBackOnRollback) {
  struct Case {
    const char* what;
    int deletedOf8;  // the highest keys deleted, in eighths of the index
    int64_t leavesOnChain;
  };
  const Case cases[] = {{"one leaf of holders", 1, 1}, {"several leaves of holders", 5, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.create();
    f.key.unique = 1;
    std::mt19937 rng(4422);
    std::vector<std::pair<Bytes, int64_t>> keys;
    std::multiset<Bytes> model;
    ASSERT_TRUE(putRandomUnique(f, rng, 400, 700, &keys, &model));
    const Shape built = f.walk(f.root);
    ASSERT_GE(built.depth, 2);
    ASSERT_EQ(built.entries, model);
    const int64_t freeBefore = f.freeBlocks();

    f.s.begin();
    const size_t from = keys.size() - keys.size() * size_t(c.deletedOf8) / 8;
    for (size_t i = from; i < keys.size(); ++i)
      ASSERT_EQ(f.removeLeavingHolder(keys[i].first, keys[i].second), 0);
    ASSERT_GE(f.chainLength(LOCKCHN), c.leavesOnChain);
    ASSERT_EQ(cxIndexDelete(f.ctx(), kType1, f.obj, f.root, kIndex, 0, nullptr), 0);
    EXPECT_EQ(f.chainLength(LOCKCHN), 0);
    EXPECT_EQ(f.freeBlocks(), freeBefore + int64_t(built.blocks.size()));
    for (DBKEY b : built.blocks)
      EXPECT_EQ(f.typeAndChain(b), std::make_pair(int(FREEBLK), int(FREECHN))) << b;
    int images = 0;
    for (const logtest::Rec& r : f.s.lp.readBack().notes)
      images += r.code == RL_IXDBLK && (r.flags & CX_NOTE_BOTH) == CX_NOTE_BOTH;
    EXPECT_EQ(images, int(built.blocks.size()));

    tmrej(f.ctx(), 0, nullptr);
    ASSERT_EQ(tmend(f.ctx(), TM_REJECT, nullptr, 0), 0);
    EXPECT_EQ(treeListHead, nullptr);
    EXPECT_EQ(f.ctx()->pusrctl->uc_txelk, 0);
    const DBKEY newRoot = restoredRoot(f);
    ASSERT_NE(newRoot, 0);
    const Shape after = f.walk(newRoot);
    EXPECT_EQ(after.entries, model);
    EXPECT_EQ(after.depth, built.depth);
    EXPECT_EQ(f.freeBlocks(), freeBefore);
    EXPECT_EQ(f.chainLength(LOCKCHN), 0);
  }
}

// The kill of an index whose delete chain holds many leaves of the
// transaction's own holders writes work in proportion to the tree, however
// the chain is ordered against the tree. Keys deleted from the highest
// down put the leaves on the chain right to left, the reverse of the
// order the kill frees them in; a kill that turns the chain round to each
// leaf writes notes in proportion to the square of the leaves. Counted:
// the notes the kill logs, at two sizes of index.
int cxcreateKillNotes;
TEST(IndexKill, DeleteChainInReverseTreeOrderCostsInProportionToTheTree) {
  struct Run {
    size_t leaves = 0;
    int notes = 0;
  };
  auto run = [](int keys, bool readRoot) {
    Run r;
    Fixture f;
    f.create();
    f.key.unique = 1;
    std::mt19937 rng(5150);
    std::vector<std::pair<Bytes, int64_t>> all;
    std::multiset<Bytes> model;
    putRandomUnique(f, rng, keys, 900, &all, &model);
    const Shape built = f.walk(f.root);
    EXPECT_GE(built.depth, 2);
    f.s.begin();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      EXPECT_EQ(f.removeLeavingHolder(it->first, it->second), 0);
    r.leaves = size_t(f.chainLength(LOCKCHN));
    cxcreateKillNotes = 0;
    const rlNoteTraceFn old =
        rlSetNoteTrace([](dsmContext*, const uint8_t*, uint32_t) { ++cxcreateKillNotes; });
    EXPECT_EQ(cxIndexDelete(f.ctx(), kType1, f.obj, f.root, kIndex, 0, nullptr), 0);
    rlSetNoteTrace(old);
    r.notes = cxcreateKillNotes;
    EXPECT_EQ(f.chainLength(LOCKCHN), 0);
    for (DBKEY b : built.blocks)
      EXPECT_EQ(f.typeAndChain(b), std::make_pair(int(FREEBLK), int(FREECHN))) << b;
    tmrej(f.ctx(), 0, nullptr);
    EXPECT_EQ(tmend(f.ctx(), TM_REJECT, nullptr, 0), 0);
    EXPECT_EQ(treeListHead, nullptr);
    // The fixture's log reader takes one cluster: the small run's fits.
    if (readRoot) {
      const DBKEY newRoot = restoredRoot(f);
      EXPECT_NE(newRoot, 0);
      if (newRoot != 0) {
        EXPECT_EQ(f.walk(newRoot).entries, model);
      }
    }
    return r;
  };
  const Run small = run(300, true);
  const Run large = run(1200, false);
  ASSERT_GE(small.leaves, 8u);
  ASSERT_GE(large.leaves, 3 * small.leaves);
  ASSERT_GT(small.notes, 0);
  const double perLeafSmall = double(small.notes) / double(small.leaves);
  const double perLeafLarge = double(large.notes) / double(large.leaves);
  EXPECT_LE(perLeafLarge, 2.0 * perLeafSmall)
      << "leaves " << small.leaves << " -> " << large.leaves << ", notes " << small.notes << " -> "
      << large.notes;
}

// A kill with the kill-rows flag deletes every row the leaves name, each
// tag of a tag map included, and no other row.
TEST(IndexKill, KillRowsDeletesEveryIndexedRow) {
  Fixture f;
  f.create();
  omdesc table{};
  table.area = kType1;
  f.s.begin();
  const Bytes row = {1, 2, 3, 4, 5, 6, 7, 8};
  auto newRow = [&] {
    const DBKEY id = rmRecordCreateIt(f.ctx(), table, row.data(), int32_t(row.size()), 0);
    EXPECT_GT(id, 0);
    return id;
  };
  std::vector<DBKEY> indexed;
  // 80 rows of one key: enough rowids of one rowid group for a tag map.
  for (int i = 0; i < 80; ++i) {
    indexed.push_back(newRow());
    ASSERT_EQ(f.put(proper("shared"), indexed.back()), 0);
  }
  std::mt19937 rng(2678);
  for (int i = 0; i < 300; ++i) {
    indexed.push_back(newRow());
    ASSERT_EQ(f.put(randomProper(rng), indexed.back()), 0);
  }
  std::vector<DBKEY> others;
  for (int i = 0; i < 20; ++i) others.push_back(newRow());
  f.s.commit();
  const Shape built = f.walk(f.root);
  ASSERT_GE(built.depth, 2);
  ASSERT_EQ(built.entries.size(), indexed.size());
  ASSERT_NE(std::count(built.infoSizes.begin(), built.infoSizes.end(), 33), 0) << "no tag map";

  std::vector<uint8_t> buf(256);
  auto fetch = [&](DBKEY id) {
    return rmRecordFetch(f.ctx(), table, id, buf.data(), int32_t(buf.size()), 0);
  };
  const int64_t freeBefore = f.freeBlocks();
  f.s.begin();
  ASSERT_EQ(cxIndexDelete(f.ctx(), kType1, f.obj, f.root, kIndex, 1, &table), 0);
  f.s.commit();
  for (DBKEY id : indexed) EXPECT_EQ(fetch(id), -1) << id;
  for (DBKEY id : others) EXPECT_EQ(fetch(id), int32_t(row.size())) << id;
  // The index blocks are free (row blocks emptied by the deletes may join too).
  EXPECT_GE(f.freeBlocks(), freeBefore + int64_t(built.blocks.size()));
  for (DBKEY b : built.blocks) EXPECT_EQ(f.typeAndChain(b).first, FREEBLK) << b;
}

// A kill with the kill-rows flag reads each leaf whole before it deletes a
// row it names: a leaf whose last entry passes the entries' end (its
// length cut by one byte) ends the process (17909, the leaf) with none of
// its rows deleted. The walk stopped at the damage quietly, the kill
// answered done, and the rows of the entries after it stayed behind with
// no index naming them.
TEST(IndexKill, KillRowsStopsAtALeafThatDoesNotReadWhole) {
  Fixture f;
  f.create();
  omdesc table{};
  table.area = kType1;
  f.s.begin();
  const Bytes row = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<DBKEY> indexed;
  std::mt19937 rng(17909);
  for (int i = 0; i < 10; ++i) {
    indexed.push_back(rmRecordCreateIt(f.ctx(), table, row.data(), int32_t(row.size()), 0));
    ASSERT_GT(indexed.back(), 0);
    ASSERT_EQ(f.put(randomProper(rng), indexed.back()), 0);
  }
  f.s.commit();
  ASSERT_EQ(f.walk(f.root).depth, 1) << "one leaf, the root";
  const daktest::ForkedEnd end = daktest::forkChild([&] {
    f.s.env().echo = true;
    cxBlockHandle h{};
    cxGetIndexBlock(f.ctx(), &h, kType1, f.root, BM_EXCL);
    h.ixblk->ih_lnent = static_cast<int16_t>(h.ixblk->ih_lnent - 1);
    bmMarkModified(f.ctx(), h.buffer, 0);
    f.s.release(h.buffer);
    f.s.begin();
    const int rc = cxIndexDelete(f.ctx(), kType1, f.obj, f.root, kIndex, 1, &table);
    std::vector<uint8_t> buf(256);
    int left = 0;
    for (DBKEY id : indexed) left += rmRecordFetch(f.ctx(), table, id, buf.data(), int32_t(buf.size()), 0) > 0;
    std::printf("SURVIVED %d, %d rows left\n", rc, left);
  });
  EXPECT_EQ(end.status, 2) << end.out;
  EXPECT_NE(end.out.find("MSG 17909 |" + std::to_string(kIndex) + "|" + std::to_string(f.root) + "|"),
            std::string::npos)
      << end.out;
}

// Stamps `dbkey` as a block of index `number` (a tree naming another
// index's block).
void stampIndexNumber(Fixture& f, DBKEY dbkey, int16_t number) {
  cxBlockHandle h{};
  cxGetIndexBlock(f.ctx(), &h, kType1, dbkey, BM_EXCL);
  h.ixblk->ih_ixnum = number;
  bmMarkModified(f.ctx(), h.buffer, 0);
  f.s.release(h.buffer);
}

// Damages the branch `block`: its first child pointer names what `to` makes
// of the child it named. Returns the block now named.
template <class To>
DBKEY repointFirstChild(Fixture& f, DBKEY block, To to) {
  cxBlockHandle b{};
  cxGetIndexBlock(f.ctx(), &b, kType1, block, BM_EXCL);
  const DBKEY child = getNthDBkey(b.ixblk, b.dataLength, 1);
  const DBKEY target = to(child);
  int size = 0;
  uint8_t* at = cxFindDbKey(f.ctx(), reinterpret_cast<uint8_t*>(b.ixblk), b.dataLength, child, &size);
  for (int i = 0; i < size; ++i)
    at[i] = static_cast<uint8_t>(static_cast<uint64_t>(target) >> (8 * (size - 1 - i)));
  bmMarkModified(f.ctx(), b.buffer, 0);
  f.s.release(b.buffer);
  return target;
}

// The line of 17844, naming the stranger block, and the index and area.
std::string strangerLine(const std::string& block, int16_t index) {
  return "MSG 17844 |" + block + "|" + std::to_string(index) + "|" + std::to_string(kType1) + "\n";
}

// Random keys put and committed until the tree has three levels.
void growToThreeLevels(Fixture& f, uint32_t seed) {
  std::mt19937 rng(seed);
  f.s.begin();
  int64_t rowid = 1000;
  while (f.walk(f.root).depth < 3) {
    for (int i = 0; i < 50; ++i, ++rowid) ASSERT_EQ(f.put(randomProper(rng), rowid), 0);
    ASSERT_LT(rowid, 20000) << "no three levels";
  }
  f.s.commit();
}

// A block that is not the index's (another number) is neither freed nor
// descended into. Below the root it is a tree that names a block not its
// own: the kill stops (17844, naming the block) before the block's parent
// goes, so that the parent still names it when the transaction is backed
// out, and the blocks freed before are put back under their parents (the
// next test). Gone on instead, the kill answered done, and its rollback
// could not rebuild the tree: the parent's image waited for the child's,
// and the rollback ended the process (641 or 7153). A leaf and a branch of
// a user index and of system indexes (3, 994, 1093) in the tree of system
// index 5: a system index's number does not make a block the kill's own
// (such blocks were freed, and the rollback ended on 641: the rebuild keys
// each image by the number stamped on it).
TEST(IndexKill, ABlockOfAnotherIndexBelowTheRootStopsTheKill) {
  // Each case on a tree of its own: the child's pool is the parent's.
  struct Case {
    const char* what;
    int16_t number;  // stamped on the block
    bool branch;     // the root's first child, else the last leaf
  };
  for (const Case& c : {Case{"leaf", 50, false}, Case{"branch", 50, true}, Case{"system 3", 3, false},
                        Case{"system 994", 994, true}, Case{"system 1093", 1093, false}}) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.create();
    growToThreeLevels(f, 99);
    const Shape built = f.walk(f.root);
    ASSERT_EQ(built.depth, 3);
    const DBKEY stamped = c.branch ? built.blocks[1] : built.blocks.back();
    daktest::ForkedEnd end = daktest::forkChild([&] {
      f.s.env().echo = true;
      stampIndexNumber(f, stamped, c.number);
      f.s.begin();
      const int rc = cxIndexDelete(f.ctx(), kType1, f.obj, f.root, kIndex, 0, nullptr);
      tmrej(f.ctx(), 0, nullptr);
      tmend(f.ctx(), TM_REJECT, nullptr, 0);
      std::printf("SURVIVED %d, rebuild left %d, TXE %d\n", rc, treeListHead != nullptr,
                  int(f.ctx()->pusrctl->uc_txelk));
    });
    expectEndedOn(end, strangerLine(std::to_string(stamped), kIndex), "SURVIVED");
  }
}

// A user index whose tree is damaged to name a block of a system index (the
// root's first child pointer names the first branch of index 5's tree, in
// the same area) is killed. The kill took any block stamped with a system
// index's number as its own, so it freed that branch and every block below
// it: the schema index lost a whole subtree of entries to another index's
// damage, and the kill answered done. It is a stranger like any other
// index's block: the kill stops (17844, naming it) at the root's first
// child, before anything is freed.
TEST(IndexKill, AUserIndexNamingASystemIndexBlockStopsTheKill) {
  constexpr int16_t kUser = 20;
  Fixture f;
  f.create();
  growToThreeLevels(f, 17844);
  const Shape system = f.walk(f.root);
  ASSERT_EQ(system.depth, 3);
  cxBlockHandle r{};
  cxGetIndexBlock(f.ctx(), &r, kType1, f.root, BM_SHARE);
  const DBKEY systemBranch = getNthDBkey(r.ixblk, r.dataLength, 1);
  f.s.release(r.buffer);
  ASSERT_NE(systemBranch, 0);

  // The user index: two levels in the same area.
  DBKEY userRoot = 0;
  f.s.begin();
  ASSERT_EQ(cxCreateIndex(f.ctx(), kUser, kType1, f.obj, &userRoot, 1), kUser);
  dsmKey user;
  std::memset(static_cast<void*>(&user), 0, sizeof user);
  user.root = static_cast<uint64_t>(userRoot);
  user.objectBlock = static_cast<uint64_t>(f.obj);
  user.index = kUser;
  user.area = kType1;
  std::mt19937 rng(20);
  for (int64_t rowid = 1; rowid <= 60; ++rowid) {
    LeafKey k = leafKey(randomProper(rng), rowid);
    cxIndexOp o = cxtreetest::leafOp(k, &user, CX_OP_TAGS);
    ASSERT_EQ(cxPut(f.ctx(), &o, 0), 0);
  }
  f.s.commit();
  ASSERT_EQ(f.header(userRoot).ih_bot, 0) << "the user root is a branch";

  const daktest::ForkedEnd end = daktest::forkChild([&] {
    f.s.env().echo = true;
    repointFirstChild(f, userRoot, [&](DBKEY) { return systemBranch; });
    f.s.begin();
    const int rc = cxIndexDelete(f.ctx(), kType1, f.obj, userRoot, kUser, 0, nullptr);
    f.s.commit();
    size_t freed = 0;
    for (DBKEY s : system.blocks) freed += f.typeAndChain(s).first == FREEBLK;
    std::printf("SURVIVED %d, %zu of the system index's %zu blocks freed\n", rc, freed,
                system.blocks.size());
  });
  expectEndedOn(end, strangerLine(std::to_string(systemBranch), kUser), "SURVIVED");
}

// A child pointer naming a block's dbkey with row bits set (damage: the
// pool drops those bits and gives the block itself) leads the kill to the
// index's own leaf, which it freed. Its freeing note names the block by
// its own dbkey, which no branch holds, so the rollback could not find
// the pointer to put it back under and ended on 641: a kill that neither
// commit nor the backout at the next open could get past. The kill takes a
// block only where the pointer names it exactly: here it stops (17844,
// naming the pointer's dbkey) before anything is freed, and the backout
// leaves the tree as it was.
TEST(IndexKill, AChildPointerWithRowBitsStopsTheKill) {
  Fixture f;
  f.create();
  growToThreeLevels(f, 641);
  const Shape built = f.walk(f.root);
  ASSERT_EQ(built.depth, 3);
  const int recbits = bkAreaDescOf(f.ctx(), kType1)->recbits;
  ASSERT_GT(recbits, 0);
  cxBlockHandle r{};
  cxGetIndexBlock(f.ctx(), &r, kType1, f.root, BM_SHARE);
  const DBKEY branch = getNthDBkey(r.ixblk, r.dataLength, 1);
  f.s.release(r.buffer);
  ASSERT_NE(branch, 0);
  daktest::ForkedEnd end = daktest::forkChild([&] {
    f.s.env().echo = true;
    const DBKEY named = repointFirstChild(f, branch, [](DBKEY leaf) { return leaf + 1; });
    std::printf("NAMED %lld\n", static_cast<long long>(named));
    f.s.begin();
    const int rc = cxIndexDelete(f.ctx(), kType1, f.obj, f.root, kIndex, 0, nullptr);
    std::printf("KILLED %d\n", rc);
    std::fflush(stdout);
    tmrej(f.ctx(), 0, nullptr);
    tmend(f.ctx(), TM_REJECT, nullptr, 0);
    std::printf("SURVIVED the backout\n");
  });
  const size_t at = end.out.find("NAMED ");
  ASSERT_NE(at, std::string::npos) << end.out;
  const std::string named = end.out.substr(at + 6, end.out.find('\n', at) - at - 6);
  expectEndedOn(end, strangerLine(named, kIndex), "KILLED");
}

// The same damage on the descent's roads: a put through the pointer with
// row bits splits the block the pool gives, and every note names blocks
// by their own dbkeys, so a rollback gives back the tree as it was and a
// commit keeps every entry, each block checked by the walk.
TEST(IndexKill, WritesThroughAChildPointerWithRowBitsRollBackAndCommit) {
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    Fixture f;
    f.create();
    std::mt19937 rng(1142);
    std::multiset<Bytes> model;
    f.s.begin();
    for (int i = 0; i < 200; ++i) {
      const Bytes p = randomProper(rng);
      ASSERT_EQ(f.put(p, 1000 + i), 0);
      model.insert(entryOf(p, 1000 + i));
    }
    f.s.commit();
    ASSERT_EQ(f.walk(f.root).depth, 2);
    {
      cxBlockHandle r{};
      cxGetIndexBlock(f.ctx(), &r, kType1, f.root, BM_EXCL);
      const DBKEY leaf = getNthDBkey(r.ixblk, r.dataLength, 1);
      int size = 0;
      uint8_t* at = cxFindDbKey(f.ctx(), reinterpret_cast<uint8_t*>(r.ixblk), r.dataLength, leaf, &size);
      for (int i = 0; i < size; ++i)
        at[i] = static_cast<uint8_t>(static_cast<uint64_t>(leaf + 1) >> (8 * (size - 1 - i)));
      bmMarkModified(f.ctx(), r.buffer, 0);
      f.s.release(r.buffer);
    }
    ASSERT_EQ(f.walk(f.root).entries, model);
    const int splitsBefore = f.notesSince(0, {RL_CXSP1});
    std::multiset<Bytes> grown = model;
    f.s.begin();
    // Keys below every random one: all go to the first leaf, which splits.
    for (int i = 0; i < 60; ++i) {
      const Bytes p = proper(std::string(70, 'a') + std::to_string(100 + i));
      ASSERT_EQ(f.put(p, 5000 + i), 0);
      grown.insert(entryOf(p, 5000 + i));
    }
    ASSERT_GT(f.notesSince(0, {RL_CXSP1}), splitsBefore);
    if (commit) {
      f.s.commit();
    } else {
      tmrej(f.ctx(), 0, nullptr);
      ASSERT_EQ(tmend(f.ctx(), TM_REJECT, nullptr, 0), 0);
    }
    EXPECT_EQ(f.walk(f.root).entries, commit ? grown : model);
  }
}

// A branch that names a block above it (or itself) makes the tree a
// cycle: the kill, which frees children before their parents, went round
// it until the stack ran out. No tree is deeper than a descent can follow,
// so the kill stops there (17846, naming the block reached too deep)
// before any block of the cycle goes: here the root's first branch names
// the root, or itself, in place of its first leaf.
TEST(IndexKill, ABranchNamingABlockAboveItStopsTheKill) {
  for (const bool self : {false, true}) {
    SCOPED_TRACE(self ? "itself" : "the root");
    Fixture f;
    f.create();
    growToThreeLevels(f, 17846);
    ASSERT_EQ(f.walk(f.root).depth, 3);
    cxBlockHandle r{};
    cxGetIndexBlock(f.ctx(), &r, kType1, f.root, BM_SHARE);
    const DBKEY branch = getNthDBkey(r.ixblk, r.dataLength, 1);
    f.s.release(r.buffer);
    ASSERT_NE(branch, 0);
    const DBKEY target = self ? branch : f.root;
    daktest::ForkedEnd end = daktest::forkChild([&] {
      f.s.env().echo = true;
      repointFirstChild(f, branch, [&](DBKEY) { return target; });
      f.s.begin();
      const int rc = cxIndexDelete(f.ctx(), kType1, f.obj, f.root, kIndex, 0, nullptr);
      std::printf("SURVIVED %d\n", rc);
    });
    // Root and branch alternate round the cycle: the root is the one
    // reached at an even depth.
    expectEndedOn(end,
                  "MSG 17846 |" + std::to_string(target) + "|" + std::to_string(kIndex) + "|" +
                      std::to_string(kType1) + "|" + std::to_string(CX_MAX_LEVELS) + "\n",
                  "SURVIVED");
  }
}

// What a kill stopped by 17844 leaves for the backout: whole subtrees
// freed, children before their parents, with the branches above them
// still naming them. The rollback puts each back under the branch that
// names it, with no RL_IXKIL to start a rebuild: here the root's first
// subtree freed whole and, after it, the first leaves of the second.
TEST(IndexKill, APartlyFreedTreeIsPutBackUnderTheBranchesThatNameIt) {
  Fixture f;
  f.create();
  std::mt19937 rng(17844);
  std::multiset<Bytes> model;
  f.s.begin();
  int64_t rowid = 1000;
  while (f.walk(f.root).depth < 3) {
    for (int i = 0; i < 50; ++i, ++rowid) {
      const Bytes p = randomProper(rng);
      ASSERT_EQ(f.put(p, rowid), 0);
      model.insert(entryOf(p, rowid));
    }
    ASSERT_LT(rowid, 20000) << "no three levels";
  }
  f.s.commit();
  const Shape built = f.walk(f.root);
  ASSERT_EQ(built.depth, 3);
  cxBlockHandle r{};
  cxGetIndexBlock(f.ctx(), &r, kType1, f.root, BM_SHARE);
  std::vector<DBKEY> branches;
  ASSERT_TRUE(cxBranchChildren(r.ixblk, r.dataLength, &branches));
  f.s.release(r.buffer);
  ASSERT_GE(branches.size(), 2u);
  cxBlockHandle b{};
  cxGetIndexBlock(f.ctx(), &b, kType1, branches[1], BM_SHARE);
  std::vector<DBKEY> leaves;
  ASSERT_TRUE(cxBranchChildren(b.ixblk, b.dataLength, &leaves));
  f.s.release(b.buffer);
  ASSERT_GE(leaves.size(), 3u);
  f.s.begin();
  {
    rlTXEHold txe(f.ctx(), TXE_UPDATE, kCxTxeOpIndex);
    ASSERT_EQ(cxKillKids(f.ctx(), kType1, f.obj, branches[0], kIndex, 0, f.root, nullptr), 0);
    for (size_t i = 0; i < 2; ++i)
      ASSERT_EQ(cxKillKids(f.ctx(), kType1, f.obj, leaves[i], kIndex, 0, f.root, nullptr), 0);
  }
  EXPECT_EQ(f.typeAndChain(branches[0]).first, FREEBLK);
  EXPECT_EQ(f.typeAndChain(leaves[1]).first, FREEBLK);
  tmrej(f.ctx(), 0, nullptr);
  ASSERT_EQ(tmend(f.ctx(), TM_REJECT, nullptr, 0), 0);
  const Shape after = f.walk(f.root);
  EXPECT_EQ(after.depth, 3);
  EXPECT_EQ(after.entries, model);
  EXPECT_EQ(after.blocks.size(), built.blocks.size());
  EXPECT_EQ(treeListHead, nullptr);
  EXPECT_EQ(f.ctx()->pusrctl->uc_txelk, 0);
}

// A root that is not the index's (the row names another index's block)
// is not freed: the delete, and the delete of the tree's blocks, refuse
// with 17845 before anything of the tree changes and log no kill, so that
// the caller keeps the row. Logged with nothing freed, the kill's rollback
// took the TXE lock for a rebuild that no image ever ended.
TEST(IndexKill, ARootOfAnotherIndexRefusesTheDelete) {
  Fixture f;
  f.create();
  std::mt19937 rng(98);
  f.s.begin();
  for (int i = 0; i < 200; ++i) ASSERT_EQ(f.put(randomProper(rng), 1000 + i), 0);
  f.s.commit();
  const Shape built = f.walk(f.root);
  ASSERT_GE(built.depth, 2);
  stampIndexNumber(f, f.root, 50);
  const int64_t freeBefore = f.freeBlocks();
  const size_t notesBefore = f.s.lp.readBack().notes.size();
  f.s.env().echo = true;
  f.s.begin();
  EXPECT_EQ(cxIndexDelete(f.ctx(), kType1, f.obj, f.root, kIndex, 0, nullptr),
            CX_INDEX_DELETE_REFUSED);
  omdesc index{};
  index.area = kType1;
  index.objectNumber = kIndex;
  EXPECT_EQ(cxKillKids(f.ctx(), kType1, f.obj, f.root, kIndex, 0, f.root, &index),
            CX_INDEX_DELETE_REFUSED);
  tmrej(f.ctx(), 0, nullptr);
  ASSERT_EQ(tmend(f.ctx(), TM_REJECT, nullptr, 0), 0);
  EXPECT_EQ(f.freeBlocks(), freeBefore);
  for (DBKEY b : built.blocks) EXPECT_EQ(f.typeAndChain(b).first, IDXBLK) << b;
  EXPECT_EQ(treeListHead, nullptr);
  EXPECT_EQ(f.ctx()->pusrctl->uc_txelk, 0);
  EXPECT_EQ(f.notesSince(notesBefore, {RL_IXKIL, RL_IXUKL}), 0);  // no kill
  EXPECT_EQ(f.notesSince(notesBefore, {RL_IXDBLK}), 0);           // nothing freed
}

// A root that is a block of the index but not its root (the row damaged to
// name one of the tree's branches, or its leaf) is refused like one of
// another index: 17889, nothing freed, no kill logged. Taken as the root,
// the kill freed that subtree alone and answered done: a commit left the
// rest of the tree named by nothing, and the rollback stopped on 804 (the
// first image a rebuild restores must be a root), at every open after.
TEST(IndexKill, ARootThatIsNotTheTreesRootRefusesTheDelete) {
  for (const bool leaf : {false, true}) {
    SCOPED_TRACE(leaf ? "a leaf" : "a branch");
    Fixture f;
    f.create();
    growToThreeLevels(f, 804);
    const Shape built = f.walk(f.root);
    ASSERT_EQ(built.depth, 3);
    const DBKEY inner = leaf ? built.blocks.back() : built.blocks[1];
    ASSERT_EQ(f.header(inner).ih_bot, leaf ? 1 : 0);
    const int64_t freeBefore = f.freeBlocks();
    const size_t notesBefore = f.s.lp.readBack().notes.size();
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      f.s.env().echo = true;
      f.s.begin();
      const int rc = cxIndexDelete(f.ctx(), kType1, f.obj, inner, kIndex, 0, nullptr);
      std::printf("delete %d, %d notes of a kill\n", rc,
                  f.notesSince(notesBefore, {RL_IXKIL, RL_IXDBLK}));
      std::fflush(stdout);
      tmrej(f.ctx(), 0, nullptr);
      tmend(f.ctx(), TM_REJECT, nullptr, 0);
      std::printf("backed out, %lld blocks more free\n",
                  static_cast<long long>(f.freeBlocks() - freeBefore));
    });
    EXPECT_EQ(end.status, 0) << end.out;
    EXPECT_NE(end.out.find("delete " + std::to_string(CX_INDEX_DELETE_REFUSED) + ", 0 notes of a kill\n"),
              std::string::npos)
        << end.out;
    EXPECT_NE(end.out.find("MSG 17889 |" + std::to_string(inner) + "|" + std::to_string(kIndex) + "|" +
                           std::to_string(kType1) + "\n"),
              std::string::npos)
        << end.out;
    EXPECT_NE(end.out.find("backed out, 0 blocks more free\n"), std::string::npos) << end.out;
  }
}

// A root found the index's at the first look, and another index's by the
// time the TXE lock is had (another user's change in between: a seam stamps
// it), refuses the delete and the delete of the blocks with 17845 with the
// lock chain as it was: the leaves of the transaction's own holders stay on
// it, to be purged once the transaction ends. The lock chain was let go
// first, and the refusal came after, so a caller that went on to commit left
// those leaves on no chain, their holders never purged.
TEST(IndexKill, ARootChangedBeforeTheTxeLockLeavesTheLockChainAsItWas) {
  struct Call {
    const char* what;
    bool blocksOnly;  // cxIndexBlocksDelete, else cxIndexDelete
  };
  for (const Call& c : {Call{"index delete", false}, Call{"blocks delete", true}}) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.create();
    f.key.unique = 1;
    std::mt19937 rng(4423);
    std::vector<std::pair<Bytes, int64_t>> keys;
    std::multiset<Bytes> model;
    ASSERT_TRUE(putRandomUnique(f, rng, 400, 700, &keys, &model));
    const Shape built = f.walk(f.root);
    ASSERT_GE(built.depth, 2);
    // The blocks are freed with the index kept only by index activation.
    ASSERT_NO_FATAL_FAILURE(f.enterIndex(c.blocksOnly ? OM_MODE_PRETRUNCATE : 0));
    if (c.blocksOnly) f.ctx()->pusrctl->uc_usertype = 0x2000;

    f.s.begin();
    for (size_t i = keys.size() - keys.size() / 4; i < keys.size(); ++i)
      ASSERT_EQ(f.removeLeavingHolder(keys[i].first, keys[i].second), 0);
    const int64_t onChain = f.chainLength(LOCKCHN);
    ASSERT_GE(onChain, 1);
    const int64_t freeBefore = f.freeBlocks();
    const size_t notesBefore = f.s.lp.readBack().notes.size();
    std::function<void()> change = [&] { stampIndexNumber(f, f.root, 50); };
    cxTestSetKillSeam([](void* fn) { (*static_cast<std::function<void()>*>(fn))(); }, &change);
    const int rc = c.blocksOnly ? cxIndexBlocksDelete(f.ctx(), kType1, f.obj, f.root, kIndex)
                                : cxIndexDelete(f.ctx(), kType1, f.obj, f.root, kIndex, 0, nullptr);
    cxTestSetKillSeam(nullptr, nullptr);
    f.ctx()->pusrctl->uc_usertype = 0;
    EXPECT_EQ(rc, CX_INDEX_DELETE_REFUSED);
    EXPECT_EQ(f.s.env().count(17845), 1);
    EXPECT_EQ(f.chainLength(LOCKCHN), onChain);
    EXPECT_EQ(f.freeBlocks(), freeBefore);
    int leavesOnChain = 0;
    for (DBKEY b : built.blocks) {
      EXPECT_EQ(f.typeAndChain(b).first, IDXBLK) << b;
      leavesOnChain += f.typeAndChain(b).second == LOCKCHN;
    }
    EXPECT_EQ(leavesOnChain, onChain);
    EXPECT_EQ(f.notesSince(notesBefore, {RL_IXDBLK, RL_IXKIL}), 0);
    EXPECT_EQ(f.ctx()->pusrctl->uc_txelk, 0);
    stampIndexNumber(f, f.root, kIndex);
    tmrej(f.ctx(), 0, nullptr);
    ASSERT_EQ(tmend(f.ctx(), TM_REJECT, nullptr, 0), 0);
    EXPECT_EQ(f.walk(f.root).entries, model);
    omFree(f.ctx());
  }
}

// Index activation on an index in mode 1: the root keeps its dbkey and is
// emptied, the other blocks are freed for good (no rebuild on rollback).
TEST(IndexKill, ActivationKeepsTheRootEmptied) {
  Fixture f;
  f.create();
  std::mt19937 rng(7);
  f.s.begin();
  for (int i = 0; i < 200; ++i) ASSERT_EQ(f.put(randomProper(rng), 1000 + i), 0);
  f.s.commit();
  const Shape built = f.walk(f.root);
  ASSERT_GE(built.depth, 2);
  const int64_t freeBefore = f.freeBlocks();
  omdesc index{};
  index.area = kType1;
  index.objectNumber = kIndex;
  index.mode = OM_MODE_PRETRUNCATE;
  f.ctx()->pusrctl->uc_usertype = 0x2000;
  f.s.begin();
  EXPECT_EQ(cxKillKids(f.ctx(), kType1, f.obj, f.root, kIndex, 0, f.root, &index), 0);
  tmrej(f.ctx(), 0, nullptr);
  ASSERT_EQ(tmend(f.ctx(), TM_REJECT, nullptr, 0), 0);
  f.ctx()->pusrctl->uc_usertype = 0;
  EXPECT_EQ(f.freeBlocks(), freeBefore + int64_t(built.blocks.size()) - 1);
  const Shape after = f.walk(f.root);
  EXPECT_EQ(after.blocks, std::vector<DBKEY>{f.root});
  EXPECT_TRUE(after.entries.empty());
  const idxblk x = f.header(f.root);
  EXPECT_EQ(x.ih_nment, 1);
  EXPECT_EQ(x.ih_lnent, 3);
  EXPECT_EQ(x.ih_ixnum, kIndex);
}

// The child pointers of a branch: by position and by the child's dbkey.
TEST(IndexKill, ChildPointersOfABranch) {
  Fixture f;
  f.create();
  std::mt19937 rng(641);
  f.s.begin();
  for (int i = 0; i < 200; ++i) ASSERT_EQ(f.put(randomProper(rng), 1000 + i), 0);
  f.s.commit();
  ASSERT_GE(f.walk(f.root).depth, 2);
  cxBlockHandle h{};
  cxGetIndexBlock(f.ctx(), &h, kType1, f.root, BM_SHARE);
  uint8_t* data = reinterpret_cast<uint8_t*>(h.ixblk);
  const int n = h.ixblk->ih_nment;
  ASSERT_GE(n, 2);
  std::set<DBKEY> seen;
  for (int i = 1; i <= n; ++i) {
    const DBKEY child = getNthDBkey(h.ixblk, h.dataLength, i);
    EXPECT_NE(child, 0);
    seen.insert(child);
    int size = 0;
    const uint8_t* p = cxFindDbKey(f.ctx(), data, h.dataLength, child, &size);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(size, 4);
    const uint32_t v = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    EXPECT_EQ(DBKEY(v), child);
  }
  EXPECT_EQ(seen.size(), size_t(n));
  EXPECT_EQ(getNthDBkey(h.ixblk, h.dataLength, n + 1), 0);
  EXPECT_EQ(getNthDBkey(h.ixblk, h.dataLength, 0), 0);
  const DBKEY missing = *seen.rbegin() + 1;
  f.s.release(h.buffer);

  struct Case {
    const char* what;
    int expect;
  };
  const Case cases[] = {{"missing child", 641}, {"leaf searched", 638}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    daktest::ForkedEnd end = daktest::forkChild([&] {
      f.s.env().echo = true;
      cxBlockHandle b{};
      const DBKEY at = c.expect == 641 ? f.root : f.walk(f.root).blocks.back();
      cxGetIndexBlock(f.ctx(), &b, kType1, at, BM_SHARE);
      int size = 0;
      cxFindDbKey(f.ctx(), reinterpret_cast<uint8_t*>(b.ixblk), b.dataLength, missing, &size);
      std::printf("SURVIVED\n");
    });
    expectEndedOn(end, "MSG " + std::to_string(c.expect), "SURVIVED");
  }

  // A damaged branch whose entries' length runs past its data: an entry
  // lying past the data's end is not the block's, and its bytes, wherever
  // they are, are neither read nor given back to be written.
  constexpr int32_t kData = 64;  // 12 header bytes, one child, 15 empty entries
  std::vector<uint8_t> image(kData + 16, 0);
  idxblk head{};
  head.ih_bot = 0;
  head.ih_ixnum = kIndex;
  head.ih_nment = 17;
  head.ih_lnent = int16_t(kData - IDX_HEADER + 7);
  std::memcpy(image.data(), &head, sizeof head);
  const auto putChild = [&](int32_t at, DBKEY child) {
    image[size_t(at) + 2] = 4;  // cs 0, ks 0, a 4-byte child pointer
    for (int i = 0; i < 4; ++i) image[size_t(at) + 3 + size_t(i)] = uint8_t(uint64_t(child) >> (24 - 8 * i));
  };
  putChild(IDX_HEADER, 4242);
  putChild(kData, 4343);  // past the data: only the header's length names it
  int size = 0;
  EXPECT_EQ(cxFindDbKey(f.ctx(), image.data(), kData, 4242, &size), image.data() + IDX_HEADER + 3);
  EXPECT_EQ(size, 4);
  daktest::ForkedEnd past = daktest::forkChild([&] {
    f.s.env().echo = true;
    int n = 0;
    const uint8_t* p = cxFindDbKey(f.ctx(), image.data(), kData, 4343, &n);
    std::printf("SURVIVED at %d\n", int(p - image.data()));
  });
  EXPECT_EQ(past.status, 2) << past.out;
  EXPECT_NE(past.out.find("MSG 641"), std::string::npos) << past.out;
  EXPECT_EQ(past.out.find("SURVIVED"), std::string::npos) << past.out;
}

// A branch entry whose info is no child pointer (3 bytes, the entry's
// length kept) names no child for any reader of a branch: the kill's walk,
// the rebuild's search for a block's parent and the test for live entries
// end the process as the descent does (17311), never following the dbkey
// that 4 bytes read from the 3 would make.
TEST(IndexKill, ABranchEntryWithoutAChildPointerEndsEveryWalkAsTheDescent) {
  Fixture f;
  f.create();
  std::mt19937 rng(1311);
  std::vector<Bytes> props;
  f.s.begin();
  for (int i = 0; i < 200; ++i) {
    props.push_back(randomProper(rng));
    ASSERT_EQ(f.put(props.back(), 1000 + i), 0);
  }
  f.s.commit();
  const Shape built = f.walk(f.root);
  ASSERT_GE(built.depth, 2);
  const DBKEY leaf = built.blocks.back();
  const Bytes lowest = *std::min_element(props.begin(), props.end());
  {
    cxBlockHandle h{};
    cxGetIndexBlock(f.ctx(), &h, kType1, f.root, BM_EXCL);
    ASSERT_NE(h.ixblk->ih_bot, 1);
    uint8_t* e = reinterpret_cast<uint8_t*>(h.ixblk) + IDX_HEADER;
    ASSERT_NE(e[0], CX_LONG_MARK);
    ASSERT_EQ(cxEntryInfoSize(e), 4);
    e[1] = uint8_t(e[1] + 1);
    e[2] = uint8_t((e[2] & ~CX_INFO_MASK) | 3);
    bmMarkModified(f.ctx(), h.buffer, 0);
    f.s.release(h.buffer);
  }
  omdesc index{};
  index.area = kType1;
  index.objectBlock = f.obj;
  index.objectRoot = f.root;
  index.objectNumber = kIndex;
  struct Case {
    const char* what;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"descent", [&] { f.s.begin(); f.put(lowest, 5000); }},
      {"kill", [&] { f.s.begin(); cxIndexDelete(f.ctx(), kType1, f.obj, f.root, kIndex, 0, nullptr); }},
      {"live entries",
       [&] {
         omdesc d = index;
         if (omCreate(f.ctx(), OM_INDEX, kIndex, &d) != 0) std::printf("NOT ENTERED\n");
         std::printf("LIVE %d\n", cxCheckEntries(f.ctx(), kIndex));
       }},
      {"rebuild",
       [&] {
         f.s.begin();
         cxBlockHandle h{};
         cxGetIndexBlock(f.ctx(), &h, kType1, leaf, BM_SHARE);
         const std::vector<uint8_t> image(reinterpret_cast<uint8_t*>(h.ixblk),
                                          reinterpret_cast<uint8_t*>(h.ixblk) + IDX_HEADER + h.ixblk->ih_lnent);
         f.s.release(h.buffer);
         cxBlockNote b{};
         rlInitNote(b.hdr, CX_BLOCK_LEN, RL_IXDBLK, CX_NOTE_BOTH, 2);
         b.rootdbk = f.root;
         b.objDbkey = f.obj;
         uint8_t note[CX_BLOCK_LEN];
         std::memcpy(note, &b, sizeof note);
         spacefixture::Space::address(note, kType1, leaf);
         cxUnKill(f.ctx(), note, uint32_t(image.size()), image.data());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      f.s.env().echo = true;
      c.run();
      std::printf("SURVIVED\n");
    });
    expectEndedOn(end, "MSG 17311 |" + std::to_string(f.root) + "|" + std::to_string(kIndex), "SURVIVED");
  }
}

// The test for live entries follows a branch's child pointers as the
// descent does, and stops where the descent stops: at a block that is no
// index block of the index (17311: it read another object's block as a
// branch or a leaf and answered by its bytes), and at a block deeper than
// any descent goes (17310: every entry of the root naming the root made the
// walk try every path of that depth, more than a lifetime of block reads,
// and a shorter cycle answered "no live entry" for the paths it cut).
TEST(IndexKill, TheTestForLiveEntriesStopsWhereTheDescentStops) {
  struct Case {
    const char* what;
    bool everyEntryNamesTheRoot;  // else: the first names the object block
    int message;
  };
  const Case cases[] = {{"every root entry names the root", true, 17310},
                        {"the first root entry names the object block", false, 17311}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.create();
    std::mt19937 rng(1310);
    f.s.begin();
    for (int i = 0; i < 200; ++i) ASSERT_EQ(f.put(randomProper(rng), 1000 + i), 0);
    f.s.commit();
    ASSERT_EQ(f.walk(f.root).depth, 2);
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      f.s.env().echo = true;
      alarm(daktest::kHangMs / 1000);  // the walk over the cycle does not end by itself
      {
        cxBlockHandle h{};
        cxGetIndexBlock(f.ctx(), &h, kType1, f.root, BM_EXCL);
        uint8_t* e = reinterpret_cast<uint8_t*>(h.ixblk) + IDX_HEADER;
        uint8_t* const stop = e + h.ixblk->ih_lnent;
        for (cxEntryFields ef{}; e < stop && cxEntryMeasure(e, stop, &ef) == 0; e += ef.hs + ef.ks + ef.is) {
          CHILD_CHECK(ef.is == 4);
          const DBKEY to = c.everyEntryNamesTheRoot ? f.root : f.obj;
          uint8_t* child = cxEntryInfo(e);
          for (int k = 0; k < 4; ++k) child[k] = static_cast<uint8_t>(uint64_t(to) >> (24 - 8 * k));
          if (!c.everyEntryNamesTheRoot) break;
        }
        bmMarkModified(f.ctx(), h.buffer, 0);
        f.s.release(h.buffer);
      }
      omdesc d{};
      d.area = kType1;
      d.objectBlock = f.obj;
      d.objectRoot = f.root;
      d.objectNumber = kIndex;
      if (omCreate(f.ctx(), OM_INDEX, kIndex, &d) != 0) std::printf("NOT ENTERED\n");
      std::printf("LIVE %d\n", cxCheckEntries(f.ctx(), kIndex));
    });
    expectEndedOn(end, "MSG " + std::to_string(c.message) + " |", "LIVE");
  }
}

// Notes the rebuild cannot take end the process.
TEST(IndexKill, RebuildRefusesNotesOutOfOrder) {
  Fixture f;
  f.create();
  std::mt19937 rng(804);
  f.s.begin();
  for (int i = 0; i < 200; ++i) ASSERT_EQ(f.put(randomProper(rng), 1000 + i), 0);
  f.s.commit();
  const Shape built = f.walk(f.root);
  ASSERT_GE(built.depth, 2);
  const DBKEY leaf = built.blocks.back();
  struct Case {
    const char* what;
    int expect;
  };
  const Case cases[] = {{"a note of another code", 807}, {"a first block that is no root", 804}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    daktest::ForkedEnd end = daktest::forkChild([&] {
      f.s.env().echo = true;
      f.s.begin();
      cxIndexNote k{};
      rlInitNote(k.hdr, CX_INDEX_LEN, RL_IXKIL, CX_NOTE_LOGICAL, 1);
      k.ixArea = kType1;
      k.objDbkey = f.obj;
      k.ixdbk = f.root;
      k.ixnum = kIndex;
      uint8_t kill[CX_INDEX_LEN];
      std::memcpy(kill, &k, sizeof kill);
      cxUnKill(f.ctx(), kill, 0, nullptr);
      if (c.expect == 807) {
        cxMasterNote m{};
        rlInitNote(m.hdr, CX_MASTER_LEN, RL_IXMSTR, CX_NOTE_PHYSICAL, 2);
        uint8_t note[CX_MASTER_LEN];
        std::memcpy(note, &m, sizeof note);
        cxUnKill(f.ctx(), note, 0, nullptr);
      } else {
        cxBlockHandle h{};
        cxGetIndexBlock(f.ctx(), &h, kType1, leaf, BM_SHARE);
        const std::vector<uint8_t> image(reinterpret_cast<uint8_t*>(h.ixblk),
                                         reinterpret_cast<uint8_t*>(h.ixblk) + IDX_HEADER +
                                             h.ixblk->ih_lnent);
        f.s.release(h.buffer);
        cxBlockNote b{};
        rlInitNote(b.hdr, CX_BLOCK_LEN, RL_IXDBLK, CX_NOTE_BOTH, 2);
        b.rootdbk = f.root;
        b.objDbkey = f.obj;
        uint8_t note[CX_BLOCK_LEN];
        std::memcpy(note, &b, sizeof note);
        spacefixture::Space::address(note, kType1, leaf);
        cxUnKill(f.ctx(), note, uint32_t(image.size()), image.data());
      }
      std::printf("SURVIVED\n");
    });
    expectEndedOn(end, "MSG " + std::to_string(c.expect), "SURVIVED");
  }
}

// A freed block's note with no rebuild under way is restored under the
// root the note names, which must be a block of the index named by exactly
// that dbkey: a root stamped with another index's number, one that is no
// index block, or one reached through row bits the pool drops stops the
// rollback (17864) before anything is placed or repointed. Taken as it
// came, the leaf's image was placed and the stranger's child pointer
// changed to it, and the rollback went on.
TEST(IndexKill, RebuildRefusesARootThatIsNotTheIndexs) {
  Fixture f;
  f.create();
  std::mt19937 rng(17864);
  f.s.begin();
  for (int i = 0; i < 200; ++i) ASSERT_EQ(f.put(randomProper(rng), 1000 + i), 0);
  f.s.commit();
  const Shape built = f.walk(f.root);
  ASSERT_GE(built.depth, 2);
  const DBKEY leaf = built.blocks.back();
  enum Damage { kOtherIndex, kNotIndexBlock, kRowBits };
  struct Case {
    const char* what;
    Damage damage;
  };
  const Case cases[] = {{"another index's number", kOtherIndex},
                        {"no index block", kNotIndexBlock},
                        {"the root named with row bits", kRowBits}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DBKEY named = c.damage == kRowBits ? f.root + 1 : f.root;
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      f.s.env().echo = true;
      f.s.begin();
      if (c.damage != kRowBits) {
        cxBlockHandle h{};
        cxGetIndexBlock(f.ctx(), &h, kType1, f.root, BM_EXCL);
        if (c.damage == kOtherIndex) h.ixblk->ih_ixnum = kIndex + 1;
        else h.block[offsetof(bkBlockHeader, bk_type)] = RMBLK;
        bmMarkModified(f.ctx(), h.buffer, 0);
        f.s.release(h.buffer);
      }
      cxBlockHandle h{};
      cxGetIndexBlock(f.ctx(), &h, kType1, leaf, BM_SHARE);
      const std::vector<uint8_t> image(reinterpret_cast<uint8_t*>(h.ixblk),
                                       reinterpret_cast<uint8_t*>(h.ixblk) + IDX_HEADER + h.ixblk->ih_lnent);
      f.s.release(h.buffer);
      cxBlockNote b{};
      rlInitNote(b.hdr, CX_BLOCK_LEN, RL_IXDBLK, CX_NOTE_BOTH, 2);
      b.rootdbk = named;
      b.objDbkey = f.obj;
      uint8_t note[CX_BLOCK_LEN];
      std::memcpy(note, &b, sizeof note);
      spacefixture::Space::address(note, kType1, leaf);
      cxUnKill(f.ctx(), note, uint32_t(image.size()), image.data());
      std::printf("SURVIVED\n");
    });
    EXPECT_EQ(end.status, 2) << end.out;
    EXPECT_NE(end.out.find("MSG 17864 |" + std::to_string(named) + "|" + std::to_string(kIndex)),
              std::string::npos)
        << end.out;
    EXPECT_EQ(end.out.find("SURVIVED"), std::string::npos) << end.out;
  }
}

// Each index step that holds the transaction-end lock for itself leaves
// the caller holding what it held before (nothing, or share as a row
// operation holds it), with the granted counts as they were and another
// user's commit free to go; a structural step writes every note of it
// under update, a share holder's mode upgraded for it.
TEST(IndexTxe, StepsLeaveTheCallerWhatItHeldAndChangeStructureUnderUpdate) {
  enum Step { kCreate, kKill, kUnkill, kRemoveHolder, kPutSplits, kDeleteChain };
  struct Case {
    Step step;
    int prior;
  };
  // A rollback starts holding no mode: it refuses a user that holds one.
  const Case cases[] = {{kCreate, 0},       {kCreate, TXE_SHARE},       {kKill, 0},
                        {kKill, TXE_SHARE}, {kUnkill, 0},
                        {kRemoveHolder, 0}, {kRemoveHolder, TXE_SHARE}, {kPutSplits, 0},
                        {kPutSplits, TXE_SHARE}, {kDeleteChain, 0},     {kDeleteChain, TXE_SHARE}};
  static const char* const kStep[] = {"create",          "kill", "unkill", "remove leaving a holder",
                                      "puts that split", "delete chain of ended holders"};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(kStep[c.step]) + ", caller held " + std::to_string(c.prior));
    Fixture f;
    ASSERT_TRUE(daktest::txeDecides(f.ctx()));
    std::mt19937 rng(4417);
    if (c.step != kCreate) {
      f.create();
      if (c.step == kRemoveHolder) {
        f.s.begin();
        ASSERT_EQ(f.put(proper("held"), 9), 0);
        f.s.commit();
      }
      if (c.step == kDeleteChain) {
        // Holders of a committed transaction on the chain, for the next
        // one to take off.
        f.key.unique = 1;
        std::vector<std::pair<Bytes, int64_t>> keys;
        std::multiset<Bytes> model;
        ASSERT_TRUE(putRandomUnique(f, rng, 200, 700, &keys, &model));
        f.s.begin();
        for (size_t i = keys.size() / 2; i < keys.size(); ++i)
          ASSERT_EQ(f.removeLeavingHolder(keys[i].first, keys[i].second), 0);
        f.s.commit();
        ASSERT_GE(f.chainLength(LOCKCHN), 1);
      }
    }
    f.s.begin();
    if (c.step == kUnkill) {
      ASSERT_EQ(cxIndexDelete(f.ctx(), kType1, f.obj, f.root, kIndex, 0, nullptr), 0);
    }
    if (c.prior) rlTXElock(f.ctx(), c.prior, 6);
    const daktest::TxeView before = daktest::txeView(f.ctx());
    ASSERT_TRUE(daktest::commitWouldGo(f.ctx()));
    int structuralBelowUpdate = 0;
    std::string noteTrace;  // code/mode of each note
    {
      daktest::TxeAtNotes notes;
      switch (c.step) {
        case kCreate:
          EXPECT_EQ(cxCreateIndex(f.ctx(), kIndex, kType1, f.obj, &f.root, 1), kIndex);
          break;
        case kKill:
          EXPECT_EQ(cxIndexDelete(f.ctx(), kType1, f.obj, f.root, kIndex, 0, nullptr), 0);
          break;
        case kUnkill:
          tmrej(f.ctx(), 0, nullptr);
          EXPECT_EQ(treeListHead, nullptr);
          break;
        case kRemoveHolder:
          EXPECT_EQ(f.removeLeavingHolder(proper("held"), 9), 0);
          break;
        case kPutSplits:
          for (int i = 0; i < 40; ++i) ASSERT_EQ(f.put(randomProper(rng), 100 + i), 0);
          EXPECT_GT(f.walk(f.root).depth, 1);
          break;
        case kDeleteChain:
          EXPECT_EQ(cxProcessDeleteChain(f.ctx(), kType1, &f.key, 0), 0);
          EXPECT_EQ(f.chainLength(LOCKCHN), 0);
          break;
      }
      EXPECT_FALSE(notes.modes().empty());
      // A put changes structure only where it splits: its notes are not
      // all structural.
      if (c.step != kPutSplits) structuralBelowUpdate = notes.below(TXE_UPDATE), noteTrace = notes.trace();
    }
    EXPECT_EQ(structuralBelowUpdate, 0) << noteTrace;
    EXPECT_EQ(daktest::txeView(f.ctx()), before);
    EXPECT_TRUE(daktest::commitWouldGo(f.ctx()));
    if (c.prior && f.ctx()->pusrctl->uc_txelk != 0) rlTXEunlock(f.ctx());
    EXPECT_EQ(daktest::txeView(f.ctx()), daktest::TxeView{});
    if (c.step == kUnkill) {
      EXPECT_EQ(tmend(f.ctx(), TM_REJECT, nullptr, 0), 0);
    } else {
      f.s.commit();
    }
  }
}

}  // namespace
}  // namespace cxcreate_test
}  // namespace dak
