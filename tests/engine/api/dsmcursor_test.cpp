// The cursor calls on a database on disk: cursors created on an index, on a
// Type I table (its default index) and as table scans of a Type II table;
// finds over equal and range brackets that return rowid, key and row; the
// last mode; the refusals (no table and no index, an unknown index, an
// unknown cursor, an unknown find mode); and a random model of keys added
// and deleted through the key calls, walked both ways with dsmCursorFind
// against a std::multiset.
#include <algorithm>
#include <climits>
#include <map>
#include <random>
#include <set>

#include <unistd.h>

#include "dsmcursortest.h"
#include "engine/api/dsmbracket.h"
#include "engine/api/dsmindex.h"
#include "engine/index/cxkey.h"
#include "support/forked.h"

namespace dak {
// Its own namespace: the folder's test files are compiled as one unit.
namespace dsmcursor_test {
namespace {

using namespace dsmcursortest;

constexpr int16_t kTable = 21;
constexpr int16_t kIndex = 1201;      // non-unique, on kTable
constexpr int16_t kUnique = 1202;     // unique, on kTable
constexpr int16_t kScanTable = 22;    // in the Type II area

// A found row: rowid, table, row bytes.
struct Found {
  dsmStatus_t rc;
  int64_t rowid;
  int32_t table;
  std::vector<uint8_t> row;
};

Found findAndGet(IndexDb& d, cxCursorId* id, Bracket& b, int mode, int option = 0,
                 dsmKey* keyOut = nullptr) {
  std::vector<uint8_t> buf(512);
  dsmRecord rec;
  rec.pbuffer = buf.data();
  rec.maxLength = uint32_t(buf.size());
  Found f{};
  f.table = -99;
  const dsmStatus_t rc = dsmCursorFindAndGet(d.ctx(), id, &b.low, &b.high, option, mode, 0,
                                             &f.table, &f.rowid, keyOut, &rec);
  f.rc = rc;
  if (rc == 0) f.row.assign(buf.begin(), buf.begin() + rec.recLength);
  return f;
}

class Cursors : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(d.ok());
    d.makeTable(kTable, kTypeOne, kIndex);
    d.makeIndex(kIndex, kTable, kTypeOne, false);
    d.makeIndex(kUnique, kTable, kTypeOne, true);
  }
  // A row with key value `v` in both indexes (the unique one keyed on v and
  // the row's tag): its rowid.
  int64_t addRow(int32_t v, int32_t tag) {
    std::vector<uint8_t> row = rowOf(kTable, v, tag);
    int64_t rowid = 0;
    EXPECT_EQ(d.createRow(kTable, row, &rowid), 0);
    dsmKey k = d.key(kIndex, {v});
    EXPECT_EQ(dsmKeyCreate(d.ctx(), &k, kTable, rowid, "test"), 0);
    dsmKey u = d.key(kUnique, {v, tag});
    EXPECT_EQ(dsmKeyCreate(d.ctx(), &u, kTable, rowid, "test"), 0);
    rows[rowid] = row;
    return rowid;
  }
  IndexDb d;
  std::map<int64_t, std::vector<uint8_t>> rows;
};

TEST_F(Cursors, EqualBracketFindsEveryRowOfTheKeyWithItsRowAndKey) {
  ASSERT_EQ(d.txn(kBegin), 0);
  std::vector<int64_t> sevens;
  for (int i = 0; i < 12; ++i) {
    const int64_t id = addRow(i % 3 == 0 ? 7 : 100 + i, i);
    if (i % 3 == 0) sevens.push_back(id);
  }
  // A duplicate key of the unique index is refused with 1 and adds nothing.
  dsmKey dup = d.key(kUnique, {7, 0});
  EXPECT_EQ(dsmKeyCreate(d.ctx(), &dup, kTable, sevens.back() + 1000, "test"), 1);

  cxCursorId id = CX_NO_CURSOR;
  ASSERT_EQ(dsmCursorCreate(d.ctx(), kTable, kIndex, &id, 0), 0);
  ASSERT_NE(id, CX_NO_CURSOR);
  Bracket eq(d.ctx(), kIndex, KEY_EQ, {7});
  dsmKey keyOut;
  std::vector<int64_t> got;
  Found f = findAndGet(d, &id, eq, CX_FIND_FIRST, 0, &keyOut);
  // The key image: the index's key of 7 followed by the rowid part and tag.
  ASSERT_EQ(f.rc, 0);
  {
    const dsmKey built = d.key(kIndex, {7});
    uint8_t part[9];
    const int size = cxRowidPut(part, f.rowid);
    ASSERT_EQ(keyOut.keyLength, built.keyLength + size);
    EXPECT_EQ(std::memcmp(keyOut.keystr + 6, built.keystr + 6, size_t(built.keyLength)), 0);
    EXPECT_EQ(std::memcmp(keyOut.keystr + 6 + built.keyLength, part, size_t(size + 1)), 0);
  }
  while (f.rc == 0) {
    EXPECT_EQ(f.table, kTable);
    EXPECT_EQ(f.row, rows[f.rowid]) << f.rowid;
    got.push_back(f.rowid);
    f = findAndGet(d, &id, eq, CX_FIND_NEXT);
  }
  EXPECT_EQ(f.rc, CX_END);
  EXPECT_EQ(got, sevens);
  // Last mode: the bracket's highest rowid, then backwards.
  f = findAndGet(d, &id, eq, CX_FIND_LAST);
  ASSERT_EQ(f.rc, 0);
  EXPECT_EQ(f.rowid, *std::max_element(sevens.begin(), sevens.end()));
  // A fresh cursor (-1) made by the find itself from the low key, freed after.
  cxCursorId other = CX_NO_CURSOR;
  ASSERT_EQ(dsmIndexGetInfo(d.ctx(), &eq.low), 0);
  eq.high.root = eq.low.root;
  int64_t rowid = 0;
  int32_t table = 0;
  EXPECT_EQ(dsmCursorFind(d.ctx(), &other, &eq.low, &eq.high, 0, CX_FIND_FIRST, 0, &table, &rowid,
                          nullptr),
            0);
  EXPECT_EQ(rowid, sevens.front());
  EXPECT_NE(other, CX_NO_CURSOR);
  EXPECT_EQ(dsmCursorDelete(d.ctx(), &other, 0), 0);
  EXPECT_EQ(other, CX_NO_CURSOR);
  EXPECT_EQ(dsmCursorDelete(d.ctx(), &id, 0), 0);
  ASSERT_EQ(d.txn(kCommit), 0);
}


// Range brackets in first and last mode against a model of (value, rowid)
// pairs: last gives the highest rowid of the bracket's highest value.
TEST_F(Cursors, LastModeGivesTheBracketsHighestRowid) {
  ASSERT_EQ(d.txn(kBegin), 0);
  std::multimap<int32_t, int64_t> model;
  std::mt19937 g(31);
  for (int i = 0; i < 60; ++i) {
    const int32_t v = int32_t(g() % 25) - 5;
    model.emplace(v, addRow(v, i));
  }
  cxCursorId id = CX_NO_CURSOR;
  ASSERT_EQ(dsmCursorCreate(d.ctx(), kTable, kIndex, &id, 0), 0);
  struct Case {
    int32_t lo, hi;
  } cases[] = {{-5, 19}, {0, 0}, {3, 9}, {-100, -6}, {7, 7}, {18, 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.lo) + ".." + std::to_string(c.hi));
    Bracket b(d.ctx(), kIndex, KEY_RANGE_CC, {c.lo}, {c.hi});
    std::vector<std::pair<int32_t, int64_t>> in;
    for (const auto& [v, r] : model)
      if (v >= c.lo && v <= c.hi) in.push_back({v, r});
    std::sort(in.begin(), in.end());
    const Found first = findAndGet(d, &id, b, CX_FIND_FIRST);
    const Found last = findAndGet(d, &id, b, CX_FIND_LAST);
    if (in.empty()) {
      EXPECT_EQ(first.rc, CX_END);
      EXPECT_EQ(last.rc, CX_END);
      continue;
    }
    ASSERT_EQ(first.rc, 0);
    ASSERT_EQ(last.rc, 0);
    EXPECT_EQ(first.rowid, in.front().second);
    EXPECT_EQ(last.rowid, in.back().second);
    EXPECT_EQ(last.row, rows[in.back().second]);
    // Backwards from the last through the whole bracket.
    std::vector<int64_t> back = {last.rowid};
    for (Found f = findAndGet(d, &id, b, CX_FIND_PREV); f.rc == 0; f = findAndGet(d, &id, b, CX_FIND_PREV))
      back.push_back(f.rowid);
    std::vector<int64_t> want;
    for (auto it = in.rbegin(); it != in.rend(); ++it) want.push_back(it->second);
    EXPECT_EQ(back, want);
  }
  // The unique index, found by its whole key in mode 7.
  const auto [v0, r0] = *model.begin();
  std::vector<uint8_t> row0 = rows[r0];
  int32_t tag0 = 0;
  for (int i = 0; i < 60; ++i)
    if (rowOf(kTable, v0, i) == row0) tag0 = i;
  cxCursorId uid = CX_NO_CURSOR;
  ASSERT_EQ(dsmCursorCreate(d.ctx(), kTable, kUnique, &uid, 0), 0);
  Bracket exact(d.ctx(), kUnique, KEY_EQ, {v0, tag0});
  const Found f = findAndGet(d, &uid, exact, DSM_FIND_UNIQUE);
  EXPECT_EQ(f.rc, 0);
  EXPECT_EQ(f.rowid, r0);
  EXPECT_EQ(dsmCursorDelete(d.ctx(), nullptr, 1), 0);
  cxcursor* c = nullptr;
  EXPECT_EQ(dsmCursorGet(d.ctx(), &id, &c), 0);
  EXPECT_FALSE(c->flags & CX_CURSOR_ACTIVE) << "the delete of all cursors left one active";
  ASSERT_EQ(d.txn(kCommit), 0);
}

// An update that changes the key: the old key deleted, the new one added,
// the row rewritten; the old bracket is empty, the new one finds the row.
TEST_F(Cursors, UpdateWithAChangedKeyMovesTheRowToTheNewBracket) {
  ASSERT_EQ(d.txn(kBegin), 0);
  const int64_t a = addRow(40, 1);
  const int64_t b = addRow(40, 2);
  ASSERT_EQ(d.txn(kCommit), 0);
  ASSERT_EQ(d.txn(kBegin), 0);
  dsmKey oldKey = d.key(kIndex, {40});
  EXPECT_EQ(dsmKeyDelete(d.ctx(), &oldKey, kTable, a, 0, "test"), 0);
  dsmKey newKey = d.key(kIndex, {41});
  EXPECT_EQ(dsmKeyCreate(d.ctx(), &newKey, kTable, a, "test"), 0);
  std::vector<uint8_t> row = rowOf(kTable, 41, 1);
  ASSERT_EQ(d.updateRow(kTable, a, row), 0);
  ASSERT_EQ(d.txn(kCommit), 0);

  cxCursorId id = CX_NO_CURSOR;
  ASSERT_EQ(dsmCursorCreate(d.ctx(), kTable, kIndex, &id, 0), 0);
  Bracket was(d.ctx(), kIndex, KEY_EQ, {40});
  Found f = findAndGet(d, &id, was, CX_FIND_FIRST);
  ASSERT_EQ(f.rc, 0);
  EXPECT_EQ(f.rowid, b);
  EXPECT_EQ(findAndGet(d, &id, was, CX_FIND_NEXT).rc, CX_END);
  Bracket now(d.ctx(), kIndex, KEY_EQ, {41});
  f = findAndGet(d, &id, now, CX_FIND_FIRST);
  ASSERT_EQ(f.rc, 0);
  EXPECT_EQ(f.rowid, a);
  EXPECT_EQ(f.row, row);
  // Deleting a key that is not there.
  ASSERT_EQ(d.txn(kBegin), 0);
  EXPECT_EQ(dsmKeyDelete(d.ctx(), &oldKey, kTable, a, 0, "test"), CX_KEY_MISSING);
  ASSERT_EQ(d.txn(kCommit), 0);
}

// A table of a Type II area gets a table-scan cursor: scans go forward
// only, so last gives the first row and previous the next one.
TEST_F(Cursors, TableScanCursorAskedForTheLastRowGivesTheFirst) {
  ASSERT_EQ(d.txn(kBegin), 0);
  d.makeTable(kScanTable, kTypeTwo);
  std::vector<int64_t> made;
  std::map<int64_t, std::vector<uint8_t>> scanRows;
  for (int i = 0; i < 150; ++i) {  // several blocks of 64 rows
    std::vector<uint8_t> row = rowOf(kScanTable, i * 3, i);
    int64_t rowid = 0;
    ASSERT_EQ(d.createRow(kScanTable, row, &rowid), 0);
    made.push_back(rowid);
    scanRows[rowid] = row;
  }
  ASSERT_EQ(d.txn(kCommit), 0);
  std::sort(made.begin(), made.end());

  cxCursorId id = CX_NO_CURSOR;
  ASSERT_EQ(dsmCursorCreate(d.ctx(), kScanTable, -1, &id, 0), 0);
  cxcursor* c = nullptr;
  ASSERT_EQ(dsmCursorGet(d.ctx(), &id, &c), 0);
  EXPECT_TRUE(c->flags & CX_CURSOR_SCAN);
  EXPECT_EQ(c->table, kScanTable);
  std::vector<uint8_t> buf(512);
  auto scan = [&](int mode, int64_t* rowid) {
    dsmRecord rec;
    rec.pbuffer = buf.data();
    rec.maxLength = uint32_t(buf.size());
    int32_t table = 0;
    const dsmStatus_t rc =
        dsmCursorFindAndGet(d.ctx(), &id, nullptr, nullptr, 0, mode, 0, &table, rowid, nullptr, &rec);
    if (rc == 0) {
      EXPECT_EQ(table, kScanTable);
      EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + rec.recLength), scanRows[*rowid]);
    }
    return rc;
  };
  int64_t rowid = 0;
  ASSERT_EQ(scan(CX_FIND_LAST, &rowid), 0);
  EXPECT_EQ(rowid, made.front());
  std::vector<int64_t> seen = {rowid};
  int rc;
  while ((rc = scan(seen.size() % 2 ? CX_FIND_PREV : CX_FIND_NEXT, &rowid)) == 0) seen.push_back(rowid);
  EXPECT_EQ(rc, CX_END);
  EXPECT_EQ(seen, made);
  // First starts over.
  ASSERT_EQ(scan(CX_FIND_FIRST, &rowid), 0);
  EXPECT_EQ(rowid, made.front());
  EXPECT_EQ(dsmCursorDelete(d.ctx(), &id, 0), 0);
}

// A table scan has no key: the key out of each step comes back empty,
// never the key an earlier find of the caller left in it.
TEST_F(Cursors, TableScanStepEmptiesTheKeyOut) {
  ASSERT_EQ(d.txn(kBegin), 0);
  d.makeTable(kScanTable, kTypeTwo);
  const int64_t keyed = addRow(7, 1);
  int64_t scanned = 0;
  std::vector<uint8_t> scanRow = rowOf(kScanTable, 9, 2);
  ASSERT_EQ(d.createRow(kScanTable, scanRow, &scanned), 0);
  ASSERT_EQ(d.txn(kCommit), 0);
  cxCursorId ix = CX_NO_CURSOR, scan = CX_NO_CURSOR;
  ASSERT_EQ(dsmCursorCreate(d.ctx(), kTable, kIndex, &ix, 0), 0);
  ASSERT_EQ(dsmCursorCreate(d.ctx(), kScanTable, -1, &scan, 0), 0);
  Bracket eq(d.ctx(), kIndex, KEY_EQ, {7});
  dsmKey keyOut;
  const Found f = findAndGet(d, &ix, eq, CX_FIND_FIRST, 0, &keyOut);
  ASSERT_EQ(f.rc, 0);
  ASSERT_EQ(f.rowid, keyed);
  ASSERT_GT(keyOut.keyLength, 0) << "the index find gave its key";
  for (int mode : {CX_FIND_FIRST, CX_FIND_NEXT}) {
    SCOPED_TRACE(mode);
    int64_t rowid = 0;
    int32_t table = 0;
    keyOut.keyLength = 33;
    const dsmStatus_t rc =
        dsmCursorFind(d.ctx(), &scan, nullptr, nullptr, 0, mode, 0, &table, &rowid, &keyOut);
    if (mode == CX_FIND_FIRST) {
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(rowid, scanned);
      EXPECT_EQ(keyOut.keyLength, 0) << "a scan step left the earlier key";
    } else {
      EXPECT_EQ(rc, CX_END);
    }
  }
  EXPECT_EQ(dsmCursorDelete(d.ctx(), &scan, 0), 0);
  EXPECT_EQ(dsmCursorDelete(d.ctx(), &ix, 0), 0);
}

TEST_F(Cursors, CreateAndGetRefusals) {
  // Neither table nor index.
  cxCursorId id = 5;
  EXPECT_EQ(dsmCursorCreate(d.ctx(), 0, -1, &id, 0), DSM_S_NO_TABLE_NO_INDEX);
  EXPECT_EQ(id, CX_NO_CURSOR);
  // A Type I table read through its default index.
  ASSERT_EQ(dsmCursorCreate(d.ctx(), kTable, -1, &id, 0), 0);
  cxcursor* c = nullptr;
  ASSERT_EQ(dsmCursorGet(d.ctx(), &id, &c), 0);
  EXPECT_EQ(c->index, kIndex);
  EXPECT_FALSE(c->flags & CX_CURSOR_SCAN);
  EXPECT_EQ(c->table, kTable);
  EXPECT_EQ(c->tableArea, kTypeOne);
  omdesc ix{};
  ASSERT_EQ(omFetch(d.ctx(), OM_INDEX, kIndex, &ix), 0);
  EXPECT_EQ(c->root, uint64_t(ix.objectRoot));
  const cxCursorId first = id;
  ASSERT_EQ(dsmCursorDelete(d.ctx(), &id, 0), 0);
  // An unknown index: the fetch's code, and its cursor given back (the next
  // cursor takes the same slot).
  EXPECT_EQ(dsmCursorCreate(d.ctx(), kTable, 3999, &id, 0), OM_NOT_FOUND);
  EXPECT_EQ(id, CX_NO_CURSOR);
  ASSERT_EQ(dsmCursorCreate(d.ctx(), kTable, kUnique, &id, 0), 0);
  EXPECT_EQ(id, first);
  ASSERT_EQ(dsmCursorGet(d.ctx(), &id, &c), 0);
  EXPECT_EQ(c->unique, 1);
  // An unknown table.
  cxCursorId t = CX_NO_CURSOR;
  EXPECT_EQ(dsmCursorCreate(d.ctx(), 4444, -1, &t, 0), OM_NOT_FOUND);
  EXPECT_EQ(t, CX_NO_CURSOR);
  // No cursor of an id outside the table.
  cxCursorId bad = 30000;
  EXPECT_EQ(dsmCursorGet(d.ctx(), &bad, &c), DSM_S_NO_CURSOR);
  // -1 makes one.
  cxCursorId fresh = CX_NO_CURSOR;
  ASSERT_EQ(dsmCursorGet(d.ctx(), &fresh, &c), 0);
  EXPECT_NE(fresh, CX_NO_CURSOR);
  EXPECT_NE(fresh, id);
  EXPECT_EQ(dsmCursorDelete(d.ctx(), &fresh, 0), 0);
  EXPECT_EQ(dsmCursorDelete(d.ctx(), &id, 0), 0);
}

void exitSeen(int flags, int status) {
  std::fprintf(stderr, "EXIT CALLBACK %d %d\n", flags, status);
  std::fflush(stderr);
  daktest::childExit(status);
}

// An unknown find mode stops the process (status 2 through the host's exit
// callback); without a callback the bracket answers -20033.
TEST_F(Cursors, UnknownFindModeIsFatal) {
  ASSERT_EQ(d.txn(kBegin), 0);
  addRow(5, 1);
  ASSERT_EQ(d.txn(kCommit), 0);
  cxCursorId id = CX_NO_CURSOR;
  ASSERT_EQ(dsmCursorCreate(d.ctx(), kTable, kIndex, &id, 0), 0);
  Bracket b(d.ctx(), kIndex, KEY_EQ, {5});
  for (int mode : {0, 5, 6, 8}) {
    SCOPED_TRACE(mode);
    EXPECT_EXIT(
        {
          d.ctx()->exitCallback = reinterpret_cast<dsmVoidFunction>(exitSeen);
          findAndGet(d, &id, b, mode);
        },
        ::testing::ExitedWithCode(2), "EXIT CALLBACK");
    EXPECT_EQ(findAndGet(d, &id, b, mode).rc, DSM_S_FATAL);
  }
  // The cursor still works.
  EXPECT_EQ(findAndGet(d, &id, b, CX_FIND_FIRST).rc, 0);
}

// Keys added and deleted at random through the key calls inside
// transactions, some rolled back, against a std::multiset of (value,
// rowid); after each round the whole index walked forward with next and
// backward with previous equals the model in order.
TEST_F(Cursors, RandomKeysWalkedBothWaysMatchAMultisetModel) {
  std::multiset<std::pair<int32_t, int64_t>> model;
  std::mt19937 g(3131);
  cxCursorId id = CX_NO_CURSOR;
  ASSERT_EQ(dsmCursorCreate(d.ctx(), kTable, kIndex, &id, 0), 0);
  Bracket all(d.ctx(), kIndex, KEY_RANGE_CC, {INT32_MIN}, {INT32_MAX});
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(d.txn(kBegin), 0);
    auto staged = model;
    for (int i = 0; i < 120; ++i) {
      const bool add = staged.empty() || g() % 3 != 0;
      if (add) {
        const int32_t v = int32_t(g() % 2000) - 1000;
        const int64_t rowid = 1 + int64_t(g() % 5000);
        dsmKey k = d.key(kIndex, {v});
        const int rc = dsmKeyCreate(d.ctx(), &k, kTable, rowid, "test");
        if (staged.count({v, rowid})) {
          EXPECT_EQ(rc, 1);
        } else {
          EXPECT_EQ(rc, 0);
          staged.insert({v, rowid});
        }
      } else {
        auto it = staged.begin();
        std::advance(it, g() % staged.size());
        dsmKey k = d.key(kIndex, {it->first});
        EXPECT_EQ(dsmKeyDelete(d.ctx(), &k, kTable, it->second, 0, "test"), 0);
        staged.erase(it);
      }
    }
    const bool keep = round % 3 != 2;
    ASSERT_EQ(d.txn(keep ? kCommit : kRollback), 0);
    if (keep) model = staged;

    std::vector<std::pair<int32_t, int64_t>> want(model.begin(), model.end());
    std::vector<int64_t> fwd, bwd;
    int64_t rowid = 0;
    int32_t table = 0;
    int rc = dsmCursorFind(d.ctx(), &id, &all.low, &all.high, 0, CX_FIND_FIRST, 0, &table, &rowid, nullptr);
    while (rc == 0) {
      fwd.push_back(rowid);
      rc = dsmCursorFind(d.ctx(), &id, &all.low, &all.high, 0, CX_FIND_NEXT, 0, &table, &rowid, nullptr);
    }
    EXPECT_EQ(rc, CX_END);
    rc = dsmCursorFind(d.ctx(), &id, &all.low, &all.high, 0, CX_FIND_LAST, 0, &table, &rowid, nullptr);
    while (rc == 0) {
      bwd.push_back(rowid);
      rc = dsmCursorFind(d.ctx(), &id, &all.low, &all.high, 0, CX_FIND_PREV, 0, &table, &rowid, nullptr);
    }
    EXPECT_EQ(rc, CX_END);
    std::vector<int64_t> wantRowids;
    for (const auto& p : want) wantRowids.push_back(p.second);
    EXPECT_EQ(fwd, wantRowids);
    std::reverse(wantRowids.begin(), wantRowids.end());
    EXPECT_EQ(bwd, wantRowids);
  }
}

}  // namespace
}  // namespace dsmcursor_test
}  // namespace dak
