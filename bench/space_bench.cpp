// Cluster allocation against fallocate: a table in a Type II area of
// cluster size 8 (8 KiB blocks) gets clusters at the area's mark, which
// grows the area's variable extent step by step (bkExtend) and formats
// every block of each cluster (the private image written straight to the
// extent); the peer is fallocate(2) of the same bytes at the end of a
// plain file. Each iteration runs both over the same number of bytes one
// after the other. Reported: each throughput and "ratio_vs_fallocate",
// ours over the peer's. No target: fallocate writes no formatted blocks
// and logs nothing, so this is a report of what formatting costs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "benchareas.h"
#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/env/usrctl.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkblock.h"
#include "engine/storage/bkchain.h"
#include "engine/storage/bkchain_format.h"
#include "engine/storage/bkcluster.h"
#include "engine/storage/bkio.h"
#include "engine/storage/bkspace.h"
#include "engine/storage/bmpool.h"
#include "engine/storage/mstrblk_format.h"

namespace {

using namespace dak;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kShift = 13;  // 8 KiB blocks
constexpr int32_t kBlock = 1 << kShift;
constexpr uint16_t kCluster = 8;
constexpr uint16_t kRecbits = 6;
constexpr int kClustersPerIteration = 64;

// A private environment: a pool over one Type II data area whose variable
// extent starts with its first cluster, and a table in it.
struct Space {
  dsmContext* ctx = nullptr;
  dbcontext db{};
  dbshm pub{};
  usrctl slot{};
  MSTRBLK master{};
  std::string dir, path;
  bkAreaDesc* a = nullptr;
  DBKEY table = 0;

  Space() {
    char tmpl[] = "/tmp/dakspace.XXXXXX";
    dir = ::mkdtemp(tmpl);
    path = dir + "/area7.d1";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0660);
    if (fd < 0 || ::ftruncate(fd, off_t(kCluster) * kBlock) != 0) std::abort();
    ::close(fd);
    dsmContextCreate(&ctx);
    ctx->pdbcontext = &db;
    ctx->pusrctl = &slot;
    db.pdbpub = &pub;
    db.pmstrblk = &master;
    db.bkLogFd = -1;
    pub.blockSize = kBlock;
    pub.bufNum = 256;
    pub.hshPrim = 127;
    if (bkAreaTableCreate(ctx, 16) != 0) std::abort();
    a = benchareas::putArea(ctx, path.c_str(), BKETYPE_DATA, 7, DSMAREA_TYPE_DATA, kBlock, kShift, kCluster - 1,
                            BKOPEN_BUFFERED);
    a->recbits = kRecbits;
    a->version = 2;
    a->clusterSize = kCluster;
    a->extents[0].extIncrement = 64;
    a->endDbkey = int64_t{kCluster} << kRecbits;
    if (bkAreaTablePut(ctx, a) != 0 || bmbufo(ctx) != 0) std::abort();
    // The area object block (block 2): the first cluster in use.
    const QP q = bmLocateBuffer2(ctx, 7, int64_t{BK_AREA_OBJBLOCK} << kRecbits, BM_FORMAT, nullptr,
                                 nullptr, nullptr);
    uint8_t* b = bmGetBlockPointer(ctx, q);
    std::memset(b, 0, kBlock);
    bkSetBlockDbkey(b, int64_t{BK_AREA_OBJBLOCK} << kRecbits, true);
    const uint16_t hs = 64;
    std::memcpy(b + 18, &hs, 2);
    b[4] = OBJECTBLK;
    b[5] = NOCHN;
    OBJBLK o{};
    o.hiWaterBlock = kCluster - 1;
    o.totalBlocks = kCluster - 1;
    std::memcpy(b + hs, &o, sizeof o);
    bmMarkModified(ctx, q, 0);
    bmReleaseBuffer(ctx, q);
    // The table's first cluster.
    objListEntry own{};
    own.serialNumber = 1;
    own.objectType = 1;
    own.objectId = 11;
    const QP t = bkGetFromFreeChain(ctx, a, &own, int64_t{BK_AREA_OBJBLOCK} << kRecbits, 0, OBJECTBLK,
                                    BK_TAKE_FIRST, BK_RMCOUNT_NONE);
    if (!t) std::abort();
    table = bmBuf(ctx, t)->bt_dbkey;
    bmReleaseBuffer(ctx, t);
  }
  ~Space() {
    bmPoolFree(ctx);
    bkClose(ctx);
    bkAreaTableFree(ctx);
    dsmContextDelete(ctx);
    std::filesystem::remove_all(dir);
  }
  Space(const Space&) = delete;
  Space& operator=(const Space&) = delete;
};

void BM_ClusterGrowthVsFallocate(benchmark::State& state) {
  Space s;
  const std::string peerPath = s.dir + "/peer";
  const int peer = ::open(peerPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0660);
  off_t peerEnd = 0;
  double ours = 0, theirs = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kClustersPerIteration; ++i) {
      bkGetFromFreeChain(s.ctx, s.a, nullptr, s.table, 0, RMBLK, BK_TAKE_NONE, BK_RMCOUNT_NONE);
    }
    const auto t1 = Clock::now();
    const off_t len = off_t(kClustersPerIteration) * kCluster * kBlock;
    if (::fallocate(peer, 0, peerEnd, len) != 0) std::abort();
    peerEnd += len;
    const auto t2 = Clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    theirs += std::chrono::duration<double>(t2 - t1).count();
    bytes += len;
  }
  ::close(peer);
  state.counters["ours_MBps"] = bytes / ours / 1e6;
  state.counters["fallocate_MBps"] = bytes / theirs / 1e6;
  state.counters["ratio_vs_fallocate"] = theirs / ours;
}
BENCHMARK(BM_ClusterGrowthVsFallocate)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
