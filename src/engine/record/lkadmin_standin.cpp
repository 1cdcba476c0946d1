// STANDIN: the lock manager is not built. lkAdminUnlock gives the
// single-user answer: lkAdminLock (rmsvc_standin.cpp) keeps no lock table,
// so there is nothing to release.
#include "engine/record/rmsvc.h"

namespace dak {

int lkAdminUnlock(dsmContext*, int32_t, int32_t) { return 0; }

}  // namespace dak
