// The index statistics counters (cxstats.h).
#include "engine/index/cxstats.h"

#include <atomic>
#include <cassert>
#include <cstdint>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/env/shmseg.h"
#include "engine/env/usrctl.h"

namespace dak {

namespace {

// One add, not a read and a write: the database-wide array is shared by
// every process and thread on the database, and a user's by the copies of
// its context, so two raises at once must both count. The arrays come from
// the pools 8-aligned and each counter is 8 bytes.
void raise(void* array, int64_t at, int which) {
  if (!array) return;
  auto* cell = reinterpret_cast<uint64_t*>(static_cast<uint8_t*>(array) + at * CX_STAT_WIDTH +
                                           which * 8);
  assert(reinterpret_cast<uintptr_t>(cell) % std::atomic_ref<uint64_t>::required_alignment == 0);
  std::atomic_ref<uint64_t>(*cell).fetch_add(1, std::memory_order_relaxed);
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
