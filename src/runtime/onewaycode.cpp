// The one-way code and the authorization key (definition in onewaycode.h).
#include "runtime/onewaycode.h"

#include <openssl/evp.h>

#include <cstring>

#include "runtime/checksum.h"

namespace dak {

namespace {
constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
static_assert(sizeof kLetters == 53);
constexpr int kCodeLetters = 16;
static_assert(2 * kCodeLetters == 32, "one SHA-256 digest gives the letters");
}  // namespace

void utend(const uint8_t* text, uint32_t length, char* code) {
  static const uint8_t kNoText = 0;
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int got = 0;
  if (EVP_Digest(length ? text : &kNoText, length, digest, &got, EVP_sha256(), nullptr) != 1 ||
      got != 2 * kCodeLetters) {
    // No digest (no memory): an empty code, which no text has, so that it
    // never matches a stored code.
    code[0] = '\0';
    return;
  }
  for (int i = 0; i < kCodeLetters; ++i) {
    const unsigned v = unsigned(digest[2 * i]) << 8 | digest[2 * i + 1];
    code[i] = kLetters[v % 52];
  }
  code[kCodeLetters] = '\0';
}

void dbut_utend(const uint8_t* text, uint32_t length, char* code) { utend(text, length, code); }

uint32_t utauthkey(const char* text) {
  if (!text) text = "";
  char code[17] = {};
  utend(reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(std::strlen(text)), code);
  const auto* c = reinterpret_cast<const uint8_t*>(code);
  return static_cast<uint32_t>(calc_crc(0, c, 16)) << 16 | calc_crc(0xFFFF, c, 16);
}

}  // namespace dak
