// Variable-length integer codecs: a value stored big-endian in as few bytes
// as its size needs. The length is not part of the bytes; the caller keeps
// it beside them (a row's field header, a key's length byte ...).
//
// Format contract:
// Signed forms (slngv 0-4 bytes, slng64v 0-8 bytes): the shortest
// big-endian two's-complement tail of the value.
//   0 bytes  the value 0
//   1 byte   -127 .. 127 (so -128 takes 2 bytes)
//   2, 3     value >> 8 (>> 16) within -127 .. 126: the leading byte is
//            never 0x7F or 0x80
//   4        32-bit form: every other value. 64-bit form: value >> 24
//            within -128 .. 127, i.e. the whole 32-bit range, so a 32-bit
//            value has the same bytes in both forms
//   5, 6, 7  (64-bit only) value >> 32 (40, 48) within -127 .. 126
//   8        every other 64-bit value
// Decoding sign-extends from the first byte; length 0 reads 0; a length
// above the form's maximum reads -1 when the first byte's top bit is set,
// else 0 (only that one byte is read).
// Unsigned forms (sulngv 0-4 bytes, sulng64v 0-8 bytes): 0 takes 0 bytes,
// 1 .. 255 one byte, then n bytes (n = 2 .. 7) while the value is below
// 0xFF followed by n-1 zero bytes, so the leading byte of a 2- to 7-byte
// form is never 0xFF; the rest take 4 (32-bit) or 8 (64-bit) bytes.
// Decoding reads lengths 1 .. 4 (1 .. 8) unsigned; any other length reads 0
// and touches no byte.
//
// Store routines REQUIRE a buffer of 4 (32-bit forms) or 8 (64-bit forms)
// bytes and return the length written. Extract routines read exactly the
// length given (see above for out-of-range lengths). The engine names
// (dbut_*) are the same routines.
#pragma once

#include <cstdint>

namespace dak {

int slngv(uint8_t* buffer, int32_t value);
int32_t xlngv(const uint8_t* buffer, int length);

int slng64v(uint8_t* buffer, int64_t value);
int64_t xlng64v(const uint8_t* buffer, int length);

int sulngv(uint8_t* buffer, uint32_t value);
uint32_t xulngv(const uint8_t* buffer, int length);

int sulng64v(uint8_t* buffer, uint64_t value);
uint64_t xulng64v(const uint8_t* buffer, int length);

// Bounds-checked extraction for bytes from outside the process (files,
// dumps): reads the form at p only when length is one of the form's
// lengths (0 to 4, or 0 to 8) and the bytes lie within [p, limit); then sets
// value and answers 0. Otherwise answers -1, reads nothing and leaves value
// alone: a truncated or over-long field is refused, not guessed at.
int xlngvChecked(const uint8_t* p, const uint8_t* limit, int length, int32_t& value);
int xlng64vChecked(const uint8_t* p, const uint8_t* limit, int length, int64_t& value);
int xulngvChecked(const uint8_t* p, const uint8_t* limit, int length, uint32_t& value);
int xulng64vChecked(const uint8_t* p, const uint8_t* limit, int length, uint64_t& value);

inline int dbut_slngv(uint8_t* b, int32_t v) { return slngv(b, v); }
inline int32_t dbut_xlngv(const uint8_t* b, int n) { return xlngv(b, n); }
inline int dbut_slng64v(uint8_t* b, int64_t v) { return slng64v(b, v); }
inline int64_t dbut_xlng64v(const uint8_t* b, int n) { return xlng64v(b, n); }
inline int dbut_sulngv(uint8_t* b, uint32_t v) { return sulngv(b, v); }
inline uint32_t dbut_xulngv(const uint8_t* b, int n) { return xulngv(b, n); }
inline int dbut_sulng64v(uint8_t* b, uint64_t v) { return sulng64v(b, v); }
inline uint64_t dbut_xulng64v(const uint8_t* b, int n) { return xulng64v(b, n); }

}  // namespace dak
