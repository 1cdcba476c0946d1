// Global (XA) transaction branches (dbxa.h): the XID comparison, and the
// operations on the XID table.
#include <cstring>

#include "engine/api/dsmmsg.h"
#include "engine/log/dbxa.h"

namespace dak {

namespace {

constexpr int kMsgNotAvailable = 17290;
constexpr int kRefused = -1;

bool lengthsSound(const dbxaXID* x) {
  return x->gtridLen >= 1 && x->gtridLen <= 64 && x->bqualLen >= 1 && x->bqualLen <= 64;
}

int refuse(dsmContext* ctx, const char* operation) {
  dsmMsgnCallBack(ctx, kMsgNotAvailable, {operation});
  return kRefused;
}

}  // namespace

int dbxaCompare(const dbxaXID* a, const dbxaXID* b) {
  if (!a || !b || a->formatID < 0 || b->formatID < 0 || a->formatID != b->formatID) return 1;
  if (a->gtridLen != b->gtridLen || a->bqualLen != b->bqualLen) return 1;
  // Lengths out of range never match: the data bytes they would cover are
  // not all inside the record.
  if (!lengthsSound(a)) return 1;
  const size_t n = static_cast<size_t>(a->gtridLen + a->bqualLen);
  return std::memcmp(a->data, b->data, n) == 0 ? 0 : 1;
}

// STANDIN: the XID table is not built: no branch has an entry, so the lookups find none
xidentry* dbxaXIDfind(dsmContext*, const dbxaXID*, int) { return nullptr; }
xidentry* dbxaGlobalTxnReserve(dsmContext*, const dbxaXID*, int16_t) { return nullptr; }

// STANDIN: the XA requests on the XID table are not built: each refuses with message 17290 and -1, changing nothing
int dbxaStart(dsmContext* ctx, const dbxaXID*, int32_t, dbxaBranchCtx*) { return refuse(ctx, "dbxaStart"); }
int dbxaEnd(dsmContext* ctx, xidentry*, int32_t, int16_t) { return refuse(ctx, "dbxaEnd"); }
int dbxaGlobalPrepare(dsmContext* ctx, const dbxaXID*, int32_t) { return refuse(ctx, "dbxaGlobalPrepare"); }
int dbxaGlobalCommit(dsmContext* ctx, xidentry*, int32_t, dbxaBranchCtx*) {
  return refuse(ctx, "dbxaGlobalCommit");
}
int dbxaRollback(dsmContext* ctx, xidentry*, int32_t, dbxaBranchCtx*) { return refuse(ctx, "dbxaRollback"); }
int dbxaBldRecoverList(dsmContext* ctx, int32_t, dbxaXID*, int32_t* count, int32_t, int) {
  if (count) *count = 0;
  return refuse(ctx, "dbxaBldRecoverList");
}
int dbxaSchemaChangeSet(dsmContext* ctx, xidentry*, int16_t) { return refuse(ctx, "dbxaSchemaChangeSet"); }

}  // namespace dak
