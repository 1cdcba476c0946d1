// The fatal exit: the exit callback, the return into an armed bracket, the
// end of the process, and the disconnect that closes a database so that
// its next open finds the before-image log closed cleanly (or, for status
// 2, live: nothing is closed).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/env/dbexit.h"
#include "engine/env/usrctl.h"
#include "engine/log/rlbiopen.h"
#include "engine/storage/mstrblk_format.h"
#include "support/forked.h"
#include "support/testdb.h"

using namespace dak;

// Its own namespace: the folder's test files are compiled as one unit.
namespace dbexit_test {

namespace {

constexpr int32_t kBlock = 1024;
constexpr uint32_t kFullOpen = 0x3;  // the files and the before-image log

void printingCallback(int flags, int status) {
  std::printf("CALLBACK %d %d\n", flags, status);
  std::fflush(stdout);
  daktest::childExit(40 + status);
}

// The master block of `base` as its file holds it.
MSTRBLK masterOnDisk(const std::string& base) {
  MSTRBLK mb{};
  std::ifstream f(daktest::extentPath(base, 6, 1), std::ios::binary);
  f.seekg(kBlock);
  f.read(reinterpret_cast<char*>(&mb), sizeof mb);
  EXPECT_TRUE(f.good()) << base;
  return mb;
}

TEST(DbExit, TheExitCallbackRunsFirstWithTheFlagsAndStatus) {
  for (const auto& [f, s] : {std::pair{0, 2}, std::pair{kDbExitTrace, 5}}) {
    const int flags = f, status = s;  // named copies: some compilers cannot capture a structured binding
    const daktest::ForkedEnd end = daktest::forkChild([flags, status] {
      dsmContext* ctx = nullptr;
      CHILD_CHECK(dsmContextCreate(&ctx) == 0);
      ctx->exitCallback = reinterpret_cast<dsmVoidFunction>(&printingCallback);
      dbExit(ctx, flags, status);
    });
    EXPECT_EQ(end.status, 40 + status) << end.out;
    EXPECT_EQ(end.out, "CALLBACK " + std::to_string(flags) + " " + std::to_string(status) + "\n");
  }
}

TEST(DbExit, WithoutABracketTheProcessEndsWithStatusTwo) {
  struct Case {
    const char* what;
    bool context;
    bool insideApi;
    bool otherThread;
  };
  const Case cases[] = {
      {"no context", false, false, false},
      {"a context outside any call", true, false, false},
      {"a bracket armed on another thread", true, true, true},
  };
  for (const Case& c : cases) {
    const daktest::ForkedEnd end = daktest::forkChild([&c] {
      dsmContext* ctx = nullptr;
      if (c.context) {
        CHILD_CHECK(dsmContextCreate(&ctx) == 0);
        if (c.insideApi) {
          ctx->insideApi = 1;
          ctx->armed = 1;
          std::thread t([ctx] { ctx->armedThread = std::this_thread::get_id(); });
          t.join();
        }
      }
      dbExit(ctx, 0, 7);
    });
    EXPECT_EQ(end.status, 2) << c.what << "\n" << end.out;
  }
}

TEST(DbExit, AnArmedBracketOnThisThreadTakesTheReturnWithZeroAsTwo) {
  for (const auto& [status, returned] : {std::pair{0, 2}, std::pair{2, 2}, std::pair{9, 9}}) {
    dsmContext* ctx = nullptr;
    ASSERT_EQ(dsmContextCreate(&ctx), 0);
    ctx->insideApi = 1;
    ctx->armed = 1;
    ctx->armedThread = std::this_thread::get_id();
    int got = -1;
    try {
      dbExit(ctx, 0, status);
    } catch (const dbExitReturn& r) {
      got = r.status;
    }
    EXPECT_EQ(got, returned) << status;
    ctx->insideApi = ctx->armed = 0;
    EXPECT_EQ(dsmContextDelete(ctx), 0);
  }
}

// A connected single user ended by dbExit in a child: with status 8 the
// database is closed (lock file gone, log closed cleanly), with status 2
// nothing is closed and the next open would have to recover. The same end
// inside the environment's open (the connect's mark set): whatever the
// status, the lock file goes as at a normal close, and nothing is written
// after it: the log stays as a crash left it, for the next open to recover.
TEST(DbExit, TheFatalExitDisconnectsAndClosesTheLogUnlessTheStatusIsTwo) {
  struct Case {
    int status;
    bool insideOpen;
    bool lockLeft;
    int road;
  };
  for (const Case& c : {Case{8, false, false, RLROAD_REOPEN}, Case{2, false, true, RLROAD_CRASH},
                        Case{2, true, false, RLROAD_CRASH}, Case{8, true, false, RLROAD_CRASH}}) {
    SCOPED_TRACE(::testing::Message() << c.status << (c.insideOpen ? " inside the open" : ""));
    daktest::ScratchDir dir;
    const std::string base = dir / "db";
    ASSERT_EQ(daktest::makeTestDb(base, kBlock, daktest::typeOneAreas()), 0);
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      daktest::TestDbConnection conn(base, kFullOpen);
      CHILD_CHECK(conn.status() == 0);
      CHILD_CHECK(std::filesystem::exists(base + ".lk"));
      if (c.insideOpen) dbSetOpening(conn.ctx());
      dbExit(conn.ctx(), 0, c.status);
    });
    EXPECT_EQ(end.status, 2) << end.out;
    EXPECT_EQ(std::filesystem::exists(base + ".lk"), c.lockLeft);
    const MSTRBLK mb = masterOnDisk(base);
    // Closed cleanly: the log kept for the next open's reopen road; else
    // the open log of a crash.
    EXPECT_EQ(rlOpenRoad(&mb), c.road);
  }
}

std::string triggerCalls;
void trigger(dsmContext*, int event, int32_t transaction) {
  triggerCalls += std::to_string(event) + ":" + std::to_string(transaction) + " ";
}
void (*const kTriggers[])(dsmContext*, int, int32_t) = {&trigger, &trigger, nullptr};

// The replication triggers hear of a transaction the exit cuts short only
// when the database has feature 12 active.
TEST(DbExit, ReplicationTriggersHearOfTheCutTransactionOnlyWithFeatureTwelve) {
  struct Case {
    uint64_t content;
    int32_t task;
    const char* calls;
  };
  const Case cases[] = {
      {uint64_t{1} << 12 | uint64_t{1} << 63, 77, "82:77 82:77 \n"},
      {uint64_t{1} << 13 | uint64_t{1} << 63, 77, "\n"},
      {uint64_t{1} << 12 | uint64_t{1} << 63, 0, "\n"},
  };
  for (const Case& c : cases) {
    daktest::ScratchDir dir;
    const std::string base = dir / "db";
    ASSERT_EQ(daktest::makeTestDb(base, kBlock, daktest::typeOneAreas()), 0);
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      daktest::TestDbConnection conn(base);
      CHILD_CHECK(conn.status() == 0);
      dbcontext* db = conn.ctx()->pdbcontext;
      db->pmstrblk->mb_fmaDBContent = c.content;
      db->replTriggers = kTriggers;
      conn.ctx()->pusrctl->uc_task = c.task;
      conn.ctx()->exitCallback = nullptr;
      // The trigger calls are printed by the bracket's catch: the exit
      // returns into it.
      conn.ctx()->insideApi = 1;
      conn.ctx()->armed = 1;
      conn.ctx()->armedThread = std::this_thread::get_id();
      try {
        dbExit(conn.ctx(), 0, 3);
      } catch (const dbExitReturn& r) {
        CHILD_CHECK(r.status == 3);
        CHILD_CHECK(conn.ctx()->pusrctl == nullptr);
        std::printf("%s\n", triggerCalls.c_str());
        std::fflush(stdout);
        daktest::childExit(0);
      }
    });
    EXPECT_EQ(end.status, 0) << end.out;
    EXPECT_EQ(end.out, c.calls) << c.content << " " << c.task;
  }
}

}  // namespace

}  // namespace dbexit_test
