// Byte translation through a 256-entry table.
#pragma once

#include <cstdint>

namespace dak {

// destination[i] = table[source[i]] for length bytes (in place allowed).
void toascop(uint8_t* destination, const uint8_t* source, int32_t length,
             const uint8_t* table);

}  // namespace dak
