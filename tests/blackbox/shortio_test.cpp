// Short and interrupted transfers: the commands that make, fill, grow,
// check and report a database give the same files and the same reports
// when every read and write of the process (the engine's, the message
// file's, the logs', the standard streams') moves only a few bytes and is
// interrupted once before each call, with fsync and fdatasync interrupted
// too (support/chopio.cpp, loaded with LD_PRELOAD). A caller that took a
// short count for the whole, or an interruption for a failure, fails a
// command here or leaves a file that differs. The wall clock is held so
// the two runs stamp their files alike.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/oracle.h"

// Its own namespace: the folder's test files are compiled as one unit.
namespace shortio_test {

namespace fs = std::filesystem;
using daktest::all;
using daktest::InstallTree;
using daktest::RunResult;

namespace {

constexpr const char* kStructure =
    "b .\n"
    "d \"Schema Area\":6,32 .\n"
    "d \"Rows\":8,64;8 .\n"
    "d \"Keys\":9,32;64 .\n";

constexpr const char* kDescription =
    "table acct 3 8 S\n"
    "field 2 id integer mandatory\n"
    "field 3 name character\n"
    "index 10 byid unique primary area=9\n"
    "component id\n";

std::map<std::string, std::string> runEnv(const InstallTree& t, bool chopped, const std::string& dir) {
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  asan += std::string(asan.empty() ? "" : ":") + "verify_asan_link_order=0";
  std::map<std::string, std::string> extra = {
      {"LD_PRELOAD", std::string(DAK_CLOCKSHIFT_LIB) + (chopped ? std::string(":") + DAK_CHOPIO_LIB : "")},
      {"DAKTEST_CLOCK_AT", "1900000000"},
      {"TZ", "UTC"},
      {"ASAN_OPTIONS", asan},
      {"DAKMSGS", std::string(DAK_TEST_BINARY_DIR) + "/../dakmsgs"}};
  if (chopped) {
    extra["DAKTEST_CHOP_PIECE"] = "200";
    extra["DAKTEST_CHOP_MARK"] = dir + ".chopped";
  }
  return t.env(extra);
}

// The steps in `dir` (made afresh); their standard output, one after the
// other, with each status.
std::string runSteps(const InstallTree& t, const std::string& dir, bool chopped) {
  fs::create_directories(dir);
  std::ofstream(dir + "/db.st") << kStructure;
  std::ofstream(dir + "/acct.desc") << kDescription;
  std::string rows;
  for (int id = 1; id <= 120; ++id)
    rows += "acct " + std::to_string(id) + " \"name " + std::string(static_cast<size_t>(id % 70), 'y') + "\"\n";
  std::ofstream(dir + "/acct.rows") << rows;
  // A database log long enough for daklog to cut.
  std::string lines;
  for (int i = 0; i < 80; ++i) lines += "an old line of the log, number " + std::to_string(i) + "\n";
  const auto env = runEnv(t, chopped, dir);
  const std::vector<std::vector<std::string>> steps = {
      {t.exe(), "dakstrct", "create", "db", "db.st", "-blocksize", "4096"},
      {t.exe(), "dakcopy", t.path("empty"), "db"},
      {std::string(DAK_TEST_BINARY_DIR) + "/dbfixture", dir + "/db", dir + "/acct.desc", dir + "/acct.rows"},
      {t.exe(), "db", "-C", "bigrow", "2"},
      {t.exe(), "db", "-C", "biscan", "check"},
      {t.exe(), "db", "-C", "truncate", "bi", "-bi", "32", "-biblocksize", "4"},
      {t.exe(), "db", "-C", "holder"},
      {t.exe(), "db", "-C", "describe"},
      {t.exe(), "daklog", "db"},
      {t.exe(), "-C", "convfile", "acct.rows", "analyze"},
  };
  std::string out;
  for (const auto& argv : steps) {
    if (argv.size() > 2 && argv[1] == "daklog") {
      std::ofstream(dir + "/db.lg", std::ios::app) << lines;
    }
    const RunResult r = daktest::run(argv, env, "", daktest::kHangMs, dir);
    EXPECT_EQ(r.status, 0) << argv[1] << " " << argv[2] << "\n" << all(r);
    out += "status " + std::to_string(r.status) + "\n" + r.out;
  }
  return out;
}

}  // namespace

TEST(ShortTransfers, CommandsGiveTheSameFilesAndReportsWhenEveryTransferIsCutAndInterrupted) {
  InstallTree t;
  // Both runs in the same directory, whose name the files hold.
  const std::string dir = t.work() + "/run";
  const std::string plain = t.work() + "/plain";
  const std::string plainOut = runSteps(t, dir, false);
  fs::rename(dir, plain);
  const std::string choppedOut = runSteps(t, dir, true);
  ASSERT_TRUE(fs::exists(dir + ".chopped")) << "the chopping library was not loaded";
  // The reports but for process ids and the log file's time of change,
  // which daklog shows from the file system.
  const auto steady = [](const std::string& s) {
    return daktest::python(
        "import re, sys\n"
        "t = re.sub(r'\\b(P-|pid |PID )\\d+', r'\\1N', sys.stdin.read())\n"
        "sys.stdout.write(re.sub(r'\\w{3} \\w{3} +\\d+ \\d\\d:\\d\\d:\\d\\d \\d{4}', 'DATE', t))\n",
        s);
  };
  EXPECT_EQ(steady(choppedOut), steady(plainOut));
  const std::string out = daktest::compareFolders(plain, dir);
  EXPECT_EQ(out, "compared acct.desc acct.rows db.b1 db.d1 db.db db.lg db.st db_8.d1 db_9.d1\n");
}

}  // namespace shortio_test
