// Rows against a model under rollback and crashes, on a database on disk
// (4096-byte blocks): the area's own rows and two tables sharing the Type I
// area 7, two tables with their own clusters in the Type II area 8. A
// seeded plan of transactions creates rows of one byte to three blocks,
// grows and shrinks them across fragment counts, changes a few bytes in
// place, keeps their length, deletes them; about a third of the
// transactions roll back. After each transaction every row of the model
// reads back, each table's scan finds its rows and nothing else, and every
// row block holds what its rows need: a sound block whose free count and
// directory counts agree with the rows packed in it, each slot a row's
// fragment or a placeholder.
//
// Under crashes the plan runs in a child whose crash record ends it at its
// Nth write try, a power loss taking every write not yet flushed (the I/O
// table keeps what each unflushed write replaced and puts it back); the
// next open, in another child, recovers, and the rows and blocks hold the
// committed transactions only (the one whose end was under way whole or
// absent). Sampled here; every try under RowCrashSoak (label soak).
// Rows of a table whose free room lies past 31-bit rowids, written behind
// 4-byte next pointers, are crashed at every write try of their writing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmtrans.h"
#include "engine/api/dsmuser.h"
#include "engine/env/dbcontext.h"
#include "engine/env/usrctl.h"
#include "engine/record/om.h"
#include "engine/storage/bkio.h"
#include "engine/storage/bmflush.h"
#include "engine/storage/objblk_format.h"
#include "rmfixture.h"
#include "support/forked.h"
#include "support/powerloss.h"
#include "support/testdb.h"

namespace dak {
// Its own namespace: the folder's test files are compiled as one unit.
namespace rmcrash_test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr int32_t kBlock = 4096;
constexpr int32_t kTypeOne = 7, kTypeTwo = 8;  // the data areas of daktest::splitRowAreas

// ---- the plan ----------------------------------------------------------------------------

// Rows are named by the order of their creates in the plan; the rowid each
// got is known only when it runs.
struct Op {
  int kind;      // 0 create, 1 update, 2 delete
  size_t object;
  int row;       // the plan's name of the row
  Bytes bytes;   // create, update
};
struct Txn {
  std::vector<Op> ops;
  bool rollback;
};
struct ModelRow {
  size_t object;
  Bytes bytes;
};
using State = std::map<int, ModelRow>;  // committed rows by name
struct Plan {
  std::vector<Txn> txns;
  std::vector<State> after;  // the committed rows after each transaction
  const State& at(long t) const {
    static const State none;
    return t < 0 ? none : after[size_t(t)];
  }
};

// A length from one byte to three blocks, weighted to the edges of a block.
size_t drawLength(std::mt19937& g) {
  switch (g() % 6) {
    case 0: return 1 + g() % 8;
    case 1: return 9 + g() % 300;
    case 2: return 300 + g() % 1500;
    case 3: return kBlock - 200 + g() % 250;  // about one block
    case 4: return 2 * kBlock - 200 + g() % 400;
    default: return 3 * kBlock - 300 + g() % 300;
  }
}

// Row bytes whose first byte is no large object's, which scans pass over.
Bytes drawRow(size_t len, uint32_t seed) {
  Bytes b = rmtest::rowBytes(len, seed);
  if (b[0] >= 234 && b[0] <= 237) b[0] = 'R';
  return b;
}

Plan makePlan(uint32_t seed, int count, size_t objects) {
  std::mt19937 g(seed);
  Plan p;
  State committed;
  int names = 0;
  uint32_t serial = seed * 7919u;
  for (int t = 0; t < count; ++t) {
    Txn x;
    x.rollback = g() % 3 == 0;
    State w = committed;
    const int ops = 2 + int(g() % 6);
    for (int i = 0; i < ops; ++i) {
      const unsigned dice = w.size() < 6 ? 0 : unsigned(g() % 8);
      if (dice <= 2) {
        const size_t object = g() % objects;
        Bytes b = drawRow(drawLength(g), ++serial);
        x.ops.push_back({0, object, names, b});
        w[names++] = {object, b};
        continue;
      }
      auto it = w.begin();
      std::advance(it, long(g() % w.size()));
      const int name = it->first;
      ModelRow& row = it->second;
      if (dice == 7) {
        x.ops.push_back({2, row.object, name, {}});
        w.erase(it);
        continue;
      }
      Bytes b = row.bytes;
      if (dice == 3) {
        // The same length, a few bytes changed (a change in place when the
        // row is whole).
        for (int k = 0; k < 3; ++k) b[g() % b.size()] ^= uint8_t(1 + g() % 255);
        if (b[0] >= 234 && b[0] <= 237) b[0] = 'S';
      } else {
        b = drawRow(drawLength(g), ++serial);
      }
      x.ops.push_back({1, row.object, name, b});
      row.bytes = b;
    }
    if (!x.rollback) committed = w;
    p.txns.push_back(std::move(x));
    p.after.push_back(committed);
  }
  return p;
}

// ---- the database ------------------------------------------------------------------------

int showMessage(void*, int, const char*, int number, const char*, char*, MsgArgs) {
  std::printf("MSG %d\n", number);
  return 0;
}

class Db {
 public:
  explicit Db(const std::string& base) : base_(base) {}

  // A new database and its objects, committed.
  void make() {
    ASSERT_EQ(daktest::makeTestDb(base_, kBlock, daktest::splitRowAreas()), 0);
    connect();
    ASSERT_TRUE(ctx_);
    objects_.clear();
    omdesc own{};
    own.area = kTypeOne;
    objects_.push_back(own);
    ASSERT_EQ(txn(DSMTXN_START), 0);
    const std::pair<int16_t, int32_t> tables[] = {{31, kTypeOne}, {32, kTypeOne}, {33, kTypeTwo}, {34, kTypeTwo}};
    for (const auto& [table, area] : tables) {
      ASSERT_EQ(daktest::makeTestTable(ctx_, table, area), 0);
      omdesc d{};
      ASSERT_EQ(omFetch(ctx_, OM_TABLE, table, &d), 0);
      objects_.push_back(d);
    }
    ASSERT_EQ(txn(DSMTXN_COMMIT), 0);
    for (omdesc& o : objects_) rmObjectDefaults(ctx_, &o);
  }
  void connect() {
    ASSERT_EQ(daktest::connectPrivateUser(base_, "t", 0x3, reinterpret_cast<void (*)()>(&showMessage), nullptr, 0,
                                          &ctx_),
              0);
  }
  void close() {
    if (!ctx_) return;
    omFree(ctx_);
    EXPECT_EQ(dsmUserDisconnect(ctx_, 8), 0);
    dsmContextDelete(ctx_);
    ctx_ = nullptr;
  }
  dsmContext* ctx() { return ctx_; }
  const std::vector<omdesc>& objects() const { return objects_; }
  int txn(int mode) {
    int32_t sp = 0;
    return dsmTransaction(ctx_, &sp, mode, nullptr, nullptr);
  }

  // The plan's transactions [from, to), each ended; `created(name,
  // rowid)` after each create, `ended(t)` after the end of transaction t
  // returned. `rowids` maps the plan's names of rows created before.
  // False at the first call that fails.
  template <class C, class E>
  bool run(const Plan& p, size_t from, size_t to, std::map<int, DBKEY>& rowids, C created, E ended, std::string* why) {
    for (size_t t = from; t < to; ++t) {
      if (txn(DSMTXN_START) != 0) {
        *why = "start";
        return false;
      }
      for (const Op& o : p.txns[t].ops) {
        const omdesc& d = objects_[o.object];
        const std::string what = "txn " + std::to_string(t) + " op " + std::to_string(o.kind) + " row " +
                                 std::to_string(o.row) + ": ";
        if (o.kind == 0) {
          const DBKEY id = rmRecordCreateIt(ctx_, d, o.bytes.data(), int32_t(o.bytes.size()), 0);
          if (id <= 0) {
            *why = what + std::to_string(id);
            return false;
          }
          rowids[o.row] = id;
          created(o.row, id);
          continue;
        }
        const auto at = rowids.find(o.row);
        if (at == rowids.end()) {
          *why = what + "no rowid";
          return false;
        }
        const int rc = o.kind == 1 ? rmRecordUpdateIt(ctx_, d, at->second, o.bytes.data(), int32_t(o.bytes.size()), 0)
                                   : rmRecordDeleteIt(ctx_, d, at->second);
        if (rc != 0) {
          *why = what + std::to_string(rc);
          return false;
        }
      }
      if (txn(p.txns[t].rollback ? DSMTXN_UNSAVE : DSMTXN_COMMIT) != 0) {
        *why = "end of txn " + std::to_string(t);
        return false;
      }
      ended(t);
    }
    return true;
  }

  std::string base_;

 private:
  dsmContext* ctx_ = nullptr;
  std::vector<omdesc> objects_;
};

// ---- the checks --------------------------------------------------------------------------

QP lockBlock(dsmContext* ctx, int32_t area, int64_t n, uint8_t** b) {
  const bkAreaDesc* a = bkAreaDescOf(ctx, area);
  return bmLocateBuffer2(ctx, area, n << a->recbits, BM_SHARE, b, nullptr, nullptr);
}

// The rows of `want` (rowid -> row) read back whole; each object's scan
// finds the rows of the objects whose blocks it shares and nothing else
// (a Type II area's own object has no clusters to scan); every row block
// of both areas holds what its rows need.
void expectRows(dsmContext* ctx, const std::vector<omdesc>& objects, const std::map<DBKEY, ModelRow>& want) {
  Bytes buf(RM_MAX_ROW);
  std::set<std::pair<int32_t, DBKEY>> reached;  // (area, fragment)
  for (const auto& [rowid, row] : want) {
    const omdesc& o = objects[row.object];
    const int32_t n = rmRecordFetch(ctx, o, rowid, buf.data(), int32_t(buf.size()), 0);
    ASSERT_EQ(n, int32_t(row.bytes.size())) << "row " << rowid << " area " << o.area;
    EXPECT_TRUE(std::equal(row.bytes.begin(), row.bytes.end(), buf.begin())) << "row " << rowid;
    DBKEY at = rowid;
    for (int guard = 0; at != 0 && guard < 64; ++guard) {
      rmctl rc;
      rc.obj = o;
      ASSERT_EQ(rmLocate(ctx, at, &rc, BM_SHARE), 0) << "fragment " << at << " of " << rowid;
      EXPECT_TRUE(reached.insert({o.area, at}).second) << "fragment " << at << " reached twice";
      at = rc.nextRowid;
      bmReleaseBuffer(ctx, rc.buf);
    }
  }
  for (size_t i = 0; i < objects.size(); ++i) {
    const omdesc& o = objects[i];
    if (bkAreaDescOf(ctx, o.area)->version > 1 && o.objectNumber == 0) continue;
    std::map<DBKEY, Bytes> seen, expected;
    for (const auto& [rowid, row] : want) {
      const omdesc& w = objects[row.object];
      if (w.area == o.area && w.objectBlock == o.objectBlock) expected[rowid] = row.bytes;
    }
    rmScan scan;
    scan.obj = o;
    int mode = 1, code = 0;
    for (size_t guard = 0; guard <= want.size(); ++guard) {
      rmFound f;
      f.buf = buf.data();
      f.size = int32_t(buf.size());
      code = rmRecordFind(ctx, &scan, mode, 0, &f);
      mode = 0;
      if (code != 0) break;
      EXPECT_EQ(seen.count(f.rowid), 0u) << "returned twice: " << f.rowid;
      seen[f.rowid].assign(buf.begin(), buf.begin() + f.length);
      ++scan.slot;
    }
    EXPECT_EQ(code, RM_ENDSCAN);
    EXPECT_TRUE(seen == expected) << "object " << i << ": " << seen.size() << " rows scanned of " << expected.size();
  }
  for (int32_t area : {kTypeOne, kTypeTwo}) {
    const bkAreaDesc* a = bkAreaDescOf(ctx, area);
    const int32_t bs = int32_t(a->blockSize);
    const int R = a->recbits;
    const rmDirBits bits = rmDirBitsFor(bs);
    for (int64_t n = 1; n <= rmHighWater(ctx, area); ++n) {
      uint8_t* b = nullptr;
      const QP q = lockBlock(ctx, area, n, &b);
      if ((b[4] & 0x3f) == RMBLK) {
        const int32_t at = a->version > 1 ? bkBodyOffsetChecked(b, bs, true, 4) : 16;
        const uint8_t* body = b + at;
        rmBlockError e;
        EXPECT_EQ(rmBlockValid(ctx, b, body, bs - at, area, 1, &e), 0)
            << "area " << area << " block " << n << " message " << e.msgNumber;
        int lowest = bs, holes = 0;
        int64_t used = 0;
        for (int s = 0; s < rmNumdir(body); ++s) {
          const uint16_t d = rmDirEntry(body, s);
          if (d == 0) {
            ++holes;
            continue;
          }
          rmctl rc;
          rmRCtl(ctx, b, const_cast<uint8_t*>(body), bs - at, s, &rc);
          lowest = std::min<int>(lowest, rc.offset);
          used += rc.space;
          EXPECT_TRUE(reached.count({area, (n << R) + s}) || (d & bits.hold))
              << "area " << area << " slot " << s << " of block " << n << " is no row's and no placeholder";
        }
        EXPECT_EQ(rmFreeBytes(body), lowest - (at + RMB_HEADER + 2 * rmNumdir(body)))
            << "free count of area " << area << " block " << n;
        EXPECT_EQ(used, bs - lowest) << "rows of area " << area << " block " << n << " are not packed";
        EXPECT_EQ(rmNumdir(body) + rmFreedir(body), rmRowLimit(R) + holes) << "area " << area << " block " << n;
      }
      bmReleaseBuffer(ctx, q);
    }
  }
}

// The committed rows of a state by rowid; false when a row of it was
// never created (its transaction did not get that far).
bool byRowid(const State& s, const std::map<int, DBKEY>& rowids, std::map<DBKEY, ModelRow>* out) {
  out->clear();
  for (const auto& [name, row] : s) {
    const auto at = rowids.find(name);
    if (at == rowids.end()) return false;
    (*out)[at->second] = row;
  }
  return true;
}
std::map<DBKEY, ModelRow> byRowid(const State& s, const std::map<int, DBKEY>& rowids) {
  std::map<DBKEY, ModelRow> out;
  EXPECT_TRUE(byRowid(s, rowids, &out)) << "a committed row without its rowid";
  return out;
}

// ---- the power loss (support/powerloss.h) and the files saved around it ------------------

void copyFiles(const std::string& from, const std::string& to) {
  fs::create_directories(to);
  for (const auto& e : fs::directory_iterator(to))
    if (e.is_regular_file()) fs::remove(e.path());
  for (const auto& e : fs::directory_iterator(from))
    if (e.is_regular_file() && e.path().extension() != ".lk")
      fs::copy_file(e.path(), to + "/" + e.path().filename().string(), fs::copy_options::overwrite_existing);
}

// What a child run showed.
struct Run {
  daktest::ForkedEnd end;
  int lastEnded = -1;  // the last transaction whose end returned
  bool crashed = false;
  int32_t tries = 0;   // write tries counted (a run without a crash)
  std::map<int, DBKEY> rowids;
};

// The plan from `from` in a child over the database, its crash record set
// to crash at write try `at` (0: never; the tries are counted).
Run runChild(Db& d, const Plan& p, size_t from, std::map<int, DBKEY> rowids, int32_t at) {
  Run r;
  r.rowids = rowids;
  r.end = daktest::forkChild([&] {
    ::setenv("BKCRASHNUMBER", "2718604429", 1);
    daktest::powerLossOn();
    d.connect();
    if (!d.ctx()) daktest::childExit(6);
    bkCrashEntry& c = daktest::armCrashTry(d.ctx(), at);
    std::string why;
    if (!d.run(p, from, p.txns.size(), rowids,
               [](int name, DBKEY id) { std::printf("\nROW %d %lld\n", name, static_cast<long long>(id)); },
               [](size_t t) {
                 std::printf("\nENDED %zu\n", t);
                 std::fflush(stdout);
               },
               &why)) {
      std::printf("\nFAILED %s\n", why.c_str());
      std::fflush(stdout);
      daktest::childExit(4);
    }
    std::printf("\nTRIES %d\n", c.tries);
    std::fflush(stdout);
    d.close();
  });
  std::istringstream in(r.end.out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("ENDED ", 0) == 0) r.lastEnded = std::stoi(line.substr(6));
    if (line.rfind("TRIES ", 0) == 0) r.tries = std::stoi(line.substr(6));
    if (line.rfind("ROW ", 0) == 0) {
      std::istringstream w(line.substr(4));
      int name = 0;
      long long id = 0;
      w >> name >> id;
      r.rowids[name] = DBKEY(id);
    }
    if (line == "CRASHED") r.crashed = true;
  }
  return r;
}

// Opens the crashed database in a child, which recovers it, and checks
// there that it holds the committed transactions: those up to the last
// one whose end returned, or that and the next one.
void expectRecovered(Db& d, const Plan& p, const Run& r, long baseEnded) {
  const long ended = r.lastEnded < 0 ? baseEnded : r.lastEnded;
  const daktest::ForkedEnd end = daktest::forkChild([&] {
    d.connect();
    if (!d.ctx()) daktest::childExit(6);
    // Which of the two states the rows show: the one whose rows all read back.
    int which = -1;
    for (int k = 0; k < 2 && which < 0; ++k) {
      const long t = ended + k;
      if (size_t(t + 1) > p.after.size() && k == 1) break;
      std::map<DBKEY, ModelRow> want;
      bool all = byRowid(p.at(t), r.rowids, &want);
      Bytes buf(RM_MAX_ROW);
      for (const auto& [rowid, row] : want) {
        const int32_t n = rmRecordFetch(d.ctx(), d.objects()[row.object], rowid, buf.data(), RM_MAX_ROW, 0);
        all = all && n == int32_t(row.bytes.size()) && std::equal(row.bytes.begin(), row.bytes.end(), buf.begin());
      }
      if (all) which = k;
    }
    std::printf("\nSTATE %d\n", which);
    expectRows(d.ctx(), d.objects(), byRowid(p.at(ended + std::max(which, 0)), r.rowids));
    const bool failed = ::testing::Test::HasFailure();
    d.close();
    std::fflush(stdout);
    daktest::childExit(failed ? 1 : 0);
  });
  EXPECT_EQ(end.status, 0) << "after a crash, last transaction ended " << r.lastEnded << ":\n"
                           << end.out.substr(end.out.size() > 6000 ? end.out.size() - 6000 : 0) << "\nthe crashed run:\n"
                           << r.end.out.substr(r.end.out.size() > 2000 ? r.end.out.size() - 2000 : 0);
}

}  // namespace

// Rollback: after every transaction, the rolled-back ones included, the
// rows and blocks hold the committed work.
TEST(RowCrash, RolledBackTransactionsLeaveTheCommittedRowsAndSoundBlocks) {
  daktest::ScratchDir dir;
  Db d(dir / "db");
  d.make();
  ASSERT_FALSE(HasFailure());
  const Plan p = makePlan(11, 40, d.objects().size());
  std::map<int, DBKEY> rowids;
  int rollbacks = 0;
  size_t most = 0;
  for (size_t t = 0; t < p.txns.size() && !HasFailure(); ++t) {
    SCOPED_TRACE("transaction " + std::to_string(t));
    std::string why;
    ASSERT_TRUE(d.run(p, t, t + 1, rowids, [](int, DBKEY) {}, [](size_t) {}, &why)) << why;
    rollbacks += p.txns[t].rollback;
    most = std::max(most, p.after[t].size());
    expectRows(d.ctx(), d.objects(), byRowid(p.after[t], rowids));
  }
  EXPECT_GT(rollbacks, 8);
  EXPECT_GT(most, 20u);
  d.close();
}

namespace {

// A committed base (the plan's first `baseTxns`), then the rest of the
// plan crashed at `points` write tries spread over its tries (0: every
// one); after each crash the recovered database holds the committed work.
void crashSweep(uint32_t seed, size_t baseTxns, size_t txns, int points) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  daktest::ScratchDir dir;
  const std::string live = dir / "live", saved = dir / "saved";
  fs::create_directories(live);
  Db d(live + "/db");
  d.make();
  ASSERT_FALSE(::testing::Test::HasFailure());
  const Plan p = makePlan(seed, int(txns), d.objects().size());
  std::map<int, DBKEY> rowids;
  std::string why;
  ASSERT_TRUE(d.run(p, 0, baseTxns, rowids, [](int, DBKEY) {}, [](size_t) {}, &why)) << why;
  expectRows(d.ctx(), d.objects(), byRowid(p.at(long(baseTxns) - 1), rowids));
  d.close();
  copyFiles(live, saved);

  const Run whole = runChild(d, p, baseTxns, rowids, 0);
  ASSERT_EQ(whole.end.status, 0) << whole.end.out;
  ASSERT_FALSE(whole.crashed);
  ASSERT_GT(whole.tries, 20) << whole.end.out;
  expectRecovered(d, p, whole, long(baseTxns) - 1);
  std::vector<int32_t> at;
  if (points == 0) {
    for (int32_t k = 2; k <= whole.tries; ++k) at.push_back(k);
  } else {
    for (int i = 0; i < points; ++i) at.push_back(2 + int32_t(int64_t(whole.tries - 2) * i / (points - 1)));
  }
  int crashes = 0;
  for (const int32_t k : at) {
    if (::testing::Test::HasFailure()) return;
    SCOPED_TRACE("crash at write try " + std::to_string(k));
    copyFiles(saved, live);
    const Run r = runChild(d, p, baseTxns, rowids, k);
    ASSERT_EQ(r.end.status, 0) << r.end.out;
    crashes += r.crashed;
    expectRecovered(d, p, r, long(baseTxns) - 1);
  }
  EXPECT_GT(crashes, int(at.size()) / 2);
}

}  // namespace

TEST(RowCrash, CrashesAtWriteTriesRecoverTheCommittedRows) { crashSweep(3, 6, 14, 14); }

// The long form: every write try of more seeds (label soak).
TEST(RowCrashSoak, DISABLED_EveryWriteTry) {
  for (uint32_t seed : {3u, 5u, 8u}) {
    crashSweep(seed, 6, 14, 0);
    if (HasFailure()) return;
  }
}

// ---- rows past 31-bit rowids under power loss ---------------------------------------------

// A table whose first cluster lies below 31-bit rowids while the area's
// high-water mark is moved out to block 2^23 (1024-byte blocks, 256 rows a
// block) over a sparse extent, so that its free room lies past 2^31. Two
// transactions run under a power loss at each of their write tries: a new
// row with its next pointers held to 4 bytes split in the cluster's open
// last block (its rest, first written past 2^31, is deleted and written
// again within the pointer's reach, or the row refused when no block there
// has room), and a row in a full block grown to 300 bytes (its rest put
// within reach before anything is written). Recovered, every row reads
// back whole as the committed transactions left it, a scan finds each
// once, and every block a row lies in is sound.
namespace far {

constexpr int32_t kArea = 8;
constexpr int32_t kFarBlock = 1024;
constexpr int kRecbits = 8;
constexpr int16_t kTable = 21;
constexpr int64_t kFar = (DBKEY{1} << 31) >> kRecbits;
using Rows = std::map<DBKEY, Bytes>;

int64_t blockOf(DBKEY id) { return id >> kRecbits; }

class FarDb {
 public:
  explicit FarDb(std::string base) : base_(std::move(base)) {}
  void connect() {
    ASSERT_EQ(daktest::connectPrivateUser(base_, "t", 0x3, reinterpret_cast<void (*)()>(&showMessage), nullptr,
                                          buffers, &ctx_),
              0);
  }
  int32_t buffers = 0;  // the pool's size (0: the default)
  void close() {
    if (!ctx_) return;
    omFree(ctx_);
    EXPECT_EQ(dsmUserDisconnect(ctx_, 8), 0);
    dsmContextDelete(ctx_);
    ctx_ = nullptr;
  }
  dsmContext* ctx() { return ctx_; }
  int txn(int mode) {
    int32_t sp = 0;
    return dsmTransaction(ctx_, &sp, mode, nullptr, nullptr);
  }
  rmctl located(DBKEY id) {
    rmctl rc;
    rc.obj = table;
    EXPECT_EQ(rmLocate(ctx_, id, &rc, BM_SHARE), 0) << "row " << id;
    if (rc.buf) bmReleaseBuffer(ctx_, rc.buf);
    return rc;
  }
  DBKEY create(const Bytes& row, Rows* m) {
    const DBKEY id = rmRecordCreateIt(ctx_, table, row.data(), int32_t(row.size()), 0);
    EXPECT_GT(id, 0);
    (*m)[id] = row;
    return id;
  }

  const std::string base_;
  // The table as its create entered it in the cache (it has no row, so a
  // later open knows it only from here).
  omdesc table{};

 private:
  dsmContext* ctx_ = nullptr;
};

// What the plan works on: the tiny row and the open last block.
struct Cluster {
  DBKEY tinyRow = 0;
  int64_t last = 0;
};

// The table's first cluster: the tiny row's block with 1 byte free, two
// blocks with about 110 bytes free, full blocks, and an open last block.
// Then the area's mark moves out past 31-bit rowids (the extent grows
// sparse) and the database is closed.
// With `full`, every row but the tiny one's and the open last block's is
// grown in place until its block has no room for another fragment: the
// last block is then the one block within a 4-byte pointer's reach with
// room. With `splitTiny` the tiny row is then grown to 200 bytes with its
// pointers held to 4 bytes, its rest put into the open last block.
Cluster build(FarDb& d, Rows* m, bool full = false, bool splitTiny = false) {
  Cluster c;
  EXPECT_EQ(daktest::makeTestDb(d.base_, kFarBlock,
                                {daktest::TestDbArea{6, 1, 5, {16}, 0},
                                 daktest::TestDbArea{kArea, 8, kRecbits, {40}, 0}}),
            0);
  d.connect();
  if (!d.ctx()) return c;
  EXPECT_EQ(d.txn(DSMTXN_START), 0);
  EXPECT_EQ(daktest::makeTestTable(d.ctx(), kTable, kArea), 0);
  EXPECT_EQ(d.txn(DSMTXN_COMMIT), 0);
  EXPECT_EQ(omFetch(d.ctx(), OM_TABLE, kTable, &d.table), 0);
  rmObjectDefaults(d.ctx(), &d.table);
  const bkAreaDesc* a = bkAreaDescOf(d.ctx(), kArea);
  c.last = blockOf(d.table.objectBlock) + a->clusterSize - 1;
  EXPECT_EQ(d.txn(DSMTXN_START), 0);
  c.tinyRow = d.create(rmtest::rowBytes(4, 1), m);
  const int32_t free = rmFreeBytes(d.located(c.tinyRow).body);
  d.create(rmtest::rowBytes(size_t(free - 5), 2), m);
  EXPECT_EQ(rmFreeBytes(d.located(c.tinyRow).body), 1);
  int64_t at = 0;
  for (uint32_t seed = 3; seed < 5; ++seed) at = blockOf(d.create(rmtest::rowBytes(840, seed), m));
  for (uint32_t seed = 5; at < c.last - 1 && seed < 40; ++seed) at = blockOf(d.create(rmtest::rowBytes(900, seed), m));
  at = blockOf(d.create(rmtest::rowBytes(40, 50), m));
  EXPECT_EQ(at, c.last) << "the first cluster is not filled as planned";
  for (auto& [id, bytes] : *m) {
    const int32_t room = rmFreeBytes(d.located(id).body);
    if (!full || blockOf(id) == blockOf(c.tinyRow) || blockOf(id) == c.last || room < 11) continue;
    const Bytes grown = rmtest::rowBytes(bytes.size() + size_t(room) - 2, uint32_t(id));
    EXPECT_EQ(rmRecordUpdateIt(d.ctx(), d.table, id, grown.data(), int32_t(grown.size()), 0), 0);
    bytes = grown;
    EXPECT_LT(rmFreeBytes(d.located(id).body), 11);
  }
  EXPECT_EQ(d.txn(DSMTXN_COMMIT), 0);
  EXPECT_LT(DBKEY(c.last) << kRecbits, DBKEY{1} << 31);

  bkAreaDesc* w = bkAreaDescOf(d.ctx(), kArea);
  const int64_t total = kFar + 256;
  EXPECT_EQ(::truncate(daktest::extentPath(d.base_, kArea, 1).c_str(), off_t(total + 1) * kFarBlock), 0);
  w->extents[0].extlen = total * kFarBlock;
  w->endDbkey = (total + 1) << w->recbits;
  w->hiWaterBlock = kFar - 1;
  uint8_t* b = nullptr;
  const QP q = bmLocateBuffer2(d.ctx(), kArea, BK_AREA_OBJBLOCK << w->recbits, BM_EXCL, &b, nullptr, nullptr);
  OBJBLK* ob = bkObjBlk(w, b);
  ob->hiWaterBlock = kFar - 1;
  ob->totalBlocks = total;
  bmMarkModified(d.ctx(), q, 0);
  bmReleaseBuffer(d.ctx(), q);
  if (splitTiny) {
    EXPECT_EQ(d.txn(DSMTXN_START), 0);
    rmForce32BitCont = true;
    const Bytes split = rmtest::rowBytes(200, 79);
    EXPECT_EQ(rmRecordUpdateIt(d.ctx(), d.table, c.tinyRow, split.data(), int32_t(split.size()), 0), 0);
    rmForce32BitCont = false;
    (*m)[c.tinyRow] = split;
    EXPECT_EQ(d.txn(DSMTXN_COMMIT), 0);
    const rmctl first = d.located(c.tinyRow);
    EXPECT_TRUE((first.flags & RM_SPLITREC) && blockOf(first.nextRowid) == c.last) << "the tiny row is not split";
  }
  d.close();
  return c;
}

// Every row of `m` read back whole, a table scan finding each once, every
// block a row lies in sound; "" or what differs.
std::string differences(FarDb& d, const Rows& m) {
  std::ostringstream out;
  Bytes buf(RM_MAX_ROW);
  std::set<DBKEY> reached;  // every fragment of the rows
  for (const auto& [id, row] : m) {
    const int32_t n = rmRecordFetch(d.ctx(), d.table, id, buf.data(), RM_MAX_ROW, 0);
    if (n != int32_t(row.size()) || !std::equal(row.begin(), row.end(), buf.begin()))
      out << "row " << id << " reads " << n << " bytes of " << row.size() << "\n";
    for (DBKEY at = id; at != 0 && reached.size() < 256;) {
      rmctl rc;
      rc.obj = d.table;
      if (rmLocate(d.ctx(), at, &rc, BM_SHARE) != 0) break;
      if (!reached.insert(at).second) out << "fragment " << at << " reached twice\n";
      at = rc.nextRowid;
      bmReleaseBuffer(d.ctx(), rc.buf);
    }
  }
  rmScan scan;
  scan.obj = d.table;
  Rows seen;
  int code = 0;
  for (int mode = 1; seen.size() <= m.size(); mode = 0) {
    rmFound f;
    f.buf = buf.data();
    f.size = RM_MAX_ROW;
    if ((code = rmRecordFind(d.ctx(), &scan, mode, 0, &f)) != 0) break;
    if (seen.count(f.rowid)) out << "scan returns " << f.rowid << " twice\n";
    seen[f.rowid].assign(buf.begin(), buf.begin() + f.length);
    ++scan.slot;
  }
  if (code != RM_ENDSCAN) out << "scan ends with " << code << "\n";
  if (seen != m) out << "scan finds " << seen.size() << " rows of " << m.size() << "\n";
  // Every row block of the table's first cluster and of the far blocks is
  // sound, each slot in use a fragment of a row or a placeholder: a
  // fragment no row reaches is space lost.
  const bkAreaDesc* a = bkAreaDescOf(d.ctx(), kArea);
  const int32_t bs = int32_t(a->blockSize);
  const rmDirBits bits = rmDirBitsFor(bs);
  std::vector<int64_t> all;
  for (int64_t n = blockOf(d.table.objectBlock) + 1; n < blockOf(d.table.objectBlock) + a->clusterSize; ++n)
    all.push_back(n);
  for (int64_t n = kFar; n <= rmHighWater(d.ctx(), kArea); ++n) all.push_back(n);
  for (const int64_t n : all) {
    uint8_t* b = nullptr;
    const QP q = lockBlock(d.ctx(), kArea, n, &b);
    if ((b[4] & 0x3f) == RMBLK) {
      const int32_t at = bkBodyOffsetChecked(b, bs, true, 4);
      const uint8_t* body = b + at;
      rmBlockError e;
      if (rmBlockValid(d.ctx(), b, body, bs - at, kArea, 1, &e) != 0)
        out << "block " << n << " message " << e.msgNumber << "\n";
      for (int slot = 0; slot < rmNumdir(body); ++slot) {
        const uint16_t dir = rmDirEntry(body, slot);
        if (dir != 0 && !(dir & bits.hold) && !reached.count((DBKEY(n) << kRecbits) + slot))
          out << "slot " << slot << " of block " << n << " is no row's and no placeholder\n";
      }
    }
    bmReleaseBuffer(d.ctx(), q);
  }
  return out.str();
}

// The two transactions in a child, its power lost at write try `at` (0:
// never; the tries are counted). It prints the new row's rowid (or that
// it was refused), "ENDED t" after each commit returned, and "TRIES n".
struct FarRun {
  daktest::ForkedEnd end;
  int lastEnded = -1;
  bool crashed = false;
  int32_t tries = 0;
  DBKEY newRow = 0;  // 0: refused or not reached
  bool grown = false;
  DBKEY late = 0;                         // the third transaction's create: refused
  DBKEY nextOfNew = 0, nextOfGrown = 0;  // a whole run's next pointers
  int64_t highWater = 0;
};

const Bytes& newRowBytes() {
  static const Bytes b = rmtest::rowBytes(904, 60);
  return b;
}
const Bytes& lateRowBytes() {
  static const Bytes b = rmtest::rowBytes(1500, 61);
  return b;
}
const Bytes& grownBytes() {
  static const Bytes b = rmtest::rowBytes(300, 77);
  return b;
}

FarRun runFar(FarDb& d, const Cluster& c, int32_t at) {
  FarRun r;
  r.end = daktest::forkChild([&] {
    ::setenv("BKCRASHNUMBER", "2718604429", 1);
    daktest::powerLossOn();
    d.connect();
    if (!d.ctx()) daktest::childExit(6);
    if (rmHighWater(d.ctx(), kArea) != kFar - 1) daktest::childExit(8);
    bkCrashEntry& e = daktest::armCrashTry(d.ctx(), at);
    if (d.txn(DSMTXN_START) != 0) daktest::childExit(5);
    rmForce32BitCont = true;
    const Bytes& row = newRowBytes();
    const DBKEY id = rmRecordCreateIt(d.ctx(), d.table, row.data(), int32_t(row.size()), 0);
    rmForce32BitCont = false;
    std::printf("\nNEW %lld\n", static_cast<long long>(id));
    std::fflush(stdout);
    if (d.txn(DSMTXN_COMMIT) != 0) daktest::childExit(5);
    std::printf("\nENDED 0\n");
    std::fflush(stdout);
    if (d.txn(DSMTXN_START) != 0) daktest::childExit(5);
    const Bytes& g = grownBytes();
    const int rc = rmRecordUpdateIt(d.ctx(), d.table, c.tinyRow, g.data(), int32_t(g.size()), 0);
    std::printf("\nGROWN %d\n", rc == 0 ? 1 : 0);
    std::fflush(stdout);
    if (d.txn(DSMTXN_COMMIT) != 0) daktest::childExit(5);
    std::printf("\nENDED 1\n");
    std::fflush(stdout);
    // A second new row finds no block within reach (its first fragment
    // lands past 2^31 too): refused, and the caller commits anyway.
    if (d.txn(DSMTXN_START) != 0) daktest::childExit(5);
    rmForce32BitCont = true;
    const Bytes& late = lateRowBytes();
    const DBKEY refused = rmRecordCreateIt(d.ctx(), d.table, late.data(), int32_t(late.size()), 0);
    rmForce32BitCont = false;
    std::printf("\nLATE %lld\n", static_cast<long long>(refused));
    if (d.txn(DSMTXN_COMMIT) != 0) daktest::childExit(5);
    std::printf("\nENDED 2\nTRIES %d\n", e.tries);
    // Where the two rows' next pointers lead, and how far the area grew.
    const DBKEY next0 = id > 0 ? d.located(id).nextRowid : 0;
    std::printf("\nNEXT %lld %lld HW %lld\n", static_cast<long long>(next0),
                static_cast<long long>(d.located(c.tinyRow).nextRowid),
                static_cast<long long>(rmHighWater(d.ctx(), kArea)));
    std::fflush(stdout);
    d.close();
  });
  std::istringstream in(r.end.out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("ENDED ", 0) == 0) r.lastEnded = std::stoi(line.substr(6));
    if (line.rfind("TRIES ", 0) == 0) r.tries = std::stoi(line.substr(6));
    if (line.rfind("NEW ", 0) == 0) r.newRow = std::max<DBKEY>(0, std::stoll(line.substr(4)));
    if (line == "GROWN 1") r.grown = true;
    if (line.rfind("LATE ", 0) == 0) r.late = std::stoll(line.substr(5));
    if (line.rfind("NEXT ", 0) == 0) {
      std::istringstream w(line.substr(5));
      std::string hw;
      long long a = 0, b = 0, h = 0;
      w >> a >> b >> hw >> h;
      r.nextOfNew = DBKEY(a);
      r.nextOfGrown = DBKEY(b);
      r.highWater = h;
    }
    if (line == "CRASHED") r.crashed = true;
  }
  return r;
}

// The committed rows after transaction `t` (-1: none) of a run that made
// `newRow` and grew the tiny row when `grown`.
Rows stateAfter(const Rows& base, const Cluster& c, long t, DBKEY newRow, bool grown) {
  Rows m = base;
  if (t >= 0 && newRow > 0) m[newRow] = newRowBytes();
  if (t >= 1 && grown) m[c.tinyRow] = grownBytes();
  return m;
}

// Recovered in a child: the rows as after the last transaction whose end
// returned, or after the next one (its end under way at the crash).
void expectFarRecovered(FarDb& d, const Cluster& c, const Rows& base, const FarRun& r, const FarRun& whole) {
  const daktest::ForkedEnd end = daktest::forkChild([&] {
    d.connect();
    if (!d.ctx()) daktest::childExit(6);
    std::string why;
    // The third transaction's row is refused: it changes no row.
    for (long t = std::min<long>(r.lastEnded, 1); t <= r.lastEnded + 1 && t <= 1; ++t) {
      // A transaction cut before its row's rowid was printed ran as the
      // whole run did.
      const DBKEY made = r.newRow > 0 || t <= r.lastEnded ? r.newRow : whole.newRow;
      const bool grown = r.grown || (t > r.lastEnded && whole.grown);
      const std::string diff = differences(d, stateAfter(base, c, t, made, grown));
      if (diff.empty()) {
        why.clear();
        break;
      }
      why += "as after transaction " + std::to_string(t) + ":\n" + diff;
    }
    std::printf("%s", why.empty() ? "\nRECOVERED\n" : ("\nDIFFERS\n" + why).c_str());
    std::fflush(stdout);
    d.close();
  });
  EXPECT_TRUE(end.status == 0 && end.out.find("\nRECOVERED\n") != std::string::npos)
      << "status " << end.status << ", last transaction ended " << r.lastEnded << "\n"
      << end.out.substr(end.out.size() > 4000 ? end.out.size() - 4000 : 0) << "\nthe crashed run:\n"
      << r.end.out.substr(r.end.out.size() > 2000 ? r.end.out.size() - 2000 : 0);
}

// The files saved and put back as support/powerloss.h does, but an
// extent grown sparse past a few megabytes is copied as its first bytes
// (the rest is a hole in the saved state) and its length set again.
constexpr off_t kPrefix = off_t{4} << 20;
void saveSparse(const std::string& from, const std::string& to) {
  fs::create_directories(to);
  for (const auto& e : fs::directory_iterator(from)) {
    if (!e.is_regular_file() || e.path().extension() == ".lk") continue;
    const std::string dst = to + "/" + e.path().filename().string();
    const off_t size = off_t(e.file_size());
    if (size <= kPrefix) {
      fs::copy_file(e.path(), dst, fs::copy_options::overwrite_existing);
      continue;
    }
    std::vector<char> head(static_cast<size_t>(kPrefix));
    const int in = ::open(e.path().c_str(), O_RDONLY);
    const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(in >= 0 && out >= 0) << dst;
    ASSERT_EQ(::pread(in, head.data(), head.size(), 0), ssize_t(head.size()));
    ASSERT_EQ(::pwrite(out, head.data(), head.size(), 0), ssize_t(head.size()));
    ASSERT_EQ(::ftruncate(out, size), 0);
    ::close(in);
    ::close(out);
  }
}
void restoreSparse(const std::string& saved, const std::string& to) {
  for (const auto& e : fs::directory_iterator(to))
    if (e.is_regular_file()) fs::remove(e.path());
  saveSparse(saved, to);
}

// The far cluster built (`refusing`: the one whose update is refused) in a
// pool of `buffers`, and its files saved; `run` once without a power loss,
// its end handed to `checkWhole`, which asserts at least `fewestTries`
// write tries; then `run` again from the saved files with the power lost
// at each write try from the second on, each end handed to `check` with
// the whole run's. `buffers` small makes the pool write blocks out in the
// middle of the transactions, so that the power is lost between the
// writes of one row.
template <typename Run, typename CheckWhole, typename Check>
void sweepEachWrite(int32_t buffers, bool refusing, int32_t fewestTries, Run run,
                    CheckWhole checkWhole, Check check, bool splitTiny = false) {
  SCOPED_TRACE(std::to_string(buffers) + " buffers" + (splitTiny ? ", the tiny row split" : ""));
  daktest::ScratchDir dir;
  const std::string live = dir / "live", saved = dir / "saved";
  fs::create_directories(live);
  FarDb d(live + "/db");
  d.buffers = buffers;
  Rows base;
  const Cluster c = build(d, &base, refusing, splitTiny);
  ASSERT_FALSE(::testing::Test::HasFailure());
  saveSparse(live, saved);
  ASSERT_FALSE(::testing::Test::HasFailure());

  const FarRun whole = run(d, c, 0);
  ASSERT_EQ(whole.end.status, 0) << whole.end.out;
  ASSERT_FALSE(whole.crashed);
  checkWhole(d, c, base, whole);
  ASSERT_FALSE(::testing::Test::HasFailure());
  ASSERT_GT(whole.tries, fewestTries) << whole.end.out;
  int crashes = 0;
  for (int32_t k = 2; k <= whole.tries && !::testing::Test::HasFailure(); ++k) {
    SCOPED_TRACE("power lost at write try " + std::to_string(k));
    restoreSparse(saved, live);
    const FarRun r = run(d, c, k);
    ASSERT_EQ(r.end.status, 0) << r.end.out;
    crashes += r.crashed;
    check(d, c, base, r, whole);
  }
  EXPECT_GT(crashes, whole.tries / 2);
}

void farSweep(int32_t buffers) {
  sweepEachWrite(
      buffers, false, 4, runFar,
      [](FarDb& d, const Cluster& c, const Rows& base, const FarRun& whole) {
        ASSERT_EQ(whole.lastEnded, 2) << whole.end.out;
        EXPECT_EQ(whole.late, RM_NOROW) << whole.end.out;
        // The new row's rest went past 2^31 first and was written again
        // within its 4-byte pointer's reach; the grown row's rest went
        // there at once.
        ASSERT_GT(whole.newRow, 0) << whole.end.out;
        ASSERT_TRUE(whole.grown) << whole.end.out;
        EXPECT_EQ(blockOf(whole.newRow), c.last);
        EXPECT_GT(whole.nextOfNew, 0);
        EXPECT_LT(whole.nextOfNew, DBKEY{1} << 31);
        EXPECT_GT(whole.nextOfGrown, 0);
        EXPECT_LT(whole.nextOfGrown, DBKEY{1} << 31);
        EXPECT_GE(whole.highWater, kFar) << "no rest went past 2^31 first";
        expectFarRecovered(d, c, base, whole, whole);
      },
      [](FarDb& d, const Cluster& c, const Rows& base, const FarRun& r, const FarRun& whole) {
        expectFarRecovered(d, c, base, r, whole);
      });
}

// The tiny row grown to 2000 bytes with its pointers held to 4 bytes,
// the open last block the one block within their reach with room: its
// second fragment goes there and that fragment's rest, past 2^31, finds no
// block within reach, so the update is refused and the old row put back.
// The power is lost at write try `at` (0: never); the child prints the
// update's result, "ENDED 0" once its commit returned and "TRIES n".
FarRun runRefused(FarDb& d, const Cluster& c, int32_t at) {
  FarRun r;
  r.end = daktest::forkChild([&] {
    ::setenv("BKCRASHNUMBER", "2718604429", 1);
    daktest::powerLossOn();
    d.connect();
    if (!d.ctx()) daktest::childExit(6);
    bkCrashEntry& e = daktest::armCrashTry(d.ctx(), at);
    if (d.txn(DSMTXN_START) != 0) daktest::childExit(5);
    rmForce32BitCont = true;
    const Bytes row = rmtest::rowBytes(2000, 78);
    const int rc = rmRecordUpdateIt(d.ctx(), d.table, c.tinyRow, row.data(), int32_t(row.size()), 0);
    rmForce32BitCont = false;
    std::printf("\nUPDATE %d\n", rc);
    std::fflush(stdout);
    if (d.txn(DSMTXN_COMMIT) != 0) daktest::childExit(5);
    std::printf("\nENDED 0\nTRIES %d\nHW %lld\n", e.tries, static_cast<long long>(rmHighWater(d.ctx(), kArea)));
    std::fflush(stdout);
    d.close();
  });
  std::istringstream in(r.end.out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("ENDED ", 0) == 0) r.lastEnded = std::stoi(line.substr(6));
    if (line.rfind("TRIES ", 0) == 0) r.tries = std::stoi(line.substr(6));
    if (line.rfind("UPDATE ", 0) == 0) r.grown = std::stoi(line.substr(7)) == 0;
    if (line.rfind("HW ", 0) == 0) r.highWater = std::stoll(line.substr(3));
    if (line == "CRASHED") r.crashed = true;
  }
  return r;
}

void refusedSweep(int32_t buffers, bool splitTiny = false) {
  // The committed rows as they were, read back in a process of their own.
  const auto recovered = [](FarDb& d, const Rows& base, const FarRun& r) {
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      d.connect();
      if (!d.ctx()) daktest::childExit(6);
      const std::string diff = differences(d, base);
      std::printf("%s", diff.empty() ? "\nRECOVERED\n" : ("\nDIFFERS\n" + diff).c_str());
      std::fflush(stdout);
      d.close();
    });
    EXPECT_TRUE(end.status == 0 && end.out.find("\nRECOVERED\n") != std::string::npos)
        << "status " << end.status << "\n" << end.out.substr(end.out.size() > 4000 ? end.out.size() - 4000 : 0)
        << "\nthe crashed run:\n" << r.end.out.substr(r.end.out.size() > 2000 ? r.end.out.size() - 2000 : 0);
  };
  sweepEachWrite(
      buffers, true, 2, runRefused,
      [&](FarDb& d, const Cluster&, const Rows& base, const FarRun& whole) {
        ASSERT_EQ(whole.lastEnded, 0) << whole.end.out;
        EXPECT_FALSE(whole.grown) << "the update was not refused\n" << whole.end.out;
        EXPECT_GE(whole.highWater, kFar) << "no rest went past 2^31 first";
        recovered(d, base, whole);
      },
      [&](FarDb& d, const Cluster&, const Rows& base, const FarRun& r, const FarRun&) {
        recovered(d, base, r);
      },
      splitTiny);
}

}  // namespace far

TEST(RowCrash, RowsPastThirtyOneBitRowidsRecoverWholeAfterAPowerLossAtEachWrite) {
  far::farSweep(0);
  if (!HasFailure()) far::farSweep(10);
}

// An update refused deep in its chain puts the old row back by notes of
// its own: a power loss at any write try of it, or of its commit, leaves
// the committed rows whole and no fragment of the refused row behind.
TEST(RowCrash, AnUpdateRefusedPastItsSecondFragmentRecoversTheOldRowAfterAPowerLossAtEachWrite) {
  far::refusedSweep(0);
  if (!HasFailure()) far::refusedSweep(10);
}

// The same for a row split already, its second fragment in the block the
// refused update's second fragment goes to: the refused update deletes
// the old row's whole chain before it puts the row back, and a power loss
// at any write try leaves the committed rows whole.
TEST(RowCrash, ARefusedUpdateOfASplitRowRecoversTheOldRowAfterAPowerLossAtEachWrite) {
  far::refusedSweep(0, true);
  if (!HasFailure()) far::refusedSweep(10, true);
}

}  // namespace rmcrash_test
}  // namespace dak
