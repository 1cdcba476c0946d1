// Formatting the extent files of a new database: `mvefmt` writes an extent
// file (its header block, then n blocks of its kind) in 64 KB batches
// through the file's I/O table, and `mvFormatBlock` lays out one data
// block of a new area, the first master block of the database included.
//
// Blocks after the header, by the header's extentType (words native order):
//   DBMBI  zero but the 32-bit format version 7 at byte 12
//   DBMAI  zero but the version 7 at byte 12 and the 32-bit value 2 at 120
//   DBMTL  zero but the version 7 at byte 8
//   DBMDB  mvFormatBlock, one block per dbkey from the first dbkey given,
//          advancing by 1 << record bits
// The data layouts (area block, object block, sequence block, the first
// cluster of a Type II area, empty blocks) are in this folder's README;
// every field is written through its format's record (blkhdr_format.h,
// objblk_format.h, objlist_format.h, mstrblk_format.h), in the order and
// at the offsets those headers give, the engine's own.
#pragma once

#include <cstdint>

namespace dak {

struct dsmContext;
struct EXTHDR;
struct mvFile;

// mvFormatBlock and mvefmt flags.
inline constexpr int MVFMT_RBCREATE = 0x400;    // master block closed, shmid -1
inline constexpr int MVFMT_KEEP_TOTAL = 0x1000;  // object block keeps its total

// Blocks written per batch: 64 KB of them.
inline constexpr int kMvefmtBatchBytes = 65536;

// Blocks of an area that its first cluster reserves (the highest block
// number that is not an empty block): 3 in area 6, 2 in other Type I
// areas, clusterSize - 1 in Type II areas.
int64_t mvReservedBlocks(int32_t area, uint16_t clusterSize);

// Fills `block` (blockSize bytes) as block `dbkey` of a new data extent of
// `area` (record bits `recbits`, cluster size `clusterSize`, 1 for Type I),
// whose extent holds `extentBlocks` blocks after its header. With
// MVFMT_KEEP_TOTAL the object block keeps the total found in `block`.
// The master block's feature bitmaps come from the feature table.
void mvFormatBlock(int32_t area, int64_t dbkey, uint16_t recbits, uint16_t clusterSize,
                   uint8_t* block, int32_t blockSize, int64_t extentBlocks, int flags);

// Formats the file `file` (path `path`): block 0 is `hdr` unchanged (its
// extentType decides the kind of the rest), then `n` blocks, written in
// batches of 65536 / blockSize blocks through the file's I/O table, each
// batch after the crash point "mvefmt"; each 8 MB written starts the
// file's write-back (bkioStartWriteback). `rawOffset` is not used. Returns
// the dbkey after the last formatted block, or -1 after a message (6748 no
// memory, 6750 the header write failed, 9423 a short write: the file is
// then deleted, unless it is a device).
int64_t mvefmt(dsmContext* ctx, mvFile* file, const char* path, const EXTHDR* hdr, int32_t area,
               int64_t firstDbkey, int64_t rawOffset, int64_t n, int32_t blockSize, int flags,
               uint16_t recbits, uint16_t clusterSize);

}  // namespace dak
