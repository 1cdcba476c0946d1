// The environment open of the first process (`dbenv`, `dbenv1`): the road
// decision, the startup parameters, the structures a server would keep in
// shared memory (here in the process's own pool, with the same layout and
// QPs, when the private-memory flag is set), the connection's slot, and
// `dbSetOpen` (dbsetopen.cpp) for the files. `dbenv3` adds a connection
// through a database context that is already open.
//
// The shared road (System V segments and semaphores, dbenv2's attach) is
// not built: an open without the private-memory flag is refused with 17002
// before anything is made. On the private road no latch area or semaphore
// is made: the process is the whole environment (dbcontext::shmemFlag).
#include "engine/env/dbenv.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "crypto/dbec.h"
#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/api/fma.h"
#include "engine/env/dbcontext.h"
#include "engine/env/dbtempdb.h"
#include "engine/env/latch.h"
#include "engine/env/shmseg.h"
#include "engine/env/shpool.h"
#include "engine/env/usrctl.h"
#include "engine/index/cxblock.h"
#include "engine/log/rltm.h"
#include "engine/record/om.h"
#include "engine/record/seq.h"
#include "engine/storage/bkdw.h"
#include "engine/storage/bkio.h"
#include "engine/storage/bkmstr.h"
#include "engine/storage/bmpool.h"
#include "engine/storage/mstrblk_format.h"
#include "runtime/sysinfo.h"

namespace dak {

namespace {

constexpr int kMsgNoEngine = 17002;
constexpr int kMsgNoSlot = 5291;
constexpr int kMsgInDuz = 1379;
constexpr int kMsgReadOnlyUser = 1689;
constexpr int kMsgClientMinor = 8405;
constexpr int kMsgClientNewer = 8404;
constexpr int kMsgDbMinor = 8406;
constexpr int kMsgDbMinorUnknown = 9141;
constexpr int kMsgBlkCheck = 14009;
constexpr int kMsgBlkCheckName = 14010;
constexpr int kMsgBlkCheckBroker = 14011;
constexpr int kMsgStatsRoom = 1188;
constexpr int kMsgFeatureCheck = 11646;
constexpr int kMsgFirstOpen = 13890;
constexpr int kMsgFirstOpenFailed = 13891;
constexpr int kMsgPoolTooLarge = 17791;
constexpr int kMsgPoolWillSwap = 17851;

constexpr uint8_t kReplTarget = 0x2;  // mb_replEnabled
constexpr int kTypeBroker = 0x01;     // user-type low-byte bits
constexpr int kTypeShutdown = 0x10;
constexpr int kTypeConversion = 0x12;  // user-type high byte: the conversion utility
// Running commands whose open takes a replication role of its own.
constexpr int32_t kCmdIdxfix = 39, kCmdTableMove = 49, kCmdIndexMove = 50, kCmdIndexCompact = 51;
constexpr int32_t kMaxBuffers = 1000000000;
constexpr size_t kCheckNameMax = 32;   // a block-check name: 1 to 32 characters
constexpr size_t kTableStat = 40;      // bytes of one table's statistics
constexpr size_t kIndexStat = 48;      // bytes of one index's statistics

const char* nameOf(const dbcontext* e) { return e && e->pdbname ? e->pdbname : ""; }

dbcontext* dbOf(dsmContext* ctx) { return ctx ? ctx->pdbcontext : nullptr; }

// The pool the environment's structures come from: the shared pool of a
// database in shared memory, else the context's private pool.
dsmStoragePool* envPool(dbcontext* db) { return db->privPool ? db->privPool : pdsmStoragePool; }

// A buffer pool the process cannot have, refused before any of it is
// built: a count far beyond the memory (-B is accepted up to 10^9) was
// built piece by piece until the system killed the process, after many
// seconds and with nothing said, its open half made. The most it can have
// is what its limits allow and, of that, what the machine (and its control
// group) has free now with the swap free: the machine's whole memory was
// taken for free, so a pool over what was left passed and then failed or
// was killed. A pool that fits only by paging to swap is said (17851) and
// opened: the figure is of this moment, and the administrator decides.
bool poolTooLarge(dsmContext* ctx) {
  const dbshm* pub = dbOf(ctx)->pdbpub;
  const uint64_t need = bmPoolBytes(ctx);
  uint64_t swapFree = 0;
  const uint64_t avail = dbut_utMemoryAvailable(&swapFree);
  const uint64_t now = avail == UINT64_MAX || swapFree == UINT64_MAX ? UINT64_MAX
                       : avail + swapFree < avail                    ? UINT64_MAX
                                                                     : avail + swapFree;
  const uint64_t most = std::min(dbut_utMemoryObtainable(), now);
  const int64_t buffers = int64_t(pub->bufNum) + pub->buf2Num;
  if (need > most) {
    dsmMsgnCallBack(ctx, kMsgPoolTooLarge, {buffers, int(pub->blockSize), int64_t(need), int64_t(most)});
    return true;
  }
  if (avail != UINT64_MAX && need > avail)
    dsmMsgnCallBack(ctx, kMsgPoolWillSwap, {buffers, int64_t(need), int64_t(avail)});
  return false;
}

// The temporary database's block size and the limits that follow it.
void tempBlockSize(dbshm* pub) {
  const int32_t asked = pub->tmpDbBlkSize;
  const int32_t size = asked <= 1024 ? 1024 : asked <= 4096 ? 4096 : 8192;
  pub->tmpDbBlkSize = size;
  pub->blockSize = int16_t(size);
  pub->maxKeySize = int16_t(size == 1024 ? 213 : 1991);
  pub->keyEntryLimit = 255;
  pub->defCreateLimit = 75;
  pub->defTossLimit = 150;
}

// The private temporary database: its parameters, a slot, its file
// (dbCreateTempDB) and the master block read back from it. The slot comes
// before the file: its transaction table is rented under a latch, which
// needs a user.
int dbenvTemp(dsmContext* ctx) {
  dbcontext* db = dbOf(ctx);
  db->dbType = DBTYPE_TEMP;
  dbshm* pub = db->pdbpub;
  tempBlockSize(pub);
  dbCheckParameters(ctx);
  if (pub->btbuf == 0) pub->btbuf = 255;
  pub->bufNum = pub->btbuf;
  pub->hshPrim = int32_t(dbGetPrime(uint32_t(pub->bufNum / 4)));
  if (poolTooLarge(ctx)) return -1;
  pub->totalUsers = 1;
  pub->omSize = 64;
  pub->omHash = int32_t(dbGetPrime(16));
  pub->tableRange = pub->indexRange = 0;
  if (dbualloc(ctx) != 0) return -1;
  usrctl* u = dbGetUsrctl(ctx, db->usrType);
  if (!u) return -1;
  if (u->uc_latchMask & (1u << MTL_USR)) latunlatch(ctx, MTL_USR);
  if (const int rc = dbCreateTempDB(ctx); rc != 0) return rc;
  iotbl* st = dbStructureIo(ctx);
  const int32_t blockSize = pub->blockSize;
  auto* mb = static_cast<MSTRBLK*>(stGetIt(ctx, db->privPool, uint64_t(blockSize), 0));
  uint32_t shift = 0;
  while ((int64_t{1} << shift) < blockSize) ++shift;
  bkIoCounters counters{};
  if (!st || !mb || bkioRead(ctx, st, &counters, 1, mb, 1, int(shift), BKIO_BUFFERED) != 1)
    return -1;
  db->pmstrblk = mb;
  return 0;
}

// Block size, limits and buffer counts of an ordinary database.
int ordinaryParameters(dsmContext* ctx, const MSTRBLK* mb) {
  dbcontext* db = dbOf(ctx);
  dbshm* pub = db->pdbpub;
  iotbl* st = dbStructureIo(ctx);
  const int32_t blockSize = st ? bkGetDbBlockSize(ctx, st->fd, st->path) : 0;
  if (blockSize <= 0) return -1;
  pub->blockSize = int16_t(blockSize);
  if (pub->numBIBufs != 0 && pub->numAIBufs == 20) pub->numAIBufs = pub->numBIBufs;
  pub->defCreateLimit = blockSize <= 1024 ? 75 : 150;
  pub->defTossLimit = blockSize <= 1024 ? 150 : 300;
  pub->keyEntryLimit = 255;
  pub->maxKeySize = dbMaxKeySize(blockSize, mbFeatureEnabled(mb, FMA_LARGE_KEYS));
  return 0;
}

// The database, before-image and after-image names as absolute paths in
// the environment's pool, each kept as a QP.
void publishNames(dsmContext* ctx) {
  dbcontext* db = dbOf(ctx);
  dbshm* pub = db->pdbpub;
  const struct {
    const char* name;
    uint64_t* qp;
  } names[] = {{pub->dbName ? pub->dbName : db->pdbname, &pub->qdbName},
               {pub->biName, &pub->qbiName},
               {pub->aiName, &pub->qaiName}};
  for (const auto& n : names) {
    char* copy = n.name && *n.name ? dbpubname(ctx, n.name, envPool(db)) : nullptr;
    *n.qp = copy ? shmPtoQP(ctx, copy) : 0;
  }
}

// The feature check of the master block as read: 0, or -1 after the
// message of the check's answer.
int featureRefusal(dsmContext* ctx, const MSTRBLK* mb) {
  const int rc = fmaIsDatabaseSupported(ctx, mb->mb_fmaDBEnabled, mb->mb_fmaEnabledCRC,
                                        mb->mb_fmaDBContent, mb->mb_fmaContentCRC);
  if (rc == 0) return 0;
  const struct {
    int code, message;
  } answers[] = {{FMA_ENABLED_UNKNOWN, 11810}, {FMA_ACTIVE_UNKNOWN, 11813},
                 {FMA_ACTIVE_CRC, 11811},      {FMA_ENABLED_CRC, 11812},
                 {FMA_REQUIRED_INACTIVE, 11644}, {FMA_ACTIVE_UNSUPPORTED, 11640},
                 {FMA_ENABLED_UNSUPPORTED, 11638}};
  int message = kMsgFeatureCheck;
  for (const auto& a : answers)
    if (a.code == rc) message = a.message;
  dsmMsgnCallBack(ctx, message, {dbBasePath(ctx->pdbcontext->pdbname)});
  return -1;
}

// The first open by this release marks the database with feature 9 ("64
// Bit DBKEYS"), unless the open is read-only or it is marked already; the
// temporary database's answer is not looked at.
int enableFirstOpen(dsmContext* ctx, uint32_t mode) {
  dbcontext* db = dbOf(ctx);
  const MSTRBLK* mb = db->pmstrblk;
  if ((mode & DBOPEN_READONLY) || db->readOnly || !mb || mbFeatureEnabled(mb, FMA_64BIT_DBKEYS)) return 0;
  fmaFeatureRequest req{};
  req.id = FMA_64BIT_DBKEYS;
  const int rc = fmaFeatureEnable(ctx, &req);
  if (db->dbCode == DBTYPE_TEMP) return 0;
  dsmMsgnCallBack(ctx, rc == 0 ? kMsgFirstOpen : kMsgFirstOpenFailed,
                  {dbBasePath(db->pdbname)});
  return rc;
}

int dbenv1(dsmContext* ctx, const char* userName, uint32_t mode) {
  dbcontext* db = dbOf(ctx);
  dbshm* pub = db->pdbpub;
  const bool readOnly = mode & DBOPEN_READONLY;
  const int low = db->usrType & 0xff;
  const int high = (db->usrType >> 8) & 0xff;
  if (db->readOnly && (low == 1 || low == 2 || low == 8 || low == 16 || high == 1 || high == 2)) {
    dsmMsgnCallBack(ctx, kMsgReadOnlyUser);
    return -1;
  }
  const bool temp = db->dbCode == DBTYPE_TEMP;
  MSTRBLK* mb = nullptr;
  if (temp) {
    // The temporary database's file is written here; from the caches on
    // it takes the ordinary road, its areas loaded by bkOpen.
    if (const int rc = dbenvTemp(ctx); rc != 0) return rc;
    mb = db->pmstrblk;
  } else {
    if (!readOnly && db->dbCode == 1 && dbInDuz(ctx, db->pdbname, db->zallowduz) == 1) return -1;
    if (dblk(ctx, (mode & DBOPEN_SINGLE) ? 1 : 2, 1, mode) != kDblkOpened) return -1;
    // An open for change, before anything reads the database: the blocks
    // its last session may have left half written are written whole again.
    // A refusal leaves the files as they were, its lock file gone.
    // Not for the runs that write the whole database (create, builddb, a
    // copy's target): they take no double-write file of their own.
    const bool whole = db->creating || db->rebuilding || db->copyTarget;
    if (!readOnly && db->dbCode == 1 && !whole && bkdwRestore(ctx, dbBasePath(db->pdbname)) != 0) {
      dbunlk(ctx, db);
      return -1;
    }
    iotbl* st = dbStructureIo(ctx);
    mb = static_cast<MSTRBLK*>(stGetIt(ctx, db->privPool, sizeof(MSTRBLK), 0));
    if (!mb || !st) return -1;
    if (bkReadMasterBlock(ctx, dbBasePath(db->pdbname).c_str(), mb, st->fd) != BKMB_OK) return -1;
    db->pmstrblk = mb;
    if (mb->mb_replEnabled & kReplTarget) pub->buf2Num = 0;
    if (dbecContextSet(ctx, mb) != 0) {
      dsmMsgdCallBack(ctx, "%BUnable to alloc cryto context");
      return -1;
    }
    // An open of the database proper loads the policies (dbecInit) only
    // once its areas are open, which stamps them and the master block:
    // whether it can is settled here, before anything is written. An open
    // of the files alone loads none.
    if ((mode & DBOPEN_FILES) && dbecInitCheck(ctx, mb) != 0) return -1;
    if (ordinaryParameters(ctx, mb) != 0) return -1;
    dbCheckParameters(ctx);
    if (poolTooLarge(ctx)) return -1;
    publishNames(ctx);
    if (dbualloc(ctx) != 0) return -1;
  }
  if (seqAllocate(ctx) != 0) return -1;
  if (const int rc = omAllocate(ctx); rc != 0) return rc;
  if (!pGBlockBuffer) {
    pGBlockBuffer = static_cast<uint8_t*>(std::calloc(1, size_t(pub->blockSize)));
    if (!pGBlockBuffer) return -1;
    pGBlockBufferSize = pub->blockSize;
  }
  if (!temp) {
    usrctl* u = dbGetUsrctl(ctx, db->usrType);
    if (!u) return -1;
    if (u->uc_latchMask & (1u << MTL_USR)) latunlatch(ctx, MTL_USR);
  }
  if (!userName) userName = "";
  if (!mb) return -1;
  if ((mb->mb_replEnabled & kReplTarget) && ((mode & DBOPEN_SINGLE) || (low & kTypeBroker)))
    mode |= DBOPEN_NOIXCHECK;
  if (!temp && !(mode & DBOPEN_NOFEATURECHECK) && featureRefusal(ctx, mb) != 0) return -1;
  if (const int rc = dbSetOpen(ctx, userName, int(mode)); rc != 0) return rc;
  if (const int rc = enableFirstOpen(ctx, mode); rc != 0) return rc;
  if (const int rc = dbOpenAllowed(ctx, mode); rc != 0) return rc;
  if (dbustatalloc(ctx) != 0) return -1;
  if (db->pmstrblk && db->pmstrblk->mb_clientMinorVers != 0) {
    dsmMsgnCallBack(ctx, kMsgClientMinor, {0, db->pmstrblk->mb_clientMinorVers});
    dsmMsgnCallBack(ctx, kMsgClientNewer);
  }
  if (dbUpdateBlkCheck(ctx) != 0) {
    dsmMsgnCallBack(ctx, kMsgBlkCheck);
    if (!(low & kTypeBroker)) return -1;
    dsmMsgnCallBack(ctx, kMsgBlkCheckBroker);
  }
  return 0;
}

}  // namespace

void dbAdjustOpenMode(dsmContext* ctx, uint32_t* mode) {
  dbcontext* db = dbOf(ctx);
  if (!db || !mode) return;
  if (db->readOnly) *mode |= DBOPEN_READONLY;
  const int32_t cmd = db->utilCommand;
  if ((cmd == kCmdIdxfix || cmd == kCmdTableMove || cmd == kCmdIndexMove ||
       cmd == kCmdIndexCompact) &&
      !db->shmemFlag)
    *mode |= DBOPEN_REPLSOURCE;
}

void dbCheckParameters(dsmContext* ctx) {
  dbcontext* db = dbOf(ctx);
  if (!db || !db->pdbpub) return;
  dbshm* pub = db->pdbpub;
  if (pub->brokCSNam[0] == '\0')
    std::snprintf(pub->brokCSNam, sizeof pub->brokCSNam, "%s", "iso8859-1");
  if (pub->bufNum == 0) pub->bufNum = db->singleUsr ? 255 : 8 * pub->users;
  if (pub->bufNum < 10) pub->bufNum = 10;
  if (int64_t(pub->bufNum) + pub->buf2Num > kMaxBuffers) {
    pub->bufNum = kMaxBuffers;
    pub->buf2Num = 0;
  }
  if (pub->hshPrim == 0)
    pub->hshPrim = int32_t(dbGetPrime(uint32_t((int64_t(pub->bufNum) + pub->buf2Num) / 4)));
  else if (pub->hshPrim < 13)
    pub->hshPrim = 13;
  if (pub->lckTblHsh == 0)
    pub->lckTblHsh = int32_t(dbGetPrime(uint32_t(pub->locks > 0 ? pub->locks / 8 : 0)));
  else if (pub->lckTblHsh < 13)
    pub->lckTblHsh = 13;
  if (pub->totalUsers <= 0) pub->totalUsers = pub->users + pub->maxServs > 0 ? pub->users + pub->maxServs : 1;
  if (pub->semsets > pub->totalUsers) pub->semsets = pub->totalUsers;
}

namespace {

// The installation directory as an absolute path without a trailing slash,
// so that "DUZ/" and a relative DUZ name the same directory; "" when DUZ is
// not set or cannot be made absolute.
std::string duzTop() {
  const char* duz = std::getenv("DUZ");
  if (!duz || !*duz) return {};
  std::error_code ec;
  std::string top = std::filesystem::absolute(duz, ec).lexically_normal().string();
  if (ec) return {};
  while (top.size() > 1 && top.back() == '/') top.pop_back();
  return top;
}

// Whether the directory `dir` (absolute, without a trailing slash) is `top`
// or lies below it.
bool dirUnder(std::string dir, const std::string& top) {
  while (dir.size() > top.size()) {
    const size_t up = dir.rfind('/');
    dir = up == std::string::npos || up == 0 ? "/" : dir.substr(0, up);
    if (up == std::string::npos || up == 0) break;
  }
  return dir.size() == top.size() && dir == top;
}

// `path` with every symbolic link resolved, "" when it cannot be (it does
// not exist).
std::string resolved(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::canonical(path, ec);
  return ec ? std::string() : p.string();
}

// Whether the database `dbPath` lies in `top` or below it: by its name, or
// by the folders its name and the installation's reach once their links are
// resolved, so that neither a linked folder nor a DUZ that names a link
// lets a change through to the installation.
bool pathUnder(const char* dbPath, const std::string& top) {
  std::string dir = dbBasePath(dbPath);
  const size_t cut = dir.rfind('/');
  dir = cut == std::string::npos || cut == 0 ? "/" : dir.substr(0, cut);
  if (dirUnder(dir, top)) return true;
  const std::string realDir = resolved(dir);
  const std::string realTop = resolved(top);
  return !realDir.empty() && !realTop.empty() && dirUnder(realDir, realTop);
}

}  // namespace

bool dbPathInDuz(const char* dbPath) {
  const std::string top = duzTop();
  return !top.empty() && pathUnder(dbPath, top);
}

int dbInDuz(dsmContext* ctx, const char* dbPath, int allow) {
  if (allow) return 0;
  dbcontext* db = dbOf(ctx);
  if (db && db->readOnly) return 0;
  const std::string top = duzTop();
  if (top.empty() || !pathUnder(dbPath, top)) return 0;
  dsmMsgnCallBack(ctx, kMsgInDuz, {dbBasePath(dbPath), top});
  return 1;
}

static_assert(sizeof dbcontext{}.nicknmText == sizeof MSTRBLK{}.mb_nicknm + 1);

int dbSet2pcParams(dsmContext* ctx, uint32_t mode) {
  dbcontext* db = dbOf(ctx);
  if (!db || !db->pmstrblk) return 0;
  MSTRBLK* mb = db->pmstrblk;
  if (mb->mb_nicknm[0] != '\0') {
    if (mode & DBOPEN_SINGLE) db->pdbpub->tmEndDelay = 0;
    const size_t n = strnlen(mb->mb_nicknm, sizeof mb->mb_nicknm);
    std::memcpy(db->nicknmText, mb->mb_nicknm, n);
    db->nicknmText[n] = '\0';
    db->nicknm = db->nicknmText;
    db->coordinator = mb->mb_crd;
  } else {
    db->nicknm = nullptr;
  }
  return 0;
}

char* dbpubname(dsmContext* ctx, const char* name, dsmStoragePool* pool) {
  if (!name || !pool) return nullptr;
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(name, ec);
  const std::string text = ec ? std::string(name) : abs.lexically_normal().string();
  auto* copy = static_cast<char*>(stGetIt(ctx, pool, text.size() + 1, 0));
  if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

int dbustatalloc(dsmContext* ctx) {
  dbcontext* db = dbOf(ctx);
  if (!db || !db->pdbpub) return -1;
  dbshm* pub = db->pdbpub;
  const uint64_t tables = uint64_t(pub->tableRange > 0 ? pub->tableRange : 0) * kTableStat;
  const uint64_t indexes = uint64_t(pub->indexRange > 0 ? pub->indexRange : 0) * kIndexStat;
  dsmStoragePool* pool = envPool(db);
  if (!db->shmemFlag && shmSharedPool(ctx) && stPoolFreeStat(ctx, pool) < tables + indexes) {
    dsmMsgnCallBack(ctx, kMsgStatsRoom);
    return -1;
  }
  db->ptableStats = tables ? stGetIt(ctx, pool, tables, 0) : nullptr;
  db->pindexStats = indexes ? stGetIt(ctx, pool, indexes, 0) : nullptr;
  if ((tables && !db->ptableStats) || (indexes && !db->pindexStats)) {
    dsmMsgnCallBack(ctx, kMsgStatsRoom);
    return -1;
  }
  pub->qtableStats = db->ptableStats ? shmPtoQP(ctx, db->ptableStats) : 0;
  pub->qindexStats = db->pindexStats ? shmPtoQP(ctx, db->pindexStats) : 0;
  return 0;
}

uint64_t dbFillString(dsmContext* ctx, const char* text, uint64_t qp, dsmStoragePool* pool) {
  const size_t len = text ? std::strlen(text) : 0;
  if (len == 0 || len > kCheckNameMax) return 0;
  char* area = qp ? static_cast<char*>(shmQPtoP(ctx, QP(qp))) : nullptr;
  if (!area) {
    area = pool ? static_cast<char*>(stGetIt(ctx, pool, kCheckNameMax + 1, 0)) : nullptr;
    if (!area) return 0;
  }
  std::memset(area, 0, kCheckNameMax + 1);
  std::memcpy(area, text, len);
  return shmPtoQP(ctx, area);
}

int dbUpdateBlkCheck(dsmContext* ctx) {
  dbcontext* db = dbOf(ctx);
  if (!db || !db->pdbpub) return 0;
  dbshm* pub = db->pdbpub;
  int failed = 0;
  bool area = false, table = false, index = false;
  // The names are resolved against the schema, which the open cannot read
  // yet: each name given is reported and counted as failed.
  const struct {
    const char* name;
    bool* resolved;
  } names[] = {{pub->areaCheckName, &area}, {pub->tableCheckName, &table}, {pub->indexCheckName, &index}};
  for (const auto& n : names) {
    if (!n.name || !*n.name) continue;
    dsmMsgnCallBack(ctx, kMsgBlkCheckName, {n.name, "dbUpdateBlkCheck", -1});
    ++failed;
  }
  pub->tableCheckOn = uint8_t(pub->dbCheck || table);
  pub->areaIndexCheckOn = uint8_t(pub->dbCheck || area || index);
  return failed;
}

namespace {

// A refusal after the open's before-image log is open: recovery, when the
// log needed it, is done, and no transaction is live. The log is closed
// cleanly then, as at the end of any session: left live, it would send
// the next open through crash recovery, and marked open by a run without
// crash protection that recovery can no longer be made (510). Not when the
// run is ending fatally or the log failed a flush: the next open recovers
// from what is on disk.
bool refusedLate(dsmContext* ctx) {
  const dbcontext* db = dbOf(ctx);
  return db->logOpened && !db->logFlushFailed && dbGetShutdown(db) != 2 && tmntask(ctx) == 0;
}

}  // namespace

int dbenv(dsmContext* ctx, const char* userName, uint32_t mode, dsmConnectContext*) {
  dbcontext* db = dbOf(ctx);
  if (!db) return -1;
  db->envClosed = 0;
  db->logOpened = 0;
  dbAdjustOpenMode(ctx, &mode);
  db->openedReadOnly = (mode & DBOPEN_READONLY) ? 1 : 0;
  int rc;
  if ((db->usrType & kTypeBroker) || db->shmemFlag || db->dbCode == DBTYPE_TEMP) {
    rc = dbenv1(ctx, userName, mode);
  } else {
    // The attach to a running server's environment is not built.
    dsmMsgnCallBack(ctx, kMsgNoEngine, {nameOf(db)});
    rc = -1;
  }
  const int low = db->usrType & 0xff;
  if (low == kTypeBroker || low == kTypeShutdown) db->brokerOrShutdown = 1;
  if (rc != 0) {
    latFreePrivLatch(ctx, &db->latches[0]);
    dbUserDisconnect(ctx, refusedLate(ctx) ? 8 : 2);
    latPrivLatch(ctx, &db->latches[0]);
    return rc;
  }
  if (!((mode & DBOPEN_FILESONLY) && (mode & DBOPEN_READONLY))) dbSet2pcParams(ctx, mode);
  const MSTRBLK* mb = db->pmstrblk;
  if (mb && db->dbCode == 1 && mb->mb_dbMinorVers != 0 && !(mode & DBOPEN_READONLY) &&
      ((db->usrType >> 8) & 0xff) != kTypeConversion) {
    dsmMsgnCallBack(ctx, kMsgDbMinor, {0, mb->mb_dbMinorVers});
    dsmMsgnCallBack(ctx, kMsgDbMinorUnknown, {mb->mb_dbMinorVers});
  }
  return 0;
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
