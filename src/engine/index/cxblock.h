// The block layer of the index manager: searching one index block, measuring
// and expanding its entries, the tag lists and maps of leaf entries, the
// room check before an insert, getting and allocating index blocks, and the
// checks and dump of a damaged block. The layouts are in idxblk_format.h.
// Entries change only through notes (their writers and handlers sit beside
// this file); nothing here writes a block except the tag operations, which
// work on info bytes the caller hands over.
//
// Locks: every function that reads a block expects the caller to hold its
// buffer (share at least); cxGetIndexBlock, cxGetNewBlock and cxMakeNewBlock
// take a buffer lock and leave it to the caller.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/index/idxblk_format.h"

namespace dak {

struct dsmContext;
struct bkIdxBlockList;
struct bkIdxListFile;
using QP = uint64_t;
using DBKEY = int64_t;

// Operation flags the block layer reads (the tree operation's flags word).
inline constexpr uint32_t CX_OP_TAGS = 0x400;      // leaf entries carry rowids as tags
inline constexpr uint32_t CX_OP_UNIQUE = 0x800;    // unique index, key without unknown value
inline constexpr uint32_t CX_OP_NOUNDO = 0x2000;   // caller holds the TXE lock (holder removal)
inline constexpr uint32_t CX_OP_TARGET = 0x4000;   // honour the utilisation target

// The result of a search inside one block.
struct cxEntryPosition {
  DBKEY dbkey;             // the block's dbkey
  QP buffer;               // its buffer handle (0 for a block outside the pool)
  uint8_t* block;          // the block (its header)
  idxblk* ixblk;           // the index header at the start of the data area
  int32_t dataLength;      // bytes of the data area
  uint8_t* entry;          // the found entry, or the first above the key, or the entries' end
  const uint8_t* key;      // the search key (full key, rowid part included in a leaf)
  uint8_t* prev;           // the entry before `entry`, null when none
  uint8_t* prevprev;       // the one before that, null when none
  int32_t keyLength;       // bytes of the search key
  int32_t matched;         // leading key bytes shared with `prev`: the cs a new entry gets
  int32_t ordinal;         // entries before `entry`
  uint32_t flags;          // the operation flags
  int32_t rowidSize;       // rowid-part size of the key: 3, 8; 0 or -1 not compared
  int32_t target;          // utilisation target in percent (with CX_OP_TARGET)
  int32_t infoSize;        // info size of the entry to insert (cxCheckInsert)
};

// A located index block.
struct cxBlockHandle {
  DBKEY dbkey;
  QP buffer;          // buffer handle, held by the caller
  uint8_t* block;     // the block
  idxblk* ixblk;      // the data area
  int32_t dataLength;
};

// The index description a root check needs (the index's storage object).
struct cxIndexDesc {
  int32_t area;
  int16_t index;
  DBKEY root;       // 0: the index has no root
  DBKEY objDbkey;   // its object block
};

// Results of cxFindEntry.
inline constexpr int CX_FOUND = 0;
inline constexpr int CX_NOTFOUND = 1;

// ---- tags ----------------------------------------------------------------------------------

// Set or clear one tag in a 33-byte map, keeping its count byte (255 + 1 is
// 0, 0 - 1 is 255); 1 when the map changed, 0 when the tag was already so.
int cxAddBit(uint8_t* map, uint8_t tag);
int cxDeleteBit(uint8_t* map, uint8_t tag);
// A 33-tag ascending list turned into a map in place (33 bytes either way).
void cxToMap(uint8_t* info);
// A map of at most 32 tags turned into an ascending list written over it:
// the tag count, or -1 (nothing changed) for a map of more tags. The tags
// are the map's bits, whatever its count byte says.
int cxToList(uint8_t* info);
// Tag search in a leaf entry (within its block): CX_TAG_LOWEST, CX_TAG_HIGHEST,
// CX_TAG_NEXT (next above `tag`), CX_TAG_PREV (next below it) give a tag or
// -1 when there is none; any other mode tests `tag`: 0 present, -1 absent.
inline constexpr int CX_TAG_NEXT = 0x08;
inline constexpr int CX_TAG_PREV = 0x10;
inline constexpr int CX_TAG_LOWEST = 0x20;
inline constexpr int CX_TAG_HIGHEST = 0x40;
int cxFindTag(const uint8_t* entry, int tag, int mode);
// Info-level tag changes, as the leaf handlers make them. `info` has room
// for one byte more than `size`. Adding: the new info size (a 32-tag list
// becomes a 33-byte map), -1 when the tag is there. Removing: the new info
// size (a map left with 32 tags becomes a 32-byte list), -1 when the tag is
// not there.
int cxInfoAddTag(uint8_t* info, int size, uint8_t tag);
int cxInfoRemoveTag(uint8_t* info, int size, uint8_t tag);
// The rowids an info of `size` bytes holds (a map's count byte, 0 = 256).
int cxInfoCount(const uint8_t* info, int size);

// ---- search and entries ----------------------------------------------------------------

// Scans the block of pos (block, ixblk, dataLength, key, keyLength,
// rowidSize, flags set) from its first entry: CX_FOUND when an entry holds
// exactly the key, else CX_NOTFOUND; either way entry, prev, prevprev,
// matched and ordinal are set. In a leaf with rowidSize 3 or 8, a key and an
// entry whose rowid parts have different forms, one of them a delete holder,
// compare the bytes before the rowid parts and then only the last three
// bytes of each rowid part. Reads nothing outside the data area.
int cxFindEntry(cxEntryPosition* pos);
// The same scan resumed at `start` with the state it would have reached
// there: `startPrev` and `startPrevprev` the entries before it,
// `startMatched` the key bytes shared with startPrev, `startOrdinal` the
// entries before start. Every entry before start must be below the key and
// share less than its key proper with it (no holder rule applies to them);
// the search directory (cxsearchdir.h) resumes only at such an entry.
int cxFindEntryFrom(cxEntryPosition* pos, uint8_t* start, uint8_t* startPrev,
                    uint8_t* startPrevprev, int startMatched, int32_t startOrdinal);
// The rowids `entry` holds in a leaf (1 in a non-leaf). With `rebuild`, the
// key buffer (keyRoom bytes, holding `entry`'s full key) gets `next`'s
// suffix at next's cs, so that it holds next's full key; nothing is copied
// when that would pass keyRoom. -1, nothing copied, when `entry` (or with
// `rebuild` `next`) does not lie whole inside the entries of pos's block.
int cxSkipEntry(const cxEntryPosition* pos, const uint8_t* entry, const uint8_t* next,
                uint8_t* key, int keyRoom, int rebuild);
// Rebuilds into key the first `length` bytes of the full key of `entry`,
// applying every suffix from `first` (the block's first entry) on; entries
// lie in [first, end). The full key's length, or -1 when `entry` is not
// reached on the chain of entries or one passes end.
int cxExpandKey(uint8_t* key, const uint8_t* first, const uint8_t* entry, const uint8_t* end,
                int length);
// The child dbkey of a non-leaf entry: 8 bytes when the info size is 8,
// else 4 sign-extended. 0.
int cxDbkeyGet(const uint8_t* entry, DBKEY* dbkey);
// The same from a branch entry that may be damaged: false, *dbkey left as
// it was, when the entry does not lie whole before `end` or its info is not
// a child pointer (4 or 8 bytes).
bool cxChildGet(const uint8_t* entry, const uint8_t* end, DBKEY* dbkey);
// Every child of the branch block data `ixblk` (`dataLength` bytes), in
// entry order, read as cxChildGet reads them: false at the first entry that
// is not a whole child pointer inside the entries (those before it are in
// *out). The entries end at the header's length, or the data's end first.
bool cxBranchChildren(const idxblk* ixblk, int32_t dataLength, std::vector<DBKEY>* out);
// The child pointer inside the branch block data `ixdata` (`dataLength`
// bytes) of the entry whose child is `dbkey`, among the first `maxEntries`
// entries (-1: all), with its size (4 or 8) in *size; null when none. The
// walk stops at the first entry that does not lie whole before the
// entries' end, so the pointer and its bytes always lie inside them: the
// rebuild on rollback writes the child's new dbkey there.
uint8_t* cxFindChildPointer(uint8_t* ixdata, int32_t dataLength, int64_t dbkey, int* size,
                            int maxEntries);
// Copy an entry's key suffix or info, at most `room` bytes; the bytes copied.
int cxGetKey(const uint8_t* entry, uint8_t* out, int room);
int cxGetInfo(const uint8_t* entry, uint8_t* out, int room);
// Bytes by which the suffix of the entry after the insert point shrinks when
// the position's key goes in before it (it then shares more with the new
// key); 0 at the end of the block or for an exact match.
int cxExtraCs(const cxEntryPosition* pos);
// Room the position's entry needs (cxCheckInsert's rule without the purge):
// key/keyLength its full key, rowidSize its rowid-part size (3 or 8 in a
// leaf, 0 in a non-leaf), infoSize its info size. `extraCs` (may be null)
// receives the position's cxExtraCs when the rule counted it, else -1.
int cxRoomNeeded(const cxEntryPosition* pos, int tagAdd, int* extraCs = nullptr);
// 0 when the entry fits (within the utilisation target with CX_OP_TARGET),
// 1 when the block must split. A full leaf of a unique index (CX_OP_TAGS
// and CX_OP_UNIQUE) is first purged of ended transactions' delete holders
// unless `noPurge`, then searched again; *didPurge (may be null) tells.
// `separator`: the entry is a separator in a non-leaf block. `extraCs`
// (may be null) receives cxRoomNeeded's for the position last checked.
int cxCheckInsert(dsmContext* ctx, cxEntryPosition* pos, int tagAdd, int separator,
                  int* didPurge, int noPurge, int* extraCs = nullptr);
// 1 when every entry of the leaf is a delete holder, 0 when any is live or
// has an empty key.
int cxCheckLocks(const idxblk* ixblk, int32_t dataLength);

// ---- the leaf walk ---------------------------------------------------------------------

// Room of the key buffer the leaf walk rebuilds full keys into: the largest
// key the key layer builds with room to spare for a rowid part and tag. A
// longer full key is damage.
inline constexpr int CX_LEAF_KEY_ROOM = 4095 + 32;
// One entry the leaf walk reached whole: its full key (fullLength bytes of
// `key`) and the rowid-part size its info's 64-bit bit names. True stops
// the walk.
using cxLeafVisit = bool (*)(void* arg, uint8_t* entry, const cxEntryFields& f, const uint8_t* key,
                             int fullLength, int rowidSize);
// Walks the entries of the leaf data `ixblk` (`dataLength` bytes) in order,
// rebuilding each full key into `key` (CX_LEAF_KEY_ROOM bytes) and handing
// each entry to `visit` (may be null). -1 when it reached the entries' end
// or `visit` stopped it; else where it could not go on, counted from the
// entries' start: an entry that passes the entries' end, whose prefix the
// key before cannot give or whose full key passes the room, one with
// rowids whose key is shorter than its rowid part, or an entries' length
// the data cannot hold (0 below the data's header). Reads nothing outside
// the data and the entries' length.
int cxLeafWalk(idxblk* ixblk, int32_t dataLength, uint8_t* key, cxLeafVisit visit, void* arg);
// The same walk with nothing handed over: -1 when the leaf reads whole.
int cxLeafWhole(const idxblk* ixblk, int32_t dataLength);
// Whether the entries of any block read whole: the entries' length inside
// the data, every entry inside it, none sharing more bytes than the key
// before it holds. What a split needs before it rebuilds and moves them.
bool cxEntriesWhole(const idxblk* ixblk, int32_t dataLength);

// ---- blocks ------------------------------------------------------------------------------

// Locates the block in the buffer pool with `lockMode` (BM_EXCL, BM_SHARE,
// ...) and fills the handle. 0.
int cxGetIndexBlock(dsmContext* ctx, cxBlockHandle* h, int32_t area, DBKEY dbkey, int lockMode);
// Takes the first block of the index's free chain (object block objDbkey),
// as an index block held exclusively: 0, or -1 when none could be had.
int cxGetNewBlock(dsmContext* ctx, int32_t area, DBKEY objDbkey, cxBlockHandle* h);
// Test builds only: while `fn` is set, each cxGetNewBlock asks `fn(arg)`
// first and answers -1, taking nothing, when it answers non-zero.
void cxTestSetNewBlockSeam(int (*fn)(void*), void* arg);
// The same through the index build's allocator.
int cxMakeNewBlock(dsmContext* ctx, int32_t area, bkIdxBlockList* list, bkIdxListFile* files,
                   int32_t* fileIndex, cxBlockHandle* h);
// Checks that the index's root names an index block (4227) of this index
// (2828) marked as root (2829): 1 on a failure, -1 when the index has no
// root, else 0. Without a descriptor: 1 after message 17290.
int cxCheckRoot(dsmContext* ctx, int index, const cxIndexDesc* desc);

// ---- checks and dump -------------------------------------------------------------------

// Block checks: the number of errors, each reported with its message.
// `root` is the index's root dbkey (-1: not known, rule 1 is skipped);
// `maxKey` the maximum key size; `unique` enables the duplicate-holder rule.
struct cxCheckArgs {
  DBKEY dbkey;     // the block's dbkey
  DBKEY root;      // the index's root, -1 when not known
  int32_t maxKey;  // maximum key size
  bool unique;     // unique index
};
int cxCheckBlock(dsmContext* ctx, const uint8_t* block, const idxblk* ixblk, int32_t dataLength,
                 const cxCheckArgs* args);
// The same rules without the duplicate-holder report; stops at the first
// error unless `goOn`.
int cxBlockValid(dsmContext* ctx, const idxblk* ixblk, int32_t dataLength, const cxCheckArgs* args,
                 int goOn);
// After a handler changed the block of a note: when cxBlockValid finds an
// error, message 14031 and the dump, closed by 14036 (fatal). 0 when sound.
int cxDoValidateBlock(dsmContext* ctx, const uint8_t* note, const uint8_t* block, int32_t blockSize,
                      const idxblk* ixblk, int32_t dataLength, uint32_t dlen,
                      const uint8_t* data);
// The dump of a damaged block: 14032 with the saved image (when
// pGBlockBuffer holds one), 14033 the block, 14034 the note's display and
// fixed part, 14035 the note data, the logs flushed when after-imaging is
// on, then `closing` as a fatal message.
[[noreturn]] void cxdoBlockDump(dsmContext* ctx, const uint8_t* block, int32_t blockSize,
                                const uint8_t* note, uint32_t dlen, const uint8_t* data,
                                int closing);
// The process's copy of a block before a validated change (the handlers
// fill it); null when validation keeps none.
extern uint8_t* pGBlockBuffer;
extern int32_t pGBlockBufferSize;

// The delete holders of ended transactions removed from a leaf (purge mode
// 1: 1 when anything was removed, else 0).
int cxDelLocks(dsmContext* ctx, QP buffer, int purgeMode, uint8_t* entry);

}  // namespace dak
