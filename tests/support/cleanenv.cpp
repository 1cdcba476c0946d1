// Test support, compiled into every test program: the program starts
// without the tool's own environment variables. A caller's DUZ naming a
// folder that is gone ended every case that finds the installation with
// status 2 and no word on the terminal (the message went to the captured
// output), and a DAKMSGS naming a file that is gone did the same. The
// tool's other variables reach the cases the same way. A case
// that wants one sets it itself, and the black-box cases give the installed
// program an environment of their own.
//
// Likewise the program starts with SIGINT and SIGQUIT at their default
// action. A shell without job control starts a command in the background
// with both ignored, and the tool's signal set-up takes an ignored SIGINT
// for a background start and keeps the interrupt class ignored: every case
// that sends an interrupt or quit signal to code forked from the test
// program then failed, or passed, by how the program was started. A case
// that wants a background start ignores SIGINT itself.
//
// In a coverage build every forked child starts its counters at zero. The
// death tests' children are forked inside the test framework, built
// without coverage: they started with the counts of the program up to the
// fork and wrote them again as their own, so each line the program ran
// before a death test was counted twice (more with more such tests).
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "runtime/coverage.h"

namespace {

// The message catalogue this build compiled: the support headers name it
// in DAKMSGS from their own initialisers, which may run before this one.
constexpr const char* kDaktestBuiltMessages = DAK_TEST_BINARY_DIR "/../dakmsgs";

const bool daktestToolVariablesCleared = [] {
  for (const char* name :
       {"DUZ", "DUZDB", "DAKPATH", "DAKMSGS", "DSLOGDIR", "UNIQUE_DSLOG", "DAKSTARTUP", "DAKCOLL",
        "DAKZDBOCODE", "DAKSIGTRACE", "DAKRLDEPEND", "UTTIMEADJUST", "BINPATHX",
        "RODAVEZI_RELATIVE", "BKCRASHNUMBER", "BKAIVERSIONNUMBER"}) {
    const char* value = std::getenv(name);
    if (value && std::strcmp(name, "DAKMSGS") == 0 && std::strcmp(value, kDaktestBuiltMessages) == 0)
      continue;
    ::unsetenv(name);
  }
  return true;
}();

void daktestChildCountsItself() { dak::utCoverageReset(); }

const bool daktestForkedChildCountsItself = [] {
  return ::pthread_atfork(nullptr, nullptr, &daktestChildCountsItself) == 0;
}();

const bool daktestInterruptSignalsDefault = [] {
  for (int sig : {SIGINT, SIGQUIT}) ::signal(sig, SIG_DFL);
  return true;
}();

}  // namespace
