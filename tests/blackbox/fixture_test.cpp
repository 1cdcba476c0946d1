// The fixture tool through its executable, on a database made by the
// installed `dakstrct create` (user areas 7, Type I, and 8, Type II) with
// the core metaschema written into it: a table with a field of every
// stored type, an array and two indexes read back through each index in
// key order against the test's own model; a refused run (a duplicate in a
// unique index, a malformed line) leaves every file as it was; the
// metaschema rows the tool writes are the writer's for the same
// description.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <map>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/api/dsmcursor.h"
#include "engine/api/dsmrecord.h"
#include "engine/api/dsmtrans.h"
#include "engine/env/dbcontext.h"
#include "engine/env/dbenv.h"
#include "engine/index/keyformat.h"
#include "engine/record/recfield.h"
#include "schema/schdef.h"
#include "schema/schwrite.h"
#include "blackbox/proberows.h"
#include "support/child.h"
#include "support/testdb.h"
#include "utilities/structure/mvclose.h"

namespace fs = std::filesystem;
using daktest::InstallTree;
using daktest::RunResult;

// Its own namespace: the folder's test files are compiled as one unit.
namespace fixture_test {

namespace {

const std::string kCore = std::string(DAK_TEST_SOURCE_DIR) + "/../tools/seed/core-metaschema.txt";
const std::string kTool = std::string(DAK_TEST_BINARY_DIR) + "/dbfixture";

const char kDescription[] =
    "table item 3 7 S\n"
    "field 2 id integer mandatory\n"
    "field 3 name character\n"
    "field 4 price decimal decimals=2\n"
    "field 5 active logical\n"
    "field 6 born date\n"
    "field 7 stamp datetime\n"
    "field 8 zoned datetime-tz\n"
    "field 9 code raw\n"
    "field 10 big int64\n"
    "field 11 ref recid\n"
    "field 12 small short\n"
    "field 13 tiny byte\n"
    "field 14 ratio double\n"
    "field 15 frac float\n"
    "field 16 clock time\n"
    "field 17 wide bigint\n"
    "field 18 fixed fixchar\n"
    "field 19 scores integer extent=3\n"
    "index 10 byid unique primary\n"
    "component id\n"
    "index 11 bynameborn\n"
    "component name descending\n"
    "component born\n"
    "table page 4 8 S\n"
    "field 2 n integer\n"
    "index 12 byn unique primary\n"
    "component n\n";

void writeText(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

// A database of user areas 7 and 8 with the core metaschema, in `dir`.
std::string makeBase(const InstallTree& t, const std::string& name) {
  const std::string dir = t.work() + "/" + name;
  fs::create_directories(dir);
  writeText(dir + "/" + name + ".st", "b .\nd \"Schema Area\":6 .\nd \"Data\":7 .\nd \"Pages\":8,64;8 .\n");
  const RunResult r = t.dbutil({"dakstrct", "create", dir + "/" + name, dir + "/" + name + ".st", "-blocksize", "4096"});
  EXPECT_EQ(r.status, 0) << all(r);
  // A void database takes the utility's full open, as the seed builder's.
  const std::string base = dir + "/" + name;
  dak::dsmContext* ctx = nullptr;
  EXPECT_EQ(dak::dsmContextCreate(&ctx), 0);
  EXPECT_EQ(dak::dbContextInit(ctx), 0);
  EXPECT_EQ(dak::dsmContextSetString(ctx, dak::DSM_TAGCONTEXT_DBNAME, int(base.size()), base.c_str()), 0);
  dak::dbcontext* db = ctx->pdbcontext;
  db->shmemFlag = 1;
  db->dbCode = 1;
  db->singleUsr = 1;
  db->pdbpub->totalUsers = 1;
  EXPECT_EQ(dak::mvDbOpen(ctx, "fixturetest", dak::DBOPEN_FULL, 0), 0);
  dak::schDefSet core;
  EXPECT_EQ(dak::schDefRead(kCore.c_str(), dak::SCHDEF_CORE, &core), 0);
  int32_t sp = 0;
  EXPECT_EQ(dak::dsmTransaction(ctx, &sp, dak::DSMTXN_START, nullptr, nullptr), 0);
  EXPECT_EQ(dak::schWriteCore(ctx, &core, dak::schWriteLanguage{}), 0);
  EXPECT_EQ(dak::dsmTransaction(ctx, &sp, dak::DSMTXN_COMMIT, nullptr, nullptr), 0);
  dak::mvDbClose(ctx, int(dak::DBOPEN_FULL));
  dak::dsmContextDelete(ctx);
  return dir + "/" + name;
}

RunResult fixture(const InstallTree& t, const std::string& db, const std::string& desc, const std::string& rows) {
  const std::string d = db + ".desc.txt", r = db + ".rows.txt";
  writeText(d, desc);
  writeText(r, rows);
  return daktest::run({kTool, db, d, r}, {{"DAKMSGS", std::string(DAK_TEST_BINARY_DIR) + "/../dakmsgs"},
                                          {"PATH", "/usr/bin:/bin"}, {"HOME", t.work()}});
}

// Every file of the database's directory but the row and description files.
std::vector<std::pair<std::string, std::string>> files(const std::string& db) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : fs::directory_iterator(fs::path(db).parent_path())) {
    const std::string n = e.path().filename().string();
    if (n.find(".txt") != std::string::npos) continue;
    out.push_back({n, daktest::fileBytes(e.path().string())});
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Days from 1970-01-01 of a civil date (proleptic Gregorian).
int64_t civilDays(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}
// The row layer's stored day: 2000-01-01 is 18141.
int32_t storedDay(int y, int m, int d) { return int32_t(civilDays(y, m, d) - civilDays(2000, 1, 1) + 18141); }

// The model of one item row.
struct Item {
  int32_t id;
  std::string name;
  int64_t cents;  // price
  bool active;
  int y, mo, d;   // born
  int32_t stampMs;
  int tzMinutes;  // zoned: the born date at stampMs local time, this offset
  std::string code;
  int64_t big, ref;
  int16_t small;
  int8_t tiny;
  double ratio;
  float frac;
  int32_t clockMs;
  int64_t wide;
  std::string fixed;
  int32_t scores[3];
  bool scoreUnknown;  // element 2 unknown
};

std::string hex(const std::string& s) {
  std::string out;
  char b[3];
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}
std::string hms(int32_t ms) {
  char b[32];
  std::snprintf(b, sizeof b, "%02d:%02d:%02d.%03d", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
  return b;
}

std::string line(const Item& it) {
  char b[1024];
  std::string s = "item " + std::to_string(it.id) + " " + daktest::probeQuoted(it.name) + " ";
  const int64_t mag = it.cents < 0 ? -it.cents : it.cents;
  std::snprintf(b, sizeof b, "%s%" PRId64 ".%02d ", it.cents < 0 ? "-" : "", mag / 100, int(mag % 100));
  s += b;
  s += it.active ? "yes " : "no ";
  std::snprintf(b, sizeof b, "%04d-%02d-%02d", it.y, it.mo, it.d);
  const std::string date = b;
  s += date + " " + date + "T" + hms(it.stampMs) + " ";
  std::snprintf(b, sizeof b, "%c%02d:%02d ", it.tzMinutes < 0 ? '-' : '+', std::abs(it.tzMinutes) / 60,
                std::abs(it.tzMinutes) % 60);
  s += date + "T" + hms(it.stampMs) + b;
  s += (it.code.empty() ? std::string("\"\"") : hex(it.code)) + " ";
  std::snprintf(b, sizeof b, "%" PRId64 " %" PRId64 " %d %d %.17g %.9g ", it.big, it.ref, it.small, it.tiny,
                it.ratio, double(it.frac));
  s += b;
  s += hms(it.clockMs) + " " + std::to_string(it.wide) + " \"" + it.fixed + "\" [ " +
       std::to_string(it.scores[0]) + " " + (it.scoreUnknown ? std::string("?") : std::to_string(it.scores[1])) +
       " " + std::to_string(it.scores[2]) + " ]\n";
  return s;
}

std::vector<Item> model() {
  std::mt19937 rng(35);
  const char* names[] = {"apple", "fig", "pear", "pear tree", "plum", "quince \"q\""};
  std::vector<Item> items;
  for (int i = 0; i < 40; ++i) {
    Item it{};
    it.id = int32_t(rng() % 100000) * (i % 3 == 0 ? -1 : 1) * 1000 + i;  // distinct
    it.name = names[rng() % 6];
    it.cents = int64_t(rng() % 2000000) - 1000000;
    it.active = rng() % 2;
    const int64_t day = civilDays(1950, 1, 1) + i * 397 + int64_t(rng() % 300);  // distinct, rising
    // The civil date of `day`.
    int64_t z = day + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    it.d = int(doy - (153 * mp + 2) / 5 + 1);
    it.mo = int(mp < 10 ? mp + 3 : mp - 9);
    it.y = int(yoe + era * 400 + (it.mo <= 2));
    it.stampMs = int32_t(rng() % 86400000);
    it.tzMinutes = int(rng() % 1681) - 840;
    for (unsigned k = 0, n = rng() % 6; k < n; ++k) it.code.push_back(char(rng() % 256));
    it.big = (int64_t(rng()) << 31) * (i % 2 ? -1 : 1);
    it.ref = int64_t(rng()) + 1;
    it.small = int16_t(int(rng() % 65536) - 32768);
    it.tiny = int8_t(int(rng() % 256) - 128);
    it.ratio = double(int32_t(rng())) / 7.0;
    it.frac = float(int32_t(rng() % 100000)) / 3.0f;
    it.clockMs = int32_t(rng() % 86400000);
    it.wide = (int64_t(rng()) << 32 | rng()) * (i % 2 ? 1 : -1);
    it.fixed = i % 5 == 0 ? "" : "f" + std::to_string(i);
    for (int32_t& s : it.scores) s = int32_t(rng() % 1000) - 500;
    it.scoreUnknown = i % 4 == 1;
    items.push_back(it);
  }
  return items;
}

// The row read back equals the model's item.
void expectItem(const std::vector<uint8_t>& row, const Item& it) {
  using namespace dak;
  const uint8_t* r = row.data();
  const uint8_t* end = r + row.size();
  uint32_t ind = 0;
  int32_t l = 0;
  ASSERT_EQ(recGetLONG(r, 2, 0, &l, &ind, end), 0);
  EXPECT_EQ(l, it.id);
  uint8_t b[256];
  recBytes bytes{b, sizeof b, 0};
  ASSERT_EQ(recGetBYTES(r, 3, 0, &bytes, &ind, end), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), bytes.length), it.name);
  uint8_t digits[REC_DECIMAL_MAX_DIGITS];
  recDecimal dec{0, 0, 0, digits};
  ASSERT_EQ(recGetDECIMAL(r, 4, 0, &dec, &ind, end), 0);
  int64_t cents = 0;
  for (int k = 0; k < dec.digits; ++k) cents = cents * 10 + digits[k];
  EXPECT_EQ(dec.scale, 2);
  EXPECT_EQ(dec.sign ? cents : -cents, it.cents);
  uint8_t bl = 9;
  ASSERT_EQ(recGetBOOL(r, 5, 0, &bl, &ind, end), 0);
  EXPECT_EQ(bl != 0, it.active);
  dbut_date date;
  ASSERT_EQ(recGetDATE(r, 6, 0, &date, &ind, end), 0);
  EXPECT_EQ(std::vector<int>({date.year, date.month, date.day}), std::vector<int>({it.y, it.mo, it.d}));
  recTimeStamp ts{};
  ASSERT_EQ(recGetTimeStamp(r, 7, 0, &ts, &ind, end), 0);
  EXPECT_EQ(ts.day, storedDay(it.y, it.mo, it.d));
  EXPECT_EQ(ts.time, it.stampMs);
  recTimeStampTZ tz{};
  ASSERT_EQ(recGetTimeStampTZ(r, 8, 0, &tz, &ind, end), 0);
  const int64_t utc = int64_t(storedDay(it.y, it.mo, it.d)) * 86400000 + it.stampMs - int64_t(it.tzMinutes) * 60000;
  EXPECT_EQ(int64_t(tz.day) * 86400000 + tz.time, utc);
  EXPECT_GE(tz.time, 0);
  EXPECT_LT(tz.time, 86400000);
  EXPECT_EQ(tz.tz, it.tzMinutes);
  bytes = recBytes{b, sizeof b, 0};
  ASSERT_EQ(recGetBYTES(r, 9, 0, &bytes, &ind, end), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), bytes.length), it.code);
  int64_t l64 = 0;
  ASSERT_EQ(recGetLONG64(r, 10, 0, &l64, &ind, end), 0);
  EXPECT_EQ(l64, it.big);
  ASSERT_EQ(recGetLONG64(r, 11, 0, &l64, &ind, end), 0);
  EXPECT_EQ(l64, it.ref);
  int16_t s16 = 0;
  ASSERT_EQ(recGetSMALL(r, 12, 0, &s16, &ind, end), 0);
  EXPECT_EQ(s16, it.small);
  int8_t s8 = 0;
  ASSERT_EQ(recGetTINY(r, 13, 0, &s8, &ind, end), 0);
  EXPECT_EQ(s8, it.tiny);
  double dbl = 0;
  ASSERT_EQ(recGetDOUBLE(r, 14, 0, &dbl, &ind, end), 0);
  EXPECT_EQ(dbl, it.ratio);
  float fl = 0;
  ASSERT_EQ(recGetFLOAT(r, 15, 0, &fl, &ind, end), 0);
  EXPECT_EQ(fl, it.frac);
  dbut_time tm;
  ASSERT_EQ(recGetTIME(r, 16, 0, &tm, &ind, end), 0);
  EXPECT_EQ(((tm.hour * 60 + tm.minute) * 60 + tm.second) * 1000 + tm.msec, it.clockMs);
  recBig big{};
  ASSERT_EQ(recGetBIG(r, 17, 0, &big, &ind, end), 0);
  EXPECT_EQ(int64_t(uint64_t(uint32_t(big.high)) << 32 | uint32_t(big.low)), it.wide);
  bytes = recBytes{b, sizeof b, 0};
  ASSERT_EQ(recGetBYTES(r, 18, 0, &bytes, &ind, end), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), bytes.length), it.fixed);
  for (uint32_t m = 1; m <= 3; ++m) {
    ind = 0;
    ASSERT_EQ(recGetLONG(r, 19, m, &l, &ind, end), 0);
    if (m == 2 && it.scoreUnknown) {
      EXPECT_EQ(ind, REC_UNKNOWN);
    } else {
      EXPECT_EQ(ind, 0u);
      EXPECT_EQ(l, it.scores[m - 1]);
    }
  }
}

TEST(Fixture, EveryTypeThroughEachIndexInKeyOrder) {
  InstallTree t;
  const std::string db = makeBase(t, "every");
  const std::vector<Item> items = model();
  std::string rows = "# items, then pages by number\n";
  for (const Item& it : items) rows += line(it);
  rows += "4 2\npage 1\n\npage -7\n";
  const RunResult r = fixture(t, db, kDescription, rows);
  ASSERT_EQ(r.status, 0) << all(r);

  daktest::TestDbConnection c(db, 0x1 | 0x2);
  ASSERT_EQ(c.status(), 0) << ::testing::PrintToString(c.messages());
  // byid: ascending id.
  std::vector<Item> byId = items;
  std::sort(byId.begin(), byId.end(), [](const Item& a, const Item& b) { return a.id < b.id; });
  const std::vector<daktest::IndexRow> first = daktest::indexRows(c.ctx(), 3, 10);
  ASSERT_EQ(first.size(), byId.size());
  for (size_t i = 0; i < byId.size(); ++i) {
    SCOPED_TRACE("byid " + std::to_string(i));
    expectItem(first[i].row, byId[i]);
  }
  // bynameborn: name descending (plain lower-case letters and blanks sort
  // as their bytes), then born ascending.
  std::vector<Item> byName = items;
  std::sort(byName.begin(), byName.end(), [](const Item& a, const Item& b) {
    if (a.name != b.name) return a.name > b.name;
    return std::make_tuple(a.y, a.mo, a.d) < std::make_tuple(b.y, b.mo, b.d);
  });
  const std::vector<daktest::IndexRow> second = daktest::indexRows(c.ctx(), 3, 11);
  ASSERT_EQ(second.size(), byName.size());
  for (size_t i = 0; i < byName.size(); ++i) {
    SCOPED_TRACE("bynameborn " + std::to_string(i));
    expectItem(second[i].row, byName[i]);
  }
  // The Type II table, named by its number on one line.
  std::vector<int32_t> pages;
  for (const daktest::IndexRow& f : daktest::indexRows(c.ctx(), 4, 12)) {
    int32_t v = 0;
    uint32_t ind = 0;
    ASSERT_EQ(dak::recGetLONG(f.row.data(), 2, 0, &v, &ind, f.row.data() + f.row.size()), 0);
    pages.push_back(v);
  }
  EXPECT_EQ(pages, (std::vector<int32_t>{-7, 1, 2}));
}

// The same rows through the probe: each index walked in key order prints
// every row with exactly the values the model gives it, in the row file's
// own form.
TEST(Fixture, ProbeReadsEveryRowBackInKeyOrder) {
  InstallTree t;
  const std::string db = makeBase(t, "probed");
  const std::vector<Item> items = model();
  std::string rows;
  for (const Item& it : items) rows += line(it);
  rows += "page 2\npage 1\npage -7\n";
  ASSERT_EQ(fixture(t, db, kDescription, rows).status, 0);
  const std::string desc = db + ".desc.txt";  // the description the tool was given
  const std::string script = daktest::probeOpen(fs::path(db).parent_path().string(), "probed",
                                                {{kCore, "core"}, {desc, "user"}}) +
                             "ixwalk c 10\nixwalk c 11\nixwalk c 12\n" + daktest::probeClose();
  std::string raw;
  const std::vector<daktest::ProbeCall> calls = daktest::runProbe(script, &raw);
  auto walked = [&](const std::string& call) {
    std::vector<std::string> out;
    for (const daktest::ProbeCall& c : calls)
      if (c.text == call) {
        EXPECT_EQ(c.result.rfind("0 rows=", 0), 0u) << call << " " << c.result;
        for (const std::vector<std::string>& r : c.rows) {
          std::string values;
          for (size_t i = 1; i < r.size(); ++i) values += (i > 1 ? " " : "") + r[i];
          out.push_back(values);
        }
      }
    return out;
  };
  // The model's line of an item, without its table and end of line.
  auto expected = [](const std::vector<Item>& order) {
    std::vector<std::string> out;
    for (const Item& it : order) {
      std::string l = line(it);
      out.push_back(l.substr(5, l.size() - 6));
    }
    return out;
  };
  std::vector<Item> byId = items;
  std::sort(byId.begin(), byId.end(), [](const Item& a, const Item& b) { return a.id < b.id; });
  EXPECT_EQ(walked("ixwalk c 10"), expected(byId)) << raw.substr(0, 4000);
  std::vector<Item> byName = items;
  std::sort(byName.begin(), byName.end(), [](const Item& a, const Item& b) {
    if (a.name != b.name) return a.name > b.name;
    return std::make_tuple(a.y, a.mo, a.d) < std::make_tuple(b.y, b.mo, b.d);
  });
  EXPECT_EQ(walked("ixwalk c 11"), expected(byName));
  EXPECT_EQ(walked("ixwalk c 12"), (std::vector<std::string>{"-7", "1", "2"}));
}

// Refused input: the tool says which line and why, and every file of the
// database is as it was.
TEST(Fixture, RefusedInputWritesNothing) {
  InstallTree t;
  const std::string db = makeBase(t, "refused");
  const std::string good = "item 1 a\nitem 2 b\n";
  struct Case {
    const char* what;
    std::string rows;
    const char* says;
  };
  const Case cases[] = {
      {"a duplicate in a unique index", good + "page 5\nitem 1 c\n", "line 4: a duplicate entry of unique index byid (line 1)"},
      {"a duplicate on another table", "page 5\n# c\npage 5\n", "line 3: a duplicate entry of unique index byn"},
      {"an unknown table", good + "nothing 1\n", "line 3: no table nothing"},
      {"a bad integer", "item 1x\n", "line 1: field id: not a integer value: 1x"},
      {"an integer out of range", "item 2147483648\n", "line 1: field id"},
      {"too many values", "page 1 2\n", "line 1: more values than table page has fields"},
      {"an unterminated quote", "item 1 \"abc\n", "line 1: unterminated quoted value"},
      {"an array without brackets", "item 1 a 1.00 yes ? ? ? ? 1 1 1 1 1.5 1.5 ? 1 f 7\n", "line 1: field scores: an array takes"},
      {"too many elements", "item 1 a 1.00 yes ? ? ? ? 1 1 1 1 1.5 1.5 ? 1 f [1 2 3 4]\n", "more than 3 elements"},
      {"a day past the month's end", "item 1 a 1.00 yes 2023-02-29\n", "line 1: field born"},
      {"too many decimals", "item 1 a 1.005\n", "field price: more decimals than 2"},
      {"odd raw digits", "item 1 a 1 yes ? ? ? abc\n", "field code"},
      {"a byte out of range", "item 1 a 1 yes ? ? ? ? 1 1 1 128\n", "field tiny"},
      {"a zone out of range", "item 1 a 1 yes ? ? 2020-01-01T00:00:00+15:00\n", "field zoned"},
  };
  const auto before = files(db);
  ASSERT_FALSE(before.empty());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const RunResult r = fixture(t, db, kDescription, k.rows);
    EXPECT_EQ(r.status, 1) << all(r);
    EXPECT_NE(r.err.find(k.says), std::string::npos) << all(r);
    EXPECT_NE(r.err.find(".rows.txt"), std::string::npos) << all(r);
    EXPECT_EQ(files(db), before);
  }
  // A large-object field in the description.
  std::string withLob = kDescription;
  withLob.insert(withLob.find("index 10"), "field 20 note clob\n");
  const RunResult lob = fixture(t, db, withLob, good);
  EXPECT_EQ(lob.status, 1);
  EXPECT_NE(lob.err.find("field note of table item is a large object"), std::string::npos) << all(lob);
  EXPECT_EQ(files(db), before);
  // The good rows alone are written.
  ASSERT_EQ(fixture(t, db, kDescription, good).status, 0);
  EXPECT_NE(files(db), before);
}

// What only the database can tell is read through a read-only open
// before anything is written: a table or index number it uses refuses the
// run, naming the number and why, and every file of the database is byte
// for byte as it was. A description with new numbers is then written.
TEST(Fixture, NumbersInUseRefusedBeforeAnythingIsWritten) {
  InstallTree t;
  const std::string db = makeBase(t, "inuse");
  ASSERT_EQ(fixture(t, db, kDescription, "item 1 a\npage 1\n").status, 0);
  const std::string other = "table other 5 7 S\nfield 2 n integer\n";
  struct Case {
    const char* what;
    std::string desc;
    const char* says;
  };
  const Case cases[] = {
      {"a table number in use", kDescription, "table number 3 of table item is in use"},
      {"a user table's index number", other + "index 10 byn unique primary\ncomponent n\n",
       "index number 10 of index byn is in use"},
      {"a core index number", other + "index 7 byn unique primary\ncomponent n\n",
       "index number 7 of index byn is in use"},
      {"the second of two tables", other + "index 13 byn unique primary\ncomponent n\n" +
       "table page2 4 8 S\nfield 2 n integer\nindex 14 byn2 unique primary\ncomponent n\n",
       "table number 4 of table page2 is in use"},
  };
  const auto before = files(db);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const RunResult r = fixture(t, db, k.desc, "");
    EXPECT_EQ(r.status, 1) << all(r);
    EXPECT_NE(r.err.find(k.says), std::string::npos) << all(r);
    EXPECT_EQ(files(db), before);
  }
  const RunResult fresh = fixture(t, db, other + "index 13 byn unique primary\ncomponent n\n", "other 9\n");
  EXPECT_EQ(fresh.status, 0) << all(fresh);
  EXPECT_NE(files(db), before);
}

// Entries with an unknown component are never duplicates of one another
// in a unique index, as the index layer stores them: the check before the
// open and the write agree, so such rows are all written and read back; a
// duplicate without an unknown component is still refused.
TEST(Fixture, UnknownComponentsInAUniqueIndex) {
  InstallTree t;
  const std::string db = makeBase(t, "unknowns");
  const std::string desc =
      "table pair 3 7 S\nfield 2 a integer\nfield 3 b character\n"
      "index 10 byab unique primary\ncomponent a\ncomponent b descending\n";
  const auto before = files(db);
  const RunResult dup = fixture(t, db, desc, "pair 1 x\npair 1 ?\npair 1 X\n");
  EXPECT_EQ(dup.status, 1) << all(dup);
  EXPECT_NE(dup.err.find("line 3: a duplicate entry of unique index byab (line 1)"), std::string::npos) << all(dup);
  EXPECT_EQ(files(db), before);
  const RunResult r = fixture(t, db, desc, "pair 1 x\npair 1 ?\npair 1 ?\npair ? ?\npair ? ?\npair 2 ?\n");
  ASSERT_EQ(r.status, 0) << all(r);
  const std::string script = daktest::probeOpen(fs::path(db).parent_path().string(), "unknowns",
                                                {{kCore, "core"}, {db + ".desc.txt", "user"}}) +
                             "ixwalk c 10\nixfind c 10 eq 1\n" + daktest::probeClose();
  std::string raw;
  const std::vector<daktest::ProbeCall> calls = daktest::runProbe(script, &raw);
  std::map<std::string, std::vector<std::string>> values;
  for (const daktest::ProbeCall& c : calls)
    for (const std::vector<std::string>& row : c.rows) values[c.text].push_back(row.at(1) + " " + row.at(2));
  // Ascending a (the unknown value after every value), then b descending
  // (the unknown value before every value).
  EXPECT_EQ(values["ixwalk c 10"], (std::vector<std::string>{"1 ?", "1 ?", "1 \"x\"", "2 ?", "? ?", "? ?"})) << raw;
  EXPECT_EQ(values["ixfind c 10 eq 1"], (std::vector<std::string>{"1 ?", "1 ?", "1 \"x\""}));
}

// The tool's metaschema rows are those the writer gives the same
// description in a database made the same way.
TEST(Fixture, MetaschemaRowsAreTheWriters) {
  InstallTree t;
  const std::string a = makeBase(t, "bytool");
  const std::string b = makeBase(t, "bywriter");
  ASSERT_EQ(fixture(t, a, kDescription, "").status, 0);
  dak::schDefSet core, user;
  ASSERT_EQ(dak::schDefRead(kCore.c_str(), dak::SCHDEF_CORE, &core), 0);
  dak::schDefError err;
  ASSERT_EQ(dak::schDefParse(kDescription, sizeof kDescription - 1, "d", dak::SCHDEF_USER, &user, &err), 0);
  {
    daktest::TestDbConnection c(b, 0x1 | 0x2);
    ASSERT_EQ(c.status(), 0);
    int32_t sp = 0;
    ASSERT_EQ(dak::dsmTransaction(c.ctx(), &sp, dak::DSMTXN_START, nullptr, nullptr), 0);
    ASSERT_EQ(dak::schWriteTables(c.ctx(), &core, &user, dak::schWriteLanguage{}), 0);
    ASSERT_EQ(dak::dsmTransaction(c.ctx(), &sp, dak::DSMTXN_COMMIT, nullptr, nullptr), 0);
  }
  std::vector<std::vector<daktest::IndexRow>> got[2];
  for (int k = 0; k < 2; ++k) {
    daktest::TestDbConnection c(k == 0 ? a : b, 0x1 | 0x2);
    ASSERT_EQ(c.status(), 0);
    for (const dak::schIndexDef& x : core.indexes) {
      const int32_t table = core.files[size_t(x.tableRow)].number;
      if (table < -4 || table == -70) continue;
      got[k].push_back(daktest::indexRows(c.ctx(), table, x.number));
    }
    got[k].push_back(daktest::indexRows(c.ctx(), -70, 1026));
  }
  ASSERT_EQ(got[0].size(), got[1].size());
  size_t rows = 0;
  for (size_t i = 0; i < got[0].size(); ++i) {
    ASSERT_EQ(got[0][i].size(), got[1][i].size()) << i;
    for (size_t j = 0; j < got[0][i].size(); ++j) {
      EXPECT_EQ(got[0][i][j].rowid, got[1][i][j].rowid);
      EXPECT_EQ(got[0][i][j].row, got[1][i][j].row);
      ++rows;
    }
  }
  // The user tables' rows are among them: 2 files, 20 fields, 3 indexes, 4 components more than the core.
  EXPECT_EQ(got[0][0].size(), core.files.size() + 2);
  EXPECT_GT(rows, 0u);
}

}  // namespace

}  // namespace fixture_test
