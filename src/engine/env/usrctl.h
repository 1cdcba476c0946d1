// User-control slots (`usrctl`), one per connected user of a database, and
// server entries (`srvctl`), one per server slot plus one: the tables that
// the first process builds in the shared pool (`dbualloc`), the slot search
// of a connection (`dbGetUsrctl`) and the freeing of a slot (`dbDelUsrctl`).
//
// Slot numbers, with M server slots (dbshm::maxServs) and N slots in all
// (dbshm::totalUsers): slot 0 the broker; servers 1 to M - 1; self-service
// users and utilities from M up to N - 2; slot N - 1 is left for a shutdown
// user; remote clients from N - 2 downward.
//
// The slots live in the shared pool, so they hold shared pointers (`QP`)
// where they point at shared data; the fields past the ones the slot table
// defines are what the storage-manager context tags, the entry bracket and
// the per-process fast lock read and write.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dak {

struct dsmContext;
struct dsmStoragePool;  // engine/env/shpool.h
struct semIdEntry;  // engine/env/sem.h

using QP = uint64_t;  // a shared pointer (engine/env/shmseg_format.h)

struct usrctl {
  uint8_t uc_flags;           // USRCTL_FLAG_*
  uint8_t uc_pad0[7];
  uint64_t uc_wait1;          // the wait's argument (first wait detail); the wait
                              // code and queue link are among the latch fields
  uint8_t uc_beingRemoved;    // removal mark of shutdown state 2: not given out
  uint8_t uc_replTarget;      // replication-target mark
  uint8_t uc_quietMark;       // 1, 2 or 3
  uint8_t uc_pad1;
  // User wake-ups taken from the woken marker whose +1 has not come yet
  // (their waker slow, stopped or dead): a +1 taken without a marker while
  // this is above 0 is such a late post. Never cleared with the slot, since
  // the post may come under its next user.
  int32_t uc_wakeOwed;
  uint64_t uc_qsrvctl;        // QP: the serving server's entry, or the own one
  uint64_t uc_qname;          // QP: the user's name (a text of at least 60 bytes)
  uint64_t uc_qtty;           // QP: the device (a text of at least 60 bytes)
  int32_t uc_task;            // the current transaction, 0 none
  int32_t uc_pid;             // process id
  uint32_t uc_logtime;        // login time, seconds since the epoch
  uint16_t uc_usertype;       // bits 0x2 and 0x4 servers; high byte 3-6 helpers
  int16_t uc_usrnum;          // the slot's index, fixed for the table's life
  uint8_t uc_inuse;           // a user owns the slot
  uint8_t uc_disconnecting;   // disconnect requested (refused by the next entry check)
  uint8_t uc_resync;          // being resynchronised (lkresync)
  uint8_t uc_interrupt;       // interrupt requested
  uint8_t uc_2phase;          // USRCTL_2PC_*
  uint8_t uc_pad2;
  // Latch fields (engine/env/latch.h): held latches, waits, the wait
  // semaphore and the slot's own QP (set whenever it is initialised).
  // Written by the slot's own user, except the markers and queue link,
  // which a waker writes under the latch the wait is about.
  uint32_t uc_latchMask;       // bit n: latch n held
  uint64_t uc_latchStack[32];  // held latches in order: 1-31, or an object-latch value
  int16_t uc_latchDepth;       // entries on the stack
  int16_t uc_latchFreed;       // latches released for an I/O (latfrlatch)
  int16_t uc_qwtlatch;         // latch whose queue holds the user, 0 none
  uint8_t uc_wait;             // wait code, 0 not waiting
  uint8_t uc_latchWake;        // latch number the user was woken for
  uint8_t uc_wakeup;           // woken marker: the wait code the waker saw
  uint8_t uc_waitFlags;        // 0x80: a schema-lock wait ended by time-out
  uint8_t uc_timeoutNow;       // the watchdog ends the lock wait at its next pass
  uint8_t uc_latPad;
  QP uc_qwnxtl;              // next waiter in a latch queue
  QP uc_qself;               // the slot's own QP
  uint64_t uc_waitObj;         // pending lock request, 0 none
  int32_t uc_semid;            // wait semaphore's set, -1 none
  int16_t uc_semnum;           // and number
  int16_t uc_latPad2;
  int32_t uc_lockTimeoutMs;    // lock-wait time-out in milliseconds
  int32_t uc_lockDeadline;     // seconds since the epoch, 0 none
  uint64_t uc_latBusy;         // failed test-and-sets (statistics)
  uint64_t uc_latLocks;        // acquisitions (statistics)
  uint64_t uc_waitCnt[32];     // waits by wait code
  // The buffer pool's fields (engine/storage/bmpool.h): the buffer stack,
  // the replication agent's count that replaces it, the private read-only
  // chain and quota, and the wait fields of a buffer wait (its code, 4 DBSI,
  // 9 BKSH or 10 BKEX, is the latch fields' `uc_wait`). QPs are shared
  // pointers; only the owning process changes them (bmPopLocks aside).
  int16_t uc_bufStackDepth;     // entries in use, 0 to 32
  uint64_t uc_bufStack[32];     // QP of each held grant, entry 1 at index 0
  uint8_t uc_replAgent;         // 1: a replication agent (counts instead of stacking)
  int32_t uc_replBufCount;      // buffer grants a replication agent holds
  uint64_t uc_qprivLru;         // QP of the private read-only chain (bmlru), 0 none
  int32_t uc_privQuota;         // private read-only buffers granted
  uint64_t uc_qwaitnxt;         // QP of the next waiter in the buffer's queue
  int32_t uc_waitArea;          // area of the waited block
  int64_t uc_waitDbkey;         // dbkey of the waited block
  uint64_t uc_qwaitBuf;         // QP of the waited buffer, 0 when not waiting on one
  int64_t uc_bmShareGrants;     // share grants (logical reads)
  int64_t uc_bmExclGrants;      // exclusive grants
  int64_t uc_bmIntentGrants;    // intent grants
  int64_t uc_bmWaits;           // buffer waits
  uint16_t uc_uid, uc_gid;    // real user and group of the process
  int32_t uc_stmtCaching;     // statement-caching type 0, 1, 256 or 512
  int32_t uc_lockTimeout;     // per-user setting: lock-wait timeout (1800 at every take)
  int32_t uc_incarnation;     // connection serial, raised at every take
  int32_t uc_stmtCacheLock;   // the statement cache's latch word
  uint8_t uc_loginMsg;        // 1 after the login line; 255 suppresses it
  uint8_t uc_roReplica;       // read-only-replica mark
  int16_t uc_statObjectType;  // utility status: object type
  int32_t uc_statObjectId;    // object id
  int32_t uc_statState;       // state; 0 shows no row
  int32_t uc_statCounter;
  int32_t uc_statTarget;
  char uc_statOperation[16];  // operation text
  uint64_t uc_activity[3];    // activity counters, added to the totals at free
  uint64_t uc_qtableStats;    // QP: tablerangesize x 40 bytes, 0 none
  uint64_t uc_qindexStats;    // QP: indexrangesize x 48 bytes, 0 none
  void* uc_private;           // the process's private record of the slot
  uint64_t uc_qclientAddr;    // QP: a remote client's network address
  uint64_t uc_qstmtCache;     // QP: the statement cache
  // Further per-user state of the engine's pools and the context tags.
  uint16_t uc_state;          // high byte: the user's state (9 forbids growing a shared pool)
  uint8_t uc_newSegs;         // segments were added since this user attached
  uint8_t uc_spare;           // tag 100
  int32_t uc_fastLock;        // the user's private fast lock word
  int32_t uc_fastDepth;       // brackets of the holding thread nested in it
  uint64_t uc_fastHolder;     // the holding thread (0: none)
  uint8_t uc_waitLocked;      // wait for locked records
  uint8_t uc_ero;             // the user's -ERO flag
  uint8_t uc_schemaUpdate;    // tag 1000020
  uint8_t uc_pad3;
  int32_t uc_replConn;        // replication-trigger connection number
  int32_t uc_schemaStamp;     // the user's copy of the schema time stamp
  int32_t uc_word1000004;
  int32_t uc_privROBuffers;   // private read-only buffers (tag 1000008)
  void* uc_clientCtx;         // the audit client-context record (dsmContextSetClientCtx)
  // The owner's own address of its name (uc_qname's text, or the name
  // context tag 1000002 set); other processes read uc_qname.
  const char* uc_qusrnam;
  // The log's fields (engine/log/rlnote.h): the positions of the user's last
  // notes (its transaction is `uc_task`) in the before-image log. Written by the
  // slot's own user while it logs (latches 1 and 4).
  int32_t uc_lastOffset;        // offset of the last chained note's last byte, 0 none
  uint64_t uc_lastBlock;        // before-image block of that note
  uint64_t uc_lastBiCtr;        // note counter of the user's last note
  // Transaction-end lock (engine/log/rltxe.h), under latch 15.
  uint8_t uc_txelk;             // mode held, 0 none
  uint8_t uc_txeReq;            // mode requested while queued
  uint64_t uc_qtxeNext;         // next waiter in the lock's queue (a shared pointer)
  // Transaction manager (engine/log/rltm.h), written by the slot's own user.
  uint8_t uc_txflags;           // TM_TXF_*: prepared, ready-to-commit, limbo, kept
  uint8_t uc_rollingBack;       // 1 while the transaction rolls back
  int32_t uc_lastSavePoint;     // the transaction's last save point number
  int64_t uc_lastLogOpSeq;      // the last logical-operation sequence taken
  uint32_t uc_endAictr;         // mb_aictr when the last end note was logged
  uint8_t uc_aiSwitchAtEnd;     // AI extent switch kind (3 or 4) asked of the next commit, 0 none
  // Record API (engine/api/dsmrecord.h).
  uint8_t uc_readOnly;          // non-zero: row writes are refused (-20083)
  void* uc_audCtx;              // the process's audUserContext (engine/env/audctx.h), null none
  // Session flags of the index entry operations (engine/index/cxentry.h):
  // USRCTL_SESSION_NOHOLDERS forbids delete holders for this user.
  uint8_t uc_sessionFlags;
  // The schema lock (engine/record/lk.h), under latch 5: the user's schema
  // flags (LKSCH_*; a timed-out schema wait is uc_waitFlags 0x80), the
  // schema-changed word (0x20 once an exclusive holder released; the next
  // share grant returns and clears it) and the exclusive grants counted.
  uint8_t uc_schlk;
  int32_t uc_schChanged;
  int32_t uc_schExclGrants;
  // Wait chains (engine/record/lk.h): the next user on the same chain, the
  // waited name (table, and the key: rowid, transaction or schema request
  // code) and the holder the wait display shows (negative: a shared
  // transaction). Written under the latch of the chain.
  QP uc_qwtnext;
  int32_t uc_waitTable;
  int64_t uc_waitKey;
  int16_t uc_waitHolder;
  // The result a table-lock note's do left for the request that logged it.
  int32_t uc_noteResult;
  // The connection serial (uc_incarnation) the waker of the woken marker
  // saw, written before the marker: a marker whose waker saw another
  // connection of the slot is no wake-up of this one's.
  int32_t uc_wakeSerial;
};
// The shared-memory size reserves 1632 bytes a slot.
static_assert(sizeof(usrctl) <= 1632);
static_assert(offsetof(usrctl, uc_wakeOwed) == 20 && offsetof(usrctl, uc_qsrvctl) == 24,
              "the poster word takes the padding before uc_qsrvctl");

inline constexpr uint8_t USRCTL_FLAG_NOWRITE = 1;     // no write permission on the ".db" file
inline constexpr uint8_t USRCTL_FLAG_DISC8 = 4;       // disconnected with code 8
inline constexpr uint8_t USRCTL_FLAG_SHMOWNER = 8;    // does not own the segments read-write
inline constexpr uint8_t USRCTL_SESSION_NOHOLDERS = 2;  // uc_sessionFlags: no delete holders
inline constexpr uint8_t USRCTL_2PC_PREPARED = 2;
inline constexpr uint8_t USRCTL_2PC_DONE = 8;

// A server entry (maxServs + 1 of them).
struct srvctl {
  uint16_t sv_srvnum;       // 0 to M
  uint16_t sv_usrnum;       // the server process's slot
  int32_t sv_pid;           // at creation the broker's
  int16_t sv_nclients;      // remote clients served
  uint16_t sv_state;        // 3 at creation, 1 once a server claims it
  int32_t sv_brokerPid;
  uint16_t sv_limit1, sv_limit2;  // context tags 17 and 18
  uint16_t sv_minport, sv_maxport;
  uint16_t sv_maxClients;   // -Ma less one
  uint8_t sv_pad[6];
  uint64_t sv_clientsTotal; // clients connected through the entry
};
static_assert(sizeof(srvctl) <= 184);

inline constexpr uint16_t SRVCTL_CREATED = 3;
inline constexpr uint16_t SRVCTL_CLAIMED = 1;

// The process's current user-control slot (null: none).
extern usrctl* pusrctl;

// The context's user-control slot, or null.
usrctl* dbGetUserctl(dsmContext* ctx);

// Builds the server entries, the user-control slots, the wait-semaphore
// assignment and the per-user statistics arrays in the database's pool
// (shared, or private for a single-user open). 0, or -1 (1188 when the
// shared memory has no room).
int dbualloc(dsmContext* ctx);

// Hands the wait semaphores of `sets` (set table entries) to `slots` round
// robin: with one set from number 3 on, with several sets over all but the
// last from number 0 on. Slots left over keep set -1.
void dbAssignSemaphores(usrctl* slots, int32_t count, const semIdEntry* sets,
                        int32_t setCount);

// Takes a slot for a user of `userType` and makes it the context's current
// one; null after the message (5291 none free, 1195 no semaphore, 1384
// shutting down). The caller holds the login semaphore; every refusal gives
// it back. An ordinary database's slot is returned with latch 2 held.
usrctl* dbGetUsrctl(dsmContext* ctx, int userType);

// Frees `slot` (kept for recovery when it holds a prepared two-phase
// transaction outside a shutdown, or a transaction outside shutdown state 2).
void dbDelUsrctl(dsmContext* ctx, usrctl* slot);

// Stores `text` in the shared pool (at least 60 bytes, reusing the area of
// *qp when it is large enough) and points *qp at it. 0, or -1 with *qp and
// its area as they were when no larger area can be had.
int fillstr(dsmContext* ctx, const char* text, uint64_t* qp);

// The pool the slot table and its texts live in: the database's shared
// pool, or the private one of a single-user open (null: none).
dsmStoragePool* dbTablePool(dsmContext* ctx);

// The slot table and the server table of the context's database (null: none).
usrctl* dbUsrctlTable(dsmContext* ctx);
srvctl* dbSrvctlTable(dsmContext* ctx);

// True when the current database has a name and the process's user-control
// slot is a server's (user type bit 0x2 or 0x4) or a helper's (high byte 3
// to 6: before-image writer, after-image writer, page writer, watchdog):
// such a process keeps its standard descriptors on a file when it leaves
// the foreground.
bool currentDbIsServerProcess();

}  // namespace dak
