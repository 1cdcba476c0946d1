// Tests of key components: empty keys, insertion in the short and long
// forms, special values and inverted components, refusal of keys that
// outgrow their area or the maximum key length, the stored-form comparison
// and component count, and conversion for the engine's key layer.
#include "engine/index/keycomp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/ditem.h"
#include "driver/options/argglobals.h"
#include "driver/dbctl.h"
#include "engine/index/keyformat.h"
#include "engine/record/recfield.h"
#include "runtime/forkrun.h"

namespace dak {
namespace {

// A typed item with room for `area` value bytes, 8-byte aligned.
struct Item {
  std::vector<uint64_t> mem;
  explicit Item(int area) : mem((sizeof(ditem) + area + 7) / 8 + 1, 0) {
    d()->size = static_cast<uint16_t>(area);
  }
  ditem* d() { return reinterpret_cast<ditem*>(mem.data()); }
  uint8_t* b() { return reinterpret_cast<uint8_t*>(mem.data()); }
  uint8_t* key() { return b() + 14; }  // the key string
  int keyLen() {
    uint16_t v;
    std::memcpy(&v, b() + 14, 2);
    return v;
  }
  std::vector<uint8_t> comps() { return {b() + 16, b() + 14 + keyLen()}; }
};

Item value(uint8_t type, const std::string& bytes, uint16_t state = 0) {
  Item it(static_cast<int>(bytes.size()) + 8);
  it.d()->type = type;
  it.d()->len = static_cast<int16_t>(bytes.size());
  it.d()->state = state;
  std::memcpy(it.d()->value(), bytes.data(), bytes.size());
  return it;
}

// Restores the key format switch and the current control block.
class KeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedType_ = argkeybuildtype;
    savedCtl_ = p_dbctl;
    argkeybuildtype = 0;
    p_dbctl = nullptr;
  }
  void TearDown() override {
    argkeybuildtype = savedType_;
    p_dbctl = savedCtl_;
  }
  int32_t savedType_ = 0;
  void* savedCtl_ = nullptr;
};

TEST_F(KeyTest, EmptyKey) {
  Item k(64);
  ASSERT_EQ(kyinit(k.d(), 7, 3, 9), 0);
  EXPECT_EQ(k.d()->type, DT_KEY);
  EXPECT_EQ(k.keyLen(), 5);
  EXPECT_EQ(k.comps(), (std::vector<uint8_t>{250, 250, 250}));
  EXPECT_EQ(k.b()[13], 9);
  uint16_t idx;
  std::memcpy(&idx, k.b() + 8, 2);
  EXPECT_EQ(idx, 7);

  auto r = daktest::runForked([] {
    Item small(4);
    std::printf("rc=%d\n", kyinit(small.d(), 12, 3, 1));
  });
  EXPECT_NE(r.out.find("rc=-1"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.find("(124)") != std::string::npos ||
              r.out.find("does not fit its area of 4 bytes") != std::string::npos)
      << r.out;
}

TEST_F(KeyTest, ShortAndLongForms) {
  dbctl ctl;
  ctl.maxKeySize = 1000;
  p_dbctl = &ctl;
  Item k(1000);
  ASSERT_EQ(kyinit(k.d(), 1, 3, 0), 0);
  Item v237 = value(DT_CHAR, std::string(237, 'x'));
  Item v238 = value(DT_CHAR, std::string(238, 'y'));
  ASSERT_EQ(kyins(k.d(), v237.d(), 1), 0);
  ASSERT_EQ(kyins(k.d(), v238.d(), 3), 0);
  auto c = k.comps();
  ASSERT_EQ(c.size(), 1u + 237 + 1 + 3 + 238);
  EXPECT_EQ(c[0], 237);
  EXPECT_EQ(c[238], 250);  // component 2 still empty
  EXPECT_EQ(c[239], 239);
  EXPECT_EQ(c[240], 0);
  EXPECT_EQ(c[241], 238);
  EXPECT_EQ(c[242], 'y');
  // Replacing component 1 by a shorter value moves the rest down.
  Item ab = value(DT_CHAR, "ab");
  ASSERT_EQ(kyins(k.d(), ab.d(), 1), 0);
  c = k.comps();
  EXPECT_EQ(k.keyLen(), 2 + 3 + 1 + 241);
  EXPECT_EQ(std::vector<uint8_t>(c.begin(), c.begin() + 5),
            (std::vector<uint8_t>{2, 'a', 'b', 250, 239}));
  // The long form's length takes both of its bytes, high byte first.
  for (int n : {238, 255, 256, 300, 700}) {
    Item one(1000);
    ASSERT_EQ(kyinit(one.d(), 1, 1, 0), 0);
    Item v = value(DT_CHAR, std::string(static_cast<size_t>(n), 'z'));
    ASSERT_EQ(kyins(one.d(), v.d(), 1), 0) << n;
    const auto lc = one.comps();
    ASSERT_EQ(lc.size(), static_cast<size_t>(3 + n)) << n;
    EXPECT_EQ(lc[0], 239) << n;
    EXPECT_EQ((lc[1] << 8) | lc[2], n) << n;
  }
}

TEST_F(KeyTest, RefusesKeysThatOutgrowTheirLimits) {
  Item k(400);
  ASSERT_EQ(kyinit(k.d(), 1, 2, 0), 0);  // 4 bytes
  // Without a current database the maximum is 200: 4 - 1 + 197 fits.
  Item v = value(DT_CHAR, std::string(196, 'a'));
  ASSERT_EQ(kyins(k.d(), v.d(), 1), 0);
  EXPECT_EQ(k.keyLen(), 200);
  const auto before = k.comps();
  Item w = value(DT_CHAR, "b");
  EXPECT_EQ(kyins(k.d(), w.d(), 2), -1);  // 201
  EXPECT_EQ(k.comps(), before);
  EXPECT_EQ(k.keyLen(), 200);
  // The control block's maximum counts when it sets one.
  dbctl ctl;
  ctl.maxKeySize = 300;
  p_dbctl = &ctl;
  EXPECT_EQ(kyins(k.d(), w.d(), 2), 0);
  // So does the item's own area.
  Item tiny(8);
  ASSERT_EQ(kyinit(tiny.d(), 1, 1, 0), 0);
  Item six = value(DT_CHAR, "123456");
  EXPECT_EQ(kyins(tiny.d(), six.d(), 1), -1);
  Item five = value(DT_CHAR, "12345");
  EXPECT_EQ(kyins(tiny.d(), five.d(), 1), 0);
  // A component number outside the key is refused.
  EXPECT_EQ(kyins(tiny.d(), five.d(), 2), -1);
  EXPECT_EQ(kyins(tiny.d(), five.d(), 0), -1);
}

TEST_F(KeyTest, SpecialValuesAndInvertedComponents) {
  Item k(64);
  ASSERT_EQ(kyinit(k.d(), 1, 6, 0), 0);
  Item hi = value(DT_CHAR, "", 0x100);
  Item hi2 = value(DT_CHAR, "", 0x200);
  Item unk = value(DT_CHAR, "", 0x002);
  Item unk105 = value(105, "", 0x002);
  ASSERT_EQ(kyins(k.d(), hi.d(), 1), 0);
  ASSERT_EQ(kyins(k.d(), hi2.d(), 2), 0);
  ASSERT_EQ(kyins(k.d(), unk.d(), 3), 0);
  ASSERT_EQ(kyins(k.d(), unk105.d(), 4), 0);
  // Type 106: bytes inverted, and a terminator 255 when flag byte 7 asks.
  Item desc = value(106, std::string("\x01\xF0", 2));
  desc.b()[7] = 0x20;
  ASSERT_EQ(kyins(k.d(), desc.d(), 5), 0);
  Item desc2 = value(106, "A");
  ASSERT_EQ(kyins(k.d(), desc2.d(), 6), 0);
  EXPECT_EQ(k.comps(), (std::vector<uint8_t>{254, 255, 251, 252, 3, 0xFE, 0x0F, 255, 1, 0xBE}));
  // Flag-word bit 12 of the key drops the terminator.
  Item k2(64);
  ASSERT_EQ(kyinit(k2.d(), 1, 1, 0), 0);
  const uint16_t noTerm = 0x1000;
  std::memcpy(k2.b() + 6, &noTerm, 2);
  ASSERT_EQ(kyins(k2.d(), desc.d(), 1), 0);
  EXPECT_EQ(k2.comps(), (std::vector<uint8_t>{2, 0xFE, 0x0F}));
}

// A key string from components given as bytes.
std::vector<uint8_t> keyOf(const std::vector<uint8_t>& comps) {
  std::vector<uint8_t> k(comps.size() + 2);
  const auto len = static_cast<uint16_t>(comps.size() + 2);
  std::memcpy(k.data(), &len, 2);
  for (size_t i = 0; i < comps.size(); ++i) k[i + 2] = comps[i];
  return k;
}

TEST_F(KeyTest, StoredFormComparison) {
  struct Case {
    std::vector<uint8_t> a, b;
    int cmp;
  } cases[] = {
      {{1, 'a', 250, 250}, {1, 'a', 250, 250}, 0},
      {{1, 'a', 2, 'b', 'c'}, {1, 'a', 3, 'b', 'c', 'd'}, 1},  // last value a prefix
      {{1, 'a', 1, 'b', 1, 'z'}, {1, 'a', 2, 'b', 'c', 1, 'a'}, 3},
      {{2, 'a', 'b'}, {1, 'a'}, 2},
      {{1, 'b'}, {1, 'a', 1, 'z'}, 2},
      {{1, 'a'}, {1, 'b'}, 3},
      {{254}, {1, 'a'}, 3},
      {{1, 'a'}, {248}, 2},
      {{255}, {1, 'a'}, 2},
      {{251}, {1, 'a'}, 3},
      {{252}, {1, 'a'}, 2},
      {{1, 'a'}, {251}, 2},
      {{1, 'a'}, {252}, 3},
      {{1, 'a'}, {249}, 2},
      {{239, 0, 2, 'a', 'b'}, {239, 0, 2, 'a', 'c'}, 3},
  };
  for (const Case& c : cases) {
    const auto a = keyOf(c.a), b = keyOf(c.b);
    SCOPED_TRACE(::testing::PrintToString(c.a) + " vs " + ::testing::PrintToString(c.b));
    EXPECT_EQ(kycmp(a.data(), b.data()), c.cmp);
  }
  // Components shared.
  const auto a = keyOf({1, 'a', 252, 2, 'b', 'c', 1, 'x'});
  const auto b = keyOf({1, 'a', 252, 2, 'b', 'c', 1, 'y'});
  EXPECT_EQ(kycount(a.data(), b.data(), 9), 3);
  EXPECT_EQ(kycount(a.data(), b.data(), 2), 2);
  const auto c = keyOf({1, 'a', 251});
  EXPECT_EQ(kycount(a.data(), c.data(), 9), 1);
  const auto d = keyOf({1, 'a'});
  EXPECT_EQ(kycount(a.data(), d.data(), 9), 1);  // d ends
}

TEST_F(KeyTest, EngineKeyFormat) {
  argkeybuildtype = 1;
  // Compare-form strings: byte order, a proper prefix sorts first.
  const auto a = keyOf({'a', 0, 'b', 0});
  const auto b = keyOf({'a', 0, 'c', 0});
  const auto p = keyOf({'a', 0});
  EXPECT_EQ(kycmp(a.data(), a.data()), 0);
  EXPECT_EQ(kycmp(a.data(), b.data()), 3);
  EXPECT_EQ(kycmp(b.data(), a.data()), 2);
  EXPECT_EQ(kycmp(p.data(), a.data()), 3);
  EXPECT_EQ(kycount(a.data(), b.data(), 5), 1);
  EXPECT_EQ(kycount(a.data(), a.data(), 5), 2);
  EXPECT_EQ(kycount(a.data(), a.data(), 1), 1);
}

TEST_F(KeyTest, ConversionToTheEngineStructure) {
  Item k(64);
  ASSERT_EQ(kyinit(k.d(), 0x1234, 3, 5), 0);
  Item v = value(DT_CHAR, std::string("a\0\x01\xFF", 4));
  Item e = value(DT_CHAR, "");
  Item u = value(DT_CHAR, "", 0x002);
  ASSERT_EQ(kyins(k.d(), v.d(), 1), 0);
  ASSERT_EQ(kyins(k.d(), e.d(), 2), 0);
  ASSERT_EQ(kyins(k.d(), u.d(), 3), 0);
  dsmKey out{};
  ASSERT_EQ(utDitemToStruct(k.d(), &out), 0);
  const std::vector<uint8_t> want = {
      'a', 0x01, 0xFE, 0x01, 0xFF, 0xFF, 0x01, 0x00,  // escaped value
      0x01, 0xF0, 0x00,                               // empty value
      0x01, 0xFB, 0x00};                              // unknown (251)
  EXPECT_EQ(std::vector<uint8_t>(out.keystr + 10, out.keystr + 10 + want.size()), want);
  EXPECT_EQ(out.keystr[8], 0x12);
  EXPECT_EQ(out.keystr[9], 0x34);
  EXPECT_EQ(out.keyLength, static_cast<int16_t>(4 + want.size()));
  EXPECT_EQ(out.index, 0x1234);
  EXPECT_EQ(out.count, 3);
  EXPECT_EQ(out.spare2, 5);
  EXPECT_EQ(out.unknown, 1);
  // Back to the stored form, one component.
  uint8_t ix[16] = {};
  EXPECT_EQ(utConvertToIx(ix, out.keystr + 10), 5);
  EXPECT_EQ(std::vector<uint8_t>(ix, ix + 5), (std::vector<uint8_t>{4, 'a', 0, 1, 0xFF}));
  // A word-index key: one entry per component.
  dsmKey words{};
  ASSERT_EQ(utWordDitemToStruct(k.d(), &words), 0);
  EXPECT_EQ(words.keystr[0] * 256 + words.keystr[1], 4 + 8);  // the first entry's length
  EXPECT_EQ(utDitemToStruct(nullptr, &out), -3);
  // An item already in the compare form is copied.
  Item cx(64);
  ASSERT_EQ(kyinit(cx.d(), 9, 2, 3), 0);
  cx.b()[12] = KY_COMPARE_FORM | KY_PASSFLAG;
  dsmKey copy{};
  ASSERT_EQ(utDitemToStruct(cx.d(), &copy), 0);
  EXPECT_EQ(copy.index, 9);
  EXPECT_EQ(copy.spare2, 3);
  EXPECT_EQ(copy.spare1, 1);
  EXPECT_EQ(copy.keyLength, 4 - 8);
  EXPECT_EQ(copy.keystr[0], 250);
}

// The key string of an item must lie inside the item's value area: one
// whose length says more (a damaged or hand-made item) is refused (-3)
// before either form is read, in place of copying or converting the bytes
// past the area into the key. Here the item's memory runs on past the
// area it declares, zeroed, so that the bytes read past it are the same
// on every run.
TEST_F(KeyTest, AKeyStringPastTheItemsAreaIsRefused) {
  for (const bool compareForm : {false, true}) {
    SCOPED_TRACE(compareForm ? "compare form" : "stored form");
    Item k(128);
    ASSERT_EQ(kyinit(k.d(), 9, 2, 0), 0);
    if (compareForm) k.b()[12] = KY_COMPARE_FORM;
    // Empty values in place of the unfilled components (which the stored
    // form's conversion refuses), as every byte after them is.
    k.b()[16] = k.b()[17] = 0;
    k.d()->size = 8;  // the area the item declares
    struct Case {
      int length;  // the key string's, counting its own two bytes
      int rc;
    } cases[] = {{2 + 8, 0}, {2 + 9, -3}, {2 + 60, -3}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.length);
      const uint16_t len = static_cast<uint16_t>(c.length);
      std::memcpy(k.b() + 14, &len, 2);
      dsmKey out{};
      EXPECT_EQ(utDitemToStruct(k.d(), &out), c.rc);
      dsmKey words{};
      EXPECT_EQ(utWordDitemToStruct(k.d(), &words), c.rc);
    }
  }
}

// The comparison walks both keys with one budget, the shorter key's
// length: a component of key2 that takes more bytes than key1's equal one
// (the same value in the long form, or a long header cut by the key's end)
// must not carry the walk past key2's end. Its answer may not depend on
// the bytes that follow key2 in memory: here two different tails after
// the same key2.
TEST_F(KeyTest, TheComparisonNeverReadsPastAKeysEnd) {
  // Key strings as stored: the native length word, then the components.
  auto keyString = [](std::vector<uint8_t> comps, std::vector<uint8_t> tail) {
    const uint16_t len = static_cast<uint16_t>(comps.size() + 2);
    std::vector<uint8_t> k(2);
    std::memcpy(k.data(), &len, 2);
    k.insert(k.end(), comps.begin(), comps.end());
    k.insert(k.end(), tail.begin(), tail.end());  // past the key's end
    return k;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> key1, key2;
  } cases[] = {
      {"the same value in the long form", {0x01, 'A', 0x01, 'B', 0x01, 'B'}, {KY_LONG, 0x00, 0x01, 'A'}},
      {"a long header cut by the key's end", {0x00, 0x01, 'B'}, {KY_LONG, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> k1 = keyString(c.key1, {});
    // Tails of headers the comparison answers differently for: 252 (the
    // unknown value) in key2 against a value of key1, or a short value.
    const std::vector<uint8_t> unknown = keyString(c.key2, {252, 252, 252});
    const std::vector<uint8_t> value = keyString(c.key2, {0x01, 0x01, 0x01});
    EXPECT_EQ(kycmp(k1.data(), unknown.data()), kycmp(k1.data(), value.data()));
  }
}

TEST_F(KeyTest, TypedItemsAsComponents) {
  recFieldValue c{};
  int32_t day = 2433405 + 10;
  Item date = value(DT_DATE, std::string(reinterpret_cast<char*>(&day), 4));
  ASSERT_EQ(ditemToComponent(date.d(), &c), 0);
  EXPECT_EQ(c.type, 5);
  EXPECT_EQ(c.value.longValue, 10);
  int16_t s = -3;
  Item sm = value(DT_INT16, std::string(reinterpret_cast<char*>(&s), 2));
  ASSERT_EQ(ditemToComponent(sm.d(), &c), 0);
  EXPECT_EQ(c.type, 3);
  EXPECT_EQ(c.value.shortValue, -3);
  int64_t big = -5000000000;
  Item i64 = value(7, std::string(reinterpret_cast<char*>(&big), 8));
  ASSERT_EQ(ditemToComponent(i64.d(), &c), 0);
  EXPECT_EQ(c.type, 18);
  EXPECT_EQ(c.value.long64Value, big);
  Item raw = value(DT_RAW, "xyz");
  ASSERT_EQ(ditemToComponent(raw.d(), &c), 0);
  EXPECT_EQ(c.type, 13);
  EXPECT_EQ(c.value.text.length, 3);
  EXPECT_EQ(std::memcmp(c.value.text.pbytes, "xyz", 3), 0);
  const int32_t stamp[3] = {2433405 + 2, 1000, 60};
  const int32_t* ref = stamp;
  Item tz = value(DT_DATETIME_TZ, std::string(reinterpret_cast<const char*>(&ref), sizeof ref));
  ASSERT_EQ(ditemToComponent(tz.d(), &c), 0);
  EXPECT_EQ(c.type, 16);
  EXPECT_EQ(c.value.stamp.day, 2);
  EXPECT_EQ(c.value.stamp.time, 1000);
  EXPECT_EQ(c.value.stamp.tz, 60);
  Item unknown = value(DT_INTEGER, "abcd", 0x01);
  ASSERT_EQ(ditemToComponent(unknown.d(), &c), 0);
  EXPECT_EQ(c.indicator, REC_UNKNOWN);

  auto r = daktest::runForked([] {
    recFieldValue x{};
    Item ch = value(DT_CHAR, "abc");
    std::printf("rc=%d\n", ditemToComponent(ch.d(), &x));
  });
  EXPECT_NE(r.out.find("rc=-1218"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.find("(14492)") != std::string::npos ||
              r.out.find("type 1 has no key component kind") != std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace dak
