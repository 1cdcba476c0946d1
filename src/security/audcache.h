// The audit layer's caches, as the storage-manager API asks for them
// (`dsmCacheLoad`, engine/api/dsmstamp.h): cache 1 is the audit-policy
// cache of a database context.
#pragma once

namespace dak {

struct dsmContext;

inline constexpr int AUD_CACHE_POLICY = 1;

// (Re)loads cache `cacheNumber` of the context's database from the
// audit-policy tables: 0 or a negative code.
int cacheLoad(dsmContext* ctx, int cacheNumber);
// Installs cacheLoad as the storage-manager API's cache loader.
void audInstallCacheLoader();

}  // namespace dak
