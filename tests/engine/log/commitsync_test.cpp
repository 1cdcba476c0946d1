// What a commit leaves on disk, seen through a recorder on the I/O table
// (syncrecord.h): the end note's block is durable when tmend returns, by a
// write through the synchronous descriptor or a buffered write and a flush;
// under delayed commit it is not, until the periodic check's flush once the
// delay has passed.
#include <gtest/gtest.h>

#include "engine/api/dsmcontext.h"
#include "engine/env/usrctl.h"
#include "engine/log/rlbi.h"
#include "engine/log/rltm.h"
#include "logtest.h"
#include "syncrecord.h"

using namespace dak;
using logtest::LogPool;

// Its own namespace: the folder's test files are compiled as one unit.
namespace commitsync_test {

namespace {

void change(dsmContext* ctx, uint32_t dlen) {
  uint8_t note[40];
  std::vector<uint8_t> data(dlen, 7);
  rlInitNote(note, 40, 82, RL_LOGBI, 1);
  rlLogAndDo(ctx, note, 0, dlen, data.data());
}

int32_t fakeNow = 0;
int32_t fakeClock() { return fakeNow; }
struct ClockSwap {
  ClockSwap() : old(tmClock) { tmClock = fakeClock; }
  ~ClockSwap() { tmClock = old; }
  ClockSwap(const ClockSwap&) = delete;
  ClockSwap& operator=(const ClockSwap&) = delete;
  int32_t (*old)();
};

// Where the last note ends: its block and the used bytes that hold it.
struct End {
  uint64_t block;
  int32_t used;
};
End lastNote(dsmContext* ctx) {
  const bictl* bi = rlBiCtl(ctx);
  return {bi->lastblk, bi->lastOfst + 1};
}

}  // namespace

TEST(CommitDurability, EndNoteIsOnDiskWhenTheCommitReturns) {
  // One block of notes (one synchronous write) and several blocks (buffered
  // writes and one flush) before the end.
  for (const uint32_t dlen : {3u, 2500u}) {
    SCOPED_TRACE(dlen);
    syncrecord::Recorder rec;
    LogPool lp;
    dsmContext* ctx = lp.p.as(0);
    ASSERT_EQ(tmstrt(ctx), 0);
    change(ctx, dlen);
    const End changed = lastNote(ctx);
    EXPECT_FALSE(rec.durableTo(lp.file, changed.block, changed.used));
    ASSERT_EQ(tmend(ctx, TM_COMMIT, nullptr, 0), 0);
    const End e = lastNote(ctx);
    EXPECT_TRUE(rec.durableTo(lp.file, e.block, e.used));
    // Every block from the change to the end note went out whole.
    for (uint64_t b = changed.block; b < e.block; ++b)
      EXPECT_TRUE(rec.durableTo(lp.file, b, lp.biBlock)) << b;
    if (dlen > 1000) {
      EXPECT_GT(syncrecord::state().bufferedWrites, 0);
      EXPECT_GT(syncrecord::state().flushes, 0);
    }
  }
}

TEST(CommitDurability, DelayedCommitReturnsBeforeTheNoteIsOnDisk) {
  syncrecord::Recorder rec;
  ClockSwap clock;
  fakeNow = 5000;
  {
    LogPool lp;
    lp.p.env.pub.tmEndDelay = 2;
    dsmContext* ctx = lp.p.as(0);
    ASSERT_EQ(tmstrt(ctx), 0);
    change(ctx, 3);
    ASSERT_EQ(tmend(ctx, TM_COMMIT, nullptr, 0), 0);
    const End e = lastNote(ctx);
    EXPECT_FALSE(rec.durableTo(lp.file, e.block, e.used));
    fakeNow = 5001;
    tmchkdelay(ctx, 0);
    EXPECT_FALSE(rec.durableTo(lp.file, e.block, e.used));
    fakeNow = 5002;
    tmchkdelay(ctx, 0);
    EXPECT_TRUE(rec.durableTo(lp.file, e.block, e.used));
  }
}

// The delay bounds how long a commit may wait for its flush: a process
// that goes on working (a command committing in batches, then running on)
// has nothing else to run the periodic check, so the next transaction's
// start or end flushes what waits once the delay has passed. A crash then
// keeps the commit; what the model leaves durable is what it keeps.
TEST(CommitDurability, DelayedCommitIsFlushedByTheNextTransactionOnceDue) {
  struct Case {
    const char* what;
    int32_t later;  // the clock at the next step
    bool commitNext;  // the next transaction commits (else it only starts and changes)
    bool durable;
  };
  const Case cases[] = {
      {"a start within the delay", 5001, false, false},
      {"a start once the delay passed", 5002, false, true},
      {"a start long after", 9000, false, true},
      {"a commit once the delay passed", 5002, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    syncrecord::Recorder rec;
    ClockSwap clock;
    fakeNow = 5000;
    LogPool lp;
    lp.p.env.pub.tmEndDelay = 2;
    dsmContext* ctx = lp.p.as(0);
    ASSERT_EQ(tmstrt(ctx), 0);
    change(ctx, 3);
    ASSERT_EQ(tmend(ctx, TM_COMMIT, nullptr, 0), 0);
    const End first = lastNote(ctx);
    ASSERT_FALSE(rec.durableTo(lp.file, first.block, first.used));
    fakeNow = c.later;
    ASSERT_EQ(tmstrt(ctx), 0);
    change(ctx, 3);
    if (c.commitNext) {
      ASSERT_EQ(tmend(ctx, TM_COMMIT, nullptr, 0), 0);
    }
    EXPECT_EQ(rec.durableTo(lp.file, first.block, first.used), c.durable);
  }
}

// A clean close flushes what waits for the delay: the process ending right
// after it loses no commit, however young.
TEST(CommitDurability, CleanCloseFlushesDelayedCommits) {
  syncrecord::Recorder rec;
  ClockSwap clock;
  fakeNow = 5000;
  logtest::MasterPool m;
  m.lp.p.env.pub.tmEndDelay = 60;
  ASSERT_EQ(tmstrt(m.ctx), 0);
  change(m.ctx, 3);
  ASSERT_EQ(tmend(m.ctx, TM_COMMIT, nullptr, 0), 0);
  const End e = lastNote(m.ctx);
  ASSERT_FALSE(rec.durableTo(m.lp.file, e.block, e.used));
  rlsetc(m.ctx);
  EXPECT_TRUE(rec.durableTo(m.lp.file, e.block, e.used));
}

}  // namespace commitsync_test
