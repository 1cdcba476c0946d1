// The checkpoint flush and the final flush of the before-image log (rlbi.h):
// the log, the buffer pool and the after-image journal brought to disk
// together, in that order, and at the final flush the master block told how
// the database was left.
#include <cerrno>
#include <chrono>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/env/latch.h"
#include "engine/log/rlbi.h"
#include "engine/log/rlbiint.h"
#include "engine/log/rlcluster.h"
#include "engine/log/rlnote.h"
#include "engine/log/rltm.h"
#include "engine/storage/bkio.h"
#include "engine/storage/bmpool.h"
#include "engine/storage/bmpool_format.h"
#include "engine/storage/mstrblk_format.h"

namespace dak {

namespace {

constexpr int kMsgClosingLive = 15109;
constexpr int kMsgNoPosition = 15742;
constexpr int kMsgPosition = 15743;
constexpr int kMsgFlushFailed = 17251;
constexpr uint16_t kFlagsKept = 0x16C0;
constexpr uint16_t kFlagLive = 0x2000;
constexpr uint16_t kFlagPosition = 0x4000;
constexpr uint16_t kStateClosed = 2;
constexpr uint8_t kBiTruncated = 19;

// The after-image journal's flush; the journal is not built.
void aiFlush(dsmContext* ctx) {
  // STANDIN: the after-image journal is not built: a journal that would
  // need its flush here cannot be flushed, and the process ends.
  if (ctx->pdbcontext && ctx->pdbcontext->paictl) rlStandinReached(ctx, "rlaiflsh");
}

}  // namespace

void rlflsh(dsmContext* ctx, int type) {
  dbcontext* db = ctx ? ctx->pdbcontext : nullptr;
  bictl* bi = rlBiCtl(ctx);
  if (!db || !bi) return;
  const dbshm* pub = db->pdbpub;
  const bool integ = pub && pub->integ;
  // 1.
  if (type == 1 && !integ) {
    // A log left uncut must not be recorded below as closed over a cut
    // one: the process ends and the next open finds the log as it is.
    if (rlbitrnc(ctx, 0, 0, 0) != 0) rlbiFatal(ctx, kMsgFlushFailed, {"the master block", errno});
  } else {
    rlbiflsh(ctx, -1);
  }
  // 2.
  if (integ || type == 1) {
    int saved = 0;
    latfrlatch(ctx, MTL_BIB, &saved);
    bmFlushx(ctx, type);
    aiFlush(ctx);
    latrelatch(ctx, MTL_BIB, saved);
  }
  // 3.
  if (type == 1 || integ) {
    const auto began = std::chrono::steady_clock::now();
    // The data files not on disk must not be taken as there: the ring would
    // reuse the notes that redo them, and the final flush would record a
    // clean close. The process ends and the next open recovers.
    if (bkioSync(ctx) != 0) dsmFatalMsgnCallBack(ctx, kMsgFlushFailed, {"database files", errno});
    // A recovery's redo floor goes once what that redo changed is on disk:
    // written by this checkpoint, the first since the recovery marked it,
    // or by the final flush. The master block written below records it.
    if (MSTRBLK* mb = db->pmstrblk; mb && mb->mb_redoFloorCtr != 0 && (type == 1 || bi->redoFloorClearable)) {
      mb->mb_redoFloorBlock = 0;
      mb->mb_redoFloorCtr = 0;
    }
    if (type == 2) {
      if (bmpool* pool = bmPoolOf(ctx)) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
        pool->bp_ckphist[pool->bp_ckpnum & 7].ck_synctime = static_cast<int32_t>(ms.count());
      }
    }
  }
  // 4.
  if (type == 1) {
    if (MSTRBLK* mb = db->pmstrblk) {
      mb->mb_dbstate = kStateClosed;
      mb->mb_langok = 0;
      mb->mb_flags = static_cast<uint16_t>(mb->mb_flags & kFlagsKept);
      const int32_t live = tmntask(ctx);
      dsmMsgnCallBack(ctx, kMsgClosingLive, {live});
      if (live != 0) {
        mb->mb_flags = static_cast<uint16_t>(mb->mb_flags | kFlagLive);
      } else {
        // The redo position and the one recovery saves come with recovery.
        const uint64_t block = bi->lastOfst > 0 ? bi->lastblk : 0;
        const int32_t offset = bi->lastOfst > 0 ? bi->lastOfst : 0;
        if (offset == 0 && mb->mb_bistate != kBiTruncated) {
          rlbiFatal(ctx, kMsgNoPosition, {});
        }
        mb->mb_biReopenBlock = static_cast<int64_t>(block);
        mb->mb_biReopenOffset = static_cast<uint32_t>(offset);
        dsmMsgnCallBack(ctx, kMsgPosition, {static_cast<long long>(block), offset});
        mb->mb_flags = static_cast<uint16_t>(mb->mb_flags | kFlagLive | kFlagPosition);
      }
      mb->mb_shmid = -1;
      mb->mb_semid = -1;
    }
  }
  // 5.
  rlSaveRLtime(ctx, 1);
}

void rlFlushLogs(dsmContext* ctx) {
  latlatch(ctx, MTL_MTX);
  rlbiflsh(ctx, -1);
  latunlatch(ctx, MTL_MTX);
  latlatch(ctx, MTL_AIB);
  aiFlush(ctx);
  latunlatch(ctx, MTL_AIB);
}

}  // namespace dak
