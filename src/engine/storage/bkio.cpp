// Extent file I/O: the I/O tables, extent opens, block transfers with
// retries, flushes and the forced-crash hooks.
#include "engine/storage/bkio.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "engine/log/rlbi.h"
#include "engine/storage/bkblock.h"
#include "engine/storage/bkctx.h"
#include "engine/storage/bkdw.h"
#include "engine/storage/bkmsg.h"
#include "runtime/alloc.h"
#include "runtime/fileio.h"
#include "runtime/coverage.h"
#include "runtime/msg/msgerr.h"
#include "runtime/testhold.h"

namespace dak {

namespace {

// The process's I/O-table latch: making a missing slot and opening its file.
std::mutex ioTableLatch;

// The latch as its holders take it. The exit road of a terminate signal
// writes the pool and the log out through extents whose slots it may have
// to make, under the same latch, so a handler that landed while the latch
// was held would wait on it for ever: it waits instead, as for the heap,
// until the latch is given back (the mark is made first, so it ends after
// the unlock).
struct IoLatch {
  UtHeapCall signalsWait;
  std::lock_guard<std::mutex> hold{ioTableLatch};
};

// Test seam (runtime/testhold.h): with DAKTESTIOHOLD=N the N-th look for a
// slot to make is held inside the latch.
void testHoldInLatch() { DAK_TEST_HOLD("DAKTESTIOHOLD", "io"); }

// Whether that seam is armed: every look then takes the latch, so that it
// counts them all.
bool ioHoldArmed() {
#ifdef DAK_TEST_SEAMS
  static const bool armed = utTestHoldAt("DAKTESTIOHOLD") > 0;
  return armed;
#else
  return false;
#endif
}

constexpr int kMsgOpenFailed = 43;
constexpr int kMsgPathTooLong = 296;
constexpr int kMsgWriteNoTable = 519;
constexpr int kMsgWriteBadFlags = 520;
constexpr int kMsgReadNoTable = 526;
constexpr int kMsgReadBadFlags = 527;
constexpr int kMsgNoIotbl = 533;
constexpr int kMsgBadKind = 534;
constexpr int kMsgFsUnknown = 2607;
constexpr int kMsgReadAmount = 3543;
constexpr int kMsgNoDescriptor = 5338;
constexpr int kMsgNullBuffer = 6079;
constexpr int kMsgBadFd = 9446;
constexpr int kMsgInval = 9447;
constexpr int kMsgQuota = 9448;
constexpr int kMsgTooLarge = 9449;
constexpr int kMsgShortOrFull = 9450;
constexpr int kMsgRemoteFile = 9466;
constexpr int kMsgOpenOnUse = 12541;
constexpr int kMsgOsError = 14676;
constexpr int kMsgSyncFailed = 17251;
constexpr int kMsgPastOwnLimit = 17610;

constexpr long kNfsMagic = 0x6969;

// The local-file test takes paths of 255 bytes at most (message 296).
constexpr size_t kLocalTestPathMax = 255;

// Stores `path` whole as the table's; false (nothing stored) when it does
// not fit: a cut path names another file.
bool keepPath(iotbl* io, const char* path) {
  if (path == io->path) return true;
  const size_t n = std::strlen(path);
  if (n > static_cast<size_t>(BKIO_PATH_MAX)) return false;
  std::memcpy(io->path, path, n);
  std::memset(io->path + n, 0, sizeof io->path - n);
  return true;
}

int syncFd(int fd) { return utSync(fd, true); }
int writebackFd(int fd) { return ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

// Moves count << shift bytes through one descriptor of the table.
int transfer(bool write, bool unbuffered, iotbl* io, bkIoCounters* counters, int64_t blockOffset,
             void* buffer, int count, int shift) {
  const int fd = unbuffered ? io->ufd : io->fd;
  const size_t bytes = static_cast<size_t>(count) << shift;
  const int64_t off = blockOffset << shift;
  size_t moved = 0;
  int err = 0;
  const int rc = write ? dbut_utWriteToFile(fd, off, buffer, bytes, &moved, &err)
                       : dbut_utReadFromFile(fd, off, buffer, bytes, &moved, &err);
  if (rc == 0) {
    if (counters) {
      int64_t* c = write ? (unbuffered ? &counters->unbufferedWrites : &counters->bufferedWrites)
                         : (unbuffered ? &counters->unbufferedReads : &counters->bufferedReads);
      ++*c;
    }
    return count;
  }
  errno = err;
  if (moved == 0 && err != 0) return -1;
  return static_cast<int>(moved >> shift);
}

bool endsWith(const char* path, const char* suffix, bool anyCase) {
  const size_t n = std::strlen(path), m = std::strlen(suffix);
  if (n < m) return false;
  return anyCase ? ::strcasecmp(path + n - m, suffix) == 0
                 : std::strcmp(path + n - m, suffix) == 0;
}

bool directIo(dsmContext* ctx) {
  dbshm* p = bkPub(ctx);
  return p && p->directio;
}

void fillSlots(dsmContext* ctx, iotbl* io) {
  io->open = bkioFunctions.open;
  io->writeUnBuffered = bkioFunctions.writeUnBuffered;
  io->readUnBuffered = bkioFunctions.readUnBuffered;
  if (directIo(ctx)) {
    io->writeBuffered = bkioFunctions.writeUnBuffered;
    io->readBuffered = bkioFunctions.readUnBuffered;
  } else {
    io->writeBuffered = bkioFunctions.writeBuffered;
    io->readBuffered = bkioFunctions.readBuffered;
  }
}

std::string text(int64_t v) { return std::to_string(v); }

uint32_t rounded(uint32_t n) { return n / 50 * 50 + 50; }

iotbl* slotOf(dsmContext* ctx, const bkExtentDesc* ext) {
  dbcontext* e = bkDb(ctx);
  if (!e || !e->pbkiotbl || ext->ioSlot < 0) return nullptr;
  if (static_cast<uint32_t>(ext->ioSlot) >= e->pbkiotbl->inUse) return nullptr;
  return e->pbkiotbl->slots[ext->ioSlot];
}

// Makes sure slot `index` of the array exists and holds an opened table
// for `ext`; the latch is held. 0, or the open's result. `*opening` (when
// given) tells whether the open was tried: its failure is then said.
int makeSlotLocked(dsmContext* ctx, bkExtentDesc* ext, bool* opening = nullptr) {
  testHoldInLatch();
  if (slotOf(ctx, ext)) return 0;
  const uint32_t want = ext->ioSlot > 0 ? static_cast<uint32_t>(ext->ioSlot) : 0;
  const uint32_t at = bkInitIoTable(ctx, 1, want);
  const bkIoTableArray* a = bkDb(ctx)->pbkiotbl;
  if (!a || at >= a->inUse || !a->slots[at]) return -1;
  ext->ioSlot = static_cast<int32_t>(at);
  if (opening) *opening = true;
  // A database opened read-only has its files opened for reading only,
  // here too (an extent opened on its first use): a write that would get
  // through to it is refused by the system, never made. A user with the
  // write override writes as the area load lets it.
  const dbcontext* e = bkDb(ctx);
  const bool override = ctx->pusrctl && ctx->pusrctl->uc_ero;
  const bool readsOnly = e && (e->readOnly || e->openedReadOnly) && !override;
  return bkOpenOneFile(ctx, ext, readsOnly ? O_RDONLY : O_RDWR);
}

[[noreturn]] void crash(dsmContext* ctx) {
  bkSetAbnormalShutdown(ctx);
  bkCrashExit(0);
  utCoverageDump();
  std::_Exit(0);
}

void exitProcess(int status) {
  utCoverageDump();
  std::_Exit(status);
}

}  // namespace

bkCrashEntry* bkCrashEntryOf(dsmContext* ctx) {
  dbcontext* e = bkDb(ctx);
  if (!e || !e->pcrashtbl) return nullptr;
  if (!bkCrashTestsOn()) return nullptr;
  const int user = ctx->pusrctl ? ctx->pusrctl->uc_usrnum : 0;
  if (user < 0 || user >= e->crashEntries) return nullptr;
  return &e->pcrashtbl[user];
}

bool bkCrashTestsOn() {
  const char* v = std::getenv("BKCRASHNUMBER");
  if (!v || std::strlen(v) > 1024) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long code = std::strtoull(v, &end, 10);
  return end != v && *end == '\0' && errno == 0 && code == BKCRASH_ACCESS_CODE;
}

bkioFuncTable bkioFunctions = {bkioWriteBuffered,   bkioReadBuffered, bkioWriteUnBuffered,
                               bkioReadUnBuffered,  bkioOpenUNIX,     syncFd,
                               writebackFd,         ::unlink};

void bkioFunctionsReset() {
  bkioFunctions = {bkioWriteBuffered,  bkioReadBuffered, bkioWriteUnBuffered,
                   bkioReadUnBuffered, bkioOpenUNIX,     syncFd,
                   writebackFd,        ::unlink};
}

void (*bkCrashExit)(int status) = exitProcess;

int bkioWriteBuffered(dsmContext*, iotbl* io, bkIoCounters* c, int64_t off, void* buf, int n,
                      int shift) {
  return transfer(true, false, io, c, off, buf, n, shift);
}
int bkioReadBuffered(dsmContext*, iotbl* io, bkIoCounters* c, int64_t off, void* buf, int n,
                     int shift) {
  return transfer(false, false, io, c, off, buf, n, shift);
}
int bkioWriteUnBuffered(dsmContext*, iotbl* io, bkIoCounters* c, int64_t off, void* buf, int n,
                        int shift) {
  return transfer(true, true, io, c, off, buf, n, shift);
}
int bkioReadUnBuffered(dsmContext*, iotbl* io, bkIoCounters* c, int64_t off, void* buf, int n,
                       int shift) {
  return transfer(false, true, io, c, off, buf, n, shift);
}

// ---- tables -----------------------------------------------------------------

iotbl* bkioGetIoTable(dsmContext* ctx) {
  auto* io = static_cast<iotbl*>(std::calloc(1, sizeof(iotbl)));
  if (!io) return nullptr;
  io->fd = -1;
  io->ufd = -1;
  io->unsynced = 1;
  fillSlots(ctx, io);
  return io;
}

uint32_t bkInitIoTable(dsmContext* ctx, uint32_t count, uint32_t index) {
  dbcontext* e = bkDb(ctx);
  if (!e) return 0;
  bkIoTableArray* a = e->pbkiotbl;
  if (!a) {
    a = static_cast<bkIoTableArray*>(std::calloc(1, sizeof(bkIoTableArray)));
    if (!a) return 0;
    a->capacity = rounded(count);
    a->slots = static_cast<iotbl**>(std::calloc(a->capacity, sizeof(iotbl*)));
    if (!a->slots) {
      std::free(a);
      return 0;
    }
    e->pbkiotbl = a;
  }
  uint32_t first = index ? index : a->inUse;
  if (index == 0 && count == 1) {
    // A slot a dropped table left: without its reuse, every extent made
    // after one removed would lengthen the array for the process's life.
    for (uint32_t i = 0; i < a->inUse; ++i) {
      if (!a->slots[i]) {
        first = i;
        break;
      }
    }
  }
  const uint32_t top = (index > a->inUse ? index : a->inUse) + count;
  if (top >= a->capacity) {
    const uint32_t cap = rounded(top);
    auto** grown = static_cast<iotbl**>(std::calloc(cap, sizeof(iotbl*)));
    if (!grown) return 0;
    std::memcpy(grown, a->slots, a->capacity * sizeof(iotbl*));
    std::free(a->slots);
    a->slots = grown;
    a->capacity = cap;
  }
  for (uint32_t i = first; i < first + count; ++i) {
    if (a->slots[i]) continue;
    a->slots[i] = bkioGetIoTable(ctx);
    if (!a->slots[i]) return 0;
  }
  if (first + count > a->inUse) a->inUse = first + count;
  return first;
}

void bkioSaveFd(dsmContext* ctx, iotbl* io, const char* path, int fd, int kind) {
  if (!io) {
    bkMsgn(ctx, kMsgNoIotbl);
    return;
  }
  // Every caller saves the path its open took, which fits.
  if (path) (void)keepPath(io, path);
  if (directIo(ctx)) kind = BKIO_SAVE_UNBUFFERED;
  switch (kind) {
    case BKIO_SAVE_BOTH:
      io->fd = io->ufd = fd;
      io->writeUnBuffered = io->writeBuffered;
      io->readUnBuffered = io->readBuffered;
      break;
    case BKIO_SAVE_BUFFERED:
      io->fd = fd;
      break;
    case BKIO_SAVE_UNBUFFERED:
      io->fd = io->ufd = fd;
      io->writeBuffered = io->writeUnBuffered = bkioFunctions.writeUnBuffered;
      io->readBuffered = io->readUnBuffered = bkioFunctions.readUnBuffered;
      break;
    case BKIO_SAVE_UNBUF_SLOTS:
      io->writeUnBuffered = bkioFunctions.writeUnBuffered;
      io->readUnBuffered = bkioFunctions.readUnBuffered;
      break;
    default:
      bkMsgn(ctx, kMsgBadKind, {kind});
  }
}

int bkioGetFd(dsmContext* ctx, iotbl* io, int kind) {
  if (!io) {
    bkMsgn(ctx, kMsgNoIotbl);
    return -1;
  }
  if (kind == 1) return io->fd == -1 ? -1 : io->fd;
  if (kind == 4) return io->ufd == -1 ? -1 : io->ufd;
  return -1;
}

// A closed table names no descriptor: 0 would send a later transfer to the
// standard input, and a closed number to whatever file reuses it; -1 makes
// it fail (EBADF) and say so.
void bkioFreeIotbl(dsmContext*, iotbl* io) {
  if (io) io->fd = io->ufd = -1;
}

void bkioClose(dsmContext* ctx, iotbl* io, int) {
  if (!io) return;
  if (io->fd >= 0) ::close(io->fd);
  if (io->ufd >= 0 && io->ufd != io->fd) ::close(io->ufd);
  bkioFreeIotbl(ctx, io);
}

void bkioDropSlot(dsmContext* ctx, bkExtentDesc* ext) {
  dbcontext* e = bkDb(ctx);
  if (iotbl* io = slotOf(ctx, ext)) {
    bkioClose(ctx, io, 0);
    std::free(io);
    e->pbkiotbl->slots[ext->ioSlot] = nullptr;
  }
  ext->ioSlot = -1;
}

void bkioDropAreaSlots(dsmContext* ctx, bkAreaDesc* area) {
  if (!area || area->numExtents == 0) return;
  bkExtentDesc* x = &area->extents[0];
  for (uint32_t i = 0; i < area->numExtents; ++i, x = bkxtnNextExtent(x)) bkioDropSlot(ctx, x);
}

void bkioCopyBufferedToUnbuffered(dsmContext*, iotbl* io) {
  if (!io) return;
  io->ufd = io->fd;
  io->writeUnBuffered = io->writeBuffered;
  io->readUnBuffered = io->readBuffered;
}

void bkioUpdateCounters(bkIoCounters* into, const bkIoCounters* from) {
  into->bufferedWrites += from->bufferedWrites;
  into->unbufferedWrites += from->unbufferedWrites;
  into->bufferedReads += from->bufferedReads;
  into->unbufferedReads += from->unbufferedReads;
}

// ---- opens ------------------------------------------------------------------

int bkioOpen(dsmContext* ctx, iotbl* io, int reserved, int openFlags, const char* path,
             int osFlags, int mode) {
  if (!path || dbut_utCheckFname(path) != 0) {
    errno = -1;
    return -1;
  }
  if (!io) {
    bkMsgn(ctx, kMsgNoIotbl);
    errno = -1;
    return BKIO_OPEN_NOTABLE;
  }
  if (std::strlen(path) > static_cast<size_t>(BKIO_PATH_MAX)) {
    // Said here, once: the open slot is never reached.
    bkMsgn(ctx, kMsgOpenFailed, {path, ENAMETOOLONG});
    errno = ENAMETOOLONG;
    return -1;
  }
  dbshm* p = bkPub(ctx);
  if (p && p->raw && !bkReadOnly(ctx) && !endsWith(path, ".ai", false)) {
    const int local = bkioIsLocalFile(ctx, path);
    if (local < 0) {
      errno = local;
      return local;
    }
    const bool unbuf = openFlags & BKIO_OPEN_UNBUFFERED;
    if (local == 0 && p->clientCount == 0 && (endsWith(path, ".db", true) ? unbuf : !unbuf))
      bkMsgn(ctx, kMsgRemoteFile, {path});
  }
  const int32_t want = (openFlags & BKIO_OPEN_UNBUFFERED) ? io->ufd : io->fd;
  const int32_t other = (openFlags & BKIO_OPEN_UNBUFFERED) ? io->fd : io->ufd;
  if (want > 0 && want != other && std::strcmp(io->path, path) == 0) return 0;
  (void)keepPath(io, path);  // fits: checked above
  return io->open(ctx, io, reserved, openFlags, path, osFlags, mode);
}

int bkioOpenUNIX(dsmContext* ctx, iotbl* io, int, int openFlags, const char* path, int osFlags,
                 int mode) {
  if (!io) {
    bkMsgn(ctx, kMsgNoIotbl);
    return BKIO_OPEN_NOTABLE;
  }
  // A named pipe in an extent's place is refused, never waited on.
  const int opts = ((openFlags & BKIO_OPEN_UNBUFFERED) ? UTOPEN_DSYNC : 0) | UTOPEN_NOWAIT;
  int err = 0;
  const int fd = dbut_utOsOpen(path, osFlags, mode, opts, &err);
  if (fd < 0) {
    errno = err;
    if (openFlags & BKIO_OPEN_REPORT) {
      bkMsgn(ctx, kMsgOpenFailed, {path, err});
      io->fd = io->ufd = -1;
    }
    switch (err) {
      case ENOENT: return BKIO_OPEN_NOENT;
      case EACCES: return BKIO_OPEN_ACCES;
      case EEXIST: return BKIO_OPEN_EXIST;
      case EMFILE: return BKIO_OPEN_MFILE;
      default:
        if (!(openFlags & BKIO_OPEN_REPORT)) bkMsgn(ctx, kMsgOpenFailed, {path, err});
        return -1;
    }
  }
  if (openFlags & BKIO_OPEN_UNBUFFERED) io->ufd = fd;
  else io->fd = fd;
  if (directIo(ctx)) bkioSaveFd(ctx, io, nullptr, fd, BKIO_SAVE_UNBUFFERED);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return 0;
}

bool bkioOpenFailureSaid(int rc, int openFlags, int err) {
  // The checks before the open slot leave a negative errno and say nothing.
  return err > 0 && ((openFlags & BKIO_OPEN_REPORT) || rc == -1);
}

int bkOpenOneFile(dsmContext* ctx, bkExtentDesc* ext, int osFlags) {
  dbcontext* e = bkDb(ctx);
  iotbl* io = slotOf(ctx, ext);
  int mode = bkReadOnly(ctx) ? BKOPEN_BUFFERED : ext->openMode;
  if (e && e->usrType == 0x900 && (ext->extentType & BKETYPE_KIND) == BKETYPE_AI)
    mode = BKOPEN_BOTH;
  // Direct I/O makes every save one synchronous descriptor in both places:
  // the buffered one a two-descriptor open made first was left open.
  if (mode == BKOPEN_BOTH && directIo(ctx)) mode = BKOPEN_UNBUFFERED;
  const int large = (e && e->pdbpub && e->pdbpub->largeFiles) ? BKIO_OPEN_LARGE : 0;
  auto openOne = [&](int flags, int kind) {
    const int rc = bkioOpen(ctx, io, 0, large | flags, ext->qpath, osFlags, -1);
    if (rc != 0) {
      const int err = errno;
      if (!bkioOpenFailureSaid(rc, large | flags, err)) bkMsgn(ctx, kMsgOpenFailed, {ext->qpath, err});
      return -1;
    }
    const int fd = bkioGetFd(ctx, io, flags == BKIO_OPEN_UNBUFFERED ? 4 : 1);
    if (fd == -1) {
      bkMsgn(ctx, kMsgNoDescriptor, {ext->qpath});
      return -1;
    }
    bkioSaveFd(ctx, io, ext->qpath, fd, kind);
    return 0;
  };
  switch (mode) {
    case BKOPEN_BUFFERED:
      return openOne(BKIO_OPEN_BUFFERED, BKIO_SAVE_BOTH);
    case BKOPEN_BOTH:
      if (openOne(BKIO_OPEN_BUFFERED, BKIO_SAVE_BUFFERED) != 0) return -1;
      return openOne(BKIO_OPEN_UNBUFFERED, BKIO_SAVE_UNBUF_SLOTS);
    case BKOPEN_UNBUFFERED:
      return openOne(BKIO_OPEN_UNBUFFERED, BKIO_SAVE_UNBUFFERED);
    default:
      bkMsgn(ctx, kMsgBadKind, {mode});
      return -1;
  }
}

namespace {

// Makes and opens the extent's slot under the I/O-table latch when it is
// missing; 0, or the open result after message 12541 naming `routine`.
int openOnUse(dsmContext* ctx, bkExtentDesc* ext, const char* routine) {
  int rc;
  {
    IoLatch latched;
    rc = makeSlotLocked(ctx, ext);
  }
  if (rc != 0) bkMsgn(ctx, kMsgOpenOnUse, {routine, ext->qpath, rc});
  return rc;
}

}  // namespace

iotbl* bkIOTableGet(dsmContext* ctx, bkExtentDesc* ext, const char* routine) {
  if (!bkDb(ctx) || !ext) return nullptr;
  // A made slot is given back only by an open or a close, never beside a
  // read, so it is read without the latch, as the return below always read
  // it; the latch (a lock and unlock on every block read) is for making.
  if (!ioHoldArmed())
    if (iotbl* io = slotOf(ctx, ext)) return io;
  if (openOnUse(ctx, ext, routine) != 0) return nullptr;
  return slotOf(ctx, ext);
}

int bkExtentOpenNew(dsmContext* ctx, bktbl* buf) {
  if (!bkDb(ctx) || !buf || !buf->bt_qftbl) return -1;
  return openOnUse(ctx, buf->bt_qftbl, "bkExtentOpenNew");
}

// ---- transfers --------------------------------------------------------------

int bkioOSerror(dsmContext* ctx, const char* routine, const char* operation, int err, int fd,
                int64_t bytes, int64_t blockOffset, iotbl* io) {
  const std::string b = text(bytes), o = text(blockOffset);
  const char* path = io ? io->path : "";
  switch (err) {
    case 0:
    case ENOSPC:
      bkMsgn(ctx, kMsgShortOrFull, {routine, operation, fd, b, o, path});
      return 0;
    case EINTR:
      return 0;
    case EBADF:
      bkMsgn(ctx, kMsgBadFd, {routine, operation, fd, b, o, path});
      return -1;
    case EINVAL:
      bkMsgn(ctx, kMsgInval, {routine, operation, fd, b, o, path});
      return -1;
    case EFBIG:
      bkMsgn(ctx, kMsgTooLarge, {routine, operation, fd, b, o, path});
      return 0;
    case EDQUOT:
      bkMsgn(ctx, kMsgQuota, {routine, operation, fd, b, o, path});
      return 0;
    default: {
      dbcontext* e = bkDb(ctx);
      bkMsgn(ctx, kMsgOsError,
             {routine, operation, err, fd, b, o, path, e && e->pdbname ? e->pdbname : ""});
      return 0;
    }
  }
}

namespace {

// The process's own file-size limit in bytes when a write ending at byte
// `end` goes past it, else 0. Such a limit does not lift while the process
// runs, so retrying the write only repeats the failure.
uint64_t ownLimitPassed(uint64_t end) {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_FSIZE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 0;
  return end > lim.rlim_cur ? static_cast<uint64_t>(lim.rlim_cur) : 0;
}

// True when a write through this descriptor is on disk when it returns: the
// synchronous descriptor opened apart from the buffered one.
bool writesThrough(const iotbl* io, bool buffered) {
  return !buffered && io->ufd >= 0 && io->ufd != io->fd;
}

int blockTransfer(bool write, dsmContext* ctx, iotbl* io, bkIoCounters* counters,
                  int64_t blockOffset, void* buffer, int count, int shift, int flags) {
  const char* routine = write ? "bkioWrite" : "bkioRead";
  if (!buffer) {
    bkMsgn(ctx, kMsgNullBuffer);
    return -1;
  }
  if (!io) {
    bkMsgn(ctx, write ? kMsgWriteNoTable : kMsgReadNoTable);
    return -1;
  }
  if (!(flags & (BKIO_BUFFERED | BKIO_UNBUFFERED))) {
    bkMsgn(ctx, write ? kMsgWriteBadFlags : kMsgReadBadFlags,
           {flags, reinterpret_cast<uintptr_t>(io), reinterpret_cast<uintptr_t>(buffer), count});
    return -1;
  }
  const bool buffered = flags & BKIO_BUFFERED;
  const int fd = buffered ? io->fd : io->ufd;
  const bkioXfer fn = write ? (buffered ? io->writeBuffered : io->writeUnBuffered)
                            : (buffered ? io->readBuffered : io->readUnBuffered);
  if (write) bkCrashTry(ctx, routine, io->path);
  int got = -1;
  int err = 0;
  for (int attempt = 0; attempt < BKIO_ATTEMPTS; ++attempt) {
    errno = 0;
    got = fn(ctx, io, counters, blockOffset, buffer, count, shift);
    // Marked before the outcome is known: a short write changed bytes too.
    if (write && !writesThrough(io, buffered)) ++io->unsynced;
    if (got == count) return got;
    err = errno;
    if (write && err == EFBIG) {
      const int64_t bytes = static_cast<int64_t>(count) << shift;
      if (const uint64_t limit = ownLimitPassed(static_cast<uint64_t>((blockOffset << shift) + bytes))) {
        bkMsgn(ctx, kMsgPastOwnLimit, {routine, "write", fd, text(bytes), text(blockOffset),
                                      io->path, std::to_string(limit)});
        break;
      }
    }
    if (bkioOSerror(ctx, routine, write ? "write" : "Read", err, fd,
                    static_cast<int64_t>(count) << shift, blockOffset, io) == -1)
      break;
  }
  // The caller names the reason from errno, which the messages above may
  // have changed on their way to the log.
  errno = err;
  return got;
}

}  // namespace

int bkioRead(dsmContext* ctx, iotbl* io, bkIoCounters* counters, int64_t blockOffset,
             void* buffer, int count, int shift, int flags) {
  return blockTransfer(false, ctx, io, counters, blockOffset, buffer, count, shift, flags);
}

int bkioWrite(dsmContext* ctx, iotbl* io, bkIoCounters* counters, int64_t blockOffset,
              void* buffer, int count, int shift, int flags) {
  return blockTransfer(true, ctx, io, counters, blockOffset, buffer, count, shift, flags);
}

int bkioReadOnce(dsmContext* ctx, iotbl* io, bkIoCounters* counters, int64_t blockOffset,
                 void* buffer, int count, int shift) {
  if (!io || !buffer || !io->readBuffered) return -1;
  return io->readBuffered(ctx, io, counters, blockOffset, buffer, count, shift);
}

// ---- flushes, sizes, locality -------------------------------------------------

int bkioSyncTable(iotbl* io) {
  if (!io || io->unsynced == 0) return 0;
  const int fd = io->fd >= 0 ? io->fd : io->ufd;
  if (fd < 0) return 0;
  // Writes that land while the flush runs are not covered by it.
  const uint32_t seen = io->unsynced;
  if (bkioFunctions.sync(fd) != 0) return -1;
  io->unsynced -= seen;
  return 0;
}

int bkioSyncFolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  const int rc = bkioFunctions.sync(fd);
  const int err = errno;
  ::close(fd);
  errno = err;
  return rc;
}

void bkioStartWriteback(iotbl* io) {
  if (!io || io->unsynced == 0 || io->fd < 0) return;
  (void)bkioFunctions.writeback(io->fd);
}

int bkioAreaSync(dsmContext* ctx, int32_t area) {
  bkExtentDesc* ext = nullptr;
  bkAreaDesc* desc = nullptr;
  if (bkAreaFtblGet(ctx, area, &ext, &desc) != 0 || desc->areaType != DSMAREA_TYPE_DATA) return 0;
  int result = 0;
  // Extents added to an open area sit in chunks linked from the slot
  // before them.
  bkExtentDesc* x = ext;
  for (uint32_t i = 0; i < desc->numExtents; ++i, x = bkxtnNextExtent(x)) {
    int rc;
    bool opening = false;
    {
      IoLatch latched;
      rc = makeSlotLocked(ctx, x, &opening);
    }
    if (rc != 0) {
      // A file that did not open was said by its open, with its errno;
      // here only a slot that could not be made.
      if (!opening) bkMsgn(ctx, kMsgOpenFailed, {x->qpath, ENOMEM});
      result = -1;
      continue;
    }
    iotbl* io = slotOf(ctx, x);
    // A crash here loses what this flush would have made durable.
    if (io && io->fd >= 0 && io->unsynced > 0) bkCrashTry(ctx, "bkioAreaSync", x->qpath);
    if (io && io->fd >= 0 && bkioSyncTable(io) != 0) {
      bkMsgn(ctx, kMsgSyncFailed, {x->qpath, errno});
      result = -1;
    }
  }
  return result;
}

int bkioSync(dsmContext* ctx) {
  dbcontext* e = bkDb(ctx);
  if (!e || !e->pbkAreas) return 0;
  int result = 0;
  // The control area's blocks (the area and extent rows) are data too: a
  // flush that left them out would let a checkpoint or a close report them
  // on disk while only the system's cache held them.
  for (int32_t a = DSMAREA_CONTROL; a <= e->pbkAreas->highest; ++a)
    if (bkioAreaSync(ctx, a) != 0) result = -1;
  return result;
}

const char* bkioRemovedFile(dsmContext* ctx) {
  dbcontext* e = bkDb(ctx);
  if (!e || !e->pbkAreas) return nullptr;
  for (int32_t a = DSMAREA_CONTROL; a <= e->pbkAreas->highest; ++a) {
    bkExtentDesc* ext = nullptr;
    bkAreaDesc* desc = nullptr;
    if (bkAreaFtblGet(ctx, a, &ext, &desc) != 0) continue;
    bkExtentDesc* x = ext;
    for (uint32_t i = 0; i < desc->numExtents; ++i, x = bkxtnNextExtent(x)) {
      const iotbl* io = slotOf(ctx, x);
      struct stat st {};
      if (io && io->fd > 0 && ::fstat(io->fd, &st) == 0 && st.st_nlink == 0) return x->qpath;
    }
  }
  return nullptr;
}

int bkioFileInBlocks(dsmContext*, const char* path, int64_t* blocks, int shift) {
  struct stat st {};
  if (!path || !blocks || shift < 0 || shift > 62 || ::stat(path, &st) != 0) return -1;
  *blocks = static_cast<int64_t>(st.st_size) >> shift;
  return 0;
}

int bkioIsLocalFile(dsmContext* ctx, const char* path) {
  dbcontext* e = bkDb(ctx);
  if (e && e->znfs) return 1;
  if (std::strlen(path) > kLocalTestPathMax) {
    bkMsgn(ctx, kMsgPathTooLong, {path});
    return -1;
  }
  struct statfs fs {};
  if (::statfs(path, &fs) != 0) {
    std::string dir = path;
    const size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
    if (::statfs(dir.c_str(), &fs) != 0) {
      const int err = errno;
      bkMsgn(ctx, kMsgFsUnknown, {path, dir, err});
      return -1;
    }
  }
  return static_cast<long>(fs.f_type) == kNfsMagic ? 0 : 1;
}

int bkReadAmount(dsmContext* ctx, const char* path, int fd, int64_t offset, size_t size,
                 void* buffer) {
  size_t got = 0;
  int err = 0;
  if (dbut_utReadFromFile(fd, offset, buffer, size, &got, &err) != 0) {
    bkMsgn(ctx, kMsgReadAmount, {path, msgReadError(err)});
    return -1;
  }
  return 0;
}

int bkWriteAmount(dsmContext*, const char*, int fd, int64_t offset, size_t size,
                  const void* buffer) {
  size_t put = 0;
  int err = 0;
  return dbut_utWriteToFile(fd, offset, buffer, size, &put, &err) == 0 ? 0 : -1;
}

void bkClose(dsmContext* ctx) {
  bkdwClose(ctx);
  dbcontext* e = bkDb(ctx);
  if (!e || !e->pbkiotbl) return;
  bkIoTableArray* a = e->pbkiotbl;
  for (uint32_t i = 0; i < a->capacity; ++i) {
    if (!a->slots[i]) continue;
    bkioClose(ctx, a->slots[i], 0);
    std::free(a->slots[i]);
  }
  std::free(a->slots);
  std::free(a);
  e->pbkiotbl = nullptr;
}

// The tables stay, closed: an extent whose table were dropped would be
// opened again on its next use, by a path the caller may be renaming.
void bkCloseAI(dsmContext* ctx) {
  dbcontext* e = bkDb(ctx);
  if (!e || !e->pbkAreas) return;
  for (int32_t a = DSMAREA_TYPE_AI; a <= e->pbkAreas->highest; ++a) {
    bkExtentDesc* x = nullptr;
    bkAreaDesc* d = nullptr;
    if (bkAreaFtblGet(ctx, a, &x, &d) != 0 || d->areaType != DSMAREA_TYPE_AI) continue;
    for (uint32_t i = 0; i < d->numExtents; ++i, x = bkxtnNextExtent(x)) {
      if (iotbl* io = slotOf(ctx, x)) {
        bkioClose(ctx, io, 0);
        std::memset(io->path, 0, sizeof io->path);
      }
    }
  }
}

void bkverify() {}

// ---- forced-crash hooks ---------------------------------------------------------

void bkCrashTry(dsmContext* ctx, const char* routine, const char* path) {
  bkCrashEntry* c = bkCrashEntryOf(ctx);
  if (!c || c->mode <= 0) return;
  ++c->tries;
  if (c->mode == 1) {
    c->seed = static_cast<int32_t>(static_cast<uint32_t>(c->seed) * 1103515245u + 12345u);
    const int r = (static_cast<uint32_t>(c->seed) >> 16) & 0x7fff;
    if (r < 32726.0 * c->probability) {
      bkMsgd(ctx, "%Bgoing down seed = %l ntries = %l caller = %s\n", {c->seed, c->tries, routine});
      crash(ctx);
    }
    return;
  }
  if (c->tries < c->mode) return;
  if (c->tries > c->mode) bkMsgd(ctx, "%LCrash greater than ntries\n");
  bkMsgd(ctx, "%BForced crash before %s file %s %l\n", {routine, path ? path : "", c->tries});
  crash(ctx);
}

void bkCrashTm(dsmContext* ctx) {
  bkCrashEntry* c = bkCrashEntryOf(ctx);
  if (!c || c->mode >= 0) return;
  --c->tries;
  if (c->tries != c->mode) return;
  // The transaction's notes reach the log first, so that the crash leaves
  // what a real one at this point would: a transaction to back out.
  rlbiflsh(ctx, -1);
  bkMsgd(ctx, "%BForced crash before end of transaction %d\n", {-c->mode});
  crash(ctx);
}

void bkBackoutExit(dsmContext* ctx, const char* routine, int pid) {
  bkCrashEntry* c = bkCrashEntryOf(ctx);
  if (!c || c->backout != 1) return;
  bkMsgd(ctx, "%LForced exit before %s for pid %i\n", {routine, pid});
  bkCrashExit(0);
  utCoverageDump();
  std::_Exit(0);
}

}  // namespace dak
