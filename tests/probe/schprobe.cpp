// The probe's calls on the rows of tables that definition files describe
// (the core metaschema, a fixture's tables): `schema` loads a file, then
// `ixfind` finds the rows of an index's table through that index by key
// values and `ixwalk` walks the whole index in key order; each row prints
// as one line of its fields in position order, in the fixture's row form:
//
//   row ROWID V2 V3 ...
//
// with `?` the unknown value, texts quoted ("..." with \" \\ \n \t), raw
// values in hexadecimal ("" when empty), logicals yes/no, decimals with
// their scale, dates YYYY-MM-DD, times HH:MM:SS.mmm, date-times
// YYYY-MM-DDTHH:MM:SS.mmm (with +HH:MM in the value's own zone for
// datetime-tz), floats %.9g, doubles %.17g and arrays [ V V ... ].
//
// Key values are words typed by their component's field: `?` unknown,
// `""` the empty text, `%XX` a byte in hexadecimal inside a text;
// character components become the process collation's sort key, as the
// schema writer keys them.
#include "schprobe.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <stdexcept>

#include "codepage/collate.h"
#include "engine/api/dsmcontext.h"
#include "engine/api/dsmcursor.h"
#include "engine/api/dsmrecord.h"
#include "engine/index/cxbtree.h"
#include "engine/index/cxcursor.h"
#include "engine/index/keyformat.h"
#include "engine/record/recfield.h"
#include "runtime/datetime.h"
#include "schema/schdef.h"

namespace dak::probe {

namespace {

constexpr uint32_t kRowRoom = 32000;
constexpr int kKeyKind = 1;

std::deque<std::unique_ptr<schDefSet>> sets;

// The set and row of index `number`, the most recently loaded first.
bool findIndex(int number, const schDefSet** set, int* row) {
  for (auto it = sets.rbegin(); it != sets.rend(); ++it)
    for (size_t x = 0; x < (*it)->indexes.size(); ++x)
      if ((*it)->indexes[x].number == number) {
        *set = it->get();
        *row = int(x);
        return true;
      }
  return false;
}

std::string quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else out += c;
  }
  return out + "\"";
}

std::string hms(int32_t ms) {
  char b[32];
  std::snprintf(b, sizeof b, "%02d:%02d:%02d.%03d", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
  return b;
}

// The calendar date of a stored day (day number less REC_DATE_BASE).
std::string dayText(int32_t stored) {
  dbut_date d;
  if (dbut_utLongToDate(stored + REC_DATE_BASE, &d) != 0) return "!";
  char b[32];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d", d.year, d.month, d.day);
  return b;
}

// One value (element m of an array, 0 a scalar) of field d in the row.
std::string valueText(const schFieldDef& d, const uint8_t* row, const uint8_t* end, uint32_t m) {
  const uint32_t n = uint32_t(d.position);
  uint32_t ind = 0;
  int rc = 0;
  std::string text;
  char b[64];
  switch (d.dataType) {
    case SCH_DT_CHARACTER: case SCH_DT_FIXCHAR: case SCH_DT_RAW: case SCH_DT_BLOB: case SCH_DT_CLOB: {
      std::vector<uint8_t> buf(kRowRoom);
      recBytes v{buf.data(), uint32_t(buf.size()), 0};
      rc = recGetBYTES(row, n, m, &v, &ind, end);
      const std::string bytes(reinterpret_cast<char*>(buf.data()), v.length);
      if (d.dataType == SCH_DT_RAW || d.dataType == SCH_DT_BLOB) {
        for (unsigned char c : bytes) {
          std::snprintf(b, sizeof b, "%02x", c);
          text += b;
        }
        if (text.empty()) text = "\"\"";
      } else {
        text = quote(bytes);
      }
      break;
    }
    case SCH_DT_LOGICAL: {
      uint8_t v = 0;
      rc = recGetBOOL(row, n, m, &v, &ind, end);
      text = v ? "yes" : "no";
      break;
    }
    case SCH_DT_INTEGER: {
      int32_t v = 0;
      rc = recGetLONG(row, n, m, &v, &ind, end);
      text = std::to_string(v);
      break;
    }
    case SCH_DT_SHORT: {
      int16_t v = 0;
      rc = recGetSMALL(row, n, m, &v, &ind, end);
      text = std::to_string(v);
      break;
    }
    case SCH_DT_BYTE: {
      int8_t v = 0;
      rc = recGetTINY(row, n, m, &v, &ind, end);
      text = std::to_string(int(v));
      break;
    }
    case SCH_DT_RECID: case SCH_DT_INT64: {
      int64_t v = 0;
      rc = recGetLONG64(row, n, m, &v, &ind, end);
      text = std::to_string(v);
      break;
    }
    case SCH_DT_BIGINT: {
      recBig v{};
      rc = recGetBIG(row, n, m, &v, &ind, end);
      text = std::to_string(int64_t(uint64_t(uint32_t(v.high)) << 32 | uint32_t(v.low)));
      break;
    }
    case SCH_DT_FLOAT: {
      float v = 0;
      rc = recGetFLOAT(row, n, m, &v, &ind, end);
      std::snprintf(b, sizeof b, "%.9g", double(v));
      text = b;
      break;
    }
    case SCH_DT_DOUBLE: {
      double v = 0;
      rc = recGetDOUBLE(row, n, m, &v, &ind, end);
      std::snprintf(b, sizeof b, "%.17g", v);
      text = b;
      break;
    }
    case SCH_DT_DECIMAL: {
      uint8_t digits[REC_DECIMAL_MAX_DIGITS];
      recDecimal v{0, 0, 0, digits};
      rc = recGetDECIMAL(row, n, m, &v, &ind, end);
      std::string all;
      bool zero = true;
      for (int k = 0; k < v.digits; ++k) {
        all += char('0' + digits[k]);
        zero = zero && digits[k] == 0;
      }
      while (all.size() < size_t(v.scale) + 1) all.insert(all.begin(), '0');
      const size_t point = all.size() - v.scale;
      size_t lead = 0;  // leading zeros of the integer part, one kept
      while (lead + 1 < point && all[lead] == '0') ++lead;
      text = (v.sign == 0 && !zero ? "-" : "") + all.substr(lead, point - lead) +
             (v.scale ? "." + all.substr(point) : "");
      break;
    }
    case SCH_DT_DATE: {
      dbut_date v;
      rc = recGetDATE(row, n, m, &v, &ind, end);
      std::snprintf(b, sizeof b, "%04d-%02d-%02d", v.year, v.month, v.day);
      text = b;
      break;
    }
    case SCH_DT_TIME: {
      dbut_time v;
      rc = recGetTIME(row, n, m, &v, &ind, end);
      text = hms(((v.hour * 60 + v.minute) * 60 + v.second) * 1000 + v.msec);
      break;
    }
    case SCH_DT_TIMESTAMP: {
      recTimeStamp v{};
      rc = recGetTimeStamp(row, n, m, &v, &ind, end);
      text = dayText(v.day) + "T" + hms(v.time);
      break;
    }
    case SCH_DT_DATETIME_TZ: {
      recTimeStampTZ v{};
      rc = recGetTimeStampTZ(row, n, m, &v, &ind, end);
      // The value's own local time: the UTC instant moved by its offset.
      int64_t local = int64_t(v.day) * 86400000 + v.time + int64_t(v.tz) * 60000;
      int64_t day = local / 86400000, ms = local % 86400000;
      if (ms < 0) {
        ms += 86400000;
        --day;
      }
      const int tz = v.tz < 0 ? -v.tz : v.tz;
      std::snprintf(b, sizeof b, "%c%02d:%02d", v.tz < 0 ? '-' : '+', tz / 60, tz % 60);
      text = dayText(int32_t(day)) + "T" + hms(int32_t(ms)) + b;
      break;
    }
    default:
      return "!";
  }
  if (rc != 0) return "!";
  if (ind & REC_UNKNOWN) return "?";
  return text;
}

// The row's fields of table row t of `set`, in position order.
std::string rowText(const schDefSet& set, int t, const uint8_t* row, uint32_t length) {
  std::vector<const schFieldDef*> fields;
  for (const schFieldDef& d : set.fields)
    if (d.tableRow == t) fields.push_back(&d);
  std::sort(fields.begin(), fields.end(),
            [](const schFieldDef* a, const schFieldDef* b) { return a->position < b->position; });
  std::string s;
  for (const schFieldDef* d : fields) {
    s += " ";
    if (d->extent == 0) {
      s += valueText(*d, row, row + length, 0);
      continue;
    }
    s += "[";
    for (int32_t m = 1; m <= d->extent; ++m) s += " " + valueText(*d, row, row + length, uint32_t(m));
    s += " ]";
  }
  return s;
}

// A key word's text: %XX a byte, "" the empty text.
std::string wordText(const std::string& w) {
  if (w == "\"\"") return "";
  std::string out;
  for (size_t i = 0; i < w.size(); ++i) {
    if (w[i] == '%' && i + 2 < w.size()) {
      out += char(std::stoi(w.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += w[i];
    }
  }
  return out;
}

// One key component's value from its word: its storage in `bytes`.
bool keyValue(const schFieldDef& d, bool descending, const std::string& w, recFieldValue* v,
              std::vector<uint8_t>* bytes) {
  *v = recFieldValue{};
  v->type = schRecType(d.dataType);
  if (v->type == 0) return false;
  if (w == "?") {
    v->indicator = REC_UNKNOWN;
  } else {
    switch (d.dataType) {
      case SCH_DT_CHARACTER: case SCH_DT_FIXCHAR: {
        std::string text = wordText(w);
        while (!text.empty() && text.back() == ' ') text.pop_back();
        bytes->assign(size_t(kKeyMaxText) + 1, 0);
        const int n = sortcop(bytes->data(), reinterpret_cast<const uint8_t*>(text.c_str()), kKeyMaxText + 1,
                              nullptr, nullptr, d.caseSensitive ? 1u : 0u);
        v->value.text = recBytes{bytes->data(), uint32_t(n), uint32_t(n)};
        break;
      }
      case SCH_DT_INTEGER: v->value.longValue = int32_t(std::stol(w, nullptr, 0)); break;
      case SCH_DT_SHORT: v->value.shortValue = int16_t(std::stol(w, nullptr, 0)); break;
      case SCH_DT_BYTE: v->value.tinyValue = int8_t(std::stol(w, nullptr, 0)); break;
      case SCH_DT_RECID: case SCH_DT_INT64: v->value.long64Value = std::stoll(w, nullptr, 0); break;
      case SCH_DT_LOGICAL: v->value.byteValue = w == "yes" ? 1 : 0; break;
      default: return false;  // the probe keys no other type yet
    }
  }
  if (descending) v->indicator |= REC_DESCENDING;
  return true;
}

int bracketOp(const std::string& s) {
  if (s == "eq") return KEY_EQ;
  if (s == "ge") return KEY_GE;
  if (s == "gt") return KEY_GT;
  if (s == "le") return KEY_LE;
  if (s == "lt") return KEY_LT;
  if (s == "begins") return KEY_BEGINS;
  return -1;
}

// The rows of index `index` in the bracket of `op` over the words from
// w[from] on (none: the whole index), printed in key order.
int rows(dsmContext* c, int index, int op, const std::vector<std::string>& w, size_t from,
         const std::function<void(const std::string&)>& print, int* count) {
  const schDefSet* set = nullptr;
  int x = -1;
  if (c == nullptr || !findIndex(index, &set, &x)) return -1;
  const schIndexDef& d = set->indexes[size_t(x)];
  const size_t n = w.size() - from;
  if (n > size_t(d.componentCount)) return -1;
  std::vector<recFieldValue> values;
  for (size_t i = 0; i < n; ++i) values.push_back(recFieldValue{});
  std::vector<std::vector<uint8_t>> bytes(n);
  std::vector<const recFieldValue*> p;
  for (size_t i = 0; i < n; ++i) {
    const schIndexCompDef& comp = set->components[size_t(d.firstComponent) + i];
    const int f = set->findField(d.tableRow, comp.fieldName);
    if (f < 0 || !keyValue(set->fields[size_t(f)], comp.descending != 0, w[from + i], &values[i], &bytes[i]))
      return -1;
    p.push_back(&values[i]);
  }
  dsmKey low, high;
  std::memset(static_cast<void*>(&low), 0, sizeof low);
  std::memset(static_cast<void*>(&high), 0, sizeof high);
  if (const int rc = keyBracketBuild(kKeyKind, c, int16_t(index), int(n), n == 0 ? KEY_WHOLE : op,
                                     p.data(), nullptr, kKeyBufferRoom, &low, kKeyBufferRoom, &high))
    return rc;
  cxCursorId id = -1;
  const int32_t table = set->files[size_t(d.tableRow)].number;
  if (const int rc = dsmCursorCreate(c, table, index, &id, 0)) return rc;
  *count = 0;
  int rc = 0;
  for (int mode = 1;; mode = 3) {  // the first entry, then each next one
    std::vector<uint8_t> buf(kRowRoom);
    dsmRecord rec{};
    rec.pbuffer = buf.data();
    rec.maxLength = kRowRoom;
    int32_t found = 0;
    int64_t rowid = 0;
    rc = dsmCursorFindAndGet(c, &id, &low, &high, 0, mode, 0, &found, &rowid, nullptr, &rec);
    if (rc != 0) break;
    print("  row " + std::to_string(rowid) + rowText(*set, d.tableRow, buf.data(), rec.recLength));
    ++*count;
  }
  dsmCursorDelete(c, &id, 0);
  // The end of the bracket (or nothing in it) is the walk's normal end.
  return rc == CX_END || rc == CX_NOT_FOUND ? 0 : rc;
}

}  // namespace

bool runSch(const std::vector<std::string>& w, dsmContext* (*ctxOf)(const std::string&),
            const std::function<void(const std::string&)>& print, std::string* out, int* rc) {
  auto arg = [&](size_t i) { return i < w.size() ? w[i] : std::string(); };
  const std::string& op = w[0];
  if (op == "schema") {  // FILE core|user
    auto set = std::make_unique<schDefSet>();
    *rc = schDefRead(arg(1).c_str(), arg(2) == "core" ? SCHDEF_CORE : SCHDEF_USER, set.get());
    if (*rc == 0) {
      *out = "tables=" + std::to_string(set->files.size()) + " fields=" + std::to_string(set->fields.size()) +
             " indexes=" + std::to_string(set->indexes.size());
      sets.push_back(std::move(set));
    }
    return true;
  }
  if (op == "ixfind" || op == "ixwalk") {  // C INDEX OP V... | C INDEX
    int count = 0;
    const bool find = op == "ixfind";
    const int bracket = find ? bracketOp(arg(3)) : KEY_WHOLE;
    if (find && (bracket < 0 || w.size() < 5)) {
      *rc = -1;
      return true;
    }
    try {
      *rc = rows(ctxOf(arg(1)), std::stoi(arg(2)), bracket, w, find ? 4 : w.size(), print, &count);
    } catch (const std::exception&) {  // a word that is no number where one is wanted
      *rc = -1;
    }
    if (*rc == 0) *out = "rows=" + std::to_string(count);
    return true;
  }
  return false;
}

}  // namespace dak::probe
