// The XA entry points (dsmxa.h): the shared preconditions, each call's own
// checks, the recover scan's rules, then the XID table's operation.
#include "engine/api/dsmxa.h"

#include "engine/api/dsmbracket.h"
#include "engine/api/dsmint.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/env/usrctl.h"
#include "engine/log/rltm.h"
#include "engine/storage/mstrblk_format.h"

namespace dak {

namespace {

// The shared preconditions: 0, -20082, or `heldStatus` when the user's
// transaction flags hold 0x10.
dsmStatus_t preconditions(dsmContext* ctx, dsmStatus_t heldStatus) {
  const MSTRBLK* mb = ctx->pdbcontext->pmstrblk;
  if (!mb || !mb->mb_XAsupportEnabled) return DSM_S_XA_DISABLED;
  if (ctx->pusrctl->uc_txflags & TM_TXF_KEEP) return heldStatus;
  return DSM_S_SUCCESS;
}

template <class Work>
dsmStatus_t xaCall(dsmContext* ctx, const char* apiName, dsmStatus_t heldStatus, Work&& work) {
  if (!ctx) return DSM_S_INVALID_CONTEXT;
  if (!ctx->pdbcontext) return DSM_S_INVALID_USER;
  return dsmBracket(ctx, apiName, [&]() -> dsmStatus_t {
    const dsmStatus_t rc = preconditions(ctx, heldStatus);
    return rc != DSM_S_SUCCESS ? rc : work(ctx->pusrctl);
  });
}

}  // namespace

dsmStatus_t dsmXAstart(dsmContext* ctx, const dbxaXID* xid, int32_t flags, dbxaBranchCtx* out) {
  if (!ctx) return DSM_S_INVALID_CONTEXT;
  if (!ctx->pdbcontext) return DSM_S_INVALID_USER;
  return dsmBracket(ctx, "dsmXAstart", [&]() -> dsmStatus_t {
    if (ctx->pusrctl->uc_ero) return DSM_S_NO_TRANSACTIONS;
    const dsmStatus_t rc = preconditions(ctx, DSM_S_XA_HAS_TRANSACTION);
    if (rc != DSM_S_SUCCESS) return rc;
    // A branch is a transaction: a database opened to be read keeps none.
    if (dsmChangeRefused(ctx, "starting an XA branch")) return DSM_S_XA_READONLY;
    if (!out || !xid) return DSM_S_XA_BAD_FLAGS;
    return dbxaStart(ctx, xid, flags, out);
  });
}

dsmStatus_t dsmXAend(dsmContext* ctx, const dbxaXID* xid, int32_t flags, int32_t reason) {
  return xaCall(ctx, "dsmXAend", DSM_S_XA_HAS_TRANSACTION, [&](usrctl*) -> dsmStatus_t {
    if (flags != TMSUCCESS && flags != TMSUSPEND && flags != TMFAIL) return DSM_S_XA_BAD_FLAGS;
    // The entry keeps 0 to 3, and -1 for "none given": a negative reason
    // would read back as no reason at all.
    if (reason > 3 || reason < 0) return DSM_S_XA_BAD_REASON;
    if (!xid) return DSM_S_XA_BAD_FLAGS;
    xidentry* e = dbxaXIDfind(ctx, xid, 1);
    if (!e) return DSM_S_XA_NO_ENTRY;
    return dbxaEnd(ctx, e, flags, static_cast<int16_t>(reason));
  });
}

dsmStatus_t dsmXAprepare(dsmContext* ctx, const dbxaXID* xid, int32_t flags) {
  return xaCall(ctx, "dsmXAprepare", DSM_S_XA_HAS_TRANSACTION, [&](usrctl*) -> dsmStatus_t {
    if (!xid) return DSM_S_XA_BAD_FLAGS;
    return dbxaGlobalPrepare(ctx, xid, flags);
  });
}

dsmStatus_t dsmXAcommit(dsmContext* ctx, const dbxaXID* xid, int32_t flags, dbxaBranchCtx* out) {
  return xaCall(ctx, "dsmXAcommit", DSM_S_XA_NO_ENTRY, [&](usrctl* u) -> dsmStatus_t {
    if (!out || !xid) return DSM_S_XA_BAD_FLAGS;
    xidentry* e = dbxaGlobalTxnReserve(ctx, xid, u->uc_usrnum);
    if (!e) return DSM_S_XA_NO_ENTRY;
    return dbxaGlobalCommit(ctx, e, flags, out);
  });
}

dsmStatus_t dsmXArollback(dsmContext* ctx, const dbxaXID* xid, int32_t flags, dbxaBranchCtx* out) {
  return xaCall(ctx, "dsmXArollback", DSM_S_XA_HAS_TRANSACTION, [&](usrctl* u) -> dsmStatus_t {
    if (!out || !xid) return DSM_S_XA_BAD_FLAGS;
    xidentry* e = dbxaGlobalTxnReserve(ctx, xid, u->uc_usrnum);
    if (!e) return DSM_S_XA_NO_ENTRY;
    return dbxaRollback(ctx, e, flags, out);
  });
}

dsmStatus_t dsmXArecover(dsmContext* ctx, int32_t size, dbxaXID* xids, int32_t* count, int32_t flags) {
  return xaCall(ctx, "dsmXArecover", DSM_S_XA_NO_ENTRY, [&](usrctl*) -> dsmStatus_t {
    int32_t& started = ctx->pdbcontext->pdbpub->xaRecoverScan;
    const int32_t was = started;
    // 1.
    if (flags == TMENDRSCAN && !started) {
      dsmMsgdCallBack(ctx, "%LdsmXArecover: Scan not started - invalid end scan flag.");
      return DSM_S_XA_BAD_FLAGS;
    }
    // 2.
    if (flags > TMENDRSCAN && (flags == TMSTARTRSCAN || flags == (TMSTARTRSCAN | TMENDRSCAN))) started = 1;
    // 3.
    if (flags == TMNOFLAGS && !started) {
      dsmMsgdCallBack(ctx, "%LdsmXArecover: Scan not started - invalid start scan flag.");
      return DSM_S_XA_BAD_FLAGS;
    }
    // 4. (A null count has nowhere to put the answer.)
    if (size <= 0 || !xids || !count) {
      dsmMsgdCallBack(ctx, "%LdsmXArecover: Scan not started - invalid array parameters.");
      return DSM_S_XA_BAD_FLAGS;
    }
    // 5. A list that cannot be built leaves the scan as the call found
    // it: a start it refused has begun nothing.
    const dsmStatus_t rc = dbxaBldRecoverList(ctx, size, xids, count, flags, 1);
    if (rc != DSM_S_SUCCESS) started = was;
    return rc;
  });
}

dsmStatus_t dsmXASchemaChangeSet(dsmContext* ctx, const dbxaXID* xid, int32_t value) {
  return xaCall(ctx, "dsmXASchemaChangeSet", DSM_S_XA_HAS_TRANSACTION, [&](usrctl*) -> dsmStatus_t {
    if (!xid || value > 2 || value < 0) return DSM_S_XA_BAD_FLAGS;
    xidentry* e = dbxaXIDfind(ctx, xid, 1);
    if (!e) return DSM_S_XA_NO_ENTRY;
    return dbxaSchemaChangeSet(ctx, e, static_cast<int16_t>(value));
  });
}

}  // namespace dak
