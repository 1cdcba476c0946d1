// Typed field readers: find field n (element m of a VECTOR), report its
// special kind as the indicator, and decode the data of an ordinary value.
// Every decoder reads only the field's own data bytes, so a reader given
// the row's end never reads past it.
#include <algorithm>
#include <cstring>

#include "engine/record/recfield.h"
#include "runtime/byteorder.h"
#include "runtime/varint.h"

namespace dak {

namespace {

// The data of an ordinary field: its address and length. `ok` is false when
// the reader must return `rc` (absent field, or a special kind).
struct Data {
  // Start of the data bytes, past the field's prefix. It points into the row itself, so it is
  // valid only while the row stays in place and unchanged.
  const uint8_t* p = nullptr;
  uint32_t len = 0;
  // REC_OK together with `ok` false means the field holds a special kind; any other code means the
  // field or element was not found.
  int rc = REC_OK;
  bool ok = false;
};

// Shared first step of the typed readers. It sets `*ind` for every field it finds, but fills in
// address and length only for an ordinary value, which is why the readers return success with the
// caller's value untouched for VUNKNOWN, TODAY and the like.
Data fieldData(const uint8_t* row, uint32_t n, uint32_t m, uint32_t* ind, const uint8_t* end) {
  Data d;
  const uint8_t* f;
  d.rc = recGetFieldIndicator(row, n, m, ind, &f, end);
  if (d.rc != REC_OK || *ind != REC_VALUE) return d;
  d.len = recFieldLength(f);
  d.p = f + recFieldPrefix(f);
  d.ok = true;
  return d;
}

int32_t longOf(const Data& d) {
  // An empty field is zero without a call to the decoder, and the decoder is never asked for more
  // than 5 bytes, however long the field is.
  return d.len == 0 ? 0 : xlngv(d.p, static_cast<int>(std::min<uint32_t>(d.len, 5)));
}

// A stored time of day lies inside its day, and a zone is less than a day
// away from UTC: anything else is a damaged field, refused as the DATE
// reader refuses a day out of the calendar rather than read as a time
// that cannot be.
constexpr int32_t kMinutesPerDay = 1440;
bool timeOfDay(int32_t ms) { return ms >= 0 && ms < kMsPerDay; }
// Both limits are exclusive: offsets from -1439 to 1439 pass, 1440 does not.
bool zoneOffset(int32_t minutes) { return minutes > -kMinutesPerDay && minutes < kMinutesPerDay; }

}  // namespace

// On REC_NOFIELD neither `*indicator` nor `*field` is written, so callers must test the return
// code before they look at either.
int recGetFieldIndicator(const uint8_t* row, uint32_t n, uint32_t m, uint32_t* indicator,
                         const uint8_t** field, const uint8_t* end) {
  const uint8_t* f = recFindFieldKnowEnd(row, n, end);
  if (!f) return REC_NOFIELD;
  // From here `f` is the element, so the indicator describes that element and not the VECTOR
  // around it.
  if (f[0] == VECTOR) {
    f = recFindArrayElement(f, m, end);
    if (!f) return REC_NOFIELD;
  }
  switch (f[0]) {
    case NOWUTC: *indicator = REC_NOWUTC; break;
    case NOW: *indicator = REC_NOW; break;
    case TODAY: *indicator = REC_TODAY; break;
    case VUNKNOWN: *indicator = REC_UNKNOWN; break;
    default: *indicator = REC_VALUE; break;  // FREEPOS, VLOW, VHIGH: empty values
  }
  if (field) *field = f;
  return REC_OK;
}

int recGetLONG(const uint8_t* row, uint32_t n, uint32_t m, int32_t* v, uint32_t* ind, const uint8_t* end) {
  const Data d = fieldData(row, n, m, ind, end);
  // A special kind also returns REC_OK, so a caller has to check `*ind` before using `*v`.
  if (d.ok) *v = longOf(d);
  return d.rc;
}

int recGetTINY(const uint8_t* row, uint32_t n, uint32_t m, int8_t* v, uint32_t* ind, const uint8_t* end) {
  const Data d = fieldData(row, n, m, ind, end);
  // Only the low 8 bits are kept: a stored 300 reads as 44.
  if (d.ok) *v = static_cast<int8_t>(longOf(d));
  return d.rc;
}

int recGetSMALL(const uint8_t* row, uint32_t n, uint32_t m, int16_t* v, uint32_t* ind, const uint8_t* end) {
  const Data d = fieldData(row, n, m, ind, end);
  if (d.ok) *v = static_cast<int16_t>(longOf(d));
  return d.rc;
}

int recGetBOOL(const uint8_t* row, uint32_t n, uint32_t m, uint8_t* v, uint32_t* ind, const uint8_t* end) {
  const Data d = fieldData(row, n, m, ind, end);
  // The byte is handed over as stored, not reduced to 1, so callers should test for non-zero.
  if (d.ok) *v = d.len ? d.p[0] : 0;  // an empty value is false
  return d.rc;
}

int recGetULONG(const uint8_t* row, uint32_t n, uint32_t m, uint32_t* v, uint32_t* ind, const uint8_t* end) {
  const Data d = fieldData(row, n, m, ind, end);
  // Unlike the signed reader, which limits the length, a field of more than 4 bytes reads as 0
  // here.
  if (d.ok) *v = d.len <= 4 ? xulngv(d.p, static_cast<int>(d.len)) : 0;
  return d.rc;
}

int recGetLONG64(const uint8_t* row, uint32_t n, uint32_t m, int64_t* v, uint32_t* ind, const uint8_t* end) {
  const Data d = fieldData(row, n, m, ind, end);
  if (d.ok) *v = d.len == 0 ? 0 : xlng64v(d.p, static_cast<int>(std::min<uint32_t>(d.len, 9)));
  return d.rc;
}

int recGetULONG64(const uint8_t* row, uint32_t n, uint32_t m, uint64_t* v, uint32_t* ind, const uint8_t* end) {
  const Data d = fieldData(row, n, m, ind, end);
  if (d.ok) *v = d.len <= 8 ? xulng64v(d.p, static_cast<int>(d.len)) : 0;
  return d.rc;
}

int recGetBIG(const uint8_t* row, uint32_t n, uint32_t m, recBig* v, uint32_t* ind, const uint8_t* end) {
  const Data d = fieldData(row, n, m, ind, end);
  if (!d.ok) return d.rc;
  // The length alone tells the two forms apart. 3000000000 does not fit 32 signed bits, so its
  // zero high word is stored as one byte and the field has 5 bytes, which keeps it out of this
  // branch.
  if (d.len <= 4) {
    v->low = longOf(d);
    // The sign is carried into the high word, so a short -5 becomes low -5, high -1.
    v->high = v->low < 0 ? -1 : 0;
  } else {
    // A high part, then the 4-byte low word.
    v->high = xlngv(d.p, static_cast<int>(std::min<uint32_t>(d.len - 4, 5)));
    v->low = xlng(d.p + d.len - 4);
  }
  return REC_OK;
}

int recGetTimeStamp(const uint8_t* row, uint32_t n, uint32_t m, recTimeStamp* v, uint32_t* ind,
                    const uint8_t* end) {
  // Decoded into a local first, because `*v` must stay untouched for a special kind and the words
  // have to be checked before they are handed out.
  recBig b{};
  const int rc = recGetBIG(row, n, m, &b, ind, end);
  if (rc == REC_OK && *ind == REC_VALUE) {
    if (!timeOfDay(b.low)) {
      *v = recTimeStamp{0, 0};
      // The indicator still says REC_VALUE here; only the return code tells a refused time from a
      // real zero.
      return REC_DATE_YEAR0;
    }
    v->time = b.low;
    v->day = b.high;
  }
  return rc;
}

int recGetFLOAT(const uint8_t* row, uint32_t n, uint32_t m, float* v, uint32_t* ind, const uint8_t* end) {
  const Data d = fieldData(row, n, m, ind, end);
  if (d.ok) *v = d.len >= 4 ? xflt(d.p) : 0.0f;  // a shorter field is an empty value
  return d.rc;
}

int recGetDOUBLE(const uint8_t* row, uint32_t n, uint32_t m, double* v, uint32_t* ind, const uint8_t* end) {
  const Data d = fieldData(row, n, m, ind, end);
  if (!d.ok) return d.rc;
  if (d.len < 8) {
    *v = 0.0;
    return REC_OK;
  }
  // The low word comes first: 1.0, pattern 0x3FF0000000000000, is stored as 00 00 00 00 3F F0 00
  // 00. The casts to uint32_t come before the widening so that a low word with its top bit set
  // does not sign-extend over the high word.
  const uint64_t bits = static_cast<uint64_t>(static_cast<uint32_t>(xlng(d.p + 4))) << 32 |
                        static_cast<uint32_t>(xlng(d.p));
  std::memcpy(v, &bits, 8);
  return REC_OK;
}

int recGetDATE(const uint8_t* row, uint32_t n, uint32_t m, dbut_date* v, uint32_t* ind, const uint8_t* end) {
  const Data d = fieldData(row, n, m, ind, end);
  if (!d.ok) return d.rc;
  // Added in 64 bits, since a damaged field near the int32_t maximum would overflow before the
  // range check. A stored 18141 gives day 2451546.
  const int64_t day = static_cast<int64_t>(longOf(d)) + REC_DATE_BASE;
  if (day < kMinDayNumber || day > kMaxDayNumber) {
    *v = dbut_date{0, 0, 0, 'g'};
    return REC_DATE_YEAR0;
  }
  // The calendar mark goes in before the call, so the conversion receives `v` with it already set.
  v->cal = day < kFirstGregorianDay ? 'j' : 'g';
  if (dbut_utLongToDate(static_cast<int32_t>(day), v) != DATE_OK) {
    *v = dbut_date{0, 0, 0, 'g'};
    return REC_DATE_YEAR0;
  }
  return REC_OK;
}

int recGetTIME(const uint8_t* row, uint32_t n, uint32_t m, dbut_time* v, uint32_t* ind, const uint8_t* end) {
  const Data d = fieldData(row, n, m, ind, end);
  if (!d.ok) return d.rc;
  const int32_t ms = longOf(d);
  if (!timeOfDay(ms)) {
    *v = dbut_time{};
    return REC_DATE_YEAR0;
  }
  dbut_utLongToTime(ms, v);
  return REC_OK;
}

int recGetTimeStampTZ(const uint8_t* row, uint32_t n, uint32_t m, recTimeStampTZ* v, uint32_t* ind,
                      const uint8_t* end) {
  const Data d = fieldData(row, n, m, ind, end);
  if (!d.ok) return d.rc;
  if (d.len < 8) {  // empty (or too short to hold date and offset)
    *v = recTimeStampTZ{0, 0, 0};
    return REC_OK;
  }
  // Date and offset are the last 8 bytes and the time is whatever precedes them: in a 12-byte
  // field the time takes bytes 0 to 3, the date 4 to 7, the offset 8 to 11.
  const uint32_t t = d.len - 8;
  const int32_t time = t == 0 ? 0 : xlngv(d.p, static_cast<int>(std::min<uint32_t>(t, 5)));
  const int32_t tz = xlng(d.p + t + 4);
  if (!timeOfDay(time) || !zoneOffset(tz)) {
    *v = recTimeStampTZ{0, 0, 0};
    return REC_DATE_YEAR0;
  }
  v->time = time;
  v->day = xlng(d.p + t);
  v->tz = tz;
  return REC_OK;
}

int recGetDECIMAL(const uint8_t* row, uint32_t n, uint32_t m, recDecimal* v, uint32_t* ind, const uint8_t* end) {
  const Data d = fieldData(row, n, m, ind, end);
  if (!d.ok) return d.rc;
  if (d.len == 0) {
    v->sign = 1;
    v->digits = 0;
    v->scale = 0;
    return REC_OK;
  }
  // Every half byte but an odd count's final 15 is a digit: any other
  // value is a damaged field, refused rather than read as a "digit" no
  // decimal has.
  const uint32_t halves = 2 * (d.len - 1);
  // This pass runs before any digit is stored, so a refused field leaves the caller's digit buffer
  // untouched.
  for (uint32_t i = 0; i < halves; ++i) {
    const uint8_t b = d.p[1 + i / 2];
    const uint8_t h = i % 2 ? b & 0x0F : b >> 4;
    if (h > 9 && !(h == 0x0F && i + 1 == halves)) {
      v->sign = 1;
      v->digits = 0;
      v->scale = 0;
      return REC_BADDECIMAL;
    }
  }
  v->sign = d.p[0] & 0x80 ? 1 : 0;
  v->scale = d.p[0] & 0x7F;
  uint32_t count = halves;
  // 1.50 is stored as 82 15 0F: four half bytes, the last a filler, so three digits. The test of
  // `count` matters for a field of only a scale byte: its low half may itself be 15, and the
  // decrement would wrap below zero.
  if (count && (d.p[d.len - 1] & 0x0F) == 0x0F) --count;
  int rc = REC_OK;
  // The cap protects the caller's buffer and keeps the count within the 8-bit `digits`.
  if (count > REC_DECIMAL_MAX_DIGITS) {
    count = REC_DECIMAL_MAX_DIGITS;
    *ind = REC_TRUNCATED;
    rc = REC_CUT;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t b = d.p[1 + i / 2];
    v->pdigits[i] = i % 2 ? b & 0x0F : b >> 4;
  }
  v->digits = static_cast<uint8_t>(count);
  return rc;
}

int recGetBYTES(const uint8_t* row, uint32_t n, uint32_t m, recBytes* v, uint32_t* ind, const uint8_t* end) {
  const Data d = fieldData(row, n, m, ind, end);
  if (!d.ok) return d.rc;
  // Set to the full length even when the copy is cut, so the caller learns the buffer size needed.
  v->length = d.len;
  if (v->size >= d.len) {
    if (d.len) std::memcpy(v->pbytes, d.p, d.len);
    // Data that fills the buffer exactly gets no final 0, so rely on `length` and not on a
    // terminator.
    if (v->size > d.len) v->pbytes[d.len] = 0;
    return REC_OK;
  }
  if (v->size) std::memcpy(v->pbytes, d.p, v->size);
  *ind = REC_TRUNCATED;
  return REC_CUT;
}

int recGetSubstring(const uint8_t* row, uint32_t n, uint32_t m, recBytes* v, uint32_t* ind, uint32_t start,
                    const uint8_t* end) {
  // Checked before the row is read, so `*ind` is not set on this return.
  if (v->size < v->length) return REC_SUBSTR_ROOM;
  const Data d = fieldData(row, n, m, ind, end);
  if (!d.ok) return d.rc;
  if (start == 0) start = 1;
  // A start beyond the data is an empty result, not an error.
  if (d.len < start) {
    v->length = 0;
    if (v->size) v->pbytes[0] = 0;
    return REC_OK;
  }
  // With 10 bytes of data, start 8 and 5 wanted, 3 bytes are copied. The subtraction cannot wrap
  // after the test above, and the count fits the buffer because `length` is at most `size`.
  const uint32_t count = std::min(d.len - start + 1, v->length);
  if (count) std::memcpy(v->pbytes, d.p + start - 1, count);
  if (v->size > count) v->pbytes[count] = 0;
  // `length` changes from the count wanted to the count copied, so set it again before reusing the
  // descriptor.
  v->length = count;
  return REC_OK;
}

// The caller sets `type` first, and for byte strings and decimals also the buffer pointer (and
// size) inside the union, because those readers write through it.
int recGetField(const uint8_t* row, uint32_t n, uint32_t m, recFieldValue* v, const uint8_t* end) {
  uint32_t* ind = &v->indicator;
  auto& u = v->value;
  switch (v->type) {
    case REC_BYTES: case REC_BYTES13: case REC_BYTES14: case REC_BYTES15:
      return recGetBYTES(row, n, m, &u.text, ind, end);
    case REC_TINY: return recGetTINY(row, n, m, &u.tinyValue, ind, end);
    case REC_SMALL: return recGetSMALL(row, n, m, &u.shortValue, ind, end);
    case REC_BOOL: return recGetBOOL(row, n, m, &u.byteValue, ind, end);
    case REC_LONG: return recGetLONG(row, n, m, &u.longValue, ind, end);
    case REC_BIG: return recGetBIG(row, n, m, &u.big, ind, end);
    case REC_FLOAT: return recGetFLOAT(row, n, m, &u.floatValue, ind, end);
    case REC_DOUBLE: return recGetDOUBLE(row, n, m, &u.doubleValue, ind, end);
    case REC_DATE: return recGetDATE(row, n, m, &u.date, ind, end);
    case REC_TIME: return recGetTIME(row, n, m, &u.time, ind, end);
    case REC_TIMESTAMP: return recGetTimeStamp(row, n, m, &u.timestamp, ind, end);
    case REC_DECIMAL: return recGetDECIMAL(row, n, m, &u.decimal, ind, end);
    case REC_TIMESTAMP_TZ: return recGetTimeStampTZ(row, n, m, &u.stamp, ind, end);
    case REC_ULONG: return recGetULONG(row, n, m, &u.ulongValue, ind, end);
    case REC_LONG64: return recGetLONG64(row, n, m, &u.long64Value, ind, end);
    case REC_ULONG64: return recGetULONG64(row, n, m, &u.ulong64Value, ind, end);
    default: return REC_BADTYPE;
  }
}

}  // namespace dak
