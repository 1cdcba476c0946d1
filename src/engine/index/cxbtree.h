// The index manager's tree layer: descent from an index's root to the leaf
// that holds or should hold a key, with lock coupling on the buffers; insert
// (a rowid joining an existing entry, uniqueness, delete holders replaced,
// splits up to the root, which keeps its dbkey); remove (or, in a unique
// index, a delete holder left in place of the entry), freeing emptied
// blocks and shrinking the tree; exact reads and steps to the next or
// previous entry; and the index's delete chain of leaves that hold nothing
// but delete holders.
//
// Every change is an entry or split note of the block layer (cxnotes.h),
// made inside the caller's transaction, after cxUpgradeLock has made every
// held block of the path exclusive. Buffer locks: a level's block is locked
// before its parent may be released; ancestors go as soon as the child is
// safe for the operation. A call returns with nothing locked, except cxGet
// and cxNextPrevious, which leave the leaf locked (share) in the operation's
// `buffer` for the caller to release.
#pragma once

#include <cstdint>

#include "engine/index/cxblock.h"

namespace dak {

struct dsmContext;
struct dsmKey;

// ---- results ---------------------------------------------------------------------------

inline constexpr int CX_DUPLICATE = 1;       // key (unique index) or rowid already there
inline constexpr int CX_KEY_MISSING = -1214; // remove: no such key or rowid
inline constexpr int CX_END = -1215;         // step: end of the index or of the bracket
inline constexpr int CX_HOLDER_LIVE = -1216; // insert: a live transaction's delete holder

// Position state of an operation after cxGet / a step.
inline constexpr uint16_t CX_POSITIONED = 128;
inline constexpr uint16_t CX_NOT_POSITIONED = 256;

// ---- operation flags (CX_OP_TAGS, CX_OP_UNIQUE, CX_OP_NOUNDO, CX_OP_TARGET: cxblock.h) ----

inline constexpr uint32_t CX_OP_INSERT = 0x02;       // descends with intent locks
inline constexpr uint32_t CX_OP_DELETE = 0x04;       // descends with intent locks
inline constexpr uint32_t CX_OP_NEXT = 0x08;         // step to the next entry (also 0x20)
inline constexpr uint32_t CX_OP_NEXT2 = 0x20;
inline constexpr uint32_t CX_OP_PREV = 0x10;         // step to the previous entry (also 0x40)
inline constexpr uint32_t CX_OP_PREV2 = 0x40;
inline constexpr uint32_t CX_OP_KEEP = 0x80;         // keep every ancestor locked
inline constexpr uint32_t CX_OP_INFO = 0x100;        // copy the info on a step
inline constexpr uint32_t CX_OP_BRACKET = 0x200;     // the bracket prefix must match on a step
inline constexpr uint32_t CX_OP_HOLDER = 0x1000;     // delete by leaving a delete holder
inline constexpr uint32_t CX_OP_FIRSTPASS = 0x8000;  // first, optimistic pass of an insert
inline constexpr uint32_t CX_OP_OPTIMISTIC = 0x10000;  // set by cxPut for its first pass

// ---- the cursor record -------------------------------------------------------------------

// An index cursor: a position remembered between calls (the leaf and entry
// last returned, the leaf's update counter, the entry's full key). The
// cursor table that hands them out keeps them; the tree reads and writes
// the position fields and the key buffer.
struct cxcursor {
  uint8_t queryArea[32];  // owned by query evaluation
  uint8_t* keyBuffer;     // entry image of the last key: u16 total, u16 key length, u16 info
                          // word (0x40: 64-bit rowid form), the full key, then the tag byte
  void* owner;            // the database context that made it
  void* reserved;
  uint64_t root;          // the index's root
  uint64_t objectBlock;   // the index's object block
  DBKEY savedLeaf;        // leaf of the last entry, 0: no saved position
  int32_t area;           // area of the index
  int32_t table;
  int32_t tableArea;
  int32_t passCount;
  uint32_t savedUpdate;   // the leaf's ih_update when the position was saved
  int16_t user;
  int16_t index;          // index number
  int16_t savedOffset;    // offset of the last entry from the leaf's first entry
  uint16_t flags;         // CX_CURSOR_*
  uint16_t keyBufferSize;
  uint16_t prefixLength;  // key bytes a partial-key find keeps matching
  uint8_t unique;
  uint8_t word;
  uint8_t noTable;
  // The fast path of ascending inserts: the leaf of the previous insert
  // through this cursor when it went to the end of the rightmost leaf (else
  // 0), and the leaf's block update counter after it.
  DBKEY lastInsertLeaf;
  uint32_t lastInsertUpdate;
};

inline constexpr uint16_t CX_CURSOR_ACTIVE = 1;
inline constexpr uint16_t CX_CURSOR_BACK = 2;      // stepped back
inline constexpr uint16_t CX_CURSOR_FORWARD = 4;   // stepped forward, or not found
inline constexpr uint16_t CX_CURSOR_AUX = 8;
inline constexpr uint16_t CX_CURSOR_BOUND = 0x10;  // bound from the index's descriptor
inline constexpr uint16_t CX_CURSOR_NOFIND = 0x20;
inline constexpr uint16_t CX_CURSOR_SCAN = 0x40;

// ---- the operation and the search path ---------------------------------------------------

// One tree call's record.
struct cxIndexOp {
  uint32_t flags;          // CX_OP_*
  uint8_t* key;            // the search key: the full key, rowid part included for leaf work
  uint8_t* info;           // the info: the rowid tag byte, or a child pointer
  uint8_t* outKey;         // output key buffer (steps)
  dsmKey* keyDesc;         // the index: root, object block, index number, area, mode
  cxcursor* cursor;        // or null
  QP buffer;               // out: the leaf left locked for the caller (cxGet, steps)
  DBKEY leaf;              // out: the leaf reached
  uint16_t keyLength;      // bytes of `key`
  uint16_t prefixLength;   // bracket prefix length (CX_OP_BRACKET)
  uint16_t infoSize;
  uint16_t infoBufferSize;
  uint16_t outKeyLength;
  uint16_t outKeySize;
  int16_t result;          // set on a duplicate (1) or a live holder (-1216)
  uint16_t state;          // CX_POSITIONED, CX_NOT_POSITIONED
  uint16_t rowidSize;      // 3, 8, or 0 when the rowid part is left out of the search
  uint16_t target;         // utilisation target in percent (CX_OP_TARGET)
};

inline constexpr int CX_MAX_LEVELS = 16;

// The blocks of one descent, root first.
struct cxSearchPath {
  int32_t area;
  int16_t level;   // the current level, 0 = root
  int16_t locked;  // locked ancestors above the current level
  struct Level {
    DBKEY dbkey;      // the block
    DBKEY neighbour;  // the neighbouring subtree in the step direction, -1 none
    QP buffer;        // its buffer while locked, else 0
    uint32_t update;  // the block's update counter when its neighbour was noted
  } levels[CX_MAX_LEVELS];
};

// ---- the tree ----------------------------------------------------------------------------

// Descends from the root (path->levels[0].dbkey) to the leaf: 0 when the
// leaf holds exactly the key, 1 otherwise; `pos` is the entry position in
// the leaf, which is left locked (path->levels[path->level].buffer), with
// the ancestors the operation needs still locked above it.
int cxSearchTree(dsmContext* ctx, cxIndexOp* op, cxEntryPosition* pos, cxSearchPath* path);
// Inserts op's key with its info: 0 done (also a duplicate key of a unique
// index in mode 2), 1 duplicate key or rowid (op->result 1), -1216 a live
// transaction's delete holder keeps the key (op->result too). A key longer
// than the largest key less 8 is fatal 2669, an info too long 2670, a
// positive `altIndex` fatal ("Can't use altixnum anymore").
int cxPut(dsmContext* ctx, cxIndexOp* op, int altIndex);
// Removes op's key (with CX_OP_TAGS the rowid's tag only, with CX_OP_HOLDER
// leaving a delete holder): 0, or -1214 when it is not there (0 for an
// index in mode 2).
int cxRemove(dsmContext* ctx, cxIndexOp* op);
// Finds exactly op's key: 0 found (the leaf stays locked in op->buffer;
// with a cursor, the position and key are saved in it), 1 not found.
int cxGet(dsmContext* ctx, cxIndexOp* op);
// Steps from the cursor's position to the next (CX_OP_NEXT) or previous
// (CX_OP_PREV) entry: 0 with op->outKey (outKeyLength), the info or its
// size and op->buffer/op->leaf set (the leaf locked), -1215 at the end of
// the index or, with CX_OP_BRACKET, outside the bracket.
int cxNextPrevious(dsmContext* ctx, cxIndexOp* op);
// Re-positions at the cursor's saved entry: its saved leaf when unchanged,
// else a descent with its saved key. 0 positioned on the saved entry, 1 on
// the first entry above its key (or the entries' end). The leaf is left
// locked at path->levels[path->level].
int cxPositionToNext(dsmContext* ctx, cxIndexOp* op, cxEntryPosition* pos, cxSearchPath* path);
// Test builds only: `fn(arg)` runs inside a step's crossing into the
// neighbouring leaf, after every block of the path is let go and before
// the next is locked, where another user may change the tree; null none.
void cxTestSetCrossingSeam(void (*fn)(void*), void* arg);
// Splits the leaf of `pos` and inserts op's entry; the path's blocks from
// the lowest safe ancestor down are held exclusively. Every block it may
// need is taken before anything changes: 0, or -1 with the tree unchanged
// when one could not be had; a failure after a change ends the process
// (17908).
int cxSplit(dsmContext* ctx, cxIndexOp* op, cxEntryPosition* pos, cxSearchPath* path, int tagAdd);
// Frees the leaf of `pos`, which has just lost its last entry, and unlinks
// it from its parent; a parent (not the root) left without entries goes the
// same way, up to the root; a root left with one child takes the child's
// entries. The root is never freed (fatal 2671); a parent entry that does
// not point to the freed block is fatal 2672. 0.
int cxRemoveBlock(dsmContext* ctx, cxIndexOp* op, cxEntryPosition* pos, cxSearchPath* path);
// Whether removing the entry at `pos` empties its block: 1 when it is the
// block's only entry, unless only one tag of several goes. (The leftmost
// leaf keeps its empty first entry, so it never empties.)
int cxCheckDelete(const cxEntryPosition* pos);

// Makes every locked block of the path exclusive, top to bottom.
void cxUpgradeLock(dsmContext* ctx, cxSearchPath* path);
// Releases the locked ancestors of the current level, top first.
void cxReleaseAbove(dsmContext* ctx, cxSearchPath* path);
// Releases the locked blocks below the current level.
void cxReleaseBelow(dsmContext* ctx, cxSearchPath* path);
// Copies the path's dbkeys, root first, into `list` (room for
// CX_MAX_LEVELS); their number.
int cxProcessDownList(const cxSearchPath* path, DBKEY* list);

// Whether the database marks index splits and block removals with save
// points (kinds 4 and 5, the path's dbkeys), for whoever follows the log
// and must know which blocks an index operation holds; off by default.
void cxSetSplitMarking(dsmContext* ctx, bool on);
bool cxSplitMarking(dsmContext* ctx);

// ---- the delete chain ------------------------------------------------------------------

// Takes the first block off the index's delete chain and purges its delete
// holders (cxDelLocks); a block still holding live transactions' holders
// goes back to the end of the chain. *counter drops by one, or becomes 0
// when the chain is empty. 0.
int cxRemoveFromDeleteChain(dsmContext* ctx, int32_t area, const dsmKey* index, int64_t* counter);
// Purges at most as many blocks as the index's delete chain holds, each
// under the transaction-end lock in update mode (not in area 1) and, with
// `ownTransactions`, inside a transaction of its own. 0.
int cxProcessDeleteChain(dsmContext* ctx, int32_t area, const dsmKey* index, int ownTransactions);

// How the inserts of this thread learned that a delete chain was empty:
// from the kept fact (hits) or by reading the object block (reads); with
// verification on, each hit reads the object block as well and counts a
// mismatch when the chain was not empty after all. For tests.
struct cxDeleteChainStats {
  int64_t hits;
  int64_t reads;
  int64_t mismatches;
};
cxDeleteChainStats cxDeleteChainCounts();
void cxDeleteChainVerify(bool on);

}  // namespace dak
