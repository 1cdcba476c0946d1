// Engine storage pools (`dsmStoragePool`): the engine pool of the process
// (`pdsmStoragePool`), further private pools, and shared pools whose blocks
// are System V segments reached by every process attached to a database.
//
// As in the private pools of stpool.h, get pieces are never returned one by
// one and rented pieces are given back with `stVacate`; the plain names
// clear the caller's bytes unless the pool zeroes pool-side (option flag
// DSM_POOL_ZERO), the "d" names leave them, the "It"/"Dirty" names take a
// fatal switch (0: answer null instead of ending the process). Every
// operation takes the storage-manager context; get, rent, vacate and
// `stFree` hold the pool's private latch. A shared pool (its header's
// `shmDesc` set) links everything by QP (engine/env/shmseg.h) under shared
// latch 7, finds blocks by first fit and grows by whole segments.
//
// Layouts (native byte order; they are shared between processes):
//   block `dsmAbk` (72 bytes) then its data area; gets are taken from the
//   front of the untouched part, rented pieces from its end, so the rented
//   region runs from getp + free to the end of the data area;
//   rented piece: `dsmPieceHdr` (offset from its block, 0 in a shared pool
//   and for large pieces; total length), the caller's bytes, and a tag in
//   the last byte (DSM_TAG_*); a free fragment keeps its link (pointer or
//   QP of the next fragment's data) in its first 8 data bytes. Piece length
//   = (max(size, 8) + 24) rounded down to 8, so a rent of 1 byte has 15
//   usable bytes and one of 100 bytes 103.
//   The engine pool hands out gets above 488 rounded bytes as bare
//   allocations and rents whose piece length exceeds 488 as large pieces
//   (tag DSM_TAG_LARGE), freed on vacate; neither is listed.
#pragma once

#include <cstdint>

#include "engine/env/shmseg.h"

namespace dak {

struct dsmContext;

inline constexpr uint32_t DSM_POOL_ZERO = 1;  // option: pool-side zeroing

inline constexpr uint8_t DSM_TAG_LARGE = 73;   // 'I'
inline constexpr uint8_t DSM_TAG_SHARED = 74;  // 'J'
inline constexpr uint8_t DSM_TAG_PRIVATE = 75; // 'K'
inline constexpr uint8_t DSM_TAG_FREE = 97;    // 'a'
inline constexpr uint8_t DSM_ABK_MARKER = 37;  // '%'

inline constexpr uint64_t kDsmLargeLen = 488;      // engine pool: larger is large
inline constexpr uint64_t kDsmMinBlock = 976;      // least private data area
inline constexpr uint64_t kDsmMaxRent = 2147483615;
inline constexpr uint64_t kDsmSegRound = 8192;     // shared growth granule
// A private block of this many bytes or more is advised for huge pages.
inline constexpr uint64_t kDsmHugeBlock = uint64_t{8} << 20;
// The huge page size advice counts in.
inline constexpr uint64_t kDsmHugePage = uint64_t{2} << 20;

// Advises the whole huge pages inside `len` bytes at `start` for huge
// pages. Only a hint: where the system has none, or refuses it, the memory
// keeps small pages.
void dsmAdviseHugePages(void* start, uint64_t len);

struct dsmPieceHdr {
  uint64_t offset;  // piece minus its block (private), else 0
  uint64_t length;  // header, data and tag
};
static_assert(sizeof(dsmPieceHdr) == 16);

// Block header. Fields that hold "pointer or QP" are 64-bit words.
struct dsmAbk {
  uint64_t free;          // bytes still untouched in the get region
  uint64_t size;          // size of the data area
  uint64_t getp;          // first untouched byte
  uint64_t next;          // next block of its list
  dsmPieceHdr anchor;     // length 0 until the first rent, then 1
  uint64_t anchorLink;    // the anchor's link (its "data")
  uint8_t marker;         // DSM_ABK_MARKER
  uint8_t notAvailable;   // 1: not to be used until made available
  uint8_t pad[6];
  uint64_t owner;         // the pool (private blocks), 0 in shared ones
  uint8_t* data() { return reinterpret_cast<uint8_t*>(this) + sizeof(dsmAbk); }
};
static_assert(sizeof(dsmAbk) == 72, "the block header is 72 bytes");

struct dsmStoragePool {
  uint64_t availHead;  // blocks with untouched room (pointer or QP)
  uint64_t availTail;
  uint64_t fullHead;   // blocks made full
  uint64_t fragHead;   // free fragments (their data addresses), anchors too
  QP shmDesc;          // 0: private; else the shmPoolDesc of a shared pool
  uint32_t flags;      // DSM_POOL_ZERO
  uint32_t blockSize;  // least data area of new private blocks (0: none)
  int32_t privLatch;   // the pool's private latch word
  uint32_t pad;
};
static_assert(sizeof(dsmStoragePool) == 56);

// The engine pool of the process.
extern dsmStoragePool* pdsmStoragePool;

void stmInitPool(dsmContext* ctx, dsmStoragePool* pool, uint32_t flags, uint32_t blockSize);

void* stGet(dsmContext* ctx, dsmStoragePool* pool, uint64_t size);
void* stGetIt(dsmContext* ctx, dsmStoragePool* pool, uint64_t size, int16_t fatal);
void* stGetd(dsmContext* ctx, dsmStoragePool* pool, uint64_t size);
void* stGetDirty(dsmContext* ctx, dsmStoragePool* pool, uint64_t size, int16_t fatal);

void* stRent(dsmContext* ctx, dsmStoragePool* pool, uint64_t size);
void* stRentIt(dsmContext* ctx, dsmStoragePool* pool, uint64_t size, int16_t fatal);
void* stRentd(dsmContext* ctx, dsmStoragePool* pool, uint64_t size);
void* stRentDirty(dsmContext* ctx, dsmStoragePool* pool, uint64_t size, int16_t fatal);

// Usable bytes of a rented piece (its length minus 17); 0 for null.
uint64_t stSizeRented(dsmContext* ctx, void* piece);
// Gives a rented piece back (null is ignored).
void stVacate(dsmContext* ctx, dsmStoragePool* pool, void* piece);
// Private pools: frees every block, its rented region wiped first, and
// empties the lists. Shared: nothing.
void stFree(dsmContext* ctx, dsmStoragePool* pool);

// Block set-up and linking (used by the segment formatter for shared pools).
void stIntabk(dsmContext* ctx, dsmAbk* block, dsmStoragePool* pool, uint64_t size,
              uint64_t free);
void stLnk(dsmContext* ctx, dsmStoragePool* pool, dsmAbk* block);
void stLnkx(dsmContext* ctx, dsmStoragePool* pool, dsmAbk* block);
// Makes every not-available block of the shared block list that begins at
// `head` available (free = size).
void stMakeAbkAvailable(dsmContext* ctx, QP head);

uint64_t stAbkFreeStat(dsmContext* ctx, dsmStoragePool* pool, dsmAbk* block);
uint64_t stPoolFreeStat(dsmContext* ctx, dsmStoragePool* pool);
uint64_t stPoolFreeChunkStat(dsmContext* ctx, dsmStoragePool* pool);
// Writes the pool's layout to the log (log-only inline messages); flags bit
// 0 adds every piece of the available blocks.
void stPoolDump(dsmContext* ctx, dsmStoragePool* pool, int flags);

}  // namespace dak
