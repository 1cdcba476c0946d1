// The index notes' handlers (rldisptab), their logical undo for rollback,
// their verification, and the writers of the block-level notes. Bodies in
// cxnote_format.h; what each handler does is in this folder's README.
//
// Handlers run while the caller holds the block exclusively and take no
// lock of their own. A note that would move bytes past the block's data
// area ends the process after its message and a block dump (14039), with
// nothing written past the block.
#pragma once

#include <cstdint>

#include "engine/index/cxblock.h"

namespace dak {

struct dsmContext;

// Do and physical undo (context, note, block, data length, data).
void cxDoMasterInit(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                    const uint8_t* data);
void cxClearBlock(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                  const uint8_t* data);
void cxUndoClearBlock(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                      const uint8_t* data);
void cxDoInsert(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                const uint8_t* data);
void cxDoDelete(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                const uint8_t* data);
void cxDoStartSplit(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                    const uint8_t* data);
void cxUndoStartSplit(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                      const uint8_t* data);
void cxDoEndSplit(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                  const uint8_t* data);
void cxDoCompactLeft(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                     const uint8_t* data);
void cxUndoCompactLeft(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                       const uint8_t* data);
void cxDoCompactRight(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                      const uint8_t* data);
void cxUndoCompactRight(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                        const uint8_t* data);

// Verification of an index note after the common header checks: each bad
// field reported (14213 16-bit, 14216 64-bit) and counted in *errors; a
// code that is no index code 14217.
void cxNoteVerify(dsmContext* ctx, const uint8_t* note, const void* ignored, uint32_t dlen,
                  const uint8_t* data, int* errors);

// Logical undo (rollback) of codes 2, 14-17, 33, 34 and 60, and of 56 and
// 57; registered with rlUndoRegister where the handlers are linked in.
void cxUndo(dsmContext* ctx, uint8_t* note, uint32_t dlen, const uint8_t* data);
void cxUndoBlockCopy(dsmContext* ctx, uint8_t* note, uint32_t dlen, const uint8_t* data);

// Binary search in an ascending byte list of `count`: the index of `byte`
// when present, else where it would be inserted.
int cxCharBinSearch(uint8_t byte, const uint8_t* list, int count);

// Logs RL_IXDBLK (flags `flags`) for the index block of `h`, whose do
// clears it, and returns the block to its area's free chain. A block on
// the lock chain (a leaf of live delete holders) is taken off it first,
// and *h then describes the block held again; -1, nothing freed, when it
// could not be taken off. 0.
int cxDeleteBlock(dsmContext* ctx, cxBlockHandle* h, uint16_t flags, DBKEY root, DBKEY objDbkey);
// cxDeleteBlock for a caller that goes on as if the block were freed (a
// kill, a removal that unlinks it next, an undo): a block the lock chain
// does not give up stops the process (fatal 17841, the block released)
// instead of staying behind, named by nothing.
void cxDeleteBlockOrStop(dsmContext* ctx, cxBlockHandle* h, uint16_t flags, DBKEY root,
                         DBKEY objDbkey);

// Before a kill frees the blocks of index `index`, takes its leaves but
// the root off the lock chain of `objDbkey` in one turn of the chain, the
// other indexes' blocks keeping their order; the caller holds the TXE lock.
// Freed one by one in tree order, each leaf would turn the chain round to
// itself (cxDeleteBlock), the square of the chain's length when the chain
// runs against the tree. Blocks it could not take stay for cxDeleteBlock.
void cxLockChainRelease(dsmContext* ctx, int32_t area, DBKEY objDbkey, int32_t index, DBKEY root);

// The block layer's writers. The position's key buffer holds the full key
// (keyLength bytes, the rowid part last in a leaf) followed by its info
// (infoSize bytes: the rowid tag in a leaf, the child dbkey above);
// `index` gives the root and the object block, `attr` the unique (1) and
// word-index (2) bits. cxInsertEntry logs RL_CXINS placing the entry at the
// position, or with `tagAdd` only its tag into the found entry; `extraCs`,
// unless -1, is the position's cxExtraCs, which the caller has from the
// room check of the same position over the same bytes; 0, or -1 with
// nothing logged when the block's entries' length is not one its data can
// hold, or the position lies outside the entries (a tag's, at their end).
// cxRemoveEntry logs RL_CXREM taking the found entry out, or only the
// tag after the search key when the entry holds more than one. 0, or -1
// when the found entry does not lie inside the block's entries.
int cxInsertEntry(dsmContext* ctx, cxEntryPosition* pos, int tagAdd, const cxIndexDesc* index,
                  uint8_t attr, int extraCs = -1);
int cxRemoveEntry(dsmContext* ctx, cxEntryPosition* pos, const cxIndexDesc* index, uint8_t attr);
// Splits the block of `split` before its entry into `newBlock`, a block the
// caller has taken for the index (cxGetNewBlock) and holds: logs RL_CXSP1
// on the old block (which keeps `keysStaying` keys) and the same note as
// RL_CXSP2 on the new one. 0, or -1 with nothing logged when `newBlock`
// holds no buffer, the block's entries' length is not one its data can
// hold, or the entry does not start inside the entries or is not sound;
// the new block stays the
// caller's either way (a split that cannot be made gives it back).
int cxDoSplit(dsmContext* ctx, cxEntryPosition* split, const cxIndexDesc* index,
              cxBlockHandle* newBlock, int keysStaying);
// Gives the block of `h` back to its area's free chain (cxDeleteBlock with
// note flags 2 and no root): its answer.
int cxFreeBlock(dsmContext* ctx, cxBlockHandle* h, DBKEY objDbkey);

}  // namespace dak
