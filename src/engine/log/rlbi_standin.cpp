// STANDIN: the logs before subsystem 6 exists. The after-imaging query
// answers from the context's master block when it has one (on while
// mb_ai.ainew is not 0); without one it cannot tell and answers "on" (the
// dispatcher then refuses, never truncating blind). The truncation fails
// with message 17002, and closing has nothing to close.
#include "engine/log/rlbi.h"

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/storage/mstrblk_format.h"

namespace dak {

int rlaiqon(dsmContext* ctx) {
  const dbcontext* e = ctx ? static_cast<const dbcontext*>(ctx->pdbcontext) : nullptr;
  if (!e || !e->pmstrblk) return 1;
  return e->pmstrblk->mb_ai.ainew != 0 ? 1 : 0;
}

int rlbitrnc(dsmContext* ctx, int, int, int) {
  dsmMsgnCallBack(ctx, 17002, {p_dbcontext && p_dbcontext->pdbname ? p_dbcontext->pdbname : ""});
  return -1;
}

void rlsetc(dsmContext*) {}

}  // namespace dak
