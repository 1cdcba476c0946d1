// MD5 as RFC 1321 defines it: 64-byte blocks, four rounds of sixteen steps,
// little-endian words, a 64-bit bit count in the padding.
#include "runtime/md5.h"

#include <bit>
#include <cstddef>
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

// One step: a = b + rotl(a + f(b, c, d) + x + t, s). The constant and the
// message word are added first, so that only the round function waits for b.
// G is written as a sum of two bit-disjoint terms and I uses the common
// xor form: the same values, shorter dependency chains.
#define MD5_F(a, b, c, d, x, t, s) \
  a += (x) + (t);                   \
  a += ((c ^ d) & b) ^ d;           \
  a = std::rotl(a, s) + b;
#define MD5_G(a, b, c, d, x, t, s) \
  a += (x) + (t) + (~d & c);        \
  a += d & b;                       \
  a = std::rotl(a, s) + b;
#define MD5_H(a, b, c, d, x, t, s) \
  a += (x) + (t);                   \
  a += b ^ c ^ d;                   \
  a = std::rotl(a, s) + b;
#define MD5_I(a, b, c, d, x, t, s) \
  a += (x) + (t);                   \
  a += c ^ (b | ~d);                \
  a = std::rotl(a, s) + b;

// Compresses `blocks` 64-byte blocks into the state.
void transform(uint32_t state[4], const uint8_t* block, size_t blocks) {
  // The working variables stay in locals across all blocks and go back to state after the last
  // one. No step swaps values; the macro arguments rotate instead, so the variable being updated
  // runs a, d, c, b and then a again.
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (; blocks > 0; --blocks, block += 64) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) {
      uint32_t w;
      // memcpy reads from any alignment, which matters because utMd5Update passes the caller's
      // buffer straight in. MD5 words are little-endian, so a big-endian host swaps them.
      std::memcpy(&w, block + 4 * i, 4);
      if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
      x[i] = w;
    }
    // Kept so that the block's result can be added to the state it started from.
    const uint32_t a0 = a, b0 = b, c0 = c, d0 = d;
    // Step i uses kT[i], but the message word depends on the round: i in the first, (5i + 1) mod
    // 16 in the second, (3i + 5) mod 16 in the third and 7i mod 16 in the last. Step 18, for
    // example, takes x[(90 + 1) mod 16] = x[11].
    MD5_F(a, b, c, d, x[0], kT[0], 7)
    MD5_F(d, a, b, c, x[1], kT[1], 12)
    MD5_F(c, d, a, b, x[2], kT[2], 17)
    MD5_F(b, c, d, a, x[3], kT[3], 22)
    MD5_F(a, b, c, d, x[4], kT[4], 7)
    MD5_F(d, a, b, c, x[5], kT[5], 12)
    MD5_F(c, d, a, b, x[6], kT[6], 17)
    MD5_F(b, c, d, a, x[7], kT[7], 22)
    MD5_F(a, b, c, d, x[8], kT[8], 7)
    MD5_F(d, a, b, c, x[9], kT[9], 12)
    MD5_F(c, d, a, b, x[10], kT[10], 17)
    MD5_F(b, c, d, a, x[11], kT[11], 22)
    MD5_F(a, b, c, d, x[12], kT[12], 7)
    MD5_F(d, a, b, c, x[13], kT[13], 12)
    MD5_F(c, d, a, b, x[14], kT[14], 17)
    MD5_F(b, c, d, a, x[15], kT[15], 22)

    MD5_G(a, b, c, d, x[1], kT[16], 5)
    MD5_G(d, a, b, c, x[6], kT[17], 9)
    MD5_G(c, d, a, b, x[11], kT[18], 14)
    MD5_G(b, c, d, a, x[0], kT[19], 20)
    MD5_G(a, b, c, d, x[5], kT[20], 5)
    MD5_G(d, a, b, c, x[10], kT[21], 9)
    MD5_G(c, d, a, b, x[15], kT[22], 14)
    MD5_G(b, c, d, a, x[4], kT[23], 20)
    MD5_G(a, b, c, d, x[9], kT[24], 5)
    MD5_G(d, a, b, c, x[14], kT[25], 9)
    MD5_G(c, d, a, b, x[3], kT[26], 14)
    MD5_G(b, c, d, a, x[8], kT[27], 20)
    MD5_G(a, b, c, d, x[13], kT[28], 5)
    MD5_G(d, a, b, c, x[2], kT[29], 9)
    MD5_G(c, d, a, b, x[7], kT[30], 14)
    MD5_G(b, c, d, a, x[12], kT[31], 20)

    MD5_H(a, b, c, d, x[5], kT[32], 4)
    MD5_H(d, a, b, c, x[8], kT[33], 11)
    MD5_H(c, d, a, b, x[11], kT[34], 16)
    MD5_H(b, c, d, a, x[14], kT[35], 23)
    MD5_H(a, b, c, d, x[1], kT[36], 4)
    MD5_H(d, a, b, c, x[4], kT[37], 11)
    MD5_H(c, d, a, b, x[7], kT[38], 16)
    MD5_H(b, c, d, a, x[10], kT[39], 23)
    MD5_H(a, b, c, d, x[13], kT[40], 4)
    MD5_H(d, a, b, c, x[0], kT[41], 11)
    MD5_H(c, d, a, b, x[3], kT[42], 16)
    MD5_H(b, c, d, a, x[6], kT[43], 23)
    MD5_H(a, b, c, d, x[9], kT[44], 4)
    MD5_H(d, a, b, c, x[12], kT[45], 11)
    MD5_H(c, d, a, b, x[15], kT[46], 16)
    MD5_H(b, c, d, a, x[2], kT[47], 23)

    MD5_I(a, b, c, d, x[0], kT[48], 6)
    MD5_I(d, a, b, c, x[7], kT[49], 10)
    MD5_I(c, d, a, b, x[14], kT[50], 15)
    MD5_I(b, c, d, a, x[5], kT[51], 21)
    MD5_I(a, b, c, d, x[12], kT[52], 6)
    MD5_I(d, a, b, c, x[3], kT[53], 10)
    MD5_I(c, d, a, b, x[10], kT[54], 15)
    MD5_I(b, c, d, a, x[1], kT[55], 21)
    MD5_I(a, b, c, d, x[8], kT[56], 6)
    MD5_I(d, a, b, c, x[15], kT[57], 10)
    MD5_I(c, d, a, b, x[6], kT[58], 15)
    MD5_I(b, c, d, a, x[13], kT[59], 21)
    MD5_I(a, b, c, d, x[4], kT[60], 6)
    MD5_I(d, a, b, c, x[11], kT[61], 10)
    MD5_I(c, d, a, b, x[2], kT[62], 15)
    MD5_I(b, c, d, a, x[9], kT[63], 21)

    a += a0;
    b += b0;
    c += c0;
    d += d0;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
}

#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I

}  // namespace

void utMd5Init(Md5Context& context) {
  // A zero count is what marks block as empty; utMd5Update derives the fill from the count alone.
  context.count[0] = context.count[1] = 0;
  context.state[0] = 0x67452301;
  context.state[1] = 0xefcdab89;
  context.state[2] = 0x98badcfe;
  context.state[3] = 0x10325476;
  std::memset(context.block, 0, sizeof context.block);
}

void utMd5Update(Md5Context& context, const uint8_t* bytes, uint32_t n) {
  if (n == 0) return;
  // Taken before the count moves, since it is the number of bytes already waiting in block.
  uint32_t have = context.count[0] & 63;
  // An unsigned sum smaller than its addend has wrapped: 0xfffffff0 + 0x20 leaves 0x10, which is
  // below 0x20, so one is carried into the high word.
  if ((context.count[0] += n) < n) ++context.count[1];
  if (have) {
    // Tops up the waiting block first. With 60 bytes waiting and 10 new ones, 4 complete the
    // block, it is compressed, and the other 6 start the next one.
    uint32_t take = 64 - have < n ? 64 - have : n;
    std::memcpy(context.block + have, bytes, take);
    bytes += take;
    n -= take;
    if (have + take < 64) return;
    transform(context.state, context.block, 1);
  }
  // Whole blocks are compressed directly from the caller's bytes without passing through block.
  // For n = 200 that is 3 blocks or 192 bytes, leaving 8 to be stored below.
  if (n >= 64) {
    transform(context.state, bytes, n / 64);
    bytes += n & ~63u;
    n &= 63;
  }
  if (n) std::memcpy(context.block, bytes, n);
}

void utMd5Final(Md5Context& context, uint8_t* digest) {
  // The bit count is taken before padding changes the byte count.
  uint32_t lo = context.count[0] << 3;
  // Bytes times eight over 64 bits: the top three bits of the low word move into the high one.
  uint32_t hi = context.count[1] << 3 | context.count[0] >> 29;
  uint8_t tail[72] = {0x80};
  uint32_t have = context.count[0] & 63;
  // Pads to 56 bytes modulo 64, leaving room for the 8 length bytes. At least one byte is needed
  // for the 0x80 marker, so 55 waiting bytes take 1 and 56 take 64, which still fits in tail.
  uint32_t pad = have < 56 ? 56 - have : 120 - have;
  utMd5Update(context, tail, pad);
  uint8_t len[8];
  for (int i = 0; i < 4; ++i) {
    len[i] = static_cast<uint8_t>(lo >> (8 * i));
    len[4 + i] = static_cast<uint8_t>(hi >> (8 * i));
  }
  // These eight bytes complete the last block, so this call compresses it and leaves block empty.
  utMd5Update(context, len, 8);
  // The digest is the state words in order, low byte first, whatever the host's byte order.
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k) digest[4 * i + k] = static_cast<uint8_t>(context.state[i] >> (8 * k));
  // Wipes the message remainder and the state. The zeroed state is not a valid start, hence the
  // need for utMd5Init.
  std::memset(&context, 0, sizeof context);
}

}  // namespace dak
