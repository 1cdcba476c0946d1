// Moving a table, with its indexes, or a single index to another storage
// area while other users work; the storage-object row update
// (dbObjectUpdateRec, dbobject.h) starts a move and records its result.
#pragma once

#include <cstdint>

namespace dak {

struct dsmContext;

// True when `area` exists, is a data area (type 6) and is not area 1.
bool dbValidArea(dsmContext* ctx, int32_t area);

// Moves table `table` (object block `oldObjectBlock` of `oldArea`) to
// `targetArea`, its indexes to `indexArea` (0: each stays in its area);
// the new object block in *newObjectBlock. 0, -1, -20052 (interrupted) or
// the first failing step's code.
int dbTableMove(dsmContext* ctx, int32_t oldArea, int64_t oldObjectBlock, int32_t targetArea,
                int64_t* newObjectBlock, int32_t table, int32_t indexArea);
// Moves index `index` to `targetArea`: its new object block and root in
// the outputs. 0, -1, or the result of deleting the old index object.
int dbIndexMove(dsmContext* ctx, int32_t index, int32_t targetArea, int64_t* newObjectBlock,
                int64_t* newRoot);

}  // namespace dak
