// The exit path, each case in a forked child: the status modulo 256, the
// re-entry guard (a nested exit through the uninitialise hook, more than 10
// deep, ends with status 2), the memory checker's report at exit, the
// commit message, the hook's two phases, and a fatal message's core written
// by a copy of the process while the process itself exits with status 2.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <csetjmp>
#include <cstdio>
#include <string>

#include "driver/options/argglobals.h"
#include "driver/drglobals.h"
#include "driver/drexit.h"
#include "runtime/msg/msg.h"
#include "runtime/msg/procflags.h"
#include "runtime/alloc.h"
#include "runtime/memcheck.h"
#include "../runtime/forkrun.h"
#include "support/child.h"

using namespace dak;
using daktest::Forked;
using daktest::runForked;

namespace {

// Each call of the hook prints its phase and the exit depth.
void recordPhase(int phase, int sig) {
  std::printf("phase %d depth %d sig %d\n", phase, drexitng, sig);
  std::fflush(stdout);
}

// A hook that enters the exit path again, as a fatal failure inside an
// exit step would.
void reenter(int phase, int) {
  if (phase != 1) return;
  std::printf("enter %d\n", drexitng);
  std::fflush(stdout);
  drexit(kExitNormal, 0);
}

}  // namespace

// A result that is not 0 never leaves as 0: one whose low 8 bits are all
// zero (256, 512, -256, INT_MIN) would tell a script the command succeeded,
// so it leaves as 2, the status of a failure.
TEST(DrExit, StatusIsTakenModulo256) {
  struct Case {
    int given;
    int expected;
  } cases[] = {{0, 0},      {4, 4},       {255, 255}, {256, 2},     {512, 2},
               {258, 2},    {257, 1},     {-1, 255},  {-256, 2},    {INT_MIN, 2},
               {0x10000, 2}, {INT_MAX, 255}};
  for (const Case& c : cases) {
    Forked r = runForked([&] { drexit(kExitNormal, c.given); });
    EXPECT_EQ(r.status, c.expected) << c.given << ": " << r.out;
  }
}

TEST(DrExit, HookRunsAtStartAndAfterTheRelease) {
  Forked r = runForked([] {
    drUninitializeCB = &recordPhase;
    drexit(kExitNormal, 3);
  });
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_EQ(r.out, "phase 1 depth 1 sig 0\nphase 2 depth 1 sig 0\n");
}

TEST(DrExit, MoreThanTenNestedExitsEndWithStatusTwo) {
  Forked r = runForked([] {
    argnocore = 1;  // the trace file, no core image
    drUninitializeCB = &reenter;
    drexit(kExitNormal, 0);
  });
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 2) << r.out;
  // Depths 1 to 10 ran the hook; the eleventh entry stopped at once.
  EXPECT_EQ(daktest::occurrences(r.out, "enter "), 10u) << r.out;
  EXPECT_NE(r.out.find("enter 10\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("enter 11"), std::string::npos) << r.out;
  // The trace file of the stop.
  EXPECT_NE(r.file("daktrace." + std::to_string(r.pid)).find("stack trace as of"),
            std::string::npos);
}

TEST(DrExit, StopsTheMemoryCheckerWithItsReport) {
  Forked r = runForked([] {
    CHILD_CHECK(utStartMemCheck(1, 0, nullptr) == 1);
    void* leaked = UT_MALLOC(33);
    (void)leaked;
    drexit(kExitNormal, 0);
  });
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string rep = r.report();
  EXPECT_NE(rep.find("Memory leaks detected:"), std::string::npos) << rep;
  EXPECT_NE(rep.find("\n      33\t"), std::string::npos) << rep;
  EXPECT_NE(rep.find("drexit_test.cpp"), std::string::npos) << rep;
}

TEST(DrExit, AnExitDuringACommitSaysSo) {
  Forked r = runForked([] {
    incommit = 1;
    drexit(kExitNormal, 0);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("The process is ending while a commit is running (2022)."), std::string::npos)
      << r.out;
}

TEST(DrExit, FatalMessageWithCoreStillExitsWithStatusTwo) {
  // Without -nocore a copy of the process dumps the core; the process
  // itself reports it and leaves with status 2.
  Forked r = runForked([] {
    argnocore = 0;
    msgd("%Gfatal with core");
  });
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("fatal with core"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("A core file has been written (439)."), std::string::npos) << r.out;
  // With -nocore no core message.
  Forked n = runForked([] {
    argnocore = 1;
    msgd("%Gfatal without core");
  });
  EXPECT_EQ(n.status, 2) << n.out;
  EXPECT_EQ(n.out.find("A core file has been written (439)."), std::string::npos) << n.out;
}

TEST(DrExit, AHostThatAsksForControlBackGetsTheStatusAtItsReturnPoint) {
  // Without the host's flag, or without an embedding host, the process ends.
  struct Case {
    int32_t hostFlags;
    int32_t embedded;
    int status;
    bool back;
  } cases[] = {{kHliReturnOnExit, 1, 7, true},
               {kHliReturnOnExit, 1, 0, true},
               {0, 1, 7, false},
               {kHliReturnOnExit, 0, 7, false}};
  for (const Case& c : cases) {
    Forked r = runForked([&] {
      static std::jmp_buf back;
      static HliLogin login;
      login.flags = c.hostFlags;
      login.returnPoint = &back;
      phlilogin = &login;
      sqlhli = c.embedded;
      if (setjmp(back) != 0) {
        std::printf("returned %d depth %d\n", login.exitStatus, drexitng);
        std::fflush(stdout);
        std::_Exit(100);
      }
      drexit(kExitNormal, c.status);
    });
    if (c.back) {
      // An ordinary end resets the exit depth for the host's next run.
      EXPECT_EQ(r.status, 100) << r.out;
      EXPECT_EQ(r.out, "returned " + std::to_string(c.status) + " depth " +
                           (c.status == 0 ? "0" : "1") + "\n");
    } else {
      EXPECT_EQ(r.status, c.status) << r.out;
      EXPECT_EQ(r.out, "");
    }
  }
}
