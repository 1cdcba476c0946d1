// Opening a before-image log kept at a clean close: the warm start without
// backout reopens the newest cluster just after the kept note, redoes
// nothing and the log read back by Python holds every note of the runs
// before and after, in order; a ring grown before the close (as -C bigrow
// grows it) is found whole and the position still holds. The crash road
// redoes the log and goes on after it; the force option throws the log away with its messages and the taint mark;
// the flags of a crashed database (rlchk).
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/env/latch.h"
#include "engine/log/rlbi.h"
#include "engine/log/rlbiopen.h"
#include "engine/log/rlbiwrite.h"
#include "engine/log/rlcluster.h"
#include "engine/log/rltm.h"
#include "engine/storage/bmflush.h"
#include "logtest.h"
#include "pagecache.h"
#include "support/forked.h"

using namespace dak;

// Its own namespace: the folder's test files are compiled as one unit.
namespace warmstart_test {

namespace {

constexpr int32_t kBlock = 1024;
constexpr int32_t kClusterBlocks = 16;
constexpr int kChangeCode = 82;  // logtest::logChange's note

struct MasterPool : logtest::MasterPool {
  MasterPool() : logtest::MasterPool(kBlock, kClusterBlocks) { closedCleanly(); }
  // State, flags, BI state, reopen offset and block, tainted bits.
  std::vector<long long> onDisk() {
    return logtest::MasterPool::onDisk(
        "*struct.unpack_from('<H',d,28), *struct.unpack_from('<H',d,34), d[138], "
        "*struct.unpack_from('<Iq',d,272), *struct.unpack_from('<H',d,32)");
  }
  // One committed transaction of one change note.
  void commitOne() {
    ASSERT_EQ(tmstrt(ctx), 0);
    logtest::logChange(ctx);
    ASSERT_EQ(tmend(ctx, TM_COMMIT, nullptr, 0), 0);
  }
  // A clean open of a truncated log, as after a truncation at the close.
  void freshOpen() {
    lp.p.env.pub.integ = 0;
    rlsetc(ctx);
    lp.p.env.pub.integ = 1;
    ASSERT_EQ(rlseto(ctx, RLOPEN_LOGS), 0) << ::testing::PrintToString(lp.p.env.numbers());
  }
  // Closes with the log kept: the position recorded (block, offset).
  std::pair<long long, long long> keptClose() {
    const bictl* bi = rlBiCtl(ctx);
    const std::pair<long long, long long> at{static_cast<long long>(bi->lastblk), bi->lastOfst};
    rlsetc(ctx);
    return at;
  }
  std::string bytes(const std::string& file) const {
    std::ifstream f(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
};

enum { kState, kFlags, kBiState, kReopenOfst, kReopenBlk, kTainted };

std::vector<std::string> at(std::pair<long long, long long> p) {
  return {std::to_string(p.first), std::to_string(p.second)};
}

// The change notes of a read-back log and whether they all lie in order.
int changes(const logtest::ReadBack& r) {
  int n = 0;
  for (const logtest::Rec& rec : r.notes) n += rec.code == kChangeCode;
  return n;
}

}  // namespace

// A kept log reopens at its position through the warm start (12423 shows
// that it ran), with nothing redone and nothing written by the open; the
// next transaction follows the kept note, and the next close records a
// position beyond it that the open after honours again.
TEST(WarmStart, KeptLogReopensAfterTheKeptNote) {
  MasterPool m;
  m.freshOpen();
  m.commitOne();
  const auto first = m.keptClose();
  auto d = m.onDisk();
  ASSERT_EQ(d[kFlags], 0x6000);
  ASSERT_EQ(d[kBiState], BIEXIST);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto kept = round == 0 ? first : m.keptClose();
    m.lp.p.env.messages.clear();
    // The age limit (-G, the open's floor being spent) that warm start reports.
    m.lp.p.env.pub.agetime = 30 + round;
    ASSERT_EQ(rlseto(m.ctx, RLOPEN_LOGS), 0) << ::testing::PrintToString(m.lp.p.env.numbers());
    const sttest::Message* opened = m.lp.p.env.find(15321);
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(opened->args, at(kept));
    ASSERT_NE(m.lp.p.env.find(12423), nullptr);
    EXPECT_EQ(m.lp.p.env.find(12423)->args, std::vector<std::string>{std::to_string(30 + round)});
    EXPECT_EQ(m.lp.p.env.count(17006), 0);
    const bictl* bi = rlBiCtl(m.ctx);
    ASSERT_NE(bi, nullptr);
    EXPECT_EQ(bi->logOpen, 1);
    EXPECT_EQ(bi->warmStart, 0);
    EXPECT_EQ(static_cast<long long>(bi->curBlk), kept.first);
    EXPECT_EQ(bi->curOfst, kept.second + 1);
    EXPECT_EQ(bi->rlsize, uint64_t(4 * kClusterBlocks));
    EXPECT_NE(tmTable(m.ctx), nullptr);
    // The kept position is spent: a crash from here on is not a reopen.
    d = m.onDisk();
    EXPECT_EQ(d[kFlags] & 0x6000, 0);
    EXPECT_EQ(d[kReopenBlk], 0);
    EXPECT_EQ(d[kReopenOfst], 0);
    EXPECT_EQ(d[kBiState], BIEXIST);
    EXPECT_EQ(rlOpenRoad(m.mb), RLROAD_CRASH);
    if (round == 0) {
      // The open wrote no note: the log's notes are the first run's.
      const logtest::ReadBack r = m.lp.readBack();
      EXPECT_EQ(changes(r), 1);
      EXPECT_TRUE(r.backwardMatches);
    }
    m.commitOne();
    const logtest::ReadBack r = m.lp.readBack();
    EXPECT_EQ(changes(r), round + 2);
    EXPECT_TRUE(r.backwardMatches);
    ASSERT_FALSE(r.notes.empty());
    const logtest::Rec& last = r.notes.back();
    EXPECT_GT(last.endBlock * kBlock + last.endOffset, kept.first * kBlock + kept.second);
  }
}

// The kept note in the cluster's first block, one within it and its last
// block: the reopen goes on in that very block (none of the cluster's
// blocks is dropped or has its counter taken), the next commit follows the
// kept note in the file, and the control dump names the block before the
// current one as the run before the close named it.
TEST(WarmStart, KeptNoteAnywhereInTheClusterReopensInItsBlock) {
  // The dump's previous-block field.
  auto prevBlk = [](MasterPool& m) {
    m.lp.p.env.messages.clear();
    rlStructDump(m.ctx, 0);
    for (const sttest::Message& msg : m.lp.p.env.messages)
      if (msg.format.rfind("%LRedoBlk:", 0) == 0 && msg.args.size() > 4) return msg.args[4];
    ADD_FAILURE() << "no recovery line in the dump";
    return std::string();
  };
  for (const uint64_t target : {uint64_t{0}, uint64_t{7}, uint64_t{kClusterBlocks - 1}}) {
    SCOPED_TRACE(target);
    MasterPool m;
    m.freshOpen();
    const bictl* bi = rlBiCtl(m.ctx);
    const uint64_t first = bi->rlcurr;
    int commits = 0;
    do {
      m.commitOne();
      ++commits;
    } while (bi->lastblk < first + target && bi->rlcurr == first && commits < 2000);
    ASSERT_EQ(bi->rlcurr, first);
    ASSERT_EQ(bi->lastblk, first + target);
    // Room left in the block for the commit after the reopen.
    ASSERT_LT(bi->lastOfst, kBlock - 200);
    ASSERT_EQ(bi->curBlk, bi->lastblk);
    const std::string prevBefore = prevBlk(m);
    const auto kept = m.keptClose();
    ASSERT_EQ(rlseto(m.ctx, RLOPEN_LOGS), 0) << ::testing::PrintToString(m.lp.p.env.numbers());
    bi = rlBiCtl(m.ctx);
    EXPECT_EQ(bi->rlcurr, first);
    EXPECT_EQ(static_cast<long long>(bi->curBlk), kept.first);
    EXPECT_EQ(bi->curOfst, kept.second + 1);
    EXPECT_EQ(prevBlk(m), prevBefore);
    m.commitOne();
    EXPECT_EQ(bi->rlcurr, first);
    const logtest::ReadBack r = m.lp.readBack();
    EXPECT_EQ(changes(r), commits + 1);
    EXPECT_TRUE(r.backwardMatches);
    ASSERT_FALSE(r.notes.empty());
    EXPECT_EQ(r.notes.back().endBlock, kept.first);
  }
}

// A kept position the master block no longer holds rightly (an offset past
// its block or inside its header, before or past the kept block's notes, a
// block of another cluster or one the cluster's use never wrote) is not
// taken: the open says so (17900) and the log goes on after its last note,
// every note kept, as an independent reader of the file finds after the
// next commit. Taken, such a position sent the writer outside its block or
// left the log holding bytes no reader takes for a note.
TEST(WarmStart, ADamagedKeptPositionReopensAfterTheLastNote) {
  struct Case {
    const char* name;
    int64_t block;     // added to the kept block
    int64_t offset;    // added to the kept offset, unless `absolute`
    bool absolute;
  };
  const Case cases[] = {
      {"past the block", 0, kBlock + 8, true},
      {"negative", 0, 0xFFFFFFF0LL, true},
      {"inside the header", 0, 10, true},
      {"past the notes", 0, 48, false},
      {"inside the last note", 0, -40, false},
      {"another cluster", kClusterBlocks, 0, false},
      {"a block not written", 3, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      MasterPool m;
      m.freshOpen();
      constexpr int kCommits = 3;
      for (int i = 0; i < kCommits; ++i) m.commitOne();
      const auto kept = m.keptClose();
      CHILD_CHECK(kept.first + 3 < kClusterBlocks);
      m.mb->mb_biReopenBlock = kept.first + c.block;
      m.mb->mb_biReopenOffset = static_cast<uint32_t>(c.absolute ? c.offset : kept.second + c.offset);
      m.lp.p.env.messages.clear();
      const int rc = rlseto(m.ctx, RLOPEN_LOGS);
      const sttest::Message* said = m.lp.p.env.find(17900);
      const bictl* bi = rlBiCtl(m.ctx);
      std::printf("OPEN %d SAID %s AT %d\n", rc,
                  said ? (said->args[0] + "/" + said->args[1]).c_str() : "-",
                  int(static_cast<long long>(bi->curBlk) == kept.first && bi->curOfst == kept.second + 1));
      m.commitOne();
      const logtest::ReadBack r = m.lp.readBack();
      std::printf("READ %d %d\n", changes(r), int(r.backwardMatches));
      std::printf("KEPT %lld/%lld\n", kept.first + c.block,
                  c.absolute ? static_cast<long long>(static_cast<int32_t>(static_cast<uint32_t>(c.offset)))
                             : kept.second + c.offset);
    });
    EXPECT_EQ(end.status, 0) << end.out;
    const size_t k = end.out.find("KEPT ");
    EXPECT_NE(k, std::string::npos) << end.out;
    if (k == std::string::npos) continue;
    const std::string keptAt = end.out.substr(k + 5, end.out.find('\n', k) - k - 5);
    EXPECT_NE(end.out.find("OPEN 0 SAID " + keptAt + " AT 1\n"), std::string::npos) << end.out;
    EXPECT_NE(end.out.find("READ 4 1\n"), std::string::npos) << end.out;
  }
}

// A block of the newest cluster's use before the kept one that is not full
// (damage: the close flushed every block whole, as the writer moves on
// only from a full one) ends that use for every reader. The kept position
// past it is not taken (17900), and the log goes on where a reader ends:
// taken, or with the log going on after the last block of the counter, the
// commits made after the reopen lay past the readers' end and a crash then
// lost them. The blocks of the use past the damaged one lose their counter.
TEST(WarmStart, AKeptPositionPastABlockNotFullIsNotTaken) {
  for (const bool keptPositionDamaged : {false, true}) {
    SCOPED_TRACE(keptPositionDamaged);
    MasterPool m;
    m.freshOpen();
    const bictl* bi = rlBiCtl(m.ctx);
    const uint64_t first = bi->rlcurr;
    const uint64_t torn = first + 1;
    int commits = 0, inTorn = 0;
    std::string image;  // block `torn` on disk while it was part-filled
    while (bi->lastblk < first + 3 && bi->rlcurr == first && commits < 2000) {
      m.commitOne();
      ++commits;
      if (image.empty() && bi->curBlk == torn && bi->curOfst < kBlock - 100) {
        rlbiflsh(m.ctx, -1);
        image = m.bytes(m.lp.file).substr(static_cast<size_t>(torn + 1) * kBlock, kBlock);
        inTorn = commits;
      }
    }
    ASSERT_EQ(bi->rlcurr, first);
    ASSERT_EQ(bi->lastblk, first + 3);
    ASSERT_EQ(image.size(), size_t(kBlock));
    const auto kept = m.keptClose();
    if (keptPositionDamaged) m.mb->mb_biReopenOffset = static_cast<uint32_t>(kept.second + 48);
    {
      std::fstream f(m.lp.file, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>((torn + 1) * kBlock));
      f.write(image.data(), kBlock);
    }
    m.lp.p.env.messages.clear();
    ASSERT_EQ(rlseto(m.ctx, RLOPEN_LOGS), 0) << ::testing::PrintToString(m.lp.p.env.numbers());
    EXPECT_EQ(m.lp.p.env.count(17900), 1);
    bi = rlBiCtl(m.ctx);
    EXPECT_EQ(bi->curBlk, torn);
    m.commitOne();
    rlbiflsh(m.ctx, -1);
    // The log's own forward reader, over the file alone.
    for (rlbuf* b = rlBiCtl(m.ctx)->qall; b; b = b->qnext) b->bk.bt_dbkey = -1;
    rlReader r;
    rlinitn(m.ctx, &r, first, nullptr);
    const uint8_t* n = nullptr;
    int rc, read = 0;
    while ((rc = rlBiReadNext(m.ctx, &r, &n)) == 1) read += n[RLN_CODE] == kChangeCode;
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read, inTorn + 1);
    // Nothing of the lost use's later blocks is left under its counter.
    for (uint64_t b = torn + 1; b <= first + 3; ++b) {
      const std::string blk = m.bytes(m.lp.file).substr(static_cast<size_t>(b + 1) * kBlock, kBlock);
      int32_t ctr;
      std::memcpy(&ctr, blk.data() + RLBH_CTR, 4);
      EXPECT_NE(ctr, bi->rlctr) << b;
    }
  }
}

// A note of the newest cluster whose length word was damaged after the
// close, the kept block's header and used bytes still naming the kept
// position: in the kept block, the log's last, a reader takes it for a
// torn end and ends before it; in a full block before it, a reader refuses
// it (5111). Either way the kept position is not taken (17900) and the log
// goes on where the readers end, the damaged note and all past it cut
// (notes of transactions the close made durable, nothing left to redo or
// undo), so that the commit after the reopen is read back and the log
// reads to its end. Taken, or with the log going on after its last note,
// the commit lay past the readers' end, lost to a crash, or the log could
// not be recovered at all.
TEST(WarmStart, ADamagedNoteBeforeTheKeptPositionEndsTheLogWhereReadersEnd) {
  // The note damaged: the kept block's last, the first lying whole in the
  // full block after the cluster's first, or the cluster's first (its
  // snapshot), before which no note reads: the cluster then takes a new
  // use, with a snapshot of its own.
  enum Where { kKeptBlock, kFullBlockBefore, kSnapshot };
  for (const Where where : {kKeptBlock, kFullBlockBefore, kSnapshot}) {
    SCOPED_TRACE(where);
    const bool inKeptBlock = where == kKeptBlock;
    MasterPool m;
    m.freshOpen();
    bictl* bi = rlBiCtl(m.ctx);
    const uint64_t first = bi->rlcurr;
    int commits = 0;
    do {
      m.commitOne();
      ++commits;
    } while (where == kFullBlockBefore && bi->lastblk < first + 3 && commits < 2000);
    ASSERT_EQ(bi->rlcurr, first);
    // The note to damage: the last one, or the first lying whole in the
    // full block after the cluster's first; the change notes before it.
    struct Note {
      uint64_t block;
      int32_t start;
    };
    std::vector<Note> whole;
    std::vector<int> changesBefore;
    {
      rlbiflsh(m.ctx, -1);
      rlReader r;
      rlinitn(m.ctx, &r, first, nullptr);
      const uint8_t* n = nullptr;
      int seen = 0;
      uint64_t prevBlock = first;
      int32_t prevEnd = RLBI_CLHDR - 1;
      while (rlBiReadNext(m.ctx, &r, &n) == 1) {
        const int32_t start = r.posOffset + 1 - (r.len + 4);
        const bool sameBlock = r.posBlock == prevBlock ? start == prevEnd + 1 : start == RLBI_HDR;
        if (sameBlock && start >= RLBI_HDR) {
          whole.push_back({r.posBlock, start});
          changesBefore.push_back(seen);
        }
        seen += n[RLN_CODE] == kChangeCode;
        prevBlock = r.posBlock;
        prevEnd = r.posOffset;
      }
    }
    size_t pick = where == kSnapshot ? 0 : whole.size() - 1;
    if (where == kFullBlockBefore) {
      for (pick = 0; pick < whole.size() && whole[pick].block != first + 1; ++pick) {
      }
    }
    ASSERT_LT(pick, whole.size());
    const auto kept = m.keptClose();
    if (inKeptBlock) {
      ASSERT_EQ(static_cast<long long>(whole[pick].block), kept.first);
    }
    {
      const char bad[2] = {0, 1};  // a length no note can have
      std::fstream f(m.lp.file, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>((whole[pick].block + 1) * kBlock + whole[pick].start));
      f.write(bad, 2);
    }
    m.lp.p.env.messages.clear();
    ASSERT_EQ(rlseto(m.ctx, RLOPEN_LOGS), 0) << ::testing::PrintToString(m.lp.p.env.numbers());
    EXPECT_EQ(m.lp.p.env.count(17900), 1);
    bi = rlBiCtl(m.ctx);
    if (where != kSnapshot) {
      EXPECT_EQ(bi->curBlk, whole[pick].block);
      EXPECT_EQ(bi->curOfst, whole[pick].start);
    }
    m.commitOne();
    rlbiflsh(m.ctx, -1);
    for (rlbuf* b = bi->qall; b; b = b->qnext) b->bk.bt_dbkey = -1;
    rlReader r;
    rlinitn(m.ctx, &r, first, nullptr);
    const uint8_t* n = nullptr;
    int rc, read = 0;
    while ((rc = rlBiReadNext(m.ctx, &r, &n)) == 1) read += n[RLN_CODE] == kChangeCode;
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(r.tornOffset, -1);
    EXPECT_EQ(read, changesBefore[pick] + 1);
  }
}

// The reopen spends the kept position in the master block before the log
// takes anything after it: at every crash point after the next commit
// returned, whatever the crash keeps of unflushed writes, the master block
// on disk no longer names the old position (an open there would take the
// crash road, never overwrite the commit by reopening before it).
TEST(WarmStart, TheSpentPositionIsDurableBeforeTheNextCommitReturns) {
  pagecache::Model model;  // before the files are opened
  MasterPool m;
  m.lp.p.env.pub.raw = 1;
  m.freshOpen();
  m.commitOne();
  m.keptClose();
  const std::string masterPath = m.lp.p.env.path("area6.d");
  const std::string masterBase = m.bytes(masterPath);
  const size_t from = pagecache::state().events.size();
  ASSERT_EQ(rlseto(m.ctx, RLOPEN_LOGS), 0) << ::testing::PrintToString(m.lp.p.env.numbers());
  m.commitOne();
  const size_t returned = pagecache::state().events.size() - from;
  const std::vector<pagecache::Event> events(pagecache::state().events.begin() + long(from),
                                             pagecache::state().events.end());
  ASSERT_GT(returned, 0u);
  const std::vector<size_t> by = pagecache::flushes(events);
  int kept = 0, checked = 0;
  for (size_t k = 0; k <= events.size(); ++k) {
    for (const pagecache::Crash how : {pagecache::Crash::Drop, pagecache::Crash::Subset, pagecache::Crash::Tear}) {
      const std::vector<uint8_t> image =
          pagecache::imageAt(events, by, k, masterPath,
                             std::vector<uint8_t>(masterBase.begin(), masterBase.end()), how, uint32_t(k));
      ASSERT_GE(image.size(), size_t(2 * kBlock));
      uint16_t flags;
      std::memcpy(&flags, image.data() + kBlock + 34, 2);
      const bool stillKept = (flags & MBF_SKIP_RECOVER) != 0;
      kept += stillKept;
      if (k >= returned) {
        ++checked;
        EXPECT_FALSE(stillKept) << "crash after event " << k << " of " << events.size();
      }
    }
  }
  // The crash points before the reopen's write still see the kept position.
  EXPECT_GT(kept, 0);
  EXPECT_GT(checked, 0);
}

// A ring grown by two clusters after the current one (as -C bigrow grows
// it) and closed with its log kept reopens whole: six clusters, the same
// position, and the run after it goes on in the same cluster.
TEST(WarmStart, GrownRingReopensWholeAtTheKeptPosition) {
  MasterPool m;
  m.freshOpen();
  latlatch(m.ctx, MTL_BIB);
  uint64_t firstNew = 0;
  ASSERT_EQ(rlclxtn(m.ctx, rlBiCtl(m.ctx)->rlcurr, 2, &firstNew), 0);
  latunlatch(m.ctx, MTL_BIB);
  EXPECT_EQ(rlBiCtl(m.ctx)->rlsize, uint64_t(6 * kClusterBlocks));
  m.commitOne();
  // The ring as the run before the close knew it.
  const uint64_t oldest = rlBiCtl(m.ctx)->left, current = rlBiCtl(m.ctx)->rlcurr;
  const int32_t counter = rlBiCtl(m.ctx)->rlctr;
  const auto kept = m.keptClose();
  m.lp.p.env.messages.clear();
  ASSERT_EQ(rlseto(m.ctx, RLOPEN_LOGS), 0) << ::testing::PrintToString(m.lp.p.env.numbers());
  const sttest::Message* opened = m.lp.p.env.find(15321);
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(opened->args, at(kept));
  const bictl* bi = rlBiCtl(m.ctx);
  EXPECT_EQ(bi->rlsize, uint64_t(6 * kClusterBlocks));
  EXPECT_EQ(bi->rlcurr, current);
  EXPECT_EQ(bi->rlctr, counter);
  EXPECT_EQ(bi->left, oldest);
  m.commitOne();
  const logtest::ReadBack r = m.lp.readBack();
  EXPECT_EQ(changes(r), 2);
  EXPECT_TRUE(r.backwardMatches);
}

// A kept log whose saved before-image clock is damaged (sign bit set):
// the open's warm start takes it as no time the log wrote (17891) and goes
// on from the newest close time of the ring it reopens, not from near 1
// behind it with a clock said to have gone back (8896). The test's clock
// dates the closes.
int32_t gWarmNow = 5000000;
int32_t warmClock() { return gWarmNow; }

TEST(WarmStart, ADamagedSavedClockGoesOnFromTheNewestCloseOfTheReopenedRing) {
  gWarmNow = 5000000;
  rlclClock = warmClock;
  struct Restore {
    ~Restore() { rlclClock = [] { return static_cast<int32_t>(::time(nullptr)); }; }
  } restore;
  MasterPool m;
  m.freshOpen();
  bictl* bi = rlBiCtl(m.ctx);
  for (const int32_t later : {500, 200}) {
    gWarmNow += later;
    const int32_t ctr = bi->rlctr;
    ASSERT_EQ(tmstrt(m.ctx), 0);
    for (int guard = 0; bi->rlctr == ctr && guard < 10000; ++guard) logtest::logChange(m.ctx);
    ASSERT_EQ(tmend(m.ctx, TM_COMMIT, nullptr, 0), 0);
    ASSERT_NE(bi->rlctr, ctr);
  }
  m.keptClose();
  m.mb->mb_rltime = 0x80000000u;
  m.lp.p.env.messages.clear();
  gWarmNow += 3000;
  ASSERT_EQ(rlseto(m.ctx, RLOPEN_LOGS), 0) << ::testing::PrintToString(m.lp.p.env.numbers());
  const sttest::Message* damaged = m.lp.p.env.find(17891);
  ASSERT_NE(damaged, nullptr) << ::testing::PrintToString(m.lp.p.env.numbers());
  EXPECT_EQ(damaged->args, (std::vector<std::string>{"2147483648", "700"}));
  EXPECT_EQ(m.lp.p.env.count(8896), 0);
  gWarmNow += 9;
  rlUpdRLtime(m.ctx);
  EXPECT_EQ(rlBiCtl(m.ctx)->ring.clst, 709);  // the open made the log's control anew
}

// A database left open (or with a live log and no kept position) now
// recovers: redo from the log's start (5326, 7161) over a log that holds
// one committed change, nothing live to back out, the log reopened after
// its last note so that the next commit follows it; over a truncated log
// the open is clean, and one that still names its kept position reopens
// there. The master block is marked open for this run.
TEST(WarmStart, CrashRoadRecoversAndTheLogGoesOn) {
  struct Case {
    const char* name;
    uint16_t state, flags;
    bool truncated, redo;
  } cases[] = {
      {"left open with a live log", DBOPEN, 0x4, false, true},
      {"left open after a kept close", DBOPEN, 0x6000, false, false},
      {"left open over a truncated log", DBOPEN, 0, true, false},
      {"closed with live transactions", DBCLOSED, 0x2000, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MasterPool m;
    m.freshOpen();
    m.commitOne();
    if (c.truncated) {
      m.lp.p.env.pub.integ = 0;
      rlsetc(m.ctx);
      m.lp.p.env.pub.integ = 1;
    } else {
      m.keptClose();
    }
    m.mb->mb_dbstate = c.state;
    m.mb->mb_flags = c.flags;
    ASSERT_EQ(bmFlushMasterblock(m.ctx), 0);
    EXPECT_EQ(rlOpenRoad(m.mb), RLROAD_CRASH);
    m.lp.p.env.messages.clear();
    ASSERT_EQ(rlseto(m.ctx, RLOPEN_LOGS), 0) << ::testing::PrintToString(m.lp.p.env.numbers());
    EXPECT_EQ(m.lp.p.env.count(17006), 0);
    EXPECT_EQ(m.lp.p.env.count(5326), c.redo ? 1 : 0);
    EXPECT_EQ(m.lp.p.env.count(7161), c.redo ? 1 : 0);
    EXPECT_EQ(m.lp.p.env.count(7163), 0);
    EXPECT_EQ(rlBiCtl(m.ctx)->logOpen, 1);
    EXPECT_EQ(m.onDisk()[kState] & DBOPEN, c.state & DBOPEN ? DBOPEN : 0);
    m.commitOne();
    const logtest::ReadBack r = m.lp.readBack();
    EXPECT_EQ(changes(r), c.truncated ? 1 : 2);
    EXPECT_TRUE(r.backwardMatches);
  }
}

// A cluster whose open a crash cut short (its first block still at counter
// -1) while blocks of that use had reached the disk, as a power loss leaves
// it without reliable writes, where the open's counter is a write handed to
// the system and the later blocks' writes may land before it. Recovery
// redoes up to the cluster before it and opens the cut one again, with the
// counter the lost use had. Those blocks then carry the new use's counter,
// so a reader would take their notes after the new use's once its first
// block is full and the next one's write is lost. The new use's counter is
// on no block of the cluster it has not written, and the log's reader
// takes back every change the new use writes and ends after them.
TEST(WarmStart, AClusterWhoseOpenWasCutShortLeavesNoBlockOfTheLostUseInTheNext) {
  const daktest::ForkedEnd end = daktest::forkChild([] {
    MasterPool m;
    m.freshOpen();
    const uint64_t cluster = kClusterBlocks;  // the second cluster
    while (!(rlBiCtl(m.ctx)->rlcurr == cluster && rlBiCtl(m.ctx)->curBlk >= cluster + 3)) m.commitOne();
    const int32_t lost = rlBiCtl(m.ctx)->rlctr;
    m.keptClose();
    // The crash: the open's counter never reached the first block, the
    // use's later blocks did.
    {
      std::fstream f(m.lp.file, std::ios::in | std::ios::out | std::ios::binary);
      const int32_t opening = RLCH_OPENING;
      f.seekp(static_cast<std::streamoff>((cluster + 1) * kBlock + RLBH_CTR));
      f.write(reinterpret_cast<const char*>(&opening), 4);
    }
    m.mb->mb_dbstate = DBOPEN;
    m.mb->mb_flags = 0x4;
    CHILD_CHECK(bmFlushMasterblock(m.ctx) == 0);
    CHILD_CHECK(rlseto(m.ctx, RLOPEN_LOGS) == 0);
    const bictl* bi = rlBiCtl(m.ctx);
    std::printf("REOPENED %d COUNTER %d LOST %d\n", int(bi->rlcurr == cluster), bi->rlctr, lost);
    // Blocks of the cluster on disk past its first that carry the new
    // use's counter.
    {
      std::ifstream f(m.lp.file, std::ios::binary);
      int same = 0;
      for (uint64_t b = cluster + 1; b < cluster + kClusterBlocks; ++b) {
        int32_t ctr = 0;
        f.seekg(static_cast<std::streamoff>((b + 1) * kBlock + RLBH_CTR));
        f.read(reinterpret_cast<char*>(&ctr), 4);
        same += ctr == bi->rlctr;
      }
      std::printf("STALE %d\n", same);
    }
    // The new use goes on past its first blocks, and the log's reader
    // takes back every change it wrote and ends there.
    int written = 0;
    while (bi->curBlk < cluster + 2) {
      m.commitOne();
      ++written;
    }
    rlbiflsh(m.ctx, -1);
    rlReader r;
    rlinitn(m.ctx, &r, cluster, nullptr);
    int changesRead = 0, others = 0, rc = 0;
    for (const uint8_t* n = nullptr; (rc = rlBiReadNext(m.ctx, &r, &n)) == 1;) {
      if (rlNoteCode(n) == kChangeCode) ++changesRead;
      else ++others;
    }
    std::printf("WROTE %d READ %d OTHERS %d END %d\n", written, changesRead, others, rc);
  });
  EXPECT_EQ(end.status, 0) << end.out;
  // The cluster opened again, with the counter the lost use had.
  int reopened = -1, counter = -1, lost = -1;
  const size_t o = end.out.find("REOPENED ");
  ASSERT_NE(o, std::string::npos) << end.out;
  ASSERT_EQ(std::sscanf(end.out.c_str() + o, "REOPENED %d COUNTER %d LOST %d", &reopened, &counter, &lost), 3);
  EXPECT_EQ(reopened, 1);
  EXPECT_EQ(counter, lost);
  EXPECT_NE(end.out.find("STALE 0\n"), std::string::npos) << end.out;
  const size_t w = end.out.find("WROTE ");
  ASSERT_NE(w, std::string::npos) << end.out;
  int wrote = -1, read = -1, others = -1, rc = -1;
  ASSERT_EQ(std::sscanf(end.out.c_str() + w, "WROTE %d READ %d OTHERS %d END %d", &wrote, &read, &others, &rc), 4);
  EXPECT_GT(wrote, 2);
  EXPECT_EQ(read, wrote) << end.out;
  EXPECT_EQ(rc, 0) << end.out;
}

// A confirmed force option throws a crashed log away: 33, 846, 4790 (with
// the two JTA lines on a JTA database), the master block tainted with
// ARGFORCE and the crashed run's flags, then the clean open of a fresh
// ring and the taint report 37.
TEST(WarmStart, ForceThrowsTheLogAwayAndTaintsTheDatabase) {
  for (const bool jta : {false, true}) {
    SCOPED_TRACE(jta);
    MasterPool m;
    m.freshOpen();
    m.commitOne();
    m.keptClose();
    m.mb->mb_dbstate = DBOPEN;
    m.mb->mb_flags = 0x4;  // the crashed run had unreliable writes
    m.mb->mb_XAsupportEnabled = jta ? 1 : 0;
    m.lp.p.env.db.force = m.lp.p.env.db.confirmForce = 1;
    m.lp.p.env.messages.clear();
    ASSERT_EQ(rlseto(m.ctx, RLOPEN_LOGS), 0) << ::testing::PrintToString(m.lp.p.env.numbers());
    std::vector<int> numbers;
    std::vector<std::string> lines;
    for (const sttest::Message& msg : m.lp.p.env.messages) {
      if (msg.number) numbers.push_back(msg.number);
      else lines.push_back(msg.format);
    }
    const std::vector<int> head(numbers.begin(), numbers.begin() + std::min<size_t>(3, numbers.size()));
    EXPECT_EQ(head, (std::vector<int>{33, 846, 4790}));
    EXPECT_EQ(m.lp.p.env.count(15321), 1);
    EXPECT_EQ(m.lp.p.env.find(15321)->args, (std::vector<std::string>{"0", "0"}));
    EXPECT_EQ(m.lp.p.env.count(37), 1);
    EXPECT_EQ(m.lp.p.env.count(17006), 0);
    if (jta) {
      EXPECT_EQ(lines, (std::vector<std::string>{
                           "%B** This is a JTA enabled database.",
                           "%B** Any JTA prepared transactions will remain unresolved as a result "
                           "of the use of the FORCE parameter."}));
    } else {
      EXPECT_TRUE(lines.empty());
    }
    const auto d = m.onDisk();
    EXPECT_EQ(d[kTainted], 0x1 | 0x4);
    EXPECT_EQ(d[kState], DBCLOSED);
    EXPECT_EQ(d[kFlags], 0);
    EXPECT_EQ(d[kBiState], BIEXIST);
    EXPECT_EQ(rlBiCtl(m.ctx)->rlsize, uint64_t(4 * kClusterBlocks));
    // The fresh log holds nothing of the thrown-away run.
    m.commitOne();
    EXPECT_EQ(changes(m.lp.readBack()), 1);
    m.lp.p.env.db.force = m.lp.p.env.db.confirmForce = 0;
  }
}

// The flags of a crashed database: each flag's messages and what it leaves
// in the master block, which is marked open for this run; a crash under
// -i cannot be recovered (509, fatal 510).
TEST(WarmStart, CrashFlagsAreReportedAndTheDatabaseMarkedOpen) {
  struct Case {
    uint16_t flags;
    std::vector<int> messages;
    uint16_t flagsAfter, taintedAfter;
  } cases[] = {
      {0, {}, 0, 0},
      {MBF_ROLL_NOINTEG, {10692}, MBF_ROLL_NOINTEG, 0},
      {MBF_NONRAW, {517, 518}, 0, MBT_NONRAW},
      {MBF_NONRAW | MBF_ROLL_NOINTEG, {10692, 517, 518}, MBF_ROLL_NOINTEG, MBT_NONRAW},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    MasterPool m;
    m.lp.p.env.pub.raw = 1;  // this run's flags add nothing
    m.mb->mb_dbstate = DBCLOSED;
    m.mb->mb_flags = c.flags;
    m.lp.p.env.messages.clear();
    latlatch(m.ctx, MTL_BIB);
    rlchk(m.ctx);
    latunlatch(m.ctx, MTL_BIB);
    EXPECT_EQ(m.lp.p.env.numbers(), c.messages);
    const auto d = m.onDisk();
    EXPECT_EQ(d[kState], DBOPEN);
    EXPECT_EQ(d[kFlags], c.flagsAfter);
    EXPECT_EQ(d[kTainted], c.taintedAfter);
  }
  daktest::ForkedEnd end = daktest::forkChild([] {
    MasterPool m;
    m.lp.p.env.echo = true;
    m.mb->mb_flags = MBF_NOINTEG;
    latlatch(m.ctx, MTL_BIB);
    rlchk(m.ctx);
    std::printf("SURVIVED\n");
  });
  EXPECT_NE(end.status, 0) << end.out;
  EXPECT_NE(end.out.find("MSG 509"), std::string::npos) << end.out;
  EXPECT_NE(end.out.find("MSG 510"), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find("SURVIVED"), std::string::npos) << end.out;
}

}  // namespace warmstart_test
