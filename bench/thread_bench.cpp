// Thread creation and join through the wrapper (against plain pthreads as
// the peer), and an uncontended mutex lock and unlock (against a plain
// pthread mutex).
#include <benchmark/benchmark.h>
#include <pthread.h>

#include "driver/thread.h"

namespace {

// Returns at once, so the two creation benchmarks that share it time the thread's start and end,
// not any work in it.
void* nothing(void*) { return nullptr; }

void BM_utThreadCreateJoin(benchmark::State& state) {
  for (auto _ : state) {
    pthread_t t;
    if (dak::utOsCreatThread(nullptr, 0, nothing, nullptr, &t) != 0) state.SkipWithError("create");
    dak::utOsThreadJoin(t, 0, nullptr);
  }
}
BENCHMARK(BM_utThreadCreateJoin);

void BM_pthreadCreateJoin(benchmark::State& state) {
  for (auto _ : state) {
    pthread_t t;
    if (pthread_create(&t, nullptr, nothing, nullptr) != 0) state.SkipWithError("create");
    pthread_join(t, nullptr);
  }
}
BENCHMARK(BM_pthreadCreateJoin);

void BM_utMutexLockUnlock(benchmark::State& state) {
  dak::utMutexHandle m = nullptr;
  // Made and destroyed outside the loop, so only the lock and unlock pair is timed. No other
  // thread uses the handle, so there is never a wait.
  dak::utOsCreatMutex(&m);
  for (auto _ : state) {
    dak::utOsAcquireMutex(m, 0);
    dak::utOsReleaseMutex(m);
  }
  dak::utOsDestroyMutex(m);
}
BENCHMARK(BM_utMutexLockUnlock);

void BM_pthreadMutexLockUnlock(benchmark::State& state) {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  for (auto _ : state) {
    pthread_mutex_lock(&m);
    pthread_mutex_unlock(&m);
  }
}
BENCHMARK(BM_pthreadMutexLockUnlock);

void BM_completionCounter(benchmark::State& state) {
  // This mutex is a global of the library, not a local one, so it has to exist before the first
  // counter call.
  dak::utOsCreatMutex(&dak::JOIN_MUTEX_LOCK);
  int32_t counter = 0;
  for (auto _ : state) {
    dak::utIncrCompleteStatus(&counter);
    dak::utDecrCompleteStatus(&counter);
  }
  dak::utOsDestroyMutex(dak::JOIN_MUTEX_LOCK);
  // Cleared after the destroy, so the global does not keep a handle to a mutex that is gone.
  dak::JOIN_MUTEX_LOCK = nullptr;
}
BENCHMARK(BM_completionCounter);

}  // namespace

BENCHMARK_MAIN();
