// The double-write file `<db>.dw`: the image of every data block this
// process writes in place is first made durable here, so that a write the
// power cut short (part of the block new, part old) can be written whole
// again at the next lock of the database. Big-endian, 512-byte units.
//
// Header, the first 512 bytes (the writers read the ring's place from it;
// the restore takes only the pass start, and only from a sound header):
// OFFSET SIZE MEANING
//    0    4  magic "DKDH"
//    4    2  version 1
//    6    2  not used
//    8    8  head: the byte offset the next entry is written at
//   16    8  sequence: the number the next entry takes
//   24    8  pass start: the sequence of the first entry written since the
//            ring last wrapped; the entries before it are spent (their
//            blocks were flushed in place at the wrap). 0: not recorded,
//            every entry counts (a writer that left it zero)
// then zeros.
//
// Entry, at a multiple of 512 at or past byte 512:
// OFFSET SIZE MEANING
//    0    4  magic "DKDW"
//    4    2  version 1
//    6    2  path length, 1 to 255
//    8    8  sequence: entries are written in rising order; the newest of a
//            block holds what was last written of it
//   16    8  byte offset of the block in its file
//   24    4  image length: the block size, 512 to 65536, a power of two
//   28    4  CRC-32 of bytes 0 to 27, 32 to 295 and the image
//   32    8  the session: the last-open dates of the structure file's
//            extent header when the entry was written; the restore takes
//            only entries of the session the structure file still shows
//   40  256  the file's path, NUL-padded: "./NAME" for a file in the
//            database's folder (so that a copy of the folder names its own
//            files), else the file's whole path; never with "." or
//            ".." steps
//  296    n  the image
// then zeros to the next multiple of 512.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dak {

inline constexpr char BKDW_HEADER_MAGIC[4] = {'D', 'K', 'D', 'H'};
inline constexpr char BKDW_ENTRY_MAGIC[4] = {'D', 'K', 'D', 'W'};
inline constexpr uint16_t BKDW_VERSION = 1;

inline constexpr int BKDW_UNIT_SHIFT = 9;
inline constexpr int64_t BKDW_UNIT = int64_t{1} << BKDW_UNIT_SHIFT;
inline constexpr int64_t BKDW_HEADER_SIZE = BKDW_UNIT;

inline constexpr size_t BKDW_OFF_MAGIC = 0;
inline constexpr size_t BKDW_OFF_VERSION = 4;
inline constexpr size_t BKDW_OFF_PATHLEN = 6;
inline constexpr size_t BKDW_OFF_SEQ = 8;
inline constexpr size_t BKDW_OFF_OFFSET = 16;
inline constexpr size_t BKDW_OFF_LENGTH = 24;
inline constexpr size_t BKDW_OFF_CRC = 28;
inline constexpr size_t BKDW_OFF_SESSION = 32;
inline constexpr size_t BKDW_SESSION_SIZE = 8;
inline constexpr size_t BKDW_OFF_PATH = 40;
inline constexpr size_t BKDW_PATH_FIELD = 256;
inline constexpr size_t BKDW_ENTRY_HEAD = BKDW_OFF_PATH + BKDW_PATH_FIELD;  // 296

inline constexpr size_t BKDW_HDR_OFF_HEAD = 8;
inline constexpr size_t BKDW_HDR_OFF_SEQ = 16;
inline constexpr size_t BKDW_HDR_OFF_PASS = 24;

inline constexpr int32_t BKDW_MIN_IMAGE = 512;
inline constexpr int32_t BKDW_MAX_IMAGE = 65536;

// The ring: entries wrap to byte 512 once the next would pass this size.
inline constexpr int64_t BKDW_CAPACITY = int64_t{8} << 20;

static_assert(BKDW_ENTRY_HEAD == 296);
static_assert(BKDW_ENTRY_HEAD + BKDW_MAX_IMAGE < BKDW_CAPACITY / 4);

// Bytes an entry of an image of `length` bytes takes in the file.
constexpr int64_t bkdwEntrySize(int32_t length) {
  return (int64_t(BKDW_ENTRY_HEAD) + length + BKDW_UNIT - 1) / BKDW_UNIT * BKDW_UNIT;
}

}  // namespace dak
