// A database's language tables: the code page its character data is stored
// in, its collation and attribute records, and the conversions between its
// code page and the internal one, loaded into its control block (the
// `lang*` fields of driver/dbctl.h) from the collation fields of its `_Db`
// record or from the conversion map. The first database's collation becomes
// the process collation.
//
// `_Db` record fields read (record images as client/bfx.h reads them):
// field 14 the code-page name, 16 the collation name, 13 elements 1-2 two
// further tables (kept, not used), 15 elements 1 and 2 the case-insensitive
// and the case-sensitive weight tables (256 bytes each), 15 element 5 the
// version bytes (kind, minor version); 15 elements 6-10 must be unknown.
//
// Results: 0, or -1 after a message. The saved collation fields are
// process-wide and emptied by every load, successful or not.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "codepage/langdb.h"

namespace dak {

struct dbctl;

// Default collations of the oldest databases by language number 0-3.
extern const char* const V6DefaultCollation[4];

// Starts the saved collation fields (once; later calls do nothing).
void utlangiInit();

// Takes a database's language from its `_Db` record image. Schema classes
// 0, 0x8000 and 64 read the record's collation fields (a code page already
// set in the block is reported by message 1675 and dropped; no code page:
// "ISO8859-1"); any other class gives code page "IBM850" when none is set
// and the V6 default collation of `language`.
int utLangSaveTables(int schemaClass, const uint8_t* dbRecord, int language, dbctl* b);
// Reads the collation fields of the record into the block and the saved
// fields; the code-page names "ISO 8859-1" and "ISO-Latin-1" become
// "ISO8859-1", "Codepage 850" "IBM850", "None" "Undefined". A field too
// long to be read fails with 17997 naming it (4014 for field 15).
int utExtractTables(const uint8_t* dbRecord, dbctl* b);
// Field `field` (element `element`, 0 for the whole field) of the record:
// 0 with the bytes in *dest, or with *dest empty for the unknown value;
// -1 when the field cannot be extracted.
int utGetTblFld(const uint8_t* dbRecord, int field, int element,
                std::optional<std::string>* dest);
// Loads the tables named in the block: conversions, attribute record,
// collation (entered from the saved tables, else looked up in the map).
int utLangGetTbls(dbctl* b);
// Makes the block's collation the process collation, while the process
// still uses the one it started with (`xcDefault`).
void utSetGlbTables(dbctl* b);
// Loads the V6 default collation of a language number (above 3: message
// 1031, language 0); language 3 reads the collation file (DAKCOLL, else
// "dakcoll.dat").
int utOldLangi(int language, dbctl* b);

// The saved fields, for the loader's callers and tests.
struct utSavedCollation {
  std::optional<std::string> caseInsensitive, caseSensitive;  // 256 bytes each
  std::optional<std::string> extra1, extra2;                  // field 13
  std::optional<std::string> version;                         // 2 bytes
};
const utSavedCollation& utSavedTables();

}  // namespace dak
