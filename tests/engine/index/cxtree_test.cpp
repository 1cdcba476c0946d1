// The tree against a model: random inserts and removes in transactions
// (unique and not; ascending, descending and random keys; many rowids per
// key; 32- and 64-bit rowids), after each transaction the cursor walks both
// ways and the block walk from the root equal the model (a std::multiset of
// full key and tag, whose byte order is the index's order), and every block
// passes its checks. A rollback gives back the walk before it, also a
// rollback to a save point between splits. Splits and block removals carry
// their save points when the database marks them. After a checkpoint a
// new process reads the same entries from the extent file.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>

#include "cxtreetest.h"
#include "engine/index/cxsearchdir.h"
#include "engine/log/rlundo.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bmpool.h"
#include "engine/storage/notecheck.h"
#include "support/forked.h"

using namespace dak;
using namespace cxtreetest;

// Its own namespace: the folder's test files are compiled as one unit.
namespace cxtree_test {

namespace {

enum class Order { Random, Ascending, Descending };

struct Case {
  const char* what;
  bool unique;
  Order order;
  int keys;         // distinct key propers drawn from
  int rowidsPer;    // rowids a key proper gets at most (non-unique)
  int wide;         // in 4: how many rowids take the 64-bit form
  int transactions;
  int opsPer;
  int minDepth;     // the tree reaches at least this depth
};

class Model {
 public:
  explicit Model(bool unique) : unique_(unique) {}
  // The expected result of an insert, the model changed accordingly.
  int put(const Bytes& prop, int64_t rowid) {
    const Bytes w = walked(leafKey(prop, rowid));
    if (unique_) {
      if (byKey_.count(prop)) return CX_DUPLICATE;
      byKey_[prop] = rowid;
    } else if (all_.count(w)) {
      return CX_DUPLICATE;
    }
    all_.insert(w);
    return 0;
  }
  int remove(const Bytes& prop, int64_t rowid) {
    const Bytes w = walked(leafKey(prop, rowid));
    auto it = all_.find(w);
    if (it == all_.end()) return CX_KEY_MISSING;
    all_.erase(it);
    if (unique_) byKey_.erase(prop);
    return 0;
  }
  std::vector<Bytes> forward() const { return {all_.begin(), all_.end()}; }
  const std::multiset<Bytes>& all() const { return all_; }
  std::vector<Bytes> backward() const { return {all_.rbegin(), all_.rend()}; }
  size_t size() const { return all_.size(); }
  // A random entry present, as (key proper, rowid) through `pick`.
  bool pick(std::mt19937& rng, Bytes* prop, int64_t* rowid) const {
    if (present_.empty()) return false;
    auto it = present_.begin();
    std::advance(it, static_cast<long>(rng() % present_.size()));
    *prop = it->first;
    *rowid = it->second;
    return true;
  }
  void note(const Bytes& prop, int64_t rowid, bool in) {
    if (in) {
      present_.insert({prop, rowid});
    } else {
      present_.erase({prop, rowid});
    }
  }

 private:
  bool unique_;
  std::multiset<Bytes> all_;
  std::map<Bytes, int64_t> byKey_;
  std::set<std::pair<Bytes, int64_t>> present_;
};

std::string text(int n, Order order, std::mt19937& rng) {
  char b[32];
  switch (order) {
    case Order::Ascending:
      std::snprintf(b, sizeof b, "k%07d", n);
      return b + std::string(static_cast<size_t>(n % 23), 'x');
    case Order::Descending:
      std::snprintf(b, sizeof b, "k%07d", 9999999 - n);
      return b + std::string(static_cast<size_t>(n % 23), 'y');
    default: {
      // Texts over a small alphabet share prefixes.
      std::string s;
      const int len = 1 + static_cast<int>(rng() % 30);
      for (int i = 0; i < len; ++i) s += static_cast<char>('a' + rng() % 4);
      return s;
    }
  }
}

int64_t rowidFor(std::mt19937& rng, int wide, int64_t base) {
  const bool is64 = static_cast<int>(rng() % 4) < wide;
  const int64_t high = is64 ? (int64_t{1} << 31) + (int64_t{1} << 40) * (base % 3) : 0;
  return high + base * 256 + static_cast<int64_t>(rng() % 256);
}

// Verification of the kept empty-chain facts for one test's duration.
struct ChainsVerified {
  ChainsVerified() { cxDeleteChainVerify(true); }
  ~ChainsVerified() { cxDeleteChainVerify(false); }
};

void expectSame(Tree& t, const Model& m) {
  std::vector<Bytes> fromBlocks;
  t.blocks(&fromBlocks);
  const std::vector<Bytes> want = m.forward();
  EXPECT_EQ(fromBlocks.size(), want.size());
  EXPECT_TRUE(fromBlocks == want) << "block walk differs from the model";
  const std::vector<Bytes> fw = t.walk(true);
  EXPECT_EQ(fw.size(), want.size());
  EXPECT_TRUE(fw == want) << "forward walk differs from the model";
  const std::vector<Bytes> bw = t.walk(false);
  EXPECT_TRUE(bw == m.backward()) << "backward walk differs from the model";
}

}  // namespace

TEST(CxTree, RandomInsertsAndRemovesMatchTheModel) {
  const Case cases[] = {
      {"random keys, 32-bit rowids", false, Order::Random, 4000, 3, 0, 10, 900, 3},
      {"random keys, many rowids per key, both forms", false, Order::Random, 30, 200, 2, 6, 900, 2},
      {"ascending keys, 64-bit rowids", false, Order::Ascending, 0, 1, 4, 5, 900, 2},
      {"descending keys, both forms", false, Order::Descending, 0, 2, 2, 5, 900, 3},
      {"unique, random keys", true, Order::Random, 6000, 1, 1, 6, 900, 2},
      {"unique, ascending keys", true, Order::Ascending, 0, 1, 2, 5, 900, 2},
  };
  // Every insert here finds the delete chain empty, mostly from the fact
  // kept beside the pool: each one it trusts is checked against the block.
  const ChainsVerified verified;
  const cxDeleteChainStats chainsBefore = cxDeleteChainCounts();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tree t(c.unique);
    Model m(c.unique);
    std::mt19937 rng(1103);
    int next = 0, duplicates = 0, missing = 0, maxDepth = 1;
    for (int tx = 0; tx < c.transactions; ++tx) {
      t.s.begin();
      for (int i = 0; i < c.opsPer; ++i) {
        Bytes prop;
        int64_t rowid = 0;
        const int dice = static_cast<int>(rng() % 10);
        if (dice < 2 && m.pick(rng, &prop, &rowid)) {
          ASSERT_EQ(t.remove(prop, rowid), m.remove(prop, rowid));
          m.note(prop, rowid, false);
          continue;
        }
        if (dice == 3 && m.pick(rng, &prop, &rowid)) {
          // A key and rowid that are there already.
          ASSERT_EQ(m.put(prop, rowid), CX_DUPLICATE);
          ++duplicates;
          ASSERT_EQ(t.put(prop, rowid), CX_DUPLICATE);
          continue;
        }
        if (dice == 2) {
          // A rowid that is not there.
          prop = proper(text(next, c.order, rng));
          rowid = rowidFor(rng, c.wide, 1 + static_cast<int64_t>(rng() % 1000));
          const int want = m.remove(prop, rowid);
          missing += want == CX_KEY_MISSING;
          ASSERT_EQ(t.remove(prop, rowid), want);
          m.note(prop, rowid, false);
          continue;
        }
        const int n = c.order == Order::Random ? static_cast<int>(rng() % c.keys) : next++;
        prop = proper(text(n, c.order, rng));
        const int64_t base = 1 + (c.rowidsPer > 1 ? n % 7 : n);
        rowid = rowidFor(rng, c.wide, base + static_cast<int64_t>(rng() % c.rowidsPer) * 1000);
        const int want = m.put(prop, rowid);
        duplicates += want == CX_DUPLICATE;
        ASSERT_EQ(t.put(prop, rowid), want) << hex(prop) << " " << rowid;
        if (want == 0) m.note(prop, rowid, true);
      }
      t.s.commit();
      expectSame(t, m);
      maxDepth = std::max(maxDepth, t.depth());
      if (::testing::Test::HasFailure()) return;  // one difference is enough to read
    }
    EXPECT_GE(maxDepth, c.minDepth) << "the tree should have grown; entries " << m.size();
    EXPECT_GT(m.size(), 500u);
    EXPECT_GT(missing, 0);
    EXPECT_GT(duplicates, 0);
  }
  const cxDeleteChainStats chainsAfter = cxDeleteChainCounts();
  EXPECT_GT(chainsAfter.hits - chainsBefore.hits, 10000);
  EXPECT_EQ(chainsAfter.mismatches, chainsBefore.mismatches);
}

TEST(CxTree, RollbackGivesBackThePreviousWalk) {
  UndoGiven undo;
  for (bool unique : {false, true}) {
    SCOPED_TRACE(unique ? "unique" : "not unique");
    Tree t(unique);
    Model m(unique);
    std::mt19937 rng(77);
    std::vector<std::pair<Bytes, int64_t>> in;
    t.s.begin();
    for (int i = 0; i < 700; ++i) {
      const Bytes prop = proper(text(i, Order::Random, rng));
      const int64_t rowid = rowidFor(rng, 1, 1 + i);
      const int want = m.put(prop, rowid);
      ASSERT_EQ(t.put(prop, rowid), want);
      if (want == 0) in.emplace_back(prop, rowid);
    }
    t.s.commit();
    const std::vector<Bytes> before = t.walk(true);
    ASSERT_EQ(before, m.forward());
    const int depthBefore = t.depth();
    // Inserts that split blocks, and removes, then the rollback.
    t.s.begin();
    int changed = 0;
    for (int i = 0; i < 600; ++i) {
      const Bytes prop = proper(text(i, Order::Random, rng));
      const int64_t rowid = rowidFor(rng, 1, 5000 + i);
      changed += t.put(prop, rowid) == 0;
    }
    for (size_t i = 0; i < in.size(); i += 3) {
      ASSERT_EQ(t.remove(in[i].first, in[i].second), 0);
      ++changed;
    }
    EXPECT_GT(changed, 300);
    EXPECT_NE(t.walk(true), before);
    tmrej(t.ctx(), 0, nullptr);
    EXPECT_EQ(tmend(t.ctx(), TM_REJECT, nullptr, 0), 0);
    std::vector<Bytes> fromBlocks;
    t.blocks(&fromBlocks);
    EXPECT_TRUE(fromBlocks == before);
    EXPECT_TRUE(t.walk(true) == before);
    EXPECT_TRUE(t.walk(false) == m.backward());
    EXPECT_GE(t.depth(), depthBefore);
  }
}

// Exact finds between changes, against the model: each block's search
// directory (made on a block's second search at one version) must never
// answer for a block changed since, by an insert, a remove, a split, a
// block removal or a rollback's undo, nor for a buffer that took another
// block (the fixture has fewer buffers than blocks). Every find is made
// twice so that directories are built and used, and the test checks that
// they were.
TEST(CxTree, FindsBetweenChangesAgreeWithTheModel) {
  UndoGiven undo;
  for (bool unique : {false, true}) {
    SCOPED_TRACE(unique ? "unique" : "not unique");
    Tree t(unique);
    Model m(unique);
    std::mt19937 rng(unique ? 2911 : 2912);
    const cxSearchDirStats before = cxSearchDirCounts();
    int found = 0, absent = 0, rolledBack = 0;
    auto find = [&](const Bytes& prop, int64_t rowid) {
      const int want = m.all().count(walked(leafKey(prop, rowid))) ? 0 : 1;
      (want == 0 ? found : absent)++;
      for (int again = 0; again < 2; ++again) ASSERT_EQ(t.get(prop, rowid), want) << hex(prop) << " " << rowid;
    };
    for (int tx = 0; tx < 14; ++tx) {
      const Model saved = m;
      t.s.begin();
      for (int i = 0; i < 300; ++i) {
        Bytes prop;
        int64_t rowid = 0;
        const int dice = static_cast<int>(rng() % 8);
        if (dice < 2 && m.pick(rng, &prop, &rowid)) {
          ASSERT_EQ(t.remove(prop, rowid), m.remove(prop, rowid));
          m.note(prop, rowid, false);
          find(prop, rowid);
        } else if (dice < 5) {
          prop = proper(text(0, Order::Random, rng));
          rowid = rowidFor(rng, 1, 1 + static_cast<int64_t>(rng() % 40));
          const int want = m.put(prop, rowid);
          ASSERT_EQ(t.put(prop, rowid), want);
          if (want == 0) m.note(prop, rowid, true);
          find(prop, rowid);
        } else if (m.pick(rng, &prop, &rowid)) {
          find(prop, rowid);
          // Its neighbours in rowid order, there or not.
          find(prop, rowid + 1);
          find(prop, rowid - 1);
        }
      }
      if (tx % 4 == 3) {
        tmrej(t.ctx(), 0, nullptr);
        ASSERT_EQ(tmend(t.ctx(), TM_REJECT, nullptr, 0), 0);
        m = saved;
        ++rolledBack;
      } else {
        t.s.commit();
      }
      // After the transaction: every entry of the model is found, from
      // directories made before its end as well as new ones.
      for (const auto& w : m.all()) {
        const Bytes prop(w.begin(), w.end() - (w.size() >= 9 && w[w.size() - 9] == CX_ROWID64_MARK ? 9 : 4));
        const int64_t rowid = cxRowidGet(w.data() + prop.size(), w.size() - prop.size() == 9 ? 8 : 3, w.back());
        find(prop, rowid);
      }
      expectSame(t, m);
      // Splits, removals and rollbacks erased directories: none of them
      // may still be named by the memo.
      EXPECT_TRUE(cxSearchDirMemoSound());
      if (::testing::Test::HasFailure()) return;
    }
    const cxSearchDirStats after = cxSearchDirCounts();
    std::printf("directories: %lld built, %lld kept through a change, %lld finds through one\n",
                static_cast<long long>(after.builds - before.builds),
                static_cast<long long>(after.kept - before.kept),
                static_cast<long long>(after.hits - before.hits));
    // No more directories than buffers: a block read into a buffer ends
    // the directory of the block that was there.
    EXPECT_LE(after.directories, treeSpace().buffers);
    EXPECT_GT(after.builds - before.builds, 200);
    EXPECT_GT(after.kept - before.kept, 1000);
    EXPECT_GT(after.hits - before.hits, 5000);
    // Most blocks were found through the memo (a slot erased by a split,
    // a removal or a buffer taken by another block leaves only itself).
    EXPECT_GT(after.memoHits - before.memoHits, 5000);
    EXPECT_GT(found, 3000);
    EXPECT_GT(absent, 500);
    EXPECT_GE(t.depth(), 2);
    EXPECT_EQ(rolledBack, 3);
  }
}

// Keys crowded between two neighbours of one leaf: the entries pile up
// between two restart points of its directory until a find walks far
// enough to measure the block again. Finds between the inserts, the
// removals of the crowded keys and the rollback of every other
// transaction must keep answering as the model does, through directories
// kept, rebuilt after a long walk, and rebuilt after the leaf split.
TEST(CxTree, CrowdedLeavesRebuildTheirDirectoryAndFindsStayRight) {
  UndoGiven undo;
  for (bool unique : {false, true}) {
    SCOPED_TRACE(unique ? "unique" : "not unique");
    Tree t(unique);
    Model m(unique);
    std::mt19937 rng(unique ? 4407 : 4408);
    auto key = [](int n, int sub) {
      char b[32];
      if (sub < 0) {
        std::snprintf(b, sizeof b, "m%04d", n);
      } else {
        std::snprintf(b, sizeof b, "m%04d-%03d", n, sub);
      }
      return proper(b);
    };
    auto find = [&](const Bytes& prop, int64_t rowid) {
      const int want = m.all().count(walked(leafKey(prop, rowid))) ? 0 : 1;
      for (int again = 0; again < 2; ++again) ASSERT_EQ(t.get(prop, rowid), want) << hex(prop) << " " << rowid;
    };
    auto put = [&](const Bytes& prop, int64_t rowid) {
      const int want = m.put(prop, rowid);
      ASSERT_EQ(t.put(prop, rowid), want);
      if (want == 0) m.note(prop, rowid, true);
    };
    t.s.begin();
    for (int n = 0; n < 400; n += 2) put(key(n, -1), 1 + n);
    t.s.commit();
    for (int n = 0; n < 400; n += 2) find(key(n, -1), 1 + n);
    if (::testing::Test::HasFailure()) return;

    const cxSearchDirStats before = cxSearchDirCounts();
    for (int tx = 0; tx < 6; ++tx) {
      const Model saved = m;
      const int at = 40 + 60 * tx + 2 * static_cast<int>(rng() % 10);  // a key of the leaves
      t.s.begin();
      std::vector<int> subs;
      for (int sub = 0; sub < 90; ++sub) {
        // Ascending, or descending, between key(at) and key(at + 2).
        const int s = tx % 2 == 0 ? sub : 89 - sub;
        subs.push_back(s);
        put(key(at, s), 5000 + s);
        find(key(at, s), 5000 + s);
        find(key(at, -1), 1 + at);
        find(key(at + 2, -1), 3 + at);
        if (sub % 10 == 9) {
          for (int done : subs) find(key(at, done), 5000 + done);
        }
        if (::testing::Test::HasFailure()) return;
      }
      std::shuffle(subs.begin(), subs.end(), rng);
      for (size_t i = 0; i < subs.size(); i += 2) {
        const int s = subs[i];
        ASSERT_EQ(t.remove(key(at, s), 5000 + s), m.remove(key(at, s), 5000 + s));
        m.note(key(at, s), 5000 + s, false);
        find(key(at, s), 5000 + s);
        find(key(at, subs[(i + 1) % subs.size()]), 5000 + subs[(i + 1) % subs.size()]);
        if (::testing::Test::HasFailure()) return;
      }
      if (tx % 2 == 1) {
        tmrej(t.ctx(), 0, nullptr);
        ASSERT_EQ(tmend(t.ctx(), TM_REJECT, nullptr, 0), 0);
        m = saved;
      } else {
        t.s.commit();
      }
      for (int s = 0; s < 90; ++s) find(key(at, s), 5000 + s);
      for (int n = 0; n < 400; n += 2) find(key(n, -1), 1 + n);
      expectSame(t, m);
      // Splits, removals and rollbacks erased directories: none of them
      // may still be named by the memo.
      EXPECT_TRUE(cxSearchDirMemoSound());
      if (::testing::Test::HasFailure()) return;
    }
    const cxSearchDirStats after = cxSearchDirCounts();
    std::printf("directories: %lld rebuilt after a long walk, %lld finds through one\n",
                static_cast<long long>(after.rebuilds - before.rebuilds),
                static_cast<long long>(after.hits - before.hits));
    EXPECT_GT(after.rebuilds - before.rebuilds, 0);
    // Some of them split the long gap alone, in a leaf still being changed.
    EXPECT_GT(after.splits - before.splits, 0);
    EXPECT_GT(after.kept - before.kept, 0);
  }
}

TEST(CxTree, StepsFindTheirPlaceAgainAfterChanges) {
  // Between steps, transactions add and remove keys (splitting and
  // freeing leaves, the cursor's among them): each step still returns the
  // model's next entry after the one returned before.
  for (bool forward : {true, false}) {
    SCOPED_TRACE(forward ? "forward" : "backward");
    Tree t;
    Model m(false);
    std::mt19937 rng(forward ? 8 : 9);
    std::vector<std::pair<Bytes, int64_t>> in;
    auto add = [&](int n) {
      for (int i = 0; i < n; ++i) {
        const Bytes prop = proper(text(0, Order::Random, rng));
        const int64_t rowid = rowidFor(rng, 1, 1 + static_cast<int64_t>(rng() % 50));
        const int want = m.put(prop, rowid);
        ASSERT_EQ(t.put(prop, rowid), want);
        if (want == 0) m.note(prop, rowid, true);
      }
    };
    t.s.begin();
    add(1500);
    t.s.commit();
    t.setCursorKey(forward ? Bytes{} : Bytes(12, 0xFF));
    std::optional<Bytes> prev;
    int steps = 0, changes = 0;
    for (;;) {
      const std::multiset<Bytes>& all = m.all();
      std::optional<Bytes> want;
      if (forward) {
        auto it = prev ? all.upper_bound(*prev) : all.begin();
        if (it != all.end()) want = *it;
      } else {
        auto it = prev ? all.lower_bound(*prev) : all.end();
        if (it != all.begin()) want = *std::prev(it);
      }
      Bytes got;
      const int rc = t.step(forward, &got);
      if (!want) {
        EXPECT_EQ(rc, CX_END);
        break;
      }
      ASSERT_EQ(rc, 0) << "step " << steps;
      ASSERT_EQ(hex(got), hex(*want)) << "step " << steps;
      prev = got;
      ++steps;
      if (rng() % 4 == 0) {
        // A change: keys added, and some removed (now and then the one
        // just returned).
        t.s.begin();
        add(8);
        for (int i = 0; i < 4; ++i) {
          Bytes prop;
          int64_t rowid = 0;
          if (!m.pick(rng, &prop, &rowid)) break;
          ASSERT_EQ(t.remove(prop, rowid), m.remove(prop, rowid));
          m.note(prop, rowid, false);
        }
        t.s.commit();
        ++changes;
      }
    }
    EXPECT_GT(steps, 1000);
    EXPECT_GT(changes, 200);
  }
}

// A step at a leaf's end lets every block of its path go before it locks
// the next leaf, and another user may change the tree in between: the
// seam makes the change there. Either the entries ahead of the cursor go
// (their leaves freed) and keys behind it come in (splits that take the
// freed blocks again), or keys come in just ahead (the leaf ahead splits).
// Each step returns the model's next entry after the one returned before,
// or one further on when all it passes came in during that step (keys put
// in while a step has let its leaf go may be passed, as under any user's
// step); never an entry again, never one gone, never one out of order.
TEST(CxTree, AStepCrossingIntoALeafChangedMeanwhileReturnsTheModelsNextEntry) {
  int passedNew = 0;
  for (uint32_t seed : {31u, 52u}) {
    for (bool forward : {true, false}) {
      SCOPED_TRACE(std::string(forward ? "forward" : "backward") + ", seed " + std::to_string(seed));
      Tree t;
      Model m(false);
      std::mt19937 rng(seed * 2 + (forward ? 1 : 0));
      std::map<Bytes, std::pair<Bytes, int64_t>> byWalked;
      std::set<Bytes> putInStep;  // by the seam, during the current step
      auto put = [&](const Bytes& prop, int64_t rowid) {
        const int want = m.put(prop, rowid);
        ASSERT_EQ(t.put(prop, rowid), want);
        if (want == 0) {
          m.note(prop, rowid, true);
          byWalked[walked(leafKey(prop, rowid))] = {prop, rowid};
          putInStep.insert(walked(leafKey(prop, rowid)));
        }
      };
      auto draw = [&] {
        const Bytes prop = proper(text(0, Order::Random, rng));
        return std::pair{prop, rowidFor(rng, 1, 1 + static_cast<int64_t>(rng() % 50))};
      };
      t.s.begin();
      for (int i = 0; i < 4000; ++i) {
        const auto [prop, rowid] = draw();
        put(prop, rowid);
      }
      t.s.commit();
      ASSERT_GE(t.depth(), 3);

      std::optional<Bytes> prev;
      int crossings = 0, changes = 0;
      // Keys (walked form) strictly between a and b, put until n went in.
      auto putBetween = [&](const Bytes& a, const Bytes& b, int n) {
        for (int tries = 0; n > 0 && tries < 40000; ++tries) {
          const auto [prop, rowid] = draw();
          const Bytes w = walked(leafKey(prop, rowid));
          if (a < w && w < b && !m.all().count(w)) {
            put(prop, rowid);
            --n;
          }
        }
      };
      std::function<void()> change = [&] {
        if (!prev || ++crossings % 2 != 0 || changes >= 16) return;
        ++changes;
        const std::multiset<Bytes>& all = m.all();
        std::vector<Bytes> ahead;  // nearest first
        if (forward) {
          for (auto it = all.upper_bound(*prev); it != all.end() && ahead.size() < 80; ++it)
            ahead.push_back(*it);
        } else {
          for (auto it = all.lower_bound(*prev); it != all.begin() && ahead.size() < 80;)
            ahead.push_back(*--it);
        }
        if (ahead.size() < 80) return;
        t.s.begin();
        if (changes % 2 == 1) {
          for (size_t i = 0; i < 60; ++i) {
            const auto [prop, rowid] = byWalked.at(ahead[i]);
            ASSERT_EQ(t.remove(prop, rowid), m.remove(prop, rowid));
            m.note(prop, rowid, false);
            byWalked.erase(ahead[i]);
          }
          const Bytes low{}, high(16, 0xFF);
          putBetween(forward ? low : *prev, forward ? *prev : high, 200);
        } else {
          putBetween(forward ? *prev : ahead.back(), forward ? ahead.back() : *prev, 150);
        }
        t.s.commit();
      };
      struct Seam {
        explicit Seam(std::function<void()>* fn) {
          cxTestSetCrossingSeam([](void* f) { (*static_cast<std::function<void()>*>(f))(); }, fn);
        }
        ~Seam() { cxTestSetCrossingSeam(nullptr, nullptr); }
        Seam(const Seam&) = delete;
        Seam& operator=(const Seam&) = delete;
      } seam(&change);

      t.setCursorKey(forward ? Bytes{} : Bytes(12, 0xFF));
      for (int steps = 0; steps < 20000; ++steps) {
        putInStep.clear();
        Bytes got;
        const int rc = t.step(forward, &got);
        // The model's entries past the one returned before, nearest first,
        // as the step's crossing left them: up to the one returned, only
        // keys put in during the step.
        const std::multiset<Bytes>& all = m.all();
        std::vector<Bytes> past;
        if (forward) {
          for (auto it = prev ? all.upper_bound(*prev) : all.begin(); it != all.end(); ++it) {
            past.push_back(*it);
            if (rc == 0 && *it >= got) break;
          }
        } else {
          for (auto it = prev ? all.lower_bound(*prev) : all.end(); it != all.begin();) {
            past.push_back(*--it);
            if (rc == 0 && *it <= got) break;
          }
        }
        if (rc == CX_END) {
          for (const Bytes& w : past) EXPECT_TRUE(putInStep.count(w)) << "end before " << hex(w);
          break;
        }
        ASSERT_EQ(rc, 0) << "step " << steps;
        ASSERT_FALSE(past.empty()) << "step " << steps << " returned " << hex(got);
        ASSERT_EQ(hex(past.back()), hex(got)) << "step " << steps << " after " << changes << " changes";
        for (size_t i = 0; i + 1 < past.size(); ++i) {
          ASSERT_TRUE(putInStep.count(past[i])) << "step " << steps << " passed " << hex(past[i]);
          ++passedNew;
        }
        prev = got;
      }
      EXPECT_GE(changes, 10);
      expectSame(t, m);
    }
  }
  std::printf("keys put in during a crossing and passed by it: %d\n", passedNew);
}

// Keys "k1000" to "k1299" with rowid 1, committed: enough for two levels.
void putThreeHundred(Tree& t, std::vector<Bytes>* props) {
  t.s.begin();
  for (int i = 0; i < 300; ++i) {
    props->push_back(proper("k" + std::to_string(1000 + i)));
    ASSERT_EQ(t.put(props->back(), 1), 0);
  }
  t.s.commit();
}

// A branch entry whose child pointer names no block of the area (0, a
// 4-byte pointer with its top bit set, the area's end) or a block that is
// not the index's (a dbkey inside another block, whose row bits the pool
// drops): a descent through it stops with a message (14684 from the pool,
// 17311 from the descent), and reads no memory or file place that no block
// of the index has.
TEST(CxTree, AChildPointerNamingNoBlockOfTheAreaStops) {
  Tree probe;
  const bkAreaDesc* a = bkAreaDescOf(probe.ctx(), kType2);
  ASSERT_NE(a, nullptr);
  const DBKEY one = DBKEY{1} << a->recbits;
  const struct {
    const char* what;
    uint32_t pointer;
  } cases[] = {{"zero", 0},
               {"top bit set", 0xFFFFFFF0u},
               {"the area's end", uint32_t(a->endDbkey)},
               {"inside a block that is not the index's", uint32_t(3 * one + 1)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tree t;
    std::vector<Bytes> props;
    ASSERT_NO_FATAL_FAILURE(putThreeHundred(t, &props));
    ASSERT_EQ(t.depth(), 2);
    daktest::ForkedEnd end = daktest::forkChild([&] {
      t.s.env().echo = true;
      cxBlockHandle h{};
      cxGetIndexBlock(t.ctx(), &h, kType2, t.root, BM_EXCL);
      uint8_t* e = reinterpret_cast<uint8_t*>(h.ixblk) + IDX_HEADER;
      uint8_t* stop = e + h.ixblk->ih_lnent;
      cxEntryFields f{};
      cxEntryMeasure(e, stop, &f);
      e += f.hs + f.ks + f.is;  // the second entry
      cxEntryMeasure(e, stop, &f);
      if (f.is != 4) std::printf("NOT 4 BYTES\n");
      for (int i = 0; i < 4; ++i) e[f.hs + f.ks + i] = uint8_t(c.pointer >> (24 - 8 * i));
      bmMarkModified(t.ctx(), h.buffer, 0);
      t.s.release(h.buffer);
      std::printf("FOUND %d\n", t.get(props[150], 1));
      std::printf("SURVIVED\n");
    });
    EXPECT_EQ(end.signal, 0) << end.out;
    EXPECT_EQ(end.status, 2) << end.out;
    EXPECT_EQ(end.out.find("SURVIVED"), std::string::npos) << end.out;
    EXPECT_EQ(end.out.find("NOT 4 BYTES"), std::string::npos) << end.out;
    EXPECT_TRUE(end.out.find("MSG 14684 |") != std::string::npos ||
                end.out.find("MSG 17311 |") != std::string::npos)
        << end.out;
  }
}

// A leaf that loses its last entry is freed, then unlinked from its
// parent. One that says it is on the lock chain, which does not reach it
// (a damaged chain), cannot be freed: the removal stops (17841) before the
// parent lets it go, instead of leaving it behind named by nothing.
TEST(CxTree, ARemovalEmptyingALeafTheLockChainKeepsStops) {
  Tree t;
  std::vector<Bytes> props;
  ASSERT_NO_FATAL_FAILURE(putThreeHundred(t, &props));
  ASSERT_GE(t.depth(), 2);
  BlockInfo last{};
  for (const BlockInfo& b : t.blocks()) {
    if (b.leaf) last = b;  // the rightmost: the leftmost never empties
  }
  std::vector<Bytes> in;
  for (const Bytes& p : props) {
    if (std::count(last.keys.begin(), last.keys.end(), leafKey(p, 1).key)) in.push_back(p);
  }
  ASSERT_EQ(in.size(), last.keys.size());
  daktest::ForkedEnd end = daktest::forkChild([&] {
    t.s.env().echo = true;
    markOnLockChain(t.ctx(), kType2, last.dbkey);
    t.s.begin();
    for (const Bytes& p : in) std::printf("removed %d\n", t.remove(p, 1));
    std::printf("SURVIVED\n");
  });
  EXPECT_EQ(end.status, 2) << end.out;
  EXPECT_NE(end.out.find("MSG 17841"), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find("SURVIVED"), std::string::npos) << end.out;
}

// The root left with one child takes the child's entries and the child
// is freed. The child is found through the root's last entry, not through
// the descent's checked path: one that is not a block of the index (here
// another index's leaf) stops the removal (17311) before it is copied into
// the root or freed, instead of freeing a block another index names. And
// one that the lock chain keeps (live holders, here a damaged chain that
// does not reach it) is not collapsed: it stays the root's child, named
// and whole, and nothing is freed that is still named.
TEST(CxTree, ACollapseChecksTheOnlyChildBeforeFreeingIt) {
  Tree t;
  std::vector<Bytes> props;
  ASSERT_NO_FATAL_FAILURE(putThreeHundred(t, &props));
  ASSERT_EQ(t.depth(), 2);
  BlockInfo first{};
  for (const BlockInfo& b : t.blocks()) {
    if (b.leaf) {
      first = b;  // the leftmost: the last child left
      break;
    }
  }
  std::vector<Bytes> kept, gone;
  for (const Bytes& p : props) {
    const bool in = std::count(first.keys.begin(), first.keys.end(), leafKey(p, 1).key) > 0;
    (in ? kept : gone).push_back(p);
  }
  ASSERT_FALSE(gone.empty());
  const int64_t freeBefore = t.chainLength(FREECHN);
  const size_t leaves = [&] {
    size_t n = 0;
    for (const BlockInfo& b : t.blocks()) n += b.leaf;
    return n;
  }();

  daktest::ForkedEnd end = daktest::forkChild([&] {
    t.s.env().echo = true;
    cxBlockHandle h{};
    cxGetIndexBlock(t.ctx(), &h, kType2, first.dbkey, BM_EXCL);
    h.ixblk->ih_ixnum = 50;
    bmMarkModified(t.ctx(), h.buffer, 0);
    t.s.release(h.buffer);
    t.s.begin();
    for (const Bytes& p : gone) t.remove(p, 1);
    std::printf("SURVIVED, child type %d\n", t.chainAndType(first.dbkey).second);
  });
  EXPECT_EQ(end.status, 2) << end.out;
  EXPECT_NE(end.out.find("MSG 17311"), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find("SURVIVED"), std::string::npos) << end.out;

  markOnLockChain(t.ctx(), kType2, first.dbkey);
  t.s.begin();
  for (const Bytes& p : gone) ASSERT_EQ(t.remove(p, 1), 0);
  t.s.commit();
  std::vector<Bytes> entries;
  const std::vector<BlockInfo> after = t.blocks(&entries);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_FALSE(after[0].leaf);
  EXPECT_EQ(after[0].keys.size(), 1u);
  EXPECT_EQ(after[1].dbkey, first.dbkey);
  EXPECT_EQ(t.chainAndType(first.dbkey), std::make_pair(int(LOCKCHN), int(IDXBLK)));
  EXPECT_EQ(entries.size(), kept.size());
  for (const Bytes& p : kept) EXPECT_EQ(t.get(p, 1), 0);
  EXPECT_EQ(t.chainLength(FREECHN), freeBefore + int64_t(leaves) - 1);
}

// The pairs of (block, update counter) that the crossing into the next
// leaf, a cursor's saved leaf, the insert's last leaf and the searched
// positions' cache remember are trusted only while the counter is the one
// seen. A block freed and taken again must therefore never come back with
// a counter it had before: its counter stays in its header while it is
// free, the free and the take are notes that raise it, and so is the
// undo of a take. Here a leaf emptied and freed, then taken by a split
// whose transaction is rolled back: its counter rises at the free and the
// take and does not go back at the rollback (oracle: the counters read
// from the block at each step).
TEST(CxTree, AFreedBlockTakenAgainNeverComesBackWithAnOldCounter) {
  Tree t;
  std::vector<Bytes> props;
  ASSERT_NO_FATAL_FAILURE(putThreeHundred(t, &props));
  ASSERT_EQ(t.depth(), 2);
  BlockInfo last{};
  for (const BlockInfo& b : t.blocks()) {
    if (b.leaf) last = b;  // the rightmost: the leftmost never empties
  }
  auto counter = [&] {
    uint8_t* b = nullptr;
    const QP q = bmLocateBuffer2(t.ctx(), kType2, last.dbkey, BM_SHARE, &b, nullptr, nullptr);
    uint32_t v = 0;
    std::memcpy(&v, b + offsetof(bkBlockHeader, bk_updctr), 4);
    t.s.release(q);
    return v;
  };
  auto inTree = [&] {
    for (const BlockInfo& b : t.blocks()) {
      if (b.dbkey == last.dbkey) return true;
    }
    return false;
  };
  std::vector<uint32_t> seen{counter()};
  t.s.begin();
  for (int i = 0; i < 300; ++i) {
    const Bytes p = proper("k" + std::to_string(1000 + i));
    if (std::count(last.keys.begin(), last.keys.end(), leafKey(p, 1).key)) {
      ASSERT_EQ(t.remove(p, 1), 0);
    }
  }
  t.s.commit();
  ASSERT_EQ(t.chainAndType(last.dbkey), std::make_pair(int(FREECHN), int(FREEBLK)));
  seen.push_back(counter());
  // Keys below every other, so that the leftmost leaf splits and takes
  // the head of the free chain: the block just freed.
  int next = 0;
  auto takeIt = [&] {
    for (int n = 0; n < 400 && !inTree(); ++n)
      ASSERT_EQ(t.put(proper("a" + std::to_string(100000 + next++)), 1), 0);
    ASSERT_TRUE(inTree());
  };
  t.s.begin();
  takeIt();
  seen.push_back(counter());
  tmrej(t.ctx(), 0, nullptr);
  ASSERT_EQ(tmend(t.ctx(), TM_REJECT, nullptr, 0), 0);
  // The rollback undoes the entries but keeps the split's shape, so the
  // block stays in the tree; whatever the undo changed, its counter never
  // goes back.
  EXPECT_TRUE(inTree());
  seen.push_back(counter());
  for (size_t i = 1; i + 1 < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]) << "step " << i;
  EXPECT_GE(seen.back(), seen[seen.size() - 2]);
}

TEST(CxTree, BracketStepsStayInsideTheirPrefix) {
  Tree t;
  Model m(false);
  std::mt19937 rng(12);
  t.s.begin();
  for (int i = 0; i < 1200; ++i) {
    const Bytes prop = proper(text(0, Order::Random, rng));
    const int64_t rowid = rowidFor(rng, 2, 1 + i);
    ASSERT_EQ(t.put(prop, rowid), m.put(prop, rowid));
  }
  t.s.commit();
  // Brackets of one and two letters: every entry whose key starts so.
  for (const char* p : {"a", "bc", "dd", "cab"}) {
    SCOPED_TRACE(p);
    Bytes prefix = proper(p);
    prefix.pop_back();  // no terminator: a partial key
    std::vector<Bytes> want;
    for (const Bytes& w : m.forward())
      if (w.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), w.begin()))
        want.push_back(w);
    ASSERT_GT(want.size(), 5u);
    for (bool forward : {true, false}) {
      Bytes start = prefix;
      if (!forward) start.push_back(0xFF);
      t.setCursorKey(start);
      std::vector<Bytes> got;
      Bytes g;
      int rc = 0;
      while ((rc = t.step(forward, &g, &prefix)) == 0) got.push_back(g);
      EXPECT_EQ(rc, CX_END);
      if (!forward) std::reverse(got.begin(), got.end());
      EXPECT_TRUE(got == want) << (forward ? "forward" : "backward") << " " << got.size() << "/"
                               << want.size();
    }
  }
}

TEST(CxTree, AnExactFindHoldsOnlyItsLeaf) {
  // Found or not, at every depth, a find leaves no block locked but the
  // leaf it hands back (released by the fixture's `get`).
  Tree t;
  std::mt19937 rng(4242);
  std::vector<std::pair<Bytes, int64_t>> in;
  t.s.begin();
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 700; ++i) {
      const Bytes prop = proper(text(0, Order::Random, rng));
      const int64_t rowid = 1 + static_cast<int64_t>(rng() % 100000);
      if (t.put(prop, rowid) == 0) in.emplace_back(prop, rowid);
    }
    SCOPED_TRACE("depth " + std::to_string(t.depth()));
    for (size_t i = 0; i < in.size(); i += 37) {
      ASSERT_EQ(t.get(in[i].first, in[i].second), 0);
      ASSERT_EQ(t.ctx()->pusrctl->uc_bufStackDepth, 0) << "a find that succeeded left a block locked";
      ASSERT_EQ(t.get(in[i].first, in[i].second + 100001), 1);
      ASSERT_EQ(t.ctx()->pusrctl->uc_bufStackDepth, 0) << "a find that failed left a block locked";
    }
  }
  EXPECT_GE(t.depth(), 2);
  t.s.commit();
}

namespace {

// The index-operation save points of one transaction as the log read back
// holds them: kind, operation number and the record.
struct Mark {
  int kind;
  int opId;
  Bytes record;
};

Bytes unhex(const std::string& h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

std::vector<Mark> marksOf(Tree& t, int32_t trid) {
  std::vector<Mark> out;
  for (const logtest::Rec& r : t.s.lp.readBack().notes) {
    if (r.code != RL_TMSAVE || r.trid != trid) continue;
    const Bytes n = unhex(r.noteHex);
    int32_t kind = 0;
    uint16_t opId = 0;
    std::memcpy(&kind, n.data() + RLS_KIND, 4);
    std::memcpy(&opId, n.data() + RLS_IDXOPID, 2);
    if (kind == TM_SP_LOGOP || kind == TM_SP_LOGOP_LAST)
      out.push_back({kind, opId, unhex(r.dataHex)});
  }
  return out;
}

// The dbkeys of a mark's record (after the sequence, area and last index).
std::vector<DBKEY> pathOf(const Mark& m, int32_t* area) {
  int16_t last = -1;
  std::memcpy(area, m.record.data() + 8, 4);
  std::memcpy(&last, m.record.data() + 12, 2);
  std::vector<DBKEY> v(static_cast<size_t>(last + 1));
  if (m.record.size() != 16 + 8 * v.size()) return {};
  std::memcpy(v.data(), m.record.data() + 16, 8 * v.size());
  return v;
}

// The tree's depth along its first entries, without checking any block.
int quickDepth(Tree& t) {
  DBKEY d = t.root;
  for (int depth = 1; depth <= CX_MAX_LEVELS; ++depth) {
    cxBlockHandle h{};
    cxGetIndexBlock(t.ctx(), &h, kType2, d, BM_SHARE);
    const bool leaf = h.ixblk->ih_bot == 1;
    if (!leaf) cxDbkeyGet(reinterpret_cast<uint8_t*>(h.ixblk) + IDX_HEADER, &d);
    bmReleaseBuffer(t.ctx(), h.buffer);
    if (leaf) return depth;
  }
  return -1;
}

}  // namespace

TEST(CxTree, SplitsAndBlockRemovalsAreMarkedWhenAsked) {
  Tree t;
  Model m(false);
  std::mt19937 rng(5151);
  // Entries by their walked form, for removals.
  std::map<Bytes, std::pair<Bytes, int64_t>> byWalked;
  // Unmarked: no index save point.
  int32_t trid = t.s.begin();
  for (int i = 0; i < 300; ++i) {
    const Bytes prop = proper(text(i, Order::Random, rng));
    const int64_t rowid = rowidFor(rng, 1, 1 + i);
    const int want = m.put(prop, rowid);
    ASSERT_EQ(t.put(prop, rowid), want);
    if (want == 0) byWalked[walked(leafKey(prop, rowid))] = {prop, rowid};
  }
  t.s.commit();
  EXPECT_TRUE(marksOf(t, trid).empty());

  // Marked: inserts until the root splits once more, so that one split
  // went through every level.
  cxSetSplitMarking(t.ctx(), true);
  auto leafCount = [&] {
    size_t n = 0;
    for (const BlockInfo& b : t.blocks()) n += b.leaf ? 1 : 0;
    return n;
  };
  const size_t leavesBefore = leafCount();
  const int depthBefore = t.depth();
  trid = t.s.begin();
  for (int i = 0; quickDepth(t) == depthBefore; ++i) {
    ASSERT_LT(i, 20000);
    const Bytes prop = proper(text(i, Order::Random, rng));
    const int64_t rowid = rowidFor(rng, 1, 1000 + i);
    const int want = m.put(prop, rowid);
    ASSERT_EQ(t.put(prop, rowid), want);
    if (want == 0) byWalked[walked(leafKey(prop, rowid))] = {prop, rowid};
  }
  t.s.commit();
  // Every split starts at a leaf and makes one more leaf.
  const size_t leavesAfter = leafCount();
  std::vector<Mark> marks = marksOf(t, trid);
  ASSERT_EQ(marks.size(), 2 * (leavesAfter - leavesBefore));
  for (size_t i = 0; i < marks.size(); i += 2) {
    // Kind 4 before, kind 5 after, the same operation and record.
    EXPECT_EQ(marks[i].kind, TM_SP_LOGOP);
    EXPECT_EQ(marks[i + 1].kind, TM_SP_LOGOP_LAST);
    EXPECT_EQ(marks[i].opId, marks[i + 1].opId);
    EXPECT_TRUE(marks[i].record == marks[i + 1].record);
    if (i > 0) {
      EXPECT_GT(marks[i].opId, marks[i - 2].opId);
    }
    int32_t area = 0;
    const std::vector<DBKEY> path = pathOf(marks[i], &area);
    EXPECT_EQ(area, kType2);
    // The descent from the root to the leaf that split, every level.
    ASSERT_EQ(static_cast<int>(path.size()), depthBefore);
    EXPECT_EQ(path.front(), t.root);
    for (DBKEY d : path) EXPECT_EQ(t.chainAndType(d).second, IDXBLK);
  }
  expectSame(t, m);

  // Removals that free leaves are marked too, each path ending at a leaf
  // that went to the free chain: a run of entries in key order, longer
  // than several leaves, goes.
  const std::vector<Bytes> inOrder = m.forward();
  trid = t.s.begin();
  for (size_t i = inOrder.size() / 3; i < inOrder.size() / 3 + 150; ++i) {
    const auto& [prop, rowid] = byWalked.at(inOrder[i]);
    ASSERT_EQ(t.remove(prop, rowid), m.remove(prop, rowid));
  }
  t.s.commit();
  const size_t leavesLeft = leafCount();
  marks = marksOf(t, trid);
  ASSERT_LT(leavesLeft, leavesAfter);
  // Each removal that empties a leaf frees that one leaf.
  EXPECT_EQ(marks.size(), 2 * (leavesAfter - leavesLeft));
  for (size_t i = 0; i + 1 < marks.size(); i += 2) {
    EXPECT_EQ(marks[i].kind, TM_SP_LOGOP);
    EXPECT_EQ(marks[i + 1].kind, TM_SP_LOGOP_LAST);
    EXPECT_TRUE(marks[i].record == marks[i + 1].record);
    int32_t area = 0;
    const std::vector<DBKEY> path = pathOf(marks[i], &area);
    ASSERT_EQ(static_cast<int>(path.size()), t.depth());
    EXPECT_EQ(path.front(), t.root);
    EXPECT_EQ(t.chainAndType(path.back()).first, FREECHN) << "the removal's leaf was freed";
  }
  expectSame(t, m);
  cxSetSplitMarking(t.ctx(), false);
}

TEST(CxTree, RollbackToASavePointBetweenSplitsKeepsWhatCameBefore) {
  // Marked splits of several levels before and after a save point: the
  // rollback to it gives back the walk at the save point, every block
  // sound, and the rest of the transaction commits.
  UndoGiven undo;
  Tree t(true);
  Model m(true);
  std::mt19937 rng(606);
  cxSetSplitMarking(t.ctx(), true);
  auto batch = [&](int from, int n, Model* model) {
    for (int i = from; i < from + n; ++i) {
      const Bytes prop = proper(text(i, Order::Random, rng));
      const int64_t rowid = rowidFor(rng, 2, 1 + i);
      const int want = model->put(prop, rowid);
      ASSERT_EQ(t.put(prop, rowid), want);
    }
  };
  t.s.begin();
  batch(0, 900, &m);
  t.s.commit();
  const int depth0 = t.depth();
  t.s.begin();
  batch(1000, 700, &m);
  const int depth1 = t.depth();
  const std::vector<Bytes> atMark = m.forward();
  int32_t sp = 7;
  ASSERT_EQ(tmMarkSavePoint(t.ctx(), &sp, TM_SP_MARK, nullptr, 0, 0), 0);
  Model scratch = m;
  for (int round = 0; round < 3 || quickDepth(t) == depth1; ++round) {
    ASSERT_LT(round, 40);
    batch(3000 + 700 * round, 700, &scratch);
  }
  EXPECT_GT(t.depth(), depth0);
  tmrej(t.ctx(), 0, &sp);
  std::vector<Bytes> fromBlocks;
  t.blocks(&fromBlocks);
  EXPECT_TRUE(fromBlocks == atMark) << fromBlocks.size() << " / " << atMark.size();
  EXPECT_TRUE(t.walk(true) == atMark);
  t.s.commit();
  expectSame(t, m);
  cxSetSplitMarking(t.ctx(), false);
}

namespace {

// The leaf entries (full key and tag) of the index as its extent file
// holds them, read with plain file reads from the root down: the reader
// knows the block and entry layouts only, nothing of the buffer pool.
bool walkFile(int fd, int32_t blockSize, int recbits, DBKEY dbkey, int depth,
              std::vector<Bytes>* out) {
  if (depth > CX_MAX_LEVELS) return false;
  Bytes b(static_cast<size_t>(blockSize));
  const off_t at = static_cast<off_t>(dbkey >> recbits) * blockSize;
  if (::pread(fd, b.data(), b.size(), at) != static_cast<ssize_t>(b.size())) return false;
  if ((b[4] & 0x3f) != IDXBLK) return false;
  uint16_t headerSize = 0;
  std::memcpy(&headerSize, b.data() + 18, 2);
  idxblk ix;
  std::memcpy(&ix, b.data() + headerSize, sizeof ix);
  const uint8_t* p = b.data() + headerSize + IDX_HEADER;
  const uint8_t* end = p + ix.ih_lnent;
  if (end > b.data() + b.size()) return false;
  Bytes full;
  while (p < end) {
    cxEntryFields f{};
    if (cxEntryMeasure(p, end, &f) != 0) return false;
    full.resize(static_cast<size_t>(f.cs));
    full.insert(full.end(), p + f.hs, p + f.hs + f.ks);
    const uint8_t* info = p + f.hs + f.ks;
    if (ix.ih_bot) {
      // Tags: a list of up to 32, or a count byte and a 256-bit map.
      std::vector<int> tags;
      if (f.is == CX_MAP_SIZE) {
        for (int t = 0; t < 256; ++t)
          if (info[1 + t / 8] & (1 << (t % 8))) tags.push_back(t);
      } else {
        tags.assign(info, info + f.is);
      }
      for (int t : tags) {
        Bytes w = full;
        w.push_back(static_cast<uint8_t>(t));
        out->push_back(w);
      }
    } else {
      uint64_t child = 0;
      for (int i = 0; i < f.is; ++i) child = (child << 8) | info[i];
      const DBKEY c = f.is == 8 ? static_cast<DBKEY>(child) : static_cast<int32_t>(child);
      if (!walkFile(fd, blockSize, recbits, c, depth + 1, out)) return false;
    }
    p += f.hs + f.ks + f.is;
  }
  return true;
}

}  // namespace

TEST(CxTree, ANewProcessReadsTheCommittedIndexFromItsFile) {
  // After commit and the checkpoint that writes the pool's blocks, another
  // process that reads only the area's extent file finds the model's
  // entries in order.
  for (bool unique : {false, true}) {
    SCOPED_TRACE(unique ? "unique" : "not unique");
    Tree t(unique);
    Model m(unique);
    std::mt19937 rng(unique ? 31 : 32);
    for (int tx = 0; tx < 3; ++tx) {
      t.s.begin();
      for (int i = 0; i < 600; ++i) {
        Bytes prop;
        int64_t rowid = 0;
        if (i % 5 == 4 && m.pick(rng, &prop, &rowid)) {
          ASSERT_EQ(t.remove(prop, rowid), m.remove(prop, rowid));
          m.note(prop, rowid, false);
          continue;
        }
        prop = proper(text(i, Order::Random, rng));
        rowid = rowidFor(rng, 2, 1 + tx * 1000 + i);
        const int want = m.put(prop, rowid);
        ASSERT_EQ(t.put(prop, rowid), want);
        if (want == 0) m.note(prop, rowid, true);
      }
      t.s.commit();
    }
    expectSame(t, m);
    ASSERT_GE(t.depth(), 2);
    bmFlushx(t.ctx(), 1);
    const std::vector<Bytes> want = m.forward();
    const std::string path = t.s.path(kType2);
    const int32_t blockSize = t.s.blockSize();
    const int recbits = t.s.a2->recbits;
    const DBKEY root = t.root;
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      const int fd = ::open(path.c_str(), O_RDONLY);
      std::vector<Bytes> got;
      const bool read = fd >= 0 && walkFile(fd, blockSize, recbits, root, 0, &got);
      if (fd >= 0) ::close(fd);
      const char* verdict = !read ? "unreadable" : got == want ? "same" : "different";
      std::printf("%s %zu\n", verdict, got.size());
    });
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(end.out, "same " + std::to_string(want.size()) + "\n");
  }
}

// Index blocks at dbkeys of 2^31 and beyond, whose separators keep the
// child in 8 bytes. The area's extent file is grown sparse past the block
// of dbkey 2^32 and the area's mark moved to 64 blocks before it, so the
// clusters the index takes from then on lie there, first between 2^31 and
// 2^32 (a child cut to a signed 32-bit value turns negative), then past
// 2^32 (one cut to an unsigned 32-bit value loses its high bytes). Splits
// (the root's too) write such children and every search follows them;
// removals that empty blocks give a first entry its child anew. The tree
// must match the model through the pool and, after a checkpoint, read from
// the file alone.
TEST(CxTree, ChildrenAtDbkeysPastTwoToTheThirtyFirstAreKeptWhole) {
  Tree t;
  bkAreaDesc* a = t.s.a2;
  const int recbits = a->recbits;
  const int32_t bs = t.s.blockSize();
  const int64_t mark = ((int64_t{1} << 32) >> recbits) - 64;  // the new area mark
  const int64_t room = 4096;                                   // blocks from there on
  const std::string path = t.s.path(kType2);
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>((mark + room + 1) * bs)), 0);
  a->extents[0].extlen = (mark + room) * bs;
  a->endDbkey = (mark + room + 1) << recbits;
  uint8_t* ob = nullptr;
  const QP q = t.s.lock(kType2, BK_AREA_OBJBLOCK, BM_EXCL, &ob);
  OBJBLK* o = bkObjBlk(a, ob);
  o->hiWaterBlock = mark - 1;
  o->totalBlocks = mark + room;
  a->hiWaterBlock = mark - 1;
  bmMarkModified(t.ctx(), q, 0);
  t.s.release(q);

  Model m(false);
  std::mt19937 rng(2147);
  std::vector<std::pair<Bytes, int64_t>> added;
  t.s.begin();
  for (int i = 0; i < 4000; ++i) {
    const Bytes prop = proper(text(i, Order::Random, rng) + text(i, Order::Random, rng));
    const int64_t rowid = rowidFor(rng, 1, 1 + i);
    const int want = m.put(prop, rowid);
    ASSERT_EQ(t.put(prop, rowid), want);
    if (want == 0) added.push_back({prop, rowid});
  }
  t.s.commit();
  expectSame(t, m);
  // Children on both sides of 2^32, and the root's among them (a root
  // split after the mark moved).
  int below32 = 0, past32 = 0, rootWide = 0;
  for (const BlockInfo& b : t.blocks()) {
    if (b.leaf) continue;
    cxBlockHandle h{};
    ASSERT_EQ(cxGetIndexBlock(t.ctx(), &h, kType2, b.dbkey, BM_SHARE), 0);
    for (const BlockEntry& e : blockEntries(h.ixblk)) {
      if (e.child < (DBKEY{1} << 31)) continue;
      EXPECT_EQ(e.infoSize, 8) << e.child;
      ++(e.child < (DBKEY{1} << 32) ? below32 : past32);
      rootWide += b.dbkey == t.root;
    }
    t.s.release(h.buffer);
  }
  EXPECT_GE(t.depth(), 3);
  EXPECT_GT(below32, 10);
  EXPECT_GT(past32, 10);
  EXPECT_GT(rootWide, 0);
  for (const auto& [prop, rowid] : added) ASSERT_EQ(t.get(prop, rowid), 0) << hex(prop);

  // Most of it removed, in key order from the lowest: blocks empty and go.
  std::sort(added.begin(), added.end());
  t.s.begin();
  for (size_t i = 0; i < added.size() * 4 / 5; ++i) {
    ASSERT_EQ(t.remove(added[i].first, added[i].second), m.remove(added[i].first, added[i].second));
  }
  t.s.commit();
  expectSame(t, m);
  for (size_t i = added.size() * 4 / 5; i < added.size(); ++i) {
    ASSERT_EQ(t.get(added[i].first, added[i].second), 0) << hex(added[i].first);
  }

  bmFlushx(t.ctx(), 1);
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::vector<Bytes> fromFile;
  EXPECT_TRUE(walkFile(fd, bs, recbits, t.root, 0, &fromFile));
  ::close(fd);
  EXPECT_TRUE(fromFile == m.forward()) << fromFile.size() << " read, " << m.size() << " expected";
}

// An insert knows that the delete chain is empty from the object block's
// buffer and update counter as they were when it last saw the chain empty,
// without locking the object block. That fact must go with every change of
// the object block: the block a split takes, the block a removal frees, a
// block freed by a rollback, and a leaf of delete holders joining the
// chain, which the next inserts must then purge as before. Oracles: with
// verification on, the object block read under its lock at every trusted
// fact; the chain lengths and chain bytes; the model walk; and whether each
// insert trusted the fact or read the block, which follows from what the
// insert before it changed.
TEST(CxTree, AnEmptyDeleteChainIsTrustedOnlyWhileTheObjectBlockStaysAsSeen) {
  UndoGiven undo;
  const ChainsVerified verified;
  Tree t(true);
  Model m(true);
  std::mt19937 rng(4242);
  std::map<Bytes, std::pair<Bytes, int64_t>> byFullKey;  // leaf key -> key proper, rowid
  int serial = 0;
  // One ascending key by user 0: 'h' when the insert trusted the kept fact,
  // 'r' when it read the object block.
  auto putNext = [&]() {
    const cxDeleteChainStats before = cxDeleteChainCounts();
    const Bytes prop = proper(text(serial, Order::Ascending, rng));
    const int64_t rowid = 1 + serial++;
    EXPECT_EQ(m.put(prop, rowid), 0);
    EXPECT_EQ(t.put(prop, rowid), 0);
    byFullKey[leafKey(prop, rowid).key] = {prop, rowid};
    const cxDeleteChainStats after = cxDeleteChainCounts();
    const int64_t hits = after.hits - before.hits, reads = after.reads - before.reads;
    EXPECT_EQ(hits + reads, 1);
    return hits == 1 ? 'h' : 'r';
  };
  auto freeLength = [&] { return t.chainLength(FREECHN); };
  const int64_t mismatchesBefore = cxDeleteChainCounts().mismatches;

  // Inserts: the one after a split (a block taken from the free chain)
  // reads, the one after an insert that changed no object block trusts.
  t.s.begin();
  EXPECT_EQ(putNext(), 'r');
  int splits = 0, trusted = 0;
  for (int i = 0; i < 400; ++i) {
    const size_t blocks = t.blocks().size();
    const int64_t free = freeLength();
    const char how = putNext();
    (void)how;
    const bool changed = t.blocks().size() != blocks || freeLength() != free;
    splits += changed;
    const char next = putNext();
    trusted += next == 'h';
    EXPECT_EQ(next, changed ? 'r' : 'h') << "insert " << serial;
    if (::testing::Test::HasFailure()) return;
  }
  t.s.commit();
  EXPECT_GE(splits, 5);
  EXPECT_GE(trusted, 100);

  auto leaves = [&] {
    std::vector<BlockInfo> v;
    for (const BlockInfo& b : t.blocks())
      if (b.leaf) v.push_back(b);
    return v;
  };
  auto keysOf = [&](const BlockInfo& leaf) {
    std::vector<std::pair<Bytes, int64_t>> v;
    for (const Bytes& k : leaf.keys)
      if (byFullKey.count(k)) v.push_back(byFullKey[k]);
    return v;
  };

  // A removal that frees a leaf: the next insert reads.
  {
    const std::vector<BlockInfo> ls = leaves();
    ASSERT_GE(ls.size(), 4u);
    const BlockInfo victim = ls[1];
    const auto keys = keysOf(victim);
    ASSERT_GE(keys.size(), 2u);
    t.s.begin();
    for (size_t i = 0; i + 1 < keys.size(); ++i) {
      ASSERT_EQ(t.remove(keys[i].first, keys[i].second), 0);
      m.remove(keys[i].first, keys[i].second);
    }
    putNext();
    EXPECT_EQ(putNext(), 'h');
    ASSERT_EQ(t.remove(keys.back().first, keys.back().second), 0);
    m.remove(keys.back().first, keys.back().second);
    EXPECT_EQ(t.chainAndType(victim.dbkey).first, FREECHN) << "the leaf was freed";
    EXPECT_EQ(putNext(), 'r');
    EXPECT_EQ(putNext(), 'h');
    t.s.commit();
    expectSame(t, m);
  }

  // A rollback that frees the leaves its inserts made: the next insert
  // reads.
  {
    const Model saved = m;
    const int savedSerial = serial;
    const size_t blocksBefore = t.blocks().size();
    t.s.begin();
    while (t.blocks().size() < blocksBefore + 2) putNext();
    // The fact is fresh again once an insert changed nothing.
    char how = 'r';
    for (int i = 0; i < 50 && how != 'h'; ++i) how = putNext();
    ASSERT_EQ(how, 'h');
    tmrej(t.ctx(), 0, nullptr);
    ASSERT_EQ(tmend(t.ctx(), TM_REJECT, nullptr, 0), 0);
    m = saved;
    EXPECT_LT(t.blocks().size(), blocksBefore + 2) << "the rollback freed blocks";
    expectSame(t, m);
    t.s.begin();
    EXPECT_EQ(putNext(), 'r');
    EXPECT_EQ(putNext(), 'h');
    t.s.commit();
    (void)savedSerial;
  }

  // A leaf of another transaction's delete holders joins the chain: the
  // next insert reads it, purges nothing while that transaction lives, and
  // once it has ended the leaf is purged and freed.
  {
    const std::vector<BlockInfo> ls = leaves();
    ASSERT_GE(ls.size(), 4u);
    const BlockInfo victim = ls[2];
    const auto keys = keysOf(victim);
    ASSERT_EQ(keys.size(), victim.keys.size());
    t.s.begin(0);
    putNext();
    EXPECT_EQ(putNext(), 'h');
    t.s.begin(1);
    for (const auto& [prop, rowid] : keys) {
      LeafKey k = leafKey(prop, rowid);
      cxIndexOp o = t.op(k, CX_OP_HOLDER);
      ASSERT_EQ(cxRemove(t.s.as(1), &o), 0);
    }
    EXPECT_EQ(t.chainAndType(victim.dbkey).first, LOCKCHN);
    EXPECT_EQ(t.chainLength(LOCKCHN), 1);
    EXPECT_EQ(putNext(), 'r');
    EXPECT_EQ(putNext(), 'r') << "a chain seen holding a block is no fact";
    EXPECT_EQ(t.chainLength(LOCKCHN), 1);
    t.s.commit(0);
    t.s.commit(1);
    for (const auto& [prop, rowid] : keys) m.remove(prop, rowid);
    t.s.begin(0);
    EXPECT_EQ(putNext(), 'r');
    EXPECT_EQ(t.chainLength(LOCKCHN), 0) << "the insert purged the chain";
    EXPECT_EQ(t.chainAndType(victim.dbkey).first, FREECHN);
    putNext();
    EXPECT_EQ(putNext(), 'h');
    t.s.commit(0);
    expectSame(t, m);
  }
  EXPECT_EQ(cxDeleteChainCounts().mismatches, mismatchesBefore);
}

// A remove measures the entry it takes out against the entries' end, which
// a damaged ih_lnent must not carry past the block: here the block sits in
// a heap buffer of exactly its data length (an address-sanitizer build sees
// any read past it) and its entry claims more key bytes than the buffer
// holds. The remove is refused before anything is logged, and the block in
// the pool stays as it was.
TEST(CxTree, ARemoveMeasuresItsEntryInsideTheBlock) {
  Tree t;
  t.s.begin();
  ASSERT_EQ(t.put(proper("k1000"), 1), 0);
  t.s.commit();
  daktest::ForkedEnd end = daktest::forkChild([&] {
    t.s.env().echo = true;
    t.s.begin();
    cxBlockHandle h{};
    cxGetIndexBlock(t.ctx(), &h, kType2, t.root, BM_EXCL);
    const Bytes before(reinterpret_cast<uint8_t*>(h.ixblk),
                       reinterpret_cast<uint8_t*>(h.ixblk) + h.dataLength);
    constexpr int32_t kLength = IDX_HEADER + 40;
    std::vector<uint8_t> copy(before.begin(), before.begin() + kLength);
    idxblk* ix = reinterpret_cast<idxblk*>(copy.data());
    ix->ih_lnent = 0x7000;
    copy[IDX_HEADER] = 0;                 // cs
    copy[IDX_HEADER + 1] = 200;           // ks: past the buffer's end
    copy[IDX_HEADER + 2] = 1;             // is
    cxEntryPosition pos{};
    pos.dbkey = h.dbkey;
    pos.buffer = h.buffer;
    pos.block = h.block;
    pos.ixblk = ix;
    pos.dataLength = kLength;
    pos.entry = copy.data() + IDX_HEADER;
    const uint8_t k[] = {0, 0, 0, 1};
    pos.key = k;
    pos.keyLength = 3;
    pos.rowidSize = CX_ROWID3;
    pos.infoSize = 1;
    pos.flags = CX_OP_TAGS;
    const cxIndexDesc desc{kType2, kIndex, t.root, t.obj};
    std::printf("rc %d\n", cxRemoveEntry(t.ctx(), &pos, &desc, 0));
    const bool same = std::equal(before.begin(), before.end(), reinterpret_cast<uint8_t*>(h.ixblk));
    std::printf("block %s\n", same ? "kept" : "changed");
    t.s.release(h.buffer);
  });
  EXPECT_EQ(end.status, 0) << end.out;
  EXPECT_NE(end.out.find("rc -1\n"), std::string::npos) << end.out;
  EXPECT_NE(end.out.find("block kept\n"), std::string::npos) << end.out;
}

// The rows of one key with 40 rowids sharing their leading bytes are one
// entry with a 40-tag map; its count byte damaged to say 33. Removing one
// row turned the map into a list of its lowest 32 tags as the count byte
// had it (33 less the one removed), so 7 other rows were no longer in the
// index and the remove answered done. The bits decide: the map stays a
// map and every other row is still found.
TEST(CxTree, ARemoveFromAMapWithADamagedCountKeepsEveryOtherRow) {
  Tree t;
  const Bytes key = proper("mapped");
  std::set<Bytes> model;
  t.s.begin();
  for (int64_t rowid = 0x400; rowid < 0x400 + 40; ++rowid) {
    ASSERT_EQ(t.put(key, rowid), 0);
    model.insert(walked(leafKey(key, rowid)));
  }
  t.s.commit();
  cxBlockHandle h{};
  cxGetIndexBlock(t.ctx(), &h, kType2, t.root, BM_EXCL);
  ASSERT_EQ(h.ixblk->ih_bot, 1) << "one leaf, the root";
  uint8_t* const first = reinterpret_cast<uint8_t*>(h.ixblk) + IDX_HEADER;
  const uint8_t* const end = first + h.ixblk->ih_lnent;
  uint8_t* map = nullptr;
  for (uint8_t* e = first; e < end;) {
    cxEntryFields f{};
    ASSERT_EQ(cxEntryMeasure(e, end, &f), 0);
    if (f.is == CX_MAP_SIZE) map = e + f.hs + f.ks;
    e += f.hs + f.ks + f.is;
  }
  ASSERT_NE(map, nullptr) << "the key's rows in one map";
  ASSERT_EQ(map[0], 40);
  map[0] = 33;
  bmMarkModified(t.ctx(), h.buffer, 0);
  t.s.release(h.buffer);
  t.s.begin();
  ASSERT_EQ(t.remove(key, 0x400 + 9), 0);
  t.s.commit();
  model.erase(walked(leafKey(key, 0x400 + 9)));
  const std::vector<Bytes> got = t.walk(true);
  EXPECT_EQ(std::set<Bytes>(got.begin(), got.end()), model);
  EXPECT_EQ(got.size(), model.size());
}

// An insert's note is logged before its handler makes the change, and a
// handler that refuses the note (a damaged entries' length, a place
// outside the entries, a tag for no entry) ended the process with the note
// already in the log. The writer refuses such a position first: -1 with
// nothing logged and the block as it was. Each case runs in a child, on
// the one leaf of a small tree.
TEST(CxTree, AnInsertPlacedOutsideTheEntriesIsRefusedBeforeItIsLogged) {
  struct Case {
    const char* what;
    int lnent;   // kKeep, or the damaged entries' length (kPastData: one past the data)
    int offset;  // the position's entry from the entries' start; kAtEnd: the entries' end
    int tagAdd;
  };
  constexpr int kKeep = -1000, kPastData = -1001, kAtEnd = -1002;
  const Case cases[] = {
      {"negative entries' length", -4, 0, 0},
      {"entries' length past the data", kPastData, 0, 0},
      {"place past the entries' end", kKeep, 5000, 0},
      {"place before the entries", kKeep, -3, 0},
      {"a tag for no entry", kKeep, kAtEnd, 1},
      {"sound: a new entry at the end", kKeep, kAtEnd, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tree t;
    t.s.begin();
    ASSERT_EQ(t.put(proper("k1000"), 1), 0);
    t.s.commit();
    daktest::ForkedEnd end = daktest::forkChild([&] {
      t.s.env().echo = true;
      t.s.begin();
      cxBlockHandle h{};
      cxGetIndexBlock(t.ctx(), &h, kType2, t.root, BM_EXCL);
      uint8_t* const first = reinterpret_cast<uint8_t*>(h.ixblk) + IDX_HEADER;
      const int lnent = h.ixblk->ih_lnent;
      if (c.lnent == kPastData) {
        h.ixblk->ih_lnent = static_cast<int16_t>(h.dataLength - IDX_HEADER + 1);
      } else if (c.lnent != kKeep) {
        h.ixblk->ih_lnent = static_cast<int16_t>(c.lnent);
      }
      const Bytes before(h.block, h.block + t.s.blockSize());
      LeafKey k = leafKey(proper("k2000"), 1);
      Bytes kb = k.key;
      kb.push_back(k.tag);
      cxEntryPosition pos{};
      pos.dbkey = h.dbkey;
      pos.buffer = h.buffer;
      pos.block = h.block;
      pos.ixblk = h.ixblk;
      pos.dataLength = h.dataLength;
      pos.entry = first + (c.offset == kAtEnd ? lnent : c.offset);
      pos.key = kb.data();
      pos.keyLength = static_cast<int>(k.key.size());
      pos.rowidSize = k.rowidSize;
      pos.infoSize = 1;
      pos.flags = CX_OP_TAGS;
      const cxIndexDesc desc{kType2, kIndex, t.root, t.obj};
      notecheck::NoteCheck check({RL_CXINS});
      std::printf("rc %d\n", cxInsertEntry(t.ctx(), &pos, c.tagAdd, &desc, 0));
      std::printf("notes %zu\n", check.codes().size());
      std::printf("block %s\n",
                  std::equal(before.begin(), before.end(), h.block) ? "kept" : "changed");
      std::fflush(stdout);
      daktest::childExit(0);
    });
    EXPECT_EQ(end.status, 0) << end.out;
    const bool sound = c.lnent == kKeep && c.offset == kAtEnd && !c.tagAdd;
    EXPECT_NE(end.out.find(sound ? "rc 0\n" : "rc -1\n"), std::string::npos) << end.out;
    EXPECT_NE(end.out.find(sound ? "notes 1\n" : "notes 0\n"), std::string::npos) << end.out;
    EXPECT_NE(end.out.find(sound ? "block changed\n" : "block kept\n"), std::string::npos) << end.out;
  }
}

// An insert into a leaf whose entries' length is damaged (negative: the
// search sees no entries and the room check finds room) is refused by the
// writer with nothing logged, and the tree stops (17881) rather than
// answer an insert that was never made.
TEST(CxTree, AnInsertTheLeafCannotTakeStopsWithNothingLogged) {
  Tree t;
  t.s.begin();
  ASSERT_EQ(t.put(proper("k1000"), 1), 0);
  t.s.commit();
  daktest::ForkedEnd end = daktest::forkChild([&] {
    t.s.env().echo = true;
    cxBlockHandle h{};
    cxGetIndexBlock(t.ctx(), &h, kType2, t.root, BM_EXCL);
    h.ixblk->ih_lnent = -4;
    t.s.release(h.buffer);
    t.s.begin();
    notecheck::NoteCheck check({RL_CXINS});
    std::printf("put %d\n", t.put(proper("k2000"), 1));
    std::printf("SURVIVED, notes %zu\n", check.codes().size());
  });
  EXPECT_EQ(end.status, 2) << end.out;
  EXPECT_NE(end.out.find("MSG 17881"), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find("MSG 14044"), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find("SURVIVED"), std::string::npos) << end.out;
}

// The searched entry can be found in a leaf whose entry before it claims
// more shared bytes than the key before that has (a damaged cs): the search
// decides by the matched count alone, but the key the remove logs cannot be
// rebuilt. The remove stops (17919) instead of answering a remove that did
// not happen as done, and the entry is still there.
TEST(CxTree, ARemoveWhoseEntryCannotBeTakenOutIsNeverAnsweredAsDone) {
  Tree t;
  const Bytes props[] = {proper("k1000"), proper("k1001"), proper("k1002")};
  t.s.begin();
  for (const Bytes& p : props) ASSERT_EQ(t.put(p, 1), 0);
  t.s.commit();
  daktest::ForkedEnd end = daktest::forkChild([&] {
    t.s.env().echo = true;
    cxBlockHandle h{};
    cxGetIndexBlock(t.ctx(), &h, kType2, t.root, BM_EXCL);
    // The entry of the middle key shares more than the key before it holds.
    uint8_t* const first = reinterpret_cast<uint8_t*>(h.ixblk) + IDX_HEADER;
    uint8_t* const stop = first + h.ixblk->ih_lnent;
    const Bytes middle = leafKey(props[1], 1).key;
    Bytes full;
    bool damaged = false;
    for (uint8_t* e = first; e < stop && !damaged;) {
      cxEntryFields f{};
      CHILD_CHECK(cxEntryMeasure(e, stop, &f) == 0 && f.hs == CX_SHORT_HS);
      full.resize(static_cast<size_t>(f.cs));
      full.insert(full.end(), e + f.hs, e + f.hs + f.ks);
      if (full == middle) {
        e[0] = 200;
        damaged = true;
      }
      e += f.hs + f.ks + f.is;
    }
    CHILD_CHECK(damaged);
    bmMarkModified(t.ctx(), h.buffer, 0);
    t.s.release(h.buffer);
    t.s.begin();
    std::printf("removed %d\n", t.remove(props[2], 1));
    std::printf("still there %d\n", t.get(props[2], 1) == 0);
    std::printf("SURVIVED\n");
  });
  EXPECT_EQ(end.status, 2) << end.out;
  EXPECT_NE(end.out.find("MSG 17919"), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find("SURVIVED"), std::string::npos) << end.out;
}

// A leaf emptied by a remove is freed and its parent's entry for it taken
// out. When the parent's entry cannot be taken out (its key cannot be
// rebuilt: here it shares more bytes than the key before it holds), the
// remove stops (17919): answered as done, it left the parent naming a
// block already on the free chain, for the next split to take while the
// tree still reaches it.
TEST(CxTree, AParentEntryThatCannotBeTakenOutStopsTheBlockRemoval) {
  Tree t;
  std::vector<Bytes> props;
  ASSERT_NO_FATAL_FAILURE(putThreeHundred(t, &props));
  ASSERT_EQ(t.depth(), 2);
  BlockInfo last{};
  for (const BlockInfo& b : t.blocks()) {
    if (b.leaf) last = b;  // the rightmost: the leftmost never empties
  }
  std::vector<Bytes> in;
  for (const Bytes& p : props) {
    if (std::count(last.keys.begin(), last.keys.end(), leafKey(p, 1).key)) in.push_back(p);
  }
  ASSERT_EQ(in.size(), last.keys.size());
  daktest::ForkedEnd end = daktest::forkChild([&] {
    t.s.env().echo = true;
    cxBlockHandle h{};
    cxGetIndexBlock(t.ctx(), &h, kType2, t.root, BM_EXCL);
    uint8_t* const first = reinterpret_cast<uint8_t*>(h.ixblk) + IDX_HEADER;
    uint8_t* const stop = first + h.ixblk->ih_lnent;
    bool damaged = false;
    for (uint8_t* e = first; e < stop && !damaged;) {
      cxEntryFields f{};
      CHILD_CHECK(cxEntryMeasure(e, stop, &f) == 0 && f.hs == CX_SHORT_HS);
      DBKEY child = 0;
      cxDbkeyGet(e, &child);
      if (child == last.dbkey) {
        CHILD_CHECK(f.cs < 200);
        e[0] = 200;
        damaged = true;
      }
      e += f.hs + f.ks + f.is;
    }
    CHILD_CHECK(damaged);
    bmMarkModified(t.ctx(), h.buffer, 0);
    t.s.release(h.buffer);
    t.s.begin();
    for (const Bytes& p : in) std::printf("removed %d\n", t.remove(p, 1));
    std::printf("SURVIVED, freed leaf on chain %d\n", t.chainAndType(last.dbkey).first);
  });
  EXPECT_EQ(end.status, 2) << end.out;
  EXPECT_NE(end.out.find("MSG 17919"), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find("SURVIVED"), std::string::npos) << end.out;
}

}  // namespace cxtree_test
