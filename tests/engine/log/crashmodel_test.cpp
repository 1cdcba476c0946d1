// Crashes at every point of a logged workload, through a model of the
// system's page cache on the I/O table (pagecache.h): log writes handed to
// the system reach the disk only at a flush of their file, so a crash may
// drop them, keep any subset, or tear one. The workload commits
// transactions of block replaces over a small buffer pool (so the pool
// writes changed blocks as it evicts them and at every checkpoint) while
// the log moves through clusters, growing its ring at every switch (the
// clusters stay too young to reuse). After each prefix of its I/O the
// crashed BI file is read forward by the log's own reader, from the first
// cluster; the oracle is what the workload saw: the commits that returned,
// and each data block's update counter as it was written. A second run
// opens clusters with a snapshot of many live transactions, longer than a
// block, and checks that every cluster the log counts has its snapshot.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/env/usrctl.h"
#include "engine/log/rlbi.h"
#include "engine/log/rlbiwrite.h"
#include "engine/log/rlcluster.h"
#include "engine/log/rlnote.h"
#include "engine/log/rltm.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkblock.h"
#include "engine/storage/bkrepl.h"
#include "logtest.h"
#include "pagecache.h"

using namespace dak;
using logtest::LogPool;

// Its own namespace: the folder's test files are compiled as one unit.
namespace crashmodel_test {

namespace {

constexpr int32_t kBlock = 1024;
constexpr int32_t kPer = 16;  // blocks per cluster
constexpr int kDataBlocks = 64;

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }

struct Commit {
  size_t at;  // events that had happened when the commit returned
  uint32_t trid;
};

struct Workload {
  std::vector<pagecache::Event> events;
  std::string bi, data;
  std::vector<Commit> commits;
  size_t start = 0;  // events of the log's making: crashes count from here
  int32_t growths = 0;
  int biWrites = 0, biThrough = 0, biFlushes = 0, dataWrites = 0;
  int growthHeld = 0;  // writes past the BI file's end handed over unflushed
  std::vector<uint8_t> base;  // the BI file as the log was made: what a crash starts from
};

// The workload: transactions of 1 to 12 replaces of random blocks, each
// committed, until the ring has grown four times. With `flushes` false the
// model's flush slot does nothing (a log that never syncs), which the
// checks must catch. With `older`, the whole BI file of an earlier log:
// its blocks past the new log's first cluster are planted in the file, as
// a log cut back and grown again finds them, so that the growth reuses
// blocks that carry an older ring's headers, counters and notes.
// With `reliable` false the log runs as -r starts it: a commit does not
// wait for a flush.
Workload workload(uint32_t seed, bool flushes = true, const std::vector<uint8_t>* older = nullptr,
                  bool reliable = true) {
  Workload run;
  pagecache::Model model;
  if (!flushes) bkioFunctions.sync = [](int) { return 0; };
  {
    bmtest::Options o;
    o.blocks = kDataBlocks;
    LogPool lp(o, kBlock, kPer, 4);
    dsmContext* ctx = lp.p.as(0);
    lp.p.env.pub.raw = reliable ? 1 : 0;
    run.bi = lp.file;
    run.base.assign(size_t(kPer + 1) * kBlock, 0);
    if (older) {
      const size_t from = size_t(kPer + 1) * kBlock;
      EXPECT_GT(older->size(), from);
      run.base.resize(older->size());
      std::memcpy(run.base.data() + from, older->data() + from, older->size() - from);
      const int fd = ::open(lp.file.c_str(), O_WRONLY);
      EXPECT_EQ(::pwrite(fd, run.base.data() + from, older->size() - from, off_t(from)), ssize_t(older->size() - from));
      ::close(fd);
      bkExtentDesc* x = nullptr;
      EXPECT_EQ(bkGetAreaFtbl(ctx, DSMAREA_BI, &x), 0);
      x->extlen = int64_t(older->size()) - kBlock;
    }
    run.data = lp.p.env.path("area7.d");
    run.start = pagecache::state().events.size();
    std::mt19937 rnd(seed);
    while (rlBiCtl(ctx)->ring.growths < 5) {
      EXPECT_EQ(tmstrt(ctx), 0);
      const uint32_t trid = uint32_t(lp.p.env.slot.uc_task);
      const int changes = 1 + int(rnd() % 12);
      for (int c = 0; c < changes; ++c) {
        const QP q = lp.p.lock(0, 1 + int64_t(rnd() % kDataBlocks), BM_EXCL);
        uint8_t* block = lp.p.buf(q)->bt_pblk;
        const uint32_t len = 1 + rnd() % BKREPL_MAXLEN;
        const uint32_t at = 64 + rnd() % (kBlock - 64 - len);
        std::vector<uint8_t> bytes(len);
        for (uint8_t& b : bytes) b = uint8_t(rnd());
        bkReplace(ctx, q, block + at, bytes.data(), len);
        lp.p.release(0, q);
      }
      EXPECT_EQ(tmend(ctx, TM_COMMIT, nullptr, 0), 0);
      run.commits.push_back({pagecache::state().events.size(), trid});
    }
    run.growths = rlBiCtl(ctx)->ring.growths;
    run.events = pagecache::state().events;
  }
  int64_t biEnd = int64_t(run.base.size());  // the file as the log was made
  for (const pagecache::Event& e : run.events) {
    if (e.path == run.bi) {
      run.biWrites += e.kind == 'w';
      run.biThrough += e.kind == 'w' && e.through;
      run.biFlushes += e.kind == 's';
      if (e.kind == 'w' && e.at >= biEnd) run.growthHeld += !e.through;
      if (e.kind == 'w') biEnd = std::max(biEnd, e.at + int64_t(e.bytes.size()));
    }
    run.dataWrites += e.kind == 'w' && e.path == run.data;
  }
  return run;
}

// A note as the reader gives it back: code, trid, dbkey, update counter.
struct Seen {
  std::set<uint32_t> ends;                         // trids of end notes
  std::set<std::pair<uint64_t, uint32_t>> changes;  // (dbkey, update counter) of block replaces
  int rc = 0;                                       // the reader's last answer: 0 a clean end
  int snapshots = 0;                                // snapshot notes (each cluster opens with one here)
  int snapshotLive = 0;                             // live transactions of all of them
  std::set<uint64_t> blocks;                        // the blocks the notes read end in
};

// Reads `image` (a whole BI file) forward from its first cluster with the
// reader of `rd`'s log, as the crash left it: every block from the file,
// the ring as long as the file's whole clusters.
Seen readImage(LogPool& rd, const std::vector<uint8_t>& image) {
  dsmContext* ctx = rd.p.env.ctx;
  const int fd = ::open(rd.file.c_str(), O_WRONLY);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::pwrite(fd, image.data(), image.size(), 0), ssize_t(image.size()));
  EXPECT_EQ(::ftruncate(fd, off_t(image.size())), 0);
  ::close(fd);
  const uint64_t blocks = image.size() / kBlock - 1;
  bkExtentDesc* x = nullptr;
  EXPECT_EQ(bkGetAreaFtbl(ctx, DSMAREA_BI, &x), 0);
  x->extlen = int64_t(blocks) * kBlock;
  bictl* bi = rlBiCtl(ctx);
  bi->rlsize = blocks / kPer * kPer;
  bi->rlcurr = bi->rlsize;  // no cluster: the reader follows the links
  bi->left = 0;
  bi->outBuf->bk.bt_dbkey = -1;
  bi->readBuf->bk.bt_dbkey = -1;
  Seen s;
  rlReader r;
  rlinitn(ctx, &r, 0, nullptr);
  for (;;) {
    const uint8_t* p = nullptr;
    s.rc = rlBiReadNext(ctx, &r, &p);
    if (s.rc != 1) break;
    s.blocks.insert(r.posBlock);
    if (p[RLN_CODE] == RL_TEND) s.ends.insert(be32(p + RLN_TRID));
    if (p[RLN_CODE] == RL_BKREPL) s.changes.insert({be64(p + RLN_DBKEY), be32(p + RLN_UPDCTR)});
    if (p[RLN_CODE] == RL_INMEM) {
      uint16_t live;
      std::memcpy(&live, p + RLI_THISNOTE, 2);
      s.snapshotLive += live;
      ++s.snapshots;
    }
  }
  return s;
}

struct Findings {
  int unclean = 0;     // drop or subset crashes the reader did not end cleanly
  int lostCommits = 0;  // commits returned before the crash, not in the log read
  int lostUnflushed = 0;  // with lossy commits: returned, not yet flushed, and not in the log read
  int walBreaks = 0;   // data writes issued before their last change was durable
  int staleReads = 0;  // crashes after which a note was read from a block this run never wrote
  int points = 0;
  std::string first;   // where the first finding was made, for the report
};

// A sweep that found nothing wrong: every crash left a log the reader ends
// cleanly, no commit the model keeps lost, no data block ahead of its
// notes, no stale read.
void expectSound(const Findings& f) {
  EXPECT_EQ(f.unclean, 0) << f.first;
  EXPECT_EQ(f.lostCommits, 0) << f.first;
  EXPECT_EQ(f.walBreaks, 0) << f.first;
  EXPECT_EQ(f.staleReads, 0) << f.first;
}

// Every crash point of `run` once its log is made, each way a crash can
// treat unflushed writes. With `lossyCommits` (a log whose commits do not
// wait for a flush) a commit counts as lost only when a flush of the log
// followed it before the crash.
Findings crashEverywhere(const Workload& run, bool lossyCommits = false) {
  Findings f;
  LogPool rd({}, kBlock, kPer, 4);
  const std::vector<size_t> by = pagecache::flushes(run.events);
  size_t lastFlush = 0;  // the newest flush of the log before the crash
  for (size_t k = 0; k <= run.events.size(); ++k) {
    if (k > 0 && run.events[k - 1].kind == 's' && run.events[k - 1].path == run.bi) lastFlush = k - 1;
    if (k < run.start) continue;
    const size_t keptUpTo = lossyCommits ? lastFlush : k;
    ++f.points;
    for (const pagecache::Crash how : {pagecache::Crash::Drop, pagecache::Crash::Subset, pagecache::Crash::Tear}) {
      const std::vector<uint8_t> image = pagecache::imageAt(run.events, by, k, run.bi, run.base, how, uint32_t(k));
      const Seen s = readImage(rd, image);
      if (how != pagecache::Crash::Tear && s.rc != 0 && ++f.unclean == 1)
        f.first += "unclean end " + std::to_string(s.rc) + " after event " + std::to_string(k) + " of " +
                   std::to_string(run.events.size()) + ", crash kind " + std::to_string(int(how)) + "\n";
      // A block past the first cluster that still holds what the file held
      // before this log: an older log's, never part of this one.
      for (const uint64_t b : s.blocks) {
        const size_t at = size_t(b + 1) * kBlock;
        if (b < uint64_t(kPer) || at + kBlock > run.base.size()) continue;
        if (std::memcmp(image.data() + at, run.base.data() + at, kBlock) != 0) continue;
        if (++f.staleReads == 1)
          f.first += "a note read from block " + std::to_string(b) + " of an older log after event " +
                     std::to_string(k) + ", crash kind " + std::to_string(int(how)) + "\n";
        break;
      }
      for (const Commit& c : run.commits) {
        if (c.at > k || s.ends.count(c.trid)) continue;
        if (c.at <= keptUpTo) {
          if (++f.lostCommits == 1)
            f.first += "commit " + std::to_string(c.trid) + " lost after event " + std::to_string(k) + ", crash kind " +
                       std::to_string(int(how)) + "\n";
        } else {
          ++f.lostUnflushed;
        }
      }
      // The write-ahead rule: a data block handed to the system as event k
      // may reach the disk at once, so its last change must already be in
      // the log that a crash keeps whatever it drops.
      if (how != pagecache::Crash::Drop || k == run.events.size()) continue;
      const pagecache::Event& e = run.events[k];
      if (e.kind != 'w' || e.path != run.data) continue;
      for (size_t at = 0; at < e.bytes.size(); at += kBlock) {
        const uint8_t* b = e.bytes.data() + at;
        uint32_t updctr;
        std::memcpy(&updctr, b + 12, 4);
        if (updctr == 0) continue;  // never changed
        if (!s.changes.count({uint64_t(bkBlockDbkey(b, false)), updctr})) ++f.walBreaks;
      }
    }
  }
  return f;
}

}  // namespace

// Every commit that returned survives every crash after it; every data
// block on disk has its last change in the durable log; a crash anywhere,
// inside a cluster's open or the ring's growth too, leaves a log that the
// reader walks to a clean end when it drops writes or keeps any of them.
// A torn block may end the log with a finding, but only after what was
// durable.
TEST(CrashModel, CommitsSurviveAndTheLogLeadsEveryDataBlock) {
  for (const uint32_t seed : {1u, 2u}) {
    SCOPED_TRACE(seed);
    const Workload run = workload(seed);
    ASSERT_GE(run.growths, 5);
    ASSERT_GT(run.commits.size(), 30u);
    // The workload is the one meant: log blocks handed over unflushed, data
    // blocks written by the pool, fewer flushes than log writes.
    ASSERT_GT(run.biWrites - run.biThrough, 0);
    ASSERT_GT(run.dataWrites, 20);
    ASSERT_LT(run.biFlushes, run.biWrites);
    // The ring's growth hands its new blocks over unflushed, so crashes
    // fall between them and their flush too.
    ASSERT_GT(run.growthHeld, 0);
    const Findings f = crashEverywhere(run);
    EXPECT_EQ(f.points, int(run.events.size() - run.start) + 1);
    expectSound(f);
  }
}

// The same crashes over a ring that grows into blocks an older log held
// (a log cut back and grown again): the growth cleans each new cluster's
// header and blocks before the link that makes it reachable reaches the
// disk, so a crash that keeps the link, whatever else it drops, never
// leads the reader into the older log's clusters, counters and notes.
TEST(CrashModel, GrowthIntoAnOlderLogsBlocksNeverReadsThem) {
  const Workload first = workload(3);
  ASSERT_GE(first.growths, 5);
  const std::vector<uint8_t> older = pagecache::imageAt(first.events, pagecache::flushes(first.events),
                                                        first.events.size(), first.bi, first.base, pagecache::Crash::Drop);
  // The older log reached past the new log's first cluster.
  ASSERT_GE(older.size(), size_t(kPer * 4 + 1) * kBlock);
  const Workload run = workload(4, true, &older);
  ASSERT_GE(run.growths, 5);
  ASSERT_EQ(run.base.size(), older.size());
  const Findings f = crashEverywhere(run);
  EXPECT_EQ(f.points, int(run.events.size() - run.start) + 1);
  expectSound(f);
}

// Without reliable writes (-r) a commit hands its blocks to the system
// and does not wait for a flush, so a crash may lose the last commits; but
// every write that depends on log blocks being on disk is still ordered
// after them: the pool's force before a data block, the checkpoint, the
// cluster's open and the ring's growth, and the rewrite of a block whose
// partial image went out. Whatever a crash keeps, the reader ends cleanly,
// every data block's last change is in the log, and every commit a flush
// of the log followed is there.
TEST(CrashModel, WithoutReliableWritesOnlyTheUnflushedCommitsCanBeLost) {
  for (const uint32_t seed : {1u, 2u}) {
    SCOPED_TRACE(seed);
    const Workload run = workload(seed, true, nullptr, false);
    ASSERT_GE(run.growths, 5);
    ASSERT_GT(run.dataWrites, 20);
    const Findings f = crashEverywhere(run, true);
    // Commits do not wait for a flush: crashes lose some that returned.
    EXPECT_GT(f.lostUnflushed, 0);
    EXPECT_EQ(f.points, int(run.events.size() - run.start) + 1);
    expectSound(f);
  }
}

// Without reliable writes a commit hands its block to the system unflushed,
// partly filled; once the block fills, its final image is written over that
// partial one, then the next block, all unflushed. A crash may keep the
// partial image (or none) and the next block: the reader ends the log at
// the partial image, which no later block of the use follows, and never
// reads on into the middle of a note. Every subset of the writes left
// unflushed at the end of such a run leaves a log the reader ends cleanly.
TEST(CrashModel, WithoutReliableWritesARewrittenPartialBlockLandsBeforeTheNext) {
  std::vector<pagecache::Event> events;
  std::string biPath;
  {
    pagecache::Model model;
    LogPool lp({}, kBlock, kPer, 4);
    dsmContext* ctx = lp.p.as(0);
    lp.p.env.pub.raw = 0;
    biPath = lp.file;
    // A commit's wait: block 0 goes out partly filled.
    ASSERT_EQ(rlwtdpend(ctx, bifixture::note(ctx, 100), 0), 0);
    // Notes into block 1, the last crossing into it; the second commit.
    uint64_t last = 0;
    for (int i = 0; i < 3; ++i) last = bifixture::note(ctx, 400);
    ASSERT_GE(rlBiCtl(ctx)->curBlk, 1u);
    ASSERT_EQ(rlwtdpend(ctx, last, 0), 0);
    events = pagecache::state().events;
  }
  const std::vector<size_t> by = pagecache::flushes(events);
  std::vector<size_t> open;  // the log's writes no flush covers
  for (size_t i = 0; i < events.size(); ++i)
    if (events[i].kind == 'w' && events[i].path == biPath && !pagecache::durableAt(events, by, i, events.size()))
      open.push_back(i);
  // At least the last commit's block is unflushed; few enough to try every subset.
  ASSERT_GE(open.size(), 1u);
  ASSERT_LE(open.size(), 12u);
  LogPool rd({}, kBlock, kPer, 4);
  int unclean = 0;
  std::string first;
  for (uint32_t mask = 0; mask < (1u << open.size()); ++mask) {
    std::vector<uint8_t> image(size_t(kPer + 1) * kBlock, 0);
    for (size_t i = 0, o = 0; i < events.size(); ++i) {
      const pagecache::Event& w = events[i];
      if (w.kind != 'w' || w.path != biPath) continue;
      const bool pending = o < open.size() && open[o] == i;
      if (pending && !(mask >> o++ & 1)) continue;
      if (image.size() < size_t(w.at) + w.bytes.size()) image.resize(size_t(w.at) + w.bytes.size(), 0);
      std::memcpy(image.data() + w.at, w.bytes.data(), w.bytes.size());
    }
    const Seen s = readImage(rd, image);
    if (s.rc != 0 && ++unclean == 1) first = "unclean end " + std::to_string(s.rc) + " keeping subset " + std::to_string(mask);
  }
  EXPECT_EQ(unclean, 0) << first << " of " << open.size() << " unflushed writes";
}

// The same checks over a log whose flushes do nothing: commits are lost and
// data blocks overtake their notes, as the checks above must see.
TEST(CrashModel, ALogThatNeverFlushesIsCaught) {
  const Workload run = workload(1, false);
  ASSERT_GE(run.growths, 5);
  const Findings f = crashEverywhere(run);
  EXPECT_GT(f.lostCommits, 0);
  EXPECT_GT(f.walBreaks, 0);
}

namespace {

// What the sweep of the clusters' opens found: crash points, reads that
// did not end cleanly, and images where the reader did not find every
// opened cluster's whole snapshot (the first finding of each kind told).
struct OpenSweep {
  int points = 0, unclean = 0, missingSnapshots = 0;
  std::string first;
};

// The clusters of a BI file image that carry a counter: opened, so part of
// the log.
int openedClusters(const std::vector<uint8_t>& image) {
  int n = 0;
  for (size_t c = 0; (c + 1) * kBlock + RLBH_CTR + 4 <= image.size(); c += kPer) {
    int32_t ctr;
    std::memcpy(&ctr, image.data() + (c + 1) * kBlock + RLBH_CTR, 4);
    n += ctr > 0;
  }
  return n;
}

}  // namespace

// A cluster opens with the transaction table's snapshot, which with many
// live transactions fills more than the cluster's first block. The open
// makes the snapshot durable before the header's counter joins the cluster
// to the log: a crash at any write after it, losing what was not flushed,
// leaves either the cluster out of the log or the whole snapshot in it.
// Were the header durable before the rest of the snapshot, the reader
// would stop at the header's block: the log would count a cluster whose
// snapshot, and so the live transactions it names, recovery never reads.
TEST(CrashModel, ACrashAfterAClusterOpensKeepsItsWholeSnapshot) {
  constexpr int kLive = 150;  // 2400 bytes of entries: the snapshot spans three blocks
  std::vector<pagecache::Event> events;
  std::string biPath;
  size_t start = 0;
  {
    pagecache::Model model;
    LogPool lp({}, kBlock, kPer, 4);
    dsmContext* ctx = lp.p.as(0);
    biPath = lp.file;
    ASSERT_EQ(tmalc(ctx, 400), 0);
    tmtbl* t = tmTable(ctx);
    ASSERT_GE(int(t->maxtrn), kLive);
    for (int i = 0; i < kLive; ++i)
      t->entries()[i] = tmentry{TM_TS_ACTIVE, 0, 0, 1000 + i, 1, 0, 0, 0, 0, {}};
    t->numLive = kLive;
    start = pagecache::state().events.size();
    // Three switches: each grows the ring, the clusters being too young.
    const int32_t ctr = rlBiCtl(ctx)->rlctr;
    while (rlBiCtl(ctx)->rlctr < ctr + 3) logtest::logChange(ctx);
    events = pagecache::state().events;
  }
  ASSERT_GT(events.size(), start);
  LogPool rd({}, kBlock, kPer, 4);
  const std::vector<size_t> by = pagecache::flushes(events);
  const std::vector<uint8_t> base(size_t(kPer + 1) * kBlock, 0);
  OpenSweep f;
  // The whole run: at least three opened clusters with a snapshot each,
  // the first made with the log.
  {
    const std::vector<uint8_t> whole = pagecache::imageAt(events, by, events.size(), biPath, base, pagecache::Crash::Drop);
    const Seen s = readImage(rd, whole);
    EXPECT_EQ(s.rc, 0);
    EXPECT_GE(openedClusters(whole), 3);
    EXPECT_EQ(s.snapshots, openedClusters(whole));
  }
  for (size_t k = start; k <= events.size(); ++k) {
    ++f.points;
    for (const pagecache::Crash how : {pagecache::Crash::Drop, pagecache::Crash::Subset}) {
      const std::vector<uint8_t> image = pagecache::imageAt(events, by, k, biPath, base, how, uint32_t(k));
      const Seen s = readImage(rd, image);
      if (s.rc != 0 && ++f.unclean == 1)
        f.first = "unclean end " + std::to_string(s.rc) + " after event " + std::to_string(k) + " of " +
                  std::to_string(events.size()) + ", crash kind " + std::to_string(int(how));
      // The log creation's first cluster has no live transaction.
      const int opened = openedClusters(image);
      if (s.snapshots != opened || s.snapshotLive != (opened - 1) * kLive) {
        if (++f.missingSnapshots == 1)
          f.first += "\n" + std::to_string(s.snapshots) + " snapshots read (" + std::to_string(s.snapshotLive) +
                     " live) of " + std::to_string(opened) + " opened clusters after event " + std::to_string(k) +
                     ", crash kind " + std::to_string(int(how));
      }
    }
  }
  EXPECT_EQ(f.points, int(events.size() - start) + 1);
  EXPECT_EQ(f.unclean, 0) << f.first;
  EXPECT_EQ(f.missingSnapshots, 0) << f.first;
}

}  // namespace crashmodel_test
