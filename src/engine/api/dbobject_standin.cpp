// STANDIN: storage objects are not deleted yet: dbObjectDelete ends the
// process (17260) instead of freeing the object's space, so the rollback of
// an index creation can never pass for done.
#include "engine/api/dbobject.h"

#include "engine/log/rlnote.h"

namespace dak {

int dbObjectDelete(dsmContext* ctx, int32_t, int64_t, int64_t, int32_t, int32_t, int, void*) {
  rlStandinReached(ctx, "dbObjectDelete");
}

}  // namespace dak
