// Row blocks: formatting, the directory, locating a row, the search for a
// block with room, the upkeep of the row-block chain and the structural
// check. Changes to a block go through notes (rmnote.cpp); this file only
// reads blocks and moves them on their chain through the chain module.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/env/usrctl.h"
#include "engine/log/rlnote.h"
#include "engine/log/rltm.h"
#include "engine/record/rm.h"
#include "engine/record/rmblock_format.h"
#include "engine/record/rmint.h"
#include "engine/record/rmsvc.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkblock.h"
#include "engine/storage/bkchain.h"
#include "engine/storage/bkchainint.h"
#include "engine/storage/bkspace.h"
#include "engine/storage/bmpool.h"

namespace dak {

namespace {
constexpr int kMsgChainHeadNotOnChain = 17904;
}  // namespace

bool rmForce32BitCont = false;

uint16_t rmDefaultCreateLimit(int32_t blockSize) { return blockSize <= 1024 ? 75 : 150; }
uint16_t rmDefaultTossLimit(int32_t blockSize) { return blockSize <= 1024 ? 150 : 300; }

void rmFormat(dsmContext* ctx, uint8_t* body, int32_t bodySize, int32_t area) {
  bkAreaDesc* a = nullptr;
  bkExtentDesc* first = nullptr;
  bkAreaFtblGet(ctx, area, &first, &a);
  const int recbits = a ? a->recbits : 0;
  rmBlockHead h{0, static_cast<uint8_t>(rmRowLimit(recbits)), static_cast<uint16_t>(bodySize - RMB_HEADER)};
  std::memcpy(body, &h, sizeof h);
}

void rmObjectDefaults(dsmContext* ctx, omdesc* obj) {
  const bkAreaDesc* a = bkAreaDescOf(ctx, obj->area);
  if (obj->objectBlock == 0) obj->objectBlock = BK_AREA_OBJBLOCK << a->recbits;
  if (obj->createLimit == 0) obj->createLimit = rmDefaultCreateLimit(static_cast<int32_t>(a->blockSize));
  if (obj->tossLimit == 0) obj->tossLimit = rmDefaultTossLimit(static_cast<int32_t>(a->blockSize));
}

int rmPoolOf(dsmContext* ctx, const omdesc& obj) {
  const dbshm* p = rmPub(ctx);
  const bkAreaDesc* a = bkAreaDescOf(ctx, obj.area);
  const bool alternate = p && p->buf2Num > 0 && ((obj.objectAttributes & OM_ATTR_ALTERNATE_POOL) || a->altBufferPool);
  return alternate ? RM_POOL_ALTERNATE : RM_POOL_PRIMARY;
}

int rmFetchDir(dsmContext* ctx, const uint8_t* body, int32_t area) {
  const int32_t limit = rmRowLimit(bkAreaDescOf(ctx, area)->recbits);
  const int numdir = rmNumdir(body);
  if (numdir + rmFreedir(body) == limit) return numdir;
  for (int s = 0; s < numdir; ++s) {
    if (rmDirEntry(body, s) == 0) return s;
  }
  return numdir;
}

int32_t rmFitCheck(dsmContext* ctx, const uint8_t* body, int32_t length, int32_t slot,
                   int32_t area) {
  const bkAreaDesc* a = bkAreaDescOf(ctx, area);
  const int numdir = rmNumdir(body);
  const int32_t free = rmFreeBytes(body);
  int32_t d = slot < numdir ? 2 : 2 * (slot - numdir) + 4;
  // A whole row takes at least its least space: one of 1 to 3 bytes as
  // much as one of 4.
  if (free >= d + std::max(length, RM_MIN_ROW_SPACE - 2)) return length;
  d += rmPtrSize(a);
  if (numdir > 0 && d + 25 < free) d += 25;
  return std::max(free - d, 0);
}

void rmRCtl(dsmContext* ctx, uint8_t* block, uint8_t* body, int32_t bodySize, int32_t slot,
            rmctl* rc) {
  const rmDirBits bits = rmDirBitsOfBody(block, body, bodySize);
  (void)ctx;
  rc->block = block;
  rc->body = body;
  rc->bodySize = bodySize;
  rc->slot = slot;
  const uint16_t e = rmDirEntry(body, slot);
  rc->offset = e & bits.offMask;
  rc->flags = static_cast<uint16_t>(e & ~bits.offMask);
  rc->cont = rc->flags & RM_CONT;
  rc->nextRowid = 0;
  rc->holdTrid = 0;
  if (e == 0) {
    rc->data = nullptr;
    rc->length = 0;
    rc->space = 0;
    return;
  }
  const uint8_t* row = block + rc->offset;
  int32_t ptr = 0;
  if (rc->flags & RM_SPLITREC) {
    ptr = rmPtrWidth(row[0]);
    rc->nextRowid = rmPtrValue(row);
  }
  rc->length = static_cast<int16_t>(rmGet16be(row + ptr));
  rc->data = block + rc->offset + ptr + 2;
  rc->space = ptr + 2 + static_cast<uint16_t>(rc->length);
  if (!(rc->flags & RM_SPLITREC)) rc->space = std::max(rc->space, RM_MIN_ROW_SPACE);
  if ((rc->flags & bits.hold) && rc->length >= 4) rc->holdTrid = static_cast<int32_t>(rmGet32be(rc->data));
}

rmRowPlace rmCheckRowPlace(const uint8_t* block, const uint8_t* body, int32_t bodySize, int32_t slot) {
  const int32_t bodyAt = static_cast<int32_t>(body - block);
  const int32_t bs = bodyAt + bodySize;
  const rmDirBits bits = rmDirBitsFor(bs);
  const uint16_t e = rmDirEntry(body, slot);
  const int32_t off = e & bits.offMask;
  rmRowPlace p;
  if (off >= bs) {
    p.msg = 14058;
    p.value = off;
    return p;
  }
  if (off < bodyAt + RMB_HEADER + 2 * rmNumdir(body)) {
    p.msg = 14062;
    p.value = off;
    return p;
  }
  const bool split = e & RM_SPLITREC;
  const int32_t ptr = split ? rmPtrWidth(block[off]) : 0;
  p.room = bs - off;
  if (off + ptr + 2 > bs) {
    p.msg = 14059;
    p.value = ptr + 2;
    return p;
  }
  const int32_t len = rmGet16be(block + off + ptr);
  const int32_t space = split ? ptr + 2 + len : std::max(ptr + 2 + len, RM_MIN_ROW_SPACE);
  if (off + space > bs) {
    p.msg = 14059;
    p.value = len;
  }
  return p;
}

void rmReportRowPlace(dsmContext* ctx, int32_t area, const uint8_t* block, int32_t slot, const rmRowPlace& p) {
  const bkAreaDesc* a = bkAreaDescOf(ctx, area);
  const long long dbk = bkBlockDbkey(block, a && a->version > 1);
  if (p.msg == 14058) {
    dsmMsgnCallBack(ctx, 14058, {area, dbk, static_cast<long long>(p.value), 0});
  } else if (p.msg == 14062) {
    dsmMsgnCallBack(ctx, 14062, {area, dbk, slot, static_cast<long long>(p.value), 0});
  } else {
    dsmMsgnCallBack(ctx, 14059, {area, dbk, static_cast<long long>(p.value), static_cast<long long>(p.room), 0});
  }
}

int64_t rmHighWater(dsmContext* ctx, int32_t area) {
  const bkAreaDesc* a = bkAreaDescOf(ctx, area);
  // Block 2's mark and the descriptor's copy agree: the area load reads
  // the copy from block 2 and every note that moves the mark moves the
  // copy. The block is read as well and the larger taken, so that a copy
  // some road left behind would hide no block in use.
  const QP q = bmLocateBuffer2(ctx, area, BK_AREA_OBJBLOCK << a->recbits, BM_SHARE, nullptr, nullptr, nullptr);
  const int64_t hw = bkObjBodyChecked(ctx, a, bmGetBlockPointer(ctx, q), "area object block")->hiWaterBlock;
  bmReleaseBuffer(ctx, q);
  return std::max(hw, a->hiWaterBlock);
}

int rmLocate(dsmContext* ctx, DBKEY rowid, rmctl* rc, int mode) {
  const bkAreaDesc* a = bkAreaDescOf(ctx, rc->obj.area);
  const int R = a->recbits;
  rc->buf = 0;
  if (rowid < (DBKEY{1} << R)) return RM_NOROW;
  if (rowid >= ((a->hiWaterBlock + 1) << R) && rowid >= ((rmHighWater(ctx, rc->obj.area) + 1) << R)) {
    return RM_NOROW;
  }
  const DBKEY dbk = rowid & ~((DBKEY{1} << R) - 1);
  const int32_t slot = static_cast<int32_t>(rowid - dbk);
  uint8_t* block = nullptr;
  const QP q = bmLocateBuffer2(ctx, rc->obj.area, dbk, mode | rc->pool, &block, nullptr, nullptr);
  const bool t2 = a->version > 1;
  const DBKEY found = bkBlockDbkey(block, t2);
  if (found != dbk) {
    dsmFatalMsgnCallBack(ctx, 10809, {rc->obj.area, static_cast<long long>(dbk), static_cast<long long>(found)});
  }
  int32_t bodySize = 0;
  uint8_t* body = rmBody(a, block, &bodySize);
  bkBlockHeader h{};
  std::memcpy(&h, block, t2 ? sizeof h : BKHDR_TYPE1_SIZE);
  const bool wrongObject = t2 && rc->obj.objectNumber != 0 && static_cast<int16_t>(h.objectId) != rc->obj.objectNumber;
  if ((block[4] & 0x3f) != RMBLK || wrongObject || body == nullptr || slot >= rmNumdir(body) ||
      rmDirEntry(body, slot) == 0) {
    bmReleaseBuffer(ctx, q);
    return RM_NOROW;
  }
  // The block came from disk: an entry whose row is not inside it would
  // have every caller read (and a delete log) bytes past the block or its
  // header as the row.
  if (const rmRowPlace p = rmCheckRowPlace(block, body, bodySize, slot); p.msg != 0) {
    rmReportRowPlace(ctx, rc->obj.area, block, slot, p);
    bmReleaseBuffer(ctx, q);
    return RM_NOROW;
  }
  rc->buf = q;
  rmRCtl(ctx, block, body, bodySize, slot, rc);
  return 0;
}

namespace {

struct ClearResult {
  bool freeSlot = false;
  bool live = false;
};

bool tridActive(dsmContext* ctx, int32_t trid) {
  const tmentry* e = tmTable(ctx) ? tmEntry(ctx, trid) : nullptr;
  return e && e->trid == trid && e->state != TM_TS_NONE;
}

// True when some directory entry of `body` carries the hold bit. Every
// create asks twice (the block found, then the block used); one pass over
// the directory without branches answers the common case, no placeholder.
bool anyHeld(const uint8_t* body, uint16_t hold) {
  // Four entries a step: OR-ing 64-bit words keeps each entry's bits in
  // its own 16-bit lane, so the hold bit is tested in every lane at once.
  const int n = rmNumdir(body);
  const uint8_t* dir = body + RMB_DIR;
  uint64_t all = 0;
  int s = 0;
  for (; s + 4 <= n; s += 4) {
    uint64_t w;
    std::memcpy(&w, dir + 2 * s, 8);
    all |= w;
  }
  uint16_t rest = static_cast<uint16_t>(all | all >> 16 | all >> 32 | all >> 48);
  for (; s < n; ++s) rest |= rmDirEntry(body, s);
  return (rest & hold) != 0;
}

ClearResult clearDbkeys(dsmContext* ctx, const omdesc& obj, QP buf, int32_t* freed) {
  const bkAreaDesc* a = bkAreaDescOf(ctx, obj.area);
  uint8_t* block = bmGetBlockPointer(ctx, buf);
  int32_t bodySize = 0;
  uint8_t* body = rmBody(a, block, &bodySize);
  ClearResult r;
  if (!body) return r;
  const rmDirBits bits = rmDirBitsFor(static_cast<int32_t>(a->blockSize));
  if (!anyHeld(body, bits.hold)) {
    r.freeSlot = rmFreedir(body) > 0;
    return r;
  }
  const dbcontext* e = rmDb(ctx);
  const bool repair = e && e->utilCommand == DBUT_IDXBUILD;
  const int32_t holdLen = a->version > 1 ? 8 : 4;
  for (int s = rmNumdir(body) - 1; s >= 0; --s) {
    if (s >= rmNumdir(body)) continue;  // trailing entries dropped by a clear
    const uint16_t d = rmDirEntry(body, s);
    if (!(d & bits.hold)) continue;
    if (const rmRowPlace p = rmCheckRowPlace(block, body, bodySize, s); p.msg != 0) {
      rmReportRowPlace(ctx, obj.area, block, s, p);
      continue;
    }
    rmctl rc;
    rc.obj = obj;
    rmRCtl(ctx, block, body, bodySize, s, &rc);
    if ((rc.length != 4 && rc.length != holdLen) || rc.holdTrid < 0) continue;
    if (repair || !tridActive(ctx, rc.holdTrid)) {
      rc.buf = buf;
      // A block that refuses the note keeps the placeholder (said).
      if (!rmLogDelete(ctx, &rc, RM_NOTE_PHYSICAL, rc.length, 0, rmRefused::refuse)) continue;
      if (freed) *freed += rc.space;
    } else {
      r.live = true;
    }
  }
  r.freeSlot = rmFreedir(body) > 0;
  return r;
}

}  // namespace

bool rmClearDbkeys(dsmContext* ctx, const omdesc& obj, QP buf, int32_t* freed) {
  const ClearResult r = clearDbkeys(ctx, obj, buf, freed);
  return r.freeSlot || r.live;
}

void rmFree(dsmContext* ctx, const omdesc& obj, QP buf, int32_t* freed) {
  const ClearResult r = clearDbkeys(ctx, obj, buf, freed);
  if (!r.freeSlot && !r.live) return;
  const bkAreaDesc* a = bkAreaDescOf(ctx, obj.area);
  uint8_t* block = bmGetBlockPointer(ctx, buf);
  int32_t bodySize = 0;
  const uint8_t* body = rmBody(a, block, &bodySize);
  if (!body) return;
  const int32_t free = rmFreeBytes(body);
  if (block[5] == NOCHN) {
    if (free <= obj.tossLimit) return;
    if (rmFreedir(body) > 4 && free > static_cast<int32_t>(a->blockSize) / 3) {
      bkAcAddEntry(ctx, buf, obj.objectBlock, RMCHN, 0);
    } else {
      bkAcAddToEnd(ctx, buf, obj.objectBlock, RMCHN);
    }
  } else if (block[5] == RMCHN && free <= obj.tossLimit) {
    bkAcRemoveIfFirst(ctx, buf, obj.objectBlock);
  }
}

QP rmFindSpace(dsmContext* ctx, rmctl* rc, int32_t needed, int32_t* freed) {
  const omdesc& obj = rc->obj;
  const bkAreaDesc* a = bkAreaDescOf(ctx, obj.area);
  const bool t2 = a->version > 1;
  const dbshm* p = rmPub(ctx);
  const int depth = p ? std::min<int>(p->recSpaceSearchDepth, 100) : 0;
  int examine = static_cast<int>(a->clusterSize * depth * 0.1 + 3.0);
  int drops = 0, sameVisits = 0, attempts = 3, examined = 0;
  const int32_t maxRow = static_cast<int32_t>(a->blockSize) - (t2 ? 117 : 49);
  const bool big = needed + 2 > maxRow;
  // A row takes at least its least space, and a new slot its entry: a row
  // of 1 to 3 bytes needs 8 bytes whatever its length.
  const int32_t want = big ? maxRow * 70 / 100 : std::max(needed, RM_MIN_ROW_SPACE) + 2;
  int64_t chainLen = 0;
  DBKEY prev = 0;
  for (;;) {
    while (attempts > 0 && examined < examine && drops < 100 && sameVisits < 20) {
      const QP ob = bmLocateBuffer2(ctx, obj.area, obj.objectBlock, BM_SHARE | rc->pool, nullptr, nullptr, nullptr);
      // Checked: a header size from disk that leaves no room for the body
      // would have the head read from the header or past the block.
      const OBJBLK* o = bkObjBodyChecked(ctx, a, bmGetBlockPointer(ctx, ob), "object block");
      const DBKEY head = o->chainFirst[RMCHN];
      chainLen = o->numBlocksOnChain[RMCHN];
      bmReleaseBuffer(ctx, ob);
      if (head == 0) break;
      // A head from disk that is no block of the area (a damaged object
      // block, or a link past the area's end that a take made the head):
      // locked, it would end the process with a read outside the area and
      // bring the database down. Said as a head that is no row block on the
      // chain, and the row goes to new space.
      if (head < (DBKEY{1} << a->recbits) || head >= a->endDbkey) {
        if (bkSayOnce(ctx, kMsgChainHeadNotOnChain, obj.area, obj.objectBlock, head))
          dsmMsgnCallBack(ctx, kMsgChainHeadNotOnChain, {static_cast<long long>(obj.objectBlock), obj.area,
                                                         static_cast<long long>(head)});
        attempts = 0;
        break;
      }
      const QP q = bmLocateBuffer2(ctx, obj.area, head, BM_EXCL | rc->pool, nullptr, nullptr, nullptr);
      uint8_t* block = bmGetBlockPointer(ctx, q);
      ++examined;
      if (head == prev) ++sameVisits;
      prev = head;
      int32_t bodySize = 0;
      uint8_t* body = rmBody(a, block, &bodySize);
      if ((block[4] & 0x3f) != RMBLK || block[5] != RMCHN || !body) {
        bmReleaseBuffer(ctx, q);
        // Another user may have taken it off the chain meanwhile: then the
        // head has moved on. One the object block still names is damage (a
        // link that came back to a block already taken off, or a damaged
        // block): no chain operation moves it, so the search would meet it
        // on every pass. Said, and the row goes to new space.
        const QP again = bmLocateBuffer2(ctx, obj.area, obj.objectBlock, BM_SHARE | rc->pool, nullptr, nullptr, nullptr);
        const bool stuck =
            bkObjBodyChecked(ctx, a, bmGetBlockPointer(ctx, again), "object block")->chainFirst[RMCHN] == head;
        bmReleaseBuffer(ctx, again);
        if (!stuck) continue;
        if (bkSayOnce(ctx, kMsgChainHeadNotOnChain, obj.area, obj.objectBlock, head))
          dsmMsgnCallBack(ctx, kMsgChainHeadNotOnChain, {static_cast<long long>(obj.objectBlock), obj.area,
                                                         static_cast<long long>(head)});
        attempts = 0;
        break;
      }
      if (!rmBlockTakesNotes(a, block)) {
        // A free count that disagrees with the block's rows: every row
        // note on it would be refused. Off the chain, so that later
        // searches pass it by; its rows stay.
        dsmMsgnCallBack(ctx, 17952, {static_cast<long long>(head), obj.area});
        if (!bkAcRemoveIfFirst(ctx, q, obj.objectBlock)) {
          // A first block whose link is damaged stays the head (said):
          // the row goes to new space rather than meet it again.
          bmReleaseBuffer(ctx, q);
          attempts = 0;
          break;
        }
        ++drops;
        bmReleaseBuffer(ctx, q);
        continue;
      }
      const ClearResult c = clearDbkeys(ctx, obj, q, freed);
      const int32_t free = rmFreeBytes(body);
      auto lower = [&] { examine = static_cast<int>(std::min<int64_t>(chainLen, examine)) - 1; };
      if (!c.freeSlot && !c.live) {
        if (!bkAcRemoveIfFirst(ctx, q, obj.objectBlock)) {
          // A first block whose link is damaged stays the head (said):
          // the row goes to new space rather than meet it again.
          bmReleaseBuffer(ctx, q);
          attempts = 0;
          break;
        }
        ++drops;
      } else if (!c.freeSlot) {
        if (!bkAcMoveToEnd(ctx, q, obj.objectBlock)) {
          // A first block that damage keeps at the head (said): met again
          // it would be found as now, so the row goes to new space.
          bmReleaseBuffer(ctx, q);
          attempts = 0;
          break;
        }
        lower();
      } else if (rmNumdir(body) == 0) {
        return q;
      } else if (free < obj.createLimit) {
        if (!bkAcRemoveIfFirst(ctx, q, obj.objectBlock)) {
          // A first block whose link is damaged stays the head (said):
          // the row goes to new space rather than meet it again.
          bmReleaseBuffer(ctx, q);
          attempts = 0;
          break;
        }
        ++drops;
      } else if (big ? free >= want : free - obj.createLimit >= want) {
        return q;
      } else if (free > obj.tossLimit) {
        if (!bkAcMoveToEnd(ctx, q, obj.objectBlock)) {
          // Kept at the head by damage (said): as above.
          bmReleaseBuffer(ctx, q);
          attempts = 0;
          break;
        }
        lower();
      } else {
        if (!bkAcRemoveIfFirst(ctx, q, obj.objectBlock)) {
          // A first block whose link is damaged stays the head (said):
          // the row goes to new space rather than meet it again.
          bmReleaseBuffer(ctx, q);
          attempts = 0;
          break;
        }
        ++drops;
      }
      bmReleaseBuffer(ctx, q);
    }
    const int64_t seen = t2 && attempts > 0 ? chainLen : BK_RMCOUNT_NONE;
    const QP q = bkAcRemove1stEntry(ctx, obj.area, obj.objectBlock, RMBLK, FREECHN, seen, nullptr);
    if (q != 0) return q;
    // The chain grew meanwhile: search it again, at most three times.
    --attempts;
    examined = 0;
    sameVisits = 0;
  }
}

// ---- validation ---------------------------------------------------------------------

int dirOffsetCompare(const void* a, const void* b) {
  const auto* x = static_cast<const int32_t*>(a);
  const auto* y = static_cast<const int32_t*>(b);
  return x[0] < y[0] ? -1 : (x[0] > y[0] ? 1 : 0);
}

int rmBlockCheck(const uint8_t* block, int32_t blockSize, int32_t bodyOffset, int recbits,
                 bool full, rmBlockError* err) {
  rmBlockError local;
  rmBlockError& e = err ? *err : local;
  auto fail = [&](int msg, int64_t value, int64_t room) {
    e.msgNumber = msg;
    e.value = value;
    e.room = room;
    return -1;
  };
  if ((block[4] & 0x3f) != RMBLK) return fail(14055, block[4], 0);
  const uint8_t chain = block[5];
  if (chain != 0 && chain != 1 && chain != 3 && chain != NOCHN) return fail(14056, chain, 0);
  if (bodyOffset < 0 || bodyOffset + RMB_HEADER > blockSize) return fail(14060, bodyOffset, blockSize);
  const uint8_t* body = block + bodyOffset;
  const int32_t bodySize = blockSize - bodyOffset;
  const int numdir = rmNumdir(body);
  if (numdir > (int32_t{1} << recbits)) return fail(14057, numdir, 0);
  if (RMB_HEADER + 2 * numdir > bodySize) return fail(14060, 2 * numdir, bodySize);
  const rmDirBits bits = rmDirBitsFor(blockSize);
  int64_t sum = 0;
  std::vector<int32_t> items;
  for (int s = 0; s < numdir; ++s) {
    const uint16_t d = rmDirEntry(body, s);
    const int32_t off = d & bits.offMask;
    if (off > blockSize) return fail(14058, off, 0);
    if (d == 0) continue;
    int32_t ptr = 0;
    if (d & RM_SPLITREC) {
      if (off + 1 > blockSize) return fail(14059, off, blockSize);
      ptr = rmPtrWidth(block[off]);
    }
    if (off + ptr + 2 > blockSize) return fail(14059, off, blockSize);
    const uint16_t len = rmGet16be(block + off + ptr);
    if ((len & 0x8000) || off + ptr + 2 + len > blockSize) return fail(14059, len, blockSize - off);
    int32_t space = ptr + 2 + len;
    if (!(d & RM_SPLITREC)) space = std::max(space, RM_MIN_ROW_SPACE);
    sum += space;
    items.push_back(off);
    items.push_back(s);
  }
  if (sum > bodySize) return fail(14060, sum, bodySize);
  if (sum + rmFreeBytes(body) > blockSize && !full) return fail(14061, sum, rmFreeBytes(body));
  if (!full) return 0;
  const size_t n = items.size() / 2;
  // Row slots still free: the row limit less the rows present. A count
  // above it sends a new row past the limit (rmFetchDir takes numdir when
  // numdir and the free slots make the limit), into the next block's
  // rowids; one below keeps a block with free slots off the free chain.
  const int64_t freeSlots = rmRowLimit(recbits) - static_cast<int64_t>(n);
  if (rmFreedir(body) != freeSlots) return fail(17298, rmFreedir(body), freeSlots);
  if (n > 1) std::qsort(items.data(), n, 2 * sizeof(int32_t), dirOffsetCompare);
  // The directory and the free gap lie below every row.
  const int32_t dirEnd = bodyOffset + RMB_HEADER + 2 * numdir;
  for (size_t i = 0; i < n; ++i) {
    const int32_t off = items[2 * i];
    const uint16_t d = rmDirEntry(body, items[2 * i + 1]);
    if (off < dirEnd) return fail(14062, items[2 * i + 1], off);
    const int32_t end = i + 1 < n ? items[2 * (i + 1)] : blockSize;
    const int32_t room = end - off;
    const int32_t ptr = (d & RM_SPLITREC) ? rmPtrWidth(block[off]) : 0;
    if (room < ptr + 2) return fail(14064, room, ptr + 2);
    const int32_t len = rmGet16be(block + off + ptr);
    if (ptr + 2 + len > room) return fail(14063, len, room);
  }
  return 0;
}

int rmBlockValid(dsmContext* ctx, const uint8_t* block, const uint8_t* body, int32_t bodySize,
                 int32_t area, int full, rmBlockError* err) {
  const bkAreaDesc* a = bkAreaDescOf(ctx, area);
  const int32_t bs = static_cast<int32_t>(a->blockSize);
  rmBlockError e;
  e.dbkey = bkBlockDbkey(block, a->version > 1);
  (void)bodySize;
  const int r = rmBlockCheck(block, bs, static_cast<int32_t>(body - block), a->recbits, full != 0, &e);
  if (err) *err = e;
  if (r == 0) return 0;
  const long long dbk = e.dbkey, value = e.value, room = e.room;
  if (e.msgNumber <= 14058) {
    dsmMsgnCallBack(ctx, e.msgNumber, {area, dbk, value, full});
  } else {
    dsmMsgnCallBack(ctx, e.msgNumber, {area, dbk, value, room, full});
  }
  return -1;
}

int rmDoValidateBlock(dsmContext* ctx, const uint8_t* before, const uint8_t* block,
                      int32_t blockSize, const uint8_t* note, uint32_t dlen, const uint8_t* data) {
  const int32_t area = static_cast<int32_t>(rlNoteArea(note));
  const bkAreaDesc* a = bkAreaDescOf(ctx, area);
  int32_t bodySize = 0;
  const uint8_t* body = rmBody(a, const_cast<uint8_t*>(block), &bodySize);
  if (body && rmBlockValid(ctx, block, body, bodySize, area, 1, nullptr) == 0) return 0;
  // Each range is dumped as one record of its own length: the dumper's
  // last argument counts records, so anything more reads past the range.
  dsmMsgnCallBack(ctx, 14049, {-1});
  dsmMsgnCallBack(ctx, 14050, {});
  encHexDumper(ctx, before, blockSize, 1);
  dsmMsgnCallBack(ctx, 14051, {});
  encHexDumper(ctx, block, blockSize, 1);
  dsmMsgnCallBack(ctx, 14052, {static_cast<int>(rlNoteCode(note))});
  rlDispNote(ctx, note, "");
  encHexDumper(ctx, note, rlNoteLen(note), 1);
  dsmMsgnCallBack(ctx, 14053, {static_cast<long long>(dlen)});
  if (data && dlen) encHexDumper(ctx, data, dlen, 1);
  dsmMsgnCallBack(ctx, 14054, {});
  return -1;
}

}  // namespace dak
