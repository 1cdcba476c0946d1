// The commands that open a database to read it, through the installed
// executable, held in their close while every file is still open: no
// descriptor they hold on a file of the database is open for writing (the
// lock file and the database log aside: neither is the database), and
// once they end every file of the database keeps its bytes. A command that
// would change the database is refused under -RO before its open, the
// files as they were.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "blackbox/seededdb.h"
#include "support/child.h"

namespace fs = std::filesystem;
using daktest::InstallTree;
using daktest::RunResult;
using daktest::has;

// Its own namespace: the folder's test files are compiled as one unit.
namespace readonlyfds_test {

TEST(ReadOnlyRun, EachReadingCommandHoldsTheDatabaseForReadingOnly) {
  InstallTree t;
  const std::string dir = t.work() + "/rofd";
  const std::string base = daktest::makeSeededDb(t, dir, "db");
  const std::vector<std::vector<std::string>> commands = {
      {"db", "-RO", "-C", "describe"},
      {"db", "-RO", "-C", "biscan"},
      {"db", "-C", "describe"},
      {"db", "-C", "biscan"},
  };
  for (const auto& words : commands) {
    std::string what;
    for (const std::string& w : words) what += w + " ";
    SCOPED_TRACE(what);
    const auto before = daktest::folderBytesButLogs(dir);
    std::vector<std::string> argv = {t.exe()};
    argv.insert(argv.end(), words.begin(), words.end());
    daktest::Child c;
    ASSERT_TRUE(c.start(argv, t.env({{"DAKTESTCLOSEHOLD", "1"}}), dir));
    ASSERT_TRUE(c.waitForOutput("held close", daktest::kHangMs));
    int seen = 0;
    const std::vector<std::string> writable = daktest::writableIn("/proc/" + std::to_string(c.pid()), dir, &seen);
    c.feedStdin("\n");
    const RunResult r = c.wait();
    ASSERT_FALSE(r.timedOut) << all(r);
    EXPECT_EQ(r.status, 0) << all(r);
    // The structure file and the extents at least were open when held.
    EXPECT_GE(seen, 3) << all(r);
    for (const std::string& w : writable) ADD_FAILURE() << w << " was open for writing";
    EXPECT_TRUE(daktest::folderBytesButLogs(dir) == before) << "a file changed, appeared or stayed: " << all(r);
  }
  // A change under -RO is refused before the open: nothing changes.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"db", "-RO", "-C", "truncate", "bi"},
        {"db", "-RO", "-C", "idxcompact", "_File._File-Name"}}) {
    SCOPED_TRACE(words[3]);
    const auto before = daktest::folderBytesButLogs(dir);
    const RunResult r = t.dbutilIn(dir, words);
    EXPECT_NE(r.status, 0) << all(r);
    EXPECT_TRUE(has(all(r), "(1611)")) << all(r);
    EXPECT_TRUE(daktest::folderBytesButLogs(dir) == before) << "a file changed, appeared or stayed: " << all(r);
  }
}

}  // namespace readonlyfds_test
