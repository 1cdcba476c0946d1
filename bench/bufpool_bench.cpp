// Buffer pool speed against its peers, each pair in one iteration so that
// both see the same state:
//   BM_ResidentShareLock: a share lock and release of a block already in the
//     pool (bmLocateBuffer2 + bmReleaseBuffer) against a lookup of the
//     block's pointer in a std::unordered_map<uint64_t, void*> of the same
//     blocks. Every buffer of the pool holds a block and the map has one
//     entry per buffer; both sides read the first word of the block they
//     get, as every caller does. Reported "ratio_time_vs_map": our time over
//     the map's (target 2 or less); "ratio_best_vs_map": the same over each
//     side's fastest iteration, the one other work on a shared machine
//     disturbed least.
//   BM_ColdRead: a block that is in the page cache but not in the pool (the
//     pool is small, so each read steals a victim and reads the block in)
//     against pread of the same block. Reported "ratio_vs_pread": our
//     throughput over pread's (target 0.8 or more).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/env/usrctl.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkblock.h"
#include "engine/storage/bkio.h"
#include "engine/storage/bmpool.h"

namespace {

using namespace dak;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kShift = 12;  // 4 KiB blocks
constexpr int64_t kBlock = int64_t{1} << kShift;
constexpr uint16_t kRecbits = 6;
constexpr int32_t kArea = 7;

struct Pool {
  dsmContext* ctx = nullptr;
  dbcontext db{};
  dbshm pub{};
  usrctl user{};
  std::string dir, path;
  int64_t blocks;

  Pool(int32_t buffers, int64_t blockCount) : blocks(blockCount) {
    char tmpl[] = "/tmp/dakbufpool.XXXXXX";
    dir = ::mkdtemp(tmpl);
    path = dir + "/area.d";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0660);
    std::vector<uint8_t> b(kBlock, 0x5a);
    for (int64_t n = 1; n <= blocks; ++n) {
      std::memset(b.data(), 0, 16);
      bkSetBlockDbkey(b.data(), n << kRecbits, false);
      if (::pwrite(fd, b.data(), b.size(), n * kBlock) != kBlock) std::abort();
    }
    ::close(fd);
    dsmContextCreate(&ctx);
    ctx->pdbcontext = &db;
    ctx->pusrctl = &user;
    db.pdbpub = &pub;
    db.bkLogFd = -1;
    if (bkAreaTableCreate(ctx, 16) != 0) std::abort();
    bkExtentRecord r{BKETYPE_DATA, 0, path.c_str()};
    bkAreaDesc* a = bkLoadFileTable(ctx, 1, &r);
    a->areaNumber = kArea;
    a->areaType = DSMAREA_TYPE_DATA;
    a->recbits = kRecbits;
    a->version = 1;
    a->blockSize = kBlock;
    a->endDbkey = (blocks + 1) << kRecbits;
    bkExtentDesc& x = a->extents[0];
    x.blockSize = int32_t(kBlock);
    x.blockShift = kShift;
    x.extFirstOffset = kBlock;
    x.extlen = blocks << kShift;
    x.openMode = BKOPEN_BUFFERED;
    if (bkAreaTablePut(ctx, a) != 0) std::abort();
    pub.blockSize = int16_t(kBlock);
    pub.bufNum = buffers;
    pub.hshPrim = buffers * 2 + 1;
    pub.lruSkips = 100;  // a hot block moves on its chain every hundred accesses
    db.privMemory = 1;
    if (bmbufo(ctx) != 0) std::abort();
  }
  ~Pool() {
    bmPoolFree(ctx);
    bkClose(ctx);
    bkAreaTableFree(ctx);
    dsmContextDelete(ctx);
    std::filesystem::remove_all(dir);
  }
  QP share(int64_t n) { return bmLocateBuffer2(ctx, kArea, n << kRecbits, BM_SHARE, nullptr, nullptr, nullptr); }
};

uint64_t firstWord(const void* block) {
  uint64_t w;
  std::memcpy(&w, block, sizeof w);
  return w;
}

// Each side's timed rounds are a function of their own, entered at the start
// of a cache line: in one function with the other side, either loop's
// placement moved with any change to the other's code (the map's lookup
// measured from 2.6 to 4.0 ns between builds that changed only the lock).
// A call per round of a thousand lookups costs nothing measurable.
[[gnu::noinline, gnu::aligned(64)]] uint64_t poolRounds(dsmContext* ctx, int64_t resident, int rounds) {
  uint64_t sink = 0;
  for (int r = 0; r < rounds; ++r)
    for (int64_t n = 1; n <= resident; ++n) {
      uint8_t* block = nullptr;
      const QP q = bmLocateBuffer2(ctx, kArea, n << kRecbits, BM_SHARE, &block, nullptr, nullptr);
      sink += firstWord(block);
      bmReleaseBuffer(ctx, q);
    }
  return sink;
}

[[gnu::noinline, gnu::aligned(64)]] uint64_t mapRounds(const std::unordered_map<uint64_t, void*>& map,
                                                     int64_t resident, int rounds) {
  uint64_t sink = 0;
  for (int r = 0; r < rounds; ++r)
    for (int64_t n = 1; n <= resident; ++n) sink += firstWord(map.find(uint64_t(n << kRecbits))->second);
  return sink;
}

void BM_ResidentShareLock(benchmark::State& state) {
  Pool p(1000, 1000 + 16);
  // Fill every buffer (the pool may have a few more than asked for).
  const int64_t kResident = bmPoolOf(p.ctx)->bp_totbufs;
  if (kResident > p.blocks) std::abort();
  std::unordered_map<uint64_t, void*> map;
  for (int64_t n = 1; n <= kResident; ++n) {
    const QP q = p.share(n);
    map[uint64_t(n << kRecbits)] = bmGetBlockPointer(p.ctx, q);
    bmReleaseBuffer(p.ctx, q);
  }
  // Like with like: every buffer holds one of the blocks the map names.
  for (int64_t n = 1; n <= kResident; ++n)
    if (bmFindBufferFromCache(p.ctx, kArea, n << kRecbits) == 0) std::abort();
  constexpr int kRounds = 20;
  double poolNs = 0, mapNs = 0;
  double poolBest = 1e300, mapBest = 1e300;
  uint64_t sink = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    sink += poolRounds(p.ctx, kResident, kRounds);
    auto t1 = Clock::now();
    sink += mapRounds(map, kResident, kRounds);
    auto t2 = Clock::now();
    const double poolRound = std::chrono::duration<double, std::nano>(t1 - t0).count();
    const double mapRound = std::chrono::duration<double, std::nano>(t2 - t1).count();
    poolNs += poolRound;
    mapNs += mapRound;
    poolBest = std::min(poolBest, poolRound);
    mapBest = std::min(mapBest, mapRound);
  }
  benchmark::DoNotOptimize(sink);
  const double ops = double(state.iterations()) * kRounds * kResident;
  state.counters["pool_ns_per_lock"] = poolNs / ops;
  state.counters["map_ns_per_lookup"] = mapNs / ops;
  state.counters["ratio_time_vs_map"] = poolNs / mapNs;
  state.counters["ratio_best_vs_map"] = poolBest / mapBest;
}
BENCHMARK(BM_ResidentShareLock)->Unit(benchmark::kMillisecond);

void BM_ColdRead(benchmark::State& state) {
  constexpr int64_t kBlocks = 4096;  // 16 MiB, kept in the page cache
  Pool p(16, kBlocks);
  const int fd = ::open(p.path.c_str(), O_RDONLY);
  std::vector<uint8_t> buf(kBlock);
  for (int64_t n = 1; n <= kBlocks; ++n)
    if (::pread(fd, buf.data(), kBlock, n * kBlock) != kBlock) std::abort();
  double poolNs = 0, preadNs = 0;
  uint64_t sink = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int64_t n = 1; n <= kBlocks; ++n) {  // a pool of 18 buffers: every read is a miss
      const QP q = p.share(n);
      sink += bmGetBlockPointer(p.ctx, q)[20];
      bmReleaseBuffer(p.ctx, q);
    }
    auto t1 = Clock::now();
    for (int64_t n = 1; n <= kBlocks; ++n) {
      if (::pread(fd, buf.data(), kBlock, n * kBlock) != kBlock) std::abort();
      sink += buf[20];
    }
    auto t2 = Clock::now();
    poolNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    preadNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  ::close(fd);
  benchmark::DoNotOptimize(sink);
  const double bytes = double(state.iterations()) * kBlocks * kBlock;
  state.counters["pool_MBps"] = bytes / poolNs * 1e3;
  state.counters["pread_MBps"] = bytes / preadNs * 1e3;
  state.counters["ratio_vs_pread"] = preadNs / poolNs;
}
BENCHMARK(BM_ColdRead)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
