// The tree operations the index notes' rollback calls: a key added to or
// removed from an index without a record lock, and the undo of an index
// deletion.
#pragma once

#include <cstdint>

namespace dak {

struct dsmContext;
struct dsmKey;
struct omdesc;
struct cxBlockHandle;
struct idxblk;
struct bkIdxBlockList;
struct bkIdxListFile;

// Adds `key` (without its rowid part) with `rowid`: 0, 1 when the entry is
// there, -1216 when a live delete holder keeps the key.
int cxAddNL(dsmContext* ctx, dsmKey* key, int64_t rowid, const char* name, int altIndex);
// Removes `key` with `rowid`: 0, or -1214 when there is no such entry.
int cxDeleteNL(dsmContext* ctx, dsmKey* key, int64_t rowid, int holderAllowed, const char* name);
// Logical undo of RL_IXKIL and RL_IXDBLK: rebuilds the deleted index.
int cxUnKill(dsmContext* ctx, uint8_t* note, uint32_t dlen, const uint8_t* data);

// ---- index creation, deletion and kill (cxcreate*.cpp) ------------------------------

// Creates the root of index `index` (-1: the next free index number) in
// `area` under the object block `objDbkey`; *root gets its dbkey. With
// `takeTxe` the TXE lock is held in update mode around the work. Returns
// the index number: a number below -16384 (a virtual-table index) comes
// back with nothing created; -1 when no root block could be had, or the
// object cache's error choosing a number. Fatal 1062 while the database
// is resynchronising or its lock manager is gone, 14675 when no index
// number is left.
int cxCreateIndex(dsmContext* ctx, int32_t index, int32_t area, int64_t objDbkey, int64_t* root,
                  int takeTxe);
// Takes a new block from the object's free chain and makes it the root of
// `index` by a logged RL_IXMSTR: its dbkey, or 0 when no block could be had.
int64_t cxCreateMaster(dsmContext* ctx, int32_t area, int64_t objDbkey, int64_t ixdbk,
                       int32_t index, int ixbottom);
// The same with the block from the index build's own allocation.
int64_t cxRootCreate(dsmContext* ctx, int32_t area, bkIdxBlockList* list, bkIdxListFile* files,
                     int32_t* fileIndex, int32_t index);
// Logs RL_IXFILC so that rollback deletes the new index. 0.
int cxLogIndexCreate(dsmContext* ctx, int32_t area, int64_t objDbkey, int32_t index);
// Formats an empty root leaf of `index` into buffer (length bytes, at least
// the header and the empty first entry). The index number.
int cxFormatMaster(int32_t index, uint8_t* buffer, int32_t length);

// The answer of an index delete that was refused: nothing of the index
// was changed, so its caller must keep the index's row as well. The object
// API's delete failure, which it passes on.
inline constexpr int CX_INDEX_DELETE_REFUSED = -20002;
// CX_INDEX_DELETE_REFUSED, after message 17820, when no index delete may
// run now (the database is resynchronising or its lock manager is gone);
// else 0. A caller that removes something of the index before the delete
// asks this first.
int cxIndexDeleteRefused(dsmContext* ctx, int32_t area, int32_t index);
// Deletes the tree of `index` (every block freed so that rollback rebuilds
// it) and logs RL_IXKIL; with `killRows`, every row its leaves name is
// deleted from the table of `table` first. 0, or CX_INDEX_DELETE_REFUSED
// with nothing of the tree freed (cxIndexDeleteRefused; a root that is not
// the index's, message 17845, or the index's but not a root, 17889). A
// block below the root that is not the index's stops the process (17844)
// before its parent is freed.
int cxIndexDelete(dsmContext* ctx, int32_t area, int64_t objDbkey, int64_t root, int32_t index,
                  int killRows, const omdesc* table);
// Index activation's: frees the tree's blocks but keeps the index object
// and its root, emptied (no RL_IXKIL): 0, CX_INDEX_DELETE_REFUSED with
// nothing freed (as cxIndexDelete, or 17865 for a caller other than index
// activation on an index in mode 1), or the object cache's error after
// message 17388.
int cxIndexBlocksDelete(dsmContext* ctx, int32_t area, int64_t objDbkey, int64_t root,
                        int32_t index);
// Test builds only: while `fn` is set, cxIndexDelete and
// cxIndexBlocksDelete run `fn(arg)` after the delete chain's purge and
// before they take the TXE lock, where another user could change the tree.
void cxTestSetKillSeam(void (*fn)(void*), void* arg);
// Frees block `dbkey` and everything below it, children first. A block that
// is not an index block stamped with `index` (a system index's number is
// no exception), or is reached by a dbkey that is not its own (row bits
// set), is neither freed nor entered: `root` itself answers
// CX_INDEX_DELETE_REFUSED after message 17845, nothing freed; any block
// below stops the process (17844) before its parent goes, so that the
// blocks freed before stay named for the backout to put back; so does a
// block more than CX_MAX_LEVELS levels below `dbkey` (17846: a branch
// names a block above it). `desc`: the
// table of killed rows, or the index's own descriptor (its mode) for index
// activation. 0 once all is freed.
int cxKillKids(dsmContext* ctx, int32_t area, int64_t objDbkey, int64_t dbkey, int32_t index,
               int killRows, int64_t root, const omdesc* desc);
// Empties the root of `h` in place: an RL_IXDBLK (physical only) clears it,
// an RL_IXMSTR makes it an empty leaf root of the same index. 0.
int cxRootBlockClear(dsmContext* ctx, int64_t root, cxBlockHandle* h);
// Deletes every row that the leaf of `h` names (delete holders and negative
// rowids aside) from the table of `table`; a failure is fatal (2678). The
// rows deleted.
int cxKillRecords(dsmContext* ctx, const cxBlockHandle* h, const omdesc* table);
// The position of the child pointer of the branch entry whose child is
// `dbkey` (4 or 8 bytes into *size), among the entries that lie whole in
// the block data `ixdata` of `dataLength` bytes, whatever its header says.
// Fatal 638 for a leaf, 641 when no such entry points there.
uint8_t* cxFindDbKey(dsmContext* ctx, uint8_t* ixdata, int32_t dataLength, int64_t dbkey, int* size);
// The child of the n-th entry (from 1) of a branch block's data
// (`dataLength` bytes), or 0 (none, or a damaged entry before it).
int64_t getNthDBkey(const idxblk* ixblk, int32_t dataLength, int n);
// Rewrites fields of the object's `_StorageObject` row: a nonzero `area`
// the area, mask 1 the associate, 2 the associate type, 0x10 the root. 0,
// -20028 outside a transaction, -20000 for a row above 1024 bytes, -1 when
// a field cannot be put, or the error of the row's lookup or update.
int cxIndexAnchorUpdate(dsmContext* ctx, int32_t area, int32_t number, uint32_t type,
                        int32_t associate, uint32_t associateType, int64_t root,
                        uint32_t fieldMask, int lockFlag);

// ---- the rebuild of a deleted index on rollback (cxcreateunkill.cpp) ------------------

// One level of a tree being rebuilt: the restored block, the block its
// image came from, and its children still to restore.
struct cxTreeLevel {
  int64_t newDbkey;
  int64_t oldDbkey;
  uint16_t remaining;
};
inline constexpr int CX_TREE_LEVELS = 20;
// One index being rebuilt by rollback, from its RL_IXKIL (or its first
// restored block) until its root is restored and anchored.
struct cxTreeState {
  uint8_t active;
  uint8_t txeTaken;       // this rebuild holds the TXE lock in update
  uint8_t txeBefore;      // the mode its user held before, given back at the end
  uint8_t fromRoot;       // level 0 is the index's root (else one block put back)
  uint16_t levels;        // levels on the stack
  cxTreeLevel* top;       // the top level, null when none
  cxTreeLevel level[CX_TREE_LEVELS];
  uint8_t killNote[64];   // the RL_IXKIL note
  int16_t index;
  cxTreeState* next;
};
// The process's states, guarded by the private latch extTreeListLatch.
extern cxTreeState* treeListHead;
extern int32_t extTreeListLatch;
cxTreeState* findTreeState(cxTreeState* list, int index);
void addTreeState(dsmContext* ctx, cxTreeState* state);
void deleteTreeState(dsmContext* ctx, cxTreeState* state);
// Restores the block of an RL_IXDBLK note into the living index whose root
// the note names (no state was rebuilding it): `state` is the new state.
// 0.
int insertFirstBlockToIndex(dsmContext* ctx, uint8_t* note, uint32_t dlen, const uint8_t* image,
                            cxTreeState* state);
// Looks under the held branch `h` (from its last entry back, through its
// branch children) for the entry that names the note's old block and
// puts the image back there in a new block: 1 when placed, else 0.
int insertBlock(dsmContext* ctx, cxTreeState* state, cxBlockHandle* h, uint8_t* note,
                uint32_t dlen, const uint8_t* image);

// One compaction pass over the tree of the cursor's index towards
// `target` percent (mode 1 compacts, 2 reports); the blocks and bytes
// gained into *blocks and *bytes.
int cxCompactIndex(dsmContext* ctx, int cursorId, int target, int64_t* blocks, int64_t* bytes,
                   int mode);

}  // namespace dak
