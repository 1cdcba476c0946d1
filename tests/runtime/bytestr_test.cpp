// Tests of the byte-string primitives: copies, bounded copies that never
// leave half a character, padding, clearing, moves, searches and trims, in
// single-byte, UTF-8 and double-byte sessions. Inputs live in heap buffers
// of exact size so the sanitizer build catches any read past them.
#include "runtime/bytestr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/cpattrib.h"
#include "runtime/cptest.h"
#include "support/oracle.h"

namespace dak {
// Its own namespace: the folder's test files are compiled as one unit.
namespace bytestr_test {
namespace {

// A NUL-terminated copy of `s` in a heap block of exactly |s| + 1 bytes.
struct CStr {
  explicit CStr(const std::string& s) : v(s.begin(), s.end()) {
    v.push_back('\0');
    v.shrink_to_fit();
  }
  char* p() { return v.data(); }
  std::vector<char> v;
};

enum class Cp { Single, Utf8, Dbcs };

// Shift-JIS-like: lead bytes 0x81-0x9F, trail bytes 0x40-0xFC.
using cptest::kDbcs;
using cptest::kUtf8;

const cpAttrib* recOf(Cp cp) {
  switch (cp) {
    case Cp::Utf8: return &kUtf8;
    case Cp::Dbcs: return &kDbcs;
    default: return nullptr;
  }
}

constexpr char kCanary = 'X';

TEST(ByteStr, StncopCutsOnlyWholeCharacters) {
  struct Case {
    Cp cp;
    std::string src;
    int n;
    std::string want;
  };
  const std::string e3 = "\xE3\x81\x82";  // U+3042, three bytes
  const Case cases[] = {
      {Cp::Single, "abcdef", 3, "abc"},
      {Cp::Single, "abcdef", 0, ""},
      {Cp::Single, "ab", 10, "ab"},
      {Cp::Single, "", 4, ""},
      {Cp::Single, "ab" + e3, 4, "ab\xE3\x81"},  // bytes only
      {Cp::Utf8, "ab" + e3, 4, "ab"},
      {Cp::Utf8, "ab" + e3, 3, "ab"},
      {Cp::Utf8, "ab" + e3, 5, "ab" + e3},
      {Cp::Utf8, "ab\xC3\xA9", 3, "ab"},
      {Cp::Utf8, "\xF0\x9F\x98\x80z", 3, ""},
      {Cp::Utf8, "\xF0\x9F\x98\x80z", 4, "\xF0\x9F\x98\x80"},
      {Cp::Utf8, "a\x81\x81", 3, "a\x81\x81"},  // stray trail bytes kept
      {Cp::Dbcs, "a\x81\x41", 2, "a"},
      {Cp::Dbcs, "a\x81\x41", 3, "a\x81\x41"},
      {Cp::Dbcs, "\x81\x81\x81\x41", 3, "\x81\x81"},  // 81 at 2 is a lead
      {Cp::Dbcs, "\x81\x81\x81\x41", 2, "\x81\x81"},  // 81 at 1 is a trail
  };
  for (const Case& c : cases) {
    cpSessionScope scope(recOf(c.cp));
    CStr src(c.src);
    std::vector<char> dst(c.n + 8, kCanary);
    const int got = stncop(dst.data(), src.p(), c.n);
    SCOPED_TRACE(daktest::hexOf(c.src) + " n=" + std::to_string(c.n));
    EXPECT_EQ(got, static_cast<int>(c.want.size()));
    EXPECT_EQ(std::string(dst.data()), c.want);
    // Nothing beyond the copied bytes and one NUL is written.
    const size_t copied = std::min<size_t>(c.src.size(), c.n);
    for (size_t i = copied + 1; i < dst.size(); ++i) EXPECT_EQ(dst[i], kCanary);
  }
}

// Random UTF-8 text cut at every length: the kept prefix is the longest
// prefix of whole characters, as Python decodes it.
TEST(ByteStr, StncopUtf8AgreesWithPythonOnEveryCut) {
  cpSessionScope scope(&kUtf8);
  std::mt19937 rng(1234);
  const uint32_t pools[] = {0x41, 0x7A, 0xE9, 0x3B1, 0x3042, 0x20AC, 0xFF21,
                            0x1F600, 0x10348, 0x7FF, 0x800, 0xFFFD};
  std::vector<std::string> texts;
  std::ostringstream in;
  for (int t = 0; t < 60; ++t) {
    std::u32string u;
    const int len = rng() % 9;
    for (int i = 0; i < len; ++i) u += pools[rng() % std::size(pools)];
    std::string s;
    for (char32_t c : u) {
      if (c < 0x80) {
        s += static_cast<char>(c);
      } else if (c < 0x800) {
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
      } else if (c < 0x10000) {
        s += static_cast<char>(0xE0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
      } else {
        s += static_cast<char>(0xF0 | (c >> 18));
        s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    texts.push_back(s);
    in << daktest::hexOf(s) << "\n";
  }
  const std::string out = daktest::python(
      "import sys\n"
      "for line in sys.stdin.read().split('\\n')[:-1]:\n"
      "    b = bytes.fromhex(line)\n"
      "    print(' '.join(b[:n].decode('utf-8','ignore').encode().hex() or '-'"
      " for n in range(len(b)+2)))\n",
      in.str());
  std::istringstream lines(out);
  for (const std::string& s : texts) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    std::istringstream words(line);
    CStr src(s);
    for (int n = 0; n <= static_cast<int>(s.size()) + 1; ++n) {
      std::string want;
      ASSERT_TRUE(words >> want);
      if (want == "-") want.clear();
      std::vector<char> dst(n + 1);
      const int got = stncop(dst.data(), src.p(), n);
      EXPECT_EQ(daktest::hexOf(std::string(dst.data(), got)), want)
          << daktest::hexOf(s) << " n=" << n;
    }
  }
}

TEST(ByteStr, BoundedCopiesRepairTheCutDifferently) {
  cpSessionScope scope(&kUtf8);
  CStr src("ab\xE3\x81\x82");
  char d[16];
  // utdbncop: the cut character becomes the fill byte, or the end.
  std::memset(d, kCanary, sizeof d);
  EXPECT_EQ(utdbncop(d, src.p(), 4, ' '), 3);
  EXPECT_STREQ(d, "ab ");
  EXPECT_EQ(utdbncop(d, src.p(), 4, '\0'), 2);
  EXPECT_STREQ(d, "ab");
  EXPECT_EQ(utdbncop(d, src.p(), 5, ' '), 5);
  EXPECT_STREQ(d, "ab\xE3\x81\x82");
  EXPECT_EQ(utdbncop(d, src.p(), 9, ' '), 5);
  // Only a cut that n made is repaired: a source that itself ends inside a
  // character, one or more bytes short of n, is copied as it is.
  CStr cut("ab\xE3\x81");
  EXPECT_EQ(utdbncop(d, cut.p(), 5, ' '), 4);
  EXPECT_STREQ(d, "ab\xE3\x81");
  EXPECT_EQ(utdbncop(d, cut.p(), 6, ' '), 4);
  EXPECT_STREQ(d, "ab\xE3\x81");

  // stnmov: no NUL unless it ends a cut character.
  std::memset(d, kCanary, sizeof d);
  EXPECT_EQ(stnmov(d, src.p(), 4), d + 2);
  EXPECT_EQ(std::string(d, 5), std::string("ab\0\x81X", 5));
  std::memset(d, kCanary, sizeof d);
  EXPECT_EQ(stnmov(d, src.p(), 9), d + 5);
  EXPECT_EQ(d[5], kCanary);
  std::memset(d, kCanary, sizeof d);
  dbut_stnmov(d, src.p(), 4);
  EXPECT_EQ(std::string(d, 5), "ab\xE3\x81X");

  // stnpad: a cut character is padded over with blanks.
  std::memset(d, kCanary, sizeof d);
  EXPECT_EQ(stnpad(d, src.p(), 4), 4);
  EXPECT_EQ(std::string(d, 5), std::string("ab  \0", 5));
  EXPECT_EQ(d[5], kCanary);
  // dbut_stncop keeps the half character.
  EXPECT_EQ(dbut_stncop(d, src.p(), 4), 4);
  EXPECT_EQ(std::string(d), "ab\xE3\x81");
}

TEST(ByteStr, CopyMovePadAndChain) {
  char d[32];
  std::memset(d, kCanary, sizeof d);
  char* e = p_stcopy(d, "ab");
  EXPECT_EQ(e, d + 2);
  e = p_stcopy(e, "cd");
  EXPECT_STREQ(d, "abcd");
  EXPECT_EQ(term(d), d + 4);
  EXPECT_EQ(stlen(d), 4);
  EXPECT_EQ(stlen(""), 0);

  std::memset(d, kCanary, sizeof d);
  EXPECT_EQ(stmove(d, "xyz"), d + 3);
  EXPECT_EQ(d[3], kCanary);
  std::memset(d, kCanary, sizeof d);
  EXPECT_EQ(stemov(d, "xyz", d + 2), d + 2);
  EXPECT_EQ(std::string(d, 3), "xyX");

  std::memset(d, kCanary, sizeof d);
  EXPECT_EQ(stnpad(d, "ab", 5), 5);
  EXPECT_EQ(std::string(d, 6), std::string("ab   \0", 6));
  EXPECT_EQ(stnpad(d, "abcdefgh", 3), 3);
  EXPECT_STREQ(d, "abc");
  EXPECT_EQ(stnpad(d, "abc", 0), 0);
  EXPECT_STREQ(d, "");
}

TEST(ByteStr, OverlappingMoves) {
  char b[8] = "abc??";
  dbut_bufmov(b, b + 3, 2);
  EXPECT_STREQ(b, "ababc");
  char c[8] = "xxabc";
  dbut_bufmov(c + 2, c + 5, -2);
  EXPECT_STREQ(c, "abcbc");
  dbut_bufmov(c, c + 5, 0);
  EXPECT_STREQ(c, "abcbc");

  char m[12] = "0123456789";
  dbut_bufcopl(m + 2, m, 5);  // destination above: copied backward
  EXPECT_STREQ(m, "0101234789");
  dbut_bufcopl(m, m + 3, 4);  // destination below: copied forward
  EXPECT_STREQ(m, "1234234789");
  dbut_bufcopl(m, m, 4);
  dbut_bufcopl(m, m + 1, 0);
  EXPECT_STREQ(m, "1234234789");

  uint32_t w[6] = {1, 2, 3, 4, 5, 6};
  dbut_utblkcp(w + 1, w, 4);
  EXPECT_EQ(std::vector<uint32_t>(w, w + 6),
            (std::vector<uint32_t>{1, 1, 2, 3, 4, 6}));
}

// Every routine that clears or fills must touch exactly n bytes, whatever
// the alignment and on both sides of the 20-byte switch to word stores.
TEST(ByteStr, ClearAndFillTouchExactlyN) {
  alignas(16) char buf[96];
  for (int off = 0; off < 8; ++off) {
    for (int n = 0; n <= 45; ++n) {
      SCOPED_TRACE("off=" + std::to_string(off) + " n=" + std::to_string(n));
      auto check = [&](char v) {
        for (int i = 0; i < 96; ++i) {
          const bool in = i >= 8 + off && i < 8 + off + n;
          ASSERT_EQ(buf[i], in ? v : kCanary) << "at " << i;
        }
      };
      char* p = buf + 8 + off;
      std::memset(buf, kCanary, sizeof buf);
      stnclr(p, n);
      check('\0');
      std::memset(buf, kCanary, sizeof buf);
      dbut_stnclr(p, n);
      check('\0');
      std::memset(buf, kCanary, sizeof buf);
      dbut_stnclr64(p, static_cast<uint64_t>(n));
      check('\0');
      std::memset(buf, kCanary, sizeof buf);
      EXPECT_EQ(chrcop(p, '\xA7', n), p + n);
      check('\xA7');
      std::memset(buf, kCanary, sizeof buf);
      EXPECT_EQ(dbut_chrcop(p, '*', n), p + n);
      check('*');
    }
  }
  std::memset(buf, kCanary, sizeof buf);
  stnclr(buf, -4);
  chrcop(buf, 'a', -1);
  EXPECT_EQ(buf[0], kCanary);
}

TEST(ByteStr, BlankBuffer) {
  EXPECT_STREQ(utblnks(3), "   ");
  EXPECT_STREQ(utblnks(0), "");
  EXPECT_EQ(std::string(utblnks(1000)), std::string(512, ' '));
  EXPECT_EQ(std::string(utblnks(512)), std::string(512, ' '));
  EXPECT_STREQ(utblnks(-7), "");
  // Beyond 512 is the cap however large, never a wrapped 16-bit count.
  for (int n : {32768, 40000, 65536, 65536 + 3, 1 << 30})
    EXPECT_EQ(std::string(utblnks(n)), std::string(512, ' ')) << n;
  EXPECT_EQ(utblnks(3), utblnks(512) + 509);  // the tail of one buffer
  utblnks_free();
  EXPECT_STREQ(utblnks(2), "  ");
}

TEST(ByteStr, SearchesStepOverMultibyteCharacters) {
  struct Case {
    Cp cp;
    std::string s;
    char c;
    int n;      // for scann
    int pos;    // chidx / scan answer (1-based, 0 none)
    int posN;   // scann answer
  };
  const Case cases[] = {
      {Cp::Single, "abcab", 'c', 5, 3, 3},
      {Cp::Single, "abc", 'z', 3, 0, 0},
      {Cp::Single, "", 'a', 0, 0, 0},
      {Cp::Single, "\x81\x41\x41", 'A', 3, 2, 2},
      // 0x41 can be a trail byte: the first one belongs to the character.
      {Cp::Dbcs, "\x81\x41\x41", 'A', 3, 3, 3},
      {Cp::Dbcs, "\x81\x41\x41", 'A', 2, 3, 0},
      {Cp::Dbcs, "\x81\x81\x81", '\x81', 3, 0, 0},
      {Cp::Dbcs, "x\x81\x41", '\x81', 3, 0, 0},
      // 'b' is neither lead nor trail in UTF-8: compared everywhere.
      {Cp::Utf8, "\xC3\xA9" "b", 'b', 3, 3, 3},
      {Cp::Utf8, "\xC3\xA9\xA9", '\xA9', 3, 3, 3},
      {Cp::Utf8, "\xE3\x81\x82", '\x81', 3, 0, 0},
  };
  for (const Case& c : cases) {
    cpSessionScope scope(recOf(c.cp));
    CStr s(c.s);
    SCOPED_TRACE(daktest::hexOf(c.s));
    EXPECT_EQ(chidx(c.c, s.p()), c.pos);
    char* p = scan(s.p(), c.c);
    EXPECT_EQ(p ? p - s.p() + 1 : 0, c.pos);
    std::vector<char> raw(c.s.begin(), c.s.end());  // no NUL for scann
    p = scann(raw.data(), c.c, c.n);
    EXPECT_EQ(p ? p - raw.data() + 1 : 0, c.posN);
  }
  cpSessionScope scope(&kDbcs);
  CStr s("\x81\x41\x41");
  EXPECT_EQ(dbut_scan(s.p(), 'A'), s.p() + 1);
  EXPECT_EQ(dbut_scann(s.p(), 'A', 2), s.p() + 1);
  EXPECT_EQ(scan(s.p(), '\0'), s.p() + 3);
}

// A character cut by the terminator: the walk stops at the NUL and finds
// nothing that lies after it.
TEST(ByteStr, MultibyteWalksStopAtTheTerminator) {
  cpSessionScope scope(&kDbcs);
  const char buf[] = {'a', '\x81', '\0', 'A', 'A', '\0'};
  EXPECT_EQ(scan(buf, 'A'), nullptr);
  EXPECT_EQ(chidx('A', buf), 0);
  EXPECT_EQ(chsidx("A", buf), 0);
  EXPECT_EQ(utChIdx("A", buf), 0);
  char d[8];
  EXPECT_EQ(stncop(d, buf, 6), 1);  // the lone lead byte is dropped
  EXPECT_STREQ(d, "a");
}

TEST(ByteStr, SetAndCharacterPositions) {
  {
    cpSessionScope scope(&kDbcs);
    CStr s("\x81\x41" "A");
    EXPECT_EQ(chsidx("A", s.p()), 3);
    EXPECT_EQ(dbut_chsidx("A", s.p()), 2);
    EXPECT_EQ(chsidx("\x81", s.p()), 0);
    EXPECT_EQ(utChIdx("\x81\x41", s.p()), 1);
    EXPECT_EQ(utChIdx("A", s.p()), 3);
  }
  {
    cpSessionScope scope(&kUtf8);
    CStr s("a\xC3\xA9" "b\xC3\xA9");
    EXPECT_EQ(utChIdx("\xC3\xA9", s.p()), 2);
    EXPECT_EQ(utChIdx("b", s.p()), 4);
    EXPECT_EQ(utChIdx("\xA9", s.p()), 0);  // never inside a character
    EXPECT_EQ(utChIdx("\xC3\xA8", s.p()), 0);
  }
  CStr s("a\xC3\xA9");
  EXPECT_EQ(utChIdx("\xA9", s.p()), 3);  // single-byte: any byte
  EXPECT_EQ(utChIdx("", s.p()), 0);
  EXPECT_EQ(chsidx("xyz", "abc"), 0);
  EXPECT_EQ(chsidx("cb", "abc"), 2);
  EXPECT_EQ(chsidx("", "abc"), 0);
  EXPECT_EQ(occurns("ab", "abcabx"), 4);
  EXPECT_EQ(occurns("", "abc"), 0);
  EXPECT_EQ(chrcnt('a', "aaab"), 3);
  EXPECT_EQ(chrcnt('a', ""), 0);
  char d[16];
  char dot = '.';
  EXPECT_EQ(copy_n_count(d, ".a.b.", &dot), 2);  // the first byte not counted
  EXPECT_STREQ(d, ".a.b.");
  EXPECT_EQ(copy_n_count(d, "", &dot), 0);
  EXPECT_STREQ(d, "");
}

TEST(ByteStr, RunsForwardAndBackward) {
  CStr s("ab  ");
  EXPECT_EQ(chrrcm(s.p(), ' ', 4), s.p() + 1);
  CStr blanks("    ");
  const char* before = chrrcm(blanks.p(), ' ', 4);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(before) + 1,
            reinterpret_cast<uintptr_t>(blanks.p()));
  EXPECT_EQ(chrrcm(blanks.p(), ' ', 0), before);
  EXPECT_EQ(chrcmp(s.p(), 'a', 4), s.p() + 1);
  EXPECT_EQ(chrcmp(blanks.p(), ' ', 4), nullptr);
  EXPECT_EQ(chrcmp(blanks.p(), 'x', 0), nullptr);

  // A run of a possible trail byte after a lead byte: the lead byte's
  // character takes the run's first byte.
  cpSessionScope scope(&kDbcs);
  CStr t("\x81\x41\x41\x41");
  EXPECT_EQ(chrrcm(t.p(), 'A', 4), t.p() + 1);
  CStr u("\x81\x81\x41\x41");  // 81 81 is one character; 41 41 a run
  EXPECT_EQ(chrrcm(u.p(), 'A', 4), u.p() + 1);
  CStr v("x\x41\x41");
  EXPECT_EQ(chrrcm(v.p(), 'A', 3), v.p());
  CStr w("\x41\x41\x42");
  EXPECT_EQ(chrrcm(w.p(), 'A', 3), w.p() + 2);
  cpSessionScope single(nullptr);
  EXPECT_EQ(chrrcm(t.p(), 'A', 4), t.p());
}

TEST(ByteStr, BlanksAndWhitespace) {
  struct Case {
    std::string in, dblanked, dlblanked, trimmed;
    int len;
  };
  const Case cases[] = {
      {"ab  ", "ab", "ab  ", "ab", 2},
      {"    ", "", "", "", 0},
      {"", "", "", "", 0},
      {"  a b ", "  a b", "a b ", "a b", 5},
      {"\tab\t\n", "\tab\t\n", "\tab\t\n", "ab", 5},
      {"ab \t ", "ab \t", "ab \t ", "ab", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("[" + c.in + "]");
    CStr a(c.in);
    EXPECT_EQ(dblank(a.p()), c.len);
    EXPECT_EQ(std::string(a.p()), c.dblanked);
    CStr b(c.in);
    EXPECT_EQ(dbut_dblank(b.p()), c.len);
    CStr d(c.in);
    dlblank(d.p());
    EXPECT_EQ(std::string(d.p()), c.dlblanked);
    CStr e(c.in);
    dbut_dlblank(e.p());
    EXPECT_EQ(std::string(e.p()), c.dlblanked);
    CStr t(c.in);
    char* r = trim(t.p());
    EXPECT_EQ(std::string(r), c.trimmed);
    EXPECT_GE(r, t.p());
    EXPECT_EQ(isAllWhiteSpace(c.in.c_str()), c.trimmed.empty() ? 1 : 0);
  }
}

TEST(ByteStr, DigitTests) {
  struct Case {
    const char* s;
    int isNumeric, isnum;
  };
  const Case cases[] = {
      {"", 0, 0},     {"0123", 1, 1}, {"12a", 0, 0}, {"-1", 0, 0},
      {" 1", 0, 0},   {"9", 1, 1},    {"\xB2", 0, 0}, {"1.5", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(IsNumeric(c.s), c.isNumeric);
    EXPECT_EQ(isNum(c.s), c.isnum);
  }
  std::string longDigits(70000, '7');  // beyond 16 bits: all of it counts
  EXPECT_EQ(isNum(longDigits.c_str()), 1);
  longDigits[69999] = 'x';
  EXPECT_EQ(isNum(longDigits.c_str()), 0);
  EXPECT_EQ(dbut_stnIsNum("12x", 2), 1);
  EXPECT_EQ(dbut_stnIsNum("12x", 3), 0);
  EXPECT_EQ(dbut_stnIsNum("x", 0), 1);
  EXPECT_EQ(dbut_stnIsNum("x", -3), 1);
}

TEST(ByteStr, NoOpPlaceholders) {
  utVoidNoOp();
  EXPECT_EQ(utIntNoOp(), 0);
  EXPECT_EQ(utPointerNoOp(), nullptr);
}

}  // namespace
}  // namespace bytestr_test
}  // namespace dak
