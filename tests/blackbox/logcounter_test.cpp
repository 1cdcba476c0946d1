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
                                         t.env(), "", 60000, b.dir);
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
