// Start-up options whose values name code pages, and the compilers' words,
// in the installed program: a value that cannot serve is refused by name
// with a non-zero status before the command does anything, and the values
// that serve still run the command.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/child.h"

namespace fs = std::filesystem;
using daktest::InstallTree;
using daktest::RunResult;

// Its own namespace: the folder's test files are compiled as one unit.
namespace cpoptions_test {

namespace {

void spit(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

bool says(const RunResult& r, const std::string& text) {
  return all(r).find(text) != std::string::npos;
}

// A conversion-map source the compiler takes whatever the session's code
// pages: the work each run below does, seen by the map it writes.
const char* const kMapSource =
    "CONVERT NOINVERSE\nSOURCE-NAME a\nTARGET-NAME b\nTYPE 3\nNOTABLE\nENDCONVERT\n";

RunResult compileWith(const InstallTree& t, const std::vector<std::string>& options) {
  std::vector<std::string> args = options;
  args.insert(args.end(), {"-C", "codepage-compiler", "good.src", "out.cp"});
  return t.dbutil(args);
}

// A code-page name the map does not know was taken without a word by the
// options that only record it (-cprcodein, -cprcodeout), and -cplog said
// only that log texts stay unconverted (24) and went on. Each option now
// refuses such a name, naming itself and the name, with status 2 and
// nothing written.
TEST(CodePageOptions, AnUnknownCodePageIsRefusedByOptionAndName) {
  InstallTree t;
  spit(t.work() + "/good.src", kMapSource);
  const char* const options[] = {"-cprcodein", "-cprcodeout", "-cplog",    "-cpterm",
                                 "-cpstream",  "-cpprint",    "-cpinternal"};
  for (const char* option : options) {
    for (const char* name : {"nosuch", "iso8859-1x", "utf-8-and-then-some-more"}) {
      SCOPED_TRACE(std::string(option) + " " + name);
      const std::vector<std::string> before = daktest::namesIn(t.work());
      const RunResult r = compileWith(t, {option, name});
      EXPECT_EQ(r.status, 2) << all(r);
      EXPECT_TRUE(says(r, std::string("The code page ") + name + " given to " + option +
                              " is not in the conversion map "))
          << all(r);
      EXPECT_TRUE(says(r, "(17700).")) << all(r);
      EXPECT_FALSE(says(r, "(24).")) << all(r);
      EXPECT_EQ(daktest::namesIn(t.work()), before) << all(r);
    }
  }
}

// The internal and the stream page each have a second spelling (-charset,
// -stream): a refusal named the other one, so that -charset nosuch was
// said to be given to -cpinternal, an option not on the line. The refusal
// names the spelling typed, on the command line and in a parameter file.
TEST(CodePageOptions, TheRefusalNamesTheSpellingTyped) {
  InstallTree t;
  spit(t.work() + "/good.src", kMapSource);
  struct Case {
    const char* option;
    const char* page;
    const char* says;
  } const cases[] = {
      {"-charset", "nosuch", "The code page nosuch given to -charset is not in the conversion map"},
      {"-stream", "nosuch", "The code page nosuch given to -stream is not in the conversion map"},
      {"-stream", "ucs2", "The code page ucs2 given to -stream cannot serve there"},
      {"-cpinternal", "nosuch",
       "The code page nosuch given to -cpinternal is not in the conversion map"},
      {"-cpstream", "nosuch", "The code page nosuch given to -cpstream is not in the conversion map"},
  };
  for (const Case& c : cases) {
    for (bool inFile : {false, true}) {
      SCOPED_TRACE(std::string(c.option) + " " + c.page + (inFile ? " in a -pf file" : ""));
      std::vector<std::string> options = {c.option, c.page};
      if (inFile) {
        spit(t.work() + "/cp.pf", std::string(c.option) + " " + c.page + "\n");
        options = {"-pf", "cp.pf"};
      }
      const std::vector<std::string> before = daktest::namesIn(t.work());
      const RunResult r = compileWith(t, options);
      EXPECT_EQ(r.status, 2) << all(r);
      EXPECT_TRUE(says(r, c.says)) << all(r);
      EXPECT_EQ(daktest::namesIn(t.work()), before) << all(r);
    }
  }
  // Both spellings on one line: the last one given is the page, and named.
  const RunResult r = compileWith(t, {"-cpinternal", "iso8859-1", "-charset", "nosuch"});
  EXPECT_EQ(r.status, 2) << all(r);
  EXPECT_TRUE(says(r, "nosuch given to -charset ")) << all(r);
}

// In a UTF-8 session the temporary directory is converted from Latin-1,
// where each letter past ASCII grows to two bytes: a -T that no longer
// fits the 255 bytes kept ended the run with status 2 and not a word. It
// is named (17726); one that fits still runs.
TEST(CodePageOptions, ATemporaryDirectoryThatOutgrowsTheSessionPageIsNamed) {
  InstallTree t;
  spit(t.work() + "/good.src", kMapSource);
  const std::vector<std::string> before = daktest::namesIn(t.work());
  RunResult r =
      compileWith(t, {"-cpinternal", "utf-8", "-T", "/tmp/" + std::string(200, '\xe9')});
  EXPECT_EQ(r.status, 2) << all(r);
  EXPECT_TRUE(says(r, "The directory given to -T does not fit in the internal code page utf-8: it "
                      "may be at most 255 bytes there (17726)."))
      << all(r);
  EXPECT_EQ(daktest::namesIn(t.work()), before) << all(r);
  r = compileWith(t, {"-cpinternal", "utf-8", "-T", "/tmp/" + std::string(100, '\xe9')});
  EXPECT_EQ(r.status, 0) << all(r);
  EXPECT_TRUE(fs::exists(t.work() + "/out.cp"));
}

// The map keeps 19 characters of a case table's or a collation's name: a
// longer name was looked up, and refused, by its first 19 characters
// upper-cased ("No case table ISO8859-1 BASICQQQQQQQQQQQQQQ"), a name the
// administrator never gave. It is refused by the name as given.
TEST(CodePageOptions, ALongCaseOrCollationNameIsNamedWhole) {
  InstallTree t;
  spit(t.work() + "/good.src", kMapSource);
  const std::string longName = "basic" + std::string(20, 'q');
  struct Case {
    const char* option;
    std::string says;
  } const cases[] = {
      {"-cpcase", "No case table ISO8859-1 " + longName + " in "},
      {"-cpcoll", "No collation ISO8859-1 " + longName + " in "},
      {"-xc", "No collation ISO8859-1 " + longName + " in "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    const std::vector<std::string> before = daktest::namesIn(t.work());
    const RunResult r = compileWith(t, {c.option, longName});
    EXPECT_EQ(r.status, 2) << all(r);
    EXPECT_TRUE(says(r, c.says)) << all(r);
    EXPECT_EQ(daktest::namesIn(t.work()), before) << all(r);
    // The map's own name still serves.
    fs::remove(t.work() + "/out.cp");
    EXPECT_EQ(compileWith(t, {c.option, "basic"}).status, 0);
    EXPECT_TRUE(fs::exists(t.work() + "/out.cp"));
    fs::remove(t.work() + "/out.cp");
  }
}

// A page of two- or four-byte units cannot carry the stream's, the
// terminal's, the log's or the printer's texts, which are NUL-terminated
// bytes: output went out unconverted. Refused by option and name, as the
// internal page already is (17686).
TEST(CodePageOptions, AWidePageIsRefusedWhereTextsGo) {
  InstallTree t;
  spit(t.work() + "/good.src", kMapSource);
  const char* const options[] = {"-cpterm", "-cpstream", "-cplog", "-cpprint"};
  for (const char* option : options) {
    for (const char* page : {"ucs2", "utf-16", "utf-32"}) {
      SCOPED_TRACE(std::string(option) + " " + page);
      const std::vector<std::string> before = daktest::namesIn(t.work());
      const RunResult r = compileWith(t, {option, page});
      EXPECT_EQ(r.status, 2) << all(r);
      EXPECT_TRUE(says(r, std::string("The code page ") + page + " given to " + option +
                              " cannot serve there: its characters are two or four bytes wide"))
          << all(r);
      EXPECT_TRUE(says(r, "(17701).")) << all(r);
      EXPECT_EQ(daktest::namesIn(t.work()), before) << all(r);
    }
  }
  // The internal page keeps its own refusal.
  const RunResult r = compileWith(t, {"-cpinternal", "ucs2"});
  EXPECT_EQ(r.status, 2) << all(r);
  EXPECT_TRUE(says(r, "(17686).")) << all(r);
  EXPECT_FALSE(fs::exists(t.work() + "/out.cp"));
}

// The names that serve still run the command, in any case, and "undefined"
// (no conversion) is taken by every option.
TEST(CodePageOptions, PagesTheMapKnowsStillRun) {
  InstallTree t;
  spit(t.work() + "/good.src", kMapSource);
  const char* const options[] = {"-cprcodein", "-cprcodeout", "-cplog", "-cpterm", "-cpstream"};
  for (const char* option : options) {
    for (const char* name : {"utf-8", "ISO8859-1", "iso8859-1", "1252", "ibm850", "undefined",
                             "UNDEFINED"}) {
      SCOPED_TRACE(std::string(option) + " " + name);
      fs::remove(t.work() + "/out.cp");
      const RunResult r = compileWith(t, {option, name});
      EXPECT_EQ(r.status, 0) << all(r);
      EXPECT_FALSE(says(r, "(17700).")) << all(r);
      EXPECT_FALSE(says(r, "(17701).")) << all(r);
      EXPECT_TRUE(fs::exists(t.work() + "/out.cp"));
    }
  }
  // The r-code pages may be wide: they name the pages of compiled code,
  // whose texts the process does not print.
  for (const char* option : {"-cprcodein", "-cprcodeout"}) {
    SCOPED_TRACE(option);
    fs::remove(t.work() + "/out.cp");
    const RunResult r = compileWith(t, {option, "ucs2"});
    EXPECT_EQ(r.status, 0) << all(r);
    EXPECT_TRUE(fs::exists(t.work() + "/out.cp"));
  }
}

// A word past what a compiler takes was ignored, and a line typed wrong
// (a third file, a word that is not "calc") compiled what was not asked
// for. It is refused: the word is named (417), the command's usage
// follows, the status is that of a refused command line (4), and nothing
// is written. The same line without the word still compiles.
TEST(CompilerWords, AnExtraWordIsRefusedWithTheUsage) {
  InstallTree t;
  spit(t.work() + "/good.src", kMapSource);
  spit(t.work() + "/coll.def", daktest::fileBytes(t.path("samples/collation.def")));
  spit(t.work() + "/word.def", "word_attr = { '-', LETTER, '_', DIGIT }\n");
  struct Case {
    std::vector<std::string> words;  // after -C
    const char* extra;               // the word too many
    const char* writes;              // what the line without it writes
    const char* usage;
  } cases[] = {
      {{"codepage-compiler", "good.src", "out.cp"}, "more.cp", "out.cp",
       "-C codepage-compiler takes a source file and the map file to write, and no other word; "
       "nothing was compiled (17702)."},
      {{"collation-compiler", "coll.def"}, "coll2.def", "dakcoll.dat",
       "-C collation-compiler takes one definition file, and no other word; nothing was "
       "compiled (17703)."},
      {{"wbreak-compiler", "word.def", "14"}, "clac", "dakword.14",
       "-C wbreak-compiler takes a definition file, a rules number from 1 to 255 and the word "
       "calc, and no other word; nothing was compiled (17704)."},
      {{"wbreak-compiler", "word.def", "15", "calc"}, "calc", "dakword.15",
       "-C wbreak-compiler takes a definition file"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-C"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    SCOPED_TRACE(c.words[0] + " ... " + c.extra);
    std::vector<std::string> withExtra = args;
    withExtra.push_back(c.extra);
    const std::vector<std::string> before = daktest::namesIn(t.work());
    RunResult r = t.dbutil(withExtra);
    EXPECT_EQ(r.status, 4) << all(r);
    EXPECT_TRUE(says(r, std::string("The word ") + c.extra + " is not valid for -C " + c.words[0] +
                            " (417)."))
        << all(r);
    EXPECT_TRUE(says(r, c.usage)) << all(r);
    EXPECT_EQ(daktest::namesIn(t.work()), before) << all(r);

    r = t.dbutil(args);
    EXPECT_EQ(r.status, 0) << all(r);
    EXPECT_TRUE(fs::exists(t.work() + "/" + c.writes)) << all(r);
  }
}

}  // namespace

}  // namespace cpoptions_test
