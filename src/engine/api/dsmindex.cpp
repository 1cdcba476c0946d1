// The index calls of the storage-manager API (contract in dsmindex.h).
#include "engine/api/dsmindex.h"

#include "engine/api/dsmbracket.h"
#include "engine/index/cxentry.h"

namespace dak {

dsmStatus_t dsmIndexGetInfo(dsmContext* ctx, dsmKey* key) {
  if (!ctx || !key) return DSM_S_INVALID_CONTEXT;
  return dsmBracket(ctx, "dsmIndexGetInfo",
                    [&]() -> dsmStatus_t { return cxGetIndexInfo(ctx, key, nullptr); });
}

}  // namespace dak
