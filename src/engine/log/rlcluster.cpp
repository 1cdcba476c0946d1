// The before-image cluster ring (rlcluster.h): moving to the next cluster,
// opening and closing one, growing the ring with the threshold and stall,
// and the reuse tests.
//
// Every header change is a read, a change in the ring buffer that holds the
// block, and a write of that buffer (rlbird, rlbiwrt), finished before the
// next block is read: a header never waits in memory while another is
// changed. Header writes are handed to the system; a flush of the log
// orders them where a reader depends on the order: in rlclins before the
// link that makes a new cluster reachable, in rlclopn before the counter
// (which alone is written synchronously); the close time waits for the
// next cluster's open.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/env/dbexit.h"
#include "engine/env/latch.h"
#include "engine/log/rlbi.h"
#include "engine/log/rlbiint.h"
#include "engine/log/rlcluster.h"
#include "engine/log/rltm.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkio.h"
#include "engine/storage/bkxtn.h"
#include "engine/storage/bmpool.h"
#include "engine/storage/bmpool_format.h"
#include "engine/storage/mstrblk_format.h"
#include "runtime/testhold.h"

namespace dak {

namespace {

constexpr int kMsgCannotMove = 854;
constexpr int kMsgEmptyRing = 856;
constexpr int kMsgShutdown = 5316;
constexpr int kMsgStall = 6560;
constexpr int kMsgStallEnds = 6561;
constexpr int kMsgThreshold = 9239;
constexpr int kMsgThreshold80 = 9240;
constexpr int kMsgSizeLimit = 10601;
constexpr int kMsgCounterLimit = 17547;
constexpr int kRecoveryRetries = 5;
constexpr int kQuietStalled = 7;

// The private latch that serialises the growth of the BI file.
std::mutex growLatch;

void stallPause(dsmContext*) { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }
void retryPause(dsmContext*) {
#ifdef DAK_TEST_SEAMS
  // Test seam (test builds only, never under raised rights): with
  // DAKTESTRETRYMS=N recovery waits N milliseconds between its tries to
  // move to the next cluster, so that a test sees all of them end soon.
  static const int ms = utTestHoldAt("DAKTESTRETRYMS");
  if (ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return;
  }
#endif
  std::this_thread::sleep_for(std::chrono::seconds(15));
}

uint64_t get64(const uint8_t* b, size_t at) {
  uint64_t v;
  std::memcpy(&v, b + at, 8);
  return v;
}
int32_t get32(const uint8_t* b, size_t at) {
  int32_t v;
  std::memcpy(&v, b + at, 4);
  return v;
}
void put64(uint8_t* b, size_t at, uint64_t v) { std::memcpy(b + at, &v, 8); }
void put32(uint8_t* b, size_t at, int32_t v) { std::memcpy(b + at, &v, 4); }

dbshm* pubOf(dsmContext* ctx) { return ctx && ctx->pdbcontext ? ctx->pdbcontext->pdbpub : nullptr; }
MSTRBLK* masterOf(dsmContext* ctx) { return ctx && ctx->pdbcontext ? ctx->pdbcontext->pmstrblk : nullptr; }

void setShutdown(dsmContext* ctx) {
  if (dbshm* pub = pubOf(ctx)) pub->shutdownFlag = 2;
}

// Block `n` in a ring buffer, read when needed; fatal when unreadable.
uint8_t* headerOf(dsmContext* ctx, uint64_t n) {
  const uint8_t* b = rlbird(ctx, n);
  if (!b) rlbiFatal(ctx, 867, {static_cast<long long>(n)});
  return const_cast<uint8_t*>(b);
}

// Writes the ring buffer holding `b`: synchronously, or (`flags` 0) handed
// to the system for the next flush of the log.
void writeHeader(dsmContext* ctx, uint8_t* b, int flags) { rlbiwrt(ctx, b, flags); }

// A cluster whose last open a crash cut short (its first block still at
// -1) is opened again with the counter that open had: no header on disk
// kept it. Blocks of that lost use may have reached the disk without the
// first block's counter (written without reliable writes, they land in any
// order), and carrying the new use's counter they would be read as its
// notes once its first block is full. They lose the counter, durably,
// before the new one is written.
void forgetLostUse(dsmContext* ctx, uint64_t first, int32_t counter) {
  const bictl* bi = rlBiCtl(ctx);
  bool cleared = false;
  for (uint64_t b = first + 1; b < first + uint64_t(bi->clusterBlocks); ++b) {
    uint8_t* x = headerOf(ctx, b);
    if (get32(x, RLBH_CTR) != counter) continue;
    put32(x, RLBH_CTR, 0);
    writeHeader(ctx, x, 0);
    cleared = true;
  }
  if (cleared) rlbiSyncLog(ctx, "rlclopn");
}

// The size text of a threshold in blocks: "%-5.1f %cBytes", in steps of 1024.
std::string sizeText(const bictl* bi, int64_t blocks) {
  double v = static_cast<double>(blocks) * bi->blockSize;
  const char units[] = {'B', 'K', 'M', 'G', 'T'};
  int u = 0;
  while (v >= 1024.0 && u < 4) {
    v /= 1024.0;
    ++u;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%-5.1f %cBytes", v, units[u]);
  return text;
}

// The threshold rule before growth: 0 go on, -1 refused.
int threshold(dsmContext* ctx, bictl* bi) {
  dbshm* pub = pubOf(ctx);
  if (!pub || pub->bithold <= 0) return 0;
  const int64_t size = static_cast<int64_t>(bi->rlsize);
  if (size * 5 >= pub->bithold * 4) dsmMsgnCallBack(ctx, kMsgThreshold80, {sizeText(bi, pub->bithold)});
  if (size < pub->bithold) return 0;
  if (!pub->bistall) {
    pub->shutdownFlag = 2;
    return -1;
  }
  dsmMsgnCallBack(ctx, kMsgThreshold, {sizeText(bi, pub->bithold)});
  dsmMsgnCallBack(ctx, kMsgStall, {});
  pub->quietState = kQuietStalled;
  int saved = 0;
  latfrlatch(ctx, MTL_BIB, &saved);
  for (;;) {
    if (pub->shutdownFlag) {
      latrelatch(ctx, MTL_BIB, saved);
      return -1;
    }
    if (pub->bithold <= 0 || pub->bithold > static_cast<int64_t>(bi->rlsize)) break;
    rlclStallWait(ctx);
  }
  latrelatch(ctx, MTL_BIB, saved);
  pub->quietState = 0;
  dsmMsgnCallBack(ctx, kMsgStallEnds, {});
  return 0;
}

// Grows the BI area by `blocks`. Recovery logs an undo for every change it
// backs out, so a transaction that the crash (or the log reaching its
// variable extent's maximum size) left live needs room past that maximum
// to be rolled back: recovery may pass it, as it passes -bithold, or the
// database could never be opened again. Only the maximum is lifted, never
// the file-size limit; truncate bi gives the room back.
int64_t growBiArea(dsmContext* ctx, const bictl* bi, bkAreaDesc* area, int64_t blocks) {
  if (!bi->warmStart || area->numExtents == 0) return bkxtn(ctx, area, blocks);
  bkExtentDesc* last = &area->extents[0];
  for (uint32_t seen = 1; seen < area->numExtents; ++seen) last = bkxtnNextExtent(last);
  const int64_t maximum = last->maxSize;
  last->maxSize = 0;
  const int64_t added = bkxtn(ctx, area, blocks);
  last->maxSize = maximum;
  return added;
}

}  // namespace

void (*rlclStallWait)(dsmContext* ctx) = stallPause;
void (*rlclRetryWait)(dsmContext* ctx) = retryPause;

int32_t rlclcurr(dsmContext* ctx) {
  const bictl* bi = rlBiCtl(ctx);
  return bi ? bi->rlctr : 0;
}

void rlclclean(dsmContext* ctx, uint8_t* h) {
  const MSTRBLK* mb = masterOf(ctx);
  put64(h, RLCH_NEXT, 0);
  put64(h, RLCH_PREV, 0);
  put64(h, RLCH_ZERO, 0);
  put32(h, RLCH_CLOSETIME, 0);
  put32(h, RLCH_CLSIZE, mb ? mb->mb_rlclsize : 0);
  rlbiPut16(h, RLBH_USED, 0);
  put32(h, RLBH_CTR, 0);
  put64(h, RLCH_PBKBLK, 0);
  put32(h, RLCH_PBKOFST, 0);
  put32(h, RLCH_PBKCOUNT, 0);
}

void rlclins(dsmContext* ctx, uint64_t n, uint64_t p) {
  if (n == p) {
    if (p != 0) rlbiFatal(ctx, kMsgEmptyRing, {static_cast<long long>(p)});
    uint8_t* h = headerOf(ctx, 0);
    rlclclean(ctx, h);
    rlPutBlockNum(h, 0);
    writeHeader(ctx, h, 0);
    return;
  }
  uint8_t* hp = headerOf(ctx, p);
  const uint64_t saved = get64(hp, RLCH_PREV);
  put64(hp, RLCH_PREV, n);
  writeHeader(ctx, hp, 0);
  uint8_t* hn = headerOf(ctx, n);
  rlclclean(ctx, hn);
  rlPutBlockNum(hn, n);
  put64(hn, RLCH_NEXT, p);
  put64(hn, RLCH_PREV, saved);
  writeHeader(ctx, hn, 0);
  // The new header and its zeroed blocks reach the disk before the link
  // that lets a forward reader into the new cluster: a crash between must
  // not lead a reader into blocks that still hold an older log's counters.
  rlbiSyncLog(ctx, "rlclins");
  uint8_t* hs = headerOf(ctx, saved);
  put64(hs, RLCH_NEXT, n);
  writeHeader(ctx, hs, 0);
}

int64_t rllogxtn(dsmContext* ctx, int64_t blocks) {
  bictl* bi = rlBiCtl(ctx);
  if (!bi || blocks <= 0) return 0;
  rlbuf b;
  b.mem.assign(static_cast<size_t>(bi->blockSize), 0);
  b.bk.bt_pblk = b.mem.data();
  b.bk.bt_area = DSMAREA_BI;
  b.bk.bt_ftype = BKBI;
  for (int64_t i = 0; i < blocks; ++i) {
    const uint64_t n = bi->rlsize + static_cast<uint64_t>(i);
    std::memset(b.mem.data(), 0, b.mem.size());
    b.bk.bt_dbkey = static_cast<DBKEY>(n);
    b.bk.bt_qftbl = nullptr;
    bkaddr(ctx, &b.bk);
    // Flushed by rlclins before the ring links to them.
    rlbiWriteBlock(ctx, bi, &b, 0);
  }
  return blocks;
}

int rlclxtn(dsmContext* ctx, uint64_t insertAt, int32_t clusters, uint64_t* firstNew) {
  bictl* bi = rlBiCtl(ctx);
  // 1.
  if (threshold(ctx, bi) != 0) return -1;
  // 2.
  const int64_t per = bi->clusterBlocks;
  const int64_t want = per * clusters;
  int64_t gained = 0;
  {
    std::lock_guard<std::mutex> hold(growLatch);
    const int64_t inFile = bkflen(ctx, DSMAREA_BI);
    const int64_t spare = inFile > static_cast<int64_t>(bi->rlsize) ? inFile - static_cast<int64_t>(bi->rlsize) : 0;
    const int64_t take = spare < want ? spare : want;
    gained = rllogxtn(ctx, take);
    if (gained < want) {
      bkExtentDesc* x = nullptr;
      bkAreaDesc* area = nullptr;
      if (bkGetAreaFtbl(ctx, DSMAREA_BI, &x) == 0) {
        bkAreaFtblGet(ctx, DSMAREA_BI, &x, &area);
        int saved = 0;
        latfrlatch(ctx, MTL_BIB, &saved);
        gained += growBiArea(ctx, bi, area, want - gained);
        latrelatch(ctx, MTL_BIB, saved);
      }
    }
  }
  // 3.
  if (gained < per) {
    setShutdown(ctx);
    return 1;
  }
  // 4.
  const uint64_t old = bi->rlsize;
  bi->rlsize = (old + static_cast<uint64_t>(gained)) / static_cast<uint64_t>(per) * static_cast<uint64_t>(per);
  for (uint64_t n = old; n < bi->rlsize; n += static_cast<uint64_t>(per)) {
    rlclins(ctx, n, insertAt);
    ++bi->ring.growths;
  }
  if (firstNew) *firstNew = old;
  return 0;
}

int rlclgrow(dsmContext* ctx, int32_t clusters, uint64_t* firstNew) {
  bictl* bi = rlBiCtl(ctx);
  // Before the oldest cluster, as a switch grows the ring: counters rise
  // from the oldest cluster to the current one. Linked in before the
  // current one, never-used clusters would lie between two used ones of a
  // ring that wrapped, and the next open would find the counters falling
  // twice (880) and could not read the log.
  //
  // A command asked for the clusters, not a writer that must have room: it
  // grows the ring only while the log stays below -bithold, since a log at
  // the threshold is refused by the next open under the same option (6566),
  // and it never stalls or shuts the database down for it. What it could
  // not add is named by the threshold message and answered -1.
  //
  // Nor does it ask the file to grow past its size limit: the extension
  // would be refused whole, and a ring that gained no cluster sets the
  // shutdown flag, leaving the database for the next open to recover.
  // When the file cannot take the extension, it is not asked for: the ring
  // takes only the whole clusters the file already holds past it, and the
  // file and the size the request needed are named (10601), answered -1.
  const dbshm* pub = pubOf(ctx);
  int32_t allowed = clusters;
  if (pub && pub->bithold > 0 && bi->clusterBlocks > 0) {
    const int64_t size = static_cast<int64_t>(bi->rlsize);
    const int64_t room = pub->bithold > size ? (pub->bithold - size - 1) / bi->clusterBlocks : 0;
    if (room < clusters) allowed = static_cast<int32_t>(room);
  }
  const int32_t belowThreshold = allowed;
  bkExtentDesc* last = nullptr;
  int64_t needed = 0;  // the size the file would need, when past its limit
  if (bi->clusterBlocks > 0 && allowed > 0) {
    bkAreaDesc* area = nullptr;
    if (bkAreaFtblGet(ctx, DSMAREA_BI, nullptr, &area) != 0) area = nullptr;
    const int64_t inFile = bkflen(ctx, DSMAREA_BI);
    const int64_t spare = inFile > static_cast<int64_t>(bi->rlsize) ? inFile - static_cast<int64_t>(bi->rlsize) : 0;
    const int64_t want = static_cast<int64_t>(allowed) * bi->clusterBlocks;
    if (want > spare && want - spare > bkxtnRoom(ctx, area, &last)) {
      const int64_t end = last ? last->extlen + last->extFirstOffset : 0;
      needed = end + ((want - spare) << (last ? last->blockShift : 0));
      allowed = static_cast<int32_t>(spare / bi->clusterBlocks);
    }
  }
  uint64_t first = 0;
  int rc = 0;
  if (allowed > 0) {
    // A crash in a cluster's open can leave it next, its counter on disk
    // still saying it is opening, while the recovered log goes on in the
    // cluster before it. It holds no note; linked in before it, the new
    // clusters would take counters below its -1 and the open after the
    // first switch would find the counters falling twice (880). It is made
    // a never-used cluster first, on disk before any link names the new
    // ones.
    uint8_t* h = headerOf(ctx, bi->left);
    if (bi->left != bi->rlcurr && get32(h, RLBH_CTR) == RLCH_OPENING) {
      put32(h, RLBH_CTR, 0);
      writeHeader(ctx, h, BKWRITE_SYNC);
    }
    rc = rlclxtn(ctx, bi->left, allowed, &first);
    if (rc == 0) bi->left = first;
  }
  if (firstNew) *firstNew = first;
  if (rc != 0) return rc;
  if (needed > 0)
    dsmMsgnCallBack(ctx, kMsgSizeLimit, {last && last->qpath ? last->qpath : "", static_cast<long long>(needed)});
  if (belowThreshold < clusters) dsmMsgnCallBack(ctx, kMsgThreshold, {sizeText(bi, pub->bithold)});
  return needed > 0 || belowThreshold < clusters ? -1 : 0;
}

int rltest1(dsmContext* ctx, const uint8_t* h) {
  const bictl* bi = rlBiCtl(ctx);
  const dbshm* pub = pubOf(ctx);
  if (!bi || !pub || !pub->integ) return 0;
  const int32_t closed = get32(h, RLCH_CLOSETIME);
  if (closed == 0) return 1;
  // In 64 bits: a damaged header may hold any close time.
  return int64_t{bi->ring.clst} - closed < int64_t{bi->ring.ageLimit} ? 1 : 0;
}

int rltest2(dsmContext* ctx, const uint8_t* h) {
  const bictl* bi = rlBiCtl(ctx);
  const dbshm* pub = pubOf(ctx);
  if (!bi || !pub || !pub->integ) return 0;
  const uint64_t next = get64(h, RLCH_NEXT);
  if (next >= bi->rlsize) return 0;
  // The header may sit in the read buffer that the next read takes: keep
  // nothing of it past this point.
  const uint8_t* n = rlbird(ctx, next);
  if (!n) rlbiFatal(ctx, 867, {static_cast<long long>(next)});
  return rltest1(ctx, n);
}

int rltest3(dsmContext* ctx, const uint8_t* h) {
  const dbshm* pub = pubOf(ctx);
  if (!pub || !pub->integ) return 0;
  return tmrlctr(ctx, get32(h, RLBH_CTR));
}

void rlclopn(dsmContext* ctx, uint64_t first) {
  bictl* bi = rlBiCtl(ctx);
  const dbshm* pub = pubOf(ctx);
  // 1.
  bi->rlctr += 1;
  if (get32(headerOf(ctx, first), RLBH_CTR) == RLCH_OPENING) forgetLostUse(ctx, first, bi->rlctr);
  uint8_t* h = headerOf(ctx, first);
  rlbiout(ctx, h);
  rlbuf* o = bi->outBuf;
  h = o->mem.data();
  // 2. Readers take a counter of -1 as not part of the log.
  rlPutBlockNum(h, first);
  put32(h, RLBH_CTR, RLCH_OPENING);
  std::memcpy(h + RLBH_VERSION, &RLBI_VERSION, 4);
  rlbiPut16(h, RLBH_HDRSIZE, RLBI_CLHDR);
  rlbiPut16(h, RLBH_USED, RLBI_CLHDR);
  put32(h, RLCH_CLOSETIME, 0);
  put64(h, RLCH_ZERO, 0);
  const tmtbl* t = tmTable(ctx);
  put32(h, RLCH_TMSLOTS, t ? t->maxtrn : (pub ? pub->users : 0));
  put32(h, RLCH_MAXXIDS, pub && pub->maxxids ? pub->maxxids : 100);
  put64(h, RLCH_PBKBLK, bi->ring.pbkBlock);
  put32(h, RLCH_PBKOFST, bi->ring.pbkOffset);
  put32(h, RLCH_PBKCOUNT, bi->ring.pbkCount);
  std::memset(h + RLBI_CLHDR, 0, static_cast<size_t>(bi->blockSize - RLBI_CLHDR));
  if (!(o->bk.bt_flags & BK_CHANGED)) {
    o->bk.bt_flags |= BK_CHANGED;
    ++bi->dirty;
  }
  o->dpend = o->sdpend = bi->depend;
  // 3.
  bi->rlcurr = bi->curBlk = bi->nxtBlk = bi->PrevBlk = first;
  bi->rlclused = RLBI_CLUSED0;
  bi->curOfst = bi->nxtOfst = RLBI_CLHDR;
  bi->left = get64(h, RLCH_NEXT);
  // 4.
  rlmemwt(ctx);
  rlbiflsh(ctx, -1);
  // 5. The cluster joins the log only once its first block is on disk with
  // its counter.
  bkExtentDesc* x = nullptr;
  bkCrashTry(ctx, "rlclopn", bkGetAreaFtbl(ctx, DSMAREA_BI, &x) == 0 && x ? x->qpath : nullptr);
  h = headerOf(ctx, first);
  put32(h, RLBH_CTR, bi->rlctr);
  writeHeader(ctx, h, BKWRITE_SYNC);
}

void rlclcls(dsmContext* ctx, int flag) {
  bictl* bi = rlBiCtl(ctx);
  const auto began = std::chrono::steady_clock::now();
  // 1.
  rlflsh(ctx, 2);
  // 2.
  uint8_t* h = headerOf(ctx, bi->rlcurr);
  if (get32(h, RLCH_CLOSETIME) != 0 || flag == 0) {
    put32(h, RLCH_CLOSETIME, bi->ring.clst);
    // Until the next open's flush a crash can lose it: the cluster then
    // looks never closed, which only delays its reuse.
    writeHeader(ctx, h, 0);
  }
  // 3.
  ++bi->ring.closes;
  if (bmpool* pool = bmPoolOf(ctx)) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    pool->bp_ckphist[pool->bp_ckpnum & 7].ck_duration = static_cast<int32_t>(ms.count());
  }
}

int rlcltry(dsmContext* ctx) {
  bictl* bi = rlBiCtl(ctx);
  const uint64_t oldest = bi->left;
  // 1. Never used, or its open never finished: take it as it is.
  uint8_t* h = headerOf(ctx, oldest);
  const int32_t ctr = get32(h, RLBH_CTR);
  if (ctr == 0 || ctr == RLCH_OPENING) {
    rlclopn(ctx, oldest);
    return 0;
  }
  // 2.
  rlbiout(ctx, h);
  h = bi->outBuf->mem.data();
  const int age = rltest1(ctx, h) ? 1 : rltest2(ctx, bi->outBuf->mem.data());
  const int live = age ? 0 : rltest3(ctx, bi->outBuf->mem.data());
  if (!age && !live) {
    ++bi->ring.reuses;
    rlclopn(ctx, oldest);
    return 0;
  }
  // 3.
  uint64_t added = 0;
  const int rc = rlclxtn(ctx, oldest, 1, &added);
  if (rc == 0) {
    rlclopn(ctx, added);
    return 0;
  }
  if (rc < 0) return -1;
  return age ? 1 : 2;
}

void rlclnxt(dsmContext* ctx) {
  bictl* bi = rlBiCtl(ctx);
  dbshm* pub = pubOf(ctx);
  // The cluster counter orders the ring for every reader and for the ring
  // repair of the next open, so it never wraps: ordinary work stops short
  // of its largest value, as at the threshold, and the last counters are
  // kept for the recovery that follows; truncate bi starts it again.
  if (bi->rlctr >= RLCH_CTR_STOP && !bi->warmStart) {
    dsmMsgnCallBack(ctx, kMsgCounterLimit, {bi->rlctr});
    setShutdown(ctx);
    dbExit(ctx, 0, 2);
  }
  if (bi->rlctr == RLCH_CTR_MAX) rlbiFatal(ctx, kMsgCounterLimit, {bi->rlctr});
  // 1.
  const auto flagBefore = pub ? pub->shutdownFlag : 0;
  int rc = rlcltry(ctx);
  for (int tries = 0; rc == 2 && bi->warmStart && tries < kRecoveryRetries; ++tries) {
    // The failed growth set the shutdown flag for the fatal that ends this
    // road. While recovery still waits to try again the flag is not yet
    // true: a block write (the master block's below) takes it for a
    // shutdown under way and ends the process without a word, so the
    // fatal would never say its number.
    if (pub && flagBefore == 0) pub->shutdownFlag = 0;
    rlclRetryWait(ctx);
    rlSaveRLtime(ctx, 1);
    rc = rlcltry(ctx);
  }
  // 2.
  if (rc == -1) {
    dsmMsgnCallBack(ctx, kMsgThreshold, {sizeText(bi, pub ? pub->bithold : 0)});
    dsmMsgnCallBack(ctx, kMsgShutdown, {});
    setShutdown(ctx);
    dbExit(ctx, 0, 2);
  }
  // 3.
  if (rc != 0) rlbiFatal(ctx, kMsgCannotMove, {rc});
  // 4.
  if (bi->ring.firstOpened == -1) bi->ring.firstOpened = static_cast<int64_t>(bi->rlcurr);
}

}  // namespace dak
