// Shared latches against a process-shared pthread mutex in the same System V
// segment. Uncontended: one lock and release of latch 7 (a spinning latch,
// with the order check and the user's stack) against one lock and unlock of
// the mutex, timed in the same iteration; "ratio_vs_mutex" is the latch's
// time over the mutex's. Contended: two forked processes each take and
// release the one latch (or the mutex) `kRounds` times around a shared
// counter; "ratio_vs_mutex" compares the wall times, and the queueing kind
// (-spin 0, waits on the users' semaphores) is reported beside the spinning.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/env/latch.h"
#include "engine/env/shmseg.h"
#include "engine/env/usrctl.h"

// Shared with the latch tests.
#include "../tests/engine/env/latchenv.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Shared {
  alignas(128) dak::latctl lat;
  dak::dbshm shm;
  dak::usrctl slots[2];
  alignas(128) pthread_mutex_t mutex;
  alignas(128) int64_t counter;
};

// The latch environment of the latch tests, with the mutex beside it.
struct Setup : dak::envtest::LatchSegment<Shared, 2> {
  explicit Setup(int spin) : LatchSegment(spin) {
    if (!sh) return;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutex_init(&sh->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~Setup() {
    if (sh) pthread_mutex_destroy(&sh->mutex);
  }
};

constexpr int kBatch = 1000;

void BM_UncontendedLatchVsMutex(benchmark::State& state) {
  Setup s(6000);
  if (!s.sh) {
    state.SkipWithError("no System V shared memory or semaphores");
    return;
  }
  dak::dsmContext* c = &s.ctx[0];
  double latchTime = 0, mutexTime = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      dak::latlatch(c, dak::MTL_GST);
      dak::latunlatch(c, dak::MTL_GST);
    }
    auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      pthread_mutex_lock(&s.sh->mutex);
      pthread_mutex_unlock(&s.sh->mutex);
    }
    auto t2 = Clock::now();
    latchTime += std::chrono::duration<double>(t1 - t0).count();
    mutexTime += std::chrono::duration<double>(t2 - t1).count();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["ns_latch"] = latchTime * 1e9 / (double(state.iterations()) * kBatch);
  state.counters["ns_mutex"] = mutexTime * 1e9 / (double(state.iterations()) * kBatch);
  state.counters["ratio_vs_mutex"] = mutexTime > 0 ? latchTime / mutexTime : 0;
}
BENCHMARK(BM_UncontendedLatchVsMutex);

constexpr int kRounds = 20000;

// Two forked processes each run `work(i)` kRounds times; the wall time, or
// a negative value when a child failed.
double twoProcesses(Setup& s, const std::function<void(int)>& work) {
  s.sh->counter = 0;
  const auto t0 = Clock::now();
  pid_t pids[2];
  for (int i = 0; i < 2; ++i) {
    pids[i] = fork();
    if (pids[i] == 0) {
      for (int r = 0; r < kRounds; ++r) work(i);
      _exit(0);
    }
  }
  bool ok = true;
  for (pid_t p : pids) {
    int st = 0;
    waitpid(p, &st, 0);
    ok = ok && WIFEXITED(st) && WEXITSTATUS(st) == 0;
  }
  const double t = std::chrono::duration<double>(Clock::now() - t0).count();
  return ok && s.sh->counter == 2 * kRounds ? t : -1;
}

// Arg: the -spin setting (0: every latch queues).
void BM_TwoProcessesContend(benchmark::State& state) {
  Setup s(static_cast<int>(state.range(0)));
  if (!s.sh) {
    state.SkipWithError("no System V shared memory or semaphores");
    return;
  }
  double latchTime = 0, mutexTime = 0;
  for (auto _ : state) {
    const double lt = twoProcesses(s, [&s](int i) {
      dak::latlatch(&s.ctx[i], dak::MTL_GST);
      s.sh->counter++;
      dak::latunlatch(&s.ctx[i], dak::MTL_GST);
    });
    const double mt = twoProcesses(s, [&s](int) {
      pthread_mutex_lock(&s.sh->mutex);
      s.sh->counter++;
      pthread_mutex_unlock(&s.sh->mutex);
    });
    if (lt < 0 || mt < 0) {
      state.SkipWithError("a child failed or the counter lost an increment");
      return;
    }
    latchTime += lt;
    mutexTime += mt;
  }
  const double pairs = double(state.iterations()) * 2 * kRounds;
  state.counters["ns_latch"] = latchTime * 1e9 / pairs;
  state.counters["ns_mutex"] = mutexTime * 1e9 / pairs;
  state.counters["ratio_vs_mutex"] = mutexTime > 0 ? latchTime / mutexTime : 0;
}
BENCHMARK(BM_TwoProcessesContend)->Arg(6000)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
