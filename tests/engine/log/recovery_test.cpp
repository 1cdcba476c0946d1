// Crash recovery: the idempotence rule of redo over the block's update
// counter, and the crash road of the log's open, which redoes what the
// blocks lost and backs out what the crash left live, whatever the pool
// had written; the reopen's clears under a model of the system's cache,
// and a truncation of the log that fails part-way.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/env/latch.h"
#include "engine/env/usrctl.h"
#include "engine/log/rlbi.h"
#include "engine/log/rlbiopen.h"
#include "engine/log/rlbiwrite.h"
#include "engine/log/rlcluster.h"
#include "engine/log/rlnotetrace.h"
#include "engine/log/rlredo.h"
#include "engine/log/rltm.h"
#include "engine/storage/bkio.h"
#include "engine/storage/bkrepl.h"
#include "engine/storage/bkxtn.h"
#include "engine/storage/bmflush.h"
#include "logtest.h"
#include "pagecache.h"
#include "support/forked.h"

using namespace dak;

namespace {

// A file's bytes, and the file made those bytes again.
std::vector<uint8_t> bytesOf(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void put(const std::string& path, const std::vector<uint8_t>& d) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(d.data()), std::streamsize(d.size()));
}

uint32_t counterOf(const uint8_t* block) {
  uint32_t v;
  std::memcpy(&v, block + 12, 4);
  return v;
}
void setCounter(uint8_t* block, uint32_t v) { std::memcpy(block + 12, &v, 4); }

void putBE32(uint8_t* p, uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
void putBE64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// A block-replace note of four bytes at offset 200 of `dbkey`, carrying
// update counter `u`; data: the new bytes.
struct ReplNote {
  alignas(8) uint8_t bytes[64] = {};
  uint8_t data[4] = {0xde, 0xad, 0xbe, 0xef};
  ReplNote(int32_t area, int64_t dbkey, uint32_t u) {
    rlInitNote(bytes, BKREPL_EXTRA + 4, RL_BKREPL, RL_PHY, 1);
    putBE32(bytes + RLN_AREA, static_cast<uint32_t>(area));
    putBE64(bytes + RLN_DBKEY, static_cast<uint64_t>(dbkey));
    putBE32(bytes + RLN_UPDCTR, u);
    const uint16_t at = 200;
    std::memcpy(bytes + BKREPL_OFFSET, &at, 2);
  }
  // The note and its data as the reader hands them over: contiguous.
  std::vector<uint64_t> framed() const {
    std::vector<uint64_t> w(16);
    auto* p = reinterpret_cast<uint8_t*>(w.data());
    std::memcpy(p, bytes, BKREPL_EXTRA + 4);
    std::memcpy(p + BKREPL_EXTRA + 4, data, 4);
    return w;
  }
};

int gApplied = 0;
uint8_t* gBlockSeen = reinterpret_cast<uint8_t*>(1);
void countingApply(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen, const uint8_t* data) {
  ++gApplied;
  gBlockSeen = block;
  if (block) bkrpldo(ctx, note, block, dlen, data);
}

}  // namespace

// The block's counter against the note's, as serial numbers (the counter
// passes the sign and wraps to 0 in a busy block's life): at or up to
// 2^31 - 1 past the note skips, exactly one below applies and takes the
// note's counter, further below is fatal 873 with the note's line first
// and the block untouched.
TEST(Redo, AppliesOnlyTheNextChangeOfABlock) {
  struct Case {
    const char* name;
    uint32_t block, note;
    int applied;  // 1, 0, or -1 fatal
  } cases[] = {
      {"equal", 41, 41, 0},
      {"one higher", 40, 41, 1},
      {"block ahead", 45, 41, 0},
      {"gap of two", 39, 41, -1},
      {"far gap", 1, 41, -1},
      {"block 21 below the note across the wrap: a gap", 0xFFFFFFF0u, 5, -1},
      {"note just past the sign: the next change", 0x7FFFFFFFu, 0x80000000u, 1},
      {"the wrap: 0xFFFFFFFF then 0", 0xFFFFFFFFu, 0, 1},
      {"block 0 against note 0xFFFFFFFF: ahead across the wrap", 0, 0xFFFFFFFFu, 0},
      {"block 2^31 - 1 ahead: the farthest it can be", 0x80000004u, 5, 0},
      {"block 2^31 ahead: below the note, a gap", 0x80000005u, 5, -1},
      {"both past the sign", 0x80000000u, 0x80000001u, 1},
      {"first change", 0, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logtest::LogPool lp;
    dsmContext* ctx = lp.p.as(0);
    const QP q = lp.p.lock(0, 6, BM_EXCL);
    uint8_t* block = lp.p.buf(q)->bt_pblk;
    setCounter(block, c.block);
    const int32_t area = bmGetArea(ctx, q);
    const std::vector<uint8_t> before(block, block + 1024);
    lp.p.release(0, q);

    ReplNote n(area, bmtest::dbk(6), c.note);
    std::vector<uint64_t> w = n.framed();
    rlReader r;
    std::vector<uint64_t> work(RLRD_WORK / 8 + 1);
    r.work = reinterpret_cast<uint8_t*>(work.data());
    r.len = static_cast<int32_t>(BKREPL_EXTRA + 8);
    if (c.applied < 0) {
      daktest::ForkedEnd end = daktest::forkChild([&] {
        lp.p.env.echo = true;
        rlredo(ctx, reinterpret_cast<uint8_t*>(w.data()), &r, countingApply);
        std::printf("SURVIVED\n");
      });
      EXPECT_NE(end.out.find("rlredo: note code %t area %l dbkey %J] |4|" + std::to_string(area) + "|"),
                std::string::npos)
          << end.out;
      EXPECT_NE(end.out.find("MSG 873 |" + std::to_string(c.block) + "|" + std::to_string(c.note)),
                std::string::npos)
          << end.out;
      EXPECT_EQ(end.out.find("SURVIVED"), std::string::npos);
      EXPECT_EQ(std::vector<uint8_t>(block, block + 1024), before);
      continue;
    }
    gApplied = 0;
    EXPECT_EQ(rlredo(ctx, reinterpret_cast<uint8_t*>(w.data()), &r, countingApply), c.applied);
    EXPECT_EQ(gApplied, c.applied);
    if (c.applied) {
      EXPECT_EQ(counterOf(block), c.note);
      EXPECT_EQ(std::memcmp(block + 200, n.data, 4), 0);
      EXPECT_NE(lp.p.buf(q)->bt_flags & BK_CHANGED, 0);
    } else {
      EXPECT_EQ(std::vector<uint8_t>(block, block + 1024), before);
    }
  }
}

// A note without a block (dbkey 0) reaches its apply function with none
// and counts as not applied to a block: here a note of the last-modified
// time, a code that changes no block (a block's note without its block
// is refused: noblock_test.cpp).
TEST(Redo, NoteWithoutABlockIsAppliedWithNone) {
  logtest::LogPool lp;
  ReplNote n(7, 0, 3);
  std::vector<uint64_t> w = n.framed();
  reinterpret_cast<uint8_t*>(w.data())[RLN_CODE] = RL_LSTMOD;
  ASSERT_FALSE(rlNoteNeedsBlock(RL_LSTMOD));
  rlReader r;
  std::vector<uint64_t> work(RLRD_WORK / 8 + 1);
  r.work = reinterpret_cast<uint8_t*>(work.data());
  r.len = static_cast<int32_t>(BKREPL_EXTRA + 8);
  gApplied = 0;
  gBlockSeen = reinterpret_cast<uint8_t*>(1);
  EXPECT_EQ(rlredo(lp.p.as(0), reinterpret_cast<uint8_t*>(w.data()), &r, countingApply), 0);
  EXPECT_EQ(gApplied, 1);
  EXPECT_EQ(gBlockSeen, nullptr);
}

namespace {

constexpr int kBytes = 8;

// A database whose pool loses every block change at a crash: the blocks go
// back to what they held when the log was opened (nothing was written),
// the process's transaction table and log control are gone, the master
// block says open.
struct Crashable : logtest::MasterPool {
  std::vector<std::vector<uint8_t>> saved;
  std::vector<int64_t> blocks{10, 11, 12};
  Crashable() { closedCleanly(); }
  void freshOpen() {
    lp.p.env.pub.integ = 0;
    rlsetc(ctx);
    lp.p.env.pub.integ = 1;
    ASSERT_EQ(rlseto(ctx, RLOPEN_LOGS), 0) << ::testing::PrintToString(lp.p.env.numbers());
    saved.clear();
    for (int64_t b : blocks) {
      const QP q = lp.p.lock(0, b, BM_SHARE);
      saved.emplace_back(lp.p.buf(q)->bt_pblk, lp.p.buf(q)->bt_pblk + 1024);
      lp.p.release(0, q);
    }
  }
  // One change of `n` bytes of value `v` at offset 100 + 8 * slot.
  void change(int64_t b, int slot, uint8_t v) {
    const QP q = lp.p.lock(0, b, BM_EXCL);
    uint8_t bytes[kBytes];
    std::memset(bytes, v, kBytes);
    bkReplace(ctx, q, lp.p.buf(q)->bt_pblk + 100 + kBytes * slot, bytes, kBytes);
    lp.p.release(0, q);
  }
  std::vector<uint8_t> now(int64_t b) {
    const QP q = lp.p.lock(0, b, BM_SHARE);
    std::vector<uint8_t> v(lp.p.buf(q)->bt_pblk, lp.p.buf(q)->bt_pblk + 1024);
    lp.p.release(0, q);
    return v;
  }
  // The master block as the run last wrote it; the blocks as the run
  // found them; the pool's buffers forget the dead log's note positions.
  void crash() {
    crashWithBlocks(blocks, saved);
    ctx->pusrctl->uc_task = 0;
    ctx->pusrctl->uc_txflags = 0;
  }
  // Committed changes of block `b`, one a transaction, until the log's
  // current block is `until`; each in the model when one is given.
  int slot = 0;
  void commitUntil(int64_t b, uint64_t until, std::vector<uint8_t>* model = nullptr) {
    const bictl* bi = rlBiCtl(ctx);
    for (int guard = 0; bi->curBlk < until && guard < 1000; ++guard) {
      ASSERT_EQ(tmstrt(ctx), 0);
      const uint8_t v = static_cast<uint8_t>(0x20 + guard);
      const int s = slot++ % 12;
      change(b, s, v);
      if (model) std::memset(model->data() + 100 + kBytes * s, v, kBytes);
      ASSERT_EQ(tmend(ctx, TM_COMMIT, nullptr, 0), 0);
    }
    ASSERT_EQ(bi->curBlk, until);
  }
  // Writes landing out of order: commits until the log's current block is
  // N+1 (N = `lost`), N+1 alone holding changes of block 12, then a crash
  // after which block N holds what it held in `base` (the log file before):
  // its write never landed, while N+1's did.
  void loseBlockBeforeStaleOnes(uint64_t lost, const std::vector<uint8_t>& base) {
    commitUntil(blocks[0], lost);
    commitUntil(blocks[1], lost + 1);
    for (int t = 0; t < 3; ++t) {
      ASSERT_EQ(tmstrt(ctx), 0);
      change(blocks[2], t, static_cast<uint8_t>(0x90 + t));
      ASSERT_EQ(tmend(ctx, TM_COMMIT, nullptr, 0), 0);
    }
    ASSERT_EQ(rlBiCtl(ctx)->curBlk, lost + 1);
    crash();
    std::ifstream in(lp.file, std::ios::binary);
    std::vector<uint8_t> d{std::istreambuf_iterator<char>(in), {}};
    in.close();
    const size_t at = size_t(lost + 1) * 1024;
    ASSERT_GE(base.size(), at + 1024);
    std::memcpy(d.data() + at, base.data() + at, 1024);
    std::ofstream(lp.file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(d.data()), std::streamsize(d.size()));
  }
};

}  // namespace

// Committed changes come back from the log over blocks that never saw
// them; a transaction the crash left live is backed out whole, its
// changes undone in the blocks; the messages of both phases, in order; a
// second crash right after recovery redoes nothing new and finds nothing
// live.
TEST(Recovery, CrashedOpenRedoesCommitsAndBacksOutTheLiveTransaction) {
  for (const bool live : {false, true}) {
    SCOPED_TRACE(live);
    Crashable m;
    m.freshOpen();
    // The model: what each block's changed bytes must read after recovery.
    std::vector<std::vector<uint8_t>> expect = m.saved;
    for (int t = 0; t < 3; ++t) {
      ASSERT_EQ(tmstrt(m.ctx), 0);
      for (size_t i = 0; i < m.blocks.size(); ++i) {
        m.change(m.blocks[i], t, static_cast<uint8_t>(0x10 * (t + 1) + i));
        std::memset(expect[i].data() + 100 + kBytes * t, 0x10 * (t + 1) + static_cast<int>(i), kBytes);
      }
      ASSERT_EQ(tmend(m.ctx, TM_COMMIT, nullptr, 0), 0);
    }
    if (live) {
      ASSERT_EQ(tmstrt(m.ctx), 0);
      m.change(m.blocks[0], 0, 0xee);  // over a committed change
      m.change(m.blocks[1], 5, 0xef);
      m.change(m.blocks[0], 6, 0xf0);
    }
    m.crash();
    m.lp.p.env.messages.clear();
    ASSERT_EQ(rlseto(m.ctx, RLOPEN_LOGS), 0) << ::testing::PrintToString(m.lp.p.env.numbers());
    std::vector<int> order;
    for (int n : m.lp.p.env.numbers())
      if (n == 5326 || n == 7161 || n == 7163 || n == 5331 || n == 7162 || n == 11231 || n == 12095)
        order.push_back(n);
    if (live) {
      EXPECT_EQ(order, (std::vector<int>{5326, 7161, 7163, 5331, 7162, 11231, 12095}));
    } else {
      EXPECT_EQ(order, (std::vector<int>{5326, 7161}));
    }
    for (size_t i = 0; i < m.blocks.size(); ++i) {
      SCOPED_TRACE(i);
      const std::vector<uint8_t> got = m.now(m.blocks[i]);
      EXPECT_EQ(std::vector<uint8_t>(got.begin() + 100, got.begin() + 200),
                std::vector<uint8_t>(expect[i].begin() + 100, expect[i].begin() + 200));
    }
    EXPECT_EQ(tmntask(m.ctx), 0);
    EXPECT_EQ(rlBiCtl(m.ctx)->logOpen, 1);
    EXPECT_EQ(rlBiCtl(m.ctx)->warmStart, 0);

    // The log goes on: a new commit after recovery survives the next crash,
    // and that recovery has nothing live.
    m.saved.clear();
    for (int64_t b : m.blocks) m.saved.push_back(m.now(b));
    ASSERT_EQ(tmstrt(m.ctx), 0);
    m.change(m.blocks[2], 7, 0x77);
    std::memset(expect[2].data() + 100 + kBytes * 7, 0x77, kBytes);
    ASSERT_EQ(tmend(m.ctx, TM_COMMIT, nullptr, 0), 0);
    m.crash();
    m.lp.p.env.messages.clear();
    ASSERT_EQ(rlseto(m.ctx, RLOPEN_LOGS), 0) << ::testing::PrintToString(m.lp.p.env.numbers());
    EXPECT_EQ(m.lp.p.env.count(7163), 0);
    EXPECT_EQ(m.lp.p.env.count(7161), 1);
    const std::vector<uint8_t> got = m.now(m.blocks[2]);
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + 100, got.begin() + 200),
              std::vector<uint8_t>(expect[2].begin() + 100, expect[2].begin() + 200));
  }
}

// Redo keeps a block locked while the notes go on naming it: runs of one
// block, neighbouring blocks taking turns, transaction begin and end notes
// between notes of one block, and a run the disk already holds in part
// (the first notes of the run are skipped on the kept block, the rest
// applied). Oracle: each block as the pool held it just before the crash,
// every byte; no buffer is left locked after the open.
TEST(Redo, RunsOfNotesOnOneBlockRebuildTheBlocksExactly) {
  struct Case {
    const char* name;
    std::vector<int> order;  // indices into blocks, one change each, in log order
    int txnEvery;            // a commit after this many changes
    int diskHolds;           // changes of the workload the on-disk images already have
  } cases[] = {
      {"one block, one transaction", {0, 0, 0, 0, 0, 0}, 6, 0},
      {"one block across commits", {0, 0, 0, 0, 0, 0, 0, 0}, 2, 0},
      {"neighbours taking turns", {0, 1, 0, 1, 1, 0, 2, 2, 1, 0}, 3, 0},
      {"runs, the disk holding the run's start", {1, 1, 1, 1, 0, 0, 0, 2, 2, 2}, 10, 2},
      {"runs across commits, disk part-way into a run", {2, 2, 2, 2, 2, 0, 0, 1, 1, 1}, 4, 3},
      // Two blocks held at once: skipped and applied notes of each in turn.
      {"two blocks taking turns, disk part-way into both", {0, 1, 0, 1, 0, 1, 0, 1, 2, 0, 1}, 3, 5},
      {"three blocks in turn, disk part-way", {0, 1, 2, 0, 1, 2, 0, 1, 2, 1, 0, 0}, 4, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Crashable m;
    m.freshOpen();
    std::vector<int> slots(m.blocks.size(), 0);
    std::vector<std::vector<uint8_t>> disk = m.saved;
    ASSERT_EQ(tmstrt(m.ctx), 0);
    for (size_t k = 0; k < c.order.size(); ++k) {
      const int i = c.order[k];
      m.change(m.blocks[i], slots[i]++ % 12, static_cast<uint8_t>(0x20 + k));
      if (static_cast<int>(k) + 1 == c.diskHolds) {
        // What the disk holds at the crash: every block as it is now.
        disk.clear();
        for (int64_t b : m.blocks) disk.push_back(m.now(b));
      }
      if ((k + 1) % c.txnEvery == 0) {
        ASSERT_EQ(tmend(m.ctx, TM_COMMIT, nullptr, 0), 0);
        ASSERT_EQ(tmstrt(m.ctx), 0);
      }
    }
    ASSERT_EQ(tmend(m.ctx, TM_COMMIT, nullptr, 0), 0);
    std::vector<std::vector<uint8_t>> before;
    for (int64_t b : m.blocks) before.push_back(m.now(b));
    m.saved = disk;
    m.crash();
    m.lp.p.env.messages.clear();
    ASSERT_EQ(rlseto(m.ctx, RLOPEN_LOGS), 0) << ::testing::PrintToString(m.lp.p.env.numbers());
    EXPECT_EQ(m.lp.p.env.count(7161), 1);
    EXPECT_EQ(m.lp.p.env.count(873), 0);
    EXPECT_EQ(m.ctx->pusrctl->uc_bufStackDepth, 0);
    for (size_t i = 0; i < m.blocks.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(m.now(m.blocks[i]), before[i]);
    }
  }
}

// The ring repair before redo, over a kept log of four 16-block clusters
// whose headers Python rewrites: equal counters in neighbours (874), a
// ring that never comes back to its start (876, as soon as the walk is
// longer than the ring) and a link into the middle of a cluster (17665)
// stop the open, and leave the log file as they found it; a cluster the
// links pass over rejoins the ring as its oldest, whatever its own back
// link names.
TEST(Recovery, RingRepairFindsEqualCountersEndlessRingsAndLostClusters) {
  struct Case {
    const char* name;
    const char* patch;  // Python over `d` (the file) and `put(block, offset, fmt, value)`
    int fatal;          // 0: the open succeeds
  } cases[] = {
      {"equal neighbour counters", "put(16, 8, '<i', 1); put(0, 8, '<i', 1)", 874},
      {"endless ring", "put(48, 24, '<Q', 32)", 876},
      {"link into a cluster", "put(16, 24, '<Q', 37)", 17665},
      // Used clusters looping: the walk stops when it has taken as many
      // steps as the ring has clusters, before it goes round the loop
      // again (a second wrap of the counters, 880).
      {"endless ring of used clusters",
       "put(16, 8, '<i', 2); put(32, 8, '<i', 3); put(48, 8, '<i', 4); put(48, 24, '<Q', 32)", 876},
      {"lost cluster", "put(0, 24, '<Q', 32); put(32, 32, '<Q', 0)", 0},
      // The lost cluster's back link damaged too: one into the middle of a
      // cluster whose bytes there read as a forward link to it, one past
      // the ring's highest cluster, one past the file. It still rejoins.
      {"lost cluster linked back into a cluster",
       "put(0, 24, '<Q', 32); put(32, 32, '<Q', 0); put(16, 32, '<Q', 37); put(37, 24, '<Q', 16)", 0},
      {"lost cluster linked back past the ring",
       "put(0, 24, '<Q', 32); put(32, 32, '<Q', 0); put(16, 32, '<Q', 64)", 0},
      {"lost cluster linked back past the file",
       "put(0, 24, '<Q', 32); put(32, 32, '<Q', 0); put(16, 32, '<Q', 1 << 40)", 0},
      // A cluster linked to itself cuts the walk short: the first cluster's
      // back link names one the walk never reached, and is still right.
      // The first cluster holds the notes to redo and keeps its header.
      {"walk cut short by a cluster linked to itself", "put(16, 24, '<Q', 16)", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Crashable m;
    m.freshOpen();
    ASSERT_EQ(tmstrt(m.ctx), 0);
    m.change(m.blocks[0], 0, 0x42);
    ASSERT_EQ(tmend(m.ctx, TM_COMMIT, nullptr, 0), 0);
    m.crash();
    daktest::python(std::string("import struct\n"
                                "p = '") + m.lp.file + "'\n"
                    "d = bytearray(open(p, 'rb').read())\n"
                    "def put(b, at, fmt, v): struct.pack_into(fmt, d, (b + 1) * 1024 + at, v)\n" +
                    c.patch + "\nopen(p, 'wb').write(d)\n");
    const std::string damaged = sttest::readFile(m.lp.file);
    daktest::ForkedEnd end = daktest::forkChild([&] {
      m.lp.p.env.echo = true;
      const int rc = rlseto(m.ctx, RLOPEN_LOGS);
      std::printf("RC %d LEFT %llu\n", rc, static_cast<unsigned long long>(rlBiCtl(m.ctx)->left));
    });
    if (c.fatal) {
      EXPECT_NE(end.out.find("MSG " + std::to_string(c.fatal)), std::string::npos) << end.out;
      EXPECT_EQ(end.out.find("RC "), std::string::npos) << end.out;
      EXPECT_EQ(end.out.find("MSG 5326"), std::string::npos) << end.out;
      // The open dates the log (block 0's open date) before the repair;
      // every other byte is as the damage left it.
      std::string after = sttest::readFile(m.lp.file);
      if (after.size() == damaged.size()) after.replace(1024 + RLCH_OPENDATE, 4, damaged, 1024 + RLCH_OPENDATE, 4);
      size_t at = 0;
      while (at < after.size() && at < damaged.size() && after[at] == damaged[at]) ++at;
      EXPECT_EQ(at, damaged.size()) << "first changed byte at block " << at / 1024 - 1 << " offset " << at % 1024;
    } else {
      EXPECT_NE(end.out.find("RC 0 LEFT 16"), std::string::npos) << end.out;
      EXPECT_NE(end.out.find("MSG 7161"), std::string::npos) << end.out;
    }
  }
}

// Writes landing out of order: block N of the current cluster use never
// reached the file (it holds what it held before) while block N+1, with the
// same counter, did. Recovery stops at N and adds its notes from there; a
// second crash must not let the reader run on from the new block N into the
// stale N+1, whose changes of block 12 no commit of the log ever kept.
TEST(Recovery, StaleBlocksPastALostOneAreNotReadAfterTheNextCrash) {
  Crashable m;
  m.freshOpen();
  const bictl* bi = rlBiCtl(m.ctx);
  const uint64_t first = bi->rlcurr;
  const uint64_t lost = first + 2;
  ASSERT_LT(lost + 2, first + uint64_t(bi->clusterBlocks));
  auto fileBytes = [&] {
    std::ifstream f(m.lp.file, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
  };
  rlbiflsh(m.ctx, -1);
  const std::vector<uint8_t> base = fileBytes();
  m.loseBlockBeforeStaleOnes(lost, base);
  ASSERT_EQ(rlseto(m.ctx, RLOPEN_LOGS), 0) << ::testing::PrintToString(m.lp.p.env.numbers());
  // Redo stopped at the lost block: block 12's changes are not there.
  const std::vector<uint8_t> untouched = m.saved[2];
  EXPECT_EQ(m.now(m.blocks[2]), untouched);
  // From here the model: the blocks as recovered, then the commits made
  // into the new block N.
  m.saved.clear();
  for (int64_t b : m.blocks) m.saved.push_back(m.now(b));
  std::vector<std::vector<uint8_t>> expect = m.saved;
  bi = rlBiCtl(m.ctx);
  // The same one block on, in a child: the new notes fill block N and run
  // on into N+1, whose write the next crash loses, so N+1 holds what the
  // recovery above left there. Read on from a full N, a stale N+1 would
  // give block 12 the changes of the use the first crash cut.
  {
    const std::string schema = m.lp.p.env.path("area6.d");
    const std::vector<uint8_t> logNow = fileBytes();
    std::ifstream in(schema, std::ios::binary);
    const std::vector<uint8_t> schemaNow{std::istreambuf_iterator<char>(in), {}};
    in.close();
    daktest::ForkedEnd next = daktest::forkChild([&] {
      m.lp.p.env.echo = true;
      m.commitUntil(m.blocks[0], lost + 1);
      CHILD_CHECK(bi->curBlk == lost + 1);
      m.crash();
      std::fstream f(m.lp.file, std::ios::binary | std::ios::in | std::ios::out);
      f.seekp(std::streamoff(lost + 2) * 1024);
      f.write(reinterpret_cast<const char*>(logNow.data()) + (lost + 2) * 1024, 1024);
      f.close();
      std::printf("RC %d\n", rlseto(m.ctx, RLOPEN_LOGS));
      std::printf("BLOCK 12 %s\n", m.now(m.blocks[2]) == untouched ? "untouched" : "changed");
    });
    EXPECT_NE(next.out.find("RC 0\n"), std::string::npos) << next.out;
    EXPECT_NE(next.out.find("BLOCK 12 untouched"), std::string::npos) << next.out;
    std::ofstream(m.lp.file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(logNow.data()), std::streamsize(logNow.size()));
    std::ofstream(schema, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(schemaNow.data()), std::streamsize(schemaNow.size()));
  }
  m.commitUntil(m.blocks[0], lost, &expect[0]);
  ASSERT_TRUE(bi->curBlk == lost && bi->curOfst > 100);
  m.crash();
  daktest::ForkedEnd end = daktest::forkChild([&] {
    m.lp.p.env.echo = true;
    const int rc = rlseto(m.ctx, RLOPEN_LOGS);
    std::printf("RC %d\n", rc);
    for (size_t i = 0; i < m.blocks.size(); ++i) {
      const std::vector<uint8_t> got = m.now(m.blocks[i]);
      std::printf("BLOCK %lld %s\n", static_cast<long long>(m.blocks[i]),
                  std::equal(got.begin() + 100, got.begin() + 200, expect[i].begin() + 100) ? "as modelled"
                                                                                             : "differs");
    }
  });
  EXPECT_NE(end.out.find("RC 0\n"), std::string::npos) << end.out;
  for (int64_t b : m.blocks)
    EXPECT_NE(end.out.find("BLOCK " + std::to_string(b) + " as modelled"), std::string::npos) << end.out;
}

// The reopen after a crash clears the counter of blocks past the lost one,
// and those clears are durable before the log's next note is. Through a
// model of the system's cache (pagecache.h), every crash point of the
// reopen and of the commits after it: a disk that kept the new block N
// but not the clear of N+1 would lead the next open's reader on from N
// into N+1's stale notes, giving block 12 changes no commit kept.
TEST(Recovery, TheReopensClearsOfStaleBlocksAreDurableBeforeTheNextNote) {
  for (const int raw : {1, 0}) {
    SCOPED_TRACE(raw ? "log writes through the synchronous descriptor" : "log writes buffered, then flushed");
    pagecache::Model model;  // before the files are opened
    Crashable m;
    m.lp.p.env.pub.raw = raw;
    m.freshOpen();
    const std::vector<std::vector<uint8_t>> found = m.saved;
    const bictl* bi = rlBiCtl(m.ctx);
    const uint64_t lost = bi->rlcurr + 2;
    ASSERT_LT(lost + 2, bi->rlcurr + uint64_t(bi->clusterBlocks));
    const std::string schema = m.lp.p.env.path("area6.d");
    rlbiflsh(m.ctx, -1);
    const std::vector<uint8_t> base = bytesOf(m.lp.file);
    m.loseBlockBeforeStaleOnes(lost, base);
    const std::vector<uint8_t> logBase = bytesOf(m.lp.file), schemaBase = bytesOf(schema);
    const size_t from = pagecache::state().events.size();
    ASSERT_EQ(rlseto(m.ctx, RLOPEN_LOGS), 0) << ::testing::PrintToString(m.lp.p.env.numbers());
    ASSERT_EQ(m.now(m.blocks[2]), found[2]);
    bi = rlBiCtl(m.ctx);
    // Commits that fill the new block N and run on into N+1: a crash
    // between the two finds N full, and a reader goes on to N+1.
    m.commitUntil(m.blocks[0], lost + 1);
    const std::vector<pagecache::Event> events(pagecache::state().events.begin() + long(from),
                                               pagecache::state().events.end());
    const std::vector<size_t> by = pagecache::flushes(events);
    size_t clears = 0;
    for (const pagecache::Event& e : events)
      clears += e.kind == 'w' && e.path == m.lp.file && e.at == int64_t(lost + 2) * 1024;
    ASSERT_GT(clears, 0u) << "the reopen cleared nothing";
    struct How {
      pagecache::Crash crash;
      uint32_t seed;
    };
    // A torn log block is left out: the open refuses it (17264) whatever
    // the reopen did. A buffered log orders none of its writes (the block
    // the reopen trims and the next one are written with no flush between,
    // and so are the commits), so only a crash that drops every unflushed
    // write is one it survives.
    std::vector<How> hows = {{pagecache::Crash::Drop, 0}};
    for (uint32_t s = 1; raw && s <= 8; ++s) hows.push_back({pagecache::Crash::Subset, s});
    for (size_t k = 0; k <= events.size(); ++k) {
      for (const How& h : hows) {
        SCOPED_TRACE(::testing::Message() << "after event " << k << " of " << events.size() << ", crash "
                                          << int(h.crash) << " seed " << h.seed);
        const std::vector<uint8_t> logImage = pagecache::imageAt(events, by, k, m.lp.file, logBase, h.crash, h.seed);
        const std::vector<uint8_t> schemaImage =
            pagecache::imageAt(events, by, k, schema, schemaBase, h.crash, h.seed + 100);
        const daktest::ForkedEnd end = daktest::forkChild([&] {
          m.saved = found;
          m.crash();
          put(m.lp.file, logImage);
          put(schema, schemaImage);
          std::memcpy(static_cast<void*>(m.mb), schemaImage.data() + 1024, sizeof(MSTRBLK));
          m.mb->mb_dbstate = DBOPEN;
          m.lp.p.env.echo = true;
          std::printf("\nRC %d\n", rlseto(m.ctx, RLOPEN_LOGS));
          std::printf("BLOCK 12 %s\n", m.now(m.blocks[2]) == found[2] ? "untouched" : "changed");
        });
        EXPECT_NE(end.out.find("\nRC 0\n"), std::string::npos) << end.out;
        EXPECT_NE(end.out.find("BLOCK 12 untouched"), std::string::npos) << end.out;
        if (HasFailure()) return;
      }
    }
  }
}

// The same clears when redo has nothing to do: the blocks on disk already
// hold every change the log keeps (a pool that wrote them after forcing
// the log), so no checkpoint follows the reopen and nothing else flushes
// the log before the next commit's notes go out. The clears must then be
// on disk before any later write of the log: a disk that kept a later
// block but not a clear would lead the next reader into stale notes.
TEST(Recovery, TheReopensClearsAreDurableWhenRedoHasNothingToDo) {
  for (const int raw : {1, 0}) {
    SCOPED_TRACE(raw ? "log writes through the synchronous descriptor" : "log writes buffered, then flushed");
    pagecache::Model model;  // before the files are opened
    Crashable m;
    m.lp.p.env.pub.raw = raw;
    m.freshOpen();
    const std::string schema = m.lp.p.env.path("area6.d");
    const uint64_t lost = rlBiCtl(m.ctx)->rlcurr + 2;
    rlbiflsh(m.ctx, -1);
    m.loseBlockBeforeStaleOnes(lost, bytesOf(m.lp.file));
    const std::vector<uint8_t> logBase = bytesOf(m.lp.file), schemaBase = bytesOf(schema);
    // A first open gives the blocks as redo leaves them (the roll-forward
    // open stops after redo: the transaction that the lost block cut off
    // is not backed out).
    ASSERT_EQ(rlseto(m.ctx, RLOPEN_LOGS | RLOPEN_ROLLFORWARD), 0) << ::testing::PrintToString(m.lp.p.env.numbers());
    std::vector<std::vector<uint8_t>> redone;
    for (int64_t b : m.blocks) redone.push_back(m.now(b));
    // The same crash, its blocks on disk holding all of that.
    m.saved = redone;
    m.crash();
    put(m.lp.file, logBase);
    put(schema, schemaBase);
    std::memcpy(static_cast<void*>(m.mb), schemaBase.data() + 1024, sizeof(MSTRBLK));
    m.mb->mb_dbstate = DBOPEN;
    const size_t from = pagecache::state().events.size();
    m.lp.p.env.messages.clear();
    ASSERT_EQ(rlseto(m.ctx, RLOPEN_LOGS), 0) << ::testing::PrintToString(m.lp.p.env.numbers());
    // Redo found every change on its block: the count 7161 gives is 0.
    int redoneNow = -1;
    for (const auto& msg : m.lp.p.env.messages)
      if (msg.number == 7161 && msg.args.size() == 3) redoneNow = std::stoi(msg.args[2]);
    EXPECT_EQ(redoneNow, 0);
    m.commitUntil(m.blocks[0], lost + 1);
    const std::vector<pagecache::Event> events(pagecache::state().events.begin() + long(from),
                                               pagecache::state().events.end());
    const std::vector<size_t> by = pagecache::flushes(events);
    const int64_t clearAt = int64_t(lost + 2) * 1024;
    size_t clear = events.size();
    for (size_t i = 0; i < events.size() && clear == events.size(); ++i)
      if (events[i].kind == 'w' && events[i].path == m.lp.file && events[i].at == clearAt) clear = i;
    ASSERT_LT(clear, events.size()) << "the reopen cleared nothing";
    int later = 0;
    for (size_t k = clear + 1; k < events.size(); ++k) {
      if (events[k].kind != 'w' || events[k].path != m.lp.file || events[k].at == clearAt) continue;
      ++later;
      EXPECT_TRUE(pagecache::durableAt(events, by, clear, k)) << "log write at byte " << events[k].at
                                                              << " (event " << k << ") before the clear is on disk";
    }
    EXPECT_GT(later, 0);
  }
}

namespace {

// Logs the user's ready-to-commit note (coordinator `coord`, named `name`),
// as the prepare of a two-phase commit does: its do-function puts the
// transaction into the ready-to-commit table.
void logReady(dsmContext* ctx, uint32_t coord, const char* name) {
  uint8_t n[RL_RCOMM_LEN];
  rlInitNote(n, RL_RCOMM_LEN, RL_RCOMM, RL_LOGBI | RL_PHY, 1);
  const int32_t trid = ctx->pusrctl->uc_task;
  std::memcpy(n + RLR_TRID, &trid, 4);
  n[RLR_PHASE] = TM_PREPARE;
  std::vector<uint8_t> d = {uint8_t(coord >> 24), uint8_t(coord >> 16), uint8_t(coord >> 8), uint8_t(coord)};
  d.insert(d.end(), name, name + std::strlen(name) + 1);
  rlLogAndDo(ctx, n, 0, uint32_t(d.size()), d.data());
}

int gSeriesNotes = 0;
void countSeries(dsmContext*, const uint8_t* note, uint32_t) { gSeriesNotes += note[RLN_CODE] == RL_RCTAB_CODE; }

// The trids of the "MSG `number` |trid|..." lines of `out`, in order.
std::vector<long long> limboTrids(const std::string& out, int number) {
  std::vector<long long> v;
  const std::string key = "MSG " + std::to_string(number) + " |";
  for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1))
    v.push_back(std::stoll(out.substr(at + key.size())));
  return v;
}

}  // namespace

// A ready-to-commit series that first appears in a later cluster than the
// one redo starts from meets places redo already filled from the
// transactions' own ready-to-commit notes. Redo starts before the series;
// after it one transaction of the series commits and another one prepares.
// The limbo step then names exactly the transactions in limbo at the crash;
// a first recovery whose operator commits one and then quits leaves the
// other alone in limbo for the next recovery.
TEST(Recovery, ALaterClustersReadyToCommitSeriesGivesTheLimboStepExactlyItsTransactions) {
  Crashable m;
  m.lp.p.env.pub.totalUsers = 8;  // four users' transactions live at once
  m.freshOpen();
  bmtest::Pool& p = m.lp.p;
  const uint64_t first = rlBiCtl(m.ctx)->rlcurr;
  auto change = [&](int user, int64_t b, int slot, uint8_t v) {
    const QP q = p.lock(user, b, BM_EXCL);
    uint8_t bytes[kBytes];
    std::memset(bytes, v, kBytes);
    bkReplace(p.as(user), q, p.buf(q)->bt_pblk + 100 + kBytes * slot, bytes, kBytes);
    p.release(user, q);
  };
  auto prepare = [&](int user, int slot, uint32_t coord, const char* name) {
    EXPECT_EQ(tmstrt(p.as(user)), 0);
    change(user, m.blocks[size_t(user) % m.blocks.size()], slot, uint8_t(0x40 + user));
    logReady(p.as(user), coord, name);
    return p.users[user]->uc_task;
  };
  const int32_t a = prepare(1, 0, 501, "north");  // in limbo at the crash
  prepare(2, 1, 502, "south");                    // in the series, then committed
  prepare(0, 2, 503, "east");                     // committed before the series
  ASSERT_EQ(tmend(p.as(0), TM_COMMIT, nullptr, 0), 0);
  ASSERT_EQ(tmRcmTable(m.ctx)->count, 2);
  gSeriesNotes = 0;
  const rlNoteTraceFn before = rlSetNoteTrace(countSeries);
  rlclcls(m.ctx, 0);
  rlclnxt(m.ctx);
  rlSetNoteTrace(before);
  ASSERT_EQ(gSeriesNotes, 1);
  const uint64_t series = rlBiCtl(m.ctx)->rlcurr;
  ASSERT_NE(series, first);
  ASSERT_EQ(tmend(p.as(2), TM_COMMIT, nullptr, 0), 0);
  const int32_t c = prepare(3, 3, 504, "west");  // prepared after the series
  ASSERT_EQ(tmRcmTable(m.ctx)->count, 2);
  m.crash();
  for (dak::usrctl* u : p.users) u->uc_task = 0, u->uc_txflags = 0;
  const std::set<long long> limbo = {a, c};
  // The crashed run opened the log a while ago: each recovery below stamps
  // a later date into the log's header and the master block, so a recovery
  // that did not start from the master block the one before it left on
  // disk would find the two dates differ (and not only when the clock
  // happens to tick between them).
  {
    const uint32_t longAgo = m.mb->mb_biopen - 3600;
    const int fd = ::open(m.lp.file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    uint32_t header = 0;  // the first cluster's header is log block 0, at 1 KiB
    const bool read = ::pread(fd, &header, 4, off_t(1024 + RLCH_OPENDATE)) == 4;
    const bool stamped = read && header == m.mb->mb_biopen &&
                         ::pwrite(fd, &longAgo, 4, off_t(1024 + RLCH_OPENDATE)) == 4;
    ::close(fd);
    ASSERT_TRUE(stamped) << "the header's date " << header << ", the master block's " << m.mb->mb_biopen;
    m.mb->mb_biopen = longAgo;
    ASSERT_EQ(bmFlushMasterblock(m.ctx), 0);
  }

  // Reports only: every limbo transaction once, then status 8. Each
  // recovery is a new process after the one before it: it reads the master
  // block the earlier one left on disk (the log file is shared already).
  const std::string schema = p.env.path("area6.d");
  auto recover = [&](const char* answers) {
    return daktest::forkChild([&] {
      const std::vector<uint8_t> disk = bytesOf(schema);
      CHILD_CHECK(disk.size() >= 1024 + sizeof(MSTRBLK));
      std::memcpy(static_cast<void*>(m.mb), disk.data() + 1024, sizeof(MSTRBLK));
      p.env.echo = true;
      if (answers) {
        FILE* f = std::tmpfile();
        std::fputs(answers, f);
        std::rewind(f);
        ::dup2(::fileno(f), 0);
      }
      std::printf("RC %d\n", rlseto(m.ctx, RLOPEN_LOGS | (answers ? TM_LIMBO_ASK : 0)));
    });
  };
  const daktest::ForkedEnd told = recover(nullptr);
  EXPECT_EQ(told.status, 8) << told.out;
  EXPECT_NE(told.out.find("MSG 5326 |" + std::to_string(first) + "\n"), std::string::npos) << told.out;
  const std::vector<long long> reported = limboTrids(told.out, 2038);
  EXPECT_EQ(std::multiset<long long>(reported.begin(), reported.end()),
            std::multiset<long long>(limbo.begin(), limbo.end()))
      << told.out;

  // The operator commits the first one asked about, then quits.
  const daktest::ForkedEnd asked = recover("y\ny\nq\n");
  EXPECT_EQ(asked.status, 8) << asked.out;
  const std::vector<long long> questions = limboTrids(asked.out, 2039);
  ASSERT_EQ(questions.size(), 2u) << asked.out;
  EXPECT_TRUE(limbo.count(questions[0]) && limbo.count(questions[1]) && questions[0] != questions[1]) << asked.out;
  const daktest::ForkedEnd again = recover(nullptr);
  EXPECT_EQ(again.status, 8) << again.out;
  EXPECT_EQ(limboTrids(again.out, 2038), std::vector<long long>{questions[1]}) << again.out;
}

// The snapshot notes that open a cluster carry their places 1, 2, ...: a
// first one that names another place was damaged, and redo ends with 7160
// (the place found, the one wanted) before it rebuilds anything from it.
TEST(Recovery, ASnapshotNoteOutOfPlaceEndsRedo) {
  const daktest::ForkedEnd end = daktest::forkChild([] {
    Crashable m;
    m.freshOpen();
    ASSERT_EQ(tmstrt(m.ctx), 0);
    m.change(m.blocks[0], 0, 0x31);
    ASSERT_EQ(tmend(m.ctx, TM_COMMIT, nullptr, 0), 0);
    const uint64_t first = rlBiCtl(m.ctx)->rlcurr;
    m.crash();
    // The cluster's first note (its snapshot's first) lies just past the
    // cluster header, behind its length word; log block n is at (n + 1) KiB.
    const off_t at = off_t((first + 1) * 1024 + RLBI_CLHDR + 2 + RLI_PLACE);
    const int fd = ::open(m.lp.file.c_str(), O_RDWR);
    uint8_t place = 0;
    if (fd < 0 || ::pread(fd, &place, 1, at) != 1 || place != 1) std::printf("NOT AT THE SNAPSHOT %d\n", place);
    place = 2;
    if (::pwrite(fd, &place, 1, at) != 1) std::printf("NOWRITE\n");
    ::close(fd);
    m.lp.p.env.echo = true;
    std::printf("RC %d\n", rlseto(m.ctx, RLOPEN_LOGS));
  });
  EXPECT_EQ(end.out.find("NOT AT THE SNAPSHOT"), std::string::npos) << end.out;
  EXPECT_NE(end.out.find("MSG 7160 |2|0"), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find("RC "), std::string::npos) << end.out;
  EXPECT_EQ(end.status, 2) << end.out;
}

// A crash whose log ends inside a note (its continuation never reached the
// disk): recovery goes on writing from the note's start, where its first
// bytes still lie past the new notes until the block fills. Past a
// block's used bytes a reader wants zeros, so the cut bytes are cleared:
// the next crash's recovery reads that block as a sound end of the log.
TEST(Recovery, ALogCutInsideANoteReadsSoundlyAfterTheNextCrash) {
  Crashable m;
  m.freshOpen();
  const bictl* bi = rlBiCtl(m.ctx);
  // Commits until a block's first notes are in; a long note of a live
  // transaction then starts early in the block and runs on into the next.
  for (int guard = 0; !(bi->curBlk > bi->rlcurr && bi->curOfst > 200 && bi->curOfst < 400); ++guard) {
    ASSERT_LT(guard, 1000);
    ASSERT_EQ(tmstrt(m.ctx), 0);
    m.change(m.blocks[0], guard % 12, static_cast<uint8_t>(guard));
    ASSERT_EQ(tmend(m.ctx, TM_COMMIT, nullptr, 0), 0);
  }
  const uint64_t cut = bi->curBlk;
  ASSERT_EQ(tmstrt(m.ctx), 0);
  {
    std::vector<uint8_t> note(40), data(800, 0xab);
    rlInitNote(note.data(), 40, 82, RL_LOGBI, 1);
    rlLogAndDo(m.ctx, note.data(), 0, uint32_t(data.size()), data.data());
  }
  const uint64_t last = bi->curBlk;
  ASSERT_GT(last, cut);  // the note runs on past its first block
  m.crash();
  {
    // The blocks after it never landed.
    std::fstream f(m.lp.file, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(std::streamoff(cut + 2) * 1024);
    const std::vector<char> zeros(size_t(last - cut) * 1024, 0);
    f.write(zeros.data(), std::streamsize(zeros.size()));
    ASSERT_TRUE(f.good());
  }
  ASSERT_EQ(rlseto(m.ctx, RLOPEN_LOGS), 0) << ::testing::PrintToString(m.lp.p.env.numbers());
  EXPECT_EQ(m.lp.p.env.count(7161), 1);
  bi = rlBiCtl(m.ctx);
  ASSERT_EQ(bi->curBlk, cut);  // the notes since, fewer bytes than were cut
  m.crash();
  daktest::ForkedEnd end = daktest::forkChild([&] {
    m.lp.p.env.echo = true;
    std::printf("RC %d\n", rlseto(m.ctx, RLOPEN_LOGS));
  });
  EXPECT_NE(end.out.find("RC 0\n"), std::string::npos) << end.out;
}

namespace {

// A truncation of the log run in a child whose I/O fails as `arm` sets it
// up: the child's output and end. Three committed transactions come first,
// the log forced and the master block written, so that the child's own
// master-block write is the truncation's.
struct FailedTruncation {
  Crashable m;
  std::vector<std::vector<uint8_t>> expect;
  off_t logBytes = 0;
  daktest::ForkedEnd end;
  explicit FailedTruncation(const std::function<void(Crashable&)>& arm) {
    m.freshOpen();
    expect = m.saved;
    for (int t = 0; t < 3; ++t) {
      EXPECT_EQ(tmstrt(m.ctx), 0);
      for (size_t i = 0; i < m.blocks.size(); ++i) {
        const auto v = static_cast<uint8_t>(0x40 + 0x10 * t + int(i));
        m.change(m.blocks[i], t, v);
        std::memset(expect[i].data() + 100 + kBytes * t, v, kBytes);
      }
      EXPECT_EQ(tmend(m.ctx, TM_COMMIT, nullptr, 0), 0);
    }
    rlbiflsh(m.ctx, -1);
    EXPECT_EQ(bmFlushMasterblock(m.ctx), 0);
    struct stat st {};
    EXPECT_EQ(::stat(m.lp.file.c_str(), &st), 0);
    logBytes = st.st_size;
    end = daktest::forkChild([&] {
      m.lp.p.env.echo = true;
      arm(m);
      const int rc = rlbitrnc(m.ctx, 0, 0, 0);
      std::printf("\nRETURNED %d\n", rc);
    });
  }
  // The master block's log state on disk.
  int biState() {
    std::ifstream f(m.lp.p.env.path("area6.d"), std::ios::binary);
    f.seekg(1024 + 138);
    return f.get();
  }
  off_t logSize() {
    struct stat st {};
    return ::stat(m.lp.file.c_str(), &st) == 0 ? st.st_size : -1;
  }
  // This process forgets its log and takes the master block as the child
  // left it on disk, as the next process to open the database would.
  void takeDisk() {
    rlBiFree(m.ctx);
    tmfree(m.ctx);
    const int fd = ::open(m.lp.p.env.path("area6.d").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> b(1024);
    ASSERT_EQ(::pread(fd, b.data(), b.size(), 1024), 1024);
    ::close(fd);
    std::memcpy(static_cast<void*>(m.mb), b.data(), sizeof(MSTRBLK));
    m.ctx->pusrctl->uc_task = 0;
    m.ctx->pusrctl->uc_txflags = 0;
  }
  // The log takes a transaction after the open and gives it back after a
  // crash that lost the blocks it changed.
  void logStillServes() {
    m.saved.clear();
    for (int64_t b : m.blocks) m.saved.push_back(m.now(b));
    ASSERT_EQ(tmstrt(m.ctx), 0);
    m.change(m.blocks[0], 5, 0x77);
    ASSERT_EQ(tmend(m.ctx, TM_COMMIT, nullptr, 0), 0);
    std::memset(expect[0].data() + 100 + kBytes * 5, 0x77, kBytes);
    m.crash();
    ASSERT_EQ(rlseto(m.ctx, RLOPEN_LOGS), 0) << ::testing::PrintToString(m.lp.p.env.numbers());
    expectChanges("after the crash that followed the truncation's failure");
  }
  // The changed bytes of each block (its header's counter aside) as the
  // commits made them.
  void expectChanges(const char* when) {
    SCOPED_TRACE(when);
    for (size_t i = 0; i < m.blocks.size(); ++i) {
      const std::vector<uint8_t> got = m.now(m.blocks[i]);
      EXPECT_TRUE(std::equal(got.begin() + 100, got.begin() + 200, expect[i].begin() + 100)) << m.blocks[i];
    }
  }
};

int gFailedCuts = 0;

}  // namespace

// The log's cut failing (the file's truncation refused) ends the process
// (9377) before the truncation returns: nothing says it was done. The
// master block already says truncated and every block the log protected is
// on disk, so the next open starts a new log over the uncut file, and that
// log serves.
TEST(Recovery, ATruncationWhoseCutFailsEndsTheProcessAndTheNextOpenStartsClean) {
  FailedTruncation f([](Crashable&) {
    bkxtnTruncateFile = [](int, int64_t) {
      ++gFailedCuts;
      std::printf("\nCUT REFUSED\n");
      errno = EIO;
      return -1;
    };
  });
  EXPECT_NE(f.end.status, 0) << f.end.out;
  EXPECT_NE(f.end.out.find("CUT REFUSED"), std::string::npos) << f.end.out;
  EXPECT_NE(f.end.out.find("MSG 9377"), std::string::npos) << f.end.out;
  EXPECT_EQ(f.end.out.find("RETURNED"), std::string::npos) << f.end.out;
  EXPECT_EQ(gFailedCuts, 0) << "the refusal ran in this process";
  EXPECT_EQ(f.logSize(), f.logBytes) << "the log was cut";
  EXPECT_EQ(f.biState(), BITRUNC);
  // The blocks as the child flushed them before the master block said
  // truncated: the pool's images are the disk's.
  f.takeDisk();
  ASSERT_EQ(rlseto(f.m.ctx, RLOPEN_LOGS), 0) << ::testing::PrintToString(f.m.lp.p.env.numbers());
  f.expectChanges("after the next open");
  f.logStillServes();
}

// The master block's write failing as the truncation marks the log cut
// ends the process at the block layer (6072) before anything of the log is
// cut, and the truncation never returns: nothing says it was done. The
// master block on disk still says the log is live, so the next open redoes
// the committed changes from it over blocks that lost them.
TEST(Recovery, ATruncationWhoseMasterBlockWriteFailsLeavesTheLogToRecoverFrom) {
  FailedTruncation f([](Crashable& m) {
    auto failMaster = [](dsmContext* ctx, iotbl* io, bkIoCounters* c, int64_t block, void* buf, int count,
                         int shift) {
      if (block == 1 && shift == 10) {
        std::printf("\nMASTER WRITE REFUSED\n");
        errno = EIO;
        return -1;
      }
      return bkioWriteBuffered(ctx, io, c, block, buf, count, shift);
    };
    iotbl* io = bkIOTableGet(m.ctx, &m.lp.p.area->extents[0], "test");
    CHILD_CHECK(io != nullptr);
    io->writeBuffered = failMaster;
    io->writeUnBuffered = failMaster;
  });
  EXPECT_NE(f.end.status, 0) << f.end.out;
  EXPECT_NE(f.end.out.find("MASTER WRITE REFUSED"), std::string::npos) << f.end.out;
  EXPECT_NE(f.end.out.find("MSG 6072"), std::string::npos) << f.end.out;
  EXPECT_EQ(f.end.out.find("RETURNED"), std::string::npos) << f.end.out;
  EXPECT_EQ(f.logSize(), f.logBytes) << "the log was cut";
  EXPECT_NE(f.biState(), BITRUNC);
  // A crash's loss: the pool's blocks as the first open found them.
  f.m.crash();
  ASSERT_EQ(rlseto(f.m.ctx, RLOPEN_LOGS), 0) << ::testing::PrintToString(f.m.lp.p.env.numbers());
  EXPECT_EQ(f.m.lp.p.env.count(7161), 1) << ::testing::PrintToString(f.m.lp.p.env.numbers());
  f.expectChanges("after the next open");
  f.logStillServes();
}
