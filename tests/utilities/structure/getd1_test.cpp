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

// builddb takes its block size from the file this search names, and the
// rebuild then writes the reader's schema extent: the two must be the
// same file. A data line whose area has a name of its own and no number
// is an area of its own (the reader numbers it from 7 on), not the schema
// area; an empty name is the schema area whatever number follows. The
// reader in builddb mode is the judge.
TEST(GetD1Name, FindsTheExtentTheReaderTakesForTheSchemaArea) {
  Scratch s;
  daktest::useBuiltMessagesWithHistory();
  std::filesystem::create_directories(s.path("six"));
  std::filesystem::create_directories(s.path("seven"));
  const char* texts[] = {
      "b @\nd \"Orders\" @/seven\nd @/six\n",
      "b @\nd \"Orders\",64;8 @/seven\nd \"Schema Area\" @/six\n",
      "b @\nd \"Orders\";8 @/seven\nd \"\" @/six\n",
      "b @\nd \"Orders\" @/seven\nd \"schema area\",32 @/six\n",
      "b @\nd \"\":7 @/six\nd \"Orders\":8 @/seven\n",
      "b @\nd \"Orders\":6 @/six\nd \"Other\" @/seven\n",
      "b @\nd \"Orders\":7 @/seven f 64\nd \"Orders\" @/seven\nd @/six\n",
      // After a cluster size any one character separates the path.
      "b @\nd \"Schema Area\":6,32;1;@/six\n",
      "b @\nd \"\";1!@/six f 64\nd @/seven\n",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const Read r = readSt(s, text, MVRD_BUILDDB, 0);
    ASSERT_GT(r.rc, 0) << r.text;
    std::string want;
    for (const mvStExtent& e : r.records)
      if (e.areaNumber == 6 && e.extentNumber == 1) want = e.path;
    ASSERT_FALSE(want.empty());
    char out[400] = "";
    EXPECT_TRUE(getD1Name(s.path("sales").c_str(), s.path("in.st").c_str(), out));
    EXPECT_EQ(std::string(out), want);
  }
}
