// The index statistics counters (cxstats.h).
#include "engine/index/cxstats.h"

#include <cstring>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/env/shmseg.h"
#include "engine/env/usrctl.h"

namespace dak {

namespace {

void raise(void* array, int64_t at, int which) {
  if (!array) return;
  uint8_t* cell = static_cast<uint8_t*>(array) + at * CX_STAT_WIDTH + which * 8;
  uint64_t n;
  std::memcpy(&n, cell, 8);
  ++n;
  std::memcpy(cell, &n, 8);
}

}  // namespace

void cxCountStat(dsmContext* ctx, int32_t index, int which) {
  const dbcontext* db = ctx ? ctx->pdbcontext : nullptr;
  const dbshm* p = db ? db->pdbpub : nullptr;
  if (!p || p->indexRange <= 0 || which < 0 || which >= CX_STAT_COUNTERS) return;
  const int64_t at = int64_t{index} - p->indexBase;
  if (at < 0 || at >= p->indexRange) return;
  raise(db->pindexStats, at, which);
  if (ctx->pusrctl && ctx->pusrctl->uc_qindexStats)
    raise(shmQPtoP(ctx, ctx->pusrctl->uc_qindexStats), at, which);
}

}  // namespace dak
