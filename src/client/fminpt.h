// Input parsing of initial values and the data-type names: the least the
// metaschema writer needs of them (the typed items of the client layer are
// not built yet), under their own names.
#pragma once

#include <cstdint>
#include <string>

#include "engine/record/recfield.h"

namespace dak {

// STANDIN: parses `text` as a value of schema type `dtype` straight into a
// row layer value (not a typed item), for the forms initial values take:
// "?" (unknown) for every type; character, fixchar and raw texts as they
// are; logical "yes"/"no"/"true"/"false" and the two words of a
// "yes/no"-style format; integer, int64, short, byte and bigint in plain
// decimal; decimal with a point and at most `decimals` digits after it
// (all digits when `decimals` is -1); float and double; date, time and
// timestamps only as "?". Byte values live in *storage, which must outlive
// *out. 0, or 2 for a text it cannot read (never a guess).
int fminpt(int32_t dtype, const char* text, const char* format, int32_t decimals,
           recFieldValue* out, std::string* storage);

// STANDIN: the first name of the data-type keyword table for `code`
// (character, date, logical, integer, decimal, recid, raw, blob, clob,
// datetime, datetime-tz, int64, handle ...), or the empty text.
const char* fmtype(int32_t code);

}  // namespace dak
