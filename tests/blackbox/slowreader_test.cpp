// A report written into a pipe left non-blocking by whoever started the
// process (a parent that set O_NONBLOCK on the pipe it shares) and read by a
// reader that is behind: a write then says EAGAIN, which is no hang-up. The
// report must arrive whole, as it does through a blocking pipe, and never be
// cut at the pipe's capacity while the command ends with status 0.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"

using daktest::InstallTree;
using daktest::RunResult;

// Its own namespace: the folder's test files are compiled as one unit.
namespace slowreader_test {
namespace {

// Whether process `pid` sleeps (state S in /proc).
bool sleeping(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

// Runs bin/_dbutil with `args` in the work directory, standard output a
// non-blocking pipe of one page that nobody reads until it is full and the
// run waits (or has ended), standard error into a file; then, after
// `signal` when one is given, reads it to its end.
RunResult intoFullPipe(const InstallTree& t, const std::vector<std::string>& args, int signal = 0) {
  RunResult res;
  int p[2];
  if (::pipe(p) != 0) return res;
  const int capacity = ::fcntl(p[1], F_SETPIPE_SZ, 4096);
  if (capacity < 0 || ::fcntl(p[1], F_SETFL, ::fcntl(p[1], F_GETFL) | O_NONBLOCK) != 0) {
    ::close(p[0]);
    ::close(p[1]);
    return res;
  }
  const std::string errPath = t.work() + "/stderr.txt";
  const daktest::ExecArgs ex({t.exe()}, t.env(), args);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = ::open("/dev/null", O_RDONLY);
    if (err < 0 || in < 0 || ::dup2(p[1], 1) < 0 || ::dup2(err, 2) < 0 || ::dup2(in, 0) < 0) ::_exit(126);
    ::close(p[0]);
    if (::chdir(t.work().c_str()) != 0) ::_exit(126);
    ex.exec();
    ::_exit(127);
  }
  ::close(p[1]);
  if (pid < 0) {
    ::close(p[0]);
    return res;
  }
  // The reader stays away until the pipe has no room for another line and
  // the run has either ended or sleeps (waiting for room): every write
  // after the pipe filled has met EAGAIN, whatever the timing.
  int st = 0;
  bool ended = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(daktest::kHangMs);
  for (;;) {
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      ended = true;
      break;
    }
    int queued = 0;
    if (::ioctl(p[0], FIONREAD, &queued) == 0 && queued >= capacity - 128 && sleeping(pid)) {
      if (signal) ::kill(pid, signal);
      break;
    }
    if (std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) res.out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  if (!ended) ::waitpid(pid, &st, 0);
  if (WIFEXITED(st)) res.status = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) res.signal = WTERMSIG(st);
  res.err = daktest::fileBytes(errPath);
  return res;
}

}  // namespace

// The scan of a ring of some hundred clusters is several pages long: read
// through the full non-blocking pipe it is the same report, line for line,
// as the one read through a plain pipe, with the same status 0, also when
// an interrupt comes while the run waits for room.
TEST(SlowReader, AReportThroughAFullNonBlockingPipeArrivesWhole) {
  InstallTree t;
  std::ofstream(t.work() + "/db.st") << "b .\nd \"Schema Area\" .\n";
  ASSERT_EQ(t.dbutil({"dakstrct", "create", "db", "db.st"}).status, 0);
  ASSERT_EQ(t.dbutil({"dakcopy", t.path("empty"), "db"}).status, 0);
  ASSERT_EQ(t.dbutil({"db", "-C", "truncate", "bi", "-bi", "16"}).status, 0);
  ASSERT_EQ(t.dbutil({"db", "-C", "bigrow", "400"}).status, 0);

  const RunResult plain = t.dbutil({"db", "-C", "biscan"});
  ASSERT_EQ(plain.status, 0) << daktest::all(plain);
  ASSERT_GT(plain.out.size(), 16384u) << "the report must be several pages long";

  const RunResult slow = intoFullPipe(t, {"db", "-C", "biscan"});
  EXPECT_EQ(slow.signal, 0);
  EXPECT_EQ(slow.status, 0) << slow.err;
  EXPECT_EQ(slow.out.size(), plain.out.size());
  EXPECT_EQ(daktest::occurrences(slow.out, "Cluster: "), daktest::occurrences(plain.out, "Cluster: "));
  EXPECT_TRUE(slow.out == plain.out) << "the report differs from the one read at once";

  // An interrupt while the run waits for room ends it no sooner than it
  // ends a blocking write: the report still arrives whole.
  const RunResult interrupted = intoFullPipe(t, {"db", "-C", "biscan"}, SIGINT);
  EXPECT_EQ(interrupted.signal, 0);
  EXPECT_EQ(interrupted.status, 0) << interrupted.err;
  EXPECT_TRUE(interrupted.out == plain.out) << "the interrupted report differs from the one read at once";
}

}  // namespace slowreader_test
