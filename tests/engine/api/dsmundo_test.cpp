// Undo gives back what the work changed. A database on disk holds committed
// rows (some spanning blocks) in a Type I and a Type II table with keys in
// two indexes; its extent files are copied, then one transaction creates
// rows, grows and shrinks them (fragments added and taken away), deletes
// them, adds enough keys to split index blocks and deletes enough to empty
// some; it is rolled back (whole, or to a save point after a mix of its
// own), or left live by a crash and backed out by the next open. The files
// are then read by an independent decoder (blockdiff.py): every row by
// rowid, whole, and every index entry must be as before (rollback works
// logically, so rows may sit elsewhere in their blocks and splits stay),
// and no emptied row block may be left on no chain. After a rollback the
// same work committed must give the rows and entries it gives on a twin
// database that never saw the rollback.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dsmcursortest.h"
#include "engine/record/rm.h"
#include "engine/storage/bmflush.h"
#include "support/forked.h"
#include "support/oracle.h"

namespace dak {
// Its own namespace: the folder's test files are compiled as one unit.
namespace dsmundo_test {
namespace {

using dsmcursortest::longValue;

constexpr int16_t kTableOne = 21;   // area 7, Type I
constexpr int16_t kTableTwo = 22;   // area 8, Type II
constexpr int16_t kIndexOne = 1201; // on kTableOne, area 7
constexpr int16_t kIndexTwo = 1202; // on kTableTwo, area 7, unique

std::vector<daktest::TestDbArea> undoAreas() {
  return {daktest::TestDbArea{6, 1, 5, {16}, 0}, daktest::TestDbArea{7, 1, 5, {700}, 0},
          daktest::TestDbArea{8, 8, 6, {200, 200}, 0}};
}

class UndoDb {
 public:
  explicit UndoDb(const std::string& base, int32_t blockSize) : base_(base) {
    made_ = daktest::makeTestDb(base_, blockSize, undoAreas());
    if (made_ == 0) conn_ = std::make_unique<daktest::TestDbConnection>(base_, 0x3);
  }
  bool ok() const { return made_ == 0 && conn_ && conn_->status() == 0; }
  dsmContext* ctx() { return conn_->ctx(); }
  int txn(int mode) {
    int32_t sp = 0;
    return dsmTransaction(ctx(), &sp, mode, nullptr, nullptr);
  }
  int savepoint(int32_t n) { return dsmTransaction(ctx(), &n, DSMTXN_SAVE, nullptr, nullptr); }
  int undoTo(int32_t n) { return dsmTransaction(ctx(), &n, DSMTXN_UNSAVE, nullptr, nullptr); }

  void makeTable(int16_t table, int32_t area) {
    ASSERT_EQ(txn(DSMTXN_START), 0);
    ASSERT_EQ(daktest::makeTestTable(ctx(), table, area), 0);
    ASSERT_EQ(txn(DSMTXN_COMMIT), 0);
    ASSERT_EQ(omFetch(ctx(), OM_TABLE, table, &tables_[table]), 0);
    rmObjectDefaults(ctx(), &tables_[table]);
  }
  void makeIndex(int16_t index, int16_t table, int32_t area, bool unique) {
    ASSERT_EQ(daktest::makeTestIndex(ctx(), index, table, area, unique, 0, &indexes_[index]), 0);
  }
  // The connection closed cleanly; a new one (which recovers what a crash
  // left) with the tables and indexes entered again.
  void close() {
    omFree(ctx());
    EXPECT_EQ(conn_->disconnect(), 0);
    conn_.reset();
  }
  void open() {
    conn_ = std::make_unique<daktest::TestDbConnection>(base_, 0x3);
    ASSERT_EQ(conn_->status(), 0);
    for (auto& [t, d] : tables_) ASSERT_EQ(omCreate(ctx(), OM_TABLE, t, &d), 0);
    for (auto& [i, d] : indexes_) ASSERT_EQ(omCreate(ctx(), OM_INDEX, i, &d), 0);
  }
  const omdesc& table(int16_t t) { return tables_[t]; }

  dsmKey key(int16_t index, int32_t v, int32_t tag) {
    const recFieldValue a = longValue(v), b = longValue(tag);
    const recFieldValue* p[] = {&a, &b};
    dsmKey k;
    std::memset(static_cast<void*>(&k), 0, sizeof k);
    k.index = index;
    EXPECT_EQ(dsmKeyBuild(ctx(), 1, p, 2, &k), 0);
    return k;
  }

  // Everything the pool holds written to the files.
  void flush() {
    if (conn_) bmFlushx(ctx(), 1);
  }
  std::vector<std::string> files(int32_t area) const {
    std::vector<std::string> v;
    for (const daktest::TestDbArea& a : undoAreas()) {
      for (size_t i = 0; a.number == area && i < a.extentBlocks.size(); ++i) {
        v.push_back(daktest::extentPath(base_, area, int(i + 1)));
      }
    }
    return v;
  }

 private:
  std::string base_;
  int made_ = -1;
  std::unique_ptr<daktest::TestDbConnection> conn_;
  std::map<int16_t, omdesc> tables_, indexes_;
};

// One row of the work: table, rowid, key value and tag of its key.
struct Row {
  int16_t table;
  DBKEY rowid;
  int32_t value;
  std::vector<uint8_t> bytes;
};

int16_t indexOf(int16_t table) { return table == kTableOne ? kIndexOne : kIndexTwo; }

// Lengths from a few bytes to two and a half blocks.
size_t rowLength(std::mt19937& g, int32_t blockSize) {
  switch (g() % 4) {
    case 0: return 6 + g() % 30;
    case 1: return 40 + g() % 300;
    case 2: return size_t(blockSize) - 100 + g() % 200;
    default: return size_t(blockSize) * 2 + g() % size_t(blockSize / 2);
  }
}

std::vector<uint8_t> bytesOf(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 g(seed);
  for (auto& b : v) b = uint8_t(g());
  return v;
}

class Work {
 public:
  Work(UndoDb& d, int32_t blockSize, uint32_t seed) : d_(&d), bs_(blockSize), g_(seed), serial_(seed * 7919u) {}

  void create(int16_t table) {
    Row r{table, 0, int32_t(g_() % 100000), bytesOf(rowLength(g_, bs_), ++serial_)};
    r.rowid = rmRecordCreateIt(d_->ctx(), d_->table(table), r.bytes.data(), int32_t(r.bytes.size()), 0);
    ASSERT_GT(r.rowid, 0);
    dsmKey k = d_->key(indexOf(table), r.value, int32_t(r.rowid));
    ASSERT_EQ(dsmKeyCreate(d_->ctx(), &k, table, r.rowid, "test"), 0);
    rows_.push_back(r);
  }
  // The mix: `steps` changes over the rows there are.
  void mix(int steps) {
    for (int i = 0; i < steps && !::testing::Test::HasFailure(); ++i) {
      const unsigned op = rows_.size() < 8 ? 0 : g_() % 6;
      const int16_t table = g_() % 2 ? kTableOne : kTableTwo;
      if (op <= 1) {
        create(table);
        continue;
      }
      const size_t at = g_() % rows_.size();
      Row& r = rows_[at];
      if (op <= 3) {
        // Grow or shrink; a row that spans blocks gains or loses fragments.
        r.bytes = bytesOf(rowLength(g_, bs_), ++serial_);
        ASSERT_EQ(rmRecordUpdateIt(d_->ctx(), d_->table(r.table), r.rowid, r.bytes.data(), int32_t(r.bytes.size()), 0),
                  0);
      } else if (op == 4) {
        // A new key value for the row: one entry out, another in.
        dsmKey old = d_->key(indexOf(r.table), r.value, int32_t(r.rowid));
        ASSERT_EQ(dsmKeyDelete(d_->ctx(), &old, r.table, r.rowid, 0, "test"), 0);
        r.value = int32_t(g_() % 100000);
        dsmKey k = d_->key(indexOf(r.table), r.value, int32_t(r.rowid));
        ASSERT_EQ(dsmKeyCreate(d_->ctx(), &k, r.table, r.rowid, "test"), 0);
      } else {
        dsmKey k = d_->key(indexOf(r.table), r.value, int32_t(r.rowid));
        ASSERT_EQ(dsmKeyDelete(d_->ctx(), &k, r.table, r.rowid, 0, "test"), 0);
        ASSERT_EQ(rmRecordDeleteIt(d_->ctx(), d_->table(r.table), r.rowid), 0);
        rows_.erase(rows_.begin() + long(at));
      }
    }
  }
  // Keys only: a run of new entries in one range (splits), then most of
  // the index's entries in another range taken out (blocks emptied).
  void keys(int count) {
    for (int i = 0; i < count && !::testing::Test::HasFailure(); ++i) {
      dsmKey k = d_->key(kIndexOne, 200000 + i, i);
      ASSERT_EQ(dsmKeyCreate(d_->ctx(), &k, kTableOne, 1000000 + i, "test"), 0);
    }
    for (size_t i = 0; i < rows_.size() && !::testing::Test::HasFailure(); i += 1 + (i % 4 == 0)) {
      Row& r = rows_[i];
      dsmKey k = d_->key(indexOf(r.table), r.value, int32_t(r.rowid));
      ASSERT_EQ(dsmKeyDelete(d_->ctx(), &k, r.table, r.rowid, 0, "test"), 0);
      r.value = -1 - int32_t(i);
      dsmKey n = d_->key(indexOf(r.table), r.value, int32_t(r.rowid));
      ASSERT_EQ(dsmKeyCreate(d_->ctx(), &n, r.table, r.rowid, "test"), 0);
    }
  }

 private:
  UndoDb* d_;
  int32_t bs_;
  std::mt19937 g_;
  uint32_t serial_;
  std::vector<Row> rows_;
};

constexpr int32_t kAreas[] = {7, 8};

// Copies of the data areas' extent files under `dir`.
std::vector<std::string> snapshot(UndoDb& d, const std::string& dir) {
  d.flush();
  std::filesystem::create_directories(dir);
  std::vector<std::string> v;
  for (int32_t area : kAreas) {
    for (const std::string& f : d.files(area)) {
      const std::string to = dir + "/" + std::filesystem::path(f).filename().string();
      std::filesystem::copy_file(f, to, std::filesystem::copy_options::overwrite_existing);
      v.push_back(to);
    }
  }
  return v;
}

// blockdiff.py's lines for the files `before` and `after` (in the order of
// snapshot): empty when every block matches.
std::string compare(const char* mode, int32_t blockSize, const std::vector<std::string>& before,
                    const std::vector<std::string>& after) {
  std::string args = std::string("'") + mode + "', '" + std::to_string(blockSize) + "'";
  size_t i = 0;
  for (int32_t area : kAreas) {
    const int version = area == 7 ? 1 : 2;
    for (int e = 0; e < (area == 7 ? 1 : 2); ++e, ++i) {
      args += ", '" + std::to_string(area) + ":" + std::to_string(version) + ":" + (area == 7 ? "5" : "6") + ":" + before[i] + ":" + after[i] + "'";
    }
  }
  const std::string script = "import sys\nsys.argv = ['blockdiff', " + args + "]\nexec(open('" +
                             std::string(DAK_TEST_SOURCE_DIR) + "/engine/api/blockdiff.py').read())\n";
  return daktest::python(script);
}

// A database with its tables, indexes and a committed base of rows.
void prepare(UndoDb& d, Work& base) {
  ASSERT_TRUE(d.ok());
  d.makeTable(kTableOne, 7);
  d.makeTable(kTableTwo, 8);
  d.makeIndex(kIndexOne, kTableOne, 7, false);
  d.makeIndex(kIndexTwo, kTableTwo, 7, true);
  ASSERT_EQ(d.txn(DSMTXN_START), 0);
  for (int i = 0; i < 120 && !::testing::Test::HasFailure(); ++i) base.create(i % 2 ? kTableOne : kTableTwo);
  ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
}

struct UndoCase {
  int32_t blockSize;
  uint32_t seed;
  bool toSavePoint;  // roll back to a save point after a first mix, then commit
};

void rolledBack(const UndoCase c) {
  {
    SCOPED_TRACE("block size " + std::to_string(c.blockSize) + " seed " + std::to_string(c.seed) +
                 (c.toSavePoint ? " save point" : ""));
    daktest::ScratchDir dir;
    // Twin databases: the first sees the rolled-back work, the second not.
    UndoDb d(dir / "db", c.blockSize), twin(dir / "twin", c.blockSize);
    Work base(d, c.blockSize, c.seed), twinBase(twin, c.blockSize, c.seed);
    prepare(d, base);
    prepare(twin, twinBase);
    ASSERT_FALSE(::testing::Test::HasFailure());
    Work first(d, c.blockSize, c.seed + 100);
    ASSERT_EQ(d.txn(DSMTXN_START), 0);
    if (c.toSavePoint) {
      // Only the SQL access environment undoes back to a save point; the
      // others undo the whole transaction.
      d.ctx()->pdbcontext->accessEnv = 2;
      first.mix(60);
      ASSERT_EQ(d.savepoint(2), 0);
    }
    const std::vector<std::string> before = snapshot(d, dir / "before");
    Work undone = base;
    undone.mix(250);
    undone.keys(400);
    ASSERT_FALSE(::testing::Test::HasFailure());
    if (c.toSavePoint) {
      ASSERT_EQ(d.undoTo(2), 0);
    } else {
      ASSERT_EQ(d.txn(DSMTXN_UNSAVE), 0);
    }
    EXPECT_EQ(compare("same", c.blockSize, before, snapshot(d, dir / "after")), "");
    if (c.toSavePoint) {
      ASSERT_EQ(d.txn(DSMTXN_COMMIT), 0);
    }

    // The same work committed on both: the same blocks.
    if (c.toSavePoint) {
      Work twinFirst(twin, c.blockSize, c.seed + 100);
      ASSERT_EQ(twin.txn(DSMTXN_START), 0);
      twinFirst.mix(60);
      ASSERT_EQ(twin.txn(DSMTXN_COMMIT), 0);
      base = first;
      twinBase = twinFirst;
    }
    for (UndoDb* db : {&d, &twin}) {
      Work again = db == &d ? base : twinBase;  // each copy bound to its own database
      ASSERT_EQ(db->txn(DSMTXN_START), 0);
      again.mix(250);
      again.keys(400);
      ASSERT_EQ(db->txn(DSMTXN_COMMIT), 0);
    }
    EXPECT_EQ(compare("twin", c.blockSize, snapshot(twin, dir / "twin-after"), snapshot(d, dir / "again")), "");
  }
}

TEST(UndoExact, RolledBackWorkLeavesTheRowsAndEntriesAsTheyWere) {
  for (const UndoCase c : {UndoCase{1024, 3, false}, UndoCase{1024, 9, true}}) {
    if (!HasFailure()) rolledBack(c);
  }
}

// The same work left live by a crash: a child process does it, writes
// every changed block to the files and ends without a word; the next open
// backs it out. Its rows and entries must be those of before. With
// toSavePoint the work is first rolled back to a save point taken before
// it and some of it done again: the backout then also walks the notes
// that rollback wrote (rows put back over their placeholders), and must
// not undo those a second time.
void backedOut(const UndoCase c) {
  {
    SCOPED_TRACE("block size " + std::to_string(c.blockSize) + " seed " + std::to_string(c.seed));
    daktest::ScratchDir dir;
    UndoDb d(dir / "db", c.blockSize);
    Work base(d, c.blockSize, c.seed);
    prepare(d, base);
    ASSERT_FALSE(::testing::Test::HasFailure());
    const std::vector<std::string> before = snapshot(d, dir / "before");
    d.close();
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      d.open();
      Work live = base;
      if (d.txn(DSMTXN_START) != 0) daktest::childExit(3);
      if (c.toSavePoint) {
        d.ctx()->pdbcontext->accessEnv = 2;  // the environment that undoes to a save point
        if (d.savepoint(2) != 0) daktest::childExit(5);
      }
      live.mix(250);
      live.keys(400);
      if (c.toSavePoint) {
        if (d.undoTo(2) != 0) daktest::childExit(6);
        Work again = base;  // the rows are those of the base again
        again.mix(40);
      }
      if (::testing::Test::HasFailure()) daktest::childExit(4);
      d.flush();
      std::printf("CRASH\n");
      std::fflush(stdout);
      daktest::childExit(0);
    });
    ASSERT_EQ(end.status, 0) << end.out;
    ASSERT_NE(end.out.find("CRASH"), std::string::npos) << end.out;
    // The live work reached the files: there is something to back out.
    EXPECT_NE(compare("same", c.blockSize, before, snapshot(d, dir / "crashed")), "");
    d.open();
    d.close();
    const std::vector<std::string> after = snapshot(d, dir / "after");
    EXPECT_EQ(compare("same", c.blockSize, before, after), "");
  }
}

TEST(UndoExact, WorkBackedOutAfterACrashLeavesTheRowsAndEntriesAsTheyWere) {
  backedOut({1024, 13, false});
  if (!HasFailure()) backedOut({1024, 15, true});
}

// The long form: every block size, more seeds (label soak).
TEST(UndoExactSoak, DISABLED_ManySeeds) {
  for (uint32_t seed = 21; seed <= 36 && !HasFailure(); ++seed) {
    const int32_t blockSize = 1024 << (seed % 4);
    rolledBack({blockSize, seed, false});
    if (!HasFailure()) rolledBack({blockSize, seed + 100, true});
    if (!HasFailure()) backedOut({blockSize, seed + 200, false});
  }
}

}  // namespace
}  // namespace dsmundo_test
}  // namespace dak
