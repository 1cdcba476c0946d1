// The cursor and key calls at the edges of their brackets and of their
// inputs: every bracket operator over LONG values, on a non-unique and a
// unique index, walked forward and backward and turned round at its ends,
// against a std::multiset / std::map model, with rowids on both sides of
// the 64-bit rowid form and keys deleted inside the open transaction; finds
// by rowid, at or after a rowid and first by unique key; finds through a
// freed cursor; step backs of ids without a cursor and of table scans; key
// lengths a key structure cannot hold; the bare-buffer builder's measure of
// a kind-5 key.
#include <algorithm>
#include <climits>
#include <map>
#include <random>
#include <set>

#include "dsmcursortest.h"
#include "engine/index/cxkey.h"
#include "support/child.h"
#include "support/forked.h"
#include "engine/storage/bkrepl.h"

namespace dak {
// Its own namespace: the folder's test files are compiled as one unit.
namespace dsmcursoredge_test {
namespace {

using namespace dsmcursortest;

constexpr int16_t kTable = 31;
constexpr int16_t kIndex = 1301;   // non-unique, on the value
constexpr int16_t kUnique = 1302;  // unique, on (value, tag)

// One bracket operator and the values it takes, with the model's test of a
// value against it.
struct Op {
  const char* name;
  int op;
  int32_t x, y;  // y only for the ranges
  bool in(int32_t v) const {
    switch (op) {
      case KEY_EQ: return v == x;
      case KEY_GE: return v >= x;
      case KEY_GT: return v > x;
      case KEY_LE: return v <= x;
      case KEY_LT: return v < x;
      case KEY_RANGE_OO: return v > x && v < y;
      case KEY_RANGE_CO: return v >= x && v < y;
      case KEY_RANGE_OC: return v > x && v <= y;
      case KEY_RANGE_CC: return v >= x && v <= y;
    }
    return false;
  }
  bool range() const { return op >= KEY_RANGE_OO && op <= KEY_RANGE_CC; }
};

// The operators over each of the values the rows hold and their neighbours.
std::vector<Op> ops(const std::vector<int32_t>& at) {
  std::vector<Op> out;
  for (int32_t x : at) {
    out.push_back({"EQ", KEY_EQ, x, 0});
    out.push_back({"GE", KEY_GE, x, 0});
    out.push_back({"GT", KEY_GT, x, 0});
    out.push_back({"LE", KEY_LE, x, 0});
    out.push_back({"LT", KEY_LT, x, 0});
    for (int64_t wide : {int64_t{x}, int64_t{x} + 1, int64_t{x} + 7}) {
      if (wide > INT32_MAX) continue;  // no upper end past the largest key
      const auto y = static_cast<int32_t>(wide);
      out.push_back({"OO", KEY_RANGE_OO, x, y});
      out.push_back({"CO", KEY_RANGE_CO, x, y});
      out.push_back({"OC", KEY_RANGE_OC, x, y});
      out.push_back({"CC", KEY_RANGE_CC, x, y});
    }
  }
  return out;
}

class CursorEdges : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(d.ok());
    d.makeTable(kTable, kTypeOne, kIndex);
    d.makeIndex(kIndex, kTable, kTypeOne, false);
    d.makeIndex(kUnique, kTable, kTypeOne, true);
  }

  int find(cxCursorId* id, Bracket& b, int mode, int64_t* rowid) {
    int32_t table = 0;
    return dsmCursorFind(d.ctx(), id, &b.low, &b.high, 0, mode, 0, &table, rowid, nullptr);
  }

  // The walks of one bracket: forward from first, backward from last, and
  // at each end one step the other way, which returns the end entry again.
  void walk(cxCursorId* id, Bracket& b, const std::vector<int64_t>& want) {
    std::vector<int64_t> fwd, bwd;
    int64_t rowid = 0;
    int rc = find(id, b, CX_FIND_FIRST, &rowid);
    for (; rc == 0; rc = find(id, b, CX_FIND_NEXT, &rowid)) fwd.push_back(rowid);
    EXPECT_EQ(rc, CX_END);
    EXPECT_EQ(fwd, want);
    if (!want.empty()) {
      // Past the end: previous gives the last entry, then the one before.
      rc = find(id, b, CX_FIND_PREV, &rowid);
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(rowid, want.back());
      if (want.size() > 1) {
        rc = find(id, b, CX_FIND_PREV, &rowid);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(rowid, want[want.size() - 2]);
      }
    }
    rc = find(id, b, CX_FIND_LAST, &rowid);
    for (; rc == 0; rc = find(id, b, CX_FIND_PREV, &rowid)) bwd.push_back(rowid);
    EXPECT_EQ(rc, CX_END);
    std::vector<int64_t> back(want.rbegin(), want.rend());
    EXPECT_EQ(bwd, back);
    if (!want.empty()) {
      // Before the start: next gives the first entry.
      rc = find(id, b, CX_FIND_NEXT, &rowid);
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(rowid, want.front());
    }
  }

  IndexDb d;
};

TEST_F(CursorEdges, EveryOperatorWalkedBothWaysMatchesTheModel) {
  // Values with neighbours, rowids each side of the 64-bit form's start and
  // far into it.
  const std::vector<int32_t> values = {-300, -1, 0, 1, 2, 255, 256, 4000};
  const std::vector<int64_t> rowids = {1,
                                       2,
                                       255,
                                       256,
                                       (int64_t{1} << 31) - 1,
                                       int64_t{1} << 31,
                                       (int64_t{1} << 31) + 1,
                                       int64_t{1} << 40,
                                       (int64_t{1} << 40) + 300};
  std::multiset<std::pair<int32_t, int64_t>> plain;
  std::map<std::pair<int32_t, int32_t>, int64_t> unique;
  std::mt19937 g(907);
  ASSERT_EQ(d.txn(kBegin), 0);
  int32_t tag = 0;
  for (int32_t v : values) {
    for (int i = 0; i < 5; ++i) {
      const int64_t rowid = rowids[g() % rowids.size()];
      if (plain.count({v, rowid})) continue;
      dsmKey k = d.key(kIndex, {v});
      ASSERT_EQ(dsmKeyCreate(d.ctx(), &k, kTable, rowid, "test"), 0);
      plain.insert({v, rowid});
      dsmKey u = d.key(kUnique, {v, ++tag});
      ASSERT_EQ(dsmKeyCreate(d.ctx(), &u, kTable, rowid, "test"), 0);
      unique[{v, tag}] = rowid;
    }
  }
  ASSERT_EQ(d.txn(kCommit), 0);
  // Some keys deleted in the transaction that then walks: in the unique
  // index their places hold this transaction's delete holders.
  ASSERT_EQ(d.txn(kBegin), 0);
  for (int i = 0; i < 8; ++i) {
    auto it = unique.begin();
    std::advance(it, g() % unique.size());
    dsmKey u = d.key(kUnique, {it->first.first, it->first.second});
    ASSERT_EQ(dsmKeyDelete(d.ctx(), &u, kTable, it->second, 0, "test"), 0);
    auto p = plain.find({it->first.first, it->second});
    ASSERT_NE(p, plain.end());
    dsmKey k = d.key(kIndex, {it->first.first});
    ASSERT_EQ(dsmKeyDelete(d.ctx(), &k, kTable, it->second, 0, "test"), 0);
    plain.erase(p);
    unique.erase(it);
  }

  cxCursorId id = CX_NO_CURSOR, uid = CX_NO_CURSOR;
  ASSERT_EQ(dsmCursorCreate(d.ctx(), kTable, kIndex, &id, 0), 0);
  ASSERT_EQ(dsmCursorCreate(d.ctx(), kTable, kUnique, &uid, 0), 0);
  std::vector<int32_t> at = values;
  at.push_back(-301);
  at.push_back(3);
  at.push_back(INT32_MIN);
  at.push_back(INT32_MAX);
  int cases = 0;
  for (const Op& o : ops(at)) {
    SCOPED_TRACE(std::string(o.name) + " " + std::to_string(o.x) + " " + std::to_string(o.y));
    std::vector<int32_t> y;
    if (o.range()) y.push_back(o.y);
    {
      Bracket b(d.ctx(), kIndex, o.op, {o.x}, y);
      std::vector<int64_t> want;
      for (const auto& [v, r] : plain)
        if (o.in(v)) want.push_back(r);
      SCOPED_TRACE("non-unique");
      walk(&id, b, want);
    }
    {
      // The unique index bracketed on its first component.
      Bracket b(d.ctx(), kUnique, o.op, {o.x}, y);
      std::vector<int64_t> want;
      for (const auto& [k, r] : unique)
        if (o.in(k.first)) want.push_back(r);
      SCOPED_TRACE("unique");
      walk(&uid, b, want);
    }
    ++cases;
  }
  EXPECT_GT(cases, 100);
  ASSERT_EQ(d.txn(kCommit), 0);
  // Ended: the holders left are dead, and passed over as well.
  for (const Op& o : ops(at)) {
    SCOPED_TRACE(std::string("after commit ") + o.name + " " + std::to_string(o.x) + " " +
                 std::to_string(o.y));
    std::vector<int32_t> y;
    if (o.range()) y.push_back(o.y);
    Bracket b(d.ctx(), kUnique, o.op, {o.x}, y);
    std::vector<int64_t> want;
    for (const auto& [k, r] : unique)
      if (o.in(k.first)) want.push_back(r);
    walk(&uid, b, want);
  }
  // By rowid (option 3): the exact key and rowid, or -1215, in both
  // indexes; a next step after a miss gives the first entry above it, also
  // after asking for rowid 0 or a negative one, which no row has.
  for (int32_t v : at) {
    Bracket b(d.ctx(), kIndex, KEY_EQ, {v});
    for (int64_t r : rowids) {
      for (int64_t ask : {r - 1, r, r + 1, -r}) {
        SCOPED_TRACE(std::to_string(v) + " by rowid " + std::to_string(ask));
        int64_t rowid = ask;
        int32_t table = 0;
        int rc = dsmCursorFind(d.ctx(), &id, &b.low, &b.high, CX_OPT_ROWID, CX_FIND_FIRST, 0, &table, &rowid,
                               nullptr);
        const bool there = plain.count({v, ask}) != 0;
        EXPECT_EQ(rc, there ? 0 : CX_END);
        if (there) {
          EXPECT_EQ(rowid, ask);
        }
        rc = dsmCursorFind(d.ctx(), &id, &b.low, &b.high, 0, CX_FIND_NEXT, 0, &table, &rowid, nullptr);
        auto it = plain.upper_bound({v, ask});
        if (it == plain.end() || it->first != v) {
          EXPECT_EQ(rc, CX_END);
        } else {
          EXPECT_EQ(rc, 0);
          EXPECT_EQ(rowid, it->second);
        }
      }
    }
  }
  for (const auto& [k, r] : unique) {
    SCOPED_TRACE("unique by rowid " + std::to_string(k.first) + "/" + std::to_string(k.second));
    Bracket b(d.ctx(), kUnique, KEY_EQ, {k.first, k.second});
    for (int64_t ask : {r - 1, r, r + 1}) {
      int64_t rowid = ask;
      int32_t table = 0;
      const int rc = dsmCursorFind(d.ctx(), &uid, &b.low, &b.high, CX_OPT_ROWID, CX_FIND_FIRST, 0, &table,
                                   &rowid, nullptr);
      EXPECT_EQ(rc, ask == r ? 0 : CX_END) << ask;
    }
  }
  // First by unique key (mode 7): the row of a whole key, -1214 for a key
  // that is not there; a key of the first component alone gives the first
  // entry that begins with it.
  for (int32_t v : at) {
    for (int32_t t : {0, 1, 5, 40}) {
      SCOPED_TRACE("unique find " + std::to_string(v) + "/" + std::to_string(t));
      Bracket b(d.ctx(), kUnique, KEY_EQ, {v, t});
      int64_t rowid = 0;
      int32_t table = 0;
      const int rc = dsmCursorFind(d.ctx(), &uid, &b.low, &b.high, 0, DSM_FIND_UNIQUE, 0, &table, &rowid,
                                   nullptr);
      auto it = unique.find({v, t});
      if (it == unique.end()) {
        EXPECT_EQ(rc, CX_NOT_FOUND);
      } else {
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(rowid, it->second);
      }
    }
    Bracket b(d.ctx(), kUnique, KEY_EQ, {v});
    int64_t rowid = 0;
    int32_t table = 0;
    const int rc =
        dsmCursorFind(d.ctx(), &uid, &b.low, &b.high, 0, DSM_FIND_UNIQUE, 0, &table, &rowid, nullptr);
    auto it = unique.lower_bound({v, INT32_MIN});
    SCOPED_TRACE("unique find of the first component " + std::to_string(v));
    if (it == unique.end() || it->first.first != v) {
      EXPECT_EQ(rc, CX_NOT_FOUND);
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(rowid, it->second);
    }
  }
  // At or after a rowid (option 4) in each value's bracket of the
  // non-unique index: the first entry of the value whose rowid is not
  // below the one asked for.
  for (int32_t v : at) {
    Bracket b(d.ctx(), kIndex, KEY_EQ, {v});
    for (int64_t r : rowids) {
      for (int64_t ask : {r - 1, r, r + 1}) {
        SCOPED_TRACE(std::to_string(v) + " at " + std::to_string(ask));
        auto it = plain.lower_bound({v, ask});
        int64_t rowid = ask;
        int32_t table = 0;
        const int rc =
            dsmCursorFind(d.ctx(), &id, &b.low, &b.high, CX_OPT_GE, CX_FIND_FIRST, 0, &table, &rowid, nullptr);
        if (it == plain.end() || it->first != v) {
          EXPECT_EQ(rc, CX_END);
        } else {
          EXPECT_EQ(rc, 0);
          EXPECT_EQ(rowid, it->second);
        }
      }
    }
  }
  EXPECT_EQ(dsmCursorDelete(d.ctx(), nullptr, 1), 0);
}

// The key walk of `index` over every value, as (rowid) in order.
std::vector<int64_t> allRowids(IndexDb& d, int16_t index) {
  cxCursorId id = CX_NO_CURSOR;
  EXPECT_EQ(dsmCursorCreate(d.ctx(), kTable, index, &id, 0), 0);
  Bracket b(d.ctx(), index, KEY_RANGE_CC, {INT32_MIN}, {INT32_MAX});
  std::vector<int64_t> out;
  int64_t rowid = 0;
  int32_t table = 0;
  int rc = dsmCursorFind(d.ctx(), &id, &b.low, &b.high, 0, CX_FIND_FIRST, 0, &table, &rowid, nullptr);
  for (; rc == 0; rc = dsmCursorFind(d.ctx(), &id, &b.low, &b.high, 0, CX_FIND_NEXT, 0, &table, &rowid,
                                     nullptr))
    out.push_back(rowid);
  EXPECT_EQ(rc, CX_END);
  dsmCursorDelete(d.ctx(), &id, 0);
  return out;
}

// A step back of an id that names no active cursor (none, outside the
// table, slot 0, a cursor freed) touches nothing: no byte of the table or
// of the memory before it, and a freed cursor's slot is handed out again.
TEST_F(CursorEdges, StepBackOfAnIdWithoutACursorTouchesNothing) {
  cxCursorId id = CX_NO_CURSOR;
  ASSERT_EQ(dsmCursorCreate(d.ctx(), kTable, kIndex, &id, 0), 0);
  const cxCursorId freed = id;
  ASSERT_EQ(dsmCursorDelete(d.ctx(), &id, 0), 0);
  ASSERT_NE(pcursorList, nullptr);
  // The two cursors' room before the table too, where an id of -1 wrote;
  // under the address checker that room is not ours to read, and the
  // checker itself reports a write there.
  constexpr size_t kBefore = daktest::kSanitizer ? 0 : 2 * sizeof(cxcursor);
  auto image = [] {
    const uint8_t* at = reinterpret_cast<const uint8_t*>(pcursorList);
    return std::vector<uint8_t>(at - kBefore, at + sizeof(cxCursorChunk));
  };
  const std::vector<uint8_t> was = image();
  for (int mode : {CX_FIND_FIRST, CX_FIND_LAST, CX_FIND_NEXT, CX_FIND_PREV}) {
    SCOPED_TRACE(mode);
    for (cxCursorId bad : {cxCursorId(-1), cxCursorId(0), freed}) dsmCursorStepBack(d.ctx(), mode, bad);
    EXPECT_TRUE(image() == was) << "a step back of no cursor changed memory";
    // Ids past the table: the step back must not follow the chunk chain
    // beyond its end (a child, since that ends the process).
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      for (cxCursorId bad : {cxCursorId(CX_CHUNK_CURSORS), cxCursorId(30000), cxCursorId(-2)})
        dsmCursorStepBack(d.ctx(), mode, bad);
    });
    EXPECT_EQ(end.signal, 0);
    EXPECT_EQ(end.status, 0) << end.out;
  }
  ASSERT_EQ(dsmCursorCreate(d.ctx(), kTable, kIndex, &id, 0), 0);
  EXPECT_EQ(id, freed);
  EXPECT_EQ(dsmCursorDelete(d.ctx(), &id, 0), 0);
}

// A scan through an index whose last leaf says it holds no entries (a
// damaged block): the find that crosses into it fails the call (-20033,
// the index damaged), so the caller's scan fails. It answered -1215 after
// the rows before that leaf, a shorter scan that looked whole.
TEST_F(CursorEdges, AScanIntoALeafWithoutEntriesFailsTheCall) {
  constexpr int kRows = 3000;
  ASSERT_EQ(d.txn(kBegin), 0);
  for (int v = 0; v < kRows; ++v) {
    dsmKey k = d.key(kIndex, {v});
    ASSERT_EQ(dsmKeyCreate(d.ctx(), &k, kTable, 10 + v, "test"), 0);
  }
  ASSERT_EQ(d.txn(kCommit), 0);
  omdesc ix{};
  ASSERT_EQ(omFetch(d.ctx(), OM_INDEX, kIndex, &ix), 0);
  cxBlockHandle root{};
  ASSERT_EQ(cxGetIndexBlock(d.ctx(), &root, ix.area, ix.objectRoot, BM_SHARE), 0);
  std::vector<DBKEY> leaves;
  const bool read = !root.ixblk->ih_bot && cxBranchChildren(root.ixblk, root.dataLength, &leaves);
  bmReleaseBuffer(d.ctx(), root.buffer);
  ASSERT_TRUE(read) << "the keys should make a root over leaves";
  ASSERT_GE(leaves.size(), 2u);
  Bracket all(d.ctx(), kIndex, KEY_RANGE_CC, {0}, {kRows});
  const daktest::ForkedEnd end = daktest::forkChild([&] {
    CHILD_CHECK(d.txn(kBegin) == 0);
    cxBlockHandle h{};
    CHILD_CHECK(cxGetIndexBlock(d.ctx(), &h, ix.area, leaves.back(), BM_EXCL) == 0);
    CHILD_CHECK(h.ixblk->ih_bot == 1);
    const uint8_t none[sizeof h.ixblk->ih_lnent] = {};
    bkReplace(d.ctx(), h.buffer, reinterpret_cast<uint8_t*>(&h.ixblk->ih_lnent), none, sizeof none);
    bmReleaseBuffer(d.ctx(), h.buffer);
    CHILD_CHECK(d.txn(kCommit) == 0);
    cxCursorId id = CX_NO_CURSOR;
    CHILD_CHECK(dsmCursorCreate(d.ctx(), kTable, kIndex, &id, 0) == 0);
    int64_t rowid = 0;
    int rows = 0;
    int rc = find(&id, all, CX_FIND_FIRST, &rowid);
    for (; rc == 0 && rows <= kRows; rc = find(&id, all, CX_FIND_NEXT, &rowid)) ++rows;
    const std::vector<int>& said = d.conn().messages();
    const bool named = std::find(said.begin(), said.end(), 17964) != said.end();
    std::printf("SCAN %d after %d rows, %s\n", rc, rows, named ? "17964 said" : "17964 not said");
    std::fflush(stdout);
    daktest::childExit(0);
  });
  EXPECT_EQ(end.signal, 0);
  EXPECT_NE(end.out.find("SCAN " + std::to_string(DSM_S_FATAL) + " after "), std::string::npos) << end.out;
  EXPECT_NE(end.out.find(", 17964 said"), std::string::npos) << end.out;
}

// A find through the id of a cursor that was freed finds nothing there:
// -2, as for an id outside the table, with the slot left free (a find on
// it must not take it up, nor mark it so that it is never handed out
// again), for index and table-scan cursors and every mode.
TEST_F(CursorEdges, FindThroughAFreedCursorIsRefused) {
  constexpr int16_t kScan = 33;
  ASSERT_EQ(d.txn(kBegin), 0);
  d.makeTable(kScan, kTypeTwo);
  for (int v = 0; v < 4; ++v) {
    dsmKey k = d.key(kIndex, {v});
    ASSERT_EQ(dsmKeyCreate(d.ctx(), &k, kTable, 10 + v, "test"), 0);
    std::vector<uint8_t> row = rowOf(kScan, v, v);
    int64_t rowid = 0;
    ASSERT_EQ(d.createRow(kScan, row, &rowid), 0);
  }
  ASSERT_EQ(d.txn(kCommit), 0);
  Bracket all(d.ctx(), kIndex, KEY_RANGE_CC, {0}, {9});
  for (bool scan : {false, true}) {
    for (int mode : {CX_FIND_FIRST, CX_FIND_LAST, CX_FIND_NEXT, CX_FIND_PREV, DSM_FIND_UNIQUE}) {
      for (int option : {0, CX_OPT_ROWID, CX_OPT_GE}) {
        SCOPED_TRACE(std::string(scan ? "scan" : "index") + " mode " + std::to_string(mode) + " option " +
                     std::to_string(option));
        cxCursorId id = CX_NO_CURSOR;
        ASSERT_EQ(dsmCursorCreate(d.ctx(), scan ? kScan : kTable, scan ? -1 : kIndex, &id, 0), 0);
        int64_t rowid = 0;
        int32_t table = 0;
        ASSERT_EQ(dsmCursorFind(d.ctx(), &id, &all.low, &all.high, 0, CX_FIND_FIRST, 0, &table, &rowid,
                                nullptr),
                  0);
        cxCursorId stale = id;
        ASSERT_EQ(dsmCursorDelete(d.ctx(), &id, 0), 0);
        rowid = 11;
        EXPECT_EQ(dsmCursorFind(d.ctx(), &stale, &all.low, &all.high, option, mode, 0, &table, &rowid, nullptr),
                  DSM_S_NO_CURSOR);
        EXPECT_EQ(cxFindCursor(stale)->flags, 0);
        // The slot is handed out again.
        cxCursorId again = CX_NO_CURSOR;
        ASSERT_EQ(dsmCursorCreate(d.ctx(), kTable, kIndex, &again, 0), 0);
        EXPECT_EQ(again, stale);
        EXPECT_EQ(dsmCursorDelete(d.ctx(), &again, 0), 0);
      }
    }
  }
}

// A cursor is on one index: a find through it with a bracket of another
// index (its low key, or its high key alone) is refused, -2, and does not
// end the call; the cursor keeps its place on its own index, in every mode
// and with the at-or-after option.
TEST_F(CursorEdges, FindWithAnotherIndexsKeyIsRefused) {
  ASSERT_EQ(d.txn(kBegin), 0);
  std::vector<int64_t> want;
  for (int v = 0; v < 6; ++v) {
    const int64_t rowid = 20 + v;
    dsmKey k = d.key(kIndex, {v});
    ASSERT_EQ(dsmKeyCreate(d.ctx(), &k, kTable, rowid, "test"), 0);
    dsmKey u = d.key(kUnique, {v, v});
    ASSERT_EQ(dsmKeyCreate(d.ctx(), &u, kTable, rowid, "test"), 0);
    want.push_back(rowid);
  }
  ASSERT_EQ(d.txn(kCommit), 0);
  Bracket own(d.ctx(), kIndex, KEY_RANGE_CC, {0}, {9});
  Bracket other(d.ctx(), kUnique, KEY_RANGE_CC, {0}, {9});
  Bracket mixed(d.ctx(), kIndex, KEY_RANGE_CC, {0}, {9});
  mixed.high = other.high;
  cxCursorId id = CX_NO_CURSOR;
  ASSERT_EQ(dsmCursorCreate(d.ctx(), kTable, kIndex, &id, 0), 0);
  int64_t rowid = 0;
  ASSERT_EQ(find(&id, own, CX_FIND_FIRST, &rowid), 0);
  ASSERT_EQ(rowid, want[0]);
  size_t at = 0;
  for (Bracket* b : {&other, &mixed}) {
    for (int mode : {CX_FIND_FIRST, CX_FIND_LAST, CX_FIND_NEXT, CX_FIND_PREV, DSM_FIND_UNIQUE}) {
      for (int option : {0, CX_OPT_GE}) {
        SCOPED_TRACE(std::string(b == &other ? "other" : "mixed") + " mode " + std::to_string(mode) +
                     " option " + std::to_string(option));
        const cxCursorId was = id;
        int32_t table = 0;
        int64_t r = want[3];
        EXPECT_EQ(dsmCursorFind(d.ctx(), &id, &b->low, &b->high, option, mode, 0, &table, &r, nullptr),
                  DSM_S_NO_CURSOR);
        EXPECT_EQ(id, was);
        // The cursor goes on along its own index.
        ASSERT_EQ(find(&id, own, CX_FIND_NEXT, &rowid), 0);
        at = (at + 1) % want.size();
        EXPECT_EQ(rowid, want[at]);
        if (at + 1 == want.size()) {
          ASSERT_EQ(find(&id, own, CX_FIND_FIRST, &rowid), 0);
          at = 0;
        }
      }
    }
  }
  EXPECT_EQ(dsmCursorDelete(d.ctx(), &id, 0), 0);
}

// A table-scan cursor stepped back gives the row it gave last again on the
// next find, and the scan goes on from there.
TEST_F(CursorEdges, StepBackOfATableScanRepeatsOnlyTheLastRow) {
  constexpr int16_t kScan = 32;
  ASSERT_EQ(d.txn(kBegin), 0);
  d.makeTable(kScan, kTypeTwo);
  std::vector<int64_t> made;
  for (int i = 0; i < 150; ++i) {
    std::vector<uint8_t> row = rowOf(kScan, i, i);
    int64_t rowid = 0;
    ASSERT_EQ(d.createRow(kScan, row, &rowid), 0);
    made.push_back(rowid);
  }
  ASSERT_EQ(d.txn(kCommit), 0);
  std::sort(made.begin(), made.end());
  cxCursorId id = CX_NO_CURSOR;
  ASSERT_EQ(dsmCursorCreate(d.ctx(), kScan, -1, &id, 0), 0);
  auto scan = [&](int mode, int64_t* rowid) {
    int32_t table = 0;
    return dsmCursorFind(d.ctx(), &id, nullptr, nullptr, 0, mode, 0, &table, rowid, nullptr);
  };
  // Step backs at a row inside a block, at a block's last row, and at the
  // first row.
  std::vector<int64_t> seen;
  int64_t rowid = 0;
  std::set<size_t> stepAt = {0, 5, 63, 64, 100};
  int rc = scan(CX_FIND_FIRST, &rowid);
  std::vector<int64_t> want;
  for (size_t n = 0; rc == 0; rc = scan(CX_FIND_NEXT, &rowid), ++n) {
    seen.push_back(rowid);
    if (stepAt.count(n)) {
      dsmCursorStepBack(d.ctx(), CX_FIND_NEXT, id);
      int64_t again = 0;
      ASSERT_EQ(scan(CX_FIND_NEXT, &again), 0);
      EXPECT_EQ(again, rowid) << "at the row " << n;
    }
  }
  EXPECT_EQ(rc, CX_END);
  EXPECT_EQ(seen, made);
  EXPECT_EQ(dsmCursorDelete(d.ctx(), &id, 0), 0);
}

// Bracket keys whose length their buffer cannot hold, or a negative one,
// are refused before any byte of them is read: -5 for a length past the
// key buffer, -2 for a negative length (as for the key marked unusable).
// The cursor keeps its place.
TEST_F(CursorEdges, FindRefusesAKeyLengthItsBufferCannotHold) {
  ASSERT_EQ(d.txn(kBegin), 0);
  for (int v = 0; v < 6; ++v) {
    dsmKey k = d.key(kIndex, {v});
    ASSERT_EQ(dsmKeyCreate(d.ctx(), &k, kTable, 10 + v, "test"), 0);
  }
  ASSERT_EQ(d.txn(kCommit), 0);
  cxCursorId id = CX_NO_CURSOR;
  ASSERT_EQ(dsmCursorCreate(d.ctx(), kTable, kIndex, &id, 0), 0);
  Bracket all(d.ctx(), kIndex, KEY_RANGE_CC, {0}, {9});
  int64_t rowid = 0;
  int32_t table = 0;
  ASSERT_EQ(dsmCursorFind(d.ctx(), &id, &all.low, &all.high, 0, CX_FIND_FIRST, 0, &table, &rowid, nullptr), 0);
  ASSERT_EQ(rowid, 10);
  // The largest key proper a key structure holds: its buffer less the header
  // before the key proper (6 bytes) and the room the builder keeps.
  const int16_t most = int16_t(kKeyBufferRoom - kKeyEntryHeader + 4);
  struct Case {
    int16_t lowLength, highLength;
    dsmStatus_t want;
  } cases[] = {
      {int16_t(most + 1), 0, KEY_ROOM}, {5000, 0, KEY_ROOM}, {INT16_MAX, 0, KEY_ROOM},
      {0, int16_t(most + 1), KEY_ROOM}, {0, INT16_MAX, KEY_ROOM}, {-1, 0, CX_BAD_KEY},
      {-7, 0, CX_BAD_KEY},              {0, -30, CX_BAD_KEY},     {INT16_MIN, 0, CX_BAD_KEY},
  };
  for (const Case& c : cases) {
    for (int mode : {CX_FIND_FIRST, CX_FIND_LAST, CX_FIND_NEXT, CX_FIND_PREV}) {
      for (int option : {0, CX_OPT_ROWID, CX_OPT_GE}) {
        SCOPED_TRACE(std::to_string(c.lowLength) + "/" + std::to_string(c.highLength) + " mode " +
                     std::to_string(mode) + " option " + std::to_string(option));
        Bracket b = all;
        if (c.lowLength) b.low.keyLength = c.lowLength;
        if (c.highLength) b.high.keyLength = c.highLength;
        // In a child: a key read past its buffer may end the process.
        const daktest::ForkedEnd end = daktest::forkChild([&] {
          int64_t r = 11;
          int32_t t = 0;
          const int rc = dsmCursorFind(d.ctx(), &id, &b.low, &b.high, option, mode, 0, &t, &r, nullptr);
          std::printf("rc %d\n", rc);
          CHILD_CHECK(rc == c.want);
          // The cursor is where it was: next gives the second row.
          r = 0;
          CHILD_CHECK(dsmCursorFind(d.ctx(), &id, &all.low, &all.high, 0, CX_FIND_NEXT, 0, &t, &r, nullptr) == 0);
          CHILD_CHECK(r == 11);
        });
        EXPECT_EQ(end.signal, 0);
        EXPECT_EQ(end.status, 0) << end.out;
      }
    }
  }
  EXPECT_EQ(dsmCursorDelete(d.ctx(), &id, 0), 0);
}

// A key structure whose length the buffer cannot hold with the row's rowid
// part is refused by the key calls before they write or read past it (-5,
// or -2 for a negative length): no byte beyond the structure changes, the
// index keeps its entries, and the call does not end the process.
TEST_F(CursorEdges, KeyCallsRefuseALengthTheKeyBufferCannotHold) {
  ASSERT_EQ(d.txn(kBegin), 0);
  dsmKey k = d.key(kIndex, {3});
  ASSERT_EQ(dsmKeyCreate(d.ctx(), &k, kTable, 40, "test"), 0);
  const std::vector<int64_t> was = allRowids(d, kIndex);
  ASSERT_EQ(was, std::vector<int64_t>{40});
  const int16_t most = int16_t(kKeyBufferRoom - kKeyEntryHeader + 4);
  struct Case {
    int16_t length;
    dsmStatus_t want;
  } cases[] = {{int16_t(most + 1), KEY_ROOM}, {5000, KEY_ROOM}, {INT16_MAX, KEY_ROOM},
               {-1, CX_BAD_KEY},              {-7, CX_BAD_KEY}, {INT16_MIN, CX_BAD_KEY}};
  for (const Case& c : cases) {
    for (bool create : {true, false}) {
      SCOPED_TRACE(std::to_string(c.length) + (create ? " create" : " delete"));
      // The structure at the start of a larger buffer whose tail is watched.
      std::vector<uint8_t> room(sizeof(dsmKey) + 64 * 1024, 0xA5);
      auto* key = new (room.data()) dsmKey(k);
      key->keyLength = c.length;
      const std::vector<uint8_t> tail(room.begin() + sizeof(dsmKey), room.end());
      const daktest::ForkedEnd end = daktest::forkChild([&] {
        const int rc = create ? dsmKeyCreate(d.ctx(), key, kTable, 41, "test")
                              : dsmKeyDelete(d.ctx(), key, kTable, 40, 0, "test");
        std::printf("rc %d\n", rc);
        CHILD_CHECK(rc == c.want);
        CHILD_CHECK(std::equal(tail.begin(), tail.end(), room.begin() + sizeof(dsmKey)));
        CHILD_CHECK(allRowids(d, kIndex) == was);
      });
      EXPECT_EQ(end.signal, 0);
      EXPECT_EQ(end.status, 0) << end.out;
    }
  }
  ASSERT_EQ(d.txn(kCommit), 0);
}

// The bare-buffer builder measures a kind-5 key by its first word, which
// that kind writes in the machine's order: a short key passes, and the limit
// falls where the word passes the maximum key size less 20.
TEST_F(CursorEdges, BareBufferBuilderMeasuresAKindFiveKeyByItsNativeWord) {
  d.ctx()->pdbcontext->pdbpub->maxKeySize = 0;  // the default, 200
  const int limit = 200 - 20;
  for (int n : {1, 2, 100, limit - 3, limit - 2, limit - 1, limit}) {
    SCOPED_TRACE(n);
    const std::string text(size_t(n), 'q');
    recFieldValue v{};
    v.type = REC_BYTES;
    v.value.text.pbytes = reinterpret_cast<uint8_t*>(const_cast<char*>(text.data()));
    v.value.text.length = uint32_t(text.size());
    v.value.text.size = uint32_t(text.size());
    const recFieldValue* comps[] = {&v};
    uint8_t buf[kKeyBufferRoom];
    uint8_t unknown = 0;
    int16_t length = 0;
    const dsmStatus_t rc =
        dsmKeyBuildKeystr(d.ctx(), KEY_KIND_NATIVE, comps, 1, int(sizeof buf), buf, &unknown, kIndex, &length);
    // The native first word: the components (text and terminator) and itself.
    uint16_t word = 0;
    std::memcpy(&word, buf, 2);
    const int total = n + 1 + 2;
    if (total <= limit) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(word, total);
      EXPECT_EQ(length, n + 1);
    } else {
      EXPECT_EQ(rc, DSM_S_KEY_TOO_LONG);
      EXPECT_EQ(length, 0);
    }
  }
}

}  // namespace
}  // namespace dsmcursoredge_test
}  // namespace dak
