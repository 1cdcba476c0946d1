// Opening the before-image log (rlseto): the control and its ring made,
// the threshold converted, the force option's road (rlforce), the road
// chosen from the master block, and the clean open of a log truncated at
// the last close: the BI area truncated again, four fresh clusters, a new
// date, the transaction table, and the first cluster opened empty. A log
// kept at a clean close is reopened by the warm start without backout
// (rlwarm.cpp); a crashed database recovers through it with redo and
// backout.
//
// Latch 4 is held from the start to the end except around the steps that
// write the master block or may wait (the after-image steps).
#include <cerrno>
#include <ctime>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/env/dbenv.h"
#include "engine/env/dbexit.h"
#include "engine/env/latch.h"
#include "engine/log/rlbi.h"
#include "engine/log/rlbiint.h"
#include "engine/log/rlbiopen.h"
#include "engine/log/rlcluster.h"
#include "engine/log/rlnote.h"
#include "engine/log/rltm.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkxtn.h"
#include "engine/storage/bmflush.h"
#include "engine/storage/mstrblk_format.h"

namespace dak {

namespace {

constexpr int kMsgTaintIntegrity = 37;
constexpr int kMsgTaintRaw = 514;
constexpr int kMsgNotRaw = 515;
constexpr int kMsgRestored = 1621;
constexpr int kMsgShortRing = 2292;
constexpr int kMsgThresholdReached = 6566;
constexpr int kMsgRaiseThreshold = 6567;
constexpr int kMsgNoBiArea = 7106;
constexpr int kMsgNearThreshold = 9485;
constexpr int kMsgWillStall = 9486;
constexpr int kMsgOpenedAt = 15321;
constexpr int kFreshClusters = 4;
constexpr int kMinClusters = 3;
constexpr int32_t kMaxTrans = 32000;
constexpr int kThresholdExitStatus = 2;

void withoutBib(dsmContext* ctx, void (*fn)(dsmContext*)) {
  int saved = 0;
  latfrlatch(ctx, MTL_BIB, &saved);
  fn(ctx);
  latrelatch(ctx, MTL_BIB, saved);
}

bool forced(const dsmContext* ctx) {
  const dbcontext* db = ctx->pdbcontext;
  return db && db->force && db->confirmForce;
}

// -bithold's megabytes in the log's blocks, less one cluster.
int64_t thresholdBlocks(const bictl* bi, int64_t megabytes) {
  return megabytes * 1048576 / bi->blockSize - bi->bytes / bi->blockSize;
}

// The after-image and age-floor step shared by the clean and reopen roads.
// Latch 4 held.
void ageFloorStep(dsmContext* ctx) {
  MSTRBLK* mb = ctx->pdbcontext->pmstrblk;
  if (rlBiCtl(ctx)->ring.ageRule && !mb->mb_rlAgeFloorDone) {
    mb->mb_rlAgeFloorDone = 1;
    withoutBib(ctx, [](dsmContext* c) { bmFlushMasterblock(c); });
  }
}

// The date check and warm start shared by the reopen and crash roads, then
// the transaction table sized for every user and prepared transaction
// (unless replication keeps its own). Latch 4 held; released on failure.
int warmStart(dsmContext* ctx, int32_t flags, int crashed) {
  dbcontext* db = ctx->pdbcontext;
  if (chkdte(ctx) != 0 || warmstrt(ctx, flags, crashed) != 0) {
    latunlatch(ctx, MTL_BIB);
    return -1;
  }
  if (!(db->pmstrblk->mb_replEnabled & 0x2)) {
    int32_t users = db->pdbpub->totalUsers + db->pdbpub->maxxids;
    if (users > kMaxTrans) users = kMaxTrans;
    latunlatch(ctx, MTL_BIB);
    tmrealc(ctx, users);
    latlatch(ctx, MTL_BIB);
  }
  return 0;
}

// The reopen of a log kept at a clean close. Latch 4 held.
int reopen(dsmContext* ctx, int32_t flags) {
  bictl* bi = rlBiCtl(ctx);
  dsmMsgnCallBack(ctx, kMsgOpenedAt, {static_cast<long long>(bi->reopenBlk), bi->reopenOfst});
  if (warmStart(ctx, flags, 0) != 0) return -1;
  ageFloorStep(ctx);
  return 0;
}

// Crash recovery: redo, then backout of what the crash left live. Latch 4
// held.
int recover(dsmContext* ctx, int32_t flags) {
  return warmStart(ctx, flags, 1);
}

// The clean open (the log was truncated at the last close). Latch 4 held.
// `cutOnly`: truncate bi's open, which cuts the log again itself; the log
// is cut and left truncated, not grown: the four clusters of the recorded
// size are what a disk that filled (or an older build's truncation) may
// not hold, and needing them would refuse the very truncation to a size
// that fits. The log is not opened for writing then; nothing in that run
// writes a note.
int cleanOpen(dsmContext* ctx, bool cutOnly) {
  dbcontext* db = ctx->pdbcontext;
  MSTRBLK* mb = db->pmstrblk;
  dbshm* pub = db->pdbpub;
  bictl* bi = rlBiCtl(ctx);
  dsmMsgnCallBack(ctx, kMsgOpenedAt, {0LL, 0});
  rlAgeLimit(ctx);
  bkExtentDesc* first = nullptr;
  if (bkGetAreaFtbl(ctx, DSMAREA_BI, &first) != 0 || !first) {
    latunlatch(ctx, MTL_BIB);
    dsmMsgnCallBack(ctx, kMsgNoBiArea, {});
    return -1;
  }
  if ((first->extentType & BKETYPE_NODATECHECK) && chkdte(ctx) != 0) {
    latunlatch(ctx, MTL_BIB);
    return -1;
  }
  withoutBib(ctx, [](dsmContext* c) { bktrunc(c, DSMAREA_BI); });
  bi->rlsize = 0;
  rlInitRLtime(ctx);
  uint64_t firstNew = 0;
  if (!cutOnly) rlclxtn(ctx, 0, kFreshClusters, &firstNew);
  if (!cutOnly && bi->rlsize < uint64_t(kMinClusters) * uint64_t(bi->clusterBlocks)) {
    dsmMsgnCallBack(ctx, kMsgShortRing, {});
    latunlatch(ctx, MTL_BIB);
    return -1;
  }
  mb->mb_flags = static_cast<uint16_t>(mb->mb_flags & ~(MBF_REDO_CLEAN | MBF_SKIP_RECOVER));
  mb->mb_biReopenBlock = 0;
  mb->mb_biReopenOffset = 0;
  bi->reopenBlk = 0;
  bi->reopenOfst = 0;
  if (!cutOnly) {
    rlbidte(ctx);
  } else {
    // The log was opened all the same: the master block says when, as
    // every open does. Its header is not stamped, as there is none: the
    // log stays truncated, and the next open stamps both.
    mb->mb_biopen = static_cast<uint32_t>(std::time(nullptr));
    mb->mb_biprev = 0;
    withoutBib(ctx, [](dsmContext* c) { bmFlushMasterblock(c); });
  }
  int32_t users = pub->totalUsers + pub->maxxids;
  if (users > kMaxTrans) users = kMaxTrans;
  if (users < 1) users = 1;
  // A context that kept its table from an earlier open in this process
  // (no live transaction survives a close) goes on with it.
  latunlatch(ctx, MTL_BIB);
  const int trc = tmTable(ctx) ? 0 : tmalc(ctx, users);
  latlatch(ctx, MTL_BIB);
  if (trc != 0) {
    latunlatch(ctx, MTL_BIB);
    return -1;
  }
  // The age floor this open applied stays applied for ever.
  ageFloorStep(ctx);
  if (cutOnly) return 0;
  rlclopn(ctx, 0);
  bi->logOpen = 1;
  return 0;
}

}  // namespace

int rlOpenRoad(const MSTRBLK* mb) {
  // A void database (as create leaves it) was never opened for change: its
  // truncated log has nothing to recover.
  if ((mb->mb_dbstate & DBVOID) && !(mb->mb_dbstate & DBOPEN) && mb->mb_bistate == BITRUNC)
    return RLROAD_CLEAN;
  if ((mb->mb_dbstate & DBOPEN) || !(mb->mb_dbstate & DBCLOSED)) return RLROAD_CRASH;
  if (mb->mb_bistate == BITRUNC) return RLROAD_CLEAN;
  return (mb->mb_flags & MBF_SKIP_RECOVER) ? RLROAD_REOPEN : RLROAD_CRASH;
}

namespace {

int openLog(dsmContext* ctx, int32_t flags) {
  dbcontext* db = ctx ? ctx->pdbcontext : nullptr;
  if (!db || !db->pmstrblk || !db->pdbpub) return -1;
  MSTRBLK* mb = db->pmstrblk;
  dbshm* pub = db->pdbpub;
  const bool rollForward = (flags & RLOPEN_ROLLFORWARD) != 0;

  // 1.-2.
  latlatch(ctx, MTL_BIB);
  if (mb->mb_rlclsize == 0) mb->mb_rlclsize = 1;
  if (const int rc = rlInit(ctx, 3, 1); rc != 0) {
    latunlatch(ctx, MTL_BIB);
    return rc;
  }
  bictl* bi = rlBiCtl(ctx);
  bi->openFlags = flags;
  if (mb->mb_flags & MBF_SKIP_RECOVER) {
    bi->reopenBlk = static_cast<uint64_t>(mb->mb_biReopenBlock);
    bi->reopenOfst = static_cast<int32_t>(mb->mb_biReopenOffset);
  }
  // 3. -bithold comes in megabytes; the ring compares blocks.
  int64_t threshold = 0;
  if (pub->bithold > 0) {
    pub->bithold = thresholdBlocks(bi, pub->bithold);
    threshold = pub->bithold;
  }
  // 4.-6. A crashed database is marked open for this run; the threshold
  // waits until recovery is done, since backout may grow the log.
  if (forced(ctx)) rlforce(ctx);
  if (pub->integ && !pub->raw) dsmMsgnCallBack(ctx, kMsgNotRaw, {});
  bool crashed = false;
  if ((mb->mb_dbstate & DBOPEN) && !rollForward) {
    crashed = true;
    pub->bithold = 0;
    rlchk(ctx);
  }
  latunlatch(ctx, MTL_BIB);
  // 7.-10. The after-image journal and the two-phase log are not built;
  // neither can be on until they are.
  // STANDIN: after-imaging (rlaiopn, rlaoff) is not built: a database with it on, or with an online enable left unfinished, ends the process (17260)
  if (mb->mb_flags & MBF_ENABLEAI_ONLINE) rlStandinReached(ctx, "rlaoff");
  if (rlaiqon(ctx)) rlStandinReached(ctx, "rlaiopn");
  // STANDIN: the two-phase-commit log (rltlOpen) is not built: a database with it on ends the process (17260).
  // Opened without it, its recovery would not record the two-phase commits
  // it redoes, and a prepare would answer success having logged nothing.
  if (mb->mb_lightai) rlStandinReached(ctx, "rltlOpen");

  // 11.
  const int64_t len = bkflen(ctx, DSMAREA_BI);
  latlatch(ctx, MTL_BIB);
  bi->rlsize = len > 0 ? static_cast<uint64_t>(len) / uint64_t(bi->clusterBlocks) * uint64_t(bi->clusterBlocks) : 0;

  // 12. A live log without a kept position needs redo and backout.
  if (mb->mb_bistate != BITRUNC) {
    if (mb->mb_flags & MBF_SKIP_RECOVER) {
      if (reopen(ctx, flags) != 0) return -1;
    } else if (recover(ctx, flags) != 0) {
      return -1;
    }
  } else if (cleanOpen(ctx, (flags & RLOPEN_TRUNCATE) && !crashed) != 0) {
    return -1;
  }

  // 15.
  if (!rollForward) mb->mb_flags = static_cast<uint16_t>(mb->mb_flags & ~MBF_ROLL_NOINTEG);
  // 16. A log that recovery left over the threshold ends the run, the
  // database recovered and closed. The run did not do what it was asked:
  // it ends with the failure status, never 0.
  if (crashed && threshold > 0) {
    if (static_cast<int64_t>(bi->rlsize) >= threshold) {
      dsmMsgnCallBack(ctx, kMsgThresholdReached, {});
      dsmMsgnCallBack(ctx, kMsgRaiseThreshold, {});
      latunlatch(ctx, MTL_BIB);
      dbSetClose(ctx, 8);
      dbExit(ctx, 8, kThresholdExitStatus);
    }
    pub->bithold = threshold;
  }
  // 17. The taint report.
  if (mb->mb_tainted & (MBT_ARGFORCE | MBT_NOINTEG)) {
    dsmMsgnCallBack(ctx, kMsgTaintIntegrity, {});
  } else if (mb->mb_tainted & MBT_NONRAW) {
    dsmMsgnCallBack(ctx, kMsgTaintRaw, {});
  }
  if (mb->mb_tainted & MBT_DBRESTORE) dsmMsgnCallBack(ctx, kMsgRestored, {});
  // 18.
  if (threshold > 0) {
    const auto size = static_cast<int64_t>(bi->rlsize);
    if (size >= threshold) {
      dsmMsgnCallBack(ctx, kMsgThresholdReached, {});
      dsmMsgnCallBack(ctx, kMsgRaiseThreshold, {});
      latunlatch(ctx, MTL_BIB);
      return -1;
    }
    if (double(size) >= 0.9 * double(threshold)) {
      dsmMsgnCallBack(ctx, kMsgNearThreshold, {size});
      if (pub->bistall) dsmMsgnCallBack(ctx, kMsgWillStall, {});
    }
  }
  latunlatch(ctx, MTL_BIB);
  return 0;
}

}  // namespace

int64_t rlBitholdBlocks(dsmContext* ctx, int64_t megabytes) {
  const bictl* bi = rlBiCtl(ctx);
  if (!bi || !bi->logOpen || megabytes <= 0) return megabytes;
  return thresholdBlocks(bi, megabytes);
}

int rlseto(dsmContext* ctx, int32_t flags) {
  // The open converts -bithold to blocks in place, and the crash road sets
  // it aside until recovery is done: an open that fails gives the value
  // back as it was given, so that an open after it applies the same
  // threshold (neither none nor one converted twice).
  dbshm* pub = ctx && ctx->pdbcontext ? ctx->pdbcontext->pdbpub : nullptr;
  const int64_t bithold = pub ? pub->bithold : 0;
  const int rc = openLog(ctx, flags);
  if (rc != 0 && pub) pub->bithold = bithold;
  // A replication list the warm start did not take (a refusal before it)
  // goes back to the pool.
  rlReplListFree(ctx, nullptr);
  return rc;
}

}  // namespace dak
