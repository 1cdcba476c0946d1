// The entry check while the database shuts down: the user is disconnected
// and its replication connection hears of the transaction cut short; the
// fast lock of brackets nested in one thread; the grants a fatal return
// gives back; the calls of a connection whose database was shut down.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/api/dsmbracket.h"
#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/api/dsmrecord.h"
#include "engine/api/dsmtrans.h"
#include "engine/api/dsmuser.h"
#include "engine/env/dbcontext.h"
#include "engine/env/usrctl.h"
#include "engine/storage/bkchain.h"
#include "engine/storage/bmpool.h"
#include "engine/storage/mstrblk_format.h"
#include "support/forked.h"
#include "support/testdb.h"
#include "rowcalls.h"

using namespace dak;

namespace {

std::string triggerCalls;
void trigger(dsmContext*, int event, int32_t connection) {
  triggerCalls += std::to_string(event) + ":" + std::to_string(connection) + " ";
}
void (*const kTriggers[])(dsmContext*, int, int32_t) = {&trigger, &trigger, nullptr};

// Runs `body` in a forked child connected to a new database of its own;
// the child ends with status 0 once `body` returns.
template <class Body>
daktest::ForkedEnd onOwnDatabase(Body body) {
  daktest::ScratchDir dir;
  const std::string base = dir / "db";
  if (daktest::makeTestDb(base, 1024, daktest::typeOneAreas()) != 0) {
    daktest::ForkedEnd none;
    none.out = "no database made\n";
    return none;
  }
  return daktest::forkChild([&] {
    daktest::TestDbConnection conn(base);
    CHILD_CHECK(conn.status() == 0);
    body(conn.ctx());
    std::fflush(stdout);
    daktest::childExit(0);
  });
}

TEST(DsmBracket, AShutdownDisconnectsTheUserAndTellsItsReplicationConnection) {
  struct Case {
    uint64_t content;
    int32_t connection;
    int accessEnv;
    const char* out;
  };
  const Case cases[] = {
      {uint64_t{1} << 12 | uint64_t{1} << 63, 9, 0, "-20034 gone 82:9 82:9 \n"},
      {uint64_t{1} << 13 | uint64_t{1} << 63, 9, 0, "-20034 gone \n"},
      {uint64_t{1} << 12 | uint64_t{1} << 63, 0, 0, "-20034 gone \n"},
      // The shutdown tool itself keeps its slot and calls nothing.
      {uint64_t{1} << 12 | uint64_t{1} << 63, 9, 16, "-20034 kept \n"},
  };
  for (const Case& c : cases) {
    const daktest::ForkedEnd end = onOwnDatabase([&](dsmContext* ctx) {
      dbcontext* db = ctx->pdbcontext;
      db->pmstrblk->mb_fmaDBContent = c.content;
      db->replTriggers = kTriggers;
      db->pdbpub->shutdownFlag = 2;
      if (c.accessEnv) db->accessEnv = c.accessEnv;
      ctx->pusrctl->uc_replConn = c.connection;
      const dsmStatus_t rc = dsmThreadSafeEntry(ctx);
      std::printf("%d %s %s\n", int(rc), ctx->pusrctl ? "kept" : "gone", triggerCalls.c_str());
    });
    EXPECT_EQ(end.status, 0) << end.out;
    EXPECT_EQ(end.out, c.out) << c.content << " " << c.connection << " " << c.accessEnv;
  }
}

// A database shut down for crash recovery (another user's fatal end sets
// the shared state to 2) while a connection with a log and changed blocks
// is open: its next call ends the connection and answers -20034, the
// close writing nothing (each block write would end the call, as it did,
// cutting the close short: -20033, the slot, the files and the lock file
// kept); the calls after it find no user (-20031), a commit too, which
// answered 0 once the log was gone. The next open recovers
// the committed row from the log.
TEST(DsmBracket, ACallAfterAShutdownEndsTheConnectionWithoutWriting) {
  daktest::ScratchDir dir;
  const std::string base = dir / "db";
  ASSERT_EQ(daktest::makeTestDb(base, 1024, daktest::typeOneAreas()), 0);
  constexpr int16_t kTable = 5;
  constexpr int32_t kArea = 7;
  std::vector<uint8_t> row = daktest::valueRow(kTable, 41);
  int64_t id = 0;
  const daktest::ForkedEnd end = daktest::forkChild([&] {
    daktest::TestDbConnection conn(base, 0x3);
    CHILD_CHECK(conn.status() == 0);
    dsmContext* ctx = conn.ctx();
    int32_t sp = 0;
    CHILD_CHECK(daktest::makeTestTable(ctx, kTable, kArea) == 0);
    CHILD_CHECK(dsmTransaction(ctx, &sp, DSMTXN_START, nullptr, nullptr) == 0);
    CHILD_CHECK(rowcalls::createRow(ctx, kTable, row, &id) == 0);
    CHILD_CHECK(dsmTransaction(ctx, &sp, DSMTXN_COMMIT, nullptr, nullptr) == 0);
    std::printf("rowid %lld\n", static_cast<long long>(id));
    ctx->pdbcontext->pdbpub->shutdownFlag = 2;
    const dsmStatus_t first = dsmTransaction(ctx, &sp, DSMTXN_START, nullptr, nullptr);
    std::printf("first %d %s\n", int(first), ctx->pusrctl ? "kept" : "gone");
    std::printf("lock file %s\n", std::filesystem::exists(base + ".lk") ? "kept" : "gone");
    const dsmStatus_t second = rowcalls::getRow(ctx, kTable, id, nullptr);
    std::printf("second %d\n", int(second));
    // The log went with the environment: a commit or begin has no log to
    // skip, and no user to work for.
    std::printf("commit %d begin %d\n", int(dsmTransaction(ctx, &sp, DSMTXN_COMMIT, nullptr, nullptr)),
                int(dsmTransaction(ctx, &sp, DSMTXN_START, nullptr, nullptr)));
    const std::vector<int>& said = conn.messages();
    std::printf("7130 %d\n", int(std::count(said.begin(), said.end(), 7130)));
    std::fflush(stdout);
    daktest::childExit(0);
  });
  EXPECT_EQ(end.status, 0) << end.out;
  EXPECT_NE(end.out.find("first -20034 gone\nlock file gone\nsecond -20031\ncommit -20031 begin -20031\n7130 0\n"),
            std::string::npos)
      << end.out;
  const size_t at = end.out.find("rowid ");
  ASSERT_NE(at, std::string::npos) << end.out;
  id = std::stoll(end.out.substr(at + 6));
  daktest::TestDbConnection again(base, 0x3);
  ASSERT_EQ(again.status(), 0);
  ASSERT_EQ(daktest::makeTestTable(again.ctx(), kTable, kArea), 0);
  std::vector<uint8_t> got;
  ASSERT_EQ(rowcalls::getRow(again.ctx(), kTable, id, &got), 0);
  EXPECT_EQ(got, row);
}

// A bracket entered inside another one of the same thread only counts: its
// exit leaves the user's fast lock held, and a second thread on the same
// connection waits until the outer bracket is left.
TEST(DsmBracket, ANestedExitKeepsOtherThreadsOutUntilTheOuterExit) {
  const daktest::ForkedEnd end = onOwnDatabase([&](dsmContext* ctx) {
    CHILD_CHECK(dsmThreadSafeEntry(ctx) == DSM_S_SUCCESS);
    CHILD_CHECK(dsmThreadSafeEntry(ctx) == DSM_S_SUCCESS);
    CHILD_CHECK(dsmThreadSafeExit(ctx) == DSM_S_SUCCESS);
    std::atomic<int> entered{0};
    std::thread other([&] {
      if (dsmThreadSafeEntry(ctx) == DSM_S_SUCCESS) {
        entered = 1;
        dsmThreadSafeExit(ctx);
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int early = entered.load();
    CHILD_CHECK(dsmThreadSafeExit(ctx) == DSM_S_SUCCESS);
    other.join();
    std::printf("inside the outer bracket %d, after it %d\n", early, entered.load());
  });
  EXPECT_EQ(end.status, 0) << end.out;
  EXPECT_EQ(end.out, "inside the outer bracket 0, after it 1\n");
}

// After a fatal return the grants taken inside the call are given back; an
// exclusive one may carry half a change, so it, unlike a shared one, shuts
// the database down for crash recovery.
TEST(DsmBracket, AnExclusiveGrantLeftAtAFatalReturnShutsTheDatabaseDown) {
  for (const int action : {BM_SHARE, BM_EXCL}) {
    const daktest::ForkedEnd end = onOwnDatabase([&](dsmContext* ctx) {
      const int16_t depth = dsmBracketBufferDepth(ctx);
      const bkAreaDesc* a = bkAreaDescOf(ctx, 6);
      CHILD_CHECK(a != nullptr);
      uint8_t* block = nullptr;
      bmLocateBuffer2(ctx, 6, DBKEY{1} << a->recbits, action, &block, nullptr, nullptr);
      CHILD_CHECK(dsmBracketBufferDepth(ctx) == depth + 1);
      dsmBracketReleaseBuffers(ctx, depth);
      std::printf("%d %d\n", int(dsmBracketBufferDepth(ctx) - depth), int(ctx->pdbcontext->pdbpub->shutdownFlag));
    });
    EXPECT_EQ(end.status, 0) << end.out;
    EXPECT_EQ(end.out, action == BM_EXCL ? "0 2\n" : "0 0\n") << action;
  }
}

// A stack depth the stack cannot hold (a damaged slot) is never walked:
// the pool's record releases what it names the user the holder of, and the
// database goes down for crash recovery (17802).
TEST(DsmBracket, ADepthPastTheStackIsNotWalkedAtAFatalReturn) {
  for (const int16_t damaged : {int16_t{40}, int16_t{-3}}) {
    const daktest::ForkedEnd end = onOwnDatabase([&](dsmContext* ctx) {
      const int16_t depth = dsmBracketBufferDepth(ctx);
      const bkAreaDesc* a = bkAreaDescOf(ctx, 6);
      CHILD_CHECK(a != nullptr);
      uint8_t* block = nullptr;
      bmLocateBuffer2(ctx, 6, DBKEY{1} << a->recbits, BM_EXCL, &block, nullptr, nullptr);
      ctx->pusrctl->uc_bufStackDepth = damaged;
      dsmBracketReleaseBuffers(ctx, depth);
      std::printf("%d %d\n", int(dsmBracketBufferDepth(ctx)), int(ctx->pdbcontext->pdbpub->shutdownFlag));
    });
    EXPECT_EQ(end.status, 0) << end.out;
    EXPECT_NE(end.out.find("0 2\n"), std::string::npos) << end.out;
  }
}

}  // namespace
