// One area at open: its descriptor from extent records, its files opened
// and sized, their headers checked, the descriptors each kind wants, and a
// data area's size reconciled with its object block.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/env/dbenv.h"
#include "engine/log/rlbi.h"
#include "engine/storage/bkblock.h"
#include "engine/storage/bkctx.h"
#include "engine/storage/bkdw.h"
#include "engine/storage/bkio.h"
#include "engine/storage/bkmsg.h"
#include "engine/storage/bkmstr.h"
#include "engine/storage/bkopen.h"
#include "engine/storage/bkspace.h"
#include "engine/storage/bkxtn.h"
#include "engine/storage/blkhdr_format.h"
#include "engine/storage/bmpool.h"
#include "engine/storage/objblk_format.h"
#include "runtime/msg/msgerr.h"

namespace dak {

namespace {

constexpr int kMsgOpenFailed = 43;
constexpr int kMsgCannotRead = 3543;
constexpr int kMsgBadObjectBlock = 6854;
constexpr int kMsgNoDescriptor = 5338;
constexpr int kMsgBadBlocksize = 4521;
constexpr int kMsgNotMultiple = 4522;
constexpr int kMsgNoHeaderBlock = 17681;
constexpr int kMsgTrimmed = 9443;
constexpr int kMsgFixedShort = 9444;
constexpr int kMsgNoLength = 10735;
constexpr int kMsgShortExtension = 11997;
constexpr int kMsgObjWrite = 11998;
constexpr int kMsgFixedLast = 11999;
constexpr int kMsgAiRequired = 17362;
constexpr int kMsgBelowMark = 17374;
constexpr int kMsgExtentPlace = 17375;

constexpr uint16_t kConversionUtility = 0x1200;
constexpr uint16_t kAddUnderWay = 0x100;  // mb_flags: an add of extents
constexpr int32_t kTlBlockSize = 16384;

uint32_t shiftOf(int32_t size) {
  uint32_t s = 0;
  while ((int64_t{1} << s) < size) ++s;
  return s;
}

bool writeOverride(dsmContext* ctx) { return ctx && ctx->pusrctl && ctx->pusrctl->uc_ero; }

bool tempDb(const dbcontext* e) { return e->dbType == DBTYPE_TEMP || e->dbCode == DBTYPE_TEMP; }

iotbl* slotOf(dsmContext* ctx, const bkExtentDesc* x) {
  dbcontext* e = bkDb(ctx);
  if (!e || !e->pbkiotbl || x->ioSlot < 0 || uint32_t(x->ioSlot) >= e->pbkiotbl->inUse) return nullptr;
  return e->pbkiotbl->slots[x->ioSlot];
}

// An after-image or transaction-log area without usable files counts as
// having none: its descriptors are emptied, their slots given back.
void forgetExtents(dsmContext* ctx, bkAreaDesc* area) {
  for (uint32_t i = 0; i < area->numExtents; ++i) {
    bkExtentDesc* x = &area->extents[i];
    bkioDropSlot(ctx, x);
    std::free(x->qpath);
    std::memset(static_cast<void*>(x), 0, sizeof *x);
  }
  area->numExtents = 0;
}

bool largeFiles(dsmContext* ctx) {
  dbshm* p = bkPub(ctx);
  return p && p->largeFiles;
}

// Opens the extent's synchronous descriptor: beside the buffered one
// (`only` false: open mode 3), or in its place, both descriptors closed
// first (`only` true: open mode 4). 0, or -1 after message 43.
int openUnbuffered(dsmContext* ctx, bkExtentDesc* x, bool only) {
  iotbl* io = slotOf(ctx, x);
  if (!io) return -1;
  if (only) {
    if (io->fd >= 0) ::close(io->fd);
    if (io->ufd >= 0 && io->ufd != io->fd) ::close(io->ufd);
    io->fd = io->ufd = -1;
  }
  const int flags = BKIO_OPEN_UNBUFFERED | (largeFiles(ctx) ? BKIO_OPEN_LARGE : 0);
  if (const int rc = bkioOpen(ctx, io, 0, flags, x->qpath, O_RDWR, -1); rc != 0) {
    const int err = errno;
    if (!bkioOpenFailureSaid(rc, flags, err)) bkMsgn(ctx, kMsgOpenFailed, {x->qpath, err});
    return -1;
  }
  bkioSaveFd(ctx, io, x->qpath, bkioGetFd(ctx, io, 4), only ? BKIO_SAVE_UNBUFFERED : BKIO_SAVE_UNBUF_SLOTS);
  x->openMode = only ? BKOPEN_UNBUFFERED : BKOPEN_BOTH;
  return 0;
}

// The utilities that open a database whose extent headers disagree.
bool skipsHeaderCheck(const dbcontext* e) {
  return std::strcmp(e->connUserName, "dakstrct unlock") == 0 ||
         std::strcmp(e->connUserName, "dakstrct repair") == 0;
}

// Blocks the area's extents hold: each extent's size in blocks, an empty
// one its file's length less the header block.
int64_t extentBlocks(dsmContext* ctx, const bkAreaDesc* area) {
  int64_t s = 0;
  for (uint32_t i = 0; i < area->numExtents; ++i) {
    const bkExtentDesc* x = &area->extents[i];
    if (x->extlen > 0) {
      s += x->extlen >> x->blockShift;
      continue;
    }
    int64_t file = 0;
    if (bkioFileInBlocks(ctx, x->qpath, &file, int(x->blockShift)) == 0 && file > 1) s += file - 1;
  }
  return s;
}

// The first block of every extent below the area's high-water mark must
// carry its own dbkey: an extent holding another's blocks (two extents of
// the area swapped, one put in from another area) would otherwise open,
// and its blocks be met one by one long after the open had stamped the
// files. A block of zeros passes: one a crash left unwritten, which
// recovery writes. 0, or 2 after 17375 naming the file.
int extentPlacesCheck(dsmContext* ctx, const bkAreaDesc* area, int64_t hiWater) {
  std::vector<uint8_t> block(size_t(area->blockSize), 0);
  int64_t first = 1;
  for (uint32_t i = 0; i < area->numExtents && first <= hiWater; ++i) {
    const bkExtentDesc* x = &area->extents[i];
    const int64_t blocks = x->extlen >> x->blockShift;
    iotbl* io = slotOf(ctx, x);
    if (blocks > 0 && io) {
      bkIoCounters counters{};
      if (bkioRead(ctx, io, &counters, 1, block.data(), 1, int(x->blockShift), BKIO_BUFFERED) != 1) {
        bkMsgn(ctx, kMsgCannotRead, {x->qpath, msgReadError(errno)});
        return 2;
      }
      const DBKEY found = bkBlockDbkey(block.data(), area->version > 1);
      const DBKEY wanted = DBKEY(first) << area->recbits;
      if (found != 0 && found != wanted) {
        bkMsgn(ctx, kMsgExtentPlace, {x->qpath, int64_t(found), int64_t(wanted), int32_t(area->areaNumber)});
        return 2;
      }
    }
    first += blocks;
  }
  return 0;
}

// Reads the area's object block (block 2), reconciles the area's size with
// it when `reconcile`, and copies its totals into the descriptor: 0 or 2.
int objectBlockOpen(dsmContext* ctx, bkAreaDesc* area, bool reconcile) {
  dbcontext* e = bkDb(ctx);
  bkExtentDesc* first = &area->extents[0];
  iotbl* io = slotOf(ctx, first);
  const int32_t bs = int32_t(area->blockSize);
  const int shift = int(first->blockShift);
  std::vector<uint8_t> block(size_t(bs), 0);
  area->endDbkey = (extentBlocks(ctx, area) + 1) << area->recbits;
  if (!io) return 0;
  // Every formatted area holds its object block: a first extent cut before
  // it, or a block that cannot be read, would open the area as an empty
  // one, whose blocks the next allocation hands out again.
  if (first->extlen < BK_AREA_OBJBLOCK * int64_t(bs)) {
    bkMsgn(ctx, kMsgCannotRead, {first->qpath, kMsgErrEndOfFile});
    return 2;
  }
  if (bkioRead(ctx, io, &first->io, BK_AREA_OBJBLOCK, block.data(), 1, shift, BKIO_BUFFERED) != 1) {
    bkMsgn(ctx, kMsgCannotRead, {first->qpath, msgReadError(errno)});
    return 2;
  }
  if (uint16_t(e->usrType) == kConversionUtility) {
    std::vector<uint8_t> old = block;
    bkObjblkConv(ctx, block.data(), old.data(), bs);
  }
  // A block 2 of another kind, or whose header leaves no room for the
  // body, is a damaged object block: the area would open with the size,
  // chains and high-water mark of whatever bytes are there, or with none
  // of them, and the reconciliation below would write them back.
  const int32_t off = bkObjectBlockBodyRead(ctx, block.data(), bs, area->version > 1);
  if (off < 0) {
    bkMsgn(ctx, kMsgBadObjectBlock, {first->qpath});
    return 2;
  }
  OBJBLK o;
  std::memcpy(&o, block.data() + off, sizeof o);
  // Every block up to the high-water mark is in use, and an extension
  // reaches the disk before the mark moves into it: files that hold fewer
  // blocks were cut back (an extent restored from an older copy), and the
  // reconciliation below would fill the lost blocks with empty ones. A void
  // database (an interrupted copy's target) holds nothing in use: the next
  // copy writes every block again.
  const bool checked = !tempDb(e) && !(e->pmstrblk && (e->pmstrblk->mb_dbstate & DBVOID));
  const int64_t held = extentBlocks(ctx, area);
  if (checked && o.hiWaterBlock > held) {
    bkMsgn(ctx, kMsgBelowMark, {int32_t(area->areaNumber), area->extents[area->numExtents - 1].qpath,
                                held, o.hiWaterBlock});
    return 2;
  }
  // Nor does the mark lie below the area's own first blocks (the area
  // block, the object block, and in a Type II area the rest of its first
  // cluster), where every format and reset of an area leaves it at least:
  // a lower one, or a negative one, would hand those blocks out next.
  if (checked && o.hiWaterBlock < bkAreaLowestMark(area)) {
    bkMsgn(ctx, kMsgBadObjectBlock, {first->qpath});
    return 2;
  }
  if (checked && extentPlacesCheck(ctx, area, o.hiWaterBlock) != 0) return 2;
  if (reconcile) {
    const int64_t s = held;
    int64_t total = o.totalBlocks;
    const bool adding = e->pmstrblk && (e->pmstrblk->mb_flags & kAddUnderWay);
    if (total < s || adding) {
      total = s;
    } else if (total > s) {
      bkExtentDesc* last = &area->extents[area->numExtents - 1];
      if (last->extentType & BKETYPE_FIXED) {
        bkMsgn(ctx, kMsgFixedLast, {last->qpath});
        return 2;
      }
      const int64_t want = total - s;
      const int64_t got = bkxtnfile(ctx, last, area, want);
      if (got < want) {
        bkMsgn(ctx, kMsgShortExtension, {last->qpath});
        return 2;
      }
      total += got - want;
    }
    if (total != o.totalBlocks) {
      o.totalBlocks = total;
      std::memcpy(block.data() + off, &o, sizeof o);
      if (area->version > 1) bkSetChecksum(block.data(), bs);
      // A write around the pool: the double-write file must hold no older image.
      const int settled = bkdwSettle(ctx);
      bkCrashTry(ctx, "bkBuildExtentTable", first->qpath);
      const int rc = settled != 0 ? -1 : bkioWrite(ctx, io, &first->io, BK_AREA_OBJBLOCK, block.data(), 1, shift, BKIO_BUFFERED);
      if (rc != 1 || bkioSyncTable(io) != 0) {
        bkMsgn(ctx, kMsgObjWrite, {first->qpath, rc});
        return 2;
      }
    }
  }
  // Without the reconcile (a read-only open) the total stands as it is,
  // but one whose end no dbkey can address is damage: the area's end would
  // overflow, or wrap into a dbkey below the blocks it holds.
  if (o.totalBlocks > (INT64_MAX >> area->recbits) - 1) {
    bkMsgn(ctx, kMsgBadObjectBlock, {first->qpath});
    return 2;
  }
  area->endDbkey = (o.totalBlocks + 1) << area->recbits;
  bkAreaDescFromObjectBlock(area, o);
  return 0;
}

}  // namespace

int bkOpenFilesBuffered(dsmContext* ctx, bool readOnly, bkAreaDesc* area) {
  dbcontext* e = bkDb(ctx);
  dbshm* pub = bkPub(ctx);
  for (uint32_t i = 0; i < area->numExtents; ++i) {
    bkExtentDesc* x = &area->extents[i];
    if (x->ioSlot >= 0) continue;
    const uint32_t at = bkInitIoTable(ctx, 1, 0);
    if (!e->pbkiotbl || at >= e->pbkiotbl->inUse || !e->pbkiotbl->slots[at]) return 2;
    x->ioSlot = int32_t(at);
    iotbl* io = e->pbkiotbl->slots[at];
    const bool direct = pub && pub->directio && (x->extentType & BKETYPE_KIND) != BKETYPE_TL;
    const int flags = (direct ? BKIO_OPEN_UNBUFFERED : BKIO_OPEN_BUFFERED) |
                      (largeFiles(ctx) ? BKIO_OPEN_LARGE : 0);
    if (const int rc = bkioOpen(ctx, io, 0, flags, x->qpath, readOnly ? O_RDONLY : O_RDWR, -1); rc != 0) {
      const int err = errno;
      if (!bkioOpenFailureSaid(rc, flags, err)) bkMsgn(ctx, kMsgOpenFailed, {x->qpath, err});
      if (area->areaType == DSMAREA_TYPE_AI || area->areaType == DSMAREA_TYPE_TL) {
        forgetExtents(ctx, area);
        return 0;
      }
      return 2;
    }
    const int fd = bkioGetFd(ctx, io, direct ? 4 : 1);
    if (fd == -1) {
      bkMsgn(ctx, kMsgNoDescriptor, {x->qpath});
      return 2;
    }
    bkioSaveFd(ctx, io, x->qpath, fd, BKIO_SAVE_BOTH);
    x->openMode = BKOPEN_BUFFERED;
  }
  return 0;
}

int bkOpenFilesUnBuffered(dsmContext* ctx, bkAreaDesc* area) {
  dbcontext* e = bkDb(ctx);
  dbshm* pub = bkPub(ctx);
  const int32_t kind = area->areaType;
  const uint32_t n = area->numExtents;
  if (pub && pub->directio) {
    if (kind != DSMAREA_TYPE_DATA && kind != DSMAREA_TYPE_BI && kind != DSMAREA_TYPE_AI) return 0;
    for (uint32_t i = 0; i < n; ++i)
      if (openUnbuffered(ctx, &area->extents[i], true) != 0) return 2;
    return 0;
  }
  if (!pub || !pub->raw || (bkReadOnly(ctx) && !writeOverride(ctx))) return 0;
  switch (kind) {
    case DSMAREA_TYPE_DATA:
      if (n == 0) return 0;
      if ((n == 1 || area->areaNumber == DSMAREA_SCHEMA) && openUnbuffered(ctx, &area->extents[0], false) != 0)
        return 2;
      if (n >= 2 && openUnbuffered(ctx, &area->extents[n - 1], false) != 0) return 2;
      return 0;
    case DSMAREA_TYPE_AI:
      if (e->pmstrblk && e->pmstrblk->mb_aisync != 0) return 0;
      [[fallthrough]];
    case DSMAREA_TYPE_BI:
      for (uint32_t i = 0; i < n; ++i)
        if (openUnbuffered(ctx, &area->extents[i], true) != 0) return 2;
      return 0;
    default:
      return 0;
  }
}

int bkSetFiles(dsmContext* ctx, bkAreaDesc* area) {
  dbcontext* e = bkDb(ctx);
  const bool temp = tempDb(e);
  const int32_t bs = int32_t(area->blockSize);
  const uint32_t shift = shiftOf(bs);
  for (uint32_t i = 0; i < area->numExtents; ++i) {
    bkExtentDesc* x = &area->extents[i];
    x->extFirstOffset = 0;
    x->blockSize = bs;
    x->blockShift = shift;
    // A folder in an extent's place is no extent cut short: it is named as
    // what it is, and the extension writer below never tries to grow it.
    if (struct stat st {}; ::stat(x->qpath, &st) == 0 && S_ISDIR(st.st_mode)) {
      bkMsgn(ctx, kMsgOpenFailed, {x->qpath, EISDIR});
      return 2;
    }
    int64_t blocks = 0;
    if (bkioFileInBlocks(ctx, x->qpath, &blocks, int(shift)) != 0) {
      if (!temp) bkFatalMsgn(ctx, kMsgNoLength, {x->qpath, -1});
      blocks = 0;
    }
    const int64_t length = blocks << shift;
    if (x->extentType & BKETYPE_RAW) {
      x->extlen = length;
    } else if (!(x->extentType & BKETYPE_FIXED)) {
      // The temporary database's file is complete when it is opened: it
      // takes its length too, as an extent sized 0 would be sent to the
      // extension writer below and the open would end fatally.
      x->extlen = length;
      const bool dataOrTl = (x->extentType & 0x01) != 0;
      x->extIncrement = area->clusterSize > BKXTN_MIN_INCREMENT && dataOrTl ? area->clusterSize
                                                                           : BKXTN_MIN_INCREMENT;
    } else if (length < x->extlen) {
      // A fixed extent cut short (a copy or a restore that ended early) is
      // damage to the administrator's files, not a fault of this process:
      // the area is refused before anything is stamped.
      bkMsgn(ctx, kMsgFixedShort, {x->qpath, x->extlen});
      return 2;
    }
    if (!bkReadOnly(ctx) && x->extlen < bs) {
      // A file without even its header block gets one from the extension writer.
      bkxtnfile(ctx, x, area, 0);
      // Cut inside its header block: the extension writer adds whole blocks
      // past the end and cannot make the header again, and what is left is
      // damage to the administrator's files, refused as a fixed extent cut
      // short is, not a fatal end of this process.
      if (x->extlen < bs) {
        bkMsgn(ctx, kMsgNoHeaderBlock, {x->qpath, bs});
        return 2;
      }
    }
    x->extFirstOffset = bs;
    x->extlen -= bs;
    if (x->extlen < 0) x->extlen = 0;
  }
  return 0;
}

int bkTrimExtents(dsmContext* ctx, bkAreaDesc* area, int32_t blockSize, const char* dbPath) {
  for (uint32_t i = 0; blockSize > 0 && i < area->numExtents; ++i) {
    bkExtentDesc* x = &area->extents[i];
    if (x->extlen % blockSize == 0) continue;
    const int64_t cut = x->extlen - x->extlen % blockSize;
    bkMsgn(ctx, kMsgTrimmed, {x->qpath, blockSize, std::to_string(x->extlen), std::to_string(cut)});
    x->extlen = cut;
  }
  return bkCheckBlocksize(ctx, blockSize, BKCHECK_ALL, area->numExtents ? &area->extents[0] : nullptr,
                          dbPath);
}

int bkCheckBlocksize(dsmContext* ctx, int32_t blockSize, int mode, bkExtentDesc* first,
                     const char* dbPath) {
  if (blockSize < 1) {
    bkMsgn(ctx, kMsgBadBlocksize, {blockSize, dbPath ? dbPath : ""});
    return 1;
  }
  int rc = 0;
  for (bkExtentDesc* x = first; x && x->extentType != 0; x = bkxtnNextExtent(x)) {
    bool bad = false;
    if ((mode & BKCHECK_FIXED) && (x->extentType & BKETYPE_FIXED) && x->extlen > 0 &&
        (x->extlen + x->extFirstOffset) % blockSize != 0)
      bad = true;
    if ((mode & BKCHECK_ALL) &&
        ((x->extFirstOffset != 0 && x->extFirstOffset != blockSize) || x->extlen % blockSize != 0))
      bad = true;
    if (bad) {
      bkMsgn(ctx, kMsgNotMultiple, {x->qpath, blockSize});
      rc = 1;
    }
  }
  return rc;
}

void bkObjblkConv(dsmContext*, uint8_t* out, const uint8_t* old, int32_t blockSize) {
  constexpr size_t kHeader = sizeof(bkBlockHeaderI);
  const uint8_t* p = old + kHeader;
  uint32_t total, hiwater, counts[OBJ_CHAINS];
  int32_t heads[OBJ_CHAINS], tails[OBJ_CHAINS];
  std::memcpy(&total, p, 4);
  std::memcpy(&hiwater, p + 4, 4);
  std::memcpy(heads, p + 8, sizeof heads);
  std::memcpy(counts, p + 20, sizeof counts);
  std::memcpy(tails, p + 32, sizeof tails);
  OBJBLK o;
  std::memset(&o, 0, sizeof o);
  o.totalBlocks = int64_t(total);
  o.hiWaterBlock = int64_t(hiwater);
  for (int i = 0; i < OBJ_CHAINS; ++i) {
    o.chainFirst[i] = DBKEY(heads[i]);
    o.numBlocksOnChain[i] = int64_t(counts[i]);
    o.chainLast[i] = DBKEY(tails[i]);
  }
  uint8_t header[kHeader];
  std::memcpy(header, old, kHeader);
  std::memset(out, 0, size_t(blockSize));
  std::memcpy(out, header, kHeader);
  std::memcpy(out + kHeader, &o, sizeof o);
}

int bkBuildExtentTable(dsmContext* ctx, int flags, int32_t kind, int32_t areaNumber,
                       uint16_t version, uint16_t clusterSize, uint16_t recbits, bkAreaDesc** out,
                       int count, const bkExtentRecord* records, const EXTHDR* structHdr) {
  dbcontext* e = bkDb(ctx);
  dbshm* pub = bkPub(ctx);
  *out = nullptr;
  const bool readOnly = ((flags & BKOPEN_FLAG_READONLY) || bkReadOnly(ctx)) && !writeOverride(ctx);
  const MSTRBLK* mb = e->pmstrblk;
  int32_t blockSize = pub->blockSize;
  if (kind == DSMAREA_TYPE_BI && mb && mb->mb_biblksize) blockSize = mb->mb_biblksize;
  else if (kind == DSMAREA_TYPE_AI && mb && mb->mb_aiblksize) blockSize = mb->mb_aiblksize;
  else if (kind == DSMAREA_TYPE_TL) blockSize = kTlBlockSize;
  bkAreaDesc* a = bkLoadFileTable(ctx, count, records);
  if (!a) return 2;
  a->areaNumber = uint32_t(areaNumber);
  a->areaType = kind;
  a->blockSize = uint32_t(blockSize);
  a->recbits = recbits;
  a->clusterSize = clusterSize ? clusterSize : 1;
  a->version = version ? version : 1;
  // The files opened so far are closed with the descriptor: a refused
  // area keeps no table of the process's.
  auto fail = [&] {
    bkioDropAreaSlots(ctx, a);
    bkFreeFileTable(a);
    return 2;
  };
  const std::string base = e->pdbname ? dbBasePath(e->pdbname) : std::string();
  if (a->numExtents > 0) {
    if (bkOpenFilesBuffered(ctx, readOnly, a) != 0) return fail();
  }
  if (a->numExtents > 0) {
    if (bkSetFiles(ctx, a) != 0) return fail();
    // A read-only open checks the headers as well: it stamps nothing, but
    // what it reads (a copy's source, a report) would take an extent of
    // another database or of an older moment for this one's.
    if (structHdr && !skipsHeaderCheck(e) && bkVerifyExtentHeader(ctx, structHdr, a) != 0)
      return fail();
    if (structHdr && !readOnly && bkOpenFilesUnBuffered(ctx, a) != 0) return fail();
    if (kind == DSMAREA_TYPE_DATA) {
      const bool reconcile = !readOnly && !tempDb(e) && !(flags & BKOPEN_FLAG_CONTROL);
      if (objectBlockOpen(ctx, a, reconcile) != 0) return fail();
    }
  }
  if (a->numExtents == 0) {
    bool required = false;
    if (kind == DSMAREA_TYPE_AI)
      required = (flags & BKOPEN_FLAG_AIREQUIRED) || (e->aiFilePath && e->aiFilePath[0]) ||
                 ((flags & BKOPEN_FLAG_FULL) && rlaiqon(ctx));
    if (required) {
      bkMsgn(ctx, kMsgAiRequired, {areaNumber});
      return fail();
    }
  }
  if (kind == DSMAREA_TYPE_BI && a->numExtents > 0 &&
      bkTrimExtents(ctx, a, blockSize, base.c_str()) != 0)
    return fail();
  *out = a;
  return 0;
}

int bkOpenAllFiles(dsmContext* ctx, int32_t highest) {
  dbcontext* e = bkDb(ctx);
  if (!e || !e->pbkAreas) return -1;
  for (int32_t n = 0; n <= highest && n < e->pbkAreas->slots; ++n) {
    bkAreaDesc* a = e->pbkAreas->areas[n];
    if (!a) continue;
    bkExtentDesc* x = &a->extents[0];
    for (uint32_t i = 0; i < a->numExtents; ++i, x = bkxtnNextExtent(x)) {
      if (slotOf(ctx, x)) continue;
      if (!bkIOTableGet(ctx, x, "bkOpenAllFiles")) {
        bkMsgn(ctx, kMsgOpenFailed, {x->qpath, errno});
        return -1;
      }
    }
  }
  return 0;
}

}  // namespace dak
