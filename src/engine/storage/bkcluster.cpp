// Cluster allocation and the free-cluster list (bkcluster.h). The order of
// the notes of one allocation: the cluster is formatted (RL_BKMAKE or
// RL_BKFORMAT), its blocks put on the object's chain (RL_BKFAM), the
// object's and the area's high-water marks raised (RL_BKOBJHWM, RL_BKHWM),
// and the cluster linked behind the object's last one (RL_BKCHAIN_NEXT).
// A crash between them leaves formatted blocks beyond what the chain and
// the marks name, which rollback or a later allocation passes over.
#include <cstring>

#include "engine/env/usrctl.h"
#include "engine/log/rlnote.h"
#include "engine/record/rmsvc.h"
#include "engine/log/rltm.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkblock.h"
#include "engine/storage/bkchain.h"
#include "engine/storage/bkchain_format.h"
#include "engine/storage/objlist_format.h"
#include "engine/storage/bkchainint.h"
#include "engine/storage/bkcluster.h"
#include "engine/storage/bkctx.h"
#include "engine/storage/bkmsg.h"
#include "engine/storage/bkrepl.h"
#include "engine/storage/bkspace.h"
#include "engine/storage/bmpool.h"

namespace dak {

namespace {

constexpr int kMsgObjectMark = 17959;
constexpr int kMsgRunLeftOff = 17962;
constexpr int kMsgRunKeptOff = 17963;
constexpr const char* kNoCluster = "a link names no cluster of the area";
constexpr const char* kNoEnd = "a dead object's run has no sound end";

// A dbkey from disk names the first block of a cluster at or below the
// area's mark: what every link of the free-cluster list must name before
// it is followed or written through.
bool clusterStartSound(DBKEY c, uint16_t recbits, uint16_t n, int64_t hiWater) {
  if (c <= 0 || n == 0 || recbits > 32 || (c & ((int64_t{1} << recbits) - 1)) != 0) return false;
  const int64_t b = c >> recbits;
  return b % n == 0 && b <= hiWater - (n - 1);
}

// The first block of a dead object's last cluster, from the mark its object
// block carries, or 0 when the mark is damage. The mark is checked before
// any arithmetic on it: a damaged one may be any 64-bit value.
DBKEY deadRunLast(int64_t mark, uint16_t recbits, uint16_t n, int64_t hiWater) {
  if (mark <= 0 || mark > hiWater) return 0;
  const DBKEY last = (mark - n + 1) << recbits;
  return clusterStartSound(last, recbits, n, hiWater) ? last : 0;
}

QP lockBlk(dsmContext* ctx, int32_t area, DBKEY dbkey, int action) {
  return bmLocateBuffer2(ctx, area, dbkey, action, nullptr, nullptr, nullptr);
}
uint8_t* blk(dsmContext* ctx, QP q) { return bmGetBlockPointer(ctx, q); }
int32_t areaNo(const bkAreaDesc* a) { return static_cast<int32_t>(a->areaNumber); }
DBKEY blocks(const bkAreaDesc* a, int64_t n) { return static_cast<DBKEY>(n) << a->recbits; }
uint16_t clusterOf(const bkAreaDesc* a) { return a->clusterSize ? a->clusterSize : 1; }
DBKEY lastOfCluster(const bkAreaDesc* a, DBKEY first) { return first + blocks(a, clusterOf(a) - 1); }

void putBE(uint8_t* p, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// The owner record from the object block when the caller gave none.
objListEntry ownerFrom(const OBJBLK* o, DBKEY objDbkey) {
  objListEntry e{};
  e.serialNumber = o->serialNumber;
  e.objDbkey = objDbkey;
  e.objectType = o->objectType;
  e.objectId = o->objectId;
  return e;
}

void logLinkNote(dsmContext* ctx, QP q, uint8_t code, DBKEY old, DBKEY nw, uint16_t flags) {
  uint8_t note[BKCH_BLK_LEN];
  rlInitNote(note, BKCH_BLK_LEN, code, static_cast<uint16_t>(RL_PHY | flags), 2);
  bkst64(note + BKCB_OLD, old);
  bkst64(note + BKCB_NEW, nw);
  note[BKCB_CHAIN] = CLIST_FREECHN;
  rlLogAndDo(ctx, note, q, 0, nullptr);
}

void logListNote(dsmContext* ctx, QP aq, uint8_t code, DBKEY nw, DBKEY old, uint16_t flags) {
  uint8_t note[BKCH_OBJ_LEN];
  rlInitNote(note, BKCH_OBJ_LEN, code, static_cast<uint16_t>(RL_PHY | flags), 2);
  bkst64(note + BKCH_NEW, nw);
  bkst64(note + BKCH_OLD, old);
  note[BKCH_CHAIN] = CLIST_FREECHN;
  rlLogAndDo(ctx, note, aq, 0, nullptr);
}

// A Type I area makes one block at its high-water mark; the area object
// block is the object block.
QP typeOneBlock(dsmContext* ctx, bkAreaDesc* a, const objListEntry* owner, DBKEY objDbkey, QP dq,
                uint8_t type, int32_t take) {
  std::optional<rlTXEHold> txe;
  if (!dq) dq = lockBlk(ctx, areaNo(a), objDbkey, BM_EXCL);
  OBJBLK* o = bkObjBodyChecked(ctx, a, blk(ctx, dq), "area object block");
  if (o->hiWaterBlock + 1 > o->totalBlocks) {
    bkExtend(ctx, areaNo(a), dq);
    o = bkObjBodyChecked(ctx, a, blk(ctx, dq), "area object block");
  }
  bkRaiseTxe(ctx, txe);
  const DBKEY nb = blocks(a, o->hiWaterBlock + 1);
  const QP q = bkMakeCluster(ctx, a, objDbkey, nb, 0, blk(ctx, dq), type, NOCHN, RL_BKMAKE, 1, owner,
                             BK_TAKE_FIRST);
  if (type == IDXBLK) bkIndexBlockFormat(ctx, q);
  bkLogHwm(ctx, dq, bkObjBodyChecked(ctx, a, blk(ctx, dq), "area object block")->hiWaterBlock + 1);
  bmReleaseBuffer(ctx, dq);
  if (take == BK_TAKE_NONE) {
    // Every block to the chain: the one new block goes to the free chain.
    bkAcAddEntry(ctx, q, objDbkey, FREECHN, 0);
    bmReleaseBuffer(ctx, q);
    return 0;
  }
  return q;
}

}  // namespace

QP bkGetFromFreeChain(dsmContext* ctx, bkAreaDesc* a, const objListEntry* owner, DBKEY objDbkey,
                      QP objBuf, uint8_t type, int32_t take, int64_t seen) {
  std::optional<rlTXEHold> txe;
  if (a->version < 2) return typeOneBlock(ctx, a, owner, objDbkey, objBuf, type, take);
  const int32_t area = areaNo(a);
  const bool temp = bkIsTempDb(ctx);
  const uint16_t n = clusterOf(a);
  const DBKEY areaObj = blocks(a, BK_AREA_OBJBLOCK);
  const bool dIsArea = objDbkey == areaObj;

  // 1. The area object block before the object block.
  if (objBuf && !temp) {
    bmReleaseBuffer(ctx, objBuf);
    objBuf = 0;
  }
  // On the temporary database the caller's hold is kept and serves as the
  // object block's, the area object block's too when it is that block (a
  // second hold of it would be the one released, and the caller's left).
  const QP aq = objBuf && dIsArea ? objBuf : lockBlk(ctx, area, areaObj, BM_EXCL);
  QP dq = aq;
  if (!dIsArea) dq = objBuf ? objBuf : lockBlk(ctx, area, objDbkey, BM_EXCL);
  auto releaseBoth = [&] {
    if (dq != aq) bmReleaseBuffer(ctx, dq);
    bmReleaseBuffer(ctx, aq);
  };
  OBJBLK* ao = bkObjBodyChecked(ctx, a, blk(ctx, aq), "area object block");
  OBJBLK* d = bkObjBodyChecked(ctx, a, blk(ctx, dq), "object block");

  // 2. An outdated record-manager count.
  if (type == RMBLK && seen != BK_RMCOUNT_NONE && d->numBlocksOnChain[RMCHN] != 0 &&
      static_cast<uint64_t>(d->numBlocksOnChain[RMCHN]) > static_cast<uint64_t>(seen) + n / 2) {
    releaseBoth();
    return 0;
  }
  const objListEntry own = owner ? *owner : ownerFrom(d, objDbkey);
  // The new cluster is linked behind the one the object's mark ends (10.):
  // a mark from disk that ends no cluster of the area's used blocks would
  // have that link written anywhere, the new cluster itself included.
  // Refused before anything is logged.
  const bool linked = !dIsArea && type != OBJECTBLK && own.objectType != 8;
  if (linked && !deadRunLast(d->hiWaterBlock, a->recbits, n, ao->hiWaterBlock)) {
    bkFatalMsgn(ctx, kMsgObjectMark,
                {static_cast<long long>(objDbkey), area, static_cast<long long>(d->hiWaterBlock)});
  }

  // 3. A reusable cluster, else 4. new space at the area's mark.
  DBKEY first = 0;
  uint8_t code = RL_BKMAKE;
  if (ao->firstFreeCluster != 0) {
    first = bkGetFreeCluster(ctx, a, aq, &own);
    if (first) code = temp ? RL_BKMAKE : RL_BKFORMAT;
  }
  if (!first) {
    if (ao->hiWaterBlock + n > ao->totalBlocks) bkExtend(ctx, area, aq);
    bkRaiseTxe(ctx, txe);
    first = blocks(a, ao->hiWaterBlock + 1);
  }
  const int64_t firstNum = first >> a->recbits;

  // 5. The chain the blocks join.
  uint8_t chain;
  DBKEY head = 0;
  if (type == OBJECTBLK) {
    chain = own.objectType == 1 || own.objectType == 3 ? RMCHN : FREECHN;
  } else {
    chain = type == RMBLK ? RMCHN : FREECHN;
    head = d->chainFirst[chain];
  }
  // 6. Format it.
  QP q = bkMakeCluster(ctx, a, objDbkey, first, head, blk(ctx, dq), type, chain, code, n, &own, take);
  // Read again, checked as at first: the notes since have changed them.
  ao = bkObjBodyChecked(ctx, a, blk(ctx, aq), "area object block");
  d = bkObjBodyChecked(ctx, a, blk(ctx, dq), "object block");

  // 7. Onto the object's chain; the object's mark a cluster up.
  DBKEY prevLast = 0;
  if (type != OBJECTBLK) {
    const int64_t added = take == BK_TAKE_NONE ? n : n - 1;
    uint8_t note[BKCH_OBJ_LEN];
    rlInitNote(note, BKCH_OBJ_LEN, RL_BKFAM, RL_PHY, 2);
    bkst64(note + BKCH_NEW, take == BK_TAKE_NONE ? first : first + blocks(a, 1));
    bkst64(note + BKCH_OLD, head);
    bkst64(note + BKCH_COUNT, d->numBlocksOnChain[chain] + added);
    note[BKCH_CHAIN] = chain;
    const uint16_t nb = static_cast<uint16_t>(added);
    std::memcpy(note + BKCH_NBLOCKS, &nb, 2);
    if (added > 0) rlLogAndDo(ctx, note, dq, 0, nullptr);
    prevLast = blocks(a, d->hiWaterBlock);
    if (!dIsArea) bkLogObjHwm(ctx, dq, firstNum + n - 1);
  }
  // 8. The area's mark when the cluster lies beyond it.
  ao = bkObjBodyChecked(ctx, a, blk(ctx, aq), "area object block");
  if (ao->hiWaterBlock < firstNum) bkLogHwm(ctx, aq, ao->hiWaterBlock + n);
  // 9.
  releaseBoth();
  // 10. Behind the object's last cluster.
  if (linked) {
    if (take == BK_TAKE_NONE && q) {
      bmReleaseBuffer(ctx, q);
      q = 0;
    }
    const QP pq = lockBlk(ctx, area, prevLast, BM_EXCL);
    // The cluster the mark ends must be the object's own: its blocks name
    // the object block in their headers.
    if (bkld64(blk(ctx, pq) + offsetof(bkBlockHeader, bkObjDbkey)) != objDbkey) {
      bkFatalMsgn(ctx, kMsgObjectMark,
                  {static_cast<long long>(objDbkey), area, static_cast<long long>(prevLast >> a->recbits)});
    }
    bkRaiseTxe(ctx, txe);
    logLinkNote(ctx, pq, RL_BKCHAIN_NEXT, bkClusterLink(blk(ctx, pq), BK_NEXTCLUSTER), first, 0);
    bmReleaseBuffer(ctx, pq);
  }
  // 11.
  if (take == BK_TAKE_NONE && q) {
    bmReleaseBuffer(ctx, q);
    q = 0;
  }
  return q;
}

QP bkMakeCluster(dsmContext* ctx, bkAreaDesc* a, DBKEY objDbkey, DBKEY first, DBKEY chainHead,
                 const uint8_t* objBlock, uint8_t type, uint8_t chain, uint8_t code, uint16_t n,
                 const objListEntry* owner, int32_t take) {
  const int32_t area = areaNo(a);
  const bool t2 = a->version > 1;
  const OBJBLK* d = bkObjBodyChecked(ctx, a, objBlock, "object block");
  // 1.
  const QP fq = lockBlk(ctx, area, first, code == RL_BKMAKE ? BM_FORMAT : (BM_EXCL | BM_RAW));
  // 2.
  uint8_t note[BKMK_LEN];
  rlInitNote(note, BKMK_LEN, code, RL_PHY, 1);
  putBE(note + RLN_DBKEY, static_cast<uint64_t>(first), 8);
  putBE(note + RLN_AREA, static_cast<uint32_t>(area), 4);
  const DBKEY prev = type == OBJECTBLK || d->objectType == 8 || !t2
                         ? 0
                         : blocks(a, d->hiWaterBlock - n + 1);
  bkst64(note + BKMK_OBJ, type == OBJECTBLK ? first : objDbkey);
  bkst64(note + BKMK_PREV, prev);
  bkst64(note + BKMK_NEXT, chainHead);
  bkst32(note + BKMK_TAKE, take);
  std::memcpy(note + BKMK_NBLOCKS, &n, 2);
  note[BKMK_TYPE] = type;
  note[BKMK_CHAIN] = chain;
  const objListEntry own = owner ? *owner : ownerFrom(d, objDbkey);
  uint8_t data[sizeof(objListEntry)];
  std::memcpy(data, &own, sizeof data);
  // 3.
  rlLogAndDo(ctx, note, code == RL_BKMAKE ? 0 : fq, sizeof data, data);
  // 4. A reused cluster's last block takes the object's links.
  if (code == RL_BKFORMAT && t2 && own.objectType != 8) {
    const QP lq = lockBlk(ctx, area, lastOfCluster(a, first), BM_EXCL | BM_RAW);
    const uint8_t* lb = blk(ctx, lq);
    const DBKEY oldNext = bkClusterLink(lb, BK_NEXTCLUSTER), oldPrev = bkClusterLink(lb, BK_PREVCLUSTER);
    if (oldNext != 0 || oldPrev != prev) {
      uint8_t cn[BKCHAIN_LEN];
      rlInitNote(cn, BKCHAIN_LEN, RL_BKCHAIN, RL_PHY, 2);
      bkst64(cn + BKCHAIN_OLDNEXT, oldNext);
      bkst64(cn + BKCHAIN_NEWNEXT, 0);
      bkst64(cn + BKCHAIN_OLDPREV, oldPrev);
      bkst64(cn + BKCHAIN_NEWPREV, prev);
      cn[BKCHAIN_CHAIN] = CLIST_FREECHN;
      rlLogAndDo(ctx, cn, lq, 0, nullptr);
    }
    bmReleaseBuffer(ctx, lq);
  }
  return fq;
}

// ---- the free-cluster list -----------------------------------------------------------

bkClusterFound bkWalkFreeClusters(const bkClusterSource& src, DBKEY head, uint16_t recbits,
                                  uint16_t n, int64_t hiWater, int32_t ownerId, int32_t ownerType,
                                  bool temp) {
  bkClusterFound f{};
  if (n == 0 || recbits > 32) {
    f.damage = "cluster geometry";
    return f;
  }
  const int64_t maxClusters = hiWater / n + 1;
  // A link is followed only when it names a cluster's first block inside
  // the area's used blocks.
  auto sound = [&](DBKEY c) { return clusterStartSound(c, recbits, n, hiWater); };
  bool firstPass = true;
  int sameOwner = 0;
  // `prev`: the cluster whose last block led the walk to `c` (0 at the
  // head), which the unlink of `c` rewrites; `c`'s own back link may be
  // stale, and would name a cluster that another object holds.
  DBKEY c = head, prev = 0;
  int64_t steps = 0;
  while (c != 0) {
    if (!sound(c) || ++steps > 2 * maxClusters) {
      f.at = c;
      f.damage = !sound(c) ? "a link names no cluster of the area" : "the list does not end";
      return f;
    }
    const uint8_t* fb = src.block(src.self, c);
    if (!fb) {
      f.at = c;
      f.damage = "a cluster cannot be read";
      return f;
    }
    int32_t trid;
    std::memcpy(&trid, fb + BK_CLTRANSID, 4);
    bool usable = trid == 0 || src.usable(src.self, trid);
    const bool objStart = (fb[offsetof(bkBlockHeader, bk_type)] & 0x3f) == OBJECTBLK;
    DBKEY lastOfRun = c + (static_cast<int64_t>(n - 1) << recbits);
    if (objStart) {
      if (temp && !usable) usable = true;
      uint16_t oid, otype;
      std::memcpy(&oid, fb + offsetof(bkBlockHeader, objectId), 2);
      std::memcpy(&otype, fb + offsetof(bkBlockHeader, objectType), 2);
      const bool mine = ownerId >= 0 && oid == ownerId && otype == ownerType;
      if (usable && firstPass && mine) {
        usable = false;  // it once held the very object asking for space
        if (temp && ++sameOwner >= 2) {
          src.release(src.self, fb);
          firstPass = false;
          c = head;
          prev = 0;
          continue;
        }
      } else if (!usable) {
        // The dead object's whole run is skipped through its last cluster.
        const int64_t hw = bkld64(fb + BKHDR_SIZE_CLFIRST + offsetof(OBJBLK, hiWaterBlock));
        // The run's last cluster may lie below its first (the object grew
        // into a freed cluster of a lower number); the step limit, not the
        // order, ends a walk that loops.
        const DBKEY runLast = deadRunLast(hw, recbits, n, hiWater);
        if (!runLast) {
          src.release(src.self, fb);
          f.at = c;
          f.damage = "a dead object's run has no sound end";
          return f;
        }
        lastOfRun = runLast + (static_cast<int64_t>(n - 1) << recbits);
      }
    }
    src.release(src.self, fb);
    const uint8_t* lb = src.block(src.self, lastOfRun);
    if (!lb) {
      f.at = lastOfRun;
      f.damage = "a cluster cannot be read";
      return f;
    }
    const DBKEY next = bkld64(lb + BK_NEXTCLUSTER);
    src.release(src.self, lb);
    if (usable) {
      // The unlink writes through the next link: checked as a followed one.
      if (next != 0 && !sound(next)) {
        f.at = next;
        f.damage = "a link names no cluster of the area";
        return f;
      }
      f.cluster = c;
      f.next = next;
      f.prev = prev;
      return f;
    }
    prev = lastOfRun - (static_cast<int64_t>(n - 1) << recbits);
    c = next;
  }
  return f;
}

namespace {

struct PoolSource {
  dsmContext* ctx;
  bkAreaDesc* a;
  QP held[2] = {};
  const uint8_t* heldBlk[2] = {};
};

const uint8_t* poolBlock(void* self, DBKEY dbkey) {
  auto* s = static_cast<PoolSource*>(self);
  for (int i = 0; i < 2; ++i) {
    if (s->held[i]) continue;
    s->held[i] = lockBlk(s->ctx, areaNo(s->a), dbkey, BM_EXCL);
    s->heldBlk[i] = blk(s->ctx, s->held[i]);
    return s->heldBlk[i];
  }
  return nullptr;
}

void poolRelease(void* self, const uint8_t* b) {
  auto* s = static_cast<PoolSource*>(self);
  for (int i = 0; i < 2; ++i) {
    if (s->held[i] && s->heldBlk[i] == b) {
      // Free space is not kept in the pool.
      bmHashRemoveBufferRelease(s->ctx, s->held[i]);
      s->held[i] = 0;
      s->heldBlk[i] = nullptr;
      return;
    }
  }
}

bool poolUsable(void* self, int32_t trid) {
  auto* s = static_cast<PoolSource*>(self);
  if (!tmTable(s->ctx)) return true;  // no transaction table: no one is running
  return tmdtask(s->ctx, trid) != 0;
}

}  // namespace

DBKEY bkGetFreeCluster(dsmContext* ctx, bkAreaDesc* a, QP areaObjBuf, const objListEntry* owner) {
  const OBJBLK* ao = bkObjBodyChecked(ctx, a, blk(ctx, areaObjBuf), "area object block");
  PoolSource ps{ctx, a};
  const bkClusterSource src{&ps, poolBlock, poolRelease, poolUsable};
  const bkClusterFound f =
      bkWalkFreeClusters(src, ao->firstFreeCluster, a->recbits, clusterOf(a), ao->hiWaterBlock,
                         owner ? owner->objectId : -1, owner ? owner->objectType : 0, bkIsTempDb(ctx));
  if (f.damage) {
    // The list is left as it is and the area grows instead: reusing space
    // from a damaged list could hand out blocks that an object still owns.
    bkMsgn(ctx, 17291, {areaNo(a), static_cast<long long>(f.at), f.damage});
    return 0;
  }
  if (!f.cluster) return 0;
  bkClistRemoveEntry(ctx, a, areaObjBuf, bkObjBodyChecked(ctx, a, blk(ctx, areaObjBuf), "area object block"), f.cluster,
                     f.cluster, f.next, f.prev);
  return f.cluster;
}

void bkClistRemoveEntry(dsmContext* ctx, bkAreaDesc* a, QP areaObjBuf, OBJBLK* areaObjBody,
                        DBKEY first, DBKEY last, DBKEY next, DBKEY prev, bool onlyLinkedBack) {
  std::optional<rlTXEHold> txe;
  const int32_t area = areaNo(a);
  bkRaiseTxe(ctx, txe);
  if (next) {
    const QP q = lockBlk(ctx, area, lastOfCluster(a, next), BM_EXCL);
    const DBKEY old = bkClusterLink(blk(ctx, q), BK_PREVCLUSTER);
    if (!onlyLinkedBack || old == last) logLinkNote(ctx, q, RL_BKCHAIN_PREV, old, prev, 0);
    bmHashRemoveBufferRelease(ctx, q);
  }
  if (prev) {
    const QP q = lockBlk(ctx, area, lastOfCluster(a, prev), BM_EXCL);
    const DBKEY old = bkClusterLink(blk(ctx, q), BK_NEXTCLUSTER);
    if (!onlyLinkedBack || old == first) logLinkNote(ctx, q, RL_BKCHAIN_NEXT, old, next, 0);
    bmHashRemoveBufferRelease(ctx, q);
  }
  if (areaObjBuf && areaObjBody) {
    // The tail's note before the head's: a backout undoes the head's last,
    // and the head's backout of an emptied list sets the tail to the run's
    // first cluster, which is the tail only when the run is one cluster.
    const OBJBLK* ao = areaObjBody;
    const DBKEY firstFree = ao->firstFreeCluster;
    if (last == ao->lastFreeCluster) logListNote(ctx, areaObjBuf, RL_BKMBOT, prev, last, 0);
    if (first == firstFree) logListNote(ctx, areaObjBuf, RL_BKFAM, next, first, 0);
  }
}

void bkClistAddEntry(dsmContext* ctx, int32_t area, DBKEY areaObjDbkey, DBKEY b, int32_t trid) {
  std::optional<rlTXEHold> txe;
  bkAreaDesc* a = bkAreaDescOf(ctx, area);
  const uint16_t n = clusterOf(a);
  constexpr uint16_t kLP = RL_LOGBI;  // with RL_PHY added by the writers
  // 1. The run: one cluster, or a dead object's whole chain.
  const QP bq = lockBlk(ctx, area, b, BM_EXCL);
  uint8_t* bb = blk(ctx, bq);
  const bool deadObject = (bb[offsetof(bkBlockHeader, bk_type)] & 0x3f) == OBJECTBLK;
  const int64_t deadMark =
      deadObject ? bkObjBodyChecked(ctx, a, bb, "object block")->hiWaterBlock : 0;
  // 3. (before anything is logged: what is checked here comes from disk)
  const QP aq = lockBlk(ctx, area, areaObjDbkey, BM_EXCL);
  const OBJBLK* ao = bkObjBodyChecked(ctx, a, blk(ctx, aq), "area object block");
  const DBKEY lastFree = ao->lastFreeCluster, firstFree = ao->firstFreeCluster;
  // The run's first and last clusters and the list's tail are written
  // through: each must be a cluster of the area, else a link would land in
  // another object's block or the list would end in a tail no walk can
  // follow. A run refused is left off the list, its space unused until the
  // area is repaired.
  const DBKEY e = deadObject ? deadRunLast(deadMark, a->recbits, n, ao->hiWaterBlock) : b;
  const char* damage = nullptr;
  DBKEY at = b;
  if (!clusterStartSound(b, a->recbits, n, ao->hiWaterBlock)) {
    damage = kNoCluster;
  } else if (!e) {
    damage = kNoEnd;
  } else if (lastFree != 0 && !clusterStartSound(lastFree, a->recbits, n, ao->hiWaterBlock)) {
    damage = kNoCluster;
    at = lastFree;
  }
  if (damage) {
    // A warning, not the list's fatal 17291: the rollback of a creation and
    // crash recovery append runs too, and must go on past a damaged one.
    bkMsgn(ctx, kMsgRunLeftOff, {static_cast<long long>(b), areaNo(a), damage, static_cast<long long>(at)});
    bmReleaseBuffer(ctx, aq);
    bmHashRemoveBufferRelease(ctx, bq);
    return;
  }
  // 2. The stamp.
  bkRaiseTxe(ctx, txe);
  uint8_t on[BKOWN_LEN];
  rlInitNote(on, BKOWN_LEN, RL_CLUSTER_OWNER, RL_LOGBI | RL_PHY, 1);
  bkst32(on + BKOWN_OLD, bkld32(bb + BK_CLTRANSID));
  bkst32(on + BKOWN_NEW, trid);
  rlLogAndDo(ctx, on, bq, 0, nullptr);
  // 4. The run's outer links.
  {
    const QP lq = lockBlk(ctx, area, lastOfCluster(a, b), BM_EXCL);
    const uint8_t* lb = blk(ctx, lq);
    if (bkClusterLink(lb, BK_PREVCLUSTER) != 0 || lastFree != 0) {
      logLinkNote(ctx, lq, RL_BKCHAIN_PREV, bkClusterLink(lb, BK_PREVCLUSTER), lastFree, kLP);
    }
    if (b == e && bkClusterLink(lb, BK_NEXTCLUSTER) != 0) {
      logLinkNote(ctx, lq, RL_BKCHAIN_NEXT, bkClusterLink(lb, BK_NEXTCLUSTER), 0, kLP);
    }
    bmHashRemoveBufferRelease(ctx, lq);
  }
  // 5. Behind the list's last run.
  if (lastFree != 0) {
    const QP tq = lockBlk(ctx, area, lastOfCluster(a, lastFree), BM_EXCL);
    logLinkNote(ctx, tq, RL_BKCHAIN_NEXT, bkClusterLink(blk(ctx, tq), BK_NEXTCLUSTER), b, kLP);
    bmHashRemoveBufferRelease(ctx, tq);
  }
  // 6., 7.
  logListNote(ctx, aq, RL_BKMBOT, e, lastFree, kLP);
  if (firstFree == 0) logListNote(ctx, aq, RL_BKFAM, b, 0, kLP);
  // 8.
  bmReleaseBuffer(ctx, aq);
  bmHashRemoveBufferRelease(ctx, bq);
}

bkRunTakeBack bkCheckRunTakeBack(const bkClusterSource& src, DBKEY first, uint16_t recbits, uint16_t n,
                                 int64_t hiWater, uint32_t blockSize) {
  bkRunTakeBack r{};
  r.at = first;
  auto sound = [&](DBKEY c) { return clusterStartSound(c, recbits, n, hiWater); };
  auto fail = [&](const char* damage, DBKEY at) {
    r.damage = damage;
    r.at = at;
    return r;
  };
  auto lastOf = [&](DBKEY c) { return c + (static_cast<int64_t>(n - 1) << recbits); };
  // A link of the last block of the cluster from `c`, when that block
  // carries the links (a cluster's last block's header) and, with `owner`
  // not 0, is that object's.
  auto linkOf = [&](DBKEY c, DBKEY owner, size_t field, DBKEY* link) {
    const uint8_t* b = src.block(src.self, lastOf(c));
    if (!b) return false;
    const uint16_t hs = bkHeaderSizeOf(b, true);
    const bool ok = hs >= BKHDR_SIZE_CLLAST && hs <= blockSize &&
                    (owner == 0 || bkld64(b + offsetof(bkBlockHeader, bkObjDbkey)) == owner);
    if (ok) *link = bkClusterLink(b, field);
    src.release(src.self, b);
    return ok;
  };
  if (n == 0 || recbits > 32 || !sound(first)) return fail(kNoCluster, first);
  const uint8_t* ob = src.block(src.self, first);
  if (!ob) return fail("a cluster cannot be read", first);
  const int32_t off = bkBodyOffsetChecked(ob, int32_t(blockSize), true, int32_t(sizeof(OBJBLK)));
  const bool objectBlock = (ob[offsetof(bkBlockHeader, bk_type)] & 0x3f) == OBJECTBLK && off >= 0;
  const int64_t mark = objectBlock ? bkld64(ob + off + offsetof(OBJBLK, hiWaterBlock)) : 0;
  src.release(src.self, ob);
  if (!objectBlock) return fail("the object's first block is no object block", first);
  r.last = deadRunLast(mark, recbits, n, hiWater);
  if (!r.last) return fail(kNoEnd, first);
  if (!linkOf(first, first, BK_PREVCLUSTER, &r.prev)) return fail("a cluster of the run is not the object's", first);
  if (!linkOf(r.last, first, BK_NEXTCLUSTER, &r.next)) return fail("a cluster of the run is not the object's", r.last);
  // Each neighbour a cluster of the area whose link names the run.
  const struct {
    DBKEY c;
    size_t field;
    DBKEY names;
  } neighbours[] = {{r.prev, BK_NEXTCLUSTER, first}, {r.next, BK_PREVCLUSTER, r.last}};
  for (const auto& nb : neighbours) {
    if (nb.c == 0) continue;
    DBKEY back = 0;
    if (!sound(nb.c)) return fail(kNoCluster, nb.c);
    if (!linkOf(nb.c, 0, nb.field, &back) || back != nb.names)
      return fail("a neighbour on the list does not link to the run", nb.c);
  }
  return r;
}

namespace {

// Cuts a link of the object's own cluster `c` that names a neighbour on
// the free-cluster list.
void cutOwnLink(dsmContext* ctx, bkAreaDesc* a, DBKEY c, uint8_t code, DBKEY old) {
  if (old == 0) return;
  const QP q = lockBlk(ctx, areaNo(a), lastOfCluster(a, c), BM_EXCL);
  logLinkNote(ctx, q, code, old, 0, 0);
  bmReleaseBuffer(ctx, q);
}

}  // namespace

void bkClistTakeBackRun(dsmContext* ctx, bkAreaDesc* a, DBKEY first) {
  std::optional<rlTXEHold> txe;
  const int32_t area = areaNo(a);
  const QP aq = lockBlk(ctx, area, blocks(a, BK_AREA_OBJBLOCK), BM_EXCL);
  OBJBLK* ao = bkObjBodyChecked(ctx, a, blk(ctx, aq), "area object block");
  PoolSource ps{ctx, a};
  const bkClusterSource src{&ps, poolBlock, poolRelease, poolUsable};
  // Everything written through is checked first.
  const bkRunTakeBack r = bkCheckRunTakeBack(src, first, a->recbits, clusterOf(a), ao->hiWaterBlock, a->blockSize);
  bkRaiseTxe(ctx, txe);
  if (r.damage) {
    // Left on the list, the object's clusters would be handed out while it
    // lives again; emptied, the list names none of them, and its other
    // runs wait for a repair. A warning: crash recovery undoes deletions
    // too, and a fatal end would stop every recovery at this note.
    bkMsgn(ctx, kMsgRunKeptOff, {static_cast<long long>(first), area, r.damage, static_cast<long long>(r.at)});
    const DBKEY head = ao->firstFreeCluster, tail = ao->lastFreeCluster;
    if (tail != 0) logListNote(ctx, aq, RL_BKMBOT, 0, tail, 0);
    if (head != 0) logListNote(ctx, aq, RL_BKFAM, 0, head, 0);
    bmReleaseBuffer(ctx, aq);
    return;
  }
  cutOwnLink(ctx, a, first, RL_BKCHAIN_PREV, r.prev);
  cutOwnLink(ctx, a, r.last, RL_BKCHAIN_NEXT, r.next);
  bkClistRemoveEntry(ctx, a, aq, bkObjBodyChecked(ctx, a, blk(ctx, aq), "area object block"), first, r.last,
                     r.next, r.prev);
  bmReleaseBuffer(ctx, aq);
}

void bkClusterUncreate(dsmContext* ctx, int32_t area, const objListEntry* entry) {
  std::optional<rlTXEHold> txe;
  // Still typed as the object's block, the cluster would be passed over by
  // every request of an object of the same number (the walk's own-object
  // rule), and a new object takes the number that was free again.
  const QP q = lockBlk(ctx, area, entry->objDbkey, BM_EXCL);
  uint8_t* b = blk(ctx, q);
  uint16_t id = 0, type = 0;
  std::memcpy(&id, b + offsetof(bkBlockHeader, objectId), 2);
  std::memcpy(&type, b + offsetof(bkBlockHeader, objectType), 2);
  if ((b[offsetof(bkBlockHeader, bk_type)] & 0x3f) == OBJECTBLK && id == entry->objectId &&
      type == static_cast<uint16_t>(entry->objectType)) {
    const uint8_t freeType =
        static_cast<uint8_t>((b[offsetof(bkBlockHeader, bk_type)] & ~0x3f) | FREEBLK);
    bkRaiseTxe(ctx, txe);
    bkReplace(ctx, q, b + offsetof(bkBlockHeader, bk_type), &freeType, 1);
  }
  bmHashRemoveBufferRelease(ctx, q);
}

void bkClistAddUncreated(dsmContext* ctx, int32_t area, DBKEY areaObjDbkey,
                         const objListEntry* entry, int32_t trid) {
  bkClistAddEntry(ctx, area, areaObjDbkey, entry->objDbkey, trid);
  bkClusterUncreate(ctx, area, entry);
}

}  // namespace dak
