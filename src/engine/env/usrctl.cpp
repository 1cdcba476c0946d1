// User-control slots and server entries: building the tables, handing out
// the wait semaphores, the slot search of a connection and the freeing of a
// slot.
#include "engine/env/usrctl.h"

#include <errno.h>
#include <pwd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/env/latch.h"
#include "engine/env/sem.h"
#include "engine/env/shmseg.h"
#include "engine/env/shpool.h"
#include "engine/storage/bkio.h"

namespace dak {

usrctl* pusrctl = nullptr;

usrctl* dbGetUserctl(dsmContext* ctx) { return ctx ? ctx->pusrctl : nullptr; }

namespace {

constexpr int kBroker = 1;
constexpr int kServer = 2;
constexpr int kSelfService = 4;
constexpr int kRemote = 8;
constexpr int kShutdown = 16;
constexpr int kBatch = 64;
constexpr int kMonitorHigh = 0x01;
constexpr int kBackupHigh = 0x02;
constexpr uint64_t kTextMin = 60;
constexpr uint64_t kPrivateRecord = 5 * sizeof(void*);

dbcontext* dbOf(dsmContext* ctx) { return ctx ? ctx->pdbcontext : nullptr; }

bool sharedMemory(dbcontext* db) { return db && db->pshmlist; }

// The pool that holds the database's "shared" structures: the segments'
// pool, or the private pool of a single-user open.
dsmStoragePool* tablePool(dsmContext* ctx) {
  dbcontext* db = dbOf(ctx);
  if (!db) return nullptr;
  if (sharedMemory(db)) return shmSharedPool(ctx);
  return db->privPool ? db->privPool : pdsmStoragePool;
}

dsmStoragePool* processPool(dbcontext* db) {
  return db && db->privPool ? db->privPool : pdsmStoragePool;
}

bool ordinaryDb(dbcontext* db) { return db->dbType != DBTYPE_TEMP && db->dbCode != DBTYPE_TEMP; }

int32_t serverSlots(dbcontext* db) { return db->pdbpub ? db->pdbpub->maxServs : 0; }

// Self-service and remote clients that are neither shutdown users nor
// online backups are counted as users.
bool counted(int type) {
  return (type & (kSelfService | kRemote)) && !(type & kShutdown) && (type >> 8) != kBackupHigh;
}

// The fields a slot keeps for the table's life.
struct Kept {
  int16_t usrnum;
  uint64_t name;
  uint64_t tty;
  int32_t semid;
  int16_t semnum;
  uint64_t tableStats, indexStats, clientAddr, stmtCache;
  int32_t serial;  // the connection serial grows over the slot's life
  void save(const usrctl* u) {
    usrnum = u->uc_usrnum;
    name = u->uc_qname;
    tty = u->uc_qtty;
    semid = u->uc_semid;
    semnum = u->uc_semnum;
    tableStats = u->uc_qtableStats;
    indexStats = u->uc_qindexStats;
    clientAddr = u->uc_qclientAddr;
    stmtCache = u->uc_qstmtCache;
    serial = u->uc_incarnation;
  }
  void restore(usrctl* u) const {
    u->uc_usrnum = usrnum;
    u->uc_qname = name;
    u->uc_qtty = tty;
    u->uc_semid = semid;
    u->uc_semnum = semnum;
    u->uc_qtableStats = tableStats;
    u->uc_qindexStats = indexStats;
    u->uc_qclientAddr = clientAddr;
    u->uc_qstmtCache = stmtCache;
    u->uc_incarnation = serial;
  }
};

void clearStats(dsmContext* ctx, usrctl* u) {
  dbcontext* db = dbOf(ctx);
  const dbshm* p = db ? db->pdbpub : nullptr;
  if (!p) return;
  if (void* t = shmQPtoP(ctx, u->uc_qtableStats)) std::memset(t, 0, uint64_t(p->tableRange) * 40);
  if (void* x = shmQPtoP(ctx, u->uc_qindexStats)) std::memset(x, 0, uint64_t(p->indexRange) * 48);
}

// Clears the slot but for what it keeps, and sets its own QP again.
void reinitSlot(dsmContext* ctx, usrctl* u) {
  // A wake-up of the slot's user whose +1 has not come yet is owed by the
  // slot: when it comes, the next user's wait sleeps past it.
  if (sharedMemory(dbOf(ctx))) latOweLastWake(ctx, u);
  Kept k;
  k.save(u);
  clearStats(ctx, u);
  // Everything but the count of late wake-up posts the slot owes, which
  // outlives the slot's user: such a post may come under the next one.
  auto* bytes = reinterpret_cast<unsigned char*>(u);
  constexpr size_t kPoster = offsetof(usrctl, uc_wakeOwed);
  constexpr size_t kPast = kPoster + sizeof u->uc_wakeOwed;
  std::memset(bytes, 0, kPoster);
  std::memset(bytes + kPast, 0, sizeof *u - kPast);
  k.restore(u);
  u->uc_qself = shmPtoQP(ctx, u);
}

void bump(int32_t* c) {  // current, highest, lowest
  if (++c[0] > c[1]) c[1] = c[0];
}

void drop(int32_t* c) {
  if (c[0] > 0) --c[0];
  if (c[0] < c[2]) c[2] = c[0];
}

// Gives the login semaphore back before a refusal; `format` reports a failure.
void refuse(dsmContext* ctx, const char* format) {
  if (const int rc = semUnlkLog(ctx); rc != 0) dsmMsgdCallBack(ctx, format, {rc});
}

// The operating-system login name and the terminal of the process.
void identity(dsmContext* ctx, char* name, size_t nameLen, char* tty, size_t ttyLen) {
  const char* login = nullptr;
  if (const passwd* pw = getpwuid(getuid())) login = pw->pw_name;
  if (!login) login = getenv("USER");
  std::snprintf(name, nameLen, "%s", login ? login : " ");
  for (int fd = 0; fd <= 2; ++fd) {
    if (ttyname_r(fd, tty, ttyLen) == 0) return;
    if (errno == ENFILE || errno == EMFILE || errno == ERANGE)
      dsmFatalMsgnCallBack(ctx, 1729, {errno});
  }
  std::snprintf(tty, ttyLen, "batch");
}

}  // namespace

usrctl* dbUsrctlTable(dsmContext* ctx) {
  dbcontext* db = dbOf(ctx);
  return db && db->pdbpub ? static_cast<usrctl*>(shmQPtoP(ctx, db->pdbpub->qusrctl)) : nullptr;
}

srvctl* dbSrvctlTable(dsmContext* ctx) {
  dbcontext* db = dbOf(ctx);
  return db && db->pdbpub ? static_cast<srvctl*>(shmQPtoP(ctx, db->pdbpub->qsrvctl)) : nullptr;
}

int fillstr(dsmContext* ctx, const char* text, uint64_t* qp) {
  dsmStoragePool* pool = tablePool(ctx);
  if (!pool || !qp) return -1;
  if (!text) text = "";
  const uint64_t len = std::strlen(text);
  const uint64_t need = len + 1 > kTextMin ? len + 1 : kTextMin;
  void* area = shmQPtoP(ctx, *qp);
  if (!area || stSizeRented(ctx, area) < need) {
    // The new block first: when none can be had, the field keeps naming
    // the block it has, still rented, never one given back to the pool.
    void* bigger = stRentIt(ctx, pool, need, 0);
    if (!bigger) return -1;
    if (area) stVacate(ctx, pool, area);
    area = bigger;
  }
  std::memcpy(area, text, len + 1);
  *qp = shmPtoQP(ctx, area);
  return 0;
}

void dbAssignSemaphores(usrctl* slots, int32_t count, const semIdEntry* sets, int32_t setCount) {
  if (!slots || !sets || count <= 0 || setCount <= 0) return;
  const int32_t usable = setCount == 1 ? 1 : setCount - 1;
  int32_t j = setCount == 1 ? SEM_FIRST_USER_ONE_SET : 0;
  int32_t largest = 0;
  for (int32_t i = 0; i < usable; ++i)
    if (sets[i].semid >= 0 && sets[i].numsems > largest) largest = sets[i].numsems;
  int32_t slot = 0;
  for (; slot < count && j < largest; ++j)
    for (int32_t i = 0; i < usable && slot < count; ++i)
      if (sets[i].semid >= 0 && sets[i].numsems > j) {
        slots[slot].uc_semid = sets[i].semid;
        slots[slot].uc_semnum = int16_t(j);
        ++slot;
      }
}

dsmStoragePool* dbTablePool(dsmContext* ctx) { return tablePool(ctx); }

int dbualloc(dsmContext* ctx) {
  dbcontext* db = dbOf(ctx);
  dsmStoragePool* pool = tablePool(ctx);
  if (!db || !db->pdbpub || !pool) return -1;
  dbshm* pub = db->pdbpub;
  const int32_t n = semUserSlots(ctx);
  const int32_t m = serverSlots(db);
  if (!db->singleUsr) {
    auto* servers = static_cast<srvctl*>(stRentIt(ctx, pool, uint64_t(m + 1) * sizeof(srvctl), 0));
    if (!servers) {
      dsmMsgnCallBack(ctx, 1188);
      return -1;
    }
    const int32_t broker = pub->brokerPid ? pub->brokerPid : int32_t(getpid());
    for (int32_t i = 0; i <= m; ++i) {
      srvctl& s = servers[i];
      s.sv_srvnum = uint16_t(i);
      s.sv_pid = broker;
      s.sv_brokerPid = broker;
      s.sv_state = SRVCTL_CREATED;
      s.sv_limit1 = uint16_t(db->mp);
      s.sv_limit2 = uint16_t(db->mpb);
      s.sv_minport = uint16_t(db->minport);
      s.sv_maxport = uint16_t(db->maxport);
      s.sv_maxClients = uint16_t(pub->maxClnts > 0 ? pub->maxClnts - 1 : 0);
    }
    pub->qsrvctl = shmPtoQP(ctx, servers);
  }
  const uint64_t bytes = uint64_t(n) * sizeof(usrctl);
  if (sharedMemory(db) && stPoolFreeStat(ctx, pool) < bytes) {
    dsmMsgnCallBack(ctx, 1188);
    return -1;
  }
  auto* slots = static_cast<usrctl*>(stRentIt(ctx, pool, bytes, 0));
  if (!slots) {
    dsmMsgnCallBack(ctx, 1188);
    return -1;
  }
  for (int32_t i = 0; i < n; ++i) {
    slots[i].uc_qself = shmPtoQP(ctx, &slots[i]);
    slots[i].uc_usrnum = int16_t(i);
    slots[i].uc_semid = -1;
    slots[i].uc_semnum = -1;
  }
  pub->qusrctl = shmPtoQP(ctx, slots);
  if (!db->singleUsr) dbAssignSemaphores(slots, n, db->psemids, pub->semsets < 1 ? 1 : pub->semsets);
  // Per-user statistics arrays: QP 0 when the range is 0.
  auto statsArray = [&](int32_t range, uint64_t width, uint64_t* qp) {
    if (range <= 0) return true;
    void* a = stRentIt(ctx, pool, uint64_t(range) * width, 0);
    if (!a) return false;
    *qp = shmPtoQP(ctx, a);
    return true;
  };
  for (int32_t i = 0; i < n; ++i) {
    if (!statsArray(pub->tableRange, 40, &slots[i].uc_qtableStats) ||
        !statsArray(pub->indexRange, 48, &slots[i].uc_qindexStats)) {
      dsmMsgnCallBack(ctx, 1188);
      return -1;
    }
  }
  // Forced-crash test records, one a slot, only behind the access code.
  db->pcrashtbl = nullptr;
  db->crashEntries = 0;
  if (bkCrashTestsOn()) {
    const uint64_t size = uint64_t(n) * sizeof(bkCrashEntry);
    if (sharedMemory(db) && stPoolFreeStat(ctx, pool) < size) {
      dsmMsgnCallBack(ctx, 1188);
      return -1;
    }
    auto* crash = static_cast<bkCrashEntry*>(stRentIt(ctx, pool, size, 0));
    if (!crash) {
      dsmMsgnCallBack(ctx, 1188);
      return -1;
    }
    for (int32_t i = 0; i < n; ++i)
      crash[i] = bkCrashEntry{BKCRASH_SEED, 0, BKCRASH_PROBABILITY, 0, 0};
    db->pcrashtbl = crash;
    db->crashEntries = n;
  }
  return 0;
}

usrctl* dbGetUsrctl(dsmContext* ctx, int userType) {
  dbcontext* db = dbOf(ctx);
  usrctl* slots = dbUsrctlTable(ctx);
  if (!db || !db->pdbpub || !slots) return nullptr;
  dbshm* pub = db->pdbpub;
  const int32_t n = semUserSlots(ctx);
  const int32_t m = serverSlots(db);
  const int type = userType & 0xffff;
  usrctl* u = nullptr;
  auto isFree = [&](int32_t i) { return !slots[i].uc_inuse && !slots[i].uc_beingRemoved; };

  if (type == kShutdown) {
    int32_t i = m;
    while (i < n && !isFree(i)) ++i;
    if (i >= n) {
      refuse(ctx, "%LdbGetUsrctl_4: semUnlkLog ret = %d");
      dsmMsgnCallBack(ctx, 5291);
      return nullptr;
    }
    // The slot found has no semaphore: take the highest one below it that
    // has one.
    while (i > 0 && (slots[i].uc_semid < 0 || !isFree(i))) --i;
    if (i <= 0) {
      refuse(ctx, "%LdbGetUsrctl_5: semUnlkLog ret = %d");
      dsmMsgnCallBack(ctx, 1195);
      return nullptr;
    }
    u = &slots[i];
  } else {
    if (db->plattbl && pub->shutdownFlag) {
      refuse(ctx, "%LdbGetUsrctl_1: semUnlkLog ret = %d");
      dsmMsgnCallBack(ctx, 1384);
      return nullptr;
    }
    int32_t found = -1;
    if (type == kBroker) {
      found = 0;
    } else if (type == kServer) {
      for (int32_t i = 1; i < m && found < 0; ++i)
        if (isFree(i)) found = i;
    } else if (type == kRemote) {
      for (int32_t i = n - 2; i >= m && found < 0; --i)
        if (isFree(i) && slots[i].uc_task == 0) found = i;
    } else if (db->singleUsr) {
      found = 0;
    } else {
      int32_t i = m;
      while (i < n && !isFree(i)) ++i;
      // A private environment waits on no semaphore: its slots have none.
      if (i < n && slots[i].uc_semid < 0 && sharedMemory(db)) {
        refuse(ctx, "%LdbGetUsrctl_5: semUnlkLog ret = %d");
        dsmMsgnCallBack(ctx, 1195);
        return nullptr;
      }
      // Slot N - 1 stays for a shutdown user.
      if (i < n - 1) found = i;
    }
    if (found < 0 || found >= n) {
      refuse(ctx, "%LdbGetUsrctl_4: semUnlkLog ret = %d");
      dsmMsgnCallBack(ctx, 5291);
      return nullptr;
    }
    u = &slots[found];
  }

  // A free slot the latch table still names: its last user was killed part
  // way through its take or its freeing, holding latch 2 on its behalf. Its
  // latches go first (the database goes down), or the next user of the slot
  // would wait for itself. The shutdown user goes on: it ends the database.
  if (sharedMemory(db) && latPopGoneSlot(ctx, u) > 0 && type != kShutdown) {
    refuse(ctx, "%LdbGetUsrctl_1: semUnlkLog ret = %d");
    dsmMsgnCallBack(ctx, 1384);
    return nullptr;
  }
  reinitSlot(ctx, u);
  u->uc_usertype = uint16_t(type);
  const bool ordinary = ordinaryDb(db);
  if (ordinary && sharedMemory(db)) {
    if (u->uc_semnum < 0 || u->uc_semid < 0) {
      refuse(ctx, "%LdbGetUsrctl_5: semUnlkLog ret = %d");
      dsmMsgnCallBack(ctx, 1195);
      return nullptr;
    }
    // Refused as a slot without a semaphore is: the login semaphore goes
    // back, or every other connection waits for this process to end.
    if (semSet(ctx, u->uc_semid, u->uc_semnum, 0) != 0) {
      refuse(ctx, "%LdbGetUsrctl_5: semUnlkLog ret = %d");
      return nullptr;
    }
  }
  u->uc_uid = uint16_t(getuid());
  u->uc_gid = uint16_t(getgid());
  if (type == kSelfService && ordinary && geteuid() != 0 && db->pdbname) {
    struct stat st {};
    const bool open = stat(db->pdbname, &st) == 0 &&
                      ((st.st_mode & 0006) == 0006 ||
                       (st.st_gid == getegid() && (st.st_mode & 0060) == 0060));
    if (!open && access(db->pdbname, R_OK | W_OK) != 0) u->uc_flags |= USRCTL_FLAG_NOWRITE;
    if (sharedMemory(db) && db->pshmlist->seg0) {
      struct shmid_ds ds {};
      if (shmctl(db->pshmlist->seg0->shmid, IPC_STAT, &ds) != 0 || ds.shm_perm.uid != getuid() ||
          (ds.shm_perm.mode & 0600) != 0600)
        u->uc_flags |= USRCTL_FLAG_SHMOWNER;
    }
  }
  ctx->pusrctl = u;
  db->p1usrctl = u;
  pusrctl = u;
  u->uc_pid = int32_t(getpid());
  const bool forced = db->force && (type == kShutdown || (type >> 8) == kMonitorHigh);
  if (ordinary && !forced) latlatch(ctx, MTL_USR);
  u->uc_usertype = uint16_t(type);
  if (!u->uc_private) {
    u->uc_private = stRentIt(ctx, processPool(db), kPrivateRecord, 0);
    if (u->uc_private) std::memset(u->uc_private, 0, kPrivateRecord);
  }
  u->uc_logtime = uint32_t(time(nullptr));
  u->uc_roReplica = (type >> 8) == 0x0a ? 0 : pub->roReplica;
  if (u->uc_qclientAddr) {
    stVacate(ctx, tablePool(ctx), shmQPtoP(ctx, u->uc_qclientAddr));
    u->uc_qclientAddr = 0;
  }
  if ((type == kSelfService || type == kRemote) && pub->stmtCachingDefault)
    u->uc_stmtCaching = pub->stmtCachingDefault;
  u->uc_stmtCacheLock = 0;
  u->uc_loginMsg = 0;

  const int low = type & 0xff;
  const int high = type >> 8;
  const bool local = low == kBroker || low == kServer || low == kSelfService || low == kShutdown ||
                     (high >= 0x01 && high <= 0x06) || high == 0x1e || db->singleUsr;
  char name[256] = " ", tty[256] = " ";
  if (type != kRemote && local) identity(ctx, name, sizeof name, tty, sizeof tty);
  if (fillstr(ctx, name, &u->uc_qname) == 0)
    u->uc_qusrnam = static_cast<const char*>(shmQPtoP(ctx, u->uc_qname));
  fillstr(ctx, tty, &u->uc_qtty);

  if (counted(type)) {
    if (sharedMemory(db)) latGetUsrCount(ctx, 1);
    if ((type & (kSelfService | kRemote)) && !(type & kBatch)) ++pub->clientCount;
    bump((type & kBatch) ? pub->batchUsers : pub->interactiveUsers);
    bump(pub->allUsers);
  }
  ++u->uc_incarnation;
  ctx->ownerId = u->uc_incarnation;
  u->uc_lockTimeout = 1800;
  u->uc_inuse = 1;
  return u;
}

void dbDelUsrctl(dsmContext* ctx, usrctl* u) {
  dbcontext* db = dbOf(ctx);
  if (!db || !db->pdbpub || !u) return;
  dbshm* pub = db->pdbpub;
  const uint8_t shutdown = pub->shutdownFlag;
  if (shutdown == 0 && (u->uc_2phase & USRCTL_2PC_PREPARED) && !(u->uc_2phase & USRCTL_2PC_DONE))
    return;  // kept for recovery
  if (u->uc_task && shutdown != 2) return;
  if (shutdown == 2) {
    // The process id stays until the slot is cleared at the end: the slot
    // still lists its latches and buffers (an emergency releases none) and
    // takes latch 2 as itself, and a process ending here (at its first
    // sleep) must leave a slot that names it, or the broker could never see
    // the holder of those latches gone.
    u->uc_beingRemoved = 1;
    u->uc_inuse = 0;
    sleep(1);
  }
  // The slot acts as the context's current one while it is freed (its
  // latch stack takes latch 2); the caller's slot comes back at the end.
  usrctl* const current = ctx->pusrctl;
  ctx->pusrctl = u;
  // A private environment has no login semaphore.
  const bool login = shutdown == 0 && sharedMemory(db);
  if (login) {
    if (const int rc = semLockLog(ctx, 1); rc != 0)
      dsmMsgdCallBack(ctx, "%LdbDelUsrctl: SemLockLog ret = %d", {rc});
  }
  latlatch(ctx, MTL_USR);
  // The private record is an address of the process that took the slot:
  // given back by that process, whether or not the slot is still its
  // context's current one (the close clears that first); another process
  // freeing the slot of a user that is gone only forgets it.
  if (u->uc_private && u->uc_pid == int32_t(getpid())) {
    stVacate(ctx, processPool(db), u->uc_private);
    u->uc_private = nullptr;
  }
  const int type = u->uc_usertype;
  if ((type >> 8) == 0x1a) pub->structAddFlags &= uint8_t(~1u);
  if ((type >> 8) == 0x2d) pub->structAddFlags &= uint8_t(~2u);
  if (counted(type)) {
    if (sharedMemory(db)) latGetUsrCount(ctx, 2);
    if ((type & (kSelfService | kRemote)) && !(type & kBatch) && pub->clientCount > 0)
      --pub->clientCount;
    drop((type & kBatch) ? pub->batchUsers : pub->interactiveUsers);
    drop(pub->allUsers);
  }
  for (int i = 0; i < 3; ++i) {
    pub->activityTotals[i] += u->uc_activity[i];
    u->uc_activity[i] = 0;
  }
  if (db->pcrashtbl && bkCrashTestsOn() && u->uc_usrnum >= 0 && u->uc_usrnum < db->crashEntries)
    db->pcrashtbl[u->uc_usrnum] = bkCrashEntry{};
  u->uc_inuse = 0;
  latunlatch(ctx, MTL_USR);
  const uint8_t removing = u->uc_beingRemoved;
  reinitSlot(ctx, u);
  u->uc_beingRemoved = removing;
  if (login) {
    if (const int rc = semUnlkLog(ctx); rc != 0)
      dsmMsgdCallBack(ctx, "%LdbDelUsrctl: semUnlkLog ret = %d", {rc});
  }
  ctx->pusrctl = current;
}

}  // namespace dak
