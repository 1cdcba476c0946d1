// SQL column attributes of fields (sql92col.h): the width hints of the
// schema tables' and SQL system views' fields, the width rule and the
// fetch-type names.
#include "schema/sql92col.h"

#include <climits>
#include <cstdint>
#include <initializer_list>

#include "client/fmformat.h"

namespace dak {

namespace {

constexpr int32_t kMaxWidth = 31995;

bool in(int32_t v, std::initializer_list<int32_t> set) {
  for (int32_t x : set)
    if (v == x) return true;
  return false;
}

// The SQL catalog tables and the SQL system views keep their format
// widths; every other table's texts get twice theirs.
bool catalogOrView(int32_t table) {
  return (table >= -127 && table <= -80) || (table >= 32768 && table <= 32818);
}

// The format's display width, wide enough to double: a repeat count past
// the 32-bit range (fmlfmt's negative answer) asks for more positions than
// any width holds, so it counts as the largest.
int64_t formatWidth(int32_t dataType, const char* format) {
  const int32_t fw = fmlfmt(dataType, format);
  return fw < 0 ? INT32_MAX : fw;
}

int32_t capped(int64_t w) { return int32_t(w > kMaxWidth ? kMaxWidth : w); }

// Four bytes a field of the table, in 64 bits: a damaged record's field
// count must not wrap to a negative hint (the width rule's "use the
// format"); a count that is not positive gives none.
int32_t fieldBytes(int32_t fieldCount) {
  if (fieldCount <= 0) return 0;
  const int64_t w = int64_t(fieldCount) * 4;
  return int32_t(w > INT32_MAX ? INT32_MAX : w);
}

}  // namespace

int32_t get_sql92_width_hint(int32_t dataType, int32_t table, int32_t position, int32_t baseTable,
                             int32_t basePosition, int32_t fieldCount) {
  const int32_t t = table, p = position, bt = baseTable, bp = basePosition;
  if (dataType == 8) {  // raw
    if (t == -6) return 512;
    if (t == -1 && p == 29) return 2000;
    if (t == -1 && p == 48) return fieldBytes(fieldCount);
    if (p == 8 && in(t, {-79, -69})) return 512;
    if (p == 5 && t == -68) return 768;
    return 0;
  }
  if (dataType == 3) return 1;  // logical
  if (dataType != 1) return 0;
  // Character: the first rule that applies wins.
  if (t == -1 && in(p, {2, 25, 49, 54})) return 32;
  if (t == 32768 && in(bp, {2, 49, 54})) return 32;
  if (t == -2 && in(p, {3, 49, 50})) return 32;
  if (t == 32769 && bt == -2 && in(bp, {3, 49, 50})) return 32;
  if (t == 32769 && bt == -1 && in(bp, {2, 54})) return 32;
  if ((t == -80 && in(p, {2, 3, 4})) || (t == 32770 && in(bp, {2, 3, 4}))) return 32;
  if (in(p, {12, 2}) && in(t, {-67, 32818})) return 32;
  if (t == -3 && in(p, {3, 18})) return 32;
  if ((p == 2 && in(t, {-68, -69})) || (p == 3 && t == -79)) return 32;
  if (t == -1 && p >= 50 && p <= 53) return 1;
  if ((t == -2 && in(p, {6, 42})) || (t == 32769 && p == 10)) return 250;
  if (t == -2 && p == 9) return 150;
  if (p == 6 && in(t, {-80, 32770})) return 2000;
  if (p == 6 && in(t, {32769, 32794})) return 20;
  if ((t == -4 && p == 17) || (t == -1 && p == 15) || (t == -2 && p == 20) || (t == -3 && p == 13))
    return 4096;
  if (t == -5 && p == 2) return 32;
  if (t == -16408 && p == 10) return 8192;
  if (t == -72 && p == 10) return 1024;
  if ((t == -65 && p == 4) || (t == -66 && p == 6)) return 256;
  return 0;
}

int get_sql92_col_width(int32_t dataType, int32_t table, int32_t position, const char* format,
                        int32_t extent, int32_t decimals, int32_t hint, int32_t* width) {
  if (width == nullptr || *width != 0) return 0;
  // Widths are worked out in 64 bits: a format of a huge repeat count,
  // doubled, or many decimals must not wrap to a negative width.
  int64_t element = 0;
  switch (dataType) {
    case 1: case 8: {  // character, raw: the hint, else the format's width
      const int64_t fw = formatWidth(dataType, format);
      if (table == -5 && ((position >= 10 && position <= 15) || position == 28 || position == 29)) {
        element = fw;
      } else if (hint >= 1) {
        element = hint;
      } else if (hint < 0) {
        element = fw;
      } else {
        if (table == 32818)
          element = position == 9 || position == 11 ? 2 * fw : fw;
        else
          element = catalogOrView(table) ? fw : 2 * fw;
        element = capped(element);
      }
      break;
    }
    case 2: case 3: case 4: case 5: case 6: case 7: case 13: case 25: case 32: case 41:
      if (extent > 0) {  // an array is shown as text: its elements' formats
        element = capped(2 * formatWidth(dataType, format));
      } else if (dataType == 3) {
        element = hint != 0 ? hint : 4;
      } else if (dataType == 5) {
        element = table == -108 || table == 32799 ? int64_t(decimals) * 2 + 30 : int64_t(decimals) + 15;
      } else {
        element = dataType == 2 || dataType == 4 ? 4 : 8;
      }
      break;
    case 21: element = 1; break;
    case 22: element = 2; break;
    case 24: case 33: element = 4; break;
    case 31: element = formatWidth(dataType, format); break;
    case 34: element = 8; break;
    case 40: element = 12; break;
    default: element = 0; break;
  }
  // An array's width: far beyond any row, it stops at the largest integer
  // instead of overflowing.
  const int64_t total = extent > 0 ? int64_t(extent) * (element + 2) : element;
  *width = int32_t(total > INT32_MAX ? INT32_MAX : total < INT32_MIN ? INT32_MIN : total);
  return 0;
}

const char* get_sql92_fetch_type(int32_t dataType, int32_t extent) {
  if (extent >= 1) return "varchar";
  switch (dataType) {
    case 1: return "varchar";
    case 2: return "date";
    case 3: return "bit";
    case 4: return "integer";
    case 5: return "numeric";
    case 6: return "float";
    case 7: return "integer";
    case 8: case 13: return "varbinary";
    case 18: return "lvarbinary";
    case 19: return "lvarchar";
    case 21: return "tinyint";
    case 22: return "smallint";
    case 24: return "real";
    case 25: return "float";
    case 31: return "character";
    case 32: case 41: return "bigint";
    case 33: return "time";
    case 34: return "timestamp";
    case 40: return "timestamp_timezone";
    default: return nullptr;
  }
}

}  // namespace dak
