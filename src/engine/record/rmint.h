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
// Logs RL_RMDEL of the located row `rc` (rc->buf held exclusively) with
// header flags `hdrFlags` and `recsz` bytes deleted so far.
void rmLogDelete(dsmContext* ctx, const rmctl* rc, uint16_t hdrFlags, int32_t recsz, uint8_t logOp);
// Logs RL_RMCR into `slot` of the held block `buf`.
void rmLogCreate(dsmContext* ctx, const omdesc& obj, QP buf, int32_t slot, uint16_t dirFlags,
                 uint16_t hdrFlags, int32_t recsz, uint8_t logOp, int16_t objnum, int64_t next,
                 const uint8_t* data, int32_t dlen);

}  // namespace dak
