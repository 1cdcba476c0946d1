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
#include <type_traits>

#include "engine/api/fma.h"
#include "engine/log/rlai.h"
#include "engine/log/rlbiopen.h"
#include "engine/log/rlbiwrite.h"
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

// Log blocks: the format version and where it sits (the before-image
// block header's and the after-image block header's version field; the
// transaction-log block's word 2).
constexpr int32_t kLogVersion = 7;
constexpr size_t kBiVersionAt = RLBH_VERSION;
constexpr size_t kAiVersionAt = offsetof(aiBlockHeader, aib_version);
constexpr size_t kTlVersionAt = 8;
constexpr size_t kAiStateAt = 120;
constexpr int32_t kAiState = 2;
static_assert(kBiVersionAt == 12 && kAiVersionAt == 12);

// Master block values of a new database.
constexpr uint16_t kLogBlockSize = 8192;
constexpr uint16_t kClusterUnits = 8;

// Every field of a block goes in through its format's record (the block
// header, the object block, the cluster and object lists, the master
// block): each field takes the width, the offset and the byte order its
// format header gives it, the same as the engine's own writers and
// readers of those blocks, with no second copy of a layout here.
template <typename T>
void store(uint8_t* at, const T& v) {
  static_assert(std::is_trivially_copyable_v<T>);
  std::memcpy(at, &v, sizeof v);
}
template <typename T>
T load(const uint8_t* at) {
  static_assert(std::is_trivially_copyable_v<T>);
  T v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

// The 32-bit form of a dbkey: itself when it fits in 31 bits.
int32_t small(int64_t dbkey) {
  return dbkey > INT32_MAX ? BK_DBKEY_LARGE : static_cast<int32_t>(dbkey);
}

// The master block's record (its block header is the caller's).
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
  store(b, mb);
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
  if ((flags & MVFMT_KEEP_TOTAL) && b == kObjectBlock) keptTotal = load<OBJBLK>(data).totalBlocks;
  std::memset(block, 0, static_cast<size_t>(blockSize));
  if (b == kAreaBlock && area == kSchemaArea && b <= r) masterBlock(block, blockSize, recbits, flags);
  // The header as the block holds it now (zero, or the master block's
  // first bytes), its fields set by name below.
  bkBlockHeader h = load<bkBlockHeader>(block);
  auto kind = [&h](uint8_t type, uint8_t chain, uint16_t incr) {
    h.bk_type = type;
    h.bk_frchn = chain;
    h.bk_incr = incr;
  };

  if (b > r) {
    kind(EMPTYBLK, NOCHN, 0);
  } else if (b == kAreaBlock) {
    kind(area == kSchemaArea ? MASTERBLK : AREABLK, NOCHN, 1);
  } else if (b == kObjectBlock) {
    kind(OBJECTBLK, NOCHN, 1);
    OBJBLK o{};
    o.totalBlocks = (flags & MVFMT_KEEP_TOTAL) ? keptTotal : extentBlocks;
    o.hiWaterBlock = r;
    if (type2) {
      o.chainFirst[FREECHN] = kFirstFree << recbits;
      o.numBlocksOnChain[FREECHN] = c - kFirstFree;
      o.chainLast[FREECHN] = (c - 1) << recbits;
      o.objectType = kAreaObjectType;
    }
    store(data, o);
  } else if (!type2) {
    // Type I: only the schema area reserves block 3, its sequence block.
    kind(SEQBLK, NOCHN, 1);
  } else if (b == kClusterList) {
    kind(OBJ_CLIST_BLK, NOCHN, 1);
    CLISTHDR list{};
    list.numClusters = 1;
    list.clusterStart = int64_t{1} << recbits;
    list.lastDbkey = c << recbits;
    store(data, list);
    store<DBKEY>(data + CLIST_ENTRIES_OFFSET, int64_t{1} << recbits);
  } else if (b == kBlockMap) {
    kind(BLOCK_MAP_BLK, NOCHN, 1);
  } else if (b == kClusterMap) {
    kind(CLUSTER_MAP_BLK, NOCHN, 1);
  } else if (b == kObjectList) {
    kind(OBJECT_LIST_BLK, NOCHN, 1);
    OBJLISTHDR list{};
    list.numObjects = 1;
    store(data, list);
    objListEntry own{};
    own.objDbkey = objectDbkey;
    own.objectType = kAreaObjectType;
    store(data + OBJLIST_SLOTS_OFFSET, own);
  } else {
    // The free chain of the first cluster, ended at its last block.
    kind(FREEBLK, FREECHN, 1);
    const int64_t next = b < c - 1 ? dbkey + (int64_t{1} << recbits) : 0;
    h.bkNextf = next;
    h.bk_nextf = small(next);
  }

  h.bk_dbkey = small(dbkey);
  if (type2) {
    h.bkDbkey = dbkey;
    h.objectType = kAreaObjectType;
    h.bkHeaderSize = hlen;
    if (b != kAreaBlock) h.bkObjDbkey = objectDbkey;
  }
  // A Type I block's header is the record's first 16 bytes.
  std::memcpy(block, &h, type2 ? BKHDR_TYPE2_SIZE : BKHDR_TYPE1_SIZE);
  if (type2) bkSetChecksum(block, blockSize);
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
        store(b + kTlVersionAt, kLogVersion);
      } else if (kind == DBMAI) {
        store(b + kAiVersionAt, kLogVersion);
        store(b + kAiStateAt, kAiState);
      } else {
        store(b + kBiVersionAt, kLogVersion);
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
