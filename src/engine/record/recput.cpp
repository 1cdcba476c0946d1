// Typed field writers: each value is formatted into a scratch field on the
// stack (kind byte and data), then replaces field n, or element m of a
// VECTOR field n, in place. Encodings in recfield.h.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/record/recfield.h"
#include "runtime/byteorder.h"
#include "runtime/varint.h"

namespace dak {

namespace {

// The kind byte and data of a short field.
void shortField(uint8_t* out, const uint8_t* data, uint32_t len) {
  assert(len <= SHORTMAX);
  out[0] = static_cast<uint8_t>(len);
  if (len) std::memcpy(out + 1, data, len);
}

// Replaces field n (element m of a VECTOR) with the complete field `f`.
int replaceField(uint8_t* row, uint32_t bufSize, uint32_t* rowLen, uint32_t n, uint32_t m,
                 const uint8_t* f) {
  const uint8_t* end = row + *rowLen;
  uint8_t* field = recFindFieldKnowEnd(row, n, end);
  if (!field) return REC_NOFIELD;
  uint32_t len;
  if (field[0] == VECTOR) {
    uint8_t* element = recFindArrayElement(field, m, end);
    if (!element) return REC_NOFIELD;
    len = recUpdateArray(row, field, *rowLen, bufSize, element, f);
  } else {
    len = recUpdate(row, *rowLen, bufSize, field, f);
  }
  *rowLen = len;
  return len > bufSize ? REC_NOROOM : REC_OK;
}

// The size of a field whose kind byte alone tells it (a short field or a
// one-byte special value); 0 for the kinds that carry a length or stop a
// walk.
inline uint32_t plainSize(uint8_t k) {
  if (k <= SHORTMAX) return 1u + k;
  return k >= BLOB_RES_2 && k != VECTOR && k != ENDREC ? 1u : 0u;
}

// The skip entry the finders start from for field n (0: field 1).
uint32_t skipStart(const uint8_t* row, uint32_t len, uint32_t n) {
  if (len < REC_LONG_PREFIX || row[0] != SKIPTBL) return 0;
  return std::min(n / REC_SKIP_STRIDE, recU16(row + 1) / REC_SKIP_ENTRY);
}

// replaceField through a builder: field n is looked for from the field
// written last when the row is as that write left it and n does not lie
// before it, nor past the next skip entry: where a finder would start from
// another entry, it is asked, so that a row whose skip table does not
// agree with its fields is written where the readers find the field.
int replaceFieldAt(recRowBuilder* b, uint32_t n, uint32_t m, const uint8_t* f) {
  uint8_t* const row = b->row;
  const uint8_t* end = row + *b->rowLen;
  uint8_t* field = nullptr;
  const bool fromLast = b->lastN != 0 && n >= b->lastN && *b->rowLen == b->lastLen &&
                        skipStart(row, *b->rowLen, n) == skipStart(row, *b->rowLen, b->lastN);
  if (fromLast && n == b->lastN + 1 && m == 0) {
    // The next field in order, the common case of a row built field after
    // field: one step over the field written last, taken here when what
    // stands there is whole and its kind byte tells its size (anything else
    // walks).
    uint8_t* const last = row + b->lastOffset;
    uint8_t* const next = last + recFieldSize(last);
    if (next < end) {
      const uint32_t size = plainSize(next[0]);
      if (size != 0 && static_cast<uint32_t>(end - next) >= size) field = next;
    }
  }
  if (field) {
    // Such a field replaced by another such in a row without a skip table:
    // only the bytes after it move, by the difference in size.
    const uint32_t oldSize = plainSize(field[0]);
    const uint32_t newSize = plainSize(f[0]);
    const uint32_t len = *b->rowLen + newSize - oldSize;
    if (newSize != 0 && row[0] != SKIPTBL && len <= b->bufSize) {
      if (newSize != oldSize)
        std::memmove(field + newSize, field + oldSize, static_cast<size_t>(end - (field + oldSize)));
      std::memcpy(field, f, newSize);
      *b->rowLen = len;
      b->lastN = n;
      b->lastOffset = static_cast<uint32_t>(field - row);
      b->lastLen = len;
      return REC_OK;
    }
  } else if (fromLast) {
    field = recFindFieldFrom(row + b->lastOffset, b->lastN, n, end);
  } else {
    field = recFindFieldKnowEnd(row, n, end);
  }
  if (!field) return REC_NOFIELD;
  uint32_t len;
  if (field[0] == VECTOR) {
    uint8_t* element = recFindArrayElement(field, m, end);
    if (!element) return REC_NOFIELD;
    len = recUpdateArray(row, field, *b->rowLen, b->bufSize, element, f);
  } else {
    len = recUpdate(row, *b->rowLen, b->bufSize, field, f);
  }
  *b->rowLen = len;
  if (len > b->bufSize) {
    b->lastN = 0;  // the row is unchanged but its length is not
    return REC_NOROOM;
  }
  // A write moves only what follows the field: it stays where it was.
  b->lastN = n;
  b->lastOffset = static_cast<uint32_t>(field - row);
  b->lastLen = len;
  return REC_OK;
}

// Formatter prologue: the special kind for a non-zero indicator; false when
// the formatter is done (rc set).
bool plainValue(uint8_t* out, uint32_t outSize, uint32_t need, uint32_t ind, int* rc) {
  if (outSize < need) {
    *rc = REC_NOROOM;
    return false;
  }
  if (ind != REC_VALUE) {
    *rc = recFormatIndicator(out, ind);
    return false;
  }
  *rc = REC_OK;
  return true;
}

// A 32-bit signed value in the fewest bytes; `forceByte` stores 0 as the one
// byte 0 (the high word of BIG, the time of TIMESTAMP_TZ).
uint32_t longData(uint8_t* data, int32_t v, bool forceByte) {
  if (v == 0 && forceByte) {
    data[0] = 0;
    return 1;
  }
  return static_cast<uint32_t>(slngv(data, v));
}

}  // namespace

// ---- formatters ----------------------------------------------------------------

int recFormatIndicator(uint8_t* out, uint32_t ind) {
  switch (ind) {
    case REC_UNKNOWN: out[0] = VUNKNOWN; return REC_OK;
    case REC_TODAY: out[0] = TODAY; return REC_OK;
    case REC_NOW: out[0] = NOW; return REC_OK;
    case REC_NOWUTC: out[0] = NOWUTC; return REC_OK;
    default: return REC_BADINDICATOR;
  }
}

int recFormatLONG(uint8_t* out, uint32_t outSize, int32_t v, uint32_t ind) {
  int rc;
  if (!plainValue(out, outSize, 5, ind, &rc)) return rc;
  out[0] = static_cast<uint8_t>(longData(out + 1, v, false));
  return REC_OK;
}

int recFormatTINY(uint8_t* out, uint32_t outSize, int8_t v, uint32_t ind) {
  return recFormatLONG(out, outSize, v, ind);
}

int recFormatSMALL(uint8_t* out, uint32_t outSize, int16_t v, uint32_t ind) {
  return recFormatLONG(out, outSize, v, ind);
}

int recFormatULONG(uint8_t* out, uint32_t outSize, uint32_t v, uint32_t ind) {
  int rc;
  if (!plainValue(out, outSize, 5, ind, &rc)) return rc;
  out[0] = static_cast<uint8_t>(sulngv(out + 1, v));
  return REC_OK;
}

int recFormatLONG64(uint8_t* out, uint32_t outSize, int64_t v, uint32_t ind) {
  int rc;
  if (!plainValue(out, outSize, 9, ind, &rc)) return rc;
  out[0] = static_cast<uint8_t>(slng64v(out + 1, v));
  return REC_OK;
}

int recFormatULONG64(uint8_t* out, uint32_t outSize, uint64_t v, uint32_t ind) {
  int rc;
  if (!plainValue(out, outSize, 9, ind, &rc)) return rc;
  out[0] = static_cast<uint8_t>(sulng64v(out + 1, v));
  return REC_OK;
}

int recFormatBIG(uint8_t* out, uint32_t outSize, recBig v, uint32_t ind) {
  int rc;
  if (!plainValue(out, outSize, 9, ind, &rc)) return rc;
  if (v.high == (v.low < 0 ? -1 : 0)) return recFormatLONG(out, outSize, v.low, ind);
  const uint32_t hi = longData(out + 1, v.high, true);
  slng(out + 1 + hi, v.low);
  out[0] = static_cast<uint8_t>(hi + 4);
  return REC_OK;
}

int recFormatFLOAT(uint8_t* out, uint32_t outSize, float v, uint32_t ind) {
  int rc;
  if (!plainValue(out, outSize, 5, ind, &rc)) return rc;
  out[0] = 4;
  sflt(out + 1, v);
  return REC_OK;
}

int recFormatDOUBLE(uint8_t* out, uint32_t outSize, double v, uint32_t ind) {
  int rc;
  if (!plainValue(out, outSize, 9, ind, &rc)) return rc;
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  out[0] = 8;
  slng(out + 1, static_cast<int32_t>(static_cast<uint32_t>(bits)));
  slng(out + 5, static_cast<int32_t>(static_cast<uint32_t>(bits >> 32)));
  return REC_OK;
}

int recFormatDATE(uint8_t* out, uint32_t outSize, const dbut_date& v, uint32_t ind) {
  int rc;
  if (!plainValue(out, outSize, 5, ind, &rc)) return rc;
  int32_t day = 0;
  switch (dbut_utDateToLong(&day, &v)) {
    case DATE_OK: break;
    case DATE_BADCAL: return REC_DATE_CAL;
    case DATE_BADMONTH: return REC_DATE_MONTH;
    case DATE_BADDAY: return REC_DATE_DAY;
    // Year 0, or a day past the last one the readers take (a Julian date
    // late in year 32767): stored, it could never be read back.
    default: return REC_DATE_YEAR0;
  }
  return recFormatLONG(out, outSize, day - REC_DATE_BASE, ind);
}

int recFormatTIME(uint8_t* out, uint32_t outSize, const dbut_time& v, uint32_t ind) {
  int32_t ms = 0;
  dbut_utTimeToLong(&ms, &v);  // an invalid time is stored as 0
  return recFormatLONG(out, outSize, ms, ind);
}

int recFormatTimeStampTZ(uint8_t* out, uint32_t outSize, recTimeStampTZ v, uint32_t ind) {
  int rc;
  if (!plainValue(out, outSize, 14, ind, &rc)) return rc;
  if (v.time == 0 && v.day == 0 && v.tz == 0) {
    out[0] = 0;
    return REC_OK;
  }
  const uint32_t t = longData(out + 1, v.time, true);
  slng(out + 1 + t, v.day);
  slng(out + 5 + t, v.tz);
  out[0] = static_cast<uint8_t>(t + 8);
  return REC_OK;
}

int recFormatDECIMAL(uint8_t* out, uint32_t outSize, const recDecimal& v, uint32_t ind) {
  int rc;
  if (!plainValue(out, outSize, 2 + (v.digits + 1u) / 2, ind, &rc)) return rc;
  if (v.digits == 0) {
    out[0] = 0;
    return REC_OK;
  }
  // The non-negative flag is bit 7 as stored: a set bit reads back
  // non-negative (never inverted on the way in).
  out[1] = static_cast<uint8_t>((v.scale & 0x7F) | (v.sign ? 0x80 : 0));
  uint8_t* p = out + 2;
  for (uint32_t i = 0; i < v.digits; i += 2) {
    const uint8_t hi = v.pdigits[i] & 0x0F;
    const uint8_t lo = i + 1 < v.digits ? v.pdigits[i + 1] & 0x0F : 0x0F;
    *p++ = static_cast<uint8_t>(hi << 4 | lo);
  }
  out[0] = static_cast<uint8_t>(p - out - 1);
  return REC_OK;
}

int recFormatBYTES(uint8_t* out, uint32_t outSize, const recBytes& v, uint32_t ind) {
  int rc;
  if (!plainValue(out, outSize, REC_LONG_PREFIX, ind, &rc)) return rc;
  const uint32_t len = std::min({v.length, outSize - REC_LONG_PREFIX, REC_MAXLEN16});
  if (len <= SHORTMAX) {
    shortField(out, v.pbytes, len);
    return REC_OK;
  }
  out[0] = LONGFLD;
  recSetU16(out + 1, len);
  std::memcpy(out + REC_LONG_PREFIX, v.pbytes, len);
  return REC_OK;
}

// ---- writers -------------------------------------------------------------------

// Each typed writer, on a row buffer and through a row builder.
#define REC_PUT(name, type, scratch)                                                              \
  int recPut##name(uint8_t* row, uint32_t bufSize, uint32_t* rowLen, uint32_t n, uint32_t m,    \
                   type v, uint32_t ind) {                                                        \
    uint8_t f[scratch];                                                                           \
    const int rc = recFormat##name(f, sizeof f, v, ind);                                          \
    if (rc != REC_OK) return rc;                                                                  \
    return replaceField(row, bufSize, rowLen, n, m, f);                                           \
  }                                                                                               \
  int recPut##name(recRowBuilder* b, uint32_t n, uint32_t m, type v, uint32_t ind) {             \
    uint8_t f[scratch];                                                                           \
    const int rc = recFormat##name(f, sizeof f, v, ind);                                          \
    if (rc != REC_OK) return rc;                                                                  \
    return replaceFieldAt(b, n, m, f);                                                            \
  }

REC_PUT(TINY, int8_t, REC_SCRATCH_LONG)
REC_PUT(SMALL, int16_t, REC_SCRATCH_LONG)
REC_PUT(LONG, int32_t, REC_SCRATCH_LONG)
REC_PUT(ULONG, uint32_t, REC_SCRATCH_LONG)
REC_PUT(LONG64, int64_t, REC_SCRATCH_LONG64)
REC_PUT(ULONG64, uint64_t, REC_SCRATCH_LONG64)
REC_PUT(BIG, recBig, REC_SCRATCH_BIG)
REC_PUT(FLOAT, float, REC_SCRATCH_LONG)
REC_PUT(DOUBLE, double, REC_SCRATCH_BIG)
REC_PUT(DATE, const dbut_date&, REC_SCRATCH_LONG)
REC_PUT(TIME, const dbut_time&, REC_SCRATCH_LONG)
REC_PUT(TimeStampTZ, recTimeStampTZ, REC_SCRATCH_LONG64)
REC_PUT(DECIMAL, const recDecimal&, REC_SCRATCH_DECIMAL)
REC_PUT(BYTES, const recBytes&, REC_SCRATCH_BYTES)

#undef REC_PUT

int recPutBOOL(recRowBuilder* b, uint32_t n, uint32_t m, uint8_t v, uint32_t ind) {
  return recPutLONG(b, n, m, v ? 1 : 0, ind);
}

int recPutBOOL(uint8_t* row, uint32_t bufSize, uint32_t* rowLen, uint32_t n, uint32_t m, uint8_t v,
               uint32_t ind) {
  return recPutLONG(row, bufSize, rowLen, n, m, v ? 1 : 0, ind);
}

int recPutTimeStamp(uint8_t* row, uint32_t bufSize, uint32_t* rowLen, uint32_t n, uint32_t m, recTimeStamp v,
                    uint32_t ind) {
  return recPutBIG(row, bufSize, rowLen, n, m, recBig{v.time, v.day}, ind);
}

int recPutLONGFromFLOAT(uint8_t* row, uint32_t bufSize, uint32_t* rowLen, uint32_t n, uint32_t m, float v,
                        uint32_t ind) {
  // Converting a float outside the 32-bit range is undefined: clamp it.
  int32_t l = 0;
  if (std::isnan(v)) l = 0;
  else if (v >= 2147483648.0f) l = std::numeric_limits<int32_t>::max();
  else if (v <= -2147483648.0f) l = std::numeric_limits<int32_t>::min();
  else l = static_cast<int32_t>(v);
  return recPutLONG(row, bufSize, rowLen, n, m, l, ind);
}

int recPutLONGFromUL64(uint8_t* row, uint32_t bufSize, uint32_t* rowLen, uint32_t n, uint32_t m, uint64_t v,
                       uint32_t ind) {
  return recPutLONG(row, bufSize, rowLen, n, m, static_cast<int32_t>(static_cast<uint32_t>(v)), ind);
}

int recPutField(uint8_t* row, uint32_t bufSize, uint32_t* rowLen, uint32_t n, uint32_t m, const recFieldValue& v) {
  const uint32_t ind = v.indicator;
  switch (v.type) {
    case REC_BYTES: case REC_BYTES13: case REC_BYTES14: case REC_BYTES15:
      return recPutBYTES(row, bufSize, rowLen, n, m, v.value.text, ind);
    case REC_TINY: return recPutTINY(row, bufSize, rowLen, n, m, v.value.tinyValue, ind);
    case REC_SMALL: return recPutSMALL(row, bufSize, rowLen, n, m, v.value.shortValue, ind);
    case REC_BOOL: return recPutBOOL(row, bufSize, rowLen, n, m, v.value.byteValue, ind);
    case REC_LONG: return recPutLONG(row, bufSize, rowLen, n, m, v.value.longValue, ind);
    case REC_BIG: return recPutBIG(row, bufSize, rowLen, n, m, v.value.big, ind);
    case REC_FLOAT: return recPutFLOAT(row, bufSize, rowLen, n, m, v.value.floatValue, ind);
    case REC_DOUBLE: return recPutDOUBLE(row, bufSize, rowLen, n, m, v.value.doubleValue, ind);
    case REC_DATE: return recPutDATE(row, bufSize, rowLen, n, m, v.value.date, ind);
    case REC_TIME: return recPutTIME(row, bufSize, rowLen, n, m, v.value.time, ind);
    case REC_TIMESTAMP: return recPutTimeStamp(row, bufSize, rowLen, n, m, v.value.timestamp, ind);
    case REC_DECIMAL: return recPutDECIMAL(row, bufSize, rowLen, n, m, v.value.decimal, ind);
    case REC_TIMESTAMP_TZ: return recPutTimeStampTZ(row, bufSize, rowLen, n, m, v.value.stamp, ind);
    case REC_ULONG: return recPutULONG(row, bufSize, rowLen, n, m, v.value.ulongValue, ind);
    case REC_LONG64: return recPutLONG64(row, bufSize, rowLen, n, m, v.value.long64Value, ind);
    case REC_ULONG64: return recPutULONG64(row, bufSize, rowLen, n, m, v.value.ulong64Value, ind);
    default: return REC_BADTYPE;
  }
}

}  // namespace dak
