// Process-wide flags that the message layer reads and that other parts of
// the driver own: the exit-by-signal marker, the signal-dispatch depth, the
// embedded-SQL mode word, the process option word and the foreground-server
// switch.
#pragma once

#include <cstdint>

namespace dak {

// The signal that is ending the process, 0 when none (set on arrival of a
// signal that ends the process).
extern volatile int exit_sig;
// Depth of signal dispatch under way; non-zero while a handler runs.
extern volatile int sigHandling;
// Embedded-SQL mode word; 0 in this utility.
extern int32_t sqlhli;
// Process option bits: 0x1000 -noincrwarn, 0x8 -debugalert.
extern int32_t arg1;
// 1 when the process is a server running in the foreground.
extern int srvfgnd;

}  // namespace dak
