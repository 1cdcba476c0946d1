// Word extraction and the CONTAINS tokenizer: the built-in rules over a
// single-byte page, pending BEFORE_* characters, the 184-byte limit, UTF-8
// and Asian double-byte characters, terminators, operator tokens with
// wildcards and segment lists.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "codepage/wordtab.h"
#include "wordtest.h"

namespace dak {
namespace {

using daktest::classBytes;
using daktest::CurrentBlock;
using daktest::longData;
using daktest::str;

// The words of `text`, read from a heap copy of exactly its size.
std::vector<std::string> scanAll(const std::string& text, const qwScanRules* rules = nullptr) {
  std::vector<std::string> out;
  std::unique_ptr<uint8_t[]> copy(new uint8_t[text.size() + 1]);
  std::memcpy(copy.get(), text.data(), text.size());
  const uint8_t* p = copy.get();
  const uint8_t* end = p + text.size();
  uint8_t w[kWbMaxWord + 1];
  while (out.size() <= text.size()) {
    const int32_t r = rules ? qwScanWord(*rules, p, end, w) : qwnxtwrd(p, end, w);
    if (r < 0) break;
    EXPECT_GT(r, 0);
    EXPECT_LE(r, end - p);
    EXPECT_LE(w[0], kWbMaxWord);
    out.push_back(str(w + 1, w[0]));
    p += r;
  }
  return out;
}

using Words = std::vector<std::string>;

class WordScan : public daktest::CpTest {
 protected:
  // A block with the private table of `shared` over `attr`.
  void useTable(const uint8_t* shared, const cpAttrib* attr, const char* page) {
    block = std::make_unique<CurrentBlock>();
    (*block)->cpAttributes = attr;
    (*block)->langCodePage = page;
    block->share(const_cast<uint8_t*>(shared));
    qwGetClientWbTable(page);
    ASSERT_NE((*block)->wordTable, nullptr);
  }
  void useBuiltin() {
    wbBuiltinTable(builtin);
    useTable(builtin, &latin, "iso8859-1");
  }
  void useLong(const cpAttrib* attr, const char* page) {
    const std::string data = longData("r", page, 1, classBytes({}));
    longTable.assign(data.size() + 62, 0);
    const wbTable h{9, 32, static_cast<uint16_t>(data.size()), 60, 3, 0};
    std::memcpy(longTable.data(), &h, 8);
    std::memcpy(longTable.data() + 8, data.data(), data.size());
    useTable(longTable.data(), attr, page);
  }
  void SetUp() override {
    daktest::CpTest::SetUp();
    session.emplace(&latin);
  }
  void TearDown() override {
    block.reset();
    session.reset();
    daktest::CpTest::TearDown();
  }
  cpAttrib latin = cpMakeSingleByte("ISO8859-1");
  std::optional<cpSessionScope> session;  // after the reader's reset
  uint8_t builtin[kWbShortTable];
  std::vector<uint8_t> longTable;
  std::unique_ptr<CurrentBlock> block;
};

TEST_F(WordScan, BuiltinRules) {
  useBuiltin();
  struct Case {
    std::string text;
    Words words;
  } cases[] = {
      {"3.5", {"3.5"}},
      {"the end.", {"the", "end"}},
      {"don't stop", {"dont", "stop"}},
      {"$100 and 5%", {"$100", "and", "5%"}},
      {"1,000.50", {"1,000.50"}},
      {"v2.0.1", {"v2.0.1"}},
      {"-5 x-5", {"-5", "x-5"}},
      {"x--5", {"x", "-5"}},
      {"a,b a.b", {"a", "b", "a", "b"}},
      {"mail@host_1", {"mail@host_1"}},
      {"caf\xE9 cr\xE8me", {"caf\xE9", "cr\xE8me"}},
      {"one\ttwo!three", {"one", "two", "three"}},
      {" \t ", {}},
      {"", {}},
      {". , -", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(scanAll(c.text), c.words) << c.text;
  // The position after a word is the terminator that ends it.
  const std::string t = "3.5 x";
  uint8_t w[kWbMaxWord + 1];
  EXPECT_EQ(qwnxtwrd(daktest::bytes(t), daktest::bytes(t) + t.size(), w), 3);
}

TEST_F(WordScan, LongWordsAreCut) {
  useBuiltin();
  const std::string text = std::string(200, 'w') + " next";
  uint8_t w[kWbMaxWord + 1];
  const int32_t r = qwnxtwrd(daktest::bytes(text), daktest::bytes(text) + text.size(), w);
  EXPECT_EQ(r, 200);
  EXPECT_EQ(w[0], 184);
  EXPECT_EQ(str(w + 1, w[0]), std::string(184, 'w'));
  EXPECT_EQ(scanAll(text), (Words{std::string(184, 'w'), "next"}));
}

TEST_F(WordScan, PendingCharacters) {
  const std::string classes =
      classBytes({{'a', WB_LETTER}, {'1', WB_DIGIT}, {'u', WB_USE_IT}, {'L', WB_BEFORE_LETTER},
                  {'B', WB_BEFORE_LET_DIG}, {'D', WB_BEFORE_DIGIT}, {'i', WB_IGNORE},
                  {' ', WB_TERMINATOR}, {'?', 200}});
  const qwScanRules rules{daktest::bytes(classes), false, false};
  struct Case {
    std::string text;
    Words words;
  } cases[] = {
      {"La L1", {"La", "1"}},      {"aL1", {"a", "1"}},     {"Ba B1 Bu", {"Ba", "B1", "u"}},
      {"Da D1", {"a", "D1"}},      {"aia", {"aa"}},         {"a L", {"a"}},
      {"LL a", {"a"}},             {"a?a", {"aa"}},         {"1Da", {"1", "a"}},
      {"aLLa", {"a", "La"}},       {"xyz", {}},             {"uLi", {"u"}},
  };
  for (const Case& c : cases) EXPECT_EQ(scanAll(c.text, &rules), c.words) << c.text;
}

TEST_F(WordScan, Utf8Characters) {
  cpAttrib utf8 = cpMakeUtf8();
  useLong(&utf8, "utf-8");
  struct Case {
    std::string text;
    Words words;
  } cases[] = {
      // A three-byte character between letters: three words.
      {"ab\xE3\x81\x82" "cd", {"ab", "\xE3\x81\x82", "cd"}},
      {"\xE3\x81\x82\xE3\x81\x84", {"\xE3\x81\x82", "\xE3\x81\x84"}},
      // Two-byte characters belong to the word.
      {"caf\xC3\xA9s ok", {"caf\xC3\xA9s", "ok"}},
      {"x\xF0\x9F\x98\x80y", {"x", "\xF0\x9F\x98\x80", "y"}},
      // Characters cut by the end of the text stay within it.
      {"a\xE3\x81", {"a", "\xE3\x81"}},
      {"a\xF0", {"a", "\xF0"}},
      {"ab\xC3", {"ab\xC3"}},
  };
  for (const Case& c : cases) EXPECT_EQ(scanAll(c.text), c.words) << c.text;
  // A two-byte character that does not fit whole is not half stored.
  const Words cut = scanAll(std::string(183, 'a') + "\xC3\xA9" + "b");
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0], std::string(183, 'a'));
}

TEST_F(WordScan, Utf8DatabaseUnderTheBuiltinRules) {
  cpAttrib utf8 = cpMakeUtf8();
  wbBuiltinTable(builtin);
  useTable(builtin, &utf8, "utf-8");
  struct Case {
    std::string text;
    Words words;
  } cases[] = {
      {"hello world", {"hello", "world"}},
      {"3.5 don't $100", {"3.5", "dont", "$100"}},
      {"caf\xC3\xA9 cr\xC3\xA8me.", {"caf\xC3\xA9", "cr\xC3\xA8me"}},
      {"ab\xE3\x81\x82" "cd", {"ab", "\xE3\x81\x82", "cd"}},
  };
  for (const Case& c : cases) EXPECT_EQ(scanAll(c.text), c.words) << c.text;
}

TEST_F(WordScan, AsianDoubleByteCharacters) {
  cpAttrib dbcs = cpMakeDbcs("SJISLIKE", 0x81, 0x9F, 0x40, 0xFC);
  dbcs.leadByte[0x8E] |= LB_NARROW;
  useLong(&dbcs, "sjislike");
  EXPECT_EQ(scanAll("ab\x82\xA0" "cd"), (Words{"ab", "\x82\xA0", "cd"}));
  EXPECT_EQ(scanAll("\x82\xA0\x82\xA2"), (Words{"\x82\xA0", "\x82\xA2"}));
  // A narrow lead byte and its trail byte belong to the word.
  EXPECT_EQ(scanAll("a\x8E\xB1" "b"), (Words{"a\x8E\xB1" "b"}));
  EXPECT_EQ(scanAll("ab\x82"), (Words{"ab", "\x82"}));
  // The same page without the long form is not Asian: pairs join words.
  const std::string classes = classBytes({{'a', 2}, {0x82, 9}});
  const qwScanRules plain{daktest::bytes(classes), false, false};
  EXPECT_EQ(scanAll("a\x82\xA0" "a", &plain), (Words{"a\x82\xA0" "a"}));
}

TEST_F(WordScan, TerminatorQueries) {
  EXPECT_EQ(qwgetterm(), 32);  // no private table
  EXPECT_EQ(qwisterm(' '), 0);
  useBuiltin();
  EXPECT_EQ(qwisterm(' '), 1);
  EXPECT_EQ(qwisterm('\t'), 1);
  EXPECT_EQ(qwisterm('a'), 0);
  EXPECT_EQ(qwisterm('.'), 0);
  EXPECT_EQ(qwgetterm(), 32);
  uint8_t* c = (*block)->wordTable + 60;
  c[uint8_t{' '}] = WB_LETTER;
  EXPECT_EQ(qwgetterm(), '!');  // 33, the first terminator from 32 on
  for (int i = 32; i < 256; ++i) c[i] = WB_LETTER;
  EXPECT_EQ(qwgetterm(), 0);    // then 0 to 31
  for (int i = 0; i < 32; ++i) c[i] = WB_LETTER;
  EXPECT_EQ(qwgetterm(), 32);   // none at all
}

// Tokens as (result, token text, wildcard).
using Tok = std::tuple<int, std::string, int>;

std::vector<Tok> tokens(const std::string& text, uint8_t flags = 0,
                        const cpAttrib* attr = nullptr) {
  std::vector<Tok> out;
  std::unique_ptr<uint8_t[]> copy(new uint8_t[text.size() + 1]);
  std::memcpy(copy.get(), text.data(), text.size());
  qwScanner s;
  qwScanInit(&s, copy.get(), static_cast<uint32_t>(text.size()), flags);
  uint8_t t[kWbMaxWord + 1];
  for (size_t guard = 0; guard <= text.size() + 1; ++guard) {
    const int r = qwGetTok(&s, t, attr);
    if (r == QW_TOK_END) {
      out.emplace_back(r, "", 0);
      break;
    }
    out.emplace_back(r, str(t + 1, t[0]), s.wildcard);
  }
  return out;
}

TEST_F(WordScan, ContainsTokens) {
  useBuiltin();
  struct Case {
    std::string text;
    uint8_t flags;
    std::vector<Tok> toks;
  } cases[] = {
      {"word*", 0, {{127, "word", 1}, {2, "", 0}}},
      {"word*abc", 0, {{126, "word", 1}, {127, "abc", 0}, {2, "", 0}}},
      {"word* abc", 0, {{127, "word", 1}, {127, "abc", 0}, {2, "", 0}}},
      {"a & (b | c)", 0,
       {{127, "a", 0}, {6, "&", 0}, {3, "(", 0}, {127, "b", 0}, {5, "|", 0}, {127, "c", 0},
        {4, ")", 0}, {2, "", 0}}},
      {"x^y!z", 0, {{127, "x", 0}, {5, "^", 0}, {127, "y", 0}, {5, "!", 0}, {127, "z", 0},
                    {2, "", 0}}},
      {"* w", 0, {{126, "*", 0}, {127, "w", 0}, {2, "", 0}}},
      {"w *", 0, {{127, "w", 0}, {126, "*", 0}, {2, "", 0}}},
      {"3.5*", 0, {{127, "3.5", 1}, {2, "", 0}}},
      {"", 0, {{2, "", 0}}},
      {std::string("alpha\0&beta\0gamma", 17), QW_SEGMENTS,
       {{127, "alpha", 0}, {6, "&", 0}, {127, "beta", 0}, {0, std::string(1, '\0'), 0},
        {127, "gamma", 0}, {2, "", 0}}},
      {std::string("pre\0*", 5), QW_SEGMENTS, {{127, "pre", 1}, {2, "", 0}}},
      {std::string("x\0", 2), QW_SEGMENTS, {{127, "x", 0}, {0, std::string(1, '\0'), 0},
                                            {2, "", 0}}},
  };
  for (const Case& c : cases) EXPECT_EQ(tokens(c.text, c.flags), c.toks) << c.text;
  // An operator character that the rules make part of words is no operator.
  (*block)->wordTable[60 + '&'] = WB_LETTER;
  EXPECT_EQ(tokens("a&b"), (std::vector<Tok>{{127, "a&b", 0}, {2, "", 0}}));
}

TEST_F(WordScan, OperatorSearchSkipsTrailBytes) {
  // "|" (0x7C) is a trail byte of this page: inside a character it ends no
  // area, so "b" is a word of the first area.
  cpAttrib dbcs = cpMakeDbcs("SJISLIKE", 0x81, 0x9F, 0x40, 0xFC);
  useBuiltin();
  EXPECT_EQ(tokens("a\x81|b|c", 0, &dbcs),
            (std::vector<Tok>{{127, "a", 0}, {127, "b", 0}, {5, "|", 0}, {127, "c", 0},
                              {2, "", 0}}));
  EXPECT_EQ(tokens("a\x81|b|c"),
            (std::vector<Tok>{{127, "a", 0}, {5, "|", 0}, {127, "b", 0}, {5, "|", 0},
                              {127, "c", 0}, {2, "", 0}}));
}

}  // namespace
}  // namespace dak
