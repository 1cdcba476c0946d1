// STANDIN: the B-tree operations and the index kill are not built yet.
// Rollback that needs one ends the process (17260) naming it; it never
// reports a key added, removed or an index restored.
#include "engine/index/cxtree.h"

#include "engine/log/rlnote.h"

namespace dak {

int cxAddNL(dsmContext* ctx, dsmKey*, int64_t, const char*, int) {
  rlStandinReached(ctx, "cxAddNL");
}

int cxDeleteNL(dsmContext* ctx, dsmKey*, int64_t, int, const char*) {
  rlStandinReached(ctx, "cxDeleteNL");
}

int cxUnKill(dsmContext* ctx, uint8_t*, uint32_t, const uint8_t*) {
  rlStandinReached(ctx, "cxUnKill");
}

}  // namespace dak
