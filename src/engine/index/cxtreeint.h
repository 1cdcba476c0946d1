// What the tree files share: the index of an operation, block handles from
// the path, full keys of entries, the transaction-end lock held for one
// call, and the tree's fatal stops. Internal to src/engine/index.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/index/cxblock.h"
#include "engine/index/cxbtree.h"
#include "engine/storage/blkhdr_format.h"

namespace dak {

struct dsmContext;

namespace cxtree {

using Bytes = std::vector<uint8_t>;

// Transaction-end lock categories.
inline constexpr int kTxeKeyAdd = 3;
inline constexpr int kTxeKeyDelete = 4;

// The index of the operation's key descriptor as the block layer takes it.
cxIndexDesc indexOf(const cxIndexOp* op);
// Note attribute bits (unique, word index) of the operation's index.
uint8_t attrOf(const cxIndexOp* op);
// The largest key of the database (its setting, else the key layer's default).
int maxKeySize(dsmContext* ctx);

// The handle of a block the caller holds in `buffer`.
cxBlockHandle handleOf(dsmContext* ctx, DBKEY dbkey, QP buffer);
// The handle of the path's current level.
cxBlockHandle levelHandle(dsmContext* ctx, const cxSearchPath* path, int level);
// An entry position over the block of `h` for `key`, not yet searched.
cxEntryPosition positionOver(const cxBlockHandle& h, const uint8_t* key, int keyLength,
                             int rowidSize, uint32_t flags, int target);
// The same written into *p field by field: the descent's position, filled
// at every level, is then never built on the stack and copied (a copy whose
// wide loads read the narrow stores just made waits for them to reach the
// cache, behind the block header's miss).
void positionAt(cxEntryPosition* p, const cxBlockHandle& h, const uint8_t* key, int keyLength,
                int rowidSize, uint32_t flags, int target);

// Asks the memory system for every line of the `bytes` bytes at `from`, so
// that their misses overlap instead of coming one after another. Changes
// nothing.
inline void prefetchLines(const void* from, ptrdiff_t bytes) {
  const uintptr_t to = reinterpret_cast<uintptr_t>(from) + static_cast<uintptr_t>(bytes > 0 ? bytes : 0);
  for (uintptr_t a = reinterpret_cast<uintptr_t>(from) & ~uintptr_t{63}; a < to; a += 64) {
    __builtin_prefetch(reinterpret_cast<const void*>(a));
    asm volatile("" : : "r"(a));  // a loop of prefetches alone has no effect the compiler must keep
  }
}

inline uint8_t* entriesStart(idxblk* ix) { return reinterpret_cast<uint8_t*>(ix) + IDX_HEADER; }
// The entries' end, 12 + ih_lnent clamped into the data area (inline:
// every block search asks for it).
inline uint8_t* entriesEnd(idxblk* ix, int32_t dataLength) {
  uint8_t* first = entriesStart(ix);
  if (dataLength <= IDX_HEADER || ix->ih_lnent <= 0) return first;
  return first + (ix->ih_lnent < dataLength - IDX_HEADER ? ix->ih_lnent : dataLength - IDX_HEADER);
}
// The entry after `e`, or the end.
uint8_t* nextEntry(uint8_t* e, uint8_t* end);
// The entries of a block.
int entryCount(idxblk* ix, int32_t dataLength);
// The full key of `entry` in the block of `ix` (rebuilt from the block's start).
Bytes fullKeyOf(idxblk* ix, int32_t dataLength, const uint8_t* entry);
// The block's bk_updctr (raised by every note on the block).
inline uint32_t updateCounter(const uint8_t* block) {
  uint32_t v;
  std::memcpy(&v, block + offsetof(bkBlockHeader, bk_updctr), 4);
  return v;
}
// The block's chain byte.
uint8_t chainOf(const uint8_t* block);

// Copies the n bytes at `from` to `to`. When n is at most 16 and both
// sides have 16 bytes of room, 16 bytes move (two fixed moves instead of a
// call): the bytes past n at `to` are then whatever followed at `from`.
// For the walks that rebuild every full key of a block, a suffix at a time.
inline void copyKeyBytes(uint8_t* to, const uint8_t* from, int n, bool room16) {
  if (n <= 16 && room16) {
    std::memcpy(to, from, 16);
  } else {
    std::memcpy(to, from, static_cast<size_t>(n));
  }
}

// Bytes a and b share from the start: eight at a time, the first differing
// byte found from the lowest differing bit of the little-endian words.
inline int commonPrefix(const uint8_t* a, int al, const uint8_t* b, int bl) {
  const int n = al < bl ? al : bl;
  int i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= n; i += 8) {
      uint64_t x, y;
      std::memcpy(&x, a + i, 8);
      std::memcpy(&y, b + i, 8);
      if (x != y) return i + __builtin_ctzll(x ^ y) / 8;
    }
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}
// Plain bytewise order, a proper prefix first: <0, 0, >0.
inline int compareBytes(const uint8_t* a, int al, const uint8_t* b, int bl) {
  const int i = commonPrefix(a, al, b, bl);
  if (i < al && i < bl) return a[i] < b[i] ? -1 : 1;
  return al - bl;
}


// The save points of an index operation that changes the tree's shape (a
// split, a block removal), when the database marks them: kind 4 with the
// path's dbkeys when made, kind 5 with the same list when it goes. The
// record: the operation sequence (8 bytes, tmMarkSavePoint fills it), the
// area (4), the list's last index (2), 2 spare bytes, then the dbkeys, root
// first; native byte order.
class IndexOpMark {
 public:
  IndexOpMark(dsmContext* ctx, const cxSearchPath* path);
  ~IndexOpMark();
  IndexOpMark(const IndexOpMark&) = delete;
  IndexOpMark& operator=(const IndexOpMark&) = delete;

 private:
  dsmContext* ctx_;
  uint16_t opId_ = 0;
  uint32_t length_ = 0;  // 0: not marked
  uint8_t record_[16 + 8 * CX_MAX_LEVELS];
};

// Whether the index's delete chain is known to be empty, so that an insert
// need not take the chain's first block: from a fact kept beside the pool
// (the object block's buffer, memory and update counter when its lock
// chain was seen empty; every note on the block raises the counter, so any
// change of a chain, its undo or a re-read into other memory voids it), or
// else from the object block read under a share lock now. Only a private
// pool keeps facts; on the shared road the answer is always false.
bool deleteChainEmpty(dsmContext* ctx, int32_t area, DBKEY objDbkey);
// Voids every kept fact (a pool is built or freed).
void forgetEmptyChains();

// Releases every locked block of the path.
void releaseAll(dsmContext* ctx, cxSearchPath* path);
// A fresh path at the operation's root.
void startPath(const cxIndexOp* op, cxSearchPath* path);

// Fatal stops of the tree (their messages are in messages/engine.txt).
[[noreturn]] void fatalRootRemoval(dsmContext* ctx, DBKEY root, int index);
[[noreturn]] void fatalParentLink(dsmContext* ctx, DBKEY parent, DBKEY found, DBKEY freed);
[[noreturn]] void fatalTooDeep(dsmContext* ctx, int index);
[[noreturn]] void fatalNotIndexBlock(dsmContext* ctx, DBKEY dbkey, int index);
[[noreturn]] void fatalNoParent(dsmContext* ctx, int index);

// Whether the held block is a block of index `index` that `dbkey` names
// exactly: an index block stamped with that number, whose buffer holds the
// dbkey itself (the pool drops a dbkey's row bits, so a damaged pointer
// with some set reaches a block whose notes name it by its own dbkey).
// The blocks a kill frees and a rebuild writes into pass it.
bool blockOfIndex(dsmContext* ctx, const cxBlockHandle& h, DBKEY dbkey, int32_t index);

// Whether the block has room, within `target` percent of its data area, for
// a separator of the largest key (its long header and an 8-byte child): a
// block that has it never splits for a separator from below.
bool roomForAnySeparator(dsmContext* ctx, const idxblk* ix, int32_t dataLength, int target);

}  // namespace cxtree
}  // namespace dak
