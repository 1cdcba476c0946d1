// Test support of the row tests: typed values drawn at random (with the
// boundaries of each encoding), a row built through the engine's calls
// beside the script that rowref.py, the independent reference encoder,
// builds the same row from, and the run of that encoder.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/record/recfield.h"
#include "support/oracle.h"

namespace rowtest {

using namespace dak;

// Runs rowref.py over the script: one hex line per "end" or "field".
inline std::vector<std::string> reference(const std::string& script) {
  // The source directory macro is a string literal joined into the program text at compile time,
  // so that the import finds rowref.py.
  const std::string out = daktest::python(
      "import sys\n"
      "sys.path.insert(0, '" DAK_TEST_SOURCE_DIR "/engine/record')\n"
      "import rowref\n"
      "rowref.main()\n",
      script);
  // Empty lines inside the output are kept, so the n-th string answers the n-th "end" or "field".
  // A closing newline adds no string, and a last line without one is still taken: "ab\n\ncd" gives
  // "ab", "" and "cd".
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < out.size()) {
    const size_t nl = out.find('\n', pos);
    lines.push_back(out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return lines;
}

inline std::string hex(const uint8_t* p, size_t n) {
  return daktest::hexOf(std::string(reinterpret_cast<const char*>(p), n));
}

// One typed value: the record the engine takes, the words rowref.py takes,
// and the storage its pointers name.
struct Val {
  int32_t type = REC_LONG;
  uint32_t ind = REC_VALUE;
  // A REC_TIMESTAMP is packed here too, the day in the upper 32 bits and the time in the lower.
  int64_t i = 0;       // integers, BIG, BOOL
  uint64_t u = 0;      // ULONG, ULONG64, FLOAT and DOUBLE bits
  dbut_date date{};
  dbut_time time{};
  recTimeStampTZ tz{};
  uint8_t sign = 1, scale = 0;
  // A decimal holds one digit per byte as its value 0 to 9, not as a character.
  std::vector<uint8_t> store;  // decimal digits or bytes
  std::string words;

  // The record, pointing into this value's storage.
  recFieldValue record() const {
    // Zeroed first, so a special value, which sets just type and indicator, goes out with a zero
    // value or an empty store.
    recFieldValue v{};
    v.type = type;
    v.indicator = ind;
    // The record borrows these bytes: this Val must outlive it, and its store must not be resized
    // meanwhile. The cast is needed because the method is const.
    auto* data = const_cast<uint8_t*>(store.data());
    switch (type) {
      case REC_TINY: v.value.tinyValue = static_cast<int8_t>(i); break;
      case REC_SMALL: v.value.shortValue = static_cast<int16_t>(i); break;
      case REC_BOOL: v.value.byteValue = static_cast<uint8_t>(i); break;
      case REC_LONG: v.value.longValue = static_cast<int32_t>(i); break;
      case REC_ULONG: v.value.ulongValue = static_cast<uint32_t>(u); break;
      case REC_LONG64: v.value.long64Value = i; break;
      case REC_ULONG64: v.value.ulong64Value = u; break;
      case REC_BIG:
        // Low half first, then the high half with the sign: -2 becomes {-2, -1}, and 2^32 becomes
        // {0, 1}.
        v.value.big = recBig{static_cast<int32_t>(static_cast<uint32_t>(i)), static_cast<int32_t>(i >> 32)};
        break;
      case REC_TIMESTAMP:
        v.value.timestamp = recTimeStamp{static_cast<int32_t>(static_cast<uint32_t>(i)), static_cast<int32_t>(i >> 32)};
        break;
      case REC_FLOAT: {
        // The bits are copied, not converted, so the engine gets the very pattern that the script
        // spells in hex.
        const uint32_t b = static_cast<uint32_t>(u);
        std::memcpy(&v.value.floatValue, &b, 4);
        break;
      }
      case REC_DOUBLE: std::memcpy(&v.value.doubleValue, &u, 8); break;
      case REC_DATE: v.value.date = date; break;
      case REC_TIME: v.value.time = time; break;
      case REC_TIMESTAMP_TZ: v.value.stamp = tz; break;
      case REC_DECIMAL:
        // The digit count goes into one byte; make() draws at most 96 digits.
        v.value.decimal = recDecimal{sign, static_cast<uint8_t>(store.size()), scale, data};
        break;
      default:
        // REC_BYTES and REC_BYTES13 both end here, and so would a type without a case of its own.
        v.value.text = recBytes{data, static_cast<uint32_t>(store.size()), static_cast<uint32_t>(store.size())};
        break;
    }
    return v;
  }
};

// Any indicator but the first three yields "nowutc", so pass one of the four that special() draws.
inline const char* specialWord(uint32_t ind) {
  switch (ind) {
    case REC_UNKNOWN: return "unknown";
    case REC_TODAY: return "today";
    case REC_NOW: return "now";
    default: return "nowutc";
  }
}

// Values of every type, drawn so that each encoding's boundaries come up.
class ValGen {
 public:
  // Every draw comes from this one generator, so a seed repeats its values only while the calls
  // and their order stay the same.
  explicit ValGen(uint64_t seed) : rng_(seed) {}

  int32_t anyType() {
    // A type added here needs its case in record() and make() too, or both treat it as bytes.
    static const int32_t types[] = {REC_BYTES, REC_TINY, REC_SMALL, REC_BOOL, REC_LONG, REC_BIG,
                                    REC_FLOAT, REC_DOUBLE, REC_DATE, REC_TIME, REC_TIMESTAMP,
                                    REC_DECIMAL, REC_BYTES13, REC_TIMESTAMP_TZ, REC_ULONG,
                                    REC_LONG64, REC_ULONG64};
    return types[pick(sizeof types / sizeof types[0])];
  }

  Val special() {
    static const uint32_t inds[] = {REC_UNKNOWN, REC_TODAY, REC_NOW, REC_NOWUTC};
    Val v;
    v.type = anyType();
    v.ind = inds[pick(4)];
    // The script gets the indicator's word without the type, so the random type reaches the engine
    // alone.
    v.words = specialWord(v.ind);
    return v;
  }

  // Value and words are set together from the same narrowed number; a change to one without the
  // other makes engine and reference encode different values.
  Val make(int32_t type) {
    Val v;
    v.type = type;
    switch (type) {
      case REC_TINY: v.i = static_cast<int8_t>(signedAround(8)); v.words = "tiny " + std::to_string(v.i); break;
      case REC_SMALL: v.i = static_cast<int16_t>(signedAround(16)); v.words = "small " + std::to_string(v.i); break;
      // Two draws in three take any byte, so true values other than 1 come up as well.
      case REC_BOOL: v.i = pick(3) ? static_cast<uint8_t>(rng_()) : 0; v.words = "bool " + std::to_string(v.i); break;
      case REC_LONG: v.i = static_cast<int32_t>(signedAround(32)); v.words = "long " + std::to_string(v.i); break;
      case REC_ULONG: v.u = static_cast<uint32_t>(unsignedAround(32)); v.words = "ulong " + std::to_string(v.u); break;
      case REC_LONG64: v.i = signedAround(64); v.words = "long64 " + std::to_string(v.i); break;
      case REC_ULONG64: v.u = unsignedAround(64); v.words = "ulong64 " + std::to_string(v.u); break;
      case REC_BIG: v.i = signedAround(64); v.words = "big " + std::to_string(v.i); break;
      case REC_TIMESTAMP: {
        const int32_t day = static_cast<int32_t>(signedAround(32));
        // Three in four are a millisecond of a day, 0 to 86399999; the rest may be any 32-bit
        // number, negative ones too.
        const int32_t time = pick(4) ? static_cast<int32_t>(pick(86400000)) : static_cast<int32_t>(signedAround(32));
        // The time passes through uint32_t so that its sign does not spread into the day: day 1
        // with time -1 packs to 0x00000001FFFFFFFF.
        v.i = static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(day)) << 32 | static_cast<uint32_t>(time));
        v.words = "ts " + std::to_string(day) + " " + std::to_string(time);
        break;
      }
      case REC_FLOAT: {
        v.u = static_cast<uint32_t>(rng_());
        // Raw random bits include NaNs and infinities; one draw in three is replaced by a number
        // of eighths, such as 127 / 8 = 15.875.
        if (pick(3) == 0) {
          const float f = static_cast<float>(signedAround(32)) / 8.0f;
          uint32_t b;
          std::memcpy(&b, &f, 4);
          v.u = b;
        }
        v.words = "float " + hexWord(v.u, 8);
        break;
      }
      case REC_DOUBLE: {
        v.u = rng_();
        if (pick(3) == 0) {
          const double d = static_cast<double>(signedAround(64)) / 1024.0;
          std::memcpy(&v.u, &d, 8);
        }
        v.words = "double " + hexWord(v.u, 16);
        break;
      }
      case REC_DATE: {
        // Gregorian dates, Julian letters after the reform, and dates before
        // it (Julian whatever their letter), negative years included.
        const int form = static_cast<int>(pick(3));
        // The years run 1600 to 9999, 1583 to 3582 and -4000 to 1581, so the reform year 1582
        // itself is not drawn.
        int y = form == 0 ? 1600 + static_cast<int>(pick(8400)) : form == 1 ? 1583 + static_cast<int>(pick(2000))
                                                                             : -4000 + static_cast<int>(pick(5582));
        // There is no year 0 between -1 and 1.
        if (y == 0) y = 1;
        v.date.year = static_cast<int16_t>(y);
        v.date.month = static_cast<uint8_t>(1 + pick(12));
        // Day 28 is the highest, so the date exists in every month of every year.
        v.date.day = static_cast<uint8_t>(1 + pick(28));
        v.date.cal = form == 1 ? 'j' : 'g';
        v.words = "date " + std::to_string(y) + " " + std::to_string(v.date.month) + " " +
                  std::to_string(v.date.day) + " " + v.date.cal;
        break;
      }
      case REC_TIME:
        v.time = dbut_time{static_cast<uint8_t>(pick(24)), static_cast<uint8_t>(pick(60)),
                           static_cast<uint8_t>(pick(60)), static_cast<uint16_t>(pick(1000))};
        v.words = "time " + std::to_string(v.time.hour) + " " + std::to_string(v.time.minute) + " " +
                  std::to_string(v.time.second) + " " + std::to_string(v.time.msec);
        break;
      case REC_TIMESTAMP_TZ:
        // One in eight is all zeros; of the others, one in five has time 0 beside a drawn day. The
        // last field runs from -840 to 840.
        v.tz = pick(8) == 0 ? recTimeStampTZ{0, 0, 0}
                            : recTimeStampTZ{pick(5) == 0 ? 0 : static_cast<int32_t>(pick(86400000)),
                                             static_cast<int32_t>(signedAround(32)),
                                             static_cast<int32_t>(pick(1681)) - 840};
        v.words = "tz " + std::to_string(v.tz.time) + " " + std::to_string(v.tz.day) + " " + std::to_string(v.tz.tz);
        break;
      case REC_DECIMAL: {
        // One in six has no digits; of the rest, one in five has 1 to 96 and the others 1 to 12.
        const size_t n = pick(6) == 0 ? 0 : pick(5) == 0 ? 1 + pick(96) : 1 + pick(12);
        v.sign = static_cast<uint8_t>(pick(2));
        // The scale may equal the digit count, all digits then being fraction: 3 digits take a
        // scale of 0 to 3.
        v.scale = static_cast<uint8_t>(n ? pick(std::min<size_t>(n + 1, 128)) : 0);
        std::string digits;
        for (size_t k = 0; k < n; ++k) {
          v.store.push_back(static_cast<uint8_t>(pick(10)));
          digits += static_cast<char>('0' + v.store.back());
        }
        // A dash stands for no digits, so that the line keeps its number of words.
        v.words = "dec " + std::to_string(v.sign) + " " + std::to_string(v.scale) + " " + (n ? digits : "-");
        break;
      }
      default: {
        // Short, at the short/long edge, long, and past what a field takes.
        static const size_t sizes[] = {0, 1, 228, 229, 230, 231};
        const int form = static_cast<int>(pick(8));
        // By form: 0 to 39 bytes, one of the edge sizes, 232 to 3231, or 31996 to 32000.
        size_t n = form < 3 ? pick(40) : form < 6 ? sizes[pick(6)] : form == 6 ? 232 + pick(3000) : 31996 + pick(5);
        v.store.resize(n);
        for (auto& b : v.store) b = static_cast<uint8_t>(rng_());
        v.words = "bytes " + (n ? hex(v.store.data(), n) : std::string("-"));
        break;
      }
    }
    return v;
  }

  Val any() { return pick(8) == 0 ? special() : make(anyType()); }

  // Gives 0 to n - 1, so pick(n) == 0 holds about once in n draws; n of 0 gives 0 and draws
  // nothing.
  uint64_t pick(uint64_t n) { return n ? rng_() % n : 0; }

 private:
  static std::string hexWord(uint64_t v, int digits) {
    std::string s(static_cast<size_t>(digits), '0');
    // Filled from the right and padded with zeros to a fixed width: 0x1a in 8 digits is
    // "0000001a".
    for (int k = digits - 1; k >= 0; --k, v >>= 4) s[static_cast<size_t>(k)] = "0123456789abcdef"[v & 15];
    return s;
  }

  // A value of `bits` bits near a byte-count boundary of the signed form, or
  // anywhere.
  int64_t signedAround(int bits) {
    static const int64_t edges[] = {0, 1, -1, 126, 127, 128, -127, -128, -129, 32511, 32512, -32512, -32513,
                                    8323071, 8323072, -8323072, -8323073, 2147483647, -2147483647 - 1,
                                    int64_t{1} << 32, -(int64_t{1} << 32), int64_t{0x7EFFFFFFFF}, int64_t{0x7F00000000},
                                    int64_t{0x80000000}, INT64_MAX, INT64_MIN};
    // Wrapping arithmetic: the edges include both ends of the 64-bit range.
    uint64_t w = pick(2) ? static_cast<uint64_t>(edges[pick(sizeof edges / sizeof edges[0])]) + pick(3) - 1
                         : rng_() >> pick(64);
    // Negation in unsigned arithmetic, where INT64_MIN maps to itself without overflow.
    if (pick(2)) w = ~w + 1;
    int64_t v = static_cast<int64_t>(w);
    if (bits < 64) {
      const int64_t lo = -(int64_t{1} << (bits - 1)), hi = (int64_t{1} << (bits - 1)) - 1;
      // A value outside the width lands within two of the limit it passed: for 8 bits, 32511
      // becomes 125 to 127 and -32512 becomes -128 to -126.
      v = v < lo ? lo + static_cast<int64_t>(pick(3)) : v > hi ? hi - static_cast<int64_t>(pick(3)) : v;
    }
    return v;
  }

  uint64_t unsignedAround(int bits) {
    static const uint64_t edges[] = {0, 1, 255, 256, 65279, 65280, 16711679, 16711680, 0xFEFFFFFFull,
                                     0xFF000000ull, 0xFFFFFFFFull, 0xFEFFFFFFFFFFFFull, UINT64_MAX};
    // Edge 0 less 1 wraps to all ones, which the mask below cuts to 0xFFFFFFFF for 32 bits.
    uint64_t v = pick(2) ? edges[pick(sizeof edges / sizeof edges[0])] + pick(3) - 1 : rng_() >> pick(64);
    if (bits < 64) v &= 0xFFFFFFFFull;
    return v;
  }

  std::mt19937_64 rng_;
};

}  // namespace rowtest
