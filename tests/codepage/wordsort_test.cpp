// Word-index key lists (qwSort): word keys under a collation from the map,
// terminator separators, wildcards and operators, raw keys, capacity
// limits, the unknown value, conversion into the database page, and the
// plain sort key without word rules.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "runtime/ditem.h"
#include "codepage/collate.h"
#include "codepage/cpreader.h"
#include "codepage/wordtab.h"
#include "codepage/sortkey.h"
#include "wordtest.h"

namespace dak {
// Its own namespace: the folder's test files are compiled as one unit.
namespace wordsort_test {
namespace {

using daktest::CurrentBlock;
using daktest::str;

struct Item {
  alignas(8) uint8_t buf[16 + 300] = {};
  ditem* it() { return reinterpret_cast<ditem*>(buf); }
  explicit Item(const std::string& text, uint8_t flags = 0) {
    it()->type = DT_CHAR;
    it()->flags = flags;
    it()->size = 299;
    it()->len = static_cast<int16_t>(text.size());
    std::memcpy(it()->value(), text.data(), text.size());
  }
};

struct Key {
  alignas(8) uint8_t buf[8 + 600] = {};
  srtkey* k() { return reinterpret_cast<srtkey*>(buf); }
  explicit Key(uint16_t capacity) { k()->capacity = capacity; }
  std::string bytes() { return str(k()->key(), k()->len); }
};

class WordSort : public daktest::CpTest {
 protected:
  void SetUp() override {
    daktest::CpTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(openBuiltMap());
    ASSERT_EQ(ccGetCollStructPtr("iso8859-1", "basic", &coll), 0);
    session.emplace(&latin);
    wbBuiltinTable(builtin);
    block = std::make_unique<CurrentBlock>();
    (*block)->cpAttributes = &latin;
    (*block)->langCodePage = "iso8859-1";
    block->share(builtin);
    qwGetClientWbTable("iso8859-1");
    ASSERT_NE((*block)->wordTable, nullptr);
  }
  void TearDown() override {
    block.reset();
    session.reset();
    daktest::CpTest::TearDown();
  }
  // The sort key of one word as the list must carry it.
  std::string key(const std::string& word, int caseBit = 0) {
    uint8_t k[512];
    const int n = sortcop(k, daktest::bytes(word + std::string(1, '\0')), sizeof k, coll, &latin,
                          static_cast<uint32_t>(caseBit) | SORT_ICUFLAG);
    return str(k, static_cast<size_t>(n));
  }
  int sort(Key& out, const std::string& text, uint8_t flags = 0) {
    Item item(text, flags);
    return qwSort(out.k(), item.it(), coll, &latin);
  }
  collMaps* coll = nullptr;
  cpAttrib latin = cpMakeSingleByte("ISO8859-1");
  std::optional<cpSessionScope> session;  // after the reader's reset
  uint8_t builtin[kWbShortTable];
  std::unique_ptr<CurrentBlock> block;
};

const std::string NUL(1, '\0');

TEST_F(WordSort, KeyLists) {
  struct Case {
    std::string text;
    std::string list;
  } cases[] = {
      {"red green", key("red") + " " + key("green")},
      {"Red, GREEN.", key("Red") + " " + key("GREEN")},
      {"word*", key("word") + NUL + "*"},
      {"a*b c", key("a") + NUL + "*" + key("b") + " " + key("c")},
      {"a* b", key("a") + NUL + "*" + " " + key("b")},
      {"a & (b | c)", key("a") + NUL + "&" + NUL + "(" + key("b") + NUL + "|" + key("c") + NUL +
                          ")"},
      {"", ""},
      {"  ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Key out(500);
    ASSERT_EQ(sort(out, c.text), 0);
    EXPECT_EQ(out.bytes(), c.list);
    EXPECT_EQ(out.k()->key()[out.k()->len], 0);
    EXPECT_EQ(out.k()->flags, SRT_WORDLIST);
  }
  // The separator is the table's terminator; the case bit reaches the keys.
  (*block)->wordTable[1] = ';';
  Key out(500);
  ASSERT_EQ(sort(out, "Red green", DI_CASESENS), 0);
  EXPECT_EQ(out.bytes(), key("Red", 1) + ";" + key("green", 1));
  EXPECT_EQ(out.k()->casesens, DI_CASESENS);
  EXPECT_NE(key("Red", 1), key("Red", 0));
}

TEST_F(WordSort, RawKeysAndCapacity) {
  (*block)->wordTable[6] |= WB_FLAG_RAW;
  Key out(500);
  ASSERT_EQ(sort(out, "Red, green*"), 0);
  EXPECT_EQ(out.bytes(), "Red green" + NUL + "*");
  // "Red green" needs 9 bytes and the final NUL.
  Key exact(10);
  EXPECT_EQ(sort(exact, "Red green"), 0);
  EXPECT_EQ(exact.bytes(), "Red green");
  Key small(9);
  EXPECT_EQ(sort(small, "Red green"), -1);
  Key none(0);
  EXPECT_EQ(sort(none, ""), -1);
  Key one(1);
  EXPECT_EQ(sort(one, ""), 0);
  EXPECT_EQ(one.k()->len, 0);
}

TEST_F(WordSort, UnknownValueAndNoWordRules) {
  Key out(100);
  Item unknown("red");
  unknown.it()->state = DI_UNKNOWN;
  ASSERT_EQ(qwSort(out.k(), unknown.it(), coll, &latin), 0);
  EXPECT_EQ(out.k()->len, 0);
  EXPECT_EQ(out.k()->flags, SRT_WORDLIST);
  // Without a private table: the plain sort key.
  block.reset();
  Key plain(100), direct(100);
  Item a("red green"), b("red green");
  ASSERT_EQ(qwSort(plain.k(), a.it(), coll, &latin), 0);
  ASSERT_EQ(fmsrt(direct.k(), b.it(), coll, &latin), 0);
  EXPECT_EQ(plain.bytes(), direct.bytes());
  EXPECT_EQ(plain.k()->flags, direct.k()->flags);
  EXPECT_NE(plain.bytes(), key("red") + " " + key("green"));
}

TEST_F(WordSort, ConvertedIntoTheDatabasePage) {
  // e-acute: 0xE9 in ISO8859-1, 0x82 in IBM850.
  ccConvHandle toDb = nullptr;
  ASSERT_EQ(ccGetConvTablePtr("iso8859-1", "ibm850", 0, &toDb), 0);
  ASSERT_NE(toDb, nullptr);
  (*block)->convFromInternal = toDb;
  (*block)->wordTable[6] |= WB_FLAG_RAW;
  (*block)->wordTable[60 + 0x82] = WB_LETTER;  // a letter of the database page
  Key plain(100);
  ASSERT_EQ(sort(plain, "caf\xE9"), 0);
  EXPECT_EQ(plain.bytes(), "caf\xE9");
  (*block)->wordTable[6] |= WB_FLAG_CLIENTUTF8;
  Key converted(100);
  ASSERT_EQ(sort(converted, "caf\xE9"), 0);
  EXPECT_EQ(converted.bytes(), "caf\x82");
}

// A value converted into the database page is keyed whole, however long:
// cut to a conversion buffer, the words past the cut would be missing from
// the index and the word at the cut keyed as a shorter one.
TEST_F(WordSort, ALongConvertedValueIsKeyedWhole) {
  ccConvHandle toDb = nullptr;
  ASSERT_EQ(ccGetConvTablePtr("iso8859-1", "ibm850", 0, &toDb), 0);
  (*block)->wordTable[6] |= WB_FLAG_RAW;
  (*block)->wordTable[60 + 0x82] = WB_LETTER;
  // Words of 1 to 7 letters, the cut of a 2000-byte buffer inside one;
  // the last word holds an e-acute.
  std::string text, expected;
  for (int i = 0; text.size() < 2600; ++i) {
    const std::string w(static_cast<size_t>(1 + i % 7), static_cast<char>('a' + i % 26));
    text += w + " ";
    expected += w + " ";
  }
  text += "caf\xE9";
  expected += "caf\x82";
  struct Big {
    alignas(8) uint8_t buf[16 + 4000] = {};
    ditem* it() { return reinterpret_cast<ditem*>(buf); }
  };
  struct BigKey {
    alignas(8) uint8_t buf[8 + 4000] = {};
    srtkey* k() { return reinterpret_cast<srtkey*>(buf); }
  };
  for (const uint8_t flag : {WB_FLAG_CLIENTUTF8, WB_FLAG_DBUTF8, WB_FLAG_KIND4}) {
    SCOPED_TRACE(int{flag});
    (*block)->convFromInternal = toDb;
    (*block)->wordTable[6] = static_cast<uint8_t>(((*block)->wordTable[6] & ~(WB_FLAG_CLIENTUTF8 | WB_FLAG_DBUTF8 | WB_FLAG_KIND4)) | flag);
    auto item = std::make_unique<Big>();
    item->it()->type = DT_CHAR;
    item->it()->size = 3999;
    item->it()->len = static_cast<int16_t>(text.size());
    std::memcpy(item->it()->value(), text.data(), text.size());
    auto out = std::make_unique<BigKey>();
    out->k()->capacity = 3990;
    ASSERT_EQ(qwSort(out->k(), item->it(), coll, &latin), 0);
    EXPECT_EQ(str(out->k()->key(), out->k()->len), expected);
    // A list beyond the capacity is refused, never cut.
    out->k()->capacity = static_cast<uint16_t>(expected.size());
    EXPECT_EQ(qwSort(out->k(), item->it(), coll, &latin), -1);
  }
}

// Rules may make the NUL byte a letter, but a key list cannot hold one in
// a word: a sort key is made of the text up to its NUL, and raw, a NUL
// and the next byte read as an operator. Such a value has no list.
TEST_F(WordSort, AWordHoldingANulHasNoKeyList) {
  (*block)->wordTable[60 + 0] = WB_LETTER;
  for (const bool raw : {false, true}) {
    SCOPED_TRACE(raw);
    if (raw) (*block)->wordTable[6] |= WB_FLAG_RAW;
    Key ab(500), ac(500), a(500);
    EXPECT_EQ(sort(ab, "x a" + NUL + "b"), -1);
    EXPECT_EQ(sort(ac, "x a" + NUL + "*"), -1);
    ASSERT_EQ(sort(a, "x a"), 0);
    EXPECT_EQ(a.bytes(), raw ? "x a" : key("x") + " " + key("a"));
  }
}

}  // namespace
}  // namespace wordsort_test
}  // namespace dak
