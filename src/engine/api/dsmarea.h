// The storage-manager API's area calls.
#pragma once

#include <cstdint>

#include "engine/api/dsmcontext.h"

namespace dak {

// Whether area `area` supports `capability` (1 to 4): 1 or 0 in *answer.
// 0, or -1 for an unknown area or capability.
dsmStatus_t dsmAreaSupport(dsmContext* ctx, int32_t area, int32_t capability, int32_t* answer);

}  // namespace dak
