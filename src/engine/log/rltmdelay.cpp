// Delayed commit (-Mf seconds, dbshm::tmEndDelay): a commit returns as soon
// as its end note is in the log buffers; the first such commit starts a
// clock per log (BI, and the journal with after-imaging on), and
// tmchkdelay flushes both logs once a clock is older than the delay. This
// process has no periodic work to run it: every transaction's start and
// every delayed commit run the check, and the clean close flushes the whole
// log. A flush by other means stops its clock (tmdidflsh). The clocks live
// in the transaction table's header.
#include <ctime>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/env/latch.h"
#include "engine/log/rlbi.h"
#include "engine/log/rlnote.h"
#include "engine/log/rltm.h"

namespace dak {

namespace {
int32_t wallClock() { return static_cast<int32_t>(std::time(nullptr)); }

int32_t delayOf(dsmContext* ctx) {
  const dbshm* pub = ctx->pdbcontext ? ctx->pdbcontext->pdbpub : nullptr;
  return pub && pub->tmEndDelay > 0 ? pub->tmEndDelay : 0;  // -1: not given
}
}  // namespace

int32_t (*tmClock)() = wallClock;

void tmstrtdelay(dsmContext* ctx, int32_t now) {
  tmtbl* t = tmTable(ctx);
  if (!t || delayOf(ctx) == 0) return;
  latlatch(ctx, MTL_TXT);
  if (t->biDelayTime == 0) t->biDelayTime = now;
  if (t->aiDelayTime == 0 && rlaiqon(ctx)) t->aiDelayTime = now;
  latunlatch(ctx, MTL_TXT);
}

int tmdoflsh(dsmContext* ctx, int32_t now) {
  const tmtbl* t = tmTable(ctx);
  if (!t) return 0;
  const int32_t delay = delayOf(ctx);
  // The clock's age modulo 2^32, right across January 2038 where the
  // signed reading turns negative. A clock that reads earlier than the
  // start was set back: the commits waiting on it are flushed now rather
  // than when the clock comes back to where it was.
  const auto due = [&](int32_t since) {
    const int32_t age = rlSerialAhead(static_cast<uint32_t>(now), static_cast<uint32_t>(since));
    return age < 0 || age >= delay;
  };
  if (t->biDelayTime != 0) return due(t->biDelayTime) ? 1 : 0;
  return t->aiDelayTime != 0 && due(t->aiDelayTime) ? 1 : 0;
}

void tmflsh(dsmContext* ctx) {
  tmtbl* t = tmTable(ctx);
  latlatch(ctx, MTL_MTX);
  rlbiflsh(ctx, -1);
  // STANDIN: the after-image journal is not built; a journal to flush (an open after-image control) ends the process (17260)
  if (ctx->pdbcontext->paictl) rlStandinReached(ctx, "rlaiflsh");
  if (t) t->biDelayTime = t->aiDelayTime = 0;
  latunlatch(ctx, MTL_MTX);
}

void tmchkdelay(dsmContext* ctx, int stop) {
  tmtbl* t = tmTable(ctx);
  if (!t) return;
  const bool waiting = t->biDelayTime != 0 || t->aiDelayTime != 0;
  // Switching the delay off flushes what waits for it: no later pass would.
  if (waiting && (stop || tmdoflsh(ctx, tmClock()))) tmflsh(ctx);
  if (stop && ctx->pdbcontext->pdbpub) ctx->pdbcontext->pdbpub->tmEndDelay = 0;
}

void tmdidflsh(dsmContext* ctx, int which) {
  tmtbl* t = tmTable(ctx);
  if (!t) return;
  latlatch(ctx, MTL_TXT);
  if (which == 0) t->aiDelayTime = 0;
  if (which == 2) t->biDelayTime = 0;
  latunlatch(ctx, MTL_TXT);
}

}  // namespace dak
