// STANDIN: the `_StorageObject` row of an index cannot be found yet (the
// row lookup through index 1026 is not built): cxIndexAnchorUpdate refuses
// with message 17290 and -1, changing no row, and never reports a root
// stored.
#include "engine/api/dsmmsg.h"
#include "engine/index/cxtree.h"

namespace dak {

int cxIndexAnchorUpdate(dsmContext* ctx, int32_t, int32_t, uint32_t, int32_t, uint32_t, int64_t,
                        uint32_t, int) {
  dsmMsgnCallBack(ctx, 17290, {"cxIndexAnchorUpdate"});
  return -1;
}

}  // namespace dak
