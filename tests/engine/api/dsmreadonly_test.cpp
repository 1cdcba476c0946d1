// A database opened read-only, by the connect's read-only flag or by a
// context made read-only before the open (as -RO makes it): every change
// the API offers is refused with the read-only answer before anything is
// taken or written, reads still read, every descriptor the open holds on
// the database's files is open for reading only (the lock file and the
// database log aside: neither is the database), and no byte of the
// structure file or an extent changes, through the close too.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmindex.h"
#include "engine/api/dsmkey.h"
#include "engine/api/dsmobject.h"
#include "engine/api/dsmrecord.h"
#include "engine/api/dsmstamp.h"
#include "engine/api/dsmtrans.h"
#include "engine/api/dsmuser.h"
#include "engine/api/dsmxa.h"
#include "engine/api/dssmstr.h"
#include "engine/api/fma.h"
#include "engine/env/dbcontext.h"
#include "engine/index/keyformat.h"
#include "engine/log/dbxa.h"
#include "engine/record/om.h"
#include "engine/record/recfield.h"
#include "engine/storage/mstrblk_format.h"
#include "schema/schdef.h"
#include "schema/schwrite.h"
#include "readonlyconnect.h"
#include "rowcalls.h"
#include "support/child.h"
#include "support/forked.h"
#include "support/testdb.h"

namespace dak {
// Its own namespace: the folder's test files are compiled as one unit.
namespace dsmreadonly_test {
namespace {

constexpr int32_t kBlock = 4096;
constexpr int32_t kArea = 7;
constexpr int16_t kTable = 20;
constexpr int16_t kIndex = 30;
constexpr uint32_t kFullOpen = 0x3;
constexpr uint32_t kReadOnlyFlag = 0x10;

int printNumber(void*, int, const char*, int number, const char*, char*, MsgArgs) {
  std::printf("MSG %d\n", number);
  std::fflush(stdout);
  return 0;
}

// The entry of index kIndex for value `v`.
dsmKey keyOf(dsmContext* ctx, int32_t v) {
  recFieldValue n{};
  n.type = REC_LONG;
  n.value.longValue = v;
  const recFieldValue* comps[] = {&n};
  dsmKey k{};
  k.index = kIndex;
  k.count = 1;
  keyBuild(KEY_KIND_ENTRY, ctx, comps, kKeyBufferRoom, &k);
  return k;
}

// A context connected to `base` as -RO connects it.
dsmContext* connectAsDashRO(const std::string& base) {
  return readonlyconnect::connectAsDashRO(base, reinterpret_cast<dsmVoidFunction>(&printNumber), kFullOpen);
}

// The two roads to a read-only open: the connect's flag, and the context
// marked read-only before the open as -RO marks it.
enum Road { kConnectFlag, kDashRO };

// A context with `base` opened read-only by `road`, or null. Run in a
// forked child: the connection is left to end with the process.
dsmContext* connectReadOnly(Road road, const std::string& base) {
  if (road == kDashRO) return connectAsDashRO(base);
  auto* conn = new daktest::TestDbConnection(base, kFullOpen | kReadOnlyFlag);
  return conn->status() == 0 ? conn->ctx() : nullptr;
}

// Every descriptor of this process on a file in `dir` open for writing,
// the lock file and the database log aside: one line each.
std::string writableIn(const std::string& dir) {
  std::string out;
  for (const std::string& target : daktest::writableIn("/proc/self", dir)) out += "WRITABLE " + target + "\n";
  return out;
}

// Prints "CALL name answer" for the parent to check.
void said(const char* name, int rc) {
  std::printf("CALL %s %d\n", name, rc);
  std::fflush(stdout);
}

TEST(ApiReadOnlyOpen, EveryApiChangeIsRefusedAndNoFileIsWrittenOrOpenForWriting) {
  daktest::ScratchDir dir;
  const std::string base = dir / "ro";
  ASSERT_EQ(daktest::makeObjectDb(base, kBlock, daktest::typeOneAreas()), 0);
  // A table with a row and an index with its key, made read-write.
  omdesc ix{};
  DBKEY row = 0;
  {
    daktest::TestDbConnection c(base, kFullOpen);
    ASSERT_EQ(c.status(), 0);
    dsmContext* ctx = c.ctx();
    ASSERT_EQ(daktest::makeTestTable(ctx, kTable, kArea), 0);
    ASSERT_EQ(daktest::makeTestIndex(ctx, kIndex, kTable, kArea, false, 0, &ix), 0);
    int32_t sp = 0;
    ASSERT_EQ(dsmTransaction(ctx, &sp, DSMTXN_START, nullptr, nullptr), 0);
    std::vector<uint8_t> image = daktest::valueRow(kTable, 7);
    ASSERT_EQ(rowcalls::createRow(ctx, kTable, image, &row), 0);
    dsmKey k = keyOf(ctx, 7);
    ASSERT_EQ(dsmKeyCreate(ctx, &k, kTable, row, "t"), 0);
    ASSERT_EQ(dsmTransaction(ctx, &sp, DSMTXN_COMMIT, nullptr, nullptr), 0);
    ASSERT_EQ(c.disconnect(), 0);
  }
  const auto before = daktest::databaseFiles(base);
  for (const Road road : {kConnectFlag, kDashRO}) {
    SCOPED_TRACE(road == kConnectFlag ? "connect flag" : "-RO");
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      dsmContext* ctx = connectReadOnly(road, base);
      CHILD_CHECK(ctx != nullptr);
      ctx->msgCallback = reinterpret_cast<dsmVoidFunction>(&printNumber);
      // The descriptors the object cache would have from the rows: in
      // memory only.
      CHILD_CHECK(daktest::makeTestTable(ctx, kTable, kArea) == 0);
      omdesc d = ix;
      CHILD_CHECK(omCreate(ctx, OM_INDEX, kIndex, &d) == 0);
      int32_t sp = 0;
      said("begin", dsmTransaction(ctx, &sp, DSMTXN_START, nullptr, nullptr));
      std::vector<uint8_t> image = daktest::valueRow(kTable, 8);
      DBKEY made = 0;
      said("rowcreate", rowcalls::createRow(ctx, kTable, image, &made));
      said("rowupdate", rowcalls::updateRow(ctx, kTable, row, image));
      dsmRecord r{};
      r.table = kTable;
      r.recid = row;
      said("rowdelete", dsmRecordDelete(ctx, &r, 0, "t"));
      dsmKey k = keyOf(ctx, 8);
      said("keycreate", dsmKeyCreate(ctx, &k, kTable, row, "t"));
      dsmKey old = keyOf(ctx, 7);
      said("keydelete", dsmKeyDelete(ctx, &old, kTable, row, 0, "t"));
      int16_t number = 0;
      said("objectcreate", dsmObjectCreate(ctx, kArea, &number, OM_TABLE, 0, 0, 0, nullptr, nullptr));
      said("objectupdate", dsmObjectUpdate(ctx, kArea, kIndex, OM_INDEX, 0, kTable, OM_TABLE,
                                           ix.objectBlock, ix.objectRoot, 0x100));
      said("objectdelete", dsmObjectDelete(ctx, kIndex, OM_INDEX, 0));
      said("objectrecord", dsmObjectRecordCreate(ctx, kArea, 21, OM_TABLE, 0, OM_TABLE, 0,
                                                 ix.objectBlock, 0, 0));
      said("compact", dsmIndexCompact(ctx, kIndex, kTable, 80));
      fmaFeatureRequest f{};
      f.name = "Large Files";
      said("feature", fmaFeatureEnable(ctx, &f));
      const uint32_t one = 1;
      said("mbfields", dssMasterBlockSetFields(ctx, {{DSS_MB_REPL_RET, 4, &one}}));
      said("stamp", dsmSchemaPutStamp(ctx, 0));
      uint32_t stamp = 0;
      said("stamp2", dsmSchemaPutStamp2(ctx, &stamp));
      said("minorvers", dsmPutMinorVers(ctx, 3));
      said("commit", dsmTransaction(ctx, &sp, DSMTXN_COMMIT, nullptr, nullptr));
      // Reads still read: the row and its key as they were.
      std::vector<uint8_t> back;
      said("rowget", rowcalls::getRow(ctx, kTable, row, &back));
      CHILD_CHECK(back == daktest::valueRow(kTable, 7));
      std::printf("%s", writableIn(dir.path()).c_str());
      CHILD_CHECK(daktest::databaseFiles(base) == before);
      said("disconnect", dsmUserDisconnect(ctx, 8));
    });
    ASSERT_EQ(end.status, 0) << end.out;
    const auto answer = [&](const std::string& name) {
      const size_t at = end.out.find("CALL " + name + " ");
      if (at == std::string::npos) return std::string("none");
      const size_t from = at + 6 + name.size();
      return end.out.substr(from, end.out.find('\n', from) - from);
    };
    // No before-image log is kept: a transaction call does nothing.
    EXPECT_EQ(answer("begin"), "0") << end.out;
    for (const char* change : {"rowcreate", "rowupdate", "rowdelete", "keycreate", "keydelete",
                               "objectcreate", "objectupdate", "objectdelete", "objectrecord",
                               "compact", "feature", "stamp", "stamp2", "minorvers"})
      EXPECT_NE(end.out.find(std::string("MSG 17896\nCALL ") + change + " -20083\n"), std::string::npos)
          << change << "\n" << end.out;
    EXPECT_NE(end.out.find("MSG 17896\nCALL mbfields -1\n"), std::string::npos) << end.out;
    EXPECT_EQ(answer("rowget"), "0") << end.out;
    EXPECT_EQ(answer("disconnect"), "0") << end.out;
    EXPECT_EQ(end.out.find("WRITABLE"), std::string::npos) << end.out;
    EXPECT_TRUE(daktest::databaseFiles(base) == before);
  }
  // Read-write again, the same changes go through.
  daktest::TestDbConnection c(base, kFullOpen);
  ASSERT_EQ(c.status(), 0);
  ASSERT_EQ(daktest::makeTestTable(c.ctx(), kTable, kArea), 0);
  int32_t sp = 0;
  ASSERT_EQ(dsmTransaction(c.ctx(), &sp, DSMTXN_START, nullptr, nullptr), 0);
  std::vector<uint8_t> image = daktest::valueRow(kTable, 9);
  EXPECT_EQ(rowcalls::updateRow(c.ctx(), kTable, row, image), 0);
  EXPECT_EQ(dsmTransaction(c.ctx(), &sp, DSMTXN_COMMIT, nullptr, nullptr), 0);
}


// An XA start begins a transaction: on a database that keeps XA
// transactions (the master block's flag, set here in memory only) but was
// opened to be read it is refused as every change is, by either road; the
// replication agent's undo of all transactions fails for want of a log.
// No file changes.
TEST(ApiReadOnlyOpen, XaStartAndUndoAllChangeNothing) {
  daktest::ScratchDir dir;
  const std::string base = dir / "xa";
  ASSERT_EQ(daktest::makeObjectDb(base, kBlock, daktest::typeOneAreas()), 0);
  const auto before = daktest::databaseFiles(base);
  for (const Road road : {kConnectFlag, kDashRO}) {
    SCOPED_TRACE(road == kConnectFlag ? "connect flag" : "-RO");
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      dsmContext* ctx = connectReadOnly(road, base);
      CHILD_CHECK(ctx != nullptr && ctx->pdbcontext->pmstrblk != nullptr);
      ctx->msgCallback = reinterpret_cast<dsmVoidFunction>(&printNumber);
      MSTRBLK* mb = ctx->pdbcontext->pmstrblk;
      const uint8_t was = mb->mb_XAsupportEnabled;
      mb->mb_XAsupportEnabled = 1;
      dbxaXID xid{};
      xid.formatID = 1;
      xid.gtridLen = 4;
      xid.bqualLen = 1;
      std::memcpy(xid.data, "gtx1b", 5);
      dbxaBranchCtx out{};
      said("xastart", dsmXAstart(ctx, &xid, 0, &out));
      mb->mb_XAsupportEnabled = was;
      // The replication agent's backout of every live transaction finds
      // no before-image log to back out from.
      const uint16_t type = ctx->pusrctl->uc_usertype;
      ctx->pusrctl->uc_usertype = uint16_t(0x0A00 | (type & 0xFF));
      said("undoall", dsmTransactionsUndoAll(ctx));
      ctx->pusrctl->uc_usertype = type;
      CHILD_CHECK(daktest::databaseFiles(base) == before);
      said("disconnect", dsmUserDisconnect(ctx, 8));
    });
    ASSERT_EQ(end.status, 0) << end.out;
    EXPECT_NE(end.out.find("MSG 17896\nCALL xastart -20083\n"), std::string::npos) << end.out;
    EXPECT_NE(end.out.find("CALL undoall -1\n"), std::string::npos) << end.out;
    EXPECT_NE(end.out.find("CALL disconnect 0\n"), std::string::npos) << end.out;
    EXPECT_TRUE(daktest::databaseFiles(base) == before);
  }
}


// The schema writer on a database opened to be read: the core metaschema
// into a database without one, and a user table beside the core, are
// refused at their first change (a storage object's create) by either
// road; the master block's database recid and every file stay as they were.
TEST(ApiReadOnlyOpen, SchemaWriterIsRefusedAndChangesNothing) {
  const std::string coreFile = std::string(DAK_TEST_SOURCE_DIR) + "/../tools/seed/core-metaschema.txt";
  daktest::ScratchDir dir;
  const std::string bare = dir / "bare";
  const std::string withCore = dir / "core";
  ASSERT_EQ(daktest::makeObjectDb(bare, kBlock, daktest::typeOneAreas()), 0);
  ASSERT_EQ(daktest::makeObjectDb(withCore, kBlock, daktest::typeOneAreas()), 0);
  {
    daktest::TestDbConnection c(withCore, kFullOpen);
    ASSERT_EQ(c.status(), 0);
    schDefSet set;
    ASSERT_EQ(schDefRead(coreFile.c_str(), SCHDEF_CORE, &set), 0);
    int32_t sp = 0;
    ASSERT_EQ(dsmTransaction(c.ctx(), &sp, DSMTXN_START, nullptr, nullptr), 0);
    ASSERT_EQ(schWriteCore(c.ctx(), &set, schWriteLanguage{}), 0);
    ASSERT_EQ(dsmTransaction(c.ctx(), &sp, DSMTXN_COMMIT, nullptr, nullptr), 0);
    ASSERT_EQ(c.disconnect(), 0);
  }
  const char userText[] =
      "table orders 3 7 S\n"
      "field 2 id integer mandatory\n"
      "index 20 pk unique primary\n"
      "component id\n";
  for (const bool core : {false, true}) {
    const std::string base = core ? withCore : bare;
    const auto before = daktest::databaseFiles(base);
    for (const Road road : {kConnectFlag, kDashRO}) {
      SCOPED_TRACE(std::string(core ? "user table, " : "core, ") + (road == kConnectFlag ? "connect flag" : "-RO"));
      const daktest::ForkedEnd end = daktest::forkChild([&] {
        dsmContext* ctx = connectReadOnly(road, base);
        CHILD_CHECK(ctx != nullptr && ctx->pdbcontext->pmstrblk != nullptr);
        ctx->msgCallback = reinterpret_cast<dsmVoidFunction>(&printNumber);
        const int32_t recid = ctx->pdbcontext->pmstrblk->mb_dbrecid;
        schDefSet set;
        CHILD_CHECK(schDefRead(coreFile.c_str(), SCHDEF_CORE, &set) == 0);
        int32_t sp = 0;
        said("begin", dsmTransaction(ctx, &sp, DSMTXN_START, nullptr, nullptr));
        if (core) {
          schDefSet user;
          schDefError err;
          CHILD_CHECK(schDefParse(userText, sizeof userText - 1, "user", SCHDEF_USER, &user, &err) == 0);
          said("write", schWriteTables(ctx, &set, &user, schWriteLanguage{}));
        } else {
          said("write", schWriteCore(ctx, &set, schWriteLanguage{}));
        }
        said("commit", dsmTransaction(ctx, &sp, DSMTXN_COMMIT, nullptr, nullptr));
        CHILD_CHECK(ctx->pdbcontext->pmstrblk->mb_dbrecid == recid);
        CHILD_CHECK(daktest::databaseFiles(base) == before);
        said("disconnect", dsmUserDisconnect(ctx, 8));
      });
      ASSERT_EQ(end.status, 0) << end.out;
      EXPECT_NE(end.out.find("MSG 17896\n"), std::string::npos) << end.out;
      EXPECT_NE(end.out.find("CALL write -20083\n"), std::string::npos) << end.out;
      EXPECT_NE(end.out.find("CALL disconnect 0\n"), std::string::npos) << end.out;
      EXPECT_TRUE(daktest::databaseFiles(base) == before);
    }
  }
}

}  // namespace
}  // namespace dsmreadonly_test
}  // namespace dak
