// The page writer's cycle routines: scan lengths by -pwscan and the number
// of writers, the write-ahead skip in the scan, the page-writer queue's
// minimum, a checkpoint queue whose buffers wait for the log, and the
// pacing that schedules nothing when the cluster is about to close.
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>

#include "bmtest.h"
#include "engine/log/bifixture.h"
#include "support/forked.h"
#include "support/hang.h"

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

// A queue of the pool is changed under its latch; a user that died inside
// such a change can leave the head on no queue, or without its back link
// to the tail. The page writer's drain and every enqueue check the head: a
// damaged queue is said once (17835) and emptied, every buffer's link to
// it cleared (an enqueue then starts it again with its buffer), and the
// database goes down for crash recovery; nothing loops on the head or
// follows a link of 0.
TEST(PageWriter, ADamagedQueueHeadIsEmptiedNotFollowed) {
  enum Plant { kHeadOnNoQueue, kHeadWithoutTail, kTailNotBackToHead };
  for (const Plant plant : {kHeadOnNoQueue, kHeadWithoutTail, kTailNotBackToHead}) {
    SCOPED_TRACE(int{plant});
    daktest::ForkedEnd end = daktest::forkChild([&] {
      ::alarm(daktest::kHangMs / 1000);
      Pool p(bmtest::Options{.bufNum = 40});
      p.env.pub.pwqmin = 1;
      bmque* pwq = &p.pool()->bp_pwq;
      const int n = pwq->qu_num;
      // Unchanged blocks: the drain takes them off and writes nothing (a
      // write once the database is down would end the child).
      for (int64_t blk = 3; blk <= 5; ++blk) p.release(0, p.lock(0, blk, BM_SHARE));
      bktbl* b3 = p.buf(p.resident(3));
      bktbl* b4 = p.buf(p.resident(4));
      bmEnqueue(p.env.ctx, pwq, b3);
      bmEnqueue(p.env.ctx, pwq, b4);
      CHILD_CHECK(pwq->qu_count == 2 && pwq->qu_qhead == b3->qself);
      if (plant == kHeadOnNoQueue) b3->bt_qlink[n][0] = b3->bt_qlink[n][1] = 0;
      if (plant == kHeadWithoutTail) b3->bt_qlink[n][1] = 0;
      if (plant == kTailNotBackToHead) b4->bt_qlink[n][0] = b4->qself;
      p.env.messages.clear();
      if (plant == kHeadOnNoQueue) {
        uint64_t written = ~uint64_t{0};
        CHILD_CHECK(bkApwWritePwq(p.as(0), &written) == 2);
        CHILD_CHECK(pwq->qu_qhead == 0 && pwq->qu_count == 0);
      } else {
        bktbl* b5 = p.buf(p.resident(5));
        bmEnqueue(p.env.ctx, pwq, b5);
        CHILD_CHECK(pwq->qu_qhead == b5->qself && pwq->qu_count == 1);
        CHILD_CHECK(b5->bt_qlink[n][0] == b5->qself && b5->bt_qlink[n][1] == b5->qself);
      }
      CHILD_CHECK(b4->bt_qlink[n][0] == 0 && b4->bt_qlink[n][1] == 0);
      CHILD_CHECK(p.env.count(17835) == 1 && p.env.pub.shutdownFlag == 2);
      // The queue works on: a buffer put on it again is on it once.
      bmEnqueue(p.env.ctx, pwq, b4);
      CHILD_CHECK(b4->bt_qlink[n][0] != 0 && p.env.count(17835) == 1);
    });
    EXPECT_EQ(end.status, 0) << end.out << " signal " << end.signal;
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

// ---- a plan of changes, reads, checkpoints and page-writer cycles ---------------------

// What every write of a data block finds: the log's durable note counter
// then, against the block's latest note in the model.
struct DataWrite {
  int64_t block;
  uint64_t durable;
  uint64_t note;
};
std::vector<DataWrite>* gDataWrites;
const std::map<int64_t, uint64_t>* gLatestNote;
int recordDataWrite(dsmContext* c, iotbl* io, bkIoCounters* k, int64_t off, void* buf, int n, int s) {
  if (gDataWrites && std::string(io->path).ends_with("area7.d")) {
    int32_t small;
    std::memcpy(&small, buf, 4);
    const int64_t block = small >> bmtest::kRecbits;
    const auto it = gLatestNote->find(block);
    gDataWrites->push_back({block, rlgetwritten(c), it == gLatestNote->end() ? 0 : it->second});
  }
  return bkioWriteBuffered(c, io, k, off, buf, n, s);
}

// The pool's counts and lists against a walk of its buffers.
std::string poolFault(Pool& p) {
  dsmContext* ctx = p.env.ctx;
  bmpool* pool = p.pool();
  int64_t changed = 0, marked = 0;
  std::set<QP> markedSet, onChains;
  for (QP q = pool->bp_qfirst; q; q = p.buf(q)->bt_qnext) {
    const bktbl* b = p.buf(q);
    if (b->bt_flags & BK_CHANGED) ++changed;
    if (b->bt_flags & BT_CHKPT) {
      ++marked;
      markedSet.insert(q);
      if (!(b->bt_flags & BK_CHANGED)) return "a marked buffer is clean";
    }
    if (b->bt_flags & BT_WRITING) return "a buffer is left being written";
    if (b->bt_state != BT_FREE || b->bt_usecnt != 0) return "a buffer is left held";
  }
  if (changed != pool->bp_modbufs)
    return "changed " + std::to_string(changed) + " counted " + std::to_string(pool->bp_modbufs);
  if (marked != pool->bp_ckpmarked)
    return "marked " + std::to_string(marked) + " counted " + std::to_string(pool->bp_ckpmarked);
  // The queues: circular, their counts true; the checkpoint queue holds
  // exactly the marked buffers (page writers run from the start).
  const auto walkQueue = [&](const bmque& queue, std::set<QP>* members) -> std::string {
    const int n = queue.qu_num;
    uint32_t count = 0;
    for (QP q = queue.qu_qhead; q;) {
      const bktbl* b = p.buf(q);
      if (p.buf(b->bt_qlink[n][0])->bt_qlink[n][1] != q) return "queue links disagree";
      if (!members->insert(q).second) return "a buffer twice on a queue";
      ++count;
      q = b->bt_qlink[n][0];
      if (q == queue.qu_qhead) break;
      if (count > uint32_t(pool->bp_totbufs)) return "a queue loops";
    }
    return count == queue.qu_count ? "" : "a queue's count is not its length";
  };
  std::set<QP> queued, onPwq;
  if (std::string f = walkQueue(pool->bp_ckpq, &queued); !f.empty()) return "checkpoint " + f;
  if (queued != markedSet) return "the checkpoint queue is not the marked buffers";
  if (std::string f = walkQueue(pool->bp_pwq, &onPwq); !f.empty()) return "page-writer " + f;
  // The chains: circular both ways, their counts true; every buffer but the
  // fixed ones on one of them or waiting on the page-writer queue.
  for (const bmlru& chain : pool->bp_lru) {
    uint32_t count = 0;
    for (QP q = chain.lr_qhead; q;) {
      const bktbl* b = p.buf(q);
      if (p.buf(b->bt_qlrunxt)->bt_qlruprv != q) return "chain links disagree";
      if (!onChains.insert(q).second) return "a buffer twice on the chains";
      ++count;
      q = b->bt_qlrunxt;
      if (q == chain.lr_qhead) break;
      if (count > uint32_t(pool->bp_totbufs)) return "a chain loops";
    }
    if (count != chain.lr_count) return "a chain's count is not its length";
  }
  for (QP q = pool->bp_qfirst; q; q = p.buf(q)->bt_qnext) {
    if (p.buf(q)->bt_flags & BT_FIXED) continue;
    if (!onChains.count(q) && !onPwq.count(q)) return "a buffer on no chain and no queue";
  }
  (void)ctx;
  return "";
}

// Seeded plans over more blocks than buffers and a chain long enough for
// the LRU search to hand changed buffers to the page writers: changes
// (each with its notes in the log, most still in its buffers), reads that
// steal victims, page-writer cycles, checkpoints that mark and that write
// all, single writes and object flushes. After every step the pool's
// counts and lists agree with a walk of it; every data-block write found
// the log durable up to the block's latest note; and at the end the file
// holds every block as the model of its changes says.
TEST(PageWriter, APlanOfChangesCheckpointsAndCyclesKeepsTheLogAheadAndTheCountsTrue) {
  int64_t victimWrites = 0;
  for (const uint32_t seed : {3u, 17u, 29u}) {
    SCOPED_TRACE(seed);
    std::vector<DataWrite> writes;
    std::map<int64_t, uint64_t> latest;
    gDataWrites = &writes;
    gLatestNote = &latest;
    bkioFunctions.writeBuffered = recordDataWrite;  // before the extent's table is made
    bmtest::Options o;
    o.bufNum = 120;  // a primary chain of 122: the search queues for the page writers
    o.blocks = 300;
    Pool p(o);
    p.env.pub.integ = 1;
    p.env.pub.pwscan = 10;
    p.env.pub.pwwmax = 2;
    p.env.pub.pwsdelay = 1;
    p.env.pub.pwqmin = 1;
    ASSERT_FALSE(bifixture::open(p.env, p.master, {1024, 512, 4}).empty());
    dsmContext* ctx = p.as(0);
    bkapwbegin(ctx);
    std::mt19937 rng(seed);
    const auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
    // The model: each block's bytes from offset 600 on, as the changes left them.
    std::map<int64_t, std::vector<uint8_t>> content;
    const auto original = [](int64_t n) { return std::vector<uint8_t>(400, uint8_t(n)); };
    int32_t now = 1000, lastScan = 0, skips = 0;
    QP scanPos = 0;
    uint64_t written = 0;
    uint32_t counter = 0;
    std::map<std::string, int> did;
    for (int step = 0; step < 3000; ++step) {
      const int64_t r = pick(0, 999);
      const int64_t n = pick(1, 300);
      if (r < 560) {
        const QP q = p.lock(0, n, BM_EXCL);
        ASSERT_NE(q, 0u);
        uint64_t note = 0;
        for (int64_t k = pick(1, 3); k > 0; --k) note = bifixture::note(ctx, uint32_t(pick(0, 200)));
        auto& bytes = content.try_emplace(n, original(n)).first->second;
        const size_t at = ++counter % bytes.size();
        bytes[at] = uint8_t(counter * 7 + 1);
        p.buf(q)->bt_pblk[600 + at] = bytes[at];
        latest[n] = note;
        bmMarkModified(ctx, q, note);
        p.release(0, q);
        ++did["change"];
      } else if (r < 900) {
        p.release(0, p.lock(0, n, BM_SHARE));
        ++did["read"];
      } else if (r < 960) {
        now += int32_t(pick(0, 2));
        bkApw(ctx, now, &lastScan, &scanPos, &skips, &written);
        ++did["cycle"];
      } else if (r < 975) {
        bmFlushx(ctx, 2);
        ++did["checkpoint"];
      } else if (r < 980) {
        bmFlushx(ctx, 1);
        ++did["checkpoint writing all"];
      } else if (r < 995) {
        if (const QP q = p.resident(n)) bmFlushAndMakeLRU(ctx, q);
        ++did["single write"];
      } else {
        EXPECT_EQ(bmObjectFlush(ctx, 7, 0, 9), 0);
        ++did["object flush"];
      }
      const std::string fault = poolFault(p);
      ASSERT_EQ(fault, "") << "step " << step;
    }
    // Each kind of step ran, and the page writers were handed changed
    // buffers by the search and wrote some of them.
    EXPECT_EQ(did.size(), 7u);
    EXPECT_GT(p.pool()->bp_stats.apwEnq, 0);
    EXPECT_GT(p.pool()->bp_stats.pwWrites, 0);
    victimWrites += p.pool()->bp_stats.lruWrites[0];
    bmFlushx(ctx, 1);
    gDataWrites = nullptr;
    ASSERT_GT(writes.size(), 100u);
    for (const DataWrite& w : writes) EXPECT_GE(w.durable, w.note) << "block " << w.block;
    std::ifstream f(p.env.path("area7.d"), std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_EQ(file.size(), size_t(301 * 1024));
    for (int64_t n = 1; n <= 300; ++n) {
      const auto it = content.find(n);
      const std::vector<uint8_t> want = it == content.end() ? original(n) : it->second;
      EXPECT_EQ(std::memcmp(file.data() + n * 1024 + 600, want.data(), want.size()), 0) << "block " << n;
    }
  }
  EXPECT_GT(victimWrites, 0);  // some searches met only changed candidates
}

}  // namespace
