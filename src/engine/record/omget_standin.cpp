// STANDIN: finding a `_StorageObject` row needs the index cursors over its
// keys (index 1026), which the object cache cannot reach yet. omGet answers
// a database on disk with -1215 (the row is not found) and never invents a
// row; the broker's preload and the index-based choice of a new object
// number refuse with -1. Reading a row whose rowid is known
// (omGetObjectRecord, omrow.cpp) and the temporary database's answers
// (-20011: it has no rows) are complete.
#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/env/usrctl.h"
#include "engine/record/om.h"
#include "engine/record/omint.h"

namespace dak {

namespace {

constexpr uint16_t kBrokerBit = 0x01;

}  // namespace

int omGet(dsmContext* ctx, uint32_t, int32_t, omdesc* desc) {
  if (desc) desc->area = 0;
  return omTempDb(ctx) ? OM_NO_ROWS : OM_NOT_FOUND;
}

int omCachePreload(dsmContext* ctx) {
  if (omTempDb(ctx)) return 0;
  const uint16_t type = ctx && ctx->pusrctl ? ctx->pusrctl->uc_usertype : 0;
  if (!(type & kBrokerBit)) return 0;
  return -1;
}

int omGetNewObjectNumberByIndex(dsmContext*, uint32_t, int32_t*) { return -1; }

}  // namespace dak
