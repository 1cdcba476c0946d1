// The block header (`bkBlockHeader`) that every data block of a database
// area carries, native byte order: 16 bytes in Type I areas (area version 1),
// 64 in Type II areas (version above 1). The before-image, after-image and
// transaction-log blocks have headers of their own (log folder).
//
// OFFSET SIZE MEANING
//    0    4  bk_dbkey: the block's own dbkey (signed); in Type II areas
//            0x80000000 when the dbkey needs more than 31 bits
//    4    1  bk_type: block type (below); in data blocks bit 7 marks an
//            enciphered block, bit 6 its key marker
//    5    1  bk_frchn: chain (FREECHN 0, RMCHN 1, LOCKCHN 2, NOCHN 127)
//    6    2  bk_incr
//    8    4  bk_nextf: next block on the chain (Type I)
//   12    4  bk_updctr: update counter
//  --- Type II only ---
//   16    2  bkCheckSum: the negated 16-bit word sum of the block computed
//            with this field 0, so a sound block sums to 0
//   18    2  bkHeaderSize
//   20    2  objectId: the storage object owning the block
//   22    2  objectType
//   24    8  bkObjDbkey: dbkey of the owning object's block
//   32    8  bkDbkey: the block's own dbkey (always set)
//   40    8  bkNextf: next block on the chain
//   48    8  bkLastBiNote: position of the last before-image note on it
//   56    8  reserved
//
// dbkey: block number << record bits | row slot. Data blocks count from 1
// (block 0 of an extent is its header); a dbkey is 32 bits in Type I areas
// and 64 bits in Type II areas.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dak {

using DBKEY = int64_t;

struct bkBlockHeaderI {
  int32_t bk_dbkey;
  uint8_t bk_type;
  uint8_t bk_frchn;
  uint16_t bk_incr;
  int32_t bk_nextf;
  uint32_t bk_updctr;
};

struct bkBlockHeader {
  int32_t bk_dbkey;
  uint8_t bk_type;
  uint8_t bk_frchn;
  uint16_t bk_incr;
  int32_t bk_nextf;
  uint32_t bk_updctr;
  uint16_t bkCheckSum;
  uint16_t bkHeaderSize;
  uint16_t objectId;
  uint16_t objectType;
  int64_t bkObjDbkey;
  int64_t bkDbkey;
  int64_t bkNextf;
  int64_t bkLastBiNote;
  uint32_t reserved56;
  uint32_t reserved60;
};

inline constexpr size_t BKHDR_TYPE1_SIZE = 16;
inline constexpr size_t BKHDR_TYPE2_SIZE = 64;
static_assert(sizeof(bkBlockHeaderI) == BKHDR_TYPE1_SIZE);
static_assert(sizeof(bkBlockHeader) == BKHDR_TYPE2_SIZE);
static_assert(offsetof(bkBlockHeader, bk_type) == 4);
static_assert(offsetof(bkBlockHeader, bk_frchn) == 5);
static_assert(offsetof(bkBlockHeader, bk_incr) == 6);
static_assert(offsetof(bkBlockHeader, bk_nextf) == 8);
static_assert(offsetof(bkBlockHeader, bk_updctr) == 12);
static_assert(offsetof(bkBlockHeader, bkCheckSum) == 16);
static_assert(offsetof(bkBlockHeader, bkHeaderSize) == 18);
static_assert(offsetof(bkBlockHeader, objectId) == 20);
static_assert(offsetof(bkBlockHeader, objectType) == 22);
static_assert(offsetof(bkBlockHeader, bkObjDbkey) == 24);
static_assert(offsetof(bkBlockHeader, bkDbkey) == 32);
static_assert(offsetof(bkBlockHeader, bkNextf) == 40);
static_assert(offsetof(bkBlockHeader, bkLastBiNote) == 48);

// bk_type codes.
enum bkBlockType : uint8_t {
  MASTERBLK = 1,
  IDXBLK = 2,
  RMBLK = 3,
  FREEBLK = 4,
  ITBLBLK = 5,
  SEQBLK = 6,
  EMPTYBLK = 7,
  PARMBLK = 8,
  AREABLK = 9,
  OBJDIRBLK = 10,
  EXTLSTBL = 11,
  OBJECTBLK = 12,
  CONTROLBLK = 13,
  OBJECT_LIST_BLK = 14,
  CLUSTER_MAP_BLK = 15,
  OBJ_CLIST_BLK = 16,
  BLOCK_MAP_BLK = 17,
  ROW_SPACE_BLK = 18,
  EXTHDRBLK = 254,
};
inline constexpr uint8_t BK_TYPE_ENCIPHERED = 0x80;  // bk_type bit 7
inline constexpr uint8_t BK_TYPE_KEYMARKER = 0x40;   // bk_type bit 6

// bk_frchn codes.
inline constexpr uint8_t FREECHN = 0;
inline constexpr uint8_t RMCHN = 1;
inline constexpr uint8_t LOCKCHN = 2;
inline constexpr uint8_t NOCHN = 127;

// bk_dbkey of a Type II block whose dbkey needs more than 31 bits.
inline constexpr int32_t BK_DBKEY_LARGE = static_cast<int32_t>(0x80000000u);

}  // namespace dak
