// The n2dakutl module's entry points (see n2dakutl.h).
#include "driver/absent/n2dakutl.h"

#include <algorithm>
#include <cstring>

#include "client/bfcursor.h"
#include "runtime/ditem.h"
#include "schema/sccon.h"

#include "runtime/msg/msg.h"

namespace dak {

namespace {
// Message 1424: the routine is not available in this program.
int notAvailable(const char* name) {
  // The name goes in as the message's only argument, so the user sees which routine was called.
  msgn(1424, {name});
  // Returning 0 lets each entry below be a single return statement. It is also what the silent
  // entries answer, so a caller can tell the two kinds apart by the message but not by the result.
  return 0;
}
}  // namespace

// The empty entries keep no state, so they may be called in any order and any number of times;
// pdp_push and pdp_pop, for instance, need not balance.
void rnpdbciarray() {}
void pdp_entry() {}
void rndbgcls() {}
void pdp_push() {}
void pdp_pull() {}
void pdp_pop() {}
void pdinit() {}
void pdfinish() {}
void pddisply() {}
void pdhide() {}
void pdckhotkey() {}
void pdchkstepping() {}
void pddbgAttachCheck() {}
void pddbgEnableForDebug() {}
void dbgHandleError() {}
void dbgRestoreDebugReadyState() {}
void dbgSendStatusToPinger() {}
void pdclearall() {}
void pdstartup() {}
void pdcontrol() {}
void pdaddbp() {}
void pddeletebp() {}
void pdhotkey() {}
void pddbgone() {}
void rnpddonerun() {}
void rndebugattr() {}
void pdrnasgtrigdone() {}
void pdrnwrittrig() {}
void pdcheckerror() {}
void nssrels() {}
void nsa_deque() {}
void enssrels() {}
void ensa_deque() {}
void sqlctlc() {}
void fmclear_tmp_longchar() {}
void edResetCursor() {}
void ioResetCursor() {}
void iodosprt() {}
void iopause() {}
void iosetc() {}
void iosprm() {}
void iotprm() {}
void ioMsgDisplay() {}
void msgw() {}
void clmonopt() {}
void clmonclose() {}
void rnreinit_charvals() {}
void sgApplyGrowth() {}
void umCoreMsg() {}
void umSocketInitialize() {}
void umSocketUninitialize() {}
void umClearLocatorCaches() {}
void umSuperDestroy() {}
void umCompilerWarningAttr() {}
void umCompilerPreprocessorFlag() {}
void umCompilerWarnInfoFlag() {}
void umCompilerWarnNoInfoFlag() {}
void umRecordMsg() {}
void umEHDisplayMsgs() {}
// The one entry in this group with a parameter, which is dropped unread. Its declaration comes
// from absent_sqlstate.h through n2dakutl.h, so the signature must match that header.
// driver/absent_sqlstate_standin.cpp defines the same function, and one program can link only one
// of the two.
void setsqlstate(int32_t) {}
void rnFreeProc() {}
void umChrToDitem() {}
void rnExecLogClose() {}
void rnWhackDefunctPersProc() {}
void umDynObjMemptrTrack() {}
void umtrackDynObjDel() {}
void umEnhLogDynObjDel() {}
void rn4GLTransLog() {}
void umCompilerSetErrorMsgAttr() {}
void umCompilerAddWarningStatement() {}
void umAddToCurrentStatement() {}
void umClearCurrentStatement() {}
void umSetCheckCompWarn() {}
void umSetCwlActive() {}
void umSetInsidePass1() {}
void rndumpgarbage() {}
void rnPutReusableObjects() {}
void rnCleanUndoPgmvarRecs() {}
void rndecroopgmvars() {}
void rndecroottabflds() {}
void rndecroowktabflds() {}
void rnoorefincr() {}
void rnoorefdecr() {}
void rndumpmsgs() {}
void rnooref_ttab_clearhash() {}
void rnooref_ttab_inithash() {}
void rnoorefct() {}
void umOORefStored() {}
void rnReuseDBGone() {}
void crflushMeta() {}
void umInvalidateSecDBEncPol() {}
void rnpf_putSessn_watermark() {}
void umInvalidateDBConfig() {}
// A constant 0 with no work behind it. Callers must not take it as proof that something was
// opened, sent or stored.
int rndbgopn() { return 0; }
int rnpd_bgn() { return 0; }
int pdNeedDebugSeg() { return 0; }
int rnpdfproc() { return 0; }
int pdEstablishStackFrame() { return 0; }
int pdchkbrk() { return 0; }
int pdcreated() { return 0; }
int pdexit() { return 0; }
int pdvisible() { return 0; }
int pdCanDebugCurrentProc() { return 0; }
int dbgAcceptConnects() { return 0; }
int dbgInitSocket() { return 0; }
int dbgGetMoreOfCommand() { return 0; }
int dbgSetupListCommand() { return 0; }
int pdmsgData() { return 0; }
int pdsmidfld() { return 0; }
int rndbgfree() { return 0; }
int hlisqlsm() { return 0; }
int hlisvmsg() { return 0; }
int hliargs() { return 0; }
int sqlgetmsg() { return 0; }
int cppclos() { return 0; }
int cppmsg() { return 0; }
int crbad() { return 0; }
int crflall() { return 0; }
// Has the same name and empty parameter list as the void crstats in driver/absent_standin.cpp.
// Functions cannot differ by return type alone, so the two definitions cannot belong to one
// program.
int crstats() { return 0; }
int crmap() { return 0; }
int editcl() { return 0; }
int edited() { return 0; }
int editer() { return 0; }
int editnd() { return 0; }
int editst() { return 0; }
int edlocate() { return 0; }
int edrefresh() { return 0; }
int fmFreeMemptr() { return 0; }
int fmeval() { return 0; }
int fmmap() { return 0; }
int fmEEQ() { return 0; }
int fmpaditm() { return 0; }
int fmMemptrStlen() { return 0; }
int format_mtime() { return 0; }
int fortime() { return 0; }
int drkarg() { return 0; }
int kc_close() { return 0; }
int kc_wrsig() { return 0; }
int kc_wtp() { return 0; }
int kc_wrkey() { return 0; }
int kc_wrscrn() { return 0; }
int mdend() { return 0; }
int ncalog() { return 0; }
int ncsdisc() { return 0; }
int ncssz() { return 0; }
int nsscls() { return 0; }
int nsafshu() { return 0; }
int nssarsy() { return 0; }
int ocfcomp() { return 0; }
int rngchk() { return 0; }
int rnfstlst() { return 0; }
int scfix() { return 0; }
int sfSchemaChanging() { return 0; }
int scfxfd() { return 0; }
int sfinitv() { return 0; }
int sistat() { return 0; }
int sigcur() { return 0; }
int sicurs() { return 0; }
int svlglk() { return 0; }
int ncmanb() { return 0; }
int ncsbgn() { return 0; }
int ncacon() { return 0; }
int ncping() { return 0; }
int dak5ping() { return 0; }
int ncsend() { return 0; }
int npp_terminate() { return 0; }
int clmonopn() { return 0; }
int prmonopn() { return 0; }
int rndbtrig() { return 0; }
int rndynbldinfo() { return 0; }
int rnGetDefaultVal() { return 0; }
int rnCheckDSetChgEvent() { return 0; }
int acs_ct_getptr() { return 0; }
int acs_rt_getptr() { return 0; }
int ecs_ct_getptr() { return 0; }
int ecs_rt_getptr() { return 0; }
int glue_ecs_rt_getptr() { return 0; }
int ivs_ct_getptr() { return 0; }
int txs_ct_getptr() { return 0; }
int umFillFixDateFormat() { return 0; }
int umDotNetToDakDefault() { return 0; }
int srvArgs() { return 0; }
int init_bsdglobs() { return 0; }
int init_tliglobs() { return 0; }
int init_spxglobs() { return 0; }
int init_nbsglobs() { return 0; }
int init_pipglobs() { return 0; }
int init_btsglobs() { return 0; }
int init_prmsgglobs() { return 0; }
int ncidxcache() { return 0; }
int rnbfdsc_rcsv() { return 0; }
int ncsetschemastamp() { return 0; }
int ncaDropTblLock() { return 0; }
int ncaGetTblLock() { return 0; }
int ncaKTLStmtCacheSend() { return 0; }
int ncaGetObjectAttributes() { return 0; }
int ncaSetObjectAttributes() { return 0; }
int daksmxrpos() { return 0; }
int ncaGetTime() { return 0; }
int ncGetTxInfo() { return 0; }
int rnlkup_ttwfdef() { return 0; }
int ncdsmObjectUnlock() { return 0; }
int ncdsmObjectCreate() { return 0; }
int ncdsmObjectUpdate() { return 0; }
int ncdsmObjectLock() { return 0; }
int ncdsmObjectDelete() { return 0; }
int rnstacktrace() { return 0; }
int umDynbDesBufs() { return 0; }
int umDSetDesBufs() { return 0; }
int rnBIMAGEcreate() { return 0; }
int rnCheckIfBi() { return 0; }
int rnGetTTDftCi() { return 0; }
int rnFindByDbkey() { return 0; }
int rnIniWiretoVal() { return 0; }
int ReadPMMGRProperties() { return 0; }
int rnFildesInUse() { return 0; }
int umGetCPusername() { return 0; }
int umGetCPsessid() { return 0; }
int umCheckForCustomCompWarning() { return 0; }
// This getter and the two after it answer 0 even after their umSet counterparts ran, because those
// setters store nothing.
int umGetCheckCompWarn() { return 0; }
int umGetCwlActive() { return 0; }
int umGetInsidePass1() { return 0; }
int rnclrdisbtrg() { return 0; }
// No count is kept: neither this nor umOOIncrRefCount touches an object, so the 0 is not a count
// that has run down.
int umOODecrRefCount() { return 0; }
int umOOIncrRefCount() { return 0; }
// From here to wqSetup the fixed answer is -1, so a caller that tests for 0 takes a different path
// than with the entries above.
int pdcreate() { return -1; }
int pdpostCreateSetup() { return -1; }
int sqlsmfdyn_parms() { return -1; }
int sqlsmno_dynparms() { return -1; }
int kc_setup() { return -1; }
int ncsanumget() { return -1; }
int wqSetup() { return -1; }
int crIsDefaultLang() { return 1; }
// Answers 1 without allocating anything, and has no parameter through which a pointer could come
// back.
int fmAlcMemptr() { return 1; }
// From here to ncTxRollbackSavepoint each string repeats the function's own name, and it is the
// text the message shows. Renaming a function means changing both; a call to ncdbnxt, for example,
// reports 1424 with "ncdbnxt" and returns 0.
int dakfcomp() { return notAvailable("dakfcomp"); }
int dakFlComp() { return notAvailable("dakFlComp"); }
int dakfldlst() { return notAvailable("dakfldlst"); }
int dakwlsrt() { return notAvailable("dakwlsrt"); }
int dakseqcomp() { return notAvailable("dakseqcomp"); }
int esvrmget() { return notAvailable("esvrmget"); }
int svrmget() { return notAvailable("svrmget"); }
int ncixfilc() { return notAvailable("ncixfilc"); }
int ncdbnxt() { return notAvailable("ncdbnxt"); }
int ncdbqry() { return notAvailable("ncdbqry"); }
int ncrmdel() { return notAvailable("ncrmdel"); }
int ncdbfnd() { return notAvailable("ncdbfnd"); }
int ncixkill() { return notAvailable("ncixkill"); }
int ncrmmak() { return notAvailable("ncrmmak"); }
int ncdbget() { return notAvailable("ncdbget"); }
int ncixdel() { return notAvailable("ncixdel"); }
int ncixgen() { return notAvailable("ncixgen"); }
int ncdbrep() { return notAvailable("ncdbrep"); }
int ncixdlc() { return notAvailable("ncixdlc"); }
int ncdbuid() { return notAvailable("ncdbuid"); }
int ncalin() { return notAvailable("ncalin"); }
int ncaCodePage() { return notAvailable("ncaCodePage"); }
int ncsconn() { return notAvailable("ncsconn"); }
int nclkrels() { return notAvailable("nclkrels"); }
int nclklock() { return notAvailable("nclklock"); }
int nclksch() { return notAvailable("nclksch"); }
int ncxq2() { return notAvailable("ncxq2"); }
int ncxnd2() { return notAvailable("ncxnd2"); }
int nctmend() { return notAvailable("nctmend"); }
int ncdbrsy() { return notAvailable("ncdbrsy"); }
int nctmstrt() { return notAvailable("nctmstrt"); }
int ncdbdlg() { return notAvailable("ncdbdlg"); }
int nctmrej() { return notAvailable("nctmrej"); }
int ncbkfilc() { return notAvailable("ncbkfilc"); }
int ncdbfld() { return notAvailable("ncdbfld"); }
int ncasenum() { return notAvailable("ncasenum"); }
int ncaseqval() { return notAvailable("ncaseqval"); }
int ncasecache() { return notAvailable("ncasecache"); }
int ncBlobGetLength() { return notAvailable("ncBlobGetLength"); }
int ncBlobPut() { return notAvailable("ncBlobPut"); }
int ncBlobGet() { return notAvailable("ncBlobGet"); }
int ncBlobDelete() { return notAvailable("ncBlobDelete"); }
int ncBlobUpdate() { return notAvailable("ncBlobUpdate"); }
int ncBlobTrim() { return notAvailable("ncBlobTrim"); }
int ncBlobCopy() { return notAvailable("ncBlobCopy"); }
int ncBlobCompare() { return notAvailable("ncBlobCompare"); }
int ncBlobCreateObject() { return notAvailable("ncBlobCreateObject"); }
int ncBlobDeleteObject() { return notAvailable("ncBlobDeleteObject"); }
// The 0 does not mean that a savepoint exists; neither this call nor the rollback below does more
// than report.
int ncTxSavepoint() { return notAvailable("ncTxSavepoint"); }
int ncTxRollbackSavepoint() { return notAvailable("ncTxRollbackSavepoint"); }

// ---- behaviours of their own ----------------------------------------------------

namespace {
// Counted in bytes, as the text is copied with memcpy. The caller's buffer needs one byte more,
// 201 in all.
constexpr size_t kXcharMax = 200;  // characters xcharfld keeps
}  // namespace

// Hands back the same pointer without reading or copying the name, so ownership stays where it was
// and null comes back as null.
void* hlifndcrsname(void* name) { return name; }

int kc_rdkey() { return -10; }

// Points at a string literal: it is not null, lives as long as the program, and must not be freed
// or written to.
const char* silabel() { return ""; }

// Sets up a cursor on the table, finds the row with scdbk, has fmx put the field into a local
// item, and copies the text out. The result comes from the cursor calls alone, so 0 together with
// "" can mean an unknown value or a field that fmx could not deliver.
int xcharfld(int64_t rowid, char* out, int table, int field, int db) {
  // Done before anything can fail, so each early return leaves an empty string. `out` itself must
  // not be null.
  out[0] = '\0';
  bfcursor cursor;
  // Runs before the row id is tested, so a row id below 1 also returns this result: with a
  // successful setup, row 0 gives "" and 0.
  const int init = bfintci(&cursor, table, 0, db);
  // A cursor that could not be set up has no row to read.
  if (rowid < 1 || init != 0) return init;
  // The result of this bfdiscon is ignored so that the caller gets the reason the row was not
  // found.
  if (int rc = scdbk(&cursor, rowid, 0); rc != 0) {
    bfdiscon(&cursor);
    return rc;
  }
  // A character item with room for 200 characters and its zero byte.
  alignas(ditem) uint8_t area[sizeof(ditem) + kXcharMax + 1] = {};
  // A plain byte array only promises an alignment of 1; the alignas on `area` is what lets it be
  // used as a ditem. The array starts zeroed, so members not set below are 0, and it lives on the
  // stack, so nothing needs freeing.
  auto* item = reinterpret_cast<ditem*>(area);
  item->type = DT_CHAR;
  // Leaves out the extra byte that `area` holds for the terminating zero.
  item->size = kXcharMax;
  // When fmx fails or the value is unknown, `out` keeps the "" set at the start, and the fmx
  // result goes no further.
  if (fmx(item, &cursor, field) == 0 && !(item->state & DI_UNKNOWN)) {
    // The negative test must come before the conversion to size_t, where -1 would become a huge
    // number and be cut to 200 instead of 0. A length of 5 gives 5, 350 gives 200 and -1 gives 0.
    const size_t n = item->len < 0 ? 0 : std::min<size_t>(item->len, kXcharMax);
    std::memcpy(out, item->value(), n);
    // n is at most 200, so this writes no further than the last of the 201 bytes.
    out[n] = '\0';
  }
  // Reached whether or not a text was copied, so the cursor is let go in both cases.
  return bfdiscon(&cursor);
}

// Uses message 2667 rather than 1424, so it cannot go through notAvailable, though it too returns
// 0.
int rnexfm() {
  msgn(2667, {"rnexfm"});
  return 0;
}

int rnexec_statercsv() {
  msgn(2667, {"rnexec_statercsv"});
  return 0;
}

int wqQAargs() {
  // The argument is the option text, not the function's name as in the reports above.
  msgn(1610, {"-QA"});
  return 0;
}

// A null `out` is allowed and skips the store; otherwise the caller's variable is overwritten with
// 0.
int ncgetstamp(int32_t* out) {
  if (out) *out = 0;
  return 0;
}

// Each call stores the same 0, so two calls do not give distinct numbers.
int ncaNxtSysSeq(int32_t* out) {
  if (out) *out = 0;
  return 0;
}

void* fmInterval(void* record) {
  // Has to be 64 bits wide, since sizeof one decides how many bytes are written: bytes 8 to 15 of
  // the record are replaced and bytes 0 to 7 stay as they were.
  const int64_t one = 1;
  // memcpy works whatever the record's type or alignment. There is no null test, so `record` must
  // point at real storage.
  std::memcpy(static_cast<char*>(record) + 8, &one, sizeof one);
  return record;
}

}  // namespace dak
