// The area check of the moves (dbmove.h).
#include "engine/api/dbmove.h"

#include "engine/storage/bkarea.h"
#include "engine/storage/bkchain.h"

namespace dak {

bool dbValidArea(dsmContext* ctx, int32_t area) {
  constexpr int32_t kControlArea = 1;
  const bkAreaDesc* a = area > 0 ? bkAreaDescOf(ctx, area) : nullptr;
  return a && a->areaType == DSMAREA_TYPE_DATA && area != kControlArea;
}

}  // namespace dak
