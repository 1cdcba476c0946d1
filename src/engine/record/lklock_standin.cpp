// STANDIN: the lock manager's record locks are not built. lklock keeps no
// lock table and grants every request at once: the answer of a database
// with one user, the only road that exists yet; with several users it would
// not keep one row's writers apart. A test may put a refusal in its place
// (lkStandinSetRecordLock), as a real lock manager can refuse (a full lock
// table, a wait that timed out), to reach the callers' failure paths.
#include "engine/record/rmsvc.h"

namespace dak {

namespace {
lkRecordLockHook recordLockHook = nullptr;
}  // namespace

void lkStandinSetRecordLock(lkRecordLockHook hook) { recordLockHook = hook; }

int lklock(dsmContext* ctx, int32_t table, int64_t rowid, int mode, const char* name) {
  return recordLockHook ? recordLockHook(ctx, table, rowid, mode, name) : 0;
}

}  // namespace dak
