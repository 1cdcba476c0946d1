// Variable-length integer codecs: the stated examples, every boundary
// between lengths, random round trips checked against a reference that
// finds the shortest acceptable length by trying each one in turn, and the
// refusal of truncated or over-long fields by the checked decoders.
#include "runtime/varint.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "support/oracle.h"

namespace dak {
namespace {

std::string bytesOf(const uint8_t* b, int n) { return std::string(reinterpret_cast<const char*>(b), n); }

// The shortest signed form, from the rules: try each length in turn; a
// length fits when the value's low bytes sign-extend back to it, and in the
// shortened forms (2, 3 and, for 64 bits, 5 to 7) the leading byte is
// neither 0x7F nor 0x80 (1 byte: -128 is excluded).
int refSignedLength(int64_t v, bool wide) {
  if (v == 0) return 0;
  int maxLen = wide ? 8 : 4;
  for (int n = 1; n < maxLen; ++n) {
    int shift = 64 - 8 * n;
    int64_t back = static_cast<int64_t>(static_cast<uint64_t>(v) << shift) >> shift;
    if (back != v) continue;
    uint8_t lead = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * (n - 1)));
    if (n == 1 && v == -128) continue;
    if (n == 4) return 4;  // the 64-bit form's 4 bytes take the whole 32-bit range
    if (n >= 2 && (lead == 0x7F || lead == 0x80)) continue;
    return n;
  }
  return maxLen;
}

// The shortest unsigned form: the fewest bytes that hold the value, with a
// 2- to 7-byte form never led by 0xFF.
int refUnsignedLength(uint64_t v, bool wide) {
  if (v == 0) return 0;
  int maxLen = wide ? 8 : 4;
  for (int n = 1; n < maxLen; ++n) {
    if (n < 8 && v >> (8 * n)) continue;
    uint8_t lead = static_cast<uint8_t>(v >> (8 * (n - 1)));
    if (n >= 2 && lead == 0xFF) continue;
    return n;
  }
  return maxLen;
}

// Values at and around every length boundary: ±2^k and the 0x7F/0x80/0xFF
// leading-byte limits at every byte position.
std::vector<uint64_t> boundaryValues() {
  std::vector<uint64_t> v;
  for (int k = 0; k < 64; ++k) {
    for (int64_t d = -2; d <= 2; ++d) {
      v.push_back((uint64_t{1} << k) + d);
      v.push_back(-(uint64_t{1} << k) + d);
    }
  }
  for (int pos = 0; pos < 8; ++pos) {
    for (uint64_t lead : {0x7Eull, 0x7Full, 0x80ull, 0x81ull, 0xFEull, 0xFFull}) {
      for (int64_t d = -1; d <= 1; ++d) {
        v.push_back((lead << (8 * pos)) + d);
        v.push_back(~(lead << (8 * pos)) + d);
      }
    }
  }
  return v;
}

TEST(VarInt, StatedExamples) {
  struct Case {
    int64_t value;
    std::vector<uint8_t> bytes;
  };
  const Case signed32[] = {
      {0, {}},
      {127, {0x7F}},
      {128, {0x00, 0x80}},
      {0x7f00, {0x00, 0x7F, 0x00}},
      {0x7eff, {0x7E, 0xFF}},
      {-128, {0xFF, 0x80}},
      {-127, {0x81}},
      {INT32_MAX, {0x7F, 0xFF, 0xFF, 0xFF}},
      {INT32_MIN, {0x80, 0x00, 0x00, 0x00}},
  };
  for (const Case& c : signed32) {
    uint8_t b[8] = {};
    int n = slngv(b, static_cast<int32_t>(c.value));
    EXPECT_EQ(bytesOf(c.bytes.data(), static_cast<int>(c.bytes.size())), bytesOf(b, n)) << c.value;
    EXPECT_EQ(c.value, xlngv(b, n)) << c.value;
    // Every 32-bit value has the same bytes in the 64-bit form.
    uint8_t w[8] = {};
    EXPECT_EQ(n, slng64v(w, c.value)) << c.value;
    EXPECT_EQ(bytesOf(b, n), bytesOf(w, n)) << c.value;
  }
  uint8_t b[8];
  ASSERT_EQ(5, slng64v(b, int64_t{INT32_MAX} + 1));
  const uint8_t five[] = {0x00, 0x80, 0x00, 0x00, 0x00};
  EXPECT_EQ(bytesOf(five, 5), bytesOf(b, 5));

  ASSERT_EQ(3, sulngv(b, 65280));
  const uint8_t ff00[] = {0x00, 0xFF, 0x00};
  EXPECT_EQ(bytesOf(ff00, 3), bytesOf(b, 3));
  ASSERT_EQ(2, sulngv(b, 65279));
  ASSERT_EQ(1, sulngv(b, 255));
  EXPECT_EQ(0xFF, b[0]);

  const uint8_t ff[] = {0xFF, 0x12, 0x34};
  EXPECT_EQ(0, xlngv(ff, 0));
  EXPECT_EQ(0, xlng64v(ff, 0));
  EXPECT_EQ(-1, xlngv(ff, 1));
  EXPECT_EQ(255u, xulngv(ff, 1));
  EXPECT_EQ(0u, xulngv(ff, 0));
}

TEST(VarInt, LengthsAboveTheMaximum) {
  const uint8_t neg[9] = {0x80, 1, 2, 3, 4, 5, 6, 7, 8};
  const uint8_t pos[9] = {0x7F, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(-1, xlngv(neg, 5));
  EXPECT_EQ(0, xlngv(pos, 5));
  EXPECT_EQ(-1, xlng64v(neg, 9));
  EXPECT_EQ(0, xlng64v(pos, 9));
  EXPECT_EQ(0u, xulngv(neg, 5));
  EXPECT_EQ(0u, xulng64v(neg, 9));
  EXPECT_EQ(0, xlngv(neg, -1));
  EXPECT_EQ(0u, dbut_xulng64v(neg, -3));
}

TEST(VarInt, BoundariesAndRandomValuesRoundTripAtTheShortestLength) {
  std::vector<uint64_t> values = boundaryValues();
  std::mt19937_64 rng(106);
  for (int i = 0; i < 50000; ++i) values.push_back(rng() >> (rng() % 64));
  for (uint64_t u : values) {
    const int64_t s64 = static_cast<int64_t>(u);
    const int32_t s32 = static_cast<int32_t>(u);
    uint8_t b[8];

    int n = slngv(b, s32);
    ASSERT_EQ(refSignedLength(s32, false), n) << s32;
    ASSERT_EQ(s32, xlngv(b, n)) << s32;
    ASSERT_EQ(n, dbut_slngv(b, s32));
    ASSERT_EQ(s32, dbut_xlngv(b, n));

    n = slng64v(b, s64);
    ASSERT_EQ(refSignedLength(s64, true), n) << s64;
    ASSERT_EQ(s64, xlng64v(b, n)) << s64;
    if (n >= 2 && n != 4 && n != 8) {
      ASSERT_NE(0x7F, b[0]) << s64;
      ASSERT_NE(0x80, b[0]) << s64;
    }

    n = sulngv(b, static_cast<uint32_t>(u));
    ASSERT_EQ(refUnsignedLength(static_cast<uint32_t>(u), false), n) << u;
    ASSERT_EQ(static_cast<uint32_t>(u), xulngv(b, n)) << u;

    n = sulng64v(b, u);
    ASSERT_EQ(refUnsignedLength(u, true), n) << u;
    ASSERT_EQ(u, xulng64v(b, n)) << u;
    ASSERT_EQ(n, dbut_sulng64v(b, u));
  }
}

// Python's int.to_bytes/from_bytes as an independent judge of the bytes for
// a batch of values of every length.
TEST(VarInt, SignedBytesAgreeWithPython) {
  std::vector<uint64_t> values = boundaryValues();
  std::string input, ours;
  for (uint64_t u : values) {
    int64_t v = static_cast<int64_t>(u);
    uint8_t b[8];
    int n = slng64v(b, v);
    input += std::to_string(v) + " " + std::to_string(n) + "\n";
    ours += daktest::hexOf(bytesOf(b, n)) + "\n";
  }
  std::string py = daktest::python(
      "import sys\n"
      "out = []\n"
      "for line in sys.stdin.read().splitlines():\n"
      "    v, n = map(int, line.split())\n"
      "    out.append(v.to_bytes(n, 'big', signed=True).hex())\n"
      "print('\\n'.join(out))\n",
      input);
  EXPECT_EQ(ours, py);
}

TEST(VarInt, CheckedDecodersRefuseTruncatedAndOverlongFields) {
  uint8_t b[8];
  int n = slng64v(b, -0x123456789ABL);
  ASSERT_EQ(6, n);
  int64_t v64 = 42;
  EXPECT_EQ(-1, xlng64vChecked(b, b + n - 1, n, v64));  // one byte short
  EXPECT_EQ(42, v64);
  EXPECT_EQ(-1, xlng64vChecked(b, b + 8, 9, v64));  // longer than the form
  EXPECT_EQ(-1, xlng64vChecked(b, b + 8, -1, v64));
  EXPECT_EQ(0, xlng64vChecked(b, b + n, n, v64));
  EXPECT_EQ(-0x123456789ABL, v64);

  n = slngv(b, 300);
  int32_t v32 = 7;
  EXPECT_EQ(-1, xlngvChecked(b, b + 1, n, v32));
  EXPECT_EQ(-1, xlngvChecked(b, b + 8, 5, v32));
  EXPECT_EQ(7, v32);
  EXPECT_EQ(0, xlngvChecked(b, b + n, n, v32));
  EXPECT_EQ(300, v32);
  EXPECT_EQ(0, xlngvChecked(b, b, 0, v32));  // an empty field is the value 0
  EXPECT_EQ(0, v32);

  n = sulngv(b, 70000);
  uint32_t u32 = 1;
  EXPECT_EQ(-1, xulngvChecked(b, b + n - 1, n, u32));
  EXPECT_EQ(-1, xulngvChecked(b, b + 8, 5, u32));
  EXPECT_EQ(0, xulngvChecked(b, b + n, n, u32));
  EXPECT_EQ(70000u, u32);

  n = sulng64v(b, ~uint64_t{0});
  ASSERT_EQ(8, n);
  uint64_t u64 = 1;
  EXPECT_EQ(-1, xulng64vChecked(b, b + 7, 8, u64));
  EXPECT_EQ(-1, xulng64vChecked(b + 1, b, 0, u64));  // limit before p
  EXPECT_EQ(0, xulng64vChecked(b, b + 8, 8, u64));
  EXPECT_EQ(~uint64_t{0}, u64);
}

}  // namespace
}  // namespace dak
