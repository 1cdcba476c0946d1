// Beginning and ending transactions (rltm.h): the number search of tmstrt,
// the phases of tmend with the wait for the end note, the end of a
// transaction that never logged, and the rollback entry tmrej.
//
// Latch order: 1 (MTL_MTX) before 8 (MTL_TXT); the transaction-end lock is
// taken before latch 1. No latch is held across the wait for the end note.
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/env/latch.h"
#include "engine/env/usrctl.h"
#include "engine/log/rlbi.h"
#include "engine/log/rlbiwrite.h"
#include "engine/log/rlnote.h"
#include "engine/log/rltm.h"
#include "engine/log/rltmint.h"
#include "engine/log/rltxe.h"
#include "engine/storage/bkio.h"
#include "engine/storage/mstrblk_format.h"

namespace dak {

namespace {

constexpr int kTxeOpMisc = 6;                  // the lock's "Misc Op" category

// Waits until the end note with counter `counter`, and its journal copy,
// are on disk: 0, or -1.
int tmWaitEndNote(dsmContext* ctx, uint64_t counter) {
  const usrctl* u = ctx->pusrctl;
  return rlwtdpend(ctx, counter, u ? uint64_t(u->uc_endAictr) : 0) < 0 ? -1 : 0;
}

// Switches the after-image extent at a commit marked for it: 0 or a code.
// STANDIN: the after-image journal is not built; reaching a switch ends the process (17260)
int tmAiSwitch(dsmContext* ctx, int) { rlStandinReached(ctx, "rlaiSwitchExtent"); }

int32_t nextTrid(uint32_t n) {
  ++n;
  return n == 0 || n > 0x7FFFFFFFu ? 1 : static_cast<int32_t>(n);
}

bool holdsTxeAsBackup(const usrctl* u) {
  return u->uc_txelk == TXE_EXCL && u->uc_usertype == TM_USRTYPE_BACKUP;
}

bool hasLog(dsmContext* ctx) {
  return rlBiCtl(ctx) != nullptr || ctx->pdbcontext->dbType == DBTYPE_TEMP;
}

}  // namespace

void tmClearUserTx(usrctl* u) {
  u->uc_task = 0;
  u->uc_txflags &= TM_TXF_KEEP;
  u->uc_rollingBack = 0;
  u->uc_lastSavePoint = 0;
  u->uc_lastLogOpSeq = 0;
  u->uc_lastBlock = 0;
  u->uc_lastOffset = 0;
}

bool tmRefusesWork(dsmContext* ctx) {
  const dbcontext* db = ctx->pdbcontext;
  return db->shmgone || (db->pdbpub && db->pdbpub->shutdownFlag == 2);
}

int32_t tmNoteTime(dsmContext* ctx, int32_t temporary) {
  return ctx->pdbcontext->dbType == DBTYPE_TEMP ? temporary : static_cast<int32_t>(std::time(nullptr));
}

int tmstrt(dsmContext* ctx) {
  usrctl* u = ctx ? ctx->pusrctl : nullptr;
  dbcontext* db = ctx ? ctx->pdbcontext : nullptr;
  if (!u || !db || !db->pdbpub) return -1;
  if (db->readOnly || !hasLog(ctx) || tmRefusesWork(ctx)) return 0;
  if (u->uc_task != 0) dsmFatalMsgnCallBack(ctx, 434, {u->uc_task});
  if (u->uc_txflags & (TM_TXF_RCOMM | TM_TXF_LIMBO)) dsmFatalMsgnCallBack(ctx, 2035, {int(u->uc_usrnum)});
  u->uc_txflags &= TM_TXF_KEEP;
  // The environment open builds the table; a context that logs without
  // one (a command over a private environment) gets it at its first start.
  if (!tmTable(ctx) && tmalc(ctx, db->pdbpub->totalUsers) != 0) return -1;
  tmtbl* t = tmTable(ctx);
  MSTRBLK* mb = db->pmstrblk;
  // Delayed commits wait for no periodic work in this process: the
  // transaction boundaries flush them once the delay has passed.
  tmchkdelay(ctx, 0);

  latlatch(ctx, MTL_MTX);
  if (mb && mb->mb_dbstate != DBOPEN) {
    // The first transaction since the open marks the database open and
    // records the time of the last modification (the replication agent's
    // plug-in, which would only take the flag, is not built).
    rlsetfl(ctx);
    latunlatch(ctx, MTL_MTX);
    // Under share, unless the caller's own mode covers it (the online
    // backup's exclusive among them); the caller keeps what it holds.
    {
      rlTXEHold txe(ctx, TXE_SHARE, kTxeOpMisc);
      tmlstmod(ctx, tmNoteTime(ctx, 0));
    }
    latlatch(ctx, MTL_MTX);
  }

  latlatch(ctx, MTL_TXT);
  if (++t->numStarted > t->maxtrn) {
    --t->numStarted;
    latunlatch(ctx, MTL_TXT);
    latunlatch(ctx, MTL_MTX);
    if (mb && mb->mb_XAsupportEnabled && db->accessEnv == TM_ACCESS_SQL) {
      dsmMsgnCallBack(ctx, 13519, {int(t->maxtrn)});
      return TM_TABLE_FULL_SQL;
    }
    dsmFatalMsgnCallBack(ctx, 207, {int(t->maxtrn)});
  }

  // The number search: skip numbers whose slot is beyond the limit (to the
  // next multiple of mask + 1) and numbers whose slot is taken. The started
  // count is at most maxtrn, so a free slot exists below it; a free slot
  // that still names a transaction is reported and passed over, and a
  // search that meets only such slots ends as a full table.
  int32_t n = nextTrid(mb ? mb->mb_lasttask : static_cast<uint32_t>(t->lastTask));
  const int64_t bound = 4 * (int64_t(t->mask) + 1) + 4;
  tmentry* e = nullptr;
  for (int64_t tries = 0;; ++tries) {
    if (tries > bound) {
      --t->numStarted;
      latunlatch(ctx, MTL_TXT);
      latunlatch(ctx, MTL_MTX);
      dsmFatalMsgnCallBack(ctx, 207, {int(t->maxtrn)});
    }
    const int32_t slot = n & t->mask;
    if (slot >= t->maxtrn) {
      n = nextTrid(static_cast<uint32_t>(n | t->mask));
      continue;
    }
    tmentry& c = t->entries()[slot];
    if (c.state != TM_TS_NONE) {
      n = nextTrid(static_cast<uint32_t>(n));
      continue;
    }
    if (c.trid != 0) {
      const int32_t stale = c.trid;
      latunlatch(ctx, MTL_TXT);
      latunlatch(ctx, MTL_MTX);
      dsmMsgnCallBack(ctx, 2668, {slot, stale});
      latlatch(ctx, MTL_MTX);
      latlatch(ctx, MTL_TXT);
      n = nextTrid(static_cast<uint32_t>(n));
      continue;
    }
    e = &c;
    break;
  }
  std::memset(e, 0, sizeof *e);
  e->state = TM_TS_ALLOCATED;
  e->usrnum = static_cast<uint16_t>(u->uc_usrnum);
  e->trid = n;
  u->uc_task = n;
  u->uc_lastSavePoint = 0;
  u->uc_lastLogOpSeq = 0;
  if (mb) {
    mb->mb_lasttask = static_cast<uint32_t>(n);
  } else {
    t->lastTask = n;
  }
  latunlatch(ctx, MTL_TXT);
  latunlatch(ctx, MTL_MTX);
  return 0;
}

void tmDeferredEnd(dsmContext* ctx, tmentry* entry, int32_t trid) {
  tmtbl* t = tmTable(ctx);
  latlatch(ctx, MTL_MTX);
  latlatch(ctx, MTL_TXT);
  if (entry && entry->trid == trid && entry->state != TM_TS_NONE) {
    std::memset(entry, 0, sizeof *entry);
    if (t && t->numStarted > 0) --t->numStarted;
  }
  latunlatch(ctx, MTL_TXT);
  latunlatch(ctx, MTL_MTX);
  // The lock table is not built: a transaction holds no record locks yet,
  // so there is nothing to release and nobody waits on it.
  if (ctx->pusrctl) tmClearUserTx(ctx->pusrctl);
}

int tmend(dsmContext* ctx, int phase, int32_t* xid, int noWait) {
  usrctl* u = ctx ? ctx->pusrctl : nullptr;
  dbcontext* db = ctx ? ctx->pdbcontext : nullptr;
  if (!u || !db || !db->pdbpub) return -1;
  if (db->readOnly || !hasLog(ctx)) return 0;
  if (tmRefusesWork(ctx)) return -1;
  const int32_t trid = u->uc_task;
  tmentry* e = trid ? tmEntry(ctx, trid) : nullptr;
  if (!e || e->trid != trid || e->state == TM_TS_NONE) return TM_NO_TRANSACTION;
  tmtbl* t = tmTable(ctx);
  if (u->uc_txflags & TM_TXF_LIMBO) {
    if (db->usrType & TM_USRTYPE_SELFSERVE) dsmFatalMsgnCallBack(ctx, 2036, {trid});
    if (noWait) return 0;
  }

  // Two-phase commit: the prepare steps need the transaction log of the
  // two-phase coordinator, which is not built; without it a prepare does
  // nothing and the step after it only marks the entry prepared.
  if (phase == TM_PREPARE) return 0;
  if (phase == TM_AFTER_PREPARE) {
    (void)xid;
    if (e->state >= TM_TS_ACTIVE) {
      latlatch(ctx, MTL_TXT);
      e->state = TM_TS_PREPARED;
      latunlatch(ctx, MTL_TXT);
    }
    return 0;
  }
  if (phase != TM_COMMIT && phase != TM_ACCEPT) phase = TM_REJECT;
  const bool commit = phase != TM_REJECT;

  if (e->state == TM_TS_ALLOCATED) {
    // Nothing was logged: no note at all, the slot is simply freed.
    tmDeferredEnd(ctx, e, trid);
    if (commit) ++t->commits;
    return 0;
  }

  latlatch(ctx, MTL_TXT);
  e->state = TM_TS_COMMITTING;
  latunlatch(ctx, MTL_TXT);
  bkCrashTm(ctx);
  const bool tridOnly = (u->uc_txflags & TM_TXF_TRIDONLY) != 0;
  uint8_t n[RL_TEND_LEN];
  rlInitNote(n, RL_TEND_LEN, tridOnly ? RL_CTEND : RL_TEND, RL_LOGBI | RL_PHY, 1);
  const int32_t when = tmNoteTime(ctx, 1);
  std::memcpy(n + RLE_TRID, &trid, 4);
  std::memcpy(n + RLE_TIME, &when, 4);
  n[RLE_KIND] = static_cast<uint8_t>(phase);

  const bool takeTxe = !(phase == TM_COMMIT && holdsTxeAsBackup(u));
  if (takeTxe) rlTXElock(ctx, TXE_COMMIT, kTxeOpMisc);
  latlatch(ctx, MTL_MTX);
  rlLogAndDo(ctx, n, 0, 0, nullptr);
  const uint64_t counter = u->uc_lastBiCtr;
  const MSTRBLK* mb = db->pmstrblk;
  u->uc_endAictr = mb ? mb->mb_aictr : 0;
  if (takeTxe) rlTXEunlock(ctx);
  u->uc_txflags &= TM_TXF_KEEP;

  if (db->pdbpub->integ) {
    tmstrtdelay(ctx, tmClock());
    // The journal moves to its next extent only at a commit that asked for
    // it (the utilities that begin after-imaging or change encryption, and
    // the online backup); any other commit with after-imaging on is an
    // ordinary one. Once the end note is logged the commit stands: a
    // failed switch is reported, never turned into a failed commit.
    const int kind = u->uc_aiSwitchAtEnd;
    if (phase == TM_COMMIT && kind != 0 && rlaiqon(ctx)) {
      u->uc_aiSwitchAtEnd = 0;
      if (tmAiSwitch(ctx, kind) != 0) dsmMsgdCallBack(ctx, "%BFail to switch AI extent inside tmend()");
    }
  }
  latunlatch(ctx, MTL_MTX);

  int flushed = 0;
  // -Mf below 1 (-1: not given) is no delay.
  if (db->pdbpub->tmEndDelay <= 0 || tridOnly) flushed = tmWaitEndNote(ctx, counter);
  else tmchkdelay(ctx, 0);  // the earlier delayed commits, once their delay has passed

  // The lock table is not built: no record locks to release, no waiters.
  tmClearUserTx(u);
  if (commit) ++t->commits;
  return (db->usrType & TM_USRTYPE_SERVER) ? flushed : 0;
}

void tmrej(dsmContext* ctx, int force, int32_t* savePoint) {
  usrctl* u = ctx ? ctx->pusrctl : nullptr;
  dbcontext* db = ctx ? ctx->pdbcontext : nullptr;
  if (!u || !db || db->readOnly) return;
  if (u->uc_usertype == TM_USRTYPE_REPLAGENT) {
    dsmMsgdCallBack(ctx, "%Ltmrej: was called by the replagent");
    return;
  }
  if (!hasLog(ctx) || tmRefusesWork(ctx)) return;
  const int32_t trid = u->uc_task;
  tmentry* e = trid ? tmEntry(ctx, trid) : nullptr;
  if (!e || e->trid != trid) dsmFatalMsgnCallBack(ctx, 289, {});
  if (e->state > TM_TS_ALLOCATED) {
    u->uc_rollingBack = 1;
    e->flags |= 1;
    // A prepared global branch would start from its XID entry's chain
    // position; the XID table is not built (engine/log/dbxa.h), so no
    // transaction has an entry and the user's own position stands.
    if (u->uc_lastOffset != 0) {
      bkBackoutExit(ctx, "tmrej", static_cast<int>(::getpid()));
      rlrej(ctx, trid, savePoint, force);
    }
    u->uc_rollingBack = 0;
    e->flags &= static_cast<uint8_t>(~1u);
  }
  if (tmtbl* t = tmTable(ctx)) ++t->rollbacks;
}

}  // namespace dak
