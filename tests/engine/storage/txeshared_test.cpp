// The transaction-end lock across forked processes: its state in the
// database's shared memory (named by the shared block), its queue linked by
// QPs, latch 15 taken around every change, and waiters sleeping on their
// own wait semaphores until a release in another process grants them.
#include <gtest/gtest.h>

#include <algorithm>

#include "bmshared.h"
#include "engine/log/rltxe.h"

using namespace dak;
using bmshared::Env;
using bmshared::note;
using bmshared::Setting;

// Its own namespace: the folder's test files are compiled as one unit.
namespace txeshared_test {

namespace {

const Setting kSettings[] = {{"spinningLatches", 6000, 1}, {"queueingLatches", 0, 1}};

enum { kHeldA, kHeldB, kGoA, kGoB, kGoC };
enum { kGranted = 1, kReleased = 2 };
int32_t ev(int user, int what) { return user * 100 + what; }

class SharedTxe : public ::testing::TestWithParam<Setting> {
 protected:
  // The lock's state rented in the shared pool and named by the shared
  // block, crash protection on (so that the queue rules apply).
  static rlTXEState* makeState(Env& e, int32_t skipLimit) {
    auto* t = static_cast<rlTXEState*>(stRent(e.p.env.ctx, e.shared, sizeof(rlTXEState)));
    if (!t) return nullptr;
    t->skipLimit = skipLimit;
    e.pub()->qtxeState = shmPtoQP(e.p.env.ctx, t);
    e.pub()->integ = 1;
    return t;
  }
};

TEST_P(SharedTxe, CommitWaitsForTheExclusiveHolderOfAnotherProcess) {
  Env e(GetParam(), bmtest::Options{}, false);
  ASSERT_TRUE(e.ready);
  rlTXEState* t = makeState(e, 0);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(rlTXEStateOf(e.as(0)), t);
  e.spawn(1, [&e] {
    rlTXElock(e.as(1), TXE_EXCL, 6);
    note(e.board, ev(1, kGranted));
    e.post(kHeldA);
    CHILD_CHECK(e.wait(kGoA));
    note(e.board, ev(1, kReleased));
    rlTXEunlock(e.as(1));
  });
  ASSERT_TRUE(e.wait(kHeldA));
  e.spawn(2, [&e, t] {
    rlTXElock(e.as(2), TXE_COMMIT, 6);
    note(e.board, ev(2, kGranted));
    e.board->result[0] = t->granted[TXE_COMMIT];
    e.board->result[1] = t->granted[TXE_EXCL];
    rlTXEunlock(e.as(2));
  });
  // The commit sleeps in the queue with its wait code.
  ASSERT_TRUE(Env::until([&] { return t->qhead == e.qpOf(2); }));
  EXPECT_EQ(e.slots[2].uc_wait, 21);
  EXPECT_EQ(t->queued[TXE_COMMIT], 1);
  EXPECT_EQ(t->granted[TXE_EXCL], 1);
  e.post(kGoA);
  EXPECT_EQ(e.reapAll(), std::vector<int>({0, 0}));
  EXPECT_EQ(e.log(), std::vector<int32_t>({ev(1, kGranted), ev(1, kReleased), ev(2, kGranted)}));
  EXPECT_EQ(e.board->result[0], 1);
  EXPECT_EQ(e.board->result[1], 0);
  for (int m = 1; m <= 4; ++m) {
    EXPECT_EQ(t->granted[m], 0) << m;
    EXPECT_EQ(t->queued[m], 0) << m;
  }
  EXPECT_EQ(t->qhead, 0u);
  EXPECT_EQ(t->qtail, 0u);
  // Every lock and unlock took latch 15 once.
  EXPECT_EQ(e.latches()->lt[MTL_TXQ].lockCnt, 4u);
}

// A commit queued behind an update holder; a third process keeps asking for
// share. While the commit waits, a share request not at the head is held
// back once commits are queued and no limit is set, or once the skip counter
// (raised by each share granted past a queued commit, from 0) exceeds the
// limit: so limit + 1 shares pass with a limit, none without. The release
// of the update grants the commit and then the held-back share.
TEST_P(SharedTxe, SkipLimitBoundsSharesPassingAQueuedCommit) {
  for (int32_t limit : {0, 1, 3}) {
    SCOPED_TRACE(limit);
    Env e(GetParam(), bmtest::Options{}, false);
    ASSERT_TRUE(e.ready);
    rlTXEState* t = makeState(e, limit);
    ASSERT_NE(t, nullptr);
    const int passing = limit == 0 ? 0 : limit + 1;
    e.spawn(1, [&e] {
      rlTXElock(e.as(1), TXE_UPDATE, 6);
      e.post(kHeldA);
      CHILD_CHECK(e.wait(kGoA));
      note(e.board, ev(1, kReleased));
      rlTXEunlock(e.as(1));
    });
    ASSERT_TRUE(e.wait(kHeldA));
    e.spawn(2, [&e] {
      rlTXElock(e.as(2), TXE_COMMIT, 6);
      note(e.board, ev(2, kGranted));
      rlTXEunlock(e.as(2));
    });
    ASSERT_TRUE(Env::until([&] { return t->queued[TXE_COMMIT] == 1; }));
    e.spawn(3, [&e, t] {
      for (int i = 0; i < 20; ++i) {
        rlTXElock(e.as(3), TXE_SHARE, 0);
        // Granted while the update is still held: it passed the commit.
        const bool updateGone = __atomic_load_n(&e.board->logLen, __ATOMIC_SEQ_CST) > 0;
        if (updateGone) e.board->result[1] = t->grants[TXE_COMMIT];
        else e.board->result[0]++;
        rlTXEunlock(e.as(3));
        if (updateGone) break;
      }
      note(e.board, ev(3, kGranted));
    });
    // The share request that may not pass sleeps behind the commit.
    ASSERT_TRUE(Env::until([&] { return t->queued[TXE_SHARE] == 1; }));
    EXPECT_EQ(e.slots[3].uc_wait, 19);
    EXPECT_EQ(e.board->result[0], passing);
    EXPECT_EQ(t->qhead, e.qpOf(2));
    EXPECT_EQ(t->qtail, e.qpOf(3));
    e.post(kGoA);
    EXPECT_EQ(e.reapAll(), std::vector<int>({0, 0, 0}));
    // The commit was granted before the share that waited behind it.
    const std::vector<int32_t> seen = e.log();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], ev(1, kReleased));
    EXPECT_EQ(std::vector<int32_t>({std::min(seen[1], seen[2]), std::max(seen[1], seen[2])}),
              std::vector<int32_t>({ev(2, kGranted), ev(3, kGranted)}));
    EXPECT_EQ(e.board->result[1], 1);
    EXPECT_EQ(e.board->result[0], passing);
    EXPECT_EQ(t->qhead, 0u);
  }
}

// A backup that ends (its user leaving, or cleaned up after its death)
// while it holds the notes' latch or the transaction-end lock lets both
// go: every other process would wait for them for ever.
TEST_P(SharedTxe, TheEndOfABackupLetsGoTheNotesLatchAndTheLock) {
  Env e(GetParam(), bmtest::Options{});
  ASSERT_TRUE(e.ready);
  rlTXEState* t = makeState(e, 0);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(bmBackupOnline(e.as(2), 3), 0);
  latlatch(e.as(2), MTL_MTX);
  rlTXElock(e.as(2), TXE_SHARE, 6);
  bmBackupClear(e.as(2));
  EXPECT_EQ(e.pool()->bp_bkupactive, 0);
  EXPECT_EQ(e.slots[2].uc_latchMask & (1u << MTL_MTX), 0u);
  EXPECT_EQ(e.slots[2].uc_txelk, 0);
  EXPECT_EQ(t->granted[TXE_SHARE], 0);
  // Another process takes both at once.
  e.spawn(1, [&e] {
    latlatch(e.as(1), MTL_MTX);
    latunlatch(e.as(1), MTL_MTX);
    rlTXElock(e.as(1), TXE_EXCL, 6);
    rlTXEunlock(e.as(1));
  });
  EXPECT_EQ(e.reapAll(), std::vector<int>({0}));
}

INSTANTIATE_TEST_SUITE_P(Latching, SharedTxe, ::testing::ValuesIn(kSettings),
                         [](const ::testing::TestParamInfo<Setting>& i) { return std::string(i.param.name); });

}  // namespace

}  // namespace txeshared_test
