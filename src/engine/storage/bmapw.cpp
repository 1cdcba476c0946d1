// The page writer's routines: what one cycle of a page-writer process does
// (work the page-writer queue, then the checkpoint queue at a pace set by
// how full the before-image cluster is, else scan a share of the ring of
// all buffers). This system starts no page writer; whatever runs the cycle
// keeps the state passed by reference between calls. A buffer whose notes
// are not on disk yet is skipped until the cluster is nearly full or a
// scan wraps with skipped buffers, when the whole log is forced once.
#include "engine/log/rlbi.h"
#include "engine/storage/bmint.h"

namespace dak {

namespace {

double gPaceLimit = 0.95;  // per process: lowered after a checkpoint left work behind
int32_t gLastCkp = 0;      // the checkpoint number last seen

bool writesSuspended(dsmContext* ctx) {
  dbshm* pub = bkPub(ctx);
  return pub && (pub->quietState == 2 || pub->quietState == 6);
}

int32_t writers(bmpool* pool) { return pool->bp_numapws > 1 ? pool->bp_numapws : 1; }

}  // namespace

void bkapwbegin(dsmContext* ctx) {
  if (bmpool* pool = bmPoolOf(ctx)) bmCountUp(pool->bp_numapws);
}

void bkapwend(dsmContext* ctx) {
  bmpool* pool = bmPoolOf(ctx);
  dbshm* pub = bkPub(ctx);
  if (!pool || (pub && pub->shutdownFlag == 2)) return;
  bmCountDown(pool->bp_numapws);
}

int bkApwCleanBuf(dsmContext* ctx, bmpool* pool, bktbl* b, uint64_t* written) {
  // 1, 2. (under the buffer latch; the write lets it go)
  if (writesSuspended(ctx)) return 0;
  bmLatchBuffer(ctx, b);
  if (!(b->bt_flags & BK_CHANGED) || (b->bt_flags & BT_WRITING)) {
    bmUnlatchBuffer(ctx, b);
    return 2;
  }
  if (b->bt_state >= BT_EXCL) {
    bmUnlatchBuffer(ctx, b);
    return 0;
  }
  // 3.
  if (b->bt_state == BT_FREE) b->bt_state = BT_SHARE;
  ++b->bt_usecnt;
  bmPushBufferStack(ctx, b);
  b->bt_flags |= BT_WRITING;
  // 4.
  double fill = 0;
  if (*written < b->bt_notepos) {
    *written = rlgetwritten(ctx);
    fill = rlGetClFill(ctx);
  }
  // 5.
  int result = 0;
  if (b->bt_flags & BK_CHANGED) {
    if (*written >= b->bt_notepos) {
      b->bt_notepos = 0;  // already on disk: no force needed
    } else if (fill < 0.95) {
      b->bt_flags &= static_cast<uint8_t>(~BT_WRITING);
      bmdecrement(ctx, pool, b);
      bmUnlatchBuffer(ctx, b);
      return 0;  // waits until the log reaches it on its own
    }
    if (b->bt_flags & BT_CHKPT) {
      ++pool->bp_stats.pwBufsCkp;
      bmRemoveQ(ctx, &pool->bp_ckpq, b);
    }
    bmFlush(ctx, b, 1);
    ++pool->bp_stats.pwWrites;
    result = 1;
  }
  // 6.
  b->bt_flags &= static_cast<uint8_t>(~BT_WRITING);
  bmdecrement(ctx, pool, b);
  bmUnlatchBuffer(ctx, b);
  return result;
}

int bkApwWritePwq(dsmContext* ctx, uint64_t* written) {
  bmpool* pool = bmPoolOf(ctx);
  dbshm* pub = bkPub(ctx);
  if (!pool) return 0;
  const int32_t n = static_cast<int32_t>(pool->bp_pwq.qu_count);
  if (n < 1 || (pub && n < pub->pwqmin)) return 0;
  while (pool->bp_pwq.qu_qhead) {
    bktbl* b = bmB(ctx, pool->bp_pwq.qu_qhead);
    bmRemoveQ(ctx, &pool->bp_pwq, b);
    if (bkApwCleanBuf(ctx, pool, b, written) == 1) {
      ++pool->bp_stats.pwQWrites;
      ++pool->bp_ckphist[pool->bp_ckpnum & 7].ck_apwq;
    }
    if (!b->bt_qlrunxt && !(b->bt_flags & BT_FIXED)) {
      if (bmlru* chain = bmLatchChainOf(ctx, b)) {
        bmEnqLru(ctx, chain, b, b->bt_pool, 0);
        bmUnlatchChainOf(ctx, chain);
      }
    }
  }
  return n;
}

int bkApwScheduleCkp(dsmContext* ctx, int32_t now) {
  bmpool* pool = bmPoolOf(ctx);
  if (!pool) return 0;
  // 1.
  const int32_t n = pool->bp_ckpnum;
  bmckp& cur = pool->bp_ckphist[n & 7];
  const int64_t t = cur.ck_marked;
  const int64_t w = cur.ck_written;
  const int64_t q = pool->bp_ckpq.qu_count;
  int64_t p;
  if (n == 0) {
    p = 0;
  } else if (n != gLastCkp) {
    p = pool->bp_ckphist[(n - 1) & 7].ck_flush;
    gLastCkp = n;
  } else {
    p = -1;
  }
  if (q == 0 && cur.ck_end == 0) cur.ck_end = now;
  // 2, 3.
  if (q <= 0) return 0;
  if (p > 0 && gPaceLimit > 0.5) gPaceLimit -= 0.02;
  if (p == 0 && gPaceLimit < 0.95) gPaceLimit += 0.02;
  // 4.
  const double f = rlGetClFill(ctx);
  if (f < 0 || f > 0.98) return 0;
  if (f > gPaceLimit) return static_cast<int>(q);
  // 5.
  const int64_t target = static_cast<int64_t>((1 - (gPaceLimit - f)) * double(t));
  int64_t result = target > 0 && target > w ? target - w : 0;
  const int32_t k = writers(pool);
  if (k > 1) result = (result + k - 1) / k;
  return static_cast<int>(result);
}

int bkApwWriteCkp(dsmContext* ctx, int32_t now, uint64_t* written) {
  bmpool* pool = bmPoolOf(ctx);
  if (!pool) return 0;
  const int scheduled = bkApwScheduleCkp(ctx, now);
  int d = scheduled;
  int64_t failures = 0;
  int64_t seen = pool->bp_ckpq.qu_count;
  while (d > 0 && failures <= seen) {
    seen = pool->bp_ckpq.qu_count;
    if (!pool->bp_ckpq.qu_qhead) break;
    bktbl* b = bmB(ctx, pool->bp_ckpq.qu_qhead);
    bmRemoveQ(ctx, &pool->bp_ckpq, b);
    ++failures;
    if ((b->bt_flags & BT_CHKPT) && bkApwCleanBuf(ctx, pool, b, written) == 1) {
      ++pool->bp_stats.pwCkpWrites;
      ++pool->bp_ckphist[pool->bp_ckpnum & 7].ck_cptq;
      --d;
      failures = 0;
    }
    if (b->bt_flags & BT_CHKPT) bmEnqueue(ctx, &pool->bp_ckpq, b);  // back to the tail
  }
  return scheduled;
}

void bkApwScan(dsmContext* ctx, QP* scanPos, int32_t* skips, uint64_t* written) {
  bmpool* pool = bmPoolOf(ctx);
  dbshm* pub = bkPub(ctx);
  if (!pool || !pub || bmCount(pool->bp_modbufs) == 0) return;  // 1.
  // 2.
  int32_t b = pub->pwscan;
  int32_t m = pub->pwwmax;
  const int32_t k = writers(pool);
  if (k > 1) b = (b + k - 1) / k;
  *written = rlgetwritten(ctx);
  if (b < 0 || m < 0) return;
  // 3. visits at most b + 1 buffers and writes at most m + 1
  while (b >= 0 && m >= 0) {
    bktbl* s = *scanPos ? bmB(ctx, *scanPos) : nullptr;
    if (s && s->bt_qnext) {
      s = bmB(ctx, s->bt_qnext);
    } else {
      if (s) {
        ++pool->bp_stats.pwScanCycles;
        if (*skips > 0 && bmCount(pool->bp_modbufs) != 0 && pub->quietState == 0) {
          rlbiflsh(ctx, -1);  // the skipped buffers can be written next round
          *written = rlgetwritten(ctx);
        }
        *skips = 0;
      }
      s = bmB(ctx, pool->bp_qfirst);
    }
    *scanPos = s->qself;
    --b;
    ++pool->bp_stats.pwScanned;
    if (!(s->bt_flags & BK_CHANGED) || s->bt_notepos > *written) continue;
    const int r = bkApwCleanBuf(ctx, pool, s, written);
    if (r == 1) {
      *skips = 0;
      ++pool->bp_stats.pwScanWrites;
      ++pool->bp_ckphist[pool->bp_ckpnum & 7].ck_scan;
      --m;
    } else if (r == 0) {
      ++*skips;
    }
  }
}

void bkApw(dsmContext* ctx, int32_t now, int32_t* lastScan, QP* scanPos, int32_t* skips,
           uint64_t* written) {
  dbshm* pub = bkPub(ctx);
  const int queued = bkApwWritePwq(ctx, written);
  const int scheduled = bkApwWriteCkp(ctx, now, written);
  if (queued > 0 || scheduled > 0) return;
  if (pub && now < *lastScan + pub->pwsdelay) return;
  *lastScan = now;
  bkApwScan(ctx, scanPos, skips, written);
}

}  // namespace dak
