/*
 * Changes chosen master-block fields in memory and then flushes the block. One lookup turns a
 * field number into an address and a width, and the setter uses it twice: first to check the whole
 * list, then to copy. Refusals come before the first copy, so -1 means the block is as it was,
 * while -2 comes from the flush, after the copies.
 */
#include "engine/api/dssmstr.h"

#include <cstddef>
#include <cstring>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/env/dbenv.h"
#include "engine/env/usrctl.h"
#include "engine/storage/bmflush.h"
#include "engine/storage/mstrblk_format.h"

namespace dak {

namespace {

constexpr int kMsgReadOnly = 17896;

// The master block is packed: fields are reached by offset, not reference.
struct FieldAt {
  // Null marks a field number the lookup does not know.
  void* at;
  size_t width;
};

// Needs a variable named mb in scope. The MSTRBLK{} inside sizeof is never evaluated, so no block
// is built to learn a width.
#define DSS_FIELD(m) FieldAt{reinterpret_cast<uint8_t*>(&mb) + offsetof(MSTRBLK, m), sizeof(MSTRBLK{}.m)}

FieldAt locate(MSTRBLK& mb, int id) {
  switch (id) {
    case DSS_MB_REPL_ENABLED: return DSS_FIELD(mb_replEnabled);
    case DSS_MB_REPL_RET: return DSS_FIELD(mb_replRET);
    case DSS_MB_DSR_CRAISEQ: return DSS_FIELD(mb_dsrCRAISeq);
    case DSS_MB_DSR_RCBLOCK: return DSS_FIELD(mb_dsrRCBlock);
    case DSS_MB_AI_GENNBR: return DSS_FIELD(mb_ai.aigennbr);
    case DSS_MB_AI_SYNC: return DSS_FIELD(mb_aisync);
    case DSS_MB_AI_WRTLOC: return DSS_FIELD(mb_aiwrtloc);
    case DSS_MB_AI_WRTLOC64: return DSS_FIELD(mb_aiwrtloc64);
    case DSS_MB_AI_CTR: return DSS_FIELD(mb_aictr);
    case DSS_MB_AI_FLGS: return DSS_FIELD(mb_aiflgs);
    case DSS_MB_AI_BUSY_EXTENT: return DSS_FIELD(mb_aibusy_extent);
    case DSS_MB_AI_BEGIN: return DSS_FIELD(mb_ai.aibegin);
    case DSS_MB_AI_NEW: return DSS_FIELD(mb_ai.ainew);
    case DSS_MB_AI_OPEN: return DSS_FIELD(mb_ai.aiopen);
    case DSS_MB_REPLAI_BEGIN: return DSS_FIELD(mb_replai.aibegin);
    case DSS_MB_REPLAI_NEW: return DSS_FIELD(mb_replai.ainew);
    case DSS_MB_REPLAI_GENNBR: return DSS_FIELD(mb_replai.aigennbr);
    default: return {nullptr, 0};
  }
}

#undef DSS_FIELD

}  // namespace

int dssMasterBlockSetFields(dsmContext* ctx, std::initializer_list<dssField> fields) {
  dbcontext* e = ctx ? ctx->pdbcontext : nullptr;
  if (!e || !e->pmstrblk) return -1;
  // A database opened read-only is not written, nor by a read-only user.
  if (e->readOnly || e->openedReadOnly || (ctx->pusrctl && ctx->pusrctl->uc_readOnly)) {
    dsmMsgnCallBack(ctx, kMsgReadOnly, {dbBasePath(e->pdbname), "setting master-block fields"});
    return -1;
  }
  MSTRBLK& mb = *e->pmstrblk;
  // Every field is checked before any is set, so a bad list changes nothing.
  for (const dssField& f : fields) {
    const FieldAt at = locate(mb, f.id);
    // The exact width match keeps the copy below from running into the next field: number 4023 is
    // 2 bytes wide, so a length of 4 is refused.
    if (!at.at || at.width != f.length || !f.value) return -1;
  }
  // Copies go in list order, so the later value wins when a number appears twice. An empty list
  // copies nothing but still flushes.
  for (const dssField& f : fields) std::memcpy(locate(mb, f.id).at, f.value, f.length);
  return bmFlushMasterblock(ctx) == 0 ? 0 : -2;
}

}  // namespace dak
