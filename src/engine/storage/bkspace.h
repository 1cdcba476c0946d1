// Space bookkeeping of data areas: object blocks and their marks, area
// extension, the master-block stamps, object lists, index blocks handed out
// from a prepared list, and the data-area side of extents (making an
// extent file, adding areas and extents to the descriptors, resetting an
// empty area). Formats: objblk_format.h (OBJBLK), objlist_format.h (object
// and cluster lists). Notes are written through rlLogAndDo; their type
// fields are native, at the offsets named below, after the 32-byte header.
//
// The handlers (do and undo of the dispatch table) take the note's block
// held exclusively and change only that block and the area descriptor's
// copies of its fields. Do then undo gives the block back byte for byte
// except where a mark never moves down (RL_BKHWM).
#pragma once

#include <cstdint>

#include "engine/storage/objblk_format.h"
#include "engine/storage/objlist_format.h"

namespace dak {

struct dsmContext;
struct bkAreaDesc;
using QP = uint64_t;

// ---- note codes and layouts ---------------------------------------------------------

inline constexpr uint8_t RL_XTDB = 21;            // 40, v2: 32 new total (i64)
inline constexpr uint8_t RL_BKHWM = 47;           // 40, v2: 32 newhwm (i64)
inline constexpr uint8_t RL_BKAREA_ADD = 48;      // 56, v1 (below)
inline constexpr uint8_t RL_BKEXTENT_CREATE = 49; // 64, v1 (below)
inline constexpr uint8_t RL_BKWRITE_OBJECT_BLOCK = 50;  // 64, v2 (below)
inline constexpr uint8_t RL_BKAREA_DELETE = 54;   // 56, v1, as RL_BKAREA_ADD
inline constexpr uint8_t RL_BKEXTENT_DELETE = 55; // 64, v1: 40 area, 44 extent
inline constexpr uint8_t RL_OLIST_ADD = 72;       // 104, v1, L+P (below)
inline constexpr uint8_t RL_OLIST_DEL = 73;       // as RL_OLIST_ADD
inline constexpr uint8_t RL_CLIST_ADD = 74;
inline constexpr uint8_t RL_CLIST_DEL = 75;
inline constexpr uint8_t RL_BKOBJHWM = 76;        // 48, v2: 32 new, 40 old hwm (i64)
inline constexpr uint8_t RL_BKCHAIN_NEXT = 79;
inline constexpr uint8_t RL_BKCHAIN_PREV = 80;
inline constexpr uint8_t RL_CLUSTER_OWNER = 81;   // 40, v1: 32 old, 36 new trid
inline constexpr uint8_t RL_BKINDEXFORMAT = 86;   // 40, v1: 36 newBlockType (u8)

inline constexpr uint8_t RL_XTDB_LEN = 40, RL_BKHWM_LEN = 40, RL_BKOBJHWM_LEN = 48,
                         RL_BKINDEXFORMAT_LEN = 40;
inline constexpr size_t RLX_NEWTOT = 32, RLH_NEWHWM = 32, RLO_NEWHWM = 32, RLO_OLDHWM = 40,
                        RLI_NEWTYPE = 36;

// RL_OLIST_ADD / RL_OLIST_DEL.
inline constexpr uint8_t RL_OLIST_LEN = 104;
inline constexpr size_t RLL_NEWPREV = 32, RLL_OLDPREV = 40, RLL_NEWNEXT = 48, RLL_OLDNEXT = 56,
                        RLL_TRID = 64, RLL_NEWNUM = 68, RLL_OLDNUM = 72, RLL_ENTRYLEN = 76,
                        RLL_CURENTRY = 78, RLL_ENTRY = 80;
static_assert(RLL_ENTRY + OBJLIST_ENTRY_SIZE == RL_OLIST_LEN);

// RL_CLIST_ADD (no writer here; fixed length 88) and RL_CLIST_DEL (64).
inline constexpr size_t RLCA_NEWNEXT = 32, RLCA_OLDNEXT = 40, RLCA_NEWPREV = 48,
                        RLCA_OLDPREV = 56, RLCA_NEWNUM = 64, RLCA_OLDNUM = 68, RLCA_NEWENTRY = 72,
                        RLCA_OLDENTRY = 80, RLCA_END = 88;
inline constexpr size_t RLCD_NEWPREV = 32, RLCD_OLDPREV = 40, RLCD_OLDNUM = 48, RLCD_NEWNUM = 52,
                        RLCD_X = 56, RLCD_Y = 58, RLCD_Z = 60, RLCD_S = 62, RLCD_END = 64;

// RL_BKAREA_ADD / RL_BKAREA_DELETE (56, flags "L", v1).
inline constexpr uint8_t RL_BKAREA_LEN = 56;
inline constexpr size_t RLAR_AREA = 32, RLAR_BLOCKSIZE = 36, RLAR_KIND = 40, RLAR_RECBITS = 44,
                        RLAR_CLUSTER = 46, RLAR_VERSION = 48;
// RL_BKEXTENT_CREATE (64, flags "L", v1); data: the path with its NUL.
inline constexpr uint8_t RL_BKEXTENT_LEN = 64;
inline constexpr size_t RLEX_SIZE = 32, RLEX_AREA = 40, RLEX_EXTENT = 44, RLEX_KIND = 48,
                        RLEX_MAXSIZE = 52, RLEX_TYPE = 56;
// RL_BKWRITE_OBJECT_BLOCK (64, flags "L"+"P", v2).
inline constexpr uint8_t RL_BKWOB_LEN = 64;
inline constexpr size_t RLW_NEWTOT = 32, RLW_NEWHWM = 40, RLW_OLDTOT = 48, RLW_RESTORE = 62;

// ---- object blocks ------------------------------------------------------------------

// Offset of a block's body: 16 in a Type I area, the block's bkHeaderSize
// in a Type II area (unchecked: the block is one of the area's own).
int32_t bkBodyOffset(const bkAreaDesc* area, const uint8_t* block);
// The same for a block that may be damaged: -1 when the header size is
// below 64 or leaves fewer than `bodyBytes` in a block of `blockSize`.
int32_t bkBodyOffsetChecked(const uint8_t* block, int32_t blockSize, bool type2,
                            int32_t bodyBytes);
// The object-block body of `block` (an area object block or an object's).
OBJBLK* bkObjBlk(const bkAreaDesc* area, uint8_t* block);
// Block 2 of an area as read from its file, which may be damaged: the
// offset of its object-block body, the older layout of the body widened in
// place (`bmObjectDataFixup`), or -1 when it is no object block or its
// header leaves no room for the body.
int32_t bkObjectBlockBodyRead(dsmContext* ctx, uint8_t* block, int32_t blockSize, bool type2);
// The area descriptor's copies of block 2's body: its high-water mark and
// the heads and lengths of its chains. The area load takes them when it
// builds the descriptor; the high-water and chain handlers keep them in
// step from then on.
void bkAreaDescFromObjectBlock(bkAreaDesc* a, const OBJBLK& o);
// The same for every data area that has extents, from block 2 as the pool
// reads it: for an open that builds its descriptors without the area load.
// A block 2 that is no object block, or leaves no room for the body,
// leaves its area's copies as they are (the uses of that block refuse it).
void bkAreaDescsFromPool(dsmContext* ctx);

// Clears the block's data part (everything after its header; an index
// block's data part is the block size less 80 bytes).
void bkClear(dsmContext* ctx, uint8_t* block, int32_t area);

// Grows `area` by one extension step and logs RL_XTDB on its object block
// (`objBuf`, held exclusively by the caller, who keeps it). An area that
// cannot grow is fatal (8897).
void bkExtend(dsmContext* ctx, int32_t area, QP objBuf);
// The lowest high-water mark an area may carry: every format and reset of
// an area leaves its own first blocks (area and object block, in a Type II
// area the rest of its first cluster) at or below it, and a lower mark
// would hand them out.
int64_t bkAreaLowestMark(const bkAreaDesc* a);
// Logs RL_BKHWM on the area object block: its mark rises to `newHwm`.
void bkLogHwm(dsmContext* ctx, QP areaObjBuf, int64_t newHwm);
// Logs RL_BKOBJHWM on an object block: one more cluster, its last block
// `newHwm`.
void bkLogObjHwm(dsmContext* ctx, QP objBuf, int64_t newHwm);
// Logs RL_BKINDEXFORMAT on a new index block of a Type I area.
void bkIndexBlockFormat(dsmContext* ctx, QP buf);

void bkExtendDo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen, const uint8_t* data);
void bkHwmDo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen, const uint8_t* data);
void bkHwmUndo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen, const uint8_t* data);
void bkObjHwmDo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen, const uint8_t* data);
void bkObjHwmUndo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen, const uint8_t* data);
void bkIndexBlockFormatDo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                          const uint8_t* data);
void bkIndexBlockFormatUndo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                            const uint8_t* data);

// Blocks of every data area (the sum of their object blocks' totalBlocks).
int64_t bkGetTotBlks(dsmContext* ctx);

// ---- master-block stamps --------------------------------------------------------------

// Each of these ends the process with 1111 while the connection is being
// resynchronised, and answers the server-connection check's code
// (lkservcon) when that is not 0; nothing changes then.
int bkGetStamp(dsmContext* ctx, uint32_t* stamp);
// mb_timestamp := the clock, or mb_timestamp + 1 when that is not below it
// (stamps rise strictly), logged with a block-replace note; the
// mandatory-field cache, filled under the old stamp, is emptied.
int bkPutStamp(dsmContext* ctx);
int bkTimeStampCurrent(dsmContext* ctx, uint32_t* stamp);
// The next object serial number (mb_objSerialNum + 1, logged), or the
// connection check's code.
int64_t bkObjSerialNum(dsmContext* ctx);
int bkPutMinorV(dsmContext* ctx, int32_t value);
int bkGetMinorV(dsmContext* ctx, int32_t* value);
int bkGetVersNum(dsmContext* ctx, uint16_t* value);
// The stamps' clock in seconds (tests replace it).
extern int64_t (*bkStampClock)();

// ---- index blocks from a prepared list ------------------------------------------------

// The rebuild's list of free-chain dbkeys: `entries` holds the current
// chunk, consumed from `position` downwards; earlier chunks wait in files.
struct bkIdxBlockList {
  int64_t* entries;        // the buffer (entriesPerChunk dbkeys)
  int32_t position;        // next entry to hand out; -1 when the buffer is used up
  int64_t remaining;       // dbkeys left in all
  int32_t entriesPerChunk; // dbkeys a chunk read fills
  int32_t chunkSizeKB;     // bytes of one read / 1024
  int64_t chunksLeft;      // chunks still in the files
};
struct bkIdxListFile {
  int fd;
  int64_t chunkLength;     // bytes of one chunk in this file
  int64_t chunkCount;      // chunks the file holds
  int64_t chunkIndex;      // the chunk read next
};
// A new index block of `area` held exclusively, or 0 (messages 14419,
// 14414 or the position message said why).
QP bkMakeIndexBlock(dsmContext* ctx, int32_t area, bkIdxBlockList* list, bkIdxListFile* files,
                    int32_t* fileIndex);
void bkControlUpdate(bkIdxBlockList* list, bkIdxListFile* files, int32_t* fileIndex);
// Takes b off the head of the area object block's free chain (c the new
// head): 0, 1 when b is not the head (14414), or 2 when c cannot be the
// head (no block of the area, the object block, or 0 while b is not the
// chain's last: 17924, said once per block), nothing written. An object
// block whose header leaves no room for its body is fatal (17293).
int bkObjBlockUpdate(dsmContext* ctx, int32_t area, DBKEY b, DBKEY c);
QP bkIdxMaterialize(dsmContext* ctx, int32_t area, DBKEY b);

// ---- object lists ----------------------------------------------------------------------

// Adds `entry` to the object list of `area` (whose object block is
// `areaObj`): the first free slot, or a slot freed by an ended
// transaction; a full list grows by a block of the area's free chain.
void bkObjListAddEntry(dsmContext* ctx, int32_t area, DBKEY areaObj, const objListEntry* entry);
// Frees the slot of the object whose object block is `objBlock`, marked
// with the caller's transaction; not in the list: fatal 14418.
void bkObjListRemoveEntry(dsmContext* ctx, int32_t area, DBKEY areaObj, DBKEY objBlock);
// The rollback of codes 72, 73 and 81: the inverse operation, logged anew.
void bkLogicalUndo(dsmContext* ctx, uint8_t* note, uint32_t dlen, const uint8_t* data);

// One list block read for a check or a walk: its slots as far as they fit.
struct bkObjListView {
  DBKEY next, prev;
  uint32_t numObjects;
  int32_t slots;        // slots the block holds
  int32_t used;         // slots found in use
};
// Reads a list block image: 0, or -1 when its header size or counts do not
// fit the block (nothing read outside it).
int bkObjListRead(const uint8_t* block, int32_t blockSize, bool type2, bkObjListView* out,
                  const objListEntry** slots);

// A reader of block images by dbkey for a walk over a copy of an area (a
// check, an analysis, a fuzz run): the block's blockSize bytes, or null when
// there is no such block.
using bkBlockReader = const uint8_t* (*)(void* arg, DBKEY dbkey);

// What a walk of an object list found wrong: the first damage it met, in
// the order it meets them (per list block: a return to a block already
// walked, the block limit, the block itself, its back link, its count, then
// its slots in order).
enum bkObjListDamage : int32_t {
  BK_OLIST_SOUND = 0,
  BK_OLIST_NO_BLOCK = 1,        // a link names no block
  BK_OLIST_NOT_LIST = 2,        // a linked block is no list block, or its header or count
                                // does not fit the block
  BK_OLIST_CYCLE = 3,           // a link returns to a block already walked
  BK_OLIST_TOO_LONG = 4,        // the list holds more than the walk's block limit
  BK_OLIST_BACK_LINK = 5,       // prevBlock does not name the block before (0 for the first)
  BK_OLIST_COUNT = 6,           // numObjects differs from the slots in use
  BK_OLIST_NO_OBJECT = 7,       // a slot in use names no block, or no sound object block
  BK_OLIST_OBJECT_MISMATCH = 8, // the object block's own dbkey, owner, serial number,
                                // type or id differs from its slot
};
// Where: `block` is the list block concerned (for BK_OLIST_NO_BLOCK and
// BK_OLIST_CYCLE the dbkey the link names), `before` the list block whose
// link led there (0 for the first), `slot` the slot for the two object
// statuses (else -1); `blocks` counts the list blocks walked soundly.
struct bkObjListFault {
  int32_t status = BK_OLIST_SOUND;
  int32_t slot = -1;
  DBKEY block = 0;
  DBKEY before = 0;
  int64_t blocks = 0;
};
// Walks the object list from its first block `first`, reading each slot's
// object block as well: the objects in use, or -1 at the first damage
// (`fault`, when given, says which and where). Each block after the first
// must link back to the one before it and the first to none; each object
// block must carry the dbkey, serial number, type and id of its slot (in a
// Type II area its header names it as its own owner, with the same type
// and id). The list may hold at most `maxBlocks` blocks. Reads nothing
// outside the images the reader gives, which must stay valid until the
// walk returns; each list block is read once, and again only to tell a
// cycle from another damage.
int64_t bkObjListWalk(bkBlockReader read, void* arg, DBKEY first, int32_t blockSize, bool type2,
                      int64_t maxBlocks, bkObjListFault* fault = nullptr);

void bkObjListAddDo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                    const uint8_t* data);
void bkObjListAddUndo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                      const uint8_t* data);
void bkObjListDeleteDo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                       const uint8_t* data);
void bkObjListDeleteUndo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                         const uint8_t* data);
void bkClusterListAddDo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                        const uint8_t* data);
void bkClusterListAddUndo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                          const uint8_t* data);
void bkClusterListChangeDo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                           const uint8_t* data);
void bkClusterListChangeUndo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                             const uint8_t* data);

// ---- data areas and extents -------------------------------------------------------------

// The blocks of a new data area's first extent, blocks 1 to `count` (count
// at least the cluster's last block, 2 in a Type I area) formatted into
// `image` (count x blockSize bytes; image block i is file block i + 1):
// the area block, the object block, and in Type II the cluster-list,
// block-map, cluster-map and object-list blocks and the free chain.
// `totalBlocks` is what the object block records. 0, or -1 with nothing
// written when `count` is smaller or a Type II cluster is too small for
// the area's own blocks and one free block (fewer than 8 blocks).
[[nodiscard]] int bkFormatAreaBlocks(uint8_t* image, int64_t count, int32_t blockSize,
                                     uint16_t recbits, uint16_t clusterSize, uint16_t version,
                                     int64_t totalBlocks);

// Makes and formats an extent file of `size` blocks (data: the first extent
// of an area gets its area blocks): 0, or -1. The file takes the structure
// file's owner, group and mode, never more than read and write for owner
// and group.
int bkExtentCreateFile(dsmContext* ctx, int64_t size, int32_t area, int32_t extentNumber,
                       uint8_t extentType, const char* path);
// Adds an extent of `size` blocks to the descriptors of `area` and opens it:
// 0, or -1 when its file would not open and the extent was left out.
int bkExtentUpdateShm(dsmContext* ctx, int32_t area, int64_t size, uint8_t extentType,
                      const char* path, int32_t maxSize);
// Raises the area object block's totalBlocks by a new extent's size - 1.
int bkExtentUpdateObj(dsmContext* ctx, int64_t size, int32_t area, int32_t extentNumber,
                      const char* path);
// Resets an area without objects to its first cluster: 0 or -1.
int bkResetAreaHiwater(dsmContext* ctx, int32_t area);
// Reformats block `dbkey` of the area's first cluster (block image `block`)
// for a reset to high-water `hiwater`: 0, or -1 past it.
int bkFormatAreaObjBlk(dsmContext* ctx, int32_t area, DBKEY dbkey, int reserved, uint8_t* block,
                       int64_t hiwater);

void bkAreaAddDo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen, const uint8_t* data);
void bkAreaRemoveDo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                    const uint8_t* data);
void bkExtentCreateDo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                      const uint8_t* data);
void bkExtentRemoveDo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                      const uint8_t* data);
void bkWriteObjectBlockDo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                          const uint8_t* data);
// Physical undo with a block; logical undo (rollback) without one.
void bkWriteObjectBlockUndo(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                            const uint8_t* data);
// Rollback of RL_BKAREA_ADD and RL_BKAREA_DELETE: the opposite note, logged.
void bkAreaAddUndo(dsmContext* ctx, uint8_t* note, uint32_t dlen, const uint8_t* data);
void bkAreaDeleteUndo(dsmContext* ctx, uint8_t* note, uint32_t dlen, const uint8_t* data);

}  // namespace dak
