// Rollback to a save point under a power loss, on a database on disk: two
// transactions each change rows, mark save points, change more, roll back
// to a mark (the second to an inner mark and then to an outer one, so the
// second rollback jumps over the part the first undid), change again and
// commit. The run is crashed at every write try made while a rollback
// runs, and at a few tries elsewhere, each time taking every write not yet
// flushed. The next open recovers, and the rows hold the committed
// transactions only (the one whose end was under way whole or absent):
// every row of a model of what the transactions left reads back, and a
// scan of each table finds those rows and nothing else, so a change that a
// rollback undid never comes back and a kept one is never lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmtrans.h"
#include "engine/api/dsmuser.h"
#include "engine/env/dbcontext.h"
#include "engine/env/usrctl.h"
#include "engine/log/rltm.h"
#include "engine/record/om.h"
#include "engine/record/rm.h"
#include "engine/storage/bkio.h"
#include "support/forked.h"
#include "support/powerloss.h"
#include "support/testdb.h"

namespace dak {
// Its own namespace: the folder's test files are compiled as one unit.
namespace savepointcrash_test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr int32_t kBlock = 4096;

// ---- the script and its model ------------------------------------------------------------

enum Kind { kStart, kCreate, kUpdate, kDelete, kMark, kRollbackTo, kCommit };
struct Op {
  Kind kind;
  int row = 0;         // the script's name of the row
  size_t table = 0;    // create
  Bytes bytes;         // create, update
  int32_t savePoint = 0;
};
struct ModelRow {
  size_t table;
  Bytes bytes;
};
using State = std::map<int, ModelRow>;

// Bytes of a row: its length and seed in every byte's pattern; the first
// byte is never a large object's.
Bytes rowBytes(size_t len, uint32_t seed) {
  Bytes b(len);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < len; ++i) {
    x = x * 1103515245u + 12345u;
    b[i] = static_cast<uint8_t>(x >> 16);
  }
  b[0] = 'R';
  return b;
}

struct Script {
  std::vector<Op> ops;
  std::vector<State> committed;  // after each commit, [0] the base
};

Script makeScript() {
  Script s;
  int names = 0;
  uint32_t seed = 1;
  auto op = [&](Kind kind, int row = 0, size_t table = 0, Bytes bytes = {}, int32_t sp = 0) {
    s.ops.push_back(Op{kind, row, table, std::move(bytes), sp});
  };
  auto create = [&](size_t table, size_t len) { op(kCreate, names++, table, rowBytes(len, seed++)); };
  auto update = [&](int row, size_t len) { op(kUpdate, row, 0, rowBytes(len, seed++)); };
  auto del = [&](int row) { op(kDelete, row); };
  auto mark = [&](int32_t sp) { op(kMark, 0, 0, {}, sp); };
  auto back = [&](int32_t sp) { op(kRollbackTo, 0, 0, {}, sp); };
  // The base: twelve rows in each table, committed.
  op(kStart);
  for (int i = 0; i < 24; ++i) create(size_t(i % 2), 200 + 170 * size_t(i));
  op(kCommit);
  const size_t base = s.ops.size();
  // One save point: kept work, marked, work undone (rows up to three
  // blocks long, so that the undo's notes fill several log blocks and the
  // pool writes blocks meanwhile), kept work after.
  op(kStart);
  create(0, 300);
  update(0, 900);
  del(1);
  mark(2);
  for (int i = 0; i < 10; ++i) create(size_t(i % 2), 1500 + 1000 * size_t(i % 3) + size_t(i));
  update(names - 1, 40);
  update(2, 11000);
  update(24, 2600);
  del(3);
  del(5);
  back(2);
  create(1, 700);
  update(4, 5000);
  op(kCommit);
  // Nested marks: undone to the inner one, more work, then to the outer
  // one, whose walk passes the first rollback's region by its unmark note.
  op(kStart);
  update(6, 3000);
  mark(2);
  create(0, 2500);
  update(7, 8000);
  mark(3);
  for (int i = 0; i < 6; ++i) create(1, 2000 + 700 * size_t(i));
  del(8);
  back(3);
  update(9, 6000);
  del(10);
  back(2);
  create(0, 1200);
  op(kCommit);
  (void)base;

  // The model: each transaction's working rows, a snapshot at each mark.
  State committed;
  State work;
  std::vector<std::pair<int32_t, State>> marks;
  for (size_t i = 0; i < s.ops.size(); ++i) {
    const Op& o = s.ops[i];
    switch (o.kind) {
      case kStart: work = committed; marks.clear(); break;
      case kCreate: work[o.row] = {o.table, o.bytes}; break;
      case kUpdate: work.at(o.row).bytes = o.bytes; break;
      case kDelete: work.erase(o.row); break;
      case kMark: marks.push_back({o.savePoint, work}); break;
      case kRollbackTo:
        while (!marks.empty() && marks.back().first > o.savePoint) marks.pop_back();
        work = marks.back().second;
        break;
      case kCommit:
        committed = work;
        s.committed.push_back(committed);
        break;
    }
  }
  return s;
}

// ---- the database ------------------------------------------------------------------------

int showMessage(void*, int, const char*, int number, const char*, char*, MsgArgs) {
  std::printf("MSG %d\n", number);
  return 0;
}

class Db {
 public:
  explicit Db(std::string base) : base_(std::move(base)) {}
  void make() {
    ASSERT_EQ(daktest::makeTestDb(base_, kBlock, daktest::splitRowAreas()), 0);
    connect();
    ASSERT_TRUE(ctx_);
    int32_t sp = 0;
    ASSERT_EQ(dsmTransaction(ctx_, &sp, DSMTXN_START, nullptr, nullptr), 0);
    ASSERT_EQ(daktest::makeTestTable(ctx_, 31, 7), 0);
    ASSERT_EQ(daktest::makeTestTable(ctx_, 33, 8), 0);
    ASSERT_EQ(dsmTransaction(ctx_, &sp, DSMTXN_COMMIT, nullptr, nullptr), 0);
    fetchTables();
  }
  // The tables' descriptors are those make() fetched.
  void connect() {
    ASSERT_EQ(daktest::connectPrivateUser(base_, "t", 0x3, reinterpret_cast<void (*)()>(&showMessage), nullptr, 0,
                                          &ctx_),
              0);
  }
  void fetchTables() {
    tables_.clear();
    for (int16_t t : {31, 33}) {
      omdesc d{};
      ASSERT_EQ(omFetch(ctx_, OM_TABLE, t, &d), 0);
      rmObjectDefaults(ctx_, &d);
      tables_.push_back(d);
    }
  }
  void close() {
    if (!ctx_) return;
    omFree(ctx_);
    EXPECT_EQ(dsmUserDisconnect(ctx_, 8), 0);
    dsmContextDelete(ctx_);
    ctx_ = nullptr;
  }
  dsmContext* ctx() { return ctx_; }
  const omdesc& table(size_t i) const { return tables_[i]; }

  // Runs ops [from, to); `event(text)` at each commit and around each
  // rollback. False with `why` at the first step that fails.
  template <class E>
  bool run(const Script& s, size_t from, size_t to, std::map<int, DBKEY>& rowids, E event, std::string* why) {
    for (size_t i = from; i < to; ++i) {
      const Op& o = s.ops[i];
      const std::string what = "op " + std::to_string(i) + ": ";
      int rc = 0;
      switch (o.kind) {
        case kStart: rc = tmstrt(ctx_); break;
        case kCreate: {
          const DBKEY id = rmRecordCreateIt(ctx_, tables_[o.table], o.bytes.data(), int32_t(o.bytes.size()), 0);
          if (id <= 0) rc = int(id ? id : -1);
          else rowids[o.row] = id;
          event("ROW " + std::to_string(o.row) + " " + std::to_string(id));
          break;
        }
        case kUpdate:
          rc = rmRecordUpdateIt(ctx_, tables_[tableOf(s, o.row)], rowids.at(o.row), o.bytes.data(),
                                int32_t(o.bytes.size()), 0);
          break;
        case kDelete: rc = rmRecordDeleteIt(ctx_, tables_[tableOf(s, o.row)], rowids.at(o.row)); break;
        case kMark: {
          int32_t sp = o.savePoint;
          rc = tmMarkSavePoint(ctx_, &sp, TM_SP_MARK, nullptr, 0, 0);
          break;
        }
        case kRollbackTo: {
          event("ROLLBACK");
          int32_t sp = o.savePoint;
          tmrej(ctx_, 0, &sp);
          event("ROLLEDBACK");
          break;
        }
        case kCommit:
          rc = tmend(ctx_, TM_COMMIT, nullptr, 0);
          if (rc == 0) event("ENDED");
          break;
      }
      if (rc != 0) {
        *why = what + std::to_string(rc);
        return false;
      }
    }
    return true;
  }

 private:
  static size_t tableOf(const Script& s, int row) {
    for (const Op& o : s.ops)
      if (o.kind == kCreate && o.row == row) return o.table;
    return 0;
  }
  std::string base_;
  dsmContext* ctx_ = nullptr;
  std::vector<omdesc> tables_;
};

// The rows of `want` read back whole, and each table's scan finds them and
// nothing else.
// Creates row `name` in table `table` inside the running transaction and
// adds it to the work the model holds.
::testing::AssertionResult createRow(Db& d, State& work, std::map<int, DBKEY>& rowids, int name,
                                     size_t table, const Bytes& b) {
  const DBKEY id = rmRecordCreateIt(d.ctx(), d.table(table), b.data(), int32_t(b.size()), 0);
  if (id <= 0) return ::testing::AssertionFailure() << "row " << name << " created as " << id;
  rowids[name] = id;
  work[name] = {table, b};
  return ::testing::AssertionSuccess();
}

void expectRows(Db& d, const State& want, const std::map<int, DBKEY>& rowids) {
  Bytes buf(RM_MAX_ROW);
  std::map<DBKEY, ModelRow> byId;
  for (const auto& [name, row] : want) {
    const auto at = rowids.find(name);
    ASSERT_NE(at, rowids.end()) << "row " << name << " of the model was never created";
    byId[at->second] = row;
    const int32_t n = rmRecordFetch(d.ctx(), d.table(row.table), at->second, buf.data(), int32_t(buf.size()), 0);
    ASSERT_EQ(n, int32_t(row.bytes.size())) << "row " << name << " rowid " << at->second;
    EXPECT_TRUE(std::equal(row.bytes.begin(), row.bytes.end(), buf.begin())) << "row " << name;
  }
  for (size_t t = 0; t < 2; ++t) {
    std::set<DBKEY> seen, expected;
    for (const auto& [id, row] : byId)
      if (row.table == t) expected.insert(id);
    rmScan scan;
    scan.obj = d.table(t);
    int mode = 1, code = 0;
    for (size_t guard = 0; guard <= byId.size(); ++guard) {
      rmFound f;
      f.buf = buf.data();
      f.size = int32_t(buf.size());
      code = rmRecordFind(d.ctx(), &scan, mode, 0, &f);
      mode = 0;
      if (code != 0) break;
      EXPECT_TRUE(seen.insert(f.rowid).second) << "returned twice: " << f.rowid;
      ++scan.slot;
    }
    EXPECT_EQ(code, RM_ENDSCAN);
    EXPECT_TRUE(seen == expected) << "table " << t << ": " << seen.size() << " rows scanned of " << expected.size();
  }
}

void copyFiles(const std::string& from, const std::string& to) {
  fs::create_directories(to);
  for (const auto& e : fs::directory_iterator(to))
    if (e.is_regular_file()) fs::remove(e.path());
  for (const auto& e : fs::directory_iterator(from))
    if (e.is_regular_file() && e.path().extension() != ".lk")
      fs::copy_file(e.path(), to + "/" + e.path().filename().string(), fs::copy_options::overwrite_existing);
}

// What a child run showed.
struct ChildRun {
  daktest::ForkedEnd end;
  int ended = 0;     // commits that returned
  int32_t done = 0;  // write tries when the script had run, before the close
  bool crashed = false;
  std::vector<std::pair<int32_t, int32_t>> rollbacks;  // write tries before and after each
  std::map<int, DBKEY> rowids;
};

// The script from `from` in a child, crashed at write try `at` (0: never).
ChildRun runChild(Db& d, const Script& s, size_t from, const std::map<int, DBKEY>& rowids, int32_t at) {
  ChildRun r;
  r.rowids = rowids;
  r.end = daktest::forkChild([&] {
    ::setenv("BKCRASHNUMBER", "2718604429", 1);
    daktest::powerLossOn();
    d.connect();
    if (!d.ctx()) daktest::childExit(6);
    dbcontext* db = d.ctx()->pdbcontext;
    const int user = d.ctx()->pusrctl ? d.ctx()->pusrctl->uc_usrnum : -1;
    if (!db->pcrashtbl || user < 0 || user >= db->crashEntries) daktest::childExit(7);
    bkCrashEntry& c = db->pcrashtbl[user];
    c.mode = at > 1 ? at : 1 << 30;
    c.tries = 0;
    std::map<int, DBKEY> ids = rowids;
    std::string why;
    auto event = [&](const std::string& e) {
      std::printf("\n%s %d\n", e.c_str(), c.tries);
      std::fflush(stdout);
    };
    if (!d.run(s, from, s.ops.size(), ids, event, &why)) {
      std::printf("\nFAILED %s\n", why.c_str());
      std::fflush(stdout);
      daktest::childExit(4);
    }
    event("DONE");
    d.close();
  });
  std::istringstream in(r.end.out);
  int32_t begun = -1;
  for (std::string line; std::getline(in, line);) {
    std::istringstream w(line);
    std::string word;
    w >> word;
    if (word == "ENDED") ++r.ended;
    if (word == "DONE") w >> r.done;
    if (word == "ROLLBACK") w >> begun;
    if (word == "ROLLEDBACK") {
      int32_t n = 0;
      w >> n;
      r.rollbacks.push_back({begun, n});
    }
    if (word == "ROW") {
      int name = 0;
      long long id = 0;
      w >> name >> id;
      if (id > 0) r.rowids[name] = DBKEY(id);
    }
    if (line == "CRASHED") r.crashed = true;
  }
  return r;
}

// Opens the crashed database in a child, which recovers it; the rows are
// those of the commits that returned, or of one commit more.
void expectRecovered(Db& d, const Script& s, const ChildRun& r) {
  const daktest::ForkedEnd end = daktest::forkChild([&] {
    d.connect();
    if (!d.ctx()) daktest::childExit(6);
    int which = r.ended;
    if (size_t(r.ended + 1) < s.committed.size()) {
      // The next commit's rows all read back: it reached the disk.
      Bytes buf(RM_MAX_ROW);
      bool all = true;
      for (const auto& [name, row] : s.committed[size_t(r.ended + 1)]) {
        const auto at = r.rowids.find(name);
        all = all && at != r.rowids.end() &&
              rmRecordFetch(d.ctx(), d.table(row.table), at->second, buf.data(), RM_MAX_ROW, 0) ==
                  int32_t(row.bytes.size()) &&
              std::equal(row.bytes.begin(), row.bytes.end(), buf.begin());
      }
      if (all) which = r.ended + 1;
    }
    std::printf("\nSTATE %d\n", which);
    expectRows(d, s.committed[size_t(which)], r.rowids);
    const bool failed = ::testing::Test::HasFailure();
    d.close();
    std::fflush(stdout);
    daktest::childExit(failed ? 1 : 0);
  });
  EXPECT_EQ(end.status, 0) << "commits returned " << r.ended << ":\n"
                           << end.out.substr(end.out.size() > 6000 ? end.out.size() - 6000 : 0)
                           << "\nthe crashed run:\n"
                           << r.end.out.substr(r.end.out.size() > 2000 ? r.end.out.size() - 2000 : 0);
}

}  // namespace

namespace {

// Crashes at every `step`-th write try inside each rollback (its first,
// last and the one after it always), and at every `rest`-th try of the run.
void crashSweep(int32_t step, int32_t rest) {
  const Script s = makeScript();
  ASSERT_EQ(s.committed.size(), 3u);
  daktest::ScratchDir dir;
  const std::string live = dir / "live", saved = dir / "saved";
  fs::create_directories(live);
  Db d(live + "/db");
  d.make();
  ASSERT_FALSE(::testing::Test::HasFailure());
  // The base rows, committed, and the files saved with them.
  size_t base = 0;
  while (s.ops[base].kind != kCommit) ++base;
  ++base;
  std::map<int, DBKEY> rowids;
  std::string why;
  ASSERT_TRUE(d.run(s, 0, base, rowids, [](const std::string&) {}, &why)) << why;
  expectRows(d, s.committed[0], rowids);
  d.close();
  copyFiles(live, saved);

  // Uncrashed: both commits return, and the rows are the model's.
  const ChildRun whole = runChild(d, s, base, rowids, 0);
  ASSERT_EQ(whole.end.status, 0) << whole.end.out;
  ASSERT_FALSE(whole.crashed);
  ASSERT_EQ(whole.ended, 2) << whole.end.out;
  ASSERT_EQ(whole.rollbacks.size(), 3u) << whole.end.out;
  expectRecovered(d, s, whole);

  // Every try inside a rollback, the first before it and the one after,
  // and a few of the rest of the run.
  std::set<int32_t> at;
  int32_t inside = 0;
  for (const auto& [first, last] : whole.rollbacks) {
    for (int32_t k = std::max(first, 2); k <= last; k += step) at.insert(k);
    at.insert(last);
    at.insert(last + 1);
    inside += last - first;
  }
  for (int32_t k = 2; k <= whole.done; k += rest) at.insert(k);
  EXPECT_GE(inside, 6) << "the rollbacks made too few writes to crash inside them";
  int crashes = 0;
  for (const int32_t k : at) {
    if (::testing::Test::HasFailure()) return;
    SCOPED_TRACE("crash at write try " + std::to_string(k));
    copyFiles(saved, live);
    const ChildRun r = runChild(d, s, base, rowids, k);
    ASSERT_EQ(r.end.status, 0) << r.end.out;
    crashes += r.crashed;
    expectRecovered(d, s, r);
  }
  EXPECT_EQ(crashes, int(at.size()));
  std::printf("%zu crash points, %d tries inside the rollbacks\n", at.size(), inside);
}

}  // namespace

// Random marks, row changes and partial rollbacks, each transaction then
// committed, against a model of what must remain. The model keeps a stack
// of the live marks (number, the live mark's number below it, the rows then);
// a rollback to S pops marks until one whose number is S or whose previous
// number is below S, and the rows return to that mark's (to the
// transaction's start when none is left). A mark that a rollback passed or
// stopped at stops later rollbacks by the same rule, so a rollback naming
// a mark already undone never goes back past the mark it stopped at.
TEST(SavePointModel, RandomMarksChangesAndRollbacksLeaveWhatTheModelKeeps) {
  daktest::ScratchDir dir;
  Db d(dir / "db");
  d.make();
  ASSERT_FALSE(::testing::Test::HasFailure());
  struct Mark {
    int32_t number, previous;
    State rows;
  };
  State committed;
  std::map<int, DBKEY> rowids;
  int names = 0, rollbacks = 0, stoppedAtUndone = 0;
  uint32_t x = 12345;
  auto rnd = [&](uint32_t n) {
    x = x * 1103515245u + 12345u;
    return (x >> 8) % n;
  };
  for (int txn = 0; txn < 24 && !::testing::Test::HasFailure(); ++txn) {
    SCOPED_TRACE("transaction " + std::to_string(txn));
    ASSERT_EQ(tmstrt(d.ctx()), 0);
    State work = committed;
    std::vector<Mark> marks;
    std::set<int32_t> undoneMarks;
    int32_t last = 0;
    for (int step = 0; step < 40; ++step) {
      const uint32_t what = rnd(10);
      if (what < 3 || work.empty()) {
        const int name = names++;
        const size_t table = rnd(2);
        ASSERT_TRUE(createRow(d, work, rowids, name, table, rowBytes(20 + rnd(400), uint32_t(name) * 7 + 3)));
      } else if (what < 6) {
        auto it = std::next(work.begin(), long(rnd(uint32_t(work.size()))));
        const omdesc& t = d.table(it->second.table);
        if (what < 5) {
          Bytes b = rowBytes(20 + rnd(400), x);
          ASSERT_EQ(rmRecordUpdateIt(d.ctx(), t, rowids.at(it->first), b.data(), int32_t(b.size()), 0), 0);
          it->second.bytes = b;
        } else {
          ASSERT_EQ(rmRecordDeleteIt(d.ctx(), t, rowids.at(it->first)), 0);
          work.erase(it);
        }
      } else if (what < 8) {
        int32_t n = last + 1 + int32_t(rnd(3));
        ASSERT_EQ(tmMarkSavePoint(d.ctx(), &n, TM_SP_MARK, nullptr, 0, 0), 0);
        // Its previous number is the live mark below it: marks undone
        // since are no longer the user's.
        marks.push_back({n, marks.empty() ? 0 : marks.back().number, work});
        last = n;
      } else {
        // A number marked (live or undone), one never marked, or 0.
        const int32_t s = rnd(6) == 0 ? 0 : int32_t(rnd(uint32_t(last) + 2));
        stoppedAtUndone += undoneMarks.count(s) != 0;
        int32_t sp = s;
        tmrej(d.ctx(), 0, &sp);
        ++rollbacks;
        while (!marks.empty() && !(marks.back().number == s || s > marks.back().previous)) {
          undoneMarks.insert(marks.back().number);
          marks.pop_back();
        }
        work = marks.empty() ? committed : marks.back().rows;
      }
      if (::testing::Test::HasFailure()) break;
    }
    ASSERT_EQ(tmend(d.ctx(), TM_COMMIT, nullptr, 0), 0);
    committed = work;
    expectRows(d, committed, rowids);
  }
  // Once reconnected, the rows read back the same.
  d.close();
  d.connect();
  ASSERT_TRUE(d.ctx());
  expectRows(d, committed, rowids);
  d.close();
  EXPECT_GE(rollbacks, 50);
  EXPECT_GE(stoppedAtUndone, 10) << "too few rollbacks named a mark already undone";
}

// The same through the transaction requests, with the save point tested
// (mode 146): a rollback to S leaves the mark it stopped at the user's
// current save point, and a whole rollback leaves none. So a later request
// naming a mark the rollback undid is refused with nothing undone (-20026),
// and a new mark need only be above the current one. The model's stack of
// live marks gives the current save point; every answer and the rows after
// it are checked against it.
TEST(SavePointModel, TestedRollbacksAndNewMarksFollowTheLiveMarks) {
  daktest::ScratchDir dir;
  Db d(dir / "db");
  d.make();
  ASSERT_FALSE(::testing::Test::HasFailure());
  d.ctx()->pdbcontext->accessEnv = 1;
  struct Mark {
    int32_t number, previous;
    State rows;
  };
  State committed;
  std::map<int, DBKEY> rowids;
  int names = 0, refusedUndone = 0, remarked = 0, wholes = 0;
  uint32_t x = 777;
  auto rnd = [&](uint32_t n) {
    x = x * 1103515245u + 12345u;
    return (x >> 8) % n;
  };
  for (int txn = 0; txn < 30 && !::testing::Test::HasFailure(); ++txn) {
    SCOPED_TRACE("transaction " + std::to_string(txn));
    int32_t none = 0;
    ASSERT_EQ(dsmTransaction(d.ctx(), &none, DSMTXN_START, nullptr, nullptr), 0);
    State work = committed;
    std::vector<Mark> marks;
    int32_t highest = 0;  // the highest number ever marked in the transaction
    std::set<int32_t> undone;
    bool ended = false;
    for (int step = 0; step < 40 && !ended; ++step) {
      const int32_t current = marks.empty() ? 0 : marks.back().number;
      const uint32_t what = rnd(12);
      if (what < 4 || work.empty()) {
        const int name = names++;
        const size_t table = rnd(2);
        ASSERT_TRUE(createRow(d, work, rowids, name, table, rowBytes(20 + rnd(300), uint32_t(name) * 11 + 5)));
      } else if (what < 6) {
        auto it = std::next(work.begin(), long(rnd(uint32_t(work.size()))));
        Bytes b = rowBytes(20 + rnd(300), x);
        ASSERT_EQ(rmRecordUpdateIt(d.ctx(), d.table(it->second.table), rowids.at(it->first), b.data(),
                                   int32_t(b.size()), 0),
                  0);
        it->second.bytes = b;
      } else if (what < 9) {
        // Around the current mark, often a number an undone mark had.
        int32_t n = current - 1 + int32_t(rnd(4));
        if (rnd(3) == 0 && !undone.empty()) n = *std::next(undone.begin(), long(rnd(uint32_t(undone.size()))));
        const bool ok = n > 1 && n > current;
        SCOPED_TRACE("mark " + std::to_string(n) + " over " + std::to_string(current));
        int32_t sp = n;
        ASSERT_EQ(dsmTransaction(d.ctx(), &sp, DSMTXN_SAVE, nullptr, nullptr), ok ? 0 : DSM_S_BAD_SAVEPOINT);
        if (ok) {
          remarked += n <= highest;
          marks.push_back({n, current, work});
          highest = std::max(highest, n);
        }
      } else if (what < 11) {
        int32_t s = rnd(8) == 0 ? 0 : int32_t(rnd(uint32_t(highest) + 2));
        if (rnd(3) == 0 && !undone.empty()) s = *std::next(undone.begin(), long(rnd(uint32_t(undone.size()))));
        SCOPED_TRACE("rollback to " + std::to_string(s) + " at " + std::to_string(current));
        int32_t sp = s;
        if (s > current) {
          refusedUndone += undone.count(s) != 0;
          ASSERT_EQ(dsmTransaction(d.ctx(), &sp, DSMTXN_UNSAVE_TESTED, nullptr, nullptr), DSM_S_BAD_SAVEPOINT);
        } else {
          ASSERT_EQ(dsmTransaction(d.ctx(), &sp, DSMTXN_UNSAVE_TESTED, nullptr, nullptr), 0);
          while (!marks.empty() && !(marks.back().number == s || s > marks.back().previous)) {
            undone.insert(marks.back().number);
            marks.pop_back();
          }
          work = marks.empty() ? committed : marks.back().rows;
          ended = s == 0;  // save point 0 ends the transaction
        }
      } else {
        // Untested in this environment: the whole transaction, kept open.
        int32_t sp = 2;
        ASSERT_EQ(dsmTransaction(d.ctx(), &sp, DSMTXN_UNSAVE, nullptr, nullptr), 0);
        for (const Mark& m : marks) undone.insert(m.number);
        marks.clear();
        work = committed;
        ++wholes;
      }
      if (::testing::Test::HasFailure()) break;
    }
    if (!ended) {
      ASSERT_EQ(dsmTransaction(d.ctx(), &none, DSMTXN_COMMIT, nullptr, nullptr), 0);
    }
    committed = work;
    expectRows(d, committed, rowids);
  }
  d.close();
  std::printf("%d refused naming an undone mark, %d marks reusing one, %d whole rollbacks\n", refusedUndone,
              remarked, wholes);
  EXPECT_GE(refusedUndone, 5) << "too few requests named a mark already undone";
  EXPECT_GE(remarked, 5) << "too few marks reused a number an undone mark had";
  EXPECT_GE(wholes, 3);
}

TEST(SavePointCrash, WriteTriesOfARollbackToASavePointRecoverTheCommittedRows) { crashSweep(8, 40); }

// Every write try of the rollbacks (label soak).
TEST(SavePointCrashSoak, DISABLED_EveryWriteTry) { crashSweep(1, 7); }

}  // namespace savepointcrash_test
}  // namespace dak
