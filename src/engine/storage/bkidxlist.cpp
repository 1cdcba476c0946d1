// Index blocks handed out from a prepared list during an index rebuild:
// the rebuild has gathered the dbkeys of the area object block's free
// chain in chain order (a buffer, earlier chunks in its files); each call
// takes the next one off the chain head without a note (the rebuild is not
// recovered, it is run again) and makes it an empty index block.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/storage/bkarea.h"
#include "engine/storage/bkblock.h"
#include "engine/storage/bkchain.h"
#include "engine/storage/bkchainint.h"
#include "engine/storage/bkctx.h"
#include "engine/storage/bkmsg.h"
#include "engine/storage/bkspace.h"
#include "engine/storage/bkspaceint.h"
#include "engine/storage/bmpool.h"
#include "engine/storage/mstrblk_format.h"
#include "runtime/fileio.h"
#include "runtime/msg/msgerr.h"

namespace dak {

using namespace bkspace;

namespace {

constexpr int kMsgNotHead = 14414;
constexpr int kMsgShortChunk = 14419;
constexpr int kMsgBadLink = 17924;

// The header size of the area object block comes from disk: one that
// leaves no room for the body ends the process by name (17293) rather than
// read or write a head past the block.
DBKEY freeChainHead(dsmContext* ctx, const bkAreaDesc* a, int32_t area) {
  uint8_t* block = nullptr;
  const QP q = bmLocateBuffer2(ctx, area, BK_AREA_OBJBLOCK << a->recbits, BM_SHARE, &block, nullptr, nullptr);
  if (!q) return 0;
  const DBKEY head = bkObjBodyChecked(ctx, a, block, "area object block")->chainFirst[FREECHN];
  bmReleaseBuffer(ctx, q);
  return head;
}

}  // namespace

void bkControlUpdate(bkIdxBlockList* list, bkIdxListFile* files, int32_t* fileIndex) {
  bkIdxListFile& f = files[*fileIndex];
  const int64_t perChunkKB = f.chunkLength / 1024;
  const int64_t k = perChunkKB > 0 && list->chunkSizeKB / perChunkKB > 0
                        ? list->chunkSizeKB / perChunkKB
                        : 1;
  list->chunksLeft -= k;
  if (list->chunksLeft < k) return;
  if (f.chunkIndex >= k) {
    f.chunkIndex -= k;
  } else if (*fileIndex > 0 && files[*fileIndex - 1].chunkCount >= k) {
    --*fileIndex;
    files[*fileIndex].chunkIndex = files[*fileIndex].chunkCount - k;
  }
}

int bkObjBlockUpdate(dsmContext* ctx, int32_t area, DBKEY b, DBKEY c) {
  bkAreaDesc* a = bkspace::areaOf(ctx, area);
  if (!a) return 1;
  uint8_t* block = nullptr;
  const QP q = bmLocateBuffer2(ctx, area, BK_AREA_OBJBLOCK << a->recbits, BM_EXCL, &block, nullptr,
                               nullptr);
  if (!q) return 1;
  OBJBLK* o = bkObjBodyChecked(ctx, a, block, "area object block");
  if (o->chainFirst[FREECHN] != b) {
    bkMsgn(ctx, kMsgNotHead, {b, o->chainFirst[FREECHN]});
    bmReleaseBuffer(ctx, q);
    return 1;
  }
  // c becomes the head, which the next take locks: the list holds the
  // chain's links as they were gathered, a damaged one too.
  const DBKEY objDbkey = BK_AREA_OBJBLOCK << a->recbits;
  if (const char* damage = bkNextHeadDamage(a, o, FREECHN, b, c, objDbkey)) {
    bmReleaseBuffer(ctx, q);
    if (bkSayOnce(ctx, kMsgBadLink, area, objDbkey, b))
      bkMsgn(ctx, kMsgBadLink,
             {"free", static_cast<long long>(objDbkey), area, static_cast<long long>(b), static_cast<long long>(c),
              damage, "the rest of the list is not used, the block stays the head and new space is put before it"});
    return 2;
  }
  o->chainFirst[FREECHN] = c;
  o->numBlocksOnChain[FREECHN] -= 1;
  if (c == 0) o->chainLast[FREECHN] = 0;
  a->freeChainFirst = c;
  a->freeChainCount = o->numBlocksOnChain[FREECHN];
  uint32_t upd;
  std::memcpy(&upd, block + offsetof(bkBlockHeader, bk_updctr), 4);
  ++upd;
  std::memcpy(block + offsetof(bkBlockHeader, bk_updctr), &upd, 4);
  bmMarkModified(ctx, q, 0);
  bmReleaseBuffer(ctx, q);
  return 0;
}

QP bkIdxMaterialize(dsmContext* ctx, int32_t area, DBKEY b) {
  bkAreaDesc* a = bkspace::areaOf(ctx, area);
  if (!a) return 0;
  uint8_t* block = nullptr;
  // Read, not formatted blind: the block held another life on the free
  // chain, and a counter taken back below what it reached would let a note
  // of that life match the new block at redo.
  const QP q = bmLocateBuffer2(ctx, area, b, BM_EXCL, &block, nullptr, nullptr);
  if (!q) return 0;
  uint32_t counter;
  std::memcpy(&counter, block + offsetof(bkBlockHeader, bk_updctr), 4);
  ++counter;
  const bool type2 = a->version > 1;
  bkSetBlockDbkey(block, b, type2);
  const dbcontext* e = bkDb(ctx);
  uint16_t incr = 0;
  if (e && e->pmstrblk) std::memcpy(&incr, e->pmstrblk->mb_hdr + offsetof(bkBlockHeader, bk_incr), 2);
  std::memcpy(block + offsetof(bkBlockHeader, bk_incr), &incr, 2);
  std::memset(block + offsetof(bkBlockHeader, bk_nextf), 0, 4);
  std::memcpy(block + offsetof(bkBlockHeader, bk_updctr), &counter, 4);
  block[offsetof(bkBlockHeader, bk_type)] = IDXBLK;
  block[offsetof(bkBlockHeader, bk_frchn)] = NOCHN;
  if (type2) {
    std::memset(block + offsetof(bkBlockHeader, bkNextf), 0, 8);
    // The header size the block's place in its cluster calls for.
    const int64_t n = b >> a->recbits;
    const uint16_t cl = a->clusterSize > 0 ? a->clusterSize : 1;
    const uint16_t hs = (n + 1) % cl == 0 ? BKHDR_SIZE_CLLAST
                        : n % cl == 0     ? BKHDR_SIZE_CLFIRST
                                          : BKHDR_SIZE_PLAIN;
    std::memcpy(block + offsetof(bkBlockHeader, bkHeaderSize), &hs, 2);
  }
  bkClear(ctx, block, area);
  bmMarkModified(ctx, q, 0);
  return q;
}

QP bkMakeIndexBlock(dsmContext* ctx, int32_t area, bkIdxBlockList* list, bkIdxListFile* files,
                    int32_t* fileIndex) {
  bkAreaDesc* a = bkspace::areaOf(ctx, area);
  if (!a) return 0;
  if (list->remaining == 0) {
    return bkAcRemove1stEntry(ctx, area, BK_AREA_OBJBLOCK << a->recbits, IDXBLK, FREECHN,
                              BK_RMCOUNT_NONE, nullptr);
  }
  DBKEY b = 0, c = 0;
  if (list->position > 0 && list->position < list->entriesPerChunk) {
    b = list->entries[list->position];
    c = list->entries[list->position - 1];
    --list->position;
    --list->remaining;
  } else if (list->position == 0) {
    b = list->entries[0];
    list->position = -1;
    --list->remaining;
    if (list->chunksLeft > 0 && files && fileIndex) {
      bkIdxListFile& f = files[*fileIndex];
      const int64_t bytes = int64_t{list->chunkSizeKB} * 1024;
      const int64_t at = f.chunkIndex * f.chunkLength;
      const int64_t room = int64_t{list->entriesPerChunk} * int64_t(sizeof(int64_t));
      int err = 0;
      const int rc = bytes <= room ? dbut_utReadFromFile(f.fd, at, list->entries,
                                                         static_cast<size_t>(bytes), nullptr, &err)
                                   : -1;
      if (rc != 0) {
        bkMsgn(ctx, kMsgShortChunk, {at, rc == DBUT_READ_ERROR ? msgReadError(err) : err});
        return 0;
      }
      bkControlUpdate(list, files, fileIndex);
      list->position = list->entriesPerChunk - 1;
      c = list->entries[list->position];
    }
  } else {
    bkMsgd(ctx, "%BError:index is %l, but keyNum is %l", {list->position, list->remaining});
    return 0;
  }
  // The entry is made an index block whatever it holds: the chain's head
  // must be a block the free chain may name (inside the area's used
  // blocks) that says it is on that chain. Else it may hold live rows; the
  // ordinary take then finds it at the head, says so and makes new space.
  const int64_t n = b >> a->recbits;
  bool onChain = b > 0 && (b & ((DBKEY{1} << a->recbits) - 1)) == 0 && n > BK_AREA_OBJBLOCK &&
              n <= a->hiWaterBlock;
  DBKEY linked = 0;
  if (onChain) {
    uint8_t* block = nullptr;
    const QP q = bmLocateBuffer2(ctx, area, b, BM_SHARE, &block, nullptr, nullptr);
    onChain = q && block[offsetof(bkBlockHeader, bk_frchn)] == FREECHN;
    if (onChain) linked = bkGetNextf(block, a->version > 1);
    if (q) bmReleaseBuffer(ctx, q);
  }
  if (!onChain && freeChainHead(ctx, a, area) == b) {
    return bkAcRemove1stEntry(ctx, area, BK_AREA_OBJBLOCK << a->recbits, IDXBLK, FREECHN, BK_RMCOUNT_NONE,
                              nullptr);
  }
  // The list may hold only the chain's first blocks: past its last entry
  // the chain goes on where the head links, not at 0.
  if (onChain && c == 0 && list->remaining == 0) c = linked;
  // The list's next entry becomes the chain's head: it must be the block
  // the head links to. Else the list no longer matches the chain (taking it
  // would drop the blocks the head does link to): it is given up, and this
  // and every later block come off the chain by its own links.
  if (onChain && linked != c && freeChainHead(ctx, a, area) == b) {
    bkMsgn(ctx, kMsgBadLink,
           {"free", static_cast<long long>(BK_AREA_OBJBLOCK << a->recbits), area, static_cast<long long>(b),
            static_cast<long long>(linked), "not the rebuild list's next entry",
            "the rest of the list is not used and the blocks are taken along the chain"});
    list->remaining = 0;
    list->position = -1;
    list->chunksLeft = 0;
    return bkAcRemove1stEntry(ctx, area, BK_AREA_OBJBLOCK << a->recbits, IDXBLK, FREECHN, BK_RMCOUNT_NONE,
                              nullptr);
  }
  // An entry that is not the head is refused there (14414); a successor
  // that cannot be the head gives the list up, and the take goes along the
  // chain, which leaves the head where it is and puts new space before it.
  const int rc = bkObjBlockUpdate(ctx, area, b, c);
  if (rc == 2) {
    list->remaining = 0;
    list->position = -1;
    list->chunksLeft = 0;
    return bkAcRemove1stEntry(ctx, area, BK_AREA_OBJBLOCK << a->recbits, IDXBLK, FREECHN, BK_RMCOUNT_NONE,
                              nullptr);
  }
  if (rc != 0) return 0;
  return bkIdxMaterialize(ctx, area, b);
}

}  // namespace dak
