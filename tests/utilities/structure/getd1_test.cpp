// builddb's search for the schema area's first extent in a structure
// description file: which line is taken, what is skipped, and the name
// built for it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "sttest.h"
#include "utilities/structure/mvcreate.h"

using namespace sttest;

TEST(GetD1Name, TakesTheFirstDataLineOfTheSchemaArea) {
  Scratch s;
  daktest::useBuiltMessagesWithHistory();
  std::filesystem::create_directories(s.path("six"));
  std::filesystem::create_directories(s.path("seven"));
  struct Case {
    const char* text;  // "@" is the scratch directory
    const char* want;  // "" when none is found
  } cases[] = {
      {"b @\nd @\n", "@/sales.d1"},
      {"d \"Schema Area\":6,32;1 @/six\n", "@/six/sales.d1"},
      {"d \"Orders\":7 @/seven\nd \"Schema Area\":6 @/six\n", "@/six/sales.d1"},
      {"d :7 @/seven\nd @/six\n", "@/six/sales.d1"},
      {"d \"Schema Area\":6;8 @/six\n", "@/six/sales.d1"},
      {"  d\t!!@/six f 1024\n", "@/six/sales.d1"},
      {"d \"Schema Area\" \"@/six\"\n", "@/six/sales.d1"},
      {"d \"Schema Area\":6 @/six/sales.d1\n", "@/six/sales.d1"},
      {"# d @/six\n* d @\nb @\n", ""},
      {"d \"Unclosed:6 @/six\nd \"Orders\":8 @\n", ""},
      {"d \"" "Thirty-three characters are a lot" "\" @/six\n", ""},
      {"d \"Schema Area\": @/six\n", ""},
      {"dd @\nt @\na @\n", ""},
      {"d\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    s.write("in.st", replaceAt(c.text, s.dir));
    char out[400] = "";
    const bool found = getD1Name(s.path("sales").c_str(), s.path("in.st").c_str(), out);
    const std::string want = replaceAt(c.want, s.dir);
    EXPECT_EQ(found, !want.empty());
    if (found) {
      EXPECT_EQ(std::string(out), want);
    }
  }
  // A file that cannot be opened.
  daktest::MsgMark mark;
  char out[400] = "";
  EXPECT_FALSE(getD1Name(s.path("sales").c_str(), s.path("none.st").c_str(), out));
  EXPECT_EQ(mark.numbers(), (std::vector<int>{4029}));
}

TEST(GetD1Name, AFailedReadIsReportedAsOne) {
  Scratch s;
  daktest::useBuiltMessagesWithHistory();
  s.write("in.st", replaceAt("b @\nd @\n", s.dir));
  daktest::MsgMark mark;
  daktest::Captured cap;
  daktest::failReadsOf(s.path("in.st").c_str(), 1, EIO);
  char out[400] = "";
  const bool found = getD1Name(s.path("sales").c_str(), s.path("in.st").c_str(), out);
  dak::utIoReset();
  const std::string text = cap.take();
  EXPECT_FALSE(found);
  EXPECT_EQ(mark.numbers(), (std::vector<int>{3543})) << text;
  EXPECT_NE(text.find(s.path("in.st")), std::string::npos) << text;
}
