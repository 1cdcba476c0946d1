// Fixed-width byte-order codecs: the portable form of every integer and
// floating-point number the database stores or exchanges (rows, keys, notes,
// dump headers, the schema cache file).
//
// Format contract: every value is stored most significant byte first
// (big-endian), whatever the machine's order:
//   sct/xct        16-bit, 2 bytes; xct sign-extends from 16 bits
//   slng/xlng      32-bit signed, 4 bytes
//   slng64/xlng64  64-bit signed, 8 bytes
//   sflt/xflt      IEEE 754 single, 4 bytes, sign and exponent first
//   sdbl/xdbl      IEEE 754 double, 8 bytes, sign and exponent first
//   rcode_*        the same big-endian forms for compiled-procedure images;
//                  rcode_xct reads the 16 bits unsigned.
//
// These codecs never fail and never check: the caller passes a buffer of at
// least the form's width. The engine names (dbut_*) are the same routines.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace dak {

// Inline: rows, keys and log notes are decoded field by field in the
// engine's inner loops, where a call per field costs more than the load.
namespace byteorder_detail {
// On a little-endian machine one load and a byte swap; the compiler does
// not always see that in the byte loop.
inline void storeBig(uint8_t* b, uint64_t v, int width) {
  if constexpr (std::endian::native == std::endian::little) {
    const uint64_t big = __builtin_bswap64(v << (64 - 8 * width));
    std::memcpy(b, &big, static_cast<size_t>(width));
  } else {
    for (int i = width - 1; i >= 0; --i) {
      b[i] = static_cast<uint8_t>(v);
      v >>= 8;
    }
  }
}
inline uint64_t loadBig(const uint8_t* b, int width) {
  if constexpr (std::endian::native == std::endian::little) {
    uint64_t big = 0;
    std::memcpy(&big, b, static_cast<size_t>(width));
    return __builtin_bswap64(big) >> (64 - 8 * width);
  } else {
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | b[i];
    return v;
  }
}
}  // namespace byteorder_detail

static_assert(sizeof(double) == 8 && sizeof(float) == 4, "IEEE 754 widths expected");

// REQUIRES: buffer holds 2 bytes. Stores the low 16 bits of value.
inline void sct(uint8_t* buffer, int32_t value) {
  byteorder_detail::storeBig(buffer, static_cast<uint32_t>(value), 2);
}
// The 16-bit value at buffer, sign-extended.
inline int32_t xct(const uint8_t* buffer) {
  return static_cast<int16_t>(static_cast<uint16_t>(byteorder_detail::loadBig(buffer, 2)));
}

// REQUIRES: buffer holds 4 bytes.
inline void slng(uint8_t* buffer, int32_t value) {
  byteorder_detail::storeBig(buffer, static_cast<uint32_t>(value), 4);
}
inline int32_t xlng(const uint8_t* buffer) {
  return static_cast<int32_t>(static_cast<uint32_t>(byteorder_detail::loadBig(buffer, 4)));
}

// REQUIRES: buffer holds 8 bytes.
inline void slng64(uint8_t* buffer, int64_t value) {
  byteorder_detail::storeBig(buffer, static_cast<uint64_t>(value), 8);
}
inline int64_t xlng64(const uint8_t* buffer) {
  return static_cast<int64_t>(byteorder_detail::loadBig(buffer, 8));
}

// REQUIRES: buffer holds 8 bytes. The bit pattern is kept exactly (NaNs too).
inline void sdbl(uint8_t* buffer, double value) {
  byteorder_detail::storeBig(buffer, std::bit_cast<uint64_t>(value), 8);
}
inline double xdbl(const uint8_t* buffer) {
  return std::bit_cast<double>(byteorder_detail::loadBig(buffer, 8));
}

// REQUIRES: buffer holds 4 bytes.
inline void sflt(uint8_t* buffer, float value) {
  byteorder_detail::storeBig(buffer, std::bit_cast<uint32_t>(value), 4);
}
inline float xflt(const uint8_t* buffer) {
  return std::bit_cast<float>(static_cast<uint32_t>(byteorder_detail::loadBig(buffer, 4)));
}

// Compiled-procedure images: big-endian like the forms above. rcode_xct
// answers the 16 bits unsigned (0 to 65535).
inline void rcode_sct(uint8_t* buffer, int32_t value) {
  byteorder_detail::storeBig(buffer, static_cast<uint32_t>(value), 2);
}
inline int32_t rcode_xct(const uint8_t* buffer) {
  return static_cast<int32_t>(byteorder_detail::loadBig(buffer, 2));
}
inline void rcode_slng(uint8_t* buffer, int32_t value) { slng(buffer, value); }
inline int32_t rcode_xlng(const uint8_t* buffer) { return xlng(buffer); }
inline void rcode_slng64(uint8_t* buffer, int64_t value) { slng64(buffer, value); }
inline int64_t rcode_xlng64(const uint8_t* buffer) { return xlng64(buffer); }

// Engine twins: one definition, two names.
inline void dbut_sct(uint8_t* b, int32_t v) { sct(b, v); }
inline int32_t dbut_xct(const uint8_t* b) { return xct(b); }
inline void dbut_slng(uint8_t* b, int32_t v) { slng(b, v); }
inline int32_t dbut_xlng(const uint8_t* b) { return xlng(b); }
inline void dbut_slng64(uint8_t* b, int64_t v) { slng64(b, v); }
inline int64_t dbut_xlng64(const uint8_t* b) { return xlng64(b); }
inline void dbut_sdbl(uint8_t* b, double v) { sdbl(b, v); }
inline double dbut_xdbl(const uint8_t* b) { return xdbl(b); }
inline void dbut_sflt(uint8_t* b, float v) { sflt(b, v); }
inline float dbut_xflt(const uint8_t* b) { return xflt(b); }

}  // namespace dak
