// Engine storage pools, private and shared: blocks, get pieces, rented
// pieces with best-fit free fragments and merging on return, growth by
// private blocks or shared segments, statistics and the pool dump. The
// layout contract is in shpool.h.
#include "engine/env/shpool.h"

#include <sys/mman.h>

#include <cstddef>
#include <cstring>

#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/env/dbexit.h"
#include "engine/env/latch.h"
#include "engine/env/sem.h"
#include "engine/env/usrctl.h"
#include "engine/api/dsmcontext.h"
#include "runtime/alloc.h"

namespace dak {

void dsmAdviseHugePages(void* start, uint64_t len) {
#ifdef MADV_HUGEPAGE
  const uintptr_t from = (reinterpret_cast<uintptr_t>(start) + kDsmHugePage - 1) & ~uintptr_t{kDsmHugePage - 1};
  const uintptr_t to = (reinterpret_cast<uintptr_t>(start) + len) & ~uintptr_t{kDsmHugePage - 1};
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
  (void)start;
  (void)len;
#endif
}

namespace {

dsmStoragePool enginePool{};

uint8_t* bytes(void* p) { return static_cast<uint8_t*>(p); }
uint64_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }
uint64_t& linkOf(void* data) { return *static_cast<uint64_t*>(data); }
dsmPieceHdr* hdrOf(void* data) { return reinterpret_cast<dsmPieceHdr*>(bytes(data) - 16); }

// Link words hold addresses in a private pool and QPs in a shared one.
struct Links {
  dsmContext* ctx;
  bool shared;
  Links(dsmContext* c, const dsmStoragePool* pool) : ctx(c), shared(pool->shmDesc != 0) {}
  void* p(uint64_t v) const {
    return shared ? shmQPtoP(ctx, v) : reinterpret_cast<void*>(static_cast<uintptr_t>(v));
  }
  dsmAbk* blk(uint64_t v) const { return static_cast<dsmAbk*>(p(v)); }
  uint64_t q(const void* a) const { return shared ? shmPtoQP(ctx, a) : addr(a); }
};

// Holds the pool's private latch until released or destroyed.
class PrivHold {
 public:
  PrivHold(dsmContext* ctx, dsmStoragePool* pool) : ctx_(ctx), word_(&pool->privLatch) {
    latPrivLatch(ctx_, word_);
  }
  ~PrivHold() { release(); }
  void release() {
    if (word_) latFreePrivLatch(ctx_, word_);
    word_ = nullptr;
  }
  PrivHold(const PrivHold&) = delete;
  PrivHold& operator=(const PrivHold&) = delete;

 private:
  dsmContext* ctx_;
  int32_t* word_;
};

// Holds shared latch 7 when asked to.
class ShHold {
 public:
  ShHold(dsmContext* ctx, bool take) : ctx_(ctx), held_(take) {
    if (held_) latlatch(ctx_, MTL_SHPOOL);
  }
  ~ShHold() { release(); }
  void release() {
    if (held_) latunlatch(ctx_, MTL_SHPOOL);
    held_ = false;
  }
  ShHold(const ShHold&) = delete;
  ShHold& operator=(const ShHold&) = delete;

 private:
  dsmContext* ctx_;
  bool held_;
};

// Why no piece could be had; reported once the latches are released.
enum class Fail { None, NoMemory, NoGrowth, NoSegment, SmallSegment };

enum class Mode { Get, Rent };

// Exhaustion: message 6497 with the heap-size value when one is set, else
// 6498; then the engine exit with status 2.
[[noreturn]] void stFatal(dsmContext* ctx) {
  auto* db = ctx ? static_cast<dbcontext*>(ctx->pdbcontext) : nullptr;
  if (db && db->heapsiz) dsmMsgnCallBack(ctx, 6497, {db->heapsiz});
  else dsmMsgnCallBack(ctx, 6498);
  dbExit(ctx, 0, 2);
}

void* report(dsmContext* ctx, Fail why, int16_t fatal, uint64_t n) {
  switch (why) {
    case Fail::None:
      return nullptr;
    case Fail::NoMemory:
      if (fatal) stFatal(ctx);
      return nullptr;
    case Fail::NoGrowth:
      if (fatal) dsmFatalMsgnCallBack(ctx, 6495);
      dsmMsgnCallBack(ctx, 14394);
      return nullptr;
    case Fail::NoSegment:
      dsmMsgnCallBack(ctx, 6494);
      dbExit(ctx, 0, 2);
    case Fail::SmallSegment:
      dsmFatalMsgnCallBack(ctx, 6496, {static_cast<unsigned long long>(n)});
  }
  return nullptr;
}

// A shared pool may grow when the database has no semaphore set, or when
// semaphore 1 of its set is 1 and the caller's state is not 9.
bool mayGrow(dsmContext* ctx) {
  auto* db = static_cast<dbcontext*>(ctx ? ctx->pdbcontext : nullptr);
  if (!db || !db->hasSemSet) return true;
  if (semValue(ctx, db->semid, 1) != 1) return false;
  usrctl* u = dbGetUserctl(ctx);
  return !u || (u->uc_state >> 8) != 9;
}

// First fit over the available list; else a new private block or segment.
dsmAbk* stmGetbk(dsmContext* ctx, dsmStoragePool* pool, const Links& L, Mode mode,
                 uint64_t n, Fail* why) {
  for (dsmAbk* b = L.blk(pool->availHead); b; b = L.blk(b->next)) {
    if (b->notAvailable) continue;
    if (mode == Mode::Rent ? b->free >= n
                           : (b->free > n ||
                              (b->free == n && bytes(L.p(b->getp)) + n < b->data() + b->size)))
      return b;
  }
  if (!L.shared) {
    uint64_t size = pool->blockSize;
    if (size < n) size = n;
    if (size < kDsmMinBlock) size = kDsmMinBlock;
    if (size > UINT32_MAX - sizeof(dsmAbk)) {
      *why = Fail::NoMemory;
      return nullptr;
    }
    auto* b = static_cast<dsmAbk*>(dbut_utmalloc(static_cast<uint32_t>(size + sizeof(dsmAbk))));
    if (!b) {
      *why = Fail::NoMemory;
      return nullptr;
    }
    // A private block of many megabytes holds a buffer pool's blocks: huge
    // pages spare a page walk on nearly every block a pass over a large
    // pool touches (the pages of a small pool stay small: a huge page is
    // committed whole at its first touch).
    if (size + sizeof(dsmAbk) >= kDsmHugeBlock) dsmAdviseHugePages(b, size + sizeof(dsmAbk));
    stIntabk(ctx, b, pool, size, size);
    if (n == size) stLnkx(ctx, pool, b);
    else stLnk(ctx, pool, b);
    return b;
  }
  if (!mayGrow(ctx)) {
    *why = Fail::NoGrowth;
    return nullptr;
  }
  auto* desc = static_cast<shmPoolDesc*>(shmQPtoP(ctx, pool->shmDesc));
  if (!desc) {
    *why = Fail::NoSegment;
    return nullptr;
  }
  // The segment's head comes before the data area, so it is counted in.
  const uint64_t want = (n + kShmSegHead + kDsmSegRound - 1) / kDsmSegRound * kDsmSegRound;
  if (desc->segSize < want) desc->segSize = want;
  auto* b = static_cast<dsmAbk*>(shmFormatSegment(ctx, desc));
  if (!b) {
    *why = Fail::NoSegment;
    return nullptr;
  }
  if (b->free < n) {
    *why = Fail::SmallSegment;
    return nullptr;
  }
  return b;
}

// Takes the best-fitting fragment of at least `len` bytes off the list,
// splitting it when it is 25 bytes or more too long. Returns its header.
dsmPieceHdr* takeFragment(dsmStoragePool* pool, const Links& L, uint64_t len) {
  const uint64_t goodEnough = (len + len / 8 + 7) & ~uint64_t{7};
  uint64_t* bestLink = nullptr;
  uint64_t bestLen = 0;
  for (uint64_t* pp = &pool->fragHead; *pp;) {
    void* d = L.p(*pp);
    if (!d) break;  // a link this process cannot resolve
    const uint64_t flen = hdrOf(d)->length;
    if (flen >= len && (!bestLink || flen < bestLen)) {
      bestLink = pp;
      bestLen = flen;
      if (flen <= goodEnough) break;
    }
    pp = &linkOf(d);
  }
  if (!bestLink) return nullptr;
  void* frag = L.p(*bestLink);
  dsmPieceHdr* h = hdrOf(frag);
  if (bestLen < len + 25) {
    *bestLink = linkOf(frag);
    return h;
  }
  auto* rest = reinterpret_cast<dsmPieceHdr*>(bytes(h) + len);
  rest->offset = L.shared ? 0 : h->offset + len;
  rest->length = bestLen - len;
  bytes(rest)[rest->length - 1] = DSM_TAG_FREE;
  void* restData = bytes(rest) + 16;
  linkOf(restData) = linkOf(frag);
  *bestLink = L.q(restData);
  h->length = len;
  return h;
}

// Returns the piece with header `h` into block `b`: the walk of the rented
// region and the merge with free neighbours. False, with nothing changed,
// when the walk does not find h as a rented piece: one given back already
// (free, or merged into a neighbour) or no piece at all, which linked again
// would loop the free list or lie inside a fragment, handed out twice.
bool stmVacInBlock(const Links& L, dsmAbk* b, dsmPieceHdr* h) {
  uint8_t* pos = bytes(L.p(b->getp)) + b->free;
  uint8_t* const end = b->data() + b->size;
  void* prev = &b->anchorLink;  // data address of the last fragment before h
  dsmPieceHdr* next = nullptr;  // first fragment behind h
  bool found = false;
  while (pos < end) {
    auto* p = reinterpret_cast<dsmPieceHdr*>(pos);
    if (p->length == 0 || p->length > uint64_t(end - pos)) break;  // damaged
    const bool isFree = pos[p->length - 1] == DSM_TAG_FREE;
    if (p == h) {
      if (isFree) return false;
      found = true;
    } else if (pos > bytes(h)) {
      if (!found) return false;  // stepped over h: no piece starts there
      if (isFree) {
        next = p;
        break;
      }
    } else if (isFree) {
      prev = pos + 16;
    }
    pos += p->length;
  }
  if (!found) return false;
  void* data = bytes(h) + 16;
  bytes(h)[h->length - 1] = DSM_TAG_FREE;
  if (next && bytes(next) == bytes(h) + h->length) {
    h->length += next->length;
    linkOf(data) = linkOf(bytes(next) + 16);
  } else {
    linkOf(data) = linkOf(prev);
  }
  dsmPieceHdr* ph = hdrOf(prev);
  if (prev != &b->anchorLink && bytes(ph) + ph->length == bytes(h)) {
    ph->length += h->length;
    linkOf(prev) = linkOf(data);
  } else {
    linkOf(prev) = L.q(data);
  }
  return true;
}

constexpr int kMsgNotRented = 17933;

bool inRentedRegion(const Links& L, dsmAbk* b, const void* piece) {
  const uint8_t* start = bytes(L.p(b->getp)) + b->free;
  const uint8_t* p = static_cast<const uint8_t*>(piece);
  return p >= start && p < b->data() + b->size;
}

unsigned long long J(const void* p) { return addr(p); }
unsigned long long J(uint64_t v) { return v; }

}  // namespace

dsmStoragePool* pdsmStoragePool = &enginePool;

void stmInitPool(dsmContext*, dsmStoragePool* pool, uint32_t flags, uint32_t blockSize) {
  std::memset(pool, 0, sizeof *pool);
  pool->flags = flags;
  pool->blockSize = blockSize;
  tstclr(&pool->privLatch);
}

void stIntabk(dsmContext* ctx, dsmAbk* block, dsmStoragePool* pool, uint64_t size,
              uint64_t free) {
  const Links L(ctx, pool);
  block->free = free;
  block->size = size;
  block->notAvailable = free == 0 ? 1 : 0;
  block->getp = L.q(block->data());
  block->next = 0;
  block->anchor = {L.shared ? 0 : uint64_t{offsetof(dsmAbk, anchor)}, 0};
  block->anchorLink = 0;
  block->marker = DSM_ABK_MARKER;
  std::memset(block->pad, 0, sizeof block->pad);
  block->owner = L.shared ? 0 : addr(pool);
  if (pool->flags & DSM_POOL_ZERO) std::memset(block->data(), 0, size);
}

void stLnk(dsmContext* ctx, dsmStoragePool* pool, dsmAbk* block) {
  const Links L(ctx, pool);
  block->next = 0;
  const uint64_t self = L.q(block);
  if (dsmAbk* tail = L.blk(pool->availTail)) tail->next = self;
  else pool->availHead = self;
  pool->availTail = self;
}

void stLnkx(dsmContext* ctx, dsmStoragePool* pool, dsmAbk* block) {
  const Links L(ctx, pool);
  block->next = pool->fullHead;
  pool->fullHead = L.q(block);
}

void stMakeAbkAvailable(dsmContext* ctx, QP head) {
  for (auto* b = static_cast<dsmAbk*>(shmQPtoP(ctx, head)); b;
       b = static_cast<dsmAbk*>(shmQPtoP(ctx, b->next))) {
    if (b->notAvailable == 1) {
      b->notAvailable = 0;
      b->free = b->size;
    }
  }
}

void* stGetDirty(dsmContext* ctx, dsmStoragePool* pool, uint64_t size, int16_t fatal) {
  if (size > UINT32_MAX) return report(ctx, Fail::NoMemory, fatal, size);
  const uint64_t len = (size + 7) & ~uint64_t{7};
  if (pool == pdsmStoragePool && len > kDsmLargeLen) {
    void* p = dbut_utmalloc(static_cast<uint32_t>(len));
    if (!p) return report(ctx, Fail::NoMemory, fatal, len);
    // Nobody else would clear a bare allocation of a zeroing pool.
    if (pool->flags & DSM_POOL_ZERO) std::memset(p, 0, len);
    return p;
  }
  const Links L(ctx, pool);
  Fail why = Fail::NoMemory;
  void* out = nullptr;
  {
    PrivHold priv(ctx, pool);
    ShHold sh(ctx, L.shared && dbGetUserctl(ctx) != nullptr);
    if (dsmAbk* b = stmGetbk(ctx, pool, L, Mode::Get, len, &why)) {
      out = L.p(b->getp);
      b->getp = L.q(bytes(out) + len);
      b->free -= len;
    }
  }
  return out ? out : report(ctx, why, fatal, len);
}

void* stGetIt(dsmContext* ctx, dsmStoragePool* pool, uint64_t size, int16_t fatal) {
  void* p = stGetDirty(ctx, pool, size, fatal);
  if (p && !(pool->flags & DSM_POOL_ZERO)) std::memset(p, 0, size);
  return p;
}

void* stGet(dsmContext* ctx, dsmStoragePool* pool, uint64_t size) {
  return stGetIt(ctx, pool, size, 1);
}

void* stGetd(dsmContext* ctx, dsmStoragePool* pool, uint64_t size) {
  return stGetDirty(ctx, pool, size, 1);
}

void* stRentDirty(dsmContext* ctx, dsmStoragePool* pool, uint64_t size, int16_t fatal) {
  if (size > kDsmMaxRent) {
    if (fatal) dsmFatalMsgnCallBack(ctx, 6493, {static_cast<unsigned long long>(size)});
    dsmMsgnCallBack(ctx, 14393, {static_cast<unsigned long long>(size)});
    return nullptr;
  }
  const uint64_t len = ((size < 8 ? 8 : size) + 24) & ~uint64_t{7};
  const bool zeroing = (pool->flags & DSM_POOL_ZERO) != 0;
  if (pool == pdsmStoragePool && len > kDsmLargeLen) {
    auto* h = static_cast<dsmPieceHdr*>(dbut_utmalloc(static_cast<uint32_t>(len)));
    if (!h) return report(ctx, Fail::NoMemory, fatal, len);
    *h = {0, len};
    bytes(h)[len - 1] = DSM_TAG_LARGE;
    if (zeroing) std::memset(bytes(h) + 16, 0, len - 17);
    return bytes(h) + 16;
  }
  const Links L(ctx, pool);
  Fail why = Fail::NoMemory;
  dsmPieceHdr* h = nullptr;
  bool fromFragment = false;
  {
    PrivHold priv(ctx, pool);
    ShHold sh(ctx, L.shared);
    h = takeFragment(pool, L, len);
    if (h) {
      fromFragment = true;
    } else if (dsmAbk* b = stmGetbk(ctx, pool, L, Mode::Rent, len, &why)) {
      if (b->anchor.length == 0) {
        b->anchor.length = 1;
        b->anchorLink = pool->fragHead;
        pool->fragHead = L.q(&b->anchorLink);
      }
      b->free -= len;
      h = reinterpret_cast<dsmPieceHdr*>(bytes(L.p(b->getp)) + b->free);
      h->offset = L.shared ? 0 : uint64_t(bytes(h) - bytes(b));
      h->length = len;
    }
    if (h) bytes(h)[h->length - 1] = L.shared ? DSM_TAG_SHARED : DSM_TAG_PRIVATE;
  }
  if (!h) return report(ctx, why, fatal, len);
  if (zeroing && fromFragment) std::memset(bytes(h) + 16, 0, h->length - 17);
  return bytes(h) + 16;
}

void* stRentIt(dsmContext* ctx, dsmStoragePool* pool, uint64_t size, int16_t fatal) {
  void* p = stRentDirty(ctx, pool, size, fatal);
  if (p && !(pool->flags & DSM_POOL_ZERO)) std::memset(p, 0, size);
  return p;
}

void* stRent(dsmContext* ctx, dsmStoragePool* pool, uint64_t size) {
  return stRentIt(ctx, pool, size, 1);
}

void* stRentd(dsmContext* ctx, dsmStoragePool* pool, uint64_t size) {
  return stRentDirty(ctx, pool, size, 1);
}

uint64_t stSizeRented(dsmContext*, void* piece) {
  return piece ? hdrOf(piece)->length - 17 : 0;
}

void stVacate(dsmContext* ctx, dsmStoragePool* pool, void* piece) {
  if (!piece) return;
  dsmPieceHdr* h = hdrOf(piece);
  if (bytes(h)[h->length - 1] == DSM_TAG_LARGE && pool == pdsmStoragePool) {
    dbut_utfree(h);
    return;
  }
  bool refused = false;  // reported once the latches are released
  if (h->offset != 0) {
    auto* b = reinterpret_cast<dsmAbk*>(bytes(h) - h->offset);
    auto* owner = reinterpret_cast<dsmStoragePool*>(static_cast<uintptr_t>(b->owner));
    if (!owner) owner = pool;
    PrivHold priv(ctx, owner);
    refused = !stmVacInBlock(Links(ctx, owner), b, h);
  } else {
    const Links L(ctx, pool);
    if (!L.shared) return;  // not a piece of this pool's blocks
    PrivHold priv(ctx, pool);
    ShHold sh(ctx, true);
    dsmAbk* in = nullptr;
    for (uint64_t head : {pool->availHead, pool->fullHead})
      for (dsmAbk* b = L.blk(head); b && !in; b = L.blk(b->next))
        if (inRentedRegion(L, b, h)) in = b;
    refused = in && !stmVacInBlock(L, in, h);
  }
  if (refused) dsmMsgnCallBack(ctx, kMsgNotRented, {static_cast<unsigned long long>(addr(piece))});
}

namespace {

// The rented region of a private block (from getp + free to the end of
// its data area), wiped before the block goes back: a piece its renter
// never gave back, a pass-phrase record among them, would leave its bytes
// in the heap. Gets are left as they are (a buffer pool's blocks are gets).
void wipeRented(dsmAbk* b) {
  uint8_t* const start = b->data();
  uint8_t* const end = start + b->size;
  uint8_t* from = bytes(reinterpret_cast<void*>(static_cast<uintptr_t>(b->getp)));
  from = from >= start && from <= end && b->free <= uint64_t(end - from) ? from + b->free : start;
  explicit_bzero(from, size_t(end - from));
}

}  // namespace

void stFree(dsmContext* ctx, dsmStoragePool* pool) {
  if (pool->shmDesc != 0) return;
  PrivHold priv(ctx, pool);
  for (uint64_t head : {pool->availHead, pool->fullHead}) {
    for (auto* b = reinterpret_cast<dsmAbk*>(static_cast<uintptr_t>(head)); b;) {
      auto* next = reinterpret_cast<dsmAbk*>(static_cast<uintptr_t>(b->next));
      wipeRented(b);
      dbut_utfree(b);
      b = next;
    }
  }
  pool->availHead = pool->availTail = pool->fullHead = pool->fragHead = 0;
}

uint64_t stAbkFreeStat(dsmContext* ctx, dsmStoragePool* pool, dsmAbk* block) {
  const Links L(ctx, pool);
  ShHold sh(ctx, L.shared);
  uint64_t total = block->free;
  uint8_t* pos = bytes(L.p(block->getp)) + block->free;
  uint8_t* const end = block->data() + block->size;
  while (pos < end) {
    auto* p = reinterpret_cast<dsmPieceHdr*>(pos);
    if (p->length == 0 || p->length > uint64_t(end - pos)) break;
    if (pos[p->length - 1] == DSM_TAG_FREE) total += p->length;
    pos += p->length;
  }
  return total;
}

uint64_t stPoolFreeChunkStat(dsmContext* ctx, dsmStoragePool* pool) {
  const Links L(ctx, pool);
  ShHold sh(ctx, L.shared);
  uint64_t total = 0;
  for (dsmAbk* b = L.blk(pool->availHead); b; b = L.blk(b->next)) total += b->free;
  return total;
}

uint64_t stPoolFreeStat(dsmContext* ctx, dsmStoragePool* pool) {
  const Links L(ctx, pool);
  ShHold sh(ctx, L.shared);
  uint64_t total = 0;
  for (dsmAbk* b = L.blk(pool->availHead); b; b = L.blk(b->next)) total += b->free;
  for (void* d = L.p(pool->fragHead); d; d = L.p(linkOf(d))) total += hdrOf(d)->length;
  return total;
}

void stPoolDump(dsmContext* ctx, dsmStoragePool* pool, int flags) {
  const Links L(ctx, pool);
  ShHold sh(ctx, L.shared);
  auto line = [ctx](const char* format, MsgArgs args = {}) { dsmMsgdCallBack(ctx, format, args); };
  line("%LstPoolDump: pstpool: %J", {J(pool)});
  auto blocks = [&](uint64_t head) {
    uint64_t room = 0;
    for (dsmAbk* b = L.blk(head); b; b = L.blk(b->next)) {
      line("%L          : abk: %J", {J(b)});
      line("%L          : rmleft: %J", {J(b->free)});
      line("%L          : abksize: %J", {J(b->size)});
      line("%L          : notAvailable: %x", {int{b->notAvailable}});
      line("%L          : pstpool: %J", {J(b->owner)});
      room += b->free;
    }
    if (room > 0) line("%L          : Total roomLeft: %J", {J(room)});
  };
  blocks(pool->availHead);
  line("%L Full abks:");
  blocks(pool->fullHead);
  line("%LFree Frags:");
  uint64_t fragSpace = 0;
  for (void* d = L.p(pool->fragHead); d; d = L.p(linkOf(d))) {
    line("%L          : parea: %J", {J(d)});
    line("%L          : rentlen: %J", {J(hdrOf(d)->length)});
    fragSpace += hdrOf(d)->length;
  }
  if (fragSpace != 0) line("%L          : Total fragment space: %J", {J(fragSpace)});
  line("%LstPoolDump: pstpool: %J", {J(pool)});
  if (!(flags & 1)) return;
  line("%LstRent() Allocations:");
  for (dsmAbk* b = L.blk(pool->availHead); b; b = L.blk(b->next)) {
    uint8_t* const end = b->data() + b->size;
    line("%L          : abk: %J abkEnd: %J", {J(b), J(end - 1)});
    uint64_t count = 0, space = 0;
    for (uint8_t* pos = bytes(L.p(b->getp)) + b->free; pos < end;) {
      auto* p = reinterpret_cast<dsmPieceHdr*>(pos);
      if (p->length == 0 || p->length > uint64_t(end - pos)) break;
      const int tag = pos[p->length - 1];
      line("%L          : offset/addr: %J, %J", {J(p->offset), J(pos)});
      line("%L          : rentlen: %J", {J(p->length)});
      switch (tag) {
        case DSM_TAG_LARGE: line("%L          : magic: %x, large entry w/no ABK", {tag}); break;
        case DSM_TAG_SHARED: line("%L          : magic: %x, SHM pool", {tag}); break;
        case DSM_TAG_PRIVATE: line("%L          : magic: %x, other", {tag}); break;
        case DSM_TAG_FREE: line("%L          : magic: %x, vacated space", {tag}); break;
        default: line("%L          : magic: %x, INVALID", {tag}); break;
      }
      ++count;
      if (tag != DSM_TAG_FREE) space += p->length;
      pos += p->length;
    }
    line("%L          : Allocations: %J", {J(count)});
    line("%L          :       Space: %J", {J(space)});
  }
}

}  // namespace dak
