// `_StorageObject` rows, found through index 1026 (omGetObjectRowId):
// rewriting one (dbObjectUpdateRec) and deleting one with its index entry
// (dbObjectRecordDelete).
#include <cstring>

#include "engine/api/dbmove.h"
#include "engine/api/dbobject.h"
#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/api/dsmrecord.h"
#include "engine/api/dsmtrans.h"
#include "engine/env/dbsvc.h"
#include "engine/env/dbcontext.h"
#include "engine/env/usrctl.h"
#include "engine/log/rlnote.h"
#include "engine/index/cxentry.h"
#include "engine/index/keyformat.h"
#include "engine/record/lk.h"
#include "engine/record/om.h"
#include "engine/record/rec.h"
#include "engine/record/recfield.h"
#include "engine/record/rm.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkchain.h"
#include "engine/storage/bkspace.h"
#include "engine/storage/mstrblk_format.h"

namespace dak {

namespace {

constexpr int kMsgEncryptIndex = 14820;
constexpr int kMsgEncryptTable = 14821;

constexpr int32_t kRowRoom = 1024;
constexpr const char* kLockName = "_storageObject";

// `_StorageObject` row fields the update writes.
enum : uint32_t {
  kFAssocType = 5, kFAssoc = 6, kFArea = 7, kFBlock = 8, kFRoot = 9, kFAttrib = 10,
  kFCreate = 13, kFToss = 14
};

// Indexes and tables that may live in the encryption area, and the table
// numbers a move accepts besides the user tables.
constexpr int32_t kEncIndexLow = -1419, kEncIndexHigh = -1401;
constexpr int32_t kEncTableLow = -339, kEncTableHigh = -321;
constexpr int32_t kMovableSystemTable = -209;
// Indexes a move leaves where they are: the system indexes and those below
// 8; of them, -1321 to -1319 answer success.
constexpr int32_t kSystemIndexLow = 994, kSystemIndexHigh = 1093, kFixedIndexLimit = 8;
constexpr int32_t kQuietIndexLow = -1321, kQuietIndexHigh = -1319;

const MSTRBLK* masterOf(dsmContext* ctx) {
  return ctx->pdbcontext ? ctx->pdbcontext->pmstrblk : nullptr;
}

int32_t encryptionArea(dsmContext* ctx) {
  const MSTRBLK* mb = masterOf(ctx);
  return mb ? mb->mb_encPolicyArea : 0;
}

void logUpdate(dsmContext* ctx, uint32_t type, int32_t number, int32_t area, int64_t block) {
  uint8_t note[OM_NOTE_LENGTH];
  omBuildNote(note, RL_OBJECT_UPDATE, type, number, area, block);
  rlLogAndDo(ctx, note, 0, 0, nullptr);
}

// Takes the row's exclusive lock, waiting while it is queued.
int lockRow(dsmContext* ctx, int64_t rowid) {
  int rc;
  while ((rc = dbLockRowOrTable(ctx, DB_STORAGE_OBJECT_TABLE, 0, rowid, LK_X, kLockName)) ==
         LK_QUEUED) {
    if (const int w = lkwait(ctx, LK_WAIT_RECORD, kLockName)) return w;
  }
  return rc;
}

// What a move asks of the row: the moved index's or table's checks and the
// move itself; the new area, object block and root in the outputs.
int moveIndex(dsmContext* ctx, int32_t number, const omdesc* desc, int64_t* block, int64_t* root) {
  if ((number >= kSystemIndexLow && number <= kSystemIndexHigh) || number < kFixedIndexLimit)
    return number >= kQuietIndexLow && number <= kQuietIndexHigh ? 0 : DB_OBJ_INDEX_NOT_MOVABLE;
  const int32_t enc = encryptionArea(ctx);
  if (enc != 0 && desc->area == enc && (number < kEncIndexLow || number > kEncIndexHigh)) {
    dsmMsgnCallBack(ctx, kMsgEncryptIndex);
    return DB_OBJ_ENCRYPTION_AREA;
  }
  if (!dbValidArea(ctx, desc->area)) return DB_OBJ_INDEX_NOT_MOVABLE;
  return dbIndexMove(ctx, number, desc->area, block, root);
}

int moveTable(dsmContext* ctx, int32_t number, const omdesc* desc, int32_t currentArea,
              int64_t currentBlock, int32_t option, int64_t* block) {
  if (desc->area == currentArea || !dbValidArea(ctx, currentArea) ||
      !dbValidArea(ctx, desc->area))
    return DB_OBJ_BAD_MOVE_AREA;
  if (number <= 0 && number != kMovableSystemTable) return DB_OBJ_TABLE_NOT_MOVABLE;
  const int32_t enc = encryptionArea(ctx);
  if (enc != 0 && desc->area == enc && (number < kEncTableLow || number > kEncTableHigh)) {
    dsmMsgnCallBack(ctx, kMsgEncryptTable);
    return DB_OBJ_ENCRYPTION_AREA;
  }
  if (currentBlock == 0) {
    const bkAreaDesc* a = bkAreaDescOf(ctx, currentArea);
    currentBlock = int64_t{2} << (a ? a->recbits : 0);
  }
  return dbTableMove(ctx, currentArea, currentBlock, desc->area, block, number, option);
}

// The row update once the row is locked and read into row (len bytes).
int updateLocked(dsmContext* ctx, int32_t number, uint32_t type, omdesc* desc, uint32_t flags,
                 int32_t option, int64_t rowid, uint8_t* row, uint32_t len) {
  const uint8_t* end = row + len;
  int32_t storedArea = 0, storedAttrib = 0;
  int64_t storedBlock = 0;
  uint32_t ind = 0;
  recGetLONG(row, kFArea, 0, &storedArea, &ind, end);
  recGetLONG(row, kFAttrib, 0, &storedAttrib, &ind, end);
  recGetLONG64(row, kFBlock, 0, &storedBlock, &ind, end);

  bool ok = true;
  auto putL = [&](uint32_t field, int32_t v) {
    ok = ok && recPutLONG(row, kRowRoom, &len, field, 0, v, REC_VALUE) == REC_OK;
  };
  auto put64 = [&](uint32_t field, int64_t v) {
    ok = ok && recPutLONG64(row, kRowRoom, &len, field, 0, v, REC_VALUE) == REC_OK;
  };
  if (flags & DB_OBJUPD_ASSOCIATE) putL(kFAssoc, desc->objectAssociate);
  if (flags & DB_OBJUPD_ASSOCIATE_TYPE) putL(kFAssocType, int32_t(desc->objectAssociateType));
  if (flags & DB_OBJUPD_TOSS_LIMIT) putL(kFToss, desc->tossLimit);
  if (flags & DB_OBJUPD_CREATE_LIMIT) putL(kFCreate, desc->createLimit);
  if (flags & DB_OBJUPD_ATTRIBUTES) putL(kFAttrib, int32_t(desc->objectAttributes));
  if (flags & (DB_OBJUPD_SET_ATTR | DB_OBJUPD_CLEAR_ATTR)) {
    uint32_t a = static_cast<uint32_t>(storedAttrib);
    if (flags & DB_OBJUPD_SET_ATTR) a |= desc->objectAttributes;
    if (flags & DB_OBJUPD_CLEAR_ATTR) a &= ~desc->objectAttributes;
    putL(kFAttrib, int32_t(a));
    desc->objectAttributes = a;
  }
  if (!ok) return DSM_S_FAILURE;

  int64_t newBlock = 0, newRoot = 0;
  bool moved = false;
  if (flags & DB_OBJUPD_MOVE_INDEX) {
    const bool fixed = (number >= kSystemIndexLow && number <= kSystemIndexHigh) ||
                       number < kFixedIndexLimit;
    if (const int rc = moveIndex(ctx, number, desc, &newBlock, &newRoot)) return rc;
    if (!fixed) {  // a fixed index that answered 0 stays where it is
      putL(kFArea, desc->area);
      put64(kFBlock, newBlock);
      put64(kFRoot, newRoot);
      moved = true;
    }
  }
  if (flags & DB_OBJUPD_MOVE_TABLE) {
    if (const int rc = moveTable(ctx, number, desc, storedArea, storedBlock, option, &newBlock))
      return rc;
    putL(kFArea, desc->area);
    put64(kFBlock, newBlock);
    moved = true;
  }
  if (!ok) return DSM_S_FAILURE;

  logUpdate(ctx, type, number, desc->area, newBlock);
  omdesc table{};
  omFetchDummy(ctx, OM_TABLE, DB_STORAGE_OBJECT_TABLE, DB_SCHEMA_AREA, &table);
  if (const int rc = rmRecordUpdateIt(ctx, table, rowid, row, int32_t(len), 0)) return rc;
  omDelete(ctx, type, number);
  if (moved) {
    uint32_t stamp = 0;
    bkTimeStampCurrent(ctx, &stamp);
  }
  return 0;
}

}  // namespace

namespace {

// The object's row: 0 with its rowid, or the refusal. `strict` refuses a
// row that cannot be read too, which the row delete refuses only later.
int objectRow(dsmContext* ctx, int32_t number, uint32_t type, int64_t* rowid, bool strict) {
  if (const int rc = omGetObjectRowId(ctx, type, number, rowid)) return rc;
  omdesc table{};
  omFetchDummy(ctx, OM_TABLE, DB_STORAGE_OBJECT_TABLE, DB_SCHEMA_AREA, &table);
  uint8_t row[kRowRoom];
  const int32_t n = rmRecordFetch(ctx, table, *rowid, row, kRowRoom, 0);
  if (n < 0) return strict ? RM_NOROW : 0;
  // A damaged entry can lead to another object's row: deleting the entry
  // and then that row would leave the other object's entry naming no row.
  // Nor may it lead the delete to a row that reads but is no object's (a
  // row of another table of the schema area, or a damaged one): that row
  // cannot be shown to be this object's. Refused before either changes.
  omdesc stored{};
  int16_t rowNumber = 0;
  uint32_t rowType = 0;
  if (n > kRowRoom || omDecodeObjectRecord(ctx, row, n, &stored, &rowNumber, &rowType) != 0)
    return DB_OBJ_ROW_UNREADABLE;
  if (rowType != type || rowNumber != number) return OM_NOT_FOUND;
  return 0;
}

}  // namespace

int dbObjectRecordDeleteReady(dsmContext* ctx, int32_t number, uint32_t type) {
  if (!ctx->pusrctl || ctx->pusrctl->uc_task == 0) return DSM_S_NO_TRANSACTION;
  int64_t rowid = 0;
  if (const int rc = objectRow(ctx, number, type, &rowid, true)) return rc;
  return lockRow(ctx, rowid);
}

int dbObjectRecordDelete(dsmContext* ctx, int32_t number, uint32_t type) {
  int64_t rowid = 0;
  if (const int rc = objectRow(ctx, number, type, &rowid, false)) return rc;
  dsmKey key{};
  if (omBuildKey(ctx, &key, type, number) != 0) return DSM_S_FAILURE;
  const cxRecRef ref{DB_STORAGE_OBJECT_TABLE, rowid};
  // The entry goes first: its refusals (the record lock, a database going
  // away, no transaction) come before it writes anything. The row delete
  // refuses only before its first write too (a damaged row, a placeholder),
  // and then the entry goes back, so that the refusal leaves the row with
  // its entry even for a caller who commits after it; otherwise a row would
  // stay that no lookup finds, and the key would take a second row. The
  // put-back cannot be refused: this transaction removed the key a moment
  // ago under the record lock it still holds, and replaces its own delete
  // holder. Both are notes of the caller's transaction undone logically: a
  // power loss before the put-back is written backs the delete out, after
  // it backs out both.
  if (const int rc = cxDeleteEntry(ctx, &key, &ref, 0, kLockName)) return rc;
  omdesc table{};
  omFetchDummy(ctx, OM_TABLE, DB_STORAGE_OBJECT_TABLE, DB_SCHEMA_AREA, &table);
  const int rc = rmRecordDeleteIt(ctx, table, rowid);
  if (rc != 0) cxAddEntry(ctx, &key, &ref, kLockName, 0);
  return rc;
}

int dbObjectUpdateRec(dsmContext* ctx, int32_t number, uint32_t type, omdesc* desc,
                      uint32_t flags, int32_t option) {
  int64_t rowid = 0;
  if (const int rc = omGetObjectRowId(ctx, type, number, &rowid)) return rc;
  if (const int rc = lockRow(ctx, rowid)) return rc;
  omdesc table{};
  omFetchDummy(ctx, OM_TABLE, DB_STORAGE_OBJECT_TABLE, DB_SCHEMA_AREA, &table);
  uint8_t row[kRowRoom];
  const int32_t n = rmRecordFetch(ctx, table, rowid, row, kRowRoom, 0);
  int rc = DB_OBJ_ROW_UNREADABLE;
  if (n > 0 && n <= kRowRoom) {
    // A damaged entry can lead to another object's row: rewriting it would
    // change that object behind its cache entry, which stays. A row that
    // does not read as an object's at all (a damaged one, or another
    // table's) cannot be shown to be this object's: not rewritten either.
    omdesc stored{};
    int16_t rowNumber = 0;
    uint32_t rowType = 0;
    if (omDecodeObjectRecord(ctx, row, n, &stored, &rowNumber, &rowType) != 0)
      rc = DB_OBJ_ROW_UNREADABLE;
    else if (rowType != type || rowNumber != number)
      rc = OM_NOT_FOUND;
    else
      rc = updateLocked(ctx, number, type, desc, flags, option, rowid, row, uint32_t(n));
  }
  dbUnlockRow(ctx, DB_STORAGE_OBJECT_TABLE, rowid);
  return rc;
}

}  // namespace dak
