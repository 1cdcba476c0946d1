// The tree's shape: ascending inserts fill their leaves; a root split keeps
// the root's dbkey; removing everything shrinks the tree back to a root
// leaf holding only its empty entry; a parent left without entries goes
// too; two rowids differing in their last byte share an entry; delete
// holders of a unique index, their replacement and the delete chain; the
// ascending fast path; and the fatal stops of an insert and of a descent.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <random>
#include <set>

#include "cxtreetest.h"
#include "engine/env/usrctl.h"
#include "engine/storage/bkrepl.h"
#include "support/forked.h"

using namespace dak;
using namespace cxtreetest;

// Its own namespace: the folder's test files are compiled as one unit.
namespace cxtreeshape_test {

namespace {

// Keys in ascending order by their number, long enough (and different
// enough after it) for a few thousand of them to make three levels.
std::string ascending(int n) {
  char b[16];
  std::snprintf(b, sizeof b, "n%06d", n);
  std::string s = b;
  uint32_t x = static_cast<uint32_t>(n) * 2654435761u;
  for (int i = 0; i < 40; ++i, x = x * 1103515245u + 12345u) s += static_cast<char>('a' + (x >> 16) % 26);
  return s;
}

std::vector<BlockInfo> leavesOf(const std::vector<BlockInfo>& blocks) {
  std::vector<BlockInfo> v;
  for (const BlockInfo& b : blocks)
    if (b.leaf) v.push_back(b);
  return v;
}

int common(const Bytes& a, const Bytes& b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return static_cast<int>(i);
}

}  // namespace

TEST(CxTreeShape, AscendingInsertsFillEveryLeaf) {
  for (bool throughCursor : {false, true}) {
    SCOPED_TRACE(throughCursor ? "fast path through a cursor" : "descent each time");
    Tree t;
    cxcursor c{};
    c.index = kIndex;
    std::vector<Bytes> want;
    t.s.begin();
    for (int i = 0; i < 1500; ++i) {
      const Bytes prop = proper(ascending(i));
      const int64_t rowid = 1000 + i;
      ASSERT_EQ(t.put(prop, rowid, throughCursor ? &c : nullptr), 0);
      want.push_back(walked(leafKey(prop, rowid)));
    }
    t.s.commit();
    std::vector<Bytes> entries;
    const std::vector<BlockInfo> leaves = leavesOf(t.blocks(&entries));
    EXPECT_EQ(entries, want);
    EXPECT_EQ(t.walk(true), want);
    ASSERT_GT(leaves.size(), 20u);
    // A leaf split only when the next key did not fit: the first entry of
    // the next leaf would not fit at the end of each leaf.
    for (size_t i = 0; i + 1 < leaves.size(); ++i) {
      const Bytes& last = leaves[i].keys.back();
      const Bytes& next = leaves[i + 1].keys.front();
      const int needed = cxHeadSize(static_cast<int>(next.size())) +
                         static_cast<int>(next.size()) - common(last, next) + 1;
      EXPECT_LT(leaves[i].free, needed) << "leaf " << i << " of " << leaves.size();
    }
    if (!throughCursor) continue;
    EXPECT_EQ(c.lastInsertLeaf, leaves.back().dbkey);
    // Keys out of order through the same cursor go where they belong, not
    // to the end of the remembered leaf; ascending ones after them too.
    t.s.begin();
    for (int i : {-5, 700, 1499, 1500, 1501, 3, 1502}) {
      const Bytes prop = proper(i < 0 ? std::string("a") : ascending(i));
      const int64_t rowid = 50000 + i;
      ASSERT_EQ(t.put(prop, rowid, &c), 0);
      want.push_back(walked(leafKey(prop, rowid)));
    }
    t.s.commit();
    std::sort(want.begin(), want.end());
    entries.clear();
    t.blocks(&entries);
    EXPECT_EQ(entries, want);
    EXPECT_EQ(t.walk(false).size(), want.size());
  }
}

// Ascending inserts through two cursors taking turns at the rightmost
// leaf, with removals of its last keys, lower keys put in without a
// cursor and a rollback between them: what each cursor remembers of the
// leaf is never trusted once the leaf changed under it, so every key lands
// where a sorted model has it.
TEST(CxTreeShape, AscendingInsertsThroughCursorsStayInOrderWhenTheLeafChangesBetween) {
  Tree t;
  std::mt19937 rng(811);
  cxcursor a{}, b{};
  a.index = b.index = kIndex;
  std::set<Bytes> model;
  std::vector<std::pair<Bytes, int64_t>> top;  // the ascending keys still in
  int next = 0;
  for (int round = 0; round < 12; ++round) {
    const std::set<Bytes> before = model;
    const std::vector<std::pair<Bytes, int64_t>> topBefore = top;
    const int nextBefore = next;
    t.s.begin();
    for (int i = 0; i < 400; ++i) {
      const unsigned pick = rng() % 20;
      if (pick < 16) {
        const Bytes prop = proper(ascending(next));
        const int64_t rowid = 7 + next++;
        ASSERT_EQ(t.put(prop, rowid, pick % 4 == 0 ? &b : &a), 0);
        model.insert(walked(leafKey(prop, rowid)));
        top.emplace_back(prop, rowid);
      } else if (pick < 18 && !top.empty()) {
        ASSERT_EQ(t.remove(top.back().first, top.back().second), 0);
        model.erase(walked(leafKey(top.back().first, top.back().second)));
        top.pop_back();
      } else {
        const Bytes prop = proper("a" + std::to_string(rng() % 100000));
        const int64_t rowid = 1 + static_cast<int64_t>(rng() % 1000000);
        if (t.put(prop, rowid) == 0) model.insert(walked(leafKey(prop, rowid)));
      }
    }
    if (round % 4 == 3) {
      tmrej(t.ctx(), 0, nullptr);
      ASSERT_EQ(tmend(t.ctx(), TM_REJECT, nullptr, 0), 0);
      model = before;
      top = topBefore;
      next = nextBefore + 1000;  // keys above every one the rollback took out
    } else {
      t.s.commit();
    }
    std::vector<Bytes> entries;
    const std::vector<BlockInfo> blocks = t.blocks(&entries);
    ASSERT_GT(blocks.size(), 1u);
    ASSERT_EQ(entries, std::vector<Bytes>(model.begin(), model.end())) << "round " << round;
    ASSERT_EQ(t.walk(false).size(), model.size()) << "round " << round;
  }
}

TEST(CxTreeShape, RootSplitKeepsTheRootAndRemovingEverythingShrinksIt) {
  Tree t;
  std::mt19937 rng(5);
  std::vector<std::pair<Bytes, int64_t>> in;
  t.s.begin();
  int firstSplitAt = -1;
  for (int i = 0; i < 1200; ++i) {
    const Bytes prop = proper(ascending(static_cast<int>(rng() % 100000)));
    const int64_t rowid = i % 2 ? 7 + i : (int64_t{1} << 35) + i;
    if (t.put(prop, rowid) != 0) continue;
    in.emplace_back(prop, rowid);
    if (firstSplitAt < 0 && t.depth() == 2) {
      firstSplitAt = i;
      // The first split: the root, still where it was, above two leaves.
      const std::vector<BlockInfo> b = t.blocks();
      ASSERT_EQ(b.size(), 3u);
      EXPECT_EQ(b[0].dbkey, t.root);
      EXPECT_EQ(b[0].header.ih_top, 1);
      EXPECT_EQ(b[0].header.ih_bot, 0);
      EXPECT_EQ(b[0].header.ih_nment, 2);
      EXPECT_TRUE(b[1].keys[0].empty()) << "the leftmost leaf keeps the empty entry";
    }
  }
  t.s.commit();
  ASSERT_GT(firstSplitAt, 10);
  ASSERT_GE(t.depth(), 3);
  std::vector<dak::DBKEY> used;
  for (const BlockInfo& b : t.blocks())
    if (b.dbkey != t.root) used.push_back(b.dbkey);

  std::shuffle(in.begin(), in.end(), rng);
  t.s.begin();
  for (const auto& [prop, rowid] : in) ASSERT_EQ(t.remove(prop, rowid), 0);
  t.s.commit();
  const std::vector<BlockInfo> b = t.blocks();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].dbkey, t.root);
  EXPECT_EQ(b[0].header.ih_top, 1);
  EXPECT_EQ(b[0].header.ih_bot, 1);
  EXPECT_EQ(b[0].header.ih_nment, 1);
  EXPECT_EQ(b[0].header.ih_lnent, 3);
  EXPECT_EQ(t.depth(), 1);
  EXPECT_TRUE(t.walk(true).empty());
  // Every other block went back to the free chain.
  for (dak::DBKEY d : used) EXPECT_EQ(t.chainAndType(d).first, FREECHN) << d;
  // And the tree grows again from there.
  t.s.begin();
  for (int i = 0; i < 300; ++i) ASSERT_EQ(t.put(proper(ascending(i)), 1 + i), 0);
  t.s.commit();
  EXPECT_EQ(t.walk(true).size(), 300u);
}

TEST(CxTreeShape, AParentLeftWithoutEntriesGoesToo) {
  struct Which {
    const char* what;
    int child;  // which child of the root loses all its keys (-1: the last)
  };
  for (const Which& w : {Which{"second child", 1}, Which{"last child", -1}}) {
    SCOPED_TRACE(w.what);
    Tree t;
    // Keys in random order leave blocks part full: three branches below
    // the root.
    std::vector<std::pair<Bytes, int64_t>> in;
    for (int i = 0; i < 3000; ++i) in.emplace_back(proper(ascending(i)), 10 + i);
    std::mt19937 rng(31);
    std::shuffle(in.begin(), in.end(), rng);
    t.s.begin();
    for (const auto& [prop, rowid] : in) ASSERT_EQ(t.put(prop, rowid), 0);
    t.s.commit();
    const std::vector<BlockInfo> b = t.blocks();
    ASSERT_GE(t.depth(), 3);
    ASSERT_GE(b[0].keys.size(), 3u);
    const size_t k = w.child < 0 ? b[0].keys.size() - 1 : static_cast<size_t>(w.child);
    // The child's block and its key range under the root.
    std::vector<dak::DBKEY> level1;
    for (const BlockInfo& x : b)
      if (x.level == 1) level1.push_back(x.dbkey);
    ASSERT_EQ(level1.size(), b[0].keys.size());
    const dak::DBKEY child = level1[k];
    const Bytes lo = b[0].keys[k];
    const std::optional<Bytes> hi =
        k + 1 < b[0].keys.size() ? std::optional<Bytes>(b[0].keys[k + 1]) : std::nullopt;
    std::vector<Bytes> want;
    int removed = 0;
    t.s.begin();
    for (const auto& [prop, rowid] : in) {
      const LeafKey lk = leafKey(prop, rowid);
      const bool inside = !std::lexicographical_compare(lk.key.begin(), lk.key.end(), lo.begin(), lo.end()) &&
                          (!hi || std::lexicographical_compare(lk.key.begin(), lk.key.end(),
                                                               hi->begin(), hi->end()));
      if (inside) {
        ASSERT_EQ(t.remove(prop, rowid), 0);
        ++removed;
      } else {
        want.push_back(walked(lk));
      }
    }
    t.s.commit();
    std::sort(want.begin(), want.end());
    EXPECT_GT(removed, 100);
    std::vector<Bytes> entries;
    const std::vector<BlockInfo> after = t.blocks(&entries);
    EXPECT_EQ(entries, want);
    EXPECT_EQ(t.walk(false).size(), want.size());
    for (const BlockInfo& x : after) EXPECT_NE(x.dbkey, child) << "the emptied parent is still linked";
    EXPECT_EQ(t.chainAndType(child).first, FREECHN);
    EXPECT_EQ(after[0].keys.size(), b[0].keys.size() - 1);
  }
}

// The first leaf under an inner block that is not the leftmost of its
// level empties: the block's first entry goes and the second entry's child
// takes its place under the empty key (the block keeps standing for the
// range its parent gives it), and the removed keys go back in where they
// belong.
TEST(CxTreeShape, AnInnerBlockLosingItsFirstChildKeepsItsEmptyFirstEntry) {
  Tree t;
  std::vector<std::pair<Bytes, int64_t>> in;
  for (int i = 0; i < 3000; ++i) in.emplace_back(proper(ascending(i)), 10 + i);
  std::mt19937 rng(47);
  std::shuffle(in.begin(), in.end(), rng);
  t.s.begin();
  for (const auto& [prop, rowid] : in) ASSERT_EQ(t.put(prop, rowid), 0);
  t.s.commit();
  const std::vector<BlockInfo> b = t.blocks();
  ASSERT_EQ(t.depth(), 3);
  ASSERT_GE(b[0].keys.size(), 2u);
  // The second block of level 1 and its first child, next in the walk.
  size_t at = 0;
  for (size_t i = 0, seen = 0; i < b.size() && !at; ++i)
    if (b[i].level == 1 && seen++ == 1) at = i;
  ASSERT_GT(at, 0u);
  const BlockInfo inner = b[at];
  ASSERT_GE(inner.keys.size(), 3u);
  ASSERT_TRUE(b[at + 1].leaf);
  const dak::DBKEY leaf = b[at + 1].dbkey;
  const Bytes lo = b[0].keys[1], hi = inner.keys[1];
  auto below = [](const Bytes& x, const Bytes& y) {
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
  };
  std::vector<Bytes> want, all;
  std::vector<std::pair<Bytes, int64_t>> gone;
  t.s.begin();
  for (const auto& [prop, rowid] : in) {
    const LeafKey lk = leafKey(prop, rowid);
    all.push_back(walked(lk));
    if (!below(lk.key, lo) && below(lk.key, hi)) {
      ASSERT_EQ(t.remove(prop, rowid), 0);
      gone.emplace_back(prop, rowid);
    } else {
      want.push_back(walked(lk));
    }
  }
  t.s.commit();
  ASSERT_FALSE(gone.empty());
  std::sort(want.begin(), want.end());
  std::vector<Bytes> entries;
  const std::vector<BlockInfo> after = t.blocks(&entries);
  EXPECT_EQ(entries, want);
  EXPECT_EQ(t.chainAndType(leaf).first, FREECHN);
  const auto same = std::find_if(after.begin(), after.end(), [&](const BlockInfo& x) { return x.dbkey == inner.dbkey; });
  ASSERT_NE(same, after.end());
  std::vector<Bytes> keysWant(inner.keys.begin() + 1, inner.keys.end());
  keysWant[0].clear();
  EXPECT_EQ(same->keys, keysWant);
  // Back in: each key found again, in order, in the range of its block.
  t.s.begin();
  for (const auto& [prop, rowid] : gone) ASSERT_EQ(t.put(prop, rowid), 0);
  t.s.commit();
  std::sort(all.begin(), all.end());
  entries.clear();
  t.blocks(&entries);
  EXPECT_EQ(entries, all);
  for (const auto& [prop, rowid] : gone) EXPECT_EQ(t.get(prop, rowid), 0);
}

TEST(CxTreeShape, RowidsDifferingInTheLastByteShareOneEntry) {
  Tree t;
  const Bytes prop = proper("same");
  const int64_t wide = (int64_t{1} << 40) + 0x4400;
  t.s.begin();
  for (int64_t r : {int64_t{0x12345601}, int64_t{0x12345600}, int64_t{0x12345700}, wide + 2, wide})
    ASSERT_EQ(t.put(prop, r), 0);
  EXPECT_EQ(t.put(prop, 0x12345601), CX_DUPLICATE);
  t.s.commit();
  const std::vector<BlockInfo> b = t.blocks();
  ASSERT_EQ(b.size(), 1u);
  // The empty entry, the two 3-byte-form keys (two tags, one), the 64-bit one (two tags).
  ASSERT_EQ(b[0].keys.size(), 4u);
  EXPECT_EQ(b[0].keys[1], leafKey(prop, 0x12345600).key);
  EXPECT_EQ(b[0].infoSizes, (std::vector<int>{0, 2, 1, 2}));
  EXPECT_EQ(b[0].keys[3], leafKey(prop, wide).key);
  EXPECT_EQ(b[0].header.ih_nment, 6);
  EXPECT_EQ(t.get(prop, 0x12345601), 0);
  EXPECT_EQ(t.get(prop, 0x12345602), 1);
  // One tag goes, then the other: the entry goes with the last.
  t.s.begin();
  EXPECT_EQ(t.remove(prop, 0x12345600), 0);
  EXPECT_EQ(t.remove(prop, 0x12345600), CX_KEY_MISSING);
  EXPECT_EQ(t.blocks()[0].infoSizes, (std::vector<int>{0, 1, 1, 2}));
  EXPECT_EQ(t.remove(prop, 0x12345601), 0);
  t.s.commit();
  EXPECT_EQ(t.blocks()[0].keys.size(), 3u);
}

namespace {

// Operations of another user (slot 1) on the tree's index.
int asUser(Tree& t, int user, bool put, const Bytes& prop, int64_t rowid, uint32_t extra = 0) {
  LeafKey k = leafKey(prop, rowid);
  cxIndexOp o = t.op(k, extra);
  return put ? cxPut(t.s.as(user), &o, 0) : cxRemove(t.s.as(user), &o);
}

Bytes holderWalked(const Bytes& prop, int size, int32_t trid) {
  uint8_t part[9];
  cxHolderPut(part, size, trid);
  Bytes b = prop;
  b.insert(b.end(), part, part + size + 1);
  return b;
}

}  // namespace

TEST(CxTreeShape, UniqueDeletesLeaveHoldersThatInsertsReplace) {
  Tree t(true);
  const Bytes a = proper("alpha"), b = proper("beta"), c = proper("gamma");
  t.s.begin();
  ASSERT_EQ(t.put(a, 11), 0);
  ASSERT_EQ(t.put(b, 22), 0);
  ASSERT_EQ(t.put(c, int64_t{1} << 33), 0);
  EXPECT_EQ(t.put(a, 12), CX_DUPLICATE);
  t.s.commit();

  // A delete leaves the transaction's holder in the key's place.
  const int32_t trid = t.s.begin();
  ASSERT_EQ(t.remove(b, 22, CX_OP_HOLDER), 0);
  ASSERT_EQ(t.remove(c, int64_t{1} << 33, CX_OP_HOLDER), 0);
  EXPECT_EQ(t.walk(true), (std::vector<Bytes>{walked(leafKey(a, 11)), holderWalked(b, 3, trid),
                                              holderWalked(c, 8, trid)}));
  EXPECT_EQ(t.get(b, 22), 1);
  // Re-added in the same transaction: the holder is replaced at once.
  ASSERT_EQ(t.put(b, 23), 0);
  t.s.commit();
  EXPECT_EQ(t.walk(true), (std::vector<Bytes>{walked(leafKey(a, 11)), walked(leafKey(b, 23)),
                                              holderWalked(c, 8, trid)}));
  // A later transaction replaces the ended transaction's holder.
  t.s.begin();
  ASSERT_EQ(t.put(c, 5), 0);
  t.s.commit();
  EXPECT_EQ(t.walk(true), (std::vector<Bytes>{walked(leafKey(a, 11)), walked(leafKey(b, 23)),
                                              walked(leafKey(c, 5))}));

  // A live transaction's holder makes the insert wait and changes nothing.
  const int32_t other = t.s.begin(1);
  ASSERT_EQ(asUser(t, 1, false, a, 11, CX_OP_HOLDER), 0);
  t.s.begin(0);
  LeafKey k = leafKey(a, 99);
  cxIndexOp o = t.op(k);
  EXPECT_EQ(cxPut(t.ctx(), &o, 0), CX_HOLDER_LIVE);
  EXPECT_EQ(o.result, CX_HOLDER_LIVE);
  EXPECT_EQ(t.walk(true).front(), holderWalked(a, 3, other));
  t.s.commit(1);
  EXPECT_EQ(t.put(a, 99), 0);
  t.s.commit(0);
  EXPECT_EQ(t.walk(true).front(), walked(leafKey(a, 99)));
}

// A live transaction's delete holder (3-byte form) and a rowid of the
// 64-bit form whose last three key bytes and tag are the holder's id bytes:
// that rowid is not in the index. Finding it finds nothing, and removing it
// (plainly, or leaving a holder, as a unique delete does) answers -1214 and
// leaves the other transaction's holder in place, as do the same with a
// rowid that shares nothing with the holder.
TEST(CxTreeShape, ARowidWithAHoldersLastBytesIsNotThatHolder) {
  struct Case {
    const char* what;
    bool likeHolder;  // else an unrelated 64-bit rowid
    uint32_t extra;   // remove flags
  };
  const Case cases[] = {{"holder's bytes, remove", true, 0},
                        {"holder's bytes, remove leaving a holder", true, CX_OP_HOLDER},
                        {"unrelated rowid, remove", false, 0},
                        {"unrelated rowid, remove leaving a holder", false, CX_OP_HOLDER}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tree t(true);
    const Bytes a = proper("alpha"), b = proper("beta");
    t.s.begin();
    ASSERT_EQ(t.put(a, 11), 0);
    ASSERT_EQ(t.put(b, 22), 0);
    t.s.commit();
    const int32_t other = t.s.begin(1);
    ASSERT_EQ(asUser(t, 1, false, a, 11, CX_OP_HOLDER), 0);
    const std::vector<Bytes> before = t.walk(true);
    ASSERT_EQ(before.front(), holderWalked(a, 3, other));
    uint8_t part[4];
    cxHolderPut(part, CX_ROWID3, other);
    const int64_t rowid = c.likeHolder ? (int64_t{1} << 32) | (int64_t{part[0]} << 24) |
                                             (int64_t{part[1]} << 16) | (int64_t{part[2]} << 8) | part[3]
                                       : (int64_t{1} << 32) | 0x12345678;
    t.s.begin(0);
    EXPECT_EQ(t.get(a, rowid), 1);
    EXPECT_EQ(t.remove(a, rowid, c.extra), CX_KEY_MISSING);
    EXPECT_EQ(t.walk(true), before);
    t.s.commit(0);
    t.s.commit(1);
  }
}

TEST(CxTreeShape, ALeafOfHoldersJoinsTheDeleteChainAndIsFreed) {
  // A leaf whose keys all become delete holders joins the delete chain;
  // the purge keeps it there while its holders' transaction lives, and
  // once that has ended removes every holder and frees the block through
  // the tree. The purge runs from cxProcessDeleteChain or from the next
  // insert. Oracles: the walk against a multiset of the entries (holders
  // as the transaction's holder bytes), the chain byte of the block and
  // the chain lengths of the index's object block.
  struct Case {
    const char* what;
    int64_t rowidBase;  // 32- or 64-bit rowids
    bool byInsert;      // the purge comes from an insert
  };
  const Case cases[] = {
      {"32-bit rowids, chain processed", 100, false},
      {"64-bit rowids, chain processed", int64_t{1} << 33, false},
      {"32-bit rowids, purged by an insert", 100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tree t(true);
    std::multiset<Bytes> model;
    auto rowidOf = [&](int i) { return c.rowidBase + i; };
    auto same = [&] {
      std::vector<Bytes> fromBlocks;
      t.blocks(&fromBlocks);  // every block checked
      const std::vector<Bytes> want(model.begin(), model.end());
      EXPECT_TRUE(fromBlocks == want) << fromBlocks.size() << " / " << want.size();
      EXPECT_TRUE(t.walk(true) == want);
    };
    t.s.begin();
    for (int i = 0; i < 400; ++i) {
      ASSERT_EQ(t.put(proper(ascending(i)), rowidOf(i)), 0);
      model.insert(walked(leafKey(proper(ascending(i)), rowidOf(i))));
    }
    t.s.commit();
    same();
    const std::vector<BlockInfo> leaves = leavesOf(t.blocks());
    ASSERT_GE(leaves.size(), 3u);
    const BlockInfo& middle = leaves[1];
    const size_t blocksBefore = t.blocks().size();
    const int64_t freeBefore = t.chainLength(FREECHN);
    EXPECT_EQ(t.chainLength(LOCKCHN), 0);
    // Another user's transaction deletes every key of the middle leaf.
    const int32_t trid = t.s.begin(1);
    const int rps = c.rowidBase > (int64_t{1} << 31) ? 8 : 3;
    for (size_t i = 0; i < middle.keys.size(); ++i) {
      // The leaf joins the chain with its last live entry, not before.
      EXPECT_EQ(t.chainAndType(middle.dbkey).first, NOCHN);
      const Bytes& key = middle.keys[i];
      const Bytes prop(key.begin(), key.end() - rps);
      int n = -1;
      for (int j = 0; j < 400 && n < 0; ++j)
        if (proper(ascending(j)) == prop) n = j;
      ASSERT_GE(n, 0);
      ASSERT_EQ(asUser(t, 1, false, prop, rowidOf(n), CX_OP_HOLDER), 0);
      model.erase(model.find(walked(leafKey(prop, rowidOf(n)))));
      model.insert(holderWalked(prop, rps, trid));
    }
    EXPECT_EQ(t.chainAndType(middle.dbkey).first, LOCKCHN);
    EXPECT_EQ(t.chainLength(LOCKCHN), 1);
    same();
    // While the deleting transaction lives, the purge changes nothing and
    // the leaf goes back to the chain.
    t.s.begin(0);
    cxProcessDeleteChain(t.ctx(), kType2, &t.key, 0);
    t.s.commit(0);
    EXPECT_EQ(t.chainAndType(middle.dbkey).first, LOCKCHN);
    EXPECT_EQ(t.chainLength(LOCKCHN), 1);
    same();
    t.s.commit(1);
    // Once it has ended, the holders go and the block is freed.
    t.s.begin(0);
    if (c.byInsert) {
      const Bytes late = proper(ascending(1000));
      ASSERT_EQ(t.put(late, rowidOf(1000)), 0);
      model.insert(walked(leafKey(late, rowidOf(1000))));
    } else {
      cxProcessDeleteChain(t.ctx(), kType2, &t.key, 0);
    }
    t.s.commit(0);
    for (auto it = model.begin(); it != model.end();) {
      const Bytes& w = *it;
      it = w.size() >= static_cast<size_t>(rps + 1) &&
                   cxIsHolder(w.data() + w.size() - rps - 1, rps)
               ? model.erase(it)
               : std::next(it);
    }
    same();
    EXPECT_EQ(t.chainLength(LOCKCHN), 0);
    EXPECT_EQ(t.chainAndType(middle.dbkey).first, FREECHN);
    EXPECT_EQ(t.chainAndType(middle.dbkey).second, FREEBLK);
    if (!c.byInsert) {
      // The insert may have taken a block for a split; the purge alone not.
      EXPECT_EQ(t.blocks().size(), blocksBefore - 1);
      EXPECT_EQ(t.chainLength(FREECHN), freeBefore + 1);
    }
  }
}

// A full leaf that holds the delete holder of an ended transaction makes
// room by purging it instead of splitting: the insert that no longer fits
// looks through the leaf's entries for a holder (each full key rebuilt from
// the bytes it shares with the one before) and purges it. Holders of both
// rowid forms, among the leaf's entries or its first. Oracle: the leaf's
// own keys, read from its block after each insert, and the leaf count.
TEST(CxTreeShape, AFullLeafPurgesAnEndedHolderBeforeItSplits) {
  struct Case {
    const char* what;
    int64_t rowidBase;  // 32- or 64-bit rowids
    bool first;         // the holder is the leaf's first entry, else a middle one
  };
  const Case cases[] = {
      {"32-bit rowids, a middle entry", 100, false},
      {"64-bit rowids, a middle entry", int64_t{1} << 33, false},
      {"32-bit rowids, the first entry", 100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tree t(true);
    const int rps = c.rowidBase > (int64_t{1} << 31) ? 8 : 3;
    t.s.begin();
    for (int i = 0; i < 200; ++i) ASSERT_EQ(t.put(proper(ascending(i)), c.rowidBase + i), 0);
    t.s.commit();
    const std::vector<BlockInfo> leaves = leavesOf(t.blocks());
    ASSERT_GE(leaves.size(), 5u);
    const BlockInfo middle = leaves[leaves.size() / 2];
    ASSERT_GE(middle.keys.size(), 4u);
    // The key number of a leaf entry's key proper.
    auto numberOf = [&](const Bytes& key) {
      const Bytes prop(key.begin(), key.end() - rps);
      for (int j = 0; j < 200; ++j)
        if (proper(ascending(j)) == prop) return j;
      return -1;
    };
    const int held = numberOf(middle.keys[c.first ? 0 : middle.keys.size() / 2]);
    const int after = numberOf(middle.keys[0]);  // the new keys go right after it
    ASSERT_GE(held, 0);
    ASSERT_GE(after, 0);
    // Another user's transaction deletes the key and ends.
    const int32_t trid = t.s.begin(1);
    ASSERT_EQ(asUser(t, 1, false, proper(ascending(held)), c.rowidBase + held, CX_OP_HOLDER), 0);
    t.s.commit(1);
    Bytes holder = holderWalked(proper(ascending(held)), rps, trid);
    holder.pop_back();  // the tag is info, not key
    auto leafKeys = [&] {
      for (const BlockInfo& b : t.blocks())
        if (b.dbkey == middle.dbkey) return b.keys;
      return std::vector<Bytes>{};
    };
    const std::vector<Bytes> before = leafKeys();
    ASSERT_EQ(std::count(before.begin(), before.end(), holder), 1);
    // Short entries into the leaf until it runs out of room.
    bool purged = false;
    std::vector<Bytes> added;
    t.s.begin(0);
    for (int k = 0; k < 60 && !purged; ++k) {
      char tail[8];
      std::snprintf(tail, sizeof tail, "x%03d", k);
      const Bytes prop = proper(ascending(after) + tail);
      ASSERT_EQ(t.put(prop, c.rowidBase + 1000 + k), 0);
      added.push_back(leafKey(prop, c.rowidBase + 1000 + k).key);
      const std::vector<Bytes> now = leafKeys();
      ASSERT_EQ(leavesOf(t.blocks()).size(), leaves.size()) << "the leaf split with the holder in it, insert " << k;
      purged = std::count(now.begin(), now.end(), holder) == 0;
      // Every other key stays in the leaf, and every new key is in it.
      std::vector<Bytes> want = before;
      if (purged) want.erase(std::find(want.begin(), want.end(), holder));
      want.insert(want.end(), added.begin(), added.end());
      std::sort(want.begin(), want.end());
      ASSERT_EQ(now, want) << "insert " << k;
    }
    t.s.commit(0);
    EXPECT_TRUE(purged);
  }
}

// A parent whose entries are out of order (damage planted through the block
// layer: a root entry's key raised above the keys after it). A search of
// the tree goes down through the block's restart points and reaches the
// right leaf; the scan that looks for the parent's entry when that leaf
// empties stops at the damaged entry and takes the one before it, which
// links another leaf. The remove must stop there with the parent-link
// message: unlinking the entry it found would drop a live leaf, and every
// key in it, from the index, and leave the freed leaf linked.
TEST(CxTreeShape, ARemoveOverAParentOutOfOrderStopsAtTheParentLink) {
  Tree t;
  // One key a letter, long enough that a leaf holds a few: the separators
  // in the root are the key proper's head and the letter.
  constexpr int kKeys = 100;
  auto textOf = [](int i) { return std::string(120, static_cast<char>('A' + i)); };
  t.s.begin();
  for (int i = 0; i < kKeys; ++i) ASSERT_EQ(t.put(proper(textOf(i)), i + 1), 0);
  t.s.commit();
  const std::vector<BlockInfo> b = t.blocks();
  ASSERT_EQ(t.depth(), 2);
  const BlockInfo& root = b[0];
  ASSERT_GE(root.keys.size(), 14u);  // past the second restart point
  // The leaf under the root's twelfth entry, emptied to one key.
  constexpr size_t kTarget = 12;
  const BlockInfo& leaf = b[1 + kTarget];
  ASSERT_TRUE(leaf.leaf);
  std::vector<int> inLeaf;
  for (const Bytes& k : leaf.keys) inLeaf.push_back(k[4] - 'A');
  ASSERT_FALSE(inLeaf.empty());
  t.s.begin();
  for (size_t i = 1; i < inLeaf.size(); ++i) ASSERT_EQ(t.remove(proper(textOf(inLeaf[i])), inLeaf[i] + 1), 0);
  t.s.commit();
  // The keys of the leaf under the root's first entry with a key.
  const std::vector<BlockInfo> emptied = t.blocks();
  std::vector<int> firstLeaf;
  for (const Bytes& k : emptied[2].keys) firstLeaf.push_back(k[4] - 'A');
  const daktest::ForkedEnd end = daktest::forkChild([&] {
    t.s.env().echo = true;
    t.s.begin();
    cxBlockHandle h{};
    CHILD_CHECK(cxGetIndexBlock(t.ctx(), &h, kType2, t.root, BM_EXCL) == 0);
    uint8_t* e = reinterpret_cast<uint8_t*>(h.ixblk) + IDX_HEADER;
    uint8_t* const stop = e + h.ixblk->ih_lnent;
    cxEntryFields f{};
    for (int n = 0; n < 2; ++n) {
      CHILD_CHECK(cxEntryMeasure(e, stop, &f) == 0);
      e += f.hs + f.ks + f.is;
    }
    CHILD_CHECK(cxEntryMeasure(e, stop, &f) == 0 && f.cs == 4 && f.ks >= 1);
    const uint8_t high = 0xFF;
    bkReplace(t.ctx(), h.buffer, e + f.hs, &high, 1);
    t.s.release(h.buffer);
    t.s.commit();
    t.s.begin();
    std::printf("REMOVE %d\n", t.remove(proper(textOf(inLeaf[0])), inLeaf[0] + 1));
    int lost = 0;
    for (int i : firstLeaf) lost += t.get(proper(textOf(i)), i + 1) != 0;
    std::printf("RETURNED, %d of %zu keys of a live leaf lost\n", lost, firstLeaf.size());
  });
  EXPECT_NE(end.out.find("MSG 2672"), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find("RETURNED"), std::string::npos) << end.out;
  EXPECT_NE(end.status, 0);
}

// A descent whose root block has lost its top flag (damage, or a root
// collapse that did not set it) stops at the root with 17311, a read and
// an insert alike, before it follows any child pointer.
TEST(CxTreeShape, ARootWithoutItsTopFlagStopsTheDescent) {
  for (bool insert : {false, true}) {
    SCOPED_TRACE(insert ? "insert" : "find");
    Tree t;
    t.s.begin();
    for (int i = 0; i < 300; ++i) ASSERT_EQ(t.put(proper(ascending(i)), i + 1), 0);
    t.s.commit();
    ASSERT_GE(t.depth(), 2);
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      t.s.env().echo = true;
      t.s.begin();
      cxBlockHandle h{};
      CHILD_CHECK(cxGetIndexBlock(t.ctx(), &h, kType2, t.root, BM_EXCL) == 0);
      CHILD_CHECK(h.ixblk->ih_top == 1);
      const uint8_t none = 0;
      bkReplace(t.ctx(), h.buffer, reinterpret_cast<uint8_t*>(h.ixblk) + offsetof(idxblk, ih_top), &none, 1);
      t.s.release(h.buffer);
      t.s.commit();
      t.s.begin();
      const int rc = insert ? t.put(proper(ascending(1000)), 7) : t.get(proper(ascending(10)), 11);
      std::printf("RETURNED %d\n", rc);
    });
    EXPECT_NE(end.out.find("MSG 17311"), std::string::npos) << end.out;
    EXPECT_EQ(end.out.find("RETURNED"), std::string::npos) << end.out;
    EXPECT_NE(end.status, 0);
  }
}

// A root entry damaged on disk right after the one a descent goes down
// through: its header claims more key bytes than the block holds, or its
// info is one byte where a child pointer takes four. An insert and a
// forward step note that entry's child as the next subtree; read from such
// an entry it is bytes past the entry (past the block in the first case),
// which a step would then follow. Both must stop at the root with 17311,
// before they change or return anything; an exact find, which notes no
// neighbour, still answers.
TEST(CxTreeShape, ADamagedBranchEntryAfterTheDescentsOneStopsTheDescent) {
  struct Damage {
    const char* what;
    bool longHeader;  // else: the info size byte set to 1
  };
  const Damage damages[] = {{"header claims 32767 key bytes", true}, {"info of one byte", false}};
  for (const Damage& d : damages) {
    for (bool insert : {true, false}) {
      SCOPED_TRACE(std::string(d.what) + (insert ? ", insert" : ", forward step"));
      Tree t;
      t.s.begin();
      for (int i = 0; i < 300; ++i) ASSERT_EQ(t.put(proper(ascending(i)), i + 1), 0);
      t.s.commit();
      ASSERT_EQ(t.depth(), 2);
      const std::vector<BlockInfo> b = t.blocks();
      ASSERT_GE(b[0].keys.size(), 4u);
      // The first key of the leaf under the root's second entry.
      const BlockInfo& leaf = b[2];
      ASSERT_TRUE(leaf.leaf);
      ASSERT_FALSE(leaf.keys.empty());
      const int n = std::atoi(std::string(leaf.keys[0].begin() + 5, leaf.keys[0].begin() + 11).c_str());
      const Bytes first = proper(ascending(n));
      ASSERT_GE(leaf.keys[0].size(), first.size());
      ASSERT_TRUE(std::equal(first.begin(), first.end(), leaf.keys[0].begin()));
      const daktest::ForkedEnd end = daktest::forkChild([&] {
        t.s.env().echo = true;
        t.s.begin();
        cxBlockHandle h{};
        CHILD_CHECK(cxGetIndexBlock(t.ctx(), &h, kType2, t.root, BM_EXCL) == 0);
        uint8_t* e = reinterpret_cast<uint8_t*>(h.ixblk) + IDX_HEADER;
        uint8_t* const stop = e + h.ixblk->ih_lnent;
        cxEntryFields f{};
        for (int k = 0; k < 2; ++k) {
          CHILD_CHECK(cxEntryMeasure(e, stop, &f) == 0);
          e += f.hs + f.ks + f.is;
        }
        CHILD_CHECK(cxEntryMeasure(e, stop, &f) == 0 && f.hs == CX_SHORT_HS && f.is == 4);
        if (d.longHeader) {
          const uint8_t head[5] = {CX_LONG_MARK, 0, 0, 0x7F, 0xFF};
          bkReplace(t.ctx(), h.buffer, e, head, sizeof head);
        } else {
          const uint8_t one = 1;
          bkReplace(t.ctx(), h.buffer, e + 2, &one, 1);
        }
        t.s.release(h.buffer);
        t.s.commit();
        t.s.begin();
        std::printf("GET %d\n", t.get(proper(ascending(n)), n + 1));
        int rc = 0;
        if (insert) {
          rc = t.put(proper(ascending(n) + "b"), 7);
        } else {
          t.setCursorKey(leafKey(proper(ascending(n)), n + 1).key);
          Bytes got;
          rc = t.step(true, &got);
        }
        std::printf("RETURNED %d\n", rc);
      });
      EXPECT_NE(end.out.find("GET 0"), std::string::npos) << end.out;
      EXPECT_NE(end.out.find("MSG 17311"), std::string::npos) << end.out;
      EXPECT_EQ(end.out.find("RETURNED"), std::string::npos) << end.out;
      EXPECT_NE(end.status, 0);
    }
  }
}

// A step that crosses from its leaf's end into the next subtree reads the
// branch there for the child it goes down to: forward its first entry,
// backward its last. That entry damaged (its header claiming more key
// bytes than the block holds) gives no child to follow: the step must stop
// with 17311 instead of going down to the bytes past the block.
TEST(CxTreeShape, AStepCrossingIntoADamagedBranchStops) {
  for (bool forward : {true, false}) {
    SCOPED_TRACE(forward ? "forward" : "backward");
    Tree t;
    t.s.begin();
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(t.put(proper(ascending(i)), i + 1), 0);
    t.s.commit();
    ASSERT_EQ(t.depth(), 3);
    const std::vector<BlockInfo> b = t.blocks();
    // The first two branches under the root, in the walk's order (each
    // block before the blocks under it).
    std::vector<size_t> branches;
    for (size_t i = 0; i < b.size(); ++i)
      if (b[i].level == 1) branches.push_back(i);
    ASSERT_GE(branches.size(), 2u);
    const size_t left = branches[0], right = branches[1];
    ASSERT_TRUE(b[right - 1].leaf && b[right + 1].leaf);
    // From the left subtree's last key forward, or the right subtree's
    // first key backward; the branch the crossing reads is the other one.
    const Bytes from = forward ? b[right - 1].keys.back() : b[right + 1].keys.front();
    const DBKEY damaged = forward ? b[right].dbkey : b[left].dbkey;
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      t.s.env().echo = true;
      t.s.begin();
      cxBlockHandle h{};
      CHILD_CHECK(cxGetIndexBlock(t.ctx(), &h, kType2, damaged, BM_EXCL) == 0);
      uint8_t* e = reinterpret_cast<uint8_t*>(h.ixblk) + IDX_HEADER;
      uint8_t* const stop = e + h.ixblk->ih_lnent;
      cxEntryFields f{};
      CHILD_CHECK(cxEntryMeasure(e, stop, &f) == 0);
      // Forward the first entry; backward the last.
      while (!forward && e + f.hs + f.ks + f.is < stop) {
        e += f.hs + f.ks + f.is;
        CHILD_CHECK(cxEntryMeasure(e, stop, &f) == 0);
      }
      CHILD_CHECK(f.hs == CX_SHORT_HS && f.is == 4);
      const uint8_t head[5] = {CX_LONG_MARK, 0, 0, 0x7F, 0xFF};
      bkReplace(t.ctx(), h.buffer, e, head, sizeof head);
      t.s.release(h.buffer);
      t.s.commit();
      t.s.begin();
      t.setCursorKey(from);
      Bytes got;
      std::printf("RETURNED %d\n", t.step(forward, &got));
    });
    EXPECT_NE(end.out.find("MSG 17311"), std::string::npos) << end.out;
    EXPECT_EQ(end.out.find("RETURNED"), std::string::npos) << end.out;
    EXPECT_NE(end.status, 0);
  }
}

// The first leaf under a branch that is not the leftmost empties: the
// branch's second entry gives its child to the empty first entry. That
// second entry damaged (its header claiming more key bytes than the block
// holds) has no child to give: the remove must stop with 17311 instead of
// linking the bytes past the block as a child and answering success.
TEST(CxTreeShape, ARemoveMovingADamagedSecondEntrysChildStops) {
  Tree t;
  t.s.begin();
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(t.put(proper(ascending(i)), i + 1), 0);
  t.s.commit();
  ASSERT_EQ(t.depth(), 3);
  const std::vector<BlockInfo> b = t.blocks();
  size_t right = 0;
  for (size_t i = 0, seen = 0; i < b.size() && !right; ++i)
    if (b[i].level == 1 && ++seen == 2) right = i;
  ASSERT_GT(right, 0u);
  ASSERT_TRUE(b[right + 1].leaf);
  ASSERT_GE(b[right].keys.size(), 3u);
  std::vector<int> inLeaf;
  for (const Bytes& k : b[right + 1].keys)
    inLeaf.push_back(std::atoi(std::string(k.begin() + 5, k.begin() + 11).c_str()));
  t.s.begin();
  for (size_t i = 1; i < inLeaf.size(); ++i) ASSERT_EQ(t.remove(proper(ascending(inLeaf[i])), inLeaf[i] + 1), 0);
  t.s.commit();
  const daktest::ForkedEnd end = daktest::forkChild([&] {
    t.s.env().echo = true;
    t.s.begin();
    cxBlockHandle h{};
    CHILD_CHECK(cxGetIndexBlock(t.ctx(), &h, kType2, b[right].dbkey, BM_EXCL) == 0);
    uint8_t* e = reinterpret_cast<uint8_t*>(h.ixblk) + IDX_HEADER;
    uint8_t* const stop = e + h.ixblk->ih_lnent;
    cxEntryFields f{};
    CHILD_CHECK(cxEntryMeasure(e, stop, &f) == 0 && f.ks == 0);
    e += f.hs + f.ks + f.is;
    CHILD_CHECK(cxEntryMeasure(e, stop, &f) == 0 && f.hs == CX_SHORT_HS && f.is == 4);
    const uint8_t head[5] = {CX_LONG_MARK, 0, 0, 0x7F, 0xFF};
    bkReplace(t.ctx(), h.buffer, e, head, sizeof head);
    t.s.release(h.buffer);
    t.s.commit();
    t.s.begin();
    std::printf("RETURNED %d\n", t.remove(proper(ascending(inLeaf[0])), inLeaf[0] + 1));
  });
  EXPECT_NE(end.out.find("MSG 17311"), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find("RETURNED"), std::string::npos) << end.out;
  EXPECT_NE(end.status, 0);
}

// A root of two entries whose first entry's info is damaged to two bytes
// (the block still walks cleanly). Emptying the second leaf leaves the
// root one entry with an empty key, and the root takes its child's
// entries: a child read from two info bytes and the bytes after them is no
// block of the tree. The remove must stop with 17311 before it copies
// anything into the root.
TEST(CxTreeShape, ARootCollapseOverADamagedChildPointerStops) {
  Tree t;
  t.s.begin();
  int n = 0;
  for (; n < 1000 && t.depth() < 2; ++n) ASSERT_EQ(t.put(proper(ascending(n)), n + 1), 0);
  t.s.commit();
  const std::vector<BlockInfo> b = t.blocks();
  ASSERT_EQ(b.size(), 3u);
  ASSERT_EQ(b[0].keys.size(), 2u);
  std::vector<int> inRight;
  for (const Bytes& k : b[2].keys) inRight.push_back(std::atoi(std::string(k.begin() + 5, k.begin() + 11).c_str()));
  ASSERT_FALSE(inRight.empty());
  const daktest::ForkedEnd end = daktest::forkChild([&] {
    t.s.env().echo = true;
    t.s.begin();
    cxBlockHandle h{};
    CHILD_CHECK(cxGetIndexBlock(t.ctx(), &h, kType2, t.root, BM_EXCL) == 0);
    uint8_t* const first = reinterpret_cast<uint8_t*>(h.ixblk) + IDX_HEADER;
    const int16_t lnent = h.ixblk->ih_lnent;
    cxEntryFields f{};
    CHILD_CHECK(cxEntryMeasure(first, first + lnent, &f) == 0 && f.ks == 0 && f.is == 4);
    // The first entry keeps two of its child bytes; the rest moves up.
    std::vector<uint8_t> image{0, 0, 2, first[3], first[4]};
    image.insert(image.end(), first + 7, first + lnent);
    CHILD_CHECK(image.size() < 200);
    bkReplace(t.ctx(), h.buffer, first, image.data(), static_cast<uint32_t>(image.size()));
    const int16_t shorter = static_cast<int16_t>(lnent - 2);
    bkReplace(t.ctx(), h.buffer, reinterpret_cast<uint8_t*>(h.ixblk) + offsetof(idxblk, ih_lnent),
              reinterpret_cast<const uint8_t*>(&shorter), sizeof shorter);
    t.s.release(h.buffer);
    t.s.commit();
    t.s.begin();
    for (int i : inRight) CHILD_CHECK(t.remove(proper(ascending(i)), i + 1) == 0);
    std::printf("RETURNED\n");
  });
  EXPECT_NE(end.out.find("MSG 17311"), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find("RETURNED"), std::string::npos) << end.out;
  EXPECT_NE(end.status, 0);
}

TEST(CxTreeShape, InsertStops) {
  struct Stop {
    const char* what;
    size_t keyText;
    int altIndex;
    const char* expect;
  };
  const Stop stops[] = {
      {"key longer than the largest key less 8", 300, 0, "MSG 2669"},
      // A key proper of 193 bytes (188 text bytes, the 4-byte head and the
      // terminator) against the largest key of 200: one byte too long.
      {"key one byte longer than the largest key less 8", 188, 0, "MSG 2669"},
      {"an alternate index", 5, 1, "Can't use altixnum anymore"},
  };
  for (const Stop& s : stops) {
    SCOPED_TRACE(s.what);
    Tree t;
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      t.s.env().echo = true;
      t.s.env().pub.maxKeySize = 200;
      t.s.begin();
      LeafKey k = leafKey(proper(std::string(s.keyText, 'x')), 42);
      cxIndexOp o = t.op(k);
      cxPut(t.ctx(), &o, s.altIndex);
      std::printf("RETURNED\n");
    });
    EXPECT_NE(end.out.find(s.expect), std::string::npos) << end.out;
    EXPECT_EQ(end.out.find("RETURNED"), std::string::npos) << end.out;
    EXPECT_NE(end.status, 0);
  }
}

// The ascending fast path takes only a key above the leaf's last key: the
// last key again is a duplicate, a rowid sharing its rowid part (another
// tag) joins the last entry, and in a unique index the last key proper is
// a duplicate whatever rowid comes with it.
TEST(CxTreeShape, TheFastPathTakesNoKeyEqualToTheLastOne) {
  for (bool unique : {false, true}) {
    SCOPED_TRACE(unique ? "unique" : "not unique");
    Tree t(unique);
    cxcursor c{};
    c.index = kIndex;
    std::vector<Bytes> want;
    Bytes prop;
    t.s.begin();
    for (int i = 1; i <= 300; ++i) {
      prop = proper(ascending(i));
      ASSERT_EQ(t.put(prop, 256 * i, &c), 0);
      want.push_back(walked(leafKey(prop, 256 * i)));
    }
    ASSERT_NE(c.lastInsertLeaf, 0) << "the fast path is not armed";
    const int64_t last = 256 * 300;
    EXPECT_EQ(t.put(prop, last, &c), CX_DUPLICATE);
    EXPECT_EQ(t.put(prop, last + 7, &c), unique ? CX_DUPLICATE : 0);
    EXPECT_EQ(t.put(prop, last + 256, &c), unique ? CX_DUPLICATE : 0);
    if (!unique) {
      want.push_back(walked(leafKey(prop, last + 7)));
      want.push_back(walked(leafKey(prop, last + 256)));
    }
    t.s.commit();
    std::vector<Bytes> entries;
    t.blocks(&entries);
    EXPECT_EQ(entries, want);
    EXPECT_EQ(t.walk(true), want);
  }
}

// An insert through a cursor that lands at the end of a leaf other than
// the rightmost one leaves the fast path unarmed: the next key above it,
// which belongs to a later leaf, still goes through the descent.
TEST(CxTreeShape, TheFastPathIsArmedOnlyAtTheRightmostLeaf) {
  Tree t;
  std::mt19937 rng(11);
  std::vector<int> order;
  for (int n = 0; n < 400; ++n) order.push_back(n);
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<Bytes> want;
  t.s.begin();
  for (int n : order) {
    const Bytes prop = proper(ascending(n));
    ASSERT_EQ(t.put(prop, 1000 + n), 0);
    want.push_back(walked(leafKey(prop, 1000 + n)));
  }
  t.s.commit();
  const std::vector<BlockInfo> leaves = leavesOf(t.blocks());
  ASSERT_GE(leaves.size(), 3u);
  // A leaf before the last one with room for two more entries.
  size_t roomy = leaves.size();
  for (size_t i = 0; i + 1 < leaves.size() && roomy == leaves.size(); ++i)
    if (leaves[i].free >= 200) roomy = i;
  ASSERT_LT(roomy, leaves.size() - 1);
  // Its last key proper with a higher rowid: the new last entry of that leaf.
  const Bytes& lastKey = leaves[roomy].keys.back();
  const Bytes prop(lastKey.begin(), lastKey.end() - CX_ROWID3);
  cxcursor c{};
  c.index = kIndex;
  const int64_t high = 0x7fff0000;
  t.s.begin();
  ASSERT_EQ(t.put(prop, high, &c), 0);
  want.push_back(walked(leafKey(prop, high)));
  const Bytes above = proper(ascending(100000));
  ASSERT_EQ(t.put(above, high, &c), 0);
  want.push_back(walked(leafKey(above, high)));
  t.s.commit();
  std::sort(want.begin(), want.end());
  std::vector<Bytes> entries;
  t.blocks(&entries);  // every block checked, keys inside their separators
  EXPECT_TRUE(entries == want) << entries.size() << " entries, " << want.size() << " expected";
  size_t i = 0;
  while (i < entries.size() && i < want.size() && entries[i] == want[i]) ++i;
  if (i < want.size()) ADD_FAILURE() << "at " << i << ": " << hex(i < entries.size() ? entries[i] : Bytes{}) << " / " << hex(want[i]);
  EXPECT_TRUE(t.walk(true) == want);
}

// A leaf the fast path remembers, changed since by work that did not come
// through the cursor (inserts until it split and a new rightmost leaf took
// the later keys, then removals that left it room), is not trusted again:
// the cursor's next key above all others belongs to the new leaf, not at
// the end of the remembered one.
TEST(CxTreeShape, TheFastPathForgetsALeafChangedByOtherWork) {
  Tree t;
  cxcursor c{};
  c.index = kIndex;
  std::vector<Bytes> want;
  t.s.begin();
  int n = 0;
  for (; n < 20; ++n) {
    const Bytes prop = proper(ascending(n));
    ASSERT_EQ(t.put(prop, 1000 + n, &c), 0);
    want.push_back(walked(leafKey(prop, 1000 + n)));
  }
  const DBKEY remembered = c.lastInsertLeaf;
  ASSERT_NE(remembered, 0) << "the fast path is not armed";
  // Without the cursor, until the remembered leaf is no longer the last.
  for (; n < 2000 && leavesOf(t.blocks()).back().dbkey == remembered; ++n) {
    const Bytes prop = proper(ascending(n));
    ASSERT_EQ(t.put(prop, 1000 + n), 0);
    want.push_back(walked(leafKey(prop, 1000 + n)));
  }
  ASSERT_NE(leavesOf(t.blocks()).back().dbkey, remembered) << "no split after " << n << " keys";
  ASSERT_EQ(c.lastInsertLeaf, remembered);
  // The last key went alone into the new leaf; the three before it, the
  // remembered leaf's last ones, go.
  for (int i = n - 2; i >= n - 4; --i) {
    ASSERT_EQ(t.remove(proper(ascending(i)), 1000 + i), 0);
    want.erase(want.begin() + i);
  }
  const Bytes above = proper(ascending(100000));
  ASSERT_EQ(t.put(above, 7, &c), 0);
  want.push_back(walked(leafKey(above, 7)));
  t.s.commit();
  std::vector<Bytes> entries;
  t.blocks(&entries);  // every block checked, keys inside their separators
  EXPECT_TRUE(entries == want) << entries.size() << " entries, " << want.size() << " expected";
  EXPECT_TRUE(t.walk(true) == want);
  EXPECT_EQ(t.get(above, 7), 0) << "the last key is not found through the tree";
}

// A leaf on the delete chain that has taken a live key while its holders'
// transaction lived leaves the chain at the purge after that transaction
// ends, and stays off it: only a leaf of delete holders alone belongs
// there.
TEST(CxTreeShape, APurgedLeafHoldingALiveKeyLeavesTheDeleteChain) {
  Tree t(true);
  std::mt19937 rng(17);
  std::vector<int> order;
  for (int n = 0; n < 400; ++n) order.push_back(2 * n);
  std::shuffle(order.begin(), order.end(), rng);
  t.s.begin();
  for (int n : order) ASSERT_EQ(t.put(proper(ascending(n)), 100 + n), 0);
  t.s.commit();
  const std::vector<BlockInfo> leaves = leavesOf(t.blocks());
  ASSERT_GE(leaves.size(), 3u);
  // A leaf other than the leftmost (which keeps the empty entry) with room
  // for one more key.
  size_t at = leaves.size();
  for (size_t i = 1; i < leaves.size() && at == leaves.size(); ++i)
    if (leaves[i].free >= 100 && leaves[i].keys.size() >= 2) at = i;
  ASSERT_LT(at, leaves.size());
  const BlockInfo& leaf = leaves[at];
  auto numberOf = [&](const Bytes& key) {
    const Bytes prop(key.begin(), key.end() - CX_ROWID3);
    for (int n = 0; n < 800; n += 2)
      if (proper(ascending(n)) == prop) return n;
    return -1;
  };
  // Another user's transaction deletes every key of the leaf.
  t.s.begin(1);
  for (const Bytes& key : leaf.keys) {
    const int n = numberOf(key);
    ASSERT_GE(n, 0);
    ASSERT_EQ(asUser(t, 1, false, proper(ascending(n)), 100 + n, CX_OP_HOLDER), 0);
  }
  ASSERT_EQ(t.chainAndType(leaf.dbkey).first, LOCKCHN);
  // A key between the leaf's first two goes into it while they live.
  const int between = numberOf(leaf.keys[0]) + 1;
  t.s.begin(0);
  ASSERT_EQ(t.put(proper(ascending(between)), 7), 0);
  t.s.commit(0);
  ASSERT_EQ(t.chainAndType(leaf.dbkey).first, LOCKCHN);
  t.s.commit(1);
  // The purge removes the ended transaction's holders; the live key stays
  // and the leaf leaves the chain.
  t.s.begin(0);
  cxProcessDeleteChain(t.ctx(), kType2, &t.key, 0);
  t.s.commit(0);
  EXPECT_EQ(t.chainLength(LOCKCHN), 0);
  EXPECT_EQ(t.chainAndType(leaf.dbkey).first, NOCHN);
  std::vector<Bytes> entries;
  t.blocks(&entries);
  EXPECT_EQ(std::count(entries.begin(), entries.end(), walked(leafKey(proper(ascending(between)), 7))), 1);
  EXPECT_EQ(t.get(proper(ascending(between)), 7), 0);
}

// A leaf's last entry damaged on disk: its header claims more key bytes
// than the block holds, it takes more bytes from the key before it than
// that key has, or its key is shorter than a rowid part (the block's
// entries cut after it). A step that lands on it, forward from the entry before or
// backward crossing from the next leaf, has no key to give: it read the
// info past the block and answered an empty key (forward; the next step
// then started again from the index's first key) or the end of the index
// (backward, every key before it left out). Both must end the process
// naming the index and the block before they return anything.
TEST(CxTreeShape, AStepOntoADamagedLeafEntryStops) {
  enum Kind { kLongHeader, kLongPrefix, kShortKey };
  struct Damage {
    const char* what;
    Kind kind;
  };
  const Damage damages[] = {{"header claims 32767 key bytes", kLongHeader},
                            {"prefix longer than the key before", kLongPrefix},
                            {"key shorter than a rowid part", kShortKey}};
  for (const Damage& d : damages) {
    for (bool forward : {true, false}) {
      SCOPED_TRACE(std::string(d.what) + (forward ? ", forward" : ", backward"));
      Tree t;
      t.s.begin();
      for (int i = 0; i < 300; ++i) ASSERT_EQ(t.put(proper(ascending(i)), i + 1), 0);
      t.s.commit();
      ASSERT_EQ(t.depth(), 2);
      const std::vector<BlockInfo> b = t.blocks();
      const BlockInfo& leaf = b[1];
      ASSERT_TRUE(leaf.leaf && b[2].leaf);
      ASSERT_GE(leaf.keys.size(), 3u);
      const Bytes from = forward ? leaf.keys[leaf.keys.size() - 2] : b[2].keys.front();
      const daktest::ForkedEnd end = daktest::forkChild([&] {
        t.s.env().echo = true;
        t.s.begin();
        cxBlockHandle h{};
        CHILD_CHECK(cxGetIndexBlock(t.ctx(), &h, kType2, leaf.dbkey, BM_EXCL) == 0);
        uint8_t* e = reinterpret_cast<uint8_t*>(h.ixblk) + IDX_HEADER;
        uint8_t* const stop = e + h.ixblk->ih_lnent;
        cxEntryFields f{};
        CHILD_CHECK(cxEntryMeasure(e, stop, &f) == 0);
        while (e + f.hs + f.ks + f.is < stop) {
          e += f.hs + f.ks + f.is;
          CHILD_CHECK(cxEntryMeasure(e, stop, &f) == 0);
        }
        CHILD_CHECK(f.hs == CX_SHORT_HS && f.is == 1);
        if (d.kind == kLongHeader) {
          const uint8_t head[5] = {CX_LONG_MARK, 0, 0, 0x7F, 0xFF};
          bkReplace(t.ctx(), h.buffer, e, head, sizeof head);
        } else if (d.kind == kLongPrefix) {
          const uint8_t cs = 200;
          bkReplace(t.ctx(), h.buffer, e, &cs, 1);
        } else {
          // cs 0, ks 0, one tag of the 64-bit form; the entries end after it.
          const uint8_t entry[4] = {0, 0, uint8_t(CX_INFO_64 | 1), 7};
          bkReplace(t.ctx(), h.buffer, e, entry, sizeof entry);
          const int16_t lnent = static_cast<int16_t>(e + sizeof entry - (reinterpret_cast<uint8_t*>(h.ixblk) + IDX_HEADER));
          bkReplace(t.ctx(), h.buffer, reinterpret_cast<uint8_t*>(&h.ixblk->ih_lnent),
                    reinterpret_cast<const uint8_t*>(&lnent), sizeof lnent);
        }
        t.s.release(h.buffer);
        t.s.commit();
        t.s.begin();
        t.setCursorKey(from);
        Bytes got;
        const int rc = t.step(forward, &got);
        std::printf("RETURNED %d %s\n", rc, hex(got).c_str());
      });
      EXPECT_NE(end.out.find("MSG 17940 |5|"), std::string::npos) << end.out;
      EXPECT_NE(end.out.find("|" + std::to_string(leaf.dbkey)), std::string::npos) << end.out;
      EXPECT_EQ(end.out.find("RETURNED"), std::string::npos) << end.out;
      EXPECT_NE(end.status, 0);
    }
  }
}

// A full leaf that must split is read entry by entry to choose the split:
// an entry in its middle whose header claims more key bytes than the block
// holds (or shares more bytes than its predecessor has) ends that reading
// early, and the entries after it would go into a half by bytes no walk
// read. The insert must stop with 17311 instead of splitting the damage.
TEST(CxTreeShape, AFullLeafWithADamagedEntryIsNotSplit) {
  enum class Kind { LongHeader, SharesTooMuch, EntriesPastTheBlock };
  struct Damage {
    const char* what;
    Kind kind;
  };
  const Damage damages[] = {{"header claims 32767 key bytes", Kind::LongHeader},
                            {"shares more than its predecessor holds", Kind::SharesTooMuch},
                            {"entry length past the data area", Kind::EntriesPastTheBlock}};
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    Tree t;
    t.s.begin();
    for (int i = 0; i < 300; ++i) ASSERT_EQ(t.put(proper(ascending(i)), i + 1), 0);
    t.s.commit();
    ASSERT_EQ(t.depth(), 2);
    const std::vector<BlockInfo> b = t.blocks();
    const BlockInfo& leaf = b[2];
    ASSERT_TRUE(leaf.leaf);
    ASSERT_GE(leaf.keys.size(), 8u);
    const int n = std::atoi(std::string(leaf.keys[0].begin() + 5, leaf.keys[0].begin() + 11).c_str());
    const DBKEY leafDbkey = leaf.dbkey;
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      t.s.env().echo = true;
      t.s.begin();
      cxBlockHandle h{};
      CHILD_CHECK(cxGetIndexBlock(t.ctx(), &h, kType2, leafDbkey, BM_EXCL) == 0);
      uint8_t* e = reinterpret_cast<uint8_t*>(h.ixblk) + IDX_HEADER;
      uint8_t* const stop = e + h.ixblk->ih_lnent;
      cxEntryFields f{};
      int prevLength = 0;
      for (int k = 0; k < 5; ++k) {
        CHILD_CHECK(cxEntryMeasure(e, stop, &f) == 0);
        prevLength = f.cs + f.ks;
        e += f.hs + f.ks + f.is;
      }
      CHILD_CHECK(cxEntryMeasure(e, stop, &f) == 0 && f.hs == CX_SHORT_HS);
      if (d.kind == Kind::LongHeader) {
        const uint8_t head[5] = {CX_LONG_MARK, 0, 0, 0x7F, 0xFF};
        bkReplace(t.ctx(), h.buffer, e, head, sizeof head);
      } else if (d.kind == Kind::SharesTooMuch) {
        const uint8_t cs = static_cast<uint8_t>(prevLength + 1);
        bkReplace(t.ctx(), h.buffer, e, &cs, 1);
      } else {
        // Native order, as the header's other fields.
        const int16_t lnent = static_cast<int16_t>(h.dataLength - IDX_HEADER + 200);
        uint8_t* const at = reinterpret_cast<uint8_t*>(h.ixblk) + offsetof(idxblk, ih_lnent);
        bkReplace(t.ctx(), h.buffer, at, reinterpret_cast<const uint8_t*>(&lnent), sizeof lnent);
      }
      t.s.release(h.buffer);
      t.s.commit();
      t.s.begin();
      // Keys right after the leaf's first one, before the damage, until the
      // leaf must split (a few go in first where it has room left).
      int rc = 0;
      for (int i = 0; i < 60 && rc == 0; ++i)
        rc = t.put(proper(ascending(n) + "b" + std::to_string(100 + i)), 7);
      std::printf("RETURNED %d\n", rc);
    });
    EXPECT_NE(end.out.find("MSG 17311"), std::string::npos) << end.out;
    EXPECT_EQ(end.out.find("RETURNED"), std::string::npos) << end.out;
    EXPECT_NE(end.status, 0);
  }
}

}  // namespace cxtreeshape_test
