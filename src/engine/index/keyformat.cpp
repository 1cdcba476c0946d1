// Key string building: the external byte form of each component type, the
// escaping step, whole key strings of every kind and the bracket keys of a
// find. The format is described in keyformat.h; the order argument of each
// form is in README.md.
#include "engine/index/keyformat.h"

#include <cassert>
#include <cstring>
#include <utility>

#include "runtime/byteorder.h"
#include "runtime/datetime.h"
#include "runtime/varint.h"

namespace dak {

namespace {

constexpr int kMaxForm = 10;  // longest integer or double form
constexpr int64_t kTwo32 = int64_t{1} << 32;

// Moves the form at p (k bytes) one byte down, putting `prefix` in front.
void prefixByte(uint8_t*& p, int& k, uint8_t prefix) {
  --p;
  *p = prefix;
  ++k;
}

// LONG64 form (and the LONG form, which it equals over 32 bits): the
// varint bytes, the sign nibble cleared or a prefix byte made room for, and
// the length folded into the first byte.
int long64Form(uint8_t* out, int64_t v) {
  uint8_t b[kMaxForm];
  uint8_t* p = b + 1;
  int k = dbut_slng64v(p, v);
  const bool small = v >= -kTwo32 && v < 0;
  if (k >= 1 && k <= 5 && small && (p[0] & 0xF0) == 0xF0) p[0] &= 0x0F;
  if (k == 0 || p[0] > 0x0F || (k == 8 && p[0] != 0)) prefixByte(p, k, v < 0 ? 0x0F : 0x00);
  const int L = k;
  if (v >= 0) {
    if (L == 9) p[0] = 0xCF;
    else p[0] = static_cast<uint8_t>(p[0] | ((4 + L) << 4));
  } else if (small) {
    p[0] = static_cast<uint8_t>(p[0] | ((5 - L) << 4));
  } else {
    p[0] = static_cast<uint8_t>(20 - L);
  }
  std::memcpy(out, p, static_cast<size_t>(L));
  return L;
}

int ulongForm(uint8_t* out, uint64_t v, bool wide) {
  uint8_t b[kMaxForm];
  uint8_t* p = b + 1;
  int k = wide ? dbut_sulng64v(p, v) : dbut_sulngv(p, static_cast<uint32_t>(v));
  if (k == 0 || p[0] > 0x0F) prefixByte(p, k, 0x00);
  p[0] = static_cast<uint8_t>(p[0] | (k << 4));
  std::memcpy(out, p, static_cast<size_t>(k));
  return k;
}

int bigForm(uint8_t* out, int64_t v) {
  uint8_t b[kMaxForm + 2];
  uint8_t* p = b + 1;
  int k;
  if (v >= INT32_MIN && v <= INT32_MAX) {
    k = dbut_slngv(p, static_cast<int32_t>(v));
  } else {
    k = dbut_slngv(p, static_cast<int32_t>(v >> 32));
    dbut_slng(p + k, static_cast<int32_t>(v));
    k += 4;
  }
  if (v < 0 && (p[0] & 0xF0) == 0xF0) p[0] &= 0x0F;
  if (k == 0 || p[0] > 0x0F || (k > 6 && v >= 0)) prefixByte(p, k, v < 0 ? 0x0F : 0x00);
  const int L = k;
  if (v >= 0 && L <= 6) p[0] = static_cast<uint8_t>(p[0] | ((8 + L) << 4));
  else if (v >= 0) p[0] = static_cast<uint8_t>(0xF0 + (L - 7));
  else p[0] = static_cast<uint8_t>(p[0] | ((9 - L) << 4));
  std::memcpy(out, p, static_cast<size_t>(L));
  return L;
}

int doubleForm(uint8_t* out, double v) {
  dbut_sdbl(out, v);
  if (out[0] & 0x80) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(~out[i]);
  } else {
    out[0] |= 0x80;
  }
  return 8;
}

// Escaped size of n external bytes (inverted when desc).
int escapedSize(const uint8_t* v, int n, bool desc) {
  int size = n;
  for (int i = 0; i < n; ++i) {
    const uint8_t c = desc ? static_cast<uint8_t>(~v[i]) : v[i];
    size += c == 0x00 || c == 0x01 || c == 0xFF;
  }
  return size;
}

inline uint8_t* putEscaped(uint8_t* out, uint8_t c) {
  switch (c) {
    case 0x00: *out++ = 0x01; *out++ = 0xFE; break;
    case 0x01: *out++ = 0x01; *out++ = 0xFF; break;
    case 0xFF: *out++ = 0xFF; *out++ = 0x01; break;
    default: *out++ = c; break;
  }
  return out;
}

// The component of n external bytes and, when `extraZero`, one more 0x00
// byte (a descending character value's end): written at buf + used; the
// new used count, or -5 past room.
int appendComponent(uint8_t* buf, int used, int room, const uint8_t* v, int n, bool desc,
                    bool extraZero) {
  if (n == 0 && !extraZero) {
    if (room - used < 3) return KEY_ROOM;
    buf[used] = 0x01;
    buf[used + 1] = 0xF0;
    buf[used + 2] = 0x00;
    return used + 3;
  }
  if (!desc && !extraZero && room - used >= 2 * n + 1) {
    // The usual case, ascending with room for every byte escaped: a byte
    // that needs no escape (all but 0x00, 0x01 and 0xFF) is copied as it is.
    uint8_t* out = buf + used;
    int i = 0;
    // Eight bytes at a time while none of them needs its escape: a zero
    // byte of (bytes & FE..FE) is a 0x00 or 0x01, one of ~bytes a 0xFF.
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    auto hasZero = [](uint64_t x) { return ((x - kOnes) & ~x & kHighs) != 0; };
    for (; i + 8 <= n; i += 8) {
      uint64_t x;
      std::memcpy(&x, v + i, 8);
      if (hasZero(x & ~kOnes) || hasZero(~x)) break;
      std::memcpy(out, &x, 8);
      out += 8;
    }
    for (; i < n; ++i) {
      const uint8_t c = v[i];
      if (static_cast<uint8_t>(c - 2) < 0xFD) {
        *out++ = c;
      } else {
        out = putEscaped(out, c);
      }
    }
    *out++ = 0x00;
    return static_cast<int>(out - buf);
  }
  // Worst case first: only a component near the end of the room is measured.
  if (room - used < 2 * n + 3 &&
      room - used < escapedSize(v, n, desc) + (extraZero ? 2 : 0) + 1)
    return KEY_ROOM;
  uint8_t* out = buf + used;
  if (desc) {
    for (int i = 0; i < n; ++i) out = putEscaped(out, static_cast<uint8_t>(~v[i]));
    if (extraZero) out = putEscaped(out, 0xFF);
  } else {
    for (int i = 0; i < n; ++i) out = putEscaped(out, v[i]);
    if (extraZero) out = putEscaped(out, 0x00);
  }
  *out++ = 0x00;
  return static_cast<int>(out - buf);
}

int appendSpecial(uint8_t* buf, int used, int room, uint8_t a, uint8_t b) {
  if (room - used < 3) return KEY_ROOM;
  buf[used] = a;
  buf[used + 1] = b;
  buf[used + 2] = 0x00;
  return used + 3;
}

// One component at buf + used (start: where the components begin).
int appendValue(uint8_t* buf, int start, int used, int room, const recFieldValue& c,
                uint8_t* unknown) {
  const uint32_t ind = c.indicator;
  const bool desc = (ind & REC_DESCENDING) != 0;
  if (ind & REC_LOW_FILLER) {
    if (used != start) return used;
    if (room - used < 1) return KEY_ROOM;
    buf[used] = 0x00;
    return used + 1;
  }
  if (ind & REC_HIGH_FILLER) return appendSpecial(buf, used, room, 0xFF, 0xFF);
  if (ind & (KEY_UNKNOWN | REC_UNKNOWN)) {
    *unknown = 1;
    return desc ? appendSpecial(buf, used, room, 0x01, 0xFB)
                : appendSpecial(buf, used, room, 0xFF, 0xFC);
  }
  const auto& v = c.value;
  switch (c.type) {
    case REC_BYTES:
    case REC_BYTES13:
    case REC_BYTES14:
      if (v.text.length > 0 && !v.text.pbytes) return KEY_REFUSED;
      return keyAppendTextToKey(buf, used, room, v.text.pbytes,
                                v.text.length > static_cast<uint32_t>(kKeyMaxText)
                                    ? kKeyMaxText + 1
                                    : static_cast<int>(v.text.length),
                                desc);
    case REC_TINY: return keyAppendLong(buf, used, room, v.tinyValue, desc);
    case REC_SMALL: return keyAppendLong(buf, used, room, v.shortValue, desc);
    case REC_BOOL: return keyAppendBool(buf, used, room, v.byteValue != 0, desc);
    case REC_LONG: return keyAppendLong(buf, used, room, v.longValue, desc);
    case REC_BIG:
      return keyAppendBig(buf, used, room,
                          static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(v.big.high)) << 32) |
                                               static_cast<uint32_t>(v.big.low)),
                          desc);
    case REC_FLOAT: return keyAppendDouble(buf, used, room, static_cast<double>(v.floatValue), desc);
    case REC_DOUBLE: return keyAppendDouble(buf, used, room, v.doubleValue, desc);
    case REC_DATE: {
      int32_t day = 0;
      if (dbut_utDateToLong(&day, &v.date) != DATE_OK) return KEY_REFUSED;
      return keyAppendLong(buf, used, room, day - REC_DATE_BASE, desc);
    }
    case REC_TIME: {
      // A time that does not convert is refused rather than keyed as midnight.
      int32_t ms = 0;
      if (dbut_utTimeToLong(&ms, &v.time) != 0) return KEY_REFUSED;
      return keyAppendLong(buf, used, room, ms, desc);
    }
    case REC_TIMESTAMP:
    case REC_TIMESTAMP_TZ: {
      // The first two words: the time as the low word, the day as the high.
      const int64_t stamp = static_cast<int64_t>(
          (static_cast<uint64_t>(static_cast<uint32_t>(v.timestamp.day)) << 32) |
          static_cast<uint32_t>(v.timestamp.time));
      return keyAppendBig(buf, used, room, stamp, desc);
    }
    case REC_DECIMAL: return keyAppendDecimal(buf, used, room, v.decimal, desc);
    case REC_ULONG: return keyAppendUlong(buf, used, room, v.ulongValue, desc);
    case REC_LONG64: return keyAppendLong64(buf, used, room, v.long64Value, desc);
    case REC_ULONG64: return keyAppendUlong64(buf, used, room, v.ulong64Value, desc);
    default: return KEY_REFUSED;
  }
}

// Where the components of a kind begin, and how much room the header keeps
// beyond them.
int componentStart(int kind) {
  if (kind == KEY_KIND_SHORT) return 6;
  if (kind == KEY_KIND_NATIVE) return 2;
  return kKeyEntryHeader;
}
int headerSlack(int kind) {
  return kind == KEY_KIND_SHORT || kind == KEY_KIND_NATIVE ? 0 : kKeyEntryRoom - kKeyEntryHeader;
}

// Writes the header for `comps` component bytes and returns the key
// structure's length for the kind.
int writeHeader(int kind, uint8_t* buf, int comps, int index) {
  if (kind == KEY_KIND_SHORT) {
    dbut_sct(buf, comps + 6);
    dbut_sct(buf + 2, comps + 2);
    dbut_sct(buf + 4, index);
    return comps + 2;
  }
  if (kind == KEY_KIND_NATIVE) {
    const uint16_t total = static_cast<uint16_t>(comps + 2);
    std::memcpy(buf, &total, 2);
    return comps;
  }
  const int L = comps + 4;
  dbut_sct(buf, L);
  dbut_sct(buf + 2, L);
  buf[4] = buf[5] = buf[6] = buf[7] = 0;
  dbut_sct(buf + 8, index);
  return L;
}

// keyBuildKeystr with an optional last component beyond the array.
int buildKeystr(int kind, const recFieldValue* const* comps, int count, const recFieldValue* extra,
                int room, uint8_t* buf, uint8_t* unknown, int index, int16_t* length) {
  if (!buf || !unknown || !length) return KEY_BADARG;
  *unknown = 0;
  *length = 0;
  if (count < 0 || (count > 0 && !comps)) return KEY_BADARG;
  const int start = componentStart(kind);
  const int limit = room - headerSlack(kind);
  if (limit < start) return KEY_ROOM;
  int used = start;
  for (int i = 0; i < count; ++i) {
    if (!comps[i]) return KEY_BADARG;
    used = appendValue(buf, start, used, limit, *comps[i], unknown);
    if (used < 0) return used;
  }
  if (extra) {
    used = appendValue(buf, start, used, limit, *extra, unknown);
    if (used < 0) return used;
  }
  if (count == 0 && !extra) {
    used = appendComponent(buf, used, limit, nullptr, 0, false, false);
    if (used < 0) return used;
  }
  assert(used <= limit);
  *length = static_cast<int16_t>(writeHeader(kind, buf, used - start, index));
  return KEY_OK;
}

const recFieldValue kLowFiller{0, REC_LOW_FILLER, {}};
const recFieldValue kHighFiller{0, REC_HIGH_FILLER, {}};

int roomOf(const dsmKey* key, int room) {
  const int size = static_cast<int>(sizeof key->keystr);
  return room < 0 || room > size ? size : room;
}

// Builds one bracket key: `comps` (count of them, or none when null) and
// `extra`, into `key`.
int bracketKey(int kind, const recFieldValue* const* comps, int count, const recFieldValue* extra,
               int room, dsmKey* key) {
  key->count = static_cast<int16_t>((comps ? count : 0) + (extra ? 1 : 0));
  key->unknown = 0;
  return buildKeystr(kind, comps, comps ? count : 0, extra, roomOf(key, room), key->keystr,
                     &key->unknown, key->index, &key->keyLength);
}

// The begins-with high key: one 0xFF byte after the last, counted in every
// length the kind keeps.
int appendBeginsByte(int kind, int room, dsmKey* key) {
  const int start = componentStart(kind);
  const int comps = kind == KEY_KIND_SHORT    ? key->keyLength - 2
                    : kind == KEY_KIND_NATIVE ? key->keyLength
                                              : key->keyLength - 4;
  const int end = start + comps;
  if (end + 1 > roomOf(key, room) - headerSlack(kind)) return KEY_ROOM;
  key->keystr[end] = 0xFF;
  key->keyLength = static_cast<int16_t>(writeHeader(kind, key->keystr, comps + 1, key->index));
  return KEY_OK;
}

}  // namespace

// ---- component appenders -----------------------------------------------------------

int keyComponentExToCx(uint8_t* dst, const uint8_t* bytes, int length, bool descending, int used,
                       int room) {
  const int r = appendComponent(dst, used, room, bytes, length, descending, false);
  return r < 0 ? r : r - used;
}

int keyAppendLong(uint8_t* buf, int used, int room, int32_t v, bool descending) {
  uint8_t f[kMaxForm];
  return appendComponent(buf, used, room, f, long64Form(f, v), descending, false);
}

int keyAppendUlong(uint8_t* buf, int used, int room, uint32_t v, bool descending) {
  uint8_t f[kMaxForm];
  return appendComponent(buf, used, room, f, ulongForm(f, v, false), descending, false);
}

int keyAppendLong64(uint8_t* buf, int used, int room, int64_t v, bool descending) {
  uint8_t f[kMaxForm];
  return appendComponent(buf, used, room, f, long64Form(f, v), descending, false);
}

int keyAppendUlong64(uint8_t* buf, int used, int room, uint64_t v, bool descending) {
  uint8_t f[kMaxForm];
  return appendComponent(buf, used, room, f, ulongForm(f, v, true), descending, false);
}

int keyAppendBig(uint8_t* buf, int used, int room, int64_t v, bool descending) {
  uint8_t f[kMaxForm];
  return appendComponent(buf, used, room, f, bigForm(f, v), descending, false);
}

int keyAppendDouble(uint8_t* buf, int used, int room, double v, bool descending) {
  uint8_t f[kMaxForm];
  return appendComponent(buf, used, room, f, doubleForm(f, v), descending, false);
}

int keyAppendDecimal(uint8_t* buf, int used, int room, const recDecimal& v, bool descending) {
  uint8_t f[3 + REC_DECIMAL_MAX_DIGITS / 2 + 1];
  bool negative = false, needsEnd = false;
  int n = sortdec(f, v, &negative, &needsEnd);
  if (n < 0) return n;
  if (descending && needsEnd) f[n++] = 0x00;
  return appendComponent(buf, used, room, f, n, descending, false);
}

int keyAppendBool(uint8_t* buf, int used, int room, bool v, bool descending) {
  const uint8_t b = v ? 1 : 0;
  return appendComponent(buf, used, room, &b, 1, descending, false);
}

int keyAppendTextToKey(uint8_t* buf, int used, int room, const uint8_t* text, int length,
                       bool descending) {
  if (length < 0) return KEY_REFUSED;
  if (length > kKeyMaxText) return KEY_ROOM;
  return appendComponent(buf, used, room, text, length, descending, descending);
}

int sortdec(uint8_t* out, const recDecimal& v, bool* negative, bool* needsEnd) {
  const int n = v.digits;
  if (n > 0 && !v.pdigits) return KEY_REFUSED;
  // A row holds at most 127 digits after the point (its scale byte keeps
  // the sign in bit 7), and the getter gives no more back: a key of a larger
  // scale would be one no reader of the index could decode.
  if (v.scale > kMaxDecimalScale) return KEY_REFUSED;
  int lz = 0;
  for (int i = 0; i < n; ++i) {
    if (v.pdigits[i] > 9) return KEY_REFUSED;
    if (lz == i && v.pdigits[i] == 0) ++lz;
  }
  *negative = false;
  *needsEnd = false;
  if (lz == n) {  // zero, whatever its sign byte
    out[0] = 0x80;
    *needsEnd = true;
    return 1;
  }
  const int exponent = 32 + (n - v.scale) - lz;
  if (exponent < 0 || exponent > 0x7F) return KEY_REFUSED;
  int last = n;
  while (v.pdigits[last - 1] == 0) --last;  // trailing zero digits add nothing
  int len = 1;
  out[0] = static_cast<uint8_t>(0x80 | exponent);
  for (int i = lz; i < last; i += 2) {
    const int hi = v.pdigits[i] + 1;
    const int lo = i + 1 < last ? v.pdigits[i + 1] + 1 : 1;
    out[len++] = static_cast<uint8_t>((hi << 4) | lo);
  }
  const bool neg = v.sign == 0;
  *negative = neg;
  if ((out[len - 1] & 0x0F) <= 1) {
    out[len - 1] &= 0xF0;
  } else if (neg) {
    out[len++] = 0x00;
  } else {
    *needsEnd = true;
  }
  if (neg)
    for (int i = 0; i < len; ++i) out[i] = static_cast<uint8_t>(~out[i]);
  return len;
}

// ---- key strings -------------------------------------------------------------------

int keyBuildKeystr(int kind, const recFieldValue* const* comps, int count, int room, uint8_t* buf,
                   uint8_t* unknown, int index, int16_t* length) {
  return buildKeystr(kind, comps, count, nullptr, room, buf, unknown, index, length);
}

int keyBuild(int kind, dsmContext*, const recFieldValue* const* comps, int room, dsmKey* key) {
  if (!key) return KEY_BADARG;
  key->unknown = 0;
  if (key->count < 0 || (key->count > 0 && !comps)) return KEY_BADARG;
  return keyBuildKeystr(kind, comps, key->count, roomOf(key, room), key->keystr, &key->unknown,
                        key->index, &key->keyLength);
}

int keyBracketBuild(int kind, dsmContext*, int index, int count, int op,
                    const recFieldValue* const* values, const recFieldValue* const* values2,
                    int lowRoom, dsmKey* low, int highRoom, dsmKey* high) {
  if (!low || !high || count < 0) return KEY_BADARG;
  low->index = high->index = static_cast<int16_t>(index);
  low->count = high->count = static_cast<int16_t>(count);
  low->spare2 = high->spare2 = 0;
  const bool lastDesc =
      count > 0 && values && values[count - 1] && (values[count - 1]->indicator & REC_DESCENDING);
  const recFieldValue* const* v = values;
  const recFieldValue* const* v2 = values2;
  // Each key: an array (or none) and an extra filler.
  const recFieldValue* const* la = nullptr;
  const recFieldValue* const* ha = nullptr;
  const recFieldValue* lx = nullptr;
  const recFieldValue* hx = nullptr;
  bool begins = false;
  if (op >= KEY_RANGE_OO && op <= KEY_RANGE_CC) {
    if ((count > 0 && (!values || !values2))) return KEY_BADARG;
    for (int i = 0; i < count; ++i) {
      if (!values[i] || !values2[i]) return KEY_BADARG;
      if (values[i]->indicator != values2[i]->indicator) return KEY_REFUSED;
    }
    if (lastDesc) {
      std::swap(v, v2);
      if (op == KEY_RANGE_CO) op = KEY_RANGE_OC;
      else if (op == KEY_RANGE_OC) op = KEY_RANGE_CO;
    }
    const bool lowOpen = op == KEY_RANGE_OO || op == KEY_RANGE_OC;
    const bool highClosed = op == KEY_RANGE_OC || op == KEY_RANGE_CC;
    la = v;
    lx = lowOpen ? &kHighFiller : nullptr;
    ha = v2;
    hx = highClosed ? &kHighFiller : nullptr;
  } else {
    if (lastDesc) {
      if (op == KEY_GE) op = KEY_LE;
      else if (op == KEY_LE) op = KEY_GE;
      else if (op == KEY_GT) op = KEY_LT;
      else if (op == KEY_LT) op = KEY_GT;
    }
    switch (op) {
      case KEY_EQ: la = v; ha = v; hx = &kHighFiller; break;
      case KEY_GE: la = v; hx = &kHighFiller; break;
      case KEY_GT: la = v; lx = &kHighFiller; hx = &kHighFiller; break;
      case KEY_LE: lx = &kLowFiller; ha = v; hx = &kHighFiller; break;
      case KEY_LT: lx = &kLowFiller; ha = v; break;
      case KEY_BEGINS: la = v; ha = v; begins = true; break;
      case KEY_WHOLE: lx = &kLowFiller; hx = &kHighFiller; break;
      default: return KEY_BADOP;
    }
    if (count > 0 && !values && op != KEY_WHOLE) return KEY_BADARG;
  }
  const int rl = bracketKey(kind, la, count, lx, lowRoom, low);
  int rh = bracketKey(kind, ha, count, hx, highRoom, high);
  if (rh == KEY_OK && begins) rh = appendBeginsByte(kind, highRoom, high);
  return rl != KEY_OK ? rl : rh;
}

}  // namespace dak
