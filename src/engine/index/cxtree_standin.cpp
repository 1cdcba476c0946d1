// STANDIN: the index kill is not built yet. Rollback of an index kill ends
// the process (17260) naming cxUnKill; it never reports an index restored.
#include "engine/index/cxtree.h"

#include "engine/log/rlnote.h"

namespace dak {

int cxUnKill(dsmContext* ctx, uint8_t*, uint32_t, const uint8_t*) {
  rlStandinReached(ctx, "cxUnKill");
}

}  // namespace dak
