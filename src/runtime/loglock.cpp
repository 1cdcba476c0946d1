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

// 0 taken, EWOULDBLOCK held by a cut, another errno when the lock cannot
// be had at all.
int tryShared(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) return 0;
    if (errno != EINTR) return errno == EAGAIN ? EWOULDBLOCK : errno;
  }
}

}  // namespace

int utLogLockWaitMs() {
#ifdef DAK_TEST_SEAMS
  static const int ms = utTestHoldAt("DAKTESTLOGWAITMS");
  if (ms > 0) return ms;
#endif
  return kWaitMs;
}

void utLogLockPause(int* step) {
  // nanosleep: safe where a signal handler logs, as the lock calls are.
  const struct timespec pause {0, static_cast<long>(*step) * 1000000L};
  ::nanosleep(&pause, nullptr);
  if (*step < kLongestStepMs) *step *= 2;
}

void utLogCutHeld(bool held) { cutHeldHere.store(held); }

LogAppendLock::LogAppendLock(int fd) {
  if (fd < 0 || heldFd == fd || cutHeldHere.load()) return;
  int rc = tryShared(fd);
  if (rc == EWOULDBLOCK && !waitRanOut.load()) {
    const long long until = nowMs() + utLogLockWaitMs();
    int step = 1;
    while (rc == EWOULDBLOCK && nowMs() < until) {
      utLogLockPause(&step);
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
