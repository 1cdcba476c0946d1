// Structure create, rbcreate and builddb: the structure file's control
// area written block by block, the extents made by the structure-file
// reader, the master block's first values, and the first rows of the
// storage schema written through the utility open.
#include "utilities/structure/mvcreate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/api/dssmstr.h"
#include "engine/env/dbexit.h"
#include "engine/log/rlbi.h"
#include "engine/log/rlbiopen.h"
#include "engine/storage/bmflush.h"
#include "engine/index/cxkey.h"
#include "engine/api/fma.h"
#include "engine/env/dbcontext.h"
#include "engine/storage/bkdw.h"
#include "engine/storage/bkio.h"
#include "engine/storage/bkmstr.h"
#include "engine/storage/blkhdr_format.h"
#include "engine/storage/exthdr_format.h"
#include "engine/storage/mstrblk_format.h"
#include "engine/storage/objblk_format.h"
#include "runtime/fileio.h"
#include "runtime/msg/msg.h"
#include "runtime/timer.h"
#include "runtime/namecheck.h"
#include "runtime/testhold.h"
#include "utilities/structure/mvclose.h"
#include "utilities/structure/mvfile.h"
#include "utilities/structure/mvrecord.h"
#include "utilities/structure/stfile.h"

namespace dak {

namespace {

// Test seams (runtime/testhold.h): with DAKTESTCREATEHOLD=N the N-th run
// stops after its caller's checks, before the structure file is made; with
// DAKTESTCREATEMAKEHOLD=N after its own last look, as it makes the file.
void testHoldCreate() { DAK_TEST_HOLD("DAKTESTCREATEHOLD", "create"); }
void testHoldMake() { DAK_TEST_HOLD("DAKTESTCREATEMAKEHOLD", "make"); }
// DAKTESTROOTSHOLD=N: a rebuild held as it reopens the database for the
// roots; DAKTESTREBUILTHOLD=N: once it has said the rebuild, before its
// last close.
void testHoldRoots() { DAK_TEST_HOLD("DAKTESTROOTSHOLD", "roots"); }
void testHoldRebuilt() { DAK_TEST_HOLD("DAKTESTREBUILTHOLD", "rebuilt"); }

constexpr int kMsgNoDirectory = 12611;
constexpr int kMsgCannotCreate = 6923;
constexpr int kMsgStructExists = 6917;
constexpr int kMsgNoBuffer = 6924;
constexpr int kMsgCannotOpenSt = 6925;
constexpr int kMsgOpenFailed = 43;
constexpr int kMsgNoFirstExtent = 6926;
constexpr int kMsgMasterBlock = 6070;
constexpr int kMsgNotTruncated = 13711;
constexpr int kMsgBuilddbRefused = 13727;
constexpr int kMsgNotClosed = 6754;
constexpr int kMsgCountsDiffer = 8372;
constexpr int kMsgCreated = 12862;
constexpr int kMsgInterrupted = 17957;  // "The run was interrupted before it ended ..."
constexpr int kMsgRebuilt = 12861;
constexpr int kMsgReopen = 7009;
constexpr int kMsgRoots = 9882;
constexpr int kMsgMasterWrite = 5105;
constexpr int kMsgFiles = 8374;
constexpr int kMsgPathTooLong = 6914;
constexpr int kMsgNoPolicyArea = 17583;
constexpr int kMsgBiTooSmall = 17584;
constexpr int kMsgFlushFailed = 17251;
constexpr int kMsgDwFailed = 17722;
constexpr int kMsgBadBlockSize = 4521;
constexpr int kMsgAreaFileLeftOut = 17974;
constexpr int kMsgAreaObjectsLeftOut = 17975;
constexpr int kMsgHighestLeftOut = 17976;
constexpr int kMsgObjectsUnread = 17977;

// The before-image log of a new database (its master block as mvformat.cpp
// writes it, and the seeds'): 8 KB log blocks in clusters of 128 KB. Its
// first open grows it to four clusters; each extent's first log block is
// its header.
constexpr uint32_t kBiBlockKb = 8;
constexpr uint32_t kBiFirstRingKb = 4 * 128;

// The KB of log the before-image extents can hold, or -1 when a variable
// extent without a maximum or a device leaves it open.
int64_t biRoomKb(const mvStExtent* entries, int count) {
  int64_t room = 0;
  for (int i = 0; i < count; ++i) {
    const mvStExtent& e = entries[i];
    if ((e.flags & MVST_KIND_MASK) != MVST_KIND_BI) continue;
    if ((e.flags & MVST_RAW) || e.size == 0) return -1;
    if (e.size > kBiBlockKb) room += e.size - kBiBlockKb;
  }
  return room;
}
constexpr int kEntries = 1024;          // entries allocated for the reader
constexpr uint16_t kDbVersion = 150;
constexpr uint32_t kCreateOpen = 0x8000;     // the control area and area 6 only
constexpr uint32_t kBuilddbOpen = 0x88000;   // the same, without the replication checks
constexpr uint32_t kBuilddbReopen = 0x80001;
constexpr int kFeature64BitDbkeys = 9;
constexpr int32_t kSchemaArea = 6;

int blockShift(uint16_t blockSize) {
  int s = 0;
  while ((1u << s) < blockSize) ++s;
  return s;
}

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// Clears the after-image fields when after-imaging is on, and turns
// replication off, through the master-block field service: 0 or its code.
// One list, so one write of the master block: two left a block that a power
// loss between them kept with replication on over cleared after-imaging.
int clearReplication(dsmContext* ctx) {
  const uint8_t zero8 = 0;
  const uint16_t zero16 = 0;
  const uint32_t zero32 = 0;
  const int64_t zero64 = 0;
  const dssField repl[] = {{DSS_MB_REPL_ENABLED, 1, &zero8}, {DSS_MB_REPL_RET, 4, &zero32}};
  if (rlaiqon(ctx) != 1) return dssMasterBlockSetFields(ctx, {repl[0], repl[1]});
  return dssMasterBlockSetFields(ctx, {{DSS_MB_AI_SYNC, 1, &zero8},
                                       {DSS_MB_AI_WRTLOC, 4, &zero32},
                                       {DSS_MB_AI_WRTLOC64, 8, &zero64},
                                       {DSS_MB_AI_CTR, 4, &zero32},
                                       {DSS_MB_AI_FLGS, 1, &zero8},
                                       {DSS_MB_AI_BUSY_EXTENT, 2, &zero16},
                                       {DSS_MB_AI_BEGIN, 4, &zero32},
                                       {DSS_MB_AI_NEW, 4, &zero32},
                                       {DSS_MB_AI_GENNBR, 4, &zero32},
                                       {DSS_MB_AI_OPEN, 4, &zero32},
                                       repl[0],
                                       repl[1]});
}

// The first extent of the schema area among the reader's entries.
const mvStExtent* firstSchemaExtent(const mvStExtent* entries, int count) {
  for (int i = 0; i < count; ++i)
    if (entries[i].areaNumber == uint32_t(kSchemaArea) && entries[i].extentNumber == 1)
      return &entries[i];
  return nullptr;
}

// Whether the reader's entries give area `area`.
bool described(const mvStExtent* entries, int count, uint32_t area) {
  for (int i = 0; i < count; ++i)
    if (entries[i].areaNumber == area) return true;
  return false;
}

// builddb: an area of the database that the description leaves out would
// be lost with all it holds, its files left behind and its tables' rows out
// of reach. What tells one, before anything is written: the master block's
// highest area (`highest`, from the schema extent), and a first extent at
// the name the area takes by default beside the database that carries the
// database's creation date (`created`). Said and -1, else 0.
int refuseLeftOutArea(const mvStExtent* entries, int count, uint32_t highest,
                      const uint32_t created[2], const std::string& base) {
  constexpr uint32_t kFirstUserArea = 7;
  constexpr uint32_t kMostAreas = 32000;
  uint32_t given = 0;
  for (int i = 0; i < count; ++i) given = std::max(given, entries[i].areaNumber);
  if (highest >= kFirstUserArea && highest <= kMostAreas && !described(entries, count, highest)) {
    msgn(kMsgHighestLeftOut, {static_cast<int>(given), static_cast<int>(highest)});
    return -1;
  }
  for (uint32_t area = kFirstUserArea; area < highest && area <= kMostAreas; ++area) {
    if (described(entries, count, area)) continue;
    const std::string file = base + "_" + std::to_string(area) + ".d1";
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    EXTHDR h{};
    const bool ours = ::pread(fd, &h, sizeof h, 0) == ssize_t(sizeof h) &&
                      h.creationDate[0] == created[0] && h.creationDate[1] == created[1];
    ::close(fd);
    if (ours) {
      msgn(kMsgAreaFileLeftOut, {static_cast<int>(area), file});
      return -1;
    }
  }
  return 0;
}

// builddb makes no extent: a line naming one that is not there (another
// folder than the area's files, a misspelt name) would have its row name a
// missing file, the area's real files out of reach, and the database fail
// its next open after the rebuild had opened and closed it. Said (43)
// before anything is written, and -1; else 0. Nothing was made, so no
// entry is left marked for the failure road to remove.
int refuseMissingExtent(mvStExtent* entries, int count) {
  for (int i = 0; i < count; ++i) {
    if (!(entries[i].flags & MVST_CREATE)) continue;
    struct stat st {};
    const int err = ::stat(entries[i].path, &st) != 0 ? errno : EEXIST;
    msgn(kMsgOpenFailed, {entries[i].path, err});
    for (int j = 0; j < count; ++j) entries[j].flags &= ~MVST_CREATE;
    return -1;
  }
  return 0;
}

// builddb, once the database is open: the areas that hold storage objects
// must all be described (an area whose extents lie elsewhere than their
// default names is found here). Said and -1, else 0.
int refuseLeftOutObjects(dsmContext* ctx, const mvStExtent* entries, int count) {
  constexpr int32_t kControlArea = 1;
  std::vector<int> perArea;
  if (mvObjectsPerArea(ctx, &perArea) != 0) {
    msgn(kMsgObjectsUnread);
    return -1;
  }
  for (size_t area = 0; area < perArea.size(); ++area) {
    if (perArea[area] == 0 || int32_t(area) == kControlArea) continue;
    if (described(entries, count, uint32_t(area))) continue;
    msgn(kMsgAreaObjectsLeftOut, {static_cast<int>(area), perArea[area]});
    return -1;
  }
  return 0;
}

// Writes `count` blocks from `buf` at block `at` of the structure file: 0
// or -1.
int writeBlocks(dsmContext* ctx, mvFile* f, int64_t at, void* buf, int count) {
  bkIoCounters counters{};
  bkCrashTry(ctx, "mvDbCreate", f->path);
  return bkioWrite(ctx, f->io, &counters, at, buf, count, f->blockShift, BKIO_BUFFERED) == count
             ? 0
             : -1;
}

// Blocks 0 to totalBlocks of the control area: the extent header, the
// control block, the area's object block and empty blocks. 0 or -1.
int writeControlArea(dsmContext* ctx, mvFile* f, const EXTHDR& hdr, uint16_t blockSize,
                     const mvStExtent* d1, uint8_t* block) {
  const int rb = blockSize == 8192 ? 6 : 5;
  const size_t bs = blockSize;
  // 0: the extent header of the structure file.
  std::memset(block, 0, bs);
  EXTHDR h = hdr;
  h.extentType = DBMSTR;
  std::memcpy(block, &h, sizeof h);
  if (writeBlocks(ctx, f, 0, block, 1) != 0) return -1;

  auto header = [&](int64_t n, uint8_t type, uint8_t chain, uint16_t incr) {
    bkBlockHeaderI bh{};
    bh.bk_dbkey = int32_t(n << rb);
    bh.bk_type = type;
    bh.bk_frchn = chain;
    bh.bk_incr = incr;
    std::memcpy(block, &bh, sizeof bh);
  };
  // 1: the control block, naming the schema area's first extent.
  std::memset(block, 0, bs);
  header(1, CONTROLBLK, NOCHN, 0);
  bkControlBlock cb{};
  std::memcpy(&cb, block, sizeof cb.hdr);
  if (d1 != nullptr) {
    // A path the control block cannot hold whole, with its terminating
    // NUL, would name another file: every reader cuts it there.
    const std::string stored = mvStoredExtentPath(*d1);
    const size_t len = stored.size();
    if (len >= sizeof cb.d1PathName) {
      msgn(kMsgPathTooLong, {int(len), int(sizeof cb.d1PathName - 1), stored});
      return -1;
    }
    std::memcpy(cb.d1PathName, stored.c_str(), len);
  }
  std::memcpy(block, &cb, sizeof cb);
  if (writeBlocks(ctx, f, 1, block, 1) != 0) return -1;

  // 2: the control area's object block.
  const uint16_t cluster = d1 != nullptr && d1->clusterSize != kMvStUnset ? d1->clusterSize : 1;
  const int64_t totalBlocks = std::max<int64_t>(cluster, 32768 / blockSize) - 1;
  std::memset(block, 0, bs);
  header(2, OBJECTBLK, FREECHN, 1);
  OBJBLK ob{};
  ob.totalBlocks = totalBlocks;
  ob.hiWaterBlock = 2;
  std::memcpy(block + BKHDR_TYPE1_SIZE, &ob, sizeof ob);
  if (writeBlocks(ctx, f, 2, block, 1) != 0) return -1;

  // 3 .. totalBlocks: empty blocks, 64 KB at a time.
  const int perBatch = std::max(1, 65536 / int(blockSize));
  std::unique_ptr<uint8_t[]> batch(new (std::nothrow) uint8_t[size_t(perBatch) * bs]);
  if (!batch) return -1;
  for (int64_t n = 3; n <= totalBlocks;) {
    const int count = int(std::min<int64_t>(perBatch, totalBlocks - n + 1));
    std::memset(batch.get(), 0, size_t(count) * bs);
    for (int i = 0; i < count; ++i) {
      bkBlockHeaderI bh{};
      bh.bk_dbkey = int32_t((n + i) << rb);
      bh.bk_type = EMPTYBLK;
      bh.bk_frchn = NOCHN;
      std::memcpy(batch.get() + size_t(i) * bs, &bh, sizeof bh);
    }
    if (writeBlocks(ctx, f, n, batch.get(), count) != 0) return -1;
    n += count;
  }
  // The control area is on disk before the database is opened.
  bkCrashTry(ctx, "mvDbCreate", f->path);
  return bkioSyncTable(f->io) == 0 ? 0 : -1;
}

// The extents this run made, removed again after a failure (never one
// that was there before).
void removeMade(const mvStExtent* entries, int count) {
  bool any = false;
  for (int i = 0; i < count; ++i)
    if (entries[i].flags & MVST_CREATE) any = ::unlink(entries[i].path) == 0 || any;
  if (any) msgn(kMsgFiles);
}

// Flushes the folder of the structure file, of the database log and of
// every extent, each once. 0, or -1 once the failure is reported.
int flushNames(const std::string& structure, const mvStExtent* entries, int count,
               const std::string& log) {
  std::vector<std::string> done;
  auto flush = [&](const std::string& file) {
    const size_t slash = file.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : file.substr(0, slash + 1);
    if (std::find(done.begin(), done.end(), folder) != done.end()) return 0;
    done.push_back(folder);
    if (utSyncFolderOf(file.c_str()) == 0) return 0;
    msgn(kMsgFlushFailed, {folder, errno});
    return -1;
  };
  if (flush(structure) != 0 || flush(log) != 0) return -1;
  for (int i = 0; i < count; ++i)
    if (flush(entries[i].path) != 0) return -1;
  return 0;
}

// The run under way, for mvCreateAbandon: the structure file when the run
// made it, and the reader's array and count, which live in mvDbCreate's
// frame for the whole run (the array is moved by the reader's growth, the
// count set before the extents are made).
struct PendingRun {
  const char* structPath = nullptr;
  mvStExtent* const* entries = nullptr;
  const int* count = nullptr;
  const char* logPath = nullptr;  // the database log, when the run makes it
  // The double-write file of a database the run makes whole (not builddb's,
  // whose extents stay): an exit that cuts the run short keeps it at the
  // close, and it names files that go here.
  const char* dwPath = nullptr;
};
PendingRun pendingRun;

// The run's record, cleared whichever way mvDbCreate returns: past that
// point its own failure path and its caller take over. A run left by an
// exception (a container that found no memory) has no failure path of its
// own: what it made goes here, while the frame the record points into is
// still there.
struct PendingGuard {
  PendingGuard(const char* structPath, mvStExtent* const* entries, const int* count,
               const char* logPath, const char* dwPath)
      : unwinding(std::uncaught_exceptions()) {
    pendingRun = {structPath, entries, count, logPath, dwPath};
  }
  ~PendingGuard() {
    if (std::uncaught_exceptions() > unwinding) mvCreateAbandon();
    pendingRun = {};
  }
  const int unwinding;
  PendingGuard(const PendingGuard&) = delete;
  PendingGuard& operator=(const PendingGuard&) = delete;
};

}  // namespace

void mvCreateAbandon() {
  const PendingRun run = pendingRun;
  pendingRun = {};
  bool any = false;
  if (run.entries != nullptr && *run.entries != nullptr && run.count != nullptr)
    for (int i = 0; i < *run.count; ++i)
      if ((*run.entries)[i].flags & MVST_CREATE) any = ::unlink((*run.entries)[i].path) == 0 || any;
  if (run.structPath != nullptr) any = ::unlink(run.structPath) == 0 || any;
  if (run.logPath != nullptr) any = ::unlink(run.logPath) == 0 || any;
  if (run.dwPath != nullptr) any = ::unlink(run.dwPath) == 0 || any;
  if (any) msgn(kMsgFiles);
}

int mvDbCreate(dsmContext* ctx, const char* cmdName, const char* dbName, const char* stFile,
               const char* structPath, int mode, uint16_t blockSize, uint8_t validate) {
  // 1. The structure file's directory must exist.
  const std::string path = structPath ? structPath : "";
  // Every block buffer of the run is of this size, and every read and
  // write moves blocks of the power of two at or above it.
  if (!mvBlockSizeValid(blockSize)) {
    msgn(kMsgBadBlockSize, {int(blockSize), path});
    return -1;
  }
  if (const size_t cut = path.rfind('/'); cut != std::string::npos && cut > 0) {
    const std::string dir = path.substr(0, cut);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      msgn(kMsgNoDirectory, {dir});
      return -1;
    }
  }
  const bool builddb = mode == MVCREATE_BUILDDB;

  // 2. The structure file. Until the run returns, an exit on the way
  // removes what it made (mvCreateAbandon).
  // Every caller found the structure file absent; one there now was made
  // since by another run (a create, a copy or a builddb of the same
  // database started at the same time), which this run leaves alone.
  testHoldCreate();
  const bool structExisted = ::access(path.c_str(), F_OK) == 0;
  if (structExisted) {
    msgn(kMsgStructExists, {cmdName, path});
    return MVCREATE_EXISTS;
  }
  // The open writes the database log: a failed run takes it back unless it
  // was there before, as a file or as a symbolic link (one to nothing
  // too, through which the open makes no log).
  const std::string logPath = utDbBaseName(path) + ".lg";
  struct stat logSt {};
  const bool logExisted = ::lstat(logPath.c_str(), &logSt) == 0;
  const char* logMade = logExisted ? nullptr : logPath.c_str();
  mvStExtent* array = nullptr;
  int count = 0;
  // Declared before the guard, so that a run left by an exception frees
  // the entries only after the guard has read their names.
  std::unique_ptr<void, FreeDeleter> ownEntries;
  const std::string dwPath = bkdwPath(utDbBaseName(path));
  const PendingGuard pending(structExisted ? nullptr : path.c_str(), &array, &count, logMade,
                             structExisted || builddb ? nullptr : dwPath.c_str());
  // A create holds the new structure file's lock until it returns, so that
  // a lock-file test meanwhile (holder, busy) sees the database in use
  // while it has no lock file (dbCreateUnderWay). builddb has its own mark.
  int heldFd = -1;
  testHoldMake();
  mvFile* sf = mvCreateFile(ctx, path.c_str(), MVFILE_WRITE, builddb ? nullptr : &heldFd);
  struct HeldCloser {
    int fd;
    ~HeldCloser() {
      if (fd >= 0) ::close(fd);
    }
  } releaseHeld{heldFd};
  if (sf == nullptr) {
    const int err = errno;
    msgn(kMsgCannotCreate, {cmdName, path});
    if (err == EEXIST) return MVCREATE_EXISTS;
    // A symbolic link at the name (ELOOP) was planted there, not made:
    // it stays. Otherwise the file was made here and then not opened:
    // nobody else's.
    if (err != ELOOP) ::unlink(path.c_str());
    return -1;
  }
  // A run that fails takes the structure file away here, before the lock
  // on it goes (releaseHeld, declared before): let go first, a lock-file
  // test in between (holder, busy) found a half-made database that nobody
  // held and said it was not in use. A validation's file, still empty, is
  // the caller's to remove.
  bool keepStructure = false;
  struct StructureRemover {
    const std::string& path;
    const bool& keep;
    ~StructureRemover() {
      if (!keep) ::unlink(path.c_str());
    }
  } removeStructure{path, keepStructure};
  sf->blockShift = blockShift(blockSize);
  struct Closer {
    dsmContext* ctx;
    mvFile** f;
    ~Closer() { mvCloseFile(ctx, f); }
  } closeStructure{ctx, &sf};
  // A double-write file beside a structure file this run has just made
  // (a create, rbcreate) is one a database of the same name left, deleted
  // by hand since: its images must never be written into the new extents,
  // nor may it refuse the new database's opens. Gone while the new
  // structure file is held, before anything of the new database is written.
  // builddb keeps it: it is the rebuilt database's own (restored below).
  if (!builddb && !validate && bkdwDiscard(ctx, utDbBaseName(path)) != 0) {
    msgn(kMsgDwFailed, {dwPath, "removal", errno});
    return -1;
  }

  // 3. A block buffer, the entry array and the extent-header template.
  std::unique_ptr<uint8_t, FreeDeleter> block(static_cast<uint8_t*>(std::calloc(1, blockSize)));
  if (!block) {
    msgn(kMsgNoBuffer);
    return -1;
  }
  auto* entries = static_cast<mvStExtent*>(std::calloc(kEntries, sizeof(mvStExtent)));
  if (entries == nullptr) {
    msgn(kMsgNoBuffer);
    return -1;
  }
  ownEntries.reset(entries);
  EXTHDR hdr{};
  bkBlockHeaderI bh{};
  bh.bk_dbkey = 0;
  bh.bk_type = static_cast<uint8_t>(EXTHDRBLK);
  bh.bk_frchn = NOCHN;
  bh.bk_incr = 1;
  static_assert(sizeof bh == sizeof hdr.hdr);
  std::memcpy(hdr.hdr, &bh, sizeof bh);
  hdr.dbVersion = static_cast<uint16_t>(blockSize + kDbVersion);
  hdr.extentType = DBMSTR;
  const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  hdr.creationDate[0] = hdr.creationDate[1] = now;
  hdr.lastOpenDate[0] = now;

  // 4. Read the structure description file.
  mvStInput in;
  in.fd = utOpenRetry(stFile, O_RDONLY | O_CLOEXEC);
  in.path = stFile;
  if (in.fd < 0) {
    // A file that is there but will not open (no descriptor left, no
    // right to read it) is said with its reason; a missing one is plain.
    if (errno != ENOENT) msgn(kMsgOpenFailed, {stFile, errno});
    msgn(kMsgCannotOpenSt, {stFile});
    return -1;
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closeDescription{in.fd};
  uint64_t dbkey = blockSize == 8192 ? 64 : 32;
  int reread = 0;
  uint16_t maxCluster = 1;
  uint32_t highest = 0, epolicy = 0;
  array = static_cast<mvStExtent*>(ownEntries.release());
  reread = mvrdstr(ctx, dbName, &in, &array, &dbkey, &hdr, 0, mode,
                   kEntries * sizeof(mvStExtent), &count, &maxCluster, validate, &highest,
                   &epolicy);
  ownEntries.reset(array);  // the reader may have moved the array

  // 5. Nothing read, or only a check asked for.
  if (reread == 0) return 2;
  // From here a failure takes back the extents this run made.
  bool done = false;
  struct Undo {
    const mvStExtent* entries;
    int count;
    bool* done;
    const char* logMade;
    const char* dwMade;
    ~Undo() {
      if (*done) return;
      removeMade(entries, count);
      // The open closed the log again before the run returned.
      if (logMade != nullptr) ::unlink(logMade);
      // The double-write file the new database's open made (one found
      // beside a new structure file went before anything was written):
      // left, it would hold images of blocks of a database that is gone.
      if (dwMade != nullptr) ::unlink(dwMade);
    }
  } undo{array, count, &done, logMade, structExisted || builddb ? nullptr : dwPath.c_str()};
  // STANDIN: the recovery of an encryption-policy area (its redo pass) is
  // not built, so a database naming one would end its first reopen after
  // any work in a fatal error and never open again: refused while that is
  // so, a validation as a create.
  if (epolicy != 0 && !builddb) {
    msgn(kMsgNoPolicyArea, {static_cast<int>(epolicy)});
    if (validate) done = true;
    return -1;
  }
  // Extents that cannot hold the log's first clusters give a database that
  // every command changing it refuses.
  if (const int64_t room = biRoomKb(array, count); !builddb && room >= 0 && room < kBiFirstRingKb) {
    msgn(kMsgBiTooSmall, {static_cast<int>(room), static_cast<int>(kBiFirstRingKb)});
    if (validate) done = true;
    return -1;
  }
  if (validate) {
    done = true;
    keepStructure = true;
    return 0;
  }

  // 6. builddb: the dates of the existing database, from its first extent.
  const mvStExtent* d1 = firstSchemaExtent(array, count);
  if (builddb && refuseMissingExtent(array, count) != 0) return -1;
  if (builddb) {
    mvFile* f = d1 ? mvOpenFile(ctx, d1->path, MVFILE_WRITE) : nullptr;
    if (f == nullptr) {
      msgn(kMsgOpenFailed, {d1 ? d1->path : "", errno});
      return -1;
    }
    f->blockShift = sf->blockShift;
    bkIoCounters counters{};
    const int got = bkioRead(ctx, f->io, &counters, 0, block.get(), 1, f->blockShift,
                             BKIO_BUFFERED);
    // Its master block, the block after the header, says how many areas
    // the database has.
    std::unique_ptr<uint8_t, FreeDeleter> master(static_cast<uint8_t*>(std::calloc(1, blockSize)));
    const int gotMaster =
        got == 1 && master ? bkioRead(ctx, f->io, &counters, 1, master.get(), 1, f->blockShift, BKIO_BUFFERED)
                           : 0;
    mvCloseFile(ctx, &f);
    if (got != 1 || gotMaster != 1) {
      msgn(kMsgNoFirstExtent);
      return -1;
    }
    EXTHDR old{};
    std::memcpy(&old, block.get(), sizeof old);
    MSTRBLK oldMb{};
    std::memcpy(&oldMb, master.get(), std::min(sizeof oldMb, size_t(blockSize)));
    if (refuseLeftOutArea(array, count, oldMb.mb_areaHWM, old.creationDate,
                          utDbBaseName(structPath ? structPath : "")) != 0)
      return -1;
    hdr.dbVersion = old.dbVersion;
    hdr.dateVerification = old.dateVerification;
    std::memcpy(hdr.creationDate, old.creationDate, sizeof hdr.creationDate);
    std::memcpy(hdr.lastOpenDate, old.lastOpenDate, sizeof hdr.lastOpenDate);
  }

  // An extent the reader could not make would be named by the rows all
  // the same: the database would open onto a missing or unformatted file.
  if (count != reread) {
    msgn(kMsgCountsDiffer);
    return -1;
  }

  // 7 - 11. The control area, flushed to disk.
  if (writeControlArea(ctx, sf, hdr, blockSize, d1, block.get()) != 0) {
    msgn(kMsgCannotCreate, {cmdName, path});
    return -1;
  }
  mvCloseFile(ctx, &sf);

  // 12 - 14. The master block's first values.
  const std::string base = utDbBaseName(structPath ? structPath : "");
  // builddb keeps the data extents a crashed session may have left half
  // written: the blocks its double-write file holds go back now, while the
  // new structure file still shows that session (its dates are the first
  // extent's), before this run writes the master block or its open stamps
  // a session of its own. A refusal is said and ends the run.
  if (builddb && bkdwRestore(ctx, base) != 0) return -1;
  if (ctx == nullptr || ctx->pdbcontext == nullptr) return -1;
  if (ctx->pdbcontext->pdbname == nullptr &&
      dsmContextSetString(ctx, DSM_TAGCONTEXT_DBNAME, int(base.size()), base.c_str()) != 0)
    return -1;
  MSTRBLK mb{};
  if (const int rc = bkReadMasterBlock(ctx, path.c_str(), &mb, -1); rc != BKMB_OK) {
    msgn(kMsgMasterBlock, {dbName, rc});
    return -1;
  } else {
    if (builddb && mb.mb_bistate != BITRUNC &&
        !(mb.mb_fmaDBEnabled & (uint64_t{1} << kFeature64BitDbkeys))) {
      msgn(kMsgNotTruncated);
      msgn(kMsgBuilddbRefused);
      return -1;
    }
    mb.mb_maxcluster = maxCluster;
    if (mvstSettings.largeFiles) mb.mb_largeFilesEnabled = 1;
    mb.mb_areaHWM = highest;
    mb.mb_encPolicyArea = epolicy;
    if (const int w = bkWriteMasterBlock(ctx, path.c_str(), &mb); w != BKMB_OK) {
      msgn(kMsgMasterBlock, {dbName, w});
      return -1;
    }
  }

  // 15. Open the new database: its control area and schema area only. No
  // server can hold a database that is being made: the process builds
  // its own environment.
  ctx->pdbcontext->shmemFlag = 1;
  ctx->pdbcontext->singleUsr = 1;
  // Marked as being made up to its close, not only for its open: the run
  // writes the whole database, which every other open refuses until then,
  // so it takes no double-write file of its own (builddb's run is marked
  // as a rebuild for its whole length).
  struct CreatingMark {
    dbcontext* db;
    ~CreatingMark() { db->creating = 0; }
  } creatingMark{ctx->pdbcontext};
  ctx->pdbcontext->creating = builddb ? 0 : 1;
  const int opened = mvDbOpen(ctx, "dakstrct create", builddb ? kBuilddbOpen : kCreateOpen, 0);
  if (opened != 0) return -1;
  dbcontext* db = ctx->pdbcontext;
  if (!builddb && !(db->pmstrblk->mb_dbstate & (DBVOID | DBCLOSED))) {
    msgn(kMsgNotClosed, {dbName});
    mvDbClose(ctx, int(kCreateOpen));
    return -1;
  }
  if (builddb && refuseLeftOutObjects(ctx, array, count) != 0) {
    mvDbClose(ctx, int(kCreateOpen));
    db->envClosed = 0;
    return -1;
  }
  // Nothing the create writes from here is logged, and a crash before its
  // close would leave a void database whose storage rows are partly on
  // disk. Marked unfinished on disk until the close clears the mark, it is
  // refused by every later open instead.
  if (!builddb) {
    db->pmstrblk->mb_flags |= MBF_NOINTEG;
    if (bmFlushMasterblock(ctx) != 0) {
      msgn(kMsgMasterWrite);
      mvDbClose(ctx, int(kCreateOpen));
      return -1;
    }
  }

  // 16. The storage schema's first rows.
  // A database being made has no before-image log yet, so there is no
  // transaction to add the keys in: like an index rebuild, the utility
  // adds them alone, and a failure is undone by removing the files.
  int rc;
  {
    const int wasRepair = cxIxrprGet();
    cxIxrprSet(1);
    rc = mvAddVoidDbRecords(ctx, array, count, builddb ? 1 : 0);
    cxIxrprSet(wasRepair);
  }

  // 17. A database with large files has the feature enabled.
  if (rc == 0 && db->pmstrblk->mb_largeFilesEnabled) {
    fmaFeatureRequest req{};
    req.id = FMA_LARGE_FILES;
    rc = fmaFeatureEnable(ctx, &req);
  }

  // An interrupt that came after the last extent was formatted still stops
  // the run here, before it says the database was made: a command asked to
  // stop never reports success.
  if (rc == 0 && utStopRequested()) {
    msgn(kMsgInterrupted);
    rc = -1;
  }
  // 18, 19.
  if (rc == 0 && mode == MVCREATE_CREATE) msgn(kMsgCreated, {stFile, int(blockSize)});
  // A close that failed (17671) leaves a database whose rows may not all be
  // on disk: the create has not succeeded.
  const int closed = mvDbClose(ctx, int(kCreateOpen));
  db->envClosed = 0;
  if (rc != 0) return rc;
  if (closed != 0) return -1;
  // The files are on disk; their names too, before the run says it made
  // them: a power loss must not take a finished database away.
  if (flushNames(path, array, count, logPath) != 0) return -1;

  // 20. builddb: the index objects get the control block's roots.
  if (builddb) {
    testHoldRoots();
    if (mvDbOpen(ctx, "dakstrct builddb", kBuilddbReopen, 0) != 0) {
      msgn(kMsgReopen, {dbName});
      return -1;
    }
    if (mvUpdObjectRecord(ctx) != 0) {
      msgn(kMsgRoots);
      mvDbClose(ctx, int(kBuilddbReopen));
      db->envClosed = 0;
      return -1;
    }
    // Until the roots are in, the structure file is not whole: an
    // interrupt that came meanwhile stops the rebuild as a terminate
    // signal there does, before it says the rebuild was done.
    if (utStopRequested()) {
      msgn(kMsgInterrupted);
      mvDbClose(ctx, int(kBuilddbReopen));
      db->envClosed = 0;
      return -1;
    }
    // A rebuilt structure no longer matches what a replication target
    // knew of it: replication starts again from nothing.
    if (db->pmstrblk->mb_replEnabled && clearReplication(ctx) != 0) {
      msgn(kMsgMasterWrite);
      dbExit(ctx, 0, 2);
    }
    msgn(kMsgRebuilt, {stFile});
    testHoldRebuilt();
    const int reclosed = mvDbClose(ctx, int(kBuilddbReopen));
    db->envClosed = 0;
    if (reclosed != 0) return -1;
  }
  done = true;
  keepStructure = true;
  return 0;
}

}  // namespace dak
