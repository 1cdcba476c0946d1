// Data areas and extents added while the database runs: making and
// formatting a new extent file (bkExtentCreateFile), adding it to the
// area's descriptors (bkExtentUpdateShm, the do of RL_BKEXTENT_CREATE) and
// to the area object block's size (bkExtentUpdateObj, through
// RL_BKWRITE_OBJECT_BLOCK), and the area notes that make and drop area
// descriptors.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/env/usrctl.h"
#include "engine/log/rlnote.h"
#include "engine/log/rltxe.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkblock.h"
#include "engine/storage/bkchain.h"
#include "engine/storage/bkchainint.h"
#include "engine/storage/bkctx.h"
#include "engine/storage/bkio.h"
#include "engine/storage/bkmsg.h"
#include "engine/storage/bkspace.h"
#include "engine/storage/bkspaceint.h"
#include "engine/storage/bkxtn.h"
#include "engine/storage/bmpool.h"
#include "engine/storage/exthdr_format.h"
#include "engine/storage/mstrblk_format.h"
#include "runtime/byteorder.h"
#include "runtime/fileio.h"
#include "runtime/msg/msgerr.h"

namespace dak {

using namespace bkspace;

namespace {

constexpr int kMsgNoRoom = 7114;
constexpr int kMsgLength = 7115;
constexpr int kMsgNoStructure = 7116;
constexpr int kMsgStructureRead = 7118;
constexpr int kMsgShortFile = 7119;
constexpr int kMsgHeaderWrite = 7120;
constexpr int kMsgAreaWrite = 7121;
constexpr int kMsgExtentRead = 7124;
constexpr int kMsgForeign = 7125;
constexpr int kMsgNoChunk = 7126;
constexpr int kMsgNoPath = 7127;
constexpr int kMsgFillFailed = 14411;
constexpr int kMsgRemoveFailed = 6989;
constexpr int kMsgCreateFailed = 354;
constexpr int kMsgTooSmall = 17783;
constexpr int kMsgNewExtentShort = 17784;
constexpr int kMsgClusterTooSmall = 17996;
constexpr int kMsgAreaBlockHeld = 17786;
constexpr int kTxeOpArea = 7;
constexpr int kChunkSlots = 8;
constexpr size_t kFillBytes = 65536;


uint32_t shiftOf(uint32_t blockSize) {
  uint32_t shift = 0;
  while ((uint32_t{1} << shift) < blockSize) ++shift;
  return shift;
}

uint16_t headerType(uint8_t kind) {
  switch (kind) {
    case BKETYPE_DATA: return DBMDB;
    case BKETYPE_BI: return DBMBI;
    case BKETYPE_AI: return DBMAI;
    default: return DBMTL;
  }
}

// Writes all `n` bytes at `at` through the library's positioned writer,
// which continues short writes and interrupted calls.
bool writeAll(int fd, const uint8_t* p, size_t n, off_t at) {
  return dbut_utWriteToFile(fd, at, p, n, nullptr, nullptr) == 0;
}

// Formats `count` new blocks of an extent's kind at block-size intervals.
void formatFill(uint8_t* buf, int64_t count, int32_t bs, uint8_t kind) {
  std::memset(buf, 0, static_cast<size_t>(count * bs));
  const uint32_t version = BKLOG_BLOCK_VERSION;
  for (int64_t i = 0; i < count; ++i) {
    uint8_t* b = buf + i * bs;
    switch (kind) {
      case BKETYPE_DATA:
        b[offsetof(bkBlockHeader, bk_type)] = EMPTYBLK;
        b[offsetof(bkBlockHeader, bk_frchn)] = NOCHN;
        break;
      case BKETYPE_AI:
        std::memcpy(b + BKBI_VERSION_OFFSET, &version, 4);
        put32(b + 120, 2);
        break;
      case BKETYPE_BI:
        std::memcpy(b + BKBI_VERSION_OFFSET, &version, 4);
        break;
      default:
        std::memcpy(b + BKTL_VERSION_OFFSET, &version, 4);
    }
  }
}

// A file whose fill failed goes again: nothing half made stays behind.
int fillFailed(dsmContext* ctx, const char* path) {
  if (::unlink(path) != 0) {
    bkMsgn(ctx, kMsgRemoveFailed, {path, errno});
    return -1;
  }
  bkFatalMsgn(ctx, kMsgFillFailed, {path});
}

}  // namespace

// ---- the file ---------------------------------------------------------------------------

int bkExtentCreateFile(dsmContext* ctx, int64_t size, int32_t area, int32_t extentNumber,
                       uint8_t extentType, const char* path) {
  bkExtentDesc* sx = nullptr;
  if (bkGetAreaFtbl(ctx, DSMAREA_CONTROL, &sx) != 0 || !sx) bkFatalMsgn(ctx, kMsgNoStructure);
  const bkAreaDesc* a = bkspace::areaOf(ctx, area);
  const dbshm* pub = bkPub(ctx);
  const int32_t bs = a && a->blockSize > 0 ? static_cast<int32_t>(a->blockSize)
                                          : (pub ? pub->blockSize : 0);
  if (bs <= 0) bkFatalMsgn(ctx, kMsgStructureRead, {sx->qpath, 0});
  // The header block, and in a data area's first extent the area's own
  // first blocks after it: an extent made smaller would be an area without
  // its object block, every block empty. Refused before a file is made.
  const uint8_t kind = extentType & BKETYPE_KIND;
  const bool firstData = kind == BKETYPE_DATA && extentNumber == 1 && a;
  const int64_t own = !firstData ? 0 : a->version > 1 ? a->clusterSize - 1 : BK_AREA_OBJBLOCK;
  if (size < 1 + own) {
    bkMsgn(ctx, kMsgTooSmall, {path, area, size, 1 + own});
    return -1;
  }
  // A Type II area's first cluster holds its own blocks and a free block.
  if (firstData && a->version > 1 && own < BK_FIRST_FREE_BLOCK) {
    bkMsgn(ctx, kMsgClusterTooSmall, {area, int32_t{a->clusterSize}, path});
    return -1;
  }

  // The new file takes the structure file's owner and group, and its mode
  // without anything beyond read and write for owner and group: an extent
  // holds the same rows as the rest of the database.
  struct stat st{};
  mode_t mode = 0660;
  const bool known = ::stat(sx->qpath, &st) == 0;
  if (known) mode = st.st_mode & 0660;
  int fd = ::open(path, O_RDWR | O_CREAT | O_EXCL, mode);
  bool created = fd >= 0;
  if (!created && errno == EEXIST) fd = ::open(path, O_RDWR);
  if (fd < 0) {
    bkMsgn(ctx, kMsgCreateFailed, {path, errno});
    return -1;
  }
  // A file found at the name is taken over only when it has no other name:
  // a hard link put in the folder would have the header and the area's
  // blocks written into the file it shares its bytes with. Asked of the
  // descriptor, so that no other file can take the name between. A link
  // by name is followed, as the structure file's extents may be.
  if (!created) {
    struct stat found{};
    if (::fstat(fd, &found) != 0 || (S_ISREG(found.st_mode) && found.st_nlink != 1)) {
      ::close(fd);
      bkMsgn(ctx, kMsgCreateFailed, {path, EEXIST});
      return -1;
    }
  }
  if (created && known) {
    struct stat mine{};
    if (::fstat(fd, &mine) == 0 && (mine.st_uid != st.st_uid || mine.st_gid != st.st_gid)) {
      const int rc = ::fchown(fd, st.st_uid, st.st_gid);
      if (rc != 0) {
        bkMsgd(ctx, "%B%s: chown on file: %s failed with error: %d errno: %d",
               {"bkExtentCreateFile", path, rc, errno});
        ::close(fd);
        ::unlink(path);
        return -1;
      }
    }
  }

  // The structure file's header block is the model of every extent's.
  std::vector<uint8_t> hdr(static_cast<size_t>(bs), 0);
  {
    // Read to its end or the block's, through short and interrupted reads.
    const int sfd = ::open(sx->qpath, O_RDONLY);
    size_t got = 0;
    int err = sfd >= 0 ? 0 : errno;
    if (sfd >= 0) {
      dbut_utReadFromFile(sfd, 0, hdr.data(), hdr.size(), &got, &err);
      ::close(sfd);
    }
    if (got < EXTHDR_SIZE) bkFatalMsgn(ctx, kMsgStructureRead, {sx->qpath, msgReadError(err)});
  }
  EXTHDR model;
  std::memcpy(&model, hdr.data(), sizeof model);

  struct stat now{};
  if (::fstat(fd, &now) != 0) bkFatalMsgn(ctx, kMsgLength, {path, errno});
  int64_t have = 0;  // blocks the file holds already
  if (now.st_size > 0) {
    if (now.st_size <= bs) bkFatalMsgn(ctx, kMsgShortFile, {int64_t{now.st_size}, path});
    EXTHDR x;
    int err = 0;
    if (dbut_utReadFromFile(fd, 0, &x, sizeof x, nullptr, &err) != 0) {
      bkFatalMsgn(ctx, kMsgExtentRead, {path, msgReadError(err)});
    }
    const int slot = model.dateVerification & 1;
    if (x.creationDate[slot] != model.creationDate[slot] ||
        x.lastOpenDate[slot] != model.lastOpenDate[slot]) {
      bkFatalMsgn(ctx, kMsgForeign, {path});
    }
    have = now.st_size / bs;
  } else {
    EXTHDR x = model;
    x.extentType = headerType(kind);
    std::memcpy(hdr.data(), &x, sizeof x);
    // A file left with part of its first blocks would pass a later try's
    // checks as one this call formatted: it goes back to what it was.
    auto abandon = [&](int message) {
      const int err = errno;
      if (created ? ::unlink(path) != 0 : ::ftruncate(fd, 0) != 0)
        bkMsgn(ctx, kMsgRemoveFailed, {path, errno});
      ::close(fd);
      bkFatalMsgn(ctx, message, {path, err});
    };
    if (!writeAll(fd, hdr.data(), hdr.size(), 0)) abandon(kMsgHeaderWrite);
    have = 1;
    if (firstData && own > 0) {
      std::vector<uint8_t> image(static_cast<size_t>(own * bs));
      if (bkFormatAreaBlocks(image.data(), own, bs, a->recbits, a->clusterSize, a->version,
                             size - 1) != 0) {
        // Refused above already; nothing of the area is written.
        if (created ? ::unlink(path) != 0 : ::ftruncate(fd, 0) != 0)
          bkMsgn(ctx, kMsgRemoveFailed, {path, errno});
        ::close(fd);
        bkMsgn(ctx, kMsgClusterTooSmall, {area, int32_t{a->clusterSize}, path});
        return -1;
      }
      if (!writeAll(fd, image.data(), image.size(), bs)) abandon(kMsgAreaWrite);
      have += own;
    }
  }

  // The rest, 64 KB at a time.
  std::vector<uint8_t> fill(std::max<size_t>(kFillBytes, static_cast<size_t>(bs)));
  const int64_t per = static_cast<int64_t>(fill.size()) / bs;
  while (have < size) {
    const int64_t n = std::min(per, size - have);
    formatFill(fill.data(), n, bs, kind);
    if (!writeAll(fd, fill.data(), static_cast<size_t>(n * bs), static_cast<off_t>(have * bs))) {
      ::close(fd);
      return fillFailed(ctx, path);
    }
    have += n;
  }
  const int synced = bkioFunctions.sync(fd);
  ::close(fd);
  if (synced != 0) return fillFailed(ctx, path);
  return 0;
}

// ---- descriptors ------------------------------------------------------------------------

int bkExtentUpdateShm(dsmContext* ctx, int32_t area, int64_t size, uint8_t extentType,
                      const char* path, int32_t maxSize) {
  const bkAreaDesc* a = bkspace::areaOf(ctx, area);
  uint8_t note[RL_BKEXTENT_LEN];
  rlInitNote(note, RL_BKEXTENT_LEN, RL_BKEXTENT_CREATE, RL_LOGBI, 1);
  put64(note + RLEX_SIZE, size);
  put32(note + RLEX_AREA, area);
  const uint32_t number = (a ? a->numExtents : 0) + 1;
  put32(note + RLEX_EXTENT, static_cast<int32_t>(number));
  int32_t kind = a ? a->areaType : 0;
  if (!a || a->numExtents == 0) {
    static const int32_t byBits[4] = {DSMAREA_TYPE_AI, DSMAREA_TYPE_DATA, DSMAREA_TYPE_BI,
                                      DSMAREA_TYPE_TL};
    kind = byBits[extentType & BKETYPE_KIND];
  }
  put32(note + RLEX_KIND, kind);
  put32(note + RLEX_MAXSIZE, maxSize);
  note[RLEX_TYPE] = extentType;
  // Applied directly: the schema row is the durable record of an extent.
  bkExtentCreateDo(ctx, note, nullptr, static_cast<uint32_t>(std::strlen(path) + 1),
                   reinterpret_cast<const uint8_t*>(path));
  // A file that would not open leaves the extent out (12541 said why): the
  // caller must not take the area for one that holds it.
  const bkAreaDesc* after = bkspace::areaOf(ctx, area);
  return after && after->numExtents >= number ? 0 : -1;
}

void bkExtentCreateDo(dsmContext* ctx, uint8_t* note, uint8_t*, uint32_t dlen, const uint8_t* data) {
  const int32_t area = get32(note + RLEX_AREA);
  const uint32_t number = static_cast<uint32_t>(get32(note + RLEX_EXTENT));
  bkAreaDesc* a = bkspace::areaOf(ctx, area);
  if (!a) bkFatalMsgn(ctx, kMsgNoRoom, {area});
  if (a->numExtents >= number) return;

  // Own slots first (the last own slot stays zeroed), then chunks of 8
  // linked from the slot before them.
  const uint32_t own = static_cast<uint32_t>(a->extentSlots > 0 ? a->extentSlots - 1 : 0);
  bkExtentDesc* slot = nullptr;
  bkExtentDesc* newChunk = nullptr;  // the slot that links a chunk made here
  if (number <= own) {
    slot = &a->extents[number - 1];
  } else {
    bkExtentDesc* prev = &a->extents[0];
    for (uint32_t i = 1; i < a->numExtents; ++i) prev = bkxtnNextExtent(prev);
    const uint32_t j = number - own - 1;
    if (j % kChunkSlots == 0) {
      auto* chunk = static_cast<bkExtentDesc*>(std::calloc(kChunkSlots + 1, sizeof(bkExtentDesc)));
      if (!chunk) bkFatalMsgn(ctx, kMsgNoChunk, {area});
      prev->qnext = chunk;
      newChunk = prev;
      ++a->overflowChunks;
      slot = chunk;
    } else {
      slot = prev + 1;
    }
  }
  const char* path = dlen > 0 && data ? reinterpret_cast<const char*>(data) : "";
  std::memset(slot, 0, sizeof *slot);
  slot->qpath = ::strndup(path, dlen);
  if (!slot->qpath) bkFatalMsgn(ctx, kMsgNoPath, {area});
  slot->qself = slot;
  const int64_t size = get64(note + RLEX_SIZE);
  const uint8_t type = note[RLEX_TYPE];
  const uint32_t shift = shiftOf(a->blockSize);
  slot->blockSize = static_cast<int32_t>(a->blockSize);
  slot->blockShift = shift;
  slot->ioSlot = -1;
  slot->extFirstOffset = a->blockSize;
  slot->extlen = (size - 1) * a->blockSize;
  if (!(type & BKETYPE_FIXED)) {
    slot->extIncrement = BKXTN_MIN_INCREMENT;
    if ((type & 1) && a->clusterSize > slot->extIncrement) slot->extIncrement = a->clusterSize;
    slot->maxSize = get32(note + RLEX_MAXSIZE);
  }
  slot->openMode = a->areaType == DSMAREA_TYPE_DATA ? BKOPEN_BOTH : BKOPEN_UNBUFFERED;
  slot->extentType = type;
  if (!bkIOTableGet(ctx, slot, "bkExtentCreateDo")) {
    // Not opened (12541 said why): the extent is not added.
    std::free(slot->qpath);
    std::memset(slot, 0, sizeof *slot);
    if (newChunk) {
      newChunk->qnext = nullptr;
      std::free(slot);
      --a->overflowChunks;
    }
    return;
  }
  ++a->numExtents;
  // The first dbkey past the area's blocks, from the extents' sizes: the
  // object block's update of a later extent has already moved it by the
  // new blocks, and a sum here would count them twice.
  int64_t blocks = 0;
  bkExtentDesc* x = &a->extents[0];
  for (uint32_t i = 0; i < a->numExtents; ++i, x = bkxtnNextExtent(x)) blocks += x->extlen >> x->blockShift;
  a->endDbkey = (blocks + 1) << a->recbits;
}

void bkExtentRemoveDo(dsmContext*, uint8_t*, uint8_t*, uint32_t, const uint8_t*) {
  // Removing an extent changes only its schema row.
}

namespace {

// The object block's total and mark from an RL_BKWRITE_OBJECT_BLOCK note,
// weighed first against the blocks the area's files hold; `adding` counts
// those of a new extent whose file holds them and which joins the
// descriptors after the object block. A total past the files would let
// the next cluster be made in blocks no file holds, a mark past them or
// below the area's own blocks hand out blocks nobody formatted or the
// area's own: refused before a byte changes.
void writeObjectBlock(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                      const uint8_t* data, int64_t adding) {
  bkAreaDesc* a = bkNoteAreaOrDamaged(ctx, note);
  OBJBLK* o = noteObjBody(ctx, a, block, note);
  const int64_t total = get64(note + RLW_NEWTOT);
  // A mark of 2^31 or more travels as 8 big-endian bytes of data.
  const int64_t mark = dlen >= 8 && data ? xlng64(data) : get64(note + RLW_NEWHWM);
  const int64_t files = bkflen(ctx, static_cast<int32_t>(a->areaNumber));
  if (total < 0 || total - adding > files) bkBadNote(ctx, note, "newTotal", total);
  if (mark < bkAreaLowestMark(a) || mark > files) bkBadNote(ctx, note, "newHwm", mark);
  o->totalBlocks = total;
  o->hiWaterBlock = mark;
  // The descriptor's copy of block 2's mark follows it, as the high-water
  // note's does: its one writer passes the mark the block held, but a redo
  // lands on block 2 as the area load read it, and what the copy bounds (a
  // chain head past it is damage) must not refuse blocks in use.
  if (bkBlockDbkey(block, a->version > 1) >> a->recbits == BK_AREA_OBJBLOCK) a->hiWaterBlock = mark;
}

}  // namespace

int bkExtentUpdateObj(dsmContext* ctx, int64_t size, int32_t area, int32_t, const char* path) {
  bkAreaDesc* a = bkspace::areaOf(ctx, area);
  if (!a || a->areaType != DSMAREA_TYPE_DATA) return 0;
  // The object block counts only blocks the new file holds on disk.
  int64_t held = 0;
  if (size < 1 || bkioFileInBlocks(ctx, path, &held, int(shiftOf(a->blockSize))) != 0 || held < size) {
    bkMsgn(ctx, kMsgNewExtentShort, {path ? path : "", held, size, area});
    return -1;
  }
  rlTXEHold txe(ctx, TXE_UPDATE, kTxeOpArea);
  uint8_t* block = nullptr;
  const QP q = bmLocateBuffer2(ctx, area, BK_AREA_OBJBLOCK << a->recbits, BM_EXCL, &block, nullptr,
                               nullptr);
  const OBJBLK* o = bkObjBlk(a, block);
  uint8_t note[RL_BKWOB_LEN];
  rlInitNote(note, RL_BKWOB_LEN, RL_BKWRITE_OBJECT_BLOCK, RL_LOGBI | RL_PHY, 2);
  put64(note + RLW_NEWTOT, o->totalBlocks + size - 1);
  put64(note + RLW_NEWHWM, o->hiWaterBlock);
  put64(note + RLW_OLDTOT, o->totalBlocks);
  slng(note + RLN_AREA, area);
  slng64(note + RLN_DBKEY, BK_AREA_OBJBLOCK << a->recbits);
  writeObjectBlock(ctx, note, block, 0, nullptr, size - 1);
  a->endDbkey = (o->totalBlocks + 1) << a->recbits;
  bmMarkModified(ctx, q, 0);
  bmFlushHeld(ctx, q, 0);
  bmReleaseBuffer(ctx, q);
  return 0;
}

void bkWriteObjectBlockDo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                          const uint8_t* data) {
  writeObjectBlock(ctx, note, block, dlen, data, 0);
}

void bkWriteObjectBlockUndo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t,
                            const uint8_t*) {
  const int32_t area = static_cast<int32_t>(rlNoteArea(note));
  bkAreaDesc* a = bkNoteAreaOrDamaged(ctx, note);
  const bool restore = get16(note + RLW_RESTORE) == 1;
  // The total the block held before the files grew: one past them, or
  // negative, is a damaged note (or one replayed against an area cut back
  // since), refused before anything changes or is locked.
  const int64_t old = get64(note + RLW_OLDTOT);
  if (restore && (old < 0 || old > bkflen(ctx, area))) bkBadNote(ctx, note, "oldTotal", old);
  if (block) {
    OBJBLK* o = noteObjBody(ctx, a, block, note);
    if (restore) o->totalBlocks = old;
    return;
  }
  rlTXEHold txe(ctx, TXE_UPDATE, kTxeOpArea);
  uint8_t* b = nullptr;
  const QP q = bmLocateBuffer2(ctx, area, BK_AREA_OBJBLOCK << a->recbits, BM_EXCL, &b, nullptr,
                               nullptr);
  if (restore) {
    OBJBLK* o = bkObjBodyChecked(ctx, a, b, "area object block");
    o->totalBlocks = old;
    bmMarkModified(ctx, q, 0);
  }
  bmReleaseBuffer(ctx, q);
}

// ---- areas ------------------------------------------------------------------------------

void bkAreaAddDo(dsmContext* ctx, uint8_t* note, uint8_t*, uint32_t, const uint8_t*) {
  const int32_t number = get32(note + RLAR_AREA);
  const int32_t kind = get32(note + RLAR_KIND);
  if (kind == DSMAREA_TYPE_AI) {
    // STANDIN: the after-image extent table is not built; an after-image area cannot be added yet.
    rlStandinReached(ctx, "rlaiExtentTableUpdateEntry");
  }
  bkAreaDesc* a = bkspace::areaOf(ctx, number);
  if (!a) {
    a = static_cast<bkAreaDesc*>(std::calloc(1, sizeof(bkAreaDesc) + sizeof(bkExtentDesc)));
    if (!a) bkFatalMsgn(ctx, kMsgNoRoom, {number});
    a->extentSlots = 2;
    a->areaNumber = static_cast<uint32_t>(number);
    if (bkAreaTablePut(ctx, a) != 0) {
      std::free(a);
      bkFatalMsgn(ctx, kMsgNoRoom, {number});
    }
  }
  a->areaType = kind;
  a->blockSize = static_cast<uint32_t>(get32(note + RLAR_BLOCKSIZE));
  a->recbits = get16(note + RLAR_RECBITS);
  a->clusterSize = get16(note + RLAR_CLUSTER);
  a->version = get16(note + RLAR_VERSION);
  a->endDbkey = 0;
  dbcontext* e = bkDb(ctx);
  if (e && e->pmstrblk && e->pmstrblk->mb_areaHWM < uint32_t(number)) e->pmstrblk->mb_areaHWM = uint32_t(number);
}

void bkAreaRemoveDo(dsmContext* ctx, uint8_t* note, uint8_t*, uint32_t, const uint8_t*) {
  const int32_t number = get32(note + RLAR_AREA);
  dbcontext* e = bkDb(ctx);
  if (!e || !e->pbkAreas || number <= 0 || number >= e->pbkAreas->slots) return;
  bkAreaDesc* a = e->pbkAreas->areas[number];
  if (!a) return;
  // The pool's buffers of the area point into its extent descriptors: they
  // go first, a changed block written; one still held refuses the removal,
  // since its holder would go on through freed descriptors.
  if (const int64_t held = bmAreaDrop(ctx, number)) bkFatalMsgn(ctx, kMsgAreaBlockHeld, {number, held});
  e->pbkAreas->areas[number] = nullptr;
  bkioDropAreaSlots(ctx, a);
  bkFreeFileTable(a);
}

namespace {

void logOpposite(dsmContext* ctx, const uint8_t* note, uint8_t code) {
  rlTXElock(ctx, TXE_UPDATE, kTxeOpArea);
  uint8_t undo[RL_BKAREA_LEN];
  rlInitNote(undo, RL_BKAREA_LEN, code, RL_LOGBI, 1);
  std::memcpy(undo + RL_HDR_SIZE, note + RL_HDR_SIZE, RL_BKAREA_LEN - RL_HDR_SIZE);
  rlLogAndDo(ctx, undo, 0, 0, nullptr);
  rlTXEunlock(ctx);
}

}  // namespace

void bkAreaAddUndo(dsmContext* ctx, uint8_t* note, uint32_t, const uint8_t*) {
  logOpposite(ctx, note, RL_BKAREA_DELETE);
}

void bkAreaDeleteUndo(dsmContext* ctx, uint8_t* note, uint32_t, const uint8_t*) {
  logOpposite(ctx, note, RL_BKAREA_ADD);
}

}  // namespace dak
