// The key-sort callback that every storage-manager context receives: the
// sort key of a character key component under the current database's
// collation (its control block's `collMaps` and `cpAttrib`, or the
// process ones when the block has none).
#pragma once

#include <cstdint>

namespace dak {

// Writes the sort key of the NUL-terminated `source` into `dest`. *length
// is the key capacity on entry (at most capacity - 1 key bytes and a NUL)
// and the key's length on return. Trailing blanks are not part of the key;
// the source is restored before return. `unused` is not read. Returns 0.
int keySortCallback(uint8_t* dest, uint8_t* source, int* length, void* unused, uint32_t flags);

}  // namespace dak
