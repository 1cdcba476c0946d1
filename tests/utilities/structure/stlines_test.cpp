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

// A physical line may hold kMvStPhysicalLineMax characters, read in
// pieces; one more ends the input, said once as a line without an end,
// with the lines before it read. A device that never ends a line (zeros,
// read as blanks) was read for ever.
TEST(StLines, ALineWithoutAnEndEndsTheInput) {
  const size_t max = kMvStPhysicalLineMax;
  const struct {
    std::string bytes;
    size_t lines;       // content lines returned before the end
    bool overlong;
  } cases[] = {
      {"b .\n" + std::string(max, ' ') + "\nd .\n", 2, false},
      {"b .\n" + std::string(max, '\0') + "d .\n", 1, true},
      {"b .\n" + std::string(max + 1, ' ') + "\nd .\n", 1, true},
      {"b .\n" + std::string(max + 1, '\0'), 1, true},
      // Pieces of a content line count towards the whole line.
      {std::string(max - 1, ' ') + "b\nd .\n", 2, false},
      {std::string(max, ' ') + "b\nd .\n", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    Scratch s;
    s.write("f", c.bytes);
    mvStInput in;
    in.fd = ::open(s.path("f").c_str(), O_RDONLY);
    ASSERT_GE(in.fd, 0);
    char buf[kMvStLineMax + 1];
    size_t got = 0;
    while (mvLineGet(buf, &in, kMvStLineMax) >= 0) ++got;
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(in.overlong, c.overlong);
    EXPECT_EQ(in.err, 0);
    in.path = "f.st";
    daktest::useBuiltMessagesWithHistory();
    {
      daktest::Captured out;
      EXPECT_EQ(mvLineGetFailed(&in), c.overlong);
      const std::string said = out.take();
      EXPECT_EQ(numbersIn(said), c.overlong ? std::vector<int>{17781} : std::vector<int>{}) << said;
      if (c.overlong) {
        const std::string where = "Line " + std::to_string(c.bytes[0] == 'b' ? 2 : 1) + " of f.st ";
        EXPECT_NE(said.find(where), std::string::npos) << said;
      }
    }
    // Once ended, the input stays ended.
    EXPECT_EQ(mvLineGet(buf, &in, kMvStLineMax), -1);
    ::close(in.fd);
  }
  // The device itself.
  mvStInput in;
  in.fd = ::open("/dev/zero", O_RDONLY);
  ASSERT_GE(in.fd, 0);
  char buf[kMvStLineMax + 1];
  EXPECT_EQ(mvLineGet(buf, &in, kMvStLineMax), -1);
  EXPECT_TRUE(in.overlong);
  ::close(in.fd);
}

// The reader refuses such a file whatever the lines before it held.
TEST(StLines, TheReaderRefusesALineWithoutAnEnd) {
  Scratch s;
  const Read r = readSt(s, "b @\nd @\n" + std::string(kMvStPhysicalLineMax + 1, '\0'), MVRD_CREATE, 0);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.messages, std::vector<int>{17781}) << r.text;
}
