// The index manager's entry API for the record layer, the key API and the
// utilities: one key of one row added or deleted under the row's record
// lock, the same without the lock for callers that hold it already (undo,
// index build, repair), the preparation of a key descriptor into a tree
// operation, whether an index holds entries, and the index description a
// key descriptor takes from the storage-object cache.
//
// A key descriptor (`dsmKey`) comes in holding the key string of kinds 1
// and 2 (10-byte header, key proper from offset 6, keyLength its bytes).
// The operations turn it into an entry image for the tree and give it back
// as it came, so one descriptor serves several rows.
#pragma once

#include <cstdint>

#include "engine/index/cxtree.h"

namespace dak {

struct cxIndexOp;
struct omdesc;

// The row a key belongs to.
struct cxRecRef {
  int32_t table;
  int64_t rowid;
};

// Record-lock modes of the entry operations.
inline constexpr int CX_LOCK_EXCL = 16;
inline constexpr int CX_LOCK_SHARE = 4;

// Results besides the tree's (cxbtree.h).
inline constexpr int CX_SHUTTING_DOWN = -1218;

// Adds the key of `row`: 0 done (also when index maintenance is off), 1
// duplicate, -1216 a live delete holder keeps the key (single user: no one
// can end that transaction, so nobody waits), -1218 the database is shutting
// down, or the record lock's failure code. Takes the row's record lock.
int cxAddEntry(dsmContext* ctx, dsmKey* key, const cxRecRef* row, const char* name, int altIndex);
// Deletes the key of `row` under its record lock; a unique index keeps a
// delete holder unless the database forbids them. 0, -1214 when there is no
// such entry, -1218, or the record lock's code.
int cxDeleteEntry(dsmContext* ctx, dsmKey* key, const cxRecRef* row, int spare, const char* name);
// Whether cxAddEntry (`add`) or cxDeleteEntry would end the process for a
// want of a transaction (fatal 421 / 422): the user has none and is not one
// of the kinds, or in the index fix, that may change entries without it.
bool cxEntryNeedsTransaction(const dsmContext* ctx, bool add);

// Fills `op` for the key of `rowid`: the descriptor's key buffer becomes an
// entry image (u16 total, u16 key length with the rowid part, u16 info size
// 1 with 0x40 for the 64-bit form; the key proper, the rowid part, the tag)
// and op's key, key length, rowid-part size (3 or 8), info (the tag) and
// info size 1 point into it. 1 when the key has an unknown component, else
// 0. cxKeyRestore gives the descriptor back its key string.
int cxKeyPrepare(dsmContext* ctx, dsmKey* key, cxIndexOp* op, int64_t rowid);
void cxKeyRestore(dsmKey* key);

// 1 when the index's root holds more than one rowid (the empty first
// entry counts one), after purging ended transactions' delete holders from
// a root leaf; 0 otherwise, or when the index has no descriptor.
int cxCountEntries(dsmContext* ctx, int index);
// 1 when the index holds any entry that is not a delete holder, else 0
// (also without a descriptor).
int cxCheckEntries(dsmContext* ctx, int index);

// A key descriptor's root, object block, area, mode, unique (attribute bit
// 1) and word-index (bit 2) from the index's storage-object descriptor,
// fetched from the object cache unless `given`: 0 or the fetch's code.
int cxGetIndexInfo(dsmContext* ctx, dsmKey* key, const omdesc* given);

}  // namespace dak
