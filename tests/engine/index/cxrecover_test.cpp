// The tree against a model under rollback and crashes, on a database on
// disk (1024-byte blocks, a unique and a non-unique index in a Type I
// area). A seeded plan of transactions puts and removes keys (keys proper
// of up to 205 bytes, the largest such blocks take, whose leaf entries
// take the long header; groups that share long prefixes; duplicates a
// unique index refuses; rowids differing only in the tag, now and then
// enough of them to turn an entry's tag list into a map; runs of removes
// that empty leaves; in other plans wide keys of random letters, so that
// the branches split too); some transactions roll back. After each
// transaction the index, read block by block from the root (every block
// checked, keys in order and inside their parent's bounds, leaves at one
// depth), holds what the model of the committed work holds.
//
// Under crashes the same plan runs in a child whose crash record ends it
// at its Nth write try, a power loss taking every write not yet flushed
// (the I/O table keeps what each unflushed write replaced and puts it
// back); the next open recovers, and the index holds the committed
// transactions only (the one whose end was under way whole or absent).
// Some of those opens are themselves cut short by a crash at one of their
// writes: the open after them must finish the recovery. With two users, a
// transaction left live across the other's commit is backed out partly
// through the index's logical undo.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/api/dsmtrans.h"
#include "engine/api/dsmuser.h"
#include "engine/env/dbcontext.h"
#include "engine/env/usrctl.h"
#include "engine/index/cxblock.h"
#include "engine/index/cxbtree.h"
#include "engine/index/cxentry.h"
#include "engine/index/idxblk_format.h"
#include "engine/index/keyformat.h"
#include "engine/record/om.h"
#include "engine/storage/bkio.h"
#include "engine/storage/blkhdr_format.h"
#include "engine/storage/bmflush.h"
#include "engine/storage/bmpool.h"
#include "support/forked.h"
#include "support/powerloss.h"
#include "support/testdb.h"

using namespace dak;

// Its own namespace: the folder's test files are compiled as one unit.
namespace cxrecover_test {

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr int16_t kTable = 21;
constexpr int16_t kPlain = 1201;   // not unique
constexpr int16_t kUnique = 1202;  // unique
constexpr int32_t kArea = 7;

std::vector<daktest::TestDbArea> areas() {
  return {daktest::TestDbArea{6, 1, 5, {16}, 0}, daktest::TestDbArea{7, 1, 5, {1500}, 0}};
}

// ---- the plan ----------------------------------------------------------------------------

struct Op {
  bool put;
  int16_t index;
  std::string text;
  int64_t rowid;
  int expect;  // 0, 1 (duplicate) or -1214 (missing)
};
struct Txn {
  std::vector<Op> ops;
  bool rollback;
};
// What an index holds: (text, rowid).
using Entries = std::set<std::pair<std::string, int64_t>>;
struct State {
  std::map<int16_t, Entries> ix;
};

// A key text: one of a few groups that share a long prefix, then random
// letters to a length of 1 to 200. Wide: random letters only, 150 to 200
// of them, so that a leaf holds a few keys and the branches above
// hundreds of leaves split too.
std::string drawText(std::mt19937& g, bool wide) {
  const int group = wide ? 0 : int(g() % 6);
  std::string s(size_t(group * 36), char('a' + group));
  const size_t length = wide ? 150 + g() % 51 : 1 + g() % 200;
  do {
    s += char('a' + g() % 26);
  } while (s.size() < length);
  return s;
}

bool hasText(const Entries& e, const std::string& text) {
  const auto it = e.lower_bound({text, INT64_MIN});
  return it != e.end() && it->first == text;
}

struct Plan {
  std::vector<Txn> txns;
  std::vector<State> after;  // the committed state after each transaction
  State start;               // and before the first
  // The committed state after transaction t (-1: before the first).
  const State& at(long t) const { return t < 0 ? start : after[size_t(t)]; }
};

Plan makePlan(uint32_t seed, int count, int opsPer, bool wide = false) {
  std::mt19937 g(seed);
  Plan p;
  State s;
  s.ix[kPlain];
  s.ix[kUnique];
  p.start = s;
  for (int t = 0; t < count; ++t) {
    Txn x;
    x.rollback = g() % 3 == 0;
    State w = s;
    // In some transactions a remove takes a run of neighbouring entries
    // (leaves and their parents empty).
    const bool sweep = g() % 7 == 0;
    for (int i = 0; i < opsPer; ++i) {
      const int16_t index = g() % 2 ? kPlain : kUnique;
      Entries& e = w.ix[index];
      const unsigned dice = unsigned(g() % 10);
      if (dice < 2 && !e.empty()) {
        auto it = e.begin();
        std::advance(it, long(g() % e.size()));
        if (sweep) {
          // The run of entries from there on.
          for (int k = 0; k < 6 && it != e.end(); ++k) {
            x.ops.push_back({false, index, it->first, it->second, 0});
            it = e.erase(it);
          }
          continue;
        }
        x.ops.push_back({false, index, it->first, it->second, 0});
        e.erase(it);
        continue;
      }
      if (dice == 2) {
        // A key that is not there.
        const std::string text = drawText(g, wide) + "!";
        x.ops.push_back({false, index, text, 7, CX_KEY_MISSING});
        continue;
      }
      if (dice == 3 && !e.empty()) {
        // A key there already: a unique index refuses its text with any
        // rowid; the other takes a rowid differing in its last byte as a
        // tag of the same entry (now and then enough of them to turn the
        // entry's tag list into a map) and refuses the same rowid.
        auto it = e.begin();
        std::advance(it, long(g() % e.size()));
        const std::pair<std::string, int64_t> at = *it;
        if (index == kUnique) {
          x.ops.push_back({true, index, at.first, 1 + int64_t(g() % 90000), 1});
          continue;
        }
        const int tags = g() % 8 == 0 ? 36 : 1 + int(g() % 2);
        for (int k = 0; k < tags; ++k) {
          const int64_t rowid = k == 0 && g() % 2 ? at.second : (at.second & ~int64_t{0xFF}) | int64_t(g() % 256);
          const int expect = e.count({at.first, rowid}) ? 1 : 0;
          x.ops.push_back({true, index, at.first, rowid, expect});
          e.insert({at.first, rowid});
        }
        continue;
      }
      const std::string text = drawText(g, wide);
      // Rowids of one key often differ in their last byte only: one entry.
      const int64_t rowid = (1 + int64_t(g() % 300)) * 256 + int64_t(g() % 256);
      int expect = 0;
      if (index == kUnique ? hasText(e, text) : e.count({text, rowid}) != 0) expect = 1;
      x.ops.push_back({true, index, text, rowid, expect});
      if (expect == 0) e.insert({text, rowid});
    }
    if (!x.rollback) s = w;
    p.txns.push_back(std::move(x));
    p.after.push_back(s);
  }
  return p;
}

// ---- the database ------------------------------------------------------------------------

// The messages' numbers on standard output: a child's output tells what
// its open and its crash said.
int showMessage(void*, int, const char*, int number, const char*, char*, MsgArgs) {
  std::printf("MSG %d\n", number);
  return 0;
}

class Db {
 public:
  explicit Db(const std::string& base) : base_(base) {}

  // A new database with the table and both indexes, committed.
  void make(const std::vector<daktest::TestDbArea>& with = areas()) {
    ASSERT_EQ(daktest::makeTestDb(base_, 1024, with), 0);
    connect(0);
    ASSERT_TRUE(ctx_);
    ASSERT_EQ(txn(DSMTXN_START), 0);
    ASSERT_EQ(daktest::makeTestTable(ctx_, kTable, kArea), 0);
    ASSERT_EQ(txn(DSMTXN_COMMIT), 0);
    ASSERT_EQ(omFetch(ctx_, OM_TABLE, kTable, &table_), 0);
    for (int16_t i : {kPlain, kUnique})
      ASSERT_EQ(daktest::makeTestIndex(ctx_, i, kTable, kArea, i == kUnique, 0, &ix_[i]), 0);
  }
  // Connects (recovering what a crash left) and enters the descriptors.
  void connect(int32_t buffers) {
    const int rc = daktest::connectPrivateUser(base_, "t", 0x3, reinterpret_cast<void (*)()>(&showMessage), nullptr,
                                                buffers, &ctx_);
    ASSERT_EQ(rc, 0);
    connectDescriptors();
  }
  void connectDescriptors() {
    if (table_.objectNumber) {
      ASSERT_EQ(omCreate(ctx_, OM_TABLE, kTable, &table_), 0);
    }
    for (auto& [i, d] : ix_) ASSERT_EQ(omCreate(ctx_, OM_INDEX, i, &d), 0);
  }
  void close() {
    if (!ctx_) return;
    omFree(ctx_);
    EXPECT_EQ(dsmUserDisconnect(ctx_, 8), 0);
    dsmContextDelete(ctx_);
    ctx_ = nullptr;
  }
  dsmContext* ctx() { return ctx_; }
  // Works through `c` from now on (a context of the same database).
  void use(dsmContext* c) { ctx_ = c; }
  int txn(int mode) {
    int32_t sp = 0;
    return dsmTransaction(ctx_, &sp, mode, nullptr, nullptr);
  }

  dsmKey key(int16_t index, const std::string& text) {
    dsmKey k;
    std::memset(static_cast<void*>(&k), 0, sizeof k);
    Bytes p = {0, 0, uint8_t(index >> 8), uint8_t(index)};
    p.insert(p.end(), text.begin(), text.end());
    p.push_back(0);
    cxPut16(k.keystr, uint32_t(p.size()));
    cxPut16(k.keystr + 2, uint32_t(p.size()));
    std::copy(p.begin(), p.end(), k.keystr + 6);
    k.keyLength = int16_t(p.size());
    k.index = index;
    EXPECT_EQ(cxGetIndexInfo(ctx_, &k, &ix_[index]), 0);
    return k;
  }
  int apply(const Op& o) {
    dsmKey k = key(o.index, o.text);
    const cxRecRef row{kTable, o.rowid};
    return o.put ? cxAddEntry(ctx_, &k, &row, "t", 0) : cxDeleteEntry(ctx_, &k, &row, 0, "t");
  }
  // The plan's transactions from `from`, each ended; `ended(i)` after the
  // end of transaction i returned. False at the first result the plan
  // does not expect.
  template <class F>
  bool run(const Plan& p, size_t from, size_t to, F ended, std::string* why) {
    for (size_t t = from; t < to; ++t) {
      if (txn(DSMTXN_START) != 0) {
        *why = "start";
        return false;
      }
      for (const Op& o : p.txns[t].ops) {
        const int rc = apply(o);
        if (rc != o.expect) {
          *why = "txn " + std::to_string(t) + (o.put ? " put " : " remove ") + std::to_string(o.index) + " " +
                 o.text + " " + std::to_string(o.rowid) + ": " + std::to_string(rc) + " not " +
                 std::to_string(o.expect);
          return false;
        }
      }
      if (txn(p.txns[t].rollback ? DSMTXN_UNSAVE : DSMTXN_COMMIT) != 0) {
        *why = "end";
        return false;
      }
      ended(t);
    }
    return true;
  }

  // Every live entry of the index from its blocks, each block checked.
  Entries read(int16_t index, int* depth = nullptr) {
    Entries out;
    leafDepth_ = -1;
    visit(index, DBKEY(ix_[index].objectRoot), 0, std::nullopt, std::nullopt, &out);
    if (depth) *depth = leafDepth_ + 1;
    return out;
  }

  std::string base_;

 private:
  void visit(int16_t index, DBKEY dbkey, int level, const std::optional<Bytes>& lo,
             const std::optional<Bytes>& hi, Entries* out) {
    SCOPED_TRACE("index " + std::to_string(index) + " block " + std::to_string(dbkey) + " level " +
                 std::to_string(level));
    ASSERT_LT(level, CX_MAX_LEVELS);
    cxBlockHandle h{};
    ASSERT_EQ(cxGetIndexBlock(ctx_, &h, kArea, dbkey, BM_SHARE), 0);
    const bool leaf = h.ixblk->ih_bot == 1;
    EXPECT_EQ(h.block[offsetof(bkBlockHeader, bk_type)] & 0x3f, IDXBLK);
    EXPECT_EQ(h.ixblk->ih_ixnum, index);
    EXPECT_EQ(h.ixblk->ih_top, level == 0 ? 1 : 0);
    const cxCheckArgs args{dbkey, DBKEY(ix_[index].objectRoot), 2000, index == kUnique};
    EXPECT_EQ(cxBlockValid(ctx_, h.ixblk, h.dataLength, &args, 1), 0);
    // The entries: full key, rowid-part size, tags or child.
    struct E {
      Bytes key;
      bool is64;
      std::vector<int> tags;
      DBKEY child;
    };
    std::vector<E> es;
    const uint8_t* e = reinterpret_cast<const uint8_t*>(h.ixblk) + IDX_HEADER;
    const uint8_t* end = e + h.ixblk->ih_lnent;
    Bytes full;
    int rowids = 0;
    while (e < end) {
      cxEntryFields f{};
      if (cxEntryMeasure(e, end, &f) != 0) {
        ADD_FAILURE() << "an entry passes the end of the entries";
        break;
      }
      full.resize(size_t(f.cs));
      full.insert(full.end(), e + f.hs, e + f.hs + f.ks);
      E x{full, f.is64, {}, 0};
      if (leaf) {
        for (int t = cxFindTag(e, 0, CX_TAG_LOWEST); t >= 0; t = cxFindTag(e, t, CX_TAG_NEXT)) x.tags.push_back(t);
        rowids += full.empty() ? 1 : int(x.tags.size());
      } else {
        cxDbkeyGet(e, &x.child);
      }
      es.push_back(std::move(x));
      e += f.hs + f.ks + f.is;
    }
    const int nment = h.ixblk->ih_nment;
    bmReleaseBuffer(ctx_, h.buffer);
    EXPECT_FALSE(es.empty()) << "a block without entries";
    if (leaf) {
      EXPECT_EQ(nment, rowids);
    } else if (!es.empty()) {
      EXPECT_TRUE(es[0].key.empty()) << "a branch whose first key is not empty";
    }
    for (size_t i = 0; i < es.size(); ++i) {
      const Bytes& k = es[i].key;
      if (i > 0) {
        EXPECT_TRUE(es[i - 1].key < k) << "keys out of order";
      }
      if (lo && !(i == 0 && k.empty())) {
        EXPECT_FALSE(k < *lo) << "a key below its parent's";
      }
      if (hi) {
        EXPECT_TRUE(k < *hi) << "a key not below the next parent key";
      }
      if (leaf && k.empty()) {
        EXPECT_FALSE(lo.has_value()) << "an empty key outside the leftmost leaf";
      }
    }
    if (leaf) {
      if (leafDepth_ < 0) leafDepth_ = level;
      EXPECT_EQ(level, leafDepth_) << "leaves at different depths";
      for (const E& x : es) {
        if (x.key.empty()) continue;
        const int rps = x.is64 ? CX_ROWID8 : CX_ROWID3;
        // key proper: 4 header bytes, the text, its 0x00; the rowid part.
        if (int(x.key.size()) < 5 + rps) {
          ADD_FAILURE() << "a short leaf key";
          continue;
        }
        const uint8_t* part = x.key.data() + x.key.size() - size_t(rps);
        if (cxIsHolder(part, rps)) continue;
        const std::string text(x.key.begin() + 4, x.key.end() - rps - 1);
        for (int t : x.tags) out->insert({text, cxRowidGet(part, rps, uint8_t(t))});
      }
      return;
    }
    for (size_t i = 0; i < es.size(); ++i) {
      const std::optional<Bytes> clo = i == 0 ? lo : std::optional<Bytes>(es[i].key);
      const std::optional<Bytes> chi = i + 1 < es.size() ? std::optional<Bytes>(es[i + 1].key) : hi;
      visit(index, es[i].child, level + 1, clo, chi, out);
    }
  }

  dsmContext* ctx_ = nullptr;
  omdesc table_{};
  std::map<int16_t, omdesc> ix_;
  int leafDepth_ = -1;
};

// The index's entries against the model's, shown by their differences.
std::string differences(const Entries& got, const Entries& want) {
  std::ostringstream s;
  int n = 0;
  for (const auto& e : want)
    if (!got.count(e) && n++ < 8) s << "  missing " << e.first << " " << e.second << "\n";
  for (const auto& e : got)
    if (!want.count(e) && n++ < 16) s << "  extra " << e.first << " " << e.second << "\n";
  return s.str();
}

void expectState(Db& d, const State& want, const std::string& when, int* depth = nullptr) {
  SCOPED_TRACE(when);
  for (const auto& [index, entries] : want.ix) {
    int levels = 0;
    const Entries got = d.read(index, &levels);
    EXPECT_TRUE(got == entries) << "index " << index << " holds " << got.size() << ", the model "
                                << entries.size() << "\n" << differences(got, entries);
    if (depth) *depth = std::max(*depth, levels);
  }
}

}  // namespace

// Rollback: after every transaction, the one rolled back included, the
// index holds the committed work and its blocks are sound; the tree grows
// beyond its root leaf and shrinks again on the way.
TEST(CxRecover, RolledBackTransactionsLeaveTheCommittedEntriesAndASoundTree) {
  daktest::ScratchDir dir;
  Db d(dir / "db");
  d.make();
  ASSERT_FALSE(HasFailure());
  const Plan p = makePlan(5, 50, 100);
  int depth = 0, rollbacks = 0;
  for (size_t t = 0; t < p.txns.size() && !HasFailure(); ++t) {
    std::string why;
    ASSERT_TRUE(d.run(p, t, t + 1, [](size_t) {}, &why)) << why;
    rollbacks += p.txns[t].rollback;
    expectState(d, p.after[t], "after transaction " + std::to_string(t), &depth);
  }
  EXPECT_GE(depth, 2) << "the root should have split";
  EXPECT_GT(rollbacks, 5);
  d.close();
}

// The same with wide keys: branches split, the root above them too.
TEST(CxRecover, RolledBackTransactionsOverSplittingBranchesLeaveASoundTree) {
  daktest::ScratchDir dir;
  Db d(dir / "db");
  d.make();
  ASSERT_FALSE(HasFailure());
  const Plan p = makePlan(7, 12, 400, true);
  int depth = 0;
  for (size_t t = 0; t < p.txns.size() && !HasFailure(); ++t) {
    std::string why;
    ASSERT_TRUE(d.run(p, t, t + 1, [](size_t) {}, &why)) << why;
    expectState(d, p.after[t], "after transaction " + std::to_string(t), &depth);
  }
  EXPECT_GE(depth, 3) << "the branches should have split";
  d.close();
}

namespace {

// ---- the power loss and the files saved around it (support/powerloss.h) ------------------

// A recovery's crash try, set once the open made the records.
int32_t armedAt = 0;
void armRecovery(dsmContext* ctx) {
  dbcontext* db = ctx ? ctx->pdbcontext : nullptr;
  if (armedAt && db && db->pcrashtbl) {
    for (int32_t i = 0; i < db->crashEntries; ++i) {
      db->pcrashtbl[i].mode = armedAt;
      db->pcrashtbl[i].tries = 0;
    }
    armedAt = 0;
  }
}

// What a child run showed.
struct Run {
  daktest::ForkedEnd end;
  int lastEnded = -1;  // the last transaction whose end returned
  bool crashed = false;
  int32_t tries = 0;   // write tries counted (a run without a crash)
};

// The plan from `from` in a child over the database, its crash record
// set to crash at write try `at` (0: never; the tries are counted).
Run runChild(Db& d, const Plan& p, size_t from, int32_t at, int32_t buffers) {
  Run r;
  r.end = daktest::forkChild([&] {
    ::setenv("BKCRASHNUMBER", "2718604429", 1);
    daktest::powerLossOn(armRecovery);
    d.connect(buffers);
    bkCrashEntry& c = daktest::armCrashTry(d.ctx(), at);
    std::string why;
    if (!d.run(p, from, p.txns.size(), [](size_t t) { std::printf("\nENDED %zu\n", t); std::fflush(stdout); },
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
    if (line == "CRASHED") r.crashed = true;
  }
  return r;
}

// The open of a crashed database in a child whose crash record ends it at
// write try `at` of the open's recovery, unflushed writes lost.
Run recoverChild(Db& d, int32_t at) {
  Run r;
  r.end = daktest::forkChild([&] {
    ::setenv("BKCRASHNUMBER", "2718604429", 1);
    daktest::powerLossOn(armRecovery);
    armedAt = at;
    d.connect(0);
    std::printf("\nRECOVERED\n");
    std::fflush(stdout);
    d.close();
  });
  r.crashed = r.end.out.find("\nCRASHED\n") != std::string::npos;
  return r;
}

// The recovered database (opened here) holds the committed transactions:
// those up to the last one whose end returned, or that and the next one.
void expectRecovered(Db& d, const Plan& p, size_t baseTxns, int lastEnded, const std::string& out) {
  d.connect(0);
  ASSERT_TRUE(d.ctx());
  const long ended = lastEnded < 0 ? long(baseTxns) - 1 : lastEnded;
  std::map<int16_t, Entries> got;
  for (const auto& [index, entries] : p.start.ix) got[index] = d.read(index);
  d.close();
  const State& before = p.at(ended);
  const bool asBefore = got == before.ix;
  const bool asAfter = size_t(ended + 1) < p.after.size() && got == p.at(ended + 1).ix;
  if (asBefore || asAfter) return;
  std::string diff;
  for (const auto& [index, entries] : before.ix)
    diff += "index " + std::to_string(index) + ":\n" + differences(got[index], entries);
  ADD_FAILURE() << "after recovery, last transaction ended " << lastEnded << "\n" << diff
                << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
}

// A committed base (the plan's first `baseTxns`), then the rest of the
// plan crashed at `points` write tries spread over all of its tries (0:
// every one); after each crash the recovered index must hold the
// committed work. Every `cutEvery`th crash (0: none) is also recovered by
// opens cut short by a crash at each of the write tries `cuts` before the
// open that runs through.
void crashSweep(uint32_t seed, size_t baseTxns, int points, int32_t buffers, int cutEvery = 0,
                const std::vector<int32_t>& cuts = {}, bool wide = false) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  daktest::ScratchDir dir;
  const std::string live = dir / "live", saved = dir / "saved", crashed = dir / "crashed";
  fs::create_directories(live);
  Db d(live + "/db");
  d.make();
  ASSERT_FALSE(::testing::Test::HasFailure());
  const Plan p = wide ? makePlan(seed, int(baseTxns) + 4, 400, true) : makePlan(seed, int(baseTxns) + 10, 80);
  std::string why;
  ASSERT_TRUE(d.run(p, 0, baseTxns, [](size_t) {}, &why)) << why;
  int depth = 0;
  expectState(d, p.at(long(baseTxns) - 1), "the base", &depth);
  // Without a base the root leaf splits under the crashes.
  EXPECT_GE(depth, baseTxns == 0 ? 1 : 2);
  d.close();
  daktest::saveFiles(live, saved);

  const Run whole = runChild(d, p, baseTxns, 0, buffers);
  ASSERT_EQ(whole.end.status, 0) << whole.end.out;
  ASSERT_FALSE(whole.crashed);
  ASSERT_GT(whole.tries, 20) << whole.end.out;
  {
    // The whole plan's tree: with wide keys, of three levels or more.
    int levels = 0;
    d.connect(0);
    expectState(d, p.after.back(), "the whole plan", &levels);
    d.close();
    if (wide) {
      EXPECT_GE(levels, 3);
    }
  }
  std::vector<int32_t> at;
  if (points == 0) {
    for (int32_t k = 2; k <= whole.tries; ++k) at.push_back(k);
  } else {
    for (int i = 0; i < points; ++i) at.push_back(2 + int32_t(int64_t(whole.tries - 2) * i / (points - 1)));
  }
  int crashes = 0, cutShort = 0;
  for (size_t n = 0; n < at.size(); ++n) {
    const int32_t k = at[n];
    if (::testing::Test::HasFailure()) return;
    SCOPED_TRACE("crash at write try " + std::to_string(k));
    daktest::restoreFiles(saved, live);
    const Run r = runChild(d, p, baseTxns, k, buffers);
    ASSERT_EQ(r.end.status, 0) << r.end.out;
    crashes += r.crashed;
    if (r.crashed && cutEvery > 0 && n % size_t(cutEvery) == 0) {
      daktest::saveFiles(live, crashed);
      for (const int32_t c : cuts) {
        SCOPED_TRACE("recovery cut short at write try " + std::to_string(c));
        daktest::restoreFiles(crashed, live);
        const Run cut = recoverChild(d, c);
        ASSERT_EQ(cut.end.status, 0) << cut.end.out;
        cutShort += cut.crashed;
        expectRecovered(d, p, baseTxns, r.lastEnded, r.end.out + cut.end.out);
        if (!cut.crashed || ::testing::Test::HasFailure()) break;
      }
      continue;
    }
    expectRecovered(d, p, baseTxns, r.lastEnded, r.end.out);
  }
  EXPECT_GT(crashes, int(at.size()) / 2);
  if (cutEvery > 0) {
    EXPECT_GT(cutShort, 0);
  }
}

// Two users of one process in its private environment on the database:
// the first connects with the open of the log, the second as a copy of it.
bool connectTwo(Db& d, dsmContext** first, dsmContext** second) {
  dsmContext* a = nullptr;
  // Four slots: the two users, and slots the environment keeps.
  if (daktest::connectPrivateUser(d.base_, "a", 0x3, reinterpret_cast<void (*)()>(&showMessage), nullptr, 0, &a,
                                  4) != 0)
    return false;
  dsmContext* b = nullptr;
  if (dsmContextCopy(a, &b, DSM_COPY_CALLBACKS | DSM_COPY_DBCONTEXT) != 0) return false;
  if (dsmUserSecureConnect(b, "b", 0x8000, nullptr) != 0) return false;
  *first = a;
  *second = b;
  return true;
}

}  // namespace

// A transaction left live by a crash whose changes (splits, removals,
// holders) lie partly before another user's commit: the open backs out the
// part after the commit physically, the part before it through the index's
// logical undo. The index then holds the committed work, the other user's
// key among it. The crash comes after every changed block reached the
// disk, or as a power loss that takes every write not flushed: at the end,
// or at write tries of the live transaction after the other commit.
TEST(CxRecover, ALiveTransactionAcrossAnotherUsersCommitIsBackedOut) {
  daktest::ScratchDir dir;
  const std::string live = dir / "live", saved = dir / "saved";
  fs::create_directories(live);
  Db d(live + "/db");
  d.make();
  ASSERT_FALSE(HasFailure());
  const Plan p = makePlan(17, 40, 80);
  // The committed base, then two transactions done as one live one.
  size_t base = 12;
  while (base + 1 < p.txns.size() && (p.txns[base].rollback || p.txns[base + 1].rollback)) ++base;
  ASSERT_LT(base + 1, p.txns.size());
  std::string why;
  ASSERT_TRUE(d.run(p, 0, base, [](size_t) {}, &why)) << why;
  d.close();
  daktest::saveFiles(live, saved);
  State want = p.at(long(base) - 1);
  const Op other{true, kPlain, "~other", 99, 0};
  want.ix[kPlain].insert({other.text, other.rowid});

  // -1: every block written; 0: a power loss at the end; above 1: at that
  // write try after the other commit.
  auto crashed = [&](int32_t at, int32_t* tries) {
    SCOPED_TRACE("crash " + std::to_string(at));
    daktest::restoreFiles(saved, live);
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      if (at >= 0) {
        ::setenv("BKCRASHNUMBER", "2718604429", 1);
        daktest::powerLossOn(armRecovery);
      }
      dsmContext *a = nullptr, *b = nullptr;
      if (!connectTwo(d, &a, &b)) daktest::childExit(3);
      d.use(a);
      d.connectDescriptors();
      auto apply = [&](const Txn& t) {
        for (const Op& o : t.ops)
          if (d.apply(o) != o.expect) daktest::childExit(4);
      };
      if (d.txn(DSMTXN_START) != 0) daktest::childExit(5);
      apply(p.txns[base]);
      d.use(b);
      if (d.txn(DSMTXN_START) != 0 || d.apply(other) != 0 || d.txn(DSMTXN_COMMIT) != 0) daktest::childExit(6);
      d.use(a);
      bkCrashEntry* c = nullptr;
      if (at >= 0) {
        c = &daktest::armCrashTry(a, at);
      }
      apply(p.txns[base + 1]);
      if (at >= 0) {
        std::printf("\nTRIES %d\n", c->tries);
        std::fflush(stdout);
        daktest::powerLossNow();
      }
      bmFlushx(a, 1);
      std::printf("\nCRASHED\n");
      std::fflush(stdout);
      daktest::childExit(0);
    });
    ASSERT_EQ(end.status, 0) << end.out;
    ASSERT_NE(end.out.find("CRASHED"), std::string::npos) << end.out;
    const size_t t = end.out.find("\nTRIES ");
    if (tries && t != std::string::npos) *tries = std::stoi(end.out.substr(t + 7));
    d.connect(0);
    ASSERT_TRUE(d.ctx());
    expectState(d, want, "after the backout");
    d.close();
  };
  crashed(-1, nullptr);
  int32_t tries = 0;
  crashed(0, &tries);
  EXPECT_GT(tries, 4);
  for (int32_t k = 2; k < tries && !HasFailure(); k += 1 + tries / 6) crashed(k, nullptr);
}

TEST(CxRecover, ACrashAnywhereInSplitsAndRemovalsRecoversTheCommittedEntries) {
  crashSweep(11, 20, 10, 24);
  // From an empty index: the root's own splits among the crashes.
  if (!HasFailure()) crashSweep(12, 0, 10, 24);
}

// Wide keys over a tree of three levels: branch splits among the crashes.
TEST(CxRecover, ACrashInBranchSplitsRecoversTheCommittedEntries) {
  crashSweep(14, 10, 3, 24, 0, {}, true);
}

// A recovery that undoes splits and removals, cut short by a crash at one
// of its writes, is finished by the next open.
TEST(CxRecover, ARecoveryCutShortIsFinishedByTheNextOpen) {
  crashSweep(13, 20, 6, 24, 1, {2, 3, 5, 9, 17, 33, 65});
}

// An index in a Type I area that cannot grow past its limit: the insert
// whose split finds no block left ends the process (8897, the area cannot
// be extended) before the tree changes, and the next open backs the
// transaction out, the index holding the committed transactions whole.
// The split takes its blocks before it changes anything; before that, the
// stop could come between a leaf's split and its parent's, which only
// the backout made whole.
TEST(CxRecover, AnAreaThatCannotGrowStopsTheInsertAndRecoversTheCommittedEntries) {
  daktest::ScratchDir dir;
  Db d(dir / "db");
  d.make({daktest::TestDbArea{6, 1, 5, {16}, 0}, daktest::TestDbArea{7, 1, 5, {16}, 160}});
  ASSERT_FALSE(HasFailure());
  d.close();
  const Plan p = makePlan(15, 40, 120, true);
  const cxrecover_test::Run r = runChild(d, p, 0, 0, 24);
  EXPECT_NE(r.end.status, 0) << r.end.out;
  EXPECT_NE(r.end.out.find("MSG 8897\n"), std::string::npos) << r.end.out.substr(0, 2000);
  EXPECT_GE(r.lastEnded, 1) << "transactions committed before the area filled";
  EXPECT_LT(r.lastEnded, 39) << "the area never filled";
  expectRecovered(d, p, 0, r.lastEnded, r.end.out);
}

// The long form: every write try, more seeds, from an empty index and
// from a base, a recovery of every 25th crash cut short at its writes in
// turn (label soak).
TEST(CxRecoverSoak, DISABLED_EveryWriteTry) {
  for (uint32_t seed = 21; seed < 25 && !HasFailure(); ++seed) {
    std::vector<int32_t> cuts;
    for (int32_t c = 2; c < 400; c += 1 + c / 8) cuts.push_back(c);
    crashSweep(seed, seed % 2 ? 0 : 20, 0, 16 + int32_t(seed % 3) * 8, 25, cuts);
  }
}
// Wide keys, branch splits among the crashes: 150 write tries a seed.
TEST(CxRecoverSoak, DISABLED_ManyWriteTriesWithWideKeys) {
  for (uint32_t seed = 31; seed < 34 && !HasFailure(); ++seed) crashSweep(seed, 10, 150, 24, 0, {}, true);
}

}  // namespace cxrecover_test
