// The test support's bounded wait: a run that outlives its limit is ended,
// and the failure says what it was doing, so that a hang seen once in a long
// sweep can still be told apart afterwards.
#include <gtest/gtest.h>

#include <string>

#include "support/child.h"

// Its own namespace: the folder's test files are compiled as one unit.
namespace childwait_test {
namespace {

using daktest::RunResult;

TEST(ChildWait, ARunThatOutlivesItsLimitIsEndedWithItsStateSaid) {
  struct Case {
    const char* what;
    const char* script;
    const char* state;  // the run's own state when the limit came
  };
  // A run still sleeping; and one that has ended, whose output a process
  // it left behind still holds open.
  for (const Case& c : {Case{"asleep", "exec sleep 5", "State:\tS"},
                        Case{"ended, output held", "sleep 2 & exit 0", "State:\tZ"}}) {
    SCOPED_TRACE(c.what);
    const RunResult r = daktest::run({"/bin/sh", "-c", c.script}, {{"PATH", "/usr/bin:/bin"}}, "", 500);
    EXPECT_TRUE(r.timedOut);
    EXPECT_NE(r.err.find("outlived its time limit"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.state), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("wchan: "), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace childwait_test
