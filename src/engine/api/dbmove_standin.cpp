// STANDIN: online table and index moves are not built. dbTableMove and
// dbIndexMove move nothing and refuse with -1 (the moves' own failure
// code), so the object row update that asks for one leaves the row as it
// was and reports the failure.
#include "engine/api/dbmove.h"

namespace dak {

int dbTableMove(dsmContext*, int32_t, int64_t, int32_t, int64_t*, int32_t, int32_t) { return -1; }

int dbIndexMove(dsmContext*, int32_t, int32_t, int64_t*, int64_t*) { return -1; }

}  // namespace dak
