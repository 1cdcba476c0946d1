// Structure descriptions on the whole road through the installed
// executable: what `dakstrct create` (with and without -validate) accepts
// must take the seed's copy, describe itself as asked, take work, close,
// reopen and take work again; what it refuses must leave no file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/child.h"
#include "utilities/structure/sttest.h"

namespace fs = std::filesystem;
using daktest::InstallTree;
using daktest::RunResult;
using sttest::numbersIn;

// Its own namespace: the folder's test files are compiled as one unit.
namespace stroad_test {

namespace {

bool saysNumber(const RunResult& r, int n) {
  const std::vector<int> v = numbersIn(all(r));
  return std::find(v.begin(), v.end(), n) != v.end();
}

// An encryption-policy area makes every reopen after a session that wrote
// notes run the policy area's redo pass, which this version does not have:
// the database would end in a core at its second use and stay unopenable.
// Validation, create and the copy that creates its target refuse it.
TEST(StRoad, AnEncryptionPolicyAreaIsRefusedBeforeADatabaseIsMade) {
  InstallTree t;
  const std::string st =
      "b .\n"
      "d \"Schema Area\" .\n"
      "e \"Encryption Policy Area\":9,32;8 .\n";
  std::ofstream(t.work() + "/enc.st") << st;
  const std::vector<std::string> before = daktest::namesIn(t.work());

  const RunResult v =
      t.dbutil({"dakstrct", "create", "enc", "enc.st", "-blocksize", "1024", "-validate"});
  EXPECT_NE(v.status, 0) << all(v);
  EXPECT_TRUE(saysNumber(v, 17583)) << all(v);
  EXPECT_FALSE(fs::exists(t.work() + "/enc.db"));

  const RunResult c = t.dbutil({"dakstrct", "create", "enc", "enc.st", "-blocksize", "1024"});
  EXPECT_NE(c.status, 0) << all(c);
  EXPECT_TRUE(saysNumber(c, 17583)) << all(c);
  // Nothing but the database log is left beside the description.
  std::vector<std::string> left = daktest::namesIn(t.work());
  left.erase(std::remove(left.begin(), left.end(), "enc.lg"), left.end());
  EXPECT_EQ(left, before);

  // The copy creates an absent target from the description beside it.
  fs::create_directories(t.work() + "/into");
  std::ofstream(t.work() + "/into/enc.st") << st;
  const RunResult k = t.dbutil({"dakcopy", t.path("empty1024"), "into/enc"});
  EXPECT_NE(k.status, 0) << all(k);
  EXPECT_TRUE(saysNumber(k, 17583)) << all(k);
  EXPECT_FALSE(fs::exists(t.work() + "/into/enc.db"));
  EXPECT_FALSE(fs::exists(t.work() + "/enc.d1"));
}

// The first open grows the before-image log to four clusters (of 128 KB,
// in 8 KB log blocks, each extent's first block its header): extents whose
// sizes and maximum cannot hold them gave a database that every command
// which changes it refuses. Each side of the bound, with 1 KB blocks so
// that no size is rounded: what is accepted must take that work.
TEST(StRoad, BeforeImageExtentsTooSmallForTheLogAreRefused) {
  struct Case {
    const char* bi;
    bool made;
  };
  for (const Case& c : {Case{"b . v 512\n", false}, Case{"b . v 520\n", true},
                        Case{"b . f 256\nb . v 256\n", false},
                        Case{"b . f 256\nb . v 264\n", true},
                        Case{"b . f 32\nb . f 32\nb . f 32\nb . f 32\nb . v 416\n", false},
                        Case{"b . f 32\nb . f 32\nb . f 32\nb . f 32\nb . v 424\n", true},
                        Case{"b . f 32\nb .\n", true}}) {
    SCOPED_TRACE(c.bi);
    InstallTree t;
    std::ofstream(t.work() + "/bi.st") << c.bi << "d \"Schema Area\" .\n";
    const std::vector<std::string> before = daktest::namesIn(t.work());
    const RunResult v =
        t.dbutil({"dakstrct", "create", "bi", "bi.st", "-blocksize", "1024", "-validate"});
    EXPECT_EQ(v.status == 0, c.made) << all(v);
    EXPECT_EQ(saysNumber(v, 17584), !c.made) << all(v);
    const RunResult m = t.dbutil({"dakstrct", "create", "bi", "bi.st", "-blocksize", "1024"});
    EXPECT_EQ(m.status == 0, c.made) << all(m);
    EXPECT_EQ(saysNumber(m, 17584), !c.made) << all(m);
    if (!c.made) {
      std::vector<std::string> left = daktest::namesIn(t.work());
      left.erase(std::remove(left.begin(), left.end(), "bi.lg"), left.end());
      EXPECT_EQ(left, before);
      continue;
    }
    const RunResult k = t.dbutil({"dakcopy", t.path("empty1024"), "bi"});
    ASSERT_EQ(k.status, 0) << all(k);
    const RunResult tr = t.dbutil({"bi", "-C", "truncate", "bi"});
    EXPECT_EQ(tr.status, 0) << all(tr);
    const RunResult again = t.dbutil({"bi", "-C", "truncate", "bi"});
    EXPECT_EQ(again.status, 0) << all(again);
  }
}

// The seeded descriptions of stroad.py (its docstring lists the shapes and
// the checks), a few here and many in the soak.
void runSeeds(int first, int end, int timeoutMs) {
  InstallTree t;
  const RunResult r = daktest::run(
      {DAK_TEST_PYTHON, std::string(DAK_TEST_SOURCE_DIR) + "/blackbox/stroad.py", t.duz(), t.work(),
       std::to_string(first), std::to_string(end)},
      t.env(), "", timeoutMs, t.work());
  EXPECT_EQ(r.status, 0) << all(r);
  EXPECT_NE(r.out.find(std::to_string(end - first) + " passed, 0 failed"), std::string::npos)
      << all(r);
}

TEST(StRoad, SeededDescriptionsHoldOnTheWholeRoad) { runSeeds(0, 4, daktest::kHangMs); }

TEST(StRoadSoak, DISABLED_ManySeededDescriptions) { runSeeds(4, 404, 3600000); }

}  // namespace

}  // namespace stroad_test
