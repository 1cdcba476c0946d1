// The storage-manager API's index calls: an index's description for a key
// descriptor, and the online compaction of one index. Both run inside the
// entry bracket (dsmbracket.h).
#pragma once

#include <cstdint>

#include "engine/api/dsmcontext.h"
#include "engine/index/keyformat.h"

namespace dak {

inline constexpr dsmStatus_t DSM_S_INDEX_NOT_FOUND = -20055;  // compaction: no such index

// The key's root, object block, area, mode and the unique and word bits
// from the storage-object descriptor of index key->index
// (cxGetIndexInfo): 0 or the fetch's code.
dsmStatus_t dsmIndexGetInfo(dsmContext* ctx, dsmKey* key);

}  // namespace dak
