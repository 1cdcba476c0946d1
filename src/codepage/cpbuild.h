// Conversion-map table builders: the objects the reader cannot copy from a
// record as it is stored — two-step conversions through a middle code page,
// double-byte mappings, the single-byte-to-UTF-8 slot table with its UTF-8
// page table, the page table of a Unicode case table, and a collation
// derived from another code page's. Each answers 0 with the object, or 1
// after its message; nothing partly built is cached.
#pragma once

#include <cstdint>

#include "codepage/convert.h"

namespace dak {

struct collMaps;

// A two-step conversion through a middle code page (one side a Unicode
// form); with `lookupOnly` only a conversion built before is returned.
int ccGet2StepConvTablePtr(const char* from, const char* to, int lookupOnly, ccConvHandle* out);
// The double-byte mapping of kinds 17, 81, 18 and 50.
int ccGetUCS2Data(const char* from, const char* to, uint16_t key, uint64_t kindWord,
                  ccConvHandle* out);
// The kind 19/51 slot table from a record's 256 UCS-2 values, and the kind
// 20 page table cached as the opposite entry's object.
int ccComputeUtf8TableData(const char* from, const char* to, uint64_t kindWord,
                           const uint8_t* values, ccConvHandle* out);
// Kind 20 page table built with it: 256 page pointers (page 0 of 256
// bytes indexed by the byte, others of 72 bytes indexed by the low six bits
// of the last byte of a form, three-byte forms filed under their second
// byte) followed by the address of the slot table, against which a lookup
// confirms the whole form.
// Caches a computed table as the object of the entry from `from` to `to`
// when that entry's kind is one that `reads` accepts: the map's contents
// name the kind, and a handle whose kind does not read this data would be
// read past its end. An entry of another kind is left to its own build.
int ccInsertInverseStruct(const char* from, const char* to, const void* data, uint32_t size,
                          bool (*reads)(int kind));
// The 2048-byte page table of a 5968-byte Unicode case record.
int ccComputeUCCaseTableData(const uint8_t* record, const void** out);
// A collation derived from the same collation of another code page.
int ccConvCollTable(const char* codePage, const char* collName, collMaps** out);

// Drops every object built (the reader's reset).
void ccResetBuilders();

}  // namespace dak
