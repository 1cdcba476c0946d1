// Key string decoding: one Cx component back to its external bytes, the
// typed getters that read each external form, and the split of a whole
// key into typed components. Every reader here is bounded by the end it is
// given, so keys from outside (dumps, damaged blocks) are safe to read.
#include <cstring>

#include "engine/index/keyformat.h"
#include "runtime/byteorder.h"
#include "runtime/datetime.h"

namespace dak {

namespace {

// Reads n bytes big-endian.
uint64_t loadBig(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// The nibble-length body: the first byte's low nibble and the n - 1 bytes
// after it (8n - 4 bits, n <= 8).
uint64_t body(const uint8_t* ex, int n) { return (uint64_t{ex[0] & 0x0Fu} << (8 * (n - 1))) | loadBig(ex + 1, n - 1); }

// A negative body of n bytes (n <= 8): its value in 8n - 4 bits two's complement.
int64_t negativeBody(const uint8_t* ex, int n) {
  return static_cast<int64_t>(body(ex, n)) - (int64_t{1} << (8 * n - 4));
}

// Sign-extends n bytes (1 <= n <= 8).
int64_t loadSigned(const uint8_t* p, int n) {
  uint64_t v = loadBig(p, n);
  if (n < 8 && (p[0] & 0x80)) v |= ~uint64_t{0} << (8 * n);
  return static_cast<int64_t>(v);
}

// The component scanner: the body [comp, stop) and the terminator at stop;
// false when no terminator lies before `end` or an escape is cut.
bool scan(const uint8_t* comp, const uint8_t* end, const uint8_t** stop) {
  const uint8_t* p = comp;
  while (p < end) {
    if (*p == 0x00) {
      *stop = p;
      return true;
    }
    if (*p == 0x01 || *p == 0xFF) {
      if (end - p < 2 || p[1] == 0x00) return false;
      p += 2;
    } else {
      ++p;
    }
  }
  return false;
}

bool isPair(const uint8_t* b, const uint8_t* stop, uint8_t x, uint8_t y) {
  return stop - b == 2 && b[0] == x && b[1] == y;
}

constexpr int kExMax = kKeyBufferRoom + 16;
constexpr int kKeyMaxForm = 3 + REC_DECIMAL_MAX_DIGITS / 2 + 1;  // the longest DECIMAL form

// Whether the n bytes at ex are the very external form that `append` (an
// appender of the value read from them) writes: the readers below answer
// only such forms. Any other (a longer form, a nibble or digit the builder
// never writes) is damage, and its value would not sort where its bytes do.
template <class Append>
bool builderForm(const uint8_t* ex, int n, Append append) {
  uint8_t cx[2 * kKeyMaxForm + 4];
  const int used = append(cx, static_cast<int>(sizeof cx));
  if (used < 0) return false;
  uint8_t back[kKeyMaxForm + 2];
  int encoded = 0;
  uint32_t flags = 0;
  const int m = keyComponentCxToEx(cx, cx + used, &encoded, back, static_cast<int>(sizeof back), &flags);
  return m == n && std::memcmp(back, ex, static_cast<size_t>(n)) == 0;
}

}  // namespace

int keyComponentLength(const uint8_t* comp, const uint8_t* end) {
  const uint8_t* stop;
  if (!comp || !end || !scan(comp, end, &stop)) return KEY_REFUSED;
  return static_cast<int>(stop - comp) + 1;
}

int keyComponentCxToEx(const uint8_t* comp, const uint8_t* end, int* encoded, uint8_t* out,
                       int outLen, uint32_t* flags) {
  const uint8_t* stop;
  if (!comp || !end || !encoded || !flags || !scan(comp, end, &stop)) return KEY_REFUSED;
  *encoded = static_cast<int>(stop - comp) + 1;
  const bool desc = (*flags & REC_DESCENDING) != 0;
  // The special components are recognised by their two encoded bytes only:
  // a one-byte value 0xFB or 0xFC (encoded as itself) stays a value.
  if (stop == comp) {
    *flags |= REC_LOW_FILLER;
    return 0;
  }
  if (isPair(comp, stop, 0xFF, 0xFC) || isPair(comp, stop, 0x01, 0xFB)) {
    *flags |= KEY_UNKNOWN_DECODED;
    return 0;
  }
  if (isPair(comp, stop, 0xFF, 0xFF)) {
    *flags |= REC_HIGH_FILLER;
    return 0;
  }
  if (isPair(comp, stop, 0x01, 0xF0)) return 0;
  int n = 0;
  for (const uint8_t* p = comp; p < stop;) {
    uint8_t c = *p++;
    if (c == 0x01) {
      const uint8_t e = *p++;
      if (e == 0xFE) c = 0x00;
      else if (e != 0xFF) return KEY_REFUSED;
    } else if (c == 0xFF) {
      if (*p++ != 0x01) return KEY_REFUSED;
    }
    if (n >= outLen) return KEY_ROOM;
    out[n++] = desc ? static_cast<uint8_t>(~c) : c;
  }
  return n;
}

// ---- typed getters -------------------------------------------------------------------

namespace {

int readLong64(const uint8_t* ex, int n, int64_t* v) {
  if (!ex || n < 1 || n > 9) return KEY_REFUSED;
  const uint8_t b0 = ex[0];
  if (b0 >= 0x50) {  // non-negative
    if (b0 == 0xCF) {
      if (n != 9 || (ex[1] & 0x80)) return KEY_REFUSED;
      *v = static_cast<int64_t>(loadBig(ex + 1, 8));
      return KEY_OK;
    }
    const int L = (b0 >> 4) - 4;
    if (L != n || L > 8) return KEY_REFUSED;
    *v = static_cast<int64_t>(body(ex, n));
    return KEY_OK;
  }
  if (b0 >= 0x10) {  // -2^32 <= v < 0, L 1 to 4
    const int L = 5 - (b0 >> 4);
    if (L != n) return KEY_REFUSED;
    *v = negativeBody(ex, n);
    return KEY_OK;
  }
  // High nibble 0: the byte is 20 - L (0x0F for L = 5 down to 0x0B for 9).
  const int L = 20 - b0;
  if (L < 5 || L > 9 || L != n) return KEY_REFUSED;
  if (L == 5) {
    *v = negativeBody(ex, n);
    return KEY_OK;
  }
  const int64_t x = loadSigned(ex + 1, n - 1);
  if (x >= -(int64_t{1} << 32)) return KEY_REFUSED;
  *v = x;
  return KEY_OK;
}


int readUlong64(const uint8_t* ex, int n, uint64_t* v) {
  if (!ex || n < 1 || n > 9 || (ex[0] >> 4) != n) return KEY_REFUSED;
  if (n == 9) {
    if (ex[0] & 0x0F) return KEY_REFUSED;
    *v = loadBig(ex + 1, 8);
    return KEY_OK;
  }
  *v = body(ex, n);
  return KEY_OK;
}


int readBig(const uint8_t* ex, int n, int64_t* v) {
  if (!ex || n < 1 || n > 9) return KEY_REFUSED;
  const uint8_t b0 = ex[0];
  if (b0 >= 0xF0) {  // non-negative, 7 to 9 bytes: the value in the bytes after the first
    const int L = 7 + (b0 - 0xF0);
    if (L != n || L > 9 || (L == 9 && (ex[1] & 0x80))) return KEY_REFUSED;
    *v = static_cast<int64_t>(loadBig(ex + 1, n - 1));
    return KEY_OK;
  }
  if (b0 >= 0x90) {
    const int L = (b0 >> 4) - 8;
    if (L != n) return KEY_REFUSED;
    *v = static_cast<int64_t>(body(ex, n));
    return KEY_OK;
  }
  const int L = 9 - (b0 >> 4);
  if (L != n) return KEY_REFUSED;
  if (L == 9) {  // 68 bits: the top nibble must be the sign's
    if ((b0 & 0x0F) != 0x0F || !(ex[1] & 0x80)) return KEY_REFUSED;
    *v = static_cast<int64_t>(loadBig(ex + 1, 8));
    return KEY_OK;
  }
  *v = negativeBody(ex, n);
  return KEY_OK;
}

int readDecimal(const uint8_t* ex, int n, recDecimal* v) {
  constexpr int kMaxForm = kKeyMaxForm;
  if (!ex || !v || !v->pdigits || n < 1 || n > kMaxForm) return KEY_REFUSED;
  uint8_t b[kMaxForm];
  const bool negative = !(ex[0] & 0x80);
  for (int i = 0; i < n; ++i) b[i] = negative ? static_cast<uint8_t>(~ex[i]) : ex[i];
  int m = n;
  if (m > 1 && b[m - 1] == 0x00) --m;  // the end byte of a negative or descending value
  const int exponent = b[0] & 0x7F;
  if (m == 1) {
    if (b[0] != 0x80 || negative) return KEY_REFUSED;
    v->sign = 1;
    v->digits = 1;
    v->scale = 0;
    v->pdigits[0] = 0;
    return KEY_OK;
  }
  // Significant digits (at most 2 per byte).
  uint8_t d[2 * kMaxForm];
  int s = 0;
  for (int i = 1; i < m; ++i) {
    const int hi = b[i] >> 4, lo = b[i] & 0x0F;
    if (hi < 1 || hi > 10) return KEY_REFUSED;
    d[s++] = static_cast<uint8_t>(hi - 1);
    if (lo == 0 && i == m - 1) break;
    if (lo < 1 || lo > 10) return KEY_REFUSED;
    d[s++] = static_cast<uint8_t>(lo - 1);
  }
  while (s > 0 && d[s - 1] == 0) --s;
  if (s == 0) return KEY_REFUSED;
  const int E = exponent - 32;  // digits before the point
  int count, scale, lead = 0;
  if (E >= s) {
    count = E;
    scale = 0;
  } else if (E > 0) {
    count = s;
    scale = s - E;
  } else {
    lead = -E;
    count = s + lead;
    scale = count;
  }
  if (count > static_cast<int>(REC_DECIMAL_MAX_DIGITS) || scale > kMaxDecimalScale) return KEY_REFUSED;
  std::memset(v->pdigits, 0, static_cast<size_t>(count));
  std::memcpy(v->pdigits + lead, d, static_cast<size_t>(s));
  v->sign = negative ? 0 : 1;
  v->digits = static_cast<uint8_t>(count);
  v->scale = static_cast<uint8_t>(scale);
  return KEY_OK;
}

}  // namespace

int keyGetLong64(const uint8_t* ex, int n, int64_t* v) {
  int64_t x = 0;
  if (readLong64(ex, n, &x) != KEY_OK ||
      !builderForm(ex, n, [&](uint8_t* b, int room) { return keyAppendLong64(b, 0, room, x, false); }))
    return KEY_REFUSED;
  *v = x;
  return KEY_OK;
}

int keyGetLong(const uint8_t* ex, int n, int32_t* v) {
  int64_t x = 0;
  if (n > 5 || readLong64(ex, n, &x) != KEY_OK || x < INT32_MIN || x > INT32_MAX) return KEY_REFUSED;
  const auto l = static_cast<int32_t>(x);
  if (!builderForm(ex, n, [&](uint8_t* b, int room) { return keyAppendLong(b, 0, room, l, false); }))
    return KEY_REFUSED;
  *v = l;
  return KEY_OK;
}

int keyGetUlong64(const uint8_t* ex, int n, uint64_t* v) {
  uint64_t x = 0;
  if (readUlong64(ex, n, &x) != KEY_OK ||
      !builderForm(ex, n, [&](uint8_t* b, int room) { return keyAppendUlong64(b, 0, room, x, false); }))
    return KEY_REFUSED;
  *v = x;
  return KEY_OK;
}

int keyGetUlong(const uint8_t* ex, int n, uint32_t* v) {
  uint64_t x = 0;
  if (n > 5 || readUlong64(ex, n, &x) != KEY_OK || x > UINT32_MAX) return KEY_REFUSED;
  const auto u = static_cast<uint32_t>(x);
  if (!builderForm(ex, n, [&](uint8_t* b, int room) { return keyAppendUlong(b, 0, room, u, false); }))
    return KEY_REFUSED;
  *v = u;
  return KEY_OK;
}

int keyGetBig(const uint8_t* ex, int n, int64_t* v) {
  int64_t x = 0;
  if (readBig(ex, n, &x) != KEY_OK ||
      !builderForm(ex, n, [&](uint8_t* b, int room) { return keyAppendBig(b, 0, room, x, false); }))
    return KEY_REFUSED;
  *v = x;
  return KEY_OK;
}

// Every 8 bytes are the form of one double: nothing to compare.
int keyGetDouble(const uint8_t* ex, int n, double* v) {
  if (!ex || n != 8) return KEY_REFUSED;
  uint8_t b[8];
  if (ex[0] & 0x80) {
    std::memcpy(b, ex, 8);
    b[0] &= 0x7F;
  } else {
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(~ex[i]);
  }
  *v = dbut_xdbl(b);
  return KEY_OK;
}

// A non-negative value's form may end with the 0x00 a descending
// component appends.
int keyGetDecimal(const uint8_t* ex, int n, recDecimal* v) {
  if (readDecimal(ex, n, v) != KEY_OK) return KEY_REFUSED;
  uint8_t form[kKeyMaxForm];
  bool negative = false, needsEnd = false;
  const int m = sortdec(form, *v, &negative, &needsEnd);
  const bool same = m == n || (needsEnd && m + 1 == n && ex[m] == 0x00);
  if (m < 0 || !same || std::memcmp(form, ex, static_cast<size_t>(m)) != 0) return KEY_REFUSED;
  return KEY_OK;
}

// ---- whole keys ------------------------------------------------------------------------

namespace {

// One decoded external form into the typed component c.
void decodeValue(const uint8_t* ex, int n, recFieldValue* c) {
  auto& v = c->value;
  bool ok = true;
  switch (c->type) {
    case REC_BYTES:
    case REC_BYTES13:
    case REC_BYTES14: {
      // A descending character value carries one end byte.
      if (c->indicator & REC_DESCENDING) {
        if (n < 1 || ex[n - 1] != 0x00) {
          ok = false;
          break;
        }
        --n;
      }
      if (n > 0 && !v.text.pbytes) {
        ok = false;
        break;
      }
      uint32_t copy = static_cast<uint32_t>(n);
      if (copy > v.text.size) {
        copy = v.text.size;
        c->indicator |= REC_TRUNCATED;
      }
      if (copy) std::memcpy(v.text.pbytes, ex, copy);
      v.text.length = copy;
      break;
    }
    case REC_BOOL:
      ok = n == 1;
      if (ok) v.byteValue = ex[0];
      break;
    case REC_TINY:
    case REC_SMALL:
    case REC_LONG:
    case REC_DATE:
    case REC_TIME: {
      int32_t x = 0;
      ok = keyGetLong(ex, n, &x) == KEY_OK;
      if (!ok) break;
      if (c->type == REC_TINY) {
        ok = x >= INT8_MIN && x <= INT8_MAX;
        if (ok) v.tinyValue = static_cast<int8_t>(x);
      } else if (c->type == REC_SMALL) {
        ok = x >= INT16_MIN && x <= INT16_MAX;
        if (ok) v.shortValue = static_cast<int16_t>(x);
      } else if (c->type == REC_LONG) {
        v.longValue = x;
      } else if (c->type == REC_TIME) {
        ok = x >= 0 && x < kMsPerDay;
        if (ok) dbut_utLongToTime(x, &v.time);
      } else {
        const int64_t day = int64_t{x} + REC_DATE_BASE;
        if (v.date.cal != 'j') v.date.cal = 'g';
        if (day < kMinDayNumber || day > kMaxDayNumber ||
            dbut_utLongToDate(static_cast<int32_t>(day), &v.date) != DATE_OK)
          c->indicator |= KEY_DATERANGE;
      }
      break;
    }
    case REC_ULONG:
      ok = keyGetUlong(ex, n, &v.ulongValue) == KEY_OK;
      break;
    case REC_LONG64:
      ok = keyGetLong64(ex, n, &v.long64Value) == KEY_OK;
      break;
    case REC_ULONG64:
      ok = keyGetUlong64(ex, n, &v.ulong64Value) == KEY_OK;
      break;
    case REC_BIG:
    case REC_TIMESTAMP:
    case REC_TIMESTAMP_TZ: {
      int64_t x = 0;
      ok = keyGetBig(ex, n, &x) == KEY_OK;
      if (!ok) break;
      if (c->type == REC_BIG) {
        v.big.low = static_cast<int32_t>(x);
        v.big.high = static_cast<int32_t>(x >> 32);
      } else {
        v.timestamp.time = static_cast<int32_t>(x);
        v.timestamp.day = static_cast<int32_t>(x >> 32);
        if (c->type == REC_TIMESTAMP_TZ) v.stamp.tz = 0;  // the zone is not in the key
      }
      break;
    }
    case REC_FLOAT: {
      double x = 0;
      ok = keyGetDouble(ex, n, &x) == KEY_OK;
      if (ok) v.floatValue = static_cast<float>(x);
      break;
    }
    case REC_DOUBLE:
      ok = keyGetDouble(ex, n, &v.doubleValue) == KEY_OK;
      break;
    case REC_DECIMAL:
      ok = keyGetDecimal(ex, n, &v.decimal) == KEY_OK;
      break;
    default:
      ok = false;
      break;
  }
  if (!ok) c->indicator |= KEY_NOTCONVERTIBLE;
}

}  // namespace

int keyGetComponents(const dsmKey* key, recFieldValue* const* comps) {
  if (!key || !comps || key->keyLength < 0 || key->count < 0) return KEY_BADARG;
  const int size = static_cast<int>(sizeof key->keystr);
  if (6 + key->keyLength > size) return KEY_BADARG;
  const uint8_t* p = key->keystr + kKeyEntryHeader;
  const uint8_t* const end = key->keystr + 6 + key->keyLength;
  uint8_t ex[kExMax];
  bool failed = false;
  bool lost = false;  // a malformed component hides where the rest begin
  for (int i = 0; i < key->count; ++i) {
    recFieldValue* c = comps[i];
    uint32_t flags = c ? (c->indicator & REC_DESCENDING) : 0;
    int encoded = 0;
    int n = KEY_REFUSED;
    if (!lost && p < end) n = keyComponentCxToEx(p, end, &encoded, ex, kExMax, &flags);
    if (n < 0) lost = true;
    else p += encoded;
    if (!c) continue;
    c->indicator &= ~(KEY_NOTCONVERTIBLE | KEY_DATERANGE | KEY_UNKNOWN | REC_TRUNCATED | REC_UNKNOWN);
    if (n < 0 || (flags & (REC_HIGH_FILLER | REC_LOW_FILLER))) {
      c->indicator |= KEY_NOTCONVERTIBLE;  // the fillers of a bracket key hold no value
    } else if ((flags & KEY_UNKNOWN_DECODED) == KEY_UNKNOWN_DECODED) {
      c->indicator |= KEY_UNKNOWN_DECODED;
    } else {
      decodeValue(ex, n, c);
    }
    if (c->indicator & (KEY_NOTCONVERTIBLE | KEY_DATERANGE)) failed = true;
  }
  return failed ? KEY_REFUSED : KEY_OK;
}

}  // namespace dak
