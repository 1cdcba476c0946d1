// MD5 as RFC 1321 defines it: 64-byte blocks, four rounds of sixteen steps,
// little-endian words, a 64-bit bit count in the padding.
#include "runtime/md5.h"

#include <bit>
#include <cstring>

namespace dak {

namespace {

// Sine-derived additive constants, one per step.
constexpr uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};

// Left-rotation amounts per round, four per round.
constexpr int kS[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

void transform(uint32_t state[4], const uint8_t* block) {
  uint32_t x[16];
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i)
    x[i] = static_cast<uint32_t>(block[4 * i]) | static_cast<uint32_t>(block[4 * i + 1]) << 8 |
           static_cast<uint32_t>(block[4 * i + 2]) << 16 |
           static_cast<uint32_t>(block[4 * i + 3]) << 24;
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  // One step: a = b + rotl(a + f(b, c, d) + x[g] + T[i], s), then the four
  // words rotate roles. Each round is its own loop so that the compiler
  // unrolls it with the round function fixed.
  auto step = [&](uint32_t f, int i, int g) {
    uint32_t t = d;
    d = c;
    c = b;
    b = b + std::rotl(a + f + kT[i] + x[g], kS[i >> 4][i & 3]);
    a = t;
  };
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) step((b & c) | (~b & d), i, i);
#pragma GCC unroll 16
  for (int i = 16; i < 32; ++i) step((d & b) | (~d & c), i, (5 * i + 1) & 15);
#pragma GCC unroll 16
  for (int i = 32; i < 48; ++i) step(b ^ c ^ d, i, (3 * i + 5) & 15);
#pragma GCC unroll 16
  for (int i = 48; i < 64; ++i) step(c ^ (b | ~d), i, (7 * i) & 15);
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

}  // namespace

void utMd5Init(Md5Context& context) {
  context.count[0] = context.count[1] = 0;
  context.state[0] = 0x67452301;
  context.state[1] = 0xefcdab89;
  context.state[2] = 0x98badcfe;
  context.state[3] = 0x10325476;
  std::memset(context.block, 0, sizeof context.block);
}

void utMd5Update(Md5Context& context, const uint8_t* bytes, uint32_t n) {
  if (n == 0) return;
  uint32_t have = context.count[0] & 63;
  if ((context.count[0] += n) < n) ++context.count[1];
  if (have) {
    uint32_t take = 64 - have < n ? 64 - have : n;
    std::memcpy(context.block + have, bytes, take);
    bytes += take;
    n -= take;
    if (have + take < 64) return;
    transform(context.state, context.block);
  }
  for (; n >= 64; n -= 64, bytes += 64) transform(context.state, bytes);
  if (n) std::memcpy(context.block, bytes, n);
}

void utMd5Final(Md5Context& context, uint8_t* digest) {
  // The bit count is taken before padding changes the byte count.
  uint32_t lo = context.count[0] << 3;
  uint32_t hi = context.count[1] << 3 | context.count[0] >> 29;
  uint8_t tail[72] = {0x80};
  uint32_t have = context.count[0] & 63;
  uint32_t pad = have < 56 ? 56 - have : 120 - have;
  utMd5Update(context, tail, pad);
  uint8_t len[8];
  for (int i = 0; i < 4; ++i) {
    len[i] = static_cast<uint8_t>(lo >> (8 * i));
    len[4 + i] = static_cast<uint8_t>(hi >> (8 * i));
  }
  utMd5Update(context, len, 8);
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k) digest[4 * i + k] = static_cast<uint8_t>(context.state[i] >> (8 * k));
  std::memset(&context, 0, sizeof context);
}

}  // namespace dak
