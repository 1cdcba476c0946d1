// The end of a create's read of a structure description: every extent of
// the new database made and formatted, before-image extents first, then
// the schema area's, then the others (the order the reader left them in).
// A data area's later extents add their blocks to the total that the
// area's object block (block 2 of its first extent) records.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "engine/storage/bkblock.h"
#include "engine/storage/bkio.h"
#include "engine/storage/bkspace.h"
#include "engine/storage/blkhdr_format.h"
#include "engine/storage/exthdr_format.h"
#include "engine/storage/objblk_format.h"
#include "runtime/msg/msg.h"
#include "utilities/structure/mvfile.h"
#include "utilities/structure/mvformat.h"
#include "utilities/structure/stfile.h"

namespace dak {

namespace {

constexpr int kMsgCannotOpen = 1295;
constexpr int kMsgObjectRead = 6854;
constexpr int kMsgObjectWrite = 6855;
constexpr int kMsgRemoved = 8374;
constexpr int kMsgNotFlushed = 17031;
constexpr int kMsgListing = 13672;         // the listing's heading
constexpr int kMsgListingColumns = 13673;  // its column names

constexpr int64_t kVariableDataBytes = 32768;
constexpr int64_t kVariableBiBytes = 32768;
constexpr int64_t kVariableLogBytes = 131072;  // after-image and transaction log
constexpr int64_t kObjectBlock = 2;

uint16_t extentTypeOf(const mvStExtent& e) {
  switch (e.flags & MVST_KIND_MASK) {
    case MVST_KIND_DATA: return DBMDB;
    case MVST_KIND_BI: return DBMBI;
    case MVST_KIND_TL: return DBMTL;
    default: return DBMAI;
  }
}

uint16_t clusterOf(const mvStExtent& e) {
  return e.clusterSize == kMvStUnset || e.clusterSize == 0 ? 1 : e.clusterSize;
}

uint16_t recbitsOf(const mvStExtent& e) {
  return (e.flags & MVST_KIND_MASK) != MVST_KIND_DATA || e.recordBits == kMvStUnset
             ? 0
             : e.recordBits;
}

// Adds `blocks` to the total of the area's object block, in the area's
// first extent `first`: 0 or -1 after 6854 / 6855.
int addToAreaTotal(dsmContext* ctx, const mvStExtent& first, const mvStExtent& ext,
                   int64_t blocks, int32_t blockSize) {
  mvFile* f = mvOpenFile(ctx, first.path, MVFILE_WRITE);
  std::vector<uint8_t> block(static_cast<size_t>(blockSize));
  int shift = 0;
  while ((1 << shift) < blockSize) ++shift;
  bkIoCounters counters{};
  if (f == nullptr ||
      bkioRead(ctx, f->io, &counters, kObjectBlock, block.data(), 1, shift, BKIO_BUFFERED) != 1) {
    msgn(kMsgObjectRead, {first.path});
    mvCloseFile(ctx, &f);
    return -1;
  }
  // The block read as the engine reads an area's block 2 from its file:
  // an object block whose header leaves room for the body, the body in
  // the current layout; its total changed through the body's record.
  const bool type2 = clusterOf(ext) > 1;
  const int32_t at = bkObjectBlockBodyRead(ctx, block.data(), blockSize, type2);
  if (at < 0) {
    msgn(kMsgObjectRead, {first.path});
    mvCloseFile(ctx, &f);
    return -1;
  }
  OBJBLK body{};
  std::memcpy(&body, block.data() + at, sizeof body);
  body.totalBlocks += blocks;
  std::memcpy(block.data() + at, &body, sizeof body);
  if (type2) bkSetChecksum(block.data(), blockSize);
  const int rc =
      bkioWrite(ctx, f->io, &counters, kObjectBlock, block.data(), 1, shift, BKIO_BUFFERED);
  mvCloseFile(ctx, &f);
  if (rc != 1) {
    msgn(kMsgObjectWrite, {first.path});
    return -1;
  }
  return 0;
}

// Extent `failed` of `list` could not be made or flushed; `last` is the
// last extent this run touched. A before-image extent or the schema area's
// first is vital: every file the run made goes (8374) and 0 is returned.
// Otherwise the extents before `failed` count as made.
int failRun(mvStExtent* list, int failed, int last) {
  const mvStExtent& e = list[failed];
  const bool vital =
      (e.flags & MVST_KIND_MASK) == MVST_KIND_BI ||
      ((e.flags & MVST_KIND_MASK) == MVST_KIND_DATA && e.areaNumber == 6 && e.extentNumber == 1);
  if (!vital) return failed;
  // Only the files this run made go; a device or file that was there stays.
  for (int j = 0; j <= last; ++j)
    if (list[j].flags & MVST_CREATE) ::unlink(list[j].path);
  msgn(kMsgRemoved);
  return 0;
}

// The verbose listing of a create: a line per extent, its blocks, area and
// path before it is made, ended by the time the run has taken once it is
// formatted.
class ExtentListing {
 public:
  explicit ExtentListing(bool on) : on_(on), start_(std::chrono::steady_clock::now()) {
    if (!on_) return;
    msgn(kMsgListing);
    msgn(kMsgListingColumns);
  }
  void begin(const mvStExtent& e, int64_t blocks) const {
    if (!on_) return;
    char line[2 * kMvStPathMax];
    std::snprintf(line, sizeof line, "%7lld %24s %s", static_cast<long long>(blocks), e.areaName,
                  e.path);
    msgd("%s%M", {line});
  }
  void end() const {
    if (!on_) return;
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::steady_clock::now() - start_)
                       .count();
    char clock[32];
    std::snprintf(clock, sizeof clock, "%2.2lld:%2.2lld:%2.2lld", static_cast<long long>(s / 3600),
                  static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
    msgd("%s", {clock});
  }

 private:
  bool on_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

int64_t mvExtentFormatBlocks(const mvStExtent* e, uint32_t blockSize) {
  if (e == nullptr || blockSize == 0) return 0;
  if (e->flags & MVST_FIXED) return int64_t{e->size} * 1024 / blockSize - 1;
  switch (e->flags & MVST_KIND_MASK) {
    case MVST_KIND_DATA: {
      int64_t n = std::max<int64_t>(kVariableDataBytes / blockSize, clusterOf(*e));
      return (n + 15) / 16 * 16 - 1;
    }
    case MVST_KIND_BI: return kVariableBiBytes / blockSize - 1;
    default: return kVariableLogBytes / blockSize - 1;
  }
}

int mvFormatExtentList(dsmContext* ctx, mvStExtent* list, int count, uint64_t* nextDbkey,
                       EXTHDR* hdr, int mode) {
  if (list == nullptr || hdr == nullptr) return 0;
  const int32_t blockSize = hdr->dbVersion & 0xfe00;
  const int flags = (mode & MVRD_RBCREATE) ? MVFMT_RBCREATE : 0;
  int64_t dbkey = nextDbkey ? int64_t(*nextDbkey) : 0;
  // Where each data area's next extent begins: the list keeps the file's
  // order, so another area's extents may lie between two of one area, and
  // the dbkey the last extent formatted ended at is not this area's.
  std::map<uint32_t, int64_t> areaNext;
  int done = 0;
  const ExtentListing listing(mvstSettings.verbose != 0);
  for (int i = 0; i < count; ++i) {
    mvStExtent& e = list[i];
    hdr->extentType = extentTypeOf(e);
    const int64_t n = mvExtentFormatBlocks(&e, uint32_t(blockSize));
    listing.begin(e, n + 1);
    mvFile* f = (e.flags & MVST_CREATE) ? mvCreateFile(ctx, e.path, MVFILE_WRITE)
                                        : mvOpenFile(ctx, e.path, MVFILE_WRITE);
    int64_t next = -1;
    if (f == nullptr) {
      // mvCreateFile has reported its failure. A file made at the name
      // since the reader found it absent is another run's, a symbolic link
      // there (ELOOP; the reader took one to nothing for an absent file)
      // someone else's: neither is this run's to remove.
      if (!(e.flags & MVST_CREATE))
        msgn(kMsgCannotOpen, {e.path, errno});
      else if (errno == EEXIST || errno == ELOOP)
        e.flags &= ~MVST_CREATE;
    } else {
      const uint16_t rb = recbitsOf(e);
      const bool data = (e.flags & MVST_KIND_MASK) == MVST_KIND_DATA;
      if (e.extentNumber <= 1) {
        dbkey = int64_t{1} << rb;
      } else if (const auto at = areaNext.find(e.areaNumber); data && at != areaNext.end()) {
        dbkey = at->second;
      }
      next = mvefmt(ctx, f, e.path, hdr, int32_t(e.areaNumber), dbkey, e.offset, n, blockSize,
                    flags, rb, clusterOf(e));
      // The system writes this extent back while the next is formatted.
      if (next >= 0) bkioStartWriteback(f->io);
      mvCloseFile(ctx, &f);
    }
    if (next >= 0 && e.extentNumber > 1 && (e.flags & MVST_KIND_MASK) == MVST_KIND_DATA) {
      // The area's first extent precedes it in the list.
      const mvStExtent* first = nullptr;
      for (int j = 0; j < i && first == nullptr; ++j)
        if (list[j].areaNumber == e.areaNumber && list[j].extentNumber == 1 &&
            (list[j].flags & MVST_KIND_MASK) == MVST_KIND_DATA)
          first = &list[j];
      if (first == nullptr || addToAreaTotal(ctx, *first, e, n, blockSize) != 0) next = -1;
    }
    if (next >= 0) listing.end();
    if (next < 0) return failRun(list, i, i);
    if ((e.flags & MVST_KIND_MASK) == MVST_KIND_DATA) areaNext[e.areaNumber] = next;
    dbkey = next;
    ++done;
  }
  // The database will name every extent: each is on disk before then. The
  // flushes come after all the writes, whose write-back has been started
  // as each extent was done, so that no flush holds up the next extent's
  // formatting.
  for (int i = 0; i < done; ++i) {
    mvStExtent& e = list[i];
    mvFile* f = mvOpenFile(ctx, e.path, MVFILE_WRITE);
    bool synced = false;
    if (f == nullptr) {
      msgn(kMsgCannotOpen, {e.path, errno});
    } else {
      bkCrashTry(ctx, "mvFormatExtentList", e.path);
      synced = bkioSyncTable(f->io) == 0;
      if (!synced) msgn(kMsgNotFlushed, {e.path, errno});
      mvCloseFile(ctx, &f);
    }
    if (!synced) return failRun(list, i, done - 1);
  }
  if (nextDbkey) *nextDbkey = uint64_t(dbkey);
  return done;
}

}  // namespace dak
