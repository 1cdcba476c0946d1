// Fixed-width big-endian codecs, checked against glibc's host-to-big-endian
// conversions over random values, plus the stated sign rules of xct and
// rcode_xct and exact bit patterns of floating-point values.
#include "runtime/byteorder.h"

#include <endian.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace dak {
namespace {

TEST(ByteOrder, IntegersMatchGlibcBigEndianOverRandomValues) {
  std::mt19937_64 rng(1106);
  for (int i = 0; i < 20000; ++i) {
    // Mix magnitudes so that short values and sign changes are common.
    uint64_t r = rng() >> (rng() % 64);
    if (rng() & 1) r = ~r;
    uint8_t got[8], want[8];

    sct(got, static_cast<int32_t>(r));
    uint16_t w16 = htobe16(static_cast<uint16_t>(r));
    std::memcpy(want, &w16, 2);
    ASSERT_EQ(0, std::memcmp(got, want, 2));
    ASSERT_EQ(static_cast<int16_t>(r), xct(want));
    ASSERT_EQ(static_cast<uint16_t>(r), rcode_xct(want));

    slng(got, static_cast<int32_t>(r));
    uint32_t w32 = htobe32(static_cast<uint32_t>(r));
    std::memcpy(want, &w32, 4);
    ASSERT_EQ(0, std::memcmp(got, want, 4));
    ASSERT_EQ(static_cast<int32_t>(r), xlng(want));
    rcode_slng(got, static_cast<int32_t>(r));
    ASSERT_EQ(0, std::memcmp(got, want, 4));
    ASSERT_EQ(static_cast<int32_t>(r), rcode_xlng(want));

    slng64(got, static_cast<int64_t>(r));
    uint64_t w64 = htobe64(r);
    std::memcpy(want, &w64, 8);
    ASSERT_EQ(0, std::memcmp(got, want, 8));
    ASSERT_EQ(static_cast<int64_t>(r), xlng64(want));
    rcode_slng64(got, static_cast<int64_t>(r));
    ASSERT_EQ(0, std::memcmp(got, want, 8));
    ASSERT_EQ(static_cast<int64_t>(r), rcode_xlng64(want));
  }
}

TEST(ByteOrder, SixteenBitSignRules) {
  const uint8_t fffe[2] = {0xFF, 0xFE};
  EXPECT_EQ(-2, xct(fffe));
  EXPECT_EQ(-2, dbut_xct(fffe));
  EXPECT_EQ(65534, rcode_xct(fffe));
  const uint8_t top[2] = {0x80, 0x00};
  EXPECT_EQ(-32768, xct(top));
  EXPECT_EQ(32768, rcode_xct(top));
  // sct keeps the low 16 bits of a wider value.
  uint8_t b[2];
  sct(b, 0x12345678);
  EXPECT_EQ(0x56, b[0]);
  EXPECT_EQ(0x78, b[1]);
  // A compiled-procedure 16-bit value reads back as written.
  rcode_sct(b, 0xABCD);
  EXPECT_EQ(0xAB, b[0]);
  EXPECT_EQ(0xABCD, rcode_xct(b));
}

TEST(ByteOrder, FloatingPointIsIeeeMostSignificantFirst) {
  struct {
    double v;
    uint8_t bytes[8];
  } doubles[] = {
      {1.0, {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
      {-2.5, {0xC0, 0x04, 0, 0, 0, 0, 0, 0}},
      {0.1, {0x3F, 0xB9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9A}},
      {-0.0, {0x80, 0, 0, 0, 0, 0, 0, 0}},
      {std::numeric_limits<double>::infinity(), {0x7F, 0xF0, 0, 0, 0, 0, 0, 0}},
      {std::numeric_limits<double>::denorm_min(), {0, 0, 0, 0, 0, 0, 0, 1}},
  };
  for (const auto& c : doubles) {
    uint8_t b[8];
    sdbl(b, c.v);
    EXPECT_EQ(0, std::memcmp(b, c.bytes, 8)) << c.v;
    double back = xdbl(c.bytes);
    EXPECT_EQ(std::bit_cast<uint64_t>(c.v), std::bit_cast<uint64_t>(back)) << c.v;
    EXPECT_EQ(std::bit_cast<uint64_t>(c.v), std::bit_cast<uint64_t>(dbut_xdbl(c.bytes)));
  }
  struct {
    float v;
    uint8_t bytes[4];
  } floats[] = {
      {1.0f, {0x3F, 0x80, 0, 0}},
      {-2.5f, {0xC0, 0x20, 0, 0}},
      {0.1f, {0x3D, 0xCC, 0xCC, 0xCD}},
      {-std::numeric_limits<float>::infinity(), {0xFF, 0x80, 0, 0}},
  };
  for (const auto& c : floats) {
    uint8_t b[4];
    sflt(b, c.v);
    EXPECT_EQ(0, std::memcmp(b, c.bytes, 4)) << c.v;
    EXPECT_EQ(std::bit_cast<uint32_t>(c.v), std::bit_cast<uint32_t>(xflt(c.bytes))) << c.v;
  }
  // A NaN's payload survives the round trip bit for bit.
  uint64_t nanBits = 0x7FF8000000012345ull;
  uint8_t b[8];
  sdbl(b, std::bit_cast<double>(nanBits));
  EXPECT_EQ(nanBits, std::bit_cast<uint64_t>(xdbl(b)));
}

TEST(ByteOrder, RandomFloatingPointBitPatternsRoundTrip) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 10000; ++i) {
    uint64_t bits = rng();
    uint8_t b[8];
    dbut_sdbl(b, std::bit_cast<double>(bits));
    uint64_t be = htobe64(bits);
    ASSERT_EQ(0, std::memcmp(b, &be, 8));
    ASSERT_EQ(bits, std::bit_cast<uint64_t>(xdbl(b)));
    uint32_t fbits = static_cast<uint32_t>(bits);
    sflt(b, std::bit_cast<float>(fbits));
    // Signalling NaNs may be quietened by the FPU on the way through a
    // register; every other pattern must be exact.
    float f = std::bit_cast<float>(fbits);
    if (!std::isnan(f)) {
      ASSERT_EQ(fbits, std::bit_cast<uint32_t>(xflt(b)));
    }
  }
}

}  // namespace
}  // namespace dak
