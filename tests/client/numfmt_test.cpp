// The number-format characters: the first byte of each text, other than a
// blank, a digit or a sign (else 8903 naming it, or 17718 for an empty
// text), the two different (else 8904); a refused pair leaves the
// characters set before.
#include <gtest/gtest.h>

#include "client/numfmt.h"
#include "codepage/cptest.h"

namespace dak {
namespace {

TEST(NumChars, AcceptedAndRefused) {
  if (!pgc) {
    ASSERT_EQ(init_sysglb(&pgc, 1, 0), 0);
  }
  struct NumCase {
    const char* sep;
    const char* pt;
    int rc;
    int msg;     // 0: none
    char named;  // the character 8903 names (0: not checked)
  };
  const NumCase cases[] = {
      {".", ",", 1, 0, 0},       {"'", ".", 1, 0, 0},      {" ", ".", 0, 8903, ' '},
      {".", " ", 0, 8903, ' '},  {"0", ".", 0, 8903, '0'},  {",", "9", 0, 8903, '9'},
      {"+", ".", 0, 8903, '+'},  {",", "-", 0, 8903, '-'},
      // The first character of a longer text is the one taken: ",," is a
      // comma, not a refused one, and only a refused first character is named.
      {",,", ".", 1, 0, 0},      {",x", ";;", 1, 0, 0},    {",,", ",", 0, 8904, 0},
      {"0,", ".", 0, 8903, '0'}, {",", "-.", 0, 8903, '-'},
      {"\xc3\xa9", ".", 0, 8903, '\xc3'},  // the lead byte of a character of two
      {"", ".", 0, 17718, 0},    {nullptr, ".", 0, 17718, 0}, {",", "", 0, 17718, 0},
      {";", ";", 0, 8904, 0},    {"_", ":", 1, 0, 0},
  };
  for (const NumCase& c : cases) {
    ASSERT_EQ(fmSetNumChars("#", "@"), 1);  // a known pair before each case
    daktest::MsgCapture cap;
    EXPECT_EQ(fmSetNumChars(c.sep, c.pt), c.rc) << (c.sep ? c.sep : "null") << " " << c.pt;
    if (c.rc == 1) {
      EXPECT_EQ(fmNumSeparator(), c.sep[0]);
      EXPECT_EQ(fmNumPoint(), c.pt[0]);
      EXPECT_TRUE(cap.msgs.all.empty());
    } else {
      EXPECT_EQ(fmNumSeparator(), '#') << "a refused pair changes nothing";
      EXPECT_EQ(fmNumPoint(), '@');
      EXPECT_EQ(cap.msgs.numbers(), std::vector<int>{c.msg}) << (c.sep ? c.sep : "null") << " " << c.pt;
      // An empty text (-numsep 0) named character code 0 as the refused
      // character: it says that the text is empty.
      if (c.msg == 17718) {
        EXPECT_NE(cap.msgs.text(17718).find("is empty"), std::string::npos) << cap.msgs.text(17718);
      }
      if (c.named) {  // 8903 names the first refused character
        EXPECT_NE(cap.msgs.text(8903).find(std::string("character ") + c.named + " is"), std::string::npos)
            << cap.msgs.text(8903);
      }
    }
  }
  EXPECT_EQ(fmSetNumChars(",", "."), 1);
}

}  // namespace
}  // namespace dak
