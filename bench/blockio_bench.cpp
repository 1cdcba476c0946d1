// Extent I/O speed against its peers: sequential 8 KiB block reads and
// writes of one extent file through bkioRead / bkioWrite, against `dd`
// (bs=8k; oflag=dsync / iflag=dsync for the synchronous descriptor) and a
// plain pread / pwrite loop on a descriptor opened the same way. Each
// iteration runs all three passes over the same file one after another, so
// they see the same page-cache state (the file is read once beforehand, so
// reads come from the cache). Reported: each throughput and
// "ratio_vs_loop" / "ratio_vs_dd", our throughput over the peer's (the
// target is 0.9 or more).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/storage/bkio.h"

namespace {

using namespace dak;
using Clock = std::chrono::steady_clock;

constexpr int kShift = 13;  // 8 KiB blocks
constexpr size_t kBlock = size_t{1} << kShift;

struct Extent {
  std::string path;
  dsmContext* ctx = nullptr;
  dbcontext db{};
  dbshm pub{};
  iotbl* io = nullptr;
  int loopFd = -1;
  bool sync;
  Extent(bool synchronous, size_t blocks) : sync(synchronous) {
    char tmpl[] = "/tmp/dakblockio.XXXXXX";
    const int fd = ::mkstemp(tmpl);
    path = tmpl;
    std::vector<char> zero(kBlock, 'b');
    for (size_t i = 0; i < blocks; ++i)
      if (::write(fd, zero.data(), kBlock) != static_cast<ssize_t>(kBlock)) std::abort();
    ::fsync(fd);
    ::close(fd);
    dsmContextCreate(&ctx);
    ctx->pdbcontext = &db;
    db.pdbpub = &pub;
    io = bkioGetIoTable(ctx);
    const int flags = sync ? BKIO_OPEN_UNBUFFERED : BKIO_OPEN_BUFFERED;
    if (bkioOpen(ctx, io, 0, flags, path.c_str(), O_RDWR, -1) != 0) std::abort();
    loopFd = ::open(path.c_str(), O_RDWR | (sync ? O_DSYNC : 0));
    std::vector<char> b(kBlock);
    for (size_t i = 0; i < blocks; ++i)  // warm the page cache
      if (::pread(loopFd, b.data(), kBlock, static_cast<off_t>(i * kBlock)) < 0) std::abort();
  }
  ~Extent() {
    bkioClose(ctx, io, 0);
    std::free(io);
    ::close(loopFd);
    dsmContextDelete(ctx);
    ::unlink(path.c_str());
  }
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void run(benchmark::State& state, bool write, bool sync) {
  const size_t blocks = static_cast<size_t>(state.range(0));
  Extent x(sync, blocks);
  std::vector<uint8_t> buf(kBlock, 'w');
  const int flag = sync ? BKIO_UNBUFFERED : BKIO_BUFFERED;
  const std::string count = std::to_string(blocks);
  const std::string dd =
      write ? "dd if=/dev/zero of=" + x.path + " bs=8k count=" + count + " conv=notrunc" +
                  (sync ? " oflag=dsync" : "") + " status=none"
            : "dd if=" + x.path + " of=/dev/null bs=8k count=" + count +
                  (sync ? " iflag=dsync" : "") + " status=none";
  Clock::duration tOurs{}, tLoop{}, tDd{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    bkIoCounters c{};
    for (size_t i = 0; i < blocks; ++i) {
      const int64_t at = static_cast<int64_t>(i);
      const int n = write ? bkioWrite(x.ctx, x.io, &c, at, buf.data(), 1, kShift, flag)
                          : bkioRead(x.ctx, x.io, &c, at, buf.data(), 1, kShift, flag);
      if (n != 1) std::abort();
    }
    auto t1 = Clock::now();
    for (size_t i = 0; i < blocks; ++i) {
      const off_t at = static_cast<off_t>(i * kBlock);
      const ssize_t n = write ? ::pwrite(x.loopFd, buf.data(), kBlock, at)
                              : ::pread(x.loopFd, buf.data(), kBlock, at);
      if (n != static_cast<ssize_t>(kBlock)) std::abort();
    }
    auto t2 = Clock::now();
    if (std::system(dd.c_str()) != 0) std::abort();
    auto t3 = Clock::now();
    tOurs += t1 - t0;
    tLoop += t2 - t1;
    tDd += t3 - t2;
  }
  const double bytes = static_cast<double>(blocks * kBlock) * static_cast<double>(state.iterations());
  const double ours = bytes / seconds(tOurs) / 1e6, loop = bytes / seconds(tLoop) / 1e6,
               ddr = bytes / seconds(tDd) / 1e6;
  state.counters["ours_MBps"] = ours;
  state.counters["loop_MBps"] = loop;
  state.counters["dd_MBps"] = ddr;
  state.counters["ratio_vs_loop"] = ours / loop;
  state.counters["ratio_vs_dd"] = ours / ddr;
}

void BM_ReadBuffered(benchmark::State& s) { run(s, false, false); }
void BM_WriteBuffered(benchmark::State& s) { run(s, true, false); }
void BM_ReadSynchronous(benchmark::State& s) { run(s, false, true); }
void BM_WriteSynchronous(benchmark::State& s) { run(s, true, true); }

// 32 MiB buffered; 4 MiB synchronous (every write waits for the disk).
BENCHMARK(BM_ReadBuffered)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteBuffered)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadSynchronous)->Arg(512)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteSynchronous)->Arg(512)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
