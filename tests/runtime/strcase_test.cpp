// Tests of string comparison and case mapping: the Latin-1 tables and the
// comparison conventions against Python, and the Unicode case maps of UTF-8
// sessions (built from Python's case data) through the bounded copies.
#include "runtime/strcase.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/cpattrib.h"
#include "support/oracle.h"

namespace dak {
namespace {

// Latin-1 case folding as the tables define it: Python's one-character
// mapping where it stays in Latin-1, and 0xFF upper-cased to "Y".
const char* kPyLatin1 =
    "def up(b):\n"
    "    if b == 0xFF: return 0x59\n"
    "    u = chr(b).upper()\n"
    "    return ord(u) if len(u) == 1 and ord(u) < 256 else b\n"
    "def dn(b):\n"
    "    l = chr(b).lower()\n"
    "    return ord(l) if len(l) == 1 and ord(l) < 256 else b\n";

TEST(StrCase, Latin1TablesAgreeWithPython) {
  const std::string out = daktest::python(
      std::string(kPyLatin1) +
      "print(bytes(up(b) for b in range(256)).hex())\n"
      "print(bytes(dn(b) for b in range(256)).hex())\n");
  std::istringstream in(out);
  std::string up, dn;
  in >> up >> dn;
  auto hex = [](const std::array<uint8_t, 256>& t) {
    return daktest::hexOf(std::string(t.begin(), t.end()));
  };
  EXPECT_EQ(hex(ISOL1_uptable), up);
  EXPECT_EQ(hex(ISOL1_uptablelcl), up);
  EXPECT_EQ(hex(ISOL1_dntable), dn);
  EXPECT_EQ(GlobalUptable, ISOL1_uptable.data());
  EXPECT_EQ(dbut_GlobalUptable[0xE9], 0xC9);
  EXPECT_EQ(dbut_GlobalDntable[0xC9], 0xE9);
}

TEST(StrCase, ComparisonExamples) {
  EXPECT_EQ(stcomp("abc", "abd"), -1);
  EXPECT_EQ(stcomp("ab", "abc"), -1);
  EXPECT_EQ(stcomp("abc", "abc"), 0);
  EXPECT_EQ(stcomp("\xE9", "z"), 1);  // unsigned bytes
  EXPECT_EQ(stcomp("", ""), 0);
  EXPECT_EQ(stncmp("abcx", "abcy", 3), 0);
  EXPECT_EQ(stncmp("ab", "ab", 10), 0);  // stops after the equal NUL
  EXPECT_EQ(stncmp("abcx", "abcy", 4), -1);
  EXPECT_EQ(stncmp("a", "b", 0), 0);

  struct P {
    const char *a, *b;
    int pcmp;
  };
  const P pc[] = {{"ab", "AB", 0}, {"ab", "abc", 1}, {"abc", "ab", 3},
                  {"b", "A", 2},   {"", "", 0},      {"", "a", 1},
                  {"a", "", 3},    {"\xE9t\xE9", "\xC9T\xC9", 0}};
  for (const P& p : pc) {
    SCOPED_TRACE(std::string(p.a) + "|" + p.b);
    EXPECT_EQ(stpcmp(p.a, p.b), p.pcmp);
    EXPECT_EQ(sticmp(p.a, p.b), p.pcmp ? 1 : 0);
  }

  EXPECT_EQ(stbcmp("abc  ", "ABC"), 0);
  EXPECT_EQ(stbcmp("ABC", "abc  "), 0);
  EXPECT_EQ(stbcmp("abcd", "abc"), 1);
  EXPECT_EQ(stbcmp("abc", "abcd"), -1);
  EXPECT_EQ(stbcmp("abc x", "abc"), 1);
  EXPECT_EQ(stbcmp("abd", "abc  "), 1);

  EXPECT_EQ(rawbcmp("ab", 2, "abc", 3), -1);
  EXPECT_EQ(rawbcmp("", 0, "", 0), 0);
  EXPECT_EQ(rawbcmp("b", 1, "abc", 3), 1);
  EXPECT_EQ(dbut_rawbcmp("a\0c", 3, "a\0b", 3), 1);  // counted, NULs too

  EXPECT_EQ(uttrlcmp("ab   ", 5, "ab", 2, 0), 0);
  EXPECT_EQ(uttrlcmp("ab   ", 5, "AB ", 3, 0), 0);
  EXPECT_EQ(uttrlcmp("ab   ", 5, "AB ", 3, 1), 1);
  EXPECT_EQ(uttrlcmp("ab c", 4, "ab", 2, 1), 1);
  EXPECT_EQ(uttrlcmp("   ", 3, "", 0, 1), 0);

  EXPECT_EQ(dbut_stncmpc("abc", "ABD", 2), 0);
  EXPECT_EQ(dbut_stncmpc("abc", "ABD", 3), -1);
  EXPECT_EQ(stncmpc("abc", "ABD", 2), 0);
  EXPECT_EQ(stncmpc("abe", "ABD", 3), 1);
  EXPECT_EQ(stncmpc("ab", "ABC", 5), -1);
}

// Random strings over letters, blanks and Latin-1 letters: every comparison
// agrees with the same convention computed by Python.
TEST(StrCase, ComparisonsAgreeWithPythonOnRandomStrings) {
  std::mt19937 rng(77);
  const std::string alphabet = "aAbB \xE9\xC9\xFF" "Y\xDF\x7F";
  std::vector<std::pair<std::string, std::string>> pairs;
  std::ostringstream in;
  for (int i = 0; i < 400; ++i) {
    auto gen = [&] {
      std::string s;
      const int len = rng() % 5;
      for (int k = 0; k < len; ++k) s += alphabet[rng() % alphabet.size()];
      return s;
    };
    std::string a = gen(), b = gen();
    if (i % 4 == 0) b = a.substr(0, rng() % (a.size() + 1));  // prefixes
    if (i % 7 == 0) b = a + std::string(rng() % 3, ' ');       // blanks
    pairs.emplace_back(a, b);
    in << (daktest::hexOf(a).empty() ? "-" : daktest::hexOf(a)) << " "
       << (daktest::hexOf(b).empty() ? "-" : daktest::hexOf(b)) << "\n";
  }
  const std::string out = daktest::python(
      std::string(kPyLatin1) +
      "import sys\n"
      "def c(x, y): return (x > y) - (x < y)\n"
      "for line in sys.stdin.read().splitlines():\n"
      "    a, b = [bytes.fromhex('' if w == '-' else w) for w in line.split()]\n"
      "    A = bytes(up(x) for x in a); B = bytes(up(x) for x in b)\n"
      "    if A == B: p = 0\n"
      "    elif B.startswith(A): p = 1\n"
      "    elif A.startswith(B): p = 3\n"
      "    else: p = 1 if A < B else 2\n"
      "    i = 0\n"
      "    while i < len(A) and i < len(B) and A[i] == B[i]: i += 1\n"
      "    if i == len(A) and i == len(B): bl = 0\n"
      "    elif i == len(A): bl = 0 if set(B[i:]) <= {32} else -1\n"
      "    elif i == len(B): bl = 0 if set(A[i:]) <= {32} else 1\n"
      "    else: bl = c(A[i], B[i])\n"
      "    print(c(a, b), p, bl, c(A[:3], B[:3]))\n",
      in.str());
  std::istringstream res(out);
  for (const auto& [a, b] : pairs) {
    int cmp, pcmp, bcmp, ncmp;
    ASSERT_TRUE(res >> cmp >> pcmp >> bcmp >> ncmp);
    SCOPED_TRACE(daktest::hexOf(a) + " vs " + daktest::hexOf(b));
    EXPECT_EQ(stcomp(a.c_str(), b.c_str()), cmp);
    EXPECT_EQ(rawbcmp(a.data(), static_cast<int>(a.size()), b.data(),
                      static_cast<int>(b.size())),
              cmp);
    EXPECT_EQ(stpcmp(a.c_str(), b.c_str()), pcmp);
    EXPECT_EQ(sticmp(a.c_str(), b.c_str()), pcmp ? 1 : 0);
    EXPECT_EQ(stncmpc(a.c_str(), b.c_str(), 3), ncmp);
    EXPECT_EQ(dbut_stncmpc(a.c_str(), b.c_str(), 3), ncmp);
    EXPECT_EQ(stbcmp(a.c_str(), b.c_str()), bcmp);
  }
}

// The same conventions in a UTF-8 session, over characters of one to four
// bytes, some of which share their last two bytes (U+4E2D and U+5E2D,
// U+1F600 and U+2F600): a multibyte character is its whole unit, never its
// low 16 bits, so two different names never compare equal. Python compares
// the texts with ASCII letters upper-cased (the case maps are not in use).
TEST(StrCase, Utf8ComparisonsTakeWholeCharacters) {
  const cpAttrib utf8 = cpMakeUtf8();
  const cpSessionScope session(&utf8);
  const std::vector<std::string> alphabet = {
      "a", "A", "z", " ", "\xC3\xA9", "\xC3\x89", "\xE4\xB8\xAD", "\xE5\xB8\xAD",
      "\xF0\x9F\x98\x80", "\xF0\xAF\x98\x80"};
  std::mt19937 rng(78);
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"\xE4\xB8\xAD", "\xE5\xB8\xAD"}, {"x\xF0\x9F\x98\x80", "X\xF0\xAF\x98\x80"}};
  for (int i = 0; i < 400; ++i) {
    auto gen = [&] {
      std::string t;
      const int len = rng() % 5;
      for (int k = 0; k < len; ++k) t += alphabet[rng() % alphabet.size()];
      return t;
    };
    std::string a = gen(), b = gen();
    if (i % 4 == 0) b = a;  // equal but for the case of its letters
    for (char& c : b)
      if (i % 4 == 0 && c >= 'a' && c <= 'z' && rng() % 2) c = static_cast<char>(c - 0x20);
    if (i % 7 == 0) b = a + std::string(rng() % 3, ' ');
    pairs.emplace_back(a, b);
  }
  std::ostringstream in;
  for (const auto& [a, b] : pairs)
    in << (a.empty() ? "-" : daktest::hexOf(a)) << " " << (b.empty() ? "-" : daktest::hexOf(b)) << "\n";
  const std::string out = daktest::python(
      "import sys\n"
      "def c(x, y): return (x > y) - (x < y)\n"
      "for line in sys.stdin.read().splitlines():\n"
      "    a, b = [bytes.fromhex('' if w == '-' else w) for w in line.split()]\n"
      "    A, B = a.upper(), b.upper()\n"
      "    if A == B: p = 0\n"
      "    elif B.startswith(A): p = 1\n"
      "    elif A.startswith(B): p = 3\n"
      "    else: p = 1 if A.decode() < B.decode() else 2\n"
      "    i = 0\n"
      "    while i < len(A) and i < len(B) and A[i] == B[i]: i += 1\n"
      "    if i == len(A) and i == len(B): bl = 0\n"
      "    elif i == len(A): bl = 0 if set(B[i:]) <= {32} else -1\n"
      "    elif i == len(B): bl = 0 if set(A[i:]) <= {32} else 1\n"
      "    else: bl = c(A[i], B[i])\n"
      "    print(p, bl)\n",
      in.str());
  std::istringstream res(out);
  for (const auto& [a, b] : pairs) {
    int pcmp, bcmp;
    ASSERT_TRUE(res >> pcmp >> bcmp);
    SCOPED_TRACE(daktest::hexOf(a) + " vs " + daktest::hexOf(b));
    EXPECT_EQ(stpcmp(a.c_str(), b.c_str()), pcmp);
    EXPECT_EQ(sticmp(a.c_str(), b.c_str()), pcmp ? 1 : 0);
    EXPECT_EQ(stbcmp(a.c_str(), b.c_str()), bcmp);
  }
}

TEST(StrCase, CaseMappingSingleByte) {
  char s[] = "abc\xE9\xFF\xF7z1";
  EXPECT_EQ(caps(s), 8);
  EXPECT_STREQ(s, "ABC\xC9Y\xF7Z1");
  EXPECT_EQ(lc(s), 8);
  EXPECT_STREQ(s, "abc\xE9y\xF7z1");
  char d[32];
  EXPECT_EQ(capscop(d, "ab\xE0"), 3);
  EXPECT_STREQ(d, "AB\xC0");
  EXPECT_EQ(dbut_capscop(d, "x\xFF"), 2);
  EXPECT_STREQ(d, "XY");
  capscoplcl(d, "\xFF");
  EXPECT_STREQ(d, "Y");
  char e[] = "mIx\xE7";
  EXPECT_EQ(dbut_caps(e), 4);
  EXPECT_STREQ(e, "MIX\xC7");

  std::memset(d, 'X', sizeof d);
  EXPECT_EQ(capscopn(d, "abcdef", 3), 3);
  EXPECT_EQ(std::string(d, 5), std::string("ABC\0X", 5));
  EXPECT_EQ(capscopn(d, "ab", 0), 0);
  EXPECT_STREQ(d, "");
  EXPECT_EQ(lccopn(d, "ABCD", 2, nullptr, nullptr), 2);
  EXPECT_STREQ(d, "ab");
  EXPECT_EQ(utI18NCap(3), 1);
  EXPECT_EQ(utI18NCap(2), 0);
}

// In place and copying, a multibyte character is left whole, however many
// trailing bytes its lead byte gives (EUC-JP's 0x8F takes two), and the
// one-byte characters after it are mapped; a character cut by the
// terminator ends the text there.
TEST(StrCase, CaseMappingSkipsWholeMultibyteCharacters) {
  cpAttrib euc = cpMakeDbcs("EUC-JP", 0xA1, 0xFE, 0xA1, 0xFE);
  euc.leadByte[0x8E] = 1;
  euc.leadByte[0x8F] = 2;
  const cpSessionScope session(&euc);
  struct Case {
    const char* in;
    const char* up;
    const char* down;
  } cases[] = {
      {"\x8F\xB0\xA1" "ab", "\x8F\xB0\xA1" "AB", "\x8F\xB0\xA1" "ab"},
      {"\x8F\xB0\xA1" "AB", "\x8F\xB0\xA1" "AB", "\x8F\xB0\xA1" "ab"},
      {"x\xA4\xA2y\x8E\xB1z", "X\xA4\xA2Y\x8E\xB1Z", "x\xA4\xA2y\x8E\xB1z"},
      {"a\x8F\xB0", "A\x8F\xB0", "a\x8F\xB0"},
      {"a\x8F", "A\x8F", "a\x8F"},
  };
  for (const Case& c : cases) {
    char s[16];
    std::strcpy(s, c.in);
    EXPECT_EQ(caps(s), static_cast<int>(std::strlen(c.in))) << c.in;
    EXPECT_STREQ(s, c.up);
    EXPECT_EQ(lc(s), static_cast<int>(std::strlen(c.in))) << c.in;
    EXPECT_STREQ(s, c.down);
    char d[16];
    EXPECT_EQ(capscoplcl(d, c.in), static_cast<int>(std::strlen(c.in))) << c.in;
    EXPECT_STREQ(d, c.up);
    EXPECT_EQ(capscop(d, c.in), static_cast<int>(std::strlen(c.in))) << c.in;
    EXPECT_STREQ(d, c.up);
  }
}

// Case maps of a UTF-8 session, laid out from Python's case data: for every
// one- and two-byte character and the three-byte characters beginning
// 0xE1, 0xE2 and 0xEF whose one-character upper or lower form keeps the same
// shape (same length; same first byte for three bytes).
class Utf8CaseMaps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string out = daktest::python(R"PY(
def idx(b):
    v = int.from_bytes(b, 'big')
    if len(b) <= 2: return v
    low = v & 0xFFFF
    return {0xE1: low - 0x7F80, 0xE2: low - 0x3F80, 0xEF: low + 0x80}[b[0]]
def entry(b, m):
    if len(m) != 1: return 0
    t = m.encode()
    if len(b) == 3:
        return int.from_bytes(t[1:], 'big') if len(t) == 3 and t[0] == b[0] else 0
    return int.from_bytes(t, 'big') if len(t) <= 2 else 0
cps = list(range(0x800)) + [c for c in range(0x800, 0x10000)
      if chr(c).encode('utf-8', 'ignore')[:1] in (b'\xe1', b'\xe2', b'\xef')]
for c in cps:
    if 0xD800 <= c <= 0xDFFF: continue
    b = chr(c).encode()
    i = idx(b); page, pos = i >> 8, i & 0x7F
    half = 128 if page == 0 else 64
    u, l = entry(b, chr(c).upper()), entry(b, chr(c).lower())
    if u and u != int.from_bytes(b[1:] if len(b) == 3 else b, 'big'): print(page, pos, u)
    if l and l != int.from_bytes(b[1:] if len(b) == 3 else b, 'big'): print(page, pos + half, l)
)PY");
    std::istringstream in(out);
    int page, pos, val;
    while (in >> page >> pos >> val) {
      auto& p = pages_[page];
      if (p.empty()) p.assign(page == 0 ? 256 : 128, 0);
      p.at(pos) = static_cast<uint16_t>(val);
    }
  }
  static void TearDownTestSuite() { pages_.clear(); }

  void SetUp() override {
    ASSERT_GT(pages_.size(), 10u);
    ptrs_.fill(nullptr);
    for (auto& [n, p] : pages_) ptrs_[n] = p.data();
    saved_ = pGlobCaseMaps;
    pGlobCaseMaps = ptrs_.data();
    scope_ = std::make_unique<cpSessionScope>(&utf8_);
  }
  void TearDown() override {
    scope_.reset();
    pGlobCaseMaps = saved_;
  }

  // Python's whole-string mapping, for texts made of characters the case
  // maps can express.
  std::string pyMap(const std::string& s, const char* fn) {
    std::string out = daktest::python(
        std::string("import sys\nsys.stdout.write(bytes.fromhex(sys.stdin.read())"
                    ".decode().") + fn + "().encode().hex())\n",
        daktest::hexOf(s));
    return out;
  }

  cpAttrib utf8_ = cpMakeUtf8();
  static inline std::map<int, std::vector<uint16_t>> pages_;
  std::array<const uint16_t*, 256> ptrs_{};
  ucCaseMaps saved_ = nullptr;
  std::unique_ptr<cpSessionScope> scope_;
};

TEST_F(Utf8CaseMaps, CopiesMapWholeCharacters) {
  char d[64];
  EXPECT_EQ(capscopn(d, "\xC3\xA9", 10), 2);
  EXPECT_STREQ(d, "\xC3\x89");
  // U+3042 begins 0xE3: no entry, copied unchanged.
  EXPECT_EQ(capscopn(d, "\xE3\x81\x82", 10), 3);
  EXPECT_STREQ(d, "\xE3\x81\x82");
  // A character that does not fit is left out whole.
  EXPECT_EQ(capscopn(d, "\xC3\xA9", 1), 0);
  EXPECT_STREQ(d, "");
  EXPECT_EQ(capscopn(d, "a\xE1\xBA\xA1" "b", 3), 1);
  EXPECT_STREQ(d, "A");
  // A character cut by the terminator is not read past it.
  const char cut[] = {'a', '\xE1', '\xBA', '\0', 'x', '\0'};
  EXPECT_EQ(capscopn(d, cut, 10), 3);
  EXPECT_EQ(std::string(d, 3), "A\xE1\xBA");

  // Text made of characters whose case forms keep their shape: Greek,
  // Cyrillic, Latin Extended Additional (0xE1), letterlike and circled
  // letters (0xE2), fullwidth Latin (0xEF).
  const std::string text =
      "abZ \xC3\xA0\xC3\x9E \xCE\xB1\xCE\xA9 \xD0\xB6\xD0\xAF "
      "\xE1\xBA\xA1\xE1\xBB\xB9 \xE2\x93\x90\xE2\x92\xB7 \xEF\xBD\x81\xEF\xBC\xBA";
  const std::string up = pyMap(text, "upper"), dn = pyMap(text, "lower");
  ASSERT_EQ(capscopn(d, text.c_str(), 63), static_cast<int>(text.size()));
  EXPECT_EQ(daktest::hexOf(d), up);
  ASSERT_EQ(lccopn(d, text.c_str(), 63, nullptr, nullptr),
            static_cast<int>(text.size()));
  EXPECT_EQ(daktest::hexOf(d), dn);
  // An explicit single-byte record lower-cases bytes through the table.
  cpAttrib sb = cpMakeSingleByte("ISO8859-1");
  EXPECT_EQ(lccopn(d, "AB\xC3\x89", 10, &sb, nullptr), 4);
  EXPECT_STREQ(d, "ab\xE3\x89");
}

TEST_F(Utf8CaseMaps, ComparisonsUseUnits) {
  EXPECT_EQ(stncmpc("\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", 5), 0);
  EXPECT_EQ(stncmpc("\xE1\xBA\xA1", "\xE1\xBA\xA0", 3), 0);
  EXPECT_EQ(stncmpc("\xC3\xA9", "\xC3\xAA", 2), -1);
  // The byte limit cuts the unit, never reads past it.
  std::vector<char> a = {'a', '\xC3'}, b = {'A', '\xC3'};
  EXPECT_EQ(stncmpc(a.data(), b.data(), 2), 0);
  // stpcmp compares multibyte units as they are (no case maps).
  EXPECT_EQ(stpcmp("\xC3\xA9", "\xC3\x89"), 2);
  EXPECT_EQ(stpcmp("a\xC3\xA9", "A\xC3\xA9z"), 1);
  EXPECT_EQ(stbcmp("\xC3\xA9  ", "\xC3\xA9"), 0);
  // caps leaves multibyte characters alone, upper-cases ASCII.
  char s[] = "a\xC3\xA9z";
  caps(s);
  EXPECT_STREQ(s, "A\xC3\xA9Z");
  char t[16];
  capscop(t, "\xE3\x81\x82x");
  EXPECT_STREQ(t, "\xE3\x81\x82X");
}

TEST(StrCase, EngineFoldsWithTheProcessLocale) {
  const char* old = std::setlocale(LC_CTYPE, nullptr);
  std::string saved = old ? old : "C";
  std::setlocale(LC_CTYPE, "C");
  EXPECT_EQ(dbut_stpcmp("ab", "AB"), 0);
  EXPECT_EQ(dbut_stpcmp("ab", "abc"), 1);
  EXPECT_EQ(dbut_stpcmp("abc", "ab"), 3);
  EXPECT_EQ(dbut_stpcmp("b", "A"), 2);
  EXPECT_EQ(dbut_stpcmp("\xE9", "\xC9"), 2);  // C locale: no Latin-1 case
  EXPECT_EQ(dbut_sticmp("Ab", "aB"), 0);
  EXPECT_EQ(dbut_sticmp("Ab", "aC"), 1);
  EXPECT_EQ(dbut_stbcmp("abc  ", "ABC"), 0);
  EXPECT_EQ(dbut_stbcmp("abcd", "abc"), 1);
  EXPECT_EQ(dbut_stbcmp("abc", "abcd"), -1);
  std::setlocale(LC_CTYPE, saved.c_str());
}

}  // namespace
}  // namespace dak
