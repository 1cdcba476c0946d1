// Semaphore sets of a multi-user database: the login semaphore that
// serialises connecting and disconnecting, the ready semaphore that tells
// whether the database finished starting, and one wait semaphore per
// user-control slot.
//
// Layout, with U the number of user-control slots (dbshm::totalUsers):
// - one set (-semsets 0 or 1): U + 3 semaphores; 0 login, 1 ready,
//   2 reserved, 3 and up the slots' wait semaphores; the set table's entry 0
//   names it.
// - k >= 2 sets: a login set of 7 (0 login, 1 ready, 2-6 reserved) outside
//   the set table, and k - 1 user sets of ceil(U / (k - 1)) semaphores in
//   entries 0 to k - 2; entry k - 1 keeps id -1.
//
// Login semaphore: 1 when free, taken with -1 and given back with +1, both
// with SEM_UNDO so that the system gives it back when its holder dies. A
// context counts its nested holds (dsmContext::loginCount); only the
// outermost take and release touch the semaphore. Ready semaphore: 1 while
// the creator starts the database, 2 once logins are open.
//
// A process opening the database privately (no segments) creates nothing,
// and every operation here is a no-op that answers at once.
#pragma once

#include <cstdint>

namespace dak {

struct dsmContext;
struct dbIpcIds;      // engine/storage/bkmstr.h
struct shmSegHeader;  // engine/env/shmseg_format.h

// The process's descriptor of a database's semaphores (rented from the
// database context's private pool, kept in dbcontext::psemdsc).
struct semdsc {
  const char* pname;  // the database path
  int32_t semid;      // the login set
  int32_t numsems;    // semaphores created in all (the creator's count)
};

// An entry of the set table in the shared pool (dbshm::qsemids).
struct semIdEntry {
  int32_t numsems;
  int32_t semid;  // -1: no set
};
static_assert(sizeof(semIdEntry) == 8);

inline constexpr int SEM_LOGIN = 0;
inline constexpr int SEM_READY = 1;
inline constexpr int SEM_LOGIN_SET_SIZE = 7;  // the login set of the several-sets layout
inline constexpr int SEM_FIRST_USER_ONE_SET = 3;

// Creates the sets after the shared memory; the login set's id goes into
// ids->semid. The creator holds the login semaphore until semRdyLog.
// 0 or -1 (or the failing operation's code). 0 at once in private memory.
int semCreate(dsmContext* ctx, dbIpcIds* ids);
// Finds the running database's login set through the master block and
// resolves the set table; 0 or -1 (1423 when the set is gone).
int semGetId(dsmContext* ctx);
// The login set id recorded in the master block when the set exists, else -1.
int semGetSet(dsmContext* ctx, const char* path, int keyLetter, int reportMissing);
// Takes login set `semid` as this process's (semGetId's second half): the id
// is confirmed by reading semaphore 0 and, with a shared dbshm, must be the
// login set it names (EINVAL); the set table is resolved from dbshm. 0, or
// -1 with errno from the check.
int semUseSet(dsmContext* ctx, int semid);
// Removes every set of this process's descriptor and forgets it.
int semDelete(dsmContext* ctx);
// Removes the sets recorded in the shared database block of a stale chain
// whose segment 0 (attached, registered) is `seg0`. Returns the sets removed.
int semCleanup(dsmContext* ctx, shmSegHeader* seg0);
// Nothing to release on detach.
void semRelease(dsmContext* ctx);

// The login semaphore, nested per context. `flag` 0: a replication server or
// agent asks to log in only while the plug-ins allow connections.
int semLockLog(dsmContext* ctx, int flag);
int semUnlkLog(dsmContext* ctx);
// Opens logins: ready becomes 2 and the creator's login semaphore is given
// back. -1 when the context does not hold it.
int semRdyLog(dsmContext* ctx);

// One semop {number, delta, flags}; `restart` repeats it when a signal
// interrupts. 0, or -1 with errno telling why (0 also when this process's
// login set was removed under it: the database is going away).
int semAdd(dsmContext* ctx, int semid, int number, int delta, int flags, int restart);
// The same with a bound of `timeoutMs` milliseconds on the wait (restart 0):
// -2 when it passed with nothing taken.
int semAddTimed(dsmContext* ctx, int semid, int number, int delta, int flags, int timeoutMs);
// SETVAL; 0 or -1 after the report.
int semSet(dsmContext* ctx, int semid, int number, int value);
// GETVAL: the value, or -1 after the report.
int semValue(dsmContext* ctx, int semid, int number);
// IPC_RMID; a negative id is ignored with -1.
int semClear(dsmContext* ctx, const char* path, int semid);
// Gives the set to user `uid`; 0 or -1 after the report.
int semChgOwn(dsmContext* ctx, int semid, int uid);
// Creates one set of exactly `wanted` semaphores (trying fewer, down to
// `minimum`, only to report how many the system would grant). The id, or -1.
int semCrSet(dsmContext* ctx, const char* path, int keyLetter, int wanted, int minimum);
// Reports a failed semaphore call; errno is left as it was.
void semErMsg(dsmContext* ctx, int err, int semid, const char* operation, const char* path);
// Bytes of the set table (-semsets x 8).
int semGetSemidSize(dsmContext* ctx);

// The number of user-control slots the sets serve (dbshm::totalUsers, or -n
// plus the server slots when it is not set).
int32_t semUserSlots(dsmContext* ctx);

}  // namespace dak
