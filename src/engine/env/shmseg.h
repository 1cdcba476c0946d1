// Shared-memory segments as the engine's shared pools use them: the
// process's segment table (`shmSegmentTable`, kept in the database context's
// `pshmsegctl`), shared pointers (`QP`), the registration of an attached
// segment, and the making of one more segment for a shared pool
// (`shmFormatSegment`).
//
// QP: the slot number in the top 16 bits and the offset from that slot's
// base in the low 48 bits; 0 is the null pointer. Slot 0 has base 0, so an
// address outside every registered segment is its own QP (a private
// "shared" block of a single-user database). Segment i occupies slot i + 11.
//
// Segment layout (native byte order): a 528-byte head whose first words are
// `shmSegHeader`, the shared pool's 72-byte block header at offset 456, and
// the block's data area from offset 528 to the end.
#pragma once

#include <cstdint>

namespace dak {

struct dsmContext;
struct dsmStoragePool;

using QP = uint64_t;

inline constexpr int kShmHighSlots = 10;
inline constexpr int kShmSlots = 138;
inline constexpr uint64_t kShmSegHead = 528;     // head before the pool's data
inline constexpr uint64_t kShmBlockOffset = 456; // the pool's block header

// The process's table of attached segments (one per database context).
struct shmSegmentTable {
  int16_t nextSlot;      // one past the highest registered slot (starts 11)
  int16_t nextFreeHigh;  // counts down from kShmHighSlots
  uint8_t pad[4];
  uint64_t configuredMb;
  uint64_t constant;
  uint64_t shift;
  uint64_t segSize;
  uint32_t highSlots;
  uint32_t maxSegments;
  uint64_t base[kShmSlots];
  uint64_t size[kShmSlots];
};

// The first words of every segment.
struct shmSegHeader {
  uint32_t magic;     // kShmMagic
  int32_t shmid;      // this segment's id
  int32_t version;    // kShmVersion
  uint32_t reserved;
  QP self;            // QP of this header
  QP next;            // next segment's header, 0 in the last
  int16_t index;      // segment index
  int16_t count;      // segments, kept in segment 0
  uint32_t reserved2;
  QP dbshm;           // segment 0: the shared database block
  QP pool;            // segment 0: the shared pool's header
  QP pidTable;        // segment 0: the process-id table
  uint64_t segSize;   // this segment's size in bytes
};
static_assert(sizeof(shmSegHeader) == 72);

inline constexpr uint32_t kShmMagic = 0xdeaddeadu;
inline constexpr int32_t kShmVersion = 6412403;

// The shared pool's bookkeeping record (it lives in shared memory; the pool
// header holds its QP).
struct shmPoolDesc {
  uint64_t segSize;     // size of the next segment in bytes
  QP pool;              // the pool that new segments feed
  QP lastSegment;       // header of the newest segment, 0 for none
  int16_t segments;     // segments made so far
  uint8_t notAvailable; // 1: new blocks start not available (free 0)
  uint8_t pad[5];
};
static_assert(sizeof(shmPoolDesc) == 32);

// The segment table of the context's database, or null.
shmSegmentTable* shmSegTableOf(dsmContext* ctx);

// Registers `size` bytes at `header` in slot `index` + 11 of `table` (index
// -1: the next free slot). Returns the slot, or -1 when the table is full.
int shmPutSegmentAddress(dsmContext* ctx, void* header, int index, uint64_t size,
                         shmSegmentTable* table);

// The QP of an address (0 for null); an address outside every registered
// segment is its own QP.
QP shmPtoQP(dsmContext* ctx, const void* address);
// The process address of a QP; null for 0 or a slot that is not registered.
void* shmQPtoP(dsmContext* ctx, QP qp);

// Creates, attaches and formats one more segment of the descriptor's size
// for the descriptor's pool: its block gets the data area after the head
// (free = that size, or 0 when the descriptor says not available) through
// `stIntabk` and is appended with `stLnk`. Returns the block, or null.
void* shmFormatSegment(dsmContext* ctx, shmPoolDesc* desc);

}  // namespace dak
