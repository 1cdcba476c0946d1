// The crash sweep: a workload of committed transactions on a copied seed
// dies at every counted write try in turn (block writes, log writes,
// flushes, the master block at the close), at transaction ends and at
// seeded random tries, with the writes not yet flushed lost or torn (whole
// blocks, or the newest data block's write inside the block, at a 512-byte
// sector boundary); the installed executable then recovers the database
// and the checker finds every returned commit, nothing uncommitted, and
// both indexes agreeing. Time-boxed for CI; the long soak is CrashSweepSoak
// (label soak).
#include "blackbox/crashsweep.h"

#include <chrono>
#include <cstdlib>
#include <iostream>

namespace {

using namespace crashsweep;

struct SweepSize {
  int transactions;
  int maxTry;        // crash at tries 2..maxTry (until a run ends without a crash)
  int tryStride;
  int randomRuns;
  int seconds;       // time box of the counted tries
  int clusterKb = 0; // the log's cluster size, of 4 KB blocks (0: as created)
};

// The power loss of the run numbered `n` (a try, a transaction end, a
// random run): whole blocks dropped or torn, or with `tear` ("split": the
// newest data block's write, "splitlog": the newest log block's) that
// write torn inside the block, in turn at its middle, after its first
// sector, or at a sector boundary drawn from `n`.
std::string lossOf(int n, const std::string& tear, const char* whole) {
  const int k = n < 0 ? -n : n;
  if (tear.empty()) return whole;
  return k % 3 == 0 ? tear : k % 3 == 1 ? tear + " first" : tear + " " + std::to_string(k);
}

void sweep(const SweepSize& size, uint32_t seed, const std::string& tear = "") {
  InstallTree t;
  const Base b = makeBase(t);
  ASSERT_FALSE(::testing::Test::HasFailure());
  if (size.clusterKb > 0) {
    // Small clusters, so that the ring comes round to blocks holding an
    // earlier use's notes.
    const RunResult r = daktest::run({t.exe(), "db", "-C", "truncate", "bi", "-bi", std::to_string(size.clusterKb),
                                      "-biblocksize", "4"},
                                     t.env(), "", daktest::kHangMs, b.dir);
    ASSERT_EQ(r.status, 0) << all(r);
  }
  const std::vector<Txn> txns = workload(seed, size.transactions, b.rows, 1000);
  // Without a crash mode the workload commits whole and the close is clean.
  {
    const std::string dir = copyOf(t, b, "plain");
    const Outcome o = runWorkload(dir, txns, "drop", "");
    ASSERT_EQ(o.run.status, 0) << all(o.run);
    ASSERT_EQ(o.failedCall, "") << o.run.out;
    ASSERT_EQ(o.committed, size.transactions) << o.run.out;
    ASSERT_FALSE(o.crashed);
    const Walk w = walkIndexes(dir, b.desc);
    EXPECT_EQ(w.fault, "");
    EXPECT_EQ(w.rows, txns.back().after) << dump(w.rows);
  }
  std::set<std::string> points;
  int tornEnds = 0;
  // The kinds of counted point every sweep must reach (checked below).
  const char* const kinds[] = {"bkWrite", "rlbiflsh"};
  auto everyKindHit = [&] {
    for (const char* p : kinds)
      if (!points.count(p)) return false;
    return true;
  };
  const auto start = std::chrono::steady_clock::now();
  int runs = 0;
  for (int n = 2; n <= size.maxTry; n += size.tryStride) {
    // The time box ends the sweep only once every kind was hit: a slow
    // machine runs fewer tries in it, and the check below must not hang on
    // how many.
    // A torn log block must also have broken a note once.
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(size.seconds) && everyKindHit() &&
        (tear != "splitlog" || tornEnds > 0))
      break;
    SCOPED_TRACE("crash at try " + std::to_string(n));
    const std::string dir = copyOf(t, b, "try" + std::to_string(n));
    const std::string loss = lossOf(n, tear, n % 2 ? "torn" : "drop");
    const Outcome o = runWorkload(dir, txns, loss, std::to_string(n));
    ASSERT_EQ(o.run.status, 0) << all(o.run);
    EXPECT_EQ(o.failedCall, "") << o.run.out;
    if (!o.crashed) break;  // past the last write try of the workload
    points.insert(o.point);
    ++runs;
    recoverAndCheck(t, dir, b, txns, o, n % 3 ? "truncate bi" : "bigrow 1", false, false, nullptr, &tornEnds);
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(runs, 0);
  // Every kind of counted point the workload reaches was hit at least once.
  for (const char* p : kinds) EXPECT_TRUE(points.count(p)) << p;
  std::string seen;
  for (const auto& p : points) seen += p + " ";
  ::testing::Test::RecordProperty("points", seen);
  std::cout << "crash points hit in " << runs << " counted runs: " << seen << "\n";
  // Transaction ends, with the log's notes of the transaction forced.
  for (int m : {-1, -2, -(size.transactions / 2)}) {
    SCOPED_TRACE("crash at transaction end " + std::to_string(-m));
    const std::string dir = copyOf(t, b, "tm" + std::to_string(-m));
    const Outcome o = runWorkload(dir, txns, lossOf(m, tear, "drop"), std::to_string(m));
    ASSERT_EQ(o.run.status, 0) << all(o.run);
    ASSERT_TRUE(o.crashed) << o.run.out;
    EXPECT_TRUE(o.inFlight);
    recoverAndCheck(t, dir, b, txns, o, "truncate bi", false, false, nullptr, &tornEnds);
    if (::testing::Test::HasFailure()) return;
  }
  // Seeded random crashes.
  for (int i = 0; i < size.randomRuns; ++i) {
    const uint32_t s = seed * 31u + uint32_t(i);
    SCOPED_TRACE("random crash seed " + std::to_string(s));
    const std::string dir = copyOf(t, b, "rnd" + std::to_string(i));
    const Outcome o = runWorkload(dir, txns, lossOf(i, tear, i % 2 ? "torn" : "drop"), "1 0 0.05 " + std::to_string(s));
    ASSERT_EQ(o.run.status, 0) << all(o.run);
    EXPECT_EQ(o.failedCall, "") << o.run.out;
    if (!o.crashed) continue;
    recoverAndCheck(t, dir, b, txns, o, "truncate bi", false, false, nullptr, &tornEnds);
    if (::testing::Test::HasFailure()) return;
  }
  // A log block torn inside must have broken a note at least once, or the
  // sweep did not reach what it is for.
  std::cout << "recoveries that ended the log at a torn block: " << tornEnds << "\n";
  if (tear == "splitlog") {
    EXPECT_GT(tornEnds, 0);
  }
}

// Without the access code no crash mode can be set, and no crash comes.
TEST(CrashSweep, CrashModeNeedsTheAccessCode) {
  InstallTree t;
  const Base b = makeBase(t);
  ASSERT_FALSE(::testing::Test::HasFailure());
  const std::vector<Txn> txns = workload(5, 3, b.rows, 1000);
  for (const char* code : {"", "2718604428", "27186044290"}) {
    SCOPED_TRACE(code);
    const std::string dir = copyOf(t, b, "nocode");
    const Outcome o = runWorkload(dir, txns, "drop", "2", code);
    EXPECT_NE(o.run.out.find("crashmode c 2 -> 1 off"), std::string::npos) << o.run.out;
    EXPECT_FALSE(o.crashed);
    EXPECT_EQ(o.failedCall, "");
    EXPECT_EQ(o.committed, 3);
    const Walk w = walkIndexes(dir, b.desc);
    EXPECT_EQ(w.fault, "");
    EXPECT_EQ(w.rows, txns.back().after);
  }
}

uint32_t seedOf(uint32_t fallback) {
  const char* s = std::getenv("CRASHSWEEP_SEED");
  return s && *s ? uint32_t(std::strtoul(s, nullptr, 10)) : fallback;
}

TEST(CrashSweep, EveryCountedTryTransactionEndAndSomeRandomCrashesRecover) {
  sweep({12, 400, 5, 4, 60}, seedOf(20261214));
}

// A disk that writes 512-byte sectors: the power loss leaves the newest
// data block's write new in its first sectors (the header with its update
// counter) and old in the rest. Recovery must still give every returned
// commit whole. A sample of the tries; the soak takes many more.
TEST(CrashSweep, ABlockTornInsideByThePowerLossRecoversEveryCommit) {
  sweep({12, 400, 3, 2, 5}, seedOf(20261214), "split");
}

// The same with the newest log block's write torn inside: its count of
// used bytes new, the notes past the tear zeros or those of an earlier use
// of the cluster. That write was never flushed, so no returned commit
// rests on it: recovery ends the log at the last whole note.
TEST(CrashSweep, ALogBlockTornInsideByThePowerLossRecoversEveryCommit) {
  sweep({12, 400, 3, 2, 5}, seedOf(20261214), "splitlog");
}

// The probe's lines for an open that ended the log at a torn last block.
bool probeSaidTornEnd(const std::string& out) {
  return out.find(" msg 1 17727 ") != std::string::npos || out.find(" msg 1 17728 ") != std::string::npos;
}

// Crashes `first` in `dir` at try `n` under `loss1` (false, doing nothing
// more, when the run ends first); the next full open of a probe recovers
// it (what it found in `*w1`) and goes on with more transactions that
// crash at try `second` under `loss2`; then the installed executable
// recovers, and every returned commit must be there (`*tornEnds` counts
// the second recovery's torn-block ends).
bool crashTwice(const InstallTree& t, const Base& b, const std::vector<Txn>& first, uint32_t seed,
                const std::string& dir, int n, const std::string& loss1, int second, const std::string& loss2,
                Walk* w1, int* tornEnds = nullptr) {
  const Outcome o1 = runWorkload(dir, first, loss1, std::to_string(n));
  if (!o1.crashed) return false;
  // What the first run left: its returned commits, maybe the one in flight.
  Rows start = o1.committed == 0 ? b.rows : first[size_t(o1.committed) - 1].after;
  *w1 = walkIndexes(dir, b.desc);  // this open recovers the first crash
  EXPECT_EQ(w1->fault, "");
  if (w1->rows != start) {
    EXPECT_TRUE(o1.inFlight && w1->rows == first[size_t(o1.committed)].after) << dump(w1->rows);
    start = w1->rows;
  }
  if (::testing::Test::HasFailure()) return true;
  const std::vector<Txn> more = workload(seed + 1, 8, start, 5000);
  const Outcome o2 = runWorkload(dir, more, loss2, std::to_string(second));
  EXPECT_TRUE(o2.crashed) << o2.run.out;
  if (!o2.crashed) return true;
  Base b2 = b;
  b2.rows = start;
  recoverAndCheck(t, dir, b2, more, o2, "truncate bi", false, false, nullptr, tornEnds);
  return true;
}

// Twice in a row: the first crash is recovered by the next full open of a
// probe that goes on with more transactions and crashes again soon, while
// the log's reopened cluster still holds blocks of before the first crash;
// then the installed executable recovers.
TEST(CrashSweep, ACrashSoonAfterARecoveredCrashRecovers) {
  InstallTree t;
  const Base b = makeBase(t);
  ASSERT_FALSE(::testing::Test::HasFailure());
  const uint32_t seed = seedOf(77);
  const std::vector<Txn> first = workload(seed, 10, b.rows, 1000);
  for (int n : {3, 9, 20}) {
    for (int second : {2, 4, 7}) {
      SCOPED_TRACE("first crash at try " + std::to_string(n) + ", second at " + std::to_string(second));
      const std::string dir = copyOf(t, b, "twice" + std::to_string(n) + "_" + std::to_string(second));
      Walk w1;
      EXPECT_TRUE(crashTwice(t, b, first, seed, dir, n, "drop", second, "torn", &w1)) << "the first run did not crash";
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// The same with the log's newest block torn inside both times: the first
// recovery ends the log at the last whole note and cuts the block there;
// the log then takes more notes over the cut and, torn again, must still
// give the next recovery every returned commit, the second tear's end said
// as the first's was.
TEST(CrashSweep, ATornLogBlockAfterARecoveredTornLogBlockRecovers) {
  InstallTree t;
  const Base b = makeBase(t);
  ASSERT_FALSE(::testing::Test::HasFailure());
  const uint32_t seed = seedOf(78);
  const std::vector<Txn> first = workload(seed, 10, b.rows, 1000);
  int firstEnds = 0, secondEnds = 0;
  for (int n = 2; n <= 16; ++n) {
    for (int second : {2, 3, 5, 8}) {
      const std::string loss1 = lossOf(n, "splitlog", "");
      const std::string loss2 = second % 2 ? "splitlog first" : "splitlog " + std::to_string(second + n);
      SCOPED_TRACE("first crash at try " + std::to_string(n) + " " + loss1 + ", second at " +
                   std::to_string(second) + " " + loss2);
      const std::string dir = copyOf(t, b, "tornTwice" + std::to_string(n) + "_" + std::to_string(second));
      Walk w1;
      if (!crashTwice(t, b, first, seed, dir, n, loss1, second, loss2, &w1, &secondEnds)) break;
      if (probeSaidTornEnd(w1.raw)) ++firstEnds;
      if (::testing::Test::HasFailure()) return;
    }
  }
  std::cout << "torn ends: first recoveries " << firstEnds << ", second " << secondEnds << "\n";
  EXPECT_GT(firstEnds, 0);
  EXPECT_GT(secondEnds, 0);
}

// A recovery that ends the log at a torn last block and cuts the block
// there, cut short in turn by a power loss that tears its own newest log
// write: the next open must still give every returned commit.
TEST(CrashSweep, ARecoveryOfATornLogBlockCutShortByATornLogWriteRecovers) {
  InstallTree t;
  const Base b = makeBase(t);
  ASSERT_FALSE(::testing::Test::HasFailure());
  const uint32_t seed = seedOf(79);
  const std::vector<Txn> txns = workload(seed, 10, b.rows, 1000);
  int cutThenCrashed = 0;
  for (int n = 2; n <= 16; ++n) {
    const std::string loss1 = lossOf(n, "splitlog", "");
    // The open's tries from about 30 on fall in its redo's end, the cut and
    // the backout after it.
    for (int at : {32, 40, 48}) {
      const std::string loss2 = at % 2 ? "splitlog first" : "splitlog " + std::to_string(at + n);
      SCOPED_TRACE("crash at try " + std::to_string(n) + " " + loss1 + ", its recovery at try " + std::to_string(at) +
                   " " + loss2);
      const std::string dir = copyOf(t, b, "cutCrashed" + std::to_string(n) + "_" + std::to_string(at));
      const Outcome o = runWorkload(dir, txns, loss1, std::to_string(n));
      ASSERT_EQ(o.run.status, 0) << all(o.run);
      if (!o.crashed) break;
      const std::string script = "usedir " + dir + "\ncreate c\ndbinit c\ncallback c\nprivate c db single\n" +
                                 "powerloss " + loss2 + "\ncrashopen " + std::to_string(at) +
                                 "\nconnect c 0x3\ndisconnect c\ndelete c\n";
      const RunResult r = daktest::run(
          {kProbe}, {{"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}, {"BKCRASHNUMBER", "2718604429"}}, script,
          daktest::kHangMs);
      ASSERT_EQ(r.status, 0) << all(r);
      const bool cut = probeSaidTornEnd(r.out);
      const bool crashed = r.out.find("Forced crash before") != std::string::npos;
      if (cut && crashed) ++cutThenCrashed;
      // The executable's open recovers what is left (or finds the
      // database closed, when the crash came in the close).
      const RunResult last = daktest::run({t.exe(), "db", "-C", "truncate", "bi"}, t.env(), "", daktest::kHangMs, dir);
      ASSERT_EQ(last.status, 0) << all(last) << "\nthe recovery cut short:\n" << tail(r.out);
      const Walk w = walkIndexes(dir, b.desc);
      ASSERT_EQ(w.fault, "") << tail(r.out);
      const Rows committed = o.committed == 0 ? b.rows : txns[size_t(o.committed) - 1].after;
      const bool inFlightWhole =
          o.inFlight && size_t(o.committed) < txns.size() && w.rows == txns[size_t(o.committed)].after;
      ASSERT_TRUE(w.rows == committed || inFlightWhole)
          << dump(w.rows) << "\ncommitted " << dump(committed) << "\nthe recovery cut short:\n" << tail(r.out);
    }
  }
  std::cout << "recoveries that cut a torn block and crashed: " << cutThenCrashed << "\n";
  EXPECT_GT(cutThenCrashed, 0);
}

// The long soak (label soak, outside CI): every try, many random seeds.
TEST(CrashSweepSoak, DISABLED_EveryTryAndManyRandomCrashes) {
  const uint32_t seed = seedOf(uint32_t(std::chrono::system_clock::now().time_since_epoch().count()));
  ::testing::Test::RecordProperty("seed", std::to_string(seed));
  std::cout << "crash sweep soak seed " << seed << "\n";
  sweep({40, 100000, 1, 200, 3600}, seed);
}

// The soak of blocks torn inside: every other try, many random seeds.
TEST(CrashSweepSoak, DISABLED_ManyTriesWithABlockTornInside) {
  const uint32_t seed = seedOf(uint32_t(std::chrono::system_clock::now().time_since_epoch().count()));
  ::testing::Test::RecordProperty("seed", std::to_string(seed));
  std::cout << "crash sweep soak (blocks torn inside) seed " << seed << "\n";
  sweep({40, 100000, 2, 60, 900}, seed, "split");
}

// The soak of log blocks torn inside: every try, many random seeds.
TEST(TornLogSweepSoak, DISABLED_ALogBlockTornInsideRecoversEveryCommit) {
  const uint32_t seed = seedOf(uint32_t(std::chrono::system_clock::now().time_since_epoch().count()));
  ::testing::Test::RecordProperty("seed", std::to_string(seed));
  std::cout << "crash sweep soak (log blocks torn inside) seed " << seed << "\n";
  sweep({40, 100000, 1, 60, 900}, seed, "splitlog");
  if (::testing::Test::HasFailure()) return;
  sweep({200, 100000, 1, 60, 900, 16}, seed, "splitlog");
}

}  // namespace
