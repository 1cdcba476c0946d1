// The storage-manager API's index calls: an index's description for a key
// descriptor, and the online compaction of one index. Both run inside the
// entry bracket (dsmbracket.h).
#pragma once

#include <cstdint>

#include "engine/api/dsmcontext.h"
#include "engine/index/keyformat.h"

namespace dak {

inline constexpr dsmStatus_t DSM_S_INDEX_NOT_FOUND = -20055;  // compaction: no such index
inline constexpr dsmStatus_t DSM_S_INDEX_READONLY = -20083;   // compaction by a read-only user

// The key's root, object block, area, mode and the unique and word bits
// from the storage-object descriptor of index key->index
// (cxGetIndexInfo): 0 or the fetch's code.
dsmStatus_t dsmIndexGetInfo(dsmContext* ctx, dsmKey* key);

// Compacts index `index` online towards `percent` block utilisation (50 to
// 100; another value is warned about, "Desired index block utilization
// invalid", and 80 used): the user's status shows "Index Compact" with the
// phase, the index's administrative lock is held exclusively, and each pass
// empties the index's delete chain (in transactions of its own) and then
// runs cxCompactIndex, while the passes made stay below the pass count the
// compaction leaves in the cursor. -20083 for a read-only user, -20027
// while the caller has a transaction open (the purge's own transactions
// cannot begin inside it), the lock's
// code, -20055 when the index is not known, or the first result of a pass
// other than 0 and -20051 (the root is a leaf). `table` is not read.
dsmStatus_t dsmIndexCompact(dsmContext* ctx, int32_t index, int32_t table, int32_t percent);

}  // namespace dak
