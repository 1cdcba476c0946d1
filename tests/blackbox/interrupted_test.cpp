// Files and answers read from a FIFO or a pipe while a signal with a handler
// (a trace request) lands inside the open and inside the reads: the
// interrupted call is continued, so the command reads all that was sent,
// where it took the interruption for a file that cannot be opened or for
// the end of the input.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/insyscall.h"

namespace fs = std::filesystem;
using daktest::InstallTree;
using daktest::RunResult;
using daktest::has;

// Its own namespace: the folder's test files are compiled as one unit.
namespace interrupted_test {
namespace {

// A byte table that maps every byte to itself, in the table file's form.
std::string identityTable() {
  std::string t = "SOURCE iso8859-1\nDESTINATION ibm850\n";
  for (int r = 0; r < 16; ++r) {
    t += "r" + std::to_string(r);
    for (int c = 0; c < 16; ++c) t += " " + std::to_string(r * 16 + c);
    t += "\n";
  }
  return t;
}

// Interrupts the child with a trace request when it is blocked in call
// `nr`; false when it never got there (or ended first).
bool traceRequestIn(daktest::Child& c, long nr) {
  const std::string proc = "/proc/" + std::to_string(c.pid());
  if (!daktest::waitInSyscall(proc, nr, daktest::kHangMs)) return false;
  c.kill(SIGUSR1);
  // Back in the call, or ended because it gave up.
  return daktest::waitInSyscallOrGone(proc, nr, daktest::kHangMs);
}

// Runs `args` in `dir` while it opens the FIFO `fifo` and reads `content`
// from it, the first half, a trace request inside the read, the rest; a
// trace request lands inside the open first.
RunResult runWithInterruptedFifo(const InstallTree& t, const std::string& dir,
                                 const std::vector<std::string>& args, const std::string& fifo,
                                 const std::string& content) {
  fs::create_directories(dir);
  const std::string path = dir + "/" + fifo;
  EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
  daktest::Child c;
  std::vector<std::string> argv{t.exe()};
  argv.insert(argv.end(), args.begin(), args.end());
  EXPECT_TRUE(c.start(argv, t.env(), dir));
  EXPECT_TRUE(traceRequestIn(c, SYS_openat)) << "never waited in the open";
  // The writer's end, once the command has its reader's end open (ENXIO
  // until then); none when the command ended without opening it.
  int w = -1;
  const std::string proc = "/proc/" + std::to_string(c.pid());
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(daktest::kHangMs);
  while (w < 0 && std::chrono::steady_clock::now() < limit) {
    w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0 || errno != ENXIO) break;
    if (daktest::processGone(proc)) break;  // ended without opening it
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (w >= 0) {
    const size_t half = content.size() / 2;
    EXPECT_EQ(::write(w, content.data(), half), static_cast<ssize_t>(half));
    EXPECT_TRUE(traceRequestIn(c, daktest::kInputWait)) << "never waited in the read";
    EXPECT_EQ(::write(w, content.data() + half, content.size() - half),
              static_cast<ssize_t>(content.size() - half));
    ::close(w);
  }
  return c.wait();
}

}  // namespace

// The structure description of a create, the byte table of a conversion
// and the keyword list of -k, each from a FIFO.
TEST(InterruptedReads, FilesFromAFifoAreReadWholeThroughTraceRequests) {
  InstallTree t;
  const std::string menu = "caf\xe9 cr\xe8me\n";
  {
    SCOPED_TRACE("structure description");
    const std::string dir = t.work() + "/st";
    const RunResult r = runWithInterruptedFifo(
        t, dir, {"dakstrct", "create", "db", "db.st"}, "db.st",
        "b .\nd \"Schema Area\" .\nd \"Data\":7,64 .\n");
    EXPECT_EQ(r.status, 0) << all(r);
    EXPECT_TRUE(fs::exists(dir + "/db.db"));
    EXPECT_TRUE(fs::exists(dir + "/db_7.d1")) << "the description was cut short";
  }
  {
    SCOPED_TRACE("conversion table");
    const std::string dir = t.work() + "/conv";
    fs::create_directories(dir);
    std::ofstream(dir + "/menu.txt") << menu;
    const RunResult r = runWithInterruptedFifo(
        t, dir, {"-C", "convfile", "menu.txt", "convert", "using", "same.tbl"}, "same.tbl",
        identityTable());
    EXPECT_EQ(r.status, 0) << all(r);
    EXPECT_TRUE(has(all(r), "11 bytes converted (4772)")) << all(r);
    EXPECT_EQ(daktest::fileBytes(dir + "/menu.txt"), menu);
  }
  const struct {
    const char* name;
    const char* option;
    const char* content;
  } kLists[] = {{"keyword list", "-k", "WORK\nWORKING\n"}};
  for (const auto& k : kLists) {
    SCOPED_TRACE(k.name);
    const std::string dir = t.work() + "/" + (k.option + 1);
    fs::create_directories(dir);
    std::ofstream(dir + "/menu.txt") << menu;
    const RunResult r = runWithInterruptedFifo(
        t, dir, {k.option, "list.fifo", "-C", "convfile", "menu.txt", "analyze"}, "list.fifo",
        k.content);
    EXPECT_EQ(r.status, 0) << all(r);
    EXPECT_TRUE(has(r.out, "233: 1")) << all(r);
  }
}

// The overwrite question of a copy, its answer sent after a trace request
// landed inside the wait for it.
TEST(InterruptedReads, TheCopysQuestionTakesTheAnswerSentAfterATraceRequest) {
  InstallTree t;
  const std::string dir = t.work() + "/copy";
  fs::create_directories(dir);
  std::ofstream(dir + "/db.st") << "b .\nd \"Schema Area\" .\n";
  ASSERT_EQ(daktest::run({t.exe(), "dakstrct", "create", "db", "db.st"}, t.env(), "", daktest::kHangMs, dir).status, 0);
  ASSERT_EQ(daktest::run({t.exe(), "dakcopy", t.path("empty"), "db"}, t.env(), "", daktest::kHangMs, dir).status, 0);
  daktest::Child c;
  ASSERT_TRUE(c.start({t.exe(), "dakcopy", t.path("empty"), "db"}, t.env(), dir));
  ASSERT_TRUE(c.waitForOutput("(y/n)?", daktest::kHangMs));
  EXPECT_TRUE(traceRequestIn(c, daktest::kInputWait));
  c.feedStdin("y\n");
  const RunResult r = c.wait();
  EXPECT_EQ(r.status, 0) << all(r);
  EXPECT_TRUE(has(all(r), "(6722)")) << all(r);
}


// The waits above tell a task blocked outside any call (the kernel shows
// -1 for it: stopped, or in a page fault while its code is read in on a
// loaded machine) from a task that has ended: taken for ended, the wait
// for the open gave up while the command went on to block in it.
TEST(InterruptedReads, ATaskBlockedOutsideACallIsNeitherInOneNorGone) {
  // Stopped while it spins in its own code, past every call: stopped
  // sooner, it would show the call it was returning from.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const char b = 1;
    if (::write(ready[1], &b, 1) != 1) ::_exit(1);
    for (;;) asm volatile("");  // spins in its own code, no call
  }
  char b = 0;
  EXPECT_EQ(::read(ready[0], &b, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ::kill(pid, SIGSTOP);
  const std::string proc = "/proc/" + std::to_string(pid);
  std::string state;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(daktest::kHangMs);
  while (state != "T" && std::chrono::steady_clock::now() < limit) {
    std::ifstream stat(proc + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    state = close == std::string::npos ? "" : line.substr(close + 2, 1);
    if (state != "T") std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(state, "T");
  EXPECT_FALSE(daktest::processGone(proc));
  EXPECT_FALSE(daktest::waitInSyscallOrGone(proc, SYS_openat, 200));
  EXPECT_FALSE(daktest::waitInSyscall(proc, SYS_openat, 50));
  ::kill(pid, SIGKILL);
  int st = 0;
  EXPECT_EQ(::waitpid(pid, &st, 0), pid);
  // Reaped: gone now.
  EXPECT_TRUE(daktest::waitInSyscallOrGone(proc, SYS_openat, 200));
}

}  // namespace interrupted_test
