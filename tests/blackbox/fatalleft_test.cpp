// A utility that opens a database itself (structure create and rbcreate,
// dakcopy's target) and ends in a fatal error while that open is under way:
// standard output that cannot be written (/dev/full, whose first line is
// the open's session-begin line) or a write past the file-size limit. The
// run must leave nothing of itself behind: no lock file of a database that
// does not exist, no database log of a failed create (unless the log was
// there before), and the next command on the same name works at once,
// asking nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/child.h"

namespace fs = std::filesystem;
using daktest::InstallTree;
using daktest::RunResult;

// Its own namespace: the folder's test files are compiled as one unit.
namespace fatalleft_test {
namespace {

const char* kLeftSt = "b .\nd \"Schema Area\" .\n";

// Runs the installed executable with `args` in `dir` through the shell,
// `shellPrefix` (a ulimit) run first and standard output sent to `out`.
RunResult runRedirected(const InstallTree& t, const std::string& dir,
                        const std::vector<std::string>& args, const std::string& out,
                        const std::string& shellPrefix = "") {
  std::vector<std::string> argv = {"/bin/sh", "-c",
                                   shellPrefix + " exec \"$0\" \"$@\" >" + out, t.exe()};
  argv.insert(argv.end(), args.begin(), args.end());
  return daktest::run(argv, t.env(), "", daktest::kHangMs, dir);
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

struct LeftCase {
  const char* what;
  // Made before the run, in the empty directory: "st" writes NAME.st,
  // "log" a database log NAME.lg of a run before, "void" a void database
  // made by create.
  std::vector<std::string> before;
  std::vector<std::string> args;  // the run; NAME is the database "lk"
  const char* shellPrefix;
  std::vector<std::string> left;  // every name the directory may hold after
};

TEST(FatalLeftTest, AFatalExitInsideAUtilityOpenLeavesNothingOfTheRun) {
  InstallTree t;
  const std::string st = t.path("samples/demo.st");
  const std::string seed = t.path("empty");
  // The database is 64 KB in its schema extent when void; the seed's copy
  // grows it to 160 KB: a limit of 150 units lies between them whether the
  // shell counts 512 or 1024 bytes.
  const char* kLimit = "ulimit -f 150;";
  const std::vector<LeftCase> cases = {
      {"create, stdout full", {}, {"dakstrct", "create", "lk", st}, "", {}},
      {"rbcreate, stdout full", {}, {"dakstrct", "rbcreate", "lk", st}, "", {}},
      {"create, stdout full, the log there before",
       {"log"},
       {"dakstrct", "create", "lk", st},
       "",
       {"lk.lg"}},
      {"copy into an absent target, stdout full",
       {"st"},
       {"dakcopy", seed, "lk"},
       "",
       {"lk.st"}},
      {"copy into a void target, past the file-size limit",
       {"void"},
       {"dakcopy", seed, "lk"},
       kLimit,
       {"lk.b1", "lk.d1", "lk.db", "lk.lg"}},
  };
  int n = 0;
  for (const LeftCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = t.work() + "/case" + std::to_string(n++);
    fs::create_directories(dir);
    const std::string oldLog = "an earlier run's line\n";
    for (const std::string& b : c.before) {
      if (b == "st") writeText(dir + "/lk.st", kLeftSt);
      if (b == "log") writeText(dir + "/lk.lg", oldLog);
      if (b == "void") {
        const RunResult r =
            daktest::run({t.exe(), "dakstrct", "create", "lk", st}, t.env(), "", daktest::kHangMs, dir);
        ASSERT_EQ(r.status, 0) << all(r);
      }
    }
    const RunResult r = runRedirected(t, dir, c.args, "/dev/full", c.shellPrefix);
    EXPECT_EQ(r.status, 2) << all(r);
    std::vector<std::string> left = c.left;
    std::sort(left.begin(), left.end());
    EXPECT_EQ(daktest::namesIn(dir), left) << all(r);
    if (std::find(c.before.begin(), c.before.end(), "log") != c.before.end()) {
      // The log of before keeps its lines: the run appended, never cut.
      EXPECT_EQ(daktest::fileBytes(dir + "/lk.lg").compare(0, oldLog.size(), oldLog), 0);
    }

    // The next commands on the same name work as on a fresh one, asking
    // nothing (standard input is empty: a question would fail them).
    RunResult next = {};
    if (std::find(c.before.begin(), c.before.end(), "void") == c.before.end() &&
        std::find(c.before.begin(), c.before.end(), "st") == c.before.end()) {
      next = daktest::run({t.exe(), "dakstrct", "create", "lk", st}, t.env(), "", daktest::kHangMs, dir);
      ASSERT_EQ(next.status, 0) << all(next);
    }
    next = daktest::run({t.exe(), "dakcopy", seed, "lk"}, t.env(), "", daktest::kHangMs, dir);
    ASSERT_EQ(next.status, 0) << all(next);
    EXPECT_TRUE(daktest::has(next.out, "(6722)")) << all(next);
    next = daktest::run({t.exe(), "lk", "-C", "describe"}, t.env(), "", daktest::kHangMs, dir);
    EXPECT_EQ(next.status, 0) << all(next);
    EXPECT_FALSE(fs::exists(dir + "/lk.lk"));
  }
}

}  // namespace
}  // namespace fatalleft_test
