// Order-preserving sort keys of typed values (see sortkey.h for the key
// formats). The rules only reshape the shortest big-endian forms of the
// variable-length integer codecs, so their length tags grow with the
// magnitude and the bytes after the tag keep two's-complement order.
#include "codepage/sortkey.h"

#include <algorithm>
#include <cstring>

#include "runtime/msg/msg.h"
#include "runtime/byteorder.h"
#include "runtime/decimal.h"
#include "runtime/varint.h"

namespace dak {

namespace {

constexpr int32_t kKeyDayBase = 2433405;  // day number of key day 0
constexpr int64_t kBelow32 = -4294967296LL;
constexpr uint16_t kUnknownMask = 0x7F;

// Moves the n bytes at p right by one behind `first`; returns n + 1.
int shiftIn(uint8_t* p, int n, uint8_t first) {
  std::memmove(p + 1, p, static_cast<size_t>(n));
  p[0] = first;
  return n + 1;
}

template <typename T>
T readValue(const ditem* item) {
  T v;
  std::memcpy(&v, const_cast<ditem*>(item)->value(), sizeof v);
  return v;
}

bool isInteger(uint8_t type) {
  switch (type) {
    case 4: case 7: case 10: case 14: case 41: case 42:
      return true;
    default:
      return false;
  }
}

// Character key: the collation's sort key, trailing blanks insignificant
// unless the item says otherwise.
int charKey(srtkey* out, ditem* item, const collMaps* coll, const cpAttrib* attr) {
  const int len = item->len;
  if (len < 0 || len >= item->size) return -1;  // no room for the text's NUL
  uint8_t* text = item->value();
  // The key rules read the text up to its NUL: a value holding one would
  // key as its head alone, one key for values that differ after it.
  if (std::memchr(text, 0, static_cast<size_t>(len))) return -1;
  const bool trailing = (item->flags & DI_TRAILBLANKS) != 0;
  const uint32_t caseFlag = (item->flags & DI_CASESENS) ? 1u : 0u;
  uint8_t* key = out->key();
  const int room = out->capacity;
  // No collation given is the process collation, as for sortcop: its keys
  // are collated keys (a weight may take two bytes, a blank's weight need
  // not be a blank), so they are made and checked as such.
  if (!coll) coll = pGlobCollMaps;
  int n;
  if (!coll) {
    // No weight table: one key byte per text byte, blanks stay blanks.
    if (len >= room) return -1;
    const uint8_t saved = text[len];
    text[len] = 0;
    n = sortcop(key, text, room, coll, attr, caseFlag);
    text[len] = saved;
    if (!trailing)
      while (n > 0 && key[n - 1] == ' ') --n;
  } else {
    int end = len;
    if (!trailing)
      while (end > 0 && text[end - 1] == ' ') --end;
    const uint8_t saved = text[end];
    text[end] = 0;
    n = sortcop(key, text, room, coll, attr, caseFlag | (trailing ? SORT_TRAILSIG : 0));
    text[end] = saved;
    if (n >= room - 1) return -1;  // reached the end: maybe cut short
  }
  out->len = static_cast<uint16_t>(n);
  out->flags |= SRT_NOENDMARK;
  return 0;
}

int putKey(srtkey* out, const uint8_t* key, int n) {
  if (n > out->capacity) return -1;
  std::memcpy(out->key(), key, static_cast<size_t>(n));
  out->len = static_cast<uint16_t>(n);
  return 0;
}

}  // namespace

void toggle(uint8_t* p, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(~p[i]);
}

int sortint(uint8_t* out, int32_t value) {
  int n = slngv(out, value);
  const bool negative = value < 0;
  if (negative && out[0] > 0xEF) out[0] &= 0x0F;
  if (n == 0 || out[0] > 0x0F) n = shiftIn(out, n, negative ? 0x0F : 0x00);
  const int tag = negative ? 5 - n : n + 4;
  out[0] = static_cast<uint8_t>((out[0] & 0x0F) | (tag << 4));
  return n;
}

int sortint64(uint8_t* out, int64_t value) {
  int n = slng64v(out, value);
  const bool negative = value < 0;
  if (negative && value >= kBelow32 && n < 6 && out[0] > 0xEF) out[0] &= 0x0F;
  if (n == 0 || out[0] > 0x0F || (n == 8 && out[0] != 0))
    n = shiftIn(out, n, negative ? 0x0F : 0x00);
  if (value < kBelow32) {
    out[0] = static_cast<uint8_t>(20 - n);
  } else if (!negative && n == 9) {
    out[0] = 0xCF;
  } else {
    const int tag = negative ? 5 - n : n + 4;
    out[0] = static_cast<uint8_t>((out[0] & 0x0F) | (tag << 4));
  }
  return n;
}

int sortdt(uint8_t* out, int32_t day, int32_t msec) {
  // Valid day numbers lie far inside 32 bits; others wrap instead of
  // overflowing.
  const auto d = static_cast<int32_t>(static_cast<uint32_t>(day) - kKeyDayBase);
  int n;
  if ((d == 0 && msec >= 0) || (d == -1 && msec < 0)) {
    n = slngv(out, msec);
  } else {
    n = slngv(out, d);
    slng(out + n, msec);
    n += 4;
  }
  const bool negative = d < 0;
  if (n == 0) {
    // Day 0 at midnight: a lone byte whose tag below makes it 90, between
    // the negative days' 8x and the 91 of the first millisecond.
    out[0] = 0x10;
    n = 1;
  } else {
    if (negative && (out[0] & 0xF0) == 0xF0) out[0] &= 0x0F;
    if ((out[0] & 0xF0) != 0 || (n > 6 && !negative))
      n = shiftIn(out, n, negative ? 0x0F : 0x00);
  }
  if (negative) {
    out[0] = static_cast<uint8_t>((out[0] & 0x0F) | ((9 - n) << 4));
  } else if (n <= 6) {
    out[0] = static_cast<uint8_t>((out[0] & 0x0F) | ((n + 8) << 4));
  } else {
    out[0] = static_cast<uint8_t>(0xF0 | ((out[0] & 0x0F) + n - 7));
  }
  return n;
}

int sortdec(uint8_t* out, int room, const uint8_t* dec, int declen, uint16_t* flags) {
  if (declen < kDecHeader || room < 1) return -1;
  const int n = std::min<int>(dec[1], declen - kDecHeader);
  const int scale = dec[2];
  const uint8_t* digits = dec + kDecHeader;
  int first = 0;
  while (first < n && digits[first] == 0) ++first;
  int last = n;  // one past the last non-zero digit
  while (last > first && digits[last - 1] == 0) --last;
  // A zero is a zero whatever its sign byte: -0 and 0 must be one key.
  const bool negative = dec[0] == 0 && first < n;
  int k = 0;
  if (first == n) {
    out[k++] = 0;
  } else {
    const int exponent = (n - scale) + 32 - first;
    if (exponent < 1 || exponent > 0x7F) return -1;  // beyond the tag's range
    out[k++] = static_cast<uint8_t>(exponent);
    for (int i = first; i < last; i += 2) {
      if (k >= room) return -1;
      const int hi = digits[i] + 1;
      const int lo = i + 1 < last ? digits[i + 1] + 1 : 1;
      out[k++] = static_cast<uint8_t>((hi << 4) | lo);
    }
  }
  out[0] |= 0x80;
  if (k > 1 && (out[k - 1] & 0x0F) <= 1) {
    out[k - 1] &= 0xF0;
  } else if (!negative) {
    *flags |= SRT_NOENDMARK;
  } else {
    if (k >= room) return -1;
    out[k++] = 0x00;
  }
  if (negative) toggle(out, k);
  return k;
}

int fmsrt(srtkey* out, ditem* item, const collMaps* coll, const cpAttrib* attr) {
  out->casesens = item->flags & DI_CASESENS;
  out->flags = static_cast<uint16_t>(item->state & kUnknownMask);
  if (out->flags) {
    out->len = 0;
    return 0;
  }
  uint8_t key[kSortDecMax];
  const uint8_t type = item->type;
  if (type == DT_CHAR) return charKey(out, item, coll, attr);
  if (type == DT_DATE) {
    const int64_t d = int64_t{readValue<int32_t>(item)} - kKeyDayBase;
    return putKey(out, key, sortint64(key, d));  // sortint's bytes for every day
  }
  if (type == DT_LOGICAL) {
    key[0] = readValue<int16_t>(item) != 0 ? 1 : 0;
    return putKey(out, key, 1);
  }
  if (type == DT_INT16) return putKey(out, key, sortint(key, readValue<int16_t>(item)));
  if (isInteger(type)) {
    const int64_t v = type == DT_INTEGER ? readValue<int32_t>(item) : readValue<int64_t>(item);
    const int n = v >= INT32_MIN && v <= INT32_MAX ? sortint(key, static_cast<int32_t>(v))
                                                   : sortint64(key, v);
    return putKey(out, key, n);
  }
  if (type == DT_DECIMAL) {
    const int declen = std::clamp<int>(item->len, 0, item->size);
    const int n = sortdec(key, std::min<int>(out->capacity, kSortDecMax), item->value(),
                          declen, &out->flags);
    return n < 0 ? -1 : putKey(out, key, n);
  }
  if (type == DT_RAW || type == DT_ROWID) {
    if (item->len < 0 || item->len > item->size || item->len > out->capacity) return -1;
    out->flags |= SRT_NOENDMARK;
    return putKey(out, item->value(), item->len);
  }
  if (type == DT_DATETIME || type == DT_DATETIME_TZ) {
    const ditemdt* dt = readValue<const ditemdt*>(item);
    if (!dt) return -1;
    return putKey(out, key, sortdt(key, dt->day, dt->msec));
  }
  msgn(60, {static_cast<int>(type)});
  return 1;
}

}  // namespace dak
