// CRC-16, CRC-32 and the block checksum against references written here
// from each definition (bit by bit: polynomial, reflection, initial value,
// final XOR), and the CRC-32 against zlib's crc32, to which it relates by
// the initial value and final inversion.
#include "runtime/checksum.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace dak {
namespace {

// A reflected CRC of width w (bits), polynomial given in normal (MSB-first)
// form: reflect it and shift one bit at a time.
uint32_t bitwiseReflectedCrc(uint32_t poly, int w, uint32_t init, uint32_t xorOut,
                             const uint8_t* p, size_t n) {
  uint32_t rpoly = 0;
  for (int i = 0; i < w; ++i)
    if (poly & (1u << i)) rpoly |= 1u << (w - 1 - i);
  uint32_t mask = w == 32 ? 0xFFFFFFFFu : (1u << w) - 1;
  uint32_t crc = init & mask;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (crc >> 1) ^ rpoly : crc >> 1;
  }
  return (crc ^ xorOut) & mask;
}

// CRC-16/ARC form: polynomial 0x8005, reflected, init = seed, no final XOR.
uint16_t refCrc16(uint16_t seed, const uint8_t* p, size_t n) {
  return static_cast<uint16_t>(bitwiseReflectedCrc(0x8005, 16, seed, 0, p, n));
}
// Our CRC-32: polynomial 0x04C11DB7, reflected, init 0, no final XOR.
uint32_t refCrc32(const uint8_t* p, size_t n) { return bitwiseReflectedCrc(0x04C11DB7, 32, 0, 0, p, n); }

std::vector<uint8_t> randomBytes(std::mt19937_64& rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

const uint8_t kCheck[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

TEST(Crc16, TableIsTheArcTable) {
  for (int i = 0; i < 256; ++i) {
    uint8_t b = static_cast<uint8_t>(i);
    // Table entry i is the CRC of the one byte i from 0.
    ASSERT_EQ(refCrc16(0, &b, 1), ctab[i]) << i;
  }
  EXPECT_EQ(&ctab, &dbut_ctab);  // one table, two names
  // The published check value of CRC-16/ARC.
  EXPECT_EQ(0xBB3D, calc_crc(0, kCheck, 9));
}

TEST(Crc16, MatchesBitwiseReferenceForSeedsAndLengths) {
  std::mt19937_64 rng(1107);
  for (size_t n = 0; n < 300; ++n) {
    auto data = randomBytes(rng, n);
    uint16_t seed = static_cast<uint16_t>(rng());
    for (uint16_t s : {uint16_t{0}, uint16_t{9592}, seed}) {
      uint16_t want = refCrc16(s, data.data(), n);
      ASSERT_EQ(want, calc_crc(s, data.data(), static_cast<int32_t>(n))) << n;
      ASSERT_EQ(want, dbut_calc_crc(s, data.data(), static_cast<int32_t>(n))) << n;
      ASSERT_EQ(want, calc_crc_big(s, data.data(), static_cast<uint32_t>(n))) << n;
    }
  }
  // An empty run answers the seed; so does a negative count.
  EXPECT_EQ(9592, calc_crc(9592, kCheck, 0));
  EXPECT_EQ(9592, calc_crc(9592, kCheck, -5));
  EXPECT_EQ(1234, calc_crc_big(1234, nullptr, 0));
}

TEST(Crc16, LongRunsAndContinuation) {
  std::mt19937_64 rng(16);
  auto data = randomBytes(rng, 100000);
  const uint16_t whole = refCrc16(77, data.data(), data.size());
  EXPECT_EQ(whole, calc_crc_big(77, data.data(), 100000));
  // The 16-bit counter's largest count, and a count past it (processed
  // whole rather than wrapped).
  EXPECT_EQ(refCrc16(77, data.data(), 32768), calc_crc(77, data.data(), 32768));
  EXPECT_EQ(whole, calc_crc(77, data.data(), 100000));
  // Continuing from the CRC of a prefix gives the CRC of the whole.
  for (size_t cut : {size_t{1}, size_t{7}, size_t{8}, size_t{32768}, size_t{65537}}) {
    uint16_t a = calc_crc_big(77, data.data(), static_cast<uint32_t>(cut));
    EXPECT_EQ(whole, calc_crc_big(a, data.data() + cut, static_cast<uint32_t>(data.size() - cut))) << cut;
  }
}

TEST(Crc32, MatchesBitwiseReferenceAndZlib) {
  std::mt19937_64 rng(32);
  EXPECT_EQ(0u, mvcrc32(nullptr, 0));
  EXPECT_EQ(0u, mvcrc32(kCheck, 0));
  std::vector<size_t> lengths;
  for (size_t n = 1; n < 200; ++n) lengths.push_back(n);
  for (size_t n : {1000u, 4096u, 65536u, 100003u}) lengths.push_back(n);
  for (size_t n : lengths) {
    auto data = randomBytes(rng, n);
    // Misaligned starts exercise the eight-byte steps from every offset.
    size_t off = n > 8 ? rng() % 8 : 0;
    const uint8_t* p = data.data() + off;
    size_t len = n - off;
    uint32_t ours = mvcrc32(p, static_cast<uint32_t>(len));
    ASSERT_EQ(refCrc32(p, len), ours) << n;
    // zlib's crc32(c, ...) inverts c on entry and the result on exit: from
    // 0xFFFFFFFF it starts at 0 like ours, and its answer is ours inverted.
    uLong z = crc32(0xFFFFFFFFul, p, static_cast<uInt>(len));
    ASSERT_EQ(static_cast<uint32_t>(z) ^ 0xFFFFFFFFu, ours) << n;
  }
  // Differs from the usual CRC-32 of the same bytes.
  EXPECT_NE(static_cast<uint32_t>(crc32(0, kCheck, 9)), mvcrc32(kCheck, 9));
  EXPECT_EQ(0xCBF43926u, static_cast<uint32_t>(crc32(0, kCheck, 9)));
}

// The usual CRC-32 against zlib's: every length the folding's steps meet
// (below, at and past 64 bytes, the 16-byte tails), each start offset
// within 16 bytes, continued from a previous result, and bytes whose lanes
// all carry (0xFF) or none (0).
TEST(Crc32, ZlibFormMatchesZlib) {
  std::mt19937_64 rng(64);
  EXPECT_EQ(0u, crc32Zlib(0, nullptr, 0));
  EXPECT_EQ(0xCBF43926u, crc32Zlib(0, kCheck, 9));
  std::vector<size_t> lengths;
  for (size_t n = 0; n < 300; ++n) lengths.push_back(n);
  for (size_t n : {1023u, 1024u, 4096u, 8192u + 40u, 65536u, 100003u}) lengths.push_back(n);
  for (size_t n : lengths) {
    for (int fill : {-1, 0, 0xFF}) {
      std::vector<uint8_t> data = randomBytes(rng, n + 16);
      if (fill >= 0) std::fill(data.begin(), data.end(), uint8_t(fill));
      const size_t off = rng() % 16;
      const uint8_t* p = data.data() + off;
      const uint32_t seed = uint32_t(rng());
      const uLong z = crc32(seed, p, static_cast<uInt>(n));
      ASSERT_EQ(static_cast<uint32_t>(z), crc32Zlib(seed, p, n)) << n << " off " << off << " fill " << fill;
      // Two pieces give the whole.
      const size_t cut = n ? rng() % n : 0;
      ASSERT_EQ(static_cast<uint32_t>(z), crc32Zlib(crc32Zlib(seed, p, cut), p + cut, n - cut)) << n << " cut " << cut;
    }
  }
}

// The block checksum: little-endian 16-bit words over whole 32-byte units.
int32_t refCheckSum16(const uint8_t* p, int32_t n) {
  int32_t units = n / 32;
  uint16_t sum = 0;
  for (int32_t i = 0; i < units * 16; ++i) sum = static_cast<uint16_t>(sum + (p[2 * i] + 256 * p[2 * i + 1]));
  return sum >= 0x8000 ? sum - 0x10000 : sum;
}

TEST(CheckSum16, WholeUnitsOfLittleEndianWords) {
  std::mt19937_64 rng(160);
  auto data = randomBytes(rng, 9000);
  for (int32_t n : {0, 1, 31, 32, 33, 63, 64, 65, 1000, 8192, 8999}) {
    EXPECT_EQ(refCheckSum16(data.data(), n), utcheckSum16(data.data(), n)) << n;
    // A block need not start on a word or vector boundary.
    EXPECT_EQ(refCheckSum16(data.data() + 1, n), utcheckSum16(data.data() + 1, n)) << n;
  }
  EXPECT_EQ(0, utcheckSum16(data.data(), 31));
  EXPECT_EQ(utcheckSum16(data.data(), 32), utcheckSum16(data.data(), 63));  // remainder ignored

  // Sign extension of the 16-bit sum, and byte order of the words.
  uint8_t block[32] = {};
  block[1] = 0x80;  // the word 0x8000
  EXPECT_EQ(-32768, utcheckSum16(block, 32));
  block[1] = 0;
  block[0] = 0x01;
  block[3] = 0x01;  // words 0x0001 and 0x0100
  EXPECT_EQ(0x0101, utcheckSum16(block, 32));
}

TEST(CheckSum16, StoredNegationMakesABlockSumToZero) {
  // The block writers' rule: with the checksum field at 0, store the
  // negated sum there; the whole block then sums to 0.
  std::mt19937_64 rng(4096);
  auto block = randomBytes(rng, 4096);
  block[16] = block[17] = 0;
  uint16_t neg = static_cast<uint16_t>(-utcheckSum16(block.data(), 4096));
  block[16] = static_cast<uint8_t>(neg);
  block[17] = static_cast<uint8_t>(neg >> 8);
  EXPECT_EQ(0, utcheckSum16(block.data(), 4096));
}

}  // namespace
}  // namespace dak
