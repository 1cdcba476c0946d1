// A database environment of the semaphore and user-slot tests on real
// System V objects: a ".db" file in a scratch directory, segments with the
// shared database block in segment 0 (as the environment open lays it), and
// the semaphore sets. Every id made is recorded and removed at the end, and
// the test checks that it is gone.
#pragma once

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/env/msgcollect.h"
#include "engine/env/sem.h"
#include "engine/env/shmseg.h"
#include "engine/env/shpool.h"
#include "engine/storage/bkmstr.h"

namespace dak::envtest {

inline bool shmGone(int id) {
  struct shmid_ds ds {};
  return shmctl(id, IPC_STAT, &ds) != 0 && (errno == EINVAL || errno == EIDRM);
}

inline bool semGone(int id) {
  return semctl(id, 0, GETVAL) < 0 && (errno == EINVAL || errno == EIDRM);
}

inline struct semid_ds semStat(int id) {
  struct semid_ds ds {};
  union {
    int val;
    struct semid_ds* buf;
  } arg;
  arg.buf = &ds;
  if (semctl(id, 0, IPC_STAT, arg) != 0) ds.sem_nsems = 0;
  return ds;
}

// Semaphores of set `id` (0 when it cannot be read).
inline int semCount(int id) { return int(semStat(id).sem_nsems); }
inline struct ipc_perm semPerm(int id) { return semStat(id).sem_perm; }

// System V ids a test made: removed at the end and checked gone.
struct IpcIds {
  std::vector<int> shm, sem;
  ~IpcIds() {
    for (int id : shm) {
      shmctl(id, IPC_RMID, nullptr);
      EXPECT_TRUE(shmGone(id)) << "segment " << id << " left behind";
    }
    for (int id : sem) {
      semctl(id, 0, IPC_RMID);
      EXPECT_TRUE(semGone(id)) << "semaphore set " << id << " left behind";
    }
  }
};

struct ScratchDb {
  std::string dir, path;
  explicit ScratchDb(mode_t mode = 0640) {
    char tmpl[] = "/tmp/semenvXXXXXX";
    dir = mkdtemp(tmpl);
    path = dir + "/demo.db";
    if (FILE* f = std::fopen(path.c_str(), "w")) std::fclose(f);
    chmod(path.c_str(), mode);
  }
  ~ScratchDb() {
    unlink(path.c_str());
    rmdir(dir.c_str());
  }
};

// One process's database context. `create` makes the segments, moves the
// shared block into segment 0 and creates the semaphore sets; `attach`
// joins them from another process.
struct SemEnv {
  dbcontext db{};
  dbshm pub{};
  dsmStoragePool priv{};
  dsmContext ctx;
  std::string path;
  int shmid = -1;
  explicit SemEnv(const std::string& dbPath, int32_t users = 20, int32_t servers = 0,
                  int32_t semsets = 1)
      : path(dbPath) {
    db.pdbname = path.c_str();
    db.pdbpub = &pub;
    db.shmemFlag = 1;
    db.dbCode = 1;
    db.privPool = &priv;
    pub.users = users - servers;
    pub.maxServs = servers;
    pub.totalUsers = users;
    pub.semsets = semsets;
    pub.loginSemid = -1;
    stmInitPool(nullptr, &priv, 0, 0);
    db.pshmsegctl = shmCreateSegmentTable(&priv, 0);
    ctx.pdbcontext = &db;
    dsmContextSetVoidFunction(&ctx, DSM_TAGCONTEXT_MSGCALLBACK,
                              reinterpret_cast<dsmVoidFunction>(&collect));
  }
  ~SemEnv() {
    shmDetach(&ctx, false);
    stFree(nullptr, &priv);
  }
  // Segments of 1 MB and the shared block in segment 0; 0 or -1.
  int makeSegments(IpcIds& ids, int prevShmid = -1) {
    if (shmCreate(&ctx, prevShmid, 1 << 20, &shmid) != 0) return -1;
    ids.shm.push_back(shmid);
    auto* shared = static_cast<dbshm*>(stRent(&ctx, shmSharedPool(&ctx), sizeof(dbshm)));
    if (!shared) return -1;
    std::memcpy(static_cast<void*>(shared), &pub, sizeof pub);
    db.pdbpub = shared;
    db.pshmlist->seg0->dbshm = shmPtoQP(&ctx, shared);
    return 0;
  }
  // Segments and semaphore sets; every set id is recorded in `ids`.
  int create(IpcIds& ids, int prevShmid = -1) {
    if (makeSegments(ids, prevShmid) != 0) return -1;
    dbIpcIds rec{-1, -1, -1, -1};
    const int rc = semCreate(&ctx, &rec);
    recordSets(ids);
    return rc;
  }
  void recordSets(IpcIds& ids) {
    if (db.pdbpub->loginSemid >= 0) ids.sem.push_back(db.pdbpub->loginSemid);
    if (db.psemids)
      for (int i = 0; i < db.pdbpub->semsets; ++i)
        if (db.psemids[i].semid >= 0 && db.psemids[i].semid != db.pdbpub->loginSemid)
          ids.sem.push_back(db.psemids[i].semid);
  }
  // Joins the chain of segment 0 `id` and its login set; 0 or -1.
  int attach(int id) {
    if (shmAttach(&ctx, id) != 0) return -1;
    auto* shared = static_cast<dbshm*>(shmQPtoP(&ctx, db.pshmlist->seg0->dbshm));
    if (!shared) return -1;
    db.pdbpub = shared;
    return semUseSet(&ctx, shared->loginSemid);
  }
  int login() const { return db.pdbpub->loginSemid; }
};

}  // namespace dak::envtest
