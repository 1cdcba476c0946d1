// Direct tables of the double-byte mappings: the answers of
// ccDbcsCodeToUnicode for codes up to 0xFFFF (handles to Unicode) or of
// ccDbcsUnicodeToCode for values up to 0xFFFF (handles from Unicode) by one
// index instead of the block arithmetic, so a conversion pays the range
// searches, divisions and packed-inverse walks once per 256 entries.
//
// A table has 256 rows of 256 16-bit entries, row = high byte of the code or
// value. A row is made on first use; until then it is a shared row of
// 0xFFFF entries. 0xFFFF in a made row means "no 16-bit answer": nothing
// maps there, or the value is above 0xFFFF; the lookup then answers through
// the blocks, so every answer equals the blocks' answer.
//
// A table belongs to one handle's map (ccDbcsMap::direct) and lives until
// ccResetDbcsTables. The map records the generation the table was made in;
// a map of an older generation gets a new table, so a reset never leaves a
// handle reading a freed table. Callers hold CC_CONVERT_MUTEX like every
// converting thread (the tables are made without a lock).
#pragma once

#include <cstdint>

#include "codepage/dbcs.h"

namespace dak {

struct ccDbcsDirect {
  const uint16_t* row[256];
  bool toUnicode;
};

// The handle map's direct table for the direction asked, made when missing
// or of an older generation; null when there is no memory for it (the
// caller then asks the blocks).
ccDbcsDirect* ccDbcsDirectOf(const ccDbcsMap& m, bool toUnicode);

// The answer for x (up to 0xFFFF) when its entry is 0xFFFF: makes the row
// when it is still the shared one, else asks the blocks.
uint32_t ccDbcsDirectMiss(const ccDbcsMap& m, ccDbcsDirect& d, uint32_t x);

// ccDbcsCodeToUnicode or ccDbcsUnicodeToCode (by the table's direction)
// for x up to 0xFFFF.
inline uint32_t ccDbcsDirectLookup(const ccDbcsMap& m, ccDbcsDirect& d, uint32_t x) {
  const uint16_t e = d.row[x >> 8][x & 0xFF];
  return e != 0xFFFF ? e : ccDbcsDirectMiss(m, d, x);
}

// Frees every direct table and starts a new generation.
void ccResetDbcsTables();

}  // namespace dak
