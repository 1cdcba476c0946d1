// A database over its life: made, filled from the seed, its before-image
// log truncated to other block and cluster sizes, grown and scanned. After
// each step every command that reads the database must find it whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/oracle.h"

// Its own namespace: the folder's test files are compiled as one unit.
namespace lifecycle_test {

namespace fs = std::filesystem;
using daktest::all;
using daktest::has;
using daktest::InstallTree;
using daktest::RunResult;

namespace {

RunResult runIn(const InstallTree& t, const std::string& dir, const std::vector<std::string>& words) {
  std::vector<std::string> argv{t.exe()};
  argv.insert(argv.end(), words.begin(), words.end());
  return daktest::run(argv, t.env(), "", daktest::kHangMs, dir);
}

}  // namespace

// A fixed before-image extent keeps its length when the log is truncated:
// blocks written in the old block size stay in it. A truncation to another
// block size must not leave blocks there that the next reader of the new
// ring takes for damage (a fatal error of a block holding another number),
// whichever size the log goes to and comes back from.
TEST(Lifecycle, ALogTruncatedToAnotherBlockSizeInAFixedExtentScansWhole) {
  InstallTree t;
  struct Step {
    const char* clusterKb;
    const char* blockKb;
  };
  // Up and down from the 8 KB blocks of a new database (4 KB, its block
  // size, is the smallest).
  const std::vector<Step> steps = {{"64", "16"}, {"64", "8"}, {"32", "4"}, {"64", "16"}, {"16", "4"}};
  const std::string dir = t.work() + "/db";
  fs::create_directories(dir);
  std::ofstream(dir + "/db.st") << "b . f 256\nb . f 128\nb .\nd \"Schema Area\" .\n";
  RunResult r = runIn(t, dir, {"dakstrct", "create", "db", "db.st"});
  ASSERT_EQ(r.status, 0) << all(r);
  r = runIn(t, dir, {"dakcopy", t.path("empty"), "db", "-silent"});
  ASSERT_EQ(r.status, 0) << all(r);
  for (const Step& s : steps) {
    const std::string what = std::string("-bi ") + s.clusterKb + " -biblocksize " + s.blockKb;
    r = runIn(t, dir, {"db", "-C", "truncate", "bi", "-bi", s.clusterKb, "-biblocksize", s.blockKb});
    ASSERT_EQ(r.status, 0) << what << "\n" << all(r);
    // The truncated log, then the log after an open has laid its ring out.
    for (const char* then : {"scan", "grow"}) {
      if (std::string(then) == "grow") {
        r = runIn(t, dir, {"db", "-C", "bigrow", "1"});
        ASSERT_EQ(r.status, 0) << what << "\n" << all(r);
      }
      r = runIn(t, dir, {"db", "-C", "biscan", "check"});
      EXPECT_EQ(r.status, 0) << what << " " << then << "\n" << all(r);
      EXPECT_FALSE(has(r.out + r.err, "(1120)")) << what << " " << then << "\n" << all(r);
      EXPECT_TRUE(has(r.out, "Before-image block size: " + std::to_string(std::stoi(s.blockKb) * 1024)))
          << what << "\n" << all(r);
    }
    r = runIn(t, dir, {"db", "-C", "describe"});
    EXPECT_EQ(r.status, 0) << what << "\n" << all(r);
  }
}

}  // namespace lifecycle_test
