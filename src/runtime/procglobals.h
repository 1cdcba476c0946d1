// Process globals of the driver that the runtime library's process records
// point at: the current control block and startup parameters, the hang-up
// flag, and the memory-related startup values (stack size, heap size,
// low-memory switch).
#pragma once

#include <csignal>
#include <cstdint>

namespace dak {

// The current database control block and its startup parameters (opaque
// here; the control-block module gives them their types).
extern void* p_dbctl;
extern void* p_dbpub;
// Set when a hang-up arrived: standard output has gone.
extern volatile std::sig_atomic_t do_hup;
// -s: kilobytes of the typed-item stack (default 40, at least 9).
extern int32_t argstk;
// -hs: the heap-size value; 0 when the option was not given.
extern int32_t argheapsiz;
// -plm: the low-memory switch.
extern int32_t argplmemlow;

}  // namespace dak
