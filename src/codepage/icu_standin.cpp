// STANDIN: ICU is not bound yet. Converters and collations cannot be
// opened (1), comparisons cannot be made (-2) and conversions fail with
// result 3, so callers see the failure.
#include "codepage/icu.h"

namespace dak {

int ccIcuGetConvPtr(const char*, void** converter) {
  if (converter) *converter = nullptr;
  return 1;
}
int ccIcuGetCollData(const char*, collMaps*) { return 1; }
int ccIcuCompare(const char*, const char*, const collMaps*, int) { return -2; }
int16_t ccIcuConversion(uint8_t*, int32_t, const uint8_t*, int32_t, ccConvHandle,
                        int32_t* outLen, int32_t*) {
  if (outLen) *outLen = 0;
  return 3;
}

void ccIcuResetTables() {}

}  // namespace dak
