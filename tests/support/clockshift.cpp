// A wall clock moved for black-box tests, loaded into the installed
// executable with LD_PRELOAD: every reading the process takes through
// time, gettimeofday and clock_gettime(CLOCK_REALTIME...) is moved by the
// signed seconds of DAKTEST_CLOCK_SHIFT, as a clock set forward or back
// would move it. The monotonic clocks are left alone, as a real clock
// change leaves them. Nothing else of the process changes.
// DAKTEST_CLOCK_AT, when set, holds the wall clock instead at that many
// seconds since the epoch (every reading gives that second exactly), so that
// two runs stamp their files alike.
#include <dlfcn.h>
#include <sys/time.h>
#include <time.h>

#include <cstdlib>

namespace {

long long shift() {
  static const long long seconds = [] {
    const char* v = std::getenv("DAKTEST_CLOCK_SHIFT");
    return v ? std::strtoll(v, nullptr, 10) : 0LL;
  }();
  return seconds;
}

// The held second, or -1 when the clock moves.
long long heldAt() {
  static const long long at = [] {
    const char* v = std::getenv("DAKTEST_CLOCK_AT");
    return v ? std::strtoll(v, nullptr, 10) : -1LL;
  }();
  return at;
}

bool wallClock(clockid_t id) { return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE; }

using ClockGettime = int (*)(clockid_t, struct timespec*);
using GetTimeOfDay = int (*)(struct timeval*, void*);

}  // namespace

extern "C" {

int clock_gettime(clockid_t id, struct timespec* ts) {
  static const auto real = reinterpret_cast<ClockGettime>(::dlsym(RTLD_NEXT, "clock_gettime"));
  const int rc = real(id, ts);
  if (rc == 0 && wallClock(id)) {
    if (heldAt() >= 0) {
      ts->tv_sec = static_cast<time_t>(heldAt());
      ts->tv_nsec = 0;
    } else {
      ts->tv_sec += static_cast<time_t>(shift());
    }
  }
  return rc;
}

int gettimeofday(struct timeval* tv, void* tz) {
  static const auto real = reinterpret_cast<GetTimeOfDay>(::dlsym(RTLD_NEXT, "gettimeofday"));
  const int rc = real(tv, tz);
  if (rc == 0) {
    if (heldAt() >= 0) {
      tv->tv_sec = static_cast<time_t>(heldAt());
      tv->tv_usec = 0;
    } else {
      tv->tv_sec += static_cast<time_t>(shift());
    }
  }
  return rc;
}

time_t time(time_t* out) {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (out) *out = ts.tv_sec;
  return ts.tv_sec;
}

}  // extern "C"
