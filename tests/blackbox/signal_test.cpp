// Terminate signals at named points of a command over a database, through
// the installed executable held there by a test seam: what the process
// leaves must not stop the next command.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/child.h"

namespace fs = std::filesystem;
using daktest::InstallTree;
using daktest::RunResult;
using daktest::has;

// Its own namespace: the folder's test files are compiled as one unit.
namespace signal_test {

// A signal that lands once the lock file exists and before its record is
// written ends the process with the record written: an empty lock file left
// behind was refused by every later open as too short (1383) until someone
// removed it by hand, where a whole one naming a process that is gone is
// taken for stale.
TEST(Signal, WhileTheLockFileIsMadeLeavesNoLockThatRefusesTheNextOpen) {
  InstallTree t;
  const struct {
    int signal;
    const char* says;
  } cases[] = {{SIGTERM, "(298)"}, {SIGHUP, nullptr}, {SIGQUIT, "(298)"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(strsignal(k.signal));
    const std::string dir = t.work() + "/" + std::to_string(k.signal);
    fs::create_directories(dir);
    std::ofstream(dir + "/db.st") << "b .\nd \"Schema Area\" .\n";
    ASSERT_EQ(daktest::run({t.exe(), "dakstrct", "create", "db", "db.st", "-blocksize", "4096"},
                           t.env(), "", 30000, dir)
                  .status,
              0);
    ASSERT_EQ(daktest::run({t.exe(), "dakcopy", t.path("empty"), "db"}, t.env(), "", 60000, dir).status,
              0);
    const std::string base = dir + "/db";
    const auto before = daktest::databaseFiles(base);
    daktest::Child c;
    ASSERT_TRUE(c.start({t.exe(), "db", "-C", "truncate", "bi"}, t.env({{"DAKTESTLKHOLDNEW", "1"}}),
                        dir));
    ASSERT_TRUE(c.waitForOutput("held lk", 30000));
    c.kill(k.signal);
    const RunResult r = c.wait(10000);
    ASSERT_FALSE(r.timedOut) << all(r);
    EXPECT_EQ(r.status, 2) << all(r);
    // A hang-up's message goes to the database log alone (the terminal is
    // gone), which is not open yet.
    if (k.says) {
      EXPECT_TRUE(has(all(r), k.says)) << all(r);
    }
    EXPECT_TRUE(daktest::databaseFiles(base) == before) << "the database changed";
    const RunResult next = t.dbutil({base, "-C", "truncate", "bi"});
    EXPECT_EQ(next.status, 0) << all(next);
    EXPECT_FALSE(has(all(next), "(1383)")) << all(next);
    EXPECT_FALSE(fs::exists(base + ".lk"));
  }
}

}  // namespace signal_test
