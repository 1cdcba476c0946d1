// Commit speed against SQLite: each transaction begins, changes one small
// thing and commits, waiting until the commit is on disk.
//
// Ours: tmstrt, an 8-byte block replace (RL_BKREPL) in a data block held
// exclusively in the buffer pool, tmend with its wait for the end note
// (reliable writes on: the note's block goes out through the synchronous
// descriptor). The peer: SQLite in WAL mode with synchronous=FULL, one
// transaction per row: BEGIN, an UPDATE of one row's 8-byte value, COMMIT
// (the WAL frame written and synced). Both keep their files in one scratch
// folder under the current directory, so both commit to the same file
// system. Each iteration runs the same number of commits of each, one after
// the other. Reported: commits per second of each and "ratio", ours over
// the peer's (target: 1 or more). BM_DelayedCommit reports ours under
// delayed commit (-Mf 1: the commit returns before its note is on disk)
// beside the same peer.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "benchareas.h"
#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/env/usrctl.h"
#include "engine/log/rlbi.h"
#include "engine/log/rlbiwrite.h"
#include "engine/log/rltm.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkblock.h"
#include "engine/storage/bkio.h"
#include "engine/storage/bkrepl.h"
#include "engine/storage/bmpool.h"
#include "engine/storage/mstrblk_format.h"

namespace {

using namespace dak;
using Clock = std::chrono::steady_clock;

constexpr int32_t kBiBlock = 8192;
constexpr int32_t kUnits = 1024;  // a 16 MiB cluster
constexpr int64_t kBiBlocks = int64_t(kUnits) * 16384 / kBiBlock;
constexpr uint32_t kShift = 12;   // 4 KiB data blocks
constexpr int64_t kDataBlocks = 64;
constexpr uint16_t kRecbits = 5;
constexpr int32_t kArea = 7;
constexpr uint32_t kValue = 8;    // bytes changed per transaction

int quiet(void*, int, const char*, int, const char*, char*, MsgArgs) { return 0; }

// The scratch folder both sides write into.
struct Folder {
  std::string dir;
  Folder() {
    std::string t = (std::filesystem::current_path() / "dakcommit.XXXXXX").string();
    if (!::mkdtemp(t.data())) std::abort();
    dir = t;
  }
  ~Folder() { std::filesystem::remove_all(dir); }
  std::string path(const char* name) const { return dir + "/" + name; }
};

void sized(const std::string& path, int64_t bytes) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0660);
  if (fd < 0 || ::ftruncate(fd, bytes) != 0) std::abort();
  ::close(fd);
}

// Our engine: a data area in a buffer pool and the before-image log.
struct Ours {
  dsmContext* ctx = nullptr;
  dbcontext db{};
  dbshm pub{};
  usrctl slot{};
  MSTRBLK master{};
  uint8_t value[kValue] = {};
  uint64_t n = 0;

  explicit Ours(const Folder& f, int16_t delay) {
    dsmContextCreate(&ctx);
    ctx->pdbcontext = &db;
    ctx->pusrctl = &slot;
    db.pdbpub = &pub;
    db.pmstrblk = &master;
    db.pdbname = "commitbench";
    db.bkLogFd = -1;
    dsmContextSetVoidFunction(ctx, DSM_TAGCONTEXT_MSGCALLBACK, reinterpret_cast<dsmVoidFunction>(&quiet));
    if (bkAreaTableCreate(ctx, 16) != 0) std::abort();
    dataArea(f.path("data.d1"));
    biArea(f.path("log.b1"));
    pub.raw = 1;
    pub.integ = 1;
    pub.tmEndDelay = delay;
    pub.numBIBufs = 20;
    pub.totalUsers = 1;
    pub.blockSize = int16_t(1 << kShift);
    pub.bufNum = 16;
    pub.hshPrim = 13;
    master.mb_dbvers = static_cast<uint16_t>(DBVERSION | (1u << kShift));
    master.mb_biblksize = kBiBlock;
    master.mb_rlclsize = kUnits;
    if (bmbufo(ctx) != 0) std::abort();
    start();
  }
  ~Ours() {
    rlBiFree(ctx);
    bmPoolFree(ctx);
    bkClose(ctx);
    bkAreaTableFree(ctx);
    dsmContextDelete(ctx);
  }

  void dataArea(const std::string& path) {
    const int32_t bs = 1 << kShift;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0660);
    std::vector<uint8_t> block(size_t(bs), 0);
    for (int64_t b = 1; b <= kDataBlocks; ++b) {
      std::memset(block.data(), 0, block.size());
      bkSetBlockDbkey(block.data(), b << kRecbits, false);
      if (::pwrite(fd, block.data(), block.size(), b * bs) != bs) std::abort();
    }
    ::close(fd);
    bkAreaDesc* a = benchareas::putArea(ctx, path.c_str(), BKETYPE_DATA, kArea, DSMAREA_TYPE_DATA, bs, kShift,
                                        kDataBlocks, BKOPEN_BUFFERED);
    a->recbits = kRecbits;
    a->version = 1;
    a->endDbkey = (kDataBlocks + 1) << kRecbits;
    if (bkAreaTablePut(ctx, a) != 0) std::abort();
  }

  void biArea(const std::string& path) {
    sized(path, (kBiBlocks + 1) * kBiBlock);
    bkAreaDesc* a = benchareas::putArea(ctx, path.c_str(), BKETYPE_BI, DSMAREA_BI, DSMAREA_TYPE_BI, kBiBlock, 13,
                                        kBiBlocks, BKOPEN_BOTH);
    if (bkAreaTablePut(ctx, a) != 0) std::abort();
  }

  // A fresh log (outside the timing): the pool's blocks go to disk first,
  // so no buffer waits on a note of the log thrown away.
  void start() {
    if (rlBiCtl(ctx)) {
      bmFlushx(ctx, 1);
      rlBiFree(ctx);
    }
    pub.numBIBufs = 20;
    if (rlInit(ctx, 3, 0) != 0 || rlBiStart(ctx) != 0) std::abort();
  }
  void room(int64_t commits) {
    if (rlGetClFill(ctx) + double(commits * 256) / (double(kBiBlocks) * (kBiBlock - 24)) > 0.9) start();
  }

  void commit() {
    if (tmstrt(ctx) != 0) std::abort();
    const int64_t block = 1 + int64_t(n % kDataBlocks);
    const QP q = bmLocateBuffer2(ctx, kArea, block << kRecbits, BM_EXCL, nullptr, nullptr, nullptr);
    std::memcpy(value, &n, sizeof n);
    bkReplace(ctx, q, bmBuf(ctx, q)->bt_pblk + 100, value, kValue);
    bmReleaseBuffer(ctx, q);
    if (tmend(ctx, TM_COMMIT, nullptr, 0) != 0) std::abort();
    // Under delayed commit the periodic work flushes once the delay passed.
    if (pub.tmEndDelay > 0) tmchkdelay(ctx, 0);
    ++n;
  }
};

// The peer: one table of 64 rows, one row's 8-byte value updated per
// transaction.
struct Peer {
  sqlite3* db = nullptr;
  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* update = nullptr;
  sqlite3_stmt* end = nullptr;
  uint64_t n = 0;

  explicit Peer(const Folder& f) {
    if (sqlite3_open(f.path("peer.db").c_str(), &db) != SQLITE_OK) std::abort();
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=FULL");
    exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB)");
    exec("BEGIN");
    for (int i = 0; i < kDataBlocks; ++i) exec(("INSERT INTO t VALUES(" + std::to_string(i) + ", zeroblob(8))").c_str());
    exec("COMMIT");
    prepare("BEGIN", &begin);
    prepare("UPDATE t SET v = ?1 WHERE id = ?2", &update);
    prepare("COMMIT", &end);
  }
  ~Peer() {
    sqlite3_finalize(begin);
    sqlite3_finalize(update);
    sqlite3_finalize(end);
    sqlite3_close(db);
  }
  void exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
  void prepare(const char* sql, sqlite3_stmt** s) {
    if (sqlite3_prepare_v2(db, sql, -1, s, nullptr) != SQLITE_OK) std::abort();
  }
  static void step(sqlite3_stmt* s) {
    if (sqlite3_step(s) != SQLITE_DONE) std::abort();
    sqlite3_reset(s);
  }
  void commit() {
    step(begin);
    sqlite3_bind_blob(update, 1, &n, sizeof n, SQLITE_STATIC);
    sqlite3_bind_int64(update, 2, int64_t(n % kDataBlocks));
    step(update);
    step(end);
    ++n;
  }
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void run(benchmark::State& state, int16_t delay) {
  constexpr int64_t kCommits = 200;
  Folder folder;
  Ours ours(folder, delay);
  Peer peer(folder);
  Clock::duration tOurs{}, tPeer{};
  int64_t total = 0;
  for (auto _ : state) {
    ours.room(kCommits);
    auto t0 = Clock::now();
    for (int64_t i = 0; i < kCommits; ++i) ours.commit();
    auto t1 = Clock::now();
    for (int64_t i = 0; i < kCommits; ++i) peer.commit();
    auto t2 = Clock::now();
    tOurs += t1 - t0;
    tPeer += t2 - t1;
    total += kCommits;
  }
  const double o = double(total) / seconds(tOurs), p = double(total) / seconds(tPeer);
  state.counters["ours_commits_per_s"] = o;
  state.counters["sqlite_commits_per_s"] = p;
  state.counters["ratio"] = o / p;
}

void BM_Commit(benchmark::State& state) { run(state, 0); }
void BM_DelayedCommit(benchmark::State& state) { run(state, 1); }

BENCHMARK(BM_Commit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DelayedCommit)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
