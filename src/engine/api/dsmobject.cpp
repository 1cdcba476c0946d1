// The storage-object API (dsmobject.h): the checks and bracket of each
// entry around the engine-side work of dbobject.h, the object cache
// (engine/record/om.h) and the `_StorageObject` rows.
#include "engine/api/dsmobject.h"

#include <cstring>
#include <vector>

#include "engine/api/dbobject.h"
#include "engine/api/dsmarea.h"
#include "engine/api/dsmbracket.h"
#include "engine/api/dsmint.h"
#include "engine/api/dsmmsg.h"
#include "engine/api/dsmrecord.h"
#include "engine/api/dsmtrans.h"
#include "engine/env/dbsvc.h"
#include "engine/env/dbcontext.h"
#include "engine/env/usrctl.h"
#include "engine/index/cxentry.h"
#include "engine/index/cxtree.h"
#include "engine/index/keyformat.h"
#include "engine/log/rlnote.h"
#include "engine/record/lk.h"
#include "engine/record/om.h"
#include "engine/record/rec.h"
#include "engine/record/recfield.h"
#include "engine/record/rm.h"
#include "engine/record/rmsvc.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkchain.h"
#include "engine/storage/blkhdr_format.h"
#include "engine/storage/bmpool.h"
#include "engine/storage/mstrblk_format.h"
#include "engine/storage/objblk_format.h"

namespace dak {

namespace {

constexpr int kMsgNoIndexNumber = 14675;

constexpr int32_t kDefaultArea = 6;
constexpr int kMsgRowAfterBlocks = 17842;  // fatal: an index's row refused after its blocks went
constexpr int kMsgNoLimitValues = 17941;
constexpr int kMsgNoModeValue = 17943;
constexpr int32_t kNativeDb = 1;            // dbcontext::dbCode of a normal database
constexpr int32_t kAdminObjectClass = 1;    // administration lock of object creation
constexpr int32_t kAdminObjectNumber = 1;
constexpr uint32_t kAttrType2 = OM_ATTR_TYPE2;
constexpr int32_t kVirtualFirst = -28767;   // virtual tables: no locks to release
constexpr int32_t kVirtualLast = -16385;
constexpr uint16_t kReplAgentHighByte = 0x0A;

// Numbers that may live in the encryption area.
constexpr int32_t kEncIndexLow = -1419, kEncIndexHigh = -1401;
constexpr int32_t kEncTableLow = -339, kEncTableHigh = -321;

// `_StorageObject` row fields.
enum : uint32_t {
  kFDbRecid = 2, kFType = 3, kFNumber = 4, kFAssocType = 5, kFAssoc = 6, kFArea = 7, kFBlock = 8,
  kFRoot = 9, kFAttrib = 10, kFSystem = 11, kFMisc = 12, kFCreate = 13, kFToss = 14
};
constexpr uint16_t kObjectRowFields = 14;
constexpr uint16_t kMiscEntries = 8;
constexpr uint32_t kRowBuffer = 32000;

bool readOnlyUser(dsmContext* ctx) { return ctx->pusrctl && ctx->pusrctl->uc_readOnly; }
bool tempDb(dsmContext* ctx) { return ctx->pdbcontext && ctx->pdbcontext->dbType == DBTYPE_TEMP; }
bool virtualTable(int32_t n) { return n >= kVirtualFirst && n <= kVirtualLast; }

int32_t encryptionArea(dsmContext* ctx) {
  const MSTRBLK* mb = ctx->pdbcontext ? ctx->pdbcontext->pmstrblk : nullptr;
  return mb ? mb->mb_encPolicyArea : 0;
}

// The schema-maintenance flag of the context's open flags: the context
// has no open flags yet, so it is never set.
bool schemaMaintenance(dsmContext*) { return false; }

// Whether a create writes the object's `_StorageObject` row.
bool writesRow(dsmContext* ctx) {
  return !schemaMaintenance(ctx) && ctx->pdbcontext->dbCode == kNativeDb;
}

// Whether the object work of a normal database has no transaction to be
// part of: its row's index entry can be neither added nor deleted outside
// one (a fatal end), and a create would have made the object block, an
// index's root and the row by then, with nothing to take them back.
bool inTransaction(dsmContext* ctx) { return ctx->pusrctl && ctx->pusrctl->uc_task != 0; }
bool noTransaction(dsmContext* ctx) { return writesRow(ctx) && !inTransaction(ctx); }

// The area checks of a create: 0, or the refusal after its message.
dsmStatus_t checkCreateArea(dsmContext* ctx, int32_t area) {
  const bkAreaTable* t = ctx->pdbcontext ? ctx->pdbcontext->pbkAreas : nullptr;
  dsmStatus_t rc = 0;
  if (!t) {
    rc = DSM_S_AREA_NO_TABLE;
  } else if (area < 0 || area >= t->slots) {
    rc = DSM_S_AREA_NUMBER_TOO_LARGE;
  } else {
    const bkAreaDesc* a = t->areas[area];
    if (!a || a->numExtents == 0 || a->areaType != DSMAREA_TYPE_DATA) rc = DSM_S_AREA_UNUSABLE;
  }
  if (rc) dsmMsgdCallBack(ctx, "Invalid Area #%i for object creation.", {area});
  return rc;
}

// The database's default limits (those of a table's dummy descriptor).
void defaultLimits(dsmContext* ctx, uint16_t* create, uint16_t* toss) {
  omdesc d{};
  omFetchDummy(ctx, OM_TABLE, DB_STORAGE_OBJECT_TABLE, DB_SCHEMA_AREA, &d);
  *create = d.createLimit;
  *toss = d.tossLimit;
}

// Releases the administration lock of object creation when it goes.
class AdminHold {
 public:
  explicit AdminHold(dsmContext* ctx) : ctx_(ctx) {}
  ~AdminHold() { lkAdminUnlock(ctx_, kAdminObjectNumber, kAdminObjectClass); }
  AdminHold(const AdminHold&) = delete;
  AdminHold& operator=(const AdminHold&) = delete;

 private:
  dsmContext* ctx_;
};

// Takes a new object's cache entry out again unless the create kept it: a
// create that fails after making the entry answers failure, and the caller
// may commit anyway (the temporary database has no log to roll back), so
// the entry must not outlive the row it stands for. A later create of the
// number would find it and keep it, answering the failed object's blocks.
class NewEntry {
 public:
  NewEntry(dsmContext* ctx, uint32_t type, int32_t number)
      : ctx_(ctx), type_(type), number_(number) {}
  ~NewEntry() {
    if (!kept_) omDelete(ctx_, type_, number_);
  }
  void keep() { kept_ = true; }
  NewEntry(const NewEntry&) = delete;
  NewEntry& operator=(const NewEntry&) = delete;

 private:
  dsmContext* ctx_;
  uint32_t type_;
  int32_t number_;
  bool kept_ = false;
};

dsmStatus_t createWork(dsmContext* ctx, int32_t area, int16_t* number, uint32_t type,
                       uint32_t attributes, int16_t associate, uint32_t associateType,
                       int64_t* objectBlock, int64_t* root) {
  if (!number) return DSM_S_OBJ_CREATE_FAILED;
  if (dsmChangeRefused(ctx, "creating an object")) return DSM_S_OBJ_READONLY;
  if (noTransaction(ctx)) return DSM_S_NO_TRANSACTION;
  if (area == 0) area = kDefaultArea;
  if (const dsmStatus_t rc = checkCreateArea(ctx, area)) return rc;
  if (const int rc = lkAdminLock(ctx, kAdminObjectNumber, kAdminObjectClass, int32_t(LK_X))) {
    dsmMsgdCallBack(ctx, "%BdsmObjectCreate failed to get admin lock %l", {rc});
    return rc;
  }
  AdminHold admin(ctx);
  const bool encArea = encryptionArea(ctx) != 0 && area == encryptionArea(ctx);
  int32_t n = *number;
  if (type == OM_INDEX) {
    if (encArea && (n < kEncIndexLow || n > kEncIndexHigh)) {
      dsmMsgdCallBack(ctx, "%BCan not create the object in encryption area.");
      return DSM_S_AREA_UNUSABLE;
    }
    if (n == -1) {
      const int rc = omGetNewObjectNumber(ctx, OM_INDEX, &n);
      if (rc == OM_NO_NUMBER) {
        const char* name = ctx->pdbcontext->pdbname ? ctx->pdbcontext->pdbname : "";
        dsmFatalMsgnCallBack(ctx, kMsgNoIndexNumber, {area, name});
      }
      if (rc) return rc;
    }
  } else if (type == OM_TABLE || type == OM_LOB) {
    if (encArea && (n < kEncTableLow || n > kEncTableHigh)) {
      dsmMsgdCallBack(ctx, "%BCan not create the object in encryption area.");
      return DSM_S_AREA_UNUSABLE;
    }
    if (n == 0) {
      if (const int rc = omGetNewObjectNumber(ctx, type, &n)) return rc;
    }
    if (dbAreaIsTypeTwo(ctx, area)) attributes |= kAttrType2;
  } else {
    n = 0;
  }
  // A number the type already has would fail only at its row's index entry,
  // after the object block, an index's root and a row of its own were made;
  // without rows (the temporary database) the cache would keep the first
  // object and answer it, the new blocks lost behind a success. Refused
  // before anything is made.
  if (writesRow(ctx)) {
    int64_t existing = 0;
    if (omGetObjectRowId(ctx, type, n, &existing) == 0) return DSM_S_OBJ_CREATE_FAILED;
    // Without a row any entry the cache holds for the number is stale: the
    // entry made below must be this object's, not one kept from before.
    omDelete(ctx, type, n);
  } else if (omGetObjectAttributes(ctx, n, int32_t(type), nullptr, 0) == 0) {
    return DSM_S_OBJ_CREATE_FAILED;
  }
  int64_t block = 0, rootBlock = 0;
  if (const int rc = dbObjectCreate(ctx, area, &n, type, attributes, &block, &rootBlock, 1))
    return rc;
  // A failure past this point gives the new object's space back within the
  // transaction: the caller may commit after the failure, and the object
  // block, its object-list entry and an index's root would then stay with
  // nothing naming them.
  auto giveBack = [&](dsmStatus_t rc) {
    dbObjectUncreate(ctx, area, block, rootBlock, n, type);
    return rc;
  };

  uint8_t note[OM_NOTE_LENGTH];
  omBuildNote(note, RL_OBJECT_CREATE, type, n, area, 0);
  rlLogAndDo(ctx, note, 0, 0, nullptr);
  omdesc d{};
  d.area = area;
  d.objectNumber = static_cast<int16_t>(n);
  d.objectBlock = block;
  d.objectRoot = rootBlock;
  d.objectAttributes = attributes;
  d.objectAssociate = associate;
  d.objectAssociateType = associateType;
  defaultLimits(ctx, &d.createLimit, &d.tossLimit);
  d.mode = type == OM_INDEX && (attributes & OM_ATTR_INACTIVE) ? OM_MODE_PRETRUNCATE
                                                                : OM_MODE_NORMAL;
  if (omCreate(ctx, type, n, &d) != 0) return giveBack(DSM_S_OBJ_CREATE_FAILED);
  NewEntry entry(ctx, type, n);

  if (writesRow(ctx)) {
    if (dsmObjectRecordCreate(ctx, area, static_cast<int16_t>(n), associateType, associate, type,
                              attributes, block, rootBlock, 0) != 0)
      return giveBack(DSM_S_OBJ_CREATE_FAILED);
    if (type == OM_INDEX) cxLogIndexCreate(ctx, area, block, n);
  }
  entry.keep();
  // Only a made object is answered: after a failure the caller's number
  // and root stay as given, and the object block as cleared at the entry.
  *number = static_cast<int16_t>(n);
  if (objectBlock) *objectBlock = block;
  if (root) *root = rootBlock;
  return 0;
}

}  // namespace

dsmStatus_t dsmObjectCreate(dsmContext* ctx, int32_t area, int16_t* number, uint32_t type,
                            uint32_t attributes, int16_t associate, uint32_t associateType,
                            int64_t* objectBlock, int64_t* root) {
  if (objectBlock) *objectBlock = 0;
  return dsmBracket(ctx, "dsmObjectCreate", [&]() -> dsmStatus_t {
    return createWork(ctx, area, number, type, attributes, associate, associateType, objectBlock,
                      root);
  });
}

dsmStatus_t dsmObjectRecordCreate(dsmContext* ctx, int32_t area, int16_t number,
                                  uint32_t associateType, int16_t associate, uint32_t type,
                                  uint32_t attributes, int64_t objectBlock, int64_t root,
                                  int32_t objectSystem) {
  if (dsmChangeRefused(ctx, "creating an object row")) return DSM_S_OBJ_READONLY;
  // Table (and large-object store) 0 is no object: a create given 0 takes
  // a new number. Its row would be a damaged one, through which the
  // descriptor of table 0 takes other objects' blocks for its own.
  if ((type == OM_TABLE || type == OM_LOB) && number == 0) return DSM_S_FAILURE;
  // The entry of index 1026 is added inside a transaction only: outside
  // one, the row would be written and its entry's refusal end the process.
  if (!inTransaction(ctx)) return DSM_S_NO_TRANSACTION;
  const MSTRBLK* mb = ctx->pdbcontext ? ctx->pdbcontext->pmstrblk : nullptr;
  if (!mb) return DSM_S_FAILURE;
  std::vector<uint8_t> row(kRowBuffer);
  uint8_t* r = row.data();
  uint32_t len = 0;
  const bool small = ctx->pdbcontext->pdbpub && ctx->pdbcontext->pdbpub->blockSize <= 1024;
  bool ok = recRecordNew(DB_STORAGE_OBJECT_TABLE, r, kRowBuffer, &len, kObjectRowFields, 0) == 0;
  ok = ok && recInitArray(r, kRowBuffer, &len, kFMisc, kMiscEntries) == REC_OK;
  auto putL = [&](uint32_t field, int32_t v) {
    ok = ok && recPutLONG(r, kRowBuffer, &len, field, 0, v, REC_VALUE) == REC_OK;
  };
  auto put64 = [&](uint32_t field, int64_t v) {
    ok = ok && recPutLONG64(r, kRowBuffer, &len, field, 0, v, REC_VALUE) == REC_OK;
  };
  putL(kFDbRecid, mb->mb_dbrecid);
  putL(kFType, static_cast<int32_t>(type));
  putL(kFNumber, number);
  putL(kFAssocType, static_cast<int32_t>(associateType));
  putL(kFAssoc, associate);
  putL(kFArea, area);
  put64(kFBlock, objectBlock);
  put64(kFRoot, root);
  putL(kFAttrib, static_cast<int32_t>(attributes));
  putL(kFSystem, objectSystem);
  putL(kFCreate, small ? 75 : 150);
  putL(kFToss, small ? 150 : 300);
  if (!ok) return DSM_S_FAILURE;

  omdesc table{};
  omFetchDummy(ctx, OM_TABLE, DB_STORAGE_OBJECT_TABLE, DB_SCHEMA_AREA, &table);
  const DBKEY rowid = rmRecordCreateIt(ctx, table, r, static_cast<int32_t>(len), 3);
  if (rowid <= 0) return rowid == 0 ? DSM_S_FAILURE : static_cast<dsmStatus_t>(rowid);
  dsmKey key{};
  dsmStatus_t rc = DSM_S_FAILURE;
  if (omBuildKey(ctx, &key, type, number) == 0) {
    const cxRecRef ref{DB_STORAGE_OBJECT_TABLE, rowid};
    rc = cxAddEntry(ctx, &key, &ref, "_storageObject", 0);
  }
  // A row whose entry was refused is deleted again in the same
  // transaction: a caller that commits after the failure would otherwise
  // keep a row that a scan counts and no lookup reaches.
  if (rc != 0) rmRecordDeleteIt(ctx, table, rowid);
  dbUnlockRow(ctx, DB_STORAGE_OBJECT_TABLE, rowid);
  return rc;
}

static_assert(DSM_S_OBJ_DELETED_NOT_FLUSHED == DB_OBJ_DELETED_NOT_FLUSHED);
static_assert(DSM_S_OBJ_DELETE_FAILED == CX_INDEX_DELETE_REFUSED);

dsmStatus_t dsmObjectDelete(dsmContext* ctx, int16_t number, uint32_t type, int withTable) {
  return dsmBracket(ctx, "dsmObjectDelete", [&]() -> dsmStatus_t {
    if (dsmChangeRefused(ctx, "deleting an object")) return DSM_S_OBJ_READONLY;
    // A pseudo table or index has no row, no blocks and no area: its
    // descriptor would send the space release to area 0.
    if ((type == OM_TABLE || type == OM_INDEX) && number < OM_PSEUDO_LIMIT)
      return DSM_S_OBJ_DELETE_FAILED;
    if (type != OM_INDEX && type != OM_TABLE && type != OM_LOB) return DSM_S_OBJ_DELETE_FAILED;
    if (noTransaction(ctx)) return DSM_S_NO_TRANSACTION;
    omdesc d{};
    omdesc table{};
    int rc;
    if ((rc = omFetch(ctx, type, number, &d)) != 0) return rc;
    const bool index = type == OM_INDEX;
    if (index && withTable && (rc = omFetch(ctx, OM_TABLE, d.objectAssociate, &table)) != 0)
      return rc;
    // An index delete refused now (the database resynchronising) changes
    // nothing, and its row must stay with its blocks.
    if ((rc = dbObjectDeleteRefused(ctx, d.area, number, int32_t(type))) != 0) return rc;
    const bool withRow = !schemaMaintenance(ctx) && ctx->pdbcontext->dbCode == kNativeDb;
    if (index && dbObjectIndexLayerDeletes(ctx, d.area, int32_t(type))) {
      // The blocks go before the row: a rollback rebuilds the tree in
      // other blocks and names the new root in the row, which must be back
      // by then (undone first). What the row delete could refuse is asked,
      // and its lock taken, before anything changes; a refusal after the
      // blocks are freed stops, and the next open backs the transaction out.
      if (withRow && dbObjectRecordDeleteReady(ctx, number, type) != 0)
        return DSM_S_OBJ_DELETE_FAILED;
      rc = dbObjectDelete(ctx, d.area, d.objectBlock, d.objectRoot, number, int32_t(type),
                          withTable, &table);
      if (rc == 0 && withRow) {
        if (const int row = dbObjectRecordDelete(ctx, number, type))
          dsmFatalMsgnCallBack(ctx, kMsgRowAfterBlocks, {int(number), d.area, row});
      }
      omDelete(ctx, type, number);
      return rc;
    }
    // The row goes first: a row that cannot go (its entry's lock refused)
    // refuses the delete with the blocks still the object's. Freed first,
    // the blocks would stay named by the row when the caller commits after
    // the failure, and be handed to the next object as well.
    if (withRow && dbObjectRecordDelete(ctx, number, type) != 0) return DSM_S_OBJ_DELETE_FAILED;
    rc = dbObjectDelete(ctx, d.area, d.objectBlock, d.objectRoot, number, int32_t(type),
                        index ? withTable : 0, index ? &table : nullptr);
    // The row is gone whatever the release answered: so is the entry.
    omDelete(ctx, type, number);
    return rc;
  });
}

dsmStatus_t dsmObjectGetDeleteOption(dsmContext* ctx, int16_t table) {
  dsmStatus_t answer = 0;
  dsmBracket(ctx, "dsmObjectGetDeleteOption", [&]() -> dsmStatus_t {
    omdesc d{};
    // A pseudo table's descriptor names no area and no object block.
    if (!tempDb(ctx) || table < OM_PSEUDO_LIMIT || omFetch(ctx, OM_TABLE, table, &d) != 0)
      return 0;
    uint8_t* block = nullptr;
    uint8_t* body = nullptr;
    int32_t length = 0;
    const QP q = bmLocateBuffer2(ctx, d.area, d.objectBlock, BM_SHARE, &block, &body, &length);
    if (!q) return 0;
    OBJBLK ob{};
    if (body && length >= static_cast<int32_t>(sizeof ob)) std::memcpy(&ob, body, sizeof ob);
    bmReleaseBuffer(ctx, q);
    answer = ob.numBlocksOnChain[RMCHN] <= 6 || ob.totalBlocks > 8 ? 1 : 0;
    return 0;
  });
  return answer;
}

dsmStatus_t dsmObjectTruncate() { return DSM_S_FAILURE; }

dsmStatus_t dsmObjectUpdate(dsmContext* ctx, int32_t area, int16_t number, uint32_t type,
                            uint32_t attributes, int16_t associate, uint32_t associateType,
                            int64_t objectBlock, int64_t root, uint32_t flags) {
  return dsmBracket(ctx, "dsmObjectUpdate", [&]() -> dsmStatus_t {
    // A database opened read-only keeps no before-image log: no
    // transaction can be open there, and the refusal says why.
    if (dsmChangeRefused(ctx, "updating an object")) return DSM_S_OBJ_READONLY;
    if (!ctx->pusrctl || ctx->pusrctl->uc_task == 0) return DSM_S_NO_TRANSACTION;
    // This call carries no create or toss limit: their flags would write
    // the empty descriptor's 0 over the object's limits.
    if (const uint32_t limits = flags & (DB_OBJUPD_TOSS_LIMIT | DB_OBJUPD_CREATE_LIMIT)) {
      dsmMsgnCallBack(ctx, kMsgNoLimitValues, {static_cast<int>(limits), int{number}});
      return DSM_S_OBJ_NO_LIMIT_VALUES;
    }
    // The mode has a value only as an index's attributes give it: 1 with
    // 0x20 (inactive), else 0, and only when the call replaces them. For
    // any other object, or with the attributes kept, the empty descriptor's
    // 0 would be written over the object's mode and leave it disagreeing
    // with its attributes.
    if ((flags & DB_OBJUPD_MODE) && (type != OM_INDEX || !(flags & DB_OBJUPD_ATTRIBUTES))) {
      dsmMsgnCallBack(ctx, kMsgNoModeValue, {static_cast<int>(flags), int{number}});
      return DSM_S_OBJ_NO_MODE_VALUE;
    }
    omdesc d{};
    d.area = area;
    d.objectNumber = number;
    d.objectBlock = objectBlock;
    d.objectRoot = root;
    d.objectAttributes = attributes;
    d.objectAssociate = associate;
    d.objectAssociateType = associateType;
    if (type == OM_INDEX && (attributes & OM_ATTR_INACTIVE)) d.mode = OM_MODE_PRETRUNCATE;
    if (tempDb(ctx)) return omUpdate(ctx, number, type, &d, flags);
    return dbObjectUpdateRec(ctx, number, type, &d, flags, 0);
  });
}

dsmStatus_t dsmObjectInfo(dsmContext* ctx, int16_t number, uint32_t type, int32_t* area,
                          uint32_t* attributes, int16_t* associate, uint32_t* associateType,
                          int64_t* objectBlock, int64_t* root) {
  return dsmBracket(ctx, "dsmObjectInfo", [&]() -> dsmStatus_t {
    omdesc d{};
    if ((type == OM_TABLE || type == OM_INDEX) && number < OM_PSEUDO_LIMIT) {
      // Pseudo objects answer without a row or a cache entry.
      const bool index = type == OM_INDEX;
      d.objectAttributes = index ? 1 : 0;
      d.objectAssociateType = index ? 1 : 2;
      d.objectAssociate = number;
    } else if (const int rc = omFetch(ctx, type, number, &d)) {
      return rc;
    }
    if (area) *area = d.area;
    if (attributes) *attributes = d.objectAttributes;
    if (associate) *associate = d.objectAssociate;
    if (associateType) *associateType = d.objectAssociateType;
    if (objectBlock) *objectBlock = d.objectBlock;
    if (root) *root = d.objectRoot;
    return 0;
  });
}

dsmStatus_t dsmObjectLock(dsmContext* ctx, int32_t number, int32_t kind, int64_t rowid,
                          uint32_t mode, int16_t, const char* name) {
  return dsmBracket(ctx, "dsmObjectLock", [&]() -> dsmStatus_t {
    return dbObjectLock(ctx, number, kind, rowid, mode, name);
  });
}

dsmStatus_t dsmObjectLockInfo(dsmContext* ctx, int32_t number, int32_t kind, int64_t rowid,
                              uint32_t* mode) {
  return dsmBracket(ctx, "dsmObjectLockInfo", [&]() -> dsmStatus_t {
    return dbObjectLockInfo(ctx, number, kind, rowid, mode);
  });
}

dsmStatus_t dsmObjectUnlock(dsmContext* ctx, int32_t number, int32_t kind, int64_t rowid,
                            uint32_t mode, const char*) {
  return dsmBracket(ctx, "dsmObjectUnlock", [&]() -> dsmStatus_t {
    const uint32_t m = mode & LK_MODE_MASK;
    if (readOnlyUser(ctx)) {
      if (kind != DSMOBJECT_SCHEMA) return 0;
      if (m == LK_X && (ctx->pusrctl->uc_usertype >> 8) != kReplAgentHighByte) return 0;
    }
    switch (kind) {
      case DSMOBJECT_TABLE:
      case DSMOBJECT_RECORD: {
        const int64_t id = kind == DSMOBJECT_TABLE ? 0 : rowid;
        if (virtualTable(number)) return 0;
        // A record's release without a row's rowid would let go of the
        // table's own lock, whose name is rowid 0.
        if (kind == DSMOBJECT_RECORD && rowid < 1) return DSM_S_FAILURE;
        if (mode & 1) {
          const lkname n{number, id};
          lkrestore(ctx, &n, mode);
        } else {
          dbUnlockRow(ctx, number, id);
        }
        return 0;
      }
      case DSMOBJECT_INDEX:
        return lkAdminUnlock(ctx, number, 0);
      case DSMOBJECT_AREA:
        return lkAdminUnlock(ctx, number, 2);
      case DSMOBJECT_SCHEMA:
        if (m == LK_S) return dblksch(ctx, LKSCH_REL_SHARE);
        if (m == LK_X) return dblksch(ctx, LKSCH_REL_EXCL);
        return DSM_S_OBJ_BAD_LOCK_MODE;
      default:
        return DSM_S_OBJ_BAD_KIND;
    }
  });
}

dsmStatus_t dsmObjectSupport(dsmContext* ctx, int16_t number, uint32_t type, int32_t capability,
                             int32_t* answer) {
  if (answer) *answer = 0;
  const dsmStatus_t rc = dsmBracket(ctx, "dsmObjectSupport", [&]() -> dsmStatus_t {
    omdesc d{};
    if (const int f = omFetch(ctx, type, number, &d)) return f;
    if (capability < 1 || capability > 4) return DSM_S_FAILURE;
    return dsmAreaSupport(ctx, d.area, capability, answer);
  });
  return rc == 0 ? 0 : DSM_S_FAILURE;
}

}  // namespace dak
