// Row create and fetch speed against SQLite: N rows of ten fields (about
// 100 bytes each) created in one transaction, then each fetched by rowid.
//
// Ours: a database on disk of 8 KiB blocks made by the test-database
// writer, the rows going to a Type II area (clusters of 512 blocks, 128
// rows a block at most) that grows as they arrive. Rows are built with the
// row layer's writers through a row builder, field after field (the header
// vector, then a 64-bit row number, two texts, a double, a date, a 32-bit
// integer, a decimal, a small integer and a flag), created with
// dsmRecordCreate in table 5 (its own object block in that area) between
// dsmTransaction start and commit. With the
// before-image log (the benchmark's `logged` argument) the commit waits for
// its note on disk (the defaults, checked at connect: crash protection and
// reliable writes on, no delayed commit); without it (the files only) no
// note is written and the run measures the row work alone. Then each row is
// read with dsmRecordGet by the rowid its create returned and its row
// number read back with recGetLONG64.
//
// The peer: SQLite in WAL mode with synchronous=FULL (the commit syncs the
// log), page size 8192, a table with an INTEGER PRIMARY KEY and the same
// nine values in nine columns, inserted in one BEGIN .. COMMIT with a
// prepared statement; then each row selected by rowid with a prepared
// statement (all inside one read transaction) and its row number read.
//
// Cache: both get kCache pages of 8 KiB (-B for ours, cache_size for the
// peer). Both keep their files in the same scratch folder under /tmp.
// Reported per phase: rows per second of each and the ratio of times,
// ours over the peer's (below 1: ours is faster). The row count is the
// benchmark's argument.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/api/dsmrecord.h"
#include "engine/api/dsmtrans.h"
#include "engine/api/dsmuser.h"
#include "engine/env/dbcontext.h"
#include "engine/record/rec.h"
#include "engine/record/recfield.h"
#include "engine/record/rm.h"
#include "benchdb.h"
#include "support/testdb.h"

namespace {

using namespace dak;
using Clock = std::chrono::steady_clock;

constexpr int32_t kBlock = 8192;
constexpr int32_t kArea = 8;
constexpr int32_t kCache = 4096;  // pages of 8 KiB each side: 32 MiB
constexpr uint32_t kRowBuf = 512;
constexpr int32_t kTable = 5;

uint8_t gName[] = "customer name of moderate length";  // 32 bytes
uint8_t gCity[] = "a city somewhere";                   // 16 bytes
uint8_t gDigits[8] = {1, 2, 3, 4, 5, 6, 7, 8};

// Row i's values, shared by both sides.
struct Values {
  int64_t number;
  double amount;
  dbut_date date;
  int32_t count;
  int16_t small;
  uint8_t flag;
};
Values valuesOf(int64_t i) {
  return Values{i,
                double(i) * 0.25,
                dbut_date{2026, uint8_t(1 + i % 12), uint8_t(1 + i % 28), 'g'},
                int32_t(i * 7919),
                int16_t(i % 30000),
                uint8_t(i & 1)};
}

// Builds row i in buf: its length, or 0 on a failure.
uint32_t buildRow(uint8_t* buf, int64_t i) {
  const Values v = valuesOf(i);
  uint32_t len = 0;
  if (recRecordInit(kTable, buf, kRowBuf, &len, 10) != REC_OK) return 0;
  // Fields in ascending order through one builder: one walk over the row.
  recRowBuilder b{buf, kRowBuf, &len};
  int rc = recPutLONG64(&b, 2, 0, v.number, 0);
  rc |= recPutBYTES(&b, 3, 0, recBytes{gName, 32, 32}, 0);
  rc |= recPutBYTES(&b, 4, 0, recBytes{gCity, 16, 16}, 0);
  rc |= recPutDOUBLE(&b, 5, 0, v.amount, 0);
  rc |= recPutDATE(&b, 6, 0, v.date, 0);
  rc |= recPutLONG(&b, 7, 0, v.count, 0);
  rc |= recPutDECIMAL(&b, 8, 0, recDecimal{1, 8, 2, gDigits}, 0);
  rc |= recPutSMALL(&b, 9, 0, v.small, 0);
  rc |= recPutBOOL(&b, 10, 0, v.flag, 0);
  return rc == REC_OK ? len : 0;
}

// Our database: schema area 6, Type I area 7 and the Type II row area 8,
// Schema area 6, Type I area 7 and the Type II area 8 of our side.
std::vector<daktest::TestDbArea> areas() {
  std::vector<daktest::TestDbArea> a = daktest::typeOneAreas();
  a.push_back(daktest::TestDbArea{kArea, 512, 7, {1024}, 0});
  return a;
}

// connected as its single user with kCache buffers.
struct Ours {
  benchdb::BenchDb db;
  dsmContext* ctx;

  Ours(const daktest::ScratchDir& dir, int64_t logged)
      : db(dir / "rows", kBlock, areas(), "recordbench", logged != 0, kCache, logged != 2), ctx(db.ctx) {
    // The table: its own object block and clusters in the row area.
    if (dsmTransaction(ctx, nullptr, DSMTXN_START, nullptr, nullptr) != 0 ||
        daktest::makeTestTable(ctx, kTable, kArea) != 0 ||
        dsmTransaction(ctx, nullptr, DSMTXN_COMMIT, nullptr, nullptr) != 0)
      std::abort();
  }

  // Creates rows 0 .. n-1 in one transaction, keeping their rowids.
  void create(int64_t n, std::vector<DBKEY>* ids) {
    uint8_t row[kRowBuf];
    if (dsmTransaction(ctx, nullptr, DSMTXN_START, nullptr, nullptr) != 0) std::abort();
    for (int64_t i = 0; i < n; ++i) {
      const uint32_t len = buildRow(row, i);
      dsmRecord r;
      r.table = kTable;
      r.pbuffer = row;
      r.recLength = len;
      r.maxLength = kRowBuf;
      if (len == 0 || dsmRecordCreate(ctx, &r, 0) != 0 || r.recid <= 0) std::abort();
      (*ids)[size_t(i)] = r.recid;
    }
    if (dsmTransaction(ctx, nullptr, DSMTXN_COMMIT, nullptr, nullptr) != 0) std::abort();
  }

  // Fetches each row by its rowid and checks its row number.
  void fetch(const std::vector<DBKEY>& ids) {
    uint8_t row[kRowBuf];
    for (size_t i = 0; i < ids.size(); ++i) {
      dsmRecord r;
      r.recid = ids[i];
      r.pbuffer = row;
      r.table = kTable;
      r.maxLength = sizeof row;
      int64_t number = -1;
      uint32_t ind = 0;
      if (dsmRecordGet(ctx, &r, 0) != 0 ||
          recGetLONG64(row, 2, 0, &number, &ind, row + r.recLength) != REC_OK || number != int64_t(i))
        std::abort();
    }
  }
};

// The peer: the same values in a table with a rowid key.
struct Peer {
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* select = nullptr;

  explicit Peer(const daktest::ScratchDir& dir) {
    if (sqlite3_open((dir / "peer.db").c_str(), &db) != SQLITE_OK) std::abort();
    exec("PRAGMA page_size=8192");
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=FULL");
    exec(("PRAGMA cache_size=" + std::to_string(kCache)).c_str());
    exec("CREATE TABLE t(id INTEGER PRIMARY KEY, number INTEGER, name TEXT, city TEXT, amount REAL,"
         " day TEXT, count INTEGER, price TEXT, small INTEGER, flag INTEGER)");
    if (sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)", -1, &insert,
                           nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, "SELECT number FROM t WHERE id = ?1", -1, &select, nullptr) != SQLITE_OK)
      std::abort();
  }
  ~Peer() {
    sqlite3_finalize(insert);
    sqlite3_finalize(select);
    sqlite3_close(db);
  }
  void exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }

  void create(int64_t n) {
    char day[16];
    exec("BEGIN");
    for (int64_t i = 0; i < n; ++i) {
      const Values v = valuesOf(i);
      std::snprintf(day, sizeof day, "%04d-%02d-%02d", v.date.year, v.date.month, v.date.day);
      sqlite3_bind_int64(insert, 1, i + 1);
      sqlite3_bind_int64(insert, 2, v.number);
      sqlite3_bind_text(insert, 3, reinterpret_cast<const char*>(gName), 32, SQLITE_STATIC);
      sqlite3_bind_text(insert, 4, reinterpret_cast<const char*>(gCity), 16, SQLITE_STATIC);
      sqlite3_bind_double(insert, 5, v.amount);
      sqlite3_bind_text(insert, 6, day, 10, SQLITE_TRANSIENT);
      sqlite3_bind_int(insert, 7, v.count);
      sqlite3_bind_text(insert, 8, "123456.78", 9, SQLITE_STATIC);
      sqlite3_bind_int(insert, 9, v.small);
      sqlite3_bind_int(insert, 10, v.flag);
      if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
      sqlite3_reset(insert);
    }
    exec("COMMIT");
  }

  void fetch(int64_t n) {
    exec("BEGIN");
    for (int64_t i = 0; i < n; ++i) {
      sqlite3_bind_int64(select, 1, i + 1);
      if (sqlite3_step(select) != SQLITE_ROW || sqlite3_column_int64(select, 0) != i) std::abort();
      sqlite3_reset(select);
    }
    exec("COMMIT");
  }
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_CreateThenFetch(benchmark::State& state) {
  const int64_t n = state.range(0);
  Clock::duration oc{}, of{}, pc{}, pf{};
  int64_t rounds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    daktest::ScratchDir dir;
    {
      Ours ours(dir, state.range(1));
      Peer peer(dir);
      std::vector<DBKEY> ids(size_t(n), 0);
      state.ResumeTiming();
      auto t0 = Clock::now();
      ours.create(n, &ids);
      auto t1 = Clock::now();
      peer.create(n);
      auto t2 = Clock::now();
      ours.fetch(ids);
      auto t3 = Clock::now();
      peer.fetch(n);
      auto t4 = Clock::now();
      state.PauseTiming();
      oc += t1 - t0;
      pc += t2 - t1;
      of += t3 - t2;
      pf += t4 - t3;
    }
    ++rounds;
    state.ResumeTiming();
  }
  const double rows = double(n * rounds);
  uint8_t row[kRowBuf];
  state.counters["ours_row_bytes"] = buildRow(row, n - 1);
  state.counters["ours_create_rows_per_s"] = rows / seconds(oc);
  state.counters["sqlite_create_rows_per_s"] = rows / seconds(pc);
  state.counters["create_ratio"] = seconds(oc) / seconds(pc);
  state.counters["ours_fetch_rows_per_s"] = rows / seconds(of);
  state.counters["sqlite_fetch_rows_per_s"] = rows / seconds(pf);
  state.counters["fetch_ratio"] = seconds(of) / seconds(pf);
}

// Second argument: 1 with the before-image log (the commit is durable, as
// the peer's), 2 the log without reliable writes (-r: the commit does not
// wait for a flush), 0 the files only (no notes written: the row work
// alone).
BENCHMARK(BM_CreateThenFetch)
    ->ArgNames({"rows", "logged"})
    ->Args({100000, 1})
    ->Args({100000, 2})
    ->Args({1000000, 0})
    ->Args({1000000, 1})
    ->Args({1000000, 2})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
