// The area table at its limits through the installed executable: a
// database whose structure uses the highest area number, or an area with
// the most extents a structure may give it, is created, filled from the
// seed and opened; every extent of the limit area must be part of the
// open, so that the open refuses the database when that extent is missing
// and opens it again once the file is back.
#include <gtest/gtest.h>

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
namespace arealimits_test {

namespace {

bool hasNumber(const RunResult& r, int n) {
  const std::vector<int> v = numbersIn(all(r));
  return std::find(v.begin(), v.end(), n) != v.end();
}

struct Limit {
  const char* name;
  int area;
  int extents;  // all but the last fixed at 32 KB
};

TEST(AreaLimits, TheHighestAreaAndTheLastExtentAreOpened) {
  for (const Limit c : {Limit{"below the highest area", 31999, 1}, Limit{"the highest area", 32000, 1},
                        Limit{"the most extents of an area", 7, 1024}}) {
    SCOPED_TRACE(c.name);
    InstallTree t;
    {
      std::ofstream st(t.work() + "/lim.st");
      st << "b .\nd \"Schema Area\":6,32 .\n";
      for (int e = 1; e < c.extents; ++e) st << "d \"Edge\":" << c.area << ",32;8 . f 32\n";
      st << "d \"Edge\":" << c.area << ",32;8 .\n";
    }
    const RunResult made = t.dbutil({"dakstrct", "create", "lim", "lim.st", "-blocksize", "1024"});
    ASSERT_EQ(made.status, 0) << all(made);
    const RunResult copied = t.dbutil({"dakcopy", t.path("empty1024"), "lim"});
    ASSERT_EQ(copied.status, 0) << all(copied);
    EXPECT_TRUE(hasNumber(copied, 1365)) << all(copied);
    const RunResult d = t.dbutil({"lim", "-C", "describe"});
    EXPECT_EQ(d.status, 0) << all(d);

    // The last extent of the limit area, as the structure create names it.
    const std::string last = t.work() + "/lim_" + std::to_string(c.area) + ".d" + std::to_string(c.extents);
    ASSERT_TRUE(fs::exists(last)) << last;
    fs::rename(last, last + ".away");
    const RunResult missing = t.dbutil({"lim", "-C", "describe"});
    EXPECT_NE(missing.status, 0) << "an extent of the area was left out of the open\n" << all(missing);
    EXPECT_TRUE(hasNumber(missing, 43)) << all(missing);
    fs::rename(last + ".away", last);
    const RunResult again = t.dbutil({"lim", "-C", "describe"});
    EXPECT_EQ(again.status, 0) << all(again);
    EXPECT_FALSE(fs::exists(t.work() + "/lim.lk"));
  }
}

}  // namespace

}  // namespace arealimits_test
