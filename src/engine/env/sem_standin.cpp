// STANDIN: semaphore operations before the semaphore layer exists: a failed
// read, set or operation answers -1 (errno kept) without the layer's
// messages, and semAdd neither retries ENOSPC without SEM_UNDO nor treats a
// removed login set as the end of the database.
#include "engine/env/sem.h"

#include <sys/sem.h>

#include <cerrno>

namespace dak {

int semValue(dsmContext*, int semid, int n) { return semctl(semid, n, GETVAL); }

int semAdd(dsmContext*, int semid, int n, int delta, int flags, int restart) {
  sembuf op{static_cast<unsigned short>(n), static_cast<short>(delta), static_cast<short>(flags)};
  for (;;) {
    if (semop(semid, &op, 1) == 0) return 0;
    if (errno != EINTR || !restart) return -1;
  }
}

int semSet(dsmContext*, int semid, int n, int value) {
  return semctl(semid, n, SETVAL, value) == 0 ? 0 : -1;
}

}  // namespace dak
