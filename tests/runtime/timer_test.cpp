// Timer list on the process alarm, the plain waits and the interrupt word.
#include "runtime/timer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "alarmtest.h"
#include "runtime/globals.h"
#include "support/hang.h"

namespace {

using namespace dak;
using Clock = std::chrono::steady_clock;

// The alarm handler installed, and an empty list on both sides of a test.
class TimerTest : public alarmtest::AlarmTest {
 protected:
  void SetUp() override {
    AlarmTest::SetUp();
    clearList();
  }
  void TearDown() override {
    clearList();
    AlarmTest::TearDown();
  }
  static void clearList() {
    ::alarm(0);
    _timrctl.count = 0;
    _timrctl.end = _timrctl.ent;
  }
  static std::vector<int> secs() {
    std::vector<int> v;
    for (int i = 0; i < _timrctl.count; ++i) v.push_back(_timrctl.ent[i].secs);
    return v;
  }
};

TEST_F(TimerTest, SeveralTimersShareOneAlarm) {
  volatile char a = 0, b = 0, c = 0;
  ASSERT_EQ(utevt(5, &a), 0);
  ASSERT_EQ(utevt(10, &b), 0);
  ASSERT_EQ(utevt(15, &c), 0);
  EXPECT_EQ(secs(), (std::vector<int>{5, 5, 5}));
  EXPECT_EQ(_timrctl.end, _timrctl.ent + 3);
  // Cancelling the first: the others still run out at 10 and 15 seconds.
  utcncel(&a);
  EXPECT_EQ(secs(), (std::vector<int>{10, 5}));
  EXPECT_EQ(_timrctl.ent[0].flag, &b);
  EXPECT_EQ(_timrctl.ent[1].flag, &c);
  // The alarm carries the first entry.
  EXPECT_EQ(::alarm(0), 10u);
  EXPECT_FALSE(a || b || c);
}

TEST_F(TimerTest, ShorterTimerGoesInFront) {
  volatile char a = 0, b = 0;
  ASSERT_EQ(utevt(10, &a), 0);
  ::alarm(4);  // the 10-second timer has 4 seconds left
  ASSERT_EQ(utevt(3, &b), 0);
  EXPECT_EQ(secs(), (std::vector<int>{3, 1}));
  EXPECT_EQ(_timrctl.ent[0].flag, &b);
}

TEST_F(TimerTest, TwentyFirstIsRefusedAndChangesNothing) {
  volatile char flags[kMaxTimers + 1] = {};
  for (int i = 0; i < kMaxTimers; ++i) ASSERT_EQ(utevt(100 + i, &flags[i]), 0);
  std::vector<int> before = secs();
  EXPECT_EQ(utevt(50, &flags[kMaxTimers]), UT_TIMER_FULL);
  EXPECT_EQ(secs(), before);
  EXPECT_EQ(_timrctl.count, kMaxTimers);
}

TEST_F(TimerTest, ZeroSecondsRaisesTheFlagAtOnce) {
  volatile char f = 0;
  EXPECT_EQ(utevt(0, &f), UT_TIMER_ZERO);
  EXPECT_EQ(f, 1);
  EXPECT_EQ(_timrctl.count, 0);
}

TEST_F(TimerTest, ExpiryFiresEveryTimerDueTogether) {
  volatile char a = 0, b = 0, c = 0;
  ASSERT_EQ(utevt(30, &a), 0);
  ASSERT_EQ(utevt(30, &b), 0);
  ASSERT_EQ(utevt(40, &c), 0);
  EXPECT_EQ(secs(), (std::vector<int>{30, 0, 10}));
  // What the handler does when the alarm goes off (without re-arming).
  EXPECT_EQ(utalsig(0), 1);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(c, 0);
  EXPECT_EQ(secs(), (std::vector<int>{10}));
  EXPECT_EQ(utalsig(0), 0);
  EXPECT_EQ(c, 1);
  utcncel(&c);  // nothing pending: no effect
  EXPECT_EQ(_timrctl.count, 0);
}

TEST_F(TimerTest, RealAlarmFiresInOrder) {
  volatile char one = 0, two = 0;
  auto t0 = Clock::now();
  ASSERT_EQ(utevt(1, &one), 0);
  ASSERT_EQ(utevt(2, &two), 0);
  utwait(&one);
  auto t1 = Clock::now();
  EXPECT_EQ(one, 1);
  EXPECT_EQ(two, 0);
  utwait(&two);
  auto t2 = Clock::now();
  EXPECT_EQ(two, 1);
  EXPECT_GE(t1 - t0, std::chrono::milliseconds(900));
  EXPECT_GE(t2 - t0, std::chrono::milliseconds(1900));
  EXPECT_EQ(_timrctl.count, 0);
  // A flag already set returns at once.
  utwait(&one);
}

TEST_F(TimerTest, SleepsLastTheirLengthUnlessASignalEndsThem) {
  auto t0 = Clock::now();
  utnap(0);
  utsleep(0);
  // Neither sleeps: both together stay under the one second that the
  // shortest sleep asked for would take, a slow machine's delays included.
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(900));

  t0 = Clock::now();
  utnap(250);
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(250));

  t0 = Clock::now();
  utsleep(1);
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(1000));

  // The alarm ends a long nap early, and the nap is not resumed.
  volatile char f = 0;
  ASSERT_EQ(utevt(1, &f), 0);
  t0 = Clock::now();
  utnap(daktest::kHangMs);
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(daktest::kHangMs / 2));
  EXPECT_EQ(f, 1);
}

// ---- interrupt word ------------------------------------------------------------------

class InterruptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = pg_pvm;
    rec_ = pvm_context{};
    pg_pvm = &rec_;
    intflag = 0;
  }
  void TearDown() override {
    intflag = 0;
    pg_pvm = saved_;
  }
  pvm_context rec_{};
  pvm_context* saved_ = nullptr;
};

TEST_F(InterruptTest, SetClearAndQueryBits) {
  struct Case {
    void (*set)();
    int after;  // utqctlc after the setter
  };
  const Case cases[] = {
      {utsctlc, 0x02}, {dbut_utsctlc, 0x02}, {utssoftctlc, 0x10},
      {dbut_utssoftctlc, 0x10}, {utRealsoftctlc, 0x10},
  };
  for (const Case& c : cases) {
    intflag = 0;
    c.set();
    EXPECT_EQ(utqctlc(), c.after);
    EXPECT_EQ(dbut_utpctlc(), c.after);
    utuctlc();
    EXPECT_EQ(utqctlc(), 0);
  }
  // Bits outside 0x12 are not interrupts.
  intflag = 0x41;
  EXPECT_EQ(utqctlc(), 0);
}

TEST_F(InterruptTest, ClearAllButControlC) {
  utsctlc();
  utssoftctlc();
  EXPECT_EQ(utqctlc(), 0x12);
  utectlc();
  EXPECT_EQ(utqctlc(), 0x02);
  EXPECT_EQ(utqsoftctlc(nullptr), 0);
  intflag = 0;
  utssoftctlc();
  EXPECT_EQ(utqsoftctlc(nullptr), 0x10);
  utsctlc();
  EXPECT_EQ(utqsoftctlc(nullptr), 0) << "control-C hides the soft interrupt";
}

TEST_F(InterruptTest, SuspendedQueriesAnswerNothing) {
  utsctlc();
  utsuspendctlc(nullptr);
  utsuspendctlc(nullptr);
  EXPECT_EQ(utqctlc(), 0);
  EXPECT_EQ(utqsoftctlc(nullptr), 0);
  EXPECT_EQ(dbut_utpctlc(), 0x02) << "the engine's query ignores suspension";
  utenablectlc(nullptr);
  EXPECT_EQ(utqctlc(), 0);
  utenablectlc(nullptr);
  EXPECT_EQ(utqctlc(), 0x02);
  utenablectlc(nullptr);  // never below zero
  EXPECT_EQ(rec_.intSuspend, 0);
}

struct CheckerLog {
  int calls = 0;
  long v1 = 0, v2 = 0;
  bool raise = false;
};

void checker(void* arg, long v1, long v2) {
  auto* log = static_cast<CheckerLog*>(arg);
  ++log->calls;
  log->v1 = v1;
  log->v2 = v2;
  if (log->raise) utssoftctlc();
}

TEST_F(InterruptTest, StopCheckerRunsFromTheQueries) {
  CheckerLog log;
  utregstopchecker(checker, &log);
  EXPECT_EQ(utqctlc(), 0);
  EXPECT_EQ(log.calls, 1);
  log.raise = true;
  EXPECT_EQ(utqctlc(), 0x10) << "a bit the checker sets is seen at once";
  // The peek passes its values and skips the checker while a bit is set.
  EXPECT_EQ(utpctlc(7, 9), 0x10);
  EXPECT_EQ(log.calls, 2);
  utuctlc();
  EXPECT_EQ(utpctlc(7, 9), 0x10);
  EXPECT_EQ(log.calls, 3);
  EXPECT_EQ(log.v1, 7);
  EXPECT_EQ(log.v2, 9);
  EXPECT_EQ(dbut_utpctlc(), 0x10);
  EXPECT_EQ(log.calls, 3) << "the engine's query runs no checker";
  utregstopchecker(nullptr, nullptr);
}

TEST_F(InterruptTest, StatisticsModeTurnsSoftInterruptIntoARequest) {
  rec_.stats = 0x02;
  utRealsoftctlc();
  EXPECT_EQ(rec_.intPendStats, 1);
  EXPECT_EQ(intflag & 0x10, 0);
  EXPECT_EQ(utqctlc(), 0);
  EXPECT_EQ(rec_.intPendStats, 0) << "the request was served";
  // An explicit record is used instead of the process's.
  pvm_context other{};
  utsetRealsoftctlc(&other);
  EXPECT_EQ(intflag & 0x10, 0x10);
  EXPECT_EQ(other.intPendStats, 0);
}

TEST_F(InterruptTest, XRejectFlag) {
  EXPECT_EQ(utqxrej(nullptr), 0);
  utsetxrej();
  EXPECT_EQ(utqxrej(nullptr), 1);
  EXPECT_EQ(rec_.xrej, 1);
  utclrxrej(nullptr);
  EXPECT_EQ(utqxrej(&rec_), 0);
  utset_xrej(&rec_);
  EXPECT_EQ(utqxrej(nullptr), 1);
}

}  // namespace
