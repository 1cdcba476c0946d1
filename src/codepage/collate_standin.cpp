// STANDIN: the sort key of a string in the byte order of the session's case
// table, whatever collation is asked for (see codepage/collate.h).
#include "codepage/collate.h"

#include "runtime/strcase.h"

namespace dak {

int sortcop(uint8_t* dest, const uint8_t* source, int size, const collMaps*,
            const cpAttrib*, uint32_t flags) {
  if (size <= 0) return 0;
  const bool caseSensitive = (flags & ~(SORT_ICUFLAG | SORT_TRAILSIG)) != 0;
  int n = 0;
  for (; n < size - 1 && source[n] != 0; ++n)
    dest[n] = caseSensitive ? source[n] : GlobalUptable[source[n]];
  dest[n] = 0;
  return n;
}

}  // namespace dak
