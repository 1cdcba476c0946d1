// The transaction entry points (dsmtrans.h): each request checked and
// mapped onto the transaction manager (engine/log/rltm.h) inside the entry
// bracket.
//
// Rollback requests (82, 84, 146): in access environment 2 (SQL), and in
// environment 1 for mode 146, the save point is tested first: absent, or
// above the user's last save point, is -20026 with nothing undone; the
// transaction is then rolled back to that save point. Elsewhere the whole
// transaction is rolled back whatever save point is given. Then: with no
// save point the answer is -20026 (the work is undone, the transaction stays
// open), with save point 0 the transaction ends (tmend 82), with another
// the transaction stays open and the answer is 0.
#include "engine/api/dsmtrans.h"

#include <cstddef>

#include "engine/api/dsmbracket.h"
#include "engine/env/dbcontext.h"
#include "engine/env/usrctl.h"
#include "engine/log/rlbiwrite.h"
#include "engine/log/rltm.h"
#include "engine/log/rlundo.h"

namespace dak {

namespace {

constexpr int32_t kAccessEnvInterruptible = 1;
constexpr int32_t kAccessEnvSql = 2;
constexpr int32_t kDbCodeTemporary = 27;
constexpr uint16_t kUserTypeReplAgentHigh = 0x0A;

static_assert(offsetof(dsmTwoPhaseRec, value) == 0, "tmend reads the value through the record's address");

bool hasLog(dsmContext* ctx) {
  const dbcontext* db = ctx->pdbcontext;
  return rlBiCtl(ctx) != nullptr || db->dbCode == kDbCodeTemporary || db->dbType == DBTYPE_TEMP;
}

dsmStatus_t rollback(dsmContext* ctx, int32_t* savePoint, int mode) {
  usrctl* u = ctx->pusrctl;
  const int32_t env = ctx->pdbcontext->accessEnv;
  const int force = mode == DSMTXN_UNSAVE_FORCE ? 1 : 0;
  const bool tested = env == kAccessEnvSql || (env == kAccessEnvInterruptible && mode == DSMTXN_UNSAVE_TESTED);
  if (tested) {
    // A negative save point names no mark; it would roll everything back
    // and leave the transaction open as if a mark had been reached.
    if (!savePoint || *savePoint < 0 || *savePoint > u->uc_lastSavePoint) return DSM_S_BAD_SAVEPOINT;
    tmrej(ctx, force, savePoint);
  } else {
    tmrej(ctx, force, nullptr);
  }
  if (!savePoint) return DSM_S_BAD_SAVEPOINT;
  if (*savePoint == 0) return tmend(ctx, TM_REJECT, nullptr, 0);
  return DSM_S_SUCCESS;
}

dsmStatus_t finish(dsmContext* ctx, int mode, int32_t* count, void* data) {
  dsmTwoPhaseRec rec{count ? *count : 0, data};
  // An end as rolled back logs a rejected end note, after which neither
  // this session nor crash recovery backs anything of the transaction out:
  // what still stands of it is undone first (work a rollback already undid
  // stays undone: the walk undoes that rollback's undo notes and the notes
  // before them). The caller asked for the abort, so a prepared one goes too.
  if (mode == DSMTXN_ABORTED) tmrej(ctx, 1, nullptr);
  const int phase = mode == DSMTXN_ABORTED ? TM_REJECT : mode;
  const dsmStatus_t rc = tmend(ctx, phase, data ? &rec.value : nullptr, 0);
  if (data && mode == DSMTXN_PREPARE && count) *count = rec.value;
  return rc;
}

}  // namespace

dsmStatus_t dsmTransaction(dsmContext* ctx, int32_t* savePoint, int mode, int32_t* count,
                           void* data) {
  if (!ctx) return DSM_S_INVALID_CONTEXT;
  if (!ctx->pdbcontext) return DSM_S_INVALID_USER;
  // 1. Only for a connected context: the log goes with the environment, and
  // a commit after the close would answer success for work that is gone.
  // The bracket refuses a context without a user.
  if (!hasLog(ctx) && ctx->pusrctl) return DSM_S_SUCCESS;
  // 6., after the bracket: the begin and end triggers of extension services.
  // Services are loaded by the extension-service layer at connect, which is
  // not built, so no database context has any and there is nothing to call.

  return dsmBracket(
      ctx, "dsmTransaction",
      [&]() -> dsmStatus_t {
        usrctl* u = ctx->pusrctl;
        // 3.
        if (u->uc_ero) return DSM_S_SUCCESS;
        // 4.
        const bool open = u->uc_task != 0;
        switch (mode) {
          case DSMTXN_START:
            if (open) return DSM_S_TRANSACTION_ACTIVE;
            // A start refused for a full table (-20095) is no transaction:
            // the caller must not go on as if it had one.
            return tmstrt(ctx);
          case DSMTXN_COMMIT:
          case DSMTXN_ABORTED:
          case DSMTXN_PREPARE:
          case DSMTXN_COMMIT_PREPARED:
          case DSMTXN_END2:
            if (!open) return DSM_S_NO_TRANSACTION;
            return finish(ctx, mode, count, data);
          case DSMTXN_SAVE:
            if (!savePoint || *savePoint <= 1) return DSM_S_BAD_SAVEPOINT;
            return tmMarkSavePoint(ctx, savePoint, TM_SP_MARK, nullptr, 0, 0);
          case DSMTXN_UNSAVE:
          case DSMTXN_UNSAVE_FORCE:
          case DSMTXN_UNSAVE_TESTED:
            if (!open) return DSM_S_NO_TRANSACTION;
            return rollback(ctx, savePoint, mode);
          default:
            return DSM_S_INVALID_TRANSACTION_MODE;
        }
      },
      true);
}

bool dsmTransactionMissing(dsmContext* ctx) {
  const usrctl* u = ctx ? ctx->pusrctl : nullptr;
  const dbcontext* db = ctx ? ctx->pdbcontext : nullptr;
  if (!u || !db || u->uc_task != 0 || u->uc_ero) return false;
  if (db->dbCode == kDbCodeTemporary || db->dbType == DBTYPE_TEMP) return false;
  return rlBiCtl(ctx) != nullptr;
}

dsmStatus_t dsmTransactionInfo(dsmContext* ctx, int32_t* trid, int32_t* slot, int32_t* word,
                               int32_t* active) {
  if (!ctx) return DSM_S_INVALID_CONTEXT;
  if (!ctx->pdbcontext) return DSM_S_INVALID_USER;
  return dsmBracket(ctx, "dsmTransactonInfo", [&]() -> dsmStatus_t {
    int32_t t = 0, s = 0, w = 0;
    tmGetTxInfo(ctx, &t, &s, &w);
    if (trid) *trid = t;
    if (slot) *slot = s;
    if (word) *word = w;
    if (active) *active = t != 0 ? 1 : 0;
    return DSM_S_SUCCESS;
  });
}

dsmStatus_t dsmTransactionsUndoAll(dsmContext* ctx) {
  if (!ctx) return DSM_S_INVALID_CONTEXT;
  if (!ctx->pdbcontext) return DSM_S_INVALID_USER;
  return dsmBracket(ctx, "dsmTransactonsUndoAll", [&]() -> dsmStatus_t {
    if ((ctx->pusrctl->uc_usertype >> 8) != kUserTypeReplAgentHigh) return DSM_S_NOT_REPLICATION_AGENT;
    return rlUndoAll(ctx);
  });
}

}  // namespace dak
