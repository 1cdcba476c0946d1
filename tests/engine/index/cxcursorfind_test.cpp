// Cursor finds and steps over a real tree (the tree fixture: 1024-byte
// blocks, so a few hundred keys make several levels), against a model
// std::multiset of (full key and tag) in byte order, the index's order.
// Brackets are built as the bracket builder forms them: the low end a key
// proper, the high end a key proper followed by the high filler component.
#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>

#include "cxtreetest.h"
#include "engine/index/cxcursor.h"
#include "engine/index/cxfree.h"
#include "engine/env/dbcontext.h"
#include "engine/env/usrctl.h"
#include "engine/index/cxkey.h"
#include "engine/record/lk.h"
#include "engine/storage/bkrepl.h"
#include "support/forked.h"

using namespace dak;
using namespace cxtreetest;

// Its own namespace: the folder's test files are compiled as one unit.
namespace cxcursorfind_test {

namespace {

// A model entry: its walked bytes (full key and tag), key proper and rowid.
struct Entry {
  Bytes walked;
  Bytes proper;
  int64_t rowid;
  bool operator<(const Entry& o) const { return walked < o.walked; }
};
using Model = std::multiset<Entry>;

Entry entryOf(const Bytes& prop, int64_t rowid) { return {walked(leafKey(prop, rowid)), prop, rowid}; }

const Bytes kHighFiller = {0xFF, 0xFF, 0x00};

// The bracket of the key propers from a to b, both included.
struct Bracket {
  dsmKey low, high;
  Bracket(const Tree& t, const Bytes& a, const Bytes& b)
      : low(keyOf(t, a)), high(keyOf(t, b, kHighFiller)) {}
};

std::vector<Entry> inBracket(const Model& m, const Bytes& a, const Bytes& b) {
  std::vector<Entry> out;
  for (const Entry& e : m)
    if (e.proper >= a && e.proper <= b) out.push_back(e);
  return out;
}

// The cursor's saved key and tag as a walk returns them.
Bytes savedWalked(cxCursorId id) {
  const cxcursor* c = cxFindCursor(id);
  const int n = int(cxGet16(c->keyBuffer + 2));
  return Bytes(c->keyBuffer + 6, c->keyBuffer + 6 + n + 1);
}

struct Step {
  int rc;
  int64_t rowid;
  Bytes walked;
};

// A partial-key walk (defined below).
std::vector<Entry> partialWalk(Tree& t, dsmKey* low, dsmKey* high, bool forward, int* endRc);

class Finder {
 public:
  explicit Finder(Tree& t) : t_(t) {}
  ~Finder() { cxDeactivateCursor(t_.ctx(), &id); }
  Step find(Bracket& br, int mode, int option = 0) {
    int64_t rowid = -7;
    const int rc = cxRowidFind(t_.ctx(), &br.low, &br.high, &id, 0, &rowid, option, mode, 0);
    EXPECT_EQ(heldBuffers(), 0) << "a find left a buffer locked";
    return {rc, rowid, rc == 0 ? savedWalked(id) : Bytes{}};
  }
  Step next(Bracket& br, int mode) {
    int64_t rowid = -7;
    const int rc = cxRowidNext(t_.ctx(), &id, 0, &rowid, &br.low, &br.high, 0, mode, 0);
    EXPECT_EQ(heldBuffers(), 0) << "a step left a buffer locked";
    return {rc, rowid, rc == 0 ? savedWalked(id) : Bytes{}};
  }
  // The whole bracket in one direction: the entries, then the end's result.
  std::vector<Entry> walk(Bracket& br, bool forward, int* endRc = nullptr) {
    std::vector<Entry> out;
    Step s = find(br, forward ? CX_FIND_FIRST : CX_FIND_LAST);
    while (s.rc == 0) {
      out.push_back({s.walked, {}, s.rowid});
      s = next(br, forward ? CX_FIND_NEXT : CX_FIND_PREV);
    }
    if (endRc) *endRc = s.rc;
    return out;
  }
  cxCursorId id = CX_NO_CURSOR;

 private:
  int heldBuffers() { return t_.ctx()->pusrctl->uc_bufStackDepth; }
  Tree& t_;
};

// Entries compared by walked bytes and rowid.
void expectSame(const std::vector<Entry>& got, std::vector<Entry> want, bool forward) {
  if (!forward) std::reverse(want.begin(), want.end());
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(hex(got[i].walked), hex(want[i].walked)) << i;
    EXPECT_EQ(got[i].rowid, want[i].rowid) << i;
  }
}

Bytes name(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "k%04d", i);
  return proper(buf);
}

class CursorFind : public ::testing::Test {
 protected:
  void SetUp() override { cxFreeCursors(nullptr); }
  void TearDown() override { cxFreeCursors(nullptr); }
};

TEST_F(CursorFind, FirstAndLastOfABracketAreItsLowestAndHighestRowids) {
  Tree t;
  Model m;
  t.s.begin();
  // Rowids of both forms and tags of one entry (rowids differing in the last byte).
  const std::vector<int64_t> rowids = {0x305, 0x301, 0x3FF, 7, int64_t{3} << 33, 0x7FFFFFFF,
                                       (int64_t{3} << 33) + 1, 0x10000};
  for (int k = 0; k < 40; ++k) {
    for (size_t r = 0; r < rowids.size(); r += 1 + k % 3) {
      ASSERT_EQ(t.put(name(k), rowids[r] + k), 0);
      m.insert(entryOf(name(k), rowids[r] + k));
    }
  }
  t.s.commit();
  ASSERT_GT(t.depth(), 1);
  Finder f(t);
  for (int k = 0; k < 40; ++k) {
    SCOPED_TRACE(k);
    Bracket br(t, name(k), name(k));
    const std::vector<Entry> want = inBracket(m, name(k), name(k));
    ASSERT_FALSE(want.empty());
    int64_t lo = want.front().rowid, hi = want.front().rowid;
    for (const Entry& e : want) {
      lo = std::min(lo, e.rowid);
      hi = std::max(hi, e.rowid);
    }
    const Step first = f.find(br, CX_FIND_FIRST);
    EXPECT_EQ(first.rc, 0);
    EXPECT_EQ(first.rowid, lo);
    const Step last = f.find(br, CX_FIND_LAST);
    EXPECT_EQ(last.rc, 0);
    EXPECT_EQ(last.rowid, hi);
    EXPECT_EQ(hex(last.walked), hex(want.back().walked));
  }
  // A key between two present keys, and one past every key: nothing there.
  for (const Bytes& absent : {proper("k0010a"), proper("z")}) {
    Bracket br(t, absent, absent);
    for (int mode : {CX_FIND_FIRST, CX_FIND_LAST}) {
      const Step s = f.find(br, mode);
      EXPECT_EQ(s.rc, CX_END) << mode;
      EXPECT_EQ(s.rowid, 0);
    }
  }
  // By rowid: present only when that key holds that rowid.
  Bracket br(t, name(3), name(3));
  int64_t rowid = 0x305 + 3;
  cxCursorId id = CX_NO_CURSOR;
  EXPECT_EQ(cxRowidFind(t.ctx(), &br.low, nullptr, &id, 0, &rowid, CX_OPT_ROWID, 0, 0), 0);
  rowid = 0x305 + 4;
  EXPECT_EQ(cxRowidFind(t.ctx(), &br.low, nullptr, &id, 0, &rowid, CX_OPT_ROWID, 0, 0), CX_END);
  cxDeactivateCursor(t.ctx(), &id);
}

TEST_F(CursorFind, AStepTheOtherWayAfterTheEndReturnsTheBracketsEdge) {
  Tree t;
  Model m;
  t.s.begin();
  for (int k = 0; k < 120; ++k) {
    for (int64_t r : {int64_t{11}, int64_t{12}, int64_t{5} << 32}) {
      ASSERT_EQ(t.put(name(k), r * 1000 + k), 0);
      m.insert(entryOf(name(k), r * 1000 + k));
    }
  }
  t.s.commit();
  struct Case {
    const char* what;
    int from, to;  // key numbers of the bracket
  };
  // A bracket inside the index, one that ends with the index (the step
  // meets the index's end, not a key beyond the bracket), one that starts
  // with it, and one of a single key.
  for (const Case& c : {Case{"middle", 30, 52}, Case{"last keys", 100, 119},
                        Case{"first keys", 0, 9}, Case{"one key", 77, 77}}) {
    SCOPED_TRACE(c.what);
    Bracket br(t, name(c.from), name(c.to));
    const std::vector<Entry> want = inBracket(m, name(c.from), name(c.to));
    Finder f(t);
    int end = 0;
    expectSame(f.walk(br, true, &end), want, true);
    EXPECT_EQ(end, CX_END);
    // The end again in the same direction, then back: the last entry, the one before.
    EXPECT_EQ(f.next(br, CX_FIND_NEXT).rc, CX_END);
    Step s = f.next(br, CX_FIND_PREV);
    ASSERT_EQ(s.rc, 0);
    EXPECT_EQ(hex(s.walked), hex(want.back().walked));
    EXPECT_EQ(s.rowid, want.back().rowid);
    s = f.next(br, CX_FIND_PREV);
    ASSERT_EQ(s.rc, 0);
    EXPECT_EQ(hex(s.walked), hex(want[want.size() - 2].walked));
    // The mirror: walk back past the first entry, then forward.
    expectSame(f.walk(br, false, &end), want, false);
    EXPECT_EQ(end, CX_END);
    EXPECT_EQ(f.next(br, CX_FIND_PREV).rc, CX_END);
    s = f.next(br, CX_FIND_NEXT);
    ASSERT_EQ(s.rc, 0);
    EXPECT_EQ(hex(s.walked), hex(want.front().walked));
    s = f.next(br, CX_FIND_NEXT);
    ASSERT_EQ(s.rc, 0);
    EXPECT_EQ(hex(s.walked), hex(want[1].walked));
  }
}

TEST_F(CursorFind, AStepAfterTheSavedLeafSplitReturnsTheRightEntry) {
  for (bool forward : {true, false}) {
    SCOPED_TRACE(forward ? "forward" : "backward");
    cxFreeCursors(nullptr);
    Tree t;
    Model m;
    t.s.begin();
    // Few enough keys that the root is still the only leaf.
    for (int k = 0; k < 12; ++k) {
      ASSERT_EQ(t.put(name(k * 100), 1000 + k), 0);
      m.insert(entryOf(name(k * 100), 1000 + k));
    }
    ASSERT_EQ(t.depth(), 1);
    Bracket br(t, name(0), name(9999));
    Finder f(t);
    Step s = f.find(br, forward ? CX_FIND_FIRST : CX_FIND_LAST);
    for (int i = 0; i < 5 && s.rc == 0; ++i) s = f.next(br, forward ? CX_FIND_NEXT : CX_FIND_PREV);
    ASSERT_EQ(s.rc, 0);
    const cxcursor* c = cxFindCursor(f.id);
    ASSERT_EQ(c->savedLeaf, t.root);
    // Keys on both sides of the position, until the leaf has split.
    const int at = forward ? 500 : 600;
    for (int k = 1; k < 99; ++k) {
      for (int side : {at - 100, at}) {
        ASSERT_EQ(t.put(name(side + k), 5000 + k), 0);
        m.insert(entryOf(name(side + k), 5000 + k));
      }
    }
    ASSERT_GT(t.depth(), 1);
    // The rest of the walk from the saved position equals the model's.
    std::vector<Entry> rest;
    for (Step n = f.next(br, forward ? CX_FIND_NEXT : CX_FIND_PREV); n.rc == 0;
         n = f.next(br, forward ? CX_FIND_NEXT : CX_FIND_PREV)) {
      rest.push_back({n.walked, {}, n.rowid});
    }
    std::vector<Entry> want;
    for (const Entry& e : m) {
      if (forward ? e.walked > s.walked : e.walked < s.walked) want.push_back(e);
    }
    if (!forward) std::reverse(want.begin(), want.end());
    ASSERT_FALSE(rest.empty());
    expectSame(rest, want, true);
    t.s.commit();
  }
}

TEST_F(CursorFind, DeleteHoldersAreSkippedWhileTheirTransactionRunsAndAfter) {
  Tree t(true);
  Model m;
  t.s.begin();
  for (int k = 0; k < 200; ++k) {
    ASSERT_EQ(t.put(name(k), 100 + k), 0);
    m.insert(entryOf(name(k), 100 + k));
  }
  t.s.commit();
  t.s.begin();
  // Every third key, and a run of keys whole leaves long, become holders.
  for (int k = 0; k < 200; ++k) {
    if (k % 3 != 1 && !(k >= 120 && k < 170)) continue;
    ASSERT_EQ(t.remove(name(k), 100 + k, CX_OP_HOLDER | CX_OP_OPTIMISTIC), 0);
    m.erase(entryOf(name(k), 100 + k));
  }
  std::vector<Bytes> leafEntries;
  t.blocks(&leafEntries);
  ASSERT_GT(leafEntries.size(), m.size()) << "no holders were left to skip";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "own transaction" : "ended transaction");
    for (auto [a, b] : {std::pair{0, 199}, std::pair{1, 1}, std::pair{118, 172}, std::pair{130, 160}}) {
      SCOPED_TRACE(::testing::Message() << a << ".." << b);
      Bracket br(t, name(a), name(b));
      const std::vector<Entry> want = inBracket(m, name(a), name(b));
      Finder f(t);
      for (bool forward : {true, false}) {
        int end = 0;
        const std::vector<Entry> got = f.walk(br, forward, &end);
        EXPECT_EQ(end, CX_END);
        expectSame(got, want, forward);
        for (const Entry& e : got) EXPECT_GT(e.rowid, 0);
      }
    }
    if (round == 0) t.s.commit();
  }
}

// A model run: random puts and removes in transactions, then random
// brackets walked both ways, finds at or after a key and rowid, finds by
// rowid, and a full scan, each against the model.
struct ModelCase {
  const char* what;
  bool unique;
  int keys;
  int wide;  // in 4: rowids in the 64-bit form
  uint32_t seed;
};

TEST_F(CursorFind, RandomBracketsAndFullScansEqualTheModel) {
  for (const ModelCase& mc : {ModelCase{"non-unique", false, 60, 1, 105}, ModelCase{"unique", true, 400, 2, 205},
                              ModelCase{"wide rowids", false, 90, 4, 305}}) {
    SCOPED_TRACE(mc.what);
    cxFreeCursors(nullptr);
    Tree t(mc.unique);
    Model m;
    std::mt19937 rng(mc.seed);
    std::uniform_int_distribution<int> key(0, mc.keys - 1), coin(0, 3), small(1, 40);
    auto rowidFor = [&](int k) {
      const int64_t base = coin(rng) < mc.wide ? (int64_t{1} << 31) + (int64_t{k} << 20) : int64_t{k} << 10;
      return base + small(rng);
    };
    std::map<Bytes, int64_t> uniqueHolder;
    for (int tx = 0; tx < 5; ++tx) {
      SCOPED_TRACE(tx);
      t.s.begin();
      for (int op = 0; op < 250; ++op) {
        const int k = key(rng);
        const Bytes p = name(k);
        if (coin(rng) == 0 && !m.empty()) {
          // Remove an entry the model holds.
          auto it = m.begin();
          std::advance(it, static_cast<long>(rng() % m.size()));
          const Entry e = *it;
          ASSERT_EQ(t.remove(e.proper, e.rowid), 0);
          m.erase(it);
        } else {
          const int64_t r = rowidFor(k);
          const bool taken = mc.unique ? !inBracket(m, p, p).empty() : m.count(entryOf(p, r)) > 0;
          ASSERT_EQ(t.put(p, r), taken ? 1 : 0);
          if (!taken) m.insert(entryOf(p, r));
        }
      }
      t.s.commit();

      Finder f(t);
      // The full scan: everything between the low and the high filler.
      {
        dsmKey low = keyOf(t, {0, 0, 0, uint8_t(kIndex), 0});
        dsmKey high = keyOf(t, {0, 0, 0, uint8_t(kIndex)}, kHighFiller);
        Bracket all(t, {}, {});
        all.low = low;
        all.high = high;
        expectSame(f.walk(all, true), std::vector<Entry>(m.begin(), m.end()), true);
        expectSame(f.walk(all, false), std::vector<Entry>(m.begin(), m.end()), false);
      }
      for (int b = 0; b < 12; ++b) {
        int x = key(rng), y = key(rng);
        if (x > y) std::swap(x, y);
        Bracket br(t, name(x), name(y));
        const std::vector<Entry> want = inBracket(m, name(x), name(y));
        int end = 0;
        expectSame(f.walk(br, b % 2 == 0, &end), want, b % 2 == 0);
        EXPECT_EQ(end, CX_END);
      }
      // At or after (key, rowid), up to the end of the index.
      for (int g = 0; g < 12; ++g) {
        const int k = key(rng);
        int64_t rowid = rowidFor(k);
        const Entry from = entryOf(name(k), rowid);
        Bracket br(t, name(k), name(mc.keys));
        cxCursorId id = CX_NO_CURSOR;
        const int rc = cxFindGE(t.ctx(), &id, 0, &rowid, &br.low, &br.high, 0);
        EXPECT_EQ(t.ctx()->pusrctl->uc_bufStackDepth, 0);
        auto it = m.lower_bound(from);
        if (it == m.end()) {
          EXPECT_EQ(rc, CX_END);
        } else {
          ASSERT_EQ(rc, 0);
          EXPECT_EQ(rowid, it->rowid);
          EXPECT_EQ(hex(savedWalked(id)), hex(it->walked));
          // And on from there.
          int64_t next = 0;
          const int rn = cxRowidNext(t.ctx(), &id, 0, &next, &br.low, &br.high, 0, CX_FIND_NEXT, 0);
          if (std::next(it) == m.end()) {
            EXPECT_EQ(rn, CX_END);
          } else {
            EXPECT_EQ(rn, 0);
            EXPECT_EQ(next, std::next(it)->rowid);
          }
        }
        cxDeactivateCursor(t.ctx(), &id);
      }
      // By rowid: found exactly when the model holds the pair.
      for (int g = 0; g < 12; ++g) {
        const int k = key(rng);
        int64_t rowid = rowidFor(k);
        Bracket br(t, name(k), name(k));
        const int want = m.count(entryOf(name(k), rowid)) ? 0 : CX_END;
        cxCursorId id = CX_NO_CURSOR;
        const int before = t.ctx()->pusrctl->uc_bufStackDepth;
        EXPECT_EQ(cxRowidFind(t.ctx(), &br.low, nullptr, &id, 0, &rowid, CX_OPT_ROWID, 0, 0), want);
        EXPECT_EQ(t.ctx()->pusrctl->uc_bufStackDepth, 0) << before << " " << want << " " << k << " " << rowid;
        cxDeactivateCursor(t.ctx(), &id);
      }
      // Partial keys: the keys that begin with a text prefix of a name,
      // walked from the first and from the last, without a high key and
      // with the prefix's high end made by cxKeyLimitNew.
      for (int g = 0; g < 8; ++g) {
        const Bytes full = name(key(rng));
        const std::string text(full.begin() + 4, full.begin() + 4 + 2 + g % 4);
        SCOPED_TRACE(text);
        dsmKey low = keyOf(t, proper(text));
        low.spare2 = 1;
        dsmKey high{};
        ASSERT_EQ(cxKeyLimitNew(&high, &low, low.keystr, CX_LIMIT_HIGH), 0);
        Bytes begins = proper(text);
        begins.pop_back();
        std::vector<Entry> want;
        for (const Entry& e : m)
          if (std::equal(begins.begin(), begins.end(), e.proper.begin())) want.push_back(e);
        for (dsmKey* h : {static_cast<dsmKey*>(nullptr), &high}) {
          const bool forward = (g + (h ? 1 : 0)) % 2 == 0;
          int end = 0;
          expectSame(partialWalk(t, &low, h, forward, &end), want, forward);
          EXPECT_EQ(end, want.empty() ? CX_NOT_FOUND : CX_END);
        }
      }
    }
    ASSERT_GT(t.depth(), 1);
  }
}

TEST_F(CursorFind, VirtualIndexesAnswerEndOfBracket) {
  Tree t;
  Bracket br(t, name(1), name(2));
  br.low.index = br.high.index = -16385;
  cxCursorId id = CX_NO_CURSOR;
  int64_t rowid = 99;
  EXPECT_EQ(cxRowidFind(t.ctx(), &br.low, &br.high, &id, 0, &rowid, 0, CX_FIND_FIRST, 0), CX_END);
  EXPECT_EQ(rowid, 0);
}

}  // namespace

namespace {

// A key proper of index 5 from 32-bit integer components.
Bytes numbers(std::initializer_list<int32_t> values) {
  uint8_t buf[64] = {0, 0, 0, uint8_t(kIndex)};
  int used = 4;
  for (int32_t v : values) used = keyAppendLong(buf, used, sizeof buf, v, false);
  return Bytes(buf, buf + used);
}

TEST_F(CursorFind, FindFieldsListsTheRowsOfOneLeadingValue) {
  Tree t;
  t.s.begin();
  // Table numbers 1 to 3; table 2 has more rows than one list holds.
  std::vector<std::pair<int64_t, int32_t>> table2;
  for (int32_t table : {1, 2, 3}) {
    const int rows = table == 2 ? 130 : 20;
    for (int32_t n = 1; n <= rows; ++n) {
      const int64_t rowid = table * 10000 + n;
      ASSERT_EQ(t.put(numbers({table, n % 40}), rowid), 0);
      if (table == 2) table2.push_back({rowid, n % 40});
    }
  }
  t.s.commit();
  // The model order: by number, then rowid (the key order).
  std::sort(table2.begin(), table2.end(), [](auto& a, auto& b) {
    return std::tie(a.second, a.first) < std::tie(b.second, b.first);
  });
  dsmKey key = keyOf(t, numbers({2}));
  std::vector<cxFieldPair> out(CX_MAX_FIELD_PAIRS + 1, cxFieldPair{-1, -1});
  ASSERT_EQ(cxFindFields(t.ctx(), &key, out.data(), -1), CX_MAX_FIELD_PAIRS);
  for (int i = 0; i < CX_MAX_FIELD_PAIRS; ++i) {
    EXPECT_EQ(out[i].rowid, table2[i].first) << i;
    EXPECT_EQ(out[i].number, table2[i].second) << i;
  }
  EXPECT_EQ(out[CX_MAX_FIELD_PAIRS].rowid, 0);
  // With a filter: that number's rows only.
  std::vector<int64_t> want;
  for (auto& p : table2)
    if (p.second == 7) want.push_back(p.first);
  ASSERT_EQ(cxFindFields(t.ctx(), &key, out.data(), 7), int(want.size()));
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(out[i].rowid, want[i]);
    EXPECT_EQ(out[i].number, 7);
  }
  EXPECT_EQ(out[want.size()].rowid, 0);
  EXPECT_EQ(out[want.size()].number, 0);
  // A table without rows.
  dsmKey none = keyOf(t, numbers({9}));
  EXPECT_EQ(cxFindFields(t.ctx(), &none, out.data(), -1), 0);
  EXPECT_EQ(out[0].rowid, 0);
}

TEST_F(CursorFind, PartialKeyFindKeepsToTheKeysThatBeginWithIt) {
  Tree t;
  Model m;
  t.s.begin();
  const char* texts[] = {"a", "aa", "ab", "abc", "abd", "abzz", "ac", "b", "ba"};
  int64_t rowid = 50;
  for (const char* text : texts) {
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(t.put(proper(text), ++rowid), 0);
      m.insert(entryOf(proper(text), rowid));
    }
  }
  t.s.commit();
  struct Case {
    const char* prefix;
    std::vector<std::string> texts;  // the keys that begin with it
  };
  for (const Case& c : {Case{"ab", {"ab", "abc", "abd", "abzz"}}, Case{"b", {"b", "ba"}},
                        Case{"abz", {"abzz"}}, Case{"abe", {}}, Case{"z", {}}}) {
    SCOPED_TRACE(c.prefix);
    // The begins-with key: the text's component, the last terminator not to be matched.
    dsmKey low = keyOf(t, proper(c.prefix));
    low.spare2 = 1;
    std::vector<Entry> want;
    for (const Entry& e : m)
      for (const std::string& s : c.texts)
        if (e.proper == proper(s)) want.push_back(e);
    cxCursorId id = CX_NO_CURSOR;
    int64_t r = 0;
    int rc = cxRowidFind(t.ctx(), &low, nullptr, &id, 0, &r, CX_OPT_PARTIAL, CX_FIND_FIRST, 0);
    std::vector<Entry> got;
    while (rc == 0) {
      got.push_back({savedWalked(id), {}, r});
      rc = cxRowidNext(t.ctx(), &id, 0, &r, &low, nullptr, CX_OPT_PARTIAL, CX_FIND_NEXT, 0);
    }
    EXPECT_EQ(rc, want.empty() ? CX_NOT_FOUND : CX_END);
    expectSame(got, want, true);
    cxDeactivateCursor(t.ctx(), &id);
  }
}

}  // namespace

namespace {

// The entries of the model whose key proper begins with `prefix`, in order.
std::vector<Entry> beginningWith(const Model& m, const Bytes& prefix) {
  std::vector<Entry> out;
  for (const Entry& e : m)
    if (e.proper.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), e.proper.begin()))
      out.push_back(e);
  return out;
}

// A partial-key walk (option CX_OPT_PARTIAL) in one direction: the entries,
// then the end's result.
std::vector<Entry> partialWalk(Tree& t, dsmKey* low, dsmKey* high, bool forward, int* endRc) {
  cxCursorId id = CX_NO_CURSOR;
  int64_t r = 0;
  int rc = cxRowidFind(t.ctx(), low, high, &id, 0, &r, CX_OPT_PARTIAL,
                       forward ? CX_FIND_FIRST : CX_FIND_LAST, 0);
  std::vector<Entry> got;
  while (rc == 0) {
    got.push_back({savedWalked(id), {}, r});
    rc = cxRowidNext(t.ctx(), &id, 0, &r, low, high, CX_OPT_PARTIAL,
                     forward ? CX_FIND_NEXT : CX_FIND_PREV, 0);
  }
  EXPECT_EQ(t.ctx()->pusrctl->uc_bufStackDepth, 0);
  *endRc = rc;
  cxDeactivateCursor(t.ctx(), &id);
  return got;
}

TEST_F(CursorFind, APartialKeyFindFromTheEndReturnsTheLastKeyThatBeginsWithIt) {
  Tree t;
  Model m;
  t.s.begin();
  const char* texts[] = {"a", "aa", "ab", "abc", "abd", "abzz", "ac", "b", "ba", "bzz"};
  int64_t rowid = 50;
  for (int i = 0; i < 40; ++i) {
    for (const char* text : texts) {
      rowid += 263;  // one entry each: no two rowids differ in the last byte only
      ASSERT_EQ(t.put(proper(text), rowid), 0);
      m.insert(entryOf(proper(text), rowid));
    }
  }
  t.s.commit();
  ASSERT_GT(t.depth(), 1);
  for (const char* prefix : {"ab", "b", "abz", "bzz", "a", "abe", "z", "0"}) {
    SCOPED_TRACE(prefix);
    dsmKey low = keyOf(t, proper(prefix));
    low.spare2 = 1;
    Bytes begins = proper(prefix);
    begins.pop_back();
    const std::vector<Entry> want = beginningWith(m, begins);
    // Without a high key, and with the high end of the same prefix (its
    // terminator made the limit bytes 0xFF 0xFF).
    dsmKey high{};
    ASSERT_EQ(cxKeyLimitNew(&high, &low, low.keystr, CX_LIMIT_HIGH), 0);
    for (dsmKey* h : {static_cast<dsmKey*>(nullptr), &high}) {
      SCOPED_TRACE(h ? "high end" : "no high end");
      for (bool forward : {false, true}) {
        int end = 0;
        expectSame(partialWalk(t, &low, h, forward, &end), want, forward);
        EXPECT_EQ(end, want.empty() ? CX_NOT_FOUND : CX_END);
      }
    }
  }
  // A last find without a high key: the bracket runs to the index's end.
  for (const char* from : {"ab", "bzz", "c"}) {
    SCOPED_TRACE(from);
    dsmKey low = keyOf(t, proper(from));
    cxCursorId id = CX_NO_CURSOR;
    int64_t r = 0;
    const bool any = std::prev(m.end())->proper >= proper(from);
    EXPECT_EQ(cxRowidFind(t.ctx(), &low, nullptr, &id, 0, &r, 0, CX_FIND_LAST, 0), any ? 0 : CX_END);
    EXPECT_EQ(r, any ? std::prev(m.end())->rowid : 0);
    cxDeactivateCursor(t.ctx(), &id);
  }
}

TEST_F(CursorFind, ADeadHolderFirstGoesOnOnlyWithAHighKeyAndACursorOfItsOwn) {
  Tree t(true);
  t.s.begin();
  for (int k = 0; k < 200; ++k) ASSERT_EQ(t.put(name(k), 100 + k), 0);
  t.s.commit();
  t.s.begin();
  // Keys 50-59 become delete holders of the caller's own transaction.
  for (int k = 50; k < 60; ++k) ASSERT_EQ(t.remove(name(k), 100 + k, CX_OP_HOLDER | CX_OP_OPTIMISTIC), 0);

  // A cursor in the middle of a walk, then flagged not to be used by finds.
  Bracket walking(t, name(100), name(199));
  cxCursorId flagged = CX_NO_CURSOR;
  int64_t r = 0;
  ASSERT_EQ(cxRowidFind(t.ctx(), &walking.low, &walking.high, &flagged, 0, &r, 0, CX_FIND_FIRST, 0), 0);
  ASSERT_EQ(cxRowidNext(t.ctx(), &flagged, 0, &r, &walking.low, &walking.high, 0, CX_FIND_NEXT, 0), 0);
  ASSERT_EQ(r, 201);
  cxFindCursor(flagged)->flags |= CX_CURSOR_NOFIND;
  const Bytes parked = savedWalked(flagged);
  const cxCursorId flaggedId = flagged;

  struct Case {
    const char* what;
    int from, to, mode;
    bool highKey;
    int cursor;  // 0 a cursor of its own, 1 none, 2 the flagged one
    int rc;
    int64_t rowid;  // 0: a holder's (negative) rowid comes back
  };
  const Case cases[] = {
      {"forward, own cursor", 50, 70, CX_FIND_FIRST, true, 0, 0, 160},
      {"backward, own cursor", 40, 59, CX_FIND_LAST, true, 0, 0, 149},
      {"no high key", 50, 70, CX_FIND_FIRST, false, 0, CX_NOT_FOUND, 0},
      {"no cursor", 50, 70, CX_FIND_FIRST, true, 1, CX_LOCK_SKIP, -1},
      {"cursor not for finds", 50, 70, CX_FIND_FIRST, true, 2, CX_LOCK_SKIP, -1},
      {"cursor not for finds, live first entry", 10, 70, CX_FIND_FIRST, true, 2, 0, 110},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bracket br(t, name(c.from), name(c.to));
    cxCursorId own = CX_NO_CURSOR;
    cxCursorId* id = c.cursor == 0 ? &own : c.cursor == 1 ? nullptr : &flagged;
    int64_t rowid = 7;
    EXPECT_EQ(cxRowidFind(t.ctx(), &br.low, c.highKey ? &br.high : nullptr, id, 0, &rowid, 0, c.mode, 0),
              c.rc);
    if (c.rowid < 0) {
      EXPECT_LT(rowid, 0);
    } else {
      EXPECT_EQ(rowid, c.rowid);
    }
    EXPECT_EQ(t.ctx()->pusrctl->uc_bufStackDepth, 0);
    cxDeactivateCursor(t.ctx(), &own);
  }
  // The flagged cursor still stands where its walk left it, and steps on.
  EXPECT_EQ(flagged, flaggedId);
  EXPECT_EQ(hex(savedWalked(flagged)), hex(parked));
  ASSERT_EQ(cxRowidNext(t.ctx(), &flagged, 0, &r, &walking.low, &walking.high, 0, CX_FIND_NEXT, 0), 0);
  EXPECT_EQ(r, 202);
  cxDeactivateCursor(t.ctx(), &flagged);
  t.s.commit();
}

TEST_F(CursorFind, AnotherLiveTransactionsHolderAnswersWaitOrNoWait) {
  Tree t(true);
  t.s.begin();
  for (int k = 0; k < 30; ++k) ASSERT_EQ(t.put(name(k), 100 + k), 0);
  t.s.commit();
  t.s.begin();
  ASSERT_EQ(t.remove(name(5), 105, CX_OP_HOLDER | CX_OP_OPTIMISTIC), 0);
  Bracket br(t, name(5), name(6));
  // The finder runs another transaction: the holder's stays live.
  usrctl* u = t.ctx()->pusrctl;
  const int32_t holderTx = u->uc_task;
  u->uc_task = holderTx + 1000;
  struct Case {
    int request, rc;
  };
  for (const Case& c : {Case{0, CX_LOCKED_WAIT}, Case{LK_S, CX_LOCKED_WAIT}, Case{CX_LOCK_NOWAIT, CX_LOCKED},
                        Case{LK_S | CX_LOCK_NOWAIT, CX_LOCKED}}) {
    SCOPED_TRACE(c.request);
    cxCursorId id = CX_NO_CURSOR;
    int64_t rowid = 0;
    EXPECT_EQ(cxRowidFind(t.ctx(), &br.low, &br.high, &id, 0, &rowid, 0, CX_FIND_FIRST, c.request), c.rc);
    EXPECT_EQ(rowid, -int64_t{holderTx});
    EXPECT_EQ(cxLock(t.ctx(), 0, -int64_t{holderTx}, c.request), c.rc);
    cxDeactivateCursor(t.ctx(), &id);
  }
  // The holder's own transaction passes over it to the next key.
  u->uc_task = holderTx;
  cxCursorId id = CX_NO_CURSOR;
  int64_t rowid = 0;
  EXPECT_EQ(cxRowidFind(t.ctx(), &br.low, &br.high, &id, 0, &rowid, 0, CX_FIND_FIRST, 0), 0);
  EXPECT_EQ(rowid, 106);
  cxDeactivateCursor(t.ctx(), &id);
  t.s.commit();
}

TEST_F(CursorFind, FindsLockEachRowFoundAndFindGEGivesBackTheRowItLeft) {
  Tree t;
  t.s.begin();
  for (int k = 0; k < 10; ++k) ASSERT_EQ(t.put(name(k), 10 + k), 0);
  t.s.commit();
  const int32_t table = 9;
  auto events = [] {
    int n = 0;
    const lkStandinEvent* e = lkStandinEvents(&n);
    return std::vector<lkStandinEvent>(e, e + n);
  };
  struct Want {
    char what;
    int64_t rowid;
    uint32_t request;
  };
  auto expectEvents = [&](const std::vector<Want>& want) {
    const std::vector<lkStandinEvent> got = events();
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].what, want[i].what) << i;
      EXPECT_EQ(got[i].name.table, table) << i;
      EXPECT_EQ(got[i].name.rowid, want[i].rowid) << i;
      EXPECT_EQ(got[i].request, want[i].request) << i;
      if (got[i].what == 'l') {
        EXPECT_EQ(got[i].code, LK_KIND_RECORD) << i;
      }
    }
  };
  // cxLock itself: the record lock only for a request with lock bits, none
  // without locking.
  struct LockCase {
    const char* what;
    bool noLocking;
    int64_t rowid;
    int request, rc;
    std::vector<Want> events;
  };
  const LockCase locks[] = {
      {"share", false, 17, LK_S, 0, {{'l', 17, LK_S}}},
      {"exclusive, no wait", false, 17, LK_X | CX_LOCK_NOWAIT, 0, {{'l', 17, LK_X | CX_LOCK_NOWAIT}}},
      {"no lock bits", false, 17, CX_LOCK_NOWAIT, 0, {}},
      {"without locking", true, 17, LK_X, 0, {}},
      {"holder without locking", true, -5, LK_X, CX_LOCK_SKIP, {}},
  };
  for (const LockCase& c : locks) {
    SCOPED_TRACE(c.what);
    lkStandinClear();
    t.ctx()->pdbcontext->noLocking = c.noLocking ? 1 : 0;
    EXPECT_EQ(cxLock(t.ctx(), table, c.rowid, c.request), c.rc);
    expectEvents(c.events);
  }
  t.ctx()->pdbcontext->noLocking = 0;

  // cxFindGE: the caller holds the row asked for.
  struct GeCase {
    const char* what;
    int key;
    int64_t asked;
    int request, rc;
    int64_t found;
    std::vector<Want> events;
  };
  const GeCase finds[] = {
      {"lands on the row asked for", 3, 13, LK_S, 0, 13, {}},
      {"lands after it", 3, 12, LK_S, 0, 13, {{'u', 12, LK_S}, {'l', 13, LK_S}}},
      {"the next key holds the rowid asked for", 3, 14, LK_X, 0, 14, {}},
      {"past the key's rowids", 3, 99, LK_X, 0, 14, {{'u', 99, LK_X}, {'l', 14, LK_X}}},
      {"no lock asked", 3, 12, 0, 0, 13, {}},
      {"end of the index", 9, 99, LK_S, CX_END, 0, {}},
  };
  for (const GeCase& c : finds) {
    SCOPED_TRACE(c.what);
    lkStandinClear();
    Bracket br(t, name(c.key), name(20));
    cxCursorId id = CX_NO_CURSOR;
    int64_t rowid = c.asked;
    EXPECT_EQ(cxFindGE(t.ctx(), &id, table, &rowid, &br.low, &br.high, c.request), c.rc);
    EXPECT_EQ(rowid, c.found);
    expectEvents(c.events);
    // A step on from there locks the next row.
    if (c.rc == 0 && c.request) {
      lkStandinClear();
      ASSERT_EQ(cxRowidNext(t.ctx(), &id, table, &rowid, &br.low, &br.high, 0, CX_FIND_NEXT, c.request), 0);
      expectEvents({{'l', rowid, uint32_t(c.request)}});
    }
    cxDeactivateCursor(t.ctx(), &id);
  }
  lkStandinClear();
}

}  // namespace

namespace {

// A key proper of index 5 from text components; an absent one is the
// unknown value.
Bytes texts(const std::vector<std::optional<std::string>>& comps) {
  uint8_t buf[256] = {0, 0, 0, uint8_t(kIndex)};
  int used = 4;
  for (const auto& c : comps) {
    if (!c) {
      for (uint8_t b : {0xFF, 0xFC, 0x00}) buf[used++] = b;
      continue;
    }
    used = keyAppendTextToKey(buf, used, sizeof buf, reinterpret_cast<const uint8_t*>(c->data()),
                              int(c->size()), false);
  }
  return Bytes(buf, buf + used);
}

TEST_F(CursorFind, BracketEndsAreComparedLessTheirLimitBytes) {
  Tree t;
  Model m;
  t.s.begin();
  using C = std::vector<std::optional<std::string>>;
  // Keys that begin with the text "ab" in every way the encoding allows (as
  // the whole component, followed by an unknown or a further component,
  // continued by letters, by an escaped 0x01 or 0xFF byte), and neighbours.
  const C keys[] = {{"a"},        {"aa"},       {"ab"},          {"ab", std::nullopt}, {"ab", "x"},
                    {"ab\x01z"},  {"ab\xFFq"},  {"abc"},         {"abc", "d"},         {"ac"},
                    {"b"},        {std::nullopt}, {"ab", ""}};
  int64_t rowid = 1000;
  for (int round = 0; round < 3; ++round) {
    for (const C& k : keys) {
      rowid += 13;
      ASSERT_EQ(t.put(texts(k), rowid), 0);
      m.insert(entryOf(texts(k), rowid));
    }
  }
  t.s.commit();
  const Bytes ab = texts(C{"ab"});  // ends with the terminator
  const Bytes unknown = texts(C{std::nullopt});
  // The low end with the low limit bytes 0x01 0xFE in place of the
  // terminator; the high end as cxKeyLimitNew makes it (0xFF 0xFF there).
  Bytes lowLimit(ab.begin(), ab.end() - 1);
  lowLimit.push_back(0x01);
  lowLimit.push_back(0xFE);
  const Bytes highLimit = [&] {
    dsmKey k = keyOf(t, ab);
    dsmKey h{};
    EXPECT_EQ(cxKeyLimitNew(&h, &k, k.keystr, CX_LIMIT_HIGH), 0);
    return Bytes(h.keystr + 6, h.keystr + 6 + h.keyLength);
  }();
  ASSERT_EQ(Bytes(highLimit.end() - 2, highLimit.end()), (Bytes{0xFF, 0xFF}));
  const Bytes textAb(ab.begin(), ab.end() - 1);  // the text "ab", no terminator
  struct Case {
    const char* what;
    Bytes low, high;  // key propers
    bool begins;      // the low key's spare byte 2
    Bytes prefix;     // the keys inside: those that begin with it (none when empty)
  };
  auto withHighFiller = [](Bytes k) {
    k.insert(k.end(), kHighFiller.begin(), kHighFiller.end());
    return k;
  };
  const Case cases[] = {
      // Read less their limit bytes both ends are the text "ab": the keys
      // that begin with it are a proper-prefix result against the high end,
      // inside for a begins-with key, outside otherwise. (Plain bytes would
      // leave out "ab" itself, below 0x01 0xFE, and take "ab\x01z".)
      {"limit bytes, begins-with", lowLimit, highLimit, true, textAb},
      {"limit bytes", lowLimit, highLimit, false, {}},
      // The ends the bracket builder makes: the same either way.
      {"first component equal", ab, withHighFiller(ab), false, ab},
      {"unknown first component", unknown, withHighFiller(unknown), false, unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bracket br(t, {}, {});
    br.low = keyOf(t, c.low);
    br.high = keyOf(t, c.high);
    br.low.spare2 = c.begins ? 1 : 0;
    const std::vector<Entry> want = c.prefix.empty() ? std::vector<Entry>{} : beginningWith(m, c.prefix);
    Finder f(t);
    for (bool forward : {true, false}) {
      int end = 0;
      expectSame(f.walk(br, forward, &end), want, forward);
      EXPECT_EQ(end, CX_END);
    }
  }
}

}  // namespace

namespace {

TEST_F(CursorFind, FindFieldsLeavesOutAnExtensionOfANumberAlreadyTakenExactly) {
  Tree t;
  t.s.begin();
  // Keys of table 4: (4, n) holds nothing past the number, (4, n, x) extends
  // it. Where the byte order puts the rowid part of (4, n) before the next
  // component of (4, n, x), the exact entry comes first; a 64-bit rowid
  // (0x80 ...) sorts after a text component's letters, so the extension
  // comes first there.
  auto extended = [](int32_t table, int32_t n, const char* text) {
    uint8_t buf[64] = {0, 0, 0, uint8_t(kIndex)};
    int used = keyAppendLong(buf, 4, sizeof buf, table, false);
    used = keyAppendLong(buf, used, sizeof buf, n, false);
    used = keyAppendTextToKey(buf, used, sizeof buf, reinterpret_cast<const uint8_t*>(text),
                              int(std::strlen(text)), false);
    return Bytes(buf, buf + used);
  };
  const int64_t wide = int64_t{1} << 33;
  struct Row {
    Bytes key;
    int64_t rowid;
  };
  const Row rows[] = {
      {numbers({4, 6}), wide},        {extended(4, 6, "a"), 60},  // extension first: both taken
      {numbers({4, 7}), 10},          {extended(4, 7, "x"), 20},  // exact first: extension left out
      {extended(4, 8, "y"), 30},                                  // no exact 8: taken
      {numbers({4, 9}), 40},          {numbers({4, 9, 1}), 5},    // a numeric extension too
      {extended(4, 9, "z"), 50},      {numbers({5, 9}), 70},      // another table
  };
  for (const Row& r : rows) ASSERT_EQ(t.put(r.key, r.rowid), 0);
  t.s.commit();
  struct Case {
    int32_t filter;
    std::vector<std::pair<int64_t, int32_t>> want;
  };
  for (const Case& c : {Case{-1, {{60, 6}, {wide, 6}, {10, 7}, {30, 8}, {40, 9}}}, Case{9, {{40, 9}}},
                        Case{6, {{60, 6}, {wide, 6}}}, Case{8, {{30, 8}}}}) {
    SCOPED_TRACE(c.filter);
    dsmKey key = keyOf(t, numbers({4}));
    std::vector<cxFieldPair> out(CX_MAX_FIELD_PAIRS + 1, cxFieldPair{-1, -1});
    ASSERT_EQ(cxFindFields(t.ctx(), &key, out.data(), c.filter), int(c.want.size()));
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(out[i].rowid, c.want[i].first) << i;
      EXPECT_EQ(out[i].number, c.want[i].second) << i;
    }
    EXPECT_EQ(out[c.want.size()].rowid, 0);
    EXPECT_EQ(out[c.want.size()].number, 0);
  }
}

// A walk that met its bracket's start stays before every row of that key
// in a unique index, whatever the form of the rowid it met there and of
// the rowid the key's row has when the next step comes: the key's row
// removed and made again under another rowid is the bracket's first entry
// for a step forward, and a step back meets the start again.
TEST_F(CursorFind, AWalkBackToTheBracketsStartStaysBeforeTheKeysNewRow) {
  struct Case {
    int64_t was, now;
  };
  const int64_t wide = (int64_t{1} << 31) + 5;
  for (const Case& k : {Case{wide, 7}, Case{wide, wide + 9}, Case{7, wide}, Case{7, 9}, Case{9, 7},
                        Case{wide, 255}, Case{wide, 256}, Case{wide, 0x12345678}}) {
    for (bool forward : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "rowid " << k.was << " then " << k.now << ", then a step "
                                        << (forward ? "forward" : "back"));
      cxFreeCursors(nullptr);
      Tree t(true);
      const Bytes below = proper("k"), key = proper("kk"), above = proper("kkk");
      t.s.begin();
      ASSERT_EQ(t.put(below, 3), 0);
      ASSERT_EQ(t.put(key, k.was), 0);
      ASSERT_EQ(t.put(above, 4), 0);
      t.s.commit();
      dsmKey low = keyOf(t, key), high = keyOf(t, key, {0xFF, 0xFF, 0x00});
      cxCursorId id = CX_NO_CURSOR;
      int64_t rowid = 0;
      ASSERT_EQ(cxRowidFind(t.ctx(), &low, &high, &id, 0, &rowid, 0, CX_FIND_FIRST, 0), 0);
      EXPECT_EQ(rowid, k.was);
      EXPECT_EQ(cxRowidNext(t.ctx(), &id, 0, &rowid, &low, &high, 0, CX_FIND_PREV, 0), CX_END);
      t.s.begin();
      ASSERT_EQ(t.remove(key, k.was), 0);
      ASSERT_EQ(t.put(key, k.now), 0);
      t.s.commit();
      rowid = 0;
      const int rc = cxRowidNext(t.ctx(), &id, 0, &rowid, &low, &high, 0, forward ? CX_FIND_NEXT : CX_FIND_PREV, 0);
      if (forward) {
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(rowid, k.now);
      } else {
        EXPECT_EQ(rc, CX_END) << "found " << rowid;
      }
      cxDeactivateCursor(t.ctx(), &id);
    }
  }
}

// A step that passes over delete holders of ended transactions and then
// meets the bracket's end parks by the entry it started from, not by the
// last holder it passed: a row made again under a passed holder's key
// comes next for a step the same way.
TEST_F(CursorFind, AStepThatPassesHoldersToTheEndParksByTheEntryItStartedFrom) {
  for (bool forward : {true, false}) {
    SCOPED_TRACE(forward ? "forward" : "backward");
    cxFreeCursors(nullptr);
    Tree t(true);
    // The walk starts on `start`; `passed` lies between it and the end.
    const Bytes a = proper("a"), b = proper("b");
    const Bytes& start = forward ? a : b;
    const Bytes& passed = forward ? b : a;
    t.s.begin();
    ASSERT_EQ(t.put(a, 10), 0);
    ASSERT_EQ(t.put(b, 20), 0);
    t.s.commit();
    t.s.begin();
    ASSERT_EQ(t.remove(passed, forward ? 20 : 10, CX_OP_HOLDER), 0);
    t.s.commit();
    Bracket br(t, a, b);
    Finder f(t);
    Step s = f.find(br, forward ? CX_FIND_FIRST : CX_FIND_LAST);
    ASSERT_EQ(s.rc, 0);
    EXPECT_EQ(hex(s.walked), hex(walked(leafKey(start, forward ? 10 : 20))));
    EXPECT_EQ(f.next(br, forward ? CX_FIND_NEXT : CX_FIND_PREV).rc, CX_END);
    // The passed key's row made again (the ended holder replaced).
    t.s.begin();
    ASSERT_EQ(t.put(passed, 5), 0);
    t.s.commit();
    s = f.next(br, forward ? CX_FIND_NEXT : CX_FIND_PREV);
    ASSERT_EQ(s.rc, 0);
    EXPECT_EQ(s.rowid, 5);
    EXPECT_EQ(hex(s.walked), hex(walked(leafKey(passed, 5))));
    EXPECT_EQ(f.next(br, forward ? CX_FIND_NEXT : CX_FIND_PREV).rc, CX_END);
  }
}

// A cursor parked after the end by a rowid whose half-rowid move carried
// (or borrowed) through every byte of its rowid part comes back to that
// rowid exactly: a row of the same key added beyond it meanwhile is the
// next step's answer.
TEST_F(CursorFind, AParkedRowidWhoseMoveCarriedThroughEveryByteComesBackExactly) {
  struct Case {
    const char* what;
    int64_t edge;   // the bracket's only rowid at first
    int64_t added;  // added beyond it while the cursor is parked
    bool forward;
  };
  const Case cases[] = {
      {"3-byte form, forward", 0x00FFFFFF, 0x01000005, true},
      {"3-byte form, backward", 0x01000000, 0x00FFFFF0, false},
      {"8-byte form, forward", (int64_t{1} << 56) - 1, (int64_t{1} << 56) + 5, true},
      {"8-byte form, backward", int64_t{1} << 56, (int64_t{1} << 56) - 16, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tree t;
    t.s.begin();
    for (int k : {1, 2, 3}) ASSERT_EQ(t.put(name(k), c.edge), 0);
    t.s.commit();
    Bracket br(t, name(2), name(2));
    Finder f(t);
    const int step = c.forward ? CX_FIND_NEXT : CX_FIND_PREV;
    Step s = f.find(br, c.forward ? CX_FIND_FIRST : CX_FIND_LAST);
    ASSERT_EQ(s.rc, 0);
    EXPECT_EQ(s.rowid, c.edge);
    EXPECT_EQ(f.next(br, step).rc, CX_END);
    t.s.begin();
    ASSERT_EQ(t.put(name(2), c.added), 0);
    t.s.commit();
    s = f.next(br, step);
    ASSERT_EQ(s.rc, 0);
    EXPECT_EQ(s.rowid, c.added);
    EXPECT_EQ(hex(s.walked), hex(walked(leafKey(name(2), c.added))));
    EXPECT_EQ(f.next(br, step).rc, CX_END);
  }
}

// The root's entry at `at` made to name the leaf under its entry at `to`,
// through a logged replace of its child pointer (4 bytes big-endian).
void pointRootEntryAt(Tree& t, size_t at, size_t to) {
  cxBlockHandle h{};
  CHILD_CHECK(cxGetIndexBlock(t.ctx(), &h, kType2, t.root, BM_EXCL) == 0);
  uint8_t* e = reinterpret_cast<uint8_t*>(h.ixblk) + IDX_HEADER;
  uint8_t* const stop = e + h.ixblk->ih_lnent;
  std::vector<uint8_t*> entries;
  for (cxEntryFields f{}; e < stop && cxEntryMeasure(e, stop, &f) == 0; e += f.hs + f.ks + f.is) {
    CHILD_CHECK(f.is == 4);
    entries.push_back(e);
  }
  CHILD_CHECK(at < entries.size() && to < entries.size());
  const uint8_t* from = cxEntryInfo(entries[to]);
  const uint8_t child[4] = {from[0], from[1], from[2], from[3]};
  bkReplace(t.ctx(), h.buffer, cxEntryInfo(entries[at]), child, sizeof child);
  t.s.release(h.buffer);
}

// A branch entry damaged to name a leaf the walk has already passed: the
// step that crosses into it comes back to keys behind the cursor, and a
// scan of the bracket (a structure utility's, the area load's) would go
// round for ever. Each step must move past the entry it started from or
// end the process naming the index, before it returns anything more.
TEST_F(CursorFind, AStepThatComesBackToEntriesPassedEndsTheProcess) {
  struct Case {
    const char* what;
    bool forward;
    bool lastEntry;  // the root's last entry names its first leaf, else its second the last leaf
  };
  const Case cases[] = {{"forward: the last leaf's entry names the first leaf", true, true},
                        {"backward: the second leaf's entry names the last leaf", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cxFreeCursors(nullptr);
    Tree t;
    t.s.begin();
    for (int i = 0; i < 300; ++i) ASSERT_EQ(t.put(name(i), i + 1), 0);
    t.s.commit();
    ASSERT_EQ(t.depth(), 2);
    const size_t leaves = t.blocks()[0].keys.size();
    ASSERT_GE(leaves, 3u);
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      t.s.env().echo = true;
      t.s.begin();
      if (c.lastEntry) {
        pointRootEntryAt(t, leaves - 1, 0);
      } else {
        pointRootEntryAt(t, 1, leaves - 1);
      }
      t.s.commit();
      Bracket br(t, name(0), name(299));
      Finder f(t);
      Step s = f.find(br, c.forward ? CX_FIND_FIRST : CX_FIND_LAST);
      int steps = 0;
      for (; s.rc == 0 && steps < 3000; ++steps) s = f.next(br, c.forward ? CX_FIND_NEXT : CX_FIND_PREV);
      std::printf("RETURNED %d after %d steps\n", s.rc, steps);
    });
    EXPECT_NE(end.out.find("MSG 17980 |5|"), std::string::npos) << end.out;
    EXPECT_EQ(end.out.find("RETURNED"), std::string::npos) << end.out;
    EXPECT_NE(end.status, 0);
  }
}


// A leaf whose keys are out of order: one entry's first own byte raised
// above the leaf's last key. A forward step goes down from it to the entry
// after it, and at the leaf's end the descent with the last key finds the
// raised entry above it again; without the progress check a scan of the
// bracket would give the same entries for ever. The step that goes down
// ends the process (17980) before it returns anything more.
TEST_F(CursorFind, AScanThroughALeafOutOfOrderEndsTheProcess) {
  Tree t;
  t.s.begin();
  for (int i = 0; i < 300; ++i) ASSERT_EQ(t.put(name(i), i + 1), 0);
  t.s.commit();
  // An entry (not a leaf's first, two before its end) that shares with the
  // leaf's last key every byte it shares with the entry before it, and
  // with the entry after it no more: its first own byte decides its place,
  // and no other key changes with it.
  auto shared = [](const Bytes& a, const Bytes& b) {
    return size_t(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
  };
  DBKEY leaf = 0;
  size_t changed = 0;
  for (const BlockInfo& b : t.blocks()) {
    const std::vector<Bytes>& k = b.keys;
    for (size_t j = 1; b.leaf && !leaf && j + 2 < k.size(); ++j) {
      const size_t cs = shared(k[j - 1], k[j]);
      if (shared(k[j], k.back()) >= cs && shared(k[j], k[j + 1]) <= cs) {
        leaf = b.dbkey;
        changed = j;
      }
    }
  }
  ASSERT_NE(leaf, 0);
  const daktest::ForkedEnd end = daktest::forkChild([&] {
    t.s.env().echo = true;
    t.s.begin();
    cxBlockHandle h{};
    CHILD_CHECK(cxGetIndexBlock(t.ctx(), &h, kType2, leaf, BM_EXCL) == 0);
    uint8_t* e = reinterpret_cast<uint8_t*>(h.ixblk) + IDX_HEADER;
    uint8_t* const stop = e + h.ixblk->ih_lnent;
    cxEntryFields f{};
    for (size_t i = 0; i < changed && cxEntryMeasure(e, stop, &f) == 0; ++i) e += f.hs + f.ks + f.is;
    CHILD_CHECK(cxEntryMeasure(e, stop, &f) == 0 && f.ks > 0);
    const uint8_t raised = 0xFE;
    bkReplace(t.ctx(), h.buffer, e + f.hs, &raised, 1);
    const std::vector<BlockEntry> keys = blockEntries(h.ixblk);
    CHILD_CHECK(keys[changed].key > keys.back().key);
    t.s.release(h.buffer);
    t.s.commit();
    // A bracket above every key, the raised one too.
    Bracket br(t, name(0), name(9999));
    Finder finder(t);
    Step s = finder.find(br, CX_FIND_FIRST);
    int steps = 0;
    for (; s.rc == 0 && steps < 3000; ++steps) s = finder.next(br, CX_FIND_NEXT);
    std::printf("RETURNED %d after %d steps\n", s.rc, steps);
  });
  EXPECT_NE(end.out.find("MSG 17980 |5|" + std::to_string(leaf)), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find("RETURNED"), std::string::npos) << end.out;
  EXPECT_NE(end.status, 0);
}

// The header of block `dbkey` made to say it holds no entries (its entries'
// length 0), through a logged replace.
void emptyBlock(Tree& t, DBKEY dbkey) {
  cxBlockHandle h{};
  CHILD_CHECK(cxGetIndexBlock(t.ctx(), &h, kType2, dbkey, BM_EXCL) == 0);
  const uint8_t none[sizeof h.ixblk->ih_lnent] = {};
  bkReplace(t.ctx(), h.buffer, reinterpret_cast<uint8_t*>(&h.ixblk->ih_lnent), none, sizeof none);
  t.s.release(h.buffer);
}

// A leaf, or a branch below the root, that says it holds no entries: no
// sound tree has one (an emptied block is taken out of its parent in the
// same change). A step that crosses into it found no entry there and took
// it for the end of the index, so a scan of the bracket ended early with
// -1215 as if whole, the rows after the block left out. The step must end
// the process naming the index and the block instead.
TEST_F(CursorFind, AStepIntoABlockWithoutEntriesEndsTheProcess) {
  struct Case {
    const char* what;
    bool forward;
    int depth;  // 2: a leaf is emptied; 3: a branch below the root
  };
  const Case cases[] = {{"forward into an empty leaf", true, 2},
                        {"backward into an empty leaf", false, 2},
                        {"forward into an empty branch", true, 3},
                        {"backward into an empty branch", false, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cxFreeCursors(nullptr);
    Tree t;
    const int count = c.depth == 3 ? 8000 : 300;  // 8000 keys: three levels
    std::vector<int> order(size_t(count), 0);
    for (int i = 0; i < count; ++i) order[size_t(i)] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(11));
    t.s.begin();
    for (const int i : order) ASSERT_EQ(t.put(name(i), i + 1), 0);
    t.s.commit();
    ASSERT_EQ(t.depth(), c.depth);
    const std::vector<BlockInfo> all = t.blocks();
    // The blocks one level below the root, or the leaves, in key order.
    std::vector<DBKEY> row;
    for (const BlockInfo& b : all)
      if (b.level == c.depth - (c.depth == 3 ? 2 : 1)) row.push_back(b.dbkey);
    // The block the scan crosses into last: it holds the bracket's last
    // (first) rows.
    ASSERT_GE(row.size(), 2u);
    const DBKEY emptied = c.forward ? row.back() : row.front();
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      t.s.env().echo = true;
      t.s.begin();
      emptyBlock(t, emptied);
      t.s.commit();
      Bracket br(t, name(0), name(count - 1));
      Finder f(t);
      Step s = f.find(br, c.forward ? CX_FIND_FIRST : CX_FIND_LAST);
      int steps = 0;
      for (; s.rc == 0 && steps < 2 * count; ++steps) s = f.next(br, c.forward ? CX_FIND_NEXT : CX_FIND_PREV);
      std::printf("RETURNED %d after %d steps\n", s.rc, steps);
    });
    EXPECT_NE(end.out.find("MSG 17964 |5|" + std::to_string(emptied) + "\n"), std::string::npos)
        << end.out;
    EXPECT_EQ(end.out.find("RETURNED"), std::string::npos) << end.out;
    EXPECT_NE(end.status, 0);
  }
}

}  // namespace

}  // namespace cxcursorfind_test
