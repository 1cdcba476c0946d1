// Appending notes to the before-image log (rlbiwrite.h): framing into the
// output buffer's block, the block switch and the positions each note
// leaves behind.
#include "engine/log/rlbiwrite.h"

#include <cassert>
#include <cstring>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/env/usrctl.h"
#include "engine/log/rlbiint.h"
#include "engine/log/rlcluster.h"
#include "engine/log/rlnote.h"
#include "engine/log/rlnotetrace.h"
#include "engine/storage/mstrblk_format.h"
#include "runtime/byteorder.h"

namespace dak {

namespace {

constexpr int kMsgTotal = 3820;
constexpr int kMsgClusterEnd = 3829;
constexpr int kMsgPiece = 3830;

// Waits while the output buffer has a write of any kind in flight.
void waitOutIdle(dsmContext* ctx, bictl* bi) {
  while (bi->outBuf->io != RLIO_IDLE) rlbiwait(ctx, static_cast<uint64_t>(bi->outBuf->bk.bt_dbkey), 0);
}

// Counts a buffer in `dirty` only when its modified bit goes from clear to set, so repeated
// appends to one block count once. The header's used bytes are stored on every call, because each
// append moves `curOfst`.
void markModified(bictl* bi) {
  rlbuf* o = bi->outBuf;
  if (!(o->bk.bt_flags & BK_CHANGED)) {
    o->bk.bt_flags |= BK_CHANGED;
    ++bi->dirty;
  }
  rlbiPut16(o->mem.data(), RLBH_USED, bi->curOfst);
}

}  // namespace

// The shutdown flags are raised before the message call, because that call does not return.
[[noreturn]] void rlbiFatal(dsmContext* ctx, int number, MsgArgs args) {
  if (p_dbshm) p_dbshm->shutdownFlag = 2;
  if (ctx && ctx->pdbcontext && ctx->pdbcontext->pdbpub) ctx->pdbcontext->pdbpub->shutdownFlag = 2;
  dsmFatalMsgnCallBack(ctx, number, args);
}

uint64_t rlGetBlockNum(const uint8_t* block) {
  uint64_t n;
  std::memcpy(&n, block + RLBH_BLOCK, 8);
  return n;
}

void rlPutBlockNum(uint8_t* block, uint64_t n) { std::memcpy(block + RLBH_BLOCK, &n, 8); }

void rlbinext(dsmContext* ctx) {
  bictl* bi = rlBiCtl(ctx);
  rlbuf* o = bi->outBuf;
  rlbiPut16(o->mem.data(), RLBH_USED, bi->curOfst);
  // The two steps give the finished block a counter of its own: from `depend` 10 the old buffer
  // gets 11, `depend` goes on to 12, and the note being written ends with 13 on the new block.
  bi->depend += 1;
  o->dpend = bi->depend;
  bi->depend += 1;
  rlbisched(ctx);
  const uint64_t next = bi->curBlk + 1;
  // With `rlcurr` 8 and 4 blocks per cluster, block 11 is the last and 12 is fatal. Changing
  // clusters is left to rlwrite, which does it before a note is framed.
  if (next >= bi->rlcurr + static_cast<uint64_t>(bi->clusterBlocks)) {
    rlbiFatal(ctx, kMsgClusterEnd, {static_cast<long long>(bi->rlcurr + bi->clusterBlocks), bi->blkLog});
  }
  bi->PrevBlk = bi->curBlk;
  bi->curBlk = next;
  // Fetched again, since rlbisched may have put another buffer in the old one's place.
  o = bi->outBuf;
  o->bk.bt_dbkey = static_cast<DBKEY>(next);
  o->bk.bt_qftbl = nullptr;
  bkaddr(ctx, &o->bk);
  bi->curOfst = RLBI_HDR;
  uint8_t* b = o->mem.data();
  std::memset(b, 0, static_cast<size_t>(bi->blockSize));
  rlPutBlockNum(b, next);
  std::memcpy(b + RLBH_CTR, &bi->rlctr, 4);
  std::memcpy(b + RLBH_VERSION, &RLBI_VERSION, 4);
  rlbiPut16(b, RLBH_HDRSIZE, RLBI_HDR);
  rlbiPut16(b, RLBH_USED, RLBI_HDR);
}

// With 8192-byte blocks and `curOfst` 8190, 5 bytes go out as 2, then a block switch, then 3 from
// offset 24, leaving `curOfst` at 27.
void rlbimv(dsmContext* ctx, const uint8_t* p, uint32_t n) {
  bictl* bi = rlBiCtl(ctx);
  waitOutIdle(ctx, bi);
  while (n > 0) {
    // The switch waits until another byte is due, so an exactly full block stays current and
    // `curOfst - 1` is still the last byte written.
    if (bi->curOfst >= bi->blockSize) rlbinext(ctx);
    const int32_t room = bi->blockSize - bi->curOfst;
    const int32_t piece = static_cast<int32_t>(n) < room ? static_cast<int32_t>(n) : room;
    if (piece <= 0) rlbiFatal(ctx, kMsgPiece, {piece, bi->curOfst});
    std::memcpy(bi->outBuf->mem.data() + bi->curOfst, p, static_cast<size_t>(piece));
    bi->curOfst += piece;
    markModified(bi);
    p += piece;
    n -= static_cast<uint32_t>(piece);
  }
}

uint64_t rlwrite(dsmContext* ctx, const uint8_t* note, uint32_t dlen, const uint8_t* data) {
  bictl* bi = rlBiCtl(ctx);
  // 1. A copy in flight does not stop the append; a direct write does.
  while (bi->outBuf->io == RLIO_DIRECT) rlbiwait(ctx, static_cast<uint64_t>(bi->outBuf->bk.bt_dbkey), 0);
  // 2.
  const uint32_t fixed = rlNoteLen(note);
  // The total counts both length words, and is summed in 64 bits so that a huge `dlen` cannot wrap
  // past the range check.
  const uint64_t total = uint64_t(fixed) + dlen + RL_FRAME_EXTRA;
  if (total > RL_MAX_TOTAL || total < RL_MIN_TOTAL || fixed < RL_HDR_SIZE) {
    rlStructDump(ctx, 0);
    rlbiFatal(ctx, kMsgTotal, {int(rlNoteCode(note)), static_cast<long long>(total)});
  }
  // 3.
  ++bi->stats.notes;
  bi->stats.bytes += static_cast<int64_t>(total);
  // 4. Cluster fit. With after-image extents in use the last 80 bytes of a
  // cluster are kept for the extent note that a switch writes.
  const MSTRBLK* mb = ctx->pdbcontext ? ctx->pdbcontext->pmstrblk : nullptr;
  const int32_t cap = mb && mb->mb_aibusy_extent && rlNoteCode(note) != RL_AIEXT_CODE ? bi->rlcap - 80 : bi->rlcap;
  // Must come before the first byte is placed: the switch changes the current block and offset,
  // and a note may not span two clusters.
  if (bi->rlclused + static_cast<int64_t>(total) > cap) {
    rlclcls(ctx, 0);
    rlclnxt(ctx);
  }
  if (rlNoteTraceFn hook = rlNoteTrace()) hook(ctx, note, fixed);
  // 7.
  bi->rlclused += static_cast<int32_t>(total);
  uint8_t len[2];
  sct(len, static_cast<int32_t>(total));
  // A note that ends exactly at the block's end still takes this path.
  if (bi->curOfst + static_cast<int64_t>(total) <= bi->blockSize) {
    uint8_t* b = bi->outBuf->mem.data() + bi->curOfst;
    std::memcpy(b, len, 2);
    std::memcpy(b + 2, note, fixed);
    if (dlen) std::memcpy(b + 2 + fixed, data, dlen);
    // The length is repeated after the note so that a backward reader can find where it starts.
    std::memcpy(b + 2 + fixed + dlen, len, 2);
    bi->curOfst += static_cast<int32_t>(total);
    markModified(bi);
  } else {
    // Even a length word may be split between two blocks.
    rlbimv(ctx, len, 2);
    rlbimv(ctx, note, fixed);
    if (dlen) rlbimv(ctx, data, dlen);
    rlbimv(ctx, len, 2);
  }
  // 8.
  bi->depend += 1;
  bi->outBuf->dpend = bi->depend;
  bi->nxtBlk = bi->curBlk;
  bi->nxtOfst = bi->curOfst;
  bi->lastblk = bi->curBlk;
  bi->lastOfst = bi->curOfst - 1;
  if (usrctl* u = ctx->pusrctl) {
    // Only chained notes move the user's last position, while the counter below follows every
    // note.
    if (rlNoteFlags(note) & RL_LOGBI) {
      u->uc_lastBlock = bi->lastblk;
      u->uc_lastOffset = bi->lastOfst;
    }
    u->uc_lastBiCtr = bi->depend;
  }
  assert(bi->curOfst <= bi->blockSize);
  return bi->depend;
}

}  // namespace dak
