// The RL time that dates cluster closes (rlcluster.h) and the age limit the
// reuse rule measures against it.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/env/latch.h"
#include "engine/log/rlbiint.h"
#include "engine/log/rlbiwrite.h"
#include "engine/log/rlcluster.h"
#include "engine/log/rlnote.h"
#include "engine/storage/bmflush.h"
#include "engine/storage/mstrblk_format.h"

namespace dak {

namespace {

constexpr int kMsgClockBack = 8896;
constexpr int kMsgDamagedTime = 17891;
constexpr int32_t kAgeFloor = 60;

int32_t systemClock() { return static_cast<int32_t>(std::time(nullptr)); }

// The clock's 32-bit readings are taken modulo 2^32: the seconds between
// two of them, and a reading moved by some seconds, are then right across
// January 2038, where the signed reading turns negative, and across the
// unsigned end too, as long as the two lie within 68 years of each other.
int32_t secondsBetween(int32_t from, int32_t to) {
  return rlSerialAhead(static_cast<uint32_t>(to), static_cast<uint32_t>(from));
}
int32_t moved(int32_t reading, int32_t seconds) {
  return static_cast<int32_t>(static_cast<uint32_t>(reading) + static_cast<uint32_t>(seconds));
}

MSTRBLK* master(dsmContext* ctx) { return ctx && ctx->pdbcontext ? ctx->pdbcontext->pmstrblk : nullptr; }

// UTTIMEADJUST: seconds, at most 8 characters of it read.
int32_t readAdjust() {
  const char* v = std::getenv("UTTIMEADJUST");
  if (!v || !*v) return 0;
  char text[9] = {};
  std::strncpy(text, v, 8);
  return static_cast<int32_t>(std::strtol(text, nullptr, 10));
}

// The newest close time the ring's headers hold, 0 when none is closed or
// the ring cannot be read. One read per cluster, each value taken before
// the next read reuses the buffer.
int32_t newestCloseTime(dsmContext* ctx, const bictl* bi) {
  if (bi->clusterBlocks <= 0 || bi->rlsize == 0) return 0;
  const uint64_t clusters = bi->rlsize / static_cast<uint64_t>(bi->clusterBlocks);
  const uint64_t start = bi->rlcurr;
  uint64_t q = start;
  int32_t newest = 0;
  for (uint64_t walked = 0; walked <= clusters; ++walked) {
    const uint8_t* h = rlbird(ctx, q);
    if (!h) break;
    const int32_t ctr = rlbiGet32(h, RLBH_CTR);
    const int32_t close = rlbiGet32(h, RLCH_CLOSETIME);
    const uint64_t next = rlbiGet64(h, RLCH_NEXT);
    if (ctr != 0 && ctr != RLCH_OPENING && close > newest) newest = close;
    if (next == start || next >= bi->rlsize) break;
    q = next;
  }
  return newest;
}

}  // namespace

int32_t (*rlclClock)() = systemClock;

void rlInitRLtime(dsmContext* ctx) {
  bictl* bi = rlBiCtl(ctx);
  if (!bi) return;
  const int32_t now = rlclClock();
  bi->ring.Sys = bi->ring.base = now;
  bi->ring.clst = 0;
  bi->ring.correction = 0;
  if (MSTRBLK* mb = master(ctx)) mb->mb_rltime = 0;
}

void rlLoadRLtime(dsmContext* ctx) {
  bictl* bi = rlBiCtl(ctx);
  if (!bi) return;
  const int32_t now = rlclClock();
  const MSTRBLK* mb = master(ctx);
  const uint32_t stored = mb ? mb->mb_rltime : 0;
  int32_t saved = static_cast<int32_t>(stored);
  // The RL time starts at 0 and moves by real seconds: one with its sign
  // bit set would take 68 years of log time, so it is damage. Taken as it
  // is, the time would restart near 1, behind the close times of the ring,
  // whose clusters would then look young for as long as the log had run.
  // It goes on from the newest close time instead, never behind one.
  if (saved < 0) {
    saved = newestCloseTime(ctx, bi);
    dsmMsgnCallBack(ctx, kMsgDamagedTime, {static_cast<long long>(stored), saved});
  }
  bi->ring.Sys = now;
  bi->ring.base = moved(now, -saved);
  bi->ring.clst = saved;
  bi->ring.correction = 0;
}

void rlUpdRLtime(dsmContext* ctx) {
  bictl* bi = rlBiCtl(ctx);
  if (!bi) return;
  rlclRing& r = bi->ring;
  if (!r.adjustRead) {
    r.adjust = readAdjust();
    r.adjustRead = 1;
  }
  // The test aid moves the engine's own correction, never the system clock:
  // the effect on the RL time is the same, and nothing else on the machine
  // sees a clock jump.
  if (r.adjust != 0 && r.closes % 3 != 0) r.correction = moved(r.correction, r.adjust);
  // Only the seconds since the base are compared: the readings themselves
  // lose their order where the 32-bit clock wraps. The comparison is made
  // in 64 bits, where the difference of two 32-bit times always fits.
  const int32_t elapsed = secondsBetween(r.base, moved(rlclClock(), r.correction));
  if (int64_t{elapsed} < int64_t{r.clst} - 1) {
    const int64_t lost = int64_t{r.clst} - elapsed;
    dsmMsgnCallBack(ctx, kMsgClockBack, {static_cast<long long>(lost), r.clst});
    r.correction = moved(r.correction, static_cast<int32_t>(static_cast<uint32_t>(lost)));
  }
  const int32_t now = secondsBetween(r.base, moved(rlclClock(), r.correction));
  r.clst = now > 1 ? now : 1;
}

void rlSaveRLtime(dsmContext* ctx, int flush) {
  bictl* bi = rlBiCtl(ctx);
  if (!bi) return;
  rlUpdRLtime(ctx);
  MSTRBLK* mb = master(ctx);
  if (!mb) return;
  mb->mb_rltime = static_cast<uint32_t>(bi->ring.clst);
  // The after-image write position joins the master block with the journal.
  if (flush) {
    int saved = 0;
    latfrlatch(ctx, MTL_BIB, &saved);
    bmFlushMasterblock(ctx);
    latrelatch(ctx, MTL_BIB, saved);
  }
}

void rlAgeLimit(dsmContext* ctx) {
  bictl* bi = rlBiCtl(ctx);
  if (!bi) return;
  const dbshm* pub = ctx->pdbcontext->pdbpub;
  const MSTRBLK* mb = master(ctx);
  const int32_t g = pub ? pub->agetime : 0;
  if (!mb || !mb->mb_rlAgeFloorDone) {
    bi->ring.ageLimit = g > kAgeFloor ? g : kAgeFloor;
    bi->ring.ageRule = 1;
  } else {
    bi->ring.ageLimit = g > 0 ? g : 0;
    bi->ring.ageRule = 0;
  }
}

}  // namespace dak
