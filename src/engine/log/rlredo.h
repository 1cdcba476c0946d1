// Crash recovery's redo and backout (rlredo.cpp, rlbackout.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/log/rlbiwrite.h"
#include "engine/log/rlnote.h"

namespace dak {

struct dsmContext;

// Results of a redo pass.
inline constexpr int RLREDO_NONE = 0;     // nothing redone
inline constexpr int RLREDO_APPLIED = 1;  // notes applied, or close times went back
inline constexpr int RLREDO_FAILED = 4;

// Applies one note to its block unless the block has seen it: the block's
// update counter at or past the note's (as serial numbers: the counter
// wraps) skips it (0); exactly one below
// applies `apply` and sets the block's counter to the note's (1); further
// below is fatal (an inline line, then 873). A note without a block
// (dbkey or area 0) reaches `apply` with none (0, but RL_BKMAKE counts 1),
// unless its code changes a block (rlNoteNeedsBlock): then 17292.
// Latch 4 held (released around the block lock and `apply`).
int rlredo(dsmContext* ctx, uint8_t* note, rlReader* r, rlDoFn apply);

// The block buffers a redo pass keeps locked from one note to the next
// while the notes name them: most runs of notes change one block, or take
// turns between two (a transaction's new rows in one block, its updates in
// another), and a lookup and release per note cost more than the change
// itself. Only plain exclusive locks are kept (a raw lock leaves the pool's
// hash on release). `key` is the dbkey without its row bits.
struct rlRedoHold {
  struct Slot {
    QP q = 0;
    uint8_t* block = nullptr;
    int32_t area = 0;
    int32_t recbits = 0;  // `area`'s row bits
    int64_t key = 0;
  };
  // held[1] was locked after held[0], and is empty while held[0] is.
  Slot held[2];
  int mru = 0;  // the slot of the latest note's block
  int32_t recArea = 0, recbits = 0;  // the row bits of the area last locked in (0: none yet)
  // Set by the pass when no logical-operation table is rented: nothing in
  // a pass rents or frees one, so its per-note lookup is skipped.
  bool noLot = false;
};
// rlredo that takes the block from `hold` when the note names a held
// block, and leaves the block locked in `hold` afterwards. For a note of
// another block, the held block of the older note is released first when
// two are held; both are released first for a note whose function could
// reach the pool, or whose block takes a raw lock. Between notes only the
// log is read.
int rlredoHeld(dsmContext* ctx, uint8_t* note, rlReader* r, rlDoFn apply, rlRedoHold* hold);
// Releases the held buffers, if any. Latch 4 free.
void rlRedoRelease(dsmContext* ctx, rlRedoHold* hold);
// Reads the log forward from the cluster `start` (5326): the cluster's
// snapshot notes rebuild the transaction table (883 none, 7159 another
// code, 7160 out of order), then every note with "P" is redone with its
// do-function and every note with "U" with its undo-function; RL_PBKOUT
// and RL_PBKEND carry the open physical backout. Ends with 7161 (the
// position of the last note read, bictl::redoBlk/redoOfst, and the count
// applied) and 13547. The pass result: RLREDO_NONE or RLREDO_APPLIED.
// `work`: RLRD_WORK bytes, 8-aligned. Latch 4 held.
int dorollf(dsmContext* ctx, uint64_t start, uint8_t* work);
// The cluster redo starts from: walking from the oldest cluster, the first
// still open, closed within the age limit of the log's time, the newest, or
// one whose close time goes back; the cluster before it when it is not
// recent. The physical-backout state its header carries goes into the
// ring. 1 with *start set, 0 when nothing needs redo. Latch 4 held.
int rlRedoStart(dsmContext* ctx, uint64_t* start);

// Backout of every transaction the log leaves live: the physical backout
// from the log's end (or the open one of a crash inside it), then the
// logical backout. 0 when none was live, 1 otherwise. Latch 4 held.
int rlUndoProcess(dsmContext* ctx, uint64_t block, int32_t offset, uint8_t* work);

// ---- the logical-operation table of a replication source's recovery ----
//
// Private memory of the recovering process (bictl::lot), from the first
// redo pass to the end of the logical backout: one entry per live
// transaction, so that the compensation notes of logical record and index
// operations carry operation numbers and sequences that follow on from the
// transaction's own, and every operation left open gets its end note.

struct rlLotHeader {
  uint32_t capacity;   // entries
  uint32_t live;       // occupied entries
  uint32_t recordOps;  // entries holding a record operation
  uint32_t spare;
};
struct rlLotEntry {
  uint32_t trid;         // 0: a free slot
  uint8_t opNumber;      // the current record operation's id (note byte 32)
  uint8_t opState;       // RLLOT_STARTED, RLLOT_ENDED
  uint8_t seqSet;        // 1 once a sequence was stored
  uint8_t kinds;         // RLLOT_RECORD | RLLOT_INDEX
  int64_t opRowid;       // the logical-operation note's rowid
  int64_t indexSeq;      // the index operation's sequence
  int64_t seq;           // the current logical operation's sequence
  int32_t opArea;        // the logical-operation note's area
  uint16_t indexNumber;  // the current index operation's index
  uint16_t pad;
};
static_assert(sizeof(rlLotHeader) == 16 && sizeof(rlLotEntry) == 40);
static_assert(offsetof(rlLotEntry, opNumber) == 4 && offsetof(rlLotEntry, kinds) == 7 &&
              offsetof(rlLotEntry, opRowid) == 8 && offsetof(rlLotEntry, indexSeq) == 16 &&
              offsetof(rlLotEntry, seq) == 24 && offsetof(rlLotEntry, opArea) == 32 &&
              offsetof(rlLotEntry, indexNumber) == 36);

inline constexpr int RLLOT_RECORD = 0x1, RLLOT_INDEX = 0x2;
inline constexpr uint8_t RLLOT_STARTED = 1, RLLOT_ENDED = 2;

// Rents the zero-filled table for rlGetMaxActiveTxs entries when the
// database is a replication source (mb_replEnabled bit 0x1) and none is
// rented; else nothing.
void rlLOTAlloc(dsmContext* ctx);
void rlLOTFree(dsmContext* ctx);
// The table, null when none is rented; its entries follow the header.
rlLotHeader* rlLOT(dsmContext* ctx);
inline rlLotEntry* rlLOTEntries(rlLotHeader* h) { return reinterpret_cast<rlLotEntry*>(h + 1); }
// True when `trid`'s entry holds any of `kinds`; *slot its index, -1 when
// the transaction has no entry.
bool rlEntryInLOT(dsmContext* ctx, uint32_t trid, int32_t* slot, int kinds);
// With *slot -1 takes the first free entry (a full table is fatal); adds
// `kind` and stores `value` as the operation number (RLLOT_RECORD) or the
// index number (RLLOT_INDEX).
void rlLOTEntryAdd(dsmContext* ctx, uint32_t trid, int64_t value, int32_t* slot, int kind);
// A slot beyond the table is fatal.
void rlLOTEntrySetSeq(dsmContext* ctx, int32_t slot, int64_t seq);
void rlLOTEntryRemove(dsmContext* ctx, int32_t slot);
// Writes an end note for every record operation still started. Latch 4 held.
void rlEndAllLogicalOps(dsmContext* ctx);
// Redo's upkeep of the table from one note.
void rlLOTRedo(dsmContext* ctx, const uint8_t* note, uint32_t dlen, const uint8_t* data);

}  // namespace dak
