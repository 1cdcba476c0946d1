// STANDIN: user sleeps and wake-ups before the semaphores exist. A waiter
// cannot sleep: no other process shares a private environment and nothing
// could wake it, so a wait ends the process (fatal) instead of hanging or
// returning as if woken. A wake-up checks that the slot waits with the code
// given and otherwise only marks the shutdown state, as the real one does.
#include <cstdlib>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/env/latch.h"
#include "engine/env/usrctl.h"

namespace dak {

void latUsrWait(dsmContext* ctx) {
  const usrctl* u = ctx ? ctx->pusrctl : nullptr;
  // An inline "%G" text ends in the fatal path; the abort covers a context
  // without callbacks, so that the wait never returns as if woken.
  dsmMsgdCallBack(ctx, "%GUser %i cannot wait (code %i): user waits are not available yet",
                  {u ? u->uc_usrnum : -1, u ? u->uc_waitCode : 0});
  std::abort();
}

void latUsrWake(dsmContext* ctx, usrctl* slot, int code) {
  if (!slot || slot->uc_waitCode == code) return;
  dbcontext* e = ctx ? static_cast<dbcontext*>(ctx->pdbcontext) : nullptr;
  if (e && e->pdbpub) e->pdbpub->shutdownFlag = 2;
}

}  // namespace dak
