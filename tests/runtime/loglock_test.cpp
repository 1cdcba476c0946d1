// The shared lock of a log's appends against daklog's exclusive one: an
// append waits for a cut held through another description of the file,
// never for its own process's cut, never twice on one descriptor, and
// never without end.
#include "runtime/loglock.h"

#include "runtime/fileio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "support/insyscall.h"

// Its own namespace: the folder's test files are compiled as one unit.
namespace loglock_test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using dak::LogAppendLock;

long long msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The bound of a wait in these tests: far longer than any wait that ends
// by a release, so that a slow machine never runs one out, and short
// enough for the waits that must run it out.
constexpr int kBoundMs = 10000;
// The moment an exclusive lock is taken for a take-back's, not another
// cut's: long enough that a release the test makes within it stays within
// it however slow the machine.
constexpr int kTakeBackMs = 3000;

// Lets go of `fd` from another thread once the calling thread sleeps
// between its tries (it has met the lock and waits), and says whether the
// release came before the caller got the lock.
class ReleaseWhenWaiting {
 public:
  explicit ReleaseWhenWaiting(int fd)
      : task_("/proc/self/task/" + std::to_string(::gettid())), thread_([this, fd] {
          // Looked for in short spells, so that a caller that never waits
          // (and has stopped looking) is not held up to the hang bound.
          const auto bound = Clock::now() + std::chrono::milliseconds(daktest::kHangMs);
          while (!done_ && Clock::now() < bound) {
            if (!daktest::waitInSyscall(task_, SYS_clock_nanosleep, 100)) continue;
            released_ = true;
            break;
          }
          ::flock(fd, LOCK_UN);
        }) {}
  ~ReleaseWhenWaiting() { join(); }
  void join() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool released() const { return released_; }

 private:
  const std::string task_;
  std::atomic<bool> done_{false}, released_{false};
  std::thread thread_;
};

// Two descriptions of one log: `cut` as daklog holds it, `append` as a
// writer appends through it. The bound of the wait is kBoundMs (the test
// build reads it once, before the first wait).
class LogLock : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("DAKTESTLOGWAITMS", std::to_string(kBoundMs).c_str(), 1);
    ::setenv("DAKTESTLOGTAKEBACKMS", std::to_string(kTakeBackMs).c_str(), 1);
    path_ = (fs::temp_directory_path() / ("loglock_test." + std::to_string(::getpid()) + ".lg")).string();
    cut = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    append = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(cut, 0);
    ASSERT_GE(append, 0);
    ASSERT_EQ(dak::utLogLockWaitMs(), kBoundMs);
  }
  void TearDown() override {
    dak::utLogCutHeld(false);
    if (cut >= 0) ::close(cut);
    if (append >= 0) ::close(append);
    fs::remove(path_);
  }
  // Whether a cut could take the exclusive lock now (given back at once).
  bool cutCouldLock() const {
    if (::flock(cut, LOCK_EX | LOCK_NB) != 0) return false;
    ::flock(cut, LOCK_UN);
    return true;
  }

  std::string path_;
  int cut = -1;
  int append = -1;
};

// An append while a cut holds the file waits for the cut's end, then
// holds the shared lock for its write, which keeps the next cut out.
TEST_F(LogLock, AnAppendWaitsForTheCutAndKeepsTheNextOneOut) {
  ASSERT_EQ(::flock(cut, LOCK_EX), 0);
  {
    ReleaseWhenWaiting ends(cut);
    const LogAppendLock ordered(append);
    const bool afterTheCut = ends.released();
    ends.join();
    EXPECT_TRUE(ordered.held());
    EXPECT_TRUE(afterTheCut) << "the append did not wait for the cut";
    EXPECT_FALSE(cutCouldLock()) << "a cut could start inside the append";
  }
  EXPECT_TRUE(cutCouldLock()) << "the append kept its lock";
}

// The process's own cut: its lines (the start mark, through another
// description of the same file) take no lock and wait for nothing.
TEST_F(LogLock, TheProcesssOwnCutIsNotWaitedFor) {
  ASSERT_EQ(::flock(cut, LOCK_EX), 0);
  dak::utLogCutHeld(true);
  const auto start = Clock::now();
  {
    const LogAppendLock ordered(append);
    EXPECT_FALSE(ordered.held());
  }
  EXPECT_LT(msSince(start), kBoundMs / 2) << "the append waited for its own process's cut";
  dak::utLogCutHeld(false);
  ::flock(cut, LOCK_UN);
  const LogAppendLock ordered(append);
  EXPECT_TRUE(ordered.held());
}

// A line logged from inside an append (a message about its failed write,
// through the same writer) neither waits nor gives the outer lock back.
TEST_F(LogLock, ANestedAppendLeavesTheOuterLockHeld) {
  const LogAppendLock outer(append);
  ASSERT_TRUE(outer.held());
  {
    const LogAppendLock inner(append);
    EXPECT_FALSE(inner.held());
  }
  EXPECT_FALSE(cutCouldLock()) << "the inner bracket gave the outer lock back";
}

// An append through one log nested in an append through another (a line
// of one log written while a line of another is): when the inner one ends
// the outer still holds its lock, and a take-back through the outer then
// gives it back shared, so that a cut still waits for the outer's writes.
TEST_F(LogLock, AnAppendToAnotherLogLeavesTheOuterLockHeld) {
  const std::string otherPath = path_ + ".other";
  const int other = ::open(otherPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  {
    const LogAppendLock outer(append);
    ASSERT_TRUE(outer.held());
    {
      const LogAppendLock inner(other);
      EXPECT_TRUE(inner.held());
      const LogAppendLock again(append);
      EXPECT_FALSE(again.held()) << "the outer bracket already holds it";
    }
    EXPECT_FALSE(cutCouldLock()) << "the inner brackets gave the outer lock back";
    ASSERT_EQ(::write(append, "abc", 3), 3);
    EXPECT_EQ(dak::utTakeBackAppend(append, 3), 0);
    EXPECT_FALSE(cutCouldLock()) << "the take-back gave the outer lock up";
  }
  EXPECT_TRUE(cutCouldLock());
  ::close(other);
  fs::remove(otherPath);
}

// A cut that does not end (a stopped daklog): the first append waits the
// bound and writes unlocked; the next ones do not wait again while the cut
// holds; once it is gone an append locks again, and after that a later
// cut is waited for again.
TEST_F(LogLock, AStoppedCutIsWaitedForOnce) {
  ASSERT_EQ(::flock(cut, LOCK_EX), 0);
  auto start = Clock::now();
  {
    const LogAppendLock first(append);
    EXPECT_FALSE(first.held());
  }
  EXPECT_GE(msSince(start), kBoundMs - 100);
  start = Clock::now();
  {
    const LogAppendLock next(append);
    EXPECT_FALSE(next.held());
  }
  EXPECT_LT(msSince(start), kBoundMs / 2) << "the next append waited again";
  ::flock(cut, LOCK_UN);
  {
    const LogAppendLock free(append);
    EXPECT_TRUE(free.held());
  }
  ASSERT_EQ(::flock(cut, LOCK_EX), 0);
  ReleaseWhenWaiting ends(cut);
  const LogAppendLock again(append);
  const bool afterTheCut = ends.released();
  ends.join();
  EXPECT_TRUE(again.held());
  EXPECT_TRUE(afterTheCut) << "the later cut was not waited for";
}


// daklog's cut takes the exclusive lock once no append holds the file: an
// append that ends within the bound is waited for; one that does not end
// makes the cut give up after the bound with no lock left on its
// description, so that the appends after it are not kept out.
TEST_F(LogLock, ACutWaitsForAppendsAndGivesUpHoldingNothing) {
  EXPECT_EQ(dak::utLogLockForCut(cut), 0);
  EXPECT_NE(::flock(append, LOCK_SH | LOCK_NB), 0) << "an append could start inside the cut";
  ::flock(cut, LOCK_UN);

  ASSERT_EQ(::flock(append, LOCK_SH), 0);
  {
    ReleaseWhenWaiting ends(append);
    EXPECT_EQ(dak::utLogLockForCut(cut), 0);
    const bool afterTheAppend = ends.released();
    ends.join();
    EXPECT_TRUE(afterTheAppend) << "the cut did not wait for the append";
  }
  ::flock(cut, LOCK_UN);

  ASSERT_EQ(::flock(append, LOCK_SH), 0);
  const auto start = Clock::now();
  EXPECT_EQ(dak::utLogLockForCut(cut), EBUSY);
  EXPECT_GE(msSince(start), kBoundMs - 100);
  ::flock(append, LOCK_UN);
  EXPECT_EQ(::flock(append, LOCK_EX | LOCK_NB), 0) << "the cut kept a lock after giving up";
  ::flock(append, LOCK_UN);
}

// An append taking back the part of a line a full disk cut short holds
// the exclusive lock for a moment: a cut that meets it waits, and is not
// told that another cut runs; an exclusive lock that stays is another
// cut's, said well before the bound.
TEST_F(LogLock, ACutWaitsOutATakeBackButNotAnotherCut) {
  const int other = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  {
    // Let go as soon as the cut pauses: inside the moment a take-back is
    // given.
    ReleaseWhenWaiting ends(other);
    EXPECT_EQ(dak::utLogLockForCut(cut), 0);
    const bool afterTheTakeBack = ends.released();
    ends.join();
    EXPECT_TRUE(afterTheTakeBack);
  }
  ::flock(cut, LOCK_UN);

  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  const auto start = Clock::now();
  EXPECT_EQ(dak::utLogLockForCut(cut), EWOULDBLOCK);
  EXPECT_GE(msSince(start), kTakeBackMs - 100);
  EXPECT_LT(msSince(start), kBoundMs) << "another cut was said only at the bound";
  ::close(other);
}

// A take-back looks at the file's end and cuts only while the appends are
// held off: during this process's own cut it goes ahead (the cut holds
// them off), while another process's cut holds the file past the bound the
// bytes stay, and afterwards the appends' shared lock is free again.
TEST_F(LogLock, ATakeBackCutsOnlyWithTheAppendsHeldOff) {
  auto appended = [this](const char* bytes) {
    return ::write(append, bytes, std::strlen(bytes)) == static_cast<ssize_t>(std::strlen(bytes));
  };
  auto content = [this] {
    std::string s(64, '\0');
    const ssize_t n = ::pread(cut, s.data(), s.size(), 0);
    s.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return s;
  };
  ASSERT_TRUE(appended("line\n"));
  ASSERT_EQ(::flock(cut, LOCK_EX), 0);
  dak::utLogCutHeld(true);
  ASSERT_TRUE(appended("abc"));
  EXPECT_EQ(dak::utTakeBackAppend(append, 3), 0);
  EXPECT_EQ(content(), "line\n");
  dak::utLogCutHeld(false);

  ASSERT_TRUE(appended("abc"));
  const auto start = Clock::now();
  EXPECT_EQ(dak::utTakeBackAppend(append, 3), -1);
  EXPECT_GE(msSince(start), kBoundMs - 100);
  EXPECT_EQ(content(), "line\nabc");
  ::flock(cut, LOCK_UN);
  EXPECT_EQ(dak::utTakeBackAppend(append, 3), 0);
  EXPECT_EQ(content(), "line\n");
  EXPECT_TRUE(cutCouldLock()) << "the take-back kept a lock";
}

}  // namespace
}  // namespace loglock_test
