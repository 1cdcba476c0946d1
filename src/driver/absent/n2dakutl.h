// The absent services of the language runtime that code shared with it
// calls: the debugger, the SQL host-language interface, compiler and
// editor hooks, data-item routines, the network client and its operations,
// the native interface's compile hooks, property-file readers and object
// references. Each does nothing or gives a fixed answer; the network
// operations that only a database reached over the network would need
// report that they are not available (message 1424).
#pragma once

#include <cstdint>

#include "driver/absent/absent_props.h"
#include "driver/absent/absent_sqlstate.h"
#include "driver/absent/absent_sync.h"

namespace dak {

// Do nothing.
void rnpdbciarray();
void pdp_entry();
void rndbgcls();
void pdp_push();
void pdp_pull();
void pdp_pop();
void pdinit();
void pdfinish();
void pddisply();
void pdhide();
void pdckhotkey();
void pdchkstepping();
void pddbgAttachCheck();
void pddbgEnableForDebug();
void dbgHandleError();
void dbgRestoreDebugReadyState();
void dbgSendStatusToPinger();
void pdclearall();
void pdstartup();
void pdcontrol();
void pdaddbp();
void pddeletebp();
void pdhotkey();
void pddbgone();
void rnpddonerun();
void rndebugattr();
void pdrnasgtrigdone();
void pdrnwrittrig();
void pdcheckerror();
void nssrels();
void nsa_deque();
void enssrels();
void ensa_deque();
void sqlctlc();
void fmclear_tmp_longchar();
void edResetCursor();
void ioResetCursor();
void iodosprt();
void iopause();
void iosetc();
void iosprm();
void iotprm();
void ioMsgDisplay();
void msgw();
void clmonopt();
void clmonclose();
void rnreinit_charvals();
void sgApplyGrowth();
void umCoreMsg();
void umSocketInitialize();
void umSocketUninitialize();
void umClearLocatorCaches();
void umSuperDestroy();
void umCompilerWarningAttr();
void umCompilerPreprocessorFlag();
void umCompilerWarnInfoFlag();
void umCompilerWarnNoInfoFlag();
void umRecordMsg();
void umEHDisplayMsgs();
// setsqlstate (driver/absent/absent_sqlstate.h) does nothing.
void rnFreeProc();
void umChrToDitem();
void rnExecLogClose();
void rnWhackDefunctPersProc();
void umDynObjMemptrTrack();
void umtrackDynObjDel();
void umEnhLogDynObjDel();
void rn4GLTransLog();
void umCompilerSetErrorMsgAttr();
void umCompilerAddWarningStatement();
void umAddToCurrentStatement();
void umClearCurrentStatement();
void umSetCheckCompWarn();
void umSetCwlActive();
void umSetInsidePass1();
void rndumpgarbage();
void rnPutReusableObjects();
void rnCleanUndoPgmvarRecs();
void rndecroopgmvars();
void rndecroottabflds();
void rndecroowktabflds();
void rnoorefincr();
void rnoorefdecr();
void rndumpmsgs();
void rnooref_ttab_clearhash();
void rnooref_ttab_inithash();
void rnoorefct();
void umOORefStored();
void rnReuseDBGone();
void crflushMeta();
void umInvalidateSecDBEncPol();
void rnpf_putSessn_watermark();
void umInvalidateDBConfig();

// Answer 0.
int rndbgopn();
int rnpd_bgn();
int pdNeedDebugSeg();
int rnpdfproc();
int pdEstablishStackFrame();
int pdchkbrk();
int pdcreated();
int pdexit();
int pdvisible();
int pdCanDebugCurrentProc();
int dbgAcceptConnects();
int dbgInitSocket();
int dbgGetMoreOfCommand();
int dbgSetupListCommand();
int pdmsgData();
int pdsmidfld();
int rndbgfree();
int hlisqlsm();
int hlisvmsg();
int hliargs();
int sqlgetmsg();
int cppclos();
int cppmsg();
int crbad();
int crflall();
int crstats();
int crmap();
int editcl();
int edited();
int editer();
int editnd();
int editst();
int edlocate();
int edrefresh();
int fmFreeMemptr();
int fmeval();
int fmmap();
int fmEEQ();
int fmpaditm();
int fmMemptrStlen();
int format_mtime();
int fortime();
int drkarg();
int kc_close();
int kc_wrsig();
int kc_wtp();
int kc_wrkey();
int kc_wrscrn();
int mdend();
int ncalog();
int ncsdisc();
int ncssz();
int nsscls();
int nsafshu();
int nssarsy();
int ocfcomp();
int rngchk();
int rnfstlst();
int scfix();
int sfSchemaChanging();
int scfxfd();
int sfinitv();
int sistat();
int sigcur();
int sicurs();
int svlglk();
int ncmanb();
int ncsbgn();
int ncacon();
int ncping();
int dak5ping();
int ncsend();
int npp_terminate();
int clmonopn();
int prmonopn();
int rndbtrig();
int rndynbldinfo();
int rnGetDefaultVal();
int rnCheckDSetChgEvent();
int acs_ct_getptr();
int acs_rt_getptr();
int ecs_ct_getptr();
int ecs_rt_getptr();
int glue_ecs_rt_getptr();
int ivs_ct_getptr();
int txs_ct_getptr();
int umFillFixDateFormat();
int umDotNetToDakDefault();
int srvArgs();
int init_bsdglobs();
int init_tliglobs();
int init_spxglobs();
int init_nbsglobs();
int init_pipglobs();
int init_btsglobs();
int init_prmsgglobs();
int ncidxcache();
int rnbfdsc_rcsv();
int ncsetschemastamp();
int ncaDropTblLock();
int ncaGetTblLock();
int ncaKTLStmtCacheSend();
int ncaGetObjectAttributes();
int ncaSetObjectAttributes();
int daksmxrpos();
int ncaGetTime();
int ncGetTxInfo();
int rnlkup_ttwfdef();
int ncdsmObjectUnlock();
int ncdsmObjectCreate();
int ncdsmObjectUpdate();
int ncdsmObjectLock();
int ncdsmObjectDelete();
int rnstacktrace();
int umDynbDesBufs();
int umDSetDesBufs();
int rnBIMAGEcreate();
int rnCheckIfBi();
int rnGetTTDftCi();
int rnFindByDbkey();
int rnIniWiretoVal();
int ReadPMMGRProperties();
int rnFildesInUse();
int umGetCPusername();
int umGetCPsessid();
int umCheckForCustomCompWarning();
int umGetCheckCompWarn();
int umGetCwlActive();
int umGetInsidePass1();
int rnclrdisbtrg();
int umOODecrRefCount();
int umOOIncrRefCount();

// Answer -1.
int pdcreate();
int pdpostCreateSetup();
int sqlsmfdyn_parms();
int sqlsmno_dynparms();
int kc_setup();
int ncsanumget();
int wqSetup();

// Answer 1.
int crIsDefaultLang();
int fmAlcMemptr();

// Report message 1424 with their own name and answer 0.
int dakfcomp();
int dakFlComp();
int dakfldlst();
int dakwlsrt();
int dakseqcomp();
int esvrmget();
int svrmget();
int ncixfilc();
int ncdbnxt();
int ncdbqry();
int ncrmdel();
int ncdbfnd();
int ncixkill();
int ncrmmak();
int ncdbget();
int ncixdel();
int ncixgen();
int ncdbrep();
int ncixdlc();
int ncdbuid();
int ncalin();
int ncaCodePage();
int ncsconn();
int nclkrels();
int nclklock();
int nclksch();
int ncxq2();
int ncxnd2();
int nctmend();
int ncdbrsy();
int nctmstrt();
int ncdbdlg();
int nctmrej();
int ncbkfilc();
int ncdbfld();
int ncasenum();
int ncaseqval();
int ncasecache();
int ncBlobGetLength();
int ncBlobPut();
int ncBlobGet();
int ncBlobDelete();
int ncBlobUpdate();
int ncBlobTrim();
int ncBlobCopy();
int ncBlobCompare();
int ncBlobCreateObject();
int ncBlobDeleteObject();
int ncTxSavepoint();
int ncTxRollbackSavepoint();

// Behaviours of their own.
void* hlifndcrsname(void* name);  // its argument
int kc_rdkey();  // -10: no key
const char* silabel();  // ""
// The text of character field `field` of row `rowid` of table `table` in
// database `db`, at most 200 characters, into `out` (room for 201 bytes);
// "" when the row cannot be read. Returns the cursor's result.
int xcharfld(int64_t rowid, char* out, int table, int field, int db);
int rnexfm();  // message 2667 with its name; 0
int rnexec_statercsv();  // message 2667 with its name; 0
int wqQAargs();  // message 1610 with "-QA"; 0
int ncgetstamp(int32_t* out);  // *out = 0; 0
int ncaNxtSysSeq(int32_t* out);  // *out = 0; 0
// Stores 1 into the 64-bit member after the first 8 bytes of `record`
// (which must hold 16 bytes) and returns `record`.
void* fmInterval(void* record);

}  // namespace dak
