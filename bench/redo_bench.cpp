// Redo speed against a sequential read of the same log file. Once, a child
// process makes a database (8 KiB blocks, an 8 MiB log cluster), runs many
// small committed transactions (a row created and another updated in each)
// with a buffer pool large enough that no data block is written, forces the
// log and dies without a close; its files are kept in memory. Each
// iteration puts the files back, opens the database (the crash road) and
// times redo alone: from the message that starts it to the one that ends
// it. The peer reads the same bytes of the log file from its start with
// read() in the log's block size, as dd does with that block size. Both
// read from the page cache (the files were just written back). Reported:
// log bytes per second of each and "ratio", redo over the read (the target
// is 0.5 or more); "cpu_ratio" is the same over the processor time each
// side's thread used, steadier on a busy machine. REDO_BENCH_TXNS and
// REDO_BENCH_BUFS change the transaction count and the pool's buffers;
// REDO_BENCH_TRACE prints every message of the opens.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "benchdb.h"
#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/api/dsmrecord.h"
#include "engine/api/dsmtrans.h"
#include "engine/api/dsmuser.h"
#include "engine/env/dbcontext.h"
#include "engine/log/rlbi.h"
#include "engine/storage/bkmstr.h"
#include "engine/storage/mstrblk_format.h"
#include "support/testdb.h"

namespace {

using namespace dak;
using Clock = std::chrono::steady_clock;

constexpr int32_t kBlock = 8192;
constexpr int16_t kTable = 2;
constexpr int32_t kArea = 8;
const int kTransactions = std::getenv("REDO_BENCH_TXNS") ? std::atoi(std::getenv("REDO_BENCH_TXNS")) : 20000;
const int kBuffers = std::getenv("REDO_BENCH_BUFS") ? std::atoi(std::getenv("REDO_BENCH_BUFS")) : 20000;  // more than the table's blocks: none is written before the crash

// This thread's processor time: the machine is shared, so beside the
// elapsed times the report gives the time each side spent running.
double cpuNow() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The redo phase's ends, stamped by the message callback.
Clock::time_point gRedoStart, gRedoEnd;
double gRedoCpuStart = 0, gRedoCpuEnd = 0;
int64_t gStartBlock = -1, gEndBlock = -1, gEndOffset = 0, gRedone = 0;

int stamp(void*, int kind, const char*, int number, const char* format, char*, MsgArgs args) {
  if (std::getenv("REDO_BENCH_TRACE")) {
    std::fprintf(stderr, "msg %d %d %s", kind, number, format ? format : "");
    for (const MsgArg& a : args)
      if (a.kind() == MsgArg::Kind::Int) std::fprintf(stderr, " %lld", static_cast<long long>(a.asInt()));
    std::fprintf(stderr, "\n");
  }
  if (kind != DSM_MSG_NUMBERED) return 0;
  if (number == 5326) {
    gRedoStart = Clock::now();
    gRedoCpuStart = cpuNow();
    gStartBlock = args.size() > 0 ? args.begin()->asInt() : -1;
  } else if (number == 7161) {
    gRedoEnd = Clock::now();
    gRedoCpuEnd = cpuNow();
    const MsgArg* a = args.begin();
    if (args.size() >= 3) {
      gEndBlock = a[0].asInt();
      gEndOffset = a[1].asInt();
      gRedone = a[2].asInt();
    }
  }
  return 0;
}

dsmContext* connect(const std::string& base, int* status) {
  dsmContext* ctx = nullptr;
  *status = daktest::connectPrivateUser(base, "redobench", benchdb::kConnectLogged,
                                        reinterpret_cast<void (*)()>(&stamp), nullptr, kBuffers, &ctx);
  if (!ctx) std::abort();
  return ctx;
}

// Schema area 6, Type I area 7 and the rows' Type II area.
std::vector<daktest::TestDbArea> areas() {
  std::vector<daktest::TestDbArea> a = daktest::typeOneAreas();
  a.push_back(daktest::TestDbArea{kArea, 512, 6, {4096}, 0});
  return a;
}

void putRow(dsmContext* ctx, int64_t id, int32_t value, bool create, int64_t* made) {
  std::vector<uint8_t> row = daktest::valueRow(kTable, value);
  dsmRecord r;
  r.recid = id;
  r.table = kTable;
  r.pbuffer = row.data();
  r.recLength = static_cast<uint32_t>(row.size());
  r.maxLength = static_cast<uint32_t>(row.size());
  if (row.empty() || (create ? dsmRecordCreate(ctx, &r, 0) : dsmRecordUpdate(ctx, &r, 0, nullptr)) != 0)
    std::abort();
  if (made) *made = r.recid;
}

// In a child: the database and its transactions, the log forced, a death
// without a close.
void makeCrashedDb(const std::string& base) {
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    if (daktest::makeTestDb(base, kBlock, areas()) != 0) ::_exit(10);
    benchdb::setLogClusterSize(base);
    int status = 0;
    dsmContext* ctx = connect(base, &status);
    if (status != 0) ::_exit(11);
    if (dsmTransaction(ctx, nullptr, DSMTXN_START, nullptr, nullptr) != 0 ||
        daktest::makeTestTable(ctx, kTable, kArea) != 0 ||
        dsmTransaction(ctx, nullptr, DSMTXN_COMMIT, nullptr, nullptr) != 0)
      ::_exit(12);
    std::vector<int64_t> ids;
    for (int t = 0; t < kTransactions; ++t) {
      if (dsmTransaction(ctx, nullptr, DSMTXN_START, nullptr, nullptr) != 0) ::_exit(13);
      int64_t id = 0;
      putRow(ctx, 0, t, true, &id);
      ids.push_back(id);
      putRow(ctx, ids[size_t(t) / 2], -t, false, nullptr);
      if (dsmTransaction(ctx, nullptr, DSMTXN_COMMIT, nullptr, nullptr) != 0) ::_exit(14);
    }
    rlbiflsh(ctx, -1);
    ::_exit(0);
  }
  int ws = 0;
  if (::waitpid(pid, &ws, 0) != pid || !WIFEXITED(ws) || WEXITSTATUS(ws) != 0) {
    std::fprintf(stderr, "redo_bench: the crashed database could not be made (%d)\n", ws);
    std::abort();
  }
}

std::vector<uint8_t> readAll(const std::string& path) {
  std::vector<uint8_t> v;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) std::abort();
  uint8_t buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) v.insert(v.end(), buf, buf + n);
  std::fclose(f);
  return v;
}

void writeAll(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) std::abort();
}

struct Crashed {
  daktest::ScratchDir dir;
  std::string base = dir / "redo";
  std::map<std::string, std::vector<uint8_t>> files;
  std::string log;  // the before-image extent's path
  Crashed() {
    makeCrashedDb(base);
    daktest::installAreaList(base, areas());  // this process did not make the database
    DIR* d = ::opendir(dir.path().c_str());
    if (!d) std::abort();
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == ".." || (name.size() > 3 && name.substr(name.size() - 3) == ".lk")) continue;
      files[name] = readAll(dir / name);
      if (name.size() > 3 && name.substr(name.size() - 3) == ".b1") log = dir / name;
    }
    ::closedir(d);
    if (log.empty()) std::abort();
  }
  void restore() {
    for (const auto& [name, bytes] : files) writeAll(dir / name, bytes);
    ::unlink((base + ".lk").c_str());
  }
};

// The peer: `bytes` of the file from `from`, read() of `chunk` bytes.
void readSequentially(const std::string& path, int64_t from, int64_t bytes, size_t chunk) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0 || ::lseek(fd, from, SEEK_SET) != from) std::abort();
  std::vector<uint8_t> buf(chunk);
  int64_t left = bytes;
  while (left > 0) {
    const ssize_t n = ::read(fd, buf.data(), chunk);
    if (n <= 0) std::abort();
    left -= n;
  }
  benchmark::DoNotOptimize(buf.data());
  ::close(fd);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_Redo(benchmark::State& state) {
  static Crashed crashed;
  Clock::duration tRedo{}, tRead{};
  double cRedo = 0, cRead = 0;
  int64_t bytes = 0, notes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    crashed.restore();
    gStartBlock = gEndBlock = -1;
    state.ResumeTiming();
    int status = 0;
    dsmContext* ctx = connect(crashed.base, &status);
    if (status != 0 || gStartBlock < 0 || gEndBlock < gStartBlock) {
      std::fprintf(stderr, "redo_bench: the crashed open failed (%d)\n", status);
      std::abort();
    }
    dsmUserDisconnect(ctx, 8);
    dsmContextDelete(ctx);
    // The log bytes redo read: its start cluster to the end of its last
    // note (the file's header block ahead of the log's block 0).
    const int64_t logBytes = (gEndBlock - gStartBlock) * kBlock + gEndOffset + 1;
    const double c0 = cpuNow();
    auto t0 = Clock::now();
    readSequentially(crashed.log, (gStartBlock + 1) * kBlock, logBytes, kBlock);
    auto t1 = Clock::now();
    cRead += cpuNow() - c0;
    cRedo += gRedoCpuEnd - gRedoCpuStart;
    tRedo += gRedoEnd - gRedoStart;
    tRead += t1 - t0;
    bytes += logBytes;
    notes += gRedone;
  }
  const double redo = double(bytes) / seconds(tRedo), read = double(bytes) / seconds(tRead);
  state.counters["redo_bytes_per_s"] = redo;
  state.counters["read_bytes_per_s"] = read;
  state.counters["notes_redone"] = double(notes) / double(state.iterations());
  state.counters["log_bytes"] = double(bytes) / double(state.iterations());
  state.counters["ratio"] = redo / read;
  state.counters["cpu_ratio"] = (double(bytes) / cRedo) / (double(bytes) / cRead);
}

BENCHMARK(BM_Redo)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
