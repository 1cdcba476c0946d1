// STANDIN: the lock table is not built. lkcheck answers as a database
// without a lock table does (lklocky grants without keeping an entry): no
// lock is held, so it finds none. With a lock table it must look in it.
// (lkrestore is with the other recording stand-ins in lkwait_standin.cpp.)
#include "engine/record/lk.h"

namespace dak {

int lkcheck(dsmContext*, const lkname*, uint32_t* mode) {
  if (mode) *mode = 0;
  return 0;
}

}  // namespace dak
