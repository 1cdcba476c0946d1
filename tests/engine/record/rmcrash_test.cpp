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
constexpr int32_t kTypeOne = 7, kTypeTwo = 8;

std::vector<daktest::TestDbArea> areas() {
  return {daktest::TestDbArea{6, 1, 5, {16}, 0}, daktest::TestDbArea{kTypeOne, 1, 5, {400}, 0},
          daktest::TestDbArea{kTypeTwo, 8, 6, {400}, 0}};
}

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
    ASSERT_EQ(daktest::makeTestDb(base_, kBlock, areas()), 0);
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

}  // namespace rmcrash_test
}  // namespace dak
