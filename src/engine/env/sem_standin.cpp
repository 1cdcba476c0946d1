// STANDIN: semaphore values before the semaphore layer exists: a failed read
// answers -1 without the layer's errno message.
#include "engine/env/sem.h"

#include <sys/sem.h>

namespace dak {

int semValue(dsmContext*, int semid, int n) { return semctl(semid, n, GETVAL); }

}  // namespace dak
