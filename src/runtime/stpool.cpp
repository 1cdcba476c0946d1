// Private storage pools: blocks, get pieces, rented pieces with their free
// fragments, the general pool's large pieces and the bulk-rent mode. The
// layout contract is in stpool.h.
#include "runtime/stpool.h"

#include <bit>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "runtime/common.h"
#include "runtime/msg/exit.h"
#include "runtime/msg/msg.h"
#include "runtime/procglobals.h"
#include "runtime/alloc.h"
#include "runtime/memcheck.h"

namespace dak {

namespace {

stpool generalPool{};

// Large pieces of the general pool.
struct LargeGet {
  LargeGet* next;  // newer to older
};
struct LargeRent {
  LargeRent* newer;
  LargeRent* older;
  stpiece hdr;  // offset 0, the piece length; the caller's bytes follow
};
static_assert(sizeof(LargeRent) == 24);

LargeGet* largeGets = nullptr;
LargeRent* largeRents = nullptr;  // newest first

constexpr uint32_t kAnchorOffset = offsetof(stblock, anchor);

bool checkerOn() { return (utMemChkFlags & (MC_LEAKS | MC_STOMP)) != 0; }
bool stomping() { return (utMemChkFlags & MC_STOMP) != 0; }

stpiece* hdrOf(void* data) { return reinterpret_cast<stpiece*>(static_cast<uint8_t*>(data) - 8); }
void*& linkOf(void* data) { return *static_cast<void**>(data); }
uint8_t* bytes(void* p) { return static_cast<uint8_t*>(p); }

// The piece length for a rent of `size` bytes (header, data, tag).
uint32_t rentLength(uint32_t size) {
  uint64_t n = (uint64_t{size < 8 ? 8 : size} + 16) & ~uint64_t{7};
  return static_cast<uint32_t>(n);
}

// A request the pool cannot serve (too large or no memory): the fatal stop,
// or null for the "nf" variants.
void* fail() {
  if (st_fatal) stfatal();
  return nullptr;
}

void* refuseTooLarge(uint32_t size) {
  msgn(13934, {size});
  return fail();
}

void initBlock(stblock* b, stpool* pool, uint32_t dataSize) {
  b->free = dataSize;
  b->size = dataSize;
  b->getp = b->data();
  b->next = nullptr;
  b->anchor = {kAnchorOffset, 0};
  b->anchorLink = nullptr;
  b->marker = ST_MARKER;
  b->guarded = 0;
  std::memset(b->pad, 0, sizeof b->pad);
  b->slot = 0;
  b->owner = pool;
  if (pool->flags & ST_ZERO) std::memset(b->data(), 0, dataSize);
}

// A new block with a data area of `dataSize` bytes, or null.
stblock* newBlock(stpool* pool, uint32_t dataSize, const char* file, int line) {
  uint64_t total = uint64_t{dataSize} + sizeof(stblock);
  if (total > UINT32_MAX) return nullptr;
  void* p = checkerOn()
                ? ut_malloc_setcaller(static_cast<uint32_t>(total), 1, __FILE__, __LINE__, file, line)
                : ut_malloc(static_cast<uint32_t>(total), file, line);
  if (!p) return nullptr;
  auto* b = static_cast<stblock*>(p);
  initBlock(b, pool, dataSize);
  return b;
}

void appendAvail(stpool* pool, stblock* b) {
  b->next = nullptr;
  if (pool->availTail) pool->availTail->next = b;
  else pool->availHead = b;
  pool->availTail = b;
}

void pushAvail(stpool* pool, stblock* b) {
  b->next = pool->availHead;
  pool->availHead = b;
  if (!pool->availTail) pool->availTail = b;
}

// Finds a block with at least n untouched bytes, making one when none has.
// `len` is the piece length a bulk-rent mode is compared with.
stblock* stgetbk(stpool* pool, uint32_t n, uint32_t len, const char* file, int line) {
  if (st_nalloc_first_fit && st_nalloc_len != len) st_nalloc_first_fit = 0;
  stblock* chosen = nullptr;
  stblock* chosenPrev = nullptr;
  stblock* prev = nullptr;
  for (stblock* b = pool->availHead; b; prev = b, b = b->next) {
    if (b->free < n) continue;
    if (st_nalloc_first_fit) {
      chosen = b;
      chosenPrev = prev;
      break;
    }
    if (!chosen || b->free < chosen->free) {
      chosen = b;
      chosenPrev = prev;
      if (b->free == n) break;
    }
  }
  if (chosen) {
    if (chosen->free == n) {
      // It will be used up: move it to the full list.
      if (chosenPrev) chosenPrev->next = chosen->next;
      else pool->availHead = chosen->next;
      if (pool->availTail == chosen) pool->availTail = chosenPrev;
      chosen->next = pool->fullHead;
      pool->fullHead = chosen;
    }
    return chosen;
  }
  uint32_t dataSize = n < kStBlockData + 1 ? kStBlockData : n;
  stblock* b = newBlock(pool, dataSize, file, line);
  if (!b) return nullptr;
  if (n == dataSize) {
    b->next = pool->fullHead;
    pool->fullHead = b;
  } else {
    appendAvail(pool, b);
  }
  return b;
}

void* getPiece(stpool* pool, uint32_t size, bool clear, const char* file, int line) {
  if (size >= ST_MAXREQ) return refuseTooLarge(size);
  uint32_t len = (size + 7) & ~7u;
  const bool zeroing = (pool->flags & ST_ZERO) != 0;
  if (pool == pgstpool && len >= kStLargeLen) {
    auto* g = static_cast<LargeGet*>(ut_malloc(len + 8, file, line));
    if (!g) return fail();
    g->next = largeGets;
    largeGets = g;
    void* out = bytes(g) + 8;
    if (clear || zeroing) std::memset(out, 0, clear ? size : len);
    return out;
  }
  uint64_t n = uint64_t{len} + (stomping() ? 16 : 0);
  if (n > UINT32_MAX - sizeof(stblock)) return fail();
  stblock* b = stgetbk(pool, static_cast<uint32_t>(n), len, file, line);
  if (!b) return fail();
  uint8_t* piece = b->getp;
  b->getp += n;
  b->free -= static_cast<uint32_t>(n);
  void* out = piece;
  if (checkerOn()) out = utAddMemChk(b, piece, static_cast<uint32_t>(n), 0, file, line);
  if (clear && !zeroing) std::memset(out, 0, size);
  return out;
}

}  // namespace

// ---- the index over free fragments ---------------------------------------------
//
// A rent's search over the fragment list (best fit, stopping at the first
// best fragment within an eighth of the need) chooses, as its walk shows:
//   1. the first fragment in list order whose length lies between the need
//      and the good-enough length, when there is one; otherwise
//   2. the shortest fragment that fits, the first in list order among equals.
// List order follows from how the list grows: a block's anchor is linked at
// the head when the block gets its first rented piece and never leaves the
// list, and the block's fragments follow their anchor in address order. So
// blocks numbered in the order their anchors were linked (`slot`) and a
// fragment's offset in its block give a key that orders fragments as the
// list does: higher slots first, then lower offsets.
//
// The index holds
//   - bins of free fragments of one length (8-byte steps up to kBinMax, and
//     one more bin for all longer ones, whose entries stay in place while
//     their lengths change), each an unordered array of keys and data
//     addresses (long ones' lengths are read from their headers) with the place
//     of its smallest key remembered while known (in the long bin: of its
//     shortest fragment, the smallest key among equals); a fragment keeps its place
//     in its bin in bytes 8 to 11 of its data (fragments are at least 24
//     bytes long: header, link, these four bytes, three more, the tag) and
//     its length in the three bytes before its tag (see setFoot);
//   - per block a bitmap of the 8-byte positions where a free fragment
//     begins: a vacated piece's neighbours and a fragment's predecessor in
//     the list without a walk over the block. The words before a position
//     are searched one by one in a block of up to kScanWords words (a
//     default block has 17, kept in the block's slot entry itself); a
//     larger block keeps a summary word over every 64 of its words as well
//     (a word's bit set whenever the word is not 0, cleared lazily), so that
//     its search skips empty words 64 at a time.
// A key names its fragment's block (slot) and place (offset), so a rent
// reaches the block's bitmap without reading the fragment or its block.
// The list stays the record: every change is made to the list as before and
// then mirrored here. The index's memory comes straight from the system
// allocator, so the memory checker sees the blocks and pieces it always saw;
// when that memory cannot be had the pool drops its index, walks as it did
// before, and builds the index again from the list at a later call.
namespace stix {

constexpr uint32_t kBinMax = 2048;              // longest length with a bin of its own
constexpr uint32_t kLongBin = kBinMax / 8 + 1;  // the bin of every longer fragment
constexpr uint32_t kBins = kLongBin + 1;
constexpr uint32_t kBinWords = (kBins + 63) / 64;

struct FragRef {
  uint64_t key;  // list-order key: ~slot above, offset in the block below
  void* data;    // the fragment's data address (its list link)
};

struct alignas(32) Bin {  // 32 bytes: a bin's place is a shift away
  FragRef* v;     // the fragments, unordered
  uint32_t n;     // fragments held
  uint32_t cap;   // room in v
  int32_t minAt;  // place of the smallest key (in the long bin: the
                  // shortest, then smallest key), -1 when not known
};

// A default block's bitmap words, its spare one included: such a bitmap
// lives in its slot's entry, one load nearer than a bitmap of its own.
constexpr uint32_t kOwnWords = 17;
static_assert((kStBlockData / 8 + 63) / 64 + 1 == kOwnWords);

struct BlockBits {
  stblock* block;   // the block of this slot
  uint64_t* bits;   // null: the bits are `own`; else one bit per 8-byte position
                    // of the data area, then the summary (kept only when
                    // words > kScanWords)
  uint32_t words;   // words of bits (the summary follows them)
  uint64_t own[kOwnWords];
};

}  // namespace stix

// What every call reads comes first, in one cache line; then the bins.
struct alignas(64) stindex {
  uint64_t nonEmpty[stix::kBinWords];  // one bit per bin that holds fragments
  uint32_t topWord;  // no word of nonEmpty above this one holds a bit, but
                     // perhaps the last (the long bin's), which is not counted
  bool broken;  // an allocation failed: the pool drops the index after this call
  stix::BlockBits* blocks;             // by slot - 1
  uint32_t nblocks;
  uint32_t capBlocks;
  stix::Bin bins[stix::kBins];
};
static_assert(offsetof(stindex, bins) == 64, "the fields every call reads fill one line");

namespace {

using stix::Bin;
using stix::BlockBits;
using stix::FragRef;
using stix::kBinMax;
using stix::kLongBin;
using stix::kBins;
using stix::kBinWords;

// Fragment lengths are multiples of 8, so every length past kBinMax gives
// kLongBin or more here: a minimum, without a branch.
[[gnu::always_inline]] inline uint32_t binOf(uint32_t length) {
  const uint32_t q = length / 8;
  return q < kLongBin ? q : kLongBin;
}

[[gnu::always_inline]] inline uint32_t placeOf(void* data) {
  uint32_t at;
  std::memcpy(&at, bytes(data) + 8, 4);
  return at;
}
[[gnu::always_inline]] inline void setPlace(void* data, uint32_t at) { std::memcpy(bytes(data) + 8, &at, 4); }

stblock* blockOfHdr(stpiece* h) { return reinterpret_cast<stblock*>(bytes(h) - h->offset); }
[[gnu::always_inline]] inline uint64_t keyOf(const stblock* b, const stpiece* h) {
  return uint64_t{~b->slot} << 32 | h->offset;
}
[[gnu::always_inline]] inline uint32_t posOf(stblock* b, const void* h) {
  return static_cast<uint32_t>((reinterpret_cast<uintptr_t>(h) - reinterpret_cast<uintptr_t>(b->data())) / 8);
}
[[gnu::always_inline]] inline stpiece* hdrAt(stblock* b, uint32_t pos) { return reinterpret_cast<stpiece*>(b->data() + size_t{pos} * 8); }

[[gnu::always_inline]] inline uint32_t lengthOf(const FragRef& r) { return hdrOf(r.data)->length; }

// The long bin's order: shorter first, then list order.
[[gnu::always_inline]] inline bool longBefore(const FragRef& a, const FragRef& b) {
  const uint32_t la = lengthOf(a), lb = lengthOf(b);
  return la < lb || (la == lb && a.key < b.key);
}

// Allocations of index memory still allowed before each fails as an
// exhausted heap's would (stLimitIndexMemory); negative: no limit.
long indexAllocsLeft = -1;

// True when the test limit refuses this allocation of index memory.
[[gnu::cold]] bool indexMemoryRefused() {
  if (indexAllocsLeft < 0) return false;
  if (indexAllocsLeft == 0) return true;
  --indexAllocsLeft;
  return false;
}

// Doubles a bin's room; false (the index broken) when that memory cannot be had.
[[gnu::noinline, gnu::cold]] bool growBin(stindex* ix, Bin& bn) {
  const uint32_t cap = bn.cap ? bn.cap * 2 : 8;
  auto* v = indexMemoryRefused() ? nullptr
                                 : static_cast<FragRef*>(std::realloc(bn.v, size_t{cap} * sizeof(FragRef)));
  if (!v) {
    ix->broken = true;
    return false;
  }
  bn.v = v;
  bn.cap = cap;
  return true;
}

[[gnu::always_inline]] inline void binAdd(stindex* ix, void* data, uint32_t length, uint64_t key) {
  const uint32_t bi = binOf(length);
  Bin& bn = ix->bins[bi];
  if (bn.n == bn.cap && !growBin(ix, bn)) return;
  const uint32_t at = bn.n++;
  bn.v[at] = {key, data};
  setPlace(data, at);
  if (at == 0) {
    bn.minAt = 0;
    ix->nonEmpty[bi / 64] |= uint64_t{1} << (bi % 64);
    if (bi / 64 > ix->topWord && bi / 64 < kBinWords - 1) ix->topWord = bi / 64;
  } else if (bn.minAt >= 0 && (bi == kLongBin ? longBefore(bn.v[at], bn.v[bn.minAt]) : key < bn.v[bn.minAt].key)) {
    bn.minAt = static_cast<int32_t>(at);
  }
}

// Every call takes fragments out before it puts any in, and only putting
// in (or a new block) can break the index: its places are sound here.
[[gnu::always_inline]] inline void binRemove(stindex* ix, void* data, uint32_t length) {
  const uint32_t bi = binOf(length);
  Bin& bn = ix->bins[bi];
  const uint32_t at = placeOf(data);
  const uint32_t last = --bn.n;
  if (last == 0) {
    bn.minAt = -1;
    ix->nonEmpty[bi / 64] &= ~(uint64_t{1} << (bi % 64));
    return;
  }
  if (at != last) {
    bn.v[at] = bn.v[last];
    setPlace(bn.v[at].data, at);
  }
  if (last == 1) bn.minAt = 0;  // the one left is the smallest
  else if (bn.minAt == static_cast<int32_t>(at)) bn.minAt = -1;
  else if (bn.minAt == static_cast<int32_t>(last)) bn.minAt = static_cast<int32_t>(at);
}

// Finds the place of a bin's smallest key after it was forgotten.
[[gnu::noinline]] void findMin(Bin& bn) {
  uint32_t m = 0;
  for (uint32_t i = 1; i < bn.n; ++i)
    if (bn.v[i].key < bn.v[m].key) m = i;
  bn.minAt = static_cast<int32_t>(m);
}

[[gnu::always_inline]] inline const FragRef& binMin(Bin& bn) {
  if (bn.minAt < 0) findMin(bn);
  return bn.v[bn.minAt];
}


// Blocks of up to this many bitmap words are searched without the summary:
// keeping it up costs every fragment's start more than a short search
// over a few words saves.
constexpr uint32_t kScanWords = 64;

[[gnu::noinline]] uint64_t* separateWords(BlockBits& bb) { return bb.bits; }

// A block's bitmap words. The rare case is a call, so that the test stays a
// branch instead of a select: the common case then need not wait for the
// entry's pointer to be read.
[[gnu::always_inline]] inline uint64_t* wordsOf(BlockBits& bb) {
  if (bb.bits != nullptr) [[unlikely]]
    return separateWords(bb);
  return bb.own;
}

// A block's entry with its words, found once per call.
struct Bits {
  BlockBits& bb;
  uint64_t* const w;
  explicit Bits(BlockBits& e) : bb(e), w(wordsOf(e)) {}
};

[[gnu::noinline, gnu::cold]] void markSummary(BlockBits& bb, uint32_t w) {
  bb.bits[bb.words + w / 64] |= uint64_t{1} << (w % 64);
}

[[gnu::always_inline]] inline void setBit(const Bits& bb, uint32_t pos) {
  const uint32_t w = pos / 64;
  bb.w[w] |= uint64_t{1} << (pos % 64);
  if (bb.bb.words > kScanWords) [[unlikely]]
    markSummary(bb.bb, w);
}

[[gnu::always_inline]] inline void clearBit(const Bits& bb, uint32_t pos) {
  const uint32_t w = pos / 64;
  bb.w[w] &= ~(uint64_t{1} << (pos % 64));  // a summary bit stays; before() clears it
}

// before() in a block with a summary, from word `w` (which has no
// fragment before the position) down.
[[gnu::noinline]] int64_t beforeSummed(BlockBits& bb, uint32_t w) {
  // A summary bit may outlive its word's last bit: cleared when met here.
  uint64_t* sum = bb.bits + bb.words;
  uint32_t sw = w / 64;
  uint64_t sm = sum[sw] & ((uint64_t{1} << (w % 64)) - 1);
  for (;;) {
    while (sm) {
      const uint32_t bit = 63 - static_cast<uint32_t>(std::countl_zero(sm));
      w = sw * 64 + bit;
      if (bb.bits[w]) return int64_t{w} * 64 + 63 - std::countl_zero(bb.bits[w]);
      sum[sw] &= ~(uint64_t{1} << bit);
      sm &= ~(uint64_t{1} << bit);
    }
    if (sw == 0) return -1;
    sm = sum[--sw];
  }
}

// The last fragment position before `pos`, or -1.
[[gnu::always_inline]] inline int64_t before(const Bits& view, uint32_t pos) {
  BlockBits& bb = view.bb;
  const uint32_t w = pos / 64;
  const uint64_t* const bits = view.w;
  const uint64_t m = bits[w] & ((uint64_t{1} << (pos % 64)) - 1);
  if (m) return int64_t{w} * 64 + 63 - std::countl_zero(m);
  // Mostly a fragment lies in the word before.
  if (w > 0 && bits[w - 1]) return int64_t{w} * 64 - 1 - std::countl_zero(bits[w - 1]);
  if (bb.words > kScanWords) [[unlikely]]
    return beforeSummed(bb, w);
  for (uint32_t v = w > 0 ? w - 1 : 0; v-- > 0;)
    if (bits[v]) return int64_t{v} * 64 + 63 - std::countl_zero(bits[v]);
  return -1;
}

[[gnu::always_inline]] inline bool hasBit(const Bits& bb, uint32_t pos) {
  return bb.w[pos / 64] >> (pos % 64) & 1;
}

// A free fragment's last four bytes: its length in 8-byte units (its low 24
// bits) below the tag. A vacated piece finds the fragment right before it
// through them; they are checked against the bitmap and the fragment's
// header, so bytes the list walk left behind, or a length cut to 24 bits
// (pointing inside that fragment, where none begins), do no harm.
constexpr uint32_t kFootMax = 0xFFFFFF;
[[gnu::always_inline]] inline void setFoot(stpiece* h) {
  const uint32_t k = h->length / 8;
  const uint32_t foot = uint32_t{ST_TAG_FREE} << 24 | (k & kFootMax);
  std::memcpy(bytes(h) + h->length - 4, &foot, 4);
}

// The list predecessor of the fragment at `pos` of block `b`, or of a piece
// that becomes one there: the block's last fragment before it, or its anchor.
// The anchor's link tells at once whether the block has a fragment before
// `pos` at all.
[[gnu::always_inline]] inline void* prevOf(stblock* b, const Bits& bb, uint32_t pos) {
  const uintptr_t first = reinterpret_cast<uintptr_t>(b->anchorLink) - reinterpret_cast<uintptr_t>(b->data()) - 8;
  if (first >= uintptr_t{pos} * 8) return &b->anchorLink;
  const int64_t p = before(bb, pos);
  return p < 0 ? static_cast<void*>(&b->anchorLink) : bytes(hdrAt(b, static_cast<uint32_t>(p))) + 8;
}

// Gives block `b` the next slot (its anchor has just been linked at the head).
// Room for `n` slots in all.
bool reserveSlots(stindex* ix, uint32_t n) {
  if (n <= ix->capBlocks) return true;
  uint32_t cap = ix->capBlocks ? ix->capBlocks : 8;
  while (cap < n) cap *= 2;
  auto* v = indexMemoryRefused() ? nullptr
                                   : static_cast<BlockBits*>(std::realloc(ix->blocks, size_t{cap} * sizeof(BlockBits)));
  if (!v) return false;
  ix->blocks = v;
  ix->capBlocks = cap;
  return true;
}

// Gives block `b` slot `slot` (within the reserved room) with an empty bitmap.
void giveSlot(stindex* ix, stblock* b, uint32_t slot) {
  const uint32_t words = (b->size / 8 + 63) / 64 + 1;  // one spare: the end position
  BlockBits& bb = ix->blocks[slot - 1];
  bb.block = b;
  bb.words = words;
  bb.bits = nullptr;
  if (words <= stix::kOwnWords) {
    std::memset(bb.own, 0, sizeof bb.own);
  } else {
    bb.bits = indexMemoryRefused()
                  ? nullptr
                  : static_cast<uint64_t*>(std::calloc(words + (words + 63) / 64, sizeof(uint64_t)));
    if (!bb.bits) {
      bb.block = nullptr;
      ix->broken = true;
      return;
    }
  }
  b->slot = slot;
}

void addBlock(stindex* ix, stblock* b) {
  if (!reserveSlots(ix, ix->nblocks + 1)) {
    ix->broken = true;
    return;
  }
  giveSlot(ix, b, ++ix->nblocks);
}

// An index is never broken when a call starts (a broken one is dropped
// before the call returns), and nothing breaks it before its blocks are
// looked up, so that is not tested here.
[[gnu::always_inline]] inline BlockBits* bitsOf(stindex* ix, stblock* b) {
  const uint32_t i = b->slot - 1;  // slot 0 wraps round to no entry
  if (i >= ix->nblocks) [[unlikely]]
    return nullptr;
  BlockBits* bb = &ix->blocks[i];
  if (bb->block != b) [[unlikely]]
    return nullptr;
  return bb;
}

// A free fragment of block `b` (bits `bb`) enters or leaves the index.
[[gnu::always_inline]] inline void fragIn(stindex* ix, const Bits& bb, stblock* b, stpiece* h) {
  setBit(bb, posOf(b, h));
  binAdd(ix, bytes(h) + 8, h->length, keyOf(b, h));
}

[[gnu::always_inline]] inline void fragOut(stindex* ix, const Bits& bb, stblock* b, stpiece* h) {
  clearBit(bb, posOf(b, h));
  binRemove(ix, bytes(h) + 8, h->length);
}

[[gnu::cold]] void dropIndex(stpool* pool) {
  stindex* ix = pool->index;
  if (!ix) return;
  for (Bin& bn : ix->bins) std::free(bn.v);
  for (uint32_t i = 0; i < ix->nblocks; ++i) std::free(ix->blocks[i].bits);  // null for own bits
  std::free(ix->blocks);
  std::free(ix);
  pool->index = nullptr;
}

// The pool's index, built from the list when the pool has none; null when
// its memory cannot be had.
[[gnu::noinline, gnu::cold]] stindex* buildIndex(stpool* pool) {
  static_assert(sizeof(stindex) % alignof(stindex) == 0);
  auto* ix = indexMemoryRefused() ? nullptr
                                  : static_cast<stindex*>(std::aligned_alloc(alignof(stindex), sizeof(stindex)));
  if (!ix) return nullptr;
  std::memset(static_cast<void*>(ix), 0, sizeof(stindex));
  for (Bin& bn : ix->bins) bn.minAt = -1;
  pool->index = ix;
  // Anchors have length 1; the first in the list belongs to the newest
  // block, which takes the highest slot.
  auto anchorBlock = [](void* f) {
    return reinterpret_cast<stblock*>(bytes(f) - offsetof(stblock, anchorLink));
  };
  uint32_t anchors = 0;
  for (void* f = pool->fragHead; f; f = linkOf(f)) anchors += hdrOf(f)->length == 1;
  if (!reserveSlots(ix, anchors)) {
    dropIndex(pool);
    return nullptr;
  }
  if (anchors) std::memset(ix->blocks, 0, size_t{anchors} * sizeof(BlockBits));
  ix->nblocks = anchors;
  uint32_t slot = anchors;
  for (void* f = pool->fragHead; f; f = linkOf(f))
    if (hdrOf(f)->length == 1) giveSlot(ix, anchorBlock(f), slot--);
  stblock* cur = nullptr;
  BlockBits* bb = nullptr;
  for (void* f = pool->fragHead; f && !ix->broken; f = linkOf(f)) {
    stpiece* h = hdrOf(f);
    if (h->length == 1) {
      cur = anchorBlock(f);
      bb = bitsOf(ix, cur);
    } else if (bb) {
      fragIn(ix, Bits(*bb), cur, h);
    }
  }
  if (ix->broken) {
    dropIndex(pool);
    return nullptr;
  }
  return ix;
}

inline stindex* indexOf(stpool* pool) { return pool->index ? pool->index : buildIndex(pool); }

// The first bin from `bi` on that holds fragments (the long bin included),
// or kBins when none does.
[[gnu::always_inline]] inline uint32_t nextBin(stindex* ix, uint32_t bi) {
  const uint32_t w = bi / 64;
  const uint64_t word = ix->nonEmpty[w] >> (bi % 64);
  if (word) return bi + static_cast<uint32_t>(std::countr_zero(word));
  // Words up to the top one, then the last one (which holds the long bin):
  // short pieces leave the words between empty, and their search skips them.
  constexpr uint32_t kLast = kBinWords - 1;
  if (w < ix->topWord) {
    for (uint32_t v = w + 1; v <= ix->topWord; ++v)
      if (ix->nonEmpty[v]) return v * 64 + static_cast<uint32_t>(std::countr_zero(ix->nonEmpty[v]));
    ix->topWord = w;  // the words between are empty
  }
  if (w < kLast && ix->nonEmpty[kLast])
    return kLast * 64 + static_cast<uint32_t>(std::countr_zero(ix->nonEmpty[kLast]));
  return kBins;
}

// The shortest long fragment, the first in list order among equals.
[[gnu::noinline]] void findLongMin(Bin& longBin) {
  uint32_t m = 0;
  uint32_t mLen = lengthOf(longBin.v[0]);
  uint64_t mKey = longBin.v[0].key;
  for (uint32_t i = 1; i < longBin.n; ++i) {
    const uint32_t len = lengthOf(longBin.v[i]);
    if (len < mLen || (len == mLen && longBin.v[i].key < mKey)) {
      m = i;
      mLen = len;
      mKey = longBin.v[i].key;
    }
  }
  longBin.minAt = static_cast<int32_t>(m);
}

[[gnu::always_inline]] inline const FragRef& longMin(Bin& longBin) {
  if (longBin.minAt < 0) findLongMin(longBin);
  return longBin.v[longBin.minAt];
}

// The first in list order among the fragments of bins `lo` to `hi`, or null.
[[gnu::noinline]] const FragRef* firstAmongBins(stindex* ix, uint32_t lo, uint32_t hi) {
  const FragRef* best = nullptr;
  uint64_t bestKey = UINT64_MAX;  // no key is this large: slots start at 1
  for (uint32_t bi = lo; bi <= hi;) {
    const uint64_t word = ix->nonEmpty[bi / 64] >> (bi % 64);
    if (!word) {
      bi = (bi / 64 + 1) * 64;
      continue;
    }
    bi += static_cast<uint32_t>(std::countr_zero(word));
    if (bi > hi) break;
    const FragRef& r = binMin(ix->bins[bi]);
    if (r.key < bestKey) {
      best = &r;
      bestKey = r.key;
    }
    ++bi;
  }
  return best;
}

FragRef searchWide(stindex* ix, uint32_t need);

// The fragment a best-fit walk over the list would choose for `need` bytes
// (rules 1 and 2 above), or an entry with null data. The entry comes back
// whole: its key names the fragment's block and place without a look at
// the fragment.
[[gnu::always_inline]] inline FragRef searchIndex(stindex* ix, uint32_t need) {
  const uint32_t goodEnough = (need + need / 8 + 7) & ~7u;  // as the walk computes it
  if (need <= kBinMax && goodEnough <= kBinMax) {
    // Every good-enough length has a bin of its own, so one step over the
    // bins' bitmap finds the first bin that fits. Beyond the good-enough
    // bins it is the shortest one that fits; within them, mostly the only
    // one holding fragments.
    const uint32_t lo = need / 8, hi = goodEnough / 8;
    const uint32_t first = nextBin(ix, lo);
    if (first > hi) {
      if (first < kLongBin) return binMin(ix->bins[first]);
      if (first == kLongBin) return longMin(ix->bins[kLongBin]);  // every long one fits
      return {};
    }
    // Mostly no other good-enough bin holds fragments.
    const uint32_t after = first + 1;
    if (after > hi) return binMin(ix->bins[first]);
    if (after / 64 == hi / 64) {
      // All in one word of the bitmap (always so for the two bins of most
      // short pieces): its bits name the other bins.
      uint64_t others = ix->nonEmpty[after / 64] >> (after % 64) & ((uint64_t{2} << (hi - after)) - 1);
      const FragRef* best = &binMin(ix->bins[first]);
      for (; others; others &= others - 1) {
        const FragRef& r = binMin(ix->bins[after + static_cast<uint32_t>(std::countr_zero(others))]);
        if (r.key < best->key) best = &r;
      }
      return *best;
    }
    return *firstAmongBins(ix, first, hi);
  }
  return searchWide(ix, need);
}

// searchIndex for lengths whose good-enough ones reach the long bin.
[[gnu::noinline]] FragRef searchWide(stindex* ix, uint32_t need) {
  const uint32_t goodEnough = (need + need / 8 + 7) & ~7u;
  Bin& longBin = ix->bins[kLongBin];
  bool goodOnes = goodEnough >= need;
  if (goodOnes) {
    const FragRef* best = nullptr;
    if (need <= kBinMax) best = firstAmongBins(ix, need / 8, binOf(goodEnough < kBinMax ? goodEnough : kBinMax));
    if (goodEnough > kBinMax) {
      for (uint32_t i = 0; i < longBin.n; ++i) {
        const FragRef& r = longBin.v[i];
        const uint32_t len = lengthOf(r);
        if (len >= need && len <= goodEnough && (!best || r.key < best->key)) best = &r;
      }
    }
    if (best) return *best;
  }
  if (need <= kBinMax) {
    // The shortest bin that fits: every bin up to the good-enough length
    // is empty by now.
    const uint32_t bi = nextBin(ix, need / 8);
    if (bi < kLongBin) return binMin(ix->bins[bi]);
  }
  if (longBin.n == 0) return {};
  // The shortest long one (first in list order among equals), when it
  // fits, is the one; otherwise look at each.
  if (const FragRef& m = longMin(longBin); lengthOf(m) >= need) return m;
  const FragRef* best = nullptr;
  uint32_t bestLen = 0;
  for (uint32_t i = 0; i < longBin.n; ++i) {
    const FragRef& r = longBin.v[i];
    const uint32_t len = lengthOf(r);
    if (len < need) continue;
    if (!best || len < bestLen || (len == bestLen && r.key < best->key)) {
      best = &r;
      bestLen = len;
    }
  }
  return best ? *best : FragRef{};
}

// As takeFragment, through the index. The fragment's predecessor in the
// list is the block's previous fragment, or its anchor.
// The bulk-rent mode's first fit: the first fragment in the list that fits.
[[gnu::noinline]] void* firstFit(stpool* pool, uint32_t len) {
  for (void* f = pool->fragHead; f; f = linkOf(f))
    if (hdrOf(f)->length >= len) return f;
  return nullptr;
}

[[gnu::always_inline]] inline stpiece* takeIndexed(stpool* pool, stindex* ix, uint32_t len) {
  if (st_nalloc_first_fit == 2) return nullptr;
  FragRef r;
  if (st_nalloc_first_fit == 1) [[unlikely]] {
    r.data = firstFit(pool, len);
    if (!r.data) return nullptr;
    r.key = keyOf(blockOfHdr(hdrOf(r.data)), hdrOf(r.data));
  } else {
    r = searchIndex(ix, len);
    if (!r.data) return nullptr;
  }
  void* const frag = r.data;
  stpiece* h = hdrOf(frag);
  // The key gives the block and the fragment's place in it, so the block's
  // bits are looked up while the fragment's header is still being read.
  // Every fragment the index or the list holds lies in a block with a slot
  // of this index (a block gets one when its anchor is linked).
  const uint32_t offset = static_cast<uint32_t>(r.key);
  stblock* b = reinterpret_cast<stblock*>(bytes(h) - offset);
  const Bits bb(ix->blocks[~static_cast<uint32_t>(r.key >> 32) - 1]);
  const uint32_t from = (offset - sizeof(stblock)) / 8;
  void* prev = prevOf(b, bb, from);
  const uint32_t flen = h->length;
  if (uint64_t{flen} < uint64_t{len} + 17) {
    fragOut(ix, bb, b, h);
    linkOf(prev) = linkOf(frag);
    return h;
  }
  auto* rest = reinterpret_cast<stpiece*>(bytes(h) + len);
  rest->offset = h->offset + len;
  rest->length = flen - len;
  void* restData = bytes(rest) + 8;
  linkOf(restData) = linkOf(frag);
  linkOf(prev) = restData;
  h->length = len;
  setFoot(rest);
  // The fragment's start bit moves to the rest's; in one word the word
  // stays non-zero and its summary bit stays.
  const uint32_t to = from + len / 8;
  if (from / 64 == to / 64) {
    bb.w[from / 64] ^= uint64_t{1} << (from % 64) | uint64_t{1} << (to % 64);
  } else {
    clearBit(bb, from);
    setBit(bb, to);
  }
  // Nothing has broken the index in this call yet; a long rest means a long
  // fragment.
  if (rest->length > kBinMax) {
    // The rest keeps the fragment's entry among the long ones. It only
    // got shorter: the shortest stays so, any other may become it.
    Bin& lb = ix->bins[kLongBin];
    const uint32_t at = placeOf(frag);
    lb.v[at] = {r.key + len, restData};  // the same block, len bytes on
    setPlace(restData, at);
    if (lb.minAt >= 0 && lb.minAt != static_cast<int32_t>(at) && longBefore(lb.v[at], lb.v[lb.minAt]))
      lb.minAt = static_cast<int32_t>(at);
  } else {
    binRemove(ix, frag, flen);
    binAdd(ix, restData, rest->length, r.key + len);
  }
  return h;
}

// Fragment `ph` (data `prev`) of block `b` grows to `length` bytes.
[[gnu::always_inline]] inline void growFrag(stindex* ix, stblock* b, stpiece* ph, void* prev, uint32_t length) {
  const uint32_t was = ph->length;
  ph->length = length;
  if (binOf(was) != kLongBin) {
    binRemove(ix, prev, was);
    binAdd(ix, prev, length, keyOf(b, ph));
  } else if (!ix->broken) {
    // A long one stays in place; grown, it may no longer be the shortest.
    Bin& lb = ix->bins[kLongBin];
    const uint32_t at = placeOf(prev);
    if (lb.minAt == static_cast<int32_t>(at)) lb.minAt = -1;
  }
}

// Piece `h` (data `data`, already merged with a fragment behind it) ends up
// right behind fragment `ph` whose end mark was not this index's: it joins it.
[[gnu::noinline]] void joinUnmarked(stindex* ix, stblock* b, stpiece* ph, void* prev, stpiece* h, void* data) {
  linkOf(prev) = linkOf(data);
  growFrag(ix, b, ph, prev, ph->length + h->length);
  setFoot(ph);
}

// As returnToBlock, through the index. `tagged`: the caller saw the rented
// tag at the piece's end, which a fragment beginning there would not have.
[[gnu::always_inline]] inline bool returnIndexed(stindex* ix, BlockBits* entry, stblock* b, stpiece* h,
                                                 bool tagged) {
  const Bits bb(*entry);
  const uint32_t pos = posOf(b, h);
  if (!tagged && hasBit(bb, pos)) [[unlikely]]
    return false;  // it begins a free fragment: given back already
  // Only a fragment right behind the piece matters (it merges); any later
  // one is reached through the previous fragment's link. The bitmap has a
  // spare word, so the position at the data area's end can be tested.
  const uint32_t endPos = pos + h->length / 8;
  stpiece* next = hasBit(bb, endPos) ? hdrAt(b, endPos) : nullptr;
  uint32_t foot;
  std::memcpy(&foot, bytes(h) - 4, 4);
  const uint32_t k = foot & kFootMax;
  if (foot >> 24 == ST_TAG_FREE && k - 1 < pos && hasBit(bb, pos - k) && hdrAt(b, pos - k)->length == k * 8) {
    // A fragment ends right before the piece: the piece (and a fragment
    // behind it) joins that one, which keeps its place in the list.
    stpiece* ph = hdrAt(b, pos - k);
    void* prev = bytes(ph) + 8;
    uint32_t length = k * 8 + h->length;
    if (next) {
      fragOut(ix, bb, b, next);
      length += next->length;
      linkOf(prev) = linkOf(bytes(next) + 8);
    }
    growFrag(ix, b, ph, prev, length);
    setFoot(ph);
    return true;
  }
  void* prev = prevOf(b, bb, pos);
  stpiece* ph = hdrOf(prev);
  const bool after = prev != &b->anchorLink;
  if (after && bytes(ph) + ph->length > bytes(h)) [[unlikely]]
    return false;  // inside the fragment before it: given back already
  void* data = bytes(h) + 8;
  if (next) {
    fragOut(ix, bb, b, next);
    h->length += next->length;
    linkOf(data) = linkOf(bytes(next) + 8);
  } else {
    linkOf(data) = linkOf(prev);
  }
  if (after && bytes(ph) + ph->length == bytes(h)) [[unlikely]] {
    joinUnmarked(ix, b, ph, prev, h, data);
  } else {
    linkOf(prev) = data;
    fragIn(ix, bb, b, h);
    setFoot(h);
  }
  return true;
}

// Takes a fragment of at least `len` bytes off the pool's list, splitting it
// when it is 17 bytes or more too long. Returns its header, or null.
stpiece* takeFragment(stpool* pool, uint32_t len) {
  if (st_nalloc_first_fit == 2) return nullptr;
  const uint32_t goodEnough = (len + len / 8 + 7) & ~7u;
  void** bestLink = nullptr;
  uint32_t bestLen = 0;
  for (void** pp = &pool->fragHead; *pp; pp = &linkOf(*pp)) {
    uint32_t flen = hdrOf(*pp)->length;
    if (flen < len) continue;
    if (st_nalloc_first_fit == 1) {
      bestLink = pp;
      bestLen = flen;
      break;
    }
    if (!bestLink || flen < bestLen) {
      bestLink = pp;
      bestLen = flen;
      if (flen <= goodEnough) break;
    }
  }
  if (!bestLink) return nullptr;
  void* frag = *bestLink;
  stpiece* h = hdrOf(frag);
  if (uint64_t{bestLen} < uint64_t{len} + 17) {
    *bestLink = linkOf(frag);
    return h;
  }
  // The rest stays free, right behind the piece, in the fragment's place.
  auto* rest = reinterpret_cast<stpiece*>(bytes(h) + len);
  rest->offset = h->offset + len;
  rest->length = bestLen - len;
  void* restData = bytes(rest) + 8;
  linkOf(restData) = linkOf(frag);
  *bestLink = restData;
  h->length = len;
  return h;
}

[[gnu::noinline]] void* rentPiece(stpool* pool, uint32_t size, bool clear, const char* file, int line) {
  if (size >= ST_MAXREQ) return refuseTooLarge(size);
  const uint32_t len = rentLength(size);
  const bool zeroing = (pool->flags & ST_ZERO) != 0;
  if (pool == pgstpool && len >= kStLargeLen) {
    if (uint64_t{len} + 16 > UINT32_MAX) return fail();
    auto* r = static_cast<LargeRent*>(ut_malloc(len + 16, file, line));
    if (!r) return fail();
    r->newer = nullptr;
    r->older = largeRents;
    if (largeRents) largeRents->newer = r;
    largeRents = r;
    r->hdr = {0, len};
    uint8_t* piece = bytes(r) + offsetof(LargeRent, hdr);
    piece[len - 1] = ST_TAG_LARGE;
    void* out = piece + 8;
    if (zeroing) std::memset(out, 0, len - 9);
    else if (clear) std::memset(out, 0, size);
    return out;
  }
  uint64_t n64 = uint64_t{len} + (stomping() ? 16 : 0);
  if (n64 > UINT32_MAX - sizeof(stblock)) return fail();
  const auto n = static_cast<uint32_t>(n64);
  if (st_nalloc_first_fit && st_nalloc_len != len) st_nalloc_first_fit = 0;

  bool fromFragment = false;
  stindex* ix = indexOf(pool);
  stpiece* h = ix ? takeIndexed(pool, ix, n) : takeFragment(pool, n);
  if (!h && ix && ix->broken) {
    // The index lost track before anything changed: search the list.
    dropIndex(pool);
    ix = nullptr;
    h = takeFragment(pool, n);
  }
  stblock* b = nullptr;
  if (h) {
    fromFragment = true;
    b = reinterpret_cast<stblock*>(bytes(h) - h->offset);
  } else {
    b = stgetbk(pool, n, len, file, line);
    if (!b) return fail();
    if (b->anchor.length == 0) {
      b->anchor.length = 1;
      b->anchorLink = pool->fragHead;
      pool->fragHead = &b->anchorLink;
      if (ix) addBlock(ix, b);
    }
    b->free -= n;
    h = reinterpret_cast<stpiece*>(b->getp + b->free);
    h->offset = static_cast<uint32_t>(bytes(h) - bytes(b));
    h->length = n;
  }
  if (checkerOn()) {
    const stpiece was = *h;  // the front guard is written over it
    void* rec = utAddMemChk(b, h, was.length, 0, file, line);
    if (rec != h) {
      // The checker put guard zones round the piece: the header moves in.
      auto* g = static_cast<stpiece*>(rec);
      g->offset = was.offset + 8;
      g->length = was.length - 16;
      h = g;
      b->guarded = 1;
    }
  }
  if (ix && ix->broken) dropIndex(pool);
  bytes(h)[h->length - 1] = ST_TAG_RENTED;
  void* out = bytes(h) + 8;
  if (zeroing) {
    if (fromFragment) std::memset(out, 0, h->length - 9);
  } else if (clear) {
    std::memset(out, 0, size);
  }
  return out;
}

// The common rent first: no memory checker, no bulk-rent mode, a piece too
// short to be a large one, and the index finds a fragment. Anything else
// takes the full path, which starts the search over.
[[gnu::always_inline]] inline void* rentFirst(stpool* pool, uint32_t size, bool clear, const char* file, int line) {
  if ((utMemChkFlags | static_cast<uint32_t>(st_nalloc_first_fit)) == 0 && size < kStLargeLen - 16 &&
      pool->index) {
    stindex* ix = pool->index;
    if (stpiece* h = takeIndexed(pool, ix, rentLength(size))) {
      if (ix->broken) dropIndex(pool);
      bytes(h)[h->length - 1] = ST_TAG_RENTED;
      void* out = bytes(h) + 8;
      if (pool->flags & ST_ZERO) std::memset(out, 0, h->length - 9);
      else if (clear) std::memset(out, 0, size);
      return out;
    }
    if (ix->broken) [[unlikely]]
      dropIndex(pool);  // the full path starts with a sound one
  }
  return rentPiece(pool, size, clear, file, line);
}

struct NoFatal {
  NoFatal() { st_fatal = 0; }
  ~NoFatal() { st_fatal = 1; }
};

// Guarded pieces begin with the checker's 8-byte front guard; the header
// follows it and the back guard follows the piece.
stpiece* pieceAt(stblock* b, uint8_t* pos, uint32_t* span) {
  if (b->guarded && utMemChkFindBlock(b, pos)) {
    auto* h = reinterpret_cast<stpiece*>(pos + 8);
    *span = h->length + 16;
    return h;
  }
  auto* h = reinterpret_cast<stpiece*>(pos);
  *span = h->length;
  return h;
}

// Returns the piece with header `h` (no guards) into its block's fragments;
// false, with nothing changed, when it is free already.
bool returnToBlock(stblock* b, stpiece* h) {
  uint8_t* pos = b->getp + b->free;
  uint8_t* const end = b->data() + b->size;
  void* prev = &b->anchorLink;  // data address of the last fragment before the piece
  stpiece* next = nullptr;      // first fragment at or behind the piece
  while (pos < end) {
    uint32_t span = 0;
    stpiece* p = pieceAt(b, pos, &span);
    if (span == 0) break;  // a damaged block: stop rather than loop
    if (bytes(p)[p->length - 1] == ST_TAG_FREE) {
      // The piece itself, or a fragment over it: given back already.
      if (bytes(p) <= bytes(h) && bytes(p) + p->length > bytes(h)) return false;
      if (bytes(p) > bytes(h)) {
        next = p;
        break;
      }
      prev = bytes(p) + 8;
    }
    pos += span;
  }
  void* data = bytes(h) + 8;
  bytes(h)[h->length - 1] = ST_TAG_FREE;
  if (next && bytes(next) == bytes(h) + h->length) {
    h->length += next->length;
    linkOf(data) = linkOf(bytes(next) + 8);
  } else {
    linkOf(data) = linkOf(prev);
  }
  stpiece* ph = hdrOf(prev);
  if (prev != &b->anchorLink && bytes(ph) + ph->length == bytes(h)) {
    ph->length += h->length;
    linkOf(prev) = linkOf(data);
  } else {
    linkOf(prev) = data;
  }
  return true;
}

void freeLarge(const char* file, int line) {
  while (LargeGet* g = largeGets) {
    largeGets = g->next;
    ut_free(g, file, line);
  }
  while (LargeRent* r = largeRents) {
    largeRents = r->older;
    ut_free(r, file, line);
  }
}

}  // namespace

stpool* pgstpool = &generalPool;
int st_fatal = 1;
uint32_t st_nalloc_len = 0;
int st_nalloc_first_fit = 0;

void stInitPool(stpool* pool, uint32_t flags) {
  *pool = stpool{};
  pool->flags = flags;
}

void* st_get(stpool* pool, uint32_t size, const char* file, int line) {
  return getPiece(pool, size, true, file, line);
}
void* st_getnf(stpool* pool, uint32_t size, const char* file, int line) {
  NoFatal nf;
  return getPiece(pool, size, true, file, line);
}
void* st_getd(stpool* pool, uint32_t size, const char* file, int line) {
  return getPiece(pool, size, false, file, line);
}
void* st_getdnf(stpool* pool, uint32_t size, const char* file, int line) {
  NoFatal nf;
  return getPiece(pool, size, false, file, line);
}

void* st_rent(stpool* pool, uint32_t size, const char* file, int line) {
  return rentFirst(pool, size, true, file, line);
}
void* st_rntnf(stpool* pool, uint32_t size, const char* file, int line) {
  NoFatal nf;
  return rentPiece(pool, size, true, file, line);
}
void* st_rentd(stpool* pool, uint32_t size, const char* file, int line) {
  return rentFirst(pool, size, false, file, line);
}
void* st_rntdnf(stpool* pool, uint32_t size, const char* file, int line) {
  NoFatal nf;
  return rentPiece(pool, size, false, file, line);
}

namespace {

// A piece given back while it is free already is left as it is: taken into
// the list again it would be handed out twice, to two owners at once.
[[gnu::noinline, gnu::cold]] void refuseTwice(const char* file, int line) {
  msgn(17910, {file ? file : "", line});
}

// st_vacate past its common case.
[[gnu::noinline, gnu::cold]] void vacateSlow(stpool* pool, void* piece, const char* file, int line) {
  stpiece* h = hdrOf(piece);
  if (h->offset == 0) [[unlikely]] {
    // Not in a block: a large piece of the general pool (the pool a null
    // pool stands for here), or nothing to give back.
    if ((pool ? pool : pgstpool) == pgstpool && bytes(h)[h->length - 1] == ST_TAG_LARGE) {
      auto* r = reinterpret_cast<LargeRent*>(bytes(h) - 16);
      if (r->newer) r->newer->older = r->older;
      else largeRents = r->older;
      if (r->older) r->older->newer = r->newer;
      ut_free(r, file, line);
    }
    return;
  }
  auto* b = reinterpret_cast<stblock*>(bytes(h) - h->offset);
  if (utMemChkFlags) {
    void* real = utRmvMemCheck(b, h, file, line);
    if (real == bytes(h) - 8) {
      // A guarded piece: its guards become part of the free space.
      auto* g = static_cast<stpiece*>(real);
      g->offset = h->offset - 8;
      g->length = h->length + 16;
      h = g;
    }
  }
  // The piece goes back into its block's fragments, which are in the list
  // of the pool that owns the block, whichever pool the caller named: that
  // pool's index must follow. Mostly the caller names the owner, whose
  // index is then read without waiting for the block's header.
  stpool* owner = b->owner;
  stindex* ix = pool ? pool->index : nullptr;
  if (owner != pool || !ix) [[unlikely]]
    ix = indexOf(owner);
  BlockBits* bb = ix ? bitsOf(ix, b) : nullptr;
  bool back;
  if (bb) {
    back = returnIndexed(ix, bb, b, h, false);
    if (ix->broken) dropIndex(owner);
  } else {
    dropIndex(owner);  // it does not know this block: build it again later
    back = returnToBlock(b, h);
  }
  if (!back) refuseTwice(file, line);
}

}  // namespace

// The common case first: a piece in a block of the pool named, no memory
// checker, and an index that knows the block. Anything else starts over in
// vacateSlow, whose checks and calls stay out of this path.
void st_vacate(stpool* pool, void* piece, const char* file, int line) {
  if (!piece) return;
  stpiece* h = hdrOf(piece);
  if (h->offset != 0 && utMemChkFlags == 0 && pool && pool->index &&
      bytes(h)[h->length - 1] == ST_TAG_RENTED) [[likely]] {
    auto* b = reinterpret_cast<stblock*>(bytes(h) - h->offset);
    stindex* ix = pool->index;
    if (b->owner == pool) [[likely]] {
      if (BlockBits* bb = bitsOf(ix, b)) [[likely]] {
        const bool back = returnIndexed(ix, bb, b, h, true);
        if (ix->broken) [[unlikely]]
          dropIndex(pool);
        if (!back) [[unlikely]]
          refuseTwice(file, line);
        return;
      }
    }
  }
  vacateSlow(pool, piece, file, line);
}

void st_free(stpool* pool, const char* file, int line) {
  dropIndex(pool);
  int check = 1;
  for (stblock* list : {pool->availHead, pool->fullHead}) {
    while (stblock* b = list) {
      list = b->next;
      if (utMemChkFlags) {
        utRmvBlockMemCheck(b, file, line, check);
        check = 0;
      }
      ut_free(b, file, line);
    }
  }
  if (pool == pgstpool) freeLarge(file, line);
  stInitPool(pool, pool->flags);
}

void st_clear(stpool* pool, const char* file, int line) {
  stblock* lists[2] = {pool->availHead, pool->fullHead};
  dropIndex(pool);
  stInitPool(pool, pool->flags);
  int check = 1;
  for (stblock* list : lists) {
    while (stblock* b = list) {
      list = b->next;
      if (utMemChkFlags) {
        utRmvBlockMemCheck(b, file, line, check);
        check = 0;
      }
      initBlock(b, pool, b->size);
      appendAvail(pool, b);
    }
  }
}

void st_nalloc_begin_mc(stpool* pool, uint32_t count, uint32_t size, const char* file, int line) {
  if (pool == pgstpool || size > 65518) return;
  const uint32_t len = rentLength(size);
  st_nalloc_len = len;
  uint64_t held = 0;
  for (void* f = pool->fragHead; f; f = linkOf(f)) held += hdrOf(f)->length / len;
  if (held > count) {
    st_nalloc_first_fit = 0;
    return;
  }
  st_nalloc_first_fit = held == 0 ? 2 : 1;
  uint64_t need = count - held;
  uint64_t room = 0;
  for (stblock* b = pool->availHead; b; b = b->next) room += b->free / len;
  if (room > need) {
    st_nalloc_first_fit = 0;
    return;
  }
  need -= room;
  const uint32_t per = 32256 / len;
  while (per != 0 && need >= per) {
    stblock* b = newBlock(pool, len * per, file, line);
    if (!b) return;
    pushAvail(pool, b);
    need -= per;
  }
  if (need > 0) {
    uint64_t want = need * len;
    if (want < kStBlockData) want = kStBlockData;
    if (want > UINT32_MAX) return;
    stblock* b = newBlock(pool, static_cast<uint32_t>(want), file, line);
    if (!b) return;
    pushAvail(pool, b);
  }
}

void st_nalloc_end() { st_nalloc_first_fit = 0; }

int stScanPool(stpool* pool, stblock** blockCursor, void** pieceCursor) {
  stblock* b = *blockCursor;
  if (!b) {
    b = pool->availHead ? pool->availHead : pool->fullHead;
    *pieceCursor = b;
  }
  while (b) {
    uint8_t* pos = b->getp + b->free;
    uint8_t* const end = b->data() + b->size;
    while (pos < end) {
      uint32_t span = 0;
      stpiece* p = pieceAt(b, pos, &span);
      if (span == 0) break;
      void* data = bytes(p) + 8;
      if (bytes(p)[p->length - 1] != ST_TAG_FREE && data > *pieceCursor) {
        *blockCursor = b;
        *pieceCursor = data;
        return 1;
      }
      pos += span;
    }
    b = (b == pool->availTail) ? pool->fullHead : b->next;
    *pieceCursor = b;
  }
  *blockCursor = nullptr;
  *pieceCursor = nullptr;
  return 0;
}

stpool* stGetPoolPtr(void* piece) {
  stpiece* h = hdrOf(piece);
  if (h->offset == 0) return pgstpool;  // only large pieces live outside blocks
  return reinterpret_cast<stblock*>(bytes(h) - h->offset)->owner;
}

void* st_rtal(uint32_t size, const char* file, int line) {
  if (!pc) return fail();
  return st_get(&pc->rtalPool, size, file, line);
}

void* st_smal(uint32_t size, const char* file, int line) {
  if (!pc) return fail();
  return st_get(&pc->smalPool, size, file, line);
}

void stDropIndex(stpool* pool) { dropIndex(pool); }
void stLimitIndexMemory(long allocations) { indexAllocsLeft = allocations; }

int stEnableChecking() { return 0; }
int stTraversePools() { return 0; }

void stfatal() {
  if (argheapsiz) msgn(1129, {argheapsiz});
  else msgn(1450);
  procExit(0, 2);
}

}  // namespace dak
