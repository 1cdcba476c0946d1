// One UTF-8 form at a time: the strict decoder every UTF-8 input of the
// code-page layer goes through, and the encoder.
//
// Decoding contract: a form is a first byte with 0 to 5 trailing bytes
// (0xC0-0xDF one, 0xE0-0xEF two, 0xF0-0xF7 three, 0xF8-0xFB four,
// 0xFC-0xFD five). Refused (-1): a continuation byte (0x80-0xBF) or 0xFE /
// 0xFF as first byte, a trailing byte that is not a continuation byte, an
// overlong form (a value that a shorter form holds), an encoded surrogate
// (U+D800-U+DFFF). 0 when the whole form does not lie inside the input.
// Values above U+10FFFF are decoded as they are; the callers replace them.
#pragma once

#include <cstdint>

namespace dak {

// Trailing-byte count of each first byte.
inline int ccUtf8Trailing(uint8_t b) {
  if (b < 0xC0) return 0;
  if (b < 0xE0) return 1;
  if (b < 0xF0) return 2;
  if (b < 0xF8) return 3;
  if (b < 0xFC) return 4;
  return 5;
}

// Decodes the form at p (p < end): its length with *cp, 0 when it is cut by
// the end of the input, -1 when it is invalid.
inline int ccUtf8Decode(const uint8_t* p, const uint8_t* end, uint32_t* cp) {
  const uint8_t b = p[0];
  if (b < 0x80) {
    *cp = b;
    return 1;
  }
  if (b < 0xC2 || b > 0xFD) return -1;  // continuation, C0/C1 overlong, FE/FF
  const int t = ccUtf8Trailing(b);
  if (end - p <= t) {
    // A cut form is reported as cut only when what is there is valid so far.
    for (const uint8_t* q = p + 1; q < end; ++q)
      if ((*q & 0xC0) != 0x80) return -1;
    return 0;
  }
  static constexpr uint32_t kMin[6] = {0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};
  uint32_t v = b & (0x3Fu >> t);
  for (int i = 1; i <= t; ++i) {
    if ((p[i] & 0xC0) != 0x80) return -1;
    v = v << 6 | (p[i] & 0x3Fu);
  }
  if (v < kMin[t] || (v >= 0xD800 && v <= 0xDFFF)) return -1;
  *cp = v;
  return t + 1;
}

// Whether v is a Unicode character a text may hold: not a surrogate
// (U+D800-U+DFFF, which only a UTF-16 pair stands for) and at most
// U+10FFFF. A map value that is none would be written as a form no strict
// reader takes.
inline bool ccIsUnicodeScalar(uint32_t v) { return v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF); }

// Encodes cp (below 0x80000000) into out (6 bytes of room): its length.
inline int ccUtf8Encode(uint32_t cp, uint8_t* out) {
  if (cp < 0x80) {
    out[0] = static_cast<uint8_t>(cp);
    return 1;
  }
  int n;
  uint8_t mark;
  if (cp < 0x800) n = 2, mark = 0xC0;
  else if (cp < 0x10000) n = 3, mark = 0xE0;
  else if (cp < 0x200000) n = 4, mark = 0xF0;
  else if (cp < 0x4000000) n = 5, mark = 0xF8;
  else n = 6, mark = 0xFC;
  for (int i = n - 1; i > 0; --i) {
    out[i] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    cp >>= 6;
  }
  out[0] = static_cast<uint8_t>(mark | cp);
  return n;
}

}  // namespace dak
