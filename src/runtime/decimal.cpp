// Decimal arithmetic on typed items (see decimal.h for the value format and
// the contracts). Every operation reads its operands into a work record,
// computes there and stores the result only when it fits, so a failure never
// leaves a half-written item.
#include "runtime/decimal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/startopts.h"
#include "runtime/common.h"
#include "runtime/msg/msg.h"

namespace dak {

namespace {

FmSqlStateFn sqlStateHook = nullptr;

constexpr int kMaxStored = 255;  // n and the scale are bytes
constexpr uint16_t kUnknownMask = 0x7F;
constexpr double kUnknownFloat = 3.4028234663852886e38;

// A decimal being worked on: digits most significant first.
struct Num {
  uint8_t sign = 1;  // 1 zero or positive, 0 negative
  int n = 0;
  int scale = 0;
  uint8_t d[2 * kMaxStored + 8];
};

bool unknown(const ditem* item) { return (item->state & kUnknownMask) != 0; }

// Reads a decimal item. The digit count is bounded by the value area, so a
// damaged item is never read past its end.
void load(const ditem* item, Num& x) {
  const uint8_t* v = const_cast<ditem*>(item)->value();
  const int room = item->size > kDecHeader ? item->size - kDecHeader : 0;
  x.sign = v[0] == 0 ? 0 : 1;
  x.n = std::min<int>(v[1], room);
  x.scale = v[2];
  for (int i = 0; i < x.n; ++i) x.d[i] = v[kDecHeader + i] <= 9 ? v[kDecHeader + i] : 9;
}

bool fits(const ditem* item, const Num& x) {
  return x.n <= kMaxStored && x.scale <= kMaxStored && kDecHeader + x.n <= item->size;
}

// REQUIRES: fits(item, x).
void store(ditem* item, const Num& x) {
  uint8_t* v = item->value();
  v[0] = x.sign;
  v[1] = static_cast<uint8_t>(x.n);
  v[2] = static_cast<uint8_t>(x.scale);
  std::memcpy(v + kDecHeader, x.d, static_cast<size_t>(x.n));
  item->len = static_cast<int16_t>(kDecHeader + x.n);
  item->type = DT_DECIMAL;
}

void makeUnknown(ditem* item, uint16_t flag) {
  item->state = static_cast<uint16_t>((item->state & ~kUnknownMask) | flag);
}

int precision() {
  const int p = pc ? pc->divPrecision : 10;
  return std::clamp(p, 0, kDecMaxDigits);
}

int tooManyDigits() {
  msgn(536);
  if (sqlStateHook) sqlStateHook(kSqlStateOutOfRange);
  return 2;
}

// Adds one to the n digits at d with carry; a carry out of the first digit
// shifts the digits right and puts a 1 in front. Returns the new count.
int fover(uint8_t* d, int n) {
  for (int i = n - 1; i >= 0; --i) {
    if (d[i] < 9) {
      ++d[i];
      return n;
    }
    d[i] = 0;
  }
  std::memmove(d + 1, d, static_cast<size_t>(n));
  d[0] = 1;
  return n + 1;
}

// The rounding steps of fmdrnd on a work record; false when more than 50
// digits remain.
bool roundNum(Num& x, int f) {
  if (f < 0) f = 0;
  if (x.scale > f) {
    const int keep = x.n - (x.scale - f);
    if (keep < 0) {
      x.n = 0;  // every kept and the first dropped digit are leading zeros
    } else {
      const bool up = x.d[keep] >= 5;
      x.n = keep;
      if (up) x.n = fover(x.d, x.n);
    }
  } else {
    f = x.scale;
  }
  while (f > 0 && x.n > 0 && x.d[x.n - 1] == 0) {
    --x.n;
    --f;
  }
  if (x.n == 0) f = 0;
  int lead = 0;
  while (x.n - lead > f && x.d[lead] == 0) ++lead;
  if (lead) {
    std::memmove(x.d, x.d + lead, static_cast<size_t>(x.n - lead));
    x.n -= lead;
  }
  if (x.n > kDecMaxDigits) return false;
  x.scale = f;
  if (x.n == 0) x.sign = 1;
  return true;
}

// Ten's complement of the w digits at d: every digit replaced by 9 minus
// it, then one added (a carry out of the first digit is dropped).
void tenscmp(uint8_t* d, int w) {
  for (int i = 0; i < w; ++i) d[i] = static_cast<uint8_t>(9 - d[i]);
  for (int i = w - 1; i >= 0; --i) {
    if (d[i] < 9) {
      ++d[i];
      return;
    }
    d[i] = 0;
  }
}

// Lays x out in a work area of w digits with `scale` digits after the
// point, aligned on the point; a negative operand as its ten's complement.
// REQUIRES: w >= the integer digits of x + scale, scale >= x.scale.
void decxpnd(uint8_t* work, int w, int scale, const Num& x) {
  std::memset(work, 0, static_cast<size_t>(w));
  const int first = w - scale - x.n + x.scale;  // position of x's first digit
  for (int j = 0; j < x.n; ++j) work[first + j] = x.d[j];
  if (x.sign == 0) tenscmp(work, w);
}

// r -= b at the same alignment, both `w` digits; REQUIRES r >= b.
void decsub(uint8_t* r, const uint8_t* b, int w) {
  int borrow = 0;
  for (int i = w - 1; i >= 0; --i) {
    int v = r[i] - b[i] - borrow;
    borrow = v < 0;
    r[i] = static_cast<uint8_t>(v + (borrow ? 10 : 0));
  }
}

// Strips leading and trailing zeros; returns the power of ten of the last
// digit (0 when no digit is left).
int normalise(Num& x) {
  int lead = 0;
  while (lead < x.n && x.d[lead] == 0) ++lead;
  if (lead == x.n) {
    x.n = 0;
    x.scale = 0;
    return 0;
  }
  int trail = 0;
  while (x.d[x.n - 1 - trail] == 0) ++trail;
  const int count = x.n - lead - trail;
  std::memmove(x.d, x.d + lead, static_cast<size_t>(count));
  const int exponent = trail - x.scale;
  x.n = count;
  x.scale = 0;
  return exponent;
}

// ---- a small unsigned big integer, for the exact digits of a double ----------

class BigUint {
 public:
  explicit BigUint(uint64_t v) {
    while (v) {
      limbs_.push_back(static_cast<uint32_t>(v));
      v >>= 32;
    }
  }
  bool zero() const { return limbs_.empty(); }
  void mulSmall(uint32_t m) {
    uint64_t carry = 0;
    for (uint32_t& l : limbs_) {
      const uint64_t t = uint64_t{l} * m + carry;
      l = static_cast<uint32_t>(t);
      carry = t >> 32;
    }
    if (carry) limbs_.push_back(static_cast<uint32_t>(carry));
  }
  void shiftLeft(int bits) {
    if (zero() || bits == 0) return;
    const int words = bits / 32, rest = bits % 32;
    limbs_.insert(limbs_.begin(), static_cast<size_t>(words), 0u);
    if (rest) {
      uint32_t carry = 0;
      for (size_t i = static_cast<size_t>(words); i < limbs_.size(); ++i) {
        const uint32_t l = limbs_[i];
        limbs_[i] = (l << rest) | carry;
        carry = l >> (32 - rest);
      }
      if (carry) limbs_.push_back(carry);
    }
  }
  void shiftRight(int bits) {  // floor
    const size_t words = static_cast<size_t>(bits / 32);
    const int rest = bits % 32;
    if (words >= limbs_.size()) {
      limbs_.clear();
      return;
    }
    limbs_.erase(limbs_.begin(), limbs_.begin() + static_cast<std::ptrdiff_t>(words));
    if (rest) {
      for (size_t i = 0; i < limbs_.size(); ++i) {
        const uint32_t hi = i + 1 < limbs_.size() ? limbs_[i + 1] : 0;
        limbs_[i] = (limbs_[i] >> rest) | (hi << (32 - rest));
      }
    }
    trim();
  }
  uint32_t divSmall(uint32_t m) {  // returns the remainder
    uint64_t rem = 0;
    for (size_t i = limbs_.size(); i-- > 0;) {
      const uint64_t cur = (rem << 32) | limbs_[i];
      limbs_[i] = static_cast<uint32_t>(cur / m);
      rem = cur % m;
    }
    trim();
    return static_cast<uint32_t>(rem);
  }
  // Decimal digits, most significant first ("" for zero).
  std::vector<uint8_t> digits() const {
    BigUint t = *this;
    std::vector<uint8_t> out;
    while (!t.zero()) {
      uint32_t chunk = t.divSmall(1000000000u);
      const bool last = t.zero();
      for (int i = 0; i < 9 && (!last || chunk); ++i) {
        out.push_back(static_cast<uint8_t>(chunk % 10));
        chunk /= 10;
      }
    }
    std::reverse(out.begin(), out.end());
    return out;
  }

 private:
  void trim() {
    while (!limbs_.empty() && limbs_.back() == 0) limbs_.pop_back();
  }
  std::vector<uint32_t> limbs_;  // least significant first
};

// floor(m * 10^tens) for a finite m >= 0, as decimal digits.
std::vector<uint8_t> scaledDigits(double m, int tens) {
  int e2 = 0;
  const double frac = std::frexp(m, &e2);  // m = frac * 2^e2, 0.5 <= frac < 1
  const auto mant = static_cast<uint64_t>(std::ldexp(frac, 53));  // exact
  BigUint x(mant);
  for (int i = 0; i < tens; ++i) x.mulSmall(10);
  const int shift = e2 - 53;
  if (shift >= 0) {
    x.shiftLeft(shift);
  } else {
    x.shiftRight(-shift);
  }
  return x.digits();
}

}  // namespace

// ---- rounding and arithmetic ---------------------------------------------------------

// An unknown operand makes the result unknown (keeping the operand's unknown
// flags); true when that happened and there is nothing to compute.
static bool takeUnknown(ditem* a, const ditem* b) {
  if (!unknown(a) && !unknown(b)) return false;
  makeUnknown(a, static_cast<uint16_t>(unknown(a) ? a->state & kUnknownMask
                                                  : b->state & kUnknownMask));
  return true;
}

int fmdrnd(ditem* dec, int places) {
  if (unknown(dec)) return 0;
  Num x;
  load(dec, x);
  if (!roundNum(x, places)) return tooManyDigits();
  store(dec, x);
  return 0;
}

int fmplusd(ditem* a, const ditem* b) {
  if (takeUnknown(a, b)) return 0;
  Num x, y;
  load(a, x);
  load(b, y);
  const int scale = std::max(x.scale, y.scale);
  const int whole = std::max({x.n - x.scale, y.n - y.scale, 0});
  const int width = whole + scale + 2;
  if (width > kDecWorkDigits || kDecHeader + width > a->size) {
    msgn(69);
    return 1;
  }
  uint8_t wa[kDecWorkDigits], wb[kDecWorkDigits];
  decxpnd(wa, width, scale, x);
  decxpnd(wb, width, scale, y);
  int carry = 0;
  for (int i = width - 1; i >= 0; --i) {
    const int s = wa[i] + wb[i] + carry;
    carry = s >= 10;
    wa[i] = static_cast<uint8_t>(s - (carry ? 10 : 0));
  }
  Num r;
  r.sign = 1;
  if (wa[0] == 9) {
    tenscmp(wa, width);
    r.sign = 0;
  }
  r.n = width;
  r.scale = scale;
  std::memcpy(r.d, wa, static_cast<size_t>(width));
  store(a, r);
  return 0;
}

int fmmultd(ditem* a, const ditem* b) {
  if (takeUnknown(a, b)) return 0;
  Num x, y;
  load(a, x);
  load(b, y);
  Num r;
  r.n = x.n + y.n;
  r.scale = x.scale + y.scale;
  r.sign = x.sign == y.sign ? 1 : 0;
  if (!fits(a, r)) return tooManyDigits();
  int acc[2 * kMaxStored + 8] = {};
  for (int i = x.n - 1; i >= 0; --i)
    for (int j = y.n - 1; j >= 0; --j) acc[i + j + 1] += x.d[i] * y.d[j];
  for (int k = r.n - 1; k > 0; --k) {
    acc[k - 1] += acc[k] / 10;
    acc[k] %= 10;
  }
  for (int k = 0; k < r.n; ++k) r.d[k] = static_cast<uint8_t>(acc[k]);
  store(a, r);
  return 0;
}

int fmdivd(ditem* a, const ditem* b) {
  if (takeUnknown(a, b)) return 0;
  Num x, y;
  load(a, x);
  load(b, y);
  const int ea = normalise(x);
  const int eb = normalise(y);
  if (y.n == 0) {
    if (ansisql != 0 || (pc && pc->sqlClientDivZero)) {
      msgn(2843);
      if (sqlStateHook) sqlStateHook(kSqlStateDivByZero);
      return -1;
    }
    makeUnknown(a, 2);
    return 0;
  }
  const int p = precision();
  // Quotient digits; a zero dividend needs no more than P + 1 of them,
  // however small the divisor.
  const int width = (ea - eb) + (x.n + p - y.n) + 2;
  const int digits = x.n == 0 ? std::min(width, p + 1) : width;
  Num q;
  q.sign = x.sign == y.sign ? 1 : 0;
  if (digits <= 0) {
    q.sign = 1;
    if (!fits(a, q)) return tooManyDigits();
    store(a, q);
    return 0;
  }
  q.n = std::max(digits, p + 1);
  q.scale = p + 1;
  if (!fits(a, q)) return tooManyDigits();

  // Long division of the dividend's digits, padded with zeros (or cut) to
  // length digits + nb - 1, by the divisor's: one quotient digit per step
  // from the nb-th dividend digit on.
  const int length = digits + y.n - 1;
  uint8_t rem[kMaxStored + 2] = {};  // remainder, y.n + 1 digits
  uint8_t div[kMaxStored + 2] = {};  // divisor with a leading 0
  const int w = y.n + 1;
  std::memcpy(div + 1, y.d, static_cast<size_t>(y.n));
  const int pad = q.n - digits;  // zeros in front when digits <= p
  std::memset(q.d, 0, static_cast<size_t>(pad));
  int out = pad;
  for (int i = 0; i < length; ++i) {
    std::memmove(rem, rem + 1, static_cast<size_t>(w - 1));
    rem[w - 1] = i < x.n ? x.d[i] : 0;
    if (i < y.n - 1) continue;
    uint8_t qd = 0;
    while (std::memcmp(rem, div, static_cast<size_t>(w)) >= 0) {
      decsub(rem, div, w);
      ++qd;
    }
    q.d[out++] = qd;
  }
  store(a, q);
  return 0;
}

int fmdecnorm(ditem* dec) {
  Num x;
  load(dec, x);
  const int exponent = normalise(x);
  store(dec, x);
  return exponent;
}

// ---- floating point -------------------------------------------------------------------

int ftod(ditem* out, const char* name, double value) {
  char shown[32];
  if (value == kUnknownFloat || std::isnan(value)) {
    std::snprintf(shown, sizeof shown, "%.17g", value);
    msgn(86, {name ? name : shown});
    return 1;
  }
  const int p = precision();
  const double m = std::fabs(value);
  if (!std::isfinite(m) || m >= 1e60) {  // far beyond P + 50 digits
    tooManyDigits();
    return 1;
  }
  const int whole = static_cast<int>(scaledDigits(m, 0).size());
  if (whole + p + 1 > p + kDecMaxDigits) {
    tooManyDigits();
    return 1;
  }
  Num x;
  x.sign = std::signbit(value) ? 0 : 1;
  x.n = whole + p + 1;
  x.scale = p + 1;
  const std::vector<uint8_t> t = scaledDigits(m, p + 1);
  const int pad = x.n - static_cast<int>(t.size());
  std::memset(x.d, 0, static_cast<size_t>(pad));
  if (!t.empty()) std::memcpy(x.d + pad, t.data(), t.size());
  if (!roundNum(x, p)) {
    tooManyDigits();
    return 1;
  }
  if (!fits(out, x)) {
    std::snprintf(shown, sizeof shown, "%.17g", value);
    msgn(86, {name ? name : shown});
    return 1;
  }
  out->state = static_cast<uint16_t>(out->state & ~kUnknownMask);
  store(out, x);
  return 0;
}

double dtof(const ditem* dec) {
  if (unknown(dec)) return 0.0;
  Num x;
  load(dec, x);
  double r = 0.0;
  for (int i = 0; i < x.n; ++i) r = r * 10.0 + x.d[i];
  for (int i = 0; i < x.scale; ++i) r /= 10.0;
  return x.sign == 0 ? -r : r;
}

double dtofp(const ditem* dec, double* out) {
  const double r = dtof(dec);
  if (out) *out = r;
  return r;
}

// ---- text and byte forms ----------------------------------------------------------------

int decFromText(ditem* out, const char* text, size_t length) {
  if (!text) return -1;
  size_t i = 0;
  Num x;
  if (i < length && (text[i] == '+' || text[i] == '-')) x.sign = text[i++] == '-' ? 0 : 1;
  bool point = false;
  for (; i < length; ++i) {
    const char c = text[i];
    if (c == '.' && !point) {
      point = true;
    } else if (c >= '0' && c <= '9') {
      if (x.n == kMaxStored) return -1;
      x.d[x.n++] = static_cast<uint8_t>(c - '0');
      if (point) ++x.scale;
    } else {
      return -1;
    }
  }
  if (x.n == 0 || !fits(out, x)) return -1;
  out->state = static_cast<uint16_t>(out->state & ~kUnknownMask);
  store(out, x);
  return 0;
}

int decFromBytes(ditem* out, const uint8_t* p, size_t length) {
  if (!p || length < static_cast<size_t>(kDecHeader) || p[0] > 1) return -1;
  Num x;
  x.sign = p[0];
  x.n = p[1];
  x.scale = p[2];
  if (length < static_cast<size_t>(kDecHeader + x.n)) return -1;
  for (int i = 0; i < x.n; ++i) {
    if (p[kDecHeader + i] > 9) return -1;
    x.d[i] = p[kDecHeader + i];
  }
  if (!fits(out, x)) return -1;
  out->state = static_cast<uint16_t>(out->state & ~kUnknownMask);
  store(out, x);
  return 0;
}

int decToText(const ditem* dec, char* buf, size_t size) {
  if (!buf || size == 0) return -1;
  std::string s;
  if (unknown(dec)) {
    s = "?";
  } else {
    Num x;
    load(dec, x);
    if (x.sign == 0) s += '-';
    const int whole = x.n - x.scale;
    if (whole <= 0) s += '0';
    for (int i = 0; i < whole; ++i) s += static_cast<char>('0' + x.d[i]);
    if (x.scale > 0) {
      s += '.';
      for (int i = whole; i < x.n; ++i)
        s += static_cast<char>('0' + (i < 0 ? 0 : x.d[i]));
    }
  }
  if (s.size() + 1 > size) return -1;
  std::memcpy(buf, s.c_str(), s.size() + 1);
  return static_cast<int>(s.size());
}

void fmSetSqlStateHook(FmSqlStateFn fn) { sqlStateHook = fn; }

}  // namespace dak
