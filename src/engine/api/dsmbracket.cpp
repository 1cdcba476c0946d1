// The entry checks and the error mapper of the entry bracket (dsmbracket.h).
#include "engine/api/dsmbracket.h"

#include "engine/api/dsmmsg.h"
#include "engine/env/dbenv.h"
#include "engine/env/latch.h"
#include "engine/env/usrctl.h"
#include "engine/storage/bmint.h"
#include "engine/storage/bmpool.h"
#include "engine/storage/mstrblk_format.h"

namespace dak {

namespace {

uint64_t threadToken() {
  static thread_local const char mark = 0;
  return reinterpret_cast<uintptr_t>(&mark);
}

// The fast lock is taken once per thread: a bracket entered from inside
// another one of the same thread only counts.
void takeFastLock(dsmContext* ctx, usrctl* u) {
  const uint64_t me = threadToken();
  if (__atomic_load_n(&u->uc_fastHolder, __ATOMIC_ACQUIRE) == me) {
    u->uc_fastDepth++;
    return;
  }
  latPrivFastLock(ctx, &u->uc_fastLock, 1);
  __atomic_store_n(&u->uc_fastHolder, me, __ATOMIC_RELEASE);
  u->uc_fastDepth = 1;
}

void freeFastLock(dsmContext* ctx, usrctl* u) {
  if (__atomic_load_n(&u->uc_fastHolder, __ATOMIC_ACQUIRE) != threadToken()) return;
  if (--u->uc_fastDepth > 0) return;
  __atomic_store_n(&u->uc_fastHolder, uint64_t{0}, __ATOMIC_RELEASE);
  latFreePrivFastLock(ctx, &u->uc_fastLock);
}

constexpr int kMsgFatalInCall = 7130;
constexpr int kMsgEntryRefused = 7132;
constexpr int kShuttingDown = 2;
constexpr int kAccessEnvInterruptible = 1;
constexpr int kAccessEnvShutdownTool = 16;
constexpr int kFeatureIntegration = 12;  // replication triggers on (byte 253, 0x10)
constexpr int kEventTransactionCut = 82;
}  // namespace

dsmStatus_t dsmThreadSafeEntry(dsmContext* ctx) {
  usrctl* u = ctx->pusrctl;
  if (!u) return DSM_S_USER_NOT_OWNER;
  takeFastLock(ctx, u);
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
  // The shutdown takes the user out: its replication connection is told
  // that the transaction under way was cut short.
  const int32_t conn = u->uc_replConn != 0 && db->pmstrblk &&
                               (db->pmstrblk->mb_fmaDBContent & (uint64_t{1} << kFeatureIntegration))
                           ? u->uc_replConn
                           : 0;
  freeFastLock(ctx, u);
  dbUserDisconnect(ctx, 2);
  ctx->pusrctl = nullptr;
  if (conn && db->replTriggers)
    for (auto* const* f = db->replTriggers; *f; ++f) (*f)(ctx, kEventTransactionCut, conn);
  return DSM_S_SHUTTING_DOWN;
}

dsmStatus_t dsmThreadSafeExit(dsmContext* ctx) {
  if (ctx->pusrctl) freeFastLock(ctx, ctx->pusrctl);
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

int16_t dsmBracketBufferDepth(const dsmContext* ctx) {
  return ctx->pusrctl ? ctx->pusrctl->uc_bufStackDepth : int16_t{0};
}

void dsmBracketReleaseBuffers(dsmContext* ctx, int16_t depth) {
  // A disconnect on the fatal path took the slot (and its grants) away.
  usrctl* u = ctx->pusrctl;
  if (!u || !bmPoolOf(ctx)) return;
  // A depth the stack cannot hold is a damaged slot: it is not walked, and
  // the pool's own record decides what goes (17802, crash recovery).
  if (u->uc_bufStackDepth < 0 || u->uc_bufStackDepth > BM_STACK_DEPTH) {
    bmPopLocks(ctx, u);
    return;
  }
  while (u->uc_bufStackDepth > depth && u->uc_bufStackDepth > 0) {
    bktbl* b = bmBuf(ctx, u->uc_bufStack[u->uc_bufStackDepth - 1]);
    if (b->bt_state > BT_INTENT) bmEmergency(ctx);
    bmReleaseBuffer(ctx, b->qself);
  }
}

}  // namespace dak
