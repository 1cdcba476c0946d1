// STANDIN: the lock manager's record locks are not built. lklock keeps no
// lock table and grants every request at once: the answer of a database
// with one user, the only road that exists yet; with several users it would
// not keep one row's writers apart.
#include "engine/record/rmsvc.h"

namespace dak {

int lklock(dsmContext*, int32_t, int64_t, int, const char*) { return 0; }

}  // namespace dak
