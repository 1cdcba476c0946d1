// The signal table, its installation, the dispatcher with its deferral and
// nesting rules, and the handlers.
#include "driver/signals.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "client/fdlayer.h"
#include "driver/options/argglobals.h"
#include "driver/drglobals.h"
#include "driver/drexit.h"
#include "runtime/alloc.h"
#include "runtime/msg/msg.h"
#include "runtime/msg/msginst.h"
#include "runtime/msg/msgout.h"
#include "runtime/msg/procflags.h"
#include "runtime/procglobals.h"
#include "runtime/replacefile.h"
#include "runtime/diag.h"
#include "runtime/globals.h"
#include "runtime/process.h"
#include "runtime/stream.h"
#include "runtime/timer.h"

namespace dak {

// Process flags that the message layer and the runtime read.
volatile int exit_sig = 0;
volatile int sigHandling = 0;
int srvfgnd = 0;
volatile std::sig_atomic_t do_hup = 0;

SigEntry sigList[kSigTableSize];
volatile std::sig_atomic_t sigInit = 0;
volatile std::sig_atomic_t sigPending = 0;
volatile std::sig_atomic_t sigExitOnTerm = 0;
volatile std::sig_atomic_t unixesc = 0;
volatile std::sig_atomic_t* utpipesig = nullptr;
void (*pf_umHandleSignal)(int) = &drSigVoidNoOp;

namespace {

// Standard output was found a closed pipe (SIGPIPE acted on once).
volatile std::sig_atomic_t stdoutGoneSeen = 0;

// A terminate signal kept while a commit runs (0: none).
volatile std::sig_atomic_t termAfterCommit = 0;

// The first terminate or interrupt signal kept because it arrived once a
// file of the user's was being replaced (utFileReplaced), 0 when none.
volatile std::sig_atomic_t keptAfterReplace = 0;

// The last signal that asked the command to stop by raising the interrupt
// flag (an interrupt), 0 when none: one the command had not acted on when
// its result reached the disk is kept as those arriving later are.
volatile std::sig_atomic_t stopSignal = 0;

// Whether entry `e` is one of the signals kept from then on: those whose
// handler ends the process, or interrupts the command, with a status that
// would say the file was left as it was.
bool keptOnceReplaced(const SigEntry& e) {
  return utFileReplaced && (e.flags & (SIG_EXITS | SIG_INTCLASS));
}

// Depth of drSigDispatch: non-zero while a signal handler runs, including
// the pending deliveries it runs on its way out.
volatile std::sig_atomic_t inDispatch = 0;

// An entry that runs only outside handlers and messages waits, when the
// process is in either, for the end of the next heap call
// (heapSignalsWaited), which comes again through the pending path.
bool mainlineWaits(const SigEntry& e) {
  if (!(e.extra & SIG_X_MAINLINE)) return false;
  if (inDispatch == 0 && msgRecursing() == 0 && findLogmsgInstance()->depth == 0) return false;
  ut_heapSignalWait();
  return true;
}

bool inRange(int sig) { return sig >= 1 && sig <= 64; }

// A handler messages, closes and exits, all of which use the heap, so it
// never runs while the interrupted code is inside it: the heap call runs
// what waits once it is out (heapSignalsWaited).
bool heapBusy() {
  if (!ut_heapInUse()) return false;
  ut_heapSignalWait();
  return true;
}

void heapSignalsWaited() {
  sigPending = 1;
  drSigDoPending();
}

void alarmHandler(int) { utalsig(1); }

// Fills the entry's action: the dispatcher, an empty mask, no flags (a
// blocking read or wait is interrupted, its caller retries where it must).
void dispatchAction(SigEntry& e) {
  streamSetSigDefer(&drSigDelayFork, &drSigAllowFork);
  ut_setHeapSignalHook(&heapSignalsWaited);
  e.action = {};
  e.action.sa_handler = &drSigDispatch;
  sigemptyset(&e.action.sa_mask);
}

void installDirect(int sig, SigHandler fn) {
  streamSetSigDefer(&drSigDelayFork, &drSigAllowFork);
  SigEntry& e = sigList[sig];
  e.handler = fn;
  e.action = {};
  e.action.sa_handler = fn;
  sigemptyset(&e.action.sa_mask);
  drOSSetHandler(&e, &e.action);
}

// Every way of installing a handler also fills the stream layer's hooks,
// so a pipe's child is reaped with the handlers' signals deferred.
void setEntry(int sig, SigHandler fn, int flags, int extra) {
  streamSetSigDefer(&drSigDelayFork, &drSigAllowFork);
  SigEntry& e = sigList[sig];
  e.handler = fn;
  e.flags = flags;
  e.extra = extra;
}

// The end of a terminate signal: databases made consistent, the interrupt
// flag set, foreground children waited for, status 2.
[[noreturn]] void terminate() {
  fdrsy();
  utsctlc();
  if (unixesc) {
    int status = 0;
    while (::wait(&status) > 0 || errno == EINTR) {
    }
  }
  drexit(0, 2);
}

// Arrival messages that came while the heap was in use, by signal: the
// message chosen at arrival (0: none), printed once the heap call is out.
volatile std::sig_atomic_t arrivalWaiting[kSigTableSize] = {};

// A message prints through the heap, so one that arrives inside a heap call
// waits for it, as a handler does (drSigDoPending prints it).
void arrivalMessage(int sig) {
  const int number = sig == SIGHUP ? 562 : exit_sig ? 298 : 3699;
  if (heapBusy())
    arrivalWaiting[sig] = number;
  else
    drSigMessage(number, sig);
}

void printWaitingArrivals() {
  for (int s = 1; s < kSigTableSize; ++s) {
    if (const int number = arrivalWaiting[s]) {
      arrivalWaiting[s] = 0;
      drSigMessage(number, s);
    }
  }
}

}  // namespace

// ---- set-up ------------------------------------------------------------------------

void drSigOSError(const char* place, const char* call, int sig, int err) {
  // EINVAL: a signal that cannot be caught; nothing to report.
  if (err == EINVAL) return;
  msgn(3693, {place, call, sig, err});
}

void drOSSetHandler(SigEntry* e, const struct sigaction* act) {
  if (::sigaction(e->number, act, &e->previous) != 0) {
    drSigOSError("seth", "sigaction", e->number, errno);
    return;
  }
  e->flags = e->flags | SIG_ACTION;
}

void drOSSetIgnore(int sig) {
  struct sigaction act {};
  act.sa_handler = SIG_IGN;
  sigemptyset(&act.sa_mask);
  if (::sigaction(sig, &act, nullptr) != 0) drSigOSError("seti", "sigaction", sig, errno);
}

void drOSSetDummy(int sig) {
  struct sigaction act {};
  act.sa_handler = &drSigNothing;
  sigemptyset(&act.sa_mask);
  if (::sigaction(sig, &act, nullptr) != 0) drSigOSError("setd", "sigaction", sig, errno);
}

void drOSReinstall(SigEntry* e) {
  if (!(e->flags & SIG_ACTION)) return;
  if (::sigaction(e->number, &e->action, nullptr) != 0)
    drSigOSError("rein", "sigaction", e->number, errno);
}

int drOSignoring(int sig) {
  struct sigaction cur {};
  if (::sigaction(sig, nullptr, &cur) != 0) {
    drSigOSError("chki", "sigaction", sig, errno);
    return 0;
  }
  return cur.sa_handler == SIG_IGN ? 1 : 0;
}

void drInitHandler(int sig, SigHandler fn) {
  if (!inRange(sig)) {
    msgn(3701, {sig});
    drexit(0, 2);
  }
  SigEntry& e = sigList[sig];
  e.handler = fn;
  dispatchAction(e);
  drOSSetHandler(&e, &e.action);
}

void drInitIgnore(int sig) {
  if (!inRange(sig)) {
    msgn(3700, {sig});
    drexit(0, 2);
  }
  SigEntry& e = sigList[sig];
  e.action = {};
  e.action.sa_handler = SIG_IGN;
  sigemptyset(&e.action.sa_mask);
  drOSSetHandler(&e, &e.action);
}

void drsigs() {
  if (sigInit) return;
  sigInit = 1;
  for (int s = 0; s < kSigTableSize; ++s) {
    sigList[s] = SigEntry{};
    sigList[s].number = s;
    sigList[s].handler = &drSigUnexpected;
  }

  // The interrupt class, all at once: a process started with SIGINT
  // ignored (in the background) keeps them ignored.
  const bool background = drOSignoring(SIGINT) != 0;
  setEntry(SIGHUP, &drSigClient, SIG_EXITS | SIG_INTCLASS | SIG_SETCTLC, 0);
  setEntry(SIGINT, &drSigClient, SIG_INTCLASS | SIG_SOFTINT, SIG_X_CHILDFG);
  setEntry(SIGQUIT, &drSigClient, SIG_EXITS | SIG_INTCLASS | SIG_SETCTLC, SIG_X_CHILDFG);
  setEntry(SIGTERM, &drSigClient, SIG_EXITS | SIG_INTCLASS | SIG_SETCTLC, 0);
  for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
    if (background)
      drInitIgnore(s);
    else
      drInitHandler(s, sigList[s].handler);
  }
  // SIGTERM is handled in any case.
  for (int s : {SIGPIPE, SIGUSR2, SIGTERM}) drInitHandler(s, &drSigClient);

  for (int s : {SIGILL, SIGBUS, SIGSEGV, SIGFPE, SIGSYS, SIGXCPU})
    installDirect(s, &drSigFatal);
  // A write past the file-size limit fails with EFBIG instead: the layer
  // that wrote names the file and takes its own failure road, where the
  // signal would end the process inside the write without saying which
  // file, and a database log already past the limit would stop every
  // command, even the cut of that log.
  drInitIgnore(SIGXFSZ);

  setEntry(SIGALRM, &alarmHandler, 0, SIG_X_NESTED);
  drInitHandler(SIGALRM, &alarmHandler);
  drInitHandler(SIGUSR1, &drProTrace);
  for (int s : {SIGTTOU, SIGTSTP, SIGWINCH, SIGPWR, SIGIO}) drInitIgnore(s);
  const char* trace = std::getenv("DAKSIGTRACE");
  if (trace && *trace) {
    drInitHandler(SIGCONT, &drSigDump);
    sigList[SIGCONT].extra = SIG_X_MAINLINE;
  } else
    drInitIgnore(SIGCONT);

  for (int s = 1; s <= 64; ++s) {
    if (s == SIGKILL || s == SIGCHLD || s == SIGSTOP) continue;
    if (sigList[s].flags & SIG_ACTION) continue;
    switch (s) {
      case SIGHUP: case SIGINT: case SIGQUIT: case SIGTERM: case SIGPIPE: case SIGUSR2:
      case SIGILL: case SIGBUS: case SIGSEGV: case SIGFPE: case SIGSYS: case SIGXCPU:
      case SIGXFSZ: case SIGALRM: case SIGUSR1: case SIGTTOU: case SIGTSTP:
      case SIGWINCH: case SIGPWR: case SIGIO: case SIGCONT:
        continue;  // installed above (as ignored when started in the background)
      default:
        break;
    }
    if (drOSignoring(s)) {
      sigList[s].flags = sigList[s].flags | SIG_ACTION;  // it stays ignored
      continue;
    }
    setEntry(s, &drSigClHup, SIG_EXITS | SIG_INTCLASS | SIG_SETCTLC, 0);
    drInitHandler(s, &drSigClHup);
  }
  // SIGCHLD keeps the default action (its entry is never installed), even
  // when this process was started with it ignored: the waits for the
  // children this program starts need their status.
  utKeepChildStatus();
  // main holds a terminate signal back until its handler is in place.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::sigprocmask(SIG_UNBLOCK, &term, nullptr);
}

void drSigReset() {
  sigInit = 0;
  drsigs();
}

void drsigu() { drsigs(); }

// ---- dispatch ---------------------------------------------------------------------

void drsigh(int sig) {
  if (!inRange(sig)) {
    msgn(3703, {sig});
    return;
  }
  drSigDispatch(sig);
}

void drSigDispatch(int sig) {
  const int saved = errno;
  if (inRange(sig) && keptOnceReplaced(sigList[sig])) {
    if (!keptAfterReplace) keptAfterReplace = sig;
    errno = saved;
    return;
  }
  inDispatch = inDispatch + 1;
  sigHandling = sigHandling + 1;
  if (sig == SIGHUP) {
    do_hup = 1;
    exit_sig = 1;
    drOSSetIgnore(SIGHUP);  // a second hang-up is not seen
  }
  SigEntry& e = sigList[sig];
  if (unixesc && (e.extra & SIG_X_CHILDFG)) {
    sigHandling = sigHandling - 1;
    inDispatch = inDispatch - 1;
    errno = saved;
    return;
  }
  e.count = e.count + 1;
  sigPending = 1;
  if (e.flags & SIG_EXITS) exit_sig = sig;
  if (e.flags & SIG_MESSAGE) arrivalMessage(sig);
  if (!(e.flags & (SIG_RUNNING | SIG_DEFERRED)) &&
      (sigHandling == 1 || (e.extra & SIG_X_NESTED)) && !heapBusy() && !mainlineWaits(e))
    drSigDo1(&e);
  sigHandling = sigHandling - 1;
  if (sigPending) drSigDoPending();
  inDispatch = inDispatch - 1;
  errno = saved;
}

void drSigDo1(SigEntry* e) {
  e->count = 0;
  if (unixesc && (e->extra & SIG_X_CHILDFG)) return;
  // No embedding host drives this program (sqlhli stays 0), so the host's
  // interrupt path is never taken.
  if (e->flags & SIG_SETCTLC) utsctlc();
  if (e->flags & (SIG_SETCTLC | SIG_SOFTINT)) stopSignal = e->number;
  if (e->flags & SIG_SOFTINT) utRealsoftctlc();
  e->flags = e->flags | SIG_RUNNING;
  if (e->handler) e->handler(e->number);
  if (e->relay) e->relay(e->number);
  e->flags = e->flags & ~SIG_RUNNING;
}

void drSigDoPending() {
  if (sigHandling != 0 || heapBusy()) return;
  while (sigPending) {
    sigPending = 0;
    printWaitingArrivals();
    for (int s = 1; s < kSigTableSize; ++s) {
      SigEntry& e = sigList[s];
      if (e.count > 0 && !(e.flags & (SIG_DEFERRED | SIG_RUNNING)) && !keptOnceReplaced(e) &&
          !mainlineWaits(e))
        drSigDo1(&e);
    }
  }
}

void drSigDelayFork() {
  for (SigEntry& e : sigList)
    if (e.flags & SIG_INTCLASS) e.flags = e.flags | SIG_DEFERRED;
}

void drSigAllowFork() {
  for (SigEntry& e : sigList) e.flags = e.flags & ~SIG_DEFERRED;
  sigPending = 1;
  drSigDoPending();
}

// ---- interrupt control ----------------------------------------------------------------

int drSigIgnInt() {
  if (drOSignoring(SIGINT)) return 1;
  for (SigEntry& e : sigList)
    if ((e.flags & SIG_INTCLASS) && e.number != SIGKILL && e.number != SIGSTOP)
      drOSSetIgnore(e.number);
  return 0;
}

void drSigSetInt() {
  for (SigEntry& e : sigList)
    if (e.flags & SIG_INTCLASS) drOSReinstall(&e);
}

void drSigDumInt() {
  for (SigEntry& e : sigList)
    if (e.flags & SIG_INTCLASS) drOSSetDummy(e.number);
}

void drSigResAlm() { drOSReinstall(&sigList[SIGALRM]); }

void drSigRelay(int sig, SigHandler fn) {
  if (inRange(sig)) sigList[sig].relay = fn;
}

void drSigLoad(void (*fn)(int)) { pf_umHandleSignal = fn ? fn : &drSigVoidNoOp; }

void drSigMessageOn() {
  msgn(2245);
  for (SigEntry& e : sigList) {
    if (e.number == SIGALRM) continue;
    e.flags = e.flags | SIG_MESSAGE;
  }
  msgn(2254, {SIGALRM});
}

void drHdlTerm() { sigExitOnTerm = 0; }
void drExitOnTerm() {
  sigExitOnTerm = 1;
  // A process that has not installed the table yet still needs SIGTERM
  // handled for the switch to act.
  if (!(sigList[SIGTERM].flags & SIG_ACTION)) {
    sigList[SIGTERM].number = SIGTERM;
    setEntry(SIGTERM, &drSigClient, SIG_EXITS | SIG_INTCLASS | SIG_SETCTLC, 0);
    drInitHandler(SIGTERM, &drSigClient);
  }
}

int drSigKeptAfterReplace() { return keptAfterReplace; }

namespace {
volatile std::sig_atomic_t keptMessage = 17696;
}  // namespace

void drSigKeepFromNow(int message) {
  keptMessage = message;
  utFileReplaced = 1;
  // One that arrived before and still waits (for a heap call or a
  // prompt) is kept too, and named as the others are.
  for (int s = 1; s < kSigTableSize && !keptAfterReplace; ++s)
    if (sigList[s].count > 0 && keptOnceReplaced(sigList[s])) keptAfterReplace = s;
  // So is an interrupt already taken whose flag no check of the command's
  // met before the result was whole (one during the last close): the run
  // ends with its own status, but says the signal came.
  if (!keptAfterReplace && stopSignal != 0 && utStopRequested()) keptAfterReplace = stopSignal;
}

int drSigKeptMessage() { return keptMessage; }

void drSetInCommit(int on) {
  incommit = on ? 1 : 0;
  if (!on && termAfterCommit) {
    termAfterCommit = 0;
    terminate();
  }
}

void drSigMessage(int number, int arg) {
  if (number == 3699 || number == 337 || number == 4375)
    msgn(number, {arg});
  else
    msgn(number);
}

// ---- handlers ----------------------------------------------------------------------------

void drSigFatal(int sig) {
  exit_sig = sig;
  switch (sig) {
    case SIGILL: msgn(47); break;
    case SIGBUS: msgn(48); break;
    case SIGSEGV: msgn(49); break;
    case SIGFPE: msgn(50); break;
    case SIGSYS: msgn(297); break;
    case SIGXCPU:
      msgn(3696);
      drexit(0, 2);
    case SIGXFSZ:
      msgn(3697);
      drexit(0, 2);
    default:
      msgn(3698, {sig});
      break;
  }
  drexit(kExitCore, 2);
}

namespace {

// Whether standard output's reader is gone: a pipe or socket without one
// polls as an error or a hang-up (poll is safe in a handler).
bool stdoutReaderGone() {
  const int saved = errno;
  pollfd p{1, POLLOUT, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  errno = saved;
  return n > 0 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

}  // namespace

void drSigClient(int sig) {
  switch (sig) {
    case SIGHUP:
    case SIGQUIT:
    case SIGTERM:
      if (sig == SIGHUP) drSigMessage(562, 0);
      if (sig == SIGTERM && sigExitOnTerm) ::_exit(0);
      if (sig != SIGHUP && !do_hup) drSigMessage(298, 0);
      if (fdsig(sig) != 0) return;
      if (incommit) {
        // The commit finishes first; drSetInCommit(0) ends the process.
        termAfterCommit = sig;
        return;
      }
      terminate();
    case SIGINT:
      zrttrace = 0;
      fdsig(2);
      return;
    case SIGUSR2:
      if (fdsig(12) == 0 && unixesc && !incommit) {
        fdrsy();
        utsctlc();
      }
      utsctlc();
      return;
    case SIGPIPE:
      if (utpipesig) {
        *utpipesig = 1;
        return;
      }
      // Another pipe's reader gone (standard error's, a child's), or the
      // signal sent by hand: standard output is still read, and the write
      // that failed gets EPIPE and its writer says so. Taken for standard
      // output's, it stopped the command and turned its 0 into 2.
      if (!stdoutReaderGone()) return;
      // Said and acted on once: standard error may be the same closed
      // pipe, where each 140 raised the signal again, for ever, and the
      // database log grew by a line each time.
      if (stdoutGoneSeen) return;
      stdoutGoneSeen = 1;
      if (pgc) pgc->stdoutx.flags = pgc->stdoutx.flags | FX_PIPEGONE;
      // Nobody reads standard output any more: the closed pipe, and what
      // the command does about the stop it asks for (a create taking its
      // files back), are said where someone still may read them; the rest
      // of a report is not.
      msgTerminalPipeGone();
      msgn(140);
      utssoftctlc();
      zrttrace = 0;
      utdeadp();
      return;
    default:
      drSigMessage(337, sig);
      return;
  }
}

void drSigClHup(int sig) {
  drSigMessage(4375, sig);
  drSigClient(SIGHUP);
}

namespace {

// Trace requests: a trace takes a while (the file is written through and
// every frame's symbol looked up), so requests sent faster than that would
// keep the process writing traces and never let it go on. A request within
// kTraceGapMs of the end of the last trace is answered by that trace and
// dropped; the process runs at least that long between two traces.
constexpr int64_t kTraceGapMs = 1000;
int64_t lastTraceEndMs = -1;  // monotonic clock; -1: no trace yet

int64_t monotonicMs() {
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);  // async-signal-safe
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

void drProTrace(int) {
  if (lastTraceEndMs >= 0 && monotonicMs() - lastTraceEndMs < kTraceGapMs) return;
  // "daktrace.<pid>", built without stdio: this runs in a signal handler.
  char name[32] = "daktrace.";
  char digits[16];
  int n = 0;
  for (long pid = ::getpid(); pid > 0 && n < 15; pid /= 10) digits[n++] = static_cast<char>('0' + pid % 10);
  int pos = 9;
  while (n > 0) name[pos++] = digits[--n];
  name[pos] = '\0';
  uttrace(name);
  lastTraceEndMs = monotonicMs();
}

void drSigDump(int sig) {
  msgn(4376, {sig});
  msgn(4377, {"sigaction()"});
  for (int s = 1; s <= 64; ++s) {
    SigEntry& e = sigList[s];
    if (!(e.flags & SIG_ACTION)) {
      msgn(4379, {s});
      continue;
    }
    struct sigaction cur = e.action;
    if (s != SIGKILL && s != SIGSTOP && ::sigaction(s, nullptr, &cur) != 0) cur = e.action;
    const auto os = cur.sa_handler;
    msgn(4381, {s, reinterpret_cast<const void*>(os), reinterpret_cast<const void*>(e.handler)});
    if (os == &drSigFatal)
      msgn(4396);
    else if (os == &alarmHandler)
      msgn(4397);
    else if (os == SIG_IGN)
      msgn(4400);
    else if (os == &drSigDispatch)
      msgn(4404);
    else if (os == &drSigNothing)
      msgn(4409);
    else
      msgn(4416);
    if (e.handler == &drSigNothing)
      msgn(4409);
    else if (e.handler == &alarmHandler)
      msgn(4397);
    else if (e.handler == &drSigUnexpected)
      msgn(4418);
    else if (e.handler == &drSigDump)
      msgn(4420);
    else if (e.handler == &drSigClient)
      msgn(4427, {"drSigClient", "CLIENT"});
    else if (e.handler == &drSigClHup)
      msgn(4434);
    else
      msgn(4416);
    if (e.relay) msgn(4439);
    if (e.count > 0) msgn(4440);
    static const int kFlagMsgs[][2] = {{SIG_RUNNING, 4441}, {SIG_MESSAGE, 4443},
                                       {SIG_EXITS, 4445},   {SIG_INTCLASS, 4456},
                                       {SIG_DEFERRED, 4457}, {SIG_SETCTLC, 4462},
                                       {SIG_SOFTINT, 4465}};
    for (const auto& f : kFlagMsgs)
      if (e.flags & f[0]) msgn(f[1]);
    if (e.extra & SIG_X_CHILDFG) msgn(4467);
    if (e.extra & SIG_X_NESTED) msgn(4468);
    if (e.extra & SIG_X_MAINLINE) msgn(17656);
  }
}

void drSigNothing(int sig) {
  if (inRange(sig) && (sigList[sig].flags & SIG_MESSAGE)) arrivalMessage(sig);
}

void drSigUnexpected(int sig) { msgn(3695, {sig}); }

void drSigVoidNoOp(int) {}

}  // namespace dak
