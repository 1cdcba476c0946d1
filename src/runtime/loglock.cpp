// The shared flock of a database log's appends (see loglock.h).
#include "runtime/loglock.h"

#include <sys/file.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "runtime/testhold.h"

namespace dak {

namespace {

constexpr int kWaitMs = 5000;
constexpr int kLongestStepMs = 16;
// Longer than an append's take-back holds the exclusive lock.
constexpr int kTakeBackMs = 200;

std::atomic<bool> cutHeldHere{false};
// Set when a wait ran out: the appends then stop waiting for the lock.
std::atomic<bool> waitRanOut{false};
// The descriptors whose shared lock this thread's open brackets hold, the
// innermost last: an append to one log may be nested in one to another (a
// line about the first written to the second), and each bracket's end
// must leave the outer ones' locks as they were.
constexpr int kMaxNested = 8;
thread_local int heldFds[kMaxNested];
thread_local int heldCount = 0;

bool heldHere(int fd) {
  for (int i = 0; i < heldCount; ++i)
    if (heldFds[i] == fd) return true;
  return false;
}

void forgetHeld(int fd) {
  for (int i = heldCount - 1; i >= 0; --i) {
    if (heldFds[i] != fd) continue;
    for (int j = i + 1; j < heldCount; ++j) heldFds[j - 1] = heldFds[j];
    --heldCount;
    return;
  }
}

long long nowMs() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// 0 taken, EWOULDBLOCK held by another description, another errno when
// the lock cannot be had at all.
int tryLock(int fd, int how) {
  for (;;) {
    if (::flock(fd, how | LOCK_NB) == 0) return 0;
    if (errno != EINTR) return errno == EAGAIN ? EWOULDBLOCK : errno;
  }
}

int tryShared(int fd) { return tryLock(fd, LOCK_SH); }

// Waits one step of a lock poll: `step` is the pause in milliseconds,
// doubled up to kLongestStepMs on every call.
void pause(int* step) {
  // nanosleep: safe where a signal handler logs, as the lock calls are.
  const struct timespec ts {0, static_cast<long>(*step) * 1000000L};
  ::nanosleep(&ts, nullptr);
  if (*step < kLongestStepMs) *step *= 2;
}

// How long an exclusive lock is taken for a take-back's before it counts as
// another cut's: kTakeBackMs (a test build's DAKTESTLOGTAKEBACKMS=N makes it
// N, so that a test's release within it is certain on a loaded machine).
int takeBackMs() {
#ifdef DAK_TEST_SEAMS
  static const int ms = utTestHoldAt("DAKTESTLOGTAKEBACKMS");
  if (ms > 0) return ms;
#endif
  return kTakeBackMs;
}

}  // namespace

int utLogLockWaitMs() {
#ifdef DAK_TEST_SEAMS
  static const int ms = utTestHoldAt("DAKTESTLOGWAITMS");
  if (ms > 0) return ms;
#endif
  return kWaitMs;
}

int utLogLockForCut(int fd) {
  const long long until = nowMs() + utLogLockWaitMs();
  long long exclusiveSince = -1;
  int step = 1;
  for (;;) {
    const int rc = tryLock(fd, LOCK_EX);
    if (rc != EWOULDBLOCK) return rc;
    // The appends hold the shared lock only around a write: a refusal of
    // the exclusive one that a shared one would get is theirs, waited for;
    // one the shared lock gets too is another cut's, unless it passes at
    // once (an append taking back the part of a line a full disk cut
    // short holds the exclusive lock for a moment).
    const int shared = tryShared(fd);
    if (shared == 0) {
      // Given back before the pause, so that the appends are not held up.
      ::flock(fd, LOCK_UN);
      exclusiveSince = -1;
    } else if (shared != EWOULDBLOCK) {
      return shared;
    } else if (exclusiveSince < 0) {
      exclusiveSince = nowMs();
    } else if (nowMs() - exclusiveSince >= takeBackMs()) {
      return EWOULDBLOCK;
    }
    if (nowMs() > until) return exclusiveSince < 0 ? EBUSY : EWOULDBLOCK;
    pause(&step);
  }
}

void utLogCutHeld(bool held) { cutHeldHere.store(held); }

namespace {

// Takes the lock `how` on `fd` as an append waits for it: at most the bound
// while another description holds a conflicting one, and, once a wait ran
// out in this process, not at all until the lock is found free. 0 taken,
// else as tryLock.
int lockAsAnAppend(int fd, int how) {
  int rc = tryLock(fd, how);
  if (rc == EWOULDBLOCK && !waitRanOut.load()) {
    const long long until = nowMs() + utLogLockWaitMs();
    int step = 1;
    while (rc == EWOULDBLOCK && nowMs() < until) {
      pause(&step);
      rc = tryLock(fd, how);
    }
    if (rc == EWOULDBLOCK) waitRanOut.store(true);
  }
  if (rc == 0) waitRanOut.store(false);
  return rc;
}

}  // namespace

LogAppendLock::LogAppendLock(int fd) {
  if (fd < 0 || heldHere(fd) || heldCount == kMaxNested || cutHeldHere.load()) return;
  if (lockAsAnAppend(fd, LOCK_SH) != 0) return;
  fd_ = fd;
  heldFds[heldCount++] = fd;
}

LogAppendsHeldOff::LogAppendsHeldOff(int fd) {
  if (fd < 0) return;
  if (cutHeldHere.load()) {
    held_ = true;
    return;
  }
  // A conversion gives the shared lock up before it waits: the other
  // appends finish their writes meanwhile, and the look at the end that
  // follows sees them.
  shared_ = heldHere(fd);
  if (lockAsAnAppend(fd, LOCK_EX) == 0) {
    held_ = true;
    fd_ = fd;
  } else if (shared_) {
    // The conversion let go of the shared lock even though it failed.
    if (lockAsAnAppend(fd, LOCK_SH) != 0) forgetHeld(fd);
  }
}

LogAppendsHeldOff::~LogAppendsHeldOff() {
  if (fd_ < 0) return;
  if (!shared_) {
    ::flock(fd_, LOCK_UN);
    return;
  }
  // The outer append bracket goes on holding the shared lock; when a cut
  // took the file in between, the rest of its writes go unlocked.
  if (lockAsAnAppend(fd_, LOCK_SH) != 0) forgetHeld(fd_);
}

LogAppendLock::~LogAppendLock() {
  if (fd_ < 0) return;
  // Given back only while still held: a take-back that could not take it
  // again left the rest of the writes unlocked.
  if (heldHere(fd_)) ::flock(fd_, LOCK_UN);
  forgetHeld(fd_);
}

}  // namespace dak
