// Tests of pattern matching (wildcards, privilege patterns, SQL LIKE),
// keyword matching, substring search and replacement, and labels. Wildcard
// and LIKE matching are checked against Python's regular expressions over
// generated texts and patterns, in Latin-1 and UTF-8 sessions.
#include "runtime/pattern.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/cpattrib.h"
#include "runtime/cptest.h"
#include "runtime/forkrun.h"
#include "support/hang.h"
#include "support/oracle.h"

namespace dak {
// Its own namespace: the folder's test files are compiled as one unit.
namespace pattern_test {
namespace {

const cpAttrib kLatin1 = cpMakeSingleByte("ISO8859-1");
using cptest::kDbcs;
using cptest::kUtf8;

TEST(Pattern, WildcardExamples) {
  struct Case {
    const char* text;
    const char* pattern;
    int exact;
    int want;
  } cases[] = {
      {"abc", "a*", 0, 1},   {"abc", "*c", 0, 1},    {"abc", "a.c", 0, 1},
      {"ab", "a.c", 0, 0},   {"ABC", "abc", 0, 1},   {"ABC", "abc", 1, 0},
      {"a*c", "a\\*c", 1, 1}, {"", "*", 0, 1},       {"abc", "a\\*c", 1, 0},
      {"a.c", "a~.c", 1, 1}, {"abc", "a~.c", 1, 0},  {"", "", 0, 1},
      {"", ".", 0, 0},       {"abc", "**c", 0, 1},   {"abc", "a*b*c*", 0, 1},
      {"abc", "*d", 0, 0},   {"ab", "ab*", 0, 1},    {"abc", "ab", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " ~ " + c.pattern);
    EXPECT_EQ(ststar(c.text, c.pattern, c.exact), c.want);
    EXPECT_EQ(dbut_ststar(c.text, c.pattern, c.exact), c.want);
  }
  // "." is literal before the first "*" of ststaronly, a wildcard after it.
  EXPECT_EQ(ststaronly("abc", "a.c", 0), 0);
  EXPECT_EQ(ststaronly("a.c", "a.c", 0), 1);
  EXPECT_EQ(ststaronly("a.xyz", "a.*z", 0), 1);
  EXPECT_EQ(ststaronly("abxyz", "a.*z", 0), 0);
  EXPECT_EQ(ststaronly("a.bz", "a.*.z", 0), 1);
  EXPECT_EQ(ststaronly("A.C", "a.c", 0), 1);
}

TEST(Pattern, EngineCopyFoldsLatin1WhateverTheSession) {
  cpSessionScope scope(&kUtf8);
  // 0xE9 and 0xC9 are one byte each to the engine copy.
  EXPECT_EQ(dbut_ststar("\xE9t\xE9", "\xC9*", 0), 1);
  EXPECT_EQ(dbut_ststar("\xE9t\xE9", "\xC9*", 1), 0);
}

TEST(Pattern, MultibyteUnitsMatchWhole) {
  {
    cpSessionScope scope(&kUtf8);
    // "." and "*" step over whole characters; an escaped lead byte is a unit.
    EXPECT_EQ(ststar("\xE2\x82\xAC", ".", 0), 1);
    EXPECT_EQ(ststar("\xE2\x82\xAC", "..", 0), 0);
    EXPECT_EQ(ststar("x\xE2\x82\xACy", "x*y", 0), 1);
    EXPECT_EQ(ststar("\xE2\x82\xAC", "\\\xE2\x82\xAC", 1), 1);
    EXPECT_EQ(ststar("\xE2\x82\xAD", "\xE2\x82\xAC", 1), 0);
    EXPECT_EQ(stsqlstr("\xF0\x9F\x98\x80!", "_!", 0, 0), 1);
  }
  {
    cpSessionScope scope(&kDbcs);
    // 0x81 0x5C: its trail byte is a backslash, never an escape.
    EXPECT_EQ(ststar("\x81\x5C" "a", "\x81\x5C" "a", 1), 1);
    EXPECT_EQ(ststar("\x81\x5C" "a", ".a", 1), 1);
    EXPECT_EQ(ststar("\x81\x5C", "\x81\x5D", 1), 0);
  }
}

TEST(Pattern, PrivilegePatterns) {
  struct Case {
    const char* text;
    const char* pattern;
    int hash;
    int want;
  } cases[] = {
      {"ABC", "a*", 0, 1},  {"abc", "*", 0, 1},   {"", "*", 0, 1},
      {"abc", "*c", 0, 1},  {"", "a*", 0, 0},     {"a", "a*", 0, 1},
      {"a", "a**", 0, 0},   {"ab", "a**", 0, 1},  {"abc", "a.c", 0, 1},
      {"abc", "#abc", 1, 1}, {"#abc", "#abc", 0, 1}, {"abc", "#abc", 0, 0},
      {"xabc", "*#abc", 1, 1}, {"a#b", "a#b", 1, 1},
      // The rest after a star tried again further on.
      {"aXbaXbc", "*a.bc", 0, 1}, {"aXbaXbd", "*a.bc", 0, 0}, {"x#abc", "*#abc", 0, 1},
      {"xabc", "*#abc", 0, 0}, {"ab", "*b*", 0, 1}, {"ab", "*b**", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " ~ " + c.pattern);
    EXPECT_EQ(stprvstr(c.text, c.pattern, c.hash), c.want);
  }
  cpSessionScope scope(&kUtf8);
  EXPECT_EQ(stprvstr("\xE2\x82\xAC\xE2\x82\xACx", "*\xE2\x82\xACx", 0), 1);
  EXPECT_EQ(stprvstr("\xE2\x82\xACx", "*\xE2\x82\xAC.x", 0), 0);
  EXPECT_EQ(stprvstr("\xE2\x82\xAC" "a\xE2\x82\xAC" "b", "*\xE2\x82\xAC.", 0), 1);
}

TEST(Pattern, LikeExamplesAndEscapes) {
  EXPECT_EQ(stsqlstr("abc", "a%", 0, 0), 1);
  EXPECT_EQ(stsqlstr("abc", "_b_", 0, 0), 1);
  EXPECT_EQ(stsqlstr("a%", "a!%", '!', 0), 1);
  EXPECT_EQ(stsqlstr("ab", "a!%", '!', 0), 0);
  EXPECT_EQ(stsqlstr("a_", "a!_", '!', 0), 1);
  EXPECT_EQ(stsqlstr("a!", "a!!", '!', 0), 1);
  EXPECT_EQ(stsqlstr("ABC", "abc", 0, 1), 0);
  EXPECT_EQ(stsqlstr("ABC", "abc", 0, 0), 1);
  // A run of "%" matches the empty rest, as one "%" does.
  EXPECT_EQ(stsqlstr("a", "a%%", 0, 0), 1);
  EXPECT_EQ(stsqlstr("", "%%", 0, 0), 1);
  EXPECT_EQ(stsqlstr("", "%_", 0, 0), 0);
  // "%" is literal when it is the escape byte itself.
  EXPECT_EQ(stsqlstr("a%", "a%%", '%', 0), 1);
  EXPECT_EQ(stsqlstr("ab", "a%%", '%', 0), 0);
}

// A pattern of many "*" (or "%") each followed by a letter, against a text
// of that letter without the pattern's last one, fails at every split of
// the text among the stars: a matcher that tries each split again takes
// years. A match gives up once the rest after a star has been tried at
// every place, and a pattern of 100,000 stars runs in no deeper a stack.
// A child still matching at the hang bound is ended by the alarm.
TEST(Pattern, CraftedPatternsEndQuicklyAndShallow) {
  auto repeat = [](const std::string& unit, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += unit;
    return s;
  };
  const std::string text(64, 'a');
  const std::string stars = repeat("*a", 28) + "b";
  const std::string likes = repeat("%a", 28) + "b";
  const std::string longText(100000, 'a');
  const std::string longStars = repeat("*a", 100000);
  const std::string longLikes = repeat("%a", 100000);
  auto r = daktest::runForked([&] {
    cpSessionScope scope(&kLatin1);
    ::alarm(daktest::kHangMs / 1000);
    std::printf("star=%d%d%d%d\n", ststar(text.c_str(), stars.c_str(), 0),
                ststar(text.c_str(), stars.c_str(), 1), dbut_ststar(text.c_str(), stars.c_str(), 0),
                ststaronly(text.c_str(), stars.c_str(), 0));
    std::printf("prv=%d like=%d\n", stprvstr(text.c_str(), stars.c_str(), 0),
                stsqlstr(text.c_str(), likes.c_str(), 0, 0));
    std::printf("long=%d%d%d%d\n", ststar(longText.c_str(), longStars.c_str(), 0),
                dbut_ststar(longText.c_str(), longStars.c_str(), 1),
                stprvstr(longText.c_str(), longStars.c_str(), 0),
                stsqlstr(longText.c_str(), longLikes.c_str(), 0, 0));
    std::printf("short=%d\n", ststar(longText.c_str(), (longStars + "a").c_str(), 0));
  });
  ASSERT_EQ(r.signal, 0) << "SIGALRM is 14: ran out of time\n" << r.out;
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("star=0000\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("prv=0 like=0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("long=1111\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("short=0\n"), std::string::npos) << r.out;
}

TEST(Pattern, MisusedEscapeIsRefusedWithMessage5109) {
  auto r = daktest::runForked([] {
    std::printf("r1=%d\n", stsqlstr("ab", "a!b", '!', 0));
    // Reported even where the text fails to match before the escape.
    std::printf("r2=%d\n", stsqlstr("zz", "a!b", '!', 0));
    std::printf("r3=%d\n", stsqlstr("a", "a!", '!', 0));
  });
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("r1=-1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("r2=-1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("r3=-1"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.find("misused in the LIKE pattern a!b") != std::string::npos ||
              r.out.find("(5109)") != std::string::npos)
      << r.out;
}

// ---- property test against Python's re ------------------------------------

struct Generated {
  std::string text, pattern;
  int exact;
  char esc;
};

std::string pick(std::mt19937& rng, const std::vector<std::string>& from, int maxLen) {
  std::string s;
  const int n = static_cast<int>(rng() % (maxLen + 1));
  for (int i = 0; i < n; ++i) s += from[rng() % from.size()];
  return s;
}

// Runs ststar and stsqlstr over generated cases and compares with Python.
void propertyCheck(const char* encoding, const std::vector<std::string>& letters,
                   unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> starAlpha = letters;
  for (const char* w : {"*", "*", ".", "\\*", "~.", "\\a", "-"}) starAlpha.push_back(w);
  std::vector<std::string> likeAlpha = letters;
  for (const char* w : {"%", "%", "_", "!%", "!_", "!!", "-"}) likeAlpha.push_back(w);
  std::vector<std::string> textAlpha = letters;
  textAlpha.push_back("*");
  textAlpha.push_back("%");
  textAlpha.push_back("-");

  std::vector<Generated> cases;
  std::ostringstream in;
  auto hex = [](const std::string& s) { return s.empty() ? std::string("-") : daktest::hexOf(s); };
  for (int i = 0; i < 1500; ++i) {
    const int exact = static_cast<int>(rng() % 2);
    std::string text = pick(rng, textAlpha, 6);
    cases.push_back({text, pick(rng, starAlpha, 5), exact, 0});
    in << "S " << hex(text) << " " << hex(cases.back().pattern) << " " << exact << "\n";
    cases.push_back({text, pick(rng, likeAlpha, 5), exact, '!'});
    in << "L " << hex(text) << " " << hex(cases.back().pattern) << " " << exact << "\n";
  }
  const std::string script = std::string(
      "import sys, re\n"
      "enc = '") + encoding + "'\n"
      "def star(p):\n"
      "    out = []; i = 0\n"
      "    while i < len(p):\n"
      "        c = p[i]\n"
      "        if c == '*': out.append('.*')\n"
      "        elif c == '.': out.append('.')\n"
      "        elif c in '\\\\~' and i + 1 < len(p):\n"
      "            i += 1; out.append(re.escape(p[i]))\n"
      "        else: out.append(re.escape(c))\n"
      "        i += 1\n"
      "    return ''.join(out)\n"
      "def like(p):\n"
      "    out = []; i = 0\n"
      "    while i < len(p):\n"
      "        c = p[i]\n"
      "        if c == '!':\n"
      "            i += 1; out.append(re.escape(p[i]))\n"
      "        elif c == '%': out.append('.*')\n"
      "        elif c == '_': out.append('.')\n"
      "        else: out.append(re.escape(c))\n"
      "        i += 1\n"
      "    return ''.join(out)\n"
      "for line in sys.stdin:\n"
      "    kind, t, p, exact = line.split()\n"
      "    t = bytes.fromhex('' if t == '-' else t).decode(enc)\n"
      "    p = bytes.fromhex('' if p == '-' else p).decode(enc)\n"
      "    rx = star(p) if kind == 'S' else like(p)\n"
      "    flags = re.S | (0 if exact == '1' else re.I)\n"
      "    print(1 if re.fullmatch(rx, t, flags) else 0)\n";
  const std::string out = daktest::python(script, in.str());
  std::istringstream res(out);
  int mismatches = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Generated& g = cases[i];
    int want = -2;
    ASSERT_TRUE(res >> want) << "python answered " << i << " of " << cases.size();
    const int got = (i % 2 == 0) ? ststar(g.text.c_str(), g.pattern.c_str(), g.exact)
                                 : stsqlstr(g.text.c_str(), g.pattern.c_str(), g.esc, g.exact);
    if (got != want && ++mismatches <= 10)
      ADD_FAILURE() << (i % 2 == 0 ? "ststar" : "stsqlstr") << " text=" << daktest::hexOf(g.text)
                    << " pattern=" << g.pattern << " exact=" << g.exact << " got " << got
                    << " want " << want;
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(Pattern, WildcardAndLikeAgreeWithRegexLatin1) {
  cpSessionScope scope(&kLatin1);
  propertyCheck("latin-1", {"a", "A", "b", "\xE9", "\xC9"}, 11);
}

TEST(Pattern, WildcardAndLikeAgreeWithRegexUtf8) {
  cpSessionScope scope(&kUtf8);
  // Characters of one to four bytes; the non-ASCII ones have no case, so
  // case folding agrees without the session's Unicode case maps.
  propertyCheck("utf-8", {"a", "A", "b", "\xC2\xA2", "\xE2\x82\xAC", "\xE6\x97\xA5",
                          "\xF0\x9F\x98\x80"},
                23);
}

// ---- keywords and substrings ------------------------------------------------

TEST(Pattern, KeywordMatch) {
  EXPECT_EQ(stmatch("  Yes ", "yes"), 1);
  EXPECT_EQ(stmatch("\t\r\nYES\n", "yes"), 1);
  EXPECT_EQ(stmatch("yes no", "yes"), 0);
  EXPECT_EQ(stmatch("ye", "yes"), 0);
  EXPECT_EQ(stmatch("", ""), 1);
  EXPECT_EQ(dbut_stmatch(" \xC9T\xC9 ", "\xE9t\xE9"), 1);
}

TEST(Pattern, SubstringSearch) {
  EXPECT_EQ(stidx("abcabc", "bc", 1), 2);
  EXPECT_EQ(stridx("abcabc", "bc", 1), 5);
  EXPECT_EQ(stridx("aaa", "aa", 1), 2);
  EXPECT_EQ(stidx("abc", "", 1), 0);
  EXPECT_EQ(stidx("abc", "d", 1), 0);
  EXPECT_EQ(stidx("ABCabc", "bc", 1), 5);
  EXPECT_EQ(stidx("ABCabc", "bc", 0), 2);
  EXPECT_EQ(stidxlong("xxab", "ab", 0), 3);
  EXPECT_EQ(stridx("abcab", "abc", 1), 1);  // the text runs out in the last try
  {
    cpSessionScope scope(&kUtf8);
    // Positions count characters, not bytes.
    EXPECT_EQ(stidx("\xE2\x82\xAC" "ab\xE2\x82\xAC" "ab", "ab", 1), 2);
    EXPECT_EQ(stridx("\xE2\x82\xAC" "ab\xE2\x82\xAC" "ab", "ab", 1), 5);
    EXPECT_EQ(stidx("x\xE2\x82\xAC", "\xE2\x82\xAC", 1), 2);
  }
  char text[] = "Hello";
  char pat[] = "LL";
  EXPECT_EQ(dbut_stidx(text, pat, 0), 3);
  EXPECT_STREQ(text, "HELLO");
  EXPECT_STREQ(pat, "LL");
  char text2[] = "Hello";
  char pat2[] = "LL";
  EXPECT_EQ(dbut_stidx(text2, pat2, 1), 0);
  EXPECT_STREQ(text2, "Hello");
  char empty[] = "";
  EXPECT_EQ(dbut_stidx(text2, empty, 0), 0);
}

TEST(Pattern, ByteReplacementStepsOverDoubleByteCharacters) {
  char plain[] = "a-b-c";
  EXPECT_EQ(strsub(plain, '-', '+'), 2);
  EXPECT_STREQ(plain, "a+b+c");
  cpSessionScope scope(&kDbcs);
  // 0x5C is a possible trail byte: the one inside 0x81 0x5C stays.
  char dbcs[] = "\x81\x5C\x5C" "a\x5C";
  EXPECT_EQ(strsub(dbcs, '\x5C', '/'), 2);
  EXPECT_STREQ(dbcs, "\x81\x5C/a/");
}

TEST(Pattern, SubstringReplacement) {
  const char* dash[] = {"-", nullptr};
  const char* two[] = {"--", nullptr};
  char buf[16] = "a-b";
  char* end = strsubs(buf, buf + 3, dash, two, sizeof buf);
  EXPECT_STREQ(buf, "a--b");
  EXPECT_EQ(end, buf + 4);

  // List order decides; replacements are not searched again; bytes after
  // the range move with the text but are not replaced.
  const char* search[] = {"ab", "a", nullptr};
  const char* repl[] = {"X", "aa", nullptr};
  char buf2[32] = "abaca|a";
  end = strsubs(buf2, buf2 + 5, search, repl, sizeof buf2);
  EXPECT_STREQ(buf2, "Xaacaa|a");
  EXPECT_EQ(end, buf2 + 6);

  // Shrinking moves the end back.
  const char* s3[] = {"abc", nullptr};
  const char* r3[] = {"", nullptr};
  char buf3[16] = "xabcy";
  end = strsubs(buf3, buf3 + 5, s3, r3, sizeof buf3);
  EXPECT_STREQ(buf3, "xy");
  EXPECT_EQ(end, buf3 + 2);
}

TEST(Pattern, SubstringReplacementChecksItsRoom) {
  const char* dash[] = {"-", nullptr};
  const char* three[] = {"---", nullptr};
  // Guard bytes after a 7-byte buffer show nothing is written past it.
  char mem[10];
  std::memset(mem, 'G', sizeof mem);
  std::memcpy(mem, "a-b-", 5);
  EXPECT_EQ(strsubs(mem, mem + 4, dash, three, 7), nullptr);
  EXPECT_STREQ(mem, "a---b-");  // the first growth fitted exactly, the second did not
  for (size_t i = 7; i < sizeof mem; ++i) EXPECT_EQ(mem[i], 'G') << i;
}

TEST(Pattern, Labels) {
  EXPECT_EQ(labdepth("a!b"), 2);
  EXPECT_EQ(labdepth("a!!b"), 1);
  EXPECT_EQ(labdepth(""), 1);
  EXPECT_EQ(labdepth("a!"), 1);
  EXPECT_EQ(labdepth("a!!!b!c"), 3);
  const char* lab = "a!b";
  EXPECT_EQ(nthlab(lab, 2), lab + 2);
  EXPECT_EQ(nthlab(lab, 1), lab);
  EXPECT_EQ(nthlab(lab, 3), nullptr);
  EXPECT_EQ(nthlab("", 1), nullptr);
  EXPECT_EQ(nthlab("a!", 2), nullptr);
  char out[16] = {};
  EXPECT_EQ(labcopy(out, "x!!y!z", 1), 3);
  EXPECT_EQ(std::string(out, 3), "x!y");
  EXPECT_EQ(out[3], 0);  // nothing beyond the copied bytes, not even a NUL
  EXPECT_EQ(labcopy(out, "x!!y!z", 0), 6);
  EXPECT_EQ(std::string(out, 6), "x!!y!z");
  EXPECT_EQ(nlablen("x!!y!z", 1), 3);
  EXPECT_EQ(nlablen("x!!y!z", 0), 6);
  EXPECT_EQ(labwidth("ab!cdef!!g!h"), 6);
  EXPECT_EQ(labwidth(""), 0);
  {
    cpSessionScope scope(&kUtf8);
    // Display columns: a wide ideograph takes two.
    EXPECT_EQ(labwidth("\xE6\x97\xA5\xE6\x97\xA5!abc"), 4);
    EXPECT_EQ(labwidth("\xC3\xA9\xC3\xA9!a"), 2);
  }
}

}  // namespace
}  // namespace pattern_test
}  // namespace dak
