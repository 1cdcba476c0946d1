// The Unicode transformations behind the engine's kinds 21-28: UTF-16 and
// UCS-2, UCS-4 and UTF-8 into each other over caller buffers with cursors,
// with the byte-order switches and the Unicode counting counter.
#include "codepage/unicode.h"

#include "codepage/utf8.h"

namespace dak {

int32_t ccUniCharCount = 0;

int32_t ccUniCount(int32_t n) {
  const int32_t old = ccUniCharCount;
  ccUniCharCount = n;
  return old;
}

namespace {
bool swapSource = false, swapTarget = false;
}  // namespace

void ccSetSwap(ccConvHandle handle) {
  const uint64_t word = handle ? static_cast<const uint64_t*>(handle)[-1] : 0;
  swapSource = (word & 0x80) != 0;
  swapTarget = (word & 0x200) != 0;
}
void ccClearSwap() { swapSource = swapTarget = false; }
bool ccSwapSource() { return swapSource; }
bool ccSwapTarget() { return swapTarget; }

namespace {

uint16_t get16(const uint8_t* p, bool swap) {
  const auto v = static_cast<uint16_t>(p[0] | p[1] << 8);
  return swap ? static_cast<uint16_t>(v >> 8 | v << 8) : v;
}
uint32_t get32(const uint8_t* p, bool swap) {
  const uint32_t v = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  return swap ? __builtin_bswap32(v) : v;
}
void put16(uint8_t* p, uint32_t v, bool swap) {
  if (swap) v = (v >> 8 & 0xFF) | (v & 0xFF) << 8;
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v, bool swap) {
  if (swap) v = __builtin_bswap32(v);
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

bool isHigh(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLow(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
bool isSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDFFF; }
uint32_t pair(uint32_t hi, uint32_t lo) { return (hi - 0xD800) * 0x400 + (lo - 0xDC00) + 0x10000; }

// Writes a code point as UTF-8 at the cursor: 0, 6 for a surrogate (a "?"
// is written when there is room, the cursor stays before it), 4 when the
// whole form does not fit.
int16_t putUtf8(uint32_t cp, uint8_t** out, uint8_t* outEnd) {
  if (isSurrogate(cp)) {
    if (*out < outEnd) **out = '?';
    return 6;
  }
  uint8_t form[6];
  const int n = ccUtf8Encode(cp, form);
  if (outEnd - *out < n) return 4;
  for (int i = 0; i < n; ++i) *(*out)++ = form[i];
  return 0;
}

// Writes a code point as UTF-16 at the cursor: 0, 6 for a surrogate value
// (no UTF-16 form holds one alone; a "?" is written when there is room, the
// cursor stays before it, as the UTF-8 writer answers), 4 when the whole
// form does not fit.
int16_t putUtf16(uint32_t cp, uint8_t** out, uint8_t* outEnd) {
  if (cp > 0x10FFFF) cp = 0xFFFD;
  if (isSurrogate(cp)) {
    if (outEnd - *out >= 2) put16(*out, '?', swapTarget);
    return 6;
  }
  if (cp >= 0x10000) {
    if (outEnd - *out < 4) return 4;
    cp -= 0x10000;
    put16(*out, 0xD800 + (cp >> 10), swapTarget);
    put16(*out + 2, 0xDC00 + (cp & 0x3FF), swapTarget);
    *out += 4;
    return 0;
  }
  if (outEnd - *out < 2) return 4;
  put16(*out, cp, swapTarget);
  *out += 2;
  return 0;
}

void counted() {
  if (ccUniCharCount) ++ccUniCharCount;
}

// The character of the UTF-16 units at `p` (a surrogate pair when both
// halves are there); `*used` gets its bytes, 2 or 4. REQUIRES end - p >= 2.
uint32_t readUtf16(const uint8_t* p, const uint8_t* end, long* used) {
  const uint32_t cp = get16(p, swapSource);
  *used = 2;
  if (isHigh(cp) && end - p >= 4) {
    const uint32_t lo = get16(p + 2, swapSource);
    if (isLow(lo)) {
      *used = 4;
      return pair(cp, lo);
    }
  }
  return cp;
}

// The character of the UCS-4 units at `p`: a high and a low surrogate in
// two consecutive units are one, as in UTF-16; `*used` gets its bytes, 4 or
// 8. REQUIRES end - p >= 4.
uint32_t readUcs4(const uint8_t* p, const uint8_t* end, long* used) {
  const uint32_t cp = get32(p, swapSource);
  *used = 4;
  if (isHigh(cp) && end - p >= 8) {
    const uint32_t lo = get32(p + 4, swapSource);
    if (isLow(lo)) {
      *used = 8;
      return pair(cp, lo);
    }
  }
  return cp;
}

}  // namespace

int16_t ccConvertUCS2toUTF8(const uint8_t** in, const uint8_t* inEnd, uint8_t** out,
                            uint8_t* outEnd) {
  while (inEnd - *in >= 2) {
    long used = 0;
    const uint32_t cp = readUtf16(*in, inEnd, &used);
    if (cp == 0 && ccUniCharCount && inEnd - *in > used) return -27;
    if (const int16_t rc = putUtf8(cp, out, outEnd); rc != 0) return rc;
    *in += used;
    counted();
  }
  return *in == inEnd ? 0 : 3;  // half a unit left
}

int16_t ccConvertUCS4toUTF8(const uint8_t** in, const uint8_t* inEnd, uint8_t** out,
                            uint8_t* outEnd) {
  while (inEnd - *in >= 4) {
    long used = 0;
    uint32_t cp = readUcs4(*in, inEnd, &used);
    // Beyond the last code point: no UTF-8 form is valid for it.
    if (cp > 0x10FFFF) cp = 0xFFFD;
    if (cp == 0 && ccUniCharCount && inEnd - *in > used) return -27;
    if (const int16_t rc = putUtf8(cp, out, outEnd); rc != 0) return rc;
    *in += used;
    counted();
  }
  return *in == inEnd ? 0 : 3;
}

int16_t ccConvertUTF8toUCS2(const uint8_t** in, const uint8_t* inEnd, uint8_t** out,
                            uint8_t* outEnd) {
  while (*in < inEnd) {
    uint32_t cp = 0;
    const int n = ccUtf8Decode(*in, inEnd, &cp);
    if (n <= 0) return 3;
    if (cp >= 0x110000) cp = 0xFFFD;
    if (cp == 0 && ccUniCharCount && inEnd - *in > n) return -27;
    if (const int16_t rc = putUtf16(cp, out, outEnd); rc != 0) return rc;
    *in += n;
    counted();
  }
  return 0;
}

int16_t ccConvertUTF8toUCS4(const uint8_t** in, const uint8_t* inEnd, uint8_t** out,
                            uint8_t* outEnd) {
  while (*in < inEnd) {
    uint32_t cp = 0;
    const int n = ccUtf8Decode(*in, inEnd, &cp);
    if (n <= 0) return 3;
    if (cp > 0x10FFFF) cp = 0xFFFD;
    if (cp == 0 && ccUniCharCount && inEnd - *in > n) return -27;
    if (outEnd - *out < 4) return 4;
    put32(*out, cp, swapTarget);
    *out += 4;
    *in += n;
    counted();
  }
  return 0;
}

int16_t ccConvertUCS4toUTF16(const uint8_t** in, const uint8_t* inEnd, uint8_t** out,
                             uint8_t* outEnd) {
  while (inEnd - *in >= 4) {
    long used = 0;
    const uint32_t cp = readUcs4(*in, inEnd, &used);
    if (cp == 0 && ccUniCharCount && inEnd - *in > used) return -27;
    if (const int16_t rc = putUtf16(cp, out, outEnd); rc != 0) return rc;
    *in += used;
    counted();
  }
  return *in == inEnd ? 0 : 3;
}

int16_t ccConvertUTF16toUCS4(const uint8_t** in, const uint8_t* inEnd, uint8_t** out,
                             uint8_t* outEnd) {
  while (inEnd - *in >= 2) {
    long used = 0;
    const uint32_t cp = readUtf16(*in, inEnd, &used);
    if (cp == 0 && ccUniCharCount && inEnd - *in > used) return -27;
    // An unpaired surrogate is no character: refused as the UTF-8 writer
    // refuses it, "?" past the output when there is room.
    if (isSurrogate(cp)) {
      if (outEnd - *out >= 4) put32(*out, '?', swapTarget);
      return 6;
    }
    if (outEnd - *out < 4) return 4;
    put32(*out, cp, swapTarget);
    *out += 4;
    *in += used;
    counted();
  }
  return *in == inEnd ? 0 : 3;
}

uint16_t ccGetUnit(const uint8_t* p) { return get16(p, swapSource); }
void ccPutUnit(uint8_t* p, uint32_t unit) { put16(p, unit, swapTarget); }

}  // namespace dak
