// The area check of the moves (dbmove.h).
#include "engine/api/dbmove.h"

#include "engine/storage/bkarea.h"

namespace dak {

bool dbValidArea(dsmContext* ctx, int32_t area) {
  constexpr int32_t kControlArea = 1;
  // The caller's area number: looked up without the fatal end of a lookup
  // that must find its area, so that one past the area table is "no".
  bkAreaDesc* a = nullptr;
  if (area <= 0) return false;
  bkAreaFtblGet(ctx, area, nullptr, &a);
  return a && a->areaType == DSMAREA_TYPE_DATA && area != kControlArea;
}

}  // namespace dak
