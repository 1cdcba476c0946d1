// The latch area a context takes its shared latches from (latch.h).
#pragma once

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"

namespace dak {

// Null when the context takes no shared latch, object latch or fast lock:
// it runs in private memory or without a latch area, and every take and
// release returns at once (latch.h's inline takes and releases test it).
inline latctl* latAreaOf(dsmContext* ctx) {
  dbcontext* db = ctx ? ctx->pdbcontext : nullptr;
  if (!db || (db->privDbpub && !db->shmemFlag)) return nullptr;
  return db->plattbl;
}

}  // namespace dak
