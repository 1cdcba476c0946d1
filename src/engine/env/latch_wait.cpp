// Naps, latch-queue waits, user waits and wake-ups on the wait semaphore of
// a user-control slot, and lock waits with their time-out.
//
// A wait runs: the owner sets the wait code, sleeps; the waker sets the
// woken marker and adds to the semaphore; the sleeper takes it and clears
// the code (and the marker unless it is 2). A latch wait: queued under the
// latch's lock word, sleeps taking 3; the releaser unlinks it, sets its
// latch-wake marker and adds 3; it clears its queued latch and asks again.
// A wake-up of one kind never releases a sleeper of the other: a latch
// sleeper needs 3, and a user sleeper that finds no woken marker is fatal.
#include <signal.h>
#include <sys/sem.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "engine/env/latch.h"
#include "engine/env/latch_int.h"
#include "engine/env/sem.h"

namespace dak {

using namespace latint;

namespace {

void realNap(int ms) {
  timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

latNapFunction napFunction = realNap;
latWakeMarkedHook wakeMarkedHook = nullptr;

constexpr int kDefaultNap = 10;        // without a shared block
constexpr int16_t kNapMaxForZero = 5000;
constexpr uint8_t kTimedOut = 0x80;     // uc_waitFlags: schema wait ended by time-out
constexpr int kLockWaitGranted = 2, kLockWaitEnded = 3, kLockWaitTimedOut = 4;
constexpr int kCtrlC = -1218, kLockTimeoutNoWait = -1217;

// One nap: pieces of at most -napmax, each after the shutdown check.
void nap(dsmContext* ctx, int* napLen, uint32_t* napMaxCnt, uint16_t* napMax) {
  dbshm* s = shmOf(ctx);
  int napmax = kNapMaxForZero;
  int first = kDefaultNap;
  if (s) {
    if (s->maxMTNap == 0) s->maxMTNap = kNapMaxForZero;
    napmax = s->maxMTNap;
    first = s->minMTNap > 0 ? s->minMTNap : kDefaultNap;
  }
  if (*napLen <= 0) *napLen = first;
  for (int left = *napLen; left > 0;) {
    exitIfShutdown(ctx);
    const int piece = left < napmax ? left : napmax;
    napFunction(piece);
    if (napMax) {
      if (piece > *napMax) {
        *napMax = static_cast<uint16_t>(piece);
        *napMaxCnt = 1;
      } else if (piece == *napMax) {
        ++*napMaxCnt;
      }
    }
    left -= piece;
  }
  if (*napLen < napmax) *napLen *= 2;
}

void countWait(dsmContext* ctx, usrctl* u, int code) {
  if (code < 0 || code >= kWaitCodes) return;
  if (latctl* lat = areaOf(ctx)) lat->waitCnt[code]++;
  u->uc_waitCnt[code]++;
}

int32_t nowSeconds() { return static_cast<int32_t>(::time(nullptr)); }

int64_t nowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// How long a waker gives another connection's waker to take back the woken
// marker it left on the slot.
constexpr int kStaleMarkerMs = 2000;

// How often a latch-queue sleeper looks whether the latch's holder is gone.
constexpr int kHolderLookMs = 1000;

// A user wake-up is its marker, set under the latch the wait is about, and
// then a +1 on the sleeper's semaphore. A waker can be slow, stopped or dead
// between the two, and its process id says nothing once it is reused, so a
// sleeper that finds its marker set for its wait at two looks in a row with
// nothing on its semaphore takes the wake-up from the marker. The +1 may
// still come: the slot owes it (`uc_wakeOwed`, kept across the slot's
// users), and a +1 taken later without a marker while the slot owes one is
// that late post, slept past. Without a debt such a +1 stays fatal (1007).
void owe(usrctl* u) { __atomic_add_fetch(&u->uc_wakeOwed, 1, __ATOMIC_SEQ_CST); }

bool payOwed(usrctl* u) {
  int32_t v = __atomic_load_n(&u->uc_wakeOwed, __ATOMIC_SEQ_CST);
  while (v > 0)
    if (__atomic_compare_exchange_n(&u->uc_wakeOwed, &v, v - 1, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST))
      return true;
  return false;
}

// A +1 already on u's semaphore taken without sleeping: true when there was one.
bool takePosted(dsmContext* ctx, usrctl* u) {
  return semAddTimed(ctx, u->uc_semid, u->uc_semnum, -kUserSemDelta, IPC_NOWAIT, 1) == 0;
}

// One sleep on u's semaphore taking |delta|, bounded by `boundMs` (0: none):
// 0 woken, 1 interrupted, 2 the bound passed, 3 a late post the slot owed
// taken (a user wait sleeps on). `again`: the same wait goes
// on after its bound, not counted again.
int sleepOnSem(dsmContext* ctx, int delta, usrctl* u, int what, int boundMs, bool again = false) {
  exitIfShutdown(ctx);
  if (latctl* lat = areaOf(ctx); lat && !again) lat->semWaits++;
  const int r = boundMs > 0 ? semAddTimed(ctx, u->uc_semid, u->uc_semnum, delta, 0, boundMs)
                            : semAdd(ctx, u->uc_semid, u->uc_semnum, delta, 0, 0);
  if (r == 0) {
    const uint8_t marker = delta == -kLatchSemDelta ? u->uc_latchWake : u->uc_wakeup;
    if (marker) return 0;
    if (delta == -kUserSemDelta && payOwed(u)) return 3;
    // Taken without being woken for this kind of wait: a waker and a waiter
    // disagree about what the semaphore means.
    fatal(ctx, 1007, {what, int{u->uc_usrnum}});
  }
  if (r == -2) return 2;
  if (errno == EINTR) return 1;
  // The semaphores are gone: so is the database.
  if (dbcontext* db = dbOf(ctx)) db->shmgone = 1;
  dbExit(ctx, 0, 2);
}

// A queue sleeper's look at latch e while nobody woke it: true when it is to
// ask for the latch again, out of the queue.
// - A user gone inside the entry's change (a release that took this sleeper
//   off the queue and died before the wake-up among them): the sleeper
//   mends the entry in its place; out of the queue, it asks again.
// - A holder gone: the database goes down (the sleeper ends), and the
//   broker or watchdog leaves the queue to take the latch over.
bool lookAtHolder(dsmContext* ctx, latctl* lat, usrctl* u, latEntry* e) {
  const int n = latIndex(lat, e);
  const WordGuard g{Word::entry, n};
  if (takeFromGone(ctx, &e->lockWord, g, wordOf(u))) {
    // Still queued, or woken with the wake-up on the semaphore: sleep on.
    // Off the queue without it (its waker died before the semaphore, or
    // before the marker): ask again.
    const bool sleepOn = inQueue(ctx, *e, slotQP(ctx, u), queueBound(ctx)) ||
                         (u->uc_latchWake == n &&
                          semValue(ctx, u->uc_semid, u->uc_semnum) >= kLatchSemDelta);
    tstclr(&e->lockWord);
    return !sleepOn;
  }
  const int holder = e->holder;
  if (!e->busy || holder < 0 || !userGone(ctx, holder)) return false;
  downForGone(ctx, n, holder, false);
  latRemoveQLock(ctx);
  // Woken before it left: the wake-up waits on its semaphore, taken here.
  if (u->uc_latchWake == n)
    while (sleepOnSem(ctx, -kLatchSemDelta, u, -n, 0) != 0) {
    }
  return true;
}

// A user wait's sleep (`latUsrWake` sets the woken marker, then adds 1):
// 0 woken, 1 interrupted. Every second it looks at the marker: set for this
// wait at two looks in a row with no +1 on the semaphore, it is taken as
// the wake-up and the slot owes the +1. Two looks: a waker that marked a
// slot whose wait had ended since its checks takes its marker back at once.
// One sleep is counted. A marker whose waker saw another connection of the
// slot (it was cut short after its checks while the slot passed on) is no
// wake-up of this wait, whose caller would take it for a grant it has not.
int userSleep(dsmContext* ctx, usrctl* u, int code) {
  bool markedBefore = false;
  for (bool again = false;; again = true) {
    const int r = sleepOnSem(ctx, -kUserSemDelta, u, code, kHolderLookMs, again);
    if (r == 3) continue;
    if (r != 2) return r;
    const bool marked = code && __atomic_load_n(&u->uc_wakeup, __ATOMIC_SEQ_CST) == code &&
                        __atomic_load_n(&u->uc_wakeSerial, __ATOMIC_SEQ_CST) ==
                            __atomic_load_n(&u->uc_incarnation, __ATOMIC_SEQ_CST);
    if (marked && markedBefore) {
      if (!takePosted(ctx, u)) owe(u);
      // Then the marker's serial names no connection: its waker, rereading
      // once the wait ended, must see the marker taken for the wake-up and
      // clear the debt, not take it back as one nobody took. A schema
      // wait's marker stays until its user asks again, and any wait's stays
      // until its caller clears it, so the marker alone does not say so.
      __atomic_store_n(&u->uc_wakeSerial, ~__atomic_load_n(&u->uc_incarnation, __ATOMIC_SEQ_CST),
                       __ATOMIC_SEQ_CST);
      return 0;
    }
    markedBefore = marked;
  }
}

}  // namespace

void latSetNapFunction(latNapFunction fn) { napFunction = fn ? fn : realNap; }

void latSetWakeMarkedHook(latWakeMarkedHook fn) { wakeMarkedHook = fn; }

void latSleep(dsmContext* ctx, int* napLen) { nap(ctx, napLen, nullptr, nullptr); }

void latSleepStats(dsmContext* ctx, int* napLen, uint32_t* napMaxCnt, uint16_t* napMax) {
  nap(ctx, napLen, napMaxCnt, napMax);
}

int latWaitOnSem(dsmContext* ctx, int delta, usrctl* u, int what) {
  return delta == -kUserSemDelta ? userSleep(ctx, u, what) : sleepOnSem(ctx, delta, u, what, 0);
}

namespace {

// Whether the slot's wait semaphore is a user semaphore of the database's
// sets (the set table in the shared block), as dbAssignSemaphores hands
// them out: of one set, its numbers from 3 on; of several, every number of
// each set but the last, the login set. Unknown without a set table.
bool semOfDatabase(dsmContext* ctx, const usrctl* u) {
  dbcontext* db = dbOf(ctx);
  dbshm* s = shmOf(ctx);
  if (!db || !db->psemids || !s) return true;
  const int sets = s->semsets < 1 ? 1 : s->semsets;
  const int userSets = sets == 1 ? 1 : sets - 1;
  const int first = sets == 1 ? SEM_FIRST_USER_ONE_SET : 0;
  for (int i = 0; i < userSets; ++i)
    if (db->psemids[i].semid >= 0 && db->psemids[i].semid == u->uc_semid)
      return u->uc_semnum >= first && u->uc_semnum < db->psemids[i].numsems;
  return false;
}

}  // namespace

void latPingSem(dsmContext* ctx, usrctl* u, int delta) {
  // A slot naming a semaphore that is none of the database's: the slot, and
  // so the shared memory it lies in, is damaged, and a post could reach
  // another database's or program's semaphore. The database goes down; its
  // semaphores are not gone.
  if (!semOfDatabase(ctx, u))
    fatal(ctx, 17922, {int{u->uc_usrnum}, int{u->uc_semid}, int{u->uc_semnum}});
  if (semAdd(ctx, u->uc_semid, u->uc_semnum, delta, 0, 1) == 0) return;
  const int err = errno;
  if (dbcontext* db = dbOf(ctx)) db->shmgone = 1;
  dsmFatalMsgnCallBack(ctx, 6517, {err});
}

void latSemClear(dsmContext* ctx) {
  usrctl* u = caller(ctx);
  if (!areaOf(ctx) || !u) return;
  semSet(ctx, u->uc_semid, u->uc_semnum, 0);
}

void latOweLastWake(dsmContext* ctx, usrctl* u) {
  if (!u) return;
  // The wait code first: a waker that marks the slot after this look finds
  // it empty and adds nothing.
  const uint8_t wait = __atomic_exchange_n(&u->uc_wait, 0, __ATOMIC_SEQ_CST);
  if (!wait || u->uc_semid < 0 || __atomic_load_n(&u->uc_wakeup, __ATOMIC_SEQ_CST) != wait) return;
  if (!takePosted(ctx, u)) owe(u);
}

void latTakeBackWake(dsmContext* ctx, usrctl* u) {
  if (!u) return;
  if (u->uc_semid >= 0 && !takePosted(ctx, u)) owe(u);
  __atomic_store_n(&u->uc_wakeup, 0, __ATOMIC_SEQ_CST);
}

void latWait(dsmContext* ctx, latctl* lat, usrctl* u, latEntry* e) {
  const int n = latIndex(lat, e);
  lat->latchWaits++;
  for (bool again = false;; again = true) {
    const int r = sleepOnSem(ctx, -kLatchSemDelta, u, -n, kHolderLookMs, again);
    if (r == 0) break;
    if (r == 2 && lookAtHolder(ctx, lat, u, e)) break;
  }
  u->uc_qwtlatch = 0;
  u->uc_latchWake = 0;
}

void latWake(dsmContext* ctx, latctl* lat, latEntry* e, usrctl* u) {
  const int n = latIndex(lat, e);
  if (u == caller(ctx)) dsmMsgnCallBack(ctx, 3709, {n});
  if (u->uc_qwtlatch == n) {
    u->uc_latchWake = static_cast<uint8_t>(n);
    latPingSem(ctx, u, kLatchSemDelta);
    return;
  }
  if (shutdownSet(ctx)) return;
  fatal(ctx, 3710, {int{u->uc_usrnum}, n, int{u->uc_qwtlatch}});
}

void latRewake(dsmContext* ctx, usrctl* u) {
  if (!u || u->uc_semid < 0) return;
  const int value = ::semctl(u->uc_semid, u->uc_semnum, GETVAL);
  const int sleepers = ::semctl(u->uc_semid, u->uc_semnum, GETNCNT);
  // A late user post the slot owes may lie there: under 3 is nothing for a
  // latch sleeper.
  if (value >= 0 && value < kLatchSemDelta && sleepers > 0) latPingSem(ctx, u, kLatchSemDelta);
}

void latRemoveQLock(dsmContext* ctx) {
  latctl* lat = areaOf(ctx);
  usrctl* u = caller(ctx);
  if (!lat || !u) return;
  const int n = u->uc_qwtlatch;
  if (n <= 0 || n >= kLatCount) return;
  latEntry* e = &lat->lt[n];
  if (e->kind != MT_LT_QUEUE && e->kind != MT_LT_SQUEUE) return;
  const WordGuard g{Word::entry, n};
  e->napCnt += spinTake(ctx, &e->lockWord, lat->spin, wordOf(u), &g);
  const QP me = slotQP(ctx, u);
  QP prev = 0;
  bool found = false;
  for (QP q = e->qhead; q;) {
    usrctl* w = slotAt(ctx, q);
    if (!w) break;
    if (q == me) {
      if (prev) slotAt(ctx, prev)->uc_qwnxtl = w->uc_qwnxtl;
      else e->qhead = w->uc_qwnxtl;
      if (e->qtail == me) e->qtail = prev;
      found = true;
      break;
    }
    prev = q;
    q = w->uc_qwnxtl;
  }
  u->uc_qwnxtl = 0;
  usrctl* next = nullptr;
  // Woken but gone before taking the latch: the wake-up goes to the next
  // waiter, or nobody would ever wake it.
  if (!found && u->uc_latchWake == n && e->qhead) {
    next = slotAt(ctx, e->qhead);
    e->qhead = next ? next->uc_qwnxtl : 0;
    if (!e->qhead) e->qtail = 0;
    if (next) next->uc_qwnxtl = 0;
  }
  u->uc_qwtlatch = 0;
  tstclr(&e->lockWord);
  if (next) latWake(ctx, lat, e, next);
}

void latUsrWait(dsmContext* ctx) {
  usrctl* u = caller(ctx);
  if (!u) return;
  if (!areaOf(ctx)) {
    // A private environment has one user and no wait semaphores: nothing
    // could ever wake this wait, and returning would pass it as woken.
    dsmMsgdCallBack(ctx, "%GUser %i cannot wait (code %i): a private environment has no other user",
                    {int{u->uc_usrnum}, int{u->uc_wait}});
    dbExit(ctx, 0, 2);
  }
  const int code = u->uc_wait;
  if (code >= kWaitRecord && code <= kWaitTransaction) {
    latLockWait(ctx, code, 1, nullptr, nullptr, nullptr);
    return;
  }
  countWait(ctx, u, code);
  while (latWaitOnSem(ctx, -kUserSemDelta, u, code) != 0) {
  }
  u->uc_wait = 0;
  if (u->uc_wakeup != 2) u->uc_wakeup = 0;
}

namespace {

// A woken marker whose waker saw another connection of the slot (cut short
// after its checks while the slot passed to connection `serial`) is no
// wake-up of this connection's wait, and its waker takes it back at its
// reread, a few steps on. The waker of this connection's wait gives it that
// time: marking over it would have been refused as a second wake-up, and
// the database gone down for a wait that was woken once. A marker still
// there at the end (its waker stopped for good) is left to that refusal.
void outwaitStaleMarker(dsmContext* ctx, usrctl* u, int32_t serial) {
  const int64_t until = nowMs() + kStaleMarkerMs;
  int napLen = 0;
  while (__atomic_load_n(&u->uc_wakeup, __ATOMIC_SEQ_CST) != 0 &&
         __atomic_load_n(&u->uc_wakeSerial, __ATOMIC_SEQ_CST) != serial && nowMs() < until)
    nap(ctx, &napLen, nullptr, nullptr);
}

// The second wake-up of one wait: who is involved is shown before the
// database goes down.
void secondWake(dsmContext* ctx, usrctl* me, usrctl* u, int code) {
  if (shutdownSet(ctx)) return;
  dsmMsgnCallBack(ctx, 10845, {static_cast<int>(getpid())});
  if (me) {
    dsmMsgnCallBack(ctx, 10846);
    hexDumper(ctx, me, sizeof(usrctl), 1);
  }
  dsmMsgnCallBack(ctx, 10847);
  hexDumper(ctx, u, sizeof(usrctl), 1);
  dbcontext* db = dbOf(ctx);
  if (db && db->p1usrctl && u > db->p1usrctl) {
    dsmMsgnCallBack(ctx, 10848);
    hexDumper(ctx, u - 1, sizeof(usrctl), 1);
  }
  setShutdown(ctx);
  dsmMsgnCallBack(ctx, 3724, {int{u->uc_usrnum}, code, int{u->uc_wakeup}});
}

}  // namespace

void latUsrWake(dsmContext* ctx, usrctl* u, int code) {
  usrctl* me = caller(ctx);
  // The slot's connection serial before every check.
  const int32_t serial = __atomic_load_n(&u->uc_incarnation, __ATOMIC_SEQ_CST);
  if (u == me) dsmMsgnCallBack(ctx, 3722, {code});
  if (u->uc_wait != code) {
    if (shutdownSet(ctx)) return;
    setShutdown(ctx);
    dsmMsgnCallBack(ctx, 3723, {int{u->uc_usrnum}, code, int{u->uc_wait}});
    return;
  }
  const bool mayBePending = (code == kWaitSchema && (u->uc_waitFlags & kTimedOut)) ||
                            code == kWaitTransaction || code == kWaitStmtCache;
  if (u->uc_waitObj && !mayBePending && !u->uc_wakeup) {
    setShutdown(ctx);
    dsmMsgnCallBack(ctx, 3725, {int{u->uc_usrnum}, code});
  }
  // Every waker of a wait holds the latch the wait is about, so one wait
  // has one waker at a time and a later one finds the marker. The marker is
  // set in one step all the same: two wakers at once would both add 1, and
  // the wait's sleeper would take the second for a wake-up of its next wait.
  // The connection it is for goes first, so that no marker stands without it;
  // another connection's marker is first given the time to go.
  outwaitStaleMarker(ctx, u, serial);
  // A marker still there is refused before its serial is overwritten: its
  // own waker, rereading, must find it its own and take it back, not pay
  // the slot's debt for a taking that never was.
  if (__atomic_load_n(&u->uc_wakeup, __ATOMIC_SEQ_CST) != 0) {
    secondWake(ctx, me, u, code);
    return;
  }
  __atomic_store_n(&u->uc_wakeSerial, serial, __ATOMIC_SEQ_CST);
  uint8_t none = 0;
  if (!__atomic_compare_exchange_n(&u->uc_wakeup, &none, static_cast<uint8_t>(code), false,
                                   __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    secondWake(ctx, me, u, code);
    return;
  }
  if (wakeMarkedHook) wakeMarkedHook(u);
  // The wait ended since the checks (its sleeper took the wake-up from an
  // earlier marker, or was killed and its slot freed or handed out again):
  // nothing is added, and the marker goes back unless the slot's clearing
  // took it. The clearing empties the wait code before it looks at the
  // marker, so one of the two sees the other: a marker it saw leaves the
  // slot owing a +1, which a +1 added after the look pays.
  // A marker no longer there, or one another waker set since for the
  // slot's next connection, was taken for the wake-up (by the sleeper at
  // its looks, the slot's clearing, a cancelled wait), and the slot owes
  // the +1 this waker will now never add: the debt is void, and cleared
  // here. Left, it would have slept past a later +1 of a real wake-up whose
  // marker was gone.
  if (__atomic_load_n(&u->uc_incarnation, __ATOMIC_SEQ_CST) != serial ||
      __atomic_load_n(&u->uc_wait, __ATOMIC_SEQ_CST) != code) {
    uint8_t mine = static_cast<uint8_t>(code);
    const bool own = __atomic_load_n(&u->uc_wakeSerial, __ATOMIC_SEQ_CST) == serial &&
                     __atomic_compare_exchange_n(&u->uc_wakeup, &mine, 0, false, __ATOMIC_SEQ_CST,
                                                 __ATOMIC_SEQ_CST);
    if (!own) payOwed(u);
    return;
  }
  latPingSem(ctx, u, kUserSemDelta);
}

// ---- lock waits ----

int latChkLockWaitOnIt(dsmContext* ctx, int poll) {
  usrctl* u = caller(ctx);
  if (!u) return kLockWaitEnded;
  if (u->uc_wakeup) {
    while (latWaitOnSem(ctx, -kUserSemDelta, u, u->uc_wait) != 0) {
    }
    return kLockWaitGranted;
  }
  for (;;) {
    if (poll == 1) return 1;
    const int r = latWaitOnSem(ctx, -kUserSemDelta, u, u->uc_wait);
    dbshm* s = shmOf(ctx);
    if (s && s->shutdownFlag) {
      // STANDIN: the lock manager's pending requests are not withdrawn
      // (it does not exist yet).
      return kLockWaitEnded;
    }
    if (r == 0 && u->uc_lockDeadline) {
      u->uc_lockDeadline = 0;
      return kLockWaitGranted;
    }
    if (r == 0) return kLockWaitTimedOut;  // the watchdog cleared the deadline
    // Interrupted: sleep again.
  }
}

int latLockWait(dsmContext* ctx, int code, int lockType, const char*, const char*,
                const char*) {
  usrctl* u = caller(ctx);
  if (!u) return kCtrlC;
  if (code == 0) fatal(ctx, 3720);
  countWait(ctx, u, code);
  u->uc_lockTimeoutMs = u->uc_lockTimeout * 1000;
  u->uc_lockDeadline = nowSeconds() + u->uc_lockTimeout;
  int result;
  for (;;) {
    const int r = latChkLockWaitOnIt(ctx, 0);
    if (r == 1) continue;
    if (r == kLockWaitGranted) {
      result = 0;
    } else if (r == kLockWaitEnded) {
      result = kCtrlC;
      u->uc_wakeup = 0;
    } else if (r == kLockWaitTimedOut) {
      // The watchdog's wake-up is no grant: its marker goes, or the next
      // share request would pass the schema queue as one woken for it, and
      // the next lock wait take it for a wake-up already come.
      u->uc_wakeup = 0;
      // STANDIN: the pending lock requests are not withdrawn and no soft
      // interrupt is raised (the lock manager and the interrupt hook come
      // later); the caller sees the time-out in the result.
      dbcontext* db = dbOf(ctx);
      constexpr int kAccessNoWait = 2;
      result = db && db->accessEnv == kAccessNoWait ? kLockTimeoutNoWait : kCtrlC;
    } else {
      dsmMsgnCallBack(ctx, 3721, {r});
      result = kCtrlC;
    }
    break;
  }
  (void)lockType;
  u->uc_wait = 0;
  if (u->uc_wakeup != 2) u->uc_wakeup = 0;
  return result;
}

void latLockTimeout(dsmContext* ctx, usrctl* u, int32_t now) {
  if (!areaOf(ctx) || !u) return;
  const bool due = (u->uc_lockDeadline && now >= u->uc_lockDeadline) || u->uc_timeoutNow;
  if (!due) return;
  // A wait already woken (its sleeper not back yet) was granted: it keeps
  // its deadline, by which its sleeper tells the grant, and is not woken
  // a second time, which takes the database down. Looked at again under
  // the wait's latch, which every waker holds.
  auto woken = [u] { return __atomic_load_n(&u->uc_wakeup, __ATOMIC_SEQ_CST) != 0; };
  auto clearTimes = [u] {
    u->uc_lockTimeoutMs = 0;
    u->uc_lockDeadline = 0;
    u->uc_timeoutNow = 0;
  };
  switch (u->uc_wait) {
    case kWaitSchema:
      latlatch(ctx, MTL_SCC);
      if (u->uc_wait == kWaitSchema && !woken()) {
        clearTimes();
        u->uc_waitFlags |= kTimedOut;
        latUsrWake(ctx, u, kWaitSchema);
      }
      latunlatch(ctx, MTL_SCC);
      return;
    case kWaitTransaction:
      latlatch(ctx, MTL_TXT);
      if (u->uc_wait == kWaitTransaction && !woken() &&
          ((u->uc_lockDeadline && now >= u->uc_lockDeadline) || u->uc_timeoutNow)) {
        clearTimes();
        // STANDIN: the wait on the other transaction is not removed from the
        // transaction table (it does not exist yet).
        latUsrWake(ctx, u, kWaitTransaction);
      }
      latunlatch(ctx, MTL_TXT);
      return;
    default:
      // STANDIN: record-lock waits are timed out through the lock chains,
      // which do not exist yet; such a wait is left alone.
      return;
  }
}

void latcanwait(dsmContext* ctx) {
  dbcontext* db = dbOf(ctx);
  if (!db || privateMemory(db)) return;
  if (db->shmgone) dbExit(ctx, 0, 0);
  exitIfShutdown(ctx);
  usrctl* u = caller(ctx);
  if (!u || !u->uc_wait) return;
  if (u->uc_wait <= kWaitTransaction) {
    // STANDIN: a pending lock request is withdrawn by the lock manager,
    // which does not exist yet; the wait code is cleared.
    u->uc_wait = 0;
    return;
  }
  latUsrWait(ctx);
}

}  // namespace dak
