// What block storage reads of a storage-manager context: its engine
// context, shared database block and user slot. Internal to this folder.
#pragma once

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/env/usrctl.h"

namespace dak {

inline dbcontext* bkDb(dsmContext* ctx) {
  return ctx ? static_cast<dbcontext*>(ctx->pdbcontext) : nullptr;
}

inline dbshm* bkPub(dsmContext* ctx) {
  dbcontext* e = bkDb(ctx);
  return e ? e->pdbpub : nullptr;
}

inline bool bkReadOnly(dsmContext* ctx) {
  dbcontext* e = bkDb(ctx);
  return e && e->readOnly;
}

// Sets the shared shutdown state to 2 (abnormal), so that every process of
// the database stops and the next open recovers it.
inline void bkSetAbnormalShutdown(dsmContext* ctx) {
  if (dbshm* p = bkPub(ctx)) p->shutdownFlag = 2;
}

}  // namespace dak
