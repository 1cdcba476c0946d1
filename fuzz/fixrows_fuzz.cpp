// Fuzz target for the fixture tool's row files: each input is a row file
// for a fixed description holding every stored type, an array and a large
// object. A parse ends with 0 or -1; a refusal names a line of the input
// and produces nothing; every accepted row names its table and fields of
// that table (elements within the array), and its values store on the
// table's template and read back as given (decimals: their indicators
// only); storing the row a second time over the first leaves it the same.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzzsupport.h"
#include "probe/fixture/fixrows.h"
#include "schema/schdef.h"
#include "schema/schwrite.h"

namespace {

const char kDescription[] =
    "table item 3 7 S\n"
    "field 2 id integer\n"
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
    "field 20 note clob\n"
    "index 10 byid unique primary\n"
    "component id\n"
    "table page 4 8 S\n"
    "field 2 n integer\n"
    "index 12 byn unique primary\n"
    "component n\n";

const dak::schDefSet& description() {
  static dak::schDefSet set = [] {
    dak::schDefSet s;
    dak::schDefError err;
    dakfuzz::check(dak::schDefParse(kDescription, sizeof kDescription - 1, "fuzz", dak::SCHDEF_USER, &s, &err) == 0);
    return s;
  }();
  return set;
}

// A known value read back from the row with the type it was stored with
// equals the value given (decimals aside: their digits may be kept in
// another scale).
void checkReadBack(const std::vector<uint8_t>& image, uint32_t length, const dak::schFieldDef& f,
                   const fixture::FixValue& v) {
  const dak::recFieldValue given = fixture::fixBound(v);
  if (given.type == dak::REC_DECIMAL) return;
  dak::recFieldValue got{};
  got.type = given.type;
  std::vector<uint8_t> bytes(dak::REC_MAXSTORED);
  got.value.text = {bytes.data(), uint32_t(bytes.size()), 0};
  dakfuzz::check(dak::recGetField(image.data(), uint32_t(f.position), v.element, &got, image.data() + length) == 0);
  const auto& a = given.value;
  const auto& b = got.value;
  switch (given.type) {
    case dak::REC_BYTES: case dak::REC_BYTES13: case dak::REC_BYTES14: case dak::REC_BYTES15:
      dakfuzz::check(a.text.length == b.text.length &&
                     (a.text.length == 0 || std::memcmp(a.text.pbytes, b.text.pbytes, a.text.length) == 0));
      break;
    case dak::REC_TINY: dakfuzz::check(a.tinyValue == b.tinyValue); break;
    case dak::REC_SMALL: dakfuzz::check(a.shortValue == b.shortValue); break;
    case dak::REC_BOOL: dakfuzz::check((a.byteValue != 0) == (b.byteValue != 0)); break;
    case dak::REC_LONG: dakfuzz::check(a.longValue == b.longValue); break;
    case dak::REC_ULONG: dakfuzz::check(a.ulongValue == b.ulongValue); break;
    case dak::REC_LONG64: dakfuzz::check(a.long64Value == b.long64Value); break;
    case dak::REC_ULONG64: dakfuzz::check(a.ulong64Value == b.ulong64Value); break;
    case dak::REC_BIG: dakfuzz::check(a.big.low == b.big.low && a.big.high == b.big.high); break;
    case dak::REC_FLOAT: dakfuzz::check(a.floatValue == b.floatValue); break;
    case dak::REC_DOUBLE: dakfuzz::check(a.doubleValue == b.doubleValue); break;
    case dak::REC_DATE:
      dakfuzz::check(a.date.year == b.date.year && a.date.month == b.date.month && a.date.day == b.date.day);
      break;
    case dak::REC_TIME:
      dakfuzz::check(a.time.hour == b.time.hour && a.time.minute == b.time.minute &&
                     a.time.second == b.time.second && a.time.msec == b.time.msec);
      break;
    case dak::REC_TIMESTAMP:
      dakfuzz::check(a.timestamp.time == b.timestamp.time && a.timestamp.day == b.timestamp.day);
      break;
    case dak::REC_TIMESTAMP_TZ:
      dakfuzz::check(a.stamp.time == b.stamp.time && a.stamp.day == b.stamp.day && a.stamp.tz == b.stamp.tz);
      break;
    default: break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dakfuzz::quietProcess();
  const dak::schDefSet& set = description();
  std::vector<fixture::FixRow> rows;
  dak::schDefError err;
  const int rc = fixture::fixParseRows(reinterpret_cast<const char*>(data), size, set, &rows, &err);
  dakfuzz::check(rc == 0 || rc == -1);
  if (rc != 0) {
    size_t lines = 1;
    for (size_t i = 0; i < size; ++i) lines += data[i] == '\n';
    dakfuzz::check(err.line >= 1 && size_t(err.line) <= lines && !err.reason.empty() && rows.empty());
    return 0;
  }
  for (const fixture::FixRow& r : rows) {
    dakfuzz::check(r.table >= 0 && size_t(r.table) < set.files.size());
    for (const fixture::FixValue& v : r.values) {
      dakfuzz::check(v.field >= 0 && size_t(v.field) < set.fields.size());
      const dak::schFieldDef& f = set.fields[size_t(v.field)];
      dakfuzz::check(f.tableRow == r.table);
      dakfuzz::check(f.extent > 0 ? v.element >= 1 && v.element <= uint32_t(f.extent) : v.element == 0);
      // Large objects take the unknown value only.
      if (f.dataType == dak::SCH_DT_CLOB) dakfuzz::check(v.value.indicator == dak::REC_UNKNOWN);
    }
    std::vector<uint8_t> image;
    dakfuzz::check(dak::schTemplateImage(set, r.table, &image) == 0);
    uint32_t length = uint32_t(image.size());
    image.resize(dak::REC_MAXSTORED);
    if (fixture::fixApplyRow(set, r, &image, &length) != 0) continue;  // too long a row: refused
    for (const fixture::FixValue& v : r.values) {
      uint32_t ind = 0;
      const dak::schFieldDef& f = set.fields[size_t(v.field)];
      dakfuzz::check(dak::recGetFieldIndicator(image.data(), uint32_t(f.position), v.element, &ind, nullptr,
                                               image.data() + length) == 0);
    }
    // The last value of each field wins: its indicator is what was read,
    // and a known value reads back as it was given.
    for (size_t i = 0; i < r.values.size(); ++i) {
      bool last = true;
      for (size_t j = i + 1; j < r.values.size(); ++j)
        last = last && !(r.values[j].field == r.values[i].field && r.values[j].element == r.values[i].element);
      if (!last) continue;
      uint32_t ind = 0;
      const dak::schFieldDef& f = set.fields[size_t(r.values[i].field)];
      dak::recGetFieldIndicator(image.data(), uint32_t(f.position), r.values[i].element, &ind, nullptr,
                                image.data() + length);
      dakfuzz::check((ind == dak::REC_UNKNOWN) == (r.values[i].value.indicator == dak::REC_UNKNOWN));
      if (ind != dak::REC_UNKNOWN) checkReadBack(image, length, f, r.values[i]);
    }
    // Storing the row again over itself changes nothing.
    std::vector<uint8_t> again = image;
    uint32_t againLength = length;
    dakfuzz::check(fixture::fixApplyRow(set, r, &again, &againLength) == 0);
    dakfuzz::check(againLength == length && std::memcmp(again.data(), image.data(), length) == 0);
  }
  return 0;
}
