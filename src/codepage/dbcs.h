// Double-byte code pages: the DBCS block of the conversion map, the
// double-byte mapping that a conversion handle of kinds 17, 81, 89, 18 and
// 50 points at, and the index arithmetic both the map compiler and the
// conversions use.
//
// DBCS block (160 bytes, little-endian; the map file holds three of them
// from byte 8 of a Unicode/DBCS conversion record):
//   0-23    in memory: the addresses of the code, page and inverse arrays
//           (zero in the file)
//   28-39   file offsets of the three array regions (the entries start 6
//           bytes into a region)
//   40-103  range list: up to five triples (upper, lower, gap) of Unicode
//           values, ended by an upper bound of 0; a value inside a range is
//           stored compressed as value - gap
//   104-122 null code, index base, gap start, gap length, code-array count,
//           lowest and highest compressed value, page shift, pack shift,
//           substitute code (16 bits each)
//   124-133 lead-byte ranges (first, end1, start2, end2) and trail-byte
//           ranges (first, end1, start2, end2, start3, end3); a range whose
//           end is below its start is absent
//   134-149 derived: page-array and inverse-array counts, span, page and
//           run masks, lead gap and count, trail gap, trail bytes per lead,
//           combined trail gap, supplementary flag
//
// Dense index of a code (lead byte L, trail byte T): the offset of L among
// the lead bytes in use times the trail bytes per lead, plus the offset of
// T among the trail bytes in use, less the index base, plus 1; indices
// above the gap start are lowered by the gap length. Index 0 is the null
// code's. The code array maps an index to its Unicode value (0xFFFF: none).
//
// Unicode to index: the third block has a plain inverse (entry v - lowest);
// the first and second blocks a packed inverse read through the page array
// (pages aligned on multiples of 2^page-shift in the compressed value
// space, `ccPageIndex`): one entry per stored value, index << pack shift
// with the run of unmapped values after it in the low bits, or in an entry
// of its own when it does not fit. Every answer of an inverse is checked
// against the code array, so a map cannot make a value convert to a code
// that does not convert back to it.
#pragma once

#include <cstdint>

#include "runtime/cpattrib.h"

namespace dak {

struct ccDbcsBlock {
  uint64_t addr[3];        // code, page, inverse array (memory only)
  uint32_t zero;
  uint32_t fileOff[3];     // array regions in the map
  uint32_t range[16];      // (upper, lower, gap) triples, upper 0 ends
  uint16_t nullCode;
  uint16_t indexBase;
  uint16_t gapStart;
  uint16_t gapLength;
  uint16_t codeCount;
  uint16_t lowest;
  uint16_t highest;
  uint16_t pageShift;
  uint16_t packShift;
  uint16_t substitute;
  uint8_t lead[4];         // first, end1, start2, end2
  uint8_t trail[6];        // first, end1, start2, end2, start3, end3
  uint16_t pageCount;
  uint16_t invCount;
  uint16_t span;
  uint16_t pageMask;
  uint16_t runMask;
  uint8_t leadGap;
  uint8_t leadCount;
  uint8_t trailGap;
  uint8_t trailsPerLead;
  uint8_t trailGap2;       // both trail gaps together
  uint8_t supplementary;   // 1: the code array holds compressed values
  char fill[10];
};
static_assert(sizeof(ccDbcsBlock) == 160);

struct ccDbcsDirect;  // dbcs_direct.h

// The data behind a double-byte handle: first, second and third block, the
// double-byte code page's attribute record, and (memory only, zero in a new
// handle) the handle's direct table with the generation it was made in
// (dbcs_direct.h).
struct ccDbcsMap {
  ccDbcsBlock block[3];
  const cpAttrib* attr;
  ccDbcsDirect* direct;
  uint64_t directGen;
};
static_assert(sizeof(ccDbcsMap) == 504);

inline const uint16_t* ccDbcsArray(const ccDbcsBlock& b, int which) {
  return reinterpret_cast<const uint16_t*>(static_cast<uintptr_t>(b.addr[which]));
}
inline void ccSetDbcsArray(ccDbcsBlock& b, int which, const uint16_t* a) {
  b.addr[which] = reinterpret_cast<uintptr_t>(a);
}
inline constexpr int DBCS_CODE = 0, DBCS_PAGE = 1, DBCS_INVERSE = 2;

// Computes the derived fields (bytes 134-149 except the two counts, and the
// range gaps) from the constants. Pages start at multiples of the page
// size, so `lowest` is rounded down to one.
void ccDbcsDerive(ccDbcsBlock& b);

// Code to dense index: the index, or 0xFFFF when the code lies outside the
// block's ranges.
uint16_t ccSjisToCjis(const ccDbcsBlock& b, uint32_t code);
// Dense index to code.
uint32_t ccCjisToSjis(const ccDbcsBlock& b, uint16_t index);
// Index to Unicode value through the code array: the value or 0xFFFF.
uint32_t CjisToUnicode(const ccDbcsBlock& b, uint16_t index);
// Unicode value to index through the packed inverse (first and second
// blocks): the index or 0xFFFF. Both inverses answer only an index whose
// code-array value is the value asked, so never for U+FFFF.
uint16_t UnicodeToCjis(const ccDbcsBlock& b, uint32_t value);
// Unicode value to index through the plain inverse (third block): the
// index or -1.
int32_t UnicodeToDbcs(const ccDbcsBlock& b, uint32_t value);
// A code's Unicode value: 0 for 0; else the blocks' (third, first, then
// second block; the first that maps it answers); else the code itself up to
// 0x7F, and U+20AC for 0x80 on a page flagged CP_CP936. 0xFFFFFFFF when
// none of these applies (the caller substitutes); never 0xFFFF.
uint32_t ccDbcsCodeToUnicode(const ccDbcsMap& m, uint32_t code);
// A Unicode value's code: 0 for 0; else the blocks' (third, first, then
// second block, supplementary values included); else the value
// itself up to 0x7F, and 0x80 for U+20AC on a page flagged CP_CP936.
// 0xFFFFFFFF when none of these applies; never 0xFFFF.
uint32_t ccDbcsUnicodeToCode(const ccDbcsMap& m, uint32_t value);
// The compressed form of a value (its range's gap subtracted), or -1 when
// the range list is not empty and no range holds it.
int64_t ccDbcsCompress(const ccDbcsBlock& b, uint32_t value);

}  // namespace dak
