// The storage-manager API's cursors: a host creates a cursor on an index
// (or a table-scan cursor on a table of a Type II area), finds rows through
// a bracket of keys with it, optionally reading the row, steps it back so
// that the next call finds the same entry again, and frees it. The cursors
// themselves are the index manager's (engine/index/cxcursor.h); these calls
// add the entry bracket (dsmbracket.h), the storage-object descriptors, the
// lock-conflict handling a host asks for, the access check and the row
// read.
//
// Every call but dsmCursorStepBack runs inside the entry bracket: a fatal
// error inside it comes back as -20033 unless the context has an exit
// callback.
#pragma once

#include <cstdint>

#include "engine/api/dsmcontext.h"
#include "engine/index/cxcursor.h"

namespace dak {

struct dsmRecord;

// Results of the cursor calls besides the index manager's.
inline constexpr dsmStatus_t DSM_S_NO_CURSOR = -2;             // dsmCursorGet: no such cursor
inline constexpr dsmStatus_t DSM_S_CURSOR_NO_MEMORY = -1;      // no free cursor
inline constexpr dsmStatus_t DSM_S_FOUND_AFTER_SKIP = -20089;  // found, locked rows passed over
inline constexpr dsmStatus_t DSM_S_END_AFTER_SKIP = -20090;    // ended, locked rows passed over
inline constexpr dsmStatus_t DSM_S_NO_TABLE_NO_INDEX = -20109; // dsmCursorCreate: neither given

// Find modes (cxcursor.h has 1 to 4).
inline constexpr int DSM_FIND_UNIQUE = 7;  // first by unique key
// Lock request word of a find: the lock mode in CX_LOCK_MODES (0x1F), and:
inline constexpr int DSM_LK_NOWAIT = 0x20;     // a row held by another gives -1217 at once
inline constexpr int DSM_LK_HANDLE = 0x80;     // lock conflicts are handled by the find
inline constexpr int DSM_LK_SKIPLOCKED = 0x100;  // pass over rows that cannot be locked

// Access-check bits of the database context's access environment: with
// either set, a find's table must pass the record access check.
inline constexpr int32_t DSM_ACCESS_CHECK_BITS = 2 | 4;

// A cursor on `index`, or with index -1 on the table: a table-scan cursor
// (flag CX_CURSOR_SCAN) when the table lives in a Type II area, else a
// cursor on the table's default index (its descriptor's associate). *id is
// -1 first and receives the new cursor's id. -20109 for index -1 with
// table 0; the descriptor fetch's code (the cursor freed); -1 when no
// cursor is free. `spare` is not read.
dsmStatus_t dsmCursorCreate(dsmContext* ctx, int32_t table, int32_t index, cxCursorId* id,
                            int32_t spare);
// With `all` every cursor of the context's user (cxDeaCursors), otherwise
// the cursor *id (which becomes -1). 0; -2 for an active cursor of another
// user (a cursor belongs to the user that made it), which stays as it is.
dsmStatus_t dsmCursorDelete(dsmContext* ctx, cxCursorId* id, int all);
// The cursor of *id in *out, or a new one for *id == -1 (its id stored):
// 0, or -2 (*out null) when there is none or it is another user's.
dsmStatus_t dsmCursorGet(dsmContext* ctx, cxCursorId* id, cxcursor** out);

// Finds a row through the cursor *id (-1: a new cursor for low's index,
// bound to low's root, object block, area and attribute bits; -2 for an id
// that names no active cursor or another user's, which is left as it is).
//   mode 1 first, 2 last, 3 next, 4 previous, 7 first by unique key; any
//   other mode ends the call (fatal "Invalid findMode"); a table-scan
//   cursor takes 2 and 4 as 1 and 3 (scans go forward only);
//   option CX_OPT_GE (4): the first entry at or after (low, *rowid); other
//   options go to the index manager (cxcursor.h);
//   lockRequest: a lock mode and the DSM_LK_* bits (0 for a read-only user).
// *table receives the cursor's table and *rowid the rowid found. With
// `keyOut`, the found entry's image: keystr holds the 6-byte head (u16
// total, u16 key length, u16 info) and the full key with its rowid part
// and tag, keyLength the key length. With `rec` and rec->pbuffer, the row is
// read into it (dbRecordGet: rec->recid and rec->table are set). 0, the
// index manager's or record manager's code, the row read's code,
// -20089 / -20090 when locked rows were passed over on the way (each
// passed over by a step from the cursor's place, in every mode). An index
// find refuses a low or high key whose length is past kKeyMaxLength (-5) or
// negative (-2), and through an index cursor a key of another index (-2),
// before it makes or moves a cursor.
dsmStatus_t dsmCursorFindAndGet(dsmContext* ctx, cxCursorId* id, dsmKey* low, dsmKey* high,
                                int option, int mode, int lockRequest, int32_t* table,
                                int64_t* rowid, dsmKey* keyOut, dsmRecord* rec);
// dsmCursorFindAndGet without a row read.
dsmStatus_t dsmCursorFind(dsmContext* ctx, cxCursorId* id, dsmKey* low, dsmKey* high,
                          int option, int mode, int lockRequest, int32_t* table, int64_t* rowid,
                          dsmKey* keyOut);
// Puts the cursor back so that the next find in the same direction returns
// the same entry again: modes 1 and 3 back it up (cxBackUp), the others
// move it forward (cxForward); a table-scan cursor, which goes forward
// only, moves its next slot back onto the row it found last. An id that
// names no active cursor, or another user's, is left alone. No bracket.
void dsmCursorStepBack(dsmContext* ctx, int mode, cxCursorId id);

// Binds cursor `c` to `index` from its storage-object descriptor as
// dsmCursorCreate does: area, object block, root, the unique and word bits,
// and the table (the descriptor's associate) with the table's area unless
// the index names no table; flag CX_CURSOR_BOUND, so that every find
// through it takes the descriptor's root, object block and area afresh
// (the tree may have moved since). 0 or the descriptor fetch's code.
dsmStatus_t dbCursorBindIndex(dsmContext* ctx, cxcursor* c, int32_t index);

}  // namespace dak
