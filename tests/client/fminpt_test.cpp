// Initial values read into row values: the unknown value for any type, the
// integer types at and past their bounds, bigint's two halves, logical
// words (the fixed ones and a format's two), float and double, decimal
// digits, sign and scale against the field's decimals, texts as they are,
// and types with no readable text.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "client/fminpt.h"

namespace dak {
namespace {

// Feeds literal texts to fminpt, one type code at a time, and checks the return code: 0 for a text
// that was read, 2 for one that was refused. What landed in the row value is compared only after a
// 0. The integer table reads its results back through rowInteger, which brings every integer row
// type to int64_t so that one column of expected values serves them all. The tables make a new row
// value and storage string per row, while the last test reuses one pair, so there each check
// belongs to the call just before it.
struct IntCase {
  int32_t dtype;
  const char* text;
  int rc;
  int64_t value;
};

// Picks the member by the type fminpt stored. A type outside the list records a failure and
// returns 0, and the test runs on.
int64_t rowInteger(const recFieldValue& v) {
  switch (v.type) {
    case REC_TINY: return v.value.tinyValue;
    case REC_SMALL: return v.value.shortValue;
    case REC_LONG: return v.value.longValue;
    case REC_LONG64: return v.value.long64Value;
    // Each half passes through uint32_t before widening, or a negative low half would spread its
    // sign over the high one. For -2 the halves are -1 and 0xFFFFFFFE, which join to
    // 0xFFFFFFFFFFFFFFFE.
    case REC_BIG: return int64_t(uint64_t(uint32_t(v.value.big.high)) << 32 | uint32_t(v.value.big.low));
    default: ADD_FAILURE() << "type " << v.type; return 0;
  }
}

TEST(Fminpt, IntegersAtTheirBounds) {
  // Each bound is paired with its neighbour one step outside, which must give 2 and not wrap. The
  // type 32 rows exercise both halves: 8589934593 is high 2, low 1, and -4294967297 is high -2
  // with a low half of all ones.
  const IntCase cases[] = {
      {4, "2147483647", 0, INT32_MAX},   {4, "-2147483648", 0, INT32_MIN}, {4, "2147483648", 2, 0},
      {4, "-2147483649", 2, 0},          {4, "12x", 2, 0},                  {4, "", 2, 0},
      {4, "x", 2, 0},                    {21, "127", 0, 127},               {21, "-128", 0, -128},
      {21, "128", 2, 0},                 {21, "-129", 2, 0},                {22, "32767", 0, 32767},
      {22, "-32768", 0, -32768},         {22, "32768", 2, 0},               {22, "-32769", 2, 0},
      {41, "9223372036854775807", 0, INT64_MAX}, {41, "9223372036854775808", 2, 0},
      {7, "-9223372036854775808", 0, INT64_MIN}, {32, "-2", 0, -2},
      {32, "4294967296", 0, int64_t(1) << 32},   {32, "8589934593", 0, (int64_t(2) << 32) + 1},
      {32, "-4294967297", 0, -4294967297LL},     {32, "9223372036854775808", 2, 0},
  };
  for (const IntCase& c : cases) {
    recFieldValue v{};
    std::string storage;
    EXPECT_EQ(fminpt(c.dtype, c.text, nullptr, 0, &v, &storage), c.rc) << c.dtype << " " << c.text;
    if (c.rc == 0) {
      EXPECT_EQ(v.indicator, 0u) << c.text;
      EXPECT_EQ(rowInteger(v), c.value) << c.dtype << " " << c.text;
    }
  }
  // Each type's row type.
  const std::pair<int32_t, int32_t> types[] = {{4, REC_LONG}, {21, REC_TINY}, {22, REC_SMALL}, {7, REC_LONG64},
                                               {41, REC_LONG64}, {32, REC_BIG}};
  // "1" fits every integer type, so only the choice of row type is tested here.
  for (const auto& [dtype, rowType] : types) {
    recFieldValue v{};
    std::string storage;
    ASSERT_EQ(fminpt(dtype, "1", nullptr, 0, &v, &storage), 0);
    EXPECT_EQ(v.type, rowType) << dtype;
  }
}

// A format adds its two words to the fixed ones, so "yes" still reads as 1 under "oui/non". Case
// is ignored. A format without a slash adds no word, and an empty half never matches an empty
// text.
TEST(Fminpt, LogicalWords) {
  struct LogicalCase {
    const char* text;
    const char* format;
    int rc;
    int value;
  } cases[] = {
      {"yes", nullptr, 0, 1},   {"TRUE", nullptr, 0, 1}, {"No", nullptr, 0, 0},     {"false", nullptr, 0, 0},
      {"Oui", "oui/non", 0, 1}, {"NON", "oui/non", 0, 0}, {"yes", "oui/non", 0, 1}, {"maybe", "oui/non", 2, 0},
      {"oui", "oui", 2, 0},     {"", "yes/", 2, 0},       {"", "/no", 2, 0},        {"oui/non", "oui/non", 2, 0},
  };
  for (const LogicalCase& c : cases) {
    recFieldValue v{};
    std::string storage;
    EXPECT_EQ(fminpt(3, c.text, c.format, 0, &v, &storage), c.rc) << c.text << " " << (c.format ? c.format : "");
    if (c.rc == 0) {
      EXPECT_EQ(v.type, REC_BOOL);
      EXPECT_EQ(v.value.byteValue, c.value) << c.text << " " << (c.format ? c.format : "");
    }
  }
}

// The digits are kept without the point and the scale counts the places written, not the field's
// decimals: "12.3" in a field of 2 gives 123 with scale 1. Too many places are refused, not
// rounded.
TEST(Fminpt, DecimalDigitsSignAndScale) {
  struct DecimalCase {
    const char* text;
    int32_t decimals;
    int rc;
    const char* digits;  // as characters
    int sign;            // 1 positive, 0 negative
    int scale;
  } cases[] = {
      {"-12.34", 2, 0, "1234", 0, 2},
      {"12.3", 2, 0, "123", 1, 1},
      {"12.", 2, 0, "12", 1, 0},
      {".5", 1, 0, "5", 1, 1},
      {"0", 0, 0, "0", 1, 0},
      {"1.23456", -1, 0, "123456", 1, 5},  // -1: any number of places
      {"12.345", 2, 2, "", 0, 0},
      {"1.5", 0, 2, "", 0, 0},
      {"1.2.3", 5, 2, "", 0, 0},
      {"+1", 0, 2, "", 0, 0},
      {"--1", 0, 2, "", 0, 0},
      {"-", 0, 2, "", 0, 0},
      {".", 0, 2, "", 0, 0},
      {"", 0, 2, "", 0, 0},
      {"1e3", 0, 2, "", 0, 0},
  };
  for (const DecimalCase& c : cases) {
    recFieldValue v{};
    std::string storage;
    EXPECT_EQ(fminpt(5, c.text, nullptr, c.decimals, &v, &storage), c.rc) << c.text;
    // The digits, sign and scale of a refused row are only filler.
    if (c.rc != 0) continue;
    ASSERT_EQ(v.type, REC_DECIMAL);
    EXPECT_EQ(v.value.decimal.sign, c.sign) << c.text;
    EXPECT_EQ(v.value.decimal.scale, c.scale) << c.text;
    // Fatal on a mismatch, because the loop below indexes pdigits by the expected length.
    ASSERT_EQ(v.value.decimal.digits, std::strlen(c.digits)) << c.text;
    // pdigits holds numeric values, not characters, hence the '0' taken off each expected digit.
    for (size_t n = 0; n < std::strlen(c.digits); ++n)
      EXPECT_EQ(v.value.decimal.pdigits[n], c.digits[n] - '0') << c.text << " digit " << n;
  }
  // At most fifty digits.
  const std::string fifty(50, '7');
  // Decimals of -1 rule out a refusal for too many places, so the 2 for ".7" shows that digits on
  // both sides of the point count toward the fifty.
  recFieldValue v{};
  std::string storage;
  EXPECT_EQ(fminpt(5, fifty.c_str(), nullptr, -1, &v, &storage), 0);
  EXPECT_EQ(v.value.decimal.digits, 50);
  EXPECT_EQ(fminpt(5, (fifty + "7").c_str(), nullptr, -1, &v, &storage), 2);
  EXPECT_EQ(fminpt(5, (fifty + ".7").c_str(), nullptr, -1, &v, &storage), 2);
}

TEST(Fminpt, TextsFloatsUnknownAndUnreadable) {
  recFieldValue v{};
  std::string storage;
  ASSERT_EQ(fminpt(1, "a b", nullptr, 0, &v, &storage), 0);
  EXPECT_EQ(v.type, REC_BYTES);
  EXPECT_EQ(v.value.text.length, 3u);
  EXPECT_EQ(v.value.text.size, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(v.value.text.pbytes), 3), "a b");
  // An empty text is a valid value of length 0 here, though the numeric types refuse it.
  ASSERT_EQ(fminpt(8, "", nullptr, 0, &v, &storage), 0);
  EXPECT_EQ(v.value.text.length, 0u);

  ASSERT_EQ(fminpt(24, "1.5", nullptr, 0, &v, &storage), 0);
  EXPECT_EQ(v.type, REC_FLOAT);
  // 1.5 and -12.5 are exact in binary, so plain equality holds.
  EXPECT_EQ(v.value.floatValue, 1.5f);
  ASSERT_EQ(fminpt(25, "-0.125e2", nullptr, 0, &v, &storage), 0);
  EXPECT_EQ(v.type, REC_DOUBLE);
  EXPECT_EQ(v.value.doubleValue, -12.5);
  EXPECT_EQ(fminpt(25, "1e400", nullptr, 0, &v, &storage), 2);  // out of range
  EXPECT_EQ(fminpt(25, "1.5x", nullptr, 0, &v, &storage), 2);
  EXPECT_EQ(fminpt(24, "", nullptr, 0, &v, &storage), 2);

  // "?" is the unknown value whatever the type, dates included.
  for (int32_t dtype : {1, 2, 3, 4, 5, 34, 40}) {
    ASSERT_EQ(fminpt(dtype, "?", nullptr, 0, &v, &storage), 0) << dtype;
    EXPECT_EQ(v.indicator, uint32_t(REC_UNKNOWN)) << dtype;
  }
  // Dates and large objects have no other readable text.
  EXPECT_EQ(fminpt(2, "01/01/2020", nullptr, 0, &v, &storage), 2);
  EXPECT_EQ(fminpt(18, "x", nullptr, 0, &v, &storage), 2);
  // A null text is refused; it does not stand for the unknown value as "?" does.
  EXPECT_EQ(fminpt(4, nullptr, nullptr, 0, &v, &storage), 2);
}

}  // namespace
}  // namespace dak
