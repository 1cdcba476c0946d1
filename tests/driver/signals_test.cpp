// The signal table, each case in a forked child that installs it: the
// trace of SIGUSR1, terminate signals (at once, or after a commit), fatal
// signals with and without a core, deferral around a pipe's child, the
// background start, the hang-up treatment of other signals, the table dump
// and the exit-on-terminate switch.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "driver/options/argglobals.h"
#include "driver/drglobals.h"
#include "runtime/msg/procflags.h"
#include "driver/signals.h"
#include "runtime/alloc.h"
#include "runtime/fileio.h"
#include "runtime/timer.h"
#include "../runtime/forkrun.h"
#include "support/hang.h"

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

TEST(Signals, TraceVariableDumpsTheTableOnSigcont) {
  Forked r = runForked([] {
    ::setenv("DAKSIGTRACE", "1", 1);
    drSigReset();
    raise(SIGCONT);
    say("continued");
  });
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Signal trace on signal " + std::to_string(SIGCONT)), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("    handler: drSigClient (CLIENT)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  signal 9: no action installed"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("continued"), std::string::npos);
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
