// Row images: whole rows built through the engine's calls compared byte for
// byte with rowref.py, the reference encoder written from the format alone;
// the finders over skip tables, unfetched runs and rows without ENDREC; the
// structural operations' refusals.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/record/rec.h"
#include "engine/record/recfield.h"
#include "rowcase.h"

namespace dak {
namespace {

using rowtest::hex;
using rowtest::Val;
using rowtest::ValGen;

// Checks that field n (element m) reads back as the value put there.
void expectReadsBack(const uint8_t* row, uint32_t len, uint32_t n, uint32_t m, const Val& put) {
  SCOPED_TRACE("field " + std::to_string(n) + "." + std::to_string(m) + " = " + put.words.substr(0, 60));
  const uint8_t* end = row + len;
  recFieldValue got{};
  got.type = put.type;
  std::vector<uint8_t> space(32001);
  got.value.text = recBytes{space.data(), static_cast<uint32_t>(space.size()), 0};
  if (put.type == REC_DECIMAL) got.value.decimal.pdigits = space.data();
  // A time stamp whose time lies outside its day is stored as given, but
  // no time can be read from it.
  if (put.type == REC_TIMESTAMP && put.ind == REC_VALUE) {
    const int32_t t = put.record().value.timestamp.time;
    if (t < 0 || t >= kMsPerDay) {
      EXPECT_EQ(recGetField(row, n, m, &got, end), REC_DATE_YEAR0);
      return;
    }
  }
  ASSERT_EQ(recGetField(row, n, m, &got, end), REC_OK);
  EXPECT_EQ(got.indicator, put.ind);
  if (put.ind != REC_VALUE) return;
  const recFieldValue want = put.record();
  const auto& g = got.value;
  const auto& w = want.value;
  switch (put.type) {
    case REC_TINY: EXPECT_EQ(g.tinyValue, w.tinyValue); break;
    case REC_SMALL: EXPECT_EQ(g.shortValue, w.shortValue); break;
    case REC_BOOL: EXPECT_EQ(g.byteValue, w.byteValue ? 1 : 0); break;
    case REC_LONG: EXPECT_EQ(g.longValue, w.longValue); break;
    case REC_ULONG: EXPECT_EQ(g.ulongValue, w.ulongValue); break;
    case REC_LONG64: EXPECT_EQ(g.long64Value, w.long64Value); break;
    case REC_ULONG64: EXPECT_EQ(g.ulong64Value, w.ulong64Value); break;
    case REC_BIG:
      EXPECT_EQ(g.big.low, w.big.low);
      EXPECT_EQ(g.big.high, w.big.high);
      break;
    case REC_TIMESTAMP:
      EXPECT_EQ(g.timestamp.time, w.timestamp.time);
      EXPECT_EQ(g.timestamp.day, w.timestamp.day);
      break;
    case REC_FLOAT: EXPECT_EQ(std::memcmp(&g.floatValue, &w.floatValue, 4), 0); break;
    case REC_DOUBLE: EXPECT_EQ(std::memcmp(&g.doubleValue, &w.doubleValue, 8), 0); break;
    case REC_DATE: {
      int32_t a = 0, b = 0;
      ASSERT_EQ(dbut_utDateToLong(&a, &w.date), DATE_OK);
      ASSERT_EQ(dbut_utDateToLong(&b, &g.date), DATE_OK);
      EXPECT_EQ(a, b);
      EXPECT_EQ(g.date.cal, b < kFirstGregorianDay ? 'j' : 'g');
      break;
    }
    case REC_TIME:
      EXPECT_EQ(g.time.hour, w.time.hour);
      EXPECT_EQ(g.time.minute, w.time.minute);
      EXPECT_EQ(g.time.second, w.time.second);
      EXPECT_EQ(g.time.msec, w.time.msec);
      break;
    case REC_TIMESTAMP_TZ:
      EXPECT_EQ(g.stamp.time, w.stamp.time);
      EXPECT_EQ(g.stamp.day, w.stamp.day);
      EXPECT_EQ(g.stamp.tz, w.stamp.tz);
      break;
    case REC_DECIMAL:
      EXPECT_EQ(g.decimal.digits, w.decimal.digits);
      EXPECT_EQ(g.decimal.sign, w.decimal.digits ? w.decimal.sign : 1);
      EXPECT_EQ(g.decimal.scale, w.decimal.digits ? w.decimal.scale : 0);
      if (w.decimal.digits) {
        EXPECT_EQ(std::memcmp(g.decimal.pdigits, w.decimal.pdigits, w.decimal.digits), 0);
      }
      break;
    default: {
      const uint32_t n2 = std::min<uint32_t>(w.text.length, 31997);
      ASSERT_EQ(g.text.length, n2);
      if (n2) {
        EXPECT_EQ(std::memcmp(g.text.pbytes, w.text.pbytes, n2), 0);
      }
    }
  }
}

// A row built through the engine beside its script for rowref.py.
struct Built {
  std::vector<uint8_t> buf = std::vector<uint8_t>(90000);
  uint32_t len = 0;
  uint32_t fields = 0;
  std::vector<uint32_t> elements;  // per field: vector element count, or 0
  bool hugeUsed = false;
  std::string script;

  uint8_t* row() { return buf.data(); }
  uint32_t size() const { return static_cast<uint32_t>(buf.size()); }
};

// Every field found at the same place with and without the end, and by a
// linear walk that ignores the skip table.
void expectFindersAgree(Built& b) {
  const uint8_t* row = b.row();
  const uint8_t* end = row + b.len;
  ASSERT_EQ(recFieldCount(row, b.len), b.fields);
  const uint8_t* walk = recFieldFirst(row);
  for (uint32_t n = 1; n <= b.fields; ++n) {
    const uint8_t* f = recFindFieldKnowEnd(row, n, end);
    ASSERT_EQ(f, walk) << "field " << n;
    ASSERT_EQ(recFindField(row, n), f);
    walk = recFieldNext(walk);
  }
  EXPECT_EQ(*walk, ENDREC);
  EXPECT_EQ(recFindFieldKnowEnd(row, b.fields + 1, end), nullptr);
}

TEST(RowImage, GeneratedRowsMatchTheReferenceEncoder) {
  ValGen gen(20261213);
  std::vector<std::string> ours;
  std::string script;
  for (int c = 0; c < 120; ++c) {
    Built b;
    const uint32_t f = 1 + static_cast<uint32_t>(gen.pick(c % 4 == 0 ? 70 : 24));
    const int form = static_cast<int>(gen.pick(4));
    static const int32_t tables[] = {5, 0, 1, 300, 32767, -3, -1, -32768, -300};
    const int32_t table = tables[gen.pick(9)];
    if (form == 0) {
      b.len = recFormat(b.row(), b.size(), static_cast<uint16_t>(f));
      b.script += "fmt " + std::to_string(f) + "\n";
    } else if (form == 1) {
      ASSERT_EQ(recRecordInit(table, b.row(), b.size(), &b.len, static_cast<uint16_t>(f)), REC_OK);
      b.script += "row " + std::to_string(table) + " " + std::to_string(f) + "\n";
    } else if (form == 2) {
      const int32_t version = static_cast<int32_t>(gen.pick(100000)) - 10;
      ASSERT_EQ(recRecordNew(table, b.row(), b.size(), &b.len, static_cast<uint16_t>(f), version), REC_OK);
      b.script += "row " + std::to_string(table) + " " + std::to_string(f) + " " + std::to_string(version) + "\n";
    } else {
      ASSERT_EQ(recRecordInitNVers(table, b.row(), b.size(), &b.len, static_cast<uint16_t>(f)), REC_OK);
      b.script += "plainrow " + std::to_string(table) + " " + std::to_string(f) + "\n";
    }
    b.fields = f;
    b.elements.assign(f + 1, 0);
    const uint32_t firstFree = 2;  // field 1 keeps the header (or stays as formatted)
    const int ops = static_cast<int>(gen.pick(40));
    for (int k = 0; k < ops && b.fields >= firstFree; ++k) {
      const uint32_t n = firstFree + static_cast<uint32_t>(gen.pick(b.fields - firstFree + 1));
      const int op = static_cast<int>(gen.pick(12));
      if (op == 0 && b.elements[n] == 0) {
        const uint32_t count = 1 + static_cast<uint32_t>(gen.pick(gen.pick(2) ? 40 : 8));
        ASSERT_EQ(recInitArray(b.row(), b.size(), &b.len, n, static_cast<uint16_t>(count)), REC_OK);
        b.elements[n] = count;
        b.script += "array " + std::to_string(n) + " " + std::to_string(count) + "\n";
      } else if (op == 1) {
        // Columns are appended at the end of the last field; the caller ends the row.
        const uint32_t count = 1 + static_cast<uint32_t>(gen.pick(gen.pick(3) ? 5 : 40));
        --b.len;
        ASSERT_EQ(recAddColumns(b.row(), b.size(), &b.len, count), REC_OK);
        b.row()[b.len++] = ENDREC;
        b.fields += count;
        b.elements.resize(b.fields + 1, 0);
        b.script += "add " + std::to_string(count) + "\n";
      } else if (op == 2) {
        ASSERT_EQ(recDropColumn(b.row(), n, &b.len), REC_OK);
        b.elements[n] = 0;
        b.script += "drop " + std::to_string(n) + "\n";
      } else {
        const uint32_t m = b.elements[n] ? 1 + static_cast<uint32_t>(gen.pick(b.elements[n])) : 0;
        Val v = gen.any();
        while (v.store.size() > 3000 && (m != 0 || b.hugeUsed)) v = gen.any();
        if (v.store.size() > 3000) b.hugeUsed = true;
        const recFieldValue rec = v.record();
        ASSERT_EQ(recPutField(b.row(), b.size(), &b.len, n, m, rec), REC_OK) << v.words.substr(0, 40);
        b.script += "put " + std::to_string(n) + " " + std::to_string(m ? m : 1) + " " + v.words + "\n";
        expectReadsBack(b.row(), b.len, n, m, v);
      }
    }
    expectFindersAgree(b);
    b.script += "end\n";
    script += b.script;
    ours.push_back(hex(b.row(), b.len));
  }
  const auto ref = rowtest::reference(script);
  ASSERT_EQ(ref.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], ref[i]) << "row " << i;
}

// Rows made one after another: the same table again (as a bulk load makes
// them), and each argument of the header changed alone between two rows,
// against the reference encoder.
TEST(RowImage, SuccessiveRowsTakeTheirOwnHeaders) {
  struct Make {
    int form;  // 0 recRecordInit, 1 recRecordNew, 2 recRecordInitNVers
    int32_t table;
    uint16_t fields;
    int32_t version;
  } seq[] = {{0, 5, 10, 0},   {0, 5, 10, 0},  {0, 5, 11, 0},  {0, 6, 11, 0},  {1, 6, 11, 0},
             {1, 6, 11, 7},   {1, 6, 11, 7},  {2, 6, 11, 0},  {0, 6, 11, 0},  {2, 6, 11, 0},
             {0, -3, 4, 0},   {1, -3, 4, 9},  {0, 5, 10, 0},  {1, 5, 10, 0},  {0, 5, 10, 0}};
  std::string script;
  std::vector<std::string> ours;
  uint8_t buf[512];
  for (const Make& m : seq) {
    uint32_t len = 0;
    const std::string t = std::to_string(m.table), f = std::to_string(m.fields);
    if (m.form == 0) {
      ASSERT_EQ(recRecordInit(m.table, buf, sizeof buf, &len, m.fields), REC_OK);
      script += "row " + t + " " + f + "\nend\n";
    } else if (m.form == 1) {
      ASSERT_EQ(recRecordNew(m.table, buf, sizeof buf, &len, m.fields, m.version), REC_OK);
      script += "row " + t + " " + f + " " + std::to_string(m.version) + "\nend\n";
    } else {
      ASSERT_EQ(recRecordInitNVers(m.table, buf, sizeof buf, &len, m.fields), REC_OK);
      script += "plainrow " + t + " " + f + "\nend\n";
    }
    ours.push_back(hex(buf, len));
  }
  EXPECT_EQ(rowtest::reference(script), ours);
}

TEST(RowImage, FormattedRowsAndHeadersAsStated) {
  // The shapes the format fixes, including both sides of the skip-table
  // threshold, checked against the reference encoder.
  std::string script;
  std::vector<std::string> ours;
  uint8_t buf[4096];
  uint32_t len = 0;
  for (uint16_t f : {0, 1, 15, 16, 17, 31, 32, 33, 100}) {
    len = recFormat(buf, sizeof buf, f);
    EXPECT_EQ(len, recFormat(nullptr, 0, f));
    ours.push_back(hex(buf, len));
    script += "fmt " + std::to_string(f) + "\nend\n";
  }
  for (int32_t t : {5, -3, 0, 32767}) {
    ASSERT_EQ(recRecordInit(t, buf, sizeof buf, &len, 3), REC_OK);
    ours.push_back(hex(buf, len));
    script += "row " + std::to_string(t) + " 3\nend\n";
    EXPECT_EQ(recGetTableNum(buf, buf + len), static_cast<int16_t>(t));
  }
  EXPECT_EQ(rowtest::reference(script), ours);
  EXPECT_EQ(recFormat(buf, sizeof buf, 16), 22u);
  EXPECT_EQ(hex(buf, 5), "e70002000f");

  // Too small: nothing written, the length needed reported.
  std::memset(buf, 0xAA, sizeof buf);
  EXPECT_EQ(recFormat(buf, 21, 16), 22u);
  EXPECT_EQ(buf[0], 0xAA);
  uint32_t need = 0;
  ASSERT_EQ(recRecordInit(5, buf, sizeof buf, &need, 40), REC_OK);
  for (uint32_t size : {0u, need - 1}) {
    std::memset(buf, 0xAA, sizeof buf);
    len = 0;
    EXPECT_EQ(recRecordNew(5, buf, size, &len, 40, 9), REC_NOROOM);
    EXPECT_EQ(len, need + 1);  // the version takes one byte more than 0
    EXPECT_EQ(buf[0], 0xAA);
  }
  EXPECT_EQ(recRecordInit(5, buf, sizeof buf, &len, 0), REC_NOFIELD);
}

TEST(RowImage, ColumnsAcrossTheSkipThresholdAndVectorsThatGrow) {
  // 14 fields grown to 16 (the table appears), to 33 (two more entries),
  // one dropped; a vector of 20 elements whose element 18 grows into a long
  // field and shrinks again; each stage against the reference encoder.
  std::vector<uint8_t> buf(4096);
  uint32_t len = 0;
  std::string script = "row 5 14\n";
  std::vector<std::string> ours;
  ASSERT_EQ(recRecordInit(5, buf.data(), 4096, &len, 14), REC_OK);
  auto add = [&](uint32_t n) {
    --len;
    ASSERT_EQ(recAddColumns(buf.data(), 4096, &len, n), REC_OK);
    buf[len++] = ENDREC;
    script += "add " + std::to_string(n) + "\nend\n";
    ours.push_back(hex(buf.data(), len));
  };
  add(2);
  EXPECT_EQ(buf[0], SKIPTBL);
  add(17);
  ASSERT_EQ(recDropColumn(buf.data(), 7, &len), REC_OK);
  script += "drop 7\nend\n";
  ours.push_back(hex(buf.data(), len));
  ASSERT_EQ(recInitArray(buf.data(), 4096, &len, 20, 20), REC_OK);
  std::vector<uint8_t> text(300, 'q');
  for (uint32_t size : {300u, 3u, 0u}) {
    ASSERT_EQ(recPutBYTES(buf.data(), 4096, &len, 20, 18, recBytes{text.data(), size, size}, 0), REC_OK);
    ASSERT_EQ(recPutLONG(buf.data(), 4096, &len, 33, 0, 70000, 0), REC_OK);
    script += std::string("array 20 20\n").substr(0, size == 300 ? 12 : 0) + "put 20 18 bytes " +
              (size ? hex(text.data(), size) : std::string("-")) + "\nput 33 1 long 70000\nend\n";
    ours.push_back(hex(buf.data(), len));
    uint32_t ind = 0;
    int32_t v = 0;
    ASSERT_EQ(recGetLONG(buf.data(), 33, 0, &v, &ind, buf.data() + len), REC_OK);
    EXPECT_EQ(v, 70000);
  }
  int32_t count = 0;
  uint32_t ind = 0;
  ASSERT_EQ(recGetLONG(buf.data(), 1, REC_TBLFLDCOUNT, &count, &ind), REC_OK);
  EXPECT_EQ(count, 33);
  EXPECT_EQ(recFieldCount(buf.data(), len), 33u);
  EXPECT_EQ(rowtest::reference(script), ours);
}

// A table number is read back as 16 bits: one outside them would be stored
// whole and read back as another table's (40000 as -25536, 70000 as 4464),
// so every call that sets one refuses it with the row and its length as
// they were; the 16-bit limits themselves are kept and read back.
TEST(RowImage, ATableNumberOutside16BitsIsRefusedWhereverItIsSet) {
  const int32_t outside[] = {32768, 40000, 65533, 70000, -32769, -70000, INT32_MAX, INT32_MIN};
  const int32_t inside[] = {32767, -32768, 0, -3};
  for (int form = 0; form < 4; ++form) {
    auto set = [&](int32_t table, uint8_t* b, uint32_t size, uint32_t* l) {
      switch (form) {
        case 0: return recRecordInit(table, b, size, l, 4);
        case 1: return recRecordNew(table, b, size, l, 4, 7);
        case 2: return recRecordInitNVers(table, b, size, l, 4);
        default:
          if (recRecordInit(5, b, size, l, 4) != REC_OK) return -100;
          return recSetTableNum(b, size, l, table);
      }
    };
    for (int32_t table : outside) {
      SCOPED_TRACE("form " + std::to_string(form) + " table " + std::to_string(table));
      uint8_t buf[256];
      uint32_t len = 0;
      if (form == 3) {
        ASSERT_EQ(recRecordInit(5, buf, sizeof buf, &len, 4), REC_OK);
      } else {
        std::memset(buf, 0xA5, sizeof buf);
        len = 77;
      }
      const std::vector<uint8_t> saved(buf, buf + sizeof buf);
      const uint32_t savedLen = len;
      const int rc = form == 3 ? recSetTableNum(buf, sizeof buf, &len, table) : set(table, buf, sizeof buf, &len);
      EXPECT_EQ(rc, REC_BADTABLE);
      EXPECT_EQ(len, savedLen);
      EXPECT_TRUE(std::equal(saved.begin(), saved.end(), buf));
    }
    for (int32_t table : inside) {
      SCOPED_TRACE("form " + std::to_string(form) + " table " + std::to_string(table));
      uint8_t buf[256];
      uint32_t len = 0;
      ASSERT_EQ(set(table, buf, sizeof buf, &len), REC_OK);
      EXPECT_EQ(recGetTableNum(buf, buf + len), table);
    }
  }
}

TEST(RowImage, TableNumberReadAndStored) {
  uint8_t buf[256];
  uint32_t len = 0;
  ASSERT_EQ(recRecordInit(5, buf, sizeof buf, &len, 4), REC_OK);
  ASSERT_EQ(recSetTableNum(buf, sizeof buf, &len, -32768), REC_OK);
  EXPECT_EQ(recGetTableNum(buf), -32768);
  ASSERT_EQ(recSetTableNum(buf, sizeof buf, &len, 12), REC_OK);
  EXPECT_EQ(recGetTableNum(buf, buf + len), 12);
  ASSERT_EQ(recPutLONG(buf, sizeof buf, &len, 1, REC_TBLNUM, 0, REC_UNKNOWN), REC_OK);
  EXPECT_EQ(recGetTableNum(buf), 0);
  ASSERT_EQ(recRecordInit(-3, buf, sizeof buf, &len, 4), REC_OK);
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(buf[1], 0xFD);
  EXPECT_EQ(recGetTableNum(buf), -3);
  // No field 1 at all.
  const uint8_t empty[] = {ENDREC};
  EXPECT_EQ(recGetTableNum(empty), 0);
}

// A row of `n` one-byte fields i (1 .. n) as given, with or without a skip
// table, for the finder tests.
std::vector<uint8_t> rowOf(const std::vector<uint8_t>& fields) {
  std::vector<uint8_t> r(fields.size() * 3 + 8);
  uint32_t len = recFormat(r.data(), static_cast<uint32_t>(r.size()), static_cast<uint16_t>(fields.size()));
  r.resize(len);
  uint8_t* f = recFieldFirst(r.data());
  std::memcpy(f, fields.data(), fields.size());
  return r;
}

TEST(RowImage, FindersUseTheSkipTable) {
  // 40 fields: entries 15 and 31. Point entry 1 at field 17 instead: a find
  // of field 20 that starts from the entry lands 4 fields further, on 21.
  std::vector<uint8_t> r = rowOf(std::vector<uint8_t>(40, VUNKNOWN));
  const uint8_t* first = recFieldFirst(r.data());
  ASSERT_EQ(recFindField(r.data(), 20), first + 19);
  recSetU16(r.data() + 3, 16);
  EXPECT_EQ(recFindField(r.data(), 20), first + 20);
  EXPECT_EQ(recFindField(r.data(), 15), first + 14);  // below the first entry: from field 1
  EXPECT_EQ(recFindField(r.data(), 40), first + 39);  // entry 2 still right
  EXPECT_EQ(recFindField(r.data(), 0), nullptr);
  EXPECT_EQ(recFindField(nullptr, 1), nullptr);
}

TEST(RowImage, UnfetchedRunsAndRowsWithoutEndrec) {
  // field 1 "a", fields 2-4 an unfetched run, field 5 "bc", field 6
  // unfetched, field 7 empty, ENDREC.
  const uint8_t row[] = {1, 'a', UNFETCHED_N, 0, 3, 2, 'b', 'c', UNFETCHED_1, 0, ENDREC};
  const uint8_t* end = row + sizeof row;
  for (const uint8_t* e : {end, static_cast<const uint8_t*>(nullptr)}) {
    EXPECT_EQ(recFindFieldKnowEnd(row, 1, e), row);
    for (uint32_t n : {2u, 3u, 4u, 6u, 8u}) EXPECT_EQ(recFindFieldKnowEnd(row, n, e), nullptr) << n;
    EXPECT_EQ(recFindFieldKnowEnd(row, 5, e), row + 5);
    EXPECT_EQ(recFindFieldKnowEnd(row, 7, e), row + 9);
  }
  EXPECT_EQ(recFieldCount(row, sizeof row), 7u);
  int32_t v = 0;
  uint32_t ind = 0;
  EXPECT_EQ(recGetLONG(row, 3, 0, &v, &ind, end), REC_NOFIELD);
  EXPECT_EQ(recGetLONG(row, 6, 0, &v, &ind, end), REC_NOFIELD);
  // The same fields ending at a known length without ENDREC.
  const uint8_t* cut = row + sizeof row - 1;
  EXPECT_EQ(recFindFieldKnowEnd(row, 7, cut), row + 9);
  EXPECT_EQ(recFindFieldKnowEnd(row, 8, cut), nullptr);
  EXPECT_EQ(recFieldCount(row, sizeof row - 1), 7u);
  // A field that runs past the end is not found with the end known.
  EXPECT_EQ(recFindFieldKnowEnd(row, 5, row + 7), nullptr);
}

TEST(RowImage, ChangesThatDoNotFitLeaveTheRowAlone) {
  uint8_t buf[200];
  uint32_t len = 0;
  ASSERT_EQ(recRecordInit(7, buf, sizeof buf, &len, 20), REC_OK);
  ASSERT_EQ(recInitArray(buf, sizeof buf, &len, 5, 3), REC_OK);
  const std::vector<uint8_t> before(buf, buf + len);
  const uint32_t start = len;
  uint8_t data[150] = {};
  const recBytes big{data, sizeof data, sizeof data};
  // The length a put needs, measured with room to spare.
  std::vector<uint8_t> roomy(buf, buf + sizeof buf);
  roomy.resize(1000);
  for (uint32_t m : {0u, 2u}) {
    const uint32_t n = m ? 5 : 9;
    uint32_t want = start;
    ASSERT_EQ(recPutBYTES(roomy.data(), 1000, &want, n, m, big, 0), REC_OK);
    std::memcpy(roomy.data(), before.data(), before.size());
    uint32_t got = start;
    EXPECT_EQ(recPutBYTES(buf, start + 100, &got, n, m, big, 0), REC_NOROOM);
    EXPECT_EQ(got, want);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + start), before);
  }
  // Element 0 of a vector, an element past its end, a field past ENDREC.
  uint32_t l = start;
  EXPECT_EQ(recPutLONG(buf, sizeof buf, &l, 5, 0, 1, 0), REC_NOFIELD);
  EXPECT_EQ(recPutLONG(buf, sizeof buf, &l, 5, 4, 1, 0), REC_NOFIELD);
  EXPECT_EQ(recPutLONG(buf, sizeof buf, &l, 21, 0, 1, 0), REC_NOFIELD);
  EXPECT_EQ(l, start);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + start), before);
  EXPECT_EQ(recInitArray(buf, sizeof buf, &l, 21, 3), REC_NOFIELD);
  EXPECT_EQ(recDropColumn(buf, 21, &l), REC_NOFIELD);
  // An array that does not fit, and columns that do not.
  EXPECT_EQ(recInitArray(buf, start + 10, &l, 6, 30), REC_NOROOM);
  EXPECT_EQ(l, start + recGetArraySize(30));
  l = start - 1;
  EXPECT_EQ(recAddColumns(buf, start + 1, &l, 5), REC_NOROOM);
  EXPECT_EQ(l, start - 1 + 5);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + start), before);
  // A vector whose content would pass 65535 bytes never fits.
  std::vector<uint8_t> wide(200000);
  uint32_t wl = recFormat(wide.data(), 200000, 3);
  EXPECT_EQ(recFormatARRAY(wide.data(), wl, 200000, wide.data(), 65000), REC_NEVERFITS);
  // Nor does an element that would carry its vector's content past them,
  // in a buffer too small for it as in one large enough.
  ASSERT_EQ(recInitArray(wide.data(), 200000, &wl, 2, 3), REC_OK);
  std::vector<uint8_t> text(31997, 'v');
  for (uint32_t m : {1u, 2u}) {
    ASSERT_EQ(recPutBYTES(wide.data(), 200000, &wl, 2, m, recBytes{text.data(), 31997, 31997}, 0), REC_OK);
  }
  const std::vector<uint8_t> full(wide.begin(), wide.begin() + wl);
  for (uint32_t size : {wl + 10, 200000u}) {
    uint32_t l = wl;
    EXPECT_EQ(recPutBYTES(wide.data(), size, &l, 2, 3, recBytes{text.data(), 3000, 3000}, 0), REC_NOROOM) << size;
    EXPECT_EQ(l, REC_NEVERFITS) << size;
    EXPECT_TRUE(std::equal(full.begin(), full.end(), wide.begin())) << size;
  }
}

TEST(RowImage, AColumnCountPastTheLengthsRangeIsRefused) {
  // A count whose sum with the row length passes 32 bits never fits: the
  // row and the bytes after it stay as they were.
  std::vector<uint8_t> buf(100, 0xA5);
  uint32_t len = 0;
  ASSERT_EQ(recRecordInit(5, buf.data(), 100, &len, 3), REC_OK);
  --len;
  const std::vector<uint8_t> before = buf;
  for (uint32_t count : {0xFFFFFFFFu, 0xFFFFFFFFu - len, 0xFFFFFFFFu - len + 1, 0x80000000u}) {
    uint32_t l = len;
    EXPECT_EQ(recAddColumns(buf.data(), 100, &l, count), REC_NOROOM) << count;
    // Never, in any buffer: past 32 bits, or (2^31 columns) with fields no
    // skip entry can reach.
    EXPECT_EQ(l, REC_NEVERFITS) << count;
    EXPECT_EQ(buf, before) << count;
  }
}

TEST(RowImage, ColumnsRefusedForRoomReportMoreThanTheBuffer) {
  // A damaged field count (-1, one byte) that the columns' count stores
  // shorter (0, empty): the length reported for a buffer without room for
  // the columns still passes the buffer, and a retry with it succeeds.
  std::vector<uint8_t> row(64, 0xA5);
  uint32_t len = 0;
  ASSERT_EQ(recRecordInit(5, row.data(), 64, &len, 3), REC_OK);
  ASSERT_EQ(recPutLONG(row.data(), 64, &len, 1, REC_TBLFLDCOUNT, -1, 0), REC_OK);
  --len;
  std::vector<uint8_t> buf = row;
  uint32_t l = len;
  ASSERT_EQ(recAddColumns(buf.data(), len, &l, 1), REC_NOROOM);
  EXPECT_GT(l, len);
  EXPECT_EQ(buf, row);
  const uint32_t want = l;
  l = len;
  EXPECT_EQ(recAddColumns(buf.data(), want, &l, 1), REC_OK);
  EXPECT_LE(l, want);
}

TEST(RowImage, ColumnsWhoseSkipEntriesDoNotFitLeaveTheRowAlone) {
  // Room for the columns but not for the skip-table bytes (or the longer
  // field count) they bring: refused with the length the change needs, the
  // row, its count and the bytes after it as they were, so that a retry in
  // a larger buffer gives what one roomy call gives.
  const struct {
    int32_t table;  // -1: a row without a header
    uint16_t fields;
    uint32_t add;
  } cases[] = {{5, 14, 2}, {5, 30, 3}, {5, 126, 2}, {5, 5, 3}, {-1, 14, 2}, {5, 14, 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.table) + " " + std::to_string(c.fields) + " +" + std::to_string(c.add));
    std::vector<uint8_t> row(512, 0xA5);
    uint32_t len = 0;
    if (c.table < 0) {
      len = recFormat(row.data(), 512, c.fields);
    } else {
      ASSERT_EQ(recRecordInit(c.table, row.data(), 512, &len, c.fields), REC_OK);
    }
    --len;  // ENDREC stays in the buffer, outside the length given
    std::vector<uint8_t> roomy = row;
    uint32_t want = len;
    ASSERT_EQ(recAddColumns(roomy.data(), 512, &want, c.add), REC_OK);
    // From a buffer that holds the row alone: the length reported is the
    // whole change's, whichever room runs out first.
    for (uint32_t size = len; size < want; ++size) {
      std::vector<uint8_t> buf = row;
      uint32_t l = len;
      EXPECT_EQ(recAddColumns(buf.data(), size, &l, c.add), REC_NOROOM) << size;
      EXPECT_EQ(l, want) << size;
      EXPECT_EQ(buf, row) << size;
    }
    std::vector<uint8_t> buf = row;
    uint32_t l = len;
    ASSERT_EQ(recAddColumns(buf.data(), want, &l, c.add), REC_OK);
    EXPECT_EQ(l, want);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + want),
              std::vector<uint8_t>(roomy.begin(), roomy.begin() + want));
    EXPECT_EQ(recFieldCount(buf.data(), l), c.fields + c.add);
  }
}

// Skip-table entries are 16-bit offsets from field 1. A change that would
// put a field an entry names more than 65535 bytes past field 1 never fits
// (the entry would wrap and name bytes inside another field): refused with
// REC_NEVERFITS, the row as it was; a row whose fields lie within reach,
// and one without a skip table, may grow as before.
TEST(RowImage, NoChangeMovesASkipTargetOutOfTheEntriesReach) {
  std::vector<uint8_t> text(31997, 'x');
  const recBytes big{text.data(), 31997, 31997};
  struct Case {
    const char* what;
    uint16_t fields;
    int op;  // 0 a put, 1 an element put, 2 a vector made, 3 columns added
    bool fits;
  } cases[] = {
      {"a third long value before field 16", 20, 0, false},
      {"a long element in a vector before field 16", 20, 1, false},
      {"a vector before field 16", 20, 2, false},
      {"columns whose 16th field lies out of reach", 4, 3, false},
      {"a third long value in a row without a skip table", 15, 0, true},
      {"columns without a 16th field", 4, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> buf(200000, 0xA5);
    uint32_t len = recFormat(buf.data(), 200000, c.fields);
    // Two long values at fields 2 and 3: field 16 (or the end) about 64000
    // bytes past field 1.
    for (uint32_t n : {2u, 3u}) ASSERT_EQ(recPutBYTES(buf.data(), 200000, &len, n, 0, big, 0), REC_OK);
    ASSERT_EQ(recInitArray(buf.data(), 200000, &len, 4, 3), REC_OK);
    const std::vector<uint8_t> before = buf;
    const uint32_t start = len;
    int rc = REC_OK;
    switch (c.op) {
      case 0: rc = recPutBYTES(buf.data(), 200000, &len, 5, 0, recBytes{text.data(), 3000, 3000}, 0); break;
      case 1: rc = recPutBYTES(buf.data(), 200000, &len, 4, 2, recBytes{text.data(), 3000, 3000}, 0); break;
      case 2: rc = recInitArray(buf.data(), 200000, &len, 5, 2000); break;
      default:
        --len;
        rc = recAddColumns(buf.data(), 200000, &len, c.op == 3 ? 3000 : 10);
        if (rc == REC_OK) buf[len++] = ENDREC;
        break;
    }
    if (!c.fits) {
      EXPECT_EQ(rc, REC_NOROOM);
      EXPECT_EQ(len, REC_NEVERFITS);
      EXPECT_EQ(buf, before);
      len = start;
    } else {
      EXPECT_EQ(rc, REC_OK);
    }
    // Every field lies where a walk over the fields finds it.
    const uint8_t* end = buf.data() + len;
    const uint8_t* walk = recFieldFirst(buf.data());
    const uint32_t fields = recFieldCount(buf.data(), len);
    for (uint32_t n = 1; n <= fields; ++n, walk = recFieldNext(walk)) {
      ASSERT_EQ(recFindFieldKnowEnd(buf.data(), n, end), walk) << "field " << n;
    }
    EXPECT_EQ(*walk, ENDREC);
  }
  // recSkipUpdate itself adds no entry that cannot name its field.
  std::vector<uint8_t> buf(200000);
  uint32_t len = recFormat(buf.data(), 200000, 4);
  for (uint32_t n : {2u, 3u, 4u}) ASSERT_EQ(recPutBYTES(buf.data(), 200000, &len, n, 0, big, 0), REC_OK);
  --len;
  std::memset(buf.data() + len, VUNKNOWN, 20);
  len += 20;
  const std::vector<uint8_t> before = buf;
  uint32_t growth = 9;
  EXPECT_EQ(recSkipUpdate(buf.data(), 200000, &len, &growth), REC_NOROOM);
  EXPECT_EQ(len, REC_NEVERFITS);
  EXPECT_EQ(growth, 0u);
  EXPECT_EQ(buf, before);
}

// The fields of a row by a walk that ignores both skip tables, checked
// against the finders and the tables' entry counts; empty with the first
// disagreement in *why.
std::vector<std::vector<uint8_t>> walkedFields(const uint8_t* row, uint32_t len, std::string* why) {
  std::vector<std::vector<uint8_t>> out;
  const uint8_t* end = row + len;
  const uint8_t* p = recFieldFirst(row);
  uint32_t n = 0;
  while (p < end && *p != ENDREC) {
    ++n;
    if (recFindFieldKnowEnd(row, n, end) != p) {
      *why = "field " + std::to_string(n) + " found elsewhere";
      return {};
    }
    if (*p == VECTOR) {
      const uint8_t* content = p + REC_LONG_PREFIX;
      const uint8_t* contentEnd = content + recU16(p + 1);
      uint32_t m = 0;
      for (const uint8_t* e = recFieldFirst(content); e < contentEnd && *e != ENDREC; e = recFieldNext(e)) {
        if (recFindArrayElement(p, ++m, end) != e) {
          *why = "element " + std::to_string(n) + "." + std::to_string(m) + " found elsewhere";
          return {};
        }
      }
      const uint32_t entries = content[0] == SKIPTBL ? recU16(content + 1) / REC_SKIP_ENTRY : 0;
      if (entries != m / REC_SKIP_STRIDE) {
        *why = "vector " + std::to_string(n) + ": " + std::to_string(entries) + " entries";
        return {};
      }
    }
    out.emplace_back(p, p + recFieldSize(p));
    p = recFieldNext(p);
  }
  const uint32_t entries = row[0] == SKIPTBL ? recU16(row + 1) / REC_SKIP_ENTRY : 0;
  if (entries != n / REC_SKIP_STRIDE) {
    *why = std::to_string(n) + " fields, " + std::to_string(entries) + " entries";
    return {};
  }
  return out;
}

// Random changes of random rows, buffers often too small: after each, every
// field and element lies where a plain walk finds it and the skip tables
// have the entries the counts call for; a change of one field leaves every
// other as it was; a refused change leaves the row byte for byte, and its
// length is one that a retry in a buffer of that size meets exactly.
TEST(RowImage, RandomChangesKeepTheFindersAndTheRefusalsSound) {
  std::mt19937 rng(20261221);
  auto pick = [&](uint32_t n) { return n ? static_cast<uint32_t>(rng() % n) : 0u; };
  for (int row = 0; row < 400; ++row) {
    std::vector<uint8_t> buf(70000);
    const uint16_t fields = static_cast<uint16_t>(1 + pick(pick(2) ? 40 : 18));
    uint32_t len = 0;
    if (pick(2)) {
      len = recFormat(buf.data(), 70000, fields);
    } else {
      ASSERT_EQ(recRecordInit(static_cast<int32_t>(1 + pick(100)), buf.data(), 70000, &len, fields), REC_OK);
    }
    for (int op = 0; op < 50; ++op) {
      std::string why;
      const auto before = walkedFields(buf.data(), len, &why);
      ASSERT_TRUE(why.empty()) << why;
      const std::vector<uint8_t> saved(buf.begin(), buf.begin() + len);
      const uint32_t n = 2 + pick(static_cast<uint32_t>(before.size()));  // may lie past the end
      const uint32_t m = pick(2) ? pick(4) : pick(45);
      const int kind = static_cast<int>(pick(8));
      uint8_t data[400];
      std::memset(data, 'a' + static_cast<int>(pick(26)), sizeof data);
      const uint32_t bytes = pick(pick(2) ? 400 : 8);
      const uint32_t ind = pick(5) == 0 ? REC_UNKNOWN : REC_VALUE;
      const int32_t value = static_cast<int32_t>(rng()) >> pick(32);
      const uint16_t elements = static_cast<uint16_t>(1 + pick(pick(2) ? 40 : 5));
      const uint32_t columns = 1 + pick(20);
      const int32_t table = static_cast<int32_t>(pick(70000)) - 35000;
      auto change = [&](uint8_t* b, uint32_t size, uint32_t* l) {
        switch (kind) {
          case 0: case 1: case 2: return recPutBYTES(b, size, l, n, m, recBytes{data, bytes, bytes}, ind);
          case 3: return recPutLONG(b, size, l, n, m, value, REC_VALUE);
          case 4: return recInitArray(b, size, l, n, elements);
          case 5: {
            // Appended after the last field; the caller ends the row.
            --*l;
            const int rc = recAddColumns(b, size - 1, l, columns);
            if (rc == REC_OK) {
              b[(*l)++] = ENDREC;
            } else if (*l != REC_NEVERFITS) {
              ++*l;
            }
            return rc;
          }
          case 6: return recDropColumn(b, n, l);
          default: return recSetTableNum(b, size, l, table);
        }
      };
      const uint32_t size = kind == 6 ? len : (pick(3) ? std::min<uint32_t>(len + pick(300), 70000) : 70000);
      SCOPED_TRACE("row " + std::to_string(row) + " op " + std::to_string(op) + " kind " + std::to_string(kind) +
                   " field " + std::to_string(n) + "." + std::to_string(m) + " in " + std::to_string(size));
      uint32_t l = len;
      const int rc = change(buf.data(), size, &l);
      if (rc != REC_OK) {
        ASSERT_TRUE(std::equal(saved.begin(), saved.end(), buf.begin())) << rc;
        if (rc != REC_NOROOM) {
          ASSERT_EQ(l, len);
          continue;
        }
        ASSERT_GT(l, size);
        if (l > 70000) continue;
        std::vector<uint8_t> retry(70000);
        std::copy(saved.begin(), saved.end(), retry.begin());
        uint32_t again = len;
        ASSERT_EQ(change(retry.data(), l, &again), REC_OK) << "retried in " << l;
        ASSERT_EQ(again, l);
        continue;
      }
      ASSERT_LE(l, size);
      len = l;
      const auto after = walkedFields(buf.data(), len, &why);
      ASSERT_TRUE(why.empty()) << why;
      if (kind == 5 || kind == 7) continue;  // the header changes too
      ASSERT_EQ(after.size(), before.size());
      for (size_t i = 0; i < after.size(); ++i) {
        if (i + 1 != n) {
          ASSERT_EQ(after[i], before[i]) << "field " << i + 1;
        }
      }
    }
  }
}

TEST(RowImage, SkipUpdateKeepsWhatItAddedWhenRoomRunsOut) {
  // 14 fields, columns to 40: the table (3 bytes) and two entries are
  // needed; room for the table and one entry only.
  uint8_t buf[128];
  uint32_t len = recFormat(buf, sizeof buf, 14) - 1;
  std::memset(buf + len, VUNKNOWN, 26);
  len += 26;
  uint32_t growth = 0;
  const uint32_t start = len;
  EXPECT_EQ(recSkipUpdate(buf, start + 5, &len, &growth), REC_NOROOM);
  EXPECT_EQ(growth, 5u);
  EXPECT_EQ(len, start + 7);
  EXPECT_EQ(hex(buf, 5), "e70002000f");
  len = start + 5;
  EXPECT_EQ(recSkipUpdate(buf, sizeof buf, &len, &growth), REC_OK);
  EXPECT_EQ(growth, 2u);
  EXPECT_EQ(hex(buf, 7), "e70004000f001f");
}

// A row image cut short, laid so that its last byte is the last byte before
// a page that cannot be read: any read at or past the given end faults.
class GuardedRow {
 public:
  explicit GuardedRow(size_t most) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    span_ = (most + page_ - 1) / page_ * page_ + page_;
    void* m = mmap(nullptr, span_ + page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = m == MAP_FAILED ? nullptr : static_cast<uint8_t*>(m);
    if (base_ && mprotect(base_ + span_, page_, PROT_NONE) != 0) {
      munmap(base_, span_ + page_);
      base_ = nullptr;
    }
  }
  ~GuardedRow() {
    if (base_) munmap(base_, span_ + page_);
  }
  GuardedRow(const GuardedRow&) = delete;
  GuardedRow& operator=(const GuardedRow&) = delete;
  bool ready() const { return base_ != nullptr; }
  // The first `n` bytes of `src`, ending at the unreadable page.
  uint8_t* place(const uint8_t* src, size_t n) {
    uint8_t* p = base_ + span_ - n;
    if (n) std::memcpy(p, src, n);
    return p;
  }

 private:
  size_t page_ = 0, span_ = 0;
  uint8_t* base_ = nullptr;
};

// Rows cut at every length: each field or vector element is found exactly
// when it lies whole (with the skip table) inside the cut, where the whole
// row has it; the typed reader agrees; nothing reads past the cut.
// Field n (element m) of a cut row against the whole row through every
// comparer given both ends: found only when it lies inside the cut, and then
// equal to itself (a NaN aside); nothing past either end is read.
void expectComparersBounded(const uint8_t* row, const uint8_t* end, const uint8_t* w, const uint8_t* wend,
                            uint32_t n, uint32_t m, bool found, const uint8_t* field) {
  SCOPED_TRACE("compare field " + std::to_string(n) + " element " + std::to_string(m));
  const int want = found ? REC_OK : REC_NOFIELD;
  int res = 9;
  EXPECT_EQ(recFieldCompare(row, w, n, m, end, wend), found && field[0] == FREEPOS ? REC_DROPPED : want);
  EXPECT_EQ(recFieldCompare(w, row, n, m, wend, end), found && field[0] == FREEPOS ? REC_DROPPED : want);
  using Cmp = int (*)(const uint8_t*, const uint8_t*, uint32_t, uint32_t, int*, const uint8_t*, const uint8_t*);
  for (Cmp cmp : {Cmp{recCmpBOOL}, Cmp{recCmpTINY}, Cmp{recCmpSMALL}, Cmp{recCmpLONG}, Cmp{recCmpLONG64},
                  Cmp{recCmpDATE}, Cmp{recCmpTIME}}) {
    res = 9;
    EXPECT_EQ(cmp(row, w, n, m, &res, end, wend), want);
    if (found) {
      EXPECT_EQ(res, 0);
    }
  }
  // A field's bytes read as a time stamp may hold no time of a day: the
  // comparer then passes on what the reader says of the whole row's field.
  recTimeStamp ts{};
  recTimeStampTZ tz{};
  uint32_t ind = 0;
  const int tsRead = found ? recGetTimeStamp(w, n, m, &ts, &ind, wend) : REC_NOFIELD;
  const int tzRead = found ? recGetTimeStampTZ(w, n, m, &tz, &ind, wend) : REC_NOFIELD;
  for (const auto& [cmp, read] : {std::pair{Cmp{recCmpTimeStamp}, tsRead}, std::pair{Cmp{recCmpTimeStampTZ}, tzRead}}) {
    if (found) {
      EXPECT_TRUE(read == REC_OK || read == REC_DATE_YEAR0) << read;
    }
    res = 9;
    EXPECT_EQ(cmp(row, w, n, m, &res, end, wend), read);
    if (read == REC_OK) {
      EXPECT_EQ(res, 0);
    }
  }
  for (Cmp cmp : {Cmp{recCmpFLOAT}, Cmp{recCmpDOUBLE}}) EXPECT_EQ(cmp(w, row, n, m, &res, wend, end), want);
  res = 9;
  EXPECT_EQ(recCmpBYTES(row, w, n, m, nullptr, nullptr, ' ', &res, end, wend), want);
  if (found) {
    EXPECT_EQ(res, 0);
  }
  res = 9;
  EXPECT_EQ(recCmpDECIMAL(w, row, n, m, nullptr, nullptr, &res, wend, end), want);
  if (found) {
    EXPECT_EQ(res, 0);
  }
}

TEST(RowImage, RowsCutAtEveryLengthAreReadOnlyUpToTheirEnd) {
  std::vector<std::vector<uint8_t>> rows;
  {
    // 40 fields (a skip table), a long field, a vector of 20 elements with
    // its own table and a long element, a dropped column.
    std::vector<uint8_t> b(4096);
    uint32_t len = 0;
    ASSERT_EQ(recRecordInit(5, b.data(), 4096, &len, 40), REC_OK);
    std::vector<uint8_t> text(300, 'x');
    ASSERT_EQ(recPutBYTES(b.data(), 4096, &len, 3, 0, recBytes{text.data(), 300, 300}, 0), REC_OK);
    ASSERT_EQ(recInitArray(b.data(), 4096, &len, 5, 20), REC_OK);
    ASSERT_EQ(recPutBYTES(b.data(), 4096, &len, 5, 18, recBytes{text.data(), 250, 250}, 0), REC_OK);
    ASSERT_EQ(recPutLONG(b.data(), 4096, &len, 5, 2, -70000, 0), REC_OK);
    ASSERT_EQ(recPutLONG(b.data(), 4096, &len, 20, 0, 123456, 0), REC_OK);
    ASSERT_EQ(recDropColumn(b.data(), 25, &len), REC_OK);
    ASSERT_EQ(recPutLONG(b.data(), 4096, &len, 40, 0, 7, 0), REC_OK);
    rows.emplace_back(b.begin(), b.begin() + len);
  }
  {
    std::vector<uint8_t> b(256);
    uint32_t len = 0;
    ASSERT_EQ(recRecordInit(-3, b.data(), 256, &len, 6), REC_OK);
    ASSERT_EQ(recInitArray(b.data(), 256, &len, 6, 3), REC_OK);
    ASSERT_EQ(recPutLONG(b.data(), 256, &len, 6, 3, 99, 0), REC_OK);
    rows.emplace_back(b.begin(), b.begin() + len);
  }
  rows.push_back({1, 'a', UNFETCHED_N, 0, 3, 2, 'b', 'c', UNFETCHED_1, 0, ENDREC});
  GuardedRow guard(4096);
  ASSERT_TRUE(guard.ready());
  for (size_t r = 0; r < rows.size(); ++r) {
    const std::vector<uint8_t>& whole = rows[r];
    const uint8_t* w = whole.data();
    const uint8_t* wend = w + whole.size();
    const uint32_t fields = recFieldCount(w, static_cast<uint32_t>(whole.size()));
    const size_t table = w[0] == SKIPTBL ? REC_LONG_PREFIX + recU16(w + 1) : 0;
    for (size_t cut = 0; cut <= whole.size(); ++cut) {
      SCOPED_TRACE("row " + std::to_string(r) + " cut at " + std::to_string(cut));
      const uint8_t* row = guard.place(w, cut);
      const uint8_t* end = row + cut;
      EXPECT_LE(recFieldCount(row, static_cast<uint32_t>(cut)), fields);
      for (uint32_t n = 1; n <= fields + 1; ++n) {
        const uint8_t* full = recFindFieldKnowEnd(w, n, wend);
        const size_t at = full ? static_cast<size_t>(full - w) : 0;
        const bool inside = full && table <= cut && at + recFieldSize(full) <= cut;
        const uint8_t* got = recFindFieldKnowEnd(row, n, end);
        ASSERT_EQ(got, inside ? row + at : nullptr) << "field " << n;
        uint8_t text[400];
        recFieldValue v{};
        v.type = REC_BYTES;
        v.value.text = recBytes{text, sizeof text, 0};
        const int rc = recGetField(row, n, 0, &v, end);
        if (!inside || got[0] == VECTOR) {
          EXPECT_EQ(rc, REC_NOFIELD) << "field " << n;
        } else {
          EXPECT_EQ(rc, REC_OK) << "field " << n;
        }
        expectComparersBounded(row, end, w, wend, n, 0, inside && got[0] != VECTOR, full);
        if (!full || full[0] != VECTOR) continue;
        const uint32_t elements = recFieldCount(full + REC_LONG_PREFIX, recU16(full + 1));
        for (uint32_t m = 1; m <= elements + 1; ++m) {
          const uint8_t* fe = recFindArrayElement(full, m, wend);
          // The vector alone needs no skip table of the row.
          const bool whole = at + recFieldSize(full) <= cut;
          const uint8_t* ge = recFindArrayElement(row + at, m, end);
          ASSERT_EQ(ge, whole && fe ? row + (fe - w) : nullptr) << "field " << n << " element " << m;
          const int erc = recGetField(row, n, m, &v, end);
          EXPECT_EQ(erc, inside && fe ? REC_OK : REC_NOFIELD) << "field " << n << " element " << m;
          expectComparersBounded(row, end, w, wend, n, m, inside && fe, fe);
        }
      }
    }
  }
}

}  // namespace
}  // namespace dak
