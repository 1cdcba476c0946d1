// A fixture that installs the alarm handler the driver's signal table
// would (no restart, so a wait is interrupted) and puts the old one back.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "runtime/timer.h"

namespace alarmtest {

inline void onAlarm(int) { dak::utalsig(1); }

class AlarmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction act {};
    act.sa_handler = onAlarm;
    sigemptyset(&act.sa_mask);
    sigaction(SIGALRM, &act, &old_);
  }
  void TearDown() override {
    ::alarm(0);
    sigaction(SIGALRM, &old_, nullptr);
  }

 private:
  struct sigaction old_ {};
};

}  // namespace alarmtest
