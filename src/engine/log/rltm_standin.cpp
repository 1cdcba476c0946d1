// STANDIN: the transaction table before its module exists. tmstrt only
// numbers the user's transaction (from the master block's last number when
// there is one) and marks its entry allocated; tmadd marks it active and
// tmrem ends it. No entry lives in shared memory, nothing is committed or
// rolled back, and no end note is written.
#include "engine/log/rltm.h"

#include <map>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/env/usrctl.h"
#include "engine/storage/mstrblk_format.h"

namespace dak {

namespace {
std::map<const void*, int>& states() {
  static std::map<const void*, int> s;
  return s;
}
uint32_t& lastTask() {
  static uint32_t n = 0;
  return n;
}
}  // namespace

int tmstrt(dsmContext* ctx) {
  usrctl* u = ctx ? ctx->pusrctl : nullptr;
  if (!u) return -1;
  MSTRBLK* mb = ctx->pdbcontext ? ctx->pdbcontext->pmstrblk : nullptr;
  if (mb) {
    u->uc_task = static_cast<int32_t>(++mb->mb_lasttask);
  } else {
    u->uc_task = static_cast<int32_t>(++lastTask());
  }
  states()[u] = TM_TS_ALLOCATED;
  return 0;
}

int tmEntryState(dsmContext* ctx) {
  usrctl* u = ctx ? ctx->pusrctl : nullptr;
  if (!u) return -1;
  auto it = states().find(u);
  return it == states().end() ? TM_TS_NONE : it->second;
}

void tmadd(dsmContext* ctx, uint8_t*, uint8_t*, uint32_t, const uint8_t*) {
  if (ctx && ctx->pusrctl) states()[ctx->pusrctl] = TM_TS_ACTIVE;
}

void tmrem(dsmContext* ctx, uint8_t*, uint8_t*, uint32_t, const uint8_t*) {
  if (ctx && ctx->pusrctl) {
    states().erase(ctx->pusrctl);
    ctx->pusrctl->uc_task = 0;
  }
}

}  // namespace dak
