// The entry point of the database administration tool. One process runs
// one command: start-up (option form or tool form), dispatch of the final
// command code, and the single exit path with the command's result.
#include <signal.h>

#include "driver/dbctl.h"
#include "driver/dispatch.h"
#include "driver/drexit.h"
#include "driver/setup.h"
#include "engine/api/dsmcontext.h"

namespace {

dak::dsmContext* currentContext() {
  dak::dbctl* b = dak::curdbctl();
  return b ? b->storageContext : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  // A terminate signal that comes before the handlers are installed waits
  // for them (drsigs lets it in), so it too ends the run with status 2.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, nullptr);
  // The utility's user type.
  constexpr int kUtilityUserType = 4;
  int result = dak::dbusSetup(dak::p_dsmContext, dak::curdbctl(), argc, argv, kUtilityUserType);
  if (result == 0) result = dak::drdbUtil(currentContext());
  dak::dbusExit(currentContext(), dak::curdbctl(), dak::kExitNormal, result);
}
