// The storage-manager calls of the mandatory-field cache (layout and
// emptying in engine/env/dbmand.h): find an entry by table number or by
// key, create one from a template, read one with its list.
#pragma once

#include <cstdint>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbmand.h"

namespace dak {

// dsmMandFindEntry modes: 1 by table number along its bucket; any other by
// key through the buckets 0 to 52.
inline constexpr int DSMMAND_BY_TABLE = 1;
// dsmMandatoryFieldsPut with this mode also zeroes the key and field count
// of its second record.
inline constexpr int DSMMAND_PUT_CLEAR_SECOND = 2;

// Finds the entry of table number `table` (mode 1) or the first whose key is
// `key` (other modes) into *entry (null when none): 0, or -1 with *entry
// null when the cache has no bucket array. REQUIRES: latch 5 held (or no
// other user of the database).
dsmStatus_t dsmMandFindEntry(dsmContext* ctx, dbmandEntry** entry, int32_t key, int16_t table,
                             int mode);
// Creates an entry from `tmpl` (key, table number, field count, schema
// version) unless one with its key exists, which is left as it is; stores a
// copy of `listBytes` bytes of `list` when `mode` is not 0 and `listBytes`
// is positive. With mode 2 the key and field count of `second` (when given)
// are zeroed. Inside the bracket, under latch 5: 0, -20017 for a null
// context or template, -20016 when the pool has no room.
dsmStatus_t dsmMandatoryFieldsPut(dsmContext* ctx, const dbmandEntry* tmpl, dbmandEntry* second,
                                  int32_t listBytes, int mode, const void* list);
// Finds the entry as dsmMandFindEntry does into *entry and, when found and
// `copy` is set, copies its list, at most (field count + 1) entries of 8
// bytes and never more than the entry holds, to `dest`, which holds
// `destBytes`. Inside the bracket, under latch 5: 0 (also when nothing is
// found), -20017 for a null context or output (or a copy without `dest`),
// -20107 with nothing copied when the list passes `destBytes` (the entry
// is still given: its list is min((field count + 1) * 8, listBytes)).
dsmStatus_t dsmMandatoryFieldsGet(dsmContext* ctx, dbmandEntry** entry, int32_t key, int16_t table,
                                  int mode, int copy, void* dest, uint32_t destBytes);

}  // namespace dak
