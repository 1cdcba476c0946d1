// STANDIN: reading `_StorageObject` rows needs the index cursors over its
// keys (index 1026) and the record manager's row fetch, neither of which
// the object cache can reach yet. omGet answers a database on disk with
// -1215 (the row is not found) and never invents a row; omGetObjectRecord
// reports every row unreadable (7137, -1); the broker's preload and the
// index-based choice of a new object number refuse with -1. The temporary
// database's answers (-20011: it has no rows) are complete.
#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/env/usrctl.h"
#include "engine/record/om.h"
#include "engine/record/omint.h"

namespace dak {

namespace {

constexpr int kMsgRowUnreadable = 7137;
constexpr uint16_t kBrokerBit = 0x01;

}  // namespace

int omGet(dsmContext* ctx, uint32_t, int32_t, omdesc* desc) {
  if (desc) desc->area = 0;
  return omTempDb(ctx) ? OM_NO_ROWS : OM_NOT_FOUND;
}

int omGetObjectRecord(dsmContext* ctx, int64_t, omdesc*, int16_t*, uint32_t*) {
  dsmMsgnCallBack(ctx, kMsgRowUnreadable, {-1});
  return -1;
}

int omCachePreload(dsmContext* ctx) {
  if (omTempDb(ctx)) return 0;
  const uint16_t type = ctx && ctx->pusrctl ? ctx->pusrctl->uc_usertype : 0;
  if (!(type & kBrokerBit)) return 0;
  return -1;
}

int omGetNewObjectNumberByIndex(dsmContext*, uint32_t, int32_t*) { return -1; }

}  // namespace dak
