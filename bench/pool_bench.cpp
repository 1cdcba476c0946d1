// Pool rent and vacate against malloc and free, and the tracked allocator's
// cost over plain malloc. Each pair runs the same pattern of sizes; the
// "ratio" counter of a pool or tracked run is its time per operation over
// the peer's (measured in the same process just before).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "runtime/alloc.h"
#include "runtime/stpool.h"

#include "poolround.h"

namespace {

using dakbench::kLive;
using dakbench::round;
using dakbench::sizesFor;

double mallocRound(std::vector<void*>& live, const std::vector<uint32_t>& sizes) {
  return round(live, sizes, [](uint32_t n) { return std::malloc(n); },
               [](void* p) { std::free(p); });
}

void BM_MallocFree(benchmark::State& state) {
  auto sizes = sizesFor(state.range(0));
  std::vector<void*> live(kLive);
  for (auto _ : state) mallocRound(live, sizes);
  state.SetItemsProcessed(state.iterations() * kLive * 3 / 2);
}

void BM_PoolRentVacate(benchmark::State& state) {
  auto sizes = sizesFor(state.range(0));
  std::vector<void*> live(kLive);
  dak::stpool pool;
  dak::stInitPool(&pool, 0);
  double poolTime = 0, peerTime = 0;
  for (auto _ : state) {
    state.PauseTiming();
    peerTime += mallocRound(live, sizes);
    state.ResumeTiming();
    poolTime += round(live, sizes, [&](uint32_t n) { return dak::st_rentd(&pool, n, __FILE__, __LINE__); },
                      [&](void* p) { dak::st_vacate(&pool, p, __FILE__, __LINE__); });
  }
  dak::st_free(&pool, __FILE__, __LINE__);
  state.SetItemsProcessed(state.iterations() * kLive * 3 / 2);
  state.counters["ratio_vs_malloc"] = peerTime > 0 ? poolTime / peerTime : 0;
}

// Where a pool round's time goes: each step's time over malloc's for the
// same step, the two rounds alternated as in BM_PoolRentVacate. The fill
// is where malloc's per-size caches (which hand back the last one freed of
// a size) serve it best; the pool must choose as its list walk does.
void BM_PoolRoundSteps(benchmark::State& state) {
  auto sizes = sizesFor(state.range(0));
  std::vector<void*> live(kLive);
  dak::stpool pool;
  dak::stInitPool(&pool, 0);
  double poolTime[3] = {}, peerTime[3] = {};
  for (auto _ : state) {
    double t[3];
    state.PauseTiming();
    dakbench::phasedRound(live, sizes, [](uint32_t n) { return std::malloc(n); }, [](void* p) { std::free(p); }, t);
    for (int i = 0; i < 3; ++i) peerTime[i] += t[i];
    state.ResumeTiming();
    dakbench::phasedRound(
        live, sizes, [&](uint32_t n) { return dak::st_rentd(&pool, n, __FILE__, __LINE__); },
        [&](void* p) { dak::st_vacate(&pool, p, __FILE__, __LINE__); }, t);
    for (int i = 0; i < 3; ++i) poolTime[i] += t[i];
  }
  dak::st_free(&pool, __FILE__, __LINE__);
  state.SetItemsProcessed(state.iterations() * kLive * 3 / 2);
  const char* names[3] = {"fill_ratio", "replace_ratio", "empty_ratio"};
  for (int i = 0; i < 3; ++i) state.counters[names[i]] = peerTime[i] > 0 ? poolTime[i] / peerTime[i] : 0;
}

void BM_TrackedMallocFree(benchmark::State& state) {
  auto sizes = sizesFor(state.range(0));
  std::vector<void*> live(kLive);
  double tracked = 0, peerTime = 0;
  for (auto _ : state) {
    state.PauseTiming();
    peerTime += mallocRound(live, sizes);
    state.ResumeTiming();
    tracked += round(live, sizes, [](uint32_t n) { return UT_MALLOC(n); },
                     [](void* p) { UT_FREE(p); });
  }
  state.SetItemsProcessed(state.iterations() * kLive * 3 / 2);
  state.counters["ratio_vs_malloc"] = peerTime > 0 ? tracked / peerTime : 0;
}

BENCHMARK(BM_MallocFree)->Arg(64)->Arg(1024);
BENCHMARK(BM_PoolRentVacate)->Arg(64)->Arg(1024);
BENCHMARK(BM_PoolRoundSteps)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK(BM_TrackedMallocFree)->Arg(64)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
