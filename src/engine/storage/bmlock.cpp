// Buffer lookup and buffer locks: the hash chains (sorted by dbkey, so a
// miss stops at the first greater one), the state x request decision, the
// wait queue on each buffer with its wake rules, release, upgrade and
// downgrade, and moving a stolen buffer to its new chain (bmrehash).
// See bmpool.h for the state machine.
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/env/latch.h"
#include "engine/storage/bmint.h"

namespace dak {

#ifdef DAK_TEST_SEAMS
void (*bmHolderGrantSeam)(dsmContext* ctx, bktbl* b) = nullptr;
#endif

namespace {

// Whether an exclusive or intent grant must pass the backup's hold check:
// the unlatched read of bmBackupRuns, made under the buffer's latch, which
// stays held through the grant (README.md, "Online backup").
inline bool holdCheckDue(dsmContext* ctx, const bmpool* pool, bktbl* b) {
  const bool runs = bmBackupRuns(pool);
#ifdef DAK_TEST_SEAMS
  if (!runs && bmHolderGrantSeam) bmHolderGrantSeam(ctx, b);
#else
  (void)ctx;
  (void)b;
#endif
  return runs;
}

// Request word bits that are flags, not the request.
constexpr int kFlagBits = BM_NOWAIT | BM_READ40 | BM_RAW | BM_PRIMARY | BM_ALTERNATE;

// The block in the buffer carries the buffer's dbkey (or the no-recover
// setting takes any block).
bool blockMatches(dsmContext* ctx, const bktbl* b) {
  dbshm* pub = bkPub(ctx);
  if (pub && pub->skipDbkeyCheck) return true;
  return bmBlockDbkey(ctx, b) == b->bt_dbkey;
}

// The same for a buffer of area `a` (its descriptor already at hand).
inline bool blockMatchesIn(const dbshm* pub, const bkAreaDesc* a, const bktbl* b) {
  if (pub && pub->skipDbkeyCheck) return true;
  return bkBlockDbkey(b->bt_pblk, a->version > 1) == b->bt_dbkey;
}

void countGrant(dbcontext* e, usrctl* me, bmpool* pool, const bktbl* b, int kind) {
  const int c = b->bt_pool & 1;
  const bool shared = !(e && e->privMemory);
  switch (kind) {
    case BT_SHARE:
      if (me) ++me->uc_bmShareGrants;
      if (shared) ++pool->bp_stats.shareGrants[c];
      break;
    case BT_EXCL:
      if (me) ++me->uc_bmExclGrants;
      if (shared) ++pool->bp_stats.exclGrants[c];
      break;
    default:
      if (me) ++me->uc_bmIntentGrants;
      if (shared) ++pool->bp_stats.intentGrants;
      break;
  }
}

void countWait(dsmContext* ctx, bmpool* pool, int chain) {
  if (usrctl* me = bmMe(ctx)) ++me->uc_bmWaits;
  if (!bmPrivate(ctx)) ++pool->bp_stats.waits[chain & 1];
}

// Step 15: lock count and the LRU skip countdown.
inline void afterGrant(dbshm* pub, bktbl* b) {
  ++b->bt_lockcnt;
  if (b->bt_lruskip > 0) --b->bt_lruskip;
  else b->bt_lruskip = pub ? (b->bt_pool ? pub->lru2Skips : pub->lruSkips) : 0;
}

// Index level of an index block: byte 1 of its data part.
int levelRequest(dsmContext* ctx, bktbl* b) {
  uint8_t* data = nullptr;
  bkAreaDesc* a = bmArea(ctx, b->bt_area);
  if (!a) return BM_SHARE;
  bmGetData(a, b->bt_pblk, &data, nullptr);
  return data[1] == 0 ? BM_SHARE : BM_INTENT;
}

bool encrypted(const bktbl* b) {
  return (b->bt_pblk[offsetof(bkBlockHeader, bk_type)] & BK_TYPE_ENCIPHERED) != 0;
}

// The buffer holding (area, dbkey) on its hash chain, or null.
inline bktbl* findOnChain(dsmContext* ctx, const uint64_t* heads, int32_t bucket, int32_t area, int64_t dbkey) {
  for (QP q = heads[bucket]; q;) {
    bktbl* c = bmB(ctx, q);
    if (c->bt_dbkey == dbkey && c->bt_area == area) return c;
    if (c->bt_dbkey > dbkey) break;
    q = c->bt_qhash;
  }
  return nullptr;
}

// A grant that goes on the caller's buffer stack without a check failing.
inline bool plainPush(const usrctl* self) {
  return self && !self->uc_replAgent && uint16_t(self->uc_bufStackDepth) < BM_STACK_DEPTH;
}

// The rest of a free share grant when the buffer moves on its LRU chain or
// the caller wants the data part: out of the quick path, which then makes
// no call of its own (six arguments at most, so that it jumps here).
[[gnu::noinline]] QP finishShare(dsmContext* ctx, bktbl* b, bool move, uint8_t** block, uint8_t** data,
                                 int32_t* length) {
  if (move) bmChooseAndDoLRU(ctx, b);
  countGrant(bkDb(ctx), bmMe(ctx), bmPoolHere(ctx), b, BT_SHARE);
  if (block) *block = b->bt_pblk;
  if (data || length) bmGetData(bmArea(ctx, b->bt_area), b->bt_pblk, data, length);
  return b->qself;
}

// Step 7: a share request on a free buffer, the lookup every read makes,
// given plainPush(self). Touches the first line of the control block only.
inline QP grantFreeShare(dsmContext* ctx, dbcontext* e, bmpool* pool, usrctl* self, bktbl* b,
                         bool noMove, uint8_t** block, uint8_t** data, int32_t* length) {
  dbshm* const pub = e->pdbpub;
  const int16_t depth = self->uc_bufStackDepth;
  b->bt_state = BT_SHARE;
  ++b->bt_usecnt;
  self->uc_bufStack[depth] = b->qself;
  self->uc_bufStackDepth = static_cast<int16_t>(depth + 1);
  afterGrant(pub, b);
  // A buffer still counting down its skips is not moved (no clock either).
  const bool move = !noMove && (b->bt_lruskip == 0 || b->bt_qprivusr || (pub && pub->noLRU));
  if (move || data || length) [[unlikely]]
    return finishShare(ctx, b, move, block, data, length);
  countGrant(e, self, pool, b, BT_SHARE);
  if (block) *block = b->bt_pblk;
  return b->qself;
}

// Step 7 on the shared road: the grant under the buffer latch, then the
// LRU move (which takes the chain latch) once the buffer latch is released.
[[gnu::noinline]] QP grantFreeShareLatched(dsmContext* ctx, dbcontext* e, bmpool* pool, usrctl* self, bktbl* b,
                                           bool noMove, uint8_t** block, uint8_t** data, int32_t* length) {
  dbshm* const pub = e->pdbpub;
  b->bt_state = BT_SHARE;
  ++b->bt_usecnt;
  bmPushBufferStack(ctx, b);
  afterGrant(pub, b);
  const bool move = !noMove && (b->bt_lruskip == 0 || b->bt_qprivusr || (pub && pub->noLRU));
  bmUnlatchBuffer(ctx, b);
  if (move) bmChooseAndDoLRU(ctx, b);
  countGrant(e, self, pool, b, BT_SHARE);
  if (block) *block = b->bt_pblk;
  if (data || length) bmGetData(bmArea(ctx, b->bt_area), b->bt_pblk, data, length);
  return b->qself;
}

[[noreturn, gnu::cold, gnu::noinline]] void outsideArea(dsmContext* ctx, int32_t area, int64_t dbkey) {
  dbcontext* e = bkDb(ctx);
  bmFatal(ctx, 14684, {dbkey, area, e && e->pdbname ? e->pdbname : ""});
}

[[noreturn, gnu::cold]] void impossibleGrant(dsmContext* ctx, bmpool* pool, bktbl* b, int request) {
  const int state = b->bt_state;
  bmdecrement(ctx, pool, b);
  bmUnlatchBuffer(ctx, b);
  bmFatal(ctx, 3637, {request, state});
}

}  // namespace

int bmWaitCode(int request) {
  if (request == BM_EXCL || request == -1) return BM_WAIT_EXCL;
  if (request == BM_INTENT || request == BM_BYLEVEL) return BM_WAIT_INTENT;
  return BM_WAIT_SHARE;
}

int bmLockDecision(int state, int request, bool heldByCaller, bool othersWait, bool fromLevel) {
  switch (state) {
    case BT_FREE:
      return BM_GRANT;
    case BT_SHARE:
      if (request == BM_SHARE) return othersWait ? BM_WAIT : BM_GRANT;
      return request == BM_BACKUP ? BM_GRANT : BM_WAIT;
    case BT_INTENT:
      if (request == BM_SHARE) return (othersWait || fromLevel) ? BM_WAIT : BM_GRANT;
      return request == BM_BACKUP ? BM_GRANT : BM_WAIT;
    case BT_EXCL:
      if (heldByCaller) return BM_GRANT;
      return request == BM_BACKUP ? BM_REFUSE : BM_WAIT;
    case BT_READING:
      return BM_WAIT;
    case BT_BACKUP:
      return request == BM_BACKUP ? BM_REFUSE : BM_WAIT;
    default:
      return BM_WAIT;
  }
}

int32_t bmBucket(const bmpool* pool, int32_t area, int64_t dbkey, int recbits) {
  const int64_t h = ((dbkey >> recbits) + area) % pool->bp_hashsize;
  return static_cast<int32_t>(h < 0 ? h + pool->bp_hashsize : h);
}

// The same bucket, by multiplication when the key fits 32 bits (the
// remainder of a 32-bit key by a 32-bit divisor from a precomputed
// reciprocal, exact for every such key).
static inline int32_t bucketOf(dbcontext* e, const bmpool* pool, int32_t area, int64_t dbkey, int recbits) {
  const int64_t key = (dbkey >> recbits) + area;
  if (e && e->bmHashMagic && key >= 0 && key <= int64_t{0xffffffff}) {
    const uint64_t low = e->bmHashMagic * uint64_t(key);
    return static_cast<int32_t>((static_cast<unsigned __int128>(low) * uint32_t(pool->bp_hashsize)) >> 64);
  }
  return bmBucket(pool, area, dbkey, recbits);
}

// Step 2 and the hash bucket: the area of a dbkey inside it (else fatal
// 14684); dbkey loses its row bits.
struct Place {
  dbcontext* e;
  bmpool* pool;
  bkAreaDesc* a;
  int32_t bucket;
};
static inline Place placeOf(dsmContext* ctx, int32_t area, int64_t& dbkey) {
  dbcontext* e = bkDb(ctx);
  bmpool* pool = bmPoolHere(ctx);
  bkAreaDesc* a = bmArea(ctx, area);
  if (!pool || !a || dbkey < (int64_t{1} << a->recbits) || dbkey >= a->endDbkey) [[unlikely]]
    outsideArea(ctx, area, dbkey);
  const int recbits = a->recbits;
  // What the quick share lock reads first (bmpool.h); it confirms it.
  e->bmRecbitsSeen[uint32_t(area) & (DB_RECBITS_GUESSES - 1)] = uint8_t(recbits < 63 ? recbits : 63);
  dbkey &= ~((int64_t{1} << recbits) - 1);
  return {e, pool, a, bucketOf(e, pool, area, dbkey, recbits)};
}

// Every request but a share of a free resident block, steps 1 to 16. It
// takes the entry's arguments, so that the entry jumps here without a
// frame; finding the place again costs nothing beside a miss or a wait.
[[gnu::noinline]] static QP locateRest(dsmContext* ctx, int32_t area, int64_t dbkey, int action,
                                       uint8_t** block, uint8_t** data, int32_t* length) {
  const Place at = placeOf(ctx, area, dbkey);
  dbcontext* const e = at.e;
  bmpool* const pool = at.pool;
  bkAreaDesc* const a = at.a;
  const int32_t bucket = at.bucket;
  dbshm* pub = bkPub(ctx);
  if (block) *block = nullptr;
  // 1. decode
  const bool mayWait = !(action & BM_NOWAIT);
  const int flags = action & (BM_READ40 | BM_RAW | BM_PRIMARY | BM_ALTERNATE);
  int request = action & ~kFlagBits;
  bool noMove = false;
  if (request == BM_EXCL_NOMOVE) {
    request = BM_EXCL;
    noMove = true;
  }
  if (flags & BM_RAW) request = BM_EXCL;
  const int recbits = a->recbits;
  const int original = request;
  int retries = 0;
  uint64_t* heads = pool->hashHeads();
  usrctl* const self = bmMe(ctx);
  const bool shared = bmLatched(ctx);

  for (;;) {
    // 3. restart point
    bool lruMove = true;
    bool fromLevel = false;
    bool readEncrypted = false;
    if (original == BM_BYLEVEL) request = BM_BYLEVEL;
    // 4. walk the chain (no buffer latch is taken under the hash latch)
    bmLatchHash(ctx, bucket);
    bktbl* b = findOnChain(ctx, heads, bucket, area, dbkey);
    bmUnlatchHash(ctx, bucket);
    if (b) {
      // 6. still the block? Between the walk and the buffer latch another
      // process may have stolen the buffer for another block.
      bmLatchBuffer(ctx, b);
      if (shared && (b->bt_dbkey != dbkey || b->bt_area != area)) {
        bmUnlatchBuffer(ctx, b);
        continue;
      }
      if (request == BM_IFRESIDENT) request = BM_FORMAT;
      if (request == BM_BYLEVEL) {
        request = levelRequest(ctx, b);
        fromLevel = true;
      }
      // 7. fast share (a replication agent's or a full stack takes the
      // general grant, whose push counts or refuses it)
      if (b->bt_state == BT_FREE && request == BM_SHARE && plainPush(self)) {
        if (shared) return grantFreeShareLatched(ctx, e, pool, self, b, noMove, block, data, length);
        return grantFreeShare(ctx, e, pool, self, b, noMove, block, data, length);
      }
      // 8. decide
      const QP me = bmQ(ctx, self);
      const int d = bmLockDecision(b->bt_state, request, b->bt_qcuruser == me && me != 0,
                                   b->bt_qfstuser != 0, fromLevel);
      if (d == BM_REFUSE || (d == BM_WAIT && !mayWait)) {
        bmUnlatchBuffer(ctx, b);
        return 0;
      }
      if (d == BM_WAIT) {
        bmblkwait(ctx, b, fromLevel ? BM_BYLEVEL : request);  // releases the latch
        continue;
      }
      // 10. grant
      ++b->bt_usecnt;
      bmPushBufferStack(ctx, b);
    } else {
      // 12. not in the pool
      if (request == BM_IFRESIDENT) return 0;
      bktbl* victim = nullptr;
      const int rc = bmsteal(ctx, bucket, a, dbkey, request, &victim, flags);
      if (rc == 2) {
        if (bmPrivate(ctx) || retries > 5) {
          bmFatal(ctx, e && e->dbType == DBTYPE_TEMP ? 9415 : 1040, {});
        }
        if (pub && (pub->quietState == 2 || pub->quietState == 6)) retries = 0;
        else ++retries;
        countWait(ctx, pool, 0);
        bmWaits.stealSleep(ctx, 1);
        continue;
      }
      if (rc == 1) continue;
      b = victim;
      b->bt_state = BT_FREE;
      b->bt_qcuruser = 0;  // the reader's name goes with the read-in
      lruMove = false;
      if (request == BM_BACKUP && encrypted(b)) readEncrypted = true;
      if (request == BM_BYLEVEL) {
        request = levelRequest(ctx, b);
        fromLevel = true;
      }
    }
    // 11. block check
    if (!blockMatchesIn(pub, a, b)) [[unlikely]] {
      const int64_t found = bmBlockDbkey(ctx, b);
      bmdecrement(ctx, pool, b);
      bmUnlatchBuffer(ctx, b);
      bmBufferFatal(ctx, b, "bmLocateBuffer2", 355, {dbkey >> recbits, found, area});
    }
    // 14. grant by request (a share grant names no holder)
    const QP me = request == BM_SHARE ? 0 : bmQ(ctx, self);
    int counted = BT_SHARE;
    switch (request) {
      case BM_EXCL:
      case BM_FORMAT:
        counted = BT_EXCL;
        if (b->bt_state == BT_EXCL) break;
        if (holdCheckDue(ctx, pool, b) && bmchkbackup(ctx, request, b, b->bt_pblk)) continue;
        b->bt_qcuruser = me;
        b->bt_state = BT_EXCL;
        break;
      case BM_SHARE:
        if (b->bt_state != BT_INTENT && b->bt_state != BT_EXCL) b->bt_state = BT_SHARE;
        break;
      case BM_BACKUP:
        lruMove = false;
        if (readEncrypted) {
          b->bt_qcuruser = me;
          b->bt_state = BT_EXCL;
          counted = BT_EXCL;
        } else if (b->bt_state == BT_FREE || b->bt_state == BT_SHARE) {
          b->bt_state = BT_SHARE;
        } else if (b->bt_state != BT_INTENT && !(b->bt_state == BT_EXCL && b->bt_qcuruser == me)) {
          impossibleGrant(ctx, pool, b, request);
        }
        break;
      case BM_INTENT:
        counted = BT_INTENT;
        if (b->bt_state == BT_EXCL && b->bt_qcuruser == me) break;
        if (holdCheckDue(ctx, pool, b) && bmchkbackup(ctx, request, b, b->bt_pblk)) continue;
        if (b->bt_state != BT_FREE && b->bt_state != BT_SHARE) impossibleGrant(ctx, pool, b, request);
        b->bt_state = BT_INTENT;
        b->bt_qcuruser = me;
        break;
      default:
        impossibleGrant(ctx, pool, b, request);
    }
    // 15.
    afterGrant(pub, b);
    bmUnlatchBuffer(ctx, b);
    if (lruMove && !noMove) bmChooseAndDoLRU(ctx, b);
    countGrant(e, self, pool, b, counted);
    // 16.
    if (block) *block = b->bt_pblk;
    if (data || length) bmGetData(a, b->bt_pblk, data, length);
    return b->qself;

  }
}

void bmShareQuickMove(bmpool* pool, bktbl* b) {
  bmlru* const chain = &pool->bp_lru[b->bt_pool & 1];
  bktbl* const head = reinterpret_cast<bktbl*>(chain->lr_qhead);
  if (head->bt_qlruprv == b->qself) return;  // the most recently used already
  if (chain->lr_qhead == b->qself) {
    chain->lr_qhead = b->bt_qlrunxt;  // the ring turns one step
    return;
  }
  reinterpret_cast<bktbl*>(b->bt_qlruprv)->bt_qlrunxt = b->bt_qlrunxt;
  reinterpret_cast<bktbl*>(b->bt_qlrunxt)->bt_qlruprv = b->bt_qlruprv;
  bktbl* const last = reinterpret_cast<bktbl*>(head->bt_qlruprv);
  b->bt_qlrunxt = head->qself;
  b->bt_qlruprv = last->qself;
  last->bt_qlrunxt = b->qself;
  head->bt_qlruprv = b->qself;
}

// A share request for the data part as well: the quick grant, then the
// data part. Apart, so that the entry below saves no registers before it
// jumps to the whole way.
[[gnu::noinline]] static QP shareWithData(dsmContext* ctx, int32_t area, int64_t dbkey, uint8_t** block,
                                          uint8_t** data, int32_t* length) {
  if (const QP q = bmShareQuick(ctx, area, dbkey, block)) {
    const bktbl* b = bmB(ctx, q);
    bmGetData(bmArea(ctx, area), b->bt_pblk, data, length);
    return q;
  }
  return locateRest(ctx, area, dbkey, BM_SHARE, block, data, length);
}

QP bmLocateRest(dsmContext* ctx, int32_t area, int64_t dbkey, int action, uint8_t** block, uint8_t** data,
                int32_t* length) {
  if (action == BM_SHARE && ctx && (data || length)) return shareWithData(ctx, area, dbkey, block, data, length);
  return locateRest(ctx, area, dbkey, action, block, data, length);
}

// ---- waiting and waking ----------------------------------------------------------

void bmblkwait(dsmContext* ctx, bktbl* b, int request) {
  usrctl* me = bmMe(ctx);
  if (!me) {
    bmUnlatchBuffer(ctx, b);
    return;
  }
  const QP mq = bmQ(ctx, me);
  const int code = bmWaitCode(request);
  me->uc_qwaitnxt = 0;
  if (request == -1 || request == BM_BACKUP) {
    me->uc_qwaitnxt = b->bt_qfstuser;
    b->bt_qfstuser = mq;
    if (!b->bt_qlstuser) b->bt_qlstuser = mq;
  } else {
    if (b->bt_qlstuser) bmU(ctx, b->bt_qlstuser)->uc_qwaitnxt = mq;
    else b->bt_qfstuser = mq;
    b->bt_qlstuser = mq;
  }
  me->uc_wait = static_cast<uint8_t>(code);
  me->uc_waitDbkey = b->bt_dbkey;
  me->uc_waitArea = b->bt_area;
  me->uc_qwaitBuf = b->qself;
  ++b->bt_waitcnt;
  // A wake-up that comes between the release and the sleep is kept by the
  // semaphore, so none is lost.
  bmUnlatchBuffer(ctx, b);
  bmWaits.usrWait(ctx);
  me->uc_qwaitBuf = 0;
}

namespace {

constexpr int kMsgDamagedWaitQueue = 17830;
constexpr int kMsgWaitQueueCycle = 17832;

// The waiter after `w` in b's queue: w's link, when it is 0 or names a
// user-control slot of the table. A waiter's slot may be half written (its
// user died); a link that names no slot is not followed: the queue is cut
// there, said once with 17830, and the database goes down for crash
// recovery (a waiter behind the damage is woken by no release). Without a
// slot table (a pool in the process's own memory) the link is taken as it is.
QP nextWaiter(dsmContext* ctx, bktbl* b, usrctl* w) {
  const QP next = w->uc_qwaitnxt;
  if (!next || bmNamesUserSlot(ctx, next)) return next;
  w->uc_qwaitnxt = 0;
  b->bt_qlstuser = bmQ(ctx, w);
  bmEmergency(ctx);
  bkMsgn(ctx, kMsgDamagedWaitQueue, {b->bt_dbkey, b->bt_area, int{w->uc_usrnum}});
  return 0;
}

// A sound queue passes each slot once at most: a walk of more steps than
// there are slots runs round a cycle of valid links.
int32_t waitQueueBound(dsmContext* ctx) {
  const dbshm* pub = bkPub(ctx);
  return pub && pub->totalUsers > 0 ? pub->totalUsers : BM_STACK_DEPTH;
}

}  // namespace

bool bmNamesUserSlot(dsmContext* ctx, QP q) {
  dbshm* pub = bkPub(ctx);
  const usrctl* first = dbUsrctlTable(ctx);
  if (!pub || !first || pub->totalUsers <= 0) return q != 0;
  const auto* at = static_cast<const unsigned char*>(shmQPtoP(ctx, q));
  const auto* base = reinterpret_cast<const unsigned char*>(first);
  const auto* end = reinterpret_cast<const unsigned char*>(first + pub->totalUsers);
  return at && at >= base && at < end && (at - base) % sizeof(usrctl) == 0;
}

// Takes the first waiter off the queue and wakes it with its own code. The
// waited buffer stays named until the sleeper clears it after its wake-up:
// a cancel that finds it named takes this latch, so it meets the wake-up
// whole (marker and +1) or not begun, never between the queue and the
// marker, where it could neither see nor take back what follows.
static int wakeFirst(dsmContext* ctx, bktbl* b) {
  usrctl* w = bmU(ctx, b->bt_qfstuser);
  b->bt_qfstuser = nextWaiter(ctx, b, w);
  if (!b->bt_qfstuser) b->bt_qlstuser = 0;
  w->uc_qwaitnxt = 0;
  const int code = w->uc_wait;
  bmWaits.usrWake(ctx, w, code);
  return code;
}

namespace {

constexpr int kMsgWaiterNotWaiting = 17930;

// The waiters one wake-up has woken: the queue runs through their slots, so
// a damaged or half-linked one can bring a slot round again.
class Woken {
 public:
  bool has(QP q) const {
    if (std::find(first_, first_ + std::min(n_, kInline), q) != first_ + std::min(n_, kInline)) return true;
    return std::find(more_.begin(), more_.end(), q) != more_.end();
  }
  void add(QP q) {
    if (n_ < kInline) first_[n_] = q;
    else more_.push_back(q);
    ++n_;
  }
  int32_t size() const { return n_; }

 private:
  static constexpr int32_t kInline = 32;
  QP first_[kInline];
  int32_t n_ = 0;
  std::vector<QP> more_;
};

// The queue from its head on is not followed: whoever it still names is
// woken by no release, so the database goes down for crash recovery.
void cutWaitQueue(dsmContext* ctx, bktbl* b, int number, MsgArgs args) {
  b->bt_qfstuser = 0;
  b->bt_qlstuser = 0;
  bmEmergency(ctx);
  bkMsgn(ctx, number, args);
}

}  // namespace

void bmwake(dsmContext* ctx, bktbl* b, int code) {
  // Each waiter is woken once, and only while it waits for this buffer: a
  // second post to its semaphore would end a later wait that nothing here
  // answers. A queue that brings a slot round again, or names one not in a
  // buffer wait or waiting for another buffer, is cut there (the sleeper's
  // own clear of its waited buffer after the wake-up leaves 0, which is
  // taken as this buffer's).
  Woken woken;
  const int32_t bound = waitQueueBound(ctx);
  int lastWoken = -1;
  while (b->bt_qfstuser) {
    const QP q = b->bt_qfstuser;
    usrctl* w = bmU(ctx, q);
    const int waits = w->uc_wait;
    const bool bufferWait = waits == BM_WAIT_SHARE || waits == BM_WAIT_INTENT || waits == BM_WAIT_EXCL;
    if (woken.has(q) || !bufferWait || (w->uc_qwaitBuf != 0 && w->uc_qwaitBuf != b->qself)) {
      cutWaitQueue(ctx, b, kMsgWaiterNotWaiting, {b->bt_dbkey, b->bt_area, int{w->uc_usrnum}});
      return;
    }
    if (woken.size() >= bound) {
      cutWaitQueue(ctx, b, kMsgWaitQueueCycle, {b->bt_dbkey, b->bt_area, bound, lastWoken});
      return;
    }
    if (code == BM_WAIT_SHARE && w->uc_wait == BM_WAIT_EXCL) return;
    woken.add(q);
    lastWoken = w->uc_usrnum;
    if (wakeFirst(ctx, b) == BM_WAIT_EXCL) return;
  }
}

void bmdecrement(dsmContext* ctx, bmpool*, bktbl* b) {
  if (b->bt_usecnt < 1) bmFatal(ctx, 3629, {b->bt_dbkey, b->bt_usecnt});
  bmPopBufferStack(ctx, b, 0);
  --b->bt_usecnt;
  if (b->bt_usecnt == 0) {
    // A buffer held for the online backup stays held while it waits on the
    // backup queue: only the backup's release may free it.
    if (b->bt_state == BT_BACKUP && b->bt_qlink[4][0] != 0) return;
    b->bt_state = BT_FREE;
    b->bt_qcuruser = 0;
    // Every writer holds a grant of its own until its write has ended: with
    // none left, a being-written mark is a dead writer's (its clean-up
    // released the grant). Left, every checkpoint and close would pass the
    // change by and a drop of the area would wait for it for ever; the
    // buffer stays changed, for the next write.
    b->bt_flags &= static_cast<uint8_t>(~BT_WRITING);
    if (b->bt_qfstuser) bmwake(ctx, b, BM_WAIT_EXCL);
  } else if (b->bt_usecnt == 1 && b->bt_state == BT_INTENT && b->bt_qfstuser &&
             b->bt_qfstuser == b->bt_qcuruser &&
             bmU(ctx, b->bt_qfstuser)->uc_wait == BM_WAIT_EXCL) {
    wakeFirst(ctx, b);  // the upgrader: the last share holder left
  }
}

// A wake-up that reached the cancelled wait first (the waker took the user
// off the queue, set the woken marker and posts its semaphore): no sleep of
// that wait takes the post any more, and left there it would end the user's
// next wait at once, the marker making that wait's own wake-up look like a
// second one. Taken back: the post if it is there, else owed by the slot,
// so that it is slept past when it lands.
static void dropPostedWakeUp(dsmContext* ctx, usrctl* me, int code) {
  if (me->uc_wakeup != code) return;
  latTakeBackWake(ctx, me);
}

void bmCancelWait(dsmContext* ctx) {
  usrctl* me = bmMe(ctx);
  if (!me) return;
  const int code = me->uc_wait;
  if (code != BM_WAIT_INTENT && code != BM_WAIT_SHARE && code != BM_WAIT_EXCL) return;
  if (!me->uc_qwaitBuf) {
    // Not waiting, or past its wake-up (the sleeper clears the waited
    // buffer once woken; a waker leaves it named).
    dropPostedWakeUp(ctx, me, code);
    me->uc_qwaitnxt = 0;
    return;
  }
  bktbl* b = bmB(ctx, me->uc_qwaitBuf);
  const QP mq = bmQ(ctx, me);
  bmLatchBuffer(ctx, b);
  QP prev = 0;
  const int32_t bound = waitQueueBound(ctx);
  int32_t steps = 0;
  bool queued = false;
  for (QP q = b->bt_qfstuser; q; prev = q, q = nextWaiter(ctx, b, bmU(ctx, q))) {
    if (++steps > bound) {
      // Round a cycle: cut where the bound ends the walk, after the last
      // waiter passed (no release wakes those behind it any more).
      usrctl* last = bmU(ctx, prev);
      last->uc_qwaitnxt = 0;
      b->bt_qlstuser = prev;
      bmEmergency(ctx);
      bkMsgn(ctx, kMsgWaitQueueCycle, {b->bt_dbkey, b->bt_area, bound, int{last->uc_usrnum}});
      break;
    }
    if (q != mq) continue;
    if (prev) bmU(ctx, prev)->uc_qwaitnxt = me->uc_qwaitnxt;
    else b->bt_qfstuser = me->uc_qwaitnxt;
    if (b->bt_qlstuser == mq) b->bt_qlstuser = prev;
    queued = true;
    break;
  }
  bmUnlatchBuffer(ctx, b);
  // Still queued, it was posted nothing: a waker takes a waiter off the
  // queue and sets its marker under the latch held here, so off the queue
  // the marker is there for every wake-up that reached it.
  if (!queued) dropPostedWakeUp(ctx, me, code);
  me->uc_qwaitnxt = 0;
  me->uc_qwaitBuf = 0;
}

// ---- release, upgrade, downgrade -------------------------------------------------

[[gnu::noinline]] static void releaseChecked(dsmContext* ctx, QP q, const char* routine, bool dropFromHash) {
  if (!q) return;
  bmpool* pool = bmPoolHere(ctx);
  bktbl* b = bmB(ctx, q);
  bmLatchBuffer(ctx, b);
  if (!blockMatches(ctx, b)) {
    const int64_t found = bmBlockDbkey(ctx, b);
    bmUnlatchBuffer(ctx, b);
    bkMsgn(ctx, 4232, {b->bt_dbkey});
    bmBufferFatal(ctx, b, routine, 1124, {found, b->bt_dbkey, b->bt_area});
  }
  if (dropFromHash && encrypted(b)) {
    if (b->bt_flags & BK_CHANGED) {
      ++pool->bp_stats.lruWrites[b->bt_pool & 1];
      const uint8_t state = b->bt_state;
      b->bt_state = BT_SHARE;
      bmFlush(ctx, b, 0x81);
      b->bt_state = state;
    }
    bmHashRemove(ctx, b);
    b->bt_dbkey = 0;
    b->bt_area = 0;
  }
  if (b->bt_usecnt < 1) {
    bmUnlatchBuffer(ctx, b);
    bmFatal(ctx, 1051, {b->bt_usecnt});
  }
  bmdecrement(ctx, pool, b);
  bmUnlatchBuffer(ctx, b);
}

void bmReleaseRest(dsmContext* ctx, QP q) { releaseChecked(ctx, q, "bmReleaseBuffer", false); }

void bmHashRemoveBufferRelease(dsmContext* ctx, QP q) {
  releaseChecked(ctx, q, "bmHashRemoveBufferRelease", true);
}

static void upgrade(dsmContext* ctx, QP q, bool acceptExclusive) {
  bktbl* b = bmB(ctx, q);
  const QP me = bmMeQ(ctx);
  bmLatchBuffer(ctx, b);
  if (acceptExclusive && b->bt_state == BT_EXCL && b->bt_qcuruser == me) {
    bmUnlatchBuffer(ctx, b);
    return;
  }
  if (b->bt_state != BT_INTENT || b->bt_qcuruser != me) {
    bmUnlatchBuffer(ctx, b);
    bmBufferFatal(ctx, b, "bmUpgrade", 3634, {b->bt_dbkey, b->bt_area});
  }
  while (b->bt_usecnt != 1) {
    bmblkwait(ctx, b, -1);  // releases the latch
    bmLatchBuffer(ctx, b);
  }
  b->bt_state = BT_EXCL;
  bmUnlatchBuffer(ctx, b);
}

void bmUpgrade(dsmContext* ctx, QP q) { upgrade(ctx, q, false); }
void bmChkUpgrade(dsmContext* ctx, QP q) { upgrade(ctx, q, true); }

void bmDownGrade(dsmContext* ctx, QP q) {
  bktbl* b = bmB(ctx, q);
  bmLatchBuffer(ctx, b);
  if (b->bt_state != BT_EXCL || b->bt_qcuruser != bmMeQ(ctx)) {
    bmUnlatchBuffer(ctx, b);
    bmFatalText(ctx, "%GInvalid buffer lock down grade %D %l", {b->bt_dbkey, b->bt_state});
  }
  b->bt_state = BT_INTENT;
  if (b->bt_qfstuser) bmwake(ctx, b, BM_WAIT_SHARE);
  bmUnlatchBuffer(ctx, b);
}

QP bmFindBufferFromCache(dsmContext* ctx, int32_t area, int64_t dbkey) {
  bmpool* pool = bmPoolHere(ctx);
  const int recbits = bmRecbits(ctx, area);
  if (!pool) return 0;
  dbkey &= ~((int64_t{1} << recbits) - 1);
  const int32_t bucket = bmBucket(pool, area, dbkey, recbits);
  bmLatchHash(ctx, bucket);
  QP found = 0;
  for (QP q = pool->hashHeads()[bucket]; q;) {
    bktbl* c = bmB(ctx, q);
    if (c->bt_dbkey == dbkey && c->bt_area == area) {
      found = q;
      break;
    }
    if (c->bt_dbkey > dbkey) break;
    q = c->bt_qhash;
  }
  bmUnlatchHash(ctx, bucket);
  return found;
}

int bmAreaRecbits(dsmContext* ctx, int32_t area) { return bmRecbits(ctx, area); }

QP bmFindBuffer(dsmContext* ctx, int32_t area, int64_t dbkey) {
  usrctl* me = bmMe(ctx);
  if (me && me->uc_replAgent && me->uc_replBufCount > 0) {
    if (QP q = bmFindBufferFromCache(ctx, area, dbkey)) return q;
  } else if (me) {
    // Never past the stack, whatever its depth says; an entry of 0 names nothing.
    const int depth = std::min<int>(me->uc_bufStackDepth, BM_STACK_DEPTH);
    for (int i = depth - 1; i >= 0; --i) {
      bktbl* b = bmB(ctx, me->uc_bufStack[i]);
      if (b && b->bt_dbkey == dbkey && b->bt_area == area) return b->qself;
    }
  }
  bmFatal(ctx, 3633, {dbkey, area});
}

// ---- hash chains -------------------------------------------------------------------

// Unlinks b from chain `idx`; false when it is not there.
static bool unlinkHash(dsmContext* ctx, bmpool* pool, bktbl* b, int32_t idx) {
  uint64_t* heads = pool->hashHeads();
  QP prev = 0;
  for (QP q = heads[idx]; q; prev = q, q = bmB(ctx, q)->bt_qhash) {
    if (q != b->qself) continue;
    if (prev) bmB(ctx, prev)->bt_qhash = b->bt_qhash;
    else heads[idx] = b->bt_qhash;
    b->bt_qhash = 0;
    return true;
  }
  return false;
}

int bmrehash(dsmContext* ctx, bktbl* b, int32_t area, int64_t dbkey, int32_t bucket) {
  bmpool* pool = bmPoolHere(ctx);
  uint64_t* heads = pool->hashHeads();
  // 1. both chains' latches (the buffer's latch is held)
  const int32_t oldBucket = b->bt_hashidx;
  bmLatchHash2(ctx, oldBucket, bucket);
  // 2. already there? and the insertion point
  QP after = 0;
  for (QP q = heads[bucket]; q; q = bmB(ctx, q)->bt_qhash) {
    bktbl* c = bmB(ctx, q);
    if (c->bt_dbkey == dbkey && c->bt_area == area) {
      bmUnlatchHash2(ctx, oldBucket, bucket);
      return 1;
    }
    if (c->bt_dbkey > dbkey) break;
    after = q;
  }
  // 3. off the old chain
  const bool held = b->bt_dbkey != 0;
  if (held) {
    if (after == b->qself) after = 0;  // relinked below; find the point again
    if (!unlinkHash(ctx, pool, b, b->bt_hashidx)) {
      bmUnlatchHash2(ctx, oldBucket, bucket);
      bmUnlatchBuffer(ctx, b);
      bmBufferFatal(ctx, b, "bmrehash", 3635, {b->bt_dbkey});
    }
    if (after == 0) {
      for (QP q = heads[bucket]; q; q = bmB(ctx, q)->bt_qhash) {
        if (bmB(ctx, q)->bt_dbkey > dbkey) break;
        after = q;
      }
    }
  }
  // 4. link after the insertion point, or at the head
  if (after) {
    bktbl* p = bmB(ctx, after);
    b->bt_qhash = p->bt_qhash;
    p->bt_qhash = b->qself;
  } else {
    b->bt_qhash = heads[bucket];
    heads[bucket] = b->qself;
  }
  // 5.
  b->bt_area = area;
  b->bt_dbkey = dbkey;
  b->bt_hashidx = bucket;
  b->bt_qftbl = nullptr;
  b->bt_qxtn = 0;
  bmUnlatchHash2(ctx, oldBucket, bucket);
  return 0;
}

void bmHashTakeOff(dsmContext* ctx, bktbl* b) {
  if (!b->bt_dbkey) return;
  bmpool* pool = bmPoolHere(ctx);
  const int32_t bucket = b->bt_hashidx;
  bmLatchHash(ctx, bucket);
  unlinkHash(ctx, pool, b, bucket);
  b->bt_hashidx = 0;
  bmUnlatchHash(ctx, bucket);
}

void bmHashRemove(dsmContext* ctx, bktbl* b) {
  bmpool* pool = bmPoolHere(ctx);
  const int32_t bucket = b->bt_hashidx;
  bmLatchHash(ctx, bucket);
  if (!unlinkHash(ctx, pool, b, bucket)) {
    bmUnlatchHash(ctx, bucket);
    bmBufferFatal(ctx, b, "bmrehash", 3635, {b->bt_dbkey});
  }
  b->bt_hashidx = 0;
  bmUnlatchHash(ctx, bucket);
}

}  // namespace dak
