// Buffer locks: the state x request table over every state, request and the
// no-wait flag (grant, wait with its code, or refuse); waking an upgrader
// (queued ahead of other waiters), the waiters a downgrade wakes and those
// a last release wakes; the buffer stack as a multiset; hash
// lookups across areas; and the fatal consistency checks, each in a forked
// child with its message.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <utility>

#include "bmtest.h"
#include "engine/env/shmseg.h"
#include "support/forked.h"
#include "support/hang.h"

using namespace dak;
using bmtest::Event;
using bmtest::Pool;

// Its own namespace: the folder's test files are compiled as one unit.
namespace bmlock_test {

namespace {

enum class Setup { Free, Share, Intent, ExclSelf, ExclOther, Reading, Backup, ShareWaiter, IntentWaiter };

const char* name(Setup s) {
  static const char* n[] = {"free", "share", "intent", "excl-self", "excl-other",
                            "reading", "backup", "share+waiter", "intent+waiter"};
  return n[static_cast<int>(s)];
}

// One request as the caller words it; 16 is tried on a leaf (level 0) and
// on an upper index block (level 1).
struct Req {
  int action;
  int level;      // index level byte for request 16
  int waitCode;   // the code the table gives a waiter
  int finalFree;  // the state a grant leaves on a free buffer
};
const Req kReqs[] = {
    {BM_EXCL, 0, 10, BT_EXCL},      {BM_SHARE, 0, 9, BT_SHARE},     {BM_BACKUP, 0, 9, BT_SHARE},
    {BM_INTENT, 0, 4, BT_INTENT},   {BM_FORMAT, 0, 9, BT_EXCL},     {BM_IFRESIDENT, 0, 9, BT_EXCL},
    {BM_BYLEVEL, 0, 4, BT_SHARE},   {BM_BYLEVEL, 1, 4, BT_INTENT},  {BM_EXCL_NOMOVE, 0, 10, BT_EXCL},
};

enum Outcome { G, W, R };  // grant, wait, refuse

// The decision table, written out from the rules: rows are the setups, the
// columns follow kReqs (1, 2, 3, 4, 5, 7, 16/leaf, 16/upper, 32).
const std::map<Setup, std::vector<Outcome>> kTable = {
    {Setup::Free,         {G, G, G, G, G, G, G, G, G}},
    {Setup::Share,        {W, G, G, W, W, W, G, W, W}},
    {Setup::Intent,       {W, G, G, W, W, W, W, W, W}},
    {Setup::ExclSelf,     {G, G, G, G, G, G, G, G, G}},
    {Setup::ExclOther,    {W, W, R, W, W, W, W, W, W}},
    {Setup::Reading,      {W, W, W, W, W, W, W, W, W}},
    {Setup::Backup,       {W, W, R, W, W, W, W, W, W}},
    {Setup::ShareWaiter,  {W, W, G, W, W, W, W, W, W}},
    {Setup::IntentWaiter, {W, W, G, W, W, W, W, W, W}},
};

constexpr int64_t kBlock = 5;

// Brings the block in, sets its index level, and puts the buffer in the
// setup's state by the same calls other users would make.
QP prepare(Pool& p, Setup s, int level) {
  const QP q = p.lock(0, kBlock, BM_SHARE);
  bktbl* b = p.buf(q);
  b->bt_pblk[16 + 1] = static_cast<uint8_t>(level);  // byte 1 of the data part
  p.release(0, q);
  auto queueUser2 = [&] {
    bmtest::rec().onWait = nullptr;
    bmblkwait(p.as(2), b, BM_EXCL);  // stays queued: nobody wakes it
    bmtest::rec().events.clear();
  };
  switch (s) {
    case Setup::Free: break;
    case Setup::Share: p.lock(1, kBlock, BM_SHARE); break;
    case Setup::Intent: p.lock(1, kBlock, BM_INTENT); break;
    case Setup::ExclSelf: p.lock(0, kBlock, BM_EXCL); break;
    case Setup::ExclOther: p.lock(1, kBlock, BM_EXCL); break;
    case Setup::Reading:
      b->bt_state = BT_READING;
      ++b->bt_usecnt;
      bmPushBufferStack(p.as(1), b);
      break;
    case Setup::Backup:
      b->bt_state = BT_BACKUP;
      bmEnqueue(p.env.ctx, &p.pool()->bp_bkupq, b);
      break;
    case Setup::ShareWaiter:
      p.lock(1, kBlock, BM_SHARE);
      queueUser2();
      break;
    case Setup::IntentWaiter:
      p.lock(1, kBlock, BM_INTENT);
      queueUser2();
      break;
  }
  return q;
}

// What the sleeping caller waits for goes away: user 1 releases what it
// holds, a backup hold ends, user 2 gives up its wait.
void resolve(Pool& p, bktbl* b, dsmContext* ctx) {
  usrctl* caller = ctx->pusrctl;
  usrctl* u1 = p.users[1];
  while (u1->uc_bufStackDepth > 0) p.release(1, u1->uc_bufStack[u1->uc_bufStackDepth - 1]);
  if (b->bt_state == BT_BACKUP) {
    bmRemoveQ(ctx, &p.pool()->bp_bkupq, b);
    b->bt_state = BT_FREE;
  }
  bmCancelWait(p.as(2));
  ctx->pusrctl = caller;
  bmCancelWait(ctx);
}

TEST(BufferLocks, StateByRequestTable) {
  for (const auto& [setup, row] : kTable) {
    for (size_t r = 0; r < std::size(kReqs); ++r) {
      for (const bool noWait : {false, true}) {
        const Req& req = kReqs[r];
        SCOPED_TRACE(std::string(name(setup)) + " request " + std::to_string(req.action) + " level " +
                     std::to_string(req.level) + (noWait ? " no-wait" : ""));
        Pool p;
        const QP q = prepare(p, setup, req.level);
        bktbl* b = p.buf(q);
        const uint8_t stateBefore = b->bt_state;
        const int32_t useBefore = b->bt_usecnt;
        bmtest::rec().onWait = [&](dsmContext* ctx) { resolve(p, b, ctx); };
        const QP got = p.lock(0, kBlock, req.action | (noWait ? BM_NOWAIT : 0));
        const Outcome want = row[r];
        const auto& ev = bmtest::rec().events;
        if (want == R || (want == W && noWait)) {
          EXPECT_EQ(got, 0u);
          EXPECT_TRUE(ev.empty());
          EXPECT_EQ(b->bt_state, stateBefore);
          EXPECT_EQ(b->bt_usecnt, useBefore);
          EXPECT_EQ(p.users[0]->uc_bufStackDepth, setup == Setup::ExclSelf ? 1 : 0);
          continue;
        }
        ASSERT_EQ(got, q);
        if (want == W) {
          ASSERT_FALSE(ev.empty());
          EXPECT_EQ(ev[0], (Event{'w', 0, req.waitCode}));
          EXPECT_EQ(b->bt_state, req.finalFree);
          EXPECT_EQ(b->bt_usecnt, 1);
        } else {
          EXPECT_TRUE(ev.empty());
          int expected = req.finalFree;
          if (setup == Setup::ExclSelf) expected = BT_EXCL;
          else if (setup == Setup::Intent || setup == Setup::IntentWaiter) expected = BT_INTENT;
          else if (setup == Setup::Share || setup == Setup::ShareWaiter) expected = BT_SHARE;
          EXPECT_EQ(b->bt_state, expected);
          EXPECT_EQ(b->bt_usecnt, useBefore + 1);
        }
        // A grant is one entry on the caller's stack; the holder of an
        // exclusive or intent lock is recorded.
        EXPECT_EQ(p.users[0]->uc_bufStackDepth, setup == Setup::ExclSelf ? 2 : 1);
        if (b->bt_state == BT_EXCL || (b->bt_state == BT_INTENT && want == W)) {
          EXPECT_EQ(b->bt_qcuruser, shmPtoQP(p.env.ctx, p.users[0]));
        }
      }
    }
  }
}

TEST(BufferLocks, RepeatedExclusiveNeedsAsManyReleases) {
  Pool p;
  const QP q = p.lock(0, 3, BM_EXCL);
  ASSERT_EQ(p.lock(0, 3, BM_EXCL), q);
  ASSERT_EQ(p.lock(0, 3, BM_SHARE), q);
  bktbl* b = p.buf(q);
  EXPECT_EQ(b->bt_usecnt, 3);
  p.release(0, q);
  p.release(0, q);
  EXPECT_EQ(b->bt_state, BT_EXCL);
  EXPECT_EQ(p.lock(1, 3, BM_SHARE | BM_NOWAIT), 0u);
  p.release(0, q);
  EXPECT_EQ(b->bt_state, BT_FREE);
  EXPECT_EQ(b->bt_qcuruser, 0u);
  EXPECT_EQ(p.users[0]->uc_bufStackDepth, 0);
}

TEST(BufferLocks, UpgraderIsWokenWhenTheLastShareHolderLeaves) {
  Pool p;
  const QP q = p.lock(0, 4, BM_INTENT);
  p.lock(1, 4, BM_SHARE);
  p.lock(2, 4, BM_SHARE);
  bktbl* b = p.buf(q);
  int waits = 0;
  bmtest::rec().onWait = [&](dsmContext* ctx) {
    usrctl* me = ctx->pusrctl;
    ++waits;
    // The upgrader waits at the head of the queue; the first share holder
    // leaving wakes nobody, the second (use count back to 1) wakes it.
    EXPECT_EQ(b->bt_qfstuser, shmPtoQP(ctx, me));
    p.release(1, q);
    EXPECT_EQ(bmtest::rec().events.size(), 1u);
    p.release(2, q);
    ctx->pusrctl = me;
  };
  bmUpgrade(p.as(0), q);
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(bmtest::rec().events, (std::vector<Event>{{'w', 0, 10}, {'k', 0, 10}}));
  EXPECT_EQ(b->bt_state, BT_EXCL);
  EXPECT_EQ(b->bt_usecnt, 1);
  EXPECT_EQ(b->bt_qfstuser, 0u);
}

TEST(BufferLocks, DowngradeWakesShareAndIntentWaitersButNoExclusiveOne) {
  Pool p;
  const QP q = p.lock(0, 6, BM_EXCL);
  bktbl* b = p.buf(q);
  // Queued in this order: share (user 1), intent (user 2), exclusive (user 3).
  bmblkwait(p.as(1), b, BM_SHARE);
  bmblkwait(p.as(2), b, BM_INTENT);
  bmblkwait(p.as(3), b, BM_EXCL);
  bmtest::rec().events.clear();
  bmDownGrade(p.as(0), q);
  EXPECT_EQ(b->bt_state, BT_INTENT);
  EXPECT_EQ(bmtest::rec().events, (std::vector<Event>{{'k', 1, 9}, {'k', 2, 4}}));
  EXPECT_EQ(b->bt_qfstuser, shmPtoQP(p.env.ctx, p.users[3]));
  EXPECT_EQ(b->bt_qlstuser, b->bt_qfstuser);
  // The last release wakes the exclusive waiter too.
  p.release(0, q);
  EXPECT_EQ(bmtest::rec().events.back(), (Event{'k', 3, 10}));
  EXPECT_EQ(b->bt_qfstuser, 0u);
  EXPECT_EQ(b->bt_qlstuser, 0u);
}

// A last release wakes the queue from its head up to and including the
// first exclusive waiter: what queued behind that one waits on, in order.
TEST(BufferLocks, AReleaseWakesWaitersUpToTheFirstExclusiveOne) {
  struct Case {
    const char* name;
    std::vector<int> queued;  // users 1, 2, 3 in turn
    size_t woken;
  } cases[] = {
      {"exclusive first", {BM_EXCL, BM_SHARE, BM_INTENT}, 1},
      {"share, exclusive, share", {BM_SHARE, BM_EXCL, BM_SHARE}, 2},
      {"no exclusive waiter", {BM_SHARE, BM_INTENT, BM_SHARE}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pool p;
    const QP q = p.lock(0, 6, BM_EXCL);
    bktbl* b = p.buf(q);
    for (size_t i = 0; i < c.queued.size(); ++i) bmblkwait(p.as(int(i) + 1), b, c.queued[i]);
    bmtest::rec().events.clear();
    p.release(0, q);
    std::vector<Event> want;
    for (size_t i = 0; i < c.woken; ++i) want.push_back({'k', int(i) + 1, bmWaitCode(c.queued[i])});
    EXPECT_EQ(bmtest::rec().events, want);
    const QP next = c.woken < c.queued.size() ? shmPtoQP(p.env.ctx, p.users[c.woken + 1]) : 0;
    EXPECT_EQ(b->bt_qfstuser, next);
    EXPECT_EQ(b->bt_qlstuser, next ? shmPtoQP(p.env.ctx, p.users[c.queued.size()]) : 0);
  }
}

// An upgrader queues ahead of waiters already there: the last share holder
// leaving (use count back to 1) finds it first and wakes it, where behind an
// exclusive waiter it would never be woken (that waiter needs the count at
// 0, and the upgrader holds it at 1).
TEST(BufferLocks, AnUpgraderQueuesAheadOfAnExclusiveWaiter) {
  Pool p;
  const QP q = p.lock(0, 4, BM_INTENT);
  p.lock(1, 4, BM_SHARE);
  bktbl* b = p.buf(q);
  bmblkwait(p.as(2), b, BM_EXCL);  // stays queued: nobody wakes it
  bmtest::rec().events.clear();
  int waits = 0;
  bmtest::rec().onWait = [&](dsmContext* ctx) {
    usrctl* me = ctx->pusrctl;
    ++waits;
    EXPECT_EQ(b->bt_qfstuser, shmPtoQP(ctx, me));
    p.release(1, q);
    ctx->pusrctl = me;
  };
  bmUpgrade(p.as(0), q);
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(bmtest::rec().events, (std::vector<Event>{{'w', 0, 10}, {'k', 0, 10}}));
  EXPECT_EQ(b->bt_state, BT_EXCL);
  // The exclusive waiter alone is left queued.
  const QP other = shmPtoQP(p.env.ctx, p.users[2]);
  EXPECT_EQ(b->bt_qfstuser, other);
  EXPECT_EQ(b->bt_qlstuser, other);
  bmtest::rec().onWait = nullptr;
}

// A depth below 0 is one the stack cannot hold, as 32 is: every grant's
// push ends the process with the overflow's message rather than writing
// below the stack (the quick grants in the caller, the whole way's grant of
// a resident block and of one read in, a grant with the data part).
TEST(BufferStack, PushOnANegativeDepthEndsTheProcess) {
  struct Case {
    const char* what;
    int64_t block;
    int action;
    bool withData;
  };
  const Case cases[] = {
      {"share of a resident block", 3, BM_SHARE, false},
      {"exclusive of a resident block", 3, BM_EXCL, false},
      {"intent of a resident block", 3, BM_INTENT, false},
      {"share with the data part", 3, BM_SHARE, true},
      {"share of a block read in", 9, BM_SHARE, false},
      {"exclusive of a block read in", 9, BM_EXCL, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    daktest::ForkedEnd end = daktest::forkChild([&] {
      Pool p;
      p.release(0, p.lock(0, 3, BM_SHARE));  // block 3 resident
      usrctl* u = p.users[1];
      const uint64_t below = u->uc_waitCnt[31];
      u->uc_bufStackDepth = -1;
      p.env.echo = true;
      uint8_t* data = nullptr;
      const QP q = bmLocateBuffer2(p.as(1), p.opt.areaNumber, bmtest::dbk(c.block), c.action, nullptr,
                                   c.withData ? &data : nullptr, nullptr);
      std::printf("granted %d depth %d below %d\n", q != 0, int{u->uc_bufStackDepth},
                  u->uc_waitCnt[31] != below);
    });
    EXPECT_EQ(end.status, 2) << end.out;
    EXPECT_NE(end.out.find("buffer stack overflow"), std::string::npos) << end.out;
    EXPECT_EQ(end.out.find("granted"), std::string::npos) << end.out;
  }
}

TEST(BufferStack, ReleasesInAnyOrderKeepAMultiset) {
  Pool p(bmtest::Options{.bufNum = 40});
  std::multiset<QP> model;
  std::vector<QP> held;
  for (int64_t n = 1; n <= 12; ++n) {
    const QP q = p.lock(0, n % 7 + 1, BM_SHARE);
    held.push_back(q);
    model.insert(q);
  }
  // Release from the middle, the bottom and the top in turn.
  const size_t order[] = {5, 0, 9, 3, 3, 0, 2, 1, 0, 2, 1, 0};
  for (size_t i : order) {
    const QP q = held[i];
    held.erase(held.begin() + static_cast<long>(i));
    model.erase(model.find(q));
    p.release(0, q);
    usrctl* u = p.users[0];
    std::multiset<QP> stack(u->uc_bufStack, u->uc_bufStack + u->uc_bufStackDepth);
    EXPECT_EQ(stack, model);
  }
  EXPECT_EQ(p.users[0]->uc_bufStackDepth, 0);
  // A dead user's grants are all released by bmPopLocks.
  for (int64_t n = 1; n <= 5; ++n) p.lock(1, n, BM_SHARE);
  p.lock(1, 6, BM_INTENT);
  EXPECT_EQ(bmPopLocks(p.as(0), p.users[1]), 6);
  EXPECT_EQ(p.users[1]->uc_bufStackDepth, 0);
  EXPECT_EQ(p.env.pub.shutdownFlag, 0);
  p.lock(1, 7, BM_EXCL);
  EXPECT_EQ(bmPopLocks(p.as(0), p.users[1]), 1);
  EXPECT_EQ(p.env.pub.shutdownFlag, 2);  // an exclusive buffer may hold half a change
}

// A dead user's slot may be half written: a buffer stack whose depth does
// not fit it, or whose entries name no buffer, a buffer more often than its
// grants, or another user's exclusive buffer, is not released as it stands.
// The buffers the pool names the dead user the holder of are released; the
// buffers of the users still running keep their grants; the database goes
// down for crash recovery (the dead user's share grants are on record
// nowhere else). Each case runs in a child: a release that reads past the
// stack cannot take the test down with it.
TEST(BufferStack, DamagedStackOfADeadUserReleasesOnlyWhatThePoolNamesItsOwn) {
  enum Plant { kBothOwn, kOtherExcl, kOtherShareTwice, kNoBuffer, kZero };
  struct Case {
    const char* what;
    int16_t depth;
    Plant plant;
    bool damaged;
  };
  const Case cases[] = {
      {"intact stack", 2, kBothOwn, false},
      {"depth just past the stack", 33, kBothOwn, true},
      {"depth far past the stack", 32767, kBothOwn, true},
      {"negative depth", -2, kBothOwn, true},
      {"an entry naming another user's exclusive buffer", 2, kOtherExcl, true},
      {"another user's share grant named twice", 4, kOtherShareTwice, true},
      {"an entry naming no buffer", 3, kNoBuffer, true},
      {"an entry of 0", 3, kZero, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    daktest::ForkedEnd end = daktest::forkChild([&] {
      Pool p(bmtest::Options{.bufNum = 40});
      // User 1 dies holding block 1 shared and block 2 exclusive; user 2 runs
      // on with block 3 shared and block 4 exclusive.
      const QP own1 = p.lock(1, 1, BM_SHARE), own2 = p.lock(1, 2, BM_EXCL);
      const QP other3 = p.lock(2, 3, BM_SHARE), other4 = p.lock(2, 4, BM_EXCL);
      usrctl* dead = p.users[1];
      CHILD_CHECK(dead->uc_bufStackDepth == 2);
      for (int i = 2; i < 32; ++i) dead->uc_bufStack[i] = other3;
      if (c.plant == kOtherExcl) dead->uc_bufStack[1] = other4;
      if (c.plant == kOtherShareTwice) dead->uc_bufStack[2] = dead->uc_bufStack[3] = other3;
      if (c.plant == kNoBuffer) dead->uc_bufStack[2] = shmPtoQP(p.env.ctx, &p.extra[3]);
      if (c.plant == kZero) dead->uc_bufStack[2] = 0;
      dead->uc_bufStackDepth = c.depth;
      p.env.messages.clear();
      const int released = bmPopLocks(p.as(0), dead);
      CHILD_CHECK(released == (c.damaged ? 1 : 2));
      CHILD_CHECK(p.buf(own2)->bt_usecnt == 0 && p.buf(own2)->bt_state == BT_FREE);
      // The share grant is the dead user's only by its stack's word.
      CHILD_CHECK(p.buf(own1)->bt_usecnt == (c.damaged ? 1 : 0));
      CHILD_CHECK(p.buf(other3)->bt_usecnt == 1 && p.buf(other3)->bt_state == BT_SHARE);
      CHILD_CHECK(p.buf(other4)->bt_usecnt == 1 && p.buf(other4)->bt_state == BT_EXCL);
      CHILD_CHECK(p.buf(other4)->bt_qcuruser == shmPtoQP(p.env.ctx, p.users[2]));
      CHILD_CHECK(dead->uc_bufStackDepth == 0);
      CHILD_CHECK(p.env.pub.shutdownFlag == 2);
      CHILD_CHECK(p.env.count(17802) == (c.damaged ? 1 : 0));
      // The running user releases as before.
      p.release(2, other3);
      p.release(2, other4);
      CHILD_CHECK(p.users[2]->uc_bufStackDepth == 0);
    });
    EXPECT_EQ(end.status, 0) << end.out;
  }
}

// A replication agent counts its grants instead of stacking them; the
// count of one that died may be half written. The clean-up checks it
// against what the pool records, the grants of the buffers it names the
// agent the holder of (every grant of an exclusive buffer, one of an
// intent buffer), releases exactly those, and says a count that does not
// match once (17833), with the database down for crash recovery: a lower
// count, or one out of range, cannot be the agent's, and a higher one
// stands for share grants the pool names no holder of, which stay.
TEST(BufferStack, ADeadReplicationAgentsCountIsCheckedAgainstThePoolsRecord) {
  struct Case {
    const char* what;
    int32_t count;  // planted; 0x7fffffff: as the grants left it
    bool share;     // the agent also holds a share grant of block 1
    bool matches;
  };
  const Case cases[] = {
      {"intact count", 0x7fffffff, false, true},
      {"count of 0", 0, false, false},
      {"negative count", -5, false, false},
      {"count below the pool's record", 1, false, false},
      {"count past the agent's maximum", BM_REPL_MAX + 1, false, false},
      {"a share grant nowhere else on record", 0x7fffffff, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    daktest::ForkedEnd end = daktest::forkChild([&] {
      ::alarm(daktest::kHangMs / 1000);
      Pool p(bmtest::Options{.bufNum = 40});
      // Users 1 to 3 are the slot table, whose stacks show the share grants.
      p.env.pub.qusrctl = shmPtoQP(p.env.ctx, &p.extra[0]);
      p.env.pub.totalUsers = 4;
      usrctl* agent = p.users[1];
      agent->uc_replAgent = 1;
      // The agent dies holding block 2 exclusive twice and block 3 for
      // intent; user 2 runs on with block 3 shared and block 4 exclusive.
      // The agent's intent grant of block 5 ended while user 3 shared it:
      // the buffer still names the agent, whose grant it no longer holds.
      const QP share1 = c.share ? p.lock(1, 1, BM_SHARE) : 0;
      const QP excl2 = p.lock(1, 2, BM_EXCL);
      CHILD_CHECK(p.lock(1, 2, BM_EXCL) == excl2);
      const QP intent3 = p.lock(1, 3, BM_INTENT);
      const QP other3 = p.lock(2, 3, BM_SHARE), other4 = p.lock(2, 4, BM_EXCL);
      const QP stale5 = p.lock(1, 5, BM_INTENT), other5 = p.lock(3, 5, BM_SHARE);
      p.release(1, stale5);
      CHILD_CHECK(p.buf(stale5)->bt_state == BT_INTENT && p.buf(stale5)->bt_qcuruser == shmPtoQP(p.env.ctx, agent));
      CHILD_CHECK(agent->uc_replBufCount == (c.share ? 4 : 3) && agent->uc_bufStackDepth == 0);
      if (c.count != 0x7fffffff) agent->uc_replBufCount = c.count;
      p.env.messages.clear();
      const int released = bmPopLocks(p.as(0), agent);
      CHILD_CHECK(released == 3);
      CHILD_CHECK(p.buf(excl2)->bt_usecnt == 0 && p.buf(excl2)->bt_state == BT_FREE && p.buf(excl2)->bt_qcuruser == 0);
      CHILD_CHECK(p.buf(intent3)->bt_usecnt == 1);  // user 2's share grant stays
      if (c.share) CHILD_CHECK(p.buf(share1)->bt_usecnt == 1);
      CHILD_CHECK(p.buf(other4)->bt_usecnt == 1 && p.buf(other4)->bt_qcuruser == shmPtoQP(p.env.ctx, p.users[2]));
      CHILD_CHECK(p.buf(other5)->bt_usecnt == 1);  // user 3's grant is not the agent's to give back
      CHILD_CHECK(agent->uc_replBufCount == 0);
      CHILD_CHECK(p.env.count(17833) == (c.matches ? 0 : 1));
      CHILD_CHECK(p.env.pub.shutdownFlag == 2);  // an exclusive buffer of a dead user always
      // A second clean-up finds nothing left and nothing more to say.
      CHILD_CHECK(bmPopLocks(p.as(0), agent) == 0 && p.env.count(17833) == (c.matches ? 0 : 1));
      p.release(2, other3);
      p.release(2, other4);
      p.release(3, other5);
      CHILD_CHECK(p.users[2]->uc_bufStackDepth == 0 && p.users[3]->uc_bufStackDepth == 0);
      CHILD_CHECK(p.buf(other5)->bt_state == BT_FREE);
    });
    EXPECT_EQ(end.status, 0) << end.out << " signal " << end.signal;
  }
}

// A dead user's damaged stack leaves the pool's record to decide what is
// released, and a buffer still naming its intent holder is that holder's
// only while its grant is held: an intent holder's release leaves the name
// while share holders remain. The release takes an intent grant only when
// the other users' stacks show one grant fewer than the buffer counts, so
// a running user's share grant is never taken for the dead user's.
TEST(BufferStack, ADamagedStacksReleaseTakesOnlyAnIntentGrantStillHeld) {
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "intent still held" : "intent ended while shared");
    daktest::ForkedEnd end = daktest::forkChild([&] {
      ::alarm(daktest::kHangMs / 1000);
      Pool p(bmtest::Options{.bufNum = 40});
      p.env.pub.qusrctl = shmPtoQP(p.env.ctx, &p.extra[0]);
      p.env.pub.totalUsers = 4;
      usrctl* dead = p.users[1];
      const QP intent = p.lock(1, 5, BM_INTENT);
      const QP share = p.lock(2, 5, BM_SHARE);
      if (!held) p.release(1, intent);
      CHILD_CHECK(p.buf(intent)->bt_qcuruser == shmPtoQP(p.env.ctx, dead) && p.buf(intent)->bt_usecnt == (held ? 2 : 1));
      dead->uc_bufStackDepth = 40;  // damaged: the pool's record decides
      p.env.messages.clear();
      CHILD_CHECK(bmPopLocks(p.as(0), dead) == (held ? 1 : 0));
      CHILD_CHECK(p.env.count(17802) == 1 && p.env.pub.shutdownFlag == 2);
      // User 2's share grant stays, and its release frees the buffer.
      CHILD_CHECK(p.buf(share)->bt_usecnt == 1);
      p.release(2, share);
      CHILD_CHECK(p.buf(share)->bt_usecnt == 0 && p.buf(share)->bt_state == BT_FREE);
      CHILD_CHECK(p.users[2]->uc_bufStackDepth == 0);
    });
    EXPECT_EQ(end.status, 0) << end.out << " signal " << end.signal;
  }
}

TEST(BufferLookup, DbkeysInsideABlockAndTwoAreasWithTheSameDbkey) {
  bmtest::Options o;
  o.hash = 1;  // one chain: both areas' blocks meet on it
  Pool p(o);
  p.makeArea(9, 64);
  uint8_t* blk = nullptr;
  const QP a = bmLocateBuffer2(p.as(0), 7, bmtest::dbk(10) + 17, BM_SHARE, &blk, nullptr, nullptr);
  ASSERT_NE(a, 0u);
  EXPECT_EQ(p.buf(a)->bt_dbkey, bmtest::dbk(10));
  EXPECT_EQ(blk[100], 10);  // the fill byte of block 10 of the file
  const QP b = p.lock(0, 10, BM_SHARE, 9);
  EXPECT_NE(a, b);
  EXPECT_EQ(p.buf(b)->bt_area, 9);
  // Behind the other area's buffer of the same dbkey on the chain, it is
  // found again (request 7 reads nothing when it is not).
  p.release(0, b);
  const QP again = p.lock(1, 10, BM_IFRESIDENT, 9);
  EXPECT_EQ(again, b);
  if (again) p.release(1, again);
  // Request 7 finds resident blocks only and reads nothing.
  EXPECT_EQ(p.lock(0, 11, BM_IFRESIDENT), 0u);
  EXPECT_EQ(p.resident(11), 0u);
  // The chain stays sorted by dbkey.
  p.lock(0, 3, BM_SHARE);
  p.lock(0, 30, BM_SHARE);
  int64_t last = -1;
  for (QP q = p.pool()->hashHeads()[0]; q; q = p.buf(q)->bt_qhash) {
    EXPECT_GE(p.buf(q)->bt_dbkey, last);
    last = p.buf(q)->bt_dbkey;
  }
}

TEST(BufferLookup, FormatRequestGivesAClearedHeaderWithoutReading) {
  Pool p(bmtest::Options{.version = 2});
  int reads = 0;
  static int* counter;
  counter = &reads;
  bkioFunctions.readBuffered = [](dsmContext* c, iotbl* io, bkIoCounters* k, int64_t off, void* buf,
                                  int n, int s) {
    ++*counter;
    return bkioReadBuffered(c, io, k, off, buf, n, s);
  };
  uint8_t* blk = nullptr;
  const QP q = bmLocateBuffer2(p.as(0), 7, bmtest::dbk(20), BM_FORMAT, &blk, nullptr, nullptr);
  ASSERT_NE(q, 0u);
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(bkBlockDbkey(blk, true), bmtest::dbk(20));
  for (int i = 4; i < 16; ++i) EXPECT_EQ(blk[i], 0) << i;
  EXPECT_EQ(p.buf(q)->bt_state, BT_EXCL);
}

// A block about to be formatted gets a buffer zero in every byte, whether
// the buffer never held a block (only its header was written) or held
// another block whose bytes are still there: the pool of ten buffers is full
// of blocks 1..12 (block n's bytes are n past the header) before block 40
// takes one of them as a victim.
TEST(BufferLookup, FormatClearedBlockIsZeroInEveryByteOnABlankOrAReusedBuffer) {
  for (const bool reuse : {false, true}) {
    SCOPED_TRACE(reuse ? "reused" : "blank");
    Pool p(bmtest::Options{.version = 2});
    const uint32_t bytes = 1u << p.opt.shift;
    if (reuse)
      for (int64_t n = 1; n <= 12; ++n) p.release(0, p.lock(0, n, BM_SHARE));
    uint8_t* blk = nullptr;
    const QP q = bmLocateFormatCleared(p.as(0), 7, bmtest::dbk(40), bytes, &blk);
    ASSERT_NE(q, 0u);
    ASSERT_EQ(blk, p.buf(q)->bt_pblk);
    EXPECT_EQ(std::count(blk, blk + bytes, uint8_t{0}), std::ptrdiff_t(bytes));
  }
}

// ---- fatal checks, each in a forked child ----------------------------------------

struct Fatal {
  const char* what;
  std::function<void(Pool&)> run;
  std::string message;  // "MSG n" or the inline text
};

TEST(BufferFatal, EachInconsistencyEndsTheProcessWithItsMessage) {
  const std::vector<Fatal> cases = {
      {"push past the stack's depth",
       [](Pool& p) {
         for (int64_t n = 1; n <= 33; ++n) p.lock(0, n, BM_SHARE);
       },
       "[%Gbuffer stack overflow]"},
      {"release of a buffer another user holds",
       [](Pool& p) {
         p.lock(0, 2, BM_SHARE);
         const QP q = p.lock(1, 3, BM_SHARE);
         p.release(0, q);
       },
       "MSG 3628"},
      {"release of a buffer nobody holds",
       [](Pool& p) {
         const QP q = p.lock(0, 3, BM_SHARE);
         p.release(0, q);
         p.release(0, q);
       },
       "MSG 1051"},
      {"dbkey below block 1", [](Pool& p) { p.lock(0, 0, BM_SHARE); }, "MSG 14684"},
      {"dbkey at the area's end", [](Pool& p) { p.lock(0, 65, BM_SHARE); }, "MSG 14684"},
      // The table has 100 slots and area 7 is the highest in use.
      {"area 0", [](Pool& p) { bmLocateBuffer2(p.as(0), 0, bmtest::dbk(3), BM_SHARE, nullptr, nullptr, nullptr); },
       "MSG 14684"},
      {"an empty slot below the highest area",
       [](Pool& p) { bmLocateBuffer2(p.as(0), 6, bmtest::dbk(3), BM_SHARE, nullptr, nullptr, nullptr); },
       "MSG 14684"},
      {"an area past the table",
       [](Pool& p) { bmLocateBuffer2(p.as(0), 100, bmtest::dbk(3), BM_SHARE, nullptr, nullptr, nullptr); },
       "MSG 14684"},
      {"released block carries another dbkey",
       [](Pool& p) {
         const QP q = p.lock(0, 3, BM_SHARE);
         bkSetBlockDbkey(p.buf(q)->bt_pblk, bmtest::dbk(4), false);
         p.release(0, q);
       },
       "MSG 1124"},
      // A resident block's image changed under its buffer: the lookup's
      // check finds it before anyone is granted the block.
      {"resident block carries another dbkey",
       [](Pool& p) {
         const QP q = p.lock(0, 3, BM_SHARE);
         p.release(0, q);
         bkSetBlockDbkey(p.buf(q)->bt_pblk, bmtest::dbk(4), false);
         p.lock(0, 3, BM_EXCL);
       },
       "MSG 355"},
      {"the steal keeps failing",
       [](Pool& p) {
         p.lock(0, 1, BM_EXCL);
         p.lock(0, 2, BM_EXCL);
         p.lock(0, 3, BM_SHARE);
       },
       "MSG 1040"},
      {"upgrade without intent",
       [](Pool& p) { bmUpgrade(p.as(0), p.lock(0, 3, BM_SHARE)); },
       "MSG 3634"},
      {"downgrade without exclusive",
       [](Pool& p) { bmDownGrade(p.as(0), p.lock(0, 3, BM_SHARE)); },
       "[%GInvalid buffer lock down grade %D %l]"},
      {"change without exclusive",
       [](Pool& p) { bmMarkModified(p.as(0), p.lock(0, 5, BM_SHARE), 1); },
       "MSG 3639"},
      {"find a buffer not held", [](Pool& p) { bmFindBuffer(p.as(0), 7, bmtest::dbk(9)); }, "MSG 3633"},
      {"find with a stack depth past the stack",
       [](Pool& p) {
         p.lock(0, 3, BM_SHARE);
         p.users[0]->uc_bufStackDepth = 40;
         bmFindBuffer(p.as(0), 7, bmtest::dbk(9));
       },
       "MSG 3633"},
  };
  for (const Fatal& f : cases) {
    SCOPED_TRACE(f.what);
    daktest::ForkedEnd end = daktest::forkChild([&] {
      bmtest::Options o;
      o.bufNum = f.message == "MSG 1040" ? 0 : 40;
      Pool p(o);
      p.env.echo = true;
      f.run(p);
      std::printf("SURVIVED\n");
    });
    EXPECT_EQ(end.status, 2) << end.out;
    EXPECT_NE(end.out.find(f.message), std::string::npos) << end.out;
    EXPECT_NE(end.out.find("shutdown 2"), std::string::npos) << end.out;
    EXPECT_EQ(end.out.find("SURVIVED"), std::string::npos);
  }
}

TEST(BufferFatal, DamagedBlockIsReportedWithItsBufferBeforeTheEnd) {
  daktest::ForkedEnd end = daktest::forkChild([] {
    Pool p;
    p.env.echo = true;
    const QP q = p.lock(0, 3, BM_SHARE);
    bkSetBlockDbkey(p.buf(q)->bt_pblk, bmtest::dbk(4), false);
    p.release(0, q);
  });
  // 4232, then where (10560, 10561), the buffer dump, then the fatal 1124
  // with the dbkey found, the buffer's dbkey and the area.
  const size_t m4232 = end.out.find("MSG 4232");
  const size_t where = end.out.find("MSG 10560 |bmReleaseBuffer|7|2|");
  const size_t dump = end.out.find("SYSTEM DEBUG: Database buffer block");
  const size_t fatal = end.out.find("MSG 1124 |128|96|7");
  EXPECT_LT(m4232, where);
  EXPECT_LT(where, dump);
  EXPECT_LT(dump, fatal);
  EXPECT_NE(fatal, std::string::npos) << end.out;
}

TEST(BufferFatal, NoRecoverTakesAnyBlock) {
  Pool p;
  p.env.pub.skipDbkeyCheck = 1;
  const QP q = p.lock(0, 3, BM_SHARE);
  bkSetBlockDbkey(p.buf(q)->bt_pblk, bmtest::dbk(4), false);
  p.release(0, q);
  EXPECT_EQ(p.buf(q)->bt_state, BT_FREE);
  EXPECT_EQ(p.env.pub.shutdownFlag, 0);
}

// Block 3 of the pool's Type II area, damaged on disk after the area was
// made: one byte behind the header changed (its checksum fails), or the
// enciphered bit of its type set with the checksum made again.
void damageBlockThree(Pool& p, bool enciphered) {
  const int32_t bs = 1 << p.opt.shift;
  const int fd = ::open(p.area->extents[0].qpath, O_RDWR);
  std::vector<uint8_t> block(static_cast<size_t>(bs));
  ASSERT_EQ(::pread(fd, block.data(), block.size(), 3 * bs), bs);
  if (enciphered) {
    block[4] |= 0x80;
    bkSetChecksum(block.data(), bs);
  } else {
    block[100] ^= 0x5a;
  }
  ASSERT_EQ(::pwrite(fd, block.data(), block.size(), 3 * bs), bs);
  ::close(fd);
}

TEST(BufferFatal, ABlockTheReadRefusesIsNeverHandedOut) {
  bmtest::Options o;
  o.version = 2;
  for (const bool enciphered : {false, true}) {
    SCOPED_TRACE(enciphered ? "enciphered" : "checksum");
    daktest::ForkedEnd end = daktest::forkChild([&] {
      Pool p(o);
      p.env.echo = true;
      damageBlockThree(p, enciphered);
      const QP q = p.lock(0, 3, BM_SHARE);
      std::printf("HANDED OUT byte %d\n", p.buf(q)->bt_pblk[100]);
    });
    EXPECT_EQ(end.status, 2) << end.out;
    EXPECT_EQ(end.out.find("HANDED OUT"), std::string::npos) << end.out;
    EXPECT_NE(end.out.find(enciphered ? "MSG 17253" : "MSG 17252"), std::string::npos) << end.out;
    EXPECT_NE(end.out.find("MSG 17685 |" + std::to_string(bmtest::dbk(3)) + "|7\n"), std::string::npos)
        << end.out;
    EXPECT_NE(end.out.find("shutdown 2"), std::string::npos) << end.out;
  }

  // Repair and analysis look at the damage: the block comes in as it is.
  Pool p(o);
  damageBlockThree(p, false);
  p.env.db.readBadBlocks = 1;
  const QP q = p.lock(0, 3, BM_SHARE);
  EXPECT_EQ(p.buf(q)->bt_pblk[100], 3 ^ 0x5a);
  EXPECT_EQ(p.env.count(14410), 1);
  p.release(0, q);
  EXPECT_EQ(p.env.pub.shutdownFlag, 0);
}

TEST(BufferFatal, StealRetriesSixTimesThenEnds) {
  // Quiet point: the count starts again, so the waits go on; after the
  // quiet point ends, six one-second waits and the seventh failure is fatal.
  daktest::ForkedEnd end = daktest::forkChild([] {
    bmtest::Options o;
    o.bufNum = 0;
    Pool p(o);
    p.env.echo = true;
    p.lock(0, 1, BM_EXCL);
    p.lock(0, 2, BM_EXCL);
    p.env.pub.quietState = 2;
    bmtest::rec().onSleep = [&](dsmContext*) {
      if (bmtest::rec().sleeps.size() == 10) p.env.pub.quietState = 0;
      std::printf("SLEEP %zu\n", bmtest::rec().sleeps.size());
    };
    p.lock(0, 3, BM_SHARE);
  });
  EXPECT_EQ(end.status, 2);
  EXPECT_NE(end.out.find("SLEEP 16\nMSG 1040"), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find("SLEEP 17"), std::string::npos);
  // With the private-memory flag the first failure ends it.
  end = daktest::forkChild([] {
    bmtest::Options o;
    o.bufNum = 0;
    Pool p(o);
    p.env.echo = true;
    p.env.db.privMemory = 1;
    bmtest::rec().onSleep = [](dsmContext*) { std::printf("SLEEP\n"); };
    p.lock(0, 1, BM_EXCL);
    p.lock(0, 2, BM_EXCL);
    p.lock(0, 3, BM_SHARE);
  });
  EXPECT_EQ(end.status, 2);
  EXPECT_NE(end.out.find("MSG 1040"), std::string::npos);
  EXPECT_EQ(end.out.find("SLEEP"), std::string::npos);
}

}  // namespace

// Share grants of resident blocks and their releases in a random order,
// against a model of each block's holders and of the caller's stack, in a
// Type I and a Type II area, by one caller and two interleaved ones (so
// that a release is sometimes on top of its caller's stack and sometimes
// not, and a block is sometimes held by the other user too). With LRU
// skips most grants leave the buffer where it is on its chain; without,
// every grant moves it.
TEST(BufferLookup, ShareGrantsAndReleasesFollowAModel) {
  using Setting = std::pair<uint16_t, int32_t>;  // area version, LRU skips
  for (const auto& [version, skips] : {Setting{1, 0}, Setting{2, 0}, Setting{1, 3}, Setting{2, 3}}) {
    for (int users : {1, 2}) {
      SCOPED_TRACE("version " + std::to_string(version) + ", users " + std::to_string(users) +
                   ", LRU skips " + std::to_string(skips));
      bmtest::Options o;
      o.bufNum = 20;
      o.version = version;
      Pool p(o);
      p.env.pub.lruSkips = skips;
      constexpr int64_t kBlocks = 12;  // all resident after the first touch
      std::map<int64_t, int> holders;  // block -> grants not released
      std::vector<std::pair<int, int64_t>> held;  // (user, block) per grant
      std::multiset<QP> stack[2];
      uint64_t rng = 0x9e3779b97f4a7c15ULL;
      auto next = [&rng](uint64_t bound) {
        rng ^= rng << 13, rng ^= rng >> 7, rng ^= rng << 17;
        return rng % bound;
      };
      for (int step = 0; step < 600; ++step) {
        const int u = static_cast<int>(next(static_cast<uint64_t>(users)));
        const bool grant = held.size() < 20 && (held.empty() || next(3) != 0);
        if (grant) {
          const int64_t n = static_cast<int64_t>(next(kBlocks)) + 1;
          const int64_t before = p.users[u]->uc_bmShareGrants;
          uint8_t* blk = nullptr;
          uint8_t* data = nullptr;
          int32_t length = 0;
          const bool wantData = next(2) == 0;
          const QP q = bmLocateBuffer2(p.as(u), 7, bmtest::dbk(n), BM_SHARE, &blk,
                                       wantData ? &data : nullptr, wantData ? &length : nullptr);
          ASSERT_NE(q, 0u);
          EXPECT_EQ(p.buf(q)->bt_dbkey, bmtest::dbk(n));
          EXPECT_EQ(blk, p.buf(q)->bt_pblk);
          EXPECT_EQ(blk[200], static_cast<uint8_t>(n));  // the fill byte of block n
          if (wantData) {
            const int32_t hdr = version > 1 ? 64 : 16;
            EXPECT_EQ(data, blk + hdr);
            EXPECT_EQ(length, (1 << o.shift) - hdr);
          }
          EXPECT_EQ(p.users[u]->uc_bmShareGrants, before + 1);
          ++holders[n];
          held.push_back({u, n});
          stack[u].insert(q);
        } else {
          const size_t i = static_cast<size_t>(next(held.size()));
          const auto [hu, n] = held[i];
          held.erase(held.begin() + static_cast<long>(i));
          const QP q = p.resident(n);
          ASSERT_NE(q, 0u);
          p.release(hu, q);
          --holders[n];
          stack[hu].erase(stack[hu].find(q));
        }
        for (int v = 0; v < users; ++v) {
          usrctl* s = p.users[v];
          EXPECT_EQ(std::multiset<QP>(s->uc_bufStack, s->uc_bufStack + s->uc_bufStackDepth), stack[v]);
        }
        for (const auto& [n, count] : holders) {
          const QP q = p.resident(n);
          ASSERT_NE(q, 0u) << "block " << n << " left the pool";
          EXPECT_EQ(p.buf(q)->bt_usecnt, count) << "block " << n;
          EXPECT_EQ(p.buf(q)->bt_state, count ? BT_SHARE : BT_FREE) << "block " << n;
        }
        if (HasFailure()) return;
      }
      EXPECT_EQ(p.env.pub.shutdownFlag, 0);
    }
  }
}

// Every control block starts a cache line, the line a lookup hit reads.
TEST(PoolLayout, ControlBlocksStartACacheLine) {
  Pool p(bmtest::Options{.bufNum = 30});
  int seen = 0;
  for (QP q = p.pool()->bp_qfirst; q; q = p.buf(q)->bt_qnext, ++seen)
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p.buf(q)) % 64, 0u) << "buffer " << p.buf(q)->bt_id;
  EXPECT_EQ(seen, p.pool()->bp_totbufs);
  EXPECT_GT(seen, 0);
}

namespace {

// Everything a grant and a release leave behind, by buffer number (QPs
// differ between pools): each buffer's block, state, counts, flags and
// waiters, the order of both LRU chains, the pool's and each user's grant
// counts, each user's stack, and the waits and wake-ups recorded.
struct PoolState {
  std::vector<std::vector<int64_t>> buffers;
  std::vector<int32_t> lru;
  std::vector<int32_t> lru2;
  std::vector<int64_t> counts;
  std::vector<std::multiset<int32_t>> stacks;
  std::vector<int> events;
  bool operator==(const PoolState&) const = default;
};

void PrintTo(const PoolState& s, std::ostream* os) {
  *os << "\n  buffers (id dbkey area state use locks skip chain holder flags first last waits):";
  for (const auto& b : s.buffers) {
    *os << "\n   ";
    for (int64_t v : b) *os << ' ' << v;
  }
  *os << "\n  LRU:";
  for (int32_t id : s.lru) *os << ' ' << id;
  *os << "\n  LRU 2:";
  for (int32_t id : s.lru2) *os << ' ' << id;
  *os << "\n  events:";
  for (int v : s.events) *os << ' ' << v;
  *os << "\n  counts:";
  for (int64_t v : s.counts) *os << ' ' << v;
  for (const auto& st : s.stacks) {
    *os << "\n  stack:";
    for (int32_t id : st) *os << ' ' << id;
  }
}

PoolState stateOf(Pool& p, int users) {
  PoolState s;
  for (QP q = p.pool()->bp_qfirst; q; q = p.buf(q)->bt_qnext) {
    const bktbl* b = p.buf(q);
    // A user as the user's number (1, 2), 0 for none, -1 for another.
    const auto who = [&](QP user) {
      int64_t n = user ? -1 : 0;
      for (int u = 0; u < users; ++u)
        if (user && user == shmPtoQP(p.as(u), p.users[u])) n = u + 1;
      return n;
    };
    s.buffers.push_back({b->bt_id, b->bt_dbkey, b->bt_area, b->bt_state, b->bt_usecnt, b->bt_lockcnt,
                         b->bt_lruskip, b->bt_pool, who(b->bt_qcuruser), b->bt_flags, who(b->bt_qfstuser),
                         who(b->bt_qlstuser), b->bt_waitcnt});
  }
  for (const int c : {0, 1}) {
    const bmlru& chain = p.pool()->bp_lru[c];
    std::vector<int32_t>& order = c == 0 ? s.lru : s.lru2;
    QP q = chain.lr_qhead;
    for (uint32_t i = 0; q && i < chain.lr_count; ++i, q = p.buf(q)->bt_qlrunxt) order.push_back(p.buf(q)->bt_id);
  }
  const bmstats& st = p.pool()->bp_stats;
  s.counts = {st.shareGrants[0], st.shareGrants[1], st.exclGrants[0], st.exclGrants[1], st.intentGrants,
              st.osReads[0], st.lruSkips};
  for (const Event& ev : bmtest::rec().events) s.events.insert(s.events.end(), {ev.kind, ev.user, ev.code});
  for (int u = 0; u < users; ++u) {
    const usrctl* c = p.users[u];
    s.counts.push_back(c->uc_bmShareGrants);
    s.counts.push_back(c->uc_bmExclGrants);
    s.counts.push_back(c->uc_bmIntentGrants);
    s.counts.push_back(c->uc_replBufCount);
    s.counts.push_back(c->uc_wait);
    s.stacks.emplace_back();
    for (int i = 0; i < c->uc_bufStackDepth; ++i)
      s.stacks.back().insert(c->uc_bufStack[i] ? p.buf(c->uc_bufStack[i])->bt_id : 0);
  }
  return s;
}

// One random run of share grants (some for the data part, some of blocks
// not in the pool) and releases in any order by two users. `quick` false
// turns the quick share lock off (no view of the pool); `wrongGuess` makes
// the lock's first guess of the area's record bits wrong every so often;
// `byLevel` asks half the grants without the data part by level (every
// block of the Type I test area reads as a non-leaf: a share grant).
// With `excl`, some grants of a block nobody holds are exclusive, asked of
// the quick exclusive lock first (which the pool without a view refuses).
// Exclusive grants the quick lock made, over all runs.
int exclQuick = 0;

PoolState shareRun(int32_t skips, uint8_t privMemory, int16_t noLru, bool quick, bool wrongGuess,
                   bool byLevel = false, bool excl = false) {
  bmtest::Options o;
  o.bufNum = 12;
  o.blocks = 30;
  o.noLRU = noLru;
  Pool p(o);
  p.env.pub.lruSkips = skips;
  p.env.db.privMemory = privMemory;
  if (!quick) p.env.db.bmHeads = nullptr;
  uint64_t rng = 0x2545f4914f6cdd1dULL;
  auto next = [&rng](uint64_t bound) {
    rng ^= rng << 13, rng ^= rng >> 7, rng ^= rng << 17;
    return rng % bound;
  };
  std::vector<std::pair<int, QP>> held;
  for (int step = 0; step < 400; ++step) {
    const int u = static_cast<int>(next(2));
    if (held.size() < 10 && (held.empty() || next(3) != 0)) {
      const bool spoil = next(5) == 0;  // drawn on every run, so that the runs stay alike
      if (wrongGuess && spoil) p.env.db.bmRecbitsSeen[7] = 2;
      uint8_t* blk = nullptr;
      uint8_t* data = nullptr;
      const int64_t n = static_cast<int64_t>(next(o.blocks)) + 1;
      const int64_t dbkey = bmtest::dbk(n) + static_cast<int64_t>(next(32));
      const bool withData = next(4) == 0;
      const int action = byLevel && !withData && next(2) == 0 ? BM_BYLEVEL : BM_SHARE;
      const QP there = p.resident(n);
      const bool exclusive = excl && next(3) == 0 && (!there || p.buf(there)->bt_state == BT_FREE);
      // A block held exclusively would make this user wait: not asked.
      if (there && p.buf(there)->bt_state == BT_EXCL) continue;
      QP q = 0;
      if (exclusive) {
        q = bmExclQuick(p.as(u), 7, dbkey, &blk);
        if (q) ++exclQuick;
        else q = bmLocateBuffer2(p.as(u), 7, dbkey, BM_EXCL, &blk, nullptr, nullptr);
      } else {
        q = bmLocateBuffer2(p.as(u), 7, dbkey, action, &blk, withData ? &data : nullptr, nullptr);
      }
      EXPECT_TRUE(q != 0 && blk == p.buf(q)->bt_pblk && blk[200] == static_cast<uint8_t>(n)) << "block " << n;
      held.push_back({u, q});
    } else {
      const size_t i = static_cast<size_t>(next(held.size()));
      p.release(held[i].first, held[i].second);
      held.erase(held.begin() + static_cast<long>(i));
    }
  }
  EXPECT_EQ(p.env.pub.shutdownFlag, 0);
  if (quick) {
    EXPECT_EQ(p.env.db.bmRecbitsSeen[7], bmtest::kRecbits);  // a wrong guess is put right
  }
  return stateOf(p, 2);
}

}  // namespace

// The share lock and release done in the caller leave exactly what the
// whole way leaves: the same buffers, states, counts, LRU order and stacks
// after the same run, with and without LRU skips, under -znolru, with the
// private-memory flag on or off, and when the record-bits guess is wrong.
TEST(BufferLookup, QuickShareLockLeavesWhatTheWholeWayLeaves) {
  struct Case {
    int32_t skips;
    uint8_t privMemory;
    int16_t noLru;
  };
  for (const Case c : {Case{0, 0, 0}, Case{0, 1, 0}, Case{1, 0, 0}, Case{1, 1, 0}, Case{3, 0, 0}, Case{3, 1, 0},
                       Case{50, 1, 0}, Case{3, 0, 1}}) {
    SCOPED_TRACE("skips " + std::to_string(c.skips) + ", private " + std::to_string(c.privMemory) +
                 ", no LRU " + std::to_string(c.noLru));
    const PoolState whole = shareRun(c.skips, c.privMemory, c.noLru, false, false);
    EXPECT_FALSE(whole.lru.empty());
    EXPECT_EQ(shareRun(c.skips, c.privMemory, c.noLru, true, false), whole);
    EXPECT_EQ(shareRun(c.skips, c.privMemory, c.noLru, true, true), whole);
    // Grants by level of non-leaf blocks likewise.
    const PoolState wholeByLevel = shareRun(c.skips, c.privMemory, c.noLru, false, false, true);
    EXPECT_EQ(shareRun(c.skips, c.privMemory, c.noLru, true, false, true), wholeByLevel);
    // Exclusive grants among them, through the quick exclusive lock.
    const int before = exclQuick;
    const PoolState wholeExcl = shareRun(c.skips, c.privMemory, c.noLru, false, false, false, true);
    EXPECT_EQ(exclQuick, before);
    EXPECT_EQ(shareRun(c.skips, c.privMemory, c.noLru, true, false, false, true), wholeExcl);
    EXPECT_EQ(shareRun(c.skips, c.privMemory, c.noLru, true, true, false, true), wholeExcl);
    if (c.noLru == 0) {
      EXPECT_GT(exclQuick, before + 10);  // the quick way did grant
    }
  }
}

// The release done in the caller of an exclusive lock taken once leaves
// what the whole way leaves, after every release: of a block locked once by
// each user, of one locked twice with a share grant on top (only the last
// release frees it), and of a grant that is not on top of its user's stack.
TEST(BufferLookup, QuickExclusiveReleaseLeavesWhatTheWholeWayLeaves) {
  for (const uint8_t privMemory : {uint8_t{0}, uint8_t{1}}) {
    SCOPED_TRACE("private " + std::to_string(privMemory));
    auto run = [privMemory](bool whole) {
      Pool p;
      p.env.db.privMemory = privMemory;
      const QP a = p.lock(0, 3, BM_EXCL), b = p.lock(1, 5, BM_EXCL), c = p.lock(0, 4, BM_EXCL);
      EXPECT_TRUE(a && b && c);
      EXPECT_EQ(p.lock(0, 4, BM_EXCL), c);
      EXPECT_EQ(p.lock(0, 4, BM_SHARE), c);
      std::vector<PoolState> states{stateOf(p, 2)};
      for (const auto& [user, q] : std::vector<std::pair<int, QP>>{{0, c}, {0, c}, {0, a}, {0, c}, {1, b}}) {
        if (whole) bmReleaseRest(p.as(user), q);
        else p.release(user, q);
        states.push_back(stateOf(p, 2));
      }
      EXPECT_EQ(p.buf(a)->bt_state, BT_FREE);
      EXPECT_EQ(p.buf(c)->bt_qcuruser, 0u);
      EXPECT_EQ(p.env.pub.shutdownFlag, 0);
      return states;
    };
    EXPECT_EQ(run(false), run(true));
  }
}

// At the default of no LRU skips, and at the last skip of any countdown, the
// quick share lock grants as well, and moves the buffer to the most recently
// used end of its chain as the whole way would (the run above compares the
// whole pool); by level it grants a
// non-leaf block only. Each case checks that the grant was made there, or
// that nothing was touched.
TEST(BufferLookup, QuickShareLockAtNoSkipsMovesTheBufferLikeTheWholeWay) {
  struct Case {
    const char* what;
    uint16_t version;  // of the test area: in Type II its blocks read as leaves
    std::function<void(Pool&, QP)> setup;
    bool byLevel;
    bool granted;
  };
  const auto none = [](Pool&, QP) {};
  const auto lruOrder = [](Pool& p) {
    std::vector<QP> v;
    const bmlru& chain = p.pool()->bp_lru[0];
    QP q = chain.lr_qhead;
    for (uint32_t i = 0; q && i < chain.lr_count; ++i, q = p.buf(q)->bt_qlrunxt) v.push_back(q);
    return v;
  };
  const Case cases[] = {
      {"inside the chain", 1, none, false, true},
      {"least recently used", 1, [](Pool& p, QP q) { p.pool()->bp_lru[0].lr_qhead = q; }, false, true},
      {"most recently used already", 1,
       [](Pool& p, QP q) { p.pool()->bp_lru[0].lr_qhead = p.buf(q)->bt_qlrunxt; }, false, true},
      {"fixed: never moves", 1, [](Pool& p, QP q) { p.buf(q)->bt_flags |= BT_FIXED; }, false, true},
      {"by level, a non-leaf", 1, none, true, true},
      {"by level, a leaf", 2, none, true, false},
      {"share of a leaf", 2, none, false, true},
      {"on no chain", 1, [](Pool& p, QP q) { p.buf(q)->bt_qlrunxt = 0; }, false, false},
      // The countdown's last skip moves the buffer as well, whatever the setting.
      {"last skip, inside the chain", 1, [](Pool& p, QP q) { p.env.pub.lruSkips = 5, p.buf(q)->bt_lruskip = 1; },
       false, true},
      {"last skip, least recently used", 1,
       [](Pool& p, QP q) { p.env.pub.lruSkips = 5, p.buf(q)->bt_lruskip = 1, p.pool()->bp_lru[0].lr_qhead = q; },
       false, true},
      {"last skip, fixed: never moves", 1,
       [](Pool& p, QP q) { p.env.pub.lruSkips = 5, p.buf(q)->bt_lruskip = 1, p.buf(q)->bt_flags |= BT_FIXED; },
       false, true},
      {"last skip, on no chain", 1,
       [](Pool& p, QP q) { p.env.pub.lruSkips = 5, p.buf(q)->bt_lruskip = 1, p.buf(q)->bt_qlrunxt = 0; }, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bmtest::Options o;
    o.version = c.version;
    Pool p(o);
    ASSERT_EQ(p.env.pub.lruSkips, 0);
    // Blocks 3 to 8 resident, 6 in the middle of the chain.
    for (int64_t n = 3; n <= 8; ++n) p.release(1, p.lock(1, n, BM_SHARE));
    const QP q = p.resident(6);
    ASSERT_NE(q, 0u);
    ASSERT_EQ(p.buf(q)->bt_lruskip, 0);
    c.setup(p, q);
    const std::vector<QP> before = lruOrder(p);
    uint8_t image[sizeof(bktbl)];
    std::memcpy(image, p.buf(q), sizeof image);
    const bktbl old = *p.buf(q);
    const int64_t grants = p.users[0]->uc_bmShareGrants;
    uint8_t* blk = nullptr;
    const QP got = bmShareQuick(p.as(0), 7, bmtest::dbk(6), &blk, c.byLevel);
    if (c.granted) {
      ASSERT_EQ(got, q);
      EXPECT_EQ(blk, old.bt_pblk);
      EXPECT_EQ(p.buf(q)->bt_state, BT_SHARE);
      EXPECT_EQ(p.buf(q)->bt_lockcnt, old.bt_lockcnt + 1);
      EXPECT_EQ(p.buf(q)->bt_lruskip, 0);
      EXPECT_EQ(p.users[0]->uc_bmShareGrants, grants + 1);
      // The chain's order: the buffer last, the others as they were.
      std::vector<QP> want = before;
      if (!(old.bt_flags & BT_FIXED)) {
        want.erase(std::find(want.begin(), want.end(), q));
        want.push_back(q);
      }
      EXPECT_EQ(lruOrder(p), want);
      p.release(0, q);
      EXPECT_EQ(p.buf(q)->bt_state, BT_FREE);
    } else {
      EXPECT_EQ(got, 0u);
      EXPECT_EQ(std::memcmp(p.buf(q), image, sizeof image), 0);
      EXPECT_EQ(lruOrder(p), before);
      EXPECT_EQ(p.users[0]->uc_bmShareGrants, grants);
    }
    p.buf(q)->bt_flags &= static_cast<uint8_t>(~BT_FIXED);
    if (!c.granted) p.buf(q)->bt_qlrunxt = old.bt_qlrunxt;
  }
}

// Two areas whose numbers share a slot of the record-bits guesses, with
// different record bits, asked in turn: each lock gets its own area's block
// (the quick lock takes the other area's guess for a wrong one and leaves
// the request to the whole way), and once the slot holds an area's bits
// the quick lock serves that area again.
TEST(BufferLookup, AreasSharingAGuessSlotEachGetTheirOwnBlock) {
  bmtest::Options o;
  o.bufNum = 20;
  o.blocks = 8;
  o.areaSlots = DB_RECBITS_GUESSES + 16;
  o.hash = 1;  // one chain: a guess too wide would meet another block of the area
  o.build = false;
  Pool p(o);
  constexpr int32_t kOther = 7 + DB_RECBITS_GUESSES;
  constexpr uint16_t kOtherRecbits = 3;
  p.makeArea(kOther, o.blocks, kOtherRecbits);
  ASSERT_EQ(bmbufo(p.env.ctx), 0);
  uint8_t& slot = p.env.db.bmRecbitsSeen[7];
  for (int round = 0; round < 3; ++round) {
    for (int64_t n = 1; n <= o.blocks; ++n) {
      for (const auto& [area, bits] : {std::pair{7, bmtest::kRecbits}, std::pair{kOther, kOtherRecbits}}) {
        SCOPED_TRACE(testing::Message() << "round " << round << ", area " << area << ", block " << n);
        const int64_t dbkey = (n << bits) + 1;  // a row of the block
        uint8_t* blk = nullptr;
        const QP q = bmLocateBuffer2(p.as(0), area, dbkey, BM_SHARE, &blk, nullptr, nullptr);
        ASSERT_NE(q, 0u);
        EXPECT_EQ(p.buf(q)->bt_area, area);
        EXPECT_EQ(p.buf(q)->bt_dbkey, n << bits);
        EXPECT_EQ(bkBlockDbkey(blk, false), n << bits);
        EXPECT_EQ(slot, bits);
        p.release(0, q);
        // The guess now right, the quick lock takes the same block.
        const QP again = bmShareQuick(p.as(0), area, dbkey, &blk);
        EXPECT_EQ(again, q);
        if (again) p.release(0, again);
      }
    }
  }
  EXPECT_EQ(p.users[0]->uc_bufStackDepth, 0);
  EXPECT_EQ(p.env.pub.shutdownFlag, 0);
}

// The quick lock reaches the pool's control through its view of the hash
// heads, which follows the pool: once the pool is freed it takes nothing,
// and after a new pool is built it grants that pool's buffer and counts the
// grant in that pool (the private-memory flag off, so the pool counts).
TEST(BufferLookup, QuickLockFollowsThePoolThroughAFreeAndARebuild) {
  Pool p;
  p.env.db.privMemory = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    bmpool* const pool = p.pool();
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(p.env.db.bmHeads, pool->hashHeads());
    const QP q = p.lock(0, 3, BM_SHARE);  // read in by the whole way
    ASSERT_NE(q, 0u);
    p.release(0, q);
    const int64_t grants = pool->bp_stats.shareGrants[0];
    uint8_t* blk = nullptr;
    const QP quick = bmShareQuick(p.as(0), 7, bmtest::dbk(3), &blk);
    EXPECT_EQ(quick, q);
    EXPECT_EQ(blk, p.buf(q)->bt_pblk);
    EXPECT_EQ(pool->bp_stats.shareGrants[0], grants + 1);
    if (quick) p.release(0, quick);
    bmPoolFree(p.env.ctx);
    EXPECT_EQ(p.env.db.bmHeads, nullptr);
    blk = nullptr;
    EXPECT_EQ(bmShareQuick(p.as(0), 7, bmtest::dbk(3), &blk), 0u);
    EXPECT_EQ(blk, nullptr);
    ASSERT_EQ(bmbufo(p.env.ctx), 0);
  }
  EXPECT_EQ(p.users[0]->uc_bufStackDepth, 0);
}

// The share grant done in the caller takes a free resident buffer that stays
// where it is on its chain, and nothing else: in every other case it
// answers 0 and leaves the pool and the caller as they were.
TEST(BufferLookup, QuickShareLockTakesOnlyTheCommonCase) {
  struct Case {
    const char* what;
    std::function<void(Pool&, QP)> setup;
    int64_t dbkey;  // of the request; the resident block is 6
    bool granted;
  };
  const auto none = [](Pool&, QP) {};
  const Case cases[] = {
      {"free, skips left", none, bmtest::dbk(6), true},
      {"row bits in the dbkey", none, bmtest::dbk(6) + 9, true},
      {"not in the pool", none, bmtest::dbk(40), false},
      // Past 32 bits the bucket may be another chain's: a miss, never block 6.
      {"block number past 32 bits", [](Pool& p, QP) { p.area->endDbkey = INT64_MAX; },
       bmtest::dbk(6 + (int64_t{1} << 32)), false},
      {"negative dbkey", [](Pool& p, QP) { p.area->endDbkey = INT64_MAX; }, -bmtest::dbk(6), false},
      {"beyond the area's end", [](Pool& p, QP) { p.area->endDbkey = bmtest::dbk(6); }, bmtest::dbk(6), false},
      {"record bits guessed wrong", [](Pool& p, QP) { p.env.db.bmRecbitsSeen[7] = 3; }, bmtest::dbk(6), false},
      {"no view of the pool", [](Pool& p, QP) { p.env.db.bmHeads = nullptr; }, bmtest::dbk(6), false},
      {"last skip, on no chain", [](Pool& p, QP q) { p.buf(q)->bt_lruskip = 1, p.buf(q)->bt_qlrunxt = 0; },
       bmtest::dbk(6), false},
      {"on a private chain", [](Pool& p, QP q) { p.buf(q)->bt_qprivusr = 1; }, bmtest::dbk(6), false},
      {"-znolru clock", [](Pool& p, QP) { p.env.pub.noLRU = 1; }, bmtest::dbk(6), false},
      {"held by another user", [](Pool& p, QP) { p.lock(1, 6, BM_SHARE); }, bmtest::dbk(6), false},
      {"caller's stack full", [](Pool& p, QP) { p.users[0]->uc_bufStackDepth = BM_STACK_DEPTH; }, bmtest::dbk(6),
       false},
      {"replication agent", [](Pool& p, QP) { p.users[0]->uc_replAgent = 1; }, bmtest::dbk(6), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pool p;
    p.env.pub.lruSkips = 10;
    const QP q = p.lock(1, 6, BM_SHARE);
    ASSERT_NE(q, 0u);
    p.release(1, q);
    ASSERT_GT(p.buf(q)->bt_lruskip, 1);
    c.setup(p, q);
    uint8_t before[sizeof(bktbl)];
    std::memcpy(before, p.buf(q), sizeof before);
    const bktbl old = *p.buf(q);
    const int16_t depth = p.users[0]->uc_bufStackDepth;
    const int64_t grants = p.users[0]->uc_bmShareGrants;
    uint8_t* blk = nullptr;
    const QP got = bmShareQuick(p.as(0), 7, c.dbkey, &blk);
    if (c.granted) {
      EXPECT_EQ(got, q);
      EXPECT_EQ(blk, old.bt_pblk);
      EXPECT_EQ(p.buf(q)->bt_state, BT_SHARE);
      EXPECT_EQ(p.buf(q)->bt_usecnt, old.bt_usecnt + 1);
      EXPECT_EQ(p.buf(q)->bt_lockcnt, old.bt_lockcnt + 1);
      EXPECT_EQ(p.buf(q)->bt_lruskip, old.bt_lruskip - 1);
      EXPECT_EQ(p.users[0]->uc_bufStackDepth, depth + 1);
      EXPECT_EQ(p.users[0]->uc_bufStack[depth], q);
      EXPECT_EQ(p.users[0]->uc_bmShareGrants, grants + 1);
      p.release(0, q);
      EXPECT_EQ(p.buf(q)->bt_state, BT_FREE);
      EXPECT_EQ(p.users[0]->uc_bufStackDepth, depth);
    } else {
      EXPECT_EQ(got, 0u);
      EXPECT_EQ(blk, nullptr);
      EXPECT_EQ(std::memcmp(p.buf(q), before, sizeof before), 0);
      EXPECT_EQ(p.users[0]->uc_bufStackDepth, depth);
      EXPECT_EQ(p.users[0]->uc_bmShareGrants, grants);
    }
    p.users[0]->uc_bufStackDepth = 0;
    p.users[0]->uc_replAgent = 0;
    p.buf(q)->bt_qlrunxt = old.bt_qlrunxt;
  }
}

// The inline exclusive lock adds the whole way's own checks to the share
// lock's: nothing while an online backup runs (the backup must copy a
// block before it changes), and only a block whose header carries its own
// dbkey unless those checks are off. A grant names the caller the holder.
TEST(BufferLookup, QuickExclusiveLockKeepsTheWholeWaysChecks) {
  struct Case {
    const char* what;
    std::function<void(Pool&, QP)> setup;
    bool granted;
  };
  const auto otherDbkey = [](Pool& p, QP q) {
    const int32_t other = int32_t(bmtest::dbk(7));
    std::memcpy(p.buf(q)->bt_pblk, &other, 4);
  };
  const Case cases[] = {
      {"free and resident", [](Pool&, QP) {}, true},
      {"online backup running", [](Pool& p, QP) { p.pool()->bp_bkupactive = 1; }, false},
      {"another block's dbkey in the header", otherDbkey, false},
      {"dbkey checks off", [&](Pool& p, QP q) { otherDbkey(p, q), p.env.pub.skipDbkeyCheck = 1; }, true},
      {"held by another user", [](Pool& p, QP) { p.lock(1, 6, BM_SHARE); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pool p;
    p.env.pub.lruSkips = 10;
    const QP q = p.lock(1, 6, BM_SHARE);
    ASSERT_NE(q, 0u);
    p.release(1, q);
    c.setup(p, q);
    uint8_t before[sizeof(bktbl)];
    std::memcpy(before, p.buf(q), sizeof before);
    const int64_t grants = p.users[0]->uc_bmExclGrants;
    uint8_t* blk = nullptr;
    const QP got = bmExclQuick(p.as(0), 7, bmtest::dbk(6), &blk);
    if (c.granted) {
      EXPECT_EQ(got, q);
      EXPECT_EQ(p.buf(q)->bt_state, BT_EXCL);
      EXPECT_EQ(p.buf(q)->bt_qcuruser, shmPtoQP(p.as(0), p.users[0]));
      EXPECT_EQ(p.users[0]->uc_bmExclGrants, grants + 1);
      p.release(0, q);
      EXPECT_EQ(p.buf(q)->bt_state, BT_FREE);
    } else {
      EXPECT_EQ(got, 0u);
      EXPECT_EQ(blk, nullptr);
      EXPECT_EQ(std::memcmp(p.buf(q), before, sizeof before), 0);
      EXPECT_EQ(p.users[0]->uc_bmExclGrants, grants);
    }
  }
}

// The intent grant done in the caller (a leaf asked by level, a non-leaf
// asked by level, a plain intent request) against the whole way from the
// same start: the answer, every buffer's control block, both LRU chains,
// the counts, the stacks and the waits and wake-ups after the grant, after
// an upgrade and after the release must be those the whole way leaves. A
// case the quick lock leaves must find it answering 0 with nothing touched;
// where the whole way can be asked without aborting, it then finishes the
// request and the two are compared as well.
TEST(BufferLookup, QuickIntentLockLeavesWhatTheWholeWayLeaves) {
  struct Case {
    const char* what;
    bmtest::Options o;  // version 2: the test blocks read as leaves
    int action;
    int32_t skips;
    std::function<void(Pool&, QP)> setup;
    bool quick;      // the quick lock grants
    bool wholeRuns;  // the whole way can be asked (else it aborts the caller)
  };
  const auto none = [](Pool&, QP) {};
  const auto otherDbkey = [](Pool& p, QP q) {
    const int32_t other = int32_t(bmtest::dbk(7));
    std::memcpy(p.buf(q)->bt_pblk, &other, 4);
  };
  const bmtest::Options t1{}, t2{.version = 2};
  const Case cases[] = {
      {"by level, a leaf", t2, BM_BYLEVEL, 0, none, true, true},
      {"by level, a non-leaf (share)", t1, BM_BYLEVEL, 0, none, true, true},
      {"intent", t1, BM_INTENT, 0, none, true, true},
      {"intent of a Type II block", t2, BM_INTENT, 0, none, true, true},
      {"by level, a leaf, skips left", t2, BM_BYLEVEL, 10, none, true, true},
      {"by level, a leaf, the last skip", t2, BM_BYLEVEL, 5, [](Pool& p, QP q) { p.buf(q)->bt_lruskip = 1; },
       true, true},
      {"by level, a leaf at the least recently used end", t2, BM_BYLEVEL, 0,
       [](Pool& p, QP q) { p.pool()->bp_lru[0].lr_qhead = q; }, true, true},
      {"by level, a leaf most recently used already", t2, BM_BYLEVEL, 0,
       [](Pool& p, QP q) { p.pool()->bp_lru[0].lr_qhead = p.buf(q)->bt_qlrunxt; }, true, true},
      {"by level, a fixed leaf", t2, BM_BYLEVEL, 0, [](Pool& p, QP q) { p.buf(q)->bt_flags |= BT_FIXED; }, true,
       true},
      {"by level, a free leaf with a waiter", t2, BM_BYLEVEL, 0,
       [](Pool& p, QP q) {
         bmblkwait(p.as(2), p.buf(q), BM_EXCL);
         bmtest::rec().events.clear();
       },
       true, true},
      {"dbkey checks off, another block's dbkey", t1, BM_INTENT, 0,
       [&](Pool& p, QP q) { otherDbkey(p, q), p.env.pub.skipDbkeyCheck = 1; }, true, true},
      {"private memory flag", t2, BM_BYLEVEL, 0, [](Pool& p, QP) { p.env.db.privMemory = 1; }, true, true},
      {"alternate chain, its order not yet applied", {.buf2Num = 4, .altPool = 1}, BM_INTENT, 0, none, true,
       true},
      {"alternate chain, its order applied", {.buf2Num = 4, .altPool = 1}, BM_INTENT, 0,
       [](Pool& p, QP) { p.pool()->bp_altestablished = 1; }, true, true},
      // Left to the whole way.
      {"by level, a leaf share-held by another user", t2, BM_BYLEVEL, 0,
       [](Pool& p, QP) { p.lock(1, 6, BM_SHARE); }, false, true},
      {"by level, a non-leaf share-held by another user", t1, BM_BYLEVEL, 0,
       [](Pool& p, QP) { p.lock(1, 6, BM_SHARE); }, false, true},
      {"by level, a leaf intent-held by another user", t2, BM_BYLEVEL, 0,
       [](Pool& p, QP) { p.lock(1, 6, BM_INTENT); }, false, true},
      {"intent, intent-held by another user", t1, BM_INTENT, 0, [](Pool& p, QP) { p.lock(1, 6, BM_INTENT); },
       false, true},
      {"by level, a leaf being read", t2, BM_BYLEVEL, 0, [](Pool& p, QP q) { p.buf(q)->bt_state = BT_READING; },
       false, true},
      {"online backup running", t2, BM_BYLEVEL, 0, [](Pool& p, QP) { p.pool()->bp_bkupactive = 1; }, false,
       true},
      {"intent, online backup running", t1, BM_INTENT, 0, [](Pool& p, QP) { p.pool()->bp_bkupactive = 1; },
       false, true},
      {"-znolru clock", {.noLRU = 1, .version = 2}, BM_BYLEVEL, 0, none, false, true},
      {"replication agent", t2, BM_BYLEVEL, 0, [](Pool& p, QP) { p.users[0]->uc_replAgent = 1; }, false, true},
      {"by level, a leaf on no chain at the last skip", t2, BM_BYLEVEL, 5,
       [](Pool& p, QP q) { p.buf(q)->bt_lruskip = 1, p.buf(q)->bt_qlrunxt = 0; }, false, false},
      {"another block's dbkey in the header", t2, BM_BYLEVEL, 0, otherDbkey, false, false},
      {"caller's stack full", t2, BM_BYLEVEL, 0,
       [](Pool& p, QP) { p.users[0]->uc_bufStackDepth = BM_STACK_DEPTH; }, false, false},
      {"on a private chain", t2, BM_BYLEVEL, 0, [](Pool& p, QP q) { p.buf(q)->bt_qprivusr = 1; }, false, false},
  };
  struct Run {
    int32_t granted = -1;  // the buffer's number, 0 for none
    std::vector<PoolState> states;
  };
  for (const Case& c : cases) {
    for (const bool upgrade : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (upgrade ? ", upgraded" : ""));
      auto run = [&](bool quick) {
        Run r;
        Pool p(c.o);
        p.env.pub.lruSkips = c.skips;
        // Blocks 3 to 8 resident, 6 inside the chain.
        for (int64_t n = 3; n <= 8; ++n) p.release(1, p.lock(1, n, BM_SHARE));
        const QP q = p.resident(6);
        EXPECT_NE(q, 0u);
        if (!q) return r;
        c.setup(p, q);
        const PoolState start = stateOf(p, 3);
        uint8_t image[sizeof(bktbl)];
        std::memcpy(image, p.buf(q), sizeof image);
        uint8_t self[sizeof(usrctl)];
        std::memcpy(self, p.users[0], sizeof self);
        uint8_t* blk = nullptr;
        QP got = 0;
        if (quick) {
          got = c.action == BM_BYLEVEL ? bmLevelQuick(p.as(0), 7, bmtest::dbk(6), &blk)
                                       : bmIntentQuick(p.as(0), 7, bmtest::dbk(6), &blk);
          EXPECT_EQ(got != 0, c.quick);
          if (!got) {
            EXPECT_EQ(blk, nullptr);
            EXPECT_EQ(std::memcmp(p.buf(q), image, sizeof image), 0);
            EXPECT_EQ(std::memcmp(p.users[0], self, sizeof self), 0);
            EXPECT_EQ(stateOf(p, 3), start);
          }
        }
        if (!c.wholeRuns) {
          p.users[0]->uc_bufStackDepth = 0;
          p.buf(q)->bt_qprivusr = 0;
          p.buf(q)->bt_qlrunxt = reinterpret_cast<const bktbl*>(image)->bt_qlrunxt;
          return r;
        }
        if (!got) got = bmLocateRest(p.as(0), 7, bmtest::dbk(6), c.action | BM_NOWAIT, &blk, nullptr, nullptr);
        r.granted = got ? p.buf(got)->bt_id : 0;
        if (got) {
          EXPECT_EQ(blk, p.buf(got)->bt_pblk);
        }
        r.states.push_back(stateOf(p, 3));
        if (got) {
          if (upgrade && p.buf(got)->bt_state == BT_INTENT) {
            bmUpgrade(p.as(0), got);
            r.states.push_back(stateOf(p, 3));
          }
          p.release(0, got);
          r.states.push_back(stateOf(p, 3));
        }
        p.users[0]->uc_replAgent = 0;
        EXPECT_EQ(p.env.pub.shutdownFlag, 0);
        return r;
      };
      const Run quick = run(true);
      if (!c.wholeRuns) continue;
      const Run whole = run(false);
      EXPECT_EQ(quick.granted, whole.granted);
      ASSERT_EQ(quick.states.size(), whole.states.size());
      for (size_t i = 0; i < whole.states.size(); ++i) EXPECT_EQ(quick.states[i], whole.states[i]) << "step " << i;
      if (c.quick) {
        EXPECT_GT(whole.granted, 0);  // a grant the whole way makes as well
      }
    }
  }
}

// A user that asks for a block while another reads it in waits on the
// buffer (state 4). The read's end wakes it, since the reader's own grant
// may be one it can share; left asleep until the reader lets the block go,
// it could wait on a reader that waits on it.
namespace readwait {
Pool* pool = nullptr;
int64_t block = 0;
bool queued = false;
int read(dsmContext* ctx, iotbl* io, bkIoCounters* c, int64_t off, void* buf, int n, int shift) {
  const QP q = !queued && pool ? pool->resident(block) : 0;
  if (q && pool->buf(q)->bt_state == BT_READING) {
    queued = true;
    // User 1 takes the pool's one context for its wait; the reader gets it back.
    usrctl* self = ctx->pusrctl;
    bmblkwait(pool->as(1), pool->buf(q), BM_SHARE);
    ctx->pusrctl = self;
  }
  return bkioReadBuffered(ctx, io, c, off, buf, n, shift);
}
}  // namespace readwait

TEST(BufferLocks, AWaiterQueuedDuringTheReadIsWokenWhenTheReadEnds) {
  bkioFunctions.readBuffered = readwait::read;
  Pool p;
  readwait::pool = &p;
  readwait::block = 9;
  readwait::queued = false;
  const QP q = p.lock(0, 9, BM_SHARE);
  readwait::pool = nullptr;
  ASSERT_NE(q, 0u);
  ASSERT_TRUE(readwait::queued) << "the read did not go through the I/O table's slot";
  // Woken before the reader lets the block go.
  EXPECT_EQ(bmtest::rec().events, (std::vector<Event>{{'w', 1, BM_WAIT_SHARE}, {'k', 1, BM_WAIT_SHARE}}));
  EXPECT_EQ(p.buf(q)->bt_qfstuser, 0u);
  p.release(0, q);
  bkioFunctionsReset();
}

}  // namespace bmlock_test
