// Tests of dates, times and time stamps: Gregorian day numbers against
// Python's datetime, Julian and far dates against the published
// Julian-day-number formulas, refusals with their codes, clock times, and
// the time stamps and log prefixes in several zones.
#include "runtime/datetime.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/oracle.h"

namespace dak {
namespace {

// C++ division truncates toward zero, so the quotient drops by one when a remainder is left and
// the signs differ: -1 / 4 is 0, but fdiv(-1, 4) is -1. The far negative years depend on this,
// since year -32768 still leaves y below zero after 4800 is added in formulaDayNumber. The divisor
// must not be zero.
int64_t fdiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The published Julian-day-number formulas (integer arithmetic with floor
// division), for a calendar year (no year 0); day number = JDN + 1.
int64_t formulaDayNumber(int year, int month, int day, bool julian) {
  // With no year 0 in the calendar, year -1 becomes 0 here and -5 becomes -4, which keeps the leap
  // years at multiples of four across the gap.
  const int64_t y0 = year < 0 ? year + 1 : year;  // astronomical year
  // This is 1 for January and February and 0 for the other months, so those two count as the end
  // of the year before. The leap day then falls last in the shifted year and needs no special
  // case.
  const int64_t a = fdiv(14 - month, 12);
  const int64_t y = y0 + 4800 - a;
  const int64_t m = month + 12 * a - 3;
  // With m counted from March as 0, (153 * m + 2) / 5 gives the days before that month: 0 for
  // March, 31 for April, 61 for May. A day past the month's end simply runs on into the next
  // month, which the tests of refused dates use for their expected values.
  int64_t jdn = day + fdiv(153 * m + 2, 5) + 365 * y + fdiv(y, 4);
  // The Gregorian branch takes out the century leap days and puts back every fourth one. For
  // 2000-01-01, a is 1, y is 6799 and m is 10, which gives 2451545, so the function returns
  // 2451546.
  jdn += julian ? -32083 : -fdiv(y, 100) + fdiv(y, 400) - 32045;
  return jdn + 1;
}

bool gregorianLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, as it indexes the table unchecked. Negative years are shifted by one
// before the leap test, so -1 and -5 are Julian leap years, and 1900 has 29 days in February only
// when julian is set.
int monthDays(int y, int m, bool julian) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int64_t a = y < 0 ? y + 1 : y;
  const bool leap = julian ? fdiv(a, 4) * 4 == a : gregorianLeap(static_cast<int>(a));
  return kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

struct Ymd {
  int y, m, d;
};

// Sets the zone for one test and restores the previous one.
class ZoneGuard {
 public:
  // The old value is copied into a string because setenv may invalidate the pointer getenv
  // returned. TZ belongs to the whole process, so guards must end in the reverse order of their
  // creation; two in one scope do so by themselves.
  explicit ZoneGuard(const char* tz) {
    const char* old = std::getenv("TZ");
    // An unset TZ and an empty one are different settings to the C library, so whether the
    // variable existed is kept apart from its text.
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    // The C library holds its own copy of the zone rules; without this call a conversion such as
    // localtime_r might go on using the previous zone.
    tzset();
  }
  ~ZoneGuard() {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// Each date goes through fmsdate and back through fmxdate, with Python supplying the day number,
// month length, day of the year and leap flag. Python's dates end at year 9999, which sets the
// upper limit here, and its calendar is Gregorian throughout, so 1582 starts at 15 October.
TEST(DateTime, GregorianDayNumbersAgreeWithPython) {
  std::vector<Ymd> dates;
  // Whole years around the reform and the century rules, then random days.
  for (int y : {1582, 1583, 1600, 1700, 1800, 1900, 1999, 2000, 2023, 2024, 2100, 2400, 9999})
    for (int m = 1; m <= 12; ++m)
      for (int d = 1; d <= monthDays(y, m, false); ++d)
        if (!(y == 1582 && (m < 10 || (m == 10 && d < 15)))) dates.push_back({y, m, d});
  // The fixed seed repeats the same random dates on each run, so a failure can be reproduced.
  std::mt19937 rng(1143);
  for (int i = 0; i < 5000; ++i) {
    const int y = std::uniform_int_distribution<int>(1583, 9999)(rng);
    const int m = std::uniform_int_distribution<int>(1, 12)(rng);
    const int d = std::uniform_int_distribution<int>(1, monthDays(y, m, false))(rng);
    dates.push_back({y, m, d});
  }
  std::ostringstream in;
  for (const Ymd& x : dates) in << x.y << ' ' << x.m << ' ' << x.d << '\n';
  // All dates go through a single Python process, one line in and one line out, in the same order.
  // Python's ordinal counts from 1 at 0001-01-01, and adding 1721426 moves it to this numbering:
  // 1970-01-01 is ordinal 719163, hence 2440589.
  const std::string out = daktest::python(
      "import sys, datetime, calendar\n"
      "for line in sys.stdin:\n"
      "    y, m, d = map(int, line.split())\n"
      "    t = datetime.date(y, m, d)\n"
      "    print(t.toordinal() + 1721426, calendar.monthrange(y, m)[1],\n"
      "          t.timetuple().tm_yday, int(calendar.isleap(y)))\n",
      in.str());
  std::istringstream res(out);
  size_t checked = 0;
  for (const Ymd& x : dates) {
    int64_t want;
    int mdays, yday, leap;
    // The answers are matched to the dates by position alone, so a missing or unreadable line has
    // to end the test here; going on would compare later dates with the wrong results.
    ASSERT_TRUE(res >> want >> mdays >> yday >> leap);
    fmdate d;
    d.year = static_cast<int16_t>(x.y);
    d.month = static_cast<uint16_t>(x.m);
    d.day = static_cast<uint16_t>(x.d);
    d.cal = 'g';
    int32_t dn = 0;
    ASSERT_EQ(fmsdate(&dn, &d), DATE_OK) << x.y << '-' << x.m << '-' << x.d;
    EXPECT_EQ(dn, want) << x.y << '-' << x.m << '-' << x.d;
    EXPECT_EQ(d.mdays, mdays);
    EXPECT_EQ(d.yday, yday);
    EXPECT_EQ(d.leap, leap);
    fmdate back;
    // The calendar is an input to fmxdate, although the rest of the structure is output, so it
    // must be set before the call.
    back.cal = 'g';
    ASSERT_EQ(fmxdate(&back, dn), DATE_OK);
    EXPECT_EQ(back.year, x.y);
    EXPECT_EQ(back.month, x.m);
    EXPECT_EQ(back.day, x.d);
    EXPECT_EQ(back.yday, yday);
    // The engine twins agree.
    dbut_date e;
    e.year = d.year;
    e.month = static_cast<uint8_t>(x.m);
    e.day = static_cast<uint8_t>(x.d);
    e.cal = 'g';
    int32_t edn = 0;
    EXPECT_EQ(dbut_utDateToLong(&edn, &e), DATE_OK);
    EXPECT_EQ(edn, dn);
    ++checked;
  }
  EXPECT_EQ(checked, dates.size());
  // The list holds 78 days of 1582, 4384 days of the twelve other whole years and 5000 random
  // ones, 9462 in all. The floor catches a change that would quietly leave the loop with little to
  // check.
  EXPECT_GT(checked, 9000u);
}

TEST(DateTime, JulianAndFarDatesAgreeWithTheFormulas) {
  // The letter passed in and the calendar that applies are separate fields because they can
  // differ: a date before the reform passed with 'g' is still counted as Julian.
  struct Case {
    Ymd date;
    char cal;
    bool julian;  // the calendar the date is in
  };
  std::vector<Case> cases;
  for (int y : {-32768, -4713, -101, -5, -1, 1, 4, 100, 1000, 1500, 1582})
    for (int m = 1; m <= 12; ++m)
      for (int d = 1; d <= monthDays(y, m, true); ++d)
        if (!(y == 1582 && (m > 10 || (m == 10 && d > 14))))
          cases.push_back({{y, m, d}, 'g', true});  // before the reform: Julian anyway
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    int y = std::uniform_int_distribution<int>(-32768, 32767)(rng);
    // The calendar has no year 0, and fmsdate refuses it, so a drawn 0 becomes 1.
    if (y == 0) y = 1;
    const int m = std::uniform_int_distribution<int>(1, 12)(rng);
    const bool pre = y < 1582;
    const bool julian = pre || (i % 2 == 0);
    const int d = std::uniform_int_distribution<int>(1, monthDays(y, m, julian))(rng);
    if (y == 1582 && m >= 10) continue;
    cases.push_back({{y, m, d}, julian ? 'j' : 'g', julian});
  }
  // Julian dates after the reform, asked for with "j".
  cases.push_back({{1582, 10, 15}, 'j', true});
  cases.push_back({{1900, 2, 29}, 'j', true});
  // By this year the Julian calendar runs 244 days behind the Gregorian, so this date lies 244
  // days past kMaxDayNumber, which is the Gregorian 31 December 32767. Of the Julian dates in
  // 32767, 1 May is the last that fits.
  cases.push_back({{32767, 12, 31}, 'j', true});  // beyond the range as a day number
  for (const Case& c : cases) {
    fmdate d;
    d.year = static_cast<int16_t>(c.date.y);
    d.month = static_cast<uint16_t>(c.date.m);
    d.day = static_cast<uint16_t>(c.date.d);
    d.cal = c.cal;
    int32_t dn = 0;
    if (formulaDayNumber(c.date.y, c.date.m, c.date.d, c.julian) > kMaxDayNumber) {
      // Late Julian dates of 32767 lie beyond the range, either way.
      EXPECT_EQ(fmsdate(&dn, &d), DATE_RANGE) << c.date.y << '-' << c.date.m << '-' << c.date.d;
      // The refused call must leave the output alone, so dn keeps the 0 it was given above.
      EXPECT_EQ(dn, 0);
      fmdate back;
      back.cal = 'j';
      EXPECT_EQ(fmxdate(&back, kMaxDayNumber + 1), DATE_RANGE);
      continue;
    }
    ASSERT_EQ(fmsdate(&dn, &d), DATE_OK) << c.date.y << '-' << c.date.m << '-' << c.date.d;
    EXPECT_EQ(dn, formulaDayNumber(c.date.y, c.date.m, c.date.d, c.julian))
        << c.date.y << '-' << c.date.m << '-' << c.date.d << ' ' << c.cal;
    EXPECT_EQ(d.mdays, monthDays(c.date.y, c.date.m, c.julian));
    fmdate back;
    back.cal = c.julian ? 'j' : 'g';
    // The letter 'x' is refused for later days, so a successful conversion here shows that the
    // calendar is not consulted up to day 2299161.
    if (dn <= 2299161) back.cal = 'x';  // ignored up to the last Julian day
    ASSERT_EQ(fmxdate(&back, dn), DATE_OK) << dn;
    EXPECT_EQ(back.year, c.date.y) << dn;
    EXPECT_EQ(back.month, c.date.m) << dn;
    EXPECT_EQ(back.day, c.date.d) << dn;
  }
}

TEST(DateTime, RangeEndsAndTheReform) {
  fmdate d;
  int32_t dn = 0;
  d = {};
  d.year = -32768, d.month = 1, d.day = 1, d.cal = 'g';
  EXPECT_EQ(fmsdate(&dn, &d), DATE_OK);
  EXPECT_EQ(dn, kMinDayNumber);
  d = {};
  d.year = 32767, d.month = 12, d.day = 31, d.cal = 'g';
  EXPECT_EQ(fmsdate(&dn, &d), DATE_OK);
  EXPECT_EQ(dn, kMaxDayNumber);
  EXPECT_EQ(dn, formulaDayNumber(32767, 12, 31, false));

  struct Case {
    int y, m, d;
    int32_t want;
  };
  // The day after 4 October 1582 has two names, 5 October Julian and 15 October Gregorian, and
  // both must give 2299162. Converting that number back with 'g' yields the 15th.
  const Case reform[] = {{1582, 10, 4, 2299161}, {1582, 10, 5, 2299162}, {1582, 10, 15, 2299162},
                         {2000, 1, 1, 2451546},  {1970, 1, 1, 2440589}};
  for (const Case& c : reform) {
    d = {};
    d.year = static_cast<int16_t>(c.y), d.month = static_cast<uint16_t>(c.m);
    d.day = static_cast<uint16_t>(c.d), d.cal = 'g';
    EXPECT_EQ(fmsdate(&dn, &d), DATE_OK);
    EXPECT_EQ(dn, c.want) << c.y << '-' << c.m << '-' << c.d;
  }
  fmdate back;
  back.cal = 'g';
  EXPECT_EQ(fmxdate(&back, 2299162), DATE_OK);
  EXPECT_EQ((std::vector<int>{back.year, back.month, back.day}), (std::vector<int>{1582, 10, 15}));
  EXPECT_EQ(fmxdate(&back, 2299161), DATE_OK);
  EXPECT_EQ((std::vector<int>{back.year, back.month, back.day}), (std::vector<int>{1582, 10, 4}));
  EXPECT_EQ(fmxdate(&back, kMinDayNumber), DATE_OK);
  EXPECT_EQ((std::vector<int>{back.year, back.month, back.day}), (std::vector<int>{-32768, 1, 1}));
  EXPECT_EQ(fmxdate(&back, kMaxDayNumber), DATE_OK);
  EXPECT_EQ((std::vector<int>{back.year, back.month, back.day}), (std::vector<int>{32767, 12, 31}));
  // Year -1 is followed by year 1.
  EXPECT_EQ(fmxdate(&back, formulaDayNumber(-1, 12, 31, true)), DATE_OK);
  EXPECT_EQ(back.year, -1);
  EXPECT_EQ(fmxdate(&back, formulaDayNumber(-1, 12, 31, true) + 1), DATE_OK);
  EXPECT_EQ(back.year, 1);

  for (int y : {1600, 2000}) {
    d = {};
    d.year = static_cast<int16_t>(y), d.month = 3, d.day = 1, d.cal = 'g';
    fmsdate(&dn, &d);
    EXPECT_EQ(d.leap, 1) << y;
  }
  d = {};
  d.year = 1900, d.month = 3, d.day = 1, d.cal = 'g';
  fmsdate(&dn, &d);
  EXPECT_EQ(d.leap, 0);
}

// Dates whose day number falls outside the valid range (Julian dates late
// in year 32767, a day past the last month's end) are refused with
// DATE_RANGE and store nothing, by both twins; the days inside keep their
// codes. The published formulas decide which days lie outside.
TEST(DateTime, DaysOutsideTheRangeAreRefused) {
  // A run of consecutive day values in one month. The last may lie past the month's end, as with
  // 25 to 60 for December, so that overlong days are tried on both sides of the range limit.
  struct Span {
    int y, m;
    char cal;
    int firstDay, lastDay;
  };
  std::vector<Span> spans;
  for (int m = 1; m <= 12; ++m) spans.push_back({32767, m, 'j', 1, 31});
  spans.push_back({32767, 12, 'g', 25, 60});
  spans.push_back({-32768, 1, 'g', 1, 3});
  spans.push_back({-32768, 1, 'j', 1, 3});
  int ranged = 0, inside = 0;
  for (const Span& sp : spans) {
    // Before 1582 the Julian formula applies whatever letter is passed, so the two spans of year
    // -32768 expect the same numbers.
    const bool julian = sp.cal == 'j' || sp.y < 1582;
    for (int day = sp.firstDay; day <= sp.lastDay; ++day) {
      SCOPED_TRACE(std::to_string(sp.y) + "-" + std::to_string(sp.m) + "-" + std::to_string(day) + " " + sp.cal);
      const int64_t want = formulaDayNumber(sp.y, sp.m, day, julian);
      const bool outside = want < kMinDayNumber || want > kMaxDayNumber;
      // The range is decided before the month length. 32 December 32767 in the Gregorian calendar
      // breaks both rules and gives DATE_RANGE, while 29 February 32767 in the Julian calendar is
      // only too long for its month and gives DATE_BADDAY.
      const int code = outside ? DATE_RANGE : day > monthDays(sp.y, sp.m, julian) ? DATE_BADDAY : DATE_OK;
      (outside ? ranged : inside) += 1;
      fmdate d;
      d.year = static_cast<int16_t>(sp.y), d.month = static_cast<uint16_t>(sp.m);
      d.day = static_cast<uint16_t>(day), d.cal = sp.cal;
      int32_t dn = -777;
      EXPECT_EQ(fmsdate(&dn, &d), code);
      // DATE_BADDAY still stores a number, that of the day the excess runs on to, so only a range
      // refusal leaves the -777 in place.
      EXPECT_EQ(dn, outside ? -777 : want);
      dbut_date e;
      e.year = d.year, e.month = static_cast<uint8_t>(sp.m), e.day = static_cast<uint8_t>(day);
      e.cal = sp.cal;
      int32_t edn = -777;
      EXPECT_EQ(dbut_utDateToLong(&edn, &e), code);
      EXPECT_EQ(edn, dn);
    }
  }
  // The spans give 276 days outside the range and 138 inside; these floors keep either group from
  // shrinking unnoticed.
  EXPECT_GT(ranged, 100);
  EXPECT_GT(inside, 100);
}

TEST(DateTime, InvalidDatesAreRefusedWithTheirCodes) {
  struct Case {
    int y, m, d;
    char cal;
    int code;
    bool stored;  // the day number is still stored
    int32_t storedAs;
  };
  // 29 February 2023 does not exist, and its stored number is that of the next real day, 1 March.
  const int32_t mar1 = static_cast<int32_t>(formulaDayNumber(2023, 3, 1, false));
  const Case cases[] = {
      {0, 5, 5, 'g', DATE_YEAR0, false, 0},
      {2023, 0, 1, 'g', DATE_BADMONTH, false, 0},
      {2023, 13, 1, 'g', DATE_BADMONTH, false, 0},
      {2023, 5, 0, 'g', DATE_BADDAY, false, 0},
      {2023, 2, 29, 'g', DATE_BADDAY, true, mar1},
      {2023, 4, 31, 'g', DATE_BADDAY, true, static_cast<int32_t>(formulaDayNumber(2023, 5, 1, false))},
      {2024, 2, 29, 'g', DATE_OK, true, static_cast<int32_t>(formulaDayNumber(2024, 2, 29, false))},
      {1900, 2, 29, 'g', DATE_BADDAY, true, static_cast<int32_t>(formulaDayNumber(1900, 3, 1, false))},
      {2023, 6, 1, 'x', DATE_BADCAL, false, 0},
      {1500, 6, 1, 'x', DATE_OK, true, static_cast<int32_t>(formulaDayNumber(1500, 6, 1, true))},
  };
  for (const Case& c : cases) {
    fmdate d;
    d.year = static_cast<int16_t>(c.y), d.month = static_cast<uint16_t>(c.m);
    d.day = static_cast<uint16_t>(c.d), d.cal = c.cal;
    // No case expects this value as a day number, so finding it afterwards shows that nothing was
    // stored.
    int32_t dn = -777;
    EXPECT_EQ(fmsdate(&dn, &d), c.code) << c.y << '-' << c.m << '-' << c.d;
    EXPECT_EQ(dn, c.stored ? c.storedAs : -777) << c.y << '-' << c.m << '-' << c.d;
    dbut_date e;
    e.year = d.year, e.month = static_cast<uint8_t>(c.m), e.day = static_cast<uint8_t>(c.d);
    e.cal = c.cal;
    int32_t edn = -777;
    EXPECT_EQ(dbut_utDateToLong(&edn, &e), c.code);
    EXPECT_EQ(edn, dn);
  }
  fmdate d;
  d.cal = 'g';
  EXPECT_EQ(fmxdate(&d, kMinDayNumber - 1), DATE_RANGE);
  EXPECT_EQ(fmxdate(&d, kMaxDayNumber + 1), DATE_RANGE);
  d.cal = 'x';
  // Day 2299162 is the first for which the calendar letter matters, so the unknown letter is
  // refused here.
  EXPECT_EQ(fmxdate(&d, 2299162), DATE_BADCAL);
  dbut_date e;
  e.cal = 'q';
  EXPECT_EQ(dbut_utLongToDate(2451546, &e), DATE_BADCAL);
  e.cal = 'g';
  EXPECT_EQ(dbut_utLongToDate(2451546, &e), DATE_OK);
  EXPECT_EQ((std::vector<int>{e.year, e.month, e.day}), (std::vector<int>{2000, 1, 1}));
}

TEST(DateTime, ClockTimes) {
  struct Case {
    int h, m, s, ms;
    int rc;
    int32_t want;
  };
  // The valid rows are plain sums: 12:34:56.789 is 43200000 + 2040000 + 56000 + 789 = 45296789.
  // Each refused row puts one field just past its limit, and second 60 is among them, so a leap
  // second is not accepted.
  const Case cases[] = {
      {0, 0, 0, 0, 0, 0},          {23, 59, 59, 999, 0, 86399999}, {12, 34, 56, 789, 0, 45296789},
      {24, 0, 0, 0, -1, 0},        {23, 60, 0, 0, -1, 0},          {23, 0, 60, 0, -1, 0},
      {23, 0, 0, 1000, -1, 0},
  };
  for (const Case& c : cases) {
    dbut_time t;
    t.hour = static_cast<uint8_t>(c.h), t.minute = static_cast<uint8_t>(c.m);
    t.second = static_cast<uint8_t>(c.s), t.msec = static_cast<uint16_t>(c.ms);
    // The preset 12345 must be gone even after a refusal, because dbut_utTimeToLong stores 0 then.
    // The date conversions differ: on a range refusal they leave the output as it was.
    int32_t ms = 12345;
    EXPECT_EQ(dbut_utTimeToLong(&ms, &t), c.rc);
    EXPECT_EQ(ms, c.want);
    if (c.rc == 0) {
      dbut_time back;
      EXPECT_EQ(dbut_utLongToTime(ms, &back), 0);
      EXPECT_EQ((std::vector<int>{back.hour, back.minute, back.second, back.msec}),
                (std::vector<int>{c.h, c.m, c.s, c.ms}));
    }
  }
}

// A time of day outside 0 to 86399999 (a damaged field) is refused with
// cleared fields; it came back as hour 24 or more, or, negative, with
// 65535 milliseconds, and was reported converted.
TEST(DateTime, TimesOfDayOutsideTheDayAreRefused) {
  for (int32_t ms : {kMsPerDay, kMsPerDay + 3600000, -1, -3600000, INT32_MIN, INT32_MAX}) {
    dbut_time t;
    // Non-zero fields beforehand make the clearing visible; a refusal that left them alone would
    // show as sevens.
    t.hour = 7, t.minute = 7, t.second = 7, t.msec = 7;
    EXPECT_EQ(dbut_utLongToTime(ms, &t), -1) << ms;
    EXPECT_EQ((std::vector<int>{t.hour, t.minute, t.second, t.msec}), (std::vector<int>{0, 0, 0, 0}))
        << ms;
  }
}

// An instant whose local year lies past 32767 (or before -32768) has no
// day number; its year wrapped to 16 bits gave another year's day number,
// answered as converted.
TEST(DateTime, TimeStampsOfYearsOutsideTheRangeAreRefused) {
  ZoneGuard zone("UTC0");
  struct tm lt = {};
  // tm_year counts from 1900 and tm_mon from 0. Cut to 16 bits, the year 40000 would become
  // -25536, a year inside the valid range, so the refusal has to come before any such narrowing.
  lt.tm_year = 40000 - 1900, lt.tm_mon = 0, lt.tm_mday = 1;
  const time_t far = timegm(&lt);
  lt.tm_year = 32767 - 1900, lt.tm_mon = 11, lt.tm_mday = 31, lt.tm_hour = 12;
  const time_t last = timegm(&lt);
  uttstz ts;
  ts.day = 99;
  char text[kTimeStampTextSize];
  EXPECT_EQ(utTimeStampTzAt(&ts, text, far, 0), DATE_RANGE);
  EXPECT_EQ(ts.day, 99) << "nothing stored";
  ASSERT_EQ(utTimeStampTzAt(&ts, text, last, 0), 0);
  EXPECT_EQ(ts.day, kMaxDayNumber);
  // Late on the last day, five hours west: the UTC day is past the end.
  ZoneGuard west("EST5");
  ts.day = 99;
  // Noon plus 13 hours is 01:00 UTC on 1 January 32768, although the local clock still shows 20:00
  // on 31 December. The stamp holds the UTC day, so it is refused; six hours after noon is still
  // the last day in UTC and is accepted.
  EXPECT_EQ(utTimeStampTzAt(&ts, text, last + 13 * 3600, 0), DATE_RANGE);
  EXPECT_EQ(ts.day, 99);
  EXPECT_EQ(utTimeStampTzAt(&ts, text, last + 6 * 3600, 0), 0);
  EXPECT_EQ(ts.day, kMaxDayNumber);
}

// The UTC instant of a time stamp, in milliseconds since 1970.
int64_t stampMs(const uttstz& ts) { return (int64_t{ts.day} - 2440589) * kMsPerDay + ts.msec; }

TEST(DateTime, TimeStampsCarryTheUtcDateAndTheZone) {
  {
    // 00:30 local in a zone two hours east: the previous UTC day.
    ZoneGuard zone("UTC-2");
    struct tm lt = {};
    lt.tm_year = 2024 - 1900, lt.tm_mon = 2, lt.tm_mday = 1, lt.tm_hour = 0, lt.tm_min = 30;
    // timegm reads the fields as UTC, so the zone's two hours are taken off to get the instant at
    // which local clocks show 00:30.
    const time_t t = timegm(&lt) - 2 * 3600;
    uttstz ts;
    char text[kTimeStampTextSize];
    ASSERT_EQ(utTimeStampTzAt(&ts, text, t, 123999), 0);
    // 22:30 UTC is 81000000 ms into the day, and 123999 microseconds are cut to 123 ms. The number
    // and the day are in UTC, while the text below shows local time with its offset.
    EXPECT_EQ(ts.msec, 81000000 + 123);
    EXPECT_EQ(ts.day, formulaDayNumber(2024, 2, 29, false));
    EXPECT_EQ(ts.tzoff, 120);
    EXPECT_STREQ(text, "2024/03/01@00:30:00.123+0200 ");
  }
  struct Zone {
    const char* tz;
    int east;  // minutes
    const char* field;
  };
  // The sign in a TZ string is the reverse of the one stored and printed: "IST-5:30" lies east and
  // gives 330 and "+0530". For -210 the sign covers hours and minutes together, giving "-0330".
  const Zone zones[] = {{"UTC0", 0, "+0000"},
                        {"IST-5:30", 330, "+0530"},
                        {"XST+1", -60, "-0100"},
                        {"NST+3:30", -210, "-0330"},
                        {"ZZZ-14", 840, "+1400"}};
  for (const Zone& z : zones) {
    ZoneGuard zone(z.tz);
    // Whole seconds too: at a UTC midnight the stamp is that day at 0 ms.
    for (const long usec : {500400L, 0L}) {
      // The instants are the epoch, the start of 29 February 2000, the last second of 29 February
      // 2024 and the last second of 2099. The last one does not fit in a signed 32-bit count of
      // seconds.
      for (time_t t : {time_t{0}, time_t{951782400}, time_t{1709251199}, time_t{4102444799}}) {
        uttstz ts;
        char text[kTimeStampTextSize];
        ASSERT_EQ(utTimeStampTzAt(&ts, text, t, usec), 0);
        EXPECT_EQ(stampMs(ts), int64_t{t} * 1000 + usec / 1000) << z.tz << ' ' << t;
        EXPECT_GE(ts.msec, 0);
        EXPECT_LT(ts.msec, kMsPerDay);
        EXPECT_EQ(ts.tzoff, z.east);
        EXPECT_EQ(std::string(text).substr(23), std::string(z.field) + " ") << z.tz;
        char prefix[kLogPrefixSize];
        const int n = dbut_utFmtDateTimeAt(prefix, t, usec);
        EXPECT_EQ(n, 31);
        // The prefix is the 28 characters of the stamp's text between "[" and "] ", 31 in all. The
        // two can be compared because 500400 microseconds give 500 ms whether rounded or
        // truncated; a value such as 500600 would make them differ.
        EXPECT_EQ(std::string(prefix, 1, 28), std::string(text, 28)) << z.tz;
        EXPECT_EQ(std::string(prefix).substr(29), "] ");
      }
    }
  }
  {
    // A zone with daylight saving: the offset follows the date.
    ZoneGuard zone("EST5EDT,M3.2.0,M11.1.0");
    uttstz ts;
    // The text buffer is optional: with a null pointer only the structure is filled.
    ASSERT_EQ(utTimeStampTzAt(&ts, nullptr, 1704067200, 0), 0);  // January
    EXPECT_EQ(ts.tzoff, -300);
    ASSERT_EQ(utTimeStampTzAt(&ts, nullptr, 1719792000, 0), 0);  // July
    EXPECT_EQ(ts.tzoff, -240);
    EXPECT_EQ(stampMs(ts), int64_t{1719792000} * 1000);
    EXPECT_EQ(dbut_utGetTZOffset(nullptr), utTimeZoneOffset(nullptr));
    const time_t jan = 1704067200;
    // Units and signs differ between these functions: dbut_utGetTZOffset gives seconds west
    // (18000), utMinutesWest gives minutes west (300), and tzoff holds minutes east (-300), all
    // for the same zone and date.
    EXPECT_EQ(dbut_utGetTZOffset(&jan), 5 * 3600);
    struct tm lt;
    ASSERT_NE(utlocaltime(&jan, &lt), nullptr);
    EXPECT_EQ(utMinutesWest(&lt), 300);
    EXPECT_EQ(utTmToTime(&lt), jan);
  }
}

TEST(DateTime, LogPrefixRoundingCarriesIntoTheSeconds) {
  ZoneGuard zone("UTC0");
  struct Case {
    time_t sec;
    long usec;
    const char* want;
  };
  // Half a millisecond rounds up. At 999499 microseconds the result is still 999 ms, while 999500
  // rounds to 1000 and has to become the next second; in the last row that carry also changes the
  // minute, hour, day, month and year.
  const Case cases[] = {
      {59, 999600, "[1970/01/01@00:01:00.000+0000] "},
      {59, 999499, "[1970/01/01@00:00:59.999+0000] "},
      {59, 999500, "[1970/01/01@00:01:00.000+0000] "},
      {59, 499, "[1970/01/01@00:00:59.000+0000] "},
      {59, 500, "[1970/01/01@00:00:59.001+0000] "},
      {946684799, 999999, "[2000/01/01@00:00:00.000+0000] "},  // into the next year
  };
  for (const Case& c : cases) {
    char buf[kLogPrefixSize];
    EXPECT_EQ(dbut_utFmtDateTimeAt(buf, c.sec, c.usec), 31);
    EXPECT_STREQ(buf, c.want) << c.sec << '.' << c.usec;
  }
  // The time stamp truncates instead: its milliseconds come from the clock.
  uttstz ts;
  char text[kTimeStampTextSize];
  ASSERT_EQ(utTimeStampTzAt(&ts, text, 59, 999600), 0);
  EXPECT_STREQ(text, "1970/01/01@00:00:59.999+0000 ");
}

TEST(DateTime, DayStampChangesExactlyAtMidnight) {
  ZoneGuard zone("XST-3");
  struct tm lt = {};
  lt.tm_year = 2023 - 1900, lt.tm_mon = 11, lt.tm_mday = 31, lt.tm_hour = 23, lt.tm_min = 59,
  lt.tm_sec = 59;
  const time_t beforeMidnight = timegm(&lt) - 3 * 3600;
  char a[9] = {}, b[9] = {}, c[9] = {};
  const long sa = dbut_uthmsAt(a, beforeMidnight);
  const long sb = dbut_uthmsAt(b, beforeMidnight + 1);
  const long sc = dbut_uthmsAt(c, beforeMidnight - 86398);  // 00:00:01 the same day
  EXPECT_STREQ(a, "23:59:59");
  EXPECT_STREQ(b, "00:00:00");
  EXPECT_STREQ(c, "00:00:01");
  // The stamp is the year since 1900 times 65536 plus the day of the year counted from 0, so 31
  // December 2023 gives 123 and 364. One second later it is 124 and 0, while any time within the
  // same day gives the same value.
  EXPECT_EQ(sa, 123L * 65536 + 364);
  EXPECT_EQ(sb, 124L * 65536 + 0);
  EXPECT_EQ(sc, sa);
  char now[9] = {};
  EXPECT_NE(uthms(now), 0);
  EXPECT_EQ(now[2], ':');
}

TEST(DateTime, SmallTextsAndTheClock) {
  char buf[8] = {};
  EXPECT_EQ(utintnn(buf, 2024) - buf, 2);
  EXPECT_EQ(std::string(buf, 2), "24");
  utintnn(buf, 7);
  EXPECT_EQ(std::string(buf, 2), "07");
  struct Case {
    int n;
    const char* want;
  };
  for (const Case& c : {Case{0, "  0"}, Case{7, "  7"}, Case{42, " 42"}, Case{100, "100"}, Case{999, "999"}}) {
    // The number is padded with blanks to three places, and the returned pointer stands just after
    // them, so a caller can go on writing from there.
    EXPECT_EQ(utintbbn(buf, c.n) - buf, 3);
    EXPECT_EQ(std::string(buf, 3), c.want);
  }
  {
    ZoneGuard zone("UTC0");
    char clock[26];
    const time_t t = 0;
    // The text has 24 characters and, unlike that of the C library's ctime, no newline at its end.
    EXPECT_STREQ(dbut_uttime(&t, clock), "Thu Jan  1 00:00:00 1970");
    EXPECT_STREQ(uttime(951782400), "Tue Feb 29 00:00:00 2000");
  }
  time_t stored = 0;
  const time_t later = dbut_utSysTime(60, &stored);
  EXPECT_EQ(later, stored);
  // The clock may move on to the next second between the two readings, so a difference of one is
  // allowed.
  EXPECT_LE(std::llabs(static_cast<long long>(later - time(nullptr) - 60)), 1);
  int32_t ms = 0;
  ASSERT_EQ(dbut_utMilliTime(&ms), 0);
  const uint32_t expect = static_cast<uint32_t>(static_cast<int64_t>(time(nullptr)) * 1000);
  // The count of milliseconds since 1970 exceeds 32 bits, so both sides are compared modulo 2^32.
  // Adding 2000 before the unsigned comparison accepts a difference from -2000 to 1999 ms, even
  // when one value has wrapped and the other has not.
  EXPECT_LT(static_cast<uint32_t>(expect - static_cast<uint32_t>(ms) + 2000), 4000u);
}

}  // namespace
}  // namespace dak
