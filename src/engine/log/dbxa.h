// Global (XA) transaction branches: the XID as it is stored, the branch
// context handed back to the caller, the request flags, and the operations
// on the XID table that the storage-manager entries (engine/api/dsmxa.h)
// call after checking their arguments.
//
// XID (140 bytes, native order):
//   OFFSET SIZE MEANING
//      0    4  format id; -1 marks an empty entry
//      4    4  global-transaction-id length, 1 to 64
//      8    4  branch-qualifier length, 1 to 64
//     12  128  the global-transaction-id bytes, then the branch-qualifier bytes
// Branch context (16 bytes): save-point number (int32), end value (int16),
// schema change (int16), schema-lock flags (int32), time stamp (int32).
//
// The XID table (one entry per known branch, in the shared pool) and the
// operations on it are not built: every operation below is a STANDIN that
// refuses (see dbxa_standin.cpp); the lookups find no entry, which is the
// truth while no branch can be started.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dak {

struct dsmContext;

struct dbxaXID {
  int32_t formatID;   // -1: empty
  int32_t gtridLen;   // 1 to 64
  int32_t bqualLen;   // 1 to 64
  char data[128];     // global-transaction id, then branch qualifier
};
static_assert(sizeof(dbxaXID) == 140);
static_assert(offsetof(dbxaXID, data) == 12);

struct dbxaBranchCtx {
  int32_t savePoint;      // 0 for commit and rollback
  int16_t endValue;       // 0 to 3, -1 none
  int16_t schemaChange;   // 0 to 2
  int32_t schemaLocks;    // 0x1 shared, 0x2 exclusive; join and resume only
  int32_t timeStamp;      // the user's time stamp (context tag 1000015)
};
static_assert(sizeof(dbxaBranchCtx) == 16);
static_assert(offsetof(dbxaBranchCtx, schemaLocks) == 8);

// Request flags (X/Open XA values).
inline constexpr int32_t TMNOFLAGS = 0;
inline constexpr int32_t TMJOIN = 0x00100000;
inline constexpr int32_t TMENDRSCAN = 0x00800000;
inline constexpr int32_t TMSTARTRSCAN = 0x01000000;
inline constexpr int32_t TMSUSPEND = 0x02000000;
inline constexpr int32_t TMSUCCESS = 0x04000000;
inline constexpr int32_t TMRESUME = 0x08000000;
inline constexpr int32_t TMFAIL = 0x20000000;
inline constexpr int32_t TMONEPHASE = 0x40000000;

// The display of the global-transaction notes (codes 62 to 69): one line
// of the branch, then the header. The XID is held with the note's data,
// which a row's display is not handed: it shows empty.
void dbxaDisplayNote(dsmContext* ctx, const uint8_t* note, const char* prefix);
// The verifier of the global-transaction notes (63 to 69) and the logged
// table lock (77): the header checks, then (except in the partial
// after-image verify) the note's fixed length and type fields; each finding
// is reported with the note's one-line display and counted in *errors.
// Any other code is reported as one it does not know (14149).
void dbxaNoteVerify(dsmContext* ctx, const uint8_t* note, const void* ignored, uint32_t dlen,
                    const uint8_t* data, int* errors);

// An XID table entry (opaque until the table is built).
struct xidentry;

// 0 when both XIDs name one branch, else 1.
int dbxaCompare(const dbxaXID* a, const dbxaXID* b);
// The in-use entry of `xid` (with `mine`: only one the caller owns), or null.
xidentry* dbxaXIDfind(dsmContext* ctx, const dbxaXID* xid, int mine);
// The entry of `xid` owned by `usrnum` or by nobody (then it becomes
// `usrnum`'s), or null.
xidentry* dbxaGlobalTxnReserve(dsmContext* ctx, const dbxaXID* xid, int16_t usrnum);

// The requests: 0 or a status (-20057, -20075 to -20081).
int dbxaStart(dsmContext* ctx, const dbxaXID* xid, int32_t flags, dbxaBranchCtx* out);
int dbxaEnd(dsmContext* ctx, xidentry* entry, int32_t flags, int16_t endValue);
int dbxaGlobalPrepare(dsmContext* ctx, const dbxaXID* xid, int32_t flags);
int dbxaGlobalCommit(dsmContext* ctx, xidentry* entry, int32_t flags, dbxaBranchCtx* out);
int dbxaRollback(dsmContext* ctx, xidentry* entry, int32_t flags, dbxaBranchCtx* out);
// The recover scan: up to `maximum` prepared XIDs into `xids`, their count
// into *count. `quiet` leaves the log alone.
int dbxaBldRecoverList(dsmContext* ctx, int32_t maximum, dbxaXID* xids, int32_t* count,
                       int32_t flags, int quiet);
// -20077 unless the branch is active.
int dbxaSchemaChangeSet(dsmContext* ctx, xidentry* entry, int16_t value);

}  // namespace dak
