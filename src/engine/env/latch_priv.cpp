// Private latches (a bare word inside the structure it guards, no order, no
// stack), a process's fast lock, and object latches (a word embedded in a
// buffer, hash bucket or lock chain whose order and statistics are those of
// a governing shared latch, recorded on the user's stack above 31).
#include <pthread.h>
#include <time.h>

#include <atomic>

#include "engine/env/latch.h"
#include "engine/env/latch_int.h"
#include "engine/env/shmseg.h"
#include "runtime/alloc.h"

namespace dak {

using namespace latint;

namespace {

constexpr int kNoContextNap = 10;  // milliseconds between tries without a context
constexpr int kMsgPrivNotHolder = 17836;

// The private latches held in this process and the context holding each,
// so that a context asking again for a latch it holds gets it at once. A
// context belongs to one thread, so an entry naming the caller's context
// was written by the caller's own thread.
struct PrivHolder {
  std::atomic<int32_t*> word{nullptr};
  std::atomic<dsmContext*> ctx{nullptr};
  std::atomic<pthread_t> thread{};  // the holder's thread, written before ctx
};
constexpr int kPrivHolders = 256;
PrivHolder privHolders[kPrivHolders];

// Whether `p` lies in one of the segments ctx's database has registered.
bool inSegment(dsmContext* ctx, const void* p) {
  const shmSegmentTable* t = shmSegTableOf(ctx);
  if (!t) return false;
  const uint64_t a = reinterpret_cast<uintptr_t>(p);
  for (int s = kShmHighSlots + 1; s < kShmSlots && s < t->nextSlot; ++s)
    if (t->base[s] != 0 && a >= t->base[s] && a - t->base[s] < t->size[s]) return true;
  return false;
}

// A forked child holds only what its one thread, the forking one, held in
// memory the fork copied. A word in a shared segment is still its parent's:
// taken by the child's context it would have been taken as its own at once,
// and its release would have freed the parent's latch; the child waits for
// the parent's release. A word in copied memory another thread held is the
// child's copy, which no thread of the child will ever free: it is freed
// here, or the child's first take of it waits for ever (and a parent
// waiting for its child with it). What it guards may be half changed by
// that thread; the children that run this program's code on after a fork
// are the daemon, forked from the start-up's one thread, and the core
// writer, which writes its trace and ends. A hold still being recorded (no context yet) is
// only forgotten.
void forgetInChild() {
  const pthread_t self = pthread_self();
  for (PrivHolder& h : privHolders) {
    int32_t* w = h.word.load(std::memory_order_acquire);
    if (!w) continue;
    dsmContext* c = h.ctx.load(std::memory_order_acquire);
    const bool own = c && pthread_equal(h.thread.load(std::memory_order_acquire), self);
    const bool shared = !c || inSegment(c, w);  // unknown without its context: not freed
    if (own && !shared) continue;
    h.ctx.store(nullptr, std::memory_order_release);
    h.word.store(nullptr, std::memory_order_release);
    if (!shared) tstclr(w);
  }
}

struct ForkHandler {
  ForkHandler() { pthread_atfork(nullptr, nullptr, forgetInChild); }
} forkHandler;

bool heldBy(int32_t* word, dsmContext* ctx) {
  for (PrivHolder& h : privHolders)
    if (h.word.load(std::memory_order_acquire) == word &&
        h.ctx.load(std::memory_order_acquire) == ctx)
      return true;
  return false;
}

void recordHolder(int32_t* word, dsmContext* ctx) {
  for (PrivHolder& h : privHolders) {
    int32_t* none = nullptr;
    if (h.word.compare_exchange_strong(none, word, std::memory_order_acq_rel)) {
      h.thread.store(pthread_self(), std::memory_order_release);
      h.ctx.store(ctx, std::memory_order_release);
      return;
    }
  }
  // Table full: the hold goes unrecorded, so only a second take by the same
  // context (which would then wait for itself) loses the shortcut.
}

// The context recorded as holding `word` in this process, or null (none
// recorded: free, taken without a context, or by another process).
dsmContext* recordedHolder(int32_t* word) {
  for (PrivHolder& h : privHolders)
    if (h.word.load(std::memory_order_acquire) == word) return h.ctx.load(std::memory_order_acquire);
  return nullptr;
}

void forgetHolder(int32_t* word) {
  for (PrivHolder& h : privHolders) {
    if (h.word.load(std::memory_order_acquire) == word) {
      h.ctx.store(nullptr, std::memory_order_release);
      h.word.store(nullptr, std::memory_order_release);
      return;
    }
  }
}

// The context counts as one with a database environment: it naps through
// latSleep with the area's spin count.
bool usable(dsmContext* ctx) {
  dbcontext* db = dbOf(ctx);
  return db && !db->shmgone;
}

// Spins on an object latch's word, setting it to `value`: spin + 1 tests
// per pass, then a nap and the look at a gone taker.
uint32_t spinObject(dsmContext* ctx, int32_t* word, int32_t spin, int32_t value,
                    const WordGuard& guard) {
  uint32_t naps = 0;
  int nap = 0;
  for (;;) {
    for (int64_t c = spin; c >= 0; --c)
      if (load(word) == 0 && takeWord(word, value)) return naps;
    latSleep(ctx, &nap);
    ++naps;
    if (takeFromGone(ctx, word, guard, value)) return naps;
  }
}

// The owner check of an object latch's release: its word, set by the take in
// one step, names its taker; the owner field, written after it, may still
// name the one before.
void checkOwner(dsmContext* ctx, int n, const latObjLatch* obj, usrctl* u, Word what,
                bool inlineReport) {
  const int taker = wordTaker(load(&obj->word), what);
  if (u && taker == u->uc_usrnum) return;
  if (inlineReport)
    dsmMsgdCallBack(ctx,
                    "%BlatObjLatchFree: owner %d of object latch %i is not me (lockCnt: %i, "
                    "addr: %x) latch stack: %d",
                    {taker, n, obj->lockCnt,
                     static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(obj)),
                     u ? int{u->uc_latchDepth} : -1});
  fatal(ctx, 3719, {n});
}

void checkOrder(dsmContext* ctx, latctl* lat, usrctl* u, int n, const latObjLatch* obj,
                bool inlineReport) {
  const uint32_t clash = u->uc_latchMask & lat->lt[n].mask;
  if (!clash) return;
  if (inlineReport)
    dsmMsgdCallBack(ctx,
                    "%BlatObjLatchLock: latchNum: %l, (lockCnt: %i, addr: %x) latch stack: %d "
                    "latches: %x",
                    {n, obj->lockCnt,
                     static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(obj)),
                     int{u->uc_latchDepth}, u->uc_latchMask});
  fatal(ctx, 3718, {n, clash});
}

usrctl* objCaller(dsmContext* ctx, int n) {
  usrctl* u = caller(ctx);
  if (!u || n < 1 || n >= kLatCount) fatal(ctx, 3714, {n});
  if (u->uc_latchDepth < 0 || u->uc_latchDepth >= kLatStackDepth)
    fatalText(ctx, "%Glock stack underflow %i", {int{u->uc_latchDepth}});
  return u;
}

uint8_t* flagOf(latObjLatch* obj) { return reinterpret_cast<uint8_t*>(&obj->word); }

// The entry an object latch's take is about to push, written in its place
// before the word is taken: a taker that dies between the word and the push
// (or a release between its pop and the word) leaves it just above the
// stack, where the clean-up looks for a word still naming the dead user.
void markTake(usrctl* u, uint64_t stackValue) {
  __atomic_store_n(&u->uc_latchStack[u->uc_latchDepth], stackValue, __ATOMIC_RELAXED);
  // A process ends at an instruction: only the compiler may reorder.
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
}

}  // namespace

// ---- private latches ----

void latPrivLatch(dsmContext* ctx, int32_t* latch) {
  if (!latch) return;
  dbcontext* db = dbOf(ctx);
  const bool threaded = db && db->privLatches;
  // Taken in private memory too: the threads of a single-user process share
  // the process's private latches (messages, the context list) even when
  // they did not declare themselves multi-threaded.
  if (ctx && !threaded && load(latch) != 0 && heldBy(latch, ctx)) return;
  // A signal handler runs only outside the heap's marked calls, or at
  // their end: between the word set and its holder recorded, a handler
  // taking the latch would find it held, not by its own context, and wait
  // for itself for ever (a terminate signal messages on its way out).
  const UtHeapCall window;
  if (usable(ctx)) {
    latctl* lat = areaOf(ctx);
    spinTake(ctx, latch, lat ? lat->spin : 0);
  } else {
    // No database context to nap with: spin count 0 (two tests a pass) and
    // fixed naps.
    for (;;) {
      if (load(latch) == 0 && tstset(latch) == 0) break;
      if (load(latch) == 0 && tstset(latch) == 0) break;
      timespec ts{0, kNoContextNap * 1000000L};
      nanosleep(&ts, nullptr);
    }
  }
  if (ctx) recordHolder(latch, ctx);
}

void latFreePrivLatch(dsmContext* ctx, int32_t* latch) {
  if (!latch) return;
  // One release frees a latch its context took twice: the outer release
  // of such a pair may come after another context of the process took the
  // latch, and must not free that hold (the other context would go on
  // inside it unguarded). Refused as a shared latch's release by a
  // non-holder is; a hold of no recorded context is freed as ever.
  if (ctx) {
    const dsmContext* holder = recordedHolder(latch);
    if (holder && holder != ctx) fatal(ctx, kMsgPrivNotHolder);
  }
  // Between the holder forgotten and the word cleared, as in the take.
  const UtHeapCall window;
  forgetHolder(latch);
  tstclr(latch);
}

// ---- fast locks ----

int latPrivFastLock(dsmContext* ctx, int32_t* lock, int wait) {
  dbcontext* db = dbOf(ctx);
  if (!lock || !db || privateMemory(db) || db->shmgone) return 0;
  // The server type that would limit fast locks to one server configuration
  // is set only by a broker's options, and no server entry carries it here;
  // the lock is taken whenever the context has a database environment
  // (serialising more than needed, never less).
  latctl* lat = areaOf(ctx);
  const int64_t spin = lat ? lat->spin : -1;
  int nap = 0;
  for (;;) {
    for (int64_t c = spin + 1; c >= 0; --c) {
      if (load(lock) == 0 && tstset(lock) == 0) return 1;
      if (!wait) return 0;
    }
    latSleep(ctx, &nap);
  }
}

void latFreePrivFastLock(dsmContext* ctx, int32_t* lock) {
  dbcontext* db = dbOf(ctx);
  if (!lock || !db || privateMemory(db) || db->shmgone) return;
  tstclr(lock);
}

// ---- object latches: buffers and hash buckets ----

void latObjLatchLock2(dsmContext* ctx, int n, uint64_t stackValue, latObjLatch* obj) {
  latctl* lat = areaOf(ctx);
  if (!lat) return;
  usrctl* u = objCaller(ctx, n);
  checkOrder(ctx, lat, u, n, obj, true);
  latEntry* e = &lat->lt[n];
  // The word names its taker from the step that takes it, so a taker that
  // dies before the fields below are written is still known.
  const int32_t mine = wordOf(u);
  const WordGuard g{Word::object, n};
  markTake(u, stackValue);
  if (lat->stats) {
    e->napCnt += spinTakeStats(ctx, &obj->word, lat->spin, e, lat, u, mine, &g);
  } else {
    e->napCnt += spinObject(ctx, &obj->word, lat->spin, mine, g);
  }
  obj->latNum = static_cast<uint8_t>(n);
  obj->owner = u->uc_usrnum;
  obj->lockCnt++;
  e->lockCnt++;
  push(u, stackValue);
}

void latObjLatchFree2(dsmContext* ctx, int n, uint64_t, latObjLatch* obj) {
  if (!areaOf(ctx)) return;
  usrctl* u = caller(ctx);
  checkOwner(ctx, n, obj, u, Word::object, true);
  // The user's record first, the word last: a user that dies in between
  // leaves a word that still names it, with its entry just above the stack,
  // never a stack entry for a latch it no longer holds.
  u->uc_latchDepth--;
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  tstclr(&obj->word);
}

// ---- object latches: lock chains ----

void latObjLatchLock(dsmContext* ctx, int n, uint64_t stackValue, latObjLatch* obj) {
  latctl* lat = areaOf(ctx);
  if (!lat) return;
  usrctl* u = objCaller(ctx, n);
  checkOrder(ctx, lat, u, n, obj, false);
  latEntry* e = &lat->lt[n];
  uint8_t* flag = flagOf(obj);
  // STANDIN: the lock table's switch to whole-table locking does not exist
  // yet, so it is never under way here.
  uint32_t naps = 0, maxCnt = 0;
  uint16_t longest = 0;
  int nap = 0;
  const int32_t mine = chainWordOf(u);
  const WordGuard chainGuard{Word::chain, n}, latchGuard{Word::latch, n};
  markTake(u, stackValue);
  for (;;) {
    for (int64_t c = lat->spin; c >= 0; --c) {
      if (__atomic_load_n(flag, __ATOMIC_RELAXED) || load(&e->lockWord)) continue;
      if (!takeWord(&e->lockWord, wordOf(u))) {
        if (lat->stats) {
          lat->waitCnt[0]++;
          u->uc_latBusy++;
        }
        continue;
      }
      e->lockCnt++;
      // The held flag and its taker in one step.
      if (!takeWord(&obj->word, mine)) {
        // Taken by someone else between the look and the set.
        tstclr(&e->lockWord);
        continue;
      }
      obj->latNum = static_cast<uint8_t>(n);
      obj->owner = u->uc_usrnum;
      obj->lockCnt++;
      e->napCnt += naps;
      if (lat->stats) {
        if (longest > e->napMax) {
          e->napMax = longest;
          e->napMaxCnt = maxCnt;
        }
        lat->totalLocks++;
        u->uc_latLocks++;
      }
      tstclr(&e->lockWord);
      push(u, stackValue);
      return;
    }
    if (lat->stats) latSleepStats(ctx, &nap, &maxCnt, &longest);
    else latSleep(ctx, &nap);
    ++naps;
    // A gone holder of the chain, or of the governing word, brings the
    // database down; the broker or watchdog takes the one it waits for over
    // (and lets the governing word go again, as a take does).
    if (takeFromGone(ctx, &obj->word, chainGuard, mine)) {
      obj->latNum = static_cast<uint8_t>(n);
      obj->owner = u->uc_usrnum;
      obj->lockCnt++;
      push(u, stackValue);
      return;
    }
    if (takeFromGone(ctx, &e->lockWord, latchGuard, wordOf(u))) tstclr(&e->lockWord);
  }
}

void latObjLatchFree(dsmContext* ctx, int n, latObjLatch* obj) {
  latctl* lat = areaOf(ctx);
  if (!lat) return;
  usrctl* u = caller(ctx);
  if (n < 1 || n >= kLatCount) fatal(ctx, 3719, {n});
  checkOwner(ctx, n, obj, u, Word::chain, false);
  // The record first, the word (flag and taker) last, as for a buffer.
  u->uc_latchDepth--;
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  dbshm* s = shmOf(ctx);
  if (s && s->mux == 2) {
    latEntry* e = &lat->lt[n];
    const WordGuard g{Word::latch, n};
    e->napCnt += spinTake(ctx, &e->lockWord, lat->spin, wordOf(u), &g);
    tstclr(&obj->word);
    tstclr(&e->lockWord);
  } else {
    tstclr(&obj->word);
  }
}

}  // namespace dak
