// The RL time that dates cluster closes (rlcluster.h) and the age limit the
// reuse rule measures against it.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/env/latch.h"
#include "engine/log/rlbiwrite.h"
#include "engine/log/rlcluster.h"
#include "engine/log/rlnote.h"
#include "engine/storage/bmflush.h"
#include "engine/storage/mstrblk_format.h"

namespace dak {

namespace {

constexpr int kMsgClockBack = 8896;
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
  const int32_t saved = mb ? static_cast<int32_t>(mb->mb_rltime) : 0;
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
  if (r.adjust != 0 && r.closes % 3 != 0) r.correction += r.adjust;
  // Only the seconds since the base are compared: the readings themselves
  // lose their order where the 32-bit clock wraps.
  const int32_t elapsed = secondsBetween(r.base, moved(rlclClock(), r.correction));
  if (elapsed < r.clst - 1) {
    dsmMsgnCallBack(ctx, kMsgClockBack, {r.clst - elapsed, r.clst});
    r.correction += r.clst - elapsed;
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
