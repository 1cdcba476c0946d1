// B-tree speed against SQLite and LMDB: N distinct random signed 64-bit
// keys, each with a rowid (its position + 1), inserted in one transaction;
// then N point lookups of the same keys in another random order; then a
// full forward scan in key order (ours and SQLite). A second benchmark
// inserts the keys 0 .. N-1 ascending, one transaction each side.
//
// Ours: a database on disk of 8 KiB blocks made by the test-database
// writer, the index in a Type II area (clusters of 512 blocks) that grows as
// it fills; its root made by cxCreateMaster, a unique index whose leaf
// keys are the key proper (the 64-bit integer component) and the rowid
// part. Inserts are cxPut inside dsmTransaction start .. commit; with the
// before-image log (the default: the `logged` argument 1) the commit waits
// for its note on disk, as the peers' commits sync; with 0 the files only
// (no notes: the tree work alone); with 2 as with 1, the log grown by the
// clusters the inserts will fill before the clock starts (the log's grow
// command ahead of a load), so that the time is the notes' and not the
// file's extension, whose new blocks are written synchronously; with 3
// as with 1 but without reliable writes (-r), where a commit hands its
// notes to the system without waiting for them (the peers keep their
// settings). The before-image log has clusters of 8 MiB (benchdb.h), as a
// production database would. A lookup is cxGet of the full leaf key
// (key and rowid): found means the key is there with that rowid. The scan
// steps a cursor from before the first entry with cxNextPrevious to the
// end, checking that the keys rise and that N come back. Ascending inserts
// go through a cursor so that the put may take its fast path.
//
// SQLite: a WITHOUT ROWID table (k INTEGER PRIMARY KEY, r INTEGER), WAL
// mode with synchronous=FULL (the commit syncs the log), page size 8192;
// inserts one BEGIN .. COMMIT with a prepared statement, lookups a
// prepared SELECT r .. WHERE k = ? inside one read transaction, the scan a
// SELECT k, r ORDER BY k (the primary key's order, no sort).
//
// LMDB: one environment file (MDB_NOSUBDIR), default flags: the commit
// syncs its pages and meta page. The key is 8 bytes big-endian with the
// sign bit flipped (byte order is key order, the default comparison), the
// value the 8-byte rowid; one write transaction, then lookups with mdb_get
// in one read-only transaction.
//
// Durability, the same on every side: a commit returns once its changes
// are on disk (ours: the notes flushed, reliable writes on, no commit
// delay; SQLite: the WAL synced; LMDB: its pages and meta page synced); a
// change after it may wait in memory until a checkpoint, which each side
// counts in its time when it happens inside the phase (ours at a log
// cluster's close, SQLite's WAL checkpoint at commit).
//
// Cache: ours and SQLite get kCache pages of 8 KiB (-B for ours,
// cache_size for SQLite); LMDB maps its file and has the page cache of the
// kernel (no cache setting of its own). All files in one scratch folder
// under /tmp.
//
// Rounds (DAK_BENCH_ROUNDS, default 5): every round makes new databases
// and runs each phase on every side, the sides taking turns (ours first in
// even rounds, last in odd ones), the file system synced before each
// side's clock starts, so that write-back left by a database's making or
// by the side before falls on no one's clock. One timed run of a few
// seconds moves with the shared machine's load; a ratio of two runs taken
// one after the other moves with it twice. Reported: per side and phase
// the median rate over the rounds; per peer and phase the median of the
// rounds' ratios of times, ours over the peer's (below 1: ours is faster),
// with the lowest and highest (_min, _max).
#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/api/dsmtrans.h"
#include "engine/api/dsmuser.h"
#include "engine/env/dbcontext.h"
#include "engine/index/cxblock.h"
#include "engine/index/cxbtree.h"
#include "engine/index/cxnote_format.h"
#include "engine/index/cxtree.h"
#include "engine/index/idxblk_format.h"
#include "engine/index/keyformat.h"
#include "engine/env/latch.h"
#include "engine/log/rlbiwrite.h"
#include "engine/log/rlcluster.h"
#include "engine/log/rlnote.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bmpool.h"
#include "engine/storage/objblk_format.h"
#include "benchdb.h"
#include "support/testdb.h"

namespace {

using namespace dak;
using Clock = std::chrono::steady_clock;

constexpr int32_t kBlock = 8192;
constexpr int32_t kArea = 8;
constexpr uint16_t kRecbits = 7;
constexpr int32_t kCache = 8192;  // pages of 8 KiB, ours and SQLite: 64 MiB
constexpr int16_t kIndex = 5;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// N distinct random keys, and the same keys in another random order.
struct Keys {
  std::vector<int64_t> insertOrder;
  std::vector<int64_t> rowids;  // rowid of insertOrder[i]: i + 1
  std::vector<size_t> lookupOrder;
  explicit Keys(int64_t n) {
    std::mt19937_64 rng(20261213);
    std::vector<int64_t> k;
    while (int64_t(k.size()) < n) {
      for (int64_t i = int64_t(k.size()); i < n; ++i) k.push_back(int64_t(rng()));
      std::sort(k.begin(), k.end());
      k.erase(std::unique(k.begin(), k.end()), k.end());
    }
    std::shuffle(k.begin(), k.end(), rng);
    insertOrder = k;
    rowids.resize(k.size());
    lookupOrder.resize(k.size());
    for (size_t i = 0; i < k.size(); ++i) {
      rowids[i] = int64_t(i) + 1;
      lookupOrder[i] = i;
    }
    std::shuffle(lookupOrder.begin(), lookupOrder.end(), rng);
  }
};

// Schema area 6, Type I area 7 and the Type II area 8 of our side.
std::vector<daktest::TestDbArea> areas() {
  std::vector<daktest::TestDbArea> a = daktest::typeOneAreas();
  a.push_back(daktest::TestDbArea{kArea, 512, kRecbits, {1024}, 0});
  return a;
}

// Our index: area 8 of the test database, connected as its single user.
struct Ours {
  benchdb::BenchDb db;
  dsmContext* ctx;
  dsmKey key;
  uint32_t flags = CX_OP_TAGS | CX_OP_UNIQUE;

  Ours(const daktest::ScratchDir& dir, int64_t logged)
      : db(dir / "tree", kBlock, areas(), "btreebench", logged != 0, kCache, logged != 3), ctx(db.ctx) {
    // The root: a new index block of the area's object, made a root by its
    // master note, in a transaction of its own.
    const DBKEY obj = DBKEY(BK_AREA_OBJBLOCK) << kRecbits;
    begin();
    const int64_t root = cxCreateMaster(ctx, kArea, int64_t(obj), 0, kIndex, 1);
    if (root == 0) std::abort();
    commit();
    std::memset(static_cast<void*>(&key), 0, sizeof key);
    key.root = uint64_t(root);
    key.objectBlock = uint64_t(obj);
    key.index = kIndex;
    key.area = kArea;
    key.unique = 1;
  }
  // Adds clusters to the before-image log ahead of the run, as the log's
  // grow command does: the notes then fill clusters that exist instead of
  // making the file longer, one synchronous write of 16 KiB at a time,
  // while the transaction runs.
  void growLog(int32_t clusters) {
    bictl* bi = rlBiCtl(ctx);
    if (!bi) std::abort();
    latlatch(ctx, MTL_BIB);
    uint64_t first = 0;
    const int rc = rlclxtn(ctx, bi->rlcurr, clusters, &first);
    latunlatch(ctx, MTL_BIB);
    if (rc != 0) std::abort();
  }
  void begin() {
    if (dsmTransaction(ctx, nullptr, DSMTXN_START, nullptr, nullptr) != 0) std::abort();
  }
  void commit() {
    if (dsmTransaction(ctx, nullptr, DSMTXN_COMMIT, nullptr, nullptr) != 0) std::abort();
  }

  // A leaf key (key proper, rowid part) into buf: the operation over it.
  struct LeafKey {
    uint8_t bytes[40];
    uint8_t tag;
  };
  cxIndexOp op(LeafKey* k, int64_t v, int64_t rowid) {
    std::memset(k->bytes, 0, 4);
    k->bytes[3] = uint8_t(kIndex);
    const int used = keyAppendLong64(k->bytes, 4, int(sizeof k->bytes) - 9, v, false);
    if (used < 0) std::abort();
    const int rowidSize = cxRowidPut(k->bytes + used, rowid);
    k->tag = k->bytes[used + rowidSize];
    cxIndexOp o{};
    o.flags = flags;
    o.key = k->bytes;
    o.info = &k->tag;
    o.infoSize = 1;
    o.keyDesc = &key;
    o.keyLength = uint16_t(used + rowidSize);
    o.rowidSize = uint16_t(rowidSize);
    o.target = 100;
    return o;
  }

  void insert(const std::vector<int64_t>& keys, const std::vector<int64_t>& rowids, bool ascending) {
    cxcursor c{};
    LeafKey k;
    begin();
    for (size_t i = 0; i < keys.size(); ++i) {
      cxIndexOp o = op(&k, keys[i], rowids[i]);
      if (ascending) {
        o.flags |= CX_OP_TARGET;
        o.cursor = &c;
      }
      if (cxPut(ctx, &o, 0) != 0) std::abort();
    }
    commit();
  }

  void lookup(const Keys& ks) {
    LeafKey k;
    for (size_t i : ks.lookupOrder) {
      cxIndexOp o = op(&k, ks.insertOrder[i], ks.rowids[i]);
      if (cxGet(ctx, &o) != 0) std::abort();
      bmReleaseBuffer(ctx, o.buffer);
    }
  }

  // Every entry by cursor steps from before the first: their number.
  int64_t scan() {
    cxcursor c{};
    // The entry image of the empty key, before every key; the steps may
    // grow the buffer, so it is the heap's.
    c.keyBufferSize = 7;
    c.keyBuffer = static_cast<uint8_t*>(std::calloc(1, c.keyBufferSize));
    if (!c.keyBuffer) std::abort();
    cxPut16(c.keyBuffer, 6);
    c.index = kIndex;
    uint8_t a[512], b[512];
    uint8_t* prev = a;
    uint8_t* cur = b;
    uint16_t prevLength = 0;
    int64_t count = 0;
    for (;;) {
      cxIndexOp o{};
      o.flags = flags | CX_OP_NEXT;
      o.keyDesc = &key;
      o.cursor = &c;
      o.outKey = cur;
      o.outKeySize = sizeof a;
      const int rc = cxNextPrevious(ctx, &o);
      if (rc == CX_END) break;
      if (rc != 0) std::abort();
      bmReleaseBuffer(ctx, o.buffer);
      if (count > 0 && std::memcmp(prev, cur, std::min(prevLength, o.outKeyLength)) >= 0 &&
          !(prevLength < o.outKeyLength && std::memcmp(prev, cur, prevLength) == 0))
        std::abort();
      std::swap(prev, cur);
      prevLength = o.outKeyLength;
      ++count;
    }
    std::free(c.keyBuffer);
    return count;
  }
};

struct Sqlite {
  sqlite3* db = nullptr;
  sqlite3_stmt* insertStmt = nullptr;
  sqlite3_stmt* selectStmt = nullptr;
  sqlite3_stmt* scanStmt = nullptr;

  explicit Sqlite(const daktest::ScratchDir& dir) {
    if (sqlite3_open((dir / "peer.db").c_str(), &db) != SQLITE_OK) std::abort();
    exec("PRAGMA page_size=8192");
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=FULL");
    exec(("PRAGMA cache_size=" + std::to_string(kCache)).c_str());
    exec("CREATE TABLE t(k INTEGER PRIMARY KEY, r INTEGER) WITHOUT ROWID");
    if (sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?1, ?2)", -1, &insertStmt, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, "SELECT r FROM t WHERE k = ?1", -1, &selectStmt, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, "SELECT k, r FROM t ORDER BY k", -1, &scanStmt, nullptr) != SQLITE_OK)
      std::abort();
  }
  ~Sqlite() {
    sqlite3_finalize(insertStmt);
    sqlite3_finalize(selectStmt);
    sqlite3_finalize(scanStmt);
    sqlite3_close(db);
  }
  void exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
  void insert(const std::vector<int64_t>& keys, const std::vector<int64_t>& rowids) {
    exec("BEGIN");
    for (size_t i = 0; i < keys.size(); ++i) {
      sqlite3_bind_int64(insertStmt, 1, keys[i]);
      sqlite3_bind_int64(insertStmt, 2, rowids[i]);
      if (sqlite3_step(insertStmt) != SQLITE_DONE) std::abort();
      sqlite3_reset(insertStmt);
    }
    exec("COMMIT");
  }
  void lookup(const Keys& ks) {
    exec("BEGIN");
    for (size_t i : ks.lookupOrder) {
      sqlite3_bind_int64(selectStmt, 1, ks.insertOrder[i]);
      if (sqlite3_step(selectStmt) != SQLITE_ROW || sqlite3_column_int64(selectStmt, 0) != ks.rowids[i])
        std::abort();
      sqlite3_reset(selectStmt);
    }
    exec("COMMIT");
  }
  int64_t scan() {
    int64_t count = 0;
    int64_t prev = 0;
    exec("BEGIN");
    while (sqlite3_step(scanStmt) == SQLITE_ROW) {
      const int64_t k = sqlite3_column_int64(scanStmt, 0);
      if (count > 0 && k <= prev) std::abort();
      prev = k;
      ++count;
    }
    sqlite3_reset(scanStmt);
    exec("COMMIT");
    return count;
  }
};

struct Lmdb {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;

  explicit Lmdb(const daktest::ScratchDir& dir) {
    if (mdb_env_create(&env) != 0 || mdb_env_set_mapsize(env, size_t(4) << 30) != 0 ||
        mdb_env_open(env, (dir / "peer.mdb").c_str(), MDB_NOSUBDIR, 0644) != 0)
      std::abort();
  }
  ~Lmdb() { mdb_env_close(env); }
  static void keyBytes(uint8_t* out, int64_t v) {
    const uint64_t u = uint64_t(v) ^ (uint64_t{1} << 63);
    for (int i = 0; i < 8; ++i) out[i] = uint8_t(u >> (56 - 8 * i));
  }
  void insert(const std::vector<int64_t>& keys, const std::vector<int64_t>& rowids) {
    MDB_txn* txn = nullptr;
    if (mdb_txn_begin(env, nullptr, 0, &txn) != 0 || mdb_dbi_open(txn, nullptr, 0, &dbi) != 0) std::abort();
    uint8_t kb[8];
    for (size_t i = 0; i < keys.size(); ++i) {
      keyBytes(kb, keys[i]);
      int64_t r = rowids[i];
      MDB_val k{8, kb}, v{8, &r};
      if (mdb_put(txn, dbi, &k, &v, MDB_NOOVERWRITE) != 0) std::abort();
    }
    if (mdb_txn_commit(txn) != 0) std::abort();
  }
  void lookup(const Keys& ks) {
    MDB_txn* txn = nullptr;
    if (mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) != 0) std::abort();
    uint8_t kb[8];
    for (size_t i : ks.lookupOrder) {
      keyBytes(kb, ks.insertOrder[i]);
      MDB_val k{8, kb}, v{};
      int64_t r = 0;
      if (mdb_get(txn, dbi, &k, &v) != 0 || v.mv_size != 8) std::abort();
      std::memcpy(&r, v.mv_data, 8);
      if (r != ks.rowids[i]) std::abort();
    }
    mdb_txn_abort(txn);
  }
};

// Clusters of 8 MiB the notes of n inserts fill, with room to spare (about
// 120 bytes of notes a key).
int32_t logClusters(int64_t n) { return static_cast<int32_t>(n * 160 / (8 << 20) + 2); }

// The file system holding `dir` brought to disk: no write-back left over
// from a database's making or from the side timed before runs into the
// next side's clock.
void settle(const daktest::ScratchDir& dir) {
  const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) std::abort();
  ::syncfs(fd);
  ::close(fd);
}

// The rounds of a benchmark: DAK_BENCH_ROUNDS, else 5.
int64_t roundCount() {
  const char* s = std::getenv("DAK_BENCH_ROUNDS");
  const long v = s ? std::strtol(s, nullptr, 10) : 0;
  return v > 0 ? v : 5;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// One phase of every side over the rounds: each side's time in each round.
// The sides take turns in a round's order (the first in even rounds is the
// last in odd ones), so that neither always meets the machine as the other
// left it; the file system is settled before each side's clock starts.
struct Phase {
  std::vector<double> ours, sqlite, lmdb;

  template <class O, class S, class L>
  void run(const daktest::ScratchDir& dir, int64_t round, O&& o, S&& s, L&& l) {
    auto timed = [&](auto&& f, std::vector<double>& into) {
      settle(dir);
      const auto t0 = Clock::now();
      f();
      into.push_back(seconds(Clock::now() - t0));
    };
    if (round % 2 == 0) {
      timed(o, ours);
      timed(s, sqlite);
      timed(l, lmdb);
    } else {
      timed(l, lmdb);
      timed(s, sqlite);
      timed(o, ours);
    }
  }

  // Per side the median rate, and per peer the median of the rounds'
  // ratios ours over the peer's (one load for both sides of a ratio) with
  // its lowest and highest.
  void report(benchmark::State& state, const std::string& name, double n) const {
    auto rate = [&](const char* side, const std::vector<double>& t) {
      if (!t.empty()) state.counters[std::string(side) + "_" + name + "_per_s"] = n / median(t);
    };
    rate("ours", ours);
    rate("sqlite", sqlite);
    rate("lmdb", lmdb);
    auto ratio = [&](const char* peer, const std::vector<double>& t) {
      if (t.size() != ours.size() || t.empty()) return;
      std::vector<double> r;
      for (size_t i = 0; i < t.size(); ++i) r.push_back(ours[i] / t[i]);
      const std::string key = name + "_ratio_" + peer;
      state.counters[key] = median(r);
      state.counters[key + "_min"] = *std::min_element(r.begin(), r.end());
      state.counters[key + "_max"] = *std::max_element(r.begin(), r.end());
    };
    ratio("sqlite", sqlite);
    ratio("lmdb", lmdb);
  }
};

// Random keys: insert, lookup, scan, each round on new databases.
void BM_RandomKeys(benchmark::State& state) {
  const int64_t n = state.range(0);
  const Keys ks(n);
  const int64_t rounds = roundCount();
  Phase insert, lookup, scan;
  for (auto _ : state) {
    for (int64_t r = 0; r < rounds; ++r) {
      daktest::ScratchDir dir;
      Ours ours(dir, state.range(1));
      if (state.range(1) == 2) ours.growLog(logClusters(n));
      Sqlite sqlite(dir);
      Lmdb lmdb(dir);
      insert.run(
          dir, r, [&] { ours.insert(ks.insertOrder, ks.rowids, false); },
          [&] { sqlite.insert(ks.insertOrder, ks.rowids); }, [&] { lmdb.insert(ks.insertOrder, ks.rowids); });
      lookup.run(
          dir, r, [&] { ours.lookup(ks); }, [&] { sqlite.lookup(ks); }, [&] { lmdb.lookup(ks); });
      int64_t oc = 0, sc = 0;
      scan.run(
          dir, r, [&] { oc = ours.scan(); }, [&] { sc = sqlite.scan(); }, [] {});
      if (oc != n || sc != n) std::abort();
    }
  }
  scan.lmdb.clear();
  insert.report(state, "insert", double(n));
  lookup.report(state, "lookup", double(n));
  scan.report(state, "scan", double(n));
  state.counters["rounds"] = double(rounds);
}

// Ascending keys 0 .. N-1, rowid = key + 1: inserts only.
void BM_AscendingInsert(benchmark::State& state) {
  const int64_t n = state.range(0);
  std::vector<int64_t> keys(static_cast<size_t>(n)), rowids(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    keys[size_t(i)] = i;
    rowids[size_t(i)] = i + 1;
  }
  const int64_t rounds = roundCount();
  Phase insert;
  for (auto _ : state) {
    for (int64_t r = 0; r < rounds; ++r) {
      daktest::ScratchDir dir;
      Ours ours(dir, state.range(1));
      Sqlite sqlite(dir);
      Lmdb lmdb(dir);
      insert.run(
          dir, r, [&] { ours.insert(keys, rowids, true); }, [&] { sqlite.insert(keys, rowids); },
          [&] { lmdb.insert(keys, rowids); });
      if (ours.scan() != n) std::abort();
    }
  }
  insert.report(state, "insert", double(n));
  state.counters["rounds"] = double(rounds);
}

// Arguments: the key count (a smaller one for a quick run:
// --benchmark_filter=/10000/), then 1 with the before-image log (durable
// commits, as the peers'), 2 the same with the log grown beforehand (the
// clusters the run fills made before the clock starts), 3 the log without
// reliable writes (-r: the commit does not wait for a flush; not the
// peers' terms, but the cost of ordering the log's writes), 0 the files
// only.
BENCHMARK(BM_RandomKeys)
    ->ArgNames({"keys", "logged"})
    ->Args({10000, 1})
    ->Args({100000, 1})
    ->Args({100000, 2})
    ->Args({100000, 3})
    ->Args({100000, 0})
    ->Args({1000000, 1})
    ->Args({1000000, 2})
    ->Args({1000000, 3})
    ->Args({1000000, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_AscendingInsert)
    ->ArgNames({"keys", "logged"})
    ->Args({10000, 1})
    ->Args({1000000, 1})
    ->Args({1000000, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
