// The installed executable under a wall clock that moves between runs
// (support/clockshift.cpp, loaded with LD_PRELOAD): a database made an
// hour before the signed 32-bit count of seconds ends in January 2038, then
// opened past that second, months later in a zone keeping summer time, with
// the clock set back years before the database was made, in the year 2100,
// and on the real clock again. At every step bigrow opens it for change,
// describe reports it and biscan lists the log. The oracles are the test's
// own: the moved clock read around each run, the master block's fields
// read by Python's struct and printed by Python's ctime in the run's zone,
// the database log's line stamps turned back into seconds by timegm and
// their offsets against Python's for that zone and instant. daklog's status
// lines print the log's access time wherever the clock that set it stood.
#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/oracle.h"

// Its own namespace: the folder's test files are compiled as one unit.
namespace clock_test {

using daktest::all;
using daktest::has;
using daktest::InstallTree;
using daktest::RunResult;

namespace {

constexpr long long kSignedEnd = 1LL << 31;  // 2038-01-19 03:14:08 UTC
constexpr long long kDay = 86400;

long long realNow() { return static_cast<long long>(std::time(nullptr)); }

// The environment of a run whose wall clock reads `shift` seconds from the
// real one, in zone `tz`. A sanitized executable is told not to mind that
// the clock's library loads before its runtime.
std::map<std::string, std::string> movedEnv(const InstallTree& t, long long shift, const std::string& tz) {
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  asan += std::string(asan.empty() ? "" : ":") + "verify_asan_link_order=0";
  return t.env({{"LD_PRELOAD", DAK_CLOCKSHIFT_LIB},
                {"DAKTEST_CLOCK_SHIFT", std::to_string(shift)},
                {"TZ", tz},
                {"ASAN_OPTIONS", asan}});
}

// The master block's dates (a 4096-byte database: block 1 at 4096).
struct Dates {
  long long crdate = 0, oprdate = 0, oppdate = 0, biopen = 0, stamp = 0;
};

Dates readDates(const std::string& base) {
  const std::string out = daktest::python(
      "import struct, sys\n"
      "b = open(sys.stdin.read() + '.d1', 'rb').read()[4096:4096 + 688]\n"
      "f = lambda at: struct.unpack_from('=I', b, at)[0]\n"
      "print(f(148), f(152), f(156), f(120), f(632))\n",
      base);
  Dates d;
  std::istringstream in(out);
  in >> d.crdate >> d.oprdate >> d.oppdate >> d.biopen >> d.stamp;
  EXPECT_FALSE(in.fail()) << out;
  return d;
}

// Python's `expr` of each instant `t` in zone `tz`, one line an instant.
std::vector<std::string> inZone(const std::vector<long long>& instants, const std::string& tz,
                                const std::string& expr) {
  std::string list;
  for (long long d : instants) list += std::to_string(d) + " ";
  std::istringstream in(daktest::python("import os, sys, time\nos.environ['TZ'] = '" + tz +
                                            "'\ntime.tzset()\nfor t in map(int, sys.stdin.read().split()):\n"
                                            "    print(" + expr + ")\n",
                                        list));
  std::vector<std::string> v;
  for (std::string line; std::getline(in, line);) v.push_back(line);
  return v;
}

// Python's ctime of each date in zone `tz`.
std::vector<std::string> ctimes(const std::vector<long long>& dates, const std::string& tz) {
  return inZone(dates, tz, "time.ctime(t)");
}

// Python's offset from UTC, in seconds, of zone `tz` at each instant.
std::vector<long> offsets(const std::vector<long long>& instants, const std::string& tz) {
  std::vector<long> v;
  for (const std::string& line : inZone(instants, tz, "time.localtime(t).tm_gmtoff"))
    v.push_back(std::stol(line));
  return v;
}

// The text after `label` on its line of a report, "" when absent.
std::string field(const std::string& report, const std::string& label) {
  const size_t at = report.find(label);
  if (at == std::string::npos) return "";
  const size_t colon = report.find(": ", at);
  const size_t end = report.find('\n', colon);
  return report.substr(colon + 2, end - colon - 2);
}

int clusterLines(const std::string& text) {
  int n = 0;
  for (size_t at = 0; (at = text.find("Cluster: ", at)) != std::string::npos; ++at) ++n;
  return n;
}

// A database-log line's stamp: the instant it names and the offset it says.
struct Stamp {
  long long instant = 0;
  long offset = 0;
};

std::vector<Stamp> stampsOf(const std::string& lines) {
  static const std::regex kPrefix(
      R"(^\[(\d{4})/(\d\d)/(\d\d)@(\d\d):(\d\d):(\d\d)\.\d{3}([+-])(\d\d)(\d\d)\] )");
  std::vector<Stamp> v;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, kPrefix)) continue;
    struct tm parts {};
    parts.tm_year = std::stoi(m[1]) - 1900;
    parts.tm_mon = std::stoi(m[2]) - 1;
    parts.tm_mday = std::stoi(m[3]);
    parts.tm_hour = std::stoi(m[4]);
    parts.tm_min = std::stoi(m[5]);
    parts.tm_sec = std::stoi(m[6]);
    const long offset = (m[7] == "-" ? -1 : 1) * (std::stol(m[8]) * 3600 + std::stol(m[9]) * 60);
    v.push_back({static_cast<long long>(::timegm(&parts)) - offset, offset});
  }
  return v;
}

}  // namespace

TEST(MovedClock, CommandsKeepTheirDatesAcrossTheSignedEndZonesAndClockJumps) {
  InstallTree t;
  const std::string base = t.work() + "/db";
  const long long now = realNow();
  struct Step {
    const char* what;
    long long at;  // the instant the clock reads at the step's start
    std::string tz;
  };
  const std::vector<Step> steps = {
      {"made an hour before the signed end", kSignedEnd - 3600, "UTC0"},
      {"a minute past the signed end", kSignedEnd + 60, "UTC0"},
      {"in southern summer time", kSignedEnd + 300 * kDay, "AEST-10AEDT,M10.1.0,M4.1.0/3"},
      {"set back ten years, before it was made", now - 3652 * kDay, "EST5EDT,M3.2.0,M11.1.0"},
      {"in the year 2100", 4102444800LL + 45 * kDay, "UTC0"},
      {"on the real clock", now, "UTC0"},
  };
  long long lastOpen = 0, madeAt = 0;
  int clusters = 0;
  size_t logSize = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(s.what);
    const long long shift = s.at - realNow();
    const std::map<std::string, std::string> env = movedEnv(t, shift, s.tz);
    const long long before = realNow() + shift;
    if (i == 0) {
      std::ofstream(t.work() + "/db.st") << "b .\nd \"Schema Area\" .\nd \"Data\":7 .\n";
      RunResult r = daktest::run({t.exe(), "dakstrct", "create", "db", "db.st", "-blocksize", "4096"}, env, "",
                                 daktest::kHangMs, t.work());
      ASSERT_EQ(r.status, 0) << all(r);
      r = daktest::run({t.exe(), "dakcopy", t.path("empty"), "db"}, env, "", daktest::kHangMs, t.work());
      ASSERT_EQ(r.status, 0) << all(r);
      madeAt = readDates(base).crdate;
      EXPECT_GE(madeAt, before);
      EXPECT_LE(madeAt, realNow() + shift);
    }
    const RunResult grow = daktest::run({t.exe(), base, "-C", "bigrow", "1"}, env, "", daktest::kHangMs, t.work());
    ASSERT_EQ(grow.status, 0) << all(grow);
    const long long grown = realNow() + shift;
    const Dates d = readDates(base);
    const RunResult describe = daktest::run({t.exe(), base, "-C", "describe"}, env, "", daktest::kHangMs, t.work());
    const RunResult scan = daktest::run({t.exe(), base, "-C", "biscan"}, env, "", daktest::kHangMs, t.work());
    const long long after = realNow() + shift;
    ASSERT_EQ(describe.status, 0) << all(describe);
    ASSERT_EQ(scan.status, 0) << all(scan);

    // Open dates only grow, whatever the clock says: an open in the second
    // of an earlier stamp (the last open's, or either date the structure
    // file carries) takes the next second (deliberately), so the create,
    // the copy and bigrow of the first step, all in one second, may stamp
    // up to a second each ahead of the clock. On a clock ahead of every
    // earlier stamp they are its reading.
    EXPECT_GT(d.oprdate, lastOpen);
    if (before > lastOpen) {
      EXPECT_GE(d.oprdate, before);
      EXPECT_LE(d.oprdate, grown + 4);
    } else {
      EXPECT_LE(d.oprdate, lastOpen + 2);
    }
    EXPECT_EQ(d.oppdate, d.oprdate);
    EXPECT_EQ(d.crdate, madeAt);
    lastOpen = readDates(base).oprdate;
    EXPECT_GE(lastOpen, d.oprdate);

    // The report prints each date of the master block it read as ctime
    // does in the run's zone.
    const std::vector<std::string> want = ctimes({d.crdate, d.oprdate, d.oppdate, d.biopen}, s.tz);
    ASSERT_EQ(want.size(), 4u);
    EXPECT_EQ(field(describe.out, "Create Date"), want[0]) << describe.out;
    EXPECT_EQ(field(describe.out, "Last Open Date"), want[1]) << describe.out;
    EXPECT_EQ(field(describe.out, "Prior Open Date"), want[2]) << describe.out;
    const size_t bi = describe.out.find("Before Imaging information");
    ASSERT_NE(bi, std::string::npos) << describe.out;
    EXPECT_EQ(field(describe.out.substr(bi), "Last Open Date"), want[3]) << describe.out;

    // One more cluster a step, none of it closed by a clock gone back.
    const int listed = clusterLines(scan.out);
    if (i > 0) {
      EXPECT_EQ(listed, clusters + 1) << scan.out;
    }
    clusters = listed;
    for (const RunResult* r : {&grow, &describe, &scan}) EXPECT_FALSE(has(all(*r), "(8896)")) << all(*r);

    // The database log's new lines carry the moved clock in the run's zone.
    const std::string log = daktest::fileBytes(base + ".lg");
    ASSERT_GE(log.size(), logSize);
    const std::string added = log.substr(logSize);
    logSize = log.size();
    EXPECT_FALSE(has(added, "(8896)")) << added;
    const std::vector<Stamp> stamps = stampsOf(added);
    ASSERT_GE(stamps.size(), 6u) << added;
    std::vector<long long> instants;
    for (const Stamp& st : stamps) instants.push_back(st.instant);
    const std::vector<long> zone = offsets(instants, s.tz);
    ASSERT_EQ(zone.size(), stamps.size());
    for (size_t k = 0; k < stamps.size(); ++k) {
      EXPECT_GE(stamps[k].instant, before - 1) << added;
      EXPECT_LE(stamps[k].instant, after + 1) << added;
      EXPECT_EQ(stamps[k].offset, zone[k]) << added;
    }
  }
}

// daklog reports the log's last access before and after the cut: a time
// before 1970 or past the unsigned 32-bit end of 2106, as a clock set far
// back or forward leaves on the file, is printed as that time, the same
// as Python's ctime prints it.
TEST(MovedClock, DaklogPrintsTheLogsAccessTimeWhereverItLies) {
  InstallTree t;
  const std::string db = t.work() + "/demo";
  const std::string log = db + ".lg";
  for (const long long atime : {-400LL * kDay, 1700000000LL, kSignedEnd + 100, (1LL << 32) + 30 * kDay}) {
    SCOPED_TRACE(atime);
    std::string lines;
    for (int i = 0; lines.size() < 8000; ++i) lines += "line " + std::to_string(i) + " of the log\n";
    std::ofstream(log, std::ios::trunc) << lines;
    daktest::python("import os, sys\nos.utime('" + log + "', (" + std::to_string(atime) +
                    ", 1700000000))\n");
    const RunResult r = t.dbutil({"daklog", db}, {{"TZ", "UTC0"}});
    // The time the second line saw, before anything here reads the log.
    const std::string now = daktest::python("import os\nprint(os.stat('" + log + "').st_atime_ns // 10**9)\n");
    ASSERT_EQ(r.status, 0) << all(r);
    const std::vector<std::string> want = ctimes({atime, std::stoll(now)}, "UTC0");
    ASSERT_EQ(want.size(), 2u);
    std::vector<std::string> shown;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      const size_t end = line.rfind("     " + log);
      if (end == std::string::npos) continue;
      const size_t start = line.rfind("     ", end - 1);
      ASSERT_NE(start, std::string::npos) << line;
      shown.push_back(line.substr(start + 5, end - start - 5));
    }
    ASSERT_EQ(shown.size(), 2u) << r.out;
    EXPECT_EQ(shown[0], want[0]) << r.out;
    EXPECT_EQ(shown[1], want[1]) << r.out;
  }
}

}  // namespace clock_test
