// Chain operations (bkchain.h): each builds its notes and hands them to
// rlLogAndDo with the buffer of the block it changes; the handlers in
// bkchain.cpp make the change. A wait for a chain block never happens
// while the object block is held: the object block is let go, the chain
// block waited for, the object block taken again and the chain read again.
#include <cstring>

#include "engine/env/usrctl.h"
#include "engine/log/rlnote.h"
#include "engine/record/rmsvc.h"
#include "engine/log/rltxe.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkblock.h"
#include "engine/storage/bkchain.h"
#include "engine/storage/bkchain_format.h"
#include "engine/storage/bkchainint.h"
#include "engine/storage/bkcluster.h"
#include "engine/storage/bkctx.h"
#include "engine/storage/bkmsg.h"
#include "engine/storage/bkrepl.h"
#include "engine/storage/bkspace.h"
#include "engine/storage/bmpool.h"

namespace dak {

namespace {

constexpr int TXE_OP_MISC = 6;  // operation category "Misc Op"
constexpr int kMsgNotOnChain = 17921;
constexpr int kMsgDamagedHead = 17902;
constexpr int kMsgDamagedFreeHead = 17903;
constexpr int kMsgNotChainsEnd = 17966;
constexpr int kMsgBadLink = 17924;
constexpr int kMsgMarkOutside = 17925;
constexpr int kMsgHeadNotInArea = 17886;
constexpr int kMsgHeadLinksItself = 17887;
constexpr int kMsgAlreadyHead = 17888;
constexpr const char* kFirstStays = "its first block stays where it is";
constexpr const char* kNewSpace = "the block is left as it is and new space is put before it. The area needs a check";
constexpr const char* kNoTake = "no block can be taken from the chain; the area needs a repair";
constexpr const char* kMarkStays = "the index's high-water block stays at its head and a cluster is added";

const char* chainName(uint8_t chain) {
  return chain == FREECHN ? "free" : chain == RMCHN ? "record-manager" : chain == LOCKCHN ? "lock" : "cluster";
}

QP lockBlk(dsmContext* ctx, int32_t area, DBKEY dbkey, int action) {
  return bmLocateBuffer2(ctx, area, dbkey, action, nullptr, nullptr, nullptr);
}

uint8_t* blk(dsmContext* ctx, QP q) { return bmGetBlockPointer(ctx, q); }

DBKEY dbkeyOf(dsmContext* ctx, QP q) { return bmBuf(ctx, q)->bt_dbkey; }

void count(dsmContext* ctx, int64_t dbshm::*field) {
  if (dbshm* p = bkPub(ctx)) ++(p->*field);
}

void logObjNote(dsmContext* ctx, QP ob, uint8_t code, DBKEY nw, DBKEY old, int64_t cnt,
                uint8_t chain, uint16_t nblocks, uint16_t flags) {
  uint8_t note[BKCH_OBJ_LEN];
  rlInitNote(note, BKCH_OBJ_LEN, code, static_cast<uint16_t>(RL_PHY | flags), 2);
  bkst64(note + BKCH_NEW, nw);
  bkst64(note + BKCH_OLD, old);
  bkst64(note + BKCH_COUNT, cnt);
  note[BKCH_CHAIN] = chain;
  std::memcpy(note + BKCH_NBLOCKS, &nblocks, 2);
  rlLogAndDo(ctx, note, ob, 0, nullptr);
}

void logBlkNote(dsmContext* ctx, QP q, uint8_t code, uint8_t version, DBKEY old, DBKEY nw,
                uint8_t chain, uint8_t newtype, uint8_t oldtype, uint16_t flags) {
  uint8_t note[BKCH_BLK_LEN];
  rlInitNote(note, BKCH_BLK_LEN, code, static_cast<uint16_t>(RL_PHY | flags), version);
  bkst64(note + BKCB_OLD, old);
  bkst64(note + BKCB_NEW, nw);
  note[BKCB_CHAIN] = chain;
  note[BKCB_NEWTYPE] = newtype;
  note[BKCB_OLDTYPE] = oldtype;
  rlLogAndDo(ctx, note, q, 0, nullptr);
}

// The tail the object block names, which a block is linked behind: another
// block of the area (`self` the block to be linked; `bound` the highest
// block it may be) ...
bool tailInRange(const bkAreaDesc* a, DBKEY last, DBKEY self, int64_t bound) {
  const int64_t n = last >> a->recbits;
  return last > 0 && last != self && (last & ((DBKEY{1} << a->recbits) - 1)) == 0 && n > BK_AREA_OBJBLOCK &&
         n <= bound;
}
// The area's last block.
int64_t lastBlockOf(const bkAreaDesc* a) { return (a->endDbkey >> a->recbits) - 1; }
// The first dbkey of a block of the area other than its object block.
bool chainBlockOf(const bkAreaDesc* a, DBKEY d, DBKEY objDbkey) {
  return d >= (DBKEY{1} << a->recbits) && d < a->endDbkey && (d & ((DBKEY{1} << a->recbits) - 1)) == 0 &&
         d != objDbkey;
}
// ... that, once held, says it is on the chain and ends it.
bool tailEnds(const bkAreaDesc* a, const uint8_t* b, uint8_t chain) {
  return b[offsetof(bkBlockHeader, bk_frchn)] == chain && bkGetNextf(b, a->version > 1) == 0;
}
void sayTail(dsmContext* ctx, uint8_t chain, DBKEY objDbkey, int32_t area, DBKEY last, const char* instead) {
  bkMsgn(ctx, kMsgNotChainsEnd,
         {chainName(chain), static_cast<long long>(objDbkey), area, static_cast<long long>(last), instead});
}

// A first block that names itself as its next: taken off, it would stay
// the chain's head while handed out, and be handed out again by the next
// take. Said once per take.
void sayLinksItself(dsmContext* ctx, uint8_t chain, DBKEY objDbkey, int32_t area, DBKEY first,
                    const char* instead) {
  bkMsgn(ctx, kMsgHeadLinksItself,
         {chainName(chain), static_cast<long long>(objDbkey), area, static_cast<long long>(first), instead});
}

void log2EB(dsmContext* ctx, QP q, DBKEY oldNext, DBKEY newNext) {
  uint8_t note[BK2EB_LEN];
  rlInitNote(note, BK2EB_LEN, RL_BK2EB, RL_PHY, 2);
  bkst64(note + BK2EB_OLD, oldNext);
  bkst64(note + BK2EB_NEW, newNext);
  rlLogAndDo(ctx, note, q, 0, nullptr);
}

}  // namespace

void bkRaiseTxe(dsmContext* ctx, std::optional<rlTXEHold>& txe, int op) {
  if (!txe && ctx->pusrctl && ctx->pusrctl->uc_txelk == TXE_SHARE) txe.emplace(ctx, TXE_UPDATE, op);
}

bool bkIsTempDb(dsmContext* ctx) {
  dbcontext* e = bkDb(ctx);
  return e && e->dbType == DBTYPE_TEMP;
}

const char* bkNextHeadDamage(const bkAreaDesc* a, const OBJBLK* o, uint8_t chain, DBKEY self,
                             DBKEY next, DBKEY objDbkey) {
  const bool isLast = o->chainLast[chain] == self;
  return next == 0                        ? (isLast ? nullptr : "none though the first block is not the last")
         : next == self                   ? "the block itself"
         : !chainBlockOf(a, next, objDbkey) ? "no block of the area"
         : isLast                         ? "a block though the object block names it the last"
                                          : nullptr;
}

QP bkAcRemove1stEntry(dsmContext* ctx, int32_t area, DBKEY objDbkey, uint8_t type, uint8_t chain,
                      int64_t seen, const objListEntry* owner) {
  std::optional<rlTXEHold> txe;
  bkAreaDesc* a = bkAreaDescOf(ctx, area);
  const bool t2 = a->version > 1;
  const bool temp = bkIsTempDb(ctx);
  if (chain == FREECHN) count(ctx, &dbshm::spaceTakeFree);
  if (chain == RMCHN) count(ctx, &dbshm::spaceRemoved);
  const int nowait = chain == LOCKCHN ? BM_NOWAIT : 0;
  dbcontext* e = bkDb(ctx);
  const bool rebuild = e && e->utilCommand == DBUT_IDXBUILD;

  QP ob = lockBlk(ctx, area, objDbkey, BM_EXCL);
  bool refill = false;
  for (;;) {
    OBJBLK* o = bkObjBodyChecked(ctx, a, blk(ctx, ob), "object block");
    // 3. The record manager saw a shorter chain than there is now: it
    // searches its chain again rather than take new space.
    if (type == RMBLK && seen != BK_RMCOUNT_NONE && o->numBlocksOnChain[RMCHN] != 0 &&
        static_cast<uint64_t>(o->numBlocksOnChain[RMCHN]) >
            static_cast<uint64_t>(seen) + a->clusterSize / 2) {
      bmReleaseBuffer(ctx, ob);
      return 0;
    }
    if (chain == LOCKCHN && o->chainFirst[LOCKCHN] == 0) {
      bmReleaseBuffer(ctx, ob);
      return 0;
    }
    if ((chain == FREECHN && o->chainFirst[FREECHN] == 0) || chain == CLIST_FREECHN || refill) {
      if (!temp) {
        bmReleaseBuffer(ctx, ob);
        lkAdminLock(ctx, area, 2, 4);
        ob = lockBlk(ctx, area, objDbkey, BM_EXCL);
        o = bkObjBodyChecked(ctx, a, blk(ctx, ob), "object block");
      }
      if (refill) {
        bkGetFromFreeChain(ctx, a, owner, objDbkey, ob, FREEBLK, BK_TAKE_NONE, seen);
        if (!temp) lkAdminUnlock(ctx, area, 2);
        // The refill has run: a later pass of this call (after a lost race
        // for a chain block) takes from the chain instead of adding more.
        refill = false;
        ob = lockBlk(ctx, area, objDbkey, BM_EXCL);
        continue;
      }
      if (chain == CLIST_FREECHN || o->chainFirst[FREECHN] == 0) {
        const QP q = bkGetFromFreeChain(ctx, a, owner, objDbkey, ob, type, BK_TAKE_FIRST, seen);
        if (!temp) lkAdminUnlock(ctx, area, 2);
        return q;
      }
      if (!temp) lkAdminUnlock(ctx, area, 2);
    }
    const DBKEY first = o->chainFirst[chain];
    const int64_t cnt = o->numBlocksOnChain[chain];
    // The head from disk is locked below: one that is no block of the area
    // would end the process with a read outside it, naming nothing, and
    // the object block would be handed out as a chain block. The chain is
    // left as it is. The free chain gets new space in front of it; on any
    // other chain no block can be taken, and an answer of none would be
    // taken for a busy head and asked again for ever: the take ends the
    // process, naming the damage (as for a damaged first block, 17902).
    if (!chainBlockOf(a, first, objDbkey)) {
      const MsgArgs what = {chainName(chain), static_cast<long long>(objDbkey), area, static_cast<long long>(first),
                            chain == FREECHN ? kNewSpace : kNoTake};
      if (chain != FREECHN) {
        bmReleaseBuffer(ctx, ob);
        bkFatalMsgn(ctx, kMsgHeadNotInArea, what);
      }
      bkMsgn(ctx, kMsgHeadNotInArea, what);
      refill = true;
      continue;
    }
    // 4. An index's high-water block is never handed out from the front:
    // it goes to the end of the chain (or a cluster is added first).
    if (type == IDXBLK && t2 && !temp && !rebuild &&
        first == (static_cast<DBKEY>(o->hiWaterBlock) << a->recbits)) {
      if (cnt == 1) {
        refill = true;
        continue;
      }
      const DBKEY last = o->chainLast[chain];
      // The tail from disk gets the head behind it: it must be another
      // block of the area's used blocks, and (below, once held) the
      // chain's end. Else the chain is left as it is and a cluster added.
      if (!tailInRange(a, last, first, a->hiWaterBlock)) {
        sayTail(ctx, chain, objDbkey, area, last, kMarkStays);
        refill = true;
        continue;
      }
      QP fq = lockBlk(ctx, area, first, BM_EXCL | BM_NOWAIT);
      QP lq = fq ? lockBlk(ctx, area, last, BM_EXCL | BM_NOWAIT) : 0;
      if (!fq || !lq) {
        if (fq) bmReleaseBuffer(ctx, fq);
        bmReleaseBuffer(ctx, ob);
        fq = lockBlk(ctx, area, first, BM_EXCL);
        lq = lockBlk(ctx, area, last, BM_EXCL);
        ob = lockBlk(ctx, area, objDbkey, BM_EXCL);
        o = bkObjBodyChecked(ctx, a, blk(ctx, ob), "object block");
        if (o->chainFirst[chain] != first || o->chainLast[chain] != last) {
          bmReleaseBuffer(ctx, lq);
          bmReleaseBuffer(ctx, fq);
          continue;
        }
      }
      const uint8_t* lb = blk(ctx, lq);
      if (!tailEnds(a, lb, chain) || bkld64(lb + offsetof(bkBlockHeader, bkObjDbkey)) != objDbkey) {
        bmReleaseBuffer(ctx, lq);
        bmReleaseBuffer(ctx, fq);
        sayTail(ctx, chain, objDbkey, area, last, kMarkStays);
        refill = true;
        continue;
      }
      uint8_t* fb = blk(ctx, fq);
      const DBKEY next = bkGetNextf(fb, t2);
      // Its next pointer becomes the head: a damaged one leaves the chain
      // as it is, and a cluster is added.
      if (const char* damage = bkNextHeadDamage(a, o, chain, first, next, objDbkey)) {
        bmReleaseBuffer(ctx, lq);
        bmReleaseBuffer(ctx, fq);
        if (bkSayOnce(ctx, kMsgBadLink, area, objDbkey, first))
          bkMsgn(ctx, kMsgBadLink,
                 {chainName(chain), static_cast<long long>(objDbkey), area, static_cast<long long>(first),
                  static_cast<long long>(next), damage, kMarkStays});
        refill = true;
        continue;
      }
      bkRaiseTxe(ctx, txe);
      logObjNote(ctx, ob, RL_BKFRM, first, next, cnt, chain, 1, 0);
      const uint8_t zero[8] = {};
      bkReplace(ctx, fq, fb + offsetof(bkBlockHeader, bk_nextf), zero, 4);
      bkReplace(ctx, fq, fb + offsetof(bkBlockHeader, bkNextf), zero, 8);
      o = bkObjBodyChecked(ctx, a, blk(ctx, ob), "object block");
      logObjNote(ctx, ob, RL_BKMBOT, first, o->chainLast[chain] ? last : 0,
                 o->numBlocksOnChain[chain] + 1, chain, 1, 0);
      log2EB(ctx, lq, 0, first);
      bmReleaseBuffer(ctx, lq);
      bmReleaseBuffer(ctx, fq);
      continue;
    }
    // 5. The first block, without waiting while the object block is held.
    uint8_t* data = nullptr;
    int32_t dlen = 0;
    QP fq = bmLocateBuffer2(ctx, area, first, BM_EXCL | BM_NOWAIT, nullptr, &data, &dlen);
    if (!fq) {
      bmReleaseBuffer(ctx, ob);
      if (chain == LOCKCHN) return 0;
      fq = bmLocateBuffer2(ctx, area, first, BM_EXCL, nullptr, &data, &dlen);
      ob = lockBlk(ctx, area, objDbkey, BM_EXCL);
      o = bkObjBodyChecked(ctx, a, blk(ctx, ob), "object block");
      if (o->chainFirst[chain] != first) {
        bmReleaseBuffer(ctx, fq);
        continue;
      }
    }
    (void)nowait;
    // 6. A damaged first block (a header size below the fixed header or
    // past the block; an index block's data length does not show it) stays
    // where it is. On the free chain a fresh cluster goes in front of it
    // and is taken; on any other chain nothing can be: the refill only
    // feeds the free chain, so going round again would grow the area for
    // ever.
    if (dlen < 0 || bkBodyOffsetChecked(blk(ctx, fq), static_cast<int32_t>(a->blockSize), t2, 0) < 0) {
      const uint8_t* fb = blk(ctx, fq);
      const MsgArgs what = {chainName(chain), static_cast<long long>(objDbkey), area, static_cast<long long>(first),
                            bkHeaderSizeOf(fb, t2), a->blockSize};
      bmReleaseBuffer(ctx, fq);
      if (chain != FREECHN) {
        bmReleaseBuffer(ctx, ob);
        bkFatalMsgn(ctx, kMsgDamagedHead, what);
      }
      bkMsgn(ctx, kMsgDamagedFreeHead, what);
      refill = true;
      continue;
    }
    // A free-chain head that does not say it is on the free chain (a
    // damaged object block or link) may be a block in use: taken and
    // formatted, its rows or keys would be lost. One above the area's mark
    // is space not handed out yet, which the mark would hand out again.
    // Either is left as it is, and new space is taken.
    if (chain == FREECHN && (blk(ctx, fq)[offsetof(bkBlockHeader, bk_frchn)] != FREECHN ||
                             (first >> a->recbits) > a->hiWaterBlock)) {
      bkMsgn(ctx, kMsgNotOnChain, {area, first});
      refill = true;
      bmReleaseBuffer(ctx, fq);
      continue;
    }
    // 7. Off the chain, as the requested type.
    uint8_t* fb = blk(ctx, fq);
    const DBKEY next = bkGetNextf(fb, t2);
    if (next == first) {
      bmReleaseBuffer(ctx, fq);
      if (chain != FREECHN) {
        bmReleaseBuffer(ctx, ob);
        bkFatalMsgn(ctx, kMsgHeadLinksItself,
                    {chainName(chain), static_cast<long long>(objDbkey), area, static_cast<long long>(first), kNoTake});
      }
      sayLinksItself(ctx, chain, objDbkey, area, first, kNewSpace);
      refill = true;
      continue;
    }
    // The next pointer becomes the head, which the next take locks: one
    // that names no block of the area, or ends the chain while blocks are
    // behind, is a damaged link, never written as the head (it would be
    // refused there only after this block was handed out, and the blocks
    // behind it lost from the chain). The first block stays where it is.
    if (const char* damage = bkNextHeadDamage(a, o, chain, first, next, objDbkey)) {
      bmReleaseBuffer(ctx, fq);
      const MsgArgs what = {chainName(chain), static_cast<long long>(objDbkey), area, static_cast<long long>(first),
                            static_cast<long long>(next), damage, chain == FREECHN ? kNewSpace : kNoTake};
      if (chain != FREECHN) {
        bmReleaseBuffer(ctx, ob);
        bkFatalMsgn(ctx, kMsgBadLink, what);
      }
      if (bkSayOnce(ctx, kMsgBadLink, area, objDbkey, first)) bkMsgn(ctx, kMsgBadLink, what);
      refill = true;
      continue;
    }
    bkRaiseTxe(ctx, txe);
    const uint8_t curType = fb[offsetof(bkBlockHeader, bk_type)];
    logObjNote(ctx, ob, RL_BKFRM, first, next, cnt, chain, 1, 0);
    logBlkNote(ctx, fq, RL_BKFRB, 2, 0, next, fb[offsetof(bkBlockHeader, bk_frchn)], curType, type, 0);
    bmReleaseBuffer(ctx, ob);
    return fq;
  }
}

void bkAcAddEntry(dsmContext* ctx, QP buf, DBKEY objDbkey, uint8_t chain, uint16_t extraFlags) {
  std::optional<rlTXEHold> txe;
  if (chain == FREECHN) count(ctx, &dbshm::spaceRetFree);
  if (chain == RMCHN) count(ctx, &dbshm::spaceFrontAdd);
  uint8_t* b = blk(ctx, buf);
  const uint8_t on = b[offsetof(bkBlockHeader, bk_frchn)];
  if (on != NOCHN) bkFatalMsgn(ctx, 419, {on, 0});
  const int32_t area = bmGetArea(ctx, buf);
  bkAreaDesc* a = bkAreaDescOf(ctx, area);
  const QP ob = lockBlk(ctx, area, objDbkey, BM_EXCL);
  OBJBLK* o = bkObjBodyChecked(ctx, a, blk(ctx, ob), "object block");
  const DBKEY head = o->chainFirst[chain];
  const int64_t cnt = o->numBlocksOnChain[chain];
  const uint8_t own = b[offsetof(bkBlockHeader, bk_type)];
  // A block on no chain that the object block names as the head (damage):
  // put in front of the head it would name itself as its next, a chain
  // without end. Nothing is written.
  if (head == dbkeyOf(ctx, buf)) {
    bmReleaseBuffer(ctx, ob);
    bkMsgn(ctx, kMsgAlreadyHead,
           {chainName(chain), static_cast<long long>(objDbkey), area, static_cast<long long>(head)});
    return;
  }
  bkRaiseTxe(ctx, txe);
  logBlkNote(ctx, buf, RL_BKFAB, 1, 0, head, chain, chain == FREECHN ? uint8_t{FREEBLK} : own, own,
             extraFlags);
  logObjNote(ctx, ob, RL_BKFAM, dbkeyOf(ctx, buf), head, cnt + 1, chain, 1, extraFlags);
  bmReleaseBuffer(ctx, ob);
}

bool bkAcAddFinish(dsmContext* ctx, QP buf, DBKEY objDbkey, uint8_t chain) {
  std::optional<rlTXEHold> txe;
  const uint8_t* b = blk(ctx, buf);
  if (b[offsetof(bkBlockHeader, bk_frchn)] != chain) return false;
  const int32_t area = bmGetArea(ctx, buf);
  bkAreaDesc* a = bkAreaDescOf(ctx, area);
  const DBKEY self = dbkeyOf(ctx, buf);
  const QP ob = lockBlk(ctx, area, objDbkey, BM_EXCL);
  const OBJBLK* o = bkObjBodyChecked(ctx, a, blk(ctx, ob), "object block");
  const DBKEY head = o->chainFirst[chain];
  // On a sound chain no block names the head as its next: one that does
  // (and is not the head) is a block the chain misses.
  const bool cut = head != self && bkGetNextf(b, a->version > 1) == head;
  if (cut) {
    bkRaiseTxe(ctx, txe);
    logObjNote(ctx, ob, RL_BKFAM, self, head, o->numBlocksOnChain[chain] + 1, chain, 1, 0);
  }
  bmReleaseBuffer(ctx, ob);
  return cut;
}

void bkAcAddToEnd(dsmContext* ctx, QP buf, DBKEY objDbkey, uint8_t chain) {
  std::optional<rlTXEHold> txe;
  uint8_t* b = blk(ctx, buf);
  const uint8_t on = b[offsetof(bkBlockHeader, bk_frchn)];
  if (on != NOCHN) bkFatalMsgn(ctx, 419, {on, 0});
  const int32_t area = bmGetArea(ctx, buf);
  bkAreaDesc* a = bkAreaDescOf(ctx, area);
  const DBKEY self = dbkeyOf(ctx, buf);
  QP ob = lockBlk(ctx, area, objDbkey, BM_EXCL);
  OBJBLK* o = bkObjBodyChecked(ctx, a, blk(ctx, ob), "object block");
  QP lq = 0;
  DBKEY last = 0;
  bool empty = false;
  for (;;) {
    last = o->chainLast[chain];
    empty = last == 0 && o->chainFirst[chain] == 0 && o->numBlocksOnChain[chain] == 0;
    if (empty || !tailInRange(a, last, self, lastBlockOf(a))) break;
    lq = lockBlk(ctx, area, last, BM_EXCL | BM_NOWAIT);
    if (lq) break;
    bmReleaseBuffer(ctx, ob);
    lq = lockBlk(ctx, area, last, BM_EXCL);
    ob = lockBlk(ctx, area, objDbkey, BM_EXCL);
    o = bkObjBodyChecked(ctx, a, blk(ctx, ob), "object block");
    if (o->chainLast[chain] == last) break;
    bmReleaseBuffer(ctx, lq);
    lq = 0;
  }
  // A tail that does not end the chain gets nothing written: the block
  // goes to the head, which links to nothing behind it.
  if (!empty && !(lq && tailEnds(a, blk(ctx, lq), chain))) {
    if (lq) bmReleaseBuffer(ctx, lq);
    bmReleaseBuffer(ctx, ob);
    sayTail(ctx, chain, objDbkey, area, last, "the block goes to its head instead");
    bkAcAddEntry(ctx, buf, objDbkey, chain, 0);
    return;
  }
  if (chain == RMCHN) count(ctx, &dbshm::spaceBackAdd);
  uint8_t note[BKBBOT_LEN];
  bkRaiseTxe(ctx, txe);
  rlInitNote(note, BKBBOT_LEN, RL_BKBBOT, RL_PHY, 1);
  note[BKBBOT_OLDTYPE] = b[offsetof(bkBlockHeader, bk_type)];
  rlLogAndDo(ctx, note, buf, 0, nullptr);
  logObjNote(ctx, ob, RL_BKMBOT, self, last, o->numBlocksOnChain[chain] + 1, chain, 1, 0);
  if (lq) log2EB(ctx, lq, 0, self);
  bmReleaseBuffer(ctx, ob);
  if (lq) bmReleaseBuffer(ctx, lq);
}

// The damage this process has said, by message and block: nothing moves
// such a block, so every later search for room meets it again and would say
// it once per row. Past the table's room a block is said each time.
bool bkSayOnce(dsmContext* ctx, int msg, int32_t area, DBKEY objectBlock, DBKEY block) {
  struct Said {
    const void* db;
    int msg;
    int32_t area;
    DBKEY objectBlock;
    DBKEY block;
  };
  constexpr int kRoom = 128;
  static Said said[kRoom];
  static int count = 0;
  const void* db = ctx ? ctx->pdbcontext : nullptr;
  for (int i = 0; i < count; ++i) {
    const Said& d = said[i];
    if (d.db == db && d.msg == msg && d.area == area && d.objectBlock == objectBlock && d.block == block)
      return false;
  }
  if (count < kRoom) said[count++] = {db, msg, area, objectBlock, block};
  return true;
}

bool bkAcRemoveIfFirst(dsmContext* ctx, QP buf, DBKEY objDbkey) {
  std::optional<rlTXEHold> txe;
  uint8_t* b = blk(ctx, buf);
  if (b[offsetof(bkBlockHeader, bk_frchn)] != RMCHN) return true;
  const int32_t area = bmGetArea(ctx, buf);
  bkAreaDesc* a = bkAreaDescOf(ctx, area);
  const QP ob = lockBlk(ctx, area, objDbkey, BM_EXCL);
  OBJBLK* o = bkObjBodyChecked(ctx, a, blk(ctx, ob), "object block");
  const DBKEY self = dbkeyOf(ctx, buf);
  if (o->chainFirst[RMCHN] == self) {
    const DBKEY next = bkGetNextf(b, a->version > 1);
    // The next pointer from disk becomes the chain's head, which the next
    // search locks. It ends the chain (0) only where the object block names
    // this block as the last; else it must be another block of the area.
    // A damaged link leaves the chain as it is rather than make a head of
    // a block outside the area, of the object block, or of 0 with blocks
    // behind it (they would be lost).
    const char* damage = bkNextHeadDamage(a, o, RMCHN, self, next, objDbkey);
    if (damage) {
      bmReleaseBuffer(ctx, ob);
      if (bkSayOnce(ctx, kMsgBadLink, area, objDbkey, self))
        bkMsgn(ctx, kMsgBadLink,
               {chainName(RMCHN), static_cast<long long>(objDbkey), area, static_cast<long long>(self),
                static_cast<long long>(next), damage, kFirstStays});
      return false;
    }
    count(ctx, &dbshm::spaceRemoved);
    bkRaiseTxe(ctx, txe);
    logObjNote(ctx, ob, RL_BKFRM, self, next, o->numBlocksOnChain[RMCHN], RMCHN, 1, 0);
    logBlkNote(ctx, buf, RL_BKFRB, 2, 0, next, RMCHN, RMBLK, RMBLK, 0);
  }
  bmReleaseBuffer(ctx, ob);
  return true;
}

// Damage that keeps the first block at the head is said once: the space
// search meets the block again at every pass.
bool bkAcMoveToEnd(dsmContext* ctx, QP buf, DBKEY objDbkey) {
  std::optional<rlTXEHold> txe;
  count(ctx, &dbshm::spaceFront2Back);
  const int32_t area = bmGetArea(ctx, buf);
  bkAreaDesc* a = bkAreaDescOf(ctx, area);
  const bool t2 = a->version > 1;
  const DBKEY self = dbkeyOf(ctx, buf);
  QP ob = lockBlk(ctx, area, objDbkey, BM_EXCL);
  QP lq = 0;
  DBKEY first = 0, last = 0;
  for (;;) {
    OBJBLK* o = bkObjBodyChecked(ctx, a, blk(ctx, ob), "object block");
    first = o->chainFirst[RMCHN];
    last = o->chainLast[RMCHN];
    if (first != self || first == last) {
      bmReleaseBuffer(ctx, ob);
      return true;
    }
    if (!tailInRange(a, last, self, lastBlockOf(a))) {
      bmReleaseBuffer(ctx, ob);
      if (bkSayOnce(ctx, kMsgNotChainsEnd, area, objDbkey, last))
        sayTail(ctx, RMCHN, objDbkey, area, last, kFirstStays);
      return false;
    }
    lq = lockBlk(ctx, area, last, BM_EXCL | BM_NOWAIT);
    if (lq) break;
    bmReleaseBuffer(ctx, ob);
    lq = lockBlk(ctx, area, last, BM_EXCL);
    ob = lockBlk(ctx, area, objDbkey, BM_EXCL);
    o = bkObjBodyChecked(ctx, a, blk(ctx, ob), "object block");
    if (o->chainFirst[RMCHN] != self) {
      bmReleaseBuffer(ctx, lq);
      bmReleaseBuffer(ctx, ob);
      return true;
    }
    if (o->chainLast[RMCHN] == last) break;
    bmReleaseBuffer(ctx, lq);
  }
  if (!tailEnds(a, blk(ctx, lq), RMCHN)) {
    bmReleaseBuffer(ctx, lq);
    bmReleaseBuffer(ctx, ob);
    if (bkSayOnce(ctx, kMsgNotChainsEnd, area, objDbkey, last))
      sayTail(ctx, RMCHN, objDbkey, area, last, kFirstStays);
    return false;
  }
  // The first block is not the last, so it names the chain's second block:
  // one that names none (or itself, or a block outside the area) is a
  // damaged link. The second block becomes the head, so the chain is left
  // as it is rather than lose the blocks behind the first.
  const DBKEY second = bkGetNextf(blk(ctx, buf), t2);
  if (!tailInRange(a, second, self, lastBlockOf(a))) {
    bmReleaseBuffer(ctx, lq);
    bmReleaseBuffer(ctx, ob);
    if (bkSayOnce(ctx, kMsgBadLink, area, objDbkey, self))
      bkMsgn(ctx, kMsgBadLink,
             {chainName(RMCHN), static_cast<long long>(objDbkey), area, static_cast<long long>(self),
              static_cast<long long>(second), "not a block of the area though the first block is not the last",
              kFirstStays});
    return false;
  }
  uint8_t note[BK2EM_LEN];
  bkRaiseTxe(ctx, txe);
  rlInitNote(note, BK2EM_LEN, RL_BK2EM, RL_PHY, 2);
  bkst64(note + BK2EM_TOP, first);
  bkst64(note + BK2EM_SECOND, second);
  bkst64(note + BK2EM_BOT, last);
  rlLogAndDo(ctx, note, ob, 0, nullptr);
  log2EB(ctx, buf, second, 0);
  log2EB(ctx, lq, 0, first);
  bmReleaseBuffer(ctx, ob);
  bmReleaseBuffer(ctx, lq);
  return true;
}

int bkAcEnsureFreeBlocks(dsmContext* ctx, int32_t area, DBKEY objDbkey, int64_t wanted, uint8_t chain) {
  bkAreaDesc* a = bkAreaDescOf(ctx, area);
  if (a->version < 2) return 0;
  int64_t need = 1;
  if (wanted != -1) {
    const QP ob = lockBlk(ctx, area, objDbkey, BM_SHARE);
    const OBJBLK* o = bkObjBodyChecked(ctx, a, blk(ctx, ob), "object block");
    const uint64_t have = static_cast<uint64_t>(o->numBlocksOnChain[chain]);
    need = have < static_cast<uint64_t>(wanted) ? wanted - static_cast<int64_t>(have) : 0;
    bmReleaseBuffer(ctx, ob);
  }
  const bool temp = bkIsTempDb(ctx);
  while (need > 0) {
    if (!temp) lkAdminLock(ctx, area, 2, 4);
    const QP q = bkGetFromFreeChain(ctx, a, nullptr, objDbkey, 0, FREEBLK, BK_TAKE_NONE, BK_RMCOUNT_NONE);
    if (q) bmReleaseBuffer(ctx, q);
    if (!temp) lkAdminUnlock(ctx, area, 2);
    need -= a->clusterSize ? a->clusterSize : 1;
  }
  return 0;
}

int bkAcIndexHWMFixup(dsmContext* ctx, int32_t area, DBKEY objDbkey) {
  bkAreaDesc* a = bkAreaDescOf(ctx, area);
  if (a->version < 2) return 0;
  usrctl* u = ctx->pusrctl;
  const bool took = u && u->uc_txelk == 0;
  if (took) rlTXElock(ctx, TXE_SHARE, TXE_OP_MISC);
  QP ob = lockBlk(ctx, area, objDbkey, BM_SHARE);
  const OBJBLK* o = bkObjBodyChecked(ctx, a, blk(ctx, ob), "object block");
  const int objectId = o->objectId;
  const int64_t mark = o->hiWaterBlock;
  bmReleaseBuffer(ctx, ob);
  if (mark < 1 || mark > lastBlockOf(a)) {
    bkMsgn(ctx, kMsgMarkOutside,
           {static_cast<long long>(objDbkey), area, static_cast<long long>(mark),
            static_cast<long long>(lastBlockOf(a))});
    if (took) rlTXEunlock(ctx);
    return 0;
  }
  const DBKEY hwm = static_cast<DBKEY>(mark) << a->recbits;
  const QP hq = lockBlk(ctx, area, hwm, BM_SHARE);
  const uint8_t t = blk(ctx, hq)[offsetof(bkBlockHeader, bk_type)] & ~(BK_TYPE_ENCIPHERED | BK_TYPE_KEYMARKER);
  bmReleaseBuffer(ctx, hq);
  if (t == IDXBLK && bkAcEnsureFreeBlocks(ctx, area, objDbkey, -1, FREECHN) != 0) {
    bkMsgd(ctx, "%B ERROR during space allocation fixup of %i.\n", {objectId});
  }
  if (took) rlTXEunlock(ctx);
  return 0;
}

}  // namespace dak
