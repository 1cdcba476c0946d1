// Record cursors of the client data layer as the absent-feature field
// reader uses them: set a cursor up on a table of a database, extract a
// field into a typed item, release the cursor.
#pragma once

#include <cstdint>

namespace dak {

struct ditem;

struct bfcursor {
  int table = 0;
  int database = 0;
  int64_t rowid = 0;   // the row the cursor holds, 0 none
  bool ready = false;  // set up by bfintci
};

// Sets the cursor up on `table` of database `db`: 0 or a code.
int bfintci(bfcursor* c, int table, int unused, int db);
// Extracts field `field` of the cursor's row into `item` (its type and
// value-area size set by the caller): 0 or a code.
int fmx(ditem* item, bfcursor* c, int field);
// Releases the cursor's row, writing pending changes: 0 or a code.
int bfdiscon(bfcursor* c);

}  // namespace dak
