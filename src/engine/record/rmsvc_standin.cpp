// STANDIN: the record manager's block formats and the lock manager are not
// built. rmFormat writes the empty body only; lkAdminLock and lkservcon
// give the single-user answers (no lock table: granted at once; the connection's
// memory is its own while the context has not marked it gone).
#include "engine/record/rmsvc.h"

#include <cstring>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/storage/bkarea.h"

namespace dak {

void rmFormat(dsmContext* ctx, uint8_t* body, int32_t bodySize, int32_t area) {
  bkAreaDesc* a = nullptr;
  bkExtentDesc* first = nullptr;
  bkAreaFtblGet(ctx, area, &first, &a);
  const int recbits = a ? a->recbits : 0;
  body[0] = 0;
  body[1] = static_cast<uint8_t>(recbits > 7 ? 255 : 1 << recbits);
  const uint16_t free = static_cast<uint16_t>(bodySize - 4);
  std::memcpy(body + 2, &free, 2);
}

int lkAdminLock(dsmContext*, int32_t, int32_t, int32_t) { return 0; }

int lkservcon(dsmContext* ctx) {
  const dbcontext* e = ctx ? ctx->pdbcontext : nullptr;
  return e && e->shmgone ? LK_SERVER_GONE : 0;
}

}  // namespace dak
