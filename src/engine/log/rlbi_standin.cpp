// STANDIN: the logs before subsystem 6 exists. No database is ever open
// when these are reached, so the after-imaging query cannot tell and
// answers "on" (the dispatcher then refuses, never truncating blind), the
// truncation fails with message 17002, and closing has nothing to close.
#include "engine/log/rlbi.h"

#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"

namespace dak {

int rlaiqon(dsmContext*) { return 1; }

int rlbitrnc(dsmContext* ctx, int, int, int) {
  dsmMsgnCallBack(ctx, 17002, {p_dbcontext && p_dbcontext->pdbname ? p_dbcontext->pdbname : ""});
  return -1;
}

void rlsetc(dsmContext*) {}

}  // namespace dak
