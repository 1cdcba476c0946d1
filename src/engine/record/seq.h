// Sequences: the shared sequence cache the environment open builds
// (`seqAllocate`) and loads from the `_Sequence` rows (`seqInit`).
#pragma once

#include <cstdint>

namespace dak {

struct dsmContext;

// Builds the database's sequence cache in the shared pool: 0 or non-zero.
int seqAllocate(dsmContext* ctx);
// Loads the cache from the database's sequences: 0 or non-zero.
int seqInit(dsmContext* ctx);
// The verifier of the sequence notes (38 to 43, 83): the header checks,
// then (except in the partial after-image verify) the note's fixed length
// against its code's; a note of another code is one it does not know
// (14242). Each finding is shown with the note and counted in *errors.
void seqNoteVerify(dsmContext* ctx, const uint8_t* note, const void* ignored, uint32_t dlen,
                   const uint8_t* data, int* errors);

}  // namespace dak
