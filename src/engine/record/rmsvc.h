// The record manager's, object cache's and lock manager's services that
// block storage calls while it hands out space: formatting an empty row
// block body, a storage object's cached attributes, the administration
// lock of an area and the server-connection check.
#pragma once

#include <cstdint>

namespace dak {

struct dsmContext;

// Formats an empty row-block body of `bodySize` bytes: no directory
// entries, 2^R free slots (255 above 7 record bits), free = bodySize - 4.
void rmFormat(dsmContext* ctx, uint8_t* body, int32_t bodySize, int32_t area);
// The cached attributes of a storage object: 0 and *attributes, or -1 when
// it is not in the cache (and, with `create` non-zero, the step's code).
int omGetObjectAttributes(dsmContext* ctx, int32_t object, int32_t objectType,
                          uint32_t* attributes, int create);
inline constexpr uint32_t OM_ATTR_ALTERNATE_POOL = 0x40;
// Takes the administration lock {class, number} in `mode`: 0 when granted,
// else the lock manager's failure code.
int lkAdminLock(dsmContext* ctx, int32_t number, int32_t lockClass, int32_t mode);
// Releases the administration lock {class, number}: 0.
int lkAdminUnlock(dsmContext* ctx, int32_t number, int32_t lockClass);
// 0 while the database's shared memory is present; -1218 once it is gone.
int lkservcon(dsmContext* ctx);
inline constexpr int LK_SERVER_GONE = -1218;
// Takes the record lock of row `rowid` of `table` in `mode` (16 exclusive,
// 4 share) for the resource `name`: 0 when granted, else the lock
// manager's failure code.
int lklock(dsmContext* ctx, int32_t table, int64_t rowid, int mode, const char* name);
// Tests only: what lklock answers instead of granting at once, or null
// (the default) to grant again. Until the lock table exists.
using lkRecordLockHook = int (*)(dsmContext* ctx, int32_t table, int64_t rowid, int mode,
                                 const char* name);
void lkStandinSetRecordLock(lkRecordLockHook hook);

}  // namespace dak
