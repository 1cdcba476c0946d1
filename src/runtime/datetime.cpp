// Calendar arithmetic (day numbers of Julian and Gregorian dates), clock
// times in milliseconds, and the time stamps and clock texts of the log
// writers. Day numbers come from whole calendar cycles counted from 1600:
// 400 years (146097 days) Gregorian, 512 years (187008 days) Julian, then
// centuries, 16-year and 4-year groups.
#include "runtime/datetime.h"

#include <sys/time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/alloc.h"

namespace dak {

const int16_t upto[13] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};

namespace {

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The day number before January 1 of astronomical year `a` (year 1 BC is
// 0), and whether that year is a leap year.
int64_t yearStart(int64_t a, bool julian, bool* leap) {
  int64_t y = a;
  int64_t s;
  if (!julian) {
    s = 2305448;  // before 1600-01-01
    const int64_t q = floorDiv(y - 1600, 400);
    y -= 400 * q;
    s += 146097 * q;  // y in 1600..1999
    if (y == 1600) {
      *leap = true;
      return s;
    }
    const int64_t c = (y - 1600) / 100;
    y -= 100 * c;
    s += 36524 * c;  // y in 1600..1699
    if (c > 0 && y == 1600) {  // 1700, 1800, 1900: no leap day
      *leap = false;
      return s + 1;
    }
    // Otherwise the century is counted as if its first year were a leap
    // year; for c > 0 the missing leap day is already left out of s.
  } else {
    s = 2305458;  // before 1600-01-01 Julian
    const int64_t q = floorDiv(y - 1600, 512);
    y -= 512 * q;
    s += 187008 * q;  // y in 1600..2111
  }
  const int64_t g16 = (y - 1600) / 16;
  y -= 16 * g16;
  s += 5844 * g16;
  const int64_t g4 = (y - 1600) / 4;
  y -= 4 * g4;
  s += 1461 * g4;  // y in 1600..1603, 1600 leap
  if (y == 1600) {
    *leap = true;
    return s;
  }
  *leap = false;
  return s + 1 + 365 * (y - 1600);
}

// Calendar year to astronomical year and back (no year 0).
int64_t astro(int year) { return year < 0 ? int64_t{year} + 1 : year; }
int64_t calYear(int64_t a) { return a <= 0 ? a - 1 : a; }

bool beforeReform(int year, int month, int day) {
  return year < 1582 || (year == 1582 && (month < 10 || (month == 10 && day <= 14)));
}

struct DateOut {
  int64_t daynum = 0;
  int mdays = 0;
  int yday = 0;
  bool leap = false;
};

int dateToDay(int year, int month, int day, char cal, DateOut* out) {
  if (year == 0) return DATE_YEAR0;
  bool julian;
  if (beforeReform(year, month, day)) julian = true;
  else if (cal == 'g') julian = false;
  else if (cal == 'j') julian = true;
  else return DATE_BADCAL;
  bool leap;
  const int64_t start = yearStart(astro(year), julian, &leap);
  if (month < 1 || month > 12) return DATE_BADMONTH;
  if (day < 1) return DATE_BADDAY;
  out->leap = leap;
  out->mdays = upto[month] - upto[month - 1] + (leap && month == 2 ? 1 : 0);
  out->yday = upto[month - 1] + day + (leap && month > 2 ? 1 : 0);
  // Julian dates late in year 32767, and days past the end of its last
  // month, lie beyond the last valid day number: no reader takes them back.
  const int64_t daynum = start + out->yday;
  if (daynum < kMinDayNumber || daynum > kMaxDayNumber) return DATE_RANGE;
  out->daynum = daynum;
  return day > out->mdays ? DATE_BADDAY : DATE_OK;
}

struct DayOut {
  int year = 0;
  int month = 0;
  int day = 0;
  int mdays = 0;
  int yday = 0;
  bool leap = false;
};

int dayToDate(int32_t dn, char cal, DayOut* out) {
  if (dn < kMinDayNumber || dn > kMaxDayNumber) return DATE_RANGE;
  bool julian;
  if (dn < kFirstGregorianDay) julian = true;
  else if (cal == 'g') julian = false;
  else if (cal == 'j') julian = true;
  else return DATE_BADCAL;
  // Estimate the year from the mean year length, then settle it on the
  // exact year starts.
  int64_t a = floorDiv((int64_t{dn} - 1721424) * 400, 146097);
  bool leap;
  while (yearStart(a + 1, julian, &leap) < dn) ++a;
  while (yearStart(a, julian, &leap) >= dn) --a;
  const int64_t start = yearStart(a, julian, &leap);
  const int yday = static_cast<int>(dn - start);
  int month = 1;
  while (month < 12 &&
         yday > upto[month] + (leap && month >= 2 ? 1 : 0))
    ++month;
  out->year = static_cast<int>(calYear(a));
  out->month = month;
  out->day = yday - upto[month - 1] - (leap && month > 2 ? 1 : 0);
  out->mdays = upto[month] - upto[month - 1] + (leap && month == 2 ? 1 : 0);
  out->yday = yday;
  out->leap = leap;
  return DATE_OK;
}

// Offset field of the texts: sign, two digits of hours and two of minutes.
int offsetField(int minutesEast) {
  const int m = std::abs(minutesEast);
  const int v = (m / 60) * 100 + m % 60;
  return minutesEast < 0 ? -v : v;
}

}  // namespace

// ---- dates --------------------------------------------------------------------

int fmsdate(int32_t* daynum, fmdate* d) {
  DateOut o;
  const int rc = dateToDay(d->year, d->month, d->day, d->cal, &o);
  if (rc != DATE_OK && !(rc == DATE_BADDAY && d->day >= 1 && o.mdays > 0)) return rc;
  *daynum = static_cast<int32_t>(o.daynum);
  d->mdays = static_cast<uint16_t>(o.mdays);
  d->yday = static_cast<uint16_t>(o.yday);
  d->leap = o.leap ? 1 : 0;
  return rc;
}

int fmxdate(fmdate* d, int32_t daynum) {
  DayOut o;
  const int rc = dayToDate(daynum, d->cal, &o);
  if (rc != DATE_OK) return rc;
  d->year = static_cast<int16_t>(o.year);
  d->month = static_cast<uint16_t>(o.month);
  d->day = static_cast<uint16_t>(o.day);
  d->mdays = static_cast<uint16_t>(o.mdays);
  d->yday = static_cast<uint16_t>(o.yday);
  d->leap = o.leap ? 1 : 0;
  return DATE_OK;
}

int dbut_utDateToLong(int32_t* daynum, const dbut_date* d) {
  DateOut o;
  const int rc = dateToDay(d->year, d->month, d->day, d->cal, &o);
  if (rc != DATE_OK && !(rc == DATE_BADDAY && d->day >= 1 && o.mdays > 0)) return rc;
  *daynum = static_cast<int32_t>(o.daynum);
  return rc;
}

int dbut_utLongToDate(int32_t daynum, dbut_date* d) {
  DayOut o;
  const int rc = dayToDate(daynum, d->cal, &o);
  if (rc != DATE_OK) return rc;
  d->year = static_cast<int16_t>(o.year);
  d->month = static_cast<uint8_t>(o.month);
  d->day = static_cast<uint8_t>(o.day);
  return DATE_OK;
}

// ---- times of day -------------------------------------------------------------

int dbut_utTimeToLong(int32_t* ms, const dbut_time* t) {
  if (t->hour > 23 || t->minute > 59 || t->second > 59 || t->msec > 999) {
    *ms = 0;
    return -1;
  }
  *ms = t->hour * 3600000 + t->minute * 60000 + t->second * 1000 + t->msec;
  return 0;
}

int dbut_utLongToTime(int32_t ms, dbut_time* t) {
  if (ms < 0 || ms >= kMsPerDay) {  // no time of day: fields wrapped to another one
    *t = dbut_time{};
    return -1;
  }
  t->hour = static_cast<uint8_t>(ms / 3600000);
  t->minute = static_cast<uint8_t>(ms / 60000 % 60);
  t->second = static_cast<uint8_t>(ms / 1000 % 60);
  t->msec = static_cast<uint16_t>(ms % 1000);
  return 0;
}

// ---- time stamps ------------------------------------------------------------------

int utTimeStampTzAt(uttstz* ts, char* buf, time_t sec, long usec) {
  struct tm lt;
  if (!utlocaltime(&sec, &lt)) return -1;
  const int ms = static_cast<int>(usec / 1000);  // truncated, as the clock reads
  // A year beyond 16 bits would wrap onto another year's day number.
  const int64_t year = int64_t{lt.tm_year} + 1900;
  if (year < INT16_MIN || year > INT16_MAX) return DATE_RANGE;
  fmdate d;
  d.year = static_cast<int16_t>(year);
  d.month = static_cast<uint16_t>(lt.tm_mon + 1);
  d.day = static_cast<uint16_t>(lt.tm_mday);
  d.cal = 'g';
  int32_t dn;
  const int rc = fmsdate(&dn, &d);
  if (rc != DATE_OK) return rc;
  dbut_time t;
  t.hour = static_cast<uint8_t>(lt.tm_hour);
  t.minute = static_cast<uint8_t>(lt.tm_min);
  t.second = static_cast<uint8_t>(lt.tm_sec > 59 ? 59 : lt.tm_sec);
  t.msec = static_cast<uint16_t>(ms);
  int32_t msec;
  if (dbut_utTimeToLong(&msec, &t) != 0) return -1;
  const long west = -lt.tm_gmtoff;
  msec += static_cast<int32_t>(west * 1000);
  if (msec < 0) {
    msec += kMsPerDay;
    --dn;
  } else if (msec > kMsPerDay - 1) {
    msec -= kMsPerDay;
    ++dn;
  }
  if (dn < kMinDayNumber || dn > kMaxDayNumber) return DATE_RANGE;  // the UTC day is past an end
  ts->msec = msec;
  ts->day = dn;
  ts->tzoff = static_cast<int16_t>(west / -60);
  if (buf) {
    char text[96];  // room for any field values; the real text is 26 bytes
    std::snprintf(text, sizeof text, "%04d/%02u/%02u@%02u:%02u:%02u.%03d%+05d ",
                  lt.tm_year + 1900, static_cast<unsigned>(lt.tm_mon + 1),
                  static_cast<unsigned>(lt.tm_mday), static_cast<unsigned>(lt.tm_hour),
                  static_cast<unsigned>(lt.tm_min), static_cast<unsigned>(lt.tm_sec), ms,
                  offsetField(ts->tzoff));
    std::strncpy(buf, text, kTimeStampTextSize - 1);
    buf[kTimeStampTextSize - 1] = '\0';
  }
  return 0;
}

int utTimeStampTzGet(uttstz* ts, char* buf) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return utTimeStampTzAt(ts, buf, tv.tv_sec, tv.tv_usec);
}

int dbut_utFmtDateTimeAt(char* buf, time_t sec, long usec) {
  // Round the whole instant, so 59.9996 s becomes the next second.
  const int64_t totalMs = int64_t{sec} * 1000 + (usec + 500) / 1000;
  const time_t s = static_cast<time_t>(floorDiv(totalMs, 1000));
  const int ms = static_cast<int>(totalMs - int64_t{s} * 1000);
  struct tm lt;
  if (!utlocaltime(&s, &lt)) {
    buf[0] = '\0';
    return 0;
  }
  char text[128];  // room for any field values; the real text is 32 bytes
  int n = std::snprintf(text, sizeof text, "[%04d/%02d/%02d@%02d:%02d:%02d.%03d%+05d] ",
                              lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour,
                              lt.tm_min, lt.tm_sec, ms,
                              offsetField(static_cast<int>(lt.tm_gmtoff / 60)));
  if (n < 0) n = 0;
  if (n > kLogPrefixSize - 1) n = kLogPrefixSize - 1;
  std::memcpy(buf, text, static_cast<size_t>(n));
  buf[n] = '\0';
  return n;
}

int dbut_utFmtDateTime(char* buf) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return dbut_utFmtDateTimeAt(buf, tv.tv_sec, tv.tv_usec);
}

// ---- zones and broken-down times ----------------------------------------------------

long dbut_utGetTZOffset(const time_t* t) {
  const time_t when = t ? *t : time(nullptr);
  struct tm lt;
  if (!utlocaltime(&when, &lt)) return 0;
  return -lt.tm_gmtoff;
}

long utTimeZoneOffset(const time_t* t) { return dbut_utGetTZOffset(t); }

int utMinutesWest(const struct tm* tm) { return static_cast<int>(-tm->tm_gmtoff / 60); }

// The C library converts local times under a lock of its own, which a
// second entry by the same thread waits on for ever, and its zone set-up
// (mktime, tzset) allocates under it. A signal handler that ends the
// process writes log lines stamped with the local time: each call here
// holds the heap mark, so that a handler waits for its end (and one that
// waited for a heap call made inside it waits on), as for the heap.
struct tm* utlocaltime(const time_t* t, struct tm* out) {
  if (!t || !out) return nullptr;
  UtHeapCall libraryLock;
  return localtime_r(t, out);
}

char* utctime(const time_t* t, char* buf) {
  UtHeapCall libraryLock;
  return ctime_r(t, buf);
}

time_t utTmToTime(struct tm* tm) {
  tm->tm_isdst = -1;
  UtHeapCall libraryLock;
  return mktime(tm);
}

void utTzSet() {
  UtHeapCall libraryLock;
  tzset();
}

// ---- clock texts --------------------------------------------------------------------

char* dbut_uttime(const time_t* t, char* buf) {
  if (!utctime(t, buf)) {
    buf[0] = '\0';
    return buf;
  }
  char* nl = std::strchr(buf, '\n');
  if (nl) *nl = '\0';
  return buf;
}

char* uttime(time_t t) {
  static char shared[26];
  return dbut_uttime(&t, shared);
}

long dbut_uthmsAt(char* buf, time_t t) {
  struct tm lt;
  if (!utlocaltime(&t, &lt)) return 0;
  char* p = utintnn(buf, lt.tm_hour);
  *p++ = ':';
  p = utintnn(p, lt.tm_min);
  *p++ = ':';
  utintnn(p, lt.tm_sec);
  return static_cast<long>(lt.tm_year) * 65536 + lt.tm_yday;
}

long dbut_uthms(char* buf) { return dbut_uthmsAt(buf, time(nullptr)); }
long dbut_uthmsNonReentrant(char* buf) { return dbut_uthmsAt(buf, time(nullptr)); }
long uthms(char* buf) { return dbut_uthmsAt(buf, time(nullptr)); }

char* utintnn(char* buf, int n) {
  const int v = std::abs(n % 100);
  buf[0] = static_cast<char>('0' + v / 10);
  buf[1] = static_cast<char>('0' + v % 10);
  return buf + 2;
}

char* utintbbn(char* buf, int n) {
  int v = std::abs(n % 1000);
  for (int i = 2; i >= 0; --i) {
    buf[i] = (i == 2 || v) ? static_cast<char>('0' + v % 10) : ' ';
    v /= 10;
  }
  return buf + 3;
}

// ---- the clock ------------------------------------------------------------------------

time_t dbut_utSysTime(int seconds, time_t* out) {
  const time_t t = time(nullptr) + seconds;
  if (out) *out = t;
  return t;
}

int dbut_utMilliTime(int32_t* ms) {
  struct timespec ts;
  const int rc = clock_gettime(CLOCK_REALTIME, &ts);
  if (rc != 0) return rc;
  const int64_t v = int64_t{ts.tv_sec} * 1000 + (ts.tv_nsec + 500000) / 1000000;
  *ms = static_cast<int32_t>(static_cast<uint32_t>(v));
  return 0;
}

}  // namespace dak
