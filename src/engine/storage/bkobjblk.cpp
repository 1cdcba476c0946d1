// Object blocks and their marks: the body accessors, clearing a block's
// data part, area extension (bkExtend and the replay of RL_XTDB), the
// high-water notes of areas and objects, the index-block format note and
// the count of all blocks.
#include <algorithm>
#include <cstring>

#include "engine/api/dsmcontext.h"
#include "engine/log/rlnote.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkblock.h"
#include "engine/storage/bkchain.h"
#include "engine/storage/bkchainint.h"
#include "engine/storage/bkctx.h"
#include "engine/storage/bkmsg.h"
#include "engine/storage/bkspace.h"
#include "engine/storage/bkspaceint.h"
#include "engine/storage/bkxtn.h"
#include "engine/storage/bmpool.h"

namespace dak {

using namespace bkspace;

namespace {

constexpr int kMsgCannotExtend = 8897;
constexpr int64_t kTempExtension = 256;  // blocks a private temporary area grows by
constexpr int32_t kIndexTrailer = 80;    // an index block's data part is the block less this
constexpr int32_t kIndexHeader = 12;     // the index header that starts the data part


int64_t blockNumber(const bkAreaDesc* a, const uint8_t* block) {
  return bkBlockDbkey(block, a->version > 1) >> a->recbits;
}

}  // namespace

int32_t bkBodyOffset(const bkAreaDesc* area, const uint8_t* block) {
  if (area->version <= 1) return BKHDR_TYPE1_SIZE;
  uint16_t hs;
  std::memcpy(&hs, block + offsetof(bkBlockHeader, bkHeaderSize), 2);
  return hs;
}

int32_t bkBodyOffsetChecked(const uint8_t* block, int32_t blockSize, bool type2, int32_t bodyBytes) {
  if (blockSize < 0) return -1;
  int32_t hs = BKHDR_TYPE1_SIZE;
  if (type2) {
    uint16_t v;
    std::memcpy(&v, block + offsetof(bkBlockHeader, bkHeaderSize), 2);
    hs = v;
    if (hs < int32_t(BKHDR_TYPE2_SIZE)) return -1;
  }
  if (hs > blockSize || blockSize - hs < bodyBytes) return -1;
  return hs;
}

int32_t bkObjectBlockBodyRead(dsmContext* ctx, uint8_t* block, int32_t blockSize, bool type2) {
  const int32_t off = bkBodyOffsetChecked(block, blockSize, type2, int32_t(OBJBLK_SIZE));
  const uint8_t type = block[offsetof(bkBlockHeader, bk_type)] & ~(BK_TYPE_ENCIPHERED | BK_TYPE_KEYMARKER);
  if (off < 0 || type != OBJECTBLK) return -1;
  bmObjectDataFixup(ctx, block, block + off, blockSize);
  return off;
}

void bkAreaDescFromObjectBlock(bkAreaDesc* a, const OBJBLK& o) {
  a->hiWaterBlock = o.hiWaterBlock;
  a->freeChainFirst = o.chainFirst[FREECHN];
  a->rmChainFirst = o.chainFirst[RMCHN];
  a->lockChainFirst = o.chainFirst[LOCKCHN];
  a->freeChainCount = o.numBlocksOnChain[FREECHN];
  a->rmChainCount = o.numBlocksOnChain[RMCHN];
  a->lockChainCount = o.numBlocksOnChain[LOCKCHN];
}

void bkAreaDescsFromPool(dsmContext* ctx) {
  dbcontext* e = bkDb(ctx);
  if (!e || !e->pbkAreas) return;
  for (int32_t n = 1; n < e->pbkAreas->slots && n <= e->pbkAreas->highest; ++n) {
    bkAreaDesc* a = e->pbkAreas->areas[n];
    if (!a || a->areaType != DSMAREA_TYPE_DATA || a->numExtents == 0 || a->endDbkey >> a->recbits <= BK_AREA_OBJBLOCK)
      continue;
    uint8_t* block = nullptr;
    const QP q = bmLocateBuffer2(ctx, n, BK_AREA_OBJBLOCK << a->recbits, BM_SHARE, &block, nullptr, nullptr);
    if (!q) continue;
    const int32_t off = bkBodyOffsetChecked(block, static_cast<int32_t>(a->blockSize), a->version > 1,
                                            int32_t(OBJBLK_SIZE));
    const uint8_t type = block[offsetof(bkBlockHeader, bk_type)] & ~(BK_TYPE_ENCIPHERED | BK_TYPE_KEYMARKER);
    if (off >= 0 && type == OBJECTBLK) {
      OBJBLK o;
      std::memcpy(&o, block + off, sizeof o);
      bkAreaDescFromObjectBlock(a, o);
    }
    bmReleaseBuffer(ctx, q);
  }
}

OBJBLK* bkspace::noteObjBody(dsmContext* ctx, const bkAreaDesc* a, uint8_t* block, const uint8_t* note) {
  return bkObjBodyChecked(ctx, a, block, prldisp[rlNoteCode(note)].name);
}

OBJBLK* bkObjBlk(const bkAreaDesc* area, uint8_t* block) {
  return reinterpret_cast<OBJBLK*>(block + bkBodyOffset(area, block));
}

void bkClear(dsmContext* ctx, uint8_t* block, int32_t area) {
  const bkAreaDesc* a = bkspace::areaOf(ctx, area);
  const int32_t bs = a ? static_cast<int32_t>(a->blockSize) : 0;
  if (!a || bs <= 0) return;
  const int32_t start = std::min(bkBodyOffset(a, block), bs);
  int32_t end = bs;
  if ((block[offsetof(bkBlockHeader, bk_type)] & 0x3f) == IDXBLK)
    end = std::min(bs, start + (bs - kIndexTrailer));
  if (end > start) std::memset(block + start, 0, static_cast<size_t>(end - start));
}

// ---- area extension -----------------------------------------------------------------

void bkExtend(dsmContext* ctx, int32_t area, QP objBuf) {
  bkAreaDesc* a = bkspace::areaOf(ctx, area);
  dbcontext* e = bkDb(ctx);
  // Checked before the files grow: a block with no room for the body is
  // refused (17293) with nothing extended or logged.
  const OBJBLK* o = a ? bkObjBodyChecked(ctx, a, bmGetBlockPointer(ctx, objBuf), "area object block") : nullptr;
  int64_t gain = 0;
  if (e && e->dbType == DBTYPE_TEMP && a && a->numExtents > 0) {
    // The private temporary database grows in memory terms only.
    a->extents[0].extlen += kTempExtension << a->extents[0].blockShift;
    gain = kTempExtension;
  } else if (a) {
    gain = bkxtn(ctx, a, 0);
  }
  if (gain == 0) {
    bmReleaseBuffer(ctx, objBuf);
    bkFatalMsgn(ctx, kMsgCannotExtend, {area});
  }
  if (dbshm* p = bkPub(ctx)) p->spaceDbExd += gain;
  uint8_t note[RL_XTDB_LEN];
  rlInitNote(note, RL_XTDB_LEN, RL_XTDB, RL_PHY, 2);
  put64(note + RLX_NEWTOT, gain + o->totalBlocks);
  rlLogAndDo(ctx, note, objBuf, 0, nullptr);
}

void bkExtendDo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t, const uint8_t*) {
  bkAreaDesc* a = bkNoteAreaOrDamaged(ctx, note);
  const int64_t newTotal = get64(note + RLX_NEWTOT);
  const int64_t present = bkflen(ctx, static_cast<int32_t>(a->areaNumber));
  // A damaged note's total far below the files' lacks nothing, as any
  // total below them does: the difference must not wrap into a count.
  int64_t missing = 0;
  if (__builtin_sub_overflow(newTotal, present, &missing)) missing = 0;
  int64_t gained = 0;
  if (missing >= 1) {
    // Redo of an extension the file lost: grow it again.
    gained = bkxtn(ctx, a, missing);
    if (gained < missing) bkFatalMsgn(ctx, kMsgCannotExtend, {int64_t{a->areaNumber}});
    if (dbshm* p = bkPub(ctx)) p->spaceDbExd += gained;
  }
  const int64_t total = missing >= 1 ? newTotal - missing + gained : present;
  noteObjBody(ctx, a, block, note)->totalBlocks = total;
  a->endDbkey = (total + 1) << a->recbits;
}

// ---- high-water marks ---------------------------------------------------------------

void bkLogHwm(dsmContext* ctx, QP buf, int64_t newHwm) {
  uint8_t note[RL_BKHWM_LEN];
  rlInitNote(note, RL_BKHWM_LEN, RL_BKHWM, RL_PHY, 2);
  put64(note + RLH_NEWHWM, newHwm);
  rlLogAndDo(ctx, note, buf, 0, nullptr);
}

void bkLogObjHwm(dsmContext* ctx, QP buf, int64_t newHwm) {
  const bkAreaDesc* a = bkspace::areaOf(ctx, bmGetArea(ctx, buf));
  const OBJBLK* o = bkObjBodyChecked(ctx, a, bmGetBlockPointer(ctx, buf), "object block");
  uint8_t note[RL_BKOBJHWM_LEN];
  rlInitNote(note, RL_BKOBJHWM_LEN, RL_BKOBJHWM, RL_PHY, 2);
  put64(note + RLO_NEWHWM, newHwm);
  put64(note + RLO_OLDHWM, o->hiWaterBlock);
  rlLogAndDo(ctx, note, buf, 0, nullptr);
}

int64_t bkAreaLowestMark(const bkAreaDesc* a) {
  return a->version > 1 && a->clusterSize >= 2 ? int64_t{a->clusterSize} - 1 : BK_AREA_OBJBLOCK;
}

void bkHwmDo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t, const uint8_t*) {
  bkAreaDesc* a = bkNoteAreaOrDamaged(ctx, note);
  OBJBLK* o = noteObjBody(ctx, a, block, note);
  const int64_t hwm = get64(note + RLH_NEWHWM);
  // A mark only rises: a replayed older note changes nothing.
  if (o->hiWaterBlock < hwm) {
    // Every block up to the mark is in use, and an extension reaches the
    // files before the mark moves into it (its redo grows them again): a
    // mark past them is a damaged note, and the blocks it claims would be
    // handed out as clusters no file holds.
    if (hwm > bkflen(ctx, static_cast<int32_t>(a->areaNumber))) bkBadNote(ctx, note, "newHwm", hwm);
    o->hiWaterBlock = hwm;
    if (blockNumber(a, block) == BK_AREA_OBJBLOCK) a->hiWaterBlock = hwm;
  }
}

void bkHwmUndo(dsmContext*, uint8_t*, uint8_t*, uint32_t, const uint8_t*) {
  // A high-water mark never moves down: the blocks below it may be in use
  // by other transactions' clusters.
}

namespace {

// An object's mark from its note, new or old: the last block of one of its
// clusters, which lie above the area's own first cluster and inside the
// blocks the files hold. Any other value comes from a damaged note, or one
// replayed against an area cut back since, and would hand out blocks no
// file holds or the area's own: refused before a byte changes.
int64_t objectMark(dsmContext* ctx, const bkAreaDesc* a, const uint8_t* note, size_t at,
                   const char* field) {
  const int64_t mark = get64(note + at);
  if (mark < bkAreaLowestMark(a) || mark > bkflen(ctx, static_cast<int32_t>(a->areaNumber)))
    bkBadNote(ctx, note, field, mark);
  return mark;
}

}  // namespace

void bkObjHwmDo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t, const uint8_t*) {
  bkAreaDesc* a = bkNoteAreaOrDamaged(ctx, note);
  OBJBLK* o = noteObjBody(ctx, a, block, note);
  o->hiWaterBlock = objectMark(ctx, a, note, RLO_NEWHWM, "newHwm");
  o->totalBlocks = o->totalBlocks + a->clusterSize;
}

void bkObjHwmUndo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t, const uint8_t*) {
  bkAreaDesc* a = bkNoteAreaOrDamaged(ctx, note);
  OBJBLK* o = noteObjBody(ctx, a, block, note);
  o->hiWaterBlock = objectMark(ctx, a, note, RLO_OLDHWM, "oldHwm");
  o->totalBlocks = o->totalBlocks - a->clusterSize;
}

// ---- index-block format -------------------------------------------------------------

void bkIndexBlockFormat(dsmContext* ctx, QP buf) {
  uint8_t note[RL_BKINDEXFORMAT_LEN];
  rlInitNote(note, RL_BKINDEXFORMAT_LEN, RL_BKINDEXFORMAT, RL_PHY, 1);
  note[RLI_NEWTYPE] = IDXBLK;
  rlLogAndDo(ctx, note, buf, 0, nullptr);
}

namespace {

// An index block's data area starts at the header size and is the block
// less kIndexTrailer bytes long: a size below the fixed header or past
// kIndexTrailer (a damaged block) leaves the block no place for it, and
// clearing from there would wipe the header.
void indexBodyOrFatal(dsmContext* ctx, const bkAreaDesc* a, const uint8_t* block) {
  const bool t2 = a->version > 1;
  const int32_t bs = static_cast<int32_t>(a->blockSize);
  const int32_t at = bkBodyOffsetChecked(block, bs, t2, kIndexHeader);
  if (at < 0 || (t2 && at > kIndexTrailer)) {
    bkFatalMsgn(ctx, 17293, {static_cast<long long>(bkBlockDbkey(block, t2)), a->areaNumber,
                             "index data", bkHeaderSizeOf(block, t2), a->blockSize});
  }
}

}  // namespace

void bkIndexBlockFormatDo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t, const uint8_t*) {
  const bkAreaDesc* a = bkNoteAreaOrDamaged(ctx, note);
  indexBodyOrFatal(ctx, a, block);
  block[offsetof(bkBlockHeader, bk_type)] = IDXBLK;
  block[offsetof(bkBlockHeader, bk_frchn)] = NOCHN;
  bkClear(ctx, block, static_cast<int32_t>(a->areaNumber));
}

void bkIndexBlockFormatUndo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t,
                            const uint8_t*) {
  const bkAreaDesc* a = bkNoteAreaOrDamaged(ctx, note);
  indexBodyOrFatal(ctx, a, block);
  // Cleared as the index block it was, then made empty.
  block[offsetof(bkBlockHeader, bk_type)] = IDXBLK;
  bkClear(ctx, block, static_cast<int32_t>(a->areaNumber));
  block[offsetof(bkBlockHeader, bk_type)] = EMPTYBLK;
  block[offsetof(bkBlockHeader, bk_frchn)] = NOCHN;
  std::memset(block + offsetof(bkBlockHeader, bk_nextf), 0, 4);
}

// ---- block count --------------------------------------------------------------------

int64_t bkGetTotBlks(dsmContext* ctx) {
  dbcontext* e = bkDb(ctx);
  if (!e || !e->pbkAreas) return 0;
  int64_t sum = 0;
  for (int32_t n = 1; n < e->pbkAreas->slots; ++n) {
    const bkAreaDesc* a = e->pbkAreas->areas[n];
    if (!a || a->areaType != DSMAREA_TYPE_DATA || a->numExtents == 0) continue;
    uint8_t* block = nullptr;
    const QP q = bmLocateBuffer2(ctx, n, BK_AREA_OBJBLOCK << a->recbits, BM_SHARE, &block, nullptr,
                                 nullptr);
    if (!q) continue;
    // The header size comes from disk: one that leaves no room for the
    // body would read the total from past the block.
    sum += bkObjBodyChecked(ctx, a, block, "object block")->totalBlocks;
    bmReleaseBuffer(ctx, q);
  }
  return sum;
}

}  // namespace dak
