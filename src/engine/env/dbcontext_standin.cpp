// STANDIN: the database environment's share of the engine context before
// subsystem 4 exists: the segment table is only validated and returned as a
// marker (no shared segments are made), and latches are plain words.
#include "engine/env/dbcontext.h"

namespace dak {

dbcontext* p_dbcontext = nullptr;
dbshm* p_dbshm = nullptr;

int32_t shmGetMaxUSRCTL() { return 32000; }

void* shmCreateSegmentTable(void* pool, int32_t sizeMb) {
  static int marker;
  (void)pool;
  if (sizeMb == 0) return &marker;
  if (sizeMb < 1024 || sizeMb > 32768) return nullptr;
  for (int32_t s = 1024; s <= 32768; s *= 2)
    if (s == sizeMb) return &marker;
  return nullptr;
}

void tstclr(int32_t* latch) {
  if (latch) *latch = 0;
}

}  // namespace dak
