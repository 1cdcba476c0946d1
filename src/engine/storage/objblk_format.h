// The body of an object block (`OBJBLK`), native byte order, after the
// block header (16 bytes in Type I areas, bkHeaderSize in Type II areas).
// Block 2 of every area is the area's object block; in a Type II area each
// storage object has one more, the first block of its first cluster.
//
// OFFSET SIZE MEANING
//    0    4  totalBlocksOld: older format, not maintained
//    4    4  hiWaterBlockOld: older format, not maintained
//    8   24  chainFirst[FREECHN, RMCHN, LOCKCHN]: chain heads (dbkeys)
//   32   12  numBlocksOnChainOld[3]: older format, not maintained
//   44   24  chainLast[3]: chain tails (offsets not multiples of 8)
//   68    2  objectId (Type II object blocks)
//   70    2  objectType: 1 table, 2 index, 3 large object, ...
//   72    8  serialNumber (from mb_objSerialNum)
//   80    8  firstFreeCluster: area object block of a Type II area, head
//            of the free-cluster list
//   88    8  lastFreeCluster: its tail
//   96    8  totalBlocks: area object block, blocks in the area's extents;
//            object block, blocks in the object's clusters
//  104    8  hiWaterBlock: area object block, highest block in use; object
//            block, last block of the object's last cluster
//  112   24  numBlocksOnChain[3]: length of each chain
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/storage/blkhdr_format.h"

namespace dak {

inline constexpr int OBJ_CHAINS = 3;  // FREECHN, RMCHN, LOCKCHN

struct __attribute__((packed)) OBJBLK {
  uint32_t totalBlocksOld;
  uint32_t hiWaterBlockOld;
  DBKEY chainFirst[OBJ_CHAINS];
  uint32_t numBlocksOnChainOld[OBJ_CHAINS];
  DBKEY chainLast[OBJ_CHAINS];
  uint16_t objectId;
  uint16_t objectType;
  uint64_t serialNumber;
  DBKEY firstFreeCluster;
  DBKEY lastFreeCluster;
  int64_t totalBlocks;
  int64_t hiWaterBlock;
  int64_t numBlocksOnChain[OBJ_CHAINS];
};

inline constexpr size_t OBJBLK_SIZE = 136;
static_assert(sizeof(OBJBLK) == OBJBLK_SIZE);
static_assert(offsetof(OBJBLK, chainFirst) == 8);
static_assert(offsetof(OBJBLK, numBlocksOnChainOld) == 32);
static_assert(offsetof(OBJBLK, chainLast) == 44);
static_assert(offsetof(OBJBLK, objectId) == 68);
static_assert(offsetof(OBJBLK, objectType) == 70);
static_assert(offsetof(OBJBLK, serialNumber) == 72);
static_assert(offsetof(OBJBLK, firstFreeCluster) == 80);
static_assert(offsetof(OBJBLK, lastFreeCluster) == 88);
static_assert(offsetof(OBJBLK, totalBlocks) == 96);
static_assert(offsetof(OBJBLK, hiWaterBlock) == 104);
static_assert(offsetof(OBJBLK, numBlocksOnChain) == 112);

// The area object block is block 2 of every area.
inline constexpr int64_t BK_AREA_OBJBLOCK = 2;

}  // namespace dak
