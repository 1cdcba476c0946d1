// Field extraction from a packed record image: `bfx` decodes field n (or
// element n of an array field) into a typed item (`ditem`).
//
// Image fields as read here: a kind byte, then its bytes. 0-229: a value of
// that many bytes; 230: a 2-byte big-endian length, then the value; 231
// (first byte only): a skip table of a 2-byte big-endian length L and L
// bytes; 232: one field not fetched; 233: a 2-byte count of fields not
// fetched; 234-249, 251, 252: single-byte markers; 250: a vector (a 2-byte
// length, then the elements in the same encoding); 253 the unknown value;
// 254 an empty value; 255 the end of the record.
#pragma once

#include <cstdint>

#include "runtime/ditem.h"

namespace dak {

// Results of bfx.
inline constexpr int BFX_OK = 0;
inline constexpr int BFX_NOELEMENT = 2;  // element not found
inline constexpr int BFX_NOFIELD = 3;    // field not found
inline constexpr int BFX_TOOLONG = 4;    // does not fit the item, or cannot be converted

// Extracts field |field| (fields count from 1) of `image` into `item`,
// whose type says how to decode it; `extent` 0 reads the whole field, n
// (its low 15 bits) element n of a vector. The unknown value sets
// DI_UNKNOWN in the item's flag word; an empty value gives length 0.
int bfx(const uint8_t* image, int field, ditem* item, int extent);

}  // namespace dak
