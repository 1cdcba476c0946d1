// The reader of schema definition files (format in schdef.h): a line
// tokenizer, one parser per row kind, and the checks made when a table's
// rows are complete. Input is untrusted: every length is bounded and every
// number range-checked before it is stored.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "engine/record/recfield.h"
#include "runtime/msg/msg.h"
#include "runtime/strcase.h"
#include "schema/schdef.h"

namespace dak {

namespace {

// Turns definition text into a schDefSet in one pass. schDefRead loads a whole file and hands it
// to schDefParse, which cuts it into lines and feeds them in order to one Parser, then calls
// finish() once. The Parser appends rows to the caller's set and remembers the open table and open
// index by position, so a row's meaning depends on the lines above it. The first refusal stops the
// pass: its line and reason go to the error record and the set is emptied, so a caller gets a
// whole set or an empty one.
constexpr int kMsgDefRefused = 17470;
constexpr int kMsgDefUnreadable = 17471;

// Measured in bytes, without the newline and without a carriage return just before it.
constexpr size_t kMaxLine = 8192;        // a longer line is refused
constexpr size_t kMaxText = 5000;        // longest text value (_Desc)
constexpr size_t kMaxName = 32;          // table, field and index names
constexpr int32_t kMaxPosition = 4000;   // highest field position
constexpr int32_t kMaxExtent = 28000;    // longest array
constexpr int kMaxComponents = 16;       // components of one index
// 16 MB, or 16777216 bytes.
constexpr size_t kMaxFileBytes = 16u << 20;

// One type name a field row may use, with the defaults field() fills in when the row gives no
// format or initial value.
struct TypeRow {
  const char* name;
  int32_t code;
  int32_t recType;
  const char* format;   // default _Format
  const char* initial;  // default _Initial
};

// First name of each code first: schDataTypeName takes the first match.
constexpr TypeRow kTypes[] = {
    {"character", SCH_DT_CHARACTER, REC_BYTES, "x(8)", ""},
    {"date", SCH_DT_DATE, REC_DATE, "99/99/99", "?"},
    {"logical", SCH_DT_LOGICAL, REC_BOOL, "yes/no", "no"},
    {"integer", SCH_DT_INTEGER, REC_LONG, "->,>>>,>>9", "0"},
    {"decimal", SCH_DT_DECIMAL, REC_DECIMAL, "->>,>>9.99", "0"},
    {"recid", SCH_DT_RECID, REC_LONG64, ">>>>>>9", "?"},
    {"raw", SCH_DT_RAW, REC_BYTES, "x(8)", ""},
    {"blob", SCH_DT_BLOB, REC_BYTES, "x(8)", "?"},
    {"clob", SCH_DT_CLOB, REC_BYTES, "x(8)", "?"},
    {"byte", SCH_DT_BYTE, REC_TINY, "->>9", "0"},
    {"short", SCH_DT_SHORT, REC_SMALL, "->,>>9", "0"},
    {"float", SCH_DT_FLOAT, REC_FLOAT, "->>,>>9.99", "0"},
    {"double", SCH_DT_DOUBLE, REC_DOUBLE, "->>,>>9.99", "0"},
    {"fixchar", SCH_DT_FIXCHAR, REC_BYTES, "x(8)", ""},
    {"bigint", SCH_DT_BIGINT, REC_BIG, "->,>>>,>>9", "0"},
    {"time", SCH_DT_TIME, REC_TIME, "99:99:99", "?"},
    {"timestamp", SCH_DT_TIMESTAMP, REC_TIMESTAMP, "99/99/9999 HH:MM:SS.SSS", "?"},
    {"datetime", SCH_DT_TIMESTAMP, REC_TIMESTAMP, "99/99/9999 HH:MM:SS.SSS", "?"},
    {"datetime-tz", SCH_DT_DATETIME_TZ, REC_TIMESTAMP_TZ, "99/99/9999 HH:MM:SS.SSS+HH:MM", "?"},
    {"int64", SCH_DT_INT64, REC_LONG64, "->,>>>,>>9", "0"},
};

// Null for a code not in the table. The pointer is into a static array, so it stays valid.
const TypeRow* typeByCode(int32_t code) {
  for (const TypeRow& t : kTypes)
    if (t.code == code) return &t;
  return nullptr;
}

// One token of a line: a bare word or a quoted text (unescaped), and
// whether it was quoted (a quoted "-" is a text, not the absent one).
struct Token {
  std::string text;
  bool quoted = false;
};

// Splits a line into tokens; false with *why on a malformed quote. A
// `key=` prefix stays part of its token: key="a b" is one token whose text
// is key=a b.
bool tokenize(const std::string& line, std::vector<Token>* out, std::string* why) {
  size_t i = 0;
  const size_t n = line.size();
  while (i < n) {
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= n) break;
    Token t;
    // A token ends only at a blank outside quotes, so quoted and bare parts that touch join up:
    // ab"c d"e gives the single text abc de.
    while (i < n && line[i] != ' ' && line[i] != '\t') {
      const char c = line[i];
      if (c == '"') {
        // Set for the whole token even if only a part was quoted. This is how value() tells
        // desc="-" (the text -) from desc=- (no text).
        t.quoted = true;
        ++i;
        bool closed = false;
        while (i < n) {
          char d = line[i++];
          if (d == '"') {
            closed = true;
            break;
          }
          if (d == '\\') {
            // A backslash as the last character of the line leaves closed false, so the line is
            // refused as an unclosed quote.
            if (i >= n) break;
            const char e = line[i++];
            // The decoded character skips the control-character test below, so a newline or tab
            // gets into a text only as \n or \t; a raw tab between quotes is refused.
            switch (e) {
              case '"': d = '"'; break;
              case '\\': d = '\\'; break;
              case 'n': d = '\n'; break;
              case 't': d = '\t'; break;
              default: *why = "unknown escape \\" + std::string(1, e); return false;
            }
          } else if (static_cast<unsigned char>(d) < 0x20) {
            *why = "control character in a quoted text";
            return false;
          }
          t.text.push_back(d);
        }
        if (!closed) {
          *why = "unclosed quote";
          return false;
        }
        // The closing quote does not end the token: the loop goes on with the character after it.
        continue;
      }
      // Blanks and tabs have already ended the token, so this catches the other control
      // characters, such as a carriage return in mid-line.
      if (static_cast<unsigned char>(c) < 0x20) {
        *why = "control character";
        return false;
      }
      t.text.push_back(c);
      ++i;
    }
    out->push_back(std::move(t));
  }
  return true;
}

// A decimal integer in [lo, hi]: optional '-', digits only.
bool number(const std::string& s, int64_t lo, int64_t hi, int64_t* v) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && s[i] == '-') {
    neg = true;
    ++i;
  }
  // At most 12 digits, leading zeros included: the largest value, 999999999999, fits in 64 bits,
  // so the sum below cannot overflow before the range test.
  if (i >= s.size() || s.size() - i > 12) return false;
  int64_t x = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    x = x * 10 + (s[i] - '0');
  }
  if (neg) x = -x;
  if (x < lo || x > hi) return false;
  *v = x;
  return true;
}

// The length counts bytes, not characters, and bytes from 0x80 up are accepted. Blanks and quotes
// can reach this test because a name may be written as a quoted token.
bool goodName(const std::string& s) {
  if (s.empty() || s.size() > kMaxName) return false;
  for (const char c : s)
    if (static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '=') return false;
  return true;
}

// Builds the set row by row. It owns neither the set nor the error record, and both must outlive
// it. After a call returns false the set may hold a partly read table, so the caller must stop and
// discard it.
class Parser {
 public:
  Parser(int kinds, schDefSet* set, schDefError* err) : kinds_(kinds), set_(set), err_(err) {}

  // Takes one line without its newline; lines must come in file order. False once the line, or a
  // table it closes, is refused.
  bool line(int lineNo, const std::string& text);
  bool finish();

 private:
  // Reports against line_, so a check that blames an earlier row must point line_ at that row
  // first. Returns false so that callers can return its result directly.
  bool fail(const std::string& why) {
    err_->line = line_;
    err_->reason = why;
    return false;
  }
  // The text of a value token: null for a bare '-'. A text past kMaxText,
  // however it was written (bare, quoted or both in one token), is marked
  // for the row's refusal: the line's bound alone would let one through
  // bare that the same text quoted is refused for.
  const char* value(const Token& t, const std::string& v) {
    // Only a wholly bare '-' means absent.
    if (!t.quoted && v == "-") return nullptr;
    if (v.size() > kMaxText) textTooLong_ = true;
    // The copy stops at a NUL byte; schDefParse refuses lines that hold one, so nothing is lost
    // here.
    return set_->keep(v.c_str());
  }
  // Called once a row's attributes are all read and before the row is stored, so one test covers
  // every text value of the row.
  bool textsFit() {
    if (!textTooLong_) return true;
    textTooLong_ = false;
    return fail("text longer than 5000 bytes");
  }
  bool table(const std::vector<Token>& t);
  bool field(const std::vector<Token>& t);
  bool index(const std::vector<Token>& t);
  bool component(const std::vector<Token>& t);
  bool closeTable();

  // SCHDEF_CORE and SCHDEF_USER bits: which signs of table number are accepted.
  int kinds_;
  schDefSet* set_;
  schDefError* err_;
  int line_ = 0;
  // A position rather than a pointer, because the arrays may move their rows as they grow. It is
  // -1 until the first table row.
  int table_ = -1;        // the open table's row
  int tableLine_ = 0;     // its line, for the checks at its end
  int index_ = -1;        // the open index's row (of the open table)
  // The open index's line, for the refusal when it turns out to have no components.
  int indexLine_ = 0;
  std::vector<int> compLines_;  // line of each component row
  bool textTooLong_ = false;    // a value of the row being read is too long
};

bool Parser::line(int lineNo, const std::string& text) {
  line_ = lineNo;
  // Tested before the line is split, which bounds the work and memory a single line can take.
  if (text.size() > kMaxLine) return fail("line longer than 8192 bytes");
  std::vector<Token> t;
  std::string why;
  if (!tokenize(text, &t, &why)) return fail(why);
  if (t.empty() || (!t[0].quoted && t[0].text[0] == '#')) return true;
  if (t[0].quoted) return fail("a row starts with its kind");
  const std::string& kind = t[0].text;
  if (kind == "table") return table(t);
  if (kind != "field" && kind != "index" && kind != "component")
    return fail("unknown row kind '" + kind + "'");
  // Only possible ahead of the first table row: afterwards a table stays open until the next table
  // row or finish().
  if (table_ < 0) return fail("a " + kind + " row before any table row");
  if (kind == "field") return field(t);
  if (kind == "index") return index(t);
  return component(t);
}

bool Parser::table(const std::vector<Token>& t) {
  // A new table row is what ends the previous table. If that table is incomplete, the refusal
  // names its own line, not this one.
  if (table_ >= 0 && !closeTable()) return false;
  // closeTable has put line_ back to the current row, which now becomes the line blamed for faults
  // found at this table's end.
  line_ = tableLine_ = line_;
  if (t.size() < 5) return fail("a table row needs a name, a number, an area and a kind");
  schFileDef f{};
  if (!goodName(t[1].text)) return fail("bad table name");
  // The lookup ignores case, so names that differ only in case count as the same table.
  if (set_->findTable(t[1].text.c_str()) >= 0) return fail("table " + t[1].text + " given twice");
  int64_t v = 0;
  // The range of a signed 16-bit number without 0: the sign tells a core table from a user table,
  // and 0 would be neither.
  if (!number(t[2].text, -32768, 32767, &v) || v == 0) return fail("bad table number");
  f.number = int32_t(v);
  const bool core = f.number < 0;
  if (core && !(kinds_ & SCHDEF_CORE)) return fail("a negative table number in a user set");
  if (!core && !(kinds_ & SCHDEF_USER)) return fail("a positive table number in a core set");
  for (const schFileDef& o : set_->files)
    if (o.number == f.number) return fail("table number " + t[2].text + " given twice");
  if (!number(t[3].text, 0, 32000, &v)) return fail("bad area number");
  f.area = int32_t(v);
  if (core && f.area != 1 && f.area != 6 && f.area != 0)
    return fail("a core table lies in area 0, 1 or 6");
  if (!core && f.area < 7) return fail("a user table lies in an area from 7");
  if (t[4].text != "S" && t[4].text != "V") return fail("table kind is S or V");
  f.type = set_->keep(t[4].text.c_str());
  f.name = set_->keep(t[1].text.c_str());
  // Counts the header position alone for now; closeTable sets the real count once the fields are
  // known.
  f.fieldCount = 1;
  for (size_t i = 5; i < t.size(); ++i) {
    const std::string& s = t[i].text;
    if (s.rfind("desc=", 0) == 0) f.description = value(t[i], s.substr(5));
    else return fail("unknown table attribute '" + s + "'");
  }
  if (!textsFit()) return false;
  // Stored only after every check of the row has passed.
  set_->files.push_back(f);
  table_ = int(set_->files.size()) - 1;
  index_ = -1;
  return true;
}

bool Parser::field(const std::vector<Token>& t) {
  // With all fields ahead of the first index, component() can look up a field name at once, with
  // no second pass.
  if (index_ >= 0) return fail("a field row after the table's indexes");
  if (t.size() < 4) return fail("a field row needs a position, a name and a type");
  schFieldDef d{};
  d.tableRow = table_;
  int64_t v = 0;
  // Starts at 2 because position 1 is the header's, which fieldCount includes.
  if (!number(t[1].text, 2, kMaxPosition, &v)) return fail("bad field position");
  d.position = int32_t(v);
  if (!goodName(t[2].text)) return fail("bad field name");
  // Searches this table's rows only; other tables may use the same field name.
  if (set_->findField(table_, t[2].text.c_str()) >= 0)
    return fail("field " + t[2].text + " given twice");
  for (const schFieldDef& o : set_->fields)
    if (o.tableRow == table_ && o.position == d.position)
      return fail("position " + t[1].text + " given twice");
  d.dataType = schDataTypeCode(t[3].text.c_str());
  if (d.dataType == 0) return fail("unknown data type '" + t[3].text + "'");
  d.name = set_->keep(t[2].text.c_str());
  // 0 is a valid number of decimals, so "not given" needs a value of its own.
  d.decimals = -1;
  // Tell an attribute that was left out from one given as '-': without initial= the type's default
  // is taken, while initial=- leaves the pointer null.
  bool haveInitial = false, haveFormat = false;
  for (size_t i = 4; i < t.size(); ++i) {
    const std::string& s = t[i].text;
    // Splits at the first '=', so a value may itself contain one: label="a=b" has the value a=b.
    const size_t eq = s.find('=');
    const std::string key = eq == std::string::npos ? s : s.substr(0, eq);
    const std::string val = eq == std::string::npos ? "" : s.substr(eq + 1);
    // Flags and valued attributes are kept apart: mandatory=1 and a bare label are both refused as
    // unknown.
    const bool flag = eq == std::string::npos;
    if (flag && key == "mandatory") d.mandatory = 1;
    else if (flag && key == "system") d.systemField = 1;
    else if (flag && key == "case") d.caseSensitive = 1;
    else if (flag && key == "reserved") d.reserved = 1;
    else if (!flag && key == "extent") {
      // 0 is accepted and means a scalar, the same as leaving extent out.
      if (!number(val, 0, kMaxExtent, &v)) return fail("bad extent");
      d.extent = int32_t(v);
    } else if (!flag && key == "decimals") {
      if (!number(val, 0, 10, &v)) return fail("bad decimals");
      d.decimals = int32_t(v);
    } else if (!flag && key == "initial") {
      d.initial = value(t[i], val);
      haveInitial = true;
    } else if (!flag && key == "format") {
      d.format = value(t[i], val);
      haveFormat = true;
    } else if (!flag && key == "label") d.label = value(t[i], val);
    else if (!flag && key == "help") d.help = value(t[i], val);
    else if (!flag && key == "desc") d.description = value(t[i], val);
    else if (!flag && key == "col-label") d.columnLabel = value(t[i], val);
    else if (!flag && key == "view-as") d.viewAs = value(t[i], val);
    else if (!flag && key == "lob-size") {
      if (!number(val, 1, 0x7fffffff, &v)) return fail("bad lob-size");
      // Checked as a number but kept as the text that was written, since the row holds the size as
      // decimal text.
      d.lobSize = set_->keep(val.c_str());
    } else return fail("unknown field attribute '" + s + "'");
    if (d.initial && std::strlen(d.initial) > kMaxText) return fail("initial value too long");
  }
  if (!textsFit()) return false;
  const bool lob = d.dataType == SCH_DT_BLOB || d.dataType == SCH_DT_CLOB;
  if (lob && d.extent != 0) return fail("a large-object field has no extent");
  if (!lob && d.lobSize) return fail("lob-size belongs to blob and clob fields");
  if (d.decimals >= 0 && d.dataType != SCH_DT_DECIMAL) return fail("decimals belong to decimal fields");
  // A placeholder's name must match exactly, case included: at position 12 it is _Res12.
  if (d.reserved) {
    if (d.dataType != SCH_DT_INTEGER) return fail("a reserved field is an integer");
    if (std::string(d.name) != "_Res" + std::to_string(d.position))
      return fail("a reserved field is named _Res and its position");
  }
  // Cannot be null: the code was found in the same type table a few steps earlier.
  const TypeRow* tr = typeByCode(d.dataType);
  // A reserved field starts as unknown, although its integer type would otherwise give it 0.
  if (!haveInitial) d.initial = set_->keep(d.reserved || lob ? "?" : tr->initial);
  if (!haveFormat) d.format = set_->keep(tr->format);
  set_->fields.push_back(d);
  return true;
}

bool Parser::index(const std::vector<Token>& t) {
  // The previous index can be judged only now that no more components can follow it. The refusal
  // names that index's line. The table's last index is checked in closeTable.
  if (index_ >= 0 && set_->indexes[size_t(index_)].componentCount == 0) {
    line_ = indexLine_;
    return fail("an index without components");
  }
  if (t.size() < 3) return fail("an index row needs a number and a name");
  schIndexDef x{};
  x.tableRow = table_;
  int64_t v = 0;
  if (!number(t[1].text, -32768, 32767, &v)) return fail("bad index number");
  x.number = int16_t(v);
  // Index numbers must be unique across the whole set, not just within the table; index names,
  // checked below, only within their table.
  for (const schIndexDef& o : set_->indexes)
    if (o.number == x.number) return fail("index number " + t[1].text + " given twice");
  if (!goodName(t[2].text)) return fail("bad index name");
  for (const schIndexDef& o : set_->indexes)
    if (o.tableRow == table_ && sticmp(o.name, t[2].text.c_str()) == 0)
      return fail("index " + t[2].text + " given twice");
  x.name = set_->keep(t[2].text.c_str());
  x.area = set_->files[size_t(table_)].area;
  x.active = 1;
  // Components go only to the newest index, so each index's rows lie together: firstComponent 5
  // with componentCount 3 means rows 5, 6 and 7.
  x.firstComponent = int32_t(set_->components.size());
  for (size_t i = 3; i < t.size(); ++i) {
    const std::string& s = t[i].text;
    if (s == "unique") x.unique = 1;
    else if (s == "primary") x.primary = 1;
    else if (s == "inactive") x.active = 0;
    else if (s == "word") x.word = 1;
    else if (s.rfind("area=", 0) == 0) {
      // The table's own area, given, is the same as not giving it: a core
      // table may lie in area 0, which its indexes take when it is not.
      if (!number(s.substr(5), 0, 32000, &v) || (v == 0 && set_->files[size_t(table_)].area != 0))
        return fail("bad index area");
      if (set_->files[size_t(table_)].number > 0 && v < 7)
        return fail("a user table's index lies in an area from 7");
      x.area = int32_t(v);
    } else return fail("unknown index attribute '" + s + "'");
  }
  if (x.primary && x.number == -1) return fail("index -1 cannot be primary");
  if (x.primary)
    for (const schIndexDef& o : set_->indexes)
      if (o.tableRow == table_ && o.primary) return fail("a second primary index");
  set_->indexes.push_back(x);
  index_ = int(set_->indexes.size()) - 1;
  indexLine_ = line_;
  return true;
}

bool Parser::component(const std::vector<Token>& t) {
  if (index_ < 0) return fail("a component row before any index row of its table");
  if (t.size() < 2) return fail("a component row needs a field name");
  // This reference stays valid because nothing is added to the index array in this function.
  schIndexDef& x = set_->indexes[size_t(index_)];
  if (x.componentCount >= kMaxComponents) return fail("more than 16 components");
  schIndexCompDef c{};
  // Sequence numbers start at 1 and follow the order of the lines.
  c.sequence = x.componentCount + 1;
  // Shares the table row's text rather than copying it; the set keeps both alive.
  c.tableName = set_->files[size_t(table_)].name;
  if (!goodName(t[1].text)) return fail("bad component field name");
  if (set_->findField(table_, t[1].text.c_str()) < 0)
    return fail("component names " + t[1].text + ", no field of " + c.tableName);
  // Keeps the spelling of the component row, which may differ in case from the field row's.
  // Compare it without regard to case.
  c.fieldName = set_->keep(t[1].text.c_str());
  for (size_t i = 2; i < t.size(); ++i) {
    if (t[i].text == "descending") c.descending = 1;
    else if (t[i].text == "abbreviate") c.abbreviate = 1;
    else return fail("unknown component attribute '" + t[i].text + "'");
  }
  set_->components.push_back(c);
  ++x.componentCount;
  return true;
}

// The checks of a table whose rows are all read.
bool Parser::closeTable() {
  schFileDef& f = set_->files[size_t(table_)];
  // Saved because a successful close restores it: table() goes on to read the row at that line.
  const int at = line_;
  // What is missing from a table has no line of its own, so the table row is blamed.
  line_ = tableLine_;
  if (index_ >= 0 && set_->indexes[size_t(index_)].componentCount == 0) {
    line_ = indexLine_;
    return fail("an index without components");
  }
  // Positions are exactly 2 .. field count.
  std::vector<char> seen;
  int fields = 0;
  for (const schFieldDef& d : set_->fields) {
    if (d.tableRow != table_) continue;
    // field() has refused duplicate positions, so finding 2 up to this count plus 1 proves there
    // are no gaps. With positions 2, 3 and 5 the count is 3, the loop tests 2 to 4, and position 4
    // is reported.
    ++fields;
    if (size_t(d.position) >= seen.size()) seen.resize(size_t(d.position) + 1, 0);
    seen[size_t(d.position)] = 1;
  }
  if (fields == 0) return fail(std::string("table ") + f.name + " has no fields");
  for (int p = 2; p <= fields + 1; ++p)
    if (size_t(p) >= seen.size() || !seen[size_t(p)])
      return fail(std::string("table ") + f.name + " lacks position " + std::to_string(p));
  // One more than the fields, for the header: fields at 2, 3 and 4 give 4.
  f.fieldCount = fields + 1;
  bool primary = false;
  for (const schIndexDef& x : set_->indexes)
    if (x.tableRow == table_ && x.primary) primary = true;
  // Views need no primary index, nor do stored tables numbered below -16384.
  if (f.type[0] == 'S' && f.number >= -16384 && !primary)
    return fail(std::string("table ") + f.name + " has no primary index");
  line_ = at;
  table_ = -1;
  index_ = -1;
  return true;
}

// Call once after the last line: no table row follows to close the last table, so its checks run
// here.
bool Parser::finish() {
  if (table_ >= 0 && !closeTable()) return false;
  if (set_->files.empty()) {
    line_ = 0;
    return fail("no table");
  }
  return true;
}

}  // namespace

// Case matters here, unlike in table and field names: "Integer" gives 0.
int32_t schDataTypeCode(const char* name) {
  if (name == nullptr) return 0;
  for (const TypeRow& t : kTypes)
    if (std::strcmp(t.name, name) == 0) return t.code;
  return 0;
}

const char* schDataTypeName(int32_t code) {
  // Code 34 has two names in the table; the first, timestamp, is returned, so a field read as
  // datetime is named timestamp here.
  const TypeRow* t = typeByCode(code);
  return t ? t->name : nullptr;
}

int32_t schRecType(int32_t code) {
  const TypeRow* t = typeByCode(code);
  return t ? t->recType : 0;
}

const char* schDefSet::keep(const char* text) {
  if (text == nullptr) return nullptr;
  // A deque does not move its elements when it grows at the end, so pointers handed out earlier
  // stay valid. In a vector, short strings stored inside the string object would move.
  texts.emplace_back(text);
  return texts.back().c_str();
}

int schDefSet::findTable(const char* name) const {
  for (size_t i = 0; i < files.size(); ++i)
    if (sticmp(files[i].name, name) == 0) return int(i);
  return -1;
}

// Scans the fields of every table and matches on tableRow; the result is a position in the whole
// fields array, not the field's place in its table.
int schDefSet::findField(int table, const char* field) const {
  for (size_t i = 0; i < fields.size(); ++i)
    if (fields[i].tableRow == table && sticmp(fields[i].name, field) == 0) return int(i);
  return -1;
}

int schDefParse(const char* text, size_t length, const char* name, int kinds, schDefSet* out,
                schDefError* err) {
  (void)name;
  // Without both outputs there is nowhere to report, so neither is touched.
  if (out == nullptr || err == nullptr) return -1;
  *out = schDefSet();
  *err = schDefError();
  // A null text of length 0 passes as empty input and is refused later for having no table.
  if (text == nullptr && length != 0) {
    err->reason = "no text";
    return -1;
  }
  Parser p(kinds, out, err);
  size_t at = 0;
  int lineNo = 0;
  bool ok = true;
  while (ok && at < length) {
    size_t end = at;
    while (end < length && text[end] != '\n') ++end;
    ++lineNo;
    std::string line(text + at, end - at);
    // Lets files with CR LF line ends through; just one carriage return is dropped.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The set's texts are C strings, so a NUL would silently cut a name or value short.
    if (line.find('\0') != std::string::npos) {
      err->line = lineNo;
      err->reason = "NUL byte";
      ok = false;
      break;
    }
    // A file cut short ends inside a line, and what is left of it may still
    // read as a row: every line ends with its newline.
    if (end == length) {
      err->line = lineNo;
      err->reason = "the last line has no newline: the file may be cut short";
      ok = false;
      break;
    }
    ok = p.line(lineNo, line);
    // Steps over the newline. When it was the last byte, at equals length and the loop ends
    // without an extra empty line.
    at = end + 1;
  }
  if (ok) ok = p.finish();
  // Only the set is emptied. The error record stays filled, and its reason is a string of its own
  // that does not depend on the set's texts.
  if (!ok) {
    *out = schDefSet();
    return -1;
  }
  return 0;
}

int schDefRead(const char* path, int kinds, schDefSet* out) {
  // The one failure that returns -1 without a message.
  if (path == nullptr || out == nullptr) return -1;
  *out = schDefSet();
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    msgn(kMsgDefUnreadable, {path, errno});
    return -1;
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came; try again.
      if (errno == EINTR) continue;
      // Saved first, because close may change errno.
      const int e = errno;
      ::close(fd);
      msgn(kMsgDefUnreadable, {path, e});
      return -1;
    }
    if (n == 0) break;
    text.append(buf, size_t(n));
    // Tested after each block, so at most one 64 KB buffer beyond the limit is ever held.
    if (text.size() > kMaxFileBytes) {
      ::close(fd);
      msgn(kMsgDefRefused, {path, 0, "file larger than 16 MB"});
      return -1;
    }
  }
  ::close(fd);
  schDefError err;
  if (schDefParse(text.data(), text.size(), path, kinds, out, &err) != 0) {
    msgn(kMsgDefRefused, {path, err.line, err.reason.c_str()});
    return -1;
  }
  return 0;
}

}  // namespace dak
