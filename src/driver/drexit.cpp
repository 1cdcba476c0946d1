// The exit path: drexit with its re-entry guard, the removal of a database
// being made, the status override and shutdown mark of a database this
// process owns, the disconnect, and the ordered release of every layer;
// dbusExit, drFreeArgs and pgfree.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <csetjmp>
#include <cstdio>

#include "client/fdlayer.h"
#include "codepage/cpreader.h"
#include "codepage/langdb.h"
#include "driver/absent/absent.h"
#include "driver/options/argglobals.h"
#include "driver/dbctl.h"
#include "driver/dbentset.h"
#include "driver/dispatch.h"
#include "driver/drglobals.h"
#include "driver/drexit.h"
#include "driver/handle.h"
#include "driver/signals.h"
#include "runtime/msg/msg.h"
#include "runtime/msg/msgfile.h"
#include "runtime/msg/msgout.h"
#include "runtime/msg/procflags.h"
#include "engine/api/dsmcontext.h"
#include "engine/api/dsmuser.h"
#include "engine/env/dbenv.h"
#include "engine/env/dbexit.h"
#include "engine/env/usrctl.h"
#include "engine/index/cxfree.h"
#include "runtime/alloc.h"
#include "runtime/coverage.h"
#include "runtime/diag.h"
#include "runtime/fileio.h"
#include "runtime/globals.h"
#include "runtime/itemstack.h"
#include "runtime/replacefile.h"
#include "runtime/memcheck.h"
#include "runtime/stpool.h"
#include "runtime/stream.h"
#include "runtime/tempfile.h"
#include "utilities/structure/mvclose.h"
#include "utilities/structure/mvcopy.h"
#include "utilities/structure/mvcreate.h"

namespace dak {

namespace {

// User-type bits of the processes whose exit status does not follow the
// database's shutdown state (the server-side helpers).
constexpr int kUserTypeNoOverride = 0x2C18;
constexpr int kUserTypeBroker = 0x1;
constexpr int kUserTypeOnlineBackup = 0x200;
constexpr int kUserTypeShutdown = 0x10;

// An embedding host that asked for control back gets it at its return
// point with the status; the process then goes on in the host.
bool hostTakesControl() {
  return sqlhli != 0 && phlilogin != nullptr && (phlilogin->flags & kHliReturnOnExit) &&
         phlilogin->returnPoint != nullptr;
}
[[noreturn]] void returnToHost(int status) {
  phlilogin->exitStatus = status;
  std::longjmp(*phlilogin->returnPoint, 1);
}

// The status the process leaves with: the low 8 bits of the result, but
// never 0 for a result that is not 0 (256 or -256 would tell the caller
// the command succeeded): such a result leaves as 2, a failure's status.
int exitCode(int status) {
  const int low = status & 0xff;
  return low == 0 && status != 0 ? 2 : low;
}

// The process ends here. A signal-driven exit writes nothing more through
// stdio: the interrupted code may be inside it.
[[noreturn]] void leave(int status) {
  if (!exit_sig) {
    std::fflush(nullptr);
    utCoverageDump();
  }
  ::_exit(exitCode(status));
}

// The trace file and a core image, after which this process goes on to
// exit with its own status: a forked copy of it dumps the core (dumping
// core in this process would end it by SIGQUIT, losing the status).
void writeCore() {
  if (argnocore) {
    utcore();  // the trace file alone
    return;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    utcore();
    ::_exit(2);
  }
  if (pid < 0) return;
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

// Monitor, before-image writer, after-image writer, page writer, watchdog.
bool isHelperType(int userType) {
  const int high = (userType >> 8) & 0xff;
  return high == 1 || high == 3 || high == 4 || high == 5 || high == 6;
}

void disconnect(dbctl* b, dbcontext* e, int flags) {
  if (b && e &&
      ((b->userType & kUserTypeOnlineBackup) || (b->userType & kUserTypeShutdown) ||
       isHelperType(b->userType))) {
    if (b->networkType && *b->networkType) {
      ncsdisc();  // the network client is absent: nothing to disconnect
    } else if (b->usrctl && !dbGetShmgone(e)) {
      dsmUserDisconnect(b->storageContext, 8);
      b->usrctl = dbGetUserctl(b->storageContext);
    }
    return;
  }
  fdend(flags);
}

// Step 16: the release of every layer, skipped for a signal-driven exit.
void release() {
  ccCloseConvMapFile();
  for (int& fd : spare_files) {
    if (fd != -1) {
      ::close(fd);
      fd = -1;
    }
  }
  cxFreeCursors(p_dsmContext);
  dbenvCleanup();
  drfdbctl(drndbctl());
  utlangiEnd();
  qrFreeQueries();
  kmfree();
  ambfree();
  umSocketUninitialize();
  msgClose();
  logMsgClose();
  stkfree();
  drFreeArgs();
  freeHandles();
  if (drUninitializeCB) drUninitializeCB(2, exit_sig);
  if (utMemChkFlags & (MC_LEAKS | MC_STOMP)) utStopMemCheck(__FILE__, __LINE__);
  if (!sqlhli && !OIDriver) pgfree();
}

// Every process that carries the driver ends through drexit, from its first
// instruction on: a fatal message before dakInitialize included.
const bool exitSlotFilled = (msgSetExitSlot(&drexit), true);

}  // namespace

void drexit(int flags, int status) {
  if (flags & kExitCore) {
    dumpcore = 1;
    coremesg = 1;
  }
  // The interrupted code may be inside the allocator.
  if (exit_sig) ut_mallocDelay(1, 1);
  // Nor leave the terminal without echo, if a prompt had it off.
  utRestoreTerminal();

  if (++drexitng > kMaxExitDepth) {
    if (hostTakesControl()) returnToHost(status);
    writeCore();
    leave(2);
  }
  if (drUninitializeCB) drUninitializeCB(1, exit_sig);
  // A fatal message inside a database's open ends here without coming back
  // to the connect: what the open made is closed first, its lock file
  // removed, as the connect's own failure road would (the disconnect below
  // finds no user yet).
  if (!exit_sig) dbCloseCutShortOpen();
  if (incommit) msgn(2022);
  // A terminate or interrupt signal that came once a file of the user's was
  // being replaced, or once the command's result was on disk, did not end
  // the command: the status is the command's.
  if (const int kept = drSigKeptAfterReplace()) {
    if (drSigKeptMessage() == 17998)
      msgn(17998, {kept});
    else
      msgn(17696, {kept});
  }
  // The databases a utility opened itself, outside the client layer, are
  // released as the client layer's session end releases its own: their
  // lock files go, and a database being made has its log closed before
  // the removal below takes it.
  mvDbReleaseAll(flags);
  // A database being made when the process ends is not left half made,
  // nor a file being replaced left with its partial copy beside it.
  mvCreateAbandon();
  utAbandonReplacements();
  // Nor the source of a copy held; a lock file of it left behind fails
  // the command, as a close that leaves its own does.
  const bool sourceLockLeft = !mvCopyReleaseSource();

  dbctl* b = curdbctl();
  dbcontext* e = b ? b->engineContext : nullptr;
  if (e && !(b->userType & kUserTypeNoOverride) &&
      (dbGetShmgone(e) || (b->storageContext && dbGetShutdown(e) == 2))) {
    status = 2;
    flags &= ~kExitNormal;
  }
  // The shutdown mark of a database whose broker this process is.
  if (b && e && b->storageContext && !dbGetShmgone(e) && (b->userType & kUserTypeBroker)) {
    if (flags & kExitNormal) {
      dbSetShutDownFlag(e, 1);
    } else if (dbGetShutdown(e) != 2) {
      dumpcore = 1;
      coremesg = 1;
      msgn(5292);
      dbSetShutDownFlag(e, 2);
      msgd("%Ldrexit: Initiating Abnormal Shutdown");
    }
  }
  iopause();
  if (coremesg) {
    if (!argnocore) msgn(439);
    coremesg = 0;
  }

  // The compare's databases, which the client layer did not open; after the
  // status override above, which reads the current block's environment.
  dbusCloseCompare();
  disconnect(b, e, flags);
  // A terminate signal inside an open, before the user's slot exists, found
  // no user to disconnect: the open is closed as far as its lock file here,
  // after the disconnect (which closes, with its flush, every open that has
  // a user) and with nothing on the road below writing to the database.
  if (exit_sig) dbCloseCutShortOpen();
  ioResetCursor();
  ncs_exit();
  if (!exit_sig) npp_terminate();

  if (dumpcore) writeCore();
  uttfc();
  bfend();
  cppclos();
  // A report whose reader went away (standard output a closed pipe) was
  // not read whole: the command cannot end as if it had been. Judged after
  // the disconnect, whose session-end line is the last one the reader
  // could have missed.
  if (status == 0 && pgc && (pgc->stdoutx.flags & FX_PIPEGONE)) status = 2;
  // Nor one whose database could not be closed cleanly (said, 17722): the
  // command's changes are on disk, but what failed is the disk's.
  if (status == 0 && (dbCloseFailures() > 0 || sourceLockLeft)) status = 2;

  if (sqlhli && OIDriver && phlilogin && phlilogin->returnPoint) returnToHost(status);
  if (!exit_sig) release();
  // drexit never returns to its caller, so a host asking for control back
  // gets it at its return point for status 0 as well, with the depth reset.
  if (hostTakesControl()) {
    if (status == 0) drexitng = 0;
    returnToHost(status);
  }
  leave(status);
}

void drexitdll(void*, int flags, int status) { drexit(flags, status); }

void dbusExit(dsmContext* ctx, dbctl* b, int flags, int status) {
  if (ctx && b && ctx->pdbcontext) {
    auto* e = static_cast<dbcontext*>(ctx->pdbcontext);
    switch (dbusFreeUtilCtx(e->putilctx)) {
      case UtilCtxRelease::EngineContext:
        dbFreeEntctl(e);
        break;
      case UtilCtxRelease::EngineAndStore:
        dbFreeEntctl(e);
        b->storageContext = nullptr;
        break;
      default:
        break;
    }
  }
  drexit(flags, status);
}

void drFreeArgs() {
  utSetStartupParam(nullptr);
  argServerType = nullptr;
  argbaseADE = nullptr;
  argproxyhost = nullptr;
  argproxyuserid = nullptr;
  argproxypassword = nullptr;
  argsout = nullptr;
  arglogfile = nullptr;
  arglogentrytypes = nullptr;
  argagenthost = nullptr;
  argsout_ds = nullptr;
}

void pgfree() {
  if (pgstpool) st_free(pgstpool, __FILE__, __LINE__);
}

}  // namespace dak
