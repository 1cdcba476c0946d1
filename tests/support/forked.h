// Test support: running a piece of the test process in a forked child and
// collecting how it ended and what it wrote. For code that ends the process
// (fatal messages, exit paths, signals) or changes process-wide state
// (limits, descriptors, user ids) the test process must keep.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "runtime/coverage.h"

namespace daktest {

// How a forked child ended and what it left on its output streams.
struct ForkedEnd {
  int status = -1;   // exit status, -1 when a signal ended it (or no child ran)
  int signal = 0;    // the signal that ended it, else 0
  pid_t pid = -1;    // the child's process id, -1 when the fork failed
  std::string out;   // standard output; with standard error unless `splitErr`
  std::string err;   // standard error when `splitErr`, else empty
};

struct ForkOptions {
  std::string cwd;        // the child's working directory; empty: unchanged
  bool splitErr = false;  // keep standard error apart from standard output
};

// Runs `fn` in a forked child and waits for it. A child that returns from
// `fn` flushes its streams and exits 0; one that cannot enter `cwd` exits 99,
// one that `fn` leaves by an exception exits 98.
// The output is collected in files outside `cwd`, so the child's directory
// holds only what the code under test wrote, and a process the child leaves
// behind cannot hold up the collection.
ForkedEnd forkChild(const std::function<void()>& fn, const ForkOptions& options = {});

// Ends a forked child at once, as _exit does, but lets a coverage build
// write its counters first (in any other build it is _exit alone): a child
// that ran the code under test would otherwise leave its lines uncounted.
// Not for a signal handler, where the counters' writer is not safe.
[[noreturn]] inline void childExit(int status) {
  dak::utCoverageDump();
  ::_exit(status);
}

}  // namespace daktest

// A check inside a forked child: on failure, says where and ends the child
// with status 1.
#define CHILD_CHECK(cond)                                                   \
  do {                                                                      \
    if (!(cond)) {                                                          \
      std::printf("CHILD_CHECK failed at line %d: %s\n", __LINE__, #cond); \
      std::fflush(stdout);                                                  \
      daktest::childExit(1);                                                \
    }                                                                       \
  } while (0)
