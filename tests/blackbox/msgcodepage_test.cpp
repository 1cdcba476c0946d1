// Message texts cross code pages in the installed program: a name typed in
// the session's code page reaches the terminal in the terminal's, and a
// message file's texts reach the session in its code page, checked against
// glibc iconv.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "codepage/iconvtext.h"
#include "support/child.h"

namespace fs = std::filesystem;
using daktest::InstallTree;
using daktest::RunResult;

// Its own namespace: the folder's test files are compiled as one unit.
namespace msgcodepage_test {

namespace {

const std::string kLatinName = "caf\xE9.txt";  // ISO-8859-1 bytes

TEST(MessageCodePages, TheTerminalGetsItsOwnCodePage) {
  struct Case {
    const char* session;
    const char* terminal;
    std::string name;  // typed in the session's code page
    const char* from;
    const char* to;
  } cases[] = {
      {"iso8859-1", "utf-8", kLatinName, "ISO-8859-1", "UTF-8"},
      {"utf-8", "iso8859-1", daktest::iconvOrFail("ISO-8859-1", "UTF-8", kLatinName), "UTF-8",
       "ISO-8859-1"},
  };
  for (const Case& c : cases) {
    InstallTree t;
    // The file does not exist: message 43 names it.
    const RunResult r = t.dbutil(
        {"-cpinternal", c.session, "-cpterm", c.terminal, "-C", "convfile", c.name});
    EXPECT_EQ(r.status, 2) << all(r);
    const std::string want = daktest::iconvOrFail(c.from, c.to, c.name);
    EXPECT_NE(all(r).find(want), std::string::npos)
        << c.session << " -> " << c.terminal << ": " << all(r);
    EXPECT_EQ(all(r).find(c.name), std::string::npos) << "unconverted: " << all(r);
  }
}

// A page of two- or four-byte units cannot be the session's: its texts hold
// zero bytes. Each is refused by name with status 2 before anything else is
// said or done; the texts converted into it ended at their first zero byte,
// so the whole output was a lone "%". A one-byte or UTF-8 page still runs.
TEST(MessageCodePages, AWideSessionCodePageIsRefusedByName) {
  InstallTree t;
  {
    std::ofstream f(t.work() + "/plain.txt");
    f << "abc\n";
  }
  for (const char* page : {"ucs2", "utf-16", "UTF-16LE", "utf-16be", "utf-32"}) {
    SCOPED_TRACE(page);
    const RunResult r = t.dbutil({"-cpinternal", page, "-C", "convfile", "plain.txt", "analyze"});
    EXPECT_EQ(r.status, 2) << all(r);
    EXPECT_NE(all(r).find(std::string("The code page ") + page +
                          " cannot be the internal code page"),
              std::string::npos)
        << all(r);
    EXPECT_NE(all(r).find("(17686)"), std::string::npos) << all(r);
    EXPECT_EQ(all(r).find("Byte value counts"), std::string::npos) << all(r);
  }
  for (const char* page : {"utf-8", "iso8859-1", "1252"}) {
    SCOPED_TRACE(page);
    const RunResult r = t.dbutil({"-cpinternal", page, "-cpstream", page, "-C", "convfile",
                                  "plain.txt", "analyze"});
    EXPECT_EQ(r.status, 0) << all(r);
    EXPECT_EQ(all(r).find("(17686)"), std::string::npos) << all(r);
  }
}

TEST(MessageCodePages, MessageFileTextsReachAUtf8Session) {
  InstallTree t;
  // The catalogue with message 43 in Latin-1, compiled as an ISO8859-1 file.
  const std::string latin43 = "%BImpossible d'acc\xE9" "der \xE0 %s, errno %i (43).";
  std::string catalogue;
  for (const auto& entry : fs::directory_iterator(DAK_TEST_SOURCE_DIR "/../messages")) {
    if (entry.path().extension() != ".txt") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    for (std::string line; std::getline(in, line);)
      catalogue += (line.rfind("43\t", 0) == 0 ? "43\t" + latin43 : line) + "\n";
  }
  t.writeFile("work-catalogue.txt", catalogue);
  const RunResult built = daktest::run({DAK_TEST_BINARY_DIR "/../tools/msgbuild/msgbuild", "-o",
                                        t.path("dakmsgs"), t.path("work-catalogue.txt")},
                                       {});
  ASSERT_EQ(built.status, 0) << all(built);

  const RunResult r = t.dbutil(
      {"-cpinternal", "utf-8", "-cpterm", "utf-8", "-C", "convfile", "missing.txt"});
  EXPECT_EQ(r.status, 2) << all(r);
  const std::string want = daktest::iconvOrFail(
      "ISO-8859-1", "UTF-8", "Impossible d'acc\xE9" "der \xE0 missing.txt, errno 2 (43).");
  EXPECT_NE(all(r).find(want), std::string::npos) << all(r);
  // A Latin-1 terminal gets the file's own bytes back.
  const RunResult l = t.dbutil(
      {"-cpinternal", "utf-8", "-cpterm", "iso8859-1", "-C", "convfile", "missing.txt"});
  EXPECT_NE(all(l).find("Impossible d'acc\xE9" "der \xE0 missing.txt"), std::string::npos)
      << all(l);
}

}  // namespace

// A long text is kept in 75-byte pieces; a character of a multi-byte file
// may fall across the edge of one. The text must still reach the session
// whole, as iconv converts it, wherever the edge falls.
TEST(MessageCodePages, ACharacterAcrossARecordEdgeReachesTheSessionWhole) {
  struct Case {
    size_t lead;           // ASCII bytes before the first accented letter
    const char* codepage;  // of the message file, as the program names it
    const char* from;      // the same for iconv
    const char* session;
    const char* to;
  } cases[] = {
      {74, "utf-8", "UTF-8", "iso8859-1", "ISO-8859-1"},   // split 1 | 1
      {73, "utf-8", "UTF-8", "iso8859-1", "ISO-8859-1"},   // ends on the edge
      {149, "utf-8", "UTF-8", "iso8859-1", "ISO-8859-1"},  // the second edge
      {74, "iso8859-1", "ISO-8859-1", "utf-8", "UTF-8"},   // grows at the edge
  };
  for (const Case& c : cases) {
    InstallTree t;
    // "%B", the lead, then accented letters in the file's code page across
    // the edges; the whole text stays under the file's 380 bytes.
    std::string body(c.lead - 2, 'x');
    const std::string accents =
        daktest::iconvOrFail("ISO-8859-1", c.from, "\xE9\xE0\xE8\xF4 acc\xE9" "d\xE9 \xE0 ");
    const std::string text = "%B" + body + accents + "%s (43).";
    std::string catalogue;
    for (const auto& entry : fs::directory_iterator(DAK_TEST_SOURCE_DIR "/../messages")) {
      if (entry.path().extension() != ".txt") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      for (std::string line; std::getline(in, line);)
        catalogue += (line.rfind("43\t", 0) == 0 ? "43\t" + text : line) + "\n";
    }
    t.writeFile("work-catalogue.txt", catalogue);
    const RunResult built =
        daktest::run({DAK_TEST_BINARY_DIR "/../tools/msgbuild/msgbuild", "-o", t.path("dakmsgs"),
                      "--codepage", c.codepage, t.path("work-catalogue.txt")},
                     {});
    ASSERT_EQ(built.status, 0) << all(built);

    const RunResult r = t.dbutil(
        {"-cpinternal", c.session, "-cpterm", c.session, "-C", "convfile", "missing.txt"});
    EXPECT_EQ(r.status, 2) << all(r);
    const std::string want =
        daktest::iconvOrFail(c.from, c.to, body + accents + "missing.txt (43).");
    EXPECT_NE(all(r).find(want), std::string::npos)
        << c.codepage << " -> " << c.session << " lead " << c.lead << ": " << all(r);
  }
}

// A message is cut at its 511-byte limit. Where the cut falls inside a
// character of the session's code page, the message must still reach the
// terminal in the terminal's code page, ending on the last whole character.
TEST(MessageCodePages, AMessageCutAtItsLimitEndsOnAWholeCharacter) {
  const std::string e = "\xC3\xA9";  // UTF-8
  std::string names;
  for (int i = 0; i < 56; ++i) names += e;  // as long as a table's keyword lines allow
  std::string rows;
  for (int r = 0; r < 16; ++r) {
    rows += "row" + std::to_string(r);
    for (int c = 0; c < 16; ++c) rows += " " + std::to_string(16 * r + c);
    rows += "\n";
  }
  // "Converting FILE from SOURCE to DESTINATION": the file's length decides
  // whether the limit cuts a character of the destination's name in two.
  for (size_t fileLen : {size_t{80}, size_t{81}}) {
    InstallTree t;
    const std::string dir(200, 'd');
    fs::create_directory(t.work() + "/" + dir);
    const std::string file = dir + "/" + std::string(fileLen, 'f');
    std::ofstream(t.work() + "/" + file) << "some text\n";
    std::ofstream(t.work() + "/names.tbl")
        << "SOURCE " + names + "\nDESTINATION " + names + "\n" + rows;
    const RunResult r = t.dbutil({"-cpinternal", "utf-8", "-cpterm", "iso8859-1", "-C", "convfile",
                                  file, "convert", "names.tbl"});
    EXPECT_EQ(r.status, 0) << all(r);
    const std::string want =
        daktest::iconvOrFail("UTF-8", "ISO-8859-1", "Converting " + file + " from " + names + " to ");
    EXPECT_NE(all(r).find(want), std::string::npos) << fileLen << ": " << all(r);
    EXPECT_EQ(all(r).find("\xC3"), std::string::npos) << fileLen << ": " << all(r);
  }
}

// A session code page that the message file's texts cannot be converted
// into is said on every road, as the option road says it. The copy road
// closes the message file and sets the code pages before it opens the file
// again: the failed conversion's 24, looked up while no file was open, ended
// the process with status 2 and nothing said.
TEST(MessageCodePages, ASessionPageTheMessageFileCannotReachIsSaidOnEveryRoad) {
  InstallTree t;
  const std::vector<std::string> roads[] = {
      {"-C", "convfile", "missing.txt"},
      {"dakcopy", t.path("empty"), "copy"},
  };
  // The map has no conversion from the installed file's ISO8859-1 into 1251.
  for (const std::vector<std::string>& road : roads) {
    std::vector<std::string> args = road;
    args.insert(args.end(), {"-cpinternal", "1251"});
    const RunResult r = t.dbutil(args);
    EXPECT_EQ(r.status, 2) << road[0] << ": " << all(r);
    EXPECT_NE(all(r).find("conversion for DAKMSGS (code 1); texts are not converted (24)."),
              std::string::npos)
        << road[0] << ": " << all(r);
    EXPECT_NE(all(r).find("(1546)."), std::string::npos) << road[0] << ": " << all(r);
    EXPECT_FALSE(fs::exists(t.work() + "/copy.db")) << road[0];
  }
}

}  // namespace msgcodepage_test
