// The signal table, each case in a forked child that installs it: the
// trace of SIGUSR1, terminate signals (at once, or after a commit), fatal
// signals with and without a core, deferral around a pipe's child, the
// background start, the hang-up treatment of other signals, the table dump
// and the exit-on-terminate switch.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "driver/options/argglobals.h"
#include "driver/drglobals.h"
#include "runtime/msg/msg.h"
#include "runtime/msg/msginst.h"
#include "runtime/msg/msgout.h"
#include "runtime/msg/procflags.h"
#include "driver/signals.h"
#include "runtime/alloc.h"
#include "runtime/fileio.h"
#include "runtime/timer.h"
#include "../runtime/forkrun.h"
#include "support/child.h"
#include "support/hang.h"
#include "support/insyscall.h"

using namespace dak;
using daktest::Forked;
using daktest::runForked;

namespace {

void say(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}

const char kEnding[] = "The process is ending because of a signal (298).";

SigHandler osHandler(int sig) {
  struct sigaction cur {};
  sigaction(sig, nullptr, &cur);
  return cur.sa_handler;
}

}  // namespace

TEST(Signals, Usr1WritesTheTraceAndTheProcessGoesOn) {
  Forked r = runForked([] {
    drSigReset();
    raise(SIGUSR1);
    say("still here");
  });
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("still here"), std::string::npos);
  EXPECT_NE(r.file("daktrace." + std::to_string(r.pid)).find("stack trace as of"),
            std::string::npos);
}

TEST(Signals, TerminateSignalsEndWithStatusTwo) {
  for (int sig : {SIGTERM, SIGQUIT}) {
    Forked r = runForked([&] {
      drSigReset();
      raise(sig);
      say("not reached");
    });
    EXPECT_EQ(r.signal, 0) << sig;
    EXPECT_EQ(r.status, 2) << sig << ": " << r.out;
    EXPECT_NE(r.out.find(kEnding), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("not reached"), std::string::npos) << r.out;
  }
  // Any other catchable signal is a hang-up.
  Forked h = runForked([] {
    drSigReset();
    raise(SIGPROF);
    say("not reached");
  });
  EXPECT_EQ(h.status, 2) << h.out;
  EXPECT_NE(h.out.find("Signal " + std::to_string(SIGPROF) + " treated as a hang-up (4375)."),
            std::string::npos)
      << h.out;
}

TEST(Signals, TerminateDuringACommitActsWhenTheCommitEnds) {
  Forked r = runForked([] {
    drSigReset();
    drSetInCommit(1);
    raise(SIGTERM);
    say("commit finishing");
    drSetInCommit(0);
    say("not reached");
  });
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("commit finishing"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("not reached"), std::string::npos) << r.out;
  // The commit was over before the exit: no "ending during a commit".
  EXPECT_EQ(r.out.find("while a commit is running"), std::string::npos) << r.out;
  // A commit without a signal ends quietly.
  Forked q = runForked([] {
    drSigReset();
    drSetInCommit(1);
    drSetInCommit(0);
    say("done");
  });
  EXPECT_EQ(q.status, 0) << q.out;
  EXPECT_NE(q.out.find("done"), std::string::npos);
}

TEST(Signals, ASignalInsideTheHeapIsHandledOnceTheCallIsOut) {
  // A terminate signal ends the process, but not from inside the heap call
  // it interrupted: the handler's messages and exit would enter it again.
  Forked r = runForked([] {
    drSigReset();
    {
      UtHeapCall call;
      raise(SIGTERM);
      CHILD_CHECK(sigList[SIGTERM].count == 1);
      say("heap call finishing");
    }
    say("not reached");
  });
  EXPECT_EQ(r.signal, 0) << r.out;
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("heap call finishing"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(kEnding), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("not reached"), std::string::npos) << r.out;
  // An interrupt sets its flag once the call is out, and the process goes on.
  Forked i = runForked([] {
    drSigReset();
    utuctlc();
    {
      UtHeapCall call;
      raise(SIGINT);
      CHILD_CHECK(!(intflag & INTFLAG_SOFT));
    }
    CHILD_CHECK(intflag & INTFLAG_SOFT);
    CHILD_CHECK(sigList[SIGINT].count == 0);
  });
  EXPECT_EQ(i.status, 0) << i.out;
}

TEST(Signals, FatalSignals) {
  struct Case {
    int sig;
    const char* says;
    bool core;
  } cases[] = {
      {SIGSEGV, "Segmentation violation (SIGSEGV) (49).", true},
      {SIGBUS, "Bus error (SIGBUS) (48).", true},
      {SIGXCPU, "CPU time limit exceeded (SIGXCPU) (3696).", false},
  };
  for (const Case& c : cases) {
    Forked r = runForked([&] {
      argnocore = 0;
      drSigReset();
      raise(c.sig);
      say("not reached");
    });
    EXPECT_EQ(r.signal, 0) << c.sig;
    EXPECT_EQ(r.status, 2) << c.sig << ": " << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("A core file has been written (439).") != std::string::npos, c.core)
        << c.sig << ": " << r.out;
  }
}

// The file-size limit's signal is ignored: a write past the limit fails
// with EFBIG where it was made, and the process goes on to say so.
TEST(Signals, TheFileSizeLimitsSignalIsIgnored) {
  Forked r = runForked([] {
    drSigReset();
    CHILD_CHECK(osHandler(SIGXFSZ) == SIG_IGN);
    raise(SIGXFSZ);
    char path[] = "/tmp/sigfsz.XXXXXX";
    const int fd = ::mkstemp(path);
    CHILD_CHECK(fd >= 0);
    ::unlink(path);
    struct rlimit small {4096, 4096};
    CHILD_CHECK(::setrlimit(RLIMIT_FSIZE, &small) == 0);
    char block[8192] = {};
    CHILD_CHECK(::pwrite(fd, block, sizeof block, 0) == 4096);
    CHILD_CHECK(::pwrite(fd, block, 1, 4096) == -1 && errno == EFBIG);
    say("went on");
  });
  EXPECT_EQ(r.signal, 0) << r.out;
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("went on"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("(3697)"), std::string::npos) << r.out;
}

TEST(Signals, InterruptClassIsDeferredAroundAPipesChild) {
  Forked r = runForked([] {
    drSigReset();
    utuctlc();
    drSigDelayFork();
    raise(SIGINT);
    CHILD_CHECK(!(intflag & INTFLAG_SOFT));
    CHILD_CHECK(sigList[SIGINT].count == 1);
    drSigAllowFork();
    CHILD_CHECK(intflag & INTFLAG_SOFT);
    CHILD_CHECK(sigList[SIGINT].count == 0);
    // Not deferred: handled at once, and the process goes on.
    utuctlc();
    raise(SIGINT);
    CHILD_CHECK(intflag & INTFLAG_SOFT);
  });
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST(Signals, BackgroundStartKeepsInterruptsIgnoredButHandlesTerminate) {
  Forked r = runForked([] {
    signal(SIGINT, SIG_IGN);
    drSigReset();
    CHILD_CHECK(osHandler(SIGINT) == SIG_IGN);
    CHILD_CHECK(osHandler(SIGHUP) == SIG_IGN);
    CHILD_CHECK(osHandler(SIGQUIT) == SIG_IGN);
    CHILD_CHECK(osHandler(SIGTERM) == &drSigDispatch);
    CHILD_CHECK(osHandler(SIGSEGV) == &drSigFatal);
    CHILD_CHECK(osHandler(SIGTSTP) == SIG_IGN);
    CHILD_CHECK(osHandler(SIGCONT) == SIG_IGN);
    CHILD_CHECK(osHandler(SIGUSR1) == &drSigDispatch);
    CHILD_CHECK(osHandler(SIGCHLD) == SIG_DFL);
    raise(SIGTERM);
  });
  EXPECT_EQ(r.status, 2) << r.out;
}

// Started by a parent that ignored SIGCHLD, the process still gets the
// status of a child it waits for (the core dump's copy, a program run for
// the engine): the kernel would otherwise reap it first.
TEST(Signals, ChildStatusIsKeptWhenStartedWithTheChildSignalIgnored) {
  Forked r = runForked([] {
    signal(SIGCHLD, SIG_IGN);
    drSigReset();
    CHILD_CHECK(osHandler(SIGCHLD) == SIG_DFL);
    const pid_t pid = ::fork();
    CHILD_CHECK(pid >= 0);
    if (pid == 0) ::_exit(6);
    int st = 0;
    pid_t got;
    while ((got = ::waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
    }
    CHILD_CHECK(got == pid && WIFEXITED(st) && WEXITSTATUS(st) == 6);
  });
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST(Signals, TraceVariableDumpsTheTableOnSigcont) {
  Forked r = runForked([] {
    ::setenv("DAKSIGTRACE", "1", 1);
    drSigReset();
    raise(SIGCONT);
    // The dump comes once the process is out of the handler, at the end of
    // its next heap call (the utility marks every allocation as one; this
    // test program does not, so it makes one).
    { UtHeapCall next; }
    say("continued");
  });
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Signal trace on signal " + std::to_string(SIGCONT)), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("    handler: drSigClient (CLIENT)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  signal 9: no action installed"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("continued"), std::string::npos);
}

namespace {

// A terminal writer that notes a line written while another is being
// written: a message issued from inside a signal handler that interrupted
// the message layer. With `raiseInside`, the first line raises SIGCONT
// half way, as a signal arriving in the middle of a message would.
volatile std::sig_atomic_t inWriter = 0;
volatile std::sig_atomic_t nestedLines = 0;
volatile std::sig_atomic_t linesInHandler = 0;  // written while a handler runs
volatile std::sig_atomic_t raiseInside = 0;

int noteNesting(globcntxt*, int, const char* text, int len, char end, int) {
  if (inWriter) nestedLines = nestedLines + 1;
  if (sigHandling) linesInHandler = linesInHandler + 1;
  inWriter = 1;
  if (raiseInside) {
    raiseInside = 0;
    ::raise(SIGCONT);
  }
  std::string line(text, static_cast<size_t>(len));
  line += end;
  { UtHeapCall inside; }  // the message layer's own heap calls end inside the message
  // A slow terminal: most of the time goes by inside a message.
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
  while (std::chrono::steady_clock::now() < until) {
  }
  (void)!::write(1, line.data(), line.size());
  inWriter = 0;
  return 0;
}

}  // namespace

// The table dump prints hundreds of lines through the message layer: a
// SIGCONT that arrives while a message is written dumps once that message
// is out, never from inside it, and the dump comes whole.
TEST(Signals, TheTraceDumpWaitsForTheMessageItInterrupted) {
  Forked r = runForked([] {
    ::setenv("DAKSIGTRACE", "1", 1);
    drSigReset();
    msgSetData(5, reinterpret_cast<const void*>(&noteNesting));
    raiseInside = 1;
    msgd("%Bthe interrupted line");
    { UtHeapCall next; }  // the next heap call outside a message
    say("after the line");
    CHILD_CHECK(nestedLines == 0);
  });
  EXPECT_EQ(r.status, 0) << r.out;
  const size_t line = r.out.find("the interrupted line");
  const size_t dump = r.out.find("Signal trace on signal " + std::to_string(SIGCONT));
  ASSERT_NE(line, std::string::npos) << r.out;
  ASSERT_NE(dump, std::string::npos) << r.out;
  EXPECT_LT(line, dump) << r.out;
  EXPECT_NE(r.out.find("    extra: runs outside signal handlers and messages", dump),
            std::string::npos)
      << r.out;
}

// A storm of SIGCONT at the main thread while it writes messages without
// pause: no dump line is ever written inside a signal handler or inside
// another message, every line of the main thread's is there in order, each
// dump is whole (its header, its 64 signals) and the process goes on to
// its end.
TEST(Signals, AStormOfTraceRequestsWhileMessagesAreWritten) {
  Forked r = runForked([] {
    ::setenv("DAKSIGTRACE", "1", 1);
    drSigReset();
    msgSetData(5, reinterpret_cast<const void*>(&noteNesting));
    const pthread_t main = ::pthread_self();
    std::atomic<bool> done{false};
    std::atomic<int> sent{0};
    std::thread storm([&] {
      for (int i = 0; i < 1000 && !done; ++i) {
        ::pthread_kill(main, SIGCONT);
        ++sent;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
    for (int i = 0; i < 3000; ++i) {
      // Half way, the storm has begun (a loaded machine may start its thread
      // late): some requests certainly come while the lines are written.
      const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(daktest::kHangMs);
      while (i == 1500 && sent < 10 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      msgd("%Bline %i of the main thread", {i});
      if (i % 50 == 0) {
        UtHeapCall between;  // a heap call between two messages
      }
    }
    done = true;
    storm.join();
    { UtHeapCall last; }  // lets a dump still waiting out
    say("main thread done");
    CHILD_CHECK(nestedLines == 0);
    CHILD_CHECK(linesInHandler == 0);
  });
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.signal, 0) << r.out;
  size_t at = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string want = "line " + std::to_string(i) + " of the main thread\n";
    at = r.out.find(want, at);
    ASSERT_NE(at, std::string::npos) << "line " << i;
  }
  EXPECT_NE(r.out.find("main thread done"), std::string::npos);
  const size_t dumps = daktest::occurrences(r.out, "Signal trace on signal " + std::to_string(SIGCONT) + ":");
  EXPECT_GE(dumps, 1u);
  EXPECT_EQ(daktest::occurrences(r.out, "Signal actions through sigaction():"), dumps);
  EXPECT_EQ(daktest::occurrences(r.out, "  signal 64:"), dumps);
}

namespace {

// A terminal writer that counts its lines, so another thread can see that
// a dump has begun.
std::atomic<int> linesWritten{0};

int countLines(globcntxt*, int, const char* text, int len, char end, int) {
  std::string line(text, static_cast<size_t>(len));
  line += end;
  (void)!::write(1, line.data(), line.size());
  linesWritten = linesWritten + 1;
  return 0;
}

}  // namespace

// A prompt waits in a read that touches no heap: the dump of a SIGCONT that
// interrupts that read prints then, while the prompt still waits, not once
// the answer has come and the process next allocates.
TEST(Signals, TheTraceDumpPrintsWhileAPromptWaits) {
  Forked r = runForked([] {
    ::setenv("DAKSIGTRACE", "1", 1);
    drSigReset();
    msgSetData(5, reinterpret_cast<const void*>(&countLines));
    int fds[2];
    CHILD_CHECK(::pipe(fds) == 0);
    std::FILE* in = ::fdopen(fds[0], "r");
    CHILD_CHECK(in != nullptr);
    const pthread_t main = ::pthread_self();
    const std::string task = "/proc/self/task/" + std::to_string(::syscall(SYS_gettid));
    std::thread answer([&] {
      // The signal lands in the prompt's read, not before it.
      CHILD_CHECK(daktest::waitInSyscall(task, daktest::kInputWait, daktest::kHangMs));
      ::pthread_kill(main, SIGCONT);
      // The answer comes once the dump has begun, or at the hang bound when
      // it does not.
      const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(daktest::kHangMs);
      while (linesWritten == 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      (void)!::write(fds[1], "y\n", 2);
    });
    char line[16];
    const bool read = utFgetsRetry(line, sizeof line, in) != nullptr;
    answer.join();
    CHILD_CHECK(read);
    say("the prompt had its answer");
    { UtHeapCall next; }  // a dump still waiting comes out here
  });
  EXPECT_EQ(r.status, 0) << r.out;
  const size_t dump = r.out.find("Signal trace on signal " + std::to_string(SIGCONT));
  const size_t answered = r.out.find("the prompt had its answer");
  ASSERT_NE(answered, std::string::npos) << r.out;
  ASSERT_NE(dump, std::string::npos) << r.out;
  EXPECT_LT(dump, answered) << r.out;
}

// A SIGCONT that came inside the prompt's own message left its dump waiting
// for the next heap call; the prompt's read then makes none. The dump
// prints before the read takes the answer, as one that came just before
// the read would: the read looks at the waiting work first.
TEST(Signals, ATraceDumpLeftByThePromptsMessagePrintsBeforeTheAnswerIsRead) {
  Forked r = runForked([] {
    ::setenv("DAKSIGTRACE", "1", 1);
    drSigReset();
    msgSetData(5, reinterpret_cast<const void*>(&noteNesting));
    int fds[2];
    CHILD_CHECK(::pipe(fds) == 0);
    std::FILE* in = ::fdopen(fds[0], "r");
    CHILD_CHECK(in != nullptr);
    (void)!::write(fds[1], "y\n", 2);
    raiseInside = 1;
    msgd("%BAnswer y or n:");
    char line[16];
    const bool read = utFgetsRetry(line, sizeof line, in) != nullptr;
    CHILD_CHECK(read);
    say("the prompt had its answer");
    { UtHeapCall next; }  // a dump still waiting comes out here
  });
  EXPECT_EQ(r.status, 0) << r.out;
  const size_t question = r.out.find("Answer y or n:");
  const size_t dump = r.out.find("Signal trace on signal " + std::to_string(SIGCONT));
  const size_t answered = r.out.find("the prompt had its answer");
  ASSERT_NE(question, std::string::npos) << r.out;
  ASSERT_NE(answered, std::string::npos) << r.out;
  ASSERT_NE(dump, std::string::npos) << r.out;
  EXPECT_LT(question, dump) << r.out;
  EXPECT_LT(dump, answered) << r.out;
}

TEST(Signals, ExitOnTerminateEndsAtOnceWithStatusZero) {
  Forked r = runForked([] {
    drSigReset();
    drExitOnTerm();
    raise(SIGTERM);
    say("not reached");
  });
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find(kEnding), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("not reached"), std::string::npos);
}

TEST(Signals, ArrivalMessagesOnRequest) {
  Forked r = runForked([] {
    drSigReset();
    drSigMessageOn();
    CHILD_CHECK(sigList[SIGUSR1].flags & SIG_MESSAGE);
    CHILD_CHECK(!(sigList[SIGALRM].flags & SIG_MESSAGE));
    raise(SIGUSR1);
  });
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Signal arrival messages are on (2245)."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Signal " + std::to_string(SIGUSR1) + " received (3699)."), std::string::npos)
      << r.out;
  // Inside a heap call the message waits for the call to end, as handlers
  // do: it prints through the heap.
  Forked h = runForked([] {
    drSigReset();
    drSigMessageOn();
    {
      UtHeapCall call;
      raise(SIGUSR1);
      say("heap call finishing");
    }
    say("after the call");
  });
  EXPECT_EQ(h.signal, 0) << h.out;
  const size_t inside = h.out.find("heap call finishing");
  const std::string received = "Signal " + std::to_string(SIGUSR1) + " received (3699).";
  const size_t usr1 = h.out.find(received);
  const size_t after = h.out.find("after the call");
  ASSERT_NE(inside, std::string::npos) << h.out;
  ASSERT_NE(usr1, std::string::npos) << h.out;
  EXPECT_LT(inside, usr1) << h.out;
  EXPECT_LT(usr1, after) << h.out;
  EXPECT_EQ(h.out.find(received, usr1 + received.size()), std::string::npos) << h.out;  // once
}

// A terminate signal while the pass-phrase prompt waits with echo off gives
// the terminal back as it was: the shell after the command would otherwise
// show nothing that is typed into it.
TEST(Signals, ATerminateSignalDuringThePassPhrasePromptLeavesEchoOn) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios before{};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  ASSERT_TRUE(before.c_lflag & ECHO);
  for (int sig : {SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    Forked r = runForked([&] {
      ::dup2(slave, 0);
      drSigReset();
      // The signal comes from outside the main thread, once echo is off, so
      // it lands in the prompt's read (or just before it).
      std::thread sender([sig] {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        termios now{};
        const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(daktest::kHangMs);
        while (std::chrono::steady_clock::now() < limit) {
          if (::tcgetattr(0, &now) == 0 && !(now.c_lflag & ECHO)) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ::kill(::getpid(), sig);
      });
      sender.detach();
      char buf[64];
      size_t len = 0;
      dbut_readPhrase("Pass phrase:", nullptr, buf, sizeof buf, &len, 1);
      say("not reached");
    });
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_EQ(r.out.find("not reached"), std::string::npos) << r.out;
    termios after{};
    ASSERT_EQ(::tcgetattr(slave, &after), 0);
    EXPECT_TRUE(after.c_lflag & ECHO) << "echo left off";
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    ::tcsetattr(slave, TCSANOW, &before);
  }
  ::close(slave);
  ::close(master);
}
