// LRU chains, victims and reading blocks in. A chain is circular through
// bt_qlrunxt/bt_qlruprv; its head is the least recently used buffer. The
// victim search examines the first `bp_lrucandidates` buffers from the head
// (a clean free one wins; the first changed one is remembered), then takes
// the first free buffer. Under -znolru a clock walks the ring of all
// buffers instead, with an aging hand running ahead that marks buffers
// (bt_aged) the clock may take; an access clears the mark.
#include <algorithm>
#include <cstring>

#include "engine/env/latch.h"
#include "engine/storage/bmint.h"

namespace dak {

namespace {

bool noLru(dsmContext* ctx) {
  dbshm* pub = bkPub(ctx);
  return pub && pub->noLRU;
}

int64_t logicalReads(bmpool* pool) { return pool->bp_stats.shareGrants[0]; }

// Unlinks b from `chain` (it is on it).
void unlinkLru(dsmContext* ctx, bmlru* chain, bktbl* b) {
  if (b->bt_qlrunxt == b->qself) {
    chain->lr_qhead = 0;
  } else {
    bmB(ctx, b->bt_qlruprv)->bt_qlrunxt = b->bt_qlrunxt;
    bmB(ctx, b->bt_qlrunxt)->bt_qlruprv = b->bt_qlruprv;
    if (chain->lr_qhead == b->qself) chain->lr_qhead = b->bt_qlrunxt;
  }
  b->bt_qlrunxt = b->bt_qlruprv = 0;
  --chain->lr_count;
}

// Inserts b just before `at` (the most recently used end when `at` is the head).
void linkBefore(dsmContext* ctx, bktbl* at, bktbl* b) {
  bktbl* prev = bmB(ctx, at->bt_qlruprv);
  b->bt_qlrunxt = at->qself;
  b->bt_qlruprv = prev->qself;
  prev->bt_qlrunxt = b->qself;
  at->bt_qlruprv = b->qself;
}

bktbl* nextOnRing(dsmContext* ctx, bmpool* pool, bktbl* b, bool* wrapped) {
  if (b && b->bt_qnext) return bmB(ctx, b->bt_qnext);
  if (wrapped) *wrapped = true;
  return bmB(ctx, pool->bp_qfirst);
}

int32_t ringDistance(bmpool* pool, const bktbl* from, const bktbl* to) {
  const int32_t n = pool->bp_totbufs > 0 ? pool->bp_totbufs : 1;
  return ((to->bt_id - from->bt_id) % n + n) % n;
}

bool takeable(const bktbl* b) {
  return b->bt_state == BT_FREE && !(b->bt_flags & BT_FIXED) && b->bt_qfstuser == 0 && b->bt_usecnt == 0;
}

// The chain a block of `area` read with `flags` starts on; *open when the
// object decides after the read.
int chainForRead(dsmContext* ctx, bkAreaDesc* a, int flags, bool* open) {
  bmpool* pool = bmPoolHere(ctx);
  dbshm* pub = bkPub(ctx);
  *open = false;
  if (flags & BM_PRIMARY) return 0;
  if (flags & BM_ALTERNATE) return 1;
  if (pub && pub->buf2Num > 0 && !a->altBufferPool && a->version > 1) {
    *open = true;
    return pool->bp_lru[1].lr_count > uint32_t(pub->buf2Num) ? 1 : 0;
  }
  return a->altBufferPool ? 1 : 0;
}

// A buffer off its hash chain holds no block: it is emptied and its
// grant dropped, which wakes whoever waits for it to look again (buffer
// latch held).
void emptyAndDrop(dsmContext* ctx, bktbl* b) {
  b->bt_dbkey = 0;
  b->bt_area = 0;
  b->bt_qftbl = nullptr;
  b->bt_qxtn = 0;
  bmdecrement(ctx, bmPoolHere(ctx), b);
}

// A read-in cut short by the read's fatal answer that an armed call
// returns (the process goes on): the buffer already sits on the block's
// hash chain, holding what its memory held before, part of it overwritten
// or not. It leaves the chain empty and free, its grant dropped (waiters
// wake and look again), so that no lookup takes that image for the block.
class ReadUnderWay {
 public:
  ReadUnderWay(dsmContext* ctx, bktbl* b) : ctx_(ctx), b_(b) {}
  ~ReadUnderWay() {
    if (!b_) return;
    bmLatchBuffer(ctx_, b_);
    bmHashRemove(ctx_, b_);
    emptyAndDrop(ctx_, b_);
    bmUnlatchBuffer(ctx_, b_);
  }
  ReadUnderWay(const ReadUnderWay&) = delete;
  ReadUnderWay& operator=(const ReadUnderWay&) = delete;
  void done() { b_ = nullptr; }

 private:
  dsmContext* ctx_;
  bktbl* b_;
};

}  // namespace

namespace {

constexpr int kMsgDamagedForeignChain = 17834;

// The control block at q, when q may be read as one and it names itself.
const bktbl* bufferAt(const bmRecordView& view, QP q) {
  const auto* b = static_cast<const bktbl*>(view.at(q, sizeof(bktbl), alignof(bktbl)));
  return b && b->qself == q ? b : nullptr;
}

// Whether `chain`, the private chain of `owner`, holds b on a sound ring:
// from its head, within its count (at most the pool's buffers), each step
// a buffer of that owner whose successor links back to it, the ring
// closing on its head at the count's last step and not before (so no
// buffer is passed twice), b among them.
bool ringHolds(dsmContext* ctx, const bmpool* pool, const bmlru* chain, QP owner, const bktbl* b) {
  const uint32_t count = chain->lr_count;
  if (count == 0 || count > uint32_t(std::max(pool->bp_totbufs, 0))) return false;
  const QP head = chain->lr_qhead;
  const bmRecordView view(ctx);
  QP q = head;
  bool met = false;
  for (uint32_t step = 0; step < count; ++step) {
    const bktbl* c = bufferAt(view, q);
    if (!c || c->bt_qprivusr != owner) return false;
    met = met || c == b;
    const QP next = c->bt_qlrunxt;
    const bktbl* n = bufferAt(view, next);
    if (!n || n->bt_qlruprv != q || ((next == head) != (step + 1 == count))) return false;
    q = next;
  }
  return met;
}

}  // namespace

bmlru* bmChainOf(dsmContext* ctx, bktbl* b) {
  bmpool* pool = bmPoolHere(ctx);
  const QP owner = b->bt_qprivusr;
  if (!owner) return &pool->bp_lru[b->bt_pool & 1];
  // The caller's own chain is its own record.
  usrctl* me = bmMe(ctx);
  if (owner == bmQ(ctx, me) && me->uc_qprivLru) return bmP<bmlru>(ctx, me->uc_qprivLru);
  // Another owner's slot and ring may be half written (it died), or the
  // ring changed by a bug: followed only when sound, else nothing of it is
  // written.
  const usrctl* u = bmNamesUserSlot(ctx, owner) ? bmU(ctx, owner) : nullptr;
  const auto* chain = u && u->uc_qprivLru
                          ? static_cast<const bmlru*>(bmRecordAt(ctx, u->uc_qprivLru, sizeof(bmlru), alignof(bmlru)))
                          : nullptr;
  if (chain && ringHolds(ctx, pool, chain, owner, b)) return const_cast<bmlru*>(chain);
  bmEmergency(ctx);
  bkMsgn(ctx, kMsgDamagedForeignChain, {u ? int{u->uc_usrnum} : -1, b->bt_dbkey, b->bt_area});
  return nullptr;
}

// The chain latch that guards b's chain: a private chain's is the primary
// chain's, whatever its header says.
static const bmlru* latchFor(bmpool* pool, const bktbl* b) {
  return b->bt_qprivusr ? &pool->bp_lru[0] : &pool->bp_lru[b->bt_pool & 1];
}

bmlru* bmLatchChainOf(dsmContext* ctx, bktbl* b) {
  bmpool* pool = bmPoolHere(ctx);
  for (;;) {
    const bmlru* latch = latchFor(pool, b);
    bmLatchChain(ctx, latch);
    // Read again under the latch, which every change of a private chain holds.
    if (latchFor(pool, b) != latch) {
      bmUnlatchChain(ctx, latch);
      continue;
    }
    bmlru* chain = bmChainOf(ctx, b);
    if (!chain) bmUnlatchChain(ctx, latch);
    return chain;
  }
}

void bmUnlatchChainOf(dsmContext* ctx, const bmlru* chain) {
  bmpool* pool = bmPoolHere(ctx);
  bmUnlatchChain(ctx, chain == &pool->bp_lru[1] ? chain : &pool->bp_lru[0]);
}

void bmEnqLru(dsmContext* ctx, bmlru* chain, bktbl* b, int chainNumber, int mruEnd) {
  if ((b->bt_flags & BT_FIXED) || b->bt_qlrunxt) return;
  if (noLru(ctx) && !b->bt_qprivusr && chain == &bmPoolHere(ctx)->bp_lru[chainNumber & 1]) {
    b->bt_pool = static_cast<uint8_t>(chainNumber);
    bmEnqTakeHand(ctx, chain, b);
    return;
  }
  b->bt_pool = static_cast<uint8_t>(chainNumber);
  if (!chain->lr_qhead) {
    chain->lr_qhead = b->qself;
    b->bt_qlrunxt = b->bt_qlruprv = b->qself;
  } else {
    linkBefore(ctx, bmB(ctx, chain->lr_qhead), b);
    if (!mruEnd) chain->lr_qhead = b->qself;
  }
  ++chain->lr_count;
}

void bmDeqLru(dsmContext* ctx, bmlru* chain, bktbl* b) {
  if (noLru(ctx) && !b->bt_qprivusr) {
    if (chain->lr_qclock == b->qself) chain->lr_qclock = b->bt_qnext;
    if (chain->lr_qaging == b->qself) chain->lr_qaging = b->bt_qnext;
  }
  b->bt_qprivusr = 0;
  if (!b->bt_qlrunxt) return;
  unlinkLru(ctx, chain, b);
}

void bmdolru(dsmContext* ctx, bmlru* chain, bktbl* b) {
  if (b->bt_flags & BT_FIXED) return;
  if (!b->bt_qlrunxt) {
    bmEnqLru(ctx, chain, b, b->bt_pool, 1);
    return;
  }
  bktbl* head = bmB(ctx, chain->lr_qhead);
  if (head->bt_qlruprv == b->qself) return;  // already most recently used
  if (chain->lr_qhead == b->qself) {
    chain->lr_qhead = b->bt_qlrunxt;
    return;
  }
  bmB(ctx, b->bt_qlruprv)->bt_qlrunxt = b->bt_qlrunxt;
  bmB(ctx, b->bt_qlrunxt)->bt_qlruprv = b->bt_qlruprv;
  linkBefore(ctx, head, b);
}

void bmEnqTakeHand(dsmContext* ctx, bmlru* chain, bktbl* b) {
  b->bt_aged = 1;
  if (!chain->lr_qhead) {
    chain->lr_qhead = b->qself;
    chain->lr_qclock = b->qself;
    b->bt_qlrunxt = b->bt_qlruprv = b->qself;
  } else {
    if (!chain->lr_qclock) chain->lr_qclock = chain->lr_qhead;
    bktbl* hand = bmB(ctx, chain->lr_qclock);
    if (!hand->bt_qlrunxt) hand = bmB(ctx, chain->lr_qhead);
    linkBefore(ctx, hand, b);
    chain->lr_qclock = b->qself;
  }
  ++chain->lr_count;
}

void bmChooseAndDoLRU(dsmContext* ctx, bktbl* b) {
  bmpool* pool = bmPoolHere(ctx);
  dbshm* pub = bkPub(ctx);
  if (noLru(ctx) && !b->bt_qprivusr) {
    b->bt_aged = 0;
    b->bt_stamp = logicalReads(pool);
    return;
  }
  if (b->bt_pool == 1 && pub && pub->buf2Num > 0 && !pool->bp_altestablished) return;
  if (!b->bt_qprivusr && b->bt_lruskip > 0) return;
  bmlru* shared = &pool->bp_lru[b->bt_pool & 1];
  // The move runs under the chain's latch (a private chain's is the primary
  // chain's), taken with no buffer latch held.
  bmlru* chain = bmLatchChainOf(ctx, b);
  if (!chain) return;  // a damaged private chain: the buffer stays on it
  if (chain == shared) {
    bmdolru(ctx, shared, b);
  } else if (b->bt_qprivusr == bmMeQ(ctx) && b->bt_state != BT_EXCL) {
    bmdolru(ctx, chain, b);
  } else {
    // A changed or foreign private buffer goes back to the shared chain.
    bmDeqLru(ctx, chain, b);
    bmUnlatchChainOf(ctx, chain);
    bmLatchChain(ctx, shared);
    bmEnqLru(ctx, shared, b, b->bt_pool, 1);
    bmUnlatchChain(ctx, shared);
    return;
  }
  bmUnlatchChainOf(ctx, chain);
}

bmlru* bmTargetLruFind(dsmContext* ctx, bktbl* b, int* alternate) {
  bmpool* pool = bmPoolHere(ctx);
  bkAreaDesc* a = bmArea(ctx, b->bt_area);
  bool open = false;
  int c = a ? chainForRead(ctx, a, 0, &open) : 0;
  if (open) c = b->bt_pool & 1;
  if (alternate) *alternate = c;
  return &pool->bp_lru[c];
}

// ---- victim searches -----------------------------------------------------------

namespace {

constexpr int kMsgDamagedLruChain = 17931;

// The victim search's walk of one chain (the primary or the alternate
// chain, or the caller's private one). A user that died inside a move can
// leave a link half written, and a bug another chain's buffer: a buffer is
// passed, and may be taken, only when its control block names itself, it
// is on that chain (a shared chain's buffers name no private owner and
// carry its number; a private chain's name its owner) and both its
// neighbours are such buffers linking back to it. The walk stops at the
// first that is not, said once (17931), and the database goes down for
// crash recovery; nothing past it is read or written.
class LruWalk {
 public:
  LruWalk(dsmContext* ctx, bmpool* pool, const bmlru* chain) : ctx_(ctx), view_(ctx), chain_(chain) {
    number_ = chain == &pool->bp_lru[0] ? 0 : chain == &pool->bp_lru[1] ? 1 : 2;
    owner_ = number_ == 2 ? bmMeQ(ctx) : 0;
  }
  // The head, or null (an empty chain, or a damaged one).
  bktbl* head() { return checked(chain_->lr_qhead); }
  // The buffer after b, or null when the chain is damaged there.
  bktbl* next(const bktbl* b) { return damaged_ ? nullptr : checked(b->bt_qlrunxt, b); }
  bool damaged() const { return damaged_; }

 private:
  const bktbl* member(QP q) const {
    const bktbl* c = bufferAt(view_, q);
    if (!c || c->bt_qprivusr != owner_) return nullptr;
    return number_ == 2 || (c->bt_pool & 1) == number_ ? c : nullptr;
  }
  // `from`: the buffer checked last, whose next link is q; when q links
  // back to it, that neighbour needs no second look.
  bktbl* checked(QP q, const bktbl* from = nullptr) {
    if (!q) return nullptr;
    const bktbl* c = member(q);
    const bktbl* n = c ? member(c->bt_qlrunxt) : nullptr;
    const bktbl* p = !c ? nullptr : from && c->bt_qlruprv == from->qself ? from : member(c->bt_qlruprv);
    if (n && p && n->bt_qlruprv == q && p->bt_qlrunxt == q) [[likely]]
      return const_cast<bktbl*>(c);
    if (!damaged_) {
      damaged_ = true;
      sayDamaged(ctx_, number_, q, c);
    }
    return nullptr;
  }
  // Said once; out of line, so that the walk's own code stays small.
  [[gnu::cold, gnu::noinline]] static void sayDamaged(dsmContext* ctx, int number, QP q, const bktbl* c) {
    const bktbl* at = c ? c : bufferAt(bmRecordView(ctx), q);
    bmEmergency(ctx);
    bkMsgn(ctx, kMsgDamagedLruChain, {number, at ? at->bt_dbkey : int64_t{-1}, at ? at->bt_area : int32_t{-1}});
  }

  dsmContext* ctx_;
  const bmRecordView view_;  // the road and segment table, once for the walk
  const bmlru* chain_;
  int number_ = 0;
  QP owner_ = 0;
  bool damaged_ = false;
};

}  // namespace

static bktbl* getlruOld(dsmContext* ctx, bmlru* chain, int request) {
  bmpool* pool = bmPoolHere(ctx);
  dbshm* pub = bkPub(ctx);
  if (!chain->lr_qhead) {
    if (chain == &pool->bp_lru[1] && chain->lr_count == 0) chain = &pool->bp_lru[0];
    if (!chain->lr_qhead) return nullptr;
  }
  const int candidates = pool->bp_lrucandidates;
  const uint32_t steps = std::min(chain->lr_count, uint32_t(std::max(pool->bp_totbufs, 0)));
  LruWalk walk(ctx, pool, chain);
  bktbl* victim = nullptr;
  bktbl* remembered = nullptr;
  bktbl* b = walk.head();
  // 2. the candidates. The buffer after b is looked at only when the walk
  // goes on past b, and before b moves: a victim's own check has looked at
  // both its neighbours, which its move writes.
  for (int i = 0; b && i < candidates && uint32_t(i) < steps && !victim; ++i) {
    if (!takeable(b)) {
      ++pool->bp_stats.lruSkips;
      b = walk.next(b);
      continue;
    }
    if (chain->lr_count > 100 && b->bt_ixlru > 0) {
      bktbl* next = walk.next(b);
      --b->bt_ixlru;
      bmdolru(ctx, chain, b);
      ++pool->bp_stats.lruSkips;
      b = next;
      continue;
    }
    if (!(b->bt_flags & BK_CHANGED)) {
      victim = b;
      break;
    }
    if (!remembered) {
      if (i == candidates - 1) {
        victim = b;
        break;
      }
      remembered = b;
    }
    ++pool->bp_stats.lruSkips;
    bktbl* next = walk.next(b);
    if (pub && pool->bp_numapws > 0 && chain->lr_count > 100 && !b->bt_qlink[1][0]) {
      bmDeqLru(ctx, chain, b);
      bmEnqueue(ctx, &pool->bp_pwq, b);
      ++pool->bp_stats.apwEnq;
      if (remembered == b) remembered = nullptr;
    }
    b = next;
  }
  // 3. the remembered one, else the first free buffer
  if (!victim && remembered && takeable(remembered)) victim = remembered;
  if (!victim && !walk.damaged() && chain->lr_qhead) {
    b = walk.head();
    for (uint32_t i = 0; b && i < steps; ++i) {
      if (takeable(b)) {
        victim = b;
        break;
      }
      b = walk.next(b);
    }
  }
  if (!victim) return nullptr;
  // 4. placing the victim
  if (request < 0) {
    usrctl* me = bmMe(ctx);
    bmDeqLru(ctx, chain, victim);
    victim->bt_lruskip = 0;
    bmlru* priv = me && me->uc_qprivLru ? bmP<bmlru>(ctx, me->uc_qprivLru) : chain;
    bmEnqLru(ctx, priv, victim, victim->bt_pool, request == -BM_BACKUP ? 0 : 1);
    victim->bt_qprivusr = bmQ(ctx, me);
  } else if (request != BM_BACKUP) {
    victim->bt_lruskip = pub ? (victim->bt_pool ? pub->lru2Skips : pub->lruSkips) : 0;
    bmdolru(ctx, chain, victim);
  }
  return victim;
}

// Moves the aging hand of `chain` ahead of the clock hand (step 1).
static void advanceAging(dsmContext* ctx, bmpool* pool, bmlru* chain) {
  if (pool->bp_agingbusy) return;
  pool->bp_agingbusy = 1;
  bktbl* aging = chain->lr_qaging ? bmB(ctx, chain->lr_qaging) : bmB(ctx, pool->bp_qfirst);
  bktbl* clock = chain->lr_qclock ? bmB(ctx, chain->lr_qclock) : bmB(ctx, pool->bp_qfirst);
  const int32_t d = ringDistance(pool, aging, clock);
  if (d > 2) {
    const int32_t n = d < pool->bp_lrucandidates ? d : pool->bp_lrucandidates;
    for (int32_t i = 0; i < n; ++i) {
      aging->bt_aged = 1;
      aging = nextOnRing(ctx, pool, aging, nullptr);
    }
  }
  chain->lr_qaging = aging->qself;
  pool->bp_agingbusy = 0;
}

static bktbl* getlruNew(dsmContext* ctx, bmlru* chain, int request) {
  bmpool* pool = bmPoolHere(ctx);
  if (!pool->bp_qfirst) return nullptr;
  const bool backup = request == BM_BACKUP || request == -BM_BACKUP;
  const int candidates = pool->bp_lrucandidates;
  const int chainNo = chain == &pool->bp_lru[1] ? 1 : 0;
  bktbl* victim = nullptr;
  // A restart pushes the aging hand ahead first; bounded, so that a hand
  // that cannot get ahead (a tiny pool) does not loop.
  for (int attempt = 0; attempt < 4 && !victim; ++attempt) {
    if (!backup) advanceAging(ctx, pool, chain);
    bktbl* b = chain->lr_qclock ? bmB(ctx, chain->lr_qclock) : bmB(ctx, pool->bp_qfirst);
    bktbl* oldAged = nullptr;
    bktbl* oldFresh = nullptr;
    bool restart = false;
    for (int32_t i = 0; i < pool->bp_totbufs && !victim; ++i) {
      if (!backup && attempt < 3 && i > 0 && chain->lr_qaging) {
        const int32_t ahead = ringDistance(pool, b, bmB(ctx, chain->lr_qaging));
        if (ahead <= 1) {
          restart = true;
          break;
        }
      }
      const bool usable = takeable(b) && !b->bt_qprivusr && (b->bt_pool & 1) == chainNo;
      if (i < candidates) {
        if (usable) {
          if (b->bt_aged && !(b->bt_flags & BK_CHANGED)) victim = b;
          else if (i == candidates - 1 && !oldAged && !oldFresh) victim = b;
          else if (b->bt_aged) {
            if (!oldAged || b->bt_stamp < oldAged->bt_stamp) oldAged = b;
          } else if (!oldFresh || b->bt_stamp < oldFresh->bt_stamp) {
            oldFresh = b;
          }
          if (!victim && pool->bp_numapws > 0 && chain->lr_count > 100 && !b->bt_qlink[1][0]) {
            bmEnqueue(ctx, &pool->bp_pwq, b);
            ++pool->bp_stats.apwEnq;
          }
        }
        if (!victim) ++pool->bp_stats.lruSkips;
        if (!victim && i == candidates - 1) {
          if (oldAged && takeable(oldAged)) victim = oldAged;
          else if (oldFresh && takeable(oldFresh)) victim = oldFresh;
        }
      } else if (usable) {
        victim = b;
      }
      if (!victim) b = nextOnRing(ctx, pool, b, nullptr);
    }
    if (!restart) break;
  }
  if (!victim) return nullptr;
  if (request < 0) {
    usrctl* me = bmMe(ctx);
    bmDeqLru(ctx, chain, victim);
    victim->bt_lruskip = 0;
    if (me && me->uc_qprivLru) {
      bmEnqLru(ctx, bmP<bmlru>(ctx, me->uc_qprivLru), victim, victim->bt_pool, 1);
      victim->bt_qprivusr = bmQ(ctx, me);
    }
  }
  // A backup read leaves the hand where it is, so its victim is reused first.
  if (!backup) chain->lr_qclock = nextOnRing(ctx, pool, victim, nullptr)->qself;
  return victim;
}

bktbl* bmgetlru(dsmContext* ctx, bmlru* chain, int request) {
  bmpool* pool = bmPoolHere(ctx);
  const bool shared = chain == &pool->bp_lru[0] || chain == &pool->bp_lru[1];
  return noLru(ctx) && shared ? getlruNew(ctx, chain, request) : getlruOld(ctx, chain, request);
}

// ---- the steal -------------------------------------------------------------------

// Step 2 of the steal: the victim search, under the latch of the chain
// searched (the primary chain's for a private chain). On the shared road
// the victim is latched and checked again under its latch, since a lookup
// may have taken it between the search's look and the latch; the search
// then runs again (a few times: after that the pool counts as full). The
// chain latch goes first, the victim's buffer latch stays held.
static bktbl* stealSearch(dsmContext* ctx, bkAreaDesc* a, int request, int flags, int* chainOut, bool* open) {
  bmpool* pool = bmPoolHere(ctx);
  usrctl* me = bmMe(ctx);
  const bool shared = bmLatched(ctx);
  for (int attempt = 0; attempt < 8; ++attempt) {
    int c = chainForRead(ctx, a, flags, open);
    bktbl* v = nullptr;
    bmlru* latched = nullptr;
    if (me && me->uc_privQuota > 0 && (request == BM_SHARE || request == BM_BACKUP) && me->uc_qprivLru) {
      bmlru* priv = bmP<bmlru>(ctx, me->uc_qprivLru);
      latched = &pool->bp_lru[0];
      bmLatchChain(ctx, latched);
      if (priv->lr_count < uint32_t(me->uc_privQuota)) {
        v = getlruOld(ctx, &pool->bp_lru[0], -request);
      } else {
        v = getlruOld(ctx, priv, request);
        if (!v) v = getlruOld(ctx, &pool->bp_lru[0], request);
      }
      c = 0;
      *open = false;
    } else {
      latched = &pool->bp_lru[c];
      bmLatchChain(ctx, latched);
      // An alternate chain that holds no buffer (no -B2 buffers, an area of
      // the alternate pool): the primary chain is searched, under its own
      // latch. The clock finds nothing on an empty chain, and the LRU
      // search would walk and move the primary chain under the other latch.
      if (c == 1 && !latched->lr_qhead && latched->lr_count == 0) {
        bmUnlatchChain(ctx, latched);
        c = 0;
        latched = &pool->bp_lru[0];
        bmLatchChain(ctx, latched);
      }
      v = bmgetlru(ctx, &pool->bp_lru[c], request);
    }
    *chainOut = c;
    if (!v || !shared) {
      bmUnlatchChain(ctx, latched);
      return v;
    }
    bmLatchBuffer(ctx, v);
    const bool free = takeable(v);
    if (bmLatched(ctx) && latched->lr_latch) {
      latswaplk(ctx);  // the chain latch, taken first, is released first
    }
    bmUnlatchChain(ctx, latched);
    if (free) return v;
    bmUnlatchBuffer(ctx, v);
  }
  return nullptr;
}

int bmsteal(dsmContext* ctx, int32_t bucket, bkAreaDesc* a, int64_t dbkey, int request,
            bktbl** out, int flags) {
  bmpool* pool = bmPoolHere(ctx);
  dbshm* pub = bkPub(ctx);
  bool open = false;
  int c = 0;
  // 2. the victim (the caller's private chain for share and backup reads)
  bktbl* v = stealSearch(ctx, a, request, flags, &c, &open);
  // An alternate-pool area that meets the LRU order on its chain establishes it.
  if (a->altBufferPool && !pool->bp_altestablished && (!v || v->bt_dbkey != 0)) {
    pool->bp_altestablished = 1;
    bkMsgd(ctx, "%LLRU on alternate buffer pool now established.");
  }
  // 3.
  if (!v) return 2;
  // 4. take it
  ++v->bt_usecnt;
  v->bt_state = BT_READING;
  // The reader is named, so that the clean-up of a reader that dies finds
  // the read-in it left.
  v->bt_qcuruser = bmQ(ctx, bmMe(ctx));
  bmPushBufferStack(ctx, v);
  // 5. a changed victim is written first (state 4 keeps others waiting
  // while the write lets its latch go)
  if (v->bt_flags & BK_CHANGED) {
    if (pub && (pub->quietState == 2 || pub->quietState == 6)) {
      bmdecrement(ctx, pool, v);
      bmUnlatchBuffer(ctx, v);
      return 2;
    }
    bmwrold(ctx, pool, v);  // lets the latch go for the write
    if (v->bt_qfstuser) {
      bmdecrement(ctx, pool, v);
      bmUnlatchBuffer(ctx, v);
      return 2;
    }
  }
  // 6. onto the new block's chain
  if (bmrehash(ctx, v, static_cast<int32_t>(a->areaNumber), dbkey, bucket) == 1) {
    bmdecrement(ctx, pool, v);
    bmUnlatchBuffer(ctx, v);
    return 1;
  }
  // 7. read it
  int32_t objNum = 0, objType = 0;
  bmrdnew(ctx, v, open ? &objNum : nullptr, open ? &objType : nullptr, request, flags & (BM_READ40 | BM_RAW));
  if (open) {
    // The object cache is not built yet: no object carries the alternate
    // attribute, so a block read through the alternate chain moves to the
    // primary one.
    if (c == 1 && v->bt_qlrunxt && !v->bt_qprivusr) {
      // Each chain under its own latch, taken without the buffer latch
      // (state 4 keeps the buffer meanwhile, as during the read).
      bmUnlatchBuffer(ctx, v);
      bmLatchChain(ctx, &pool->bp_lru[1]);
      bmDeqLru(ctx, &pool->bp_lru[1], v);
      bmUnlatchChain(ctx, &pool->bp_lru[1]);
      bmLatchChain(ctx, &pool->bp_lru[0]);
      bmEnqLru(ctx, &pool->bp_lru[0], v, 0, 1);
      bmUnlatchChain(ctx, &pool->bp_lru[0]);
      bmLatchBuffer(ctx, v);
    }
  }
  *out = v;
  return 0;
}

void bmrdnew(dsmContext* ctx, bktbl* b, int32_t* objectNumber, int32_t* objectType, int request,
             int readFlags) {
  bmpool* pool = bmPoolHere(ctx);
  bkAreaDesc* a = bmArea(ctx, b->bt_area);
  dbshm* pub = bkPub(ctx);
  // 1.
  b->bt_aged = 0;
  b->bt_stamp = logicalReads(pool);
  b->bt_lockcnt = b->bt_modcnt = b->bt_wrtcnt = b->bt_waitcnt = 0;
  b->bt_ixlru = 0;
  b->bt_ftype = BKDATA;
  const bool type2 = a && a->version > 1;
  // The buffer holds a block from here on: its memory is blank no more.
  const bool blank = b->bt_flags & BT_BLANK;
  b->bt_flags &= static_cast<uint8_t>(~BT_BLANK);
  // Counted at its first block only: a buffer emptied since (a read-in cut
  // short, an encrypted block dropped) that takes another is the same one.
  if (blank) bmCountUp(pool->bp_usedbufs);
  if (request == BM_FORMAT) {
    if (blank) bmFormatBlank = b->qself;
    // 2. a block about to be formatted is not read
    std::memset(b->bt_pblk, 0, BKHDR_TYPE1_SIZE);
    const int32_t small = b->bt_dbkey >= (int64_t{1} << 31) ? BK_DBKEY_LARGE : static_cast<int32_t>(b->bt_dbkey);
    std::memcpy(b->bt_pblk, &small, 4);
    if (type2) std::memcpy(b->bt_pblk + offsetof(bkBlockHeader, bkDbkey), &b->bt_dbkey, 8);
    bkCreate(ctx, b);
    b->bt_qxtn = bmQ(ctx, b->bt_qftbl);
  } else {
    // 3. read it, without the buffer latch (state 4 keeps others waiting)
    ++pool->bp_stats.osReads[b->bt_pool & 1];
    bmUnlatchBuffer(ctx, b);
    ReadUnderWay reading(ctx, b);
    const int refused = bkRead(ctx, b, readFlags | (request == BM_BACKUP ? 4 : 0));
    // A block the read would not hand out (it fails its checksum, or it is
    // enciphered with no way to decipher it) must reach no user and never
    // go back to disk under a fresh checksum that would hide the damage.
    // The image sits in a hashed buffer others may wait for, so every
    // process stops.
    if (refused != 0) bmFatal(ctx, 17685, {b->bt_dbkey, b->bt_area});
    reading.done();
    bmLatchBuffer(ctx, b);
    b->bt_qxtn = bmQ(ctx, b->bt_qftbl);
    // 4. by block type
    const uint8_t type = b->bt_pblk[offsetof(bkBlockHeader, bk_type)] & 0x3f;
    uint8_t* data = nullptr;
    if (a) bmGetData(a, b->bt_pblk, &data, nullptr);
    uint16_t objId = 0, objTy = 0;
    if (type2) {
      std::memcpy(&objId, b->bt_pblk + offsetof(bkBlockHeader, objectId), 2);
      std::memcpy(&objTy, b->bt_pblk + offsetof(bkBlockHeader, objectType), 2);
    }
    if (type == IDXBLK || type == ITBLBLK) {
      b->bt_ixlru = pub ? pub->argixlru : 0;
    } else if (type == OBJECTBLK && data) {
      bmObjectDataFixup(ctx, b->bt_pblk, data);
    }
    if (objectNumber) *objectNumber = objId;
    if (objectType) *objectType = objTy;
  }
  // 5.
  if (b->bt_qfstuser) bmwake(ctx, b, BM_WAIT_EXCL);
}

void bmReadInAbandon(dsmContext* ctx, bktbl* b) {
  bmLatchBuffer(ctx, b);
  if (b->bt_flags & BK_CHANGED) {
    // The victim's old block, changed and perhaps part written: it stays
    // the block's changed image, written by the next checkpoint or close.
    b->bt_flags &= static_cast<uint8_t>(~BT_WRITING);
    bmdecrement(ctx, bmPoolHere(ctx), b);
  } else {
    // A clean image, whole or half read: the disk holds the block.
    bmHashTakeOff(ctx, b);
    emptyAndDrop(ctx, b);
  }
  bmUnlatchBuffer(ctx, b);
}

void bmwrold(dsmContext* ctx, bmpool* pool, bktbl* b) {
  ++pool->bp_stats.lruWrites[b->bt_pool & 1];
  bmFlush(ctx, b, 1);
}

void bmObjectDataFixup(dsmContext* ctx, uint8_t* block, uint8_t* data, int32_t blockSize) {
  if (blockSize < 0) {
    const dbshm* pub = bkPub(ctx);
    blockSize = pub ? pub->blockSize : 0;
  }
  uint32_t w4;
  std::memcpy(&w4, data + 4, 4);
  if (w4 == 0) return;
  static const int from[5] = {4, 0, 32, 36, 40};
  static const int to[5] = {104, 96, 112, 120, 128};
  uint64_t wide[5];
  for (int i = 0; i < 5; ++i) {
    uint32_t v;
    std::memcpy(&v, data + from[i], 4);
    wide[i] = v;
  }
  for (int i = 0; i < 5; ++i) std::memset(data + from[i], 0, 4);
  for (int i = 0; i < 5; ++i) std::memcpy(data + to[i], &wide[i], 8);
  uint8_t* end = block + blockSize;
  if (end > data + 136) std::memset(data + 136, 0, size_t(end - (data + 136)));
}

// STANDIN: the object cache that gives an object its alternate attribute
// is not built yet; without it no object has the attribute, so the fix-up
// finds no buffer to empty.
void bmLruFixup(dsmContext* ctx) { (void)ctx; }

void bmFlushAndMakeLRU(dsmContext* ctx, QP q) {
  bktbl* b = bmB(ctx, q);
  bmLatchBuffer(ctx, b);
  if (b->bt_flags & BK_CHANGED) bmFlush(ctx, b, 1);
  bmUnlatchBuffer(ctx, b);
  if (noLru(ctx) || b->bt_qprivusr || (b->bt_flags & BT_FIXED)) return;
  bmlru* chain = bmLatchChainOf(ctx, b);
  if (!chain) return;
  bmDeqLru(ctx, chain, b);
  bmEnqLru(ctx, chain, b, b->bt_pool, 0);
  bmUnlatchChainOf(ctx, chain);
}

}  // namespace dak
