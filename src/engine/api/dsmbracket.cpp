// The entry checks and the error mapper of the entry bracket (dsmbracket.h).
#include "engine/api/dsmbracket.h"

#include "engine/api/dsmmsg.h"
#include "engine/env/latch.h"
#include "engine/env/usrctl.h"

namespace dak {

namespace {
constexpr int kMsgFatalInCall = 7130;
constexpr int kMsgEntryRefused = 7132;
constexpr int kShuttingDown = 2;
constexpr int kAccessEnvInterruptible = 1;
constexpr int kAccessEnvShutdownTool = 16;
}  // namespace

dsmStatus_t dsmThreadSafeEntry(dsmContext* ctx) {
  usrctl* u = ctx->pusrctl;
  if (!u) return DSM_S_USER_NOT_OWNER;
  latPrivFastLock(ctx, &u->uc_fastLock, 1);
  if (!u->uc_inuse || u->uc_incarnation != ctx->ownerId) return DSM_S_USER_NOT_OWNER;
  dbcontext* db = ctx->pdbcontext;
  if (!db || !db->pdbpub || db->pdbpub->shutdownFlag != kShuttingDown) {
    if (u->uc_disconnecting) return DSM_S_USER_DISCONNECTING;
    // STANDIN: segments added by other processes are attached with the
    // database environment; until then there are none, so the bit is only
    // cleared.
    u->uc_newSegs = 0;
    return DSM_S_SUCCESS;
  }
  if (db->accessEnv == kAccessEnvShutdownTool) return DSM_S_SHUTTING_DOWN;
  // STANDIN: the disconnect of a user (with its replication trigger calls)
  // comes with connect; the slot is let go of and the context forgets it.
  latFreePrivFastLock(ctx, &u->uc_fastLock);
  ctx->pusrctl = nullptr;
  return DSM_S_SHUTTING_DOWN;
}

dsmStatus_t dsmThreadSafeExit(dsmContext* ctx) {
  if (ctx->pusrctl) latFreePrivFastLock(ctx, &ctx->pusrctl->uc_fastLock);
  if (ctx->armed == 0) ctx->insideApi = 0;
  return DSM_S_SUCCESS;
}

dsmStatus_t dsmEntryProcessError(dsmContext* ctx, dsmStatus_t status, const char* apiName) {
  if (ctx && ctx->pdbcontext && ctx->pdbcontext->accessEnv == kAccessEnvInterruptible)
    return DSM_S_CTRLC;
  if (status == DSM_S_USER_DISCONNECTING || status == DSM_S_SHUTTING_DOWN) return status;
  dsmMsgnCallBack(ctx, status == DSM_S_FATAL ? kMsgFatalInCall : kMsgEntryRefused,
                  {apiName ? apiName : "", status});
  return status;
}

}  // namespace dak
