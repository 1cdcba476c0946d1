// STANDIN: the hang-up flag before the signal handlers exist: nothing sets
// it yet except code (tests) that stores into it directly.
#include "driver/procglobals.h"

namespace dak {

volatile std::sig_atomic_t do_hup = 0;

}  // namespace dak
