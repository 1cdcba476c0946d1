// Collation sort keys: `sortcop`, the sort key of a string under a
// collation record (`collMaps`, codepage/cpreader.h), on which every index
// key of character data rests.
//
// Sort-key contract: `sortcop` writes at most size - 1 key bytes and a NUL
// into the destination; the key bytes of two strings compare bytewise
// (memcmp, then length) as the strings do under the collation.
// STANDIN: no collation is applied yet. `sortcop` orders by the session's
// case table whatever collation it is given: a case-insensitive key is each
// byte through `GlobalUptable`, a case-sensitive key the bytes themselves.
// Weight tables, double-byte units, Thai, Unicode, ICU and the user-defined
// hooks come with the database language tables.
#pragma once

#include <cstdint>

#include "codepage/cpreader.h"
#include "runtime/cpattrib.h"

namespace dak {

// sortcop flags: any bit other than these two asks for the case-sensitive
// weights.
inline constexpr uint32_t SORT_ICUFLAG = 0x20000000;
inline constexpr uint32_t SORT_TRAILSIG = 0x40000000;  // trailing blanks count

// Writes the sort key of the NUL-terminated `source` into `dest` (at most
// size - 1 key bytes and a NUL; nothing when size is 0) and returns the
// number of key bytes.
int sortcop(uint8_t* dest, const uint8_t* source, int size, const collMaps* coll,
            const cpAttrib* attr, uint32_t flags);

}  // namespace dak
