// Dumps of the before-image control and its buffer ring, printed before the
// ring's inconsistencies end the process and on request.
#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/latch.h"
#include "engine/env/usrctl.h"
#include "engine/log/rlbiint.h"
#include "engine/log/rltm.h"
#include "engine/storage/bmpool.h"

namespace dak {

namespace {

constexpr int kMsgModBuffer = 3817;
constexpr int kMsgOutBuffer = 3818;
constexpr int kMsgCounters = 3819;

long long ll(uint64_t v) { return static_cast<long long>(v); }

}  // namespace

void rldumpchain2(dsmContext* ctx) {
  const bictl* bi = rlBiCtl(ctx);
  if (!bi) return;
  dsmMsgdCallBack(ctx, "%LSTART RL Bi Buffers %d", {int{bi->numBufs}});
  for (const rlbuf* b = bi->qall; b; b = b->qnext) {
    dsmMsgdCallBack(ctx, "%LBi Buffer: %d state %d dpend: %J sdpend: %J dbkey: %j",
                    {b->id, int{b->state}, ll(b->dpend), ll(b->sdpend), static_cast<long long>(b->bk.bt_dbkey)});
    encHexDumper(ctx, reinterpret_cast<const uint8_t*>(b), sizeof(rlbuf), 1);
    if (!b->mem.empty()) encHexDumper(ctx, b->mem.data(), static_cast<int64_t>(b->mem.size()), 1);
  }
  dsmMsgdCallBack(ctx, "%LEND RL Bi Buffers");
}

void rldumpchain(dsmContext* ctx) {
  const bictl* bi = rlBiCtl(ctx);
  if (!bi) return;
  for (const rlbuf* b = bi->modHead; b; b = b->link)
    dsmMsgnCallBack(ctx, kMsgModBuffer, {ll(b->dpend), ll(b->sdpend), static_cast<long long>(b->bk.bt_dbkey)});
  if (const rlbuf* o = bi->outBuf)
    dsmMsgnCallBack(ctx, kMsgOutBuffer, {ll(o->dpend), ll(o->sdpend), static_cast<long long>(o->bk.bt_dbkey)});
  dsmMsgnCallBack(ctx, kMsgCounters, {ll(bi->written), ll(bi->depend)});
}

void rlBiBufsDump(dsmContext* ctx) {
  const bictl* bi = rlBiCtl(ctx);
  if (!bi) return;
  int freeBufs = 0, modBufs = 0;
  for (const rlbuf* b = bi->qfree; b; b = b->link) ++freeBufs;
  for (const rlbuf* b = bi->modHead; b; b = b->link) ++modBufs;
  dsmMsgdCallBack(ctx, "%L%s: Free BI Bufs: %d, Mod bufs: %d", {"rlBiBufsDump", freeBufs, modBufs});
}

void rlStructDump(dsmContext* ctx, int) {
  const bictl* bi = rlBiCtl(ctx);
  if (!bi) return;
  const latHoldUnlessHeld latch(ctx, MTL_BIB);
  const tmtbl* t = tmTable(ctx);
  // The recovery fields are not kept yet: they print as 0. The journal's
  // dump follows once the journal exists.
  dsmMsgdCallBack(ctx, "%LBEGIN RL Control Structure Dump");
  dsmMsgdCallBack(ctx, "%LCluster Data | Bi Blocksize: %l", {bi->blockSize});
  dsmMsgdCallBack(ctx, "%Lrlcurr: %j rlclused: %l curBlk: %j curOfst: %l nxtBlk: %j nxtOfst: %l",
                  {ll(bi->rlcurr), bi->rlclused, ll(bi->curBlk), bi->curOfst, ll(bi->nxtBlk), bi->nxtOfst});
  dsmMsgdCallBack(ctx, "%Lrlctr: %l rlsize: %j left: %j right: %j rlcap: %l bytes: %l lastblk: %j lastOfst: %l",
                  {bi->rlctr, ll(bi->rlsize), ll(bi->left), 0LL, bi->rlcap, bi->bytes, ll(bi->lastblk),
                   bi->lastOfst});
  dsmMsgdCallBack(ctx, "%LRecovery Data");
  dsmMsgdCallBack(ctx, "%LTranTableSize: %l XIDTableSize: %l", {t ? int{t->maxtrn} : 0, 0});
  dsmMsgdCallBack(ctx, "%LRedoBlk: %j RedoOfst: %i ReadBlk: %j ReadOfst: %i PrevBlk: %j blkLog: %i",
                  {0LL, 0, 0LL, 0, ll(bi->PrevBlk), bi->blkLog});
  dsmMsgdCallBack(ctx, "%LCluster Timing");
  dsmMsgdCallBack(ctx, "%LSys: %i base: %i clst: %i", {bi->ring.Sys, bi->ring.base, bi->ring.clst});
  dsmMsgdCallBack(ctx, "%LDependency Control");
  dsmMsgdCallBack(ctx, "%Ldepend: %j written: %j", {ll(bi->depend), ll(bi->written)});
  dsmMsgdCallBack(ctx, "%LBuffer Count: %d Dirty: %d next: %l waiters %l",
                  {int{bi->numBufs}, int{bi->dirty}, bi->outBuf ? bi->outBuf->id : 0,
                   static_cast<long long>(bi->waiters.size())});
  rldumpchain2(ctx);
  dsmMsgdCallBack(ctx, "%LEND RL Control Structure Dump");
}

}  // namespace dak
