// Fuzz target for schema definition text: each input is a definition
// file's contents, parsed for core and user tables alike. A parse ends
// with 0 or -1; a refusal names a line of the input and leaves the set
// empty; an accepted input ends with a newline, and its set is consistent
// (components inside the array, each naming a field of its table,
// positions dense from 2 to the field count, a primary index for each
// stored table that needs one). An accepted set is
// written again as definition text, every text quoted and escaped, and
// parsed back: the very same rows.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzzsupport.h"
#include "schema/schdef.h"

namespace {

using dakfuzz::check;

// A text as a quoted token, escaped as the reader unescapes.
std::string quoted(const char* t) {
  std::string q = "\"";
  for (const char* p = t; *p; ++p) {
    switch (*p) {
      case '"': q += "\\\""; break;
      case '\\': q += "\\\\"; break;
      case '\n': q += "\\n"; break;
      case '\t': q += "\\t"; break;
      default: q += *p;
    }
  }
  return q + '"';
}

// ` key="text"` for a text that is there, nothing for an absent one.
std::string attr(const char* key, const char* t) {
  return t ? std::string(" ") + key + "=" + quoted(t) : std::string();
}

// The set as definition text, table by table in the set's order; false
// when a line would be longer than the reader takes.
bool write(const dak::schDefSet& set, std::string* out) {
  std::vector<std::string> lines;
  for (size_t t = 0; t < set.files.size(); ++t) {
    const dak::schFileDef& f = set.files[t];
    lines.push_back("table " + std::string(f.name) + " " + std::to_string(f.number) + " " +
                    std::to_string(f.area) + " " + f.type + attr("desc", f.description));
    for (const dak::schFieldDef& d : set.fields) {
      if (d.tableRow != int(t)) continue;
      std::string l = "field " + std::to_string(d.position) + " " + d.name + " " +
                      dak::schDataTypeName(d.dataType);
      if (d.mandatory) l += " mandatory";
      if (d.systemField) l += " system";
      if (d.caseSensitive) l += " case";
      if (d.reserved) l += " reserved";
      if (d.extent) l += " extent=" + std::to_string(d.extent);
      if (d.decimals >= 0) l += " decimals=" + std::to_string(d.decimals);
      // Initial and format are filled in unless given, absent ("-") too.
      l += d.initial ? attr("initial", d.initial) : " initial=-";
      l += d.format ? attr("format", d.format) : " format=-";
      l += attr("label", d.label) +
           attr("help", d.help) + attr("desc", d.description) +
           attr("col-label", d.columnLabel) + attr("view-as", d.viewAs);
      if (d.lobSize) l += std::string(" lob-size=") + d.lobSize;
      lines.push_back(l);
    }
    for (const dak::schIndexDef& x : set.indexes) {
      if (x.tableRow != int(t)) continue;
      std::string l = "index " + std::to_string(x.number) + " " + x.name;
      if (x.unique) l += " unique";
      if (x.primary) l += " primary";
      if (!x.active) l += " inactive";
      if (x.word) l += " word";
      lines.push_back(l + " area=" + std::to_string(x.area));
      for (int i = 0; i < x.componentCount; ++i) {
        const dak::schIndexCompDef& c = set.components[size_t(x.firstComponent + i)];
        lines.push_back(std::string("component ") + c.fieldName +
                        (c.descending ? " descending" : "") + (c.abbreviate ? " abbreviate" : ""));
      }
    }
  }
  out->clear();
  for (const std::string& l : lines) {
    if (l.size() > 8192) return false;
    *out += l + '\n';
  }
  return true;
}

bool same(const char* a, const char* b) { return a == b || (a && b && std::strcmp(a, b) == 0); }

void checkSame(const dak::schDefSet& a, const dak::schDefSet& b) {
  check(a.files.size() == b.files.size() && a.fields.size() == b.fields.size() &&
        a.indexes.size() == b.indexes.size() && a.components.size() == b.components.size());
  for (size_t i = 0; i < a.files.size(); ++i) {
    const dak::schFileDef &x = a.files[i], &y = b.files[i];
    check(same(x.name, y.name) && x.number == y.number && x.indexCount == y.indexCount &&
          x.componentTotal == y.componentTotal && x.keyFieldCount == y.keyFieldCount &&
          x.fieldCount == y.fieldCount && x.area == y.area && same(x.type, y.type) &&
          same(x.description, y.description));
  }
  for (size_t i = 0; i < a.fields.size(); ++i) {
    const dak::schFieldDef &x = a.fields[i], &y = b.fields[i];
    check(x.tableRow == y.tableRow && same(x.name, y.name) && x.dataType == y.dataType &&
          x.position == y.position && x.mandatory == y.mandatory &&
          x.systemField == y.systemField && same(x.initial, y.initial) &&
          same(x.format, y.format) && x.extent == y.extent && same(x.label, y.label) &&
          same(x.help, y.help) && x.caseSensitive == y.caseSensitive &&
          same(x.baseField, y.baseField) && same(x.baseTable, y.baseTable) &&
          same(x.description, y.description) && same(x.columnLabel, y.columnLabel) &&
          same(x.viewAs, y.viewAs) && same(x.lobSize, y.lobSize) && x.decimals == y.decimals &&
          x.reserved == y.reserved);
  }
  for (size_t i = 0; i < a.indexes.size(); ++i) {
    const dak::schIndexDef &x = a.indexes[i], &y = b.indexes[i];
    check(x.tableRow == y.tableRow && same(x.name, y.name) && x.unique == y.unique &&
          x.primary == y.primary && x.componentCount == y.componentCount &&
          x.number == y.number && x.firstComponent == y.firstComponent && x.area == y.area &&
          x.active == y.active && x.word == y.word);
  }
  for (size_t i = 0; i < a.components.size(); ++i) {
    const dak::schIndexCompDef &x = a.components[i], &y = b.components[i];
    check(x.sequence == y.sequence && x.abbreviate == y.abbreviate &&
          same(x.tableName, y.tableName) && same(x.fieldName, y.fieldName) &&
          x.descending == y.descending);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dakfuzz::quietProcess();
  const char* text = reinterpret_cast<const char*>(data);
  dak::schDefSet set;
  dak::schDefError err;
  const int rc = dak::schDefParse(text, size, "fuzz", dak::SCHDEF_CORE | dak::SCHDEF_USER, &set, &err);
  dakfuzz::check(rc == 0 || rc == -1);
  if (rc != 0) {
    size_t lines = 1;
    for (size_t i = 0; i < size; ++i) lines += data[i] == '\n';
    dakfuzz::check(err.line >= 0 && size_t(err.line) <= lines && !err.reason.empty());
    dakfuzz::check(set.files.empty() && set.fields.empty() && set.indexes.empty() &&
                   set.components.empty());
    return 0;
  }
  // A file cut short (its last line without a newline) is never taken.
  dakfuzz::check(size > 0 && data[size - 1] == '\n');
  for (size_t t = 0; t < set.files.size(); ++t) {
    std::vector<char> seen(size_t(set.files[t].fieldCount) + 1, 0);
    for (const dak::schFieldDef& f : set.fields) {
      if (f.tableRow != int(t)) continue;
      dakfuzz::check(f.position >= 2 && f.position <= set.files[t].fieldCount && !seen[size_t(f.position)]);
      seen[size_t(f.position)] = 1;
    }
  }
  for (const dak::schIndexDef& x : set.indexes) {
    dakfuzz::check(x.componentCount > 0 &&
                   size_t(x.firstComponent) + size_t(x.componentCount) <= set.components.size());
    for (int i = 0; i < x.componentCount; ++i) {
      const dak::schIndexCompDef& c = set.components[size_t(x.firstComponent + i)];
      dakfuzz::check(set.findField(x.tableRow, c.fieldName) >= 0);
    }
  }
  for (size_t t = 0; t < set.files.size(); ++t) {
    const dak::schFileDef& f = set.files[t];
    if (f.type[0] != 'S' || f.number < -16384) continue;
    int primaries = 0;
    for (const dak::schIndexDef& x : set.indexes) primaries += x.tableRow == int(t) && x.primary;
    dakfuzz::check(primaries == 1);
  }
  std::string again;
  if (!write(set, &again)) return 0;
  dak::schDefSet back;
  const int rc2 = dak::schDefParse(again.data(), again.size(), "again",
                                   dak::SCHDEF_CORE | dak::SCHDEF_USER, &back, &err);
  if (rc2 != 0) std::fprintf(stderr, "fuzz: written again, refused at line %d: %s\n%s", err.line,
                             err.reason.c_str(), again.c_str());
  dakfuzz::check(rc2 == 0);
  checkSame(set, back);
  return 0;
}
