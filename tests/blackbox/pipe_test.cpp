// A command whose standard output is a pipe that nobody reads any more
// (`dakutil ... | head -1` once head has its line): the process gets
// SIGPIPE on its first write there, and must not end with status 0 as if
// the whole report had been read, nor leave a file changed on that status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/child.h"

namespace fs = std::filesystem;
using daktest::InstallTree;
using daktest::RunResult;
using daktest::has;

// Its own namespace: the folder's test files are compiled as one unit.
namespace pipe_test {
namespace {

// Runs bin/_dbutil with `args` in the work directory, its standard output
// a pipe whose reading end is closed before the process starts (so the
// first write meets no reader, whatever the timing) and SIGPIPE at its
// default disposition, as a shell gives it; standard error in `err`.
// With `errToo`, standard error is that pipe as well (`2>&1 | head -1`);
// such a run is given `timeoutMs`.
RunResult intoClosedPipe(const InstallTree& t, const std::vector<std::string>& args, bool errToo = false,
                         int timeoutMs = daktest::kHangMs) {
  RunResult res;
  int p[2];
  if (::pipe(p) != 0) return res;
  ::close(p[0]);
  const std::string errPath = t.work() + "/stderr.txt";
  const daktest::ExecArgs ex({t.exe()}, t.env(), args);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int err = errToo ? p[1] : ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = ::open("/dev/null", O_RDONLY);
    if (err < 0 || in < 0 || ::dup2(p[1], 1) < 0 || ::dup2(err, 2) < 0 || ::dup2(in, 0) < 0)
      ::_exit(126);
    if (::chdir(t.work().c_str()) != 0) ::_exit(126);
    ex.exec();
    ::_exit(127);
  }
  ::close(p[1]);
  if (pid < 0) return res;
  daktest::waitBounded(pid, &res, timeoutMs);
  if (!errToo) res.err = daktest::fileBytes(errPath);
  return res;
}

// Runs bin/_dbutil with `args` in the work directory, its standard output
// a pipe read until the blank line after the one holding `last` has come
// and then closed, so that the lines after it meet no reader or not, as the
// timing falls. Its exit status.
int closedAfter(const InstallTree& t, const std::vector<std::string>& args, const std::string& last) {
  int p[2];
  if (::pipe(p) != 0) return -1;
  const daktest::ExecArgs ex({t.exe()}, t.env(), args);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::dup2(p[1], 1) < 0 || ::dup2(null, 2) < 0 || ::dup2(null, 0) < 0) ::_exit(126);
    ::close(p[0]);
    if (::chdir(t.work().c_str()) != 0) ::_exit(126);
    ex.exec();
    ::_exit(127);
  }
  ::close(p[1]);
  if (pid < 0) {
    ::close(p[0]);
    return -1;
  }
  std::string got;
  char buf[512];
  // Done once the line holding `last` has ended and the one after it too.
  auto done = [&] {
    const size_t at = got.find(last);
    return at != std::string::npos && got.find("\n \n", at) != std::string::npos;
  };
  while (!done()) {
    const ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  // Ended by a signal: 128 and its number, as a shell shows it, so a
  // failure names the signal.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

void spit(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The names in the work directory other than the run's own stderr file.
std::vector<std::string> workNames(const InstallTree& t) {
  std::vector<std::string> names;
  for (const std::string& n : daktest::namesIn(t.work()))
    if (n != "stderr.txt") names.push_back(n);
  return names;
}

// The database db in the work directory: made and given the empty seed.
bool makeDb(const InstallTree& t) {
  spit(t.work() + "/db.st", "b .\nd \"Schema Area\" .\n");
  return daktest::run({t.exe(), "dakstrct", "create", "db", "db.st", "-blocksize", "4096"}, t.env(), "", daktest::kHangMs,
                      t.work())
                 .status == 0 &&
         daktest::run({t.exe(), "dakcopy", t.path("empty"), "db"}, t.env(), "", daktest::kHangMs, t.work()).status == 0;
}

}  // namespace

// The byte census and the conversion of a plain file: a status that is not
// 0 and the file as it was (a conversion that reports nothing it did is not
// presented as done), no partial file beside it.
TEST(ClosedPipe, ConvfileEndsNonZeroAndLeavesTheFileAsItWas) {
  InstallTree t;
  std::string data;
  for (int i = 0; i < 200000; ++i) data.push_back(static_cast<char>('a' + i % 26));
  // Lower-case letters to upper case, 16 values a row.
  std::string table = "SOURCE ascii\nDESTINATION upper\n";
  for (int r = 0; r < 16; ++r) {
    table += "row" + std::to_string(r);
    for (int c = r * 16; c < r * 16 + 16; ++c)
      table += " " + std::to_string(c >= 'a' && c <= 'z' ? c - 32 : c);
    table += "\n";
  }
  spit(t.work() + "/data.txt", data);
  spit(t.work() + "/upper.tbl", table);
  // The table converts what it is given: the same run into a reader.
  spit(t.work() + "/check.txt", "abc");
  const RunResult plain = t.dbutil({"-C", "convfile", "check.txt", "convert", "upper.tbl"});
  ASSERT_EQ(plain.status, 0) << all(plain);
  ASSERT_EQ(daktest::fileBytes(t.work() + "/check.txt"), "ABC");
  fs::remove(t.work() + "/check.txt");

  const std::vector<std::vector<std::string>> cases = {
      {"-C", "convfile", "data.txt"},
      {"-C", "convfile", "data.txt", "convert", "upper.tbl"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.size() == 3 ? "census" : "convert");
    const auto names = workNames(t);
    const RunResult r = intoClosedPipe(t, args);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, 0);
    EXPECT_NE(r.status, 0) << r.err;
    EXPECT_TRUE(daktest::fileBytes(t.work() + "/data.txt") == data) << "the file changed";
    EXPECT_EQ(workNames(t), names);
  }
}

// A report over a database: a status that is not 0, the closed pipe in the
// database log, no lock file left, and the next command opens it.
TEST(ClosedPipe, DescribeEndsNonZeroAndTheDatabaseOpensAfter) {
  InstallTree t;
  ASSERT_TRUE(makeDb(t));
  const std::string base = t.work() + "/db";
  const RunResult r = intoClosedPipe(t, {"db", "-C", "describe"});
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_TRUE(has(daktest::fileBytes(base + ".lg"), "(140)"));
  // The closed pipe is said on standard error; the report's lines, which
  // the reader did not want, are not (a "| grep -q" would have them all
  // on the terminal).
  EXPECT_TRUE(has(r.err, "(140)")) << r.err;
  EXPECT_FALSE(has(r.err, "Create Date")) << r.err;
  EXPECT_FALSE(fs::exists(base + ".lk"));
  const RunResult next = t.dbutil({"db", "-C", "describe"});
  EXPECT_EQ(next.status, 0) << all(next);
  EXPECT_TRUE(has(all(next), "(451)")) << all(next);
}


// A command whose result is its change, its standard output a pipe nobody
// reads: the closed pipe stops it as an interrupt does (create takes back
// every file it made, bigrow keeps the clusters it linked in), and since its
// messages have nowhere to go, the closed pipe and what the command did
// about it are said on standard error, with a status that is not 0. The run
// said nothing anywhere: create's database log goes with its other files.
TEST(ClosedPipe, AChangeStoppedByIt) {
  InstallTree t;
  ASSERT_TRUE(makeDb(t));
  spit(t.work() + "/new.st", "b .\nd \"Schema Area\" .\n");
  const struct {
    std::vector<std::string> args;
    const char* said;  // what the command says it did about the stop
    int status;
  } cases[] = {
      {{"dakstrct", "create", "new", "new.st", "-blocksize", "4096"}, "(8374)", 2},
      {{"db", "-C", "bigrow", "40"}, "(17064)", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const auto names = workNames(t);
    const RunResult r = intoClosedPipe(t, c.args);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(has(r.err, "(140)")) << r.err;
    EXPECT_TRUE(has(r.err, c.said)) << r.err;
    EXPECT_EQ(workNames(t), names);
    EXPECT_FALSE(fs::exists(t.work() + "/db.lk"));
  }
  const RunResult next = t.dbutil({"db", "-C", "describe"});
  EXPECT_EQ(next.status, 0) << all(next);
}

// A reader that goes away at the report's end, just before the session-end
// line: whenever the process found the pipe closed (140 in the database
// log) the command ends with 2, and only then; the timing decides which.
TEST(ClosedPipe, AReaderGoneBeforeTheSessionEndLineGivesStatusTwo) {
  InstallTree t;
  ASSERT_TRUE(makeDb(t));
  const std::string log = t.work() + "/db.lg";
  auto closedCount = [&] {
    const std::string text = daktest::fileBytes(log);
    size_t n = 0;
    for (size_t at = text.find("(140)"); at != std::string::npos; at = text.find("(140)", at + 1)) ++n;
    return n;
  };
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    const size_t before = closedCount();
    const int status = closedAfter(t, {"db", "-C", "describe"}, "Sequences");
    const bool sawClosed = closedCount() > before;
    EXPECT_EQ(status, sawClosed ? 2 : 0);
    EXPECT_FALSE(fs::exists(t.work() + "/db.lk"));
  }
}

// Standard output and standard error one closed pipe, as "2>&1 | head -1"
// leaves them: the closed pipe is said once, in the database log, and the
// command ends as it does with standard error still read. Each 140 written
// to standard error raised the signal again, whose handler wrote 140 again:
// the run never ended and the database log grew by megabytes a second.
TEST(ClosedPipe, StandardErrorInTheSamePipeEndsTheRunToo) {
  InstallTree t;
  ASSERT_TRUE(makeDb(t));
  spit(t.work() + "/new.st", "b .\nd \"Schema Area\" .\n");
  const struct {
    std::vector<std::string> args;
    int status;
    const char* log;  // the database log the run wrote, kept
  } cases[] = {
      {{"db", "-C", "describe"}, 2, "db.lg"},
      {{"db", "-C", "bigrow", "40"}, 2, "db.lg"},
      {{"dakstrct", "create", "new", "new.st", "-blocksize", "4096"}, 2, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[2]);
    const auto names = workNames(t);
    const std::string logBefore = c.log ? daktest::fileBytes(t.work() + "/" + c.log) : "";
    // A run that does not end fills the database log: cut short sooner.
    const RunResult r = intoClosedPipe(t, c.args, true, 30000);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, c.status);
    if (c.log) {
      const std::string added = daktest::fileBytes(t.work() + "/" + c.log).substr(logBefore.size());
      EXPECT_EQ(daktest::occurrences(added, "(140)"), 1u) << added.substr(0, 2000);
    } else {
      EXPECT_EQ(workNames(t), names);
    }
    EXPECT_FALSE(fs::exists(t.work() + "/db.lk"));
  }
  const RunResult next = t.dbutil({"db", "-C", "describe"});
  EXPECT_EQ(next.status, 0) << all(next);
}

// A SIGPIPE that is not standard output's: another pipe's reader gone
// (here standard error's, which the held command writes to first), or the
// signal sent by hand. Standard output is still read, so the command goes
// on, says what it did and ends with 0; the signal was taken for standard
// output's, which stopped the command, sent its messages to standard error
// and turned its 0 into 2.
TEST(ClosedPipe, AnotherPipesSignalLeavesStandardOutputAlone) {
  InstallTree t;
  ASSERT_TRUE(makeDb(t));
  const std::vector<std::string> truncate = {t.exe(), "db", "-C", "truncate", "bi"};
  {
    SCOPED_TRACE("standard error's reader gone");
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ::close(p[0]);
    const std::string outPath = t.work() + "/stdout.txt";
    const daktest::ExecArgs ex(truncate, t.env({{"DAKTESTHOLD", "1"}}), {});
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int in = ::open("/dev/null", O_RDONLY);
      if (out < 0 || in < 0 || ::dup2(out, 1) < 0 || ::dup2(p[1], 2) < 0 || ::dup2(in, 0) < 0)
        ::_exit(126);
      if (::chdir(t.work().c_str()) != 0) ::_exit(126);
      ex.exec();
      ::_exit(127);
    }
    ::close(p[1]);
    ASSERT_GT(pid, 0);
    RunResult r;
    daktest::waitBounded(pid, &r, 30000);
    const std::string out = daktest::fileBytes(outPath);
    fs::remove(outPath);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0) << out;
    EXPECT_TRUE(has(out, "(123)")) << out;
    EXPECT_FALSE(has(out, "(140)")) << out;
  }
  {
    SCOPED_TRACE("sent by hand");
    daktest::Child c;
    ASSERT_TRUE(c.start(truncate, t.env({{"DAKTESTHOLD", "1"}}), t.work()));
    ASSERT_TRUE(c.waitForOutput("held", daktest::kHangMs));
    c.kill(SIGPIPE);
    c.closeStdin();
    const RunResult r = c.wait();
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0) << all(r);
    EXPECT_TRUE(has(r.out, "(123)")) << all(r);
    EXPECT_FALSE(has(all(r), "(140)")) << all(r);
  }
  EXPECT_FALSE(fs::exists(t.work() + "/db.lk"));
  const RunResult next = t.dbutil({"db", "-C", "describe"});
  EXPECT_EQ(next.status, 0) << all(next);
}

}  // namespace pipe_test
