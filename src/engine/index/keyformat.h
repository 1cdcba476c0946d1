// The key layer's key structure (`dsmKey`) and the operations that the
// runtime's key components call: initialising a structure, converting a
// stored-form (Ix) key string into the compare form (Cx) and one Cx
// component back, comparing key strings and counting their equal leading
// components.
//
// Cx component: the external bytes escaped (0x00 -> 0x01 0xFE, 0x01 ->
// 0x01 0xFF, 0xFF -> 0xFF 0x01) and a terminating 0x00; an empty value is
// 0x01 0xF0 0x00; unknown values 0xFF 0xFC 0x00 (ascending) and 0x01 0xFB
// 0x00 (descending); the high filler 0xFF 0xFF 0x00; the low filler adds
// nothing (a single 0x00 when it comes first).
// Key strings of kind 5: a native u16 total length, then the components.
#pragma once

#include <cstdint>

namespace dak {

inline constexpr int kKeyBufferRoom = 4095;

struct dsmKey {
  uint64_t root;
  uint64_t objectBlock;
  int16_t index;
  int16_t count;
  int32_t area;
  int16_t mode;
  int16_t keyLength;
  uint8_t unknown;
  uint8_t unique;
  uint8_t word;
  uint8_t spare1;
  uint8_t spare2;
  uint8_t pad;
  uint8_t keystr[kKeyBufferRoom + 16];  // header and components
};

int keyInitStructure(int kind, int index, int count, int clearLength, int spare1, int spare2,
                     dsmKey* key);
// Converts a stored-form key string (native u16 length counting itself,
// then components led by header bytes) into the key's buffer: 0, -4 when
// the result exceeds `room` (-1: 4095 bytes), 250 for a refused header.
int keyConvertIxToCx(dsmKey* key, int index, int attribute, int wordIndex,
                     const uint8_t* ixKey, int room);
// One Cx component back to a length-prefixed byte string; returns the
// bytes written.
int keyConvertCxToIxComponent(uint8_t* out, const uint8_t* component);
// Kind 5: native-length strings compared from offset 2; other kinds:
// big-endian total length, compared from offset 4. 0 equal, 2 a after b,
// 3 a before b (a proper prefix sorts before).
int keyCompareKeys(const uint8_t* a, const uint8_t* b, int kind);
// Whole components (terminators at the same place) that two kind-5 key
// strings share, at most n.
int keyEqualComps(const uint8_t* a, const uint8_t* b, int n);

}  // namespace dak
