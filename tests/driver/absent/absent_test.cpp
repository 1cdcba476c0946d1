// Every fixed answer of the absent-feature entry points, table-driven: the
// expected modules, names and kinds of answer are listed here; each entry
// of the program's table is called and its answer (and, for the entries
// that report a missing routine, its message) checked. The entries with a
// behaviour of their own are checked one by one.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "driver/absent/absent.h"
#include "driver/absent/absent_props.h"
#include "driver/cmdtest.h"

using namespace dak;
using K = AbsentKind;

namespace {

// One row covers the entries of one module that share one kind of answer. A module with several
// kinds has several rows, as n1nosilk does with Zero and Nothing, so neither module nor kind is a
// key; the entry name is.
struct Expected {
  const char* module;
  AbsentKind kind;
  const char* names;  // blank-separated
};

// Adjacent literals are joined by the compiler, so each piece that has another after it must end
// in a blank. Without it the last name of one line and the first of the next would fuse into one
// unknown name. A name may stand in one row only, and adding or removing one also means changing
// the count asserted in the first test.
const Expected kExpected[] = {
    {"n1noaud", K::Zero,
         "ncaAudSetClntCtx ncaAudGetDbAudStat ncaAudWrtAppAudEvt ncaAudGetEvtPlcy "
         "ncaAudPlcyChanged umCheckCP createClientPrincipalShell destroyClientPrincipalShell "
         "umGetCurrentDomainRegistry"},
    {"n1nodrmsglog", K::Nothing,
         "logMsgn logMsgd logCtxMsgn logCtxMsgd logMsgDump logMsgClose logMsgw logCtxMsgText "
         "logCtxMsgw logCtxMsgDump logCtxMsgClose logCtxMsgSetProperties logCtxMsgUnsetEntries "
         "logGetEntryTypesList logCtxInitialize logMsgFlushCache"},
    {"n1nodrmsglog", K::Zero,
         "logMsgLogIt logMsgGetProperties logCtxMsgLogIt logCtxMsgInit "
         "logCtxMsgResetLoggingLevel logCtxClearLog logCtxMsgGetProperties logCtxSwitchFile "
         "logCtxCheckThreshold"},
    {"n1nolib", K::Zero,
         "libfchk libislib libref libnewpath"},
    {"n1nolib", K::Nothing,
         "libunmap libcloseall"},
    {"n1nomss", K::Zero,
         "mssbgn mss_rtn_init"},
    {"n2nomss", K::Zero,
         "msscbgn"},
    {"n1noodbc", K::Zero,
         "odbbgn odb_rtn_init"},
    {"n2noodbc", K::Zero,
         "odbcbgn"},
    {"n1noora", K::Zero,
         "orabgn"},
    {"n1noora", K::Message1424,
         "orarmget"},
    {"n1nosilk", K::Zero,
         "silkmsg umLockWait"},
    {"n1nowi", K::Zero,
         "wiNoop wiWithinRect wiOverlapRect wiIncludesRect wiAdjacentRect wiIntersectRect "
         "wiValue2Event wiFindToolkit wiIntegerNoOp wiPointerNoOp"},
    {"n1nosilk", K::Nothing,
         "silkpop"},
    {"n1nowi", K::Nothing,
         "wiEnclosingRect wiInitialize"},
    {"n1nowi", K::MinusOne,
         "wiKeylabel2Keycode wiFunclabel2Funccode wiGetBuiltinButton"},
    {"n1nowi", K::Own,
         "handleargw wiInitStubVector wiKeycode2Keylabel wiFunccode2Funclabel "
         "wiFunclabel2Keylabel wiLabel2Event"},
    {"n1nodotnet", K::Zero,
         "initializeCLR rnDakToClr_setupParameters rnDakToClr_setupPBSParameters "
         "rnDakToClr_createObject rnDakToClr_createProxy rnDakToClr_createProxyType "
         "rnDakToClr_getIProperty rnDakToClr_setIProperty rnDakToClr_getNameFromHandle "
         "rnDakToClr_getDakWindow rnDakToClr_inspectClass rnDakToClr_inspectGenericClass "
         "rnDakToClr_inspectGenericMethod rnDakToClr_isTypeOf rnDakToClr_doesTypeExist "
         "rnDakToClr_box rnDakToClr_unbox rnDakToClr_getFullTypeName "
         "rnDakToClr_applicationExit rnDakToClr_removeProxyType rnDakToClr_raiseEvent "
         "rnDakToClr_createFormProxy rnDakToClr_destroyFormProxy rnDakToClr_getFormChainHead "
         "rnDakToClr_getFormChainTail rnDakToClr_getActiveForm "
         "rnDakToClr_findFormProxyByDakHandle rnDakToClr_isFormVisible "
         "rnDakToClr_noMoreKtlReferences rnDakToClr_getExceptionFromKTLErr "
         "rnDakToClr_getStackTraceSize rnDakToClr_ModalFormCount rnclrGetCurrentQuery "
         "rnclrPrepareClonedQuerys"},
    {"n1nodotnet", K::Nothing,
         "terminateCLR rnDakToClr_freeObject rnDakToClr_invokeMethod "
         "rnDakToClr_invokeStaticMethod rnDakToClr_getProperty rnDakToClr_getStaticProperty "
         "rnDakToClr_setProperty rnDakToClr_setStaticProperty rnDakToClr_getEnum "
         "rnDakToClr_getField rnDakToClr_getStaticField rnDakToClr_setField "
         "rnDakToClr_setStaticField rnDakToClr_waitFor rnDakToClr_processEvents "
         "rnDakToClr_showError rnDakToClr_toString rnDakToClr_setWaitStarted "
         "rnDakToClr_displayForm rnDakToClr_UnembedWindow rnDakToClr_SetWaitState "
         "rnDakToClr_getStackTrace rnDakToClr_setEventFlag rnDakToClr_hookMessageLoop "
         "rnDakToClr_unhookMessageLoop rnDakToClr_EnableForm rnclrReposPDS "
         "rnclrDestroyDynClrData rnclrResyncPDS rnclrIsClonedQry rnclrDetachBindingSource "
         "rnclrDetachDataSource rnDakToClr_doMeasuredWork"},
    {"n1nodotnet", K::One,
         "rnclrGetNoLOBs"},
    {"n2dakutl", K::Nothing,
         "rnpdbciarray pdp_entry rndbgcls pdp_push pdp_pull pdp_pop pdinit pdfinish pddisply "
         "pdhide pdckhotkey pdchkstepping pddbgAttachCheck pddbgEnableForDebug dbgHandleError "
         "dbgRestoreDebugReadyState dbgSendStatusToPinger pdclearall pdstartup pdcontrol "
         "pdaddbp pddeletebp pdhotkey pddbgone rnpddonerun rndebugattr pdrnasgtrigdone "
         "pdrnwrittrig pdcheckerror nssrels nsa_deque enssrels ensa_deque sqlctlc "
         "fmclear_tmp_longchar edResetCursor ioResetCursor iodosprt iopause iosetc iosprm "
         "iotprm ioMsgDisplay msgw clmonopt clmonclose rnreinit_charvals sgApplyGrowth "
         "umCoreMsg umSocketInitialize umSocketUninitialize umClearLocatorCaches "
         "umSuperDestroy umCompilerWarningAttr umCompilerPreprocessorFlag "
         "umCompilerWarnInfoFlag umCompilerWarnNoInfoFlag umRecordMsg umEHDisplayMsgs "
         "setsqlstate rnFreeProc umChrToDitem rnExecLogClose rnWhackDefunctPersProc "
         "umDynObjMemptrTrack umtrackDynObjDel umEnhLogDynObjDel rn4GLTransLog "
         "umCompilerSetErrorMsgAttr umCompilerAddWarningStatement umAddToCurrentStatement "
         "umClearCurrentStatement umSetCheckCompWarn umSetCwlActive umSetInsidePass1 "
         "rndumpgarbage rnPutReusableObjects rnCleanUndoPgmvarRecs rndecroopgmvars "
         "rndecroottabflds rndecroowktabflds rnoorefincr rnoorefdecr rndumpmsgs "
         "rnooref_ttab_clearhash rnooref_ttab_inithash rnoorefct umOORefStored rnReuseDBGone "
         "crflushMeta umInvalidateSecDBEncPol rnpf_putSessn_watermark umInvalidateDBConfig"},
    {"n2dakutl", K::Zero,
         "rndbgopn rnpd_bgn pdNeedDebugSeg rnpdfproc pdEstablishStackFrame pdchkbrk pdcreated "
         "pdexit pdvisible pdCanDebugCurrentProc dbgAcceptConnects dbgInitSocket "
         "dbgGetMoreOfCommand dbgSetupListCommand pdmsgData pdsmidfld rndbgfree hlisqlsm "
         "hlisvmsg hliargs sqlgetmsg cppclos cppmsg crbad crflall crstats crmap editcl edited "
         "editer editnd editst edlocate edrefresh fmFreeMemptr fmeval fmmap fmEEQ fmpaditm "
         "fmMemptrStlen format_mtime fortime drkarg kc_close kc_wrsig kc_wtp kc_wrkey "
         "kc_wrscrn mdend ncalog ncsdisc ncssz nsscls nsafshu nssarsy enssarsy ocfcomp rngchk "
         "rnfstlst scfix sfSchemaChanging scfxfd sfinitv sistat sigcur sicurs svlglk ncmanb "
         "ncsbgn ncacon ncping dak5ping ncsend npp_terminate clmonopn prmonopn rndbtrig "
         "rndynbldinfo rnGetDefaultVal rnCheckDSetChgEvent acs_ct_getptr acs_rt_getptr "
         "ecs_ct_getptr ecs_rt_getptr glue_ecs_rt_getptr ivs_ct_getptr txs_ct_getptr "
         "umFillFixDateFormat umDotNetToDakDefault srvArgs init_bsdglobs init_tliglobs "
         "init_spxglobs init_nbsglobs init_pipglobs init_btsglobs init_prmsgglobs ncidxcache "
         "rnbfdsc_rcsv ncsetschemastamp ncaDropTblLock ncaGetTblLock ncaKTLStmtCacheSend "
         "ncaGetObjectAttributes ncaSetObjectAttributes daksmxrpos ncaGetTime ncGetTxInfo "
         "rnlkup_ttwfdef ncdsmObjectUnlock ncdsmObjectCreate ncdsmObjectUpdate ncdsmObjectLock "
         "ncdsmObjectDelete rnstacktrace umDynbDesBufs umDSetDesBufs rnBIMAGEcreate "
         "rnCheckIfBi rnGetTTDftCi rnFindByDbkey rnIniWiretoVal "
         "ReadPMMGRProperties rnFildesInUse "
         "umGetCPusername umGetCPsessid umCheckForCustomCompWarning umGetCheckCompWarn "
         "umGetCwlActive umGetInsidePass1 rnclrdisbtrg umOODecrRefCount umOOIncrRefCount"},
    {"n2dakutl", K::MinusOne,
         "pdcreate pdpostCreateSetup sqlsmfdyn_parms sqlsmno_dynparms kc_setup ncsanumget "
         "wqSetup"},
    {"n2dakutl", K::One,
         "crIsDefaultLang fmAlcMemptr"},
    {"n2dakutl", K::Message1424,
         "dakfcomp dakFlComp dakfldlst dakwlsrt dakseqcomp esvrmget svrmget ncixfilc ncdbnxt "
         "ncdbqry ncrmdel ncdbfnd ncixkill ncrmmak ncdbget ncixdel ncixgen ncdbrep ncixdlc "
         "ncdbuid ncalin ncaCodePage ncsconn nclkrels nclklock nclksch ncxq2 ncxnd2 nctmend "
         "ncdbrsy nctmstrt ncdbdlg nctmrej ncbkfilc ncdbfld ncasenum ncaseqval ncasecache "
         "ncBlobGetLength ncBlobPut ncBlobGet ncBlobDelete ncBlobUpdate ncBlobTrim ncBlobCopy "
         "ncBlobCompare ncBlobCreateObject ncBlobDeleteObject ncTxSavepoint "
         "ncTxRollbackSavepoint"},
    {"n2dakutl", K::Own,
         "hlifndcrsname kc_rdkey silabel xcharfld rnexfm rnexec_statercsv wqQAargs ncgetstamp "
         "ncaNxtSysSeq fmInterval ReadSrvrGrpProperties ReadDBProperties ReadConfigProperties"},
    {"ncsplain", K::Nothing,
         "ncs_exit"},
};

// Gives the number the table's thunk must return for a kind of answer. Nothing and Message1424
// fall to the default and are expected as 0, so the thunk of an entry without a result still has
// to yield 0. Own also lands there, but the caller handles that kind before asking, because those
// answers differ from entry to entry.
int answerOf(AbsentKind k) {
  switch (k) {
    case K::MinusOne:
      return -1;
    case K::One:
      return 1;
    default:
      return 0;
  }
}

}  // namespace

// Not in the anonymous namespace: in a unity build GCC warns of test
// classes deriving from one that is.
class Absent : public ::testing::Test {
 protected:
  // The history has to be on before an entry is called, since MsgMark reads the issued numbers
  // back from it. A DAKMSGS already set in the environment is kept, because the helper sets it
  // without overwriting.
  void SetUp() override { daktest::useBuiltMessagesWithHistory(); }
};

// Compares two tables in both directions. The expected rows are first flattened into a map from
// name to module and kind; then the program's table is walked, each entry is looked up there,
// called and judged by its kind. A final size comparison finds expected names the walk never met.
TEST_F(Absent, EveryEntryIsThereWithItsFixedAnswer) {
  std::map<std::string, std::pair<std::string, AbsentKind>> want;
  for (const Expected& e : kExpected) {
    std::istringstream in(e.names);
    for (std::string name; in >> name;) {
      // emplace leaves the first value in place and reports false for a name already present, so a
      // name listed under two modules or two kinds fails here instead of being checked against
      // whichever row came first.
      EXPECT_TRUE(want.emplace(name, std::make_pair(std::string(e.module), e.kind)).second)
          << name;
    }
  }
  // Guards the expected list itself: a name dropped by accident, or two fused by a missing blank,
  // changes the count even if the program's table had the same slip. The test stops here, as
  // comparing against a damaged list would only add noise.
  ASSERT_EQ(want.size(), 439u);

  std::set<std::string> seen;
  for (const AbsentEntry& a : absentEntries()) {
    SCOPED_TRACE(a.name);
    // The set both finds an entry repeated in the program's table and counts the distinct ones for
    // the comparison after the loop.
    EXPECT_TRUE(seen.insert(a.name).second) << "listed twice";
    auto it = want.find(a.name);
    // This has to be an ASSERT because the iterator is dereferenced on the next lines. A single
    // unknown name therefore ends the whole test, and the entries after it go unchecked.
    ASSERT_NE(it, want.end()) << "not an absent-feature entry";
    EXPECT_EQ(it->second.first, a.module);
    EXPECT_EQ(it->second.second, a.kind);
    // The mark is written to the history just before the call, and numbers() reads back only as
    // far as that mark, so messages of earlier entries are not charged to this one.
    daktest::MsgMark mark;
    daktest::Captured cap;
    const long got = a.call();
    // Taken before the checks so that the capture has ended when they run; otherwise a failure
    // report would be swallowed along with the entry's own output.
    const std::string out = cap.take();
    if (a.kind == K::Own) {
      // The thunks of these answer what the entry returned (or stored); the
      // others of their kind answer 0 when the entry behaved.
      static const std::map<std::string, long> kOwn = {
          {"handleargw", 1}, {"wiLabel2Event", -32767}, {"kc_rdkey", -10}, {"fmInterval", 1}};
      // A name not in the small map must answer 0. For example handleargw is found and must give
      // 1, while silabel is not found and must give 0.
      auto own = kOwn.find(a.name);
      EXPECT_EQ(got, own == kOwn.end() ? 0 : own->second);
    } else {
      EXPECT_EQ(got, answerOf(a.kind));
    }
    // These entries must issue 1424 once and nothing else, and the text has to contain the entry's
    // own name. That catches a stub copied from another one that still reports the old name.
    if (a.kind == K::Message1424) {
      EXPECT_EQ(mark.numbers(), std::vector<int>{1424});
      EXPECT_NE(out.find(a.name), std::string::npos) << out;
    } else if (std::string(a.name) != "rnexfm" && std::string(a.name) != "rnexec_statercsv" &&
               std::string(a.name) != "wqQAargs") {
      // Entries of the other kinds must be silent both ways: no number in the history and no
      // output on either stream. The three names excluded above do issue a message, and the next
      // test checks theirs.
      EXPECT_TRUE(mark.numbers().empty()) << out;
      EXPECT_EQ(out, "");
    }
  }
  // The names seen were all distinct and all expected, so equal sizes prove the two tables hold
  // the same names. A smaller number here means an expected entry is absent from the program's
  // table.
  EXPECT_EQ(seen.size(), want.size());
}

// Calls the entries directly through the header rather than through the table's thunks, which
// reduce an answer to one number and so cannot show a returned text, a returned pointer or a value
// stored through an argument.
TEST_F(Absent, EntriesWithABehaviourOfTheirOwn) {
  // The comparison with an empty text also fails on a null pointer, so these label functions must
  // return a real, empty string that a caller can read at once.
  EXPECT_STREQ(wiKeycode2Keylabel(), "");
  EXPECT_STREQ(wiFunccode2Funclabel(), "");
  EXPECT_STREQ(wiFunclabel2Keylabel(), "");
  EXPECT_STREQ(silabel(), "");
  EXPECT_EQ(wiLabel2Event(), -32767);
  EXPECT_EQ(handleargw(), 1);
  EXPECT_EQ(kc_rdkey(), -10);
  int x = 0;
  EXPECT_EQ(hlifndcrsname(&x), &x);

  // The starting values are non-zero so that the zeros found afterwards must have been written by
  // the calls.
  int32_t stamp = 77, seq = -5;
  EXPECT_EQ(ncgetstamp(&stamp), 0);
  EXPECT_EQ(stamp, 0);
  EXPECT_EQ(ncaNxtSysSeq(&seq), 0);
  EXPECT_EQ(seq, 0);

  // The property readers read no file: each refuses with the text that
  // says so (a server group is not taken as read), whatever list they are
  // given comes back empty, and a null list or text is allowed.
  using Reader = int (*)(const char*, const char*, PropertyList*, std::string*);
  for (Reader read : {Reader(&ReadSrvrGrpProperties), Reader(&ReadConfigProperties), Reader(&ReadDBProperties)}) {
    // Filled beforehand, so that finding it empty shows the reader cleared it rather than merely
    // added nothing.
    PropertyList list = {{"left", "over"}};
    std::string error;
    EXPECT_EQ(read("f", "g", &list, &error), 1);
    EXPECT_TRUE(list.empty());
    EXPECT_NE(error.find("not available"), std::string::npos) << error;
    EXPECT_EQ(read("f", "g", nullptr, nullptr), 1);
  }

  // fmInterval: 1 in the 64-bit member after the first 8 bytes, nothing else.
  int64_t rec[3] = {0x1111, 0x2222, 0x3333};
  // The argument itself comes back. The distinct values on both sides of rec[1] would show a write
  // that is too wide or starts at the wrong byte.
  EXPECT_EQ(fmInterval(rec), static_cast<void*>(rec));
  EXPECT_EQ(rec[0], 0x1111);
  EXPECT_EQ(rec[1], 1);
  EXPECT_EQ(rec[2], 0x3333);

  // The three entries that the table test exempts from its silence check. Each answers 0 and
  // issues one message, whose text must contain the word given here; for wqQAargs that is the
  // option and not the function's name.
  struct Msg {
    int (*fn)();
    int number;
    const char* arg;
  } msgs[] = {{rnexfm, 2667, "rnexfm"}, {rnexec_statercsv, 2667, "rnexec_statercsv"},
              {wqQAargs, 1610, "-QA"}};
  for (const Msg& m : msgs) {
    daktest::MsgMark mark;
    daktest::Captured cap;
    EXPECT_EQ(m.fn(), 0);
    EXPECT_EQ(mark.numbers(), std::vector<int>{m.number});
    EXPECT_NE(cap.take().find(m.arg), std::string::npos);
  }
  {
    daktest::MsgMark mark;
    daktest::Captured cap;
    orarmget();
    EXPECT_EQ(mark.numbers(), std::vector<int>{1424});
    EXPECT_NE(cap.take().find("orarmget"), std::string::npos);
  }
}

// Fills the vector with recognisable values, runs the initialiser and checks which slots changed:
// the first two must survive, the rest must point to wiNoop.
TEST_F(Absent, WindowStubVectorHoldsTheNoOpFromSlotThree) {
  // A lambda without captures converts to a plain function pointer. Its address differs from
  // wiNoop's, so an overwritten slot 0 or 1 is noticed.
  WiStubFn mark = []() { return 42; };
  stub_toolkit[0] = mark;
  stub_toolkit[1] = mark;
  // Null is never a valid result here, so a slot the initialiser skips cannot pass by holding
  // wiNoop from an earlier call.
  for (int i = 2; i < kStubToolkitSlots; ++i) stub_toolkit[i] = nullptr;
  wiInitStubVector();
  EXPECT_EQ(stub_toolkit[0], mark);
  EXPECT_EQ(stub_toolkit[1], mark);
  for (int i = 2; i < kStubToolkitSlots; ++i) {
    // The message counts slots from one, so index 2 is reported as slot 3, which matches the
    // test's name. Stopping at the first bad slot also keeps the call below from going through a
    // null pointer.
    ASSERT_EQ(stub_toolkit[i], &wiNoop) << "slot " << i + 1;
  }
  EXPECT_EQ(stub_toolkit[kStubToolkitSlots - 1](), 0);
}

TEST_F(Absent, FieldReaderWithoutADatabaseLeavesAnEmptyText) {
  // No row id, and a row of a database that cannot be reached: both leave
  // "" and answer the cursor's non-zero result.
  for (int64_t rowid : {int64_t{0}, int64_t{-3}, int64_t{5}}) {
    char out[201];
    // The buffer is filled to its last byte with no terminator, so it reads as an empty text only
    // if the call wrote a zero at its start.
    std::memset(out, 'x', sizeof out);
    EXPECT_NE(xcharfld(rowid, out, 2, 3, 1), 0) << rowid;
    EXPECT_STREQ(out, "") << rowid;
  }
}
