// Single-byte conversion speed against glibc iconv: iso8859-1 text to
// ibm850 through the engine's table (built from iconv's own mapping, as the
// installed map holds it) and through iconv, on the same text. Reports the
// throughput of each and the ratio of our time to iconv's ("time_ratio",
// below 1 is faster than iconv).
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <chrono>
#include <random>
#include <vector>

#include "codepage/convert.h"
#include "codepage/cpreader.h"

namespace {

using Clock = std::chrono::steady_clock;

// iso8859-1 -> ibm850 byte table from iconv (unmapped bytes stay as they are).
dak::ccConvHandle latinToPc() {
  static dak::ccConvHandle h = [] {
    uint8_t t[256];
    iconv_t cd = iconv_open("IBM850", "ISO-8859-1");
    for (int i = 0; i < 256; ++i) {
      char in = static_cast<char>(i), out = static_cast<char>(i);
      char* ip = &in;
      char* op = &out;
      size_t il = 1, ol = 1;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      iconv(cd, &ip, &il, &op, &ol);
      t[i] = static_cast<uint8_t>(out);
    }
    iconv_close(cd);
    return static_cast<dak::ccConvHandle>(dak::ccNewHandle(1, t, 256));
  }();
  return h;
}

// Latin-1 text every byte of which iconv converts to ibm850.
std::vector<uint8_t> text(size_t n) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(7);
  for (auto& b : v) {
    const int r = static_cast<int>(rng() % 190);
    b = static_cast<uint8_t>(r < 95 ? 32 + r : 160 + (r - 95));
  }
  return v;
}

void BM_SingleByteVsIconv(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const auto in = text(n);
  std::vector<uint8_t> ours(n), peer(n);
  const dak::ccConvHandle h = latinToPc();
  iconv_t cd = iconv_open("IBM850", "ISO-8859-1");
  Clock::duration tOurs{}, tPeer{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    int32_t len = 0;
    benchmark::DoNotOptimize(dak::ccConvertBytes(ours.data(), static_cast<int32_t>(n), in.data(),
                                                 static_cast<int32_t>(n), h, &len));
    auto t1 = Clock::now();
    char* ip = reinterpret_cast<char*>(const_cast<uint8_t*>(in.data()));
    char* op = reinterpret_cast<char*>(peer.data());
    size_t il = n, ol = n;
    benchmark::DoNotOptimize(iconv(cd, &ip, &il, &op, &ol));
    auto t2 = Clock::now();
    tOurs += t1 - t0;
    tPeer += t2 - t1;
  }
  iconv_close(cd);
  if (ours != peer) state.SkipWithError("the engine and iconv disagree");
  const double so = std::chrono::duration<double>(tOurs).count();
  const double sp = std::chrono::duration<double>(tPeer).count();
  const double bytes = static_cast<double>(n) * static_cast<double>(state.iterations());
  state.counters["ours_MBps"] = bytes / so / 1e6;
  state.counters["iconv_MBps"] = bytes / sp / 1e6;
  state.counters["time_ratio"] = so / sp;
}
BENCHMARK(BM_SingleByteVsIconv)->Arg(64)->Arg(4096)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
