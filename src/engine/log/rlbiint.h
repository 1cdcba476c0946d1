// Helpers the before-image modules share (not for callers outside the log).
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/api/dsmmsg.h"
#include "engine/log/rlbiwrite.h"
#include "engine/log/rlnote.h"

namespace dak {

// Sets the shutdown state to 2 and ends the process with the message.
[[noreturn]] void rlbiFatal(dsmContext* ctx, int number, MsgArgs args);

// A backward walk through the log past its own jumps: the backout's, and
// a rollback's. Every jump of a sound walk goes back, so it reads each byte
// of the log at most once: more bytes than the log held when the walk began
// means it came round again through damaged notes.
struct rlBackWalk {
  uint64_t left;
  explicit rlBackWalk(const bictl* bi) : left(bi->rlsize * static_cast<uint64_t>(bi->blockSize)) {}
};
// A note a backward walk cannot go on from (`note` as rlrdprv gives it, its
// block), reported as the backward reader reports an unsound one: the
// structure dump, then fatal 3831 with its framed length and block.
[[noreturn]] void rlBackWalkDamaged(dsmContext* ctx, const std::vector<uint8_t>& note, uint64_t block);
// Counts the note just read backward into `note` (cursor `c` now before it)
// against the walk: rlBackWalkDamaged when the walk has read more than the
// log held.
void rlBackWalkCount(dsmContext* ctx, rlBackWalk* w, const std::vector<uint8_t>& note, const rlBiCursor& c);
// A jump that `note`, which begins at `at`, makes to `block`, `offset`:
// rlBackWalkDamaged unless the position lies before the note, in an older
// cluster use or earlier in the same cluster and use (positions of the
// ring are ordered by the use's counter first, since block numbers start
// over). A position at or after the note would bring the walk back to it
// for ever. `c` reads the blocks; latch 4 held.
void rlBackWalkJumpCheck(dsmContext* ctx, const rlBiCursor& at, uint64_t block, int64_t offset,
                         const std::vector<uint8_t>& note, rlBiCursor* c);

inline uint16_t rlbiGet16(const uint8_t* b, size_t at) {
  uint16_t v;
  std::memcpy(&v, b + at, 2);
  return v;
}
inline void rlbiPut16(uint8_t* b, size_t at, int32_t v) {
  const uint16_t w = static_cast<uint16_t>(v);
  std::memcpy(b + at, &w, 2);
}
// Native 32- and 64-bit fields of a BI block header.
inline int32_t rlbiGet32(const uint8_t* b, size_t at) {
  int32_t v;
  std::memcpy(&v, b + at, 4);
  return v;
}
inline uint64_t rlbiGet64(const uint8_t* b, size_t at) {
  uint64_t v;
  std::memcpy(&v, b + at, 8);
  return v;
}
inline void rlbiPut32(uint8_t* b, size_t at, int32_t v) { std::memcpy(b + at, &v, 4); }

// True when the bytes of a block past its used ones are all zero, as the
// writer leaves them (every block starts cleared and its used bytes move
// with each note put in), and as the reopen after a crash leaves them.
// Used bytes damaged down to a note boundary are told apart by this alone:
// taken for the end of the log, they would silently drop the notes after
// them, committed ones too.
inline bool rlbiTailClear(const uint8_t* b, int32_t used, int32_t blockSize) {
  return used >= blockSize || std::all_of(b + used, b + blockSize, [](uint8_t c) { return c == 0; });
}
inline void rlbiPut64(uint8_t* b, size_t at, uint64_t v) { std::memcpy(b + at, &v, 8); }

// Writes buffer `b`'s block through the block layer (latch 4 released
// around the transfer); counts a partial write. `flags` are bkWrite's:
// BKWRITE_SYNC takes the synchronous descriptor when reliable writes are on.
void rlbiWriteBlock(dsmContext* ctx, bictl* bi, rlbuf* b, int flags = BKWRITE_SYNC);
// Flushes every BI extent written since its last flush (the I/O table's
// sync slot, after crash point `point`): the ordering barrier of the ring's
// growth and cluster open; latch 4 is released around it when held. Fatal
// 17251 when a flush fails.
void rlbiSyncLog(dsmContext* ctx, const char* point);
// Flushes the schema area (the master block's), latch 4 released around it
// when held: bkioAreaSync's result, errno set when it fails.
[[nodiscard]] int rlbiSyncSchemaArea(dsmContext* ctx);
// Hands the modified buffers up to counter `target` to the system without
// flushing them (a free buffer for the append): `written` moves, `durable`
// does not. The number of block writes.
int rlbiIssue(dsmContext* ctx, uint64_t target);
// Wakes the users waiting for block `block`.
void rlbiWake(dsmContext* ctx, bictl* bi, uint64_t block);

// rlrdnxt's answer without its call for a pinned reader's usual note: one
// whole in the block the reader checked before (still the current block,
// no block read since, the offset inside its used bytes), its length words
// equal, its fixed length within it, its code and version taken by the dispatch table, at an 8-aligned
// address or of a code the reader's inPlace table marks. Null, with the
// reader unchanged, for any other note, end or refusal: rlrdnxt then reads
// it, and answers or refuses it as it always has. The same steps and
// reader fields as rlrdnxt's for such a note (rlbifwd.cpp, readNext).
[[gnu::always_inline]] inline const uint8_t* rlrdnxtHeld(rlReader* r) {
  const bictl* bi = r->pinned;
  if (!bi || !r->heldBlk || r->eol || r->block != r->heldNo || bi->stats.reads != r->heldReads) return nullptr;
  const int32_t avail = r->heldUsed - r->offset;
  if (avail < 2) return nullptr;
  const uint8_t* at = r->heldBlk + r->offset;
  const int32_t total = static_cast<uint16_t>(xct(at));
  if (total < int32_t(RL_HDR_SIZE + RL_FRAME_EXTRA) || total > int32_t(RL_MAX_TOTAL) || total > avail) return nullptr;
  if (static_cast<uint16_t>(xct(at + total - 2)) != total) return nullptr;
  const uint8_t* note = at + 2;
  const int32_t fixed = rlNoteLen(note);
  if (fixed < int32_t(RL_HDR_SIZE) || fixed > total - int32_t(RL_FRAME_EXTRA)) return nullptr;
  const uint8_t code = rlNoteCode(note);
  if (code >= RL_ROWS || note[RLN_VERSION] > prldisp[code].maxVersion) return nullptr;
  if (reinterpret_cast<uintptr_t>(note) % 8 != 0 && !(r->inPlace && r->inPlace[code])) return nullptr;
  r->seenAt[0] = static_cast<int32_t>(r->block);
  r->seenAt[1] = r->offset;
  r->posBlock = r->block;
  r->posOffset = r->offset + total - 1;
  r->offset += total;
  r->len = total - int32_t(RL_FRAME_EXTRA);
  r->where = RLRD_INBLOCK;
  return note;
}

}  // namespace dak
