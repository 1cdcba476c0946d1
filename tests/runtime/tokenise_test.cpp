// Line tokeniser: words, quotes, escapes, comments, the word and length
// limits and the two failures, through both the library and engine entries.
#include "runtime/tokenise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using dak::TOKENS_OPEN;
using dak::TOKENS_TOO_MANY;

constexpr int kWhole = -1;  // length: the whole C string

struct Case {
  std::string text;
  int max;
  int want;  // result
  // What each slot set holds, read as a C string: the words, then for -1 the
  // extra word's start (the unread rest of the line).
  std::vector<std::string> slots;
  int length = kWhole;
};

using Parser = int (*)(char*, int, std::span<char*>, int);

int viaStparse(char* t, int l, std::span<char*> s, int m) {
  return dak::utstparse(t, l, s, m, 12345);  // the last argument is ignored
}
int viaDbutStparse(char* t, int l, std::span<char*> s, int m) {
  return dak::dbut_utstparse(t, l, s, m, -7);
}

const struct {
  const char* name;
  Parser fn;
} kParsers[] = {
    {"utstrparse", dak::utstrparse},
    {"utstparse", viaStparse},
    {"dbut_utstrparse", dak::dbut_utstrparse},
    {"dbut_utstparse", viaDbutStparse},
};

// One run over a copy of c.text held in exactly its bytes plus the NUL, with
// exactly max + 1 slots, so the sanitizers see any access beyond either.
void runCase(const Case& c) {
  for (const auto& p : kParsers) {
    SCOPED_TRACE(std::string(p.name) + " on [" + c.text + "] max " + std::to_string(c.max));
    std::vector<char> buf(c.text.begin(), c.text.end());
    buf.push_back('\0');
    char marker = 0;  // slots never set keep its address
    std::vector<char*> tokens(static_cast<size_t>(std::max(c.max, 0)) + 1, &marker);
    const int length = c.length == kWhole ? static_cast<int>(c.text.size()) : c.length;
    const int got = p.fn(buf.data(), length, tokens, c.max);
    ASSERT_EQ(got, c.want);
    if (got >= 0) {
      ASSERT_EQ(c.slots.size(), static_cast<size_t>(got));
    }
    ASSERT_LE(c.slots.size(), tokens.size());
    for (size_t k = 0; k < c.slots.size(); ++k) {
      ASSERT_TRUE(tokens[k] >= buf.data() && tokens[k] < buf.data() + buf.size())
          << "slot " << k;
      EXPECT_EQ(std::string(tokens[k]), c.slots[k]) << "slot " << k;
      if (k > 0) {
        EXPECT_LT(tokens[k - 1], tokens[k]) << "slots in line order";
      }
    }
    if (c.slots.size() < tokens.size()) {
      // A null after the words of a success; nothing after those of a failure.
      EXPECT_EQ(tokens[c.slots.size()], got >= 0 ? nullptr : &marker);
    }
  }
}

TEST(Utstparse, WordsQuotesAndComments) {
  const Case cases[] = {
      {"a \"b c\" d", 8, 3, {"a", "b c", "d"}},
      {"ab\"cd\"ef", 8, 3, {"ab", "cd", "ef"}},  // quotes always split
      {"x \\101 # note", 8, 2, {"x", "A"}},
      {"# whole line", 8, 0, {}},
      {"   # after blanks", 8, 0, {}},
      {"", 8, 0, {}},
      {" \t\r\n ", 8, 0, {}},
      {"\ta\tb\r\nc\n", 8, 3, {"a", "b", "c"}},
      {"a\vb\fc", 8, 1, {"a\vb\fc"}},  // only blank, tab, CR and LF separate
      {"abc#def", 8, 1, {"abc"}},
      {"\"\"", 8, 1, {""}},  // an empty pair is an empty word
      {"a \"\" b ''", 8, 4, {"a", "", "b", ""}},
      {"'it\"s' \"it's\"", 8, 2, {"it\"s", "it's"}},  // the other quote is a byte
      {"\"a # b\" c", 8, 2, {"a # b", "c"}},          // no comment inside quotes
      {"\"  x\t\r\n\"", 8, 1, {"  x\t\r\n"}},          // whitespace kept inside
      {"\"a\"\"b\"", 8, 2, {"a", "b"}},
      {"\"a\"b", 8, 2, {"a", "b"}},
      {"-pf \"my file.pf\" -db x", 8, 4, {"-pf", "my file.pf", "-db", "x"}},
  };
  for (const Case& c : cases) runCase(c);
}

TEST(Utstparse, Escapes) {
  const Case cases[] = {
      {"\\n\\r\\t\\b\\f\\E\\#", 8, 1, {"\n\r\t\b\f\x1B#"}},
      {"~n~E~#x", 8, 1, {"\n\x1B#x"}},  // the tilde escapes as well
      {"\\e\\q\\N", 8, 1, {"eqN"}},     // others stand for themselves
      {"\\\\ ~~ \\~ ~\\", 8, 4, {"\\", "~", "~", "\\"}},
      {"\\\"a b\\\"", 8, 2, {"\"a", "b\""}},  // escaped quotes neither open nor close
      {"\\'x", 8, 1, {"'x"}},
      {"a\\#b #c", 8, 1, {"a#b"}},
      {"\"q\\\"q\" '\\n'", 8, 2, {"q\"q", "\n"}},  // escapes inside quotes too
      // Octal: exactly three digits, low 8 bits; 8 and 9 add their value.
      {"\\101\\102~103", 8, 1, {"ABC"}},
      {"\\0412", 8, 1, {"!2"}},
      {"\\777", 8, 1, {"\xFF"}},
      {"\\400x", 8, 1, {""}},        // 256 & 0xFF is 0: a NUL cuts the C string
      {"\\999", 8, 1, {"\x91"}},     // 9*64 + 9*8 + 9 = 657 -> 0x91
      {"\\181", 8, 1, {"\x81"}},     // 1*64 + 8*8 + 1
      {"\\1x\\12y", 8, 1, {"xy"}},  // a non-digit after one or two digits
      {"\\1#", 8, 1, {"#"}},         // ... is written as itself, even "#"
      {"\\1\"z", 8, 1, {"\"z"}},     // ... or a quote
      {"\\12\\101", 8, 1, {"\\101"}},  // ... or an escape character
      // Whitespace is not protected; the escape waits for the next byte.
      {"a\\ n", 8, 2, {"a", "\n"}},
      {"\\ b", 8, 2, {"", "\b"}},
      {"\"a\\ n\"", 8, 1, {"a \n"}},  // inside quotes the blank is kept
      // A blank ends the word of a half-made octal escape, which then takes
      // the "#" as its non-digit.
      {"x \\12 #", 8, 3, {"x", "", "#"}},
  };
  for (const Case& c : cases) runCase(c);
}

TEST(Utstparse, OctalNulStaysInTheWord) {
  char text[] = "a\\000b c";
  char* tokens[4];
  ASSERT_EQ(dak::utstrparse(text, static_cast<int>(std::strlen(text)), tokens, 3), 2);
  EXPECT_STREQ(tokens[0], "a");
  EXPECT_EQ(std::memcmp(tokens[0], "a\0b\0", 4), 0);
  EXPECT_STREQ(tokens[1], "c");
}

TEST(Utstparse, FailuresAndLimits) {
  const Case cases[] = {
      {"\"never closed", 8, TOKENS_OPEN, {"never closed"}},
      {"a 'b c", 8, TOKENS_OPEN, {"a", "b c"}},
      {"'a\"", 8, TOKENS_OPEN, {"a\""}},
      {"abc\\", 8, TOKENS_OPEN, {"abc\\"}},  // the open word has no NUL yet
      {"abc~ ", 8, TOKENS_OPEN, {"abc"}},
      {"x \\1", 8, TOKENS_OPEN, {"x", "\\1"}},  // an octal escape short of digits
      {"\"a\\\"", 8, TOKENS_OPEN, {"a\"\""}},  // the closing quote is escaped
      // Too many words: the extra word's start in tokens[max], the line
      // from there as it was.
      {"a b c", 2, TOKENS_TOO_MANY, {"a", "b", "c"}},
      {"a b c d", 2, TOKENS_TOO_MANY, {"a", "b", "c d"}},
      {"a b", 2, 2, {"a", "b"}},  // exactly max is fine
      {"a b  # c d", 2, 2, {"a", "b"}},
      {"ab\"cd\" e", 1, TOKENS_TOO_MANY, {"ab", "cd\" e"}},
      {"ab 'cd' e", 1, TOKENS_TOO_MANY, {"ab", "cd' e"}},
      {"\\101 b", 1, TOKENS_TOO_MANY, {"A", "b"}},
      {"a", 0, TOKENS_TOO_MANY, {"a"}},
      {"   ", 0, 0, {}},
      {"# x", 0, 0, {}},
      {"a", -5, TOKENS_TOO_MANY, {"a"}},  // a negative maximum counts as 0
      // Too many words is found before an open quote further on.
      {"a b \"c", 1, TOKENS_TOO_MANY, {"a", "b \"c"}},
  };
  for (const Case& c : cases) runCase(c);
}

TEST(Utstparse, LengthBoundsTheRead) {
  using namespace std::string_literals;
  const Case cases[] = {
      {"abc def", 8, 1, {"abc"}, 3},
      {"abc def", 8, 2, {"abc", "d"}, 5},
      {"ab\0cd"s, 8, 1, {"ab"}, 5},  // a NUL ends the line
      {"\0ab"s, 8, 0, {}, 3},
      {"abc", 8, 0, {}, 0},
      {"abc", 8, 0, {}, -3},
      // The closing quote lies beyond: open, and nothing past length touched.
      {"\"ab\" c", 8, TOKENS_OPEN, {"ab\" c"}, 3},
  };
  for (const Case& c : cases) runCase(c);
}

TEST(Utstparse, WritesNothingAheadOfTheReaderOrPastTheLine) {
  // Each word stays at its own place; bytes past length + 1 never change,
  // and text[length] only ever receives the last word's NUL.
  struct Layout {
    const char* line;
    int length;
    std::vector<int> offsets;  // where each word starts in the line
  } cases[] = {
      {"a   \"b c\"  d", 12, {0, 5, 11}},
      {"\\101bc  'x'", 11, {0, 9}},
      {"ab\"cd\"ef", 8, {0, 3, 6}},
      {"word", 4, {0}},
      {"word  tail", 4, {0}},
      {"one two", 5, {0, 4}},
  };
  for (const Layout& c : cases) {
    const std::string line = c.line;
    std::vector<char> buf(line.begin(), line.end());
    buf.resize(line.size() + 8, 'Z');  // no NUL anywhere: the length decides
    const std::vector<char> before = buf;
    char* tokens[8];
    const int n = dak::utstrparse(buf.data(), c.length, tokens, 7);
    ASSERT_EQ(n, static_cast<int>(c.offsets.size())) << c.line;
    for (int k = 0; k < n; ++k) EXPECT_EQ(tokens[k] - buf.data(), c.offsets[static_cast<size_t>(k)]) << c.line;
    const auto len = static_cast<size_t>(c.length);
    EXPECT_TRUE(buf[len] == before[len] || buf[len] == '\0') << c.line;
    EXPECT_TRUE(std::equal(buf.begin() + static_cast<std::ptrdiff_t>(len) + 1, buf.end(),
                           before.begin() + static_cast<std::ptrdiff_t>(len) + 1))
        << c.line;
  }
}

TEST(Utstparse, SlotsBeyondTheSpanAreNeverWritten) {
  // max_tokens larger than the slots given: the span decides, and the null
  // slot still fits.
  char text[] = "a b c";
  char* tokens[3] = {};
  EXPECT_EQ(dak::utstrparse(text, 5, std::span<char*>(tokens, 2), 100), TOKENS_TOO_MANY);
  EXPECT_STREQ(tokens[0], "a");
  EXPECT_STREQ(tokens[1], "b c");
  EXPECT_EQ(tokens[2], nullptr);

  char text2[] = "a b";
  char* tokens2[3] = {};
  EXPECT_EQ(dak::utstrparse(text2, 3, std::span<char*>(tokens2, 3), 100), 2);
  EXPECT_EQ(tokens2[2], nullptr);

  char text3[] = "a";
  EXPECT_EQ(dak::utstrparse(text3, 1, std::span<char*>(), 5), TOKENS_TOO_MANY);
  EXPECT_STREQ(text3, "a");
}

// A word an escape shortened leaves no byte of its text behind its NUL: a
// caller that wipes a secret word up to its NUL wipes all of it. Every byte
// between a word's NUL and the next word's start (or the end read) is 0 or
// the separator that was there, never one of the word's own.
TEST(Utstparse, NoTailOfAShortenedWordStaysBehindItsNul) {
  struct Tail {
    const char* line;
    std::vector<std::string> words;
  } cases[] = {
      {"\\163ecret", {"secret"}},
      {"s\\145cret", {"secret"}},
      {"\\163\\145\\143ret -x", {"secret", "-x"}},
      {"pa~ss ~101BC", {"pass", "ABC"}},
      {"'s\\145cret' tail", {"secret", "tail"}},
      {"ab\\143d\"q\"", {"abcd", "q"}},
      {"x\\101yz#c", {"xAyz"}},
      {"\\12z", {"z"}},  // a half-made octal escape
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<char> buf(c.line, c.line + std::strlen(c.line) + 1);
    const std::vector<char> before = buf;
    char* tokens[8];
    const int n = dak::utstrparse(buf.data(), static_cast<int>(std::strlen(c.line)), tokens, 7);
    ASSERT_EQ(n, static_cast<int>(c.words.size()));
    const char* hash = std::strchr(c.line, '#');
    char* const end = buf.data() + (hash ? hash - c.line : static_cast<std::ptrdiff_t>(std::strlen(c.line)));
    for (int k = 0; k < n; ++k) {
      EXPECT_EQ(std::string(tokens[k]), c.words[static_cast<size_t>(k)]);
      // From the NUL to where the next word begins (or the line's end or
      // comment): nothing but NULs and the line's own blanks and quotes.
      const char* from = tokens[k] + std::strlen(tokens[k]);
      const char* to = k + 1 < n ? tokens[k + 1] : end;
      for (const char* p = from; p < to; ++p) {
        const size_t at = static_cast<size_t>(p - buf.data());
        EXPECT_TRUE(*p == '\0' || ((*p == ' ' || *p == '\'' || *p == '"') && *p == before[at]))
            << "byte " << at << " is '" << *p << "'";
      }
    }
  }
}

}  // namespace
