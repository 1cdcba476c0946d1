// A database's language tables in its control block: the code page its
// character data is stored in, its collation and attribute records, and
// the conversions between its code page and the internal one
// (driver/dbctl.h, the `lang*` fields).
#pragma once

namespace dak {

struct dbctl;

// Gives the block the process tables instead of the database's: code page
// `clientSwitchName`, collation `xcCollationName`, their collation and
// attribute records from the conversion map, no conversions. 0, or -1 when
// a record cannot be found (after the map reader's message).
int utLangDefaultDb(dbctl* b);

// Ends the language tables of the process (the exit path).
void utlangiEnd();

}  // namespace dak
