// STANDIN: the database environment's share of the engine context before
// subsystem 4 exists: the segment table is made empty (no shared segments
// are made or attached), and latches are plain words.
#include "engine/env/dbcontext.h"

#include "engine/env/shmseg.h"
#include "engine/env/shpool.h"

namespace dak {

dbcontext* p_dbcontext = nullptr;
dbshm* p_dbshm = nullptr;

int32_t shmGetMaxUSRCTL() { return 32000; }

bool shmSegmentSizeValid(int32_t sizeMb) {
  if (sizeMb == 0) return true;
  for (int32_t s = 1024; s <= 32768; s *= 2)
    if (s == sizeMb) return true;
  return false;
}

void* shmCreateSegmentTable(void* pool, int32_t sizeMb) {
  if (!pool || !shmSegmentSizeValid(sizeMb)) return nullptr;
  auto* t = static_cast<shmSegmentTable*>(
      stGetIt(nullptr, static_cast<dsmStoragePool*>(pool), sizeof(shmSegmentTable), 0));
  if (!t) return nullptr;
  *t = shmSegmentTable{};
  t->nextSlot = kShmHighSlots + 1;
  t->nextFreeHigh = kShmHighSlots;
  t->configuredMb = static_cast<uint64_t>(sizeMb);
  return t;
}

void tstclr(int32_t* latch) {
  if (latch) *latch = 0;
}

}  // namespace dak
