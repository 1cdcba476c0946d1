// openMb / closeMb (driver/openmb.h).
#include "driver/openmb.h"

#include <new>

#include "runtime/msg/msg.h"
#include "engine/env/dbenv.h"
#include "engine/storage/bkio.h"

namespace dak {

namespace {
constexpr int kMsgNoMasterBlockMemory = 751;
}  // namespace

MSTRBLK* openMb(dsmContext* ctx, dbcontext* e) {
  if (dblk(ctx, 1, 1) != kDblkOpened) return nullptr;
  MSTRBLK* mb = new (std::nothrow) MSTRBLK{};
  if (mb == nullptr) {
    msgn(kMsgNoMasterBlockMemory);
    dbunlk(ctx, e);  // the lock must not outlive a failed inspection
    return nullptr;
  }
  const int fd = bkioGetFd(ctx, e);
  if (bkReadMasterBlock(ctx, fd, mb) != 0) {
    closeMb(ctx, e, mb);
    return nullptr;
  }
  return mb;
}

int closeMb(dsmContext* ctx, dbcontext* e, MSTRBLK* mb) {
  if (mb == nullptr) return 0;
  delete mb;
  dbunlk(ctx, e);
  return 0;
}

}  // namespace dak
