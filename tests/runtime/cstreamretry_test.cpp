// Tests of the C-library stream reads that continue after an interrupting
// signal: a FIFO opened and read line by line while a signal with a handler
// (installed without restart, as the tool's own are) lands inside the open
// and inside the reads.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/fileio.h"
#include "runtime/timer.h"
#include "support/insyscall.h"

namespace cstreamretry_test {
namespace {

void noteUsr2(int) {}

// SIGUSR2 caught without SA_RESTART while the object lives.
struct InterruptingHandler {
  struct sigaction old {};
  InterruptingHandler() {
    struct sigaction act {};
    act.sa_handler = &noteUsr2;
    sigemptyset(&act.sa_mask);
    sigaction(SIGUSR2, &act, &old);
  }
  ~InterruptingHandler() { sigaction(SIGUSR2, &old, nullptr); }
};

struct FifoDir {
  std::string dir, fifo;
  FifoDir() {
    char tmpl[] = "/tmp/cstreamretryXXXXXX";
    dir = ::mkdtemp(tmpl);
    fifo = dir + "/in";
    ::mkfifo(fifo.c_str(), 0600);
  }
  ~FifoDir() {
    ::unlink(fifo.c_str());
    ::rmdir(dir.c_str());
  }
};

// What the reading thread saw.
struct ReadOutcome {
  bool opened = false;
  std::vector<std::string> lines;
  bool error = false;  // the stream's error flag at the end
};

// Interrupts the thread `tid` once it is blocked in call `nr`; then it must
// be blocked in that call again (the call was continued, not failed).
void interruptIn(pthread_t thread, pid_t tid, long nr) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  ASSERT_TRUE(daktest::waitInSyscall(task, nr, daktest::kHangMs)) << "never blocked in call " << nr;
  for (int i = 0; i < 3; ++i) {
    pthread_kill(thread, SIGUSR2);
    ASSERT_TRUE(daktest::waitInSyscall(task, nr, daktest::kHangMs)) << "the interrupted call was not continued";
  }
}

}  // namespace

TEST(CStreamRetry, AFifoOpenedAndReadByLinesLosesNothingToInterruptions) {
  InterruptingHandler handler;
  FifoDir d;
  ReadOutcome got;
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    if (std::FILE* f = dak::utFopenRead(d.fifo.c_str())) {
      got.opened = true;
      char line[64];
      while (dak::utFgetsRetry(line, sizeof line, f)) got.lines.emplace_back(line);
      got.error = std::ferror(f) != 0;
      std::fclose(f);
    }
    done = true;
  });
  while (tid == 0) std::this_thread::yield();
  interruptIn(reader.native_handle(), tid, SYS_openat);
  // The writer's end once the reader has its end open; none when the
  // reader gave up (a blocking open would then wait for ever).
  int w = -1;
  while (w < 0 && !done) {
    w = ::open(d.fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (w < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (w >= 0) {
    // A line cut in two by a signal inside the read between its halves.
    EXPECT_EQ(::write(w, "first li", 8), 8);
    interruptIn(reader.native_handle(), tid, daktest::kInputWait);
    EXPECT_EQ(::write(w, "ne\nsecond\nthird without end", 27), 27);
    interruptIn(reader.native_handle(), tid, daktest::kInputWait);
    ::close(w);
  }
  reader.join();
  EXPECT_TRUE(got.opened);
  EXPECT_EQ(got.lines, (std::vector<std::string>{"first line\n", "second\n", "third without end"}));
  EXPECT_FALSE(got.error);
}

// An interrupt from the keyboard still ends the wait: the read fails as
// the call did, and is not taken for a line.
TEST(CStreamRetry, AKeyboardInterruptEndsTheWait) {
  InterruptingHandler handler;
  FifoDir d;
  const int w = ::open(d.fifo.c_str(), O_RDWR);  // a writer that never writes
  ASSERT_GE(w, 0);
  std::atomic<pid_t> tid{0};
  bool gotLine = true, error = false;
  std::thread reader([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    std::FILE* f = dak::utFopenRead(d.fifo.c_str());
    if (!f) return;
    char line[16];
    gotLine = dak::utFgetsRetry(line, sizeof line, f) != nullptr;
    error = std::ferror(f) != 0;
    std::fclose(f);
  });
  while (tid == 0) std::this_thread::yield();
  const std::string task = "/proc/self/task/" + std::to_string(tid.load());
  ASSERT_TRUE(daktest::waitInSyscall(task, daktest::kInputWait, daktest::kHangMs));
  const int16_t before = dak::intflag;
  dak::intflag = static_cast<int16_t>(dak::intflag | dak::INTFLAG_CTLC);
  pthread_kill(reader.native_handle(), SIGUSR2);
  reader.join();
  dak::intflag = before;
  ::close(w);
  EXPECT_FALSE(gotLine);
  EXPECT_TRUE(error);
}

}  // namespace cstreamretry_test
