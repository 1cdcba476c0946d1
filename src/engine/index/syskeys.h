// The key components of the system indexes: the indexes the engine walks
// before any schema is cached (sequences, storage objects, areas and
// extents), whose components no schema row describes. The engine, the
// metaschema writer and the utilities all build these keys from this one
// table, so that an entry written by one is found by the others.
//
// Each component takes the type of the field it keys; a field that holds a
// dbkey or a recid is LONG64.
//
//   index  table  name                components (field position, type)
//   1025   -67    _Seq-Name           _Db-recid (10, LONG64), _Seq-Name (2, character)
//   1026   -70    _Object-Id          _Db-recid (2, LONG64), _Object-type (3, LONG),
//                                     _Object-number (4, SMALL)
//   1027   -71    _Area-Number        _Area-number (3, LONG)
//   1028   -72    _AreaExtent-Area    _Area-number (5, LONG), _Extent-number (4, LONG)
//
// Where the roots live: 1026 in the master block (`mb_objectRoot`, area 6);
// 1027 and 1028 in the control block (`areaRoot`, `areaExtentRoot`, area 1);
// 1025 in its `_StorageObject` row.
#pragma once

#include <cstdint>

#include "engine/record/recfield.h"

namespace dak {

// Index numbers.
inline constexpr int16_t SYSIX_SEQUENCE = 1025;
inline constexpr int16_t SYSIX_OBJECT = 1026;
inline constexpr int16_t SYSIX_AREA = 1027;
inline constexpr int16_t SYSIX_EXTENT = 1028;

// Their tables.
inline constexpr int32_t SYSTBL_SEQUENCE = -67;
inline constexpr int32_t SYSTBL_OBJECT = -70;
inline constexpr int32_t SYSTBL_AREA = -71;
inline constexpr int32_t SYSTBL_EXTENT = -72;

// The areas holding them.
inline constexpr int32_t SYSIX_OBJECT_AREA = 6;  // 1025 and 1026 (the schema area)
inline constexpr int32_t SYSIX_AREA_AREA = 1;    // 1027 and 1028 (the control area)

// One component of a system index.
struct sysKeyComponent {
  const char* field;  // the field's name
  uint32_t position;  // the field's position in its table's rows
  int32_t type;       // REC_* type of the component
};

inline constexpr sysKeyComponent SYSKEY_SEQUENCE[] = {
    {"_Db-recid", 10, REC_LONG64}, {"_Seq-Name", 2, REC_BYTES}};
inline constexpr sysKeyComponent SYSKEY_OBJECT[] = {
    {"_Db-recid", 2, REC_LONG64}, {"_Object-type", 3, REC_LONG}, {"_Object-number", 4, REC_SMALL}};
inline constexpr sysKeyComponent SYSKEY_AREA[] = {{"_Area-number", 3, REC_LONG}};
inline constexpr sysKeyComponent SYSKEY_EXTENT[] = {
    {"_Area-number", 5, REC_LONG}, {"_Extent-number", 4, REC_LONG}};

// Component counts.
inline constexpr int SYSKEY_SEQUENCE_COUNT = 2;
inline constexpr int SYSKEY_OBJECT_COUNT = 3;
inline constexpr int SYSKEY_AREA_COUNT = 1;
inline constexpr int SYSKEY_EXTENT_COUNT = 2;
static_assert(sizeof SYSKEY_SEQUENCE / sizeof SYSKEY_SEQUENCE[0] == SYSKEY_SEQUENCE_COUNT);
static_assert(sizeof SYSKEY_OBJECT / sizeof SYSKEY_OBJECT[0] == SYSKEY_OBJECT_COUNT);
static_assert(sizeof SYSKEY_AREA / sizeof SYSKEY_AREA[0] == SYSKEY_AREA_COUNT);
static_assert(sizeof SYSKEY_EXTENT / sizeof SYSKEY_EXTENT[0] == SYSKEY_EXTENT_COUNT);

// The components of index `index` (1025 to 1028) and their count; null and
// 0 for any other index.
constexpr const sysKeyComponent* sysKeyComponents(int32_t index, int* count) {
  switch (index) {
    case SYSIX_SEQUENCE: *count = SYSKEY_SEQUENCE_COUNT; return SYSKEY_SEQUENCE;
    case SYSIX_OBJECT: *count = SYSKEY_OBJECT_COUNT; return SYSKEY_OBJECT;
    case SYSIX_AREA: *count = SYSKEY_AREA_COUNT; return SYSKEY_AREA;
    case SYSIX_EXTENT: *count = SYSKEY_EXTENT_COUNT; return SYSKEY_EXTENT;
    default: *count = 0; return nullptr;
  }
}

struct dsmContext;
struct dsmKey;

// A key of system index `index` over the first `count` of `values` (each
// taking its component's type), followed by a filler component when
// `filler` is REC_LOW_FILLER or REC_HIGH_FILLER. Its head: `root`, the
// object block of `area` (block 2) and `area`. 0, -1 for an index or area
// not known, for `count` past the index's components or values missing,
// and for a text component among the first `count` (the values are
// integers), or the key builder's code.
int sysKeyBuild(dsmContext* ctx, dsmKey* key, int16_t index, int32_t area, int64_t root,
                const int64_t* values, int count, uint32_t filler);

}  // namespace dak
