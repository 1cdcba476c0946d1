// The database log: line format by regular expression, the number field,
// the length cut, prefixes and user-type names, one date line per day
// across processes sharing the database block, the file's mode, and the
// driver's log writer handing lines to the engine.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "driver/logwriter.h"
#include "engine/env/usrtype.h"
#include "storagetest.h"
#include "runtime/fileio.h"
#include "support/failio.h"
#include "support/forked.h"

using namespace dak;

// Its own namespace: the folder's test files are compiled as one unit.
namespace dblog_test {

namespace {

time_t fakeNow = 1700000000;  // a fixed instant; tests move it a day on
void fakeClock(struct timespec* now) {
  now->tv_sec = fakeNow;
  now->tv_nsec = 123456789;
}

std::vector<std::string> lines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(sttest::readFile(path));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Logs `text` with class pair `cls` after its terminator.
int logText(sttest::Env& env, const std::string& text, const char* cls = "%I") {
  std::string buf = text;
  buf += '\0';
  buf += cls;
  buf += '\0';
  return dbLogMessage(env.ctx, buf.data());
}

struct Log : ::testing::Test {
  sttest::Env env;
  std::string log;
  void SetUp() override {
    env.db.privDbpub = 1;
    env.db.singleUsr = 1;
    env.db.usrType = 32;  // a utility
    env.slot.uc_usrnum = 3;
    log = env.path("db.lg");
    ASSERT_EQ(dbLogOpen(env.ctx, env.path("db").c_str()), 0);
    dbLogSetClock(fakeClock);
  }
  void TearDown() override { dbLogSetClock(nullptr); }
  std::string lastLine() { return lines(log).back(); }
};

TEST_F(Log, LineFieldsByRegularExpression) {
  ASSERT_EQ(logText(env, "The disk is full (4163).", "%W"), 0);
  const std::regex line(
      R"(^\[(\d{4})/(\d{2})/(\d{2})@(\d{2}):(\d{2}):(\d{2})\.(\d{3})([+-]\d{4})\] )"
      R"(P-(\d+) +T-(\d+) +W DBUTIL  3: \(4163\)  The disk is full\.$)");
  std::smatch m;
  const std::string l = lastLine();
  ASSERT_TRUE(std::regex_match(l, m, line)) << l;
  EXPECT_EQ(m[9].str(), std::to_string(::getpid()));
  EXPECT_EQ(m[7].str(), "123");
  struct tm tmv {};
  ::localtime_r(&fakeNow, &tmv);
  EXPECT_EQ(std::stoi(m[1].str()), tmv.tm_year + 1900);
  EXPECT_EQ(std::stoi(m[4].str()), tmv.tm_hour);
  // The first line of the day came after its date line.
  const std::vector<std::string> all = lines(log);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], "");
  char ct[32];
  ::ctime_r(&fakeNow, ct);
  EXPECT_EQ(all[1], std::string(16, ' ') + std::string(ct, 24));
}

TEST_F(Log, NumberFieldClassLetterAndCut) {
  struct Case {
    std::string text;
    const char* cls;
    std::string tail;  // what follows the prefix
  } cases[] = {
      {"Ends in a number (4163)", "%F", "F DBUTIL  3: (4163)  Ends in a number"},
      {"No number here", "%I", "I DBUTIL  3: (-----) No number here"},
      {"Letters (12a4) inside", "%W", "W DBUTIL  3: (-----) Letters (12a4) inside"},
      {"Empty () parentheses", "%X", "I DBUTIL  3: (-----) Empty () parentheses"},
      {"First (12) then (345678) last", "%I", "I DBUTIL  3: (345678)First (12) then last"},
      {"\nStarts on a new line (9)", "%I", "I DBUTIL  3: (9)     Starts on a new line"},
  };
  for (const Case& c : cases) {
    std::string buf = c.text;
    buf += '\0';
    buf += c.cls;
    ASSERT_EQ(dbLogMessage(env.ctx, buf.data()), 0);
    const std::string l = lastLine();
    const size_t at = l.find(" T-");
    const size_t after = l.find(' ', l.find_first_not_of("0123456789", at + 3));
    EXPECT_EQ(l.substr(l.find_first_not_of(' ', after)), c.tail) << c.text;
    if (c.text[0] == '\n') {
      EXPECT_EQ(buf[0], ' ');  // the leading newline became a blank
    }
  }
  ASSERT_EQ(logText(env, std::string(600, 'x')), 0);
  EXPECT_EQ(lastLine().size(), static_cast<size_t>(DBLOG_LINE_MAX));
  EXPECT_EQ(lastLine().back(), 'x');
}

TEST_F(Log, PrefixesAndUserTypeNames) {
  char p[DBLOG_PREFIX_LEN + 1] = {};
  struct Case {
    int16_t type;
    int user;
    uint8_t priv;
    const char* prefix;
  } cases[] = {
      {0, 3, 1, "         : "},
      {32, 3, 1, "DBUTIL  3: "},
      {32, 12345, 1, "DBUT12345: "},
      {0x0804, 7, 0, "DOROVO  7: "},
      {0x1A20, -1, 1, "DSTRADD  : "},
      {0x1A20, -1, 0, "DSTRADD    "},
      {4, 11, 0, "Usr    11: "},
  };
  for (const Case& c : cases) {
    env.db.usrType = c.type;
    env.db.privDbpub = c.priv;
    env.slot.uc_usrnum = static_cast<int16_t>(c.user);
    std::memset(p, 0, sizeof p);
    if (c.type == 0) {
      // No user type: the callbacks get no prefix, the log line its blank one.
      EXPECT_EQ(dbLogAddPrefix(env.ctx, p), 0);
      EXPECT_EQ(std::string(p, DBLOG_PREFIX_LEN), std::string(DBLOG_PREFIX_LEN, '\0'));
      ASSERT_EQ(logText(env, "No user type (4163)."), 0);
      EXPECT_NE(lastLine().find(std::string(" I ") + c.prefix + "(4163)"), std::string::npos)
          << lastLine();
      continue;
    }
    EXPECT_EQ(dbLogAddPrefix(env.ctx, p), DBLOG_PREFIX_LEN);
    EXPECT_EQ(std::string(p, DBLOG_PREFIX_LEN), std::string(c.prefix).substr(0, DBLOG_PREFIX_LEN))
        << c.type;
  }
  const char *d, *s, *cl;
  dbUserGetType(0, 0x0804, &d, &s, &cl);
  EXPECT_EQ(std::string(d) + "|" + s + "|" + cl, "DOROVO  |RFUT|");
  dbUserGetType(0, 6912 + 4, &d, &s, &cl);
  EXPECT_EQ(std::string(d) + "|" + s + "|" + cl, "KTL     |SELF|KTL ");
  dbUserGetType(0, 128, &d, &s, &cl);
  EXPECT_EQ(std::string(d) + "|" + s, "UNKNOWN |UNK ");
  dbUserGetType(0, 1 | 32, &d, &s, &cl);
  EXPECT_EQ(std::string(d), "DBUTIL  ");
}

TEST_F(Log, OneDateLinePerDayAcrossTwoProcesses) {
  // The shared database block is shared memory, as between the processes
  // of one database.
  void* mem = ::mmap(nullptr, sizeof(dbshm), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* shared = new (mem) dbshm{};
  env.db.pdbpub = shared;
  auto other = [&](const char* text) {
    daktest::ForkedEnd end = daktest::forkChild([&] {
      dbLogClose(env.ctx);
      CHILD_CHECK(dbLogOpen(env.ctx, env.path("db").c_str()) == 0);
      CHILD_CHECK(logText(env, text) == 0);
    });
    EXPECT_EQ(end.status, 0) << end.out;
  };
  ASSERT_EQ(logText(env, "one (1)"), 0);
  other("two (2)");
  fakeNow += 86400;
  other("three (3)");
  ASSERT_EQ(logText(env, "four (4)"), 0);
  std::string shape;
  for (const std::string& l : lines(log)) {
    if (l.empty()) continue;
    if (l[0] == ' ') shape += "date ";
    else shape += l.substr(l.find('(') + 1, 1) + " ";
  }
  EXPECT_EQ(shape, "date 1 2 date 3 4 ");
  env.db.pdbpub = &env.pub;
  ::munmap(mem, sizeof(dbshm));
}

// A write that moves only part of a log line is continued: the line lands
// whole when every write is cut short and interrupted first, and a line
// stopped by the file-size limit says so rather than leaving half of it
// silently for the next line to run on from.
TEST_F(Log, ShortWritesOfALineAreContinuedOrReported) {
  const std::string text = "A line long enough to need many short writes to land (4163).";
  daktest::choppyIo(3);
  const int rc = logText(env, text, "%W");
  const int interrupts = daktest::choppyInterrupts();
  utIoReset();
  ASSERT_EQ(rc, 0);
  EXPECT_GT(interrupts, 10);
  EXPECT_NE(lastLine().find("(4163)  A line long enough to need many short writes to land."),
            std::string::npos) << lastLine();

  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  daktest::ForkedEnd end = daktest::forkChild([&] {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit lim{static_cast<rlim_t>(st.st_size + 40), static_cast<rlim_t>(st.st_size + 40)};
    CHILD_CHECK(::setrlimit(RLIMIT_FSIZE, &lim) == 0);
    env.messages.clear();
    logText(env, text, "%W");
    const std::vector<int> got = env.numbers();
    CHILD_CHECK(got == std::vector<int>{4162});
  });
  EXPECT_EQ(end.status, 0) << end.out;
}

// A line the log file does not take is not reported written: the message
// layer then shows the text on the terminal instead, where a log-only
// message would otherwise be lost without a trace. Whatever part of the
// line landed stays; nothing is said to have landed whole.
namespace {
int writeErr = 0;     // the error each write fails with; 0: it writes nothing
int writeCalls = 0;
}  // namespace

TEST_F(Log, ALineTheFileDoesNotTakeIsReportedUnwritten) {
  struct Case {
    int err;
    std::vector<int> messages;  // what the failure itself says
  } cases[] = {
      {EIO, {}},
      {0, {}},  // writes of nothing, until the tries run out
      {ENOSPC, {4163}},
  };
  ASSERT_EQ(logText(env, "Before (1)."), 0);
  const std::string before = sttest::readFile(log);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.err);
    writeErr = k.err;
    writeCalls = 0;
    env.messages.clear();
    utIo.write = [](int, const void*, size_t) -> ssize_t {
      ++writeCalls;
      errno = writeErr;
      return writeErr ? -1 : 0;
    };
    const int rc = logText(env, "A line for a log that takes nothing (4163).", "%W");
    utIoReset();
    EXPECT_EQ(rc, -1);
    EXPECT_GE(writeCalls, 1);
    EXPECT_EQ(env.numbers(), k.messages);
    EXPECT_EQ(sttest::readFile(log), before);
  }
  // A log that takes lines again says so.
  EXPECT_EQ(logText(env, "After (2)."), 0);
  EXPECT_NE(lastLine().find("After."), std::string::npos) << lastLine();
}

TEST(LogFile, CreatedForOwnerAndGroupOnly) {
  sttest::Env env;
  env.db.privDbpub = 1;
  env.db.singleUsr = 1;
  const mode_t old = ::umask(0);
  const int rc = dbLogOpen(env.ctx, env.path("db").c_str());
  ::umask(old);
  ASSERT_EQ(rc, 0);
  struct stat st {};
  ASSERT_EQ(::stat(env.path("db.lg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The driver's own writer creates it so too.
  dblgctl saved = *dblgCurrent();
  *dblgCurrent() = dblgctl{};
  ::umask(0);
  const int fd = dblgopn(env.path("drv").c_str());
  ::umask(old);
  ASSERT_EQ(fd, 0);
  ASSERT_EQ(::stat(env.path("drv.lg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  dblgcls();
  *dblgCurrent() = saved;
}

TEST(LogFile, WhoMayCreateAndWhatAClosedLogAnswers) {
  sttest::Env env;
  env.db.usrType = 4;  // a client may not create the log
  EXPECT_EQ(dbLogOpen(env.ctx, env.path("db").c_str()), -1);
  EXPECT_EQ(env.numbers(), std::vector<int>{2257});
  EXPECT_EQ(logText(env, "dropped (1)"), -1);
  env.db.readOnly = 1;
  env.messages.clear();
  EXPECT_EQ(dbLogOpen(env.ctx, env.path("db").c_str()), 0);
  EXPECT_TRUE(env.messages.empty());
  EXPECT_EQ(logText(env, "dropped (1)"), 0);
  EXPECT_EQ(::access(env.path("db.lg").c_str(), F_OK), -1);
  env.db.usrType = 1;  // the broker makes it
  env.db.readOnly = 0;
  EXPECT_EQ(dbLogOpen(env.ctx, env.path("db").c_str()), 0);
  EXPECT_EQ(::access(env.path("db.lg").c_str(), F_OK), 0);
}

// The descriptors this process holds open.
int openDescriptors() {
  int n = 0;
  for (int fd = 0; fd < 1024; ++fd)
    if (::fcntl(fd, F_GETFD) != -1) ++n;
  return n;
}

// A second open on a context whose log is open takes the place of the
// first: the old descriptor is closed, not left behind, and the lines go to
// the log the last open named (one that is not there, for a read-only open,
// leaves the context without a log rather than writing to the other).
TEST(LogFile, ASecondOpenReplacesTheLogItHeld) {
  sttest::Env env;
  env.db.privDbpub = 1;
  env.db.singleUsr = 1;
  const int before = openDescriptors();
  ASSERT_EQ(dbLogOpen(env.ctx, env.path("a").c_str()), 0);
  ASSERT_EQ(dbLogOpen(env.ctx, env.path("b").c_str()), 0);
  EXPECT_EQ(openDescriptors(), before + 1) << "the first log's descriptor was left open";
  EXPECT_EQ(logText(env, "into b (1)"), 0);
  EXPECT_EQ(sttest::readFile(env.path("a.lg")), "");
  EXPECT_NE(sttest::readFile(env.path("b.lg")).find("into b"), std::string::npos);

  ASSERT_EQ(dbLogOpen(env.ctx, env.path("c").c_str(), true), 0);  // no c.lg
  EXPECT_EQ(openDescriptors(), before);
  env.db.readOnly = 1;
  EXPECT_EQ(logText(env, "nowhere (2)"), 0);
  EXPECT_EQ(sttest::readFile(env.path("b.lg")).find("nowhere"), std::string::npos);
  dbLogClose(env.ctx);
  EXPECT_EQ(openDescriptors(), before);
}

TEST(LogFile, BrokerEchoesATerminalLineAndAUtilityDoesNot) {
  for (int16_t type : {int16_t{1}, int16_t{32}}) {
    daktest::ForkedEnd end = daktest::forkChild([type] {
      sttest::Env env;
      env.db.usrType = type;
      env.db.privDbpub = 1;
      env.db.singleUsr = 1;
      CHILD_CHECK(dbLogOpen(env.ctx, env.path("db").c_str()) == 0);
      std::string t = "\nServer started (333).";
      t += '\0';
      t += "%I";
      dbLogMessage(env.ctx, t.data());
    });
    ASSERT_EQ(end.status, 0);
    if (type == 1) {
      EXPECT_TRUE(std::regex_match(end.out, std::regex("\n\\d\\d:\\d\\d:\\d\\d BROKER  0: Server started \\(333\\)\\.\n")))
          << end.out;
    } else {
      EXPECT_EQ(end.out, "");
    }
  }
}

TEST(LogFile, DriverWriterHandsLinesToTheEngine) {
  sttest::Env env;
  env.db.privDbpub = 1;
  env.db.singleUsr = 1;
  env.db.usrType = 32;
  ASSERT_EQ(dbLogOpen(env.ctx, env.path("db").c_str()), 0);
  dblgctl saved = *dblgCurrent();
  dsmContext* savedCtx = p_dsmContext;
  dblgCurrent()->present = true;
  dblgCurrent()->hasStorageCtx = true;
  p_dsmContext = env.ctx;
  char text[512] = "Handed over (17001).";
  std::memcpy(text + std::strlen(text) + 1, "%W", 2);
  EXPECT_EQ(logmsgw(nullptr, 1, text, static_cast<int>(std::strlen(text)), '\n'), 0);
  p_dsmContext = savedCtx;
  *dblgCurrent() = saved;
  const std::string l = lines(env.path("db.lg")).back();
  EXPECT_NE(l.find(" W DBUTIL  0: (17001) Handed over."), std::string::npos) << l;
}

}  // namespace

}  // namespace dblog_test
