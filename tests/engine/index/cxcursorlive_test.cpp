// Cursors left open while the tree changes under them: several cursors,
// each on its own bracket (or none), step forward and backward, past
// either end and back, between inserts and removes that split leaves and
// free them, the removal of the very entry a cursor stands on (and its row
// made again under another rowid), exact finds of rows present and just
// removed, and transactions that are committed or rolled back; in a unique
// index also with removes that leave delete holders. The oracle
// is a std::set of (full key and tag) in byte order, the index's order,
// and a cursor's place in it: on an entry, or half a rowid after or before
// one (after or before every rowid of the key in a unique index, whose
// moves fill the whole rowid part). Keys are texts over two or three
// letters, many of them prefixes of one another, with now and then the
// longest key the index takes; rowids of both forms, neighbours sharing an
// entry as tags. After every transaction the block walk from the root,
// which checks every block, equals the model.
#include <algorithm>
#include <optional>
#include <random>
#include <set>

#include "cxtreetest.h"
#include "engine/env/usrctl.h"
#include "engine/index/cxcursor.h"
#include "engine/index/cxfree.h"
#include "engine/index/cxtreeint.h"
#include "engine/log/rlundo.h"

using namespace dak;
using namespace cxtreetest;

// Its own namespace: the folder's test files are compiled as one unit.
namespace cxcursorlive_test {

namespace {

struct Entry {
  Bytes walked;  // full key and tag
  Bytes proper;
  int64_t rowid;
  bool operator<(const Entry& o) const { return walked < o.walked; }
};
Entry entryOf(const Bytes& prop, int64_t rowid) { return {walked(leafKey(prop, rowid)), prop, rowid}; }
using Model = std::set<Entry>;


// The longest text whose key proper the index takes (the largest key less
// the 8 bytes of the widest rowid part, less the index number and the
// terminator).
int longestText(Tree& t) { return cxtree::maxKeySize(t.ctx()) - 8 - 5; }

// Texts over a few letters, each written five times (so that a leaf holds
// few and the tree grows deep): short ones are prefixes of one another;
// one in sixteen is the longest (or one shorter), a prefix of the other.
std::string randomText(std::mt19937& rng, int longest, int letters) {
  if (rng() % 16 == 0) return std::string(static_cast<size_t>(longest - static_cast<int>(rng() % 2)), 'a');
  std::string s;
  const int len = static_cast<int>(rng() % 10);
  for (int i = 0; i < len; ++i) s += std::string(5, static_cast<char>('a' + rng() % static_cast<unsigned>(letters)));
  return s;
}

// Rowids of one byte (their 3-byte part all zeros), spread ones, and with
// `wide` the 64-bit form.
int64_t randomRowid(std::mt19937& rng, bool wide) {
  const int64_t low = 1 + static_cast<int64_t>(rng() % 4 == 0 ? rng() % 255 : rng() % 5000000);
  return wide && rng() % 3 == 0 ? (int64_t{1} << 31) + low : low;
}

// Whether a walked entry (full key and tag) is a delete holder: no key
// proper of these tests holds 0x80, so a 64-bit form's mark stands eight
// bytes before the tag.
bool isHolder(const Bytes& w) {
  const size_t n = w.size() - 1;
  const int size = n >= CX_ROWID8 && w[n - CX_ROWID8] == CX_ROWID64_MARK ? CX_ROWID8 : CX_ROWID3;
  return cxIsHolder(w.data() + n - size, size);
}

// Where a cursor stands in the model.
enum class Side { On, After, Before };

struct Live {
  cxCursorId id = CX_NO_CURSOR;
  dsmKey low{}, high{};
  bool bounded = false;
  Bytes from, to;  // the bracket's key propers, both included, when bounded
  std::optional<Entry> at;
  Side side = Side::On;

  bool inside(const Entry& e) const { return !bounded || (e.proper >= from && e.proper <= to); }
};

class Churn {
 public:
  Churn(bool unique, bool wide, bool holders, int letters, uint32_t seed)
      : t_(unique), unique_(unique), wide_(wide), holders_(holders), letters_(letters), rng_(seed) {
    longest_ = longestText(t_);
  }
  ~Churn() {
    for (Live& c : cursors_) cxDeactivateCursor(t_.ctx(), &c.id);
  }

  void go(int fill, int transactions, int opsPer, int minDepth) {
    cursors_.resize(3);
    // A tree of several levels before the cursors open.
    t_.s.begin();
    for (int i = 0; i < fill && !::testing::Test::HasFatalFailure(); ++i) insert(cursors_[0]);
    t_.s.commit();
    for (int tx = 0; tx < transactions; ++tx) {
      SCOPED_TRACE("transaction " + std::to_string(tx));
      const Model before = m_;
      t_.s.begin();
      for (int op = 0; op < opsPer && !::testing::Test::HasFatalFailure(); ++op) {
        const int what = static_cast<int>(rng_() % 20);
        Live& c = cursors_[rng_() % cursors_.size()];
        if (what < 8) {
          step(c, rng_() % 2 == 0);
        } else if (what < 14) {
          insert(c);
        } else if (what < 16) {
          remove(c);
        } else if (what < 17) {
          remake(c);
        } else if (what < 18) {
          exactFind();
        } else {
          find(c, rng_() % 2 == 0);
        }
      }
      if (::testing::Test::HasFatalFailure()) return;
      if (rng_() % 3 == 0) {
        tmrej(t_.ctx(), 0, nullptr);
        ASSERT_EQ(tmend(t_.ctx(), TM_REJECT, nullptr, 0), 0);
        m_ = before;
        ++rollbacks_;
      } else {
        t_.s.commit();
      }
      std::vector<Bytes> fromBlocks;
      t_.blocks(&fromBlocks);
      // Delete holders stay in the blocks until a purge; no step returns one.
      std::erase_if(fromBlocks, isHolder);
      std::vector<Bytes> want;
      for (const Entry& e : m_) want.push_back(e.walked);
      ASSERT_TRUE(fromBlocks == want) << "the block walk differs from the model";
    }
    // Every kind of event met.
    EXPECT_GE(t_.depth(), minDepth);
    EXPECT_GT(rollbacks_, 0);
    EXPECT_GT(ends_, 20);
    EXPECT_GT(steps_, 200);
    EXPECT_GT(removedUnder_, 10);
  }

 private:
  // With holders, a unique index's removes leave the transaction's delete
  // holder in the key's place, as the entry layer's deletes do.
  uint32_t removeFlags() const { return holders_ ? CX_OP_HOLDER : 0; }

  Bytes randomProper() { return proper(randomText(rng_, longest_, letters_)); }

  // A new bracket for the cursor and the find of its first or last entry.
  void find(Live& c, bool first) {
    // A find that meets a holder first goes on only with a high key.
    c.bounded = holders_ || rng_() % 3 != 0;
    if (c.bounded) {
      c.from = randomProper();
      c.to = randomProper();
      if (c.to < c.from) std::swap(c.from, c.to);
      c.low = keyOf(t_, c.from);
      c.high = keyOf(t_, c.to, {0xFF, 0xFF, 0x00});
    } else {
      c.low = keyOf(t_, {0, 0, 0, uint8_t(kIndex)});
    }
    int64_t rowid = -7;
    const int rc = cxRowidFind(t_.ctx(), &c.low, c.bounded ? &c.high : nullptr, &c.id, 0, &rowid, 0,
                               first ? CX_FIND_FIRST : CX_FIND_LAST, 0);
    EXPECT_EQ(t_.ctx()->pusrctl->uc_bufStackDepth, 0) << "a find left a buffer locked";
    std::optional<Entry> want;
    auto it = first ? (c.bounded ? m_.lower_bound(keyStart(c.from)) : m_.begin())
                    : (c.bounded ? pastKey(c.to) : m_.end());
    if (!first && it != m_.begin()) --it;
    if (it != m_.end() && c.inside(*it)) want = *it;
    c.at.reset();
    if (!want) {
      EXPECT_EQ(rc, CX_END);
      return;
    }
    ASSERT_EQ(rc, 0) << "find " << (first ? "first" : "last");
    expectOn(c, *want, rowid);
    c.at = want;
    c.side = Side::On;
  }

  // What a step from the cursor's place must return: the model's next
  // entry in the step direction, or none at the bracket's end.
  // The first entry whose walked bytes begin with (or lie above) `prop`,
  // and the first past every entry of `prop`: a key proper ends with its
  // terminator, so its entries are the ones that begin with it.
  static Entry keyStart(const Bytes& prop) { return {prop, prop, 0}; }
  Model::const_iterator pastKey(const Bytes& prop) const {
    auto it = m_.lower_bound(keyStart(prop));
    while (it != m_.end() && it->proper == prop) ++it;
    return it;
  }

  // What a step from the cursor's place must return: the model's next
  // entry in the step direction, or none at the bracket's end. A unique
  // index's moves pass every rowid of the key.
  std::optional<Entry> expected(const Live& c, bool forward) const {
    const Entry& p = *c.at;
    Model::const_iterator it;  // the first entry after the place
    if (unique_ && c.side == Side::After) {
      it = pastKey(p.proper);
    } else if (unique_ && c.side == Side::Before) {
      it = m_.lower_bound(keyStart(p.proper));
    } else if (c.side == Side::After) {
      it = m_.upper_bound(p);
    } else {
      // On the entry, forward, the first above it; from before it, the first
      // at or above it; backward both look below it.
      it = forward && c.side == Side::On ? m_.upper_bound(p) : m_.lower_bound(p);
    }
    if (!forward) {
      if (it == m_.begin()) return std::nullopt;
      --it;
    }
    if (it == m_.end() || !c.inside(*it)) return std::nullopt;
    return *it;
  }

  void step(Live& c, bool forward) {
    if (!c.at) return find(c, forward);
    SCOPED_TRACE(std::string(forward ? "forward" : "backward") + " step from " + hex(c.at->walked) +
                 (c.side == Side::On ? " on it" : c.side == Side::After ? " after it" : " before it"));
    const std::optional<Entry> want = expected(c, forward);
    int64_t rowid = -7;
    const int rc = cxRowidNext(t_.ctx(), &c.id, 0, &rowid, &c.low, c.bounded ? &c.high : nullptr, 0,
                               forward ? CX_FIND_NEXT : CX_FIND_PREV, 0);
    EXPECT_EQ(t_.ctx()->pusrctl->uc_bufStackDepth, 0) << "a step left a buffer locked";
    ++steps_;
    if (!want) {
      ASSERT_EQ(rc, CX_END) << "found " << rowid;
      ++ends_;
      // The end moves the cursor half a rowid on from where the step began.
      // From half a rowid the other way that is the entry's own rowid with
      // the other way's mark, which steps still read as before (after) it;
      // in a unique index the move fills the rowid part whatever it held.
      if (c.side == Side::On || unique_) c.side = forward ? Side::After : Side::Before;
      return;
    }
    ASSERT_EQ(rc, 0) << "want " << hex(want->walked);
    expectOn(c, *want, rowid);
    c.at = want;
    c.side = Side::On;
  }

  void expectOn(Live& c, const Entry& want, int64_t rowid) {
    EXPECT_EQ(rowid, want.rowid);
    const cxcursor* k = cxFindCursor(c.id);
    const int n = int(cxGet16(k->keyBuffer + 2));
    ASSERT_EQ(hex(Bytes(k->keyBuffer + 6, k->keyBuffer + 6 + n + 1)), hex(want.walked));
  }

  // An insert: random, or next to a cursor's entry (the same key, a
  // neighbouring rowid).
  void insert(Live& c) {
    Bytes prop = randomProper();
    int64_t rowid = randomRowid(rng_, wide_);
    if (c.at && rng_() % 2 == 0) {
      prop = c.at->proper;
      if (rng_() % 3 != 0) rowid = std::max<int64_t>(1, c.at->rowid + (rng_() % 2 ? 1 : -1));
    }
    const Entry e = entryOf(prop, rowid);
    bool taken = m_.count(e) > 0;
    if (unique_) {
      const auto at = m_.lower_bound(keyStart(prop));
      taken = at != m_.end() && at->proper == prop;
    }
    ASSERT_EQ(t_.put(prop, rowid), taken ? CX_DUPLICATE : 0) << hex(e.walked);
    if (!taken) m_.insert(e);
  }

  // A remove: often the entry a cursor stands on, or its neighbour.
  void remove(Live& c) {
    if (m_.empty()) return;
    auto it = m_.begin();
    if (c.at && rng_() % 2 == 0) {
      it = m_.lower_bound(*c.at);
      if (it == m_.end()) --it;
      if (it->walked == c.at->walked) ++removedUnder_;
    } else {
      std::advance(it, static_cast<long>(rng_() % m_.size()));
    }
    ASSERT_EQ(t_.remove(it->proper, it->rowid, removeFlags()), 0) << hex(it->walked);
    lastRemoved_ = *it;
    m_.erase(it);
  }

  // The row under a cursor made again under another rowid: its key's
  // entry goes and comes back elsewhere in the key's rowids, in either form.
  void remake(Live& c) {
    if (!c.at || !m_.count(*c.at)) return insert(c);
    const Entry was = *c.at;
    ASSERT_EQ(t_.remove(was.proper, was.rowid, removeFlags()), 0);
    m_.erase(was);
    ++removedUnder_;
    const int64_t rowid = randomRowid(rng_, wide_);
    const Entry e = entryOf(was.proper, rowid);
    const bool taken = unique_ ? m_.lower_bound(keyStart(was.proper)) != pastKey(was.proper) : m_.count(e) > 0;
    ASSERT_EQ(t_.put(was.proper, rowid), taken ? CX_DUPLICATE : 0);
    if (!taken) m_.insert(e);
  }

  // An exact find of a key and rowid: one present, or the one just removed.
  void exactFind() {
    std::optional<Entry> e = lastRemoved_;
    if ((!e || rng_() % 2 == 0) && !m_.empty()) {
      auto it = m_.begin();
      std::advance(it, static_cast<long>(rng_() % m_.size()));
      e = *it;
    }
    if (!e) return;
    dsmKey k = keyOf(t_, e->proper);
    cxCursorId id = CX_NO_CURSOR;
    int64_t rowid = e->rowid;
    const int rc = cxRowidFind(t_.ctx(), &k, nullptr, &id, 0, &rowid, CX_OPT_ROWID, 0, 0);
    EXPECT_EQ(t_.ctx()->pusrctl->uc_bufStackDepth, 0);
    EXPECT_EQ(rc, m_.count(*e) ? 0 : CX_END) << "exact find of " << hex(e->walked);
    cxDeactivateCursor(t_.ctx(), &id);
  }

  Tree t_;
  bool unique_, wide_, holders_;
  int letters_;
  std::mt19937 rng_;
  int longest_ = 0;
  Model m_;
  std::vector<Live> cursors_;
  std::optional<Entry> lastRemoved_;
  int rollbacks_ = 0, ends_ = 0, steps_ = 0, removedUnder_ = 0;
};

class CursorsUnderChange : public ::testing::Test {
 protected:
  void SetUp() override { cxFreeCursors(nullptr); }
  void TearDown() override { cxFreeCursors(nullptr); }
};

TEST_F(CursorsUnderChange, StepsAgreeWithTheModelWhileTheTreeChanges) {
  UndoGiven undo;
  struct Case {
    const char* what;
    bool unique, wide, holders;
    int letters;  // two: the same keys come back often; three: a deeper tree
    int fill;     // entries tried before the cursors open
    int minDepth;
    uint32_t seed;
  };
  for (const Case& k : {Case{"non-unique", false, false, false, 3, 8000, 3, 31},
                        Case{"non-unique, wide rowids", false, true, false, 3, 8000, 3, 32},
                        Case{"unique", true, false, false, 3, 6000, 3, 33},
                        Case{"unique, wide rowids", true, true, false, 3, 6000, 3, 34},
                        Case{"unique, delete holders", true, true, true, 3, 6000, 3, 37},
                        Case{"non-unique, wide rowids, few keys", false, true, false, 2, 3000, 2, 35},
                        Case{"unique, wide rowids, few keys", true, true, false, 2, 3000, 2, 36},
                        Case{"unique, delete holders, few keys", true, true, true, 2, 3000, 2, 38}}) {
    SCOPED_TRACE(k.what);
    cxFreeCursors(nullptr);
    Churn run(k.unique, k.wide, k.holders, k.letters, k.seed);
    run.go(k.fill, 30, 150, k.minDepth);
    if (HasFatalFailure()) return;
  }
}

}  // namespace

}  // namespace cxcursorlive_test
