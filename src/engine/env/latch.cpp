// Shared latches: the latch area and its order masks, taking and releasing
// by kind, the user's latch stack, release for an I/O, the release of
// everything a dead or leaving user holds, statistics and dumps. Naps and
// queue waits are in latch_wait.cpp; private, fast and object latches in
// latch_priv.cpp. The order table is in engine/env/README.md.
#include "engine/env/latch.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstring>

#include "engine/env/latch_int.h"
#include "engine/env/shmseg.h"
#include "engine/env/shpool.h"

namespace dak {

using namespace latint;

namespace {

constexpr uint32_t bit(int n) { return uint32_t{1} << n; }

constexpr int kMsgEntryMended = 17852;
constexpr int kMsgGoneHolder = 17854;
constexpr int kMsgGoneObjectHolder = 17855;

const char* const kNames[kLatCount] = {
    nullptr,    "MTL_MTX",  "MTL_USR",  "MTL_OM",   "MTL_BIB",  "MTL_SCC",  "MTL_LKP",
    "MTL_GST",  "MTL_TXT",  "MTL_LHT",  "MTL_LHT2", "MTL_LHT3", "MTL_LHT4", "MTL_SEQ",
    "MTL_AIB",  "MTL_TXQ",  "MTL_EC",   "MTL_LKF",  "MTL_BFP",  "MTL_BHT",  "MTL_PWQ",
    "MTL_CPQ",  "MTL_LRU",  "MTL_LRU2", "MTL_BF1",  "MTL_BF2",  "MTL_BF3",  "MTL_BF4",
    "MTL_L28",  "MTL_L29",  "MTL_L30",  "MTL_L31"};

// The latches a user may hold when it asks for latch n (4 to 27); every
// other latch allows none.
struct MayHold {
  int n;
  uint32_t held;
};
constexpr uint32_t bits(std::initializer_list<int> ns) {
  uint32_t m = 0;
  for (int n : ns) m |= bit(n);
  return m;
}
constexpr MayHold kMayHold[] = {
    {4, bits({1})},
    {5, bits({1})},
    {6, bits({1, 9, 10, 11, 12})},
    {7, bits({1, 2, 4, 5, 7, 8, 9, 10, 11, 12, 14, 16, 17, 18})},
    {8, bits({1, 4})},
    {9, bits({1, 5})},
    {10, bits({1, 5, 9})},
    {11, bits({1, 5, 9, 10})},
    {12, bits({1, 5, 9, 10, 11})},
    {13, 0},
    {14, bits({1, 4, 8})},
    {15, bits({1})},
    {16, bits({1, 4, 14})},
    {17, bits({1, 5, 6, 9, 10, 11, 12})},
    {18, bits({1, 24, 25, 26, 27})},
    {19, bits({1, 19, 24, 25, 26, 27})},
    {20, bits({1, 18, 22, 23, 24, 25, 26, 27})},
    {21, bits({1, 24, 25, 26, 27})},
    {22, bits({1})},
    // The buffer pool takes a chain latch before a buffer latch, never
    // after: with both orders allowed two users could deadlock.
    {23, bits({1, 22})},
    {24, bits({1, 22, 23})},
    {25, bits({1, 22, 23})},
    {26, bits({1, 22, 23})},
    {27, bits({1, 22, 23})},
};

// Takes the lock word of a queueing latch (the entry and its queue).
void qxlock(dsmContext* ctx, latctl* lat, latEntry* e, usrctl* u) {
  const WordGuard g{Word::entry, latIndex(lat, e)};
  e->napCnt += spinTake(ctx, &e->lockWord, lat->spin, wordOf(u), &g);
  e->qholder = u ? u->uc_usrnum : -1;
}

// In an emergency shutdown the broker or watchdog, which must see it
// through, takes over a queueing latch whose holder is gone.
bool heldByGone(dsmContext* ctx, const latEntry* e) {
  return e->busy && shutdownSet(ctx) && shutdownExempt(ctx) && userGone(ctx, e->holder);
}

usrctl* unlinkHead(dsmContext* ctx, latEntry* e) {
  if (!e->qhead) return nullptr;
  usrctl* w = slotAt(ctx, e->qhead);
  e->qhead = w ? w->uc_qwnxtl : 0;
  if (!e->qhead) e->qtail = 0;
  if (w) w->uc_qwnxtl = 0;
  return w;
}

// Queueing kinds: the latch is the busy flag; the lock word guards the
// entry while a user looks at it or joins the queue.
void queueTake(dsmContext* ctx, latctl* lat, latEntry* e, usrctl* u) {
  const int n = latIndex(lat, e);
  for (;;) {
    qxlock(ctx, lat, e, u);
    if (!e->busy || heldByGone(ctx, e)) {
      e->busy = 1;
      e->holder = u->uc_usrnum;
      e->lockCnt++;
      if (e->kind == MT_LT_SQUEUE && lat->stats) {
        lat->totalLocks++;
        u->uc_latLocks++;
      }
      tstclr(&e->lockWord);
      u->uc_latchMask |= bit(n);
      push(u, static_cast<uint64_t>(n));
      return;
    }
    if (e->kind == MT_LT_SQUEUE) {
      if (e->holder == u->uc_usrnum) {
        tstclr(&e->lockWord);
        fatal(ctx, 3711, {n});
      }
      e->busyCnt++;
    }
    u->uc_qwtlatch = static_cast<int16_t>(n);
    u->uc_qwnxtl = 0;
    const QP me = slotQP(ctx, u);
    if (e->qtail) {
      if (usrctl* t = slotAt(ctx, e->qtail)) t->uc_qwnxtl = me;
    } else {
      e->qhead = me;
    }
    e->qtail = me;
    tstclr(&e->lockWord);
    latWait(ctx, lat, u, e);
  }
}

}  // namespace

// ---- what the latch files share ----

namespace latint {

void setShutdown(dsmContext* ctx) {
  if (dbshm* s = shmOf(ctx)) s->shutdownFlag = kShutdownEmergency;
}

bool shutdownSet(dsmContext* ctx) {
  dbshm* s = shmOf(ctx);
  return s && s->shutdownFlag == kShutdownEmergency;
}

bool shutdownExempt(dsmContext* ctx) {
  usrctl* u = caller(ctx);
  dbcontext* db = dbOf(ctx);
  const int type = u ? u->uc_usertype : db ? db->usrType : 0;
  constexpr int kBroker = 0x1, kWatchdog = 0x600;
  return (type & kBroker) || type == kWatchdog;
}

void exitIfShutdown(dsmContext* ctx) {
  if (shutdownSet(ctx) && !shutdownExempt(ctx)) dbExit(ctx, 0, 2);
}

void fatal(dsmContext* ctx, int number, MsgArgs args) {
  setShutdown(ctx);
  dsmFatalMsgnCallBack(ctx, number, args);
}

void fatalText(dsmContext* ctx, const char* format, MsgArgs args) {
  setShutdown(ctx);
  dsmMsgdCallBack(ctx, format, args);
  dbExit(ctx, 2, 2);
}

void push(usrctl* u, uint64_t value) { u->uc_latchStack[u->uc_latchDepth++] = value; }

uint32_t spinTake(dsmContext* ctx, int32_t* word, int32_t spin, int32_t value,
                  const WordGuard* guard) {
  if (load(word) == 0 && takeWord(word, value)) return 0;
  uint32_t naps = 0;
  int nap = 0;
  for (;;) {
    for (int64_t c = int64_t{spin} + 1; c >= 0; --c)
      if (load(word) == 0 && takeWord(word, value)) return naps;
    latSleep(ctx, &nap);
    ++naps;
    if (guard && takeFromGone(ctx, word, *guard, value)) return naps;
  }
}

uint32_t spinTakeStats(dsmContext* ctx, int32_t* word, int32_t spin, latEntry* e, latctl* lat,
                       usrctl* u, int32_t value, const WordGuard* guard) {
  uint32_t busy = 0, spins = 0, naps = 0, maxCnt = 0;
  uint16_t longest = 0;
  int nap = 0;
  for (;;) {
    for (int64_t c = int64_t{spin} + 1; c >= 0; --c) {
      ++spins;
      if (load(word) != 0) continue;
      if (takeWord(word, value)) goto taken;
      ++busy;
    }
    latSleepStats(ctx, &nap, &maxCnt, &longest);
    ++naps;
    if (guard && takeFromGone(ctx, word, *guard, value)) goto taken;
  }
taken:
  e->busyCnt += busy;
  e->spinCnt += spins;
  if (longest > e->napMax) {
    e->napMax = longest;
    e->napMaxCnt = maxCnt;
  } else if (longest && longest == e->napMax) {
    e->napMaxCnt += maxCnt;
  }
  lat->waitCnt[0] += busy;
  lat->totalLocks++;
  if (u) {
    u->uc_latBusy += busy;
    u->uc_latLocks++;
  }
  return naps;
}

usrctl* slotAt(dsmContext* ctx, QP qp) {
  auto* w = static_cast<usrctl*>(shmQPtoP(ctx, qp));
  // A queue link is written by other users: with the slot table known, it
  // must name one of its slots, or it is the end of the queue.
  int count = 0;
  usrctl* first = slotTable(ctx, &count);
  if (!w || !first) return w;
  const auto off = reinterpret_cast<uintptr_t>(w) - reinterpret_cast<uintptr_t>(first);
  if (w < first || off % sizeof(usrctl) != 0 || off / sizeof(usrctl) >= uintptr_t(count))
    return nullptr;
  return w;
}

QP slotQP(dsmContext* ctx, usrctl* u) {
  if (!u->uc_qself) u->uc_qself = shmPtoQP(ctx, u);
  return u->uc_qself;
}

int32_t chainWordOf(const usrctl* u) {
  const uint32_t who = static_cast<uint32_t>(wordOf(u));
  const uint8_t bytes[4] = {1, uint8_t(who), uint8_t(who >> 8), uint8_t(who >> 16)};
  int32_t w;
  std::memcpy(&w, bytes, sizeof w);
  return w;
}

int wordTaker(int32_t w, Word what) {
  if (w == 0 || what == Word::plain) return -1;
  if (what != Word::chain) return w - 1;
  uint8_t bytes[4];
  std::memcpy(bytes, &w, sizeof bytes);
  return (int{bytes[1]} | int{bytes[2]} << 8 | int{bytes[3]} << 16) - 1;
}

usrctl* slotTable(dsmContext* ctx, int* count) {
  dbshm* s = shmOf(ctx);
  auto* first = s && s->qusrctl ? static_cast<usrctl*>(shmQPtoP(ctx, s->qusrctl)) : nullptr;
  *count = first && s->totalUsers > 0 ? s->totalUsers : 0;
  return *count ? first : nullptr;
}

usrctl* slotOfUser(dsmContext* ctx, int who) {
  int count = 0;
  usrctl* first = slotTable(ctx, &count);
  return first && who >= 0 && who < count ? first + who : nullptr;
}

bool processGone(const usrctl* s) {
  const int32_t pid = __atomic_load_n(&s->uc_pid, __ATOMIC_RELAXED);
  if (pid <= 0 || pid == static_cast<int32_t>(getpid())) return false;
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

bool userGone(dsmContext* ctx, int who) {
  const usrctl* s = slotOfUser(ctx, who);
  return s && processGone(s);
}

void downForGone(dsmContext* ctx, int n, int who, bool object) {
  if (!shutdownSet(ctx)) {
    const usrctl* s = slotOfUser(ctx, who);
    const int pid = s ? int{s->uc_pid} : 0;
    setShutdown(ctx);
    dsmMsgnCallBack(ctx, object ? kMsgGoneObjectHolder : kMsgGoneHolder, {who, n, pid});
  }
  exitIfShutdown(ctx);
}

bool takeFromGone(dsmContext* ctx, int32_t* word, const WordGuard& g, int32_t value) {
  int32_t seen = load(word);
  const int who = wordTaker(seen, g.what);
  if (who < 0 || !userGone(ctx, who)) return false;
  if (g.what == Word::entry) {
    // Only the entry's own change was under way: finished or undone under
    // its word, which this waiter now holds in that user's place.
    latctl* lat = areaOf(ctx);
    usrctl* dead = slotOfUser(ctx, who);
    if (!lat || !dead || !__atomic_compare_exchange_n(word, &seen, value, false, __ATOMIC_ACQUIRE,
                                                     __ATOMIC_RELAXED))
      return false;
    repairEntry(ctx, lat, g.n, dead, who);
    dsmMsgnCallBack(ctx, kMsgEntryMended, {g.n, who});
    return true;
  }
  downForGone(ctx, g.n, who, g.what == Word::object || g.what == Word::chain);
  // The broker or the watchdog: the word is its own from here, in one step.
  return __atomic_compare_exchange_n(word, &seen, value, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

}  // namespace latint

// ---- primitives ----

int32_t tstset(int32_t* word) { return __atomic_exchange_n(word, 1, __ATOMIC_ACQUIRE); }

void tstclr(int32_t* word) {
  if (word) __atomic_store_n(word, 0, __ATOMIC_RELEASE);
}

uint8_t muxset(uint8_t* byte) { return __atomic_exchange_n(byte, uint8_t{1}, __ATOMIC_ACQUIRE); }
uint8_t muxclr(uint8_t* byte) { return __atomic_exchange_n(byte, uint8_t{0}, __ATOMIC_RELEASE); }

int32_t latGetSizeofStruct() { return kLatAreaRent; }

const char* latName(int n) { return n > 0 && n < kLatCount ? kNames[n] : nullptr; }

const char* latKindName(int kind) {
  static const char* const kKinds[] = {"MT_LT_SPIN", "MT_LT_SSPIN", "MT_LT_QUEUE", "MT_LT_SQUEUE"};
  return kind >= 0 && kind < 4 ? kKinds[kind] : nullptr;
}

// ---- the area ----

int latalloc(dsmContext* ctx) {
  dbcontext* db = dbOf(ctx);
  if (!db) return -1;
  if (privateMemory(db)) {
    dsmStoragePool* pool = db->privPool ? db->privPool : pdsmStoragePool;
    void* p = stRentIt(ctx, pool, sizeof(latctl), 0);
    if (!p) return -1;
    std::memset(p, 0, sizeof(latctl));
    db->plattbl = static_cast<latctl*>(p);
    return 0;
  }
  // The shared pool is the one segment 0's head names.
  auto* seg0 = static_cast<shmSegHeader*>(shmQPtoP(ctx, QP{kShmHighSlots + 1} << 48));
  auto* pool = seg0 ? static_cast<dsmStoragePool*>(shmQPtoP(ctx, seg0->pool)) : nullptr;
  if (!pool) return -1;
  auto* p = static_cast<uint8_t*>(stRentIt(ctx, pool, kLatAreaRent, 0));
  if (!p) return -1;
  const uintptr_t a = (reinterpret_cast<uintptr_t>(p) + 127) & ~uintptr_t{127};
  std::memset(reinterpret_cast<void*>(a), 0, sizeof(latctl));
  db->plattbl = reinterpret_cast<latctl*>(a);
  return 0;
}

void latseto(dsmContext* ctx) {
  latctl* lat = areaOf(ctx);
  dbshm* s = shmOf(ctx);
  if (!lat || !s) return;
  // Without spinning, object latches (which can only spin) are off.
  if (s->spin == 0) s->mux = 0;
  lat->spin = s->spin;
  for (int n = 0; n < kLatCount; ++n) {
    latEntry& e = lat->lt[n];
    e.kind = s->spin ? MT_LT_SPIN : MT_LT_QUEUE;
    e.mask = ~uint32_t{0};
    e.num = static_cast<int16_t>(n);
    e.holder = -1;
    e.qholder = -1;
    e.busy = 0;
    tstclr(&e.lockWord);
  }
  lat->lt[MTL_USR].kind = MT_LT_QUEUE;
  lat->lt[MTL_SCC].kind = MT_LT_QUEUE;
  for (const MayHold& m : kMayHold) lat->lt[m.n].mask &= ~m.held;
  lat->initialised = 1;
  s->brokerPid = static_cast<int32_t>(getpid());
}

// ---- take and release ----

void latlatchIn(dsmContext* ctx, latctl* lat, int n) {
  usrctl* u = caller(ctx);
  if (!u || n < 1 || n >= kLatCount) fatal(ctx, 3714, {n});
  latEntry* e = &lat->lt[n];
  if (e->recursion && (u->uc_latchMask & bit(n))) {
    e->recursion++;
    return;
  }
  // The depth lies in shared memory: a damaged one would push outside the
  // stack.
  if (u->uc_latchDepth < 0 || u->uc_latchDepth >= kLatStackDepth)
    fatalText(ctx, "%Glock stack underflow %i", {int{u->uc_latchDepth}});
  if (const uint32_t clash = u->uc_latchMask & e->mask) fatal(ctx, 3712, {n, clash});
  latXlock(ctx, e);
  e->recursion = 1;
}

void latunlatchIn(dsmContext* ctx, latctl* lat, int n) {
  usrctl* u = caller(ctx);
  if (!u || n < 1 || n >= kLatCount) fatal(ctx, 3714, {n});
  latEntry* e = &lat->lt[n];
  // The stack holds at most 32 entries, so 32 is a depth a release meets.
  const int depth = u->uc_latchDepth;
  // The recursion count is the holder's: counted down by another user, the
  // holder's inner release would free the latch under its outer hold.
  if (!(u->uc_latchMask & bit(n))) {
    if (depth <= 0 || depth > kLatStackDepth) fatalText(ctx, "%Glock stack underflow %i", {depth});
    fatal(ctx, 3714, {n});
  }
  if (--e->recursion > 0) return;
  if (depth <= 0 || depth > kLatStackDepth) fatalText(ctx, "%Glock stack underflow %i", {depth});
  const uint64_t top = u->uc_latchStack[depth - 1];
  if (top != static_cast<uint64_t>(n))
    fatalText(ctx, "%Glock stack corrupt expected %i was %i sp %i",
              {n, static_cast<long long>(top), depth - 1});
  if (e->recursion < 0) fatal(ctx, 3715, {n, int{e->recursion}});
  latXfree(ctx, e, 0);
}

void mtlockdb(dsmContext* ctx) { latlatch(ctx, MTL_USR); }
void mtunlkdb(dsmContext* ctx) { latunlatch(ctx, MTL_USR); }

void latXlock(dsmContext* ctx, latEntry* e) {
  latctl* lat = areaOf(ctx);
  if (!lat) return;
  usrctl* u = caller(ctx);
  const int n = latIndex(lat, e);
  if (!u) fatal(ctx, 3714, {n});
  switch (e->kind) {
    case MT_LT_SPIN: {
      const WordGuard g{Word::latch, n};
      e->napCnt += spinTake(ctx, &e->lockWord, lat->spin, wordOf(u), &g);
      break;
    }
    case MT_LT_SSPIN: {
      const WordGuard g{Word::latch, n};
      e->napCnt += spinTakeStats(ctx, &e->lockWord, lat->spin, e, lat, u, wordOf(u), &g);
      break;
    }
    case MT_LT_QUEUE:
    case MT_LT_SQUEUE:
      queueTake(ctx, lat, e, u);
      return;
    default:
      latDumpLatches(ctx, e);
      fatal(ctx, 3713, {n});
  }
  e->holder = u->uc_usrnum;
  e->lockCnt++;
  u->uc_latchMask |= bit(n);
  push(u, static_cast<uint64_t>(n));
}

void latXfree(dsmContext* ctx, latEntry* e, int) {
  latctl* lat = areaOf(ctx);
  if (!lat) return;
  usrctl* u = caller(ctx);
  const int n = latIndex(lat, e);
  if (!u || !(u->uc_latchMask & bit(n))) fatal(ctx, 3714, {n});
  // The user's own record goes first and the latch last: a user that dies
  // in between leaves a latch the table still gives it, which its clean-up
  // releases, never a stack entry for a latch it no longer holds.
  switch (e->kind) {
    case MT_LT_SPIN:
    case MT_LT_SSPIN:
      u->uc_latchMask &= ~bit(n);
      u->uc_latchDepth--;
      e->holder = -1;
      tstclr(&e->lockWord);
      return;
    case MT_LT_QUEUE:
    case MT_LT_SQUEUE: {
      u->uc_latchMask &= ~bit(n);
      u->uc_latchDepth--;
      qxlock(ctx, lat, e, u);
      e->busy = 0;
      e->holder = -1;
      // Woken under the lock word: a waiter taken off the queue is never
      // left unwoken by a releaser that dies before its word is cleared
      // (the clean-up, taking over the word, finds it in no queue).
      usrctl* w = unlinkHead(ctx, e);
      if (shutdownSet(ctx)) {
        // Going down: everybody in the queue must get to its exit.
        for (; w; w = unlinkHead(ctx, e)) latWake(ctx, lat, e, w);
      } else if (w) {
        latWake(ctx, lat, e, w);
      }
      tstclr(&e->lockWord);
      return;
    }
    default:
      latDumpLatches(ctx, e);
      fatal(ctx, 3716, {n});
  }
}

void latfrlatchIn(dsmContext* ctx, latctl* lat, int n, int* savedCount) {
  usrctl* u = caller(ctx);
  if (!u || n < 1 || n >= kLatCount) fatal(ctx, 3714, {n});
  // The entry is put back above the new top: a depth that leaves no room
  // for it (or none to release) would write outside the stack.
  const int depth = u->uc_latchDepth;
  if (depth <= 0 || depth > kLatStackDepth) fatalText(ctx, "%Glock stack underflow %i", {depth});
  // The release drops the top entry and writes n in its place: any other
  // top would be lost from the stack while its latch stays held.
  const uint64_t top = u->uc_latchStack[depth - 1];
  if (top != static_cast<uint64_t>(n))
    fatalText(ctx, "%Glock stack corrupt expected %i was %i sp %i",
              {n, static_cast<long long>(top), depth - 1});
  latEntry* e = &lat->lt[n];
  *savedCount = e->recursion;
  e->recursion = 0;
  u->uc_latchFreed++;
  latXfree(ctx, e, 0);
  // The entry stays where it was (above the new top), so the stack's depth
  // does not change while the latch is away.
  u->uc_latchStack[u->uc_latchDepth] = static_cast<uint64_t>(n);
  u->uc_latchDepth++;
}

void latrelatchIn(dsmContext* ctx, latctl* lat, int n, int savedCount) {
  usrctl* u = caller(ctx);
  if (!u || n < 1 || n >= kLatCount) fatal(ctx, 3714, {n});
  if (savedCount == 0) fatal(ctx, 3717, {n});
  latEntry* e = &lat->lt[n];
  // The entry latfrlatch left must be the top one: re-taking over another
  // entry would drop a held latch from the stack, and a latch still held
  // would wait for its own holder.
  if (u->uc_latchMask & bit(n)) fatal(ctx, 3711, {n});
  const int depth = u->uc_latchDepth;
  if (depth <= 0 || depth > kLatStackDepth) fatalText(ctx, "%Glock stack underflow %i", {depth});
  const uint64_t top = u->uc_latchStack[depth - 1];
  if (top != static_cast<uint64_t>(n))
    fatalText(ctx, "%Glock stack corrupt expected %i was %i sp %i",
              {n, static_cast<long long>(top), depth - 1});
  if (u->uc_latchFreed <= 0) fatalText(ctx, "%Glock stack underflow %i", {int{u->uc_latchFreed}});
  // latXlock pushes n again over the entry it left.
  u->uc_latchDepth--;
  latXlock(ctx, e);
  e->recursion = static_cast<int16_t>(savedCount);
  u->uc_latchFreed--;
}

void latswaplk(dsmContext* ctx) {
  if (!areaOf(ctx)) return;
  usrctl* u = caller(ctx);
  const int depth = u ? u->uc_latchDepth : 0;
  if (depth < 2 || depth > kLatStackDepth) fatalText(ctx, "%Glock stack underflow %i", {depth});
  std::swap(u->uc_latchStack[depth - 1], u->uc_latchStack[depth - 2]);
}

namespace {

constexpr int kMsgDamagedStack = 17800;
constexpr int kMsgDamagedUserNumber = 17801;

// The user's number as its slot's place in the slot table says it: the
// slot's own field may be half written. Without a table to look in, the
// field.
int userNumberOf(dsmContext* ctx, const usrctl* u) {
  int count = 0;
  usrctl* first = slotTable(ctx, &count);
  if (!first || u < first || u >= first + count) return u->uc_usrnum;
  return static_cast<int>(u - first);
}

bool queueing(const latEntry& e) { return e.kind == MT_LT_QUEUE || e.kind == MT_LT_SQUEUE; }

// The latch table, not the user's stack, says who holds a latch: a spin
// latch's word names its taker, a queueing latch its busy flag and holder
// (written under the entry's word, which mendEntry puts right first).
bool heldBy(const latEntry& e, int who) {
  if (who < 0) return false;
  if (queueing(e)) return e.busy != 0 && e.holder == who;
  return load(&e.lockWord) == who + 1;
}

}  // namespace

namespace latint {

bool inQueue(dsmContext* ctx, const latEntry& e, QP who, int bound) {
  for (QP q = e.qhead; q && bound-- > 0;) {
    if (q == who) return true;
    usrctl* w = slotAt(ctx, q);
    q = w ? w->uc_qwnxtl : 0;
  }
  return false;
}

int queueBound(dsmContext* ctx) {
  int count = 0;
  slotTable(ctx, &count);
  return (count > 0 ? count : kLatStackDepth) + 1;
}

// A queueing entry whose word the dead user `u` (number `who`) held: it
// died inside the entry's change. Each state it can have left:
// - its own slot half linked into the queue (the tail's link set, the tail
//   not moved): the queue is walked again from its head without it;
// - a take with the busy flag set and no holder yet: the holder is `who`,
//   so the release that follows frees it;
// - a release with the busy flag cleared and the holder still `who`: the
//   holder goes;
// - a release that took its waiter off the queue and died before the
//   wake-up (or between the marker and the semaphore): that waiter, in no
//   queue, is woken.
// The caller holds the word in its place and is never woken here (it is
// awake).
void repairEntry(dsmContext* ctx, latctl* lat, int n, usrctl* u, int who) {
  latEntry& e = lat->lt[n];
  int count = 0;
  usrctl* first = slotTable(ctx, &count);
  const int bound = queueBound(ctx);
  const QP me = slotQP(ctx, u);
  QP prev = 0;
  int steps = bound;
  for (QP q = e.qhead; q && steps-- > 0;) {
    usrctl* w = slotAt(ctx, q);
    const QP next = w ? w->uc_qwnxtl : 0;
    if (!w || q == me) {
      if (prev) slotAt(ctx, prev)->uc_qwnxtl = next;
      else e.qhead = next;
    } else {
      prev = q;
    }
    q = next;
  }
  if (prev) slotAt(ctx, prev)->uc_qwnxtl = 0;
  else e.qhead = 0;
  e.qtail = prev;
  if (u->uc_qwtlatch == n) u->uc_qwtlatch = 0;
  u->uc_qwnxtl = 0;
  if (e.busy && e.holder < 0) e.holder = static_cast<int16_t>(who);
  if (!e.busy && e.holder == who) e.holder = -1;
  if (!e.busy && first) {
    for (int i = 0; i < count; ++i) {
      usrctl* w = first + i;
      if (w == u || w == caller(ctx) || w->uc_qwtlatch != n || inQueue(ctx, e, slotQP(ctx, w), bound)) continue;
      if (w->uc_latchWake != n) latWake(ctx, lat, &e, w);
      else latRewake(ctx, w);
    }
  }
  e.qholder = -1;
}


}  // namespace latint

namespace {

// A queueing latch whose entry word the dead user `u` (number `who`) still
// holds: it died inside the entry's change, which repairEntry finishes or
// undoes before the word goes. True when the entry was mended.
bool mendEntry(dsmContext* ctx, latctl* lat, int n, usrctl* u, int who) {
  latEntry& e = lat->lt[n];
  if (!queueing(e)) return false;
  // Taken over in one step: a waiter may be taking it over for the same
  // reason, and only one of them mends it.
  int32_t dead = who + 1;
  if (!__atomic_compare_exchange_n(&e.lockWord, &dead, wordOf(caller(ctx)), false,
                                   __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
    return false;
  repairEntry(ctx, lat, n, u, who);
  tstclr(&e.lockWord);
  dsmMsgnCallBack(ctx, kMsgEntryMended, {n, who});
  return true;
}

// True when the `top` lowest entries of u's stack are each a latch the
// table names `who` the holder of (once) or an object-latch value.
bool stackSound(const latctl* lat, const usrctl* u, int top, int who) {
  uint32_t named = 0;
  for (int i = 0; i < top; ++i) {
    const uint64_t v = u->uc_latchStack[i];
    if (v >= static_cast<uint64_t>(kLatCount)) continue;
    const int n = static_cast<int>(v);
    if (n == 0 || (named & bit(n)) || !heldBy(lat->lt[n], who)) return false;
    named |= bit(n);
  }
  return true;
}

// Latches the table names `who` the holder of, leaving out `except`.
int tableHolds(const latctl* lat, int who, uint32_t except) {
  int held = 0;
  for (int n = 1; n < kLatCount; ++n)
    if (!(except & bit(n)) && heldBy(lat->lt[n], who)) ++held;
  return held;
}

// Releases latch n, which the table names u's holder of, acting as u (the
// caller set ctx->pusrctl). A take cut short, or a half-written mask, may
// lack the mask bit the release wants.
void releaseHeld(dsmContext* ctx, latctl* lat, usrctl* u, int n) {
  dsmMsgnCallBack(ctx, 5028, {n});
  u->uc_latchMask |= bit(n);
  lat->lt[n].recursion = 0;
  latXfree(ctx, &lat->lt[n], 0);
}

}  // namespace

namespace {

// An object latch on a dead user's stack (the entry is the latch's QP):
// its word is freed when it still names that user, in one step, so a
// waiter taking it over at the same time keeps it; a word naming another
// user or nobody is left as it is. Lock-chain latches (governed by latch 6
// or 9 to 12) name their taker in the chain form.
// The object latch a stack value names when its word names `who`, else null.
latObjLatch* objectHeldBy(dsmContext* ctx, uint64_t v, int who, int32_t* word) {
  if (v < static_cast<uint64_t>(kLatCount)) return nullptr;
  // The entry comes from a dead process's slot: only a QP whose object lies
  // whole inside a registered segment is followed.
  const uint64_t slot = v >> 48, offset = v & ((uint64_t{1} << 48) - 1);
  const shmSegmentTable* t = shmSegTableOf(ctx);
  if (!t || slot == 0 || slot >= uint64_t(kShmSlots) || t->base[slot] == 0 ||
      t->size[slot] < sizeof(latObjLatch) || offset > t->size[slot] - sizeof(latObjLatch))
    return nullptr;
  auto* obj = static_cast<latObjLatch*>(shmQPtoP(ctx, v));
  if (!obj || reinterpret_cast<uintptr_t>(obj) % alignof(latObjLatch) != 0) return nullptr;
  const int n = obj->latNum;
  const bool chain = n == MTL_LKP || (n >= MTL_LHT && n <= MTL_LHT4);
  const int32_t w = load(&obj->word);
  if (w == 0 || wordTaker(w, chain ? Word::chain : Word::object) != who) return nullptr;
  uint8_t held = 0;
  std::memcpy(&held, &w, 1);
  if (chain && held != 1) return nullptr;
  *word = w;
  return obj;
}

void freeObjectOf(dsmContext* ctx, uint64_t v, int who) {
  int32_t w = 0;
  if (latObjLatch* obj = objectHeldBy(ctx, v, who, &w))
    __atomic_compare_exchange_n(&obj->word, &w, 0, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED);
}

// An object latch whose take died between its word and its push, or whose
// release died between its pop and its word: its entry lies just above the
// stack and its word still names the user. 0 when there is none.
uint64_t objectAboveStack(dsmContext* ctx, const usrctl* u, int depth, int who) {
  if (depth < 0 || depth >= kLatStackDepth) return 0;
  const uint64_t v = u->uc_latchStack[depth];
  int32_t w = 0;
  return objectHeldBy(ctx, v, who, &w) ? v : 0;
}

// The slot of a user that died may be half written, so its stack is only a
// hint: its entries are released from the top while they name latches the
// table gives that user, and then whatever the table still gives it. A
// latch another user holds is never touched. `ownLeave`: the self-service
// exception may keep the database up for the caller's own slot.
int popLocks(dsmContext* ctx, usrctl* u, bool ownLeave) {
  latctl* lat = areaOf(ctx);
  if (!lat || !u) return 0;
  const int who = userNumberOf(ctx, u);
  for (int n = 1; n < kLatCount; ++n) mendEntry(ctx, lat, n, u, who);
  const int depth = u->uc_latchDepth, freed = u->uc_latchFreed;
  bool damaged = false;
  if (who != u->uc_usrnum) {
    dsmMsgnCallBack(ctx, kMsgDamagedUserNumber, {who, int{u->uc_usrnum}, who});
    damaged = true;
  }
  // Latches released for an I/O stay on the stack above the held ones.
  int top = depth - freed;
  if (depth < 0 || depth > kLatStackDepth || freed < 0 || top < 0 || !stackSound(lat, u, top, who))
    damaged = true;
  if (damaged) {
    dsmMsgnCallBack(ctx, kMsgDamagedStack, {who, depth, freed});
    top = 0;
  }
  uint32_t stacked = 0;
  for (int i = 0; i < top; ++i)
    if (u->uc_latchStack[i] < static_cast<uint64_t>(kLatCount)) stacked |= bit(int(u->uc_latchStack[i]));
  // A take that ended before its push, or a stack not to be trusted, leaves
  // latches only the table names.
  const int unstacked = tableHolds(lat, who, stacked);
  const uint64_t above = objectAboveStack(ctx, u, depth, who);
  u->uc_latchDepth = static_cast<int16_t>(top);
  u->uc_latchFreed = 0;
  if (top == 0 && unstacked == 0 && !above) {
    u->uc_latchMask = 0;
    return 0;
  }
  constexpr int kSelfService = 0x4, kMonitor = 0x100;
  const bool mayStayUp = ownLeave && !damaged && unstacked == 0 && !above && top == 1 &&
                         u->uc_latchStack[0] == MTL_USR && u == caller(ctx) &&
                         ((u->uc_usertype & kSelfService) || (u->uc_usertype & 0xff00) == kMonitor);
  if (mayStayUp) {
    dsmMsgdCallBack(ctx, "%LWARNING: User attempting disconnect with latchId: %l held.", {MTL_USR});
    dsmMsgdCallBack(ctx, "%LWARNING: About to release latchId: %l without invoking database shutdown.",
                    {MTL_USR});
    dsmMsgdCallBack(ctx, "%LWARNING: You should consider restarting the database.");
  } else {
    setShutdown(ctx);
  }
  // Act as that user while releasing.
  usrctl* own = ctx->pusrctl;
  ctx->pusrctl = u;
  int released = 0;
  while (u->uc_latchDepth > 0) {
    const uint64_t v = u->uc_latchStack[u->uc_latchDepth - 1];
    ++released;
    if (v < static_cast<uint64_t>(kLatCount)) {
      releaseHeld(ctx, lat, u, static_cast<int>(v));  // pops the entry
    } else {
      dsmMsgnCallBack(ctx, 5029, {static_cast<unsigned long long>(v)});
      // What it guards may be half changed: the database goes down.
      setShutdown(ctx);
      u->uc_latchDepth--;
      freeObjectOf(ctx, v, who);
    }
  }
  if (int32_t w = 0; above && objectHeldBy(ctx, above, who, &w)) {
    dsmMsgnCallBack(ctx, 5029, {static_cast<unsigned long long>(above)});
    freeObjectOf(ctx, above, who);
    ++released;
  }
  for (int n = kLatCount - 1; n >= 1; --n) {
    if (!heldBy(lat->lt[n], who)) continue;
    u->uc_latchDepth = 1;  // the release pops an entry the stack lacks
    releaseHeld(ctx, lat, u, n);
    ++released;
  }
  u->uc_latchDepth = 0;
  u->uc_latchMask = 0;
  ctx->pusrctl = own;
  return released;
}

}  // namespace

int latpoplocks(dsmContext* ctx, usrctl* u) { return popLocks(ctx, u, true); }

int latPopGoneSlot(dsmContext* ctx, usrctl* u) {
  if (!areaOf(ctx) || !u || !processGone(u)) return 0;
  return popLocks(ctx, u, false);
}

// ---- statistics and dumps ----

void latSetStats(dsmContext* ctx, int on) {
  latctl* lat = areaOf(ctx);
  if (!lat) return;
  const uint8_t want = on ? 1 : 0;
  if (lat->stats == want) return;
  dsmMsgnCallBack(ctx, 10576, {int{lat->stats}, int{want}});
  for (latEntry& e : lat->lt) {
    switch (e.kind) {
      case MT_LT_SPIN: e.kind = MT_LT_SSPIN; break;
      case MT_LT_SSPIN: e.kind = MT_LT_SPIN; break;
      case MT_LT_QUEUE: e.kind = MT_LT_SQUEUE; break;
      case MT_LT_SQUEUE: e.kind = MT_LT_QUEUE; break;
      default: break;
    }
  }
  lat->stats = want;
}

int latGetStatMode(dsmContext* ctx) {
  latctl* lat = areaOf(ctx);
  return lat ? lat->stats : 0;
}

int latGetUsrCount(dsmContext* ctx, int op) {
  latctl* lat = areaOf(ctx);
  if (!lat) return 0;
  if (op == 1) lat->userCount++;
  else if (op == 2) lat->userCount--;
  return lat->userCount;
}

void latDumpLatches(dsmContext* ctx, latEntry* e) {
  latctl* lat = areaOf(ctx);
  if (!lat) return;
  dsmMsgnCallBack(ctx, 10600, {static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(e)),
                               latIndex(lat, e), int{e->kind}});
  hexDumper(ctx, lat->lt, sizeof(latEntry), kLatCount);
}

void hexDumper(dsmContext* ctx, const void* address, int recordLength, int records) {
  if (!address || recordLength <= 0 || records <= 0) return;
  const auto* p = static_cast<const uint8_t*>(address);
  const long total = static_cast<long>(recordLength) * records;
  for (long line = 0; line < total; line += 16) {
    char buf[128];
    int len = std::snprintf(buf, sizeof buf, "%04lx:  ", line);
    const int prefix = len;
    for (long i = line; i < line + 16 && i < total; ++i) {
      // A record starting inside the line starts a new output line, indented
      // to where its bytes belong.
      if (i != line && i % recordLength == 0) {
        dsmMsgdCallBack(ctx, "%L%s", {buf});
        const int shown = len - prefix;
        std::memset(buf + prefix, ' ', static_cast<size_t>(shown));
        len = prefix + shown;
        buf[len] = 0;
      }
      len += std::snprintf(buf + len, sizeof buf - static_cast<size_t>(len), "%02x", p[i]);
      if ((i - line) % 2 == 1) buf[len++] = ' ', buf[len] = 0;
    }
    dsmMsgdCallBack(ctx, "%L%s", {buf});
  }
}

bool latHeld(const dsmContext* ctx, int n) {
  const usrctl* u = ctx ? ctx->pusrctl : nullptr;
  return u && (u->uc_latchMask & bit(n)) != 0;
}

}  // namespace dak
