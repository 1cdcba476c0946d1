// The key-sort callback that every storage-manager context receives: the
// sort key of a character key component under the database's collation.
#pragma once

#include <cstdint>

namespace dak {

// Writes the sort key of `text` (`length` bytes) into `out` (`room` bytes);
// returns its length, or -1 when no key can be made.
int keySortCallback(void* context, const uint8_t* text, int length, uint8_t* out,
                    int room);

}  // namespace dak
