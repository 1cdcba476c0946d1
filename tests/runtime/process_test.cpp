// Child-process table: starting, waiting with a time limit, reaping, the
// shell, and the table's limit.
#include "runtime/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "alarmtest.h"
#include "runtime/globals.h"
#include "runtime/stream.h"
#include "runtime/timer.h"
#include "support/forked.h"
#include "support/hang.h"
#include "support/insyscall.h"

namespace {

using namespace dak;
using Clock = std::chrono::steady_clock;

class ProcessTest : public alarmtest::AlarmTest {
 protected:
  void TearDown() override {
    AlarmTest::TearDown();
    for (int i = 0; i < kMaxChildren; ++i) EXPECT_EQ(subptbl[i].inuse, 0) << "entry " << i;
  }
};

TEST_F(ProcessTest, ExitStatusAndSignalAreReported) {
  struct Case {
    int how;  // >= 0: exit with it; < 0: kill itself with -how
    bool exited;
    int value;
  };
  const Case cases[] = {{0, true, 0}, {7, true, 7}, {-SIGKILL, false, SIGKILL}, {-SIGTERM, false, SIGTERM}};
  for (const Case& c : cases) {
    subpent* e = utfork(1, -1);
    ASSERT_NE(e, &badpid);
    if (e->pid == 0) {
      if (c.how >= 0) daktest::childExit(c.how);
      ::kill(::getpid(), -c.how);
      daktest::childExit(99);
    }
    EXPECT_EQ(e->inuse, 1);
    int st = utwaitp(e, 0);
    ASSERT_NE(st, -1);
    if (c.exited) {
      ASSERT_TRUE(WIFEXITED(st));
      EXPECT_EQ(WEXITSTATUS(st), c.value);
    } else {
      ASSERT_TRUE(WIFSIGNALED(st));
      EXPECT_EQ(WTERMSIG(st), c.value);
    }
    EXPECT_EQ(e->inuse, 0);
    EXPECT_EQ(e->pid, 0);
  }
}

TEST_F(ProcessTest, TimeLimitReleasesTheEntryWhileTheChildRuns) {
  subpent* e = utfork(1, -1);
  ASSERT_NE(e, &badpid);
  if (e->pid == 0) {
    // Far longer than the bound below: a wait that lasted until the child
    // ended is told apart from one the limit ended, however slow the
    // machine (the child is killed at the end).
    ::sleep(daktest::kHangMs / 1000);
    daktest::childExit(0);
  }
  pid_t pid = e->pid;
  auto t0 = Clock::now();
  EXPECT_EQ(utwaitp(e, 2), -1);
  auto waited = Clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(1500));
  EXPECT_LT(waited, std::chrono::seconds(60));
  EXPECT_EQ(e->inuse, 0);
  EXPECT_EQ(::kill(pid, 0), 0) << "the child keeps running";
  EXPECT_EQ(_timrctl.count, 0) << "the timer fired and is gone";
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST_F(ProcessTest, TableOfTwentyIsTheLimit) {
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<subpent*> kids;
  for (int i = 0; i < kMaxChildren; ++i) {
    subpent* e = utfork(1, -1);
    ASSERT_NE(e, &badpid);
    if (e->pid == 0) {
      char c;
      ::close(gate[1]);
      (void)!::read(gate[0], &c, 1);  // until the parent closes the pipe
      daktest::childExit(0);
    }
    EXPECT_NE(e, plastsubp);
    kids.push_back(e);
  }
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  subpent* extra = utfork(1, -1);
  std::string err = testing::internal::GetCapturedStdout();
  err += testing::internal::GetCapturedStderr();
  EXPECT_EQ(extra, &badpid);
  EXPECT_EQ(badpid.pid, -1);
  // Message 357, by its text (or its number while the message file is not
  // in place).
  EXPECT_TRUE(err.find("all 20 entries are in use") != std::string::npos ||
              err.find("(357)") != std::string::npos)
      << err;
  ::close(gate[0]);
  ::close(gate[1]);
  for (subpent* e : kids) {
    int st = utwaitp(e, 10);
    EXPECT_TRUE(WIFEXITED(st));
  }
}

TEST_F(ProcessTest, DeadChildrenHaveTheirPipesClosed) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  subpent* e = utfork(1, p[0]);
  ASSERT_NE(e, &badpid);
  if (e->pid == 0) daktest::childExit(3);
  utdeadp();
  EXPECT_EQ(e->ended, 1);
  EXPECT_EQ(e->fd, -1);
  EXPECT_EQ(e->inuse, 1) << "the entry stays until utwaitp";
  EXPECT_EQ(::fcntl(p[0], F_GETFD), -1) << "the pipe descriptor was closed";
  int st = utwaitp(e, 0);
  EXPECT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 3);
  ::close(p[1]);
}

volatile sig_atomic_t reportedChild = 0;
void noteChild(int, siginfo_t* info, void*) { reportedChild = info->si_pid; }

// Starting a child keeps the flags of a SIGCHLD action the caller set: its
// handler is given the signal's details (which child), and a read the
// child's end interrupts goes on (SA_RESTART) rather than failing.
TEST_F(ProcessTest, ChildStartKeepsTheCallersSignalFlags) {
  const auto end = daktest::forkChild([] {
    struct sigaction act {};
    act.sa_sigaction = noteChild;
    act.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&act.sa_mask);
    CHILD_CHECK(::sigaction(SIGCHLD, &act, nullptr) == 0);
    int p[2];
    CHILD_CHECK(::pipe(p) == 0);
    subpent* e = utfork(1, -1);
    CHILD_CHECK(e != &badpid);
    if (e->pid == 0) {
      // Ends once the parent's main thread waits in the read below.
      daktest::waitInSyscall("/proc/" + std::to_string(::getppid()), SYS_read, daktest::kHangMs);
      daktest::childExit(0);
    }
    const pid_t child = e->pid;
    // The byte comes after the child's end has been handled (or at the
    // hang bound); this thread does not take the signal, so the read below
    // is the call it interrupts.
    std::thread writer([&] {
      sigset_t chld;
      sigemptyset(&chld);
      sigaddset(&chld, SIGCHLD);
      ::pthread_sigmask(SIG_BLOCK, &chld, nullptr);
      const auto limit = Clock::now() + std::chrono::milliseconds(daktest::kHangMs);
      while (reportedChild == 0 && Clock::now() < limit) ::usleep(1000);
      (void)!::write(p[1], "x", 1);
    });
    char c = 0;
    const ssize_t n = ::read(p[0], &c, 1);
    const int err = n < 0 ? errno : 0;
    writer.join();
    struct sigaction now {};
    ::sigaction(SIGCHLD, nullptr, &now);
    const int st = utwaitp(e, 10);
    std::printf("read=%zd errno=%d restart=%d siginfo=%d nocldstop=%d child=%d exited=%d\n", n, err,
                (now.sa_flags & SA_RESTART) != 0, (now.sa_flags & SA_SIGINFO) != 0,
                (now.sa_flags & SA_NOCLDSTOP) != 0, reportedChild == child, WIFEXITED(st) ? 1 : 0);
  });
  EXPECT_EQ(end.status, 0) << end.out;
  EXPECT_NE(end.out.find("read=1 errno=0 restart=1 siginfo=1 nocldstop=1 child=1 exited=1\n"), std::string::npos)
      << end.out;
}

void noteNothing(int) {}

// A parent that ignored SIGCHLD (the disposition survives exec), or an
// action asking for no zombies, has the kernel reap children at once; the
// waits of this program must still get each child's status: of `utfork`'s
// child and of the command behind a pipe.
TEST_F(ProcessTest, ChildStatusWhenStartedWithChildSignalIgnored) {
  // 0 ignored, 1 a handler asking for no zombies, 2 ignored as set with
  // the details flag (the one field holds the handler in either form).
  for (int how = 0; how < 3; ++how) {
    const auto end = daktest::forkChild([how] {
      struct sigaction act {};
      sigemptyset(&act.sa_mask);
      if (how == 0) {
        act.sa_handler = SIG_IGN;
      } else if (how == 2) {
        act.sa_handler = SIG_IGN;
        act.sa_flags = SA_SIGINFO;
      } else {
        act.sa_handler = noteNothing;
        act.sa_flags = SA_NOCLDWAIT | SA_RESTART;
      }
      CHILD_CHECK(::sigaction(SIGCHLD, &act, nullptr) == 0);
      subpent* e = utfork(1, -1);
      CHILD_CHECK(e != &badpid);
      if (e->pid == 0) daktest::childExit(7);
      const int st = utwaitp(e, 10);
      globcntxt* gc = nullptr;
      CHILD_CHECK(init_sysglb(&gc, 1, 0) == 0);
      filex* p = popenxdll("exit 5", "r", gc);
      CHILD_CHECK(p != nullptr);
      const int pst = pclosexdll(p, gc);
      struct sigaction now {};
      ::sigaction(SIGCHLD, nullptr, &now);
      std::printf("fork=%d pipe=%d nocldwait=%d handler=%d\n", WIFEXITED(st) ? WEXITSTATUS(st) : -1,
                  pst != -1 && WIFEXITED(pst) ? WEXITSTATUS(pst) : -1, (now.sa_flags & SA_NOCLDWAIT) != 0,
                  how != 1 ? now.sa_handler == SIG_DFL : now.sa_handler == noteNothing);
    });
    EXPECT_EQ(end.status, 0) << end.out;
    EXPECT_NE(end.out.find("fork=7 pipe=5 nocldwait=0 handler=1\n"), std::string::npos) << how << end.out;
  }
}

TEST_F(ProcessTest, ShellRunsTheCommand) {
  struct Case {
    const char* shell;  // null: leave SHELL unset
    const char* command;
    int status;
  };
  const Case cases[] = {
      {nullptr, "exit 3", 3},
      {"/bin/sh", "test -n \"$0\" && exit 5", 5},
      {"/nonexistent/shell", "exit 0", 1},  // cannot start: status 1
  };
  for (const Case& c : cases) {
    subpent* e = utfork(1, -1);
    ASSERT_NE(e, &badpid);
    if (e->pid == 0) {
      if (c.shell)
        ::setenv("SHELL", c.shell, 1);
      else
        ::unsetenv("SHELL");
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 2);
      utcmd(c.command);
    }
    int st = utwaitp(e, 20);
    ASSERT_TRUE(WIFEXITED(st)) << c.command;
    EXPECT_EQ(WEXITSTATUS(st), c.status) << c.command;
  }
}

}  // namespace
