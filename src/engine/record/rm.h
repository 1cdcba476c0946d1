// The record manager: rows stored in row blocks (layout in
// rmblock_format.h), addressed by rowid = block dbkey + directory slot.
// Blocks (rmblock.cpp): the row control, locating a row, finding a block
// with room, the upkeep of the row-block chain and structural validation.
// Rows (rmrec.cpp): create, fetch, update, delete and scan, each change a
// note handed to rlLogAndDo. Notes (rmnote.cpp): the do and undo handlers
// the dispatch table calls, their verification and the logical undo that
// rollback calls.
//
// Codes are the engine's integers: 0 or a rowid for success, -1 no such
// row, the others named below.
#pragma once

#include <cstdint>

#include "engine/record/om.h"
#include "engine/storage/blkhdr_format.h"

namespace dak {

struct dsmContext;
using QP = uint64_t;

// ---- note codes and their type fields (native unless marked BE) ------------------

inline constexpr uint8_t RL_RMCR = 18;
inline constexpr uint8_t RL_RMDEL = 19;
inline constexpr uint8_t RL_RMNXTF = 23;
inline constexpr uint8_t RL_RMCHG = 28;
inline constexpr uint8_t RL_LOGOP_START = 70;
inline constexpr uint8_t RL_LOGOP_END = 71;

// RL_RMCR / RL_RMDEL (72, version 2); data: the fragment's bytes.
inline constexpr uint8_t RL_RMCR_LEN = 72;
inline constexpr size_t RMN_FLAGS = 36, RMN_RECNUM = 38, RMN_RECSZ = 40, RMN_LOGOP = 42,
                        RMN_OBJNUM = 44, RMN_OBJ = 56, RMN_NEXT = 64;
// RL_RMCHG (56, version 2); data: the difference record.
inline constexpr uint8_t RL_RMCHG_LEN = 56;
inline constexpr size_t RMC_FLAGS = 36, RMC_RECNUM = 38, RMC_LOGOP = 39, RMC_RECSZ = 40,
                        RMC_NEWSZ = 42, RMC_OBJNUM = 44, RMC_OBJ = 48;
// RL_RMNXTF (56, version 2), no data.
inline constexpr uint8_t RL_RMNXTF_LEN = 56;
inline constexpr size_t RMX_NEXT = 32, RMX_PREV = 40, RMX_RECNUM = 48, RMX_LOGOP = 49;
// RL_LOGOP_START / RL_LOGOP_END (56, version 1), no block, no data.
inline constexpr uint8_t RL_LOGOP_LEN = 56;
inline constexpr size_t RMM_ID = 32, RMM_TYPE = 33, RMM_AREA = 36, RMM_ROWID = 40, RMM_SEQ = 48;
static_assert(RMN_NEXT + 8 == RL_RMCR_LEN && RMC_OBJ + 8 == RL_RMCHG_LEN &&
              RMX_LOGOP < RL_RMNXTF_LEN && RMM_SEQ + 8 == RL_LOGOP_LEN);

inline constexpr uint16_t RM_NOTE_LOGICAL = 3;   // header flags: undone logically
inline constexpr uint16_t RM_NOTE_PHYSICAL = 2;  // header flags: undone physically only

inline constexpr int32_t RM_MAX_ROW = 32000;
inline constexpr int32_t RM_DIFF_HEAD = 10;  // entry count + one entry's four lengths

// Codes.
inline constexpr int RM_NOROW = -1;
inline constexpr int RM_SPLIT = -3;
inline constexpr int RM_ENDSCAN = -1215;
inline constexpr int RM_TOOLONG = -1223;
inline constexpr int RM_BUFSHORT = -20000;
inline constexpr int RM_NOTRANS = -20028;
inline constexpr int RM_BADLEN = -20098;
inline constexpr int RM_LOBNOGROW = -21005;

inline constexpr int RM_POOL_PRIMARY = 256;
inline constexpr int RM_POOL_ALTERNATE = 512;
inline constexpr int RM_FETCH_CONT = 0x2000;  // fetch flags: a continuation fragment

// The row control: one directory entry of a located block.
struct rmctl {
  omdesc obj{};             // the storage object (objectBlock 0: the area's block 2)
  QP buf = 0;               // the block's buffer while held
  uint8_t* block = nullptr;
  uint8_t* body = nullptr;
  uint8_t* data = nullptr;  // the row's data bytes
  int32_t bodySize = 0;
  int32_t holdTrid = 0;     // a placeholder's transaction, else 0
  DBKEY nextRowid = 0;      // next fragment, 0 none
  int32_t slot = 0;
  int32_t offset = 0;       // row offset from the block start
  int16_t length = 0;       // data length
  int32_t space = 0;        // bytes the row takes in the block
  uint16_t flags = 0;       // the entry without its offset
  uint16_t cont = 0;        // the CONT bit alone
  int32_t pool = RM_POOL_PRIMARY;
};

// What rmBlockValid found wrong.
struct rmBlockError {
  int msgNumber = 0;
  DBKEY dbkey = 0;
  int64_t value = 0;
  int64_t room = 0;
};

// ---- settings -----------------------------------------------------------------------

// FORCE_32_BIT_CONT: next pointers always 4 bytes.
extern bool rmForce32BitCont;

// ---- blocks (rmblock.cpp) -------------------------------------------------------------

// The row limit of an area with `recbits` record bits: 2^R, 255 above 7.
inline int32_t rmRowLimit(int recbits) { return recbits > 7 ? 255 : int32_t{1} << recbits; }
// The database's default create and toss limits for a block size.
uint16_t rmDefaultCreateLimit(int32_t blockSize);
uint16_t rmDefaultTossLimit(int32_t blockSize);
// Completes a descriptor: object block, limits and pool selection.
void rmObjectDefaults(dsmContext* ctx, omdesc* obj);
// The pool request bit (RM_POOL_PRIMARY / RM_POOL_ALTERNATE) of an object.
int rmPoolOf(dsmContext* ctx, const omdesc& obj);

// The area's high-water block (from its object block when the descriptor
// lags behind).
int64_t rmHighWater(dsmContext* ctx, int32_t area);
// The slot for a new row.
int rmFetchDir(dsmContext* ctx, const uint8_t* body, int32_t area);
// Data bytes of a row of `length` that fit the block at `slot`.
int32_t rmFitCheck(dsmContext* ctx, const uint8_t* body, int32_t length, int32_t slot,
                   int32_t area);
// Fills the row part of `rc` from the directory entry of `slot`.
void rmRCtl(dsmContext* ctx, uint8_t* block, uint8_t* body, int32_t bodySize, int32_t slot,
            rmctl* rc);
// Where the row of the non-empty directory entry `slot` lies: 0 when
// wholly inside its block above the directory (its pointer, length, data
// and the slack of a short row), else the block-check message naming what
// is wrong (14058 offset past the block, 14062 over the header or the
// directory, 14059 length past the block's end), reported for `area` by
// rmReportRowPlace.
struct rmRowPlace {
  int msg = 0;
  int64_t value = 0;
  int64_t room = 0;
};
rmRowPlace rmCheckRowPlace(const uint8_t* block, const uint8_t* body, int32_t bodySize, int32_t slot);
void rmReportRowPlace(dsmContext* ctx, int32_t area, const uint8_t* block, int32_t slot, const rmRowPlace& p);

// Locates `rowid` of rc->obj's area in `mode` (1 exclusive, 2 share): 0 with
// rc filled and rc->buf held, or -1 with nothing held (outside the area,
// not a row block, another object's block, an empty or missing slot, a
// row not inside its block: reported).
int rmLocate(dsmContext* ctx, DBKEY rowid, rmctl* rc, int mode);
// A row block of rc->obj with room for `needed` bytes, held exclusively.
QP rmFindSpace(dsmContext* ctx, rmctl* rc, int32_t needed, int32_t* freed);
// Chain upkeep after a change of the held block `buf`.
void rmFree(dsmContext* ctx, const omdesc& obj, QP buf, int32_t* freed);
// Clears placeholders of ended transactions from the held block `buf`: true
// when it has a free slot or a live placeholder.
bool rmClearDbkeys(dsmContext* ctx, const omdesc& obj, QP buf, int32_t* freed);

// Structural check of a row block image without side effects: 0 sound,
// -1 with *err filled. `bodyOffset` is where the body starts.
int rmBlockCheck(const uint8_t* block, int32_t blockSize, int32_t bodyOffset, int recbits,
                 bool full, rmBlockError* err);
// rmBlockCheck with its message (14055-14064); `mode` is printed.
int rmBlockValid(dsmContext* ctx, const uint8_t* block, const uint8_t* body, int32_t bodySize,
                 int32_t area, int full, rmBlockError* err);
// Orders directory items (offset, slot pairs) by offset.
int dirOffsetCompare(const void* a, const void* b);
// Validates a block after `note` was applied; reports an invalid one with
// its before and after images (14049-14054). 0 sound, -1 invalid.
int rmDoValidateBlock(dsmContext* ctx, const uint8_t* before, const uint8_t* block,
                      int32_t blockSize, const uint8_t* note, uint32_t dlen, const uint8_t* data);

// ---- rows (rmrec.cpp) -----------------------------------------------------------------

DBKEY rmRecordCreateIt(dsmContext* ctx, const omdesc& obj, const uint8_t* row, int32_t length,
                       int flags);
int32_t rmRecordFetch(dsmContext* ctx, const omdesc& obj, DBKEY rowid, uint8_t* buf,
                      int32_t size, int fetchFlags);
int rmRecordUpdateIt(dsmContext* ctx, const omdesc& obj, DBKEY rowid, const uint8_t* row,
                     int32_t length, int noLogicalUndo);
int rmRecordDeleteIt(dsmContext* ctx, const omdesc& obj, DBKEY rowid);
// The record API's delete: the table's descriptor from the object cache,
// then rmRecordDeleteIt. 0, -1 (no such row), -1218 when the database is
// going away, or omFetch's error. `lockWait` names the caller while it
// waits for the row's lock.
int rmDelete(dsmContext* ctx, int32_t table, DBKEY rowid, const char* lockWait);
// Copies at most `size` bytes from the start of the row, following its
// chain only until they are copied; `pool` 0 takes the descriptor's. The
// bytes copied, or -1 (no row; a broken chain also gives 10831 and 10833).
int32_t rmRecordFetchN(dsmContext* ctx, const omdesc& obj, int pool, DBKEY rowid, uint8_t* buf,
                       int32_t size, int fetchFlags);
// rmRecordFetch of a row the caller has located into `rc` (its block held,
// and still held after): the first fragment is read from it. -1 also when
// `rc` holds no block or another area.
int32_t rmRecordFetch2(dsmContext* ctx, int32_t area, DBKEY rowid, uint8_t* buf, int32_t size,
                       int fetchFlags, rmctl* rc);

// Table scan state and result.
struct rmScan {
  omdesc obj{};
  int64_t block = 0;    // current block number, 0: from the start
  int32_t slot = 0;
  DBKEY skip = 0;       // a rowid not to return
};
struct rmFound {
  DBKEY rowid = 0;
  uint8_t* buf = nullptr;
  int32_t length = 0;
  int32_t size = 0;
};
int rmRecordFind(dsmContext* ctx, rmScan* scan, int mode, int lockFlags, rmFound* out);

// Writes RL_LOGOP_START (70) or RL_LOGOP_END (71): 0, -20028 without a
// transaction, nothing for area 1.
int rmMarkLogicalOp(dsmContext* ctx, uint8_t code, uint8_t counter, uint8_t type, int32_t area,
                    DBKEY rowid);
// Logical-operation marking of the database (off by default).
void rmSetLogOpMarking(dsmContext* ctx, bool on);

// The difference of two images: the longest common prefix and then suffix
// removed; writes 10 + spans bytes into `out` (room for 10 + old + new).
int32_t rmGenDif(const uint8_t* oldRow, int32_t oldLen, const uint8_t* newRow, int32_t newLen,
                 uint8_t* out);
// Applies a difference forward (direction 1) or backward (0) to `cur`;
// the length built, stopping at `expected` (message 3837 when it would pass).
int32_t rmDoDif(dsmContext* ctx, int direction, int32_t curLen, const uint8_t* cur,
                const uint8_t* dif, uint32_t difLen, int32_t expected, uint8_t* out);

// ---- virtual system tables (rmvirtual.cpp) -------------------------------------------

// True for the table numbers of virtual system tables, -28767 to -16385.
bool rmValidVirtual(int32_t table);
// The row image carries `table` as its table number.
bool rmVerifyTableNumber(dsmContext* ctx, int32_t table, const uint8_t* row, int32_t length);
// Row operations on a virtual table: -1 for a table outside the range
// (and, for an update, an image of another table); otherwise the virtual
// table's answer (a create's rowid, a fetch's length).
int rmCreateVirtual(dsmContext* ctx, int32_t table, const uint8_t* row, int32_t length);
int rmDeleteVirtual(dsmContext* ctx, int32_t table, DBKEY rowid);
int32_t rmFetchVirtual(dsmContext* ctx, int32_t table, DBKEY key, uint8_t* buf, int32_t size);
int rmUpdateVirtual(dsmContext* ctx, int32_t table, DBKEY rowid, const uint8_t* row, int32_t length);

// ---- note handlers (rmnote.cpp) -------------------------------------------------------

void rmDoInsert(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen, const uint8_t* data);
void rmDoDelete(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen, const uint8_t* data);
void rmDoNextFrag(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                  const uint8_t* data);
void rmUndoNextFrag(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                    const uint8_t* data);
void rmDoChange(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen, const uint8_t* data);
void rmUndoChange(dsmContext* ctx, uint8_t* note, uint8_t* block, uint32_t dlen,
                  const uint8_t* data);
void rmNoteVerify(dsmContext* ctx, const uint8_t* note, const void* ignored, uint32_t dlen,
                  const uint8_t* data, int* errors);

void rmUndoLogicalCreate(dsmContext* ctx, uint8_t* note, uint32_t dlen, const uint8_t* data);
void rmUndoLogicalDelete(dsmContext* ctx, uint8_t* note, uint32_t dlen, const uint8_t* data);
void rmUndoLogicalChange(dsmContext* ctx, uint8_t* note, uint32_t dlen, const uint8_t* data);
// Registers the three logical undos with rollback (done once at start-up).
void rmRegisterUndo();
// Crash recovery's logical backout: the table of one delete accumulator
// per transaction-table slot, made by rmBeginLogicalUndo (message 767 and
// nothing else when it exists) and freed with all it gathered by
// rmEndLogicalUndo. While it exists a deleted row's notes gather in the
// accumulator of their transaction's slot.
void rmBeginLogicalUndo(dsmContext* ctx);
void rmEndLogicalUndo(dsmContext* ctx);
// Selects the slot's accumulator (made when absent); fatal 768 without the
// table or for a slot beyond it.
void rmSetLogicalUndo(dsmContext* ctx, int32_t slot);
// True between rmBeginLogicalUndo and rmEndLogicalUndo.
bool rmLogicalUndoTable(dsmContext* ctx);

}  // namespace dak
