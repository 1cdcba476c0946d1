// The insert's rarer roads: a delete holder whose entry holds more than one
// tag (damage: a unique index keeps one rowid a key proper) replaced tag by
// tag; splits of keys as long as the database allows, against a model; and
// a split that cannot have every block it needs changing nothing.
#include <algorithm>
#include <random>
#include <set>

#include "cxtreetest.h"
#include "engine/index/cxsearchdir.h"
#include "support/forked.h"

using namespace dak;
using namespace cxtreetest;

// Its own namespace: the folder's test files are compiled as one unit.
namespace cxputroads_test {

namespace {

// A leaf key whose rowid part is a delete holder (3-byte form) of the
// transaction the part and `tag` make.
LeafKey holderKey(const Bytes& prop, int32_t trid) {
  uint8_t part[4];
  cxHolderPut(part, CX_ROWID3, trid);
  LeafKey k;
  k.rowidSize = CX_ROWID3;
  k.key = prop;
  k.key.insert(k.key.end(), part, part + CX_ROWID3);
  k.tag = part[CX_ROWID3];
  return k;
}

}  // namespace

// An entry read as a delete holder with a list or a map of tags: each tag
// is a holder of its own (ended) transaction. The insert removed "the
// holder" with the entry's first info byte as its tag, which in a map is
// the count byte: the remove found no such tag, its answer was not looked
// at, and the insert found the same holder again for ever. Now each pass
// removes the lowest tag's holder until the key proper is free.
TEST(CxPutRoads, AHolderEntryWithManyTagsIsReplacedTagByTag) {
  for (const int tags : {2, 41}) {
    SCOPED_TRACE(std::to_string(tags) + " tags");
    {
      Tree t(false);
      const Bytes prop = proper("held");
      // Holders of transactions that no longer run (no table entry).
      const int32_t base = 0x7ff000;
      t.s.begin();
      for (int i = 0; i < tags; ++i) {
        LeafKey k = holderKey(prop, base + 100 + i);
        ASSERT_NE(k.tag, tags);  // a map's first byte is its count
        cxIndexOp o = leafOp(k, &t.key, CX_OP_TAGS);
        ASSERT_EQ(cxPut(t.ctx(), &o, 0), 0);
      }
      t.s.commit();
      std::vector<Bytes> before;
      t.blocks(&before);
      ASSERT_EQ(before.size(), static_cast<size_t>(tags));
      t.key.unique = 1;
      t.flags = CX_OP_TAGS | CX_OP_UNIQUE;
      t.s.begin();
      EXPECT_EQ(t.put(prop, 77), 0);
      t.s.commit();
      std::vector<Bytes> after;
      t.blocks(&after);
      EXPECT_EQ(after, std::vector<Bytes>{walked(leafKey(prop, 77))});
    }
  }
}

// A holder the insert cannot remove (here a root whose separator, damaged,
// sends the whole key of the holder into the leaf after the one that holds
// it) ends the process with 17907 naming the index and the leaf. The
// remove's -1214 went unread and the insert found the same holder again
// for ever.
TEST(CxPutRoads, AHolderTheRemoveCannotReachStopsTheInsert) {
  const Bytes prop = proper("m");
  const LeafKey low = holderKey(prop, 0x01800000);   // part FE 80 00
  const LeafKey high = holderKey(prop, 0x1000);      // part FF FF F0
  ASSERT_EQ(low.key[prop.size()], 0xFE);
  ASSERT_EQ(high.key[prop.size()], 0xFF);
  // Ascending keys below the holders until the second holder goes alone
  // into a new right leaf: the root's separator is then the key proper
  // and FF, which one byte less makes FE, a prefix of the first holder's
  // whole key but above its key proper.
  for (int fillers = 1; fillers < 400; ++fillers) {
    Tree t(false);
    t.s.begin();
    char text[16];
    for (int i = 0; i < fillers; ++i) {
      std::snprintf(text, sizeof text, "a%04d", i);
      ASSERT_EQ(t.put(proper(text), 100 + i), 0);
    }
    for (const LeafKey* h : {&low, &high}) {
      LeafKey k = *h;
      cxIndexOp o = leafOp(k, &t.key, CX_OP_TAGS);
      ASSERT_EQ(cxPut(t.ctx(), &o, 0), 0);
    }
    t.s.commit();
    const std::vector<BlockInfo> blocks = t.blocks();
    if (blocks.size() < 3 || blocks[0].leaf) continue;
    Bytes sep = prop;
    sep.push_back(0xFF);
    const std::vector<Bytes>& rootKeys = blocks[0].keys;
    if (std::find(rootKeys.begin(), rootKeys.end(), sep) == rootKeys.end()) continue;
    // The separator's last byte, written over in the root.
    cxBlockHandle h{};
    ASSERT_EQ(cxGetIndexBlock(t.ctx(), &h, kType2, t.root, BM_EXCL), 0);
    uint8_t* const first = reinterpret_cast<uint8_t*>(h.ixblk) + IDX_HEADER;
    uint8_t* const end = first + h.ixblk->ih_lnent;
    Bytes full;
    bool damaged = false;
    for (uint8_t* e = first; e < end;) {
      cxEntryFields f{};
      ASSERT_EQ(cxEntryMeasure(e, end, &f), 0);
      full.resize(static_cast<size_t>(f.cs));
      full.insert(full.end(), e + f.hs, e + f.hs + f.ks);
      if (full == sep && f.ks > 0) {
        e[f.hs + f.ks - 1] = 0xFE;
        damaged = true;
        break;
      }
      e += f.hs + f.ks + f.is;
    }
    bmMarkModified(t.ctx(), h.buffer, 0);
    t.s.release(h.buffer);
    ASSERT_TRUE(damaged);
    t.key.unique = 1;
    t.flags = CX_OP_TAGS | CX_OP_UNIQUE;
    const daktest::ForkedEnd end2 = daktest::forkChild([&] {
      t.s.env().echo = true;
      t.s.begin();
      std::printf("PUT %d\n", t.put(prop, 77));
    });
    EXPECT_EQ(end2.status, 2) << end2.out;
    EXPECT_NE(end2.out.find("MSG 17907 |" + std::to_string(kIndex) + "|"), std::string::npos) << end2.out;
    return;
  }
  FAIL() << "no tree put the second holder alone into a new leaf";
}

namespace {

// The seam's count of takes in one insert; the second and later fail.
int takes = 0;
int failSecondTake(void*) { return ++takes >= 2 ? 1 : 0; }

struct SeamOff {
  ~SeamOff() { cxTestSetNewBlockSeam(nullptr, nullptr); }
};

}  // namespace

// A split that cannot have every block it needs (here a seam refusing the
// second take of one insert) answers -1 with the tree as it was: the
// leaf's split used to be made first, so the parent's failed take left
// the leaf's new right block named by no parent, and a caller going on to
// commit lost its entries from every search. Random keys into a tree of
// three levels; after each refused insert the transaction is committed and
// the walk from the root and the finds must give the model; the insert is
// then made without the seam.
TEST(CxPutRoads, ASplitThatCannotHaveItsBlocksChangesNothing) {
  Tree t(false);
  SeamOff off;
  std::mt19937 rng(17908);
  std::multiset<Bytes> model;
  std::vector<std::pair<Bytes, int64_t>> live;
  int refused = 0;
  for (int i = 0; i < 1500 && !HasFailure(); ++i) {
    std::string text(20 + rng() % 60, ' ');
    for (char& c : text) c = static_cast<char>('a' + rng() % 26);
    const Bytes prop = proper(text);
    const int64_t rowid = 1000 + i;
    t.s.begin();
    takes = 0;
    cxTestSetNewBlockSeam(failSecondTake, nullptr);
    const int rc = t.put(prop, rowid);
    cxTestSetNewBlockSeam(nullptr, nullptr);
    if (rc != 0) {
      ASSERT_EQ(rc, -1);
      ++refused;
      t.s.commit();
      std::vector<Bytes> entries;
      t.blocks(&entries);
      ASSERT_EQ(std::multiset<Bytes>(entries.begin(), entries.end()), model)
          << "after the refused insert of key " << i;
      for (const auto& [p, r] : live) ASSERT_EQ(t.get(p, r), 0) << r;
      t.s.begin();
      ASSERT_EQ(t.put(prop, rowid), 0);
    }
    t.s.commit();
    model.insert(walked(leafKey(prop, rowid)));
    live.emplace_back(prop, rowid);
  }
  EXPECT_GE(t.depth(), 3);
  EXPECT_GT(refused, 0) << "no insert needed two blocks";
  std::vector<Bytes> entries;
  t.blocks(&entries);
  EXPECT_EQ(std::multiset<Bytes>(entries.begin(), entries.end()), model);
}

}  // namespace cxputroads_test
