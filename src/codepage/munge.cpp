// Re-indexing of single-byte collation and mapping tables through a
// single-byte conversion (see munge.h).
#include <cstring>

#include "codepage/munge.h"

namespace dak {

namespace {

int kindOf(ccConvHandle h) { return static_cast<int>(static_cast<const uint64_t*>(h)[-1] & 0x7f); }

// The byte each byte becomes, when the conversion goes byte for byte.
bool byteMap(ccConvHandle h, uint8_t* map) {
  if (!h) {
    for (int n = 0; n < 256; ++n) map[n] = static_cast<uint8_t>(n);
    return true;
  }
  const int k = kindOf(h);
  if (k == 1) {
    std::memcpy(map, h, 256);
    return true;
  }
  if (k != 7) return false;
  const auto* legs = static_cast<const ccConvHandle*>(h);
  uint8_t first[256], second[256];
  if (!byteMap(legs[0], first) || !byteMap(legs[1], second)) return false;
  for (int n = 0; n < 256; ++n) map[n] = second[first[n]];
  return true;
}

}  // namespace

bool utByteConversion(ccConvHandle conv) {
  uint8_t map[256];
  return byteMap(conv, map);
}

void utMungeCollation(uint8_t* table, ccConvHandle conv) {
  uint8_t map[256];
  if (!byteMap(conv, map)) return;
  uint8_t old[256];
  std::memcpy(old, table, 256);
  for (int n = 0; n < 256; ++n) table[map[n]] = old[n];
}

void utMungeMap(uint8_t* table, ccConvHandle conv) {
  uint8_t map[256];
  if (!byteMap(conv, map)) return;
  uint8_t old[256];
  std::memcpy(old, table, 256);
  for (int n = 0; n < 256; ++n) table[map[n]] = map[old[n]];
}

}  // namespace dak
