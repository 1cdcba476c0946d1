// The engine's fatal path: the exit callback, the disconnect of the user
// (which closes the environment after the last connection), the
// replication triggers of a transaction cut short, then the return into
// the storage-manager call under way or the end of the process.
#include "engine/env/dbexit.h"

#include <thread>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/env/dbenv.h"
#include "engine/env/dbtempdb.h"
#include "engine/env/usrctl.h"
#include "engine/storage/bkio.h"
#include "engine/storage/mstrblk_format.h"
#include "runtime/msg/exit.h"

namespace dak {

namespace {

constexpr int kFeatureIntegration = 12;
constexpr int kEventTransactionCut = 82;

// The context whose environment this thread's connect is opening.
thread_local dsmContext* opening = nullptr;

}  // namespace

dsmContext* dbSetOpening(dsmContext* ctx) {
  dsmContext* const before = opening;
  opening = ctx;
  return before;
}

void dbCloseCutShortOpen() {
  // Called as the run ends (here before the process does, by the driver's
  // exit at every end): a temporary database's file has no use past it. A
  // host that takes control back after the driver's exit keeps a connection
  // it still has working on the open descriptor of the file gone.
  dbTempDbRemoveFiles();
  dsmContext* const ctx = opening;
  dbcontext* const db = ctx ? ctx->pdbcontext : nullptr;
  if (!db) return;
  opening = nullptr;
  // The connect's failure road never runs (the process ends before coming
  // back to it), and the exit road's disconnect does not close an
  // environment whose fatal set the shutdown flag: the lock file was left
  // for the next open to take over as a dead process's. On the shared road
  // the exit road's detach stays as it is.
  if (!db->shmemFlag || db->envClosed) return;
  // Closed as far as the lock file, without the normal close's flush: the
  // open did not finish, what the pool holds is the log's to recover, and
  // a block written under the fatal's shutdown flag ends the process before
  // the close gets to the lock file. Marked closed first, so that nothing
  // on the exit road writes a block once the lock file is gone; the lock
  // file is removed as the normal close removes it (only the one this
  // process made and still holds), then the files closed.
  db->envClosed = 1;
  dbunlk(ctx, db);
  bkClose(ctx);
  db->structIoSlot = 0;
}

void dbExit(dsmContext* ctx, int flags, int status) {
  const bool takesReturn = ctx && !ctx->exitCallback && ctx->insideApi && ctx->armed > 0 &&
                           ctx->armedThread == std::this_thread::get_id();
  if (!takesReturn) dbCloseCutShortOpen();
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
