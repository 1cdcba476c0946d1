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
constexpr int kMsgNewer = 11730;
constexpr int kMsgVersion = 11731;

// Reads block `n` into `b` from the BI area: true when the block layer
// handed it over for use.
bool readInto(dsmContext* ctx, bictl* bi, rlbuf* b, uint64_t n) {
  b->bk.bt_dbkey = static_cast<DBKEY>(n);
  b->bk.bt_qftbl = nullptr;
  b->bk.bt_flags &= static_cast<uint8_t>(~BK_CHANGED);
  int saved = 0;
  latfrlatch(ctx, MTL_BIB, &saved);
  const int rc = bkRead(ctx, &b->bk, 0);
  latrelatch(ctx, MTL_BIB, saved);
  ++bi->stats.reads;
  if (rc != 0) {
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

bool soundHeader(const bictl* bi, const uint8_t* b) {
  const int32_t hs = rlbiGet16(b, RLBH_HDRSIZE);
  const int32_t used = rlbiGet16(b, RLBH_USED);
  return (hs == RLBI_HDR || hs == RLBI_CLHDR) && used >= hs && used <= bi->blockSize;
}

// The block before `block` in the log, or false at the log's start.
bool prevbiblk(dsmContext* ctx, bictl* bi, uint64_t* block) {
  if (*block == bi->left) return false;  // the oldest cluster's first block
  if (*block == bi->rlcurr) {
    // STANDIN: the cluster ring is not built: the log is one cluster, and
    // stepping back into an earlier cluster (through the cluster header's
    // link) is not possible yet.
    rlStandinReached(ctx, "prevbiblk");
  }
  *block -= 1;
  return true;
}

// Copies the `n` bytes that end at the cursor into `dst`, moving the cursor
// before them: 1, 0 at the start of the log, or a negated message number.
int rdbibkwd(dsmContext* ctx, bictl* bi, rlBiCursor* c, uint8_t* dst, uint32_t n, bool lengthWord) {
  while (n > 0) {
    if (c->block > bi->curBlk || c->block < bi->left) return -kMsgOutside;
    const uint8_t* b = rlbiRead(ctx, c->block, c);
    if (!b) return -(lengthWord ? kMsgReadLength : kMsgReadNote);
    if (!soundHeader(bi, b)) return -kMsgUnsound;
    const int32_t hs = rlbiGet16(b, RLBH_HDRSIZE);
    if (c->offset > bi->blockSize) return -kMsgUnsound;
    if (c->offset <= hs) {
      uint64_t prev = c->block;
      if (!prevbiblk(ctx, bi, &prev)) return 0;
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

const uint8_t* rlbiRead(dsmContext* ctx, uint64_t block, rlBiCursor* c) {
  bictl* bi = rlBiCtl(ctx);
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
  // 4.
  c.direction = 2;
  const uint8_t code = (*out)[RLN_CODE];
  if (code < RL_ROWS && out->size() > RLN_VERSION && (*out)[RLN_VERSION] > prldisp[code].maxVersion) {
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
  if (-rc == kMsgUnsound) rlbiFatal(ctx, kMsgUnsound, {cursor->len + 4, static_cast<long long>(block)});
  rlbiFatal(ctx, -rc, {static_cast<long long>(block)});
}

}  // namespace dak
