// Layout of the head of every shared-memory segment of a database and of the
// process-id table in segment 0. Cross-process formats in native byte order
// (every process of a database runs on the same machine); the fields are
// written by the creator of the segment and read by every attacher.
//
// Segment head (528 bytes):
// OFFSET SIZE MEANING
//      0    4 magic 0xdeaddead (unsigned)
//      4    4 shared-memory id of this segment (signed)
//      8    4 version stamp 6412403 (signed)
//     12    4 reserved (zero)
//     16    8 QP of this header
//     24    8 QP of the next segment's header; 0 in the last segment
//     32    2 segment index 0, 1, ... (signed)
//     34    2 number of segments, kept current in segment 0 (signed)
//     36    4 reserved (zero)
//     40    8 QP of the shared database block (segment 0 only)
//     48    8 QP of the shared pool's control record (segment 0 only)
//     56    8 QP of the process-id table (segment 0 only)
//     64    8 segment size in bytes (unsigned)
//     72  300 path of the database's ".db" file, NUL-padded
//    372    4 reserved (zero)
//    376    4 shared-memory id of the next segment; segment 0 holds its own
//             id until a second segment exists (signed)
//    380    4 reserved (zero)
//    384    8 inode of the ".db" file; 0 when it cannot be examined
//    392    8 device of the ".db" file; all ones when it cannot be examined
//    400    2 copy of the segment table's next slot (signed)
//    402    2 copy of the segment table's next free high-address slot
//    404   12 reserved (zero)
//    416    8 geometry constant 265 (signed)
//    424    8 geometry shift (signed)
//    432    8 geometry segment size, 1 << shift (signed)
//    440    8 number of high-address slots (signed)
//    448    8 maximum number of segments (signed)
//    456   72 storage-area header of the shared pool (engine/env/shpool.h)
//    528 rest the area's space
//
// No latch guards the head: the creator fills it before any other process
// can know the segment's id; afterwards only segment 0's count and the
// next-segment fields change, under the shared pool's latch (MTL_SHPOOL),
// and the next-segment fields are written before the count is raised.
//
// Process-id table (in segment 0's pool, QP at offset 56):
// OFFSET SIZE MEANING
//      0    4 capacity, the number of user-control slots (signed)
//      4    4 reserved
//      8  4*n process ids (signed; 0 or negative: free). Each process writes
//             only its own entry, so no latch guards it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dak {

using QP = uint64_t;

inline constexpr uint32_t kShmMagic = 0xdeaddeadu;
inline constexpr int32_t kShmVersion = 6412403;
inline constexpr size_t kShmPathSize = 300;

struct shmSegHeader {
  uint32_t magic;        // kShmMagic
  int32_t shmid;         // this segment's id
  int32_t version;       // kShmVersion
  uint32_t reserved;
  QP self;               // QP of this header
  QP next;               // next segment's header, 0 in the last
  int16_t index;         // segment index
  int16_t count;         // segments of the chain (kept in segment 0)
  uint32_t reserved2;
  QP dbshm;              // segment 0: the shared database block
  QP pool;               // segment 0: the shared pool's control record
  QP pidTable;           // segment 0: the process-id table
  uint64_t segSize;      // this segment's size in bytes
  char dbPath[kShmPathSize];  // the ".db" path, NUL-padded
  uint32_t reserved3;
  int32_t nextShmid;     // next segment's id (segment 0 alone: its own id)
  uint32_t reserved4;
  uint64_t inode;        // of the ".db" file, 0 when unknown
  uint64_t device;       // of the ".db" file, all ones when unknown
  int16_t nextSlot;      // the creator's segment-table next slot
  int16_t nextFreeHigh;  // the creator's next free high-address slot
  uint8_t reserved5[12];
  int64_t constant;      // geometry constant 265
  int64_t shift;         // geometry shift
  int64_t geoSegSize;    // 1 << shift, bytes
  int64_t highSlots;     // high-address slots (10)
  int64_t maxSegments;   // geometry's maximum number of segments
};
static_assert(sizeof(shmSegHeader) == 456);
static_assert(offsetof(shmSegHeader, shmid) == 4 && offsetof(shmSegHeader, version) == 8);
static_assert(offsetof(shmSegHeader, self) == 16 && offsetof(shmSegHeader, next) == 24);
static_assert(offsetof(shmSegHeader, index) == 32 && offsetof(shmSegHeader, count) == 34);
static_assert(offsetof(shmSegHeader, dbshm) == 40 && offsetof(shmSegHeader, pool) == 48);
static_assert(offsetof(shmSegHeader, pidTable) == 56 && offsetof(shmSegHeader, segSize) == 64);
static_assert(offsetof(shmSegHeader, dbPath) == 72 && offsetof(shmSegHeader, nextShmid) == 376);
static_assert(offsetof(shmSegHeader, inode) == 384 && offsetof(shmSegHeader, device) == 392);
static_assert(offsetof(shmSegHeader, nextSlot) == 400 &&
              offsetof(shmSegHeader, nextFreeHigh) == 402);
static_assert(offsetof(shmSegHeader, constant) == 416 && offsetof(shmSegHeader, shift) == 424);
static_assert(offsetof(shmSegHeader, geoSegSize) == 432 &&
              offsetof(shmSegHeader, highSlots) == 440 &&
              offsetof(shmSegHeader, maxSegments) == 448);

struct shmPidTable {
  int32_t capacity;  // entries
  int32_t reserved;
  int32_t pid[1];    // `capacity` entries follow
};
static_assert(offsetof(shmPidTable, pid) == 8);

inline constexpr uint64_t shmPidTableBytes(int32_t capacity) {
  return uint64_t(capacity) * 4 + 8;
}

}  // namespace dak
