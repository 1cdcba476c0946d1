// Checksum speed against the peers: our CRC-32 against zlib's crc32 and our
// MD5 against OpenSSL's EVP MD5, over the same buffer sizes. Each pair is
// timed side by side in one benchmark, which reports the ratio of our time
// to the peer's ("time_ratio", below 1 is faster than the peer) beside the
// throughput of each.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <chrono>
#include <random>
#include <vector>

#include "runtime/checksum.h"
#include "runtime/md5.h"

namespace {

std::vector<uint8_t> data(size_t n) {
  std::vector<uint8_t> v(n);
  std::mt19937_64 rng(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

using Clock = std::chrono::steady_clock;

// Runs ours and the peer alternately so both see the same cache state;
// reports both throughputs and the time ratio.
template <typename Ours, typename Peer>
void sideBySide(benchmark::State& state, Ours ours, Peer peer) {
  const size_t n = static_cast<size_t>(state.range(0));
  auto buf = data(n);
  Clock::duration tOurs{}, tPeer{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(ours(buf.data(), n));
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(peer(buf.data(), n));
    auto t2 = Clock::now();
    tOurs += t1 - t0;
    tPeer += t2 - t1;
  }
  const double so = std::chrono::duration<double>(tOurs).count();
  const double sp = std::chrono::duration<double>(tPeer).count();
  const double bytes = static_cast<double>(n) * static_cast<double>(state.iterations());
  state.counters["ours_MBps"] = bytes / so / 1e6;
  state.counters["peer_MBps"] = bytes / sp / 1e6;
  state.counters["time_ratio"] = so / sp;
}

void BM_Crc32VsZlib(benchmark::State& state) {
  sideBySide(
      state, [](const uint8_t* p, size_t n) { return dak::mvcrc32(p, static_cast<uint32_t>(n)); },
      [](const uint8_t* p, size_t n) { return crc32(0xFFFFFFFFul, p, static_cast<uInt>(n)) ^ 0xFFFFFFFFul; });
}
BENCHMARK(BM_Crc32VsZlib)->Arg(64)->Arg(1024)->Arg(8192)->Arg(65536)->Arg(1 << 20);

// The usual CRC-32 (the double-write file's entries) against zlib's own.
void BM_Crc32ZlibFormVsZlib(benchmark::State& state) {
  sideBySide(
      state, [](const uint8_t* p, size_t n) { return dak::crc32Zlib(0, p, n); },
      [](const uint8_t* p, size_t n) { return crc32(0, p, static_cast<uInt>(n)); });
}
BENCHMARK(BM_Crc32ZlibFormVsZlib)->Arg(64)->Arg(1024)->Arg(8192)->Arg(65536)->Arg(1 << 20);

void BM_Md5VsOpenssl(benchmark::State& state) {
  sideBySide(
      state,
      [](const uint8_t* p, size_t n) {
        dak::Md5Context c;
        dak::utMd5Init(c);
        dak::utMd5Update(c, p, static_cast<uint32_t>(n));
        uint8_t d[16];
        dak::utMd5Final(c, d);
        return d[0];
      },
      [](const uint8_t* p, size_t n) {
        unsigned char d[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_Digest(p, n, d, &len, EVP_md5(), nullptr);
        return d[0];
      });
}
// Every power of two from 64 bytes to 1 MiB, and one size with a partial block.
BENCHMARK(BM_Md5VsOpenssl)->RangeMultiplier(2)->Range(64, 1 << 20)->Arg(1000);

// The CRC-16 of the collation and word-rule files, for reference (no peer).
void BM_Crc16(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  auto buf = data(n);
  for (auto _ : state) benchmark::DoNotOptimize(dak::calc_crc_big(9592, buf.data(), static_cast<uint32_t>(n)));
  state.SetBytesProcessed(static_cast<int64_t>(n) * state.iterations());
}
BENCHMARK(BM_Crc16)->Arg(1024)->Arg(65536);

// The additive sum every block write stores in the block, for reference
// (no peer): a checkpoint sums each block it writes.
void BM_BlockSum(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  auto buf = data(n);
  for (auto _ : state) benchmark::DoNotOptimize(dak::utcheckSum16(buf.data(), static_cast<int32_t>(n)));
  state.SetBytesProcessed(static_cast<int64_t>(n) * state.iterations());
}
BENCHMARK(BM_BlockSum)->Arg(8192)->Arg(32768);

}  // namespace

BENCHMARK_MAIN();
