// The opening of a database's files for the environment open: the lock file
// and the structure file (`dblk`), then `dbSetOpen`: the database log, the
// master block's state checks, the areas, the open line of the database
// log and, for a full open, the before-image log, the lock table and the
// caches that need the files.
//
// A refusal must leave the database as it was: every check of the master
// block's state that refuses is made against the block as read, before the
// areas are loaded, since loading them stamps the open on the extent
// headers and the master block.
#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "crypto/dbec.h"
#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/api/fma.h"
#include "engine/env/dbcontext.h"
#include "engine/env/dbenv.h"
#include "engine/env/dbenv_int.h"
#include "engine/env/shmseg.h"
#include "engine/env/usrctl.h"
#include "engine/index/cxentry.h"
#include "engine/index/cxkey.h"
#include "engine/log/rlbiopen.h"
#include "engine/record/lk.h"
#include "engine/record/om.h"
#include "engine/record/seq.h"
#include "engine/storage/bkio.h"
#include "engine/storage/bklkfile.h"
#include "engine/storage/bkopen.h"
#include "engine/storage/bmpool.h"
#include "engine/storage/dblog.h"
#include "engine/storage/mstrblk_format.h"
#include "runtime/alloc.h"

namespace dak {

namespace {

constexpr int kMsgNoEngine = 17002;
constexpr int kMsgRebuildUnfinished = 17730;
constexpr int kMsgBeingCreated = 17717;
constexpr int kMsgPathTooLong = 4528;
constexpr int kMsgMultiUserBegin = 333;
constexpr int kMsgSessionBegin = 451;
constexpr int kMsgVoid = 613;
constexpr int kMsgUnfinished = 17586;
constexpr int kMsgRestored = 614;
constexpr int kMsgIndexRepair = 651;
constexpr int kMsgConversion = 1115;
constexpr int kMsgNotTruncated = 1552;
constexpr int kMsgBackupCounter = 1553;
constexpr int kMsgIndexBuild = 2356;
constexpr int kMsgRollStarted = 14076;
constexpr int kMsgRollContinues = 14073;
constexpr int kMsgTargetNoInteg = 15761;
constexpr int kMsgPolicyLoad = 15332;
constexpr size_t kMaxStructurePath = 300;

// Master-block bits the open reads that the format header does not name.
constexpr uint16_t kDbConvDb = 512;      // mb_dbstate: a database conversion under way
constexpr uint16_t kDbConvCh = 1024;     // mb_dbstate: a code-page conversion under way
constexpr uint16_t kNoInteg = 2;         // mb_tainted: integrity not guaranteed
constexpr uint16_t kRollStarted = 0x1000;  // mb_flags: a roll-forward began
constexpr uint8_t kReplTarget = 0x2;     // mb_replEnabled
constexpr int32_t kCmdRollForward = 3;
constexpr int32_t kCmdDbDelete = 105;
constexpr int kBkIncrOffset = 6;         // the block header's backup counter

const char* nameOf(const dbcontext* e) { return e && e->pdbname ? e->pdbname : ""; }

std::string basePath(const dbcontext* db) { return dbBasePath(nameOf(db)); }

const char* textAt(dsmContext* ctx, uint64_t qp) {
  const char* t = qp ? static_cast<const char*>(shmQPtoP(ctx, QP(qp))) : nullptr;
  return t ? t : "";
}

// The operating-system login name of the process.
std::string loginName() {
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_name) return pw->pw_name;
  return std::to_string(getuid());
}

// The slot's device, else standard input's terminal, else "batch".
std::string deviceOf(dsmContext* ctx) {
  const char* tty = ctx->pusrctl ? textAt(ctx, ctx->pusrctl->uc_qtty) : "";
  if (*tty) return tty;
  if (const char* t = ttyname(0)) return t;
  return "batch";
}

// The refusals of the master block's state, made before anything is
// stamped: 0, or -1 after the message.
int refuseByState(dsmContext* ctx, dbcontext* db, const MSTRBLK* mb, uint32_t mode) {
  const bool readOnly = (mode & DBOPEN_READONLY) || db->readOnly;
  const bool ordinary = db->dbCode == 1;
  if ((mb->mb_replEnabled & kReplTarget) && mb->mb_dbstate != 0 && (mb->mb_tainted & kNoInteg)) {
    dsmMsgnCallBack(ctx, kMsgTargetNoInteg);
    dbunlk(ctx, db);
    return -1;
  }
  if (!((mode & DBOPEN_FILESONLY) && (mode & DBOPEN_READONLY))) {
    if ((mb->mb_dbstate & DBVOID) && !(mode & DBOPEN_ALLOWVOID)) {
      dsmMsgnCallBack(ctx, kMsgVoid, {basePath(db)});
      return -1;
    }
    // A create marks its new database so until its close: one that still
    // carries the mark was cut short and is missing part of its schema.
    // The create's own open is the one open of such a database that goes on.
    // rbcreate's database is closed from its first write: closed with the
    // mark (which every close clears) is one of those too.
    const bool made = (mb->mb_dbstate & DBVOID) || (mb->mb_dbstate & (DBOPEN | DBCLOSED)) == DBCLOSED;
    if (made && (mb->mb_flags & MBF_NOINTEG) && !db->creating) {
      dsmMsgnCallBack(ctx, kMsgUnfinished, {basePath(db)});
      return -1;
    }
    if ((mb->mb_dbstate & DBIXRPR) && !cxIxrprGet())
      dsmFatalMsgnCallBack(ctx, kMsgIndexRepair);
    if (!(mb->mb_dbstate & DBIXRPR) && (mb->mb_tainted & DBIXBUILD) && !cxIxrprGet() &&
        db->utilCommand != kCmdDbDelete) {
      dsmMsgnCallBack(ctx, kMsgIndexBuild, {basePath(db)});
      return -1;
    }
    if (mb->mb_dbstate & (kDbConvDb | kDbConvCh)) {
      dsmMsgnCallBack(ctx, kMsgConversion, {basePath(db)});
      return -1;
    }
  }
  if ((mode & DBOPEN_FULL) && !readOnly && ordinary && (mb->mb_flags & kRollStarted) &&
      db->utilCommand != kCmdRollForward) {
    dsmMsgnCallBack(ctx, kMsgRollStarted);
    dsmMsgnCallBack(ctx, kMsgRollContinues);
    return -1;
  }
  return 0;
}

// The master-block checks that only warn or mark (dbSetOpen step 2.5).
void stateWarnings(dsmContext* ctx, dbcontext* db, MSTRBLK* mb, uint32_t mode) {
  const bool readOnly = (mode & DBOPEN_READONLY) || db->readOnly;
  if (readOnly && mb->mb_bistate != BITRUNC)
    dsmMsgnCallBack(ctx, kMsgNotTruncated, {basePath(db)});
  if (mb->mb_dbstate & DBRESTORE) {
    dsmMsgnCallBack(ctx, kMsgRestored, {basePath(db)});
    if (!readOnly) mb->mb_tainted = uint16_t(mb->mb_tainted | DBRESTORE);
  }
  uint16_t incr = 0;
  std::memcpy(&incr, mb->mb_hdr + kBkIncrOffset, sizeof incr);
  if (mb->mb_buseq == 0) {
    if (!readOnly) mb->mb_buseq = incr;
  } else if (mb->mb_buseq < incr) {
    dsmMsgnCallBack(ctx, kMsgBackupCounter);
  }
}

// The areas: from the `_Area` and `_AreaExtent` rows (bkOpen), or from
// the area list a test installed for a database that has no rows yet.
int openAreas(dsmContext* ctx, dbcontext* db, uint32_t mode) {
  if (dbAreaListKnown(basePath(db))) return dbOpenAreaList(ctx, mode);
  int flags = 0;
  if (mode & DBOPEN_FILES) flags |= BKOPEN_FLAG_FILES;
  if (mode & DBOPEN_FULL) flags |= BKOPEN_FLAG_FULL;
  if ((mode & DBOPEN_READONLY) || db->readOnly) flags |= BKOPEN_FLAG_READONLY;
  if (mode & DBOPEN_FILESONLY) flags |= BKOPEN_FLAG_CONTROL;
  return bkOpen(ctx, flags) == 0 ? 0 : -1;
}

}  // namespace

std::string dbRebuildMarkPath(const std::string& base) { return base + ".builddb"; }

bool dbCreateUnderWay(const std::string& structure) {
  const int fd = ::open(structure.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

bool dbCreateRefused(dsmContext* ctx) {
  const dbcontext* db = ctx ? ctx->pdbcontext : nullptr;
  if (!db || !db->pdbname || db->creating) return false;
  // The structure file of a database being made is not whole, and it has
  // no lock file while the run makes its extents and after its own open.
  const std::string base = basePath(db);
  if (!dbCreateUnderWay(base + ".db")) return false;
  dsmMsgnCallBack(ctx, kMsgBeingCreated, {base});
  return true;
}

bool dbRebuildRefused(dsmContext* ctx) {
  const dbcontext* db = ctx ? ctx->pdbcontext : nullptr;
  if (!db || !db->pdbname || db->rebuilding) return false;
  // A structure file that a rebuild has not finished may hold part of its
  // rows, or none yet: refused before anything reads, makes or stamps it.
  const std::string base = basePath(db);
  if (::access(dbRebuildMarkPath(base).c_str(), F_OK) != 0) return false;
  dsmMsgnCallBack(ctx, kMsgRebuildUnfinished, {base + ".db"});
  return true;
}

int dblk(dsmContext* ctx, int mode, int flag, uint32_t openMode) {
  dbcontext* db = ctx ? ctx->pdbcontext : nullptr;
  if (!db || !db->pdbname) {
    dsmMsgnCallBack(ctx, kMsgNoEngine, {nameOf(db)});
    return kDblkFailed;
  }
  const std::string base = basePath(db);
  const std::string structure = base + ".db";
  if (structure.size() > kMaxStructurePath) {
    dsmMsgnCallBack(ctx, kMsgPathTooLong, {structure});
    return kDblkFailed;
  }
  if (dbRebuildRefused(ctx) || dbCreateRefused(ctx)) return kDblkFailed;
  const uint32_t slot = bkInitIoTable(ctx, 1, 0);
  iotbl* io = db->pbkiotbl && slot < db->pbkiotbl->capacity ? db->pbkiotbl->slots[slot] : nullptr;
  if (!io) return kDblkFailed;
  const bool readOnly = db->readOnly != 0;
  if (!readOnly) {
    int rc;
    {
      // A terminate signal waits (as for the heap) from the lock file's
      // making until the open has recorded it: the exit road's close
      // removes only a lock file the open recorded, and one left behind
      // says the database is in use wherever its process cannot be judged
      // gone (another host, an id not yet reaped or reused).
      UtHeapCall recorded;
      rc = bkioCreateLkFile(ctx, mode, base.c_str(), flag);
      if (rc == 0) db->lkMode = mode;
    }
    if (rc != 0) {
      dbIoSlotDrop(ctx, slot);
      if (rc == 1) return kDblkSingleUser;
      if (rc == 2) return kDblkMultiUser;
      if (rc == 5) return kDblkInUse;
      return kDblkFailed;
    }
  }
  const int flags = BKIO_OPEN_REPORT | (db->pdbpub->directio ? BKIO_OPEN_UNBUFFERED : BKIO_OPEN_BUFFERED);
  // An open that only reads never writes the structure file (no stamp, no
  // date check): it needs no right to write it.
  const bool readsOnly = readOnly || (openMode & DBOPEN_READONLY);
  if (bkioOpen(ctx, io, 0, flags, structure.c_str(), readsOnly ? O_RDONLY : O_RDWR, 0) != 0) {
    dbunlk(ctx, db);
    dbIoSlotDrop(ctx, slot);
    return kDblkFailed;
  }
  db->structIoSlot = int32_t(slot) + 1;
  return kDblkOpened;
}

int dbSetOpen(dsmContext* ctx, const char* userName, int openMode) {
  dbcontext* db = ctx ? ctx->pdbcontext : nullptr;
  if (!db || !db->pmstrblk || !db->pdbpub) {
    dsmMsgnCallBack(ctx, kMsgNoEngine, {nameOf(db)});
    return kDblkFailed;
  }
  const auto mode = uint32_t(openMode);
  std::snprintf(db->connUserName, sizeof db->connUserName, "%s", userName ? userName : "");
  const bool readOnly = (mode & DBOPEN_READONLY) || db->readOnly;
  const bool ordinary = db->dbCode == 1;
  if (mode & DBOPEN_FILES) {
    const std::string base = basePath(db);
    // A database in the installation directory opened to be read (the
    // seed of a copy) keeps no log: the directory is shared by every user
    // and may be read-only, and no run writes into it. Without a log the
    // open writes no session lines. An open that only reads makes no file
    // but its lock file: a log that is not there stays away. Nor does one
    // that asks to leave the log alone.
    const bool logged =
        ordinary && !(readOnly && ((mode & DBOPEN_NOLOG) || dbPathInDuz(base.c_str())));
    if (logged && dbLogOpen(ctx, base.c_str(), readOnly) < 0) return -1;
    // dbOpenAllowed reads only the master block and the plug-ins: asked
    // before the areas are loaded, its refusal changes nothing either.
    if (const int rc = refuseByState(ctx, db, db->pmstrblk, mode); rc != 0) return rc;
    if (const int rc = dbOpenAllowed(ctx, mode); rc != 0) return rc;
    // The warm start of a replicated database needs its transaction list:
    // rented before the areas stamp the open, its refusal changes nothing.
    if ((mode & DBOPEN_FULL) && !readOnly && ordinary && rlReplListReserve(ctx) != 0) return -1;
    if (const int rc = openAreas(ctx, db, mode); rc != 0) return rc;
    MSTRBLK* mb = db->pmstrblk;
    if (dbecInit(ctx, mb) != 0) return -1;
    if (!((mode & DBOPEN_FILESONLY) && (mode & DBOPEN_READONLY))) {
      dbSet2pcParams(ctx, mode);
      stateWarnings(ctx, db, mb, mode);
      const bool encrypted = mb->mb_fmaDBEnabled & (uint64_t{1} << FMA_ENCRYPTION);
      if (!(mode & DBOPEN_FULL) && encrypted && db->putilctx && ordinary)
        if (const int rc = dbECRestrictedLoad(ctx, int32_t(mb->mb_encPolicyArea)); rc != 0) return rc;
    }
    if (db->lkMode == 2) {
      dsmMsgnCallBack(ctx, kMsgMultiUserBegin);
      db->openMsg = 1;
    } else if (db->bkLogOpen && ordinary) {
      dsmMsgnCallBack(ctx, kMsgSessionBegin,
                      {db->connUserName, loginName(), deviceOf(ctx)});
      db->openMsg = 1;
    }
    if (mode & DBOPEN_FULL) {
      if (!readOnly && ordinary) {
        if (rlseto(ctx, int32_t(mode)) != 0) return -1;
        db->logOpened = 1;
        if (!db->pdbpub->qlkctl) lkinit(ctx, 0);
      }
      omCachePreload(ctx);
      bmLruFixup(ctx);
      db->pdbpub->curLang = mb->br_language;
      if (!(mode & DBOPEN_NOIXCHECK))
        db->pdbpub->indexCheckState = cxCheckEntries(ctx, 0) != 0 ? 2 : 0;
      if (db->utilCommand != kCmdRollForward && seqInit(ctx) != 0) return -1;
    }
    return 0;
  }
  // Mode 0x8000 without the files bit opens the database files only.
  if (mode & DBOPEN_FILESONLY) return openAreas(ctx, db, mode);
  return 0;
}

int dbECRestrictedLoad(dsmContext* ctx, int32_t) {
  dbcontext* db = ctx ? ctx->pdbcontext : nullptr;
  if (!db || !db->pbkAreas) {
    dsmMsgnCallBack(ctx, kMsgPolicyLoad, {"dbECRestrictedLoad:"});
    return -1;
  }
  return dbecInit(ctx, db->pmstrblk);
}

}  // namespace dak
