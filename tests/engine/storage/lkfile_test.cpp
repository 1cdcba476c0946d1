// The lock file: its layout and permissions as Python reads them, stale and
// foreign owners, short files, the modes of create and update, and two
// processes racing to open the same database.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "engine/storage/bkio.h"
#include "engine/storage/bklkfile.h"
#include "engine/storage/lkfile_format.h"
#include "runtime/fileio.h"
#include "runtime/sysinfo.h"
#include "storagetest.h"
#include "support/forked.h"

using namespace dak;

namespace {

std::string host() {
  char h[257] = {};
  dbut_utgethostname(h, 256);
  return h;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A lock file made byte by byte: mode at 0, process id at 4, host name at 8.
void plant(const std::string& path, int32_t mode, int32_t pid, const std::string& hostName,
           size_t size = LKFILE_SIZE) {
  std::string b(LKFILE_SIZE, '\0');
  std::memcpy(&b[0], &mode, 4);
  std::memcpy(&b[4], &pid, 4);
  std::memcpy(&b[8], hostName.data(), hostName.size());
  b.resize(size);
  ::unlink(path.c_str());
  sttest::writeFile(path, b);
}

// A process id that no longer exists.
pid_t deadPid() {
  const pid_t p = ::fork();
  if (p == 0) ::_exit(0);
  ::waitpid(p, nullptr, 0);
  return p;
}

// The lock file's permissions as Python prints them: read-only to everyone
// (0444) less the umask the test runs under.
std::string lkReadOnlyPerm() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  char text[16];
  std::snprintf(text, sizeof text, "0o%o", static_cast<unsigned>(0444 & ~mask));
  return text;
}

// Python's reading of the lock file: size, permissions, mode, pid, host.
std::string pyLock(const std::string& path) {
  return daktest::python(
      "import os,struct\n"
      "p='" + path + "'\n"
      "b=open(p,'rb').read(); st=os.stat(p)\n"
      "m,pid=struct.unpack_from('<ii',b,0)\n"
      "print(len(b), oct(st.st_mode&0o777), m, pid, b[8:265].rstrip(b'\\0').decode(),"
      " b[8:265].count(b'\\0')+len(b[8:265].rstrip(b'\\0'))==257)\n");
}

TEST(LockFile, CreateThenUpdateStoresTheModesAtTheirOffsets) {
  sttest::Env env;
  const std::string db = env.path("db");
  ASSERT_EQ(bkioCreateLkFile(env.ctx, LKMODE_MULTI, db.c_str(), 1), 0);
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(pyLock(db + ".lk"), "265 " + lkReadOnlyPerm() + " 5 " + pid + " " + host() + " True\n");
  ASSERT_EQ(bkioUpdateLkFile(env.ctx, LKMODE_MULTI, 0, nullptr, db.c_str()), 0);
  ASSERT_EQ(bkioUpdateLkFile(env.ctx, 0, 4242, nullptr, db.c_str()), 0);
  EXPECT_EQ(pyLock(db + ".lk"), "265 " + lkReadOnlyPerm() + " 2 4242 " + host() + " True\n");
  // Still held by this process: a tester honours it whatever its fields say.
  EXPECT_EQ(bkioTestLkFile(env.ctx, db.c_str()), LKMODE_MULTI);
  EXPECT_EQ(bkioVerifyLkFile(env.ctx, 4242, db.c_str()), 0);
  EXPECT_EQ(bkioVerifyLkFile(env.ctx, 4243, db.c_str()), -1);
  ASSERT_EQ(env.numbers(), std::vector<int>{4193});
  EXPECT_EQ(env.messages[0].args, (std::vector<std::string>{db + ".lk", "4242", "4243"}));
  EXPECT_EQ(bkioRemoveLkFile(env.ctx, 0, db.c_str()), 0);
  EXPECT_NE(::access((db + ".lk").c_str(), F_OK), 0);
  EXPECT_TRUE(env.messages.size() == 1);
}

// A lock file this process does not hold is opened for the update and
// closed after it: a failed close fails the update (3707) like a failed write.
int closeFailsWithEio(int fd) {
  ::close(fd);
  errno = EIO;
  return -1;
}

TEST(LockFile, UpdateOfAFileNotHeldFailsWhenItsCloseFails) {
  sttest::Env env;
  const std::string db = env.path("db");
  sttest::writeFile(db + ".lk", std::string(LKFILE_SIZE, '\0'));
  utIo.close = closeFailsWithEio;
  const int rc = bkioUpdateLkFile(env.ctx, LKMODE_MULTI, 4242, nullptr, db.c_str());
  utIoReset();
  EXPECT_EQ(rc, -1);
  ASSERT_EQ(env.numbers(), std::vector<int>{3707});
  EXPECT_EQ(env.messages[0].args.back(), std::to_string(EIO)) << env.messages[0].args.back();
}

// A symbolic link in the lock file's place (to someone else's file, or to
// none) is never written through by an update of a lock file this process
// does not hold: 4029 with ELOOP, the file it names as it was or absent.
TEST(LockFile, UpdateNeverWritesThroughASymbolicLink) {
  sttest::Env env;
  const std::string db = env.path("db");
  const std::string victim = env.path("victim");
  const std::string absent = env.path("absent");
  const std::string bytes(LKFILE_SIZE, 'v');
  for (const std::string& target : {victim, absent}) {
    SCOPED_TRACE(target);
    sttest::writeFile(victim, bytes);
    ::unlink((db + ".lk").c_str());
    ASSERT_EQ(::symlink(target.c_str(), (db + ".lk").c_str()), 0);
    env.messages.clear();
    EXPECT_EQ(bkioUpdateLkFile(env.ctx, LKMODE_MULTI, 4242, "host", db.c_str()), -1);
    ASSERT_EQ(env.numbers(), std::vector<int>{4029});
    EXPECT_EQ(env.messages[0].args.back(), std::to_string(ELOOP));
    EXPECT_EQ(sttest::readFile(victim), bytes);
    EXPECT_NE(::access(absent.c_str(), F_OK), 0);
  }
}

// The host field after an update holds exactly the new name and zeros to
// its end, whatever name was there before; a name the field cannot hold is
// refused with nothing written.
TEST(LockFile, UpdateRewritesTheWholeHostField) {
  sttest::Env env;
  const std::string db = env.path("db");
  const std::string lk = db + ".lk";
  const std::string longName(LKFILE_HOST_SIZE - 1, 'h');
  plant(lk, LKMODE_MULTI, 77, longName);
  struct Case {
    std::string name;
    int rc;
  };
  const Case cases[] = {{"short", 0}, {"", 0}, {longName, 0}, {"x", 0}, {longName + "h", -1}};
  std::string expected = sttest::readFile(lk);
  for (const Case& c : cases) {
    env.messages.clear();
    EXPECT_EQ(bkioUpdateLkFile(env.ctx, 0, 0, c.name.c_str(), db.c_str()), c.rc) << c.name.size();
    if (c.rc == 0) {
      expected.replace(8, LKFILE_HOST_SIZE, std::string(LKFILE_HOST_SIZE, '\0'));
      expected.replace(8, c.name.size(), c.name);
      EXPECT_TRUE(env.messages.empty());
    } else {
      ASSERT_EQ(env.numbers(), std::vector<int>{3707});
      EXPECT_EQ(env.messages[0].args.back(), std::to_string(ENAMETOOLONG));
    }
    const std::string now = sttest::readFile(lk);
    EXPECT_EQ(now.size(), LKFILE_SIZE);
    EXPECT_EQ(now, expected) << "after the name of " << c.name.size() << " characters";
  }
}

TEST(LockFile, SingleUserCreateAndSecondOpenerRefused) {
  sttest::Env env;
  const std::string db = env.path("db");
  ASSERT_EQ(bkioCreateLkFile(env.ctx, LKMODE_SINGLE, db.c_str(), 1), 0);
  EXPECT_EQ(pyLock(db + ".lk").substr(0, 12), "265 " + lkReadOnlyPerm() + " 1 ");
  EXPECT_EQ(bkioCreateLkFile(env.ctx, LKMODE_SINGLE, db.c_str(), 1), LKMODE_SINGLE);
  EXPECT_EQ(env.numbers(), std::vector<int>{263});
  EXPECT_EQ(bkioCreateLkFile(env.ctx, LKMODE_SINGLE, db.c_str(), 0), LKMODE_SINGLE);
  EXPECT_EQ(env.numbers(), std::vector<int>{263});
  bkioRemoveLkFile(env.ctx, 0, db.c_str());
}

TEST(LockFile, TestResultsOfPlantedFiles) {
  sttest::Env env;
  const std::string db = env.path("db"), lk = db + ".lk";
  const pid_t dead = deadPid();
  struct Case {
    const char* what;
    int32_t mode;
    int32_t pid;
    std::string host;
    size_t size;
    int result;
    bool removed;
    int message;
  } cases[] = {
      {"dead owner here", 1, dead, host(), LKFILE_SIZE, 0, true, 0},
      {"dead owner, host name in capitals", 1, dead, upper(host()), LKFILE_SIZE, 0, true, 0},
      {"dead owner, longer host name", 5, dead, "X" + host(), LKFILE_SIZE, 5, false, 0},
      {"other host", 2, dead, "elsewhere.example", LKFILE_SIZE, 2, false, 0},
      // A live process's id without its flock held: no owner (the id was
      // handed out again); the owner that holds it is refused below.
      {"live process here, flock free", 1, ::getpid(), host(), LKFILE_SIZE, 0, true, 0},
      {"no process id", 5, 0, host(), LKFILE_SIZE, 5, false, 0},
      {"nothing recorded", 0, 0, "", LKFILE_SIZE, 0, true, 0},
      {"empty host", 1, dead, "", LKFILE_SIZE, LKTEST_NOHOST, false, 0},
      {"host cut short", 1, dead, host(), 20, 1, false, 0},
      {"three bytes", 1, 0, "", 3, LKTEST_SHORT, false, 1383},
      // Modes no opener writes are not passed off as another answer.
      {"mode 3", 3, dead, host(), LKFILE_SIZE, LKTEST_BADMODE, false, 17254},
      {"mode 4, no process id", 4, 0, "", LKFILE_SIZE, LKTEST_BADMODE, false, 17254},
      {"negative mode", -7, 0, "", LKFILE_SIZE, LKTEST_BADMODE, false, 17254},
      // A negative id is a process group, not a dead owner.
      {"negative process id", 1, -dead, host(), LKFILE_SIZE, 1, false, 0},
  };
  for (const Case& c : cases) {
    env.messages.clear();
    plant(lk, c.mode, c.pid, c.host, c.size);
    EXPECT_EQ(bkioTestLkFile(env.ctx, db.c_str()), c.result) << c.what;
    EXPECT_EQ(::access(lk.c_str(), F_OK) != 0, c.removed) << c.what;
    EXPECT_EQ(env.messages.empty() ? 0 : env.messages[0].number, c.message) << c.what;
  }
  // An empty host name is explained by five messages when creating.
  plant(lk, 1, dead, "");
  env.messages.clear();
  EXPECT_EQ(bkioCreateLkFile(env.ctx, 1, db.c_str(), 0), LKTEST_NOHOST);
  EXPECT_EQ(env.numbers(), (std::vector<int>{528, 529, 530, 531, 532}));
  EXPECT_EQ(env.messages[4].args[0], lk);
  // A mode no opener writes refuses the create with both messages, the
  // file left in place (a fatal end here wrote a core for a garbage file).
  plant(lk, 9, dead, host());
  env.messages.clear();
  EXPECT_EQ(bkioCreateLkFile(env.ctx, 1, db.c_str(), 1), -1);
  EXPECT_EQ(env.numbers(), (std::vector<int>{17254, 331}));
  EXPECT_EQ(::access(lk.c_str(), F_OK), 0);
  // A stale lock gives way to the new owner.
  plant(lk, 1, dead, host());
  env.messages.clear();
  EXPECT_EQ(bkioCreateLkFile(env.ctx, 1, db.c_str(), 1), 0);
  EXPECT_TRUE(env.messages.empty());
  bkioRemoveLkFile(env.ctx, 0, db.c_str());
}

// A lock file shorter than its record, left by a power loss while it was
// made in place, is stale once nobody holds its flock and it is a minute
// old, unless the part of a host name it holds names another host; a
// fresh one, or one held, is still refused as before.
TEST(LockFile, ShortLockFilesOldAndUnheldAreTakenOver) {
  sttest::Env env;
  const std::string db = env.path("db"), lk = db + ".lk";
  const pid_t dead = deadPid();
  // A name that no prefix of this host's name is.
  const std::string other = host().empty() || host()[0] != 'q' ? "qq-elsewhere" : "zz-elsewhere";
  const size_t hostAt = 8;
  struct Case {
    const char* what;
    int32_t mode;
    int32_t pid;
    std::string host;
    size_t size;
    bool old, held;
    int result;
    int message;
  } cases[] = {
      {"empty", 0, 0, "", 0, true, false, 0, 0},
      {"three bytes", 1, 0, "", 3, true, false, 0, 0},
      {"mode and a live process id", 1, ::getppid(), "", 8, true, false, 0, 0},
      {"zeros", 0, 0, "", 100, true, false, 0, 0},
      {"host cut short", 1, dead, host(), hostAt + 3, true, false, 0, 0},
      {"host in capitals cut short", 5, dead, upper(host()), hostAt + host().size(), true, false, 0, 0},
      {"host whole, record cut", 1, dead, host(), hostAt + host().size() + 1, true, false, 0, 0},
      {"other host whole, record cut", 1, dead, other, hostAt + other.size() + 1, true, false, 1, 0},
      {"other host cut short", 2, dead, other, hostAt + 2, true, false, 2, 0},
      {"longer host name cut short", 1, dead, "X" + host(), hostAt + 2, true, false, 1, 0},
      {"host name this one begins", 1, dead, host() + "x", hostAt + host().size() + 2, true, false, 1, 0},
      {"three bytes, fresh", 1, 0, "", 3, false, false, LKTEST_SHORT, 1383},
      {"empty, fresh", 0, 0, "", 0, false, false, LKTEST_SHORT, 1383},
      {"three bytes, held", 1, 0, "", 3, true, true, LKTEST_SHORT, 1383},
      {"host cut short, held", 1, dead, host(), hostAt + 3, true, true, 1, 0},
      // Beyond the mode and process id nothing of a host: no host to judge.
      {"live process id, host bytes empty", 1, ::getppid(), "", hostAt + 4, true, false, 0, 0},
      // A whole name that is only the start of this host's names another.
      {"host name that begins this one", 1, dead, host().substr(0, host().size() - 1),
       hostAt + host().size(), true, false, 1, 0},
      // A whole record is never torn: a record whose flock is held is its
      // live owner's, one whose flock is free names nobody, whatever its id.
      {"whole record, held", 1, ::getppid(), host(), LKFILE_SIZE, true, true, 1, 0},
      {"whole record, live process id, flock free", 1, ::getppid(), host(), LKFILE_SIZE, true, false, 0, 0},
  };
  ASSERT_GE(host().size(), 2u);
  for (const Case& c : cases) {
    env.messages.clear();
    plant(lk, c.mode, c.pid, c.host, c.size);
    if (c.old) {
      // A whole record an hour old, but never from before this boot (on a
      // machine up for less): a record from before it names no live owner.
      struct timespec real {}, sinceBoot {};
      ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &real), 0);
      ASSERT_EQ(::clock_gettime(CLOCK_BOOTTIME, &sinceBoot), 0);
      time_t when = real.tv_sec - 3600;
      if (c.size >= LKFILE_SIZE) when = std::max(when, real.tv_sec - sinceBoot.tv_sec + 5);
      const struct timespec old[2] = {{when, 0}, {when, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, lk.c_str(), old, 0), 0);
    }
    const int holder = c.held ? ::open(lk.c_str(), O_RDONLY) : -1;
    if (c.held) {
      ASSERT_EQ(::flock(holder, LOCK_EX), 0) << c.what;
    }
    EXPECT_EQ(bkioTestLkFile(env.ctx, db.c_str()), c.result) << c.what;
    EXPECT_EQ(::access(lk.c_str(), F_OK) != 0, c.result == 0) << c.what;
    EXPECT_EQ(env.messages.empty() ? 0 : env.messages[0].number, c.message) << c.what;
    if (holder >= 0) ::close(holder);
  }
  // The open that finds one makes its own whole lock in its place.
  plant(lk, 0, 0, "", 0);
  const struct timespec old[2] = {{::time(nullptr) - 120, 0}, {::time(nullptr) - 120, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, lk.c_str(), old, 0), 0);
  env.messages.clear();
  ASSERT_EQ(bkioCreateLkFile(env.ctx, LKMODE_SINGLE, db.c_str(), 1), 0);
  EXPECT_TRUE(env.messages.empty());
  EXPECT_EQ(pyLock(lk).substr(0, 12), "265 " + lkReadOnlyPerm() + " 1 ");
  bkioRemoveLkFile(env.ctx, 0, db.c_str());
}

// The hidden files of makers killed between the record and the link
// (".lk.PID.N.new" beside the lock) go when a lock is made: only names of
// exactly that form in the lock's directory, of a process gone (or an
// earlier one with this process's id), regular files whose flock nobody
// holds, with this host's record or, without a whole record, old enough
// that no maker on another host can still be at work on it. Everything
// else stays, a symbolic link and what it points to too.
TEST(LockFile, LeftoversOfKilledMakersGoAndNothingElse) {
  sttest::Env env;
  const std::string db = env.path("db");
  const std::string dead = std::to_string(deadPid());
  const std::string live = std::to_string(::getppid());
  const std::string me = std::to_string(::getpid());
  enum Kind { kWhole, kOtherHost, kEmpty, kEmptyOld, kHeld, kDir, kLink };
  const struct {
    std::string name;
    Kind kind;
    bool removed;
  } cases[] = {
      {".lk." + dead + ".0.new", kWhole, true},
      {".lk." + dead + ".7.new", kEmptyOld, true},
      {".lk." + me + ".99.new", kWhole, true},  // an earlier process with this id
      {".lk." + dead + ".1.new", kEmpty, false},  // a maker elsewhere may be at work
      {".lk." + dead + ".2.new", kOtherHost, false},
      {".lk." + dead + ".3.new", kHeld, false},
      {".lk." + live + ".0.new", kWhole, false},
      {".lk." + live + ".1.new", kEmptyOld, false},
      {".lk." + dead + ".4.new", kDir, false},
      {".lk." + dead + ".5.new", kLink, false},
      {".lk." + dead + ".0.new.bak", kWhole, false},
      {".lk." + dead + ".0.NEW", kWhole, false},
      {"x.lk." + dead + ".0.new", kWhole, false},
      {".lk." + dead + ".new", kWhole, false},
      {".lk." + dead + "..new", kWhole, false},
      {".lk.0" + dead + ".0.new", kWhole, false},
      {".lk.+" + dead + ".0.new", kWhole, false},
      {".lk.-" + dead + ".0.new", kWhole, false},
      {".lk.0.0.new", kWhole, false},
      {".lk.99999999999.0.new", kWhole, false},
      {"sub/.lk." + dead + ".0.new", kWhole, false},  // not beside the lock
  };
  ASSERT_EQ(::mkdir(env.path("sub").c_str(), 0755), 0);
  const std::string target = env.path("sub/target");
  plant(target, 1, ::atoi(dead.c_str()), host());
  int held = -1;
  for (const auto& c : cases) {
    const std::string p = env.path(c.name);
    switch (c.kind) {
      case kWhole: plant(p, 1, ::atoi(dead.c_str()), host()); break;
      case kOtherHost: plant(p, 1, ::atoi(dead.c_str()), "elsewhere.example"); break;
      case kEmpty: sttest::writeFile(p, ""); break;
      case kEmptyOld: {
        sttest::writeFile(p, "");
        const struct timespec old[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), old, 0), 0);
        break;
      }
      case kHeld:
        plant(p, 1, ::atoi(dead.c_str()), host());
        held = ::open(p.c_str(), O_RDONLY);
        ASSERT_EQ(::flock(held, LOCK_EX), 0);
        break;
      case kDir: ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); break;
      case kLink: ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0); break;
    }
  }
  ASSERT_EQ(bkioCreateLkFile(env.ctx, LKMODE_SINGLE, db.c_str(), 1), 0);
  EXPECT_TRUE(env.messages.empty());
  for (const auto& c : cases) {
    struct stat st {};
    EXPECT_EQ(::lstat(env.path(c.name).c_str(), &st) != 0, c.removed) << c.name;
  }
  EXPECT_EQ(pyLock(target).substr(0, 3), "265");
  EXPECT_EQ(pyLock(db + ".lk").substr(0, 12), "265 " + lkReadOnlyPerm() + " 1 ");
  bkioRemoveLkFile(env.ctx, 0, db.c_str());
  ::close(held);
}

// A second process, alive here, that the record names: whether it holds
// the file's flock decides, not whether its id is alive. The owner that
// made the lock and holds it is refused (263), the file left as it was; a
// record whose flock nobody holds is stale though the process its id
// names runs (an id handed out again within the same boot).
TEST(LockFile, OnlyAHeldFlockMakesALiveOwner) {
  sttest::Env env;
  const std::string db = env.path("db"), lk = db + ".lk";
  for (const bool holds : {true, false}) {
    SCOPED_TRACE(holds ? "the process made the lock and holds it" : "the process runs, the flock is free");
    ::unlink(lk.c_str());
    int ready[2], end[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(end), 0);
    const pid_t kid = ::fork();
    if (kid == 0) {
      ::close(ready[0]);
      ::close(end[1]);
      env.messages.clear();
      // Not holding it, the process has the file open all the same.
      int fd = -1;
      if (holds) {
        CHILD_CHECK(bkioCreateLkFile(env.ctx, LKMODE_SINGLE, db.c_str(), 0) == 0);
      } else {
        plant(lk, LKMODE_SINGLE, ::getpid(), host());
        fd = ::open(lk.c_str(), O_RDONLY);
        CHILD_CHECK(fd >= 0);
      }
      CHILD_CHECK(::write(ready[1], "r", 1) == 1);
      char c;
      (void)!::read(end[0], &c, 1);
      if (fd >= 0) ::close(fd);
      daktest::childExit(0);
    }
    ASSERT_GT(kid, 0);
    ::close(ready[1]);
    ::close(end[0]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    const std::string record = pyLock(lk);
    // Its record: size, mode, process id and host (a planted file's
    // permissions are the test's).
    EXPECT_EQ(record.substr(0, 4) + record.substr(record.find(' ', 4)),
              "265  1 " + std::to_string(kid) + " " + host() + " True\n");
    const std::string bytes = sttest::readFile(lk);
    env.messages.clear();
    const int rc = bkioCreateLkFile(env.ctx, LKMODE_SINGLE, db.c_str(), 1);
    if (holds) {
      EXPECT_EQ(rc, LKMODE_SINGLE);
      EXPECT_EQ(env.numbers(), std::vector<int>{263});
      EXPECT_TRUE(sttest::readFile(lk) == bytes) << "the owner's lock file was changed";
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_TRUE(env.messages.empty());
      EXPECT_EQ(pyLock(lk), "265 " + lkReadOnlyPerm() + " 1 " + std::to_string(::getpid()) + " " + host() +
                                " True\n");
      EXPECT_EQ(bkioRemoveLkFile(env.ctx, 0, db.c_str()), 0);
    }
    ::close(end[1]);
    ::close(ready[0]);
    int status = -1;
    ASSERT_EQ(::waitpid(kid, &status, 0), kid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// Each flush through the I/O table's slot: whether it flushed the lock's
// folder, and whether the lock's name existed then.
struct Flush {
  bool folder;
  bool lockNamed;
};
std::vector<Flush> flushes;
std::string watchedFolder, watchedLock;
int failFolderFlush = 0;  // errno a flush of the watched folder fails with

int recordingSync(int fd) {
  struct stat st {}, dir {};
  const bool folder = ::fstat(fd, &st) == 0 && ::stat(watchedFolder.c_str(), &dir) == 0 &&
                      S_ISDIR(st.st_mode) && st.st_ino == dir.st_ino && st.st_dev == dir.st_dev;
  flushes.push_back({folder, ::access(watchedLock.c_str(), F_OK) == 0});
  if (folder && failFolderFlush) {
    errno = failFolderFlush;
    return -1;
  }
  return ::fsync(fd);
}

struct RecordedFlushes {
  RecordedFlushes(const std::string& folder, const std::string& lock) {
    flushes.clear();
    watchedFolder = folder;
    watchedLock = lock;
    failFolderFlush = 0;
    bkioFunctions.sync = recordingSync;
  }
  ~RecordedFlushes() { bkioFunctionsReset(); }
};

// The lock's name is made durable in its folder, through the I/O table,
// once it is linked and before the open may go on, and its removal before
// the close lets go of the flock: a power loss must neither take the lock
// from a database in use nor bring one back after a clean close. A folder
// that cannot be flushed refuses the open (3707), leaving no lock file nor
// any hidden file, and fails the removal.
TEST(LockFile, TheNameAndItsRemovalAreFlushedInTheFolder) {
  sttest::Env env;
  const std::string db = env.path("db"), lk = db + ".lk";
  RecordedFlushes recorded(env.dir, lk);
  ASSERT_EQ(bkioCreateLkFile(env.ctx, LKMODE_SINGLE, db.c_str(), 1), 0);
  ASSERT_FALSE(flushes.empty());
  // The record's flush first (its name not linked yet), the folder last.
  EXPECT_FALSE(flushes.front().folder);
  EXPECT_FALSE(flushes.front().lockNamed);
  EXPECT_TRUE(flushes.back().folder && flushes.back().lockNamed);
  flushes.clear();
  ASSERT_EQ(bkioRemoveLkFile(env.ctx, 0, db.c_str()), 0);
  ASSERT_EQ(flushes.size(), 1u);
  EXPECT_TRUE(flushes[0].folder && !flushes[0].lockNamed);

  for (const int err : {EIO, ENOSPC}) {
    SCOPED_TRACE(err);
    failFolderFlush = err;
    env.messages.clear();
    EXPECT_EQ(bkioCreateLkFile(env.ctx, LKMODE_SINGLE, db.c_str(), 1), -1);
    ASSERT_EQ(env.numbers(), std::vector<int>{3707});
    EXPECT_EQ(env.messages[0].args[0], lk);
    EXPECT_EQ(env.messages[0].args.size(), 2u);
    for (const auto& e : std::filesystem::directory_iterator(env.dir))
      ADD_FAILURE() << "left behind: " << e.path();
  }
  // A removal whose folder flush fails says so (17251), apart from a
  // removal that found no file of its own (-1).
  failFolderFlush = 0;
  ASSERT_EQ(bkioCreateLkFile(env.ctx, LKMODE_SINGLE, db.c_str(), 1), 0);
  failFolderFlush = EIO;
  env.messages.clear();
  EXPECT_EQ(bkioRemoveLkFile(env.ctx, 0, db.c_str()), LKREMOVE_UNFLUSHED);
  EXPECT_EQ(errno, EIO);
  ASSERT_EQ(env.numbers(), std::vector<int>{17251});
  EXPECT_EQ(env.messages[0].args[0], lk);
  EXPECT_NE(::access(lk.c_str(), F_OK), 0);
  EXPECT_EQ(bkioRemoveLkFile(env.ctx, 0, db.c_str()), -1);
}

TEST(LockFile, PathThatDoesNotFitIsFatal) {
  daktest::ForkedEnd end = daktest::forkChild([] {
    sttest::Env env;
    env.echo = true;
    bkioTestLkFile(env.ctx, std::string(260, 'a').c_str());
  });
  EXPECT_EQ(end.status, 2) << end.out;
  EXPECT_NE(end.out.find("MSG 332 |256|"), std::string::npos) << end.out;
}

// Two processes open the same database at once, `rounds` times, with or
// without a stale lock left by a dead process: each round exactly one gets
// the lock file. A winner keeps its lock until both have answered.
void race(bool stale, int rounds) {
  sttest::Env env;
  const std::string db = env.path("db"), lk = db + ".lk";
  int wins = 0;
  for (int r = 0; r < rounds; ++r) {
    ::unlink(lk.c_str());
    if (stale) plant(lk, 1, deadPid(), host());
    int go[2], done[2], answers[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(done), 0);
    ASSERT_EQ(::pipe(answers), 0);
    pid_t kids[2];
    for (pid_t& k : kids) {
      k = ::fork();
      if (k == 0) {
        char c;
        ::close(go[1]);
        ::close(done[1]);
        if (::read(go[0], &c, 1) != 1) daktest::childExit(3);
        const int rc = bkioCreateLkFile(env.ctx, 1, db.c_str(), 0);
        const char answer = rc == 0 ? 'W' : 'L';
        if (::write(answers[1], &answer, 1) != 1) daktest::childExit(3);
        (void)!::read(done[0], &c, 1);  // hold the lock until both answered
        daktest::childExit(0);
      }
    }
    ::close(go[0]);
    ::close(done[0]);
    ::close(answers[1]);
    ASSERT_EQ(::write(go[1], "gg", 2), 2);
    char got[2] = {};
    ASSERT_EQ(::read(answers[0], &got[0], 1), 1);
    ASSERT_EQ(::read(answers[0], &got[1], 1), 1);
    ::close(done[1]);
    for (pid_t k : kids) ::waitpid(k, nullptr, 0);
    ::close(go[1]);
    ::close(answers[0]);
    const int winners = (got[0] == 'W') + (got[1] == 'W');
    EXPECT_EQ(winners, 1) << "round " << r << (stale ? " with a stale lock" : "");
    wins += winners == 1;
  }
  EXPECT_EQ(wins, rounds);
}

TEST(LockFileRace, ExactlyOneOfTwoOpenersWins) { race(false, 200); }

TEST(LockFileRace, ExactlyOneOfTwoOpenersWinsOverAStaleLock) { race(true, 200); }

}  // namespace
