// Private storage pools: private heaps carved out of large blocks.
//
// Two kinds of piece come from a pool, 8-byte aligned:
//   - get pieces (`st_get` ...) carry no header and are never returned one
//     by one; they go when the whole pool is freed or cleared;
//   - rented pieces (`st_rent` ...) carry an 8-byte header and a tag byte
//     and are given back one by one with `st_vacate`, then reused.
// Variants: the plain names clear the caller's bytes (unless the pool
// zeroes pool-side, option flag ST_ZERO); "d" leaves them untouched; "nf"
// answers null instead of ending the process when memory is exhausted.
//
// Block layout (one tracked allocation): a 56-byte `stblock` header and the
// data area (8104 bytes by default, so a block is 8160 bytes). Get pieces
// are taken from the front of the untouched part, rented pieces from its
// end, so a block's rented pieces and free fragments lie one after another
// from the end of the untouched part to the end of the data area.
//
// Rented piece: `stpiece` header (offset of the header from its block,
// total length including header and tag), the caller's bytes, and the tag
// in the piece's last byte: ST_TAG_RENTED, ST_TAG_FREE for a free fragment
// (whose first 8 data bytes link to the next fragment), ST_TAG_LARGE for a
// large piece of the general pool. Piece length = (max(size, 8) + 16)
// rounded down to 8: sizes 0-15 give 24, 16 gives 32, 100 gives 112.
//
// Free fragments are listed per pool through their data addresses; each
// block that ever held a rented piece has an anchor fragment (length 1) in
// the list, followed by its own fragments in address order. A vacated piece
// merges with the free fragments right before and after it.
//
// The list is the pool's record; beside it the pool keeps an index (see
// stpool.cpp) that finds, without walking, the fragment a rent's search
// over the list would choose and a vacated piece's neighbours in its block.
// The index stores its slot numbers in the block header, a fragment's
// place among equal lengths in the fragment's bytes 16 to 19, and the
// fragment's length in 8-byte units in the three bytes before its tag.
//
// The general pool `pgstpool` hands out requests of 4056 bytes or more
// (rounded) as large pieces allocated on their own.
//
// Requests of ST_MAXREQ bytes or more are never carved: message 13934, then
// the fatal stop (or null from the "nf" variants). Exhaustion: message 1129
// (with the heap-size value) or 1450, then exit status 2.
//
// A pool belongs to one thread; the bulk-rent mode and the large-piece
// lists are process-wide and unguarded.
#pragma once

#include <cstdint>

namespace dak {

inline constexpr uint32_t ST_ZERO = 1;  // pool option: pool-side zeroing
inline constexpr uint32_t ST_MAXREQ = 4294967279u;  // first refused size

inline constexpr uint8_t ST_TAG_RENTED = 75;  // 'K'
inline constexpr uint8_t ST_TAG_FREE = 97;    // 'a'
inline constexpr uint8_t ST_TAG_LARGE = 73;   // 'I'
inline constexpr uint8_t ST_MARKER = 37;      // '%': marker byte of a block

inline constexpr uint32_t kStBlockData = 8104;   // default data-area size
inline constexpr uint32_t kStLargeLen = 4056;    // general pool: large from here

struct stpool;
struct stindex;  // a pool's index over its free fragments (stpool.cpp)

// Header of a rented piece or a free fragment.
struct stpiece {
  uint32_t offset;  // header minus its block's start (0: not in a block)
  uint32_t length;  // whole piece: header, data and tag
};
static_assert(sizeof(stpiece) == 8);

struct stblock {
  uint32_t free;        // bytes still untouched in the get region
  uint32_t size;        // size of the data area
  uint8_t* getp;        // first untouched byte
  stblock* next;
  stpiece anchor;       // anchor fragment: length 0 until the first rent, then 1
  void* anchorLink;     // the anchor's link (its "data")
  uint8_t marker;       // ST_MARKER
  uint8_t guarded;      // 1: holds pieces with guard zones of the memory checker
  uint8_t pad[2];
  uint32_t slot;        // the pool index's number of this block (0: none yet)
  stpool* owner;
  uint8_t* data() { return reinterpret_cast<uint8_t*>(this) + sizeof(stblock); }
};
static_assert(sizeof(stblock) == 56, "the block header is 56 bytes");

struct stpool {
  stblock* availHead;  // blocks with untouched room
  stblock* availTail;
  stblock* fullHead;   // blocks whose get region is used up
  void* fragHead;      // free fragments (data addresses), anchors included
  uint32_t flags;      // ST_ZERO
  stindex* index;      // made at the first rent, dropped by st_free/st_clear
};

// The general pool of the process.
extern stpool* pgstpool;
// 1 normally, 0 during the calls of the "nf" variants.
extern int st_fatal;
// Bulk-rent mode: the piece length it prepares for, and 0 off, 1 first fit
// over fragments and blocks, 2 first fit over blocks only.
extern uint32_t st_nalloc_len;
extern int st_nalloc_first_fit;

// Clears the header and sets the option flags.
void stInitPool(stpool* pool, uint32_t flags);

void* st_get(stpool* pool, uint32_t size, const char* file, int line);
void* st_getnf(stpool* pool, uint32_t size, const char* file, int line);
void* st_getd(stpool* pool, uint32_t size, const char* file, int line);
void* st_getdnf(stpool* pool, uint32_t size, const char* file, int line);

void* st_rent(stpool* pool, uint32_t size, const char* file, int line);
void* st_rntnf(stpool* pool, uint32_t size, const char* file, int line);
void* st_rentd(stpool* pool, uint32_t size, const char* file, int line);
void* st_rntdnf(stpool* pool, uint32_t size, const char* file, int line);

// Gives a rented piece back into the pool it came from. The pool named
// matters only for a large piece of the general pool (null: found from the
// piece); a piece in a block goes back to the pool that owns the block.
// Get pieces must not be vacated.
void st_vacate(stpool* pool, void* piece, const char* file, int line);
// Frees every block (and, for the general pool, every large piece); the
// option flags stay.
void st_free(stpool* pool, const char* file, int line);
// Keeps the blocks but makes them empty again.
void st_clear(stpool* pool, const char* file, int line);

// Prepares `pool` (not the general pool; size at most 65518) for `count`
// rents of `size` bytes; ends with `st_nalloc_end` or any other length.
void st_nalloc_begin_mc(stpool* pool, uint32_t count, uint32_t size, const char* file, int line);
void st_nalloc_end();

// Steps to the next rented piece of the pool: 1 with *pieceCursor set to its
// caller's address, 0 at the end. Both cursors start null.
int stScanPool(stpool* pool, stblock** blockCursor, void** pieceCursor);
// The pool a rented piece came from.
stpool* stGetPoolPtr(void* piece);

// Get pieces from the session record's pools (`common`, runtime/common.h):
// `st_rtal` from its first pool, `st_smal` from its second; as `st_get`
// (cleared, exhaustion fatal). Without a session record (`pc` null) there is
// no pool to draw from: the exhaustion stop.
void* st_rtal(uint32_t size, const char* file, int line);
void* st_smal(uint32_t size, const char* file, int line);

// Forgets the pool's index over its free fragments, as a failed allocation
// of the index does; the next rent or vacate builds it again from the list.
void stDropIndex(stpool* pool);
// Test seam: after `allocations` more allocations of index memory (the
// index, its block table, bin room, bitmaps), each further one fails as an
// exhausted heap's would, so the pools fall back on walking their lists.
// Negative lifts the limit.
void stLimitIndexMemory(long allocations);

int stEnableChecking();
int stTraversePools();

// Exhaustion: message 1129 or 1450, then the exit path with status 2.
[[noreturn]] void stfatal();

#define ST_GET(pool, size) ::dak::st_get((pool), (size), __FILE__, __LINE__)
#define ST_RENT(pool, size) ::dak::st_rent((pool), (size), __FILE__, __LINE__)
#define ST_VACATE(pool, piece) ::dak::st_vacate((pool), (piece), __FILE__, __LINE__)

}  // namespace dak
