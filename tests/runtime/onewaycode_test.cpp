// The one-way code and the authorization key: the codes are checked against
// Python's hashlib, which computes the stored definition independently,
// since stored passwords and stamps depend on it.
#include "runtime/onewaycode.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace dak {
namespace {

uint16_t bitCrc16(uint16_t crc, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

// The codes of `texts` as Python's hashlib gives them from the definition.
std::vector<std::string> refCodes(const std::vector<std::string>& texts) {
  char name[] = "/tmp/dakowcXXXXXX";
  const int fd = ::mkstemp(name);
  if (fd < 0) return {};
  ::close(fd);
  {
    std::ofstream out(name);
    static const char hex[] = "0123456789abcdef";
    for (const std::string& t : texts) {
      for (unsigned char c : t) out << hex[c >> 4] << hex[c & 15];
      out << "\n";
    }
  }
  const std::string script =
      "import hashlib,sys\n"
      "L='ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz'\n"
      "for line in sys.stdin:\n"
      "  d=hashlib.sha256(bytes.fromhex(line.strip())).digest()\n"
      "  print(''.join(L[(d[2*i]*256+d[2*i+1])%52] for i in range(16)))\n";
  const std::string cmd = std::string("'") + DAK_TEST_PYTHON + "' -c \"" + script + "\" < " + name;
  std::vector<std::string> codes;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char line[64];
    while (std::fgets(line, sizeof line, p)) {
      std::string code(line);
      if (!code.empty() && code.back() == '\n') code.pop_back();
      codes.push_back(code);
    }
    ::pclose(p);
  }
  ::unlink(name);
  return codes;
}

TEST(OneWayCode, FollowsTheStoredDefinition) {
  std::mt19937_64 rng(52);
  std::vector<std::string> texts{""};
  for (int i = 0; i < 500; ++i) {
    std::string text(rng() % 80, '\0');
    for (char& c : text) c = static_cast<char>(rng());
    texts.push_back(text);
  }
  const std::vector<std::string> want = refCodes(texts);
  ASSERT_EQ(want.size(), texts.size()) << "the reference did not run";
  std::set<std::string> distinct, codes;
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string& text = texts[i];
    char code[18];
    std::memset(code, 'X', sizeof code);
    utend(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()), code);
    ASSERT_EQ('\0', code[16]);
    ASSERT_EQ('X', code[17]);  // nothing past the terminator
    for (int k = 0; k < 16; ++k) ASSERT_TRUE(std::isalpha(static_cast<unsigned char>(code[k])));
    ASSERT_EQ(want[i], std::string(code)) << i;
    char twin[17];
    dbut_utend(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()), twin);
    ASSERT_STREQ(code, twin);
    distinct.insert(text);
    codes.insert(code);
  }
  EXPECT_EQ(distinct.size(), codes.size());
  char empty[17];
  utend(nullptr, 0, empty);
  EXPECT_EQ(want[0], std::string(empty));
}

// The code of a password is what the user table keeps: no two texts found
// with the same code, or either would open the other's account. More texts
// of one length than a 16-bit value has states, all with distinct codes.
TEST(OneWayCode, TextsOfOneLengthDoNotShareACode) {
  std::set<std::string> codes;
  constexpr uint32_t kTexts = 70000;
  for (uint32_t i = 0; i < kTexts; ++i) {
    const uint8_t text[4] = {uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
    char code[17];
    utend(text, sizeof text, code);
    codes.insert(code);
  }
  EXPECT_EQ(codes.size(), kTexts) << "distinct texts share a code";
}

TEST(OneWayCode, AuthorizationKeyIsTwoCrcsOfTheCode) {
  for (const char* text : {"", "secret", "a much longer authorization key text"}) {
    const std::string code = refCodes({text}).at(0);
    const auto* c = reinterpret_cast<const uint8_t*>(code.data());
    uint32_t want = static_cast<uint32_t>(bitCrc16(0, c, 16)) << 16 | bitCrc16(0xFFFF, c, 16);
    EXPECT_EQ(want, utauthkey(text)) << text;
  }
  EXPECT_EQ(utauthkey(""), utauthkey(nullptr));
  EXPECT_NE(utauthkey("key1"), utauthkey("key2"));
}

}  // namespace
}  // namespace dak
