// STANDIN: the audit-policy tables and their cache are not built. cacheLoad
// loads nothing: it refuses the audit-policy cache with message 17290 and
// -1, so that a caller that needs the policies never runs without them;
// any other cache number is unknown (-1).
#include "security/audcache.h"

#include "engine/api/dsmmsg.h"
#include "engine/api/dsmstamp.h"

namespace dak {

namespace {
constexpr int kMsgNotAvailable = 17290;
}  // namespace

int cacheLoad(dsmContext* ctx, int cacheNumber) {
  if (cacheNumber == AUD_CACHE_POLICY) dsmMsgnCallBack(ctx, kMsgNotAvailable, {"The audit-policy cache"});
  return -1;
}

void audInstallCacheLoader() { dsmSetAuditCacheLoader(&cacheLoad); }

}  // namespace dak
