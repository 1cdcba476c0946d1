// STANDIN: index compaction is not built: cxCompactIndex refuses with
// message 17290 and -1, moving no entry and reporting no block gained.
#include "engine/api/dsmmsg.h"
#include "engine/index/cxtree.h"

namespace dak {

int cxCompactIndex(dsmContext* ctx, int, int, int64_t* blocks, int64_t* bytes, int) {
  if (blocks) *blocks = 0;
  if (bytes) *bytes = 0;
  dsmMsgnCallBack(ctx, 17290, {"cxCompactIndex"});
  return -1;
}

}  // namespace dak
