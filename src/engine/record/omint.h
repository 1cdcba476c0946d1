// Inside the storage-object cache: what its files share.
#pragma once

#include "engine/record/om.h"

namespace dak {

// The environment is single-user (the LRU part only, grown on demand).
bool omSingleUser(dsmContext* ctx);
// The database is the temporary one (database code 27): no preload part, no
// object rows.
bool omTempDb(dsmContext* ctx);
// Takes the parts' addresses from dbshm into the process's dbcontext:
// 0, or -1 when the cache is not built.
int omAttach(dsmContext* ctx);
// omGet, and whether the blocks of the row were checked: false when its
// area is not open (or its end not known), so that the descriptor must not
// be kept.
int omGetChecked(dsmContext* ctx, uint32_t type, int32_t number, omdesc* desc, bool* checked);
// A new object number of a database on disk, from the `_StorageObject`
// index: 0 and *number, or an error.
int omGetNewObjectNumberByIndex(dsmContext* ctx, uint32_t type, int32_t* number);

}  // namespace dak
