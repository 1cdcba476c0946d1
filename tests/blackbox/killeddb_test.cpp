// The description report of a database whose process was killed inside a
// transaction: the report reads the database as the killed process left it
// (its master block saying open, its before-image log live, its change not
// undone), reports what the master block holds, warns that the log is not
// truncated, takes the place of the dead process's lock file (a lock of a
// process gone from this host is stale) and removes its own, and changes no
// byte of the database. Every on-disk field the report is checked against
// is read by Python's struct.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/oracle.h"
#include "support/testdb.h"

namespace fs = std::filesystem;
using daktest::Child;
using daktest::InstallTree;
using daktest::RunResult;

// Its own namespace: the folder's test files are compiled as one unit.
namespace killeddb_test {

namespace {

const std::string kProbe = std::string(DAK_TEST_BINARY_DIR) + "/smprobe";

// A probe that makes the database `name` in the tree's scratch directory,
// opens it in full, changes a block of area 7 in a transaction and is
// killed while it holds all that: the database's path without ".db".
// With `checkpoint` the log and the changed block are written before the
// kill (a full checkpoint), so that the transaction is live on disk.
std::string killedInsideATransaction(const InstallTree& t, const std::string& name, bool checkpoint = false) {
  Child p;
  EXPECT_TRUE(p.start({kProbe}, {{"PATH", "/usr/bin:/bin"}}, t.work()));
  p.feedStdin("usedir " + t.work() + "\nmkdb " + name +
              "\ncreate d\ndbinit d\ncallback d\nprivate d " + name +
              " single\nconnect d 0x3\ntxn d 1\nsetbytes d 7 4 100 0badf00d\n" +
              (checkpoint ? "checkpoint d 1\n" : "") + "hold\n");
  EXPECT_TRUE(p.waitForOutput("holding", daktest::kHangMs));
  p.kill(SIGKILL);
  const RunResult r = p.wait();
  EXPECT_EQ(r.signal, SIGKILL) << all(r);
  return t.work() + "/" + name;
}

// The report's lines that the master block decides, as Python makes them
// from its bytes (block 1 of the schema extent); with `openDates` the two
// open dates too. The last line is the before-image state byte.
std::vector<std::string> expectedLines(const std::string& base, bool openDates) {
  const std::string text = daktest::python(
      "import struct, sys, time, os\n"
      "base, extent, dates = sys.stdin.read().split('\\n')\n"
      "h = open(extent, 'rb').read()\n"
      "bs = struct.unpack_from('=H', h, 16)[0] & ~0x1ff\n"
      "b = h[bs:bs + 688]\n"
      "f = lambda fmt, at: struct.unpack_from(fmt, b, at)[0]\n"
      "vers = f('=H', 16)\n"
      "print('Database Name               : ' + os.path.abspath(base))\n"
      "print('Version                     : %d.%d' % (vers & 0x1ff, f('=i', 20)))\n"
      "print('Block Size                  : %d' % (vers & ~0x1ff))\n"
      "print('Create Date                 : ' + time.ctime(f('=I', 148)))\n"
      "if dates == '1':\n"
      "    print('Last Open Date              : ' + time.ctime(f('=I', 152)))\n"
      "    print('Prior Open Date             : ' + time.ctime(f('=I', 156)))\n"
      "print(b[138])\n",
      base + "\n" + daktest::extentPath(base, 6, 1) + "\n" + (openDates ? "1" : "0"));
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Whether every line of `want` is in `out`, in order.
::testing::AssertionResult inOrder(const std::string& out, const std::vector<std::string>& want) {
  size_t at = 0;
  for (const std::string& line : want) {
    const size_t found = out.find(line, at);
    if (found == std::string::npos)
      return ::testing::AssertionFailure() << "missing: " << line << "\n" << out;
    at = found + line.size();
  }
  return ::testing::AssertionSuccess();
}

constexpr int kBiTruncated = 19;

TEST(KilledDb, DescribeReadsTheDatabaseAsTheKilledProcessLeftItAndChangesNothing) {
  InstallTree t;
  const std::string base = killedInsideATransaction(t, "demo");
  // What the kill left: the dead process's lock file and a live log.
  ASSERT_TRUE(fs::exists(base + ".lk"));
  const auto before = daktest::databaseFiles(base);
  std::vector<std::string> want = expectedLines(base, false);
  ASSERT_EQ(want.size(), 5u);
  const bool truncated = std::stoi(want.back()) == kBiTruncated;
  want.pop_back();
  EXPECT_FALSE(truncated) << "the killed process's log should be live";

  // Twice: the first report must leave nothing that changes the second.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    RunResult d = t.dbutil({base, "-C", "describe"});
    EXPECT_EQ(d.status, 0) << all(d);
    EXPECT_TRUE(inOrder(all(d), want));
    // The open is read-only: it warns that the log is not truncated.
    EXPECT_EQ(all(d).find("(1552)") != std::string::npos, !truncated) << all(d);
    EXPECT_EQ(daktest::databaseFiles(base), before) << "describe changed the database";
    EXPECT_FALSE(fs::exists(base + ".lk")) << "describe left a lock file";
  }
}

// The full open of a database killed inside a transaction recovers: the
// database log shows redo (5326, 7161), the physical backout (7163, 5331)
// and the transaction backout (7162, 11231, 12095); the change the killed
// transaction made is undone in its block, read back by Python; a second
// open logs no recovery.
TEST(KilledDb, TheFullOpenRecoversAndBacksOutTheKilledTransaction) {
  InstallTree t;
  const std::string base = killedInsideATransaction(t, "demo", true);
  const auto logOf = [&] { return daktest::fileBytes(base + ".lg"); };
  const std::string logBefore = logOf();
  const auto holds = [&] {
    return daktest::python(
        "import sys\n"
        "print(int(bytes.fromhex('0badf00d') in open(sys.stdin.read().strip(), 'rb').read()))\n",
        daktest::extentPath(base, 7, 1)).substr(0, 1);
  };
  ASSERT_EQ(holds(), "1") << "the checkpoint should have written the changed block";
  RunResult full = t.dbutil({base, "-C", "truncate", "bi"});
  EXPECT_EQ(full.status, 0) << all(full);
  const std::string added = logOf().substr(logBefore.size());
  EXPECT_TRUE(inOrder(added, {"(5326)", "(7161)", "(7163)", "(5331)", "(7162)", "(11231)", "(12095)"}));
  EXPECT_EQ(all(full).find("(17006)"), std::string::npos) << all(full);
  EXPECT_FALSE(fs::exists(base + ".lk"));
  // The bytes the transaction wrote are in no block of area 7 any more.
  EXPECT_EQ(holds(), "0");
  const std::string logMid = logOf();
  RunResult again = t.dbutil({base, "-C", "truncate", "bi"});
  EXPECT_EQ(again.status, 0) << all(again);
  const std::string second = logOf().substr(logMid.size());
  for (const char* n : {"(5326)", "(7161)", "(7163)", "(7162)"})
    EXPECT_EQ(second.find(n), std::string::npos) << n << ": " << second;
}

TEST(KilledDb, DescribeReportsTheOpenDatesTheMasterBlockHolds) {
  InstallTree t;
  const std::string base = killedInsideATransaction(t, "demo");
  std::vector<std::string> want = expectedLines(base, true);
  ASSERT_EQ(want.size(), 7u);
  want.pop_back();
  RunResult d = t.dbutil({base, "-C", "describe"});
  EXPECT_EQ(d.status, 0) << all(d);
  EXPECT_TRUE(inOrder(all(d), want));
}

}  // namespace

}  // namespace killeddb_test
