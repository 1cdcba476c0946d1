// The page writer's cycle routines: scan lengths by -pwscan and the number
// of writers, the write-ahead skip in the scan, the page-writer queue's
// minimum, a checkpoint queue whose buffers wait for the log, and the
// pacing that schedules nothing when the cluster is about to close.
#include "bmtest.h"
#include "engine/log/bifixture.h"

using namespace dak;
using bmtest::Pool;

namespace {

void change(Pool& p, int64_t n, uint64_t note) {
  const QP q = p.lock(0, n, BM_EXCL);
  bmMarkModified(p.as(0), q, note);
  p.release(0, q);
}

TEST(PageWriter, ScanVisitsOneMoreThanItsShareAndSplitsItAmongWriters) {
  for (const int writersRunning : {1, 2}) {
    SCOPED_TRACE(writersRunning);
    Pool p(bmtest::Options{.bufNum = 40});
    p.env.pub.pwscan = 10;
    p.env.pub.pwwmax = 100;
    for (int i = 0; i < writersRunning; ++i) bkapwbegin(p.env.ctx);
    change(p, 3, 0);
    QP pos = 0;
    int32_t skips = 0;
    uint64_t written = 0;
    bkApwScan(p.as(0), &pos, &skips, &written);
    EXPECT_EQ(p.pool()->bp_stats.pwScanned, writersRunning == 1 ? 11 : 6);
    // The scan position persists: the next scan goes on from there.
    const QP after = pos;
    change(p, 4, 0);
    bkApwScan(p.as(0), &pos, &skips, &written);
    EXPECT_NE(pos, after);
  }
}

TEST(PageWriter, ScanWritesOnlyWhatTheLogAlreadyHolds) {
  Pool p(bmtest::Options{.bufNum = 8});
  p.env.pub.integ = 1;
  p.env.pub.pwscan = 30;
  p.env.pub.pwwmax = 30;
  ASSERT_FALSE(bifixture::open(p.env, p.master).empty());
  const uint64_t onDisk = bifixture::note(p.env.ctx, 900);
  rlbiflsh(p.env.ctx, int64_t(onDisk));
  const uint64_t inMemory = bifixture::note(p.env.ctx, 900);
  bmtest::forces().clear();
  const int64_t logWrites = rlBiCtl(p.env.ctx)->stats.writes;
  change(p, 3, onDisk);
  change(p, 4, inMemory);
  QP pos = 0;
  int32_t skips = 0;
  uint64_t written = 0;
  bkApwScan(p.as(0), &pos, &skips, &written);
  EXPECT_EQ(written, onDisk);
  EXPECT_FALSE(p.buf(p.resident(3))->bt_flags & BK_CHANGED);
  EXPECT_TRUE(p.buf(p.resident(4))->bt_flags & BK_CHANGED);
  EXPECT_TRUE(bmtest::forces().empty());  // no force for the written one
  EXPECT_EQ(rlBiCtl(p.env.ctx)->stats.writes, logWrites);
  EXPECT_LT(rlgetwritten(p.env.ctx), inMemory);
  EXPECT_EQ(p.pool()->bp_stats.pwScanWrites, 1);
  EXPECT_EQ(p.users[0]->uc_bufStackDepth, 0);
}

TEST(PageWriter, QueueBelowItsMinimumWaitsAndAWorkingCycleDoesNotScan) {
  Pool p(bmtest::Options{.bufNum = 8});
  p.env.pub.pwqmin = 2;
  bkapwbegin(p.env.ctx);
  change(p, 3, 0);
  change(p, 4, 0);
  bmpool* pool = p.pool();
  bktbl* b3 = p.buf(p.resident(3));
  bmDeqLru(p.env.ctx, &pool->bp_lru[0], b3);
  bmEnqueue(p.env.ctx, &pool->bp_pwq, b3);
  uint64_t written = 0;
  EXPECT_EQ(bkApwWritePwq(p.as(0), &written), 0);
  bktbl* b4 = p.buf(p.resident(4));
  bmDeqLru(p.env.ctx, &pool->bp_lru[0], b4);
  bmEnqueue(p.env.ctx, &pool->bp_pwq, b4);
  int32_t last = 0, skips = 0;
  QP pos = 0;
  bkApw(p.as(0), 1000, &last, &pos, &skips, &written);
  EXPECT_EQ(pool->bp_stats.pwQWrites, 2);
  EXPECT_EQ(pool->bp_pwq.qu_count, 0u);
  EXPECT_EQ(pool->bp_stats.pwScanned, 0);  // the queue had work: no scan
  EXPECT_EQ(last, 0);
  // Written buffers come back at the least recently used end.
  EXPECT_NE(b3->bt_qlrunxt, 0u);
  EXPECT_NE(b4->bt_qlrunxt, 0u);
  EXPECT_EQ(pool->bp_modbufs, 0);
}

TEST(PageWriter, CheckpointQueueWaitingForTheLogStopsAfterOneRound) {
  Pool p(bmtest::Options{.bufNum = 8});
  p.env.pub.integ = 1;
  // Buffers enough for the whole cluster: no append writes the log early.
  ASSERT_FALSE(bifixture::open(p.env, p.master, {1024, 16, 20}).empty());
  dsmContext* ctx = p.env.ctx;
  bkapwbegin(ctx);
  const uint64_t first = bifixture::note(ctx);
  for (int64_t n = 3; n <= 6; ++n) change(p, n, first);
  bmFlushx(p.as(0), 2);  // marks the four and queues them
  bmpool* pool = p.pool();
  ASSERT_EQ(pool->bp_ckpq.qu_count, 4u);
  // The checkpoint's force covered nothing the buffers changed since: new
  // changes carry notes the log has not reached.
  bifixture::fillTo(ctx, 0.5);
  const uint64_t later = bifixture::note(ctx);
  for (int64_t n = 3; n <= 6; ++n) change(p, n, later);
  uint64_t written = 0;
  const int scheduled = bkApwWriteCkp(p.as(0), 1000, &written);
  EXPECT_GT(scheduled, 0);
  EXPECT_EQ(pool->bp_stats.pwCkpWrites, 0);
  EXPECT_EQ(pool->bp_ckpq.qu_count, 4u);  // every one went back to the tail
  EXPECT_LT(rlgetwritten(ctx), later);
  // One past the pacing limit schedules the whole queue, and the log is
  // forced for each buffer.
  bifixture::fillTo(ctx, 0.97);
  ASSERT_LE(rlGetClFill(ctx), 0.98);
  EXPECT_EQ(bkApwWriteCkp(p.as(0), 1000, &written), 4);
  EXPECT_EQ(pool->bp_stats.pwCkpWrites, 4);
  EXPECT_EQ(pool->bp_ckpq.qu_count, 0u);
  EXPECT_EQ(pool->bp_ckpmarked, 0);
  EXPECT_EQ(bmtest::forces().back(), int64_t(later));
  EXPECT_GE(rlgetwritten(ctx), later);
  // A cluster about to close schedules nothing.
  for (int64_t n = 3; n <= 6; ++n) change(p, n, bifixture::note(ctx));
  bmFlushx(p.as(0), 2);
  const uint64_t last = bifixture::note(ctx);
  for (int64_t n = 3; n <= 6; ++n) change(p, n, last);
  ASSERT_EQ(pool->bp_ckpq.qu_count, 4u);
  bifixture::fillTo(ctx, 0.985);
  EXPECT_EQ(bkApwScheduleCkp(p.as(0), 1000), 0);
}

// A buffer held exclusively is being changed: its image may be half made
// and its last note not yet counted in it, so the page writer passes it by
// and writes it once it is let go.
TEST(PageWriter, ABufferHeldExclusivelyIsPassedByUntilLetGo) {
  Pool p(bmtest::Options{.bufNum = 8});
  bkapwbegin(p.env.ctx);
  const QP q = p.lock(1, 3, BM_EXCL);
  bmMarkModified(p.as(1), q, 0);
  bktbl* b = p.buf(q);
  uint64_t written = 0;
  EXPECT_EQ(bkApwCleanBuf(p.as(0), p.pool(), b, &written), 0);
  EXPECT_TRUE(b->bt_flags & BK_CHANGED);
  EXPECT_EQ(b->bt_state, BT_EXCL);
  EXPECT_EQ(p.pool()->bp_stats.pwWrites, 0);
  p.release(1, q);
  EXPECT_EQ(bkApwCleanBuf(p.as(0), p.pool(), b, &written), 1);
  EXPECT_FALSE(b->bt_flags & BK_CHANGED);
  EXPECT_EQ(p.pool()->bp_stats.pwWrites, 1);
}

// While the database is quiet (quiet states 2 and 6) writes are suspended:
// the page writer leaves its buffers as they are, rather than wait inside a
// write with the buffer held.
namespace quietwait {
dbshm* pub = nullptr;
int waits = 0;
void wait(int) {
  ++waits;
  if (pub) pub->quietState = 0;  // the quiet ends, so that a waiting write goes on
}
}  // namespace quietwait

TEST(PageWriter, NothingIsWrittenWhileWritesAreSuspended) {
  void (*const keep)(int) = bkWait;
  for (const int32_t quiet : {2, 6}) {
    SCOPED_TRACE(quiet);
    Pool p(bmtest::Options{.bufNum = 8});
    bkapwbegin(p.env.ctx);
    change(p, 3, 0);
    bktbl* b = p.buf(p.resident(3));
    quietwait::pub = &p.env.pub;
    quietwait::waits = 0;
    bkWait = quietwait::wait;
    p.env.pub.quietState = quiet;
    uint64_t written = 0;
    EXPECT_EQ(bkApwCleanBuf(p.as(0), p.pool(), b, &written), 0);
    bkWait = keep;
    quietwait::pub = nullptr;
    EXPECT_EQ(quietwait::waits, 0);
    EXPECT_TRUE(b->bt_flags & BK_CHANGED);
    EXPECT_EQ(p.pool()->bp_stats.pwWrites, 0);
    p.env.pub.quietState = 0;
    EXPECT_EQ(bkApwCleanBuf(p.as(0), p.pool(), b, &written), 1);
  }
}

}  // namespace
