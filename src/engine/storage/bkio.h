// Extent file I/O: the per-process I/O table of every open extent (`iotbl`),
// the replaceable function table its slots are filled from
// (`bkioFunctions`), whole-block positioned transfers with their retry rule
// and error classification, flushes of data extents, and the forced-crash
// test hooks on the write paths.
//
// An extent may have two descriptors: the buffered one and a synchronous
// one opened with O_DSYNC (the "unbuffered" descriptor). With direct I/O on
// every slot takes the synchronous functions. Every transfer and every
// flush goes through the slots and `bkioFunctions`, so a test can replace
// them to inject faults or stop the process at a write.
#pragma once

#include <climits>
#include <cstdint>
#include <string>
#include <sys/types.h>

#include "engine/storage/bkarea.h"

namespace dak {

struct dsmContext;
struct iotbl;
struct bktbl;

// A transfer function: moves count << shift bytes at byte offset
// blockOffset << shift; adds 1 to its counter when the whole amount moved;
// returns whole blocks moved (bytes >> shift) or -1.
using bkioXfer = int (*)(dsmContext* ctx, iotbl* io, bkIoCounters* counters,
                         int64_t blockOffset, void* buffer, int count, int shift);
// The open function (the open slot): 0 or a negative open code.
using bkioOpenFn = int (*)(dsmContext* ctx, iotbl* io, int reserved, int openFlags,
                           const char* path, int osFlags, int mode);
// Flush of a descriptor's data to disk: 0 or -1 (errno set).
using bkioSyncFn = int (*)(int fd);
// Starts writing a descriptor's dirty data back without waiting for it:
// 0 or -1. It makes nothing durable; a later flush still must.
using bkioWritebackFn = int (*)(int fd);
// Removes a name (the lock file's at the close): 0, or -1 with errno.
using bkioUnlinkFn = int (*)(const char* path);

struct bkioFuncTable {
  bkioXfer writeBuffered;
  bkioXfer readBuffered;
  bkioXfer writeUnBuffered;
  bkioXfer readUnBuffered;
  bkioOpenFn open;
  bkioSyncFn sync;  // fdatasync; here so that flushes can be failed too
  bkioWritebackFn writeback;
  bkioUnlinkFn unlink;  // here so that a removal can be failed too
};

// The process-wide table new iotbls are filled from. Tests may replace
// entries and put them back with bkioFunctionsReset.
extern bkioFuncTable bkioFunctions;
void bkioFunctionsReset();

int bkioWriteBuffered(dsmContext*, iotbl*, bkIoCounters*, int64_t, void*, int, int);
int bkioReadBuffered(dsmContext*, iotbl*, bkIoCounters*, int64_t, void*, int, int);
int bkioWriteUnBuffered(dsmContext*, iotbl*, bkIoCounters*, int64_t, void*, int, int);
int bkioReadUnBuffered(dsmContext*, iotbl*, bkIoCounters*, int64_t, void*, int, int);
int bkioOpenUNIX(dsmContext* ctx, iotbl* io, int reserved, int openFlags, const char* path,
                 int osFlags, int mode);

// The longest path a table holds: the longest the system opens (PATH_MAX
// with its NUL). The path is read whole by the "already open" check, the
// messages and the crash point, so a longer one is refused, never cut.
inline constexpr int BKIO_PATH_MAX = PATH_MAX - 1;

struct iotbl {
  char path[BKIO_PATH_MAX + 1];
  int32_t fd;    // buffered descriptor (-1: none; 0 is a descriptor)
  int32_t ufd;   // unbuffered (synchronous) descriptor
  bkioXfer writeBuffered;
  bkioXfer readBuffered;
  bkioXfer writeUnBuffered;
  bkioXfer readUnBuffered;
  bkioOpenFn open;
  // Writes through a descriptor without O_DSYNC since its last flush; a
  // new table starts at 1, since what an earlier process left in the
  // system's cache is unknown. bkioAreaSync flushes only tables above 0.
  uint32_t unsynced;
};

// The process's I/O-table array (engine context).
struct bkIoTableArray {
  uint32_t inUse;
  uint32_t capacity;
  iotbl** slots;
};

// Open flags (the engine's own bits).
inline constexpr int BKIO_OPEN_REPORT = 0x01;      // message 43, descriptors cleared
inline constexpr int BKIO_OPEN_BUFFERED = 0x10;
inline constexpr int BKIO_OPEN_UNBUFFERED = 0x40;  // O_DSYNC
inline constexpr int BKIO_OPEN_LARGE = 0x80;

// Open results.
inline constexpr int BKIO_OPEN_NOENT = -2;
inline constexpr int BKIO_OPEN_MFILE = -3;
inline constexpr int BKIO_OPEN_ACCES = -4;
inline constexpr int BKIO_OPEN_EXIST = -5;
inline constexpr int BKIO_OPEN_NOTABLE = -6;

// Save kinds (bkioSaveFd).
inline constexpr int BKIO_SAVE_BOTH = 1;       // both := fd, unbuffered slots buffered
inline constexpr int BKIO_SAVE_BUFFERED = 2;
inline constexpr int BKIO_SAVE_UNBUFFERED = 4; // both := fd, all slots unbuffered
inline constexpr int BKIO_SAVE_UNBUF_SLOTS = 5;

// Transfer flags (bkioRead, bkioWrite).
inline constexpr int BKIO_BUFFERED = 1;
inline constexpr int BKIO_UNBUFFERED = 2;

inline constexpr int BKIO_ATTEMPTS = 25;

// Makes the array if needed, grows it, fills `count` slots from `index` (0:
// append; one table takes the first slot a dropped table left empty) with
// new tables; the first slot index, 0 when out of memory.
uint32_t bkInitIoTable(dsmContext* ctx, uint32_t count, uint32_t index);
// A new table in the data model's initial state; null when out of memory.
iotbl* bkioGetIoTable(dsmContext* ctx);
// A path longer than BKIO_PATH_MAX is refused before anything opens:
// message 43 with ENAMETOOLONG, errno so, -1, the table as it was.
int bkioOpen(dsmContext* ctx, iotbl* io, int reserved, int openFlags, const char* path,
             int osFlags, int mode);
// Whether a failed bkioOpen (result `rc`, errno `err` right after it) has
// already given message 43 itself: the open slot says it with open flag
// 0x01, and for every error number but the four it returns as results of
// their own (-2 to -5). A caller that reports the failure says it only
// when this is false, so one failed open is one message.
bool bkioOpenFailureSaid(int rc, int openFlags, int err);
void bkioSaveFd(dsmContext* ctx, iotbl* io, const char* path, int fd, int kind);
// kind 1: buffered descriptor, 4: unbuffered; -1 when none or other kind.
int bkioGetFd(dsmContext* ctx, iotbl* io, int kind);
void bkioClose(dsmContext* ctx, iotbl* io, int flags);
// Gives an extent's table back: its descriptors closed, the table freed,
// its slot of the array empty for the next table made (bkInitIoTable), the
// extent without a slot. An extent or area whose descriptor goes away must
// give its tables back first, or every removal keeps its files open and
// the array grows with each extent made after it.
void bkioDropSlot(dsmContext* ctx, bkExtentDesc* ext);
// The same for every extent of an area.
void bkioDropAreaSlots(dsmContext* ctx, bkAreaDesc* area);
void bkioFreeIotbl(dsmContext* ctx, iotbl* io);
void bkioCopyBufferedToUnbuffered(dsmContext* ctx, iotbl* io);
void bkioUpdateCounters(bkIoCounters* into, const bkIoCounters* from);

// Whole-block transfers with up to 25 attempts: blocks moved or -1; short
// of `count`, errno holds the last attempt's reason.
int bkioRead(dsmContext* ctx, iotbl* io, bkIoCounters* counters, int64_t blockOffset,
             void* buffer, int count, int shift, int flags);
int bkioWrite(dsmContext* ctx, iotbl* io, bkIoCounters* counters, int64_t blockOffset,
              void* buffer, int count, int shift, int flags);
// One buffered read attempt through the table's slot, without retries or
// reports: the blocks moved, or -1. For reads that are only a hint, whose
// caller reads again with bkioRead on a short answer.
int bkioReadOnce(dsmContext* ctx, iotbl* io, bkIoCounters* counters, int64_t blockOffset,
                 void* buffer, int count, int shift);
// Reports a failed transfer; 0 retry, -1 give up.
int bkioOSerror(dsmContext* ctx, const char* routine, const char* operation, int err, int fd,
                int64_t bytes, int64_t blockOffset, iotbl* io);

// Opens an extent into its slot by its open mode: 0 or -1.
int bkOpenOneFile(dsmContext* ctx, bkExtentDesc* ext, int osFlags);
// The extent's table, made and opened on first use; null after message 12541.
iotbl* bkIOTableGet(dsmContext* ctx, bkExtentDesc* ext, const char* routine);
// The same for the extent a buffer was addressed to (bkaddr): 0, or the
// open result after message 12541 (-1 when the buffer names no extent).
int bkExtentOpenNew(dsmContext* ctx, bktbl* buf);
// Flushes (fdatasync) every data extent, the control area's included,
// written since its last flush;
// 0 or -1.
[[nodiscard]] int bkioSync(dsmContext* ctx);
// The path of the first open extent (the structure file's included) whose
// file no longer has a name, removed while the database was open: what
// was written to it is lost. nullptr when every file still has one.
const char* bkioRemovedFile(dsmContext* ctx);
int bkioAreaSync(dsmContext* ctx, int32_t area);
// Flushes one table's buffered descriptor through the I/O table's sync slot
// when something was written since its last flush (io->unsynced): 0, or -1
// with errno set. A failed flush leaves the table marked.
[[nodiscard]] int bkioSyncTable(iotbl* io);
// Flushes the folder holding `path` ("." for a bare name), so that a name
// made or removed there survives a power loss: through the I/O table's
// sync slot, which the crash model and the tests replace (the runtime's
// utSyncFolderOf is not). 0, or -1 with errno set.
[[nodiscard]] int bkioSyncFolderOf(const std::string& path);
// Asks the system to start writing back what was written through the
// table's buffered descriptor, so that a flush later waits less. A hint:
// a failure is ignored, and the table stays marked for its flush.
void bkioStartWriteback(iotbl* io);
// File size >> shift: 0, or -1 when the file cannot be examined (or the
// shift is not 0 to 62).
int bkioFileInBlocks(dsmContext* ctx, const char* path, int64_t* blocks, int shift);
// 1 local, 0 on a network file system, negative on error.
int bkioIsLocalFile(dsmContext* ctx, const char* path);
// One whole positioned transfer without retry: 0 or -1 (a failed read
// reports message 3543).
int bkReadAmount(dsmContext* ctx, const char* path, int fd, int64_t offset, size_t size,
                 void* buffer);
int bkWriteAmount(dsmContext* ctx, const char* path, int fd, int64_t offset, size_t size,
                  const void* buffer);
// Closes and forgets every table.
void bkClose(dsmContext* ctx);
void bkCloseAI(dsmContext* ctx);
void bkverify();

// ---- forced-crash test hooks ------------------------------------------------

// One record per user slot; the environment open fills them (only when
// BKCRASHNUMBER holds the access code).
struct bkCrashEntry {
  int32_t seed;
  int32_t tries;
  float probability;
  int32_t mode;      // 1 random, above 1 crash at that try, negative: transactions
  int32_t backout;   // 1: exit before backing a transaction out
};
static_assert(sizeof(bkCrashEntry) == 20);
static_assert(sizeof(float) == 4);

// The first and third words of a new record.
inline constexpr int32_t BKCRASH_SEED = 123456789;
inline constexpr float BKCRASH_PROBABILITY = 0.1f;

// Whether BKCRASHNUMBER holds the access code (the crash tests' switch).
bool bkCrashTestsOn();

inline constexpr uint32_t BKCRASH_ACCESS_CODE = 2718604429u;

// The calling user's record (user 0 without a slot), or null when the
// crash tests are off or the table has no row for the user.
bkCrashEntry* bkCrashEntryOf(dsmContext* ctx);

// Nothing unless BKCRASHNUMBER holds the access code and the context has a
// crash-test record for the calling user. A crash sets the shared shutdown
// state to 2 and exits with status 0.
void bkCrashTry(dsmContext* ctx, const char* routine, const char* path);
void bkCrashTm(dsmContext* ctx);
void bkBackoutExit(dsmContext* ctx, const char* routine, int pid);

// The process exit of the crash hooks (tests replace it).
extern void (*bkCrashExit)(int status);

}  // namespace dak
