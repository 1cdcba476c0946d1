// The extension writer: growing an area's last extent (`bkxtn`) with the
// data-area limits and warnings, writing new blocks at the end of one
// extent file (`bkxtnfile`) and the single write under both (`bkxtnwrite`).
#include "engine/storage/bkxtn.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "engine/storage/bkarea.h"
#include "engine/storage/bkctx.h"
#include "engine/storage/bkio.h"
#include "engine/storage/bkmsg.h"
#include "engine/storage/blkhdr_format.h"

namespace dak {

namespace {

constexpr int kMsgShortExtension = 3646;
constexpr int kMsgBufferTooSmall = 4519;
constexpr int kMsgSizeLimit = 10601;
constexpr int kMsgAreaLimit = 13434;
constexpr int kMsgAreaFilling = 13435;
constexpr int kMsgAreaThreshold = 13517;
constexpr int kMsgNoArea = 13622;
constexpr int kMsgNoExtents = 13623;
constexpr int kMsgSyncFailed = 17251;

// The extension buffers and the process-private latch that guards them
// (`extBufferLatch`): one writer at a time per process.
std::mutex extBufferLatch;
uint8_t* extBuffer = nullptr;
uint8_t* bulkBuffer = nullptr;

// Aligned as direct I/O needs; 4 bytes to spare past the 16384 used.
constexpr size_t kBufferAlign = 4096;
constexpr size_t kBufferBytes =
    (BKXTN_BUFFER_SIZE + 4 + kBufferAlign - 1) / kBufferAlign * kBufferAlign;

uint8_t* extensionBuffer() {
  if (!extBuffer) extBuffer = static_cast<uint8_t*>(std::aligned_alloc(kBufferAlign, kBufferBytes));
  return extBuffer;
}

// The buffer of bulk growth, made on first use; null when memory is short
// (the growth then takes the ordinary buffer, buffered all the same).
uint8_t* bulkExtensionBuffer() {
  if (!bulkBuffer) bulkBuffer = static_cast<uint8_t*>(std::aligned_alloc(kBufferAlign, BKXTN_BULK_SIZE));
  return bulkBuffer;
}

int cutFile(int fd, int64_t bytes) { return ::ftruncate(fd, static_cast<off_t>(bytes)); }

// Formats `count` blocks of the buffer as new blocks of the extent's kind;
// `firstBlock` is the file block the buffer lands on (block 0, the header
// block of a log extent, takes no version).
void formatBlocks(uint8_t* buf, int count, int shift, uint8_t kind, int64_t firstBlock) {
  const size_t size = size_t{1} << shift;
  std::memset(buf, 0, static_cast<size_t>(count) * size);
  for (int i = 0; i < count; ++i) {
    uint8_t* b = buf + static_cast<size_t>(i) * size;
    switch (kind) {
      case BKETYPE_DATA:
        b[offsetof(bkBlockHeader, bk_type)] = EMPTYBLK;
        b[offsetof(bkBlockHeader, bk_frchn)] = NOCHN;
        break;
      case BKETYPE_BI:
      case BKETYPE_AI:
        if (firstBlock + i != 0)
          std::memcpy(b + BKBI_VERSION_OFFSET, &BKLOG_BLOCK_VERSION, sizeof BKLOG_BLOCK_VERSION);
        break;
      case BKETYPE_TL:
        if (firstBlock + i != 0)
          std::memcpy(b + BKTL_VERSION_OFFSET, &BKLOG_BLOCK_VERSION, sizeof BKLOG_BLOCK_VERSION);
        break;
    }
  }
}

// The extent the area grows at: the last of its list.
bkExtentDesc* lastExtent(bkAreaDesc* area) {
  bkExtentDesc* x = &area->extents[0];
  for (uint32_t seen = 1; seen < area->numExtents; ++seen) x = bkxtnNextExtent(x);
  return x;
}

// The area has a before-image log to recover it from.
bool hasBeforeImageLog(dsmContext* ctx) {
  bkExtentDesc* first = nullptr;
  return bkGetAreaFtbl(ctx, DSMAREA_BI, &first) == 0;
}

}  // namespace

int (*bkxtnTruncateFile)(int fd, int64_t bytes) = cutFile;

void bkxtnfree() {
  std::lock_guard<std::mutex> hold(extBufferLatch);
  std::free(extBuffer);
  extBuffer = nullptr;
  std::free(bulkBuffer);
  bulkBuffer = nullptr;
}

int64_t bkxtnFileLimit(dsmContext* ctx, const bkExtentDesc* ext) {
  if (!(ext->extentType & BKETYPE_FIXED) && ext->maxSize > 0) return ext->maxSize * 1024;
  dbshm* p = bkPub(ctx);
  return p && p->largeFiles ? BKXTN_LIMIT_LARGE : BKXTN_LIMIT_SMALL;
}

int64_t bkxtnRoom(dsmContext* ctx, bkAreaDesc* area, bkExtentDesc** last) {
  if (last) *last = nullptr;
  if (!area || area->numExtents == 0) return 0;
  bkExtentDesc* ext = lastExtent(area);
  if (last) *last = ext;
  if (ext->extentType & BKETYPE_FIXED) return 0;
  // As bkxtnfile weighs an extension: the file's end against its limit.
  const int64_t end = ext->extlen + ext->extFirstOffset;
  const int64_t limit = bkxtnFileLimit(ctx, ext);
  return end < limit ? (limit - end) >> ext->blockShift : 0;
}

namespace {

// The area's block size; an area whose own field was never filled takes
// its first extent's.
int64_t areaBlockSize(const bkAreaDesc* area) {
  if (area->blockSize > 0) return area->blockSize;
  return int64_t{1} << area->extents[0].blockShift;
}

}  // namespace

int64_t bkxtnAreaLimit(const bkAreaDesc* area) {
  if (area->version <= 1) return (int64_t{1} << (31 - area->recbits)) - 1;
  return (int64_t{1} << 50) / areaBlockSize(area);
}

int64_t bkxtnAreaThreshold(const bkAreaDesc* area) {
  // The reserve keeps 5 GB of room below the limit (1 GB in the small-block
  // areas of the older versions, whose limit is low).
  const int64_t bs = areaBlockSize(area);
  const bool oldSmall = area->version <= 6 && area->recbits > 6 && bs <= 2048;
  const int64_t reserve = (oldSmall ? int64_t{0x40000000} : int64_t{0x140000000}) / bs;
  return bkxtnAreaLimit(area) - reserve;
}

namespace {

// bkxtnwrite through the descriptor the caller chose.
int xtnWrite(dsmContext* ctx, bkExtentDesc* ext, int64_t offset, void* buffer, int count, int shift,
             bool buffered) {
  bkCrashTry(ctx, "bkxtnwrite", ext->qpath);
  errno = ENOSPC;
  iotbl* io = bkIOTableGet(ctx, ext, "bkxtnwrite");
  if (!io) return -1;
  const bkioXfer fn = buffered ? io->writeBuffered : io->writeUnBuffered;
  errno = ENOSPC;
  return fn(ctx, io, &ext->io, offset, buffer, count, shift);
}

bool rawWrites(dsmContext* ctx) {
  const dbshm* p = bkPub(ctx);
  return p && p->raw;
}

}  // namespace

int bkxtnwrite(dsmContext* ctx, bkExtentDesc* ext, int64_t offset, void* buffer, int count,
               int shift) {
  return xtnWrite(ctx, ext, offset, buffer, count, shift, !rawWrites(ctx));
}

int64_t bkxtnfile(dsmContext* ctx, bkExtentDesc* ext, bkAreaDesc*, int64_t blocks) {
  // No growth to make: rounding the file up would write blocks nobody
  // asked for, and a count below the file's end would pass for a short
  // extension that marks the database down.
  if (blocks < 0) return 0;
  const int shift = static_cast<int>(ext->blockShift);
  int perBuffer = BKXTN_BUFFER_SIZE >> shift;
  if (perBuffer == 0) bkFatalMsgn(ctx, kMsgBufferTooSmall, {BKXTN_BUFFER_SIZE, ext->blockSize});
  const uint8_t kind = ext->extentType & BKETYPE_KIND;
  const int64_t blockSize = int64_t{1} << shift;
  // The before-image log grows a cluster at a time while writers wait. A
  // write per 16 KiB made that thousands of system calls (with reliable
  // writes, thousands of waits for the disk); bulk growth hands the blocks
  // to the system in large writes and the one flush below makes them
  // durable before this returns, which is all that the caller relies on.
  const bool bulk = kind == BKETYPE_BI;
  const bool buffered = bulk || !rawWrites(ctx);

  std::unique_lock<std::mutex> hold(extBufferLatch);
  uint8_t* buf = extensionBuffer();
  if (!buf) bkFatalMsgn(ctx, kMsgBufferTooSmall, {BKXTN_BUFFER_SIZE, ext->blockSize});
  if (uint8_t* big = bulk ? bulkExtensionBuffer() : nullptr) {
    buf = big;
    perBuffer = static_cast<int>(BKXTN_BULK_SIZE >> shift);
  }

  int64_t end = ext->extlen + ext->extFirstOffset;
  const int64_t limit = bkxtnFileLimit(ctx, ext);
  // Weighed in blocks: a count from a damaged object block or note can be
  // too large for its bytes to fit 64 bits, and the few bytes its overflow
  // leaves would pass the limit and start a write without end.
  if (end > limit || blocks > (limit - end) >> shift) {
    hold.unlock();
    const int64_t wanted = blocks > (INT64_MAX - end) >> shift ? INT64_MAX : end + (blocks << shift);
    bkMsgn(ctx, kMsgSizeLimit, {ext->qpath, wanted});
    return 0;
  }

  // A file cut off inside a block is first filled to the block's end.
  if (const int64_t part = end & (blockSize - 1); part != 0) {
    const int fill = static_cast<int>(blockSize - part);
    std::memset(buf, 0, static_cast<size_t>(fill));
    if (xtnWrite(ctx, ext, end, buf, fill, 0, buffered) != fill) {
      const int err = errno;
      hold.unlock();
      if (kind != BKETYPE_AI) {
        bkSetAbnormalShutdown(ctx);
        bkMsgn(ctx, kMsgShortExtension, {ext->qpath, err});
      }
      return 0;
    }
    ext->extlen += fill;
    end += fill;
  }

  // The file's block count after the extension: a multiple of 16, except
  // one block for an empty file asked for one (a new log extent's header),
  // and never past the size limit (rounding up must not break a maximum
  // the extent was given).
  const int64_t first = end >> shift;
  int64_t total = first + blocks;
  if (!(first == 0 && blocks == 1)) {
    total = (total + BKXTN_ROUND_BLOCKS - 1) / BKXTN_ROUND_BLOCKS * BKXTN_ROUND_BLOCKS;
    total = std::max(first + blocks, std::min(total, limit >> shift));
  }
  const int64_t want = total - first;

  int64_t written = 0;
  int err = 0;
  while (written < want) {
    const int n = static_cast<int>(std::min<int64_t>(perBuffer, want - written));
    formatBlocks(buf, n, shift, kind, first + written);
    const int got = xtnWrite(ctx, ext, first + written, buf, n, shift, buffered);
    if (got > 0) {
      written += got;
      ext->extlen += static_cast<int64_t>(got) << shift;
    }
    if (got != n) {
      err = errno;
      break;
    }
  }
  ext->extEndOffset = ext->extlen + ext->extFirstOffset;
  hold.unlock();

  // The new blocks reach the disk before anybody records them: a crash
  // must not leave a log or an area claiming blocks that the file lost.
  if (written == want) {
    // A crash here loses whatever the system still held of them.
    bkCrashTry(ctx, "bkxtnfile", ext->qpath);
    iotbl* io = bkIOTableGet(ctx, ext, "bkxtnfile");
    const int fd = io ? (io->fd >= 0 ? io->fd : io->ufd) : -1;
    if (fd < 0 || bkioFunctions.sync(fd) != 0) {
      err = errno;
      bkMsgn(ctx, kMsgSyncFailed, {ext->qpath, err});
      written = -1;
    }
  }
  if (written != want) {
    if (kind != BKETYPE_AI) {
      bkSetAbnormalShutdown(ctx);
      if (written >= 0) bkMsgn(ctx, kMsgShortExtension, {ext->qpath, err});
    }
    return 0;
  }
  ++ext->extensions;
  return written;
}

int64_t bkxtn(dsmContext* ctx, bkAreaDesc* area, int64_t blocks) {
  if (!area) bkFatalMsgn(ctx, kMsgNoArea, {blocks});
  if (area->numExtents == 0) bkFatalMsgn(ctx, kMsgNoExtents, {area->areaNumber});
  bkExtentDesc* ext = lastExtent(area);
  if (ext->extentType & BKETYPE_FIXED) return 0;

  if (blocks == 0) {
    // An increment below the smallest is raised for this and later calls.
    if (ext->extIncrement < BKXTN_MIN_INCREMENT)
      ext->extIncrement = std::max(BKXTN_MIN_INCREMENT, area->clusterSize);
    blocks = ext->extIncrement;
  }

  const bool data = (ext->extentType & BKETYPE_KIND) == BKETYPE_DATA;
  int64_t limit = 0, threshold = 0;
  if (data) {
    limit = bkxtnAreaLimit(area);
    threshold = bkxtnAreaThreshold(area);
    // A count too large to add reaches the limit as it is.
    int64_t end = 0;
    if (__builtin_add_overflow(area->hiWaterBlock, blocks, &end)) end = INT64_MAX;
    // STANDIN: the context does not yet say whether crash recovery or the
    // restore command is running, so neither is taken to be: the threshold
    // refuses every extension past it (the stricter answer).
    if (end >= threshold && hasBeforeImageLog(ctx)) {
      area->extendWarned = BKXTN_REFUSED_THRESHOLD;
      bkSetAbnormalShutdown(ctx);
      bkFatalMsgn(ctx, kMsgAreaThreshold,
                  {area->areaNumber, ext->qpath, threshold, area->hiWaterBlock, blocks});
    }
    if (end >= limit) {
      area->extendWarned = BKXTN_REFUSED_LIMIT;
      bkSetAbnormalShutdown(ctx);
      bkFatalMsgn(ctx, kMsgAreaLimit, {area->areaNumber, ext->qpath, end, limit});
    }
  }

  const int64_t added = bkxtnfile(ctx, ext, area, blocks);

  if (data) {
    // Each warning is given once as the area fills: the 80 % one only
    // before the 90 % one, never again after it.
    const int64_t used = added + area->hiWaterBlock;
    if (used >= threshold - threshold / 10 - 1) {
      if (area->extendWarned < BKXTN_WARN_90) {
        area->extendWarned = BKXTN_WARN_90;
        bkMsgn(ctx, kMsgAreaFilling, {area->areaNumber, ext->qpath, 90, used});
      }
    } else if (used >= threshold - threshold / 5 - 1) {
      if (area->extendWarned < BKXTN_WARN_80) {
        area->extendWarned = BKXTN_WARN_80;
        bkMsgn(ctx, kMsgAreaFilling, {area->areaNumber, ext->qpath, 80, used});
      }
    }
  }
  return added;
}

int bkxtnProbe(dsmContext* ctx, bkAreaDesc* area, int64_t bytes) {
  if (!area || area->numExtents == 0) return 0;
  // The extents before the last keep their length when the log is cut.
  int64_t held = 0;
  bkExtentDesc* x = &area->extents[0];
  for (uint32_t seen = 1; seen < area->numExtents; ++seen) {
    held += x->extlen;
    x = bkxtnNextExtent(x);
  }
  if (x->extentType & BKETYPE_FIXED) return 0;
  const int64_t need = bytes - held;
  if (need <= 0) return 0;
  // As bkxtnfile writes them: whole blocks after the header, the file
  // rounded up to a multiple of 16 blocks short of its size limit.
  const int shift = static_cast<int>(x->blockShift);
  const int64_t block = int64_t{1} << shift;
  const int64_t limit = bkxtnFileLimit(ctx, x);
  const int64_t first = (x->extFirstOffset + block - 1) >> shift;
  const int64_t least = first + (need + block - 1) / block;
  if ((least << shift) > limit) return EFBIG;
  const int64_t rounded = (least + BKXTN_ROUND_BLOCKS - 1) / BKXTN_ROUND_BLOCKS * BKXTN_ROUND_BLOCKS;
  const int64_t end = std::max(least, std::min(rounded, limit >> shift)) << shift;
  // The process's own file-size limit, which a reservation that keeps the
  // file's length does not meet.
  if (struct rlimit rl {}; ::getrlimit(RLIMIT_FSIZE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
                           static_cast<uint64_t>(end) > rl.rlim_cur)
    return EFBIG;
  iotbl* io = bkIOTableGet(ctx, x, "bkxtnProbe");
  const int fd = io ? (io->fd >= 0 ? io->fd : io->ufd) : -1;
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || end <= st.st_size) return 0;
  // Reserved past the file's end and given back, its length never changed:
  // a crash between the two leaves at most blocks reserved past the end,
  // never log blocks nobody formatted.
  const off_t from = st.st_size, len = static_cast<off_t>(end - st.st_size);
  int err = 0;
  if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, from, len) != 0) err = errno;
  if (err == EOPNOTSUPP || err == ENOSYS) return 0;
  [[maybe_unused]] const int freed = ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from, len);
  return err;
}

}  // namespace dak
