// The entry point of the database administration tool. One process runs
// one command: start-up (option form or tool form), dispatch of the final
// command code, and the single exit path with the command's result.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

#include "driver/dbctl.h"
#include "driver/dispatch.h"
#include "driver/drexit.h"
#include "driver/setup.h"
#include "engine/api/dsmcontext.h"
#include "engine/storage/bkio.h"
#include "runtime/msg/errhan.h"
#include "runtime/coverage.h"
#include "runtime/msg/msg.h"
#include "runtime/process.h"

namespace {

dak::dsmContext* currentContext() {
  dak::dbctl* b = dak::curdbctl();
  return b ? b->storageContext : nullptr;
}

// Says 1450 on the road out of memory. With no reserve to spend (the limit
// was met before it could be set aside) the message layer itself may find
// no memory; the plain text then goes straight to standard error.
void sayOutOfMemory() {
  static const char kText[] = "Out of memory (1450).\n";
  try {
    if (dak::errhan) dak::msgn(1450);
    else dak::msgd("Out of memory (1450).");
  } catch (const std::bad_alloc&) {
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, kText, sizeof kText - 1);
  }
}

// A forced crash (the crash tests' -Z, -W, -Wb behind their access code)
// ends the run short, as a fatal error does, and like one it ends with
// status 2: a script that ran the command must not take it for a command
// that finished. The engine's own hook ends with the status it is given
// (0, as a crash of a library caller leaves the caller to judge).
constexpr int kForcedCrashStatus = 2;
[[noreturn]] void forcedCrashExit(int) {
  dak::utCoverageDump();
  std::_Exit(kForcedCrashStatus);
}

}  // namespace

int main(int argc, char** argv) {
  // Standard descriptors closed by the caller are filled before any file is
  // opened, so none of the database's files can become standard output or
  // error. Without /dev/null that cannot be made safe, and there may be no
  // stream left to say so.
  if (dak::utOpenStdStreams() != 0) ::_exit(2);
  dak::bkCrashExit = forcedCrashExit;
  // A terminate signal that comes before the handlers are installed waits
  // for them (drsigs lets it in), so it too ends the run with status 2.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, nullptr);
  // The utility's user type.
  constexpr int kUtilityUserType = 4;
  // Memory held back for the road out of memory: the message, the database
  // log's line and the exit allocate, and the failure left nothing. Once the
  // heap could not grow in place, the C library grows it by mappings of at
  // least 1 MB, so less than that given back would be of no use.
  constexpr size_t kReserveBytes = 2 * 1024 * 1024;
  void* reserve = std::malloc(kReserveBytes);
  int result;
  try {
    result = dak::dbusSetup(dak::p_dsmContext, dak::curdbctl(), argc, argv, kUtilityUserType);
    if (result == 0) result = dak::drdbUtil(currentContext());
  } catch (const std::bad_alloc&) {
    // A container or a new that found no memory outside the engine (whose
    // calls turn it into their fatal status): the run ends as a fatal
    // error does, with status 2 and the log not closed as clean, so the
    // next open recovers whatever the command had begun. Before the
    // message file is open only an inline text can say it.
    std::free(reserve);
    reserve = nullptr;
    sayOutOfMemory();
    try {
      dak::dbusExit(currentContext(), dak::curdbctl(), 0, 2);
    } catch (const std::bad_alloc&) {
      // The exit road itself found none: end without it, as a crash
      // would; the next open recovers.
      ::_exit(2);
    }
  }
  std::free(reserve);
  dak::dbusExit(currentContext(), dak::curdbctl(), dak::kExitNormal, result);
}
