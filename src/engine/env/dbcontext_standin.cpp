// STANDIN: the database environment's share of the engine context before
// the latch manager exists: a private latch word is a plain word.
#include "engine/env/dbcontext.h"

namespace dak {

dbcontext* p_dbcontext = nullptr;
dbshm* p_dbshm = nullptr;

void tstclr(int32_t* latch) {
  if (latch) *latch = 0;
}

}  // namespace dak
