// Bit masks against std::bitset as the model: random set and clear steps on
// a word array, then every bit read back through both the word test and the
// byte test over the same storage (on this little-endian machine bit n of
// the words is bit n of the bytes).
#include "runtime/utmask.h"

#include <gtest/gtest.h>

#include <bitset>
#include <cstring>
#include <random>

namespace {

TEST(UtMask, FollowsABitsetModelThroughWordsAndBytes) {
  constexpr uint32_t kBits = 320;  // ten words
  uint32_t words[kBits / 32] = {};
  std::bitset<kBits> model;
  std::mt19937 rng(38);
  for (int step = 0; step < 5000; ++step) {
    const uint32_t n = rng() % kBits;
    if (rng() & 1) {
      dak::utsetbit(words, n);
      model.set(n);
    } else {
      dak::utclrbit(words, n);
      model.reset(n);
    }
    ASSERT_EQ(dak::uttstbit(words, n), model.test(n) ? 1 : 0) << "bit " << n;
  }
  uint8_t bytes[sizeof words];
  std::memcpy(bytes, words, sizeof words);
  for (uint32_t n = 0; n < kBits; ++n) {
    EXPECT_EQ(dak::uttstbit(words, n), model.test(n) ? 1 : 0) << "bit " << n;
    EXPECT_EQ(dak::uttstbyt(nullptr, bytes, n), model.test(n) ? 1 : 0) << "bit " << n;
  }
}

TEST(UtMask, BitOrderWithinWordsAndBytes) {
  // Word 1 bit 31 is bit 63; byte 2 bit 7 (value 128) is bit 23.
  uint32_t words[2] = {};
  dak::utsetbit(words, 63);
  dak::utsetbit(words, 0);
  EXPECT_EQ(words[0], 1u);
  EXPECT_EQ(words[1], 0x80000000u);
  dak::utclrbit(words, 0);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 0x80000000u);
  const uint8_t bytes[3] = {0x01, 0x00, 0x80};
  EXPECT_EQ(dak::uttstbyt(nullptr, bytes, 0), 1);
  EXPECT_EQ(dak::uttstbyt(nullptr, bytes, 1), 0);
  EXPECT_EQ(dak::uttstbyt(nullptr, bytes, 23), 1);
  EXPECT_EQ(dak::uttstbyt(nullptr, bytes, 22), 0);
}

}  // namespace
