// The coverage build's counters (cmake -DDAK_COVERAGE=ON): the process
// ends through _exit, which skips the exit handlers that write them, so the
// roads out call utCoverageDump first, except a signal-driven exit (the
// writer is not safe inside a handler: the interrupted code may be in it).
// The counters' writer is a weak reference, null (and nothing done) in
// every build without coverage.
#pragma once

extern "C" void __gcov_dump(void) __attribute__((weak));
extern "C" void __gcov_reset(void) __attribute__((weak));

namespace dak {

inline void utCoverageDump() {
  if (__gcov_dump) __gcov_dump();
}

// Sets the counters to zero: for a forked child, whose counters start as
// its parent's. A fork the compiler saw does so itself; one made inside a
// library built without coverage (a test framework's) does not, and the
// child would write its parent's counts a second time.
inline void utCoverageReset() {
  if (__gcov_reset) __gcov_reset();
}

}  // namespace dak
