// The index calls of the storage-manager API (contract in dsmindex.h).
#include "engine/api/dsmindex.h"

#include <cstring>

#include "engine/api/dsmbracket.h"
#include "engine/api/dsmcursor.h"
#include "engine/api/dsmint.h"
#include "engine/api/dsmmsg.h"
#include "engine/api/dsmtrans.h"
#include "engine/env/usrctl.h"
#include "engine/index/cxbtree.h"
#include "engine/index/cxentry.h"
#include "engine/index/cxtree.h"
#include "engine/record/om.h"
#include "engine/record/rmsvc.h"

namespace dak {

namespace {

constexpr int kDefaultPercent = 80;
constexpr int kLowestPercent = 50;
constexpr int kHighestPercent = 100;
// The user's status while compacting: the operation, its object type (an
// index) and the phases.
constexpr char kStatusText[] = "Index Compact";
constexpr int16_t kStatusIndex = 2;
constexpr int32_t kPhaseStart = 12;
constexpr int32_t kPhaseDeleteChain = 41;
constexpr int32_t kPhaseCompact = 42;
// The administrative lock of an index: class 0, exclusive.
constexpr int32_t kAdminClassIndex = 0;
constexpr int32_t kAdminExclusive = 16;
constexpr int kCompactMode = 1;           // compact, not report
constexpr int kRootIsLeaf = -20051;       // nothing to compact

void setStatus(dsmContext* ctx, int32_t phase, int32_t index) {
  usrctl* u = ctx->pusrctl;
  if (!u) return;
  std::memset(u->uc_statOperation, 0, sizeof u->uc_statOperation);
  if (phase == 0) {
    u->uc_statState = 0;
    u->uc_statObjectId = 0;
    u->uc_statObjectType = 0;
    return;
  }
  std::memcpy(u->uc_statOperation, kStatusText, sizeof kStatusText);
  u->uc_statState = phase;
  u->uc_statObjectId = index;
  u->uc_statObjectType = kStatusIndex;
}

// The passes over a cursor bound to the index.
int compactPasses(dsmContext* ctx, cxCursorId id, int32_t index, int percent) {
  cxcursor* c = cxFindCursor(id);
  c->passCount = 0;
  for (int passes = 0;;) {
    setStatus(ctx, kPhaseDeleteChain, index);
    dsmKey k;
    std::memset(static_cast<void*>(&k), 0, offsetof(dsmKey, keystr));
    k.index = c->index;
    k.area = c->area;
    k.root = c->root;
    k.objectBlock = c->objectBlock;
    k.unique = c->unique;
    cxProcessDeleteChain(ctx, c->area, &k, 1);
    setStatus(ctx, kPhaseCompact, index);
    int64_t blocks = 0, bytes = 0;
    const int rc = cxCompactIndex(ctx, id, percent, &blocks, &bytes, kCompactMode);
    ++passes;
    if (rc != 0 && rc != kRootIsLeaf) return rc;
    if (rc == kRootIsLeaf || passes >= c->passCount) return 0;
  }
}

// What a compaction holds from its lock on: released newest first.
struct CompactHold {
  CompactHold(dsmContext* c, int32_t i) : ctx(c), index(i) {}
  dsmContext* ctx;
  int32_t index;
  cxCursorId cursor = CX_NO_CURSOR;
  ~CompactHold() {
    cxDeactivateCursor(ctx, &cursor);
    setStatus(ctx, 0, index);
    lkAdminUnlock(ctx, index, kAdminClassIndex);
  }
  CompactHold(const CompactHold&) = delete;
  CompactHold& operator=(const CompactHold&) = delete;
};

}  // namespace

dsmStatus_t dsmIndexGetInfo(dsmContext* ctx, dsmKey* key) {
  if (!ctx || !key) return DSM_S_INVALID_CONTEXT;
  return dsmBracket(ctx, "dsmIndexGetInfo",
                    [&]() -> dsmStatus_t { return cxGetIndexInfo(ctx, key, nullptr); });
}

dsmStatus_t dsmIndexCompact(dsmContext* ctx, int32_t index, int32_t, int32_t percent) {
  if (!ctx) return DSM_S_INVALID_CONTEXT;
  return dsmBracket(ctx, "dsmIndexCompact", [&]() -> dsmStatus_t {
    if (dsmChangeRefused(ctx, "compacting an index")) return DSM_S_INDEX_READONLY;
    // The delete-chain purge runs in transactions of its own, which cannot
    // begin inside the caller's (fatal 434, the database shut down).
    if (ctx->pusrctl && ctx->pusrctl->uc_task != 0) return DSM_S_TRANSACTION_ACTIVE;
    if (percent < kLowestPercent || percent > kHighestPercent) {
      dsmMsgdCallBack(ctx, "%LDesired index block utilization invalid, changed from %l to %l",
                      {percent, kDefaultPercent});
      percent = kDefaultPercent;
    }
    setStatus(ctx, kPhaseStart, index);
    if (const int rc = lkAdminLock(ctx, index, kAdminClassIndex, kAdminExclusive)) {
      setStatus(ctx, 0, index);
      return rc;
    }
    // The status, the cursor and the lock are let go on every way out,
    // also when a fatal end inside the passes unwinds to the bracket.
    CompactHold hold(ctx, index);
    int rc = DSM_S_CURSOR_NO_MEMORY;
    if (cxGetCursor(ctx, &hold.cursor, index)) {
      rc = dbCursorBindIndex(ctx, cxFindCursor(hold.cursor), index);
      if (rc == OM_NOT_FOUND || rc == -1) rc = DSM_S_INDEX_NOT_FOUND;
      if (rc == 0) rc = compactPasses(ctx, hold.cursor, index, percent);
    }
    return rc;
  });
}

}  // namespace dak
