// The one-way code and the authorization key (definition in onewaycode.h).
#include "runtime/onewaycode.h"

#include <cstring>

#include "runtime/checksum.h"

namespace dak {

namespace {
constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
static_assert(sizeof kLetters == 53);
}  // namespace

void utend(const uint8_t* text, uint32_t length, char* code) {
  uint16_t s = 0x6B3D;
  for (uint32_t i = 0; i < 16; ++i) {
    s = calc_crc_big(static_cast<uint16_t>(s ^ (0x9E37u * (i + 1))), text, length);
    s = calc_crc_big(s, reinterpret_cast<const uint8_t*>(code), i);
    s = static_cast<uint16_t>(s * 0xA5B3u + (s >> 7) + i);
    code[i] = kLetters[s % 52];
  }
  code[16] = '\0';
}

void dbut_utend(const uint8_t* text, uint32_t length, char* code) { utend(text, length, code); }

uint32_t utauthkey(const char* text) {
  if (!text) text = "";
  char code[17];
  utend(reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(std::strlen(text)), code);
  const auto* c = reinterpret_cast<const uint8_t*>(code);
  return static_cast<uint32_t>(calc_crc(0, c, 16)) << 16 | calc_crc(0xFFFF, c, 16);
}

}  // namespace dak
