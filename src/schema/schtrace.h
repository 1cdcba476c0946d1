// The schema cache's trace switch, read through the process context.
#pragma once

#include <cstdint>

namespace dak {

// Non-zero while the schema cache traces its work.
extern int32_t schtrace;

}  // namespace dak
