// Crash recovery's redo and backout (rlredo.cpp, rlbackout.cpp).
#pragma once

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
// update counter at or above the note's skips it (0); exactly one below
// applies `apply` and sets the block's counter to the note's (1); further
// below is fatal (an inline line, then 873). A note without a block
// (dbkey or area 0) reaches `apply` with none (0, but RL_BKMAKE counts 1).
// Latch 4 held (released around the block lock and `apply`).
int rlredo(dsmContext* ctx, uint8_t* note, rlReader* r, rlDoFn apply);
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

}  // namespace dak
