// The environment's services: row locks that pass over the virtual system
// tables, the previous release's utility run only from inside the
// installation and never with raised rights, the block walk of an area
// scan, and the feature queries.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/env/dbsvc.h"
#include "engine/env/usrctl.h"
#include "engine/record/lk.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkchain.h"
#include "engine/storage/bmpool.h"
#include "engine/storage/mstrblk_format.h"
#include "engine/storage/objlist_format.h"
#include "connected.h"
#include "msgcollect.h"
#include "runtime/msg/instpaths.h"
#include "support/forked.h"
#include "support/testdb.h"

using namespace dak;

// Its own namespace: the folder's test files are compiled as one unit.
namespace dbsvc_test {

namespace {

using envtest::Connected;
constexpr int32_t kBlock = envtest::kConnectedBlock;

// The lock requests and releases that reached the lock layer, as
// "l<kind>:<table>/<rowid>" and "r:<table>/<rowid>".
std::string lockEvents() {
  int n = 0;
  const lkStandinEvent* e = lkStandinEvents(&n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (e[i].what == 'l')
      out += "l" + std::to_string(e[i].code) + ":";
    else if (e[i].what == 'r')
      out += "r:";
    else
      continue;
    out += std::to_string(e[i].name.table) + "/" + std::to_string(e[i].name.rowid) + " ";
  }
  return out;
}

TEST(DbSvc, RowLocksPassOverExactlyTheVirtualSystemTables) {
  Connected c;
  ASSERT_TRUE(c.ok());
  struct Case {
    int32_t table;
    bool locked;
  };
  const Case cases[] = {{-28768, true}, {-28767, false}, {-20000, false},
                        {-16385, false}, {-16384, true}, {12, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.table);
    lkStandinClear();
    EXPECT_EQ(dbLockRowOrTable(c.ctx(), k.table, 1, 99, LK_S, "test"), 0);
    EXPECT_EQ(dbUnlockRow(c.ctx(), k.table, 5), 0);
    EXPECT_EQ(dbIsRowLocked(c.ctx(), k.table, 5), 0);
    const std::string t = std::to_string(k.table);
    EXPECT_EQ(lockEvents(), k.locked ? "l1:" + t + "/0 r:" + t + "/5 " : "");
    EXPECT_EQ(c.db()->inService, 0);
  }
  // A read-only replica's user takes and releases nothing.
  lkStandinClear();
  c.ctx()->pusrctl->uc_roReplica = 1;
  EXPECT_EQ(dbLockRowOrTable(c.ctx(), 12, 1, 0, LK_S, "test"), 0);
  EXPECT_EQ(dbUnlockRow(c.ctx(), 12, 5), 0);
  EXPECT_EQ(lockEvents(), "");
  c.ctx()->pusrctl->uc_roReplica = 0;
}

// An installation tree whose previous-release utility is a script that
// writes its argument count, arguments, DAKMSGS and real and effective user
// into `record` and exits with `status`.
struct Installation {
  daktest::ScratchDir dir;
  std::string duz = dir / "duz";
  std::string record = dir / "record";
  InstPaths saved = *instPaths();
  explicit Installation(int status = 0) {
    std::filesystem::create_directories(duz + "/bin/101dbutils");
    // Open to the other user of the raised-rights case whatever the umask.
    for (const std::string& d : {duz, duz + "/bin", duz + "/bin/101dbutils"})
      ::chmod(d.c_str(), 0755);
    writeScript(duz + "/bin/101dbutils/101a_dbutil", status);
    instPaths()->duz = duz;
    instPaths()->duzSet = true;
  }
  ~Installation() { *instPaths() = saved; }
  void writeScript(const std::string& path, int status) const {
    std::ofstream(path) << "#!/bin/sh\necho \"$# $* msgs=$DAKMSGS uid=$(id -ru) euid=$(id -u)\" > "
                        << record << "\nexit " << status << "\n";
    ::chmod(path.c_str(), 0755);
  }
  std::string ran() const {
    std::ifstream f(record);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
};

TEST(DbSvc, ThePreviousReleaseUtilityRunsWithItsArgumentsAndMessageFile) {
  Installation inst;
  setenv("DAKMSGS", "/the/current/dakmsgs", 1);
  char a0[] = "ignored", a1[] = "-C", a2[] = "holder";
  char* argv[] = {a0, a1, a2, nullptr};
  envtest::seen.clear();
  EXPECT_EQ(dbExec101Dbutil(nullptr, 3, argv), 0);
  EXPECT_EQ(inst.ran(), "2 -C holder msgs=" + inst.duz + "/bin/101dbutils/dakmsgs uid=" +
                            std::to_string(getuid()) + " euid=" + std::to_string(getuid()) + "\n");
  EXPECT_STREQ(std::getenv("DAKMSGS"), "/the/current/dakmsgs");
  // Count 1 passes the program path only; an unset DAKMSGS stays unset.
  unsetenv("DAKMSGS");
  EXPECT_EQ(dbExec101Dbutil(nullptr, 1, argv), 0);
  EXPECT_EQ(inst.ran().substr(0, 2), "0 ");
  EXPECT_EQ(std::getenv("DAKMSGS"), nullptr);
}

TEST(DbSvc, ThePreviousReleaseUtilitysFailureIsReportedWithItsCode) {
  Connected c;
  ASSERT_TRUE(c.ok());
  Installation inst(3);
  char a0[] = "x";
  char* argv[] = {a0, nullptr};
  envtest::seen.clear();
  EXPECT_EQ(dbExec101Dbutil(c.ctx(), 1, argv), -1);
  EXPECT_TRUE(envtest::saw("#10215"));
  EXPECT_TRUE(envtest::saw("Failed to successfully execute 101A DBUTIL utility"));
  EXPECT_TRUE(envtest::saw("Return Code from Program_Exec: -3"));
}

TEST(DbSvc, ThePreviousReleaseUtilityIsRefusedOutsideTheInstallation) {
  Connected c;
  ASSERT_TRUE(c.ok());
  char a0[] = "x";
  char* argv[] = {a0, nullptr};
  struct Case {
    const char* what;
    int argc;
    bool nullVector;
    std::string (*duz)(const Installation&);
  };
  const Case cases[] = {
      {"count 0", 0, false, [](const Installation& i) { return i.duz; }},
      {"a null vector", 2, true, [](const Installation& i) { return i.duz; }},
      {"a relative installation directory", 1, false,
       [](const Installation& i) {
         return std::filesystem::relative(i.duz).string();
       }},
      {"an installation directory too long", 1, false,
       [](const Installation& i) { return i.duz + "/" + std::string(256, 'x'); }},
      // The program's folder is a link to a copy outside the installation.
      {"a program linked from outside", 1, false,
       [](const Installation& i) {
         const std::string outside = i.dir / "outside";
         std::filesystem::create_directories(outside);
         i.writeScript(outside + "/101a_dbutil", 0);
         std::filesystem::remove_all(i.duz + "/bin/101dbutils");
         std::filesystem::create_directory_symlink(outside, i.duz + "/bin/101dbutils");
         return i.duz;
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Installation inst;
    instPaths()->duz = k.duz(inst);
    envtest::seen.clear();
    EXPECT_EQ(dbExec101Dbutil(c.ctx(), k.argc, k.nullVector ? nullptr : argv), -1);
    EXPECT_EQ(inst.ran(), "");  // never ran
    EXPECT_FALSE(envtest::seen.empty());
  }
}

// A process with raised rights (real user 4242, effective root) runs the
// program as its real user only.
TEST(DbSvc, ThePreviousReleaseUtilityNeverRunsWithRaisedRights) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take raised rights";
  Installation inst;
  ::chmod(inst.dir.path().c_str(), 0777);
  const daktest::ForkedEnd end = daktest::forkChild([&] {
    CHILD_CHECK(setresuid(4242, 0, 0) == 0);
    char a0[] = "x";
    char* argv[] = {a0, nullptr};
    std::printf("rc=%d\n", dbExec101Dbutil(nullptr, 1, argv));
  });
  EXPECT_EQ(end.status, 0) << end.out;
  EXPECT_EQ(end.out, "rc=0\n");
  EXPECT_NE(inst.ran().find("uid=4242 euid=4242"), std::string::npos) << inst.ran();
}

TEST(DbSvc, ATypeOneScanStepsBlockByBlockToItsLastDbkey) {
  bkAreaDesc a{};
  a.recbits = 5;
  a.clusterSize = 1;
  a.version = 1;
  std::vector<int64_t> seen;
  int64_t dbk = 3 << 5;
  while (dbNextBufferGet(nullptr, &a, 0, &dbk, 7 << 5) == 0) seen.push_back(dbk >> 5);
  EXPECT_EQ(seen, (std::vector<int64_t>{4, 5, 6, 7}));
  dbk = 7 << 5;
  EXPECT_EQ(dbNextBufferGet(nullptr, &a, 0, &dbk, 7 << 5), DB_SCAN_END);
  EXPECT_EQ(dbk, 7 << 5);
}

// Type II, cluster size 8: blocks 1 to 7 one by one, then the jump to the
// next cluster that block 7 names (or the end when it names none).
TEST(DbSvc, ATypeTwoScanJumpsFromAClustersLastBlockToTheNextCluster) {
  Connected c(0x8000, daktest::typeTwoAreas());
  ASSERT_TRUE(c.ok());
  bkAreaDesc* a = bkAreaDescOf(c.ctx(), 8);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->clusterSize, 8);
  const int r = a->recbits;
  for (const int64_t next : {int64_t{24} << r, int64_t{0}}) {
    SCOPED_TRACE(next);
    uint8_t* b = nullptr;
    const QP q = bmLocateBuffer2(c.ctx(), 8, int64_t{7} << r, BM_EXCL, &b, nullptr, nullptr);
    ASSERT_NE(q, 0u);
    std::memcpy(b + BK_NEXTCLUSTER, &next, 8);
    bmReleaseBuffer(c.ctx(), q);
    std::vector<int64_t> blocks;
    int64_t dbk = int64_t{1} << r;
    int rc;
    while ((rc = dbNextBufferGet(c.ctx(), a, 0, &dbk, int64_t{26} << r)) == 0)
      blocks.push_back(dbk >> r);
    EXPECT_EQ(rc, DB_SCAN_END);
    std::vector<int64_t> want = {2, 3, 4, 5, 6, 7};
    if (next) want.insert(want.end(), {24, 25, 26});
    EXPECT_EQ(blocks, want);
  }
}

// A cluster's link is read from disk. One that is not the first block of a
// cluster, or that names the cluster it leaves, is reported (17983) and the
// scan ends as damaged; followed, the scan went round its own cluster for
// ever, on from the middle of another, or to a negative block. A link past
// the scan's last dbkey ends it as the block-by-block walk does; one to
// another cluster inside it is followed.
TEST(DbSvc, ATypeTwoScanStopsAtADamagedClusterLink) {
  Connected c(0x8000, daktest::typeTwoAreas());
  ASSERT_TRUE(c.ok());
  bkAreaDesc* a = bkAreaDescOf(c.ctx(), 8);
  ASSERT_NE(a, nullptr);
  const int r = a->recbits;
  // Block 7 ends the area's first cluster, whose first block is 0.
  const auto link = [&](int64_t next) {
    uint8_t* b = nullptr;
    const QP q = bmLocateBuffer2(c.ctx(), 8, int64_t{7} << r, BM_EXCL, &b, nullptr, nullptr);
    ASSERT_NE(q, 0u);
    std::memcpy(b + BK_NEXTCLUSTER, &next, 8);
    bmReleaseBuffer(c.ctx(), q);
  };
  struct Case {
    const char* what;
    int64_t next;  // block 7's link
    int rc;
    int walked;    // blocks of the cluster at 40 walked
  } cases[] = {
      {"back into its own cluster", int64_t{3} << r, DB_SCAN_DAMAGED, 0},
      {"the middle of another cluster", int64_t{36} << r, DB_SCAN_DAMAGED, 0},
      {"not a block's dbkey", (int64_t{40} << r) | 1, DB_SCAN_DAMAGED, 0},
      {"negative", -(int64_t{40} << r), DB_SCAN_DAMAGED, 0},
      {"past the scan's last dbkey", int64_t{48} << r, DB_SCAN_END, 0},
      {"another cluster", int64_t{40} << r, DB_SCAN_END, 6},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    link(k.next);
    envtest::seen.clear();
    std::vector<int64_t> blocks;
    int64_t dbk = int64_t{1} << r;
    int rc = 0;
    // Bounded: a scan that goes round a cluster must fail here, not hang.
    for (int steps = 0; steps < 200 && (rc = dbNextBufferGet(c.ctx(), a, 0, &dbk, int64_t{45} << r)) == 0;
         ++steps)
      blocks.push_back(dbk >> r);
    EXPECT_EQ(rc, k.rc);
    std::vector<int64_t> want = {2, 3, 4, 5, 6, 7};
    for (int i = 0; i < k.walked; ++i) want.push_back(40 + i);
    EXPECT_EQ(blocks, want);
    EXPECT_EQ(envtest::saw("#17983"), k.rc == DB_SCAN_DAMAGED);
  }
}

TEST(DbSvc, TheFeatureQueriesReadTheMasterBlock) {
  Connected c;
  ASSERT_TRUE(c.ok());
  uint8_t flag = 9;
  for (const auto& [enabled, want] :
       {std::pair{uint64_t{1} << 13 | uint64_t{1} << 63, 1}, std::pair{uint64_t{1} << 12, 0}}) {
    c.db()->pmstrblk->mb_fmaDBEnabled = enabled;
    EXPECT_EQ(dbEncryptionEnabled(c.ctx(), &flag), 0);
    EXPECT_EQ(flag, want) << enabled;
  }
  // The cluster flag is read from the file, not from the open master block.
  for (const auto& [onDisk, want] : {std::pair{uint16_t{1}, 1}, std::pair{uint16_t{2}, 0},
                                     std::pair{uint16_t{0}, 0}}) {
    {
      std::fstream f(daktest::extentPath(c.base, 6, 1), std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(kBlock + offsetof(MSTRBLK, mb_clustEnabled));
      f.write(reinterpret_cast<const char*>(&onDisk), 2);
    }
    c.db()->pmstrblk->mb_clustEnabled = 1;
    EXPECT_EQ(dbClusterEnabled(c.ctx(), &flag), 0);
    EXPECT_EQ(flag, want) << onDisk;
  }
  // The key store of this build cannot be loaded: cleared and reported.
  envtest::seen.clear();
  flag = 1;
  EXPECT_EQ(dbAutostartEnabled(c.ctx(), &flag), -1);
  EXPECT_EQ(flag, 0);
  EXPECT_FALSE(envtest::seen.empty());
}

TEST(DbSvc, TheFeatureQueriesFailWithoutADatabase) {
  dsmContext* ctx = nullptr;
  ASSERT_EQ(dsmContextCreate(&ctx), 0);
  ASSERT_EQ(dbContextInit(ctx), 0);
  daktest::ScratchDir dir;
  const std::string none = dir / "none";
  ASSERT_EQ(dsmContextSetString(ctx, DSM_TAGCONTEXT_DBNAME, int(none.size()), none.c_str()), 0);
  uint8_t flag = 0;
  EXPECT_EQ(dbEncryptionEnabled(ctx, &flag), -1);
  EXPECT_EQ(dbClusterEnabled(ctx, &flag), -1);
  EXPECT_EQ(dbEncryptionEnabled(nullptr, &flag), -1);
  EXPECT_EQ(dsmContextDelete(ctx), 0);
}

}  // namespace

}  // namespace dbsvc_test
