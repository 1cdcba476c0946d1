// STANDIN: the lock manager is not built. lkAdminLock and lkservcon give
// the single-user answers (no lock table: granted at once; the connection's
// memory is its own while the context has not marked it gone).
#include "engine/record/rmsvc.h"

#include <cstring>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/storage/bkarea.h"

namespace dak {

int lkAdminLock(dsmContext*, int32_t, int32_t, int32_t) { return 0; }

int lkservcon(dsmContext* ctx) {
  const dbcontext* e = ctx ? ctx->pdbcontext : nullptr;
  return e && e->shmgone ? LK_SERVER_GONE : 0;
}

}  // namespace dak
