// The storage-manager calls of the master-block stamps (dsmstamp.h): the
// bracket around the storage layer's stamp routines, which refuse a
// resynchronising connection (fatal 1111) and pass on the lock manager's
// refusal. The puts hand that refusal back instead of 0, so a caller never
// takes an unchanged stamp for a new one.
#include "engine/api/dsmstamp.h"

#include "engine/api/dsmbracket.h"
#include "engine/api/dsmint.h"
#include "engine/env/apinesting.h"
#include "engine/env/dbcontext.h"
#include "engine/storage/bkspace.h"
#include "engine/storage/mstrblk_format.h"

namespace dak {

namespace {

dsmAuditCacheLoader auditCacheLoader = nullptr;

}  // namespace

dsmStatus_t dsmSchemaGetStamp(dsmContext* ctx, uint32_t* stamp) {
  if (!ctx) return DSM_S_INVALID_CONTEXT;
  if (!stamp) return DSM_S_FAILURE;
  return dsmBracket(ctx, "dsmSchemaGetStamp", [&]() -> dsmStatus_t {
    return bkGetStamp(ctx, stamp) == 0 ? DSM_S_SUCCESS : DSM_S_FAILURE;
  });
}

dsmStatus_t dsmStampCheckAndGet(dsmContext* ctx, const uint32_t* known, uint32_t* stamp,
                                int* unchanged) {
  if (!ctx) return DSM_S_INVALID_CONTEXT;
  if (unchanged) *unchanged = 0;
  if (!known || !stamp || !unchanged) return DSM_S_FAILURE;
  return dsmBracket(ctx, "dsmStampCheckAndGet", [&]() -> dsmStatus_t {
    const dbcontext* db = ctx->pdbcontext;
    // The context's master block is the one the buffer pool holds, so its
    // stamp is the current one without locking the buffer.
    if (db && db->pmstrblk && db->pmstrblk->mb_timestamp == *known) {
      *stamp = 0;
      *unchanged = 1;
      return DSM_S_SUCCESS;
    }
    if (bkGetStamp(ctx, stamp) != 0) {
      *stamp = 0;
      return DSM_S_FAILURE;
    }
    return DSM_S_SUCCESS;
  });
}

dsmStatus_t dsmSchemaPutStamp(dsmContext* ctx, uint32_t) {
  if (!ctx) return DSM_S_INVALID_CONTEXT;
  if (dsmChangeRefused(ctx, "stamping the schema")) return DSM_S_STAMP_READONLY;
  return dsmBracket(ctx, "dsmSchemaPutStamp", [&]() -> dsmStatus_t { return bkPutStamp(ctx); });
}

dsmStatus_t dsmSchemaPutStamp2(dsmContext* ctx, uint32_t* stamp) {
  if (!ctx) return DSM_S_INVALID_CONTEXT;
  if (!stamp) return DSM_S_FAILURE;
  if (dsmChangeRefused(ctx, "stamping the schema")) return DSM_S_STAMP_READONLY;
  return dsmBracket(ctx, "dsmSchemaPutStamp2",
                    [&]() -> dsmStatus_t { return bkTimeStampCurrent(ctx, stamp); });
}

dsmStatus_t dsmGetMinorVers(dsmContext* ctx, int32_t* value) {
  if (!ctx) return DSM_S_INVALID_CONTEXT;
  if (!value) return DSM_S_FAILURE;
  return dsmBracket(ctx, "dsmGetMinorVers", [&]() -> dsmStatus_t {
    return bkGetMinorV(ctx, value) == 0 ? DSM_S_SUCCESS : DSM_S_FAILURE;
  });
}

dsmStatus_t dsmPutMinorVers(dsmContext* ctx, int32_t value) {
  if (!ctx) return DSM_S_INVALID_CONTEXT;
  if (dsmChangeRefused(ctx, "setting the minor version")) return DSM_S_STAMP_READONLY;
  return dsmBracket(ctx, "dsmPutMinorVers", [&]() -> dsmStatus_t { return bkPutMinorV(ctx, value); });
}

dsmStatus_t dsmGetVersNum(dsmContext* ctx, uint16_t* value) {
  if (!ctx) return DSM_S_INVALID_CONTEXT;
  if (!value) return DSM_S_FAILURE;
  return dsmBracket(ctx, "dsmGetVersNum", [&]() -> dsmStatus_t {
    return bkGetVersNum(ctx, value) == 0 ? DSM_S_SUCCESS : DSM_S_FAILURE;
  });
}

void dsmSetAuditCacheLoader(dsmAuditCacheLoader loader) { auditCacheLoader = loader; }

dsmStatus_t dsmCacheLoad(dsmContext* ctx, int cacheNumber) {
  if (!ctx || !ctx->pdbcontext) return DSM_S_INVALID_CONTEXT;
  if (!auditCacheLoader) return DSM_S_FAILURE;
  const dbApiNesting nesting(ctx->pdbcontext);
  return auditCacheLoader(ctx, cacheNumber);
}

}  // namespace dak
