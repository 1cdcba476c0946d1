// The object-list block (`OBJECT_LIST_BLK`), the cluster-list block
// (`OBJ_CLIST_BLK`), the owner record (`objListEntry`) that fills an object
// list's slots, and the cluster fields that Type II blocks carry past their
// 64-byte header. Native byte order; body offsets count from the end of the
// block header (bkHeaderSize in Type II areas).
//
// Object-list block body:
// OFFSET SIZE MEANING
//    0    8  nextBlock: next list block (dbkey), 0 at the end
//    8    8  prevBlock: previous list block, 0 for the first
//   16    4  numObjects: slots in use
//   20   24n slots (objListEntry); n = (block size - header - 24) / 24
// A slot's objDbkey: 0 free; negative: minus the transaction that removed
// the object (free once it ended); positive: in use.
//
// objListEntry (24 bytes):
//    0    8  serialNumber
//    8    8  objDbkey: the object block
//   16    4  objectType
//   20    2  objectId
//   22    2  padding
//
// Cluster-list block body:
//    0    8  nextBlock         8  8  prevBlock
//   16    4  numClusters      20  8  clusterStart     28  8  lastDbkey
//   36   8n  clist entries (dbkeys)
//
// Header extension of Type II blocks (offsets from the block's start):
// the last block of a cluster (header 80) holds nextCluster at 64 and
// prevCluster at 72; the first block of a cluster (header 76) holds
// transactionId (32-bit) at 64 and serialNumber (64-bit) at 68.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/storage/blkhdr_format.h"

namespace dak {

struct __attribute__((packed)) objListEntry {
  uint64_t serialNumber;
  DBKEY objDbkey;
  int32_t objectType;
  uint16_t objectId;
  uint16_t pad;
};
inline constexpr size_t OBJLIST_ENTRY_SIZE = 24;
static_assert(sizeof(objListEntry) == OBJLIST_ENTRY_SIZE);
static_assert(offsetof(objListEntry, objDbkey) == 8);
static_assert(offsetof(objListEntry, objectType) == 16);
static_assert(offsetof(objListEntry, objectId) == 20);

struct __attribute__((packed)) OBJLISTHDR {
  DBKEY nextBlock;
  DBKEY prevBlock;
  uint32_t numObjects;
};
inline constexpr size_t OBJLIST_SLOTS_OFFSET = 20;
static_assert(sizeof(OBJLISTHDR) == OBJLIST_SLOTS_OFFSET);
// Bytes of a list block that are not slots besides its header.
inline constexpr int32_t OBJLIST_OVERHEAD = 24;

// Slots of an object-list block of `blockSize` bytes with a header of
// `headerSize` bytes.
inline constexpr int32_t objListSlots(int32_t blockSize, int32_t headerSize) {
  return (blockSize - headerSize - OBJLIST_OVERHEAD) / int32_t(OBJLIST_ENTRY_SIZE);
}
static_assert(objListSlots(8192, 64) == 337);

struct __attribute__((packed)) CLISTHDR {
  DBKEY nextBlock;
  DBKEY prevBlock;
  uint32_t numClusters;
  DBKEY clusterStart;
  DBKEY lastDbkey;
};
inline constexpr size_t CLIST_ENTRIES_OFFSET = 36;
static_assert(sizeof(CLISTHDR) == CLIST_ENTRIES_OFFSET);
static_assert(offsetof(CLISTHDR, clusterStart) == 20);
static_assert(offsetof(CLISTHDR, lastDbkey) == 28);

// Type II header sizes by a block's place in its cluster.
inline constexpr uint16_t BKHDR_SIZE_PLAIN = 64;
inline constexpr uint16_t BKHDR_SIZE_CLFIRST = 76;
inline constexpr uint16_t BKHDR_SIZE_CLLAST = 80;
// The cluster fields of the header extension.
inline constexpr size_t BK_NEXTCLUSTER = 64, BK_PREVCLUSTER = 72;  // last block
inline constexpr size_t BK_CLTRANSID = 64, BK_CLSERIAL = 68;       // first block

// The area's first cluster: its object list starts at block 6 (four after
// the area object block), its free blocks at block 7.
inline constexpr int64_t BK_OBJLIST_BLOCK = 6;
inline constexpr int64_t BK_FIRST_FREE_BLOCK = 7;

// Object type of an area's own blocks.
inline constexpr uint16_t BK_OBJTYPE_AREA = 8;

}  // namespace dak
