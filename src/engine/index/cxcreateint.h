// What the index creation, kill and unkill files share: the refusal while
// the database is resynchronising or its lock manager is gone, and the TXE
// lock's operation category of their structural steps (held in update
// through rlTXEHold, which gives the caller back what it held).
#pragma once

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/env/usrctl.h"
#include "engine/log/rltxe.h"
#include "engine/record/rmsvc.h"

namespace dak {

inline constexpr int kCxTxeOpIndex = 6;  // the TXE lock's operation category of index work

// True when structural index work must not start: the database is being
// resynchronised after a dead process, or the lock manager is gone.
inline bool cxStructureRefused(dsmContext* ctx) {
  const dbcontext* db = ctx ? ctx->pdbcontext : nullptr;
  return (db && db->resyncing) || lkservcon(ctx) != 0;
}

}  // namespace dak
