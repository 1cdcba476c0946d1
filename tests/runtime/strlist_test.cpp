// Tests of delimited lists, trims, decimal-text equality, delimiter pairs
// and descriptor moves; decimal equality is checked against Python's
// decimal module over generated texts.
#include "runtime/strlist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/cpattrib.h"
#include "runtime/cptest.h"
#include "support/oracle.h"

namespace dak {
// Its own namespace: the folder's test files are compiled as one unit.
namespace strlist_test {
namespace {

using cptest::kDbcs;
using cptest::kUtf8;
const char* kStrengths =
    "PRIMARY,SECONDARY,TERTIARY,QUATERNARY,IGNORE-SECONDARY";

TEST(StrList, LookupByWholeEntry) {
  struct Case {
    std::string key;
    const char* list;
    int exact;
    const char* sep;
    int want;
  };
  const Case cases[] = {
      {"secondary", kStrengths, 0, ",", 2},
      {"SECOND", kStrengths, 0, ",", 0},
      {"IGNORE-SECONDARY", kStrengths, 0, ",", 5},
      {"secondary", kStrengths, 1, ",", 0},
      {"SECONDARY", kStrengths, 1, ",", 2},
      {"primary", kStrengths, 0, ",", 1},
      {"PRIMARYX", kStrengths, 0, ",", 0},
      {"", "", 0, ",", 1},
      {"", ",a", 0, ",", 1},
      {"", "a,,b", 0, ",", 2},
      {"", "a,b,", 0, ",", 3},
      {"", "a,b", 0, ",", 0},
      {"b", "a;b", 0, ";", 2},
      {"a,b", "a,b", 0, "", 1},  // no separator: one entry
      {std::string("a\0", 2), "a,b", 1, ",", 0},  // a NUL inside the key
      {"\xE9t\xE9", "x,\xC9T\xC9", 0, ",", 2},    // Latin-1 folding
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " in " + c.list);
    EXPECT_EQ(utLkup(c.key.data(), static_cast<int>(c.key.size()), c.list,
                     c.exact, c.sep),
              c.want);
    if (c.sep[0] && c.key.find('\0') == std::string::npos) {
      EXPECT_EQ(flkup(c.key.c_str(), c.list, c.exact, c.sep[0]), c.want);
    }
  }
}

TEST(StrList, MultibyteSeparatorsAndEntries) {
  {
    cpSessionScope scope(&kUtf8);
    const char* list = "ab\xE2\x80\xA2" "cd\xE2\x80\xA2" "\xC3\xA9";
    const char* bullet = "\xE2\x80\xA2";
    EXPECT_EQ(utLkup("cd", 2, list, 1, bullet), 2);
    EXPECT_EQ(utLkup("\xC3\xA9", 2, list, 1, bullet), 3);
    char d[16];
    EXPECT_EQ(utFentry(d, 2, list, bullet), 2);
    EXPECT_STREQ(d, "cd");
    EXPECT_EQ(utFentry(d, 3, list, bullet), 2);
    EXPECT_STREQ(d, "\xC3\xA9");
    EXPECT_EQ(utFentry(d, 4, list, bullet), -1);
    EXPECT_EQ(utCountSep(bullet, list), 2);
    // The separator's last byte inside another character does not count.
    EXPECT_EQ(utCountSep("\xA2", "\xE2\x80\xA2\xC2\xA2"), 0);
    EXPECT_EQ(utCountSeps(",\xE2\x80\xA2", "a,b\xE2\x80\xA2" "c"), 2);
  }
  cpSessionScope scope(&kDbcs);
  // 0x5C ("\") is a trail byte of 0x81: only the second one separates.
  const char* list = "\x81\x5C" "a\\b";
  EXPECT_EQ(utLkup("b", 1, list, 1, "\\"), 2);
  char d[8];
  EXPECT_EQ(utFentry(d, 1, list, "\\"), 3);
  EXPECT_STREQ(d, "\x81\x5C" "a");
  EXPECT_EQ(fentry(d, 2, list, '\\'), 1);  // byte by byte
  EXPECT_STREQ(d, "a");
  EXPECT_EQ(utCountSep("\\", list), 1);
  EXPECT_EQ(utCountSeps("\\a", list), 2);
}

TEST(StrList, EntryCopies) {
  struct Case {
    int n;
    const char* list;
    int want;
    const char* entry;
  };
  const Case cases[] = {
      {2, "a,bc,d", 2, "bc"}, {4, "a,bc,d", -1, ""}, {0, "a,bc,d", -1, ""},
      {2, "a,,d", 0, ""},     {1, "", 0, ""},        {3, "a,b,", 0, ""},
      {-1, "a", -1, ""},      {1, "abc", 3, "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " n=" + std::to_string(c.n));
    char d[16];
    std::memset(d, 'X', sizeof d);
    EXPECT_EQ(fentry(d, c.n, c.list, ','), c.want);
    if (c.want >= 0) {
      EXPECT_STREQ(d, c.entry);
    }
    std::memset(d, 'X', sizeof d);
    EXPECT_EQ(utFentry(d, c.n, c.list, ","), c.want);
    if (c.want >= 0) {
      EXPECT_STREQ(d, c.entry);
    }
  }
  EXPECT_EQ(utCountSeps(",;", "a,b;c,d"), 3);
  EXPECT_EQ(utCountSeps("", "a,b"), 0);
  EXPECT_EQ(utCountSep(",", ""), 0);
}

TEST(StrList, Trims) {
  char b[] = "abc  ";
  char* e = utRightTrim(b, 5, " ", 0);
  EXPECT_EQ(e, b + 3);
  EXPECT_EQ(*e, '\0');
  char all[] = "xxx";
  EXPECT_EQ(utRightTrim(all, 3, "x", 0), all);
  EXPECT_STREQ(all, "");
  char c[] = "abXxX";
  EXPECT_EQ(utRightTrim(c, 5, "X", 1), c + 2);
  char d[] = "abXxX";
  EXPECT_EQ(utRightTrim(d, 5, "X", 0), d + 4);
  char f[] = "ab  cd";  // only the first len bytes are looked at
  EXPECT_EQ(utRightTrim(f, 4, " ", 0), f + 2);
  char g[] = "ab";
  EXPECT_EQ(utRightTrim(g, 0, " ", 0), g);

  EXPECT_STREQ(utLeftTrim("  ab ", " ", 0), "ab ");
  EXPECT_STREQ(utLeftTrim("xXab", "X", 1), "ab");
  EXPECT_STREQ(utLeftTrim("xXab", "X", 0), "xXab");
  EXPECT_STREQ(utLeftTrim("", " ", 0), "");
  EXPECT_STREQ(utLeftTrim("aaa", "a", 0), "");
  {
    cpSessionScope scope(&kUtf8);
    // "é" as a set member: the whole character, never its bytes.
    EXPECT_STREQ(utLeftTrim("\xC3\xA9\xC3\xA9" "a", "\xC3\xA9", 0), "a");
    EXPECT_STREQ(utLeftTrim("\xC3\xA8" "a", "\xC3\xA9", 0), "\xC3\xA8" "a");
    char h[] = "a\xC3\xA9\xC3\xA9";
    EXPECT_EQ(utRightTrim(h, 5, "\xC3\xA9", 0), h + 1);
    char i[] = "a\xC2\xA9";  // the set's last byte is not a character here
    EXPECT_EQ(utRightTrim(i, 3, "\xC3\xA9", 0), i + 3);
    // A long run of stray trail bytes: each counts as a character of its own.
    std::string run = "a" + std::string(12, '\x85');
    std::vector<char> r(run.begin(), run.end());
    r.push_back('\0');
    EXPECT_EQ(utRightTrim(r.data(), 13, "\x85", 1), r.data() + 1);
  }
  cpSessionScope scope(&kDbcs);
  char j[] = "a\x81\x41" "AA";  // "A" can be a trail byte
  EXPECT_EQ(utRightTrim(j, 5, "A", 0), j + 3);
  EXPECT_STREQ(j, "a\x81\x41");
}

TEST(StrList, DecimalEqualityExamples) {
  struct Case {
    std::string a, b;
    int want;
  };
  const Case cases[] = {
      {"007.50", "7.5", 0}, {"12", "12.", 0}, {"-12", "12", 1},
      {"+12", "12", 0},     {"10", "1", 1},   {"", "0", 1},
      {"12", "13", 1},      {"", "", 0},      {"0", "000", 0},
      {"-1.0", "-1", 0},    {"+1", "-1", 1},  {"1.05", "1.5", 1},
      {"0.0", "0", 0},      {".5", "0.50", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    // Exact-size buffers with the NUL: nothing past it may be read.
    std::vector<char> a(c.a.begin(), c.a.end()), b(c.b.begin(), c.b.end());
    a.push_back('\0');
    b.push_back('\0');
    EXPECT_EQ(utdeccmp(a.data(), static_cast<int>(a.size()), b.data(),
                       static_cast<int>(b.size())),
              c.want);
    EXPECT_EQ(utdeccmp(b.data(), static_cast<int>(b.size()), a.data(),
                       static_cast<int>(a.size())),
              c.want);
  }
  EXPECT_EQ(utdeccmp(nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(utdeccmp(nullptr, 0, "", 1), 1);
}

// Unsigned or "+"-signed decimal texts: equal exactly when Python's Decimal
// values are equal. ("-" differs from Python on purpose for -0, so negative
// texts are generated with a non-zero digit.)
TEST(StrList, DecimalEqualityAgreesWithPython) {
  std::mt19937 rng(31);
  auto gen = [&] {
    std::string s;
    const int r = rng() % 6;
    if (r == 0) s += '+';
    for (int k = rng() % 3; k > 0; --k) s += '0';
    for (int k = rng() % 3; k > 0; --k) s += static_cast<char>('0' + rng() % 3);
    if (rng() % 2) {
      s += '.';
      for (int k = rng() % 3; k > 0; --k) s += static_cast<char>('0' + rng() % 3);
    }
    if (s.empty() || s == "+" || s == "." || s == "+.") s += '1';
    return s;
  };
  std::vector<std::pair<std::string, std::string>> pairs;
  std::ostringstream in;
  for (int i = 0; i < 600; ++i) {
    std::string a = gen(), b = (i % 3 == 0) ? a + "0" : gen();
    if (i % 5 == 0 && a.find('.') == std::string::npos) b = a + ".";
    if (i % 7 == 0) {
      a = "-" + a.substr(a[0] == '+') + "1";
      b = "-" + b.substr(b[0] == '+') + "1";
    }
    pairs.emplace_back(a, b);
    in << a << " " << b << "\n";
  }
  const std::string out = daktest::python(
      "import sys\nfrom decimal import Decimal\n"
      "for line in sys.stdin.read().splitlines():\n"
      "    a, b = line.split()\n"
      "    print(0 if Decimal(a) == Decimal(b) else 1)\n",
      in.str());
  std::istringstream res(out);
  for (const auto& [a, b] : pairs) {
    int want;
    ASSERT_TRUE(res >> want);
    EXPECT_EQ(utdeccmp(a.c_str(), static_cast<int>(a.size()) + 1, b.c_str(),
                       static_cast<int>(b.size()) + 1),
              want)
        << a << " vs " << b;
  }
}

TEST(StrList, DelimiterPairs) {
  const std::array<std::pair<char, char>, 9> pairs = {{{'&', '@'},
                                                       {'(', '{'},
                                                       {')', '}'},
                                                       {'*', '^'},
                                                       {'\'', '`'},
                                                       {'<', '['},
                                                       {'%', '|'},
                                                       {'>', ']'},
                                                       {'?', '~'}}};
  for (const auto& [x, y] : pairs) {
    EXPECT_EQ(delimiter(x), y);
    EXPECT_EQ(delimiter(y), x);
  }
  EXPECT_EQ(delimiter('a'), '\0');
  EXPECT_EQ(delimiter('\0'), '\0');
}

TEST(StrList, DescriptorMoves) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  EXPECT_EQ(utdup2dll(p[0], p[0], nullptr), p[0]);
  // A target above every open descriptor: the copy lands on it.
  const int target = 200;
  const int moved = utmovfddll(p[1], target, nullptr);
  ASSERT_EQ(moved, target);
  EXPECT_EQ(fcntl(p[1], F_GETFD), -1);  // the original is closed
  ASSERT_EQ(write(moved, "x", 1), 1);
  char c = 0;
  ASSERT_EQ(read(p[0], &c, 1), 1);
  EXPECT_EQ(c, 'x');
  // A failed copy leaves the descriptor open.
  EXPECT_EQ(utmovfddll(-5, 201, nullptr), -1);
  // A failed copy (no descriptor that high) leaves the descriptor open and
  // the error in the context.
  globcntxt* gc = nullptr;
  EXPECT_EQ(utmovfddll(p[0], 1 << 30, gc), -1);
  EXPECT_NE(fcntl(p[0], F_GETFD), -1);
  close(p[0]);
  close(moved);
}

}  // namespace
}  // namespace strlist_test
}  // namespace dak
