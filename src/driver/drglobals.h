// Process-wide state of the driver's start-up and exit path: the exit
// depth and core switches, the commit-in-progress flag, the code-page
// set-up switch, the uninitialise hook of a loaded module, the
// window-interface record, the terminal name and the user-type defaults
// that new control blocks take.
#pragma once

#include <csetjmp>

#include <csignal>
#include <cstdint>

namespace dak {

// Depth of drexit calls under way (0 until the first).
extern int drexitng;
// Write a core image during exit; print message 439 during exit, once.
extern int dumpcore;
extern int coremesg;
// Non-zero while a transaction commit runs (set by the client data layer
// through drSetInCommit, which also acts on a terminate signal that
// arrived meanwhile; see driver/signals.h).
extern volatile std::sig_atomic_t incommit;
// Set: drpostsetup skips the session code-page set-up.
extern int noccsetup;
// Set by setOIDriver; kept for the callers that set it.
extern int OIDriver;

// The login record of a host that loads this program as a library: when
// its flags carry kHliReturnOnExit, drexit stores the exit status here and
// jumps back to the host's return point (longjmp value 1, so that status 0
// is seen too) instead of ending the process. Nothing in the executable
// sets it (it stays null unless a host does).
inline constexpr int32_t kHliReturnOnExit = 4;
struct HliLogin {
  int32_t flags = 0;                    // kHliReturnOnExit
  std::jmp_buf* returnPoint = nullptr;  // the host's setjmp
  int32_t exitStatus = 0;               // set by drexit before the jump
};
extern HliLogin* phlilogin;

// Hook of a loaded module: called as (1, exit signal) at the start of exit
// and (2, exit signal) after the release of the subsystems.
using DrUninitializeFn = void (*)(int phase, int exitSig);
extern DrUninitializeFn drUninitializeCB;

// The window-interface record: the command line and the position of the
// word "-Wa" (0 when absent).
struct WiCtl {
  int argc = 0;
  char** argv = nullptr;
  int waPosition = 0;
  int16_t cleared = 0;
};
extern WiCtl* pwictl;

// The terminal name of the process, or "batch" without a terminal.
extern const char* ttyid;

// The session language: the -lng value, or "?" when it was not given.
extern const char* cur_lang;

// The user type and single-user default that new control blocks take.
extern int def_usertype;
extern uint8_t def_arg1usr;

// Flips noccsetup.
void drtoggleCcSetup();
// Sets OIDriver.
void setOIDriver(int value);

}  // namespace dak
