// The schema stamp and the schema writer: a write of tables advances the
// master block's schema stamp, so that a cache that answered for the old
// schema (the user's stamp copy of its connect, a client's check against
// the stamp it built under) learns that the schema changed; a rollback
// never takes the stamp back to a value it already handed out. A crash at
// any write try of a schema change, the unsynced writes lost with it,
// recovers rows and stamp in step: the new table is there only with a
// stamp past the old one, and the stamp never falls below it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmand.h"
#include "engine/api/dbobject.h"
#include "engine/api/dsmobject.h"
#include "engine/api/dsmmsg.h"
#include "engine/api/dsmstamp.h"
#include "engine/api/dsmtrans.h"
#include "engine/env/dbcontext.h"
#include "engine/env/usrctl.h"
#include "engine/record/lk.h"
#include "engine/record/recfield.h"
#include "engine/storage/bkio.h"
#include "schema/schdef.h"
#include "schema/schwrite.h"
#include "support/forked.h"
#include "support/heldio.h"
#include "support/testdb.h"

namespace dak {
// Its own namespace: the folder's test files are compiled as one unit.
namespace schstamp_test {
namespace {

const std::string kCoreFile = std::string(DAK_TEST_SOURCE_DIR) + "/../tools/seed/core-metaschema.txt";
constexpr uint32_t kFullOpen = 0x3;
constexpr int32_t kTable = 3;
constexpr size_t kTableFields = 2;
constexpr int16_t kFileByNumber = 1032;  // _File by _File-Number
constexpr int16_t kFieldByFile = 2;      // _Field by _File-recid

constexpr int32_t kSmallPool = 12;

int quiet(void*, int, const char*, int, const char*, char*, MsgArgs) { return 0; }

const char kUserTables[] =
    "table orders 3 7 S\n"
    "field 2 id integer mandatory\n"
    "field 3 name character\n"
    "index 20 pk unique primary\n"
    "component id\n";

int txn(dsmContext* ctx, int mode) {
  int32_t sp = 0;
  return dsmTransaction(ctx, &sp, mode, nullptr, nullptr);
}

uint32_t stampOf(dsmContext* ctx) {
  uint32_t s = 0;
  EXPECT_EQ(dsmSchemaGetStamp(ctx, &s), 0);
  return s;
}

schDefSet userTables() {
  schDefSet user;
  schDefError err;
  EXPECT_EQ(schDefParse(kUserTables, sizeof kUserTables - 1, "user", SCHDEF_USER, &user, &err), 0)
      << err.reason;
  return user;
}

// The `_File` rows of kTable (0 or 1) and the `_Field` rows of the first.
std::pair<size_t, size_t> tableRows(dsmContext* ctx) {
  recFieldValue n{};
  n.type = REC_LONG;
  n.value.longValue = kTable;
  const recFieldValue* pn[] = {&n};
  const std::vector<daktest::IndexRow> file = daktest::indexRows(ctx, -1, kFileByNumber, 1, pn, KEY_EQ);
  if (file.empty()) return {0, 0};
  recFieldValue fr{};
  fr.type = REC_LONG64;
  fr.value.long64Value = file[0].rowid;
  const recFieldValue* pf[] = {&fr};
  return {file.size(), daktest::indexRows(ctx, -2, kFieldByFile, 1, pf, KEY_EQ).size()};
}

class CoreDb : public daktest::ObjectDbSession {
 public:
  CoreDb() : ObjectDbSession(4096, daktest::typeOneAreas(), kFullOpen) {}
  int writeCore() {
    if (schDefRead(kCoreFile.c_str(), SCHDEF_CORE, &core) != 0) return -100;
    if (txn(ctx(), DSMTXN_START) != 0) return -101;
    const int rc = schWriteCore(ctx(), &core, lang);
    const int end = txn(ctx(), rc == 0 ? DSMTXN_COMMIT : DSMTXN_UNSAVE);
    return rc != 0 ? rc : end;
  }
  schDefSet core;
  schWriteLanguage lang;
};

// A connection's check against the stamp it holds says "unchanged" until
// a write of tables commits, and then gives the new stamp; a write rolled
// back leaves the stamp it advanced to (the next write goes past it), and
// a refused write (a table number in use) leaves the stamp alone.
TEST(SchemaStampOfWrites, AWriteOfTablesAdvancesTheStamp) {
  CoreDb db;
  ASSERT_TRUE(db.ok());
  ASSERT_EQ(db.writeCore(), 0);
  dsmContext* ctx = db.ctx();
  const uint32_t before = stampOf(ctx);
  uint32_t out = 0;
  int unchanged = 0;
  ASSERT_EQ(dsmStampCheckAndGet(ctx, &before, &out, &unchanged), 0);
  ASSERT_EQ(unchanged, 1);

  // Rolled back: no table, and the stamp does not come back to `before`.
  schDefSet undone = userTables();
  ASSERT_EQ(txn(ctx, DSMTXN_START), 0);
  ASSERT_EQ(schWriteTables(ctx, &db.core, &undone, db.lang), 0);
  const uint32_t inside = stampOf(ctx);
  EXPECT_GT(inside, before);
  ASSERT_EQ(txn(ctx, DSMTXN_UNSAVE), 0);
  EXPECT_EQ(tableRows(ctx), (std::pair<size_t, size_t>{0, 0}));
  EXPECT_GE(stampOf(ctx), inside);

  schDefSet user = userTables();
  ASSERT_EQ(txn(ctx, DSMTXN_START), 0);
  ASSERT_EQ(schWriteTables(ctx, &db.core, &user, db.lang), 0);
  ASSERT_EQ(txn(ctx, DSMTXN_COMMIT), 0);
  EXPECT_EQ(tableRows(ctx), (std::pair<size_t, size_t>{1, kTableFields}));
  const uint32_t after = stampOf(ctx);
  EXPECT_GT(after, inside);
  ASSERT_EQ(dsmStampCheckAndGet(ctx, &before, &out, &unchanged), 0);
  EXPECT_EQ(unchanged, 0);
  EXPECT_EQ(out, after);

  // The same table again is refused before anything is written.
  schDefSet again = userTables();
  ASSERT_EQ(txn(ctx, DSMTXN_START), 0);
  EXPECT_NE(schWriteTables(ctx, &db.core, &again, db.lang), 0);
  ASSERT_EQ(txn(ctx, DSMTXN_UNSAVE), 0);
  EXPECT_EQ(stampOf(ctx), after);
}

// The core write of a new database advances the stamp too: a connection
// made before it, whose copy is the void database's stamp, sees the change.
TEST(SchemaStampOfWrites, TheCoreWriteAdvancesTheStamp) {
  CoreDb db;
  ASSERT_TRUE(db.ok());
  int32_t copy = 0;
  ASSERT_EQ(dsmContextGetLong(db.ctx(), 1000015, &copy), 0);
  const uint32_t known = uint32_t(copy);
  ASSERT_EQ(known, stampOf(db.ctx()));
  ASSERT_EQ(db.writeCore(), 0);
  uint32_t out = 0;
  int unchanged = 1;
  ASSERT_EQ(dsmStampCheckAndGet(db.ctx(), &known, &out, &unchanged), 0);
  EXPECT_EQ(unchanged, 0);
  EXPECT_GT(out, known);
}

// The mandatory-field cache answers for the schema of the stamp it was
// filled under: every advance of the stamp empties it, so a schema change
// made and read within one holding of the exclusive schema lock finds no
// entry of the old schema (it was emptied only when the lock went). Each
// road that advances the stamp, under the lock: a write of tables and the
// two stamp puts.
TEST(SchemaStampOfWrites, AStampAdvanceEmptiesTheMandatoryFieldCache) {
  CoreDb db;
  ASSERT_TRUE(db.ok());
  ASSERT_EQ(db.writeCore(), 0);
  dsmContext* ctx = db.ctx();
  struct Road {
    const char* what;
    std::function<int()> advance;
  };
  int round = 0;
  const Road roads[] = {
      {"a write of tables",
       [&] {
         schDefSet user = userTables();
         user.files[0].number = kTable + round;
         return schWriteTables(ctx, &db.core, &user, db.lang);
       }},
      {"dsmSchemaPutStamp", [&] { return int(dsmSchemaPutStamp(ctx, 0)); }},
      {"dsmSchemaPutStamp2",
       [&] {
         uint32_t stamp = 0;
         return int(dsmSchemaPutStamp2(ctx, &stamp));
       }},
  };
  ASSERT_EQ(dsmObjectLock(ctx, 0, DSMOBJECT_SCHEMA, 0, LK_X, 0, "schema"), 0);
  for (const Road& r : roads) {
    SCOPED_TRACE(r.what);
    const uint32_t before = stampOf(ctx);
    for (int16_t table : {int16_t(kTable + round), int16_t(-1), int16_t(40)}) {
      dbmandEntry t{};
      t.key = 100 + table;
      t.table = table;
      t.schemaVersion = int32_t(before);
      ASSERT_EQ(dsmMandatoryFieldsPut(ctx, &t, nullptr, 0, 0, nullptr), 0);
    }
    dbmandEntry* e = nullptr;
    ASSERT_EQ(dsmMandatoryFieldsGet(ctx, &e, 0, int16_t(kTable + round), DSMMAND_BY_TABLE, 0, nullptr, 0), 0);
    ASSERT_NE(e, nullptr) << "the entry is there before the change";
    ASSERT_EQ(txn(ctx, DSMTXN_START), 0);
    ASSERT_EQ(r.advance(), 0);
    ASSERT_EQ(txn(ctx, DSMTXN_COMMIT), 0);
    EXPECT_GT(stampOf(ctx), before);
    for (int16_t table : {int16_t(kTable + round), int16_t(-1), int16_t(40)}) {
      e = reinterpret_cast<dbmandEntry*>(1);
      EXPECT_EQ(dsmMandatoryFieldsGet(ctx, &e, 0, table, DSMMAND_BY_TABLE, 0, nullptr, 0), 0);
      EXPECT_EQ(e, nullptr) << "table " << table << " kept the old schema's entry";
    }
    ++round;
  }
  EXPECT_EQ(dsmObjectUnlock(ctx, 0, DSMOBJECT_SCHEMA, 0, LK_X, "schema"), 0);
}

// The database's files (lock file aside) copied from `from` into `to`.
void copyFiles(const std::filesystem::path& from, const std::filesystem::path& to) {
  namespace fs = std::filesystem;
  for (const fs::directory_entry& e : fs::directory_iterator(from))
    if (e.path().extension() != ".lk")
      fs::copy_file(e.path(), to / e.path().filename(), fs::copy_options::overwrite_existing);
}

// A schema change (a table written and committed) cut by the death of its
// process at write try `at`, block and log writes alike, every write not
// synced by then lost; the next open, in another process, recovers. The
// table is there whole with a stamp past the one before the change, or not
// at all with a stamp not below it. Every write try is a crash point, each
// a run of its own from the same database, until a run gets through.
TEST(SchemaStampOfWrites, ACrashAtAnyWriteKeepsStampAndRowsInStep) {
  daktest::ScratchDir dir;
  const std::string golden = dir / "golden";
  const std::string work = dir / "work";
  std::filesystem::create_directory(golden);
  std::filesystem::create_directory(work);
  const std::string base = work + "/db";
  ASSERT_EQ(daktest::makeObjectDb(base, 4096, daktest::typeOneAreas()), 0);
  std::fflush(nullptr);
  const daktest::ForkedEnd made = daktest::forkChild([&] {
    daktest::TestDbConnection conn(base, kFullOpen);
    CHILD_CHECK(conn.status() == 0);
    schDefSet core;
    CHILD_CHECK(schDefRead(kCoreFile.c_str(), SCHDEF_CORE, &core) == 0);
    CHILD_CHECK(txn(conn.ctx(), DSMTXN_START) == 0);
    CHILD_CHECK(schWriteCore(conn.ctx(), &core, schWriteLanguage{}) == 0);
    CHILD_CHECK(txn(conn.ctx(), DSMTXN_COMMIT) == 0);
    std::printf("%u\n", stampOf(conn.ctx()));
    CHILD_CHECK(conn.disconnect() == 0);
    std::fflush(stdout);
  });
  ASSERT_EQ(made.status, 0) << made.out;
  const uint32_t before = uint32_t(std::stoul(made.out));
  copyFiles(work, golden);

  int crashes = 0;
  bool finished = false;
  for (int at = 2; !finished && at < 2000; ++at) {
    SCOPED_TRACE(at);
    copyFiles(golden, work);
    ::unlink((base + ".lk").c_str());
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      // A small pool: blocks of the change are written (after the log they
      // need) while it runs, each write a crash point of its own.
      dsmContext* ctx = nullptr;  // dies with the process
      CHILD_CHECK(daktest::connectPrivateUser(base, "crash", kFullOpen,
                                              reinterpret_cast<void (*)()>(&quiet), nullptr,
                                              kSmallPool, &ctx) == 0);
      schDefSet core;
      CHILD_CHECK(schDefRead(kCoreFile.c_str(), SCHDEF_CORE, &core) == 0);
      schDefSet user = userTables();
      daktest::holdBufferedWrites();
      if (bkIoTableArray* a = ctx->pdbcontext->pbkiotbl)
        for (uint32_t i = 0; i < a->capacity; ++i)
          if (iotbl* io = a->slots[i]; io && io->writeBuffered != io->writeUnBuffered)
            io->writeBuffered = bkioFunctions.writeBuffered;
      ::setenv("BKCRASHNUMBER", "2718604429", 1);
      static bkCrashEntry table[1]{};
      table[0] = bkCrashEntry{};
      table[0].mode = at;
      CHILD_CHECK(ctx->pusrctl && ctx->pusrctl->uc_usrnum == 0);
      ctx->pdbcontext->pcrashtbl = table;
      ctx->pdbcontext->crashEntries = 1;
      bkCrashExit = [](int) {
        std::printf("CRASH\n");
        std::fflush(stdout);
        daktest::childExit(0);
      };
      CHILD_CHECK(txn(ctx, DSMTXN_START) == 0);
      CHILD_CHECK(schWriteTables(ctx, &core, &user, schWriteLanguage{}) == 0);
      CHILD_CHECK(txn(ctx, DSMTXN_COMMIT) == 0);
      // Committed: the log holds it; the rest of the unsynced writes go.
      std::printf("FINISHED\n");
      std::fflush(stdout);
      daktest::childExit(0);
    });
    ASSERT_EQ(end.status, 0) << end.out;
    finished = end.out.find("FINISHED") != std::string::npos;
    ASSERT_TRUE(finished || end.out.find("CRASH") != std::string::npos) << end.out;
    if (!finished) ++crashes;
    ::unlink((base + ".lk").c_str());  // the dead process's
    const daktest::ForkedEnd open = daktest::forkChild([&] {
      daktest::TestDbConnection conn(base, kFullOpen);
      CHILD_CHECK(conn.status() == 0);
      const auto [files, fields] = tableRows(conn.ctx());
      std::printf("%zu %zu %u\n", files, fields, stampOf(conn.ctx()));
      std::fflush(stdout);
    });
    ASSERT_EQ(open.status, 0) << open.out;
    size_t files = 9, fields = 9;
    unsigned stamp = 0;
    ASSERT_EQ(std::sscanf(open.out.c_str(), "%zu %zu %u", &files, &fields, &stamp), 3) << open.out;
    if (files == 0) {
      EXPECT_EQ(fields, 0u);
      EXPECT_GE(stamp, before) << "the stamp went back";
      EXPECT_FALSE(finished) << "a committed change was lost";
    } else {
      EXPECT_EQ(files, 1u);
      EXPECT_EQ(fields, kTableFields);
      EXPECT_GT(stamp, before) << "the table came back without a new stamp";
    }
    if (HasFailure()) return;
  }
  EXPECT_TRUE(finished);
  EXPECT_GT(crashes, 3);
}

}  // namespace
}  // namespace schstamp_test
}  // namespace dak
