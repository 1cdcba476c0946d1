// An open refused after its before-image log is open (here by a block-check
// name it cannot resolve, the last refusal of the open): the database must
// open again at the next try, with every committed row and nothing else,
// and a power loss right after the refusal must not change that. The runs
// go in forked children, each power loss taking every write not synced.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmtrans.h"
#include "engine/api/dsmuser.h"
#include "engine/env/dbcontext.h"
#include "engine/record/om.h"
#include "engine/record/rm.h"
#include "runtime/msg/msg.h"
#include "support/forked.h"
#include "support/powerloss.h"
#include "support/testdb.h"

namespace dak {
// Its own namespace: the folder's test files are compiled as one unit.
namespace lateopen_test {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr int32_t kBlock = 4096;
constexpr int16_t kTable = 31;

int showMessage(void*, int, const char*, int number, const char*, char*, MsgArgs) {
  std::printf("MSG %d\n", number);
  return 0;
}

struct Settings {
  bool noInteg = false;            // -i
  const char* areaCheck = nullptr;  // -AreaCheck, a name the open cannot resolve
};

// A connect as the single user of a private environment, with the run's
// startup settings: its status; the context in *out even when refused.
int connect(const std::string& base, const Settings& run, dsmContext** out) {
  *out = nullptr;
  dsmContext* c = nullptr;
  if (dsmContextCreate(&c) != 0) return -1;
  dbContextInit(c);
  dsmContextSetVoidFunction(c, DSM_TAGCONTEXT_MSGCALLBACK, reinterpret_cast<dsmVoidFunction>(&showMessage));
  dsmContextSetString(c, DSM_TAGCONTEXT_DBNAME, int(base.size()), base.c_str());
  dbcontext* db = c->pdbcontext;
  db->shmemFlag = 1;
  db->dbCode = 1;
  db->singleUsr = 1;
  db->pdbpub->totalUsers = 1;
  db->usrType = 0x0004;
  if (run.noInteg) {
    db->pdbpub->integ = 0;
    db->pdbpub->raw = 0;
  }
  db->pdbpub->areaCheckName = run.areaCheck;
  *out = c;
  return dsmUserSecureConnect(c, "t", 0x3, nullptr);
}

Bytes rowBytes(int n) {
  Bytes b(60 + size_t(n % 7) * 31);
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(n * 13 + int(i) * 7);
  b[0] = 'R';
  return b;
}

// The table's descriptor as the run that made it fetched it; the forked
// runs take it from there.
omdesc madeTable{};

omdesc tableOf(dsmContext*) { return madeTable; }

// Creates rows [from, to) in one transaction, committed when `commit`;
// prints "ROW n rowid" for each, and keeps it in `made` when given.
bool createRows(dsmContext* ctx, int from, int to, bool commit, std::map<int, long long>* made = nullptr) {
  int32_t sp = 0;
  if (dsmTransaction(ctx, &sp, DSMTXN_START, nullptr, nullptr) != 0) return false;
  const omdesc t = tableOf(ctx);
  for (int n = from; n < to; ++n) {
    const Bytes b = rowBytes(n);
    const DBKEY id = rmRecordCreateIt(ctx, t, b.data(), int32_t(b.size()), 0);
    if (id <= 0) return false;
    std::printf("ROW %d %lld\n", n, static_cast<long long>(id));
    if (made) (*made)[n] = static_cast<long long>(id);
  }
  return !commit || dsmTransaction(ctx, &sp, DSMTXN_COMMIT, nullptr, nullptr) == 0;
}

std::map<int, long long> rowsPrinted(const std::string& out) {
  std::map<int, long long> rows;
  for (size_t at = out.find("ROW "); at != std::string::npos; at = out.find("ROW ", at + 1)) {
    int n = 0;
    long long id = 0;
    if (std::sscanf(out.c_str() + at, "ROW %d %lld", &n, &id) == 2) rows[n] = id;
  }
  return rows;
}

// In a child: a normal open, then every row of `want` read back whole and
// a scan of the table finding those rows and nothing else; prints
// "ROWS OK" when all holds, "OPEN rc" when the open is refused.
void checkRows(const std::string& base, const std::map<int, long long>& want) {
  dsmContext* ctx = nullptr;
  const int rc = connect(base, Settings{}, &ctx);
  if (rc != 0) {
    std::printf("OPEN %d\n", rc);
    return;
  }
  const omdesc t = tableOf(ctx);
  Bytes buf(RM_MAX_ROW);
  bool ok = true;
  std::set<long long> expected;
  for (const auto& [n, id] : want) {
    expected.insert(id);
    const Bytes b = rowBytes(n);
    const int32_t got = rmRecordFetch(ctx, t, DBKEY(id), buf.data(), int32_t(buf.size()), 0);
    if (got != int32_t(b.size()) || !std::equal(b.begin(), b.end(), buf.begin())) {
      std::printf("ROW %d WRONG %d\n", n, got);
      ok = false;
    }
  }
  std::set<long long> seen;
  rmScan scan;
  scan.obj = t;
  int mode = 1;
  for (size_t guard = 0; guard <= want.size() + 1; ++guard) {
    rmFound f;
    f.buf = buf.data();
    f.size = int32_t(buf.size());
    if (rmRecordFind(ctx, &scan, mode, 0, &f) != 0) break;
    mode = 0;
    seen.insert(static_cast<long long>(f.rowid));
    ++scan.slot;
  }
  if (seen != expected) {
    std::printf("SCAN %zu of %zu\n", seen.size(), expected.size());
    ok = false;
  }
  omFree(ctx);
  if (dsmUserDisconnect(ctx, 8) != 0) ok = false;
  if (ok) std::printf("ROWS OK\n");
}

bool has(const std::string& out, int number) {
  return out.find("MSG " + std::to_string(number) + "\n") != std::string::npos;
}

// A database with a table of committed rows [0, 20).
std::string makeDb(const daktest::ScratchDir& dir, std::map<int, long long>* committed) {
  const std::string base = dir / "db";
  const std::vector<daktest::TestDbArea> areas = {daktest::TestDbArea{6, 1, 5, {16}, 0},
                                                  daktest::TestDbArea{7, 1, 5, {400}, 0}};
  if (daktest::makeTestDb(base, kBlock, areas) != 0) return "";
  // Made in this process, as the forked runs inherit what the area list
  // of a database made without its area rows keeps in memory.
  dsmContext* ctx = nullptr;
  if (connect(base, Settings{}, &ctx) != 0) return "";
  int32_t sp = 0;
  const bool made = dsmTransaction(ctx, &sp, DSMTXN_START, nullptr, nullptr) == 0 &&
                    daktest::makeTestTable(ctx, kTable, 7) == 0 &&
                    dsmTransaction(ctx, &sp, DSMTXN_COMMIT, nullptr, nullptr) == 0 &&
                    omFetch(ctx, OM_TABLE, kTable, &madeTable) == 0;
  if (made) rmObjectDefaults(ctx, &madeTable);
  const bool rows = made && createRows(ctx, 0, 20, true, committed);
  omFree(ctx);
  const bool closed = dsmUserDisconnect(ctx, 8) == 0;
  dsmContextDelete(ctx);
  std::fflush(stdout);  // not again in the forked runs' output
  if (!rows || !closed) {
    ADD_FAILURE() << "the database was not made";
    return "";
  }
  return base;
}

// In a child: an open refused late, by the run's block-check name; with
// `powerLoss` the power goes right after the refusal. Prints "REFUSED".
daktest::ForkedEnd refusedOpen(const std::string& base, Settings run, bool powerLoss) {
  run.areaCheck = "Orders";
  return daktest::forkChild([&] {
    if (powerLoss) daktest::powerLossOn();
    dsmContext* ctx = nullptr;
    const int rc = connect(base, run, &ctx);
    if (rc != 0) std::printf("REFUSED\n");
    if (powerLoss) daktest::powerLossNow();
  });
}

}  // namespace

// The refusal after a clean open, with the power lost at once: the next
// open takes the log as a clean close left it (no redo) and every row is
// there.
TEST(LateOpenRefusal, AfterACleanOpenTheNextOpenIsAnOrdinaryOne) {
  for (const bool powerLoss : {false, true}) {
    SCOPED_TRACE(powerLoss ? "power lost after the refusal" : "no power loss");
    daktest::ScratchDir dir;
    std::map<int, long long> committed;
    const std::string base = makeDb(dir, &committed);
    ASSERT_FALSE(base.empty());
    ASSERT_EQ(committed.size(), 20u);
    const daktest::ForkedEnd r = refusedOpen(base, Settings{}, powerLoss);
    ASSERT_NE(r.out.find("REFUSED"), std::string::npos) << r.out;
    EXPECT_TRUE(has(r.out, 14009)) << r.out;
    const daktest::ForkedEnd c = daktest::forkChild([&] { checkRows(base, committed); });
    EXPECT_NE(c.out.find("ROWS OK"), std::string::npos) << c.out << r.out;
    EXPECT_FALSE(has(c.out, 5326)) << "the next open ran crash recovery:" << c.out;
  }
}

// A crash (rows committed, a transaction live, the power lost), then an
// open with crash protection off that recovers and is refused late: its
// recovery is kept, and the next ordinary open works (no 509/510) with the
// committed rows and none of the live transaction's. Also with reliable
// writes off (-r), whose crash would taint the database for good.
TEST(LateOpenRefusal, AfterRecoveryTheDatabaseOpensAgainWithEveryCommit) {
  const struct {
    const char* what;
    Settings run;
  } cases[] = {{"ordinary", Settings{}}, {"-i", Settings{true, nullptr}}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    daktest::ScratchDir dir;
    std::map<int, long long> committed;
    const std::string base = makeDb(dir, &committed);
    ASSERT_FALSE(base.empty());
    const daktest::ForkedEnd crash = daktest::forkChild([&] {
      daktest::powerLossOn();
      dsmContext* ctx = nullptr;
      if (connect(base, Settings{}, &ctx) != 0) return;
      if (!createRows(ctx, 20, 30, true)) return;
      std::printf("COMMITTED\n");
      if (!createRows(ctx, 100, 140, false)) return;
      daktest::powerLossNow();
    });
    ASSERT_NE(crash.out.find("COMMITTED"), std::string::npos) << crash.out << crash.status;
    ASSERT_NE(crash.out.find("CRASHED"), std::string::npos) << crash.out;
    for (const auto& [n, id] : rowsPrinted(crash.out))
      if (n < 100) committed[n] = id;
    ASSERT_EQ(committed.size(), 30u);
    for (const bool powerLoss : {false, true}) {
      SCOPED_TRACE(powerLoss ? "power lost after the refusal" : "no power loss");
      const daktest::ForkedEnd r = refusedOpen(base, k.run, powerLoss);
      ASSERT_NE(r.out.find("REFUSED"), std::string::npos) << r.out;
      EXPECT_TRUE(has(r.out, 14009)) << r.out;
    }
    const daktest::ForkedEnd c = daktest::forkChild([&] { checkRows(base, committed); });
    EXPECT_NE(c.out.find("ROWS OK"), std::string::npos) << c.out;
    EXPECT_FALSE(has(c.out, 510)) << c.out;
  }
}

}  // namespace lateopen_test
}  // namespace dak
