// The child-process table: starting children, waiting for them with a time
// limit on the timer list, reaping ended ones from the SIGCHLD handling, and
// running the shell in a child.
#include "runtime/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/msg/msg.h"
#include "runtime/fsops.h"
#include "runtime/sysinfo.h"
#include "runtime/timer.h"

namespace dak {

subpent subptbl[kMaxChildren + 1];
subpent* const plastsubp = &subptbl[kMaxChildren];
subpent badpid = {-1, -1, 0, 0, -1};

namespace {

void clearEntry(subpent* e) { *e = {0, -1, 0, 0, -1}; }

struct TableInit {
  TableInit() {
    for (subpent& e : subptbl) clearEntry(&e);
  }
} tableInit;

subpent* entryOf(pid_t pid) {
  for (int i = 0; i < kMaxChildren; ++i)
    if (subptbl[i].inuse && subptbl[i].pid == pid) return &subptbl[i];
  return nullptr;
}

}  // namespace

int utKeepChildStatus() {
  struct sigaction act {};
  if (sigaction(SIGCHLD, nullptr, &act) != 0) return -1;
  // One field holds the handler in either form, SIG_IGN too.
  const bool ignored = act.sa_handler == SIG_IGN;
  if (!ignored && !(act.sa_flags & SA_NOCLDWAIT)) return 0;
  if (ignored) {
    act.sa_handler = SIG_DFL;
    act.sa_flags = 0;
  }
  act.sa_flags &= ~SA_NOCLDWAIT;
  const int rc = sigaction(SIGCHLD, &act, nullptr);
  if (rc != 0) msgn(3693, {"keep child status", "sigaction", SIGCHLD, rc});
  return rc == 0 ? 0 : -1;
}

subpent* utfork(int report, int pipefd) {
  subpent* e = subptbl;
  while (e != plastsubp && e->inuse) ++e;
  if (e == plastsubp) {
    msgn(357);
    return &badpid;
  }
  e->inuse = 1;
  e->ended = 0;
  e->status = -1;
  e->fd = pipefd;

  utKeepChildStatus();
  // Stopped children are not reported; only their end is. The action's
  // other flags stay: a handler taking the signal's details (SA_SIGINFO)
  // would otherwise be called without them, and calls the signal
  // interrupts would fail with EINTR where SA_RESTART continued them.
  struct sigaction act {};
  if (sigaction(SIGCHLD, nullptr, &act) == 0 && !(act.sa_flags & SA_NOCLDSTOP)) {
    act.sa_flags |= SA_NOCLDSTOP;
    int rc = sigaction(SIGCHLD, &act, nullptr);
    if (rc != 0) msgn(3693, {"set sa_flags", "sigaction", 17, rc});
  }

  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    utSetOsError(err);
    clearEntry(e);
    if (report) msgn(358, {err});
    return &badpid;
  }
  e->pid = static_cast<int32_t>(pid);
  if (pid == 0) ::alarm(0);
  return e;
}

int utwaitp(subpent* ent, int secs) {
  volatile char fired = 0;
  bool timed = secs > 0 && utevt(secs, &fired) == 0;
  while (!ent->ended && !fired) {
    int st = 0;
    pid_t pid = ::wait(&st);
    if (pid > 0) {
      if (subpent* e = entryOf(pid)) {
        e->ended = 1;
        e->status = st;
      }
    } else if (errno == ECHILD) {
      break;
    }
  }
  if (timed && !fired) utcncel(&fired);
  int result = ent->ended ? ent->status : -1;
  if (ent != &badpid) clearEntry(ent);
  return result;
}

void utdeadp() {
  utwaitp(plastsubp, 1);
  for (int i = 0; i < kMaxChildren; ++i) {
    subpent& e = subptbl[i];
    if (e.ended && e.fd != -1) {
      ::close(e.fd);
      e.fd = -1;
    }
  }
}

namespace {
int stdFilled = 0;
}  // namespace

int utStdFilled() { return stdFilled; }

int utOpenStdStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    stdFilled |= 1 << fd;
    // The lower ones are open, so the lowest free descriptor is this one.
    const int got = ::open("/dev/null", O_RDWR);
    if (got < 0) return -1;
    if (got != fd) {
      const int moved = ::dup2(got, fd);
      ::close(got);
      if (moved != fd) return -1;
    }
  }
  return 0;
}

void utcmd(const char* command) {
  const char* shell = std::getenv("SHELL");
  if (!shell || !*shell) shell = "/bin/sh";
  if (command && *command)
    ::execl(shell, shell, "-c", command, static_cast<char*>(nullptr));
  else
    ::execl(shell, shell, static_cast<char*>(nullptr));
  int err = errno;
  msgn(356, {shell});
  char text[256];
  dbut_utGetErrorText(err, text, sizeof text);
  std::fprintf(stderr, "%s: %s\n", shell, text);
  std::fflush(stderr);
  // The child ends here without the parent's exit handlers.
  ::_exit(1);
}

}  // namespace dak
