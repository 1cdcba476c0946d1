// The option handler's process, utility and client settings: batch mode,
// temporary files and sort sizes of the index rebuild, code pages and
// number and date formats, network and security settings, the switches of
// the block being built, and the large group of client-runtime settings
// that this system only records (a table at the end).
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "driver/options/argglobals.h"
#include "driver/options/dashkws.h"
#include "driver/handle.h"
#include "runtime/msg/msg.h"
#include "driver/options/optimpl.h"
#include "driver/options/options.h"
#include "driver/options/paramfile.h"
#include "runtime/globals.h"
#include "schema/keywords.h"

namespace dak {

namespace {

// Compared with both the tableCode and the commandCode of the block's utility context when -TB
// picks its upper limit.
constexpr int kIdxbuildCode = 7;  // the index rebuild's command-table row

// How a recorded option sets its global.
enum class Rec : uint8_t {
  // One, Zero and Two ignore the value of the option and store their own constant, so giving such
  // an option twice changes nothing further.
  One,      // = 1
  Zero,     // = 0
  Value,    // = n
  Text,     // = the text
  // Or leaves the other bits of the global alone, so several options can share one variable:
  // opt_zpf and opt_zfl together add bits 1 and 2 to argzpf, which makes 3.
  Or,       // |= bits
  Two,      // = 2
};

// One row of the table below. Text rows need svar and leave ivar null; rows of the other kinds
// need ivar and leave svar null. handleprocarg dereferences the pointer that `how` calls for
// without testing it, so a row with the wrong one filled in would write through null. Before
// giving a row a new bit of arg1 or argquery_tuning, look at the switch in handleprocarg too,
// since some of its cases set bits of the same variables.
struct Recorded {
  int16_t code;
  Rec how;
  int32_t* ivar;
  const char** svar;
  int32_t bits;  // Or: the bits; Value: a fixed value; Text: the longest text kept (0: any)
};

// Options of the client runtime that only set a global.
const Recorded kRecorded[] = {
    {opt_0, Rec::One, &argshmon, nullptr, 0},
    {opt_25, Rec::One, &argrow25, nullptr, 0},
    {opt_A, Rec::One, &argdetab, nullptr, 0},
    {opt_J, Rec::Text, nullptr, &plpidnm, 0},
    {opt_Mp, Rec::Value, &argmaxpr, nullptr, 0},
    {opt_Mpb, Rec::Value, &argmaxprb, nullptr, 0},
    {opt_Mpte, Rec::One, &argMpte, nullptr, 0},
    {opt_Ms, Rec::Value, &argMs, nullptr, 0},
    {opt_X, Rec::One, &argrejlg, nullptr, 0},
    {opt_ems, Rec::One, &argexmem, nullptr, 0},
    {opt_p, Rec::Text, nullptr, &argsproc, 0},
    {opt_x, Rec::One, &zrttrace, nullptr, 0},
    {opt_z, Rec::One, &zdebug, nullptr, 0},
    {opt_zo, Rec::One, &zdebugdbim, nullptr, 0},
    {opt_zos, Rec::One, &zospace, nullptr, 0},
    {opt_NL, Rec::Zero, &arglkdft, nullptr, 0},
    {opt_plm, Rec::One, &argplmemlow, nullptr, 0},
    {opt_ntp, Rec::Zero, &twophase, nullptr, 0},
    {opt_tp, Rec::Text, nullptr, &pargtp, 0},
    {opt_crd, Rec::One, &argcrd, nullptr, 0},
    {opt_SYBt, Rec::Value, &sybtimeout, nullptr, 0},
    {opt_SYBc, Rec::Value, &sybmaxprocs, nullptr, 0},
    {opt_v6q, Rec::One, &argv6q, nullptr, 0},
    {opt_zod, Rec::One, &zoradate, nullptr, 0},
    {opt_zs, Rec::One, &argzs, nullptr, 0},
    {opt_zpf, Rec::Or, &argzpf, nullptr, 1},
    {opt_zfl, Rec::Or, &argzpf, nullptr, 2},
    {opt_zpfnet, Rec::Or, &argzpf, nullptr, 4},
    {opt_zbfs, Rec::Or, &argzpf, nullptr, 8},
    {opt_param, Rec::Text, nullptr, &argsessparm, 0},
    {opt_icfparam, Rec::Text, nullptr, &argsessicfparm, 0},
    {opt_cgw, Rec::One, &compat_gw, nullptr, 0},
    {opt_inp, Rec::Value, &argmaxinp, nullptr, 0},
    {opt_tok, Rec::Value, &argmaxtok, nullptr, 0},
    {opt_zpb, Rec::Value, &argzpb, nullptr, 0},
    {opt_znb, Rec::One, &argztest, nullptr, 0},
    {opt_vw, Rec::One, &argvw, nullptr, 0},
    {opt_v6colon, Rec::One, &argv6colon, nullptr, 0},
    {opt_zcache, Rec::One, &argzcache, nullptr, 0},
    {opt_nojoinbysqldb, Rec::Or, &argquery_tuning, nullptr, 1},
    {opt_noindexhint, Rec::Or, &argquery_tuning, nullptr, 2},
    {opt_noqryorderadd, Rec::Or, &argquery_tuning, nullptr, 4},
    {opt_noqryuniqueadd, Rec::Or, &argquery_tuning, nullptr, 8},
    {opt_znotrim, Rec::One, &argznotrim, nullptr, 0},
    {opt_vf, Rec::One, &argvf, nullptr, 0},
    {opt_vp, Rec::Two, &argvp, nullptr, 0},
    {opt_checkdbe, Rec::One, &CheckDBE, nullptr, 0},
    {opt_nocheckdbe, Rec::Zero, &CheckDBE, nullptr, 0},
    {opt_znozls, Rec::One, &argznozls, nullptr, 0},
    {opt_brl, Rec::One, &argbrl, nullptr, 0},
    {opt_dictexps, Rec::One, &argdictexps, nullptr, 0},
    {opt_fldisable, Rec::One, &argfldisable, nullptr, 0},
    {opt_SQLlogging, Rec::Or, &sqllogging, nullptr, 1},
    {opt_noSQLbyserver, Rec::Or, &nosqlbyserver, nullptr, 1},
    {opt_znosavepoints, Rec::One, &argznosavept, nullptr, 0},
    {opt_wtbport, Rec::Value, &argwtbport, nullptr, 0},
    {opt_wtaminport, Rec::Value, &argwtaminport, nullptr, 0},
    {opt_wtamaxport, Rec::Value, &argwtamaxport, nullptr, 0},
    {opt_wtbname, Rec::Text, nullptr, &argwtbname, 0},
    {opt_wtbhostname, Rec::Text, nullptr, &argwtbhostname, 0},
    {opt_wtainstance, Rec::Value, &argwtainstance, nullptr, 0},
    {opt_zcompsrvrbuf, Rec::Value, &zcompsrvrbuf, nullptr, 0},
    {opt_znw, Rec::One, &argznw, nullptr, 0},
    {opt_weblogerror, Rec::One, &argweblog, nullptr, 0},
    {opt_nopopulate, Rec::One, &arg_populate, nullptr, 0},
    {opt_populate, Rec::Two, &arg_populate, nullptr, 0},
    {opt_index, Rec::Value, &argindex, nullptr, 0},
    {opt_tscope, Rec::Value, &argtscope, nullptr, 0},
    {opt_nofixdate, Rec::One, &argnofixdate, nullptr, 0},
    {opt_svub, Rec::One, &argsvub, nullptr, 0},
    {opt_ubpropfile, Rec::Text, nullptr, &argpubpropfile, 0},
    {opt_ubpid, Rec::Value, &argubpid, nullptr, 0},
    {opt_nonameserver, Rec::Zero, &argnameserver, nullptr, 0},
    {opt_z92, Rec::One, &argz92, nullptr, 0},
    {opt_basetable, Rec::Value, &argtablebase, nullptr, 0},
    {opt_tablelimit, Rec::Value, &argtablesize, nullptr, 0},
    {opt_baseindex, Rec::Value, &argindexbase, nullptr, 0},
    {opt_indexlimit, Rec::Value, &argindexsize, nullptr, 0},
    {opt_rereadnolock, Rec::One, &argRereadNoLock, nullptr, 0},
    {opt_znnic, Rec::One, &argznnic, nullptr, 0},
    {opt_ttwrdrul, Rec::Value, &argttwrdrul, nullptr, 0},
    {opt_SS, Rec::Text, nullptr, &pSSfile, 0},
    {opt_proxyport, Rec::Value, &argproxyport, nullptr, 0},
    {opt_fixcurtable, Rec::Value, &argfixcurtable, nullptr, 0},
    {opt_nozgrouping, Rec::One, &argnozgrouping, nullptr, 0},
    {opt_zwclog, Rec::Value, &argzwclog, nullptr, 0},
    {opt_nochkttnames, Rec::One, &argnochkttnames, nullptr, 0},
    {opt_PendConnTime, Rec::Value, &argPendConnTimeout, nullptr, 0},
    {opt_filterocxevents, Rec::One, &argfilterOCXEvents, nullptr, 0},
    {opt_ossilentfix, Rec::One, &argossilentfix, nullptr, 0},
    {opt_xbsa, Rec::One, &argUseXbsa, nullptr, 0},
    {opt_noautoreslist, Rec::One, &argnoautoreslist, nullptr, 0},
    {opt_XMLcharesc, Rec::One, &argXMLcharesc, nullptr, 0},
    {opt_XMLattresc, Rec::One, &argXMLattresc, nullptr, 0},
    {opt_mc, Rec::One, &argmc, nullptr, 0},
    {opt_debugReady, Rec::Value, &argDebugReadyPort, nullptr, 0},
    {opt_sbhelp, Rec::Text, nullptr, &pSBHelp, 0},
    {opt_REPLTargetCreation, Rec::One, &argREPLTargetCreation, nullptr, 0},
    {opt_REPLTransition, Rec::One, &argREPLTransition, nullptr, 0},
    {opt_ucc, Rec::One, &argucc, nullptr, 0},
    {opt_ide, Rec::One, &argide, nullptr, 0},
    {opt_dataset100, Rec::One, &argdataset100, nullptr, 0},
    {opt_newinstance, Rec::One, &argnewinstance, nullptr, 0},
    {opt_nosavepoint, Rec::One, &argNoSavepoint, nullptr, 0},
    {opt_normtshutdown, Rec::One, &argnormtshutdown, nullptr, 0},
    {opt_preferidx, Rec::Text, nullptr, &argpreferidx, 0},
    {opt_noudfinwhere, Rec::One, &argnoudfinwhere, nullptr, 0},
    {opt_literalquestion, Rec::One, &argliteralquestion, nullptr, 0},
    {opt_rowidNoSchemaMatch, Rec::One, &argrowidNoSchemaMatch, nullptr, 0},
    {opt_clred, Rec::One, &argclred, nullptr, 0},
    {opt_showppuerr, Rec::One, &argshowppuerr, nullptr, 0},
    {opt_noxrefvals, Rec::One, &argnoxrefvals, nullptr, 0},
    {opt_noint64, Rec::One, &argnoint64, nullptr, 0},
    {opt_scrvalmode, Rec::Value, &argscrvalmode, nullptr, 0},
    {opt_lkrela, Rec::One, &arglkrela, nullptr, 0},
    {opt_align, Rec::One, &argalign, nullptr, 0},
    {opt_dbgmsg, Rec::One, &argdbgmsg, nullptr, 0},
    {opt_zmicroETIME, Rec::One, &argzmicroetime, nullptr, 0},
    {opt_edasgnfix, Rec::Value, &argeditorassignfix, nullptr, 0},
    {opt_dsminport, Rec::Value, &argdsminport, nullptr, 0},
    {opt_dsmaxport, Rec::Value, &argdsmaxport, nullptr, 0},
    {opt_zubvermin, Rec::One, &argzubvermin, nullptr, 0},
    {opt_togboxfix, Rec::Value, &argtogboxfix, nullptr, 0},
    {opt_schlockwq, Rec::One, &argschlockwq, nullptr, 0},
    {opt_rereadfields, Rec::One, &argrereadfields, nullptr, 0},
    {opt_wy, Rec::Or, &arg1, nullptr, 0x4},
    {opt_debugalert, Rec::Or, &arg1, nullptr, 0x8},
    {opt_devevent, Rec::Or, &arg1, nullptr, 0x10},
    {opt_noshvarfix, Rec::Or, &arg1, nullptr, 0x20},
    {opt_nolkctr, Rec::Or, &arg1, nullptr, 0x40},
    {opt_extravc, Rec::Or, &arg1, nullptr, 0x80},
    {opt_origbrowsel, Rec::Or, &arg1, nullptr, 0x100},
    {opt_expandbrow, Rec::Or, &arg1, nullptr, 0x200},
    {opt_browcoltype, Rec::Or, &arg1, nullptr, 0x400},
    {opt_noincrwarn, Rec::Or, &arg1, nullptr, 0x1000},
    {opt_nominfix, Rec::Or, &arg1, nullptr, 0x2000},
    {opt_disabledeltrig, Rec::Or, &arg1, nullptr, 0x4000},
    {opt_errorstack, Rec::Or, &arg1, nullptr, 0x8000},
    {opt_fmtfix, Rec::Or, &arg1, nullptr, 0x10000},
    {opt_noevalprops, Rec::Or, &arg1, nullptr, 0x20000},
    {opt_utf8intatchar, Rec::Or, &arg1, nullptr, 0x40000},
    {opt_utf8fillinjump, Rec::Or, &arg1, nullptr, 0x100000},
    {opt_noimgmem, Rec::Or, &arg1, nullptr, 0x200000},
    {opt_dbblockhook, Rec::Or, &arg1, nullptr, 0x1000000},
    {opt_ununcp, Rec::Or, &arg1, nullptr, 0x2000000},
    {opt_nodialogdispose, Rec::Or, &arg1, nullptr, 0x4000000},
    {opt_noUnicodePrinters, Rec::Or, &arg1, nullptr, 0x20000000},
    // Code pages and formats.
    {opt_charset, Rec::Text, nullptr, &clientSwitchName, 0},
    {opt_cpstream, Rec::Text, nullptr, &streamSwitchName, 0},
    {opt_cpterm, Rec::Text, nullptr, &cptermCodePageName, 0},
    {opt_cplog, Rec::Text, nullptr, &cplogSwitchName, 0},
    {opt_cpprint, Rec::Text, nullptr, &cpprintCodePageName, 0},
    {opt_cprcodein, Rec::Text, nullptr, &rcodeInSwitch, 0},
    {opt_cprcodeout, Rec::Text, nullptr, &rcodeOutSwitch, 0},
    {opt_cpcase, Rec::Text, nullptr, &cpCaseName, 0},
    {opt_convmap, Rec::Text, nullptr, &convMapFileName, 0},
    {opt_lng, Rec::Text, nullptr, &arglang, 0},
    {opt_icucistr, Rec::Text, nullptr, &pargicuci, 0},
    {opt_icucsstr, Rec::Text, nullptr, &pargicucs, 0},
    {opt_isnoconv, Rec::One, &argisnoconv, nullptr, 0},
    {opt_noutf8warning, Rec::One, &argnoutf8warning, nullptr, 0},
    {opt_d, Rec::Text, nullptr, &argpdate, 0},
    {opt_yy, Rec::Value, &argyrofs, nullptr, 0},
    {opt_yr4def, Rec::One, &argyr4def, nullptr, 0},
    {opt_bang, Rec::Text, nullptr, &fttrans, 0},
    // Network and security.
    {opt_Gw, Rec::One, &arggw, nullptr, 0},
    {opt_KVBPID, Rec::Value, &argKVBPID, nullptr, 0},
    {opt_Nb, Rec::Value, &argnetbufs, nullptr, 0},
    {opt_keystorepath, Rec::Text, nullptr, &pkeyStorePath, kSslPathMax},
    {opt_keystorepasswd, Rec::Text, nullptr, &pargKeyStorePassword, kSslTextMax},
    {opt_keyalias, Rec::Text, nullptr, &pargKeyAlias, kSslTextMax},
    {opt_keyaliaspasswd, Rec::Text, nullptr, &pargKeyAliasPassword, kSslTextMax},
    {opt_sslalgorithms, Rec::Text, nullptr, &pargSSLAlgorithms, kSslTextMax},
    {opt_sslverify, Rec::Value, &argsslverify, nullptr, 0},
    {opt_sessiontimeout, Rec::Value, &argSessionTimeout, nullptr, 0},
    {opt_nosessioncache, Rec::One, &argNoSessionCache, nullptr, 0},
    {opt_ServerType, Rec::Text, nullptr, &argServerType, 0},
    {opt_baseADE, Rec::Text, nullptr, &argbaseADE, 0},
    {opt_agenthost, Rec::Text, nullptr, &argagenthost, 0},
    {opt_tervalinEnabled, Rec::One, &tervalinEnabled, nullptr, 0},
    {opt_tervalinConsumer, Rec::One, &tervalinConsumer, nullptr, 0},
    // Utility settings.
    {opt_b, Rec::One, &argbatch, nullptr, 0},
    {opt_TMB, Rec::Value, &mergebksz, nullptr, 0},
    {opt_datascanthreads, Rec::Value, &argdatascanthreads, nullptr, 0},
    {opt_mergethreads, Rec::Value, &argmergethreads, nullptr, 0},
    {opt_threadnum, Rec::Value, &argthreadnum, nullptr, 0},
    {opt_thread, Rec::Value, &argthread, nullptr, 0},
    {opt_DirBlock, Rec::Value, &argdirblock, nullptr, 0},
    {opt_incremental, Rec::One, &argincremental, nullptr, 0},
    {opt_exact, Rec::One, &argexact, nullptr, 0},
    {opt_list, Rec::One, &arglist, nullptr, 0},
    {opt_relative, Rec::One, &argrelative, nullptr, 0},
    {opt_nodelete, Rec::Zero, &argrecdelete, nullptr, 0},
    {opt_noinactiveidx, Rec::One, &argnoinactiveidx, nullptr, 0},
    {opt_noreorder, Rec::One, &argnoreorder, nullptr, 0},
    {opt_dumplist, Rec::Text, nullptr, &argdumplist, 0},
    {opt_vs, Rec::Value, &argvolsize, nullptr, 0},
    {opt_io, Rec::Value, &argoverlap, nullptr, 0},
    {opt_com, Rec::Two, &argcom, nullptr, 0},
    {opt_red, Rec::Value, &argred, nullptr, 0},
    {opt_zdelay, Rec::Value, &argzdelay, nullptr, 0},
    {opt_rusage, Rec::One, &argrusage, nullptr, 0},
    {opt_checkseal, Rec::One, &argsealcheck, nullptr, 0},
    {opt_keeptargetlfe, Rec::Value, &argkeeptargetlfe, nullptr, 64},
    {opt_hs, Rec::Value, &argheapsiz, nullptr, 0},
    {opt_wrttries, Rec::Value, &argwrttries, nullptr, 0},
    {opt_wrttrypause, Rec::One, &argwrttrypause, nullptr, 0},
    {opt_nocore, Rec::One, &argnocore, nullptr, 0},
    // Settings of the session record that it has no field for.
    {opt_asyncinterval, Rec::Value, &pvmAsyncInterval, nullptr, 0},
    {opt_reusableObjects, Rec::Value, &pvmReusableObjects, nullptr, 0},
    {opt_profile, Rec::Text, nullptr, &pvmProfile, 0},
    {opt_dakwcapp, Rec::Text, nullptr, &pvmAppName, 0},
    {opt_swl, Rec::Text, nullptr, &pvmWarnList, 0},
    {opt_sw, Rec::One, &pvmSuppressAll, nullptr, 0},
    {opt_q, Rec::Or, &pvmswitches, nullptr, 0x1},
    {opt_pls, Rec::Or, &pvmswitches, nullptr, 0x2},
    {opt_zr, Rec::Or, &pvmswitches, nullptr, 0x4},
    {opt_zn, Rec::Or, &pvmswitches, nullptr, 0x8},
    {opt_zd, Rec::Or, &pvmswitches, nullptr, 0x10},
    {opt_hardlimit, Rec::Or, &pvmswitches, nullptr, 0x20},
    {opt_svrefresh, Rec::Or, &pvmswitches, nullptr, 0x40},
    {opt_debug, Rec::Or, &pvmswitches, nullptr, 0x80},
    {opt_nogc, Rec::Or, &pvmswitches, nullptr, 0x100},
    {opt_zlrl, Rec::Or, &pvmswitches, nullptr, 0x200},
};

// Options without effect, and options of absent features.
constexpr int16_t kNoEffect[] = {
    opt_I,       opt_e,       opt_ws,      opt_wss,      opt_decdtm,    opt_z3,
    opt_pp,      opt_ASID,    opt_Mms,     opt_imgmem,   opt_pollset,   opt_rbtable,
    opt_rbtabledb, opt_rbupds, opt_rbstatfile, opt_rbdel, opt_rbtag,    opt_rbfile,
    opt_rbP,     opt_rbcpreportin, opt_rbcpreportout, opt_rbcpudfin, opt_rbcpudfout};

// These are answered with message 1610 but still count as accepted, so a command line that carries
// one goes on being parsed. The options in kNoEffect pass without a message.
constexpr int16_t kAbsent[] = {
    opt_Mv, opt_cl, opt_g, opt_ovl, opt_rft, opt_synchronous, opt_v, opt_wx, opt_pwdelay,
    opt_pwmax, opt_dosnames, opt_usrcount, opt_rptint, opt_con, opt_dis, opt_trace, opt_AS,
    opt_AppService, opt_zgenkwlist, opt_URL, opt_useOsLocale, opt_pmpf, opt_qsize, opt_SQLMa,
    opt_SQLMi, opt_WSDL, opt_WSDLUserid, opt_WSDLPassword, opt_Service, opt_ServiceNamespace,
    opt_Port, opt_Binding, opt_BindingNamespace, opt_SOAPEndpoint, opt_SOAPEndpointUserid,
    opt_SOAPEndpointPassword, opt_TargetNamespace, opt_maxConnections, opt_connectionLifetime,
    opt_initialConnections, opt_minConnections, opt_nsClientDelay, opt_nsClientMaxPort,
    opt_nsClientMinPort, opt_nsClientPicklistExpiration, opt_nsClientPicklistSize,
    opt_nsClientRetry, opt_sessionModel, opt_KVBConnect, opt_AppServerKeepalive,
    opt_clientASKActivityTimeout, opt_clientASKResponseTimeout, opt_clientConnectTimeout,
    opt_VO};

// A linear search over n entries; the lists need no particular order.
bool listed(const int16_t* list, size_t n, int code) {
  return std::find(list, list + n, code) != list + n;
}

// -shutdownTimeout: "maximum" (-2), "immed" (-1), or seconds with an
// optional unit h, m or s, from 60 to 86400.
int shutdownTimeout(const char* text) {
  // Seven is the length of "maximum", the longest word accepted. The limit also leaves at most
  // seven digits for the number, so the conversion further down cannot overflow.
  if (std::strlen(text) > 7) {
    msgd("The value specified for -shutdownTimeout is too long.");
    return 1;
  }
  std::string t(text);
  // The words are compared in lower case, so "MAX" and "2H" work too. The cast to unsigned char is
  // needed because tolower is undefined for negative char values.
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The text may be any leading part of the word: "max" and even "m" alone give -2. An empty text
  // is a leading part as well and returns here, which is what makes the later t.back() valid.
  if (std::string_view("maximum").starts_with(t)) {
    argshutdownTimeout = -2;
    return 0;
  }
  if (std::string_view("immed").starts_with(t)) {
    argshutdownTimeout = -1;
    return 0;
  }
  // The unit letter is taken off and becomes a factor: "2h" is 2 * 3600 = 7200 seconds, "5m" is
  // 300, and both "90" and "90s" are 90.
  int64_t scale = 1;
  switch (t.back()) {
    case 'h': scale = 3600; t.pop_back(); break;
    case 'm': scale = 60; t.pop_back(); break;
    case 's': t.pop_back(); break;
    default: break;
  }
  // A lone "h" or "s" leaves nothing after its unit is removed, so it must be marked as not
  // numeric before the loop, which would find no bad character in an empty string.
  bool numeric = !t.empty();
  for (char c : t)
    if (!std::isdigit(static_cast<unsigned char>(c))) numeric = false;
  // Text that is not all digits, a sign included, becomes -1 and so falls to the range check
  // below. The product is 64 bits wide because "999999h" gives about 3.6 billion, more than an
  // int32_t holds; after the check the value fits.
  const int64_t seconds = numeric ? std::stoll(t) * scale : -1;
  if (seconds < 60 || seconds > 86400) {
    msgd("-shutdownTimeout must have a value in the range of %l through %l seconds.",
         {60, 86400});
    return 1;
  }
  argshutdownTimeout = static_cast<int32_t>(seconds);
  return 0;
}

// -pi and -DBService: a name of at most 15 bytes added to the block's list
// of at most 256 bytes.
int addService(dbctl* b, const char* text) {
  // The limit is for one name; exactly 15 bytes are still accepted.
  if (std::strlen(text) > 15) {
    msgd("%LDatabase Service name specified is too long");
    return 1;
  }
  // The new list is put together in a copy, so a refusal for length leaves the block's list as it
  // was. Names are separated by commas and are not compared with those already there, so a
  // repeated name is listed again.
  std::string list(b->serviceList);
  if (!list.empty()) list += ',';
  list += text;
  // The limit counts the commas: sixteen names of 15 bytes take 240 + 15 = 255 bytes and fit, a
  // seventeenth would make 271 and is refused.
  if (list.size() > 256) {
    msgd("%LToo many Database Services specified");
    return 1;
  }
  // The extra byte is the terminating null, so serviceList must have room for 257 bytes.
  std::memcpy(b->serviceList, list.c_str(), list.size() + 1);
  return 0;
}

// -T and -directory keep at most 253 bytes of a directory: a longer one
// is refused, since its first 253 bytes name another directory.
constexpr size_t kDirectoryMax = 253;

}  // namespace

// Counts bytes, not characters, and accepts a text of exactly `max`. On refusal the message names
// the option as typed, from curarg, with both lengths. Callers test this before they store
// anything, so the earlier setting survives.
bool optValueFits(const char* text, size_t max) {
  const size_t len = std::strlen(text);
  if (len <= max) return true;
  msgn(17725, {curarg, static_cast<int>(len), static_cast<int>(max)});
  return false;
}

// Settings narrower than the 32 bits the reading allows: stored as it came,
// a value would keep its low bits (-bibufs 65539 gave 3 buffers, 32768 a
// negative count).
bool optNumberFits(const kwtbl* row, int32_t n, const char* text, int32_t high) {
  if (n <= high) return true;  // the reading refused what is below the option's kind
  const int kind = row->flags & ARG_KINDMASK;
  // The lower end is worked out only for the message: 1 for options that take a positive number, 0
  // for non-negative ones, otherwise the smallest 16-bit value. It is not tested here.
  const int32_t low = kind == ARG_POSINT ? 1 : kind == ARG_NONNEGINT ? 0 : INT16_MIN;
  msgn(17104, {text, curarg, low, high});
  return false;
}

// Applies one option and returns 0 when it is accepted, 1 when it is refused, or kNotMine when no
// table or case here knows its code. The recorded table is searched first, then the two lists,
// then the switch, so a case for a code that stands in a table would not be reached. Many text
// settings keep the `text` pointer itself, so the words must live as long as the settings do. `b`
// must not be null for the cases that use the block.
int handleprocarg(const kwtbl* row, int32_t n, char* text, int flags, dbctl* b) {
  const int code = row->code;
  // Two spellings each: a refusal of the page names the one typed.
  if (code == opt_charset) clientSwitchOption = row->name;
  // Done before the table search, because the table row for the option returns from the function
  // after storing only the name of the page.
  if (code == opt_cpstream) streamSwitchOption = row->name;
  // The servers' limits land in 16-bit fields of their entries, where a
  // larger count kept its low bits (-Mpb 65540 allowed 4 servers).
  if ((code == opt_Mp || code == opt_Mpb) && !optNumberFits(row, n, text, UINT16_MAX)) return 1;
  // The first row with the code decides and ends the function.
  for (const Recorded& r : kRecorded) {
    if (r.code != code) continue;
    switch (r.how) {
      case Rec::One: *r.ivar = 1; break;
      case Rec::Zero: *r.ivar = 0; break;
      case Rec::Two: *r.ivar = 2; break;
      // A row with nonzero bits stores those in place of the number read: opt_keeptargetlfe sets
      // 64 whatever value was typed.
      case Rec::Value: *r.ivar = r.bits ? r.bits : n; break;
      case Rec::Text:
        // Rows with 0 here have no length limit. The check comes before the assignment, so a value
        // that is too long leaves the earlier text in place.
        if (r.bits && !optValueFits(text, static_cast<size_t>(r.bits))) return 1;
        *r.svar = text;
        break;
      case Rec::Or: *r.ivar |= r.bits; break;
    }
    return 0;
  }
  if (listed(kNoEffect, std::size(kNoEffect), code)) return 0;
  // Returns 0 after the message, unlike -preloadCLR and -assemblies near the end of the switch,
  // which give the same message and are refused.
  if (listed(kAbsent, std::size(kAbsent), code)) {
    msgn(1610, {row->name});
    return 0;
  }

  switch (code) {
    // Utility and index-rebuild settings.
    case opt_bn: argbatch = 1; batshutn = 1; return 0;
    case opt_by: argbatch = 1; batshuty = 1; return 0;
    case opt_T: {
      // Checked before the copy, because tempdir receives up to 253 bytes, a "/" and the null: it
      // needs at least 255.
      if (!optValueFits(text, kDirectoryMax)) return 1;
      size_t len = std::strlen(text);
      std::memcpy(tempdir, text, len);
      tempdir[len] = 0;
      // The directory is stored with a closing "/", so "/tmp" becomes "/tmp/" while "/tmp/" stays
      // as it is. The test for length 0 has to come first, or the second one would read the byte
      // before the array.
      if (len == 0 || tempdir[len - 1] != '/') {
        tempdir[len] = '/';
        tempdir[len + 1] = 0;
      }
      return 0;
    }
    case opt_TB: {
      const dbutlctx* u = b->utilityContext.get();
      // Either code is enough. A block without a utility context gets the lower limit, so the
      // context must be set before this option is handled if the higher one is to apply.
      const bool idxbuild =
          u && (u->tableCode == kIdxbuildCode || u->commandCode == kIdxbuildCode);
      const int limit = idxbuild ? 65536 : 31744;
      // The value is in units of 1024 bytes and is multiplied in 64 bits so that a large number
      // cannot overflow before it is capped. With 40 the product is 40960: an index rebuild keeps
      // it, elsewhere it is cut to 31744. No message tells of the cut.
      const int64_t bytes = static_cast<int64_t>(n) * 1024;
      tempbksz = static_cast<int32_t>(std::min<int64_t>(bytes, limit));
      return 0;
    }
    // A number outside 2 to 32 is dropped without a message and the option still succeeds, leaving
    // the earlier setting. The next two cases treat their own ranges the same way.
    case opt_TM: if (n >= 2 && n <= 32) argnumMergeBufs = n; return 0;
    case opt_TF: if (n <= 99) mergePoolFraction = n; return 0;
    case opt_SG: if (n >= 8 && n <= 64) argixsortgroup = n; return 0;
    case opt_pfactor:
      // The two ends differ: 45 is raised to 60, but 150 is ignored and leaves argixfactor as it
      // was.
      if (n < 60) argixfactor = 60;
      else if (n <= 100) argixfactor = n;
      return 0;
    case opt_recs:
      // The upper end is the block's lock count as it stands when this option is handled. A number
      // outside the range is ignored without a message.
      if (n >= 1 && n <= b->pdbpub->locks) argrecs = n;
      return 0;
    case opt_keybuildtype:
      if (n != 0 && n != 1) {
        msgn(14439);
        return 1;
      }
      argkeybuildtype = n;
      return 0;
    // Larger numbers are lowered to 88 without a message.
    case opt_IB: argixbuf = std::min(n, 88); return 0;
    case opt_tmpbsize:
      // 0 and 1 both give 1024 bytes. The other sizes are multiples of 1024, so 4 gives 4096,
      // while 3, 5 and 7 are refused along with everything above 8.
      if (n == 0) argTmpDbBlkSize = 1024;
      else if (n == 1 || n == 2 || n == 4 || n == 6 || n == 8) argTmpDbBlkSize = n * 1024;
      else {
        msgd("Invalid block size given to -tmpbsize");
        return 1;
      }
      return 0;
    case opt_zMmc:
      // Given in units of 1024 bytes and stored in bytes: 8 becomes 8192 and 32 becomes 32768.
      if (n < 8 || n > 32) { msgn(11236); return 1; }
      cmprBufsize = n * 1024;
      return 0;
    case opt_zLmc:
      if (n > 9) { msgn(11237); return 1; }
      cmprLevel = n;
      return 0;
    case opt_zMminmc:
      // The largest value accepted is 32000.
      if (n >= 32001) { msgn(11238); return 1; }
      cmprMinSize = n;
      return 0;
    case opt_verbose: brverbose = ixverbose = 1; return 0;
    // -verbose and -silent write the same two variables, so the later one on the command line
    // wins.
    case opt_silent: brverbose = ixverbose = 0; return 0;
    case opt_estimate: argestimate = 16; return 0;
    case opt_scan: argscan = 4; return 0;
    case opt_norecover: argnorecover = 8; return 0;
    // Brought into range without a message: 0 becomes 1 and 500 becomes 240.
    case opt_h: argnumdbs = std::clamp(n, 1, 240); return 0;
    case opt_directory: {
      // Static because argdir and argPdir keep pointing at it after the return. Both share the one
      // buffer, so a second -directory changes what both show. It holds the 253 bytes that
      // kDirectoryMax allows and the null, so the snprintf below does not cut anything off. Unlike
      // -T, no "/" is added.
      static char dirBuf[254];
      if (!optValueFits(text, kDirectoryMax)) return 1;
      std::snprintf(dirBuf, sizeof dirBuf, "%s", text);
      argdir = dirBuf;
      argPdir = dirBuf;
      return 0;
    }
    case opt_cluster:
      // Only the leading letters are compared, and in exact case: a longer word that begins with
      // "startup" is accepted, while "start" or "Startup" is refused with 14433.
      if (std::strncmp(text, "startup", 7) == 0) clusterAction = 1;
      else if (std::strncmp(text, "protected", 9) == 0) clusterAction = 2;
      else if (std::strncmp(text, "shutdown", 8) == 0) clusterAction = 3;
      else { msgn(14433); return 1; }
      return 0;
    case opt_shutdownTimeout: return shutdownTimeout(text);
    case opt_Autostart:
      argAutostart = 1;
      // Case does not matter here, so "USER" and "user" are the same.
      if (strcasecmp(text, "user") == 0) argAutostartKind = 1;
      else if (strcasecmp(text, "admin") == 0) argAutostartKind = 2;
      else { msgn(15680, {text}); return 1; }
      return 0;
    case opt_rx: case opt_rs: case opt_rp: case opt_rg: case opt_rq: case opt_rr:
    case opt_rc:
      drrestr(code);
      return 0;
    case opt_rand:
      argrand = n;
      // The message does not refuse the option: the number has been stored already and the result
      // is 0.
      if (n > 2) msgn(3662, {n});
      return 0;
    // Capped at 62 without a message.
    case opt_stsh: argstsh = std::min(n, 62); return 0;
    case opt_Bt:
      // A number out of range is replaced by the nearest limit and the option succeeds: 5 is
      // reported with 5160 and becomes 10. The message must come before the assignment, since it
      // shows the number that was typed.
      if (n > 100000000) { msgn(3660, {n, 100000000, 100000000}); n = 100000000; }
      else if (n < 10) { msgn(5160, {n, 10, 10}); n = 10; }
      argbtbuf = n;
      return 0;
    // The cap keeps the product inside 32 bits: 2097151 * 1024 is 2147482624, whereas one more
    // would give 2 to the power 31 and overflow.
    case opt_l: arglbuf = std::min(n, 2097151) * 1024; return 0;
    // Numbers below 9 are raised to 9 without a message.
    case opt_s: argstk = std::max(n, 9); return 0;
    // Without a session record there is nowhere to keep the size, and the option is accepted
    // without effect. With one, sizes below 5 are raised to 5.
    case opt_D: if (pg_pvm) pg_pvm->dirSize = std::max(n, 5); return 0;
    case opt_mmax:
      if (n < 1 || n > 65534) msgn(3661);
      argmmax = n;
      return 0;
    case opt_md5mode:
      // Tested before looking for a session record, so a wrong mode is refused even when there is
      // no record to store it in.
      if (n != 1 && n != 2) {
        msgd("Invalid mode given to -MD5mode: Use 1 or 2");
        return 1;
      }
      if (pg_pvm) pg_pvm->md5mode = n;
      return 0;
    case opt_j:
      argcrashprob = n;
      argcrashon = 1;
      return 0;
    case opt_k:
      // The name is kept only after snforgt has accepted it, so a refused one does not replace the
      // earlier setting. -cwl below follows the same pattern with sncwl.
      if (snforgt(text) != 0) return 1;
      argkwforget = text;
      return 0;
    case opt_cwl:
      if (sncwl(text) != 0) return 1;
      argcwl = text;
      return 0;

    // Code pages and formats.
    case opt_cpcoll:
      // Sets two variables, which a row of the recorded table cannot do; xcDefault is cleared
      // whatever name is given.
      xcCollationName = text;
      xcDefault = 0;
      return 0;
    case opt_comma:
      // Exchanges the two separators in one step. -numsep and -numdec write the same two pointers,
      // so whichever option comes later decides.
      cArgComma = ".";
      cArgPeriod = ",";
      return 0;
    case opt_numsep:
    case opt_numdec: {
      // The character whose code is n, kept for the end of the parse.
      if (!optNumberFits(row, n, text, 255)) return 1;
      // One buffer for each option, and static, because cArgComma and cArgPeriod keep pointing at
      // them. With a shared buffer the second option would change the first one's character as
      // well. For example -numsep 46 stores "." and -numdec 44 stores ",".
      static char sep[2], dec[2];
      char* c = code == opt_numsep ? sep : dec;
      c[0] = static_cast<char>(n);
      c[1] = 0;
      (code == opt_numsep ? cArgComma : cArgPeriod) = c;
      return 0;
    }
    // Does not lower the 2 set by the next case, so the two options give the same result in either
    // order.
    case opt_Q: if (ansisql == 0) ansisql = 1; return 0;
    case opt_Q2: ansisql = 2; return 0;

    // Network, server and security.
    case opt_m1: argserver = 1; return 0;
    case opt_m2: argserver = 2; return 0;
    case opt_m3: argserver = 3; return 0;
    case opt_m4: argserver = 4; return 0;
    // Sets a variable of its own, so it can stand beside one of the four options above; those
    // share argserver, where the last one given wins.
    case opt_m5: argrmi = 1; return 0;
    case opt_minport:
      if (n < 1026 || n > 65534) { msgn(5653); return 1; }
      argminport = n;
      return 0;
    case opt_maxport:
      if (n < 1026 || n > 65534) { msgn(5652); return 1; }
      argmaxport = n;
      return 0;
    case opt_KVBPort:
      if (n < 1026 || n > 65534) { msgn(5652); return 1; }
      argKVBPort = n;
      return 0;
    case opt_nb:
      if (n < 20 || n > 20000) { msgn(5907, {n, 20, 20000}); return 1; }
      argarmax = n;
      return 0;
    case opt_bf:
      if (n < 1) { msgn(4539); return 1; }
      if (n > 1024) { msgn(738, {1024}); return 1; }
      // 1 is accepted but stored as 2; the other values up to 1024 are stored as they are.
      argblocking = n == 1 ? 2 : n;
      return 0;
    case opt_Nn:
      if (n > 999) { msgn(1995); return 1; }
      // Under DRA_KEEP a nonzero number already in the block stays and the option still succeeds.
      // 0 counts as not set. The range check above runs first, so a wrong number is refused even
      // when it would not have been stored, and what passes fits the 16-bit field.
      if (!((flags & DRA_KEEP) && b->nnValue)) b->nnValue = static_cast<int16_t>(n);
      return 0;
    case opt_Nv:
      if (n < 1001 || n > 1006) { msgn(2513); return 1; }
      b->nvValue = static_cast<int16_t>(n);
      return 0;
    case opt_O:
      // For a block with bit 0x02 in userType the option is accepted but leaves the value alone;
      // -zqil and -zqilv below follow the same rule.
      if (!(b->userType & 0x02)) b->oValue = n;
      return 0;
    case opt_fc:
      if (!optNumberFits(row, n, text, INT16_MAX)) return 1;
      // Here 128 marks a field that is not set yet. Under DRA_KEEP a block holding 200 keeps it,
      // while one holding 128 takes the new number, even if 128 had been given on purpose.
      if (!((flags & DRA_KEEP) && b->fcValue != 128)) b->fcValue = static_cast<int16_t>(n);
      return 0;
    case opt_pi:
    case opt_DBService:
      return addService(b, text);
    case opt_pica:
      if (n < 4 || n > 1000000) { msgd("%LInvalid size specified for -pica"); return 1; }
      // Converted to bytes; the upper limit of 1000000 gives 1024000000, which still fits a 32-bit
      // integer.
      b->picaValue = n * 1024;
      return 0;
    case opt_pids:
      if (n < 5 || n > 25) { msgd("%LInvalid size specified for -pids"); return 1; }
      b->pidsValue = n;
      return 0;
    case opt_ipver:
      if (strcasecmp(text, "IPv4") == 0) argipver = 0;
      else if (strcasecmp(text, "IPv6") == 0) argipver = 1;
      else { msgn(14657); return 1; }
      return 0;
    case opt_AdminMsgTimeout:
      if (n < 10 || n > 30000) { msgn(10161); return 1; }
      argAdminMsgTimeout = n;
      return 0;
    case opt_ojmode:
      if (n != 1 && n != 2) { msgn(14358); return 1; }
      argojmode = n;
      return 0;
    case opt_opaque:
      // Only 1 is accepted; 0 and larger numbers are refused with messages of their own.
      if (n == 0) { msgn(14356); return 1; }
      if (n > 1) { msgn(14355); return 1; }
      argopaque = n;
      return 0;
    case opt_lbimod:
      if (n > 1) { msgn(14357); return 1; }
      arglbimod = n;
      return 0;
    case opt_ttmarshal:
      if (n >= 6) { msgn(14354); return 1; }
      argttmarshal = n;
      return 0;
    case opt_checkwidth:
      if (n > 2) { msgd("Invalid argument given to -checkwidth, use 0, 1 or 2"); return 1; }
      argchkwidth = n;
      return 0;
    case opt_oldrccds:
      if (n != 1 && n != 2) {
        msgd("ERROR: Invalid old r-code compatibility level for DataServers");
        return 1;
      }
      argoldrccds = n;
      return 0;
    case opt_ssl: b->sslEnabled = 1; return 0;
    case opt_nohostverify: b->noHostVerify = 1; return 0;
    case opt_nosessionreuse: b->noSessionReuse = 1; return 0;
    // For this and the next two cases the pointer returned by drUnQuote is kept and no copy is
    // made here.
    case opt_proxyhost: argproxyhost = drUnQuote(text); return 0;
    case opt_proxyUserid: argproxyuserid = drUnQuote(text); return 0;
    case opt_proxyPassword: argproxypassword = drUnQuote(text); return 0;
    // A word other than "legacy" is no error; it sets the field to 0. Case is ignored here, but
    // the comparison with "std" in the next case is exact.
    case opt_SQLTempMgr: b->legacyTempMgr = strcasecmp(text, "legacy") == 0; return 0;
    case opt_SQLQuotedRowid: argSQLQuotedRowidStd = std::strcmp(text, "std") == 0; return 0;
    case opt_SQLStack: b->sqlStack = n; return 0;
    case opt_SQLStmtCache: b->sqlStatementCache = n; return 0;
    case opt_SQLCursors: b->sqlCursors = n; return 0;
    case opt_SQLTempBuff: b->sqlTempStoreBuffers = n; return 0;
    case opt_SQLTempDisk: b->sqlTempStoreDisk = n; return 0;
    case opt_SQLTempPgSize: b->sqlTempStorePageSize = n; return 0;
    case opt_classpath: b->classpath = drUnQuote(text); return 0;
    case opt_properties: b->properties = drUnQuote(text); return 0;
    case opt_adminport: b->adminport = drUnQuote(text); return 0;
    case opt_servergroup:
      // Must be stored before the next call, which is given the block and the flags but not the
      // name. A result other than 0 from it is returned as 1.
      b->servergroup = text;
      return drProcessPropertyFile(b, flags) == 0 ? 0 : 1;
    case opt_tervalinGroup: tervalinGroup = drpoolcopy(nullptr, text); return 0;

    // Switches of the block being built.
    case opt_F: b->flagF = 1; b->force = 1; return 0;  // -F: force access
    case opt_z1: b->flagZ1 = 1; return 0;
    case opt_z2: b->flagZ2 = 1; return 0;
    case opt_is: b->flagIs = 1; return 0;
    case opt_Ps: b->flagPs = 1; return 0;
    case opt_zallowduz: b->zallowduz = 1; return 0;
    case opt_da: b->daSetting = 2; return 0;
    case opt_tstamp: b->tstampFlags |= 1; return 0;
    // Clears the one bit that -tstamp sets, so the later of the two options wins; the other bits
    // of tstampFlags are kept.
    case opt_crc: b->tstampFlags &= static_cast<uint8_t>(~1); return 0;

    // Embedded SQL and the session record.
    case opt_esqllog: if (sqlhli) sqlhli += 0x4000; return 0;
    // As with -esqllog, this acts only when sqlhli is already nonzero; otherwise the option is
    // accepted without effect.
    case opt_esqlnopad: if (sqlhli) sqlhli += 0x1000; return 0;
    // The bit goes into pvmflags and, when a session record exists, into its stats as well. The
    // three cases below touch only pvmflags; 3 and 9 include this bit, 4 does not.
    case opt_y:
      pvmflags |= 1;
      if (pg_pvm) pg_pvm->stats |= 1;
      return 0;
    case opt_yc: pvmflags |= 3; return 0;
    case opt_yx: pvmflags |= 4; return 0;
    case opt_yd: pvmflags |= 9; return 0;

    // The rest of the client runtime's settings.
    case opt_freeTF: argfreeTF = n != 0 ? 1 : 0; return 0;
    // Reverses the current setting, so giving the option twice brings back the first state.
    case opt_ufillin: argufillin = !argufillin; return 0;
    case opt_ulayout: argulayout = std::min(n, 16); return 0;
    // Counts units of 8192, rounded up: 8192 gives 1, 8193 gives 2 and 0 stays 0. Adding the
    // remainder test, rather than 8191 before the division, avoids overflow for the largest
    // numbers.
    case opt_asyncqueuesize: argasyncqueuesize = n / 8192 + (n % 8192 != 0); return 0;
    case opt_o: {
      size_t len = std::strlen(text);
      // Takes off one pair of matching quotes, single or double, where drUnQuote handles only
      // double ones. The length test keeps a lone quote from counting as both the opening and the
      // closing one. The closing quote is overwritten in the word itself.
      if (len >= 2 && (text[0] == '"' || text[0] == '\'') && text[len - 1] == text[0]) {
        text[len - 1] = 0;
        ++text;
      }
      argspler = text;
      return 0;
    }
    case opt_zqil:
    case opt_zqilv:
      if (!(b->userType & 0x02)) {
        argzqil = 1;
        if (code == opt_zqilv) argzqilv = 1;
      }
      return 0;
    case opt_combofont:
      // Another word is accepted and changes nothing.
      if (strcasecmp(text, "fixed") == 0) arg1 |= ARG1_COMBOFIXED;
      return 0;
    // The bit is set only for 0, while the next three cases set theirs for 1 and above. None of
    // the four clears its bit again, so a later word with another value does not undo an earlier
    // one.
    case opt_zwcadminapp: if (n == 0) arg1 |= 0x400000; return 0;
    case opt_IOEverywhere: if (n >= 1) arg1 |= 0x800000; return 0;
    case opt_icubegins: if (n >= 1) arg1 |= 0x8000000; return 0;
    case opt_utf8keylabel: if (n >= 1) arg1 |= 0x10000000; return 0;
    case opt_utf8chardisp:
      // The two low bits of the number are handled separately, and each is set or cleared: 1 sets
      // 0x40000 and clears 0x40000000, 3 sets both, 0 clears both. The first is the same bit that
      // opt_utf8intatchar sets through the recorded table, so a later even number here removes it.
      arg1 = (n & 0x1) ? (arg1 | 0x40000) : (arg1 & ~0x40000);
      arg1 = (n & 0x2) ? (arg1 | 0x40000000) : (arg1 & ~0x40000000);
      return 0;
    case opt_vv:
      argvv = 1;
      argwsys = 0;
      return 0;
    case opt_znohint:
      argznohint = 1;
      // The same bit that opt_noindexhint sets through the recorded table.
      argquery_tuning |= 2;
      return 0;
    // Naming a host, policy or schedule also turns on argUseXbsa, so -xbsa need not be given with
    // it.
    case opt_xbsahost: argXbsaHost = text; argUseXbsa = 1; return 0;
    case opt_xbsapolicy: argXbsaPolicy = text; argUseXbsa = 1; return 0;
    case opt_xbsaschedule: argXbsaSchedule = text; argUseXbsa = 1; return 0;
    case opt_t: argnpred = 1; return 0;

    // Refused, and informational only.
    case opt_preloadCLR:
    case opt_assemblies:
      msgn(1610, {row->name});
      return 1;
    case opt_ERO:
      msgn(11170);
      return 1;
    // This and the next two cases only issue a message; no setting changes and the parse goes on.
    case opt_oldDebugger: msgn(11352); return 0;
    case opt_usewidgetid: msgn(12681, {"-usewidgetid"}); return 0;
    case opt_zp: msgn(1408, {static_cast<int>(::getpid())}); return 0;
    default:
      // Tells the caller that the code is not handled here, as distinct from 0 for accepted and 1
      // for refused.
      return kNotMine;
  }
}

}  // namespace dak
