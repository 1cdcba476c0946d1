// The close of a process's environment: the disconnect of a user
// (`dbUserDisconnect`), the close after the last connection (`dbenvout`,
// `dbSetClose`), the lock-file removal (`dbunlk`), the process-exit release
// (`dbenvCleanup`) and the small state queries.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/env/dbenv.h"
#include "engine/env/dbmand.h"
#include "engine/env/dbtempdb.h"
#include "engine/env/latch.h"
#include "engine/env/sem.h"
#include "engine/env/shmseg.h"
#include "engine/env/usrctl.h"
#include "engine/index/cxblock.h"
#include "engine/index/cxcursor.h"
#include "engine/log/rlbi.h"
#include "engine/log/rlbiwrite.h"
#include "engine/log/rltm.h"
#include "engine/record/lk.h"
#include "engine/record/om.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkio.h"
#include "engine/storage/bkdw.h"
#include "engine/storage/bklkfile.h"
#include "engine/storage/bkxtn.h"
#include "engine/storage/bmpool.h"
#include "engine/storage/dblog.h"
#include "runtime/alloc.h"
#include "runtime/namecheck.h"
#include "runtime/testhold.h"

namespace dak {

namespace {

constexpr int kMsgSessionEnd = 334;
constexpr int kMsgLogout = 453;
constexpr int kMsgBackupCut = 1617;
constexpr int kMsgLatchesAtShutdown = 5026;
constexpr int kMsgBufferLocksAtShutdown = 5027;
constexpr int kMsgFileRemoved = 17880;

// Private closes that failed, for the process's exit status.
int closeFailures = 0;

// User-type high bytes the close treats apart.
constexpr int kTypeMonitor = 0x01;
constexpr int kTypeBackup = 0x02;
constexpr int kTypeBiWriter = 0x03;
constexpr int kTypeAiWriter = 0x04;
constexpr int kTypePageWriter = 0x05;
constexpr int kTypeWatchdog = 0x06;
constexpr int kTypeReplAgent = 0x0A;
constexpr int kTypeBroker = 0x01;   // low-byte bits
constexpr int kTypeServer = 0x02;
constexpr int kTypeShutdown = 0x10;
constexpr int kBackupDoneCommand = 102;
constexpr uint16_t kServerEntryReset = 0x200;

dbcontext* dbOf(dsmContext* ctx) { return ctx ? ctx->pdbcontext : nullptr; }

// Test seam (runtime/testhold.h): with DAKTESTCLOSEHOLD=N the N-th close of
// a private environment is held before it writes anything ("held close").
void testHoldInClose() { DAK_TEST_HOLD("DAKTESTCLOSEHOLD", "close"); }

const char* textAt(dsmContext* ctx, uint64_t qp) {
  const char* t = qp ? static_cast<const char*>(shmQPtoP(ctx, QP(qp))) : nullptr;
  return t ? t : "";
}

// Releases what the user still holds of latches, reporting it; a shutdown
// that began meanwhile may already clean the slot up: fatal.
void releaseLatches(dsmContext* ctx, dbcontext* db, usrctl* u, const char* line) {
  const int held = latpoplocks(ctx, u);
  if (held <= 0) return;
  dsmMsgdCallBack(ctx, line);
  if (dbGetShutdown(db) == 2)
    dsmFatalMsgnCallBack(ctx, kMsgLatchesAtShutdown, {int(u->uc_usrnum), held});
}

// Frees the context's slot: the current slots cleared, the slot freed.
// The contexts that share it (copies made with the user) let go of it as
// well: from here on it is free, another connection's, or gone with the
// environment's memory.
void freeSlot(dsmContext* ctx, dbcontext* db, usrctl* u) {
  if (!u) return;
  if (db->p1usrctl == u) db->p1usrctl = nullptr;
  if (pusrctl == u) pusrctl = nullptr;
  ctx->pusrctl = nullptr;
  dbDelUsrctl(ctx, u);
  dsmContextsLeaveSlot(ctx, u);
}

// What the private road's open built in this process, in reverse: the
// before-image control, the transaction table, the object and
// mandatory-field caches, the buffer pool, the area table.
void freePrivateStructures(dsmContext* ctx, dbcontext* db) {
  if (rlBiCtl(ctx)) rlBiFree(ctx);
  tmfree(ctx);
  omFree(ctx);
  dbmandFree(ctx);
  if (bmPoolOf(ctx)) bmPoolFree(ctx);
  db->pmstrblk = nullptr;
  bkAreaTableFree(ctx);
  db->pcrashtbl = nullptr;  // it lived in the environment's pool
  db->crashEntries = 0;
}

void closeFilesAndLog(dsmContext* ctx, dbcontext* db) {
  bkClose(ctx);
  db->structIoSlot = 0;
  if (db->bkLogOpen) dbLogClose(ctx);
}

void writeSessionEnd(dsmContext* ctx, dbcontext* db, const char* who) {
  if (!db->openMsg) return;
  db->openMsg = 0;
  dsmMsgnCallBack(ctx, kMsgSessionEnd, {who});
}

// A removal not made durable may bring the lock back after a power loss,
// and one that failed left it there: either is said, and the close fails.
// No file of this process's at the name (-1) leaves nothing behind.
bool lockFileGone(int removed) { return removed != LKREMOVE_UNFLUSHED && removed != LKREMOVE_FAILED; }

// The shared road's release of the user's latches, buffer locks, lock-table
// activity and slot, then the IPC objects (steps in the order the other
// processes rely on). False when a lock file this process made is left.
bool closeShared(dsmContext* ctx, dbcontext* db, usrctl* u, int code) {
  const int high = (db->usrType >> 8) & 0xff;
  if (db->plattbl && u && !db->shmgone) {
    latRemoveQLock(ctx);
    releaseLatches(ctx, db, u, "%LSYSTEM ERROR: dbenvout(a) released latch.");
    if (high == kTypeReplAgent && code == 0) bmReplLockRelease(ctx);
    const int buffers = bmPopLocks(ctx, u);
    if (buffers > 0 && dbGetShutdown(db) == 2)
      dsmFatalMsgnCallBack(ctx, kMsgBufferLocksAtShutdown, {int(u->uc_usrnum), buffers});
  }
  if (u && !db->shmgone) {
    const bool helper = high == kTypeWatchdog || high == kTypePageWriter || high == kTypeBiWriter ||
                        high == kTypeAiWriter || high == kTypeMonitor ||
                        (db->usrType & kTypeBroker);
    const bool forcedShutdown = (db->usrType & kTypeShutdown) && db->force;
    if (!helper && dbGetShutdown(db) != 2 && !forcedShutdown) {
      u->uc_wait = 0;
      u->uc_waitObj = 0;
      db->resyncing = 1;
      lkresync(ctx);
    }
    if (dbGetShutdown(db) != 2) {
      bmfpbuf(ctx, u);
      lkrend(ctx, 1);
    }
    if (u->uc_loginMsg == 1) {
      u->uc_loginMsg = 0;
      dsmMsgnCallBack(ctx, kMsgLogout, {textAt(ctx, u->uc_qname), textAt(ctx, u->uc_qtty)});
    }
    if ((db->usrType & kTypeServer) && u->uc_qsrvctl) {
      auto* sv = static_cast<srvctl*>(shmQPtoP(ctx, QP(u->uc_qsrvctl)));
      if (sv && sv->sv_pid) {
        latlatch(ctx, MTL_USR);
        sv->sv_state = kServerEntryReset;
        sv->sv_pid = 0;
        sv->sv_nclients = 0;
        sv->sv_clientsTotal = 0;
        sv->sv_limit1 = sv->sv_limit2 = 0;
        latunlatch(ctx, MTL_USR);
      }
    }
    if (db->plattbl) releaseLatches(ctx, db, u, "%LSYSTEM ERROR: dbenvout(b) released latch.");
    freeSlot(ctx, db, u);
  }
  db->pcrashtbl = nullptr;  // it lives in the segments this process leaves
  db->crashEntries = 0;
  if (!db->shmgone) {
    db->shmgone = 1;
    const bool broker = db->usrType & kTypeBroker;
    const bool creator = db->pdbpub && db->pdbpub->creatorPid == int32_t(getpid());
    if ((broker && dbGetShutdown(db) != 2) || creator) {
      semDelete(ctx);
      shmDelete(ctx);
    } else {
      shmDetach(ctx, false);
      semRelease(ctx);
    }
  }
  writeSessionEnd(ctx, db, db->connUserName);
  const bool unlocked = !(db->usrType & kTypeBroker) || lockFileGone(dbunlk(ctx, db));
  closeFilesAndLog(ctx, db);
  return unlocked;
}

}  // namespace

std::string dbBasePath(const char* name) {
  const std::string p = utDbBaseName(name ? name : "");
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(p, ec);
  return ec ? p : abs.lexically_normal().string();
}

iotbl* dbStructureIo(dsmContext* ctx) {
  dbcontext* db = dbOf(ctx);
  if (!db || !db->structIoSlot || !db->pbkiotbl) return nullptr;
  const uint32_t slot = uint32_t(db->structIoSlot - 1);
  return slot < db->pbkiotbl->capacity ? db->pbkiotbl->slots[slot] : nullptr;
}

void dbIoSlotDrop(dsmContext* ctx, uint32_t slot) {
  dbcontext* db = dbOf(ctx);
  if (!db || !db->pbkiotbl || slot >= db->pbkiotbl->capacity || !db->pbkiotbl->slots[slot]) return;
  iotbl* io = db->pbkiotbl->slots[slot];
  bkioClose(ctx, io, 0);
  db->pbkiotbl->slots[slot] = nullptr;
  std::free(io);  // the slot's own record, which nothing else holds now
}

void dbStructureDrop(dsmContext* ctx) {
  dbcontext* db = dbOf(ctx);
  if (!db || !db->structIoSlot) return;
  dbIoSlotDrop(ctx, uint32_t(db->structIoSlot - 1));
  db->structIoSlot = 0;
}

int dbunlk(dsmContext* ctx, dbcontext* e) {
  if (!e || !e->lkMode || e->readOnly) return e ? e->lkMode : 0;
  const int rc = bkioRemoveLkFile(ctx, 0, dbBasePath(e->pdbname).c_str());
  e->lkMode = 0;
  return rc;
}

void dbSetClose(dsmContext* ctx, int code) {
  dbcontext* db = dbOf(ctx);
  if (!db) return;
  if (db->dbType == DBTYPE_TEMP || db->dbCode == DBTYPE_TEMP) {
    misctmpc(ctx);
    return;
  }
  // Without status bit 8 the log stays as it is: the next open finds it
  // live. So does a database shut down for crash recovery, whose log is
  // written no more.
  if ((code & 8) && rlBiCtl(ctx) && dbGetShutdown(db) != 2) rlsetc(ctx);
}

int dbenvout(dsmContext* ctx, int code) {
  dbcontext* db = dbOf(ctx);
  if (!db || db->envClosed) return 0;
  db->envClosed = 1;
  // The close of a private environment: a terminate signal that lands in
  // it waits (as for the heap) until the close has written what it must,
  // removed the lock file and said the session's end, then ends the
  // process. Its exit road found the environment marked closed and went on
  // without it: the pool's blocks and the log's clean close were left to
  // the next open's recovery, and the lock file of a process that no
  // longer ran was left behind.
  std::optional<UtHeapCall> closing;
  if (db->shmemFlag) {
    closing.emplace();
    testHoldInClose();
  }
  if ((db->usrType & (kTypeBroker | kTypeServer)) && pusrctl) ctx->pusrctl = pusrctl;
  usrctl* u = ctx->pusrctl;
  const int high = (db->usrType >> 8) & 0xff;
  if (db->plattbl && u && !db->shmgone && high == kTypeBackup && dbGetShutdown(db) != 2 &&
      db->putilctx && db->utilCommand != kBackupDoneCommand) {
    bmBackupClear(ctx);
    dsmMsgnCallBack(ctx, kMsgBackupCut);
  }
  // An open that was only to read (-RO, or the connect's read-only mode)
  // writes nothing at its close either: no flush, no log close.
  const bool readOnly = db->readOnly || db->openedReadOnly;
  // A database shut down for crash recovery is written no more: its pool
  // may hold half a change, and a block write under the shutdown state
  // ends the call, which cut the close short (the slot, the files and the
  // lock file kept, the caller told of a fatal error). The next open
  // recovers from the log on disk.
  const bool down = dbGetShutdown(db) == 2;
  if (u && !db->shmgone && !readOnly && (db->shmemFlag || (db->usrType & kTypeBroker))) {
    // What the pool holds goes to disk before the log says the close is clean.
    // Not once the log's own flush failed (logFlushFailed): the close is
    // not clean then, and the next open recovers from the log on disk.
    if (bmPoolOf(ctx) && !db->logFlushFailed && !down) bmFlushx(ctx, 1);
    dbSetClose(ctx, code);
  }
  if (db->shmemFlag) {
    // Private memory: the process is the whole environment. Its blocks are
    // flushed and the double-write file goes (kept if the flush fails). It
    // is kept while a write in place of this process did not finish whole
    // (bkdwTorn): that block may be torn on disk, and only the file's image
    // mends it at the next open. Otherwise every image it holds is on disk
    // whole, and once the data files are flushed it protects nothing, so a
    // close that is not clean retires it too: an open refused after a log
    // growth failed (2292, the database shut down for crash recovery, its
    // pool not flushed), a fatal error's status without 8. Not after the
    // log failed a flush: the disk failed a flush already, and the file is
    // left for the next open. Kept, it made the next open say that the
    // session ended before it closed the database (17720).
    const bool clean = (code & 8) && dbGetShutdown(db) != 2;
    const bool settled = clean || !db->logFlushFailed;
    const int retired = readOnly || !settled || bkdwTorn(ctx) ? 0 : bkdwRetire(ctx);
    // A file whose name went while it was open (its folder removed while
    // the command ran) took what was written to it: said, and the close
    // fails, so that the command does not end as if its work were kept.
    // Not the temporary database, whose file has no name from its open on.
    const char* removed = readOnly || !clean || !u || db->dbCode != 1 ? nullptr : bkioRemovedFile(ctx);
    if (removed) dsmMsgnCallBack(ctx, kMsgFileRemoved, {removed});
    // The user's cursors end with its slot: the next connection through this
    // database context takes the same user number and must not find them.
    if (u) cxDeaCursors(ctx);
    freeSlot(ctx, db, u);
    freePrivateStructures(ctx, db);
    const bool unlocked = lockFileGone(dbunlk(ctx, db));
    bkClose(ctx);
    db->structIoSlot = 0;
    // The session's end goes into the database log before that closes.
    if (db->dbCode == 1) writeSessionEnd(ctx, db, db->connUserName);
    db->openMsg = 0;
    // A signal that waited is handled while the database log is open, so
    // that its line (or a closed pipe's, met by the line above) is logged.
    closing.reset();
    if (db->bkLogOpen) dbLogClose(ctx);
    if (retired == 0 && unlocked && !removed) return 0;
    ++closeFailures;
    return -1;
  }
  // A broker's close ends the shared environment: it flushed the pool and
  // closed the log as the private close does, and retires the file after a
  // clean close in which no write in place was torn: another process may
  // have been writing when an unclean one ran. Any other process leaves the
  // environment running.
  const bool ends = u && !db->shmgone && !readOnly && (db->usrType & kTypeBroker);
  const bool clean = (code & 8) && dbGetShutdown(db) != 2;
  const int retired = ends && clean && !bkdwTorn(ctx) ? bkdwRetire(ctx) : 0;
  const bool unlocked = closeShared(ctx, db, u, code);
  if (retired == 0 && unlocked) return 0;
  ++closeFailures;
  return -1;
}

int dbUserDisconnect(dsmContext* ctx, int status) {
  dbcontext* db = dbOf(ctx);
  if (!db) return -1;
  usrctl* u = ctx->pusrctl;
  if (status == 8 && u) u->uc_flags |= USRCTL_FLAG_DISC8;
  latPrivLatch(ctx, &db->latches[0]);
  if (db->connections > 0) --db->connections;
  int rc = 0;
  if (db->connections == 0) {
    // A close cut short by a fatal error does not come back here: the
    // slot then stays in every context that shares it, with the database
    // context whose structures the close did not free. One that had run
    // already (and may have been cut short) is not taken for this one.
    const bool closes = !db->envClosed;
    rc = dbenvout(ctx, status);
    ctx->pusrctl = nullptr;
    if (closes) dsmContextsLeaveSlot(ctx, u);
  } else if (u) {
    if (dbGetShutdown(db) != 2) {
      releaseLatches(ctx, db, u, "%LSYSTEM ERROR: dbUserDisconnect(a) released latch.");
      bmPopLocks(ctx, u);
      if (db->plattbl) latcanwait(ctx);
      u->uc_wait = 0;
      u->uc_waitObj = 0;
      lkresync(ctx);
    }
    if (u->uc_loginMsg == 1) {
      u->uc_loginMsg = 0;
      dsmMsgnCallBack(ctx, kMsgLogout, {textAt(ctx, u->uc_qname), textAt(ctx, u->uc_qtty)});
    }
    releaseLatches(ctx, db, u, "%LSYSTEM ERROR: dbUserDisconnect(b) released latch.");
    if (dbGetShutdown(db) == 2) {
      u->uc_inuse = 0;
      if (db->p1usrctl == u) db->p1usrctl = nullptr;
      if (pusrctl == u) pusrctl = nullptr;
      ctx->pusrctl = nullptr;
      dsmContextsLeaveSlot(ctx, u);
    } else {
      freeSlot(ctx, db, u);
    }
  }
  latFreePrivLatch(ctx, &db->latches[0]);
  return rc;
}

void dbenvCleanup() {
  // The index handlers' saved block image is the process's, made with malloc.
  std::free(pGBlockBuffer);
  pGBlockBuffer = nullptr;
  pGBlockBufferSize = 0;
  bkxtnfree();
}

// A context whose environment was never built (no latch area yet) is not
// gone: the exit path would otherwise turn every exit before an open into
// the status of a lost environment.
int dbGetShmgone(const dbcontext* e) { return !e || e->shmgone ? 1 : 0; }

int dbShareMemBad(const dbcontext* e) {
  const auto bad = [](const void* p) { return !p || p == reinterpret_cast<const void*>(-1); };
  if (bad(e) || bad(e->pdbpub) || e->shmgone || e->pdbpub->shutdownFlag != 0) return 1;
  if (bad(e->p1usrctl) || e->p1usrctl->uc_disconnecting) return 1;
  return 0;
}

int dbGetEnvouted(const dbcontext* e) { return !e || e->envClosed ? 1 : 0; }

int dbCloseFailures() { return closeFailures; }

int dbGetShutdown(const dbcontext* e) { return e && e->pdbpub ? e->pdbpub->shutdownFlag : 0; }

int dbGetInService(const dbcontext* e) { return e ? e->inService : 0; }

int dbGetUsertype(const dbcontext* e) { return e ? e->usrType : 0; }

}  // namespace dak
