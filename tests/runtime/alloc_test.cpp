// Tracked, locked and engine allocator families: the signal and re-entry
// rules, the heap mark a deferred signal waits for, the delayed-free queue,
// cleared and copied blocks, and the replaceable engine allocator.
#include "runtime/alloc.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

namespace dak {
namespace {

// Puts the allocator state back however a case ends.
struct AllocStateGuard {
  ~AllocStateGuard() {
    nonAsyncSignalSafeFunction = 0;
    ut_mallocDelay(0, 0);
    ut_mallocSetThreadMode(0);
    ut_freeDelayed();
    ut_setHeapSignalHook(nullptr);
  }
};

TEST(Alloc, ReentryRefusesAllocationAndSkipsFrees) {
  AllocStateGuard restore;
  void* held = UT_MALLOC(16);
  ASSERT_NE(held, nullptr);
  // As if a signal handler interrupted an allocator call.
  nonAsyncSignalSafeFunction = 1;
  EXPECT_EQ(UT_MALLOC(8), nullptr);
  EXPECT_EQ(UT_CALLOC(2, 4), nullptr);
  EXPECT_EQ(UT_REALLOC(held, 64), nullptr);
  EXPECT_EQ(UT_STRDUP("x"), nullptr);
  EXPECT_EQ(utlock_malloc(8), nullptr);
  EXPECT_EQ(utlock_realloc(nullptr, 8), nullptr);
  UT_FREE(held);  // skipped: the block stays allocated
  EXPECT_EQ(nonAsyncSignalSafeFunction, 1);
  nonAsyncSignalSafeFunction = 0;
  std::memset(held, 0, 16);  // still ours (the sanitizer would see a use after free)
  UT_FREE(held);
  // Every call clears the flag it set.
  void* p = UT_MALLOC(8);
  EXPECT_EQ(nonAsyncSignalSafeFunction, 0);
  UT_FREE(p);
}

// What the hook of a signal that waited for the heap saw when it ran.
struct HookSeen {
  int calls = 0;
  bool inHeap = false;
  int flag = 0;
};
HookSeen seen;
void recordHook() {
  ++seen.calls;
  seen.inHeap = ut_heapInUse();
  seen.flag = nonAsyncSignalSafeFunction;
  errno = EIO;  // as a handler's own system calls may leave it
}

TEST(Alloc, ASignalWaitingForTheHeapRunsOnceTheCallIsOut) {
  AllocStateGuard restore;
  ut_setHeapSignalHook(&recordHook);
  struct Call {
    const char* what;
    std::function<void()> run;
  };
  const Call calls[] = {
      {"allocation", [] { UT_FREE(UT_MALLOC(8)); }},
      {"cleared allocation", [] { UT_FREE(UT_CALLOC(4, 4)); }},
      {"locked family", [] { utlock_free(utlock_malloc(8)); }},
      {"an explicit mark", [] { UtHeapCall call; }},
  };
  for (const Call& c : calls) {
    seen = {};
    EXPECT_FALSE(ut_heapInUse()) << c.what;
    ut_heapSignalWait();
    c.run();
    // Once, outside the heap, with the allocator free again.
    EXPECT_EQ(seen.calls, 1) << c.what;
    EXPECT_FALSE(seen.inHeap) << c.what;
    EXPECT_EQ(seen.flag, 0) << c.what;
  }

  // A free is a heap call too.
  void* p = UT_MALLOC(8);
  seen = {};
  ut_heapSignalWait();
  UT_FREE(p);
  EXPECT_EQ(seen.calls, 1);

  // The call's errno survives the hook: a failed allocation still says
  // ENOMEM to its caller.
  {
    seen = {};
    ut_heapSignalWait();
    {
      UtHeapCall call;
      errno = ENOMEM;
    }
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(errno, ENOMEM);
  }

  // Nothing waits: nothing runs.
  seen = {};
  UT_FREE(UT_MALLOC(8));
  EXPECT_EQ(seen.calls, 0);

  // A call inside another runs nothing; the outermost runs it on its way out.
  {
    UtHeapCall outer;
    EXPECT_TRUE(ut_heapInUse());
    ut_heapSignalWait();
    UT_FREE(UT_MALLOC(8));
    EXPECT_EQ(seen.calls, 0);
  }
  EXPECT_EQ(seen.calls, 1);
  EXPECT_FALSE(ut_heapInUse());

  // The mark is the thread's own: another thread is not inside this heap call.
  {
    UtHeapCall outer;
    bool other = true;
    std::thread([&] { other = ut_heapInUse(); }).join();
    EXPECT_FALSE(other);
  }
}

TEST(Alloc, ThreadModeTestsOnlyTheSignalMode) {
  AllocStateGuard restore;
  EXPECT_EQ(ut_mallocSetThreadMode(7), 1);
  nonAsyncSignalSafeFunction = 1;  // ignored in thread mode
  void* p = UT_MALLOC(8);
  EXPECT_NE(p, nullptr);
  nonAsyncSignalSafeFunction = 0;
  ut_mallocDelay(1, 1);
  EXPECT_EQ(UT_MALLOC(8), nullptr);
  EXPECT_EQ(utlock_malloc(8), nullptr);
  UT_FREE(p);  // skipped while a signal is handled
  ut_mallocDelay(0, 0);
  UT_FREE(p);
  EXPECT_EQ(ut_mallocSetThreadMode(0), 0);
}

TEST(Alloc, SignalModes) {
  AllocStateGuard restore;
  struct Case {
    int on, drop, mode;
  } cases[] = {{0, 0, 0}, {0, 1, 0}, {1, 1, 1}, {1, 0, 2}};
  for (const Case& c : cases) {
    ut_mallocDelay(c.on, c.drop);
    EXPECT_EQ(handlingSignal, c.mode) << c.on << "," << c.drop;
  }
}

TEST(Alloc, DelayedFreeQueueHoldsFifty) {
  AllocStateGuard restore;
  std::vector<void*> blocks;
  for (int i = 0; i < kMaxDelayedFrees + 1; ++i) blocks.push_back(utlock_malloc(16));
  ut_mallocDelay(1, 0);
  for (void* b : blocks) utlock_free(b);
  EXPECT_EQ(numFreeDelayed, kMaxDelayedFrees);
  EXPECT_EQ(pdelayed[0], blocks[0]);
  EXPECT_EQ(pdelayed[kMaxDelayedFrees - 1], blocks[kMaxDelayedFrees - 1]);
  ut_mallocDelay(0, 0);
  ut_freeDelayed();  // frees the fifty queued (the sanitizer checks they were live)
  EXPECT_EQ(numFreeDelayed, 0);
  utlock_free(blocks.back());  // the 51st was dropped, so it is still ours

  // Mode 1 drops instead of queueing.
  void* p = utlock_malloc(8);
  ut_mallocDelay(1, 1);
  utlock_free(p);
  EXPECT_EQ(numFreeDelayed, 0);
  ut_mallocDelay(0, 0);
  utlock_free(p);
}

TEST(Alloc, CallocClearsAndRefusesWrappingProducts) {
  struct Case {
    uint32_t size, count;
    bool ok;
  } cases[] = {{0, 0, true},          {1, 1, true},        {3, 7, true},
               {4096, 3, true},       {65536, 65536, false}, {0x80000000u, 2, false},
               {0xffffffffu, 1, true}};
  for (const Case& c : cases) {
    if (c.ok && uint64_t{c.size} * c.count > (1u << 20)) continue;  // no 4 GB blocks
    void* p = ut_calloc(c.size, c.count, __FILE__, __LINE__);
    if (!c.ok) {
      EXPECT_EQ(p, nullptr) << c.size << "*" << c.count;
      continue;
    }
    ASSERT_NE(p, nullptr);
    const size_t n = size_t{c.size} * c.count;
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(static_cast<char*>(p)[i], 0);
    UT_FREE(p);
  }
}

TEST(Alloc, StrdupAndRealloc) {
  EXPECT_EQ(UT_STRDUP(nullptr), nullptr);
  char* e = UT_STRDUP("");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e[0], 0);
  UT_FREE(e);
  char* s = UT_STRDUP("tracked");
  EXPECT_STREQ(s, "tracked");
  s = static_cast<char*>(UT_REALLOC(s, 4096));
  EXPECT_STREQ(s, "tracked");
  UT_FREE(s);
  void* fresh = UT_REALLOC(nullptr, 10);  // acts as an allocation
  ASSERT_NE(fresh, nullptr);
  UT_FREE(fresh);
  UT_FREE(nullptr);
}

// The locked family resizes a block to no bytes as the tracked one does
// (tests/runtime/memcheck_test.cpp): a block of its own, not a null that
// leaves the caller a block already freed.
TEST(Alloc, LockedReallocToNoBytesKeepsABlock) {
  void* p = utlock_malloc(24);
  ASSERT_NE(p, nullptr);
  void* q = utlock_realloc(p, 0);
  ASSERT_NE(q, nullptr);
  q = utlock_realloc(q, 8);
  ASSERT_NE(q, nullptr);
  std::memset(q, 1, 8);
  utlock_free(q);
}

int registered = 0;
UtLockMallocFn gotMalloc = nullptr;
UtLockFreeFn gotFree = nullptr;
int registerLock(UtLockMallocFn m, UtLockReallocFn r, UtLockFreeFn f) {
  ++registered;
  gotMalloc = m;
  gotFree = f;
  return r ? 42 : -1;
}

TEST(Alloc, SetMemlockHandsOverTheLockedFamily) {
  EXPECT_EQ(ut_set_memlock(nullptr), 0);
  EXPECT_EQ(ut_set_memlock(registerLock), 42);
  EXPECT_EQ(registered, 1);
  EXPECT_EQ(gotMalloc, &utlock_malloc);
  EXPECT_EQ(gotFree, &utlock_free);
}

int engineCalls = 0;
void* countingMalloc(size_t n) {
  ++engineCalls;
  return std::malloc(n);
}
void* countingRealloc(void* p, size_t n) {
  ++engineCalls;
  return std::realloc(p, n);
}
void countingFree(void* p) {
  ++engineCalls;
  std::free(p);
}

TEST(Alloc, EngineFamilyCallsTheInstalledFunctions) {
  EXPECT_EQ(dbut_utsetmemfunctions(countingMalloc, nullptr, countingFree), 0);
  void* p = dbut_utmalloc(8);  // still the system allocator
  EXPECT_EQ(engineCalls, 0);
  dbut_utfree(p);
  EXPECT_EQ(dbut_utsetmemfunctions(countingMalloc, countingRealloc, countingFree), 1);
  // The engine family ignores the signal rules.
  nonAsyncSignalSafeFunction = 1;
  p = dbut_utmalloc(8);
  p = dbut_utrealloc(p, 32);
  dbut_utfree(p);
  nonAsyncSignalSafeFunction = 0;
  EXPECT_EQ(engineCalls, 3);
  EXPECT_EQ(dbut_utsetmemfunctions(std::malloc, std::realloc, std::free), 1);
}

}  // namespace
}  // namespace dak
