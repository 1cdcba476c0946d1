// The core metaschema write and a power loss at any of its writes: the
// reopened (recovered) database holds either the whole metaschema (the
// commit's note reached the log) or none of it, and then takes the write
// again. Half of it, or the master block naming an own `_Db` row that the
// recovery took away, would leave the database without its storage objects
// or its schema. A child writes and commits under a power loss armed at one
// write try; the tries are counted by a run without a crash first.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "engine/api/dsmtrans.h"
#include "engine/env/dbcontext.h"
#include "engine/record/om.h"
#include "engine/storage/bkio.h"
#include "engine/storage/mstrblk_format.h"
#include "schema/schdef.h"
#include "schema/schwrite.h"
#include "support/forked.h"
#include "support/powerloss.h"
#include "support/testdb.h"

namespace dak {
namespace schwritecrash_test {
namespace {

const std::string kCore = std::string(DAK_TEST_SOURCE_DIR) + "/../tools/seed/core-metaschema.txt";
constexpr uint32_t kFullOpen = 0x3;

int txn(dsmContext* ctx, int mode) {
  int32_t sp = 0;
  return dsmTransaction(ctx, &sp, mode, nullptr, nullptr);
}

// The write and its commit on an open connection: 0 or the failing step's code.
int writeCore(dsmContext* ctx, schDefSet* set) {
  if (schDefRead(kCore.c_str(), SCHDEF_CORE, set) != 0) return -100;
  if (txn(ctx, DSMTXN_START) != 0) return -101;
  const schWriteLanguage lang;
  const int rc = schWriteCore(ctx, set, lang);
  const int end = txn(ctx, rc == 0 ? DSMTXN_COMMIT : DSMTXN_UNSAVE);
  return rc != 0 ? rc : end;
}

struct WriteRun {
  daktest::ForkedEnd end;
  bool committed = false;  // the commit returned
  bool crashed = false;
  int32_t tries = 0;
};

// The write in a child whose power is lost at write try `at` (1 or less:
// never; the tries are counted).
WriteRun runWrite(const std::string& base, int32_t at) {
  WriteRun r;
  r.end = daktest::forkChild([&] {
    ::setenv("BKCRASHNUMBER", "2718604429", 1);
    daktest::powerLossOn();
    auto* conn = new daktest::TestDbConnection(base, kFullOpen);  // never closed: the power goes
    if (conn->status() != 0) daktest::childExit(6);
    bkCrashEntry& c = daktest::armCrashTry(conn->ctx(), at);
    schDefSet set;
    const int rc = writeCore(conn->ctx(), &set);
    if (rc != 0) {
      std::printf("\nFAILED %d\n", rc);
      std::fflush(stdout);
      daktest::childExit(4);
    }
    std::printf("\nCOMMITTED\nTRIES %d\n", c.tries);
    std::fflush(stdout);
    daktest::powerLossNow();
  });
  std::istringstream in(r.end.out);
  for (std::string line; std::getline(in, line);) {
    if (line == "COMMITTED") r.committed = true;
    if (line == "CRASHED") r.crashed = true;
    if (line.rfind("TRIES ", 0) == 0) r.tries = std::stoi(line.substr(6));
  }
  return r;
}

// What the reopened database holds: "none" (no core table, the master
// block's recid 0, the storage objects create wrote found), "all" (every
// core table's row through _File-Number, the own _Db row's recid in the
// master block), or what it is instead.
std::string state(dsmContext* ctx, const schDefSet& core) {
  const int32_t recid = ctx->pdbcontext->pmstrblk->mb_dbrecid;
  omdesc d{};
  const bool fileTable = omGet(ctx, OM_TABLE, -1, &d) == 0;
  const size_t files = fileTable ? daktest::indexRows(ctx, -1, 1032).size() : 0;
  const size_t fields = fileTable ? daktest::indexRows(ctx, -2, 4).size() : 0;
  const size_t dbRows = fileTable ? daktest::indexRows(ctx, -6, 1023).size() : 0;
  int64_t rowid = 0;
  const bool objects = omGetObjectRowId(ctx, OM_TABLE, -70, &rowid) == 0 &&
                       omGetObjectRowId(ctx, OM_INDEX, 1026, &rowid) == 0;
  if (!fileTable && recid == 0 && objects) return "none";
  if (fileTable && recid > 0 && objects && files == core.files.size() &&
      fields == core.fields.size() && dbRows == 1)
    return "all";
  std::ostringstream o;
  o << "table object " << fileTable << ", recid " << recid << ", storage objects " << objects
    << ", _File rows " << files << ", _Field rows " << fields << ", _Db rows " << dbRows;
  return o.str();
}

TEST(SchWriteCrash, APowerLossAtAnyWriteLeavesAllOrNothing) {
  daktest::ScratchDir dir;
  const std::string base = dir / "db";
  const std::string saved = dir / "saved";
  ASSERT_EQ(daktest::makeObjectDb(base, 4096, daktest::typeOneAreas()), 0);
  daktest::saveFiles(dir.path(), saved);
  schDefSet core;
  ASSERT_EQ(schDefRead(kCore.c_str(), SCHDEF_CORE, &core), 0);

  const WriteRun whole = runWrite(base, 0);
  ASSERT_TRUE(whole.committed) << whole.end.out;
  ASSERT_GT(whole.tries, 10) << whole.end.out;
  // Tries spread over the whole write, the last ones (the commit's) each.
  // 0 first: the power lost only after the commit returned.
  std::vector<int32_t> tries = {0};
  for (int k = 1; k <= 12; ++k) tries.push_back(2 + (whole.tries - 2) * k / 13);
  for (int32_t t = whole.tries - 3; t <= whole.tries; ++t) tries.push_back(t);
  // The sweep reaches both ends, and a power loss after some of the
  // write's notes were on the disk.
  int nothing = 0, everything = 0, backedOut = 0;
  for (const int32_t at : tries) {
    SCOPED_TRACE("power lost at write try " + std::to_string(at) + " of " +
                 std::to_string(whole.tries));
    daktest::restoreFiles(saved, dir.path());
    const WriteRun r = runWrite(base, at);
    ASSERT_TRUE(r.crashed || r.committed) << r.end.out;
    ::unlink((base + ".lk").c_str());
    const daktest::ForkedEnd check = daktest::forkChild([&] {
      daktest::TestDbConnection conn(base, kFullOpen);
      if (conn.status() != 0) daktest::childExit(6);
      const std::string s = state(conn.ctx(), core);
      std::printf("\nSTATE %s\n", s.c_str());
      // Whether the open backed a transaction out: the write's notes had
      // reached the disk when the power went.
      const std::vector<int>& seen = conn.messages();
      if (std::find(seen.begin(), seen.end(), 12095) != seen.end()) std::printf("\nBACKED OUT\n");
      if (s == "none") {
        // The database takes the write again, whole.
        schDefSet again;
        const int rc = writeCore(conn.ctx(), &again);
        std::printf("\nAGAIN %d %s\n", rc, state(conn.ctx(), core).c_str());
      }
      std::fflush(stdout);
      daktest::childExit(0);
    });
    ASSERT_EQ(check.status, 0) << check.out;
    const bool all = check.out.find("\nSTATE all\n") != std::string::npos;
    const bool none = check.out.find("\nSTATE none\n") != std::string::npos;
    EXPECT_TRUE(all || none) << check.out;
    nothing += none;
    backedOut += check.out.find("\nBACKED OUT\n") != std::string::npos;
    everything += all;
    if (r.committed) {
      EXPECT_TRUE(all) << check.out;
    }
    if (none) {
      EXPECT_NE(check.out.find("\nAGAIN 0 all\n"), std::string::npos) << check.out;
    }
  }
  EXPECT_GT(nothing, 0);
  EXPECT_GT(everything, 0);
  EXPECT_GT(backedOut, 0);
  std::printf("write tries %d, runs recovered to none %d (backed out %d), to all %d\n", whole.tries,
              nothing, backedOut, everything);
}

}  // namespace
}  // namespace schwritecrash_test
}  // namespace dak
