// Re-indexing of a collation's weight table through a single-byte
// conversion, for a collation taken over from another code page.
#pragma once

#include <cstdint>

#include "codepage/convert.h"

namespace dak {

// new[conv[n]] = old[n] for n = 0..255, in place. Nothing is done for a
// conversion that is not a single-byte table (a two-step conversion counts
// when both of its legs are).
void utMungeCollation(uint8_t* table, ccConvHandle conv);

}  // namespace dak
