// Keyword tables: the binary search with minimum abbreviations (its visiting
// order decides between rows), the code-to-name lookups, the fixed Latin-1
// case-insensitive comparison, and exact-case searches of the startup-option
// table. The dash-option lookup's tests are the driver's (dashkws_test).
#include "runtime/keyword.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "driver/options/dashkws.h"
#include "support/oracle.h"

namespace {

using dak::kwtbl;

// A case-insensitive table in Latin-1 upper-case order, shaped like a
// command-word table: "conv910" and "convchar" both accept "conv".
constexpr kwtbl kWords[] = {
    {"busy", 0, 4, 1},
    {"conv910", 0, 4, 2},
    {"convchar", 0, 4, 3},
    {"disableauditing", 0, 15, 4},
    {"disableB2", 0, 9, 5},
    {"holder", 0, 3, 6},
    {"yes", 0, 1, 7},
    {"\xE9t\xE9", 0, 2, 8},  // Latin-1 "ete" with acute accents
};

const char* nameOf(const kwtbl* row) { return row ? row->name : "(none)"; }

std::string rowsToLines(std::span<const kwtbl> table) {
  std::string s;
  for (const kwtbl& r : table) s += std::string(r.name) + "\n";
  return s;
}

TEST(KwStncmpc, AgreesWithLatin1UpperCaseOfPythonOnEveryBytePair) {
  // Python's upper() where it stays one Latin-1 character; 0xFF is the one
  // exception the table makes ("Y", since its capital is not Latin-1).
  std::string mapping = daktest::python(
      "import sys\n"
      "out=[]\n"
      "for c in range(256):\n"
      "    u=chr(c).upper()\n"
      "    v=ord(u) if len(u)==1 and ord(u)<256 else c\n"
      "    out.append(0x59 if c==0xFF else v)\n"
      "print(' '.join(map(str,out)))\n");
  std::istringstream in(mapping);
  std::array<int, 256> up{};
  for (int& v : up) ASSERT_TRUE(in >> v);
  for (int a = 1; a < 256; ++a) {
    for (int b = 1; b < 256; ++b) {
      const char x[2] = {static_cast<char>(a), 0};
      const char y[2] = {static_cast<char>(b), 0};
      const int want = up[a] == up[b] ? 0 : (up[a] > up[b] ? 1 : -1);
      ASSERT_EQ(dak::kwstncmpc(x, y, 1), want) << a << " vs " << b;
    }
  }
}

TEST(KwStncmpc, BoundsAndEnds) {
  struct Case {
    const char* a;
    const char* b;
    int n;
    int want;
  } cases[] = {
      {"abc", "ABD", 2, 0},    // only n bytes count
      {"abc", "ABD", 3, -1},
      {"abc", "abc", 99, 0},   // equal NULs end the comparison
      {"ab", "abc", 3, -1},    // a shorter string differs at its NUL
      {"abc", "ab", 3, 1},
      {"\xFF", "y", 1, 0},     // y-diaeresis folds to Y
      {"\xF7", "\xD7", 1, 1},  // the division sign is not a letter
      {"\x80", "z", 1, 1},     // unsigned: high bytes sort after ASCII
      {"", "", 5, 0},
      {"x", "y", 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dak::kwstncmpc(c.a, c.b, c.n), c.want) << c.a << " / " << c.b << " n=" << c.n;
  }
}

TEST(Lookupp, CaseInsensitiveTableAndVisitingOrder) {
  ASSERT_TRUE(dak::kwsorted(kWords, dak::KW_NOCASE));
  struct Case {
    const char* word;
    const char* want;  // row name, or null for no row
  } cases[] = {
      {"conv", "conv910"},   // both accept 4 bytes; the search meets conv910 first
      {"CONV", "conv910"},
      {"convc", "convchar"},
      {"CONV9", "conv910"},
      {"con", nullptr},      // below every minimum
      {"busy extra", "busy"},  // only the first word counts
      {"busy\tx", "busy"},
      {"disableb2", "disableB2"},
      {"DISABLEAUDITING", "disableauditing"},
      {"disableaudit", nullptr},
      {"hol", "holder"},
      {"ho", nullptr},
      {"holders", nullptr},  // longer than the name
      {"y", "yes"},
      {"\xC9T", "\xE9t\xE9"},  // Latin-1 capital E-acute folds like e-acute
      {"", nullptr},
      {" busy", nullptr},    // a leading blank makes an empty word
  };
  for (const Case& c : cases) {
    const kwtbl* row = dak::lookupp(c.word, kWords, dak::KW_NOCASE);
    EXPECT_STREQ(nameOf(row), c.want ? c.want : "(none)") << "word " << c.word;
    EXPECT_EQ(dak::utlookup(c.word, kWords), row ? row->code : 0);
  }
  // Exact case over the same rows: "CONV" no longer matches.
  EXPECT_EQ(dak::lookupp("CONV", kWords, dak::KW_EXACT), nullptr);
  EXPECT_STREQ(nameOf(dak::lookupp("conv", kWords, dak::KW_EXACT)), "conv910");
}

TEST(Lookupp, WordEndsAtNulAndIsNeverReadBeyondItsView) {
  // The view's end ends the word as a NUL would: the 'x' past it is not read.
  const char buf[] = {'-', 'B', 'p', 'x'};
  EXPECT_STREQ(nameOf(dak::lookupp(std::string_view(buf, 3), dak::dashkws, dak::KW_EXACT)), "-Bp");
  EXPECT_STREQ(nameOf(dak::lookupp(std::string_view("-B\0pmax", 7), dak::dashkws, dak::KW_EXACT)),
               "-B");
  // A word far longer than any name is compared, not copied or truncated.
  const std::string longword = "-Bpmax" + std::string(5000, 'x');
  EXPECT_EQ(dak::lookupp(longword, dak::dashkws, dak::KW_EXACT), nullptr);
  // Bytes outside ASCII compare unsigned and find nothing here.
  EXPECT_EQ(dak::lookupp("-\xFF\xFE", dak::dashkws, dak::KW_EXACT), nullptr);
  EXPECT_EQ(dak::lookupp("\xC3\xA9", kWords, dak::KW_NOCASE), nullptr);
}

TEST(Lookupp, EmptyTables) {
  const std::span<const kwtbl> none;
  EXPECT_EQ(dak::lookupp("busy", none, dak::KW_EXACT), nullptr);
  EXPECT_EQ(dak::utlookup("busy", none), 0);
  EXPECT_STREQ(dak::kword(1, none), "");
  EXPECT_STREQ(dak::kwordful(1, "b", none), "");
  EXPECT_TRUE(dak::kwsorted(none, dak::KW_EXACT));
}

TEST(Lookupp, StartupOptionExamplesWithExactCase) {
  struct Case {
    const char* word;
    const char* want;
  } cases[] = {
      {"-A", "-A"},
      {"-AS", "-AS"},
      {"-B", "-B"},
      {"-Bp", "-Bp"},
      {"-Bpmax", "-Bpmax"},
      {"-Bpm", nullptr},  // a prefix of -Bpmax below its minimum 6
      // The search visits -O before -OUTPUT, so a bare "-O" is the option -O.
      {"-O", "-O"},
      {"-OU", "-OUTPUT"},
      {"-cprcode", "-cprcodein"},
      {"-us", nullptr},   // -userid's minimum is 3, but the search never visits it
      {"-use", nullptr},
      {"-user", "-userid"},
      {"-useOsLoc", nullptr},
      {"-clientASKActivityTimeout", "-clientASKActivityTimeout"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(nameOf(dak::lookupp(c.word, dak::dashkws, dak::KW_EXACT)),
                 c.want ? c.want : "(none)")
        << "word " << c.word;
  }
  const kwtbl* out = dak::lookupp("-OUTPUT", dak::dashkws, dak::KW_EXACT);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->code, 258);
  EXPECT_NE(dak::lookupp("-O", dak::dashkws, dak::KW_EXACT)->code, 258);
}

TEST(Lookupp, AnAcceptedPrefixAlwaysBelongsToTheRowReturned) {
  // Over every prefix of every name: whatever row answers must accept it.
  for (const kwtbl& r : dak::dashkws) {
    const std::string name = r.name;
    for (size_t k = 1; k <= name.size(); ++k) {
      const std::string prefix = name.substr(0, k);
      const kwtbl* got = dak::lookupp(prefix, dak::dashkws, dak::KW_EXACT);
      if (got == nullptr) continue;
      ASSERT_EQ(std::strncmp(got->name, prefix.c_str(), k), 0) << prefix;
      ASSERT_LE(got->min_abbrev, k) << prefix << " found " << got->name;
    }
    if (r.min_abbrev > 1) {
      const std::string shorter = name.substr(0, r.min_abbrev - 1u);
      ASSERT_NE(dak::lookupp(shorter, dak::dashkws, dak::KW_EXACT), &r) << shorter;
    }
  }
}

TEST(Kword, NamesByCode) {
  EXPECT_STREQ(dak::kword(dak::opt_pf, dak::dashkws), "-PF");  // the lowest row of three
  EXPECT_STREQ(dak::kword(dak::opt_comma, dak::dashkws), "-,");
  EXPECT_STREQ(dak::kword(258, dak::dashkws), "-OUTPUT");
  EXPECT_STREQ(dak::kword(0x10000 + dak::opt_B, dak::dashkws), "-B");  // low 16 bits
  EXPECT_STREQ(dak::kword(0, dak::dashkws), "");
  EXPECT_STREQ(dak::kword(999, dak::dashkws), "");
  EXPECT_STREQ(dak::kword(6, kWords), "holder");
}

TEST(Kwordful, AbbreviationBackToFullName) {
  struct Case {
    int code;
    const char* word;
    const char* want;
  } cases[] = {
      {dak::opt_pf, "-p", "-pf"},         // the last of -PF, -pF, -pf
      {dak::opt_pf, "-PF", "-pf"},        // without regard to case
      {258, "-c", "-clientlog"},
      {258, "-o", "-OUTPUT"},
      {258, "-x", ""},
      {dak::opt_B, "-b trailing", "-B"},  // first word only; -B2 has its own code
      {dak::opt_B, "-B2", ""},
      {2, "Conv9", "conv910"},
      {3, "conv", "convchar"},            // no minimum-abbreviation test here
  };
  for (const Case& c : cases) {
    std::span<const kwtbl> table = dak::dashkws;
    if (c.code == 2 || c.code == 3) table = kWords;
    EXPECT_STREQ(dak::kwordful(c.code, c.word, table), c.want) << c.word;
  }
}

TEST(Kwsorted, RejectsTablesOutOfOrderOrMalformed) {
  const kwtbl swapped[] = {{"b", 0, 1, 1}, {"a", 0, 1, 2}};
  const kwtbl caseOnly[] = {{"B", 0, 1, 1}, {"a", 0, 1, 2}};  // bytes yes, upper case no
  const kwtbl dup[] = {{"a", 0, 1, 1}, {"A", 0, 1, 2}};
  const kwtbl badMin[] = {{"ab", 0, 3, 1}};
  const kwtbl zeroCode[] = {{"ab", 0, 1, 0}};
  EXPECT_FALSE(dak::kwsorted(swapped, dak::KW_EXACT));
  EXPECT_TRUE(dak::kwsorted(caseOnly, dak::KW_EXACT));
  EXPECT_FALSE(dak::kwsorted(caseOnly, dak::KW_NOCASE));
  EXPECT_FALSE(dak::kwsorted(dup, dak::KW_NOCASE));
  EXPECT_FALSE(dak::kwsorted(badMin, dak::KW_EXACT));
  EXPECT_FALSE(dak::kwsorted(zeroCode, dak::KW_EXACT));
}

TEST(KwTableOrder, SmallTableIsInLatin1UpperCaseOrderPerPython) {
  // Independent order: Python sorts the names by their Latin-1 upper-case
  // bytes (with y-diaeresis as Y, as the fixed table does).
  std::string sorted = daktest::python(
      "import sys\n"
      "names=sys.stdin.buffer.read().split(b'\\n')[:-1]\n"
      "def up(b):\n"
      "    return bytes(0x59 if c==0xFF else (c-32 if (97<=c<=122 or (0xE0<=c<=0xFE and c!=0xF7)) else c) for c in b)\n"
      "sys.stdout.buffer.write(b''.join(n+b'\\n' for n in sorted(names,key=up)))\n",
      rowsToLines(kWords));
  EXPECT_EQ(sorted, rowsToLines(kWords));
}

}  // namespace
