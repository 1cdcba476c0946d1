// The storage-manager calls of the master block's schema time stamp, minor
// version and version number, and the load of the audit layer's caches.
// Clients that cache a database's schema compare the stamp with the one
// they saw; every schema change advances it, strictly.
#pragma once

#include <cstdint>

#include "engine/api/dsmcontext.h"

namespace dak {

// A database opened read-only, or a read-only user: the changes below are
// refused with nothing changed (`dsmChangeRefused`, dsmint.h).
inline constexpr dsmStatus_t DSM_S_STAMP_READONLY = -20083;

// Reads the schema time stamp from the master block: 0, -1 for a null
// output or when it cannot be read.
dsmStatus_t dsmSchemaGetStamp(dsmContext* ctx, uint32_t* stamp);
// Compares `*known` with the database context's copy of the stamp: equal,
// *unchanged = 1 and *stamp = 0 without reading the master block; else
// *unchanged = 0 and *stamp is read from the master block (failure: *stamp
// = 0 and -1). A null `known` gives *unchanged = 0 and -1. 0 on success.
dsmStatus_t dsmStampCheckAndGet(dsmContext* ctx, const uint32_t* known, uint32_t* stamp,
                                int* unchanged);
// Advances the schema time stamp to the clock, or to the stored stamp + 1
// when the clock is not later, as a logged change; `ignored` is not used.
// 0, -20083 on a read-only open, or the lock manager's refusal (-1218)
// with nothing changed.
dsmStatus_t dsmSchemaPutStamp(dsmContext* ctx, uint32_t ignored);
// The same advance, the new stamp in *stamp (-1 for a null output).
dsmStatus_t dsmSchemaPutStamp2(dsmContext* ctx, uint32_t* stamp);
// The master block's minor version: 0, -1 for a null output or a failed read.
dsmStatus_t dsmGetMinorVers(dsmContext* ctx, int32_t* value);
// Stores the minor version as a logged change and flushes the buffer pool,
// so the file holds it at once: 0, -20083 on a read-only open (nothing
// changed), or the lock manager's refusal (-1218).
dsmStatus_t dsmPutMinorVers(dsmContext* ctx, int32_t value);
// The master block's version number: 0, -1 for a null output or a failed read.
dsmStatus_t dsmGetVersNum(dsmContext* ctx, uint16_t* value);

// The audit layer's cache loader (cache 1: the audit-policy cache): 0 or a
// negative code. The security layer installs it at start-up.
using dsmAuditCacheLoader = int (*)(dsmContext* ctx, int cacheNumber);
void dsmSetAuditCacheLoader(dsmAuditCacheLoader loader);
// Asks the audit layer to load cache `cacheNumber` with the API nesting
// count raised, without a bracket: its result; -20017 without a context or
// database context; -1 when no audit layer is installed.
dsmStatus_t dsmCacheLoad(dsmContext* ctx, int cacheNumber);

}  // namespace dak
