// User-control slots as far as the engine's pools, the storage-manager
// context tags and the entry bracket read them: the state word of the
// connection's slot (a high byte of 9 forbids growing a shared pool), its
// identity (in-use byte, incarnation number, user number, process, name),
// the private fast lock that serialises the threads sharing the slot, and
// the per-user settings of the context tags of one million and above.
#pragma once

#include <cstdint>

namespace dak {

struct dsmContext;

using QP = uint64_t;  // a shared pointer (engine/env/shmseg_format.h)

struct usrctl {
  uint16_t uc_state;  // high byte: the user's state
  int16_t uc_usrnum;  // user number
  int32_t uc_pid;     // process id
  const char* uc_qusrnam;  // the user's name (a shared pointer in a database environment)
  uint8_t uc_inuse;        // the slot is taken
  uint8_t uc_disconnecting;  // refused by the next entry check (tag 1000011)
  uint8_t uc_newSegs;      // segments were added since this user attached
  uint8_t uc_spare;        // tag 100
  int32_t uc_incarnation;  // raised each time the slot is taken
  int32_t uc_fastLock;     // the user's private fast lock word
  int32_t uc_fastDepth;    // brackets of the holding thread nested in it
  uint64_t uc_fastHolder;  // the holding thread (0: none)
  int32_t uc_lockTimeout;  // lock-wait timeout in seconds (starts at 1800)
  uint8_t uc_waitLocked;   // wait for locked records
  uint8_t uc_ero;          // the user's -ERO flag
  uint8_t uc_schemaUpdate; // tag 1000020
  uint8_t uc_pad;
  uint16_t uc_usertype;    // the slot's user type: bits 0x2 and 0x4 servers; high byte 3-6 helpers
  int16_t uc_pad2;
  int32_t uc_replConn;     // replication-trigger connection number
  int32_t uc_schemaStamp;  // the user's copy of the schema time stamp
  int32_t uc_stmtCaching;  // statement-caching word
  int32_t uc_word1000004;
  int32_t uc_privROBuffers;  // private read-only buffers (tag 1000008)
  void* uc_clientCtx;      // the audit client-context record (dsmContextSetClientCtx)
  // Latch fields (engine/env/latch.h): held latches, waits and the wait
  // semaphore. Written by the slot's own user, except the markers and queue
  // link, which a waker writes under the latch the wait is about.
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
  // The log's fields (engine/log/rlnote.h): the user's transaction and the
  // positions of its last notes in the before-image log. Written by the
  // slot's own user while it logs (latches 1 and 4).
  int32_t uc_task;              // transaction number, 0 none
  int32_t uc_lastOffset;        // offset of the last chained note's last byte, 0 none
  uint64_t uc_lastBlock;        // before-image block of that note
  uint64_t uc_lastBiCtr;        // note counter of the user's last note
  // Transaction-end lock (engine/log/rltxe.h), under latch 15.
  uint8_t uc_txelk;             // mode held, 0 none
  uint8_t uc_txeReq;            // mode requested while queued
  uint64_t uc_qtxeNext;         // next waiter in the lock's queue (a shared pointer)
};

// The process's current user-control slot (null: none).
extern usrctl* pusrctl;

// The context's user-control slot, or null.
usrctl* dbGetUserctl(dsmContext* ctx);

// True when the current database has a name and the process's user-control
// slot is a server's (user type bit 0x2 or 0x4) or a helper's (high byte 3
// to 6: before-image writer, after-image writer, page writer, watchdog):
// such a process keeps its standard descriptors on a file when it leaves
// the foreground.
bool currentDbIsServerProcess();

}  // namespace dak
