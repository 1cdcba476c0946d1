// The before-image buffer ring (rlbiwrite.h): the free and modified lists,
// retiring the output buffer, writing buffers oldest first (rlbiflsh), the
// commit wait (rlwtdpend) and the BI writer's loop.
//
// Two counters say how far the log got: `written` (handed to the system)
// and `durable` (flushed too). A block leaves the ring once written; only
// what waits on the log (a commit, a data block's write, a cluster's
// open or close) asks for `durable`, and one flush covers every write
// handed over before it.
//
// Latch 4 guards everything here; transfers run with it released and the
// buffer's I/O byte set, so other users wait for the block (wait code 16)
// instead of touching it.
#include <cassert>
#include <cerrno>
#include <chrono>
#include <thread>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/env/latch.h"
#include "engine/env/usrctl.h"
#include "engine/log/rlbi.h"
#include "engine/log/rlbiint.h"
#include "engine/log/rlnote.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkio.h"
#include "engine/storage/mstrblk_format.h"
#include "runtime/alloc.h"
#include "runtime/testhold.h"

namespace dak {

namespace {

constexpr int kMsgModOrder = 3821;
constexpr int kMsgModWritten = 3822;
constexpr int kMsgNoBuffers = 3823;
constexpr int kMsgNoFreeBuffer = 3824;
constexpr int kMsgFlushOrder = 3825;
constexpr int kMsgFlushShort = 3826;
constexpr int kMsgNotInRing = 4559;
constexpr int kMsgOutNowhere = 3832;
constexpr int kMsgOutNotModified = 3833;
constexpr int kMsgWaitLatched = 7156;
constexpr int kMsgSyncFailed = 17251;
constexpr int kFreeTries = 1000;

// A write of a ring buffer under way: from the moment its I/O byte is set
// until it is clear again. The exit road of a terminate signal flushes the
// pool and the log, and so waits for that byte; the interrupted write can
// never clear it (in a private environment the wait itself is fatal). A
// signal that lands inside waits instead, as for the heap, until the
// write has ended and the byte is clear: the exit road then writes the
// rest of the log before the blocks that depend on it, as any flush does.
// Declared before the byte is set, so that it ends after it is cleared.
struct LogWriteUnderWay {
  UtHeapCall signalsWait;
};

void clearModified(bictl* bi, rlbuf* b) {
  if (b->bk.bt_flags & BK_CHANGED) {
    b->bk.bt_flags &= static_cast<uint8_t>(~BK_CHANGED);
    --bi->dirty;
  }
}

void waitIdle(dsmContext* ctx, rlbuf* b) {
  while (b->io != RLIO_IDLE) rlbiwait(ctx, static_cast<uint64_t>(b->bk.bt_dbkey), 0);
}

rlbuf* findBlock(bictl* bi, const uint8_t* block) {
  for (rlbuf* b = bi->qall; b; b = b->qnext)
    if (b->mem.data() == block) return b;
  return nullptr;
}

// Writes the head of the modified list: the steps of rlbiflsh's loop for
// an idle head. `flags` are bkWrite's (0: handed to the system only).
void writeModHead(dsmContext* ctx, bictl* bi, rlbuf* h, int flags) {
  LogWriteUnderWay writing;
  h->io = RLIO_DIRECT;
  rlbiWriteBlock(ctx, bi, h, flags);
  clearModified(bi, h);
  bi->written = h->dpend;
  rlgetmod(ctx, h);
  const uint64_t block = static_cast<uint64_t>(h->bk.bt_dbkey);
  rlputfree(ctx, h);
  h->io = RLIO_IDLE;
  rlbiWake(ctx, bi, block);
}

// Marks the output buffer `b` busy and answers what to write for it: a copy
// of its image when a buffer is free and appends are not stopped (latch 1),
// so that writers go on appending to `b` meanwhile, else `b` itself.
rlbuf* outImage(dsmContext* ctx, bictl* bi, rlbuf* b) {
  usrctl* u = ctx->pusrctl;
  const bool appendsStopped = u && (u->uc_latchMask & (1u << MTL_MTX));
  if (appendsStopped || !bi->qfree) {
    b->io = RLIO_DIRECT;
    return b;
  }
  rlbuf* copy = rlgetfree(ctx);
  b->io = RLIO_COPY;
  copy->mem = b->mem;
  copy->bk.bt_dbkey = b->bk.bt_dbkey;
  copy->bk.bt_qftbl = nullptr;
  copy->dpend = b->dpend;
  copy->io = RLIO_DIRECT;
  return copy;
}

// Gives back the copy outImage made for `b` once it is written.
void dropImage(dsmContext* ctx, rlbuf* b, rlbuf* image) {
  if (image == b) return;
  image->io = RLIO_IDLE;
  rlputfree(ctx, image);
}

bool reliableWrites(dsmContext* ctx) {
  const dbcontext* db = ctx->pdbcontext;
  return db && db->pdbpub && db->pdbpub->raw;
}

// True while the log is kept for recovery (crash protection on): then its
// blocks reach the disk before what depends on them, reliable writes or
// not. Only a commit's wait is spared the flush without reliable writes.
bool orderedWrites(dsmContext* ctx) {
  const dbcontext* db = ctx->pdbcontext;
  return db && db->pdbpub && db->pdbpub->integ;
}

// Calls `fn` with the I/O table of every BI extent.
template <typename Fn>
void eachLogTable(dsmContext* ctx, const char* routine, Fn fn) {
  bkExtentDesc* x = nullptr;
  bkAreaDesc* area = nullptr;
  if (bkAreaFtblGet(ctx, DSMAREA_BI, &x, &area) != 0 || !area) return;
  // Extents added to the open log sit in chunks linked from the slot
  // before them, not after the descriptor's own slots.
  for (uint32_t i = 0; i < area->numExtents; ++i, x = bkxtnNextExtent(x))
    if (iotbl* io = bkIOTableGet(ctx, x, routine)) fn(x, io);
}

// True when a BI extent holds writes that no flush covers yet.
bool logUnsynced(dsmContext* ctx) {
  bool any = false;
  eachLogTable(ctx, "rlbiflsh", [&](bkExtentDesc*, iotbl* io) { any = any || io->unsynced > 0; });
  return any;
}

// The blocks a force to `target` has to write: the modified-list heads up
// to it and the output buffer.
int blocksTo(const bictl* bi, uint64_t target) {
  int n = 0;
  const rlbuf* h = bi->modHead;
  for (; h && target >= h->sdpend; h = h->link) ++n;
  const rlbuf* o = bi->outBuf;
  if (!h && target >= o->sdpend && (o->bk.bt_flags & BK_CHANGED)) ++n;
  return n;
}

// Writes modified buffers oldest first, then the output buffer, until
// `written` >= target, each with bkWrite's `flags`; latch 4 is held. The
// number of block writes.
int issueTo(dsmContext* ctx, bictl* bi, uint64_t target, int flags) {
  int writes = 0;
  while (bi->written < target) {
    if (rlbuf* h = bi->modHead) {
      if (target < h->sdpend) break;
      if (bi->written >= h->dpend) {
        rldumpchain(ctx);
        rlbiFatal(ctx, kMsgFlushOrder, {static_cast<long long>(bi->written), static_cast<long long>(h->dpend)});
      }
      if (h->io == RLIO_IDLE) {
        // A block whose earlier, partial image is on disk goes out
        // synchronously: were its final image lost while the next block
        // (handed over after it) reached the disk, a reader would run from
        // the old image's end into the middle of a note.
        const bool rewrite = uint64_t(h->bk.bt_dbkey) + 1 == bi->partialBlk;
        if (rewrite) bi->partialBlk = 0;
        writeModHead(ctx, bi, h, rewrite ? BKWRITE_SYNC : flags);
        ++writes;
      } else {
        rlbiwait(ctx, static_cast<uint64_t>(h->bk.bt_dbkey), 0);
      }
      continue;
    }
    rlbuf* o = bi->outBuf;
    if (target < o->sdpend || !(o->bk.bt_flags & BK_CHANGED)) break;
    if (o->io == RLIO_IDLE) {
      rlwrtcur(ctx, o, flags);
      ++writes;
      break;
    }
    rlbiwait(ctx, static_cast<uint64_t>(o->bk.bt_dbkey), 0);
  }
  return writes;
}

// Makes what was issued durable; latch 4 is held (released around the
// flush). With crash protection off nothing is flushed.
void makeDurable(dsmContext* ctx, bictl* bi) {
  const uint64_t issued = bi->written;
  if (orderedWrites(ctx)) rlbiSyncLog(ctx, "rlbiflsh");
  if (issued > bi->durable) bi->durable = issued;
}

// Test seam (runtime/testhold.h): with DAKTESTBIOPENHOLD=N the N-th write
// of a cluster's first block while the cluster is being opened (its
// counter still -1) is held just before the transfer.
void testHoldOpenWrite(const bictl* bi, const rlbuf* b) {
  if (uint64_t(b->bk.bt_dbkey) == bi->rlcurr && rlbiGet32(b->mem.data(), RLBH_CTR) == RLCH_OPENING)
    DAK_TEST_HOLD("DAKTESTBIOPENHOLD", "biopen");
}

void writerPause(dsmContext*) { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

}  // namespace

void (*rlbiWriterWait)(dsmContext* ctx) = writerPause;
rlbiflshTraceFn rlbiflshTrace = nullptr;

void rlbiSyncLog(dsmContext* ctx, const char* point) {
  int saved = 0;
  latfrlatch(ctx, MTL_BIB, &saved);
  bool crossed = false;
  eachLogTable(ctx, point, [&](bkExtentDesc* x, iotbl* io) {
    if (io->unsynced == 0) return;
    // A crash here loses what the flush would have kept.
    if (!crossed) bkCrashTry(ctx, point, x->qpath);
    crossed = true;
    if (bkioSyncTable(io) != 0) {
      const int err = errno;
      if (ctx->pdbcontext) ctx->pdbcontext->logFlushFailed = 1;
      rlbiFatal(ctx, kMsgSyncFailed, {x->qpath, err});
    }
  });
  latrelatch(ctx, MTL_BIB, saved);
}

int rlbiIssue(dsmContext* ctx, uint64_t target) {
  bictl* bi = rlBiCtl(ctx);
  if (!bi) return 0;
  latlatch(ctx, MTL_BIB);
  const int writes = issueTo(ctx, bi, target, 0);
  latunlatch(ctx, MTL_BIB);
  return writes;
}

void rlbiWriteBlock(dsmContext* ctx, bictl* bi, rlbuf* b, int flags) {
  assert(b->bk.bt_dbkey >= 0);
  if (rlbiGet16(b->mem.data(), RLBH_USED) < bi->blockSize) ++bi->stats.partialWrites;
  int saved = 0;
  latfrlatch(ctx, MTL_BIB, &saved);
  testHoldOpenWrite(bi, b);
  bkWrite(ctx, &b->bk, flags);
  latrelatch(ctx, MTL_BIB, saved);
  ++bi->stats.writes;
}

void rlbiWake(dsmContext* ctx, bictl* bi, uint64_t block) {
  for (size_t i = 0; i < bi->waiters.size();) {
    if (bi->waiters[i].block == block) {
      usrctl* u = bi->waiters[i].user;
      bi->waiters.erase(bi->waiters.begin() + static_cast<long>(i));
      latUsrWake(ctx, u, RLBI_WAIT);
    } else {
      ++i;
    }
  }
}

void rlbiwait(dsmContext* ctx, uint64_t block, int noSleep) {
  bictl* bi = rlBiCtl(ctx);
  usrctl* u = ctx->pusrctl;
  ++bi->stats.writeWaits;
  bi->waiters.push_back({u, block});
  if (u) u->uc_wait = RLBI_WAIT;
  if (noSleep) return;
  int saved = 0;
  latfrlatch(ctx, MTL_BIB, &saved);
  latUsrWait(ctx);
  latrelatch(ctx, MTL_BIB, saved);
}

void rlputfree(dsmContext* ctx, rlbuf* b) {
  bictl* bi = rlBiCtl(ctx);
  assert(b->state == RLBUF_TAKEN || b->state == RLBUF_OUT);
  b->state = RLBUF_FREE;
  b->dpend = b->sdpend = 0;
  b->bk.bt_dbkey = -1;
  b->bk.bt_qftbl = nullptr;
  b->blink = nullptr;
  b->link = bi->qfree;
  bi->qfree = b;
}

rlbuf* rlgetfree(dsmContext* ctx) {
  bictl* bi = rlBiCtl(ctx);
  for (int tries = 0; tries < kFreeTries; ++tries) {
    if (rlbuf* b = bi->qfree) {
      bi->qfree = b->link;
      b->link = nullptr;
      b->state = RLBUF_TAKEN;
      b->dpend = b->sdpend = 0;
      return b;
    }
    if (!bi->modHead) rlbiFatal(ctx, kMsgNoBuffers, {bi->numBufs});
    // Every buffer is modified: this append writes the oldest itself. Only
    // a free buffer is wanted, not durability: no flush.
    ++bi->stats.freeWaits;
    rlbiIssue(ctx, bi->modHead->dpend);
  }
  rldumpchain(ctx);
  rlbiFatal(ctx, kMsgNoFreeBuffer, {kFreeTries});
}

rlbuf* rlgetmod(dsmContext* ctx, rlbuf* b) {
  bictl* bi = rlBiCtl(ctx);
  if (!b) b = bi->modHead;
  if (!b) return nullptr;
  assert(b->state == RLBUF_MOD);
  if (b->blink) b->blink->link = b->link; else bi->modHead = b->link;
  if (b->link) b->link->blink = b->blink; else bi->modTail = b->blink;
  b->link = b->blink = nullptr;
  b->state = RLBUF_TAKEN;
  return b;
}

void rlputmod(dsmContext* ctx, rlbuf* b) {
  bictl* bi = rlBiCtl(ctx);
  waitIdle(ctx, b);
  rlbuf* t = bi->modTail;
  if (t && (t->dpend >= b->sdpend || t->dpend >= b->dpend)) {
    rldumpchain(ctx);
    rlbiFatal(ctx, kMsgModOrder, {static_cast<long long>(t->dpend), static_cast<long long>(b->sdpend),
                                  static_cast<long long>(b->dpend)});
  }
  if (b->dpend <= bi->written) {
    if (b->dpend == bi->written && !(b->bk.bt_flags & BK_CHANGED)) {
      b->state = RLBUF_TAKEN;
      rlputfree(ctx, b);
      return;
    }
    rlbiFatal(ctx, kMsgModWritten, {static_cast<long long>(b->dpend), static_cast<long long>(bi->written)});
  }
  b->state = RLBUF_MOD;
  b->link = nullptr;
  b->blink = t;
  if (t) t->link = b; else bi->modHead = b;
  bi->modTail = b;
}

void rlsetout(dsmContext* ctx, rlbuf* b) {
  bictl* bi = rlBiCtl(ctx);
  b->state = RLBUF_OUT;
  b->dpend = b->sdpend = bi->depend;
  b->bk.bt_flags &= static_cast<uint8_t>(~BK_CHANGED);
  bi->outBuf = b;
}

void rlbisched(dsmContext* ctx) {
  bictl* bi = rlBiCtl(ctx);
  rlbuf* o = bi->outBuf;
  if (!(o->bk.bt_flags & BK_CHANGED)) return;
  rlbuf* f = rlgetfree(ctx);
  o->state = RLBUF_TAKEN;
  rlputmod(ctx, o);
  rlsetout(ctx, f);
}

void rlwrtcur(dsmContext* ctx, rlbuf* b, int flags) {
  LogWriteUnderWay writing;
  bictl* bi = rlBiCtl(ctx);
  const uint64_t dpend = b->dpend;
  const uint64_t block = static_cast<uint64_t>(b->bk.bt_dbkey);
  rlbuf* image = outImage(ctx, bi, b);
  if (rlbiGet16(image->mem.data(), RLBH_USED) < bi->blockSize) bi->partialBlk = block + 1;
  rlbiWriteBlock(ctx, bi, image, flags);
  dropImage(ctx, b, image);
  if (dpend > bi->written) bi->written = dpend;
  if (bi->depend == dpend) clearModified(bi, b);
  b->io = RLIO_IDLE;
  rlbiWake(ctx, bi, block);
}

int rlbiflsh(dsmContext* ctx, int64_t counter) {
  if (rlbiflshTraceFn trace = rlbiflshTrace) trace(ctx, counter);
  bictl* bi = rlBiCtl(ctx);
  if (!bi) return 0;
  latlatch(ctx, MTL_BIB);
  const uint64_t target = counter < 0 ? UINT64_MAX : static_cast<uint64_t>(counter);
  const bool raw = reliableWrites(ctx);
  int writes = 0;
  // A full force also covers header writes handed to the system since the
  // last flush (cluster close time, ring links).
  if (bi->durable < target || (counter < 0 && orderedWrites(ctx) && logUnsynced(ctx))) {
    // One block with nothing else waiting for a flush: one synchronous
    // write does it. More: each handed to the system, then one flush.
    const bool one = raw && bi->durable == bi->written && blocksTo(bi, target) == 1 && !logUnsynced(ctx);
    writes = issueTo(ctx, bi, target, one ? BKWRITE_SYNC : 0);
    if (counter >= 0 && bi->written < target) {
      rlbiFatal(ctx, kMsgFlushShort, {static_cast<long long>(counter), static_cast<long long>(bi->written)});
    }
    makeDurable(ctx, bi);
  }
  latunlatch(ctx, MTL_BIB);
  return writes;
}

uint64_t rlgetwritten(dsmContext* ctx) {
  bictl* bi = rlBiCtl(ctx);
  if (!bi) return 0;
  latlatch(ctx, MTL_BIB);
  const uint64_t w = bi->durable;
  latunlatch(ctx, MTL_BIB);
  return w;
}

double rlGetClFill(dsmContext* ctx) {
  bictl* bi = rlBiCtl(ctx);
  if (!bi || bi->rlcap <= 0) return 0;
  return static_cast<double>(bi->rlclused) / static_cast<double>(bi->rlcap);
}

int rlwtdpend(dsmContext* ctx, uint64_t biCounter, uint64_t aiCounter) {
  bictl* bi = rlBiCtl(ctx);
  if (!bi || bi->warmStart) return 0;
  usrctl* u = ctx->pusrctl;
  if (u && u->uc_latchDepth > 0) rlbiFatal(ctx, kMsgWaitLatched, {u->uc_usrnum});
  dbcontext* db = ctx->pdbcontext;
  const dbshm* pub = db ? db->pdbpub : nullptr;
  if (pub && !pub->shutdownFlag && !db->singleUsr && pub->grpDelay > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pub->grpDelay));
  }
  latlatch(ctx, MTL_BIB);
  if (orderedWrites(ctx) && !reliableWrites(ctx)) {
    // Without reliable writes a commit hands its notes to the system and
    // does not wait for the flush: a power loss may take it, never a part
    // of it, and `durable` stays where the last flush left it, so that
    // the pool still forces the log before a block the notes lead.
    if (bi->written < biCounter) issueTo(ctx, bi, biCounter, 0);
  } else if (bi->durable < biCounter) {
    rlbiflsh(ctx, static_cast<int64_t>(biCounter));
  }
  latunlatch(ctx, MTL_BIB);
  // STANDIN: the after-image journal is not built: with after-imaging on
  // the journal's flush cannot be waited for, and the commit ends here.
  if (aiCounter != 0 && db && db->paictl) rlStandinReached(ctx, "rlaiflsh");
  return 0;
}

void rlbiwrt(dsmContext* ctx, const uint8_t* block, int flags) {
  bictl* bi = rlBiCtl(ctx);
  rlbuf* b = findBlock(bi, block);
  if (!b) rlbiFatal(ctx, kMsgNotInRing, {static_cast<long long>(rlGetBlockNum(block))});
  LogWriteUnderWay writing;
  const uint8_t was = b->io;
  b->io = RLIO_DIRECT;
  rlbiWriteBlock(ctx, bi, b, flags);
  b->io = was;
}

void rlbiout(dsmContext* ctx, const uint8_t* block) {
  bictl* bi = rlBiCtl(ctx);
  rlbuf* o = bi->outBuf;
  if (o->mem.data() == block) return;
  waitIdle(ctx, o);
  if (bi->readBuf && bi->readBuf->mem.data() == block) {
    rlbisched(ctx);
    rlbuf* r = bi->readBuf;
    rlbuf* old = bi->outBuf;
    old->state = RLBUF_READ;
    bi->readBuf = old;
    r->state = RLBUF_OUT;
    r->dpend = r->sdpend = bi->depend;
    bi->outBuf = r;
    return;
  }
  rlbuf* b = findBlock(bi, block);
  if (!b) rlbiFatal(ctx, kMsgOutNowhere, {static_cast<long long>(rlGetBlockNum(block))});
  if (b->state != RLBUF_MOD) rlbiFatal(ctx, kMsgOutNotModified, {static_cast<long long>(rlGetBlockNum(block)), b->state});
  rlgetmod(ctx, b);
  LogWriteUnderWay writing;
  // Everything older goes out first, so that `written` stays in order.
  while (bi->modHead && bi->modHead->dpend < b->dpend) writeModHead(ctx, bi, bi->modHead, BKWRITE_SYNC);
  b->io = RLIO_DIRECT;
  rlbiWriteBlock(ctx, bi, b);
  clearModified(bi, b);
  if (b->dpend > bi->written) bi->written = b->dpend;
  o->state = RLBUF_TAKEN;
  if (o->bk.bt_flags & BK_CHANGED) rlputmod(ctx, o); else rlputfree(ctx, o);
  b->io = RLIO_IDLE;
  b->state = RLBUF_OUT;
  b->sdpend = bi->depend;
  bi->outBuf = b;
  rlbiWake(ctx, bi, static_cast<uint64_t>(b->bk.bt_dbkey));
}

void rlbiWriterStop(dsmContext* ctx) {
  if (bictl* bi = rlBiCtl(ctx)) bi->writerStop = 1;
}

void rlbiclean(dsmContext* ctx) {
  for (;;) {
    bictl* bi = rlBiCtl(ctx);
    dbcontext* db = ctx->pdbcontext;
    const dbshm* pub = db ? db->pdbpub : nullptr;
    if (!bi || (pub && pub->shutdownFlag)) return;
    const bool quiet = pub && (pub->quietState == 2 || pub->quietState == 6);
    if ((bi->modHead || !bi->waiters.empty()) && !quiet) {
      latlatch(ctx, MTL_BIB);
      int wrote = 0;
      // Free buffers for the appends; durability is the forces' business.
      while (rlbuf* h = bi->modHead) {
        if (h->io != RLIO_IDLE) break;
        wrote += rlbiIssue(ctx, h->dpend);
      }
      if (!bi->waiters.empty()) wrote += rlbiflsh(ctx, -1);
      if (wrote > 0) ++bi->stats.writerFlushes;
      latunlatch(ctx, MTL_BIB);
      continue;
    }
    if (bi->writerStop) {
      bi->writerStop = 0;
      return;
    }
    rlbiWriterWait(ctx);
  }
}

}  // namespace dak
