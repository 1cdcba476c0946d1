// The line getter: comments and blank lines skipped but counted, carriage
// returns and NUL bytes read as blanks, a last line without a newline, and
// lines longer than the buffer cut into pieces that are read on.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sttest.h"

using namespace sttest;

namespace {

struct Got {
  int lines;
  std::string text;
};

std::vector<Got> allLines(const std::string& bytes, int max = kMvStLineMax) {
  Scratch s;
  s.write("f", bytes);
  mvStInput in;
  in.fd = ::open(s.path("f").c_str(), O_RDONLY);
  std::vector<Got> out;
  std::vector<char> buf(static_cast<size_t>(max) + 1 + 16, '#');
  for (;;) {
    const int n = mvLineGet(buf.data(), &in, max);
    // Nothing is written past the buffer's max + 1 bytes.
    for (size_t i = static_cast<size_t>(max) + 1; i < buf.size(); ++i) EXPECT_EQ(buf[i], '#');
    if (n < 0) break;
    out.push_back({n, buf.data()});
  }
  ::close(in.fd);
  return out;
}

}  // namespace

TEST(StLines, CommentsBlanksAndLineEnds) {
  const std::vector<Got> got =
      allLines("# c\n\n  \t\n* s\n  : colon\nb .\r\n\r\nd\t.  f 64\r\n  d \"A\" .\n#\nt . f 64");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].lines, 6);
  EXPECT_EQ(got[0].text, "b . ");  // the carriage return is a blank
  EXPECT_EQ(got[1].lines, 2);      // the line of a lone carriage return is blank
  EXPECT_EQ(got[1].text, "d\t.  f 64 ");
  EXPECT_EQ(got[2].lines, 1);
  EXPECT_EQ(got[3].lines, 2);      // a comment, then a last line without newline
  EXPECT_EQ(got[3].text, "t . f 64");
  EXPECT_TRUE(allLines("").empty());
  EXPECT_TRUE(allLines("# only\n\n").empty());
}

TEST(StLines, LongLinesAreCutIntoPieces) {
  // 301 characters: 300, then the last one as a line of its own.
  std::string line(300, 'x');
  std::vector<Got> got = allLines("d " + std::string(298, 'p') + "q\nb .\n");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].text.size(), 300u);
  EXPECT_EQ(got[1].text, "q");
  EXPECT_EQ(got[1].lines, 1);
  EXPECT_EQ(got[2].text, "b .");
  // Exactly 300 characters: one line, the newline is not a further one.
  got = allLines(line + "\nb .\n");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].text, line);
  EXPECT_EQ(got[1].lines, 1);
  // A long comment: its rest is read as a line of its own.
  got = allLines("#" + std::string(305, 'c') + "\n");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, std::string(6, 'c'));
  EXPECT_EQ(got[0].lines, 2);
  // A tiny buffer: pieces of four characters.
  got = allLines("abcdefghij\n", 4);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].text, "ij");
}

TEST(StLines, NulBytesAreBlanks) {
  const std::string bytes("b\0.\n\0\0\nd .\n", 11);
  const std::vector<Got> got = allLines(bytes);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].text, "b .");
  EXPECT_EQ(got[1].text, "d .");
  EXPECT_EQ(got[1].lines, 2);
}
