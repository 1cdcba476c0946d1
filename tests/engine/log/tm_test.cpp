// The transaction table and manager: the number search and its mask, the
// table limit, save points, what an end writes and when it is forced to
// disk (and, under delayed commit, when it is not), the master block's open
// mark, and the limbo questions. Notes are read back by the independent
// reader of logtest.h (Python struct) and by the backward reader.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <thread>

#include "engine/api/dsmcontext.h"
#include "engine/env/usrctl.h"
#include "engine/log/rlbi.h"
#include "engine/log/rlcluster.h"
#include "engine/log/rlnotetrace.h"
#include "engine/log/rltxe.h"
#include "engine/storage/bkrepl.h"
#include "engine/storage/bmflush.h"
#include "logtest.h"
#include "support/forked.h"
#include "support/insyscall.h"
#include "support/packed.h"

using namespace dak;
using logtest::LogPool;
using logtest::Rec;

// Its own namespace: the folder's test files are compiled as one unit.
namespace tm_test {

namespace {

// A comment note (do: nothing) of fixed length 40 with three data bytes.
void change(dsmContext* ctx) {
  uint8_t note[40];
  const uint8_t data[3] = {1, 2, 3};
  rlInitNote(note, 40, 82, RL_LOGBI, 1);
  rlLogAndDo(ctx, note, 0, 3, data);
}

// More users than the pool fixture has, for tables of several transactions.
struct Users {
  explicit Users(LogPool& lp) : lp(lp) {
    for (int i = 0; i < 16; ++i) slots[i].uc_usrnum = static_cast<int16_t>(10 + i);
  }
  dsmContext* as(int i) {
    lp.p.env.ctx->pusrctl = &slots[i];
    return lp.p.env.ctx;
  }
  LogPool& lp;
  usrctl slots[16]{};
};

// The type fields of a note's hex as Python's struct reads them (native).
std::vector<long long> fields(const std::string& noteHex, const char* format, int offset) {
  std::ostringstream py;
  py << "import sys,struct\nb=bytes.fromhex(sys.stdin.read())\nprint(*struct.unpack_from('" << format
     << "',b," << offset << "))";
  std::istringstream in(daktest::python(py.str(), noteHex));
  std::vector<long long> v;
  for (long long x; in >> x;) v.push_back(x);
  return v;
}

// Every log force in order (its counter, -1 for everything), recorded
// through the ring's force hook while one is alive.
std::vector<int64_t> forces;
struct ForceLog {
  ForceLog() {
    forces.clear();
    rlbiflshTrace = [](dsmContext*, int64_t counter) { forces.push_back(counter); };
  }
  ~ForceLog() { rlbiflshTrace = nullptr; }
  ForceLog(const ForceLog&) = delete;
  ForceLog& operator=(const ForceLog&) = delete;
};

int32_t fakeNow = 0;
int32_t fakeClock() { return fakeNow; }

struct ClockSwap {
  ClockSwap() : old(tmClock) { tmClock = fakeClock; }
  ~ClockSwap() { tmClock = old; }
  int32_t (*old)();
};

// A log whose commits wait up to three seconds on the fake clock, started
// at `now`, with its forces recorded.
struct DelayedLog {
  explicit DelayedLog(int32_t now) {
    fakeNow = now;
    lp.p.env.pub.tmEndDelay = 3;
  }
  dsmContext* ctx() { return lp.p.as(0); }
  ClockSwap clock;
  LogPool lp;
  ForceLog forcesSeen;
};

}  // namespace

TEST(TransactionTable, NumberSearchSkipsMaskedAndTakenSlots) {
  LogPool lp;
  Users us(lp);
  ASSERT_EQ(tmalc(lp.p.as(0), 5), 0);
  const tmtbl* t = tmTable(lp.p.as(0));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->maxtrn, 5);
  EXPECT_EQ(t->mask, 7);
  struct Case {
    uint32_t last;     // mb_lasttask before the start
    int holdTrid;      // a transaction left running in its slot first (0 none)
    int32_t expected;  // the number the next start takes
  };
  // Slots 5, 6 and 7 are beyond maxtrn 5; a taken slot is passed over; a
  // number past 0x7FFFFFFF wraps to 1.
  const Case cases[] = {{3, 0, 4}, {4, 0, 8}, {6, 0, 8}, {12, 0, 16}, {11, 12, 16},
                        {0x7FFFFFFE, 0, 1}, {0x7FFFFFFB, 0, 0x7FFFFFFC}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.last);
    if (c.holdTrid) {
      lp.p.master.mb_lasttask = static_cast<uint32_t>(c.holdTrid - 1);
      ASSERT_EQ(tmstrt(us.as(1)), 0);
      ASSERT_EQ(us.slots[1].uc_task, c.holdTrid);
    }
    lp.p.master.mb_lasttask = c.last;
    ASSERT_EQ(tmstrt(us.as(0)), 0);
    EXPECT_EQ(us.slots[0].uc_task, c.expected);
    EXPECT_EQ(daktest::byValue(lp.p.master.mb_lasttask), static_cast<uint32_t>(c.expected));
    EXPECT_EQ(tmEntryState(us.as(0)), TM_TS_ALLOCATED);
    EXPECT_EQ(t->numStarted, c.holdTrid ? 2 : 1);
    ASSERT_EQ(tmend(us.as(0), TM_COMMIT, nullptr, 0), 0);
    if (c.holdTrid) {
      ASSERT_EQ(tmend(us.as(1), TM_REJECT, nullptr, 0), 0);
    }
    EXPECT_EQ(t->numStarted, 0);
  }
  // A slot taken by a running transaction is passed over without a word.
  EXPECT_EQ(lp.p.env.count(2668), 0);
  // Nothing was changed, so nothing was logged.
  EXPECT_TRUE(lp.readBack().notes.empty());
}

// A free slot that still names a transaction is reported (2668: the slot
// and the number) and passed over; the search goes on past it.
TEST(TransactionTable, AFreeSlotStillNamingATransactionIsReportedAndPassedOver) {
  LogPool lp;
  Users us(lp);
  ASSERT_EQ(tmalc(lp.p.as(0), 5), 0);
  tmtbl* t = tmTable(lp.p.as(0));
  ASSERT_NE(t, nullptr);
  t->entries()[4].trid = 12;  // state still TM_TS_NONE
  lp.p.master.mb_lasttask = 11;
  ASSERT_EQ(tmstrt(us.as(0)), 0);
  EXPECT_EQ(us.slots[0].uc_task, 16);
  ASSERT_EQ(lp.p.env.count(2668), 1);
  EXPECT_EQ(lp.p.env.find(2668)->args, (std::vector<std::string>{"4", "12"}));
  EXPECT_EQ(t->numStarted, 1);
  ASSERT_EQ(tmend(us.as(0), TM_COMMIT, nullptr, 0), 0);
}

TEST(TransactionTable, FullTableForAnSqlConnectionWithXaRefusesAndKeepsTheCount) {
  LogPool lp;
  Users us(lp);
  ASSERT_EQ(tmalc(lp.p.as(0), 5), 0);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(tmstrt(us.as(i)), 0) << i;
  lp.p.master.mb_XAsupportEnabled = 1;
  lp.p.env.db.accessEnv = 2;
  EXPECT_EQ(tmstrt(us.as(5)), TM_TABLE_FULL_SQL);
  EXPECT_EQ(us.slots[5].uc_task, 0);
  EXPECT_EQ(tmTable(lp.p.as(0))->numStarted, 5);
  EXPECT_EQ(lp.p.env.count(13519), 1);
  // One ending makes room again.
  ASSERT_EQ(tmend(us.as(2), TM_COMMIT, nullptr, 0), 0);
  EXPECT_EQ(tmstrt(us.as(5)), 0);
  EXPECT_NE(us.slots[5].uc_task, 0);
}

// Fatal ends, each in a child: the message, and the started count the exit
// callback sees when the table is full.
TEST(TransactionTable, FatalEnds) {
  static tmtbl* table;
  struct Case {
    const char* name;
    void (*run)(LogPool&, Users&);
    const char* expect;
  };
  const Case cases[] = {
      {"sixth start of five", [](LogPool& lp, Users& us) {
         tmalc(lp.p.as(0), 5);
         table = tmTable(lp.p.as(0));
         for (int i = 0; i < 5; ++i) tmstrt(us.as(i));
         tmstrt(us.as(5));
       }, "MSG 207 |5"},
      {"sixth start, SQL without XA", [](LogPool& lp, Users& us) {
         tmalc(lp.p.as(0), 5);
         table = tmTable(lp.p.as(0));
         lp.p.env.db.accessEnv = 2;
         for (int i = 0; i < 5; ++i) tmstrt(us.as(i));
         tmstrt(us.as(5));
       }, "MSG 207 |5"},
      {"second start", [](LogPool& lp, Users&) {
         tmstrt(lp.p.as(0));
         tmstrt(lp.p.as(0));
       }, "MSG 434 |1"},
      {"rollback without a transaction", [](LogPool& lp, Users&) { tmrej(lp.p.as(0), 0, nullptr); },
       "MSG 289"},
      {"rollback of logged work while holding the transaction-end lock", [](LogPool& lp, Users&) {
         tmstrt(lp.p.as(0));
         change(lp.p.as(0));
         lp.p.env.slot.uc_txelk = 1;
         tmrej(lp.p.as(0), 0, nullptr);
       }, "MSG 2255 |0|1"},
      {"start with a limbo transaction pending", [](LogPool& lp, Users&) {
         lp.p.env.slot.uc_txflags = TM_TXF_LIMBO;
         tmstrt(lp.p.as(0));
       }, "MSG 2035"},
      {"limbo end by a self-serving client", [](LogPool& lp, Users&) {
         tmstrt(lp.p.as(0));
         lp.p.env.slot.uc_txflags = TM_TXF_LIMBO;
         lp.p.env.db.usrType = 0x4;
         tmend(lp.p.as(0), TM_COMMIT, nullptr, 0);
       }, "MSG 2036 |1"},
      // The journal moves only at a commit that asked for it; the switch
      // itself is not built yet.
      {"commit marked for a journal switch", [](LogPool& lp, Users&) {
         lp.p.master.mb_ai.ainew = 1;
         tmstrt(lp.p.as(0));
         change(lp.p.as(0));
         lp.p.env.slot.uc_aiSwitchAtEnd = 3;
         tmend(lp.p.as(0), TM_COMMIT, nullptr, 0);
       }, "MSG 17260 |rlaiSwitchExtent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    table = nullptr;
    daktest::ForkedEnd end = daktest::forkChild([&] {
      LogPool lp;
      Users us(lp);
      lp.p.env.echo = true;
      dsmContextSetVoidFunction(lp.p.env.ctx, DSM_TAGCONTEXT_EXIT_CALLBACK,
                                reinterpret_cast<dsmVoidFunction>(+[](int, int status) {
                                  std::printf("EXIT %d started %d\n", status, table ? int(table->numStarted) : -1);
                                  std::fflush(stdout);
                                  daktest::childExit(status);
                                }));
      c.run(lp, us);
      std::printf("SURVIVED\n");
    });
    EXPECT_EQ(end.status, 2) << end.out;
    EXPECT_NE(end.out.find(c.expect), std::string::npos) << end.out;
    EXPECT_EQ(end.out.find("SURVIVED"), std::string::npos) << end.out;
    if (std::string(c.expect) == "MSG 207 |5") {
      EXPECT_NE(end.out.find("started 5"), std::string::npos) << end.out;
    }
  }
}

TEST(TransactionEnd, NothingChangedWritesNoNoteAndFreesTheSlot) {
  static int traced;
  const rlNoteTraceFn old = rlSetNoteTrace([](dsmContext*, const uint8_t*, uint32_t) { ++traced; });
  for (int phase : {TM_COMMIT, TM_ACCEPT, TM_REJECT, 7}) {
    SCOPED_TRACE(phase);
    LogPool lp;
    traced = 0;  // the in-memory note that opened the cluster is not the transaction's
    ForceLog forcesSeen;
    dsmContext* ctx = lp.p.as(0);
    const uint64_t dependAtStart = rlBiCtl(ctx)->depend;
    ASSERT_EQ(tmstrt(ctx), 0);
    const int32_t trid = lp.p.env.slot.uc_task;
    if (phase == TM_REJECT) tmrej(ctx, 0, nullptr);
    EXPECT_EQ(tmend(ctx, phase, nullptr, 0), 0);
    EXPECT_EQ(traced, 0);
    EXPECT_EQ(rlBiCtl(ctx)->depend, dependAtStart);
    EXPECT_TRUE(forces.empty());
    EXPECT_EQ(lp.p.env.slot.uc_task, 0);
    EXPECT_EQ(tmEntry(ctx, trid)->state, TM_TS_NONE);
    EXPECT_EQ(tmEntry(ctx, trid)->trid, 0);
    EXPECT_EQ(tmTable(ctx)->numStarted, 0);
    EXPECT_EQ(tmend(ctx, TM_COMMIT, nullptr, 0), TM_NO_TRANSACTION);
  }
  rlSetNoteTrace(old);
}

TEST(TransactionEnd, CommitLogsTheEndNoteAndForcesItBeforeReturning) {
  LogPool lp;
  ForceLog forcesSeen;
  dsmContext* ctx = lp.p.as(0);
  ASSERT_EQ(tmstrt(ctx), 0);
  const int32_t trid = lp.p.env.slot.uc_task;
  change(ctx);
  EXPECT_EQ(tmEntryState(ctx), TM_TS_ACTIVE);
  EXPECT_EQ(tmntask(ctx), 1);
  // The force must come from the end itself: nothing was forced before it.
  ASSERT_TRUE(forces.empty());
  ASSERT_EQ(tmend(ctx, TM_COMMIT, nullptr, 0), 0);
  const uint64_t endCounter = rlBiCtl(ctx)->depend;
  EXPECT_EQ(forces, (std::vector<int64_t>{int64_t(endCounter)}));
  EXPECT_GE(rlgetwritten(ctx), endCounter);

  const auto r = lp.readBack();
  ASSERT_EQ(r.notes.size(), 3u);
  EXPECT_EQ(r.notes[0].code, RL_TBGN);
  EXPECT_EQ(r.notes[1].code, 82);
  const Rec& e = r.notes[2];
  EXPECT_EQ(e.code, RL_TEND);
  EXPECT_EQ(e.flags, RL_LOGBI | RL_PHY);
  EXPECT_EQ(e.trid, trid);
  EXPECT_EQ(e.total, 64 + 4);
  EXPECT_EQ(e.version, 1);
  // trid, zero, end time, zero, zero, end kind, zero.
  const auto f = fields(e.noteHex, "=iiiHxxiB", 32);
  ASSERT_EQ(f.size(), 6u);
  EXPECT_EQ(f[0], trid);
  EXPECT_EQ(f[1], 0);
  EXPECT_GT(f[2], 1700000000);
  EXPECT_EQ(f[3], 0);
  EXPECT_EQ(f[4], 0);
  EXPECT_EQ(f[5], TM_COMMIT);
  EXPECT_EQ(e.noteHex.substr(2 * 56), "0000000000000000");
  // The backward reader finds the end note last.
  rlBiCursor c = rlBiEnd(ctx);
  std::vector<uint8_t> last;
  ASSERT_EQ(rlrdprv(ctx, &c, &last), 1);
  EXPECT_EQ(last, logtest::unhex(e.noteHex));

  // The end note was logged under the transaction-end lock in commit mode,
  // released again.
  EXPECT_EQ(rlTXEStateOf(ctx)->grants[TXE_COMMIT], 1);
  EXPECT_EQ(rlTXEStateOf(ctx)->granted[TXE_COMMIT], 0);
  EXPECT_EQ(lp.p.env.slot.uc_txelk, 0);
  EXPECT_EQ(lp.p.env.slot.uc_task, 0);
  EXPECT_EQ(lp.p.env.slot.uc_lastOffset, 0);
  EXPECT_EQ(tmntask(ctx), 0);
  EXPECT_EQ(tmTable(ctx)->numStarted, 0);
  EXPECT_EQ(tmTable(ctx)->commits, 1);
  EXPECT_EQ(tmEntry(ctx, trid)->state, TM_TS_NONE);

  // The next transaction's first note does not chain into the last one's.
  ASSERT_EQ(tmstrt(ctx), 0);
  change(ctx);
  const auto r2 = lp.readBack();
  ASSERT_EQ(r2.notes.size(), 5u);
  EXPECT_EQ(r2.notes[3].code, RL_TBGN);
  EXPECT_EQ(r2.notes[3].flags & RL_JMPFLD, 0);
  EXPECT_EQ(r2.notes[4].flags & RL_JMPFLD, 0);
}

TEST(TransactionTable, QueriesFollowTheEntry) {
  LogPool lp;
  dsmContext* ctx = lp.p.as(0);
  ASSERT_EQ(tmalc(ctx, 4), 0);
  lp.p.master.mb_lasttask = 21;
  ASSERT_EQ(tmstrt(ctx), 0);
  const int32_t trid = 22;
  ASSERT_EQ(lp.p.env.slot.uc_task, trid);
  int32_t got = -1, slot = -1, start = -1;
  tmGetTxInfo(ctx, &got, &slot, &start);
  EXPECT_EQ(got, trid);
  EXPECT_EQ(slot, trid & 3);
  EXPECT_EQ(start, 0);  // nothing logged: no start time yet
  EXPECT_EQ(tmnum(ctx, trid & 3), trid);
  EXPECT_EQ(tmrlctr(ctx, 1), 0);  // not live before its begin note
  change(ctx);
  tmGetTxInfo(ctx, &got, &slot, &start);
  EXPECT_GT(start, 1700000000);
  EXPECT_EQ(tmrlctr(ctx, 1), 1);  // began in cluster 1
  EXPECT_EQ(tmrlctr(ctx, 0), 0);
  EXPECT_EQ(tmremdlcok(ctx, trid), 0);
  // Once its end note is under way its deletions stand: their locks may go.
  tmEntry(ctx, trid)->state = TM_TS_COMMITTING;
  EXPECT_EQ(tmremdlcok(ctx, trid), 1);
  tmEntry(ctx, trid)->state = TM_TS_ACTIVE;
  EXPECT_EQ(tmdtask(ctx, trid), 0);
  EXPECT_EQ(tmdtask(ctx, trid + 4), 1);  // same slot, another number
  ASSERT_EQ(tmend(ctx, TM_COMMIT, nullptr, 0), 0);
  EXPECT_EQ(tmremdlcok(ctx, trid), 1);
  EXPECT_EQ(tmdtask(ctx, trid), 1);
  EXPECT_EQ(tmnum(ctx, trid & 3), 0);
  tmGetTxInfo(ctx, &got, &slot, &start);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(start, 0);
  // Only the replication agent may clear the table.
  EXPECT_EQ(tmClearTxnTable(ctx), -1);
  EXPECT_EQ(tmalc(ctx, 4), -1);  // one table a database
  tmfree(ctx);
  EXPECT_EQ(tmTable(ctx), nullptr);
  EXPECT_EQ(lp.p.env.pub.qtmtbl, 0u);
  EXPECT_EQ(tmEntryState(ctx), -1);
}

TEST(TransactionTable, LoweredLimitNarrowsTheSearch) {
  LogPool lp;
  dsmContext* ctx = lp.p.as(0);
  ASSERT_EQ(tmalc(ctx, 8), 0);
  ASSERT_EQ(tmTable(ctx)->mask, 7);
  ASSERT_EQ(tmrealc(ctx, 3), 0);
  EXPECT_EQ(tmTable(ctx)->maxtrn, 3);
  EXPECT_EQ(tmTable(ctx)->mask, 3);
  EXPECT_EQ(tmrealc(ctx, 6), 0);  // never raised
  EXPECT_EQ(tmTable(ctx)->maxtrn, 3);
  std::vector<int32_t> got;
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(tmstrt(ctx), 0);
    got.push_back(lp.p.env.slot.uc_task);
    ASSERT_EQ(tmend(ctx, TM_COMMIT, nullptr, 0), 0);
  }
  EXPECT_EQ(got, (std::vector<int32_t>{1, 2, 4, 5, 6}));
}

TEST(TransactionEnd, LimboTransactionWithNoWaitIsLeftAlone) {
  LogPool lp;
  ForceLog forcesSeen;
  dsmContext* ctx = lp.p.as(0);
  ASSERT_EQ(tmstrt(ctx), 0);
  const int32_t trid = lp.p.env.slot.uc_task;
  change(ctx);
  lp.p.env.slot.uc_txflags = TM_TXF_LIMBO;
  EXPECT_EQ(tmend(ctx, TM_COMMIT, nullptr, 1), 0);
  EXPECT_EQ(lp.p.env.slot.uc_task, trid);
  EXPECT_EQ(tmEntryState(ctx), TM_TS_ACTIVE);
  EXPECT_TRUE(forces.empty());
}

TEST(TransactionEnd, CommitWithAfterImagingOnSucceeds) {
  LogPool lp;
  ForceLog forcesSeen;
  lp.p.master.mb_ai.ainew = 1700000000;
  dsmContext* ctx = lp.p.as(0);
  ASSERT_EQ(rlaiqon(ctx), 1);
  ASSERT_EQ(tmstrt(ctx), 0);
  change(ctx);
  EXPECT_EQ(tmend(ctx, TM_COMMIT, nullptr, 0), 0);
  const auto r = lp.readBack();
  ASSERT_EQ(r.notes.size(), 3u);
  EXPECT_EQ(r.notes[2].code, RL_TEND);
  EXPECT_FALSE(forces.empty());
  EXPECT_EQ(lp.p.env.slot.uc_task, 0);
  EXPECT_TRUE(lp.p.env.messages.empty());
}

TEST(TransactionEnd, DelayedCommitReturnsFirstAndThePeriodicCheckFlushes) {
  DelayedLog log(1000);
  dsmContext* ctx = log.ctx();
  ASSERT_EQ(tmstrt(ctx), 0);
  change(ctx);
  ASSERT_EQ(tmend(ctx, TM_COMMIT, nullptr, 0), 0);
  const uint64_t endCounter = rlBiCtl(ctx)->depend;
  EXPECT_TRUE(forces.empty());
  EXPECT_LT(rlgetwritten(ctx), endCounter);
  EXPECT_EQ(tmTable(ctx)->biDelayTime, 1000);
  // A second commit within the delay keeps the first one's clock.
  fakeNow = 1001;
  ASSERT_EQ(tmstrt(ctx), 0);
  change(ctx);
  ASSERT_EQ(tmend(ctx, TM_COMMIT, nullptr, 0), 0);
  const uint64_t secondEnd = rlBiCtl(ctx)->depend;
  EXPECT_EQ(tmTable(ctx)->biDelayTime, 1000);
  fakeNow = 1002;
  tmchkdelay(ctx, 0);
  EXPECT_TRUE(forces.empty());
  fakeNow = 1003;
  tmchkdelay(ctx, 0);
  EXPECT_EQ(forces, (std::vector<int64_t>{-1}));
  EXPECT_GE(rlgetwritten(ctx), secondEnd);
  EXPECT_EQ(tmTable(ctx)->biDelayTime, 0);
  // Nothing waits: the next pass flushes nothing.
  fakeNow = 2000;
  tmchkdelay(ctx, 0);
  EXPECT_EQ(forces.size(), 1u);
  // Stopping the delay flushes what waits and turns it off: commits force again.
  ASSERT_EQ(tmstrt(ctx), 0);
  change(ctx);
  ASSERT_EQ(tmend(ctx, TM_COMMIT, nullptr, 0), 0);
  EXPECT_EQ(forces.size(), 1u);
  tmchkdelay(ctx, 1);
  EXPECT_EQ(forces.size(), 2u);
  EXPECT_EQ(log.lp.p.env.pub.tmEndDelay, 0);
  ASSERT_EQ(tmstrt(ctx), 0);
  change(ctx);
  ASSERT_EQ(tmend(ctx, TM_COMMIT, nullptr, 0), 0);
  EXPECT_EQ(forces.back(), int64_t(rlBiCtl(ctx)->depend));
  // A flush by other means stops the clock.
  log.lp.p.env.pub.tmEndDelay = 5;
  ASSERT_EQ(tmstrt(ctx), 0);
  change(ctx);
  ASSERT_EQ(tmend(ctx, TM_COMMIT, nullptr, 0), 0);
  EXPECT_NE(tmTable(ctx)->biDelayTime, 0);
  tmdidflsh(ctx, 2);
  EXPECT_EQ(tmTable(ctx)->biDelayTime, 0);
}

// The delay's clock is a 32-bit reading: its age is taken modulo 2^32, so
// the delay ends on time across January 2038, where the signed reading
// turns negative; a clock that reads earlier than the start (set back by
// hand or by a time service) flushes at once, or the commits would wait
// for the clock to come back to where it was, however long that takes.
TEST(TransactionEnd, DelayedCommitFlushesOnTimeWhenTheClockJumps) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max(), kMin = std::numeric_limits<int32_t>::min();
  struct Case {
    const char* what;
    int32_t start, later;
    bool due;
  };
  const Case cases[] = {
      {"within the delay", 1000, 1002, false},
      {"the delay passed", 1000, 1003, true},
      {"set back a second", 1000, 999, true},
      {"set back an hour", 5000, 1400, true},
      {"within the delay across 2038", kMax - 1, kMin, false},
      {"the delay passed across 2038", kMax - 1, kMin + 1, true},
      {"set back across 2038", kMin + 1, kMax - 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DelayedLog log(c.start);
    dsmContext* ctx = log.ctx();
    ASSERT_EQ(tmstrt(ctx), 0);
    change(ctx);
    ASSERT_EQ(tmend(ctx, TM_COMMIT, nullptr, 0), 0);
    const uint64_t endCounter = rlBiCtl(ctx)->depend;
    ASSERT_TRUE(forces.empty());
    ASSERT_EQ(tmTable(ctx)->biDelayTime, c.start);
    fakeNow = c.later;
    tmchkdelay(ctx, 0);
    EXPECT_EQ(forces.size(), c.due ? 1u : 0u);
    EXPECT_EQ(rlgetwritten(ctx) >= endCounter, c.due);
    EXPECT_EQ(tmTable(ctx)->biDelayTime, c.due ? 0 : c.start);
  }
}

TEST(SavePoints, NumbersMustRiseAndTheNoteRecordsTheChainPosition) {
  LogPool lp;
  dsmContext* ctx = lp.p.as(0);
  int32_t sp = 1;
  EXPECT_EQ(tmMarkSavePoint(ctx, &sp, TM_SP_MARK, nullptr, 0, 0), TM_NO_TRANSACTION);
  EXPECT_EQ(tmMarkUnsavePoint(ctx, 1, 200, 1, nullptr, false), TM_BAD_SAVEPOINT);
  ASSERT_EQ(tmstrt(ctx), 0);
  ASSERT_EQ(tmMarkSavePoint(ctx, &sp, TM_SP_MARK, nullptr, 0, 0), 0);
  change(ctx);
  for (int32_t bad : {1, 0, -4}) {
    int32_t n = bad;
    EXPECT_EQ(tmMarkSavePoint(ctx, &n, TM_SP_MARK, nullptr, 0, 0), TM_BAD_SAVEPOINT) << bad;
  }
  int32_t sp2 = 7;
  ASSERT_EQ(tmMarkSavePoint(ctx, &sp2, TM_SP_MARK, nullptr, 0, 0), 0);
  int32_t sp3 = 7;
  EXPECT_EQ(tmMarkSavePoint(ctx, &sp3, TM_SP_MARK, nullptr, 0, 0), TM_BAD_SAVEPOINT);
  const auto r = lp.readBack();
  // Begin, save point 1, change, save point 7: refused ones wrote nothing.
  ASSERT_EQ(r.notes.size(), 4u);
  EXPECT_EQ(r.notes[0].code, RL_TBGN);
  struct Want {
    size_t note, chainedAfter;  // the save point note, and the note the chain stood at
    int number, previous;
  };
  for (const Want& w : {Want{1, 0, 1, 0}, Want{3, 2, 7, 1}}) {
    const Rec& s = r.notes[w.note];
    EXPECT_EQ(s.code, RL_TMSAVE);
    EXPECT_EQ(s.flags & (RL_LOGBI | RL_PHY), RL_LOGBI | RL_PHY);
    EXPECT_EQ(s.version, 2);
    // block, offset, kind, number, trid, user.
    const auto f = fields(s.noteHex, "=QiiiiH", 32);
    ASSERT_EQ(f.size(), 6u);
    EXPECT_EQ(f[0], r.notes[w.chainedAfter].endBlock);
    EXPECT_EQ(f[1], r.notes[w.chainedAfter].endOffset);
    EXPECT_EQ(f[2], TM_SP_MARK);
    EXPECT_EQ(f[3], w.number);
    EXPECT_EQ(f[4], lp.p.env.slot.uc_task);
    EXPECT_EQ(f[5], lp.p.env.slot.uc_usrnum);
    char prev[9];
    std::snprintf(prev, sizeof prev, "%08x", w.previous);
    EXPECT_EQ(s.dataHex, prev);
  }
  // The save point number starts again with the next transaction.
  ASSERT_EQ(tmend(ctx, TM_COMMIT, nullptr, 0), 0);
  ASSERT_EQ(tmstrt(ctx), 0);
  int32_t again = 1;
  EXPECT_EQ(tmMarkSavePoint(ctx, &again, TM_SP_MARK, nullptr, 0, 0), 0);
}

TEST(SavePoints, LogicalOperationRecordsTakeTheNextSequence) {
  LogPool lp;
  lp.p.master.mb_lastLogOpSeq = 41;
  dsmContext* ctx = lp.p.as(0);
  ASSERT_EQ(tmstrt(ctx), 0);
  std::vector<uint8_t> record(32, 0xEE);
  int32_t sp = 0;
  ASSERT_EQ(tmMarkSavePoint(ctx, &sp, TM_SP_LOGOP, record.data(), 32, 9), 0);
  ASSERT_EQ(tmMarkSavePoint(ctx, &sp, TM_SP_LOGOP_LAST, record.data(), 32, 9), 0);
  EXPECT_EQ(tmMarkSavePoint(ctx, &sp, TM_SP_LOGOP, record.data(), 30, 9), TM_BAD_SAVEPOINT);
  EXPECT_EQ(daktest::byValue(lp.p.master.mb_lastLogOpSeq), 42);
  const auto r = lp.readBack();
  ASSERT_EQ(r.notes.size(), 3u);
  for (size_t i : {size_t{1}, size_t{2}}) {
    // kind, number, trid, user, index operation, then the record's sequence.
    const auto f = fields(r.notes[i].noteHex + r.notes[i].dataHex, "=iiihH4xq", 44);
    ASSERT_EQ(f.size(), 6u);
    EXPECT_EQ(f[0], i == 1 ? TM_SP_LOGOP : TM_SP_LOGOP_LAST);
    EXPECT_EQ(f[2], lp.p.env.slot.uc_task);
    EXPECT_EQ(f[4], 9);
    EXPECT_EQ(f[5], 42);
    EXPECT_EQ(r.notes[i].dataHex.size(), 64u);
  }
}

TEST(MasterBlock, MarkedOpenByTheFirstTransactionStartOnly) {
  LogPool lp;
  lp.p.master.mb_dbstate = 2;
  lp.p.master.mb_flags = 0;
  lp.p.env.pub.raw = 0;  // unreliable writes: the open mark records it
  dsmContext* ctx = lp.p.as(0);
  // Building the table and logging outside a transaction leave it alone.
  ASSERT_EQ(tmalc(ctx, 8), 0);
  change(ctx);
  EXPECT_EQ(daktest::byValue(lp.p.master.mb_dbstate), 2);
  ASSERT_EQ(tmstrt(ctx), 0);
  EXPECT_EQ(daktest::byValue(lp.p.master.mb_dbstate), DBOPEN);
  EXPECT_EQ(daktest::byValue(lp.p.master.mb_flags), 0x4);  // crash protection on, writes not reliable
  ASSERT_EQ(tmend(ctx, TM_COMMIT, nullptr, 0), 0);
  EXPECT_EQ(daktest::byValue(lp.p.master.mb_dbstate), DBOPEN);
}

TEST(MasterBlock, FirstStartLogsTheLastModificationOnTheMasterBuffer) {
  bmtest::Options o;
  o.areaNumber = 6;
  LogPool lp(o);
  dsmContext* ctx = lp.p.as(0);
  bmLockDownMasterBlock(ctx);
  ASSERT_NE(lp.p.env.pub.qmstrbuf, 0u);
  MSTRBLK* mb = lp.p.env.db.pmstrblk;
  mb->mb_dbstate = 2;
  mb->mb_chgd = 0;
  mb->mb_XAsupportEnabled = 1;
  ASSERT_EQ(tmstrt(ctx), 0);
  EXPECT_EQ(daktest::byValue(mb->mb_dbstate), DBOPEN);
  EXPECT_EQ(daktest::byValue(mb->mb_chgd), 1);
  const auto r = lp.readBack();
  ASSERT_EQ(r.notes.size(), 1u);
  const Rec& n = r.notes[0];
  EXPECT_EQ(n.code, RL_LSTMOD);
  EXPECT_EQ(n.flags, RL_PHY);
  EXPECT_EQ(n.trid, 0);
  EXPECT_EQ(n.area, 6);
  EXPECT_EQ(n.dbkey, bmtest::dbk(1));
  EXPECT_EQ(n.opByte, 1);
  EXPECT_EQ(n.total, 56 + 4);
  const auto f = fields(n.noteHex, "=i", 32);
  EXPECT_EQ(f[0], static_cast<long long>(mb->mb_lstmod));
  EXPECT_GT(f[0], 1700000000);
  EXPECT_TRUE(lp.p.buf(lp.p.env.pub.qmstrbuf)->bt_flags & BK_CHANGED);
  // A second start after the first does not log it again.
  ASSERT_EQ(tmend(ctx, TM_COMMIT, nullptr, 0), 0);
  ASSERT_EQ(tmstrt(ctx), 0);
  EXPECT_EQ(lp.readBack().notes.size(), 1u);
}

// ---- limbo transactions -----------------------------------------------------------

namespace {

// Fills the ready-to-commit table through its note's do-function.
void readyToCommit(dsmContext* ctx, int32_t trid, uint32_t coordTrid, const char* coord) {
  uint8_t n[RL_RCOMM_LEN];
  rlInitNote(n, RL_RCOMM_LEN, RL_RCOMM, RL_LOGBI | RL_PHY, 1);
  std::memcpy(n + RLR_TRID, &trid, 4);
  n[RLR_PHASE] = TM_PREPARE;
  std::vector<uint8_t> data = {uint8_t(coordTrid >> 24), uint8_t(coordTrid >> 16), uint8_t(coordTrid >> 8),
                               uint8_t(coordTrid)};
  data.insert(data.end(), coord, coord + std::strlen(coord) + 1);
  trcmadd(ctx, n, nullptr, uint32_t(data.size()), data.data());
}

void limboNoteSignal(int) {}

// Standard input becomes a pipe whose answers `input` are written by a
// thread after a signal (caught without restart) has interrupted the
// calling thread's wait for each of them.
void answersAfterInterruptions(const char* input) {
  int fds[2];
  CHILD_CHECK(::pipe(fds) == 0);
  CHILD_CHECK(::dup2(fds[0], 0) == 0);
  ::close(fds[0]);
  struct sigaction act {};
  act.sa_handler = &limboNoteSignal;
  sigemptyset(&act.sa_mask);
  sigaction(SIGUSR2, &act, nullptr);
  const pthread_t reader = pthread_self();
  const std::string task = "/proc/self/task/" + std::to_string(::syscall(SYS_gettid));
  const int w = fds[1];
  std::thread([=] {
    for (const char* p = input; *p;) {
      const char* end = std::strchr(p, '\n');
      const size_t len = end ? size_t(end - p) + 1 : std::strlen(p);
      if (!daktest::waitInSyscall(task, daktest::kInputWait, daktest::kHangMs)) break;
      pthread_kill(reader, SIGUSR2);
      if (!daktest::waitInSyscall(task, daktest::kInputWait, daktest::kHangMs)) break;
      if (::write(w, p, len) != static_cast<ssize_t>(len)) break;
      p += len;
    }
    ::close(w);
  }).detach();
}

// Runs the limbo handling in a child whose standard input is `input`
// (null: closed); with `interrupted`, each answer comes through a pipe
// after a signal interrupted the wait for it.
daktest::ForkedEnd limbo(int flags, const char* input, bool interrupted = false) {
  return daktest::forkChild([&] {
    LogPool lp;
    lp.p.env.echo = true;
    dsmContext* ctx = lp.p.as(0);
    CHILD_CHECK(tmalc(ctx, 8) == 0);
    readyToCommit(ctx, 12, 300, "north");
    readyToCommit(ctx, 13, 301, "south");
    std::printf("COUNT %d\n", tmRcmTable(ctx)->count);
    if (input && interrupted) {
      answersAfterInterruptions(input);
    } else if (input) {
      FILE* f = std::tmpfile();
      std::fputs(input, f);
      std::rewind(f);
      ::dup2(::fileno(f), 0);
    } else {
      ::close(0);
    }
    std::clearerr(stdin);
    tmLimboTxnManage(ctx, flags);
    const auto r = lp.readBack();
    for (const Rec& n : r.notes) {
      const auto f = fields(n.noteHex, "=i", 32);
      std::printf("NOTE %d trid %lld field %lld kind %s\n", n.code, n.trid, f[0], n.noteHex.substr(104, 2).c_str());
    }
    std::printf("LEFT %d\n", tmRcmTable(ctx)->count);
  });
}

}  // namespace

TEST(Limbo, ClosedInputAnswersQuitAndEndsWithStatusEight) {
  const daktest::ForkedEnd end = limbo(TM_LIMBO_ASK, nullptr);
  EXPECT_EQ(end.status, 8) << end.out;
  EXPECT_NE(end.out.find("COUNT 2"), std::string::npos) << end.out;
  EXPECT_NE(end.out.find("MSG 2039 |12|north|300"), std::string::npos) << end.out;
  // One question, then the end: never a repeat.
  EXPECT_EQ(end.out.find("MSG 2039", end.out.find("MSG 2039") + 1), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find("LEFT"), std::string::npos) << end.out;
}

TEST(Limbo, InputEndingInsideAConfirmationAlsoQuits) {
  const daktest::ForkedEnd end = limbo(TM_LIMBO_ASK, "y\n");
  EXPECT_EQ(end.status, 8) << end.out;
  EXPECT_NE(end.out.find("MSG 2040 |12"), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find("NOTE"), std::string::npos) << end.out;
}

TEST(Limbo, WithoutAskingEveryLimboTransactionIsReported) {
  const daktest::ForkedEnd end = limbo(0, "y\ny\n");
  EXPECT_EQ(end.status, 8) << end.out;
  const size_t a = end.out.find("MSG 2038 |12|north|300");
  const size_t b = end.out.find("MSG 2038 |13|south|301");
  const size_t c = end.out.find("MSG 2043 |8");
  const size_t d = end.out.find("MSG 2042 |pooltest");
  ASSERT_NE(a, std::string::npos) << end.out;
  ASSERT_NE(b, std::string::npos) << end.out;
  ASSERT_NE(c, std::string::npos) << end.out;
  ASSERT_NE(d, std::string::npos) << end.out;
  EXPECT_TRUE(a < b && b < c && c < d) << end.out;
  EXPECT_EQ(end.out.find("MSG 2039"), std::string::npos) << end.out;
}

// A ready-to-commit entry loaded from the log (the cluster's RL_RCTAB note)
// whose coordinator's name fills its field with no terminator, as a damaged
// note leaves it, is reported with the name cut at its field, as the
// question shows it; the report read on into the next entry, and past the
// table's end from its last slot.
TEST(Limbo, AnUnterminatedNameFromTheLogIsReportedWithinItsField) {
  const daktest::ForkedEnd end = daktest::forkChild([] {
    LogPool lp;
    lp.p.env.echo = true;
    dsmContext* ctx = lp.p.as(0);
    CHILD_CHECK(tmalc(ctx, 8) == 0);
    const uint32_t slots = static_cast<uint32_t>(tmTable(ctx)->mask) + 1;
    CHILD_CHECK(slots == 8);
    tmrcmEntry e[2]{};
    e[0].trid = slots;  // the table's first slot, the next entry in the second
    e[0].coordTrid = 300;
    std::memcpy(e[0].coordName, "abcdefghijkl", sizeof e[0].coordName);
    e[1].trid = slots + 1;
    e[1].coordTrid = 301;
    std::strcpy(e[1].coordName, "south");
    uint8_t n[RL_RCTAB_LEN];
    logtest::rctabNote(n, 2);
    rlrctReset(ctx);
    CHILD_CHECK(rlrctLoad(ctx, n, sizeof e, reinterpret_cast<const uint8_t*>(e)) == 0);
    tmLimboTxnManage(ctx, 0);
  });
  EXPECT_EQ(end.status, 8) << end.out;
  EXPECT_NE(end.out.find("MSG 2038 |8|abcdefghijk|300\n"), std::string::npos) << end.out;
  EXPECT_NE(end.out.find("MSG 2038 |9|south|301\n"), std::string::npos) << end.out;
}

TEST(Limbo, AnswersCommitOrAbortEachAfterConfirmation) {
  // 12: "y", then a refused confirmation repeats the question, "y" "Y";
  // 13: "n" (abort) confirmed.
  const daktest::ForkedEnd end = limbo(TM_LIMBO_ASK, "y\nn\nY\ny\nn\ny\n");
  EXPECT_EQ(end.status, 0) << end.out;
  size_t asked12 = 0;
  for (size_t p = end.out.find("MSG 2039 |12"); p != std::string::npos; p = end.out.find("MSG 2039 |12", p + 1)) ++asked12;
  EXPECT_EQ(asked12, 2u) << end.out;
  EXPECT_NE(end.out.find("MSG 2041 |13"), std::string::npos) << end.out;
  // RL_RTEND with 'A' (0x41) for 12 in header and field; RL_TABRT for 13.
  EXPECT_NE(end.out.find("NOTE 32 trid 12 field 12 kind 41"), std::string::npos) << end.out;
  EXPECT_NE(end.out.find("NOTE 30 trid 13 field 13 kind 00"), std::string::npos) << end.out;
  EXPECT_NE(end.out.find("LEFT 0"), std::string::npos) << end.out;
}

// A signal that interrupts the wait for an answer (a trace request) is no
// answer: the question goes on waiting and takes the line sent after it,
// where the interruption was taken for closed input and ended the run.
TEST(Limbo, AnInterruptedWaitStillTakesTheAnswer) {
  const daktest::ForkedEnd end = limbo(TM_LIMBO_ASK, "y\ny\nn\ny\n", true);
  EXPECT_EQ(end.status, 0) << end.out;
  EXPECT_NE(end.out.find("NOTE 32 trid 12 field 12 kind 41"), std::string::npos) << end.out;
  EXPECT_NE(end.out.find("NOTE 30 trid 13 field 13 kind 00"), std::string::npos) << end.out;
  EXPECT_NE(end.out.find("LEFT 0"), std::string::npos) << end.out;
}

}  // namespace tm_test

// The last-modification note of the first start is written under the
// transaction-end lock in share mode; a caller that holds the lock
// already (share, or exclusive of any user type) keeps it as it was.
TEST(MasterBlock, FirstStartKeepsTheCallersOwnTxeMode) {
  for (const int prior : {0, int(TXE_SHARE), int(TXE_EXCL)}) {
    SCOPED_TRACE(prior);
    daktest::ForkedEnd end = daktest::forkChild([prior] {
      bmtest::Options o;
      o.areaNumber = 6;
      LogPool lp(o);
      lp.p.env.echo = true;
      dsmContext* ctx = lp.p.as(0);
      bmLockDownMasterBlock(ctx);
      lp.p.env.db.pmstrblk->mb_dbstate = 2;
      if (prior) rlTXElock(ctx, prior, 6);
      const int rc = tmstrt(ctx);
      const rlTXEState* t = rlTXEStateOf(ctx);
      std::printf("RC %d HELD %d COUNTS %d%d%d%d NOTES %zu\n", rc, int(lp.p.env.slot.uc_txelk), t->granted[1],
                  t->granted[2], t->granted[3], t->granted[4], lp.readBack().notes.size());
    });
    EXPECT_EQ(end.status, 0) << end.out;
    const std::string counts = prior == 0 ? "0000" : prior == TXE_SHARE ? "1000" : "0001";
    EXPECT_NE(end.out.find("RC 0 HELD " + std::to_string(prior) + " COUNTS " + counts + " NOTES 1"),
              std::string::npos)
        << end.out;
  }
}
