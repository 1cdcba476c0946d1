// Log writers: the writer prefixes for each kind of process, the log line
// with its 592-byte cut, the date line at a day change, the routing of
// logmsgw, and the log-file opener.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "driver/logwriter.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <vector>

#include "runtime/ditem.h"
#include "driver/options/argglobals.h"
#include "runtime/common.h"
#include "driver/dbctl.h"
#include "runtime/itemstack.h"
#include "engine/index/keycomp.h"
#include "codepage/sortkey.h"
#include "runtime/stpool.h"
#include "runtime/msg/msginst.h"
#include "runtime/msg/msgout.h"
#include "runtime/msg/procflags.h"
#include "runtime/msg/msgtestutil.h"
#include "runtime/fileio.h"
#include "runtime/fileio_ctx.h"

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
    bool singleUser = false;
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
      {"single-user utility", true, 0x04, 12, false, false, 0, 0, false, "", true},
      {"single-user remote", true, 0x08, 12, false, true, 0, 0, false, "", true},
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
    l.singleUser = c.singleUser;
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

  // A numbered message reaches the log line with its number at the end,
  // where the log reads the message number from.
  ASSERT_EQ(msgtest::openMessages(msgtest::builtCatalogue()), 0);
  testing::internal::CaptureStdout();
  msgn(7129, {5, "ann"});  // %L: logged only
  msgn(6264);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "The operation was not confirmed; nothing was changed (6264).\n");
  const std::string numbered = msgtest::readFile(t.path("db.lg"));
  EXPECT_NE(numbered.find("03:04:05 User 5 is named ann (7129).\n"), std::string::npos) << numbered;
  EXPECT_NE(numbered.find("03:04:05 The operation was not confirmed; nothing was changed (6264).\n"),
            std::string::npos)
      << numbered;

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

// A symbolic link in the database log's place, to someone else's file or
// to none, is never written through, whether the open may create the log
// or not: 2257, the log not open, the file it names as it was or absent.
TEST_F(LogWriter, ASymbolicLinkInTheLogsPlaceIsNotFollowed) {
  msgtest::TempDir t;
  ASSERT_EQ(msgtest::openMessages(msgtest::builtCatalogue()), 0);
  const std::string victim = t.path("victim");
  const std::string absent = t.path("absent");
  const std::string lines = "someone else's line\n";
  for (const bool mayCreate : {true, false}) {
    for (const std::string& target : {victim, absent}) {
      SCOPED_TRACE(std::string(mayCreate ? "may create" : "may not create") + " -> " + target);
      msgtest::writeFile(victim, lines);
      ::unlink(absent.c_str());
      ::unlink(t.path("db.lg").c_str());
      ASSERT_EQ(::symlink(target.c_str(), t.path("db.lg").c_str()), 0);
      *dblgCurrent() = dblgctl{};
      // A block with shared memory and no broker bit may not create it.
      dblgCurrent()->present = !mayCreate;
      dblgCurrent()->hasShm = !mayCreate;
      testing::internal::CaptureStdout();
      errno = 0;
      EXPECT_EQ(dblgopn(t.path("db").c_str()), -1);
      EXPECT_EQ(errno, ELOOP);
      const std::string shown = testing::internal::GetCapturedStdout();
      EXPECT_NE(shown.find("(2257)"), std::string::npos) << shown;
      EXPECT_FALSE(dblgCurrent()->logOpen);
      EXPECT_EQ(msgtest::readFile(victim), lines);
      EXPECT_NE(::access(absent.c_str(), F_OK), 0) << "made through the link";
      EXPECT_TRUE(std::filesystem::is_symlink(t.path("db.lg")));
    }
  }
}

// A message issued between a failing call and the caller's look at errno
// leaves errno as the call left it, whichever writers the message took:
// the message file's read and the writers' retry loops clear it on their
// way.
TEST_F(LogWriter, ErrnoSurvivesEveryMessage) {
  msgtest::TempDir t;
  ASSERT_EQ(msgtest::openMessages(msgtest::builtCatalogue()), 0);
  ASSERT_EQ(dblgopn(t.path("db").c_str()), 0);
  MsgSlots s;
  s.terminal = &msgIomsgw;
  s.log = &logmsgw;
  msgLoad(&s, nullptr);
  char buf[kMsgBufSize];
  const struct {
    const char* what;
    void (*issue)(char*);
  } cases[] = {
      {"numbered, log only", [](char*) { msgn(7129, {5, "ann"}); }},
      {"numbered, terminal", [](char*) { msgn(6264); }},
      {"inline, log only", [](char*) { msgd("%Lonly in the log"); }},
      {"inline, both", [](char*) { msgd("%Bin both"); }},
      {"text", [](char*) { msgt("a text"); }},
      {"formatted only", [](char* b) { msgp(0, 6261, b); }},  // not read before
      {"issued again", [](char*) { msgReIssue(6264, "again", 0, 0, 0, 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::internal::CaptureStdout();
    errno = ENOSPC;
    c.issue(buf);
    const int after = errno;
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(after, ENOSPC) << std::strerror(after);
  }

  // What a user sees: the reason of a failed open, named after a message
  // issued in between.
  const std::string missing = t.path("no/such/file");
  testing::internal::CaptureStdout();
  ASSERT_LT(::open(missing.c_str(), O_RDONLY), 0);
  msgd("%Bcould not read the list");
  msgn(43, {missing, errno});
  const std::string shown = testing::internal::GetCapturedStdout();
  EXPECT_NE(shown.find("errno " + std::to_string(ENOENT) + " (" + std::strerror(ENOENT) + ")"),
            std::string::npos)
      << shown;
}

// A line the log file does not take is not reported written: the router
// then shows the text on the terminal, where a log-only message would
// otherwise be lost. Once a write has failed for good (the write routine's
// flag, set by an earlier failure it did not end the run for), the routine
// hands back each attempt's count unreported: a failure, a short count or
// nothing at all.
namespace {
int logFdOfTest = -1;
int logWriteErr = 0;  // the error the log's writes fail with; 0: they take nothing
int logWritesLeft = 0;  // writes that still go through before the failures
ssize_t failingLogWrite(int fd, const void* data, size_t n) {
  if (fd != logFdOfTest) return ::write(fd, data, n);
  if (logWritesLeft > 0) {
    --logWritesLeft;
    return ::write(fd, data, n / 2);  // half of it, then the failures
  }
  errno = logWriteErr;
  return logWriteErr ? -1 : 0;
}
}  // namespace

TEST_F(LogWriter, ALineTheLogDoesNotTakeIsReportedUnwritten) {
  msgtest::TempDir t;
  ASSERT_EQ(msgtest::openMessages(msgtest::builtCatalogue()), 0);
  ASSERT_EQ(dblgopn(t.path("db").c_str()), 0);
  dblgCurrent()->present = true;
  MsgSlots s;
  s.terminal = &msgIomsgw;
  s.log = &logmsgw;
  msgLoad(&s, nullptr);
  fakeNow = utc(2024, 1, 2, 3, 4, 5);
  ASSERT_EQ(dblgm("before"), 0);
  utCtxSetWriteFailed(nullptr, true);
  const struct {
    int err;
    int halfFirst;
  } cases[] = {{EIO, 0}, {EIO, 1}, {0, 0}, {ENOSPC, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.err) + (c.halfFirst ? " after half" : ""));
    logFdOfTest = dblgCurrent()->logFd;
    logWriteErr = c.err;
    logWritesLeft = c.halfFirst;
    utIo.write = &failingLogWrite;
    testing::internal::CaptureStdout();
    const int rc = dblgm("a line for a log that takes nothing");
    msgd("%Lonly in the log, which failed");
    const std::string shown = testing::internal::GetCapturedStdout();
    utIoReset();
    EXPECT_EQ(rc, -1);
    EXPECT_NE(shown.find("only in the log, which failed\n"), std::string::npos) << shown;
  }
  // A log that takes lines again says so, and a log-only text stays off the
  // terminal.
  testing::internal::CaptureStdout();
  EXPECT_EQ(dblgm("after"), 0);
  msgd("%Llogged again");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  utCtxSetWriteFailed(nullptr, false);
  const std::string log = msgtest::readFile(t.path("db.lg"));
  EXPECT_NE(log.find("03:04:05 before\n"), std::string::npos) << log;
  EXPECT_NE(log.find("03:04:05 logged again\n"), std::string::npos) << log;
}

// The date line of a new day that the log did not take is written with
// the next line the log takes: a day's lines never follow the day before's
// date line.
TEST_F(LogWriter, ADateLineTheLogDidNotTakeComesWithTheNextLine) {
  msgtest::TempDir t;
  const int fd = ::open(t.path("db.lg").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  dblgctl& l = *dblgCurrent();
  l.present = true;
  l.logFd = fd;
  l.logOpen = true;
  fakeNow = utc(2024, 3, 5, 10, 0, 0);
  ASSERT_EQ(dblgm("first day"), 0);
  fakeNow = utc(2024, 3, 6, 9, 0, 0);
  logFdOfTest = fd;
  logWriteErr = EIO;
  logWritesLeft = 0;
  utCtxSetWriteFailed(nullptr, true);
  utIo.write = &failingLogWrite;
  EXPECT_EQ(dblgm("not taken"), -1);
  utIoReset();
  utCtxSetWriteFailed(nullptr, false);
  fakeNow = utc(2024, 3, 6, 9, 0, 1);
  ASSERT_EQ(dblgm("second day"), 0);
  ::close(fd);
  const std::string dateLine = "\n" + std::string(16, ' ');
  EXPECT_EQ(msgtest::readFile(t.path("db.lg")),
            dateLine + "Tue Mar  5 10:00:00 2024\n10:00:00 first day\n" + dateLine +
                "Wed Mar  6 09:00:01 2024\n09:00:01 second day\n");
}

// ---- key brackets -------------------------------------------------------------

// A stored-form key of the index's records: the first component an integer
// in sort-key form, then a text.
struct RecKey {
  alignas(8) uint8_t bytes[sizeof(ditem) + 64] = {};
  ditem* d() { return reinterpret_cast<ditem*>(bytes); }
  const uint8_t* key() const { return bytes + 14; }
};

RecKey recordKey(int32_t value, const std::string& text) {
  RecKey k;
  k.d()->size = 64;
  EXPECT_EQ(kyinit(k.d(), 9, 2, 0), 0);
  alignas(8) uint8_t v[sizeof(ditem) + 16] = {};
  auto* it = reinterpret_cast<ditem*>(v);
  it->type = DT_RAW;
  it->size = 16;
  it->len = static_cast<int16_t>(sortint(it->value(), value));
  EXPECT_EQ(kyins(k.d(), it, 1), 0);
  std::memset(v, 0, sizeof v);
  it->type = DT_RAW;
  it->size = 16;
  it->len = static_cast<int16_t>(text.size());
  std::memcpy(it->value(), text.data(), text.size());
  EXPECT_EQ(kyins(k.d(), it, 2), 0);
  return k;
}

const uint8_t* keyString(ditem* key) { return reinterpret_cast<const uint8_t*>(key) + 14; }

class KeyBrackets : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!stackptr) stkalc();
    savedType_ = argkeybuildtype;
    savedCtl_ = p_dbctl;
    argkeybuildtype = 0;  // the stored-form comparison of the key components
    p_dbctl = nullptr;    // the default maximum key length
    saved_ = stkpsh(0);
  }
  void TearDown() override {
    stkpop(saved_);
    argkeybuildtype = savedType_;
    p_dbctl = savedCtl_;
  }
  void* saved_ = nullptr;
  int32_t savedType_ = 0;
  void* savedCtl_ = nullptr;
};

TEST_F(KeyBrackets, MemberBracketHoldsExactlyTheRecordsOfTheValue) {
  const int32_t values[] = {0, 1, -1, 15, 16, -16, -17, 255, 256, 70000, -70000,
                            INT32_MAX, INT32_MIN, INT32_MAX - 1, INT32_MIN + 1};
  for (int32_t v : values) {
    SCOPED_TRACE(v);
    void* before = stkpsh(0);
    dbkeybkt* b = dbmemlp(-5, 9, v);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(stkpsh(0), reinterpret_cast<uint8_t*>(b) + sizeof(dbkeybkt)) << "the bracket is on top";
    EXPECT_EQ(b->index, 9);
    EXPECT_EQ(b->zero, 0);
    EXPECT_EQ(b->table, -5);
    for (ditem* key : {b->low, b->high}) {
      EXPECT_EQ(key->type, DT_KEY);
      uint16_t idx, count;
      std::memcpy(&idx, reinterpret_cast<uint8_t*>(key) + 8, 2);
      std::memcpy(&count, reinterpret_cast<uint8_t*>(key) + 10, 2);
      EXPECT_EQ(idx, 9);
      EXPECT_EQ(count, 2);
      EXPECT_GE(reinterpret_cast<uint8_t*>(key), static_cast<uint8_t*>(before));
      EXPECT_LT(reinterpret_cast<uint8_t*>(key), reinterpret_cast<uint8_t*>(b));
    }
    // The keys were trimmed: the high key follows the low key closely.
    EXPECT_LT(reinterpret_cast<uint8_t*>(b->high) - reinterpret_cast<uint8_t*>(b->low), 48);
    const uint8_t* lo = keyString(b->low);
    const uint8_t* hi = keyString(b->high);
    EXPECT_EQ(kycmp(lo, hi), 3);
    for (const char* text : {"", "a", "zzzz"}) {
      RecKey r = recordKey(v, text);
      EXPECT_EQ(kycmp(lo, r.key()), 3) << text;  // low sorts before the member
      EXPECT_EQ(kycmp(hi, r.key()), 2) << text;  // high sorts after it
    }
    if (v != INT32_MIN) {
      RecKey r = recordKey(v - 1, "zzzz");
      EXPECT_EQ(kycmp(lo, r.key()), 2) << "the value below is outside";
    }
    if (v != INT32_MAX) {
      RecKey r = recordKey(v + 1, "");
      EXPECT_EQ(kycmp(hi, r.key()), 3) << "the value above is outside";
    }
    stkpop(before);
  }
}

TEST_F(KeyBrackets, WholeIndexBracketAndRefusals) {
  dbkeybkt* b = dballlp(-7, 3);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->index, 3);
  EXPECT_EQ(b->table, -7);
  uint16_t count;
  std::memcpy(&count, reinterpret_cast<uint8_t*>(b->low) + 10, 2);
  EXPECT_EQ(count, 1);
  // One component each: the boundary below and above every value.
  EXPECT_EQ(std::vector<uint8_t>(keyString(b->low), keyString(b->low) + 3),
            (std::vector<uint8_t>{3, 0, 254}));
  EXPECT_EQ(std::vector<uint8_t>(keyString(b->high), keyString(b->high) + 3),
            (std::vector<uint8_t>{3, 0, 255}));
  for (int32_t v : {INT32_MIN, -1, 0, 1, INT32_MAX}) {
    RecKey r = recordKey(v, "x");
    EXPECT_EQ(kycmp(keyString(b->low), r.key()), 3) << v;
    EXPECT_EQ(kycmp(keyString(b->high), r.key()), 2) << v;
  }
  // dblpkys alone: any other kind is refused and leaves the stack alone.
  void* top = stkpsh(0);
  ditem* lo = nullptr;
  ditem* hi = nullptr;
  for (int kind : {0, 3, -1}) {
    EXPECT_EQ(dblpkys(1, 5, &lo, &hi, kind), -1) << kind;
    EXPECT_EQ(stkpsh(0), top);
  }
  EXPECT_EQ(lo, nullptr);
  ASSERT_EQ(dblpkys(1, 5, &lo, &hi, 1), 0);
  EXPECT_EQ(kycmp(keyString(lo), keyString(hi)), 3);
}

// ---- the data-server logging context ------------------------------------------

TEST(DataServerLogging, ContextSetUpAndRollOver) {
  msgtest::TempDir t;
  struct Case {
    const char* what;
    int kind, threshold, usrtype, web;
    bool broker;
    int roll;
  } cases[] = {
      {"kind 30 with a threshold", 30, 5, 4, 0, false, 1},
      {"kind 13", 13, 1, 4, 0, false, 1},
      {"kind 31", 31, 2, 4, 0, false, 1},
      {"no threshold", 30, 0, 4, 0, false, 0},
      {"another kind", 12, 5, 4, 0, false, 0},
      {"default user type with bit 0x02", 30, 5, 2, 0, false, 0},
      {"web mode", 30, 5, 4, 1, false, 0},
      {"a broker context", 30, 5, 4, 0, true, 0},
  };
  // In a child: the data-server log name is computed once per process.
  const auto end = msgtest::inChild([&] {
    ::setenv("DSLOGDIR", t.dir().c_str(), 1);
    ::unsetenv("UNIQUE_DSLOG");
    argsout_ds = nullptr;
    argnumlogfiles = 7;
    int broker = 0;
    for (const Case& c : cases) {
      dbctl* b = dradbctl();
      b->blockKind = static_cast<int16_t>(c.kind);
      arglogthreshold = c.threshold;
      argdefusrtype = c.usrtype;
      argweb = c.web;
      pc->brokerContext = c.broker ? &broker : nullptr;
      const int rc = drgwinitlogging(b);
      const dblogctx* x = b->loggingContext;
      std::printf("%s|%d|%s|%d|%d|%d|%d|%d\n", c.what, rc, x ? x->name : "(none)",
                  x ? x->enabled : -1, x ? x->numFiles : -1, x ? x->threshold : -1,
                  x ? x->rollOver : -1, x && stGetPoolPtr(const_cast<dblogctx*>(x)) == b->pool);
    }
  });
  ASSERT_EQ(end.status, 0) << end.err;
  std::string expect;
  for (const Case& c : cases)
    expect += std::string(c.what) + "|0|" + t.dir() + "/dataserv.lg|1|7|" +
              std::to_string(c.threshold) + "|" + std::to_string(c.roll) + "|1\n";
  EXPECT_EQ(end.out, expect);
}

// A candidate name for the data-server log that is a symbolic link is
// passed over, never created or written through: the next candidate (the
// process's own "ds_" name here) is kept instead.
TEST(DataServerLogging, ASymbolicLinkIsPassedOver) {
  msgtest::TempDir t;
  const std::string victim = t.path("victim");
  const std::string absent = t.path("absent");
  const std::string link = t.path("dslog.lg");
  const std::string lines = "someone else's line\n";
  for (const std::string& target : {victim, absent}) {
    SCOPED_TRACE(target);
    msgtest::writeFile(victim, lines);
    ::unlink(absent.c_str());
    ::unlink(link.c_str());
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    const auto end = msgtest::inChild([&] {
      // The fallbacks are named in the current folder.
      if (::chdir(t.dir().c_str()) != 0) std::_Exit(3);
      ::unsetenv("DSLOGDIR");
      ::unsetenv("UNIQUE_DSLOG");
      const char* kept = drgwlgopn(link.c_str());
      std::printf("%s|%d\n", kept ? kept : "(null)", static_cast<int>(::getpid()));
    });
    ASSERT_EQ(end.status, 0) << end.err;
    const size_t bar = end.out.find('|');
    ASSERT_NE(bar, std::string::npos) << end.out;
    const std::string pid = end.out.substr(bar + 1, end.out.size() - bar - 2);
    EXPECT_EQ(end.out.substr(0, bar), "ds_" + pid + ".lg") << end.out;
    EXPECT_EQ(msgtest::readFile(victim), lines);
    EXPECT_NE(::access(absent.c_str(), F_OK), 0) << "made through the link";
    EXPECT_TRUE(std::filesystem::is_symlink(link));
  }
}

// Both log writers create their file for owner and group only, whatever
// the process's umask lets through: the lines can name users and paths.
TEST(DataServerLogging, TheLogsAreCreatedForOwnerAndGroupOnly) {
  msgtest::TempDir t;
  const std::string server = t.path("server.lg");
  const std::string db = t.path("db");
  const auto end = msgtest::inChild([&] {
    ::umask(0);
    ::unsetenv("DSLOGDIR");
    ::unsetenv("UNIQUE_DSLOG");
    const char* kept = drgwlgopn(server.c_str());
    const int opened = dblgopn(db.c_str());
    dblgcls();
    std::printf("%s|%d\n", kept ? kept : "(null)", opened);
  });
  ASSERT_EQ(end.status, 0) << end.err;
  ASSERT_EQ(end.out, server + "|0\n");
  for (const std::string& p : {server, db + ".lg"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 07777, 0640u) << p;
  }
}

TEST(DataServerLogging, ANameTheContextCannotHoldIsRefused) {
  msgtest::TempDir t;
  const std::string dir = t.path(std::string(200, 'd').c_str());
  std::filesystem::create_directories(dir);
  const std::string name = dir + "/" + std::string(100, 'n') + ".lg";
  const auto end = msgtest::inChild([&] {
    ::unsetenv("DSLOGDIR");
    ::unsetenv("UNIQUE_DSLOG");
    argsout_ds = name.c_str();
    dbctl* b = dradbctl();
    const char* kept = drgwlgopn(argsout_ds);
    const int rc = drgwinitlogging(b);
    std::printf("%d|%d|%s\n", rc, b->loggingContext == nullptr, kept ? kept : "(null)");
  });
  ASSERT_EQ(end.status, 0) << end.err;
  EXPECT_EQ(end.out, "-1|1|" + name + "\n");
}

}  // namespace
