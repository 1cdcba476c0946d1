// The before-image buffer ring (rlbiwrite.h): the free and modified lists,
// retiring the output buffer, writing buffers oldest first (rlbiflsh), the
// commit wait (rlwtdpend) and the BI writer's loop.
//
// Latch 4 guards everything here; transfers run with it released and the
// buffer's I/O byte set, so other users wait for the block (wait code 16)
// instead of touching it.
#include <cassert>
#include <chrono>
#include <thread>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/env/latch.h"
#include "engine/env/usrctl.h"
#include "engine/log/rlbi.h"
#include "engine/log/rlbiint.h"
#include "engine/log/rlnote.h"
#include "engine/storage/bkio.h"
#include "engine/storage/mstrblk_format.h"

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
// an idle head. Without `write` the head is already on disk (its I/O byte
// still set) and only leaves the list.
void writeModHead(dsmContext* ctx, bictl* bi, rlbuf* h, bool write = true) {
  if (write) {
    h->io = RLIO_DIRECT;
    rlbiWriteBlock(ctx, bi, h);
  }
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

// Flushes the extents of the `n` modified-list heads and of `last` (when
// not null) to disk, each extent once per run of blocks in it.
void syncExtents(dsmContext* ctx, bictl* bi, int n, rlbuf* last) {
  bkExtentDesc* done = nullptr;
  auto sync = [&](rlbuf* b) {
    bkExtentDesc* x = b->bk.bt_qftbl;
    if (!x || x == done) return;
    done = x;
    iotbl* io = bkIOTableGet(ctx, x, "rlbiflsh");
    const int fd = io ? (io->fd > 0 ? io->fd : io->ufd) : -1;
    if (fd <= 0 || bkioFunctions.sync(fd) != 0) rlbiFatal(ctx, kMsgSyncFailed, {x->qpath, errno});
  };
  rlbuf* h = bi->modHead;
  for (int i = 0; i < n; ++i, h = h->link) sync(h);
  if (last) sync(last);
}

// With reliable writes on, a force of more than one block writes them all
// through the buffered descriptor and flushes once: one flush where one
// synchronous write per block cost as much each. Until that flush returns
// nothing counts as written, leaves the modified list or wakes its waiters
// (their I/O bytes stay set), so `written` never claims a note that a
// crash could lose. The written blocks, or 0 when this force is one block,
// reliable writes are off, or a block it needs is busy: the caller's loop
// writes those one at a time.
int flushBatch(dsmContext* ctx, bictl* bi, uint64_t target) {
  if (!reliableWrites(ctx)) return 0;
  int n = 0;  // modified-list heads to write
  rlbuf* h = bi->modHead;
  for (; h && target >= h->sdpend; h = h->link, ++n) {
    if (h->io != RLIO_IDLE) return 0;
    if (bi->written >= h->dpend) {
      rldumpchain(ctx);
      rlbiFatal(ctx, kMsgFlushOrder, {static_cast<long long>(bi->written), static_cast<long long>(h->dpend)});
    }
  }
  rlbuf* o = bi->outBuf;
  const bool withOut = !h && target >= o->sdpend && (o->bk.bt_flags & BK_CHANGED);
  if (withOut && o->io != RLIO_IDLE) return 0;
  if (n + (withOut ? 1 : 0) < 2) return 0;

  const uint64_t outDpend = withOut ? o->dpend : 0;
  rlbuf* last = withOut ? outImage(ctx, bi, o) : nullptr;
  h = bi->modHead;
  for (int i = 0; i < n; ++i, h = h->link) h->io = RLIO_DIRECT;
  h = bi->modHead;
  for (int i = 0; i < n; ++i, h = h->link) rlbiWriteBlock(ctx, bi, h, 0);
  if (last) rlbiWriteBlock(ctx, bi, last, 0);

  // A crash here loses what the flush below would have kept.
  bkCrashTry(ctx, "rlbiflsh", (n ? bi->modHead : last)->bk.bt_qftbl->qpath);
  int saved = 0;
  latfrlatch(ctx, MTL_BIB, &saved);
  syncExtents(ctx, bi, n, last);
  latrelatch(ctx, MTL_BIB, saved);

  for (int i = 0; i < n; ++i) {
    assert(bi->modHead->io == RLIO_DIRECT);
    writeModHead(ctx, bi, bi->modHead, false);
  }
  if (withOut) {
    dropImage(ctx, o, last);
    if (outDpend > bi->written) bi->written = outDpend;
    if (bi->depend == outDpend) clearModified(bi, o);
    o->io = RLIO_IDLE;
    rlbiWake(ctx, bi, static_cast<uint64_t>(o->bk.bt_dbkey));
  }
  return n + (withOut ? 1 : 0);
}

void writerPause(dsmContext*) { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

}  // namespace

void (*rlbiWriterWait)(dsmContext* ctx) = writerPause;
rlbiflshTraceFn rlbiflshTrace = nullptr;

void rlbiWriteBlock(dsmContext* ctx, bictl* bi, rlbuf* b, int flags) {
  assert(b->bk.bt_dbkey >= 0);
  if (rlbiGet16(b->mem.data(), RLBH_USED) < bi->blockSize) ++bi->stats.partialWrites;
  int saved = 0;
  latfrlatch(ctx, MTL_BIB, &saved);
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
    // Every buffer is modified: this append writes the oldest itself.
    ++bi->stats.freeWaits;
    rlbiflsh(ctx, static_cast<int64_t>(bi->modHead->dpend));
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

void rlwrtcur(dsmContext* ctx, rlbuf* b) {
  bictl* bi = rlBiCtl(ctx);
  const uint64_t dpend = b->dpend;
  const uint64_t block = static_cast<uint64_t>(b->bk.bt_dbkey);
  rlbuf* image = outImage(ctx, bi, b);
  rlbiWriteBlock(ctx, bi, image);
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
  int writes = 0;
  if (bi->written < target && (writes = flushBatch(ctx, bi, target)) == 0) {
    for (;;) {
      if (rlbuf* h = bi->modHead) {
        if (target < h->sdpend) break;
        if (bi->written >= h->dpend) {
          rldumpchain(ctx);
          rlbiFatal(ctx, kMsgFlushOrder, {static_cast<long long>(bi->written), static_cast<long long>(h->dpend)});
        }
        if (h->io == RLIO_IDLE) {
          writeModHead(ctx, bi, h);
          ++writes;
        } else {
          rlbiwait(ctx, static_cast<uint64_t>(h->bk.bt_dbkey), 0);
        }
        continue;
      }
      rlbuf* o = bi->outBuf;
      if (target < o->sdpend || !(o->bk.bt_flags & BK_CHANGED)) break;
      if (o->io == RLIO_IDLE) {
        rlwrtcur(ctx, o);
        ++writes;
        break;
      }
      rlbiwait(ctx, static_cast<uint64_t>(o->bk.bt_dbkey), 0);
    }
  }
  if (counter >= 0 && bi->written < target) {
    rlbiFatal(ctx, kMsgFlushShort, {static_cast<long long>(counter), static_cast<long long>(bi->written)});
  }
  latunlatch(ctx, MTL_BIB);
  return writes;
}

uint64_t rlgetwritten(dsmContext* ctx) {
  bictl* bi = rlBiCtl(ctx);
  if (!bi) return 0;
  latlatch(ctx, MTL_BIB);
  const uint64_t w = bi->written;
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
  if (bi->written < biCounter) rlbiflsh(ctx, static_cast<int64_t>(biCounter));
  latunlatch(ctx, MTL_BIB);
  // STANDIN: the after-image journal is not built: with after-imaging on
  // the journal's flush cannot be waited for, and the commit ends here.
  if (aiCounter != 0 && db && db->paictl) rlStandinReached(ctx, "rlaiflsh");
  return 0;
}

void rlbiwrt(dsmContext* ctx, const uint8_t* block) {
  bictl* bi = rlBiCtl(ctx);
  rlbuf* b = findBlock(bi, block);
  if (!b) rlbiFatal(ctx, kMsgNotInRing, {static_cast<long long>(rlGetBlockNum(block))});
  const uint8_t was = b->io;
  b->io = RLIO_DIRECT;
  rlbiWriteBlock(ctx, bi, b);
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
  // Everything older goes out first, so that `written` stays in order.
  while (bi->modHead && bi->modHead->dpend < b->dpend) writeModHead(ctx, bi, bi->modHead);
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
      while (rlbuf* h = bi->modHead) {
        if (h->io != RLIO_IDLE) break;
        wrote += rlbiflsh(ctx, static_cast<int64_t>(h->dpend));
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
