// STANDIN: block chains and clusters are not built here. bkAcRemove1stEntry
// takes only the head of an area object block's free chain, logged with
// block-replace notes (no object blocks, no other chain, no refill from a
// new cluster: an empty chain answers 0); the free-cluster list routines
// end the process (17260) when reached.
#include "engine/storage/bkchain_standin.h"

#include <cstring>

#include "engine/log/rlnote.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkblock.h"
#include "engine/storage/bkrepl.h"
#include "engine/storage/bkspace.h"
#include "engine/storage/bmpool.h"

namespace dak {

QP bkAcRemove1stEntry(dsmContext* ctx, int32_t area, DBKEY objDbkey, uint8_t type, uint8_t chain,
                      int64_t, const objListEntry*) {
  bkAreaDesc* a = nullptr;
  bkExtentDesc* first = nullptr;
  if (bkAreaFtblGet(ctx, area, &first, &a) != 0 || !a) return 0;
  if (chain != FREECHN || objDbkey != (BK_AREA_OBJBLOCK << a->recbits)) {
    rlStandinReached(ctx, "bkAcRemove1stEntry");
  }
  uint8_t* ob = nullptr;
  const QP oq = bmLocateBuffer2(ctx, area, objDbkey, BM_EXCL, &ob, nullptr, nullptr);
  OBJBLK* o = bkObjBlk(a, ob);
  const DBKEY head = o->chainFirst[FREECHN];
  if (head == 0) {
    bmReleaseBuffer(ctx, oq);
    return 0;
  }
  uint8_t* hb = nullptr;
  const QP hq = bmLocateBuffer2(ctx, area, head, BM_EXCL, &hb, nullptr, nullptr);
  DBKEY next = 0;
  if (a->version > 1) {
    std::memcpy(&next, hb + offsetof(bkBlockHeader, bkNextf), 8);
  } else {
    int32_t n32;
    std::memcpy(&n32, hb + offsetof(bkBlockHeader, bk_nextf), 4);
    next = n32;
  }
  const int64_t count = o->numBlocksOnChain[FREECHN] - 1;
  bkReplace(ctx, oq, reinterpret_cast<uint8_t*>(&o->chainFirst[FREECHN]),
            reinterpret_cast<const uint8_t*>(&next), 8);
  bkReplace(ctx, oq, reinterpret_cast<uint8_t*>(&o->numBlocksOnChain[FREECHN]),
            reinterpret_cast<const uint8_t*>(&count), 8);
  if (next == 0) {
    const DBKEY zero = 0;
    bkReplace(ctx, oq, reinterpret_cast<uint8_t*>(&o->chainLast[FREECHN]),
              reinterpret_cast<const uint8_t*>(&zero), 8);
  }
  a->freeChainFirst = next;
  a->freeChainCount = count;
  bmReleaseBuffer(ctx, oq);
  const uint8_t tc[2] = {type, NOCHN};
  bkReplace(ctx, hq, hb + offsetof(bkBlockHeader, bk_type), tc, 2);
  return hq;
}

void bkClistAddEntry(dsmContext* ctx, int32_t, DBKEY, DBKEY, int32_t) {
  rlStandinReached(ctx, "bkClistAddEntry");
}

void bkClistRemoveEntry(dsmContext* ctx, bkAreaDesc*, QP, OBJBLK*, DBKEY, DBKEY, DBKEY, DBKEY) {
  rlStandinReached(ctx, "bkClistRemoveEntry");
}

}  // namespace dak
