// Byte translation through a 256-entry table (the language tables' copy).
#include "codepage/toascop.h"

namespace dak {

void toascop(uint8_t* destination, const uint8_t* source, int32_t length,
             const uint8_t* table) {
  for (int32_t i = 0; i < length; ++i) destination[i] = table[source[i]];
}

}  // namespace dak
