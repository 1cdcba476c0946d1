// The transaction entry points on a buffer pool with a before-image log:
// the refusals of each mode, rollback in the access environments, the
// transaction's identity, and the replication agent's undo of everything.
// What a rollback undoes is checked against the model of undotest.h.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "engine/api/dsmtrans.h"
#include "engine/env/usrctl.h"
#include "engine/log/logtest.h"
#include "engine/log/rlbiwrite.h"
#include "engine/log/undotest.h"

using namespace dak;
using logtest::LogPool;
using namespace undotest;

namespace {

// A pool with a log and a connected user 0 in access environment `env`.
struct Tx {
  explicit Tx(int32_t env = 0) {
    lp.p.env.slot.uc_inuse = 1;
    lp.p.env.db.accessEnv = env;
    ctx = lp.p.as(0);
  }
  dsmStatus_t run(int mode, int32_t* sp = nullptr) { return dsmTransaction(ctx, sp, mode, nullptr, nullptr); }
  dsmStatus_t run(int mode, int32_t sp) { return dsmTransaction(ctx, &sp, mode, nullptr, nullptr); }
  int32_t trid() const { return lp.p.env.slot.uc_task; }
  // The end notes in the log: their kinds.
  std::vector<int> ends() {
    std::vector<int> kinds;
    for (const logtest::Rec& r : lp.readBack().notes)
      if (r.code == RL_TEND) kinds.push_back(logtest::unhex(r.noteHex)[RLE_KIND]);
    return kinds;
  }
  LogPool lp;
  dsmContext* ctx;
};

}  // namespace

TEST(DsmTransaction, RefusalsLeaveTheTransactionAsItWas) {
  Tx t;
  // Without a transaction.
  for (int mode : {DSMTXN_COMMIT, DSMTXN_ABORTED, DSMTXN_PREPARE, DSMTXN_COMMIT_PREPARED, DSMTXN_END2,
                   DSMTXN_UNSAVE, DSMTXN_UNSAVE_FORCE, DSMTXN_UNSAVE_TESTED}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(t.run(mode, 0), DSM_S_NO_TRANSACTION);
  }
  EXPECT_EQ(t.run(DSMTXN_SAVE, 2), DSM_S_NO_TRANSACTION);
  // In a read-only database the transaction manager ends nothing and
  // answers 0: an end without a transaction is still refused.
  t.lp.p.env.db.readOnly = 1;
  for (int mode : {DSMTXN_COMMIT, DSMTXN_ABORTED, DSMTXN_PREPARE, DSMTXN_COMMIT_PREPARED, DSMTXN_END2})
    EXPECT_EQ(t.run(mode, 0), DSM_S_NO_TRANSACTION) << "read-only, mode " << mode;
  t.lp.p.env.db.readOnly = 0;
  for (int mode : {0, 3, 64, 66, 81, 85, 128, 130, 147, -1})
    EXPECT_EQ(t.run(mode, 0), DSM_S_INVALID_TRANSACTION_MODE) << mode;
  EXPECT_EQ(t.trid(), 0);

  ASSERT_EQ(t.run(DSMTXN_START), 0);
  const int32_t first = t.trid();
  ASSERT_NE(first, 0);
  change(t.ctx, 1);
  EXPECT_EQ(t.run(DSMTXN_START), DSM_S_TRANSACTION_ACTIVE);
  EXPECT_EQ(t.trid(), first);
  EXPECT_EQ(tmEntryState(t.ctx), TM_TS_ACTIVE);
  // Save points are numbered above 1, and above the last.
  EXPECT_EQ(t.run(DSMTXN_SAVE), DSM_S_BAD_SAVEPOINT);
  for (int32_t sp : {1, 0, -4}) EXPECT_EQ(t.run(DSMTXN_SAVE, sp), DSM_S_BAD_SAVEPOINT) << sp;
  EXPECT_EQ(t.run(DSMTXN_SAVE, 4), 0);
  EXPECT_EQ(t.run(DSMTXN_SAVE, 3), DSM_S_BAD_SAVEPOINT);
  EXPECT_EQ(t.run(DSMTXN_SAVE, 4), DSM_S_BAD_SAVEPOINT);
  EXPECT_EQ(t.lp.p.env.slot.uc_lastSavePoint, 4);
  EXPECT_EQ(t.trid(), first);

  EXPECT_EQ(t.run(DSMTXN_COMMIT), 0);
  EXPECT_EQ(t.trid(), 0);
  EXPECT_EQ(t.run(DSMTXN_COMMIT), DSM_S_NO_TRANSACTION);
  EXPECT_EQ(t.ends(), (std::vector<int>{TM_ACCEPT}));
}

// Savepoint 0 undoes every note newest first and ends the transaction;
// access environment 2 with savepoint n undoes exactly the later notes and
// keeps it; a savepoint above the last or none undoes nothing there.
TEST(DsmTransaction, RollbackInTheSqlEnvironment) {
  Registration reg;
  Tx t(2);
  ASSERT_EQ(t.run(DSMTXN_START), 0);
  change(t.ctx, 1);
  change(t.ctx, 2);
  ASSERT_EQ(t.run(DSMTXN_SAVE, 2), 0);
  change(t.ctx, 3);
  ASSERT_EQ(t.run(DSMTXN_SAVE, 3), 0);
  change(t.ctx, 4);
  change(t.ctx, 5);
  const int32_t trid = t.trid();

  EXPECT_EQ(t.run(DSMTXN_UNSAVE, 4), DSM_S_BAD_SAVEPOINT);  // above the last
  EXPECT_EQ(t.run(DSMTXN_UNSAVE), DSM_S_BAD_SAVEPOINT);     // none given
  EXPECT_EQ(t.run(DSMTXN_UNSAVE, -1), DSM_S_BAD_SAVEPOINT);
  EXPECT_TRUE(undone.empty());

  EXPECT_EQ(t.run(DSMTXN_UNSAVE, 3), 0);
  EXPECT_EQ(undoneValues(), (std::vector<int32_t>{5, 4}));
  EXPECT_EQ(applied, (std::multiset<int32_t>{1, 2, 3}));
  EXPECT_EQ(t.trid(), trid);
  change(t.ctx, 6);

  undone.clear();
  EXPECT_EQ(t.run(DSMTXN_UNSAVE_FORCE, 2), 0);
  EXPECT_EQ(applied, (std::multiset<int32_t>{1, 2}));
  EXPECT_EQ(t.trid(), trid);

  undone.clear();
  EXPECT_EQ(t.run(DSMTXN_UNSAVE, 0), 0);
  EXPECT_TRUE(applied.empty());
  EXPECT_EQ(undoneValues().back(), 1);  // the first note is undone last
  EXPECT_EQ(t.trid(), 0);
  EXPECT_EQ(t.ends(), (std::vector<int>{TM_REJECT}));
}

// Outside environment 2 (mode 146 aside in environment 1) the whole
// transaction is undone whatever savepoint is given.
TEST(DsmTransaction, RollbackInOtherEnvironments) {
  struct Case {
    int32_t env;
    int mode;
    bool hasSp;
    int32_t sp;
    dsmStatus_t rc;
    std::multiset<int32_t> stands;
    bool open;  // the transaction afterwards
  };
  const Case cases[] = {
      {1, DSMTXN_UNSAVE, false, 0, DSM_S_BAD_SAVEPOINT, {}, true},
      {1, DSMTXN_UNSAVE, true, 2, 0, {}, true},
      {1, DSMTXN_UNSAVE, true, 0, 0, {}, false},
      {0, DSMTXN_UNSAVE_FORCE, true, 2, 0, {}, true},
      {1, DSMTXN_UNSAVE_TESTED, true, 2, 0, {1}, true},
      {1, DSMTXN_UNSAVE_TESTED, true, 3, DSM_S_BAD_SAVEPOINT, {1, 2}, true},
      {1, DSMTXN_UNSAVE_TESTED, false, 0, DSM_S_BAD_SAVEPOINT, {1, 2}, true},
      {4, DSMTXN_UNSAVE_TESTED, false, 0, DSM_S_BAD_SAVEPOINT, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "env " << c.env << " mode " << c.mode << " sp " << c.sp);
    Registration reg;
    Tx t(c.env);
    ASSERT_EQ(t.run(DSMTXN_START), 0);
    change(t.ctx, 1);
    ASSERT_EQ(t.run(DSMTXN_SAVE, 2), 0);
    change(t.ctx, 2);
    EXPECT_EQ(c.hasSp ? t.run(c.mode, c.sp) : t.run(c.mode), c.rc);
    EXPECT_EQ(applied, c.stands);
    EXPECT_EQ(t.trid() != 0, c.open);
    if (c.open) {
      // It goes on: a later end sees the transaction.
      EXPECT_EQ(t.run(DSMTXN_COMMIT), 0);
    }
  }
}

TEST(DsmTransaction, NothingWithoutALogOrWithTheNoTransactionFlag) {
  {
    // No log: every mode answers 0 at once.
    bmtest::Pool p;
    p.env.slot.uc_inuse = 1;
    for (int mode : {DSMTXN_START, DSMTXN_COMMIT, 77}) EXPECT_EQ(dsmTransaction(p.as(0), nullptr, mode, nullptr, nullptr), 0);
    EXPECT_EQ(p.env.slot.uc_task, 0);
  }
  Tx t;
  t.lp.p.env.slot.uc_ero = 1;
  for (int mode : {DSMTXN_START, DSMTXN_COMMIT, DSMTXN_UNSAVE, 77}) EXPECT_EQ(t.run(mode), 0) << mode;
  EXPECT_EQ(t.trid(), 0);
  EXPECT_EQ(dsmTransaction(nullptr, nullptr, DSMTXN_START, nullptr, nullptr), DSM_S_INVALID_CONTEXT);
}

// A slot being disconnected refuses the call, except in access
// environment 1, where the request is carried out.
TEST(DsmTransaction, DisconnectingSlot) {
  for (int32_t env : {0, 1, 2}) {
    SCOPED_TRACE(env);
    Tx t(env);
    t.lp.p.env.slot.uc_disconnecting = 1;
    const dsmStatus_t rc = t.run(DSMTXN_START);
    EXPECT_EQ(rc, env == 1 ? 0 : DSM_S_USER_DISCONNECTING);
    EXPECT_EQ(t.trid() != 0, env == 1);
  }
}

// A fatal error inside the rollback (a ready-to-commit note without
// force) comes back as -20033 through the bracket.
TEST(DsmTransaction, FatalErrorComesBackAsAStatus) {
  Registration reg;
  Tx t(2);
  t.ctx->exitCallback = nullptr;  // the bracket, not the host, decides
  ASSERT_EQ(t.run(DSMTXN_START), 0);
  change(t.ctx, 1);
  uint8_t n[64];
  rlInitNote(n, 64, RL_RCOMM, RL_LOGBI, 1);
  rlputnote(t.ctx, n, 0, nullptr, 0, nullptr);
  change(t.ctx, 2);
  EXPECT_EQ(t.run(DSMTXN_UNSAVE, 0), DSM_S_FATAL);
  EXPECT_EQ(t.lp.p.env.count(2032), 1);
  ASSERT_NE(t.lp.p.env.find(7130), nullptr);
  EXPECT_EQ(t.lp.p.env.find(7130)->args[0], "dsmTransaction");
  EXPECT_EQ(undoneValues(), (std::vector<int32_t>{2}));
  EXPECT_NE(t.lp.p.env.slot.uc_txflags & TM_TXF_LIMBO, 0);
}

TEST(DsmTransaction, InfoFollowsTheTransaction) {
  Tx t;
  int32_t trid = -1, slot = -1, word = -1, active = -1;
  ASSERT_EQ(dsmTransactionInfo(t.ctx, &trid, &slot, &word, &active), 0);
  EXPECT_EQ(std::vector<int32_t>({trid, slot, word, active}), std::vector<int32_t>({0, 0, 0, 0}));
  t.lp.p.master.mb_lasttask = 40;
  ASSERT_EQ(t.run(DSMTXN_START), 0);
  change(t.ctx, 1);
  ASSERT_EQ(dsmTransactionInfo(t.ctx, &trid, &slot, &word, &active), 0);
  EXPECT_EQ(trid, 41);
  EXPECT_EQ(slot, 41 & tmTable(t.ctx)->mask);
  EXPECT_GT(word, 1700000000);  // the start time, from the begin note
  EXPECT_EQ(active, 1);
  EXPECT_EQ(dsmTransactionInfo(t.ctx, nullptr, nullptr, nullptr, &active), 0);
  EXPECT_EQ(active, 1);
  ASSERT_EQ(t.run(DSMTXN_COMMIT), 0);
  ASSERT_EQ(dsmTransactionInfo(t.ctx, &trid, &slot, &word, &active), 0);
  EXPECT_EQ(std::vector<int32_t>({trid, slot, word, active}), std::vector<int32_t>({0, 0, 0, 0}));
}

TEST(DsmTransaction, UndoAllIsTheReplicationAgentsOnly) {
  Tx t;
  for (uint16_t type : {0, 0x2, 0x0B00, 0x000A}) {
    t.lp.p.env.slot.uc_usertype = type;
    EXPECT_EQ(dsmTransactionsUndoAll(t.ctx), DSM_S_NOT_REPLICATION_AGENT) << type;
  }
  EXPECT_EQ(t.lp.p.env.count(17290), 0);
  // The agent reaches the backout of every transaction: with none live it
  // backs out nothing and writes no backout note.
  t.lp.p.env.slot.uc_usertype = 0x0A04;
  EXPECT_EQ(dsmTransactionsUndoAll(t.ctx), 0);
  EXPECT_EQ(t.lp.p.env.count(17290), 0);
  EXPECT_EQ(t.lp.p.env.count(7163), 0);
  EXPECT_EQ(t.lp.p.env.count(7162), 0);
}

// Ending a transaction as rolled back undoes what still stands of it first:
// its end note says rejected, and neither the session nor a crash
// recovery (which backs out only transactions without an end note) would
// take its changes out afterwards. Work already undone by a rollback that
// left the transaction open stays undone.
TEST(DsmTransaction, AnEndAsRolledBackLeavesNoChangeStanding) {
  for (bool undoneBefore : {false, true}) {
    SCOPED_TRACE(undoneBefore);
    Registration reg;
    Tx t;
    ASSERT_EQ(t.run(DSMTXN_START), 0);
    change(t.ctx, 1);
    ASSERT_EQ(t.run(DSMTXN_SAVE, 2), 0);
    change(t.ctx, 2);
    if (undoneBefore) {
      ASSERT_EQ(t.run(DSMTXN_UNSAVE, 2), 0);  // the whole of it, left open
      ASSERT_TRUE(applied.empty());
      change(t.ctx, 3);
    }
    EXPECT_EQ(t.run(DSMTXN_ABORTED), 0);
    EXPECT_TRUE(applied.empty());
    EXPECT_EQ(t.trid(), 0);
    EXPECT_EQ(t.ends(), (std::vector<int>{TM_REJECT}));
  }
}
