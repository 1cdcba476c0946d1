// Database copy (mvcopy.h).
//
// The order of the work keeps the target recoverable: every check runs
// before anything of the target changes (its areas are compared through a
// read-only open, which stamps nothing); the target is then opened for
// writing, its master block marked void and flushed, the blocks copied and
// flushed, and only then the master block the copy takes over written. An
// interrupted copy leaves a void target, which the next copy overwrites
// without asking. The target's lock file is held from its open to the
// final close, the source's (mvCopyHoldSource) until the process ends.
#include "utilities/structure/mvcopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "engine/api/dsadb.h"
#include "engine/api/dsmcontext.h"
#include "engine/api/dsmuser.h"
#include "engine/api/fma.h"
#include "engine/env/dbcontext.h"
#include "engine/env/dbenv.h"
#include "engine/log/rlbiopen.h"
#include "engine/log/rlbiwrite.h"
#include "engine/record/om.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkblock.h"
#include "engine/storage/bkdw.h"
#include "engine/storage/bkio.h"
#include "engine/storage/bklkfile.h"
#include "engine/storage/bkopen.h"
#include "engine/storage/bkspace.h"
#include "engine/storage/bkxtn.h"
#include "engine/storage/blkhdr_format.h"
#include "engine/storage/lkfile_format.h"
#include "engine/storage/bmflush.h"
#include "engine/storage/bmpool.h"
#include "engine/storage/mstrblk_format.h"
#include "engine/storage/objblk_format.h"
#include "runtime/alloc.h"
#include "runtime/datetime.h"
#include "runtime/fileio.h"
#include "runtime/msg/msg.h"
#include "runtime/namecheck.h"
#include "runtime/timer.h"
#include "utilities/structure/mvclose.h"
#include "utilities/structure/mvcreate.h"
#include "utilities/structure/mvformat.h"
#include "utilities/structure/mvrecord.h"
#include "utilities/structure/stfile.h"

namespace dak {

void (*mvCopyBatchHook)(int64_t copied) = nullptr;

namespace {

constexpr int kMsgCopying = 6715;
constexpr int kMsgHighWaterOutside = 17838;  // the source's mark outside its own blocks
constexpr int kMsgBiSize = 6716;
constexpr int kMsgPercent = 6719;
constexpr int kMsgBlocksCopied = 6720;
constexpr int kMsgCopyDone = 6722;
constexpr int kMsgBiBlocks = 6723;
constexpr int kMsgAiOff = 6724;
constexpr int kMsg2pcOff = 6725;
constexpr int kMsgFewerAreas = 6731;
constexpr int kMsgNoArea = 6732;
constexpr int kMsgAreaKind = 6734;
constexpr int kMsgBlockSize = 6737;
constexpr int kMsgOverwrite = 6739;
constexpr int kMsgInUseSingle = 263;
constexpr int kMsgInUseMulti = 276;
constexpr int kMsgInUseUnknown = 331;
constexpr int kMsgNeverOverwrite = 17138;
constexpr int kMsgVoidSource = 6740;
constexpr int kMsgUnclosedSource = 6741;
constexpr int kMsgExtend = 6743;
constexpr int kMsgExtendBi = 6744;
constexpr int kMsgRecordsPerBlock = 8016;
constexpr int kMsgRecordsDetail = 8017;
constexpr int kMsgDirectory = 9128;
constexpr int kMsgClusterSize = 11056;
constexpr int kMsgBiNotTruncated = 13899;
constexpr int kMsgTruncateFirst = 13727;
constexpr int kMsgAiOn = 13900, kMsgAiOnHow = 13728;
constexpr int kMsgLightAi = 13901, kMsgLightAiHow = 13729;
constexpr int kMsgJta = 13902, kMsgJtaHow = 13730;
constexpr int kMsgCopyComplete = 1365;
constexpr int kMsgNoMemory = 1450;
constexpr int kMsgNoStructure = 17490;
constexpr int kMsgNoSqlAdmin = 17491;
constexpr int kMsgNewInstance = 17492;
constexpr int kMsgInterrupted = 17493;
constexpr int kMsgFailedVoid = 17999;
constexpr int kMsgMasterRead = 6070;
constexpr int kMsgCannotOpen = 43;  // "Unable to open %s, %e"
constexpr int kMsgBlockPlace = 17581;
constexpr int kMsgBlockChecksum = 17582;
constexpr int kMsgNoRoom = 17672;
constexpr int kMsgNoDiskRoom = 17882;
constexpr int kMsgShortWrite = 9423;  // "A write to %s failed after %i blocks"
constexpr int kMsgDwDiscard = 17722;
constexpr int kMsgSyncFailed = 17251;  // "Unable to flush %s to disk, %e"
constexpr int kMsgSourceLockLeft = 17987;  // the source's lock file left at the end
constexpr int kMsgOneFile = 17363;     // "The extents %s and %s are one file; ..."
constexpr int kMsgSourceLogBlockSize = 17870;
constexpr int kMsgNoExtentAt = 17871;    // "Area %i of %s has no extent holding its block %j ..."
constexpr int kMsgBlockSizesDiffer = 17872;  // "Block %j of area %i lies in blocks of %i bytes ..."
constexpr int kMsgReadFailed = 17873;    // "A read of %i blocks from block %j of %s failed ..."
constexpr int kMsgNoObjectExtent = 17874;    // "Area %i of %s has no extent holding its object block ..."
constexpr int kMsgObjectRead = 17875;        // "The object block of area %i could not be read from %s ..."
constexpr int kMsgNotObjectBlock = 17876;    // "Block 2 of area %i in %s is a block of type %i ..."
constexpr int kMsgObjectHeader = 17877;      // "The object block of area %i in %s has a header of %i bytes ..."
constexpr int kMsgObjectWrite = 17878;       // "The object block of area %i could not be written to %s ..."
constexpr int kMsgLogRing = 17879;
constexpr int kMsgTargetReadOnly = 17955;    // "The target %s cannot be written: %s ..."           // "The before-image log of %s cannot be read as a ring ..."

constexpr int kCopyOpenFailed = -12;
constexpr uint32_t kOpenCheck = 0x10;  // read-only: stamps nothing, takes no lock
constexpr uint32_t kOpenCopy = 0x204005;
constexpr uint8_t kBlockTypeMaster = 1;
constexpr uint8_t kBlockTypeObject = 12;
constexpr int32_t kSysdbauthTable = -81;
constexpr size_t kBatchBytes = size_t{4} << 20;
constexpr int kListFlagsCopy = 4;  // the structure list a copy's target is made from

dbcontext* dbOf(dsmContext* ctx) { return ctx ? ctx->pdbcontext : nullptr; }

// Enables or disables feature `id` in the master block `mb` with the side
// effects on its active state that the feature's rules give, and rewrites
// both check values.
void setFeature(MSTRBLK& mb, int32_t id, bool enable) {
  fmaFeature row{};
  if (fmaFeatureGet(&row, id) != 0) return;
  const uint64_t b = uint64_t{1} << id;
  if (enable) {
    mb.mb_fmaDBEnabled |= b;
    if (row.actRules & FMA_IMPLICIT_ACT) mb.mb_fmaDBContent |= b;
  } else {
    mb.mb_fmaDBEnabled &= ~b;
    if (row.edRules & FMA_DISABLE_DEACTIVATES) mb.mb_fmaDBContent &= ~b;
  }
  mb.mb_fmaEnabledCRC = uint16_t(fmaGetFeatureBitMapCRC(nullptr, mb.mb_fmaDBEnabled));
  mb.mb_fmaContentCRC = uint16_t(fmaGetFeatureBitMapCRC(nullptr, mb.mb_fmaDBContent));
}

// The areas a copy moves: data areas from 6 up with extents.
bool copiedArea(const bkAreaDesc* a) {
  return a && a->areaNumber >= uint32_t(DSMAREA_SCHEMA) && a->areaType == DSMAREA_TYPE_DATA &&
         a->numExtents > 0;
}

bkAreaDesc* areaOf(dsmContext* ctx, int32_t number) {
  bkExtentDesc* first = nullptr;
  bkAreaDesc* desc = nullptr;
  if (bkAreaFtblGet(ctx, number, &first, &desc) != 0) return nullptr;
  return desc;
}

int32_t highestArea(dsmContext* ctx) {
  dbcontext* db = dbOf(ctx);
  return db && db->pbkAreas ? db->pbkAreas->highest : 0;
}

// Where block `block` (1 up) of an area lies: its extent and its block
// number in that file (the header is block 0), and how many blocks follow
// it there. Past the extents: null, or with `append` the last extent, whose
// file the block would extend.
bkExtentDesc* locate(bkAreaDesc* a, int64_t block, int64_t* fileBlock, int64_t* runLeft,
                     bool append = false) {
  bkExtentDesc* x = &a->extents[0];
  bkExtentDesc* last = nullptr;
  for (uint32_t i = 0; i < a->numExtents && x; ++i) {
    const int64_t n = x->extlen >> x->blockShift;
    if (block <= n) {
      *fileBlock = block;
      *runLeft = n - block + 1;
      return x;
    }
    block -= n;
    last = x;
    x = bkxtnNextExtent(x);
  }
  if (!append || !last) return nullptr;
  *fileBlock = (last->extlen >> last->blockShift) + block;
  *runLeft = INT64_MAX / 2;
  return last;
}

bkExtentDesc* lastExtent(bkAreaDesc* a) {
  bkExtentDesc* x = &a->extents[0];
  for (uint32_t i = 1; i < a->numExtents && x; ++i) x = bkxtnNextExtent(x);
  return x;
}

// The object block's body: after the header of its area's kind.
size_t bodyOffset(bool type2, const uint8_t* block) {
  if (!type2) return BKHDR_TYPE1_SIZE;
  uint16_t len = 0;
  std::memcpy(&len, block + offsetof(bkBlockHeader, bkHeaderSize), sizeof len);
  return len >= BKHDR_TYPE2_SIZE ? len : BKHDR_TYPE2_SIZE;
}
size_t objectBodyOffset(const bkAreaDesc* a, const uint8_t* block) {
  return bodyOffset(a->version > 1, block);
}

// Where the area's object block (block 2) lies, read raw into `block`:
// its extent, or null after the message that says why it could not be had
// (no extent holds it, the read failed, the block there is of another
// type). `*fileBlock` gets its block number in the extent's file.
bkExtentDesc* readObjectBlockRaw(dsmContext* ctx, bkAreaDesc* a, std::vector<uint8_t>& block,
                                 int64_t* fileBlock) {
  int64_t left = 0;
  bkExtentDesc* x = locate(a, 2, fileBlock, &left);
  const int32_t area = int32_t(a->areaNumber);
  if (!x) {
    dbcontext* db = dbOf(ctx);
    msgn(kMsgNoObjectExtent, {area, db && db->pdbname ? db->pdbname : ""});
    return nullptr;
  }
  iotbl* io = bkIOTableGet(ctx, x, "mvCopy");
  if (!io) return nullptr;  // said by the table's open (12541)
  const int shift = int(x->blockShift);
  block.assign(size_t(1) << shift, 0);
  // The system's reason, when it gave one, is said by the read itself.
  if (bkioRead(ctx, io, &x->io, *fileBlock, block.data(), 1, shift, BKIO_BUFFERED) != 1) {
    msgn(kMsgObjectRead, {area, x->qpath});
    return nullptr;
  }
  if (block[4] != kBlockTypeObject) {
    msgn(kMsgNotObjectBlock, {area, x->qpath, int32_t(block[4])});
    return nullptr;
  }
  return x;
}

// The object block's body offset in `block`, or -1 after 17877 when its
// header leaves no room for the body.
int64_t objectBody(const bkAreaDesc* a, const bkExtentDesc* x, const std::vector<uint8_t>& block) {
  const size_t off = objectBodyOffset(a, block.data());
  if (off + sizeof(OBJBLK) <= block.size()) return int64_t(off);
  msgn(kMsgObjectHeader, {int32_t(a->areaNumber), x->qpath, int32_t(off), int32_t(block.size())});
  return -1;
}

// An object block image read raw, its body brought into the current
// layout as the engine brings every block 2 it reads (`bmObjectDataFixup`):
// a block of the older layout keeps its high-water mark, totals and chain
// counts in 32-bit fields, and read as it lies its 64-bit ones are zero.
void currentLayout(const bkAreaDesc* a, uint8_t* block, size_t size) {
  mvCopyObjectBody(block, size, a->version > 1);
}

// Reads the area's object block (block 2) raw: 0, or -1 after a message
// naming the area and its file.
int readObjectBlock(dsmContext* ctx, bkAreaDesc* a, std::vector<uint8_t>& block, OBJBLK* o) {
  int64_t fileBlock = 0;
  const bkExtentDesc* x = readObjectBlockRaw(ctx, a, block, &fileBlock);
  if (!x) return -1;
  const int64_t off = objectBody(a, x, block);
  if (off < 0) return -1;
  currentLayout(a, block.data(), block.size());
  std::memcpy(o, block.data() + off, sizeof *o);
  return 0;
}

// The before-image blocks of the source's live log that its ring uses:
// from block 0, whose header names the first cluster, to the end of the
// highest cluster the ring's forward links reach, the length the open that
// takes the log over gives it. Blocks past it hold nothing the log reads
// (an older ring that the truncation of a fixed extent kept, blocks a
// growth added before it failed) and are not copied, however large the
// file. -1 after 17879 naming the block where the links leave the
// clusters the file holds, never come back, or cannot be read.
int64_t logBlocksInUse(dsmContext* src) {
  dbcontext* db = dbOf(src);
  const MSTRBLK* mb = db ? db->pmstrblk : nullptr;
  bkAreaDesc* a = areaOf(src, DSMAREA_BI);
  const char* name = db && db->pdbname ? db->pdbname : "";
  if (!mb || !a || a->numExtents == 0) {
    msgn(kMsgLogRing, {name, int64_t(0)});
    return -1;
  }
  const int64_t blockSize = mb->mb_biblksize;
  const int64_t units = mb->mb_rlclsize ? mb->mb_rlclsize : 1;
  const int64_t perCluster = blockSize > 0 ? units * 16384 / blockSize : 0;
  const int64_t clusters = perCluster > 0 ? bkflen(src, DSMAREA_BI) / perCluster : 0;
  std::vector<uint8_t> block(size_t(blockSize > 0 ? blockSize : 0));
  // The forward link of the cluster starting at log block `at` (the
  // area's block at + 1: block 0 of the file is the extent's header).
  auto linkOf = [&](uint64_t at, uint64_t* next) {
    int64_t fileBlock = 0, left = 0;
    bkExtentDesc* x = locate(a, int64_t(at) + 1, &fileBlock, &left);
    iotbl* io = x && (int64_t{1} << x->blockShift) == blockSize ? bkIOTableGet(src, x, "mvCopy") : nullptr;
    if (!io || bkioRead(src, io, &x->io, fileBlock, block.data(), 1, int(x->blockShift), BKIO_BUFFERED) != 1)
      return false;
    std::memcpy(next, block.data() + RLCH_NEXT, sizeof *next);
    return true;
  };
  int64_t at = 0;
  const int64_t blocks = mvLogRingBlocks(clusters, perCluster, linkOf, &at);
  if (blocks < 0) msgn(kMsgLogRing, {name, at});
  return blocks;
}

// The completion report: a line at every further tenth.
struct Progress {
  int64_t total = 0, done = 0;
  int tenth = 0;
  bool verbose = false;
  void add(int64_t n) {
    done += n;
    if (!verbose || total <= 9) return;
    while (tenth < 9 && done * 10 >= total * (tenth + 1)) {
      ++tenth;
      say(tenth * 10);
    }
  }
  void finish() {
    if (verbose && total > 9 && tenth >= 9) say(100);
  }
  static void say(int percent) {
    char clock[16];
    const std::time_t now = std::time(nullptr);
    std::tm tmv{};
    utlocaltime(&now, &tmv);
    std::strftime(clock, sizeof clock, "%H:%M:%S", &tmv);
    msgn(kMsgPercent, {clock, int64_t(percent)});
  }
};

// Whether each block of a batch read from the source is the one its place
// holds: the copy writes every block under fresh stamps, so a block moved,
// put in from another area or changed on disk would otherwise carry its
// damage into a target that nothing can tell from a sound one. The open
// checks only each extent's first block. A block of zeros passes: one that
// was never written (a crash before an extension's blocks were written),
// which the target gets as it is. Blocks past the high-water mark are not
// copied, so stale images the engine leaves there are never met. `block`
// is the first block's number in the area (1 up), `fileBlock` its number
// in the extent `x`. 0, or -1 after 17581 or 17582 naming the file.
int checkBatch(dsmContext* src, const bkAreaDesc* a, const bkExtentDesc* x, int64_t block,
               int64_t fileBlock, int count, const uint8_t* data, size_t bs) {
  const bool type2 = a->version > 1;
  const bool summed = bkAreaSummed(src, a);
  for (int i = 0; i < count; ++i) {
    const uint8_t* p = data + size_t(i) * bs;
    if (p[0] == 0 && std::memcmp(p, p + 1, bs - 1) == 0) continue;
    const DBKEY wanted = DBKEY(block + i) << a->recbits;
    const DBKEY found = bkBlockDbkey(p, type2);
    if (found != wanted) {
      msgn(kMsgBlockPlace, {fileBlock + i, x->qpath, int64_t(found), int64_t(wanted),
                            int32_t(a->areaNumber)});
      return -1;
    }
    if (summed) {
      if (const uint16_t sum = bkBlockSum(p, int32_t(bs)); sum != 0) {
        uint16_t stored = 0;
        std::memcpy(&stored, p + offsetof(bkBlockHeader, bkCheckSum), sizeof stored);
        msgn(kMsgBlockChecksum, {fileBlock + i, x->qpath, int64_t(wanted), int32_t(a->areaNumber),
                                 int32_t(stored), int32_t(sum)});
        return -1;
      }
    }
  }
  return 0;
}

// Copies blocks [first, last] of the source area `sa` onto the same blocks
// of the target area `ta`, through both sides' I/O tables, in batches of
// up to 4 MB that never cross an extent's end; blocks past the target's
// extents are written at the end of its last one, which they extend (the
// caller has checked that it may grow). `patch` sees each batch before it
// is written; with `check` each batch is checked first (checkBatch). -1
// when interrupted, when a transfer fails or a check refuses a block, or
// when the batch buffer cannot be had (1450).
template <typename Patch>
int copyBlocks(dsmContext* src, bkAreaDesc* sa, dsmContext* tgt, bkAreaDesc* ta, int64_t first,
               int64_t last, Progress& progress, bool check, Patch patch) {
  // One buffer for every batch, never cleared: each batch is read whole
  // before it is written.
  // The copy's largest allocation: its failure takes the copy's own failure
  // road, which closes the target void.
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kBatchBytes]);
  if (!buffer) {
    msgn(kMsgNoMemory);
    return -1;
  }
  for (int64_t b = first; b <= last;) {
    if (mvCopyBatchHook) mvCopyBatchHook(progress.done);
    if (utStopRequested()) return -1;
    int64_t sBlock = 0, sLeft = 0, tBlock = 0, tLeft = 0;
    bkExtentDesc* sx = locate(sa, b, &sBlock, &sLeft);
    bkExtentDesc* tx = locate(ta, b, &tBlock, &tLeft, true);
    // The checks before the copy make these impossible for descriptors
    // that agree with their files; descriptors that do not are said, never
    // taken for a copy that merely stopped.
    if (!sx || !tx) {
      dbcontext* side = dbOf(sx ? tgt : src);
      msgn(kMsgNoExtentAt, {int32_t((sx ? ta : sa)->areaNumber),
                            side && side->pdbname ? side->pdbname : "", b});
      return -1;
    }
    if (sx->blockShift != tx->blockShift) {
      msgn(kMsgBlockSizesDiffer, {b, int32_t(sa->areaNumber), int32_t(1) << sx->blockShift, sx->qpath,
                                  int32_t(1) << tx->blockShift, tx->qpath});
      return -1;
    }
    const int shift = int(sx->blockShift);
    const int64_t batch = int64_t(kBatchBytes >> shift);
    const int count = int(std::min({batch, sLeft, tLeft, last - b + 1}));
    iotbl* in = bkIOTableGet(src, sx, "mvCopy");
    iotbl* out = bkIOTableGet(tgt, tx, "mvCopy");
    if (!in || !out) return -1;  // said by the table's open (12541)
    if (bkioRead(src, in, &sx->io, sBlock, buffer.get(), count, shift, BKIO_BUFFERED) != count) {
      // The system's reason, when it gave one, is said by the read itself.
      msgn(kMsgReadFailed, {count, sBlock, sx->qpath});
      return -1;
    }
    if (check && checkBatch(src, sa, sx, b, sBlock, count, buffer.get(), size_t(1) << shift) != 0)
      return -1;
    patch(b, count, buffer.get(), size_t(1) << shift);
    bkCrashTry(tgt, "mvCopy", tx->qpath);
    if (const int got = bkioWrite(tgt, out, &tx->io, tBlock, buffer.get(), count, shift, BKIO_BUFFERED);
        got != count) {
      // The write's own messages may end in "retrying" (a full disk): the
      // copy says that it stopped, naming the target's file.
      msgn(kMsgShortWrite, {tx->qpath, int64_t(progress.done + std::max(got, 0))});
      return -1;
    }
    // Blocks written past the last extent's end extend it.
    tx->extlen = std::max(tx->extlen, (tBlock + count - 1) << shift);
    progress.add(count);
    b += count;
  }
  return 0;
}

// Whether the target area may take `blocks` more blocks at the end of its
// last extent: a variable one, within its file's limit and the blocks its
// dbkeys can address.
bool mayGrow(dsmContext* tgt, bkAreaDesc* a, int64_t blocks) {
  bkExtentDesc* last = lastExtent(a);
  if (!last || (last->extentType & BKETYPE_FIXED)) return false;
  const int64_t end = last->extlen + last->extFirstOffset + (blocks << last->blockShift);
  if (end > bkxtnFileLimit(tgt, last)) return false;
  if ((last->extentType & BKETYPE_KIND) == BKETYPE_DATA && bkflen(tgt, int32_t(a->areaNumber)) + blocks >= bkxtnAreaLimit(a))
    return false;
  return true;
}

// A variable last extent that the copied blocks 1 to `copied` reach the
// unfinished 16-block unit of ends on a whole unit, as every extension
// leaves it: the rest formatted by the extension writer, which flushes it.
// The copy grew the extent into that unit, or an earlier copy cut short
// did and left it unfinished. 0 or -1.
int padLastExtent(dsmContext* tgt, bkAreaDesc* a, int64_t copied) {
  bkExtentDesc* last = lastExtent(a);
  if (!last || (last->extentType & BKETYPE_FIXED)) return 0;
  const int64_t rest = (1 + (last->extlen >> last->blockShift)) % BKXTN_ROUND_BLOCKS;
  if (rest == 0 || copied <= bkflen(tgt, int32_t(a->areaNumber)) - rest) return 0;
  const int64_t want = BKXTN_ROUND_BLOCKS - rest;
  return bkxtnfile(tgt, last, a, want) >= want ? 0 : -1;
}

// Whether the target area `a` can take blocks 1 to `h` as the copy writes
// them: those its extents hold, then those a variable last extent may grow
// by (mayGrow). *room gets the blocks the area holds without growing.
bool canHold(dsmContext* tgt, bkAreaDesc* a, int64_t h, int64_t* room) {
  *room = bkflen(tgt, int32_t(a->areaNumber));
  return h <= *room || mayGrow(tgt, a, h - *room);
}

// canHold for a before-image area that bktrunc will give the block size
// 1 << `shift`: its extents count as bktrunc leaves them, a fixed one
// keeping its bytes, a variable one cut to its header.
bool canHoldEmptied(dsmContext* tgt, bkAreaDesc* a, int64_t h, int shift, int64_t* room) {
  const int64_t size = int64_t{1} << shift;
  int64_t held = 0;
  bkExtentDesc* x = &a->extents[0];
  for (uint32_t i = 1; i < a->numExtents && x; ++i, x = bkxtnNextExtent(x))
    held += (x->extlen + x->extFirstOffset - size) >> shift;
  if (x && (x->extentType & BKETYPE_FIXED)) held += (x->extlen + x->extFirstOffset - size) >> shift;
  *room = held;
  if (h <= held) return true;
  return x && !(x->extentType & BKETYPE_FIXED) && size + ((h - held) << shift) <= bkxtnFileLimit(tgt, x);
}

int shiftOf(int64_t size) {
  int shift = 0;
  while (shift < 30 && (int64_t{1} << shift) < size) ++shift;
  return shift;
}

// What the copy will write into the target: blocks 1 to h of each data
// area, the before-image blocks in use of a live log, and whether the
// target's log is emptied to the source's log block size first.
struct CopyPlan {
  std::vector<std::pair<int32_t, int64_t>> areas;  // area, blocks
  int64_t logBlocks = 0;
  int logShift = 0;
  bool logEmptied = false;
};

// Every area the copy writes must take the source's blocks before anything
// of the target changes: found at the area's end, the copy would stop with
// the target already void. `tgt` is the target's read-only open. 0, or -1
// after 6743 (with 6744 for the before-image area) and 17672 naming the
// area. `plan` gets the blocks each area will take.
int roomCheck(dsmContext* src, dsmContext* tgt, const char* label, CopyPlan* plan) {
  auto refuse = [&](int32_t n, int64_t room, int64_t needed, const char* what) {
    msgn(kMsgExtend, {what});
    if (n == DSMAREA_BI) msgn(kMsgExtendBi);
    msgn(kMsgNoRoom, {n, room, needed});
    return -1;
  };
  for (int32_t n = DSMAREA_SCHEMA; n <= highestArea(src); ++n) {
    bkAreaDesc* s = areaOf(src, n);
    if (!copiedArea(s)) continue;
    std::vector<uint8_t> block;
    OBJBLK o{};
    bkAreaDesc* d = areaOf(tgt, n);
    if (!d || readObjectBlock(src, s, block, &o) != 0) return -1;
    const int64_t h = o.hiWaterBlock;
    // The mark is read raw, past the engine's checks: one below the blocks
    // every area's format keeps copied only part of the area (below 1,
    // nor its master block) and one past the source's own blocks stopped
    // at the first block it could not read, each with the target void.
    const int64_t lowest = mvReservedBlocks(n, s->clusterSize), held = bkflen(src, n);
    if (h < lowest || h > held) {
      msgn(kMsgHighWaterOutside, {n, s->numExtents ? s->extents[0].qpath : "", h, lowest, held});
      return -1;
    }
    int64_t room = 0;
    if (!canHold(tgt, d, h, &room)) return refuse(n, room, h, label);
    plan->areas.emplace_back(n, h);
  }
  // A live log's blocks in use go over too, in the source's log block size.
  const MSTRBLK* smb = dbOf(src)->pmstrblk;
  const MSTRBLK* tmb = dbOf(tgt)->pmstrblk;
  plan->logShift = shiftOf(smb->mb_biblksize);
  plan->logEmptied = smb->mb_bistate == BITRUNC || (tmb && tmb->mb_biblksize != smb->mb_biblksize);
  if (smb->mb_bistate == BITRUNC || !tmb) return 0;
  const int64_t used = logBlocksInUse(src);
  if (used < 0) return -1;
  plan->logBlocks = used;
  bkAreaDesc* d = areaOf(tgt, DSMAREA_BI);
  if (used <= 0 || !d || d->numExtents == 0) return 0;
  int64_t room = 0;
  const bool held = tmb->mb_biblksize != smb->mb_biblksize
                        ? canHoldEmptied(tgt, d, used, shiftOf(smb->mb_biblksize), &room)
                        : canHold(tgt, d, used, &room);
  if (!held) return refuse(DSMAREA_BI, room, used, "before-image files");
  return 0;
}

// How far the copy's writes reach in one target file: up to `end`, the
// file first cut to `kept` bytes when its log is emptied (-1: not cut).
struct FileReach {
  const char* path = "";
  int64_t end = 0;
  int64_t kept = -1;
};

// The reach of blocks 1 to `h` written into the area's extents as
// copyBlocks and padLastExtent write them: each extent from its first
// block, a variable last one grown to take the rest and then ended on a
// whole 16-block unit. With `emptyShift` >= 0 the extents are taken as
// bktrunc leaves them in blocks of that size: a fixed one keeping its
// bytes, a variable one cut to its header.
void areaReach(bkAreaDesc* a, int64_t h, int emptyShift, std::vector<FileReach>& out) {
  bkExtentDesc* x = &a->extents[0];
  int64_t left = h;
  for (uint32_t i = 0; i < a->numExtents && x; ++i, x = bkxtnNextExtent(x)) {
    const bool fixed = (x->extentType & BKETYPE_FIXED) != 0;
    const bool last = i + 1 == a->numExtents;
    FileReach r;
    r.path = x->qpath ? x->qpath : "";
    int shift = int(x->blockShift);
    int64_t first = x->extFirstOffset;
    int64_t blocks = x->extlen >> shift;
    if (emptyShift >= 0) {
      const int64_t size = int64_t{1} << emptyShift;
      blocks = fixed ? (x->extlen + x->extFirstOffset - size) >> emptyShift : 0;
      if (!fixed) r.kept = size;
      shift = emptyShift;
      first = size;
    }
    if (last && !fixed) blocks = std::max(blocks, left);
    const int64_t written = std::clamp<int64_t>(left, 0, blocks);
    left -= written;
    if (written > 0) {
      r.end = first + (written << shift);
      const int64_t rest = (1 + blocks) % BKXTN_ROUND_BLOCKS;
      if (last && !fixed && rest != 0 && written > blocks - rest)
        r.end = first + ((blocks + BKXTN_ROUND_BLOCKS - rest) << shift);
    }
    out.push_back(r);
  }
}

// The file systems that hold the target must give the copy what it writes
// beyond what the target's files already take (their allocated blocks: a
// copy over a database as large as its source needs nothing more): found
// short once the target is void, the copy would stop there with the old
// contents gone and the copy not made. What a file system gives back
// meanwhile counts as room: an emptied log's cut extents, the mend file
// the copy removes. Only a shortage that can be told is refused: a file
// system whose room cannot be read, and what none of this foresees
// (another writer filling the disk), is left to the copy's own failure.
// `tgt` is the target's read-only open. 0, or -1 after 17882 naming the
// need and the room of the first file system short of it.
int diskCheck(dsmContext* tgt, const CopyPlan& plan, const std::string& base) {
  std::vector<FileReach> files;
  for (const auto& [n, h] : plan.areas)
    if (bkAreaDesc* d = areaOf(tgt, n)) areaReach(d, h, -1, files);
  if (bkAreaDesc* d = areaOf(tgt, DSMAREA_BI); d && d->numExtents > 0 && (plan.logEmptied || plan.logBlocks > 0))
    areaReach(d, plan.logBlocks, plan.logEmptied ? plan.logShift : -1, files);
  struct Disk {
    dev_t dev;
    const char* path;  // the first of the target's files there
    int64_t need;
    int64_t freed;
  };
  std::vector<Disk> disks;
  auto diskOf = [&](dev_t dev, const char* path) -> Disk& {
    for (Disk& d : disks)
      if (d.dev == dev) return d;
    disks.push_back({dev, path, 0, 0});
    return disks.back();
  };
  for (const FileReach& f : files) {
    struct stat st{};
    // A raw device holds its extent itself, whatever file system names it.
    if (::stat(f.path, &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const int64_t held = int64_t(st.st_blocks) * 512;
    const int64_t kept = f.kept >= 0 ? std::min(held, f.kept) : held;
    Disk& d = diskOf(st.st_dev, f.path);
    d.freed += held - kept;
    d.need += std::max<int64_t>(0, f.end - kept);
  }
  if (struct stat st{}; ::stat(bkdwPath(base).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1)
    for (Disk& d : disks)
      if (d.dev == st.st_dev) d.freed += int64_t(st.st_blocks) * 512;
  // The root user may use the blocks a file system keeps back.
  const bool root = ::geteuid() == 0;
  for (const Disk& d : disks) {
    struct statvfs vfs{};
    if (d.need <= 0 || ::statvfs(d.path, &vfs) != 0) continue;
    const int64_t room = int64_t(root ? vfs.f_bfree : vfs.f_bavail) * int64_t(vfs.f_frsize) + d.freed;
    if (d.need <= room) continue;
    msgn(kMsgNoDiskRoom, {(d.need + 1023) / 1024, d.path, room / 1024, base});
    return -1;
  }
  return 0;
}

// Puts `total` in both totals of the object block image `block` (its
// checksum made again); the body, read into `o`, is returned there.
void putObjectTotal(const bkAreaDesc* a, uint8_t* block, size_t size, int64_t total, OBJBLK* o) {
  const size_t off = objectBodyOffset(a, block);
  std::memcpy(o, block + off, sizeof *o);
  o->totalBlocks = total;
  o->totalBlocksOld = uint32_t(total);
  std::memcpy(block + off, o, sizeof *o);
  if (a->version > 1) bkSetChecksum(block, int32_t(size));
}

// Sets the totals of the area's object block to the blocks its extents now
// hold; the area descriptor takes the block's chains and high-water mark.
// 0, or -1 after a message naming the area and its file.
int setObjectTotal(dsmContext* tgt, bkAreaDesc* a) {
  std::vector<uint8_t> block;
  int64_t fileBlock = 0;
  bkExtentDesc* x = readObjectBlockRaw(tgt, a, block, &fileBlock);
  if (!x || objectBody(a, x, block) < 0) return -1;
  iotbl* io = bkIOTableGet(tgt, x, "mvCopy");
  if (!io) return -1;  // said by the table's open (12541)
  const int64_t total = bkflen(tgt, int32_t(a->areaNumber));
  currentLayout(a, block.data(), block.size());
  OBJBLK o;
  putObjectTotal(a, block.data(), block.size(), total, &o);
  bkCrashTry(tgt, "mvCopy", x->qpath);
  if (bkioWrite(tgt, io, &x->io, fileBlock, block.data(), 1, int(x->blockShift), BKIO_BUFFERED) != 1) {
    msgn(kMsgObjectWrite, {int32_t(a->areaNumber), x->qpath});
    return -1;
  }
  a->endDbkey = (total + 1) << a->recbits;
  bkAreaDescFromObjectBlock(a, o);
  return 0;
}

// Flushes every extent of the area written since its last flush: 0, or -1
// after a message naming the file.
int syncArea(dsmContext* tgt, bkAreaDesc* a) {
  bkExtentDesc* x = &a->extents[0];
  for (uint32_t i = 0; i < a->numExtents && x; ++i, x = bkxtnNextExtent(x)) {
    iotbl* io = bkIOTableGet(tgt, x, "mvCopy");
    if (!io) return -1;  // said by the table's open (12541)
    if (bkioSyncTable(io) != 0) {
      msgn(kMsgSyncFailed, {x->qpath, errno});
      return -1;
    }
  }
  return 0;
}

// Flushes the target's buffers and data extents and writes its master
// block; 0 or -1.
int flushTarget(dsmContext* tgt) {
  dbcontext* db = dbOf(tgt);
  if (db->pbmpool) bmFlushx(tgt, 1);
  if (bkioSync(tgt) != 0) return -1;
  if (bmFlushMasterblock(tgt) != 0) return -1;
  return bkioSync(tgt);
}

// The target's control area (path with ".db") and its block size from the
// extent header's version word: 0, or -1 when it cannot be read.
int structureBlockSize(const std::string& path, int* blockSize) {
  // A named pipe in its place is refused, never waited on.
  int err = 0;
  const int fd = dbut_utOsOpen(path.c_str(), O_RDONLY | O_CLOEXEC, -1, UTOPEN_NOWAIT, &err);
  if (fd < 0) {
    // Why it could not be read (no descriptor left, say), before the caller's 6070.
    msgn(kMsgCannotOpen, {path, err});
    return -1;
  }
  uint8_t head[18] = {};
  const int rc = dbut_utReadFromFile(fd, 0, head, sizeof head, nullptr, nullptr);
  ::close(fd);
  if (rc != 0) return -1;
  uint16_t version = 0;
  std::memcpy(&version, head + 16, sizeof version);
  *blockSize = version & 0xfe00;
  return 0;
}

// A target that holds a file of the source's under a name of its own (a
// hard or symbolic link, as a linked copy of a folder leaves it; a
// database whose extents are recorded relative to its structure file opens
// with them wherever they are) would have the copy empty and overwrite
// the source's own blocks through the target's name. -1 after 17363
// naming both paths, else 0.
int refuseSharedFiles(dsmContext* src, dsmContext* tgt) {
  const std::vector<bkExtentFile> mine = bkExtentFiles(dbOf(src) ? dbOf(src)->pbkAreas : nullptr);
  for (const bkExtentFile& f : bkExtentFiles(dbOf(tgt) ? dbOf(tgt)->pbkAreas : nullptr)) {
    const auto at = std::lower_bound(mine.begin(), mine.end(), f, bkExtentFileBefore);
    if (at != mine.end() && bkSameFile(*at, f)) {
      msgn(kMsgOneFile, {f.path, at->path});
      return -1;
    }
  }
  return 0;
}

// The copy writes the target's lock file beside its structure file, the
// structure file and every extent: one it may not write (a read-only
// folder or file, another user's) would refuse the open for the copy
// only after the overwrite question was answered. Tested with the rights
// the opens will have. -1 after 17955 naming the first such file, else 0.
int refuseUnwritableTarget(dsmContext* tgt, const std::string& base) {
  const size_t cut = base.rfind('/');
  const std::string dir = cut == std::string::npos ? "." : cut == 0 ? "/" : base.substr(0, cut);
  std::vector<std::string> paths = {dir, base + ".db"};
  for (const bkExtentFile& f : bkExtentFiles(dbOf(tgt) ? dbOf(tgt)->pbkAreas : nullptr))
    if (f.path) paths.emplace_back(f.path);
  for (const std::string& p : paths) {
    const int want = p == dir ? W_OK | X_OK : R_OK | W_OK;
    if (::faccessat(AT_FDCWD, p.c_str(), want, AT_EACCESS) != 0) {
      msgn(kMsgTargetReadOnly, {base, p, errno});
      return -1;
    }
  }
  return 0;
}

// A fresh single-user context for the target's read-only check.
dsmContext* checkContext(const char* name) {
  dsmContext* ctx = mvOfflineContext(name);
  if (ctx && ctx->pdbcontext) ctx->pdbcontext->readOnly = 1;
  return ctx;
}

void dropContext(dsmContext* ctx, bool connected) {
  if (!ctx) return;
  if (connected) mvDbClose(ctx, int(kOpenCheck));
  dsmContextDelete(ctx);
}

// The lock file this process holds for its copy's source: the name it was
// made under ("" when none), which its removal must give again.
std::string heldSource;

// The answer to the overwrite question: yes when the line read starts with
// y. A signal that only interrupts the wait (a trace request, an alarm) is
// no answer, so the line is read again; an interrupt from the keyboard, end
// of input or a read error is a no.
bool answeredYes() {
  char line[80] = {};
  if (!utFgetsRetry(line, sizeof line, stdin)) return false;
  return line[0] == 'y' || line[0] == 'Y';
}

}  // namespace

int64_t mvCopyObjectBody(uint8_t* block, size_t size, bool type2) {
  if (block == nullptr || size < BKHDR_TYPE2_SIZE || size > size_t(INT32_MAX)) return -1;
  const size_t off = bodyOffset(type2, block);
  if (off + OBJBLK_SIZE > size) return -1;
  bmObjectDataFixup(nullptr, block, block + off, int32_t(size));
  return int64_t(off);
}

int64_t mvLogRingBlocks(int64_t clusters, int64_t perCluster,
                        const std::function<bool(uint64_t, uint64_t*)>& linkOf, int64_t* at) {
  *at = 0;
  if (clusters <= 0 || perCluster <= 0 || clusters > INT64_MAX / perCluster) return -1;
  const auto end = uint64_t(clusters * perCluster);
  auto isCluster = [&](uint64_t b) { return b < end && b % uint64_t(perCluster) == 0; };
  uint64_t start = 0;
  if (!linkOf(0, &start) || !isCluster(start)) return -1;
  uint64_t cur = start, high = start;
  for (int64_t n = 0; n < clusters; ++n) {
    uint64_t next = 0;
    if (!linkOf(cur, &next) || !isCluster(next)) break;
    high = std::max(high, next);
    if (next == start) return int64_t(high) + perCluster;
    cur = next;
  }
  *at = int64_t(cur);
  return -1;
}

int mvCopyHoldSource(dsmContext* ctx, const char* name) {
  const std::string base = utDbBaseName(name ? name : "");
  if (base.empty() || !heldSource.empty()) return 0;
  // The installed seeds: no open may change a database there, and the
  // directory may not be writable.
  if (dbPathInDuz(base.c_str())) return 0;
  // A folder this user cannot write in takes no lock file: the test before
  // the copy (the caller's) is then all that guards the source, as it was
  // before the copy held its source.
  const size_t cut = base.rfind('/');
  const std::string dir = cut == std::string::npos ? "." : cut == 0 ? "/" : base.substr(0, cut);
  if (::access(dir.c_str(), W_OK) != 0) return 0;
  // A terminate signal waits until the lock file is recorded as held: the
  // exit road removes only that one (mvCopyReleaseSource).
  UtHeapCall recorded;
  if (bkioCreateLkFile(ctx, LKMODE_SINGLE, base.c_str(), 1) != 0) return -1;
  heldSource = base;
  return 0;
}

bool mvCopyReleaseSource() {
  if (heldSource.empty()) return true;
  std::string base;
  base.swap(heldSource);
  // No context is left to say a failure through: it is said here. The
  // flock goes with the process, so a file left is stale to the next open.
  const int rc = bkioRemoveLkFile(nullptr, 0, base.c_str());
  if (rc != LKREMOVE_FAILED && rc != LKREMOVE_UNFLUSHED) return true;
  const int err = errno;
  msgn(rc == LKREMOVE_FAILED ? kMsgSourceLockLeft : kMsgSyncFailed, {base + ".lk", err});
  return false;
}

void mvCopyFd(dsmContext* ctx) {
  const int32_t top = highestArea(ctx);
  for (int32_t n = 1; n <= top; ++n) {
    bkAreaDesc* a = areaOf(ctx, n);
    if (!a) continue;
    bkExtentDesc* x = &a->extents[0];
    for (uint32_t i = 0; i < a->numExtents && x; ++i, x = bkxtnNextExtent(x))
      if (iotbl* io = bkIOTableGet(ctx, x, "mvCopyFd")) bkioCopyBufferedToUnbuffered(ctx, io);
  }
}

int readSysdbauths(dsmContext* src) {
  omdesc d{};
  // A database without the SQL catalog has no administrator to create.
  if (omFetch(src, OM_TABLE, kSysdbauthTable, &d) != 0 || d.area == 0) return 0;
  // STANDIN: reading the administrator rows needs the client layer's
  // cursors; a source that holds them is refused before anything is
  // written rather than copied without its administrator.
  msgn(kMsgNoSqlAdmin);
  return -1;
}

int createSysdbauth(dsmContext*, const char*) {
  // STANDIN: the row and its key need the client layer's connect and the
  // schema-record utilities.
  msgn(kMsgNoSqlAdmin);
  return -1;
}

int64_t mvbkxtn(dsmContext* ctx, int32_t area, int64_t blocks, const char* label, int) {
  // STANDIN: the completion estimate of report mode waits for the backup
  // devices; nothing is estimated, the extension is done in full.
  bkAreaDesc* a = areaOf(ctx, area);
  if (!a) return -1;
  int64_t added = 0;
  while (added < blocks) {
    if (utStopRequested()) return -1;
    const int64_t step = std::min<int64_t>(blocks - added, 256);
    const int64_t got = bkxtn(ctx, a, step);
    if (got <= 0) break;
    added += got;
  }
  if (added < blocks) {
    msgn(kMsgExtend, {label ? label : ""});
    if (area == DSMAREA_BI) msgn(kMsgExtendBi);
    return -1;
  }
  return added;
}

int mvAreaCompare(dsmContext* src, dsmContext* tgt, int32_t* encArea) {
  const dbcontext* t = dbOf(tgt);
  const int32_t enc = t && t->pmstrblk ? int32_t(t->pmstrblk->mb_encPolicyArea) : 0;
  const int32_t tTop = highestArea(tgt);
  for (int32_t n = DSMAREA_SCHEMA; n <= highestArea(src); ++n) {
    bkAreaDesc* s = areaOf(src, n);
    if (!copiedArea(s)) continue;
    if (n > tTop) {
      msgn(kMsgFewerAreas, {int64_t(n)});
      return -1;
    }
    bkAreaDesc* d = areaOf(tgt, n);
    if (!d || d->numExtents == 0) {
      msgn(kMsgNoArea, {int64_t(n)});
      return -1;
    }
    if (d->areaType != s->areaType) {
      msgn(kMsgAreaKind, {int64_t(n)});
      return -1;
    }
    if (d->clusterSize != s->clusterSize) {
      msgn(kMsgClusterSize, {int64_t(n)});
      return -1;
    }
    if (d->recbits != s->recbits) {
      msgn(kMsgRecordsPerBlock, {std::to_string(n)});
      msgn(kMsgRecordsDetail, {int64_t(1) << d->recbits, int64_t(1) << s->recbits,
                               int64_t(d->recbits)});
      return -1;
    }
  }
  if (encArea) *encArea = enc;
  return 0;
}

int mvAreaReset(dsmContext* tgt) {
  const int32_t top = highestArea(tgt);
  const int32_t bs = dbOf(tgt)->pdbpub ? dbOf(tgt)->pdbpub->blockSize : 0;
  std::vector<uint8_t> block(size_t(bs > 0 ? bs : 0), 0);
  for (int32_t n = DSMAREA_SCHEMA + 1; n <= top; ++n) {
    bkAreaDesc* a = areaOf(tgt, n);
    if (!copiedArea(a)) continue;
    const int64_t last = a->version < 2 ? 2 : int64_t(a->clusterSize) - 1;
    const int64_t total = bkflen(tgt, n);
    for (int64_t b = 2; b <= last; ++b) {
      const int64_t dbkey = b << a->recbits;
      if (mvReadBlock(tgt, n, uint8_t(BKDATA), dbkey, block.data(), 0) != 0) return -1;
      mvFormatBlock(n, dbkey, a->recbits, a->clusterSize, block.data(), bs, total,
                    MVFMT_KEEP_TOTAL);
      if (mvWriteBlock(tgt, n, uint8_t(BKDATA), dbkey, 0, block.data(), 0) != 0) return -1;
    }
  }
  return 0;
}

int mvRefuseInUse(dsmContext* ctx, const char* name) {
  const int status = dsaGetDbStatus(ctx, name);
  const std::string shown = utDbBaseName(name);
  switch (status) {
    case 0:
      return 0;
    case 1:
      msgn(kMsgInUseSingle, {shown});
      break;
    case 2:
    case 5:
      msgn(kMsgInUseMulti, {shown});
      break;
    case 3: {
      const std::string lk = shown + ".lk";
      msgn(528, {lk});
      msgn(529);
      msgn(530);
      msgn(531);
      msgn(532, {lk});
      break;
    }
    case 4:
    case 7:  // said already (17585): no descriptor was left to test the lock
      break;
    default:
      msgn(kMsgInUseUnknown, {shown});
      break;
  }
  return -1;
}

int tdbopen(dsmContext* tgt, int blockSize, int mode, dsmContext* src, const mvCopyOptions* opts) {
  dbcontext* db = dbOf(tgt);
  if (!db || !opts || !opts->target) return kCopyOpenFailed;
  db->copyTarget = 1;
  const std::string base = utDbBaseName(opts->target);
  const std::string control = base + ".db";
  if (dbInDuz(tgt, control.c_str(), 0) == 1) return -1;
  struct stat st{};
  if (::stat(control.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    msgn(kMsgDirectory, {control});
    return -1;
  }
  if (::stat(control.c_str(), &st) != 0) {
    // An absent target is made from its own structure description, or
    // from the source's structure written there when it has none.
    const std::string stFile = base + ".st";
    if (mvCreateStFile(src, stFile.c_str(), kListFlagsCopy) != 0 ||
        ::access(stFile.c_str(), R_OK) != 0) {
      msgn(kMsgNoStructure, {base, stFile});
      return kCopyOpenFailed;
    }
    mvstSettings = mvStSettings{};
    mvstSettings.relative = opts->relative;
    mvstSettings.verbose = opts->verbose;
    dsmContext* make = mvOfflineContext(base.c_str());
    const int rc = make ? mvDbCreate(make, "DAKSTRCT", base.c_str(), stFile.c_str(),
                                     control.c_str(), MVCREATE_CREATE, uint16_t(blockSize), 0)
                        : -1;
    if (make) dsmContextDelete(make);
    if (rc != 0) {
      msgd("%BmvDbCreate failed!");
      // The create has taken back the structure file it made; one another
      // run made since the check above is that run's.
      return kCopyOpenFailed;
    }
  } else {
    int have = 0;
    if (structureBlockSize(control, &have) != 0) {
      msgn(kMsgMasterRead, {control, int64_t(-1)});
      return kCopyOpenFailed;
    }
    if (have != blockSize) {
      msgn(kMsgBlockSize, {int64_t(have), int64_t(blockSize)});
      return -1;
    }
  }

  // A target another process has open is refused before its open writes
  // a session into its log and before anything is asked: a yes could not
  // make the copy go ahead.
  // Its lock file is the one the open makes: beside the absolute path.
  if (mvRefuseInUse(tgt, dbBasePath(base.c_str()).c_str()) != 0) return kCopyOpenFailed;
  // The checks, through an open that changes nothing.
  dsmContext* check = checkContext(base.c_str());
  if (!check || mvDbOpen(check, "dakcopy target", kOpenCheck, 0) != 0) {
    dropContext(check, false);
    return kCopyOpenFailed;
  }
  // Before anything is asked: the answer cannot make the copy safe.
  if (refuseSharedFiles(src, check) != 0 || refuseUnwritableTarget(check, base) != 0) {
    dropContext(check, true);
    return -1;
  }
  const MSTRBLK* tmb = check->pdbcontext->pmstrblk;
  const bool isVoid = tmb && (tmb->mb_dbstate & DBVOID);
  if (!isVoid) {
    if (mode & MVCOPY_NEVER) {
      // Said, or the refusal is a status 255 between the session lines.
      msgn(kMsgNeverOverwrite, {base});
      dropContext(check, true);
      return -1;
    }
    if (mode & MVCOPY_ASK) {
      msgn(kMsgOverwrite, {base});
      if (!answeredYes()) {
        dropContext(check, true);
        return -1;
      }
    }
  }
  int32_t enc = 0;
  int compared = mvAreaCompare(src, check, &enc);
  CopyPlan plan;
  if (compared == 0) compared = roomCheck(src, check, opts->target, &plan);
  if (compared == 0) compared = diskCheck(check, plan, base);
  dropContext(check, true);
  if (compared != 0) return -1;

  // The open for the copy.
  db->shmemFlag = 1;
  db->singleUsr = 1;
  db->dbCode = 1;
  if (mvDbOpen(tgt, "dakcopy", kOpenCopy, 0) != 0) return kCopyOpenFailed;
  // The check's open took no lock file: another run may have filled a
  // target it found void before this open took the lock. Such a target is
  // asked about (or refused) as one found filled at the check would be.
  const MSTRBLK* held = db->pmstrblk;
  if (isVoid && held && !(held->mb_dbstate & DBVOID) && (mode & (MVCOPY_NEVER | MVCOPY_ASK))) {
    if (mode & MVCOPY_NEVER) {
      msgn(kMsgNeverOverwrite, {base});
      mvDbClose(tgt, int(kOpenCopy));
      return -1;
    }
    msgn(kMsgOverwrite, {base});
    if (!answeredYes()) {
      mvDbClose(tgt, int(kOpenCopy));
      return -1;
    }
  }
  mvCopyFd(tgt);
  return 0;
}

int mv_copyutil(dsmContext* src, dsmContext* tgt, const mvCopyOptions* opts) {
  dbcontext* sdb = dbOf(src);
  if (!sdb || !sdb->pmstrblk || !opts || !opts->source) return -1;
  const MSTRBLK* smb = sdb->pmstrblk;
  if (smb->mb_dbstate & DBVOID) {
    msgn(kMsgVoidSource, {opts->source});
    return -1;
  }
  // Closed, and its next open for change would not recover it: a session
  // that ended without closing can leave the master block saying closed
  // over a live log without the mark of a clean close. Its blocks are then
  // not the whole database (the log names blocks past the high-water marks
  // the copy reads), and a copy of them cannot recover.
  if (!(smb->mb_dbstate & DBCLOSED) || rlOpenRoad(smb) == RLROAD_CRASH) {
    msgn(kMsgUnclosedSource, {opts->source});
    return -1;
  }
  if (!mbFeatureEnabled(smb, FMA_64BIT_DBKEYS)) {
    if (smb->mb_bistate != BITRUNC) {
      msgn(kMsgBiNotTruncated);
      msgn(kMsgTruncateFirst);
      return -1;
    }
    if (smb->mb_ai.ainew != 0 && !opts->force) {
      msgn(kMsgAiOn);
      msgn(kMsgAiOnHow);
      return -1;
    }
    if (smb->mb_lightai != 0) {
      msgn(kMsgLightAi);
      msgn(kMsgLightAiHow);
      return -1;
    }
    if (mbFeatureEnabled(smb, FMA_JTA)) {
      msgn(kMsgJta);
      msgn(kMsgJtaHow);
      return -1;
    }
  }
  // The target's log is emptied to the source's log block size, which the
  // source's own open does not weigh while its log is truncated: one that
  // no log can have would end the copy in a fatal error after the target
  // was made void.
  if (!bkLogBlockSizeUsable(smb->mb_biblksize)) {
    msgn(kMsgSourceLogBlockSize, {opts->source, int64_t(smb->mb_biblksize)});
    return -1;
  }
  if (!tgt || !dbOf(tgt) || !opts->target) return -1;
  if (opts->mode & MVCOPY_NEWINSTANCE) {
    // STANDIN: a new identity is written through the client layer's
    // connect, which is not built; refused before anything is written.
    msgn(kMsgNewInstance);
    return -1;
  }
  const int admin = readSysdbauths(src);
  if (admin < 0) return -1;
  if (admin == 1 && createSysdbauth(tgt, "") != 0) return -1;

  const int32_t blockSize = sdb->pdbpub ? sdb->pdbpub->blockSize : 0;
  const bool biTruncated = smb->mb_bistate == BITRUNC;
  if (!biTruncated && mbFeatureEnabled(smb, FMA_ENCRYPTION)) {
    msgd("%Bdakcopy: Encrypted databases must be truncated before dakcopy can proceed.");
    return -1;
  }
  // A live log goes over as far as its ring reaches.
  const int64_t biBlocks = biTruncated ? 0 : logBlocksInUse(src);
  if (biBlocks < 0) return -1;

  if (const int rc = tdbopen(tgt, blockSize, opts->mode & 0xd, src, opts); rc != 0)
    return rc == kCopyOpenFailed ? kCopyOpenFailed : -1;
  dbcontext* tdb = dbOf(tgt);
  MSTRBLK* tmb = tdb->pmstrblk;
  // The target's lock file stays until the final close.
  if (opts->verbose) msgn(kMsgCopying, {opts->source, opts->target});

  // Whether the target's void mark is on disk: a copy that fails from
  // then on has taken the target's old contents, and says so, since every
  // later open refuses it without saying why.
  bool madeVoid = false;
  auto fail = [&](bool stopped) {
    if (stopped)
      msgn(kMsgInterrupted, {opts->target});
    else if (madeVoid)
      msgn(kMsgFailedVoid, {opts->target});
    mvDbClose(tgt, int(kOpenCopy));
    return -1;
  };

  // From here on the target is void until the copy completes.
  tmb->mb_dbstate = DBVOID;
  if (flushTarget(tgt) != 0) return fail(false);
  madeVoid = true;
  // Every block of the target is written again: what an earlier session of
  // it left to write back would overwrite the copy. Only now, under the
  // copy's lock and with the target void: a refusal before this point, or a
  // session still using the target, keeps the file its blocks are mended
  // from.
  if (const std::string base = utDbBaseName(opts->target); bkdwDiscard(tgt, base) != 0) {
    msgn(kMsgDwDiscard, {bkdwPath(base), "removal", errno});
    return fail(false);
  }
  if (mvAreaReset(tgt) != 0) return fail(false);

  // Before-image: the source's block size; its blocks in use copied below.
  if (tmb->mb_biblksize != smb->mb_biblksize || biTruncated) {
    tmb->mb_biblksize = smb->mb_biblksize;
    bktrunc(tgt, DSMAREA_BI);
  }
  const int64_t tBi = bkflen(tgt, DSMAREA_BI);
  if (tBi < 0) {
    msgn(kMsgBiSize);
    return fail(false);
  }

  // Copies blocks 1 to `h` of an area; blocks past the target's end extend
  // its last extent as they are written (a block is written once, not
  // formatted first and then overwritten), which then ends on a whole
  // 16-block unit, as does one that an earlier copy cut short grew.
  auto copyArea = [&](int32_t n, int64_t h, Progress& progress, const char* label,
                      auto patch) -> int {
    bkAreaDesc* s = areaOf(src, n);
    bkAreaDesc* d = areaOf(tgt, n);
    if (!s || !d) return -1;
    const int64_t t = bkflen(tgt, n);
    if (h > t && !mayGrow(tgt, d, h - t)) {
      msgn(kMsgExtend, {label});
      if (n == DSMAREA_BI) msgn(kMsgExtendBi);
      return -1;
    }
    // Log blocks carry their own numbers, which their reader checks.
    if (copyBlocks(src, s, tgt, d, 1, h, progress, n != DSMAREA_BI, patch) != 0) return -1;
    if (padLastExtent(tgt, d, h) != 0) {
      msgn(kMsgExtend, {label});
      return -1;
    }
    return syncArea(tgt, d);
  };

  // The data areas: sizes first, then the blocks.
  Progress progress;
  progress.verbose = opts->verbose != 0;
  std::vector<int32_t> areas;
  std::vector<int64_t> hiWater;
  for (int32_t n = DSMAREA_SCHEMA; n <= highestArea(src); ++n) {
    bkAreaDesc* s = areaOf(src, n);
    if (!copiedArea(s)) continue;
    std::vector<uint8_t> block;
    OBJBLK o{};
    if (readObjectBlock(src, s, block, &o) != 0) return fail(false);
    areas.push_back(n);
    // A copy: push_back takes a reference, which a packed field cannot give.
    const int64_t hw = o.hiWaterBlock;
    hiWater.push_back(hw);
    progress.total += hw;
  }
  std::vector<uint8_t> sourceMaster;
  for (size_t i = 0; i < areas.size(); ++i) {
    const int32_t n = areas[i];
    const int rc = copyArea(n, hiWater[i], progress, opts->target,
                            [&](int64_t first, int count, uint8_t* data, size_t bs) {
                              // The object block goes over with the totals
                              // the target's files hold, which setObjectTotal
                              // then brings up to date: the source's would
                              // make the open after a copy cut short here grow
                              // the target to the source's size.
                              if (first <= 2 && first + count > 2) {
                                uint8_t* object = data + (2 - first) * bs;
                                if (object[4] == kBlockTypeObject) {
                                  bkAreaDesc* d = areaOf(tgt, n);
                                  // The target's open would take the
                                  // older layout's fields over the totals.
                                  currentLayout(d, object, bs);
                                  OBJBLK o;
                                  putObjectTotal(d, object, bs, bkflen(tgt, n), &o);
                                }
                              }
                              if (n != DSMAREA_SCHEMA || first != 1 || count < 1) return;
                              if (data[4] != kBlockTypeMaster) return;
                              // The master block is written last.
                              sourceMaster.assign(data, data + bs);
                              std::memcpy(data, tmb, sizeof(MSTRBLK));
                            });
    if (rc != 0 || setObjectTotal(tgt, areaOf(tgt, n)) != 0) return fail(utStopRequested());
  }
  progress.finish();
  if (opts->verbose) {
    // Every block read and written, the master block among them.
    msgn(kMsgBlocksCopied, {progress.done});
    msgn(kMsgCopyDone);
  }
  if (sourceMaster.size() < sizeof(MSTRBLK)) return fail(false);

  // Before-image blocks: a source whose log is live hands over its blocks.
  if (!biTruncated && biBlocks > 0) {
    if (opts->verbose) msgn(kMsgBiBlocks);
    Progress biProgress;
    biProgress.verbose = opts->verbose != 0;
    biProgress.total = biBlocks;
    if (copyArea(DSMAREA_BI, biBlocks, biProgress, "before-image files",
                 [](int64_t, int, uint8_t*, size_t) {}) != 0)
      return fail(utStopRequested());
    biProgress.finish();
    if (opts->verbose) {
      msgn(kMsgBlocksCopied, {biBlocks});
      msgn(kMsgCopyDone);
    }
  }

  // The master block of the copy: the source's, with the target's own
  // layout fields, or, with -exact, the source's unchanged.
  MSTRBLK mb;
  std::memcpy(&mb, sourceMaster.data(), sizeof mb);
  if (!opts->exact) {
    mb.mb_largeFilesEnabled = tmb->mb_largeFilesEnabled;
    mb.mb_maxcluster = tmb->mb_maxcluster;
    mb.mb_areaHWM = tmb->mb_areaHWM;
    mb.mb_clustEnabled = 0;
    mb.mb_encPolicyArea = tmb->mb_encPolicyArea;
    // Large files follow what the target's files allow; the copy is marked
    // as opened by this release (64-bit dbkeys).
    // A feature switched here changes as an enable or a disable would:
    // with its active state where the feature's rules tie the two, else
    // the description lists an enabled feature as not active.
    const bool targetLarge = mbFeatureEnabled(tmb, FMA_LARGE_FILES) && tmb->mb_largeFilesEnabled;
    if (targetLarge && !mbFeatureEnabled(&mb, FMA_LARGE_FILES)) setFeature(mb, FMA_LARGE_FILES, true);
    if (!mbFeatureEnabled(tmb, FMA_LARGE_FILES) && !tmb->mb_largeFilesEnabled && mbFeatureEnabled(&mb, FMA_LARGE_FILES)) {
      setFeature(mb, FMA_LARGE_FILES, false);
    }
    if (!mbFeatureEnabled(&mb, FMA_64BIT_DBKEYS)) setFeature(mb, FMA_64BIT_DBKEYS, true);
    mb.mb_fmaEnabledCRC = uint16_t(fmaGetFeatureBitMapCRC(nullptr, mb.mb_fmaDBEnabled));
    const uint32_t now = uint32_t(std::time(nullptr));
    mb.mb_crdate = now;
    mb.mb_oprdate = now;
    mb.mb_shutdown = 0;
    mb.mb_fbdate = 0;
    mb.mb_ibdate = 0;
    mb.mb_ibseq = 0;
    mb.mb_dbstate = DBCLOSED;
    if (mb.mb_ai.ainew != 0) {
      msgn(kMsgAiOff, {opts->target});
      mb.mb_ai = mbAiDates{};
      if (mb.mb_nicknm[0] != '\0') {
        msgn(kMsg2pcOff);
        std::memset(mb.mb_nicknm, 0, sizeof mb.mb_nicknm);
        mb.mb_crd = 0;
      }
    }
  }
  // Everything copied reaches the disk before the master block says the
  // copy is usable.
  tmb->mb_dbstate = DBVOID;
  if (flushTarget(tgt) != 0) return fail(false);
  std::memcpy(tmb, &mb, sizeof mb);
  if (bmFlushMasterblock(tgt) != 0 || bkioSync(tgt) != 0) return fail(false);
  // A copy whose close failed (17671) is not reported as made: complete
  // is said only once the close has written everything and let the target go.
  // Closed as opened: the close keeps the master block's flags of the
  // database (the kept log's position among them) and drops those of a
  // session the source's last run left (an online after-image enable, an
  // add of extents, a partial roll forward), which would refuse the copy's
  // opens or describe work it never had.
  if (mvDbClose(tgt, int(kOpenCopy)) != 0) return -1;
  if (opts->mode & MVCOPY_ASK) msgn(kMsgCopyComplete, {opts->source});
  return 0;
}

}  // namespace dak
