// Changed buffers, writes and checkpoints. The write-ahead rule: a buffer
// remembers the note counter of its last noted change (bt_notepos), and no write
// of it starts before the before-image log was forced up to that counter
// (rlbiflsh). A checkpoint marks every changed buffer; the next checkpoint
// writes what is still marked. The master block's buffer is fixed in the
// pool and never on an LRU chain.
#include "engine/storage/bmflush.h"

#include <sched.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "engine/env/latch.h"
#include "engine/log/rlbi.h"
#include "engine/storage/bkdw.h"
#include "engine/storage/bkmstr.h"
#include "engine/storage/bmint.h"
#include "engine/storage/mstrblk_format.h"

namespace dak {

namespace {

void forceLog(dsmContext* ctx, uint64_t note) {
  dbshm* pub = bkPub(ctx);
  if (pub && pub->integ && note != 0) rlbiflsh(ctx, static_cast<int64_t>(note));
}

// Step 5 of a write: a marked buffer is unmarked and leaves the checkpoint queue.
void unmark(dsmContext* ctx, bmpool* pool, bktbl* b) {
  if (!(b->bt_flags & BT_CHKPT)) return;
  b->bt_flags &= static_cast<uint8_t>(~BT_CHKPT);
  bmLatchQueue(ctx, &pool->bp_ckpq);
  if (pool->bp_ckpmarked > 0) --pool->bp_ckpmarked;
  ++pool->bp_ckphist[pool->bp_ckpnum & 7].ck_written;
  bmRemoveQ(ctx, &pool->bp_ckpq, b);
  bmUnlatchQueue(ctx, &pool->bp_ckpq);
}

// A write cut short by a fatal answer that an armed call returns (the
// process goes on): the buffer is no longer being written, and stays
// changed at its note, so that the next flush writes it. Left marked as
// being written, every checkpoint would pass it by and a clean close would
// leave its change out.
class WriteUnderWay {
 public:
  WriteUnderWay(dsmContext* ctx, bktbl* b) : ctx_(ctx), b_(b) {}
  ~WriteUnderWay() {
    if (!b_) return;
    bmLatchBuffer(ctx_, b_);
    b_->bt_flags &= static_cast<uint8_t>(~BT_WRITING);
    bmUnlatchBuffer(ctx_, b_);
  }
  WriteUnderWay(const WriteUnderWay&) = delete;
  WriteUnderWay& operator=(const WriteUnderWay&) = delete;
  void done() { b_ = nullptr; }

 private:
  dsmContext* ctx_;
  bktbl* b_;
};

// A write under a grant of the writer's own (checkpoint, object flush); the
// buffer latch is held.
void writeWithGrant(dsmContext* ctx, bmpool* pool, bktbl* b, int flags) {
  if (b->bt_state == BT_FREE) b->bt_state = BT_SHARE;
  ++b->bt_usecnt;
  bmPushBufferStack(ctx, b);
  bmFlush(ctx, b, flags);
  bmdecrement(ctx, pool, b);
}

}  // namespace

uint16_t bmMasterIncr(dsmContext* ctx) {
  dbcontext* e = bkDb(ctx);
  if (!e || !e->pmstrblk) return 0;
  return bmBlockIncr(reinterpret_cast<const uint8_t*>(e->pmstrblk));
}

void bmMarkModifiedRest(dsmContext* ctx, QP q, uint64_t note) {
  bmpool* pool = bmPoolHere(ctx);
  bktbl* b = bmB(ctx, q);
  // 1. only an exclusive holder changes a block (blocks 1 and 2 aside)
  if (b->bt_state != BT_EXCL && b->bt_dbkey > (int64_t{2} << bmRecbits(ctx, b->bt_area)))
    bmBufferFatal(ctx, b, "bmMarkModified", 3639, {b->bt_dbkey});
  // 2. the block must be the buffer's
  const int64_t found = bmBlockDbkey(ctx, b);
  if (found != b->bt_dbkey) {
    bkMsgn(ctx, 4231, {b->bt_dbkey});
    bmBufferFatal(ctx, b, "bmMarkModified", 1124, {found, b->bt_dbkey, b->bt_area});
  }
  // 3.
  ++pool->bp_stats.logicWrites[b->bt_pool & 1];
  ++b->bt_modcnt;
  // Only forward: a change that writes no note of its own (0: redo, an
  // extension's object-block total, a direct master-block change) leaves
  // the block waiting for the notes of its earlier changes.
  if (note > b->bt_notepos) b->bt_notepos = note;
  // 4.
  if ((b->bt_flags & BK_CHANGED) && !(b->bt_flags & BT_WRITING)) {
    ++pool->bp_stats.deferred;
    return;
  }
  // A write under way (a checkpoint's or an object flush's, which write
  // blocks others hold) keeps the buffer changed when it finds bt_modcnt
  // moved at its end, under the latch: taken here, so that this change is
  // counted before that end looks, or finds the flag cleared by it.
  bmLatchBuffer(ctx, b);
  if (b->bt_flags & BK_CHANGED) {
    bmUnlatchBuffer(ctx, b);
    ++pool->bp_stats.deferred;
    return;
  }
  b->bt_flags |= BK_CHANGED;
  bmSetBlockIncr(b->bt_pblk, bmMasterIncr(ctx));
  // Counted before the latch goes: a writer that sees the flag must find
  // the count raised, or its lowering would be lost at 0.
  bmCountUp(pool->bp_modbufs);
  bmUnlatchBuffer(ctx, b);
}

void bmEncMarkModified(dsmContext* ctx, QP q, uint64_t) {
  bmpool* pool = bmPoolHere(ctx);
  bktbl* b = bmB(ctx, q);
  if ((b->bt_flags & BK_CHANGED) && !(b->bt_flags & BT_WRITING)) return;
  bmLatchBuffer(ctx, b);
  if (b->bt_flags & BK_CHANGED) {
    ++b->bt_modcnt;  // the write under way leaves it changed (see above)
    bmUnlatchBuffer(ctx, b);
    return;
  }
  ++pool->bp_stats.logicWrites[b->bt_pool & 1];
  ++b->bt_modcnt;
  b->bt_flags |= BK_CHANGED;
  bmSetBlockIncr(b->bt_pblk, bmMasterIncr(ctx));
  bmCountUp(pool->bp_modbufs);  // under the latch, as above
  bmUnlatchBuffer(ctx, b);
}

void bmFlush(dsmContext* ctx, bktbl* b, int flags) {
  bmpool* pool = bmPoolHere(ctx);
  // 1, 2. the log first
  // The caller holds the buffer latch: it is let go for the write (the
  // writing flag and the caller's grant keep the buffer) and held again.
  const uint64_t note = b->bt_notepos;
  // The changes counted so far: one counted during the write (its holder's,
  // when the writer is not the holder) may not be in the image written.
  const uint16_t changes = b->bt_modcnt;
  b->bt_flags |= BT_WRITING;
  bmUnlatchBuffer(ctx, b);
  WriteUnderWay writing(ctx, b);
  forceLog(ctx, note);
  // 3. the block; the block layer refuses a write of a block marked changed
  // only on reads, so the changed flag stays set until the write is done.
  bkWrite(ctx, b, flags);
  writing.done();
  b->bt_qxtn = bmQ(ctx, b->bt_qftbl);
  // 4. a buffer the LRU search handed to the page writers comes back first
  if (!b->bt_qlrunxt && !(b->bt_flags & BT_FIXED) && b->bt_ftype == BKDATA) {
    if (bmlru* chain = bmLatchChainOf(ctx, b)) {
      bmEnqLru(ctx, chain, b, b->bt_pool, 0);
      bmUnlatchChainOf(ctx, chain);
    }
  }
  // 5, 6.
  bmLatchBuffer(ctx, b);
  unmark(ctx, pool, b);
  ++b->bt_wrtcnt;
  b->bt_flags &= static_cast<uint8_t>(~BT_WRITING);
  // Changed again meanwhile: it stays changed, waiting for that change's note.
  if (b->bt_modcnt != changes) return;
  b->bt_notepos = 0;
  b->bt_flags &= static_cast<uint8_t>(~BK_CHANGED);
  bmCountDown(pool->bp_modbufs);
}

void bmFlushHeld(dsmContext* ctx, QP q, int flags) {
  bktbl* b = bmB(ctx, q);
  bmLatchBuffer(ctx, b);
  bmFlush(ctx, b, flags);
  bmUnlatchBuffer(ctx, b);
}

void bmFlushx(dsmContext* ctx, int mode) {
  bmpool* pool = bmPoolHere(ctx);
  dbshm* pub = bkPub(ctx);
  if (!pool) return;
  // 1. the whole log, and no note after it until the walk is done: the
  // walk clears every buffer's position and writes blocks others hold.
  const latHoldUnlessHeld notesStopped(ctx, MTL_MTX);
  if (pub && pub->integ) rlbiflsh(ctx, -1);
  // 2. a new history entry
  const int32_t now = static_cast<int32_t>(std::time(nullptr));
  bmLatchQueue(ctx, &pool->bp_ckpq);
  bmckp& cur = pool->bp_ckphist[pool->bp_ckpnum & 7];
  if (cur.ck_end == 0) cur.ck_end = now;
  cur.ck_flush = pool->bp_ckpmarked;
  ++pool->bp_ckpnum;
  bmckp& next = pool->bp_ckphist[pool->bp_ckpnum & 7];
  next = bmckp{};
  next.ck_begin = now;
  next.ck_dirty = bmCount(pool->bp_modbufs);
  bmUnlatchQueue(ctx, &pool->bp_ckpq);
  // 3. write what the last checkpoint left marked (all with mode 1), mark
  // the rest; each buffer under its latch. On the private road the writes
  // go in batches whose images reach the double-write file with one flush.
  const bool batching = bkdwBatching(ctx);
  // Only data blocks are staged: a batch sized for the largest block the
  // pool knows (the logs' included) would take several flushes of the file
  // where one does.
  const size_t room = batching ? bkdwBatchRoom(pub && pub->blockSize > 0 ? pub->blockSize : pool->bp_maxblksize) : 0;
  std::vector<bktbl*> batch;
  // Unstaged however the batch ends: a write cut short by an armed call's
  // fatal answer leaves images behind that later writes of the same
  // blocks, changed meanwhile, would take for their own.
  struct Unstage {
    dsmContext* ctx;
    ~Unstage() { bkdwUnstage(ctx); }
  };
  auto writeBatch = [&] {
    bkdwStage(ctx, batch.data(), batch.size());
    const Unstage unstage{ctx};
    for (bktbl* b : batch) {
      bmLatchBuffer(ctx, b);
      if ((b->bt_flags & BK_CHANGED) && !(b->bt_flags & BT_WRITING)) {
        ++pool->bp_stats.ckpWrites;
        writeWithGrant(ctx, pool, b, 1);
      }
      bmUnlatchBuffer(ctx, b);
    }
    batch.clear();
  };
  bmForEachBuffer(ctx, pool, [&](bktbl* b) {
    bmLatchBuffer(ctx, b);
    b->bt_notepos = 0;  // the whole log is on disk
    if (!(b->bt_flags & BK_CHANGED) || (b->bt_flags & BT_WRITING)) {
      bmUnlatchBuffer(ctx, b);
      return;
    }
    if (((b->bt_flags & BT_CHKPT) || mode == 1) && batching && b->bt_ftype == BKDATA) {
      batch.push_back(b);
      bmUnlatchBuffer(ctx, b);
      if (batch.size() >= room) writeBatch();
      return;
    }
    if ((b->bt_flags & BT_CHKPT) || mode == 1) {
      ++pool->bp_stats.ckpWrites;
      writeWithGrant(ctx, pool, b, 1);
    } else {
      ++pool->bp_stats.ckpMarks;
      bmLatchQueue(ctx, &pool->bp_ckpq);
      if (pool->bp_numapws > 0) bmEnqueue(ctx, &pool->bp_ckpq, b);
      b->bt_flags |= BT_CHKPT;
      ++pool->bp_ckpmarked;
      bmUnlatchQueue(ctx, &pool->bp_ckpq);
    }
    bmUnlatchBuffer(ctx, b);
  });
  if (!batch.empty()) writeBatch();
  // 4.
  bmLatchQueue(ctx, &pool->bp_ckpq);
  next.ck_marked = pool->bp_ckpmarked;
  bmUnlatchQueue(ctx, &pool->bp_ckpq);
}

int bmFlushMasterblock(dsmContext* ctx) {
  dbcontext* e = bkDb(ctx);
  dbshm* pub = bkPub(ctx);
  bmpool* pool = bmPoolHere(ctx);
  if (!e || !e->pmstrblk) return -1;
  if (!pool || !pub || !pub->qmstrbuf) {
    // No pool holds the master block (an offline command before the
    // environment open): the context's copy is written as it is.
    if (!e->pdbname) return -1;
    return bkWriteMasterBlock(ctx, e->pdbname, e->pmstrblk) == BKMB_OK ? 0 : -1;
  }
  bktbl* b = bmB(ctx, pub->qmstrbuf);
  ++pool->bp_stats.mstrWrites;
  bmLatchBuffer(ctx, b);
  if (b->bt_state == BT_FREE) b->bt_state = BT_SHARE;
  ++b->bt_usecnt;
  bmPushBufferStack(ctx, b);
  b->bt_flags |= BT_WRITING;
  const uint64_t note = b->bt_notepos;
  bmUnlatchBuffer(ctx, b);
  WriteUnderWay writing(ctx, b);
  forceLog(ctx, note);
  bkWrite(ctx, b, 130);  // 0, or the call has ended
  writing.done();
  bmLatchBuffer(ctx, b);
  unmark(ctx, pool, b);
  ++b->bt_wrtcnt;
  b->bt_notepos = 0;
  b->bt_flags &= static_cast<uint8_t>(~BT_WRITING);
  if (b->bt_flags & BK_CHANGED) {
    b->bt_flags &= static_cast<uint8_t>(~BK_CHANGED);
    bmCountDown(pool->bp_modbufs);
  }
  bmdecrement(ctx, pool, b);
  bmUnlatchBuffer(ctx, b);
  return 0;
}

void bmLockDownMasterBlock(dsmContext* ctx) {
  dbcontext* e = bkDb(ctx);
  dbshm* pub = bkPub(ctx);
  bmpool* pool = bmPoolHere(ctx);
  bkAreaDesc* a = bmArea(ctx, DSMAREA_SCHEMA);
  if (!e || !pub || !pool || !a) return;
  uint8_t* block = nullptr;
  const QP q = bmLocateBuffer2(ctx, DSMAREA_SCHEMA, int64_t{1} << a->recbits, BM_SHARE, &block, nullptr, nullptr);
  if (!q) return;
  bktbl* b = bmB(ctx, q);
  pub->qmstrbuf = q;
  e->pmstrblk = reinterpret_cast<MSTRBLK*>(block);
  bmLatchBuffer(ctx, b);
  b->bt_flags |= BT_FIXED;
  bmUnlatchBuffer(ctx, b);
  if (bmlru* chain = bmLatchChainOf(ctx, b)) {
    bmDeqLru(ctx, chain, b);
    bmUnlatchChainOf(ctx, chain);
  }
  bmReleaseBuffer(ctx, q);
  bkFixMasterBlock(ctx, e->pmstrblk);
}

int bmObjectFlush(dsmContext* ctx, int32_t area, int32_t object, int32_t objectType) {
  bmpool* pool = bmPoolHere(ctx);
  bkAreaDesc* a = bmArea(ctx, area);
  if (!pool) return -1;
  if (objectType != 9 && (!a || a->version < 2)) return -1;
  // The blocks written may be held by users in the middle of a change: its
  // note is in the log, the block changed, the buffer's position not yet
  // moved to it. Notes wait for MTL_MTX; held through the walk, after a
  // force of the whole log, every change an image carries has its note on
  // disk, as in a checkpoint.
  const latHoldUnlessHeld notesStopped(ctx, MTL_MTX);
  dbshm* pub = bkPub(ctx);
  if (pub && pub->integ) rlbiflsh(ctx, -1);
  bmForEachBuffer(ctx, pool, [&](bktbl* b) {
    bmLatchBuffer(ctx, b);
    bool write = b->bt_area == area && (b->bt_flags & BK_CHANGED) && !(b->bt_flags & BT_WRITING);
    if (write && objectType != 9) {
      uint16_t id, type;
      std::memcpy(&id, b->bt_pblk + offsetof(bkBlockHeader, objectId), 2);
      std::memcpy(&type, b->bt_pblk + offsetof(bkBlockHeader, objectType), 2);
      write = id == uint16_t(object) && type == uint16_t(objectType);
    }
    if (write) writeWithGrant(ctx, pool, b, 1);
    bmUnlatchBuffer(ctx, b);
  });
  return 0;
}

namespace {

// The buffers holding a block of `area`, each under its latch: `fn` gets
// the buffer once no write of it is under way (a page writer's ends by
// itself) and gives back false to stop the walk.
template <class F>
void forAreaBuffers(dsmContext* ctx, bmpool* pool, int32_t area, F fn) {
  bmForEachBuffer(ctx, pool, [&](bktbl* b) {
    if (b->bt_area != area) return true;
    bmLatchBuffer(ctx, b);
    while ((b->bt_flags & BT_WRITING) && b->bt_area == area) {
      bmUnlatchBuffer(ctx, b);
      ::sched_yield();
      bmLatchBuffer(ctx, b);
    }
    const bool more = b->bt_area != area || fn(b);
    bmUnlatchBuffer(ctx, b);
    return more;
  });
}

}  // namespace

int64_t bmAreaDrop(dsmContext* ctx, int32_t area) {
  bmpool* pool = bmPoolHere(ctx);
  if (!pool || area <= 0) return 0;
  int64_t held = 0;
  const auto inUse = [&](bktbl* b) {
    if (b->bt_usecnt > 0 || (b->bt_flags & BT_FIXED)) held = b->bt_dbkey;
    return held == 0;
  };
  // Refused before a buffer goes.
  forAreaBuffers(ctx, pool, area, inUse);
  if (held) return held;
  forAreaBuffers(ctx, pool, area, [&](bktbl* b) {
    if (!inUse(b)) return false;
    // The log up to its note first, as for every write.
    if (b->bt_flags & BK_CHANGED) writeWithGrant(ctx, pool, b, 1);
    if (b->bt_flags & BK_CHANGED) {
      held = b->bt_dbkey;
      return false;
    }
    bmHashRemove(ctx, b);
    b->bt_dbkey = 0;
    b->bt_area = 0;
    b->bt_qftbl = nullptr;
    b->bt_qxtn = 0;
    return true;
  });
  return held;
}

int bmControlBlockFlush(dsmContext* ctx, void*, bktbl* b, int flags) {
  bmpool* pool = bmPoolHere(ctx);
  bmLatchBuffer(ctx, b);
  if (!(b->bt_flags & BK_CHANGED) || (b->bt_flags & BT_WRITING) || b->bt_state > BT_INTENT) {
    bmUnlatchBuffer(ctx, b);
    return 0;
  }
  writeWithGrant(ctx, pool, b, flags);
  bmUnlatchBuffer(ctx, b);
  return 1;
}

namespace {

constexpr int kMsgDamagedQueue = 17835;

// A queue is changed under its latch; a user that died inside a change
// (its latch given up by its clean-up) can leave the head on no queue, or
// without the back link to the tail that an enqueue follows. Such a queue
// is not followed: every buffer's link to it is cleared, by one walk of the
// pool's buffers, the queue is empty, said once (17835) with the database
// down for crash recovery. Called under the queue's latch.
void emptyDamagedQueue(dsmContext* ctx, bmque* queue, const bktbl* at) {
  bmpool* pool = bmPoolHere(ctx);
  const int n = queue->qu_num;
  if (pool) bmForEachBuffer(ctx, pool, [n](bktbl* b) { b->bt_qlink[n][0] = b->bt_qlink[n][1] = 0; });
  queue->qu_qhead = 0;
  queue->qu_count = 0;
  bmEmergency(ctx);
  bkMsgn(ctx, kMsgDamagedQueue, {n, at->bt_dbkey, at->bt_area});
}

}  // namespace

void bmEnqueue(dsmContext* ctx, bmque* queue, bktbl* b) {
  const int n = queue->qu_num;
  bmLatchQueue(ctx, queue);
  if (b->bt_qlink[n][0]) {
    bmUnlatchQueue(ctx, queue);
    return;
  }
  if (queue->qu_qhead) {
    // The head on the queue, its back link naming the tail, whose link
    // comes back to the head: else the queue starts again with b.
    const auto* head = static_cast<const bktbl*>(bmRecordAt(ctx, queue->qu_qhead, sizeof(bktbl), alignof(bktbl)));
    const auto* tail = head && head->bt_qlink[n][0]
                           ? static_cast<const bktbl*>(bmRecordAt(ctx, head->bt_qlink[n][1], sizeof(bktbl), alignof(bktbl)))
                           : nullptr;
    if (!tail || tail->bt_qlink[n][0] != queue->qu_qhead) emptyDamagedQueue(ctx, queue, head ? head : b);
  }
  if (!queue->qu_qhead) {
    queue->qu_qhead = b->qself;
    b->bt_qlink[n][0] = b->bt_qlink[n][1] = b->qself;
  } else {
    bktbl* head = bmB(ctx, queue->qu_qhead);
    bktbl* tail = bmB(ctx, head->bt_qlink[n][1]);
    b->bt_qlink[n][0] = head->qself;
    b->bt_qlink[n][1] = tail->qself;
    tail->bt_qlink[n][0] = b->qself;
    head->bt_qlink[n][1] = b->qself;
  }
  ++queue->qu_count;
  bmUnlatchQueue(ctx, queue);
}

void bmRemoveQ(dsmContext* ctx, bmque* queue, bktbl* b) {
  const int n = queue->qu_num;
  bmLatchQueue(ctx, queue);
  if (!b->bt_qlink[n][0]) {
    // On no queue; the head so is a queue cut short, which a drain taking
    // its head off would meet again and again.
    if (queue->qu_qhead == b->qself) emptyDamagedQueue(ctx, queue, b);
    bmUnlatchQueue(ctx, queue);
    return;
  }
  if (b->bt_qlink[n][0] == b->qself) {
    queue->qu_qhead = 0;
  } else {
    bmB(ctx, b->bt_qlink[n][1])->bt_qlink[n][0] = b->bt_qlink[n][0];
    bmB(ctx, b->bt_qlink[n][0])->bt_qlink[n][1] = b->bt_qlink[n][1];
    if (queue->qu_qhead == b->qself) queue->qu_qhead = b->bt_qlink[n][0];
  }
  b->bt_qlink[n][0] = b->bt_qlink[n][1] = 0;
  if (queue->qu_count > 0) --queue->qu_count;
  bmUnlatchQueue(ctx, queue);
}

}  // namespace dak
