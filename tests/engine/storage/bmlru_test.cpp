// LRU chains and victims: the chain against a std::list model of least
// recent use, changed candidates passed over for clean ones, the clock with
// aging under -znolru, the alternate chain and private read-only chains, a
// backup read that leaves its victim to be reused first, and the pool's
// layout (chain sizes, candidates, block memory in pieces, a large pool in
// one store block advised for huge pages).
#include <algorithm>
#include <list>
#include <map>
#include <random>
#include <set>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "bmtest.h"
#include "engine/api/dsmbracket.h"
#include "engine/env/shmseg.h"
#include "engine/env/shpool.h"
#include "engine/storage/bmint.h"
#include "support/forked.h"
#include "support/hang.h"
#include "support/mapping.h"

using namespace dak;
using bmtest::Pool;

namespace {

// The dbkeys along a chain from its head (least recently used first),
// empty buffers left out.
std::vector<int64_t> chainOrder(Pool& p, bmlru* chain) {
  std::vector<int64_t> out;
  QP q = chain->lr_qhead;
  for (uint32_t i = 0; q && i < chain->lr_count; ++i) {
    bktbl* b = p.buf(q);
    if (b->bt_dbkey) out.push_back(b->bt_dbkey >> bmtest::kRecbits);
    q = b->bt_qlrunxt;
  }
  return out;
}

void touch(Pool& p, int user, int64_t n, int action = BM_SHARE) {
  const QP q = p.lock(user, n, action);
  ASSERT_NE(q, 0u);
  p.release(user, q);
}

TEST(PoolLayout, ChainSizesCandidatesAndPieces) {
  struct Case {
    int32_t b, b2;
    int16_t noLru;
    int expectTotal, expectCandidates;
  };
  const Case cases[] = {
      {0, 0, 0, 2, 1},       // -B 0: two buffers
      {98, 0, 0, 100, 1},    // 100 or fewer: one candidate
      {99, 0, 0, 101, 10},
      {17, 0, 1, 19, 0},     // clock: 5 % of 19, truncated
      {400, 20, 1, 422, 21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.b);
    bmtest::Options o;
    o.bufNum = c.b;
    o.buf2Num = c.b2;
    o.noLRU = c.noLru;
    o.bpmax = 7;
    Pool p(o);
    bmpool* pool = p.pool();
    EXPECT_EQ(pool->bp_totbufs, c.expectTotal);
    EXPECT_EQ(pool->bp_chainsize[0], c.b + 2);
    EXPECT_EQ(pool->bp_chainsize[1], c.b2);
    EXPECT_EQ(pool->bp_lru[1].lr_count, uint32_t(c.b2));
    EXPECT_EQ(pool->bp_lrucandidates, c.expectCandidates);
    EXPECT_EQ(p.env.pub.privBufNum, c.noLru ? 0 : 7);  // no private chains with the clock
    // The ring of all buffers holds every buffer once.
    int n = 0;
    for (QP q = pool->bp_qfirst; q; q = p.buf(q)->bt_qnext) ++n;
    EXPECT_EQ(n, c.expectTotal);
  }
  // Block memory: a piece holds 32768 bytes of blocks, consecutive slots
  // going to consecutive buffers, every block zero before its first read
  // (a blank buffer is never cleared again). 1100 blocks of 8 KiB come from
  // one block of the pool's store, the others from a block apiece. (The
  // fixture's block size is 16 bits wide: 32 KiB blocks would make no
  // buffers at all.)
  struct Memory {
    uint32_t shift;
    int32_t bufNum;
  };
  for (const Memory m : {Memory{10, 40}, Memory{13, 40}, Memory{14, 40}, Memory{13, 1100}}) {
    SCOPED_TRACE(testing::Message() << m.shift << " " << m.bufNum);
    bmtest::Options o;
    o.shift = m.shift;
    o.bufNum = m.bufNum;
    o.blocks = 4;
    Pool p(o);
    std::map<int32_t, uint8_t*> byId;
    for (QP q = p.pool()->bp_qfirst; q; q = p.buf(q)->bt_qnext) byId[p.buf(q)->bt_id] = p.buf(q)->bt_pblk;
    ASSERT_EQ(byId.size(), size_t(m.bufNum + 2));
    ASSERT_EQ(byId.begin()->first, 1);
    const int perPiece = int(32768u >> m.shift);
    const int64_t bs = int64_t{1} << m.shift;
    for (const auto& [id, at] : byId) {
      if (id > 1 && (id - 1) % perPiece != 0) {
        EXPECT_EQ(at - byId[id - 1], bs) << id;
      }
      EXPECT_EQ(reinterpret_cast<uintptr_t>(at) % 4, 0u);
      EXPECT_TRUE(std::all_of(at, at + bs, [](uint8_t v) { return v == 0; })) << id;
    }
  }
}

// A large private pool: its control blocks and block memory lie in one
// block of its store, advised for huge pages; the store's block size is
// the caller's again afterwards. (Pieces as small as a pool's would each
// get a block of their own, too small for a huge page.)
TEST(PoolLayout, ALargePoolLiesInOneStoreBlockAdvisedForHugePages) {
  bmtest::Options o;
  o.shift = 13;
  o.bufNum = 3000;
  o.blocks = 4;
  Pool p(o);
  auto* store = dak::bmP<dak::dsmStoragePool>(p.env.ctx, p.pool()->bp_qstpool);
  EXPECT_EQ(store->blockSize, 0u);
  std::vector<dak::dsmAbk*> blocks;
  for (const uint64_t head : {store->availHead, store->fullHead})
    for (uint64_t b = head; b; b = reinterpret_cast<dak::dsmAbk*>(b)->next)
      blocks.push_back(reinterpret_cast<dak::dsmAbk*>(b));
  auto holder = [&](const void* at, size_t len) -> dak::dsmAbk* {
    const auto* x = static_cast<const uint8_t*>(at);
    for (dak::dsmAbk* b : blocks)
      if (x >= b->data() && x + len <= b->data() + b->size) return b;
    return nullptr;
  };
  const dak::dsmAbk* one = holder(p.buf(p.pool()->bp_qfirst), sizeof(dak::bktbl));
  ASSERT_NE(one, nullptr);
  int n = 0;
  for (QP q = p.pool()->bp_qfirst; q; q = p.buf(q)->bt_qnext, ++n) {
    EXPECT_EQ(holder(p.buf(q), sizeof(dak::bktbl)), one) << n;
    EXPECT_EQ(holder(p.buf(q)->bt_pblk, size_t{1} << o.shift), one) << n;
  }
  EXPECT_EQ(n, o.bufNum + 2);
  if (!daktest::hugePagesAvailable()) GTEST_SKIP() << "no transparent huge pages here: the advice cannot show";
  const auto* mid = reinterpret_cast<const uint8_t*>(one) + one->size / 2;
  EXPECT_NE(daktest::mappingFlags(mid).find(" hg"), std::string::npos) << daktest::mappingFlags(mid);
}

// Many buffers: each control block starts a cache line and overlaps no
// other, and the pool's list of blocks with room stays short. Were each
// control block got alone, every small pool block's remnant would stay on
// that list and every later get would walk it.
TEST(PoolLayout, ManyBuffersKeepThePoolsListShort) {
  for (const int32_t count : {1, 127, 3000}) {
    SCOPED_TRACE(count);
    bmtest::Options o;
    o.bufNum = count;
    o.blocks = 4;
    Pool p(o);
    std::vector<uintptr_t> at;
    for (QP q = p.pool()->bp_qfirst; q; q = p.buf(q)->bt_qnext) {
      at.push_back(reinterpret_cast<uintptr_t>(p.buf(q)));
      EXPECT_EQ(at.back() % 64, 0u);
    }
    ASSERT_EQ(at.size(), size_t(count + 2));
    std::sort(at.begin(), at.end());
    for (size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], sizeof(dak::bktbl));
    auto* store = dak::bmP<dak::dsmStoragePool>(p.env.ctx, p.pool()->bp_qstpool);
    int withRoom = 0;
    for (uint64_t b = store->availHead; b; b = reinterpret_cast<dak::dsmAbk*>(b)->next) ++withRoom;
    EXPECT_LE(withRoom, 8);
  }
}

TEST(LruChain, FollowsAModelOfLeastRecentUse) {
  bmtest::Options o;
  o.bufNum = 120;  // 122 buffers: ten candidates
  o.blocks = 400;
  Pool p(o);
  std::list<int64_t> model;  // front: least recently used
  std::mt19937 rng(7);
  std::uniform_int_distribution<int64_t> any(1, 400), hot(1, 60);
  for (int step = 0; step < 3000; ++step) {
    const int64_t n = step % 3 == 0 ? any(rng) : hot(rng);
    auto it = std::find(model.begin(), model.end(), n);
    if (it != model.end()) model.erase(it);
    else if (model.size() == 122) model.pop_front();
    model.push_back(n);
    touch(p, 0, n, step % 5 == 0 ? BM_EXCL : BM_SHARE);
    if (step % 97 == 0 || step > 2990) {
      ASSERT_EQ(chainOrder(p, &p.pool()->bp_lru[0]),
                std::vector<int64_t>(model.begin(), model.end()))
          << "step " << step;
    }
  }
  for (int64_t n : model) EXPECT_NE(p.resident(n), 0u) << n;
  EXPECT_EQ(p.pool()->bp_usedbufs, 122);
}

TEST(LruChain, LruSkipsDelayTheMove) {
  Pool p(bmtest::Options{.bufNum = 8});
  p.env.pub.lruSkips = 2;
  for (int64_t n = 1; n <= 10; ++n) touch(p, 0, n);
  // A read sets the skip count (2) and its grant counts it down; the grant
  // that finds it at 0 moves the buffer and sets it again, so a hot buffer
  // moves on every third access.
  for (int64_t n = 1; n <= 10; ++n) touch(p, 0, n);  // each at 0: moves, now 2
  for (int64_t n = 2; n <= 10; ++n) {
    touch(p, 0, n);
    touch(p, 0, n);  // 2 -> 1 -> 0 without moving
  }
  const std::vector<int64_t> start = chainOrder(p, &p.pool()->bp_lru[0]);
  ASSERT_EQ(start.front(), 1);
  touch(p, 0, 1);  // 2 -> 1
  touch(p, 0, 1);  // 1 -> 0
  EXPECT_EQ(chainOrder(p, &p.pool()->bp_lru[0]), start);
  touch(p, 0, 1);  // at 0: moves
  EXPECT_EQ(chainOrder(p, &p.pool()->bp_lru[0]).back(), 1);
}

TEST(LruVictim, ChangedCandidatesArePassedForACleanOne) {
  bmtest::Options o;
  o.bufNum = 120;
  o.blocks = 400;
  Pool p(o);
  for (int64_t n = 1; n <= 122; ++n) touch(p, 0, n);
  // Blocks 1 to 3 (the three least recently used) changed, without moving.
  for (int64_t n = 1; n <= 3; ++n) {
    const QP q = p.lock(0, n, BM_EXCL_NOMOVE);
    bmMarkModified(p.as(0), q, uint64_t(n));
    p.release(0, q);
  }
  touch(p, 0, 200);
  EXPECT_EQ(p.resident(4), 0u);  // the first clean candidate went
  for (int64_t n = 1; n <= 3; ++n) EXPECT_NE(p.resident(n), 0u);
  EXPECT_EQ(p.pool()->bp_modbufs, 3);
  // With every candidate changed, the first one met is written and reused.
  for (int64_t n = 5; n <= 14; ++n) {
    const QP q = p.lock(0, n, BM_EXCL_NOMOVE);
    bmMarkModified(p.as(0), q, 100);
    p.release(0, q);
  }
  touch(p, 0, 201);
  EXPECT_EQ(p.resident(1), 0u);
  EXPECT_EQ(p.pool()->bp_modbufs, 12);
  EXPECT_EQ(p.pool()->bp_stats.lruWrites[0], 1);
}

// A changed victim whose write fails: the lookup that stole it ends with
// the write's fatal message, inside an armed call that answers -20033 and
// lets the process go on. The victim keeps its block and its change (it
// is neither moved to the new block nor taken as clean), and the database
// goes down for recovery, since the victim was between owners.
bool gFailVictimWrites;
int failingVictimWrite(dsmContext* c, iotbl* io, bkIoCounters* k, int64_t off, void* buf, int n, int s) {
  if (gFailVictimWrites && std::string(io->path).ends_with(".d")) {
    errno = EIO;
    return -1;
  }
  return bkioWriteBuffered(c, io, k, off, buf, n, s);
}

TEST(LruVictim, AVictimWhoseWriteFailsKeepsItsBlockAndItsChange) {
  bkioFunctions.writeBuffered = failingVictimWrite;  // before the extent's table is made
  gFailVictimWrites = false;
  bmtest::Options o;
  o.bufNum = 2;  // four buffers
  Pool p(o);
  dsmContext* ctx = p.as(0);
  ctx->pusrctl->uc_inuse = 1;
  ctx->ownerId = ctx->pusrctl->uc_incarnation;
  ctx->exitCallback = nullptr;  // the bracket takes the fatal end
  for (int64_t n = 1; n <= 4; ++n) {
    const QP q = p.lock(0, n, BM_EXCL);
    p.buf(q)->bt_pblk[500] = uint8_t(0xc0 + n);
    bmMarkModified(ctx, q, 0);
    p.release(0, q);
  }
  gFailVictimWrites = true;
  EXPECT_EQ(dsmBracket(ctx, "test", [&] {
              p.release(0, p.lock(0, 20, BM_SHARE));
              return DSM_S_SUCCESS;
            }),
            DSM_S_FATAL);
  gFailVictimWrites = false;
  EXPECT_EQ(p.env.pub.shutdownFlag, 2);
  EXPECT_EQ(p.resident(20), 0u);
  EXPECT_EQ(p.users[0]->uc_bufStackDepth, 0);
  for (int64_t n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    const QP q = p.resident(n);
    ASSERT_NE(q, 0u);
    bktbl* b = p.buf(q);
    EXPECT_EQ(b->bt_flags & (BK_CHANGED | BT_WRITING), BK_CHANGED);
    EXPECT_EQ(b->bt_state, BT_FREE);
    EXPECT_EQ(b->bt_usecnt, 0);
    EXPECT_EQ(b->bt_pblk[500], uint8_t(0xc0 + n));
    EXPECT_EQ(bkBlockDbkey(b->bt_pblk, false), bmtest::dbk(n));
  }
  EXPECT_EQ(p.pool()->bp_modbufs, 4);
}

// A read-in whose read fails ends the lookup with the read's fatal
// message; inside an armed call the process goes on (-20033). The stolen
// buffer had already moved to the new block's hash chain, holding what its
// memory held: it must leave that chain, or a later lookup of the block
// finds it there and takes the old image, or another area's block of the
// same dbkey, for the block.
bool gFailArea7Reads;
int failingArea7Read(dsmContext* c, iotbl* io, bkIoCounters* k, int64_t off, void* buf, int n, int s) {
  if (gFailArea7Reads && std::string(io->path).ends_with("area7.d")) {
    errno = EIO;
    return -1;
  }
  return bkioReadBuffered(c, io, k, off, buf, n, s);
}

TEST(ReadIn, AReadThatFailsLeavesNoBufferForTheBlock) {
  struct Case {
    const char* what;
    int32_t victimArea;  // the area of the block the victim held (its dbkey that of block 5)
  } cases[] = {{"the victim held another block", 7}, {"the victim held block 5 of another area", 8}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const daktest::ForkedEnd end = daktest::forkChild([&k] {
      bkioFunctions.readBuffered = failingArea7Read;  // before the extents' tables are made
      gFailArea7Reads = false;
      bmtest::Options o;
      o.bufNum = 0;  // two buffers
      Pool p(o);
      p.makeArea(8, 64);
      dsmContext* ctx = p.as(0);
      ctx->pusrctl->uc_inuse = 1;
      ctx->ownerId = ctx->pusrctl->uc_incarnation;
      ctx->exitCallback = nullptr;  // the bracket takes the fatal end
      // The least recently used buffer holds block 1 of area 7, or block 5
      // of area 8 (its memory marked, so that a block taken from it shows).
      const QP held = p.lock(0, k.victimArea == 7 ? 1 : 5, BM_SHARE, k.victimArea);
      p.buf(held)->bt_pblk[500] = 0xee;
      p.release(0, held);
      p.release(0, p.lock(0, 6, BM_SHARE, 8));
      gFailArea7Reads = true;
      const int rc = dsmBracket(ctx, "test", [&] {
        p.release(0, p.lock(0, 5, BM_SHARE));
        return DSM_S_SUCCESS;
      });
      gFailArea7Reads = false;
      CHILD_CHECK(rc == DSM_S_FATAL);
      CHILD_CHECK(p.users[0]->uc_bufStackDepth == 0);
      std::printf("resident %d\n", p.resident(5) != 0);
      // The disk reads again: the block is its own.
      const QP q = p.lock(0, 5, BM_SHARE);
      CHILD_CHECK(q != 0);
      CHILD_CHECK(bkBlockDbkey(p.buf(q)->bt_pblk, false) == bmtest::dbk(5));
      std::printf("byte %d\n", p.buf(q)->bt_pblk[500]);
      p.release(0, q);
      std::fflush(stdout);
      daktest::childExit(0);
    });
    EXPECT_EQ(end.status, 0) << end.out;
    EXPECT_NE(end.out.find("resident 0\nbyte 5\n"), std::string::npos) << end.out;
  }
}

// The used-buffers count is the number of buffers that have held a block.
// A buffer emptied by a read-in that failed holds none for a while and is
// then taken for another block: it is the same buffer, counted once. The
// model is the set of buffers ever seen holding a block, by a walk of the
// pool after each step.
TEST(ReadIn, UsedBuffersCountEachBufferOnceWhateverEmptiedIt) {
  bkioFunctions.readBuffered = failingArea7Read;  // before the extents' tables are made
  gFailArea7Reads = false;
  bmtest::Options o;
  o.bufNum = 2;  // four buffers
  Pool p(o);
  dsmContext* ctx = p.as(0);
  ctx->pusrctl->uc_inuse = 1;
  ctx->ownerId = ctx->pusrctl->uc_incarnation;
  ctx->exitCallback = nullptr;  // the bracket takes the fatal end
  std::set<QP> everHeld;
  auto walk = [&] {
    for (QP q = p.pool()->bp_qfirst; q; q = p.buf(q)->bt_qnext)
      if (p.buf(q)->bt_dbkey != 0) everHeld.insert(q);
  };
  std::mt19937 rng(5);
  std::uniform_int_distribution<int64_t> any(1, 40);
  for (int step = 0; step < 200; ++step) {
    const int64_t n = step < 4 ? step + 1 : any(rng);
    // Once every buffer has held a block, now and then a read fails.
    const bool fail = step >= 4 && step % 7 == 0 && !p.resident(n);
    gFailArea7Reads = fail;
    const int rc = dsmBracket(ctx, "test", [&] {
      p.release(0, p.lock(0, n, BM_SHARE));
      return DSM_S_SUCCESS;
    });
    gFailArea7Reads = false;
    p.env.pub.shutdownFlag = 0;  // the failed read's fatal asked for it; the test goes on
    ASSERT_EQ(rc, fail ? DSM_S_FATAL : DSM_S_SUCCESS) << "step " << step;
    walk();
    ASSERT_EQ(p.pool()->bp_usedbufs, int32_t(everHeld.size())) << "step " << step;
  }
  EXPECT_EQ(everHeld.size(), size_t(p.pool()->bp_totbufs));
}

// While a changed victim is written another user asks for the block it
// still holds and waits: the steal gives the victim back (freed, the
// waiter woken) and looks again after its sleep, so the waiter finds its
// block where it was and the new block takes another buffer.
std::function<void()>* gDuringVictimWrite;
int writeWithAWaiter(dsmContext* c, iotbl* io, bkIoCounters* k, int64_t off, void* buf, int n, int s) {
  if (gDuringVictimWrite && *gDuringVictimWrite) {
    auto during = std::move(*gDuringVictimWrite);
    *gDuringVictimWrite = nullptr;
    during();
  }
  return bkioWriteBuffered(c, io, k, off, buf, n, s);
}

TEST(LruVictim, AVictimWhoseOldBlockIsWaitedForDuringItsWriteIsGivenBack) {
  bkioFunctions.writeBuffered = writeWithAWaiter;  // before the extent's table is made
  std::function<void()> during;
  gDuringVictimWrite = &during;
  bmtest::Options o;
  o.bufNum = 2;  // four buffers
  Pool p(o);
  for (int64_t n = 1; n <= 4; ++n) touch(p, 0, n);
  // Block 1, the least recently used, changed without moving.
  const QP old = p.lock(0, 1, BM_EXCL_NOMOVE);
  bmMarkModified(p.as(0), old, 0);
  p.release(0, old);
  bktbl* v = p.buf(old);
  during = [&] {
    // User 1 asks for block 1: its buffer is being stolen (state 4).
    EXPECT_EQ(v->bt_state, BT_READING);
    bmblkwait(p.as(1), v, BM_SHARE);
    p.as(0);
  };
  touch(p, 0, 20);
  EXPECT_FALSE(during);  // the victim was written
  gDuringVictimWrite = nullptr;
  EXPECT_EQ(bmtest::rec().events, (std::vector<bmtest::Event>{{'w', 1, BM_WAIT_SHARE}, {'k', 1, BM_WAIT_SHARE}}));
  EXPECT_EQ(bmtest::rec().sleeps, std::vector<int>({1}));
  // Block 1 stayed in its buffer, written and free; block 20 took another.
  EXPECT_EQ(p.resident(1), old);
  EXPECT_EQ(v->bt_flags & (BK_CHANGED | BT_WRITING), 0);
  EXPECT_EQ(v->bt_state, BT_FREE);
  EXPECT_EQ(v->bt_usecnt, 0);
  EXPECT_EQ(v->bt_qfstuser, 0u);
  EXPECT_NE(p.resident(20), 0u);
  EXPECT_NE(p.resident(20), old);
  EXPECT_EQ(p.pool()->bp_modbufs, 0);
  EXPECT_EQ(p.users[0]->uc_bufStackDepth, 0);
}

TEST(LruVictim, BackupReadLeavesItsVictimToBeReusedFirst) {
  Pool p(bmtest::Options{.bufNum = 8});
  for (int64_t n = 1; n <= 10; ++n) touch(p, 0, n);
  touch(p, 0, 30, BM_BACKUP);
  const std::vector<int64_t> order = chainOrder(p, &p.pool()->bp_lru[0]);
  EXPECT_EQ(order.front(), 30);  // took block 1's buffer and stayed at the head
  touch(p, 0, 31);
  EXPECT_EQ(p.resident(30), 0u);
  EXPECT_NE(p.resident(2), 0u);
}

TEST(ClockVictim, AgedBuffersGoFirstAndABackupReadKeepsTheHand) {
  bmtest::Options o;
  o.bufNum = 400;  // 402 buffers: 20 candidates
  o.blocks = 600;
  o.noLRU = 1;
  Pool p(o);
  bmpool* pool = p.pool();
  bmlru* chain = &pool->bp_lru[0];
  for (int64_t n = 1; n <= 402; ++n) touch(p, 0, n);
  EXPECT_EQ(pool->bp_usedbufs, 402);
  // An access clears the mark and stamps the buffer; the chain is not touched.
  const QP h = chain->lr_qclock;
  ASSERT_NE(h, 0u);
  for (QP q = pool->bp_qfirst; q; q = p.buf(q)->bt_qnext) p.buf(q)->bt_aged = 1;
  std::vector<QP> accessed;
  QP q = h;
  for (int i = 0; i < 5; ++i) {
    accessed.push_back(q);
    touch(p, 0, p.buf(q)->bt_dbkey >> bmtest::kRecbits);
    EXPECT_EQ(p.buf(q)->bt_aged, 0);
    q = p.buf(q)->bt_qnext ? p.buf(q)->bt_qnext : pool->bp_qfirst;
  }
  const QP firstAged = q;
  const int64_t oldBlock = p.buf(firstAged)->bt_dbkey >> bmtest::kRecbits;
  // A backup read takes the first aged buffer but leaves the hand.
  touch(p, 0, 500, BM_BACKUP);
  EXPECT_EQ(p.resident(500), firstAged);
  EXPECT_EQ(p.resident(oldBlock), 0u);
  EXPECT_EQ(chain->lr_qclock, h);
  for (QP a : accessed) EXPECT_NE(p.buf(a)->bt_dbkey >> bmtest::kRecbits, 500);
  // The next read passes the accessed buffers again and takes the buffer
  // after the backup's (which lost its mark when it was read); the hand
  // moves past the victim, and the aging hand has run ahead marking buffers.
  touch(p, 0, 501);
  const QP v = p.resident(501);
  EXPECT_EQ(v, p.buf(firstAged)->bt_qnext);
  EXPECT_EQ(chain->lr_qclock, p.buf(v)->bt_qnext);
  for (QP a : accessed) EXPECT_NE(p.resident(p.buf(a)->bt_dbkey >> bmtest::kRecbits), 0u);
  EXPECT_NE(chain->lr_qaging, 0u);
}

TEST(AlternateChain, AreaOfTheAlternatePoolUsesItAndEstablishesIt) {
  bmtest::Options o;
  o.bufNum = 8;
  o.buf2Num = 6;
  o.altPool = 1;
  Pool p(o);

  p.makeArea(9, 64)->altBufferPool = 0;
  for (int64_t n = 1; n <= 6; ++n) touch(p, 0, n);
  for (int64_t n = 1; n <= 4; ++n) touch(p, 0, n, BM_SHARE);
  const QP other = p.lock(0, 3, BM_SHARE, 9);
  EXPECT_EQ(p.buf(other)->bt_pool, 0);
  p.release(0, other);
  for (int64_t n = 1; n <= 6; ++n) EXPECT_EQ(p.buf(p.resident(n))->bt_pool, 1) << n;
  auto established = [&] {
    int count = 0;
    for (const auto& m : p.env.messages)
      count += m.format.find("LRU on alternate buffer pool now established.") != std::string::npos;
    return count;
  };
  EXPECT_EQ(established(), 0);
  EXPECT_EQ(p.pool()->bp_altestablished, 0);
  touch(p, 0, 7);  // the first victim that held a block
  EXPECT_EQ(established(), 1);
  EXPECT_EQ(p.pool()->bp_altestablished, 1);
  touch(p, 0, 8);
  EXPECT_EQ(established(), 1);
  // Six alternate buffers: block 1 went first, then block 2.
  EXPECT_EQ(p.resident(1), 0u);
  EXPECT_EQ(p.resident(2), 0u);
  EXPECT_EQ(p.pool()->bp_lru[1].lr_count, 6u);
  EXPECT_EQ(p.pool()->bp_lru[0].lr_count, 10u);
  // Flag 0x100 puts a block of the alternate area on the primary chain.
  const QP forced = p.lock(0, 20, BM_SHARE | BM_PRIMARY);
  EXPECT_EQ(p.buf(forced)->bt_pool, 0);
  p.release(0, forced);
}

// An area of the alternate pool without alternate buffers (-B2 0, the
// default) reads through the primary chain under either search: the clock
// finds no buffer of an empty chain, and a read that finds none ends the
// private road's process (1040).
TEST(AlternateChain, AnAreaOfTheAlternatePoolWithoutAlternateBuffersUsesThePrimaryChain) {
  for (const int16_t noLRU : {int16_t{0}, int16_t{1}}) {
    SCOPED_TRACE(noLRU ? "clock" : "LRU");
    const daktest::ForkedEnd end = daktest::forkChild([noLRU] {
      bmtest::Options o;
      o.bufNum = 8;
      o.altPool = 1;
      o.noLRU = noLRU;
      Pool p(o);
      CHILD_CHECK(p.pool()->bp_lru[1].lr_count == 0);
      for (int64_t n = 1; n <= 30; ++n) {
        const QP q = p.lock(0, n, BM_SHARE);
        CHILD_CHECK(q != 0 && bkBlockDbkey(p.buf(q)->bt_pblk, false) == bmtest::dbk(n));
        CHILD_CHECK(p.buf(q)->bt_pool == 0);
        p.release(0, q);
      }
      CHILD_CHECK(p.pool()->bp_lru[0].lr_count == 10u && p.pool()->bp_lru[1].lr_count == 0u);
      std::fflush(stdout);
      daktest::childExit(::testing::Test::HasFailure() ? 1 : 0);
    });
    EXPECT_EQ(end.status, 0) << end.out;
  }
}

TEST(PrivateChain, AScanReusesItsOwnBuffersOnceItsQuotaIsFull) {
  bmtest::Options o;
  o.bufNum = 40;
  o.bpmax = 10;
  o.blocks = 200;
  Pool p(o);
  for (int64_t n = 1; n <= 20; ++n) touch(p, 1, n);  // another user's working set
  ASSERT_EQ(bmGetPrivROBuffers(p.as(0), 5), 0);
  EXPECT_EQ(p.users[0]->uc_privQuota, 5);
  EXPECT_TRUE(p.env.messages.empty());
  for (int64_t n = 100; n < 130; ++n) touch(p, 0, n);
  // The scan kept five buffers of its own; the other user's blocks stayed.
  bmlru* priv = bmP<bmlru>(p.env.ctx, p.users[0]->uc_qprivLru);
  EXPECT_EQ(priv->lr_count, 5u);
  EXPECT_EQ(chainOrder(p, priv), (std::vector<int64_t>{125, 126, 127, 128, 129}));
  for (int64_t n = 1; n <= 20; ++n) EXPECT_NE(p.resident(n), 0u) << n;
  const QP q = p.resident(129);
  EXPECT_EQ(p.buf(q)->bt_qprivusr, shmPtoQP(p.env.ctx, p.users[0]));
  // Another user's access takes a private buffer back to the shared chain.
  touch(p, 1, 129);
  EXPECT_EQ(p.buf(q)->bt_qprivusr, 0u);
  EXPECT_EQ(priv->lr_count, 4u);
  // Asking past -Bpmax is cut (9952); a second user finds the quarter of -B used (9953).
  ASSERT_EQ(bmGetPrivROBuffers(p.as(0), 20), 0);
  EXPECT_EQ(p.users[0]->uc_privQuota, 10);
  ASSERT_NE(p.env.find(9952), nullptr);
  EXPECT_EQ(p.env.find(9952)->args, (std::vector<std::string>{"20", "10"}));
  ASSERT_EQ(bmGetPrivROBuffers(p.as(1), 3), 0);
  EXPECT_EQ(p.users[1]->uc_privQuota, 0);
  ASSERT_NE(p.env.find(9953), nullptr);
  // Freeing the chain returns its buffers to the primary chain.
  bmfpbuf(p.env.ctx, p.users[0]);
  EXPECT_EQ(p.users[0]->uc_qprivLru, 0u);
  EXPECT_EQ(p.env.pub.privROGranted, 0);
  EXPECT_EQ(p.pool()->bp_lru[0].lr_count, 42u);
}

// A pool of 40 buffers where user 0 has filled a private chain of 5 and
// user 1 one of 3, for the tests of damaged chains below (run in a child).
bmtest::Options twoChainsOptions() {
  bmtest::Options o;
  o.bufNum = 40;
  o.bpmax = 10;
  o.blocks = 200;
  return o;
}

void fillTwoChains(Pool& p) {
  CHILD_CHECK(bmGetPrivROBuffers(p.as(0), 5) == 0 && bmGetPrivROBuffers(p.as(1), 3) == 0);
  for (int64_t n = 100; n < 110; ++n) touch(p, 0, n);
  for (int64_t n = 150; n < 156; ++n) touch(p, 1, n);
}

// The release of a user's private buffers runs for a dead user too, whose
// slot may be half written. Its quota and its chain link are used only as
// far as the pool confirms them: the buffers the pool names it the owner of
// go back to the primary chain and nothing else is touched, the quota goes
// back only within what the pool counts as granted, and a damaged slot is
// said once (17831) and brings the database down for crash recovery. A
// walk that never ends is ended by the alarm.
TEST(PrivateChain, ADeadUsersDamagedSlotReleasesOnlyWhatThePoolConfirms) {
  enum Plant { kNone, kQuotaPastTotal, kQuotaNegative, kAnotherUsersChain, kAnotherSlot, kHeadNoBuffer,
               kHeadFixedOffRing, kHeadOnPrimary };
  struct Case {
    const char* what;
    Plant plant;
    int32_t grantedAfter;
  };
  const Case cases[] = {
      {"intact slot", kNone, 3},
      {"quota past the pool's total", kQuotaPastTotal, 0},
      {"negative quota", kQuotaNegative, 8},
      {"link naming another user's chain", kAnotherUsersChain, 3},
      {"link into another slot", kAnotherSlot, 3},
      {"chain whose head names no buffer", kHeadNoBuffer, 3},
      {"chain whose head names a fixed block off every ring", kHeadFixedOffRing, 3},
      {"chain whose head is on the primary chain", kHeadOnPrimary, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    daktest::ForkedEnd end = daktest::forkChild([&] {
      ::alarm(daktest::kHangMs / 1000);
      Pool p(twoChainsOptions());
      fillTwoChains(p);
      CHILD_CHECK(p.env.pub.privROGranted == 8);
      usrctl* dead = p.users[0];
      bmlru* other = bmP<bmlru>(p.env.ctx, p.users[1]->uc_qprivLru);
      const std::vector<int64_t> otherBlocks = chainOrder(p, other);
      CHILD_CHECK(otherBlocks.size() == 3);
      std::vector<QP> deadBuffers;
      for (int64_t n = 105; n < 110; ++n) deadBuffers.push_back(p.resident(n));
      const uint32_t primaryBefore = p.pool()->bp_lru[0].lr_count;
      static bmlru fake;
      static bktbl notABuffer;
      fake = bmlru{};
      notABuffer = bktbl{};
      switch (c.plant) {
        case kNone: break;
        case kQuotaPastTotal: dead->uc_privQuota = 50; break;
        case kQuotaNegative: dead->uc_privQuota = -7; break;
        case kAnotherUsersChain: dead->uc_qprivLru = p.users[1]->uc_qprivLru; break;
        case kAnotherSlot: dead->uc_qprivLru = shmPtoQP(p.env.ctx, &p.extra[3]); break;
        case kHeadNoBuffer:
          fake.lr_count = 1;
          fake.lr_qhead = shmPtoQP(p.env.ctx, &notABuffer);
          dead->uc_qprivLru = shmPtoQP(p.env.ctx, &fake);
          break;
        case kHeadFixedOffRing:
          fake.lr_count = 1;
          fake.lr_qhead = shmPtoQP(p.env.ctx, &notABuffer);
          notABuffer.qself = fake.lr_qhead;
          notABuffer.bt_flags = BT_FIXED;
          dead->uc_qprivLru = shmPtoQP(p.env.ctx, &fake);
          break;
        case kHeadOnPrimary:
          fake.lr_count = 3;
          fake.lr_qhead = p.pool()->bp_lru[0].lr_qhead;
          dead->uc_qprivLru = shmPtoQP(p.env.ctx, &fake);
          break;
      }
      p.env.messages.clear();
      bmfpbuf(p.as(2), dead);
      const bool damaged = c.plant != kNone;
      CHILD_CHECK(dead->uc_qprivLru == 0 && dead->uc_privQuota == 0);
      CHILD_CHECK(p.env.pub.privROGranted == c.grantedAfter);
      // The dead user's five buffers, and only they, joined the primary chain.
      CHILD_CHECK(p.pool()->bp_lru[0].lr_count == primaryBefore + 5);
      for (QP q : deadBuffers) CHILD_CHECK(p.buf(q)->bt_qprivusr == 0 && p.buf(q)->bt_qlrunxt != 0);
      // Its ring, walked from the head, closes after exactly that many.
      const bmlru& primary = p.pool()->bp_lru[0];
      uint32_t ring = 0;
      for (QP q = primary.lr_qhead; q && ring <= primary.lr_count;) {
        ++ring;
        q = p.buf(q)->bt_qlrunxt;
        if (q == primary.lr_qhead) break;
      }
      CHILD_CHECK(ring == primaryBefore + 5);
      // The running user's chain is as it was.
      CHILD_CHECK(chainOrder(p, other) == otherBlocks);
      for (int64_t n : otherBlocks) CHILD_CHECK(p.buf(p.resident(n))->bt_qprivusr == shmPtoQP(p.env.ctx, p.users[1]));
      CHILD_CHECK(p.env.count(17831) == (damaged ? 1 : 0));
      CHILD_CHECK(p.env.pub.shutdownFlag == (damaged ? 2 : 0));
      // A second release finds nothing more to say.
      bmfpbuf(p.as(2), dead);
      CHILD_CHECK(p.env.count(17831) == (damaged ? 1 : 0));
    });
    EXPECT_EQ(end.status, 0) << end.out << " signal " << end.signal;
  }
}

// A lock of a buffer on another user's private chain moves it to the
// shared chain, out of that chain, whose owner may have died with its slot
// or its ring half written. The chain is followed only when the owner's
// slot names a chain whose ring, from its head, passes the owner's buffers
// alone, this one among them, and closes on its head within its count;
// else the buffer stays where it is, nothing the chain names is written,
// and the damage is said once (17834) with the database down for crash
// recovery. The grant itself is given either way.
TEST(PrivateChain, ALockOfAnotherUsersPrivateBufferFollowsItsChainOnlyWhenSound) {
  enum Plant { kNone, kAnotherUsersChain, kNoChain, kCountPastTheRing, kRingCut, kRingCycles, kHeadOfAnotherUser };
  struct Case {
    const char* what;
    Plant plant;
  };
  const Case cases[] = {
      {"intact chain", kNone},
      {"slot naming another user's chain", kAnotherUsersChain},
      {"slot naming no chain", kNoChain},
      {"count past the ring", kCountPastTheRing},
      {"ring cut before the buffer", kRingCut},
      {"ring in a cycle that misses its head", kRingCycles},
      {"head naming another user's buffer", kHeadOfAnotherUser},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    daktest::ForkedEnd end = daktest::forkChild([&] {
      ::alarm(daktest::kHangMs / 1000);
      Pool p(twoChainsOptions());
      fillTwoChains(p);
      usrctl* dead = p.users[0];
      bmlru* mine = bmP<bmlru>(p.env.ctx, dead->uc_qprivLru);
      bmlru* other = bmP<bmlru>(p.env.ctx, p.users[1]->uc_qprivLru);
      CHILD_CHECK(chainOrder(p, mine) == (std::vector<int64_t>{105, 106, 107, 108, 109}));
      const QP target = p.resident(107);
      switch (c.plant) {
        case kNone: break;
        case kAnotherUsersChain: dead->uc_qprivLru = p.users[1]->uc_qprivLru; break;
        case kNoChain: dead->uc_qprivLru = 0; break;
        case kCountPastTheRing: mine->lr_count = 50; break;
        case kRingCut: p.buf(p.resident(106))->bt_qlrunxt = p.resident(108); break;
        case kRingCycles: p.buf(p.resident(109))->bt_qlrunxt = p.resident(106); break;
        case kHeadOfAnotherUser: mine->lr_qhead = p.resident(153); break;
      }
      // Every chain link and header as the plant left them.
      struct Links {
        QP nxt, prv, owner;
        bool operator==(const Links&) const = default;
      };
      auto links = [&] {
        std::vector<Links> v;
        for (QP q = p.pool()->bp_qfirst; q; q = p.buf(q)->bt_qnext)
          v.push_back({p.buf(q)->bt_qlrunxt, p.buf(q)->bt_qlruprv, p.buf(q)->bt_qprivusr});
        for (const bmlru* h : {mine, other, &p.pool()->bp_lru[0]}) v.push_back({h->lr_qhead, h->lr_count, 0});
        return v;
      };
      const std::vector<Links> before = links();
      const std::vector<int64_t> otherBlocks = chainOrder(p, other);
      const uint32_t primaryBefore = p.pool()->bp_lru[0].lr_count;
      p.env.messages.clear();
      const QP q = p.lock(2, 107, BM_SHARE);
      CHILD_CHECK(q == target && p.buf(q)->bt_usecnt == 1);
      p.release(2, q);
      CHILD_CHECK(chainOrder(p, other) == otherBlocks);
      if (c.plant == kNone) {
        CHILD_CHECK(p.buf(q)->bt_qprivusr == 0);
        CHILD_CHECK(chainOrder(p, mine) == (std::vector<int64_t>{105, 106, 108, 109}));
        CHILD_CHECK(p.pool()->bp_lru[0].lr_count == primaryBefore + 1);
        CHILD_CHECK(p.env.count(17834) == 0 && p.env.pub.shutdownFlag == 0);
      } else {
        CHILD_CHECK(links() == before);
        CHILD_CHECK(p.env.count(17834) == 1 && p.env.pub.shutdownFlag == 2);
      }
    });
    EXPECT_EQ(end.status, 0) << end.out << " signal " << end.signal;
  }
}

// The victim search walks the primary chain from its head, past buffers
// that others hold. A link that a user who died inside a move left half
// written, or that names a buffer of another chain, is not followed: the
// search stops at the buffer it reaches there, says so once (17931) and
// brings the database down for crash recovery; nothing on the chain is
// changed and no buffer past the damage (another user's private buffer
// among them) is taken. The chain's first three buffers are held, the
// third's link damaged.
TEST(LruVictim, TheSearchFollowsOnlyLinksToBuffersOfItsChain) {
  enum Plant { kNone, kPrivateBuffer, kInsideABuffer, kBackLinkElsewhere };
  const struct {
    const char* what;
    Plant plant;
  } cases[] = {{"intact chain", kNone},
               {"a link to another user's private buffer", kPrivateBuffer},
               {"a link into a control block's middle", kInsideABuffer},
               {"a link to a buffer that links back elsewhere", kBackLinkElsewhere}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      ::alarm(daktest::kHangMs / 1000);
      Pool p(twoChainsOptions());
      fillTwoChains(p);
      bmlru* primary = &p.pool()->bp_lru[0];
      std::vector<QP> order;
      for (QP q = primary->lr_qhead; order.size() < primary->lr_count; q = p.buf(q)->bt_qlrunxt) order.push_back(q);
      CHILD_CHECK(order.size() > 6);
      for (int i = 0; i < 3; ++i) ++p.buf(order[i])->bt_usecnt;
      const QP foreign = p.resident(153);
      CHILD_CHECK(foreign != 0 && p.buf(foreign)->bt_qprivusr != 0);
      bktbl* third = p.buf(order[2]);
      switch (c.plant) {
        case kNone: break;
        case kPrivateBuffer: third->bt_qlrunxt = foreign; break;
        case kInsideABuffer: third->bt_qlrunxt = foreign + 8; break;
        case kBackLinkElsewhere: third->bt_qlrunxt = order[4]; break;
      }
      struct Links {
        QP nxt, prv, owner;
        bool operator==(const Links&) const = default;
      };
      auto links = [&] {
        std::vector<Links> v;
        for (QP q = p.pool()->bp_qfirst; q; q = p.buf(q)->bt_qnext)
          v.push_back({p.buf(q)->bt_qlrunxt, p.buf(q)->bt_qlruprv, p.buf(q)->bt_qprivusr});
        v.push_back({primary->lr_qhead, primary->lr_count, 0});
        return v;
      };
      const std::vector<Links> before = links();
      p.env.messages.clear();
      bktbl* v = bmgetlru(p.as(2), primary, BM_SHARE);
      if (c.plant == kNone) {
        CHILD_CHECK(v == p.buf(order[3]));
        CHILD_CHECK(p.env.count(17931) == 0 && p.env.pub.shutdownFlag == 0);
      } else {
        CHILD_CHECK(v == nullptr);
        CHILD_CHECK(links() == before);
        CHILD_CHECK(p.env.count(17931) == 1 && p.env.pub.shutdownFlag == 2);
      }
    });
    EXPECT_EQ(end.status, 0) << end.out << " signal " << end.signal;
  }
}

// The buffer after a victim is looked at only by a walk that goes on past
// the victim: a search that takes the head reads no further than the head's
// two neighbours, and a link damaged just beyond them is met by the next
// search, whose head that neighbour has become. That search stops there,
// says so once (17931), takes nothing and changes no link.
TEST(LruVictim, ADamagedLinkPastTheVictimIsMetByTheNextSearch) {
  const daktest::ForkedEnd end = daktest::forkChild([&] {
    ::alarm(daktest::kHangMs / 1000);
    Pool p(twoChainsOptions());
    fillTwoChains(p);
    bmlru* primary = &p.pool()->bp_lru[0];
    const QP head = primary->lr_qhead;
    const QP second = p.buf(head)->bt_qlrunxt;
    const QP foreign = p.resident(153);
    CHILD_CHECK(foreign != 0 && p.buf(foreign)->bt_qprivusr != 0);
    p.buf(second)->bt_qlrunxt = foreign;
    p.env.messages.clear();
    CHILD_CHECK(bmgetlru(p.as(2), primary, BM_SHARE) == p.buf(head));
    CHILD_CHECK(p.env.count(17931) == 0 && p.env.pub.shutdownFlag == 0);
    CHILD_CHECK(primary->lr_qhead == second);
    auto links = [&] {
      std::vector<QP> v{primary->lr_qhead};
      for (QP q = p.pool()->bp_qfirst; q; q = p.buf(q)->bt_qnext) {
        v.push_back(p.buf(q)->bt_qlrunxt);
        v.push_back(p.buf(q)->bt_qlruprv);
      }
      return v;
    };
    const std::vector<QP> before = links();
    CHILD_CHECK(bmgetlru(p.as(2), primary, BM_SHARE) == nullptr);
    CHILD_CHECK(p.env.count(17931) == 1 && p.env.pub.shutdownFlag == 2);
    CHILD_CHECK(links() == before);
  });
  EXPECT_EQ(end.status, 0) << end.out << " signal " << end.signal;
}

}  // namespace

namespace {

TEST(BlockData, DataPartByAreaTypeAndBlockType) {
  struct Case {
    uint16_t version;
    uint8_t type;
    uint16_t headerSize;
    int32_t offset, length;
  };
  const Case cases[] = {
      {1, RMBLK, 64, 16, 1024 - 16},          // Type I: after the 16-byte header
      {1, IDXBLK, 64, 16, 1024 - 16},
      {2, RMBLK, 64, 64, 1024 - 64},          // Type II: after bkHeaderSize
      {2, RMBLK, 72, 72, 1024 - 72},
      {2, IDXBLK, 64, 64, 1024 - 80},         // an index block starts after its header
      {2, IDXBLK, 76, 76, 1024 - 80},         // (a cluster's first block) and
      {2, IDXBLK, 80, 80, 1024 - 80},         // always loses 80 bytes,
      {2, IDXBLK | 0x80, 64, 64, 1024 - 80},  // whatever its key bits
  };
  for (const Case& c : cases) {
    bkAreaDesc area{};
    area.blockSize = 1024;
    area.version = c.version;
    std::vector<uint8_t> block(1024);
    block[4] = c.type;
    std::memcpy(block.data() + 18, &c.headerSize, 2);
    uint8_t* data = nullptr;
    int32_t length = 0;
    bmGetData(&area, block.data(), &data, &length);
    EXPECT_EQ(data - block.data(), c.offset) << int(c.version) << " " << int(c.type);
    EXPECT_EQ(length, c.length);
  }
}

}  // namespace

namespace {

// Blocks 1 to 3 of the area file become index blocks.
void makeIndexBlocks(Pool& p) {
  const int fd = ::open(p.env.path("area7.d").c_str(), O_RDWR);
  const uint8_t type = IDXBLK;
  for (int64_t n = 1; n <= 3; ++n) ASSERT_EQ(::pwrite(fd, &type, 1, n * 1024 + 4), 1);
  ::close(fd);
}

TEST(LruVictim, IndexBlocksGetExtraPassesOnlyOnLongChains) {
  for (const int32_t b : {8, 120}) {
    SCOPED_TRACE(b);
    bmtest::Options o;
    o.bufNum = b;
    o.blocks = 300;
    Pool p(o);
    p.env.pub.argixlru = 2;
    makeIndexBlocks(p);
    for (int64_t n = 1; n <= b + 2; ++n) touch(p, 0, n);
    EXPECT_EQ(p.buf(p.resident(1))->bt_ixlru, 2);
    touch(p, 0, 250);
    if (b == 8) {
      EXPECT_EQ(p.resident(1), 0u);  // ten buffers: the head goes
    } else {
      for (int64_t n = 1; n <= 3; ++n) EXPECT_NE(p.resident(n), 0u) << n;
      EXPECT_EQ(p.resident(4), 0u);  // the first block that is not an index block
      EXPECT_EQ(p.buf(p.resident(1))->bt_ixlru, 1);
      EXPECT_EQ(chainOrder(p, &p.pool()->bp_lru[0]).back(), 250);
    }
  }
}

// A pool of 120 buffers over 300 blocks, for the page writers' queue.
bmtest::Options pageWriterPool() {
  bmtest::Options o;
  o.bufNum = 120;
  o.blocks = 300;
  return o;
}

// The 120 buffers filled, blocks 1 and 2 changed, the page writers
// running: the read of block 250 hands both to their queue.
void handTwoChangedToThePageWriters(Pool& p) {
  for (int64_t n = 1; n <= 122; ++n) touch(p, 0, n);
  for (int64_t n = 1; n <= 2; ++n) {
    const QP q = p.lock(0, n, BM_EXCL_NOMOVE);
    bmMarkModified(p.as(0), q, 0);
    p.release(0, q);
  }
  bkapwbegin(p.env.ctx);
  touch(p, 0, 250);
}

TEST(LruVictim, ChangedCandidatesGoToThePageWritersWhileTheyRun) {
  Pool p(pageWriterPool());
  handTwoChangedToThePageWriters(p);
  bmpool* pool = p.pool();
  EXPECT_EQ(pool->bp_pwq.qu_count, 2u);
  EXPECT_EQ(pool->bp_stats.apwEnq, 2);
  EXPECT_EQ(p.buf(p.resident(1))->bt_qlrunxt, 0u);  // off its chain while queued
  EXPECT_EQ(p.resident(3), 0u);
  uint64_t written = 0;
  EXPECT_EQ(bkApwWritePwq(p.as(0), &written), 2);
  EXPECT_EQ(chainOrder(p, &pool->bp_lru[0]).front(), 2);  // back at the least recently used end
  EXPECT_EQ(pool->bp_modbufs, 0);
}

// A changed buffer the victim search handed to the page writers is off its
// chain while it waits on their queue. Written by anyone else first (here a
// checkpoint, the page writers having stopped), it comes back at the least
// recently used end: left off, no victim search would ever find it again.
TEST(LruVictim, AQueuedBufferThatACheckpointWritesComesBackToItsChain) {
  Pool p(pageWriterPool());
  handTwoChangedToThePageWriters(p);
  bmpool* pool = p.pool();
  ASSERT_EQ(pool->bp_pwq.qu_count, 2u);
  ASSERT_EQ(p.buf(p.resident(1))->bt_qlrunxt, 0u);
  const uint32_t onChain = pool->bp_lru[0].lr_count;
  bkapwend(p.env.ctx);
  bmFlushx(p.as(0), 1);
  EXPECT_EQ(pool->bp_modbufs, 0);
  EXPECT_EQ(pool->bp_lru[0].lr_count, onChain + 2);
  const std::vector<int64_t> order = chainOrder(p, &pool->bp_lru[0]);
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ((std::set<int64_t>{order[0], order[1]}), (std::set<int64_t>{1, 2}));
}

// The master block's buffer is fixed in the pool and on no chain. The
// clock walks the ring of all buffers, not a chain, so it must pass a fixed
// buffer by: taking it would put another block under the master block's
// pointer. On both roads the fixed block stays where it is however many
// reads go through the pool.
TEST(ClockVictim, AFixedBufferIsNeverTakenOnEitherRoad) {
  for (const int noLRU : {0, 1}) {
    SCOPED_TRACE(noLRU ? "clock" : "LRU chains");
    bmtest::Options o;
    o.bufNum = 40;
    o.blocks = 600;
    o.noLRU = noLRU;
    Pool p(o);
    touch(p, 0, 1);
    const QP fixed = p.resident(1);
    ASSERT_NE(fixed, 0u);
    bktbl* b = p.buf(fixed);
    b->bt_flags |= BT_FIXED;
    bmDeqLru(p.env.ctx, &p.pool()->bp_lru[0], b);
    for (int64_t n = 2; n <= 400; ++n) touch(p, 0, n);
    EXPECT_EQ(p.resident(1), fixed);
    EXPECT_EQ(b->bt_dbkey >> bmtest::kRecbits, 1);
  }
}

}  // namespace

namespace {

// What a walk of the chain of all buffers meets while the pool grows: the
// buffers holding a block, each once.
std::vector<QP>* gGrowWalk = nullptr;
void walkWhileGrowing(dsmContext* ctx) {
  bmForEachBuffer(ctx, bmPoolOf(ctx), [](const bktbl* b) {
    if (b->bt_dbkey) gGrowWalk->push_back(b->qself);
  });
}

// The pool grows at the front of its chain of all buffers. A walk of that
// chain (a checkpoint's, a clean-up's) that runs while it grows meets every
// buffer that holds a block: the count it steps by is raised before the new
// first is published, so that a walk from the new first never stops short
// of the last old buffers. The seam walks between the two.
TEST(PoolGrowth, AWalkWhileThePoolGrowsMeetsEveryBufferHoldingABlock) {
  Pool p;
  const int32_t before = p.pool()->bp_totbufs;
  for (int64_t n = 1; n <= before; ++n) touch(p, 0, n);
  std::vector<QP> holding;
  bmForEachBuffer(p.env.ctx, p.pool(), [&](const bktbl* b) {
    if (b->bt_dbkey) holding.push_back(b->qself);
  });
  ASSERT_EQ(holding.size(), size_t(before));
  std::vector<QP> met;
  gGrowWalk = &met;
  bmGrowSeam = walkWhileGrowing;
  const int given = bmbufAllocate(p.as(0), 4, 0, 1);
  bmGrowSeam = nullptr;
  gGrowWalk = nullptr;
  ASSERT_EQ(given, 4);
  EXPECT_EQ(p.pool()->bp_totbufs, before + 4);
  std::sort(holding.begin(), holding.end());
  std::sort(met.begin(), met.end());
  EXPECT_EQ(met, holding) << "the walk missed a buffer holding a block";
  // Grown, a walk meets all of them once.
  std::set<QP> all;
  bmForEachBuffer(p.env.ctx, p.pool(), [&](const bktbl* b) { EXPECT_TRUE(all.insert(b->qself).second); });
  EXPECT_EQ(all.size(), size_t(before + 4));
}

}  // namespace
