// The schema cache's connect of a control block's database, and the flag
// that marks the process as the database utility.
#pragma once

#include <cstdint>

namespace dak {

struct dbctl;
struct bfcursor;

// A database connected into the schema cache.
struct scdb;

// Connects the block's database under the user name and open mode: the
// connected-database record, or null after the connect's messages.
scdb* sccon(dbctl* b, int connectFlag, const char* userName, unsigned openMode);

// Fetches row `rowid` into the cursor with `lockMode`: 0, non-zero on
// failure.
int scdbk(bfcursor* c, int64_t rowid, int lockMode);

// 1 once identify_as_dakutil has run: code shared with other programs tests
// it.
extern int i_am_dakutil;
void identify_as_dakutil();

}  // namespace dak
