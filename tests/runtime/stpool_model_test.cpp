// The private pools' free-fragment index against the implementation it
// replaced. `ref` below is that implementation as it was (walking the
// fragment list for every rent and the block for every vacate), without the
// memory checker and the general pool's large pieces, which the index does
// not touch. A long random run of rents, vacates, gets, bulk rents, clears
// and frees drives both on pools of their own; after every step the two
// must agree on every block (order in both lists, free room, size), on the
// whole fragment list (block, offset and length of each fragment and
// anchor, in list order) and on the piece just handed out. Now and then the
// index is dropped, as a failed allocation drops it, so that it is rebuilt
// from a list in use. Blocks are
// compared by the order in which a walk over the lists first meets them,
// pieces by their offset in their block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "runtime/memcheck.h"
#include "runtime/stpool.h"

namespace dak {
namespace {

// ---- the reference: the walking implementation -------------------------------
namespace ref {

uint32_t nallocLen = 0;
int nallocFirstFit = 0;

constexpr uint32_t kAnchorOffset = offsetof(stblock, anchor);

stpiece* hdrOf(void* data) { return reinterpret_cast<stpiece*>(static_cast<uint8_t*>(data) - 8); }
void*& linkOf(void* data) { return *static_cast<void**>(data); }
uint8_t* bytes(void* p) { return static_cast<uint8_t*>(p); }

uint32_t rentLength(uint32_t size) {
  uint64_t n = (uint64_t{size < 8 ? 8 : size} + 16) & ~uint64_t{7};
  return static_cast<uint32_t>(n);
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
  b->owner = pool;
  if (pool->flags & ST_ZERO) std::memset(b->data(), 0, dataSize);
}

stblock* newBlock(stpool* pool, uint32_t dataSize) {
  auto* b = static_cast<stblock*>(std::malloc(uint64_t{dataSize} + sizeof(stblock)));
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

stblock* stgetbk(stpool* pool, uint32_t n, uint32_t len) {
  if (nallocFirstFit && nallocLen != len) nallocFirstFit = 0;
  stblock* chosen = nullptr;
  stblock* chosenPrev = nullptr;
  stblock* prev = nullptr;
  for (stblock* b = pool->availHead; b; prev = b, b = b->next) {
    if (b->free < n) continue;
    if (nallocFirstFit) {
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
      if (chosenPrev) chosenPrev->next = chosen->next;
      else pool->availHead = chosen->next;
      if (pool->availTail == chosen) pool->availTail = chosenPrev;
      chosen->next = pool->fullHead;
      pool->fullHead = chosen;
    }
    return chosen;
  }
  uint32_t dataSize = n < kStBlockData + 1 ? kStBlockData : n;
  stblock* b = newBlock(pool, dataSize);
  if (n == dataSize) {
    b->next = pool->fullHead;
    pool->fullHead = b;
  } else {
    appendAvail(pool, b);
  }
  return b;
}

void* get(stpool* pool, uint32_t size) {
  uint32_t len = (size + 7) & ~7u;
  stblock* b = stgetbk(pool, len, len);
  uint8_t* piece = b->getp;
  b->getp += len;
  b->free -= len;
  return piece;
}

stpiece* takeFragment(stpool* pool, uint32_t len) {
  if (nallocFirstFit == 2) return nullptr;
  const uint32_t goodEnough = (len + len / 8 + 7) & ~7u;
  void** bestLink = nullptr;
  uint32_t bestLen = 0;
  for (void** pp = &pool->fragHead; *pp; pp = &linkOf(*pp)) {
    uint32_t flen = hdrOf(*pp)->length;
    if (flen < len) continue;
    if (nallocFirstFit == 1) {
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
  auto* rest = reinterpret_cast<stpiece*>(bytes(h) + len);
  rest->offset = h->offset + len;
  rest->length = bestLen - len;
  void* restData = bytes(rest) + 8;
  linkOf(restData) = linkOf(frag);
  *bestLink = restData;
  h->length = len;
  return h;
}

void* rent(stpool* pool, uint32_t size) {
  const uint32_t len = rentLength(size);
  if (nallocFirstFit && nallocLen != len) nallocFirstFit = 0;
  stpiece* h = takeFragment(pool, len);
  if (!h) {
    stblock* b = stgetbk(pool, len, len);
    if (b->anchor.length == 0) {
      b->anchor.length = 1;
      b->anchorLink = pool->fragHead;
      pool->fragHead = &b->anchorLink;
    }
    b->free -= len;
    h = reinterpret_cast<stpiece*>(b->getp + b->free);
    h->offset = static_cast<uint32_t>(bytes(h) - bytes(b));
    h->length = len;
  }
  bytes(h)[h->length - 1] = ST_TAG_RENTED;
  return bytes(h) + 8;
}

void vacate(void* piece) {
  stpiece* h = hdrOf(piece);
  auto* b = reinterpret_cast<stblock*>(bytes(h) - h->offset);
  uint8_t* pos = b->getp + b->free;
  uint8_t* const end = b->data() + b->size;
  void* prev = &b->anchorLink;
  stpiece* next = nullptr;
  while (pos < end) {
    auto* p = reinterpret_cast<stpiece*>(pos);
    if (p->length == 0) break;
    if (bytes(p)[p->length - 1] == ST_TAG_FREE && p != h) {
      if (bytes(p) >= bytes(h)) {
        next = p;
        break;
      }
      prev = bytes(p) + 8;
    }
    pos += p->length;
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

void freePool(stpool* pool) {
  for (stblock* list : {pool->availHead, pool->fullHead}) {
    while (stblock* b = list) {
      list = b->next;
      std::free(b);
    }
  }
  pool->availHead = pool->availTail = pool->fullHead = nullptr;
  pool->fragHead = nullptr;
}

void clearPool(stpool* pool) {
  stblock* lists[2] = {pool->availHead, pool->fullHead};
  pool->availHead = pool->availTail = pool->fullHead = nullptr;
  pool->fragHead = nullptr;
  for (stblock* list : lists) {
    while (stblock* b = list) {
      list = b->next;
      initBlock(b, pool, b->size);
      appendAvail(pool, b);
    }
  }
}

void nallocBegin(stpool* pool, uint32_t count, uint32_t size) {
  if (size > 65518) return;
  const uint32_t len = rentLength(size);
  nallocLen = len;
  uint64_t held = 0;
  for (void* f = pool->fragHead; f; f = linkOf(f)) held += hdrOf(f)->length / len;
  if (held > count) {
    nallocFirstFit = 0;
    return;
  }
  nallocFirstFit = held == 0 ? 2 : 1;
  uint64_t need = count - held;
  uint64_t room = 0;
  for (stblock* b = pool->availHead; b; b = b->next) room += b->free / len;
  if (room > need) {
    nallocFirstFit = 0;
    return;
  }
  need -= room;
  const uint32_t per = 32256 / len;
  while (per != 0 && need >= per) {
    pushAvail(pool, newBlock(pool, len * per));
    need -= per;
  }
  if (need > 0) {
    uint64_t want = need * len;
    if (want < kStBlockData) want = kStBlockData;
    pushAvail(pool, newBlock(pool, static_cast<uint32_t>(want)));
  }
}

}  // namespace ref

// ---- what is compared ---------------------------------------------------------

// Numbers blocks in the order a walk over the lists first meets them.
struct BlockNames {
  std::map<const void*, int> of;
  int name(const stblock* b) {
    auto it = of.find(b);
    if (it != of.end()) return it->second;
    const int n = static_cast<int>(of.size());
    of.emplace(b, n);
    return n;
  }
};

struct Where {
  int block;
  uint32_t offset, length;
  bool operator==(const Where&) const = default;
};

struct Shape {
  std::vector<Where> avail, full;  // block, free, size
  std::vector<Where> frags;        // block, header offset, length (anchors: length 1)
  bool operator==(const Shape&) const = default;
};

stblock* blockOfHeader(stpiece* h) { return reinterpret_cast<stblock*>(ref::bytes(h) - h->offset); }

Shape shapeOf(const stpool& pool, BlockNames& names) {
  Shape s;
  for (stblock* b = pool.availHead; b; b = b->next) s.avail.push_back({names.name(b), b->free, b->size});
  for (stblock* b = pool.fullHead; b; b = b->next) s.full.push_back({names.name(b), b->free, b->size});
  for (void* f = pool.fragHead; f; f = ref::linkOf(f)) {
    stpiece* h = ref::hdrOf(f);
    s.frags.push_back({names.name(blockOfHeader(h)), h->offset, h->length});
  }
  return s;
}

Where pieceWhere(void* piece, BlockNames& names) {
  stpiece* h = ref::hdrOf(piece);
  return {names.name(blockOfHeader(h)), h->offset, h->length};
}

std::string describe(const Shape& s) {
  std::string out = "frags:";
  for (const Where& w : s.frags)
    out += " " + std::to_string(w.block) + "/" + std::to_string(w.offset) + "/" + std::to_string(w.length);
  return out;
}

// A size as callers rent them: mostly small, some of a few hundred bytes,
// a few beyond the bins of single lengths and beyond a default block.
uint32_t someSize(std::mt19937& rng) {
  const uint32_t r = rng() % 100;
  if (r < 60) return rng() % 64;
  if (r < 85) return rng() % 600;
  if (r < 97) return rng() % 3000;
  return 7000 + rng() % 3000;
}

struct Live {
  void* ours;
  void* theirs;
  uint8_t fill;
};

void fillPiece(void* p, uint8_t v) { std::memset(p, v, ref::hdrOf(p)->length - 9); }
bool piecesIntact(void* p, uint8_t v) {
  const auto* b = static_cast<const uint8_t*>(p);
  for (uint32_t i = 0; i + 9 < ref::hdrOf(p)->length; ++i)
    if (b[i] != v) return false;
  return true;
}

// Lifts the index memory limit however a run ends.
struct IndexMemoryLimit {
  ~IndexMemoryLimit() { stLimitIndexMemory(-1); }
};

// One random run on a seed. With `memoryShort`, the index's memory runs out
// now and then, at once or a few allocations on (in the middle of a rent or
// a vacate that is updating it), and comes back later: the pool must then
// walk its list exactly as the reference does.
void randomRun(unsigned seed, bool memoryShort) {
  IndexMemoryLimit lifted;
  std::mt19937 rng(seed);
  stpool ours, theirs;
  const uint32_t flags = seed % 3 == 0 ? ST_ZERO : 0;
  stInitPool(&ours, flags);
  stInitPool(&theirs, flags);
  BlockNames oursNames, theirsNames;
  std::vector<Live> live;
  int bulkLeft = 0;
  uint32_t bulkSize = 0;
  const int steps = 30000;
  // Phases that favour rents, then vacates, so the pools grow and shrink.
  for (int step = 0; step < steps; ++step) {
    const bool growing = (step / 2500) % 2 == 0;
    const uint32_t op = rng() % 1000;
    std::string what;
    if (bulkLeft > 0) {
      what = "bulk rent";
      void* a = st_rentd(&ours, bulkSize, __FILE__, __LINE__);
      void* b = ref::rent(&theirs, bulkSize);
      ASSERT_EQ(pieceWhere(a, oursNames), pieceWhere(b, theirsNames)) << "seed " << seed << " step " << step;
      const uint8_t v = static_cast<uint8_t>(rng());
      fillPiece(a, v);
      live.push_back({a, b, v});
      if (--bulkLeft == 0) {
        st_nalloc_end();
        ref::nallocFirstFit = 0;
      }
    } else if (op < 2) {
      what = "free";
      st_free(&ours, __FILE__, __LINE__);
      ref::freePool(&theirs);
      live.clear();
      oursNames = {};
      theirsNames = {};
    } else if (op < 5) {
      what = "clear";
      st_clear(&ours, __FILE__, __LINE__);
      ref::clearPool(&theirs);
      live.clear();
    } else if (op < 12) {
      // As when the index's memory runs out: it is built again from the list.
      what = "index dropped";
      stDropIndex(&ours);
      if (memoryShort) {
        const long left = rng() % 2 ? -1 : static_cast<long>(rng() % 4);
        what = left < 0 ? "index memory back" : "index memory short";
        stLimitIndexMemory(left);
      }
    } else if (op < 15) {
      what = "bulk begin";
      bulkSize = rng() % 200;
      bulkLeft = 1 + static_cast<int>(rng() % 300);
      st_nalloc_begin_mc(&ours, static_cast<uint32_t>(bulkLeft), bulkSize, __FILE__, __LINE__);
      ref::nallocBegin(&theirs, static_cast<uint32_t>(bulkLeft), bulkSize);
      ASSERT_EQ(st_nalloc_first_fit, ref::nallocFirstFit);
      if (st_nalloc_first_fit == 0) bulkLeft = 0;
    } else if (op < 60) {
      what = "get";
      const uint32_t size = rng() % 200;
      // Which block gave the piece shows in the blocks' free room below.
      std::memset(st_getd(&ours, size, __FILE__, __LINE__), 0xee, size);
      ref::get(&theirs, size);
    } else if (op < (growing ? 600u : 350u) || live.empty()) {
      what = "rent";
      const uint32_t size = someSize(rng);
      void* a = rng() % 2 ? st_rentd(&ours, size, __FILE__, __LINE__) : st_rent(&ours, size, __FILE__, __LINE__);
      void* b = ref::rent(&theirs, size);
      ASSERT_EQ(pieceWhere(a, oursNames), pieceWhere(b, theirsNames)) << "seed " << seed << " step " << step;
      const uint8_t v = static_cast<uint8_t>(rng());
      fillPiece(a, v);
      live.push_back({a, b, v});
    } else {
      what = "vacate";
      const size_t i = rng() % live.size();
      ASSERT_TRUE(piecesIntact(live[i].ours, live[i].fill)) << "seed " << seed << " step " << step;
      st_vacate(&ours, live[i].ours, __FILE__, __LINE__);
      ref::vacate(live[i].theirs);
      live[i] = live.back();
      live.pop_back();
    }
    const Shape a = shapeOf(ours, oursNames);
    const Shape b = shapeOf(theirs, theirsNames);
    ASSERT_EQ(a, b) << "seed " << seed << " step " << step << " after " << what << "\n ours   "
                    << describe(a) << "\n theirs " << describe(b);
  }
  for (const Live& l : live) ASSERT_TRUE(piecesIntact(l.ours, l.fill));
  st_nalloc_end();
  ref::nallocFirstFit = 0;
  st_free(&ours, __FILE__, __LINE__);
  ref::freePool(&theirs);
}

TEST(PoolModel, IndexedPoolChoosesWhatTheListWalkChose) {
  ASSERT_EQ(utMemChkFlags, 0u) << "the model has no memory checker";
  for (unsigned seed = 1; seed <= 6; ++seed) ASSERT_NO_FATAL_FAILURE(randomRun(seed, false)) << "seed " << seed;
}

TEST(PoolModel, WithoutMemoryForTheIndexThePoolWalksItsList) {
  ASSERT_EQ(utMemChkFlags, 0u) << "the model has no memory checker";
  for (unsigned seed = 11; seed <= 14; ++seed) ASSERT_NO_FATAL_FAILURE(randomRun(seed, true)) << "seed " << seed;
}

// The pattern callers (and the benchmark) drive most: a window of live
// pieces, every other one replaced, then all given back in order, round
// after round, so fragments keep merging into the one before them and
// splitting off again. Small pieces stay in one or two blocks; pieces of up
// to a kilobyte spread over many.
TEST(PoolModel, WindowRoundsMatchTheWalk) {
  for (uint32_t maxSize : {64u, 1024u}) {
    std::mt19937 rng(maxSize);
    stpool ours, theirs;
    stInitPool(&ours, 0);
    stInitPool(&theirs, 0);
    BlockNames oursNames, theirsNames;
    constexpr int kWindow = 256;
    std::vector<uint32_t> sizes(kWindow);
    std::vector<void*> a(kWindow), b(kWindow);
    auto same = [&](const char* what, int round, int i) {
      const Shape x = shapeOf(ours, oursNames);
      const Shape y = shapeOf(theirs, theirsNames);
      ASSERT_EQ(x, y) << what << " max " << maxSize << " round " << round << " piece " << i << "\n ours   "
                      << describe(x) << "\n theirs " << describe(y);
    };
    auto rentBoth = [&](int i, uint32_t size) {
      a[i] = st_rentd(&ours, size, __FILE__, __LINE__);
      b[i] = ref::rent(&theirs, size);
      ASSERT_EQ(pieceWhere(a[i], oursNames), pieceWhere(b[i], theirsNames)) << "max " << maxSize << " piece " << i;
    };
    for (int round = 0; round < 6; ++round) {
      for (auto& s : sizes) s = 1 + rng() % maxSize;
      for (int i = 0; i < kWindow; ++i) {
        ASSERT_NO_FATAL_FAILURE(rentBoth(i, sizes[i]));
        ASSERT_NO_FATAL_FAILURE(same("rent", round, i));
      }
      for (int i = 0; i < kWindow; i += 2) {
        st_vacate(&ours, a[i], __FILE__, __LINE__);
        ref::vacate(b[i]);
        ASSERT_NO_FATAL_FAILURE(same("replace vacate", round, i));
        ASSERT_NO_FATAL_FAILURE(rentBoth(i, sizes[(i * 7) % kWindow]));
        ASSERT_NO_FATAL_FAILURE(same("replace rent", round, i));
      }
      // Odd rounds give back from the top down, so merges also run the other way.
      for (int j = 0; j < kWindow; ++j) {
        const int i = round % 2 ? kWindow - 1 - j : j;
        st_vacate(&ours, a[i], __FILE__, __LINE__);
        ref::vacate(b[i]);
        ASSERT_NO_FATAL_FAILURE(same("vacate", round, i));
      }
    }
    st_free(&ours, __FILE__, __LINE__);
    ref::freePool(&theirs);
  }
}

// A caller may name a pool other than the one a piece came from (the
// walking implementation never looked at the pool for a piece in a block),
// or no pool at all, or a pool that has never rented anything and so has
// no index. The piece must still go back into its own pool's fragments and
// index: both pools then go on choosing exactly as the walk does, and the
// idle pool stays empty.
TEST(PoolModel, VacateNamingAnotherPoolKeepsBothPoolsRight) {
  std::mt19937 rng(38);
  stpool idle;
  stInitPool(&idle, 0);
  stpool ours[2], theirs[2];
  BlockNames oursNames[2], theirsNames[2];
  std::vector<std::pair<void*, void*>> live[2];
  for (int p = 0; p < 2; ++p) {
    stInitPool(&ours[p], 0);
    stInitPool(&theirs[p], 0);
  }
  auto same = [&](int p, const char* what, int step) {
    const Shape x = shapeOf(ours[p], oursNames[p]);
    const Shape y = shapeOf(theirs[p], theirsNames[p]);
    ASSERT_EQ(x, y) << what << " pool " << p << " step " << step << "\n ours   " << describe(x) << "\n theirs "
                    << describe(y);
  };
  for (int step = 0; step < 4000; ++step) {
    const int p = static_cast<int>(rng() % 2);
    if (live[p].empty() || rng() % 100 < 55) {
      const uint32_t size = someSize(rng);
      void* a = st_rentd(&ours[p], size, __FILE__, __LINE__);
      void* b = ref::rent(&theirs[p], size);
      ASSERT_EQ(pieceWhere(a, oursNames[p]), pieceWhere(b, theirsNames[p])) << "pool " << p << " step " << step;
      live[p].push_back({a, b});
    } else {
      const size_t i = rng() % live[p].size();
      // A third of the vacates name the other pool (which has an index
      // too), a ninth no pool, a ninth the idle one.
      const uint32_t pick = rng() % 9;
      stpool* named = pick < 3 ? &ours[1 - p] : pick == 3 ? nullptr : pick == 4 ? &idle : &ours[p];
      st_vacate(named, live[p][i].first, __FILE__, __LINE__);
      ref::vacate(live[p][i].second);
      live[p][i] = live[p].back();
      live[p].pop_back();
    }
    ASSERT_NO_FATAL_FAILURE(same(0, "after a step", step));
    ASSERT_NO_FATAL_FAILURE(same(1, "after a step", step));
    ASSERT_EQ(idle.fragHead, nullptr) << "step " << step;
    ASSERT_EQ(idle.availHead, nullptr) << "step " << step;
    ASSERT_EQ(idle.index, nullptr) << "step " << step;
  }
  for (int p = 0; p < 2; ++p) {
    st_free(&ours[p], __FILE__, __LINE__);
    ref::freePool(&theirs[p]);
  }
}

// A vacated piece looks at the bytes right before it for the length of a
// fragment ending there. Where the piece before is a get piece, the caller
// owns those bytes; whatever they hold, the piece must merge only with true
// fragments.
TEST(PoolModel, BytesBeforeAPieceCannotFakeAFragment) {
  for (uint32_t forged : {0u, 1u, 3u, 13u, 1000u, 0xFFFFFFu}) {
    stpool ours, theirs;
    stInitPool(&ours, 0);
    stInitPool(&theirs, 0);
    BlockNames oursNames, theirsNames;
    // Three rents from the block's end (the middle one then given back, a
    // true fragment), then gets that use up the rest of the block, so the
    // last get piece ends right at the lowest rented piece.
    void* a[3];
    void* b[3];
    for (int i = 0; i < 3; ++i) {
      a[i] = st_rentd(&ours, 40, __FILE__, __LINE__);
      b[i] = ref::rent(&theirs, 40);
    }
    st_vacate(&ours, a[1], __FILE__, __LINE__);
    ref::vacate(b[1]);
    auto* ob = reinterpret_cast<stblock*>(ref::bytes(ref::hdrOf(a[2])) - ref::hdrOf(a[2])->offset);
    const uint32_t rest = ob->free;
    ASSERT_GE(rest, 8u);
    auto* g = static_cast<uint8_t*>(st_getd(&ours, rest, __FILE__, __LINE__));
    ref::get(&theirs, rest);
    ASSERT_EQ(g + rest, ref::bytes(ref::hdrOf(a[2])));
    // A free tag below a length in 8-byte units, as a fragment's end reads.
    const uint32_t foot = uint32_t{ST_TAG_FREE} << 24 | forged;
    std::memcpy(g + rest - 4, &foot, 4);
    st_vacate(&ours, a[2], __FILE__, __LINE__);
    ref::vacate(b[2]);
    const Shape x = shapeOf(ours, oursNames);
    const Shape y = shapeOf(theirs, theirsNames);
    EXPECT_EQ(x, y) << "forged " << forged << "\n ours   " << describe(x) << "\n theirs " << describe(y);
    // The get piece is the caller's still.
    uint32_t kept;
    std::memcpy(&kept, g + rest - 4, 4);
    EXPECT_EQ(kept, foot);
    st_vacate(&ours, a[0], __FILE__, __LINE__);
    ref::vacate(b[0]);
    EXPECT_EQ(shapeOf(ours, oursNames), shapeOf(theirs, theirsNames)) << "forged " << forged;
    st_free(&ours, __FILE__, __LINE__);
    ref::freePool(&theirs);
  }
}

// A fragment's end records its length in 8-byte units in 24 bits only. A
// fragment of 2^27 bytes or more before a vacated piece records a cut
// length (pointing inside that fragment, or nothing); the piece must still
// merge with it exactly as the walk merges.
TEST(PoolModel, FragmentTooLongForItsEndMarkStillMerges) {
  for (uint32_t extraUnits : {0u, 5u}) {
    const uint32_t whole = (1u << 27) + 8 * extraUnits + 24;  // the block: X, then a 24-byte piece P
    stpool ours, theirs;
    stInitPool(&ours, 0);
    stInitPool(&theirs, 0);
    BlockNames oursNames, theirsNames;
    auto same = [&](const char* what) {
      const Shape x = shapeOf(ours, oursNames);
      const Shape y = shapeOf(theirs, theirsNames);
      ASSERT_EQ(x, y) << what << " extra " << extraUnits << "\n ours   " << describe(x) << "\n theirs "
                      << describe(y);
    };
    auto rentBoth = [&](uint32_t size, void** a, void** b) {
      *a = st_rentd(&ours, size, __FILE__, __LINE__);
      *b = ref::rent(&theirs, size);
      ASSERT_EQ(pieceWhere(*a, oursNames), pieceWhere(*b, theirsNames)) << "extra " << extraUnits;
    };
    void *ha, *hb, *xa, *xb, *pa, *pb;
    // One piece fills a block of its own; given back, the block is one fragment.
    ASSERT_NO_FATAL_FAILURE(rentBoth(whole - 16, &ha, &hb));
    ASSERT_EQ(ref::hdrOf(ha)->length, whole);
    st_vacate(&ours, ha, __FILE__, __LINE__);
    ref::vacate(hb);
    ASSERT_NO_FATAL_FAILURE(same("whole given back"));
    // X takes all but 24 bytes, P the rest, right behind X.
    ASSERT_NO_FATAL_FAILURE(rentBoth(whole - 40, &xa, &xb));
    ASSERT_NO_FATAL_FAILURE(rentBoth(8, &pa, &pb));
    ASSERT_EQ(ref::bytes(ref::hdrOf(xa)) + ref::hdrOf(xa)->length, ref::bytes(ref::hdrOf(pa)));
    st_vacate(&ours, xa, __FILE__, __LINE__);
    ref::vacate(xb);
    ASSERT_NO_FATAL_FAILURE(same("X given back"));
    st_vacate(&ours, pa, __FILE__, __LINE__);
    ref::vacate(pb);
    ASSERT_NO_FATAL_FAILURE(same("P given back"));
    // Merged: the block is one fragment again, and a rent of all of it fits.
    ASSERT_NO_FATAL_FAILURE(rentBoth(whole - 16, &ha, &hb));
    ASSERT_NO_FATAL_FAILURE(same("whole rented again"));
    st_free(&ours, __FILE__, __LINE__);
    ref::freePool(&theirs);
  }
}

// Fragments near the longest length with a bin of its own: pieces whose
// halves merge to exactly that length or one step past it, and needs whose
// good-enough lengths reach past it, so that fragments cross between the
// single-length bins and the bin of long ones in both directions, and a
// search must weigh both kinds. Rents and vacates at random, compared after
// every step.
TEST(PoolModel, FragmentsAroundTheLongestSingleLengthBinMatchTheWalk) {
  // Sizes giving pieces of 1024 and 1032 bytes (two merge to 2048 or 2056),
  // needs of 2040 to 2064 bytes, needs whose good-enough length passes 2048,
  // and a few short ones that split long fragments.
  const uint32_t sizes[] = {1008, 1016, 2024, 2032, 2040, 2048, 1808, 1824, 1832, 1900, 2300, 0, 8, 40, 520};
  for (unsigned seed = 1; seed <= 4; ++seed) {
    std::mt19937 rng(seed * 7919);
    stpool ours, theirs;
    stInitPool(&ours, 0);
    stInitPool(&theirs, 0);
    BlockNames oursNames, theirsNames;
    std::vector<std::pair<void*, void*>> live;
    for (int step = 0; step < 6000; ++step) {
      const bool growing = (step / 500) % 2 == 0;
      const char* what;
      if (live.empty() || rng() % 100 < (growing ? 60u : 35u)) {
        what = "rent";
        const uint32_t size = sizes[rng() % std::size(sizes)];
        void* a = st_rentd(&ours, size, __FILE__, __LINE__);
        void* b = ref::rent(&theirs, size);
        ASSERT_EQ(pieceWhere(a, oursNames), pieceWhere(b, theirsNames)) << "seed " << seed << " step " << step;
        live.emplace_back(a, b);
      } else {
        what = "vacate";
        const size_t i = rng() % live.size();
        st_vacate(&ours, live[i].first, __FILE__, __LINE__);
        ref::vacate(live[i].second);
        live[i] = live.back();
        live.pop_back();
      }
      const Shape x = shapeOf(ours, oursNames);
      const Shape y = shapeOf(theirs, theirsNames);
      ASSERT_EQ(x, y) << "seed " << seed << " step " << step << " after " << what << "\n ours   " << describe(x)
                      << "\n theirs " << describe(y);
    }
    st_free(&ours, __FILE__, __LINE__);
    ref::freePool(&theirs);
  }
}

// A block made for one long piece can later be carved into many small ones.
// Its bitmap is far longer than a default block's, and the search for the
// fragment before a position goes through the summary of its words: pieces
// given back far behind the last fragment, fragments that vanish and leave
// stale summary bits behind, all compared with the walk after every step.
TEST(PoolModel, SmallPiecesInABlockMadeForALongOneMatchTheWalk) {
  for (uint32_t longSize : {40000u, 300000u}) {
    std::mt19937 rng(longSize);
    stpool ours, theirs;
    stInitPool(&ours, 0);
    stInitPool(&theirs, 0);
    BlockNames oursNames, theirsNames;
    void* la = st_rentd(&ours, longSize, __FILE__, __LINE__);
    void* lb = ref::rent(&theirs, longSize);
    ASSERT_EQ(pieceWhere(la, oursNames), pieceWhere(lb, theirsNames));
    st_vacate(&ours, la, __FILE__, __LINE__);
    ref::vacate(lb);
    std::vector<std::pair<void*, void*>> live;
    for (int step = 0; step < 5000; ++step) {
      const bool growing = (step / 1000) % 2 == 0;
      const char* what;
      if (live.empty() || rng() % 100 < (growing ? 70u : 40u)) {
        what = "rent";
        const uint32_t size = rng() % 8 == 0 ? 200 + rng() % 2000 : rng() % 64;
        void* a = st_rentd(&ours, size, __FILE__, __LINE__);
        void* b = ref::rent(&theirs, size);
        ASSERT_EQ(pieceWhere(a, oursNames), pieceWhere(b, theirsNames)) << "long " << longSize << " step " << step;
        live.emplace_back(a, b);
      } else {
        what = "vacate";
        // Mostly the newest pieces, which lie furthest into the block.
        const size_t i = rng() % 2 ? live.size() - 1 - rng() % std::min<size_t>(live.size(), 8) : rng() % live.size();
        st_vacate(&ours, live[i].first, __FILE__, __LINE__);
        ref::vacate(live[i].second);
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
      }
      const Shape x = shapeOf(ours, oursNames);
      const Shape y = shapeOf(theirs, theirsNames);
      ASSERT_EQ(x, y) << "long " << longSize << " step " << step << " after " << what << "\n ours   " << describe(x)
                      << "\n theirs " << describe(y);
    }
    st_free(&ours, __FILE__, __LINE__);
    ref::freePool(&theirs);
  }
}

}  // namespace
}  // namespace dak
