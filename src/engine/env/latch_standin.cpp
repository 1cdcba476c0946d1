// STANDIN: latches before the latch manager exists. Both kinds spin and then
// yield; no nap counts, wait queues, latch statistics or user latch stacks
// are kept, a conflicting held latch is not detected (message 3712), and a
// nested release just lowers the count (message 3716 is not issued). The
// holder of a shared latch is the process (its pid), of a private latch the
// thread.
#include "engine/env/latch.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"

namespace dak {

namespace {

struct Held {
  int32_t* word = nullptr;
  int depth = 0;
};
// Recursion counts of the words this thread (private) or process (shared)
// holds.
thread_local std::array<Held, 16> privHeld{};
std::array<int, 32> sharedDepth{};

int32_t threadToken() {
  thread_local const int32_t tid = static_cast<int32_t>(syscall(SYS_gettid));
  return tid;
}

void spinTake(int32_t* word, int32_t token) {
  for (int spins = 0;; ++spins) {
    int32_t expected = 0;
    if (__atomic_compare_exchange_n(word, &expected, token, false, __ATOMIC_ACQUIRE,
                                    __ATOMIC_RELAXED))
      return;
    if (spins > 100) sched_yield();
  }
}

Held* findHeld(int32_t* word) {
  for (auto& h : privHeld)
    if (h.word == word) return &h;
  return nullptr;
}

int32_t* sharedWord(dsmContext* ctx, int n) {
  if (!ctx || !ctx->pdbcontext || n < 1 || n > 31) return nullptr;
  int32_t* table = static_cast<dbcontext*>(ctx->pdbcontext)->plattbl;
  return table ? table + n : nullptr;
}

}  // namespace

void latPrivLatch(dsmContext*, int32_t* latch) {
  if (!latch) return;
  const int32_t me = threadToken();
  if (__atomic_load_n(latch, __ATOMIC_ACQUIRE) == me) {
    if (Held* h = findHeld(latch)) {
      h->depth++;
      return;
    }
  }
  spinTake(latch, me);
  for (auto& h : privHeld) {
    if (!h.word) {
      h = {latch, 0};
      return;
    }
  }
}

void latFreePrivLatch(dsmContext*, int32_t* latch) {
  if (!latch) return;
  Held* h = findHeld(latch);
  if (h && h->depth > 0) {
    h->depth--;
    return;
  }
  if (h) *h = {};
  __atomic_store_n(latch, 0, __ATOMIC_RELEASE);
}

int latPrivFastLock(dsmContext*, int32_t* lock, int wait) {
  if (!lock) return 1;
  if (wait) {
    spinTake(lock, 1);
    return 1;
  }
  int32_t expected = 0;
  return __atomic_compare_exchange_n(lock, &expected, 1, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED)
             ? 1
             : 0;
}

void latFreePrivFastLock(dsmContext*, int32_t* lock) {
  if (lock) __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
}

void latlatch(dsmContext* ctx, int n) {
  int32_t* word = sharedWord(ctx, n);
  if (!word) return;
  const int32_t me = static_cast<int32_t>(getpid());
  if (__atomic_load_n(word, __ATOMIC_ACQUIRE) == me) {
    sharedDepth[n]++;
    return;
  }
  spinTake(word, me);
  sharedDepth[n] = 0;
}

void latunlatch(dsmContext* ctx, int n) {
  int32_t* word = sharedWord(ctx, n);
  if (!word) return;
  if (sharedDepth[n] > 0) {
    sharedDepth[n]--;
    return;
  }
  __atomic_store_n(word, 0, __ATOMIC_RELEASE);
}

}  // namespace dak
