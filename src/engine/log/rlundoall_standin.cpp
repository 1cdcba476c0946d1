// STANDIN: the backout of every live transaction (rlUndoAll) belongs to crash recovery, which is not built: it undoes nothing and refuses with message 17290 and -1
#include "engine/api/dsmmsg.h"
#include "engine/log/rlundo.h"

namespace dak {

int rlUndoAll(dsmContext* ctx) {
  dsmMsgnCallBack(ctx, 17290, {"rlUndoAll"});
  return -1;
}

}  // namespace dak
