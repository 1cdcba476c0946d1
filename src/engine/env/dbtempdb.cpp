// The private temporary database: its file's creation, layout and removal,
// and the connection that makes it.
#include "engine/env/dbtempdb.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/api/dsmuser.h"
#include "engine/api/fma.h"
#include "engine/env/dbcontext.h"
#include "engine/env/dbenv.h"
#include "engine/env/shpool.h"
#include "engine/log/rltm.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkio.h"
#include "engine/storage/blkhdr_format.h"
#include "engine/storage/exthdr_format.h"
#include "engine/storage/mstrblk_format.h"
#include "engine/storage/objblk_format.h"

namespace dak {

namespace {

constexpr int kMsgNoBuffer = 14395;
constexpr int kMsgNoPoolRoom = 6498;
constexpr int kMsgNoTempFile = 354;
constexpr int kMsgTempDirTooLong = 17991;
constexpr int kVersionBits = 150;
constexpr uint16_t kTempObjectType = 8;
constexpr uint16_t kLastBlockHeader = 80;  // the cluster's last block: next and previous cluster
constexpr int kFirstFree = 3;
constexpr int kNameTries = 100;
constexpr size_t kMaxTempDir = 255;

std::string tempDir(const dbcontext* db) {
  std::string dir = db->tempdir && *db->tempdir ? db->tempdir : ".";
  if (dir.back() != '/') dir += '/';
  return dir;
}

// Creates "<dir><name>" with the template's six X's replaced, exclusively
// and with the database files' mode from the start: the descriptor, or -1
// with errno. `name` receives the completed name.
int createUnique(const std::string& dir, std::string& name) {
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937 pick(seed());
  const size_t at = name.rfind("XXXXXX");
  for (int t = 0; t < kNameTries; ++t) {
    for (size_t i = 0; i < 6; ++i) name[at + i] = kLetters[pick() % (sizeof kLetters - 1)];
    const int fd = ::open((dir + name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// The temporary files this process made and has not removed, for the
// removal at a fatal end. Fixed memory and atomic marks: that removal may
// run on a signal's exit road. A file beyond the list's room is removed by
// its close only.
constexpr int kTempFilesKept = 128;
enum : int { kEntryFree = 0, kEntryWriting = 1, kEntrySet = 2 };
struct TempFileEntry {
  std::atomic<int> state;
  pid_t owner;
  char path[kMaxTempDir + 48];
};
TempFileEntry tempFiles[kTempFilesKept];

void rememberTempFile(const std::string& path) {
  if (path.size() >= sizeof tempFiles[0].path) return;
  for (TempFileEntry& e : tempFiles) {
    int free = kEntryFree;
    if (!e.state.compare_exchange_strong(free, kEntryWriting)) continue;
    e.owner = ::getpid();
    std::memcpy(e.path, path.c_str(), path.size() + 1);
    e.state.store(kEntrySet);
    return;
  }
}

void forgetTempFile(const std::string& path) {
  for (TempFileEntry& e : tempFiles) {
    if (e.state.load() != kEntrySet || e.owner != ::getpid() || path != e.path) continue;
    int set = kEntrySet;
    if (e.state.compare_exchange_strong(set, kEntryWriting)) e.state.store(kEntryFree);
    return;
  }
}

void header(uint8_t* block, int64_t dbkey, uint8_t type, uint8_t chain) {
  bkBlockHeader h{};
  h.bk_dbkey = int32_t(dbkey);
  h.bk_type = type;
  h.bk_frchn = chain;
  h.bk_incr = 1;
  std::memcpy(block, &h, sizeof h);
}

// A block of the area's one object (the object block and its free blocks):
// the extended header with owner, object type and own dbkey.
void objectHeader(uint8_t* block, int64_t dbkey, uint8_t type, uint8_t chain, int64_t owner,
                  int64_t next, uint16_t headerSize) {
  bkBlockHeader h{};
  h.bk_dbkey = int32_t(dbkey);
  h.bk_type = type;
  h.bk_frchn = chain;
  h.bk_incr = 1;
  h.bk_nextf = int32_t(next);
  h.bkHeaderSize = headerSize;
  h.objectType = kTempObjectType;
  h.bkObjDbkey = owner;
  h.bkDbkey = dbkey;
  h.bkNextf = next;
  std::memcpy(block, &h, sizeof h);
}

// Block n of the file, cleared and filled as the layout says.
void layBlock(dsmContext* ctx, uint8_t* block, int32_t size, int n, int r) {
  std::memset(block, 0, size_t(size));
  const uint16_t version = uint16_t(size + kVersionBits);
  const int64_t own = int64_t(n) << r;
  const int64_t objectBlock = int64_t(BK_AREA_OBJBLOCK) << r;
  if (n == 0) {
    header(block, 0, EXTHDRBLK, NOCHN);
    EXTHDR* x = reinterpret_cast<EXTHDR*>(block);
    x->dbVersion = version;
    x->extentType = DBMSTR;
  } else if (n == 1) {
    header(block, own, MASTERBLK, NOCHN);
    MSTRBLK mb{};
    std::memcpy(mb.mb_hdr, block, sizeof mb.mb_hdr);
    mb.mb_dbvers = version;
    mb.mb_dbMinorVers = 0;
    mb.mb_dbstate = DBCLOSED;
    mb.mb_bistate = BITRUNC;
    mb.mb_largeFilesEnabled = 1;
    uint64_t enabled = 0, content = 0;
    fmaFeatureGetFBM(ctx, FMA_FBM_TEMP_ENABLED, int(sizeof enabled), &enabled,
                     FMA_FBM_TEMP_ACTIVE, int(sizeof content), &content, 0);
    mb.mb_fmaDBEnabled = enabled;
    mb.mb_fmaDBContent = content;
    mb.mb_fmaEnabledCRC = uint16_t(fmaGetFeatureBitMapCRC(ctx, enabled));
    mb.mb_fmaContentCRC = uint16_t(fmaGetFeatureBitMapCRC(ctx, content));
    std::memcpy(block, &mb, sizeof mb);
  } else if (n == BK_AREA_OBJBLOCK) {
    objectHeader(block, own, OBJECTBLK, NOCHN, own, 0, BKHDR_TYPE2_SIZE);
    OBJBLK o{};
    o.totalBlocks = DBTEMP_BLOCKS - 1;
    o.hiWaterBlock = DBTEMP_BLOCKS - 1;
    o.chainFirst[FREECHN] = int64_t(kFirstFree) << r;
    // The chain's tail is its true last block (7).
    o.chainLast[FREECHN] = int64_t(DBTEMP_BLOCKS - 1) << r;
    o.numBlocksOnChain[FREECHN] = DBTEMP_BLOCKS - kFirstFree;
    o.objectType = kTempObjectType;
    std::memcpy(block + BKHDR_TYPE2_SIZE, &o, sizeof o);
  } else {
    const bool last = n == DBTEMP_BLOCKS - 1;
    objectHeader(block, own, FREEBLK, FREECHN, objectBlock, last ? 0 : int64_t(n + 1) << r,
                 last ? kLastBlockHeader : uint16_t(BKHDR_TYPE2_SIZE));
  }
}

}  // namespace

int dbCreateTempDB(dsmContext* ctx) {
  dbcontext* db = ctx ? ctx->pdbcontext : nullptr;
  if (!db || !db->pdbpub) return DBTEMP_NO_MEMORY;
  dbshm* pub = db->pdbpub;
  const int32_t size = pub->tmpDbBlkSize == 4096 || pub->tmpDbBlkSize == 8192 ? pub->tmpDbBlkSize : 1024;
  const int r = size == 1024 ? 5 : 8;
  int shift = 0;
  while ((1 << shift) < size) ++shift;

  auto* block = static_cast<uint8_t*>(std::calloc(1, size_t(size)));
  if (!block) {
    dsmFatalMsgnCallBack(ctx, kMsgNoBuffer);
  }
  char templ[32];
  std::snprintf(templ, sizeof templ, "DBI%dXXXXXX", int(gettid()));
  auto* name = static_cast<char*>(stRentIt(ctx, db->privPool, sizeof templ, 0));
  if (!name) {
    std::free(block);
    dsmMsgnCallBack(ctx, kMsgNoPoolRoom);
    return DBTEMP_NO_MEMORY;
  }
  pub->largeFiles = 1;
  const std::string dir = tempDir(db);
  std::string made = templ;
  const int fd = dir.size() <= kMaxTempDir + 1 ? createUnique(dir, made) : (errno = ENAMETOOLONG, -1);
  if (fd < 0) {
    const int err = errno;
    stVacate(ctx, db->privPool, name);
    std::free(block);
    dsmFatalMsgnCallBack(ctx, kMsgNoTempFile, {dir + templ, err});
  }
  std::snprintf(name, sizeof templ, "%s", made.c_str());
  const std::string path = dir + made;
  rememberTempFile(path);
  // Undoes everything on a failure below: no file and no name are left.
  const auto fail = [&](int code) {
    if (iotbl* io = db->pdbname == name ? dbStructureIo(ctx) : nullptr)
      bkioClose(ctx, io, 0);  // closes the registered descriptor
    else
      ::close(fd);
    ::unlink(path.c_str());
    forgetTempFile(path);
    db->pdbname = nullptr;
    stVacate(ctx, db->privPool, name);
    std::free(block);
    return code;
  };
  const uint32_t slot = bkInitIoTable(ctx, 1, 0);
  iotbl* io = db->pbkiotbl && slot < db->pbkiotbl->capacity ? db->pbkiotbl->slots[slot] : nullptr;
  if (!io) return fail(DBTEMP_NO_MEMORY);
  db->structIoSlot = int32_t(slot) + 1;
  db->pdbname = name;
  bkioSaveFd(ctx, io, path.c_str(), fd, BKIO_SAVE_BOTH);
  pub->raw = 0;
  bkIoCounters counters{};
  for (int n = 0; n < DBTEMP_BLOCKS; ++n) {
    layBlock(ctx, block, size, n, r);
    if (bkioWrite(ctx, io, &counters, n, block, 1, shift, BKIO_BUFFERED) != 1) return fail(-1);
  }
  if (tmalc(ctx, 1) != 0) return fail(DBTEMP_NO_MEMORY);
  auto* kept = static_cast<char*>(stRentIt(ctx, db->privPool, path.size() + 1, 0));
  if (!kept) return fail(DBTEMP_NO_MEMORY);
  std::memcpy(kept, path.c_str(), path.size() + 1);
  db->tempDbFile = kept;
  std::free(block);
  return 0;
}

void misctmpc(dsmContext* ctx) {
  dbcontext* db = ctx ? ctx->pdbcontext : nullptr;
  if (!db) return;
  if (iotbl* io = dbStructureIo(ctx)) bkioClose(ctx, io, 0);
  // Only the file this connection made goes, and only once.
  if (db->tempDbFile) {
    const std::string path = db->tempDbFile;
    ::unlink(path.c_str());
    forgetTempFile(path);
    stVacate(ctx, db->privPool, const_cast<char*>(db->tempDbFile));
    db->tempDbFile = nullptr;
  }
}

void dbTempDbRemoveFiles() {
  const pid_t me = ::getpid();
  for (TempFileEntry& e : tempFiles) {
    int set = kEntrySet;
    if (e.state.load() != kEntrySet || e.owner != me ||
        !e.state.compare_exchange_strong(set, kEntryWriting))
      continue;
    ::unlink(e.path);
    e.state.store(kEntryFree);
  }
}

std::string dbTempDbPath(const dbcontext* db) {
  if (db && db->tempDbFile) return db->tempDbFile;
  return db ? tempDir(db) + (db->pdbname ? db->pdbname : "") : std::string();
}

int dbTempDbConnect(dsmContext* caller, dsmContext** out) {
  if (!out) return DSM_S_INVALID_CONTEXT;
  *out = nullptr;
  dsmContext* ctx = nullptr;
  int rc = dsmContextCreate(&ctx);
  if (rc == 0) rc = dbContextInit(ctx);
  if (rc == 0 && caller) {
    // The new connection reports through the caller's host.
    ctx->msgCallback = caller->msgCallback;
    ctx->msgCallbackData = caller->msgCallbackData;
  }
  const struct {
    dsmTagId_t tag;
    int32_t value;
  } tags[] = {{3, 5}, {DSM_TAGCONTEXT_ACCESS_ENV, 1}, {102, DBTYPE_TEMP}, {59, 1}, {103, 20}, {105, 8}};
  for (const auto& t : tags)
    if (rc == 0) rc = dsmContextSetLong(ctx, t.tag, t.value);
  if (rc == 0) {
    char dir[kMaxTempDir + 1] = {};
    if (caller) rc = dsmContextGetString(caller, 104, sizeof dir, dir);
    // Cut to the field, the directory would be another one, whose file the
    // close or the exit would then remove: the connection is refused.
    if (rc == DSM_S_BUFFER_TOO_SHORT && caller->pdbcontext && caller->pdbcontext->tempdir) {
      const char* given = caller->pdbcontext->tempdir;
      dsmMsgnCallBack(caller, kMsgTempDirTooLong,
                      {given, int32_t(std::strlen(given)), int32_t(kMaxTempDir)});
    }
    if (rc == 0) rc = dsmContextSetString(ctx, 104, int(std::strlen(dir)), dir);
  }
  if (rc == 0) rc = dsmUserSecureConnect(ctx, "tmpdb", 5, nullptr);
  if (rc != 0) {
    dsmMsgdCallBack(caller, "%LError in upTmpTableDbCreate: %l", {rc});
    if (ctx) {
      ctx->pusrctl = nullptr;
      dsmContextDelete(ctx);
    }
    return rc;
  }
  *out = ctx;
  return 0;
}

}  // namespace dak
