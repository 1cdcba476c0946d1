// The buffer pool: every database block the engine reads or changes lives
// in a buffer of the pool while it is used. A buffer control block (`bktbl`,
// bkblock.h) describes each buffer; the pool control (`bmpool`,
// bmpool_format.h) the whole. Lookup goes through hash chains; share,
// intent and exclusive buffer locks queue waiting users on the buffer;
// victims come from LRU chains (or a clock with aging under -znolru); a
// changed buffer is written only once the before-image log holds its last
// note (write-ahead); checkpoints mark and write changed buffers.
//
// Every grant is pushed on the holder's buffer stack (its usrctl) and every
// release pops it. States of a buffer (bt_state) and who makes each move:
//   BT_FREE      -> SHARE, INTENT, EXCL    bmLocateBuffer2
//   BT_SHARE     -> INTENT                 bmLocateBuffer2 (intent grant)
//   BT_INTENT    -> EXCL                   bmUpgrade
//   BT_EXCL      -> INTENT                 bmDownGrade
//   any          -> FREE                   bmdecrement (last grant dropped)
//   BT_FREE      -> READING -> FREE        bmsteal / bmLocateBuffer2
//   FREE, SHARE  -> BACKUP -> FREE         bmchkbackup / bmBackupRelease
// A held buffer (BT_BACKUP) stays held while it is on the backup queue,
// whatever its share holders do; only the backup's release frees it.
//
// Two roads. Private (single user): the pool lives in the process's own
// pool with the shared layout and takes no latch. Shared (a latch area
// exists and the environment is not private memory): the pool is carved
// from the database's shared pool, every attached process reaches it by
// QP, and the hash, buffer and LRU chain latches guard it (bmlatch.cpp;
// the order in README.md). Waits and wake-ups go through `bmWaits`, by
// default the per-user wait semaphores (tests record them there).
#pragma once

#include <cstdint>

#include "engine/storage/bkblock.h"
#include "engine/storage/bmpool_format.h"
#include "runtime/msg/msg.h"

namespace dak {

struct dsmContext;
struct usrctl;
struct bkAreaDesc;

using QP = uint64_t;

// Lock states.
inline constexpr uint8_t BT_FREE = 0;
inline constexpr uint8_t BT_SHARE = 1;
inline constexpr uint8_t BT_INTENT = 2;
inline constexpr uint8_t BT_EXCL = 3;
inline constexpr uint8_t BT_READING = 4;
inline constexpr uint8_t BT_BACKUP = 5;

// bt_flags (BK_CHANGED is 1).
inline constexpr uint8_t BT_CHKPT = 0x2;    // marked for the current checkpoint
inline constexpr uint8_t BT_WRITING = 0x4;  // being written
inline constexpr uint8_t BT_FIXED = 0x8;    // never leaves the pool, never on a chain

// Requests of bmLocateBuffer2 and their flags.
inline constexpr int BM_EXCL = 1;
inline constexpr int BM_SHARE = 2;
inline constexpr int BM_BACKUP = 3;
inline constexpr int BM_INTENT = 4;
inline constexpr int BM_FORMAT = 5;      // exclusive; not read, header cleared
inline constexpr int BM_IFRESIDENT = 7;  // exclusive only if in the pool
inline constexpr int BM_BYLEVEL = 16;    // share or intent by index level
inline constexpr int BM_EXCL_NOMOVE = 32;
inline constexpr int BM_NOWAIT = 0x8;
inline constexpr int BM_READ40 = 0x40;
inline constexpr int BM_RAW = 0x80;
inline constexpr int BM_PRIMARY = 0x100;
inline constexpr int BM_ALTERNATE = 0x200;

// Wait codes.
inline constexpr int BM_WAIT_INTENT = 4;   // DBSI
inline constexpr int BM_WAIT_SHARE = 9;    // BKSH
inline constexpr int BM_WAIT_EXCL = 10;    // BKEX

inline constexpr int BM_STACK_DEPTH = 32;
inline constexpr int32_t BM_REPL_MAX = 1024032;
inline constexpr int BM_NOMEM = -21500;

// Waits and wake-ups the pool makes, replaceable as one table (tests record
// them; the defaults are latUsrWait, latUsrWake and a sleep of seconds).
struct bmWaitTable {
  void (*usrWait)(dsmContext* ctx);
  void (*usrWake)(dsmContext* ctx, usrctl* slot, int code);
  void (*stealSleep)(dsmContext* ctx, int seconds);  // between steal retries
};
extern bmWaitTable bmWaits;
void bmWaitsReset();

// ---- pool, allocation, buffer stack (bmpool.cpp) -------------------------------

// The context's pool control, or null.
bmpool* bmPoolOf(dsmContext* ctx);
// A buffer's control block from its QP.
bktbl* bmBuf(dsmContext* ctx, QP q);

// Builds the context's pool from -B, -B2, -hash, -ixlru, -znolru of its
// shared block: 0, or BM_NOMEM. The area table must exist.
int bmbufo(dsmContext* ctx);
// Adds count buffers to chain 0 or 1; the number added, or BM_NOMEM.
int bmbufAllocate(dsmContext* ctx, int count, int chain, int allocFlag);
// Gives a log buffer (kind 0, 2, 3) the memory of one block: 0 or BM_NOMEM.
int bmGetBufferPool(dsmContext* ctx, bktbl* buf, int allocFlag);
// Frees what bmbufo made (the private road; a shared pool lives as long as
// its memory).
void bmPoolFree(dsmContext* ctx);
// An attaching process finds the shared pool and its hash-latch words
// through the shared block: 0, or -1 when no pool was built.
int bmPoolAttach(dsmContext* ctx);
void usrbufo(dsmContext* ctx);

int bmGetPrivROBuffers(dsmContext* ctx, int32_t count);
void bmfpbuf(dsmContext* ctx, usrctl* user);

// Buffer stack: push (the lock paths) and pop (every release).
void bmPushBufferStack(dsmContext* ctx, bktbl* buf);
void bmPopBufferStack(dsmContext* ctx, bktbl* buf, int spare);
// Releases every grant `user` still holds; the number of releases.
int bmPopLocks(dsmContext* ctx, usrctl* user);

int32_t bmGetArea(dsmContext* ctx, QP buf);
uint8_t* bmGetBlockPointer(dsmContext* ctx, QP buf);
uint8_t* bmGetBlockPointer2(dsmContext* ctx, QP buf, uint8_t** data, int32_t* length);
void bmGetData(const bkAreaDesc* area, const uint8_t* block, uint8_t** data, int32_t* length);
int64_t bmGetObjDbkey(dsmContext* ctx, QP buf);
int64_t bmGetBlockNum(dsmContext* ctx, bktbl* buf);
const char* bmGetExtentName(dsmContext* ctx, bktbl* buf);

// Reports a damaged buffer (10560, 10561, the buffer dump), sets the
// shutdown state to 2 and ends with `fatal` and its arguments.
[[noreturn]] void bmBufferFatal(dsmContext* ctx, bktbl* buf, const char* routine, int fatal,
                                MsgArgs args);

// ---- lookup and locks (bmlock.cpp) ---------------------------------------------

// What the state x request table decides (step 8 of the lookup).
inline constexpr int BM_GRANT = 0;
inline constexpr int BM_WAIT = 1;
inline constexpr int BM_REFUSE = 2;
int bmLockDecision(int state, int request, bool heldByCaller, bool othersWait, bool fromLevel);
int bmWaitCode(int request);

QP bmLocateBuffer2(dsmContext* ctx, int32_t area, int64_t dbkey, int action, uint8_t** block,
                   uint8_t** data, int32_t* length);
void bmReleaseBuffer(dsmContext* ctx, QP buf);
void bmHashRemoveBufferRelease(dsmContext* ctx, QP buf);
void bmUpgrade(dsmContext* ctx, QP buf);
void bmChkUpgrade(dsmContext* ctx, QP buf);
void bmDownGrade(dsmContext* ctx, QP buf);
QP bmFindBuffer(dsmContext* ctx, int32_t area, int64_t dbkey);
QP bmFindBufferFromCache(dsmContext* ctx, int32_t area, int64_t dbkey);
void bmblkwait(dsmContext* ctx, bktbl* buf, int request);
void bmwake(dsmContext* ctx, bktbl* buf, int code);
void bmdecrement(dsmContext* ctx, bmpool* pool, bktbl* buf);
void bmCancelWait(dsmContext* ctx);
int bmrehash(dsmContext* ctx, bktbl* buf, int32_t area, int64_t dbkey, int32_t bucket);
void bmHashRemove(dsmContext* ctx, bktbl* buf);
// The hash bucket of a block.
int32_t bmBucket(const bmpool* pool, int32_t area, int64_t dbkey, int recbits);

// ---- LRU chains, victims, reading in (bmlru.cpp) -------------------------------

void bmEnqLru(dsmContext* ctx, bmlru* chain, bktbl* buf, int chainNumber, int mruEnd);
void bmDeqLru(dsmContext* ctx, bmlru* chain, bktbl* buf);
void bmdolru(dsmContext* ctx, bmlru* chain, bktbl* buf);
void bmEnqTakeHand(dsmContext* ctx, bmlru* chain, bktbl* buf);
void bmChooseAndDoLRU(dsmContext* ctx, bktbl* buf);
bmlru* bmTargetLruFind(dsmContext* ctx, bktbl* buf, int* alternate);
bktbl* bmgetlru(dsmContext* ctx, bmlru* chain, int request);
int bmsteal(dsmContext* ctx, int32_t bucket, bkAreaDesc* area, int64_t dbkey, int request,
            bktbl** victim, int flags);
void bmrdnew(dsmContext* ctx, bktbl* buf, int32_t* objectNumber, int32_t* objectType,
             int request, int readFlags);
void bmwrold(dsmContext* ctx, bmpool* pool, bktbl* buf);
void bmObjectDataFixup(dsmContext* ctx, uint8_t* block, uint8_t* data);
void bmLruFixup(dsmContext* ctx);
void bmFlushAndMakeLRU(dsmContext* ctx, QP buf);
// The chain header a buffer is on (its private chain or bp_lru[bt_pool]).
bmlru* bmChainOf(dsmContext* ctx, bktbl* buf);

// ---- changes, flushes, checkpoints (bmflush.cpp; bmFlushMasterblock in bmflush.h)

void bmMarkModified(dsmContext* ctx, QP buf, uint64_t notePosition);
void bmEncMarkModified(dsmContext* ctx, QP buf, uint64_t ignored);
void bmFlush(dsmContext* ctx, bktbl* buf, int writeFlags);
void bmFlushx(dsmContext* ctx, int mode);
void bmLockDownMasterBlock(dsmContext* ctx);
int bmObjectFlush(dsmContext* ctx, int32_t area, int32_t object, int32_t objectType);
int bmControlBlockFlush(dsmContext* ctx, void* ignored, bktbl* buf, int writeFlags);
void bmEnqueue(dsmContext* ctx, bmque* queue, bktbl* buf);
void bmRemoveQ(dsmContext* ctx, bmque* queue, bktbl* buf);

// ---- page-writer cycle (bmapw.cpp) ---------------------------------------------

void bkapwbegin(dsmContext* ctx);
void bkapwend(dsmContext* ctx);
void bkApw(dsmContext* ctx, int32_t now, int32_t* lastScan, QP* scanPos, int32_t* skips,
           uint64_t* written);
int bkApwWritePwq(dsmContext* ctx, uint64_t* written);
int bkApwWriteCkp(dsmContext* ctx, int32_t now, uint64_t* written);
int bkApwScheduleCkp(dsmContext* ctx, int32_t now);
void bkApwScan(dsmContext* ctx, QP* scanPos, int32_t* skips, uint64_t* written);
int bkApwCleanBuf(dsmContext* ctx, bmpool* pool, bktbl* buf, uint64_t* written);

// ---- online backup and dumps (bmbkup.cpp) --------------------------------------

int bmBackupOnline(dsmContext* ctx, uint16_t baseCounter);
QP bmBackupNext(dsmContext* ctx, int32_t* area, uint8_t** block, uint8_t** data);
void bmBackupRelease(dsmContext* ctx, QP buf);
void bmBackupClear(dsmContext* ctx);
int bmchkbackup(dsmContext* ctx, int request, bktbl* buf, uint8_t* block);
void bmDumpBufferPool(dsmContext* ctx);
void bmDumpLRU(dsmContext* ctx, bmlru* chain);
void bmDumpBuffer(dsmContext* ctx, bktbl* buf);
void bmDumpBuffer2(dsmContext* ctx, bktbl* buf);
void encHexDumper(dsmContext* ctx, const uint8_t* address, int64_t length, int recordLength);

}  // namespace dak
