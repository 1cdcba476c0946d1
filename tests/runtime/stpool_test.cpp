// Private storage pools: piece sizes of rents and gets, block and list
// placement, fragment reuse, splitting and merging, clearing and zeroing,
// the general pool's large pieces, bulk rent, scans, refused sizes, and a
// random rent/vacate run checked against the pieces' contents.
#include "runtime/stpool.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "runtime/forkrun.h"
#include "support/child.h"

namespace dak {
namespace {

stpiece* hdr(void* piece) { return reinterpret_cast<stpiece*>(static_cast<uint8_t*>(piece) - 8); }
stblock* blockOf(void* piece) {
  return reinterpret_cast<stblock*>(reinterpret_cast<uint8_t*>(hdr(piece)) - hdr(piece)->offset);
}

// Free fragment lengths of a pool in list order (anchors left out); a list
// that runs on past any pool these tests make (a loop) ends in a 0.
std::vector<uint32_t> fragments(const stpool& p) {
  std::vector<uint32_t> out;
  for (void* f = p.fragHead; f; f = *static_cast<void**>(f)) {
    uint32_t len = hdr(f)->length;
    if (len > 1) out.push_back(len);
    if (out.size() > 100000) {
      out.push_back(0);
      break;
    }
  }
  return out;
}

int count(stblock* list) {
  int n = 0;
  for (; list; list = list->next) ++n;
  return n;
}

class Pool : public ::testing::Test {
 protected:
  void SetUp() override { stInitPool(&pool, 0); }
  void TearDown() override { st_free(&pool, __FILE__, __LINE__); }
  stpool pool;
};

TEST_F(Pool, RentPieceLengths) {
  struct Case {
    uint32_t size, length;
  } cases[] = {{0, 24}, {1, 24}, {8, 24}, {15, 24}, {16, 32}, {17, 32},
               {23, 32}, {24, 40}, {100, 112}, {4000, 4016}};
  for (const Case& c : cases) {
    auto* p = static_cast<uint8_t*>(ST_RENT(&pool, c.size));
    EXPECT_EQ(hdr(p)->length, c.length) << c.size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    EXPECT_EQ(p[c.length - 9], ST_TAG_RENTED) << c.size;  // the last byte of the piece
    EXPECT_EQ(blockOf(p)->marker, ST_MARKER);
    EXPECT_EQ(stGetPoolPtr(p), &pool);
    std::memset(p, 0x5a, c.length - 9);  // every usable byte, tag untouched
    EXPECT_EQ(p[c.length - 9], ST_TAG_RENTED);
  }
}

TEST_F(Pool, RentsFillFromTheEndAndGetsFromTheFront) {
  auto* a = static_cast<uint8_t*>(ST_RENT(&pool, 10));
  auto* b = static_cast<uint8_t*>(ST_RENT(&pool, 10));
  auto* g1 = static_cast<uint8_t*>(ST_GET(&pool, 1));
  auto* g2 = static_cast<uint8_t*>(ST_GET(&pool, 9));
  auto* g3 = static_cast<uint8_t*>(ST_GET(&pool, 0));
  stblock* blk = blockOf(a);
  EXPECT_EQ(a + 24, blk->data() + blk->size + 8);  // the first rent ends the data area
  EXPECT_EQ(b + 24, a);
  EXPECT_EQ(g1, blk->data());
  EXPECT_EQ(g2, g1 + 8);
  EXPECT_EQ(g3, g2 + 16);
  EXPECT_EQ(blk->free, 8104u - 48 - 24);
  EXPECT_EQ(count(pool.availHead), 1);
}

TEST_F(Pool, BlockPlacement) {
  // A get that fills a fresh block exactly: one 8160-byte block, full list.
  ST_GET(&pool, 8104);
  EXPECT_EQ(pool.availHead, nullptr);
  ASSERT_EQ(count(pool.fullHead), 1);
  EXPECT_EQ(pool.fullHead->size, 8104u);
  EXPECT_EQ(sizeof(stblock) + pool.fullHead->size, 8160u);
  // Larger than a block's data area: a block of exactly that size, full.
  ST_GET(&pool, 9000);
  EXPECT_EQ(count(pool.fullHead), 2);
  EXPECT_EQ(pool.fullHead->size, 9000u);
  // A block used up exactly by later pieces moves to the full list.
  ST_GET(&pool, 8000);
  ASSERT_EQ(count(pool.availHead), 1);
  ST_GET(&pool, 104);
  EXPECT_EQ(pool.availHead, nullptr);
  EXPECT_EQ(count(pool.fullHead), 3);
}

TEST_F(Pool, BestFitBlockChoice) {
  auto* first = static_cast<uint8_t*>(ST_GET(&pool, 8000));  // block A: 104 left
  ST_GET(&pool, 7000);                                       // block B: 1104 left
  EXPECT_EQ(ST_GET(&pool, 96), first + 8000);  // A is the smallest that fits
  EXPECT_EQ(count(pool.availHead), 2);
  EXPECT_EQ(ST_GET(&pool, 8), first + 8096);   // exact fit: A is used up
  EXPECT_EQ(count(pool.availHead), 1);
  EXPECT_EQ(count(pool.fullHead), 1);
}

TEST(GeneralPool, LargePiecesBypassBlocks) {
  struct Case {
    uint32_t size;
    bool large;
  } gets[] = {{4048, false}, {4049, true}, {4056, true}, {100000, true}};
  for (const Case& c : gets) {
    stpool other;
    stInitPool(&other, 0);
    ST_GET(&other, c.size);
    EXPECT_NE(other.availHead ? other.availHead : other.fullHead, nullptr) << c.size;
    st_free(&other, __FILE__, __LINE__);

    stblock* head = pgstpool->availHead;
    uint32_t headFree = head ? head->free : 0;
    stblock* full = pgstpool->fullHead;
    void* p = ST_GET(pgstpool, c.size);
    std::memset(p, 1, c.size);
    bool untouched = pgstpool->availHead == head && (!head || head->free == headFree) &&
                     pgstpool->fullHead == full;
    EXPECT_EQ(untouched, c.large) << c.size;
  }
  // Rented: length 4056 and more is large, tagged 'I', offset 0.
  auto* small = static_cast<uint8_t*>(ST_RENT(pgstpool, 4039));
  EXPECT_EQ(hdr(small)->length, 4048u);
  EXPECT_NE(hdr(small)->offset, 0u);
  auto* big = static_cast<uint8_t*>(ST_RENT(pgstpool, 4040));
  EXPECT_EQ(hdr(big)->length, 4056u);
  EXPECT_EQ(hdr(big)->offset, 0u);
  EXPECT_EQ(big[4056 - 9], ST_TAG_LARGE);
  EXPECT_EQ(stGetPoolPtr(big), pgstpool);
  auto* big2 = static_cast<uint8_t*>(ST_RENT(pgstpool, 50000));
  ST_VACATE(pgstpool, big);  // unlinked from the middle of the list
  ST_VACATE(nullptr, small);
  ST_VACATE(pgstpool, big2);
  st_free(pgstpool, __FILE__, __LINE__);  // frees the large gets (the sanitizer checks)
  EXPECT_EQ(pgstpool->availHead, nullptr);
  EXPECT_EQ(pgstpool->fullHead, nullptr);
}

TEST_F(Pool, VacatedNeighboursMergeAndAreReusedWhole) {
  // Pieces lie from the end down: c, b, a in address order after the rents.
  void* a = ST_RENT(&pool, 10);
  void* b = ST_RENT(&pool, 10);
  void* c = ST_RENT(&pool, 10);
  void* d = ST_RENT(&pool, 10);
  struct Step {
    void* piece;
    std::vector<uint32_t> after;
  } steps[] = {
      {b, {24}},      // alone
      {d, {24, 24}},  // not adjacent to b (c lies between): two fragments, address order
      {c, {72}},      // joins d before it and b after it
      {a, {96}},      // joins the merged fragment behind it
  };
  for (const Step& s : steps) {
    ST_VACATE(&pool, s.piece);
    EXPECT_EQ(fragments(pool), s.after);
  }
  // Renting the merged length reuses the fragment whole, at d's address.
  void* again = ST_RENT(&pool, 80);
  EXPECT_EQ(hdr(again)->length, 96u);
  EXPECT_EQ(again, d);
  EXPECT_TRUE(fragments(pool).empty());
}

// A piece given back a second time, on its own, merged into the fragment
// before it or grown over the one behind it, leaves the pool as it was and
// says so: handed out twice, it would be two callers' memory at once. Each
// case runs with the index and with the list walk the pool falls back on.
TEST(PoolTwice, APieceVacatedAgainIsRefused) {
  struct Case {
    std::vector<int> first;  // pieces vacated once, in order (0 is a, 2 is c)
    int again;               // then vacated again
  } cases[] = {
      {{1}, 1},        // a fragment of its own
      {{0, 1}, 0},     // a is inside the fragment b grew into
      {{0, 1}, 1},     // b begins the merged fragment
      {{1, 0}, 0},     // a joined b before it
      {{1, 0}, 1},
      {{0, 2, 1}, 2},  // all three one fragment; c its start
      {{0, 2, 1}, 0},
  };
  for (bool walk : {false, true}) {
    for (const Case& c : cases) {
      stpool p;
      stInitPool(&p, 0);
      // Pieces lie from the block's end down: c, b, a in address order,
      // with a live piece in front so that nothing joins the untouched part.
      void* pieces[3];
      for (void*& piece : pieces) piece = ST_RENT(&p, 40);
      void* keep = ST_RENT(&p, 40);
      for (int i : c.first) ST_VACATE(&p, pieces[i]);
      if (walk) {
        stLimitIndexMemory(0);
        stDropIndex(&p);
      }
      const std::vector<uint32_t> before = fragments(p);
      testing::internal::CaptureStdout();
      ST_VACATE(&p, pieces[c.again]);
      const std::string said = testing::internal::GetCapturedStdout();
      const std::string where = (walk ? "walk " : "index ") + std::to_string(c.again);
      EXPECT_EQ(fragments(p), before) << where;
      EXPECT_NE(said.find("was already free"), std::string::npos) << where << ": " << said;
      EXPECT_NE(said.find("(17910)"), std::string::npos) << where << ": " << said;
      // Rents of everything the fragments hold get memory of their own.
      std::set<void*> seen{keep};
      for (size_t i = 0; i < c.first.size(); ++i) {
        void* r = ST_RENT(&p, 40);
        EXPECT_TRUE(seen.insert(r).second) << where << ": handed out twice";
      }
      EXPECT_TRUE(fragments(p).empty()) << where;
      stLimitIndexMemory(-1);
      st_free(&p, __FILE__, __LINE__);
    }
  }
}

TEST_F(Pool, FragmentsSplitOnlyWhenTheRestIsLongEnough) {
  struct Case {
    uint32_t fragment;  // the free fragment's length
    uint32_t need;      // the rent size
    uint32_t pieceLen;  // the length the piece gets
    std::vector<uint32_t> left;
  } cases[] = {
      {48, 16, 48, {}},     // 16 bytes longer than the 32 needed: whole
      {56, 16, 32, {24}},   // 24 longer: split
      {40, 10, 40, {}},     // 16 longer than 24: whole
      {48, 10, 24, {24}},   // 24 longer: split
  };
  for (const Case& c : cases) {
    stpool p;
    stInitPool(&p, 0);
    void* f = ST_RENT(&p, c.fragment - 16);
    ST_RENT(&p, 0);  // keeps the fragment off the untouched part
    ASSERT_EQ(hdr(f)->length, c.fragment);
    ST_VACATE(&p, f);
    void* piece = ST_RENT(&p, c.need);
    EXPECT_EQ(piece, f) << c.fragment << "/" << c.need;
    EXPECT_EQ(hdr(piece)->length, c.pieceLen) << c.fragment << "/" << c.need;
    EXPECT_EQ(fragments(p), c.left) << c.fragment << "/" << c.need;
    st_free(&p, __FILE__, __LINE__);
  }
}

TEST_F(Pool, BestFitFragmentChoice) {
  void* big = ST_RENT(&pool, 200);
  ST_RENT(&pool, 0);
  void* mid = ST_RENT(&pool, 40);
  ST_RENT(&pool, 0);
  void* exact = ST_RENT(&pool, 24);
  ST_RENT(&pool, 0);
  for (void* p : {big, mid, exact}) ST_VACATE(&pool, p);
  // 24 needs 40 bytes: the exact fragment wins over larger ones seen first.
  EXPECT_EQ(ST_RENT(&pool, 24), exact);
  EXPECT_EQ(ST_RENT(&pool, 30), mid);  // 48 needed, 56 available, within 1/8
}

TEST_F(Pool, ClearKeepsBlocksAndReusesTheFirst) {
  void* first = ST_GET(&pool, 8000);
  ST_GET(&pool, 8000);
  ST_RENT(&pool, 500);
  ASSERT_EQ(count(pool.availHead) + count(pool.fullHead), 3);
  stblock* blk = reinterpret_cast<stblock*>(static_cast<uint8_t*>(first) - sizeof(stblock));
  st_clear(&pool, __FILE__, __LINE__);
  EXPECT_EQ(count(pool.availHead), 3);
  EXPECT_EQ(pool.fullHead, nullptr);
  EXPECT_EQ(pool.fragHead, nullptr);
  EXPECT_EQ(pool.availHead, blk);
  EXPECT_EQ(ST_GET(&pool, 16), first);
}

TEST(PoolZeroing, PoolSideAndCallerSideClearing) {
  for (uint32_t flags : {0u, ST_ZERO}) {
    stpool p;
    stInitPool(&p, flags);
    auto* a = static_cast<uint8_t*>(st_rentd(&p, 40, __FILE__, __LINE__));
    ST_RENT(&p, 0);
    std::memset(a, 0xff, 40);
    ST_VACATE(&p, a);
    // A plain rent clears the caller's bytes itself; a "d" rent from a
    // fragment is cleared only by a zeroing pool.
    auto* r = static_cast<uint8_t*>(st_rentd(&p, 40, __FILE__, __LINE__));
    ASSERT_EQ(r, a);
    bool zero = true;
    for (int i = 0; i < 40; ++i) zero = zero && r[i] == 0;
    EXPECT_EQ(zero, flags == ST_ZERO) << flags;
    std::memset(r, 0xff, 40);
    ST_VACATE(&p, r);
    auto* c = static_cast<uint8_t*>(ST_RENT(&p, 40));
    for (int i = 0; i < 40; ++i) ASSERT_EQ(c[i], 0) << flags;
    // Gets of a zeroing pool come from cleared blocks, also after st_clear.
    auto* g = static_cast<uint8_t*>(st_getd(&p, 64, __FILE__, __LINE__));
    std::memset(g, 0xff, 64);
    st_clear(&p, __FILE__, __LINE__);
    auto* g2 = static_cast<uint8_t*>(st_getd(&p, 64, __FILE__, __LINE__));
    EXPECT_EQ(g2, g);
    bool cleared = true;
    for (int i = 0; i < 64; ++i) cleared = cleared && g2[i] == 0;
    EXPECT_EQ(cleared, flags == ST_ZERO);
    st_free(&p, __FILE__, __LINE__);
  }
}

TEST_F(Pool, RequestsAtTheLimitAreNeverCarved) {
  struct Case {
    uint32_t size;
  } cases[] = {{ST_MAXREQ}, {ST_MAXREQ + 1}, {0xffffffffu}, {ST_MAXREQ - 1}};
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(st_getnf(&pool, c.size, __FILE__, __LINE__), nullptr) << c.size;
    EXPECT_EQ(st_getdnf(&pool, c.size, __FILE__, __LINE__), nullptr) << c.size;
    EXPECT_EQ(st_rntnf(&pool, c.size, __FILE__, __LINE__), nullptr) << c.size;
    EXPECT_EQ(st_rntdnf(&pool, c.size, __FILE__, __LINE__), nullptr) << c.size;
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_EQ(st_fatal, 1);
    // Each refusal names the size asked for.
    std::string line = "The allocation size " + std::to_string(c.size) + " is too large (13934).\n";
    if (c.size < ST_MAXREQ) line.clear();
    EXPECT_EQ(said, line + line + line + line) << c.size;
  }
  EXPECT_EQ(pool.availHead, nullptr);
  EXPECT_EQ(pool.fullHead, nullptr);
  EXPECT_EQ(pool.fragHead, nullptr);
  // The fatal variants end the process with status 2.
  for (int kind = 0; kind < 2; ++kind) {
    daktest::Forked r = daktest::runForked([&] {
      stpool p;
      stInitPool(&p, 0);
      if (kind == 0) ST_GET(&p, ST_MAXREQ);
      else ST_RENT(&p, 0xffffffffu);
      std::printf("CARVED\n");
    });
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_EQ(r.out.find("CARVED"), std::string::npos);
    const std::string size = kind == 0 ? std::to_string(ST_MAXREQ) : "4294967295";
    EXPECT_NE(r.out.find("The allocation size " + size + " is too large (13934)."), std::string::npos)
        << r.out;
  }
}

TEST_F(Pool, ScanVisitsEveryRentedPieceOnce) {
  std::set<void*> live;
  for (int i = 0; i < 400; ++i) live.insert(ST_RENT(&pool, 10 + i % 50));
  ST_GET(&pool, 100);
  int n = 0;
  for (void* p : live)
    if (++n % 3 == 0) ST_VACATE(&pool, p);
  std::set<void*> expect;
  n = 0;
  for (void* p : live)
    if (++n % 3 != 0) expect.insert(p);
  std::set<void*> seen;
  stblock* bc = nullptr;
  void* pc = nullptr;
  while (stScanPool(&pool, &bc, &pc)) EXPECT_TRUE(seen.insert(pc).second);
  EXPECT_EQ(seen, expect);
}

TEST_F(Pool, BulkRentPreparesBlocksOfAbout32K) {
  st_nalloc_begin_mc(&pool, 1000, 40, __FILE__, __LINE__);  // length 56, 576 a block
  EXPECT_EQ(st_nalloc_first_fit, 2);
  EXPECT_EQ(st_nalloc_len, 56u);
  ASSERT_EQ(count(pool.availHead), 2);
  EXPECT_EQ(pool.availHead->size, 56u * (1000 - 576) < 8104 ? 8104u : 56u * (1000 - 576));
  EXPECT_EQ(pool.availHead->next->size, 56u * 576);
  for (int i = 0; i < 1000; ++i) ST_RENT(&pool, 40);
  EXPECT_EQ(count(pool.availHead) + count(pool.fullHead), 2);  // nothing more allocated
  ST_RENT(&pool, 8);  // another length ends the mode
  EXPECT_EQ(st_nalloc_first_fit, 0);
  // The largest size it prepares for.
  stpool big;
  stInitPool(&big, 0);
  st_nalloc_begin_mc(&big, 2, 65518, __FILE__, __LINE__);
  EXPECT_EQ(st_nalloc_first_fit, 2);
  st_nalloc_end();
  st_free(&big, __FILE__, __LINE__);
  // Not for the general pool, nor for large sizes.
  st_nalloc_begin_mc(pgstpool, 10, 40, __FILE__, __LINE__);
  st_nalloc_begin_mc(&pool, 10, 65519, __FILE__, __LINE__);
  EXPECT_EQ(st_nalloc_first_fit, 0);
  st_nalloc_end();
}

TEST(PoolRandom, RentsAndVacatesKeepEveryPieceIntact) {
  std::mt19937 rng(12345);
  for (uint32_t flags : {0u, ST_ZERO}) {
    stpool p;
    stInitPool(&p, flags);
    std::map<uint8_t*, std::pair<uint32_t, uint8_t>> live;  // piece -> size, fill byte
    for (int step = 0; step < 20000; ++step) {
      bool rent = live.empty() || rng() % 100 < 55;
      if (rent) {
        uint32_t size = rng() % 4 == 0 ? rng() % 3000 : rng() % 120;
        auto* piece = static_cast<uint8_t*>(ST_RENT(&p, size));
        for (uint32_t i = 0; i < size; ++i) ASSERT_EQ(piece[i], 0) << "not cleared";
        ASSERT_EQ(hdr(piece)->length >= size + 9, true);
        auto fill = static_cast<uint8_t>(rng() | 1);
        std::memset(piece, fill, size);
        // No overlap with a live piece.
        auto next = live.lower_bound(piece);
        if (next != live.end()) {
          ASSERT_LE(piece + size, next->first);
        }
        if (next != live.begin()) {
          auto prev = std::prev(next);
          ASSERT_LE(prev->first + prev->second.first, piece);
        }
        live[piece] = {size, fill};
      } else {
        auto it = live.begin();
        std::advance(it, rng() % live.size());
        for (uint32_t i = 0; i < it->second.first; ++i)
          ASSERT_EQ(it->first[i], it->second.second) << "piece damaged";
        ST_VACATE(&p, it->first);
        live.erase(it);
      }
      if (step % 997 == 0) ST_GET(&p, rng() % 200);
    }
    // Everything vacated: each block's fragments merge into one.
    for (auto& [piece, info] : live) ST_VACATE(&p, piece);
    std::map<stblock*, int> perBlock;
    for (void* f = p.fragHead; f; f = *static_cast<void**>(f))
      if (hdr(f)->length > 1) ++perBlock[blockOf(f)];
    for (auto& [blk, n] : perBlock) EXPECT_EQ(n, 1);
    st_free(&p, __FILE__, __LINE__);
  }
}


// A block whose untouched room a rent uses up goes to the full list; a scan
// still visits its pieces, after every block of the list with room.
TEST_F(Pool, ScanReachesPiecesOfFullBlocks) {
  void* whole = ST_RENT(&pool, 8088);  // length 8104: the whole data area
  ASSERT_EQ(pool.fullHead, blockOf(whole));
  ASSERT_EQ(pool.availHead, nullptr);
  void* a = ST_RENT(&pool, 10);
  void* b = ST_RENT(&pool, 300);
  ASSERT_NE(pool.availHead, nullptr);
  std::set<void*> seen;
  stblock* bc = nullptr;
  void* pc = nullptr;
  while (stScanPool(&pool, &bc, &pc)) EXPECT_TRUE(seen.insert(pc).second);
  EXPECT_EQ(seen, (std::set<void*>{whole, a, b}));
}

// Fragments that hold exactly the count asked for, and no block with room:
// the mode takes its pieces first fit from the fragments; one piece fewer
// asked for, and the mode is not needed.
TEST_F(Pool, BulkRentOverFragmentsThatHoldTheCount) {
  void* whole = ST_RENT(&pool, 8088);  // fills its block, which goes to the full list
  ST_VACATE(&pool, whole);             // one fragment of 8104 bytes: 144 pieces of 56
  ASSERT_EQ(pool.availHead, nullptr);
  st_nalloc_begin_mc(&pool, 144, 40, __FILE__, __LINE__);
  EXPECT_EQ(st_nalloc_first_fit, 1);
  st_nalloc_begin_mc(&pool, 143, 40, __FILE__, __LINE__);
  EXPECT_EQ(st_nalloc_first_fit, 0);
  st_nalloc_end();
}

// The C library's heap statistics (mallinfo2) show what a pool gives back;
// the sanitizer build's allocator replaces the library's and keeps none.
constexpr const char* kNoHeapStatistics = "no heap statistics under the sanitizer's allocator";

// Clearing keeps the blocks but not the index over their fragments: its
// memory goes back, however often a pool is cleared.
TEST_F(Pool, ClearingGivesTheIndexMemoryBack) {
  if (daktest::kSanitizer) GTEST_SKIP() << kNoHeapStatistics;
  ST_RENT(&pool, 10);
  st_clear(&pool, __FILE__, __LINE__);
  const size_t before = ::mallinfo2().uordblks;
  for (int i = 0; i < 200; ++i) {
    ST_VACATE(&pool, ST_RENT(&pool, 10));  // builds the index again
    st_clear(&pool, __FILE__, __LINE__);
  }
  EXPECT_LT(::mallinfo2().uordblks, before + 64 * 1024);
}

}  // namespace
}  // namespace dak

// ---- the session record's pools --------------------------------------------

#include "runtime/common.h"

namespace dak {
namespace {

// The block of `pool` whose data area holds `p`, or null.
stblock* holder(const stpool& pool, const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  for (stblock* list : {pool.availHead, pool.fullHead}) {
    for (stblock* k = list; k; k = k->next) {
      if (b >= k->data() && b < k->data() + k->size) return k;
    }
  }
  return nullptr;
}

TEST(SessionPools, RtalAndSmalDrawFromTheirOwnPoolOfTheSessionRecord) {
  ASSERT_NE(pc, nullptr);
  stpool& rt = pc->rtalPool;
  stpool& sm = pc->smalPool;
  struct Case {
    bool rtal;
    uint32_t size;
  } cases[] = {{true, 1}, {false, 1}, {true, 100}, {false, 4049},  // 4049: a block, not large
               {true, 8104}, {false, 0}, {true, 4096}};
  std::vector<std::pair<uint8_t*, uint32_t>> pieces;
  for (const Case& c : cases) {
    auto* p = static_cast<uint8_t*>(c.rtal ? st_rtal(c.size, __FILE__, __LINE__)
                                           : st_smal(c.size, __FILE__, __LINE__));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    stblock* own = holder(c.rtal ? rt : sm, p);
    ASSERT_NE(own, nullptr) << c.size << (c.rtal ? " rtal" : " smal");
    EXPECT_EQ(own->owner, c.rtal ? &rt : &sm);
    EXPECT_EQ(holder(c.rtal ? sm : rt, p), nullptr);
    EXPECT_EQ(holder(*pgstpool, p), nullptr);
    for (uint32_t i = 0; i < c.size; ++i) ASSERT_EQ(p[i], 0) << c.size << " byte " << i;
    std::memset(p, 0xa5, c.size);
    pieces.emplace_back(p, c.size);
  }
  // Get pieces never overlap, across both pools.
  std::sort(pieces.begin(), pieces.end());
  for (size_t i = 1; i < pieces.size(); ++i)
    EXPECT_LE(pieces[i - 1].first + pieces[i - 1].second, pieces[i].first);
  // An 8104-byte get filled a block of its own: it sits on the full list.
  EXPECT_NE(rt.fullHead, nullptr);
  st_free(&rt, __FILE__, __LINE__);
  st_free(&sm, __FILE__, __LINE__);
  EXPECT_EQ(rt.availHead, nullptr);
  EXPECT_EQ(sm.fullHead, nullptr);
}

TEST(SessionPools, RefusalsAndAMissingSessionRecordStopTheProcess) {
  struct Case {
    int kind;  // 0 rtal too large, 1 smal too large, 2 rtal without a record
  } cases[] = {{0}, {1}, {2}};
  for (const Case& c : cases) {
    daktest::Forked r = daktest::runForked([&] {
      if (c.kind == 0) st_rtal(ST_MAXREQ, __FILE__, __LINE__);
      else if (c.kind == 1) st_smal(0xffffffffu, __FILE__, __LINE__);
      else {
        pc = nullptr;
        st_rtal(8, __FILE__, __LINE__);
      }
      std::printf("CARVED\n");
    });
    EXPECT_EQ(r.status, 2) << c.kind << r.out;
    EXPECT_EQ(r.out.find("CARVED"), std::string::npos) << c.kind;
  }
  EXPECT_EQ(pc->rtalPool.availHead, nullptr);
}

// A zeroing pool clears every byte a reused fragment gives its caller, the
// last one before the piece's tag included, whether the index served the
// rent or had to be built again for it. The fragment is two vacated pieces
// joined, the upper one first, so the lower one's bytes are all as its
// caller left them (no end mark was written there).
TEST(PoolZeroing, AReusedFragmentIsClearedToItsLastByte) {
  for (const bool rebuilt : {false, true}) {
    for (const uint32_t size : {1u, 7u, 15u, 40u, 63u, 100u, 1023u, 2047u}) {
      stpool p;
      stInitPool(&p, ST_ZERO);
      auto* upper = static_cast<uint8_t*>(st_rentd(&p, size, __FILE__, __LINE__));
      auto* lower = static_cast<uint8_t*>(st_rentd(&p, size, __FILE__, __LINE__));
      ASSERT_LT(lower, upper);
      ST_RENT(&p, 0);  // keeps the fragment apart from the block's free room
      std::memset(upper, 0xff, size);
      std::memset(lower, 0xff, size);
      ST_VACATE(&p, upper);
      ST_VACATE(&p, lower);
      if (rebuilt) stDropIndex(&p);
      auto* r = static_cast<uint8_t*>(st_rentd(&p, size, __FILE__, __LINE__));
      ASSERT_EQ(r, lower) << size;
      for (uint32_t i = 0; i < size; ++i)
        ASSERT_EQ(r[i], 0) << "byte " << i << " of " << size << (rebuilt ? ", index rebuilt" : "");
      st_free(&p, __FILE__, __LINE__);
    }
  }
}


// A get of the general pool whose rounded length reaches 4056 bytes is a
// large piece, allocated on its own: no block of the pool holds it.
TEST(GeneralPool, LargeGetsLieInNoBlock) {
  for (const uint32_t size : {4048u, 4049u, 4056u, 8000u}) {
    void* p = ST_GET(pgstpool, size);
    EXPECT_EQ(holder(*pgstpool, p) == nullptr, size > 4048) << size;
  }
  st_free(pgstpool, __FILE__, __LINE__);
}

// Freeing the general pool frees its large pieces, rented and got: pieces
// this large are mapped on their own, so the mapped total shows them go.
TEST(GeneralPool, FreeingItGivesItsLargePiecesBack) {
  if (daktest::kSanitizer) GTEST_SKIP() << kNoHeapStatistics;
  constexpr uint32_t kBig = 64u << 20;
  const size_t before = ::mallinfo2().hblkhd;
  ASSERT_NE(st_rentd(pgstpool, kBig, __FILE__, __LINE__), nullptr);
  ASSERT_NE(st_getd(pgstpool, kBig, __FILE__, __LINE__), nullptr);
  EXPECT_GE(::mallinfo2().hblkhd, before + 2 * size_t{kBig});
  st_free(pgstpool, __FILE__, __LINE__);
  EXPECT_LE(::mallinfo2().hblkhd, before);
  // Vacated one by one, the pool named or not, they go at once.
  for (stpool* named : {pgstpool, static_cast<stpool*>(nullptr)}) {
    void* p = st_rentd(pgstpool, kBig, __FILE__, __LINE__);
    ASSERT_NE(p, nullptr);
    ST_VACATE(named, p);
    EXPECT_LE(::mallinfo2().hblkhd, before) << (named ? "named" : "null");
  }
}

// A rent of the general pool whose length reaches 4056 bytes is a large
// piece even when a free fragment of a block could hold it.
TEST(GeneralPool, LargeRentsTakeNoFragment) {
  void* a = ST_RENT(pgstpool, 4000);
  void* b = ST_RENT(pgstpool, 4000);
  ST_VACATE(pgstpool, a);
  ST_VACATE(pgstpool, b);  // with a: a fragment of 8032 bytes
  for (const uint32_t size : {4040u, 4050u}) {
    void* p = ST_RENT(pgstpool, size);
    EXPECT_EQ(hdr(p)->offset, 0u) << size;
    EXPECT_EQ(holder(*pgstpool, p), nullptr) << size;
    ST_VACATE(pgstpool, p);
  }
  st_free(pgstpool, __FILE__, __LINE__);
}

}  // namespace
}  // namespace dak
