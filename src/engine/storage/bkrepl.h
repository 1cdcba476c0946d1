// The block-replace note (RL_BKREPL, code 4, version 1): a run of at most
// 217 bytes replaced inside one block, logged with the old bytes so that
// redo puts the new ones back and undo restores the old.
//
// OFFSET SIZE MEANING
//    0   32  note header (engine/log/rlnote_format.h); flags "P"; fixed
//            length len + 38
//   32    2  offset of the replaced bytes from the block's start (native)
//   34  len  the old bytes
// data: the len new bytes.
//
// And bkNoteVerify, the verify handler of block storage's notes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dak {

struct dsmContext;
using QP = uint64_t;

inline constexpr uint32_t BKREPL_EXTRA = 38;     // fixed length = len + 38
inline constexpr uint32_t BKREPL_MAXLEN = 217;   // 255 - 38
inline constexpr size_t BKREPL_OFFSET = 32, BKREPL_OLD = 34;

// Replaces `len` bytes at `address` in the block of `buf` (held
// exclusively; `address` points into its block) with `bytes`, logged. A
// note too long (4133) or a range outside the block (17261) is fatal and
// changes nothing.
void bkReplace(dsmContext* ctx, QP buf, uint8_t* address, const uint8_t* bytes, uint32_t len);
// Do: the new bytes at the note's offset. Undo: the old bytes back.
void bkrpldo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen, const uint8_t* data);
void bkrplundo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen, const uint8_t* data);
// The verify handler of block-storage notes: the header checks (which set
// *errors), then this code's field checks, reported by message only.
void bkNoteVerify(dsmContext* ctx, const uint8_t* note, const void* ignored, uint32_t dlen,
                  const uint8_t* data, int* errors);

}  // namespace dak
