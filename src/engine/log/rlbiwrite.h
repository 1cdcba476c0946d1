// The before-image log's append side: framing a note into the current
// block, continuing it across blocks, and the note counters that the
// write-ahead rule rests on.
//
// BI block header (native order):
// OFFSET SIZE MEANING
//    0    8  block number
//    8    4  counter of the cluster the block was written in
//   12    4  format version (7)
//   16    2  header size: offset of the first note byte (24, or 128 in a
//            cluster's first block)
//   18    2  used bytes: offset just after the last note byte
//   20    4  not set by the writer (zero)
// A note that does not fit the rest of its block continues at offset 24 of
// the next one; a block holding a continued note is full to its end.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/log/rltxe.h"

namespace dak {

struct dsmContext;

inline constexpr int32_t RLBI_HDR = 24;
inline constexpr int32_t RLBI_CLHDR = 128;
inline constexpr int32_t RLBI_VERSION = 7;
inline constexpr int32_t RLBI_CLUSED0 = RLBI_CLHDR - RLBI_HDR;  // a fresh cluster's used bytes

// The before-image control's writer fields.
struct bictl {
  int32_t blockSize;     // BI block size in bytes
  int32_t clusterBlocks; // blocks per cluster
  uint64_t rlcurr;       // first block of the current cluster
  int32_t rlclused;      // bytes used in the current cluster
  int32_t rlcap;         // usable bytes per cluster
  uint64_t curBlk;       // current block
  int32_t curOfst;       // write offset in it
  uint64_t nxtBlk;       // block of the note written last
  int32_t nxtOfst;       // offset just after it
  uint64_t lastblk;      // the same note's block
  int32_t lastOfst;      // and the offset of its last byte
  uint64_t PrevBlk;      // the block before the current one
  int32_t rlctr;         // counter of the current cluster
  uint64_t depend;       // note counter: +1 per note, +2 per block switch
  uint64_t written;      // highest counter known to be on disk
  std::vector<uint8_t> store;  // the blocks, block n at (n - 1) * blockSize
  rlTXEState txe{};      // the transaction-end lock
  bictl(const bictl&) = delete;
  bictl& operator=(const bictl&) = delete;
  bictl() = default;
};

// The context's before-image control, null without a BI log.
bictl* rlBiCtl(dsmContext* ctx);
// Starts an empty log of one cluster at block 1 with cluster counter 1.
int rlBiOpenMemory(dsmContext* ctx, int32_t blockSize, int32_t clusterBlocks);
void rlBiCloseMemory(dsmContext* ctx);
// Block n of the log, null when it is not in the log.
const uint8_t* rlBiBlock(dsmContext* ctx, uint64_t block);

// Frames and appends one note (header and type fields, then `dlen` bytes
// of data); the note counter it got. Records the position as the user's
// last note and, for a note with "L", its last chained note.
uint64_t rlwrite(dsmContext* ctx, const uint8_t* note, uint32_t dlen, const uint8_t* data);

// A backward reading position: the byte just after the next note to read.
struct rlBiCursor {
  uint64_t block;
  int32_t offset;
};
// The cursor at the end of the log.
rlBiCursor rlBiEnd(dsmContext* ctx);
// Reads the note that ends just before the cursor: `out` gets the note and
// its data (the framed total less its two length words) and the cursor
// moves before it. 1 when a note was read, 0 at the start of the log. A
// length word outside 32 to 30720, or one that does not match the note's
// other length word, is fatal (3831); a block number outside the log is
// fatal (866).
int rlrdprv(dsmContext* ctx, rlBiCursor* cursor, std::vector<uint8_t>* out);

}  // namespace dak
