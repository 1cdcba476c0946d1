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

// A round's three steps: fill the window, free and replace every other
// one, free them all.
template <class Alloc>
inline void fillWindow(std::vector<void*>& live, const std::vector<uint32_t>& sizes, Alloc a) {
  for (int i = 0; i < kLive; ++i) live[i] = a(sizes[i]);
}
template <class Alloc, class Free>
inline void replaceHalf(std::vector<void*>& live, const std::vector<uint32_t>& sizes, Alloc a, Free f) {
  for (int i = 0; i < kLive; i += 2) {
    f(live[i]);
    live[i] = a(sizes[(i * 7) % kLive]);
  }
}
template <class Free>
inline void emptyWindow(std::vector<void*>& live, Free f) {
  for (int i = 0; i < kLive; ++i) f(live[i]);
  benchmark::DoNotOptimize(live.data());
}

inline double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One round, timed whole.
template <class Alloc, class Free>
double round(std::vector<void*>& live, const std::vector<uint32_t>& sizes, Alloc a, Free f) {
  auto t0 = std::chrono::steady_clock::now();
  fillWindow(live, sizes, a);
  replaceHalf(live, sizes, a, f);
  emptyWindow(live, f);
  return since(t0);
}

// One round, each step timed on its own (t[0] to t[2]).
template <class Alloc, class Free>
void phasedRound(std::vector<void*>& live, const std::vector<uint32_t>& sizes, Alloc a, Free f, double t[3]) {
  auto t0 = std::chrono::steady_clock::now();
  fillWindow(live, sizes, a);
  t[0] = since(t0);
  t0 = std::chrono::steady_clock::now();
  replaceHalf(live, sizes, a, f);
  t[1] = since(t0);
  t0 = std::chrono::steady_clock::now();
  emptyWindow(live, f);
  t[2] = since(t0);
}

}  // namespace dakbench
