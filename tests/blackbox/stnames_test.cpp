// What dakstrct create refuses in the area field of a line beyond its
// grammar, since the database it would make could not be used as the line
// meant: a data area named as one of the database's own areas, a name
// beginning with a blank, a second cluster size. Each refusal leaves no
// file of the run; the same lines read as a description of an existing
// database (builddb) are the unit tests' (tests/utilities/structure).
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
namespace stnames_test {

TEST(StNames, CreateRefusesAnAreaFieldTheDatabaseCouldNotUse) {
  struct Case {
    const char* line;
    int message;
    const char* said;  // a part of the refusal's text
  } cases[] = {
      // Made, a lookup by name found the before-image area 3, never the
      // data area of that name.
      {"d \"Primary Recovery Area\":7 .", 17837, "\"Primary Recovery Area\" is not taken for area 7"},
      {"d \"transaction log area\" .", 17837, "\"transaction log area\" is not taken for area 7"},
      {"d \"Control Area\":8,64 .", 17837, "\"Control Area\" is not taken for area 8"},
      {"d \"After Image Area 2\":7 .", 17837, "\"After Image Area 2\" is not taken"},
      // Never found by name at all.
      {"d \" Orders\":7 .", 17837, "\" Orders\" is not taken for area 7"},
      // Read as cluster size 8 and the path "1": the extent went into the
      // folder of that name.
      {"d \"Orders\":7;8;1", 17839, "after 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    InstallTree t;
    fs::create_directories(t.work() + "/1");
    std::ofstream(t.work() + "/sales.st") << "b .\nd .\n" << c.line << "\n";
    const std::vector<std::string> before = daktest::namesIn(t.work());
    for (const char* how : {"", "-validate"}) {
      SCOPED_TRACE(how);
      std::vector<std::string> args = {"dakstrct", "create", "sales", "sales.st"};
      if (*how) args.push_back(how);
      const RunResult r = t.dbutil(args);
      EXPECT_NE(r.status, 0) << all(r);
      const std::vector<int> n = numbersIn(all(r));
      EXPECT_NE(std::find(n.begin(), n.end(), c.message), n.end()) << all(r);
      EXPECT_NE(all(r).find(c.said), std::string::npos) << all(r);
      // The line is named: its text and its number.
      EXPECT_NE(all(r).find(c.line), std::string::npos) << all(r);
      EXPECT_NE(all(r).find("line 3 "), std::string::npos) << all(r);
      EXPECT_EQ(daktest::namesIn(t.work()), before);
      EXPECT_TRUE(daktest::namesIn(t.work() + "/1").empty());
    }
  }
}

// A copy that makes its target from the target's own description makes a
// new database too: refused the same way, nothing of the target left.
TEST(StNames, ACopyMakingItsTargetRefusesTheSameLines) {
  InstallTree t;
  std::ofstream(t.work() + "/db.st") << "b .\nd .\nd \"Primary Recovery Area\":7 .\n";
  const std::vector<std::string> before = daktest::namesIn(t.work());
  const RunResult r = t.dbutil({"dakcopy", t.path("empty"), "db"});
  EXPECT_NE(r.status, 0) << all(r);
  const std::vector<int> n = numbersIn(all(r));
  EXPECT_NE(std::find(n.begin(), n.end(), 17837), n.end()) << all(r);
  EXPECT_EQ(daktest::namesIn(t.work()), before);
}

// The database's own names where they are its own: a further extent of
// the temporary area given on a "d" line, and "Schema Area" in any case.
TEST(StNames, CreateTakesTheOwnAreasUnderTheirNames) {
  InstallTree t;
  std::ofstream(t.work() + "/sales.st") << "b .\n"
                                           "d \"schema area\" .\n"
                                           "z . f 1024\n"
                                           "d \"Temp Result Set Area\" .\n"
                                           "d \"Primary Recovery Area Two\":7 .\n";
  const RunResult r = t.dbutil({"dakstrct", "create", "sales", "sales.st"});
  ASSERT_EQ(r.status, 0) << all(r);
  for (const char* f : {"sales.db", "sales.b1", "sales.d1", "sales_5.d1", "sales_5.d2",
                        "sales_7.d1"})
    EXPECT_TRUE(fs::exists(t.work() + "/" + f)) << f;
}

}  // namespace stnames_test
