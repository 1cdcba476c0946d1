// Transactions through the storage-manager API: begin, commit, the
// two-phase end codes, save points and rollback (dsmTransaction), the
// current transaction's identity (dsmTransactionInfo) and the backout of
// every live transaction for the replication agent (dsmTransactionsUndoAll).
// The work is the transaction manager's (engine/log/rltm.h); these entry
// points check the request and map it onto it, inside the entry bracket.
#pragma once

#include <cstdint>

#include "engine/api/dsmcontext.h"

namespace dak {

// Modes of dsmTransaction.
inline constexpr int DSMTXN_START = 1;         // begin
inline constexpr int DSMTXN_COMMIT = 65;       // commit
inline constexpr int DSMTXN_SAVE = 129;        // mark a save point (above 1)
inline constexpr int DSMTXN_UNSAVE = 82;       // roll back (to a save point)
inline constexpr int DSMTXN_UNSAVE_FORCE = 84; // as 82, passing over a ready-to-commit note
inline constexpr int DSMTXN_UNSAVE_TESTED = 146;  // as 82, the save point tested in environment 1 too
inline constexpr int DSMTXN_ABORTED = 83;      // end a rolled-back transaction
inline constexpr int DSMTXN_PREPARE = 22;      // first phase of two-phase commit
inline constexpr int DSMTXN_COMMIT_PREPARED = 23;
inline constexpr int DSMTXN_END2 = 2;

// Results beside the transaction manager's own.
inline constexpr dsmStatus_t DSM_S_BAD_SAVEPOINT = -20026;
inline constexpr dsmStatus_t DSM_S_TRANSACTION_ACTIVE = -20027;
inline constexpr dsmStatus_t DSM_S_NO_TRANSACTION = -20028;
inline constexpr dsmStatus_t DSM_S_INVALID_TRANSACTION_MODE = -20029;
inline constexpr dsmStatus_t DSM_S_NOT_REPLICATION_AGENT = -20087;

// The optional two-phase record handed to the end of a transaction: the
// value read from the caller's count, and the caller's data.
struct dsmTwoPhaseRec {
  int32_t value;
  void* data;
};

// Runs one transaction request (the DSMTXN_* modes). `savePoint` may be
// null (for a rollback it then undoes the whole transaction, keeps it open
// and answers -20026). With `data`, a dsmTwoPhaseRec {*count, data} goes to
// the end of the transaction; a prepare copies its value back to *count.
// 0, -20026, -20027 begin with one open, -20028 none open, -20029 an unknown
// mode, or the transaction manager's result (-20033 after a fatal error).
// Nothing is done without a before-image log (but for the temporary
// database) or when the user's no-transaction flag (tag 1000012) is set.
dsmStatus_t dsmTransaction(dsmContext* ctx, int32_t* savePoint, int mode, int32_t* count,
                           void* data);
// Whether a row change of the connected user lacks the transaction it
// needs: none is open, yet a begin would have given one (the database keeps
// a before-image log and the user's no-transaction flag is clear). Where a
// begin answers 0 without one the caller works without it, as it always
// could; so does the temporary database, whose rows nothing recovers.
bool dsmTransactionMissing(dsmContext* ctx);
// The user's transaction: its number, its slot in the transaction table,
// the entry's word (its start time) and whether one is active; zeros when
// none. Null outputs are skipped.
dsmStatus_t dsmTransactionInfo(dsmContext* ctx, int32_t* trid, int32_t* slot, int32_t* word,
                               int32_t* active);
// Backs out every live transaction: the replication agent only (user type
// high byte 0x0A), else -20087.
dsmStatus_t dsmTransactionsUndoAll(dsmContext* ctx);

}  // namespace dak
