// CRC-16, CRC-32 and the additive block checksum (definitions in
// checksum.h). Both CRCs are reflected, so each is computed sixteen bytes at
// a time with "slicing" tables: table k gives the effect of a byte followed
// by k zero bytes, and the sixteen lookups of a step are independent.
#include "runtime/checksum.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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


namespace {

#if defined(__x86_64__)
// The CRC-32 register carried over n bytes (n a multiple of 16, at least
// 64) by carry-less multiplication: four 128-bit lanes folded forward 64
// bytes at a time, folded into one, then 16 bytes at a time, and the last
// 128 bits reduced to 32 (a Barrett reduction). The constants are powers
// of x modulo the polynomial, bit-reflected: a pair for carrying a lane 512
// bits, a pair for 128, one for the last 64 bits; then the quotient of x^64
// by the polynomial and the polynomial itself. The tests hold the result to
// zlib's for every length and offset the steps meet.
#define DAK_CLMUL __attribute__((target("pclmul,sse4.1")))

DAK_CLMUL inline __m128i load(const uint8_t* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); }

// A lane carried 128 bits forward (k: its two constants) onto the next.
DAK_CLMUL inline __m128i fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

DAK_CLMUL uint32_t foldCrc32(uint32_t crc, const uint8_t* p, size_t n) {
  const __m128i k1k2 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
  const __m128i k3k4 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
  const __m128i k5 = _mm_set_epi64x(0, 0x163cd6124);
  const __m128i poly = _mm_set_epi64x(0x1f7011641, 0x1db710641);
  const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
  __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
  p += 64;
  n -= 64;
  for (; n >= 64; p += 64, n -= 64) {
    x1 = fold(x1, k1k2, load(p));
    x2 = fold(x2, k1k2, load(p + 16));
    x3 = fold(x3, k1k2, load(p + 32));
    x4 = fold(x4, k1k2, load(p + 48));
  }
  x1 = fold(x1, k3k4, x2);
  x1 = fold(x1, k3k4, x3);
  x1 = fold(x1, k3k4, x4);
  for (; n >= 16; p += 16, n -= 16) x1 = fold(x1, k3k4, load(p));
  // 128 bits to 64 (with 32 zero bits appended), then to 32 by Barrett.
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(k3k4, x1, 0x01), _mm_srli_si128(x1, 8));
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 4), _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k5, 0x00));
  __m128i t = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask32), poly, 0x10), mask32);
  t = _mm_clmulepi64_si128(t, poly, 0x00);
  return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, t), 1));
}

#undef DAK_CLMUL

// Asked once, at start-up (another start-up constructor may run first).
const bool kHaveClmul = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}();
#endif

}  // namespace

uint32_t crc32Zlib(uint32_t crc, const uint8_t* bytes, size_t n) {
  uint32_t r = ~crc;
#if defined(__x86_64__)
  if (n >= 64 && kHaveClmul) {
    const size_t bulk = n & ~size_t{15};
    r = foldCrc32(r, bytes, bulk);
    bytes += bulk;
    n -= bulk;
  }
#endif
  return ~reflectedCrc<uint32_t>(kCrc32, r, bytes, n);
}

// The same polynomial and reflection as the usual CRC-32 with the register
// starting at 0 and no final inversion: the usual one continued from
// 0xFFFFFFFF (whose entry inversion makes the register 0), inverted, which
// takes the carry-less path for long runs (backup volumes, dump records).
uint32_t mvcrc32(const uint8_t* bytes, uint32_t n) { return ~crc32Zlib(0xFFFFFFFFu, bytes, n); }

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
