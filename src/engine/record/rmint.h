// Shared by the record manager's files only: context access, the body of
// a row block and the note writers every row operation uses.
#pragma once

#include <cstdint>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/record/rm.h"
#include "engine/record/rmblock_format.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkspace.h"

namespace dak {

inline dbcontext* rmDb(dsmContext* ctx) {
  return ctx ? static_cast<dbcontext*>(ctx->pdbcontext) : nullptr;
}
inline dbshm* rmPub(dsmContext* ctx) {
  dbcontext* e = rmDb(ctx);
  return e ? e->pdbpub : nullptr;
}

// True when block-change validation is on for `area`. Inline: redo asks
// once a row note.
inline bool rmValidationOn(dsmContext* ctx, int32_t area) {
  const dbshm* p = rmPub(ctx);
  if (!p) return false;
  if (p->dbCheck) return true;
  (void)area;
  return false;
}

// The body of a row block and its size; null when a Type II header size
// leaves no body.
inline uint8_t* rmBody(const bkAreaDesc* a, uint8_t* block, int32_t* bodySize) {
  const int32_t bs = static_cast<int32_t>(a->blockSize);
  const int32_t at = a->version > 1 ? bkBodyOffsetChecked(block, bs, true, RMB_HEADER)
                                    : static_cast<int32_t>(BKHDR_TYPE1_SIZE);
  if (at < 0) return nullptr;
  if (bodySize) *bodySize = bs - at;
  return block + at;
}

inline rmDirBits rmDirBitsOfBody(const uint8_t* block, const uint8_t* body, int32_t bodySize) {
  return rmDirBitsFor(static_cast<int32_t>(body - block) + bodySize);
}

// Width of a new next pointer in the area.
inline int32_t rmPtrSize(const bkAreaDesc* a) { return a->version > 1 && !rmForce32BitCont ? 8 : 4; }

// The next pointer of the located fragment as stored (an 8-byte one with
// its mark, so negative), 0 without one.
int64_t rmStoredNext(const rmctl* rc);

// What a row-note writer does when the note's handler would refuse it in
// its block (the block damaged, or no room): the note is never logged,
// since redo would refuse it again at every open. `refuse`: said (17950)
// and false returned, for a caller that can give up with nothing of the
// operation half done. `fatal`: the process ends (17951), the log holding
// nothing of the note, so recovery backs out the transaction.
enum class rmRefused { refuse, fatal };
// Logs and does the row note `note` (RL_RMCR, RL_RMDEL, RL_RMNXTF or
// RL_RMCHG) on the held block `buf` unless its handler would refuse it:
// true when done.
bool rmLogRowNote(dsmContext* ctx, uint8_t* note, QP buf, uint32_t dlen, const uint8_t* data,
                  rmRefused onRefusal);
// Whether the row notes' handlers can work on `block` of `a` at all: its
// body present and its free count agreeing with its rows.
bool rmBlockTakesNotes(const bkAreaDesc* a, uint8_t* block);
// Logs RL_RMDEL of the located row `rc` (rc->buf held exclusively) with
// header flags `hdrFlags` and `recsz` bytes deleted so far.
bool rmLogDelete(dsmContext* ctx, const rmctl* rc, uint16_t hdrFlags, int32_t recsz, uint8_t logOp,
                 rmRefused onRefusal = rmRefused::fatal);
// Logs RL_RMCR into `slot` of the held block `buf`.
bool rmLogCreate(dsmContext* ctx, const omdesc& obj, QP buf, int32_t slot, uint16_t dirFlags,
                 uint16_t hdrFlags, int32_t recsz, uint8_t logOp, int16_t objnum, int64_t next,
                 const uint8_t* data, int32_t dlen, rmRefused onRefusal = rmRefused::fatal);

}  // namespace dak
