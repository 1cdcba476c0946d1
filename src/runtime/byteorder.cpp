// Fixed-width big-endian codecs (see byteorder.h for the format contract).
// Bytes are assembled by shifts, so the result does not depend on the
// machine's own byte order.
#include "runtime/byteorder.h"

#include <bit>

namespace dak {

namespace {

// Stores the low `width` bytes of v, most significant first.
inline void storeBig(uint8_t* b, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    b[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

inline uint64_t loadBig(const uint8_t* b, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | b[i];
  return v;
}

}  // namespace

void sct(uint8_t* buffer, int32_t value) { storeBig(buffer, static_cast<uint32_t>(value), 2); }

int32_t xct(const uint8_t* buffer) {
  return static_cast<int16_t>(static_cast<uint16_t>(loadBig(buffer, 2)));
}

void slng(uint8_t* buffer, int32_t value) { storeBig(buffer, static_cast<uint32_t>(value), 4); }

int32_t xlng(const uint8_t* buffer) {
  return static_cast<int32_t>(static_cast<uint32_t>(loadBig(buffer, 4)));
}

void slng64(uint8_t* buffer, int64_t value) { storeBig(buffer, static_cast<uint64_t>(value), 8); }

int64_t xlng64(const uint8_t* buffer) { return static_cast<int64_t>(loadBig(buffer, 8)); }

static_assert(sizeof(double) == 8 && sizeof(float) == 4, "IEEE 754 widths expected");

void sdbl(uint8_t* buffer, double value) { storeBig(buffer, std::bit_cast<uint64_t>(value), 8); }

double xdbl(const uint8_t* buffer) { return std::bit_cast<double>(loadBig(buffer, 8)); }

void sflt(uint8_t* buffer, float value) { storeBig(buffer, std::bit_cast<uint32_t>(value), 4); }

float xflt(const uint8_t* buffer) {
  return std::bit_cast<float>(static_cast<uint32_t>(loadBig(buffer, 4)));
}

// Both directions use the same (big-endian) order so that an image written
// here reads back the same value.
void rcode_sct(uint8_t* buffer, int32_t value) { storeBig(buffer, static_cast<uint32_t>(value), 2); }

int32_t rcode_xct(const uint8_t* buffer) { return static_cast<int32_t>(loadBig(buffer, 2)); }

void rcode_slng(uint8_t* buffer, int32_t value) { slng(buffer, value); }
int32_t rcode_xlng(const uint8_t* buffer) { return xlng(buffer); }
void rcode_slng64(uint8_t* buffer, int64_t value) { slng64(buffer, value); }
int64_t rcode_xlng64(const uint8_t* buffer) { return xlng64(buffer); }

}  // namespace dak
