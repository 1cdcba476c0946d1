// STANDIN: the purge of delete holders (cxDelLocks) belongs to the index entry operations, which are not built: reaching it ends the process with message 17290, removing nothing and never answering that the block was purged
#include "engine/api/dsmmsg.h"
#include "engine/index/cxblock.h"

namespace dak {

int cxDelLocks(dsmContext* ctx, QP, int, uint8_t*) {
  dsmFatalMsgnCallBack(ctx, 17290, {"cxDelLocks"});
}

}  // namespace dak
