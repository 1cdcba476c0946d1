// Sequences: the shared sequence cache the environment open builds
// (`seqAllocate`) and loads from the `_Sequence` rows (`seqInit`).
#pragma once

namespace dak {

struct dsmContext;

// Builds the database's sequence cache in the shared pool: 0 or non-zero.
int seqAllocate(dsmContext* ctx);
// Loads the cache from the database's sequences: 0 or non-zero.
int seqInit(dsmContext* ctx);

}  // namespace dak
