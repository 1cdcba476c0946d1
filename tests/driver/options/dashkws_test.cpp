// The startup-option table: its size and order, its synonyms and flag
// groups, that every name is found in full, and how option words with
// abbreviations and joined values are split by the dash-option lookup.
#include "driver/options/dashkws.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "runtime/cpattrib.h"
#include "runtime/keyword.h"
#include "support/oracle.h"

namespace {

using dak::dashkws;
using dak::kwtbl;

const kwtbl* exact(const char* word) { return dak::lookupp(word, dashkws, dak::KW_EXACT); }

const kwtbl* rowNamed(const char* name) {
  for (const kwtbl& r : dashkws) {
    if (std::string(r.name) == name) return &r;
  }
  return nullptr;
}

TEST(Dashkws, SizeCodesAndByteOrder) {
  ASSERT_EQ(dak::argtblsize, 575);
  std::set<int> codes;
  for (const kwtbl& r : dashkws) codes.insert(r.code);
  EXPECT_EQ(codes.size(), 562u);
  EXPECT_GE(*codes.begin(), 1);
  EXPECT_LE(*codes.rbegin(), 601);
  EXPECT_TRUE(dak::kwsorted(dashkws, dak::KW_EXACT));

  // Independent order: Python sorts the names as bytes.
  std::string names;
  for (const kwtbl& r : dashkws) names += std::string(r.name) + "\n";
  const std::string sorted = daktest::python(
      "import sys\n"
      "n=sys.stdin.buffer.read().split(b'\\n')[:-1]\n"
      "sys.stdout.buffer.write(b''.join(x+b'\\n' for x in sorted(n)))\n",
      names);
  EXPECT_EQ(sorted, names);
}

TEST(Dashkws, EveryNameIsFoundInFull) {
  for (const kwtbl& r : dashkws) {
    EXPECT_EQ(exact(r.name), &r) << r.name;
    // Through the dash lookup as well, unless the row needs more bytes than
    // that lookup ever reads; the word keeps nothing after the option.
    std::vector<char> word(r.name, r.name + std::strlen(r.name) + 1);
    std::array<char, dak::DASHOPT_BUFSIZE> opt{};
    const kwtbl* got = dak::utdashlookup(word.data(), opt);
    if (r.min_abbrev <= dak::DASHOPT_MAX) {
      EXPECT_EQ(got, &r) << r.name;
      EXPECT_STREQ(word.data(), "") << r.name;
    } else {
      EXPECT_NE(got, &r) << r.name;
    }
  }
  // AS is the one name without a dash, found without regard to case.
  for (const char* w : {"AS", "as", "As", "aS"}) {
    const kwtbl* r = dak::lookupp(w, dashkws, dak::KW_NOCASE);
    ASSERT_NE(r, nullptr) << w;
    EXPECT_STREQ(r->name, "AS");
    EXPECT_EQ(r->code, dak::opt_ld);
  }
  for (const char* w : {"ld", "db", "B", "password"}) {
    EXPECT_EQ(dak::lookupp(w, dashkws, dak::KW_NOCASE), nullptr) << w;
  }
}

TEST(Dashkws, OnlyThreeRowsAreBeyondTheDashLookup) {
  std::vector<std::string> far;
  for (const kwtbl& r : dashkws) {
    if (r.min_abbrev > dak::DASHOPT_MAX) far.push_back(r.name);
  }
  EXPECT_EQ(far, (std::vector<std::string>{"-clientASKActivityTimeout",
                                            "-clientASKResponseTimeout",
                                            "-nsClientPicklistExpiration"}));
}

TEST(Dashkws, SynonymsShareACodeAndNothingElseDoes) {
  const std::vector<std::vector<std::string>> groups = {
      {"-,", "-E"},
      {"-pf", "-pF", "-PF"},
      {"-ld", "AS"},
      {"-cpcoll", "-xc"},
      {"-cpstream", "-stream"},
      {"-charset", "-cpinternal"},
      {"-OUTPUT", "-clientlog"},
      {"-profile", "-zprofile"},
      {"-basetable", "-tablebase"},
      {"-tablelimit", "-tablerangesize"},
      {"-baseindex", "-indexbase"},
      {"-indexlimit", "-indexrangesize"},
  };
  std::map<int, std::set<std::string>> byCode;
  for (const kwtbl& r : dashkws) byCode[r.code].insert(r.name);
  std::set<std::set<std::string>> shared;
  for (const auto& [code, names] : byCode) {
    if (names.size() > 1) shared.insert(names);
  }
  std::set<std::set<std::string>> want;
  for (const auto& g : groups) want.insert(std::set<std::string>(g.begin(), g.end()));
  EXPECT_EQ(shared, want);
  for (const auto& g : groups) {
    const kwtbl* first = rowNamed(g[0].c_str());
    ASSERT_NE(first, nullptr);
    for (const auto& n : g) EXPECT_EQ(rowNamed(n.c_str())->flags, first->flags) << n;
  }
}

TEST(Dashkws, CodesOtherModulesRelyOn) {
  EXPECT_EQ(rowNamed("-db")->code, 58);
  EXPECT_EQ(rowNamed("-k")->code, 75);
  EXPECT_EQ(rowNamed("-OUTPUT")->code, 258);
  EXPECT_EQ(rowNamed("-clientlog")->code, 258);
  EXPECT_EQ(dak::opt_db, 58);
}

TEST(Dashkws, RowsPerFlagByte) {
  const std::map<int, int> want = {
      {0x00, 196}, {0x01, 33}, {0x02, 78}, {0x03, 34}, {0x04, 61},
      {0x05, 27},  {0x08, 4},  {0x06, 76}, {0x46, 30}, {0x36, 1},
      {0x07, 12},  {0x27, 15}, {0x37, 3},  {0x47, 5},
  };
  std::map<int, int> got;
  for (const kwtbl& r : dashkws) ++got[r.flags];
  EXPECT_EQ(got, want);
}

TEST(Dashkws, SampleRows) {
  struct Row {
    const char* name;
    int flags;
    int min;
  } rows[] = {
      {"-,", 0x00, 2},
      {"-AS", 0x00, 2},
      {"-AdminMsgTimeout", 0x02, 7},
      {"-B", 0x03, 2},
      {"-Bpmax", 0x03, 6},
      {"-O", 0x05, 2},
      {"-OUTPUT", 0x46, 2},
      {"-P", 0x37, 2},
      {"-KeyStorePassPhrase", 0x37, 19},
      {"-password", 0x06, 3},
      {"-userid", 0x06, 3},
      {"-ininame", 0x06, 4},
      {"-tp", 0x36, 3},
      {"-db", 0x27, 3},
      {"AS", 0x27, 2},
      {"-baseindex", 0x08, 10},
      {"-cprcodein", 0x46, 8},
      {"-nsClientPicklistExpiration", 0x04, 27},
      {"-asyncqueuesize", 0x04, 14},
      {"-rowidNoSchemaMatch", 0x00, 3},
      {"-TXESkipLimit", 0x05, 12},
  };
  for (const Row& w : rows) {
    const kwtbl* r = rowNamed(w.name);
    ASSERT_NE(r, nullptr) << w.name;
    EXPECT_EQ(r->flags, w.flags) << w.name;
    EXPECT_EQ(r->min_abbrev, w.min) << w.name;
  }
}

TEST(Dashkws, OptionWordsSplitAsDocumented) {
  struct Case {
    const char* word;
    const char* row;
    const char* rest;
  } cases[] = {
      {"-B", "-B", ""},
      {"-Bp", "-Bp", ""},
      {"-Bpmax", "-Bpmax", ""},
      {"-Bpm", "-Bp", "-m"},
      {"-pa", "-password", ""},
      {"-par", "-password", "-r"},
      {"-O", "-O", ""},  // -O itself: the search reaches it before -OUTPUT
      {"-ini", "-ininame", ""},
      {"-cpi", "-cp", "-i"},
      {"-as", "-a", "-s"},
      {"-AreaChec", "-AreaCheck", ""},
      {"-AreaChe", "-A", "-reaChe"},
      {"-us", nullptr, "-us"},
      {"-use", nullptr, "-use"},
      {"-user", "-userid", ""},
      {"-useri", "-userid", ""},
      {"-userid", "-userid", ""},
      {"-useOsLoc", nullptr, "-useOsLoc"},
      {"-useOsLocale", "-useOsLocale", ""},
      {"-B1000", "-B", "-1000"},
      {"-dbsports", "-db", "-sports"},
  };
  for (const Case& c : cases) {
    std::vector<char> word(c.word, c.word + std::strlen(c.word) + 1);
    std::array<char, dak::DASHOPT_BUFSIZE> opt{};
    const kwtbl* r = dak::utdashlookup(word.data(), opt);
    EXPECT_STREQ(r ? r->name : "(none)", c.row ? c.row : "(none)") << c.word;
    EXPECT_STREQ(word.data(), c.rest) << c.word;
  }
  // The rest of -Bpm is a further option word that no row accepts.
  EXPECT_EQ(exact("-m"), nullptr);
  std::array<char, dak::DASHOPT_BUFSIZE> opt{};
  char m[] = "-m";
  EXPECT_EQ(dak::utdashlookup(m, opt), nullptr);
}

}  // namespace

// The dash-option lookup: splitting a word into its option and the rest.
namespace {

using dak::kwtbl;

const char* nameOf(const kwtbl* row) { return row ? row->name : "(none)"; }

struct DashCase {
  const char* word;
  const char* row;   // row found, or null
  const char* opt;   // option buffer afterwards
  const char* rest;  // word afterwards
};

TEST(Utdashlookup, SplitsOptionAndRest) {
  const DashCase cases[] = {
      {"-B1000", "-B", "-B", "-1000"},
      {"-B", "-B", "-B", ""},
      {"-Bpm", "-Bp", "-Bp", "-m"},   // the rest is a further option word
      {"-Bpmax", "-Bpmax", "-Bpmax", ""},
      {"-pa", "-password", "-pa", ""},
      {"-par", "-password", "-pa", "-r"},
      {"-ini", "-ininame", "-ini", ""},
      {"-cpi", "-cp", "-cp", "-i"},
      {"-as", "-a", "-a", "-s"},
      {"-AreaChec", "-AreaCheck", "-AreaChec", ""},
      {"-AreaChe", "-A", "-A", "-reaChe"},
      {"-O", "-O", "-O", ""},
      {"-OUTPUTfile", "-OUTPUT", "-OUTPUT", "-file"},
      {"-us", nullptr, "-u", "-us"},  // the buffer keeps the last candidate
      {"-useOsLoc", nullptr, "-u", "-useOsLoc"},
      {"-", nullptr, "-", "-"},
      {"", nullptr, "", ""},
      {"xyz", nullptr, "xy", "xyz"},
      // Rows needing more than 21 bytes are never reached: a shorter row
      // takes the word and the rest is left for the next option word.
      {"-clientASKActivityTimeout", "-cl", "-cl", "-ientASKActivityTimeout"},
      {"-nsClientPicklistExpiration", "-n", "-n", "-sClientPicklistExpiration"},
      // The option text never runs past a blank: the value stays in the word.
      {"-B 1000", "-B", "-B", "- 1000"},
      {"-B\t7", "-B", "-B", "-\t7"},
      {"-B\xE9\xA9", "-B", "-B", "-\xE9\xA9"},
  };
  for (const DashCase& c : cases) {
    std::string w = c.word;
    std::vector<char> word(w.begin(), w.end());
    word.push_back('\0');
    std::array<char, dak::DASHOPT_BUFSIZE> opt{};
    const kwtbl* row = dak::utdashlookup(word.data(), opt);
    EXPECT_STREQ(nameOf(row), c.row ? c.row : "(none)") << "word " << c.word;
    EXPECT_STREQ(opt.data(), c.opt) << "word " << c.word;
    EXPECT_STREQ(word.data(), c.rest) << "word " << c.word;

    std::vector<char> kept(w.begin(), w.end());
    kept.push_back('\0');
    EXPECT_EQ(dak::utdashlookupkeep(kept.data(), opt), row);
    EXPECT_STREQ(kept.data(), c.word) << "keep changed the word";
  }
}

TEST(Utdashlookup, LongWordsAndEmbeddedNul) {
  std::array<char, dak::DASHOPT_BUFSIZE> opt{};
  // 300 bytes: only the first 21 are ever looked at, the rest moves down.
  std::string w = "-B" + std::string(298, '9');
  std::vector<char> word(w.begin(), w.end());
  word.push_back('\0');
  ASSERT_STREQ(nameOf(dak::utdashlookup(word.data(), opt)), "-B");
  EXPECT_EQ(std::string(word.data()), "-" + std::string(298, '9'));

  // A NUL ends the word; the bytes after it are left alone.
  char nul[] = {'-', 'B', '\0', '7', '7', '\0'};
  ASSERT_STREQ(nameOf(dak::utdashlookup(nul, opt)), "-B");
  EXPECT_EQ(nul[0], '\0');
  EXPECT_EQ(std::string(nul + 3), "77");

  // A buffer below 22 bytes is refused without touching anything.
  char shortbuf[8] = "keep";
  char b1000[] = "-B1000";
  EXPECT_EQ(dak::utdashlookup(b1000, std::span<char>(shortbuf, sizeof shortbuf)), nullptr);
  EXPECT_STREQ(b1000, "-B1000");
  EXPECT_STREQ(shortbuf, "keep");
}

TEST(Utdashlookup, Utf8SessionNeverSplitsACharacter) {
  const dak::cpAttrib utf8 = dak::cpMakeUtf8();
  dak::cpSessionScope session(&utf8);
  std::array<char, dak::DASHOPT_BUFSIZE> opt{};
  // Byte 21 would cut the two-byte character at bytes 20-21 in two.
  std::string w = "-B" + std::string(18, '1') + "\xC3\xA9" + "z";
  std::vector<char> word(w.begin(), w.end());
  word.push_back('\0');
  ASSERT_STREQ(nameOf(dak::utdashlookup(word.data(), opt)), "-B");
  EXPECT_EQ(std::string(word.data()), "-" + std::string(18, '1') + "\xC3\xA9z");

  std::string miss = "-#" + std::string(18, '#') + "\xC3\xA9";
  std::vector<char> mw(miss.begin(), miss.end());
  mw.push_back('\0');
  EXPECT_EQ(dak::utdashlookup(mw.data(), opt), nullptr);
  EXPECT_EQ(std::string(mw.data()), miss);
}

}  // namespace
