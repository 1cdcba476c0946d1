// The SQL column attributes of a field: `_Width` (52) and `_Fetch-Type`
// (51) from its data type, format, extent, decimals and place, as SQL
// clients read them. The width is the field's hint when one is known for
// its table and position (the schema tables and SQL system views), else
// derived from its display format; an array's width covers every
// element with two bytes of separation each.
#pragma once

#include <cstdint>

namespace dak {

// The width hint of a field: 0 for none. `baseTable` and `basePosition`
// name the field a view column shows (0 for none); `fieldCount` is the
// table's field count (the header position included).
int32_t get_sql92_width_hint(int32_t dataType, int32_t table, int32_t position, int32_t baseTable,
                             int32_t basePosition, int32_t fieldCount);

// The column width of a field, computed only when *width is 0 (a width
// already set is kept). `decimals` is the field's `_Decimals` (0 when
// unknown). An array's width that would pass the largest 32-bit integer
// is that integer. Answers 0.
int get_sql92_col_width(int32_t dataType, int32_t table, int32_t position, const char* format,
                        int32_t extent, int32_t decimals, int32_t hint, int32_t* width);

// The SQL fetch type of a field: "varchar" for any array, else by data
// type; null for a type without one (its `_Fetch-Type` stays as it is).
const char* get_sql92_fetch_type(int32_t dataType, int32_t extent);

}  // namespace dak
