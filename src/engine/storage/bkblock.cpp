// Block addressing, read and write with their checks.
#include "engine/storage/bkblock.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "engine/env/dbexit.h"
#include "engine/storage/bkctx.h"
#include "engine/storage/bkdw.h"
#include "engine/storage/bkio.h"
#include "engine/storage/bkmsg.h"
#include "engine/storage/mstrblk_format.h"
#include "runtime/checksum.h"

namespace dak {

namespace {

constexpr int kMsgBufferChanged = 611;
constexpr int kMsgPastEnd = 612;
constexpr int kMsgBadDataBlock = 645;
constexpr int kMsgBiNegative = 761;
constexpr int kMsgNegativeIndex = 762;
constexpr int kMsgBadBiBlock = 1120;
constexpr int kMsgDbkeyMismatch = 1124;
constexpr int kMsgIndexBeyond = 2329;
constexpr int kMsgBadKind = 3643;
constexpr int kMsgBadAiBlock = 3644;
constexpr int kMsgShortWrite = 3645;
constexpr int kMsgDbkeyStill = 4229;
constexpr int kMsgBlockDbkey = 4230;
constexpr int kMsgReadFailed = 6071;
constexpr int kMsgWriteFailed = 6072;
constexpr int kMsgNoArea = 7113;
constexpr int kMsgDbkeyRetry = 9445;
constexpr int kMsgBlockLabel = 10560;
constexpr int kMsgBlockIndex = 10561;
constexpr int kMsgChecksum = 14410;
constexpr int kMsgChecksumRefused = 17252;
constexpr int kMsgEnciphered = 17253;

// bkWrite stamps this at byte 12 of a before-image block. It has to stay non-negative, because
// logBlockChecks takes a negative word there as the mark of an enciphered block.
constexpr uint32_t kLogBlockVersion = 7;

void sleepSeconds(int s) { ::sleep(static_cast<unsigned>(s)); }

struct Where {
  bkAreaDesc* area;
  bkExtentDesc* first;
};

// bkAreaFtblGet's answer, without its call: every block transfer asks it.
Where areaOf(dsmContext* ctx, int32_t area) {
  const dbcontext* e = bkDb(ctx);
  bkAreaDesc* d = bkAreaDescAt(e ? e->pbkAreas : nullptr, area);
  // An area without extents is refused like an unknown one, so callers may use extents[0] without
  // testing it.
  const int rc = !d ? BK_NO_SUCH_AREA : d->numExtents == 0 ? BK_NO_EXTENTS : 0;
  if (rc != 0) [[unlikely]] bkFatalMsgn(ctx, kMsgNoArea, {area, rc});
  return {d, &d->extents[0]};
}


int64_t blockIndexOf(dsmContext* ctx, const bktbl* buf, const bkAreaDesc* area) {
  // The low recbits bits of a data dbkey number a record within its block, and block numbering
  // starts at 1. With recbits 5, dbkey 32 gives index 0 and dbkey 96 gives index 2. Dbkey 0 gives
  // -1, which addressIn ends fatally.
  if (buf->bt_ftype == BKDATA) return (buf->bt_dbkey >> area->recbits) - 1;
  if (buf->bt_ftype < 0 || buf->bt_ftype > BKTL) bkFatalMsgn(ctx, kMsgBadKind, {buf->bt_ftype});
  return buf->bt_dbkey;
}

// The buffer may not have been given an extent yet when a message is built, so a missing path
// becomes an empty string.
const char* pathOf(const bktbl* buf) {
  return buf->bt_qftbl && buf->bt_qftbl->qpath ? buf->bt_qftbl->qpath : "";
}

// The label and index go out first because the last message ends the process. Since this never
// returns, the validators that return int can finish with a call to it.
[[noreturn]] void blockFatal(dsmContext* ctx, const bktbl* buf, int64_t index, const char* routine,
                             int number, MsgArgs args) {
  bkMsgn(ctx, kMsgBlockLabel, {routine, buf->bt_area, index, pathOf(buf)});
  // The buffer dump to the log comes with the buffer pool's dump routine.
  bkMsgn(ctx, kMsgBlockIndex, {index});
  bkFatalMsgn(ctx, number, args);
}

// The bytes are copied instead of read through a cast pointer, so the field needs no alignment.
// They are taken in the machine's own byte order.
int64_t native64(const uint8_t* p) {
  int64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

int32_t native32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

uint16_t native16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// What bkRead checks of a log block it brought in: its own number (a
// before-image block) and that it is not enciphered.
int logBlockChecks(dsmContext* ctx, bktbl* buf, int flags) {
  // A wrong block number is fatal here, so the enciphered answer below is only given for a
  // before-image block whose number was accepted.
  if (buf->bt_ftype == BKBI) bkBiBlockValidate(ctx, buf, buf->bt_dbkey, "bkRead");
  if (native32(buf->bt_pblk + 12) < 0 && !(flags & BKREAD_RAW)) {
    bkMsgn(ctx, kMsgEnciphered, {buf->bt_dbkey, buf->bt_area});
    return BKREAD_ENCIPHERED;
  }
  return 0;
}

}  // namespace

void (*bkWait)(int seconds) = sleepSeconds;

// bkWrite and bkRead ask the same question here, so checksums are verified under the same
// condition as they are stored. Changing it for one side only would make reads refuse good blocks.
bool bkAreaSummed(dsmContext* ctx, const bkAreaDesc* area) {
  const dbcontext* e = bkDb(ctx);
  return area->version > 1 && !(e && e->dbType == DBTYPE_TEMP);
}

uint16_t bkBlockSum(const uint8_t* block, int32_t blockSize) {
  return static_cast<uint16_t>(utcheckSum16(block, blockSize));
}

void bkSetChecksum(uint8_t* block, int32_t blockSize) {
  // The field is part of the summed bytes, so the old value must be zeroed before summing. If the
  // rest sums to 0x1234, 0xEDCC is stored and the 16-bit total wraps to 0. Any later change to the
  // block spoils this.
  std::memset(block + offsetof(bkBlockHeader, bkCheckSum), 0, 2);
  const uint16_t sum = static_cast<uint16_t>(-bkBlockSum(block, blockSize));
  std::memcpy(block + offsetof(bkBlockHeader, bkCheckSum), &sum, 2);
}

DBKEY bkBlockDbkey(const uint8_t* block, bool type2) {
  const int32_t small = native32(block);
  if (type2 && small < 0) return native64(block + offsetof(bkBlockHeader, bkDbkey));
  return small;
}

void bkSetBlockDbkey(uint8_t* block, DBKEY dbkey, bool type2) {
  // 2147483647 still fits the short field; 2147483648 puts the marker there, and only the 64-bit
  // field of a Type II block then holds the real value.
  const int32_t small = dbkey > INT32_MAX ? BK_DBKEY_LARGE : static_cast<int32_t>(dbkey);
  std::memcpy(block, &small, 4);
  if (type2) std::memcpy(block + offsetof(bkBlockHeader, bkDbkey), &dbkey, 8);
}

namespace {

// bkaddr in the buffer's area, already looked up.
void addressIn(dsmContext* ctx, bktbl* buf, bkAreaDesc* area) {
  int64_t index = blockIndexOf(ctx, buf, area);
  if (index < 0) bkFatalMsgn(ctx, kMsgNegativeIndex, {index});
  // The loop reduces index extent by extent, so the original is kept for the messages.
  const int64_t wanted = index;
  // Extents added to an open area sit in chunks linked from the slot
  // before them, not after the descriptor's own slots.
  bkExtentDesc* x = &area->extents[0];
  const bkExtentDesc* last = x;
  for (uint32_t i = 0; i < area->numExtents; ++i, x = bkxtnNextExtent(x)) {
    // With extents of 100 and 50 blocks, index 120 passes the first, becomes 20 and lands in the
    // second.
    const int64_t blocks = x->extlen >> x->blockShift;
    if (index < blocks) {
      buf->bt_qftbl = x;
      // extFirstOffset shifts the result past whatever precedes block 0 in the extent's file.
      // Index 20 with 8192-byte blocks and a first offset of 8192 gives byte 172032.
      buf->bt_offset = (index << x->blockShift) + x->extFirstOffset;
      return;
    }
    index -= blocks;
    // When the loop runs out, x has already stepped beyond the final extent, so the message takes
    // its path and size from this one.
    last = x;
  }
  bkMsgn(ctx, kMsgIndexBeyond, {wanted, last->qpath, last->extlen >> last->blockShift});
  bkFatalMsgn(ctx, kMsgPastEnd, {wanted});
}

}  // namespace

void bkaddr(dsmContext* ctx, bktbl* buf) { addressIn(ctx, buf, areaOf(ctx, buf->bt_area).area); }

// Nothing is transferred. The extent and offset set here are what a later bkWrite uses, and a
// block beyond the area's extents already ends fatally at this point.
void bkCreate(dsmContext* ctx, bktbl* buf) {
  if (buf->bt_ftype > BKTL || buf->bt_ftype < 0) bkFatalMsgn(ctx, kMsgBadKind, {buf->bt_ftype});
  bkaddr(ctx, buf);
}

int bkRead(dsmContext* ctx, bktbl* buf, int flags) {
  // Reading over a changed buffer would lose changes that have not reached the file.
  if (buf->bt_flags & BK_CHANGED) bkFatalMsgn(ctx, kMsgBufferChanged, {buf->bt_dbkey});
  Where w = areaOf(ctx, buf->bt_area);
  addressIn(ctx, buf, w.area);
  bkExtentDesc* x = buf->bt_qftbl;
  iotbl* io = bkIOTableGet(ctx, x, "bkRead");
  const int shift = static_cast<int>(x->blockShift);
  // bkioRead counts in blocks from the start of the file, so the first offset is included: byte
  // 172032 with shift 13 is block 21.
  const int64_t blockOffset = buf->bt_offset >> shift;
  auto readOnce = [&] {
    const int rc = bkioRead(ctx, io, &x->io, blockOffset, buf->bt_pblk, 1, shift, BKIO_BUFFERED);
    // A block that did not arrive whole after the retries is never used.
    if (rc != 1) bkFatalMsgn(ctx, kMsgReadFailed, {pathOf(buf), rc});
  };
  readOnce();
  dbshm* pub = bkPub(ctx);
  dbcontext* e = bkDb(ctx);
  int result = 0;
  if (buf->bt_ftype == BKDATA) {
    const bool type2 = bkAreaSummed(ctx, w.area);
    const int64_t index = (buf->bt_dbkey >> w.area->recbits) - 1;
    // The test is on the version and not on type2, because a Type II area of the temporary
    // database has no checked checksum but still uses the long dbkey form.
    DBKEY found = bkBlockDbkey(buf->bt_pblk, w.area->version > 1);
    if (found != buf->bt_dbkey && !(pub && pub->skipDbkeyCheck)) {
      bkMsgn(ctx, kMsgDbkeyRetry, {buf->bt_offset, pathOf(buf), found, buf->bt_dbkey, buf->bt_area});
      // The wait gives another process's write of the block time to end.
      // A single-user process or the private temporary database has no
      // such writer: the file holds what was read, so the reads follow at
      // once rather than holding a damaged database's fatal end for nine
      // seconds.
      const bool othersWrite = !(e && (e->singleUsr || e->dbType == DBTYPE_TEMP));
      // The read above counts as the first try, so up to nine more follow, with up to nine seconds
      // of waiting when other processes may write.
      for (int n = 1; n < BKREAD_DBKEY_TRIES && found != buf->bt_dbkey; ++n) {
        if (othersWrite) bkWait(1);
        readOnce();
        found = bkBlockDbkey(buf->bt_pblk, w.area->version > 1);
      }
      if (found != buf->bt_dbkey) {
        bkMsgn(ctx, kMsgDbkeyStill, {"bkRead"});
        // The shared state has to be set before blockFatal, which does not return.
        bkSetAbnormalShutdown(ctx);
        blockFatal(ctx, buf, index, "bkRead", kMsgDbkeyMismatch, {found, buf->bt_dbkey, buf->bt_area});
      }
    }
    // A mismatch gets this far only under skipDbkeyCheck, and such a block skips the checksum and
    // enciphering tests.
    if (found == buf->bt_dbkey) {
      const uint8_t type = buf->bt_pblk[offsetof(bkBlockHeader, bk_type)];
      if (type2) {
        const uint16_t sum = bkBlockSum(buf->bt_pblk, static_cast<int32_t>(w.area->blockSize));
        // The stored checksum is part of the sum, so an intact block gives 0 and no comparison
        // with the stored value is needed.
        if (sum != 0) {
          const uint16_t stored = native16(buf->bt_pblk + offsetof(bkBlockHeader, bkCheckSum));
          bkMsgn(ctx, kMsgChecksum, {buf->bt_dbkey, type, buf->bt_area, stored, sum});
          // A block that fails its checksum is shown only to the readers
          // that look at damage (repair, analysis, a backup without
          // recovery); anyone else would use it and write it back.
          if (!(e && e->readBadBlocks) && !(pub && pub->skipDbkeyCheck)) {
            bkMsgn(ctx, kMsgChecksumRefused, {buf->bt_dbkey, buf->bt_area});
            // This return comes before the read is counted, while an enciphered block is still
            // counted below.
            return BKREAD_BAD_CHECKSUM;
          }
        }
      }
      if ((type & BK_TYPE_ENCIPHERED) && buf->bt_dbkey != 0 && !(flags & BKREAD_RAW)) {
        bkMsgn(ctx, kMsgEnciphered, {buf->bt_dbkey, buf->bt_area});
        result = BKREAD_ENCIPHERED;
      }
    }
  } else if (buf->bt_ftype == BKBI || buf->bt_ftype == BKAI) {
    // A BKTL block matches neither branch and is returned unchecked.
    result = logBlockChecks(ctx, buf, flags);
  }
  ++x->blockReads;
  return result;
}

int bkReadRun(dsmContext* ctx, bktbl* buf, int count) {
  if (count < 2 || (buf->bt_ftype != BKBI && buf->bt_ftype != BKAI)) return 0;
  if (buf->bt_flags & BK_CHANGED) bkFatalMsgn(ctx, kMsgBufferChanged, {buf->bt_dbkey});
  areaOf(ctx, buf->bt_area);
  bkaddr(ctx, buf);
  bkExtentDesc* x = buf->bt_qftbl;
  const int shift = static_cast<int>(x->blockShift);
  // The run stays inside the extent: blocks past its end are another
  // extent's, or no file's.
  const int64_t index = (buf->bt_offset - x->extFirstOffset) >> shift;
  // With 64 blocks in the extent and index 60, a request for 8 is cut to 4. At index 63 only one
  // is left and the answer is 0.
  const int64_t left = (x->extlen >> shift) - index;
  if (left < count) count = static_cast<int>(left);
  if (count < 2) return 0;
  iotbl* io = bkIOTableGet(ctx, x, "bkRead");
  if (!io) return 0;
  const int got = bkioReadOnce(ctx, io, &x->io, buf->bt_offset >> shift, buf->bt_pblk, count, shift);
  // A partial transfer counts as none, so the caller never has to work out which blocks of the run
  // arrived.
  return got == count ? count : 0;
}

int bkReadRunBlock(dsmContext* ctx, bktbl* buf, int flags) {
  if (buf->bt_flags & BK_CHANGED) bkFatalMsgn(ctx, kMsgBufferChanged, {buf->bt_dbkey});
  areaOf(ctx, buf->bt_area);
  // The caller has moved bt_dbkey along the run, so the address is worked out again. The read is
  // then counted on the extent that holds this block.
  bkaddr(ctx, buf);
  const int result = logBlockChecks(ctx, buf, flags);
  ++buf->bt_qftbl->blockReads;
  return result;
}

int bkWrite(dsmContext* ctx, bktbl* buf, int flags) {
  Where w = areaOf(ctx, buf->bt_area);
  // An extent already set is trusted together with bt_offset. Whoever gives the buffer another
  // dbkey or area must call bkaddr or clear bt_qftbl, or the block goes to the old place.
  if (!buf->bt_qftbl) addressIn(ctx, buf, w.area);
  bkExtentDesc* x = buf->bt_qftbl;
  bkCrashTry(ctx, "bkWrite", x->qpath);
  iotbl* io = bkIOTableGet(ctx, x, "bkWrite");
  dbcontext* e = bkDb(ctx);
  dbshm* pub = bkPub(ctx);
  const int32_t blockSize = 1 << x->blockShift;
  const int64_t index = buf->bt_ftype == BKDATA ? (buf->bt_dbkey >> w.area->recbits) - 1 : buf->bt_dbkey;
  switch (buf->bt_ftype) {
    case BKDATA:
      // The check comes before the transfer, so an image carrying another block's dbkey ends the
      // process without overwriting anything on disk.
      bkDataBlockValidate(ctx, buf, index, "bkWrite");
      if (e && e->pmstrblk && e->pmstrblk->mb_encPolicyArea != 0 &&
          buf->bt_area != static_cast<int32_t>(e->pmstrblk->mb_encPolicyArea) &&
          buf->bt_area > DSMAREA_SCHEMA && !(flags & BKWRITE_PLAIN))
        bkMsgd(ctx, "%GbkWrite: failed to encrypt");  // enciphering is not built yet
      // This must stay the last change to the image before the write, since the checksum covers
      // the whole block.
      if (bkAreaSummed(ctx, w.area)) bkSetChecksum(buf->bt_pblk, blockSize);
      break;
    case BKAI:
      // The check reads bytes 16 to 19 and the number goes into bytes 0 to 7, so stamping does not
      // disturb what was checked.
      bkAiBlockValidate(ctx, buf, buf->bt_dbkey, blockSize);
      std::memcpy(buf->bt_pblk, &buf->bt_dbkey, 8);
      break;
    case BKBI: {
      // An image numbered 0 passes as not yet stamped. It then gets its own number, which the
      // check after the write expects to find.
      bkBiBlockValidate(ctx, buf, buf->bt_dbkey, "bkWrite");
      std::memcpy(buf->bt_pblk, &buf->bt_dbkey, 8);
      std::memcpy(buf->bt_pblk + 12, &kLogBlockVersion, 4);
      break;
    }
    case BKTL:
      break;
    default:
      bkFatalMsgn(ctx, kMsgBadKind, {buf->bt_ftype});
  }
  if (pub && pub->shutdownFlag == 2) dbExit(ctx, 0, 2);
  while (pub && (pub->quietState == 2 || pub->quietState == 6) && pub->shutdownFlag == 0) bkWait(1);
  // The flag alone does not select the unbuffered descriptor; raw I/O must also be on in the
  // shared state.
  const int mode = (flags & BKWRITE_SYNC) && pub && pub->raw ? BKIO_UNBUFFERED : BKIO_BUFFERED;
  const int shift = static_cast<int>(x->blockShift);
  // A data block's image is durable in the double-write file before its
  // write in place starts, so that a write the power cuts short is mended.
  if (buf->bt_ftype == BKDATA) bkdwProtect(ctx, buf);
  const int rc = bkioWrite(ctx, io, &x->io, buf->bt_offset >> shift, buf->bt_pblk, 1, shift, mode);
  // The double-write side learns the outcome before the tests below, which may not return.
  if (buf->bt_ftype == BKDATA) bkdwDone(ctx, rc == 1);
  if (rc < 0) bkFatalMsgn(ctx, kMsgWriteFailed, {x->qpath, rc});
  // One block was asked for, so any other count means the file may now hold only part of the
  // image. The shared state is marked before the process ends.
  if (rc != 1) {
    const int err = errno;
    bkSetAbnormalShutdown(ctx);
    bkFatalMsgn(ctx, kMsgShortWrite, {err});
  }
  // Checked again because the buffer's memory could have been changed during the transfer. The
  // block has been written by then, so a mismatch is fatal.
  if (buf->bt_ftype == BKDATA) bkDataBlockValidate(ctx, buf, index, "bkWrite");
  if (buf->bt_ftype == BKBI) bkBiBlockValidate(ctx, buf, buf->bt_dbkey, "bkWrite");
  ++x->blockWrites;
  return 0;
}

int bkDataBlockValidate(dsmContext* ctx, bktbl* buf, int64_t blockIndex, const char* routine) {
  // Dbkey 0 names no block to compare with, so it passes.
  if (buf->bt_dbkey == 0) return 0;
  bkAreaDesc* area = nullptr;
  bkAreaFtblGet(ctx, buf->bt_area, nullptr, &area);
  const DBKEY found = bkBlockDbkey(buf->bt_pblk, area && area->version > 1);
  if (found == buf->bt_dbkey) return 0;
  bkMsgn(ctx, kMsgBlockDbkey, {buf->bt_dbkey});
  blockFatal(ctx, buf, blockIndex, routine, kMsgBadDataBlock, {buf->bt_dbkey, found});
}

int bkBiBlockValidate(dsmContext* ctx, bktbl* buf, int64_t blockNumber, const char* routine) {
  if (buf->bt_dbkey < 0) bkFatalMsgn(ctx, kMsgBiNegative, {buf->bt_dbkey});
  const int64_t kept = native64(buf->bt_pblk);
  // For block 5, a kept number of 0 or 5 passes and 6 is fatal.
  if (kept == 0 || kept == blockNumber) return 0;
  bkMsgn(ctx, kMsgBlockDbkey, {blockNumber});
  blockFatal(ctx, buf, blockNumber, routine, kMsgBadBiBlock, {kept, blockNumber, buf->bt_area});
}

int bkAiBlockValidate(dsmContext* ctx, bktbl* buf, int64_t blockNumber, int32_t blockSize) {
  const uint16_t hlen = native16(buf->bt_pblk + 16);
  const uint16_t used = native16(buf->bt_pblk + 18);
  // Each failed test sets its own bit, so one message reports them all. Block 3 with a header
  // length of 128 and 100 bytes used fails the length test (2) and the used test (4), and reports
  // 6.
  int bits = 0;
  if (blockNumber == 0) {
    if (hlen != 128) bits |= 1;
  } else if (hlen != 0 && hlen != 24) {
    bits |= 2;
  }
  // The used count includes the header, so it lies between the header length and the block size,
  // both allowed.
  if (used > blockSize || used < hlen) bits |= 4;
  if (bits == 0) return 0;
  bkSetAbnormalShutdown(ctx);
  bkFatalMsgn(ctx, kMsgBadAiBlock, {blockNumber, bits, reinterpret_cast<uintptr_t>(buf->bt_pblk)});
}

}  // namespace dak
