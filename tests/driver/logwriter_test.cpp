// Log writers: the writer prefixes for each kind of process, the log line
// with its 592-byte cut, the date line at a day change, the routing of
// logmsgw, and the log-file opener.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "driver/logwriter.h"
#include "driver/msginst.h"
#include "driver/msgout.h"
#include "driver/procflags.h"
#include "msgtestutil.h"

namespace {

using namespace dak;

time_t fakeNow = 0;
time_t fakeClock() { return fakeNow; }

time_t utc(int y, int mo, int d, int h, int mi, int s) {
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return ::timegm(&t);
}

class LogWriter : public msgtest::MsgFixture {
 protected:
  void SetUp() override {
    MsgFixture::SetUp();
    const char* tz = std::getenv("TZ");
    savedTz_ = tz ? tz : "";
    hadTz_ = tz != nullptr;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    dblgSetClock(&fakeClock);
    *dblgCurrent() = dblgctl{};
  }
  void TearDown() override {
    dblgcls();
    *dblgCurrent() = dblgctl{};
    dblgSetClock(nullptr);
    if (hadTz_) ::setenv("TZ", savedTz_.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
    MsgFixture::TearDown();
  }
  std::string savedTz_;
  bool hadTz_ = false;
};

std::string prefix() {
  char buf[16] = {};
  const int n = dblgpfx(buf);
  return std::string(buf, static_cast<size_t>(n));
}

TEST_F(LogWriter, WriterPrefixes) {
  struct Case {
    const char* what;
    bool present;
    uint16_t userType;
    int user;            // current user-control slot, -1 none
    bool serverRec, shm;
    int serverNum, serverKind;
    bool shmGone;
    const char* expect;
  } cases[] = {
      {"no control block", false, 0x04, 12, false, false, 0, 0, false, ""},
      {"utility user 12", true, 0x04, 12, false, false, 0, 0, false, "Usr    12: "},
      {"no current slot", true, 0x04, -1, false, false, 0, 0, false, "Usr        "},
      {"shared memory gone", true, 0x08, 12, false, true, 0, 0, true, "Usr        "},
      {"before-image writer 3", true, 0x0300, 3, false, true, 0, 0, false, "BIW     3: "},
      {"watchdog", true, 0x0600, 7, false, true, 0, 0, false, "WDOG    7: "},
      {"backup 12345", true, 0x0200, 12345, false, true, 0, 0, false, "BACK12345: "},  // five digits overwrite the name's end
      {"server without record", true, 0x02, 4, false, true, 0, 0, false, "SERVER   : "},
      {"broker", true, 0x01, 4, true, true, 5, 0, false, "BROKER  5: "},
      {"server kind 3", true, 0x02, 4, true, true, 9, 3, false, "BROKER  9: "},
      {"server", true, 0x02, 4, true, true, 21, 1, false, "SRV    21: "},
      {"quiet", true, 0x30, 2, false, true, 0, 0, false, "QUIET   2: "},
      {"shutdown", true, 0x10, 2, false, true, 0, 0, false, "SHUT    2: "},
      {"other broker", true, 0x0701, 2, false, true, 0, 0, false, "OIBRKR  2: "},
      {"plain", true, 0x00, 2, false, true, 0, 0, false, ""},
  };
  for (const Case& c : cases) {
    dblgctl& l = *dblgCurrent();
    l = dblgctl{};
    l.present = c.present;
    l.userType = c.userType;
    l.curUserNum = c.user;
    l.hasServerRec = c.serverRec;
    l.hasShm = c.shm;
    l.serverNum = c.serverNum;
    l.serverKind = c.serverKind;
    l.shmGone = c.shmGone;
    EXPECT_EQ(prefix(), c.expect) << c.what;
  }
}

TEST_F(LogWriter, LinesCutAndDateLines) {
  msgtest::TempDir t;
  const int fd = ::open(t.path("db.lg").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  dblgctl& l = *dblgCurrent();
  l.present = true;
  l.userType = 0x04;
  l.curUserNum = 12;
  l.logFd = fd;
  l.logOpen = true;

  fakeNow = utc(2024, 3, 5, 23, 59, 58);
  ASSERT_EQ(dblgm(std::string(700, 'x').c_str()), 0);
  fakeNow = utc(2024, 3, 5, 23, 59, 59);
  ASSERT_EQ(dblgm("same day"), 0);
  fakeNow = utc(2024, 3, 6, 0, 0, 1);
  ASSERT_EQ(dblgm("after midnight"), 0);
  ::close(fd);

  const std::string dateLine1 = "\n" + std::string(16, ' ') + "Tue Mar  5 23:59:58 2024\n";
  const std::string dateLine2 = "\n" + std::string(16, ' ') + "Wed Mar  6 00:00:01 2024\n";
  const std::string first = "23:59:58 Usr    12: " + std::string(592 - 20, 'x') + "\n";
  ASSERT_EQ(first.size(), 593u);
  const std::string expect = dateLine1 + first + "23:59:59 Usr    12: same day\n" + dateLine2 +
                             "00:00:01 Usr    12: after midnight\n";
  EXPECT_EQ(msgtest::readFile(t.path("db.lg")), expect);
}

TEST_F(LogWriter, RoutingThroughLogmsgw) {
  msgtest::TempDir t;
  // No control block: the connected databases' slots do not take it, so the
  // router shows it on the terminal too.
  EXPECT_NE(logmsgw(nullptr, 1, "text", 4, '\n'), 0);
  // A control block whose log is not open: not logged.
  dblgCurrent()->present = true;
  EXPECT_NE(logmsgw(nullptr, 1, "text", 4, '\n'), 0);
  // With the log open it is written and not shown.
  ASSERT_EQ(dblgopn(t.path("db").c_str()), 0);
  fakeNow = utc(2024, 1, 2, 3, 4, 5);
  EXPECT_EQ(logmsgw(nullptr, 1, "logged", 6, '\n'), 0);
  dblgcls();
  EXPECT_FALSE(dblgCurrent()->logOpen);
  EXPECT_NE(msgtest::readFile(t.path("db.lg")).find("03:04:05 logged\n"), std::string::npos);

  // Through the router: %L is logged only, %B logged and shown.
  ASSERT_EQ(dblgopn(t.path("db").c_str()), 0);
  MsgSlots s;
  s.terminal = &msgIomsgw;
  s.log = &logmsgw;
  msgLoad(&s, nullptr);
  testing::internal::CaptureStdout();
  msgd("%Lonly in the log");
  msgd("%Bin both");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "in both\n");
  const std::string log = msgtest::readFile(t.path("db.lg"));
  EXPECT_NE(log.find("03:04:05 only in the log\n"), std::string::npos);
  EXPECT_NE(log.find("03:04:05 in both\n"), std::string::npos);

  // Embedded-SQL mode drops texts without the log flag.
  sqlhli = 1;
  EXPECT_EQ(logmsgw(nullptr, 0, "dropped", 7, '\n'), 0);
  sqlhli = 0;
}

TEST_F(LogWriter, OpenFailureIsReported) {
  msgtest::TempDir t;
  ASSERT_EQ(msgtest::openMessages(msgtest::builtCatalogue()), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(dblgopn(t.path("no/such/dir/db").c_str()), -1);
  const std::string shown = testing::internal::GetCapturedStdout();
  EXPECT_NE(shown.find(t.path("no/such/dir/db.lg")), std::string::npos) << shown;
  EXPECT_FALSE(dblgCurrent()->logOpen);
}

}  // namespace
