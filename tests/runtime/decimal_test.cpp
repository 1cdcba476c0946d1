// Tests of decimal arithmetic: rounding, sums, products, quotients and the
// conversions from floating point checked against Python's decimal module
// (and exact fractions) over generated tables; the overflow and division
// messages; normalisation; conversion to floating point; and the text and
// byte forms.
#include "runtime/decimal.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/options/argglobals.h"
#include "runtime/common.h"
#include "runtime/msg/msginst.h"
#include "runtime/msg/msgout.h"
#include "runtime/fiochild.h"
#include "support/oracle.h"

namespace dak {
namespace {

// A decimal item with its own value area.
class Dec {
 public:
  // The vector counts 8-byte words, so room 300 gives 324 words, far more storage than the value
  // area needs. The size field alone states the limit that the refusal tests rely on. A
  // constructor cannot use the ASSERT macros, which return from the function, hence ADD_FAILURE.
  explicit Dec(const std::string& text = "0", uint16_t room = 300) : buf_(16 + room + 8) {
    // The size has to be set before the conversion, because decFromText refuses a value that does
    // not fit it. The vector starts zeroed, so the state begins as known.
    item()->size = room;
    if (decFromText(item(), text.data(), text.size()) != 0) ADD_FAILURE() << "bad text " << text;
  }
  ditem* item() { return reinterpret_cast<ditem*>(buf_.data()); }
  const ditem* item() const { return reinterpret_cast<const ditem*>(buf_.data()); }
  // A result of 1 also passes here: decToText returns it for an unknown value and writes "?". Only
  // the -1 of a buffer that is too small fails.
  std::string text() const {
    char b[700];
    EXPECT_GE(decToText(item(), b, sizeof b), 0);
    return b;
  }
  // The value area holds the sign (1 for zero or positive, 0 for negative), the digit count, the
  // scale, and then one digit per byte. These accessors read the raw bytes, so they also show
  // zeros that a comparison by value would hide.
  int n() const { return const_cast<Dec*>(this)->item()->value()[1]; }
  int scale() const { return const_cast<Dec*>(this)->item()->value()[2]; }
  int sign() const { return const_cast<Dec*>(this)->item()->value()[0]; }
  // The copy covers the three header bytes and the digits in use, so comparing two copies shows
  // whether a value changed. It does not cover the state or len, which tests check separately.
  std::vector<uint8_t> bytes() const {
    const uint8_t* v = const_cast<Dec*>(this)->item()->value();
    return {v, v + 3 + v[1]};
  }

 private:
  std::vector<uint64_t> buf_;  // 8-byte aligned
};

// The value of a decimal text with leading integer zeros and trailing
// fraction zeros removed; "0" for any zero. Python's canon() below writes
// the same form.
std::string canon(std::string s) {
  bool neg = false;
  if (!s.empty() && s[0] == '-') {
    neg = true;
    s.erase(0, 1);
  }
  std::string whole = s, frac;
  if (size_t dot = s.find('.'); dot != std::string::npos) {
    whole = s.substr(0, dot);
    frac = s.substr(dot + 1);
  }
  // For a whole part of zeros only, find_first_not_of gives npos and the erase empties the string,
  // which the next line turns into "0".
  whole.erase(0, whole.find_first_not_of('0'));
  if (whole.empty()) whole = "0";
  // With no nonzero digit the search gives npos, and npos + 1 wraps to 0, so the entire fraction
  // goes. For "3400" the last nonzero digit is at 1 and the erase starts at 2, leaving "34".
  frac.erase(frac.find_last_not_of('0') + 1);
  std::string r = whole + (frac.empty() ? "" : "." + frac);
  // Zero returns before the sign is put back, so "-0.000" and "0" compare equal.
  if (r == "0") return r;
  return neg ? "-" + r : r;
}

// The precision of 2000 keeps Python's own context from rounding a sum or product before the
// test's rule is applied. rnd quantizes only when there are more than f places, then counts digits
// after trimming: a whole part of 0 counts none, so 0.05 has two. More than 50 digits gives OVF,
// the case in which fmdrnd must return 2.
const char* kPyCanon = R"(
import sys
from decimal import Decimal, getcontext, ROUND_HALF_UP, ROUND_DOWN
from fractions import Fraction
getcontext().prec = 2000
def canon(d):
    if d == 0: return '0'
    s = format(d, 'f')
    if '.' in s: s = s.rstrip('0').rstrip('.')
    return s
def rnd(d, f):
    if d.as_tuple().exponent < -f:
        d = d.quantize(Decimal(1).scaleb(-f), rounding=ROUND_HALF_UP)
    c = canon(d)
    whole = c.lstrip('-').split('.')[0]
    frac = c.split('.')[1] if '.' in c else ''
    n = (0 if whole == '0' else len(whole)) + len(frac)
    return 'OVF' if n > 50 else c
)";

// Builds one operand as text, with extra weight on leading zeros, trailing zeros and rounding
// ties. Callers pass a generator with a fixed seed, so a failure repeats in the same build; the
// distributions, unlike the generator, may differ between standard libraries.
std::string randomDecimal(std::mt19937_64& rng, int maxDigits, int maxScale) {
  std::uniform_int_distribution<int> nd(1, maxDigits), sc(0, maxScale), dg(0, 9), coin(0, 3);
  const int n = nd(rng);
  // The scale is capped at the digit count so that n - scale below is never negative. When both
  // are equal the text starts with the point, as in ".123", which decFromText accepts.
  const int scale = std::min(sc(rng), n);
  std::string digits;
  for (int i = 0; i < n; ++i) digits += static_cast<char>('0' + dg(rng));
  if (coin(rng) == 0) digits[0] = '0';  // leading zeros
  if (coin(rng) == 0) digits.back() = '0';  // trailing zeros
  // Puts a 5 in the middle with only zeros after it, an exact tie when rounding falls on that
  // place. For n = 6, "123987" becomes "123500".
  if (coin(rng) == 0 && n > 3) digits[n / 2] = '5', digits.replace(n / 2 + 1, std::string::npos, n - n / 2 - 1, '0');
  std::string s = coin(rng) == 0 ? "-" : "";
  s += digits.substr(0, n - scale);
  if (scale) s += "." + digits.substr(n - scale);
  return s;
}

// The arithmetic reads process-wide settings (the quotient precision P, the ANSI SQL flag and the
// client's division flag) and reports through the message history. The fixture puts these settings
// back, so tests may change them freely and run in any order.
class Decimal : public ::testing::Test {
 protected:
  void SetUp() override {
    daktest::useBuiltMessages();
    findLogmsgInstance()->historyOn = true;
    savedPrecision_ = pc->divPrecision;
    savedAnsi_ = ansisql;
    markMsgs();
  }
  // This runs even after a failed ASSERT has left the test early, so a changed precision or mode
  // does not leak into the next test.
  void TearDown() override {
    pc->divPrecision = savedPrecision_;
    pc->sqlClientDivZero = 0;
    ansisql = savedAnsi_;
  }
  // Marks the message history so lastMsg sees only newer messages.
  static void markMsgs() { msgSave(-1, ""); }
  // The mark is itself an entry with number -1, so -1 means that no message has been saved since
  // the last markMsgs.
  static int lastMsg() { return msgPrev(1); }

  int16_t savedPrecision_ = 10;
  int32_t savedAnsi_ = 0;
};

// ---- rounding -----------------------------------------------------------------

TEST_F(Decimal, RoundingExamples) {
  // Ties go away from zero: -2.5 becomes -3. Rounding also trims, even when no place is dropped:
  // "0010.100" to 5 places becomes 10.1, stored as three digits with scale 1. Zeros directly after
  // the point stay and count as digits, so 0.05 keeps two.
  struct Case {
    const char* in;
    int places;
    std::vector<uint8_t> bytes;  // sign, n, scale, digits
  } cases[] = {
      {"0.5", 0, {1, 1, 0, 1}},
      {"-2.5", 0, {0, 1, 0, 3}},
      {"9.99", 1, {1, 2, 0, 1, 0}},       // carry out of the first digit
      {"-0.004", 2, {1, 0, 0}},            // nothing left: sign 1, no digits
      {"0.000000", 3, {1, 0, 0}},
      {"1.2345", 2, {1, 3, 2, 1, 2, 3}},
      {"1.235", 2, {1, 3, 2, 1, 2, 4}},
      {"0.05", 2, {1, 2, 2, 0, 5}},        // a fraction keeps f digits
      {"0010.100", 5, {1, 3, 1, 1, 0, 1}},
      {"99.5", 0, {1, 3, 0, 1, 0, 0}},
      {"12", -3, {1, 2, 0, 1, 2}},         // negative places count as 0
      {".95", 1, {1, 1, 0, 1}},
  };
  for (const Case& c : cases) {
    Dec d(c.in);
    EXPECT_EQ(fmdrnd(d.item(), c.places), 0) << c.in;
    EXPECT_EQ(d.bytes(), c.bytes) << c.in << " to " << c.places << " gives " << d.text();
    // The length must follow the new digit count: three header bytes plus one byte per digit.
    EXPECT_EQ(d.item()->len, 3 + d.n());
  }
}

TEST_F(Decimal, RoundingOverflowAndUnknown) {
  // Dropping the fraction still leaves 51 whole digits, one over the limit of 50, so the refusal
  // comes from the width and not from a carry.
  const std::string big(51, '7');
  Dec d(big + ".4");
  const auto before = d.bytes();
  EXPECT_EQ(fmdrnd(d.item(), 0), 2);
  EXPECT_EQ(lastMsg(), 536);
  EXPECT_EQ(d.bytes(), before) << "a refused rounding leaves the value";
  // The ASSERT guards the next line, since building a std::string from a null pointer is
  // undefined.
  ASSERT_NE(msgPrevText(1), nullptr);
  EXPECT_NE(std::string(msgPrevText(1)).find("50 digits"), std::string::npos) << msgPrevText(1);

  Dec fifty(std::string(50, '9') + ".4");
  EXPECT_EQ(fmdrnd(fifty.item(), 0), 0);
  EXPECT_EQ(fifty.n(), 50);
  Dec carry(std::string(50, '9') + ".5");  // the carry makes 51 digits
  EXPECT_EQ(fmdrnd(carry.item(), 0), 2);

  Dec unknown("1.55");
  // A nonzero state marks the value as unknown. Rounding then succeeds without touching the bytes,
  // so 1.55 is still stored with both places.
  unknown.item()->state = 1;
  const auto ub = unknown.bytes();
  EXPECT_EQ(fmdrnd(unknown.item(), 1), 0);
  EXPECT_EQ(unknown.bytes(), ub);
}

TEST_F(Decimal, RoundingAgreesWithPython) {
  std::mt19937_64 rng(1149);
  std::ostringstream in;
  std::vector<std::pair<std::string, int>> cases;
  for (int i = 0; i < 600; ++i) {
    // The first 500 rows have at most 20 digits and stay well inside the limit. The last 100 may
    // have up to 60, which lets some of them reach the overflow branch.
    std::string s = randomDecimal(rng, i < 500 ? 20 : 60, 20);
    const int f = static_cast<int>(rng() % 14);
    cases.emplace_back(s, f);
    in << s << ' ' << f << '\n';
  }
  // One Python run answers the entire table, one word per row. The loop below must read exactly
  // one word per case in the same order; hence the ASSERT on the read, as a missing word would
  // shift every later comparison.
  const std::string out = daktest::python(
      std::string(kPyCanon) +
          "for line in sys.stdin:\n"
          "    s, f = line.split()\n"
          "    print(rnd(Decimal(s), int(f)))\n",
      in.str());
  std::istringstream expect(out);
  for (const auto& [s, f] : cases) {
    std::string want;
    ASSERT_TRUE(expect >> want);
    Dec d(s);
    const int rc = fmdrnd(d.item(), f);
    if (want == "OVF") {
      EXPECT_EQ(rc, 2) << s << " to " << f;
      continue;
    }
    ASSERT_EQ(rc, 0) << s << " to " << f;
    EXPECT_EQ(d.text(), want) << s << " to " << f;  // already in canonical form
    EXPECT_LE(d.n(), 50);
  }
}

// ---- arithmetic against Python ------------------------------------------------------

TEST_F(Decimal, ArithmeticAgreesWithPython) {
  std::mt19937_64 rng(42);
  struct Op {
    char op;
    std::string a, b;
    int p;
  };
  std::vector<Op> ops;
  const char kinds[] = {'+', '-', '*', '/'};
  for (int i = 0; i < 1600; ++i) {
    const char k = kinds[i % 4];
    // Sums get shorter operands because their width is limited to 77 digits. With 36 digits and
    // scale 18 the worst case is 36 + 18 + 2 = 56. Products reach at most 80 digits, well below
    // their limit of 255.
    const int maxDigits = k == '+' || k == '-' ? 36 : 40;
    std::string a = randomDecimal(rng, maxDigits, 18);
    std::string b = randomDecimal(rng, maxDigits, 18);
    // A zero divisor would raise an exception in Python and end the whole run; division by zero
    // has its own test.
    if (k == '/' && canon(b) == "0") b = "7";
    // The operator follows i mod 4 and the precision i mod 3, so every operator meets both P = 15
    // and P = 10.
    ops.push_back({k, a, b, i % 3 == 0 ? 15 : 10});
  }
  // A few fixed rows where carries, cancellation and signs matter.
  for (const auto& [a, b] : std::vector<std::pair<std::string, std::string>>{
           {"999.99", "0.01"}, {"-999.99", "-0.01"}, {"5", "-5"}, {"-0.001", "0.001"},
           {"1", "3"}, {"2", "3"}, {"-2", "3"}, {"0", "5"}, {"0.000", "-7.5"},
           {"123456789012345678901234567890", "0.000000000000001"}, {"1", "-1000000000"}}) {
    // Each fixed pair goes through all four operators, so a row added above must not have zero as
    // its second number.
    for (char k : kinds) ops.push_back({k, a, b, 10});
  }

  std::ostringstream in;
  for (const Op& o : ops) in << o.op << ' ' << o.a << ' ' << o.b << ' ' << o.p << '\n';
  // The quotient is cut, not rounded, to P + 1 places, and on absolute values, because floor
  // division of a negative number would move away from zero. For -2 / 3 and P = 10 the two printed
  // words are -0.66666666666 and -0.6666666667. Only division prints two words, and the loop below
  // reads them accordingly.
  const std::string out = daktest::python(
      std::string(kPyCanon) +
          "for line in sys.stdin:\n"
          "    op, a, b, p = line.split()\n"
          "    a, b, p = Decimal(a), Decimal(b), int(p)\n"
          "    if op == '+': print(canon(a + b))\n"
          "    elif op == '-': print(canon(a - b))\n"
          "    elif op == '*': print(canon(a * b))\n"
          "    else:\n"
          "        f = Fraction(a) / Fraction(b)\n"
          "        q = abs(f.numerator) * 10**(p + 1) // abs(f.denominator)\n"
          "        t = Decimal(q).scaleb(-(p + 1)) * (1 if f >= 0 else -1)\n"
          "        print(canon(t), rnd(t, p))\n",
      in.str());
  std::istringstream expect(out);
  for (const Op& o : ops) {
    Dec a(o.a), b(o.b);
    const std::string what = std::string(1, o.op) + " " + o.a + " " + o.b;
    std::string want;
    ASSERT_TRUE(expect >> want) << what;
    // The result overwrites a, so the shapes of both operands have to be read before the call.
    const int na = a.n(), sa = a.scale(), nb = b.n(), sb = b.scale();
    if (o.op == '+' || o.op == '-') {
      if (o.op == '-') b.item()->value()[0] ^= 1;  // the caller flips the sign
      ASSERT_EQ(fmplusd(a.item(), b.item()), 0) << what;
      EXPECT_EQ(canon(a.text()), want) << what;
      EXPECT_EQ(a.scale(), std::max(sa, sb)) << what;
      // The result keeps its full working width: the larger whole part, the larger fraction and
      // two more digits. 999.99 + 0.01 gives 3 + 2 + 2 = 7 digits, so leading zeros are normal and
      // the value is compared through canon.
      EXPECT_EQ(a.n(), std::max(na - sa, nb - sb) + std::max(sa, sb) + 2) << what;
    } else if (o.op == '*') {
      ASSERT_EQ(fmmultd(a.item(), b.item()), 0) << what;
      EXPECT_EQ(canon(a.text()), want) << what;
      // A product is not trimmed either: digit counts and scales simply add up.
      EXPECT_EQ(a.n(), na + nb) << what;
      EXPECT_EQ(a.scale(), sa + sb) << what;
    } else {
      std::string rounded;
      ASSERT_TRUE(expect >> rounded);
      pc->divPrecision = static_cast<int16_t>(o.p);
      ASSERT_EQ(fmdivd(a.item(), b.item()), 0) << what;
      EXPECT_EQ(canon(a.text()), want) << what << " P=" << o.p;
      if (a.n() != 0) {  // a quotient below 10^-(P+1) has no digits
        EXPECT_EQ(a.scale(), o.p + 1) << what;
        EXPECT_GE(a.n(), o.p + 1) << what;
      }
      const int rc = fmdrnd(a.item(), o.p);
      if (rounded == "OVF") {
        EXPECT_EQ(rc, 2) << what;
      } else {
        EXPECT_EQ(rc, 0) << what;
        // No canon is needed here, because fmdrnd itself must deliver the trimmed form.
        EXPECT_EQ(a.text(), rounded) << what << " rounded";
      }
    }
  }
}

TEST_F(Decimal, DivisionExamples) {
  pc->divPrecision = 10;
  Dec a("1"), b("3");
  ASSERT_EQ(fmdivd(a.item(), b.item()), 0);
  EXPECT_EQ(a.text(), "0.33333333333");  // P + 1 digits after the point
  ASSERT_EQ(fmdrnd(a.item(), 10), 0);
  EXPECT_EQ(a.text(), "0.3333333333");

  Dec z("0"), five("5");
  ASSERT_EQ(fmdivd(z.item(), five.item()), 0);
  // A zero quotient still carries P + 1 = 11 zero digits; only the rounding below reduces it to
  // the form with no digits.
  EXPECT_EQ(z.n(), 11);
  EXPECT_EQ(z.scale(), 11);
  EXPECT_EQ(z.text(), "0.00000000000");
  ASSERT_EQ(fmdrnd(z.item(), 10), 0);
  EXPECT_EQ(z.bytes(), (std::vector<uint8_t>{1, 0, 0}));

  // Zero over a divisor of any size is zero: the quotient's width comes
  // from the divisor alone, and no width is too wide for no digits.
  Dec zero("0"), minute;
  const uint8_t minuteBytes[] = {1, 1, 255, 4};  // 4 x 10^-255
  ASSERT_EQ(decFromBytes(minute.item(), minuteBytes, sizeof minuteBytes), 0);
  ASSERT_EQ(fmdivd(zero.item(), minute.item()), 0);
  EXPECT_EQ(zero.text(), "0.00000000000");  // as zero over five: P + 1 zeros

  // A quotient below 10^-(P+1) has no digits at all.
  Dec tiny("0.000000000001"), big("1000");
  // The true quotient is 10^-15, while the last place kept for P = 10 is 10^-11.
  ASSERT_EQ(fmdivd(tiny.item(), big.item()), 0);
  EXPECT_EQ(tiny.bytes(), (std::vector<uint8_t>{1, 0, 0}));

  // The divisor is left as it was (normalisation works on copies).
  Dec c("-7.500"), d("0.0250");
  const auto db = d.bytes();
  ASSERT_EQ(fmdivd(c.item(), d.item()), 0);
  EXPECT_EQ(canon(c.text()), "-300");
  EXPECT_EQ(d.bytes(), db);

  pc->divPrecision = 15;
  Dec e("2"), f("3");
  ASSERT_EQ(fmdivd(e.item(), f.item()), 0);
  // P = 15 keeps 16 places and the quotient is cut, so the last digit is 6; a 7 would mean that
  // the division had rounded.
  EXPECT_EQ(e.text(), "0.6666666666666666");
}

TEST_F(Decimal, DivisionByZero) {
  Dec zero("0.000");
  // Outside ANSI SQL mode the quotient is the unknown value (flag 2).
  ansisql = 0;
  Dec a("12.5");
  EXPECT_EQ(fmdivd(a.item(), zero.item()), 0);
  // The mask limits the check to the low seven bits of the state; the top bit is left out of the
  // comparison.
  EXPECT_EQ(a.item()->state & 0x7F, 2);
  EXPECT_EQ(lastMsg(), -1) << "no message outside ANSI SQL mode";

  ansisql = 1;
  Dec b("12.5");
  const auto bb = b.bytes();
  EXPECT_EQ(fmdivd(b.item(), zero.item()), -1);
  EXPECT_EQ(lastMsg(), 2843);
  EXPECT_EQ(b.bytes(), bb);
  EXPECT_EQ(b.item()->state & 0x7F, 0);

  ansisql = 0;
  // With ANSI SQL mode off, this flag alone is enough to turn the unknown result into a refusal.
  pc->sqlClientDivZero = 1;
  // Without a new mark, the 2843 saved by the previous division would satisfy the check below even
  // if this one reported nothing.
  markMsgs();
  Dec c("1");
  EXPECT_EQ(fmdivd(c.item(), zero.item()), -1);
  EXPECT_EQ(lastMsg(), 2843);
}

// A refused division reports its SQL state through the hook the driver
// fills; with no hook the refusal is the same and nothing else happens.
std::vector<int32_t> sqlStates;
TEST_F(Decimal, RefusalReportsItsSqlStateThroughTheHook) {
  Dec zero("0");
  ansisql = 1;
  sqlStates.clear();
  fmSetSqlStateHook([](int32_t s) { sqlStates.push_back(s); });
  Dec a("7");
  EXPECT_EQ(fmdivd(a.item(), zero.item()), -1);
  EXPECT_EQ(sqlStates, std::vector<int32_t>{kSqlStateDivByZero});
  ansisql = 0;
  Dec b("7");
  EXPECT_EQ(fmdivd(b.item(), zero.item()), 0);  // the unknown value: no state
  EXPECT_EQ(sqlStates.size(), 1u);
  // The hook has to be removed before the last part, which expects the list to stay at one entry
  // while the message still appears.
  fmSetSqlStateHook(nullptr);
  ansisql = 1;
  markMsgs();
  Dec c("7");
  EXPECT_EQ(fmdivd(c.item(), zero.item()), -1);
  EXPECT_EQ(lastMsg(), 2843);
  EXPECT_EQ(sqlStates.size(), 1u);
}

TEST_F(Decimal, WidthLimitsAndUnknownOperands) {
  // A sum wider than the 77-digit work area: message 69, a unchanged.
  Dec a(std::string(40, '1')), b("0." + std::string(40, '1'));
  const auto ab = a.bytes();
  EXPECT_EQ(fmplusd(a.item(), b.item()), 1);
  EXPECT_EQ(lastMsg(), 69);
  EXPECT_EQ(a.bytes(), ab);
  // 75 digits of width still fit.
  Dec c(std::string(37, '9')), d("0." + std::string(36, '9'));
  EXPECT_EQ(fmplusd(c.item(), d.item()), 0);
  EXPECT_EQ(c.n(), 75);

  // A result item whose value area is too small is refused, not overrun.
  markMsgs();
  Dec small("99", 6), one("1");
  EXPECT_EQ(fmplusd(small.item(), one.item()), 1);  // needs 3 + 4 bytes
  EXPECT_EQ(lastMsg(), 69);
  Dec tight("9", 6);  // 3 + width 3 = 6 bytes
  EXPECT_EQ(fmplusd(tight.item(), one.item()), 0);
  EXPECT_EQ(canon(tight.text()), "10");
  // The product needs 3 + 12 bytes and the item has 10. A product reports this as 2 with message
  // 536, whereas a sum returns 1 with message 69.
  Dec m("123456", 10), m2("654321");
  const auto mb = m.bytes();
  EXPECT_EQ(fmmultd(m.item(), m2.item()), 2);
  EXPECT_EQ(lastMsg(), 536);
  EXPECT_EQ(m.bytes(), mb);
  Dec full("12", 7), f2("34");  // 3 + 4 digits: the value area exactly
  EXPECT_EQ(fmmultd(full.item(), f2.item()), 0);
  EXPECT_EQ(canon(full.text()), "408");
  // A quotient that does not vanish has at least P + 1 digits, so with P = 10 it would need 14
  // bytes where 8 are available.
  Dec q("1", 8), q3("3");
  EXPECT_EQ(fmdivd(q.item(), q3.item()), 2);

  // Products beyond 255 digits.
  Dec p(std::string(130, '9')), p2(std::string(130, '9'));
  EXPECT_EQ(fmmultd(p.item(), p2.item()), 2);

  // Unknown operands give an unknown result.
  Dec u("5"), v("2");
  // Only the second operand is unknown. Each operation must pass that on to its first operand,
  // which holds the result, and still return 0.
  v.item()->state = 1;
  EXPECT_EQ(fmplusd(u.item(), v.item()), 0);
  EXPECT_EQ(u.item()->state & 0x7F, 1);
  Dec w("5");
  EXPECT_EQ(fmmultd(w.item(), v.item()), 0);
  EXPECT_EQ(w.item()->state & 0x7F, 1);
  Dec x("5");
  EXPECT_EQ(fmdivd(x.item(), v.item()), 0);
  EXPECT_EQ(x.item()->state & 0x7F, 1);
}

// fmdecnorm strips zeros at both ends, sets the scale to 0 and returns the power of ten that
// restores the value: 12.34 is 1234 with exponent -2, and 1200 is 12 with exponent 2. Zero ends
// with no digits, sign 1 and exponent 0.
TEST_F(Decimal, Normalise) {
  struct Case {
    const char* in;
    int exponent;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"0012.3400", -2, {1, 4, 0, 1, 2, 3, 4}},
      {"1200", 2, {1, 2, 0, 1, 2}},
      {"-0.0050", -3, {0, 1, 0, 5}},
      {"000.000", 0, {1, 0, 0}},
      {"7", 0, {1, 1, 0, 7}},
  };
  for (const Case& c : cases) {
    Dec d(c.in);
    EXPECT_EQ(fmdecnorm(d.item()), c.exponent) << c.in;
    EXPECT_EQ(d.bytes(), c.bytes) << c.in;
  }
}

// ---- floating point ----------------------------------------------------------------------

TEST_F(Decimal, FromDoubleAgreesWithPython) {
  std::mt19937_64 rng(7);
  std::vector<double> values = {0.0, -0.0, 1.0, 0.1, -0.1, 1.23, 2.5, -2.5, 0.00000000005,
                                0.000000000049999, 123456789.123, 1e20, -1e20, 1e48,
                                9.999999999999999e48, 5e-324, 1.7976931348623157e308,
                                4.9999999999999995e-11, 0.5e-10, std::ldexp(1.0, 162),
                                std::ldexp(1.0, 165)};  // 49 and 50 whole digits
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int i = 0; i < 300; ++i) {
    // The powers run from 10^-20 to 10^49, and the factor is below 1, so these values have at most
    // 49 whole digits. The refusals for width come from the fixed list.
    const double mag = std::pow(10.0, static_cast<int>(rng() % 70) - 20);
    values.push_back((rng() & 1 ? -1 : 1) * unit(rng) * mag);
  }
  std::ostringstream in;
  for (double v : values) {
    char b[64];
    // Hexadecimal form carries every bit of the double, so Python works on exactly the value that
    // ftod receives.
    std::snprintf(b, sizeof b, "%a", v);
    in << b << '\n';
  }
  for (int p : {0, 10, 15}) {
    // The rule expected of ftod: more than 49 whole digits is refused; otherwise the exact binary
    // value is cut to P + 1 places and then rounded to P. With P = 10, 0.000000000049999 is cut to
    // 0.00000000004 and rounds to 0.
    const std::string out = daktest::python(
        std::string(kPyCanon) + "p = " + std::to_string(p) +
            "\n"
            "for line in sys.stdin:\n"
            "    v = Decimal(float.fromhex(line.strip()))\n"
            "    whole = len(str(int(abs(v)))) if abs(v) >= 1 else 0\n"
            "    if whole > 49: print('OVF'); continue\n"
            "    t = v.quantize(Decimal(1).scaleb(-(p + 1)), rounding=ROUND_DOWN)\n"
            "    print(rnd(t, p))\n",
        in.str());
    std::istringstream expect(out);
    pc->divPrecision = static_cast<int16_t>(p);
    for (double v : values) {
      std::string want;
      ASSERT_TRUE(expect >> want);
      Dec d("0");
      const int rc = ftod(d.item(), "x", v);
      if (want == "OVF") {
        EXPECT_EQ(rc, 1) << v;
        EXPECT_EQ(lastMsg(), 536) << v;
        continue;
      }
      ASSERT_EQ(rc, 0) << v;
      EXPECT_EQ(d.text(), want) << "P=" << p << " value " << v;
    }
  }
}

TEST_F(Decimal, FromDoubleRefusals) {
  Dec d("1");
  const auto db = d.bytes();
  // This one value is refused with message 86, although larger ones such as 1e48 convert. The name
  // passed in must appear in the message, and the target keeps its old value.
  EXPECT_EQ(ftod(d.item(), "price", 3.4028234663852886e38), 1);
  EXPECT_EQ(lastMsg(), 86);
  ASSERT_NE(msgPrevText(1), nullptr);
  EXPECT_NE(std::string(msgPrevText(1)).find("price"), std::string::npos) << msgPrevText(1);
  EXPECT_EQ(d.bytes(), db);
  markMsgs();
  // Not-a-number gives message 86 while infinity gives the overflow message 536. Both calls also
  // pass a null name, which must be accepted.
  EXPECT_EQ(ftod(d.item(), nullptr, std::nan("")), 1);
  EXPECT_EQ(lastMsg(), 86);
  markMsgs();
  EXPECT_EQ(ftod(d.item(), nullptr, INFINITY), 1);
  EXPECT_EQ(lastMsg(), 536);
  // Too wide for the item: 3 + 12 digits do not fit 12 bytes.
  markMsgs();
  Dec small("1", 12);
  EXPECT_EQ(ftod(small.item(), nullptr, 12345.6781234), 1);
  EXPECT_EQ(lastMsg(), 86);
  // The same small item must still work after a refusal.
  EXPECT_EQ(ftod(small.item(), nullptr, 0.5), 0);
  EXPECT_EQ(small.text(), "0.5");
  // The unknown flag of the target is cleared by a conversion.
  Dec u("1");
  u.item()->state = 3;
  EXPECT_EQ(ftod(u.item(), nullptr, -4.25), 0);
  EXPECT_EQ(u.item()->state & 0x7F, 0);
  EXPECT_EQ(u.text(), "-4.25");
}

TEST_F(Decimal, ToDouble) {
  // 9007199254740993 is 2^53 + 1, halfway between two doubles; the tie goes to the even one, 2^53.
  // dtofp must both return the result and store it through its pointer.
  struct Case {
    const char* in;
    double exact;
  } cases[] = {{"1.5", 1.5}, {"-2.25", -2.25}, {"123", 123.0}, {"0", 0.0},
               {"000.000", 0.0}, {"9007199254740993", 9007199254740992.0}, {"-0.5", -0.5}};
  for (const Case& c : cases) {
    Dec d(c.in);
    double out = 0;
    EXPECT_EQ(dtof(d.item()), c.exact) << c.in;
    EXPECT_EQ(dtofp(d.item(), &out), c.exact) << c.in;
    EXPECT_EQ(out, c.exact) << c.in;
  }
  // Division by ten per fraction digit may miss the nearest double by a
  // little: never by more than half an ulp per division.
  std::mt19937_64 rng(99);
  std::vector<std::string> texts;
  std::ostringstream in;
  for (int i = 0; i < 300; ++i) {
    texts.push_back(randomDecimal(rng, 15, 15));
    in << texts.back() << '\n';
  }
  const std::string out = daktest::python(
      "import sys\nfor line in sys.stdin: print(float.hex(float(line.strip())))\n", in.str());
  std::istringstream expect(out);
  for (const std::string& t : texts) {
    std::string hex;
    ASSERT_TRUE(expect >> hex);
    const double want = std::strtod(hex.c_str(), nullptr);
    Dec d(t);
    const double got = dtof(d.item());
    // Half an ulp is at most 2^-53, about 1.11e-16, of the value, so 1.2e-16 per step leaves a
    // little slack. The + 1 allows one step even at scale 0. For a zero the bound is 0, so the
    // result must be exactly 0.
    EXPECT_LE(std::fabs(got - want), std::fabs(want) * 1.2e-16 * (d.scale() + 1)) << t;
  }
}

// ---- text and byte forms --------------------------------------------------------------

TEST_F(Decimal, TextAndByteForms) {
  // The entire text must be a number: an optional sign, digits, and at most one point, with at
  // least one digit. Spaces, exponents and commas are refused, and the item keeps its old value.
  const char* bad[] = {"", "-", "+", ".", "1.2.3", "1e5", " 1", "1 ", "--1", "0x1", "1,5"};
  for (const char* t : bad) {
    Dec d("4");
    EXPECT_EQ(decFromText(d.item(), t, std::strlen(t)), -1) << t;
    EXPECT_EQ(d.text(), "4") << t;
  }
  struct Good {
    const char* in;
    const char* text;
  } good[] = {{"+1.50", "1.50"}, {"-0", "-0"}, {".5", "0.5"}, {"7.", "7"}, {"007", "007"}};
  // Conversion from text does not normalise: leading and trailing zeros stay, and "-0" keeps its
  // sign, unlike a zero that has been through fmdrnd.
  for (const Good& g : good) {
    Dec d("4");
    ASSERT_EQ(decFromText(d.item(), g.in, std::strlen(g.in)), 0) << g.in;
    EXPECT_EQ(d.text(), g.text) << g.in;
  }
  // The default room would hold 3 + 256 bytes; the refusal comes from the digit count, which
  // cannot exceed 255.
  const std::string many(256, '1');
  Dec d("4");
  EXPECT_EQ(decFromText(d.item(), many.data(), many.size()), -1);
  Dec small("4", 5);
  EXPECT_EQ(decFromText(small.item(), "123", 3), -1) << "3 + 3 bytes do not fit 5";

  // The count says three digits, so the byte after them is ignored: extra input is allowed,
  // missing input is not. Scale 5 with three digits makes the text form add two zeros after the
  // point.
  const uint8_t ok[] = {0, 3, 5, 1, 2, 3, 0xEE};
  ASSERT_EQ(decFromBytes(d.item(), ok, sizeof ok), 0);
  EXPECT_EQ(d.text(), "-0.00123");  // the scale exceeds the digits
  // In order: a sign other than 0 or 1, fewer digits than the count says, a digit above 9, an
  // incomplete header, and no input at all.
  const std::vector<std::vector<uint8_t>> refused = {
      {2, 1, 0, 1}, {1, 2, 0, 1}, {1, 1, 0, 10}, {1, 0}, {}};
  for (const auto& r : refused) EXPECT_EQ(decFromBytes(d.item(), r.data(), r.size()), -1);
  EXPECT_EQ(d.text(), "-0.00123");

  char tiny[4];
  EXPECT_EQ(decToText(d.item(), tiny, sizeof tiny), -1);
  d.item()->state = 1;
  // The buffer that was too small for the number is large enough for "?" and its terminator, so an
  // unknown value returns 1 and not -1.
  EXPECT_EQ(decToText(d.item(), tiny, sizeof tiny), 1);
  EXPECT_STREQ(tiny, "?");
}

}  // namespace
}  // namespace dak
