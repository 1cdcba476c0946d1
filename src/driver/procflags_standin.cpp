// STANDIN: the process flags before the signal handlers and the start-up
// exist: every flag keeps its resting value (no signal, no server) unless a
// caller (a test) sets it. `arg1` and `sqlhli` are startup settings, defined
// with the others (argglobals.cpp).
#include "driver/procflags.h"

namespace dak {

volatile int exit_sig = 0;
volatile int sigHandling = 0;
int srvfgnd = 0;

}  // namespace dak
