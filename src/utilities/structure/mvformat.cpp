// Formatting a new extent file: the header block, then its blocks in 64 KB
// batches. Log extents repeat one block image; data extents get each block
// laid out by mvFormatBlock, which also writes the database's first master
// block (block 1 of the schema area).
#include "utilities/structure/mvformat.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "engine/api/fma.h"
#include "engine/log/rlbiopen.h"
#include "engine/storage/bkblock.h"
#include "engine/storage/bkio.h"
#include "engine/storage/blkhdr_format.h"
#include "engine/storage/exthdr_format.h"
#include "engine/storage/mstrblk_format.h"
#include "engine/storage/objblk_format.h"
#include "engine/storage/objlist_format.h"
#include "runtime/msg/msg.h"
#include "runtime/timer.h"
#include "utilities/structure/mvfile.h"

namespace dak {

namespace {

constexpr int kMsgNoMemory = 6748;
constexpr int kMsgHeaderWrite = 6750;
constexpr int kMsgShortWrite = 9423;
constexpr int kMsgFormatInterrupted = 17956;  // "The formatting of %s was interrupted ..."
constexpr int64_t kWritebackBytes = int64_t{8} << 20;  // write-back started each 8 MB

constexpr int32_t kSchemaArea = 6;
constexpr int64_t kAreaBlock = 1;
constexpr int64_t kObjectBlock = 2;
constexpr int64_t kSequenceBlock = 3;
// The first cluster of a Type II area: blocks 3 to 6, then free blocks.
constexpr int64_t kClusterList = 3;
constexpr int64_t kBlockMap = 4;
constexpr int64_t kClusterMap = 5;
constexpr int64_t kObjectList = 6;
constexpr int64_t kFirstFree = 7;
constexpr uint16_t kAreaObjectType = 8;  // objectType of the area's own blocks

// Log blocks: the format version and where it sits.
constexpr uint32_t kLogVersion = 7;
constexpr size_t kBiVersionAt = 12;
constexpr size_t kTlVersionAt = 8;
constexpr size_t kAiStateAt = 120;
constexpr uint32_t kAiState = 2;

// Master block values of a new database.
constexpr uint16_t kLogBlockSize = 8192;
constexpr uint16_t kClusterUnits = 8;

// Offsets in the object data of the first cluster's blocks.
constexpr size_t kObjFreeFirst = 0x08;    // chainFirst[FREECHN]
constexpr size_t kObjFreeLast = 0x2c;     // chainLast[FREECHN]
constexpr size_t kObjType = 0x46;         // objectType
constexpr size_t kObjTotal = 0x60;        // totalBlocks
constexpr size_t kObjHiWater = 0x68;      // hiWaterBlock
constexpr size_t kObjFreeCount = 0x70;    // numBlocksOnChain[FREECHN]
static_assert(offsetof(OBJBLK, chainFirst) == kObjFreeFirst);
static_assert(offsetof(OBJBLK, chainLast) + 0 == kObjFreeLast);
static_assert(offsetof(OBJBLK, objectType) == kObjType);
static_assert(offsetof(OBJBLK, totalBlocks) == kObjTotal);
static_assert(offsetof(OBJBLK, hiWaterBlock) == kObjHiWater);
static_assert(offsetof(OBJBLK, numBlocksOnChain) == kObjFreeCount);
constexpr size_t kListCount = 0x10;   // cluster and object lists: entries
constexpr size_t kClistStart = 0x14;  // cluster list: first cluster's start
constexpr size_t kClistLast = 0x1c;   // cluster list: end of the last cluster
constexpr size_t kClistEntry = 0x24;  // cluster list: first entry
constexpr size_t kOlistEntry = 0x1c;  // object list: the area's object block
constexpr size_t kOlistType = 0x24;   // object list: its object type

void put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void put64(uint8_t* p, int64_t v) { std::memcpy(p, &v, 8); }
int64_t get64(const uint8_t* p) {
  int64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The 32-bit form of a dbkey: itself when it fits in 31 bits.
uint32_t small(int64_t dbkey) {
  return dbkey > INT32_MAX ? static_cast<uint32_t>(BK_DBKEY_LARGE) : static_cast<uint32_t>(dbkey);
}

void header(uint8_t* b, uint8_t type, uint8_t chain, uint16_t incr) {
  b[offsetof(bkBlockHeader, bk_type)] = type;
  b[offsetof(bkBlockHeader, bk_frchn)] = chain;
  put16(b + offsetof(bkBlockHeader, bk_incr), incr);
}

void masterBlock(uint8_t* b, int32_t blockSize, uint16_t recbits, int flags) {
  MSTRBLK mb{};
  static_assert(sizeof mb <= 1024);
  mb.mb_dbvers = static_cast<uint16_t>(blockSize + DBVERSION);
  mb.mb_dbMinorVers = 0;
  uint64_t enabled = 0, active = 0;
  if (fmaFeatureGetFBM(nullptr, FMA_FBM_NEW_ENABLED, int(sizeof enabled), &enabled,
                       FMA_FBM_NEW_ACTIVE, int(sizeof active), &active, 0) == 0) {
    mb.mb_fmaDBEnabled = enabled;
    mb.mb_fmaDBContent = active;
    mb.mb_fmaEnabledCRC = static_cast<uint16_t>(fmaGetFeatureBitMapCRC(nullptr, enabled));
    mb.mb_fmaContentCRC = static_cast<uint16_t>(fmaGetFeatureBitMapCRC(nullptr, active));
  }
  if (flags & MVFMT_RBCREATE) {
    mb.mb_dbstate = DBCLOSED;
    mb.mb_shmid = -1;
  } else {
    mb.mb_dbstate = DBVOID;
  }
  // Unfinished from its first write on: create and rbcreate clear the mark
  // at their close, and a run ended before then (its files formatted, its
  // schema rows not yet written, or a power loss that kept the blocks
  // formatted and lost the rows) leaves a database every later open
  // refuses (17586), not one whose missing rows an open would walk into.
  mb.mb_flags = MBF_NOINTEG;
  mb.mb_bistate = BITRUNC;
  mb.mb_seqblk = static_cast<uint32_t>(kSequenceBlock << recbits);
  mb.mb_biblksize = kLogBlockSize;
  mb.mb_aiblksize = kLogBlockSize;
  mb.mb_rlclsize = kClusterUnits;
  std::memcpy(b, &mb, sizeof mb);
  header(b, MASTERBLK, NOCHN, 1);
}

}  // namespace

int64_t mvReservedBlocks(int32_t area, uint16_t clusterSize) {
  if (clusterSize > 1) return int64_t{clusterSize} - 1;
  return area == kSchemaArea ? kSequenceBlock : kObjectBlock;
}

void mvFormatBlock(int32_t area, int64_t dbkey, uint16_t recbits, uint16_t clusterSize,
                   uint8_t* block, int32_t blockSize, int64_t extentBlocks, int flags) {
  const bool type2 = clusterSize > 1;
  const int64_t c = type2 ? clusterSize : 1;
  const int64_t b = dbkey >> recbits;
  const int64_t r = mvReservedBlocks(area, clusterSize);
  const int64_t objectDbkey = kObjectBlock << recbits;
  // The header length of a Type II block: 80 closes a cluster, 76 opens one.
  const uint16_t hlen = !type2                ? uint16_t(BKHDR_TYPE1_SIZE)
                        : (b + 1) % c == 0    ? BKHDR_SIZE_CLLAST
                        : b % c == 0          ? BKHDR_SIZE_CLFIRST
                                              : BKHDR_SIZE_PLAIN;
  uint8_t* data = block + hlen;  // the object data
  int64_t keptTotal = 0;
  if ((flags & MVFMT_KEEP_TOTAL) && b == kObjectBlock) keptTotal = get64(data + kObjTotal);
  std::memset(block, 0, static_cast<size_t>(blockSize));

  if (b > r) {
    header(block, EMPTYBLK, NOCHN, 0);
  } else if (b == kAreaBlock && area == kSchemaArea) {
    masterBlock(block, blockSize, recbits, flags);
  } else if (b == kAreaBlock) {
    header(block, AREABLK, NOCHN, 1);
  } else if (b == kObjectBlock) {
    header(block, OBJECTBLK, NOCHN, 1);
    put64(data + kObjTotal, (flags & MVFMT_KEEP_TOTAL) ? keptTotal : extentBlocks);
    put64(data + kObjHiWater, r);
    if (type2) {
      put64(data + kObjFreeFirst, kFirstFree << recbits);
      put64(data + kObjFreeCount, c - kFirstFree);
      put64(data + kObjFreeLast, (c - 1) << recbits);
      put16(data + kObjType, kAreaObjectType);
    }
  } else if (!type2) {
    // Type I: only the schema area reserves block 3, its sequence block.
    header(block, SEQBLK, NOCHN, 1);
  } else if (b == kClusterList) {
    header(block, OBJ_CLIST_BLK, NOCHN, 1);
    put32(data + kListCount, 1);
    put64(data + kClistStart, int64_t{1} << recbits);
    put64(data + kClistEntry, int64_t{1} << recbits);
    put64(data + kClistLast, c << recbits);
  } else if (b == kBlockMap) {
    header(block, BLOCK_MAP_BLK, NOCHN, 1);
  } else if (b == kClusterMap) {
    header(block, CLUSTER_MAP_BLK, NOCHN, 1);
  } else if (b == kObjectList) {
    header(block, OBJECT_LIST_BLK, NOCHN, 1);
    put32(data + kListCount, 1);
    put32(data + kOlistType, kAreaObjectType);
    put64(data + kOlistEntry, objectDbkey);
  } else {
    // The free chain of the first cluster, ended at its last block.
    header(block, FREEBLK, FREECHN, 1);
    const int64_t next = b < c - 1 ? dbkey + (int64_t{1} << recbits) : 0;
    put64(block + offsetof(bkBlockHeader, bkNextf), next);
    put32(block + offsetof(bkBlockHeader, bk_nextf), small(next));
  }

  put32(block, small(dbkey));
  if (!type2) return;
  put64(block + offsetof(bkBlockHeader, bkDbkey), dbkey);
  put16(block + offsetof(bkBlockHeader, objectType), kAreaObjectType);
  put16(block + offsetof(bkBlockHeader, bkHeaderSize), hlen);
  if (b != kAreaBlock) put64(block + offsetof(bkBlockHeader, bkObjDbkey), objectDbkey);
  bkSetChecksum(block, blockSize);
}

int64_t mvefmt(dsmContext* ctx, mvFile* file, const char* path, const EXTHDR* hdr, int32_t area,
               int64_t firstDbkey, int64_t /*rawOffset*/, int64_t n, int32_t blockSize, int flags,
               uint16_t recbits, uint16_t clusterSize) {
  if (file == nullptr || file->io == nullptr || hdr == nullptr || blockSize <= 0 ||
      blockSize > kMvefmtBatchBytes || n < 0)
    return -1;
  const char* name = path ? path : file->path;
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kMvefmtBatchBytes]);
  if (!buf) {
    msgn(kMsgNoMemory);
    return -1;
  }
  int shift = 0;
  while ((1 << shift) < blockSize) ++shift;
  file->blockShift = shift;
  bkIoCounters counters{};

  // Block 0: the header template, the rest of the block zero.
  std::memset(buf.get(), 0, static_cast<size_t>(blockSize));
  std::memcpy(buf.get(), hdr, sizeof *hdr);
  bkCrashTry(ctx, "mvefmt", name);
  if (bkioWrite(ctx, file->io, &counters, 0, buf.get(), 1, shift, BKIO_BUFFERED) != 1) {
    msgn(kMsgHeaderWrite, {name, errno});
    return -1;
  }

  const int perBatch = kMvefmtBatchBytes / blockSize;
  std::memset(buf.get(), 0, kMvefmtBatchBytes);
  const uint16_t kind = hdr->extentType;
  if (kind != DBMDB) {
    // Log blocks are all alike: lay them out once.
    for (int i = 0; i < perBatch; ++i) {
      uint8_t* b = buf.get() + size_t(i) * size_t(blockSize);
      if (kind == DBMTL) {
        put32(b + kTlVersionAt, kLogVersion);
      } else {
        put32(b + kBiVersionAt, kLogVersion);
        if (kind == DBMAI) put32(b + kAiStateAt, kAiState);
      }
    }
  }
  int64_t dbkey = firstDbkey;
  const int64_t writebackEvery = kWritebackBytes / blockSize;
  for (int64_t written = 0; written < n;) {
    // An interrupt stops the run between two batches: the caller's failure
    // road takes back every file the run made, this one too.
    if (utStopRequested()) {
      msgn(kMsgFormatInterrupted, {name});
      return -1;
    }
    const int count = static_cast<int>(std::min<int64_t>(perBatch, n - written));
    for (int i = 0; i < count; ++i, dbkey += int64_t{1} << recbits)
      if (kind == DBMDB)
        mvFormatBlock(area, dbkey, recbits, clusterSize, buf.get() + size_t(i) * size_t(blockSize),
                      blockSize, n, flags);
    bkCrashTry(ctx, "mvefmt", name);
    const int got = bkioWrite(ctx, file->io, &counters, 1 + written, buf.get(), count, shift,
                              BKIO_BUFFERED);
    if (got != count) {
      msgn(kMsgShortWrite, {name, static_cast<long long>(written + std::max(got, 0))});
      // A device given for the extent stays: its node is the system's.
      struct stat st {};
      if (::lstat(name, &st) == 0 && S_ISREG(st.st_mode)) ::unlink(name);
      return -1;
    }
    written += count;
    // Keep the disk busy while the rest is formatted: left to the final
    // flush, a large extent's write-back would start only then.
    if (written % writebackEvery < count) bkioStartWriteback(file->io);
  }
  return dbkey;
}

}  // namespace dak
