// The close of a process's environment on the private road: once per open,
// the session-end line only after an open line, the lock file removed, the
// before-image log closed cleanly only with exit code bit 8; and the state
// queries other subsystems ask; the lock-file step's refusal of a database
// being created.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/env/dbenv.h"
#include "engine/env/usrctl.h"
#include "engine/log/rlbiopen.h"
#include "engine/storage/bkdw.h"
#include "engine/storage/bkio.h"
#include "engine/storage/bmpool.h"
#include "engine/storage/mstrblk_format.h"
#include "connected.h"
#include "msgcollect.h"
#include "semenv.h"
#include "support/failio.h"
#include "support/forked.h"
#include "support/testdb.h"

using namespace dak;

// Its own namespace: the folder's test files are compiled as one unit.
namespace dbclose_test {

namespace {

using envtest::Connected;
constexpr int32_t kBlock = envtest::kConnectedBlock;
constexpr uint32_t kFullOpen = 0x3;

int roadOnDisk(const std::string& base) {
  MSTRBLK mb{};
  std::ifstream f(daktest::extentPath(base, 6, 1), std::ios::binary);
  f.seekg(kBlock);
  f.read(reinterpret_cast<char*>(&mb), sizeof mb);
  return f.good() ? rlOpenRoad(&mb) : -1;
}

TEST(DbClose, TheSessionEndLineFollowsOnlyAnOpenLineAndTheLockFileGoes) {
  for (const bool openLine : {true, false}) {
    SCOPED_TRACE(openLine);
    Connected c(kFullOpen);
    ASSERT_TRUE(c.ok());
    EXPECT_TRUE(std::filesystem::exists(c.base + ".lk"));
    EXPECT_EQ(dbGetEnvouted(c.db()), 0);
    c.db()->openMsg = openLine ? 1 : 0;
    ASSERT_EQ(c.conn->disconnect(8), 0);
    EXPECT_EQ(envtest::saw("#334"), openLine);
    EXPECT_EQ(c.db()->openMsg, 0);
    EXPECT_FALSE(std::filesystem::exists(c.base + ".lk"));
    EXPECT_EQ(dbGetEnvouted(c.db()), 1);
    EXPECT_EQ(c.db()->lkMode, 0);
    EXPECT_EQ(c.ctx()->pusrctl, nullptr);
  }
}

TEST(DbClose, ASecondCloseOfTheSameOpenDoesNothing) {
  Connected c(kFullOpen);
  ASSERT_TRUE(c.ok());
  c.db()->openMsg = 1;
  ASSERT_EQ(c.conn->disconnect(8), 0);
  ASSERT_TRUE(envtest::saw("#334"));
  envtest::seen.clear();
  // What a second close would touch, set again: it must stay as it is.
  c.db()->openMsg = 1;
  std::ofstream(c.base + ".lk") << "x";
  c.db()->lkMode = 1;
  EXPECT_EQ(dbenvout(c.ctx(), 8), 0);
  EXPECT_TRUE(envtest::seen.empty());
  EXPECT_TRUE(std::filesystem::exists(c.base + ".lk"));
  EXPECT_EQ(c.db()->openMsg, 1);
  c.db()->lkMode = 0;
}

// Exit code bit 8 closes the log cleanly (kept for the reopen); without it
// the log stays live and the next full open would need recovery; a
// files-only open never touched the truncated log.
TEST(DbClose, OnlyExitCodeBitEightClosesTheLogCleanly) {
  struct Case {
    uint32_t flags;
    int code;
    int road;
  };
  const Case cases[] = {
      {kFullOpen, 8, RLROAD_REOPEN},
      {kFullOpen, 2, RLROAD_CRASH},
      {kFullOpen, 0, RLROAD_CRASH},
      {0x8000, 2, RLROAD_CLEAN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.flags) + "/" + std::to_string(c.code));
    Connected db(c.flags);
    ASSERT_TRUE(db.ok());
    ASSERT_EQ(db.conn->disconnect(c.code), 0);
    EXPECT_EQ(roadOnDisk(db.base), c.road);
    EXPECT_FALSE(std::filesystem::exists(db.base + ".lk"));
  }
}

TEST(DbClose, TheLockFileIsLeftAloneWhenThisProcessDidNotMakeIt) {
  daktest::ScratchDir dir;
  const std::string lk = dir / "db.lk";
  std::ofstream(lk) << "someone else's";
  dbcontext e{};
  const std::string name = dir / "db.db";
  e.pdbname = name.c_str();
  EXPECT_EQ(dbunlk(nullptr, &e), 0);  // no lock mode: nothing done
  e.lkMode = 1;
  e.readOnly = 1;
  EXPECT_EQ(dbunlk(nullptr, &e), 1);  // read-only: nothing done, the mode answered
  EXPECT_TRUE(std::filesystem::exists(lk));
  EXPECT_EQ(dbunlk(nullptr, nullptr), 0);
}

// The double-write file at the close: retired unless a write in place of
// the run did not finish whole, whose block only the file's image mends at
// the next open. Retired too by a close under an emergency shutdown (not
// clean whatever its exit code: the exit road's disconnect with status 8,
// as an in-doubt transaction's end gives it) and by one without status bit
// 8 (an open refused after its log failed to grow ends so): every image
// the file holds is on disk whole, and kept, it made the next open say the
// session had ended before it closed the database. An open of the files
// alone, its pool flushed first: under the shutdown a block or log write
// would end the process. In a child, whose close the files show.
TEST(DbClose, OnlyATornWriteInPlaceKeepsTheDoubleWriteFile) {
  struct Case {
    uint8_t shutdown;
    int status;
    bool torn;
  };
  const Case cases[] = {{0, 8, false}, {2, 8, false}, {0, 2, false}, {2, 2, false}, {0, 8, true}, {2, 8, true},
                        {2, 2, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << "shutdown " << int(k.shutdown) << ", status " << k.status
                                      << (k.torn ? ", a write torn" : ""));
    Connected c;
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(std::filesystem::exists(c.base + ".dw"));
    const daktest::ForkedEnd end = daktest::forkChild([&c, k] {
      bmFlushx(c.ctx(), 1);
      // What bkWrite tells the file of a write in place the disk took only
      // part of.
      if (k.torn) bkdwDone(c.ctx(), false);
      c.db()->pdbpub->shutdownFlag = k.shutdown;
      daktest::childExit(dbUserDisconnect(c.ctx(), k.status) == 0 ? 0 : 1);
    });
    ASSERT_EQ(end.status, 0) << end.out;
    EXPECT_EQ(std::filesystem::exists(c.base + ".dw"), k.torn);
    EXPECT_FALSE(std::filesystem::exists(c.base + ".lk"));
  }
}

// The close of a database's last process on the shared road, a broker's,
// flushes the pool and closes the log cleanly as the private close does,
// and so retires the double-write file too: left behind, the next open
// would write every image back and say that the last session did not
// close. An emergency shutdown keeps it; a process that leaves the others
// running (an attacher) flushes nothing and keeps it for them. Each case
// in a child on a private environment that takes the shared road's close
// (no segments to leave), whose close the files show.
TEST(DbClose, TheSharedRoadsCleanCloseByItsBrokerRetiresTheDoubleWriteFile) {
  struct Case {
    const char* what;
    int32_t usrType;
    uint8_t shutdown;
    bool kept;
  };
  const Case cases[] = {
      {"a broker", 0x0001, 0, false},
      {"a broker in an emergency shutdown", 0x0001, 2, true},
      {"an attacher", 0x0004, 0, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Connected c;
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(std::filesystem::exists(c.base + ".dw"));
    const daktest::ForkedEnd end = daktest::forkChild([&c, k] {
      bmFlushx(c.ctx(), 1);
      dbcontext* db = c.db();
      db->shmemFlag = 0;
      db->usrType = k.usrType;
      db->pdbpub->shutdownFlag = k.shutdown;
      db->pdbpub->creatorPid = int32_t(getpid()) + 1;
      daktest::childExit(dbUserDisconnect(c.ctx(), 8) == 0 ? 0 : 1);
    });
    ASSERT_EQ(end.status, 0) << end.out;
    EXPECT_EQ(std::filesystem::exists(c.base + ".dw"), k.kept);
  }
}

// A double-write file that cannot be removed at a clean close: the close
// says so (17722) and fails, the rest of it done all the same.
TEST(DbClose, ADoubleWriteFileThatCannotGoFailsTheClose) {
  Connected c(kFullOpen);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(std::filesystem::remove(c.base + ".dw"));
  ASSERT_TRUE(std::filesystem::create_directory(c.base + ".dw"));
  EXPECT_NE(c.conn->disconnect(8), 0);
  EXPECT_TRUE(envtest::saw("#17722")) << envtest::seen.size();
  EXPECT_FALSE(std::filesystem::exists(c.base + ".lk"));
  EXPECT_EQ(dbGetEnvouted(c.db()), 1);
}

// A lock file the close cannot remove: the close says so (17850) and fails
// on the private road and on a broker's shared one alike, never passing for
// a clean end; the file is left, but the next open takes it over as a
// process's that ended, as it does the lock file of a process that crashed
// with the database open. Each close in a child, whose status is the close's.
TEST(DbClose, ALockFileTheCloseCannotRemoveFailsItAndTheNextOpenStillWorks) {
  struct Case {
    const char* what;
    bool crash;        // the child ends with the database open
    int32_t usrType;   // 0: the private road; else the shared road as this type
  };
  const Case cases[] = {
      {"a private close", false, 0},
      {"a broker's shared close", false, 0x0001},
      {"a crash with the database open", true, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    daktest::ScratchDir dir;
    const std::string base = dir / "db";
    ASSERT_EQ(daktest::makeTestDb(base, kBlock, daktest::typeOneAreas()), 0);
    const daktest::ForkedEnd end = daktest::forkChild([&base, k] {
      daktest::TestDbConnection conn(base, kFullOpen);
      CHILD_CHECK(conn.status() == 0);
      if (k.crash) daktest::childExit(0);
      envtest::seen.clear();
      dsmContextSetVoidFunction(conn.ctx(), DSM_TAGCONTEXT_MSGCALLBACK,
                                reinterpret_cast<dsmVoidFunction>(&envtest::collect));
      dbcontext* db = conn.ctx()->pdbcontext;
      if (k.usrType) {
        bmFlushx(conn.ctx(), 1);
        db->shmemFlag = 0;
        db->usrType = k.usrType;
        db->pdbpub->creatorPid = int32_t(getpid()) + 1;
      }
      bkioFunctions.unlink = daktest::refusedLockUnlink;
      const int before = dbCloseFailures();
      const int rc = dbUserDisconnect(conn.ctx(), 8);
      CHILD_CHECK(envtest::saw("#17850"));
      CHILD_CHECK(dbCloseFailures() == before + 1);
      daktest::childExit(rc == 0 ? 0 : 3);
    });
    EXPECT_EQ(end.status, k.crash ? 0 : 3) << end.out;
    EXPECT_TRUE(std::filesystem::exists(base + ".lk"));
    daktest::TestDbConnection next(base, kFullOpen);
    ASSERT_EQ(next.status(), 0);
    EXPECT_EQ(next.disconnect(8), 0);
    EXPECT_FALSE(std::filesystem::exists(base + ".lk"));
  }
}

// Descriptor 0 is a file like any other: a process started with its
// standard input closed hands it to the first file the open makes. The
// open and close work, and the close lets go of every file it opened, the
// one on 0 too (its lock file's flock with it).
TEST(DbClose, AFileOnDescriptorZeroIsOpenedUsedAndClosedLikeAnyOther) {
  daktest::ScratchDir dir;
  const std::string base = dir / "db";
  ASSERT_EQ(daktest::makeTestDb(base, kBlock, daktest::typeOneAreas()), 0);
  const daktest::ForkedEnd end = daktest::forkChild([&base, &dir] {
    ::close(0);
    daktest::TestDbConnection conn(base, kFullOpen);
    CHILD_CHECK(conn.status() == 0);
    char onZero[512] = {};
    CHILD_CHECK(::readlink("/proc/self/fd/0", onZero, sizeof onZero - 1) > 0);
    std::printf("on 0: %s\n", onZero);
    CHILD_CHECK(std::string(onZero).rfind(dir.path(), 0) == 0);
    CHILD_CHECK(conn.disconnect(8) == 0);
    CHILD_CHECK(::fcntl(0, F_GETFD) == -1);
    daktest::childExit(0);
  });
  ASSERT_EQ(end.status, 0) << end.out;
  EXPECT_FALSE(std::filesystem::exists(base + ".lk"));
  daktest::TestDbConnection next(base, kFullOpen);
  ASSERT_EQ(next.status(), 0);
  EXPECT_EQ(next.disconnect(8), 0);
}

// A database another process is creating (its structure file's lock held,
// no lock file yet) is refused by the lock-file step itself (17717), with
// no lock file made there: the create's own open would find it.
TEST(DbLock, ADatabaseBeingCreatedIsRefusedWithoutALockFile) {
  Connected c(kFullOpen);
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(c.conn->disconnect(8), 0);
  ASSERT_FALSE(std::filesystem::exists(c.base + ".lk"));
  const int fd = ::open((c.base + ".db").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  envtest::seen.clear();
  EXPECT_EQ(dblk(c.ctx(), 1, 1), kDblkFailed);
  EXPECT_TRUE(envtest::saw("#17717"));
  EXPECT_FALSE(std::filesystem::exists(c.base + ".lk"));
  ::close(fd);
}

TEST(DbClose, TheStateQueriesAnswerForMissingAndPresentParts) {
  dbshm pub{};
  usrctl slot{};
  dbcontext e{};
  e.pdbpub = &pub;
  e.p1usrctl = &slot;
  // The latch area is only looked at for being there.
  e.plattbl = reinterpret_cast<latctl*>(&slot);

  EXPECT_EQ(dbShareMemBad(&e), 0);
  EXPECT_EQ(dbGetShmgone(&e), 0);
  struct Case {
    const char* what;
    void (*spoil)(dbcontext&, dbshm&, usrctl&);
    int shareMemBad;
    int shmgone;
  };
  const Case cases[] = {
      {"shared memory gone", [](dbcontext& x, dbshm&, usrctl&) { x.shmgone = 1; }, 1, 1},
      // Not opened yet: not gone either.
      {"no latch area", [](dbcontext& x, dbshm&, usrctl&) { x.plattbl = nullptr; }, 0, 0},
      {"normal shutdown", [](dbcontext&, dbshm& p, usrctl&) { p.shutdownFlag = 1; }, 1, 0},
      {"no slot", [](dbcontext& x, dbshm&, usrctl&) { x.p1usrctl = nullptr; }, 1, 0},
      {"slot -1",
       [](dbcontext& x, dbshm&, usrctl&) { x.p1usrctl = reinterpret_cast<usrctl*>(-1); }, 1, 0},
      {"no shared block", [](dbcontext& x, dbshm&, usrctl&) { x.pdbpub = nullptr; }, 1, 0},
      {"shared block -1",
       [](dbcontext& x, dbshm&, usrctl&) { x.pdbpub = reinterpret_cast<dbshm*>(-1); }, 1, 0},
      {"disconnect requested", [](dbcontext&, dbshm&, usrctl& u) { u.uc_disconnecting = 1; }, 1, 0},
  };
  for (const Case& c : cases) {
    dbcontext x = e;
    dbshm p{};
    usrctl u{};
    if (x.pdbpub) x.pdbpub = &p;
    x.p1usrctl = &u;
    c.spoil(x, p, u);
    EXPECT_EQ(dbShareMemBad(&x), c.shareMemBad) << c.what;
    EXPECT_EQ(dbGetShmgone(&x), c.shmgone) << c.what;
  }
  EXPECT_EQ(dbShareMemBad(nullptr), 1);
  EXPECT_EQ(dbGetShmgone(nullptr), 1);
  EXPECT_EQ(dbGetEnvouted(nullptr), 1);
  EXPECT_EQ(dbGetEnvouted(&e), 0);
  EXPECT_EQ(dbGetShutdown(nullptr), 0);
  pub.shutdownFlag = 2;
  EXPECT_EQ(dbGetShutdown(&e), 2);
  e.pdbpub = nullptr;
  EXPECT_EQ(dbGetShutdown(&e), 0);
  EXPECT_EQ(dbGetInService(nullptr), 0);
  e.inService = 3;
  EXPECT_EQ(dbGetInService(&e), 3);
  e.usrType = 0x0804;
  EXPECT_EQ(dbGetUsertype(&e), 0x0804);
  EXPECT_EQ(dbGetUserctl(nullptr), nullptr);
}

}  // namespace

namespace {

// The shared road's IPC objects at the close: removed only by the process
// that made them (the recorded creator, or a broker outside an emergency
// shutdown); any other process detaches and leaves them to the others.
TEST(DbCloseShared, OnlyTheCreatorOrABrokerRemovesTheSharedMemoryAndSemaphores) {
  struct Case {
    const char* what;
    bool creator;
    int32_t usrType;
    uint8_t shutdown;
    bool removed;
  };
  const Case cases[] = {
      {"the recorded creator", true, 0x0004, 0, true},
      {"an attacher", false, 0x0004, 0, false},
      {"an attaching utility in a normal shutdown", false, 0x0020, 1, false},
      {"a broker", false, 0x0001, 0, true},
      {"a broker in an emergency shutdown", false, 0x0001, 2, false},
      {"the creator in an emergency shutdown", true, 0x0004, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    envtest::ScratchDb file;
    envtest::IpcIds ids;
    envtest::SemEnv env(file.path);
    ASSERT_EQ(env.create(ids), 0);
    const int seg0 = env.shmid;
    const int login = env.login();
    env.db.shmemFlag = 0;
    env.db.usrType = c.usrType;
    env.db.pdbpub->creatorPid = c.creator ? int32_t(getpid()) : int32_t(getpid()) + 1;
    env.db.pdbpub->shutdownFlag = c.shutdown;
    env.db.openMsg = 1;
    pusrctl = nullptr;  // no slot of this process to close
    std::snprintf(env.db.connUserName, sizeof env.db.connUserName, "%s", "Multi-user");
    envtest::seen.clear();
    EXPECT_EQ(dbenvout(&env.ctx, 0), 0);
    EXPECT_EQ(env.db.shmgone, 1);
    EXPECT_EQ(env.db.pshmlist, nullptr);  // detached either way
    EXPECT_EQ(envtest::shmGone(seg0), c.removed);
    EXPECT_EQ(envtest::semGone(login), c.removed);
    EXPECT_TRUE(envtest::saw("#334"));
    // Once closed, a second close leaves the objects to the others.
    envtest::seen.clear();
    EXPECT_EQ(dbenvout(&env.ctx, 0), 0);
    EXPECT_TRUE(envtest::seen.empty());
  }
}

}  // namespace

}  // namespace dbclose_test
