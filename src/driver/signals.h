// The signal table and its handlers. `drsigs` installs one table during
// start-up: fatal signals end the process through drexit (SIGSEGV and kin
// with a core, SIGXCPU without); SIGXFSZ is ignored, so a write past the
// file-size limit fails with EFBIG where it was made; SIGALRM drives the timer
// list; SIGUSR1 writes the trace file "daktrace.<pid>" and the process goes
// on; SIGHUP, SIGQUIT and SIGTERM make the connected databases consistent
// and exit with status 2; SIGINT sets the interrupt flag that long loops
// poll; SIGPIPE marks the output broken; job-control and notification
// signals are ignored; every other catchable signal is a hang-up.
//
// Delivery goes through one dispatcher that counts deliveries, defers the
// interrupt-class ones (SIGHUP, SIGINT, SIGQUIT, SIGTERM) while the process
// waits for the child of a closing pipe, and runs each handler at most once
// at a time; nested deliveries only count and run when the outermost
// dispatch ends (the alarm alone runs nested).
//
// With DAKSIGTRACE set, SIGCONT dumps the table; the dump waits, as above,
// until the process is outside every signal handler and message.
//
// A terminate signal (SIGHUP, SIGQUIT, SIGTERM) that arrives while a commit
// runs is kept and acted on as soon as the commit ends (drSetInCommit(0)):
// the commit completes, then the process ends with status 2.
//
// Once a command is putting a new file in the place of a user's file
// (runtime/replacefile.h, utFileReplaced: from just before the rename) the
// terminate and interrupt signals are kept and never acted on: the command
// goes on to its end and its own status, which says the file was replaced,
// where the status 2 of a signal says it was left as it was. drexit names
// the first one kept (17696).
#pragma once

#include <signal.h>

#include <csignal>

namespace dak {

inline constexpr int kSigTableSize = 66;

// Entry flags.
inline constexpr int SIG_RUNNING = 0x01;   // the handler is running
inline constexpr int SIG_MESSAGE = 0x02;   // print a message on arrival
inline constexpr int SIG_EXITS = 0x04;     // the signal ends the process
inline constexpr int SIG_INTCLASS = 0x08;  // interrupt class
inline constexpr int SIG_DEFERRED = 0x10;  // deferred
inline constexpr int SIG_ACTION = 0x20;    // an action is installed
inline constexpr int SIG_SETCTLC = 0x40;   // interrupt flag before the handler
inline constexpr int SIG_SOFTINT = 0x80;   // soft interrupt before the handler
// Extra flags.
inline constexpr int SIG_X_CHILDFG = 0x01;  // ignored while a foreground child runs
inline constexpr int SIG_X_NESTED = 0x02;   // may run inside another handler
// Runs only outside any signal handler and message: its delivery waits for
// the end of the next call into the heap made outside them (the table
// dump, which prints hundreds of lines through the message layer).
inline constexpr int SIG_X_MAINLINE = 0x04;

using SigHandler = void (*)(int sig);

struct SigEntry {
  SigHandler handler = nullptr;  // default drSigUnexpected
  SigHandler relay = nullptr;    // run after the handler when set
  volatile std::sig_atomic_t count = 0;  // deliveries not yet handled
  volatile std::sig_atomic_t flags = 0;
  int extra = 0;
  struct sigaction action {};    // installed at the operating system
  struct sigaction previous {};  // installed before
  int number = 0;
};

extern SigEntry sigList[kSigTableSize];

// Process flags of the signal layer.
extern volatile std::sig_atomic_t sigInit;
extern volatile std::sig_atomic_t sigPending;
extern volatile std::sig_atomic_t sigExitOnTerm;
// A foreground child runs (set by the code that runs children).
extern volatile std::sig_atomic_t unixesc;
// A registered pipe-signal flag: SIGPIPE sets it and does nothing else.
extern volatile std::sig_atomic_t* utpipesig;
// The terminal layer's signal hook (default drSigVoidNoOp).
extern void (*pf_umHandleSignal)(int);

// Set-up.
void drsigs();
void drSigReset();
void drsigu();
void drInitHandler(int sig, SigHandler fn);
void drInitIgnore(int sig);
void drOSSetHandler(SigEntry* e, const struct sigaction* act);
void drOSSetIgnore(int sig);
void drOSSetDummy(int sig);
void drOSReinstall(SigEntry* e);
int drOSignoring(int sig);
void drSigOSError(const char* place, const char* call, int sig, int err);

// Dispatch.
void drSigDispatch(int sig);
void drsigh(int sig);
void drSigDo1(SigEntry* e);
void drSigDoPending();

// Deferral around the wait for a pipe's child.
void drSigDelayFork();
void drSigAllowFork();

// Interrupt control.
int drSigIgnInt();
void drSigSetInt();
void drSigDumInt();
void drSigResAlm();
void drSigRelay(int sig, SigHandler fn);
void drSigLoad(void (*fn)(int));
void drSigMessageOn();
void drHdlTerm();    // clears sigExitOnTerm
void drExitOnTerm(); // sets it: SIGTERM then ends the process at once, status 0

// Handlers.
void drSigFatal(int sig);
void drSigClient(int sig);
void drSigClHup(int sig);
void drProTrace(int sig);
void drSigDump(int sig);
void drSigNothing(int sig);
void drSigUnexpected(int sig);
void drSigVoidNoOp(int sig);

// Messages of the signal layer.
void drSigMessage(int number, int arg);

// The first signal kept once a file was being replaced, 0 when none.
int drSigKeptAfterReplace();
// From now to the process's end the terminate and interrupt signals are
// kept as once a file is replaced: called once a command's result is whole
// on disk (a database made, rebuilt or copied), so that a signal then
// cannot end it with the status 2 that says the work was not done. The
// first one kept is named with `message` at the exit.
void drSigKeepFromNow(int message);
// The message naming the first kept signal (17696 unless set above).
int drSigKeptMessage();

// The client data layer marks a commit running (1) or ended (0); ending it
// acts on a terminate signal that arrived during it.
void drSetInCommit(int on);

}  // namespace dak
