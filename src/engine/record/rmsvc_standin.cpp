// STANDIN: the object cache and the lock manager are not built.
// omGetObjectAttributes finds no object in the cache (-1, attributes left
// unset) since there is no cache yet; lkAdminLock and lkservcon give the
// single-user answers (no lock table: granted at once; the connection's
// memory is its own while the context has not marked it gone).
#include "engine/record/rmsvc.h"

#include <cstring>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/storage/bkarea.h"

namespace dak {

int omGetObjectAttributes(dsmContext*, int32_t, int32_t, uint32_t*, int) { return -1; }

int lkAdminLock(dsmContext*, int32_t, int32_t, int32_t) { return 0; }

int lkservcon(dsmContext* ctx) {
  const dbcontext* e = ctx ? ctx->pdbcontext : nullptr;
  return e && e->shmgone ? LK_SERVER_GONE : 0;
}

}  // namespace dak
