// A command started with some of its standard descriptors closed (a cron
// job, a daemon's child: `dakutil ... <&- >&- 2>&-`). The files it opens
// must never take descriptor 0, 1 or 2: a message written to standard
// output or error would land inside a database file, and a question would
// read its answer from one. The run is traced at every system call, and
// after each one descriptors 0 to 2 are looked at through /proc.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/child.h"

namespace fs = std::filesystem;
using daktest::InstallTree;

// Its own namespace: the folder's test files are compiled as one unit.
namespace stdstreams_test {
namespace {

constexpr int kCannotTrace = 126;
constexpr int kAnyStatus = -2;  // a case whose status depends on the runs before
constexpr int kListing = -3;    // a listing: 2 when standard output is closed, else 0

struct TracedEnd {
  int status = -1;                // exit status, -1 when a signal ended it
  int signal = 0;                 // the signal that ended it
  std::set<std::string> onStd;    // "N -> path" for each file of the work
                                  // directory seen on a standard descriptor
};

// Runs bin/_dbutil with `args` in the work directory, the standard
// descriptors named in `closed` (bits 0, 1, 2) closed and the others on
// /dev/null, stopping it at every system call's end to look at what
// descriptors 0 to 2 are.
TracedEnd runTraced(const InstallTree& t, const std::vector<std::string>& args, int closed) {
  TracedEnd end;
  const daktest::ExecArgs ex({t.exe()}, t.env(), args);
  const pid_t pid = ::fork();
  if (pid < 0) return end;
  if (pid == 0) {
    if (::chdir(t.work().c_str()) != 0) ::_exit(kCannotTrace);
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) ::_exit(kCannotTrace);
    for (int fd = 0; fd <= 2; ++fd) {
      if (closed & (1 << fd)) ::close(fd);
      else if (::dup2(null, fd) != fd) ::_exit(kCannotTrace);
    }
    if (null > 2) ::close(null);
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(kCannotTrace);
    ex.exec();
    ::_exit(kCannotTrace);
  }
  auto waitFor = [pid](int* st) {
    while (::waitpid(pid, st, 0) < 0)
      if (errno != EINTR) return false;
    return true;
  };
  auto look = [&] {
    const std::string work = fs::canonical(t.work()).string() + "/";
    for (int fd = 0; fd <= 2; ++fd) {
      char target[PATH_MAX];
      const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      const std::string path(target, static_cast<size_t>(n));
      if (path.compare(0, work.size(), work) == 0)
        end.onStd.insert(std::to_string(fd) + " -> " + path);
    }
  };
  int st = 0;
  // The first stop is the exec's; the trace options are set from there on.
  if (!waitFor(&st) || !WIFSTOPPED(st)) {
    if (WIFEXITED(st)) end.status = WEXITSTATUS(st);
    return end;
  }
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
           reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
  int deliver = 0;
  for (;;) {
    if (::ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(intptr_t(deliver))) != 0)
      break;
    deliver = 0;
    if (!waitFor(&st)) break;
    if (WIFEXITED(st)) {
      end.status = WEXITSTATUS(st);
      break;
    }
    if (WIFSIGNALED(st)) {
      end.signal = WTERMSIG(st);
      break;
    }
    if (!WIFSTOPPED(st)) continue;
    if (WSTOPSIG(st) == (SIGTRAP | 0x80)) look();
    else deliver = WSTOPSIG(st);  // a signal the command gets: passed on
  }
  return end;
}

std::string names(const std::set<std::string>& s) {
  std::string out;
  for (const std::string& x : s) out += x + "\n";
  return out;
}

void makeDatabase(const InstallTree& t, const std::string& name) {
  std::ofstream(t.work() + "/" + name + ".st") << "b .\nd \"Schema Area\" .\n";
  ASSERT_EQ(daktest::run({t.exe(), "dakstrct", "create", name, name + ".st", "-blocksize", "4096"},
                         t.env(), "", daktest::kHangMs, t.work())
                .status,
            0);
  ASSERT_EQ(daktest::run({t.exe(), "dakcopy", t.path("empty"), name}, t.env(), "", daktest::kHangMs, t.work())
                .status,
            0);
}

bool skipTracing(const InstallTree& t) {
  // The leak checker stops the process's threads through the same tracing.
  if (daktest::kSanitizer) return true;
  return runTraced(t, {"-C", "language"}, 0).status == kCannotTrace;
}

}  // namespace

// The commands that open, change and make databases, with every mix of
// closed standard descriptors: none of their files ever sits on 0, 1 or 2,
// each ends as it would with its streams open, and the database opens
// after.
TEST(ClosedStdStreams, NoFileOfTheCommandTakesAStandardDescriptor) {
  InstallTree t;
  if (skipTracing(t)) GTEST_SKIP() << "the run cannot be traced here";
  makeDatabase(t, "db");
  std::ofstream(t.work() + "/new.st") << "b .\nd \"Schema Area\" .\n";
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Case> cases = {
      {{"db", "-C", "describe"}, kListing},
      {{"db", "-C", "truncate", "bi"}, 0},
      {{"db", "-C", "bigrow", "1"}, 0},
      {{"daklog", "db"}, kAnyStatus},  // 1 while the log is too short to cut
      {{"dakstrct", "create", "new", "new.st", "-blocksize", "4096"}, 0},
      {{"dakcopy", t.path("empty"), "new"}, 0},
      {{"cmpdb", "db", "new"}, 4},  // opens both, then refuses
  };
  // Every mix of closed descriptors but none: 0, 1, 0+1, 2, 0+2, 1+2, all.
  for (int closed = 1; closed <= 7; ++closed) {
    fs::remove(t.work() + "/new.db");
    for (const fs::directory_entry& e : fs::directory_iterator(t.work()))
      if (e.path().filename().string().rfind("new.", 0) == 0 && e.path().extension() != ".st")
        fs::remove(e.path());
    for (const Case& c : cases) {
      SCOPED_TRACE("closed mask " + std::to_string(closed) + ": " + c.args[0] + " " + c.args[1]);
      const TracedEnd r = runTraced(t, c.args, closed);
      EXPECT_EQ(r.signal, 0);
      EXPECT_TRUE(r.onStd.empty()) << names(r.onStd);
      if (c.status == kListing) EXPECT_EQ(r.status, (closed & 2) ? 2 : 0);
      else if (c.status != kAnyStatus) EXPECT_EQ(r.status, c.status);
      else EXPECT_GE(r.status, 0);
    }
  }
  const daktest::RunResult after = t.dbutil({"db", "-C", "describe"});
  EXPECT_EQ(after.status, 0) << daktest::all(after);
  EXPECT_FALSE(fs::exists(t.work() + "/db.lk"));
}

// A question asked with standard input closed is answered no: the forced
// access of -F ends with status 2 before the database is touched, and the
// copy leaves a target that is not void as it was.
TEST(ClosedStdStreams, AQuestionWithInputClosedIsAnsweredNo) {
  InstallTree t;
  if (skipTracing(t)) GTEST_SKIP() << "the run cannot be traced here";
  makeDatabase(t, "db");
  const std::string base = t.work() + "/db";
  const auto before = daktest::databaseFiles(base);
  for (int closed : {1, 3, 5, 7}) {
    SCOPED_TRACE("closed mask " + std::to_string(closed));
    const TracedEnd force = runTraced(t, {"db", "-F", "-C", "truncate", "bi"}, closed);
    EXPECT_EQ(force.status, 2);
    EXPECT_TRUE(force.onStd.empty()) << names(force.onStd);
    const TracedEnd copy = runTraced(t, {"dakcopy", t.path("empty"), "db"}, closed);
    EXPECT_NE(copy.status, 0);
    EXPECT_EQ(copy.signal, 0);
    EXPECT_TRUE(copy.onStd.empty()) << names(copy.onStd);
    EXPECT_TRUE(daktest::databaseFiles(base) == before) << "the database changed";
    EXPECT_FALSE(fs::exists(base + ".lk"));
  }
}

}  // namespace stdstreams_test
