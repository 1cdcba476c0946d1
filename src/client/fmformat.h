// Display formats: the display length of a format, which sizes columns
// (the SQL column widths of the schema's `_Field` rows among them). The
// format grammars are small state machines over character classes; the
// character family's is the one a length needs.
#pragma once

#include <cstdint>

namespace dak {

// The display length of `format` for data type `type` (the `_dtype`
// codes): character, raw and the internal codes 31, 104 and 112 walk the
// character machine, counting each literal and format character and a
// repeat count n as n positions (a count that overflows answers a
// negative length; the walk stops at a character the machine refuses);
// logical the longer of the true and false texts; integer, decimal,
// com-handle and int64 the length less the "<" positions after the
// decimal point (and a group separator right after a run of them); any
// other type the format's bytes. In a UTF-8 session multibyte characters
// count their display columns as literal text, and each run of bytes that
// forms no character one column; in a double-byte session a character's
// trailing bytes are never taken for format characters. A null format
// has length 0.
int32_t fmlfmt(int32_t type, const char* format);

}  // namespace dak
