// Typed field access: every type's field bytes against rowref.py over
// generated values, the encodings the format fixes, every result code, the
// comparers (decimals against Python's decimal module) and the locators.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "engine/record/recfield.h"
#include "rowcase.h"
#include "support/oracle.h"

namespace dak {
// Its own namespace: the folder's test files are compiled as one unit.
namespace recfield_test {
namespace {

using rowtest::hex;
using rowtest::Val;
using rowtest::ValGen;

// The field a value becomes, put through recPutField into a one-field row.
std::string fieldBytes(const Val& v) {
  std::vector<uint8_t> row(33000);
  uint32_t len = recFormat(row.data(), 33000, 1);
  const recFieldValue rec = v.record();
  EXPECT_EQ(recPutField(row.data(), 33000, &len, 1, 0, rec), REC_OK) << v.words.substr(0, 40);
  EXPECT_EQ(row[len - 1], ENDREC);
  return hex(row.data(), len - 1);
}

TEST(TypedField, EveryTypeMatchesTheReferenceEncoder) {
  ValGen gen(7);
  std::string script;
  std::vector<std::string> ours;
  for (int i = 0; i < 3000; ++i) {
    const Val v = i < 100 ? gen.special() : gen.make(gen.anyType());
    script += "field " + v.words + "\n";
    ours.push_back(fieldBytes(v));
  }
  const auto ref = rowtest::reference(script);
  ASSERT_EQ(ref.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], ref[i]) << "value " << i;
}

TEST(TypedField, EncodingsTheFormatFixes) {
  uint8_t f[REC_SCRATCH_BYTES];
  auto longField = [&](int32_t v) {
    recFormatLONG(f, REC_SCRATCH_LONG, v, 0);
    return hex(f, recFieldSize(f));
  };
  EXPECT_EQ(longField(0), "00");
  EXPECT_EQ(longField(127), "017f");
  EXPECT_EQ(longField(128), "020080");
  EXPECT_EQ(longField(-128), "02ff80");
  EXPECT_EQ(longField(32511), "027eff");
  EXPECT_EQ(longField(32512), "03007f00");
  recFormatBIG(f, REC_SCRATCH_BIG, recBig{static_cast<int32_t>(0x80000000u), 0}, 0);
  EXPECT_EQ(hex(f, recFieldSize(f)), "050080000000");
  recFormatBIG(f, REC_SCRATCH_BIG, recBig{-1, -1}, 0);
  EXPECT_EQ(hex(f, recFieldSize(f)), "01ff");
  recFormatDOUBLE(f, REC_SCRATCH_BIG, 1.0, 0);
  EXPECT_EQ(hex(f, recFieldSize(f)), "08000000003ff00000");
  recFormatDATE(f, REC_SCRATCH_LONG, dbut_date{2000, 1, 1, 'g'}, 0);
  EXPECT_EQ(hex(f, recFieldSize(f)), "0246dd");
  // Decimals: bit 7 of the scale byte set for a non-negative value.
  uint8_t d125[] = {1, 2, 5};
  recFormatDECIMAL(f, REC_SCRATCH_DECIMAL, recDecimal{0, 3, 1, d125}, 0);
  EXPECT_EQ(hex(f, recFieldSize(f)), "0301125f");
  recFormatDECIMAL(f, REC_SCRATCH_DECIMAL, recDecimal{1, 3, 1, d125}, 0);
  EXPECT_EQ(hex(f, recFieldSize(f)), "0381125f");
  // Byte strings: 229 short, 230 long, cut to the scratch less 3.
  std::vector<uint8_t> data(40000, 'x');
  for (uint32_t n : {229u, 230u, 31997u, 31998u, 40000u}) {
    recFormatBYTES(f, sizeof f, recBytes{data.data(), n, n}, 0);
    EXPECT_EQ(recFieldSize(f), n <= 229 ? n + 1 : std::min(n, 31997u) + 3) << n;
  }
  // Special values as their one-byte kinds.
  for (auto [ind, kind] : {std::pair{REC_UNKNOWN, VUNKNOWN}, {REC_TODAY, TODAY}, {REC_NOW, NOW},
                           {REC_NOWUTC, NOWUTC}}) {
    ASSERT_EQ(recFormatLONG(f, REC_SCRATCH_LONG, 99, ind), REC_OK);
    EXPECT_EQ(f[0], kind);
  }
}

TEST(TypedField, EveryResultCode) {
  uint8_t row[600];
  uint32_t len = 0;
  ASSERT_EQ(recRecordInit(9, row, sizeof row, &len, 6), REC_OK);
  const uint8_t* end = row + len;
  uint32_t ind = 0;
  int32_t l = 0;
  // -1 and -2 are in the row tests; the rest here.
  // -3: a byte string longer than the buffer: truncated copy, indicator 128.
  const uint8_t text[] = "abcdefgh";
  ASSERT_EQ(recPutBYTES(row, sizeof row, &len, 2, 0, recBytes{const_cast<uint8_t*>(text), 8, 8}, 0), REC_OK);
  uint8_t out[8];
  std::memset(out, 0, sizeof out);
  recBytes small{out, 5, 0};
  EXPECT_EQ(recGetBYTES(row, 2, 0, &small, &ind, row + len), REC_CUT);
  EXPECT_EQ(ind, REC_TRUNCATED);
  EXPECT_EQ(small.length, 8u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 5), "abcde");
  recBytes exact{out, 8, 0};
  EXPECT_EQ(recGetBYTES(row, 2, 0, &exact, &ind, row + len), REC_OK);
  EXPECT_EQ(ind, REC_VALUE);
  // -4 to -7: dates refused before the row is touched.
  const std::vector<uint8_t> before(row, row + len);
  const struct {
    dbut_date d;
    int rc;
  } dates[] = {{{0, 1, 1, 'g'}, REC_DATE_YEAR0},  {{2001, 13, 1, 'g'}, REC_DATE_MONTH},
               {{2001, 2, 29, 'g'}, REC_DATE_DAY}, {{2001, 2, 0, 'g'}, REC_DATE_DAY},
               {{2001, 2, 1, 'x'}, REC_DATE_CAL},  {{2000, 2, 29, 'g'}, REC_OK}};
  for (const auto& c : dates) {
    uint32_t l2 = len;
    EXPECT_EQ(recPutDATE(row, sizeof row, &l2, 3, 0, c.d, 0), c.rc) << c.d.year << "-" << int{c.d.month};
    if (c.rc != REC_OK) {
      EXPECT_EQ(l2, len);
      EXPECT_EQ(std::vector<uint8_t>(row, row + len), before);
    } else {
      len = l2;
    }
  }
  // -8: an indicator the format has no kind for; -9: a type code of none.
  uint32_t l3 = len;
  EXPECT_EQ(recPutLONG(row, sizeof row, &l3, 4, 0, 1, REC_TRUNCATED), REC_BADINDICATOR);
  recFieldValue bad{};
  for (int32_t type : {0, 20, -1}) {
    bad.type = type;
    EXPECT_EQ(recPutField(row, sizeof row, &l3, 4, 0, bad), REC_BADTYPE);
    EXPECT_EQ(recGetField(row, 4, 0, &bad, row + len), REC_BADTYPE);
  }
  // -10: substring buffer smaller than wanted; then the substring cases.
  uint8_t sub[8];
  recBytes s{sub, 3, 4};
  EXPECT_EQ(recGetSubstring(row, 2, 0, &s, &ind, 1, row + len), REC_SUBSTR_ROOM);
  s = recBytes{sub, 8, 3};
  ASSERT_EQ(recGetSubstring(row, 2, 0, &s, &ind, 7, row + len), REC_OK);
  EXPECT_EQ(s.length, 2u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(sub)), "gh");
  s = recBytes{sub, 8, 3};
  ASSERT_EQ(recGetSubstring(row, 2, 0, &s, &ind, 9, row + len), REC_OK);
  EXPECT_EQ(s.length, 0u);
  EXPECT_EQ(sub[0], 0);
  // -17, -18, -2: field comparison.
  std::vector<uint8_t> other(row, row + sizeof row);
  uint32_t olen = len;
  EXPECT_EQ(recFieldCompare(row, other.data(), 2, 0), REC_OK);
  ASSERT_EQ(recPutBYTES(other.data(), sizeof row, &olen, 2, 0, recBytes{const_cast<uint8_t*>(text), 7, 7}, 0),
            REC_OK);
  EXPECT_EQ(recFieldCompare(row, other.data(), 2, 0), REC_DIFFER);
  ASSERT_EQ(recDropColumn(other.data(), 5, &olen), REC_OK);
  EXPECT_EQ(recFieldCompare(row, other.data(), 5, 0), REC_DROPPED);
  EXPECT_EQ(recFieldCompare(row, other.data(), 7, 0), REC_NOFIELD);
  // A dropped column, VLOW and VHIGH read as empty ordinary values.
  ASSERT_EQ(recGetLONG(other.data(), 5, 0, &l, &ind, other.data() + olen), REC_OK);
  EXPECT_EQ(ind, REC_VALUE);
  EXPECT_EQ(l, 0);
  (void)end;
}

TEST(TypedField, DecimalsReadBackWithTheirSignAndManyDigits) {
  // A stored field longer than a decimal record carries: the first 255
  // digits, flagged truncated.
  std::vector<uint8_t> row(1000);
  uint32_t len = recFormat(row.data(), 1000, 1);
  std::vector<uint8_t> data(200, 0x99);
  data[0] = 0x82;
  ASSERT_EQ(recPutBYTES(row.data(), 1000, &len, 1, 0, recBytes{data.data(), 200, 200}, 0), REC_OK);
  uint8_t digits[REC_DECIMAL_MAX_DIGITS];
  recDecimal d{0, 0, 0, digits};
  uint32_t ind = 0;
  EXPECT_EQ(recGetDECIMAL(row.data(), 1, 0, &d, &ind, row.data() + len), REC_CUT);
  EXPECT_EQ(ind, REC_TRUNCATED);
  EXPECT_EQ(d.digits, 255);
  EXPECT_EQ(d.sign, 1);
  EXPECT_EQ(d.scale, 2);
  // 255 digits is the most a record holds, and it round-trips.
  std::vector<uint8_t> many(255);
  for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<uint8_t>(i % 10);
  ASSERT_EQ(recPutDECIMAL(row.data(), 1000, &len, 1, 0, recDecimal{0, 255, 127, many.data()}, 0), REC_OK);
  EXPECT_EQ(recGetDECIMAL(row.data(), 1, 0, &d, &ind, row.data() + len), REC_OK);
  EXPECT_EQ(d.digits, 255);
  EXPECT_EQ(d.sign, 0);
  EXPECT_EQ(d.scale, 127);
  EXPECT_EQ(std::memcmp(digits, many.data(), 255), 0);
}

TEST(TypedField, DatesAtTheCalendarsEndsAreStoredOnlyWhenTheyReadBack) {
  // The last days of year 32767 in both calendars and the first days of
  // year -32768: the reference encoder gives each date's stored integer; a
  // date whose day number the readers take is stored as the reference
  // stores it and reads back, any later one is refused with the row alone.
  std::vector<dbut_date> dates;
  const int monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  for (int m = 4; m <= 12; ++m)
    for (int d = 1; d <= monthDays[m - 1]; ++d)
      dates.push_back(dbut_date{32767, static_cast<uint8_t>(m), static_cast<uint8_t>(d), 'j'});
  for (int d = 20; d <= 31; ++d) dates.push_back(dbut_date{32767, 12, static_cast<uint8_t>(d), 'g'});
  for (char cal : {'g', 'j'})
    for (int d = 1; d <= 3; ++d) dates.push_back(dbut_date{-32768, 1, static_cast<uint8_t>(d), cal});
  std::string script;
  for (const dbut_date& d : dates)
    script += "field date " + std::to_string(d.year) + " " + std::to_string(d.month) + " " +
              std::to_string(d.day) + " " + d.cal + "\n";
  const std::vector<std::string> want = rowtest::reference(script);
  ASSERT_EQ(want.size(), dates.size());
  uint8_t row[64];
  uint32_t len = recFormat(row, sizeof row, 2);
  int accepted = 0, refused = 0;
  for (size_t i = 0; i < dates.size(); ++i) {
    const dbut_date& d = dates[i];
    SCOPED_TRACE(std::to_string(d.year) + "-" + std::to_string(d.month) + "-" + std::to_string(d.day) + d.cal);
    // The reference field: a length byte, then the stored integer.
    const std::string& f = want[i];
    int64_t stored = 0;
    for (size_t k = 2; k < f.size(); k += 2) {
      const int64_t byte = std::stoll(f.substr(k, 2), nullptr, 16);
      stored = k == 2 ? (byte >= 128 ? byte - 256 : byte) : stored * 256 + byte;
    }
    const int64_t day = stored + REC_DATE_BASE;
    const std::vector<uint8_t> before(row, row + len);
    uint32_t l = len;
    const int rc = recPutDATE(row, sizeof row, &l, 1, 0, d, 0);
    if (day >= kMinDayNumber && day <= kMaxDayNumber) {
      ++accepted;
      ASSERT_EQ(rc, REC_OK);
      len = l;
      EXPECT_EQ(hex(row, recFieldSize(row)), f);
      dbut_date got{};
      uint32_t ind = 9;
      EXPECT_EQ(recGetDATE(row, 1, 0, &got, &ind, row + len), REC_OK);
      EXPECT_EQ(ind, REC_VALUE);
    } else {
      ++refused;
      EXPECT_EQ(rc, REC_DATE_YEAR0);
      EXPECT_EQ(l, len);
      EXPECT_EQ(std::vector<uint8_t>(row, row + len), before);
    }
  }
  EXPECT_GT(accepted, 0);
  EXPECT_GT(refused, 0);
}

TEST(TypedField, ReadersOfShortOrSpecialFieldsReadNothingElse) {
  // FLOAT, DOUBLE, BOOL and TIMESTAMP_TZ over fields shorter than their
  // width read as empty values (the next field's bytes are not theirs).
  const uint8_t row[] = {VLOW, 1, 0x7F, 0, 2, 0x12, 0x34, ENDREC};
  const uint8_t* end = row + sizeof row;
  uint32_t ind = 0;
  float fl = 1;
  double db = 1;
  uint8_t b = 1;
  recTimeStampTZ tz{1, 1, 1};
  for (uint32_t n : {1u, 2u, 3u, 4u}) {
    ASSERT_EQ(recGetFLOAT(row, n, 0, &fl, &ind, end), REC_OK);
    EXPECT_EQ(fl, 0.0f);
    ASSERT_EQ(recGetDOUBLE(row, n, 0, &db, &ind, end), REC_OK);
    EXPECT_EQ(db, 0.0);
    ASSERT_EQ(recGetTimeStampTZ(row, n, 0, &tz, &ind, end), REC_OK);
    EXPECT_EQ(tz.day, 0);
  }
  ASSERT_EQ(recGetBOOL(row, 1, 0, &b, &ind, end), REC_OK);
  EXPECT_EQ(b, 0);
  ASSERT_EQ(recGetBOOL(row, 2, 0, &b, &ind, end), REC_OK);
  EXPECT_EQ(b, 0x7F);
  // A stored date out of the calendar reads as a refusal, not a date.
  uint8_t far[] = {4, 0x7F, 0xFF, 0xFF, 0xFF, ENDREC};
  dbut_date dt{1, 1, 1, 'g'};
  EXPECT_EQ(recGetDATE(far, 1, 0, &dt, &ind, far + sizeof far), REC_DATE_YEAR0);
  EXPECT_EQ(dt.year, 0);
  // A float beyond the 32-bit range stored as LONG is clamped.
  uint8_t r2[16];
  uint32_t len = recFormat(r2, sizeof r2, 1);
  int32_t l = 0;
  for (auto [f, want] : {std::pair{1e20f, INT32_MAX}, {-1e20f, INT32_MIN}, {-2.9f, -2}, {NAN, 0}}) {
    ASSERT_EQ(recPutLONGFromFLOAT(r2, sizeof r2, &len, 1, 0, f, 0), REC_OK);
    ASSERT_EQ(recGetLONG(r2, 1, 0, &l, &ind, r2 + len), REC_OK);
    EXPECT_EQ(l, want);
  }
  ASSERT_EQ(recPutLONGFromUL64(r2, sizeof r2, &len, 1, 0, 0x1234567880000001ull, 0), REC_OK);
  ASSERT_EQ(recGetLONG(r2, 1, 0, &l, &ind, r2 + len), REC_OK);
  EXPECT_EQ(l, static_cast<int32_t>(0x80000001u));
}

// Two rows of one field each, for the comparers.
struct Pair {
  uint8_t l[128], r[128];
  uint32_t ll, rl;
  Pair() { ll = recFormat(l, 128, 1), rl = recFormat(r, 128, 1); }
};

TEST(TypedField, ComparersOrderValuesUnknownAndSpecials) {
  int res = 9;
  Pair p;
  // Unknown sorts above every value; two unknowns are equal.
  ASSERT_EQ(recPutLONG(p.r, 128, &p.rl, 1, 0, 5, 0), REC_OK);
  ASSERT_EQ(recCmpLONG(p.l, p.r, 1, 0, &res), REC_OK);
  EXPECT_EQ(res, 1);
  ASSERT_EQ(recCmpLONG(p.r, p.l, 1, 0, &res), REC_OK);
  EXPECT_EQ(res, -1);
  ASSERT_EQ(recCmpLONG(p.l, p.l, 1, 0, &res), REC_OK);
  EXPECT_EQ(res, 0);
  ASSERT_EQ(recPutLONG(p.l, 128, &p.ll, 1, 0, -7, 0), REC_OK);
  ASSERT_EQ(recCmpLONG(p.l, p.r, 1, 0, &res), REC_OK);
  EXPECT_EQ(res, -1);
  EXPECT_EQ(recCmpLONG(p.l, p.r, 2, 0, &res), REC_NOFIELD);
  // TODAY below every date.
  ASSERT_EQ(recPutDATE(p.l, 128, &p.ll, 1, 0, dbut_date{}, REC_TODAY), REC_OK);
  ASSERT_EQ(recPutDATE(p.r, 128, &p.rl, 1, 0, dbut_date{-4000, 1, 1, 'j'}, 0), REC_OK);
  ASSERT_EQ(recCmpDATE(p.l, p.r, 1, 0, &res), REC_OK);
  EXPECT_EQ(res, -1);
  // NOW below every time stamp; NOWUTC likewise, the offset ignored.
  ASSERT_EQ(recPutTimeStamp(p.l, 128, &p.ll, 1, 0, recTimeStamp{}, REC_NOW), REC_OK);
  ASSERT_EQ(recPutTimeStamp(p.r, 128, &p.rl, 1, 0, recTimeStamp{5, -2000000}, 0), REC_OK);
  ASSERT_EQ(recCmpTimeStamp(p.l, p.r, 1, 0, &res), REC_OK);
  EXPECT_EQ(res, -1);
  ASSERT_EQ(recPutTimeStampTZ(p.l, 128, &p.ll, 1, 0, recTimeStampTZ{10, 3, 60}, 0), REC_OK);
  ASSERT_EQ(recPutTimeStampTZ(p.r, 128, &p.rl, 1, 0, recTimeStampTZ{10, 3, -300}, 0), REC_OK);
  ASSERT_EQ(recCmpTimeStampTZ(p.l, p.r, 1, 0, &res), REC_OK);
  EXPECT_EQ(res, 0);
  // Numbers by value; a NaN pair is unordered (-1).
  ASSERT_EQ(recPutDOUBLE(p.l, 128, &p.ll, 1, 0, -0.5, 0), REC_OK);
  ASSERT_EQ(recPutDOUBLE(p.r, 128, &p.rl, 1, 0, -0.25, 0), REC_OK);
  ASSERT_EQ(recCmpDOUBLE(p.l, p.r, 1, 0, &res), REC_OK);
  EXPECT_EQ(res, -1);
  ASSERT_EQ(recPutFLOAT(p.l, 128, &p.ll, 1, 0, NAN, 0), REC_OK);
  ASSERT_EQ(recPutFLOAT(p.r, 128, &p.rl, 1, 0, 1.0f, 0), REC_OK);
  ASSERT_EQ(recCmpFLOAT(p.l, p.r, 1, 0, &res), REC_OK);
  EXPECT_EQ(res, -1);
  ASSERT_EQ(recPutBOOL(p.l, 128, &p.ll, 1, 0, 7, 0), REC_OK);
  ASSERT_EQ(recPutBOOL(p.r, 128, &p.rl, 1, 0, 0, 0), REC_OK);
  ASSERT_EQ(recCmpBOOL(p.l, p.r, 1, 0, &res), REC_OK);
  EXPECT_EQ(res, 1);
  for (auto [a, b, want] : {std::tuple{-3, 4, -1}, {100, 100, 0}, {127, -128, 1}}) {
    ASSERT_EQ(recPutSMALL(p.l, 128, &p.ll, 1, 0, static_cast<int16_t>(a), 0), REC_OK);
    ASSERT_EQ(recPutSMALL(p.r, 128, &p.rl, 1, 0, static_cast<int16_t>(b), 0), REC_OK);
    ASSERT_EQ(recCmpSMALL(p.l, p.r, 1, 0, &res), REC_OK);
    EXPECT_EQ(res, want);
    ASSERT_EQ(recCmpTINY(p.l, p.r, 1, 0, &res), REC_OK);
    EXPECT_EQ(res, want);
    ASSERT_EQ(recCmpLONG64(p.l, p.r, 1, 0, &res), REC_OK);
    EXPECT_EQ(res, want);
    ASSERT_EQ(recCmpTIME(p.l, p.r, 1, 0, &res), REC_OK);
    EXPECT_EQ(res, want);
  }
}

TEST(TypedField, ByteComparisonPadsAndDefersToItsCallback) {
  Pair p;
  auto put = [](uint8_t* row, uint32_t* len, const std::string& s) {
    recBytes b{reinterpret_cast<uint8_t*>(const_cast<char*>(s.data())), static_cast<uint32_t>(s.size()),
               static_cast<uint32_t>(s.size())};
    ASSERT_EQ(recPutBYTES(row, 128, len, 1, 0, b, 0), REC_OK);
  };
  int res = 9;
  const struct {
    std::string l, r;
    int want;
  } cases[] = {{"ab", "ab  ", 0}, {"ab", std::string("ab\x01", 3), -1}, {"ab\xff", "ab", 1},
               {"abc", "abd", -1}, {"", "  ", 0}, {"b", "ab", 1}};
  for (const auto& c : cases) {
    put(p.l, &p.ll, c.l);
    put(p.r, &p.rl, c.r);
    ASSERT_EQ(recCmpBYTES(p.l, p.r, 1, 0, nullptr, nullptr, ' ', &res), REC_OK);
    EXPECT_EQ(res, c.want) << hex(reinterpret_cast<const uint8_t*>(c.l.data()), c.l.size());
  }
  int calls = 0;
  auto cb = [](void* d, const uint8_t*, uint32_t ll, const uint8_t*, uint32_t rl, int* r) {
    ++*static_cast<int*>(d);
    *r = ll == rl ? 0 : 1;
    return 0;
  };
  ASSERT_EQ(recCmpBYTES(p.l, p.r, 1, 0, cb, &calls, ' ', &res), REC_OK);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(res, 1);
}

TEST(TypedField, DecimalComparisonAgreesWithPythonDecimal) {
  ValGen gen(99);
  std::vector<std::pair<Val, Val>> pairs;
  std::string input;
  auto text = [](const Val& v) {
    std::string digits;
    for (uint8_t d : v.store) digits += static_cast<char>('0' + d);
    return std::to_string(v.sign) + " " + std::to_string(v.scale) + " " + (digits.empty() ? "-" : digits);
  };
  auto dec = [](uint8_t sign, uint8_t scale, const std::string& digits) {
    Val v;
    v.type = REC_DECIMAL;
    v.sign = sign;
    v.scale = scale;
    for (char c : digits) v.store.push_back(static_cast<uint8_t>(c - '0'));
    return v;
  };
  // 1.50 = 1.5, 1.51 > 1.5, -1.51 < -1.5; leading zeros and signed zeros.
  for (auto [a, b] : {std::pair{dec(1, 2, "150"), dec(1, 1, "15")}, {dec(1, 2, "151"), dec(1, 1, "15")},
                      {dec(0, 2, "151"), dec(0, 1, "15")}, {dec(1, 0, "012"), dec(1, 0, "13")},
                      {dec(0, 2, "000"), dec(1, 0, "")}, {dec(0, 4, "0012"), dec(1, 3, "12")}}) {
    input += text(a) + " " + text(b) + "\n";
    pairs.emplace_back(a, b);
  }
  for (int i = 0; i < 2000; ++i) {
    Val a = gen.make(REC_DECIMAL);
    Val b = gen.pick(3) == 0 ? a : gen.make(REC_DECIMAL);
    if (gen.pick(4) == 0 && !b.store.empty()) {
      b.store.push_back(0);  // trailing zero: the same value
      ++b.scale;
    }
    input += text(a) + " " + text(b) + "\n";
    pairs.emplace_back(std::move(a), std::move(b));
  }
  const std::string py = daktest::python(
      "import sys\n"
      "from decimal import Decimal, getcontext\n"
      "getcontext().prec = 400\n"
      "def dec(s, sc, d):\n"
      "    if d == '-':\n"
      "        return Decimal(0)\n"
      "    v = Decimal(int(d)).scaleb(-int(sc))\n"
      "    return v if s == '1' else -v\n"
      "out = []\n"
      "for line in sys.stdin.read().splitlines():\n"
      "    w = line.split()\n"
      "    a, b = dec(*w[:3]), dec(*w[3:])\n"
      "    out.append(str((a > b) - (a < b)))\n"
      "print(' '.join(out))\n",
      input);
  std::string ours;
  Pair p;
  for (const auto& [a, b] : pairs) {
    ASSERT_EQ(recPutField(p.l, 128, &p.ll, 1, 0, a.record()), REC_OK);
    ASSERT_EQ(recPutField(p.r, 128, &p.rl, 1, 0, b.record()), REC_OK);
    int res = 9;
    ASSERT_EQ(recCmpDECIMAL(p.l, p.r, 1, 0, nullptr, nullptr, &res), REC_OK);
    ours += (ours.empty() ? "" : " ") + std::to_string(res);
  }
  EXPECT_EQ(ours + "\n", py);
}

TEST(TypedField, LocatorsRoundTripInBothVersionsAndTheLegacyForm) {
  uint8_t row[256];
  uint32_t len = recFormat(row, sizeof row, 3);
  for (int64_t rowid : {int64_t{5}, int64_t{2147483647}, int64_t{2147483648}, int64_t{0x123456789ABCDEF}}) {
    recLobLocator put{};
    put.attr[0] = 106;
    put.attr[1] = 2;
    put.objectNumber = -12;
    put.length = 123456;
    put.second = 789;
    put.rowid = rowid;
    ASSERT_EQ(recPutClobLocator(row, sizeof row, &len, 2, &put, 0), REC_OK);
    EXPECT_EQ(put.version, rowid <= 2147483647 ? 1 : 2);
    const uint8_t* f = recFindField(row, 2);
    EXPECT_EQ(recFieldLength(f), put.version == 1 ? REC_LOCATOR_V1 : REC_LOCATOR_V2);
    recLobLocator got{};
    uint32_t ind = 9;
    ASSERT_EQ(recGetClobLocator(row, 2, &got, &ind, row + len), REC_OK);
    EXPECT_EQ(ind, REC_VALUE);
    EXPECT_EQ(got.rowid, rowid);
    EXPECT_EQ(got.objectNumber, -12);
    EXPECT_EQ(got.length, 123456);
    EXPECT_EQ(got.second, 789);
    EXPECT_EQ(got.attr[0], 106);
    EXPECT_EQ(got.attr[1], 2);
    ASSERT_EQ(recGetBlobLocator(row, 2, &got, &ind, row + len), REC_OK);
    EXPECT_EQ(got.attr[0], 0);  // only the CLOB reader fills the attribute bytes
    EXPECT_EQ(got.rowid, rowid);
  }
  // The legacy text form, read by the BLOB reader only.
  std::string legacy = "lvarbinary";
  legacy.resize(21, ' ');
  legacy += "000000042";
  legacy.resize(39, ' ');
  legacy += "000123456";
  ASSERT_EQ(recPutBYTES(row, sizeof row, &len, 1, 0,
                        recBytes{reinterpret_cast<uint8_t*>(legacy.data()), 48, 48}, 0),
            REC_OK);
  recLobLocator got{};
  uint32_t ind = 0;
  ASSERT_EQ(recGetBlobLocator(row, 1, &got, &ind, row + len), REC_OK);
  EXPECT_EQ(got.version, 0);
  EXPECT_EQ(got.objectNumber, 42);
  EXPECT_EQ(got.rowid, 123456);
  EXPECT_EQ(got.length, -1);
  EXPECT_EQ(recGetClobLocator(row, 1, &got, &ind, row + len), REC_BADLOCATOR);
  // Object numbers are 16-bit: a legacy text one past them names no object
  // (cut to 16 bits it would name another: 40000 is -25536, 65578 is 42),
  // while the highest and zero read as they are.
  const struct {
    const char* number;
    int expect;
    int16_t object;
  } numbers[] = {{"000032767", REC_OK, 32767}, {"000000000", REC_OK, 0}, {"000032768", REC_BADLOCATOR, 0},
                 {"000040000", REC_BADLOCATOR, 0}, {"000065578", REC_BADLOCATOR, 0},
                 {"999999999", REC_BADLOCATOR, 0}};
  for (const auto& c : numbers) {
    SCOPED_TRACE(c.number);
    std::string text = legacy;
    text.replace(21, 9, c.number);
    ASSERT_EQ(recPutBYTES(row, sizeof row, &len, 1, 0,
                          recBytes{reinterpret_cast<uint8_t*>(text.data()), 48, 48}, 0),
              REC_OK);
    got = recLobLocator{};
    got.objectNumber = 7;
    EXPECT_EQ(recGetBlobLocator(row, 1, &got, &ind, row + len), c.expect);
    if (c.expect == REC_OK) {
      EXPECT_EQ(got.objectNumber, c.object);
      EXPECT_EQ(got.rowid, 123456);
    }
  }
  // An unknown version, a version-2 image cut short, a value too long.
  for (std::string bad : {std::string("\x03", 1) + std::string(20, 'a'), std::string("\x02", 1) + std::string(16, 'a'),
                          std::string(60, '\x01')}) {
    ASSERT_EQ(recPutBYTES(row, sizeof row, &len, 1, 0,
                          recBytes{reinterpret_cast<uint8_t*>(bad.data()), static_cast<uint32_t>(bad.size()),
                                   static_cast<uint32_t>(bad.size())},
                          0),
              REC_OK);
    got.rowid = 77;
    EXPECT_EQ(recGetBlobLocator(row, 1, &got, &ind, row + len), bad.size() > 53 ? REC_CUT : REC_BADLOCATOR);
    if (bad.size() > 53) {
      EXPECT_EQ(got.rowid, 77);  // untouched
    }
  }
  // A special value stores its kind and reads back cleared.
  recLobLocator u{};
  u.rowid = 9;
  ASSERT_EQ(recPutBlobLocator(row, sizeof row, &len, 3, &u, REC_UNKNOWN), REC_OK);
  got.rowid = 5;
  ASSERT_EQ(recGetBlobLocator(row, 3, &got, &ind, row + len), REC_OK);
  EXPECT_EQ(ind, REC_UNKNOWN);
  EXPECT_EQ(got.rowid, 0);
}

// Substrings at every start (1-based; 0 taken as 1) and every wanted
// length over a value of 8 bytes, against std::string::substr.
TEST(TypedField, SubstringsAtEveryStartAndLengthAgreeWithSubstr) {
  uint8_t row[64];
  uint32_t len = recFormat(row, sizeof row, 2);
  const std::string text = "abcdefgh";
  ASSERT_EQ(recPutBYTES(row, sizeof row, &len, 2, 0,
                        recBytes{reinterpret_cast<uint8_t*>(const_cast<char*>(text.data())), 8, 8}, 0),
            REC_OK);
  for (uint32_t start = 0; start <= 10; ++start) {
    for (uint32_t want = 0; want <= 9; ++want) {
      uint8_t sub[16];
      std::memset(sub, 0x55, sizeof sub);
      recBytes s{sub, sizeof sub, want};
      uint32_t ind = 99;
      ASSERT_EQ(recGetSubstring(row, 2, 0, &s, &ind, start, row + len), REC_OK) << start << " " << want;
      const size_t from = start == 0 ? 0 : start - 1;
      const std::string expect = from < text.size() ? text.substr(from, want) : std::string();
      EXPECT_EQ(ind, REC_VALUE);
      ASSERT_EQ(s.length, expect.size()) << "start " << start << " length " << want;
      EXPECT_EQ(std::string(reinterpret_cast<char*>(sub), s.length), expect) << "start " << start;
      EXPECT_EQ(sub[s.length], 0) << "start " << start << " length " << want;
    }
  }
}

// A TIMESTAMP_TZ field whose time takes no bytes (8 bytes: the date and the
// offset) reads its date and offset with the time 0, as a LONG of no bytes
// reads 0; shorter fields read as the empty value.
TEST(TypedField, ATimeStampTZOfEightBytesKeepsItsDateAndOffset) {
  const uint8_t row[] = {8, 0x00, 0x25, 0x3F, 0x90, 0xFF, 0xFF, 0xFE, 0xD4,  // day 2441104, offset -300
                         7, 0x00, 0x25, 0x3F, 0x90, 0xFF, 0xFF, 0xFE, ENDREC};
  const uint8_t* end = row + sizeof row;
  recTimeStampTZ tz{1, 1, 1};
  uint32_t ind = 99;
  ASSERT_EQ(recGetTimeStampTZ(row, 1, 0, &tz, &ind, end), REC_OK);
  EXPECT_EQ(ind, REC_VALUE);
  EXPECT_EQ(tz.time, 0);
  EXPECT_EQ(tz.day, 0x00253F90);
  EXPECT_EQ(tz.tz, -300);
  ASSERT_EQ(recGetTimeStampTZ(row, 2, 0, &tz, &ind, end), REC_OK);
  EXPECT_EQ(tz.time, 0);
  EXPECT_EQ(tz.day, 0);
  EXPECT_EQ(tz.tz, 0);
}

// Stored times of day and zone offsets against Python's datetime: a time
// is a datetime.time of its hours, minutes, seconds and milliseconds, an
// offset a datetime.timezone of its minutes. What Python refuses (a time
// outside its day, an offset of a day or more) the readers of TIME,
// TIMESTAMP and TIMESTAMP_TZ fields refuse as the DATE reader refuses a
// day out of the calendar (REC_DATE_YEAR0, the value cleared); what it
// takes reads back as the same hours, minutes, seconds and milliseconds.
TEST(TypedField, StoredTimesAndOffsetsOutsideTheirRangeAreRefused) {
  const int32_t times[] = {0,        1,         999,       59999,      86399999, 86400000, 86400001,
                           -1,       -86400000, 90000000,  INT32_MAX,  INT32_MIN, 43200000};
  const int32_t offsets[] = {0, 1, -1, 330, -300, 840, -720, 899, 1439, -1439, 1440, -1440, 32767, INT32_MIN};
  std::string ask;
  for (int32_t t : times) ask += "t " + std::to_string(t) + "\n";
  for (int32_t z : offsets) ask += "z " + std::to_string(z) + "\n";
  const std::string verdicts = daktest::python(
      "import sys, datetime\n"
      "for line in sys.stdin:\n"
      "  k, v = line.split(); v = int(v)\n"
      "  try:\n"
      "    if k == 't':\n"
      "      h, r = divmod(v, 3600000); mi, r = divmod(r, 60000); se, ms = divmod(r, 1000)\n"
      "      datetime.time(h, mi, se, ms * 1000)\n"
      "      print(k, 'ok', h, mi, se, ms)\n"
      "    else:\n"
      "      datetime.timezone(datetime.timedelta(minutes=v))\n"
      "      print(k, 'ok')\n"
      "  except (ValueError, OverflowError):\n"
      "    print(k, 'bad')\n",
      ask);
  std::istringstream in(verdicts);
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  ASSERT_EQ(lines.size(), std::size(times) + std::size(offsets)) << verdicts;
  size_t at = 0;
  int refused = 0, taken = 0;
  auto oneField = [](std::vector<uint8_t>* row, uint32_t* len) {
    row->assign(64, 0);
    *len = recFormat(row->data(), 64, 1);
  };
  for (int32_t t : times) {
    SCOPED_TRACE("time " + std::to_string(t));
    std::istringstream w(lines[at++]);
    std::string kind, verdict;
    int h = 0, mi = 0, se = 0, ms = 0;
    w >> kind >> verdict >> h >> mi >> se >> ms;
    const bool ok = verdict == "ok";
    (ok ? taken : refused) += 1;
    const int want = ok ? REC_OK : REC_DATE_YEAR0;
    std::vector<uint8_t> row;
    uint32_t len = 0, ind = 9;
    // TIME: the milliseconds as LONG.
    oneField(&row, &len);
    ASSERT_EQ(recPutLONG(row.data(), 64, &len, 1, 0, t, REC_VALUE), REC_OK);
    dbut_time tm{7, 7, 7, 7};
    EXPECT_EQ(recGetTIME(row.data(), 1, 0, &tm, &ind, row.data() + len), want);
    if (ok) {
      EXPECT_EQ(tm.hour, h);
      EXPECT_EQ(tm.minute, mi);
      EXPECT_EQ(tm.second, se);
      EXPECT_EQ(tm.msec, ms);
    } else {
      EXPECT_EQ(tm.hour + tm.minute + tm.second + tm.msec, 0);
    }
    // TIMESTAMP: a day of the calendar and the time.
    oneField(&row, &len);
    ASSERT_EQ(recPutTimeStamp(row.data(), 64, &len, 1, 0, recTimeStamp{t, 18141}, REC_VALUE), REC_OK);
    recTimeStamp ts{7, 7};
    EXPECT_EQ(recGetTimeStamp(row.data(), 1, 0, &ts, &ind, row.data() + len), want);
    EXPECT_EQ(ts.time, ok ? t : 0);
    EXPECT_EQ(ts.day, ok ? 18141 : 0);
    // The comparers that read through these readers pass the refusal on.
    int result = 5;
    EXPECT_EQ(recCmpTimeStamp(row.data(), row.data(), 1, 0, &result, row.data() + len, row.data() + len), want);
    // TIMESTAMP_TZ: the time in UTC with a zone that exists.
    oneField(&row, &len);
    ASSERT_EQ(recPutTimeStampTZ(row.data(), 64, &len, 1, 0, recTimeStampTZ{t, 18141, 60}, REC_VALUE),
              REC_OK);
    recTimeStampTZ tz{7, 7, 7};
    EXPECT_EQ(recGetTimeStampTZ(row.data(), 1, 0, &tz, &ind, row.data() + len), want);
    EXPECT_EQ(tz.time, ok ? t : 0);
    EXPECT_EQ(tz.tz, ok ? 60 : 0);
    EXPECT_EQ(recCmpTimeStampTZ(row.data(), row.data(), 1, 0, &result, row.data() + len, row.data() + len), want);
  }
  for (int32_t z : offsets) {
    SCOPED_TRACE("offset " + std::to_string(z));
    const bool ok = lines[at++] == "z ok";
    (ok ? taken : refused) += 1;
    std::vector<uint8_t> row;
    uint32_t len = 0, ind = 9;
    oneField(&row, &len);
    ASSERT_EQ(recPutTimeStampTZ(row.data(), 64, &len, 1, 0, recTimeStampTZ{3600000, 18141, z}, REC_VALUE),
              REC_OK);
    recTimeStampTZ tz{7, 7, 7};
    EXPECT_EQ(recGetTimeStampTZ(row.data(), 1, 0, &tz, &ind, row.data() + len), ok ? REC_OK : REC_DATE_YEAR0);
    EXPECT_EQ(tz.tz, ok ? z : 0);
    EXPECT_EQ(tz.time, ok ? 3600000 : 0);
    int result = 5;
    EXPECT_EQ(recCmpTimeStampTZ(row.data(), row.data(), 1, 0, &result, row.data() + len, row.data() + len),
              ok ? REC_OK : REC_DATE_YEAR0);
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(taken, 0);
}

// Stored DECIMAL fields, damaged ones among them, against Python's decimal:
// the scale byte, then the half bytes as digits, an odd count's final 15
// dropped, make a Decimal of (sign, digits, -scale). What Python refuses
// (a half byte of 10 to 15 that is no final 15) the reader refuses with
// REC_BADDECIMAL and an empty value; what it takes reads back as the same
// sign, digits and scale.
TEST(TypedField, StoredDecimalsWhoseHalfBytesAreNoDigitsAreRefused) {
  const char* const fields[] = {
      "81125f", "01125f", "8112", "811a",   "81f1",   "8112f5", "81ff", "81af",   "ff12",
      "80",     "00",     "8100", "0100",   "821234", "81123c", "81e0", "7f9999", "81125f5f",
  };
  std::string ask;
  for (const char* f : fields) ask += std::string(f) + "\n";
  const std::string verdicts = daktest::python(
      "import sys, decimal\n"
      "for line in sys.stdin:\n"
      "  b = bytes.fromhex(line.strip())\n"
      "  halves = [h for x in b[1:] for h in (x >> 4, x & 15)]\n"
      "  if halves and halves[-1] == 15: halves.pop()\n"
      "  try:\n"
      "    t = decimal.Decimal((0 if b[0] & 128 else 1, tuple(halves), -(b[0] & 127))).as_tuple()\n"
      "    print('ok', 1 - t.sign, -t.exponent, ''.join(map(str, halves)) or '-')\n"
      "  except ValueError:\n"
      "    print('bad')\n",
      ask);
  std::istringstream in(verdicts);
  int refused = 0, taken = 0;
  for (const char* f : fields) {
    SCOPED_TRACE(f);
    std::string verdict;
    ASSERT_TRUE(in >> verdict) << verdicts;
    // A row of the one field as stored: its length as kind byte, its bytes.
    const size_t n = std::strlen(f) / 2;
    std::vector<uint8_t> row{uint8_t(n)};
    for (size_t i = 0; i < n; ++i) row.push_back(uint8_t(std::stoi(std::string(f + 2 * i, 2), nullptr, 16)));
    row.push_back(ENDREC);
    const uint32_t len = uint32_t(row.size());
    uint8_t digits[300];
    recDecimal v{7, 7, 7, digits};
    uint32_t ind = 9;
    const int rc = recGetDECIMAL(row.data(), 1, 0, &v, &ind, row.data() + len);
    if (verdict == "bad") {
      ++refused;
      EXPECT_EQ(rc, REC_BADDECIMAL);
      EXPECT_EQ(v.digits, 0);
      EXPECT_EQ(v.scale, 0);
      continue;
    }
    ++taken;
    int sign = 0, scale = 0;
    std::string want;
    in >> sign >> scale >> want;
    ASSERT_EQ(rc, REC_OK);
    EXPECT_EQ(v.sign, sign);
    EXPECT_EQ(v.scale, scale);
    std::string got;
    for (int i = 0; i < v.digits; ++i) got += char('0' + digits[i]);
    EXPECT_EQ(got.empty() ? "-" : got, want);
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(taken, 0);
}

// A locator image of either version one byte (or more) short of its fields
// is refused whole; the full length reads back.
TEST(TypedField, LocatorImagesShortOfTheirFieldsAreRefused) {
  for (uint8_t version : {uint8_t{1}, uint8_t{2}}) {
    const uint32_t full = version == 1 ? REC_LOCATOR_V1 : REC_LOCATOR_V2;
    for (uint32_t size = 1; size <= full; ++size) {
      std::vector<uint8_t> image(size, 0x11);
      image[0] = version;
      uint8_t row[64];
      uint32_t len = recFormat(row, sizeof row, 1);
      ASSERT_EQ(recPutBYTES(row, sizeof row, &len, 1, 0, recBytes{image.data(), size, size}, 0), REC_OK);
      for (bool clob : {false, true}) {
        recLobLocator got{};
        uint32_t ind = 9;
        const int rc = clob ? recGetClobLocator(row, 1, &got, &ind, row + len)
                            : recGetBlobLocator(row, 1, &got, &ind, row + len);
        EXPECT_EQ(rc, size < full ? REC_BADLOCATOR : REC_OK) << "version " << int{version} << " size " << size;
        if (size == full) {
          EXPECT_EQ(got.second, 0x11111111);
        }
      }
    }
  }
}

}  // namespace
}  // namespace recfield_test
}  // namespace dak
