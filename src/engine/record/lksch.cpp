// The schema lock (lk.h): requests, releases, the queued wake-up and the
// holder check, all under latch 5; plug-in messages are sent and answers
// awaited with the latch released.
#include <cstring>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/env/dbmand.h"
#include "engine/env/latch.h"
#include "engine/env/shmseg.h"
#include "engine/env/usrctl.h"
#include "engine/record/lk.h"
#include "plugins/pm.h"

namespace dak {

void (*dblkschPluginWait)(dsmContext*) = latUsrWait;

void dblkschSetPluginWait(void (*wait)(dsmContext*)) {
  dblkschPluginWait = wait ? wait : latUsrWait;
}

namespace {

constexpr uint16_t kReplAgentType = 0x0A00;  // the replication agent's user type
constexpr int kAccessEnvFatal = 1;           // access environment where a bad release is fatal
constexpr int kMsgKind = 1;                  // plug-in message kind of the schema lock
constexpr int kMsgExclGrant = 32, kMsgExclRelease = 33;
constexpr int32_t kGrantMarker = 10;         // payload word 20 of a grant message
constexpr int kNotHeldFatal = 307;

usrctl* slotAt(dsmContext* ctx, uint64_t qp) { return static_cast<usrctl*>(shmQPtoP(ctx, qp)); }

bool holds(const usrctl* u, int mode) {
  const uint8_t bit = mode == 2 ? LKSCH_HELD_EXCL : LKSCH_HELD_SHARE;
  return (u->uc_schlk & (bit | LKSCH_HELD_BOTH)) != 0;
}

// Every user-control slot of the database (null, 0 when there is no table).
usrctl* slots(dsmContext* ctx, int32_t* count) {
  usrctl* t = dbUsrctlTable(ctx);
  *count = t ? ctx->pdbcontext->pdbpub->totalUsers : 0;
  return t;
}

// Wakes the queue after a release left at most one holder of the mode.
int wakeQueue(dsmContext* ctx, dbshm* s) {
  if (s->schlockwq) return dblkschWakeUp(ctx);
  return lkwakeup(ctx, &s->qschHead, 0, LK_WAIT_SCHEMA);
}

// True when `q` is on the schema queue.
bool queued(dsmContext* ctx, const dbshm* s, uint64_t q) {
  for (uint64_t p = s->qschHead; p; p = slotAt(ctx, p)->uc_qwtnext)
    if (p == q) return true;
  return false;
}

// True when a user queued before `self` (anywhere on the queue when `self`
// is not on it) still waits: one whose wait timed out is passed over by
// every wake-up, and the asker is not behind itself.
bool waitsAhead(dsmContext* ctx, const dbshm* s, uint64_t self) {
  for (uint64_t p = s->qschHead; p && p != self;) {
    const usrctl* w = slotAt(ctx, p);
    if (!(w->uc_waitFlags & LKSCH_TIMED_OUT)) return true;
    p = w->uc_qwtnext;
  }
  return false;
}

// Takes `u` off the schema queue when it is still on it (a wait that ended
// without a wake-up, such as a timed-out one), keeping the tail right.
void unchain(dsmContext* ctx, dbshm* s, usrctl* u, uint64_t self) {
  uint64_t prev = 0;
  for (uint64_t q = s->qschHead; q; prev = q, q = slotAt(ctx, q)->uc_qwtnext) {
    if (q != self) continue;
    if (prev)
      slotAt(ctx, prev)->uc_qwtnext = u->uc_qwtnext;
    else
      s->qschHead = u->uc_qwtnext;
    if (s->qschTail == self) s->qschTail = prev;
    u->uc_qwtnext = 0;
    u->uc_waitFlags &= static_cast<uint8_t>(~LKSCH_TIMED_OUT);
    return;
  }
}

// The user the wait display shows as holding what `u` waits for.
int16_t shownHolder(dsmContext* ctx, const usrctl* u, int mode, uint64_t oldTail) {
  int32_t n = 0;
  usrctl* t = slots(ctx, &n);
  for (int32_t i = 0; i < n; ++i) {
    const usrctl* o = &t[i];
    if (o == u || !o->uc_inuse) continue;
    if (holds(o, 2) || (mode == 2 && holds(o, 1))) return o->uc_usrnum;
  }
  if (oldTail) return slotAt(ctx, oldTail)->uc_usrnum;
  // STANDIN: a shared transaction holding the schema lock (shown as the
  // negative of its number) is not looked for: the shared-transaction list
  // is not built.
  return 0;
}

int sendFailed(dsmContext* ctx, int rc, int32_t handle) {
  dsmMsgnCallBack(ctx, 10213, {rc, handle});
  return rc;
}

int request(dsmContext* ctx, usrctl* u, dbshm* s, int code, int mode, bool plugin,
            int32_t handle) {
  if (holds(u, mode)) {
    latunlatch(ctx, MTL_SCC);
    return LKSCH_ALREADY_HELD;
  }
  const uint64_t self = shmPtoQP(ctx, u);
  bool grant = s->schlkCount[1] == 0;
  // Queued wake-ups: a share request waits behind those still waiting, so
  // that an exclusive request queued is not passed for ever. Not behind
  // itself or timed-out users: nothing held, no release would wake it.
  if (grant && mode == 1 && s->schlockwq && u->uc_wakeup != LK_WAIT_SCHEMA &&
      waitsAhead(ctx, s, self))
    grant = false;
  if (grant && mode == 2) grant = s->schlkCount[0] == 0 || (s->schlkCount[0] == 1 && holds(u, 1));
  if (!grant) {
    u->uc_wait = LK_WAIT_SCHEMA;
    u->uc_waitKey = code;
    u->uc_wakeup = 0;
    // A new wait is not timed out: a user still queued after its wait timed
    // out would otherwise be passed over by every wake-up and sleep for ever.
    u->uc_waitFlags &= static_cast<uint8_t>(~LKSCH_TIMED_OUT);
    // A user asking again while still queued (its wait ended without a
    // wake-up) keeps its place: linking it twice would loop the queue.
    if (!queued(ctx, s, self)) {
      const uint64_t oldTail = s->qschTail;
      u->uc_waitHolder = shownHolder(ctx, u, mode, oldTail);
      u->uc_qwtnext = 0;
      if (oldTail)
        slotAt(ctx, oldTail)->uc_qwtnext = self;
      else
        s->qschHead = self;
      s->qschTail = self;
    }
    latunlatch(ctx, MTL_SCC);
    return LK_QUEUED;
  }
  // Granted while still queued: off the queue, or a later wake-up would
  // wake a user that no longer waits.
  unchain(ctx, s, u, self);
  ++s->schlkCount[mode >> 1];
  u->uc_schlk |= static_cast<uint8_t>(mode);
  u->uc_wakeup = 0;
  int result = 0;
  if (mode == 1) {
    result = u->uc_schChanged;
    u->uc_schChanged = 0;
  } else {
    if (!ctx->pdbcontext->privMemory) ++s->schlkExclGrants;
    ++u->uc_schExclGrants;
  }
  if (!plugin || mode != 2) {
    latunlatch(ctx, MTL_SCC);
    return result;
  }
  uint8_t payload[PM_MSG_PAYLOAD] = {};
  const uint64_t next = u->uc_qwtnext;
  const int16_t user = u->uc_usrnum;
  std::memcpy(payload, &self, 8);
  std::memcpy(payload + 8, &next, 8);
  std::memcpy(payload + 16, &user, 2);
  std::memcpy(payload + 20, &kGrantMarker, 4);
  // The wait kind is set before the message goes, so that an answer
  // arriving at once finds the user waiting for it.
  u->uc_wait = LK_WAIT_PLUGIN;
  latunlatch(ctx, MTL_SCC);
  const int rc = pmSendMsg(ctx->pluginContext, handle, kMsgKind, kMsgExclGrant, payload);
  if (rc) {
    // The plug-in never learns of this grant: take it back rather than
    // leave a lock held that the caller was told it did not get.
    u->uc_wait = 0;
    latlatch(ctx, MTL_SCC);
    u->uc_schlk &= static_cast<uint8_t>(~LKSCH_HELD_EXCL);
    if (--s->schlkCount[1] <= 1) wakeQueue(ctx, s);
    latunlatch(ctx, MTL_SCC);
    return sendFailed(ctx, rc, handle);
  }
  dblkschPluginWait(ctx);
  return result;
}

int release(dsmContext* ctx, usrctl* u, dbshm* s, int code, int mode, bool plugin,
            int32_t handle) {
  if (!holds(u, mode) || s->schlkCount[mode >> 1] <= 0) {
    if (ctx->pdbcontext->accessEnv == kAccessEnvFatal) {
      dsmMsgdCallBack(ctx, "%BBefore fatal dblksch error r %x uc_schlk %x", {code, int{u->uc_schlk}});
      if (code == LKSCH_REL_SHARE) latunlatch(ctx, MTL_SCC);
      dsmFatalMsgnCallBack(ctx, kNotHeldFatal);
    }
    latunlatch(ctx, MTL_SCC);
    return LKSCH_NOT_HELD;
  }
  if (--s->schlkCount[mode >> 1] <= 1) wakeQueue(ctx, s);
  u->uc_schlk &= static_cast<uint8_t>(~mode);
  if (mode == 2) {
    int32_t n = 0;
    usrctl* t = slots(ctx, &n);
    for (int32_t i = 0; i < n; ++i)
      if (t[i].uc_inuse) t[i].uc_schChanged |= LKSCH_CHANGED;
    u->uc_schChanged |= LKSCH_CHANGED;  // also when its slot is outside any table
    dbflushm(ctx);
  }
  latunlatch(ctx, MTL_SCC);
  if (mode == 2 && plugin) {
    uint8_t payload[PM_MSG_PAYLOAD] = {};
    const int32_t c = code;
    std::memcpy(payload, &c, 4);
    const int rc = pmSendMsg(ctx->pluginContext, handle, kMsgKind, kMsgExclRelease, payload);
    if (rc) return sendFailed(ctx, rc, handle);
  }
  return 0;
}

}  // namespace

int dblksch(dsmContext* ctx, int code) {
  usrctl* u = ctx->pusrctl;
  dbshm* s = ctx->pdbcontext ? ctx->pdbcontext->pdbpub : nullptr;
  if (!u || !s) return LK_INTERRUPTED;
  if (code == LKSCH_EXCL_ALT) code = LKSCH_EXCL;
  if (code == LKSCH_REL_CLEANUP) code = LKSCH_REL_EXCL;
  if (code != LKSCH_SHARE && code != LKSCH_EXCL && code != LKSCH_REL_SHARE &&
      code != LKSCH_REL_EXCL)
    return LKSCH_NOT_HELD;
  if (u->uc_ero && (code == LKSCH_EXCL || code == LKSCH_REL_EXCL) &&
      u->uc_usertype != kReplAgentType)
    return 0;
  bool plugin = false;
  int32_t handle = 0;
  const int32_t status = pmPluginStatus(ctx->pluginContext, PM_PLUGIN_REPLICATION);
  if (status >= 0 && (status & PM_STATUS_REGISTERED)) {
    plugin = true;
    handle = pmGetPluginHandle(ctx->pluginContext, PM_PLUGIN_REPLICATION);
    if (handle <= 0) {
      dsmMsgnCallBack(ctx, 10212, {handle, "dblksch"});
      return LKSCH_NO_PLUGIN_HANDLE;
    }
  }
  latlatch(ctx, MTL_SCC);
  const int mode = code & 7;
  if (code & 8) return request(ctx, u, s, code, mode, plugin, handle);
  return release(ctx, u, s, code, mode, plugin, handle);
}

void dblkschLeave(dsmContext* ctx) {
  usrctl* u = ctx ? ctx->pusrctl : nullptr;
  dbshm* s = ctx && ctx->pdbcontext ? ctx->pdbcontext->pdbpub : nullptr;
  if (!u || !s) return;
  latlatch(ctx, MTL_SCC);
  unchain(ctx, s, u, shmPtoQP(ctx, u));
  // The queue's head may be let in now: it waited behind this user, or
  // this user was woken for the lock and gone without asking again, taking
  // the wake-up of those behind it. With nothing held to release, nobody
  // else would wake them.
  if (s->qschHead && s->schlkCount[1] == 0) {
    const usrctl* head = slotAt(ctx, s->qschHead);
    if (head->uc_waitKey == LKSCH_SHARE || s->schlkCount[0] == 0 ||
        (s->schlkCount[0] == 1 && holds(head, 1)))
      wakeQueue(ctx, s);
  }
  latunlatch(ctx, MTL_SCC);
}

int dblkschcheck(dsmContext* ctx, int32_t* out) {
  *out = 0;
  const usrctl* u = ctx ? ctx->pusrctl : nullptr;
  if (!u) return 0;
  if (u->uc_schlk & (LKSCH_HELD_EXCL | LKSCH_HELD_BOTH)) *out = 16;
  if (u->uc_schlk & (LKSCH_HELD_SHARE | LKSCH_HELD_BOTH)) *out |= 4;
  return 0;
}

int dblkschWakeUp(dsmContext* ctx) {
  dbshm* s = ctx->pdbcontext->pdbpub;
  if (!s->qschHead) return 0;
  if (!s->schlockwq) return lkwakeup(ctx, &s->qschHead, 0, LK_WAIT_SCHEMA);
  // Wake from the head: a run of share requesters, or one exclusive
  // requester; timed-out users stay where they are and are passed over.
  int woken = 0;
  uint64_t prev = 0;
  for (uint64_t q = s->qschHead; q;) {
    usrctl* u = slotAt(ctx, q);
    const uint64_t next = u->uc_qwtnext;
    if (u->uc_waitFlags & LKSCH_TIMED_OUT) {
      prev = q;
      q = next;
      continue;
    }
    if (woken && u->uc_waitKey != LKSCH_SHARE) break;
    if (prev)
      slotAt(ctx, prev)->uc_qwtnext = next;
    else
      s->qschHead = next;
    if (s->qschTail == q) s->qschTail = prev;
    u->uc_qwtnext = 0;
    lkwakeusr(ctx, u, LK_WAIT_SCHEMA);
    ++woken;
    if (u->uc_waitKey == LKSCH_EXCL) break;
    q = next;
  }
  return woken;
}

}  // namespace dak
