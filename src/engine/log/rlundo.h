// Rollback of a live transaction: the backward walk of its note chain
// (rlrej, declared with the transaction manager in rltm.h) and the logical
// undo of one note by its code (rlundo).
//
// The logical undo of a code belongs to the module that writes the code's
// notes, so it is a registration table: each module registers its undo
// function when it is linked in. Codes fall in three groups:
//   - codes whose undo is "nothing" (7, 10, 26, 29, 30, 49, 55, 62, 63, 70,
//     71, 77, 79, 80, 82): passed over;
//   - codes with an owner's undo (2, 14-19, 28, 33, 34, 38, 41-43, 48, 50,
//     52-54, 56, 57, 60, 64-68, 72, 73, 81, 83-85, 87, 93): the registered
//     function; while the owner has registered none the process ends with
//     17260 naming the owner's routine, since an undo skipped silently would
//     leave the transaction half rolled back;
//   - every other code (23, 39, ...): message 10420 and nothing undone.
// A registration replaces the group of its code (a test may give any code
// an undo).
#pragma once

#include <cstdint>

namespace dak {

struct dsmContext;

// A logical undo: (context, the note with its jump fields cleared, the
// length of the data after its fixed part, that data or null).
using rlUndoFn = void (*)(dsmContext* ctx, uint8_t* note, uint32_t dlen, const uint8_t* data);

// Registers `fn` as the logical undo of note code `code`; null takes the
// registration back (the code returns to its group). Answers the function
// registered before (null none); a code beyond the table registers nothing.
rlUndoFn rlUndoRegister(uint8_t code, rlUndoFn fn);
// The function registered for `code`, or null.
rlUndoFn rlUndoRegistered(uint8_t code);

// Clears the jump information of the note, then runs its code's logical
// undo. Code 87 is undone only when its word at offset 32 is 1.
void rlundo(dsmContext* ctx, uint8_t* note, uint32_t dlen, const uint8_t* data);
// Zeroes the jump block and offset and clears flag "J". `length` is the
// note's fixed length (at least the header). 0.
int rlNoteJumpInfoClear(dsmContext* ctx, uint8_t* note, uint32_t length);

}  // namespace dak

namespace dak {

// Backs out every live transaction (after a roll forward, for the
// replication agent): 0 or a failure code.
int rlUndoAll(dsmContext* ctx);

// Returns to free space the clusters (or blocks) that transactions backed
// out took at the top of each data area: the walk down from an area's
// high-water mark stops at the first block in use. Called with latch MTL_BIB.
void rlOrphanClean(dsmContext* ctx);

}  // namespace dak
