// The compare's two databases, whichever way the compare ends: each is
// closed again, so that no lock file stays, nobody is said to hold it, and
// not a byte of either changed (both were opened to be read), their logs
// included: a command that only reads leaves no session in them.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/child.h"

namespace fs = std::filesystem;
using daktest::InstallTree;
using daktest::RunResult;

// Its own namespace: the folder's test files are compiled as one unit.
namespace compare_test {

namespace {

using daktest::has;
using daktest::occurrences;

// Makes `name` in `dir` as the tools do: a structure, then the empty seed
// copied into it.
void makeDb(const InstallTree& t, const std::string& dir, const std::string& name) {
  std::ofstream(dir + "/" + name + ".st") << "b .\nd \"Schema Area\" .\n";
  const RunResult made =
      daktest::run({t.exe(), "dakstrct", "create", name, name + ".st"}, t.env(), "", daktest::kHangMs, dir);
  ASSERT_EQ(made.status, 0) << all(made);
  const RunResult copied =
      daktest::run({t.exe(), "dakcopy", t.path("empty"), name}, t.env(), "", daktest::kHangMs, dir);
  ASSERT_EQ(copied.status, 0) << all(copied);
}

}  // namespace

TEST(Compare, EveryWayOutClosesBothDatabases) {
  InstallTree t;
  struct Case {
    const char* what;
    std::string first, second;
    int signal;  // sent once both are open (0: none, the compare runs on)
    int status;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"refused", "a", "b", 0, 4, "(17001)"},
      {"first absent", "none", "b", 0, 255, "(43)"},
      {"second absent", "a", "none", 0, 255, "(43)"},
      {"fatal", "a", "b", SIGXCPU, 2, "(3696)"},
      {"terminated", "a", "b", SIGTERM, 2, "(298)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = t.work() + "/" + std::to_string(&c - cases.data());
    fs::create_directories(dir);
    makeDb(t, dir, "a");
    makeDb(t, dir, "b");
    if (::testing::Test::HasFatalFailure()) return;
    const auto beforeA = daktest::databaseFiles(dir + "/a");
    const auto beforeB = daktest::databaseFiles(dir + "/b");
    const std::string logA = daktest::fileBytes(dir + "/a.lg"), logB = daktest::fileBytes(dir + "/b.lg");
    ASSERT_FALSE(logA.empty());

    daktest::Child p;
    std::map<std::string, std::string> env;
    if (c.signal) env["DAKTESTCMPHOLD"] = "1";
    ASSERT_TRUE(p.start({t.exe(), "cmpdb", c.first, c.second}, t.env(env), dir));
    if (c.signal) {
      ASSERT_TRUE(p.waitForOutput("held cmp", daktest::kHangMs));
      // Held as the compare runs: the second database is in use.
      const RunResult busy =
          daktest::run({t.exe(), "b", "-C", "holder"}, t.env(), "", daktest::kHangMs, dir);
      EXPECT_EQ(busy.status, 14) << all(busy);
      p.kill(c.signal);
    }
    p.closeStdin();
    const RunResult r = p.wait();
    EXPECT_EQ(r.signal, 0) << all(r);
    EXPECT_EQ(r.status, c.status) << all(r);
    EXPECT_TRUE(has(all(r), c.says)) << all(r);
    // Every session begun (451) is ended (334): each open was closed.
    EXPECT_EQ(occurrences(all(r), "(451)"), occurrences(all(r), "(334)")) << all(r);
    for (const char* db : {"a", "b", "none"}) {
      SCOPED_TRACE(db);
      EXPECT_FALSE(fs::exists(dir + "/" + db + ".lk")) << all(r);
    }
    EXPECT_FALSE(fs::exists(dir + "/none.db"));
    EXPECT_TRUE(daktest::databaseFiles(dir + "/a") == beforeA) << "a changed";
    EXPECT_TRUE(daktest::databaseFiles(dir + "/b") == beforeB) << "b changed";
    EXPECT_EQ(daktest::fileBytes(dir + "/a.lg"), logA) << "a session in a's log";
    EXPECT_EQ(daktest::fileBytes(dir + "/b.lg"), logB) << "a session in b's log";
    for (const char* db : {"a", "b"}) {
      SCOPED_TRACE(db);
      for (const char* word : {"holder", "busy"}) {
        const RunResult q = daktest::run({t.exe(), db, "-C", word}, t.env(), "", daktest::kHangMs, dir);
        EXPECT_EQ(q.status, 0) << word << "\n" << all(q);
        EXPECT_FALSE(has(all(q), "(263)")) << all(q);
      }
    }
  }
}

}  // namespace compare_test
