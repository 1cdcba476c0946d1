// Index cursors: the process's table of cursors (`cxcursor`, cxbtree.h) and
// the finds and steps that use them: the first or last rowid of a bracket
// of keys, one exact key and rowid, the first entry at or after a key and
// rowid, the next or previous rowid inside the bracket, each row locked as
// it is found and delete holders skipped.
//
// The table: chunks of 32 cursors chained from `pcursorList`, the first
// chunk rented on first use, further chunks appended when every usable
// slot is taken. A cursor id is chunk number * 32 + slot; slot 0 of the
// first chunk is never used, so ids start at 1, and -1 means no cursor.
// Chunks never move or go before cxFreeCursors, so a cursor's address
// stays valid while it is active. `cursorsLatch` (a private latch) guards
// allocation, the chunk chain and the flag change of a deactivation; the
// fields of an active cursor belong to its user and take no latch.
//
// A cursor's key buffer holds the entry image of its position: u16 total,
// u16 key length, u16 info word (0x40 for the 64-bit rowid form), the full
// key with its rowid part, then the tag byte (the rowid's last byte).
#pragma once

#include <cstdint>

#include "engine/index/cxbtree.h"

namespace dak {

struct dsmContext;
struct dsmKey;

using cxCursorId = int16_t;
inline constexpr cxCursorId CX_NO_CURSOR = -1;
inline constexpr int CX_CHUNK_CURSORS = 32;
// Ids are 16-bit: this many chunks at most.
inline constexpr int CX_MAX_CHUNKS = 32768 / CX_CHUNK_CURSORS;

struct cxCursorChunk {
  cxCursorChunk* next;
  cxcursor cursors[CX_CHUNK_CURSORS];
};

extern cxCursorChunk* pcursorList;  // the first chunk, null until a cursor is made
extern int32_t cursorsLatch;        // private latch of the table
extern int32_t curscnt;             // usable cursors of the chained chunks

// Results of the finds and steps.
inline constexpr int CX_LOCK_SKIP = -1211;    // a dead delete holder: skip the entry
inline constexpr int CX_NOT_FOUND = -1214;    // partial key found nothing
inline constexpr int CX_LOCKED_WAIT = -1216;  // row (or holder) of a live transaction
inline constexpr int CX_LOCKED = -1217;       // the same, told not to wait
inline constexpr int CX_LEFT_BRACKET = -1220; // a step left the bracket on the other side
inline constexpr int CX_NO_MEMORY = -1;       // no room for a cursor or its key buffer
inline constexpr int CX_BAD_KEY = -2;         // a key marked unusable

// Find modes and options.
inline constexpr int CX_FIND_FIRST = 1;
inline constexpr int CX_FIND_LAST = 2;
inline constexpr int CX_FIND_NEXT = 3;
inline constexpr int CX_FIND_PREV = 4;
inline constexpr int CX_FIND_NEXT_ALL = 6;  // forward without skipping delete holders
inline constexpr int CX_OPT_FULLKEY = 1;    // keep the found key in full
inline constexpr int CX_OPT_PARTIAL = 2;    // partial-key find
inline constexpr int CX_OPT_ROWID = 3;      // by rowid: the exact key and rowid
inline constexpr int CX_OPT_GE = 4;         // cxFindGE: the asked rowid is already locked
inline constexpr uint16_t CX_KEY_UNUSABLE = 65286;  // key length of a key marked unusable
inline constexpr int CX_LOCK_MODES = 0x1F;  // the mode bits of a lock request
inline constexpr int CX_LOCK_NOWAIT = 0x20;  // a conflict fails at once

// Indexes numbered below this are virtual system tables' (cxFindVirtual).
inline constexpr int CX_VIRTUAL_LIMIT = -16384;

// ---- the table ---------------------------------------------------------------------------

// The cursor of a valid id; for *id == -1 a new cursor for `index` (its id
// stored in *id, flags 1, owner and user of the context, no saved
// position). Null for an id outside the table, or when no memory or id is
// left (then *id stays -1).
cxcursor* cxGetCursor(dsmContext* ctx, cxCursorId* id, int index);
// The cursor of an id, unchecked: the caller knows the id is valid.
cxcursor* cxFindCursor(cxCursorId id);
// Makes the cursor's key buffer hold at least `length` bytes, keeping its
// first keep + 6 bytes (moving op->key along when it points into the old
// buffer), and points op->outKey at buffer + 6. 0, or CX_NO_MEMORY.
int cxSetCursor(dsmContext* ctx, cxIndexOp* op, int length, int keep);
// A copy of cursor *id with its own key buffer and flag CX_CURSOR_AUX; *id
// receives the copy's id. Null (and *id unchanged) when no cursor is left.
cxcursor* cxGetAuxCursor(dsmContext* ctx, cxCursorId* id);
// Frees the cursor's key buffer and makes it inactive; *id becomes -1.
// Nothing for -1 or an inactive cursor.
void cxDeactivateCursor(dsmContext* ctx, cxCursorId* id);
// Deactivates every active cursor of the context's database context and
// current user.
void cxDeaCursors(dsmContext* ctx);
// (cxFreeCursors, for the exit path, is declared in cxfree.h.)

// Moves the saved key one rowid back (forward): in a unique index the
// rowid part and tag become all 0x00 (0xFF) bytes (back, in the 3-byte
// form, which lies below every rowid of the key), else the rowid drops
// (grows) by one; the saved leaf is cleared and flag 2 (4) set, so that the
// next step forward (back) returns the entry at the old position again.
void cxBackUp(dsmContext* ctx, cxCursorId id);
void cxForward(dsmContext* ctx, cxCursorId id);
// Writes the entry image head in front of op->outKey: total = key length
// + 7, the key length, info word 1 (65 in the 64-bit rowid form).
void cxOutSize(cxIndexOp* op);

// ---- finds and steps ---------------------------------------------------------------------

// Locks the row `rowid` of `table` for a find. A database without locking
// locks nothing (0; -1211 for a delete holder). A negative rowid is a
// delete holder: -1216 (-1217 with the no-wait bit 0x20 of the request)
// while another transaction that lives made it, -1211 once it has ended or
// when it is the caller's own. A request without lock bits (mask 0x1F)
// gives 0; otherwise the row's record lock (lklocky) answers.
int cxLock(dsmContext* ctx, int32_t table, int64_t rowid, int lockRequest);
// The first find of the bracket [low, high] (key structures of kind 1 or 2)
// in mode CX_FIND_FIRST or CX_FIND_LAST, or by rowid with option
// CX_OPT_ROWID (low holds the key; *rowid the rowid asked for, -1215 for
// one below 1 with the cursor before the key's first entry). With
// CX_OPT_PARTIAL and low's spare byte 2 (or a mode other than first and
// last) a partial-key find: the first (CX_FIND_LAST: the last) entry that
// begins with low's key less its last terminator. 0 with *rowid, -1215
// none in the bracket, -1214 partial key not found or a dead delete holder
// met without a high key to go on by, -1211 the same with a high key but
// no cursor, -2 a key marked unusable, or a lock result. *cursorId -1
// allocates a cursor; a cursor flagged CX_CURSOR_NOFIND is left untouched
// and the find runs without one.
int cxRowidFind(dsmContext* ctx, dsmKey* low, dsmKey* high, cxCursorId* cursorId, int32_t table,
                int64_t* rowid, int option, int mode, int lockRequest);
// The next (CX_FIND_NEXT, CX_FIND_NEXT_ALL) or previous (CX_FIND_PREV)
// rowid of the bracket from the cursor's saved key: 0 with *rowid, -1215 at
// the end of the bracket (the cursor then stays where the next step in the
// same direction finds the end again), -1220 when the step leaves the
// bracket on the other side, or a lock result. Another mode is fatal.
int cxRowidNext(dsmContext* ctx, cxCursorId* cursorId, int32_t table, int64_t* rowid,
                dsmKey* low, dsmKey* high, int option, int mode, int lockRequest);
// The first entry at or after (low's key, rowid) within [low, high]: as
// cxRowidNext forward, with *rowid the rowid found. The caller holds the
// lock of the row it asks for: landing on it takes no new lock; landing
// elsewhere gives that lock back (lkrestore) and locks the row found.
int cxFindGE(dsmContext* ctx, cxCursorId* cursorId, int32_t table, int64_t* rowid, dsmKey* low,
             dsmKey* high, int lockRequest);

// One (rowid, number) pair of cxFindFields.
struct cxFieldPair {
  int64_t rowid;
  int32_t number;
};
inline constexpr int CX_MAX_FIELD_PAIRS = 100;
// The entries whose leading components equal `key`'s (a kind-1 or kind-2
// structure): for each, its rowid and the component after the key's read as
// an integer, which must equal `filter` unless it is -1; an entry whose key
// goes on past that number is left out when an entry of the same number
// holding nothing more was already taken. `out` has room for
// CX_MAX_FIELD_PAIRS + 1 pairs; the list ends with a (0, 0) pair. The
// number of pairs, or a find's failure code.
int cxFindFields(dsmContext* ctx, dsmKey* key, cxFieldPair* out, int32_t filter);

// Virtual system tables' indexes (numbered below CX_VIRTUAL_LIMIT).
int cxFindVirtual(dsmContext* ctx, dsmKey* low, dsmKey* high, cxCursorId* cursorId,
                  int32_t table, int64_t* rowid, int option, int mode, int lockRequest);
int cxNextVirtual(dsmContext* ctx, cxCursorId* cursorId, int32_t table, int64_t* rowid,
                  dsmKey* low, dsmKey* high, int option, int mode, int lockRequest);

}  // namespace dak
