// STANDIN: the lock table is not built. Without one no user holds a record
// or table lock in it, so lkrend has nothing to end and lkresync nothing of
// the lock table to resynchronise; lkresync refuses (-1) once a lock table
// is recorded, which only the lock table's own build will do. What the
// user holds outside the lock table is cleaned up as lkresync does it: a
// transaction left open is rolled back and ended, its cursors deactivated
// and its schema locks let go, so a disconnect leaves no live transaction
// and no held lock behind a slot that nobody owns any more. Not done yet:
// the lock-wait removal, the object-cache pins, the statement-cache lock
// and the postponed cleanup of a slot its server still holds (there are no
// servers). (lkcheck is in lkcheck_standin.cpp.)
#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/env/latch.h"
#include "engine/env/usrctl.h"
#include "engine/index/cxcursor.h"
#include "engine/log/rltm.h"
#include "engine/record/lk.h"

namespace dak {

namespace {

constexpr int kMsgRollingBack = 2252;
constexpr int kMsgRolledBack = 2253;
constexpr int kShuttingDown = 2;
constexpr uint16_t kReplAgentHigh = 0x0A;

bool hasLockTable(dsmContext* ctx) {
  const dbcontext* db = ctx ? ctx->pdbcontext : nullptr;
  return db && db->pdbpub && db->pdbpub->qlkctl != 0;
}

// The user's transaction is rolled back unless it is prepared: a prepared
// branch waits for its coordinator (and its slot is kept for recovery). The
// transaction table says whose a transaction is: a slot may be half written,
// and a number it gives that is another user's names a transaction that
// user is still working in.
bool rollsBack(dsmContext* ctx, const usrctl* u) {
  if (!u->uc_task || (u->uc_usertype >> 8) == kReplAgentHigh) return false;
  if ((u->uc_2phase & USRCTL_2PC_PREPARED) && !(u->uc_2phase & USRCTL_2PC_DONE)) return false;
  const tmentry* e = tmEntry(ctx, u->uc_task);
  return e && e->trid == u->uc_task && e->usrnum == static_cast<uint16_t>(u->uc_usrnum) &&
         e->state != TM_TS_PREPARING && e->state != TM_TS_PREPARED;
}

}  // namespace

int lkresync(dsmContext* ctx) {
  if (hasLockTable(ctx)) return -1;
  usrctl* u = ctx ? ctx->pusrctl : nullptr;
  dbcontext* db = ctx ? ctx->pdbcontext : nullptr;
  if (!u || !db || (db->pdbpub && db->pdbpub->shutdownFlag == kShuttingDown) || u->uc_resync)
    return 0;
  latlatch(ctx, MTL_USR);
  u->uc_resync = 1;
  latunlatch(ctx, MTL_USR);
  if (u->uc_word1000004 == 0) {
    if (rollsBack(ctx, u)) {
      const int user = u->uc_usrnum;
      dsmMsgnCallBack(ctx, kMsgRollingBack, {user});
      tmrej(ctx, 0, nullptr);
      const int rc = tmend(ctx, TM_REJECT, nullptr, 0);
      dsmMsgnCallBack(ctx, kMsgRolledBack, {user, rc});
    }
    cxDeaCursors(ctx);
    if (u->uc_schlk & LKSCH_HELD_SHARE) dblksch(ctx, LKSCH_REL_SHARE);
    if (u->uc_schlk & LKSCH_HELD_EXCL) dblksch(ctx, LKSCH_REL_CLEANUP);
    dblkschLeave(ctx);
  }
  u->uc_resync = 0;
  return 0;
}

void lkrend(dsmContext*, int) {}

}  // namespace dak
