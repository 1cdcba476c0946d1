// Process-wide startup settings: the globals whose names begin with "arg"
// (and their few older-named kin) that the option handler sets and the
// utilities, the engine hand-over and the runtime read. Each is listed once
// with its default; per-database settings live in the control blocks
// (driver/dbctl.h).
//
// The settings that the runtime library and the code-page layer read are
// declared in their own small headers (runtime/startopts.h, wrtargs.h,
// nocore.h, procglobals.h; codepage/cpsettings.h; engine/index/kysettings.h)
// and defined with these.
#pragma once

#include <cstdint>

#include "codepage/cpsettings.h"
#include "engine/index/kysettings.h"
#include "runtime/nocore.h"
#include "runtime/procglobals.h"
#include "runtime/startopts.h"
#include "runtime/wrtargs.h"

namespace dak {

// Integer settings: name, default.
#define DAK_INT_ARGS(X)                                                      \
  /* database and engine parameters */                                      \
  X(argsdbuf, 1012) X(argsdmsg, 0) X(clsdmsg, 0) X(argmaxcl, 0) X(argmf, 0) \
  X(argMaxAreas, 32000) X(argxshm, 0) X(argsemsets, 3) X(argshmsegsize, 0)  \
  X(arglkwtmo, 1800) X(arglkwtweb, 10) X(argbisize, 0) X(argbithold, 0)     \
  X(argbistall, 0) X(argbiblocksize, 0) X(argaiblocksize, 0)                \
  X(dbblocksize, 4096) X(argAIArcDirCreate, 0) X(argAIArcInterval, -1)      \
  X(argTXESkipLimit, 0) X(tracebits, 0) X(argcrashseed, 0)                  \
  X(argcrashwrites, 0) X(argcrashback, 0) X(argzdbo, 0) X(argMpte, 0)       \
  X(argschlockwq, 0) X(argbtbuf, 255) X(argfreeTF, 1)                       \
  X(argTmpDbBlkSize, 4096) X(argmaxusers, 0) X(argdefusrtype, 4)            \
  X(argfirstuser, 0) X(argznfs, 0) X(argcrashprob, 0) X(argcrashon, 0)      \
  /* utility and index-rebuild settings */                                  \
  X(batshutn, 0) X(batshuty, 0) X(mergebksz, 0)              \
  X(argnumMergeBufs, 8) X(mergePoolFraction, 50) X(argixsortgroup, 48)      \
  X(argdatascanthreads, 0) X(argmergethreads, 0) X(argthreadnum, -1)        \
  X(argthread, -1) X(argdirblock, 1) X(argixfactor, 100) X(argrecs, 100)    \
  X(argixbuf, 0) X(cmprBufsize, 0) X(cmprLevel, 0)    \
  X(cmprMinSize, -1) X(ixverbose, 0) X(argincremental, 0)   \
  X(argestimate, 0) X(argexact, 0) X(arglist, 0) X(argrelative, 0)          \
  X(argscan, 0) X(argrecdelete, 1) X(argnorecover, 0) X(argnoinactiveidx, 0) \
  X(argnoreorder, 0) X(argnumdbs, 5) X(argvolsize, 0) X(argoverlap, 0)      \
  X(argcom, 0) X(argred, 0) X(argzdelay, 0) X(argrusage, 0)                 \
  X(argsealcheck, 0) X(clusterAction, 0) X(argshutdownTimeout, 0)           \
  X(argAutostart, 0) X(argAutostartKind, 0) X(modrestr, 0) X(modtype, 0)    \
  X(restrlevel, 0) X(argkeeptargetlfe, 0) X(argrand, 1) X(argstsh, 2)       \
  X(arglbuf, 204800) X(argmmax, 0)                                          \
  /* code pages, number and date formats */                                 \
  X(argisnoconv, 0) X(argyrofs, 1950) \
  X(argyr4def, 0) X(sqlmode, 10)                              \
  /* network, server and security */                                        \
  X(argserver, 0) X(argrmi, 0) X(arggw, 0) X(argminport, 0) X(argmaxport, 0) \
  X(argKVBPort, 0) X(argKVBPID, 0) X(argarmax, 100) X(argblocking, 34)      \
  X(argnetbufs, 0) X(argipver, 0) X(argAdminMsgTimeout, 0) X(argojmode, 0)  \
  X(argopaque, 0) X(arglbimod, 0) X(argttmarshal, 0) X(argchkwidth, 0)      \
  X(argoldrccds, 0) X(argsslverify, 0) X(argSessionTimeout, 0)              \
  X(argNoSessionCache, 0) X(argSQLQuotedRowidStd, 0) X(tervalinEnabled, 0)  \
  X(tervalinConsumer, 0) X(servtype, 0) X(NoNameServer, 0)                  \
  /* logging */                                                             \
  X(arglogginglevel, 2) X(arglogappend, 1) X(arglogthreshold, 0)            \
  X(argnumlogfiles, 3)                                         \
  /* recorded settings of the client runtime */                             \
  X(argshmon, 0) X(argrow25, 0) X(argdetab, 0) X(argmaxpr, 0) X(argmaxprb, 0) \
  X(argMs, 0) X(argrejlg, 0) X(argexmem, 0) X(zrttrace, 0)                  \
  X(zdebugdbim, 0) X(zospace, 0) X(arglkdft, 4) X(twophase, 1) X(argcrd, 0) \
  X(sybtimeout, 0) X(sybmaxprocs, 0) X(argvv, 0) X(argv6q, 0) \
  X(zoradate, 0) X(argzs, 0) X(argzpf, 0) X(compat_gw, 0)                   \
  X(argmaxinp, 15000) X(argmaxtok, 3000) X(argzpb, 0) X(argztest, 0)        \
  X(argvw, 0) X(argv6colon, 0) X(argzcache, 0) X(argznohint, 0)             \
  X(argquery_tuning, 0) X(argznotrim, 0) X(argvf, 0) X(argvp, 0)            \
  X(CheckDBE, 0) X(argznozls, 0) X(argbrl, 0) X(argdictexps, 0)             \
  X(argfldisable, 0) X(sqllogging, 0) X(nosqlbyserver, 0)                   \
  X(argznosavept, 0) X(argwtbport, 0) X(argwtaminport, 0)                   \
  X(argwtamaxport, 0) X(argwtainstance, 0) X(zcompsrvrbuf, 0) X(argznw, 0)  \
  X(argweblog, 0) X(arg_populate, 0) X(argindex, 0) X(argtscope, 0)         \
  X(argnofixdate, 0) X(argsvub, 0) X(argubpid, 0) X(argnameserver, 1)       \
  X(argz92, 0) X(argtablebase, 0) X(argtablesize, 0) X(argindexbase, 0)     \
  X(argindexsize, 0) X(argRereadNoLock, 0) X(argznnic, 0) X(argttwrdrul, 0) \
  X(argproxyport, 0) X(argfixcurtable, 0) X(argnozgrouping, 0)              \
  X(argzwclog, 0) X(argnochkttnames, 0) X(argPendConnTimeout, 0)            \
  X(argfilterOCXEvents, 0) X(argossilentfix, 0) X(argUseXbsa, 0)            \
  X(argnoautoreslist, 0) X(argXMLcharesc, 0) X(argXMLattresc, 0) X(argmc, 0) \
  X(argDebugReadyPort, 0) X(argREPLTargetCreation, 0)                       \
  X(argREPLTransition, 0) X(argide, 0) X(argdataset100, 0)     \
  X(argnewinstance, 0) X(argNoSavepoint, 0) X(argnormtshutdown, 0)          \
  X(argnoudfinwhere, 0) X(argliteralquestion, 0) X(argrowidNoSchemaMatch, 0) \
  X(argclred, 0) X(argshowppuerr, 0) X(argnoxrefvals, 0) X(argnoint64, 0)   \
  X(argscrvalmode, 0) X(arglkrela, 0) X(argalign, 0) X(argdbgmsg, 0)        \
  X(argzmicroetime, 0) X(argeditorassignfix, 0) X(argdsminport, 0)          \
  X(argdsmaxport, 0) X(argzubvermin, 0) X(argtogboxfix, 0) X(argrereadfields, 0) \
  X(argufillin, 0) X(argulayout, 0) X(argasyncqueuesize, 0) X(argzqil, 0)   \
  X(argzqilv, 0) X(arg1, 0) X(sqlhli, 0) X(pvmswitches, 0) X(pvmflags, 0)   \
  X(pvmAsyncInterval, 0) X(pvmReusableObjects, 0) X(pvmSuppressAll, 0)   \
  DAK_CP_INT_ARGS(X) DAK_RT_INT_ARGS(X) DAK_KY_INT_ARGS(X)

// Text settings: name, default (null: not given).
#define DAK_TEXT_ARGS(X)                                                     \
  X(pargAIArcDir, nullptr) X(pcertStorePath, nullptr) X(pkeyStorePath, nullptr) \
  X(pargKeyStorePassword, nullptr) X(pargKeyAlias, nullptr)                 \
  X(pargKeyAliasPassword, nullptr) X(pargSSLAlgorithms, nullptr)            \
  X(argdir, nullptr) X(argPdir, nullptr) X(argdumplist, nullptr)            \
  X(arglang, nullptr)                                                       \
  X(cArgComma, ",") X(cArgPeriod, ".") X(argpdate, "mdy") \
  X(fttrans, nullptr) X(argproxyhost, nullptr) X(argproxyuserid, nullptr)   \
  X(argproxypassword, nullptr) X(argServerType, nullptr) X(argbaseADE, nullptr) \
  X(argagenthost, nullptr) X(tervalinGroup, nullptr) X(arglogentrytypes, nullptr) \
  X(arglogfile, nullptr) X(argsout, nullptr) X(argsout_ds, nullptr)         \
  X(argpububname, nullptr) X(plpidnm, nullptr) X(argsproc, nullptr)         \
  X(pargtp, nullptr) X(argsessparm, nullptr) X(argsessicfparm, nullptr)     \
  X(argwtbname, nullptr) X(argwtbhostname, nullptr) X(argpubpropfile, nullptr) \
  X(pSSfile, nullptr) X(argXbsaHost, nullptr) X(argXbsaPolicy, nullptr)     \
  X(argXbsaSchedule, nullptr) X(pSBHelp, nullptr) X(argpreferidx, nullptr)  \
  X(argspler, nullptr) X(pvmProfile, nullptr) X(pvmAppName, nullptr)       \
  X(pvmWarnList, nullptr) X(argkwforget, nullptr) X(argcwl, nullptr)    \
  DAK_CP_TEXT_ARGS(X)

#define DAK_DECLARE_INT_ARG(name, value) extern int32_t name;
// A text setting is a pointer and owns nothing: storing a value replaces the pointer, and
// drresetargs puts the default pointer back without freeing the old text. Whoever stores a text
// must keep it alive as long as the setting is read. Null tells that an option was not given, but
// cArgComma, cArgPeriod and argpdate start with real texts, so a null test says nothing about
// those. The characters are const through these names, yet applyOption may overwrite the copy
// behind a password setting once none of its slots points into it.
#define DAK_DECLARE_TEXT_ARG(name, value) extern const char* name;
// Defaults are read as if the user had given them, so they must pass the checks at the end of the
// parse: drcargs refuses to start when argsdbuf (1012) is outside 168 to 32000 or argpdate ("mdy")
// is not three characters with m, d and y. Some defaults also mean "not given": argAIArcInterval
// starts at -1, a value its option cannot store, because 0 is a valid choice. argdefusrtype must
// be 4 for applyOption to record per-database options in the block's parameter string.
DAK_INT_ARGS(DAK_DECLARE_INT_ARG)
DAK_TEXT_ARGS(DAK_DECLARE_TEXT_ARG)
#undef DAK_DECLARE_INT_ARG
#undef DAK_DECLARE_TEXT_ARG

// Bits of `arg1` that the option handler sets.
inline constexpr int32_t ARG1_COMBOFIXED = 0x800;

// Restores every setting of this header (and of the headers it includes)
// to its default: the start of a process, and tests.
void drresetargs();

}  // namespace dak
