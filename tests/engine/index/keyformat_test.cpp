// Tests of key strings: bytes of every type form and kind against the
// Python encoder (keyformat_oracle.py); bytewise order against the row
// layer's typed comparers, Python's decimal and native comparison; decoding
// round trips; Ix and Cx conversion on both sides of the length escape;
// the text length limit; and the bracket and range operators judged by the
// keys they let through.
#include "engine/index/keyformat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/record/rec.h"
#include "engine/record/recfield.h"
#include "support/oracle.h"

namespace dak {
// Its own namespace: the folder's test files are compiled as one unit.
namespace keyformat_test {
namespace {

using Bytes = std::vector<uint8_t>;

std::string hex(const uint8_t* p, size_t n) {
  return daktest::hexOf(std::string(reinterpret_cast<const char*>(p), n));
}

// One typed component with the storage its value points at, and its text
// for the Python encoder.
struct Comp {
  recFieldValue v{};
  Bytes text;            // character values
  // Each byte holds a digit's value, 0 to 9, and not its character, since decimal() subtracts '0'
  // before it stores one. The array is zeroed, so bytes past the count in use read as zero digits.
  uint8_t digits[256]{};  // decimal digits
  std::string desc;      // TYPE:FLAGS:VALUE
  Comp() = default;
  // Copying is ruled out because v's value may point into this object's own text or digits. A copy
  // would still point at the source's storage and dangle once the source is gone. Code that needs
  // a second Comp copies v by hand and keeps the source alive.
  Comp(const Comp&) = delete;
  Comp& operator=(const Comp&) = delete;
};
using CompPtr = std::unique_ptr<Comp>;

// The indicator is written in hex without a prefix, so no flags at all gives "0" and 0x10 gives
// "10". The text goes in the middle field of desc, between the type and the value.
std::string flagsOf(uint32_t ind) {
  std::ostringstream s;
  s << std::hex << ind;
  return s.str();
}

// The value starts zeroed and desc stays empty, so the caller must fill in both if the component
// is to be sent to the Python encoder. Tests that want an unusual type number, or a bare decoding
// target, use this result as it is.
CompPtr mk(int32_t type, uint32_t ind) {
  auto c = std::make_unique<Comp>();
  c->v.type = type;
  c->v.indicator = ind;
  return c;
}

// The stored value is narrowed to the type but desc prints v as it was passed, so v must already
// lie in the type's range. If it did not, the two encoders would be given different numbers and
// the byte comparison would fail for no real reason.
CompPtr integer(int32_t type, int64_t v, uint32_t ind = 0) {
  auto c = mk(type, ind);
  switch (type) {
    case REC_TINY: c->v.value.tinyValue = static_cast<int8_t>(v); break;
    case REC_SMALL: c->v.value.shortValue = static_cast<int16_t>(v); break;
    case REC_BOOL: c->v.value.byteValue = static_cast<uint8_t>(v); break;
    case REC_LONG: c->v.value.longValue = static_cast<int32_t>(v); break;
    case REC_ULONG: c->v.value.ulongValue = static_cast<uint32_t>(v); break;
    case REC_LONG64: c->v.value.long64Value = v; break;
    // An unsigned 64-bit value travels in the signed parameter as its bit pattern. Passing -1
    // stores the largest value, and desc then prints 18446744073709551615, which is why desc
    // treats this type apart.
    case REC_ULONG64: c->v.value.ulong64Value = static_cast<uint64_t>(v); break;
    case REC_BIG:
      // The number is split into two 32-bit halves, both signed. For example 1 << 32 becomes low 0
      // and high 1, while -1 becomes -1 in both halves.
      c->v.value.big.low = static_cast<int32_t>(v);
      c->v.value.big.high = static_cast<int32_t>(v >> 32);
      break;
    default: ADD_FAILURE() << "not an integer type " << type;
  }
  c->desc = std::to_string(type) + ":" + flagsOf(ind) + ":" +
            (type == REC_ULONG64 ? std::to_string(static_cast<uint64_t>(v)) : std::to_string(v));
  return c;
}

// The value points into this Comp's own text vector, so the vector must not be resized while the
// component is in use. In desc the hex follows an "x", which leaves a visible value field even for
// the empty text.
CompPtr text(const std::string& s, uint32_t ind = 0, int32_t type = REC_BYTES) {
  auto c = mk(type, ind);
  c->text.assign(s.begin(), s.end());
  c->v.value.text.pbytes = c->text.data();
  c->v.value.text.size = static_cast<uint32_t>(s.size());
  c->v.value.text.length = static_cast<uint32_t>(s.size());
  c->desc = std::to_string(type) + ":" + flagsOf(ind) + ":x" + daktest::hexOf(s);
  return c;
}

CompPtr dbl(double d, uint32_t ind = 0) {
  auto c = mk(REC_DOUBLE, ind);
  c->v.value.doubleValue = d;
  uint8_t b[8];
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  // The bits go out with the highest byte first, so 1.0 becomes 3ff0000000000000. Python thus gets
  // the exact bit pattern and no rounded decimal number, which also keeps -0.0 apart from 0.0.
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  c->desc = "8:" + flagsOf(ind) + ":" + hex(b, 8);
  return c;
}

// Works as dbl() does, on four bytes: 1.0f is described as 3f800000.
CompPtr flt(float f, uint32_t ind = 0) {
  auto c = mk(REC_FLOAT, ind);
  c->v.value.floatValue = f;
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(bits >> (24 - 8 * i));
  c->desc = "7:" + flagsOf(ind) + ":" + hex(b, 4);
  return c;
}

// No calendar check is made here. The refusal test relies on that when it asks for 30 February and
// expects the builder to turn it down.
CompPtr date(int y, int m, int d, uint32_t ind = 0) {
  auto c = mk(REC_DATE, ind);
  c->v.value.date = dbut_date{static_cast<int16_t>(y), static_cast<uint8_t>(m),
                              static_cast<uint8_t>(d), 'g'};
  c->desc = "9:" + flagsOf(ind) + ":" + std::to_string(y) + "-" + std::to_string(m) + "-" +
            std::to_string(d);
  return c;
}

CompPtr timeOfDay(int32_t ms, uint32_t ind = 0) {
  auto c = mk(REC_TIME, ind);
  c->v.value.time = dbut_time{static_cast<uint8_t>(ms / 3600000), static_cast<uint8_t>(ms / 60000 % 60),
                              static_cast<uint8_t>(ms / 1000 % 60), static_cast<uint16_t>(ms % 1000)};
  c->desc = "10:" + flagsOf(ind) + ":" + std::to_string(ms / 3600000) + "." +
            std::to_string(ms / 60000 % 60) + "." + std::to_string(ms / 1000 % 60) + "." +
            std::to_string(ms % 1000);
  return c;
}

CompPtr stamp(int32_t type, int32_t day, int32_t time, int32_t tz = 0, uint32_t ind = 0) {
  auto c = mk(type, ind);
  // The structure takes the time first and the day second, the reverse of this function's
  // parameters. The offset is stored in the value but left out of desc, so the key Python expects
  // does not depend on it.
  c->v.value.stamp = recTimeStampTZ{time, day, tz};
  c->desc = std::to_string(type) + ":" + flagsOf(ind) + ":" + std::to_string(day) + "," +
            std::to_string(time);
  return c;
}

// sign 1 or 0, digits as a string of 0-9, scale.
CompPtr decimal(int sign, const std::string& digits, int scale, uint32_t ind = 0) {
  auto c = mk(REC_DECIMAL, ind);
  for (size_t i = 0; i < digits.size(); ++i) c->digits[i] = static_cast<uint8_t>(digits[i] - '0');
  // The count takes in leading and trailing zeros, and the scale says how many of the digits stand
  // after the point: sign 0, digits "1230" and scale 2 is -12.30. Both go into one byte each, so
  // neither can pass 255. The digit pointer refers to this Comp's own array.
  c->v.value.decimal = recDecimal{static_cast<uint8_t>(sign), static_cast<uint8_t>(digits.size()),
                                  static_cast<uint8_t>(scale), c->digits};
  c->desc = "12:" + flagsOf(ind) + ":" + std::to_string(sign) + "/" + digits + "/" +
            std::to_string(scale);
  return c;
}

// The flags carry the whole meaning here. The LONG zero underneath is a placeholder that must not
// show up in the key: with REC_UNKNOWN the component is ff fc 00 and not the 50 00 of a plain
// zero.
CompPtr special(uint32_t ind) {
  auto c = mk(REC_LONG, ind);
  c->desc = "5:" + flagsOf(ind) + ":0";
  return c;
}

// The decimal's text for Python ("-12.30").
std::string decimalText(const Comp& c) {
  const recDecimal& d = c.v.value.decimal;
  std::string s;
  for (int i = 0; i < d.digits; ++i) s += static_cast<char>('0' + d.pdigits[i]);
  while (static_cast<int>(s.size()) < d.scale + 1) s.insert(s.begin(), '0');
  // The padding loop has left at least one digit more than the scale, so this position lies after
  // the first digit. Digits "5" with scale 2 become "005" and then "0.05".
  if (d.scale) s.insert(s.end() - d.scale, '.');
  // Sign 0 is the negative one. A zero with that sign prints as "-0", which Python's decimal still
  // compares equal to 0.
  return (d.sign == 0 ? "-" : "") + s;
}

// The pointers are borrowed from cs, in component order. cs has to outlive every use of the
// result.
std::vector<const recFieldValue*> ptrs(const std::vector<CompPtr>& cs) {
  std::vector<const recFieldValue*> p;
  for (const auto& c : cs) p.push_back(&c->v);
  return p;
}

// A built key string of `kind` (the whole buffer up to its end).
struct Built {
  int rc;
  // Stays empty unless rc is 0, so a caller that skips the check on rc compares against no bytes
  // at all.
  Bytes bytes;
  uint8_t unknown;
  // The length as the builder reports it. It is not the size of bytes, since each kind counts a
  // different part of its header.
  int16_t length;
};

Built build(int kind, const std::vector<CompPtr>& cs, int index = 7, int room = 4111) {
  // The 64 bytes beyond the room are a guard area. The whole buffer holds 0xEE beforehand, so the
  // loop at the end can tell whether the builder wrote past the room it was given, on success and
  // on refusal alike.
  std::vector<uint8_t> buf(static_cast<size_t>(room) + 64, 0xEE);
  Built b{};
  auto p = ptrs(cs);
  b.rc = keyBuildKeystr(kind, p.data(), static_cast<int>(p.size()), room, buf.data(), &b.unknown,
                        index, &b.length);
  if (b.rc == 0) {
    int total;
    // This kind begins with a length word in the machine's own byte order that counts the whole
    // string, its own two bytes included. The other kinds store their length with the high byte
    // first, so they must not be read the same way.
    if (kind == KEY_KIND_NATIVE) {
      uint16_t t;
      std::memcpy(&t, buf.data(), 2);
      total = t;
    } else {
      // In the short kind the length covers the whole string, while in the entry form it leaves
      // out six header bytes. For LONG 5, whose component is 55 00, the short string holds 8 and
      // is 8 bytes long; the entry holds 6 and is 12 bytes long.
      total = (buf[0] << 8 | buf[1]) + (kind == KEY_KIND_SHORT ? 0 : 6);
    }
    b.bytes.assign(buf.begin(), buf.begin() + total);
  }
  // Nothing at or past the room is touched.
  for (size_t i = static_cast<size_t>(room); i < buf.size(); ++i)
    if (buf[i] != 0xEE) {
      ADD_FAILURE() << "byte " << i << " written past room " << room;
      // One report is enough; a long overrun would otherwise give a failure for each of its bytes.
      break;
    }
  return b;
}

// The components of a one-component kind-5 key (for order checks).
Bytes componentOf(const Comp& c) {
  std::vector<CompPtr> one;
  auto copy = std::make_unique<Comp>();
  // Only the value structure is copied, so a text or decimal pointer still leads into c's storage.
  // A temporary passed as c is fine, because it lives until the caller's full expression ends.
  copy->v = c.v;
  one.push_back(std::move(copy));
  Built b = build(KEY_KIND_NATIVE, one);
  EXPECT_EQ(b.rc, 0) << c.desc;
  // The first two bytes are the length word. Taking the smaller of 2 and the size keeps the start
  // iterator inside the vector when the build failed and bytes is empty, and the result is then
  // empty too.
  return Bytes(b.bytes.begin() + std::min<size_t>(2, b.bytes.size()), b.bytes.end());
}

// Compares as unsigned bytes over the shared length, and on a tie the shorter string sorts first.
// The answer is -1, 0 or 1, while the key comparison under test answers 3, 0 or 2 for the same
// three cases.
int byteOrder(const Bytes& a, const Bytes& b) {
  const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  if (c) return c < 0 ? -1 : 1;
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

std::vector<std::string> pythonKeys(const std::vector<std::string>& lines) {
  std::string in;
  for (const auto& l : lines) in += l + "\n";
  // The script is run by exec with a one-element sys.argv, which leaves it in its default mode of
  // encoding keys. Callers check that it returned one line for each input line before they index
  // the result.
  const std::string out = daktest::python(
      std::string("import sys; sys.argv = ['oracle']; exec(open('") + DAK_TEST_SOURCE_DIR +
          "/engine/index/keyformat_oracle.py').read())",
      in);
  std::vector<std::string> res;
  std::istringstream s(out);
  for (std::string l; std::getline(s, l);) res.push_back(l);
  return res;
}

// The line gives the kind, the index number and then each component's desc, parted by blanks. A
// native key of index 0 with the one component LONG 15 reads "5 0 5:0:15".
std::string lineOf(int kind, int index, const std::vector<CompPtr>& cs) {
  std::string l = std::to_string(kind) + " " + std::to_string(index);
  for (const auto& c : cs) l += " " + c->desc;
  return l;
}

// ---- random values ---------------------------------------------------------------------

struct Rng {
  // The seed is fixed and each test makes its own generator, so a value that fails comes up again
  // on the next run, whichever other tests are run with it.
  std::mt19937_64 g{20261213};
  uint64_t u() { return g(); }
  // Values spread over every length of the forms.
  int64_t spread64() { return static_cast<int64_t>(u()) >> (u() % 64); }
  // A right shift by 0 to 31 places spreads the values evenly over the bit lengths, where plain
  // random numbers would almost all be large. The sign survives the shift: the lowest value
  // shifted by 31 places is -1.
  int32_t spread32() { return static_cast<int32_t>(u()) >> (u() % 32); }
  // Gives 0 to n - 1. n must be above 0, as the remainder of a division by zero is undefined.
  int below(int n) { return static_cast<int>(u() % static_cast<uint64_t>(n)); }
  std::string bytes(int maxLen) {
    std::string s(static_cast<size_t>(below(maxLen + 1)), '\0');
    // Two bytes in three come from this list, so that the bytes 0x00, 0x01 and 0xFF, which a key
    // must escape, and their neighbours turn up often. Uniform bytes would rarely put two of them
    // side by side.
    static const uint8_t pick[] = {0x00, 0x01, 0x02, 0xFE, 0xFF, 'a', 'b', 0x7F, 0x80};
    for (auto& ch : s) ch = static_cast<char>(below(3) ? pick[below(9)] : static_cast<uint8_t>(u()));
    return s;
  }
  // About a third of the digits are forced to zero, on top of those drawn by chance. That makes
  // leading zeros, trailing zeros and runs of zeros common.
  std::string digits(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>('0' + (below(3) ? below(10) : 0));
    return s;
  }
};

// Builds one random value of the given type with the given flags. The value is drawn even when ind
// marks the component unknown or a filler, so the builder also has to ignore a real value beneath
// those flags.
CompPtr randomOf(Rng& r, int32_t type, uint32_t ind) {
  switch (type) {
    case REC_TINY: return integer(type, static_cast<int8_t>(r.u()), ind);
    case REC_SMALL: return integer(type, static_cast<int16_t>(r.spread32()), ind);
    case REC_BOOL: return integer(type, r.below(2) ? r.below(256) : 0, ind);
    case REC_LONG: return integer(type, r.spread32(), ind);
    case REC_ULONG: return integer(type, static_cast<uint32_t>(r.u() >> (r.u() % 32)), ind);
    case REC_LONG64: return integer(type, r.spread64(), ind);
    case REC_ULONG64: return integer(type, static_cast<int64_t>(r.u() >> (r.u() % 64)), ind);
    case REC_BIG: return integer(type, r.spread64(), ind);
    case REC_FLOAT: {
      float f = static_cast<float>(std::ldexp(static_cast<double>(r.spread32()), r.below(80) - 40));
      return flt(f, ind);
    }
    case REC_DOUBLE: {
      double d = std::ldexp(static_cast<double>(r.spread64()), r.below(600) - 300);
      return dbl(d, ind);
    }
    case REC_DATE: {
      // Gregorian dates from 1600 to 9999, where Python's calendar agrees.
      const int y = 1600 + r.below(8400), m = 1 + r.below(12), d = 1 + r.below(28);
      return date(y, m, d, ind);
    }
    case REC_TIME: return timeOfDay(r.below(86400000), ind);
    case REC_TIMESTAMP:
    case REC_TIMESTAMP_TZ:
      return stamp(type, r.spread32(), r.below(86400000), r.below(1440) - 720, ind);
    case REC_DECIMAL: {
      const int n = 1 + r.below(40);
      // The scale never passes the digit count or 30. That keeps every decimal drawn here within
      // the exponent range the form can hold, so a refusal in these tests is a real failure.
      const int scale = r.below(std::min(n, 30) + 1);
      return decimal(r.below(2), r.digits(n), scale, ind);
    }
    default: return text(r.bytes(12), ind, type);
  }
}

const int32_t kAllTypes[] = {REC_BYTES, REC_TINY, REC_SMALL, REC_BOOL, REC_LONG, REC_BIG,
                             REC_FLOAT, REC_DOUBLE, REC_DATE, REC_TIME, REC_TIMESTAMP,
                             REC_DECIMAL, REC_BYTES13, REC_BYTES14, REC_TIMESTAMP_TZ,
                             REC_ULONG, REC_LONG64, REC_ULONG64};

// ---- bytes against the Python encoder ----------------------------------------------------

TEST(KeyString, ExamplesOfTheFormat) {
  // The format's own worked examples, as a check on both encoders.
  struct Case {
    CompPtr c;
    const char* want;  // the component, terminator included
  };
  std::vector<Case> cases;
  // Small LONG values fit in one byte around 0x50: 15 is 5f and -1 is 4f, so their bytes already
  // sort as the numbers do. 16 no longer fits the low nibble and takes the longer form 60 10. The
  // closing 00 is the terminator.
  cases.push_back({integer(REC_LONG, 0), "5000"});
  cases.push_back({integer(REC_LONG, 15), "5f00"});
  cases.push_back({integer(REC_LONG, 16), "601000"});
  cases.push_back({integer(REC_LONG, -1), "4f00"});
  cases.push_back({integer(REC_LONG, -16), "4000"});
  cases.push_back({integer(REC_LONG, -17), "3fef00"});
  // Before escaping the form is 90 7f ff ff ff. Each ff is then written as ff 01, and the
  // terminator 00 follows. In the next case the zero bytes are written as 01 fe, so a 00 inside a
  // component can only be its end.
  cases.push_back({integer(REC_LONG, 2147483647), "907fff01ff01ff0100"});
  cases.push_back({integer(REC_LONG, -2147483648LL), "0f8001fe01fe01fe00"});
  cases.push_back({integer(REC_BIG, 0), "9000"});
  cases.push_back({integer(REC_BIG, 1), "9100"});
  cases.push_back({integer(REC_BIG, -1), "8f00"});
  cases.push_back({integer(REC_ULONG, 0), "1000"});
  cases.push_back({integer(REC_LONG64, -(int64_t{1} << 32)), "0f01fe01fe01fe01fe00"});
  // One less than the case before. The five-byte form ends at -(1 << 32), so this value needs a
  // header of 0e and five more bytes, and 0e keeps it sorted below 0f.
  cases.push_back({integer(REC_LONG64, -(int64_t{1} << 32) - 1), "0efeff01ff01ff01ff0100"});
  // The empty text has a code of its own, 01 f0. Without it only the terminator would be left, and
  // a lone 00 is the low filler. In descending order the inverted end byte takes that place,
  // written ff 01.
  cases.push_back({text(""), "01f000"});
  cases.push_back({text("", REC_DESCENDING), "ff0100"});
  cases.push_back({special(REC_UNKNOWN), "fffc00"});
  cases.push_back({special(KEY_UNKNOWN | REC_DESCENDING), "01fb00"});
  // The high filler differs from the ascending unknown value, ff fc, in its second byte alone,
  // which is enough to put it above.
  cases.push_back({special(REC_HIGH_FILLER), "ffff00"});
  cases.push_back({special(REC_LOW_FILLER), "00"});
  std::vector<std::string> lines;
  for (const auto& c : cases) {
    std::vector<CompPtr> one;
    auto copy = std::make_unique<Comp>();
    // A Comp cannot be copied, so a new one takes over v and desc. Its pointers still lead into
    // the entry of cases, which lives to the end of the test.
    copy->v = c.c->v;
    copy->desc = c.c->desc;
    one.push_back(std::move(copy));
    lines.push_back(lineOf(KEY_KIND_NATIVE, 0, one));
    const Bytes got = componentOf(*c.c);
    EXPECT_EQ(hex(got.data(), got.size()), c.want) << c.c->desc;
  }
  const auto py = pythonKeys(lines);
  ASSERT_EQ(py.size(), cases.size());
  // Python returns the whole native key string in hex. The first four digits are its two length
  // bytes, and what follows is the component to compare.
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(py[i].substr(4), cases[i].want) << lines[i];
}

TEST(KeyString, EveryTypeFormAndKindMatchesThePythonEncoder) {
  Rng r;
  std::vector<std::vector<CompPtr>> keys;
  std::vector<int> kinds;
  // Edge values: the one-byte-longer integer forms, decimals with trailing
  // zero digits, descending texts.
  auto one = [&](CompPtr c, int kind = KEY_KIND_ENTRY) {
    // Each edge value becomes a key of one component. keys and kinds grow together, since entry i
    // of one belongs to entry i of the other.
    std::vector<CompPtr> k;
    k.push_back(std::move(c));
    keys.push_back(std::move(k));
    kinds.push_back(kind);
  };
  const int64_t edges64[] = {0, 1, -1, 127, 128, -128, -129, 0x7EFF, 0x7F00, -0x7F00, -0x7F01,
                             (int64_t{1} << 31), -(int64_t{1} << 31) - 1,
                             (int64_t{1} << 32), -(int64_t{1} << 32), -(int64_t{1} << 32) - 1,
                             (int64_t{126} << 32), (int64_t{127} << 32), -(int64_t{127} << 32),
                             -(int64_t{127} << 32) - 1, -(int64_t{1} << 39),
                             (int64_t{1} << 52) - 1, (int64_t{1} << 52), (int64_t{127} << 48) - 1,
                             (int64_t{127} << 48), (int64_t{1} << 56), INT64_MAX, INT64_MIN,
                             INT64_MIN + 1, (int64_t{0x7F00} << 32), (int64_t{0x0F00} << 32),
                             (int64_t{0x1000} << 32), -(int64_t{0x10000000} << 32)};
  // Every edge value goes through five integer types in both directions. For the two 32-bit types
  // it is narrowed first, so that the value and its text agree; 1 << 32 becomes 0 there, and such
  // repeats do no harm.
  for (int64_t v : edges64)
    for (uint32_t d : {0u, static_cast<uint32_t>(REC_DESCENDING)}) {
      one(integer(REC_LONG64, v, d));
      one(integer(REC_BIG, v, d));
      one(integer(REC_ULONG64, v, d));
      one(integer(REC_LONG, static_cast<int32_t>(v), d));
      one(integer(REC_ULONG, static_cast<uint32_t>(v), d));
    }
  // Each digit string is tried as a whole number and with two digits after the point, so "1230" is
  // both 1230 and 12.30 and "5" is both 5 and 0.05. The all-zero string is also tried with the
  // negative sign.
  for (const char* digits : {"1230", "12300", "10500", "0000", "000120", "5", "50", "7000000"})
    for (int sign : {0, 1})
      for (uint32_t d : {0u, static_cast<uint32_t>(REC_DESCENDING)}) {
        one(decimal(sign, digits, 2, d));
        one(decimal(sign, digits, 0, d));
      }
  for (const char* s : {"", "ab", "abc", "\x01\xff"})
    one(text(s, REC_DESCENDING));
  // The length is given because the text begins with a zero byte. Built from the literal alone,
  // the string would end there and be empty.
  one(text(std::string("\0\x01\xff", 3), REC_DESCENDING));
  one(text(std::string("\0\x01\xff", 3), 0));
  // Ascending texts long enough to be copied eight bytes at a time, with a
  // byte that takes an escape (and the bytes next to those) at every place
  // of the first words.
  for (const char c : {'\0', '\x01', '\x02', '\xfe', '\xff'})
    for (size_t at = 0; at < 17; ++at) {
      // Seventeen bytes are two words of eight and one byte over, so the special byte visits every
      // place in both words and in the rest. The letter around it takes no escape.
      std::string s(17, 'm');
      s[at] = c;
      one(text(s, 0));
    }
  one(integer(REC_BOOL, 1, REC_DESCENDING));
  one(integer(REC_BOOL, 0, REC_DESCENDING));
  // Random keys of one to eight components of every type, each kind.
  for (int i = 0; i < 600; ++i) {
    std::vector<CompPtr> k;
    const int n = 1 + r.below(8);
    for (int j = 0; j < n; ++j) {
      const int32_t t = kAllTypes[r.below(static_cast<int>(std::size(kAllTypes)))];
      uint32_t ind = r.below(2) ? REC_DESCENDING : 0;
      // The three flags are drawn independently, so one component may be marked unknown and a
      // filler at once. The check of the unknown flag further down settles which of them must win.
      if (r.below(20) == 0) ind |= REC_UNKNOWN;
      if (r.below(40) == 0) ind |= REC_LOW_FILLER;
      if (r.below(40) == 0) ind |= REC_HIGH_FILLER;
      k.push_back(randomOf(r, t, ind));
    }
    keys.push_back(std::move(k));
    // The kinds take turns. Kind 1 has no name in these tests, and its strings are measured and
    // checked with the same ten-byte header as the entry kind.
    kinds.push_back(i % 3 == 0 ? KEY_KIND_SHORT : i % 3 == 1 ? KEY_KIND_NATIVE : 1);
  }
  // An empty component list is a valid key and must come out as a bare header.
  keys.emplace_back();  // no components at all
  kinds.push_back(KEY_KIND_ENTRY);
  std::vector<std::string> lines;
  for (size_t i = 0; i < keys.size(); ++i)
    lines.push_back(lineOf(kinds[i], static_cast<int>(i % 4000), keys[i]));
  // All the lines are sent in one call after every key is known, so Python is started once and not
  // once for each key. The loop below builds with the same index, i % 4000, that each line was
  // given.
  const auto py = pythonKeys(lines);
  ASSERT_EQ(py.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    const Built b = build(kinds[i], keys[i], static_cast<int>(i % 4000));
    ASSERT_EQ(b.rc, 0) << lines[i];
    EXPECT_EQ(hex(b.bytes.data(), b.bytes.size()), py[i]) << lines[i];
    const int comps = static_cast<int>(b.bytes.size()) -
                      (kinds[i] == KEY_KIND_SHORT ? 6 : kinds[i] == KEY_KIND_NATIVE ? 2 : 10);
    // comps counts the component bytes alone, and the reported length adds a part of the header
    // that differs by kind. For LONG 5, with two component bytes, it is 4 for the short kind, 2
    // for the native kind and 6 for the others.
    const int want = kinds[i] == KEY_KIND_SHORT ? comps + 2 : kinds[i] == KEY_KIND_NATIVE ? comps : comps + 4;
    EXPECT_EQ(b.length, want) << lines[i];
    // The builder must set its unknown flag if at least one component is unknown under either of
    // the two indicator bits. A component that is also a filler does not count, because the filler
    // is what gets written.
    bool unknown = false;
    for (const auto& c : keys[i])
      unknown |= (c->v.indicator & (REC_UNKNOWN | KEY_UNKNOWN)) &&
                 !(c->v.indicator & (REC_LOW_FILLER | REC_HIGH_FILLER));
    EXPECT_EQ(b.unknown, unknown ? 1 : 0) << lines[i];
  }
}

// ---- order ------------------------------------------------------------------------------

// The row layer's comparison of two values of one type (-1, 0, 1); false
// when the row layer has no comparer for the type.
bool rowOrder(const Comp& a, const Comp& b, int* res) {
  // Each value is put into a row of its own with a single field, and the two rows are then
  // compared on that field. The buffers are larger than any text these tests compare.
  uint8_t l[4200], rr[4200];
  uint32_t ll = recFormat(l, sizeof l, 1), rl = recFormat(rr, sizeof rr, 1);
  auto put = [](uint8_t* row, uint32_t* len, const Comp& c) {
    // Both unknown bits become the one the row layer is given, and the descending bit is dropped.
    // The result is therefore plain ascending order, which the caller negates for descending keys.
    const uint32_t ind = (c.v.indicator & (REC_UNKNOWN | KEY_UNKNOWN)) ? REC_UNKNOWN : 0;
    const auto& v = c.v.value;
    switch (c.v.type) {
      case REC_TINY: return recPutTINY(row, 4200, len, 1, 0, v.tinyValue, ind);
      case REC_SMALL: return recPutSMALL(row, 4200, len, 1, 0, v.shortValue, ind);
      case REC_BOOL: return recPutBOOL(row, 4200, len, 1, 0, v.byteValue != 0, ind);
      case REC_LONG: return recPutLONG(row, 4200, len, 1, 0, v.longValue, ind);
      case REC_LONG64: return recPutLONG64(row, 4200, len, 1, 0, v.long64Value, ind);
      case REC_FLOAT: return recPutFLOAT(row, 4200, len, 1, 0, v.floatValue, ind);
      case REC_DOUBLE: return recPutDOUBLE(row, 4200, len, 1, 0, v.doubleValue, ind);
      case REC_DATE: return recPutDATE(row, 4200, len, 1, 0, v.date, ind);
      case REC_TIME: return recPutTIME(row, 4200, len, 1, 0, v.time, ind);
      case REC_TIMESTAMP: return recPutTimeStamp(row, 4200, len, 1, 0, v.timestamp, ind);
      case REC_TIMESTAMP_TZ: return recPutTimeStampTZ(row, 4200, len, 1, 0, v.stamp, ind);
      case REC_DECIMAL: return recPutDECIMAL(row, 4200, len, 1, 0, v.decimal, ind);
      default: return recPutBYTES(row, 4200, len, 1, 0, v.text, ind);
    }
  };
  EXPECT_EQ(put(l, &ll, a), REC_OK) << a.desc;
  EXPECT_EQ(put(rr, &rl, b), REC_OK) << b.desc;
  switch (a.v.type) {
    case REC_TINY: return recCmpTINY(l, rr, 1, 0, res) == REC_OK;
    case REC_SMALL: return recCmpSMALL(l, rr, 1, 0, res) == REC_OK;
    case REC_BOOL: return recCmpBOOL(l, rr, 1, 0, res) == REC_OK;
    case REC_LONG: return recCmpLONG(l, rr, 1, 0, res) == REC_OK;
    case REC_LONG64: return recCmpLONG64(l, rr, 1, 0, res) == REC_OK;
    case REC_FLOAT: return recCmpFLOAT(l, rr, 1, 0, res) == REC_OK;
    case REC_DOUBLE: return recCmpDOUBLE(l, rr, 1, 0, res) == REC_OK;
    case REC_DATE: return recCmpDATE(l, rr, 1, 0, res) == REC_OK;
    case REC_TIME: return recCmpTIME(l, rr, 1, 0, res) == REC_OK;
    case REC_TIMESTAMP: return recCmpTimeStamp(l, rr, 1, 0, res) == REC_OK;
    case REC_TIMESTAMP_TZ: return recCmpTimeStampTZ(l, rr, 1, 0, res) == REC_OK;
    case REC_DECIMAL: return recCmpDECIMAL(l, rr, 1, 0, nullptr, nullptr, res) == REC_OK;
    default: {
      // Bytewise with a pad byte: only pairs whose longer rest is not all
      // pad compare as plain bytes do.
      const auto& x = a.text;
      const auto& y = b.text;
      const auto& longer = x.size() > y.size() ? x : y;
      const size_t shared = std::min(x.size(), y.size());
      // Skips pairs such as "a" against "a" with two 0x20 bytes added, where padding hides a
      // difference the key does show. For equal texts the rest is empty and all_of answers true,
      // so the test of the sizes is what keeps them from being skipped.
      if (std::equal(x.begin(), x.begin() + static_cast<long>(shared), y.begin()) &&
          std::all_of(longer.begin() + static_cast<long>(shared), longer.end(),
                      [](uint8_t c) { return c == 0x20; }) &&
          x.size() != y.size())
        return false;
      return recCmpBYTES(l, rr, 1, 0, nullptr, nullptr, 0x20, res) == REC_OK;
    }
  }
}

// Native order of the types without a row comparer, unknown above all.
int nativeOrder(const Comp& a, const Comp& b) {
  const bool ua = a.v.indicator & (REC_UNKNOWN | KEY_UNKNOWN);
  const bool ub = b.v.indicator & (REC_UNKNOWN | KEY_UNKNOWN);
  // Two unknowns are equal whichever bit marks each, and a single unknown is the larger side.
  if (ua || ub) return ua == ub ? 0 : ua ? 1 : -1;
  auto cmp = [](auto x, auto y) { return x < y ? -1 : x > y ? 1 : 0; };
  switch (a.v.type) {
    case REC_ULONG: return cmp(a.v.value.ulongValue, b.v.value.ulongValue);
    case REC_ULONG64: return cmp(a.v.value.ulong64Value, b.v.value.ulong64Value);
    default: {  // BIG
      auto big = [](const Comp& c) {
        // The low half must pass through uint32_t first. A negative low would otherwise be
        // sign-extended over the high half: low -1 with high 0 has to give 0x00000000FFFFFFFF and
        // not -1.
        return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(c.v.value.big.high)) << 32) |
                                    static_cast<uint32_t>(c.v.value.big.low));
      };
      return cmp(big(a), big(b));
    }
  }
}

// A text and its extension by a 0x00 byte: the descending end byte is the
// inverted 0x00 itself, so such a pair sorts as a prefix does (README.md,
// known limits); the order check leaves these pairs out.
bool zeroExtension(const Comp& a, const Comp& b) {
  if (a.v.type != REC_BYTES && a.v.type != REC_BYTES13 && a.v.type != REC_BYTES14) return false;
  const Bytes& s = a.text.size() < b.text.size() ? a.text : b.text;
  const Bytes& l = a.text.size() < b.text.size() ? b.text : a.text;
  // Take "a" and "a" followed by 0x00, both descending. The first becomes 9e and the end byte ff,
  // the second 9e, ff and the end byte ff. The shorter is a prefix of the longer and sorts first,
  // although descending order would want it last.
  return s.size() < l.size() && std::equal(s.begin(), s.end(), l.begin()) && l[s.size()] == 0x00;
}

TEST(KeyString, BytewiseOrderIsValueOrderForEveryTypeBothDirections) {
  Rng r;
  std::vector<std::string> decimalPairs;
  std::vector<int> decimalKeyOrder;
  for (int32_t type : kAllTypes) {
    for (uint32_t dir : {0u, static_cast<uint32_t>(REC_DESCENDING)}) {
      int checked = 0;
      for (int i = 0; i < 400; ++i) {
        // A few unknowns, and near-equal pairs (one value reused).
        CompPtr a = randomOf(r, type, dir | (r.below(25) == 0 ? REC_UNKNOWN : 0));
        // One time in eight b is left null and becomes a twin of a, so equality is tested too.
        // Unknown values of a and b are marked with different bits, which also checks that the two
        // marks sort alike.
        CompPtr b = r.below(8) == 0 ? nullptr : randomOf(r, type, dir | (r.below(25) == 0 ? KEY_UNKNOWN : 0));
        if (!b) {
          b = std::make_unique<Comp>();
          b->v = a->v;  // the value pointers still point into a, which outlives b's use
          // The text vector is copied as well, because zeroExtension() and the padding test in
          // rowOrder() read it directly and not through v. A decimal's digits are read through v's
          // pointer, so they need no copy.
          b->text = a->text;
          b->desc = a->desc;
        }
        if (dir && zeroExtension(*a, *b)) continue;
        int want = 0;
        if (type == REC_ULONG || type == REC_ULONG64 || type == REC_BIG) {
          want = nativeOrder(*a, *b);
        } else if (!rowOrder(*a, *b, &want)) {
          continue;
        }
        // Descending reverses value order; the unknown value counts as the
        // largest in both directions, so it sorts first among descending keys.
        if (dir) want = -want;
        const int got = byteOrder(componentOf(*a), componentOf(*b));
        EXPECT_EQ(got, want) << a->desc << " vs " << b->desc;
        ++checked;
        // Unknown values are left out since decimalText() would print the digits beneath the flag.
        // Descending results are turned round again, so Python can judge both directions by plain
        // numeric order.
        if (type == REC_DECIMAL && !((a->v.indicator | b->v.indicator) & (REC_UNKNOWN | KEY_UNKNOWN))) {
          decimalPairs.push_back(decimalText(*a) + " " + decimalText(*b));
          decimalKeyOrder.push_back(dir ? -got : got);
        }
      }
      // Pairs may be skipped above, so this floor makes sure that most of the 400 rounds really
      // compared something for every type and direction.
      EXPECT_GT(checked, 300) << "type " << type;
    }
  }
  // Python's decimal agrees with the decimal keys.
  std::string in;
  for (const auto& p : decimalPairs) in += p + "\n";
  const std::string out = daktest::python(
      std::string("import sys; sys.argv = ['oracle', '--cmp-decimal']; exec(open('") +
          DAK_TEST_SOURCE_DIR + "/engine/index/keyformat_oracle.py').read())",
      in);
  std::istringstream s(out);
  size_t i = 0;
  for (int v; s >> v; ++i) {
    ASSERT_LT(i, decimalPairs.size());
    EXPECT_EQ(decimalKeyOrder[i], v) << decimalPairs[i];
  }
  // Catches output that stops early. The loop alone would then end without a failure, having
  // checked just the first pairs.
  EXPECT_EQ(i, decimalPairs.size());
}

TEST(KeyString, UnknownAboveEveryValueBelowTheHighFillerBothDirections) {
  Rng r;
  for (uint32_t dir : {0u, static_cast<uint32_t>(REC_DESCENDING)}) {
    const Bytes unknown = componentOf(*special(REC_UNKNOWN | dir));
    const Bytes unknown40 = componentOf(*special(KEY_UNKNOWN | dir));
    const Bytes high = componentOf(*special(REC_HIGH_FILLER | dir));
    // The two unknown bits must lead to identical bytes, so that it makes no difference to a
    // search which of them the caller set.
    EXPECT_EQ(unknown, unknown40);
    // Holds in both directions: the ascending unknown is ff fc, the descending one 01 fb, and the
    // high filler lies above either of them.
    EXPECT_EQ(byteOrder(unknown, high), -1);
    for (int32_t type : kAllTypes)
      for (int i = 0; i < 60; ++i) {
        CompPtr c = randomOf(r, type, dir);
        const Bytes v = componentOf(*c);
        // Ascending: unknown after every value; descending: before every
        // value, which is larger-than in that direction.
        EXPECT_EQ(byteOrder(v, unknown), dir ? 1 : -1) << c->desc;
        EXPECT_EQ(byteOrder(v, high), -1) << c->desc;
      }
  }
}

TEST(KeyString, ATextAndItsExtensionsBothDirections) {
  Rng r;
  for (int i = 0; i < 300; ++i) {
    const std::string base = r.bytes(10);
    // Extensions that begin with 0x00 are the known limit (zeroExtension).
    const std::string ext = base + std::string(1, static_cast<char>(1 + r.below(255))) + r.bytes(6);
    // Ascending, a text sorts before its own extension, because the terminator 00 is lower than
    // whatever follows in the longer one. Descending, the inverted end byte ff takes over that
    // part and turns the order round.
    EXPECT_EQ(byteOrder(componentOf(*text(base)), componentOf(*text(ext))), -1);
    EXPECT_EQ(byteOrder(componentOf(*text(base, REC_DESCENDING)),
                        componentOf(*text(ext, REC_DESCENDING))),
              1);
  }
  // And as the first of two components: the second never outweighs it.
  std::vector<CompPtr> ab, abc;
  ab.push_back(text("ab", REC_DESCENDING));
  ab.push_back(integer(REC_LONG, 1000));
  abc.push_back(text("abc", REC_DESCENDING));
  abc.push_back(integer(REC_LONG, -1000));
  const Built x = build(KEY_KIND_SHORT, ab), y = build(KEY_KIND_SHORT, abc);
  // The comparison answers 3 when the first key sorts lower, 2 when it sorts higher and 0 when
  // both are equal. Here "abc" comes before "ab", as the first component is descending.
  EXPECT_EQ(keyCompare(y.bytes.data(), x.bytes.data()), 3);
  EXPECT_EQ(keyCompareKeys(x.bytes.data(), y.bytes.data(), KEY_KIND_SHORT), 2);
}

// ---- decoding ----------------------------------------------------------------------------

// A fresh target of c's type and direction, with room for its value.
CompPtr targetFor(const Comp& c) {
  // Of the source's flags only the direction is carried over. Decoding needs it to undo the
  // inversion, while an unknown mark has to come from the key's bytes and would prove nothing if
  // it were set beforehand.
  auto t = mk(c.v.type, c.v.indicator & REC_DESCENDING);
  if (c.v.type == REC_DECIMAL) {
    t->v.value.decimal.pdigits = t->digits;
  } else if (c.v.type == REC_DATE) {
    t->v.value.date.cal = 'g';
  } else {
    // The random texts have at most 12 bytes, so with this much room a truncation flag after
    // decoding is a real failure.
    t->text.assign(4096, 0);
    t->v.value.text.pbytes = t->text.data();
    t->v.value.text.size = 4096;
  }
  return t;
}

// Value equality as the type defines it (decimals by value).
bool sameValue(const Comp& a, const Comp& b) {
  const auto &x = a.v.value, &y = b.v.value;
  switch (a.v.type) {
    case REC_TINY: return x.tinyValue == y.tinyValue;
    case REC_SMALL: return x.shortValue == y.shortValue;
    case REC_BOOL: return (x.byteValue != 0) == (y.byteValue != 0);
    case REC_LONG: return x.longValue == y.longValue;
    case REC_ULONG: return x.ulongValue == y.ulongValue;
    case REC_LONG64: return x.long64Value == y.long64Value;
    case REC_ULONG64: return x.ulong64Value == y.ulong64Value;
    case REC_BIG: return x.big.low == y.big.low && x.big.high == y.big.high;
    // The bit patterns are compared, so -0.0 coming back as 0.0 counts as a loss, which == would
    // not notice.
    case REC_FLOAT: return std::memcmp(&x.floatValue, &y.floatValue, 4) == 0;
    case REC_DOUBLE: return std::memcmp(&x.doubleValue, &y.doubleValue, 8) == 0;
    case REC_DATE:
      return x.date.year == y.date.year && x.date.month == y.date.month && x.date.day == y.date.day;
    case REC_TIME:
      return x.time.hour == y.time.hour && x.time.minute == y.time.minute &&
             x.time.second == y.time.second && x.time.msec == y.time.msec;
    case REC_TIMESTAMP:
    // The offset is not compared, since the key does not carry it; stamp() leaves it out of the
    // text for Python for the same reason.
    case REC_TIMESTAMP_TZ: return x.stamp.day == y.stamp.day && x.stamp.time == y.stamp.time;
    case REC_DECIMAL: {
      // Decimals are compared through the row layer, by value and not digit by digit, so that
      // 12.30 and 12.3 count as the same.
      uint8_t l[300], r[300];
      uint32_t ll = recFormat(l, sizeof l, 1), rl = recFormat(r, sizeof r, 1);
      EXPECT_EQ(recPutDECIMAL(l, sizeof l, &ll, 1, 0, x.decimal, 0), REC_OK);
      EXPECT_EQ(recPutDECIMAL(r, sizeof r, &rl, 1, 0, y.decimal, 0), REC_OK);
      // 9 is none of the comparer's answers, so a call that reported success without storing a
      // result would show up as unequal.
      int res = 9;
      EXPECT_EQ(recCmpDECIMAL(l, r, 1, 0, nullptr, nullptr, &res), REC_OK);
      // Besides being equal, the decoded decimal must be well formed, with no more digits after
      // the point than it has digits.
      return res == 0 && y.decimal.scale <= y.decimal.digits;
    }
    default:
      return x.text.length == y.text.length &&
             (x.text.length == 0 || std::memcmp(x.text.pbytes, y.text.pbytes, x.text.length) == 0);
  }
}

TEST(KeyString, EncodeThenGetComponentsForEveryType) {
  Rng r;
  for (int round = 0; round < 300; ++round) {
    std::vector<CompPtr> in;
    const int n = 1 + r.below(8);
    for (int j = 0; j < n; ++j) {
      const int32_t t = kAllTypes[r.below(static_cast<int>(std::size(kAllTypes)))];
      in.push_back(randomOf(r, t, (r.below(2) ? REC_DESCENDING : 0) | (r.below(15) == 0 ? REC_UNKNOWN : 0)));
    }
    dsmKey key{};
    key.index = 12;
    // keyBuild() is given no count of its own. It takes the number of components from the
    // structure, as it does the index, so both must be set before the call.
    key.count = static_cast<int16_t>(n);
    auto p = ptrs(in);
    ASSERT_EQ(keyBuild(KEY_KIND_ENTRY, nullptr, p.data(), -1, &key), 0);
    std::vector<CompPtr> out;
    std::vector<recFieldValue*> outp;
    for (const auto& c : in) {
      out.push_back(targetFor(*c));
      out.back()->v.indicator |= KEY_NOTCONVERTIBLE | REC_TRUNCATED;  // cleared by decoding
      outp.push_back(&out.back()->v);
    }
    ASSERT_EQ(keyGetComponents(&key, outp.data()), 0) << lineOf(2, 12, in);
    for (int j = 0; j < n; ++j) {
      SCOPED_TRACE(in[j]->desc);
      if (in[j]->v.indicator & REC_UNKNOWN) {
        // KEY_UNKNOWN_DECODED may hold several bits, so the test asks for all of them and not just
        // for a nonzero result. The value of an unknown component means nothing and is not
        // compared.
        EXPECT_EQ(out[j]->v.indicator & KEY_UNKNOWN_DECODED, KEY_UNKNOWN_DECODED);
        continue;
      }
      // The whole indicator is compared and not single bits, so a stale flag that decoding failed
      // to clear is caught here.
      EXPECT_EQ(out[j]->v.indicator, in[j]->v.indicator & REC_DESCENDING);
      EXPECT_TRUE(sameValue(*in[j], *out[j]));
    }
    // A null target skips its component and the rest still decode.
    if (n > 1) {
      outp[0] = nullptr;
      EXPECT_EQ(keyGetComponents(&key, outp.data()), 0);
    }
  }
}

TEST(KeyString, DecodingFlagsWhatItCannotGiveBack) {
  // A short buffer truncates; a date past the calendar flags 0x02; a
  // high filler and a type without a form flag 0x01.
  std::vector<CompPtr> in;
  in.push_back(text("abcdef", REC_DESCENDING));
  in.push_back(integer(REC_LONG, 1 << 30));
  in.push_back(special(REC_HIGH_FILLER));
  in.push_back(integer(REC_LONG, 70000));
  dsmKey key{};
  key.count = 4;
  auto p = ptrs(in);
  ASSERT_EQ(keyBuild(KEY_KIND_ENTRY, nullptr, p.data(), -1, &key), 0);
  // Three bytes for a six-byte text, so that decoding has to cut it.
  uint8_t small[3];
  recFieldValue t0{REC_BYTES, REC_DESCENDING, {}};
  t0.value.text = recBytes{small, 3, 0};
  recFieldValue t1{REC_DATE, 0, {}};
  recFieldValue t2{REC_LONG, 0, {}};
  recFieldValue t3{REC_SMALL, 0, {}};
  recFieldValue* outs[] = {&t0, &t1, &t2, &t3};
  // One component that cannot be given back makes the whole call answer KEY_REFUSED, but the walk
  // goes on. Each target carries its own flag, as the checks below show, so a caller must look at
  // the flags to learn which ones failed.
  EXPECT_EQ(keyGetComponents(&key, outs), KEY_REFUSED);
  EXPECT_EQ(t0.indicator, REC_DESCENDING | REC_TRUNCATED);
  // The part that fits is still delivered, with the descending inversion undone.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(small), 3), "abc");
  EXPECT_EQ(t1.indicator, KEY_DATERANGE);
  EXPECT_EQ(t2.indicator, KEY_NOTCONVERTIBLE);
  EXPECT_EQ(t3.indicator, KEY_NOTCONVERTIBLE);  // 70000 is no SMALL
  recFieldValue bad{20, 0, {}};
  recFieldValue* one[] = {&bad};
  // The count says how many targets are read. It drops from 4 to 1 because the array now holds
  // just one pointer.
  key.count = 1;
  EXPECT_EQ(keyGetComponents(&key, one), KEY_REFUSED);
  EXPECT_EQ(bad.indicator, KEY_NOTCONVERTIBLE);
  EXPECT_EQ(keyGetComponents(nullptr, one), KEY_BADARG);
  key.keyLength = -1;
  EXPECT_EQ(keyGetComponents(&key, one), KEY_BADARG);
}

// The external form of component c as the builder writes it, back from
// its Cx bytes (inversion undone).
Bytes externalOf(const recFieldValue& c) {
  // Builds a native key of the one component, steps over its two length bytes and decodes the rest
  // with the direction taken from c. A refusal in either step gives an empty result, which equals
  // no input the callers try, as those have at least one byte.
  std::vector<CompPtr> one;
  auto copy = std::make_unique<Comp>();
  copy->v = c;
  one.push_back(std::move(copy));
  const Built b = build(KEY_KIND_NATIVE, one);
  if (b.rc != 0) return {};
  uint8_t ex[512];
  int encoded = 0;
  uint32_t flags = c.indicator & REC_DESCENDING;
  const int n = keyComponentCxToEx(b.bytes.data() + 2, b.bytes.data() + b.bytes.size(), &encoded, ex,
                                   static_cast<int>(sizeof ex), &flags);
  return n < 0 ? Bytes{} : Bytes(ex, ex + n);
}

// A getter answers a value only for the very bytes the builder writes for
// it: any other form (a longer one, a nibble the builder never sets, a
// digit pair past the last) is damage, and answering its value would put
// a value where its bytes do not sort (0x60 0x05 read as LONG 5 sorts
// above 6). Every 1- and 2-byte string, and random longer ones.
TEST(KeyString, GettersAnswerOnlyTheFormsTheBuilderWrites) {
  Rng r;
  std::vector<Bytes> inputs;
  for (int x = 0; x < 256; ++x) inputs.push_back({static_cast<uint8_t>(x)});
  for (int x = 0; x < 65536; ++x) inputs.push_back({static_cast<uint8_t>(x >> 8), static_cast<uint8_t>(x)});
  for (int i = 0; i < 100000; ++i) {
    Bytes b(static_cast<size_t>(3 + r.below(8)));
    // A quarter of the bytes are forced to 0x00 or 0xFF. Those are the sign-extension bytes, so
    // needlessly long forms of small numbers, which a getter must refuse, come up often.
    for (auto& c : b) c = static_cast<uint8_t>(r.below(4) ? r.u() : (r.below(2) ? 0x00 : 0xFF));
    inputs.push_back(b);
  }
  int accepted[5] = {};
  for (const Bytes& in : inputs) {
    const uint8_t* ex = in.data();
    const int n = static_cast<int>(in.size());
    recFieldValue c{};
    const std::string what = hex(ex, in.size());
    // Each input is offered to all five getters, because the bytes do not say their type: 0x90
    // alone is BIG 0, while for LONG it opens a five-byte form. A value that is accepted is built
    // again and must give back the very same bytes.
    if (keyGetLong64(ex, n, &c.value.long64Value) == 0) {
      ++accepted[0];
      c.type = REC_LONG64;
      ASSERT_EQ(externalOf(c), in) << "LONG64 " << what;
    }
    if (keyGetLong(ex, n, &c.value.longValue) == 0) {
      ++accepted[1];
      c.type = REC_LONG;
      ASSERT_EQ(externalOf(c), in) << "LONG " << what;
    }
    if (keyGetUlong64(ex, n, &c.value.ulong64Value) == 0) {
      ++accepted[2];
      c.type = REC_ULONG64;
      ASSERT_EQ(externalOf(c), in) << "ULONG64 " << what;
    }
    if (keyGetUlong(ex, n, &c.value.ulongValue) == 0) {
      ++accepted[3];
      c.type = REC_ULONG;
      ASSERT_EQ(externalOf(c), in) << "ULONG " << what;
    }
    int64_t big = 0;
    if (keyGetBig(ex, n, &big) == 0) {
      ++accepted[4];
      c.type = REC_BIG;
      c.value.big.low = static_cast<int32_t>(big);
      c.value.big.high = static_cast<int32_t>(big >> 32);
      ASSERT_EQ(externalOf(c), in) << "BIG " << what;
    }
  }
  // Without this floor, getters that refused everything would pass the loop above.
  for (int a : accepted) EXPECT_GT(a, 1000);
  // Decimals: random digit bytes after an exponent byte, either sign,
  // with or without the end byte. A form is the ascending one, or for a
  // non-negative value the descending one's with its end byte.
  int decimals = 0;
  for (int i = 0; i < 100000; ++i) {
    Bytes b(static_cast<size_t>(1 + r.below(6)));
    const bool negative = r.below(2);
    // The top bit marks a value that is not negative, and the rest keeps the exponent near the
    // middle of its range, so that a fair share of the strings are acceptable. Negative ones are
    // made below by inverting every byte, the end byte included.
    b[0] = static_cast<uint8_t>(0x80 | (20 + r.below(30)));
    // High nibbles run from 1 to 10 and so do most low ones. In about one byte of sixteen the low
    // nibble is 0, which lets odd digit counts occur, both at the end, where they may belong, and
    // in the middle, where they do not.
    for (size_t j = 1; j < b.size(); ++j)
      b[j] = static_cast<uint8_t>((1 + r.below(10)) << 4 | (r.below(8) ? 1 + r.below(10) : r.below(2)));
    if (r.below(3) == 0) b.push_back(0x00);
    if (negative)
      for (auto& x : b) x = static_cast<uint8_t>(~x);
    uint8_t digits[REC_DECIMAL_MAX_DIGITS];
    recFieldValue c{};
    c.type = REC_DECIMAL;
    c.value.decimal.pdigits = digits;
    // A refusal is a proper answer for random bytes. What is tested is that each accepted string
    // is one the builder would have written.
    if (keyGetDecimal(b.data(), static_cast<int>(b.size()), &c.value.decimal) != 0) continue;
    ++decimals;
    const Bytes asc = externalOf(c);
    c.indicator = REC_DESCENDING;
    const Bytes desc = externalOf(c);
    EXPECT_TRUE(b == asc || (!negative && b == desc)) << "DECIMAL " << hex(b.data(), b.size());
  }
  EXPECT_GT(decimals, 3000);
}

// A decimal keeps at most 127 digits after the point (the row's scale byte
// has seven bits for it); a key built from more could not be read back, and
// with enough digits before the point its exponent still fits the form.
TEST(KeyString, ADecimalAppendsOnlyScalesTheGetterGivesBack) {
  struct Case {
    int digits;
    int scale;
    bool taken;
  };
  const Case cases[] = {{200, 127, true}, {200, 128, false}, {200, 150, false},
                        {255, 200, false}, {255, 255, false}, {127, 127, true}, {1, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.digits) + "/" + std::to_string(c.scale));
    uint8_t digits[REC_DECIMAL_MAX_DIGITS];
    // The digits run 1 to 9 and round again, with no zero among them. There is nothing a form
    // could drop at either end, so the digit count and scale must come back exactly as they went
    // in.
    for (int i = 0; i < c.digits; ++i) digits[i] = static_cast<uint8_t>(1 + i % 9);
    for (const bool descending : {false, true}) {
      const recDecimal d{1, static_cast<uint8_t>(c.digits), static_cast<uint8_t>(c.scale), digits};
      uint8_t buf[kKeyBufferRoom];
      const int n = keyAppendDecimal(buf, 0, static_cast<int>(sizeof buf), d, descending);
      if (!c.taken) {
        EXPECT_EQ(n, KEY_REFUSED);
        continue;
      }
      ASSERT_GT(n, 0);
      recFieldValue v{};
      v.type = REC_DECIMAL;
      v.value.decimal = d;
      // The value is read back by way of externalOf(), which builds it ascending in both rounds;
      // the direction under test bears on keyAppendDecimal() above.
      const Bytes ex = externalOf(v);
      ASSERT_FALSE(ex.empty());
      uint8_t back[REC_DECIMAL_MAX_DIGITS];
      recDecimal got{0, 0, 0, back};
      ASSERT_EQ(keyGetDecimal(ex.data(), static_cast<int>(ex.size()), &got), 0);
      EXPECT_EQ(got.scale, c.scale);
      EXPECT_EQ(got.digits, c.digits);
      EXPECT_EQ(0, std::memcmp(back, digits, size_t(c.digits)));
    }
  }
}

// -0.0 has its sign bit set, so its form is every byte inverted: a key of
// its own just below 0.0's. Keys on disk hold that form; folding the two
// would build another key for a value whose entries already hold this one.
TEST(KeyString, MinusZeroKeepsItsOwnFormJustBelowZero) {
  auto form = [](double d) {
    recFieldValue v{};
    v.type = REC_DOUBLE;
    v.value.doubleValue = d;
    return externalOf(v);
  };
  const Bytes minus = form(-0.0), plus = form(0.0);
  EXPECT_EQ(minus, Bytes({0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(plus, Bytes({0x80, 0, 0, 0, 0, 0, 0, 0}));
  const double tiny = std::numeric_limits<double>::denorm_min();
  // The smallest denormals are the nearest neighbours of zero on each side, so these three
  // comparisons leave no gap: -tiny, -0.0, 0.0 and tiny have to follow one another.
  EXPECT_LT(form(-tiny), minus);
  EXPECT_LT(minus, plus);
  EXPECT_LT(plus, form(tiny));
  // Starts at 1 so that a getter which stored nothing would fail. The sign is tested on its own
  // below because -0.0 == 0.0 is true.
  double back = 1;
  ASSERT_EQ(keyGetDouble(minus.data(), static_cast<int>(minus.size()), &back), 0);
  EXPECT_TRUE(back == 0.0 && std::signbit(back));
}

TEST(KeyString, OneByteValuesFbAndFcStayValues) {
  // Only the two-byte forms are the unknown value.
  for (uint8_t b : {0xFB, 0xFC}) {
    std::vector<CompPtr> in;
    in.push_back(text(std::string(1, static_cast<char>(b))));
    dsmKey key{};
    key.count = 1;
    auto p = ptrs(in);
    ASSERT_EQ(keyBuild(KEY_KIND_ENTRY, nullptr, p.data(), -1, &key), 0);
    // A text of the one byte fb is written as fb 00, while the unknown forms are 01 fb 00 and ff
    // fc 00. The byte alone must therefore not raise the unknown flag.
    EXPECT_EQ(key.unknown, 0);
    uint8_t got[4] = {};
    recFieldValue t{REC_BYTES, 0, {}};
    t.value.text = recBytes{got, 4, 0};
    recFieldValue* outs[] = {&t};
    EXPECT_EQ(keyGetComponents(&key, outs), 0);
    EXPECT_EQ(t.indicator, 0u);
    EXPECT_EQ(t.value.text.length, 1u);
    EXPECT_EQ(got[0], b);
  }
}

// ---- limits and refusals -----------------------------------------------------------------

TEST(KeyString, LongestTextAcceptedOneMoreRefused) {
  for (uint32_t dir : {0u, static_cast<uint32_t>(REC_DESCENDING)}) {
    std::vector<CompPtr> ok, over;
    // Every 0xff is escaped to two bytes, and when inverted to 0x00 it is again, so this is the
    // text that grows most in both directions. The text that is too long uses a letter without an
    // escape, which shows that the limit counts the bytes of the text and not those of the key.
    ok.push_back(text(std::string(kKeyMaxText, '\xff'), dir));
    over.push_back(text(std::string(kKeyMaxText + 1, 'a'), dir));
    dsmKey key{};
    key.count = 1;
    auto p = ptrs(ok);
    ASSERT_EQ(keyBuild(KEY_KIND_ENTRY, nullptr, p.data(), -1, &key), 0);
    std::vector<uint8_t> back(4096);
    recFieldValue t{REC_BYTES, dir, {}};
    t.value.text = recBytes{back.data(), 4096, 0};
    recFieldValue* outs[] = {&t};
    ASSERT_EQ(keyGetComponents(&key, outs), 0);
    EXPECT_EQ(t.value.text.length, static_cast<uint32_t>(kKeyMaxText));
    auto q = ptrs(over);
    EXPECT_EQ(keyBuild(KEY_KIND_ENTRY, nullptr, q.data(), -1, &key), KEY_ROOM);
    EXPECT_EQ(build(KEY_KIND_NATIVE, over).rc, KEY_ROOM);
  }
}

TEST(KeyString, RoomHeaderAndArgumentRefusals) {
  std::vector<CompPtr> c;
  c.push_back(integer(REC_LONG, 5));  // the component 0x55 0x00
  // Kind 2 needs 16 bytes of header room, kind 3 six, kind 5 two.
  struct {
    int kind, fits, fails;
  } rooms[] = {{KEY_KIND_ENTRY, 18, 17}, {KEY_KIND_SHORT, 8, 7}, {KEY_KIND_NATIVE, 4, 3}};
  // The component takes two bytes, so each fitting room is the header's need plus 2: 16 + 2, 6 + 2
  // and 2 + 2. One byte less must be refused. The entry kind asks for more room than the 12 bytes
  // its string really takes.
  for (const auto& rm : rooms) {
    EXPECT_EQ(build(rm.kind, c, 1, rm.fits).rc, 0) << rm.kind;
    EXPECT_EQ(build(rm.kind, c, 1, rm.fails).rc, KEY_ROOM) << rm.kind;
  }
  uint8_t buf[64], unk;
  int16_t len;
  auto p = ptrs(c);
  // In turn: a negative count, no component array, no buffer and a null component inside the
  // array. Each is to be reported as a bad argument and none may be read through.
  EXPECT_EQ(keyBuildKeystr(2, p.data(), -1, 64, buf, &unk, 0, &len), KEY_BADARG);
  EXPECT_EQ(keyBuildKeystr(2, nullptr, 1, 64, buf, &unk, 0, &len), KEY_BADARG);
  EXPECT_EQ(keyBuildKeystr(2, p.data(), 1, 64, nullptr, &unk, 0, &len), KEY_BADARG);
  const recFieldValue* nul[] = {nullptr};
  EXPECT_EQ(keyBuildKeystr(2, nul, 1, 64, buf, &unk, 0, &len), KEY_BADARG);
  EXPECT_EQ(keyBuild(2, nullptr, p.data(), 64, nullptr), KEY_BADARG);
  for (int32_t bad : {0, 15, 20, -3}) {
    std::vector<CompPtr> b;
    b.push_back(mk(bad, 0));
    EXPECT_EQ(build(KEY_KIND_ENTRY, b).rc, KEY_REFUSED) << bad;
  }
  std::vector<CompPtr> d;
  d.push_back(date(2023, 2, 30));
  EXPECT_EQ(build(KEY_KIND_ENTRY, d).rc, KEY_REFUSED);
  std::vector<CompPtr> tm;
  tm.push_back(timeOfDay(0));
  // The hour is set by hand to 24, one past the last valid hour, and the other fields stay at zero
  // so that nothing else can cause the refusal.
  tm[0]->v.value.time.hour = 24;
  EXPECT_EQ(build(KEY_KIND_ENTRY, tm).rc, KEY_REFUSED);
  std::vector<CompPtr> dec;
  dec.push_back(decimal(1, "1", 40));  // 1e-40: below the form's range
  EXPECT_EQ(build(KEY_KIND_ENTRY, dec).rc, KEY_REFUSED);
  // A zero is one key whatever its sign byte.
  std::vector<CompPtr> z1, z2;
  // Three digits, a scale and the negative sign on one side, a plain 0 on the other. Were their
  // bytes to differ, a search for zero would miss some of its entries.
  z1.push_back(decimal(0, "000", 1));
  z2.push_back(decimal(1, "0", 0));
  EXPECT_EQ(build(KEY_KIND_NATIVE, z1).bytes, build(KEY_KIND_NATIVE, z2).bytes);
}

// ---- Ix and Cx ---------------------------------------------------------------------------

Bytes ixKey(const std::vector<Bytes>& comps) {
  // The first two bytes are kept free for the length, which is known once all components are
  // appended. It is stored in the machine's byte order and counts itself.
  Bytes ix(2);
  for (const auto& c : comps) ix.insert(ix.end(), c.begin(), c.end());
  const uint16_t len = static_cast<uint16_t>(ix.size());
  std::memcpy(ix.data(), &len, 2);
  return ix;
}

Bytes ixValue(const std::string& v, bool escape) {
  Bytes b;
  if (escape) {
    // The escaped length has the high byte first, so 300 bytes are announced as 0x01 0x2C after
    // the escape code. The plain form has one byte for the length and suits no text above 255
    // bytes.
    b = {KEY_IX_ESCAPE, static_cast<uint8_t>(v.size() >> 8), static_cast<uint8_t>(v.size())};
  } else {
    b = {static_cast<uint8_t>(v.size())};
  }
  b.insert(b.end(), v.begin(), v.end());
  return b;
}

TEST(KeyString, IxToCxAndBackAcrossTheLengthEscape) {
  Rng r;
  // Literal lengths 1-238 and 240; the escape from 239 on.
  for (int n : {0, 1, 2, 237, 238, 239, 240, 241, 300, 1991}) {
    std::string val(static_cast<size_t>(n), '\0');
    for (auto& ch : val) ch = static_cast<char>(r.u());
    // A length of 240 again goes in a single byte although 239 does not, so the rule is not a
    // plain limit. The final comparison with the original bytes would fail if either side treated
    // one of these lengths differently.
    const bool escape = n == 239 || n > 240;
    std::vector<Bytes> comps = {ixValue(val, escape), {KEY_IX_UNKNOWN}, {KEY_IX_UNKNOWN_DESC},
                                {KEY_IX_HIGH}, ixValue("k", false)};
    // An empty value has its own code and is not written as the length 0, so the component made by
    // ixValue() is replaced.
    if (n == 0) comps[0] = {KEY_IX_EMPTY};
    const Bytes ix = ixKey(comps);
    dsmKey key{};
    ASSERT_EQ(keyConvertIxToCx(&key, 33, 0, 0, ix.data(), -1), 0) << n;
    EXPECT_EQ(key.unknown, 1);
    EXPECT_EQ(key.keystr[0] << 8 | key.keystr[1], key.keyLength);
    EXPECT_EQ(key.keystr[8] << 8 | key.keystr[9], 33);
    // The Cx bytes are those the builder makes of the same text.
    const Bytes built = componentOf(*text(val));
    EXPECT_TRUE(std::equal(built.begin(), built.end(), key.keystr + 10)) << n;
    // Back, component by component, to the very Ix bytes.
    Bytes back(2);
    const uint8_t* p = key.keystr + 10;
    // keyLength leaves out six bytes of the header, so the string ends at 6 + keyLength, while the
    // components begin at offset 10.
    const uint8_t* end = key.keystr + 6 + key.keyLength;
    while (p < end) {
      uint8_t out[4100];
      const int w = keyConvertCxToIxComponentChecked(out, sizeof out, p, end);
      ASSERT_GT(w, 0);
      back.insert(back.end(), out, out + w);
      const int len = keyComponentLength(p, end);
      ASSERT_GT(len, 0);
      // The unchecked conversion runs over the same component and must report the same size. It
      // writes to out again, which is harmless because the checked result has already been
      // appended to back.
      EXPECT_EQ(keyConvertCxToIxComponent(out, p), w);
      p += len;
    }
    const uint16_t len = static_cast<uint16_t>(back.size());
    std::memcpy(back.data(), &len, 2);
    EXPECT_EQ(back, ix) << n;
  }
}

TEST(KeyString, IxWordIndexEntriesLowFillerAndRefusals) {
  // Word index: one entry per component, each with its own header.
  const Bytes ix = ixKey({ixValue("ab", false), ixValue("xyz", false)});
  dsmKey key{};
  key.keystr[4] = 0xAA;  // the info length is left alone
  ASSERT_EQ(keyConvertIxToCx(&key, 9, 0, 1, ix.data(), -1), 0);
  // The first entry has the length 7, which is the 3 component bytes and 4 of the header, and it
  // is stored twice. Then come the preset 0xAA, three zero bytes, the index 9 and the component.
  // The second entry starts right behind it and has the length 8.
  const Bytes want = {0, 7, 0, 7, 0xAA, 0, 0, 0, 0, 9, 'a', 'b', 0,
                      0, 8, 0, 8, 0, 0, 0, 0, 0, 9, 'x', 'y', 'z', 0};
  EXPECT_EQ(Bytes(key.keystr, key.keystr + 6 + key.keyLength), want);
  // A leading low filler is the byte 0x00; after a value it adds nothing.
  dsmKey k2{};
  ASSERT_EQ(keyConvertIxToCx(&k2, 1, 0, 0, ixKey({{KEY_IX_LOW}, ixValue("a", false), {KEY_IX_LOW}}).data(), -1), 0);
  EXPECT_EQ(Bytes(k2.keystr + 10, k2.keystr + 6 + k2.keyLength), (Bytes{0, 'a', 0}));
  // Refused codes, a cut length, and room.
  for (uint8_t code : {250, 253, 241, 249})
    EXPECT_EQ(keyConvertIxToCx(&k2, 1, 0, 0, ixKey({{code}}).data(), -1), KEY_BADCODE) << int(code);
  // The component announces five bytes and the key ends after one. The next case breaks off inside
  // the escaped length itself. Neither may be read past the key's end.
  EXPECT_EQ(keyConvertIxToCx(&k2, 1, 0, 0, ixKey({{5, 'a'}}).data(), -1), KEY_BADCODE);
  EXPECT_EQ(keyConvertIxToCx(&k2, 1, 0, 0, ixKey({{KEY_IX_ESCAPE, 0}}).data(), -1), KEY_BADCODE);
  const Bytes big = ixKey({ixValue(std::string(30, 'q'), false)});
  // The 30 letters and their terminator take 31 bytes and the header 10, so 41 is the smallest
  // room that works.
  EXPECT_EQ(keyConvertIxToCx(&k2, 1, 0, 0, big.data(), 41), 0);
  EXPECT_EQ(keyConvertIxToCx(&k2, 1, 0, 0, big.data(), 40), KEY_IXROOM);
  // The older conversion: a u16 index number, then the components.
  dsmKey k3{};
  k3.index = 0x0102;
  ASSERT_EQ(keyIxToCxConvert(&k3, ixKey({ixValue("a", false), {KEY_IX_UNKNOWN}}).data(), -1), 0);
  // The index comes first, high byte first, and there is no other header; keyLength is 7, which is
  // the whole string with the index included.
  EXPECT_EQ(Bytes(k3.keystr, k3.keystr + k3.keyLength), (Bytes{1, 2, 'a', 0, 0xFF, 0xFC, 0}));
  EXPECT_EQ(k3.unknown, 1);
}

TEST(KeyString, CxDecodingRefusesMalformedBytes) {
  uint8_t out[16];
  int enc = 0;
  uint32_t fl = 0;
  // In turn: an unknown code after 01, an unknown code after ff, a missing terminator, an escape
  // cut off by the end, and an escape followed by the terminator.
  const Bytes bad[] = {{0x01, 0x02, 0x00}, {0xFF, 0x02, 0x00}, {'a', 'b'}, {0x01}, {0x01, 0x00}};
  for (const auto& b : bad)
    EXPECT_EQ(keyComponentCxToEx(b.data(), b.data() + b.size(), &enc, out, 16, &fl), KEY_REFUSED)
        << hex(b.data(), b.size());
  const Bytes longer = {'a', 'b', 'c', 0};
  // The component is well formed and decodes to three bytes, so the room of two is all that can be
  // refused. The checked Ix conversion below must likewise respect its room, but answers with a
  // code of its own.
  EXPECT_EQ(keyComponentCxToEx(longer.data(), longer.data() + 4, &enc, out, 2, &fl), KEY_ROOM);
  uint8_t ix[2];
  EXPECT_EQ(keyConvertCxToIxComponentChecked(ix, 2, longer.data(), longer.data() + 4), KEY_IXROOM);
}

TEST(KeyString, InitStructuresCompareAndEqualComponents) {
  dsmKey key{};
  ASSERT_EQ(keyInitKeydb(&key, 4, 3, 7), 0);
  // A fresh structure holds the length twice, high byte first, and then one byte 250 for each of
  // its three components that have not been filled yet.
  EXPECT_EQ(Bytes(key.keystr, key.keystr + 9), (Bytes{0, 11, 0, 11, 0, 0, 250, 250, 250}));
  EXPECT_EQ(key.spare2, 7);
  EXPECT_EQ(keyInitKeydb(nullptr, 4, 3, 7), KEY_BADARG);
  // Kind 5 keys: shared whole components.
  std::vector<CompPtr> a, b;
  a.push_back(text("same"));
  a.push_back(integer(REC_LONG, 1));
  a.push_back(text("x"));
  b.push_back(text("same"));
  b.push_back(integer(REC_LONG, 1));
  b.push_back(text("y"));
  const Built x = build(KEY_KIND_NATIVE, a), y = build(KEY_KIND_NATIVE, b);
  // Two components agree and the third differs. The last argument caps the answer, so a cap of 5
  // changes nothing and a cap of 1 cuts the count to 1.
  EXPECT_EQ(keyEqualComps(x.bytes.data(), y.bytes.data(), 5), 2);
  EXPECT_EQ(keyEqualComps(x.bytes.data(), y.bytes.data(), 1), 1);
  EXPECT_EQ(keyCompareKeys(x.bytes.data(), y.bytes.data(), KEY_KIND_NATIVE), 3);
  EXPECT_EQ(keyCompareKeys(y.bytes.data(), x.bytes.data(), KEY_KIND_NATIVE), 2);
  EXPECT_EQ(keyCompareKeys(x.bytes.data(), x.bytes.data(), KEY_KIND_NATIVE), 0);
  const Built e1 = build(KEY_KIND_SHORT, a), e2 = build(KEY_KIND_SHORT, b);
  EXPECT_EQ(keyCompareKeys(e1.bytes.data(), e2.bytes.data(), KEY_KIND_SHORT), 3);
}

// Every kind compares as the component bytes do: random keys of one to
// four components (near-equal pairs share all but the last), each built in
// kinds 2, 3 and 5, against the order of their component bytes.
TEST(KeyString, CompareOfEveryKindIsTheOrderOfTheComponents) {
  Rng r;
  const auto compsOfBuilt = [](int kind, const Built& b) {
    // The components start behind a header whose size depends on the kind: 2 bytes for native, 6
    // for short and 10 for the entry.
    const size_t start = kind == KEY_KIND_NATIVE ? 2 : kind == KEY_KIND_SHORT ? 6 : 10;
    return Bytes(b.bytes.begin() + static_cast<long>(start), b.bytes.end());
  };
  for (int round = 0; round < 600; ++round) {
    const int n = 1 + r.below(4);
    std::vector<CompPtr> a, b;
    for (int j = 0; j < n; ++j) {
      const int32_t t = kAllTypes[r.below(static_cast<int>(std::size(kAllTypes)))];
      const uint32_t dir = r.below(2) ? REC_DESCENDING : 0;
      a.push_back(randomOf(r, t, dir));
      // The last component is drawn afresh each time, while the earlier ones are shared two times
      // in three. Many pairs therefore differ late in the key, which a comparison that stopped too
      // early would get wrong.
      if (j + 1 < n && r.below(3)) {
        b.push_back(std::make_unique<Comp>());
        b.back()->v = a.back()->v;  // a outlives b's use of its value pointers
        b.back()->desc = a.back()->desc;
      } else {
        b.push_back(randomOf(r, t, dir));
      }
    }
    for (int kind : {KEY_KIND_ENTRY, KEY_KIND_SHORT, KEY_KIND_NATIVE}) {
      const Built x = build(kind, a), y = build(kind, b);
      ASSERT_EQ(x.rc, 0);
      ASSERT_EQ(y.rc, 0);
      const int want = byteOrder(compsOfBuilt(kind, x), compsOfBuilt(kind, y));
      const int got = keyCompareKeys(x.bytes.data(), y.bytes.data(), kind);
      // Translates byteOrder()'s -1, 0 and 1 into the comparison's 3, 0 and 2.
      EXPECT_EQ(got, want == 0 ? 0 : want < 0 ? 3 : 2) << "kind " << kind << ": " << lineOf(kind, 7, a)
                                                       << " vs " << lineOf(kind, 7, b);
    }
  }
  // The smallest case: one LONG component that differs in its last byte.
  std::vector<CompPtr> one, two;
  one.push_back(integer(REC_LONG, 1));
  two.push_back(integer(REC_LONG, 2));
  const Built k1 = build(KEY_KIND_ENTRY, one), k2 = build(KEY_KIND_ENTRY, two);
  EXPECT_EQ(keyCompareKeys(k1.bytes.data(), k2.bytes.data(), KEY_KIND_ENTRY), 3);
  EXPECT_EQ(keyCompareKeys(k2.bytes.data(), k1.bytes.data(), KEY_KIND_ENTRY), 2);
}

// ---- brackets ----------------------------------------------------------------------------

// The component bytes of a kind-2 key (offset 10 to 6 + L).
Bytes compsOf(const dsmKey& k) { return Bytes(k.keystr + 10, k.keystr + 6 + k.keyLength); }

TEST(KeyString, EveryBracketAndRangeOperatorLetsThroughExactlyItsKeys) {
  // Index keys of two components (a, b); the bracket is on a. A key lies in
  // the bracket when low <= key < high, as a find walks it.
  struct Op {
    int op;
    bool (*in)(int a, int v, int v2);
  };
  const Op ops[] = {
      {KEY_EQ, [](int a, int v, int) { return a == v; }},
      {KEY_GE, [](int a, int v, int) { return a >= v; }},
      {KEY_GT, [](int a, int v, int) { return a > v; }},
      {KEY_LE, [](int a, int v, int) { return a <= v; }},
      {KEY_LT, [](int a, int v, int) { return a < v; }},
      {KEY_BEGINS, [](int a, int v, int) { return a == v; }},
      {KEY_WHOLE, [](int, int, int) { return true; }},
      {KEY_RANGE_OO, [](int a, int v, int v2) { return v < a && a < v2; }},
      {KEY_RANGE_CO, [](int a, int v, int v2) { return v <= a && a < v2; }},
      {KEY_RANGE_OC, [](int a, int v, int v2) { return v < a && a <= v2; }},
      {KEY_RANGE_CC, [](int a, int v, int v2) { return v <= a && a <= v2; }},
  };
  // The expected answer is the same for both directions, because an operator speaks of values and
  // not of bytes. On a descending component the larger values come first, so the builder has to
  // put the bounds at opposite ends.
  for (uint32_t dir : {0u, static_cast<uint32_t>(REC_DESCENDING)})
    for (const Op& op : ops) {
      // Relies on the range operators having the highest numbers, from KEY_RANGE_OO up.
      const bool range = op.op >= KEY_RANGE_OO;
      // A range takes each upper value from v to 3, so it includes ranges of a single value but
      // none that run backwards. The other operators have no second value, and their inner loop
      // runs once.
      for (int v = -2; v <= 2; ++v)
        for (int v2 = range ? v : 0; v2 <= (range ? 3 : 0); ++v2) {
          CompPtr c1 = integer(REC_LONG, v, dir), c2 = integer(REC_LONG, v2, dir);
          const recFieldValue* vals[] = {&c1->v};
          const recFieldValue* vals2[] = {&c2->v};
          dsmKey low{}, high{};
          // Both fields start at 9 so that the check below can see that the builder cleared them.
          low.spare2 = high.spare2 = 9;
          ASSERT_EQ(keyBracketBuild(KEY_KIND_ENTRY, nullptr, 5, 1, op.op, vals, range ? vals2 : nullptr,
                                    -1, &low, -1, &high),
                    0);
          EXPECT_EQ(low.spare2 + high.spare2, 0);
          EXPECT_EQ(low.index, 5);
          // Counts: the array used, one more with a filler, 1 for a filler alone.
          for (const dsmKey* k : {&low, &high}) {
            const Bytes b = compsOf(*k);
            const bool fillerAlone = b == Bytes{0} || b == Bytes{0xFF, 0xFF, 0};
            // A high filler behind a value ends the component bytes with ff ff 00. The single 0xFF
            // that KEY_BEGINS appends does not match this and so adds nothing to the count.
            const bool withFiller = b.size() >= 3 && b[b.size() - 3] == 0xFF && b[b.size() - 2] == 0xFF;
            EXPECT_EQ(k->count, fillerAlone ? 1 : withFiller ? 2 : 1);
          }
          for (int a = -4; a <= 4; ++a)
            for (int b = -1; b <= 1; ++b) {
              std::vector<CompPtr> kc;
              kc.push_back(integer(REC_LONG, a, dir));
              // The second component is not part of the bracket, yet every b must fall on the same
              // side for a given a. A bound that was merely equal to the value, with nothing
              // behind it, would let the wrong keys through at one end.
              kc.push_back(integer(REC_LONG, b));
              const Built e = build(KEY_KIND_ENTRY, kc);
              const Bytes k(e.bytes.begin() + 10, e.bytes.end());
              // The lower bound is included and the upper one is not. If low is 51 00, the key of
              // the values 1 and 0, which is 51 00 50 00, has it as a proper prefix and so lies
              // above it.
              const bool got = byteOrder(compsOf(low), k) <= 0 && byteOrder(k, compsOf(high)) < 0;
              EXPECT_EQ(got, op.in(a, v, v2))
                  << "op " << op.op << (dir ? " desc" : "") << " v " << v << " v2 " << v2 << " a " << a;
            }
        }
    }
}

TEST(KeyString, BracketRefusals) {
  CompPtr a = integer(REC_LONG, 1), b = integer(REC_LONG, 2, REC_DESCENDING), u = integer(REC_LONG, 3);
  // The indicator is replaced outright, leaving an ascending unknown bound that keeps its value 3
  // underneath.
  u->v.indicator = REC_UNKNOWN;
  const recFieldValue* va[] = {&a->v};
  const recFieldValue* vb[] = {&b->v};
  const recFieldValue* vu[] = {&u->v};
  dsmKey low{}, high{};
  EXPECT_EQ(keyBracketBuild(2, nullptr, 1, 1, 1035, va, nullptr, -1, &low, -1, &high), KEY_BADOP);
  EXPECT_EQ(keyBracketBuild(2, nullptr, 1, 1, 9999, va, nullptr, -1, &low, -1, &high), KEY_BADOP);
  for (int op : {KEY_RANGE_OO, KEY_RANGE_CO, KEY_RANGE_OC, KEY_RANGE_CC}) {
    // The two bounds of a range must run in the same direction and both be known. Here the second
    // one is descending, and in the next line unknown. Giving the same value twice is valid, as
    // the third call shows.
    EXPECT_EQ(keyBracketBuild(2, nullptr, 1, 1, op, va, vb, -1, &low, -1, &high), KEY_REFUSED);
    EXPECT_EQ(keyBracketBuild(2, nullptr, 1, 1, op, va, vu, -1, &low, -1, &high), KEY_REFUSED);
    EXPECT_EQ(keyBracketBuild(2, nullptr, 1, 1, op, va, va, -1, &low, -1, &high), 0);
  }
  // Begins-with: the extra byte must fit; the high key counts it.
  ASSERT_EQ(keyBracketBuild(2, nullptr, 1, 1, KEY_BEGINS, va, nullptr, -1, &low, -1, &high), 0);
  // The high key is the low key with one byte 0xFF added, so it lies above each continuation of
  // the low key that starts with a lower byte. Both the stored length and keyLength must count
  // that byte.
  EXPECT_EQ(high.keyLength, low.keyLength + 1);
  EXPECT_EQ(high.keystr[6 + high.keyLength - 1], 0xFF);
  EXPECT_EQ(high.keystr[0] << 8 | high.keystr[1], high.keyLength);
  // low.keyLength holds 4 header bytes besides the components, so adding 12 gives the components
  // plus the 16 bytes of header room. For LONG 1 that is 18: a room of 19 takes the extra byte and
  // 18 does not.
  const int need = 6 + low.keyLength + 6;  // components + header room
  EXPECT_EQ(keyBracketBuild(2, nullptr, 1, 1, KEY_BEGINS, va, nullptr, -1, &low, need + 1, &high), 0);
  EXPECT_EQ(keyBracketBuild(2, nullptr, 1, 1, KEY_BEGINS, va, nullptr, -1, &low, need, &high), KEY_ROOM);
  EXPECT_EQ(keyBracketBuild(2, nullptr, 1, 1, KEY_EQ, va, nullptr, -1, nullptr, -1, &high), KEY_BADARG);
  EXPECT_EQ(keyBracketBuild(2, nullptr, 1, 1, KEY_LT, nullptr, nullptr, -1, &low, -1, &high), KEY_BADARG);
  EXPECT_EQ(keyBracketBuild(2, nullptr, 1, 1, KEY_RANGE_CC, va, nullptr, -1, &low, -1, &high), KEY_BADARG);
  // The whole index needs no values, so null is accepted here where KEY_LT was refused. The bounds
  // are the two fillers alone, below and above every key.
  ASSERT_EQ(keyBracketBuild(2, nullptr, 1, 1, KEY_WHOLE, nullptr, nullptr, -1, &low, -1, &high), 0);
  EXPECT_EQ(compsOf(low), Bytes{0});
  EXPECT_EQ(compsOf(high), (Bytes{0xFF, 0xFF, 0}));
}

}  // namespace
}  // namespace keyformat_test
}  // namespace dak
