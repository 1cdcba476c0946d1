// The flags of a database that was not closed cleanly (rlchk), read when
// the before-image open starts crash recovery: a crash with crash
// protection off cannot be repaired (fatal 510), one without reliable
// writes taints the database for good; then the database is marked open
// with the flags of this run.
#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/env/latch.h"
#include "engine/log/rlbi.h"
#include "engine/log/rlbiopen.h"
#include "engine/storage/bmflush.h"
#include "engine/storage/mstrblk_format.h"

namespace dak {

namespace {

constexpr int kMsgCrashedNoInteg = 509;
constexpr int kMsgCannotRecover = 510;
constexpr int kMsgRollNoInteg = 10692;
constexpr int kMsgCrashedNonRaw = 517;
constexpr int kMsgMayBeDamaged = 518;

}  // namespace

void rlchk(dsmContext* ctx) {
  MSTRBLK* mb = ctx->pdbcontext->pmstrblk;
  if (mb->mb_flags & MBF_NOINTEG) {
    dsmMsgnCallBack(ctx, kMsgCrashedNoInteg, {});
    dsmFatalMsgnCallBack(ctx, kMsgCannotRecover, {});
  }
  if (mb->mb_flags & MBF_ROLL_NOINTEG) dsmMsgnCallBack(ctx, kMsgRollNoInteg, {});
  if (mb->mb_flags & MBF_NONRAW) {
    dsmMsgnCallBack(ctx, kMsgCrashedNonRaw, {});
    dsmMsgnCallBack(ctx, kMsgMayBeDamaged, {});
    mb->mb_tainted = static_cast<uint16_t>(mb->mb_tainted | MBT_NONRAW);
    mb->mb_flags = static_cast<uint16_t>(mb->mb_flags & ~MBF_NONRAW);
  }
  // rlsetfl and the flush take latch 4 themselves.
  int saved = 0;
  latfrlatch(ctx, MTL_BIB, &saved);
  rlsetfl(ctx);
  bmFlushMasterblock(ctx);
  latrelatch(ctx, MTL_BIB, saved);
}

}  // namespace dak
