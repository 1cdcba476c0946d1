// Internal to the buffer pool's files: reaching the pool, its buffers, the
// area of a buffer and the current user from a context, and the fatal end
// that every inconsistency takes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "engine/env/shmseg.h"
#include "engine/storage/bkctx.h"
#include "engine/storage/bkmsg.h"
#include "engine/storage/bmpool.h"

namespace dak {

// bt_flags of a pool buffer whose block memory is all zero because no
// block was ever put in it (set when the pool gives it memory, cleared by
// its first read-in, bmrdnew). The dump shows bits 1 to 64 only.
inline constexpr uint8_t BT_BLANK = 0x80;
// The buffer that this thread's last read-in for BM_FORMAT took blank, 0
// none: bmLocateFormatCleared clears it before its lock and reads it after.
extern thread_local QP bmFormatBlank;

// A context without a segment table runs privately: every address is its
// own QP, as shmPtoQP answers, without the call.
inline QP bmQ(dsmContext* ctx, const void* p) {
  const dbcontext* e = ctx ? static_cast<const dbcontext*>(ctx->pdbcontext) : nullptr;
  if (e && !e->pshmsegctl) return reinterpret_cast<uintptr_t>(p);
  return shmPtoQP(ctx, p);
}

inline bktbl* bmB(dsmContext* ctx, QP q) { return bmP<bktbl>(ctx, q); }
inline usrctl* bmU(dsmContext* ctx, QP q) { return bmP<usrctl>(ctx, q); }

// bmPoolOf without the call, for the lookup and release paths.
inline bmpool* bmPoolHere(dsmContext* ctx) {
  dbcontext* e = bkDb(ctx);
  return e ? static_cast<bmpool*>(e->pbmpool) : nullptr;
}

inline usrctl* bmMe(dsmContext* ctx) { return ctx ? ctx->pusrctl : nullptr; }
inline QP bmMeQ(dsmContext* ctx) { return bmQ(ctx, bmMe(ctx)); }

// The area descriptor of area n, or null.
inline bkAreaDesc* bmArea(dsmContext* ctx, int32_t n) {
  dbcontext* e = bkDb(ctx);
  return bmAreaIn(e ? e->pbkAreas : nullptr, n);
}

inline int bmRecbits(dsmContext* ctx, int32_t area) {
  bkAreaDesc* a = bmArea(ctx, area);
  return a ? a->recbits : 0;
}

// The block's own dbkey as its header carries it.
inline int64_t bmBlockDbkey(dsmContext* ctx, const bktbl* b) {
  bkAreaDesc* a = bmArea(ctx, b->bt_area);
  return bkBlockDbkey(b->bt_pblk, a && a->version > 1);
}

// The shutdown state becomes 2 (every process stops; the next open recovers).
inline void bmEmergency(dsmContext* ctx) { bkSetAbnormalShutdown(ctx); }

// Sets the shutdown state to 2, then ends with numbered fatal `number`.
[[noreturn]] inline void bmFatal(dsmContext* ctx, int number, MsgArgs args = {}) {
  bmEmergency(ctx);
  bkFatalMsgn(ctx, number, args);
}
// The same with an inline "%G" text.
[[noreturn]] void bmFatalText(dsmContext* ctx, const char* format, MsgArgs args = {});

// A block's backup counter (bk_incr) and its stamp.
inline uint16_t bmBlockIncr(const uint8_t* block) {
  uint16_t v;
  std::memcpy(&v, block + offsetof(bkBlockHeader, bk_incr), 2);
  return v;
}
inline void bmSetBlockIncr(uint8_t* block, uint16_t v) {
  std::memcpy(block + offsetof(bkBlockHeader, bk_incr), &v, 2);
}

// The database's current backup counter (the master block's bk_incr).
uint16_t bmMasterIncr(dsmContext* ctx);

// Whether an online backup runs, read without the backup latch (MTL_BFP):
// the lock paths read it only to skip the hold check, which reads it again
// under that latch. Its writes (the backup's start and end) are made under
// the latch, each as one store. Why this read suffices: README.md, "Online
// backup".
static_assert(offsetof(bmpool, bp_bkupactive) % std::atomic_ref<uint16_t>::required_alignment == 0);
inline bool bmBackupRuns(const bmpool* pool) {
  return std::atomic_ref<uint16_t>(const_cast<bmpool*>(pool)->bp_bkupactive).load(std::memory_order_relaxed) != 0;
}
inline void bmBackupRunsSet(bmpool* pool, bool runs) {
  std::atomic_ref<uint16_t>(pool->bp_bkupactive).store(runs ? 1 : 0, std::memory_order_relaxed);
}
// Test seam, in builds that carry the tests only: when set, called by the
// whole way's exclusive and intent grants that found no backup running,
// between that read and the grant, the buffer's latch held.
extern void (*bmHolderGrantSeam)(dsmContext* ctx, bktbl* b);
// Test seam, as above: when set, called by bmbufAllocate between raising
// the pool's count and publishing the new buffers at the chain's front.
extern void (*bmGrowSeam)(dsmContext* ctx);

// Each buffer of the pool's chain of all buffers, from the first: no more
// than the pool counts, and never round again to the first (a damaged
// link). `fn(b)` may give back false to stop the walk.
// (The first is read before the count: bmbufAllocate publishes it last.)
static_assert(offsetof(bmpool, bp_qfirst) % std::atomic_ref<QP>::required_alignment == 0);
template <class F>
inline void bmForEachBuffer(dsmContext* ctx, const bmpool* pool, F fn) {
  int32_t n = 0;
  const QP first = std::atomic_ref<QP>(const_cast<bmpool*>(pool)->bp_qfirst).load(std::memory_order_acquire);
  for (QP q = first; q && n < pool->bp_totbufs; ++n) {
    bktbl* b = bmB(ctx, q);
    if constexpr (std::is_void_v<decltype(fn(b))>) {
      fn(b);
    } else if (!fn(b)) {
      return;
    }
    q = b->bt_qnext;
    if (q == first) return;
  }
}

// Whether `user`'s buffer stack, `depth` entries deep, may be released as
// it stands (bmpool.cpp): a depth the stack holds, every entry a buffer of
// the pool with a grant for it, none another user's exclusive, being-read
// or (unless `backupHolds`) backup-held buffer. The slot of a user that
// died may be half written.
bool bmBufferStackSound(dsmContext* ctx, bmpool* pool, const usrctl* user, int depth, bool backupHolds);

// Whether q names a user-control slot of the table (at a slot's start,
// inside the table); without a slot table (a pool in the process's own
// memory) any q but 0 is taken as it is. A link read from another user's
// slot, which may be half written, is followed only so.
bool bmNamesUserSlot(dsmContext* ctx, QP q);

// The clean-up of a user that died inside a read-in (b being read, named
// its reader's, on that user's stack, the context acting as that user):
// a changed victim keeps its old block and change and drops the grant; any
// other image, whole or half read, leaves the hash chain and the buffer
// empty. Either way whoever waits for the buffer is woken to look again.
void bmReadInAbandon(dsmContext* ctx, bktbl* b);
// Takes b off its hash chain when it is there (a buffer holding a block).
void bmHashTakeOff(dsmContext* ctx, bktbl* b);

// Pool counts that processes change under different latches, or under none
// (the changed buffers, under each buffer's own; the used buffers, under two
// hash chains'; the page writers): each step is one atomic operation, since
// a plain add by two processes at once would lose one of them.
static_assert(offsetof(bmpool, bp_modbufs) % std::atomic_ref<int64_t>::required_alignment == 0);
static_assert(offsetof(bmpool, bp_usedbufs) % std::atomic_ref<int32_t>::required_alignment == 0);
static_assert(offsetof(bmpool, bp_numapws) % std::atomic_ref<int16_t>::required_alignment == 0);
template <class T>
inline T bmCount(T& count) {
  return std::atomic_ref<T>(count).load(std::memory_order_relaxed);
}
template <class T>
inline void bmCountUp(T& count) {
  std::atomic_ref<T>(count).fetch_add(1, std::memory_order_relaxed);
}
// Never below 0.
template <class T>
inline void bmCountDown(T& count) {
  std::atomic_ref<T> n(count);
  T v = n.load(std::memory_order_relaxed);
  while (v > 0 && !n.compare_exchange_weak(v, static_cast<T>(v - 1), std::memory_order_relaxed)) {
  }
}

inline bool bmPrivate(dsmContext* ctx) {
  dbcontext* e = bkDb(ctx);
  return e && e->privMemory;
}

// The shared road: latches are taken only when the environment is shared
// (not private memory, and a latch area exists). Everything below returns at
// once otherwise (bmlatch.cpp).
inline bool bmLatched(dsmContext* ctx) {
  dbcontext* e = bkDb(ctx);
  return e && !e->privMemory && e->plattbl;
}

// The record of `size` bytes (aligned to `align`) at q, when q may be read
// as one: on the shared road only inside a registered segment, where the
// pool's store lives; a pool in the process's own memory takes any q but 0
// as it is. Null otherwise. For links read from another user's record
// (`bmRecordAt`); a walk of many links takes the road and the segment table
// once (`bmRecordView`).
class bmRecordView {
 public:
  explicit bmRecordView(dsmContext* ctx)
      : ctx_(ctx), latched_(bmLatched(ctx)), table_(latched_ ? shmSegTableOf(ctx) : nullptr) {}
  const void* at(QP q, size_t size, size_t align) const {
    if (!latched_) return q ? bmP<void>(ctx_, q) : nullptr;
    const shmSegmentTable* t = table_;
    const uint64_t slot = q >> 48;
    const uint64_t offset = q & ((uint64_t{1} << 48) - 1);
    if (!t || slot <= uint64_t(kShmHighSlots) || slot >= uint64_t(kShmSlots) || slot >= uint64_t(t->nextSlot) ||
        !t->base[slot])
      return nullptr;
    if (offset % align != 0 || offset > t->size[slot] || t->size[slot] - offset < size) return nullptr;
    return bmP<void>(ctx_, q);
  }

 private:
  dsmContext* ctx_;
  bool latched_;
  const shmSegmentTable* table_;
};
inline const void* bmRecordAt(dsmContext* ctx, QP q, size_t size, size_t align) {
  return bmRecordView(ctx).at(q, size, align);
}

// The latches' shared-road halves (bmlatch.cpp), called only when
// bmLatched: the private road's helpers below cost a test, not a call.
void bmLatchBufferOn(dsmContext* ctx, bktbl* b);
void bmUnlatchBufferOn(dsmContext* ctx, bktbl* b);
void bmLatchHashOn(dsmContext* ctx, int32_t bucket);
void bmUnlatchHashOn(dsmContext* ctx, int32_t bucket);
void bmLatchHash2On(dsmContext* ctx, int32_t a, int32_t b);
void bmUnlatchHash2On(dsmContext* ctx, int32_t a, int32_t b);
void bmLatchQueueOn(dsmContext* ctx, const bmque* queue);
void bmUnlatchQueueOn(dsmContext* ctx, const bmque* queue);
void bmLatchChainOn(dsmContext* ctx, const bmlru* chain);
void bmUnlatchChainOn(dsmContext* ctx, const bmlru* chain);

// A buffer's latch: its own word with object latches, else latch bt_latchno.
inline void bmLatchBuffer(dsmContext* ctx, bktbl* b) {
  if (bmLatched(ctx)) bmLatchBufferOn(ctx, b);
}
inline void bmUnlatchBuffer(dsmContext* ctx, bktbl* b) {
  if (bmLatched(ctx)) bmUnlatchBufferOn(ctx, b);
}
// A hash chain's latch: word bucket mod 256 with object latches, else MTL_BHT.
inline void bmLatchHash(dsmContext* ctx, int32_t bucket) {
  if (bmLatched(ctx)) bmLatchHashOn(ctx, bucket);
}
inline void bmUnlatchHash(dsmContext* ctx, int32_t bucket) {
  if (bmLatched(ctx)) bmUnlatchHashOn(ctx, bucket);
}
// Two chains' latches (bmrehash): the lower word first, a shared word once.
inline void bmLatchHash2(dsmContext* ctx, int32_t a, int32_t b) {
  if (bmLatched(ctx)) bmLatchHash2On(ctx, a, b);
}
inline void bmUnlatchHash2(dsmContext* ctx, int32_t a, int32_t b) {
  if (bmLatched(ctx)) bmUnlatchHash2On(ctx, a, b);
}
// A queue's latch (qu_latch; none when 0). bmEnqueue and bmRemoveQ take it
// themselves; a caller that needs more under it takes it around them (a
// holder's re-take only counts).
inline void bmLatchQueue(dsmContext* ctx, const bmque* queue) {
  if (bmLatched(ctx)) bmLatchQueueOn(ctx, queue);
}
inline void bmUnlatchQueue(dsmContext* ctx, const bmque* queue) {
  if (bmLatched(ctx)) bmUnlatchQueueOn(ctx, queue);
}
// An LRU chain's latch (lr_latch; none when 0).
inline void bmLatchChain(dsmContext* ctx, const bmlru* chain) {
  if (bmLatched(ctx)) bmLatchChainOn(ctx, chain);
}
inline void bmUnlatchChain(dsmContext* ctx, const bmlru* chain) {
  if (bmLatched(ctx)) bmUnlatchChainOn(ctx, chain);
}

}  // namespace dak
