// The buffer pool's records: building the pool (bmbufo), adding buffers in
// pieces of block memory (bmbufAllocate), the private read-only quota, the
// buffer stack of each user, the release of a dead user's grants, and the
// small accessors through which the engine reaches a located buffer.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "engine/env/latch.h"
#include "engine/env/shpool.h"
#include "engine/index/cxsearchdir.h"
#include "engine/storage/bmint.h"
#include "engine/storage/mstrblk_format.h"

namespace dak {

namespace {

void sleepSeconds(dsmContext*, int seconds) { ::sleep(static_cast<unsigned>(seconds)); }

constexpr int kMsgNoMemory = 1450;  // Out of memory
constexpr uint64_t kPieceBytes = 32768;
constexpr uintptr_t kLine = 64;  // cache line: where each control block starts
constexpr uint64_t kTwoGiB = 0x80000000ull;

// Each control block starts a cache line, so that a lookup hit reads only
// that one.
constexpr uint64_t kStride = (sizeof(bktbl) + kLine - 1) & ~uint64_t{kLine - 1};

// The control blocks and block memory of `count` buffers of `bs` bytes.
uint64_t buffersBytes(uint64_t count, uint64_t bs) { return count * (kStride + bs); }

dsmStoragePool* storeOf(dsmContext* ctx, bmpool* pool) {
  return pool ? bmP<dsmStoragePool>(ctx, pool->bp_qstpool) : nullptr;
}

// The block size that a control block of `kind` needs.
int32_t kindSize(dsmContext* ctx, int kind) {
  dbcontext* e = bkDb(ctx);
  dbshm* pub = bkPub(ctx);
  switch (kind) {
    case BKDATA: return pub ? pub->blockSize : 0;
    case BKTL: return 16384;
    default: break;
  }
  if (!e || !e->pmstrblk) return 0;
  const int32_t bi = e->pmstrblk->mb_biblksize;
  const int32_t ai = e->pmstrblk->mb_aiblksize;
  if (kind == BKBI) return bi;
  if (kind == BKAI) return (e->usrType & 1) ? (bi > ai ? bi : ai) : ai;
  return -1;
}

}  // namespace

bmWaitTable bmWaits = {latUsrWait, latUsrWake, sleepSeconds};

void bmWaitsReset() { bmWaits = bmWaitTable{latUsrWait, latUsrWake, sleepSeconds}; }

void bmFatalText(dsmContext* ctx, const char* format, MsgArgs args) {
  bmEmergency(ctx);
  bkMsgd(ctx, format, args);
  std::abort();  // an inline "%G" never returns; a context without callbacks must not either
}

bmpool* bmPoolOf(dsmContext* ctx) { return bmPoolHere(ctx); }

bktbl* bmBuf(dsmContext* ctx, QP q) { return bmB(ctx, q); }

// ---- building ------------------------------------------------------------------

// The quick share lock's view (bmpool.h), for a pool in this process's
// memory only: the shared road takes its latches on the whole way. The
// quick lock finds the pool's control from the heads alone (they follow
// it), so the view is made or cleared wherever pbmpool changes.
static void quickViewClear(dbcontext* e) {
  e->bmHeads = nullptr;
  e->bmHashSize = 0;
}

static void quickViewMake(dsmContext* ctx, dbcontext* e, bmpool* pool) {
  quickViewClear(e);
  if ((bmQ(ctx, pool) >> 48) != 0) return;
  std::memset(e->bmRecbitsSeen, 63, sizeof e->bmRecbitsSeen);  // no area has 63 record bits: unknown
  if (const bkAreaTable* t = e->pbkAreas) {
    for (int32_t n = 1; n <= t->highest && n < t->slots && n <= DSMAREA_MAX; ++n)
      if (const bkAreaDesc* a = t->areas[n])
        e->bmRecbitsSeen[n & (DB_RECBITS_GUESSES - 1)] = uint8_t(a->recbits < 63 ? a->recbits : 63);
  }
  e->bmHashSize = uint32_t(pool->bp_hashsize);
  e->bmHeads = pool->hashHeads();
}

namespace {

int makePool(dsmContext* ctx) {
  dbcontext* e = bkDb(ctx);
  dbshm* pub = bkPub(ctx);
  if (!e || !pub || e->pbmpool) return -1;
  // The private road's records come from a storage pool of their own, so
  // that it can give the whole pool back at once; the shared road's come
  // from the database's shared pool, where every attached process finds
  // them and where they live as long as the segments.
  const bool shared = bmLatched(ctx);
  // The new pool may take the memory of a freed one: no block directory
  // of the index searches may outlive the buffers it was made for.
  cxSearchDirClear();
  dsmStoragePool* store = shared ? shmSharedPool(ctx) : nullptr;
  if (!shared) {
    store = static_cast<dsmStoragePool*>(stRentIt(ctx, pdsmStoragePool, sizeof(dsmStoragePool), 0));
    if (store) stmInitPool(ctx, store, 0, 0);
  }
  if (!store) return BM_NOMEM;
  const int32_t hashSize = pub->hshPrim > 0 ? pub->hshPrim : 1;
  auto* pool = static_cast<bmpool*>(stGetIt(ctx, store, 1000 + uint64_t(hashSize) * 8, 0));
  if (!pool) {
    if (!shared) {
      stFree(ctx, store);
      stVacate(ctx, pdsmStoragePool, store);
    }
    return BM_NOMEM;
  }
  pool->bp_qstpool = bmQ(ctx, store);
  pool->bp_starttime = static_cast<int32_t>(std::time(nullptr));
  e->pbmpool = pool;
  pub->qbmpool = bmQ(ctx, pool);
  e->bmBufCounter = 0;
  // 1. settings
  pool->bp_hashsize = hashSize;
  e->bmHashMagic = ~uint64_t{0} / uint64_t(hashSize) + 1;
  pool->bp_ixlru = pub->argixlru;
  // 2. the 256 hash-latch words on a 128-byte boundary
  auto* words = static_cast<uint8_t*>(stGetIt(ctx, store, 3200, 0));
  if (!words) return BM_NOMEM;
  e->phashLatches = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(words) + 127) & ~uintptr_t{127});
  pub->qhashLatches = bmQ(ctx, e->phashLatches);
  // 3. chain and queue latches
  const bool temp = e->dbType == DBTYPE_TEMP;
  pool->bp_lru[0].lr_latch = temp ? 0 : 22;
  pool->bp_lru[1].lr_latch = temp ? 0 : 23;
  pool->bp_pwq.qu_num = 1;
  pool->bp_pwq.qu_latch = 20;
  pool->bp_ckpq.qu_num = 2;
  pool->bp_ckpq.qu_latch = 21;
  pool->bp_bkupq.qu_num = 4;
  pool->bp_bkupq.qu_latch = 18;
  // 4. page-writer settings
  const int64_t all = int64_t(pub->bufNum) + pub->buf2Num + 2;
  if (pub->pwsdelay < 1) pub->pwsdelay = 1;
  if (pub->pwwmax < 1) pub->pwwmax = 25;
  if (pub->pwqdelay < 1) pub->pwqdelay = 100;
  if (pub->pwqmin < 1) pub->pwqmin = 1;
  if (pub->pwscan < 1) {
    const int64_t n = all * pub->pwsdelay / 600;
    pub->pwscan = static_cast<int32_t>(n < 1 ? 1 : n);
  }
  // 5. the first history entry
  pool->bp_ckphist[0].ck_begin = pool->bp_starttime;
  pool->bp_ckphist[0].ck_flush = 0;
  // 6. victim candidates
  if (pub->noLRU) {
    int64_t n = all * 5 / 100;
    pool->bp_lrucandidates = static_cast<int16_t>(n > 1000 ? 1000 : n);
    pub->privBufNum = 0;
  } else {
    pool->bp_lrucandidates = (all <= 100 || e->privMemory) ? 1 : 10;
  }
  // 7, 8.
  pool->bp_totbufs = 0;
  pool->bp_chainsize[0] = pool->bp_chainsize[1] = 0;
  pool->bp_altestablished = 0;
  int rc = bmbufAllocate(ctx, pub->bufNum + 2, 0, 1);
  if (rc < 0) return rc;
  if (pub->buf2Num > 0) {
    rc = bmbufAllocate(ctx, pub->buf2Num, 1, 1);
    if (rc < 0) return rc;
  }
  if (!shared) quickViewMake(ctx, e, pool);
  return 0;
}

}  // namespace

uint64_t bmPoolBytes(dsmContext* ctx) {
  const dbshm* pub = bkPub(ctx);
  if (!pub) return 0;
  // Each term is far below 2^63 (counts of 32 bits, a block of 16 bits).
  const uint64_t count = uint64_t(std::max<int64_t>(pub->bufNum, 0)) +
                         uint64_t(std::max<int64_t>(pub->buf2Num, 0)) + 2;
  const uint64_t bs = uint64_t(std::max<int32_t>(pub->blockSize, 0));
  const uint64_t heads = uint64_t(std::max<int32_t>(pub->hshPrim, 1)) * 8 + 1000;
  return buffersBytes(count, bs) + heads;
}

int bmbufo(dsmContext* ctx) {
  const int rc = makePool(ctx);
  // Said here, once for every open: neither caller has more to say, and
  // the open ends on it.
  if (rc == BM_NOMEM) bkMsgn(ctx, kMsgNoMemory);
  return rc;
}

void bmPoolFree(dsmContext* ctx) {
  dbcontext* e = bkDb(ctx);
  bmpool* pool = bmPoolOf(ctx);
  if (!e || !pool) return;
  dsmStoragePool* store = storeOf(ctx, pool);
  e->pbmpool = nullptr;
  e->phashLatches = nullptr;
  quickViewClear(e);
  cxSearchDirClear();
  // A shared pool lives as long as its segments: the process only lets go.
  if (store && store->shmDesc) return;
  if (dbshm* pub = bkPub(ctx)) {
    pub->qbmpool = 0;
    pub->qmstrbuf = 0;
    pub->qhashLatches = 0;
  }
  stFree(ctx, store);
  stVacate(ctx, pdsmStoragePool, store);
}

int bmPoolAttach(dsmContext* ctx) {
  dbcontext* e = bkDb(ctx);
  dbshm* pub = bkPub(ctx);
  if (!e || !pub || !pub->qbmpool) return -1;
  auto* pool = bmP<bmpool>(ctx, pub->qbmpool);
  if (!pool || pool->bp_hashsize < 1) return -1;
  quickViewClear(e);
  e->pbmpool = pool;
  e->phashLatches = pub->qhashLatches ? bmP<uint8_t>(ctx, pub->qhashLatches) : nullptr;
  e->bmHashMagic = ~uint64_t{0} / uint64_t(pool->bp_hashsize) + 1;
  return 0;
}

void usrbufo(dsmContext* ctx) {
  if (dbcontext* e = bkDb(ctx)) e->numPrivBuf = 0;
}

static int getBuffers(dsmContext* ctx, bktbl* buf, dsmStoragePool* store, int count, int) {
  const int32_t size = kindSize(ctx, buf->bt_ftype);
  if (size <= 0) return BM_NOMEM;
  auto* p = static_cast<uint8_t*>(stGetIt(ctx, store, uint64_t(size) * uint64_t(count) + 4, 0));
  if (!p) return BM_NOMEM;
  p = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(p) + 3) & ~uintptr_t{3});
  buf->bt_qbuf = bmQ(ctx, p);
  buf->bt_pblk = p;
  return 0;
}

int bmGetBufferPool(dsmContext* ctx, bktbl* buf, int allocFlag) {
  bmpool* pool = bmPoolOf(ctx);
  dsmStoragePool* store = pool ? storeOf(ctx, pool) : pdsmStoragePool;
  return getBuffers(ctx, buf, store, 1, allocFlag);
}

#ifdef DAK_TEST_SEAMS
void (*bmGrowSeam)(dsmContext* ctx) = nullptr;
#endif

int bmbufAllocate(dsmContext* ctx, int count, int chain, int allocFlag) {
  dbcontext* e = bkDb(ctx);
  bmpool* pool = bmPoolOf(ctx);
  dbshm* pub = bkPub(ctx);
  if (!e || !pool || !pub || count < 1) return 0;
  dsmStoragePool* store = storeOf(ctx, pool);
  const uint64_t bs = uint64_t(pub->blockSize);
  if (!store || bs == 0) return BM_NOMEM;
  // A private store hands out each piece below from a block of its own
  // unless told a block size: one block for all of them lets the store
  // back a large pool with huge pages (it advises blocks of kDsmHugeBlock
  // or more so). The pieces, their sizes and their order stay as they are.
  constexpr uint64_t stride = kStride;
  const uint32_t storeBlock = store->blockSize;
  if (!store->shmDesc && storeBlock == 0) {
    // Control blocks and block memory with room to spare for the pieces'
    // alignment and rounding: a shortfall costs only a second block.
    const uint64_t need = buffersBytes(uint64_t(count), bs) + (uint64_t(count) / 4 + 2) * kLine + (uint64_t{1} << 20);
    if (need >= kDsmHugeBlock) store->blockSize = uint32_t(std::min<uint64_t>(need, uint64_t{1} << 30));
  }
  struct RestoreBlockSize {
    dsmStoragePool* s;
    uint32_t v;
    ~RestoreBlockSize() { s->blockSize = v; }
  } restore{store, storeBlock};
  // 1. the control blocks, linked through bt_qnext
  bktbl* first = nullptr;
  bktbl* prev = nullptr;
  // Each at the start of a cache line, so that a lookup hit reads only that
  // one; got in groups of up to 32768 bytes. A get apiece would leave each
  // small pool block's remnant on the pool's list for every later get to
  // walk: an open's time would grow with the square of the buffer count.
  static_assert(stride <= kPieceBytes);
  constexpr int perGroup = int(kPieceBytes / stride);
  uint8_t* group = nullptr;
  int leftInGroup = 0;
  for (int i = 0; i < count; ++i) {
    if (leftInGroup == 0) {
      leftInGroup = count - i < perGroup ? count - i : perGroup;
      auto* raw = static_cast<uint8_t*>(stGetIt(ctx, store, uint64_t(leftInGroup) * stride + kLine - 1, 0));
      if (!raw) return BM_NOMEM;
      group = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(raw) + kLine - 1) & ~uintptr_t{kLine - 1});
    }
    auto* b = reinterpret_cast<bktbl*>(group);
    group += stride;
    --leftInGroup;
    b->qself = bmQ(ctx, b);
    b->bt_ftype = BKDATA;
    b->bt_id = ++e->bmBufCounter;
    b->bt_latchno = static_cast<uint16_t>(24 + i % 4);
    b->bt_pool = static_cast<uint8_t>(chain);
    if (prev) prev->bt_qnext = b->qself;
    else first = b;
    prev = b;
  }
  // 2. block memory in pieces of up to 32768 bytes
  int given = 0;
  bktbl* b = first;
  while (b && given < count) {
    const uint64_t fit = kPieceBytes / bs;
    const uint64_t n = fit < 1 ? 1 : (fit < uint64_t(count - given) ? fit : uint64_t(count - given));
    if (getBuffers(ctx, b, store, static_cast<int>(n), allocFlag) != 0) break;
    auto* base = b->bt_pblk;
    for (uint64_t slot = 0; slot < n && b; ++slot) {
      uint8_t* p = base + slot * bs;
      const uint64_t a = reinterpret_cast<uintptr_t>(p);
      if (a <= kTwoGiB && a + bs > kTwoGiB) continue;  // never straddle 2 GiB
      b->bt_pblk = p;
      b->bt_qbuf = bmQ(ctx, p);
      b->bt_flags |= BT_BLANK;  // stGetIt's memory is zero
      ++given;
      b = bmB(ctx, b->bt_qnext);
      if (given == count) b = nullptr;
    }
  }
  if (given == 0) return 0;
  // 3. onto the chain, and in front of the chain of all buffers
  bmlru* lru = &pool->bp_lru[chain];
  bktbl* last = nullptr;
  b = first;
  bmLatchChain(ctx, lru);
  for (int i = 0; i < given; ++i) {
    bmLatchBuffer(ctx, b);
    bmEnqLru(ctx, lru, b, chain, 1);
    b->bt_aged = 1;
    bmUnlatchBuffer(ctx, b);
    last = b;
    b = bmB(ctx, b->bt_qnext);
  }
  // A walk of the chain of all buffers (bmForEachBuffer) reads the first
  // and then counts its steps by bp_totbufs: the count is raised first, and
  // the new buffers, linked to the old first, are published after it. A walk
  // that still meets the old first then ends at the old chain's end, having
  // seen every buffer that can hold a block; one that meets the new first
  // sees the raised count. (Published the other way round, a walk from the
  // new first with the old count stopped short of the last old buffers, a
  // checkpoint passing their changes by.)
  last->bt_qnext = pool->bp_qfirst;
  pool->bp_totbufs += given;
#ifdef DAK_TEST_SEAMS
  if (bmGrowSeam) bmGrowSeam(ctx);
#endif
  std::atomic_ref<QP>(pool->bp_qfirst).store(first->qself, std::memory_order_release);
  pool->bp_chainsize[chain] += given;
  if (chain == 1) pool->bp_altestablished = 0;
  bmUnlatchChain(ctx, lru);
  return given;
}

// ---- private read-only buffers -------------------------------------------------

int bmGetPrivROBuffers(dsmContext* ctx, int32_t count) {
  dbcontext* e = bkDb(ctx);
  dbshm* pub = bkPub(ctx);
  usrctl* me = bmMe(ctx);
  bmpool* pool = bmPoolOf(ctx);
  if (!e || !pub || !me || !pool) return 0;
  if (count == 0 || count < me->uc_privQuota) {
    bmfpbuf(ctx, me);
    if (count == 0) return 0;
  }
  if (!me->uc_qprivLru) {
    auto* chain = static_cast<bmlru*>(stGetIt(ctx, storeOf(ctx, pool), sizeof(bmlru), 0));
    if (!chain) return 0;
    chain->lr_latch = e->dbType == DBTYPE_TEMP ? 0 : 22;
    me->uc_qprivLru = bmQ(ctx, chain);
  }
  // The quota and the total granted change under the private chain's latch
  // (the primary chain's).
  bmlru* priv = bmP<bmlru>(ctx, me->uc_qprivLru);
  bmLatchChain(ctx, priv);
  bool shortfall = false;
  int32_t increase = count - me->uc_privQuota;
  if (pub->privBufNum < count) {
    increase = pub->privBufNum - me->uc_privQuota;
    shortfall = true;
  }
  const int32_t quarter = pub->bufNum >> 2;
  if (pub->privROGranted + increase > quarter) {
    increase = quarter - pub->privROGranted;
    shortfall = true;
  }
  if (increase < 0) increase = 0;
  if (increase != 0) {
    pub->privROGranted += increase;
    me->uc_privQuota += increase;
  }
  bmUnlatchChain(ctx, priv);
  if (shortfall) {
    if (increase > 0) bkMsgn(ctx, 9952, {count, me->uc_privQuota});
    else bkMsgn(ctx, 9953, {count});
  }
  return 0;
}

namespace {

constexpr int kMsgDamagedPrivateChain = 17831;

// The chain header a slot's uc_qprivLru names, when it may be read.
const bmlru* chainHeaderAt(dsmContext* ctx, QP q) {
  return static_cast<const bmlru*>(bmRecordAt(ctx, q, sizeof(bmlru), alignof(bmlru)));
}

// Whether `chain` holds exactly the buffers in `own` (sorted): its count is
// theirs and its ring, from its head, passes each of them once and comes
// back, every link naming one of them. `seen` is scratch of own's size.
bool chainHoldsExactly(dsmContext* ctx, const bmlru* chain, const std::vector<QP>& own, std::vector<bool>& seen) {
  if (chain->lr_count != own.size()) return false;
  if (own.empty()) return chain->lr_qhead == 0;
  QP q = chain->lr_qhead;
  for (size_t step = 0; step < own.size(); ++step) {
    const auto at = std::lower_bound(own.begin(), own.end(), q);
    if (at == own.end() || *at != q) return false;
    const size_t i = size_t(at - own.begin());
    if (seen[i]) return false;
    seen[i] = true;
    const bktbl* b = bmB(ctx, q);
    const QP next = b->bt_qlrunxt;
    if (!std::binary_search(own.begin(), own.end(), next) || bmB(ctx, next)->bt_qlruprv != q) return false;
    q = next;
  }
  return q == chain->lr_qhead;
}

}  // namespace

void bmfpbuf(dsmContext* ctx, usrctl* user) {
  bmpool* pool = bmPoolOf(ctx);
  dbshm* pub = bkPub(ctx);
  if (!pool || !user || !user->uc_qprivLru) return;
  // The slot of a user that died may be half written: its chain link and
  // its quota are used only as far as the pool confirms them. The pool's
  // own record of the user's private buffers is the buffers whose owner it
  // is named (bt_qprivusr); the chain the slot names is followed only when
  // it holds exactly those, so a link into another slot, another chain,
  // past the segment or round a cycle is never walked or written.
  const QP uq = bmQ(ctx, user);
  const QP link = user->uc_qprivLru;
  const int32_t quota = user->uc_privQuota;
  bmlru* primary = &pool->bp_lru[0];
  // The private chain's latch is the primary chain's: one latch for both.
  bmLatchChain(ctx, primary);
  std::vector<QP> own;
  bmForEachBuffer(ctx, pool, [&](const bktbl* b) {
    if (b->bt_qprivusr == uq) own.push_back(b->qself);
  });
  std::sort(own.begin(), own.end());
  std::vector<bool> seen(own.size(), false);
  const bmlru* header = chainHeaderAt(ctx, link);
  const bool chainSound = header && chainHoldsExactly(ctx, header, own, seen);
  // Least recently used first, as the chain orders them when it is sound.
  std::vector<QP> order;
  if (chainSound) {
    order.reserve(own.size());
    for (QP q = header->lr_qhead; order.size() < own.size(); q = bmB(ctx, q)->bt_qlrunxt) order.push_back(q);
    auto* mine = bmP<bmlru>(ctx, link);
    mine->lr_qhead = 0;
    mine->lr_count = 0;
  } else {
    order = own;
  }
  // The ring runs through these buffers alone: each leaves it at once.
  for (QP q : order) {
    bktbl* b = bmB(ctx, q);
    b->bt_qlrunxt = b->bt_qlruprv = 0;
    b->bt_qprivusr = 0;
  }
  for (QP q : order) bmEnqLru(ctx, primary, bmB(ctx, q), 0, 1);
  user->uc_qprivLru = 0;
  user->uc_privQuota = 0;
  // The header came from the pool's store, whose gets are never returned
  // one by one; it is left unused. The quota goes back only within what
  // the pool counts as granted.
  const int32_t granted = pub ? pub->privROGranted : 0;
  const bool quotaSound = !pub || (quota >= 0 && quota <= granted);
  if (pub) pub->privROGranted -= std::clamp(quota, 0, std::max(granted, 0));
  bmUnlatchChain(ctx, primary);
  if (!chainSound || !quotaSound) {
    bmEmergency(ctx);
    bkMsgn(ctx, kMsgDamagedPrivateChain, {int{user->uc_usrnum}, quota, granted});
  }
}

// ---- the buffer stack ------------------------------------------------------------

void bmPushBufferStack(dsmContext* ctx, bktbl* buf) {
  usrctl* u = bmMe(ctx);
  if (!u) return;
  if (u->uc_replAgent) {
    if (++u->uc_replBufCount > BM_REPL_MAX) bmFatalText(ctx, "%GReplication buffer stack overflow");
    return;
  }
  // A depth below 0 (a damaged slot) is no more a place on the stack than 32.
  if (uint16_t(u->uc_bufStackDepth) >= BM_STACK_DEPTH) bmFatalText(ctx, "%Gbuffer stack overflow");
  u->uc_bufStack[u->uc_bufStackDepth++] = buf->qself;
}

void bmPopBufferStack(dsmContext* ctx, bktbl* buf, int) {
  usrctl* u = bmMe(ctx);
  if (!u) return;
  if (u->uc_replAgent) {
    if (--u->uc_replBufCount < 0) {
      u->uc_replBufCount = 0;
      bmEmergency(ctx);
      bkMsgn(ctx, 10560, {"bmPopBufferStack-repl", buf->bt_area, bmGetBlockNum(ctx, buf),
                          bmGetExtentName(ctx, buf)});
      bmFatal(ctx, 3627, {buf->bt_dbkey, buf->bt_area});
    }
    return;
  }
  const int old = u->uc_bufStackDepth;
  if (old - 1 < 0) {
    u->uc_bufStackDepth = 0;
    bmEmergency(ctx);
    bkMsgn(ctx, 10560, {"bmPopBufferStack", buf->bt_area, bmGetBlockNum(ctx, buf),
                        bmGetExtentName(ctx, buf)});
    bmFatal(ctx, 3627, {buf->bt_dbkey, buf->bt_area});
  }
  u->uc_bufStackDepth = static_cast<int16_t>(old - 1);
  if (u->uc_bufStack[old - 1] == buf->qself) {
    u->uc_bufStack[old - 1] = 0;
    return;
  }
  // The stack is a multiset: the top entry takes the released one's place.
  for (int i = old - 2; i >= 0; --i) {
    if (u->uc_bufStack[i] == buf->qself) {
      u->uc_bufStack[i] = u->uc_bufStack[old - 1];
      u->uc_bufStack[old - 1] = 0;
      return;
    }
  }
  u->uc_bufStackDepth = static_cast<int16_t>(old);
  bmEmergency(ctx);
  bkMsgn(ctx, 10560, {"bmPopBufferStack", buf->bt_area, bmGetBlockNum(ctx, buf),
                      bmGetExtentName(ctx, buf)});
  bmFatal(ctx, 3628, {buf->bt_dbkey, buf->bt_area});
}

namespace {

constexpr int kMsgDamagedBufferStack = 17802;

}  // namespace

// True when the `depth` entries of the user's stack each name a buffer of
// the pool, none more often than the buffer's grants, and none held
// exclusively or being read by someone else (nor, unless `backupHolds`,
// held for the backup, whose grants name no holder): only then may the
// stack be released as it stands. One walk of the pool's buffers.
bool bmBufferStackSound(dsmContext* ctx, bmpool* pool, const usrctl* user, int depth, bool backupHolds) {
  if (depth < 0 || depth > BM_STACK_DEPTH) return false;
  if (depth == 0) return true;
  QP entries[BM_STACK_DEPTH];
  std::copy(user->uc_bufStack, user->uc_bufStack + depth, entries);
  std::sort(entries, entries + depth);
  if (entries[0] == 0) return false;
  const QP me = bmQ(ctx, user);
  int matched = 0;
  bool sound = true;
  bmForEachBuffer(ctx, pool, [&](const bktbl* b) {
    const QP q = b->qself;
    QP* lo = std::lower_bound(entries, entries + depth, q);
    const int named = static_cast<int>(std::upper_bound(lo, entries + depth, q) - lo);
    if (named > 0) {
      const bool held = backupHolds && b->bt_state == BT_BACKUP;
      if (named > b->bt_usecnt || (b->bt_state > BT_INTENT && !held && b->bt_qcuruser != me)) sound = false;
      matched += named;
    }
    return sound && matched < depth;
  });
  return sound && matched == depth;
}

namespace {

constexpr int kMsgUnprovenShares = 17853;

// Entries of q among the first `depth` of a stack (a depth out of 0..32
// names nothing: a slot not in use or half written).
int namedIn(const usrctl* u, QP q) {
  const int depth = u->uc_bufStackDepth;
  if (depth <= 0 || depth > BM_STACK_DEPTH) return 0;
  return static_cast<int>(std::count(u->uc_bufStack, u->uc_bufStack + depth, q));
}

// The pool counts a buffer's grants (bt_usecnt) and names one holder
// (bt_qcuruser, for an intent, exclusive or being-read buffer): a share
// grant is on record only in its holder's stack. Another user's stack
// entries are shown its own only when each buffer's grants are exactly what
// the stacks of all the slots name for it, counted under the buffer's
// latch (a grant and its push, a pop and its release, are made under it):
// then its entries are the grants nobody else names. Otherwise an entry
// may be a damaged one naming another user's grant, which the release
// would take from under that user.
bool grantsShown(dsmContext* ctx, bmpool* pool, usrctl* user, int depth) {
  (void)pool;
  dbshm* pub = bkPub(ctx);
  usrctl* slots = dbUsrctlTable(ctx);
  const int total = slots && pub ? pub->totalUsers : 0;
  for (int i = 0; i < depth; ++i) {
    const QP q = user->uc_bufStack[i];
    if (std::find(user->uc_bufStack, user->uc_bufStack + i, q) != user->uc_bufStack + i) continue;
    bktbl* b = bmB(ctx, q);
    bmLatchBuffer(ctx, b);
    int named = namedIn(user, q);
    for (int s = 0; s < total; ++s)
      if (&slots[s] != user) named += namedIn(&slots[s], q);
    const bool exact = named == b->bt_usecnt;
    bmUnlatchBuffer(ctx, b);
    if (!exact) return false;
  }
  return true;
}

constexpr int kMsgAgentCountUnsound = 17833;

// Whether the intent grant of b, whose holder the pool names `holder`, is
// still held: the buffer's other grants are share grants, each on record
// in its holder's stack, so the holder's own is there exactly when the
// stacks of the other slots name one grant fewer than the buffer counts.
// An intent holder's release leaves the buffer naming it while share
// holders remain. -1: the stacks do not tell (a share grant of another
// replication agent, which stacks nothing, or a damaged stack).
int intentHeld(dsmContext* ctx, const usrctl* holder, bktbl* b) {
  dbshm* pub = bkPub(ctx);
  usrctl* slots = dbUsrctlTable(ctx);
  const int total = slots && pub ? pub->totalUsers : 0;
  int named = 0;
  for (int s = 0; s < total; ++s)
    if (&slots[s] != holder) named += namedIn(&slots[s], b->qself);
  if (named == b->bt_usecnt - 1) return 1;
  if (named == b->bt_usecnt) return 0;
  return -1;
}

// The grants of b that the pool shows `holder`, whom b names, to hold
// (b's latch held): every grant of an exclusive buffer, an intent grant
// only while the stacks show it held (intentHeld; *unproven counts one
// they cannot tell), one grant of any other state.
int shownGrants(dsmContext* ctx, const usrctl* holder, bktbl* b, int32_t* unproven) {
  if (b->bt_qcuruser != bmQ(ctx, holder) || b->bt_usecnt < 1) return 0;
  if (b->bt_state == BT_EXCL) return b->bt_usecnt;
  if (b->bt_state != BT_INTENT) return 1;
  const int h = intentHeld(ctx, holder, b);
  if (h < 0) ++*unproven;
  return h > 0 ? 1 : 0;
}

// A replication agent counts its grants instead of stacking them, and the
// count of one that died may be half written: it is checked against the
// pool's record, the grants of the buffers that name the agent their
// holder (shownGrants), and only those are released. A count that
// differs is said once (17833) and brings the database down for crash
// recovery: below the record or out of range it is not the agent's, above
// it stands for share grants the pool names no holder of, which stay.
template <class Release>
void popAgentGrants(dsmContext* ctx, bmpool* pool, usrctl* agent, const Release& releaseAs) {
  const QP uq = bmQ(ctx, agent);
  struct Held {
    bktbl* b;
    int grants;
  };
  std::vector<Held> held;
  int32_t recorded = 0;
  int32_t unproven = 0;
  bmForEachBuffer(ctx, pool, [&](bktbl* b) {
    bmLatchBuffer(ctx, b);
    const int grants = shownGrants(ctx, agent, b, &unproven);
    bmUnlatchBuffer(ctx, b);
    if (grants > 0) {
      held.push_back({b, grants});
      recorded += grants;
    }
  });
  const int32_t count = agent->uc_replBufCount;
  if (count != recorded || unproven > 0) {
    bmEmergency(ctx);
    bkMsgn(ctx, kMsgAgentCountUnsound, {int{agent->uc_usrnum}, count, recorded, unproven});
  }
  // Each release takes one from the count: it counts what goes.
  agent->uc_replBufCount = recorded;
  for (const Held& h : held)
    for (int g = 0; g < h.grants && h.b->bt_usecnt >= 1 && h.b->bt_qcuruser == uq; ++g) releaseAs(h.b);
  agent->uc_replBufCount = 0;
}

}  // namespace

int bmPopLocks(dsmContext* ctx, usrctl* user) {
  bmpool* pool = bmPoolOf(ctx);
  if (!ctx || !pool || !user) return 0;
  usrctl* caller = ctx->pusrctl;
  int releases = 0;
  const QP uq = bmQ(ctx, user);
  auto releaseAs = [&](bktbl* b) {
    // A dead user's exclusive, being-read or held buffer may carry half a
    // change: the database must be recovered.
    if (b->bt_state > BT_INTENT) bmEmergency(ctx);
    ctx->pusrctl = user;
    // A read-in it left may hold half a block, which the release would
    // take for damage: it is undone instead.
    if (b->bt_state == BT_READING && b->bt_qcuruser == uq) bmReadInAbandon(ctx, b);
    else bmReleaseBuffer(ctx, b->qself);
    ctx->pusrctl = caller;
    ++releases;
  };
  if (user->uc_replAgent) {
    popAgentGrants(ctx, pool, user, releaseAs);
    return releases;
  }
  // The slot of a user that died may be half written: a stack whose depth
  // or entries do not fit the pool is not released as it stands.
  const int depth = user->uc_bufStackDepth;
  const bool sound = bmBufferStackSound(ctx, pool, user, depth, false);
  // A leaving user's own stack is its own record; another's (a dead user's)
  // is used only while the grants it names can be shown to be its own.
  if (sound && (depth == 0 || user == caller || grantsShown(ctx, pool, user, depth))) {
    for (int left = depth; left > 0 && user->uc_bufStackDepth > 0; --left)
      releaseAs(bmB(ctx, user->uc_bufStack[user->uc_bufStackDepth - 1]));
    return releases;
  }
  // Its share grants are nowhere else on record, so they stay and the
  // database goes down for crash recovery; what the pool names it the
  // holder of (an intent, exclusive or being-read buffer) is released.
  if (sound) bkMsgn(ctx, kMsgUnprovenShares, {int{user->uc_usrnum}, depth, int{user->uc_usrnum}});
  else bkMsgn(ctx, kMsgDamagedBufferStack, {int{user->uc_usrnum}, depth});
  bmEmergency(ctx);
  user->uc_bufStackDepth = 0;
  int32_t unproven = 0;
  bmForEachBuffer(ctx, pool, [&](bktbl* b) {
    // An exclusive holder holds every grant; any other holder one, but an
    // intent holder only while the other stacks show its grant still held.
    bmLatchBuffer(ctx, b);
    const int shown = shownGrants(ctx, user, b, &unproven);
    bmUnlatchBuffer(ctx, b);
    for (int grants = shown; grants > 0 && b->bt_qcuruser == uq && b->bt_usecnt >= 1; --grants) {
      user->uc_bufStack[0] = b->qself;  // the release pops the entry it releases
      user->uc_bufStackDepth = 1;
      releaseAs(b);
    }
  });
  user->uc_bufStackDepth = 0;
  std::fill(user->uc_bufStack, user->uc_bufStack + BM_STACK_DEPTH, QP{0});
  return releases;
}

// ---- accessors -------------------------------------------------------------------

int32_t bmGetArea(dsmContext* ctx, QP buf) { return bmB(ctx, buf)->bt_area; }

uint8_t* bmGetBlockPointer(dsmContext* ctx, QP buf) { return bmB(ctx, buf)->bt_pblk; }

thread_local QP bmFormatBlank = 0;

QP bmLocateFormatCleared(dsmContext* ctx, int32_t area, int64_t dbkey, uint32_t bytes, uint8_t** block) {
  // Only this thread's read-in for this very lock can name the buffer
  // here: it is cleared first, and the read-in sets it only for a buffer
  // taken blank, which the lock then holds.
  bmFormatBlank = 0;
  const QP q = bmLocateBuffer2(ctx, area, dbkey, BM_FORMAT, nullptr, nullptr, nullptr);
  *block = nullptr;
  if (!q) return 0;
  uint8_t* b = bmB(ctx, q)->bt_pblk;
  // The read-in of a blank buffer wrote no byte past the Type II header
  // (bmrdnew: the Type I header cleared, the dbkey in both forms).
  const bool blank = bmFormatBlank == q;
  bmFormatBlank = 0;
  std::memset(b, 0, blank ? std::min<size_t>(bytes, sizeof(bkBlockHeader)) : bytes);
  *block = b;
  return q;
}

int64_t bmGetObjDbkey(dsmContext* ctx, QP buf) {
  return int64_t{2} << bmRecbits(ctx, bmB(ctx, buf)->bt_area);
}

int64_t bmGetBlockNum(dsmContext* ctx, bktbl* buf) {
  if (buf->bt_ftype == BKDATA) return (buf->bt_dbkey >> bmRecbits(ctx, buf->bt_area)) - 1;
  if (buf->bt_ftype == BKAI || buf->bt_ftype == BKBI || buf->bt_ftype == BKTL) return buf->bt_dbkey;
  bmFatal(ctx, 3643, {buf->bt_ftype});
}

const char* bmGetExtentName(dsmContext* ctx, bktbl* buf) {
  if (!bmArea(ctx, buf->bt_area) || buf->bt_dbkey == 0) return "";
  bkaddr(ctx, buf);
  buf->bt_qxtn = bmQ(ctx, buf->bt_qftbl);
  return buf->bt_qftbl && buf->bt_qftbl->qpath ? buf->bt_qftbl->qpath : "";
}

void bmBufferFatal(dsmContext* ctx, bktbl* buf, const char* routine, int fatal, MsgArgs args) {
  const int64_t blockNum = bmGetBlockNum(ctx, buf);
  bkMsgn(ctx, 10560, {routine, buf->bt_area, blockNum, bmGetExtentName(ctx, buf)});
  bkMsgn(ctx, 10561, {blockNum});
  bmDumpBuffer(ctx, buf);
  bmFatal(ctx, fatal, args);
}

}  // namespace dak
