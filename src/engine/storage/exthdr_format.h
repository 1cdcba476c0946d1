// The extent header (`EXTHDR`): the first 40 bytes of block 0 of every
// extent file, native byte order. The structure file's header is the model:
// new extents copy it, and at every writable open the date pairs of all
// extents are stamped together, so that an extent of another database (or
// of an older copy) is recognised by its dates.
//
// OFFSET SIZE MEANING
//    0   16  block header, copied from the structure file's header block
//   16    2  dbVersion: as mb_dbvers (version 150 in bits 0-8, block size in
//            bits 9-15)
//   18    2  extentType: DBVOID 0x10, DBMSTR 0x20 (structure file), DBMDB
//            0x40 (data), DBMBI 0x80 (before-image), DBMAI 0x100
//            (after-image), DBMTL 0x200 (transaction log)
//   20    2  not used here
//   22    2  dateVerification: 0 or 1, which date pair is current (kept in
//            the structure file's header)
//   24    8  creationDate[0], creationDate[1]: 32-bit times of creation
//   32    8  lastOpenDate[0], lastOpenDate[1]: 32-bit times of an open
#pragma once

#include <cstddef>
#include <cstdint>

namespace dak {

struct EXTHDR {
  uint8_t hdr[16];
  uint16_t dbVersion;
  uint16_t extentType;
  uint16_t unused20;
  uint16_t dateVerification;
  uint32_t creationDate[2];
  uint32_t lastOpenDate[2];
};

inline constexpr size_t EXTHDR_SIZE = 40;
static_assert(sizeof(EXTHDR) == EXTHDR_SIZE);
static_assert(offsetof(EXTHDR, dbVersion) == 16);
static_assert(offsetof(EXTHDR, extentType) == 18);
static_assert(offsetof(EXTHDR, dateVerification) == 22);
static_assert(offsetof(EXTHDR, creationDate) == 24);
static_assert(offsetof(EXTHDR, lastOpenDate) == 32);

// extentType values.
inline constexpr uint16_t DBMSTR = 0x20;
inline constexpr uint16_t DBMDB = 0x40;
inline constexpr uint16_t DBMBI = 0x80;
inline constexpr uint16_t DBMAI = 0x100;
inline constexpr uint16_t DBMTL = 0x200;

}  // namespace dak
