// The single exit path of the process: every road out, ordinary, refused or
// fatal (the message layer's exit slot, the storage-manager contexts' exit
// callback, the signal handlers), ends in `drexit`, which disconnects the
// databases, releases each layer in order and exits with the status
// modulo 256. A nested call (an exit step failing fatally) runs the whole
// sequence again; the eleventh nested call ends the process at once with
// status 2 (and a core unless "-nocore").
#pragma once

#include "runtime/msg/exit.h"

namespace dak {

struct dsmContext;
struct dbctl;

// Nested calls of drexit after which the process ends at once.
inline constexpr int kMaxExitDepth = 10;

// Ends the process with `status` (taken modulo 256). Does not return.
[[noreturn]] void drexit(int flags, int status);
// The same with a context argument that is not used.
[[noreturn]] void drexitdll(void* context, int flags, int status);

// Frees the utility context of the engine context when both pointers are
// set and the context has an engine context, then drexit(flags, status).
[[noreturn]] void dbusExit(dsmContext* ctx, dbctl* b, int flags, int status);

// Forgets the option texts that option parsing kept (the start-up
// parameter string's holder among them); their storage goes with the
// general pool.
void drFreeArgs();
// Frees the general storage pool of the process.
void pgfree();

}  // namespace dak
