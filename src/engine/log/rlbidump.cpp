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

// Visits the buffers of one of the ring's lists, no more than the ring has:
// a longer list runs back into itself (damaged) and is said to be so and
// left there. The dumps run just before a fatal end, which a cycle would
// otherwise turn into a hang. Answers the buffers visited.
template <class Visit>
int walkRing(dsmContext* ctx, const bictl* bi, const rlbuf* head, rlbuf* rlbuf::*next,
             const char* list, Visit&& visit) {
  const int bound = bi->numBufs > 0 ? bi->numBufs : 0;
  int seen = 0;
  for (const rlbuf* b = head; b; b = b->*next) {
    if (seen == bound) {
      dsmMsgdCallBack(ctx, "%LThe BI %s buffer list is damaged: it holds more than the %d buffers of the ring",
                      {list, bound});
      break;
    }
    ++seen;
    visit(b);
  }
  return seen;
}

}  // namespace

void rldumpchain2(dsmContext* ctx) {
  const bictl* bi = rlBiCtl(ctx);
  if (!bi) return;
  dsmMsgdCallBack(ctx, "%LSTART RL Bi Buffers %d", {int{bi->numBufs}});
  walkRing(ctx, bi, bi->qall, &rlbuf::qnext, "all", [&](const rlbuf* b) {
    dsmMsgdCallBack(ctx, "%LBi Buffer: %d state %d dpend: %J sdpend: %J dbkey: %j",
                    {b->id, int{b->state}, ll(b->dpend), ll(b->sdpend), static_cast<long long>(b->bk.bt_dbkey)});
    encHexDumper(ctx, reinterpret_cast<const uint8_t*>(b), sizeof(rlbuf), 1);
    if (!b->mem.empty()) encHexDumper(ctx, b->mem.data(), static_cast<int64_t>(b->mem.size()), 1);
  });
  dsmMsgdCallBack(ctx, "%LEND RL Bi Buffers");
}

void rldumpchain(dsmContext* ctx) {
  const bictl* bi = rlBiCtl(ctx);
  if (!bi) return;
  walkRing(ctx, bi, bi->modHead, &rlbuf::link, "modified", [&](const rlbuf* b) {
    dsmMsgnCallBack(ctx, kMsgModBuffer, {ll(b->dpend), ll(b->sdpend), static_cast<long long>(b->bk.bt_dbkey)});
  });
  if (const rlbuf* o = bi->outBuf)
    dsmMsgnCallBack(ctx, kMsgOutBuffer, {ll(o->dpend), ll(o->sdpend), static_cast<long long>(o->bk.bt_dbkey)});
  dsmMsgnCallBack(ctx, kMsgCounters, {ll(bi->written), ll(bi->depend)});
}

void rlBiBufsDump(dsmContext* ctx) {
  const bictl* bi = rlBiCtl(ctx);
  if (!bi) return;
  const int freeBufs = walkRing(ctx, bi, bi->qfree, &rlbuf::link, "free", [](const rlbuf*) {});
  const int modBufs = walkRing(ctx, bi, bi->modHead, &rlbuf::link, "modified", [](const rlbuf*) {});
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
