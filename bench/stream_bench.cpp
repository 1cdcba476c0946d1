// Throughput of the buffered stream layer against stdio on the same data:
// writing and reading a 4 MiB file in 80-byte records and byte by byte.
// Each benchmark times both sides in the same iteration and reports
// "ratio" = stream time / stdio time (below 1 means faster than stdio).
// Targets: record reads and record writes at most 1.5.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/globals.h"
#include "runtime/stream.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kFileSize = 4 << 20;
constexpr size_t kRecord = 80;

std::string benchPath(const char* tag) {
  // The tag keeps the files of one process apart, and the process id keeps two runs at the same
  // time from writing over each other.
  return std::string("/tmp/dakbench_") + tag + "_" + std::to_string(getpid());
}

dak::globcntxt* ctx() {
  // The first benchmark to ask creates the global context; later ones get the same one back, so it
  // is set up once per process.
  if (!dak::pgc) dak::init_sysglb(&dak::pgc, 1, 0);
  return dak::pgc;
}

const std::string& payload() {
  static const std::string p = [] {
    std::string s(kFileSize, '\0');
    // 7 and 26 share no factor, so the text steps through all 26 letters (a, h, o, v, c, ...)
    // before it repeats. It holds no line ends and no zero bytes.
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
    return s;
  }();
  return p;
}

double secondsOf(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Both times are mean seconds for one pass over the file, not totals. MBps counts 1,000,000 bytes
// to the megabyte: 4194304 bytes in 0.01 s give about 419.
void reportRatio(benchmark::State& state, double ours, double theirs) {
  state.counters["ratio"] = ours / theirs;
  state.counters["ours_MBps"] = kFileSize / ours / 1e6;
  state.counters["stdio_MBps"] = kFileSize / theirs / 1e6;
}

void BM_WriteRecords(benchmark::State& state) {
  dak::globcntxt* gc = ctx();
  const std::string& data = payload();
  const std::string a = benchPath("wa"), b = benchPath("wb");
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    // Open and close are timed on both sides, because buffered data may reach the file only at the
    // close; leaving the close out would hide part of the writing. t1 ends our share and starts
    // that of stdio.
    auto t0 = Clock::now();
    dak::filex* f = dak::fopenxdll(a.c_str(), "w", gc);
    for (size_t i = 0; i < data.size(); i += kRecord) {
      if (state.range(0)) dak::fwritexdll(data.data() + i, kRecord, 1, f, gc);
      else dak::fwritexdll(data.data() + i, 1, kRecord, f, gc);
    }
    dak::fclosexdll(f);
    auto t1 = Clock::now();
    FILE* s = std::fopen(b.c_str(), "wb");
    for (size_t i = 0; i < data.size(); i += kRecord) {
      if (state.range(0)) std::fwrite(data.data() + i, kRecord, 1, s);
      else std::fwrite(data.data() + i, 1, kRecord, s);
    }
    std::fclose(s);
    auto t2 = Clock::now();
    ours += secondsOf(t0, t1);
    theirs += secondsOf(t1, t2);
  }
  // The sums cover all iterations, so they are divided down to one pass, which the throughput
  // figures need; the ratio would be the same without it.
  reportRatio(state, ours / state.iterations(), theirs / state.iterations());
  unlink(a.c_str());
  unlink(b.c_str());
}
// Argument 0: a record as 80 items of one byte; 1: one item of 80 bytes.
BENCHMARK(BM_WriteRecords)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_WriteBytes(benchmark::State& state) {
  dak::globcntxt* gc = ctx();
  const std::string& data = payload();
  const std::string a = benchPath("ba"), b = benchPath("bb");
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    dak::filex* f = dak::fopenxdll(a.c_str(), "w", gc);
    // The cast keeps a byte above 127 from arriving as a negative int, whatever the sign of char.
    for (char c : data) dak::putcx(static_cast<unsigned char>(c), f, gc);
    dak::fclosexdll(f);
    auto t1 = Clock::now();
    FILE* s = std::fopen(b.c_str(), "wb");
    for (char c : data) putc(c, s);
    std::fclose(s);
    auto t2 = Clock::now();
    ours += secondsOf(t0, t1);
    theirs += secondsOf(t1, t2);
  }
  reportRatio(state, ours / state.iterations(), theirs / state.iterations());
  unlink(a.c_str());
  unlink(b.c_str());
}
BENCHMARK(BM_WriteBytes)->Unit(benchmark::kMillisecond);

// Written through stdio before any timing starts, so both readers work on one and the same file
// and the cost of making it stays out of the figures.
void prepareFile(const std::string& path) {
  FILE* s = std::fopen(path.c_str(), "wb");
  std::fwrite(payload().data(), 1, payload().size(), s);
  std::fclose(s);
}

void BM_ReadRecords(benchmark::State& state) {
  dak::globcntxt* gc = ctx();
  const std::string p = benchPath("r");
  prepareFile(p);
  char buf[kRecord];
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    dak::filex* f = dak::fopenxdll(p.c_str(), "r", gc);
    // Both forms stop at the first short read. The file is 52428 whole records and 64 bytes over:
    // with items of 80 bytes the last call returns 0, with items of one byte it returns 64, and
    // neither equals the count the loop waits for.
    if (state.range(0)) {
      while (dak::freadxdll(buf, kRecord, 1, f, gc) == 1) benchmark::DoNotOptimize(buf);
    } else {
      while (dak::freadxdll(buf, 1, kRecord, f, gc) == static_cast<int64_t>(kRecord)) benchmark::DoNotOptimize(buf);
    }
    dak::fclosexdll(f);
    auto t1 = Clock::now();
    FILE* s = std::fopen(p.c_str(), "rb");
    if (state.range(0)) {
      while (std::fread(buf, kRecord, 1, s) == 1) benchmark::DoNotOptimize(buf);
    } else {
      while (std::fread(buf, 1, kRecord, s) == kRecord) benchmark::DoNotOptimize(buf);
    }
    std::fclose(s);
    auto t2 = Clock::now();
    ours += secondsOf(t0, t1);
    theirs += secondsOf(t1, t2);
  }
  reportRatio(state, ours / state.iterations(), theirs / state.iterations());
  unlink(p.c_str());
}
BENCHMARK(BM_ReadRecords)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ReadBytes(benchmark::State& state) {
  dak::globcntxt* gc = ctx();
  const std::string p = benchPath("rb");
  prepareFile(p);
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    dak::filex* f = dak::fopenxdll(p.c_str(), "r", gc);
    long sum = 0;
    // Any negative result ends the loop, so bytes must come back as 0 to 255.
    for (int c; (c = dak::getcx(f, gc)) >= 0;) sum += c;
    dak::fclosexdll(f);
    auto t1 = Clock::now();
    FILE* s = std::fopen(p.c_str(), "rb");
    long sum2 = 0;
    for (int c; (c = getc(s)) != EOF;) sum2 += c;
    std::fclose(s);
    auto t2 = Clock::now();
    // Equal sums show that both sides saw the same bytes, though not in which order. Using the
    // sums also keeps the compiler from dropping the reading loops' additions.
    if (sum != sum2) state.SkipWithError("the two readers disagree");
    ours += secondsOf(t0, t1);
    theirs += secondsOf(t1, t2);
  }
  reportRatio(state, ours / state.iterations(), theirs / state.iterations());
  unlink(p.c_str());
}
BENCHMARK(BM_ReadBytes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
