// The binding to ICU, loaded at run time: converters behind the conversion
// kinds 5 and 6, and ICU collations (records of kind 5).
#pragma once

#include <cstdint>

#include "codepage/convert.h"

namespace dak {

struct collMaps;

// Opens the ICU converter named `name`: 0 with *converter, or 1.
int ccIcuGetConvPtr(const char* name, void** converter);
// Fills a collation record for the ICU collation `name`: 0, or non-zero.
int ccIcuGetCollData(const char* name, collMaps* record);
// Compares two strings under the record's ICU collation: -1, 0, 1, or -2
// when the comparison could not be made.
int ccIcuCompare(const char* a, const char* b, const collMaps* record, int strength);
// Converts through the converter of a kind 5 or 6 handle; result codes of
// convert.h.
int16_t ccIcuConversion(uint8_t* out, int32_t outSize, const uint8_t* in, int32_t inLen,
                        ccConvHandle handle, int32_t* outLen, int32_t* counter);

// Forgets the conversions fetched from the map (the reader's reset).
void ccIcuResetTables();

}  // namespace dak
