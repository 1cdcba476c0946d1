// STANDIN: no replication agent runs yet, so no process ever holds the
// agent's buffer lock; bmReplLockRelease has nothing to release. The
// replication road replaces it with the release of the agent's counted
// buffer grants.
#include "engine/storage/bmpool.h"

namespace dak {

void bmReplLockRelease(dsmContext*) {}

}  // namespace dak
