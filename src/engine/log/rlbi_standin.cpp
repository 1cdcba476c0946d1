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

// STANDIN: no before-image log exists yet, so no note is ever written. The
// force records its target (the buffer pool's write-ahead tests check the
// order of forces and block writes) and moves the written counter to it, as
// a log that held every note would; it writes nothing (answers 0 writes).
rlbiflshRecord& rlbiflshRecorded() {
  static rlbiflshRecord record;
  return record;
}

int rlbiflsh(dsmContext*, int64_t counter) {
  rlbiflshRecord& r = rlbiflshRecorded();
  r.calls.push_back(counter);
  if (counter < 0) {
    if (r.lastNote > r.written) r.written = r.lastNote;
  } else if (uint64_t(counter) > r.written) {
    r.written = uint64_t(counter);
  }
  return 0;
}

uint64_t rlgetwritten(dsmContext*) { return rlbiflshRecorded().written; }

double rlGetClFill(dsmContext*) { return rlbiflshRecorded().clusterFill; }

}  // namespace dak
