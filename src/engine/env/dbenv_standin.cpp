// STANDIN: the database environment's private road only, before the
// environment open exists: `dbenv` builds the environment of a process that
// keeps every shared structure in its own memory (the private-memory flag)
// and refuses any other open with message 17002; `dbenv3` adds a
// connection through a database context that this process opened; the
// shared road (System V segments, attaching, servers), the feature and
// replication checks, two-phase settings, the encryption policies and the
// login messages are not built. The area table comes from the area list
// that `dbSetAreaList` installs (the probe's), not from the `_Area` and
// `_AreaExtent` rows: `dblk` refuses a database without one with 17002, as
// every open did before, and makes no lock file for it. A full open opens
// the before-image log through `rlseto`, whose clean road is the only one
// built: a database that needs another road (not closed cleanly: 17006; its
// log kept at the close: 17007) is refused as soon as its master block is
// read, before any byte changes. The private temporary database (kind 27)
// gets its parameters, a slot and its file (dbCreateTempDB) and the master
// block read back; its area table and buffer pool wait for the open. The
// close is dbclose.cpp's.
#include "engine/env/dbenv.h"

#include <fcntl.h>

#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/env/dbtempdb.h"
#include "engine/env/latch.h"
#include "engine/env/shpool.h"
#include "engine/env/usrctl.h"
#include "engine/log/rlbi.h"
#include "engine/log/rlbiopen.h"
#include "engine/log/rlbiwrite.h"
#include "engine/record/om.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkio.h"
#include "engine/storage/bklkfile.h"
#include "engine/storage/bkmstr.h"
#include "engine/storage/bmpool.h"
#include "engine/storage/dblog.h"

namespace dak {

namespace {

constexpr int kMsgNoEngine = 17002;
constexpr int kMsgPathTooLong = 4528;
constexpr int kMsgNoSlot = 5291;
constexpr size_t kMaxStructurePath = 300;

struct AreaRow {
  dbAreaListEntry e;
  std::string path;
};
// The area lists by the database's absolute path without ".db".
std::map<std::string, std::vector<AreaRow>> areaLists;

const char* nameOf(const dbcontext* e) { return e && e->pdbname ? e->pdbname : ""; }

dbcontext* dbOf(dsmContext* ctx) { return ctx ? ctx->pdbcontext : nullptr; }

std::string basePath(const dbcontext* db) { return dbBasePath(nameOf(db)); }

uint32_t shiftOf(int32_t blockSize) {
  uint32_t s = 0;
  while ((int64_t{1} << s) < blockSize) ++s;
  return s;
}

// -B, its hash and the buffer counts of a private environment.
void checkParameters(dbcontext* db) {
  dbshm* pub = db->pdbpub;
  if (pub->bufNum <= 0) pub->bufNum = db->singleUsr ? 255 : 8 * (pub->users > 0 ? pub->users : 1);
  if (pub->bufNum < 10) pub->bufNum = 10;
  if (int64_t(pub->bufNum) + pub->buf2Num > 1000000000) {
    pub->bufNum = 1000000000;
    pub->buf2Num = 0;
  }
  if (pub->hshPrim <= 0)
    pub->hshPrim = dbGetPrime(uint32_t((int64_t(pub->bufNum) + pub->buf2Num) / 4));
  else if (pub->hshPrim < 13)
    pub->hshPrim = 13;
  if (pub->totalUsers <= 0) pub->totalUsers = pub->users + pub->maxServs > 0 ? pub->users + pub->maxServs : 1;
}

// Builds the area table from the installed area list: every extent opened
// (message 12541 names one that cannot be), its size taken from its file.
int loadAreas(dsmContext* ctx, int32_t blockSize, int32_t biBlockSize) {
  dbcontext* db = dbOf(ctx);
  const std::vector<AreaRow>& areaList = areaLists[basePath(db)];
  if (areaList.empty()) {
    dsmMsgnCallBack(ctx, kMsgNoEngine, {nameOf(db)});
    return 2;
  }
  int32_t highest = 0;
  for (const AreaRow& r : areaList) highest = r.e.area > highest ? r.e.area : highest;
  if (!db->pbkAreas && bkAreaTableCreate(ctx, highest + 1) != 0) return 2;
  for (size_t i = 0; i < areaList.size();) {
    size_t j = i;
    std::vector<bkExtentRecord> records;
    while (j < areaList.size() && areaList[j].e.area == areaList[i].e.area) {
      records.push_back({areaList[j].e.extentType, areaList[j].e.maxKb, areaList[j].path.c_str()});
      ++j;
    }
    const dbAreaListEntry& first = areaList[i].e;
    bkAreaDesc* a = bkLoadFileTable(ctx, int(records.size()), records.data());
    if (!a) return 2;
    const bool log = first.areaType == DSMAREA_TYPE_BI || first.areaType == DSMAREA_TYPE_AI;
    const int32_t size = log ? biBlockSize : blockSize;
    a->areaNumber = uint32_t(first.area);
    a->areaType = first.areaType;
    a->recbits = first.recbits;
    a->clusterSize = first.clusterSize ? first.clusterSize : 1;
    a->version = first.version ? first.version : 1;
    a->blockSize = uint32_t(size);
    if (bkAreaTablePut(ctx, a) != 0) {
      bkFreeFileTable(a);
      return 2;
    }
    int64_t blocks = 0;
    for (uint32_t x = 0; x < a->numExtents; ++x) {
      bkExtentDesc& d = a->extents[x];
      d.blockSize = size;
      d.blockShift = shiftOf(size);
      d.extFirstOffset = size;
      d.openMode = log ? BKOPEN_BOTH : BKOPEN_BUFFERED;
      d.extIncrement = uint16_t(a->clusterSize > 64 ? a->clusterSize : 64);
      if (!bkIOTableGet(ctx, &d, "dbSetOpen")) return 2;
      int64_t fileBlocks = 0;
      if (bkioFileInBlocks(ctx, d.qpath, &fileBlocks, int(d.blockShift)) != 0 || fileBlocks < 1)
        fileBlocks = 1;
      d.extlen = (fileBlocks - 1) << d.blockShift;
      blocks += fileBlocks - 1;
    }
    a->endDbkey = (blocks + 1) << a->recbits;
    i = j;
  }
  return 0;
}

// Every extent of every area against the structure file's header (an
// extent of another database is refused), then the new open date stamped.
int checkAndStampExtents(dsmContext* ctx, bool readOnly) {
  dbcontext* db = dbOf(ctx);
  iotbl* st = dbStructureIo(ctx);
  EXTHDR hdr{};
  if (!st || bkReadAmount(ctx, st->path, st->fd, 0, sizeof hdr, &hdr) != 0) return 2;
  for (int32_t n = 1; n <= db->pbkAreas->highest; ++n) {
    bkAreaDesc* a = db->pbkAreas->areas[n];
    if (!a) continue;
    if (const int rc = bkVerifyExtentHeader(ctx, &hdr, a); rc != 0) return rc;
  }
  if (readOnly) return 0;
  return bkUpdateExtentHeaders(ctx, uint32_t(std::time(nullptr)), hdr.dateVerification ? 0 : 1,
                               db->pbkAreas);
}

// The private temporary database: its parameters, a slot, its file
// (dbCreateTempDB) and the master block read back from it.
int dbenvTemp(dsmContext* ctx) {
  dbcontext* db = dbOf(ctx);
  db->envClosed = 0;
  db->dbType = DBTYPE_TEMP;
  dbshm* pub = db->pdbpub;
  const int32_t blockSize =
      pub->tmpDbBlkSize == 4096 || pub->tmpDbBlkSize == 8192 ? pub->tmpDbBlkSize : 1024;
  pub->blockSize = int16_t(blockSize);
  checkParameters(db);
  if (dbualloc(ctx) != 0) return -1;
  usrctl* u = dbGetUsrctl(ctx, db->usrType);
  if (!u) return -1;
  if (u->uc_latchMask & (1u << MTL_USR)) latunlatch(ctx, MTL_USR);
  if (const int rc = dbCreateTempDB(ctx); rc != 0) return rc;
  iotbl* st = dbStructureIo(ctx);
  auto* mb = static_cast<MSTRBLK*>(stGetIt(ctx, db->privPool, uint64_t(blockSize), 0));
  bkIoCounters counters{};
  if (!st || !mb ||
      bkioRead(ctx, st, &counters, 1, mb, 1, int(shiftOf(blockSize)), BKIO_BUFFERED) != 1)
    return -1;
  db->pmstrblk = mb;
  return 0;
}

int dbenv1(dsmContext* ctx, const char* userName, uint32_t mode) {
  dbcontext* db = dbOf(ctx);
  db->envClosed = 0;
  if (db->readOnly) mode |= DBOPEN_READONLY;
  const bool readOnly = mode & DBOPEN_READONLY;
  if (dblk(ctx, (mode & DBOPEN_SINGLE) ? 1 : 2, 1) != kDblkOpened) return -1;
  iotbl* st = dbStructureIo(ctx);
  auto* mb = static_cast<MSTRBLK*>(stGetIt(ctx, db->privPool, sizeof(MSTRBLK), 0));
  if (!mb || !st) return -1;
  const std::string base = basePath(db);
  if (bkReadMasterBlock(ctx, base.c_str(), mb, st->fd) != BKMB_OK) return -1;
  db->pmstrblk = mb;
  const int32_t blockSize = bkGetDbBlockSize(ctx, st->fd, st->path);
  if (blockSize <= 0) return -1;
  db->pdbpub->blockSize = int16_t(blockSize);
  checkParameters(db);
  if (dbualloc(ctx) != 0) return -1;
  usrctl* u = dbGetUsrctl(ctx, db->usrType);
  if (!u) return -1;
  if (u->uc_latchMask & (1u << MTL_USR)) latunlatch(ctx, MTL_USR);
  (void)readOnly;
  return dbSetOpen(ctx, userName ? userName : "", int(mode));
}

}  // namespace

void dbSetAreaList(const char* dbPath, const dbAreaListEntry* list, int count) {
  const std::string key = dbBasePath(dbPath);
  if (count <= 0) {
    areaLists.erase(key);
    return;
  }
  std::vector<AreaRow>& rows = areaLists[key];
  rows.clear();
  for (int i = 0; list && i < count; ++i) rows.push_back(AreaRow{list[i], list[i].path ? list[i].path : ""});
  for (AreaRow& r : rows) r.e.path = r.path.c_str();
}

int dblk(dsmContext* ctx, int mode, int flag) {
  dbcontext* db = dbOf(ctx);
  if (!db || !db->pdbname) {
    dsmMsgnCallBack(ctx, kMsgNoEngine, {nameOf(db)});
    return kDblkFailed;
  }
  const std::string base = basePath(db);
  // Until the area rows are read, a database without an installed area
  // list cannot be opened at all: nothing is made or opened for it.
  auto known = areaLists.find(base);
  if (known == areaLists.end() || known->second.empty()) {
    dsmMsgnCallBack(ctx, kMsgNoEngine, {nameOf(db)});
    return kDblkFailed;
  }
  const std::string structure = base + ".db";
  if (structure.size() > kMaxStructurePath) {
    dsmMsgnCallBack(ctx, kMsgPathTooLong, {structure});
    return kDblkFailed;
  }
  const uint32_t slot = bkInitIoTable(ctx, 1, 0);
  iotbl* io = db->pbkiotbl && slot < db->pbkiotbl->capacity ? db->pbkiotbl->slots[slot] : nullptr;
  if (!io) return kDblkFailed;
  const bool readOnly = db->readOnly != 0;
  if (!readOnly) {
    const int rc = bkioCreateLkFile(ctx, mode, base.c_str(), flag);
    if (rc != 0) {
      if (rc == 1) return kDblkSingleUser;
      if (rc == 2 || rc == 5) return kDblkMultiUser;
      return kDblkFailed;
    }
    db->lkMode = mode;
  }
  const int flags = BKIO_OPEN_REPORT | (db->pdbpub->directio ? BKIO_OPEN_UNBUFFERED : BKIO_OPEN_BUFFERED);
  if (bkioOpen(ctx, io, 0, flags, structure.c_str(), readOnly ? O_RDONLY : O_RDWR, 0) != 0) {
    dbunlk(ctx, db);
    bkioFreeIotbl(ctx, io);
    db->pbkiotbl->slots[slot] = nullptr;
    return kDblkFailed;
  }
  db->structIoSlot = int32_t(slot) + 1;
  return kDblkOpened;
}

int dbSetOpen(dsmContext* ctx, const char* userName, int mode) {
  dbcontext* db = dbOf(ctx);
  if (!db || !db->pmstrblk || !db->pdbpub) {
    dsmMsgnCallBack(ctx, kMsgNoEngine, {nameOf(db)});
    return kDblkFailed;
  }
  std::snprintf(db->connUserName, sizeof db->connUserName, "%s", userName ? userName : "");
  const bool readOnly = (mode & DBOPEN_READONLY) || db->readOnly;
  const bool full = mode & DBOPEN_FULL;
  // Mode 0x8000 without a full open asks for the database files only.
  if (!(mode & DBOPEN_FILES) && !(mode & DBOPEN_FILESONLY)) return 0;
  MSTRBLK* mb = db->pmstrblk;
  const std::string base = basePath(db);
  if (db->dbCode == 1 && dbLogOpen(ctx, base.c_str()) < 0) return -1;
  // Crash recovery does not exist yet: a database whose log could not be
  // opened on the clean road is refused here, before the extent headers
  // are stamped, rather than by rlseto after them.
  if (full && !readOnly && rlRefuseRecovery(ctx, mb) != 0) return -1;
  if (const int rc = loadAreas(ctx, db->pdbpub->blockSize, mb->mb_biblksize); rc != 0) return rc;
  if (const int rc = checkAndStampExtents(ctx, readOnly); rc != 0) return rc;
  if (const int rc = bmbufo(ctx); rc != 0) return rc;
  if (const int rc = omAllocate(ctx); rc != 0) return rc;
  // The master block is read and written through the pool from here on.
  bmLockDownMasterBlock(ctx);
  if (!db->pmstrblk) return -1;
  if (full && !readOnly && rlseto(ctx, mode) != 0) return -1;
  return 0;
}

int dbenv(dsmContext* ctx, const char* userName, uint32_t mode, dsmConnectContext*) {
  dbcontext* db = dbOf(ctx);
  if (!db) return -1;
  int rc;
  if (db->dbCode == DBTYPE_TEMP) {
    rc = dbenvTemp(ctx);
  } else if (!db->shmemFlag) {
    dsmMsgnCallBack(ctx, kMsgNoEngine, {nameOf(db)});
    rc = -1;
  } else {
    rc = dbenv1(ctx, userName, mode);
  }
  if (rc != 0) {
    latFreePrivLatch(ctx, &db->latches[0]);
    dbUserDisconnect(ctx, 2);
    latPrivLatch(ctx, &db->latches[0]);
  }
  return rc;
}

int dbenv3(dsmContext* ctx, dsmConnectContext*) {
  dbcontext* db = dbOf(ctx);
  if (!db) return -1;
  // One process, one environment: the new connection takes a slot of its own.
  usrctl* u = nullptr;
  if (db->singleUsr) {
    dsmMsgnCallBack(ctx, kMsgNoSlot);
  } else {
    u = dbGetUsrctl(ctx, db->usrType);
  }
  if (!u) {
    if (db->connections > 0) --db->connections;
    return -1;
  }
  if (u->uc_latchMask & (1u << MTL_USR)) latunlatch(ctx, MTL_USR);
  return 0;
}

}  // namespace dak
