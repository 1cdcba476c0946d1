// The pool's services for an online backup and its diagnostic dumps.
//
// Online backup: while a backup copies an area in block order, an updater
// that wants a block the backup has not reached yet, and that has not
// changed since the backup began, is made to wait: the buffer is held
// (BT_BACKUP) and queued on the backup queue, and bmBackupNext hands it to
// the backup before the next block in order. The hold lasts until the
// backup releases the buffer, whatever share holders come and go meanwhile.
//
// Dumps: the pool, an LRU chain or one buffer and its block, to the
// database log, one "%L%s" line each.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "engine/env/latch.h"
#include "engine/env/usrctl.h"
#include "engine/log/rltxe.h"
#include "engine/storage/bmint.h"
#include "engine/storage/mstrblk_format.h"

namespace dak {

namespace {

// One dump line. The lines of the pool and chain dumps are up to 110
// characters, so they are formatted in a buffer that holds them whole.
template <class... A>
void line(dsmContext* ctx, const char* format, A... args) {
  char text[160];
  std::snprintf(text, sizeof text, format, args...);
  bkMsgd(ctx, "%L%s", {text});
}

// Lines of 16 bytes: "%04x:  " and the bytes in pairs; a record boundary
// inside a line ends it and goes on in a new line under the same offset.
void hexLines(dsmContext* ctx, const uint8_t* p, int64_t recordLength, int64_t records) {
  if (recordLength <= 0 || records <= 0 || !p) return;
  const int64_t total = recordLength * records;
  for (int64_t off = 0; off < total; off += 16) {
    std::string text;
    char head[32];
    std::snprintf(head, sizeof head, "%04llx:  ", static_cast<unsigned long long>(off));
    text = head;
    for (int i = 0; i < 16 && off + i < total; ++i) {
      if (i > 0 && (off + i) % recordLength == 0) {
        bkMsgd(ctx, "%L%s", {text.c_str()});
        text = head;
        for (int k = 0; k < i; ++k) text += (k % 2) ? "   " : "  ";
      }
      char byte[4];
      std::snprintf(byte, sizeof byte, "%02x", p[off + i]);
      text += byte;
      if (i % 2) text += ' ';
    }
    bkMsgd(ctx, "%L%s", {text.c_str()});
  }
}

}  // namespace

// The backup's fields of the pool (active, area, base counter) and its
// queue are read and changed under the backup latch (MTL_BFP). A buffer's
// latch may be held when it is asked for, never asked for under it.

int bmBackupOnline(dsmContext* ctx, uint16_t baseCounter) {
  bmpool* pool = bmPoolOf(ctx);
  if (!pool) return 1;
  const latHoldUnlessHeld backup(ctx, MTL_BFP);
  if (bmBackupRuns(pool)) return 1;
  pool->bp_bkupctr = baseCounter;
  bmBackupRunsSet(pool, true);
  return 0;
}

namespace {

// The held-block tests of bmchkbackup, the backup latch held.
bool holdsForBackup(dsmContext* ctx, const bmpool* pool, const bktbl* b, const uint8_t* block) {
  // The caller's test of the active flag was made without the latch.
  if (!bmBackupRuns(pool)) return false;
  // Only the area the backup copies has a range it has still to reach:
  // another area's descriptor may keep the range of an earlier backup.
  if (b->bt_area != pool->bp_bkuparea) return false;
  bkAreaDesc* a = bmArea(ctx, pool->bp_bkuparea);
  if (!a) return false;
  const int recbits = a->recbits;
  const uint16_t incr = bmBlockIncr(block);
  if (b->bt_dbkey <= (int64_t{2} << recbits)) return false;           // 1.
  if (incr >= bmMasterIncr(ctx)) return false;                         // 2.
  if (b->bt_dbkey < (a->backupPos << recbits) || b->bt_dbkey > (a->backupEnd << recbits))
    return false;                                                      // 3.
  return incr >= pool->bp_bkupctr;                                     // 4.
}

// The head of the backup queue with a grant of the context's user on it,
// taken off the queue; null when the queue is empty. The grant comes
// before the unqueue, both under the buffer's latch: a held buffer off the
// queue without it would be freed by the end of any other grant on it (a
// checkpoint's write), which wakes the updater before the copy is taken.
bktbl* takeHeld(dsmContext* ctx, bmpool* pool) {
  for (;;) {
    QP head;
    {
      const latHoldUnlessHeld backup(ctx, MTL_BFP);
      head = pool->bp_bkupq.qu_qhead;
    }
    if (!head) return nullptr;
    bktbl* b = bmB(ctx, head);
    bmLatchBuffer(ctx, b);
    // Taken off meanwhile by another user ending the backup: the next.
    if (b->bt_state != BT_BACKUP || !b->bt_qlink[pool->bp_bkupq.qu_num][0]) {
      bmUnlatchBuffer(ctx, b);
      continue;
    }
    ++b->bt_usecnt;
    bmPushBufferStack(ctx, b);
    bmRemoveQ(ctx, &pool->bp_bkupq, b);
    bmUnlatchBuffer(ctx, b);
    return b;
  }
}

// Whether the calling user holds the block of `dbkey` in `area` as a held
// block the backup took from the queue (state 5 off the queue is only that).
bool keptByMe(dsmContext* ctx, int32_t area, int64_t dbkey) {
  const usrctl* me = bmMe(ctx);
  if (!me) return false;
  const int depth = std::min<int>(me->uc_bufStackDepth, static_cast<int>(std::size(me->uc_bufStack)));
  for (int i = 0; i < depth; ++i) {
    bktbl* b = bmB(ctx, me->uc_bufStack[i]);
    if (!b) continue;
    bmLatchBuffer(ctx, b);
    const bool kept = b->bt_area == area && b->bt_dbkey == dbkey && b->bt_state == BT_BACKUP;
    bmUnlatchBuffer(ctx, b);
    if (kept) return true;
  }
  return false;
}

}  // namespace

int bmchkbackup(dsmContext* ctx, int request, bktbl* b, uint8_t* block) {
  bmpool* pool = bmPoolOf(ctx);
  {
    const latHoldUnlessHeld backup(ctx, MTL_BFP);
    if (!holdsForBackup(ctx, pool, b, block)) return 0;
    // 5. hold it for the backup; the caller's grant is withdrawn
    b->bt_state = BT_BACKUP;
    bmPopBufferStack(ctx, b, 0);
    --b->bt_usecnt;
    bmEnqueue(ctx, &pool->bp_bkupq, b);
  }
  bmblkwait(ctx, b, request);
  return 1;
}

QP bmBackupNext(dsmContext* ctx, int32_t* areaOut, uint8_t** blockOut, uint8_t** dataOut) {
  bmpool* pool = bmPoolOf(ctx);
  if (!pool) return 0;
  for (;;) {
    int32_t area;
    uint16_t base;
    {
      const latHoldUnlessHeld backup(ctx, MTL_BFP);
      area = pool->bp_bkuparea;
      base = pool->bp_bkupctr;
    }
    // 1. held blocks first
    if (bktbl* b = takeHeld(ctx, pool)) {
      if (bkAreaDesc* a = bmArea(ctx, area)) {
        if (b->bt_area == area && b->bt_dbkey == (a->backupPos << a->recbits)) ++a->backupPos;
      }
      if (areaOut) *areaOut = b->bt_area;
      uint8_t* block = bmGetBlockPointer2(ctx, b->qself, dataOut, nullptr);
      if (blockOut) *blockOut = block;
      return b->qself;
    }
    // 2. the next block in order
    bkAreaDesc* a = bmArea(ctx, area);
    if (!a || a->backupEnd < a->backupPos) return 0;
    // 3.
    uint8_t* block = nullptr;
    const QP q = bmLocateBuffer2(ctx, area, a->backupPos << a->recbits, BM_BACKUP, &block, dataOut, nullptr);
    if (!q) {
      // Refused because the backup holds the block itself: handed from the
      // queue ahead of the pass and not given back yet. Its copy is the
      // backup's already, and nobody else would ever let it go: the pass
      // goes on past it.
      if (keptByMe(ctx, area, a->backupPos << a->recbits)) {
        ++a->backupPos;
        continue;
      }
      bool queued;
      {
        const latHoldUnlessHeld backup(ctx, MTL_BFP);
        queued = pool->bp_bkupq.qu_qhead != 0;
      }
      if (!queued) bmWaits.stealSleep(ctx, 1);
      continue;
    }
    // 4.
    ++a->backupPos;
    const uint16_t incr = bmBlockIncr(block);
    if (incr >= base && incr < bmMasterIncr(ctx)) {
      if (areaOut) *areaOut = area;
      if (blockOut) *blockOut = block;
      return q;
    }
    bmBackupRelease(ctx, q);
  }
}

void bmBackupRelease(dsmContext* ctx, QP q) {
  bmpool* pool = bmPoolOf(ctx);
  bktbl* b = bmB(ctx, q);
  bmLatchBuffer(ctx, b);
  switch (b->bt_state) {
    case BT_BACKUP:
      if (b->bt_dbkey > (int64_t{2} << bmRecbits(ctx, b->bt_area))) {
        // The copy is taken: the new counter keeps the sequential pass from
        // copying it again and reaches the disk with the next write.
        bmSetBlockIncr(b->bt_pblk, bmMasterIncr(ctx));
        ++b->bt_modcnt;  // a checkpoint's write under way leaves it changed
        if (!(b->bt_flags & BK_CHANGED)) {
          b->bt_flags |= BK_CHANGED;
          bmCountUp(pool->bp_modbufs);
        }
      }
      // Share holders that remain keep it shared; the last grant frees it.
      if (b->bt_usecnt > 1) b->bt_state = BT_SHARE;
      bmdecrement(ctx, pool, b);
      bmUnlatchBuffer(ctx, b);
      return;
    case BT_SHARE:
    case BT_INTENT:
      bmdecrement(ctx, pool, b);
      bmUnlatchBuffer(ctx, b);
      return;
    case BT_EXCL:
      bmUnlatchBuffer(ctx, b);  // the release takes it itself
      bmHashRemoveBufferRelease(ctx, q);
      return;
    case BT_READING:
      // A read-in the ending backup user left (it died inside it): the
      // image may be half read, so the read-in is undone.
      if (b->bt_qcuruser != 0 && b->bt_qcuruser == bmMeQ(ctx)) {
        bmUnlatchBuffer(ctx, b);
        bmEmergency(ctx);
        bmReadInAbandon(ctx, b);
        return;
      }
      [[fallthrough]];
    default:
      bmUnlatchBuffer(ctx, b);
      bmFatal(ctx, 3632, {b->bt_state});
  }
}

void bmBackupClear(dsmContext* ctx) {
  bmpool* pool = bmPoolOf(ctx);
  if (!pool) return;
  {
    const latHoldUnlessHeld backup(ctx, MTL_BFP);
    bmBackupRunsSet(pool, false);
    pool->bp_bkuparea = 0;
  }
  // What the backup was handed and has not released yet (a held block
  // taken from the queue, one of its pass in order) goes, then what the
  // queue still holds: the backup is ending, and an updater waits on a
  // held block until its release. The end may run as a backup user that
  // died (its clean-up), whose slot may be half written: its stack is
  // walked only when every entry is a grant the pool knows of. Otherwise
  // the pool's own record decides what is released, as for any dead user's
  // damaged stack (bmPopLocks: message 17802, the database down for crash
  // recovery). The queue's buffers then pass through the emptied stack.
  usrctl* me = ctx->pusrctl;
  if (me && bmBufferStackSound(ctx, pool, me, me->uc_bufStackDepth, true)) {
    for (int n = me->uc_bufStackDepth; n > 0 && me->uc_bufStackDepth > 0; --n)
      bmBackupRelease(ctx, me->uc_bufStack[me->uc_bufStackDepth - 1]);
  } else if (me) {
    bmPopLocks(ctx, me);
  }
  while (bktbl* b = takeHeld(ctx, pool)) bmBackupRelease(ctx, b->qself);
  if (!me) return;
  // Nor does a leaving backup keep the notes' latch or the transaction-end
  // lock: every other user would wait for them.
  if (latHeld(ctx, MTL_MTX)) latunlatch(ctx, MTL_MTX);
  if (me->uc_txelk) rlTXEunlock(ctx);
}

// ---- dumps -------------------------------------------------------------------------

void bmDumpBufferPool(dsmContext* ctx) {
  bmpool* pool = bmPoolOf(ctx);
  if (!pool) return;
  bkMsgd(ctx, "%LBufferpool Begin...  ");
  bmForEachBuffer(ctx, pool, [ctx](const bktbl* b) {
    line(ctx, "   Self: 0x%016llx  DBKEY: 0x%016llx  Next: 0x%016llx", (unsigned long long)b->qself,
         (unsigned long long)b->bt_dbkey, (unsigned long long)b->bt_qnext);
  });
  bkMsgd(ctx, "%L...Bufferpool End");
}

void bmDumpLRU(dsmContext* ctx, bmlru* chain) {
  bkMsgd(ctx, "%LLEAST RECENTLY USED...  ");
  QP q = chain->lr_qhead;
  for (uint32_t n = 0; q && n < chain->lr_count; ++n) {
    bktbl* b = bmB(ctx, q);
    line(ctx, "   Prev: 0x%016llx  Self: 0x%016llx  DBKEY: 0x%016llx  Next: 0x%016llx",
         (unsigned long long)b->bt_qlruprv, (unsigned long long)b->qself, (unsigned long long)b->bt_dbkey,
         (unsigned long long)b->bt_qlrunxt);
    q = b->bt_qlrunxt;
  }
  bkMsgd(ctx, "%L...MOST RECENTLY USED");
}

void bmDumpBuffer2(dsmContext* ctx, bktbl* b) {
  dbshm* pub = bkPub(ctx);
  using ull = unsigned long long;
  bkMsgd(ctx, "%LSYSTEM DEBUG: Database buffer block");
  line(ctx, "pbktbl = 0x%08p", static_cast<void*>(b));
  line(ctx, "pbktbl->qself = 0x%016llx", (ull)b->qself);
  line(ctx, "XBKBUF(pbktbl->qself) = 0x%016llx", (ull)reinterpret_cast<uintptr_t>(bmB(ctx, b->qself)));
  line(ctx, "pbktbl->bt_qbuf = %016llx", (ull)b->bt_qbuf);
  line(ctx, "XBKBUF(pbktbl->bt_qbuf) = 0x%08p", static_cast<void*>(b->bt_pblk));
  line(ctx, "qusrctl: 0x%016llx", (ull)bmMeQ(ctx));
  line(ctx, "use count: %d, governing latch: %d, lru: %d, state: %d", b->bt_usecnt, b->bt_latchno,
       b->bt_pool, b->bt_state);
  line(ctx, "changed: %d, chkpt: %d, writing: %d, fixed: %d", (b->bt_flags & 1) != 0,
       (b->bt_flags & 2) != 0, (b->bt_flags & 4) != 0, (b->bt_flags & 8) != 0);
  line(ctx, "aged: %d, onlru: %d, cleaning: %d, apwq: %d", b->bt_aged, (b->bt_flags & 16) != 0,
       (b->bt_flags & 32) != 0, (b->bt_flags & 64) != 0);
  line(ctx, "bt_qlrunxt: 0x%016llx, bt_qlruprv:  0x%016llx", (ull)b->bt_qlrunxt, (ull)b->bt_qlruprv);
  line(ctx, "bt_qapwnxt: 0x%016llx, bt_qapwprv:  0x%016llx", (ull)b->bt_qapwnxt, (ull)b->bt_qapwprv);
  line(ctx, "bt_qfstuser: 0x%016llx, bt_qcuruser:  0x%016llx", (ull)b->bt_qfstuser, (ull)b->bt_qcuruser);
  line(ctx, "pbkbuf = 0x%08p", static_cast<void*>(b->bt_pblk));
  bkMsgd(ctx, "%LBlock dbkey = %j   Offset = %j", {b->bt_dbkey, b->bt_offset});
  const char* file = b->bt_qftbl && b->bt_qftbl->qpath ? b->bt_qftbl->qpath : nullptr;
  bkMsgd(ctx, "%LFile: %s", {file ? file : "Unavailable"});
  encHexDumper(ctx, reinterpret_cast<const uint8_t*>(b), static_cast<int64_t>(sizeof(bktbl)), 1);
  line(ctx, "Block buffer dump follows, from address 0x%08p:", static_cast<void*>(b->bt_pblk));
  if (b->bt_pblk && pub && pub->blockSize > 0) encHexDumper(ctx, b->bt_pblk, pub->blockSize, 1);
  bkMsgd(ctx, "%LEnd of buffer");
}

void bmDumpBuffer(dsmContext* ctx, bktbl* b) { bmDumpBuffer2(ctx, b); }

void encHexDumper(dsmContext* ctx, const uint8_t* address, int64_t length, int records) {
  dbcontext* e = bkDb(ctx);
  if (!e || !e->pmstrblk || e->pmstrblk->mb_encPolicyArea == 0) {
    hexLines(ctx, address, length, records);
    return;
  }
  // STANDIN: the key store and the key-policy session that encrypt the
  // copy of an encrypted database's block are not built yet; the dump
  // ends on the key-store failure line rather than showing the clear bytes.
  bkMsgd(ctx, "%L ERROR: Failed to load key store.");
}

}  // namespace dak
