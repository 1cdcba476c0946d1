// The transaction-end lock (rltxe.h): the grant decision, the queue and
// the grant passes that run when a mode is released.
#include "engine/log/rltxe.h"

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/env/latch.h"
#include "engine/env/shmseg.h"
#include "engine/env/usrctl.h"
#include "engine/log/rlbiwrite.h"

namespace dak {

namespace {


// Queue links are QPs, so that every attached process reads the same
// queue whatever address its segments have (a private address is its own QP).
usrctl* slotOf(dsmContext* ctx, uint64_t q) { return static_cast<usrctl*>(shmQPtoP(ctx, q)); }
uint64_t qpOf(dsmContext* ctx, const usrctl* u) { return u ? shmPtoQP(ctx, u) : 0; }
usrctl* nextOf(dsmContext* ctx, const usrctl* u) { return slotOf(ctx, u->uc_qtxeNext); }
void setNext(dsmContext* ctx, usrctl* u, usrctl* n) { u->uc_qtxeNext = qpOf(ctx, n); }
usrctl* headOf(dsmContext* ctx, const rlTXEState* t) { return slotOf(ctx, t->qhead); }

int waitCode(int mode) { return 18 + mode; }

bool integrityOn(dsmContext* ctx) {
  const dbcontext* db = ctx->pdbcontext;
  return db && db->pdbpub && db->pdbpub->integ;
}

[[noreturn]] void shutdownFatal(dsmContext* ctx, int number, MsgArgs args) {
  if (ctx->pdbcontext && ctx->pdbcontext->pdbpub) ctx->pdbcontext->pdbpub->shutdownFlag = 2;
  dsmFatalMsgnCallBack(ctx, number, args);
}

// Records a grant of `mode` to `u` (an upgrade gives up its share).
void grant(rlTXEState* t, usrctl* u, int mode) {
  t->granted[mode]++;
  t->grants[mode]++;
  if (u->uc_txelk == TXE_SHARE) t->granted[TXE_SHARE]--;
  u->uc_txelk = static_cast<uint8_t>(mode);
}

// Unlinks `u` (after `prev`, null at the head) from the queue.
void unlink(dsmContext* ctx, rlTXEState* t, usrctl* prev, usrctl* u) {
  if (prev) prev->uc_qtxeNext = u->uc_qtxeNext; else t->qhead = u->uc_qtxeNext;
  if (t->qtail == qpOf(ctx, u)) t->qtail = qpOf(ctx, prev);
  setNext(ctx, u, nullptr);
}

void wake(dsmContext* ctx, usrctl* u, int mode) { rlTXEWaits.usrWake(ctx, u, waitCode(mode)); }

// Grants a queued request of `u` (after `prev` in the queue) for `mode`.
void grantQueued(dsmContext* ctx, rlTXEState* t, usrctl* prev, usrctl* u, int mode) {
  t->queued[mode]--;
  grant(t, u, mode);
  unlink(ctx, t, prev, u);
  wake(ctx, u, mode);
}

const char* opName(int op) {
  static const char* const names[] = {"Record Create Op", "Record Update Op", "Record Delete Op",
                                      "Key Add Op",       "Key Delete Op",    "Sequence Update Op",
                                      "Misc Op",          "Daksdtrct Add Op"};
  return op >= 0 && op < 8 ? names[op] : "Default Op";
}

int opIndex(int op) { return op >= 0 && op < 8 ? op : 8; }

}  // namespace

rlTXEWaitFns rlTXEWaits{latUsrWait, latUsrWake};
void rlTXEWaitsReset() { rlTXEWaits = {latUsrWait, latUsrWake}; }

rlTXEState* rlTXEStateOf(dsmContext* ctx) {
  const dbcontext* db = ctx ? ctx->pdbcontext : nullptr;
  if (db && db->pdbpub && db->pdbpub->qtxeState)
    return static_cast<rlTXEState*>(shmQPtoP(ctx, db->pdbpub->qtxeState));
  bictl* bi = rlBiCtl(ctx);
  return bi ? &bi->txe : nullptr;
}

void rlTXEFatalMsg(dsmContext* ctx, int mode, int op) {
  dsmFatalMsgnCallBack(ctx, 10344, {mode, opName(op)});
}

int rlTXEgetLock(dsmContext* ctx, rlTXEState* t, usrctl* r, int mode) {
  // Before anything is counted: the counts are indexed by mode, also on
  // the road without crash protection, which grants every request.
  if (mode < TXE_SHARE || mode > TXE_EXCL) dsmFatalMsgnCallBack(ctx, 9390, {mode});
  if (!integrityOn(ctx)) {
    // Granted at once, but counted as any grant: an upgrade gives up its
    // share, or the share count would stay up for good.
    grant(t, r, mode);
    return 0;
  }
  const bool atHead = t->qhead != 0 && t->qhead == qpOf(ctx, r);
  const bool structAdd = r->uc_usertype == USRTYPE_STRUCTADD;
  switch (mode) {
    case TXE_SHARE:
      if (t->granted[TXE_EXCL]) return 1;
      if (!atHead && !structAdd) {
        if (t->queued[TXE_EXCL]) return 1;
        if (t->queued[TXE_COMMIT] && (t->skipLimit == 0 || t->skipCount > t->skipLimit)) return 1;
      }
      t->skipCount = t->queued[TXE_COMMIT] ? t->skipCount + 1 : 0;
      break;
    case TXE_UPDATE:
      if (t->granted[TXE_COMMIT] || t->granted[TXE_EXCL]) return 1;
      if (t->qhead && !atHead && t->skipLimit > 0 && r->uc_txelk != TXE_SHARE && !structAdd) return 1;
      t->skipCount = t->queued[TXE_COMMIT] ? t->skipCount + 5 : 0;
      break;
    case TXE_COMMIT:
      if (t->granted[TXE_UPDATE] || t->granted[TXE_EXCL]) return 1;
      if (t->qhead && !atHead) return 1;
      break;
    case TXE_EXCL:
      for (int m = 1; m <= 4; ++m)
        if (t->granted[m]) return 1;
      if (grantUpgradeRequests(ctx, t) > 0) return 1;
      break;
  }
  grant(t, r, mode);
  return 0;
}

void queForTXE(dsmContext* ctx, rlTXEState* t, usrctl* r, int mode) {
  r->uc_txeReq = static_cast<uint8_t>(mode);
  setNext(ctx, r, nullptr);
  if (t->qtail) setNext(ctx, slotOf(ctx, t->qtail), r); else t->qhead = qpOf(ctx, r);
  t->qtail = qpOf(ctx, r);
  r->uc_wait = static_cast<uint8_t>(waitCode(mode));
}

void rlTXElock(dsmContext* ctx, int mode, int op) {
  dbcontext* db = ctx->pdbcontext;
  rlTXEState* t = rlTXEStateOf(ctx);
  if ((db && db->shmemFlag) || !t) return;
  usrctl* u = ctx->pusrctl;
  if (u->uc_txelk == 0 && u->uc_bufStackDepth > 0) rlTXEFatalMsg(ctx, mode, op);
  if (u->uc_txelk != 0 && !(u->uc_txelk == TXE_SHARE && mode == TXE_UPDATE)) {
    shutdownFatal(ctx, 7153, {mode, int(u->uc_txelk)});
  }
  latlatch(ctx, MTL_TXQ);
  if (mode != TXE_COMMIT) t->requests[opIndex(op)]++;
  if (mode == TXE_UPDATE && u->uc_txelk == TXE_SHARE) t->upgrades++;
  if (rlTXEgetLock(ctx, t, u, mode) == 0) {
    latunlatch(ctx, MTL_TXQ);
    return;
  }
  queForTXE(ctx, t, u, mode);
  t->queued[mode]++;
  if (mode != TXE_COMMIT) t->waits[opIndex(op)]++;
  latunlatch(ctx, MTL_TXQ);
  rlTXEWaits.usrWait(ctx);
  if (u->uc_txelk != mode || t->granted[mode] == 0) shutdownFatal(ctx, 7154, {mode, int(u->uc_txelk)});
}

void rlTXEunlock(dsmContext* ctx) {
  dbcontext* db = ctx->pdbcontext;
  rlTXEState* t = rlTXEStateOf(ctx);
  if ((db && db->shmemFlag) || !t) return;
  usrctl* u = ctx->pusrctl;
  if (u->uc_txelk == 0) dsmFatalMsgnCallBack(ctx, 4556, {});
  latlatch(ctx, MTL_TXQ);
  t->granted[u->uc_txelk]--;
  u->uc_txelk = 0;
  rlTXEgrantLocks(ctx, t);
  latunlatch(ctx, MTL_TXQ);
}

void rlTXEgrantLocks(dsmContext* ctx, rlTXEState* t) {
  int commits = 0;
  while (t->qhead) {
    usrctl* h = headOf(ctx, t);
    const int mode = h->uc_txeReq;
    if (rlTXEgetLock(ctx, t, h, mode) != 0) break;
    unlink(ctx, t, nullptr, h);
    t->queued[mode]--;
    if (mode == TXE_COMMIT) ++commits;
    wake(ctx, h, mode);
  }
  if (commits && t->queued[TXE_COMMIT] == 0) t->skipCount = 0;
  if (!t->qhead) {
    t->qtail = 0;
    return;
  }
  if (!t->granted[TXE_EXCL] && t->granted[TXE_SHARE] && !t->granted[TXE_COMMIT]) {
    grantUpgradeRequests(ctx, t);
  }
  // STANDIN: the shared database block has no online structure-add flag
  // yet, so grantOnlineAdd is never run from here.
  if (commits && (t->queued[TXE_COMMIT] || t->queued[TXE_SHARE]) && t->skipLimit &&
      t->skipCount > t->skipLimit) {
    grantCommitRequests(ctx, t);
    t->skipCount = 0;
  }
}

namespace {

// Whether holding `held` gives what a hold of `mode` asks: the same mode,
// exclusive, or share's guarantee (no exclusive holder) from update or commit.
bool covers(int held, int mode) {
  return held == mode || held == TXE_EXCL || (mode == TXE_SHARE && held != 0);
}

}  // namespace

int rlTXEtake(dsmContext* ctx, int mode, int op) {
  usrctl* u = ctx->pusrctl;
  if (!u) return 0;
  const int before = u->uc_txelk;
  // Anything else (update over commit, say) is the lock's own misuse, and
  // rlTXElock ends the process for it.
  if (!covers(before, mode)) rlTXElock(ctx, mode, op);
  return before;
}

void rlTXErestore(dsmContext* ctx, int before) {
  usrctl* u = ctx->pusrctl;
  if (!u || u->uc_txelk == before) return;
  if (before == 0) rlTXEunlock(ctx);
  else if (before == TXE_SHARE && u->uc_txelk == TXE_UPDATE) rlTXEdowngrade(ctx);
}

void rlTXEdowngrade(dsmContext* ctx) {
  dbcontext* db = ctx->pdbcontext;
  rlTXEState* t = rlTXEStateOf(ctx);
  if ((db && db->shmemFlag) || !t) return;
  usrctl* u = ctx->pusrctl;
  if (u->uc_txelk != TXE_UPDATE) shutdownFatal(ctx, 7153, {TXE_SHARE, int(u->uc_txelk)});
  // Never a wait: share conflicts only with exclusive, which cannot be
  // granted while this user holds update. Commits queued behind the
  // update may now go.
  latlatch(ctx, MTL_TXQ);
  t->granted[TXE_UPDATE]--;
  t->granted[TXE_SHARE]++;
  u->uc_txelk = TXE_SHARE;
  rlTXEgrantLocks(ctx, t);
  latunlatch(ctx, MTL_TXQ);
}

int grantUpgradeRequests(dsmContext* ctx, rlTXEState* t) {
  int n = 0;
  usrctl* prev = nullptr;
  for (usrctl* u = headOf(ctx, t); u && t->queued[TXE_UPDATE] > 0;) {
    usrctl* next = nextOf(ctx, u);
    if (u->uc_txeReq == TXE_UPDATE && u->uc_txelk == TXE_SHARE) {
      grantQueued(ctx, t, prev, u, TXE_UPDATE);
      ++n;
    } else {
      prev = u;
    }
    u = next;
  }
  return n;
}

int grantCommitRequests(dsmContext* ctx, rlTXEState* t) {
  int n = 0;
  usrctl* prev = nullptr;
  for (usrctl* u = headOf(ctx, t); u && (t->queued[TXE_COMMIT] || t->queued[TXE_SHARE]);) {
    usrctl* next = nextOf(ctx, u);
    const int mode = u->uc_txeReq;
    if (mode == TXE_EXCL) break;
    if (mode == TXE_COMMIT || mode == TXE_SHARE) {
      grantQueued(ctx, t, prev, u, mode);
      ++n;
    } else {
      prev = u;
    }
    u = next;
  }
  return n;
}

int grantOnlineAdd(dsmContext* ctx, rlTXEState* t) {
  usrctl* prev = nullptr;
  for (usrctl* u = headOf(ctx, t); u; prev = u, u = nextOf(ctx, u)) {
    if (u->uc_usertype != USRTYPE_STRUCTADD) continue;
    int mode = 0;
    if (!t->granted[TXE_COMMIT] && u->uc_txeReq == TXE_UPDATE) mode = TXE_UPDATE;
    else if (u->uc_txeReq == TXE_SHARE) mode = TXE_SHARE;
    if (!mode) return 0;
    grantQueued(ctx, t, prev, u, mode);
    return 1;
  }
  return 0;
}

}  // namespace dak
