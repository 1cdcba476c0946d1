// The transaction table and the transaction manager: each user has at most
// one transaction, numbered from the database-wide counter (mb_lasttask)
// and kept in the shared table at slot trid AND mask. A transaction is
// allocated without logging anything; its begin note comes with its first
// change (rlLogAndDo). It ends with an end note logged under the
// transaction-end lock in commit mode, and the committer waits until that
// note is on disk unless delayed commit (-Mf) is configured.
//
// Entry states and the function that makes each transition:
//   0 Dead       -> 1 Allocated   tmstrt (nothing logged yet)
//   1 Allocated  -> 2 Active      tmadd, the do of the begin note
//   1 Allocated  -> 0 Dead        tmend / tmDeferredEnd (nothing was logged)
//   2 Active     -> 3 Preparing   tmend phase 22 (two-phase commit)
//   3 Preparing  -> 4 Prepared    trcmadd / tmend phase 23
//   2, 4         -> 5 Committing  tmend, before the end note
//   5 Committing -> 0 Dead        tmrem, the do of the end note
//
// Shared layout (native order, in the shared pool; QP in dbshm::qtmtbl):
// tmtbl header, then mask + 1 entries.
//   tmtbl   OFFSET SIZE MEANING
//              0    2  maxtrn: the most transactions allowed
//              2    2  live count: transactions whose begin note is logged
//              4    2  live global-transaction count
//              6    2  started count: allocated and not yet ended
//              8    4  mask: one less than a power of two
//             12    4  last transaction number when there is no master block
//             16    4  first unflushed delayed commit, BI log (seconds, 0 none)
//             20    4  the same for the after-image journal
//             24    8  commits counted
//             32    8  rollbacks counted
//             40    8  prepares counted
//             48    8  QP of the storage pool both tables come from
//   tmentry OFFSET SIZE MEANING
//              0    1  state (TM_TS_*)
//              1    1  flags: 0x1 while the transaction rolls back
//              2    2  user number
//              4    4  trid
//              8    4  BI cluster counter when it began
//             12    4  start time in seconds
//             16    8  QP of its global-transaction entry, 0 none
//             24    1  reactivated mark   25  1  recover-scan mark
//             26    6  zero
// Ready-to-commit table (QP in dbshm::qrcmtbl): count (int16, 2 bytes of
// padding), then mask + 1 entries of 20 bytes at slot trid AND mask: trid
// (uint32, 0 free), coordinator trid (uint32), coordinator name (12 bytes,
// terminated).
#pragma once

#include <cstddef>
#include <cstdint>

namespace dak {

struct dsmContext;

// Entry states.
inline constexpr int TM_TS_NONE = 0;        // free ("Dead")
inline constexpr int TM_TS_ALLOCATED = 1;   // numbered, nothing logged yet
inline constexpr int TM_TS_ACTIVE = 2;      // its begin note is logged
inline constexpr int TM_TS_PREPARING = 3;   // before its ready-to-commit note
inline constexpr int TM_TS_PREPARED = 4;    // ready to commit
inline constexpr int TM_TS_COMMITTING = 5;  // its end note is being logged

// tmend phases.
inline constexpr int TM_PREPARE = 22;
inline constexpr int TM_AFTER_PREPARE = 23;
inline constexpr int TM_COMMIT = 2;
inline constexpr int TM_ACCEPT = 'A';
inline constexpr int TM_REJECT = 'R';

// usrctl::uc_txflags.
inline constexpr uint8_t TM_TXF_TRIDONLY = 0x1;   // prepared through a trid-only request
inline constexpr uint8_t TM_TXF_RCOMM = 0x2;      // ready-to-commit note written
inline constexpr uint8_t TM_TXF_LIMBO = 0x4;      // found ready to commit while rolling back
inline constexpr uint8_t TM_TXF_KEEP = 0x10;      // kept across transactions

// API results.
inline constexpr int TM_NO_TRANSACTION = -20028;
inline constexpr int TM_BAD_SAVEPOINT = -20026;
inline constexpr int TM_TABLE_FULL_SQL = -20095;

// Save-point note kinds.
inline constexpr int TM_SP_MARK = 1, TM_SP_UNMARK = 2, TM_SP_LOGOP = 4, TM_SP_LOGOP_LAST = 5;

struct tmentry {
  uint8_t state;        // TM_TS_*
  uint8_t flags;        // 0x1 while rolling back
  uint16_t usrnum;      // the owning user's slot
  int32_t trid;         // 0 in a free entry
  int32_t rlcounter;    // BI cluster counter when the transaction began
  int32_t startTime;    // seconds since the epoch
  uint64_t qxid;        // QP of the global-transaction entry, 0 none
  uint8_t reactivated;  // set and cleared by the XA branch handling
  uint8_t recoverScan;
  uint8_t pad[6];
};
static_assert(sizeof(tmentry) == 32);
static_assert(offsetof(tmentry, trid) == 4 && offsetof(tmentry, qxid) == 16);

struct tmtbl {
  uint16_t maxtrn;         // the most transactions allowed
  uint16_t numLive;        // begin note logged (latch 8)
  uint16_t numLiveGlobal;  // of them global (latch 8)
  uint16_t numStarted;     // allocated and not yet ended (latch 8)
  int32_t mask;            // one less than a power of two
  int32_t lastTask;        // the last number when there is no master block
  int32_t biDelayTime;     // first unflushed delayed commit (seconds), 0 none
  int32_t aiDelayTime;     // the same for the journal
  int64_t commits;
  int64_t rollbacks;
  int64_t prepares;
  uint64_t qstpool;        // QP of the tables' own storage pool
  tmentry* entries() { return reinterpret_cast<tmentry*>(this + 1); }
};
static_assert(sizeof(tmtbl) == 56);
static_assert(offsetof(tmtbl, mask) == 8 && offsetof(tmtbl, biDelayTime) == 16);

struct tmrcmEntry {
  uint32_t trid;       // 0 free
  uint32_t coordTrid;  // the coordinator's transaction
  char coordName[12];  // the coordinator's nickname, terminated
};
static_assert(sizeof(tmrcmEntry) == 20);
struct tmrcmtbl {
  int16_t count;
  // Redo's load of this table from the log's snapshot (rlmem.cpp): 1 once
  // a whole series is in, and the places of the series read so far. They
  // belong to the table, not the process: a process holds one table per
  // database it has open.
  uint8_t loaded;
  uint8_t placesLoaded;
  tmrcmEntry* entries() { return reinterpret_cast<tmrcmEntry*>(this + 1); }
};
static_assert(sizeof(tmrcmtbl) == 4 && offsetof(tmrcmtbl, loaded) == 2);

// ---- the table ------------------------------------------------------------------

// The smallest power of two not below n, less one.
int32_t tmInitMask(int32_t n);
// Builds the table for min(what a BI cluster's in-memory note can hold,
// `requested`) transactions, and the ready-to-commit table when the master
// block names a two-phase nickname (not for the temporary database). 0, or
// -1 when the pool has no room or a table exists.
int tmalc(dsmContext* ctx, int32_t requested);
// Lowers maxtrn (and the mask) to `size`; a larger size is ignored. 0 or -1.
int tmrealc(dsmContext* ctx, int32_t size);
// Builds the ready-to-commit table with count 0 when there is none. 0 or -1.
int tmrcmalc(dsmContext* ctx);
// Gives both tables back (the private road's close).
void tmfree(dsmContext* ctx);
// Zeroes the table keeping maxtrn and mask: the replication agent only
// (0; -1 for any other user type).
int tmClearTxnTable(dsmContext* ctx);

tmtbl* tmTable(dsmContext* ctx);       // null without a table
tmrcmtbl* tmRcmTable(dsmContext* ctx); // null without one
int32_t tmSlot(dsmContext* ctx, int32_t trid);
tmentry* tmEntry(dsmContext* ctx, int32_t trid);  // the trid's slot, null without a table
int32_t tmnum(dsmContext* ctx, int32_t slot);     // the trid in a slot, 0 free
int32_t tmctask(dsmContext* ctx);                 // the user's trid
int32_t tmntask(dsmContext* ctx);                 // live count
int32_t tmXAGetActiveNum(dsmContext* ctx);        // live global count
void tmNumStartedSet(dsmContext* ctx);            // started count = live count
// The user's trid, slot and start time; zeros without a transaction.
void tmGetTxInfo(dsmContext* ctx, int32_t* trid, int32_t* slot, int32_t* startTime);
// 1 when `trid` is no longer the one in its slot (without a table: whether
// the context is of user type 0x2800).
int tmdtask(dsmContext* ctx, int32_t trid);
// 0 while the trid's entry is live and not committing; 1 otherwise.
int tmremdlcok(dsmContext* ctx, int32_t trid);
// 1 when a live entry began at or before BI cluster counter `counter`.
int tmrlctr(dsmContext* ctx, int32_t counter);
// The state of the user's transaction entry; -1 when there is no table.
int tmEntryState(dsmContext* ctx);

// ---- beginning and ending -------------------------------------------------------

// Starts a transaction for the context's user: 0, or -20095 when the table
// is full for an SQL connection while XA support is on (a full table is
// fatal 207 otherwise). Nothing (0) for a read-only user, without a BI log
// (the temporary database aside) or when the database refuses work.
int tmstrt(dsmContext* ctx);
// Ends the user's transaction with phase `phase` (TM_PREPARE,
// TM_AFTER_PREPARE, TM_COMMIT, TM_ACCEPT, TM_REJECT; any other acts as
// TM_REJECT). `xid` is the global identity or null; `noWait` skips a limbo
// transaction's end. 0, -20028 without a transaction, -1 when the database
// is going away, or the flush wait's result for a server.
int tmend(dsmContext* ctx, int phase, int32_t* xid, int noWait);
// Ends a transaction that never logged: clears `entry`, lowers the started
// count, clears the user's transaction fields.
void tmDeferredEnd(dsmContext* ctx, tmentry* entry, int32_t trid);
// Rolls the user's transaction back without ending it (the caller then
// calls tmend with TM_REJECT). No transaction is fatal 289.
void tmrej(dsmContext* ctx, int force, int32_t* savePoint);

// Backs transaction `trid`, the user's, out by walking its note chain
// backward (rlrej.cpp): to the save point *savePoint when not null, else to
// its beginning. `force` passes over a ready-to-commit note (else fatal
// 2032). The transaction stays live.
void rlrej(dsmContext* ctx, int32_t trid, int32_t* savePoint, int force);

// Logs RL_LSTMOD with `time` on the master block.
void tmlstmod(dsmContext* ctx, int32_t time);
// Fills the chain position of an RL_TMSAVE note of kind 1 from the user
// (the note writer calls it while it fills the header).
void tmSaveChainPosition(dsmContext* ctx, uint8_t* note);
// Marks a save point. Kind 1: *savePoint must be above the user's last
// (else -20026). Kinds 4 and 5 log `record` (24 + 8 x n bytes, its first 8
// bytes get the logical-operation sequence) with `idxOpid`. -20028 without
// a transaction.
int tmMarkSavePoint(dsmContext* ctx, int32_t* savePoint, int kind, uint8_t* record,
                    uint32_t recordLen, uint16_t idxOpid);
// Logs kind 2 with the given chain position and number, and as its data
// the mark's previous number when the mark carried one; `passed` (the
// rollback goes on past the mark) adds a second word, 1, so that no later
// rollback stops at the note (-20026 without a transaction).
int tmMarkUnsavePoint(dsmContext* ctx, uint64_t block, int32_t offset, int32_t savePoint,
                      const int32_t* previous, bool passed);

// ---- delayed commit (-Mf) ------------------------------------------------------

// The clock the delayed-commit checks read (seconds); tests replace it.
extern int32_t (*tmClock)();
// Records the first unflushed commit time for the BI log and, with
// after-imaging on, the journal.
void tmstrtdelay(dsmContext* ctx, int32_t now);
// 1 when the BI time, or else the journal time, plus the delay has passed.
int tmdoflsh(dsmContext* ctx, int32_t now);
// The check tmstrt and every delayed tmend run: flushes both logs once the
// delay has passed; with `stop` the delay is switched off (and what waits
// is flushed).
void tmchkdelay(dsmContext* ctx, int stop);
// Flushes the BI log (and the journal) under latch 1 and clears the times.
void tmflsh(dsmContext* ctx);
// Clears one time when its log was flushed by other means (0 journal, 2 BI).
void tmdidflsh(dsmContext* ctx, int which);

// ---- limbo transactions --------------------------------------------------------

inline constexpr int TM_LIMBO_ASK = 0x80;
// Resolves the limbo transactions of the ready-to-commit table at recovery:
// reports them and ends the process (status 8), or with TM_LIMBO_ASK asks
// the operator for each on standard input; end of input or a read error
// answers "q".
void tmLimboTxnManage(dsmContext* ctx, int flags);

// ---- do- and undo-functions ------------------------------------------------------

// Begin note: the entry becomes active.
void tmadd(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen, const uint8_t* data);
// The display of the begin and end notes: their time, then the header.
void tmdisp(dsmContext* ctx, const uint8_t* note, const char* prefix);
// End notes (RL_TEND, RL_CTEND, RL_RTEND): the entry is cleared.
void tmrem(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen, const uint8_t* data);
// RL_RCOMM: the transaction is ready to commit; its coordinator recorded.
void trcmadd(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen, const uint8_t* data);
// RL_TABRT: the ready-to-commit entry is dropped (the transaction stays live).
void tmrmrcm(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen, const uint8_t* data);
// RL_LSTMOD: sets mb_chgd and mb_lstmod.
void dolstmod(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen, const uint8_t* data);

// Note layouts (type fields native).
inline constexpr uint32_t RL_TEND_LEN = 64;
inline constexpr size_t RLE_TRID = 32, RLE_TIME = 40, RLE_KIND = 52;
inline constexpr uint32_t RL_RCOMM_LEN = 64;
inline constexpr size_t RLR_TRID = 32, RLR_TIME = 40, RLR_PHASE = 52;
inline constexpr uint32_t RL_TMSAVE_LEN = 64;
inline constexpr size_t RLS_BLOCK = 32, RLS_OFFSET = 40, RLS_KIND = 44, RLS_NUMBER = 48,
                        RLS_TRID = 52, RLS_USRNUM = 56, RLS_IDXOPID = 58;
inline constexpr uint32_t RL_LSTMOD_LEN = 56;
inline constexpr size_t RLM_TIME = 32;
static_assert(RLS_IDXOPID + 2 <= RL_TMSAVE_LEN && RLE_KIND < RL_TEND_LEN);

}  // namespace dak
