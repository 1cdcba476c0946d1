// The process-wide interrupt word and its query: long loops and retried
// system calls poll it to stop early once the user has interrupted.
//
// `intflag` bits: 0x02 control-C (set from SIGINT), 0x10 soft interrupt.
#pragma once

#include <cstdint>

namespace dak {

inline constexpr int16_t INTFLAG_CTLC = 0x02;
inline constexpr int16_t INTFLAG_SOFT = 0x10;

// Written from signal handlers, read by the main thread.
extern volatile int16_t intflag;

// The interrupt bits 0x12 that are set (0 when none).
int utqryctlc();
// The interrupt bits 0x12, for the engine family (no checker, no suspension).
int dbut_utpctlc();

}  // namespace dak
