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
// The same for a mapping table, whose values are converted as well:
// new[conv[n]] = conv[old[n]].
void utMungeMap(uint8_t* table, ccConvHandle conv);
// True when the conversion goes byte for byte (null, a single-byte table, or
// two steps of such), so that the two functions above act.
bool utByteConversion(ccConvHandle conv);

}  // namespace dak
