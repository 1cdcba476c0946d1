// Storage objects of tables, indexes and large objects: their rows and the
// release of their space.
#pragma once

#include <cstdint>

namespace dak {

struct dsmContext;

// Deletes storage object `number` of `type` (1 table, 2 index, 3 large
// object) in `area`: frees its blocks and its object block. 0 or the
// flush result. `tableDesc` may be null.
int dbObjectDelete(dsmContext* ctx, int32_t area, int64_t objectBlock, int64_t root, int32_t number,
                   int32_t type, int withTable, void* tableDesc);

}  // namespace dak
