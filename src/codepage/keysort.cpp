// The storage engine's key-sort callback over the database's collation.
#include "codepage/keysort.h"

#include <cstring>
#include <memory>
#include <new>

#include "codepage/collate.h"
#include "driver/dbctl.h"

namespace dak {

int keySortCallback(uint8_t* dest, uint8_t* source, int* length, void*, uint32_t flags) {
  const dbctl* b = curdbctl();
  const collMaps* coll = b && b->collation ? b->collation : pGlobCollMaps;
  const cpAttrib* attr = b && b->collation ? b->cpAttributes : pGlobCpAttrib;
  const int room = *length;
  if (coll && coll->kind == 1 && coll->minor == 0) {
    // The oldest tables: the whole source is weighed, blanks come off the
    // key. Only off a whole key: blanks a cut key ends in are inside the
    // text, and without them the key would end where the text goes on. The
    // key is made with room for two bytes more, so that a cut shows.
    if (room <= 0) {
      *length = 0;
      return 0;
    }
    uint8_t local[1024];
    std::unique_ptr<uint8_t[]> big;
    uint8_t* key = local;
    int size = room + 2;
    if (size > static_cast<int>(sizeof local)) {
      big.reset(new (std::nothrow) uint8_t[static_cast<size_t>(size)]);
      // Without the memory: the key in place, its blanks kept when it fills
      // the room (maybe cut).
      key = big ? big.get() : dest;
      if (!big) size = room;
    }
    int n = sortcop(key, source, size, coll, attr, flags);
    if (n >= room - 1 && (n > room - 1 || key == dest)) {
      n = room - 1;
    } else {
      while (n > 0 && key[n - 1] == ' ') --n;
    }
    if (key != dest) std::memcpy(dest, key, static_cast<size_t>(n));
    dest[n] = 0;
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
