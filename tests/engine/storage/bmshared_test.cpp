// The buffer pool on the shared road: the pool carved from a real System V
// segment, its hash, buffer and LRU chain latches taken, and buffer-lock
// waits sleeping on the users' wait semaphores, with forked processes as
// the users. Each test runs with object latches, with spinning governing
// latches, and with every latch queueing (-spin 0). The parent
// checks every child's exit status and what the children wrote into shared
// memory; the order of events comes from a shared log.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <utility>

#include "bmshared.h"
#include "engine/log/rlnote.h"
#include "engine/storage/bkchain_format.h"
#include "engine/storage/bkio.h"
#include "engine/storage/bmint.h"
#include "support/hang.h"

using namespace dak;
using bmshared::Env;
using bmshared::note;
using bmshared::Setting;

// Its own namespace: the folder's test files are compiled as one unit.
namespace bmshared_test {

namespace {

// Object latches for buffers and hash chains; spinning governing latches
// 19 and 24 to 27 (-mux 0); every latch queueing (-spin 0, which turns
// object latches off).
const Setting kSettings[] = {{"objectLatches", 6000, 1}, {"governingLatches", 6000, 0}, {"queueingLatches", 0, 1}};

class SharedPool : public ::testing::TestWithParam<Setting> {
 protected:
  static bmtest::Options small() {
    bmtest::Options o;
    o.bufNum = 8;  // 10 buffers on the primary chain
    o.blocks = 64;
    return o;
  }
};

// Gates (one semaphore each).
enum { kHeldA, kHeldB, kHeldC, kGoA, kGoB, kGoC, kGoA2 };

// Events of the shared log: user * 100 + what.
enum { kGranted = 1, kReleased = 2, kUpgraded = 3, kDowngraded = 4, kWoken = 5 };
int32_t ev(int user, int what) { return user * 100 + what; }

// A child that locks block n for `user` with `action`, posts gate `held`,
// waits for gate `go`, notes its release and releases.
pid_t holder(Env& e, int user, int64_t n, int action, int held, int go) {
  return e.spawn(user, [&e, user, n, action, held, go] {
    const QP h = e.lock(user, n, action);
    CHILD_CHECK(h != 0);
    e.post(held);
    CHILD_CHECK(e.wait(go));
    note(e.board, ev(user, kReleased));
    e.release(user, h);
  });
}

// The bytes a block of the test area carries beyond its header (block n is
// filled with n), as bmtest.h writes them.
bool carries(const uint8_t* block, int64_t n, int32_t size) {
  for (int32_t i = 64; i < size; i += 37)
    if (block[i] != static_cast<uint8_t>(n)) return false;
  return block[size - 1] == static_cast<uint8_t>(n);
}

// Checks the pool's chains after the processes are gone: every buffer free
// and unwaited, the LRU chain a ring holding every buffer once, each hashed
// buffer on the chain of its bucket, each chain sorted by dbkey, and each
// hashed block holding what `content` expects of it.
void checkChains(Env& e, const std::function<bool(const uint8_t*, int64_t)>& content) {
  bmpool* pool = e.pool();
  std::set<QP> all;
  for (QP q = pool->bp_qfirst; q; q = e.buf(q)->bt_qnext) {
    ASSERT_TRUE(all.insert(q).second) << "the chain of all buffers loops";
    bktbl* b = e.buf(q);
    EXPECT_EQ(b->bt_usecnt, 0);
    EXPECT_EQ(b->bt_state, BT_FREE);
    EXPECT_EQ(b->bt_qfstuser, 0u);
  }
  EXPECT_EQ(all.size(), size_t(pool->bp_totbufs));
  std::set<QP> onLru;
  for (const bmlru& lru : pool->bp_lru) {
    QP q = lru.lr_qhead;
    for (uint32_t i = 0; i < lru.lr_count; ++i) {
      ASSERT_TRUE(onLru.insert(q).second) << "a buffer twice on the LRU chains";
      bktbl* b = e.buf(q);
      EXPECT_EQ(e.buf(b->bt_qlrunxt)->bt_qlruprv, q);
      q = b->bt_qlrunxt;
    }
    EXPECT_EQ(q, lru.lr_qhead) << "an LRU chain is not a ring of its count";
  }
  EXPECT_EQ(onLru, all);
  size_t hashed = 0;
  for (int32_t bucket = 0; bucket < pool->bp_hashsize; ++bucket) {
    int64_t last = -1;
    for (QP h = pool->hashHeads()[bucket]; h; h = e.buf(h)->bt_qhash) {
      bktbl* b = e.buf(h);
      ++hashed;
      EXPECT_EQ(b->bt_hashidx, bucket);
      EXPECT_EQ(bmBucket(pool, b->bt_area, b->bt_dbkey, bmtest::kRecbits), bucket);
      EXPECT_GE(b->bt_dbkey, last);
      last = b->bt_dbkey;
      EXPECT_TRUE(content(b->bt_pblk, b->bt_dbkey >> bmtest::kRecbits)) << b->bt_dbkey;
    }
  }
  size_t holding = 0;
  for (QP a : all) holding += e.buf(a)->bt_dbkey != 0;
  EXPECT_EQ(hashed, holding);
}

TEST_P(SharedPool, PoolLivesInTheSegmentAndAnAttacherFindsIt) {
  Env e(GetParam(), small());
  ASSERT_TRUE(e.ready);
  bmpool* pool = e.pool();
  // Every record is reached by a shared QP (segment slot above the high windows).
  EXPECT_GT(e.pub()->qbmpool >> 48, uint64_t(kShmHighSlots));
  EXPECT_GT(e.pub()->qhashLatches >> 48, uint64_t(kShmHighSlots));
  EXPECT_EQ(shmQPtoP(e.p.env.ctx, e.pub()->qbmpool), static_cast<void*>(pool));
  EXPECT_GT(pool->bp_qfirst >> 48, uint64_t(kShmHighSlots));
  EXPECT_EQ(pool->bp_totbufs, 10);
  // No share lock is granted in the caller on this road (bmpool.h).
  EXPECT_EQ(e.p.env.db.bmHeads, nullptr);
  // A child that forgets its pointers finds the same pool through the
  // shared block and reads what the parent locked.
  const QP q = e.lock(0, 5, BM_EXCL);
  ASSERT_NE(q, 0u);
  e.spawn(1, [&] {
    dbcontext& db = e.p.env.db;
    db.pbmpool = nullptr;
    db.phashLatches = nullptr;
    CHILD_CHECK(bmPoolAttach(e.p.env.ctx) == 0);
    CHILD_CHECK(db.pbmpool == pool);
    CHILD_CHECK(db.bmHeads == nullptr);
    CHILD_CHECK(bmFindBufferFromCache(e.p.env.ctx, e.p.opt.areaNumber, bmtest::dbk(5)) == q);
    CHILD_CHECK(bmLocateBuffer2(e.p.env.ctx, e.p.opt.areaNumber, bmtest::dbk(5), BM_SHARE | BM_NOWAIT,
                                       nullptr, nullptr, nullptr) == 0);
  });
  EXPECT_EQ(e.reapAll(), std::vector<int>({0}));
  e.release(0, q);
  EXPECT_EQ(e.buf(q)->bt_state, BT_FREE);
}

TEST_P(SharedPool, ShareHoldersInTwoProcessesAtOnce) {
  Env e(GetParam(), small());
  ASSERT_TRUE(e.ready);
  for (int user : {1, 2}) {
    e.spawn(user, [&e, user] {
      uint8_t* block = nullptr;
      const QP q = e.lock(user, 3, BM_SHARE, &block);
      CHILD_CHECK(q != 0 && carries(block, 3, 1024));
      e.board->result[user] = static_cast<int64_t>(q);
      e.post(user == 1 ? kHeldA : kHeldB);
      CHILD_CHECK(e.wait(user == 1 ? kGoA : kGoB));
      e.release(user, q);
    });
  }
  ASSERT_TRUE(e.wait(kHeldA));
  ASSERT_TRUE(e.wait(kHeldB));
  // Both grants stand on one buffer at the same time.
  ASSERT_EQ(e.board->result[1], e.board->result[2]);
  bktbl* b = e.buf(static_cast<QP>(e.board->result[1]));
  EXPECT_EQ(b->bt_usecnt, 2);
  EXPECT_EQ(b->bt_state, BT_SHARE);
  EXPECT_EQ(e.slots[1].uc_bufStackDepth, 1);
  EXPECT_EQ(e.slots[2].uc_bufStackDepth, 1);
  e.post(kGoA);
  e.post(kGoB);
  EXPECT_EQ(e.reapAll(), std::vector<int>({0, 0}));
  EXPECT_EQ(b->bt_usecnt, 0);
  EXPECT_EQ(b->bt_state, BT_FREE);
  EXPECT_EQ(e.slots[1].uc_latchDepth, 0);
  EXPECT_EQ(e.slots[2].uc_latchDepth, 0);
}

TEST_P(SharedPool, ExclusiveWaitsForTheShareHolderOfAnotherProcess) {
  Env e(GetParam(), small());
  ASSERT_TRUE(e.ready);
  const QP q = e.lock(0, 9, BM_SHARE);  // brings the block in
  e.release(0, q);
  holder(e, 1, 9, BM_SHARE, kHeldA, kGoA);
  ASSERT_TRUE(e.wait(kHeldA));
  e.spawn(2, [&e] {
    const QP x = e.lock(2, 9, BM_EXCL);
    note(e.board, ev(2, kGranted));
    bktbl* b = e.buf(x);
    e.board->result[0] = b->bt_state;
    e.board->result[1] = b->bt_qcuruser == e.qpOf(2);
    e.board->result[2] = b->bt_usecnt;
    e.release(2, x);
  });
  // The request sleeps on the buffer with the exclusive wait code.
  ASSERT_TRUE(Env::until([&] { return e.queuedOn(q, 2); }));
  EXPECT_EQ(e.slots[2].uc_wait, BM_WAIT_EXCL);
  EXPECT_TRUE(e.log().empty());
  e.post(kGoA);
  EXPECT_EQ(e.reapAll(), std::vector<int>({0, 0}));
  EXPECT_EQ(e.log(), std::vector<int32_t>({ev(1, kReleased), ev(2, kGranted)}));
  EXPECT_EQ(e.board->result[0], BT_EXCL);
  EXPECT_EQ(e.board->result[1], 1);
  EXPECT_EQ(e.board->result[2], 1);
  EXPECT_EQ(e.buf(q)->bt_state, BT_FREE);
  EXPECT_EQ(e.buf(q)->bt_qfstuser, 0u);
}

TEST_P(SharedPool, UpgraderWokenOnlyWhenTheLastShareHolderLeaves) {
  Env e(GetParam(), small());
  ASSERT_TRUE(e.ready);
  const QP q = e.lock(0, 12, BM_SHARE);
  e.release(0, q);
  // User 1 holds intent, users 2 and 3 share beside it; then user 1 asks
  // to upgrade.
  e.spawn(1, [&e] {
    const QP h = e.lock(1, 12, BM_INTENT);
    CHILD_CHECK(h != 0);
    e.post(kHeldA);
    CHILD_CHECK(e.wait(kGoA));
    bmUpgrade(e.as(1), h);
    note(e.board, ev(1, kUpgraded));
    e.board->result[0] = e.buf(h)->bt_state;
    e.board->result[1] = e.buf(h)->bt_usecnt;
    e.release(1, h);
  });
  ASSERT_TRUE(e.wait(kHeldA));
  const pid_t first = holder(e, 2, 12, BM_SHARE, kHeldB, kGoB);
  holder(e, 3, 12, BM_SHARE, kHeldC, kGoC);
  ASSERT_TRUE(e.wait(kHeldB));
  ASSERT_TRUE(e.wait(kHeldC));
  e.post(kGoA);
  ASSERT_TRUE(Env::until([&] { return e.queuedOn(q, 1); }));
  EXPECT_EQ(e.buf(q)->bt_state, BT_INTENT);
  EXPECT_EQ(e.buf(q)->bt_usecnt, 3);
  EXPECT_EQ(e.buf(q)->bt_qfstuser, e.qpOf(1));
  // The first share holder leaves: the upgrader stays asleep at the head,
  // not woken (no marker, nothing added to its semaphore).
  e.post(kGoB);
  EXPECT_EQ(e.reap(first), 0);
  EXPECT_EQ(e.buf(q)->bt_usecnt, 2);
  EXPECT_TRUE(e.queuedOn(q, 1));
  EXPECT_EQ(e.slots[1].uc_wakeup, 0);
  EXPECT_EQ(e.semValue(1), 0);
  EXPECT_EQ(e.log(), std::vector<int32_t>({ev(2, kReleased)}));
  // The last one leaves: now the upgrade goes through.
  e.post(kGoC);
  EXPECT_EQ(e.reapAll(), std::vector<int>({0, 0}));
  EXPECT_EQ(e.log(), std::vector<int32_t>({ev(2, kReleased), ev(3, kReleased), ev(1, kUpgraded)}));
  EXPECT_EQ(e.board->result[0], BT_EXCL);
  EXPECT_EQ(e.board->result[1], 1);
  EXPECT_EQ(e.buf(q)->bt_state, BT_FREE);
}

TEST_P(SharedPool, DowngradeWakesTheShareWaitersOfOtherProcesses) {
  Env e(GetParam(), small());
  ASSERT_TRUE(e.ready);
  const QP q = e.lock(0, 20, BM_SHARE);
  e.release(0, q);
  e.spawn(1, [&e] {
    const QP h = e.lock(1, 20, BM_EXCL);
    CHILD_CHECK(h != 0);
    e.post(kHeldA);
    CHILD_CHECK(e.wait(kGoA));
    note(e.board, ev(1, kDowngraded));
    bmDownGrade(e.as(1), h);
    CHILD_CHECK(e.wait(kGoA2));
    note(e.board, ev(1, kReleased));
    e.release(1, h);
  });
  ASSERT_TRUE(e.wait(kHeldA));
  for (int user : {2, 3}) {
    e.spawn(user, [&e, user] {
      const QP h = e.lock(user, 20, BM_SHARE);
      note(e.board, ev(user, kGranted));
      e.board->result[user] = e.buf(h)->bt_state;
      e.post(user == 2 ? kHeldB : kHeldC);
      CHILD_CHECK(e.wait(user == 2 ? kGoB : kGoC));
      e.release(user, h);
    });
  }
  ASSERT_TRUE(Env::until([&] { return e.queuedOn(q, 2) && e.queuedOn(q, 3); }));
  EXPECT_TRUE(e.log().empty());
  e.post(kGoA);
  // Both share waiters are granted beside the intent lock the holder keeps.
  ASSERT_TRUE(e.wait(kHeldB));
  ASSERT_TRUE(e.wait(kHeldC));
  EXPECT_EQ(e.buf(q)->bt_state, BT_INTENT);
  EXPECT_EQ(e.buf(q)->bt_usecnt, 3);
  EXPECT_EQ(e.buf(q)->bt_qcuruser, e.qpOf(1));
  EXPECT_EQ(e.board->result[2], BT_INTENT);
  EXPECT_EQ(e.board->result[3], BT_INTENT);
  std::vector<int32_t> seen = e.log();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], ev(1, kDowngraded));
  EXPECT_EQ(std::set<int32_t>(seen.begin() + 1, seen.end()), std::set<int32_t>({ev(2, kGranted), ev(3, kGranted)}));
  e.post(kGoB);
  e.post(kGoC);
  e.post(kGoA2);
  EXPECT_EQ(e.reapAll(), std::vector<int>({0, 0, 0}));
  EXPECT_EQ(e.buf(q)->bt_state, BT_FREE);
  EXPECT_EQ(e.buf(q)->bt_usecnt, 0);
}

// Three processes read (and some lock exclusive) 64 blocks through 10
// buffers, so that almost every lookup steals a victim.
void stealWhileReading(const Setting& setting, bmtest::Options o) {
  Env e(setting, o);
  ASSERT_TRUE(e.ready);
  // 64 blocks through 10 buffers: almost every lookup steals a victim.
  // User 1 keeps block 1 locked throughout: no steal may take its buffer.
  e.spawn(1, [&e] {
    uint8_t* pinned = nullptr;
    const QP pin = e.lock(1, 1, BM_SHARE, &pinned);
    CHILD_CHECK(pin != 0);
    uint32_t seed = 7;
    for (int i = 0; i < 1500; ++i) {
      seed = seed * 1103515245u + 12345u;
      const int64_t n = 2 + (seed >> 16) % 63;
      uint8_t* block = nullptr;
      const QP q = e.lock(1, n, BM_SHARE, &block);
      CHILD_CHECK(q != 0 && q != pin && carries(block, n, 1024));
      e.release(1, q);
    }
    CHILD_CHECK(e.buf(pin)->bt_dbkey == bmtest::dbk(1) && carries(pinned, 1, 1024));
    e.release(1, pin);
  });
  for (int user : {2, 3}) {
    e.spawn(user, [&e, user] {
      uint32_t seed = 1000u * uint32_t(user);
      for (int i = 0; i < 1500; ++i) {
        seed = seed * 1103515245u + 12345u;
        const int64_t n = 2 + (seed >> 16) % 63;
        const int action = (seed >> 8) % 4 == 0 ? BM_EXCL : BM_SHARE;
        uint8_t* block = nullptr;
        const QP q = e.lock(user, n, action, &block);
        CHILD_CHECK(q != 0 && carries(block, n, 1024));
        CHILD_CHECK(e.buf(q)->bt_dbkey == bmtest::dbk(n));
        if (action == BM_EXCL) CHILD_CHECK(e.buf(q)->bt_state == BT_EXCL);
        e.release(user, q);
      }
    });
  }
  EXPECT_EQ(e.reapAll(), std::vector<int>({0, 0, 0}));
  checkChains(e, [](const uint8_t* block, int64_t n) { return carries(block, n, 1024); });
  // The steals took the chain latch and the lookups the buffer latches.
  EXPECT_GT(e.pool()->bp_stats.osReads[o.altPool], int64_t{100});
  EXPECT_GT(e.latches()->lt[o.altPool ? MTL_LRU2 : MTL_LRU].lockCnt, 0u);
  uint64_t bufferLatches = 0;
  for (int n = MTL_BF1; n <= MTL_BF4; ++n) bufferLatches += e.latches()->lt[n].lockCnt;
  EXPECT_GT(bufferLatches, 0u);
  EXPECT_EQ(e.pub()->shutdownFlag, 0);
}

TEST_P(SharedPool, VictimsChosenUnderLruLatchesWhileAnotherProcessReads) {
  stealWhileReading(GetParam(), small());
}

TEST_P(SharedPool, AlternateChainVictimsWhileAnotherProcessReads) {
  bmtest::Options o = small();
  o.buf2Num = 6;   // the area reads through the alternate chain (latch 23)
  o.altPool = 1;
  o.version = 2;
  stealWhileReading(GetParam(), o);
}

TEST_P(SharedPool, ClockVictimsUnderTheChainLatchWhileAnotherProcessReads) {
  bmtest::Options o = small();
  o.noLRU = 1;  // -znolru: the clock with its aging hand
  stealWhileReading(GetParam(), o);
}

// An area of the alternate pool without alternate buffers (-B2 0) takes
// its victims from the primary chain, so it searches under that chain's
// latch (22), which another process holds here: the read waits for it.
// Searched under the alternate chain's latch (23), the primary chain's
// links would change under another process's search.
TEST(SharedLru, AnAlternateAreaWithoutAlternateBuffersSearchesUnderThePrimaryLatch) {
  bmtest::Options o = bmtest::Options{};
  o.altPool = 1;
  Env e(kSettings[2], o);  // queueing latches: a latch's waiters show in its queue
  ASSERT_TRUE(e.ready);
  ASSERT_EQ(e.pool()->bp_lru[1].lr_count, 0u);
  latlatch(e.as(3), MTL_LRU);
  e.spawn(1, [&e] {
    uint8_t* block = nullptr;
    const QP q = e.lock(1, 10, BM_SHARE, &block);
    CHILD_CHECK(q != 0 && carries(block, 10, 1024));
    note(e.board, ev(1, kGranted));
    e.release(1, q);
  });
  EXPECT_TRUE(Env::until([&] { return e.latches()->lt[MTL_LRU].qhead == e.qpOf(1); }));
  EXPECT_TRUE(e.log().empty());
  latunlatch(e.as(3), MTL_LRU);
  EXPECT_EQ(e.reapAll(), (std::vector<int>{0}));
  EXPECT_EQ(e.log(), (std::vector<int32_t>{ev(1, kGranted)}));
  checkChains(e, [](const uint8_t* block, int64_t n) { return carries(block, n, 1024); });
}

// Block n changed: its data part filled with n ^ 0x5a.
bool carriesChange(const uint8_t* block, int64_t n, int32_t size) {
  for (int32_t i = 64; i < size; i += 37)
    if (block[i] != static_cast<uint8_t>(n ^ 0x5a)) return false;
  return block[size - 1] == static_cast<uint8_t>(n ^ 0x5a);
}

TEST_P(SharedPool, ChangedVictimsAreWrittenBeforeAnotherProcessReusesThem) {
  Env e(GetParam(), small());
  ASSERT_TRUE(e.ready);
  // User 1 changes blocks 2 to 30, then reads them back in later rounds;
  // user 2 meanwhile reads blocks 31 to 64, stealing user 1's changed
  // buffers, which must reach the disk before they take another block.
  e.spawn(1, [&e] {
    for (int round = 0; round < 4; ++round) {
      for (int64_t n = 2; n <= 30; ++n) {
        uint8_t* block = nullptr;
        const QP q = e.lock(1, n, BM_EXCL, &block);
        CHILD_CHECK(q != 0);
        if (round == 0) {
          CHILD_CHECK(carries(block, n, 1024));
          std::memset(block + 64, static_cast<int>(n ^ 0x5a), 1024 - 64);
          bmMarkModified(e.as(1), q, 0);
        } else {
          CHILD_CHECK(carriesChange(block, n, 1024));
        }
        e.release(1, q);
      }
    }
  });
  e.spawn(2, [&e] {
    for (int round = 0; round < 8; ++round) {
      for (int64_t n = 31; n <= 64; ++n) {
        uint8_t* block = nullptr;
        const QP q = e.lock(2, n, BM_SHARE, &block);
        CHILD_CHECK(q != 0 && carries(block, n, 1024));
        e.release(2, q);
      }
    }
  });
  EXPECT_EQ(e.reapAll(), std::vector<int>({0, 0}));
  EXPECT_GT(e.pool()->bp_stats.lruWrites[0], 0);
  checkChains(e, [](const uint8_t* block, int64_t n) {
    return n >= 2 && n <= 30 ? carriesChange(block, n, 1024) : carries(block, n, 1024);
  });
  // A checkpoint writes what is still changed; then the file itself holds
  // every change (read past the pool).
  bmFlushx(e.as(0), 1);
  EXPECT_EQ(e.pool()->bp_modbufs, 0);
  const std::string bytes = sttest::readFile(e.p.env.path("area7.d"));
  ASSERT_EQ(bytes.size(), size_t(65 * 1024));
  for (int64_t n = 1; n <= 64; ++n) {
    const auto* block = reinterpret_cast<const uint8_t*>(bytes.data()) + n * 1024;
    if (n >= 2 && n <= 30) EXPECT_TRUE(carriesChange(block, n, 1024)) << n;
    else EXPECT_TRUE(carries(block, n, 1024)) << n;
  }
}

// The handlers that write a block at once (a reused cluster's format, and
// the backouts of a make and a format) hold it exclusive but not its
// latch, which the write lets go and takes back: on this road it is taken
// for the write. Each handler runs in a child of its own on block 10; the
// block reaches the disk formatted and the buffer is left clean.
TEST_P(SharedPool, AFormatHandlerWritesItsBlockUnderTheBuffersLatch) {
  struct Case {
    const char* what;
    uint8_t code;
    bool undo;
    uint8_t type, chain;  // what block 10 carries on disk after it
  } cases[] = {
      {"format of a reused cluster", RL_BKFORMAT, false, FREEBLK, FREECHN},
      {"backout of a format", RL_BKFORMAT, true, FREEBLK, NOCHN},
      {"backout of a make", RL_BKMAKE, true, EMPTYBLK, NOCHN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Env e(GetParam(), small());
    ASSERT_TRUE(e.ready);
    e.spawn(1, [&e, &c] {
      uint8_t rec[BKMK_LEN];
      rlInitNote(rec, BKMK_LEN, c.code, RL_PHY, 1);
      const uint64_t dbkey = uint64_t(bmtest::dbk(10));
      for (int i = 0; i < 8; ++i) rec[RLN_DBKEY + i] = uint8_t(dbkey >> (56 - 8 * i));
      for (int i = 0; i < 4; ++i) rec[RLN_AREA + i] = uint8_t(uint32_t(7) >> (24 - 8 * i));
      const uint16_t one = 1;
      std::memcpy(rec + BKMK_NBLOCKS, &one, 2);
      const int32_t everyBlockToTheChain = -1;
      std::memcpy(rec + BKMK_TAKE, &everyBlockToTheChain, 4);
      rec[BKMK_TYPE] = FREEBLK;
      rec[BKMK_CHAIN] = FREECHN;
      uint8_t owner[24] = {};
      const rldisp& d = prldisp[c.code];
      (c.undo ? d.undoFn : d.doFn)(e.as(1), rec, nullptr, sizeof owner, owner);
      note(e.board, ev(1, kGranted));
    });
    EXPECT_EQ(e.reapAll(), (std::vector<int>{0}));
    EXPECT_EQ(e.log(), (std::vector<int32_t>{ev(1, kGranted)}));
    const std::string bytes = sttest::readFile(e.p.env.path("area7.d"));
    ASSERT_EQ(bytes.size(), size_t(65 * 1024));
    const auto* block = reinterpret_cast<const uint8_t*>(bytes.data()) + 10 * 1024;
    EXPECT_EQ(bkBlockDbkey(block, false), bmtest::dbk(10));
    EXPECT_EQ(block[4], c.type);
    EXPECT_EQ(block[5], c.chain);
    EXPECT_EQ(e.pool()->bp_modbufs, 0);
    EXPECT_EQ(e.pub()->shutdownFlag, 0);
  }
}

// On this road every change of a buffer already changed goes the long way
// (the private road's inline shortcut never sees a shared QP): a later mark
// without a note, or with an older counter, must not lower the note the
// write waits for, or the block reaches the disk before the log holds it.
TEST_P(SharedPool, ALaterMarkNeverLowersTheNoteTheWriteWaitsFor) {
  Env e(GetParam(), small());
  ASSERT_TRUE(e.ready);
  e.pub()->integ = 1;
  struct Case {
    const char* name;
    std::vector<uint64_t> marks;
    int64_t forced;
  };
  const Case cases[] = {
      {"noted, then without a note", {700, 0}, 700},
      {"noted, then an older counter", {700, 650}, 700},
      {"noted, then a newer counter, then none", {700, 900, 0}, 900},
  };
  int64_t n = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QP q = e.lock(0, n++, BM_EXCL);
    ASSERT_NE(q, 0u);
    for (const uint64_t m : c.marks) bmMarkModified(e.as(0), q, m);
    e.release(0, q);
    bmtest::forces().clear();
    bmFlushAndMakeLRU(e.as(0), q);
    EXPECT_EQ(bmtest::forces(), (std::vector<int64_t>{c.forced}));
  }
}

// An object's flush and a checkpoint write blocks other users hold,
// perhaps in the middle of a change. They keep notes out (MTL_MTX, which
// every note takes) until their last write is done, so that no change can
// be noted and made in a block after the log's force and before the image
// is taken.
std::function<void()>* gDuringFlushWrite;
int writeDuringFlush(dsmContext* c, iotbl* io, bkIoCounters* k, int64_t off, void* buf, int n, int s) {
  if (gDuringFlushWrite && *gDuringFlushWrite && std::string(io->path).ends_with(".d")) {
    auto during = std::move(*gDuringFlushWrite);
    *gDuringFlushWrite = nullptr;
    during();
  }
  return bkioWriteBuffered(c, io, k, off, buf, n, s);
}

TEST_P(SharedPool, NoNoteIsMadeWhileAFlushWritesAnotherUsersBlock) {
  for (const bool checkpoint : {false, true}) {
    SCOPED_TRACE(checkpoint ? "checkpoint" : "object flush");
    bkioFunctions.writeBuffered = writeDuringFlush;  // before the extent's table is made
    Env e(GetParam(), small());
    ASSERT_TRUE(e.ready);
    e.spawn(1, [&e] {
      const QP q = e.lock(1, 9, BM_EXCL);
      CHILD_CHECK(q != 0);
      bmMarkModified(e.as(1), q, 0);
      e.post(kHeldA);
      CHILD_CHECK(e.wait(kGoA));
      // Its next change begins with its note.
      latlatch(e.as(1), MTL_MTX);
      bmshared::note(e.board, 2);
      latunlatch(e.as(1), MTL_MTX);
      e.release(1, q);
    });
    ASSERT_TRUE(e.wait(kHeldA));
    std::function<void()> during = [&e] {
      e.post(kGoA);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      bmshared::note(e.board, 1);  // the image is taken now
    };
    gDuringFlushWrite = &during;
    if (checkpoint) bmFlushx(e.as(0), 1);
    else EXPECT_EQ(bmObjectFlush(e.as(0), 7, 0, 9), 0);
    gDuringFlushWrite = nullptr;
    EXPECT_EQ(e.reapAll(), std::vector<int>({0}));
    EXPECT_EQ(e.log(), (std::vector<int32_t>{1, 2}));
    bkioFunctionsReset();
  }
}

TEST_P(SharedPool, GrantsOfAKilledProcessAreReleasedByTheCleanup) {
  Env e(GetParam(), small());
  ASSERT_TRUE(e.ready);
  const QP q = e.lock(0, 7, BM_SHARE);
  e.release(0, q);
  // User 1 holds share and is killed; user 2 waits for exclusive meanwhile.
  const pid_t holder = e.spawn(1, [&e] {
    CHILD_CHECK(e.lock(1, 7, BM_SHARE) != 0);
    e.post(kHeldA);
    e.wait(kGoA, 2 * daktest::kHangMs / 1000);  // killed before this ends
  });
  ASSERT_TRUE(e.wait(kHeldA));
  e.spawn(2, [&e] {
    const QP x = e.lock(2, 7, BM_EXCL);
    note(e.board, ev(2, kGranted));
    e.board->result[0] = e.buf(x)->bt_usecnt;
    e.release(2, x);
  });
  ASSERT_TRUE(Env::until([&] { return e.queuedOn(q, 2); }));
  kill(holder, SIGKILL);
  EXPECT_EQ(e.reap(holder), -1);
  EXPECT_EQ(e.buf(q)->bt_usecnt, 1);
  // The cleanup releases the dead user's grant, which wakes the waiter.
  EXPECT_EQ(bmPopLocks(e.as(0), &e.slots[1]), 1);
  EXPECT_EQ(e.slots[1].uc_bufStackDepth, 0);
  EXPECT_EQ(e.reapAll(), std::vector<int>({0}));
  EXPECT_EQ(e.log(), std::vector<int32_t>({ev(2, kGranted)}));
  EXPECT_EQ(e.board->result[0], 1);
  EXPECT_EQ(e.buf(q)->bt_state, BT_FREE);
  EXPECT_EQ(e.pub()->shutdownFlag, 0);
  // A process killed holding exclusive may have left half a change: the
  // cleanup frees the buffer and brings the database down for recovery.
  const pid_t writer = e.spawn(3, [&e] {
    CHILD_CHECK(e.lock(3, 8, BM_EXCL) != 0);
    e.post(kHeldC);
    e.wait(kGoC, 2 * daktest::kHangMs / 1000);
  });
  ASSERT_TRUE(e.wait(kHeldC));
  kill(writer, SIGKILL);
  EXPECT_EQ(e.reap(writer), -1);
  EXPECT_EQ(bmPopLocks(e.as(0), &e.slots[3]), 1);
  EXPECT_EQ(e.resident(8)->bt_state, BT_FREE);
  EXPECT_EQ(e.pub()->shutdownFlag, 2);
}

namespace {

// A read that stops its reader for good once half the block has arrived,
// for the reader's process only (set there).
bool gStopReads = false;
Env* gReadEnv = nullptr;
int stoppingRead(dsmContext* c, iotbl* io, bkIoCounters* k, int64_t off, void* buf, int n, int shift) {
  const int rc = bkioReadBuffered(c, io, k, off, buf, n, shift);
  if (!gStopReads) return rc;
  const size_t bytes = size_t(n) << shift;
  std::memset(static_cast<uint8_t*>(buf) + bytes / 2, 0xdd, bytes / 2);
  gReadEnv->post(kHeldA);
  for (;;) ::pause();
}

}  // namespace

// A buffer being read in names its reader, so that the clean-up of a reader
// that died finds the read-in it left half done: the buffer leaves the
// block's hash chain empty and free, which wakes the user waiting for the
// block; that user reads the block itself instead of waiting for ever or
// taking the half-read image.
TEST_P(SharedPool, AReadInADeadReaderLeftHalfDoneIsUndoneByTheCleanup) {
  bkioFunctions.readBuffered = stoppingRead;  // before the extent's table is made
  Env e(GetParam(), small());
  ASSERT_TRUE(e.ready);
  gReadEnv = &e;
  const pid_t reader = e.spawn(1, [&e] {
    gStopReads = true;
    e.lock(1, 20, BM_SHARE);
  });
  ASSERT_TRUE(e.wait(kHeldA));
  bktbl* b = e.resident(20);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->bt_state, BT_READING);
  EXPECT_EQ(b->bt_qcuruser, e.qpOf(1));
  e.spawn(2, [&e] {
    uint8_t* block = nullptr;
    const QP x = e.lock(2, 20, BM_SHARE, &block);
    e.board->result[0] = carries(block, 20, e.pub()->blockSize) ? 1 : 2;
    e.release(2, x);
  });
  ASSERT_TRUE(Env::until([&] { return e.queuedOn(b->qself, 2); }));
  kill(reader, SIGKILL);
  EXPECT_EQ(e.reap(reader), -1);
  e.p.env.messages.clear();
  EXPECT_EQ(bmPopLocks(e.as(0), &e.slots[1]), 1);
  EXPECT_EQ(e.p.env.count(17802), 0) << "the reader's stack is its own record";
  EXPECT_EQ(e.slots[1].uc_bufStackDepth, 0);
  EXPECT_EQ(e.pub()->shutdownFlag, 2) << "a dead reader may have cut a victim's write short";
  // The waiter is woken; with the database going down it may leave on its
  // way to the grant (status 2) instead of reading the block.
  const std::vector<int> ends = e.reapAll();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_TRUE(ends[0] == 0 || ends[0] == 2) << ends[0];
  if (ends[0] == 0) {
    EXPECT_EQ(e.board->result[0], 1) << "the waiter took the half-read image";
  }
  checkChains(e, [](const uint8_t* block, int64_t n) { return carries(block, n, 1024); });
}

namespace {

// A write that stops its writer for good before a byte reaches the file,
// for the writer's process only (set there).
bool gStopWrites = false;
int stoppingWrite(dsmContext* c, iotbl* io, bkIoCounters* k, int64_t off, void* buf, int n, int shift) {
  if (!gStopWrites || !std::string(io->path).ends_with(".d")) return bkioWriteBuffered(c, io, k, off, buf, n, shift);
  gReadEnv->post(kHeldA);
  for (;;) ::pause();
}

}  // namespace

// A write outside a read-in (here a control-block flush, which writes under
// a grant of its own, as a checkpoint and the page writers do) marks the
// buffer being written while the latch is let go. Its writer killed inside
// the write leaves that mark: the clean-up that releases the dead writer's
// grant ends it, so that the next checkpoint writes the change (a close's
// flush skips a buffer being written and would leave the change out of the
// file) and dropping the area's buffers, which waits for a write under way,
// ends.
TEST_P(SharedPool, ADeadWritersBeingWrittenMarkIsEndedByTheCleanup) {
  bkioFunctions.writeBuffered = stoppingWrite;  // before the extent's table is made
  Env e(GetParam(), small());
  ASSERT_TRUE(e.ready);
  gReadEnv = &e;
  uint8_t* block = nullptr;
  const QP q = e.lock(0, 9, BM_EXCL, &block);
  ASSERT_NE(q, 0u);
  block[200] = 0xab;
  bmMarkModified(e.as(0), q, 0);
  e.release(0, q);
  bktbl* b = e.buf(q);
  const pid_t writer = e.spawn(3, [&e, b] {
    gStopWrites = true;
    bmControlBlockFlush(e.as(3), nullptr, b, 1);
  });
  ASSERT_TRUE(e.wait(kHeldA));
  EXPECT_TRUE(b->bt_flags & BT_WRITING);
  kill(writer, SIGKILL);
  EXPECT_EQ(e.reap(writer), -1);
  EXPECT_EQ(bmPopLocks(e.as(0), &e.slots[3]), 1);
  EXPECT_EQ(b->bt_usecnt, 0);
  EXPECT_FALSE(b->bt_flags & BT_WRITING) << "the dead writer's mark is left";
  bmFlushx(e.as(0), 1);
  EXPECT_FALSE(b->bt_flags & BK_CHANGED) << "the close's flush passed the change by";
  const std::string file = e.p.env.path("area" + std::to_string(e.p.opt.areaNumber) + ".d");
  const int fd = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  uint8_t onDisk = 0;
  EXPECT_EQ(::pread(fd, &onDisk, 1, b->bt_offset + 200), 1);
  ::close(fd);
  EXPECT_EQ(onDisk, 0xab);
  e.spawn(4, [&e] {
    ::alarm(daktest::kHangMs / 1000);
    CHILD_CHECK(bmAreaDrop(e.as(4), e.p.opt.areaNumber) == 0);
  });
  EXPECT_EQ(e.reapAll(), std::vector<int>{0}) << "the area's drop waited for ever";
  bkioFunctionsReset();
}

// The pool counts share grants but names no share holder: a dead user's
// stack entry for a shared buffer is its own only by the stack's word. The
// clean-up releases a dead user's entries only when, for every buffer they
// name, the stacks of all the slots add up to the buffer's grants; a
// damaged entry naming a running user's share grant (or naming a buffer
// once too often) makes them differ, and then no share grant is taken:
// 17853, the buffers the pool names the dead user the holder of released,
// the database down for crash recovery. User 1 is the dead one, user 2
// runs on; a share grant they both hold is released only for user 1.
TEST_P(SharedPool, ADeadUsersStackNeverReleasesARunningUsersShareGrant) {
  enum Damage { kNone, kOtherShare, kSharedTwice };
  struct Case {
    const char* what;
    Damage damage;
    bool shown;
  };
  const Case cases[] = {
      {"intact, one buffer shared with a running user", kNone, true},
      {"an entry naming the running user's share grant", kOtherShare, false},
      {"the buffer both share named twice", kSharedTwice, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Env e(GetParam(), small());
    ASSERT_TRUE(e.ready);
    const QP own = e.lock(1, 1, BM_SHARE), excl = e.lock(1, 2, BM_EXCL), both = e.lock(1, 5, BM_SHARE);
    const QP theirs = e.lock(2, 3, BM_SHARE), both2 = e.lock(2, 5, BM_SHARE);
    ASSERT_EQ(both, both2);
    usrctl& dead = e.slots[1];
    ASSERT_EQ(dead.uc_bufStackDepth, 3);
    if (c.damage == kOtherShare) dead.uc_bufStack[0] = theirs;
    if (c.damage == kSharedTwice) dead.uc_bufStack[0] = both;
    e.p.env.messages.clear();
    const int released = bmPopLocks(e.as(0), &dead);
    EXPECT_EQ(released, c.shown ? 3 : 1);
    EXPECT_EQ(e.p.env.count(17853), c.shown ? 0 : 1);
    EXPECT_EQ(e.p.env.count(17802), 0) << "the stack is sound as it stands";
    EXPECT_EQ(e.pub()->shutdownFlag, 2) << "it held an exclusive buffer";
    EXPECT_EQ(e.buf(excl)->bt_usecnt, 0);
    EXPECT_EQ(e.buf(excl)->bt_state, BT_FREE);
    // The running user's grants are all still there, and only user 1's
    // share grants go, and only when shown.
    EXPECT_EQ(e.buf(theirs)->bt_usecnt, 1);
    EXPECT_EQ(e.buf(both)->bt_usecnt, c.shown ? 1 : 2);
    EXPECT_EQ(e.buf(own)->bt_usecnt, c.shown ? 0 : 1);
    EXPECT_EQ(dead.uc_bufStackDepth, 0);
    e.release(2, theirs);
    e.release(2, both);
    EXPECT_EQ(e.slots[2].uc_bufStackDepth, 0);
  }
}

// A waiter's slot may be half written (its user died, or the write that
// linked it was cut short): a link of a buffer's wait queue that names no
// user-control slot of the table is never followed. The release that wakes
// the waiter ahead of it cuts the queue there, says so once (17830) and
// brings the database down for crash recovery; that waiter is woken and
// granted as before (or leaves as the database goes down), and the queue
// is left empty.
TEST(SharedWaitQueue, ALinkThatNamesNoSlotIsNotFollowed) {
  enum Link { kInsideASlot, kPastTheTable, kNoSegment, kPastTheSegment };
  for (const Link link : {kInsideASlot, kPastTheTable, kNoSegment, kPastTheSegment}) {
    SCOPED_TRACE(int{link});
    Env e(kSettings[2], bmtest::Options{});
    ASSERT_TRUE(e.ready);
    const QP q = e.lock(0, 9, BM_SHARE);  // brings the block in
    e.release(0, q);
    e.spawn(1, [&e] {
      const QP h = e.lock(1, 9, BM_EXCL);
      e.post(kHeldA);
      CHILD_CHECK(e.wait(kGoA));
      note(e.board, ev(1, kReleased));
      e.p.env.messages.clear();
      e.release(1, h);
      CHILD_CHECK(e.p.env.count(17830) == 1);
    });
    ASSERT_TRUE(e.wait(kHeldA));
    e.spawn(2, [&e] {
      const QP x = e.lock(2, 9, BM_SHARE);
      note(e.board, ev(2, kGranted));
      e.release(2, x);
    });
    ASSERT_TRUE(Env::until([&] { return e.queuedOn(q, 2); }));
    const QP slot2 = e.qpOf(2);
    const QP bad[] = {slot2 + 8, e.qpOf(bmshared::kUsers - 1) + sizeof(usrctl), (QP{kShmSlots - 1} << 48) | 64,
                      slot2 + (QP{1} << 40)};
    e.slots[2].uc_qwaitnxt = bad[link];
    e.post(kGoA);  // user 1 releases and wakes user 2
    // The database is going down by then: a woken waiter that naps on a
    // latch on its way to the grant sees that first and leaves with status
    // 2, as every user does, instead of taking the grant.
    const std::vector<int> ends = e.reapAll();
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[0], 0);
    EXPECT_TRUE(ends[1] == 0 || ends[1] == 2) << ends[1];
    EXPECT_EQ(e.log(), ends[1] == 0 ? (std::vector<int32_t>{ev(1, kReleased), ev(2, kGranted)})
                                    : (std::vector<int32_t>{ev(1, kReleased)}));
    bktbl* b = e.buf(q);
    EXPECT_EQ(b->bt_qfstuser, 0u);
    EXPECT_EQ(b->bt_qlstuser, 0u);
    EXPECT_EQ(b->bt_state, BT_FREE);
    EXPECT_EQ(e.slots[2].uc_qwaitnxt, 0u);
    EXPECT_EQ(e.pub()->shutdownFlag, 2);
  }
}

// A cancelled wait walks the buffer's queue through its waiters' slots,
// each link naming a slot of the table: a queue of valid slots linked in a
// cycle (a slot half written by a user that died) is still never walked
// for more steps than there are slots. The walk cuts the queue where the
// bound ends it, says so once (17832) and brings the database down for
// crash recovery; a queue holding every slot once is walked to its end.
TEST(SharedWaitQueue, ACancelledWaitEndsOnACycleOfSlots) {
  struct Case {
    const char* what;
    std::vector<int> queue;  // waiters from the first; a last link back to `loopTo`
    int loopTo;              // -1: the queue ends
    bool found;              // user 5, the canceller, is on it
  };
  const Case cases[] = {
      {"two slots linked to each other", {1, 2}, 1, false},
      {"a slot linked to itself", {3}, 3, false},
      {"a cycle behind the canceller", {5, 1, 2}, 1, true},
      {"every slot once, the canceller last", {0, 1, 2, 3, 4, 5}, -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Env e(kSettings[2], bmtest::Options{});
    ASSERT_TRUE(e.ready);
    const QP q = e.lock(0, 9, BM_SHARE);
    e.release(0, q);
    bktbl* b = e.buf(q);
    for (size_t i = 0; i < c.queue.size(); ++i) {
      const bool last = i + 1 == c.queue.size();
      e.slots[c.queue[i]].uc_qwaitnxt = !last ? e.qpOf(c.queue[i + 1]) : c.loopTo >= 0 ? e.qpOf(c.loopTo) : 0;
    }
    b->bt_qfstuser = e.qpOf(c.queue.front());
    b->bt_qlstuser = e.qpOf(c.queue.back());
    usrctl& me = e.slots[5];
    me.uc_qwaitBuf = q;
    me.uc_wait = BM_WAIT_SHARE;
    e.spawn(5, [&e] {
      e.p.env.messages.clear();
      bmCancelWait(e.as(5));
      CHILD_CHECK(e.slots[5].uc_qwaitnxt == 0 && e.slots[5].uc_qwaitBuf == 0);
      e.board->result[0] = e.p.env.count(17832);
    });
    const std::vector<int> ends = e.reapAll();
    ASSERT_EQ(ends, std::vector<int>{0}) << "the walk did not end";
    // Only a walk that does not meet the canceller can find a cycle.
    const bool cut = c.loopTo >= 0 && !c.found;
    EXPECT_EQ(e.board->result[0], cut ? 1 : 0);
    EXPECT_EQ(e.pub()->shutdownFlag, cut ? 2 : 0);
    // The canceller is off the queue; a queue walked to its end or cut
    // reaches 0 within the slots.
    std::vector<QP> left;
    for (QP w = b->bt_qfstuser; w && left.size() <= size_t{bmshared::kUsers};)
      left.push_back(std::exchange(w, static_cast<usrctl*>(shmQPtoP(e.p.env.ctx, w))->uc_qwaitnxt));
    EXPECT_EQ(std::count(left.begin(), left.end(), e.qpOf(5)), 0);
    if (c.loopTo < 0 || cut) {
      EXPECT_LE(left.size(), size_t{bmshared::kUsers}) << "the queue still loops";
      EXPECT_EQ(b->bt_qlstuser, left.empty() ? 0 : left.back());
    }
    // No queue left to wake: the test's slots are cleared.
    b->bt_qfstuser = b->bt_qlstuser = 0;
    for (int u = 0; u < bmshared::kUsers; ++u) e.slots[u].uc_qwaitnxt = 0;
  }
}

// A wake-up walks the buffer's queue through its waiters' slots: a queue
// that brings a slot round again (a cycle of valid links, a slot linked to
// itself) or names a slot that waits for another buffer or for a record
// lock (woken from this one already, its link left behind) never posts a
// waiter's semaphore twice, nor the semaphore of a user waiting elsewhere,
// whose later wait that post would end. The queue is cut there, said once (17930), and the
// database goes down for crash recovery; a sound queue wakes each waiter
// once. The sleepers are slots set up as waiting; user 0's release, in
// another process, wakes them.
TEST(SharedWaitQueue, AWakeUpPostsEachWaiterOnceAndNoneWaitingElsewhere) {
  struct Case {
    const char* what;
    std::vector<int> queue;  // share waiters from the first
    int loopTo;              // the last waiter's link: -1 the queue ends
    int elsewhere;           // a waiter waiting for another buffer, -1 none
    int lockWait;            // a waiter woken already, now waiting for a record lock, -1 none
    std::vector<int> posted;
  };
  const Case cases[] = {
      {"sound", {1, 2, 3}, -1, -1, -1, {1, 2, 3}},
      {"two slots linked to each other", {1, 2}, 1, -1, -1, {1, 2}},
      {"a slot linked to itself", {1}, 1, -1, -1, {1}},
      {"a waiter woken already and waiting for another buffer", {1, 3, 2}, -1, 3, -1, {1}},
      {"a waiter woken already and waiting for a record lock", {1, 2, 3}, -1, -1, 2, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Env e(kSettings[2], bmtest::Options{});
    ASSERT_TRUE(e.ready);
    const QP other = e.lock(0, 8, BM_SHARE);
    e.release(0, other);
    const QP q = e.lock(0, 9, BM_EXCL);
    bktbl* b = e.buf(q);
    for (size_t i = 0; i < c.queue.size(); ++i) {
      usrctl& w = e.slots[c.queue[i]];
      const bool last = i + 1 == c.queue.size();
      w.uc_qwaitnxt = !last ? e.qpOf(c.queue[i + 1]) : c.loopTo >= 0 ? e.qpOf(c.loopTo) : 0;
      w.uc_wait = BM_WAIT_SHARE;
      w.uc_qwaitBuf = c.queue[i] == c.elsewhere ? other : q;
      if (c.queue[i] == c.lockWait) {
        w.uc_wait = 1;  // a record-lock wait names no buffer
        w.uc_qwaitBuf = 0;
      }
    }
    b->bt_qfstuser = e.qpOf(c.queue.front());
    b->bt_qlstuser = e.qpOf(c.queue.back());
    int before[bmshared::kUsers];
    for (int u = 0; u < bmshared::kUsers; ++u) before[u] = e.semValue(u);
    e.spawn(0, [&e, q] {
      e.p.env.messages.clear();
      e.release(0, q);
      e.board->result[0] = e.p.env.count(17930);
      e.board->result[1] = e.p.env.count(3723) + e.p.env.count(3724) + e.p.env.count(10845);
    });
    ASSERT_EQ(e.reapAll(), std::vector<int>{0});
    for (int u = 1; u < bmshared::kUsers; ++u) {
      const bool want = std::count(c.posted.begin(), c.posted.end(), u) == 1;
      EXPECT_EQ(e.semValue(u) - before[u], want ? kUserSemDelta : 0) << "user " << u;
    }
    const bool cut = c.loopTo >= 0 || c.elsewhere >= 0 || c.lockWait >= 0;
    EXPECT_EQ(e.board->result[0], cut ? 1 : 0);
    EXPECT_EQ(e.board->result[1], 0) << "a second wake-up reached a waiter";
    EXPECT_EQ(e.pub()->shutdownFlag, cut ? 2 : 0);
    EXPECT_EQ(b->bt_qfstuser, 0u);
    EXPECT_EQ(b->bt_qlstuser, 0u);
    EXPECT_EQ(b->bt_state, BT_FREE);
    for (int u = 0; u < bmshared::kUsers; ++u) e.slots[u].uc_qwaitnxt = 0;
  }
}

// The lock manager's cancel of a user's buffer wait (bmCancelWait, acting
// as that user while its process sleeps), through each state it meets:
// the user alone on the queue, at its head (an upgrader's exclusive wait),
// in its middle (intent), at its tail; named waiting for the buffer but no
// longer on its queue (woken already); not waiting; waiting for something
// else than a buffer (left alone); queued behind a link that names no slot
// (the queue cut there, 17830, the database down for crash recovery). The
// queue left keeps its order and its last link, the cancelled user's wait
// fields are cleared, and the release that follows, in another process,
// posts exactly the waiters left on the queue up to any slot that waits
// for no buffer: never the cancelled one.
TEST(SharedWaitQueue, ACancelledWaitLeavesTheQueueAndNoWakeUpReachesIt) {
  constexpr int kUser = 2;  // whose wait is cancelled
  constexpr int kNoSlot = -1;
  struct Case {
    const char* what;
    std::vector<int> queue;  // waiters from the first; kNoSlot a link naming no slot
    int code;                // the cancelled user's wait code
    bool waitsHere;          // its waited buffer names the buffer
    std::vector<int> left;   // the queue after the cancel
    bool damaged;
  };
  const Case cases[] = {
      {"alone on the queue", {kUser}, BM_WAIT_SHARE, true, {}, false},
      {"an upgrader at the head", {kUser, 1, 3}, BM_WAIT_EXCL, true, {1, 3}, false},
      {"in the middle, for intent", {1, kUser, 3}, BM_WAIT_INTENT, true, {1, 3}, false},
      {"at the tail", {1, 3, kUser}, BM_WAIT_SHARE, true, {1, 3}, false},
      {"woken already, no longer queued", {1, 3}, BM_WAIT_SHARE, true, {1, 3}, false},
      {"not waiting", {1, 3}, BM_WAIT_SHARE, false, {1, 3}, false},
      {"waiting for a record lock", {1, kUser, 3}, 1, true, {1, kUser, 3}, false},
      {"behind a link that names no slot", {1, kNoSlot}, BM_WAIT_SHARE, true, {1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Env e(kSettings[2], bmtest::Options{});
    ASSERT_TRUE(e.ready);
    const QP q = e.lock(0, 9, BM_EXCL);
    bktbl* b = e.buf(q);
    std::vector<QP> links;
    for (int u : c.queue) links.push_back(u == kNoSlot ? e.qpOf(kUser) + 8 : e.qpOf(u));
    for (size_t i = 0; i < c.queue.size(); ++i) {
      if (c.queue[i] == kNoSlot) continue;
      usrctl& w = e.slots[c.queue[i]];
      w.uc_qwaitnxt = i + 1 < links.size() ? links[i + 1] : 0;
      w.uc_wait = c.queue[i] == kUser ? static_cast<uint8_t>(c.code) : BM_WAIT_SHARE;
      w.uc_qwaitBuf = q;
    }
    usrctl& me = e.slots[kUser];
    me.uc_wait = static_cast<uint8_t>(c.code);
    me.uc_qwaitBuf = c.waitsHere ? q : 0;
    b->bt_qfstuser = links.front();
    b->bt_qlstuser = links.back();
    e.p.env.messages.clear();
    bmCancelWait(e.as(kUser));
    std::vector<int> left;
    for (QP w = b->bt_qfstuser; w && left.size() <= size_t{bmshared::kUsers};
         w = static_cast<usrctl*>(shmQPtoP(e.p.env.ctx, w))->uc_qwaitnxt)
      for (int u = 0; u < bmshared::kUsers; ++u)
        if (e.qpOf(u) == w) left.push_back(u);
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(b->bt_qlstuser, c.left.empty() ? 0 : e.qpOf(c.left.back()));
    EXPECT_EQ(e.p.env.count(17830), c.damaged ? 1 : 0);
    EXPECT_EQ(e.pub()->shutdownFlag, c.damaged ? 2 : 0);
    const bool alone = c.code == 1;  // another kind of wait is not the pool's to cancel
    EXPECT_EQ(me.uc_qwaitBuf, alone ? q : 0);
    EXPECT_EQ(me.uc_qwaitnxt, alone ? e.qpOf(3) : 0);
    int before[bmshared::kUsers];
    for (int u = 0; u < bmshared::kUsers; ++u) before[u] = e.semValue(u);
    e.spawn(0, [&e, q] { e.release(0, q); });
    ASSERT_EQ(e.reapAll(), std::vector<int>{0});
    // A slot left queued that waits for no buffer is not woken: the release
    // cuts the queue there.
    std::vector<int> woken = c.left;
    if (alone) woken.erase(std::find(woken.begin(), woken.end(), kUser), woken.end());
    for (int u = 1; u < bmshared::kUsers; ++u) {
      const bool posted = std::count(woken.begin(), woken.end(), u) == 1;
      EXPECT_EQ(e.semValue(u) - before[u], posted ? kUserSemDelta : 0) << "user " << u;
    }
    EXPECT_EQ(b->bt_qfstuser, 0u);
    for (int u = 0; u < bmshared::kUsers; ++u) e.slots[u].uc_qwaitnxt = 0;
  }
}

// `user`'s next wait after a cancelled buffer wait, for something else (a
// before-image write wait, 16), must sleep until the wake-up it is for,
// which the parent gives after a pause: a post or woken marker the
// cancelled wait left would end it at once. The board's log is empty before.
void nextWaitEndsAtItsOwnWakeUp(Env& e, int user, const char* why) {
  constexpr int kOtherWait = 16;
  usrctl& me = e.slots[user];
  me.uc_wait = 0;
  e.spawn(user, [&e, user] {
    e.slots[user].uc_wait = kOtherWait;
    latUsrWait(e.as(user));
    note(e.board, ev(user, kWoken));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  note(e.board, ev(0, kReleased));  // the wake-up the next wait is for
  // (A wait that returned at once has noted its end and cleared its code.)
  ASSERT_TRUE(Env::until([&] { return me.uc_wait == kOtherWait || e.board->logLen > 1; }));
  if (me.uc_wait == kOtherWait) latUsrWake(e.as(0), &me, kOtherWait);
  EXPECT_EQ(e.reapAll(), std::vector<int>{0});
  EXPECT_EQ(e.log(), (std::vector<int32_t>{ev(0, kReleased), ev(user, kWoken)})) << why;
}

// A wait cancelled after its wake-up was posted: the waker took the user
// off the queue and added 1 to its semaphore, which no sleep of this wait
// takes any more. The cancel takes the post back (and the woken marker,
// which would make the next wake-up look like a second one of this wait),
// so that the user's next wait, for something else, sleeps until its own
// wake-up comes instead of returning at once. User 0's release, in another
// process, wakes user 2, set up as a share waiter; user 2's next wait is a
// before-image write wait (16) that the parent wakes after a pause.
TEST(SharedWaitQueue, ACancelledWaitWhoseWakeUpWasPostedLeavesNoPost) {
  constexpr int kUser = 2;
  Env e(kSettings[2], bmtest::Options{});
  ASSERT_TRUE(e.ready);
  const QP q = e.lock(0, 9, BM_EXCL);
  bktbl* b = e.buf(q);
  usrctl& me = e.slots[kUser];
  me.uc_wait = BM_WAIT_SHARE;
  me.uc_qwaitBuf = q;
  me.uc_qwaitnxt = 0;
  b->bt_qfstuser = b->bt_qlstuser = e.qpOf(kUser);
  const int before = e.semValue(kUser);
  e.spawn(0, [&e, q] { e.release(0, q); });
  ASSERT_EQ(e.reapAll(), std::vector<int>{0});
  ASSERT_EQ(e.semValue(kUser), before + kUserSemDelta) << "the release posted the waiter";
  ASSERT_EQ(b->bt_qfstuser, 0u);
  e.p.env.messages.clear();
  bmCancelWait(e.as(kUser));
  EXPECT_EQ(e.semValue(kUser), before) << "the cancelled wait's post is still there";
  EXPECT_EQ(me.uc_wakeup, 0);
  EXPECT_EQ(me.uc_qwaitBuf, 0u);
  nextWaitEndsAtItsOwnWakeUp(e, kUser, "the next wait returned before its wake-up");
  EXPECT_EQ(e.pub()->shutdownFlag, 0);
}

// A wake-up whose +1 had not landed when the wait was cancelled: the slot
// owes it, and when it lands the user's next wait sleeps past it and ends
// only at that wait's own wake-up.
TEST(SharedWaitQueue, ACancelledWaitWhosePostIsStillUnderWayIsOwed) {
  constexpr int kUser = 2;
  Env e(kSettings[2], bmtest::Options{});
  ASSERT_TRUE(e.ready);
  usrctl& me = e.slots[kUser];
  const int before = e.semValue(kUser);
  // Woken as a waker leaves it between its marker and its +1.
  me.uc_wait = BM_WAIT_SHARE;
  me.uc_qwaitBuf = 0;
  me.uc_wakeup = BM_WAIT_SHARE;
  bmCancelWait(e.as(kUser));
  EXPECT_EQ(me.uc_wakeup, 0);
  EXPECT_EQ(me.uc_wakeOwed, 1);
  me.uc_wait = 0;
  latPingSem(e.as(0), &me, kUserSemDelta);  // the late +1
  ASSERT_EQ(e.semValue(kUser), before + kUserSemDelta);
  nextWaitEndsAtItsOwnWakeUp(e, kUser, "the late +1 ended the next wait");
  EXPECT_EQ(me.uc_wakeOwed, 0);
  EXPECT_EQ(e.pub()->shutdownFlag, 0);
}

// The waker in another process, stopped after it took the user off the
// queue and before its wake-up (woken marker, then +1) began.
Env* gStoppedWaker = nullptr;
void stoppedWake(dsmContext* ctx, usrctl* u, int code) {
  gStoppedWaker->post(kHeldA);
  CHILD_CHECK(gStoppedWaker->wait(kGoA));
  latUsrWake(ctx, u, code);
}

// A wait cancelled while its waker is between taking the user off the queue
// and its wake-up: the cancel finds it on no queue and no woken marker yet.
// It must not end before that wake-up has landed, or the marker and +1 that
// follow stay with the user and its next wait, for something else, returns
// at once without what it waits for. The cancel runs in its own process,
// as the lock manager's does for a sleeping user; the waker, user 0's
// release, goes on a pause after the cancel began.
TEST(SharedWaitQueue, ACancelledWaitWhoseWakerIsUnderWayTakesItsWakeUpBack) {
  constexpr int kUser = 2;
  Env e(kSettings[2], bmtest::Options{});
  ASSERT_TRUE(e.ready);
  const QP q = e.lock(0, 9, BM_EXCL);
  bktbl* b = e.buf(q);
  usrctl& me = e.slots[kUser];
  me.uc_wait = BM_WAIT_SHARE;
  me.uc_qwaitBuf = q;
  me.uc_qwaitnxt = 0;
  b->bt_qfstuser = b->bt_qlstuser = e.qpOf(kUser);
  const int before = e.semValue(kUser);
  gStoppedWaker = &e;
  e.spawn(0, [&e, q] {
    bmWaits.usrWake = stoppedWake;
    e.release(0, q);
  });
  ASSERT_TRUE(e.wait(kHeldA)) << "the release woke nobody";
  ASSERT_EQ(b->bt_qfstuser, 0u) << "the waker had taken the user off the queue";
  ASSERT_EQ(me.uc_wakeup, 0) << "and set no woken marker yet";
  e.spawn(kUser, [&e] { bmCancelWait(e.as(kUser)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  e.post(kGoA);
  ASSERT_EQ(e.reapAll(), (std::vector<int>{0, 0}));
  // The +1 is taken back, or owed and slept past when it lands.
  EXPECT_EQ(e.semValue(kUser) - before, me.uc_wakeOwed * kUserSemDelta) << "the cancelled wait's post is left";
  EXPECT_EQ(me.uc_wakeup, 0) << "the cancelled wait's marker is left";
  EXPECT_EQ(me.uc_qwaitBuf, 0u);
  nextWaitEndsAtItsOwnWakeUp(e, kUser, "the cancelled wait's wake-up ended the next wait");
  EXPECT_EQ(e.pub()->shutdownFlag, 0);
}

// On the shared road a slot's link to its private chain is read only where
// the pool's store can lie, inside a registered segment: a link past the
// segment or into no segment is never followed. The user's buffers go back
// to the primary chain by the pool's own record, said once (17831) with the
// database brought down for crash recovery; an intact chain is followed and
// emptied with nothing said.
TEST(SharedPrivateChain, ALinkOutsideTheSegmentsIsNeverRead) {
  enum Link { kIntact, kPastTheSegment, kNoSegment };
  for (const Link link : {kIntact, kPastTheSegment, kNoSegment}) {
    SCOPED_TRACE(int{link});
    bmtest::Options o;
    o.bufNum = 40;
    o.bpmax = 10;
    Env e(kSettings[2], o);
    ASSERT_TRUE(e.ready);
    ASSERT_EQ(bmGetPrivROBuffers(e.as(1), 5), 0);
    ASSERT_EQ(e.slots[1].uc_privQuota, 5);
    for (int64_t n = 10; n < 15; ++n) e.release(1, e.lock(1, n, BM_SHARE));
    bmlru* chain = bmP<bmlru>(e.p.env.ctx, e.slots[1].uc_qprivLru);
    ASSERT_EQ(chain->lr_count, 5u);
    const uint32_t primaryBefore = e.pool()->bp_lru[0].lr_count;
    if (link == kPastTheSegment) e.slots[1].uc_qprivLru = e.qpOf(1) + (QP{1} << 40);
    if (link == kNoSegment) e.slots[1].uc_qprivLru = (QP{kShmSlots - 1} << 48) | 64;
    e.p.env.messages.clear();
    bmfpbuf(e.as(0), &e.slots[1]);
    EXPECT_EQ(e.pool()->bp_lru[0].lr_count, primaryBefore + 5);
    for (int64_t n = 10; n < 15; ++n) EXPECT_EQ(e.resident(n)->bt_qprivusr, 0u) << n;
    EXPECT_EQ(e.pub()->privROGranted, 0);
    EXPECT_EQ(e.slots[1].uc_qprivLru, 0u);
    EXPECT_EQ(chain->lr_count, link == kIntact ? 0u : 5u) << "a link not followed writes nothing";
    EXPECT_EQ(e.p.env.count(17831), link == kIntact ? 0 : 1);
    EXPECT_EQ(e.pub()->shutdownFlag, link == kIntact ? 0 : 2);
  }
}

// A lock of a buffer on another user's private chain takes it off that
// chain under the primary chain's latch. With the owner running in another
// process the buffer moves to the shared chain and the owner's chain goes
// on with the rest; a dead owner's link that leaves the segments, or names
// a slot instead of a chain, is never followed: the buffer stays, 17834
// is said once and the database goes down for crash recovery.
TEST(SharedPrivateChain, AnotherUsersPrivateBufferLeavesItsChainOnlyWhenTheChainIsSound) {
  enum Link { kRunningOwner, kPastTheSegment, kIntoASlot };
  for (const Link link : {kRunningOwner, kPastTheSegment, kIntoASlot}) {
    SCOPED_TRACE(int{link});
    bmtest::Options o;
    o.bufNum = 40;
    o.bpmax = 10;
    Env e(kSettings[0], o);
    ASSERT_TRUE(e.ready);
    e.spawn(1, [&e] {
      CHILD_CHECK(bmGetPrivROBuffers(e.as(1), 5) == 0);
      for (int64_t n = 10; n < 15; ++n) e.release(1, e.lock(1, n, BM_SHARE));
      e.post(kHeldA);
      CHILD_CHECK(e.wait(kGoA));
      // Its chain goes on: one buffer short of its quota, a further read
      // takes one more buffer onto it.
      e.release(1, e.lock(1, 20, BM_SHARE));
      bmlru* mine = bmP<bmlru>(e.p.env.ctx, e.slots[1].uc_qprivLru);
      e.board->result[0] = mine->lr_count;
      e.board->result[1] = e.resident(20)->bt_qprivusr == e.qpOf(1);
    });
    ASSERT_TRUE(e.wait(kHeldA));
    bmlru* chain = bmP<bmlru>(e.p.env.ctx, e.slots[1].uc_qprivLru);
    ASSERT_EQ(chain->lr_count, 5u);
    const QP ownLink = e.slots[1].uc_qprivLru;
    if (link == kPastTheSegment) e.slots[1].uc_qprivLru = e.qpOf(1) + (QP{1} << 40);
    if (link == kIntoASlot) e.slots[1].uc_qprivLru = e.qpOf(3);
    const uint32_t primaryBefore = e.pool()->bp_lru[0].lr_count;
    e.p.env.messages.clear();
    const QP q = e.lock(0, 12, BM_SHARE);
    ASSERT_NE(q, 0u);
    e.release(0, q);
    if (link == kRunningOwner) {
      EXPECT_EQ(e.buf(q)->bt_qprivusr, 0u);
      EXPECT_EQ(chain->lr_count, 4u);
      EXPECT_EQ(e.pool()->bp_lru[0].lr_count, primaryBefore + 1);
      EXPECT_EQ(e.p.env.count(17834), 0);
      e.post(kGoA);
      EXPECT_EQ(e.reapAll(), std::vector<int>{0});
      EXPECT_EQ(e.board->result[0], 5);
      EXPECT_EQ(e.board->result[1], 1);
      EXPECT_EQ(e.pub()->shutdownFlag, 0);
    } else {
      EXPECT_EQ(e.buf(q)->bt_qprivusr, e.qpOf(1));
      EXPECT_EQ(chain->lr_count, 5u);
      EXPECT_EQ(e.pool()->bp_lru[0].lr_count, primaryBefore);
      EXPECT_EQ(e.p.env.count(17834), 1);
      EXPECT_EQ(e.pub()->shutdownFlag, 2);
      // The owner goes on with its own link, or leaves as the database goes down.
      e.slots[1].uc_qprivLru = ownLink;
      e.post(kGoA);
      const std::vector<int> ends = e.reapAll();
      ASSERT_EQ(ends.size(), 1u);
      EXPECT_TRUE(ends[0] == 0 || ends[0] == 2) << ends[0];
    }
  }
}

// ---- online backup ------------------------------------------------------------------

// The backup's fields and queue as the tests below set them: area 7, range
// 10 to 14, base counter 3, the database's counter 5; block 10 changed
// after the base backup (counter 4), so that an update of it is held.
QP startBackup(Env& e) {
  EXPECT_EQ(bmBackupOnline(e.as(0), 3), 0);
  e.pool()->bp_bkuparea = 7;
  e.p.area->backupPos = 10;
  e.p.area->backupEnd = 14;
  const QP q = e.lock(0, 10, BM_SHARE);
  const uint16_t four = 4;
  std::memcpy(e.buf(q)->bt_pblk + 6, &four, 2);
  e.release(0, q);
  return q;
}

uint16_t incrOf(const uint8_t* block) {
  uint16_t v;
  std::memcpy(&v, block + 6, 2);
  return v;
}

// A held block leaves the backup queue only with the backup's grant on it.
// Another grant on the held buffer (a checkpoint writing it takes one; here
// user 3's) that ends while the backup is taking it from the queue must
// leave it held: freed, it would let the waiting updater change the block
// before the copy, and the backup would copy the change or a buffer that
// no longer holds the block. The backup is made to wait for the buffer's
// latch, which user 3 holds, at the moment the other grant ends; both the
// backup's next buffer and its end take held buffers from the queue.
TEST(SharedBackup, AHeldBufferStaysHeldWhileTheBackupTakesItFromTheQueue) {
  for (const bool ending : {false, true}) {
    SCOPED_TRACE(ending ? "the backup ends" : "the backup's next buffer");
    bmtest::Options o;
    o.masterIncr = 5;
    Env e(kSettings[2], o);  // queueing latches: a latch's waiters show in its queue
    ASSERT_TRUE(e.ready);
    const QP q = startBackup(e);
    bktbl* b = e.buf(q);
    // User 1 updates block 10: held for the backup, it waits.
    e.spawn(1, [&e] {
      uint8_t* block = nullptr;
      const QP x = e.lock(1, 10, BM_EXCL, &block);
      note(e.board, ev(1, kGranted));
      e.board->result[0] = incrOf(block);
      e.release(1, x);
    });
    ASSERT_TRUE(Env::until([&] { return e.queuedOn(q, 1) && e.pool()->bp_bkupq.qu_qhead == q; }));
    ASSERT_EQ(b->bt_state, BT_BACKUP);
    // User 3's grant, taken as a checkpoint's write takes one, under the
    // buffer's latch, which user 3 keeps.
    const int latch = b->bt_latchno;
    latlatch(e.as(3), latch);
    ++b->bt_usecnt;
    bmPushBufferStack(e.as(3), b);
    e.spawn(2, [&e, q, ending] {
      if (ending) {
        bmBackupClear(e.as(2));
        note(e.board, ev(2, kReleased));
        return;
      }
      int32_t area = 0;
      uint8_t* block = nullptr;
      const QP got = bmBackupNext(e.as(2), &area, &block, nullptr);
      e.board->result[1] = got == q;
      e.board->result[2] = got ? e.buf(got)->bt_state : -1;
      e.board->result[3] = block ? incrOf(block) : -1;
      note(e.board, ev(2, kGranted));
      if (got == q && e.buf(got)->bt_state == BT_BACKUP) bmBackupRelease(e.as(2), got);
    });
    ASSERT_TRUE(Env::until([&] { return e.latches()->lt[latch].qhead == e.qpOf(2); }));
    e.release(3, q);  // user 3's grant ends, its latch held again and let go
    latunlatch(e.as(3), latch);
    EXPECT_EQ(e.reapAll(), (std::vector<int>{0, 0}));
    if (ending) {
      // The end wakes the updater before the backup's user can note that
      // it returned: either may note first.
      std::vector<int32_t> log = e.log();
      std::sort(log.begin(), log.end());
      EXPECT_EQ(log, (std::vector<int32_t>{ev(1, kGranted), ev(2, kReleased)}));
    } else {
      EXPECT_EQ(e.log(), (std::vector<int32_t>{ev(2, kGranted), ev(1, kGranted)}));
    }
    if (!ending) {
      EXPECT_EQ(e.board->result[1], 1);
      EXPECT_EQ(e.board->result[2], BT_BACKUP);
      EXPECT_EQ(e.board->result[3], 4);  // the copy is the image from before the update
    }
    EXPECT_EQ(e.board->result[0], 5);  // the updater's block carries the backup's stamp
    EXPECT_EQ(b->bt_state, BT_FREE);
    EXPECT_EQ(b->bt_usecnt, 0);
    EXPECT_EQ(e.pool()->bp_bkupq.qu_count, 0u);
  }
}

// The exclusive and intent grants read the backup's active flag without
// the backup latch, under the buffer's latch, which they hold through the
// grant; the backup's start takes no buffer latch. A start that lands
// between that read and the grant (the seam holds the updater there while
// the parent starts the backup, its area and range set, block 10 one it
// must copy) is ordered after the grant, as a start just after it would
// be: the update goes on unheld, and the backup copies the block once and
// never under way: its lock waits for an exclusive grant's end (refused,
// then a sleep) and shares the block with an intent holder.
Env* seamEnv = nullptr;
void holdUpdaterAtTheSeam(dsmContext*, bktbl* b) {
  if (b->bt_dbkey != bmtest::dbk(10)) return;
  seamEnv->post(kHeldA);
  CHILD_CHECK(seamEnv->wait(kGoA));
}
void noteTheBackupsSleep(dsmContext*, int) {
  seamEnv->post(kHeldB);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST(SharedBackup, AStartBetweenTheUnlatchedTestAndTheGrantComesAfterTheGrant) {
  for (const int request : {BM_EXCL, BM_INTENT}) {
    SCOPED_TRACE(request == BM_EXCL ? "exclusive" : "intent");
    bmtest::Options o;
    o.masterIncr = 5;
    Env e(kSettings[2], o);
    ASSERT_TRUE(e.ready);
    seamEnv = &e;
    // Block 10 changed after the base backup (counter 4): a block a backup
    // with base counter 3 must copy before it is changed.
    const QP q = e.lock(0, 10, BM_SHARE);
    const uint16_t four = 4;
    std::memcpy(e.buf(q)->bt_pblk + 6, &four, 2);
    e.release(0, q);
    e.spawn(1, [&e, request] {
      bmHolderGrantSeam = holdUpdaterAtTheSeam;
      const QP x = e.lock(1, 10, request);
      bmHolderGrantSeam = nullptr;
      note(e.board, ev(1, kGranted));
      CHILD_CHECK(e.wait(kGoB));
      note(e.board, ev(1, kReleased));
      e.release(1, x);
    });
    ASSERT_TRUE(e.wait(kHeldA));
    // The updater holds the buffer's latch; the whole start runs meanwhile.
    ASSERT_EQ(bmBackupOnline(e.as(0), 3), 0);
    e.pool()->bp_bkuparea = 7;
    e.p.area->backupPos = 10;
    e.p.area->backupEnd = 14;
    e.post(kGoA);
    ASSERT_TRUE(Env::until([&] { return e.log() == std::vector<int32_t>{ev(1, kGranted)}; }));
    bktbl* b = e.buf(q);
    EXPECT_EQ(b->bt_state, request == BM_EXCL ? BT_EXCL : BT_INTENT);
    EXPECT_EQ(b->bt_qcuruser, e.qpOf(1));
    EXPECT_EQ(e.pool()->bp_bkupq.qu_count, 0u);
    e.spawn(2, [&e] {
      bmWaits.stealSleep = noteTheBackupsSleep;
      std::vector<int64_t> copied;
      int32_t area = 0;
      uint8_t* block = nullptr;
      while (const QP got = bmBackupNext(e.as(2), &area, &block, nullptr)) {
        if (copied.empty()) note(e.board, ev(2, kGranted));
        copied.push_back(e.buf(got)->bt_dbkey >> bmtest::kRecbits);
        e.board->result[1] = incrOf(block);
        bmBackupRelease(e.as(2), got);
      }
      e.board->result[0] = static_cast<int64_t>(copied.size());
      e.board->result[2] = copied.empty() ? -1 : copied[0];
    });
    if (request == BM_EXCL) {
      // The backup's lock of block 10 is refused while the update holds it.
      ASSERT_TRUE(e.wait(kHeldB));
      EXPECT_EQ(e.log(), std::vector<int32_t>{ev(1, kGranted)});
    } else {
      // An intent holder still shares the block: the backup copies it
      // beside the grant, and the upgrade that a change needs waits for the
      // copy's release.
      ASSERT_TRUE(Env::until([&] { return e.log().size() == 2; }));
    }
    e.post(kGoB);
    EXPECT_EQ(e.reapAll(), (std::vector<int>{0, 0}));
    EXPECT_EQ(e.log(), request == BM_EXCL
                           ? (std::vector<int32_t>{ev(1, kGranted), ev(1, kReleased), ev(2, kGranted)})
                           : (std::vector<int32_t>{ev(1, kGranted), ev(2, kGranted), ev(1, kReleased)}));
    EXPECT_EQ(e.board->result[0], 1);  // block 10 alone (11 to 14 carry counter 0), once
    EXPECT_EQ(e.board->result[2], 10);
    EXPECT_EQ(e.board->result[1], 4);
    EXPECT_EQ(b->bt_state, BT_FREE);
    EXPECT_EQ(b->bt_usecnt, 0);
    bmBackupClear(e.as(2));
    seamEnv = nullptr;
  }
}

// The backup's fields (active, area, base counter) and its queue change and
// are read under the backup latch: while another user holds it, a start or
// an end of the backup waits and changes nothing, and an update of a block
// the backup still has to copy waits before it decides to hold the block.
TEST(SharedBackup, TheBackupsStartEndAndHoldWaitForTheBackupLatch) {
  enum What { kStart, kEnd, kHold };
  for (const What what : {kStart, kEnd, kHold}) {
    SCOPED_TRACE(what == kStart ? "start" : what == kEnd ? "end" : "hold");
    bmtest::Options o;
    o.masterIncr = 5;
    Env e(kSettings[2], o);
    ASSERT_TRUE(e.ready);
    const QP q = what == kStart ? 0 : startBackup(e);
    latlatch(e.as(3), MTL_BFP);
    const int user = what == kHold ? 1 : 2;
    e.spawn(user, [&e, what] {
      if (what == kEnd) bmBackupClear(e.as(2));
      if (what == kStart) CHILD_CHECK(bmBackupOnline(e.as(2), 3) == 0);
      if (what == kHold) e.release(1, e.lock(1, 10, BM_EXCL));
      note(e.board, ev(what == kHold ? 1 : 2, kReleased));
    });
    const bool waited = Env::until([&] { return e.latches()->lt[MTL_BFP].qhead == e.qpOf(user); });
    EXPECT_TRUE(waited);
    EXPECT_TRUE(e.log().empty());
    EXPECT_EQ(e.pool()->bp_bkupactive, what == kStart ? 0 : 1);
    EXPECT_EQ(e.pool()->bp_bkuparea, what == kStart ? 0 : 7);
    if (what == kHold) {
      EXPECT_EQ(e.buf(q)->bt_state, BT_FREE);  // not held yet
      EXPECT_EQ(e.pool()->bp_bkupq.qu_count, 0u);
    }
    latunlatch(e.as(3), MTL_BFP);
    if (what == kHold) {
      // Held now: the backup copies it and lets the update go on.
      ASSERT_TRUE(Env::until([&] { return e.queuedOn(q, 1); }));
      EXPECT_EQ(bmBackupNext(e.as(2), nullptr, nullptr, nullptr), q);
      bmBackupRelease(e.as(2), q);
    }
    EXPECT_EQ(e.reapAll(), (std::vector<int>{0}));
    EXPECT_EQ(e.log(), (std::vector<int32_t>{ev(what == kHold ? 1 : 2, kReleased)}));
    EXPECT_EQ(e.pool()->bp_bkupactive, what == kEnd ? 0 : 1);
    EXPECT_EQ(e.pool()->bp_bkupctr, 3);
  }
}

// A held block the backup was handed ahead of its pass (block 12, while
// the pass stands at 10) and keeps while it asks for the next: when the
// pass reaches it, the lock is refused (the backup holds it) and nothing is
// queued. The block's copy is already the backup's, so the pass goes on
// past it; waiting for it, the backup would wait for itself without end.
// The backup's sleeps are counted: one that sleeps more than a few times
// waits for itself, and its child lets the kept block go and ends (3), so
// that the updater goes on.
int gBackupSleeps = 0;
Env* gBackupEnv = nullptr;
QP gBackupKept = 0;
void countTheBackupsSleep(dsmContext*, int) {
  if (++gBackupSleeps <= 5) return;
  bmBackupRelease(gBackupEnv->as(2), gBackupKept);
  daktest::childExit(3);
}

TEST(SharedBackup, ABlockTheBackupKeepsIsPassedWhenItsPassReachesIt) {
  bmtest::Options o;
  o.masterIncr = 5;
  Env e(kSettings[2], o);
  ASSERT_TRUE(e.ready);
  const QP q10 = startBackup(e);
  const QP q12 = e.lock(0, 12, BM_SHARE);
  const uint16_t four = 4;
  std::memcpy(e.buf(q12)->bt_pblk + 6, &four, 2);
  e.release(0, q12);
  // User 1 updates block 12: held for the backup, it waits.
  e.spawn(1, [&e] {
    const QP x = e.lock(1, 12, BM_EXCL);
    note(e.board, ev(1, kGranted));
    e.release(1, x);
  });
  ASSERT_TRUE(Env::until([&] { return e.queuedOn(q12, 1) && e.pool()->bp_bkupq.qu_qhead == q12; }));
  e.spawn(2, [&e, q12] {
    bmWaits.stealSleep = countTheBackupsSleep;
    int32_t area = 0;
    uint8_t* block = nullptr;
    const QP kept = bmBackupNext(e.as(2), &area, &block, nullptr);
    CHILD_CHECK(kept == q12);
    gBackupEnv = &e;
    gBackupKept = kept;
    std::vector<int64_t> copied;
    for (;;) {
      const QP got = bmBackupNext(e.as(2), &area, &block, nullptr);
      if (!got) break;
      copied.push_back(e.buf(got)->bt_dbkey >> bmtest::kRecbits);
      bmBackupRelease(e.as(2), got);
    }
    e.board->result[0] = gBackupSleeps;
    e.board->result[1] = static_cast<int64_t>(copied.size());
    e.board->result[2] = copied.empty() ? -1 : copied[0];
    e.board->result[3] = e.p.area->backupPos;
    bmBackupRelease(e.as(2), kept);
    note(e.board, ev(2, kReleased));
  });
  EXPECT_EQ(e.reapAll(std::chrono::seconds(20)), (std::vector<int>{0, 0}));
  EXPECT_EQ(e.board->result[0], 0);  // it never slept: nobody else held a block
  EXPECT_EQ(e.board->result[1], 1);  // block 10 in the pass; 12 was copied from the queue
  EXPECT_EQ(e.board->result[2], 10);
  EXPECT_EQ(e.board->result[3], 15);  // the whole range passed
  EXPECT_EQ(e.log(), (std::vector<int32_t>{ev(2, kReleased), ev(1, kGranted)}));
  EXPECT_EQ(e.buf(q12)->bt_state, BT_FREE);
  EXPECT_EQ(e.buf(q10)->bt_state, BT_FREE);
  bmBackupClear(e.as(2));
}

INSTANTIATE_TEST_SUITE_P(Latching, SharedPool, ::testing::ValuesIn(kSettings),
                         [](const ::testing::TestParamInfo<Setting>& i) { return std::string(i.param.name); });

}  // namespace

}  // namespace bmshared_test
