// Fuzz target: the crash open of a database whose before-image log was
// damaged. Once per run a child process makes a small database, commits a
// few transactions of row creates and updates, starts one more, forces the
// log and dies without writing a data block or closing; its files are kept
// in memory. Each input is a list of patches over the log file, each
// three bytes of offset (little-endian, taken modulo the file's size), one
// byte of length (1 to 16) and that many bytes. The files are put back,
// patched, and a child process opens the database: the ring repair, the
// readers, redo and backout run over the damaged log.
//
// Allowed outcomes: a fatal end, or an open refused after a fatal error,
// whose message says the log cannot be used (the list below); an open
// refused with another status; an open that succeeds having read the log
// whole, that is with redo ending where it ends on the undamaged log (a
// damaged block that made the reader stop early would otherwise pass for
// the log's end), or having said that the log ended early in its last
// block (17727, 17728: damage there looks as a tear does); an open without redo when
// no cluster header of the damaged log claims use. Any other fatal message, a signal, a sanitizer
// report or an open that stopped short is saved as a crash.
//
// The open runs in a child so that a fatal end (which ends the process by
// design) does not end the run; the child hands its coverage counters back
// through shared memory so that the search stays guided. BIRECOVER_TRACE
// prints every message of the opens with its arguments and every patch
// (for the triage of a saved input), and the stack where the message whose
// number it holds is issued.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/api/dsmrecord.h"
#include "engine/api/dsmtrans.h"
#include "engine/api/dsmuser.h"
#include "engine/env/dbcontext.h"
#include "engine/log/rlbi.h"
#include "engine/log/rlbiwrite.h"
#include "fuzzsupport.h"
#include "runtime/msg/msgout.h"
#include "support/testdb.h"

extern "C" void __sanitizer_print_stack_trace();

// Every region of inline 8-bit coverage counters that an instrumented
// module registers with libFuzzer, recorded on its way there (the link
// wraps the registration, see CMakeLists.txt): these are exactly the
// counters libFuzzer reads its features from. Naming the section's start
// and stop symbols in this instrumented file instead would clash with the
// instrumentation's own references, which are then renamed and resolve to
// null, so that libFuzzer registers no counters at all.
struct CounterRegion {
  uint8_t* start;
  uint8_t* stop;
};
static CounterRegion gRegions[16];  // zero-initialised: filled before any constructor of this file runs
static size_t gRegionCount = 0;

extern "C" void __real___sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);
extern "C" void __wrap___sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop) {
  bool known = false;
  for (size_t i = 0; i < gRegionCount; ++i) known = known || gRegions[i].start == start;
  if (!known && start < stop) {
    if (gRegionCount == std::size(gRegions)) std::abort();  // a region left out would leave the search blind
    gRegions[gRegionCount++] = CounterRegion{start, stop};
  }
  __real___sanitizer_cov_8bit_counters_init(start, stop);
}

namespace {

using namespace dak;

constexpr int32_t kBlock = 4096;
constexpr int16_t kTable = 2;
constexpr int32_t kArea = 8;
#ifdef BIRECOVER_REOPEN
constexpr int kCommitted = 12;  // the kept log over several blocks
#else
constexpr int kCommitted = 4;
#endif

// Fatal messages that are the specified answer to a log that cannot be
// read or trusted: note lengths, positions and counters out of place, an
// unreadable or misversioned block, a ring that does not close or repeats
// a counter, a cluster without its snapshot or with one whose transaction
// entries do not fit its data (7147) or whose live count is not the live
// entries it holds (863), a backout that reads back to the log's start
// with transactions still live (17860), a redo gap, dates or sizes
// that disagree with the master block, a note whose fixed length does not
// fit the note, a note naming a block outside its
// area (the buffer pool's check, before any byte of it is touched) or a
// row, object-list or object-block note naming an area the database does
// not have (the block layer's 7113 and 17666), a log
// block that holds another block's number or a cluster link past the log's
// last extent (the block layer's checks), a note naming a block of its
// area whose image on disk holds another dbkey, as a block the crashed
// database never wrote does (the block layer's 1124), a row note whose
// row does not fit its block or whose slot, offset or length the block
// contradicts (the row layer's checks, and a row difference that gives another length than
// its note names, applied or undone), a list note that does not fit its
// block (the object list's check): a note's body carries no check of its
// own, so damage to it shows only there. A block-replace note whose range
// runs past its block (the block layer's 17261). And a code whose
// handler this build does not have (17260): damage can turn a note into
// one of them. A transaction note whose two copies of its trid differ, or
// that is too short for the second (17912, 17913).
constexpr int kRefusals[] = {
    612,   822,   854,   856,   865,   866,   867,   868,   870,   873,   874,   876,   877,
    863,   880,   881,   882,   883,   886,   887,   888,   1120,  3831,  5111,  7159,  7160,  7167,
    11099, 11103, 11104, 11106, 11730, 11731, 14684, 15331, 17263, 17264, 17265, 17266, 17292,
    17331, 17665, 7113,  17666, 1124,  7147,  17260, 17261, 17860, 17912, 17913,
};

// Unnumbered texts that end the process for the same reason: a note whose
// framing lengths disagree.
constexpr const char* kRefusalTexts[] = {
    "rlrdnxt: note prefix and suffix lengths don't match",
    "Invalid note length",
};

// What a child reports through shared memory.
struct Outcome {
  int32_t ended;     // 1: fatal end seen by the hooks; 2: the open returned
  int32_t lastMsg;   // the last numbered message
  char lastText[96]; // the format of the last unnumbered message
  int32_t status;    // the connect's status
  int32_t redoSeen;  // 7161 was issued
  int32_t tornSeen;  // 17727 or 17728 was issued: the log ended early in its last block
  int32_t refused;   // a message of kRefusals or kRefusalTexts was issued
  uint64_t redoBlk;
  int32_t redoOfst;
  // The reopen road (bireopen_fuzz): the newest cluster the open found and
  // where the commit it made next ended.
  uint64_t newest;
  uint64_t lastBlk;
  int32_t lastOfst;
};

Outcome* gOut = nullptr;
uint8_t* gCounters = nullptr;  // the child's counters, shared, region after region
size_t gCounterBytes = 0;

void handBackCounters() {
  uint8_t* to = gCounters;
  for (size_t r = 0; to && r < gRegionCount; ++r) {
    const size_t n = size_t(gRegions[r].stop - gRegions[r].start);
    std::memcpy(to, gRegions[r].start, n);
    to += n;
  }
}

// The child's counters into this process's, before libFuzzer reads them
// when the input's run returns. A counter keeps the larger count: the
// child's include what this process counted before the fork.
void mergeCounters() {
  const uint8_t* from = gCounters;
  for (size_t r = 0; from && r < gRegionCount; ++r) {
    for (uint8_t* c = gRegions[r].start; c < gRegions[r].stop; ++c, ++from) *c = std::max(*c, *from);
  }
}

int childMessage(void*, int kind, const char*, int number, const char* format, char*, MsgArgs args) {
  if (const char* trace = std::getenv("BIRECOVER_TRACE")) {
    std::fprintf(stderr, "msg %d %d %s", kind, number, format ? format : "");
    for (const MsgArg& a : args) {
      if (a.kind() == MsgArg::Kind::Int) std::fprintf(stderr, " [%lld]", static_cast<long long>(a.asInt()));
      if (a.kind() == MsgArg::Kind::Text)
        std::fprintf(stderr, " [%.*s]", static_cast<int>(a.asText().size()), a.asText().data());
    }
    std::fputc('\n', stderr);
    if (kind == DSM_MSG_NUMBERED && number == std::atoi(trace)) __sanitizer_print_stack_trace();
  }
  if (kind == DSM_MSG_NUMBERED && gOut) {
    gOut->lastMsg = number;
    if (number == 7161) gOut->redoSeen = 1;
    if (number == 17727 || number == 17728) gOut->tornSeen = 1;
    if (std::find(std::begin(kRefusals), std::end(kRefusals), number) != std::end(kRefusals)) gOut->refused = 1;
  } else if (kind == DSM_MSG_INLINE && gOut && format) {
    std::snprintf(gOut->lastText, sizeof gOut->lastText, "%s", format);
    for (const char* t : kRefusalTexts)
      if (std::strstr(format, t)) gOut->refused = 1;
  }
  return 0;
}

bool isRefusal(const Outcome& o) { return o.refused != 0; }

#ifdef BIRECOVER_REOPEN
// A refusal of a note's framing (lengths, the block it lies in), which the
// reopen's reader of the newest cluster sees as redo's does.
bool isFramingRefusal(const Outcome& o) {
  constexpr int kFraming[] = {5111, 7167, 17264, 17266};
  if (std::find(std::begin(kFraming), std::end(kFraming), o.lastMsg) != std::end(kFraming)) return true;
  for (const char* t : kRefusalTexts)
    if (std::strstr(o.lastText, t)) return true;
  return false;
}
#endif

[[noreturn]] void childFatal() {
  gOut->ended = 1;
  handBackCounters();
  ::_exit(3);
}
void childPreExit(int, int, int) { childFatal(); }
void childExitSlot(int, int) { childFatal(); }

// The child's hooks: a fatal end is reported, not aborted.
void childHooks() {
  findLogmsgInstance()->slots.preExit = &childPreExit;
  msgSetExitSlot(&childExitSlot);
}

// A connected context on `base`, logged; nullptr with *status when refused.
dsmContext* connect(const std::string& base, int* status) {
  dsmContext* ctx = nullptr;
  *status = daktest::connectPrivateUser(base, "fuzz", 0x3, reinterpret_cast<void (*)()>(&childMessage),
                                        nullptr, 256, &ctx);
  if (!ctx) std::abort();
  return ctx;
}

// Schema area 6, Type I area 7 and the rows' Type II area.
std::vector<daktest::TestDbArea> areas() {
  std::vector<daktest::TestDbArea> a = daktest::typeOneAreas();
  a.push_back(daktest::TestDbArea{kArea, 8, 5, {64}, 0});
  return a;
}

void createRow(dsmContext* ctx, int32_t value, int64_t* id) {
  std::vector<uint8_t> row = daktest::valueRow(kTable, value);
  dsmRecord r;
  r.table = kTable;
  r.pbuffer = row.data();
  r.recLength = static_cast<uint32_t>(row.size());
  r.maxLength = static_cast<uint32_t>(row.size());
  if (row.empty() || dsmRecordCreate(ctx, &r, 0) != 0) std::abort();
  *id = r.recid;
}

void updateRow(dsmContext* ctx, int64_t id, int32_t value) {
  std::vector<uint8_t> row = daktest::valueRow(kTable, value);
  dsmRecord r;
  r.recid = id;
  r.table = kTable;
  r.pbuffer = row.data();
  r.recLength = static_cast<uint32_t>(row.size());
  r.maxLength = static_cast<uint32_t>(row.size());
  if (row.empty() || dsmRecordUpdate(ctx, &r, 0, nullptr) != 0) std::abort();
}

// Waits for `pid`: the fuzzer's own timer signals interrupt the wait.
pid_t waitChild(pid_t pid, int* ws) {
  pid_t got;
  do {
    got = ::waitpid(pid, ws, 0);
  } while (got < 0 && errno == EINTR);
  return got;
}

// In a child: the database, its committed transactions and a live one,
// the log forced, then a death without a close.
void makeCrashedDb(const std::string& base) {
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    childHooks();
    if (daktest::makeTestDb(base, kBlock, areas()) != 0) ::_exit(10);
    int status = 0;
    dsmContext* ctx = connect(base, &status);
    if (status != 0) ::_exit(11);
    if (dsmTransaction(ctx, nullptr, DSMTXN_START, nullptr, nullptr) != 0 ||
        daktest::makeTestTable(ctx, kTable, kArea) != 0 ||
        dsmTransaction(ctx, nullptr, DSMTXN_COMMIT, nullptr, nullptr) != 0)
      ::_exit(12);
    std::vector<int64_t> ids;
    for (int t = 0; t < kCommitted; ++t) {
      if (dsmTransaction(ctx, nullptr, DSMTXN_START, nullptr, nullptr) != 0) ::_exit(13);
      for (int i = 0; i < 3; ++i) {
        int64_t id = 0;
        createRow(ctx, t * 10 + i, &id);
        ids.push_back(id);
      }
      updateRow(ctx, ids[size_t(t)], 1000 + t);
      if (dsmTransaction(ctx, nullptr, DSMTXN_COMMIT, nullptr, nullptr) != 0) ::_exit(14);
    }
#ifdef BIRECOVER_REOPEN
    // A clean close that keeps the log and its position.
    if (dsmUserDisconnect(ctx, 8) != 0) ::_exit(16);
#else
    if (dsmTransaction(ctx, nullptr, DSMTXN_START, nullptr, nullptr) != 0) ::_exit(15);
    int64_t id = 0;
    createRow(ctx, 77, &id);
    updateRow(ctx, ids[0], 2000);
    rlbiflsh(ctx, -1);
#endif
    ::_exit(0);
  }
  int ws = 0;
  if (waitChild(pid, &ws) != pid || !WIFEXITED(ws) || WEXITSTATUS(ws) != 0) {
    std::fprintf(stderr, "birecover_fuzz: the crashed database could not be made (%d)\n", ws);
    std::abort();
  }
}

struct Image {
  std::string dir, base;
  std::map<std::string, std::vector<uint8_t>> files;  // name in dir -> bytes
  std::string logName;                                 // the before-image extent
  Outcome reference{};                                 // the undamaged open
};

std::vector<uint8_t> readAll(const std::string& path) {
  std::vector<uint8_t> v;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) std::abort();
  uint8_t buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) v.insert(v.end(), buf, buf + n);
  std::fclose(f);
  return v;
}

// Each of the input's patches over a log of `logSize` bytes: `f(at, n,
// bytes)`; a false answer stops the walk, which then answers false.
template <class F>
bool eachPatch(const uint8_t* data, size_t size, size_t logSize, F f) {
  while (size >= 5 && logSize > 0) {
    const size_t at = (size_t(data[0]) | size_t(data[1]) << 8 | size_t(data[2]) << 16) % logSize;
    const size_t n = std::min<size_t>({size_t(data[3] % 16) + 1, size - 4, logSize - at});
    if (!f(at, n, data + 4)) return false;
    data += 4 + n;
    size -= 4 + n;
  }
  return true;
}

// The log file with the input's patches applied.
std::vector<uint8_t> damaged(const Image& im, const uint8_t* data, size_t size) {
  std::vector<uint8_t> log = im.files.at(im.logName);
  eachPatch(data, size, log.size(), [&](size_t at, size_t n, const uint8_t* bytes) {
    if (std::getenv("BIRECOVER_TRACE"))
      std::fprintf(stderr, "patch of %zu bytes at %zu (block %zu offset %zu) of %zu\n", n, at, at / kBlock,
                   at % kBlock, log.size());
    std::memcpy(log.data() + at, bytes, n);
    return true;
  });
  return log;
}

#ifdef BIRECOVER_REOPEN
// Whether every patch of the input lies in the note bytes of the cluster
// whose first block is `newest` (past its cluster header and each block's
// header), over a log of `logSize` bytes.
bool onlyInNotes(const uint8_t* data, size_t size, uint64_t newest, size_t logSize) {
  constexpr size_t kClusterBlocks = 16384 / kBlock;  // the test database's cluster
  const size_t from = size_t(newest + 1) * kBlock, to = from + kClusterBlocks * kBlock;
  return eachPatch(data, size, logSize, [&](size_t at, size_t n, const uint8_t*) {
    for (size_t b = at; b < at + n; ++b) {
      if (b < from || b >= to) return false;
      const size_t header = b - from < size_t(kBlock) ? RLBI_CLHDR : RLBI_HDR;
      if ((b - from) % kBlock < header) return false;
    }
    return true;
  });
}
#endif

// True when no cluster header of the log file claims use (every counter 0
// or the opening mark): such a log is what a database that crashed before
// its first note leaves, and the open rightly finds nothing to redo.
// Damage that zeroes the counter of every used cluster cannot be told
// from it.
bool looksUnused(const std::vector<uint8_t>& log) {
  constexpr size_t kClusterBytes = 16384;  // the test database's cluster
  for (size_t at = kBlock; at + RLBH_CTR + 4 <= log.size(); at += kClusterBytes) {
    int32_t ctr;
    std::memcpy(&ctr, log.data() + at + RLBH_CTR, 4);
    if (ctr != 0 && ctr != RLCH_OPENING) return false;
  }
  return true;
}

// The child: the files back, the patches over the log, the open.
[[noreturn]] void openDamaged(const Image& im, const uint8_t* data, size_t size) {
  childHooks();
  // What an earlier child left beside the files (a run that died without
  // a close leaves its double-write and lock files) goes first.
  if (DIR* d = ::opendir(im.dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != ".." && !im.files.count(name)) ::unlink((im.dir + "/" + name).c_str());
    }
    ::closedir(d);
  }
  for (const auto& [name, bytes] : im.files) {
    if (!dakfuzz::writeInput(im.dir + "/" + name, bytes.data(), bytes.size())) ::_exit(20);
  }
  const std::vector<uint8_t> log = damaged(im, data, size);
  if (!dakfuzz::writeInput(im.dir + "/" + im.logName, log.data(), log.size())) ::_exit(20);
  int status = 0;
  dsmContext* ctx = connect(im.base, &status);
  gOut->status = status;
  if (status == 0) {
    const bictl* bi = rlBiCtl(ctx);
    gOut->redoBlk = bi->redoBlk;
    gOut->redoOfst = bi->redoOfst;
#ifdef BIRECOVER_REOPEN
    // One more commit, then a death without a close: the crash open after
    // it must redo that commit.
    gOut->newest = bi->rlcurr;
    // A new table: a session sees only the tables its own open made.
    if (dsmTransaction(ctx, nullptr, DSMTXN_START, nullptr, nullptr) != 0 ||
        daktest::makeTestTable(ctx, kTable + 1, kArea) != 0 ||
        dsmTransaction(ctx, nullptr, DSMTXN_COMMIT, nullptr, nullptr) != 0)
      std::abort();
    gOut->lastBlk = bi->lastblk;
    gOut->lastOfst = bi->lastOfst;
#else
    dsmUserDisconnect(ctx, 8);
#endif
  }
  gOut->ended = 2;
  handBackCounters();
  ::_exit(0);
}

// The child of the crash open after the reopen's commit: the files as
// that child left them.
[[noreturn]] void openAfterReopen(const Image& im) {
  childHooks();
  int status = 0;
  dsmContext* ctx = connect(im.base, &status);
  gOut->status = status;
  if (status == 0) {
    const bictl* bi = rlBiCtl(ctx);
    gOut->redoBlk = bi->redoBlk;
    gOut->redoOfst = bi->redoOfst;
    dsmUserDisconnect(ctx, 8);
  }
  gOut->ended = 2;
  handBackCounters();
  ::_exit(0);
}

// Runs one open in a child (the damaged log's, or with `again` the crash
// open after it over the files it left); the counters it reached are
// merged back.
Outcome runOpen(const Image& im, const uint8_t* data, size_t size, bool again = false) {
  std::memset(gOut, 0, sizeof *gOut);
  if (gCounters) std::memset(gCounters, 0, gCounterBytes);
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    if (again) openAfterReopen(im);
    openDamaged(im, data, size);
  }
  int ws = 0;
  if (waitChild(pid, &ws) != pid) std::abort();
  mergeCounters();
  Outcome o = *gOut;
  const bool cleanExit = WIFEXITED(ws) && WEXITSTATUS(ws) == (o.ended == 1 ? 3 : 0);
  if (!cleanExit || o.ended == 0) {
    std::fprintf(stderr, "birecover_fuzz: the open ended by signal or status %d (last message %d)\n", ws,
                 o.lastMsg);
    dakfuzz::check(false);
  }
  return o;
}

Image& image() {
  static Image* im = [] {
    auto* i = new Image;
    dakfuzz::quietProcess();
    void* shared = ::mmap(nullptr, sizeof(Outcome), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) std::abort();
    gOut = static_cast<Outcome*>(shared);
    for (size_t r = 0; r < gRegionCount; ++r) gCounterBytes += size_t(gRegions[r].stop - gRegions[r].start);
    if (gCounterBytes == 0) {
      std::fprintf(stderr, "birecover_fuzz: no coverage counters were registered; the search would be blind\n");
      std::abort();
    }
    void* c = ::mmap(nullptr, gCounterBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (c == MAP_FAILED) std::abort();
    gCounters = static_cast<uint8_t*>(c);
    // In memory where the machine offers it: every open syncs the log and
    // the data files, and syncs to a disk would make the runs several
    // times slower.
    std::string tmpl = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm/dakfuzzrecXXXXXX" : "/tmp/dakfuzzrecXXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    i->dir = tmpl;
    dakfuzz::removeAtExit(i->dir);  // the children leave through _exit, never there
    i->base = i->dir + "/crashed";
    makeCrashedDb(i->base);
    daktest::installAreaList(i->base, areas());  // this process did not make the database
    DIR* d = ::opendir(i->dir.c_str());
    if (!d) std::abort();
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == ".." || name.size() < 4 || name.substr(name.size() - 3) == ".lk") continue;
      i->files[name] = readAll(i->dir + "/" + name);
      if (name.size() > 3 && name.substr(name.size() - 3) == ".b1") i->logName = name;
    }
    ::closedir(d);
    if (i->logName.empty()) std::abort();
    // The undamaged log: the open succeeds, redoes and finds its end (the
    // reopen road: reopens, redoing nothing).
    i->reference = runOpen(*i, nullptr, 0);
#ifdef BIRECOVER_REOPEN
    const bool expected = !i->reference.redoSeen;
#else
    const bool expected = i->reference.redoSeen != 0;
#endif
    if (i->reference.status != 0 || !expected) {
      std::fprintf(stderr, "birecover_fuzz: the undamaged open failed (%d, last message %d)\n",
                   i->reference.status, i->reference.lastMsg);
      std::abort();
    }
    return i;
  }();
  return *im;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Image& im = image();
  const Outcome o = runOpen(im, data, size);
  if (o.ended == 1) {
    if (!isRefusal(o)) std::fprintf(stderr, "birecover_fuzz: fatal end after message %d (%s)\n", o.lastMsg, o.lastText);
    dakfuzz::check(isRefusal(o));
    return 0;
  }
  if (o.status == DSM_S_FATAL) {  // a fatal end the open's bracket caught
    if (!isRefusal(o)) std::fprintf(stderr, "birecover_fuzz: open failed after message %d (%s)\n", o.lastMsg, o.lastText);
    dakfuzz::check(isRefusal(o));
    return 0;
  }
  if (o.status != 0) return 0;  // refused
#ifdef BIRECOVER_REOPEN
  // Reopened, and a commit made: the crash open after it must redo up to
  // that commit's end note. It may refuse the log for damage the reopen
  // does not read (older clusters, cluster headers, what a note holds), but
  // not for a note's framing when every patch lies in the notes of the
  // newest cluster, which the reopen reads through: there the log goes on
  // where its readers end.
  const Outcome b = runOpen(im, nullptr, 0, true);
  if (b.ended == 1 || b.status == DSM_S_FATAL) {
    const bool framing = isFramingRefusal(b) && onlyInNotes(data, size, o.newest, im.files.at(im.logName).size());
    if (!isRefusal(b) || framing)
      std::fprintf(stderr, "bireopen_fuzz: the crash open after the reopen ended after message %d (%s)\n",
                   b.lastMsg, b.lastText);
    dakfuzz::check(isRefusal(b) && !framing);
    return 0;
  }
  if (b.status != 0) return 0;
  if (!b.redoSeen || b.tornSeen || b.redoBlk != o.lastBlk || b.redoOfst != o.lastOfst)
    std::fprintf(stderr, "bireopen_fuzz: the crash open redid to %llu/%d (%d, torn %d), the commit ended at %llu/%d\n",
                 static_cast<unsigned long long>(b.redoBlk), b.redoOfst, b.redoSeen, b.tornSeen,
                 static_cast<unsigned long long>(o.lastBlk), o.lastOfst);
  dakfuzz::check(b.redoSeen && !b.tornSeen && b.redoBlk == o.lastBlk && b.redoOfst == o.lastOfst);
  return 0;
#endif
  // Opened without redo: only a log without a used cluster has nothing.
  if (!o.redoSeen && looksUnused(damaged(im, data, size))) return 0;
  // Opened: redo must have read to the log's end, or said why it ended
  // before it.
  if (o.redoSeen && o.tornSeen) return 0;
  if (!o.redoSeen || o.redoBlk != im.reference.redoBlk || o.redoOfst != im.reference.redoOfst)
    std::fprintf(stderr, "birecover_fuzz: opened, redo ended at %llu/%d, the log ends at %llu/%d\n",
                 static_cast<unsigned long long>(o.redoBlk), o.redoOfst,
                 static_cast<unsigned long long>(im.reference.redoBlk), im.reference.redoOfst);
  dakfuzz::check(o.redoSeen && o.redoBlk == im.reference.redoBlk && o.redoOfst == im.reference.redoOfst);
  return 0;
}
