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

namespace {

constexpr int kLive = 256;  // pieces held at once

std::vector<uint32_t> sizesFor(int64_t maxSize) {
  std::vector<uint32_t> s(kLive);
  uint32_t x = 2463534242u;
  for (auto& v : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = 1 + x % static_cast<uint32_t>(maxSize);
  }
  return s;
}

// One round: fill the window, then free and replace every other piece.
template <class Alloc, class Free>
double round(std::vector<void*>& live, const std::vector<uint32_t>& sizes, Alloc a, Free f) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kLive; ++i) live[i] = a(sizes[i]);
  for (int i = 0; i < kLive; i += 2) {
    f(live[i]);
    live[i] = a(sizes[(i * 7) % kLive]);
  }
  for (int i = 0; i < kLive; ++i) f(live[i]);
  benchmark::DoNotOptimize(live.data());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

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
BENCHMARK(BM_TrackedMallocFree)->Arg(64)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
