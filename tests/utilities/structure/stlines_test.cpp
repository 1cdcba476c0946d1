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

// A line longer than the buffer comes back as its first `max` characters,
// marked cut, its rest no line of its own (it was read as a further line,
// so that what followed a cut became another line, or a comment); a
// comment of any length is a comment.
TEST(StLines, ALongLineIsMarkedCutAndItsRestIsNoLine) {
  struct Case {
    std::string bytes;
    int max;
    std::vector<std::string> texts;  // the lines returned
    std::vector<bool> cut;
    std::vector<int> lines;  // physical lines each consumed
  };
  const std::string line(300, 'x');
  const Case cases[] = {
      // 301 characters: the first 300, cut; the last is no line.
      {"d " + std::string(298, 'p') + "q\nb .\n", 300, {"d " + std::string(298, 'p'), "b ."},
       {true, false}, {1, 1}},
      // Exactly 300, with or without its line end, or followed by blanks
      // alone: a whole line.
      {line + "\nb .\n", 300, {line, "b ."}, {false, false}, {1, 1}},
      {line, 300, {line}, {false}, {1}},
      {line + std::string(400, ' ') + "\t\nb .\n", 300, {line, "b ."}, {false, false}, {1, 1}},
      // What lies past the cut, a "#" too, leaves the line cut.
      {line + "#2 f 64\nb .\n", 300, {line, "b ."}, {true, false}, {1, 1}},
      // A long comment, whatever its rest holds.
      {"#" + std::string(305, 'c') + "\nb .\n", 300, {"b ."}, {false}, {2}},
      {"# " + std::string(700, 'c') + " d . f 64\nb .\n", 300, {"b ."}, {false}, {2}},
      // Blanks longer than the buffer, then the line.
      {std::string(305, ' ') + "b .\n", 300, {"     b ."}, {false}, {1}},
      // A tiny buffer: the first four characters, cut.
      {"abcdefghij\nd\n", 4, {"abcd", "d"}, {true, false}, {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 12) + " / " + std::to_string(c.bytes.size()));
    Scratch s;
    s.write("f", c.bytes);
    mvStInput in;
    in.fd = ::open(s.path("f").c_str(), O_RDONLY);
    ASSERT_GE(in.fd, 0);
    std::vector<char> buf(static_cast<size_t>(c.max) + 1 + 16, '#');
    std::vector<std::string> texts;
    std::vector<bool> cut;
    std::vector<int> lines;
    for (int n; (n = mvLineGet(buf.data(), &in, c.max)) >= 0;) {
      texts.push_back(buf.data());
      cut.push_back(in.cut);
      lines.push_back(n);
    }
    // Nothing is written past the buffer's max + 1 bytes.
    for (size_t i = static_cast<size_t>(c.max) + 1; i < buf.size(); ++i) EXPECT_EQ(buf[i], '#');
    ::close(in.fd);
    EXPECT_EQ(texts, c.texts);
    EXPECT_EQ(cut, c.cut);
    EXPECT_EQ(lines, c.lines);
  }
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
