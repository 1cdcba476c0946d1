// One-field getters and setters of an engine context (E) and its shared
// block (S), through which the driver and the utilities reach the engine.
// Every setter ignores a null context; a setter of S also ignores a context
// without a shared block. Values are cut to the field's width.
#pragma once

#include <cstdint>

#include "engine/env/dbcontext.h"
#include "engine/env/usrctl.h"
#include "engine/storage/mstrblk_format.h"

namespace dak {

void dbUpdateEntctlNextDB(dbcontext* e, dbcontext* v);
void dbUpdateEntctlShMemSegCtl(dbcontext* e, void* v);
void dbUpdateEntctlDBname(dbcontext* e, const char* v);
void dbUpdateEntctlPserver(dbcontext* e, const char* v);
void dbUpdateEntctlPhost(dbcontext* e, const char* v);
void dbUpdateEntctlUsrDBname(dbcontext* e, const char* v);
void dbUpdatePfFile(dbcontext* e, const char* v);
void dbUpdateEntctlNumPrivBuf(dbcontext* e, int32_t v);
void dbUpdateEntctlMinNumServ(dbcontext* e, int32_t v);
void dbUpdateEntctlArgzallowduz(dbcontext* e, int32_t v);
void dbUpdateEntctlargSQLStack(dbcontext* e, int32_t v);
void dbUpdateEntctlargSQLStmtCache(dbcontext* e, int32_t v);
void dbUpdateEntctlargSQLCursors(dbcontext* e, int32_t v);
void dbUpdateEntctlargSQLTempStoreBuff(dbcontext* e, int32_t v);
void dbUpdateEntctlargSQLTempStoreDisk(dbcontext* e, int32_t v);
void dbUpdateEntctlargSQLTempStorePageSize(dbcontext* e, int32_t v);
void dbUpdateEntctlUsrType(dbcontext* e, int32_t v);  // low 16 bits
void dbUpdateEntctlSingleUsr(dbcontext* e, int32_t v);
void dbUpdateEntctlDBCode(dbcontext* e, int32_t v);
void dbUpdateEntctlPrivDBPUB(dbcontext* e, int32_t v);
void dbUpdateEntctlShMemFlag(dbcontext* e, int32_t v);
void dbUpdateReadOnly(dbcontext* e, int32_t v);
void dbUpdateEntctlForce(dbcontext* e, int32_t v);
void dbUpdateEntctlConfirmForce(dbcontext* e, int32_t v);
// Copy the two-phase nickname (at most 12 bytes) into the context: 0, or
// -1 for a longer name or no context, the context unchanged.
int dbUpdateEntctl2PCnickname(dbcontext* e, char* v);
int dbSetNicknm(dbcontext* e, char* v);
char* dbGetNicknm(dbcontext* e);
// Do nothing (kept for their callers).
void dbUpdateEntctlColMap(dbcontext* e, void* v);
void dbUpdateEntctlCpAttrb(dbcontext* e, void* v);
void dbUpdateEntpubBufNum(dbcontext* e, int32_t v);
void dbUpdateEntpubBuf2Num(dbcontext* e, int32_t v);
void dbUpdateEntpubPrivBufNum(dbcontext* e, int32_t v);
void dbUpdateEntpubAgetime(dbcontext* e, int32_t v);
void dbUpdateEntpubLocks(dbcontext* e, int32_t v);
void dbUpdateEntpubCursors(dbcontext* e, int32_t v);
void dbUpdateEntpubUsers(dbcontext* e, int32_t v);
void dbUpdateEntpubMnUsers(dbcontext* e, int32_t v);
void dbUpdateEntpubMaxClnts(dbcontext* e, int32_t v);
void dbUpdateEntpubMaxServs(dbcontext* e, int32_t v);
void dbUpdateEntpubRaw(dbcontext* e, int32_t v);
void dbUpdateEntpubTMendDelay(dbcontext* e, int32_t v);
void dbUpdateEntpubRecSiz(dbcontext* e, int32_t v);
void dbUpdateEntpubIPCBufSiz(dbcontext* e, int32_t v);
void dbUpdateEntpubMaxClient(dbcontext* e, int32_t v);
void dbUpdateEntpubMaxCurSiz(dbcontext* e, int32_t v);
void dbUpdateEntpubNoLRU(dbcontext* e, int32_t v);
void dbUpdateEntpubNumBIBufs(dbcontext* e, int32_t v);
void dbUpdateEntpubMinMTNap(dbcontext* e, int32_t v);
void dbUpdateEntpubMTNapInc(dbcontext* e, int32_t v);
void dbUpdateEntpubMaxMTNap(dbcontext* e, int32_t v);
void dbUpdateEntpubMTNapStep(dbcontext* e, int32_t v);
void dbUpdateEntpubArgixlru(dbcontext* e, int32_t v);
void dbUpdateEntpubRecSpaceSearchDepth(dbcontext* e, int32_t v);
void dbUpdateEntpubHshPrim(dbcontext* e, int32_t v);
void dbUpdateEntpubSpin(dbcontext* e, int32_t v);
void dbUpdateEntpubPwscan(dbcontext* e, int32_t v);
void dbUpdateEntpubPwsdelay(dbcontext* e, int32_t v);
void dbUpdateEntpubPwwmax(dbcontext* e, int32_t v);
void dbUpdateEntpubPwqdelay(dbcontext* e, int32_t v);
void dbUpdateEntpubPwqmin(dbcontext* e, int32_t v);
void dbUpdateEntpubNumAIBufs(dbcontext* e, int32_t v);
void dbUpdateEntpubLckTblHsh(dbcontext* e, int32_t v);
void dbUpdateEntpubConfigUsr(dbcontext* e, int32_t v);
void dbUpdateEntpubAistall(dbcontext* e, int32_t v);
void dbUpdateEntpubMux(dbcontext* e, int32_t v);
void dbUpdateEntpubBwdelay(dbcontext* e, int32_t v);
void dbUpdateEntpubGrpDelay(dbcontext* e, int32_t v);
void dbUpdateEntpubShutDwn(dbcontext* e, int32_t v);
void dbUpdateEntpubDirectio(dbcontext* e, int32_t v);
void dbUpdateEntpubPinshm(dbcontext* e, int32_t v);
void dbUpdateEntpubMaxxids(dbcontext* e, int32_t v);
void dbUpdateEntpubpollset(dbcontext* e, int32_t v);
void dbUpdateEntpubNmsgwait(dbcontext* e, int32_t v);
void dbUpdateEntpubprefetchDelay(dbcontext* e, int32_t v);
void dbUpdateEntpubprefetchFactor(dbcontext* e, int32_t v);
void dbUpdateEntpubprefetchNumRecs(dbcontext* e, int32_t v);
void dbUpdateEntpubprefetchPriority(dbcontext* e, int32_t v);
void dbUpdateEntpubLRUskips(dbcontext* e, int32_t v);
void dbUpdateEntpubLRU2skips(dbcontext* e, int32_t v);
void dbUpdateEntpubDbCheck(dbcontext* e, int32_t v);
void dbUpdateEntpubMemCheck(dbcontext* e, int32_t v);
void dbUpdateEntpubargpica(dbcontext* e, int32_t v);
void dbUpdateEntpubargpids(dbcontext* e, int32_t v);
void dbUpdateEntpubargERO(dbcontext* e, int32_t v);
void dbUpdateEntpubargCrash(dbcontext* e, int32_t v);
void dbUpdateEntpubnoRmtShutdown(dbcontext* e, int32_t v);
// 0 also clears the before-image hold and stall.
void dbUpdateEntpubInteg(dbcontext* e, int32_t v);
void dbUpdateEntpubOm(dbcontext* e, int32_t size, int32_t hash);
// Names: stored when given (null leaves the field).
void dbUpdateEntpubDbname(dbcontext* e, const char* v);
void dbUpdateEntpubBiname(dbcontext* e, const char* v);
void dbUpdateEntpubAiname(dbcontext* e, const char* v);
// Only when E builds its own environment (user type bit 1 or its flag).
void dbUpdateEntpubDBName(dbcontext* e, const char* v);
void dbUpdateEntpubTableChckName(dbcontext* e, const char* v);
void dbUpdateEntpubIndexCheckName(dbcontext* e, const char* v);
void dbUpdateEntpubAreaCheckName(dbcontext* e, const char* v);
// Copies the name without its terminator, cut to the field (19 bytes).
void dbUpdateEntpubBrokCSNam(dbcontext* e, const char* v);
void dbUpdateEntpubPluginList(dbcontext* e, const char* v);
// Clears E's network-security block; S's flag = enabled; when enabled the
// block takes the values, texts cut to their fields (254 or 79 characters).
void dbUpdateEntpubSSLInfo(dbcontext* e, int enabled, const char* certStorePath,
                           const char* keyAlias, const char* keyAliasPassword,
                           const char* algorithms, const char* keyStorePassword,
                           const char* keyStorePath, int32_t sessionTimeout,
                           int32_t noSessionCache);
// 2 (abnormal) without a context, for a -1 context, without S, and (getter)
// when the shared memory is gone.
int dbGetShutDownFlag(dbcontext* e);
int dbSetShutDownFlag(dbcontext* e, int v);
// The master block's fields. dbGetDbState answers -1 for a null or -1
// context or without a master block; the other getters answer 0 there, and
// dbUpdateMb_state then changes nothing.
int dbGetDbState(dbcontext* e);
int dbGetMb_state(dbcontext* e);
void dbUpdateMb_state(dbcontext* e, int v);  // low 16 bits
int dbGetMb_wdcrc(dbcontext* e);   // word-rule checksum (16 bits)
int dbGetMb_wrd(dbcontext* e);     // word-rule number (byte)
int dbGetBi_state(dbcontext* e);   // before-image state (byte)
int dbGetDbLang(dbcontext* e);     // database language (byte)
int32_t dbGetDbRecid(dbcontext* e);  // the database's own row id
// The users logged in to the database of `e` (16 bits); 0 without a context.
int dbGetUsercnt(dbcontext* e);
dbshm* dbGetEntpub(dbcontext* e);
int32_t dbGetLastday(dbcontext* e);
void dbSetLastday(dbcontext* e, int32_t v);
void dbSetDbshm(dbcontext* e);
void dbUpdateExtReadOnly(dbcontext* e, int32_t v);
int dbGetExtReadOnly(dbcontext* e);
void dbUpdateCurUsrfl(dbcontext* e, int32_t v);
int dbGetCurUsrfl(dbcontext* e);
void dbUpdateCurLang(dbcontext* e, int32_t v);
int dbGetCurLang(dbcontext* e);
int32_t dbGetBrokerPid(dbcontext* e);
int32_t dbGetargnusr(dbcontext* e);
// E's first user-control slot, and that slot's user name (null when there
// is no context or no slot).
usrctl* dbGetp1usrctl(dbcontext* e);
const char* dbGetQusrnam(dbcontext* e);

}  // namespace dak
