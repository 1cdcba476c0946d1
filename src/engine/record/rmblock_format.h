// The body of a row block (`rmblock`, block type RMBLK), after the block
// header (16 bytes in Type I areas, bkHeaderSize in Type II areas). The
// header fields and directory entries are native byte order, like the
// block header; everything inside a stored row is big-endian.
//
// OFFSET SIZE MEANING
//    0    1  numdir: directory entries present, holes included
//    1    1  freedir: row slots still free (row limit - rows present; holes
//            add one each)
//    2    2  free: bytes between the end of the directory and the lowest row
//    4  2xN  dir: one 16-bit entry per slot, 0 for an empty slot
//
// Directory entry: the row's offset from the start of the BLOCK (low 13
// bits; 12 in 1024-byte blocks) and the flags CONT 0x2000, SPLITREC 0x4000,
// HOLD 0x8000 (0x1000 in 1024-byte blocks).
//
// Stored row, packed from the end of the block downwards:
//   [next fragment rowid: 4 bytes BE, or 8 bytes BE with the top bit of
//    the first byte set; SPLITREC rows only] [length u16 BE] [data]
// A row takes pointer + 2 + length bytes, never less than 6.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace dak {

inline constexpr size_t RMB_NUMDIR = 0, RMB_FREEDIR = 1, RMB_FREE = 2, RMB_DIR = 4;
inline constexpr int32_t RMB_HEADER = 4;

struct rmBlockHead {
  uint8_t numdir;
  uint8_t freedir;
  uint16_t free;
};
static_assert(sizeof(rmBlockHead) == RMB_HEADER);
static_assert(offsetof(rmBlockHead, free) == RMB_FREE);

inline constexpr uint16_t RM_CONT = 0x2000;
inline constexpr uint16_t RM_SPLITREC = 0x4000;
inline constexpr uint16_t RM_HOLD_LARGE = 0x8000;  // blocks above 1024 bytes
inline constexpr uint16_t RM_HOLD_SMALL = 0x1000;  // 1024-byte blocks
inline constexpr uint16_t RM_OFFMASK_LARGE = 0x1FFF;
inline constexpr uint16_t RM_OFFMASK_SMALL = 0x0FFF;

// The offset mask and HOLD bit of a block size (blocks are at most 8192
// bytes, so 13 bits always reach the whole block).
struct rmDirBits {
  uint16_t offMask;
  uint16_t hold;
};
inline constexpr rmDirBits rmDirBitsFor(int32_t blockSize) {
  return blockSize <= 1024 ? rmDirBits{RM_OFFMASK_SMALL, RM_HOLD_SMALL}
                           : rmDirBits{RM_OFFMASK_LARGE, RM_HOLD_LARGE};
}

inline constexpr int32_t RM_MIN_ROW_SPACE = 6;
inline constexpr uint8_t RM_PTR8_MARK = 0x80;  // top bit of an 8-byte next pointer

// Accessors of a body (native fields).
inline uint8_t rmNumdir(const uint8_t* body) { return body[RMB_NUMDIR]; }
inline uint8_t rmFreedir(const uint8_t* body) { return body[RMB_FREEDIR]; }
inline uint16_t rmFreeBytes(const uint8_t* body) {
  uint16_t v;
  std::memcpy(&v, body + RMB_FREE, 2);
  return v;
}
inline void rmSetFree(uint8_t* body, uint16_t v) { std::memcpy(body + RMB_FREE, &v, 2); }
inline uint16_t rmDirEntry(const uint8_t* body, int slot) {
  uint16_t v;
  std::memcpy(&v, body + RMB_DIR + 2 * slot, 2);
  return v;
}
inline void rmSetDirEntry(uint8_t* body, int slot, uint16_t v) {
  std::memcpy(body + RMB_DIR + 2 * slot, &v, 2);
}

// Big-endian fields inside rows and notes.
inline uint16_t rmGet16be(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline void rmPut16be(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline uint32_t rmGet32be(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline void rmPut32be(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline uint64_t rmGet64be(const uint8_t* p) {
  return uint64_t{rmGet32be(p)} << 32 | rmGet32be(p + 4);
}
inline void rmPut64be(uint8_t* p, uint64_t v) {
  rmPut32be(p, static_cast<uint32_t>(v >> 32));
  rmPut32be(p + 4, static_cast<uint32_t>(v));
}

// The width of a stored next pointer from its first byte.
inline int32_t rmPtrWidth(uint8_t first) { return (first & RM_PTR8_MARK) ? 8 : 4; }
// The next rowid a stored pointer names (marker removed).
inline int64_t rmPtrValue(const uint8_t* p) {
  if (p[0] & RM_PTR8_MARK) return static_cast<int64_t>(rmGet64be(p) & ~(uint64_t{1} << 63));
  return static_cast<int64_t>(rmGet32be(p));
}

}  // namespace dak
