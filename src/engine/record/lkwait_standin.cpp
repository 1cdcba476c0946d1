// STANDIN: the lock table is not built. lkwait, lkwakeup, lklocky and
// lkrels do what they can without it and record every wait, wake-up,
// request and release (lkStandinEvents, the latest 2048 at least) so that the schema queue and the
// table-lock note can be seen at work:
// - lkwait does not check the wait kind or the held latches (fatal 1023,
//   3726), shows no holder, and a time-out does not take the user off its
//   chain (lkrmwaits); in a shared environment it sleeps in latLockWait, in
//   a private one it returns 0 only when the user was already woken.
// - lkwakeusr knows no server entries: every user is woken directly.
// - lklocky, lkrels and lkrestore answer as a database without a lock
//   table does: granted, released, restored (single user; a shared lock
//   table comes later).
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/env/latch.h"
#include "engine/env/shmseg.h"
#include "engine/env/usrctl.h"
#include "engine/record/lk.h"

namespace dak {

namespace {

// The record is kept for the tests that look at a few calls; a command
// that locks millions of rows must not grow it without end, so past
// kLkStandinKept events the older half is dropped.
constexpr size_t kLkStandinKept = 4096;

std::vector<lkStandinEvent>& events() {
  static std::vector<lkStandinEvent> v;
  return v;
}

void record(const lkStandinEvent& e) {
  std::vector<lkStandinEvent>& v = events();
  if (v.size() >= kLkStandinKept) v.erase(v.begin(), v.begin() + kLkStandinKept / 2);
  v.push_back(e);
}

void (*privateWait)(dsmContext*) = nullptr;

bool sharedWaits(dsmContext* ctx) { return ctx->pdbcontext && ctx->pdbcontext->plattbl; }

int16_t userOf(dsmContext* ctx) { return ctx && ctx->pusrctl ? ctx->pusrctl->uc_usrnum : -1; }

usrctl* slotAt(dsmContext* ctx, uint64_t qp) { return static_cast<usrctl*>(shmQPtoP(ctx, qp)); }

}  // namespace

// Wakes one user: the woken marker and its semaphore in a shared
// environment; in a private one only the marker, which its next wait or
// request finds. (No server entries: every user is woken directly.)
void lkwakeusr(dsmContext* ctx, usrctl* u, int wakeCode) {
  record({'k', u->uc_usrnum, wakeCode, u->uc_waitKey, 0, {}});
  // The woken marker a shared wake-up sets is the user's wait kind, which
  // is the wake code of every lock wait.
  if (sharedWaits(ctx))
    latUsrWake(ctx, u, u->uc_wait);
  else
    u->uc_wakeup = static_cast<uint8_t>(wakeCode);
}

int lkwait(dsmContext* ctx, int reason, const char* resourceName) {
  usrctl* u = ctx->pusrctl;
  if (!u) return LK_INTERRUPTED;
  record({'w', u->uc_usrnum, u->uc_wait, u->uc_waitKey, 0, {}});
  if (sharedWaits(ctx))
    return latLockWait(ctx, u->uc_wait, reason ? reason : 1, resourceName, nullptr, nullptr);
  if (!u->uc_wakeup && privateWait) privateWait(ctx);
  if (!u->uc_wakeup) return LK_INTERRUPTED;
  u->uc_wait = 0;
  return 0;
}

int lkwakeup(dsmContext* ctx, uint64_t* head, int64_t key, int wakeCode) {
  dbshm* s = ctx->pdbcontext->pdbpub;
  const bool schema = wakeCode == LK_WAIT_SCHEMA;
  int woken = 0;
  uint64_t prev = 0;
  for (uint64_t q = *head; q;) {
    usrctl* u = slotAt(ctx, q);
    const uint64_t next = u->uc_qwtnext;
    if ((key && u->uc_waitKey != key) || (schema && (u->uc_waitFlags & LKSCH_TIMED_OUT))) {
      prev = q;
      q = next;
      continue;
    }
    if (prev)
      slotAt(ctx, prev)->uc_qwtnext = next;
    else
      *head = next;
    if (schema && s->qschTail == q) s->qschTail = prev;
    u->uc_qwtnext = 0;
    lkwakeusr(ctx, u, wakeCode);
    ++woken;
    q = next;
  }
  return woken;
}

int lklocky(dsmContext* ctx, const lkname* name, uint32_t request, int kind, const char*,
            uint16_t* out) {
  record({'l', userOf(ctx), kind, 0, request, *name});
  if (out) out[0] = out[1] = 0;
  return 0;
}

int lkrels(dsmContext* ctx, const lkname* name) {
  record({'r', userOf(ctx), 0, 0, 0, *name});
  return 0;
}

int lkrestore(dsmContext* ctx, const lkname* name, uint32_t request) {
  if (name->rowid < 0) return 0;
  record({'u', userOf(ctx), 0, 0, request, *name});
  return 0;
}

const lkStandinEvent* lkStandinEvents(int* count) {
  *count = static_cast<int>(events().size());
  return events().data();
}

void lkStandinClear() { events().clear(); }

void lkStandinSetPrivateWait(void (*wait)(dsmContext*)) { privateWait = wait; }

}  // namespace dak
