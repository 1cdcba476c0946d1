// The process's start-up: dbusSetup with its option and tool forms,
// dakInitialize, drsetup and its three stages, init_sysglb2.
#include "driver/setup.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "codepage/cpreader.h"
#include "codepage/langdb.h"
#include "driver/absent/absent.h"
#include "driver/absent/absent_sqlstate.h"
#include "driver/options/argglobals.h"
#include "runtime/common.h"
#include "driver/dbctl.h"
#include "driver/drglobals.h"
#include "runtime/msg/errhan.h"
#include "driver/drexit.h"
#include "driver/handle.h"
#include "runtime/msg/instpaths.h"
#include "driver/logwriter.h"
#include "runtime/msg/msg.h"
#include "runtime/msg/msgfile.h"
#include "runtime/msg/msginst.h"
#include "runtime/msg/wrnlist.h"
#include "driver/options/options.h"
#include "driver/options/paramfile.h"
#include "driver/options/secretopts.h"
#include "driver/signals.h"
#include "driver/commands/toolparse.h"
#include "engine/api/dsmcontext.h"
#include "runtime/diag.h"
#include "runtime/globals.h"
#include "runtime/itemstack.h"
#include "runtime/stpool.h"
#include "runtime/sysinfo.h"
#include "schema/sccon.h"
#include "security/audcache.h"

namespace dak {

namespace {

// Fills the lower layers' hooks, then records the command line the trace file
// shows, masked by the option table's list of secret-bearing options.
void recordCommandLine(int argc, char** argv) {
  utSetMaskWord(&maskCommandWord);
  fmSetSqlStateHook(&setsqlstate);
  audInstallCacheLoader();
  utSetCommandLine(argc, argv);
}

constexpr int kMsgEntctlFailed = 6633;
constexpr int kMsgDefaultLanguage = 6711;
constexpr int kTableStructureAdd = 112;
constexpr int kTableStructureAddOnline = 121;

// Makes `b` (with its startup parameters) the current block.
void makeCurrent(dbctl* b) {
  p_dbctl = b;
  p_dbpub = b ? b->pdbpub : nullptr;
  dblgFollow(b);
}

void storeCommandLine(dbctl* b, int argc, char** argv) {
  if (!b || !b->utilityContext) return;
  b->utilityContext->argCount = argc;
  b->utilityContext->argVector = argv;
}

constexpr int kMsgSecondDatabase = 17136;
constexpr int kMsgRightsKept = 17928;

// A command works on the first database alone. A further -db (from the
// command line or a parameter file) makes a block of its own, which the
// connect would open after the first and whose failure would end the run
// without a word, the first left open for recovery: refused before anything
// is opened.
void refuseFurtherDatabases() {
  const dbctl* first = dbctlList;
  if (!first || !first->next) return;
  const dbctl* second = first->next;
  msgn(kMsgSecondDatabase,
       {second->dbName ? second->dbName : "", first->dbName ? first->dbName : ""});
  drexit(kExitNormal, 2);
}

// The option form: the whole command line goes through the driver set-up.
int optionForm(int argc, char** argv) {
  drsetup(argc, argv, kSetupFlags);
  refuseFurtherDatabases();
  dr1dbctl();
  dbctl* b = curdbctl();
  storeCommandLine(b, argc, argv);
  if (int rc = dbUpdateEntctl(b); rc != 0) {
    msgn(kMsgEntctlFailed, {rc});
    drexit(kExitNormal, 2);
  }
  return 0;
}

bool clientPageUndefined() {
  return clientSwitchName && std::strcmp(clientSwitchName, "undefined") == 0;
}

// The tool form: the driver set-up runs on an empty line (the start-up file
// still fills the first block), then the tool's own parser reads the words.
int toolForm(int tool, int argc, char** argv) {
  const bool copyOrBackup = tool == kToolCopy || tool == kToolBackup;
  const bool twoBlocks = tool == kToolCopy || tool == kToolCompare;
  if (copyOrBackup) {
    clientSwitchName = "undefined";
    drtoggleCcSetup();
  }
  char* empty[] = {nullptr};
  drsetup(0, empty, kSetupFlags);
  recordCommandLine(argc, argv);
  if (argc > 0) utSaveArgv(argv[0]);

  dr1dbctl();
  dbctl* first = curdbctl();
  if (twoBlocks) {
    makeCurrent(nullptr);
    dbctl* second = dradbctl();
    // The copy's target (compare's second database) follows the first.
    if (first && first->next != second) {
      for (dbctl** p = &dbctlList; *p; p = &(*p)->next) {
        if (*p == second) {
          *p = second->next;
          break;
        }
      }
      second->next = first->next;
      first->next = second;
    }
    makeCurrent(first);
    if (tool == kToolCopy && clientPageUndefined()) clientSwitchName = "iso8859-1";
  }
  if (tool == kToolBackup && clientPageUndefined()) clientSwitchName = "iso8859-1";

  if (dbusParseMvdbArgs(argc, argv) != 0) drexit(kExitNormal, 2);

  const dbutlctx* u = first ? first->utilityContext.get() : nullptr;
  const int table = u ? u->tableCode : 0;
  if (table != kTableStructureAdd && table != kTableStructureAddOnline) {
    // Only adding extents needs the set-user-id rights past this point. A
    // drop the kernel refuses (EAGAIN at the user's process limit) would
    // leave the command reading and writing the user's files with the
    // owner's rights: it stops here instead.
    if (::setuid(::getuid()) != 0) {
      const int err = errno;
      msgn(kMsgRightsKept, {err});
      drexit(kExitNormal, 2);
    }
  }

  if (copyOrBackup) {
    msgClose();
    // A start-up failure, as in the option form's set-up (drsetup).
    if (ccSetUp() != 0 || msgOpen(nullptr) != 0) drexit(kExitNormal, 2);
  }
  if (utLangDefaultDb(first) != 0) {
    msgn(kMsgDefaultLanguage);
    return 0;
  }

  storeCommandLine(first, argc, argv);
  if (int rc = dbUpdateEntctl(first); rc != 0) {
    msgn(kMsgEntctlFailed, {rc});
    drexit(kExitNormal, 2);
  }
  if (twoBlocks && first) {
    dsmContext* firstCtx = first->storageContext;
    dbctl* second = first->next;
    makeCurrent(second);
    p_dsmContext = nullptr;
    const int rc = dbUpdateEntctl(second);
    makeCurrent(first);
    p_dsmContext = firstCtx;
    if (rc != 0) {
      msgn(kMsgEntctlFailed, {rc});
      drexit(kExitNormal, 2);
    }
    if (firstCtx) firstCtx->pnextContext = second->storageContext;
  }
  return 0;
}

}  // namespace

int init_sysglb2(globcntxt** record, int create, int) {
  if (!record) return 1;
  if (create) {
    if (!*record && init_sysglb(record, 1, 0) != 0) return 1;
  } else if (!*record) {
    return 1;
  }
  pgc = *record;
  // The network layer is absent: its initialisers do nothing.
  init_bsdglobs();
  init_tliglobs();
  return 0;
}

int dakInitialize(int, char**) {
  pg_pvm = pvminit(pg_pvm, 0, nullptr);
  MsgSlots slots;
  slots.log = &logmsgw;
  slots.exitHook = &drexit;
  MsgHost host;
  host.common = pc;
  host.errhanSlot = &errhan;
  host.pvm_context = pg_pvm;
  return msgLoad(&slots, &host);
}

int dbusSetup(dsmContext*, dbctl*, int argc, char** argv, int userType) {
  dakInitialize(argc, argv);
  identify_as_dakutil();
  // The process record is made here: nothing before start-up owns one.
  if (init_sysglb(&pgc, 1, 0) != 0 || init_sysglb2(&pgc, 0, 0) != 0) drexit(kExitNormal, 2);
  def_arg1usr = 1;
  def_usertype = userType;
  // The option globals are what new control blocks and engine contexts
  // copy: they take the utility's defaults, single-user among them (a
  // single-user open may create the database log).
  argfirstuser = def_arg1usr;
  argdefusrtype = def_usertype;
  argtablesize = 0;
  argindexsize = 0;

  const int tool = dbusSearchMvdbCmd(argc, argv);
  return tool == 0 ? optionForm(argc, argv) : toolForm(tool, argc, argv);
}

int drsetup(int argc, char** argv, int flags) {
  if (sqlhli) msgn(2905);
  // The warning list of -swl and the -sw switch take effect as soon as the
  // options are read, before the code pages (whose set-up may warn); a list
  // that cannot be read or names what is no warning ends the start-up, as
  // any other bad option does.
  if (drpresetup(argc, argv) != 0 || processArgs(argc, argv, flags) != 0 ||
      drinit_wrnlist(pvmWarnList, pvmSuppressAll) != 0 || drpostsetup() != 0)
    drexit(kExitNormal, 2);
  drSetLogging(arglogentrytypes, 1, 0);
  return 0;
}

int drpresetup(int argc, char** argv) {
  pwictl->argc = argc;
  pwictl->argv = argv;
  pwictl->waPosition = 0;
  pwictl->cleared = 0;
  recordCommandLine(argc, argv);
  if (argc > 0) utSaveArgv(argv[0]);
  // "-Wa" ends the words that option parsing sees.
  for (int i = 0; i < argc && argv[i]; ++i) {
    if (std::strcmp(argv[i], "-Wa") == 0) {
      argv[i] = nullptr;
      pwictl->waPosition = i;
      break;
    }
  }
  if (drScanIni(argv) == 0) drexit(kExitNormal, 2);
  *pc = common{};
  drdpath(pgc);
  drdbpath(pgc);
  drsigs();
  if (msgOpen(nullptr) != 0) drexit(kExitNormal, 2);
  utSetUlimit();
  wiInitStubVector();
  initHandle();
  utuid();
  const char* tty = uttty(0);
  ttyid = tty ? tty : "batch";
  return 0;
}

int processArgs(int, char** argv, int flags) {
  if (drargs(argv, flags | DRA_FIRST) != 0) return -1;
  if (drcargs(flags | DRA_FIRST) != 0) return -1;
  return 0;
}

int drpostsetup() {
  utSetStartupParam(drGetStartParamStr().c_str());
  if (!noccsetup && ccSetUp() != 0) return -1;
  char cwd[256];
  if (pg_pvm && ::getcwd(cwd, sizeof cwd)) {
    const size_t len = std::strlen(cwd);
    auto* copy = static_cast<char*>(ST_GET(pgstpool, static_cast<uint32_t>(len + 1)));
    std::memcpy(copy, cwd, len + 1);
    pg_pvm->cwdLen = static_cast<int32_t>(len);
    pg_pvm->cwd = copy;
  }
  stkalc();
  drppath(pgc, argwsys);
  if (argweb) {
    if (argznw)
      argweb = 0;
    else
      argztest = 1;
  }
  if (arglang) {
    const size_t len = std::strlen(arglang);
    auto* copy = static_cast<char*>(ST_GET(pgstpool, static_cast<uint32_t>(len + 1)));
    std::memcpy(copy, arglang, len + 1);
    cur_lang = copy;
  } else {
    cur_lang = "?";
  }
  umSocketInitialize();
  return 0;
}

}  // namespace dak
