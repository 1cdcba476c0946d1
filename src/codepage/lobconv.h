// Text of large character objects: the storage code page of a column, the
// conversion into it when a value is written and out of it when it is read,
// validation, and cutting a buffer at a character boundary.
//
// Storage kind of a column, from its code page's attribute flags
// (runtime/cpattrib.h):
//   1  a UTF-8 code page: stored as UTF-8;
//   2  any other multi-byte code page (double-byte, UTF-16, UCS-4): stored
//      as UTF-16, big-endian ("UTF-16BE") or little-endian ("UTF-16LE");
//   3  a single-byte code page: stored in the code page itself.
// The byte order of a UTF-16 or UCS-4 code page is its attribute flag 0x01
// (big-endian) or 0x04 (little-endian); without either it is the caller's.
//
// Byte-order arguments: 1 big-endian, 0 little-endian; an in/out byte order
// below 0 asks for the column's own order.
//
// Results: 0; -25 no conversion between the code pages; -13 no memory; -22
// a character had no mapping; -27 a zero character; -6 the output did not
// fit; -21 any other conversion failure; the validation codes -26 (not a
// character of the code page), -27 (a zero character), -28 (a UTF-16 or
// UCS-4 low surrogate without its high one), -29 (a character cut short: a
// lead byte without its trail bytes at the end, an unpaired high
// surrogate, half a unit). UCS-4 text pairs surrogates in consecutive
// units as its converters do. No messages are issued; callers turn the
// codes into theirs.
//
// New buffers come from the tracked allocator (runtime/alloc.h); the caller
// frees them with `ut_free`.
#pragma once

#include <cstdint>

#include "runtime/cpattrib.h"

namespace dak {

inline constexpr uint16_t CP_BIGENDIAN = 0x0001;     // UTF-16 / UCS-4 order
inline constexpr uint16_t CP_LITTLEENDIAN = 0x0004;

// 1, 2 or 3 as above.
int ccStorageKind(const cpAttrib* column);

// Converts `length` bytes of `text` from the value code page into the
// storage code page of the column. *newBuf receives a new buffer with the
// converted text, or null when no conversion was needed (the text is stored
// as it is; *outLen is then `length`). *outChars receives the number of
// characters. *byteOrder: for a column stored as UTF-16, the order to store
// in (below 0: the column's own, else `bigEndian`); for the others it
// becomes `bigEndian`. With `validate` set, text that needs no conversion
// is checked with ccValidateString.
int ccConvertToStorageCodePage(const cpAttrib* valueCp, const uint8_t* text,
                               const cpAttrib* columnCp, int32_t length, int bigEndian,
                               int validate, uint8_t** newBuf, int32_t* outLen,
                               int32_t* outChars, int* byteOrder);

// Converts `length` stored bytes of a column (big-endian UTF-16 when
// storedBigEndian, for a column stored as UTF-16) into the value code
// page. The result is in a new buffer (*newBuf) when the conversion can
// grow the text, else in `text` itself (*newBuf null; converted in place,
// or unchanged when no conversion is needed; a failed conversion in place
// may leave the text partly converted). *outLen receives its length.
// For a UTF-16 or UCS-4 value code page with a byte-order flag, the output
// is in that order and *byteOrder receives it; otherwise *byteOrder is left
// as it was.
int ccConvertFromStorageCodePage(const cpAttrib* columnCp, uint8_t* text, int32_t length,
                                 int storedBigEndian, const cpAttrib* valueCp,
                                 uint8_t** newBuf, int32_t* outLen, int* byteOrder);

// Checks that text[0..length) is text of the code page; *chars receives the
// number of characters counted. 0, -26, -27, -28 or -29. UTF-16 and UCS-4
// text is read in the order `bigEndian` says.
int ccValidateString(const uint8_t* text, int32_t length, const cpAttrib* cp, int bigEndian,
                     int32_t* chars);

// The name of the column's storage code page: the column code page's own
// name for storage kinds 1 and 3; for kind 2 that name when it begins with
// "UTF-16", else "UTF-16".
const char* ccGetStorageCodepageName(const cpAttrib* column);

// For the buffer start[0] .. *last (both included): the number of bytes at
// its end that belong to a character not complete in the buffer (0 when it
// ends on a character boundary; a high surrogate of UTF-16 or UCS-4 at the
// end is one), or -1 when it cannot be cut (UTF-16 and UCS-4: it starts
// with a low surrogate, or holds half a UTF-16 unit or less than a UCS-4
// one).
int ccLastCharacter(const cpAttrib* cp, const uint8_t* start, const uint8_t* last, int bigEndian);

}  // namespace dak
