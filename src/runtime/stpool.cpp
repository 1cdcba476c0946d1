// Private storage pools: blocks, get pieces, rented pieces with their free
// fragments, the general pool's large pieces and the bulk-rent mode. The
// layout contract is in stpool.h.
#include "runtime/stpool.h"

#include <cstddef>
#include <cstring>

#include "driver/common.h"
#include "runtime/msg/exit.h"
#include "runtime/msg/msg.h"
#include "driver/procglobals.h"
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

void* refuseTooLarge() {
  msgn(13934);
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
  if (size >= ST_MAXREQ) return refuseTooLarge();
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

void* rentPiece(stpool* pool, uint32_t size, bool clear, const char* file, int line) {
  if (size >= ST_MAXREQ) return refuseTooLarge();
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
  stpiece* h = takeFragment(pool, n);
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
  bytes(h)[h->length - 1] = ST_TAG_RENTED;
  void* out = bytes(h) + 8;
  if (zeroing) {
    if (fromFragment) std::memset(out, 0, h->length - 9);
  } else if (clear) {
    std::memset(out, 0, size);
  }
  return out;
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

// Returns the piece with header `h` (no guards) into its block's fragments.
void returnToBlock(stblock* b, stpiece* h) {
  uint8_t* pos = b->getp + b->free;
  uint8_t* const end = b->data() + b->size;
  void* prev = &b->anchorLink;  // data address of the last fragment before the piece
  stpiece* next = nullptr;      // first fragment at or behind the piece
  while (pos < end) {
    uint32_t span = 0;
    stpiece* p = pieceAt(b, pos, &span);
    if (span == 0) break;  // a damaged block: stop rather than loop
    if (bytes(p)[p->length - 1] == ST_TAG_FREE && p != h) {
      if (bytes(p) >= bytes(h)) {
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
  return rentPiece(pool, size, true, file, line);
}
void* st_rntnf(stpool* pool, uint32_t size, const char* file, int line) {
  NoFatal nf;
  return rentPiece(pool, size, true, file, line);
}
void* st_rentd(stpool* pool, uint32_t size, const char* file, int line) {
  return rentPiece(pool, size, false, file, line);
}
void* st_rntdnf(stpool* pool, uint32_t size, const char* file, int line) {
  NoFatal nf;
  return rentPiece(pool, size, false, file, line);
}

void st_vacate(stpool* pool, void* piece, const char* file, int line) {
  if (!piece) return;
  stpiece* h = hdrOf(piece);
  if (!pool) pool = stGetPoolPtr(piece);
  if (bytes(h)[h->length - 1] == ST_TAG_LARGE && pool == pgstpool) {
    auto* r = reinterpret_cast<LargeRent*>(bytes(h) - 16);
    if (r->newer) r->newer->older = r->older;
    else largeRents = r->older;
    if (r->older) r->older->newer = r->newer;
    ut_free(r, file, line);
    return;
  }
  if (h->offset == 0) return;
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
  returnToBlock(b, h);
}

void st_free(stpool* pool, const char* file, int line) {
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

int stEnableChecking() { return 0; }
int stTraversePools() { return 0; }

void stfatal() {
  if (argheapsiz) msgn(1129, {argheapsiz});
  else msgn(1450);
  procExit(0, 2);
}

}  // namespace dak
