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
// against its code's and its data against seqNoteTails; a note of another
// code is one it does not know (14242). Each finding is shown with the
// note and counted in *errors.
void seqNoteVerify(dsmContext* ctx, const uint8_t* note, const void* ignored, uint32_t dlen,
                   const uint8_t* data, int* errors);

// The name tails a delete (RL_SEDEL) or update (RL_SEUPD) note carries as
// data for names longer than 32 bytes: RL_SEDEL one length byte, then the
// tail of the name; RL_SEUPD the lengths of the old and the new name's
// tails, then the two tails in that order. Each tail ends with the name's
// terminating zero. A tail of length 0 is none.
struct seqNameTails {
  const uint8_t* oldTail = nullptr;  // RL_SEDEL: the name's
  uint32_t oldLength = 0;
  const uint8_t* newTail = nullptr;  // RL_SEUPD only
  uint32_t newLength = 0;
};
// The first field of a sequence note's data that disagrees with the
// note, with its value: "data length" (data on a note of another code,
// data without bytes, or lengths that do not add up to the data's), or
// "name tail" (a tail that does not end with its zero: the index of the
// tail, 0 the first). Null when sound, `*tails` then filled (null: not
// wanted). The do and undo handlers take the tails from here only.
struct seqDataFault {
  const char* what = nullptr;
  long long value = 0;
};
seqDataFault seqNoteTails(const uint8_t* note, uint32_t dlen, const uint8_t* data,
                          seqNameTails* tails);

}  // namespace dak
