// STANDIN: the database environment before subsystem 4 exists: no database
// can be locked or opened, so dblk and dbSetOpen refuse with message 17002
// (the database cannot be opened yet) and answer a failure; dbunlk and
// dbenvCleanup have nothing to release. The shared-memory and shutdown
// readers are complete: they read the engine context's own fields.
#include "engine/env/dbenv.h"

#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"

namespace dak {

namespace {
constexpr int kMsgNoEngine = 17002;

const char* nameOf(const dbcontext* e) {
  return e && e->pdbname ? e->pdbname : "";
}
}  // namespace

int dblk(dsmContext* ctx, int, int) {
  dsmMsgnCallBack(ctx, kMsgNoEngine, {nameOf(p_dbcontext)});
  return kDblkFailed;
}

void dbunlk(dsmContext*, dbcontext*) {}

int dbSetOpen(dsmContext* ctx, const char*, int) {
  dsmMsgnCallBack(ctx, kMsgNoEngine, {nameOf(p_dbcontext)});
  return kDblkFailed;
}

int dbGetShmgone(const dbcontext* e) { return !e || e->shmgone ? 1 : 0; }

int dbGetShutdown(const dbcontext* e) {
  return e && e->pdbpub ? e->pdbpub->shutdownFlag : 0;
}

void dbenvCleanup() {}

}  // namespace dak
