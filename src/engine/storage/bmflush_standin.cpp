// STANDIN: the buffer pool does not exist yet, so the master block is not
// in a buffer: its copy in the engine context is written straight to block
// 1 of the schema extent (bkWriteMasterBlock), without the before-image log
// first. Only single-user offline paths reach it until the pool lands.
#include "engine/storage/bmflush.h"

#include "engine/storage/bkctx.h"
#include "engine/storage/bkmstr.h"

namespace dak {

int bmFlushMasterblock(dsmContext* ctx) {
  dbcontext* e = bkDb(ctx);
  if (!e || !e->pmstrblk || !e->pdbname) return -1;
  return bkWriteMasterBlock(ctx, e->pdbname, e->pmstrblk) == BKMB_OK ? 0 : -1;
}

}  // namespace dak
