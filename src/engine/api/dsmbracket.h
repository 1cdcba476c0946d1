// The entry and exit bracket of every storage-manager entry point that
// touches a connected database. It turns a fatal error deep inside the work
// into a status (-20033) instead of the end of the process, refuses a call
// whose context does not own its user slot (-20031), a slot being
// disconnected (-20035) and a database shutting down (-20034), and
// serialises the threads that share one user slot by the slot's fast lock.
//
// The return target is realised by unwinding: the fatal path (dbExit,
// engine/env/dbexit.h) throws `dbExitReturn` when the context has an armed
// bracket on the calling thread, and the innermost bracket catches it, so
// every RAII holder of the unwound frames (latches) lets go; the buffer
// grants taken inside the call, which have no holder, are released by the
// bracket itself. A
// context with an exit callback arms nothing: the callback decides. An inner
// bracket leaves the outer one armed when it exits.
//
// Usage, inside an entry point after its own argument checks:
//   return dsmBracket(ctx, "dsmCursorCreate", [&] { return work(); });
#pragma once

#include <new>
#include <thread>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/env/dbexit.h"

namespace dak {

// Out of memory (1450): what a call that found no memory says before its
// fatal end.
inline constexpr int kDsmMsgNoMemory = 1450;

// 0, -20031, -20034 or -20035. Leaves the user's fast lock held whenever the
// context has a user slot, whatever it returns.
dsmStatus_t dsmThreadSafeEntry(dsmContext* ctx);
// Releases the user's fast lock when the context has a user slot; clears
// the inside-API flag unless an outer bracket is still armed.
dsmStatus_t dsmThreadSafeExit(dsmContext* ctx);
// The status handed back for an entry failure or a fatal return, with its
// message: -1218 and no message in access environment 1; -20034 and
// -20035 without a message; -20033 with message 7130 (entry point,
// status); any other with message 7132.
dsmStatus_t dsmEntryProcessError(dsmContext* ctx, dsmStatus_t status, const char* apiName);
// The buffer depth of the context's user as a bracket finds it (0 without
// a user): what a fatal return gives back down to.
int16_t dsmBracketBufferDepth(const dsmContext* ctx);
// After a fatal return: the buffer grants the context's user took inside
// the call and still holds, released newest first down to `depth` (the
// fatal path unwound past the releases of the frames that took them). An
// exclusive grant may carry half a change, so, as for a dead user's grants
// (bmPopLocks), the database is then shut down for crash recovery.
void dsmBracketReleaseBuffers(dsmContext* ctx, int16_t depth);

// Runs `work` (returning dsmStatus_t) inside the bracket. REQUIRES: ctx is
// not null (the entry point's own check). With `goOnDisconnecting`, a slot
// being disconnected (-20035) in access environment 1 does not stop the
// work (the transaction entry points finish what the host asked).
template <class Work>
dsmStatus_t dsmBracket(dsmContext* ctx, const char* apiName, Work&& work,
                       bool goOnDisconnecting = false) {
  dbcontext* db = ctx->pdbcontext;
  if (db) db->apiNesting++;
  const bool arm = ctx->exitCallback == nullptr;
  if (arm) {
    if (ctx->armed++ == 0) ctx->armedThread = std::this_thread::get_id();
    ctx->insideApi = 1;
  }
  const int16_t bufferDepth = dsmBracketBufferDepth(ctx);
  dsmStatus_t rc;
  try {
    rc = dsmThreadSafeEntry(ctx);
    if (rc == DSM_S_USER_DISCONNECTING && goOnDisconnecting && db && db->accessEnv == 1) rc = DSM_S_SUCCESS;
    if (rc != DSM_S_SUCCESS)
      rc = dsmEntryProcessError(ctx, rc, apiName);
    else
      try {
        rc = work();
      } catch (const std::bad_alloc&) {
        // A container that found no memory ends the call as a fatal error
        // does, so the caller's own failure road runs, not the exception's.
        dsmMsgnCallBack(ctx, kDsmMsgNoMemory);
        dbExit(ctx, 0, 2);
      }
  } catch (const dbExitReturn&) {
    // Disarm before the message: a fatal message now must not come back here.
    if (arm) {
      --ctx->armed;
      ctx->insideApi = ctx->armed > 0;
    }
    dsmBracketReleaseBuffers(ctx, bufferDepth);
    rc = dsmEntryProcessError(ctx, DSM_S_FATAL, apiName);
    dsmThreadSafeExit(ctx);
    if (db) db->apiNesting--;
    return rc;
  } catch (...) {
    // Anything else goes on to the caller's
    // handler, with the bracket left as if the call had returned: the
    // exit's disconnect must find the user's fast lock free and no armed
    // bracket to unwind to.
    if (arm) {
      --ctx->armed;
      ctx->insideApi = ctx->armed > 0;
    }
    dsmThreadSafeExit(ctx);
    if (db) db->apiNesting--;
    throw;
  }
  if (arm) {
    --ctx->armed;
    ctx->insideApi = ctx->armed > 0;
  }
  dsmThreadSafeExit(ctx);
  if (db) db->apiNesting--;
  return rc;
}

}  // namespace dak
