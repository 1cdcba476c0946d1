// Truncation of log extents (`bktrunc`): every extent of a before-image or
// after-image area is emptied and takes the block size that the master
// block names for its kind.
//
// The steps are ordered so that a crash at any of them leaves each extent
// whole: its header (the first 40 bytes, with the dates that tie it to the
// database) is never off the disk, and the file is a whole number of
// blocks of the old or of the new size.
//  - Fixed extent: the file keeps its length. The empty first block (of a
//    before-image extent, and on a change of block size every block after
//    it, in that order) is written before the header block is rewritten in
//    the new size, so a header block of the new size never stands in front
//    of an unformatted first block.
//  - Variable extent: the file is cut to one block of the new size, which
//    keeps the header in place, and the header block is then written back
//    (the header as read, zeros past the old block). Cutting to 0 bytes
//    first and writing the header after would leave an extent without its
//    header if the process stopped between the two.
// Every write passes the crash point "bktrunc" and goes through the I/O
// table; each extent is flushed before the next is touched.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "engine/storage/bkarea.h"
#include "engine/storage/bkctx.h"
#include "engine/storage/bkio.h"
#include "engine/storage/bkmsg.h"
#include "engine/storage/bkxtn.h"
#include "engine/storage/mstrblk_format.h"

namespace dak {

namespace {

constexpr int kMsgBadKind = 3643;
constexpr int kMsgFirstBlockWrite = 6072;
constexpr int kMsgHeaderWrite = 6073;
constexpr int kMsgHeaderRead = 6074;
constexpr int kMsgNoLogExtents = 7106;
constexpr int kMsgNoArea = 7113;
constexpr int kMsgTruncate = 9377;
constexpr int kMsgSyncFailed = 17251;
constexpr int kMsgBadLogBlockSize = 17280;
constexpr int kMsgFixedTooShort = 17785;

constexpr int kMinShift = 9;   // 512-byte blocks
constexpr int kMaxShift = 16;  // 65536-byte blocks

// log2 of a usable block size, or -1.
int shiftOf(int64_t size) {
  for (int s = kMinShift; s <= kMaxShift; ++s)
    if (size == (int64_t{1} << s)) return s;
  return -1;
}

void flushExtent(dsmContext* ctx, bkExtentDesc* x, iotbl* io) {
  const int fd = io->fd >= 0 ? io->fd : io->ufd;
  if (bkioFunctions.sync(fd) != 0) {
    const int err = errno;
    bkMsgn(ctx, kMsgSyncFailed, {x->qpath, err});
    if (dbcontext* e = bkDb(ctx)) e->logFlushFailed = 1;
    bkFatalMsgn(ctx, kMsgHeaderWrite, {x->qpath, -1});
  }
}

void writeBlock(dsmContext* ctx, bkExtentDesc* x, iotbl* io, int64_t block, uint8_t* data,
                int shift, int failure) {
  bkCrashTry(ctx, "bktrunc", x->qpath);
  const int rc = bkioWrite(ctx, io, &x->io, block, data, 1, shift, BKIO_UNBUFFERED);
  if (rc != 1) bkFatalMsgn(ctx, failure, {x->qpath, rc});
}

void cutTo(dsmContext* ctx, bkExtentDesc* x, iotbl* io, int64_t bytes) {
  bkCrashTry(ctx, "bktrunc", x->qpath);
  const int fd = io->fd >= 0 ? io->fd : io->ufd;
  if (bkxtnTruncateFile(fd, bytes) != 0) bkFatalMsgn(ctx, kMsgTruncate, {x->qpath, errno});
}

// Blocks 2 on of a fixed extent whose block size changes, each made the
// empty block `empty`: the old log's blocks laid over the new size hold
// other block numbers, and a reader of the new ring (biscan check reads
// every block of its first cluster) would take them for damage until an
// open has written them again.
void emptyBlocks(dsmContext* ctx, bkExtentDesc* x, iotbl* io, int newShift,
                 const std::vector<uint8_t>& empty) {
  const int64_t last = x->extlen >> newShift;  // blocks after the header: 1 .. last
  if (last < 2) return;
  const int64_t batch = std::min(last - 1, std::max<int64_t>(1, (int64_t{1} << 20) >> newShift));
  std::vector<uint8_t> run;
  for (int64_t i = 0; i < batch; ++i) run.insert(run.end(), empty.begin(), empty.end());
  for (int64_t block = 2; block <= last; block += batch) {
    const int count = static_cast<int>(std::min<int64_t>(batch, last - block + 1));
    bkCrashTry(ctx, "bktrunc", x->qpath);
    const int rc = bkioWrite(ctx, io, &x->io, block, run.data(), count, newShift, BKIO_UNBUFFERED);
    if (rc != count) bkFatalMsgn(ctx, kMsgFirstBlockWrite, {x->qpath, rc});
  }
}

void truncateExtent(dsmContext* ctx, bkExtentDesc* x, uint8_t kind, int newShift) {
  const int64_t newSize = int64_t{1} << newShift;
  iotbl* io = bkIOTableGet(ctx, x, "bktrunc");
  if (!io) bkFatalMsgn(ctx, kMsgHeaderRead, {x->qpath, -1});

  // The header block as it stands, in a buffer of the larger size: written
  // back in the new size, its content as read (zeros past the old block).
  const int oldShift = static_cast<int>(x->blockShift);
  const int64_t oldSize = int64_t{1} << oldShift;
  std::vector<uint8_t> header(static_cast<size_t>(std::max(oldSize, newSize)), 0);
  const int got = bkioRead(ctx, io, &x->io, 0, header.data(), 1, oldShift, BKIO_BUFFERED);
  if (got != 1) bkFatalMsgn(ctx, kMsgHeaderRead, {x->qpath, got});

  if (x->extentType & BKETYPE_FIXED) {
    x->extlen = x->extlen + x->extFirstOffset - newSize;
    x->extFirstOffset = newSize;
    x->blockSize = static_cast<int32_t>(newSize);
    x->blockShift = static_cast<uint32_t>(newShift);
    if (kind == BKETYPE_BI) {
      std::vector<uint8_t> first(static_cast<size_t>(newSize), 0);
      std::memcpy(first.data() + BKBI_VERSION_OFFSET, &BKLOG_BLOCK_VERSION,
                  sizeof BKLOG_BLOCK_VERSION);
      writeBlock(ctx, x, io, 1, first.data(), newShift, kMsgFirstBlockWrite);
      if (oldShift != newShift) emptyBlocks(ctx, x, io, newShift, first);
    }
    writeBlock(ctx, x, io, 0, header.data(), newShift, kMsgHeaderWrite);
  } else {
    cutTo(ctx, x, io, newSize);
    x->blockSize = static_cast<int32_t>(newSize);
    x->blockShift = static_cast<uint32_t>(newShift);
    writeBlock(ctx, x, io, 0, header.data(), newShift, kMsgHeaderWrite);
    x->extFirstOffset = newSize;
    x->extlen = 0;
    x->extEndOffset = newSize;
  }
  flushExtent(ctx, x, io);
}

}  // namespace

bool bkLogBlockSizeUsable(int64_t size) { return shiftOf(size) >= 0; }

void bktrunc(dsmContext* ctx, int32_t area) {
  bkExtentDesc* first = nullptr;
  const int rc = bkGetAreaFtbl(ctx, area, &first);
  if (rc == BK_NO_EXTENTS) {
    // STANDIN: the engine context does not name the running utility yet, so
    // the copy utility's quiet road (message 7106 and return) cannot be
    // told apart; every area without extents ends the process as any other
    // failed lookup does.
    bkMsgn(ctx, kMsgNoLogExtents);
    bkFatalMsgn(ctx, kMsgNoArea, {area, rc});
  }
  if (rc != 0) bkFatalMsgn(ctx, kMsgNoArea, {area, rc});

  const uint8_t kind = first->extentType & BKETYPE_KIND;
  dbcontext* e = bkDb(ctx);
  int64_t size = 0;
  if (kind == BKETYPE_AI) size = e->pmstrblk ? e->pmstrblk->mb_aiblksize : 0;
  else if (kind == BKETYPE_BI) size = e->pmstrblk ? e->pmstrblk->mb_biblksize : 0;
  else bkFatalMsgn(ctx, kMsgBadKind, {kind});
  const int shift = shiftOf(size);
  if (shift < 0) bkFatalMsgn(ctx, kMsgBadLogBlockSize, {size, area});

  bkAreaDesc* desc = nullptr;
  bkAreaFtblGet(ctx, area, &first, &desc);
  // A fixed extent keeps its length, which must hold the header block and
  // a first block of the new size: the first block's write would run past
  // a shorter one's end, growing the file past the size it was given, and
  // its size in blocks would come out none or negative. Every extent is
  // weighed before any is changed, so a refusal leaves the area whole.
  const int64_t newSize = int64_t{1} << shift;
  bkExtentDesc* x = first;
  for (uint32_t i = 0; i < desc->numExtents; ++i, x = bkxtnNextExtent(x)) {
    const int64_t length = x->extlen + x->extFirstOffset;
    if ((x->extentType & BKETYPE_FIXED) && length < 2 * newSize)
      bkFatalMsgn(ctx, kMsgFixedTooShort, {x->qpath, length, int32_t(newSize)});
  }
  x = first;
  for (uint32_t i = 0; i < desc->numExtents; ++i, x = bkxtnNextExtent(x))
    truncateExtent(ctx, x, kind, shift);
}

}  // namespace dak
