// Reading the before-image log (rlbiwrite.h): a block from the ring or the
// BI area (rlbird, rlbiRead) and notes backward from a cursor (rlrdprv and
// the routines it stands on, rdbibkwd and prevbiblk).
//
// Every block a reader takes from disk is checked before a byte of it is
// used: its header size is 24 or 128 and its used bytes lie between the
// header and the block end, so that no copy leaves the block.
#include <algorithm>
#include <cstring>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/env/latch.h"
#include "engine/log/rlbiint.h"
#include "engine/log/rlnote.h"
#include "engine/storage/bkarea.h"
#include "runtime/byteorder.h"

namespace dak {

namespace {

constexpr int kMsgReadLength = 865;
constexpr int kMsgOutside = 866;
constexpr int kMsgReadNote = 867;
constexpr int kMsgUnsound = 3831;
constexpr int kMsgCounterOrder = 868;
constexpr int kMsgNewer = 11730;
constexpr int kMsgVersion = 11731;
constexpr int kMsgNoRow = 17263;

// A run's bytes: one transfer instead of several costs less than the
// copies it brings, up to about here.
constexpr size_t kRunBytes = 64 * 1024;

// Block `n` of the BI area through `bk` (bt_pblk set) by `step` (bkRead,
// or bkReadRunBlock for a block a run brought in), with the log's latch
// freed meanwhile; counted as one read of the log. The block layer's answer.
int blockStep(dsmContext* ctx, bictl* bi, bktbl* bk, uint64_t n, int (*step)(dsmContext*, bktbl*, int)) {
  bk->bt_dbkey = static_cast<DBKEY>(n);
  bk->bt_qftbl = nullptr;
  bk->bt_flags &= static_cast<uint8_t>(~BK_CHANGED);
  int saved = 0;
  latfrlatch(ctx, MTL_BIB, &saved);
  const int rc = step(ctx, bk, 0);
  latrelatch(ctx, MTL_BIB, saved);
  ++bi->stats.reads;
  return rc;
}

// Reads block `n` into `b` from the BI area: true when the block layer
// handed it over for use.
bool readInto(dsmContext* ctx, bictl* bi, rlbuf* b, uint64_t n) {
  if (blockStep(ctx, bi, &b->bk, n, bkRead) != 0) {
    b->bk.bt_dbkey = -1;
    return false;
  }
  return true;
}

// A ring buffer that holds block `n`, waiting while a modified one is
// being written; null when none does.
const uint8_t* inRing(dsmContext* ctx, bictl* bi, uint64_t n) {
  const DBKEY k = static_cast<DBKEY>(n);
  if (bi->readBuf && bi->readBuf->bk.bt_dbkey == k) return bi->readBuf->mem.data();
  if (bi->outBuf && bi->outBuf->bk.bt_dbkey == k) return bi->outBuf->mem.data();
  for (rlbuf* m = bi->modHead; m; m = m->link) {
    if (m->bk.bt_dbkey != k) continue;
    while (m->io == RLIO_DIRECT) rlbiwait(ctx, n, 0);
    return m->mem.data();
  }
  return nullptr;
}

size_t runBlocks(size_t blockSize) { return std::max<size_t>(kRunBytes / blockSize, 1); }

// Hands over block `block` of the run after bkRead's checks, the first
// time it is asked for.
const uint8_t* runBlock(dsmContext* ctx, bictl* bi, uint64_t block, rlReadRun* run) {
  uint8_t* b = run->mem + (block - run->first) * static_cast<uint64_t>(bi->blockSize);
  if (run->checked == static_cast<int64_t>(block)) return b;
  run->bk.bt_pblk = b;
  const int rc = blockStep(ctx, bi, &run->bk, block, bkReadRunBlock);
  run->checked = rc == 0 ? static_cast<int64_t>(block) : -1;
  return rc == 0 ? b : nullptr;
}

bool soundHeader(const bictl* bi, const uint8_t* b) {
  const int32_t hs = rlbiGet16(b, RLBH_HDRSIZE);
  const int32_t used = rlbiGet16(b, RLBH_USED);
  return (hs == RLBI_HDR || hs == RLBI_CLHDR) && used >= hs && used <= bi->blockSize;
}

// The block before `block` in the log: 1, 0 at the log's start, or a
// negated message number. Inside a cluster it is block - 1; from a
// cluster's first block it is the last block that the previous cluster of
// the ring wrote with its counter.
int prevbiblk(dsmContext* ctx, bictl* bi, uint64_t* block, rlBiCursor* c) {
  if (*block == bi->left) return 0;  // the oldest cluster's first block
  const uint64_t per = static_cast<uint64_t>(bi->clusterBlocks);
  if (*block % per != 0) {
    *block -= 1;
    return 1;
  }
  const uint8_t* h = rlbiRead(ctx, *block, c);
  if (!h) return -kMsgReadNote;
  int32_t ctr;
  uint64_t prev;
  std::memcpy(&ctr, h + RLBH_CTR, 4);
  std::memcpy(&prev, h + RLCH_PREV, 8);
  if (ctr == RLCH_OPENING) ctr = bi->rlctr;  // the cluster being opened
  // A link that leaves the log, or lands inside a cluster, was damaged:
  // the block it names is the one reported.
  if (prev >= bi->rlsize || prev % per != 0) {
    c->stepOutside = prev;
    return -kMsgOutside;
  }
  const uint8_t* p = rlbiRead(ctx, prev, c);
  if (!p) return -kMsgReadNote;
  int32_t pctr;
  std::memcpy(&pctr, p + RLBH_CTR, 4);
  // A previous cluster never used, or never opened to the end, holds no
  // note of this log: the log starts here.
  if (pctr == 0 || pctr == RLCH_OPENING) return 0;
  if (pctr >= ctr) {
    const dbshm* pub = ctx->pdbcontext ? ctx->pdbcontext->pdbpub : nullptr;
    dsmMsgdCallBack(ctx, "%Bnewctr: %d, savectr: %d, cutsor Type: %d, mux: %d",
                    {pctr, ctr, int(c ? c->flags : 0), pub ? pub->mux : 0});
    c->stepCtr = pctr;
    return -kMsgCounterOrder;
  }
  for (uint64_t b = prev + per; b-- > prev;) {
    const uint8_t* q = rlbiRead(ctx, b, c);
    if (!q) return -kMsgReadNote;
    int32_t qctr;
    std::memcpy(&qctr, q + RLBH_CTR, 4);
    if (qctr == pctr || b == prev) {
      *block = b;
      return 1;
    }
  }
  return 0;
}

// Copies the `n` bytes that end at the cursor into `dst`, moving the cursor
// before them: 1, 0 at the start of the log, or a negated message number.
int rdbibkwd(dsmContext* ctx, bictl* bi, rlBiCursor* c, uint8_t* dst, uint32_t n, bool lengthWord) {
  while (n > 0) {
    if (c->block >= bi->rlsize) {
      c->stepOutside = c->block;
      return -kMsgOutside;
    }
    const uint8_t* b = rlbiRead(ctx, c->block, c);
    if (!b) return -(lengthWord ? kMsgReadLength : kMsgReadNote);
    if (!soundHeader(bi, b)) return -kMsgUnsound;
    const int32_t hs = rlbiGet16(b, RLBH_HDRSIZE);
    if (c->offset > bi->blockSize) return -kMsgUnsound;
    if (c->offset <= hs) {
      uint64_t prev = c->block;
      if (const int moved = prevbiblk(ctx, bi, &prev, c); moved <= 0) return moved;
      const uint8_t* p = rlbiRead(ctx, prev, c);
      if (!p) return -(lengthWord ? kMsgReadLength : kMsgReadNote);
      if (!soundHeader(bi, p)) return -kMsgUnsound;
      c->block = prev;
      // A length word ends where the block's notes end; a note body that
      // continues into the next block fills this one to its end.
      c->offset = lengthWord ? rlbiGet16(p, RLBH_USED) : bi->blockSize;
      continue;
    }
    const uint32_t take = std::min<uint32_t>(n, static_cast<uint32_t>(c->offset - hs));
    c->offset -= static_cast<int32_t>(take);
    n -= take;
    std::memcpy(dst + n, b + c->offset, take);
  }
  return 1;
}

}  // namespace

const uint8_t* rlbird(dsmContext* ctx, uint64_t block) {
  bictl* bi = rlBiCtl(ctx);
  if (static_cast<int64_t>(block) < 0) rlbiFatal(ctx, kMsgOutside, {static_cast<long long>(block)});
  if (const uint8_t* p = inRing(ctx, bi, block)) return p;
  if (!readInto(ctx, bi, bi->readBuf, block)) return nullptr;
  return bi->readBuf->mem.data();
}

void rlBackWalkDamaged(dsmContext* ctx, const std::vector<uint8_t>& note, uint64_t block) {
  rlStructDump(ctx, 0);
  rlbiFatal(ctx, kMsgUnsound, {static_cast<long long>(note.size() + RL_FRAME_EXTRA), static_cast<long long>(block)});
}

void rlBackWalkCount(dsmContext* ctx, rlBackWalk* w, const std::vector<uint8_t>& note, const rlBiCursor& c) {
  const uint64_t framed = note.size() + RL_FRAME_EXTRA;
  if (framed > w->left) rlBackWalkDamaged(ctx, note, c.block);
  w->left -= framed;
}

namespace {
// The counter of the cluster use a log block was written in.
int32_t useOf(const bictl* bi, const uint8_t* block) {
  const int32_t ctr = rlbiGet32(block, RLBH_CTR);
  return ctr == RLCH_OPENING ? bi->rlctr : ctr;
}

// Whether `block`, `offset` lies before the position `at` in the log, at
// a place where a note can end: from the block's header size (its notes'
// start, the end of the block before) to its used bytes. An offset inside
// the header would send the read back on from the block before, passing
// over every note the block holds.
bool before(dsmContext* ctx, const rlBiCursor& at, uint64_t block, int64_t offset, rlBiCursor* c) {
  const bictl* bi = rlBiCtl(ctx);
  if (block >= bi->rlsize || offset < 0 || offset > bi->blockSize) return false;
  const uint8_t* b = rlbiRead(ctx, block, c);
  if (!b || !soundHeader(bi, b)) return false;
  if (offset < rlbiGet16(b, RLBH_HDRSIZE) || offset > rlbiGet16(b, RLBH_USED)) return false;
  // The same block is the same cluster and use.
  if (block == at.block) return offset <= at.offset;
  const int32_t use = useOf(bi, b);
  const uint8_t* a = rlbiRead(ctx, at.block, c);
  if (!a) return false;
  const int32_t atUse = useOf(bi, a);
  if (use != atUse) return use < atUse;
  const uint64_t per = static_cast<uint64_t>(bi->clusterBlocks);
  if (block / per != at.block / per) return false;
  return block < at.block;
}
}  // namespace

void rlBackWalkJumpCheck(dsmContext* ctx, const rlBiCursor& at, uint64_t block, int64_t offset,
                         const std::vector<uint8_t>& note, rlBiCursor* c) {
  if (!before(ctx, at, block, offset, c)) rlBackWalkDamaged(ctx, note, at.block);
}

const uint8_t* rlbiRead(dsmContext* ctx, uint64_t block, rlBiCursor* c) {
  return rlbiReadWith(ctx, rlBiCtl(ctx), block, c);
}

const uint8_t* rlbiReadAhead(dsmContext* ctx, bictl* bi, uint64_t block, uint64_t end, rlReadRun* run) {
  if (static_cast<int64_t>(block) < 0) rlbiFatal(ctx, kMsgOutside, {static_cast<long long>(block)});
  if (const uint8_t* p = inRing(ctx, bi, block)) return p;
  if (run->count > 0 && block >= run->first && block - run->first < static_cast<uint64_t>(run->count))
    return runBlock(ctx, bi, block, run);
  const size_t bs = static_cast<size_t>(bi->blockSize);
  if (!run->mem) {
    run->raw = std::make_unique<uint8_t[]>(runBlocks(bs) * bs + 4096);
    const uintptr_t at = (reinterpret_cast<uintptr_t>(run->raw.get()) + 4095) & ~uintptr_t{4095};
    run->mem = reinterpret_cast<uint8_t*>(at);
    run->bk.bt_area = DSMAREA_BI;
    run->bk.bt_ftype = BKBI;
  }
  run->count = 0;
  run->checked = -1;
  const uint64_t want = end > block ? std::min<uint64_t>(end - block, runBlocks(bs)) : 1;
  run->bk.bt_pblk = run->mem;
  run->bk.bt_dbkey = static_cast<DBKEY>(block);
  run->bk.bt_qftbl = nullptr;
  run->bk.bt_flags &= static_cast<uint8_t>(~BK_CHANGED);
  int saved = 0;
  latfrlatch(ctx, MTL_BIB, &saved);
  const int got = bkReadRun(ctx, &run->bk, static_cast<int>(want));
  latrelatch(ctx, MTL_BIB, saved);
  if (got > 0) {
    run->first = block;
    run->count = got;
    return runBlock(ctx, bi, block, run);
  }
  // No run (one block wanted, or the transfer came short): the block alone,
  // as any reader reads it.
  if (blockStep(ctx, bi, &run->bk, block, bkRead) != 0) return nullptr;
  run->first = block;
  run->count = 1;
  run->checked = static_cast<int64_t>(block);
  return run->mem;
}

const uint8_t* rlbiReadWith(dsmContext* ctx, bictl* bi, uint64_t block, rlBiCursor* c) {
  if (static_cast<int64_t>(block) < 0) rlbiFatal(ctx, kMsgOutside, {static_cast<long long>(block)});
  if (const uint8_t* p = inRing(ctx, bi, block)) return p;
  if (c && (c->flags & RLCUR_PRIVATE) && (c->flags & RLCUR_SHAREDREAD)) {
    // A long backward scan keeps to its own buffer instead of evicting the
    // shared read buffer at every block.
    if (!c->priv) {
      c->priv = std::make_shared<rlbuf>();
      c->priv->mem.assign(static_cast<size_t>(bi->blockSize), 0);
      c->priv->bk.bt_pblk = c->priv->mem.data();
      c->priv->bk.bt_area = DSMAREA_BI;
      c->priv->bk.bt_ftype = BKBI;
      c->priv->bk.bt_dbkey = -1;
    }
    c->flags |= RLCUR_OWNBUF;
    if (c->priv->bk.bt_dbkey == static_cast<DBKEY>(block)) return c->priv->mem.data();
    if (!readInto(ctx, bi, c->priv.get(), block)) return nullptr;
    return c->priv->mem.data();
  }
  if (c && (c->flags & RLCUR_PRIVATE)) c->flags |= RLCUR_SHAREDREAD;
  if (!readInto(ctx, bi, bi->readBuf, block)) return nullptr;
  return bi->readBuf->mem.data();
}

void rlsetCursor(dsmContext*, rlBiCursor* c, uint64_t block, int32_t offset) {
  c->block = block;
  c->offset = offset;
}

void rlinitp(dsmContext* ctx, rlBiCursor* c, uint64_t block, int32_t offset) {
  *c = rlBiCursor{};
  rlsetCursor(ctx, c, block, offset);
}

rlBiCursor rlBiEnd(dsmContext* ctx) {
  rlBiCursor c;
  if (bictl* bi = rlBiCtl(ctx)) rlinitp(ctx, &c, bi->curBlk, bi->curOfst);
  return c;
}

int rlBiReadPrev(dsmContext* ctx, rlBiCursor* cursor, std::vector<uint8_t>* out) {
  bictl* bi = rlBiCtl(ctx);
  if (!bi) return 0;
  rlBiCursor& c = *cursor;
  const uint64_t startBlock = c.block;
  const int32_t startOffset = c.offset;
  c.stepBlock = startBlock;
  c.stepOffset = startOffset;
  c.stepCtr = bi->rlctr;
  auto restore = [&](int rc) {
    c.block = startBlock;
    c.offset = startOffset;
    return rc;
  };
  // 1. The length word that ends the note.
  uint8_t len[2];
  c.flags |= RLCUR_LENGTH;
  int rc = rdbibkwd(ctx, bi, &c, len, 2, true);
  c.flags &= static_cast<uint8_t>(~RLCUR_LENGTH);
  if (rc <= 0) return restore(rc);
  // 2.
  const int32_t total = static_cast<uint16_t>(xct(len));
  c.len = total - 4;
  if (total < int32_t(RL_MIN_TOTAL) || total > int32_t(RL_MAX_TOTAL)) return restore(-kMsgUnsound);
  // 3. The note with its leading length word.
  out->assign(static_cast<size_t>(total - 2), 0);
  rc = rdbibkwd(ctx, bi, &c, out->data(), static_cast<uint32_t>(total - 2), false);
  if (rc == 0) return restore(-kMsgUnsound);  // the log began inside the note
  if (rc < 0) return restore(rc);
  if (static_cast<uint16_t>(xct(out->data())) != total) return restore(-kMsgUnsound);
  out->erase(out->begin(), out->begin() + 2);
  // A fixed length that does not hold the header, or runs past the note,
  // was damaged: the undo would take the bytes past it for the data.
  if (const size_t fixed = (*out)[RLN_LEN]; out->size() < RL_HDR_SIZE || fixed < RL_HDR_SIZE || fixed > out->size())
    return restore(-kMsgUnsound);
  // 4. A code without a row is damage, as the forward reader takes it:
  // the backout would look its functions up past the table's end.
  c.direction = 2;
  const uint8_t code = (*out)[RLN_CODE];
  if (code >= RL_ROWS) return -kMsgNoRow;
  if (out->size() > RLN_VERSION && (*out)[RLN_VERSION] > prldisp[code].maxVersion) {
    return -kMsgVersion;
  }
  return 1;
}

int rlrdprv(dsmContext* ctx, rlBiCursor* cursor, std::vector<uint8_t>* out) {
  const uint64_t block = cursor->block;
  const int rc = rlBiReadPrev(ctx, cursor, out);
  if (rc >= 0) return rc;
  rlStructDump(ctx, 0);  // what the log looked like, before the end
  if (-rc == kMsgVersion) {
    const std::vector<uint8_t>& n = *out;
    dsmMsgnCallBack(ctx, kMsgNewer, {static_cast<long long>(block), cursor->stepOffset - 1});
    rlbiFatal(ctx, kMsgVersion, {"rlrdprv:", int(n[RLN_CODE]), int(n[RLN_VERSION]), int(prldisp[n[RLN_CODE]].maxVersion)});
  }
  if (-rc == kMsgNoRow) rlbiFatal(ctx, kMsgNoRow, {int((*out)[RLN_CODE])});
  if (-rc == kMsgCounterOrder) rlbiFatal(ctx, kMsgCounterOrder, {static_cast<long long>(block), cursor->stepCtr});
  if (-rc == kMsgUnsound) rlbiFatal(ctx, kMsgUnsound, {cursor->len + 4, static_cast<long long>(block)});
  if (-rc == kMsgOutside) rlbiFatal(ctx, kMsgOutside, {static_cast<long long>(cursor->stepOutside)});
  rlbiFatal(ctx, -rc, {static_cast<long long>(block)});
}

}  // namespace dak
