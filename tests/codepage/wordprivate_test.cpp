// A connection's private word table: the copy of the shared table, the
// class area completed from the attribute records under the table's own
// classes, lead-byte classes, native integers of the long form, the
// conversion flags and the single-byte re-indexing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codepage/cpreader.h"
#include "codepage/wordtab.h"
#include "wordtest.h"

namespace dak {
namespace {

using daktest::be16;
using daktest::classBytes;
using daktest::CurrentBlock;
using daktest::longData;
using daktest::str;

uint16_t native16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// A shared long-form table as the environment build leaves it.
std::vector<uint8_t> sharedLong(const std::string& data, uint8_t flags = 3) {
  std::vector<uint8_t> t(data.size() + 62, 0);
  const wbTable h{9, 32, static_cast<uint16_t>(data.size()), 60, flags, 0};
  std::memcpy(t.data(), &h, 8);
  std::memcpy(t.data() + 8, data.data(), data.size());
  return t;
}

class WordPrivate : public daktest::CpTest {
 protected:
  void SetUp() override {
    daktest::CpTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(openBuiltMap());
    wbBuiltinTable(builtin);
  }
  uint8_t builtin[kWbShortTable];
  cpAttrib latin = cpMakeSingleByte("ISO8859-1");
};

TEST_F(WordPrivate, BuiltinRulesOverASingleBytePage) {
  cpSessionScope session(&latin);
  CurrentBlock b;
  b->cpAttributes = &latin;
  b->langCodePage = "iso8859-1";
  b.share(builtin);
  qwGetClientWbTable("iso8859-1");
  uint8_t* t = b->wordTable;
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t[0], 7);
  EXPECT_EQ(t[1], ' ');
  EXPECT_EQ(t[6], WB_FLAG_TABLE);
  struct Case {
    int code, cls;
  } cases[] = {{'a', 2}, {'Z', 2}, {0xE9, 2}, {'0', 3}, {'9', 3},  {'!', 1}, {0, 1},
               {' ', 1}, {'.', 6}, {',', 6},  {'-', 6}, {'\'', 8}, {'$', 4}, {'_', 4}};
  for (const Case& c : cases) EXPECT_EQ(t[60 + c.code], c.cls) << c.code;
  // A copy: the shared table is untouched; made once per block.
  EXPECT_EQ(builtin[60 + 'a'], 0);
  t[60 + 'a'] = WB_IGNORE;
  qwGetClientWbTable("iso8859-1");
  EXPECT_EQ(b->wordTable, t);
  EXPECT_EQ(t[60 + 'a'], WB_IGNORE);
}

TEST_F(WordPrivate, NothingWithoutASharedTableOrABlock) {
  {
    CurrentBlock b;
    qwGetClientWbTable("iso8859-1");
    EXPECT_EQ(b->wordTable, nullptr);
  }
  qwGetClientWbTable("iso8859-1");  // no current block
  EXPECT_EQ(qwLocalTtab(builtin, 7, 32, 256, 1), nullptr);
}

TEST_F(WordPrivate, LongFormOverADoubleBytePage) {
  cpAttrib dbcs = cpMakeDbcs("SJISLIKE", 0x81, 0x9F, 0x40, 0xFC);
  dbcs.leadByte[0x8E] |= LB_NARROW;
  dbcs.leadByte[0x85] = 2;  // a lead byte with two trailing bytes
  const std::string data = longData("r", "sjislike", 1,
                                    classBytes({{'.', WB_BEFORE_DIGIT}, {0x90, WB_IGNORE}}),
                                    {{0x8140, WB_LETTER}, {0x8260, WB_DIGIT}});
  std::vector<uint8_t> shared = sharedLong(data);
  CurrentBlock b;
  b->cpAttributes = &dbcs;
  b->langCodePage = "sjislike";
  b.share(shared.data());
  qwGetClientWbTable("sjislike");
  const uint8_t* t = b->wordTable;
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t[6], WB_FLAG_TABLE | WB_FLAG_RAW);
  // Native integers: type, count, zero, entries.
  EXPECT_EQ(native16(t + 48), 1);
  EXPECT_EQ(native16(t + 316), 2);
  EXPECT_EQ(native16(t + 318), 0);
  EXPECT_EQ(native16(t + 320), 0x8140);
  EXPECT_EQ(native16(t + 322), WB_LETTER);
  EXPECT_EQ(native16(t + 324), 0x8260);
  EXPECT_EQ(native16(t + 326), WB_DIGIT);
  EXPECT_EQ(str(t + 8, 20), std::string("r") + std::string(19, '\0'));
  // Type 1: letters, digits and terminators from the database's record,
  // lead bytes by their trail counts, the table's own classes on top.
  struct Case {
    int code, cls;
  } cases[] = {{'a', 2}, {'5', 3}, {'!', 1},  {0xE9, 1}, {'.', 6},
               {0x81, 9}, {0x85, 10}, {0x8E, 11}, {0x90, 8}, {0xA0, 1}};
  for (const Case& c : cases) EXPECT_EQ(t[60 + c.code], c.cls) << c.code;
}

TEST_F(WordPrivate, Utf8DatabaseLeadBytes) {
  cpAttrib utf8 = cpMakeUtf8();
  CurrentBlock b;
  b->cpAttributes = &utf8;
  b->langCodePage = "utf-8";
  b.share(builtin);
  qwGetClientWbTable("utf-8");
  const uint8_t* t = b->wordTable;
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t[6], WB_FLAG_TABLE | WB_FLAG_RAW);
  EXPECT_EQ(t[60 + 0xC3], 9);
  EXPECT_EQ(t[60 + 0xE3], 10);
  EXPECT_EQ(t[60 + 0xF0], 11);
  EXPECT_EQ(t[60 + 0x80], 0);   // a trail byte has no class of its own
  EXPECT_EQ(t[60 + ' '], 1);    // the rules' own classes stay
  EXPECT_EQ(t[60 + 'a'], 2);    // letters and digits of the single-byte range
  EXPECT_EQ(t[60 + '7'], 3);
  EXPECT_EQ(t[60 + '!'], 1);
}

TEST_F(WordPrivate, ConversionFlags) {
  uint8_t identity[256];
  for (int i = 0; i < 256; ++i) identity[i] = static_cast<uint8_t>(i);
  const ccConvHandle kind1 = ccNewHandle(1, identity, 256);
  const ccConvHandle kind4 = ccNewHandle(4, nullptr, 8);
  struct Case {
    ccConvHandle conv;
    const char *dbPage, *client;
    uint8_t add;
  } cases[] = {
      {kind4, "utf-8", "utf-8", WB_FLAG_KIND4},
      {kind1, "UTF-8", "utf-8", WB_FLAG_DBUTF8},
      {kind1, "ibm850", "Utf-8", WB_FLAG_CLIENTUTF8},
      {kind1, "ibm850", "iso8859-1", 0},
      {nullptr, "utf-8", "utf-8", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dbPage) + " " + c.client);
    CurrentBlock b;
    b->cpAttributes = &latin;
    b->langCodePage = c.dbPage;
    b->convToInternal = c.conv;
    b.share(builtin);
    qwGetClientWbTable(c.client);
    ASSERT_NE(b->wordTable, nullptr);
    EXPECT_EQ(b->wordTable[6], WB_FLAG_TABLE | c.add);
  }
}

TEST_F(WordPrivate, ReindexingThroughASingleByteConversion) {
  // Swaps "a" and "b".
  uint8_t swap[256];
  for (int i = 0; i < 256; ++i) swap[i] = static_cast<uint8_t>(i);
  swap[uint8_t{'a'}] = 'b';
  swap[uint8_t{'b'}] = 'a';
  const ccConvHandle conv = ccNewHandle(1, swap, 256);
  for (unsigned type : {0u, 1u, 2u}) {
    SCOPED_TRACE(type);
    std::vector<uint8_t> shared =
        sharedLong(longData("r", "iso8859-1", type, classBytes({{'a', WB_USE_IT}})));
    CurrentBlock b;
    b->cpAttributes = &latin;
    b->langCodePage = "iso8859-1";
    b->convToInternal = conv;
    b.share(shared.data());
    qwGetClientWbTable("iso8859-1");
    ASSERT_NE(b->wordTable, nullptr);
    const uint8_t* c = b->wordTable + 60;
    if (type == 2) {
      EXPECT_EQ(c[uint8_t{'a'}], WB_USE_IT);
      EXPECT_EQ(c[uint8_t{'b'}], 0);
    } else {
      EXPECT_EQ(c[uint8_t{'b'}], WB_USE_IT);
      EXPECT_EQ(c[uint8_t{'a'}], type == 1 ? WB_LETTER : 0);
    }
  }
  // A short form is never re-indexed.
  uint8_t dollarX[256];
  std::memcpy(dollarX, swap, 256);
  dollarX[uint8_t{'$'}] = 'x';
  dollarX[uint8_t{'x'}] = '$';
  CurrentBlock b;
  cpSessionScope session(&latin);
  b->cpAttributes = &latin;
  b->convToInternal = ccNewHandle(1, dollarX, 256);
  b.share(builtin);
  qwGetClientWbTable("iso8859-1");
  EXPECT_EQ(b->wordTable[60 + '$'], WB_USE_IT);
  EXPECT_EQ(b->wordTable[60 + 'x'], WB_LETTER);
}

TEST_F(WordPrivate, TypeThreeConvertsFromTheRulesPage) {
  // e-acute is 0x82 in IBM850 and 0xE9 in ISO8859-1.
  std::vector<uint8_t> shared =
      sharedLong(longData("r", "ibm850", 3, classBytes({{0x82, WB_USE_IT}})));
  {
    CurrentBlock b;
    b->cpAttributes = &latin;
    b.share(shared.data());
    qwGetClientWbTable("iso8859-1");
    ASSERT_NE(b->wordTable, nullptr);
    EXPECT_EQ(b->wordTable[60 + 0xE9], WB_USE_IT);
    EXPECT_EQ(b->wordTable[60 + 0x82], 0);
  }
  // No conversion from the rules' page: the table stays as built so far.
  std::vector<uint8_t> unknown =
      sharedLong(longData("r", "nosuchpage", 3, classBytes({{0x82, WB_USE_IT}})));
  daktest::MsgCapture cap;
  CurrentBlock b;
  b->cpAttributes = &latin;
  b.share(unknown.data());
  qwGetClientWbTable("utf-8");
  ASSERT_NE(b->wordTable, nullptr);
  EXPECT_FALSE(cap.msgs.all.empty());
  EXPECT_EQ(b->wordTable[60 + 0x82], WB_USE_IT);
  EXPECT_EQ(b->wordTable[6], WB_FLAG_TABLE | WB_FLAG_RAW);
}

}  // namespace
}  // namespace dak
