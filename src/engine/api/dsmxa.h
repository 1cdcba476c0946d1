// Global (XA) transactions through the storage-manager API: an outside
// transaction manager associates work with an XID, dissociates it,
// prepares, commits, rolls back, lists prepared branches for recovery and
// marks schema changes. These entry points check the call, find or reserve
// the XID's entry and hand the request to the XID table's operations
// (engine/log/dbxa.h), inside the entry bracket.
//
// Every call first needs XA support enabled in the master block
// (mb_XAsupportEnabled; else -20082, nothing else tested) and the user's
// transaction flags without 0x10 (else -20075 for commit and recover,
// -20080 for the others). A null XID is refused with -20076.
#pragma once

#include <cstdint>

#include "engine/api/dsmcontext.h"
#include "engine/log/dbxa.h"

namespace dak {

inline constexpr dsmStatus_t DSM_S_XA_ROLLBACK_ONLY = -20057;    // the branch can only roll back
inline constexpr dsmStatus_t DSM_S_NO_TRANSACTIONS = -20062;      // the user's no-transaction flag is set
inline constexpr dsmStatus_t DSM_S_XA_NO_ENTRY = -20075;          // no entry for the XID
inline constexpr dsmStatus_t DSM_S_XA_BAD_FLAGS = -20076;         // flags or arguments not allowed
inline constexpr dsmStatus_t DSM_S_XA_BAD_STATE = -20077;         // the branch's state forbids the request
inline constexpr dsmStatus_t DSM_S_XA_NO_TRANSACTION_SLOT = -20078;
inline constexpr dsmStatus_t DSM_S_XA_DUPLICATE = -20079;         // start of a known XID
inline constexpr dsmStatus_t DSM_S_XA_HAS_TRANSACTION = -20080;   // the user has a transaction already
inline constexpr dsmStatus_t DSM_S_XA_TABLE_FULL = -20081;
inline constexpr dsmStatus_t DSM_S_XA_DISABLED = -20082;          // XA support is off
inline constexpr dsmStatus_t DSM_S_XA_BAD_REASON = -20094;        // end value above 3
inline constexpr dsmStatus_t DSM_S_XA_READONLY = -20083;          // a start on a read-only open

// Starts (flags 0), joins (TMJOIN) or resumes (TMRESUME) a branch; `out`
// gets the branch context. -20062 when the user's no-transaction flag is
// set (tested first); -20076 without `out`. On a database opened read-only
// (or by a read-only user), with XA support on, -20083 after message 17896
// (`dsmChangeRefused`), before the XID table is asked.
dsmStatus_t dsmXAstart(dsmContext* ctx, const dbxaXID* xid, int32_t flags, dbxaBranchCtx* out);
// Dissociates the caller's branch: flags TMSUCCESS, TMSUSPEND or TMFAIL
// (else -20076), reason 0 to 3 (else -20094); -20075 when the caller owns
// no such branch.
dsmStatus_t dsmXAend(dsmContext* ctx, const dbxaXID* xid, int32_t flags, int32_t reason);
dsmStatus_t dsmXAprepare(dsmContext* ctx, const dbxaXID* xid, int32_t flags);
// -20076 without `out` (before any lookup); -20075 when the XID's entry
// cannot be reserved for the caller.
dsmStatus_t dsmXAcommit(dsmContext* ctx, const dbxaXID* xid, int32_t flags, dbxaBranchCtx* out);
dsmStatus_t dsmXArollback(dsmContext* ctx, const dbxaXID* xid, int32_t flags, dbxaBranchCtx* out);
// Lists prepared XIDs into `xids` (`size` of them at most), their count
// into *count. A scan starts with TMSTARTRSCAN (alone or with TMENDRSCAN);
// TMENDRSCAN alone or flags 0 before any start, a null array or count, or
// a size below 1 are refused with their log line and -20076.
dsmStatus_t dsmXArecover(dsmContext* ctx, int32_t size, dbxaXID* xids, int32_t* count, int32_t flags);
// Marks the schema change (0 to 2, else -20076) of the caller's branch.
dsmStatus_t dsmXASchemaChangeSet(dsmContext* ctx, const dbxaXID* xid, int32_t value);

}  // namespace dak
