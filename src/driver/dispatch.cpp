// The dispatcher: drdbUtil, dbusExecute, the open path (dbusOpenDb,
// openDbOnLine) and the report of the security layer's messages.
#include "driver/dispatch.h"

#include <fcntl.h>

#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "client/fdlayer.h"
#include "codepage/langdb.h"
#include "driver/options/argglobals.h"
#include "driver/commands/cmdparse.h"
#include "driver/commands/cmdtable.h"
#include "driver/commands/dbuscmds.h"
#include "driver/dbctl.h"
#include "driver/drglobals.h"
#include "driver/drcon.h"
#include "driver/drexit.h"
#include "runtime/alloc.h"
#include "runtime/fileio.h"
#include "runtime/testhold.h"
#include "runtime/msg/msg.h"
#include "driver/options/options.h"
#include "driver/signals.h"
#include "driver/commands/toolparse.h"
#include "engine/api/dsmcontext.h"
#include "engine/api/dsmuser.h"
#include "engine/env/dbcontext.h"
#include "engine/env/dbenv.h"
#include "engine/log/rlbi.h"
#include "engine/log/rlbiopen.h"
#include "engine/storage/mstrblk_format.h"
#include "security/aa.h"
#include "utilities/structure/mvclose.h"

namespace dak {

namespace {

constexpr uint32_t kOpenFlagZdbo = kOpenNoAdmission;
static_assert(kOpenBiTruncate == static_cast<uint32_t>(RLOPEN_TRUNCATE));
static_assert(kOpenNoSessionLog == DBOPEN_NOLOG);
constexpr int kTableCharConvert = 99;
constexpr int kTableBulkLoad = 21;
constexpr int kMsgReadOnly = 1611;
constexpr int kRowBiscan = 40;
constexpr int kRowDescribe = 64;
constexpr int kMsgAccessDenied = 15114;
constexpr int kMsgDefaultLanguage = 6711;
constexpr int kMsgEntctlFailed = 6633;
constexpr int kMsgNoCommand = 17657;
constexpr int kMsgBiNotTruncated = 17985;
constexpr int kTagCrashWrites = 1000005;
constexpr int kTagCrashSeed = 1000006;
constexpr int kTagBiHold = 60;
constexpr int kTagBiStall = 61;
constexpr int kTagUserName = 1000002;
constexpr unsigned kAaFlagsNoOpen = 0x2006 | kAaNoDatabase;
constexpr unsigned kAaFlagsOpened = 0x300501;

dbcontext* engineOf(dsmContext* ctx) {
  return ctx ? static_cast<dbcontext*>(ctx->pdbcontext) : nullptr;
}

// The compare opens both its databases itself (directConnect), outside the
// client layer whose session end the exit road runs: what it opened is
// kept here until dbusCloseCompare, which the dispatch and the exit road
// both call, so that a failed open, a fatal message or a signal closes
// them as the command's own end does.
std::array<dsmContext*, 2> compareOpen{};

void makeCurrent(dbctl* b) {
  p_dbctl = b;
  p_dbpub = b ? b->pdbpub : nullptr;
}

// First command codes that need no database name.
bool worksWithoutDbName(int code) {
  switch (code) {
    case 16: case 19: case 24: case 29: case 30: case 31: case 34: case 35:
    case kToolStructure:
      return true;
    default:
      return false;
  }
}

// Commands that a read-only session may still run: biscan and describe
// among them, which only read through a read-only open.
bool allowedReadOnly(int first, int final) {
  return first == 46 || first == 56 || first == kToolCompare || first == kToolCopy ||
         final == 111 || final == 109 || final == kRowBiscan || final == kRowDescribe;
}

void wipe(const char* text) {
  if (!text || !*text) return;
  // The texts are copies the block owns (or argument words already copied).
  explicit_bzero(const_cast<char*>(text), std::strlen(text));
}

// Wipes the password texts of every block the dispatch may have touched,
// whichever way it ends.
struct PasswordWipe {
  ~PasswordWipe() {
    for (dbctl* b = dbctlList; b; b = b->next) drWipePasswords(b);
    drWipePasswords(curdbctl());
  }
};

// The engine's copy of the utility context, else the block's own.
dbutlctx* utilityOf(dsmContext* ctx) {
  if (dbcontext* e = engineOf(ctx); e && e->putilctx) return e->putilctx;
  dbctl* b = curdbctl();
  return b ? b->utilityContext.get() : nullptr;
}

// A failed connect leaves no engine context current.
void forgetEngine(dsmContext* ctx, dbctl* b, bool block) {
  p_dbcontext = nullptr;
  if (ctx) ctx->pdbcontext = nullptr;
  if (b) b->engineContext = nullptr;
  if (block) makeCurrent(nullptr);
}

int directConnect(dsmContext* ctx, dbctl* b, dbcontext* e, const dbutlctx* u,
                  const char* userName, uint32_t mode) {
  e->dbCode = 1;
  dsmConnectContext* cc = nullptr;
  if (dsmConnectContextCreate(ctx, &cc) != 0) {
    msgd("%B%s: Failure from connect context create.", {"dbusOpenDb"});
    return -1;
  }
  const uint8_t ask = (b->passPhrase || (u && u->passPhraseFlag == 1)) ? 1 : 0;
  const int16_t userType = e->usrType;
  const int64_t reserved = 0;
  const dsmConnectField fields[] = {{DSM_CC_PROMPT, 1, &ask},
                                    {DSM_CC_USERTYPE, 2, &userType},
                                    {DSM_CC_PASSPHRASE, 8, &reserved}};
  if (dsmConnectContextFieldsSet(ctx, cc, fields, 3) != 0) {
    msgd("%B%s: Failure setting connect context fields.", {"dbusOpenDb"});
    dsmConnectContextDelete(ctx, &cc);
    return -1;
  }
  int rc;
  if (e->shmemFlag) {
    rc = dsmUserSecureConnect(ctx, userName, mode | 0x204005, cc);
  } else {
    e->singleUsr = 0;
    rc = dsmUserSecureConnect(ctx, userName, mode | 0x204009, cc);
  }
  dsmConnectContextDelete(ctx, &cc);
  b->usrctl = ctx->pusrctl;
  if (tracebits & 1) drSigMessageOn();
  return rc;
}

// Whether the structure file of the named database can be read, looked at
// as the open looks at it first and closed again at once: a database that
// is not there, or that a rebuild or a create holds, is said (43, 17730,
// 17717) as its open says it. Nothing is made or written, not even the lock
// file.
bool structureReadable(dsmContext* ctx) {
  const dbcontext* e = engineOf(ctx);
  const dbctl* b = curdbctl();
  const char* name = e && e->pdbname ? e->pdbname : (b ? b->dbName : nullptr);
  if (!name || !*name) return true;
  if (dbRebuildRefused(ctx) || dbCreateRefused(ctx)) return false;
  const std::string structure = dbBasePath(name) + ".db";
  const int fd = utopendll(structure.c_str(), O_RDONLY, -1, UTOPEN_REGULAR | UTOPEN_REPORT, nullptr);
  if (fd < 0) return false;
  utclose(fd);
  return true;
}

// Test seam (runtime/testhold.h): with DAKTESTCMPHOLD=1 the compare stops
// once both its databases are open, so that a test can end it there.
void compareHold() { DAK_TEST_HOLD("DAKTESTCMPHOLD", "cmp"); }

}  // namespace

void drWipePasswords(dbctl* b) {
  if (!b) return;
  wipe(b->passwordText);
  wipe(b->password);
  // Read only by the connect, which the open has made by now.
  wipe(b->keyStorePassPhrase);
}

void dbusAAMessageHandler(dsmContext* ctx, const aaMessageArea* area) {
  if (!area) return;
  const dbutlctx* u = utilityOf(ctx);
  const int f = u ? u->tableCode : 0;
  const char* name = (f > 0 && f < DBUT_TABLE_SIZE) ? pDbutlTbl[f].name : "";
  switch (area->kind) {
    case 1:
      msgd("%LInformational message \"%s\" generated in %s", {area->text, name});
      break;
    case 2:
      msgd("%BError message \"%s\" generated in %s", {area->text, name});
      break;
    case 3:
      msgd("%GFatal message \"%s\" generated in %s", {area->text, name});
      break;
    default:
      break;
  }
}

int drdbUtil(dsmContext* ctx) {
  PasswordWipe wipeOnReturn;
  if (!ctx) return -1;
  dbutlctx* u = utilityOf(ctx);
  if (!u) return -1;
  // A refused command word was reported where it was read.
  if (u->commandCode == 0) return kCmdRefused;
  const int f = u->tableCode;
  if (f <= 0 || f >= DBUT_TABLE_SIZE) {
    msgd("%Bwrong utility option: %l", {f});
    // Nothing named a command (no -C word, no tool word): say how to.
    if (f == 0) msgn(kMsgNoCommand);
    return kCmdRefused;
  }
  const int first = u->commandCode;
  if (!worksWithoutDbName(first) && drcargs(DRA_REQUIRE_DB) != 0) return kCmdRefused;
  const dbcontext* e = engineOf(ctx);
  if (e && (e->readOnly || (e->pdbpub && e->pdbpub->extReadOnly)) &&
      !allowedReadOnly(first, f)) {
    msgn(kMsgReadOnly);
    return kCmdRefused;
  }
  // A row that forms no command (aimage without a qualifier ...) says so
  // and is refused.
  const dbusFunc fn = pDbutlTbl[f].function;
  if (fn == nullptr || fn == &dbusNull) {
    dbusNull(ctx, u);
    return kCmdRefused;
  }
  // A word the command cannot run without is missing: said before the open,
  // which may recover the database, take its lock file and write its log.
  if (const int missing = druargMissing(*u); missing != 0) return missing;
  return dbusExecute(ctx, u, nullptr);
}

int dbusExecute(dsmContext* ctx, dbutlctx* u, void*) {
  PasswordWipe wipeOnReturn;
  dbctl* const home = curdbctl();
  dbcontext* e = engineOf(ctx);
  const int f = u->tableCode;
  const dbutrow& row = pDbutlTbl[f];
  const uint32_t z = argzdbo ? kOpenFlagZdbo : 0;

  // A command this build cannot run yet is refused before its open, which
  // would stamp the master block and the extents, open the logs with a
  // session and might recover the database: a refusal leaves it as it was.
  // Only a database that cannot be read at all is said first. The compare's
  // two opens only read, and its close road is held between them and the
  // command. Nor does a built pre-step run for it (dbrpr's forced-access
  // question): no answer could make the command run.
  const bool unbuilt = row.function == &dbusNotAvailable && f != kToolCompare;
  if (row.preStep && (!unbuilt || row.preStep == &dbusNotAvailable)) {
    if (int rc = row.preStep(ctx, u); rc != 0) return rc;
  }
  if (unbuilt) {
    if (row.openMode != 0 && !structureReadable(ctx)) return 2;
    return dbusNotAvailable(ctx, u);
  }
  if (f == kToolCopy) {
    dbctl* target = home ? home->next : nullptr;
    makeCurrent(target);
    if (utLangDefaultDb(target) != 0) {
      msgn(kMsgDefaultLanguage);
      return -1;
    }
  }
  if (dbctl* cur = curdbctl(); cur && cur->utilityContext)
    cur->utilityContext->accessClass = row.accessClass;
  u->accessClass = row.accessClass;

  // truncate bi's open does not grow a log that it cuts again at once.
  const uint32_t cut = row.function == &dbusTruncateBi ? kOpenBiTruncate : 0;
  // The compare only reads: both its databases are left as they were,
  // their logs too.
  const uint32_t quiet = f == kToolCompare ? kOpenNoSessionLog : 0;
  int rc = dbusOpenDb(ctx, curdbctl(), row.name, row.openMode | z | cut | quiet,
                      row.flags & kRowOnline, row.flags & kRowTruncateBi);
  if (rc != 0 && rc != kNoDatabase) return rc;
  const bool opened = rc != kNoDatabase;
  if (opened) u->opened = 1;
  if (f == kToolCompare && opened) compareOpen[0] = ctx;

  if (f == kToolCompare && home) {
    dbctl* second = home->next;
    makeCurrent(second);
    dsmContext* ctx2 = ctx->pnextContext;
    if (dbcontext* e2 = engineOf(ctx2); e2 && e2->putilctx)
      e2->putilctx->accessClass = pDbutlTbl[kToolCompare].accessClass;
    const dbutrow& r104 = pDbutlTbl[kToolCompare];
    rc = dbusOpenDb(ctx2, second, r104.name, r104.openMode | z | quiet, r104.flags & kRowOnline,
                    r104.flags & kRowTruncateBi);
    compareOpen[1] = ctx2;
    if (rc != 0) return rc;
    makeCurrent(home);
    compareHold();
  }

  // User security around the command function.
  int result = 0;
  const bool ownEnvironment = e && e->shmemFlag;
  const unsigned aaFlags =
      (!opened || (ownEnvironment && !(row.openMode & kOpenChange))) ? kAaFlagsNoOpen
                                                                      : kAaFlagsOpened;
  dbctl* cur = curdbctl();
  bool loggedIn = false;
  const int init = aaInitialize(ctx, "dbutilities", aaFlags, nullptr);
  // The area the session reports through; the command function may leave
  // another one in the utility context.
  aaMessageArea* const securityArea = e && e->putilctx ? e->putilctx->securityMessages : nullptr;
  if (init != 0) {
    dbusAAMessageHandler(ctx, aaMessages(ctx));
    result = init;
  } else {
    // The credentials are the block's that the options were read into: the
    // copy's target is current by now, but its -userid and -password went
    // to the source's block, and read from the target they were dropped
    // and the command ran for the operating-system user.
    dbctl* const given = cur && cur->useridText && *cur->useridText ? cur : (home ? home : cur);
    const char* domain =
        given && given->domainText && *given->domainText ? given->domainText : nullptr;
    const char* user = given ? given->useridText : "";
    const char* pass =
        given && given->passwordText && *given->passwordText ? given->passwordText : nullptr;
    if (int auth = aaUserAuthenticate(ctx, domain, user, pass, 0, 25, 0, 0); auth != 0) {
      dbusAAMessageHandler(ctx, aaMessages(ctx));
      aaShutdown(ctx, 0);
      result = auth;
    } else {
      loggedIn = true;
      char resource[512] = {};
      if (int built = aaResourceNameBuildFromDbutil(ctx, u, resource, sizeof resource, nullptr);
          built != 0) {
        dbusAAMessageHandler(ctx, aaMessages(ctx));
        result = built;
      } else if (int access = aaUserCheckAccess(ctx, 0, resource, row.name, nullptr);
                 access != 0) {
        msgn(kMsgAccessDenied, {u->commandName.get()});
        result = access;
      } else {
        drWipePasswords(cur);
        if (given != cur) drWipePasswords(given);
        result = row.function ? row.function(ctx, u) : dbusNotAvailable(ctx, u);
      }
    }
  }
  if (loggedIn) {
    if (e && e->putilctx) {
      e->putilctx->securityMessages = securityArea;
      if (aaUserLogout(ctx, 0, 0, 0) != 0) dbusAAMessageHandler(ctx, securityArea);
    }
    aaShutdown(ctx, 0);
  }
  if (f == kToolCompare)
    dbusCloseCompare();
  else if (f == kToolCopy || f == kTableCharConvert)
    mvDbClose(ctx, kMvCloseNoFlush);
  return result;
}

void dbusCloseCompare() {
  for (dsmContext*& open : compareOpen) {
    // Forgotten first: a fatal error inside the close re-enters the exit
    // road, which must not close it again.
    dsmContext* ctx = std::exchange(open, nullptr);
    // Both were opened read-only: the close writes nothing, and its
    // disconnect removes the lock file and ends the session cleanly.
    if (ctx) mvDbClose(ctx, kMvCloseNoFlush);
  }
}

int dbusOpenDb(dsmContext* ctx, dbctl* b, const char* userName, uint32_t mode, int online,
               int truncateFirst) {
  if ((mode & ~kOpenFlagZdbo) == 0) return kNoDatabase;
  if (!ctx || !b) return 2;
  if (b->serverName && *b->serverName) {
    msgn(1610, {"The -S parameter"});
    b->serverName = nullptr;
    drexit(kExitNormal, 2);
  }
  if (b->networkType && *b->networkType) {
    msgn(1610, {"The -N parameter"});
    b->networkType = "";
    drexit(kExitNormal, 2);
  }
  dbcontext* e = engineOf(ctx);
  if (!e) return 2;
  const dbutlctx* u = e->putilctx ? e->putilctx : b->utilityContext.get();
  const int f = u ? u->tableCode : 0;
  if (f >= kToolCopy && f <= kToolCompare) return directConnect(ctx, b, e, u, userName, mode);

  bfinitl();
  if (fdinit(0) != 0) return 2;
  if (online) return openDbOnLine(ctx, b, mode, userName);

  if (drcdbargs(b) != 0) drexit(kExitNormal, 2);
  // The offline open is single-user (mode bit 4 below): the process builds
  // the environment in its own memory whether or not -1 was given.
  e->shmemFlag = 1;
  // A native database, as on the other two roads: without it the open
  // keeps no database log and starts no before-image log.
  e->dbCode = 1;
  // The completed parameters are what the open builds the environment
  // with: a hand-over that failed ends the run as a refused setting does,
  // before the engine opens anything on its defaults.
  if (const int rc = dbUpdateEntpub(b, b->pdbpub); rc != 0) {
    msgn(kMsgEntctlFailed, {rc});
    drexit(kExitNormal, 2);
  }
  if (drcon(userName, mode | 5, 1) != 0) {
    drWipePasswords(b);  // the block has left the list
    forgetEngine(ctx, b, true);
    return 2;
  }
  b->usrctl = ctx->pusrctl;
  int tags = dsmContextSetLong(ctx, kTagCrashWrites, argcrashwrites);
  tags |= dsmContextSetLong(ctx, kTagCrashSeed, argcrashseed);
  tags |= dsmContextSetLong(ctx, kTagBiHold, argbithold);
  tags |= dsmContextSetLong(ctx, kTagBiStall, argbistall);
  bfend();

  if (truncateFirst) {
    if (rlaiqon(ctx) == 1) {
      msgn(1525);
      return 4;
    }
    // A log already truncated needs neither the open for change nor
    // another truncation.
    if (!e->pmstrblk || e->pmstrblk->mb_bistate != BITRUNC) {
      if (f != kTableBulkLoad && dbSetOpen(ctx, userName, 2) != 0) return 2;
      // Said once the log is cut: a truncation that failed left it live,
      // and the command must not run as if it were truncated.
      if (rlbitrnc(ctx, e->pdbpub ? e->pdbpub->agetime : 0, 0, 0) != 0) {
        msgn(kMsgBiNotTruncated);
        return 2;
      }
      msgn(1526);
      rlsetc(ctx);
    }
  }
  if (tags != 0) drexit(kExitNormal, 2);
  return 0;
}

int openDbOnLine(dsmContext* ctx, dbctl* b, uint32_t mode, const char* userName) {
  dbcontext* e = p_dbcontext;
  if (e) e->dbCode = 1;
  int locked;
  {
    // The lock file of this test is gone again before a terminate signal
    // is handled (it waits, as for the heap): the exit road knows nothing
    // of it.
    UtHeapCall lockHeld;
    locked = dblk(ctx, 1, 0, mode);
    if (locked == kDblkOpened) dbunlk(ctx, e);
  }
  switch (locked) {
    case kDblkMultiUser:
      argfirstuser = 0;
      def_arg1usr = 0;
      b->singleUser = 0;
      if (e) e->singleUsr = 0;
      argbatch = 1;
      if (drcon(userName, mode | 9, 1) != 0) {
        if (e) e->pdbpub = nullptr;
        p_dsmContext = nullptr;
        drexit(kExitNormal, 2);
      }
      if (dsmContextSetString(ctx, kTagUserName, static_cast<int>(std::strlen(userName)),
                              userName) != 0)
        msgn(8578);
      break;
    case kDblkOpened:
      // No server holds it: the process opens it single-user, building the
      // environment in its own memory.
      if (e) e->shmemFlag = 1;
      if (drcon(userName, mode | 5, 1) != 0) {
        if (e) e->pdbpub = nullptr;
        p_dsmContext = nullptr;
        makeCurrent(nullptr);
        drexit(kExitNormal, 2);
      }
      break;
    case kDblkSingleUser:
      msgn(263, {b->dbName ? b->dbName : ""});
      drexit(kExitNormal, 2);
    case kDblkInUse:
      // A lock still marked as being started (a server, or another
      // process's private environment): the lock test was asked not to
      // report, so the refusal is said here, or the run ends without a word.
      msgn(276, {b->dbName ? b->dbName : ""});
      drexit(kExitNormal, 2);
    default:
      drexit(kExitNormal, 2);
  }
  return 0;
}

}  // namespace dak
