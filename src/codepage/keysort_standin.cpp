// STANDIN: the key-sort callback before the database language tables exist:
// no collation is loaded, so no sort key can be made and every call fails.
#include "codepage/keysort.h"

namespace dak {

int keySortCallback(void*, const uint8_t*, int, uint8_t*, int) { return -1; }

}  // namespace dak
