// The schema layer's stand-ins refuse plainly: the keyword-forget and
// compile word lists (-k, -cwl) refuse a file that cannot be opened with
// their own messages and read a forget file's line as one word however
// long it is; a fetch by row id, which needs the schema cache, says so.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "driver/cmdtest.h"
#include "schema/keywords.h"
#include "schema/sccon.h"

namespace dak {
// Its own namespace: the folder's test files are compiled as one unit.
namespace standin_test {
namespace {

namespace fs = std::filesystem;

struct Scratch {
  std::string dir;
  Scratch() {
    char tmpl[] = "/tmp/dakkwXXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~Scratch() { fs::remove_all(dir); }
  std::string write(const std::string& name, const std::string& text) const {
    const std::string p = dir + "/" + name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
};

// The numbered messages and the result of one call.
template <typename F>
std::pair<int, std::vector<int>> said(F call) {
  daktest::useBuiltMessagesWithHistory();
  daktest::MsgMark mark;
  daktest::Captured out;
  const int rc = call();
  return {rc, mark.numbers()};
}

TEST(KeywordLists, AFileThatCannotBeOpenedIsRefusedWithItsOwnMessage) {
  Scratch s;
  const std::string missing = s.dir + "/missing.txt";
  // The forget list names the keyword file, the compile list the
  // warning-word file.
  EXPECT_EQ(said([&] { return snforgt(missing.c_str()); }), (std::pair<int, std::vector<int>>{1, {720}}));
  EXPECT_EQ(said([&] { return sncwl(missing.c_str()); }), (std::pair<int, std::vector<int>>{1, {13993}}));
  // A file that opens but cannot be read (a folder) is not an empty list.
  EXPECT_EQ(said([&] { return snforgt(s.dir.c_str()); }), (std::pair<int, std::vector<int>>{1, {720}}));
  const std::string words = s.write("words.txt", "foo\n");
  EXPECT_EQ(said([&] { return sncwl(words.c_str()); }), (std::pair<int, std::vector<int>>{0, {}}));
}

// A line is one word: a line longer than the reader's buffer was read as
// pieces, and a piece that spelled a keyword ("FOR" after 61 letters)
// stopped that keyword being reserved, though no line named it.
TEST(KeywordLists, AForgetFileLineIsOneWordHoweverLong) {
  Scratch s;
  snresetforgt();
  const std::string longWord(61, 'x');
  const std::string longer(200, 'y');
  // Nor is a keyword a line that goes on with blanks past what is kept, or
  // one that holds a NUL byte after it.
  const std::string f = s.write("forget.txt", longWord + "FOR\nwhere\r\n" + longer + "\n\nIN" +
                                                  std::string(300, ' ') + "x\n" +
                                                  std::string("AND\0x\n", 6) + "SELECT");
  const auto r = said([&] { return snforgt(f.c_str()); });
  EXPECT_EQ(r, (std::pair<int, std::vector<int>>{0, {721, 721, 721, 721}}));
  EXPECT_NE(snlkup("FOR"), 0);
  EXPECT_NE(snlkup("IN"), 0);
  EXPECT_NE(snlkup("AND"), 0);
  EXPECT_EQ(snlkup("WHERE"), 0);
  EXPECT_EQ(snlkup("select"), 0);
  EXPECT_NE(snlkup("FROM"), 0);
  snresetforgt();
  EXPECT_NE(snlkup("WHERE"), 0);
}

// It answered -1 without a word: the caller's row was left empty and
// nothing said why.
TEST(SchemaCacheStandins, AFetchByRowIdRefusesWithAMessage) {
  daktest::useBuiltMessagesWithHistory();
  std::string text;
  int rc;
  {
    daktest::Captured out;
    rc = scdbk(nullptr, 1234, 0);
    text = out.take();
  }
  EXPECT_NE(rc, 0);
  EXPECT_NE(text.find("Row 1234 cannot be read"), std::string::npos) << text;
}

}  // namespace
}  // namespace standin_test
}  // namespace dak
