// The row calls of the storage-manager API and the audit-table access
// checks (see dsmrecord.h). Single user: the record and record-get locks
// are the lock manager's single-user answer (no lock table: granted, nothing
// held), so none is taken here, as in the record manager.
#include "engine/api/dsmrecord.h"
#include "engine/api/dsmint.h"

#include <cstring>

#include <vector>

#include "engine/api/dsmbracket.h"
#include "engine/api/dsmmsg.h"
#include "engine/api/dsmtrans.h"
#include "engine/env/audctx.h"
#include "engine/env/dbcontext.h"
#include "engine/env/shmseg.h"
#include "engine/env/usrctl.h"
#include "engine/index/cxbtree.h"
#include "engine/index/cxcursor.h"
#include "engine/index/cxentry.h"
#include "engine/index/keyformat.h"
#include "engine/record/om.h"
#include "engine/record/rec.h"
#include "engine/record/recfield.h"
#include "engine/record/rm.h"
#include "engine/record/rmsvc.h"

namespace dak {
namespace {

// The operations in the order of a table-statistics entry's counts and of
// the row-trigger hook lists.
enum class RecOp { kRead = 0, kUpdate = 1, kCreate = 2, kDelete = 3 };

// What a refusal of the change names.
const char* opName(RecOp op) {
  switch (op) {
    case RecOp::kCreate:
      return "creating a row";
    case RecOp::kUpdate:
      return "updating a row";
    case RecOp::kDelete:
      return "deleting a row";
    default:
      return "reading a row";
  }
}

constexpr int kMsgImagePastBuffer = 17960;
constexpr int kMsgBufferWithoutAddress = 17961;
constexpr int kMsgImageOfAnotherTable = 17929;
constexpr int kMsgChainBroken = 10833;  // rowid, area, cause

bool isVirtual(int32_t table) { return table < OM_PSEUDO_LIMIT; }

bool isTempDb(dsmContext* ctx) {
  const dbcontext* db = ctx->pdbcontext;
  return db && (db->dbType == DBTYPE_TEMP || db->dbCode == DBTYPE_TEMP);
}


// Whether the read-only test, the access check and the hooks apply.
bool guarded(dsmContext* ctx, int32_t table) { return !isVirtual(table) && !isTempDb(ctx); }

uint16_t userType(dsmContext* ctx) {
  if (ctx->pusrctl) return ctx->pusrctl->uc_usertype;
  return ctx->pdbcontext ? static_cast<uint16_t>(ctx->pdbcontext->usrType) : 0;
}

bool passesByType(uint16_t type) {
  return type == DSM_UT_AUDIT_ENABLE || type == DSM_UT_ENCRYPT_ENABLE;
}

const audUserContext* auditContext(dsmContext* ctx) {
  return ctx->pusrctl ? static_cast<const audUserContext*>(ctx->pusrctl->uc_audCtx) : nullptr;
}

bool auditTable(int32_t table) { return table >= DSM_AUD_FIRST && table <= DSM_AUD_LAST; }

// The permission bits a create or delete of an audit table needs (any one).
uint16_t writePermission(int32_t table) {
  if (table == DSM_AUD_DATA || table == DSM_AUD_DATA_VALUE) return AUD_PERM_LOAD;
  if (table == DSM_AUD_EVENT) return AUD_PERM_LOAD | AUD_PERM_AUDIT;
  return AUD_PERM_AUDIT;
}

// The user's count of `op` for the table when its number lies in the
// statistics range: entries of 40 bytes, reads, updates, creates, deletes.
void countOp(dsmContext* ctx, int32_t table, RecOp op) {
  const dbcontext* db = ctx->pdbcontext;
  const dbshm* p = db ? db->pdbpub : nullptr;
  if (!p || !ctx->pusrctl || p->tableRange <= 0) return;
  const int64_t at = int64_t{table} - p->tableBase;
  if (at < 0 || at >= p->tableRange) return;
  auto* stats = static_cast<uint8_t*>(shmQPtoP(ctx, ctx->pusrctl->uc_qtableStats));
  if (!stats) return;
  uint8_t* cell = stats + at * 40 + int(op) * 8;
  uint64_t n;
  std::memcpy(&n, cell, 8);
  ++n;
  std::memcpy(cell, &n, 8);
}

int hookList(RecOp op) {
  switch (op) {
    case RecOp::kRead: return DB_HOOK_GET;
    case RecOp::kCreate: return DB_HOOK_CREATE;
    case RecOp::kUpdate: return DB_HOOK_UPDATE;
    case RecOp::kDelete: return DB_HOOK_DELETE;
  }
  return DB_HOOK_GET;
}

// The database's row-trigger hooks of `op`, in list order; the first
// non-zero result ends the call.
dsmStatus_t runHooks(dsmContext* ctx, dsmRecord* rec, int flags, RecOp op) {
  const dbcontext* db = ctx->pdbcontext;
  for (const dbRowTrigger* h = db ? db->rowTriggerHooks[hookList(op)] : nullptr; h && *h; ++h)
    if (const int rc = (*h)(ctx, rec, flags)) return rc;
  return 0;
}

// The table's descriptor as the record manager takes it. Table 0 is no
// table: its descriptor stands for any row of a data block, and a read
// through it takes a Type II block of any object for its own.
dsmStatus_t tableObject(dsmContext* ctx, int32_t table, omdesc* obj) {
  *obj = omdesc{};
  if (table == 0) return OM_NOT_FOUND;
  return omFetch(ctx, OM_TABLE, table, obj);
}

constexpr int kMsgNoRowAt = 10831;  // rowid, area, cause
constexpr int kCauseUpdate = 4;      // the record manager's cause of a rewrite

// What the rowid holds for a rewrite or delete of `table`'s row.
enum class RowAt { kOwn, kOtherTable, kNone };

// Whether the row at `rowid` is `table`'s: the tables of a Type I area
// share its blocks and only the image's table number tells their rows
// apart, as the read checks before it hands a row back. kNone when no row
// is read there: no entry, a delete's placeholder, a continuation.
RowAt rowAt(dsmContext* ctx, const omdesc& obj, DBKEY rowid, int32_t table) {
  // The table number is field 1, behind the skip table of a row of many
  // fields: a short head serves unless that table is long.
  uint8_t head[256];
  int32_t n = rmRecordFetchN(ctx, obj, 0, rowid, head, int32_t(sizeof head), 0);
  if (n < 1) return RowAt::kNone;
  int32_t found = recGetTableNum(head, head + n);
  if (found == 0 && n == int32_t(sizeof head)) {
    std::vector<uint8_t> row(RM_MAX_ROW);
    n = rmRecordFetch(ctx, obj, rowid, row.data(), RM_MAX_ROW, 0);
    if (n < 1 || n > RM_MAX_ROW) return RowAt::kNone;
    found = recGetTableNum(row.data(), row.data() + n);
  }
  return found == table ? RowAt::kOwn : RowAt::kOtherTable;
}

// A delete refuses another table's row (-1); the record manager refuses
// a rowid that holds no row itself.
dsmStatus_t otherTablesRow(dsmContext* ctx, const omdesc& obj, DBKEY rowid, int32_t table) {
  return rowAt(ctx, obj, rowid, table) == RowAt::kOtherTable ? DSM_S_REC_NOROW : 0;
}

// A rewrite refuses another table's row and a rowid that holds no row,
// this one as the record manager refuses a rowid without an entry (10831,
// -1). The record manager rewrites a delete's placeholder as a live row,
// as the delete's undo must: let through, the rewrite brought a deleted
// row back, even one still held by the transaction that deleted it.
dsmStatus_t notTablesRow(dsmContext* ctx, const omdesc& obj, DBKEY rowid, int32_t table) {
  switch (rowAt(ctx, obj, rowid, table)) {
    case RowAt::kOwn: return 0;
    case RowAt::kOtherTable: return DSM_S_REC_NOROW;
    case RowAt::kNone: break;
  }
  dsmMsgnCallBack(ctx, kMsgNoRowAt, {static_cast<long long>(rowid), obj.area, kCauseUpdate});
  return DSM_S_REC_NOROW;
}

using AccessCheck = dsmStatus_t (*)(dsmContext*, int32_t, int);

// What create, update and delete refuse before entering the bracket: a
// read-only user, the access check's refusal, a change that lacks its
// transaction (it could not be rolled back, a delete would leave a
// placeholder of no transaction, and the row's key change would end the
// process), a hook's non-zero result.
dsmStatus_t guard(dsmContext* ctx, dsmRecord* rec, int flags, RecOp op, AccessCheck check) {
  if (!guarded(ctx, rec->table)) return 0;
  if (dsmChangeRefused(ctx, opName(op))) return DSM_S_REC_READONLY;
  if (const dsmStatus_t rc = check(ctx, rec->table, flags)) return rc;
  if (dsmTransactionMissing(ctx)) return DSM_S_NO_TRANSACTION;
  return runHooks(ctx, rec, flags, op);
}

// The image a create or update hands over: recLength bytes of pbuffer,
// which holds maxLength (0: its size not given). An image with no buffer,
// or longer than its buffer, is refused before anything reads it: the
// bytes past the buffer would be stored as the row, or read from nowhere.
dsmStatus_t imageFault(dsmContext* ctx, const dsmRecord* rec, const char* call) {
  const bool noBuffer = !rec->pbuffer && rec->recLength > 0;
  if (!noBuffer && (rec->maxLength == 0 || rec->recLength <= rec->maxLength)) return 0;
  dsmMsgnCallBack(ctx, kMsgImagePastBuffer,
                  {call, static_cast<long long>(rec->recLength),
                   static_cast<long long>(rec->pbuffer ? rec->maxLength : 0)});
  return RM_BADLEN;
}

void tableFromImage(dsmRecord* rec) {
  rec->table = static_cast<int16_t>(recGetTableNum(rec->pbuffer, rec->pbuffer + rec->recLength));
}

// A create or rewrite of a stored table's row whose image carries another
// table number (or none: no row image) is refused, once the table is known
// to exist, before anything is written: the row would stand where the table's reads refuse it as
// another table's, and in a Type I area the other table would read it as
// its own, a row none of its indexes name. Virtual tables check their own.
dsmStatus_t imageOfAnotherTable(dsmContext* ctx, const dsmRecord* rec, const char* call) {
  if (rec->recLength == 0) return 0;
  const int32_t carried = recGetTableNum(rec->pbuffer, rec->pbuffer + rec->recLength);
  if (carried == rec->table) return 0;
  dsmMsgnCallBack(ctx, kMsgImageOfAnotherTable, {call, carried, int32_t{rec->table}});
  return DSM_S_REC_NOROW;
}

}  // namespace

dsmStatus_t dbRecordCreateCheck(dsmContext* ctx, int32_t table, int flags) {
  if (!auditTable(table) || passesByType(userType(ctx))) return 0;
  if (flags & DSM_REC_CREATE_AUDIT_PASS) return 0;
  const audUserContext* a = auditContext(ctx);
  return a && (a->permissions & writePermission(table)) ? 0 : DSM_S_AUD_CREATE;
}

dsmStatus_t dbRecordUpdateCheck(dsmContext* ctx, int32_t table, int flags) {
  if (!auditTable(table) || passesByType(userType(ctx))) return 0;
  if (flags & DSM_REC_UPDATE_AUDIT_PASS) return 0;
  const audUserContext* a = auditContext(ctx);
  // Audit data is never rewritten.
  if (!a || table == DSM_AUD_DATA || table == DSM_AUD_DATA_VALUE) return DSM_S_AUD_UPDATE;
  return (a->permissions & AUD_PERM_AUDIT) ? 0 : DSM_S_AUD_UPDATE;
}

dsmStatus_t dbRecordDeleteCheck(dsmContext* ctx, int32_t table) {
  if (!auditTable(table)) return 0;
  const uint16_t t = userType(ctx);
  if (passesByType(t) || t == DSM_UT_REVERT) return 0;
  const audUserContext* a = auditContext(ctx);
  return a && (a->permissions & writePermission(table)) ? 0 : DSM_S_AUD_DELETE;
}

dsmStatus_t dbRecordGetCheck(dsmContext* ctx, int32_t table) {
  if (!auditTable(table) || passesByType(userType(ctx))) return 0;
  if (ctx->pdbcontext && (ctx->pdbcontext->accessEnv & DSM_ACCESS_AUDIT_READ)) return 0;
  const audUserContext* a = auditContext(ctx);
  if (!a) return DSM_S_AUD_GET;
  uint16_t need = AUD_PERM_AUDIT | AUD_PERM_INTERNAL;
  if (table == DSM_AUD_DATA || table == DSM_AUD_DATA_VALUE) need |= AUD_PERM_LOAD;
  return (a->permissions & need) ? 0 : DSM_S_AUD_GET;
}

dsmStatus_t dbRecordGet(dsmContext* ctx, dsmRecord* rec) {
  countOp(ctx, rec->table, RecOp::kRead);
  // No row is longer than RM_MAX_ROW: a larger buffer is not needed whole.
  const int32_t size =
      rec->maxLength > uint32_t(RM_MAX_ROW) ? RM_MAX_ROW : static_cast<int32_t>(rec->maxLength);
  int32_t n;
  if (isVirtual(rec->table)) {
    n = rmFetchVirtual(ctx, rec->table, rec->recid, rec->pbuffer, size);
  } else {
    omdesc obj;
    if (const dsmStatus_t rc = tableObject(ctx, rec->table, &obj)) return rc;
    // First single-fragment rows only: an unsplit row needs no further lock.
    n = rmRecordFetch(ctx, obj, rec->recid, rec->pbuffer, size, 1);
    if (n == RM_SPLIT) {
      // A split row is read following its fragments under a share
      // record-get lock, the single-user answer of which holds nothing.
      n = rmRecordFetch(ctx, obj, rec->recid, rec->pbuffer, size, 0);
    }
    // A chain whose bytes come to more than the longest row is damaged:
    // no buffer takes that length, and a caller that grew its buffer to it
    // would be told the same again for ever.
    if (n > RM_MAX_ROW) {
      dsmMsgnCallBack(ctx, kMsgChainBroken, {static_cast<long long>(rec->recid), obj.area, 1});
      return DSM_S_REC_NOROW;
    }
  }
  if (n > size) {
    rec->recLength = static_cast<uint32_t>(n);
    return DSM_S_REC_BUFSHORT;
  }
  if (n < 1) return n;
  // The rowid may hold a row of another table of the same area.
  if (recGetTableNum(rec->pbuffer, rec->pbuffer + n) != rec->table) return DSM_S_REC_NOROW;
  rec->recLength = static_cast<uint32_t>(n);
  return 0;
}

dsmStatus_t dsmRecordGet(dsmContext* ctx, dsmRecord* rec, int flags) {
  if (!ctx || !rec) return DSM_S_INVALID_CONTEXT;
  if (rec->recid < 1) return DSM_S_REC_NOROW;
  // A size without a buffer: the read copied nothing and found no table
  // number in nothing, answering "no row" for a row that is there.
  if (!rec->pbuffer && rec->maxLength > 0) {
    dsmMsgnCallBack(ctx, kMsgBufferWithoutAddress,
                    {"dsmRecordGet", static_cast<long long>(rec->maxLength)});
    return RM_BADLEN;
  }
  const bool g = guarded(ctx, rec->table);
  const dsmStatus_t rc = dsmBracket(ctx, "dsmRecordGet", [&]() -> dsmStatus_t {
    if (g) {
      if (const dsmStatus_t c = dbRecordGetCheck(ctx, rec->table)) return c;
    }
    return dbRecordGet(ctx, rec);
  });
  // Reads are allowed to read-only users: only the hooks follow a read.
  if (rc != 0 || !g) return rc;
  return runHooks(ctx, rec, flags, RecOp::kRead);
}

dsmStatus_t dsmRecordCreate(dsmContext* ctx, dsmRecord* rec, int flags) {
  if (!ctx || !rec) return DSM_S_INVALID_CONTEXT;
  if (const dsmStatus_t rc = imageFault(ctx, rec, "dsmRecordCreate")) return rc;
  if (flags & DSM_REC_TABLE_FROM_IMAGE) tableFromImage(rec);
  if (const dsmStatus_t rc = guard(ctx, rec, flags, RecOp::kCreate, dbRecordCreateCheck)) return rc;
  return dsmBracket(ctx, "dsmRecordCreate", [&]() -> dsmStatus_t {
    if (isVirtual(rec->table)) {
      countOp(ctx, rec->table, RecOp::kCreate);
      const int id = rmCreateVirtual(ctx, rec->table, rec->pbuffer, static_cast<int32_t>(rec->recLength));
      if (id <= 0) return id < 0 ? id : DSM_S_REC_NOROW;
      rec->recid = id;
      return 0;
    }
    if (dsmChangeRefused(ctx, opName(RecOp::kCreate))) return DSM_S_REC_READONLY;
    omdesc obj;
    if (const dsmStatus_t rc = tableObject(ctx, rec->table, &obj)) return rc;
    if (const dsmStatus_t rc = imageOfAnotherTable(ctx, rec, "dsmRecordCreate")) return rc;
    // Flags 3: lock the new rowid, check the area again.
    const DBKEY id =
        rmRecordCreateIt(ctx, obj, rec->pbuffer, static_cast<int32_t>(rec->recLength), 3);
    if (id < 0) return static_cast<dsmStatus_t>(id);
    if (id == 0) return DSM_S_REC_NOROW;
    rec->recid = id;
    countOp(ctx, rec->table, RecOp::kCreate);
    return 0;
  });
}

dsmStatus_t dsmRecordUpdate(dsmContext* ctx, dsmRecord* rec, int flags, const char* lockWaitName) {
  if (!ctx || !rec) return DSM_S_INVALID_CONTEXT;
  (void)lockWaitName;  // names the wait for the row's exclusive lock (single user: none)
  if (const dsmStatus_t rc = imageFault(ctx, rec, "dsmRecordUpdate")) return rc;
  if (flags & DSM_REC_TABLE_FROM_IMAGE) tableFromImage(rec);
  if (const dsmStatus_t rc = guard(ctx, rec, flags, RecOp::kUpdate, dbRecordUpdateCheck)) return rc;
  return dsmBracket(ctx, "dsmRecordUpdate", [&]() -> dsmStatus_t {
    const int32_t imageTable = recGetTableNum(rec->pbuffer, rec->pbuffer + rec->recLength);
    if (isVirtual(rec->table)) {
      countOp(ctx, imageTable, RecOp::kUpdate);
      return rmUpdateVirtual(ctx, rec->table, rec->recid, rec->pbuffer, static_cast<int32_t>(rec->recLength));
    }
    if (dsmChangeRefused(ctx, opName(RecOp::kUpdate))) return DSM_S_REC_READONLY;
    const dbcontext* db = ctx->pdbcontext;
    if (db && db->usrType == DSM_UT_SELF_SERVICE && (db->shmgone || lkservcon(ctx) != 0))
      return LK_SERVER_GONE;
    countOp(ctx, imageTable, RecOp::kUpdate);
    omdesc obj;
    if (const dsmStatus_t rc = tableObject(ctx, rec->table, &obj)) return rc;
    if (const dsmStatus_t rc = imageOfAnotherTable(ctx, rec, "dsmRecordUpdate")) return rc;
    if (const dsmStatus_t rc = notTablesRow(ctx, obj, rec->recid, rec->table)) return rc;
    return rmRecordUpdateIt(ctx, obj, rec->recid, rec->pbuffer,
                            static_cast<int32_t>(rec->recLength), 0);
  });
}

dsmStatus_t dsmRecordDelete(dsmContext* ctx, dsmRecord* rec, int flags, const char* lockWaitName) {
  if (!ctx || !rec) return DSM_S_INVALID_CONTEXT;
  auto check = [](dsmContext* c, int32_t table, int) { return dbRecordDeleteCheck(c, table); };
  if (const dsmStatus_t rc = guard(ctx, rec, flags, RecOp::kDelete, check)) return rc;
  return dsmBracket(ctx, "dsmRecordDelete", [&]() -> dsmStatus_t {
    if (isVirtual(rec->table)) {
      countOp(ctx, rec->table, RecOp::kDelete);
      return rmDeleteVirtual(ctx, rec->table, rec->recid);
    }
    if (dsmChangeRefused(ctx, opName(RecOp::kDelete))) return DSM_S_REC_READONLY;
    countOp(ctx, rec->table, RecOp::kDelete);
    omdesc obj;
    if (tableObject(ctx, rec->table, &obj) == 0) {
      if (const dsmStatus_t rc = otherTablesRow(ctx, obj, rec->recid, rec->table)) return rc;
    }
    return rmDelete(ctx, rec->table, rec->recid, lockWaitName);
  });
}

int dbRecordGetTemplateId(dsmContext* ctx, int16_t table, int64_t* templateRowid, dsmRecord* rec) {
  constexpr int16_t kFileIndex = 1032;  // `_File` by table number
  constexpr int16_t kFileTable = -1;
  constexpr uint32_t kFTemplate = 9;
  constexpr int kWorkBuffer = 3600;
  constexpr int kKeyRoom = 1991;
  if (!ctx || !templateRowid) return DSM_S_INVALID_CONTEXT;
  *templateRowid = 0;
  // Low and high bracket keys: the table number, then the lowest or the
  // highest value.
  recFieldValue number{};
  number.type = REC_LONG;
  number.value.longValue = table;
  recFieldValue low{}, high{};
  low.type = high.type = REC_LONG;
  low.indicator = REC_LOW_FILLER;
  high.indicator = REC_HIGH_FILLER;
  const recFieldValue* lowComps[] = {&number, &low};
  const recFieldValue* highComps[] = {&number, &high};
  dsmKey keyLow{}, keyHigh{};
  keyLow.index = keyHigh.index = kFileIndex;
  keyLow.count = keyHigh.count = 2;
  int rc = keyBuild(KEY_KIND_ENTRY, ctx, lowComps, kKeyRoom, &keyLow);
  if (rc != 0) {
    dsmMsgdCallBack(ctx, "%LdbRecordGetTemplateId: keyBuild: keyLow");
    return rc;
  }
  rc = keyBuild(KEY_KIND_ENTRY, ctx, highComps, kKeyRoom, &keyHigh);
  if (rc != 0) {
    dsmMsgdCallBack(ctx, "%LdbRecordGetTemplateId: keyBuild: keyHi");
    return rc;
  }
  if ((rc = cxGetIndexInfo(ctx, &keyLow, nullptr)) != 0 ||
      (rc = cxGetIndexInfo(ctx, &keyHigh, nullptr)) != 0) {
    dsmMsgdCallBack(ctx, "%LdbRecordGetTemplateId: find fail %l", {rc});
    return rc;
  }
  cxCursorId cursor = CX_NO_CURSOR;
  int64_t rowid = 0;
  rc = cxRowidFind(ctx, &keyLow, &keyHigh, &cursor, kFileTable, &rowid, 0, CX_FIND_FIRST, 0);
  cxDeactivateCursor(ctx, &cursor);
  if (rc == CX_END) {
    dsmMsgdCallBack(ctx, "%LdbRecordGetTemplateId: endloop %l", {rc});
    return DSM_S_FAILURE;
  }
  if (rc != 0) {
    dsmMsgdCallBack(ctx, "%LdbRecordGetTemplateId: find fail %l", {rc});
    return rc;
  }
  std::vector<uint8_t> buf(kWorkBuffer);
  dsmRecord file;
  file.table = kFileTable;
  file.recid = rowid;
  for (;;) {
    file.pbuffer = buf.data();
    file.maxLength = static_cast<uint32_t>(buf.size());
    rc = dbRecordGet(ctx, &file);
    // Grown once to the length asked for; a read that asks for no more
    // than it was given, or for more than any row holds, is answered.
    if (rc != DSM_S_REC_BUFSHORT || file.recLength <= buf.size() ||
        file.recLength > uint32_t(RM_MAX_ROW))
      break;
    buf.resize(file.recLength);
  }
  if (rc != 0) {
    dsmMsgdCallBack(ctx, "%LdbRecordGetTemplateId: failure %l", {rc});
    return rc;
  }
  int64_t id = 0;
  uint32_t ind = 0;
  if (recGetLONG64(buf.data(), kFTemplate, 0, &id, &ind, buf.data() + file.recLength) != REC_OK ||
      ind != REC_VALUE)
    return DSM_S_FAILURE;
  *templateRowid = id;
  if (rec) {
    rec->recid = rowid;
    rec->recLength = file.recLength;
    if (!rec->pbuffer || rec->maxLength < file.recLength) return DSM_S_REC_BUFSHORT;
    std::memcpy(rec->pbuffer, buf.data(), file.recLength);
  }
  return 0;
}

}  // namespace dak
