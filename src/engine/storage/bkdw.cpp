// The double-write file: see bkdw.h for why, bkdw_format.h for the bytes.
//
// Order of a protected write: the entry (and the header) written, the file
// flushed, then the block written in place. Entries are overwritten only
// after a flush of every data file (at the ring's wrap), so the newest entry
// of a block whose write in place may not be on disk is always in the file
// whole. The wrap spends every entry before it, and the header says so
// (its pass start, flushed before any entry is overwritten): a pass shorter
// than the one before leaves that one's last entries behind it, and one of
// them may be a block's only entry left, older than what the block holds
// since. The restore writes every sound entry of the current pass back,
// oldest first: the newest image of each block is what was last written of
// it, or was about to be.
// An entry whose own write was cut short fails its CRC and is passed over;
// its block had not been touched, since the write in place waits for the
// flush.
//
// Blocks written around the pool (the master block without a pool, an
// area's object block at its open) first settle the file: the data files
// flushed and the file emptied, so that it never holds an image older than
// what such a write put on disk.
#include "engine/storage/bkdw.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <new>
#include <unordered_map>
#include <vector>

#include "engine/env/dbenv.h"
#include "engine/storage/bkblock.h"
#include "engine/storage/bkctx.h"
#include "engine/storage/bkdw_format.h"
#include "engine/storage/bkio.h"
#include "engine/storage/bkmsg.h"
#include "engine/storage/exthdr_format.h"
#include "runtime/byteorder.h"
#include "runtime/checksum.h"

namespace dak {

constexpr int kMsgRestored = 17720;
constexpr int kMsgNotOurs = 17721;
constexpr int kMsgDwFailed = 17722;
constexpr int kMsgOtherSession = 17723;
constexpr int kMsgPastTheEnd = 17920;
constexpr int kMsgNoRoom = 17724;
constexpr int kMsgLeavesFolder = 17901;
constexpr int kMsgNameTooLong = 17969;
constexpr int kMsgSharedName = 17863;

struct bkdwState {
  std::string path;
  iotbl* io = nullptr;
  int64_t head = BKDW_HEADER_SIZE;
  uint64_t seq = 1;
  uint64_t passStart = 1;  // the first sequence since the last wrap
  bool written = false;  // entries since the file was last emptied
  bool noRoom = false;   // no room for the file: blocks go in place unprotected
  bool sessionKnown = false;
  uint8_t session[BKDW_SESSION_SIZE] = {};
  bool locked = false;   // the file's lock, shared road
  // A write in place begun and not finished whole (failed, short, or cut
  // short by the process's end): its block may be torn, and only the file
  // mends it, so the file outlives this process.
  bool inFlight = false;
  bool torn = false;
  std::vector<uint8_t> scratch;
  // The batch: its entries as written, and where each buffer's image lies.
  std::vector<uint8_t> batch;
  std::unordered_map<const bktbl*, size_t> staged;
};

// The folder of a path ("." for a bare name).
static std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "" : path.substr(0, slash);
}

// The name an entry records for an extent: relative to the database's
// folder ("./NAME", as the structure file records it) when the extent lies
// there, so that the file of a database whose folder was copied names the
// copy's extents, never the original's; else its whole path. Either is
// taken without "." and ".." steps (an extent path the structure file
// gives as "./../x" lies outside the folder), so that no entry written
// here passes through a parent folder and the restore can refuse one that
// does.
std::string bkdwRecordedName(const std::string& dwPath, const char* qpath) {
  std::string path = qpath;
  // Most extent paths are whole and plain already: only others are
  // rewritten, since every block write records one.
  if (path.empty() || path[0] != '/' || path.find("/.") != std::string::npos || path.find("//") != std::string::npos) {
    std::error_code ec;
    const std::filesystem::path whole = std::filesystem::absolute(path, ec);
    if (!ec) path = whole.lexically_normal().string();
  }
  const std::string folder = folderOf(dwPath) + "/";
  if (path.compare(0, folder.size(), folder) == 0) return "./" + path.substr(folder.size());
  return path;
}

// True when a recorded name passes through a parent folder: no entry
// written here does, and "./../x" would reach a file beside the database's
// folder, such as the original of a copied folder, whose extents carry the
// same dates.
bool bkdwNameLeavesFolder(const std::string& recorded) {
  for (size_t at = 0; at <= recorded.size();) {
    const size_t end = std::min(recorded.find('/', at), recorded.size());
    if (recorded.compare(at, end - at, "..") == 0 && end - at == 2) return true;
    at = end + 1;
  }
  return false;
}

// The file an entry's recorded name means for the database at `base`.
std::string bkdwResolvedName(const std::string& base, const std::string& recorded) {
  if (recorded.rfind("./", 0) == 0) return folderOf(base) + recorded.substr(1);
  return recorded;
}

namespace {

// Whether an entry holds `recorded` whole: a cut name is another file's,
// or none, and the restore would write the images there.
bool nameFits(const std::string& recorded) { return recorded.size() < BKDW_PATH_FIELD; }

uint32_t entryCrc(const uint8_t* entry, int32_t length) {
  // Every block a checkpoint writes in place is summed here first: the
  // carry-less form of the same CRC takes about a quarter of the time
  // of zlib's tables.
  const uint32_t c = crc32Zlib(0, entry, BKDW_OFF_CRC);
  return crc32Zlib(c, entry + BKDW_OFF_SESSION, BKDW_ENTRY_HEAD - BKDW_OFF_SESSION + size_t(length));
}

bool validLength(int64_t n) {
  return n >= BKDW_MIN_IMAGE && n <= BKDW_MAX_IMAGE && (n & (n - 1)) == 0;
}

int shiftOf(int32_t length) {
  int s = 0;
  while ((int32_t{1} << s) < length) ++s;
  return s;
}

// Appends an entry (sequence and CRC filled when written) to `out`.
void appendEntry(std::vector<uint8_t>& out, const uint8_t* session, const char* path, int64_t offset,
                 const uint8_t* image, int32_t length) {
  const size_t at = out.size();
  // The head zeroed, the image copied in once, then the tail's padding
  // zeroed: no zero fill of the image's room first.
  out.resize(at + BKDW_ENTRY_HEAD, 0);
  out.insert(out.end(), image, image + length);
  out.resize(at + size_t(bkdwEntrySize(length)), 0);
  uint8_t* e = out.data() + at;
  std::memcpy(e + BKDW_OFF_MAGIC, BKDW_ENTRY_MAGIC, 4);
  sct(e + BKDW_OFF_VERSION, BKDW_VERSION);
  const size_t n = std::min(std::strlen(path), BKDW_PATH_FIELD - 1);
  sct(e + BKDW_OFF_PATHLEN, int32_t(n));
  slng64(e + BKDW_OFF_OFFSET, offset);
  slng(e + BKDW_OFF_LENGTH, length);
  std::memcpy(e + BKDW_OFF_SESSION, session, BKDW_SESSION_SIZE);
  std::memcpy(e + BKDW_OFF_PATH, path, n);
}

dbcontext* armedDb(dsmContext* ctx) {
  dbcontext* e = bkDb(ctx);
  // A database being made, rebuilt or copied into is refused until the run
  // that writes it has flushed it whole: nothing of it needs mending.
  if (!e || e->dbCode != 1 || e->readOnly || e->creating || e->rebuilding || e->copyTarget || !e->pdbname)
    return nullptr;
  return e;
}

bool sharedRoad(dsmContext* ctx) {
  dbcontext* e = bkDb(ctx);
  return e && !e->shmemFlag;
}

[[noreturn]] void dwFatal(dsmContext* ctx, const std::string& path, const char* what, int err) {
  bkSetAbnormalShutdown(ctx);
  bkFatalMsgn(ctx, kMsgDwFailed, {path, what, err});
}

iotbl* openTable(dsmContext* ctx, const std::string& path, int osFlags) {
  iotbl* io = bkioGetIoTable(ctx);
  if (!io) return nullptr;
  if (bkioOpen(ctx, io, 0, BKIO_OPEN_BUFFERED, path.c_str(), osFlags, 0660) != 0 || io->fd < 0) {
    const int err = errno;
    bkioFreeIotbl(ctx, io);
    std::free(io);
    errno = err;
    return nullptr;
  }
  return io;
}

// The file behind an open descriptor is this database's own double-write
// file only when it is a regular file with no other name: a hard link put
// at the name in a folder others may write to would otherwise have its
// bytes read as images, written over, emptied and its name removed. Asked
// of the descriptor, so that no other file can take the name between.
bool singleNamedFile(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
}

void closeTable(dsmContext* ctx, iotbl*& io) {
  if (!io) return;
  bkioClose(ctx, io, 0);
  std::free(io);
  io = nullptr;
}

// A full disk or quota: a database that worked must go on working, as it
// did before the file existed. Its blocks are then written in place
// unprotected, and the administrator is told once.
bool noRoom(int err) { return err == ENOSPC || err == EDQUOT || err == EFBIG; }

// The process's state of the armed database, made on first use; nullptr
// when the database is not armed or the state cannot be allocated (*err
// ENOMEM).
bkdwState* stateAllocated(dsmContext* ctx, int* err) {
  dbcontext* e = armedDb(ctx);
  if (!e) return nullptr;
  if (!e->pdw) {
    // No exception leaves the engine.
    try {
      e->pdw = new bkdwState;
      e->pdw->path = bkdwPath(dbBasePath(e->pdbname));
    } catch (const std::bad_alloc&) {
      delete e->pdw;
      e->pdw = nullptr;
      *err = ENOMEM;
      return nullptr;
    }
  }
  return e->pdw;
}

// Opens (makes) the file when it is not open: 0, or -1 with what failed and
// its errno. A file this call made but could not make durable in its
// folder is removed again.
int openFile(dsmContext* ctx, bkdwState* st, const char** what, int* err) {
  if (st->noRoom || st->io) return 0;
  struct stat before {};
  const bool existed = ::stat(st->path.c_str(), &before) == 0;
  st->io = openTable(ctx, st->path, O_RDWR | O_CREAT | O_NOFOLLOW);
  if (!st->io && noRoom(errno)) {
    st->noRoom = true;
    bkMsgn(ctx, kMsgNoRoom, {st->path, errno});
    return 0;
  }
  if (!st->io) {
    *what = "open";
    *err = errno;
    return -1;
  }
  if (!singleNamedFile(st->io->fd)) {
    closeTable(ctx, st->io);
    bkMsgn(ctx, kMsgSharedName, {st->path});
    *what = "open";
    *err = EEXIST;
    return -1;
  }
  if (!existed && bkioSyncFolderOf(st->path) != 0) {
    *what = "flush of its directory";
    *err = errno;
    closeTable(ctx, st->io);
    ::unlink(st->path.c_str());
    return -1;
  }
  st->head = BKDW_HEADER_SIZE;
  st->seq = 1;
  return 0;
}

bkdwState* stateOf(dsmContext* ctx) {
  int err = 0;
  bkdwState* st = stateAllocated(ctx, &err);
  if (!st) {
    if (err != 0) dwFatal(ctx, bkdwPath(dbBasePath(bkDb(ctx)->pdbname)), "memory", err);
    return nullptr;
  }
  const char* what = nullptr;
  if (openFile(ctx, st, &what, &err) != 0) dwFatal(ctx, st->path, what, err);
  return st->noRoom ? nullptr : st;
}

void lockFile(bkdwState* st, bool shared) {
  if (!shared || st->locked) return;
  // A file system without locks leaves the writers of a shared database
  // unordered here, as it leaves their lock file; the entries still carry
  // their own order.
  while (::flock(st->io->fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  st->locked = true;
}

void unlockFile(bkdwState* st) {
  if (!st->locked) return;
  (void)::flock(st->io->fd, LOCK_UN);
  st->locked = false;
}

// On the shared road the ring's place is the file's: another process may
// have written since.
void readHeader(dsmContext* ctx, bkdwState* st) {
  uint8_t h[BKDW_HEADER_SIZE] = {};
  if (bkioReadOnce(ctx, st->io, nullptr, 0, h, 1, BKDW_UNIT_SHIFT) == 1 &&
      std::memcmp(h, BKDW_HEADER_MAGIC, 4) == 0) {
    const int64_t head = xlng64(h + BKDW_HDR_OFF_HEAD);
    const int64_t seq = xlng64(h + BKDW_HDR_OFF_SEQ);
    const int64_t pass = xlng64(h + BKDW_HDR_OFF_PASS);
    if (head >= BKDW_HEADER_SIZE && head <= BKDW_CAPACITY && head % BKDW_UNIT == 0 && seq > 0) {
      st->head = head;
      st->seq = uint64_t(seq);
      st->passStart = pass > 0 && pass <= seq ? uint64_t(pass) : 1;
      return;
    }
  }
  st->head = BKDW_HEADER_SIZE;
  st->seq = 1;
  st->passStart = 1;
}

// Every data file flushed: on the shared road each file whatever this
// process wrote, since the entries being overwritten may be another's.
int syncData(dsmContext* ctx, bool shared) {
  dbcontext* e = bkDb(ctx);
  if (shared && e && e->pbkiotbl)
    for (uint32_t i = 0; i < e->pbkiotbl->inUse; ++i)
      if (iotbl* io = e->pbkiotbl->slots[i]; io && io != (e->pdw ? e->pdw->io : nullptr)) io->unsynced = 1;
  return bkioSync(ctx);
}

int settle(dsmContext* ctx, bkdwState* st, bool shared);

// The header as the writer's state gives it, with the head `head`.
void headerBytes(const bkdwState* st, int64_t head, uint8_t (&h)[BKDW_HEADER_SIZE]) {
  std::memset(h, 0, sizeof h);
  std::memcpy(h, BKDW_HEADER_MAGIC, 4);
  sct(h + 4, BKDW_VERSION);
  slng64(h + BKDW_HDR_OFF_HEAD, head);
  slng64(h + BKDW_HDR_OFF_SEQ, int64_t(st->seq));
  slng64(h + BKDW_HDR_OFF_PASS, int64_t(st->passStart));
}

// A failed write of the file: with no room for it, the file is emptied and
// the writes go on unprotected (17724); anything else ends the process.
void writeFailed(dsmContext* ctx, bkdwState* st, bool shared, int err) {
  if (!noRoom(err)) dwFatal(ctx, st->path, "write", err);
  st->written = true;
  if (settle(ctx, st, shared) != 0) dwFatal(ctx, st->path, "emptying", errno);
  st->noRoom = true;
  bkMsgn(ctx, kMsgNoRoom, {st->path, err});
}

// Writes the entries in `bytes` (count of them) at the ring's head, then the
// header, and flushes the file. The entries' sequences and CRCs are filled
// here. False when there is no room for them: the file is emptied (the
// data flushed first, since its older entries would not know the writes
// that follow) and the writes go on unprotected.
bool writeEntries(dsmContext* ctx, bkdwState* st, std::vector<uint8_t>& bytes, bool shared) {
  if (shared) readHeader(ctx, st);
  const int64_t size = int64_t(bytes.size());
  if (st->head + size > BKDW_CAPACITY) {
    // The entries about to be overwritten must be on disk in place first,
    // and the file must say they are spent before any of them is
    // overwritten: those this pass will not reach stay behind it.
    if (syncData(ctx, shared) != 0) dwFatal(ctx, st->path, "flush of the data files", errno);
    st->head = BKDW_HEADER_SIZE;
    st->passStart = st->seq;
    // A batch staged before the wrap has its entries spent with the rest:
    // its writes in place still to come take entries of their own.
    st->staged.clear();
    uint8_t w[BKDW_HEADER_SIZE];
    headerBytes(st, st->head, w);
    bkCrashTry(ctx, "bkdwWrap", st->path.c_str());
    if (bkioWrite(ctx, st->io, nullptr, 0, w, 1, BKDW_UNIT_SHIFT, BKIO_BUFFERED) != 1) {
      writeFailed(ctx, st, shared, errno);
      return false;
    }
    st->io->unsynced = 1;
    if (bkioSyncTable(st->io) != 0) dwFatal(ctx, st->path, "flush", errno);
  }
  for (size_t at = 0; at < bytes.size();) {
    uint8_t* e = bytes.data() + at;
    const int32_t length = xlng(e + BKDW_OFF_LENGTH);
    slng64(e + BKDW_OFF_SEQ, int64_t(st->seq++));
    slng(e + BKDW_OFF_CRC, int32_t(entryCrc(e, length)));
    at += size_t(bkdwEntrySize(length));
  }
  uint8_t h[BKDW_HEADER_SIZE];
  headerBytes(st, st->head + size, h);
  bkCrashTry(ctx, "bkdwWrite", st->path.c_str());
  const int count = int(size >> BKDW_UNIT_SHIFT);
  if (bkioWrite(ctx, st->io, nullptr, st->head >> BKDW_UNIT_SHIFT, bytes.data(), count, BKDW_UNIT_SHIFT,
                BKIO_BUFFERED) != count ||
      bkioWrite(ctx, st->io, nullptr, 0, h, 1, BKDW_UNIT_SHIFT, BKIO_BUFFERED) != 1) {
    writeFailed(ctx, st, shared, errno);
    return false;
  }
  bkCrashTry(ctx, "bkdwSync", st->path.c_str());
  st->io->unsynced = 1;
  if (bkioSyncTable(st->io) != 0) dwFatal(ctx, st->path, "flush", errno);
  st->head += size;
  st->written = true;
  return true;
}

// The length of the image a buffer's write puts on disk, false when its
// extent has none a double-write entry can hold.
bool imageLength(dsmContext* ctx, bktbl* b, int32_t* length) {
  if (!b->bt_qftbl) bkaddr(ctx, b);
  bkExtentDesc* x = b->bt_qftbl;
  if (!x || !x->qpath) return false;
  *length = int32_t(1) << x->blockShift;
  return validLength(*length);
}

// The image a buffer's write puts on disk: a Type II block's checksum is
// set as bkWrite sets it.
bool imageOf(dsmContext* ctx, bktbl* b, int32_t* length) {
  if (!imageLength(ctx, b, length)) return false;
  bkAreaDesc* area = nullptr;
  if (bkAreaFtblGet(ctx, b->bt_area, nullptr, &area) == 0 && area && bkAreaSummed(ctx, area))
    bkSetChecksum(b->bt_pblk, *length);
  return true;
}

// Empties the file: the data files flushed first. 0 or -1.
int settle(dsmContext* ctx, bkdwState* st, bool shared) {
  if (!st->io) return 0;
  lockFile(st, shared);
  int rc = 0;
  if (st->written || shared) {
    if (syncData(ctx, shared) != 0) {
      rc = -1;
    } else {
      bkCrashTry(ctx, "bkdwSettle", st->path.c_str());
      if (::ftruncate(st->io->fd, 0) != 0 || bkioFunctions.sync(st->io->fd) != 0) rc = -1;
    }
  }
  if (rc == 0) {
    st->written = false;
    st->sessionKnown = false;
    st->head = BKDW_HEADER_SIZE;
    st->seq = 1;
    st->passStart = 1;
  }
  unlockFile(st);
  return rc;
}

// The first 512 bytes of a file as an extent header, or false when they
// cannot be read or are no header of a structure file or data extent.
bool extentHeader(dsmContext* ctx, iotbl* io, EXTHDR* h) {
  uint8_t b[512] = {};
  if (!io || bkioReadOnce(ctx, io, nullptr, 0, b, 1, 9) != 1) return false;
  std::memcpy(h, b, sizeof *h);
  return h->extentType == DBMSTR || h->extentType == DBMDB;
}

// The structure file's header: its creation dates tell this database's
// extents, its last-open dates which session of it the files show.
bool structureHeader(dsmContext* ctx, const std::string& base, EXTHDR* h) {
  iotbl* io = openTable(ctx, base + ".db", O_RDONLY);
  const bool ok = extentHeader(ctx, io, h);
  closeTable(ctx, io);
  return ok;
}

}  // namespace

std::string bkdwPath(const std::string& base) { return base + ".dw"; }

std::vector<bkdwEntry> bkdwScan(const std::vector<uint8_t>& f) {
  std::vector<bkdwEntry> out;
  // The pass start of a sound header. A header that is not sound was never
  // flushed (each batch's flush covers its header), so nothing was written
  // in place since the file was made or emptied: every entry is at worst
  // one about to be written, and all of them count.
  uint64_t passStart = 0;
  if (f.size() >= size_t(BKDW_HEADER_SIZE) && std::memcmp(f.data(), BKDW_HEADER_MAGIC, 4) == 0 &&
      xct(f.data() + 4) == BKDW_VERSION) {
    const uint64_t seq = uint64_t(xlng64(f.data() + BKDW_HDR_OFF_SEQ));
    const uint64_t pass = uint64_t(xlng64(f.data() + BKDW_HDR_OFF_PASS));
    if (pass <= seq) passStart = pass;
  }
  for (size_t at = size_t(BKDW_HEADER_SIZE); at + BKDW_ENTRY_HEAD <= f.size();) {
    const uint8_t* e = f.data() + at;
    const int32_t length = xlng(e + BKDW_OFF_LENGTH);
    const int32_t pathLen = xct(e + BKDW_OFF_PATHLEN);
    if (std::memcmp(e, BKDW_ENTRY_MAGIC, 4) != 0 || xct(e + BKDW_OFF_VERSION) != BKDW_VERSION ||
        !validLength(length) || pathLen < 1 || pathLen >= int32_t(BKDW_PATH_FIELD) ||
        at + size_t(bkdwEntrySize(length)) > f.size() ||
        uint32_t(xlng(e + BKDW_OFF_CRC)) != entryCrc(e, length)) {
      at += size_t(BKDW_UNIT);
      continue;
    }
    bkdwEntry x;
    x.seq = uint64_t(xlng64(e + BKDW_OFF_SEQ));
    std::memcpy(x.session, e + BKDW_OFF_SESSION, BKDW_SESSION_SIZE);
    x.path.assign(reinterpret_cast<const char*>(e + BKDW_OFF_PATH), size_t(pathLen));
    x.offset = xlng64(e + BKDW_OFF_OFFSET);
    x.length = length;
    x.at = at + BKDW_ENTRY_HEAD;
    if (x.path.find('\0') == std::string::npos && x.seq >= passStart) out.push_back(std::move(x));
    at += size_t(bkdwEntrySize(length));
  }
  std::stable_sort(out.begin(), out.end(), [](const bkdwEntry& a, const bkdwEntry& b) { return a.seq < b.seq; });
  return out;
}


namespace {

int restoreFiles(dsmContext* ctx, const std::string& base) {
  const std::string path = bkdwPath(base);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;  // none: the last session closed
  if (!S_ISREG(st.st_mode)) {
    bkMsgn(ctx, kMsgNotOurs, {path, path});
    return -1;
  }
  iotbl* io = openTable(ctx, path, O_RDWR | O_NOFOLLOW);
  if (!io) {
    bkMsgn(ctx, kMsgDwFailed, {path, "open", errno});
    return -1;
  }
  // What is read is what was opened, whatever the name shows now.
  if (!singleNamedFile(io->fd) || ::fstat(io->fd, &st) != 0) {
    closeTable(ctx, io);
    bkMsgn(ctx, kMsgSharedName, {path});
    return -1;
  }
  std::vector<uint8_t> bytes;
  std::vector<bkdwEntry> entries;
  try {
    bytes.resize(size_t(std::min<int64_t>(st.st_size, BKDW_CAPACITY + BKDW_MAX_IMAGE)) / size_t(BKDW_UNIT) *
                 size_t(BKDW_UNIT));
  } catch (const std::bad_alloc&) {
    bkMsgn(ctx, kMsgDwFailed, {path, "read", ENOMEM});
    closeTable(ctx, io);
    return -1;
  }
  if (!bytes.empty()) {
    const int want = int(bytes.size() >> BKDW_UNIT_SHIFT);
    const int got = bkioRead(ctx, io, nullptr, 0, bytes.data(), want, BKDW_UNIT_SHIFT, BKIO_BUFFERED);
    if (got != want) {
      bkMsgn(ctx, kMsgDwFailed, {path, "read", errno});
      closeTable(ctx, io);
      return -1;
    }
  }
  try {
    entries = bkdwScan(bytes);
  } catch (const std::bad_alloc&) {
    bkMsgn(ctx, kMsgDwFailed, {path, "read", ENOMEM});
    closeTable(ctx, io);
    return -1;
  }
  // Each file an entry names must be an extent of this database: its
  // header carries the structure file's creation dates.
  EXTHDR ours{};
  std::map<std::string, iotbl*> targets;
  // Each plain file's length when opened (a device has none to go by).
  std::map<std::string, int64_t> lengths;
  auto closeTargets = [&] {
    for (auto& [p, t] : targets) closeTable(ctx, t);
    targets.clear();
  };
  int rc = 0;
  if (!entries.empty()) {
    uint8_t session[BKDW_SESSION_SIZE] = {};
    if (!structureHeader(ctx, base, &ours)) {
      bkMsgn(ctx, kMsgNotOurs, {path, base + ".db"});
      rc = -1;
    }
    std::memcpy(session, ours.lastOpenDate, BKDW_SESSION_SIZE);
    // Entries of another session than the one the files show: the files
    // were put back from a copy, or changed by hand, since that session.
    // Their images would overwrite what is there now.
    for (const bkdwEntry& x : entries)
      if (rc == 0 && std::memcmp(x.session, session, BKDW_SESSION_SIZE) != 0) {
        bkMsgn(ctx, kMsgOtherSession, {path, base + ".db"});
        rc = -1;
      }
  }
  // A name through a parent folder, refused before any file is opened.
  for (const bkdwEntry& x : entries) {
    if (rc == 0 && bkdwNameLeavesFolder(x.path)) {
      bkMsgn(ctx, kMsgLeavesFolder, {path, x.path});
      rc = -1;
    }
  }
  for (const bkdwEntry& x : entries) {
    if (rc != 0) break;
    if (targets.count(x.path)) continue;
    iotbl* t = openTable(ctx, bkdwResolvedName(base, x.path), O_RDWR);
    EXTHDR theirs{};
    struct stat ts {};
    const bool fileOk = t && ::fstat(t->fd, &ts) == 0 && (S_ISREG(ts.st_mode) || S_ISBLK(ts.st_mode));
    if (!fileOk || !extentHeader(ctx, t, &theirs) ||
        std::memcmp(theirs.creationDate, ours.creationDate, sizeof ours.creationDate) != 0) {
      closeTable(ctx, t);
      bkMsgn(ctx, kMsgNotOurs, {path, bkdwResolvedName(base, x.path)});
      rc = -1;
      break;
    }
    // Every open stamps its dates into each extent's header, so an extent
    // that shows another session than the structure file went on without
    // it (the structure file and this file put back from a copy, the
    // extents elsewhere left as they are): the images are older than what
    // it holds.
    if (std::memcmp(theirs.lastOpenDate, ours.lastOpenDate, sizeof ours.lastOpenDate) != 0) {
      closeTable(ctx, t);
      bkMsgn(ctx, kMsgOtherSession, {path, bkdwResolvedName(base, x.path)});
      rc = -1;
      break;
    }
    targets[x.path] = t;
    if (S_ISREG(ts.st_mode)) lengths[x.path] = int64_t(ts.st_size);
  }
  // One block size a file: an entry of another length for it would write
  // over part of a block, or over two.
  std::map<std::string, int32_t> sizes;
  for (const bkdwEntry& x : entries) {
    if (rc != 0) break;
    if (x.offset < x.length || x.offset % x.length != 0 || sizes.emplace(x.path, x.length).first->second != x.length) {
      bkMsgn(ctx, kMsgNotOurs, {path, bkdwResolvedName(base, x.path)});
      rc = -1;
      break;
    }
    // An extension reaches the disk before its blocks are used, so every
    // block written in place lies inside its file: an image past the end
    // would grow the file by a block the database never had.
    const auto len = lengths.find(x.path);
    if (len != lengths.end() && x.offset > len->second - x.length) {
      bkMsgn(ctx, kMsgPastTheEnd, {path, x.offset, bkdwResolvedName(base, x.path)});
      rc = -1;
      break;
    }
  }
  size_t restored = 0;
  for (const bkdwEntry& x : entries) {
    if (rc != 0) break;
    iotbl* t = targets[x.path];
    const int shift = shiftOf(x.length);
    bkCrashTry(ctx, "bkdwRestore", x.path.c_str());
    if (bkioWrite(ctx, t, nullptr, x.offset >> shift, bytes.data() + x.at, 1, shift, BKIO_BUFFERED) != 1) {
      bkMsgn(ctx, kMsgDwFailed, {bkdwResolvedName(base, x.path), "write", errno});
      rc = -1;
      break;
    }
    ++restored;
  }
  for (auto& [p, t] : targets) {
    if (rc != 0) break;
    t->unsynced = 1;
    if (bkioSyncTable(t) != 0) {
      bkMsgn(ctx, kMsgDwFailed, {bkdwResolvedName(base, p), "flush", errno});
      rc = -1;
    }
  }
  closeTargets();
  if (rc == 0) {
    // Emptied before it goes: a removal lost to a power cut must not bring
    // back images older than what later writes around the pool put on disk.
    bkCrashTry(ctx, "bkdwSettle", path.c_str());
    if (::ftruncate(io->fd, 0) != 0 || bkioFunctions.sync(io->fd) != 0 || ::unlink(path.c_str()) != 0) {
      bkMsgn(ctx, kMsgDwFailed, {path, "removal", errno});
      rc = -1;
    }
  }
  closeTable(ctx, io);
  if (rc == 0 && restored > 0) bkMsgn(ctx, kMsgRestored, {int(restored), path});
  return rc;
}

}  // namespace

int bkdwRestore(dsmContext* ctx, const std::string& base) {
  try {
    return restoreFiles(ctx, base);
  } catch (const std::bad_alloc&) {
    bkMsgn(ctx, kMsgDwFailed, {bkdwPath(base), "restore", ENOMEM});
    return -1;
  }
}

int bkdwDiscard(dsmContext* ctx, const std::string& base) {
  const std::string path = bkdwPath(base);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    if (!singleNamedFile(fd)) {
      ::close(fd);
      bkMsgn(ctx, kMsgSharedName, {path});
      errno = EEXIST;
      return -1;
    }
    const int rc = ::ftruncate(fd, 0) == 0 && bkioFunctions.sync(fd) == 0 ? 0 : -1;
    const int err = errno;
    ::close(fd);
    errno = err;
    if (rc != 0) return -1;
  }
  return ::unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : -1;
}

namespace {

// The entries carry the session the structure file shows; read again after
// every emptying, since an open stamps it before any block is written.
// A structure file whose header cannot be read gives no session: its
// entries then match none at the restore, which refuses them aloud.
const uint8_t* sessionOf(dsmContext* ctx, bkdwState* st) {
  if (!st->sessionKnown) {
    dbcontext* e = bkDb(ctx);
    EXTHDR h{};
    if (structureHeader(ctx, dbBasePath(e->pdbname), &h))
      std::memcpy(st->session, h.lastOpenDate, sizeof st->session);
    else
      std::memset(st->session, 0, sizeof st->session);
    st->sessionKnown = true;
  }
  return st->session;
}

}  // namespace

void bkdwProtect(dsmContext* ctx, bktbl* buf) {
  if (buf->bt_ftype != BKDATA) return;
  bkdwState* st = stateOf(ctx);
  if (!st) return;
  st->inFlight = true;
  int32_t length = 0;
  // bkWrite has set the block's checksum just before: summing it again here
  // would cost a pass over the block for the same value.
  if (!imageLength(ctx, buf, &length)) return;
  // A batch is staged on the private road only, where nothing runs between
  // the staging and the writes: the image is still the buffer's.
  if (const auto it = st->staged.find(buf); it != st->staged.end()) {
    const uint8_t* e = st->batch.data() + it->second;
    if (xlng(e + BKDW_OFF_LENGTH) == length && xlng64(e + BKDW_OFF_OFFSET) == buf->bt_offset) return;
  }
  const bool shared = sharedRoad(ctx);
  st->scratch.clear();
  try {
    const std::string name = bkdwRecordedName(st->path, buf->bt_qftbl->qpath);
    // An extent the open did not see (one added since) with such a name:
    // its block is not written at all rather than written unprotected.
    if (!nameFits(name)) {
      bkSetAbnormalShutdown(ctx);
      bkFatalMsgn(ctx, kMsgNameTooLong, {st->path, buf->bt_qftbl->qpath});
    }
    appendEntry(st->scratch, sessionOf(ctx, st), name.c_str(), buf->bt_offset, buf->bt_pblk, length);
  } catch (const std::bad_alloc&) {
    dwFatal(ctx, st->path, "memory", ENOMEM);
  }
  lockFile(st, shared);
  if (!writeEntries(ctx, st, st->scratch, shared)) unlockFile(st);
}

void bkdwDone(dsmContext* ctx, bool whole) {
  dbcontext* e = bkDb(ctx);
  if (!e || !e->pdw) return;
  bkdwState* st = e->pdw;
  if (!whole) st->torn = true;
  st->inFlight = false;
  if (st->io) unlockFile(st);
}

bool bkdwTorn(dsmContext* ctx) {
  const dbcontext* e = bkDb(ctx);
  return e && e->pdw && (e->pdw->torn || e->pdw->inFlight);
}

bool bkdwBatching(dsmContext* ctx) { return armedDb(ctx) && !sharedRoad(ctx); }

size_t bkdwBatchRoom(int32_t blockSize) {
  const int32_t n = validLength(blockSize) ? blockSize : BKDW_MAX_IMAGE;
  return size_t((BKDW_CAPACITY - BKDW_HEADER_SIZE) / bkdwEntrySize(n));
}

void bkdwStage(dsmContext* ctx, bktbl* const* bufs, size_t count) {
  bkdwUnstage(ctx);
  if (!bkdwBatching(ctx)) return;
  bkdwState* st = stateOf(ctx);
  if (!st) return;
  std::vector<std::pair<const bktbl*, size_t>> at;
  try {
    for (size_t i = 0; i < count; ++i) {
      bktbl* b = bufs[i];
      int32_t length = 0;
      if (b->bt_ftype != BKDATA || !imageOf(ctx, b, &length)) continue;
      if (int64_t(st->batch.size()) + bkdwEntrySize(length) > BKDW_CAPACITY - BKDW_HEADER_SIZE) break;
      // Left to its own write, which refuses it.
      const std::string name = bkdwRecordedName(st->path, b->bt_qftbl->qpath);
      if (!nameFits(name)) continue;
      at.emplace_back(b, st->batch.size());
      appendEntry(st->batch, sessionOf(ctx, st), name.c_str(), b->bt_offset, b->bt_pblk, length);
    }
  } catch (const std::bad_alloc&) {
    // Without the memory for a batch each write takes its own entry.
    bkdwUnstage(ctx);
    return;
  }
  if (at.empty()) return;
  if (!writeEntries(ctx, st, st->batch, false)) {
    st->batch.clear();
    return;
  }
  for (const auto& [b, offset] : at) st->staged[b] = offset;
}

void bkdwUnstage(dsmContext* ctx) {
  dbcontext* e = bkDb(ctx);
  if (!e || !e->pdw) return;
  e->pdw->staged.clear();
  e->pdw->batch.clear();
}

int bkdwRetire(dsmContext* ctx) {
  dbcontext* e = bkDb(ctx);
  if (!e || !e->pdw || !e->pdw->io) return 0;
  bkdwState* st = e->pdw;
  if (settle(ctx, st, sharedRoad(ctx)) != 0) {
    bkMsgn(ctx, kMsgDwFailed, {st->path, "emptying", errno});
    return -1;
  }
  closeTable(ctx, st->io);
  if (::unlink(st->path.c_str()) != 0 && errno != ENOENT) {
    bkMsgn(ctx, kMsgDwFailed, {st->path, "removal", errno});
    return -1;
  }
  return 0;
}

int bkdwSettle(dsmContext* ctx) {
  dbcontext* e = bkDb(ctx);
  if (e && e->pdw && e->pdw->io) return e->pdw->written ? settle(ctx, e->pdw, sharedRoad(ctx)) : 0;
  // A file an earlier session left: its images go back before this write,
  // which they must not overwrite later.
  if (dbcontext* armed = armedDb(ctx)) return bkdwRestore(ctx, dbBasePath(armed->pdbname));
  return 0;
}

int bkdwOpen(dsmContext* ctx) {
  int err = 0;
  bkdwState* st = stateAllocated(ctx, &err);
  if (!st) {
    if (err == 0) return 0;
    bkMsgn(ctx, kMsgDwFailed, {bkdwPath(dbBasePath(bkDb(ctx)->pdbname)), "memory", err});
    return -1;
  }
  // Every data extent's block must fit an entry's name: refused here,
  // before anything is written, rather than at its first write.
  dbcontext* e = bkDb(ctx);
  for (int32_t a = DSMAREA_CONTROL; e->pbkAreas && a <= e->pbkAreas->highest; ++a) {
    bkExtentDesc* x = nullptr;
    bkAreaDesc* d = nullptr;
    if (bkAreaFtblGet(ctx, a, &x, &d) != 0 || d->areaType != DSMAREA_TYPE_DATA) continue;
    for (uint32_t i = 0; i < d->numExtents; ++i, x = bkxtnNextExtent(x)) {
      if (x->qpath && !nameFits(bkdwRecordedName(st->path, x->qpath))) {
        bkMsgn(ctx, kMsgNameTooLong, {st->path, x->qpath});
        return -1;
      }
    }
  }
  const char* what = nullptr;
  if (openFile(ctx, st, &what, &err) != 0) {
    bkMsgn(ctx, kMsgDwFailed, {st->path, what, err});
    return -1;
  }
  return 0;
}

void bkdwClose(dsmContext* ctx) {
  dbcontext* e = bkDb(ctx);
  if (!e || !e->pdw) return;
  unlockFile(e->pdw);
  closeTable(ctx, e->pdw->io);
  delete e->pdw;
  e->pdw = nullptr;
}

}  // namespace dak
