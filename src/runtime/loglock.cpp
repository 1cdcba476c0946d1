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

std::atomic<bool> cutHeldHere{false};
// Set when a wait ran out: the appends then stop waiting for the lock.
std::atomic<bool> waitRanOut{false};
// The descriptor whose lock this thread's outermost bracket holds.
thread_local int heldFd = -1;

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
  int step = 1;
  for (;;) {
    const int rc = tryLock(fd, LOCK_EX);
    if (rc != EWOULDBLOCK) return rc;
    // The appends hold the shared lock only around a write: a refusal of
    // the exclusive one that a shared one would get is theirs, waited for;
    // one the shared lock gets too is another cut's.
    const int shared = tryShared(fd);
    if (shared != 0) return shared;
    // Given back before the pause, so that the appends are not held up.
    ::flock(fd, LOCK_UN);
    if (nowMs() > until) return EBUSY;
    pause(&step);
  }
}

void utLogCutHeld(bool held) { cutHeldHere.store(held); }

LogAppendLock::LogAppendLock(int fd) {
  if (fd < 0 || heldFd == fd || cutHeldHere.load()) return;
  int rc = tryShared(fd);
  if (rc == EWOULDBLOCK && !waitRanOut.load()) {
    const long long until = nowMs() + utLogLockWaitMs();
    int step = 1;
    while (rc == EWOULDBLOCK && nowMs() < until) {
      pause(&step);
      rc = tryShared(fd);
    }
    if (rc == EWOULDBLOCK) waitRanOut.store(true);
  }
  if (rc != 0) return;
  waitRanOut.store(false);
  fd_ = fd;
  heldFd = fd;
}

LogAppendLock::~LogAppendLock() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  heldFd = -1;
}

}  // namespace dak
