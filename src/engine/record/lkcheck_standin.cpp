// STANDIN: the lock table is not built. lkcheck and lkrestore answer as a
// database without a lock table does (lklocky grants without keeping an
// entry): no lock is held, so lkcheck finds none and lkrestore has no
// entry to put back. With a lock table they must look in it.
#include "engine/record/lk.h"

namespace dak {

int lkcheck(dsmContext*, const lkname*, uint32_t* mode) {
  if (mode) *mode = 0;
  return 0;
}

int lkrestore(dsmContext*, const lkname*, uint32_t) { return 0; }

}  // namespace dak
