// Storage objects: the object block of a new object (dbObjectCreate) and
// the areas they live in. See dbobject.h for the area kinds and the locks.
#include "engine/api/dbobject.h"

#include <optional>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/env/usrctl.h"
#include "engine/index/cxblock.h"
#include "engine/index/cxnotes.h"
#include "engine/index/cxtree.h"
#include "engine/log/rltxe.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkchain.h"
#include "engine/storage/bkcluster.h"
#include "engine/storage/bkspace.h"
#include "engine/storage/bmpool.h"
#include "engine/storage/mstrblk_format.h"
#include "engine/storage/objblk_format.h"
#include "engine/storage/objlist_format.h"

namespace dak {

namespace {

// The TXE lock's operation category of object work.
constexpr int kTxeObject = 6;
constexpr int kMsgDeletedNotFlushed = 17821;

dbObjectFlushFn objectFlush = bmObjectFlush;
dbObjectRootFn rootCreate = cxCreateIndex;

bool tempDb(dsmContext* ctx) { return ctx->pdbcontext && ctx->pdbcontext->dbType == DBTYPE_TEMP; }

// A Type II object block: the first block of a new cluster of the area,
// typed as an object block and carrying the object-list entry, listed in
// the area's object list outside the temporary database. Its dbkey, or 0.
int64_t newObjectBlock(dsmContext* ctx, bkAreaDesc* a, uint32_t type, int32_t number) {
  const bool temp = tempDb(ctx);
  objListEntry own{};
  own.serialNumber = temp ? 0 : static_cast<uint64_t>(bkObjSerialNum(ctx));
  own.objectType = static_cast<int32_t>(type);
  own.objectId = static_cast<uint16_t>(number);
  const DBKEY areaObj = BK_AREA_OBJBLOCK << a->recbits;
  const QP q =
      bkGetFromFreeChain(ctx, a, &own, areaObj, 0, OBJECTBLK, BK_TAKE_FIRST, BK_RMCOUNT_NONE);
  if (q == 0) return 0;
  const int64_t block = bkBlockDbkey(bmGetBlockPointer(ctx, q), true);
  bmReleaseBuffer(ctx, q);
  own.objDbkey = block;
  if (!temp) bkObjListAddEntry(ctx, static_cast<int32_t>(a->areaNumber), areaObj, &own);
  return block;
}

// A Type II object's clusters go to the area's free-cluster list and its
// entry leaves the object list, under the TXE lock in update mode.
void releaseObjectBlock(dsmContext* ctx, int32_t area, int64_t objectBlock) {
  rlTXEHold hold(ctx, TXE_UPDATE, kTxeObject);
  const bkAreaDesc* a = bkAreaDescOf(ctx, area);
  const DBKEY areaObj = BK_AREA_OBJBLOCK << a->recbits;
  const int32_t trid = ctx->pusrctl ? ctx->pusrctl->uc_task : 0;
  bkClistAddEntry(ctx, area, areaObj, objectBlock, trid);
  if (!tempDb(ctx)) bkObjListRemoveEntry(ctx, area, areaObj, objectBlock);
}

}  // namespace

bool dbAreaIsTypeTwo(dsmContext* ctx, int32_t area) {
  const bkAreaDesc* a = bkAreaDescOf(ctx, area);
  return a && a->version >= 2;
}

int dbObjectCreate(dsmContext* ctx, int32_t area, int32_t* number, uint32_t type,
                   uint32_t attributes, int64_t* objectBlock, int64_t* root, int txe) {
  (void)attributes;  // the index layer reads them from the object's descriptor
  std::optional<rlTXEHold> hold;
  if (txe) hold.emplace(ctx, TXE_SHARE, kTxeObject);
  bkAreaDesc* a = bkAreaDescOf(ctx, area);
  if (!a) return DB_OBJ_CREATE_FAILED;
  const bool shared = a->version < 2 || (type == OM_INDEX && tempDb(ctx));
  if (shared) {
    *objectBlock = BK_AREA_OBJBLOCK << a->recbits;
  } else {
    *objectBlock = newObjectBlock(ctx, a, type, *number);
    if (*objectBlock == 0) return DB_OBJ_CREATE_FAILED;
  }
  *root = 0;
  if (type != OM_INDEX) return 0;
  // The TXE lock, when held, is ours already: the index layer takes none.
  const int32_t asked = *number;
  const int n = rootCreate(ctx, asked, area, *objectBlock, root, 0);
  // The index is made when the answer is its number: the one asked for, or
  // a new one for -1. Anything else is a failure, -1 or the object cache's
  // code from choosing a number (some of which lie among the virtual
  // indexes' numbers, which come back as asked).
  if (asked == -1 ? n <= 0 : n != asked) {
    // The object block made for the index is named by nothing now.
    if (!shared) releaseObjectBlock(ctx, area, *objectBlock);
    *objectBlock = 0;
    *root = 0;
    return DB_OBJ_CREATE_FAILED;
  }
  *number = n;
  return 0;
}

namespace {

// The index layer deletes an index of a Type I area or of the temporary
// database itself; other objects' space goes back here.
bool indexLayerDeletes(dsmContext* ctx, int32_t area, int32_t type) {
  return type == int32_t(OM_INDEX) && (!dbAreaIsTypeTwo(ctx, area) || tempDb(ctx));
}

}  // namespace

bool dbObjectIndexLayerDeletes(dsmContext* ctx, int32_t area, int32_t type) {
  return indexLayerDeletes(ctx, area, type);
}

int dbObjectDeleteRefused(dsmContext* ctx, int32_t area, int32_t number, int32_t type) {
  return indexLayerDeletes(ctx, area, type) ? cxIndexDeleteRefused(ctx, area, number) : 0;
}

int dbObjectDelete(dsmContext* ctx, int32_t area, int64_t objectBlock, int64_t root, int32_t number,
                   int32_t type, int withTable, void* tableDesc) {
  const bool temp = tempDb(ctx);
  const bool typeTwo = dbAreaIsTypeTwo(ctx, area);
  if (indexLayerDeletes(ctx, area, type))
    return cxIndexDelete(ctx, area, objectBlock, root, number, withTable,
                         static_cast<const omdesc*>(tableDesc));
  if (!typeTwo) return 0;  // its blocks stay on the area's chains
  releaseObjectBlock(ctx, area, objectBlock);
  // Buffers of an encrypted object must not outlive it. The policy cache
  // is not kept yet, so every object of a database with encryption enabled
  // is flushed: more writes than needed, never a stale buffer.
  const MSTRBLK* mb = ctx->pdbcontext ? ctx->pdbcontext->pmstrblk : nullptr;
  if (temp || !mb || mb->mb_encPolicyArea == 0) return 0;
  // The delete is done and stays done: a failed flush is not a failed
  // delete, which a caller would retry or report as an object still there.
  const int rc = objectFlush(ctx, area, number, type);
  if (rc == 0) return 0;
  dsmMsgnCallBack(ctx, kMsgDeletedNotFlushed, {number, type, area, rc});
  return DB_OBJ_DELETED_NOT_FLUSHED;
}

void dbObjectSetFlush(dbObjectFlushFn flush) { objectFlush = flush ? flush : bmObjectFlush; }

void dbObjectSetRootCreate(dbObjectRootFn create) { rootCreate = create ? create : cxCreateIndex; }

int dbObjectUncreate(dsmContext* ctx, int32_t area, int64_t objectBlock, int64_t root,
                     int32_t number, uint32_t type) {
  if (type == OM_INDEX && (!dbAreaIsTypeTwo(ctx, area) || tempDb(ctx))) {
    // The root is the index's one block. It is freed by a physical note: a
    // rollback undoes neither that nor the root's allocation, and leaves it
    // free. The logical kill of a delete would be rolled back by rebuilding
    // the index into another block, which no row names.
    if (root <= 0) return 0;
    rlTXEHold hold(ctx, TXE_UPDATE, kTxeObject);
    cxBlockHandle h{};
    cxGetIndexBlock(ctx, &h, area, root, BM_EXCL);
    if (!h.buffer) return DB_OBJ_CREATE_FAILED;
    const int rc = cxFreeBlock(ctx, &h, objectBlock);
    bmReleaseBuffer(ctx, h.buffer);
    return rc == 0 ? 0 : DB_OBJ_CREATE_FAILED;
  }
  // A Type II object's run goes to the free-cluster list as a delete's
  // does; a rollback takes it back through the undo of its creation.
  return dbObjectDelete(ctx, area, objectBlock, root, number, int32_t(type), 0, nullptr);
}

}  // namespace dak
