// Semaphore sets of a database: creation with the segments, lookup by an
// attacher, the nested login semaphore, the ready semaphore, removal and the
// clean-up of a crashed database's sets.
#include "engine/env/sem.h"

#include <errno.h>
#include <time.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/env/dbexit.h"
#include "engine/env/shmseg.h"
#include "engine/env/shpool.h"
#include "engine/storage/bkmstr.h"

namespace dak {

namespace {

// semctl's fourth argument where the C library leaves its type to the caller.
union semun {
  int val;
  struct semid_ds* buf;
  unsigned short* array;
};

constexpr uint16_t kShutdownUser = 0x10;
constexpr int kReadyRounds = 100;          // naps while the ready semaphore is 0
constexpr useconds_t kReadyNapMicros = 10000;

dbcontext* dbOf(dsmContext* ctx) { return ctx ? ctx->pdbcontext : nullptr; }

const char* pathOf(dsmContext* ctx) {
  dbcontext* db = dbOf(ctx);
  return db && db->pdbname ? db->pdbname : "";
}

// True when the database lives in System V segments; a private open has no
// semaphores.
bool sharedMemory(dbcontext* db) { return db && db->pshmlist; }

int32_t setCount(dbcontext* db) {
  const int32_t k = db && db->pdbpub ? db->pdbpub->semsets : 1;
  return k < 1 ? 1 : k;
}

void forgetDescriptor(dsmContext* ctx) {
  dbcontext* db = dbOf(ctx);
  if (!db || !db->psemdsc) return;
  stVacate(ctx, db->privPool ? db->privPool : pdsmStoragePool, db->psemdsc);
  db->psemdsc = nullptr;
  db->hasSemSet = 0;
}

semdsc* rentDescriptor(dsmContext* ctx) {
  dbcontext* db = dbOf(ctx);
  if (!db) return nullptr;
  if (!db->psemdsc) {
    dsmStoragePool* pool = db->privPool ? db->privPool : pdsmStoragePool;
    db->psemdsc = static_cast<semdsc*>(stRentIt(ctx, pool, sizeof(semdsc), 0));
    if (!db->psemdsc) return nullptr;
  }
  *db->psemdsc = semdsc{db->pdbname, -1, 0};
  return db->psemdsc;
}

// Removes the login set and, with several sets, every set of `table`.
int removeSets(dsmContext* ctx, int loginSemid, const semIdEntry* table, int32_t sets) {
  int removed = 0;
  const char* path = pathOf(ctx);
  if (loginSemid >= 0 && semClear(ctx, path, loginSemid) == 0) ++removed;
  if (sets >= 2 && table)
    for (int32_t i = 0; i < sets; ++i)
      if (table[i].semid >= 0 && table[i].semid != loginSemid &&
          semClear(ctx, path, table[i].semid) == 0)
        ++removed;
  return removed;
}

// Mend: the set takes the ".db" file's read and write bits (the owner alone
// when the file cannot be examined), never everyone's.
int setMode(const char* path) {
  struct stat st {};
  if (path && *path && stat(path, &st) == 0 && (st.st_mode & 0666)) return int(st.st_mode & 0666);
  return 0600;
}

constexpr int kMsgNotTheDatabases = 17935;

// Whether set `id` can be the database's own (shmIpcOfDbFile): another
// user's set under an id the shared block or the master block still names
// would be taken as the login set, or removed as a stale one. 17935 when it
// cannot.
bool setOfDbFile(dsmContext* ctx, int id, const char* path) {
  struct semid_ds ds {};
  semun arg;
  arg.buf = &ds;
  if (semctl(id, 0, IPC_STAT, arg) != 0) return false;
  return shmIpcOfDbFileSaid(ctx, kMsgNotTheDatabases, id, ds.sem_perm.cuid, uint32_t(ds.sem_perm.mode) & 0777, path);
}

}  // namespace

void semErMsg(dsmContext* ctx, int err, int semid, const char* operation, const char* path) {
  if (!path) path = "";
  if (err == EACCES) dsmMsgnCallBack(ctx, 1133, {semid, operation, path});
  if (err == EINVAL) dsmMsgnCallBack(ctx, 1132, {semid, operation, path});
  dsmMsgnCallBack(ctx, 10839, {operation, path, semid, err});
  errno = err;
}

int semGetSemidSize(dsmContext* ctx) { return setCount(dbOf(ctx)) * int(sizeof(semIdEntry)); }

int32_t semUserSlots(dsmContext* ctx) {
  dbcontext* db = dbOf(ctx);
  if (!db || !db->pdbpub) return 1;
  const dbshm* p = db->pdbpub;
  const int32_t n = p->totalUsers > 0 ? p->totalUsers : p->users + p->maxServs;
  return n > 0 ? n : 1;
}

int semCrSet(dsmContext* ctx, const char* path, int, int wanted, int minimum) {
  const int mode = setMode(path);
  int n = wanted;
  int id;
  for (;;) {
    id = semget(IPC_PRIVATE, n, IPC_CREAT | IPC_EXCL | mode);
    if (id >= 0) break;
    if ((errno != EINVAL && errno != ENOSPC) || n - 1 < minimum || n <= 1) break;
    --n;
  }
  if (id < 0) {
    const int err = errno;
    if (err == EINVAL)
      dsmMsgnCallBack(ctx, 1130);
    else if (err == ENOSPC)
      dsmMsgnCallBack(ctx, 1131);
    else
      semErMsg(ctx, err, -1, "create", path);
    return -1;
  }
  if (n < wanted) {
    // A set is only used with exactly the wanted count: the smaller one
    // was made to learn the limit and goes again at once.
    dsmMsgnCallBack(ctx, 1093, {n});
    dsmMsgnCallBack(ctx, 12015);
    semctl(id, 0, IPC_RMID);
    return -1;
  }
  return id;
}

int semChgOwn(dsmContext* ctx, int semid, int uid) {
  struct semid_ds ds {};
  semun arg;
  arg.buf = &ds;
  if (semctl(semid, 0, IPC_STAT, arg) != 0) {
    semErMsg(ctx, errno, semid, "read status of", pathOf(ctx));
    return -1;
  }
  ds.sem_perm.uid = uid_t(uid);
  // Mend: the group is the ".db" file's, as the segments' is.
  struct stat st {};
  const char* path = pathOf(ctx);
  if (*path && stat(path, &st) == 0) ds.sem_perm.gid = st.st_gid;
  if (semctl(semid, 0, IPC_SET, arg) != 0) {
    semErMsg(ctx, errno, semid, "change owner of", path);
    return -1;
  }
  return 0;
}

int semSet(dsmContext* ctx, int semid, int number, int value) {
  semun arg;
  arg.val = value;
  if (semctl(semid, number, SETVAL, arg) == 0) return 0;
  semErMsg(ctx, errno, semid, "set", pathOf(ctx));
  return -1;
}

int semValue(dsmContext* ctx, int semid, int number) {
  const int v = semctl(semid, number, GETVAL);
  if (v >= 0) return v;
  semErMsg(ctx, errno, semid, "get value of", pathOf(ctx));
  return -1;
}

int semClear(dsmContext* ctx, const char* path, int semid) {
  if (semid < 0) return -1;
  if (semctl(semid, 0, IPC_RMID) == 0) return 0;
  semErMsg(ctx, errno, semid, "remove", path);
  return -1;
}

namespace {

// One semaphore operation, restarted on EINTR when asked, bounded when
// `timeout` is given (-2 when it passed).
int semOperate(dsmContext* ctx, int semid, int number, int delta, int flags, int restart,
               const timespec* timeout) {
  struct sembuf op {};
  op.sem_num = static_cast<unsigned short>(number);
  op.sem_op = static_cast<short>(delta);
  op.sem_flg = static_cast<short>(flags);
  for (;;) {
    if ((timeout ? semtimedop(semid, &op, 1, timeout) : semop(semid, &op, 1)) == 0) return 0;
    const int err = errno;
    if (err == EAGAIN && timeout) return -2;
    if (err == EINTR) {
      if (restart) continue;
      return -1;
    }
    if (err == ENOSPC && (op.sem_flg & SEM_UNDO)) {
      dsmMsgnCallBack(ctx, 1081);
      op.sem_flg = static_cast<short>(op.sem_flg & ~SEM_UNDO);
      continue;
    }
    dbcontext* db = dbOf(ctx);
    const bool latchArea = db && db->plattbl;
    if (err == EINVAL || err == EIDRM || err == ENOSPC) {
      // The set is gone. The own login set vanishing while the latch area
      // exists means that the database is being removed.
      if (number == SEM_LOGIN && latchArea && db->psemdsc && db->psemdsc->semid == semid) return 0;
      if (latchArea) {
        dsmMsgnCallBack(ctx, 1075, {semid});
        dsmMsgnCallBack(ctx, 723);
      } else {
        semErMsg(ctx, err, semid, "semAdd", pathOf(ctx));
      }
      errno = err;
      return -1;
    }
    semErMsg(ctx, err, semid, "semAdd", pathOf(ctx));
    errno = err;
    return -1;
  }
}

}  // namespace

int semAdd(dsmContext* ctx, int semid, int number, int delta, int flags, int restart) {
  return semOperate(ctx, semid, number, delta, flags, restart, nullptr);
}

int semAddTimed(dsmContext* ctx, int semid, int number, int delta, int flags, int timeoutMs) {
  const timespec bound{timeoutMs / 1000, static_cast<long>(timeoutMs % 1000) * 1000000L};
  return semOperate(ctx, semid, number, delta, flags, 0, &bound);
}

int semCreate(dsmContext* ctx, dbIpcIds* ids) {
  dbcontext* db = dbOf(ctx);
  if (!sharedMemory(db)) return 0;
  dbshm* pub = db->pdbpub;
  dsmStoragePool* pool = shmSharedPool(ctx);
  if (!pub || !pool) return -1;
  semdsc* d = rentDescriptor(ctx);
  if (!d) return -1;
  const int32_t k = setCount(db);
  const int32_t users = semUserSlots(ctx);
  auto* table = static_cast<semIdEntry*>(stRentIt(ctx, pool, uint64_t(k) * sizeof(semIdEntry), 0));
  if (!table) {
    forgetDescriptor(ctx);
    return -1;
  }
  for (int32_t i = 0; i < k; ++i) table[i] = semIdEntry{0, -1};
  pub->semsets = k;
  pub->qsemids = shmPtoQP(ctx, table);
  pub->loginSemid = -1;
  db->psemids = table;
  const char* path = pathOf(ctx);
  // A failure removes the sets made and gives the table back, naming it no
  // more: a later try rents a table of its own, and the shared pool would
  // have lost this one.
  // Nothing may name the removed sets afterwards either: their ids may go
  // to another program's sets, which a later use or removal would touch.
  const auto undo = [&](int rc) {
    semDelete(ctx);
    db->psemids = nullptr;
    pub->qsemids = 0;
    stVacate(ctx, pool, table);
    db->semid = -1;
    db->hasSemSet = 0;
    ctx->loginCount = 0;
    if (ids) ids->semid = -1;
    return rc;
  };
  // Mend: the sets belong to the ".db" file's owner (the real user when the
  // file cannot be examined), as its group and mode bits do.
  struct stat st {};
  const int owner = *path && stat(path, &st) == 0 ? int(st.st_uid) : int(getuid());
  const int loginSize = k == 1 ? users + SEM_FIRST_USER_ONE_SET : SEM_LOGIN_SET_SIZE;
  const int loginMin = loginSize < SEM_LOGIN_SET_SIZE ? loginSize : SEM_LOGIN_SET_SIZE;
  const int login = semCrSet(ctx, path, 'a', loginSize, loginMin);
  if (login < 0) return undo(-1);
  d->semid = login;
  d->numsems = loginSize;
  pub->loginSemid = login;
  if (k == 1) table[0] = semIdEntry{loginSize, login};
  if (int rc = semChgOwn(ctx, login, owner); rc != 0) return undo(rc);
  int rc = semSet(ctx, login, SEM_LOGIN, 1);
  if (rc == 0) rc = semAdd(ctx, login, SEM_LOGIN, -1, SEM_UNDO, 1);
  if (rc == 0) rc = semSet(ctx, login, SEM_READY, 1);
  if (rc != 0) return undo(rc);
  if (ids) ids->semid = login;
  db->semid = login;
  db->hasSemSet = 1;
  ctx->loginCount = 1;
  if (k >= 2) {
    const int32_t m = (users + k - 2) / (k - 1);
    for (int32_t i = 0; i < k - 1; ++i) {
      const int id = semCrSet(ctx, path, 'b' + i, m, m);
      if (id < 0 || semChgOwn(ctx, id, owner) != 0) {
        if (id >= 0) table[i] = semIdEntry{m, id};
        return undo(-1);
      }
      table[i] = semIdEntry{m, id};
      d->numsems += m;
    }
  }
  return 0;
}

int semUseSet(dsmContext* ctx, int semid) {
  dbcontext* db = dbOf(ctx);
  if (!db || semid < 0) {
    errno = ENOENT;
    return -1;
  }
  if (semctl(semid, SEM_LOGIN, GETVAL) < 0) return -1;
  // The master block's id may have gone to another program's set since the
  // database's sets went: the set must be the login set the shared block
  // names, or its login semaphore would be taken from that program.
  if (db->pdbpub && !db->privDbpub && db->pdbpub->loginSemid != semid) {
    errno = EINVAL;
    return -1;
  }
  if (!setOfDbFile(ctx, semid, pathOf(ctx))) {
    errno = EACCES;
    return -1;
  }
  semdsc* d = rentDescriptor(ctx);
  if (!d) return -1;
  d->semid = semid;
  db->semid = semid;
  db->hasSemSet = 1;
  db->psemids = db->pdbpub ? static_cast<semIdEntry*>(shmQPtoP(ctx, db->pdbpub->qsemids)) : nullptr;
  return 0;
}

int semGetSet(dsmContext* ctx, const char* path, int, int reportMissing) {
  dbIpcIds ids{-1, -1, -1, -1};
  if (bkGetIPC(ctx, path, &ids) != 0) return -1;
  const int semid = ids.semid != -1 ? ids.semid : ids.prevSemid;
  const int shmid = ids.shmid != -1 ? ids.shmid : ids.prevShmid;
  if (semid == -1 && shmid == -1) errno = ENOENT;
  if (semid < 0) {
    if (reportMissing || errno != ENOENT) semErMsg(ctx, errno, semid, "get", path);
    return -1;
  }
  if (semctl(semid, SEM_LOGIN, GETVAL) < 0) return -1;
  return semid;
}

int semGetId(dsmContext* ctx) {
  dbcontext* db = dbOf(ctx);
  if (!db) return -1;
  const int semid = semGetSet(ctx, pathOf(ctx), 'a', 0);
  if (semid < 0 || semUseSet(ctx, semid) != 0) {
    const int err = errno;
    if (err == ENOENT || err == EINVAL) {
      dsmMsgtCallBack(ctx, "semGetId:  \n");
      dsmMsgnCallBack(ctx, 1423, {pathOf(ctx)});
    }
    forgetDescriptor(ctx);
    return -1;
  }
  return 0;
}

int semDelete(dsmContext* ctx) {
  dbcontext* db = dbOf(ctx);
  if (!db || !db->psemdsc) return 0;
  const int login = db->psemdsc->semid;
  forgetDescriptor(ctx);
  if (db->semid == login) db->semid = -1;
  const int32_t k = setCount(db);
  const int removed = removeSets(ctx, login, db->psemids, k);
  if (db->pdbpub && db->pdbpub->loginSemid == login) db->pdbpub->loginSemid = -1;
  return removed > 0 ? 0 : -1;
}

int semCleanup(dsmContext* ctx, shmSegHeader* seg0) {
  dbcontext* db = dbOf(ctx);
  if (!db || !seg0 || !seg0->dbshm) return 0;
  auto* stale = static_cast<dbshm*>(shmQPtoP(ctx, seg0->dbshm));
  if (!stale) return 0;
  // The stale block lies in a segment that may be damaged: the table is
  // used only when it lies inside segment 0, and only as many entries as fit.
  const auto* base = reinterpret_cast<const uint8_t*>(seg0);
  const auto* pubAt = reinterpret_cast<const uint8_t*>(stale);
  if (pubAt < base || pubAt + sizeof(dbshm) > base + seg0->segSize) return 0;
  int32_t sets = stale->semsets < 1 ? 1 : stale->semsets;
  auto* table = static_cast<semIdEntry*>(shmQPtoP(ctx, stale->qsemids));
  const auto* tableAt = reinterpret_cast<const uint8_t*>(table);
  if (table && (tableAt < base || tableAt >= base + seg0->segSize)) table = nullptr;
  if (table) {
    const uint64_t room = uint64_t(base + seg0->segSize - tableAt) / sizeof(semIdEntry);
    if (uint64_t(sets) > room) sets = int32_t(room);
  }
  // The ids may have been given to another program's sets since the crash:
  // a set is removed only when its size is the one recorded for it. A
  // block whose table cannot be found records none for a lone set, whose
  // id is then left alone.
  const char* path = pathOf(ctx);
  // Another user's set under a recorded id is left alone too.
  auto sized = [ctx, path](int id, int32_t want) {
    struct semid_ds ds {};
    semun arg;
    arg.buf = &ds;
    return id >= 0 && want > 0 && semctl(id, 0, IPC_STAT, arg) == 0 &&
           int32_t(ds.sem_nsems) == want && setOfDbFile(ctx, id, path);
  };
  int removed = 0;
  const int32_t loginSize = sets >= 2 ? SEM_LOGIN_SET_SIZE : table ? table[0].numsems : -1;
  if (sized(stale->loginSemid, loginSize) && semClear(ctx, path, stale->loginSemid) == 0) ++removed;
  if (sets >= 2 && table)
    for (int32_t i = 0; i < sets; ++i)
      if (table[i].semid != stale->loginSemid && sized(table[i].semid, table[i].numsems) &&
          semClear(ctx, path, table[i].semid) == 0)
        ++removed;
  return removed;
}

void semRelease(dsmContext*) {}

int semLockLog(dsmContext* ctx, int flag) {
  dbcontext* db = dbOf(ctx);
  if (!db) return -1;
  const uint16_t type = uint16_t(db->usrType);
  if (db->force && ((type & kShutdownUser) || (type >> 8) == 0x01)) return 0;
  // STANDIN: a replication server or agent asking with flag 0 would log in
  // only while the plug-in manager allows connections; there is no plug-in
  // manager yet, so it is asked nothing and connections count as allowed.
  (void)flag;
  semdsc* d = db->psemdsc;
  if (!d) return -1;
  if (ctx->loginCount == 0) {
    for (int round = 0;; ++round) {
      if (semAdd(ctx, d->semid, SEM_LOGIN, -1, SEM_UNDO, 1) != 0) {
        forgetDescriptor(ctx);
        dbExit(ctx, 0, 2);
      }
      int ready = semctl(d->semid, SEM_READY, GETVAL);
      if (ready == 2) break;
      // A creator that died between making the set and setting the ready
      // semaphore leaves it 0 for ever: after a second of waiting that is
      // the creator's death during start-up, not a reason to spin on.
      if (ready == 0 && round >= kReadyRounds) ready = 1;
      if (ready == 0) {
        // The creator has not set the ready semaphore yet: step aside.
        if (const int rc = semAdd(ctx, d->semid, SEM_LOGIN, 1, SEM_UNDO, 1); rc != 0) {
          dsmMsgdCallBack(ctx, "%BsemLockLog_1: semAdd ret = %d", {rc});
          forgetDescriptor(ctx);
          dbExit(ctx, 0, 2);
        }
        usleep(kReadyNapMicros);
        continue;
      }
      if (ready == 1) {
        // Ready still 1 with the login semaphore free: the creator died
        // during start-up.
        errno = 0;
        dsmMsgtCallBack(ctx, "semGetId: Second call to dbMSG008 \n");
        dsmMsgnCallBack(ctx, 1423, {pathOf(ctx)});
        semAdd(ctx, d->semid, SEM_LOGIN, 1, SEM_UNDO, 1);
        forgetDescriptor(ctx);
        dbExit(ctx, 0, 8);
      }
      dsmMsgdCallBack(ctx, "%BsemLockLog_2: semValue val = %d", {ready});
      dbExit(ctx, 0, 2);
    }
  }
  ++ctx->loginCount;
  return 0;
}

int semUnlkLog(dsmContext* ctx) {
  dbcontext* db = dbOf(ctx);
  if (!db || !db->psemdsc || ctx->loginCount == 0) return 0;
  if (--ctx->loginCount > 0) return 0;
  const int rc = semAdd(ctx, db->psemdsc->semid, SEM_LOGIN, 1, SEM_UNDO, 1);
  if (rc != 0) forgetDescriptor(ctx);
  return rc;
}

int semRdyLog(dsmContext* ctx) {
  dbcontext* db = dbOf(ctx);
  if (!db || !db->psemdsc || ctx->loginCount == 0) return -1;
  ctx->loginCount = 0;
  const int semid = db->psemdsc->semid;
  int rc = semSet(ctx, semid, SEM_READY, 2);
  const int rc2 = semAdd(ctx, semid, SEM_LOGIN, 1, SEM_UNDO, 1);
  if (rc == 0) rc = rc2;
  return rc;
}

}  // namespace dak
