// CRC-16, CRC-32 and the additive block checksum (definitions in
// checksum.h). Both CRCs are reflected, so each is computed sixteen bytes at
// a time with "slicing" tables: table k gives the effect of a byte followed
// by k zero bytes, and the sixteen lookups of a step are independent.
#include "runtime/checksum.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>

namespace dak {

namespace {

constexpr int kSlices = 16;  // bytes per step

template <typename T>
using Slices = std::array<std::array<T, 256>, kSlices>;

template <typename T>
constexpr Slices<T> makeSlices(T poly) {
  Slices<T> t{};
  for (unsigned i = 0; i < 256; ++i) {
    T c = static_cast<T>(i);
    for (int k = 0; k < 8; ++k) c = static_cast<T>((c & 1) ? (c >> 1) ^ poly : c >> 1);
    t[0][i] = c;
  }
  for (unsigned i = 0; i < 256; ++i)
    for (int k = 1; k < kSlices; ++k)
      t[k][i] = static_cast<T>((t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF]);
  return t;
}

constexpr auto kCrc16 = makeSlices<uint16_t>(0xA001);
constexpr auto kCrc32 = makeSlices<uint32_t>(0xEDB88320u);

// One reflected CRC over [p, p + n) from crc; T is the CRC's width.
template <typename T>
T reflectedCrc(const Slices<T>& t, T crc, const uint8_t* p, size_t n) {
  while (n >= kSlices) {
    // The CRC register lines up with the first sizeof(T) bytes of the step;
    // byte j of the step goes through the table for kSlices-1-j zero bytes.
    uint32_t lo = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                  static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    lo ^= crc;
    uint32_t r = t[kSlices - 1][lo & 0xFF] ^ t[kSlices - 2][(lo >> 8) & 0xFF] ^
                 t[kSlices - 3][(lo >> 16) & 0xFF] ^ t[kSlices - 4][lo >> 24];
#pragma GCC unroll 16
    for (int j = 4; j < kSlices; ++j) r ^= t[kSlices - 1 - j][p[j]];
    crc = static_cast<T>(r);
    p += kSlices;
    n -= kSlices;
  }
  while (n--) crc = static_cast<T>((crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF]);
  return crc;
}

}  // namespace

const std::array<uint16_t, 256> ctab = kCrc16[0];
const std::array<uint16_t, 256>& dbut_ctab = ctab;

uint16_t calc_crc(uint16_t seed, const uint8_t* bytes, int32_t n) {
  if (n <= 0) return seed;
  return reflectedCrc<uint16_t>(kCrc16, seed, bytes, static_cast<size_t>(n));
}

uint16_t dbut_calc_crc(uint16_t seed, const uint8_t* bytes, int32_t n) {
  return calc_crc(seed, bytes, n);
}

uint16_t calc_crc_big(uint16_t seed, const uint8_t* bytes, uint32_t n) {
  return reflectedCrc<uint16_t>(kCrc16, seed, bytes, n);
}

uint32_t mvcrc32(const uint8_t* bytes, uint32_t n) {
  return reflectedCrc<uint32_t>(kCrc32, 0, bytes, n);
}

int32_t utcheckSum16(const uint8_t* buffer, int32_t n) {
  if (n < 32) return 0;
  const size_t len = static_cast<size_t>(n) & ~size_t{31};
  uint16_t sum = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // Only the sum's low 16 bits are kept, so lanes of 16 bits that wrap
    // give them exactly: two vectors of eight words a 32-byte step (every
    // block write sums its block).
    using Words = uint16_t __attribute__((vector_size(16)));
    Words a{}, b{};
    for (size_t i = 0; i < len; i += 32) {
      Words x, y;
      std::memcpy(&x, buffer + i, sizeof x);
      std::memcpy(&y, buffer + i + 16, sizeof y);
      a += x;
      b += y;
    }
    a += b;
    for (int j = 0; j < 8; ++j) sum = static_cast<uint16_t>(sum + a[j]);
  } else {
    for (size_t i = 0; i < len; i += 2) sum = static_cast<uint16_t>(sum + (buffer[i] | buffer[i + 1] << 8));
  }
  return static_cast<int16_t>(sum);
}

}  // namespace dak
