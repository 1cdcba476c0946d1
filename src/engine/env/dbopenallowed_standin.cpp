// STANDIN: the replication admission of an open is not built; it admits
// only databases without replication. A database enabled for replication
// (source or target) is refused with 10356 unless the mode skips the check
// (0x80000) or the open is read-only on a database that is not a target,
// since no replication process can be asked about its role yet. The
// structure-add wait and the attach of new segments belong to the shared
// road, which is not built.
#include <string>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/env/dbenv.h"
#include "engine/storage/mstrblk_format.h"
#include "plugins/pm.h"

namespace dak {

namespace {

constexpr int kMsgReplRole = 10356;
constexpr int kMsgReplRunning = 10519;
constexpr int kPluginReplAgent = 21;
constexpr uint8_t kReplSource = 0x1;
constexpr uint8_t kReplTarget = 0x2;

bool running(int id) {
  const int32_t s = pmPluginStatus(nullptr, id);
  return s >= 0 && (s & PM_STATUS_REGISTERED);
}

}  // namespace

int dbOpenAllowed(dsmContext* ctx, uint32_t mode) {
  dbcontext* db = ctx ? ctx->pdbcontext : nullptr;
  if (!db) return -1;
  const MSTRBLK* mb = db->pmstrblk;
  const uint8_t r = mb ? mb->mb_replEnabled : 0;
  const bool readOnly = (mode & DBOPEN_READONLY) || db->readOnly;
  if ((mode & DBOPEN_NOREPLCHECK) || (readOnly && !(r & kReplTarget))) return 0;
  if (!(r & (kReplSource | kReplTarget))) {
    if (running(PM_PLUGIN_REPLICATION) || running(kPluginReplAgent)) {
      dsmMsgnCallBack(ctx, kMsgReplRunning);
      return -1;
    }
    return 0;
  }
  dsmMsgnCallBack(ctx, kMsgReplRole, {dbBasePath(db->pdbname)});
  return -1;
}

}  // namespace dak
