// Before-image log speed against a plain writer: small block-replace notes
// (8 bytes replaced: a 58-byte framed note) appended with rlwrite and
// forced with rlbiflsh every N notes (N = 1, 8, 64), against the peer: the
// same framing into the same 8 KiB block images in memory, and at the same
// points a pwrite of every block touched since the last force followed by
// one fdatasync, on its own file. Each iteration runs both over the same
// number of notes one after the other. Reported: notes per second of each
// and "ratio", ours over the peer's (the target is 0.9 or more). BM_NoForce
// reports appends per second with no force at all (the ring writes a block
// only when it runs out of free buffers), beside the peer's framing alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "benchareas.h"
#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/env/usrctl.h"
#include "engine/log/rlbi.h"
#include "engine/log/rlbiwrite.h"
#include "engine/log/rlnote.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkrepl.h"
#include "engine/storage/mstrblk_format.h"
#include "runtime/byteorder.h"

namespace {

using namespace dak;
using Clock = std::chrono::steady_clock;

constexpr int32_t kBlock = 8192;
constexpr int32_t kUnits = 1024;  // a 16 MiB cluster
constexpr int64_t kBlocks = int64_t(kUnits) * 16384 / kBlock;
constexpr uint32_t kReplaced = 8;

int quiet(void*, int, const char*, int, const char*, char*, MsgArgs) { return 0; }

std::string scratch(const char* prefix) {
  std::string t = std::string("/tmp/") + prefix + "XXXXXX";
  const int fd = ::mkstemp(t.data());
  if (fd < 0 || ::ftruncate(fd, off_t(kBlocks + 1) * kBlock) != 0) std::abort();
  ::close(fd);
  return t;
}

// Our log: the BI area over a scratch file, reliable (synchronous) writes.
struct Ours {
  std::string path = scratch("dakbilog.");
  dsmContext* ctx = nullptr;
  dbcontext db{};
  dbshm pub{};
  usrctl slot{};
  MSTRBLK master{};
  std::vector<uint8_t> note = std::vector<uint8_t>(BKREPL_EXTRA + kReplaced);
  uint8_t data[kReplaced] = {1, 2, 3, 4, 5, 6, 7, 8};
  Ours() {
    dsmContextCreate(&ctx);
    ctx->pdbcontext = &db;
    ctx->pusrctl = &slot;
    db.pdbpub = &pub;
    db.pmstrblk = &master;
    db.bkLogFd = -1;
    dsmContextSetVoidFunction(ctx, DSM_TAGCONTEXT_MSGCALLBACK, reinterpret_cast<dsmVoidFunction>(&quiet));
    if (bkAreaTableCreate(ctx, 8) != 0) std::abort();
    bkAreaDesc* a = benchareas::putArea(ctx, path.c_str(), BKETYPE_BI, DSMAREA_BI, DSMAREA_TYPE_BI, kBlock, 13,
                                        kBlocks, BKOPEN_BOTH);
    if (bkAreaTablePut(ctx, a) != 0) std::abort();
    pub.raw = 1;
    pub.integ = 1;
    pub.numBIBufs = 20;
    master.mb_biblksize = kBlock;
    master.mb_rlclsize = kUnits;
    restart();
    rlInitNote(note.data(), static_cast<uint8_t>(note.size()), RL_BKREPL, RL_LOGBI | RL_PHY, 1);
    note[BKREPL_OFFSET + 1] = 100;
  }
  ~Ours() {
    rlBiFree(ctx);
    ::unlink(path.c_str());
  }
  // A fresh log once the cluster is mostly used (one cluster is all there is).
  void restart() {
    rlBiFree(ctx);
    pub.numBIBufs = 20;
    if (rlInit(ctx, 3, 0) != 0 || rlBiStart(ctx) != 0) std::abort();
  }
  void room(int64_t notes) {
    if (rlGetClFill(ctx) + double(notes * 64) / (double(kBlocks) * (kBlock - 24)) > 0.95) restart();
  }
  uint64_t append() { return rlwrite(ctx, note.data(), kReplaced, data); }
};

// The peer: the same framing into block images, pwrite + fdatasync.
struct Peer {
  std::string path = scratch("dakbipeer.");
  int fd = ::open(path.c_str(), O_RDWR);
  std::vector<uint8_t> blocks;
  std::vector<uint8_t> note = std::vector<uint8_t>(BKREPL_EXTRA + kReplaced, 0x11);
  uint8_t data[kReplaced] = {1, 2, 3, 4, 5, 6, 7, 8};
  int64_t cur = 0, flushedFrom = 0;
  int32_t ofst = 128;
  Peer() : blocks(size_t(kBlocks) * kBlock) {}
  ~Peer() {
    ::close(fd);
    ::unlink(path.c_str());
  }
  void room(int64_t notes) {
    if ((cur + 2 + notes * 64 / kBlock) >= kBlocks) cur = flushedFrom = 0, ofst = 128;
  }
  void put(const uint8_t* p, int32_t n) {
    while (n > 0) {
      if (ofst == kBlock) {
        ++cur;
        ofst = 24;
      }
      const int32_t piece = std::min(n, kBlock - ofst);
      std::memcpy(&blocks[size_t(cur) * kBlock + size_t(ofst)], p, size_t(piece));
      ofst += piece;
      p += piece;
      n -= piece;
    }
    const uint16_t used = static_cast<uint16_t>(ofst);
    std::memcpy(&blocks[size_t(cur) * kBlock + 18], &used, 2);
  }
  void append() {
    uint8_t len[2];
    sct(len, static_cast<int32_t>(note.size() + kReplaced + 4));
    put(len, 2);
    put(note.data(), static_cast<int32_t>(note.size()));
    put(data, kReplaced);
    put(len, 2);
  }
  void force() {
    for (int64_t b = flushedFrom; b <= cur; ++b) {
      if (::pwrite(fd, &blocks[size_t(b) * kBlock], kBlock, off_t(b + 1) * kBlock) != kBlock) std::abort();
    }
    if (::fdatasync(fd) != 0) std::abort();
    flushedFrom = cur;
  }
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_ForceEvery(benchmark::State& state) {
  const int64_t every = state.range(0);
  const int64_t notes = every == 1 ? 256 : every * 64;
  Ours ours;
  Peer peer;
  Clock::duration tOurs{}, tPeer{};
  int64_t total = 0;
  for (auto _ : state) {
    ours.room(notes);
    peer.room(notes);
    auto t0 = Clock::now();
    for (int64_t i = 1; i <= notes; ++i) {
      const uint64_t c = ours.append();
      if (i % every == 0) rlbiflsh(ours.ctx, int64_t(c));
    }
    auto t1 = Clock::now();
    for (int64_t i = 1; i <= notes; ++i) {
      peer.append();
      if (i % every == 0) peer.force();
    }
    auto t2 = Clock::now();
    tOurs += t1 - t0;
    tPeer += t2 - t1;
    total += notes;
  }
  const double o = double(total) / seconds(tOurs), p = double(total) / seconds(tPeer);
  state.counters["ours_notes_per_s"] = o;
  state.counters["peer_notes_per_s"] = p;
  state.counters["ratio"] = o / p;
}

void BM_NoForce(benchmark::State& state) {
  const int64_t notes = 100000;
  Ours ours;
  Peer peer;
  Clock::duration tOurs{}, tPeer{};
  int64_t total = 0;
  for (auto _ : state) {
    ours.room(notes);
    peer.room(notes);
    auto t0 = Clock::now();
    for (int64_t i = 0; i < notes; ++i) ours.append();
    auto t1 = Clock::now();
    for (int64_t i = 0; i < notes; ++i) peer.append();
    auto t2 = Clock::now();
    tOurs += t1 - t0;
    tPeer += t2 - t1;
    total += notes;
  }
  state.counters["ours_notes_per_s"] = double(total) / seconds(tOurs);
  state.counters["peer_framing_notes_per_s"] = double(total) / seconds(tPeer);
}

BENCHMARK(BM_ForceEvery)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NoForce)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
