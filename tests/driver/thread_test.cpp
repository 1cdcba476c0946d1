// Threads through the one wrapper (stack size, joins, results), mutexes and
// completion counters under contention from several threads.
#include "driver/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <vector>

using namespace dak;

namespace {

TEST(Thread, NullMutexHandleMeansNoLocking) {
  EXPECT_EQ(utOsAcquireMutex(nullptr, 0), 0);
  EXPECT_EQ(utOsReleaseMutex(nullptr), 0);
  EXPECT_EQ(utOsDestroyMutex(nullptr), 0);
  EXPECT_EQ(utGetCompleteStatus(nullptr), -1);
  utIncrCompleteStatus(nullptr);  // ignored
  EXPECT_EQ(utDecrCompleteStatus(nullptr), 0);
  EXPECT_EQ(utOsThrSetConcurrency(8), 0);
}

TEST(Thread, MutexIsARealLock) {
  utMutexHandle m = nullptr;
  ASSERT_EQ(utOsCreatMutex(&m), 0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(utOsAcquireMutex(m, 123), 0);
  // Held: another thread cannot take it.
  pthread_t t;
  struct Probe {
    utMutexHandle m;
    int tryResult = -1;
  } probe{m};
  ASSERT_EQ(utOsCreatThread(nullptr, 0, [](void* p) -> void* {
              auto* pr = static_cast<Probe*>(p);
              pr->tryResult = pthread_mutex_trylock(reinterpret_cast<pthread_mutex_t*>(pr->m));
              if (pr->tryResult == 0) pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t*>(pr->m));
              return nullptr;
            }, &probe, &t), 0);
  ASSERT_EQ(utOsThreadJoin(t, 0, nullptr), 0);
  EXPECT_EQ(probe.tryResult, EBUSY);
  EXPECT_EQ(utOsReleaseMutex(m), 0);
  EXPECT_EQ(utOsDestroyMutex(m), 0);
}

size_t stackSizeOfSelf() {
  pthread_attr_t attr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  return size;
}

TEST(Thread, StackSizeIsTheSpecifiedOne) {
  // On a stack the caller provides, the size is exactly the wrapper's.
  void* stack = nullptr;
  ASSERT_EQ(posix_memalign(&stack, 4096, kUtThreadStackSize), 0);
  pthread_t t;
  size_t seen = 0;
  ASSERT_EQ(utOsCreatThread(stack, 0, [](void* p) -> void* {
              *static_cast<size_t*>(p) = stackSizeOfSelf();
              return p;
            }, &seen, &t), 0);
  void* result = nullptr;
  ASSERT_EQ(utOsThreadJoin(t, 0, &result), 0);
  EXPECT_EQ(result, &seen) << "the thread's result comes back through the join";
  EXPECT_EQ(seen, 1004096u);
  std::free(stack);

  // On a stack of the system's, at least that much (the system may round it
  // up to whole pages), and less than the usual 1 MiB plus a page.
  ASSERT_EQ(utOsCreatThread(nullptr, 0, [](void* p) -> void* {
              *static_cast<size_t*>(p) = stackSizeOfSelf();
              return nullptr;
            }, &seen, &t), 0);
  ASSERT_EQ(utOsThreadJoin(t, 0, nullptr), 0);
  EXPECT_GE(seen, 1004096u);
  EXPECT_LT(seen, 1004096u + 2 * 65536u);
}

// The parallel utilities' pattern: the parent raises the counter per
// thread, each worker lowers it as its last act, the parent joins.
struct Shared {
  utMutexHandle work = nullptr;  // guards `total`
  long total = 0;
  int32_t running = 0;           // completion counter
  int rounds = 0;
};

void* worker(void* p) {
  auto* s = static_cast<Shared*>(p);
  for (int i = 0; i < s->rounds; ++i) {
    utOsAcquireMutex(s->work, 0);
    ++s->total;
    utOsReleaseMutex(s->work);
    if (i % 64 == 0) {
      EXPECT_GE(utGetCompleteStatus(&s->running), 1);
      utOsThreadYield();
    }
  }
  utDecrCompleteStatus(&s->running);
  return nullptr;
}

TEST(Thread, CountersAndMutexesUnderContention) {
  ASSERT_EQ(JOIN_MUTEX_LOCK, nullptr);
  ASSERT_EQ(utOsCreatMutex(&JOIN_MUTEX_LOCK), 0);
  Shared s;
  s.rounds = 20000;
  ASSERT_EQ(utOsCreatMutex(&s.work), 0);
  constexpr int kThreads = 8;
  std::vector<pthread_t> ids(kThreads);
  utOsThrSetConcurrency(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    utIncrCompleteStatus(&s.running);
    ASSERT_EQ(utOsCreatThread(nullptr, 0, worker, &s, &ids[i]), 0);
  }
  for (pthread_t t : ids) ASSERT_EQ(utOsThreadJoin(t, 0, nullptr), 0);
  EXPECT_EQ(utGetCompleteStatus(&s.running), 0);
  EXPECT_EQ(s.total, static_cast<long>(kThreads) * s.rounds);
  EXPECT_EQ(utOsDestroyMutex(s.work), 0);
  EXPECT_EQ(utOsDestroyMutex(JOIN_MUTEX_LOCK), 0);
  JOIN_MUTEX_LOCK = nullptr;
}

}  // namespace
