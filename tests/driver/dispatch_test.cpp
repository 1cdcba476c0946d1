// The dispatcher, each case in a forked child with one control block handed
// to the engine context: the refusals and their statuses, the open modes
// that need no database, the refusal of -S, the open that the engine cannot
// do yet, the secret texts wiped on every path, the truncation of the
// before-image log that a row asks for before its command, and the
// forced-access answer test.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>

#include "driver/askforce.h"
#include "driver/commands/cmdtable.h"
#include "driver/dbctl.h"
#include "driver/dispatch.h"
#include "driver/openmb.h"
#include "driver/options/options.h"
#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/storage/bkio.h"
#include "engine/storage/mstrblk_format.h"
#include "runtime/globals.h"
#include "support/oracle.h"
#include "support/packed.h"
#include "support/child.h"
#include "support/testdb.h"
#include "../runtime/forkrun.h"
#include "support/forked.h"

using namespace dak;
using daktest::Forked;
using daktest::runForked;

namespace {

// One block for database "db" with the command row `table`, secrets set,
// the number word `number` (bigrow's count), handed to the engine. Returns
// the block.
dbctl* preparedBlock(int table, int first, const char* dbName = "db", int32_t number = -1) {
  drresetparse();
  if (!pgc) init_sysglb(&pgc, 1, 0);
  dbctl* b = dradbctl();
  pdbc = b;
  if (dbName) b->dbName = drpoolcopy(b, dbName);
  b->passwordText = drpoolcopy(b, "s3cret");
  b->password = drpoolcopy(b, "pw");
  b->keyStorePassPhrase = drpoolcopy(b, "kspp");
  b->utilityContext->commandCode = first;
  b->utilityContext->tableCode = table;
  b->utilityContext->commandName.set("word");
  b->utilityContext->commandWord.set("word");
  b->utilityContext->number = number;
  if (dbUpdateEntctl(b) != 0) {
    std::printf("no engine context\n");
    daktest::childExit(9);
  }
  return b;
}

bool zeroed(const char* text, size_t len) {
  for (size_t i = 0; i < len; ++i)
    if (text[i] != '\0') return false;
  return true;
}

// Runs drdbUtil on a prepared block and prints its result and whether the
// password texts and the key-store pass phrase were all wiped.
void dispatchAndReport(dbctl* b) {
  const char* pw = b->passwordText;
  const char* p = b->password;
  const char* ks = b->keyStorePassPhrase;
  const int rc = drdbUtil(b->storageContext);
  std::printf("rc=%d wiped=%d\n", rc, zeroed(pw, 6) && zeroed(p, 2) && zeroed(ks, 4) ? 1 : 0);
}

}  // namespace

TEST(ForceAnswer, OnlyASingleYesIsAccepted) {
  struct Case {
    const char* line;
    int accepted;
  } cases[] = {{"y", 1},    {"Y", 1},   {"  y", 1},  {"y  ", 1}, {"\ty\t", 1}, {"y\r", 1},
               {"yes", 0},  {"Yy", 0},  {"n", 0},    {"", 0},    {"   ", 0},  {"y y", 0},
               {"1", 0},    {"ye", 0}};
  for (const Case& c : cases) EXPECT_EQ(forceAnswerAccepted(c.line), c.accepted) << c.line;
}

TEST(Dispatch, RefusalsAndTheirStatuses) {
  struct Case {
    const char* what;
    int table;
    int first;
    const char* db;
    std::string expect;
    const char* says;
  } cases[] = {
      {"no command formed", 0, -1, "db", "rc=4 wiped=1", "wrong utility option: 0"},
      {"beyond the table", 162, 6, "db", "rc=4 wiped=1", "wrong utility option: 162"},
      {"a refused command word", 6, 0, "db", "rc=4 wiped=1", ""},
      {"no database named", 6, 6, nullptr, "rc=4 wiped=1", "No database was named (940)."},
      {"a row that forms no command", 1, 1, "db", "rc=4 wiped=1", "Invalid command: word"},
      {"a step not built yet", 41, 41, "db", "rc=4 wiped=1", "The command Dbscan is not available"},
      {"a lock test of a database that cannot be opened", 6, 6, "db", "rc=2 wiped=1",
       "db.db, errno 2 (No such file or directory) (43)"},
      {"a database that cannot be opened", 43, 43, "db", "rc=2 wiped=1",
       "db.db, errno 2 (No such file or directory) (43)"},
  };
  for (const Case& c : cases) {
    // bigrow's count given: its open is tried.
    Forked r = runForked([&] { dispatchAndReport(preparedBlock(c.table, c.first, c.db, 1)); });
    EXPECT_EQ(r.status, 0) << c.what << ": " << r.out;
    EXPECT_NE(r.out.find(c.expect), std::string::npos) << c.what << ": " << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << c.what << ": " << r.out;
  }
  // bigrow without its count is refused before its open is tried.
  Forked noCount = runForked([] { dispatchAndReport(preparedBlock(43, 43, "db")); });
  EXPECT_NE(noCount.out.find("rc=2 wiped=1"), std::string::npos) << noCount.out;
  EXPECT_NE(noCount.out.find("(6588)"), std::string::npos) << noCount.out;
  EXPECT_EQ(noCount.out.find("(43)"), std::string::npos) << noCount.out;
  // A command that works without a database name passes that check.
  Forked ipcs = runForked([] { dispatchAndReport(preparedBlock(16, 16, nullptr)); });
  EXPECT_NE(ipcs.out.find("rc=4 wiped=1"), std::string::npos) << ipcs.out;
  EXPECT_EQ(ipcs.out.find("No database was named (940)."), std::string::npos) << ipcs.out;
  EXPECT_NE(ipcs.out.find("The command Dbipcs is not available"), std::string::npos) << ipcs.out;
}

TEST(Dispatch, MasterBlockInspectionLeavesNothingHeldWhenTheLockFails) {
  // The lock cannot be had before the engine exists: no buffer, the open's
  // own message, and closing nothing is harmless.
  Forked r = runForked([] {
    dbctl* b = preparedBlock(76, 76);
    MSTRBLK* mb = openMb(b->storageContext, p_dbcontext);
    std::printf("mb=%s close=%d\n", mb ? "set" : "null",
                closeMb(b->storageContext, p_dbcontext, nullptr));
  });
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("mb=null close=0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("db.db, errno 2 (No such file or directory) (43)"), std::string::npos) << r.out;
}

// The master block read before the real open only looks: the structure
// file is opened for reading (a database the user may only read can be
// inspected), the lock file is held single-user until the close, and the
// block read is the database's own.
TEST(Dispatch, MasterBlockInspectionOpensTheStructureFileForReadingOnly) {
  daktest::ScratchDir dir;
  const std::string base = dir / "db";
  ASSERT_EQ(daktest::makeObjectDb(base, 4096, daktest::typeOneAreas()), 0);
  const std::string before = daktest::fileBytes(base + ".db");
  Forked r = runForked([&] {
    dbctl* b = preparedBlock(76, 76, base.c_str());
    dbcontext* e = p_dbcontext;
    MSTRBLK* mb = openMb(b->storageContext, e);
    CHILD_CHECK(mb != nullptr);
    CHILD_CHECK(e->structIoSlot > 0 && e->pbkiotbl != nullptr);
    const iotbl* io = e->pbkiotbl->slots[e->structIoSlot - 1];
    CHILD_CHECK(io != nullptr && io->fd >= 0);
    const int access = ::fcntl(io->fd, F_GETFL) & O_ACCMODE;
    std::printf("access=%s version=%d held=%d\n", access == O_RDONLY ? "read" : "write",
                mb->mb_dbvers & 0x1ff, ::access((base + ".lk").c_str(), F_OK) == 0 ? 1 : 0);
    closeMb(b->storageContext, e, mb);
    std::printf("after=%d\n", ::access((base + ".lk").c_str(), F_OK) == 0 ? 1 : 0);
  });
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("access=read version=150 held=1\nafter=0\n"), std::string::npos) << r.out;
  EXPECT_EQ(daktest::fileBytes(base + ".db"), before) << "the inspection changed the structure file";
}

// Each inspection opens the structure file once; its close must give the
// descriptor and the I/O table back, or a process that looks many times
// runs out of descriptors.
TEST(Dispatch, MasterBlockInspectionsKeepNoDescriptorOpen) {
  daktest::ScratchDir dir;
  const std::string base = dir / "db";
  ASSERT_EQ(daktest::makeObjectDb(base, 4096, daktest::typeOneAreas()), 0);
  Forked r = runForked([&] {
    dbctl* b = preparedBlock(76, 76, base.c_str());
    dbcontext* e = p_dbcontext;
    const auto openCount = [] {
      int n = 0;
      for (const auto& d : std::filesystem::directory_iterator("/proc/self/fd")) static_cast<void>(d), ++n;
      return n;
    };
    // The first pair may make what a process keeps for good (the table array).
    MSTRBLK* mb = openMb(b->storageContext, e);
    CHILD_CHECK(mb != nullptr);
    closeMb(b->storageContext, e, mb);
    const int before = openCount();
    for (int i = 0; i < 50; ++i) {
      mb = openMb(b->storageContext, e);
      CHILD_CHECK(mb != nullptr);
      closeMb(b->storageContext, e, mb);
    }
    std::printf("gained=%d slot=%d\n", openCount() - before, e->structIoSlot);
  });
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("gained=0 slot=0\n"), std::string::npos) << r.out;
}

TEST(Dispatch, TheSecuritySessionsAreaIsGoneFromTheUtilityContextAfterTheCommand) {
  // A command without a database logs in and out; the area the session
  // published must not outlive it in the engine's utility context.
  Forked r = runForked([] {
    dbctl* b = preparedBlock(11, 11);
    dbcontext* e = static_cast<dbcontext*>(b->storageContext->pdbcontext);
    CHILD_CHECK(e != nullptr && e->putilctx != nullptr);
    const int rc = drdbUtil(b->storageContext);
    std::printf("rc=%d area=%s\n", rc, e->putilctx->securityMessages ? "kept" : "gone");
  });
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("rc=0 area=gone"), std::string::npos) << r.out;
}

TEST(Dispatch, AReadOnlySessionRunsOnlyTheCommandsThatChangeNothing) {
  // The dumps and describe, which only read, go on to their open (which
  // fails here: no database file); the other commands are refused with 1611
  // and status 4 before the open.
  struct Case {
    int table, first;
    bool refused;
  } cases[] = {{46, 46, false}, {56, 56, false}, {64, 64, false}, {6, 6, true}, {43, 43, true}};
  for (const Case& c : cases) {
    Forked r = runForked([&] {
      dbctl* b = preparedBlock(c.table, c.first);
      static_cast<dbcontext*>(b->storageContext->pdbcontext)->readOnly = 1;
      dispatchAndReport(b);
    });
    EXPECT_EQ(r.out.find("(1611)") != std::string::npos, c.refused) << c.first << r.out;
    if (c.refused) {
      EXPECT_EQ(r.status, 0) << c.first << r.out;
      EXPECT_NE(r.out.find("rc=4 wiped=1"), std::string::npos) << c.first << r.out;
    } else {  // the open was tried, and its failure ended the process
      EXPECT_NE(r.out.find("db.db, errno 2 (No such file or directory) (43)"), std::string::npos)
          << c.first << r.out;
    }
  }
}

TEST(Dispatch, NoContextIsMinusOne) { EXPECT_EQ(drdbUtil(nullptr), -1); }

TEST(Dispatch, OpenModesWithoutADatabase) {
  Forked r = runForked([] {
    dbctl* b = preparedBlock(6, 6);
    // Only the admission-skip bit (-zdbo on a row of mode 0) still counts
    // as no database.
    CHILD_CHECK(dbusOpenDb(b->storageContext, b, "Busy", 0, 0, 0) == kNoDatabase);
    CHILD_CHECK(dbusOpenDb(b->storageContext, b, "Busy", kOpenNoAdmission, 0, 0) ==
                kNoDatabase);
  });
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST(Dispatch, ServerParameterEndsTheProcess) {
  for (const char* which : {"S", "N"}) {
    Forked r = runForked([&] {
      dbctl* b = preparedBlock(43, 43);
      if (which[0] == 'S')
        b->serverName = "5000";
      else
        b->networkType = "TCP";
      dbusOpenDb(b->storageContext, b, "Bigrow", 0x60002, 0, 0);
      std::printf("not reached\n");
    });
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find(std::string("The -") + which + " parameter"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("not reached"), std::string::npos);
  }
}

TEST(Dispatch, OnlineRowWithoutAnEngineEndsTheProcess) {
  // Describe may run online: the lock-file test cannot open the database
  // and the process ends with status 2.
  Forked r = runForked([] {
    dbctl* b = preparedBlock(64, 64);
    drdbUtil(b->storageContext);
    std::printf("not reached\n");
  });
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("db.db, errno 2 (No such file or directory) (43)"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("not reached"), std::string::npos);
  // Dbanalys, online too but not built, never reaches the open: its
  // database is looked for, said missing as the open says it, and the
  // dispatch returns 2.
  Forked notBuilt = runForked([] { dispatchAndReport(preparedBlock(9, 9)); });
  EXPECT_EQ(notBuilt.status, 0) << notBuilt.out;
  EXPECT_NE(notBuilt.out.find("rc=2 wiped=1"), std::string::npos) << notBuilt.out;
  EXPECT_NE(notBuilt.out.find("db.db, errno 2 (No such file or directory) (43)"), std::string::npos)
      << notBuilt.out;
  EXPECT_EQ(notBuilt.out.find("(17001)"), std::string::npos) << notBuilt.out;
}

namespace {

// A row shaped as the truncating commands' (their database opened, not
// for change; without their schema build, which no open can do yet) with
// a command function that reports what it found.
int reportLogState(dsmContext* ctx, dbutlctx*) {
  const MSTRBLK* mb = ctx && ctx->pdbcontext ? ctx->pdbcontext->pmstrblk : nullptr;
  std::printf("command ran, log state %d\n", mb ? int(daktest::byValue(mb->mb_bistate)) : -1);
  return 0;
}

// Byte 138 of the master block (block 1 of the control area), read from
// the file.
int logStateOnDisk(const std::string& base, int blockSize) {
  const std::string out = daktest::python(
      "import sys\np, bs = sys.stdin.read().split()\n"
      "print(open(p, 'rb').read()[int(bs) + 138])\n",
      base + ".d1 " + std::to_string(blockSize));
  return std::atoi(out.c_str());
}

void setOnDisk(const std::string& base, int blockSize, int offset, int value) {
  daktest::python(
      "import sys\np, at, v = sys.stdin.read().split()\n"
      "f = open(p, 'r+b'); f.seek(int(at)); f.write(bytes([int(v)])); f.close()\n",
      base + ".d1 " + std::to_string(blockSize + offset) + " " + std::to_string(value));
}

}  // namespace

// A row with the truncate flag: with after-imaging on the command is
// refused before the log is touched; a live log is truncated (and said so)
// before the command runs; a log already truncated is left as it is.
TEST(Dispatch, ARowWithTheTruncateFlagTruncatesTheLogBeforeItsCommand) {
  constexpr int kRow = 7;
  constexpr int kBlockSize = 4096;
  struct Case {
    const char* what;
    bool truncatedBefore;
    bool aiOn;
    const char* rc;
    bool said;   // 1526
    bool ran;    // the command function
    int after;   // the log state on disk afterwards
  } cases[] = {
      {"a live log", false, false, "rc=0", true, true, dak::BITRUNC},
      {"a log already truncated", true, false, "rc=0", false, true, dak::BITRUNC},
      {"after-imaging on", false, true, "rc=4", false, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    daktest::ScratchDir dir;
    const std::string base = dir / "db";
    ASSERT_EQ(daktest::makeObjectDb(base, kBlockSize, daktest::typeOneAreas()), 0);
    {
      // A session that opens the log for change and closes it cleanly
      // leaves it live.
      daktest::TestDbConnection live(base, 0x3);
      ASSERT_EQ(live.status(), 0);
    }
    ASSERT_NE(logStateOnDisk(base, kBlockSize), dak::BITRUNC);
    auto dispatch = [&] {
      return runForked([&] {
        dbutrow rows[DBUT_TABLE_SIZE];
        std::copy(std::begin(dbuttbl), std::end(dbuttbl), rows);
        rows[kRow] = {kRow, "Idxbuild", kOpenFiles, kRowTruncateBi, 2, nullptr, reportLogState};
        pDbutlTbl = rows;
        dispatchAndReport(preparedBlock(kRow, kRow, base.c_str()));
      });
    };
    if (c.truncatedBefore) {
      const Forked first = dispatch();
      ASSERT_NE(first.out.find("(1526)"), std::string::npos) << first.out;
      ASSERT_EQ(logStateOnDisk(base, kBlockSize), dak::BITRUNC);
    }
    if (c.aiOn) setOnDisk(base, kBlockSize, int(offsetof(MSTRBLK, mb_ai) + offsetof(mbAiDates, ainew)), 1);
    const int before = logStateOnDisk(base, kBlockSize);

    const Forked r = dispatch();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(std::string(c.rc) + " wiped=1"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("(1526)") != std::string::npos, c.said) << r.out;
    EXPECT_EQ(r.out.find("(1525)") != std::string::npos, c.aiOn) << r.out;
    if (c.ran) {
      EXPECT_NE(r.out.find("command ran, log state " + std::to_string(dak::BITRUNC)), std::string::npos)
          << r.out;
    } else {
      EXPECT_EQ(r.out.find("command ran"), std::string::npos) << r.out;
    }
    EXPECT_EQ(logStateOnDisk(base, kBlockSize), c.after < 0 ? before : c.after);
  }
}
