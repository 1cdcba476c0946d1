// Table-driven conversions to and from Unicode: single-byte code pages to
// UTF-8 through the slot table (kinds 19, 51) and back through the page
// table (kind 20), double-byte code pages to and from UTF-8 and UTF-16
// through the three DBCS blocks of their mapping (kinds 17, 81, 89, 18, 50,
// and the legs of 29 and 30).
#include <cstring>

#include "codepage/dbcs.h"
#include "codepage/dbcs_direct.h"
#include "codepage/unicode.h"
#include "codepage/utf8.h"

namespace dak {

namespace {

int baseKind(ccConvHandle h) { return static_cast<int>(static_cast<const uint64_t*>(h)[-1] & 0x7f); }

void countOne() {
  if (ccUniCharCount) ++ccUniCharCount;
}

const ccDbcsMap* dbcsMap(ccConvHandle h, bool toUnicode) {
  if (!h) return nullptr;
  const int k = baseKind(h);
  const bool ok = toUnicode ? (k == 17 || k == 81 || k == 89) : (k == 18 || k == 50);
  const auto* m = static_cast<const ccDbcsMap*>(h);
  return ok && m->attr ? m : nullptr;
}

constexpr uint32_t kNone = 0xFFFFFFFF;

// The blocks' answers for one conversion: through the handle's direct table
// for codes and values up to 0xFFFF, else (and when there was no memory for
// the table) through the blocks themselves.
class Lookup {
 public:
  Lookup(const ccDbcsMap& m, bool toUnicode) : m_(m), d_(ccDbcsDirectOf(m, toUnicode)) {}
  uint32_t toUnicode(uint32_t code) const {
    return d_ && code <= 0xFFFF ? ccDbcsDirectLookup(m_, *d_, code) : ccDbcsCodeToUnicode(m_, code);
  }
  uint32_t toCode(uint32_t v) const {
    return d_ && v <= 0xFFFF ? ccDbcsDirectLookup(m_, *d_, v) : ccDbcsUnicodeToCode(m_, v);
  }

 private:
  const ccDbcsMap& m_;
  ccDbcsDirect* d_;
};

// Reads one double-byte character at in[i]: its length (0 when it is cut
// by the end of the input) and its code, first byte highest. A zero byte
// ends a character early.
int readCode(const ccDbcsMap& m, const uint8_t* in, int32_t i, int32_t inLen, uint32_t* code) {
  const int trailing = m.attr->leadByte[in[i]] & 7;
  uint32_t c = in[i];
  int n = 1;
  while (n <= trailing) {
    if (i + n >= inLen) return 0;
    if (in[i + n] == 0) break;
    c = c << 8 | in[i + n];
    ++n;
  }
  *code = c;
  return n;
}

// The Unicode value of a code; an unmapped code is U+FFFD (result -2).
uint32_t decodeDbcs(const Lookup& look, uint32_t code, int16_t* rc) {
  const uint32_t v = look.toUnicode(code);
  if (v != kNone) return v;
  *rc = -2;
  return 0xFFFD;
}

// The code of a value; an unmapped value is the substitute code (-2).
uint32_t encodeDbcs(const ccDbcsMap& m, const Lookup& look, uint32_t v, int16_t* rc) {
  const uint32_t code = look.toCode(v);
  if (code != kNone) return code;
  *rc = -2;
  return m.block[0].substitute;
}

// Writes a double-byte code (two bytes when above 255): false when full.
bool putCode(uint32_t code, uint8_t* out, int32_t outSize, int32_t* o) {
  if (code > 0xFF) {
    if (outSize - *o < 2) return false;
    out[(*o)++] = static_cast<uint8_t>(code >> 8);
  } else if (outSize - *o < 1) {
    return false;
  }
  out[(*o)++] = static_cast<uint8_t>(code);
  return true;
}

}  // namespace

// ---- single byte ----------------------------------------------------------------

int16_t ccToUTF8(uint8_t* out, int32_t outSize, const uint8_t* in, int32_t inLen,
                 ccConvHandle h, int32_t* outLen) {
  *outLen = 0;
  if (!h || (baseKind(h) != 19 && baseKind(h) != 51)) return 3;
  const auto* slots = static_cast<const uint8_t*>(h);
  const bool terminator = inLen > 0 && in[inLen - 1] == 0;
  int32_t o = 0, i = 0, before = 0;  // before: where the last form began
  for (; i < inLen; ++i) {
    const uint8_t* form = slots + 4 * in[i];
    const int n = ccUtf8Trailing(form[0]) + 1;
    const bool last = i == inLen - 1;
    // Room for the form, and for the terminator when one is due after it.
    if (o + n > outSize || (terminator && !last && o + n > outSize - 1)) break;
    if (form[0] == 0 && !last && ccUniCharCount) {
      *outLen = o;
      return -27;
    }
    std::memcpy(out + o, form, static_cast<size_t>(n));
    before = o;
    o += n;
    countOne();
  }
  if (i == inLen) {
    *outLen = o;
    return 0;
  }
  // The cut output's last byte becomes its NUL: a form that reaches it goes
  // to the blanks whole, or the NUL would leave its first bytes behind.
  if (o > 0 && o >= outSize) {
    o = before;
    if (ccUniCharCount > 1) --ccUniCharCount;  // that character is not converted
  }
  if (outSize > 0) {
    if (o < outSize - 1) std::memset(out + o, ' ', static_cast<size_t>(outSize - 1 - o));
    out[outSize - 1] = 0;
  }
  *outLen = outSize;
  return 4;
}

int16_t ccFromUTF8(uint8_t* out, int32_t outSize, const uint8_t* in, int32_t inLen,
                   ccConvHandle h, int32_t* outLen) {
  *outLen = 0;
  if (!h || baseKind(h) != 20) return 3;
  const auto* pages = static_cast<const uint8_t* const*>(h);
  // The slot table behind the page table: a three-byte form is filed under
  // its second byte only, so a hit is confirmed against the byte's form.
  const auto* slots = reinterpret_cast<const uint8_t*>(pages[256]);
  int16_t rc = 0;
  int32_t o = 0;
  const uint8_t* p = in;
  const uint8_t* end = in + inLen;
  while (p < end) {
    if (o >= outSize) {
      *outLen = o;
      return 4;
    }
    uint32_t cp = 0;
    const int n = ccUtf8Decode(p, end, &cp);
    if (n <= 0) {
      *outLen = o;
      return 3;
    }
    uint8_t v = 0;
    if (n == 1) v = pages[0][p[0]];
    else if (n == 2) v = pages[p[0]][p[1] & 0x3F];
    else if (n == 3) v = pages[p[1]][p[2] & 0x3F];
    if (n == 3 && v && (!slots || std::memcmp(slots + 4 * v, p, 3) != 0)) v = 0;
    if (v == 0 && cp != 0) {
      v = '?';
      rc = -2;
    }
    if (v == 0 && p + n < end && ccUniCharCount) {
      *outLen = o;
      return -27;
    }
    out[o++] = v;
    p += n;
    countOne();
  }
  *outLen = o;
  return rc;
}

// ---- double byte ------------------------------------------------------------------

// The double-byte decoding loop shared by the UTF-8 and UTF-16 targets:
// `emit(v, out + o, room)` writes code point v and answers the bytes it
// wrote, or -1 when it does not fit. One- and two-byte characters are read
// inline; longer ones through readCode.
template <typename Emit>
int16_t dbcsToUnicode(uint8_t* out, int32_t outSize, const uint8_t* in, int32_t inLen,
                      ccConvHandle h, int32_t* outLen, Emit emit) {
  *outLen = 0;
  const ccDbcsMap* m = dbcsMap(h, true);
  if (!m) return 3;
  const Lookup look(*m, true);
  const uint8_t* lead = m->attr->leadByte;
  // The counter in a local: the output bytes may alias any global.
  int32_t counter = ccUniCharCount;
  int16_t rc = 0;
  int32_t o = 0, i = 0;
  auto stop = [&](int16_t result) {
    *outLen = o;
    ccUniCharCount = counter;
    return result;
  };
  while (i < inLen) {
    const uint8_t b = in[i];
    const int trailing = lead[b] & 7;
    uint32_t code = b;
    int n = 1;
    if (trailing == 1 && i + 1 < inLen) {
      if (const uint8_t t = in[i + 1]; t != 0) {
        code = uint32_t{b} << 8 | t;
        n = 2;
      }
    } else if (trailing != 0) {
      n = readCode(*m, in, i, inLen, &code);
      if (n == 0) return stop(3);
    }
    const uint32_t v = decodeDbcs(look, code, &rc);
    if (v == 0 && i + n < inLen && counter) return stop(-27);
    const int len = emit(v, out + o, outSize - o);
    if (len < 0) return stop(4);
    o += len;
    i += n;
    if (counter) ++counter;
  }
  return stop(rc);
}

// The double-byte encoding loop shared by the UTF-8 and UTF-16 sources:
// `next(i, &v)` decodes the character at input position i into v and
// answers the positions it used, or 0 for invalid input.
template <typename Next>
int16_t unicodeToDbcs(uint8_t* out, int32_t outSize, int32_t inLen, ccConvHandle h,
                      int32_t* outLen, Next next) {
  *outLen = 0;
  const ccDbcsMap* m = dbcsMap(h, false);
  if (!m) return 3;
  const Lookup look(*m, false);
  int32_t counter = ccUniCharCount;
  int16_t rc = 0;
  int32_t o = 0;
  auto stop = [&](int16_t result) {
    *outLen = o;
    ccUniCharCount = counter;
    return result;
  };
  for (int32_t i = 0; i < inLen;) {
    uint32_t v = 0;
    const int used = next(i, &v);
    if (used <= 0) return stop(3);
    const uint32_t code = encodeDbcs(*m, look, v, &rc);
    if (code == 0 && i + used < inLen && counter) return stop(-27);
    if (!putCode(code, out, outSize, &o)) return stop(4);
    i += used;
    if (counter) ++counter;
  }
  return stop(rc);
}

int16_t ccDbcsToUTF8(uint8_t* out, int32_t outSize, const uint8_t* in, int32_t inLen,
                     ccConvHandle h, int32_t* outLen) {
  return dbcsToUnicode(out, outSize, in, inLen, h, outLen,
                       [](uint32_t v, uint8_t* dst, int32_t room) {
                         if (v < 0x80) {
                           if (room < 1) return -1;
                           dst[0] = static_cast<uint8_t>(v);
                           return 1;
                         }
                         if (v >= 0x800 && v < 0x10000) {
                           if (room < 3) return -1;
                           dst[0] = static_cast<uint8_t>(0xE0 | v >> 12);
                           dst[1] = static_cast<uint8_t>(0x80 | (v >> 6 & 0x3F));
                           dst[2] = static_cast<uint8_t>(0x80 | (v & 0x3F));
                           return 3;
                         }
                         uint8_t form[6];
                         const int len = ccUtf8Encode(v, form);
                         if (room < len) return -1;
                         std::memcpy(dst, form, static_cast<size_t>(len));
                         return len;
                       });
}

int16_t ccUTF8ToDbcs(uint8_t* out, int32_t outSize, const uint8_t* in, int32_t inLen,
                     ccConvHandle h, int32_t* outLen) {
  const uint8_t* end = in + inLen;
  return unicodeToDbcs(out, outSize, inLen, h, outLen, [in, end](int32_t i, uint32_t* v) {
    return ccUtf8Decode(in + i, end, v);
  });
}

int16_t ccDbcsToUTF16(uint8_t* out, int32_t outSize, const uint8_t* in, int32_t inLen,
                      ccConvHandle h, int32_t* outLen) {
  return dbcsToUnicode(out, outSize, in, inLen, h, outLen,
                       [](uint32_t v, uint8_t* dst, int32_t room) {
                         if (v > 0x10FFFF) v = 0xFFFD;
                         const int need = v >= 0x10000 ? 4 : 2;
                         if (room < need) return -1;
                         if (need == 4) {
                           ccPutUnit(dst, 0xD800 + ((v - 0x10000) >> 10));
                           ccPutUnit(dst + 2, 0xDC00 + ((v - 0x10000) & 0x3FF));
                         } else {
                           ccPutUnit(dst, v);
                         }
                         return need;
                       });
}

int16_t ccUTF16ToDbcs(uint8_t* out, int32_t outSize, const uint8_t* in, int32_t inUnits,
                      ccConvHandle h, int32_t* outLen) {
  return unicodeToDbcs(out, outSize, inUnits, h, outLen,
                       [in, inUnits](int32_t i, uint32_t* v) {
                         *v = ccGetUnit(in + 2 * i);
                         if (*v >= 0xD800 && *v <= 0xDBFF && i + 1 < inUnits) {
                           const uint32_t lo = ccGetUnit(in + 2 * i + 2);
                           if (lo >= 0xDC00 && lo <= 0xDFFF) {
                             *v = (*v - 0xD800) * 0x400 + (lo - 0xDC00) + 0x10000;
                             return 2;
                           }
                         }
                         return 1;
                       });
}

}  // namespace dak
