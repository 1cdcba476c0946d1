// What the pool benchmarks share: a window of live pieces of pseudo-random
// sizes, allocated, half replaced and freed in one timed round.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace dakbench {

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

}  // namespace dakbench
