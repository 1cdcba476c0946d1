// The row image (`recimage`): the one self-describing byte string in which
// every row travels and is stored. A row image is a sequence of fields, each
// led by a kind byte; every multi-byte number in it is big-endian, so the
// format does not depend on the machine.
//
// One field, by its kind byte K:
//
//   OFFSET  SIZE   MEANING
//   0       1      K
//   K = 0-229 (short field)
//   1       K      the data (K = 0: an empty value)
//   K = 230 (LONGFLD), 231 (SKIPTBL), 250 (VECTOR), 233 (UNFETCHED_N)
//   1       2      u16 big-endian: data length (LONGFLD), byte length of the
//                  entries (SKIPTBL), content length (VECTOR), count N of
//                  unfetched fields (UNFETCHED_N)
//   3       len    the data, the skip entries, the vector content (laid out
//                  like a row image); nothing for UNFETCHED_N
//   every other K: the field is the kind byte alone (special values,
//                  FREEPOS, ENDREC)
//
// The skip table, first field of a row of 16 or more fields (and of a
// vector's content of 16 or more elements):
//
//   OFFSET  SIZE   MEANING
//   0       1      231 (SKIPTBL)
//   1       2      u16 big-endian L: byte length of the entries (2 each)
//   3+2(k-1) 2     entry k (k = 1 .. L/2): u16 big-endian byte offset of
//                  field 16k, counted from field 1 (the first field after
//                  the table)
//
// The header vector, field 1 of a row of a table numbered 0 or above: a
// VECTOR of 8 elements, stored as LONG integers:
//
//   ELEMENT  NAME              MEANING
//   1        REC_TBLVERS       schema version the row was built under
//   2        REC_TBLNUM        table number
//   3        REC_TBLFLDCOUNT   fields of the row, field 1 included
//   4-8      spare             VUNKNOWN
//
// A row of a table numbered below 0 (bit 15 of the 16-bit number set) has
// the table number as its plain field 1. A formatted row ends with ENDREC,
// counted in its length; a row may also end at a known length without it.
#pragma once

#include <cstdint>

namespace dak {

using recimage = uint8_t;  // a row image is addressed by its first byte

// Kind bytes.
inline constexpr uint8_t SHORTMAX = 229;     // longest short field's data
inline constexpr uint8_t LONGFLD = 230;      // u16 data length follows
inline constexpr uint8_t SKIPTBL = 231;      // the skip table
inline constexpr uint8_t UNFETCHED_1 = 232;  // one field not fetched
inline constexpr uint8_t UNFETCHED_N = 233;  // u16 count of fields not fetched
inline constexpr uint8_t BLOB_RES_2 = 234;   // first byte of a BLOB data record
inline constexpr uint8_t BLOB_RES_1 = 235;   // first byte of a BLOB directory record
inline constexpr uint8_t CLOB_RES_2 = 236;   // first byte of a CLOB data record
inline constexpr uint8_t CLOB_RES_1 = 237;   // first byte of a CLOB directory record
inline constexpr uint8_t NOWUTC = 247;       // now in universal time
inline constexpr uint8_t NOW = 248;          // now
inline constexpr uint8_t TODAY = 249;        // today
inline constexpr uint8_t VECTOR = 250;       // array field: u16 content length follows
inline constexpr uint8_t VLOW = 251;         // lowest possible value
inline constexpr uint8_t VHIGH = 252;        // highest possible value
inline constexpr uint8_t VUNKNOWN = 253;     // unknown (null) value
inline constexpr uint8_t FREEPOS = 254;      // dropped column
inline constexpr uint8_t ENDREC = 255;       // end of the row image or vector content

// Sizes of the format.
inline constexpr uint32_t REC_LONG_PREFIX = 3;   // kind byte + u16 length
inline constexpr uint32_t REC_SKIP_STRIDE = 16;  // fields per skip entry
inline constexpr uint32_t REC_SKIP_ENTRY = 2;    // bytes per skip entry
inline constexpr uint32_t REC_MAXSTORED = 32000; // longest stored row image
inline constexpr uint32_t REC_MAXLEN16 = 0xFFFF; // longest u16-counted data

// Header vector elements.
inline constexpr int REC_TBLVERS = 1;
inline constexpr int REC_TBLNUM = 2;
inline constexpr int REC_TBLFLDCOUNT = 3;
inline constexpr int REC_HEADER_ELEMENTS = 8;

static_assert(SHORTMAX + 1 == LONGFLD, "short kinds run up to the long-field kind");
static_assert(REC_LONG_PREFIX == 1 + 2, "kind byte and a u16");
static_assert(REC_MAXSTORED + REC_LONG_PREFIX <= REC_MAXLEN16, "a stored row fits one u16 length");
static_assert(ENDREC == 0xFF && VUNKNOWN == 0xFD && FREEPOS == 0xFE, "fixed by the stored format");

// The u16 big-endian count at p (a long field's, skip table's or vector's
// length, an unfetched run's count).
inline uint32_t recU16(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 8 | p[1];
}
inline void recSetU16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

}  // namespace dak
