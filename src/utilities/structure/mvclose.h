// Closing a utility's database after a copy, compare or character
// conversion.
#pragma once

namespace dak {

struct dsmContext;

// Flag: close without flushing buffers or syncing files first.
inline constexpr int kMvCloseNoFlush = 16;

// Closes the databases the utility opened through `ctx`.
void mvDbClose(dsmContext* ctx, int flags);

}  // namespace dak
