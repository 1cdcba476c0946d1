// Comparers of one field of two row images, and the byte-for-byte field
// comparison of change detection. The unknown value sorts above every value;
// TODAY, NOW and NOWUTC in the types that name them sort below every date.
#include <algorithm>
#include <cstring>

#include "engine/record/recfield.h"

namespace dak {

namespace {

constexpr int32_t kSpecialLow = -10247087;  // where TODAY, NOW and NOWUTC sort

template <typename T>
int sign3(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Both sides read; 1 when the unknown rule settled *result.
bool unknownRule(uint32_t li, uint32_t ri, int* result) {
  const bool lu = li == REC_UNKNOWN, ru = ri == REC_UNKNOWN;
  if (!lu && !ru) return false;
  *result = lu && ru ? 0 : (lu ? 1 : -1);
  return true;
}

// Reads both sides with `get` (values start as the empty value, so a special
// kind the type does not name compares as that), then compares with `cmp`.
template <typename T, typename Get, typename Cmp>
int compareWith(const uint8_t* l, const uint8_t* r, uint32_t n, uint32_t m, int* result, const uint8_t* lend,
                const uint8_t* rend, Get get, Cmp cmp) {
  T lv{}, rv{};
  uint32_t li = 0, ri = 0;
  int rc = get(l, n, m, &lv, &li, lend);
  if (rc != REC_OK) return rc;
  rc = get(r, n, m, &rv, &ri, rend);
  if (rc != REC_OK) return rc;
  if (unknownRule(li, ri, result)) return REC_OK;
  *result = cmp(lv, li, rv, ri);
  return REC_OK;
}

template <typename T>
int plainCmp(T a, uint32_t, T b, uint32_t) {
  return sign3(a, b);
}

// The data of field n (element m) and its indicator, for the byte and decimal
// comparers.
int rawData(const uint8_t* row, uint32_t n, uint32_t m, const uint8_t** p, uint32_t* len, uint32_t* ind,
            const uint8_t* end) {
  const uint8_t* f;
  const int rc = recGetFieldIndicator(row, n, m, ind, &f, end);
  if (rc != REC_OK) return rc;
  *len = *ind == REC_VALUE ? recFieldLength(f) : 0;
  *p = f + recFieldPrefix(f);
  return REC_OK;
}

// Digit i (from 0) of packed decimal digits.
int digitAt(const uint8_t* packed, uint32_t i) {
  const uint8_t b = packed[i / 2];
  return i % 2 ? b & 0x0F : b >> 4;
}

// One side of a decimal comparison: the digits after its leading zeros, so
// that 012 and 12, or 0.00 and an empty value, compare as the numbers they
// are.
struct Dec {
  bool nonneg = true;
  int64_t intDigits = 0;  // digits before the point, leading zeros dropped
  uint32_t skip = 0;      // leading zero digits
  uint32_t digits = 0;    // significant digits (after the leading zeros)
  const uint8_t* packed = nullptr;
  int at(uint32_t i) const { return digitAt(packed, skip + i); }
};

Dec decOf(const uint8_t* p, uint32_t len) {
  Dec d;
  if (len == 0) return d;
  d.nonneg = (p[0] & 0x80) != 0;
  uint32_t count = 2 * (len - 1);
  if (count && (p[len - 1] & 0x0F) == 0x0F) --count;
  d.packed = p + 1;
  while (d.skip < count && digitAt(d.packed, d.skip) == 0) ++d.skip;
  d.digits = count - d.skip;
  d.intDigits = static_cast<int64_t>(count) - (p[0] & 0x7F) - d.skip;
  return d;
}

// Magnitude order of two non-zero digit strings.
int magnitude(const Dec& a, const Dec& b) {
  if (a.intDigits != b.intDigits) return a.intDigits > b.intDigits ? 1 : -1;
  const uint32_t shared = std::min(a.digits, b.digits);
  for (uint32_t i = 0; i < shared; ++i) {
    const int c = sign3(a.at(i), b.at(i));
    if (c) return c;
  }
  const Dec& longer = a.digits > b.digits ? a : b;
  for (uint32_t i = shared; i < longer.digits; ++i)
    if (longer.at(i) != 0) return &longer == &a ? 1 : -1;
  return 0;
}

int decimalCmp(const Dec& a, const Dec& b) {
  // Zero has no sign: -0.00, 0 and an empty value are equal.
  if (a.digits == 0) return b.digits == 0 ? 0 : (b.nonneg ? -1 : 1);
  if (b.digits == 0) return a.nonneg ? 1 : -1;
  if (a.nonneg != b.nonneg) return a.nonneg ? 1 : -1;
  const int c = magnitude(a, b);
  return a.nonneg ? c : -c;
}

}  // namespace

int recCmpBOOL(const uint8_t* l, const uint8_t* r, uint32_t n, uint32_t m, int* result, const uint8_t* lend,
               const uint8_t* rend) {
  return compareWith<uint8_t>(l, r, n, m, result, lend, rend, recGetBOOL,
                              [](uint8_t a, uint32_t, uint8_t b, uint32_t) { return sign3(a != 0, b != 0); });
}

int recCmpTINY(const uint8_t* l, const uint8_t* r, uint32_t n, uint32_t m, int* result, const uint8_t* lend,
               const uint8_t* rend) {
  return compareWith<int8_t>(l, r, n, m, result, lend, rend, recGetTINY, plainCmp<int8_t>);
}

int recCmpSMALL(const uint8_t* l, const uint8_t* r, uint32_t n, uint32_t m, int* result, const uint8_t* lend,
                const uint8_t* rend) {
  return compareWith<int16_t>(l, r, n, m, result, lend, rend, recGetSMALL, plainCmp<int16_t>);
}

int recCmpLONG(const uint8_t* l, const uint8_t* r, uint32_t n, uint32_t m, int* result, const uint8_t* lend,
               const uint8_t* rend) {
  return compareWith<int32_t>(l, r, n, m, result, lend, rend, recGetLONG, plainCmp<int32_t>);
}

int recCmpLONG64(const uint8_t* l, const uint8_t* r, uint32_t n, uint32_t m, int* result, const uint8_t* lend,
                 const uint8_t* rend) {
  return compareWith<int64_t>(l, r, n, m, result, lend, rend, recGetLONG64, plainCmp<int64_t>);
}

int recCmpFLOAT(const uint8_t* l, const uint8_t* r, uint32_t n, uint32_t m, int* result, const uint8_t* lend,
                const uint8_t* rend) {
  return compareWith<float>(l, r, n, m, result, lend, rend, recGetFLOAT, [](float a, uint32_t, float b, uint32_t) {
    return a == b ? 0 : (a > b ? 1 : -1);  // an unordered pair gives -1
  });
}

int recCmpDOUBLE(const uint8_t* l, const uint8_t* r, uint32_t n, uint32_t m, int* result, const uint8_t* lend,
                 const uint8_t* rend) {
  return compareWith<double>(l, r, n, m, result, lend, rend, recGetDOUBLE, [](double a, uint32_t, double b, uint32_t) {
    return a == b ? 0 : (a > b ? 1 : -1);
  });
}

int recCmpDATE(const uint8_t* l, const uint8_t* r, uint32_t n, uint32_t m, int* result, const uint8_t* lend,
               const uint8_t* rend) {
  // Dates compare by their stored integer, read as LONG.
  return compareWith<int32_t>(l, r, n, m, result, lend, rend, recGetLONG,
                              [](int32_t a, uint32_t ai, int32_t b, uint32_t bi) {
                                return sign3(ai == REC_TODAY ? kSpecialLow : a, bi == REC_TODAY ? kSpecialLow : b);
                              });
}

int recCmpTIME(const uint8_t* l, const uint8_t* r, uint32_t n, uint32_t m, int* result, const uint8_t* lend,
               const uint8_t* rend) {
  return compareWith<int32_t>(l, r, n, m, result, lend, rend, recGetLONG, plainCmp<int32_t>);
}

int recCmpTimeStamp(const uint8_t* l, const uint8_t* r, uint32_t n, uint32_t m, int* result,
                    const uint8_t* lend, const uint8_t* rend) {
  return compareWith<recTimeStamp>(
      l, r, n, m, result, lend, rend, recGetTimeStamp, [](recTimeStamp a, uint32_t ai, recTimeStamp b, uint32_t bi) {
        if (ai == REC_NOW) a = recTimeStamp{0, kSpecialLow};
        if (bi == REC_NOW) b = recTimeStamp{0, kSpecialLow};
        const int c = sign3(a.day, b.day);
        return c ? c : sign3(a.time, b.time);
      });
}

int recCmpTimeStampTZ(const uint8_t* l, const uint8_t* r, uint32_t n, uint32_t m, int* result,
                      const uint8_t* lend, const uint8_t* rend) {
  return compareWith<recTimeStampTZ>(
      l, r, n, m, result, lend, rend, recGetTimeStampTZ,
      [](recTimeStampTZ a, uint32_t ai, recTimeStampTZ b, uint32_t bi) {
        if (ai == REC_NOWUTC) a = recTimeStampTZ{0, kSpecialLow, 0};
        if (bi == REC_NOWUTC) b = recTimeStampTZ{0, kSpecialLow, 0};
        const int c = sign3(a.day, b.day);
        return c ? c : sign3(a.time, b.time);  // the offset is not compared
      });
}

namespace {

// Reads the data of both sides, settles the unknown rule and hands an open
// comparison to the callback, else to `cmp(left, leftLen, right, rightLen)`.
template <typename Cmp>
int compareData(const uint8_t* l, const uint8_t* r, uint32_t n, uint32_t m, recCmpCallback cb, void* cbData,
                int* result, const uint8_t* lend, const uint8_t* rend, Cmp cmp) {
  const uint8_t *lp, *rp;
  uint32_t ll, rl, li, ri;
  int rc = rawData(l, n, m, &lp, &ll, &li, lend);
  if (rc != REC_OK) return rc;
  rc = rawData(r, n, m, &rp, &rl, &ri, rend);
  if (rc != REC_OK) return rc;
  if (unknownRule(li, ri, result)) return REC_OK;
  if (cb) return cb(cbData, lp, ll, rp, rl, result);
  *result = cmp(lp, ll, rp, rl);
  return REC_OK;
}

}  // namespace

int recCmpBYTES(const uint8_t* l, const uint8_t* r, uint32_t n, uint32_t m, recCmpCallback cb, void* cbData,
                uint8_t pad, int* result, const uint8_t* lend, const uint8_t* rend) {
  return compareData(l, r, n, m, cb, cbData, result, lend, rend,
                     [pad](const uint8_t* lp, uint32_t ll, const uint8_t* rp, uint32_t rl) {
                       const uint32_t shared = std::min(ll, rl);
                       const int c = shared ? std::memcmp(lp, rp, shared) : 0;
                       if (c != 0) return c < 0 ? -1 : 1;
                       const uint8_t* rest = ll > rl ? lp : rp;
                       for (uint32_t i = shared; i < std::max(ll, rl); ++i)
                         if (rest[i] != pad) return ll > rl ? 1 : -1;  // any other byte: the longer is greater
                       return 0;
                     });
}

int recCmpDECIMAL(const uint8_t* l, const uint8_t* r, uint32_t n, uint32_t m, recCmpCallback cb, void* cbData,
                  int* result, const uint8_t* lend, const uint8_t* rend) {
  return compareData(l, r, n, m, cb, cbData, result, lend, rend,
                     [](const uint8_t* lp, uint32_t ll, const uint8_t* rp, uint32_t rl) {
                       return decimalCmp(decOf(lp, ll), decOf(rp, rl));
                     });
}

int recFieldCompare(const uint8_t* l, const uint8_t* r, uint32_t n, uint32_t m, const uint8_t* lend,
                    const uint8_t* rend) {
  const uint8_t *lf, *rf;
  uint32_t li, ri;
  if (recGetFieldIndicator(l, n, m, &li, &lf, lend) != REC_OK) return REC_NOFIELD;
  if (recGetFieldIndicator(r, n, m, &ri, &rf, rend) != REC_OK) return REC_NOFIELD;
  if (lf[0] == FREEPOS || rf[0] == FREEPOS) return REC_DROPPED;
  const uint32_t ls = recFieldSize(lf);
  if (ls != recFieldSize(rf) || std::memcmp(lf, rf, ls) != 0) return REC_DIFFER;
  return REC_OK;
}

}  // namespace dak
