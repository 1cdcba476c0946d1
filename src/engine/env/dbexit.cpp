// The engine's fatal path: the exit callback, the disconnect of the user
// (which closes the environment after the last connection), the
// replication triggers of a transaction cut short, then the return into
// the storage-manager call under way or the end of the process.
#include "engine/env/dbexit.h"

#include <thread>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/env/dbenv.h"
#include "engine/env/usrctl.h"
#include "engine/storage/mstrblk_format.h"
#include "runtime/msg/exit.h"

namespace dak {

namespace {

constexpr int kFeatureIntegration = 12;
constexpr int kEventTransactionCut = 82;

}  // namespace

void dbExit(dsmContext* ctx, int flags, int status) {
  if (ctx && ctx->exitCallback)
    reinterpret_cast<void (*)(int, int)>(ctx->exitCallback)(flags, status);
  dbcontext* db = ctx ? ctx->pdbcontext : nullptr;
  if (db && status != 2) {
    // The transaction the disconnect cuts short, for the replication triggers.
    int32_t cut = 0;
    if (ctx->pusrctl && ctx->pusrctl->uc_task && db->pmstrblk &&
        (db->pmstrblk->mb_fmaDBContent & (uint64_t{1} << kFeatureIntegration)))
      cut = ctx->pusrctl->uc_task;
    dbUserDisconnect(ctx, status);
    ctx->pusrctl = nullptr;
    if (cut && db->replTriggers)
      for (auto* const* f = db->replTriggers; *f; ++f) (*f)(ctx, kEventTransactionCut, cut);
  }
  // Only a bracket of this context armed on this very thread can take the
  // return; any other caller ends the process.
  if (ctx && ctx->insideApi && ctx->armed > 0 && ctx->armedThread == std::this_thread::get_id())
    throw dbExitReturn{status == 0 ? 2 : status};
  procExit(0, 2);
}

}  // namespace dak
