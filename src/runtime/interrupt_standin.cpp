// STANDIN: the interrupt query before the timer and interrupt module exists:
// it answers the bits of `intflag` but has no stop checker, no suspension
// counter and no statistics mode.
#include "runtime/interrupt.h"

namespace dak {

volatile int16_t intflag = 0;

int utqryctlc() { return intflag & (INTFLAG_CTLC | INTFLAG_SOFT); }

int dbut_utpctlc() { return intflag & (INTFLAG_CTLC | INTFLAG_SOFT); }

}  // namespace dak
