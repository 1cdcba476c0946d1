// Master block read and write, version checks, extent-header stamps.
#include "engine/storage/bkmstr.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "engine/storage/bkarea.h"
#include "engine/storage/bkctx.h"
#include "engine/storage/bkdw.h"
#include "engine/storage/bkio.h"
#include "engine/storage/bkmsg.h"
#include "engine/storage/bmflush.h"
#include "engine/log/rlai.h"
#include "engine/log/rlbi.h"
#include "runtime/datetime.h"
#include "runtime/fileio.h"
#include "runtime/msg/msgerr.h"

namespace dak {

namespace {

constexpr int kMsgOpenFailed = 43;
constexpr int kMsgAiVersion = 508;
constexpr int kMsgBadBlockSize = 4521;
constexpr int kMsgVersion = 44;
constexpr int kMsgStampRead = 625;
constexpr int kMsgStampWrite = 539;
constexpr int kMsgFlushFailed = 17251;  // "Unable to flush %s to disk, %e"
constexpr int kMsgListShort = 581;
constexpr int kMsgExtentMismatch = 605;
constexpr int kMsgVersionHelp = 1609;
constexpr int kMsgOpenMismatch = 1486;
constexpr int kMsgMbWrite = 5436;
constexpr int kMsgIpcMaster = 6070;
constexpr int kMsgHeaderRead = 6109;
constexpr int kMsgCreationPath = 9212;
constexpr int kMsgOpenPath = 9213;
constexpr int kMsgCreationDiffers = 9214;
constexpr int kMsgOpenDiffers = 9215;
constexpr int kMsgCreationWanted = 9216;
constexpr int kMsgOpenWanted = 9217;
constexpr int kMsgBiRead = 9970;
constexpr int kMsgBiVersion = 9971;
constexpr int kMsgBiFound = 9972;
constexpr int kMsgTlVersion = 10039;
constexpr int kMsgTlFound = 10040;
constexpr int kMsgTlRead = 10070;

constexpr uint16_t kConversionUtility = 0x1200;
// User-type kind bits (engine/env/usrtype.h).
constexpr uint16_t kBroker = 0x1;
constexpr uint16_t kSelfService = 0x4;
constexpr uint16_t kBatch = 0x40;
// After-image extent states (aih_extstate) whose contents are read back.
constexpr uint32_t kAiBusy = 1;
constexpr uint32_t kAiFull = 4;
constexpr size_t kAiStateOffset = 120;
constexpr uint32_t kLogVersion = 7;

bool conversionUtility(dsmContext* ctx) {
  dbcontext* e = bkDb(ctx);
  return e && static_cast<uint16_t>(e->usrType) == kConversionUtility;
}

std::string dateText(uint32_t t) {
  const time_t v = static_cast<time_t>(t);
  char buf[32] = {};
  if (!utctime(&v, buf)) return std::to_string(t);
  buf[24] = '\0';
  return buf;
}

// A descriptor closed when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

int openFile(dsmContext* ctx, const std::string& path, int flags) {
  int err = 0;
  const int fd = dbut_utOsOpen(path.c_str(), flags, -1, UTOPEN_NOWAIT, &err);
  if (fd < 0) bkMsgn(ctx, kMsgOpenFailed, {path, err});
  return fd;
}

std::string structurePath(const char* dbPath) {
  std::string p = dbPath ? dbPath : "";
  if (p.size() >= 3 && p.compare(p.size() - 3, 3, ".db") == 0) p.resize(p.size() - 3);
  return p + ".db";
}

std::string basePath(const char* dbPath) {
  std::string p = structurePath(dbPath);
  p.resize(p.size() - 3);
  return p;
}

// A block size a database can have: the master block's place and length.
// The header field holds any multiple of 512 below 64 KiB, and a damaged
// one, taken as it is, would put the master block inside other blocks.
static_assert(MSTRBLK_SIZE <= 1024, "the smallest block holds the master block");
bool usableBlockSize(int32_t size) {
  return size >= 1024 && size <= 32768 && (size & (size - 1)) == 0;
}

// The schema extent's block size, its header's `own` field against the
// structure file's `blockSize`: 0 takes the structure file's; another
// size is damage to one of the two (4521 naming the extent).
int schemaBlockSize(dsmContext* ctx, const std::string& d1, int32_t own, int32_t blockSize) {
  if (own == 0 || own == blockSize) return BKMB_OK;
  bkMsgn(ctx, kMsgBadBlockSize, {own, d1});
  return BKMB_IOERROR;
}

// Finds the schema area's first extent: opens the structure file (unless
// `fd` is given), checks its version and reads its control block. Answers a
// BKMB_* code; on success `d1` names the extent and `blockSize` is set.
int locateMaster(dsmContext* ctx, const char* dbPath, int fd, int flags, std::string* d1,
                 int32_t* blockSize) {
  Fd own;
  const std::string sp = structurePath(dbPath);
  if (fd == -1) {
    own.fd = openFile(ctx, sp, flags);
    if (own.fd < 0) return BKMB_NOOPEN;
    fd = own.fd;
  }
  EXTHDR hdr{};
  if (bkReadAmount(ctx, sp.c_str(), fd, 0, sizeof hdr, &hdr) != 0) return BKMB_IOERROR;
  if (bkDbVersionCheck(ctx, hdr.dbVersion, 0) != 0) return BKMB_VERSION;
  *blockSize = hdr.dbVersion & DBBLKSIZE_MASK;
  if (!usableBlockSize(*blockSize)) {
    bkMsgn(ctx, kMsgBadBlockSize, {*blockSize, sp});
    return BKMB_IOERROR;
  }
  bkControlBlock cb{};
  if (bkReadAmount(ctx, sp.c_str(), fd, *blockSize, sizeof cb, &cb) != 0) return BKMB_IOERROR;
  cb.d1PathName[sizeof cb.d1PathName - 1] = '\0';
  *d1 = cb.d1PathName[0] == '.' ? basePath(dbPath) + ".d1" : std::string(cb.d1PathName);
  return BKMB_OK;
}

}  // namespace

int bkDbVersionCheck(dsmContext* ctx, uint16_t dbVersion, int flags) {
  if ((dbVersion & DBVERSION_MASK) == DBVERSION || conversionUtility(ctx)) return 0;
  bkMsgn(ctx, kMsgVersion, {dbVersion & DBVERSION_MASK, (dbVersion & DBBLKSIZE_MASK) | DBVERSION});
  if (flags & BKVERS_EXPLAIN) bkMsgn(ctx, kMsgVersionHelp);
  return -1;
}

int bkFixMasterBlock(dsmContext*, MSTRBLK* image) {
  int applied = 0;
  if (image->mb_biblksize == 0) {
    image->mb_biblksize = MB_DEFAULT_LOG_BLKSIZE;
    image->mb_aiblksize = MB_DEFAULT_LOG_BLKSIZE;
    ++applied;
  }
  if (image->mb_rlclsize == 0) {
    image->mb_rlclsize = MB_DEFAULT_RLCLSIZE;
    ++applied;
  }
  return applied;
}

int bkReadMasterBlock(dsmContext* ctx, const char* dbPath, MSTRBLK* image, int fd) {
  std::string d1;
  int32_t blockSize = 0;
  const int rc = locateMaster(ctx, dbPath, fd, O_RDONLY, &d1, &blockSize);
  if (rc != BKMB_OK) return rc;
  Fd ext;
  ext.fd = openFile(ctx, d1, O_RDONLY);
  if (ext.fd < 0) return BKMB_NOOPEN;
  EXTHDR eh{};
  if (bkReadAmount(ctx, d1.c_str(), ext.fd, 0, sizeof eh, &eh) != 0) return BKMB_IOERROR;
  if (schemaBlockSize(ctx, d1, eh.dbVersion & DBBLKSIZE_MASK, blockSize) != BKMB_OK) return BKMB_IOERROR;
  std::vector<uint8_t> block(static_cast<size_t>(blockSize));
  if (bkReadAmount(ctx, d1.c_str(), ext.fd, blockSize, block.size(), block.data()) != 0)
    return BKMB_IOERROR;
  std::memcpy(static_cast<void*>(image), block.data(), MSTRBLK_SIZE);
  bkFixMasterBlock(ctx, image);
  if (dbshm* p = bkPub(ctx); p && image->mb_largeFilesEnabled) p->largeFiles = 1;
  return BKMB_OK;
}

int bkWriteMasterBlock(dsmContext* ctx, const char* dbPath, const MSTRBLK* image) {
  // A write around the pool: the double-write file must hold no older image.
  if (bkdwSettle(ctx) != 0) return BKMB_IOERROR;
  std::string d1;
  int32_t blockSize = 0;
  const int rc = locateMaster(ctx, dbPath, -1, O_RDWR, &d1, &blockSize);
  if (rc != BKMB_OK) return rc;
  Fd ext;
  ext.fd = openFile(ctx, d1, O_RDWR);
  if (ext.fd < 0) return BKMB_NOOPEN;
  EXTHDR eh{};
  if (bkReadAmount(ctx, d1.c_str(), ext.fd, 0, sizeof eh, &eh) != 0) return BKMB_IOERROR;
  if (schemaBlockSize(ctx, d1, eh.dbVersion & DBBLKSIZE_MASK, blockSize) != BKMB_OK) return BKMB_IOERROR;
  std::vector<uint8_t> block;
  try {
    block.assign(static_cast<size_t>(blockSize), 0);
  } catch (...) {
    return BKMB_NOMEMORY;
  }
  std::memcpy(block.data(), static_cast<const void*>(image), MSTRBLK_SIZE);
  bkCrashTry(ctx, "bkWriteMasterBlock", d1.c_str());
  // Callers that write the master block outside the pool (an offline
  // command, the creation of a database) take it as on disk when this
  // answers: the block is flushed and the descriptor's close checked, since
  // either may be where a full or failing disk first reports the write.
  bool written =
      bkWriteAmount(ctx, d1.c_str(), ext.fd, blockSize, block.size(), block.data()) == 0 &&
      bkioFunctions.sync(ext.fd) == 0;
  const int fd = ext.fd;
  ext.fd = -1;
  if (utclose(fd) != 0) written = false;
  if (!written) {
    bkMsgn(ctx, kMsgMbWrite, {d1});
    return BKMB_IOERROR;
  }
  return BKMB_OK;
}

int32_t bkGetDbBlockSize(dsmContext* ctx, int fd, const char* path) {
  EXTHDR hdr{};
  // The caller can only refuse the open on the 0: the file and the reason
  // are said here (3543).
  if (bkReadAmount(ctx, path, fd, 0, sizeof hdr, &hdr) != 0) return 0;
  const int32_t size = hdr.dbVersion & DBBLKSIZE_MASK;
  if (usableBlockSize(size)) return size;
  bkMsgn(ctx, kMsgBadBlockSize, {size, path ? path : ""});
  return 0;
}

uint32_t bkNextOpenTime(uint32_t clock, uint32_t lastOpen, const EXTHDR& structHdr) {
  uint32_t t = clock;
  for (const uint32_t before : {lastOpen, structHdr.lastOpenDate[0], structHdr.lastOpenDate[1]})
    if (before >= t) t = before + 1;
  return t;
}

int bkUpdateExtentHeaders(dsmContext* ctx, uint32_t openTime, int slot, bkAreaTable* areas) {
  if (!areas || slot < 0 || slot > 1) return 2;
  // The double-write file's entries name the session the headers show.
  if (bkdwSettle(ctx) != 0) return 2;
  for (int32_t a = areas->highest; a >= DSMAREA_CONTROL; --a) {
    bkAreaDesc* d = a < areas->slots ? areas->areas[a] : nullptr;
    if (!d || d->numExtents == 0 || (d->extents[0].extentType & BKETYPE_NODATECHECK)) continue;
    for (uint32_t i = 0; i < d->numExtents; ++i) {
      bkExtentDesc* x = &d->extents[i];
      iotbl* io = bkIOTableGet(ctx, x, "bkUpdateExtentHeaders");
      const int shift = static_cast<int>(x->blockShift);
      std::vector<uint8_t> block(static_cast<size_t>(1) << shift);
      if (!io || bkioRead(ctx, io, &x->io, 0, block.data(), 1, shift, BKIO_BUFFERED) != 1) {
        bkMsgn(ctx, kMsgStampRead, {msgReadError(errno), x->qpath});
        return 2;
      }
      EXTHDR h;
      std::memcpy(&h, block.data(), sizeof h);
      h.lastOpenDate[slot] = openTime;
      if (a == DSMAREA_CONTROL) h.dateVerification = static_cast<uint16_t>(slot);
      std::memcpy(block.data(), &h, sizeof h);
      const int rc = bkioWrite(ctx, io, &x->io, 0, block.data(), 1, shift, BKIO_BUFFERED);
      if (rc != 1) {
        bkMsgn(ctx, kMsgStampWrite, {rc, x->qpath});
        return 2;
      }
      // Each date is on disk before the next is written, the control
      // area's last: a power loss part way through then leaves what a
      // crash there leaves, never the control area's new date beside an
      // extent's old one.
      // Its error number tells a full disk from a failing one.
      if (bkioSyncTable(io) != 0) {
        bkMsgn(ctx, kMsgFlushFailed, {x->qpath, errno});
        return 2;
      }
    }
  }
  return 0;
}

namespace {

// The checks of one area's extents in order, until one fails.
int verifyExtents(dsmContext* ctx, const EXTHDR* structHdr, bkAreaDesc* area, bool ai) {
  dbcontext* e = bkDb(ctx);
  const int d = structHdr->dateVerification ? 1 : 0;
  // The two-phase-commit log's blocks are read while it is on; the
  // conversion utility reads them whatever their version.
  const bool tlOn = e && e->pmstrblk && e->pmstrblk->mb_lightai != 0;
  for (uint32_t i = 0; i < area->numExtents; ++i) {
    bkExtentDesc* x = &area->extents[i];
    if (x->extentType == 0) bkFatalMsgn(ctx, kMsgListShort, {area->areaNumber});
    const uint8_t kind = x->extentType & BKETYPE_KIND;
    const bool twoBlocks = (x->extlen >> x->blockShift) >= 2;
    if (ai) {
      if (!twoBlocks) continue;
      if (const int rc = bkCheckAiVersion(ctx, area, x); rc != 0) return rc;
    }
    if (kind == BKETYPE_BI && twoBlocks &&
        !(e && e->pmstrblk && e->pmstrblk->mb_bistate == BITRUNC) && !(e && e->confirmForce)) {
      if (const int rc = bkCheckBiVersion(ctx, area, x); rc != 0) return rc;
    }
    if (kind == BKETYPE_TL && (tlOn || conversionUtility(ctx))) {
      if (const int rc = bkCheckTLVersion(ctx, area, x); rc != 0) return rc;
    }
    iotbl* io = bkIOTableGet(ctx, x, "bkVerifyExtentHeader");
    EXTHDR h{};
    if (!io || bkReadAmount(ctx, x->qpath, io->fd, 0, sizeof h, &h) != 0) {
      bkMsgn(ctx, kMsgHeaderRead, {-1, x->qpath});
      return 2;
    }
    if (h.creationDate[d] != structHdr->creationDate[d]) {
      bkMsgn(ctx, kMsgCreationDiffers);
      bkMsgn(ctx, kMsgCreationPath, {x->qpath, dateText(h.creationDate[d])});
      bkMsgn(ctx, kMsgCreationWanted, {dateText(structHdr->creationDate[d])});
      bkMsgn(ctx, kMsgExtentMismatch);
      return 2;
    }
    if (h.lastOpenDate[d] != structHdr->lastOpenDate[d]) {
      bkMsgn(ctx, kMsgOpenDiffers);
      bkMsgn(ctx, kMsgOpenPath, {x->qpath, dateText(h.lastOpenDate[d])});
      bkMsgn(ctx, kMsgOpenWanted, {dateText(structHdr->lastOpenDate[d])});
      bkMsgn(ctx, kMsgExtentMismatch);
      bkMsgn(ctx, kMsgOpenMismatch);
      return 2;
    }
  }
  return 0;
}

}  // namespace

int bkVerifyExtentHeader(dsmContext* ctx, const EXTHDR* structHdr, bkAreaDesc* area) {
  if (!area || area->numExtents == 0) return 0;
  if (area->extents[0].extentType & BKETYPE_NODATECHECK) return 0;
  dbcontext* e = bkDb(ctx);
  // After-image areas take part while after-imaging is on (an open that
  // read no master block has nothing on), and not in a confirmed forced
  // open. One that fails is not the open's failure: the area keeps no
  // extents for this open, so that nothing is journaled into extents of
  // another format or database (the open's own test of a journal it needs
  // then refuses).
  const bool ai = area->areaType == DSMAREA_TYPE_AI;
  if (ai && !(e && e->pmstrblk && rlaiqon(ctx) == 1 && !e->confirmForce)) return 0;
  const int rc = verifyExtents(ctx, structHdr, area, ai);
  if (ai && rc == 2) {
    bkioDropAreaSlots(ctx, area);
    bkFreeExtents(area);
    return 0;
  }
  return rc;
}

uint32_t bkLogVersionExpected(const char* variable, uint32_t fallback) {
  const char* v = std::getenv(variable);
  if (v && v[0] >= '0' && v[0] <= '9' && v[1] == '\0') return static_cast<uint32_t>(v[0] - '0');
  return fallback;
}

int bkCheckBiVersion(dsmContext* ctx, bkAreaDesc*, bkExtentDesc* x) {
  uint8_t head[136] = {};
  iotbl* io = bkIOTableGet(ctx, x, "bkCheckBiVersion");
  if (!io || bkReadAmount(ctx, x->qpath, io->fd, int64_t{1} << x->blockShift, sizeof head, head) != 0) {
    bkMsgn(ctx, kMsgBiRead, {-1, x->qpath});
    return 2;
  }
  uint32_t found;
  std::memcpy(&found, head + 12, 4);
  found &= 0x3fffffffu;
  if (found == bkLogVersionExpected("BKBIVERSIONNUMBER", kLogVersion)) return 0;
  bkMsgn(ctx, kMsgBiVersion);
  bkMsgn(ctx, kMsgBiFound, {found});
  return 2;
}

int bkCheckTLVersion(dsmContext* ctx, bkAreaDesc*, bkExtentDesc* x) {
  uint8_t head[16] = {};
  iotbl* io = bkIOTableGet(ctx, x, "bkCheckTLVersion");
  if (!io || bkReadAmount(ctx, x->qpath, io->fd, int64_t{1} << x->blockShift, sizeof head, head) != 0) {
    bkMsgn(ctx, kMsgTlRead, {-1, x->qpath});
    return 2;
  }
  if (conversionUtility(ctx)) return 0;
  uint32_t found;
  std::memcpy(&found, head + 8, 4);
  if (found == bkLogVersionExpected("BKTLVERSIONNUMBER", kLogVersion)) return 0;
  bkMsgn(ctx, kMsgTlVersion);
  bkMsgn(ctx, kMsgTlFound, {found});
  return 2;
}

int bkCheckAiVersion(dsmContext* ctx, bkAreaDesc*, bkExtentDesc* x) {
  uint8_t head[136] = {};
  iotbl* io = bkIOTableGet(ctx, x, "bkCheckAiVersion");
  if (!io || bkReadAmount(ctx, x->qpath, io->fd, int64_t{1} << x->blockShift, sizeof head, head) != 0) {
    bkMsgn(ctx, kMsgHeaderRead, {-1, x->qpath});
    return -1;
  }
  uint32_t state;
  std::memcpy(&state, head + kAiStateOffset, sizeof state);
  if (state != kAiBusy && state != kAiFull) return 0;
  aiBlockHeader h;
  std::memcpy(&h, head, sizeof h);
  if (rlaiVersion(ctx, &h) == 0) return 0;
  bkMsgn(ctx, kMsgAiVersion);
  return 2;
}

int bkPutIPC(dsmContext* ctx, const char* dbPath, const dbIpcIds* ids) {
  MSTRBLK m;
  const int rc = bkReadMasterBlock(ctx, dbPath, &m, -1);
  if (rc == BKMB_VERSION) return -1;
  if (rc != BKMB_OK) {
    bkMsgn(ctx, kMsgIpcMaster, {dbPath ? dbPath : "", rc});
    return rc;
  }
  if (m.mb_dbstate & DBVOID) return 0;
  dbcontext* e = bkDb(ctx);
  if (!e || !(static_cast<uint16_t>(e->usrType) & kBroker)) return 0;
  m.mb_shmid = ids->shmid;
  m.mb_semid = ids->semid;
  if (const int w = bkWriteMasterBlock(ctx, dbPath, &m); w != BKMB_OK) {
    bkMsgn(ctx, kMsgIpcMaster, {dbPath ? dbPath : "", w});
    return -1;
  }
  return 0;
}

int bkGetIPC(dsmContext* ctx, const char* dbPath, dbIpcIds* ids) {
  dbcontext* e = bkDb(ctx);
  const uint16_t type = e ? static_cast<uint16_t>(e->usrType) : 0;
  MSTRBLK m;
  const int rc = bkReadMasterBlock(ctx, dbPath, &m, -1);
  if (rc != BKMB_OK) {
    if (rc == BKMB_IOERROR && !(type & kSelfService))
      bkMsgn(ctx, kMsgIpcMaster, {dbPath ? dbPath : "", rc});
    return -1;
  }
  if (m.mb_dbstate & DBVOID) return 0;
  // A process that may create the shared memory learns the last server's
  // ids, to remove what it left; any other process attaches to them.
  if (type == 0 || (type & (kBroker | kBatch))) {
    ids->prevShmid = m.mb_shmid;
    ids->prevSemid = m.mb_semid;
  } else {
    ids->shmid = m.mb_shmid;
    ids->semid = m.mb_semid;
  }
  return 0;
}

int bkInvalidateIndexes(dsmContext* ctx) {
  dbcontext* e = bkDb(ctx);
  if (!e || !e->pmstrblk) return -1;
  if (!e->singleUsr) return BKIX_NOT_SINGLE_USER;
  if (e->pmstrblk->mb_tainted & DBIXBUILD) return BKIX_ALREADY_MARKED;
  if (rlaiqon(ctx) == 1) return BKIX_AI_ON;
  e->pmstrblk->mb_tainted |= DBIXBUILD;
  if (bmFlushMasterblock(ctx) != 0) {
    // Not on disk: the copy must not claim what the file does not hold.
    e->pmstrblk->mb_tainted &= static_cast<uint16_t>(~DBIXBUILD);
    return -1;
  }
  return BKIX_DONE;
}

}  // namespace dak
