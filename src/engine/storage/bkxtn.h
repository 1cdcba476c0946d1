// Growing extent files and emptying log extents: the extension writer
// (`bkxtn`, `bkxtnfile`, `bkxtnwrite`) with its size limits and warnings,
// and the truncation of before-image and after-image extents to the block
// size the master block names (`bktrunc`).
//
// Growth always adds whole blocks at the end of an area's last extent. The
// block count asked is rounded up so that the file holds a multiple of 16
// blocks (an empty file asked for one block gets exactly one: the header
// block of a new log extent), and never past the extent's size limit. New
// blocks are formatted as their kind wants: data blocks empty, log blocks
// with their format version. Every write passes the crash point
// "bkxtnwrite" and goes through the extent's I/O table; the new blocks are
// flushed (crash point "bkxtnfile", the table's sync slot) before the
// extension returns, so nothing that the caller records about them can
// outlive them in a crash.
//
// Reliable writes take the synchronous descriptor, except in a before-image
// extent: its growth (a whole cluster while writers wait) goes out, with
// reliable writes or without, in writes of up to BKXTN_BULK_SIZE bytes
// through the buffered descriptor, made durable by that one flush.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dak {

struct dsmContext;
struct bkAreaDesc;
struct bkExtentDesc;

// The process-wide extension buffer, in bytes.
inline constexpr int BKXTN_BUFFER_SIZE = 16384;
// The buffer of a before-image extent's bulk growth, in bytes.
inline constexpr size_t BKXTN_BULK_SIZE = size_t{1} << 20;
// Smallest extension increment in blocks (below it, the area's cluster size
// or 64 is taken).
inline constexpr uint16_t BKXTN_MIN_INCREMENT = 64;
// An extended file holds a multiple of this many blocks.
inline constexpr int64_t BKXTN_ROUND_BLOCKS = 16;
// The format version written into every new log block.
inline constexpr uint32_t BKLOG_BLOCK_VERSION = 7;
inline constexpr int BKBI_VERSION_OFFSET = 12;  // before-image and after-image blocks
inline constexpr int BKTL_VERSION_OFFSET = 8;   // transaction-log blocks

// File-size limits in bytes of an extent without its own maximum.
inline constexpr int64_t BKXTN_LIMIT_LARGE = 0xfffffffc00;
inline constexpr int64_t BKXTN_LIMIT_SMALL = 0x80000000;

// Warning states of a data area (`extendWarned`).
inline constexpr uint8_t BKXTN_WARN_NONE = 0;
inline constexpr uint8_t BKXTN_WARN_80 = 1;
inline constexpr uint8_t BKXTN_WARN_90 = 2;
inline constexpr uint8_t BKXTN_REFUSED_LIMIT = 4;
inline constexpr uint8_t BKXTN_REFUSED_THRESHOLD = 8;

// Extends the area's last extent by `blocks` (0: the extent's increment);
// the blocks added, 0 when the last extent is fixed or the extension was
// refused. No area (13622), an area without extents (13623) and a data area
// reaching its size limit (13517, 13434) are fatal.
int64_t bkxtn(dsmContext* ctx, bkAreaDesc* area, int64_t blocks);

// Writes at least `blocks` new blocks at the end of `ext` (rounded as said
// above) and grows its size by what was written; the blocks added, or 0
// when the size limit refuses (10601) or a write or its flush fails.
// REQUIRES: the extent's block size and shift are set.
int64_t bkxtnfile(dsmContext* ctx, bkExtentDesc* ext, bkAreaDesc* area, int64_t blocks);

// One write of count << shift bytes at byte offset `offset` << shift of the
// extent, without retries: units of 1 << shift written, or -1 (errno set;
// ENOSPC when the write moved nothing without saying why).
int bkxtnwrite(dsmContext* ctx, bkExtentDesc* ext, int64_t offset, void* buffer, int count,
               int shift);

// Empties every extent of a before-image or after-image area and gives it
// the master block's block size for that kind: a fixed extent keeps its
// length, its header block takes the new size and a before-image extent
// gets an empty first block; a variable extent is cut to its header block.
// Failures are fatal. REQUIRES: the extents' current block sizes are set.
void bktrunc(dsmContext* ctx, int32_t area);
// Whether `size` is a block size bktrunc can give a log area: a power of
// two from 512 to 65536 bytes.
bool bkLogBlockSizeUsable(int64_t size);

// Whether the area can hold `bytes` of data blocks without an error once
// its variable extent grows: 0, or the errno its file gives (EFBIG past the
// file-size limit or the extent's maximum, ENOSPC on a full disk). The
// room is reserved past the file's end and given back at once; the file's
// length never changes. An area ending in a fixed extent, or a file system
// that cannot reserve, says 0 (but for the process's file-size limit).
int bkxtnProbe(dsmContext* ctx, bkAreaDesc* area, int64_t bytes);

// Frees the extension buffer (environment clean-up).
void bkxtnfree();

// The file-size limit of `ext` in bytes.
int64_t bkxtnFileLimit(dsmContext* ctx, const bkExtentDesc* ext);

// The blocks the area's last extent may still gain before bkxtnfile would
// refuse it for its size limit; 0 when that extent is fixed. `*last`, when
// asked, gets that extent (null for an area without extents).
int64_t bkxtnRoom(dsmContext* ctx, bkAreaDesc* area, bkExtentDesc** last);

// The data-area limits in blocks: the limit L and the threshold T = L - R.
int64_t bkxtnAreaLimit(const bkAreaDesc* area);
int64_t bkxtnAreaThreshold(const bkAreaDesc* area);

// Replaceable for tests, as the I/O table's functions are: how a file is cut
// to `bytes` (0 or -1 with errno set).
extern int (*bkxtnTruncateFile)(int fd, int64_t bytes);

}  // namespace dak
