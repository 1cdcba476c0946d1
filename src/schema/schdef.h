// Static schema definition rows and the reader of schema definition files.
//
// A definition set describes tables, their fields, indexes and index
// components (and, for the SQL groups, views and table privileges) as rows
// that refer to each other by their 0-based position in the set's own
// arrays. The core metaschema of every new database is one such set, kept
// as text in tools/seed/core-metaschema.txt; the seed builder, the test
// fixture and the metaschema generators read it, and user tables (positive
// numbers, user areas) are described in the same form.
//
// File format: one row per line, every line ending with its newline (a
// last line without one is refused: the file may be cut short); blank
// lines and lines whose first non-blank character is '#' are comments.
// Tokens are separated by blanks or tabs; a text token is either a bare
// word or a double-quoted string with the escapes \" \\ \n \t; a bare '-'
// is the absent text. Line kinds:
//
//   table NAME NUMBER AREA KIND [desc=TEXT]
//       KIND is S (stored table) or V (view). A table's fields, indexes
//       and components follow its table line; the next table line ends it.
//   field POSITION NAME TYPE [ATTR...]
//       TYPE by name: character date logical integer decimal recid raw
//       blob clob byte short float double fixchar bigint time timestamp
//       datetime datetime-tz int64. ATTR: extent=N mandatory system
//       case reserved decimals=N initial=T format=T label=T help=T desc=T
//       col-label=T view-as=T lob-size=T. Without initial= or format= the
//       type's default is taken (reserved fields: initial "?").
//   index NUMBER NAME [unique] [primary] [inactive] [word] [area=N]
//       The index's area is the table's unless given; N is 1 to 32000,
//       or 0 where the table lies in area 0 (a core table may).
//   component FIELD [descending] [abbreviate]
//       A component of the index line above it, sequence by order.
//
// The reader checks what a row cannot hold on its own as well: positions
// unique from 2 and within the table's field count, every component naming
// a field of its table, a primary index for each stored table. A refused
// line is named by file and line (message 17470), and nothing is produced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace dak {

// One table.
struct schFileDef {
  const char* name;         // _File-Name
  int32_t number;           // _File-Number
  int32_t indexCount;       // _numkey: 0 as read; the generator adds one per index
  int32_t componentTotal;   // _numkcomp: 0 as read
  int32_t keyFieldCount;    // _numkfld: 0 as read
  int32_t fieldCount;       // _numfld: positions, the header included
  int64_t fileRecid;        // out: the _File row
  int64_t templateRecid;    // out: the template row, 0 when none
  int32_t area;             // area of the table's storage object and template
  const char* type;         // "S" stored, "V" view
  const char* description;  // _Desc, null for none
};

// One field.
struct schFieldDef {
  int32_t tableRow;          // position of the owning schFileDef row
  const char* name;          // _Field-Name
  int32_t dataType;          // _dtype (SCH_DT_*)
  int32_t position;          // _field-rpos and _Field-Physpos
  int32_t mandatory;         // _Mandatory
  int32_t systemField;       // _sys-field
  const char* initial;       // _Initial ("?" the unknown value)
  const char* format;        // _Format
  int64_t fieldRecid;        // out: the _Field row
  int32_t extent;            // _Extent: 0 a scalar, else the array's element count
  const char* label;         // _Label
  const char* help;          // _Help
  int32_t caseSensitive;     // _Fld-case
  const char* baseField;     // SQL view column: the field it shows
  const char* baseTable;     // SQL view column: its table
  const char* description;   // _Desc
  const char* columnLabel;   // _Col-label
  const char* viewAs;        // _View-As
  const char* lobSize;       // blob and clob: the maximum size as decimal text
  // Beyond the static rows: what a definition file adds.
  int32_t decimals;          // _Decimals of a decimal field; -1 not set
  int32_t reserved;          // 1 for a placeholder of a position no use names
};

// One index.
struct schIndexDef {
  int32_t tableRow;        // position of the owning schFileDef row
  const char* name;        // _Index-Name
  int32_t unique;          // _Unique
  int32_t primary;         // the table's primary index
  int32_t componentCount;  // _num-comp
  int16_t number;          // _idx-num and the storage object's number
  int32_t firstComponent;  // position of its first schIndexCompDef row
  int32_t area;            // _ianum
  int32_t active;          // _Active
  // Beyond the static rows.
  int32_t word;            // _Wordidx
};

// One index component.
struct schIndexCompDef {
  int32_t sequence;         // _Index-Seq, from 1
  int32_t abbreviate;       // _Abbreviate
  const char* tableName;
  const char* fieldName;
  // Beyond the static rows (which are all ascending).
  int32_t descending;       // 1: _Ascending no
};

// One granted table privilege: the character fields of a _Systabauth row.
struct schTablePrivDef {
  const char* grantor;
  const char* grantee;
  const char* tableOwner;
  const char* table;
  const char* ins;
  const char* del;
  const char* upd;
  const char* sel;
  const char* exe;
  const char* ndx;
  const char* alt;
  const char* ref;
};

// One SQL view.
struct schViewDef {
  const char* name;
  const char* text;
};

// _dtype codes.
inline constexpr int32_t SCH_DT_CHARACTER = 1;
inline constexpr int32_t SCH_DT_DATE = 2;
inline constexpr int32_t SCH_DT_LOGICAL = 3;
inline constexpr int32_t SCH_DT_INTEGER = 4;
inline constexpr int32_t SCH_DT_DECIMAL = 5;
inline constexpr int32_t SCH_DT_RECID = 7;
inline constexpr int32_t SCH_DT_RAW = 8;
inline constexpr int32_t SCH_DT_BLOB = 18;
inline constexpr int32_t SCH_DT_CLOB = 19;
inline constexpr int32_t SCH_DT_BYTE = 21;
inline constexpr int32_t SCH_DT_SHORT = 22;
inline constexpr int32_t SCH_DT_FLOAT = 24;
inline constexpr int32_t SCH_DT_DOUBLE = 25;
inline constexpr int32_t SCH_DT_FIXCHAR = 31;
inline constexpr int32_t SCH_DT_BIGINT = 32;
inline constexpr int32_t SCH_DT_TIME = 33;
inline constexpr int32_t SCH_DT_TIMESTAMP = 34;
inline constexpr int32_t SCH_DT_DATETIME_TZ = 40;
inline constexpr int32_t SCH_DT_INT64 = 41;

// The type code of a type name of the file (exact, lower case), 0 when
// none. The first name of a code, or null.
int32_t schDataTypeCode(const char* name);
const char* schDataTypeName(int32_t code);
// The row layer's type (REC_*) that stores a field of `code`; 0 when none.
int32_t schRecType(int32_t code);

// A definition set: the rows and the texts they point at. Texts live as
// long as the set; rows hold no pointer into the arrays, so a set may be
// moved, not copied.
struct schDefSet {
  std::vector<schFileDef> files;
  std::vector<schFieldDef> fields;
  std::vector<schIndexDef> indexes;
  std::vector<schIndexCompDef> components;
  std::vector<schTablePrivDef> privileges;
  std::vector<schViewDef> views;
  std::deque<std::string> texts;  // stable addresses

  schDefSet() = default;
  schDefSet(const schDefSet&) = delete;
  schDefSet& operator=(const schDefSet&) = delete;
  schDefSet(schDefSet&&) = default;
  schDefSet& operator=(schDefSet&&) = default;

  // A copy of `text` owned by the set (null stays null).
  const char* keep(const char* text);
  // The row of table `name`, of field `field` of table row `table`, or -1.
  // Names are compared without regard to case (the session's case table),
  // as everywhere in the system.
  int findTable(const char* name) const;
  int findField(int table, const char* field) const;
};

// What kinds of table numbers and areas a read accepts.
inline constexpr int SCHDEF_CORE = 1;  // negative numbers only
inline constexpr int SCHDEF_USER = 2;  // positive numbers, areas from 7

// Where a read stopped: 0 when nothing was refused.
struct schDefError {
  int line = 0;        // 1-based line of the refused row; 0 for the whole file
  std::string reason;  // what is wrong with it
};

// Parses `length` bytes of definition text named `name` into *out, which
// is emptied first. `kinds` is SCHDEF_CORE, SCHDEF_USER or both. 0, or -1
// with *err set and *out left empty. Issues no message.
int schDefParse(const char* text, size_t length, const char* name, int kinds, schDefSet* out,
                schDefError* err);
// Reads the file `path` and parses it; a refusal issues message 17470
// (file, line, reason), an unreadable file 17471 (file, errno). 0 or -1.
int schDefRead(const char* path, int kinds, schDefSet* out);

}  // namespace dak
