// The blocks of a new data area (bkFormatAreaBlocks) and the reset of an
// area whose storage objects are gone (bkResetAreaHiwater,
// bkFormatAreaObjBlk): both lay out the area's first cluster the same way.
#include <cstring>

#include "engine/log/rltm.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkblock.h"
#include "engine/storage/bkctx.h"
#include "engine/storage/bkio.h"
#include "engine/storage/bkmsg.h"
#include "engine/storage/bkspace.h"
#include "engine/storage/bkspaceint.h"
#include "engine/storage/bmpool.h"

namespace dak {

using namespace bkspace;

namespace {

constexpr int kMsgResetRefused = 17965;

// The 32-bit next pointer of a block header: the dbkey when it fits.
int32_t small(DBKEY d) { return d > INT32_MAX ? BK_DBKEY_LARGE : static_cast<int32_t>(d); }

struct Geometry {
  int32_t blockSize;
  uint16_t recbits;
  uint16_t cluster;  // blocks of the first cluster's last block + 1; 1 in Type I
  bool type2;
  DBKEY dbkey(int64_t block) const { return block << recbits; }
  int64_t lastOfCluster() const { return cluster - 1; }
};

// Clears a block and gives it the header fields every block of the first
// cluster carries.
void header(uint8_t* b, const Geometry& g, int64_t block, uint8_t type, uint8_t chain) {
  std::memset(b, 0, static_cast<size_t>(g.blockSize));
  bkSetBlockDbkey(b, g.dbkey(block), g.type2);
  b[offsetof(bkBlockHeader, bk_type)] = type;
  b[offsetof(bkBlockHeader, bk_frchn)] = chain;
  put16(b + offsetof(bkBlockHeader, bk_incr), 1);
  if (g.type2 && block >= BK_AREA_OBJBLOCK) {
    put16(b + offsetof(bkBlockHeader, bkHeaderSize),
          block == g.lastOfCluster() ? BKHDR_SIZE_CLLAST : BKHDR_SIZE_PLAIN);
    put16(b + offsetof(bkBlockHeader, objectType), BK_OBJTYPE_AREA);
    put64(b + offsetof(bkBlockHeader, bkObjDbkey), g.dbkey(BK_AREA_OBJBLOCK));
  }
}

// The area object block's body for a first cluster of `g`.
void areaObjBody(OBJBLK* o, const Geometry& g, int64_t hiwater) {
  std::memset(o->chainFirst, 0, sizeof o->chainFirst);
  std::memset(o->chainLast, 0, sizeof o->chainLast);
  std::memset(o->numBlocksOnChainOld, 0, sizeof o->numBlocksOnChainOld);
  std::memset(o->numBlocksOnChain, 0, sizeof o->numBlocksOnChain);
  o->hiWaterBlockOld = 0;
  o->hiWaterBlock = hiwater;
  if (g.type2) {
    o->chainFirst[FREECHN] = g.dbkey(BK_FIRST_FREE_BLOCK);
    o->chainLast[FREECHN] = g.dbkey(g.lastOfCluster());
    o->numBlocksOnChain[FREECHN] = g.cluster - BK_FIRST_FREE_BLOCK;
    o->firstFreeCluster = 0;
    o->lastFreeCluster = 0;
  }
}

void clistBody(uint8_t* body, const Geometry& g) {
  CLISTHDR h{};
  h.numClusters = 1;
  h.clusterStart = g.dbkey(1);
  h.lastDbkey = int64_t{g.cluster} << g.recbits;
  std::memcpy(body, &h, sizeof h);
  put64(body + CLIST_ENTRIES_OFFSET, g.dbkey(1));
}

void objListBody(uint8_t* body, const Geometry& g) {
  OBJLISTHDR h{};
  h.numObjects = 1;
  std::memcpy(body, &h, sizeof h);
  objListEntry e{};
  e.objDbkey = g.dbkey(BK_AREA_OBJBLOCK);
  e.objectType = BK_OBJTYPE_AREA;
  std::memcpy(body + OBJLIST_SLOTS_OFFSET, &e, sizeof e);
}

// A free block of the first cluster, chained to the next one.
void freeBlock(uint8_t* b, const Geometry& g, int64_t block) {
  header(b, g, block, FREEBLK, FREECHN);
  const DBKEY next = block == g.lastOfCluster() ? 0 : g.dbkey(block + 1);
  put32(b + offsetof(bkBlockHeader, bk_nextf), small(next));
  if (g.type2) put64(b + offsetof(bkBlockHeader, bkNextf), next);
}

uint8_t* bodyOf(uint8_t* b, const Geometry& g) {
  if (!g.type2) return b + BKHDR_TYPE1_SIZE;
  uint16_t hs;
  std::memcpy(&hs, b + offsetof(bkBlockHeader, bkHeaderSize), 2);
  return b + hs;
}

}  // namespace

int bkFormatAreaBlocks(uint8_t* image, int64_t count, int32_t blockSize, uint16_t recbits,
                       uint16_t clusterSize, uint16_t version, int64_t totalBlocks) {
  Geometry g{blockSize, recbits, version > 1 ? clusterSize : uint16_t{1}, version > 1};
  auto block = [&](int64_t n) { return image + (n - 1) * blockSize; };
  // A Type II cluster holds the area's own blocks up to the object list and
  // at least one free block; a smaller one would have them written past the
  // cluster and the image, and a free chain starting outside the cluster.
  if (g.type2 && g.lastOfCluster() < BK_FIRST_FREE_BLOCK) return -1;
  const int64_t last = g.type2 ? g.lastOfCluster() : BK_AREA_OBJBLOCK;
  if (count < last) return -1;

  uint8_t* b1 = block(1);
  header(b1, g, 1, AREABLK, NOCHN);
  put16(b1 + offsetof(bkBlockHeader, bkHeaderSize), BKHDR_SIZE_PLAIN);

  uint8_t* b2 = block(BK_AREA_OBJBLOCK);
  header(b2, g, BK_AREA_OBJBLOCK, OBJECTBLK, NOCHN);
  OBJBLK* o = reinterpret_cast<OBJBLK*>(bodyOf(b2, g));
  areaObjBody(o, g, g.type2 ? g.lastOfCluster() : BK_AREA_OBJBLOCK);
  o->totalBlocks = totalBlocks;
  if (g.type2) {
    o->objectType = BK_OBJTYPE_AREA;
    header(block(3), g, 3, OBJ_CLIST_BLK, NOCHN);
    clistBody(bodyOf(block(3), g), g);
    header(block(4), g, 4, BLOCK_MAP_BLK, NOCHN);
    header(block(5), g, 5, CLUSTER_MAP_BLK, NOCHN);
    header(block(BK_OBJLIST_BLOCK), g, BK_OBJLIST_BLOCK, OBJECT_LIST_BLK, NOCHN);
    objListBody(bodyOf(block(BK_OBJLIST_BLOCK), g), g);
    for (int64_t n = BK_FIRST_FREE_BLOCK; n <= last; ++n) freeBlock(block(n), g, n);
    for (int64_t n = 2; n <= last; ++n) bkSetChecksum(block(n), blockSize);
  }
  bkSetChecksum(b1, blockSize);
  return 0;
}

int bkFormatAreaObjBlk(dsmContext* ctx, int32_t area, DBKEY d, int, uint8_t* b, int64_t hiwater) {
  bkAreaDesc* a = nullptr;
  bkExtentDesc* first = nullptr;
  if (bkAreaFtblGet(ctx, area, &first, &a) != 0 || !a) return -1;
  if ((hiwater << a->recbits) < d) {
    bkMsgd(ctx, "%LbkFormatAreaObjBlk Error: area=%l, dbkey=%j, hiwater=%j", {area, d, hiwater});
    return -1;
  }
  // Type II here means a cluster size of 2 or more, as the reset decides.
  const bool type2 = a->clusterSize >= 2;
  Geometry g{static_cast<int32_t>(a->blockSize), a->recbits, type2 ? a->clusterSize : uint16_t{1},
             type2};
  const int64_t n = d >> a->recbits;
  const size_t start = type2 ? BKHDR_SIZE_PLAIN : BKHDR_TYPE1_SIZE;
  uint8_t* body = b + start;
  const size_t bodyLen = static_cast<size_t>(g.blockSize) - start;
  // The block's header size is the layout's, not the field's: the block
  // comes from an area in use, and a damaged field would put the body
  // anywhere, past the block's end too. Blocks 4 and 5 keep theirs.
  if (type2 && n != 4 && n != 5) {
    put16(b + offsetof(bkBlockHeader, bkHeaderSize),
          n == g.lastOfCluster() ? BKHDR_SIZE_CLLAST : BKHDR_SIZE_PLAIN);
  }
  uint8_t* own = b + (type2 ? (n == g.lastOfCluster() ? BKHDR_SIZE_CLLAST : BKHDR_SIZE_PLAIN)
                            : BKHDR_TYPE1_SIZE);
  switch (n) {
    case BK_AREA_OBJBLOCK: {
      OBJBLK* o = reinterpret_cast<OBJBLK*>(own);
      areaObjBody(o, g, hiwater);
      bkAreaDescFromObjectBlock(a, *o);
      break;
    }
    case 3:
      std::memset(body, 0, bodyLen);
      clistBody(own, g);
      break;
    case 4:
    case 5:
      break;
    case BK_OBJLIST_BLOCK: {
      // The first slot (the area's own entry) stays.
      uint8_t* lb = own;
      objListEntry keep;
      std::memcpy(&keep, lb + OBJLIST_SLOTS_OFFSET, sizeof keep);
      std::memset(body, 0, bodyLen);
      OBJLISTHDR h{};
      h.numObjects = 1;
      std::memcpy(lb, &h, sizeof h);
      std::memcpy(lb + OBJLIST_SLOTS_OFFSET, &keep, sizeof keep);
      break;
    }
    default: {
      std::memset(body, 0, bodyLen);
      b[offsetof(bkBlockHeader, bk_type)] = FREEBLK;
      b[offsetof(bkBlockHeader, bk_frchn)] = FREECHN;
      const DBKEY next = n == g.lastOfCluster() ? 0 : g.dbkey(n + 1);
      put32(b + offsetof(bkBlockHeader, bk_nextf), small(next));
      if (type2) put64(b + offsetof(bkBlockHeader, bkNextf), next);
    }
  }
  if (type2) {
    if (n == g.lastOfCluster()) {
      put64(b + BK_NEXTCLUSTER, 0);
      put64(b + BK_PREVCLUSTER, 0);
    }
    bkSetChecksum(b, g.blockSize);
  }
  return 0;
}

int bkResetAreaHiwater(dsmContext* ctx, int32_t area) {
  bkAreaDesc* a = nullptr;
  bkExtentDesc* first = nullptr;
  if (bkAreaFtblGet(ctx, area, &first, &a) != 0 || !a) return -1;
  // The reset writes its blocks without a note: a rollback, or a crash
  // recovery's undo, of a live transaction's notes on these blocks would
  // land on blocks the log never saw change, a rollback of the caller's
  // own transaction could not put the reset back, and another process's
  // changes could fall between its writes. It runs only with no
  // transaction live or begun and the database held by this process alone.
  const dbcontext* e = bkDb(ctx);
  const char* why = nullptr;
  if (tmntask(ctx) > 0 || tmEntryState(ctx) > TM_TS_NONE) why = "a transaction is running";
  else if (!e || (!e->singleUsr && !e->privMemory)) why = "other users may change the area meanwhile";
  if (why) {
    bkMsgn(ctx, kMsgResetRefused, {area, why});
    return -1;
  }
  const int64_t h = a->clusterSize < 2 ? 2 : a->clusterSize - 1;
  // Each block written and on disk before the reset returns, so that the
  // notes after it meet the blocks it left; the object block last, after
  // the rest are on disk: a crash leaves the old object block over blocks
  // reformatted free, or the whole reset, never the new object block's
  // free chain over blocks the old area still uses.
  auto reset = [&](int64_t n) {
    uint8_t* block = nullptr;
    const QP q = bmLocateBuffer2(ctx, area, n << a->recbits, BM_EXCL, &block, nullptr, nullptr);
    if (!q) return -1;
    const int rc = bkFormatAreaObjBlk(ctx, area, n << a->recbits, 0, block, h);
    if (rc == 0) {
      bmMarkModified(ctx, q, 0);
      bmFlushHeld(ctx, q, 0);
    }
    bmReleaseBuffer(ctx, q);
    return rc;
  };
  for (int64_t n = BK_AREA_OBJBLOCK + 1; n <= h; ++n) {
    if (reset(n) != 0) return -1;
  }
  if (bkioAreaSync(ctx, area) != 0) return -1;
  if (reset(BK_AREA_OBJBLOCK) != 0) return -1;
  return bkioAreaSync(ctx, area) == 0 ? 0 : -1;
}

}  // namespace dak
