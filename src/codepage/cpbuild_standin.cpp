// STANDIN: the table builders are not built yet. Every builder answers 1
// (no object), so the reader reports the conversion, case table or
// collation as unavailable instead of handing out an empty object: no
// two-step conversions, no double-byte mappings, no UTF-8 slot or page
// tables, no Unicode case page tables, no derived collations.
#include "codepage/cpbuild.h"

namespace dak {

int ccGet2StepConvTablePtr(const char*, const char*, int, ccConvHandle*) { return 1; }
int ccGetUCS2Data(const char*, const char*, uint16_t, uint64_t, ccConvHandle*) { return 1; }
int ccComputeUtf8TableData(const char*, const char*, uint64_t, const uint8_t*, ccConvHandle*) {
  return 1;
}
int ccInsertInverseStruct(const char*, const char*, const void*, uint32_t) { return 1; }
int ccComputeUCCaseTableData(const uint8_t*, const void**) { return 1; }
int ccConvCollTable(const char*, const char*, collMaps**) { return 1; }

}  // namespace dak
