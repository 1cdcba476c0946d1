// Dates, times of day and time stamps.
//
// A date is a day number: the Julian Day Number plus one (2000-01-01 is
// 2451546, 1970-01-01 is 2440589). Dates before 1582-10-15 are in the Julian
// calendar whatever the caller asks; from that day on the caller's calendar
// letter decides ("g" Gregorian, "j" Julian). There is no year 0: year -1 is
// the year before year 1. Valid day numbers are kMinDayNumber to
// kMaxDayNumber (years -32768 to 32767).
//
// A time of day is milliseconds since midnight (0 to 86399999). A time stamp
// with zone is the UTC day number, the UTC milliseconds and the local zone's
// offset east of UTC in minutes.
//
// Result codes of the date conversions: DATE_OK, DATE_BADCAL (letter neither
// "g" nor "j"), DATE_RANGE (day number out of range), DATE_YEAR0,
// DATE_BADMONTH, DATE_BADDAY (day below 1 or beyond the month; for a day
// beyond the month's end the day number is still stored).
//
// Text forms:
//   time stamp   "YYYY/MM/DD@hh:mm:ss.mmm+hhmm "   (local time, zone east)
//   log prefix   "[YYYY/MM/DD@hh:mm:ss.mmm+hhmm] " (milliseconds rounded)
//   clock text   the 24-character "Www Mmm dd hh:mm:ss yyyy"
#pragma once

#include <ctime>
#include <cstdint>

namespace dak {

inline constexpr int32_t kMinDayNumber = -10247087;  // -32768-01-01 (Julian)
inline constexpr int32_t kMaxDayNumber = 13689326;   // 32767-12-31 (Gregorian)
inline constexpr int32_t kFirstGregorianDay = 2299162;  // 1582-10-15
inline constexpr int32_t kMsPerDay = 86400000;

inline constexpr int DATE_OK = 0;
inline constexpr int DATE_BADCAL = 1;
inline constexpr int DATE_RANGE = 2;
inline constexpr int DATE_YEAR0 = 3;
inline constexpr int DATE_BADMONTH = 4;
inline constexpr int DATE_BADDAY = 5;

// Days before each month in a common year.
extern const int16_t upto[13];

// The library's date record.
struct fmdate {
  int16_t year = 0;
  uint16_t month = 0;   // 1-12
  uint16_t day = 0;
  uint16_t mdays = 0;   // out: days in that month
  uint16_t yday = 0;    // out: day of the year, 1-366
  uint16_t leap = 0;    // out: 1 in a leap year
  char cal = 'g';       // "g" Gregorian, "j" Julian
};

// The engine's date record.
struct dbut_date {
  int16_t year = 0;
  uint8_t month = 0;
  uint8_t day = 0;
  char cal = 'g';
};

// A clock time.
struct dbut_time {
  uint8_t hour = 0;
  uint8_t minute = 0;
  uint8_t second = 0;
  uint16_t msec = 0;
};

// A time stamp with zone.
struct uttstz {
  int32_t msec = 0;    // milliseconds since midnight UTC
  int32_t day = 0;     // day number of the UTC date
  int16_t tzoff = 0;   // local zone's offset east of UTC, minutes
};

inline constexpr int kTimeStampTextSize = 32;  // buffer of utTimeStampTzGet
inline constexpr int kLogPrefixSize = 40;      // buffer of dbut_utFmtDateTime

// ---- dates --------------------------------------------------------------------

// Date to day number; fills days in month, day of year and leap flag.
int fmsdate(int32_t* daynum, fmdate* d);
// Day number to date in the calendar `d->cal` (Julian up to 2299161).
int fmxdate(fmdate* d, int32_t daynum);
int dbut_utDateToLong(int32_t* daynum, const dbut_date* d);
int dbut_utLongToDate(int32_t daynum, dbut_date* d);

// ---- times of day -------------------------------------------------------------

// 0, or -1 (and *ms = 0) when a field is out of range.
int dbut_utTimeToLong(int32_t* ms, const dbut_time* t);
// 0, or -1 (and every field 0) for ms outside 0 to 86399999.
int dbut_utLongToTime(int32_t ms, dbut_time* t);

// ---- time stamps and clock texts ------------------------------------------------

// The current time as a UTC time stamp with the local zone; with `buf`
// (kTimeStampTextSize bytes) also the local text form. 0, the date
// conversion's code (DATE_RANGE for a local year or a UTC day outside the
// valid range, with nothing stored), or -1 for a time that does not
// convert.
int utTimeStampTzGet(uttstz* ts, char* buf);
// The same for the instant `sec` seconds and `usec` microseconds after 1970.
int utTimeStampTzAt(uttstz* ts, char* buf, time_t sec, long usec);

// Writes the log prefix of now into `buf` (kLogPrefixSize bytes); its length.
int dbut_utFmtDateTime(char* buf);
// The same for a given instant. The milliseconds are rounded from the
// microseconds, carrying into the seconds (59.9996 s gives the next second).
int dbut_utFmtDateTimeAt(char* buf, time_t sec, long usec);

// Seconds west of UTC of the local zone at `*t` (now when null).
long dbut_utGetTZOffset(const time_t* t);
long utTimeZoneOffset(const time_t* t);
// Minutes west of UTC of a broken-down local time.
int utMinutesWest(const struct tm* tm);
// The C library's local-time calls, each under the heap mark (alloc.h):
// the library holds a lock of its own through them that a signal handler's
// log line would take again. The program makes these calls through here
// alone.
// Local broken-down time of `*t` into `out`; `out`, or null.
struct tm* utlocaltime(const time_t* t, struct tm* out);
// ctime_r: the 26-byte clock text of `*t` with its newline into `buf`.
char* utctime(const time_t* t, char* buf);
// Seconds since 1970 of a local broken-down time; the system decides
// daylight saving.
time_t utTmToTime(struct tm* tm);
// tzset: the zone read again from the environment.
void utTzSet();

// The 24-character clock text of `*t` without newline into `buf` (26 bytes).
char* dbut_uttime(const time_t* t, char* buf);
// The same in a shared static buffer (not reentrant).
char* uttime(time_t t);

// Writes the local time as "hh:mm:ss" into `buf` (8 bytes, no NUL) and
// returns the day stamp: years since 1900 times 65536 plus the day of the
// year (0-365), which changes exactly when the date changes. `uthms`
// returns 0 when the local time cannot be had.
long uthms(char* buf);
long dbut_uthms(char* buf);
long dbut_uthmsNonReentrant(char* buf);
// The same for the instant `t`.
long dbut_uthmsAt(char* buf, time_t t);

// Two digits of the number's last two decimal places; returns the end.
char* utintnn(char* buf, int n);
// Three characters, right-aligned with blanks, of a number 0-999; returns
// the end.
char* utintbbn(char* buf, int n);

// Now plus `seconds`, also stored at `out`.
time_t dbut_utSysTime(int seconds, time_t* out);
// 0 and the current time in milliseconds (rounded, kept in 32 bits), or
// the clock call's failure.
int dbut_utMilliTime(int32_t* ms);

}  // namespace dak
