// STANDIN: the lock table is not built. lkinit does nothing, which is all
// it does in a single-user database; a database opened by several users
// gets no lock table from it yet, so the lock calls keep answering as
// without one (lklock_standin.cpp, lkcheck_standin.cpp).
#include "engine/record/lk.h"

namespace dak {

int lkinit(dsmContext*, int) { return 0; }

}  // namespace dak
