// A database's latch environment for the latch tests and benchmark: a
// System V segment holding the caller's `Shared` record (with members `lat`,
// the latch area; `shm`, the shared block; `slots[N]`, the user-control
// slots) and a set of N wait semaphores, one per slot. Context i acts as
// slot i (user number i). The segment is marked for removal as soon as it is
// attached and the set is removed with the object, so neither outlives it.
#pragma once

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <cstring>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/env/latch.h"
#include "engine/env/shmseg.h"
#include "engine/env/usrctl.h"

namespace dak::envtest {

template <class Shared, int N>
struct LatchSegment {
  int shmid = -1, semid = -1;
  Shared* sh = nullptr;  // null when the system gave no segment or set
  dbcontext db{};
  shmSegmentTable table{};
  dsmContext ctx[N];

  // The latch area initialised for -spin `spin`, -nap 10, -napmax 250.
  explicit LatchSegment(int spin) {
    const size_t size = (sizeof(Shared) + 4095) & ~size_t{4095};
    shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    semid = semget(IPC_PRIVATE, N, IPC_CREAT | 0600);
    if (shmid < 0 || semid < 0) return;
    void* a = shmat(shmid, nullptr, 0);
    shmctl(shmid, IPC_RMID, nullptr);
    if (a == reinterpret_cast<void*>(-1)) return;
    std::memset(a, 0, size);
    sh = static_cast<Shared*>(a);
    db.pshmsegctl = &table;
    db.pdbpub = &sh->shm;
    db.plattbl = &sh->lat;
    db.p1usrctl = &sh->slots[0];
    shmPutSegmentAddress(&ctx[0], sh, 0, size, &table);
    sh->shm.spin = spin;
    sh->shm.minMTNap = 10;
    sh->shm.maxMTNap = 250;
    sh->shm.mux = 1;
    for (int i = 0; i < N; ++i) {
      usrctl& u = sh->slots[i];
      u.uc_usrnum = static_cast<int16_t>(i);
      u.uc_inuse = 1;
      u.uc_semid = semid;
      u.uc_semnum = static_cast<int16_t>(i);
      u.uc_lockTimeout = 1800;
      ctx[i].pdbcontext = &db;
      ctx[i].pusrctl = &u;
    }
    latseto(&ctx[0]);
  }
  ~LatchSegment() {
    if (sh) shmdt(sh);
    if (semid >= 0) semctl(semid, 0, IPC_RMID);
  }
  LatchSegment(const LatchSegment&) = delete;
  LatchSegment& operator=(const LatchSegment&) = delete;
};

}  // namespace dak::envtest
