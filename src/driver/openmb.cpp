// openMb / closeMb (driver/openmb.h).
#include "driver/openmb.h"

#include <new>

#include "runtime/msg/msg.h"
#include "engine/env/dbenv.h"
#include "engine/env/dbcontext.h"
#include "engine/storage/bkmstr.h"

namespace dak {

namespace {
constexpr int kMsgNoMasterBlockMemory = 751;
}  // namespace

MSTRBLK* openMb(dsmContext* ctx, dbcontext* e) {
  // Only read: every pre-step that inspects the master block looks and
  // changes nothing, so the structure file is opened for reading and a
  // database the user may only read can still be looked at.
  if (dblk(ctx, 1, 1, DBOPEN_READONLY) != kDblkOpened) return nullptr;
  MSTRBLK* mb = new (std::nothrow) MSTRBLK{};
  if (mb == nullptr) {
    msgn(kMsgNoMasterBlockMemory);
    // Neither the lock nor the structure file outlives a failed inspection.
    dbunlk(ctx, e);
    dbStructureDrop(ctx);
    return nullptr;
  }
  // No extent is open before the real open: the master block is read from
  // the structure file's first data extent by path.
  const char* dbPath = e != nullptr && e->pdbname != nullptr ? e->pdbname : "";
  if (bkReadMasterBlock(ctx, dbPath, mb, -1) != BKMB_OK) {
    closeMb(ctx, e, mb);
    return nullptr;
  }
  return mb;
}

int closeMb(dsmContext* ctx, dbcontext* e, MSTRBLK* mb) {
  if (mb == nullptr) return 0;
  delete mb;
  dbunlk(ctx, e);
  // The real open makes its own slot; this one's descriptor would leak.
  dbStructureDrop(ctx);
  return 0;
}

}  // namespace dak
