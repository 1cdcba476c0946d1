// The same commands twice give the same files. Each run makes a database
// in the same directory with the wall clock held at one second
// (support/clockshift.cpp), creates it from a structure file with Type I
// and Type II data areas and after-image extents, copies the seed into it,
// writes rows and index entries (the fixture tool), grows and truncates the
// before-image log and reports it; the heap of every process is filled with
// a different byte in each run (glibc's MALLOC_PERTURB_, the sanitizer's
// malloc_fill_byte). A byte of a file that came from memory nobody set, a
// reused buffer's leftovers or a pointer would then differ between the runs.
// Python compares the two directories: every file byte for byte, the
// database log with the fields meant to differ, each line's process and
// thread ids, taken out; the lock file is gone after a clean end.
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
namespace determinism_test {

namespace fs = std::filesystem;
using daktest::all;
using daktest::InstallTree;
using daktest::RunResult;

namespace {

constexpr const char* kHeldSecond = "1900000000";  // 2030-03-17 17:46:40 UTC

constexpr const char* kStructure =
    "b .\n"
    "d \"Schema Area\":6,32 .\n"
    "d \"Old\":7,32 .\n"
    "d \"Rows\":8,64;8 .\n"
    "d \"Keys\":9,32;64 .\n"
    "a .\n"
    "a .\n";

constexpr const char* kDescription =
    "table acct 3 8 S\n"
    "field 2 id integer mandatory\n"
    "field 3 k integer\n"
    "field 4 name character\n"
    "index 10 byid unique primary area=9\n"
    "component id\n"
    "index 11 byk area=9\n"
    "component k\n";

std::map<std::string, std::string> heldEnv(const InstallTree& t, int fill) {
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  asan += std::string(asan.empty() ? "" : ":") + "verify_asan_link_order=0:malloc_fill_byte=" +
          std::to_string(fill) + ":max_malloc_fill_size=16777216";
  return t.env({{"LD_PRELOAD", DAK_CLOCKSHIFT_LIB},
                {"DAKTEST_CLOCK_AT", kHeldSecond},
                {"TZ", "UTC"},
                {"MALLOC_PERTURB_", std::to_string(fill)},
                {"ASAN_OPTIONS", asan},
                {"DAKMSGS", std::string(DAK_TEST_BINARY_DIR) + "/../dakmsgs"}});
}

// One run in `dir` (made afresh) with the heap filled with `fill`.
void runOnce(const InstallTree& t, const std::string& dir, int fill) {
  fs::create_directories(dir);
  std::ofstream(dir + "/db.st") << kStructure;
  std::ofstream(dir + "/acct.desc") << kDescription;
  std::string rows;
  for (int id = 1; id <= 300; ++id)
    rows += "acct " + std::to_string(id) + " " + std::to_string(id % 17) + " \"name " +
            std::string(static_cast<size_t>(id % 90), 'x') + "\"\n";
  std::ofstream(dir + "/acct.rows") << rows;
  const auto env = heldEnv(t, fill);
  const std::vector<std::vector<std::string>> steps = {
      {t.exe(), "dakstrct", "create", "db", "db.st", "-blocksize", "4096"},
      {t.exe(), "dakcopy", t.path("empty"), "db"},
      {std::string(DAK_TEST_BINARY_DIR) + "/dbfixture", dir + "/db", dir + "/acct.desc", dir + "/acct.rows"},
      {t.exe(), "db", "-C", "bigrow", "2"},
      {t.exe(), "db", "-C", "biscan", "check"},
      {t.exe(), "db", "-C", "truncate", "bi", "-bi", "32", "-biblocksize", "4"},
      {t.exe(), "db", "-C", "bigrow", "1"},
      {t.exe(), "db", "-C", "holder"},
      {t.exe(), "db", "-C", "describe"},
  };
  for (const auto& argv : steps) {
    const RunResult r = daktest::run(argv, env, "", daktest::kHangMs, dir);
    ASSERT_EQ(r.status, 0) << argv[1] << " " << argv[2] << "\n" << all(r);
  }
}

}  // namespace

TEST(Determinism, TheSameCommandsUnderAnotherHeapFillGiveTheSameFiles) {
  InstallTree t;
  const std::string dir = t.work() + "/run";
  runOnce(t, dir, 0x5a);
  if (HasFatalFailure()) return;
  fs::rename(dir, t.work() + "/first");
  runOnce(t, dir, 0xa5);
  if (HasFatalFailure()) return;
  // The database's files: structure, log, schema, three data areas, two
  // after-image extents and the before-image extent, and the inputs.
  const std::string out = daktest::compareFolders(t.work() + "/first", dir);
  EXPECT_EQ(out,
            "compared acct.desc acct.rows db.a1 db.a2 db.b1 db.d1 db.db db.lg db.st db_7.d1 db_8.d1 db_9.d1\n");
}

}  // namespace determinism_test
