// The before-image log's cluster counter at its largest value. Every cluster
// the log opens takes the next counter (32 bits, signed, in each block
// header), and the counters order the ring for the readers and the ring
// repair of every open, so the counter may never wrap; only truncate bi
// starts it again. Here the counters of a closed database's log are moved
// up near the limit, then a workload runs into it and dies there; the
// installed executable's recovery, truncate bi and a second workload must
// keep every commit (the test's model, both indexes' walks).
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "blackbox/crashsweep.h"
#include "support/child.h"

namespace logcounter {

using namespace crashsweep;

constexpr std::streamoff kBiBlock = 16384;  // -biblocksize 16: one block a cluster
// Where ordinary work stops: the last counters are kept for recovery.
constexpr long long kStopAt = INT32_MAX - (1LL << 24);

long long highestCounter(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  long long highest = 0;
  for (std::streamoff at = kBiBlock;; at += kBiBlock) {
    int32_t c;
    f.seekg(at + 8);
    if (!f.read(reinterpret_cast<char*>(&c), 4)) break;
    highest = std::max<long long>(highest, c);
  }
  return highest;
}

// Raises the counter of every block of the log that has one (0, never used,
// and -1, being opened, stay) by `by`: the ring's order is kept.
void raiseCounters(const std::string& path, int32_t by) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  ASSERT_TRUE(f.is_open()) << path;
  for (std::streamoff at = kBiBlock;; at += kBiBlock) {
    int32_t c;
    f.seekg(at + 8);
    if (!f.read(reinterpret_cast<char*>(&c), 4)) break;
    if (c <= 0) continue;
    c += by;
    f.seekp(at + 8);
    f.write(reinterpret_cast<const char*>(&c), 4);
  }
}

// A workload that opens far more clusters than are left before the stop
// ends in it (17547), whether the log is just below the stop or already
// past it, near the largest counter, where a counter that wrapped left the
// next recovery to start redo at the wrong cluster (873 at every open):
// every commit that returned is kept, the transaction in flight goes. truncate bi recovers (its clusters
// may pass the stop) and starts the counter again, and the database takes
// the next workload.
TEST(LogCounter, TheClusterCounterStopsBeforeItWrapsAndTruncateStartsItAgain) {
  struct Case {
    const char* name;
    long long highest;  // the log's highest counter when the workload starts
  } cases[] = {{"two clusters before the stop", kStopAt - 2},
               {"eight clusters before the largest counter", INT32_MAX - 8LL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallTree t;
    Base b = makeBase(t);
    ASSERT_FALSE(HasFailure());
    const RunResult small = daktest::run({t.exe(), "db", "-C", "truncate", "bi", "-bi", "16", "-biblocksize", "16"},
                                         t.env(), "", daktest::kHangMs, b.dir);
    ASSERT_EQ(small.status, 0) << all(small);
    const std::string bi = b.dir + "/db.b1";

    const std::vector<Txn> first = workload(11, 60, b.rows, 1000);
    const Outcome o1 = runWorkload(b.dir, first, "", "");
    ASSERT_EQ(o1.run.status, 0) << all(o1.run);
    ASSERT_EQ(o1.committed, 60) << tail(o1.run.out);
    const long long before = highestCounter(bi);
    ASSERT_GT(before, 1);
    raiseCounters(bi, static_cast<int32_t>(c.highest - before));
    ASSERT_EQ(highestCounter(bi), c.highest);

    Base b2 = b;
    b2.rows = first.back().after;
    const std::vector<Txn> second = workload(12, 400, b2.rows, 5000);
    // Armed to die at its 1000th write try, with what it had not synced
    // lost: well past the largest counter when nothing stops it first.
    const Outcome o2 = runWorkload(b.dir, second, "drop", "1000");
    // The stop ends the probe as a shutdown does, before the workload's end.
    const size_t stop = o2.run.out.find("msg 1 17547 ");
    EXPECT_NE(stop, std::string::npos) << tail(o2.run.out);
    EXPECT_GT(o2.committed, 0) << tail(o2.run.out);
    EXPECT_LT(o2.committed, 400) << tail(o2.run.out);
    // Every call after it is refused: the database is shut down.
    EXPECT_NE(o2.run.out.find("-> -20031", stop), std::string::npos) << tail(o2.run.out);
    EXPECT_LE(highestCounter(bi), std::max(kStopAt, c.highest + 1));
    EXPECT_GT(highestCounter(bi), 0);

    // Recovery and truncation through the installed executable, a second
    // open without recovery, the rows against the model.
    recoverAndCheck(t, b.dir, b2, second, o2, "truncate bi");
    ASSERT_FALSE(HasFailure());

    // The counter starts again: a workload runs whole and keeps its rows.
    Base b3 = b;
    b3.rows = o2.committed ? second[size_t(o2.committed) - 1].after : b2.rows;
    const std::vector<Txn> third = workload(13, 200, b3.rows, 9000);
    const Outcome o3 = runWorkload(b.dir, third, "", "");
    EXPECT_EQ(o3.run.status, 0) << all(o3.run);
    EXPECT_EQ(o3.committed, 200) << tail(o3.run.out);
    EXPECT_GT(highestCounter(bi), 0);
    EXPECT_LT(highestCounter(bi), 1000);
    const Walk w = walkIndexes(b.dir, b.desc);
    EXPECT_EQ(w.fault, "");
    EXPECT_EQ(dump(w.rows), dump(third.back().after));
  }
}

}  // namespace logcounter

namespace blockcounter {

using namespace crashsweep;

constexpr std::streamoff kBlock = 4096;  // the base's block size
constexpr size_t kUpdctrAt = 12;          // bk_updctr, little-endian on disk

uint32_t getLE32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

void putLE32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}

// The update counters of the data area's used blocks, by extent and
// offset (a counter of 0 is a block never written); with `to`, each is
// first set to it. A block's counter is its own: a truncated log's notes
// name none of them.
using Counters = std::map<std::pair<std::string, std::streamoff>, uint32_t>;
Counters dataCounters(const std::string& dir, const uint32_t* to = nullptr) {
  Counters seen;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("db_7.d", 0) != 0) continue;
    std::fstream f(e.path(), std::ios::binary | std::ios::in | std::ios::out);
    EXPECT_TRUE(f.is_open()) << e.path();
    char c[4];
    for (std::streamoff at = kBlock;; at += kBlock) {
      f.seekg(at + std::streamoff(kUpdctrAt));
      if (!f.read(c, 4)) break;
      if (getLE32(c) == 0) continue;
      if (to) {
        putLE32(c, *to);
        f.seekp(at + std::streamoff(kUpdctrAt));
        f.write(c, 4);
      }
      seen[{name, at}] = getLE32(c);
    }
  }
  return seen;
}

// A block's update counter is raised at every change without a limit, so a
// busy block passes the sign (2^31) and wraps to 0 in its life; redo orders
// its counter against each note's as serial numbers. Here the data area's
// counters start just below the sign, just below the wrap, or low, then a
// workload that crosses them dies at a write try with its unsynced writes
// lost: the installed executable's recovery must give every commit that
// returned (the model), with no note of a crossed block skipped.
TEST(BlockCounter, RedoAcrossTheSignAndTheWrapOfABlockUpdateCounter) {
  struct Case {
    const char* name;
    uint32_t start;
    uint32_t lo, hi;  // a raised block's counter here after the run crossed
  } cases[] = {{"low: the control", 0x100u, 0x101u, 0x7FFFFFFFu},
               {"below the sign", 0x7FFFFFF0u, 0x80000000u, 0xFFFFFFFFu},
               {"below the wrap", 0xFFFFFFF0u, 0u, 0x7FFFFFFFu}};
  InstallTree t;
  const Base b = makeBase(t);
  ASSERT_FALSE(HasFailure());
  const RunResult tr = daktest::run({t.exe(), "db", "-C", "truncate", "bi"}, t.env(), "", daktest::kHangMs, b.dir);
  ASSERT_EQ(tr.status, 0) << all(tr);
  const std::vector<Txn> txns = workload(21, 300, b.rows, 1000);
  // Write tries spread over the workload, so that the crossing falls in
  // what the blocks on disk held at the crash or in what redo brings back.
  for (const Case& c : cases) {
    for (const char* at : {"250", "450", "600"}) {
      SCOPED_TRACE(std::string(c.name) + ", crash at write try " + at);
      const std::string dir = copyOf(t, b, c.name);
      const Counters raised = dataCounters(dir, &c.start);
      ASSERT_GT(raised.size(), 2u);
      const Outcome o = runWorkload(dir, txns, "drop", at);
      ASSERT_TRUE(o.crashed) << tail(o.run.out);
      ASSERT_GT(o.committed, 20) << tail(o.run.out);
      recoverAndCheck(t, dir, b, txns, o, "truncate bi");
      // A block the workload changed most went past the sign or the wrap (or,
      // for the control, merely up), so the notes redone above crossed it.
      const Counters after = dataCounters(dir);
      int crossed = 0;
      for (const auto& [where, ctr] : raised) {
        const auto it = after.find(where);
        if (it != after.end() && it->second >= c.lo && it->second <= c.hi) ++crossed;
      }
      EXPECT_GT(crossed, 0);
    }
  }
}

}  // namespace blockcounter
