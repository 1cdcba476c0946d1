// The before-image log's commands: dbusTruncateBi, dbusBiGrow and
// dbusBiScan. The log itself (clusters, blocks, truncation) is the log
// folder's (engine/log/README.md); these check their words, print and call
// it.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "driver/commands/cmdmsg.h"
#include "driver/commands/dbuscmds.h"
#include "driver/commands/utlctx.h"
#include "driver/dbctl.h"
#include "driver/options/argglobals.h"
#include "driver/signals.h"
#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/api/fma.h"
#include "engine/env/dbcontext.h"
#include "engine/env/latch.h"
#include "engine/log/rlbi.h"
#include "engine/log/rlbiwrite.h"
#include "engine/log/rlcluster.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkxtn.h"
#include "engine/storage/mstrblk_format.h"
#include "runtime/testhold.h"
#include "runtime/timer.h"

namespace dak {

namespace {

constexpr int kMsgTruncated = 123;
constexpr int kMsgAlreadyEnabled = 15203;
constexpr int kMsgNotEnabled = 15541;
constexpr int kMsgKeyStore = 15745;
constexpr int kMsgNoCount = 6588;
constexpr int kMsgGrowing = 6600;
constexpr int kMsgGrewShort = 17064;
constexpr int kMsgGrewMore = 17693;
constexpr int kMsgGrowInterrupted = 17958;
constexpr int32_t kGrowStep = 16;  // clusters a step of bigrow adds
constexpr int kMsgClustersDontFit = 17738;
constexpr int kMsgBiBlockSize = 12269;
constexpr int kMsgBiClusterSize = 12268;
constexpr int kMsgClusterLine = 4714;
constexpr int kMsgLinkOutside = 17067;
constexpr int kMsgRingOpen = 17068;
constexpr uint16_t kBiEncryptEnable = 0x4;   // -biencryption enable
constexpr uint16_t kBiEncryptDisable = 0x8;  // -biencryption disable
constexpr uint64_t kEncryptionBit = uint64_t{1} << FMA_ENCRYPTION;

dbcontext* engineOf(dsmContext* ctx) { return ctx ? ctx->pdbcontext : nullptr; }

uint64_t u64At(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
uint32_t u32At(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
uint16_t u16At(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

#ifdef DAK_TEST_SEAMS
// Test seam (test builds only, never under raised rights): with DAKTESTHOLD
// set, the command stops once its database is open, says so on standard
// error and waits for a line (or the end) on standard input, so that a test
// can look at the files meanwhile. Each use is logged.
void testHold(dsmContext* ctx) {
  if (!std::getenv("DAKTESTHOLD") || ::getuid() != ::geteuid() || ::getgid() != ::getegid())
    return;
  dsmMsgdCallBack(ctx, "%LTest seam: the command holds the open database");
  utTestWait(nullptr);
}
#else
void testHold(dsmContext*) {}
#endif

// The next open of a truncated log makes 4 clusters of the recorded size
// before anything else and fails without 3: with a size the disk cannot
// hold, no later open would succeed but this command's own (which does not
// grow the log it cuts). Whether the file can take them is tried before
// anything changes. false, said, when not.
bool newClustersFit(dsmContext* ctx, int32_t clusterUnits) {
  bkExtentDesc* first = nullptr;
  bkAreaDesc* area = nullptr;
  if (bkAreaFtblGet(ctx, DSMAREA_BI, &first, &area) != 0 || !area || !first) return true;
  const int64_t clusterBytes = static_cast<int64_t>(clusterUnits) * 16384;
  const int err = bkxtnProbe(ctx, area, 4 * clusterBytes);
  if (err == 0) return true;
  cmdMsgn(ctx, kMsgClustersDontFit,
          {first->qpath ? first->qpath : "", static_cast<int>(clusterBytes / 1024), err});
  return false;
}

// Whether the file can take the whole growth of `count` clusters: those it
// already holds past the ring, then what its last extent may still grow
// by. One it cannot take is asked for in one call, as it always was: the
// log then takes only the clusters the file holds and names the size it
// would need (10601), where steps would first grow the file to its limit.
bool growthFits(dsmContext* ctx, const bictl* bi, int32_t count) {
  bkAreaDesc* area = nullptr;
  if (bkAreaFtblGet(ctx, DSMAREA_BI, nullptr, &area) != 0 || !area) return true;
  const int64_t inFile = bkflen(ctx, DSMAREA_BI);
  const int64_t ring = static_cast<int64_t>(bi->rlsize);
  const int64_t spare = inFile > ring ? inFile - ring : 0;
  const int64_t want = static_cast<int64_t>(count) * bi->clusterBlocks;
  bkExtentDesc* last = nullptr;
  return want <= spare || want - spare <= bkxtnRoom(ctx, area, &last);
}

}  // namespace

int dbusTruncateBi(dsmContext* ctx, dbutlctx*) {
  dbcontext* e = engineOf(ctx);
  MSTRBLK* mb = e ? e->pmstrblk : nullptr;
  const dbctl* b = curdbctl();
  const uint16_t bits = b ? b->encryptionBits : 0;
  if (mb) {
    const uint64_t active = mb->mb_fmaDBContent, enabled = mb->mb_fmaDBEnabled;
    if ((active & kEncryptionBit) && (enabled & kEncryptionBit)) {
      const bool biOn = mb->mb_biEncId[0] != '\0';
      bool change = false;
      if (biOn) {
        if (bits & kBiEncryptEnable) {
          cmdMsgn(ctx, kMsgAlreadyEnabled, {"BI"});
          return -1;
        }
        change = (bits & kBiEncryptDisable) != 0;
      } else {
        if (bits & kBiEncryptDisable) {
          cmdMsgn(ctx, kMsgNotEnabled, {static_cast<int>(bits)});
          return -1;
        }
        change = (bits & kBiEncryptEnable) != 0;
      }
      // The key store cannot be opened by this build: the change is
      // refused before the log is touched.
      if (change) {
        cmdMsgn(ctx, kMsgKeyStore, {-1, "dbusTruncateBi"});
        return -1;
      }
    }
  }
  testHold(ctx);
  // The size the log keeps, new or as it was: a truncation that leaves the
  // log in clusters the file cannot take 4 of (the disk filled since they
  // were set) would leave every later open failing.
  if (mb && !newClustersFit(ctx, argbisize > 0 ? argbisize : std::max<int32_t>(mb->mb_rlclsize, 1))) return -1;
  const int age = e && e->pdbpub ? e->pdbpub->agetime : 0;
  if (rlbitrnc(ctx, age, argbisize, argbiblocksize) != 0) return -1;
  cmdMsgn(ctx, kMsgTruncated);
  return 0;
}

int dbusBiGrow(dsmContext* ctx, dbutlctx* u) {
  const int32_t count = u ? u->number : -1;
  if (count < 0) {
    cmdMsgn(ctx, kMsgNoCount);
    return 2;
  }
  bictl* bi = rlBiCtl(ctx);
  if (!bi) return 2;
  cmdMsgn(ctx, kMsgGrowing, {count});
  if (count == 0) return 0;
  const uint64_t before = bi->rlsize;
  auto added = [&]() -> int64_t {
    return bi->clusterBlocks > 0 ? static_cast<int64_t>(bi->rlsize - before) / bi->clusterBlocks : 0;
  };
  // A large growth takes a while: it goes in steps, and between two steps
  // every cluster added is on disk and linked into the ring. An interrupt
  // stops the command there; a terminate signal that comes during a step
  // waits for its end (as one during a commit does) and ends the run there.
  // A step of 16 clusters grows the file by whole units of 16 blocks, so
  // only the last step can round the size up.
  const int32_t stepSize = growthFits(ctx, bi, count) ? kGrowStep : count;
  int rc = 0;
  bool stopped = false;
  for (int64_t done = 0; done < count;) {
    if (utStopRequested()) {
      stopped = true;
      break;
    }
    const int32_t step = static_cast<int32_t>(std::min<int64_t>(count - done, stepSize));
    uint64_t first = 0;
    drSetInCommit(1);
    latlatch(ctx, MTL_BIB);
    rc = rlclgrow(ctx, step, &first);
    latunlatch(ctx, MTL_BIB);
    drSetInCommit(0);
    const int64_t now = added();
    if (rc != 0 || now <= done) break;
    done = now;
  }
  if (rc > 0) return rc;
  // The log's own growth is content with one cluster, and -bithold stops
  // the command short of the threshold (-1, named already); the command
  // asked for a count, and a script must not take part of it for all of it.
  const int64_t total = added();
  if (stopped) cmdMsgn(ctx, kMsgGrowInterrupted);
  if (rc != 0 || total < count) {
    cmdMsgn(ctx, kMsgGrewShort, {static_cast<int>(total), count});
    return 2;
  }
  // The file grows in whole units of blocks, and every cluster it gains
  // joins the ring: 6600 named the count asked for, this one what was added.
  if (total > count) cmdMsgn(ctx, kMsgGrewMore, {static_cast<int>(total), count});
  return 0;
}

int dbusBiScan(dsmContext* ctx, dbutlctx* u) {
  const bool check = u && u->biscanCheck;
  const bool display = u && u->biscanDisplay;
  if (cmdListingLost(ctx)) return 2;
  // A log this open did not start is read through a control of its own.
  const bool own = rlBiCtl(ctx) == nullptr;
  if (own && rlInit(ctx, DSMAREA_BI, 1) != 0) return 2;
  struct Release {
    dsmContext* ctx;
    bool own;
    ~Release() {
      if (own) rlBiFree(ctx);
    }
  } release{ctx, own};
  bictl* bi = rlBiCtl(ctx);
  bkExtentDesc* first = nullptr;
  const int found = bkGetAreaFtbl(ctx, DSMAREA_BI, &first);
  if (found != 0 || !first) return 2;
  const int32_t blockSize = first->blockSize;
  const int64_t length = bkflen(ctx, DSMAREA_BI);
  const int64_t perCluster = int64_t{bi->bytes} >> bi->blkLog;
  if (perCluster < 1 || length < 0) return 2;
  const int64_t clusters = length / perCluster;
  if (own) bi->rlsize = static_cast<uint64_t>(clusters * perCluster);
  const int64_t kb = length * (blockSize / 1024);
  if (display) {
    dsmMsgdCallBack(ctx, "Before-image Block Size: %l", {blockSize});
    dsmMsgdCallBack(ctx, "Before-Image Cluster Size: %l kb (%l bytes)", {bi->bytes / 1024, bi->bytes});
    // 64 bits wide: a log of 2 TB or more has a size in kb past 32 bits.
    dsmMsgdCallBack(ctx, "Before-image File size: %j kb", {static_cast<long long>(kb)});
  } else {
    cmdMsgn(ctx, kMsgBiBlockSize, {blockSize, static_cast<int>(bi->blkLog)});
    cmdMsgn(ctx, kMsgBiClusterSize, {bi->bytes / 1024, bi->bytes});
    dsmMsgdCallBack(ctx, "%BBefore-Image File Size: %J.", {static_cast<long long>(kb)});
  }
  // A file shorter than one cluster holds no ring yet: the first open of
  // a database made without one lays it out.
  if (length == 0 || clusters == 0) return 0;

  const uint8_t* h = rlbird(ctx, 0);
  if (!h) return 2;
  const uint64_t start = u64At(h + RLCH_NEXT);
  const uint64_t ringEnd = static_cast<uint64_t>(clusters * perCluster);
  uint64_t at = start, from = 0;
  char line[160];
  // Every link leads to the first block of a cluster the file holds, and
  // the ring comes back to its first cluster within as many clusters as
  // the file holds: else the list shown is not the log, and the scan says
  // so rather than end as if it were whole. (A cluster left out of the
  // ring is not damage: a crash while one is linked in leaves that, and
  // the next open links it in again.) Every block read lies in a cluster
  // so checked; the header fields are only shown, never followed.
  bool closed = false;
  for (int64_t number = 1; number <= clusters; ++number) {
    if (at >= ringEnd || at % static_cast<uint64_t>(perCluster) != 0) {
      cmdMsgn(ctx, kMsgLinkOutside, {static_cast<long long>(from), static_cast<long long>(at)});
      return 2;
    }
    h = rlbird(ctx, at);
    if (!h) return 2;
    const uint64_t next = u64At(h + RLCH_NEXT);
    std::snprintf(line, sizeof line, "Cluster: %lld Blk:%lld Nxt:%lld Prv:%lld Time:%u Ctr:%d",
                  static_cast<long long>(number), static_cast<long long>(u64At(h + RLBH_BLOCK)),
                  static_cast<long long>(next), static_cast<long long>(u64At(h + RLCH_PREV)),
                  u32At(h + RLCH_CLOSETIME), static_cast<int32_t>(u32At(h + RLBH_CTR)));
    if (display)
      dsmMsgdCallBack(ctx, "%s", {static_cast<const char*>(line)});
    else
      cmdMsgn(ctx, kMsgClusterLine, {line});
    if (check || display) {
      // Shown on the terminal under display, to the database log alone
      // under check; with check, only the blocks that are not full.
      const char* format = display ? "    RBlk:%j Blk:%j Ctr:%l Ver:%l hlen:%d Used:%d New:%l"
                                   : "%L    RBlk:%j Blk:%j Ctr:%l Ver:%l hlen:%d Used:%d New:%l";
      for (int64_t r = 0; r < perCluster; ++r) {
        const uint8_t* blk = rlbird(ctx, at + static_cast<uint64_t>(r));
        if (!blk) return 2;
        const uint16_t used = u16At(blk + RLBH_USED);
        if (check && used >= blockSize) continue;
        dsmMsgdCallBack(ctx, format,
                        {static_cast<long long>(r), static_cast<long long>(u64At(blk + RLBH_BLOCK)),
                         static_cast<int>(u32At(blk + RLBH_CTR)),
                         static_cast<int>(u32At(blk + RLBH_VERSION)),
                         static_cast<int>(u16At(blk + RLBH_HDRSIZE)), static_cast<int>(used),
                         static_cast<int>(u32At(blk + RLBH_NEW))});
      }
    }
    from = at;
    at = next;
    if (at == start) {
      closed = true;
      break;
    }
  }
  if (!closed) {
    cmdMsgn(ctx, kMsgRingOpen, {static_cast<long long>(start), static_cast<long long>(clusters)});
    return 2;
  }
  return 0;
}

}  // namespace dak
