// Tests of the engine storage pools: piece sizes, the engine pool's large
// pieces and bare allocations, fragments and merging, pool-side zeroing,
// refusals and exhaustion (in forked children), the dump, and shared pools
// placed in real System V segments, grown by new segments and used from a
// forked child that maps the segments at other addresses.
#include "engine/env/shpool.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/msg/msg.h"
#include "driver/msgcb.h"
#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/env/latch.h"
#include "engine/env/usrctl.h"
#include "runtime/alloc.h"
#include "runtime/forkrun.h"
#include "engine/env/msgcollect.h"
#include "support/forked.h"
#include "support/hang.h"

namespace dak {
// Its own namespace: the folder's test files are compiled as one unit.
namespace shpool_test {
namespace {

// ---- engine allocator that counts live blocks --------------------------------

int liveBlocks = 0;
bool failAllocations = false;
void* countingMalloc(size_t n) {
  if (failAllocations) return nullptr;
  ++liveBlocks;
  return std::malloc(n);
}
void* countingRealloc(void* p, size_t n) { return std::realloc(p, n); }
void countingFree(void* p) {
  if (p) --liveBlocks;
  std::free(p);
}
void* plainMalloc(size_t n) { return std::malloc(n); }
void* plainRealloc(void* p, size_t n) { return std::realloc(p, n); }
void plainFree(void* p) { std::free(p); }

// ---- messages the pools issue through the context ----------------------------

using envtest::collect;
using envtest::saw;
using envtest::seen;

// A database context with a storage-manager context and a segment table.
struct Env {
  dbcontext db{};
  dsmContext ctx;
  shmSegmentTable table{};
  usrctl slot{};
  explicit Env(bool collecting = false) {
    ctx.pdbcontext = &db;
    db.pshmsegctl = &table;
    dsmContextSetVoidFunction(&ctx, DSM_TAGCONTEXT_MSGCALLBACK,
                              collecting ? reinterpret_cast<dsmVoidFunction>(&collect)
                                         : reinterpret_cast<dsmVoidFunction>(&msgCB));
  }
};

uint8_t tagOf(void* piece) {
  auto* h = reinterpret_cast<dsmPieceHdr*>(static_cast<uint8_t*>(piece) - 16);
  return static_cast<uint8_t*>(piece)[h->length - 17];
}
dsmPieceHdr* hdr(void* piece) {
  return reinterpret_cast<dsmPieceHdr*>(static_cast<uint8_t*>(piece) - 16);
}

class CountingAllocator : public ::testing::Test {
 protected:
  void SetUp() override {
    liveBlocks = 0;
    failAllocations = false;
    dbut_utsetmemfunctions(countingMalloc, countingRealloc, countingFree);
  }
  void TearDown() override { dbut_utsetmemfunctions(plainMalloc, plainRealloc, plainFree); }
};

// ---- private pools ------------------------------------------------------------

TEST_F(CountingAllocator, RentedSizesAndTags) {
  Env e;
  dsmStoragePool pool;
  stmInitPool(&e.ctx, &pool, 0, 0);
  struct {
    uint64_t size, usable;
  } cases[] = {{0, 15}, {1, 15}, {15, 15}, {16, 23}, {100, 103}, {4000, 4007}};
  for (auto c : cases) {
    void* p = stRent(&e.ctx, &pool, c.size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(stSizeRented(&e.ctx, p), c.usable) << c.size;
    EXPECT_EQ(tagOf(p), DSM_TAG_PRIVATE);
    EXPECT_NE(hdr(p)->offset, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
  }
  EXPECT_EQ(stSizeRented(&e.ctx, nullptr), 0u);
  stFree(&e.ctx, &pool);
  EXPECT_EQ(liveBlocks, 0);
  EXPECT_EQ(pool.availHead, 0u);
  EXPECT_EQ(pool.fullHead, 0u);
  EXPECT_EQ(pool.fragHead, 0u);
}

// A piece given back twice (a caller's double vacate), alone or after it
// merged with a free neighbour, is refused (17933) and changes nothing:
// linked again, it looped the free list or lay inside a free fragment, and
// was handed out a second time over another piece. Every piece rented
// afterwards lies apart from every other live one.
TEST_F(CountingAllocator, APieceGivenBackTwiceIsNeverHandedOutTwice) {
  struct Case {
    const char* what;
    std::vector<int> vacate;  // indexes of the pieces, in order
    int twice;
  } cases[] = {
      {"alone", {2}, 2},
      {"merged with the free piece below it", {2, 3}, 2},
      {"merged into the free piece above it", {2, 1}, 1},
  };
  for (const Case& c : cases) {
    daktest::ForkedEnd end = daktest::forkChild([&] {
      alarm(daktest::kHangMs / 1000);  // a looped free list would walk for ever
      Env e(true);
      dsmStoragePool pool;
      stmInitPool(&e.ctx, &pool, 0, 0);
      std::vector<uint8_t*> live;
      for (int i = 0; i < 6; ++i) live.push_back(static_cast<uint8_t*>(stRent(&e.ctx, &pool, 64)));
      std::vector<bool> gone(live.size());
      for (int i : c.vacate) {
        stVacate(&e.ctx, &pool, live[i]);
        gone[i] = true;
      }
      seen.clear();
      stVacate(&e.ctx, &pool, live[c.twice]);
      std::vector<uint8_t*> pieces;
      for (size_t i = 0; i < live.size(); ++i)
        if (!gone[i]) pieces.push_back(live[i]);
      for (int i = 0; i < 12; ++i) pieces.push_back(static_cast<uint8_t*>(stRent(&e.ctx, &pool, 64)));
      std::sort(pieces.begin(), pieces.end());
      for (size_t i = 1; i < pieces.size(); ++i) CHILD_CHECK(pieces[i - 1] + 64 <= pieces[i]);
      CHILD_CHECK(saw("#17933"));
      stFree(&e.ctx, &pool);
    });
    EXPECT_EQ(end.status, 0) << c.what << ": " << end.out;
  }
}

TEST_F(CountingAllocator, EnginePoolLargePiecesAndBareGets) {
  Env e;
  stFree(&e.ctx, pdsmStoragePool);
  const int base = liveBlocks;
  // 471 bytes make a 488-byte piece: from a block. 472 make 496: large.
  void* small = stRent(&e.ctx, pdsmStoragePool, 471);
  EXPECT_EQ(tagOf(small), DSM_TAG_PRIVATE);
  const int withBlock = liveBlocks;
  void* large = stRent(&e.ctx, pdsmStoragePool, 472);
  EXPECT_EQ(tagOf(large), DSM_TAG_LARGE);
  EXPECT_EQ(hdr(large)->offset, 0u);
  EXPECT_EQ(hdr(large)->length, 496u);
  EXPECT_EQ(liveBlocks, withBlock + 1);
  stVacate(&e.ctx, pdsmStoragePool, large);
  EXPECT_EQ(liveBlocks, withBlock);  // freed on vacate
  // Gets: 488 from the block, 489 (496 rounded) a bare allocation.
  stGet(&e.ctx, pdsmStoragePool, 488);
  EXPECT_EQ(liveBlocks, withBlock);
  auto* bare = static_cast<uint8_t*>(stGet(&e.ctx, pdsmStoragePool, 489));
  EXPECT_EQ(liveBlocks, withBlock + 1);
  for (int i = 0; i < 489; ++i) ASSERT_EQ(bare[i], 0);
  stVacate(&e.ctx, pdsmStoragePool, small);
  stFree(&e.ctx, pdsmStoragePool);
  // The bare get is never returned one by one and not listed.
  EXPECT_EQ(liveBlocks, base + 1);
  std::free(bare);
  --liveBlocks;

  // Another private pool serves the same sizes from its blocks.
  dsmStoragePool pool;
  stmInitPool(&e.ctx, &pool, 0, 0);
  EXPECT_EQ(tagOf(stRent(&e.ctx, &pool, 472)), DSM_TAG_PRIVATE);
  stGet(&e.ctx, &pool, 600);
  stFree(&e.ctx, &pool);
  EXPECT_EQ(liveBlocks, base);
}

TEST_F(CountingAllocator, VacatedPiecesMergeAndAreReused) {
  Env e;
  dsmStoragePool pool;
  stmInitPool(&e.ctx, &pool, 0, 0);
  void* a = stRent(&e.ctx, &pool, 40);  // 64-byte pieces, a at the highest address
  void* b = stRent(&e.ctx, &pool, 40);
  void* c = stRent(&e.ctx, &pool, 40);
  auto* blk = reinterpret_cast<dsmAbk*>(pool.availHead);
  ASSERT_EQ(blk->size, kDsmMinBlock);
  EXPECT_EQ(static_cast<uint8_t*>(b) + 64, a);
  EXPECT_EQ(stPoolFreeStat(&e.ctx, &pool), blk->free + 1);  // the anchor counts 1
  stVacate(&e.ctx, &pool, a);
  stVacate(&e.ctx, &pool, c);
  EXPECT_EQ(stAbkFreeStat(&e.ctx, &pool, blk), blk->free + 128);
  stVacate(&e.ctx, &pool, b);  // joins both neighbours
  EXPECT_EQ(hdr(c)->length, 192u);
  EXPECT_EQ(tagOf(c), DSM_TAG_FREE);
  EXPECT_EQ(stPoolFreeStat(&e.ctx, &pool), blk->free + 1 + 192);
  EXPECT_EQ(stPoolFreeChunkStat(&e.ctx, &pool), blk->free);
  // A fitting rent takes the front of the fragment; the rest stays free.
  void* d = stRent(&e.ctx, &pool, 40);
  EXPECT_EQ(d, c);
  EXPECT_EQ(hdr(d)->length, 64u);
  EXPECT_EQ(stPoolFreeStat(&e.ctx, &pool), blk->free + 1 + 128);
  // A rent that leaves less than 25 bytes takes the whole fragment.
  void* f = stRent(&e.ctx, &pool, 100);  // 120 bytes from a 128-byte fragment
  EXPECT_EQ(f, static_cast<uint8_t*>(c) + 64);
  EXPECT_EQ(stSizeRented(&e.ctx, f), 128u - 17);
  stFree(&e.ctx, &pool);
  EXPECT_EQ(liveBlocks, 0);
}

TEST_F(CountingAllocator, PoolSideZeroingAndBlockSizes) {
  Env e;
  dsmStoragePool pool;
  stmInitPool(&e.ctx, &pool, DSM_POOL_ZERO, 4000);
  auto* p = static_cast<uint8_t*>(stRentd(&e.ctx, &pool, 50));
  std::memset(p, 0xAB, 50);
  EXPECT_EQ(reinterpret_cast<dsmAbk*>(pool.availHead)->size, 4000u);
  stVacate(&e.ctx, &pool, p);
  auto* q = static_cast<uint8_t*>(stRentd(&e.ctx, &pool, 50));
  ASSERT_EQ(q, p);
  for (uint64_t i = 0; i < stSizeRented(&e.ctx, q); ++i) ASSERT_EQ(q[i], 0) << i;
  auto* g = static_cast<uint8_t*>(stGetd(&e.ctx, &pool, 64));
  for (int i = 0; i < 64; ++i) ASSERT_EQ(g[i], 0);
  // A get larger than the block size makes a block of exactly its size,
  // which goes to the full list.
  stGet(&e.ctx, &pool, 5000);
  ASSERT_NE(pool.fullHead, 0u);
  EXPECT_EQ(reinterpret_cast<dsmAbk*>(pool.fullHead)->size, 5000u);
  EXPECT_EQ(reinterpret_cast<dsmAbk*>(pool.fullHead)->free, 0u);
  stFree(&e.ctx, &pool);
  EXPECT_EQ(liveBlocks, 0);
}

// A fragment is split only when the rest is 25 bytes or more: a rest of
// 24 could not hold a free piece's header, link and tag, so the rent takes
// it whole; a rest of 32 stays a free piece.
TEST_F(CountingAllocator, FragmentSplitThreshold) {
  struct {
    uint64_t size;    // the second rent, into a vacated 64-byte piece
    uint64_t usable;  // what it gets
  } cases[] = {{16, 64 - 17}, {8, 32 - 17}};
  for (auto c : cases) {
    Env e;
    dsmStoragePool pool;
    stmInitPool(&e.ctx, &pool, 0, 0);
    stRent(&e.ctx, &pool, 40);
    void* b = stRent(&e.ctx, &pool, 40);
    stRent(&e.ctx, &pool, 40);
    stVacate(&e.ctx, &pool, b);  // rented neighbours: a 64-byte fragment of its own
    void* d = stRent(&e.ctx, &pool, c.size);
    EXPECT_EQ(d, b) << c.size;
    EXPECT_EQ(stSizeRented(&e.ctx, d), c.usable) << c.size;
    stFree(&e.ctx, &pool);
  }
  EXPECT_EQ(liveBlocks, 0);
}

// A rent that needs exactly the room a block has left is served from it.
TEST_F(CountingAllocator, ExactFitUsesTheBlocksLastRoom) {
  Env e;
  dsmStoragePool pool;
  stmInitPool(&e.ctx, &pool, 0, 0);
  stRent(&e.ctx, &pool, 40);
  auto* blk = reinterpret_cast<dsmAbk*>(pool.availHead);
  ASSERT_NE(blk, nullptr);
  const uint64_t left = blk->free;
  ASSERT_EQ(left % 8, 0u);
  ASSERT_GE(left, 32u);
  const int blocks = liveBlocks;
  void* p = stRent(&e.ctx, &pool, left - 24);  // a piece of exactly `left` bytes
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(liveBlocks, blocks);
  EXPECT_EQ(blk->free, 0u);
  stFree(&e.ctx, &pool);
  EXPECT_EQ(liveBlocks, 0);
}

TEST_F(CountingAllocator, ExhaustionAndOversizedRents) {
  Env e(true);
  dsmStoragePool pool;
  stmInitPool(&e.ctx, &pool, 0, 0);
  seen.clear();
  EXPECT_EQ(stRentIt(&e.ctx, &pool, 2147483616u, 0), nullptr);
  EXPECT_TRUE(saw("#14393"));
  // The largest rent is no size refusal: only the memory may be missing.
  seen.clear();
  failAllocations = true;
  EXPECT_EQ(stRentIt(&e.ctx, &pool, kDsmMaxRent, 0), nullptr);
  failAllocations = false;
  EXPECT_FALSE(saw("#14393"));
  seen.clear();
  EXPECT_NE(stRentIt(&e.ctx, &pool, 100, 0), nullptr);
  failAllocations = true;
  EXPECT_EQ(stGetIt(&e.ctx, &pool, 2000, 0), nullptr);  // needs a new block
  EXPECT_EQ(stRentIt(&e.ctx, &pool, 2000, 0), nullptr);
  failAllocations = false;
  stFree(&e.ctx, &pool);

  // Fatal forms: the messages, then exit status 2.
  auto big = daktest::runForked([] {
    Env env;
    dsmStoragePool p;
    stmInitPool(&env.ctx, &p, 0, 0);
    stRent(&env.ctx, &p, 2147483616u);
  });
  EXPECT_EQ(big.status, 2) << big.out;
  EXPECT_TRUE(big.out.find("(6493)") != std::string::npos ||
              big.out.find("rent size 2147483616 is too large") != std::string::npos)
      << big.out;
  auto out = daktest::runForked([] {
    Env env;
    env.db.heapsiz = 777;
    dsmStoragePool p;
    stmInitPool(&env.ctx, &p, 0, 0);
    failAllocations = true;
    dbut_utsetmemfunctions(countingMalloc, countingRealloc, countingFree);
    stGet(&env.ctx, &p, 100);
  });
  EXPECT_EQ(out.status, 2) << out.out;
  EXPECT_TRUE(out.out.find("(6497)") != std::string::npos || out.out.find("777") != std::string::npos)
      << out.out;
}

TEST_F(CountingAllocator, DumpCountsVacatedPiecesAsAllocationsNotSpace) {
  Env e(true);
  dsmStoragePool pool;
  stmInitPool(&e.ctx, &pool, 0, 0);
  stRent(&e.ctx, &pool, 40);
  void* b = stRent(&e.ctx, &pool, 40);
  stRent(&e.ctx, &pool, 40);
  stVacate(&e.ctx, &pool, b);
  seen.clear();
  stPoolDump(&e.ctx, &pool, 1);
  EXPECT_TRUE(saw("stPoolDump: pstpool: "));
  EXPECT_TRUE(saw(": rmleft: " + std::to_string(kDsmMinBlock - 192)));
  EXPECT_TRUE(saw("Free Frags:"));
  EXPECT_TRUE(saw(": Total fragment space: 65"));  // the anchor 1 and the piece 64
  EXPECT_TRUE(saw("magic: 0x61, vacated space"));
  EXPECT_TRUE(saw("magic: 0x4b, other"));
  EXPECT_TRUE(saw(": Allocations: 3"));
  EXPECT_TRUE(saw(":       Space: 128"));
  // Without flag bit 0 the per-piece listing is left out.
  seen.clear();
  stPoolDump(&e.ctx, &pool, 0);
  EXPECT_FALSE(saw("Allocations"));
  stFree(&e.ctx, &pool);
}

// ---- shared pools in System V segments ---------------------------------------

// Offsets in segment 0's head (the creator's layout in these tests).
constexpr size_t kPoolOff = 256;    // the pool header
constexpr size_t kDescOff = 320;    // its descriptor
constexpr size_t kNoteOff = 384;    // a word the child leaves for the parent
constexpr size_t kSeg0Size = 64 * 1024;

// Segment 0 with a shared pool in it; the segment is marked for removal as
// soon as it is attached, so it goes with the test even when the test fails.
struct SharedEnv : Env {
  int shmid = -1;
  uint8_t* seg = nullptr;
  dsmStoragePool* pool = nullptr;
  shmPoolDesc* desc = nullptr;
  latctl latches{};  // spinning latches without order (each process its own copy)
  explicit SharedEnv(bool collecting = false) : Env(collecting) {
    shmid = shmget(IPC_PRIVATE, kSeg0Size, IPC_CREAT | 0600);
    if (shmid < 0) return;
    void* a = shmat(shmid, nullptr, 0);
    shmctl(shmid, IPC_RMID, nullptr);
    if (a == reinterpret_cast<void*>(-1)) return;
    seg = static_cast<uint8_t*>(a);
    shmPutSegmentAddress(&ctx, seg, 0, kSeg0Size, &table);
    auto* h = reinterpret_cast<shmSegHeader*>(seg);
    h->magic = kShmMagic;
    h->shmid = shmid;
    h->segSize = kSeg0Size;
    db.plattbl = &latches;
    ctx.pusrctl = &slot;
    pool = reinterpret_cast<dsmStoragePool*>(seg + kPoolOff);
    desc = reinterpret_cast<shmPoolDesc*>(seg + kDescOff);
    stmInitPool(&ctx, pool, 0, 0);
    desc->pool = shmPtoQP(&ctx, pool);
    desc->segSize = 32 * 1024;
    desc->lastSegment = shmPtoQP(&ctx, seg);
    pool->shmDesc = shmPtoQP(&ctx, desc);
    auto* b = reinterpret_cast<dsmAbk*>(seg + kShmBlockOffset);
    stIntabk(&ctx, b, pool, kSeg0Size - kShmSegHead, kSeg0Size - kShmSegHead);
    stLnk(&ctx, pool, b);
  }
  ~SharedEnv() {
    for (int s = kShmHighSlots + 1; s < table.nextSlot; ++s)
      if (table.base[s]) shmdt(reinterpret_cast<void*>(static_cast<uintptr_t>(table.base[s])));
  }
  dsmAbk* block0() { return reinterpret_cast<dsmAbk*>(seg + kShmBlockOffset); }
};

TEST(SharedPool, PiecesCarryNoOffsetAndListsHoldQPs) {
  SharedEnv e;
  ASSERT_NE(e.seg, nullptr) << "no System V shared memory";
  EXPECT_EQ(e.pool->availHead >> 48, uint64_t(kShmHighSlots + 1));  // segment 0's slot
  EXPECT_EQ(shmQPtoP(&e.ctx, e.pool->availHead), e.block0());
  EXPECT_EQ(e.block0()->owner, 0u);
  void* p = stRent(&e.ctx, e.pool, 1);
  EXPECT_EQ(e.latches.lt[MTL_SHPOOL].lockCnt, 1u) << "a rent takes the shared pool's latch";
  EXPECT_EQ(stSizeRented(&e.ctx, p), 15u);
  EXPECT_EQ(tagOf(p), DSM_TAG_SHARED);
  EXPECT_EQ(hdr(p)->offset, 0u);
  EXPECT_EQ(stSizeRented(&e.ctx, stRent(&e.ctx, e.pool, 100)), 103u);
  EXPECT_EQ(e.pool->fragHead, shmPtoQP(&e.ctx, &e.block0()->anchorLink));
  // Gets come from the front of the untouched part.
  void* g = stGet(&e.ctx, e.pool, 10);
  EXPECT_EQ(g, e.block0()->data());
  EXPECT_EQ(shmQPtoP(&e.ctx, e.block0()->getp), e.block0()->data() + 16);
  // The shared pool's latch was taken, and every latch is free again.
  EXPECT_GT(e.latches.lt[MTL_SHPOOL].lockCnt, 0u);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(e.latches.lt[i].lockWord, 0) << i;
  EXPECT_EQ(e.slot.uc_latchDepth, 0);
  EXPECT_EQ(e.slot.uc_latchMask, 0u);
}

TEST(SharedPool, VacatedPieceIsFoundWithoutOffsetAndMerged) {
  SharedEnv e;
  ASSERT_NE(e.seg, nullptr);
  const uint64_t free0 = stPoolFreeStat(&e.ctx, e.pool);
  void* a = stRent(&e.ctx, e.pool, 40);
  void* b = stRent(&e.ctx, e.pool, 40);
  void* c = stRent(&e.ctx, e.pool, 40);
  stVacate(&e.ctx, e.pool, c);
  stVacate(&e.ctx, e.pool, a);
  stVacate(&e.ctx, e.pool, b);
  EXPECT_EQ(hdr(c)->length, 192u);
  EXPECT_EQ(stPoolFreeStat(&e.ctx, e.pool), free0 + 1);  // all back, plus the anchor
  EXPECT_EQ(stAbkFreeStat(&e.ctx, e.pool, e.block0()), e.block0()->free + 192);
  // The merged fragment serves a rent of the three pieces' size.
  EXPECT_EQ(stRent(&e.ctx, e.pool, 192 - 24), c);
}

TEST(SharedPool, FreeChangesNothing) {
  SharedEnv e;
  ASSERT_NE(e.seg, nullptr);
  stRent(&e.ctx, e.pool, 300);
  stGet(&e.ctx, e.pool, 64);
  std::vector<uint8_t> before(e.seg, e.seg + 4096);
  stFree(&e.ctx, e.pool);
  EXPECT_EQ(std::memcmp(before.data(), e.seg, before.size()), 0);
}

TEST(SharedPool, GrowsByANewSegment) {
  SharedEnv e;
  ASSERT_NE(e.seg, nullptr);
  const int16_t slots = e.table.nextSlot;
  // More than segment 0 holds: a new segment of at least the request.
  void* p = stRent(&e.ctx, e.pool, 100000);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(e.table.nextSlot, slots + 1);
  EXPECT_EQ(e.desc->segments, 1);
  EXPECT_EQ(shmPtoQP(&e.ctx, p) >> 48, uint64_t(slots));
  auto* h = static_cast<shmSegHeader*>(shmQPtoP(&e.ctx, e.desc->lastSegment));
  EXPECT_EQ(h->magic, kShmMagic);
  EXPECT_EQ(h->segSize % 8192, 0u);
  EXPECT_GE(h->segSize, 100000u + kShmSegHead);
  EXPECT_EQ(reinterpret_cast<shmSegHeader*>(e.seg)->next, h->self);
  std::memset(p, 0x5A, 100000);
  stVacate(&e.ctx, e.pool, p);
  EXPECT_EQ(tagOf(p), DSM_TAG_FREE);
}

// A semaphore set with semaphore 1 at `value`, removed with the object.
struct SemSet {
  int id;
  explicit SemSet(int value) {
    id = semget(IPC_PRIVATE, 2, IPC_CREAT | 0600);
    if (id >= 0) semctl(id, 1, SETVAL, value);
  }
  ~SemSet() {
    if (id >= 0) semctl(id, 0, IPC_RMID);
  }
};

TEST(SharedPool, GrowthNeedsTheSemaphoreAndAUserThatMayGrow) {
  SharedEnv e(true);
  ASSERT_NE(e.seg, nullptr);
  SemSet closed(0);
  ASSERT_GE(closed.id, 0);
  e.db.hasSemSet = 1;
  e.db.semid = closed.id;
  seen.clear();
  EXPECT_EQ(stRentIt(&e.ctx, e.pool, 100000, 0), nullptr);
  EXPECT_TRUE(saw("#14394"));
  EXPECT_EQ(e.desc->segments, 0);
  // Semaphore 1 open, but the user's state forbids growth.
  SemSet open(1);
  e.db.semid = open.id;
  e.slot.uc_state = 0x0900;
  seen.clear();
  EXPECT_EQ(stGetIt(&e.ctx, e.pool, 100000, 0), nullptr);
  EXPECT_TRUE(saw("#14394"));
  e.slot.uc_state = 0x0100;
  EXPECT_NE(stGetIt(&e.ctx, e.pool, 100000, 0), nullptr);
  EXPECT_EQ(e.desc->segments, 1);
  // The fatal form ends the process with status 2.
  e.slot.uc_state = 0x0900;
  auto r = daktest::runForked([&e] {
    dsmContextSetVoidFunction(&e.ctx, DSM_TAGCONTEXT_MSGCALLBACK,
                              reinterpret_cast<dsmVoidFunction>(&msgCB));
    stRent(&e.ctx, e.pool, 200000);
  });
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_TRUE(r.out.find("(6495)") != std::string::npos ||
              r.out.find("may not grow") != std::string::npos)
      << r.out;
}

TEST(SharedPool, NotAvailableBlocksWaitUntilMadeAvailable) {
  SharedEnv e;
  ASSERT_NE(e.seg, nullptr);
  e.desc->notAvailable = 1;
  auto* b = static_cast<dsmAbk*>(shmFormatSegment(&e.ctx, e.desc));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->notAvailable, 1);
  EXPECT_EQ(b->free, 0u);
  // Rents skip it and take segment 0's room.
  void* p = stRent(&e.ctx, e.pool, 40);
  EXPECT_EQ(shmPtoQP(&e.ctx, p) >> 48, uint64_t(kShmHighSlots + 1));
  stMakeAbkAvailable(&e.ctx, e.pool->availHead);
  EXPECT_EQ(b->notAvailable, 0);
  EXPECT_EQ(b->free, b->size);
  EXPECT_EQ(stPoolFreeChunkStat(&e.ctx, e.pool), e.block0()->free + b->size);
}

TEST(SharedPool, UsedFromAForkedChildAtOtherAddresses) {
  SharedEnv e;
  ASSERT_NE(e.seg, nullptr);
  stRent(&e.ctx, e.pool, 2000);
  ASSERT_NE(stRent(&e.ctx, e.pool, 64000), nullptr);  // grows: a second segment
  ASSERT_EQ(e.desc->segments, 1);
  auto* parentPiece = static_cast<char*>(stRent(&e.ctx, e.pool, 64));
  std::strcpy(parentPiece, "from the parent");
  const QP parentQP = shmPtoQP(&e.ctx, parentPiece);
  const uint64_t freeBefore = stPoolFreeStat(&e.ctx, e.pool);

  auto r = daktest::runForked([&e, parentQP] {
    // Map every segment again at a new address and forget the old ones.
    for (int s = kShmHighSlots + 1; s < e.table.nextSlot; ++s) {
      auto* old = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(e.table.base[s]));
      const int id = reinterpret_cast<shmSegHeader*>(old)->shmid;
      void* fresh = shmat(id, nullptr, 0);
      CHILD_CHECK(fresh != reinterpret_cast<void*>(-1));
      CHILD_CHECK(fresh != old);
      CHILD_CHECK(shmdt(old) == 0);
      e.table.base[s] = reinterpret_cast<uintptr_t>(fresh);
    }
    auto* seg0 = static_cast<uint8_t*>(shmQPtoP(&e.ctx, (uint64_t(kShmHighSlots + 1) << 48)));
    auto* pool = reinterpret_cast<dsmStoragePool*>(seg0 + kPoolOff);
    auto* theirs = static_cast<char*>(shmQPtoP(&e.ctx, parentQP));
    CHILD_CHECK(std::strcmp(theirs, "from the parent") == 0);
    stVacate(&e.ctx, pool, theirs);
    auto* mine = static_cast<char*>(stRent(&e.ctx, pool, 200));
    CHILD_CHECK(mine != nullptr);
    std::strcpy(mine, "from the child");
    *reinterpret_cast<QP*>(seg0 + kNoteOff) = shmPtoQP(&e.ctx, mine);
  });
  ASSERT_EQ(r.status, 0) << r.out;
  // The parent sees the child's work through its own mapping.
  const QP childQP = *reinterpret_cast<QP*>(e.seg + kNoteOff);
  auto* childPiece = static_cast<char*>(shmQPtoP(&e.ctx, childQP));
  ASSERT_NE(childPiece, nullptr);
  EXPECT_STREQ(childPiece, "from the child");
  EXPECT_EQ(tagOf(childPiece), DSM_TAG_SHARED);
  EXPECT_EQ(tagOf(parentPiece), DSM_TAG_FREE);  // vacated by the child
  const uint64_t childLen = hdr(childPiece)->length;
  EXPECT_EQ(stPoolFreeStat(&e.ctx, e.pool), freeBefore + 88 - childLen);
  stVacate(&e.ctx, e.pool, childPiece);
  EXPECT_EQ(stPoolFreeStat(&e.ctx, e.pool), freeBefore + 88);
}

}  // namespace
}  // namespace shpool_test
}  // namespace dak
