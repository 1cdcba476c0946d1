// The copy row (dakcopy): its pre-step, which refuses a source any process
// has open and then holds it, and its command function, which hands the tool's options to the
// copy.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "codepage/cpsettings.h"
#include "driver/commands/dbuscmds.h"
#include "driver/commands/utlctx.h"
#include "driver/dbctl.h"
#include "driver/options/argglobals.h"
#include "driver/signals.h"
#include "engine/api/dsadb.h"
#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/index/cxkey.h"
#include "runtime/msg/msg.h"
#include "runtime/namecheck.h"
#include "runtime/testhold.h"
#include "runtime/timer.h"
#include "utilities/structure/mvcopy.h"

namespace dak {

namespace {

constexpr int kExitTargetUnusable = 12;
constexpr int kMsgKeptOnceMade = 17998;

#ifdef DAK_TEST_SEAMS
// Test seams (test builds only, never under raised rights): with
// DAKTESTCOPYSTOP=N the copy interrupts itself, as a SIGINT would, once N
// blocks are copied; with DAKTESTCOPYHOLD=N it stops there instead, says
// "held PID" on standard error and waits for a line (or the end) on
// standard input, so that a test can act on the source meanwhile. Each use
// is logged.
int64_t stopAt = -1;
int64_t holdAt = -1;
void stopHook(int64_t copied) {
  if (holdAt >= 0 && copied >= holdAt) {
    holdAt = -1;
    utTestWait(nullptr);
  }
  if (stopAt >= 0 && copied >= stopAt) {
    stopAt = -1;
    std::raise(SIGINT);
  }
}
void armTestStop() {
  if (::getuid() != ::geteuid() || ::getgid() != ::getegid()) return;
  if (const char* v = std::getenv("DAKTESTCOPYSTOP")) {
    msgd("%LTest seam: the copy interrupts itself after %s blocks", {v});
    stopAt = std::atoll(v);
    mvCopyBatchHook = &stopHook;
  }
  if (const char* v = std::getenv("DAKTESTCOPYHOLD")) {
    msgd("%LTest seam: the copy waits after %s blocks", {v});
    holdAt = std::atoll(v);
    mvCopyBatchHook = &stopHook;
  }
}
#else
void armTestStop() {}
#endif

}  // namespace

int dbusRefuseInUse(dsmContext* ctx, const char* name) { return mvRefuseInUse(ctx, name); }

int dbusPreCopy(dsmContext* ctx, dbutlctx* u) {
  p_dsmContext = ctx;
  p_dbcontext = ctx ? ctx->pdbcontext : nullptr;
  cxIxrprSet(1);
  const char* name = u && u->databaseName.get() ? u->databaseName.get() : "";
  // Tested first for today's messages, then held until the process ends:
  // the source is opened read-only, which takes no lock, so without the hold
  // a command started during the copy would change it under the reads.
  if (dbusRefuseInUse(ctx, name) != 0) return -1;
  return mvCopyHoldSource(ctx, name);
}

int dbusDakcopy(dsmContext* ctx, dbutlctx* u) {
  if (!ctx || !u) return -1;
  mvCopyOptions o;
  o.source = u->databaseName.get();
  o.target = u->operand3.get();
  o.mode = u->toolMode;
  o.exact = argexact;
  o.relative = argrelative;
  o.verbose = brverbose;
  const dbctl* b = curdbctl();
  o.force = b && b->force ? 1 : 0;
  armTestStop();
  const int rc = mv_copyutil(ctx, ctx->pnextContext, &o);
  // The copy is whole on disk, its master block written last: a signal
  // from here on no longer says it was not done.
  if (rc == 0) drSigKeepFromNow(kMsgKeptOnceMade);
  // A target whose making an interrupt stopped is no target that cannot be
  // made: the copy ends as any stopped copy does, so that a script runs it
  // again rather than mending the structure description.
  if (rc == -12) return utStopRequested() ? 2 : kExitTargetUnusable;
  return dbusStopStatus(rc);
}

}  // namespace dak
