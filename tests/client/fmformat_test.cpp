// Display lengths of formats: the character machine's counts (literals,
// format characters, repeat counts, the escape, a refused character
// ending the walk, an overflowing count), the logical and numeric rules,
// and the session code page's part (UTF-8 columns, double-byte trailing
// bytes never taken for format characters).
#include <gtest/gtest.h>

#include <climits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "client/fmformat.h"
#include "runtime/cpattrib.h"
#include "support/oracle.h"

namespace dak {
namespace {

struct Case {
  int32_t type;
  const char* format;
  int32_t length;
};

TEST(Fmlfmt, SingleByteSession) {
  const Case cases[] = {
      // Character formats: each literal and format character counts one, a
      // repeat count n counts n for the character before it.
      {1, "x(8)", 8},
      {1, "X(32)", 32},
      {1, "x(12)", 12},
      {1, "!(3)xx", 5},
      {1, "99/99/99", 8},
      {1, "(999) 999-9999", 14},  // parentheses after a literal are literal
      {1, "~(x", 2},              // the escape itself takes no room
      {1, "~~", 1},
      {1, "x(3)~(2)", 6},
      {1, "abc", 3},
      {1, "", 0},
      {1, "x((3)", 1},  // "(" inside a count: the walk ends
      {1, "x(3a)", 1},
      {1, "x(0)", 0},
      {1, "x(2147483648)", -1},  // an overflowing count: negative
      {1, "x(2147483648", -1},   // even before the count closes
      {1, "x(2147483647)", 2147483647},
      {1, "xx(2147483647)", -1},  // the total overflows, not the count
      {1, "~x(3)", 4},            // an escaped format character is literal: so is "(3)"
      {1, "x(3~)", 1},            // "~" inside a count ends the walk
      {1, "9(5)", 5},             // "9" is a format character: "(5)" repeats it
      {8, "x(16)", 16},          // raw, fixchar and internal texts alike
      {31, "x(10)", 10},
      {104, "n(4)", 4},
      {112, "a9", 2},
      // Logical: the longer of the two texts.
      {3, "yes/no", 3},
      {3, "true/false", 5},
      {3, "Oui/Non", 3},
      {3, "checked", 7},
      {3, "/", 0},
      // Numeric: "<" positions after the point (and a separator right
      // after a run of them) take no room.
      {4, "->,>>>,>>9", 10},
      {5, "->>,>>9.99", 10},
      {5, ">>9.99<<<", 6},
      {5, "9.<<,<<", 2},
      {5, "<<<9", 4},  // before the point they count
      {41, "->,>>>,>>9", 10},
      {14, "->>>>>>>>>9", 11},
      // Every other type: the format's bytes.
      {2, "99/99/9999", 10},
      {34, "99/99/9999 HH:MM:SS.SSS", 23},
      {7, ">>>>>>9", 7},
      {22, "x(8)", 4},
  };
  for (const Case& c : cases) EXPECT_EQ(fmlfmt(c.type, c.format), c.length) << c.type << " " << c.format;
  EXPECT_EQ(fmlfmt(1, nullptr), 0);
}

TEST(Fmlfmt, SessionCodePage) {
  // UTF-8: "é" is two bytes and one column; "語" three bytes and two columns.
  const cpAttrib utf8 = cpMakeUtf8();
  {
    cpSessionScope s(&utf8);
    const Case cases[] = {
        {1, "x(3)\xc3\xa9", 4},
        {1, "\xe8\xaa\x9e" "x", 3},
        {3, "s\xc3\xad/no", 2},
        {1, "x(8)", 8},
    };
    for (const Case& c : cases) EXPECT_EQ(fmlfmt(c.type, c.format), c.length) << c.format;
  }
  // Double-byte: the trailing byte "x" of 0x81 0x78 is text, so the "(5)"
  // after it is literal too; in a single-byte session it is a count.
  const cpAttrib dbcs = cpMakeDbcs("SJIS-TEST", 0x81, 0x9f, 0x40, 0xfc);
  {
    cpSessionScope s(&dbcs);
    EXPECT_EQ(fmlfmt(1, "\x81x(5)"), 5);
    EXPECT_EQ(fmlfmt(1, "\x81xx(5)"), 7);
    EXPECT_EQ(fmlfmt(1, "x(3\x81x)"), 1);  // a double-byte character inside a count ends the walk
  }
  EXPECT_EQ(fmlfmt(1, "\x81x(5)"), 6);
}

// UTF-8 formats, valid and not, against Python's decoder: it cuts each
// format into characters (a byte run that forms none becomes one
// replacement character, the longest start of a character one run) and
// unicodedata gives each its columns; each character then becomes that
// many plain letters, and the plain format's length in a single-byte
// session is the answer. The walk measures only what it walked, so a
// character after a count that ends the walk takes nothing off; bytes
// that form no character are one column, and the format character after
// them is still read as one.
TEST(Fmlfmt, Utf8FormatsAgreeWithPythonsDecoder) {
  const std::string out = daktest::python(R"py(
import unicodedata
cases = [b"x(3)\xc3\xa9", b"x(3\xc3\xa9", b"x(3\xe8\xaa\x9e\xe8\xaa\x9e", b"\xc3x(9)",
         b"\xe8\xaax(4)", b"\xe8x(4)", b"x(4)\xff", b"\x80\x80x(2)", b"\xed\xa0\x80x",
         b"\xf0\x80\x80x", b"\xc0\xafx(3)", b"x(3)\xe8\xaa", b"x(3)\xf0\x90\x80",
         b"~\xc3\xa9x(2)", b"e\xcc\x81x(3)", b"\xe3\x81\xb2!(2)", b"\xd0\x96(3)",
         b"x(3)\xe8\xaa\x9ex", b"x(2)\xc3", b"\xf4\x90\x80\x80x(2)", b"9(3\xc3)",
         b"\xe8\xaa\x9e\xe8\xaa\x9e~(x(2)", b"\xc3\xa9\xc3\xa9\xc3\xa9x(2147483646)"]
def width(ch):
    if ord(ch) < 0x80: return ch
    if unicodedata.combining(ch): return ""
    return "bb" if unicodedata.east_asian_width(ch) in "WF" else "b"
for c in cases:
    print(c.hex(), "".join(width(ch) for ch in c.decode("utf-8", "replace")))
)py");
  std::vector<std::pair<std::string, std::string>> cases;
  std::istringstream lines(out);
  for (std::string hex, plain; lines >> hex >> plain;) {
    std::string format;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) format.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    cases.emplace_back(format, plain);
  }
  ASSERT_EQ(cases.size(), 23u) << out;
  std::vector<int32_t> want;
  for (const auto& c : cases) want.push_back(fmlfmt(1, c.second.c_str()));  // single-byte session
  const cpAttrib utf8 = cpMakeUtf8();
  cpSessionScope s(&utf8);
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(fmlfmt(1, cases[i].first.c_str()), want[i]) << daktest::hexOf(cases[i].first) << " as " << cases[i].second;
}

}  // namespace
}  // namespace dak
