// The collation and word-rule compilers run by the installed executable:
// -C collation-compiler FILE and -C wbreak-compiler FILE N [calc] write
// their file into the current directory (here the work directory), print
// what they wrote, and fail with the definition's message, exit status 2
// and no file. The sample files the installation ships are the samples'
// compiles.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/child.h"

namespace fs = std::filesystem;
using daktest::InstallTree;
using daktest::RunResult;

namespace {

std::string all(const RunResult& r) { return r.out + r.err; }

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string sample(const std::string& name) {
  return slurp(DAK_TEST_SOURCE_DIR "/../tools/langcomp/samples/" + name);
}

// Writes a file into the work directory, where the commands run.
void put(const InstallTree& t, const std::string& name, const std::string& content) {
  std::ofstream(t.work() + "/" + name, std::ios::binary | std::ios::trunc) << content;
}

int byteAt(const std::string& s, size_t i) { return static_cast<unsigned char>(s.at(i)); }

// A definition of the three first collation tables only.
std::string threeTables() {
  std::string s;
  for (const char* name : {"user_uppercase", "user_lowercase", "user_weight"}) {
    s += std::string(name) + " {";
    for (int n = 0; n < 256; ++n) s += " " + std::to_string(n) + (n < 255 ? "," : "");
    s += " }\n";
  }
  return s;
}

}  // namespace

TEST(LangComp, CollationCompilerWritesTheCollationFile) {
  InstallTree t;
  put(t, "coll.def", sample("collation.def"));
  const RunResult r = t.dbutil({"-C", "collation-compiler", "coll.def"});
  EXPECT_EQ(r.status, 0) << all(r);
  const std::string f = slurp(t.work() + "/dakcoll.dat");
  ASSERT_EQ(f.size(), 1030u);
  EXPECT_EQ(f.substr(0, 6), std::string("\x00\x06\x07\x00\x00\x00", 6));
  // The installation's file is the same sample's compile.
  EXPECT_EQ(slurp(t.path("dakcoll.dat")), f);
  EXPECT_TRUE(fs::exists(t.path("samples/collation.def")));
}

TEST(LangComp, CollationDefinitionMissingATable) {
  InstallTree t;
  put(t, "coll.def", threeTables());
  const RunResult r = t.dbutil({"-C", "collation-compiler", "coll.def"});
  EXPECT_EQ(r.status, 2) << all(r);
  EXPECT_NE(all(r).find("The definition user_cs_weight is missing (8531)."), std::string::npos) << all(r);
  EXPECT_FALSE(fs::exists(t.work() + "/dakcoll.dat"));

  const RunResult m = t.dbutil({"-C", "collation-compiler", "no-such.def"});
  EXPECT_EQ(m.status, 2) << all(m);
  EXPECT_NE(all(m).find("Unable to open no-such.def (1846)."), std::string::npos) << all(m);
}

TEST(LangComp, WordBreakCompilerShortForm) {
  InstallTree t;
  put(t, "words.def", "word_attr { '.', BEFORE_DIGIT, 'x', USE_IT }\n");
  RunResult r = t.dbutil({"-C", "wbreak-compiler", "words.def", "5"});
  EXPECT_EQ(r.status, 0) << all(r);
  EXPECT_NE(r.out.find("Special rules defined in file dakword.5\n 46 . --  6\n120 x --  4\n"),
            std::string::npos)
      << all(r);
  std::string f = slurp(t.work() + "/dakword.5");
  ASSERT_EQ(f.size(), 262u);
  EXPECT_EQ(f.substr(0, 6), std::string("\x00\x06\x07\x00\x00\x00", 6));
  EXPECT_EQ(byteAt(f, 6 + '.'), 6);

  r = t.dbutil({"-C", "wbreak-compiler", "words.def", "6", "calc"});
  EXPECT_EQ(r.status, 0) << all(r);
  f = slurp(t.work() + "/dakword.6");
  ASSERT_EQ(f.size(), 262u);
  EXPECT_EQ(byteAt(f, 2), 128);
}

TEST(LangComp, WordBreakCompilerLongFormTakesClassesFromTheMap) {
  InstallTree t;
  put(t, "words.def",
          "version = 9 wordrules-name = bb codepage = iso8859-1 type = 2\n"
          "word_attr { '.', BEFORE_DIGIT, 0x8140, TERMINATOR }\n");
  const RunResult r = t.dbutil({"-C", "wbreak-compiler", "words.def", "9"});
  EXPECT_EQ(r.status, 0) << all(r);
  const std::string f = slurp(t.work() + "/dakword.9");
  ASSERT_EQ(f.size(), 322u);
  EXPECT_EQ(byteAt(f, 0) * 256 + byteAt(f, 1), 316);
  EXPECT_EQ(byteAt(f, 2), 9);
  EXPECT_EQ(byteAt(f, 58 + '.'), 6);
  EXPECT_EQ(byteAt(f, 58 + 'a'), 2);
  EXPECT_EQ(byteAt(f, 58 + '7'), 3);
  EXPECT_EQ(byteAt(f, 58 + ' '), 1);
  EXPECT_EQ(f.substr(314), std::string("\x00\x01\x00\x00\x81\x40\x00\x01", 8));

  // The installed samples: the short rules 1 and the long rules 2.
  const std::string one = slurp(t.path("dakword.1"));
  const std::string two = slurp(t.path("dakword.2"));
  EXPECT_EQ(one.size(), 302u);
  ASSERT_GT(two.size(), 318u);
  EXPECT_EQ(byteAt(two, 2), 9);
  EXPECT_EQ(two.size(), 6u + byteAt(two, 0) * 256 + byteAt(two, 1));
}

TEST(LangComp, WordBreakCompilerFailures) {
  InstallTree t;
  struct Case {
    const char* what;
    std::string def;
    std::string number;
    std::string text;
  } const cases[] = {
      {"no word_attr", "wordrules-name = x }\n", "3", "word_attr is required (1851)."},
      {"unknown code page", "version = 9 wordrules-name = x codepage = nowhere type = 2 word_attr { }",
       "3", "The code page nowhere is not known (8814)."},
      {"class given twice", "word_attr { 'a', LETTER,\n 'a', DIGIT }", "3",
       "The code a already has a class (line 2) (3612)."},
      {"rules number out of range", "word_attr { 'a', LETTER }", "256",
       "The word-rules number must be from 1 to 255 (3614)."},
  };
  for (const Case& c : cases) {
    put(t, "words.def", c.def);
    const RunResult r = t.dbutil({"-C", "wbreak-compiler", "words.def", c.number});
    EXPECT_EQ(r.status, 2) << c.what << ": " << all(r);
    EXPECT_NE(all(r).find(c.text), std::string::npos) << c.what << ": " << all(r);
    EXPECT_EQ(all(r).find("Special rules"), std::string::npos) << c.what;
    EXPECT_FALSE(fs::exists(t.work() + "/dakword." + c.number)) << c.what;
  }
}
