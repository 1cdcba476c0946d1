// Order-preserving sort keys of typed values: `fmsrt` turns a typed item of
// any key type into a key component whose bytes compare (memcmp over the
// common length, then the shorter first) as the values do. Index keys,
// sorted lists and schema lookups compare these bytes, so they are part of
// the stored index format and fixed exactly:
//
// Integer rule (`sortint`, 32-bit; bytes in hexadecimal): the shortest
// big-endian two's-complement form (varint.h, 0 has no bytes); a negative
// first byte above EF keeps its low four bits; a first byte then above 0F
// (and always for 0) moves right behind 0F (negative) or 00; with L the
// length, the high four bits of the first byte become L + 4 (zero and
// positive) or 5 - L (negative). 0 is 50, 1 is 51, 16 is 60 10, -1 is 4F,
// -16 is 40, -17 is 3F EF. The 64-bit rule (`sortint64`) gives the same
// bytes for every 32-bit value; below -4294967296 the first byte is
// 20 - L, a positive 9-byte key starts CF.
// Date (type 2): the integer rule on the day number minus 2433405.
// Date-time (`sortdt`), d = day number - 2433405, m = milliseconds: day 0
// (or day -1 with negative m) is m alone, else d then m as 4 big-endian
// bytes; the first byte carries a length tag (L + 8, or F0 + L - 7 for L
// above 6, for d >= 0; 9 - L for d < 0). Day 0 at midnight is 90.
// Decimal (`sortdec`): an exponent byte (integer digits + 32 less leading
// zeros; 0 for zero) with bit 80 set, then the significant digits two per
// byte as digit + 1 per nibble up to the last non-zero digit; a trailing
// pad or zero nibble is cleared; a negative key gets a final 00 unless it
// ends in a cleared nibble and is then inverted. 0 is 80, 1.5 is A1 26, 10
// is A2 20, -1.5 is 5E D9 FF, -10 is 5D DF.
// Logical: 01 for true, 00 for false. Raw and rowid: the bytes themselves.
// Character: the collation's sort key (codepage/collate.h); trailing blanks
// count only when the item's flag byte has DI_TRAILBLANKS.
//
// The unknown value gives an empty key.
#pragma once

#include <cstdint>

#include "runtime/ditem.h"
#include "codepage/collate.h"
#include "runtime/cpattrib.h"

namespace dak {

// A key component: this header, then `capacity` bytes for the key.
struct srtkey {
  uint16_t len;       // key bytes
  uint8_t casesens;   // the item's DI_CASESENS bit
  uint8_t spare;
  uint16_t capacity;  // room for key bytes after the header, set by the caller
  uint16_t flags;     // the item's unknown flag (low 7 bits) and SRT_* bits
  uint8_t* key() { return reinterpret_cast<uint8_t*>(this) + sizeof(srtkey); }
  const uint8_t* key() const {
    return reinterpret_cast<const uint8_t*>(this) + sizeof(srtkey);
  }
};
static_assert(sizeof(srtkey) == 8, "a key component's header is 8 bytes");

// Set for keys that end without an end mark: character and raw keys, the
// decimal zero and positive decimals whose last nibble is a digit.
inline constexpr uint16_t SRT_NOENDMARK = 0x2000;

// Longest key of the integer, date and date-time rules.
inline constexpr int kSortIntMax = 9;
// Longest decimal key of 255 digits.
inline constexpr int kSortDecMax = 130;

// Fills `out` (its capacity set by the caller) with the key of `item`.
// `coll` is the collation of character values (null: the process
// collation, and without one no weight table: the key is the text through
// the session's case table, one byte a text byte); `attr` its code
// page's attributes. A character item needs a zero byte after its value
// (its value area larger than its value); the text is restored before the
// call returns. 0; -1 when the key does not fit the capacity (a collated
// character key must leave one byte free, so truncation shows) or the
// character value holds a NUL (it would key as its head alone); 1 after
// message 60 for a type without a key rule (the key is left as it was).
int fmsrt(srtkey* out, ditem* item, const collMaps* coll, const cpAttrib* attr);

// The rules, writing into `out` and returning the key length.
// REQUIRES: out holds kSortIntMax bytes.
int sortint(uint8_t* out, int32_t value);
int sortint64(uint8_t* out, int64_t value);
int sortdt(uint8_t* out, int32_t day, int32_t msec);
// Decimal key of the value area `dec` (decimal.h) into `room` bytes; -1
// when it does not fit, or when the value's first significant digit lies
// beyond the exponent byte's range (more than 95 integer digits, or more
// than 31 zeros after the point). Sets SRT_NOENDMARK in *flags as stated.
int sortdec(uint8_t* out, int room, const uint8_t* dec, int declen, uint16_t* flags);
// Inverts every byte.
void toggle(uint8_t* p, int n);

}  // namespace dak
