// STANDIN: the process flags before the signal handlers, the start-up and
// the option parser exist: every flag keeps its resting value (no signal, no
// embedded SQL, no option bits, no server) unless a caller (a test) sets it.
#include "driver/procflags.h"

namespace dak {

volatile int exit_sig = 0;
volatile int sigHandling = 0;
int32_t sqlhli = 0;
int32_t arg1 = 0;
int srvfgnd = 0;

}  // namespace dak
