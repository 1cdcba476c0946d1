// Block chains of storage objects: the free, record-manager and lock
// chains whose head, tail and length live in an object block (`OBJBLK`),
// linked through the blocks' next pointers. Every change goes through a
// note (formats in bkchain_format.h) handed to rlLogAndDo; the handlers
// below are the only code that changes a chain field. In a Type I area the
// area descriptor carries copies of each chain's head and count, which the
// object-block handlers keep equal to the object block's.
//
// Locks: the object block's buffer guards its chains and is held
// exclusively for every change; chain blocks are taken without waiting
// while it is held, and a wait for one first lets the object block go.
#pragma once

#include <cstdint>

#include "engine/storage/bkchain_format.h"
#include "engine/storage/blkhdr_format.h"
#include "engine/storage/objblk_format.h"

namespace dak {

struct dsmContext;
struct bkAreaDesc;
struct objListEntry;
using QP = uint64_t;

// ---- next pointers and object-block bodies ---------------------------------------

// The next dbkey of a chain block: bkNextf when bk_nextf is negative (Type
// II, a dbkey beyond 31 bits), else bk_nextf.
DBKEY bkGetNextf(const uint8_t* block, bool type2);
// Sets bk_nextf (0x80000000 when `next` needs more than 31 bits) and, in a
// Type II block, bkNextf.
void bkSetNextf(uint8_t* block, DBKEY next, bool type2);
// The descriptor of the note's area; fatal (7113) when there is none.
bkAreaDesc* bkNoteAreaDesc(dsmContext* ctx, const uint8_t* note);
// The descriptor of `area`; fatal (7113) when there is none.
bkAreaDesc* bkAreaDescOf(dsmContext* ctx, int32_t area);
// The descriptor of the area an object-list, cluster-list or object-block
// note names. A note naming an area the database does not have is damaged:
// fatal (17666) with the note's name and the area.
bkAreaDesc* bkNoteAreaOrDamaged(dsmContext* ctx, const uint8_t* note);

// ---- operations ---------------------------------------------------------------------

// Takes the first block off `chain` of the object whose object block is
// `objDbkey`, sets it to `type` and returns its buffer (held exclusively),
// or 0: the lock chain empty or its first block busy, or, for an RMBLK
// request with `seen` not BK_RMCOUNT_NONE, a record-manager chain grown
// beyond seen + clusterSize / 2. An empty free chain is refilled by the
// cluster allocation. `owner` may be null.
QP bkAcRemove1stEntry(dsmContext* ctx, int32_t area, DBKEY objDbkey, uint8_t type, uint8_t chain,
                      int64_t seen, const objListEntry* owner);
// Puts the block of `buf` (held by the caller, on no chain) at the front of
// `chain`; a block already on a chain is fatal (419) before any note.
void bkAcAddEntry(dsmContext* ctx, QP buf, DBKEY objDbkey, uint8_t chain, uint16_t extraFlags);
// Finishes a bkAcAddEntry that a crash cut between its two notes: the
// block of `buf` (held) is marked as on `chain` and names the chain's head
// as its next, but the object block does not name it. Makes it the head
// (the object note alone) and returns true; false, with nothing changed,
// when the block is not in that state.
bool bkAcAddFinish(dsmContext* ctx, QP buf, DBKEY objDbkey, uint8_t chain);
// Puts the block of `buf` (on no chain) at the end of `chain`.
void bkAcAddToEnd(dsmContext* ctx, QP buf, DBKEY objDbkey, uint8_t chain);
// Takes the block off the record-manager chain when it is that chain's
// first block; otherwise changes nothing. False when the block is the first
// but its link is damaged: the chain is left as it is (said once per block,
// 17924), and a caller looking for room must not meet the block again.
bool bkAcRemoveIfFirst(dsmContext* ctx, QP buf, DBKEY objDbkey);
// Whether damage `msg` of block `block` on a chain of object block
// `objectBlock` in `area` is met for the first time in this process (then
// remembered): a caller says such damage once, not once per row.
bool bkSayOnce(dsmContext* ctx, int msg, int32_t area, DBKEY objectBlock, DBKEY block);
// Moves the record-manager chain's first block, which must be the block of
// `buf`, to the chain's end; a chain of one block stays as it is. False
// when damage keeps the block at the head (its link or the chain's tail,
// said once per block: 17924, 17966): nothing moves it, and a caller
// looking for room must not meet it again; true otherwise (moved, the only
// block, or no longer the first).
bool bkAcMoveToEnd(dsmContext* ctx, QP buf, DBKEY objDbkey);
// Tops `chain` up to `wanted` blocks (-1: one cluster) with whole clusters;
// Type II areas only. 0.
int bkAcEnsureFreeBlocks(dsmContext* ctx, int32_t area, DBKEY objDbkey, int64_t wanted,
                         uint8_t chain);
// When an index's high-water block is an index block, adds a cluster to its
// free chain, so that the high-water block is never handed out. 0.
int bkAcIndexHWMFixup(dsmContext* ctx, int32_t area, DBKEY objDbkey);

// ---- note handlers (rldisptab) ---------------------------------------------------------

void bkObjChainFirstAdd(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                        const uint8_t* data);
void bkObjChainFirstRem(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                        const uint8_t* data);
void bkChainNextAdd1(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                     const uint8_t* data);
void bkChainNextAdd2(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                     const uint8_t* data);
void bkChainNextRem(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                    const uint8_t* data);
void bkObjChainTop2EndDo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                         const uint8_t* data);
void bkObjChainTop2EndUndo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                           const uint8_t* data);
void bkChainTop2EndDo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                      const uint8_t* data);
void bkChainTop2EndUndo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                        const uint8_t* data);
void bkObjChainToEndDo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                       const uint8_t* data);
void bkObjChainToEndUndo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                         const uint8_t* data);
void bkChainToEndDo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                    const uint8_t* data);
void bkChainToEndUndo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                      const uint8_t* data);

}  // namespace dak
