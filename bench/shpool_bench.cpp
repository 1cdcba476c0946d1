// Shared-pool rent and vacate against the private pool's: the same pattern
// of sizes runs through a private engine pool and through a shared pool in
// a System V segment (QP links, latch 7 taken); the "ratio" counter is the
// shared pool's time per operation over the private pool's, measured in the
// same process just before.
#include <benchmark/benchmark.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/env/latch.h"
#include "engine/env/usrctl.h"
#include "engine/env/shpool.h"

#include "poolround.h"

namespace {

constexpr size_t kSegSize = 4 << 20;

using dakbench::kLive;
using dakbench::round;
using dakbench::sizesFor;

// A database context whose shared pool lives in one System V segment (marked
// for removal at once, so it goes with the process).
struct SharedSetup {
  dak::dbcontext db{};
  dak::dsmContext ctx;
  dak::shmSegmentTable table{};
  dak::usrctl slot{};
  dak::latctl latches{};  // spinning latches without order
  dak::dsmStoragePool* pool = nullptr;
  uint8_t* seg = nullptr;
  SharedSetup() {
    ctx.pdbcontext = &db;
    ctx.pusrctl = &slot;
    db.pshmsegctl = &table;
    const int id = shmget(IPC_PRIVATE, kSegSize, IPC_CREAT | 0600);
    if (id < 0) return;
    void* a = shmat(id, nullptr, 0);
    shmctl(id, IPC_RMID, nullptr);
    if (a == reinterpret_cast<void*>(-1)) return;
    seg = static_cast<uint8_t*>(a);
    dak::shmPutSegmentAddress(&ctx, seg, 0, kSegSize, &table);
    db.plattbl = &latches;
    pool = reinterpret_cast<dak::dsmStoragePool*>(seg + 256);
    auto* desc = reinterpret_cast<dak::shmPoolDesc*>(seg + 320);
    dak::stmInitPool(&ctx, pool, 0, 0);
    desc->pool = dak::shmPtoQP(&ctx, pool);
    desc->segSize = kSegSize;
    pool->shmDesc = dak::shmPtoQP(&ctx, desc);
    auto* b = reinterpret_cast<dak::dsmAbk*>(seg + dak::kShmBlockOffset);
    dak::stIntabk(&ctx, b, pool, kSegSize - dak::kShmSegHead, kSegSize - dak::kShmSegHead);
    dak::stLnk(&ctx, pool, b);
  }
  ~SharedSetup() {
    if (seg) shmdt(seg);
  }
};

void BM_SharedVsPrivateRentVacate(benchmark::State& state) {
  auto sizes = sizesFor(state.range(0));
  std::vector<void*> live(kLive);
  SharedSetup shared;
  if (!shared.pool) {
    state.SkipWithError("no System V shared memory");
    return;
  }
  dak::dsmStoragePool priv;
  dak::stmInitPool(&shared.ctx, &priv, 0, 0);
  double sharedTime = 0, privateTime = 0;
  for (auto _ : state) {
    state.PauseTiming();
    privateTime += round(live, sizes,
                         [&](uint32_t n) { return dak::stRentd(&shared.ctx, &priv, n); },
                         [&](void* p) { dak::stVacate(&shared.ctx, &priv, p); });
    state.ResumeTiming();
    sharedTime += round(live, sizes,
                        [&](uint32_t n) { return dak::stRentd(&shared.ctx, shared.pool, n); },
                        [&](void* p) { dak::stVacate(&shared.ctx, shared.pool, p); });
  }
  dak::stFree(&shared.ctx, &priv);
  state.SetItemsProcessed(state.iterations() * kLive * 3 / 2);
  state.counters["ratio_vs_private"] = privateTime > 0 ? sharedTime / privateTime : 0;
}

BENCHMARK(BM_SharedVsPrivateRentVacate)->Arg(64)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
