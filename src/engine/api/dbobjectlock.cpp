// Locks on storage objects by object kind: tables and records through the
// lock manager's record and table locks, indexes and areas through its
// administration locks, the schema through the schema lock.
#include "engine/api/dbobject.h"
#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbsvc.h"
#include "engine/env/usrctl.h"
#include "engine/record/lk.h"
#include "engine/record/rmsvc.h"

namespace dak {

namespace {

// Administration-lock classes of indexes and areas.
constexpr int32_t kAdminIndex = 0;
constexpr int32_t kAdminArea = 2;
// A read-only replication agent still takes the exclusive schema lock.
constexpr uint16_t kReplAgentLow = 0x0A00;
constexpr uint16_t kReplAgentHigh = 0x0AFF;
// The wait kinds a queued schema request waits with.
constexpr int kWaitSchemaShare = 2;
constexpr int kWaitSchemaExcl = 3;

bool readOnly(dsmContext* ctx) { return ctx->pusrctl && ctx->pusrctl->uc_readOnly; }

bool replicationAgent(dsmContext* ctx) {
  const uint16_t t = ctx->pusrctl ? ctx->pusrctl->uc_usertype : 0;
  return t >= kReplAgentLow && t <= kReplAgentHigh;
}

// The schema lock in `mode` (share or exclusive), waiting while queued.
int schemaLock(dsmContext* ctx, uint32_t mode, const char* name) {
  const bool excl = mode == LK_X;
  if (!excl && mode != LK_S) return DB_OBJ_BAD_LOCK;
  int rc;
  while ((rc = dblksch(ctx, excl ? LKSCH_EXCL : LKSCH_SHARE)) == LK_QUEUED) {
    const int w = lkwait(ctx, excl ? kWaitSchemaExcl : kWaitSchemaShare, name);
    if (w != 0) {
      // Nobody asks again for this request: left queued, it would hold
      // later share requests behind it and take their wake-up.
      dblkschLeave(ctx);
      return w;
    }
  }
  // A share grant answers the user's schema-changed word; that word set
  // means the schema changed under the caller: refused.
  return rc == LKSCH_CHANGED ? DB_OBJ_SCHEMA_REFUSED : rc;
}

}  // namespace

int dbObjectLock(dsmContext* ctx, int32_t number, int32_t kind, int64_t rowid, uint32_t mode,
                 const char* name) {
  const uint32_t m = mode & LK_MODE_MASK;
  if (readOnly(ctx)) {
    if (kind != DSMOBJECT_SCHEMA) return 0;
    if (m == LK_X && !replicationAgent(ctx)) return 0;
  }
  switch (kind) {
    case DSMOBJECT_TABLE:
      return dbLockRowOrTable(ctx, number, 1, 0, mode, name);
    case DSMOBJECT_RECORD:
      if (m != LK_S && m != LK_X) return DB_OBJ_BAD_LOCK;
      // Rowid 0 is the name of the table's own lock, and no row has a
      // rowid below 1: such a "record" lock would lock the whole table.
      if (rowid < 1) return DSM_S_FAILURE;
      return dbLockRowOrTable(ctx, number, 0, rowid, mode, name);
    case DSMOBJECT_INDEX:
      return lkAdminLock(ctx, number, kAdminIndex, static_cast<int32_t>(mode));
    case DSMOBJECT_AREA:
      return lkAdminLock(ctx, number, kAdminArea, static_cast<int32_t>(mode));
    case DSMOBJECT_SCHEMA:
      return schemaLock(ctx, m, name);
    default:
      return DB_OBJ_BAD_LOCK;
  }
}

int dbObjectLockInfo(dsmContext* ctx, int32_t number, int32_t kind, int64_t rowid,
                     uint32_t* mode) {
  // The held mode is the call's one answer: without a place for it the
  // call has nothing to say.
  if (!mode) return -1;
  *mode = 0;
  switch (kind) {
    case DSMOBJECT_TABLE:
    case DSMOBJECT_RECORD: {
      const lkname n{number, kind == DSMOBJECT_TABLE ? 0 : rowid};
      return lkcheck(ctx, &n, mode);
    }
    case DSMOBJECT_SCHEMA: {
      int32_t held = 0;
      dblkschcheck(ctx, &held);
      *mode = static_cast<uint32_t>(held);
      return 0;
    }
    case DSMOBJECT_INDEX:
      dsmMsgdCallBack(ctx, "%LdbObjectLockInfo: parameter %s unsupported", {"DSMOBJECT_INDEX"});
      return -1;
    case DSMOBJECT_AREA:
      dsmMsgdCallBack(ctx, "%LdbObjectLockInfo: parameter %s unsupported", {"DSMOBJECT_AREA"});
      return -1;
    default:
      dsmMsgdCallBack(ctx, "%LdbObjectLockInfo: unknown Object", {});
      return -1;
  }
}

}  // namespace dak
