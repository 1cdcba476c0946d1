// The engine's way out of a storage-manager call that cannot go on.
#pragma once

namespace dak {

struct dsmContext;

// Ends the current storage-manager call or the process with `status`.
[[noreturn]] void dbExit(dsmContext* ctx, int flags, int status);

}  // namespace dak
