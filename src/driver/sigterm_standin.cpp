// STANDIN: the SIGTERM switch before the signal table exists. drExitOnTerm
// installs a SIGTERM action of its own that ends the process with status 0
// while the switch is set; with the switch clear it takes SIGTERM's default
// action (the full handler, which disconnects first, is not there yet).
#include <signal.h>
#include <unistd.h>

#include "driver/sigterm.h"

namespace dak {

volatile std::sig_atomic_t sigExitOnTerm = 0;

namespace {

void onTerm(int sig) {
  if (sigExitOnTerm) ::_exit(0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

}  // namespace

void drExitOnTerm() {
  sigExitOnTerm = 1;
  struct sigaction act {};
  act.sa_handler = onTerm;
  sigemptyset(&act.sa_mask);
  sigaction(SIGTERM, &act, nullptr);
}

void drHdlTerm() { sigExitOnTerm = 0; }

}  // namespace dak
