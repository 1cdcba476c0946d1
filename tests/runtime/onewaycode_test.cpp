// The one-way code and the authorization key: a second implementation
// written here from the stored definition (with a bit-by-bit CRC-16) must
// give the same codes, since stored passwords and stamps depend on it.
#include "runtime/onewaycode.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <random>
#include <set>
#include <string>

namespace dak {
namespace {

uint16_t bitCrc16(uint16_t crc, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

std::string refCode(const std::string& text) {
  static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  const auto* t = reinterpret_cast<const uint8_t*>(text.data());
  std::string code;
  uint32_t s = 0x6B3D;
  for (uint32_t i = 0; i < 16; ++i) {
    s = bitCrc16(static_cast<uint16_t>((s ^ (0x9E37 * (i + 1))) & 0xFFFF), t, text.size());
    s = bitCrc16(static_cast<uint16_t>(s), reinterpret_cast<const uint8_t*>(code.data()), code.size());
    s = (s * 0xA5B3 + (s >> 7) + i) & 0xFFFF;
    code += letters[s % 52];
  }
  return code;
}

TEST(OneWayCode, FollowsTheStoredDefinition) {
  std::mt19937_64 rng(52);
  std::set<std::string> texts, codes;
  for (int i = 0; i < 500; ++i) {
    std::string text(rng() % 40, '\0');
    for (char& c : text) c = static_cast<char>(rng());
    char code[18];
    std::memset(code, 'X', sizeof code);
    utend(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()), code);
    ASSERT_EQ('\0', code[16]);
    ASSERT_EQ('X', code[17]);  // nothing past the terminator
    for (int k = 0; k < 16; ++k) ASSERT_TRUE(std::isalpha(static_cast<unsigned char>(code[k])));
    ASSERT_EQ(refCode(text), std::string(code)) << i;
    char twin[17];
    dbut_utend(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()), twin);
    ASSERT_STREQ(code, twin);
    texts.insert(text);
    codes.insert(code);
  }
  EXPECT_EQ(texts.size(), codes.size());  // distinct inputs give distinct codes in practice
  char empty[17];
  utend(nullptr, 0, empty);
  EXPECT_EQ(refCode(""), std::string(empty));
}

TEST(OneWayCode, AuthorizationKeyIsTwoCrcsOfTheCode) {
  for (const char* text : {"", "secret", "a much longer authorization key text"}) {
    std::string code = refCode(text);
    const auto* c = reinterpret_cast<const uint8_t*>(code.data());
    uint32_t want = static_cast<uint32_t>(bitCrc16(0, c, 16)) << 16 | bitCrc16(0xFFFF, c, 16);
    EXPECT_EQ(want, utauthkey(text)) << text;
  }
  EXPECT_EQ(utauthkey(""), utauthkey(nullptr));
  EXPECT_NE(utauthkey("key1"), utauthkey("key2"));
}

}  // namespace
}  // namespace dak
