// Appending notes to the before-image log (rlbiwrite.h): framing, the
// block switch and the positions each note leaves behind.
#include "engine/log/rlbiwrite.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/env/usrctl.h"
#include "engine/log/rlnote.h"
#include "engine/log/rlnotetrace.h"
#include "runtime/byteorder.h"

namespace dak {

namespace {

// STANDIN: the log's blocks live in this process's memory, one control per
// engine context; there is no BI file, buffer ring, writer or flush to disk
// yet, and moving to the next cluster is fatal (17260).
std::map<const void*, std::unique_ptr<bictl>>& registry() {
  static std::map<const void*, std::unique_ptr<bictl>> r;
  return r;
}

uint8_t* blockAt(bictl* bi, uint64_t n) {
  return bi->store.data() + (n - 1) * static_cast<uint64_t>(bi->blockSize);
}

void setUsed(bictl* bi) {
  const uint16_t used = static_cast<uint16_t>(bi->curOfst);
  std::memcpy(blockAt(bi, bi->curBlk) + 18, &used, 2);
}

void formatBlock(bictl* bi, uint64_t n, int32_t headerSize) {
  uint8_t* b = blockAt(bi, n);
  std::memset(b, 0, static_cast<size_t>(bi->blockSize));
  std::memcpy(b, &n, 8);
  std::memcpy(b + 8, &bi->rlctr, 4);
  std::memcpy(b + 12, &RLBI_VERSION, 4);
  const uint16_t hs = static_cast<uint16_t>(headerSize);
  std::memcpy(b + 16, &hs, 2);
  std::memcpy(b + 18, &hs, 2);
}

[[noreturn]] void biFatal(dsmContext* ctx, int number, MsgArgs args) {
  if (p_dbshm) p_dbshm->shutdownFlag = 2;
  if (ctx && ctx->pdbcontext && ctx->pdbcontext->pdbpub) ctx->pdbcontext->pdbpub->shutdownFlag = 2;
  dsmFatalMsgnCallBack(ctx, number, args);
}

// Finishes the current block and starts the next one of the cluster.
void rlbinext(dsmContext* ctx, bictl* bi) {
  setUsed(bi);
  bi->depend += 2;
  const uint64_t next = bi->curBlk + 1;
  if (next >= bi->rlcurr + static_cast<uint64_t>(bi->clusterBlocks)) {
    rlStandinReached(ctx, "rlclnxt");
  }
  bi->PrevBlk = bi->curBlk;
  bi->curBlk = next;
  bi->curOfst = RLBI_HDR;
  formatBlock(bi, next, RLBI_HDR);
}

// Appends bytes across block boundaries.
void rlbimv(dsmContext* ctx, bictl* bi, const uint8_t* p, uint32_t n) {
  while (n > 0) {
    if (bi->curOfst >= bi->blockSize) rlbinext(ctx, bi);
    const int32_t room = bi->blockSize - bi->curOfst;
    const int32_t piece = static_cast<int32_t>(n) < room ? static_cast<int32_t>(n) : room;
    if (piece <= 0) biFatal(ctx, 3830, {piece, bi->curOfst});
    std::memcpy(blockAt(bi, bi->curBlk) + bi->curOfst, p, static_cast<size_t>(piece));
    bi->curOfst += piece;
    setUsed(bi);
    p += piece;
    n -= static_cast<uint32_t>(piece);
  }
}

}  // namespace

bictl* rlBiCtl(dsmContext* ctx) {
  if (!ctx || !ctx->pdbcontext) return nullptr;
  auto it = registry().find(ctx->pdbcontext);
  return it == registry().end() ? nullptr : it->second.get();
}

int rlBiOpenMemory(dsmContext* ctx, int32_t blockSize, int32_t clusterBlocks) {
  if (!ctx || !ctx->pdbcontext || blockSize < 512 || blockSize > 16384 || clusterBlocks < 1) return -1;
  auto bi = std::make_unique<bictl>();
  bi->blockSize = blockSize;
  bi->clusterBlocks = clusterBlocks;
  bi->rlcurr = 1;
  bi->rlctr = 1;
  bi->rlcap = clusterBlocks * (blockSize - RLBI_HDR);
  bi->rlclused = RLBI_CLUSED0;
  bi->curBlk = 1;
  bi->curOfst = RLBI_CLHDR;
  bi->store.assign(static_cast<size_t>(blockSize) * static_cast<size_t>(clusterBlocks), 0);
  formatBlock(bi.get(), 1, RLBI_CLHDR);
  const dbshm* pub = ctx->pdbcontext->pdbpub;
  bi->txe.skipLimit = pub ? pub->txeSkipLimit : 0;
  registry()[ctx->pdbcontext] = std::move(bi);
  return 0;
}

void rlBiCloseMemory(dsmContext* ctx) {
  if (ctx && ctx->pdbcontext) registry().erase(ctx->pdbcontext);
}

const uint8_t* rlBiBlock(dsmContext* ctx, uint64_t block) {
  bictl* bi = rlBiCtl(ctx);
  if (!bi || block < 1 || block > bi->curBlk) return nullptr;
  return blockAt(bi, block);
}

uint64_t rlwrite(dsmContext* ctx, const uint8_t* note, uint32_t dlen, const uint8_t* data) {
  bictl* bi = rlBiCtl(ctx);
  const uint32_t fixed = rlNoteLen(note);
  const uint64_t total = uint64_t(fixed) + dlen + RL_FRAME_EXTRA;
  if (total > RL_MAX_TOTAL || total < RL_MIN_TOTAL || fixed < RL_HDR_SIZE) {
    biFatal(ctx, 3820, {int(rlNoteCode(note)), static_cast<long long>(total)});
  }
  if (bi->rlclused + static_cast<int64_t>(total) > bi->rlcap) rlStandinReached(ctx, "rlclnxt");
  if (rlNoteTraceFn hook = rlNoteTrace()) hook(ctx, note, fixed);
  bi->rlclused += static_cast<int32_t>(total);
  uint8_t len[2];
  sct(len, static_cast<int32_t>(total));
  if (bi->curOfst + static_cast<int64_t>(total) <= bi->blockSize) {
    uint8_t* b = blockAt(bi, bi->curBlk) + bi->curOfst;
    std::memcpy(b, len, 2);
    std::memcpy(b + 2, note, fixed);
    if (dlen) std::memcpy(b + 2 + fixed, data, dlen);
    std::memcpy(b + 2 + fixed + dlen, len, 2);
    bi->curOfst += static_cast<int32_t>(total);
    setUsed(bi);
  } else {
    rlbimv(ctx, bi, len, 2);
    rlbimv(ctx, bi, note, fixed);
    if (dlen) rlbimv(ctx, bi, data, dlen);
    rlbimv(ctx, bi, len, 2);
  }
  bi->depend += 1;
  bi->nxtBlk = bi->curBlk;
  bi->nxtOfst = bi->curOfst;
  bi->lastblk = bi->curBlk;
  bi->lastOfst = bi->curOfst - 1;
  if (usrctl* u = ctx->pusrctl) {
    if (rlNoteFlags(note) & RL_LOGBI) {
      u->uc_lastBlock = bi->lastblk;
      u->uc_lastOffset = bi->lastOfst;
    }
    u->uc_lastBiCtr = bi->depend;
  }
  return bi->depend;
}

namespace {

uint16_t hdrField(const uint8_t* b, size_t at) {
  uint16_t v;
  std::memcpy(&v, b + at, 2);
  return v;
}

// Copies `n` bytes ending at the cursor into `dst`, stepping back over block
// headers to the previous block's used end; false at the start of the log.
bool rdbibkwd(dsmContext* ctx, bictl* bi, rlBiCursor* c, uint8_t* dst, uint32_t n) {
  while (n > 0) {
    if (c->block < 1 || c->block > bi->curBlk) biFatal(ctx, 866, {static_cast<long long>(c->block)});
    const uint8_t* b = blockAt(bi, c->block);
    const int32_t hs = hdrField(b, 16);
    if (c->offset <= hs) {
      if (c->block == bi->rlcurr) return false;  // the log's first block
      --c->block;
      const uint8_t* p = blockAt(bi, c->block);
      c->offset = hdrField(p, 18);
      if (c->offset > bi->blockSize || c->offset < hdrField(p, 16)) biFatal(ctx, 3831, {c->offset, 0});
      continue;
    }
    const uint32_t take = std::min<uint32_t>(n, static_cast<uint32_t>(c->offset - hs));
    c->offset -= static_cast<int32_t>(take);
    n -= take;
    std::memcpy(dst + n, b + c->offset, take);
  }
  return true;
}

}  // namespace

rlBiCursor rlBiEnd(dsmContext* ctx) {
  bictl* bi = rlBiCtl(ctx);
  return bi ? rlBiCursor{bi->curBlk, bi->curOfst} : rlBiCursor{0, 0};
}

int rlrdprv(dsmContext* ctx, rlBiCursor* cursor, std::vector<uint8_t>* out) {
  bictl* bi = rlBiCtl(ctx);
  if (!bi) return 0;
  rlBiCursor c = *cursor;
  uint8_t len[2];
  if (!rdbibkwd(ctx, bi, &c, len, 2)) return 0;
  const int32_t total = static_cast<uint16_t>(xct(len));
  if (total < int32_t(RL_MIN_TOTAL) || total > int32_t(RL_MAX_TOTAL)) {
    biFatal(ctx, 3831, {total, static_cast<long long>(cursor->block)});
  }
  out->assign(static_cast<size_t>(total - 2), 0);
  if (!rdbibkwd(ctx, bi, &c, out->data(), static_cast<uint32_t>(total - 2))) {
    biFatal(ctx, 3831, {total, static_cast<long long>(cursor->block)});
  }
  if (static_cast<uint16_t>(xct(out->data())) != total) {
    biFatal(ctx, 3831, {total, static_cast<long long>(cursor->block)});
  }
  out->erase(out->begin(), out->begin() + 2);
  *cursor = c;
  return 1;
}

}  // namespace dak
