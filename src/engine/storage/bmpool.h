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
#include <cstring>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/env/shmseg.h"
#include "engine/env/usrctl.h"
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
// shared block: 0, or BM_NOMEM after message 1450. The area table must
// exist.
int bmbufo(dsmContext* ctx);
// The bytes of memory bmbufo takes for the -B and -B2 buffers of the
// context's shared block at its block size (control blocks, block memory,
// hash heads), counted before anything is built so that an open can refuse
// a pool the process cannot have.
uint64_t bmPoolBytes(dsmContext* ctx);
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
// BM_FORMAT's exclusive lock of a block whose first `bytes` are then all
// zero: a buffer that held no block since the pool was made is zero
// already past the header its read-in set, so only the header is cleared;
// any other, the whole `bytes`. `*block` is set to the image.
QP bmLocateFormatCleared(dsmContext* ctx, int32_t area, int64_t dbkey, uint32_t bytes, uint8_t** block);
uint8_t* bmGetBlockPointer(dsmContext* ctx, QP buf);
// A record of the pool from its QP: slot 0 is a private address, its own QP.
template <class T>
inline T* bmP(dsmContext* ctx, QP q) {
  return shmQPtoT<T>(ctx, q);
}
// The block's data part and its length (each out parameter may be null).
inline void bmGetData(const bkAreaDesc* area, const uint8_t* block, uint8_t** data, int32_t* length) {
  int32_t skip = static_cast<int32_t>(BKHDR_TYPE1_SIZE);
  int32_t lost = skip;
  if (area->version >= 2) {  // a Type II area
    uint16_t hs;
    std::memcpy(&hs, block + offsetof(bkBlockHeader, bkHeaderSize), 2);
    skip = hs;
    // An index block's data starts after the header like any other, but
    // its last bytes are kept out of it: it is 80 bytes shorter than the block.
    lost = (block[offsetof(bkBlockHeader, bk_type)] & 0x3f) == IDXBLK ? 80 : hs;
  }
  if (data) *data = const_cast<uint8_t*>(block) + skip;
  if (length) *length = static_cast<int32_t>(area->blockSize) - lost;
}
// The descriptor of area `n` among the areas in use (1 to the highest), or
// null: the pool's view of the area table.
inline bkAreaDesc* bmAreaIn(const bkAreaTable* t, int32_t n) {
  if (!t || n < 1 || n > t->highest || n >= t->slots) return nullptr;
  return t->areas[n];
}
// The block of a buffer and, when its area is known, its data part and
// length. Inline: the index descent asks it for every block it locks.
inline uint8_t* bmGetBlockPointer2(dsmContext* ctx, QP buf, uint8_t** data, int32_t* length) {
  bktbl* const b = bmP<bktbl>(ctx, buf);
  const dbcontext* const e = ctx ? ctx->pdbcontext : nullptr;
  if (const bkAreaDesc* a = bmAreaIn(e ? e->pbkAreas : nullptr, b->bt_area)) bmGetData(a, b->bt_pblk, data, length);
  return b->bt_pblk;
}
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

// bmLocateBuffer2 and bmReleaseBuffer are inline (below): the share lock of
// a resident block and its release are done in the caller when they can
// be, and these take every other request whole.
QP bmLocateRest(dsmContext* ctx, int32_t area, int64_t dbkey, int action, uint8_t** block,
                uint8_t** data, int32_t* length);
void bmReleaseRest(dsmContext* ctx, QP buf);
void bmHashRemoveBufferRelease(dsmContext* ctx, QP buf);
void bmUpgrade(dsmContext* ctx, QP buf);
void bmChkUpgrade(dsmContext* ctx, QP buf);
void bmDownGrade(dsmContext* ctx, QP buf);
QP bmFindBuffer(dsmContext* ctx, int32_t area, int64_t dbkey);
// The row bits of area `area`'s dbkeys (0 for no such area): dbkeys with
// the same value above them are one block.
int bmAreaRecbits(dsmContext* ctx, int32_t area);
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
// An object-block body (`data`, within `block`) of the older layout widened
// in place, the rest of the block cleared up to `blockSize` bytes (the
// database's block size when not given).
void bmObjectDataFixup(dsmContext* ctx, uint8_t* block, uint8_t* data, int32_t blockSize = -1);
void bmLruFixup(dsmContext* ctx);
void bmFlushAndMakeLRU(dsmContext* ctx, QP buf);
// The chain header a buffer is on (its private chain or bp_lru[bt_pool]),
// for a change made under the chain's latch, which the caller holds (a
// private chain's is the primary chain's). Another user's private chain is
// taken only when its owner's slot names it and its ring is sound (from
// its head, within its count, only that owner's buffers, linked both ways,
// this buffer among them); else null, said once with 17834 and the
// database down for crash recovery.
bmlru* bmChainOf(dsmContext* ctx, bktbl* buf);
// bmChainOf under the chain's latch, taken here (with no buffer latch
// held); null, with nothing latched, where bmChainOf gives null. The
// latch goes with bmUnlatchChainOf.
bmlru* bmLatchChainOf(dsmContext* ctx, bktbl* buf);
void bmUnlatchChainOf(dsmContext* ctx, const bmlru* chain);

// ---- changes, flushes, checkpoints (bmflush.cpp; bmFlushMasterblock in bmflush.h)

// bmMarkModified's whole way (the checks with their fatals, the first
// change of a buffer); bmMarkModified is inline, at the end of this file.
void bmMarkModifiedRest(dsmContext* ctx, QP buf, uint64_t notePosition);
void bmEncMarkModified(dsmContext* ctx, QP buf, uint64_t ignored);
// Writes a buffer, the log first; the caller holds the buffer's latch,
// which the write lets go and takes back.
void bmFlush(dsmContext* ctx, bktbl* buf, int writeFlags);
// The same for a buffer the caller holds exclusive without its latch (a
// handler that writes its block at once): the latch is taken for the write.
void bmFlushHeld(dsmContext* ctx, QP buf, int writeFlags);
void bmFlushx(dsmContext* ctx, int mode);
void bmLockDownMasterBlock(dsmContext* ctx);
int bmObjectFlush(dsmContext* ctx, int32_t area, int32_t object, int32_t objectType);
// Before an area's descriptors go: every buffer of its blocks written when
// changed (the log first) and taken out of the pool, off its hash chain with
// its block and extent forgotten, so that nothing points into the freed
// descriptors and no later lookup of the number finds the old blocks. 0, or
// the dbkey of a buffer a user holds (or the pool keeps fixed), which
// refuses the drop before any buffer goes.
int64_t bmAreaDrop(dsmContext* ctx, int32_t area);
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
// Ends the online backup: the queued buffers are freed, and the calling
// user, which must be the backup's (its disconnect, or a clean-up acting
// as the dead backup user), lets go every buffer grant it holds, MTL_MTX
// and the transaction-end lock.
void bmBackupClear(dsmContext* ctx);
// Releases the buffer lock a replication agent keeps over its buffers.
void bmReplLockRelease(dsmContext* ctx);
int bmchkbackup(dsmContext* ctx, int request, bktbl* buf, uint8_t* block);
void bmDumpBufferPool(dsmContext* ctx);
void bmDumpLRU(dsmContext* ctx, bmlru* chain);
void bmDumpBuffer(dsmContext* ctx, bktbl* buf);
void bmDumpBuffer2(dsmContext* ctx, bktbl* buf);
void encHexDumper(dsmContext* ctx, const uint8_t* address, int64_t length, int recordLength);

// ---- the quick share lock and release (inline) ------------------------------------
//
// A pool in this process's memory (dbcontext::bmHeads set by bmbufo) gives
// the common share lock of a resident block in a free buffer, and its
// release, without a call. Each checks what the whole way would check and
// leaves anything else to it untouched, so the results are the same:
//  - the lock reads the area's record bits from bmRecbitsSeen first, so
//    that the hash chain's head is two loads from the engine context, and
//    confirms them, the area number and the dbkey's bounds against the area
//    descriptor at the same time (the processor runs both in parallel);
//  - it grants a buffer on the shared LRU chain (no private chain, no
//    -znolru clock) to a caller whose buffer stack has room and counts the
//    skip countdown down as the whole way does: while skips are left the
//    buffer stays where it is; when the countdown ends (its last skip) or
//    starts again at 0 (the default of no skips) the buffer goes to the
//    most recently used end of its chain where the whole way would move it
//    (bmShareQuickMove; a buffer on no chain is left to the whole way);
//  - asked by level (BM_BYLEVEL, the optimistic descent of an index), it
//    shares a non-leaf block, as the whole way would, and locks a leaf for
//    intent as the whole way does (bmShareQuick by level takes the non-leaf
//    only);
//  - the release takes only the grant on top of the caller's stack of a
//    share-locked buffer, or of a buffer locked exclusive once, that nobody
//    waits for and whose block carries its dbkey in the first word of its
//    header (Type I, or a Type II dbkey of 31 bits).

// Moves a buffer the quick share lock granted to the most recently used end
// of its shared chain, as bmdolru does (bmlock.cpp; out of line, since most
// grants leave the buffer where it is).
void bmShareQuickMove(bmpool* pool, bktbl* b);

// The exclusive grant of a free resident buffer (bmExclQuick) checks, as
// the whole way does, the dbkey in the block's header (the first word only:
// a block that does not carry it there is left to the whole way), takes
// nothing while an online backup runs, names the caller the holder and
// counts an exclusive grant; the rest is the share grant's. The intent
// grant of a free resident buffer (a leaf asked by level, or BM_INTENT)
// makes the same checks, names the caller the holder and counts an intent
// grant: what the whole way does for it (bmLockDecision grants any request
// of a free buffer, step 14 sets the state and the holder).

// What the quick grant may give: a share lock (by level: of a non-leaf
// block only), by level a share lock of a non-leaf block or an intent lock
// of a leaf, an exclusive lock, an intent lock.
enum class BmQuick { Share, Level, Excl, Intent };

// The grant, or 0 for the whole way (nothing changed). `byLevel` applies
// to Share and Level only. Always inline: a call with its saved registers
// costs as much as the lookup itself.
template <BmQuick Kind>
[[gnu::always_inline]] inline QP bmQuickGrant(dsmContext* ctx, int32_t area, int64_t dbkey, uint8_t** block,
                                              bool byLevel) {
  constexpr bool Excl = Kind == BmQuick::Excl;
  dbcontext* const e = ctx->pdbcontext;
  usrctl* const self = ctx->pusrctl;
  if (!e || !self) return 0;
  const uint64_t* const heads = e->bmHeads;
  if (!heads) return 0;
  // Any area number gives a slot; one outside the table fails the check
  // below, and until then the walk only compares.
  const int rb = e->bmRecbitsSeen[uint32_t(area) & (DB_RECBITS_GUESSES - 1)];  // at most 63
  // The reciprocal gives the whole way's bucket for keys of 32 bits, and a
  // bucket within the table for any key: past 32 bits the walk may look in
  // another chain, where it misses, or meets the block's own buffer (a
  // buffer is on one chain only).
  const uint64_t blockNumber = uint64_t(dbkey) >> rb;
  const uint64_t key = blockNumber + uint32_t(area);
  const auto bucket = uint32_t((static_cast<unsigned __int128>(e->bmHashMagic * key) * e->bmHashSize) >> 64);
  const auto start = static_cast<int64_t>(blockNumber << rb);
  // A private QP is the control block's address (what the chains hold is
  // each buffer's qself).
  QP q = heads[bucket];
  for (;; q = reinterpret_cast<const bktbl*>(q)->bt_qhash) {
    if (!q) return 0;
    const bktbl* const c = reinterpret_cast<const bktbl*>(q);
    if (c->bt_dbkey == start && c->bt_area == area) break;
    if (c->bt_dbkey > start) return 0;
  }
  bktbl* const b = reinterpret_cast<bktbl*>(q);
  // The guess confirmed, and the whole way's step 2.
  const bkAreaTable* const t = e->pbkAreas;
  if (!t || uint32_t(area) - 1 >= uint32_t(t->highest)) return 0;
  const bkAreaDesc* const a = t->areas[area];
  // (A dbkey of block 0 needs no test: no hash chain holds block 0.)
  if (!a || a->recbits != rb || dbkey >= a->endDbkey) return 0;
  const dbshm* const pub = e->pdbpub;
  const int16_t depth = self->uc_bufStackDepth;
  const int32_t skip = b->bt_lruskip;
  // (A negative depth, of a damaged slot, is left to the whole way's push.)
  if (b->bt_state != BT_FREE || b->bt_qprivusr || !pub || pub->noLRU || self->uc_replAgent ||
      uint16_t(depth) >= BM_STACK_DEPTH)
    return 0;
  bool intent = Kind == BmQuick::Intent;
  if (byLevel) {
    // The level byte of the index header, second byte of the data part:
    // the whole way locks a leaf (not 0) for intent (levelRequest).
    const uint8_t* const blk = b->bt_pblk;
    size_t header = BKHDR_TYPE1_SIZE;
    if (a->version >= 2) {
      uint16_t hs;
      std::memcpy(&hs, blk + offsetof(bkBlockHeader, bkHeaderSize), 2);
      header = hs;
    }
    if (blk[header + 1] != 0) {
      if constexpr (Kind != BmQuick::Level) return 0;
      intent = true;
    }
  }
  // The view is made and cleared with the pool (bmpool.cpp): the hash
  // heads follow the pool's control.
  bmpool* const pool = reinterpret_cast<bmpool*>(reinterpret_cast<uintptr_t>(heads) - sizeof(bmpool));
  // A holder's grant: the whole way's backup and block checks (step 11, 14).
  const bool holder = Excl || intent;
  if (holder) {
    // The private road only: one process, no backup beside it.
    if (pool->bp_bkupactive) return 0;
    if (!pub->skipDbkeyCheck) {
      int32_t own;
      std::memcpy(&own, b->bt_pblk, 4);
      if (own != b->bt_dbkey || own < 0) return 0;
    }
  }
  int32_t left = skip - 1;  // the countdown after this grant
  bool move = false;
  if (skip <= 1) [[unlikely]] {
    // The countdown ends (1) or starts again (0); at 0 after this grant the
    // buffer moves, as the whole way moves it (bmChooseAndDoLRU, bmdolru),
    // unless it never does: an alternate chain whose order does not apply
    // yet, a fixed buffer.
    if (skip <= 0) left = b->bt_pool ? pub->lru2Skips : pub->lruSkips;
    if (left == 0 && !(b->bt_pool == 1 && pub->buf2Num > 0 && !pool->bp_altestablished) &&
        !(b->bt_flags & BT_FIXED)) {
      if (!b->bt_qlrunxt) return 0;  // on no chain: the whole way puts it on one
      move = true;
    }
  }
  // (Kept opaque so that the compiler does not pair the two counters' adds
  // in a vector register, which takes more instructions than it saves.)
  asm("" : "+r"(left));
  if (holder) b->bt_qcuruser = shmPtoQP(ctx, self);
  b->bt_state = Excl ? BT_EXCL : intent ? BT_INTENT : BT_SHARE;
  ++b->bt_usecnt;
  ++b->bt_lockcnt;
  b->bt_lruskip = left;
  if (move) [[unlikely]]
    bmShareQuickMove(pool, b);
  self->uc_bufStack[depth] = q;
  self->uc_bufStackDepth = static_cast<int16_t>(depth + 1);
  if constexpr (Excl) {
    ++self->uc_bmExclGrants;
    if (!e->privMemory) ++pool->bp_stats.exclGrants[b->bt_pool & 1];
  } else if (intent) {
    ++self->uc_bmIntentGrants;
    if (!e->privMemory) ++pool->bp_stats.intentGrants;
  } else {
    ++self->uc_bmShareGrants;
    if (!e->privMemory) ++pool->bp_stats.shareGrants[b->bt_pool & 1];
  }
  if (block) *block = b->bt_pblk;
  return q;
}

[[gnu::always_inline]] inline QP bmShareQuick(dsmContext* ctx, int32_t area, int64_t dbkey, uint8_t** block,
                                              bool byLevel = false) {
  return bmQuickGrant<BmQuick::Share>(ctx, area, dbkey, block, byLevel);
}

// An exclusive lock of a free resident block, or 0 for the whole way.
[[gnu::always_inline]] inline QP bmExclQuick(dsmContext* ctx, int32_t area, int64_t dbkey, uint8_t** block) {
  return bmQuickGrant<BmQuick::Excl>(ctx, area, dbkey, block, false);
}

// A lock by level (BM_BYLEVEL) of a free resident block: share of a
// non-leaf, intent of a leaf; or 0 for the whole way.
[[gnu::always_inline]] inline QP bmLevelQuick(dsmContext* ctx, int32_t area, int64_t dbkey, uint8_t** block) {
  return bmQuickGrant<BmQuick::Level>(ctx, area, dbkey, block, true);
}

// An intent lock of a free resident block, or 0 for the whole way.
[[gnu::always_inline]] inline QP bmIntentQuick(dsmContext* ctx, int32_t area, int64_t dbkey, uint8_t** block) {
  return bmQuickGrant<BmQuick::Intent>(ctx, area, dbkey, block, false);
}

// Share, intent or exclusive lock of a block: step 1 to 16 (bmlock.cpp).
[[gnu::always_inline]] inline QP bmLocateBuffer2(dsmContext* ctx, int32_t area, int64_t dbkey, int action,
                                                 uint8_t** block, uint8_t** data, int32_t* length) {
  if (ctx && !data && !length) {
    // The pool flags say only which pool a block not resident is read
    // into: a resident block is granted as without them.
    const int request = action & ~(BM_PRIMARY | BM_ALTERNATE);
    if (request == BM_SHARE || request == BM_BYLEVEL) {
      // One lookup either way: by level a leaf is locked for intent.
      if (const QP q = bmQuickGrant<BmQuick::Level>(ctx, area, dbkey, block, request == BM_BYLEVEL)) return q;
    } else if (request == BM_EXCL) {
      if (const QP q = bmExclQuick(ctx, area, dbkey, block)) return q;
    } else if (request == BM_INTENT) {
      if (const QP q = bmIntentQuick(ctx, area, dbkey, block)) return q;
    }
  }
  return bmLocateRest(ctx, area, dbkey, action, block, data, length);
}

// Releases one grant of the caller (fatal 1124, 1051, 3628 on the whole way).
[[gnu::always_inline]] inline void bmReleaseBuffer(dsmContext* ctx, QP q) {
  usrctl* const self = ctx ? ctx->pusrctl : nullptr;
  if (self && ((q - 1) >> 48) == 0 && !self->uc_replAgent) {  // a private QP, not 0
    // The top entry of a stack 1 to 32 deep (any other depth is the whole
    // way's to judge).
    const uint32_t top = uint32_t(self->uc_bufStackDepth - 1);
    bktbl* const b = reinterpret_cast<bktbl*>(q);
    // A share grant, or the only grant of an exclusive holder: the whole
    // way's release of either frees the buffer (the holder's name cleared,
    // as it clears it at any last release) with nobody to wake.
    const uint8_t state = b->bt_state;
    const int32_t uses = b->bt_usecnt;
    if (top < uint32_t(BM_STACK_DEPTH) && self->uc_bufStack[top] == q &&
        (state == BT_SHARE ? uses >= 1 : state == BT_EXCL && uses == 1) && !b->bt_qfstuser) {
      int32_t own;
      std::memcpy(&own, b->bt_pblk, 4);
      if (own == b->bt_dbkey && own >= 0) {
        self->uc_bufStack[top] = 0;
        self->uc_bufStackDepth = static_cast<int16_t>(top);
        const int32_t left = uses - 1;
        b->bt_usecnt = left;
        if (left == 0) {
          b->bt_state = BT_FREE;
          b->bt_qcuruser = 0;
        }
        return;
      }
    }
  }
  bmReleaseRest(ctx, q);
}

// Marks the block changed at note position `notePosition` (the log must
// hold that note before the block is written). A further change of a
// buffer already changed and held exclusively, whose block carries its
// dbkey, only counts and moves the position: redo and every run of changes
// to one block come here a note each, and the whole way's call and area
// lookups cost more than the rest.
[[gnu::always_inline]] inline void bmMarkModified(dsmContext* ctx, QP q, uint64_t notePosition) {
  dbcontext* const e = ctx ? ctx->pdbcontext : nullptr;
  bmpool* const pool = e ? static_cast<bmpool*>(e->pbmpool) : nullptr;
  if (pool && ((q - 1) >> 48) == 0) {  // a private QP, not 0
    bktbl* const b = reinterpret_cast<bktbl*>(q);
    int32_t own;
    std::memcpy(&own, b->bt_pblk, 4);
    if ((b->bt_flags & BK_CHANGED) && b->bt_state == BT_EXCL && own >= 0 && own == b->bt_dbkey) {
      ++pool->bp_stats.logicWrites[b->bt_pool & 1];
      ++b->bt_modcnt;
      if (notePosition > b->bt_notepos) b->bt_notepos = notePosition;  // see bmMarkModifiedRest
      ++pool->bp_stats.deferred;
      return;
    }
  }
  bmMarkModifiedRest(ctx, q, notePosition);
}

}  // namespace dak
