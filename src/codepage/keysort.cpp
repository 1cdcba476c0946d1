// The storage engine's key-sort callback over the database's collation.
#include "codepage/keysort.h"

#include <cstring>

#include "codepage/collate.h"
#include "driver/dbctl.h"

namespace dak {

int keySortCallback(uint8_t* dest, uint8_t* source, int* length, void*, uint32_t flags) {
  const dbctl* b = curdbctl();
  const collMaps* coll = b && b->collation ? b->collation : pGlobCollMaps;
  const cpAttrib* attr = b && b->collation ? b->cpAttributes : pGlobCpAttrib;
  const int room = *length;
  if (coll && coll->kind == 1 && coll->minor == 0) {
    // The oldest tables: the whole source is weighed, blanks come off the key.
    int n = sortcop(dest, source, room, coll, attr, flags);
    while (n > 0 && dest[n - 1] == ' ') --n;
    if (room > 0) dest[n] = 0;
    *length = n;
    return 0;
  }
  size_t end = std::strlen(reinterpret_cast<const char*>(source));
  const size_t full = end;
  while (end > 0 && source[end - 1] == ' ') --end;
  source[end] = 0;
  *length = sortcop(dest, source, room, coll, attr, flags);
  if (end < full) source[end] = ' ';
  return 0;
}

}  // namespace dak
