// Display lengths of formats: the character machine's counts (literals,
// format characters, repeat counts, the escape, a refused character
// ending the walk, an overflowing count), the logical and numeric rules,
// and the session code page's part (UTF-8 columns, double-byte trailing
// bytes never taken for format characters).
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "client/fmformat.h"
#include "runtime/cpattrib.h"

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

}  // namespace
}  // namespace dak
