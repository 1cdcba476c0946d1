// Variable-length integer codecs (see varint.h for the format contract).
#include "runtime/varint.h"

namespace dak {

namespace {

// Writes the low n bytes of v, most significant first.
inline void storeTail(uint8_t* b, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) {
    b[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

inline uint64_t loadBig(const uint8_t* b, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | b[i];
  return v;
}

// Sign-extends the n-byte big-endian value at b (1 <= n <= 8).
inline int64_t loadSigned(const uint8_t* b, int n) {
  uint64_t v = loadBig(b, n);
  if (n < 8 && (b[0] & 0x80)) v |= ~uint64_t{0} << (8 * n);
  return static_cast<int64_t>(v);
}

// The leading byte of a shortened 2- to 7-byte signed form must keep its
// sign and differ from 0x7F and 0x80: value >> shift within -127 .. 126.
inline bool fitsShort(int64_t value, int shift) {
  int64_t top = value >> shift;
  return top >= -127 && top <= 126;
}

// Length of the signed form for the 32-bit range, shared by both widths.
inline int signedLength32(int64_t value) {
  if (value == 0) return 0;
  if (value >= -127 && value <= 127) return 1;
  if (fitsShort(value, 8)) return 2;
  if (fitsShort(value, 16)) return 3;
  return 4;
}

// Length of an unsigned form of at most maxLen bytes.
inline int unsignedLength(uint64_t value, int maxLen) {
  if (value == 0) return 0;
  if (value <= 0xFF) return 1;
  for (int n = 2; n < maxLen && n <= 7; ++n)
    if (value < (uint64_t{0xFF} << (8 * (n - 1)))) return n;
  return maxLen;
}

}  // namespace

int slngv(uint8_t* buffer, int32_t value) {
  int n = signedLength32(value);
  storeTail(buffer, static_cast<uint32_t>(value), n);
  return n;
}

int32_t xlngv(const uint8_t* buffer, int length) {
  if (length <= 0) return 0;
  if (length > 4) return (buffer[0] & 0x80) ? -1 : 0;
  return static_cast<int32_t>(loadSigned(buffer, length));
}

int slng64v(uint8_t* buffer, int64_t value) {
  int n;
  if (value >= INT32_MIN && value <= INT32_MAX) {
    n = signedLength32(value);
  } else if (fitsShort(value, 32)) {
    n = 5;
  } else if (fitsShort(value, 40)) {
    n = 6;
  } else if (fitsShort(value, 48)) {
    n = 7;
  } else {
    n = 8;
  }
  storeTail(buffer, static_cast<uint64_t>(value), n);
  return n;
}

int64_t xlng64v(const uint8_t* buffer, int length) {
  if (length <= 0) return 0;
  if (length > 8) return (buffer[0] & 0x80) ? -1 : 0;
  return loadSigned(buffer, length);
}

int sulngv(uint8_t* buffer, uint32_t value) {
  int n = unsignedLength(value, 4);
  storeTail(buffer, value, n);
  return n;
}

uint32_t xulngv(const uint8_t* buffer, int length) {
  if (length < 1 || length > 4) return 0;
  return static_cast<uint32_t>(loadBig(buffer, length));
}

int sulng64v(uint8_t* buffer, uint64_t value) {
  int n = unsignedLength(value, 8);
  storeTail(buffer, value, n);
  return n;
}

uint64_t xulng64v(const uint8_t* buffer, int length) {
  if (length < 1 || length > 8) return 0;
  return loadBig(buffer, length);
}

namespace {
inline bool within(const uint8_t* p, const uint8_t* limit, int length, int maxLen) {
  return length >= 0 && length <= maxLen && p <= limit && limit - p >= length;
}
}  // namespace

int xlngvChecked(const uint8_t* p, const uint8_t* limit, int length, int32_t& value) {
  if (!within(p, limit, length, 4)) return -1;
  value = xlngv(p, length);
  return 0;
}

int xlng64vChecked(const uint8_t* p, const uint8_t* limit, int length, int64_t& value) {
  if (!within(p, limit, length, 8)) return -1;
  value = xlng64v(p, length);
  return 0;
}

int xulngvChecked(const uint8_t* p, const uint8_t* limit, int length, uint32_t& value) {
  if (!within(p, limit, length, 4)) return -1;
  value = xulngv(p, length);
  return 0;
}

int xulng64vChecked(const uint8_t* p, const uint8_t* limit, int length, uint64_t& value) {
  if (!within(p, limit, length, 8)) return -1;
  value = xulng64v(p, length);
  return 0;
}

}  // namespace dak
