// Truncating and closing the before-image log (rlbitrnc, rlsetc), the
// choice of a before-image block size (rlDetermineBiBlockSize), the master
// block's open mark (rlsetfl), the stop of the replication processes
// (rlKillRepl) and the recovery phase query (rlGetWarmStartState).
//
// Truncation leaves the master block saying BITRUNC before any byte of the
// log is cut: a crash between the two finds a truncated state over a log
// that the next open truncates again, never a live state over a cut log.
// Latch 4 guards bictl and the master block's copy; it is released around
// every master-block write and file sync.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/env/latch.h"
#include "engine/env/usrctl.h"
#include "engine/log/rlbi.h"
#include "engine/log/rlbiint.h"
#include "engine/log/rlbiopen.h"
#include "engine/log/rlcluster.h"
#include "engine/log/rlnote.h"
#include "engine/log/rltmint.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkio.h"
#include "engine/storage/bkxtn.h"
#include "engine/storage/bmflush.h"
#include "engine/storage/bmpool.h"
#include "engine/storage/mstrblk_format.h"

namespace dak {

namespace {

constexpr int kMsgBiBlockRefused = 1084;
constexpr int kMsgBiBlockRounded = 17669;
constexpr int kMsgNewClusterSize = 1620;
constexpr int kMsgNewBlockSize = 3781;
constexpr int kMsgAskingAgentEnd = 10482;
constexpr int kMsgKillingAgent = 10484;
constexpr int kMsgAskingServerEnd = 10485;
constexpr int kMsgKillingServer = 10487;
constexpr int kMsgCannotKill = 17967;


constexpr int kMaxBiBlock = 16384;
constexpr int kMinBiBlock = 512;

dbcontext* dbOf(dsmContext* ctx) { return ctx ? ctx->pdbcontext : nullptr; }

// Runs `fn` with latch 4 released when the caller holds it.
template <class Fn>
void withoutBib(dsmContext* ctx, Fn fn) {
  if (!latHeld(ctx, MTL_BIB)) {
    fn();
    return;
  }
  int saved = 0;
  latfrlatch(ctx, MTL_BIB, &saved);
  fn();
  latrelatch(ctx, MTL_BIB, saved);
}

// Syncs every database file; a failed flush ends the process (as the
// ring's forces do): data that is not on disk must not be taken as there.
void syncAll(dsmContext* ctx) {
  withoutBib(ctx, [&] {
    if (bkioSync(ctx) != 0) dsmFatalMsgnCallBack(ctx, 17251, {"database files", errno});
  });
}

// Writes a zeroed block 0 of the log through the block layer (the block
// layer stamps its number and format version): an empty log whose first
// cluster header has cluster size and counter 0. A file that holds no block
// (a log already cut, as truncate bi's own open leaves it) is an empty log
// already; writing past its end would be refused as a block outside the
// area.
void zeroFirstBlock(dsmContext* ctx, int32_t blockSize) {
  if (bkflen(ctx, DSMAREA_BI) <= 0) return;
  std::vector<uint8_t> mem(static_cast<size_t>(blockSize), 0);
  bktbl bk{};
  bk.bt_pblk = mem.data();
  bk.bt_area = DSMAREA_BI;
  bk.bt_ftype = BKBI;
  bk.bt_dbkey = 0;
  bkaddr(ctx, &bk);
  withoutBib(ctx, [&] { bkWrite(ctx, &bk, BKWRITE_SYNC); });
}

// Puts the ring back to its state before any note: every buffer free but the
// output and read buffers, no block, no counters, nothing modified.
void resetRing(bictl* bi) {
  while (bi->modHead) {
    rlbuf* b = bi->modHead;
    bi->modHead = b->link;
    b->link = b->blink = nullptr;
    b->state = RLBUF_FREE;
    b->link = bi->qfree;
    bi->qfree = b;
  }
  bi->modTail = nullptr;
  for (rlbuf* b = bi->qall; b; b = b->qnext) {
    b->dpend = b->sdpend = 0;
    b->bk.bt_dbkey = -1;
    b->bk.bt_flags &= static_cast<uint8_t>(~BK_CHANGED);
    b->io = RLIO_IDLE;
  }
  bi->dirty = 0;
  bi->rlsize = 0;
  // The positions of the cut log mean nothing now; a close after the
  // truncation must not record one of them as a place to reopen at.
  bi->rlcurr = bi->left = bi->curBlk = bi->nxtBlk = bi->lastblk = bi->PrevBlk = 0;
  bi->curOfst = bi->nxtOfst = bi->lastOfst = 0;
  bi->rlclused = 0;
}

int32_t dbBlockSize(const MSTRBLK* mb) { return mb->mb_dbvers & DBBLKSIZE_MASK; }

// The before-image file a message names: the log area's first extent (no
// start-up option names the file apart from its extents).
const char* biFileName(dsmContext* ctx) {
  bkExtentDesc* first = nullptr;
  if (bkGetAreaFtbl(ctx, DSMAREA_BI, &first) == 0 && first && first->qpath) return first->qpath;
  const dbcontext* db = dbOf(ctx);
  return db && db->pdbpub && db->pdbpub->biName ? db->pdbpub->biName : "";
}

// Whether an extent of the log is laid out in another block size than the
// master block's.
bool layoutChanges(dsmContext* ctx, const MSTRBLK* mb) {
  bkExtentDesc* x = nullptr;
  bkAreaDesc* area = nullptr;
  if (bkGetAreaFtbl(ctx, DSMAREA_BI, &x) != 0 || bkAreaFtblGet(ctx, DSMAREA_BI, &x, &area) != 0 ||
      !area || !x)
    return false;
  for (uint32_t i = 0; i < area->numExtents; ++i, x = bkxtnNextExtent(x))
    if (x->blockSize != static_cast<int32_t>(mb->mb_biblksize)) return true;
  return false;
}

bool usableBiBlock(int32_t size) {
  return size >= kMinBiBlock && size <= kMaxBiBlock && (size & (size - 1)) == 0;
}

}  // namespace

int (*rlKillReplSleep)(unsigned seconds) = [](unsigned s) { return static_cast<int>(::sleep(s)); };
int (*rlKillReplSignal)(int pid, int sig) = [](int pid, int sig) { return ::kill(pid, sig); };

int rlDetermineBiBlockSize(dsmContext* ctx, int32_t* blockSize) {
  dbcontext* db = dbOf(ctx);
  if (!blockSize || *blockSize <= 0 || !db || !db->pmstrblk) return -1;
  const MSTRBLK* mb = db->pmstrblk;
  const int32_t dbBlock = dbBlockSize(mb);
  // A size other than the one asked for is said, not taken silently.
  const int32_t asked = *blockSize;
  if (asked <= dbBlock) {
    if (asked != dbBlock) dsmMsgnCallBack(ctx, kMsgBiBlockRounded, {asked, dbBlock});
    *blockSize = dbBlock;
    return 0;
  }
  const int32_t clusterKb = (mb->mb_rlclsize ? mb->mb_rlclsize : 1) * 16;
  int32_t limit = *blockSize / 1024;
  if (limit > kMaxBiBlock / 1024) limit = kMaxBiBlock / 1024;
  int32_t kb = 1;
  for (int32_t d = limit; d >= 1; --d) {
    if (clusterKb % d == 0) {
      kb = d;
      break;
    }
  }
  // The block layer reads and writes only power-of-two blocks: a divisor
  // such as 12 KB of a 48 KB cluster is refused for the file.
  if (!usableBiBlock(kb * 1024)) {
    dsmMsgnCallBack(ctx, kMsgBiBlockRefused, {biFileName(ctx), kb * 1024, dbBlock});
    *blockSize = dbBlock;
    return 0;
  }
  *blockSize = kb * 1024;
  if (*blockSize != asked) dsmMsgnCallBack(ctx, kMsgBiBlockRounded, {asked, *blockSize});
  return 0;
}

int rlbitrnc(dsmContext* ctx, int wait, int clusterSize, int blockSize) {
  dbcontext* db = dbOf(ctx);
  if (!db || !db->pmstrblk || !db->pdbpub) return -1;
  MSTRBLK* mb = db->pmstrblk;
  dbshm* pub = db->pdbpub;
  bictl* bi = rlBiCtl(ctx);

  // 1. Everything the log protects goes to disk first.
  if (wait > 0) rlKillReplSleep(static_cast<unsigned>(wait));
  // They are flushed before the master block says truncated: once the log
  // is cut, nothing redoes a block the system's cache lost.
  if (pub->integ) {
    withoutBib(ctx, [&] { bmFlushx(ctx, 1); });
    syncAll(ctx);
  }
  // STANDIN: the after-image journal is not built; ending its extent ends the process (17260)
  if (rlaiqon(ctx)) rlStandinReached(ctx, "rlaiEndExtent");

  // 2.-3. The master block says truncated before the log is cut.
  const bool bib = !latHeld(ctx, MTL_BIB);
  if (bib) latlatch(ctx, MTL_BIB);
  mb->mb_bistate = BITRUNC;
  if (clusterSize > 0) {
    dsmMsgnCallBack(ctx, kMsgNewClusterSize, {clusterSize * 16});
    mb->mb_rlclsize = static_cast<uint16_t>(clusterSize);
  }
  if (blockSize > 0) {
    int32_t b = blockSize;
    rlDetermineBiBlockSize(ctx, &b);
    dsmMsgnCallBack(ctx, kMsgNewBlockSize, {b / 1024, b});
    mb->mb_biblksize = static_cast<uint16_t>(b);
  }
  mb->mb_rltime = 0;
  int rc = 0;
  withoutBib(ctx, [&] { rc = bmFlushMasterblock(ctx); });
  if (rc != 0) {
    if (bib) latunlatch(ctx, MTL_BIB);
    return -1;
  }
  // On disk before the cut: without reliable writes the write above is
  // only handed to the system, which may keep the cut and lose it, leaving
  // a live master block over a log that no longer holds its notes.
  if (rlbiSyncSchemaArea(ctx) != 0) dsmFatalMsgnCallBack(ctx, 17251, {"the master block", errno});

  // 4. Cut the log. A file laid out in another block size than the one the
  // master block now records is cut too, crash protection or not: its
  // blocks mean nothing in the new size, and a file of one header block
  // smaller than the new size would be refused by every later open.
  if (pub->integ || layoutChanges(ctx, mb)) {
    withoutBib(ctx, [&] { bktrunc(ctx, DSMAREA_BI); });
  } else {
    zeroFirstBlock(ctx, bi ? bi->blockSize : mb->mb_biblksize);
  }

  // 5. The ring and the log's clock start again.
  if (bi) {
    resetRing(bi);
    rlInitRLtime(ctx);
  }
  syncAll(ctx);
  if (bib) latunlatch(ctx, MTL_BIB);
  return 0;
}

void rlsetfl(dsmContext* ctx) {
  dbcontext* db = dbOf(ctx);
  if (!db || !db->pmstrblk || !db->pdbpub) return;
  MSTRBLK* mb = db->pmstrblk;
  latlatch(ctx, MTL_BIB);
  mb->mb_dbstate = DBOPEN;
  if (!db->pdbpub->integ) {
    mb->mb_flags |= MBF_NOINTEG;
  } else if (!db->pdbpub->raw) {
    mb->mb_flags |= MBF_NONRAW;
  }
  latunlatch(ctx, MTL_BIB);
}

int rlGetWarmStartState(dsmContext* ctx) {
  const bictl* bi = rlBiCtl(ctx);
  return bi ? bi->warmStart : 0;
}

int rlKillRepl(dsmContext* ctx, int userType) {
  dbcontext* db = dbOf(ctx);
  usrctl* slots = dbUsrctlTable(ctx);
  if (!db || !db->pdbpub || !slots) return 0;
  const bool agents = userType == TM_USRTYPE_REPLAGENT;
  int stopped = 0;
  for (int32_t i = 0; i < db->pdbpub->totalUsers; ++i) {
    usrctl* u = &slots[i];
    if (!u->uc_inuse || u->uc_usertype != userType || u->uc_pid <= 0) continue;
    dsmMsgnCallBack(ctx, agents ? kMsgAskingAgentEnd : kMsgAskingServerEnd, {userType});
    u->uc_disconnecting = 1;
    rlKillReplSignal(u->uc_pid, SIGUSR2);
    bool gone = false;
    for (int tries = 0; tries < 30 && !gone; ++tries) {
      // Only ESRCH says the process is gone: a live process of another
      // user answers the probe with EPERM.
      gone = rlKillReplSignal(u->uc_pid, 0) != 0 && errno == ESRCH;
      if (!gone) rlKillReplSleep(10);
    }
    if (!gone) {
      dsmMsgnCallBack(ctx, agents ? kMsgKillingAgent : kMsgKillingServer, {int(u->uc_pid)});
      if (rlKillReplSignal(u->uc_pid, SIGKILL) != 0 && errno != ESRCH) {
        dsmMsgnCallBack(ctx, kMsgCannotKill, {int(u->uc_pid), errno});
        continue;
      }
    }
    ++stopped;
  }
  return stopped;
}

void rlsetc(dsmContext* ctx) {
  bictl* bi = rlBiCtl(ctx);
  if (!bi) return;
  // No replication plug-in exists in this system: no agent (user type
  // 0x0A00) or server (0x0900) can be running, so there is nothing for
  // rlKillRepl to stop before or after the final flush, and messages 10483
  // and 10486 are never due.
  latlatch(ctx, MTL_BIB);
  if (bi->logOpen) {
    bi->logOpen = 0;
    rlflsh(ctx, 1);
  }
  latunlatch(ctx, MTL_BIB);
  rlBiFree(ctx);
  // The after-image journal and the two-phase-commit log are never open:
  // nothing in this system opens them yet.
}

}  // namespace dak
