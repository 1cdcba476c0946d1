// Field helpers of the conversion map file: decimal text fields, name
// fields, star fill and the entry key.
#include "codepage/convmap.h"

#include <cstring>

#include "runtime/checksum.h"

namespace dak {

bool cmIsDbcsType(int type) {
  return type == 17 || type == 18 || type == 50 || type == 81 || type == 89;
}

bool cmPutNumber(char* field, int width, uint32_t value) {
  char digits[12];
  int n = 0;
  // Runs at least once, so zero becomes "0"; digits come out lowest first, 305 as 5, 0, 3.
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value && n < 11);
  std::memset(field, 0, static_cast<size_t>(width));
  if (value || n > width) return false;
  for (int i = 0; i < n; ++i) field[i] = digits[n - 1 - i];
  return true;
}

uint32_t cmGetNumber(const char* field, int width) {
  uint32_t v = 0;
  // The width bound matters because a full field has no NUL: 9999999 fills all seven bytes of an
  // offset. No leading digit reads as 0.
  for (int i = 0; i < width && field[i] >= '0' && field[i] <= '9'; ++i)
    v = v * 10 + static_cast<uint32_t>(field[i] - '0');
  return v;
}

void cmPutName(char* field, const char* name) {
  std::memset(field, 0, 20);
  // Byte 19 keeps its zero from the fill, so a cut name still ends in a NUL.
  if (name) std::strncpy(field, name, kCmNameMax);
}

void cmStars(char* p, size_t n) { std::memset(p, '*', n); }

// Different names can share a key, so findConv also compares both strings.
uint16_t ccMakeKey(const char* name1, int type, const char* name2) {
  uint8_t text[48];
  size_t n = 0;
  for (const char* s = name1; s && *s && n < 20; ++s) text[n++] = static_cast<uint8_t>(*s);
  // Keeps the names apart: "AB", "C" and "A", "BC" give different bytes.
  text[n++] = static_cast<uint8_t>(type);
  for (const char* s = name2; s && *s && n < 47; ++s) text[n++] = static_cast<uint8_t>(*s);
  return calc_crc(0, text, static_cast<int32_t>(n));
}

}  // namespace dak
