// Database control blocks: the list of blocks, their defaults, and the
// hand-over of a block to the engine (engine context, shared block,
// storage-manager context with callbacks and numbered context tags).
#include "driver/dbctl.h"

#include <cstring>
#include <new>

#include <strings.h>

#include "codepage/keysort.h"
#include "driver/absent_sync.h"
#include "driver/argglobals.h"
#include "driver/dbentset.h"
#include "driver/drexit.h"
#include "engine/env/shmseg.h"
#include "runtime/msg/msg.h"
#include "driver/msgcb.h"
#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "runtime/sysinfo.h"

namespace dak {

void* p_dbctl = nullptr;
void* p_dbpub = nullptr;
dbctl* dbctlList = nullptr;

namespace {

// Context tags of the hand-over.
enum : dsmTagId_t {
  TAG_ENTRY_FLAG = 2,
  TAG_MINPORT = 15,
  TAG_MAXPORT = 16,
  TAG_MAXPRB = 18,
  TAG_XSHM = 37,
  TAG_TABLEBASE = 53,
  TAG_TABLESIZE = 54,
  TAG_INDEXBASE = 55,
  TAG_INDEXSIZE = 56,
  TAG_PREDICT = 59,
  TAG_BITHOLD = 60,
  TAG_BISTALL = 61,
  TAG_AIARCINTERVAL = 108,
  TAG_AIARCDIRCREATE = 109,
  TAG_MAXAREAS = 112,
  TAG_SHMSEGSIZE = 114,
  TAG_TXESKIPLIMIT = 116,
  TAG_LKRELA = 118,
  TAG_IPVER = 120,
  TAG_ECSIZE = 129,
  TAG_ECHASH = 130,
  TAG_PUBBYTE = 131,
  TAG_PASSPHRASE = 132,
  TAG_SCHLOCKWQ = 134,
};

template <class F>
dsmVoidFunction asVoidFunction(F* fn) {
  return reinterpret_cast<dsmVoidFunction>(fn);
}

}  // namespace

char* drpoolcopy(dbctl* b, const char* text) {
  if (!text) return nullptr;
  size_t n = std::strlen(text);
  stpool* pool = b && b->pool ? b->pool : pgstpool;
  char* c = static_cast<char*>(ST_GET(pool, static_cast<uint32_t>(n + 1)));
  std::memcpy(c, text, n + 1);
  return c;
}

int32_t drdefspin(int processors) { return processors < 2 ? 10000 : 6000 * processors; }

void drdbctl_initdll(globcntxt*, dbctl* b, dbpub* p) {
  if (!b) return;
  b->next = nullptr;
  b->pdbpub = p;
  b->privateBuffers = -1;
  b->minServers = 1;
  b->networkType = "";
  b->hostName = nullptr;
  b->serverName = nullptr;
  b->word1 = -1;
  b->word2 = 0;
  b->fcValue = 128;
  b->userType = static_cast<uint16_t>(argdefusrtype);
  b->singleUser = static_cast<uint8_t>(argfirstuser);
  b->password = "";
  b->userId = "";
  b->useridText = "";
  b->domainText = "";
  b->passwordText = "";
  b->privateDbpub = 1;
  b->picaValue = 65536;
  b->pidsValue = 10;
  std::memset(b->pluginList, 0, sizeof b->pluginList);
  if (p) {
    *p = dbpub{};
    p->spin = drdefspin(dbut_utGetCPUs());
  }
  if (b->utilityContext) {
    b->utilityContext->commandCode = -1;
    b->utilityContext->number = -1;
    b->utilityContext->cipher = 255;
  }
}

void drdbctl_init(dbctl* b, dbpub* p) { drdbctl_initdll(nullptr, b, p); }

dbctl* dradbctldll(globcntxt* gc) {
  auto* b = new dbctl{};
  b->pdbpub = new dbpub{};
  b->pool = new stpool{};
  stInitPool(b->pool, ST_ZERO);
  b->nickname = static_cast<char*>(ST_GET(b->pool, 8));
  b->utilityContext = std::make_unique<dbutlctx>();
  drdbctl_initdll(gc, b, b->pdbpub);
  dbctl** tail = &dbctlList;
  while (*tail) tail = &(*tail)->next;
  *tail = b;
  p_dbctl = b;
  p_dbpub = b->pdbpub;
  return b;
}

dbctl* dradbctl() { return dradbctldll(nullptr); }

void drfdbctldll(globcntxt*, dbctl* b) {
  if (!b || !b->pool) return;
  // A freed block leaves the list too, so the list never holds a dangling
  // pointer.
  for (dbctl** p = &dbctlList; *p; p = &(*p)->next) {
    if (*p == b) {
      *p = b->next;
      break;
    }
  }
  b->utilityContext.reset();
  st_free(b->pool, __FILE__, __LINE__);
  delete b->pool;
  b->pool = nullptr;
  if (b->privateDbpub && b->pdbpub) {
    if (p_dbpub == b->pdbpub) p_dbpub = nullptr;
    delete b->pdbpub;
  }
  if (p_dbctl == b) p_dbctl = nullptr;
  delete b;
}

void drfdbctl(dbctl* b) { drfdbctldll(nullptr, b); }

dbctl* drndbctldll(globcntxt*) {
  dbctl* b = dbctlList;
  if (b) {
    dbctlList = b->next;
    b->next = nullptr;
  }
  return b;
}

dbctl* drndbctl() { return drndbctldll(nullptr); }

void drrdbctldll(globcntxt*, dbctl* b) {
  if (!b) return;
  b->next = nullptr;
  dbctl** tail = &dbctlList;
  while (*tail) tail = &(*tail)->next;
  *tail = b;
}

void drrdbctl(dbctl* b) { drrdbctldll(nullptr, b); }

void dr1dbctldll(globcntxt*) {
  p_dbctl = dbctlList;
  p_dbpub = dbctlList ? dbctlList->pdbpub : nullptr;
}

void dr1dbctl() { dr1dbctldll(nullptr); }

void drfreeall() {
  while (dbctlList) drfdbctl(dbctlList);
  p_dbctl = nullptr;
  p_dbpub = nullptr;
}

// ---- engine context ----------------------------------------------------------

void drentctl_init(globcntxt*, dbcontext* e, dbshm* s) {
  if (!e) return;
  e->pnextdb = nullptr;
  e->numPrivBuf = -1;
  e->minNumServ = 1;
  e->phost = nullptr;
  e->pserver = nullptr;
  e->minusOne = -1;
  e->usrType = static_cast<int16_t>(argdefusrtype);
  e->singleUsr = static_cast<uint8_t>(argfirstuser);
  e->znfs = static_cast<uint8_t>(argznfs);
  e->predict = argnpred ? 0 : 1;
  e->mpte = argMpte;
  e->heapsiz = argheapsiz;
  e->tempdir = tempdir;
  e->privDbpub = 1;
  if (!s) return;
  s->raw = 1;
  s->agetime = 60;
  s->locks = 8192;
  s->users = 20;
  s->integ = 1;
  s->maxServs = 5;
  s->spin = drdefspin(dbut_utGetCPUs());
  s->mux = 1;
  s->minMTNap = 10;
  s->mtNapInc = 10;
  s->maxMTNap = 250;
  s->mtNapStep = 5;
  s->tmEndDelay = -1;
  s->ipcBufSiz = 1024;
  s->recSiz = 1012;
  s->maxCurSiz = 8;
  s->numBIBufs = 20;
  s->numAIBufs = 20;
  s->grpDelay = 1;
  s->privBufNum = 64;
  s->configUsr = -1;
  s->spare1 = -1;
  s->spare2 = -1;
  s->nmsgwait = 2;
  s->prefetchNumRecs = 16;
  s->semsets = argsemsets;
  s->bithold = argbithold;
  s->bistall = argbistall;
  s->schlockwq = argschlockwq;
  s->btbuf = argbtbuf;
  s->freeTF = argfreeTF;
  s->tmpDbBlkSize = argTmpDbBlkSize;
}

dbcontext* dbGetEntctl() {
  void* segTable = shmCreateSegmentTable(nullptr, argshmsegsize);
  if (!segTable) {
    msgd("%BInvalid shared memory segment size %l specified.", {argshmsegsize});
    return nullptr;
  }
  auto* e = new dbcontext{};
  e->pdbpub = new dbshm{};
  e->pssl = new dbsslinfo{};
  e->putilctx = std::make_unique<dbutlctx>();
  e->pshmsegctl = segTable;
  drentctl_init(nullptr, e, e->pdbpub);
  p_dbcontext = e;
  p_dbshm = e->pdbpub;
  return e;
}

void dbFreeEntctl(dbcontext* e) {
  if (!e) return;
  if (e->privDbpub && p_dbshm == e->pdbpub) p_dbshm = nullptr;
  if (p_dsmContext) dsmContextDelete(p_dsmContext);
  if (p_dbcontext == e) p_dbcontext = nullptr;
  // The block that recorded this context forgets it.
  for (dbctl* b = dbctlList; b; b = b->next) {
    if (b->engineContext == e) {
      b->engineContext = nullptr;
      b->storageContext = nullptr;
    }
  }
  if (e->privDbpub) delete e->pdbpub;
  delete e->pssl;
  shmFreeSegmentTable(e->pshmsegctl);
  delete e;
}

void dbUpdateEntUtilContext(dbcontext* e, const dbutlctx* u) {
  if (!e || !u) return;
  if (!e->putilctx) e->putilctx = std::make_unique<dbutlctx>();
  *e->putilctx = *u;
}

void dbUpdateUtilContextArga(dbcontext* e, const char* path) {
  if (!e || !path || !e->putilctx) return;
  e->putilctx->aiFilePath.set(path);
  e->aiFilePath = e->putilctx->aiFilePath.get();
}

void dbUpdateEntpub(dbctl* b, dbpub* p) {
  if (!b || !p || !b->engineContext) return;
  dbcontext* e = b->engineContext;
  dbUpdateEntpubDBName(e, b->physicalName);
  dbUpdateEntpubBufNum(e, p->bufNum);
  dbUpdateEntpubBuf2Num(e, p->buf2Num);
  dbUpdateEntpubNoLRU(e, p->noLRU);
  dbUpdateEntpubLRUskips(e, p->lruSkips);
  dbUpdateEntpubLRU2skips(e, p->lru2Skips);
  dbUpdateEntpubNmsgwait(e, p->nmsgwait);
  dbUpdateEntpubprefetchDelay(e, p->prefetchDelay);
  dbUpdateEntpubprefetchFactor(e, p->prefetchFactor);
  dbUpdateEntpubprefetchNumRecs(e, p->prefetchNumRecs);
  dbUpdateEntpubprefetchPriority(e, p->prefetchPriority);
  dbUpdateEntpubpollset(e, p->pollset);
  dbUpdateEntpubPrivBufNum(e, p->privBufNum);
  dbUpdateEntpubAgetime(e, p->agetime);
  dbUpdateEntpubLocks(e, p->locks);
  dbUpdateEntpubCursors(e, p->cursors);
  dbUpdateEntpubUsers(e, p->users);
  dbUpdateEntpubMnUsers(e, p->mnUsers);
  dbUpdateEntpubMaxClnts(e, p->maxClnts);
  dbUpdateEntpubMaxServs(e, p->maxServs);
  dbUpdateEntpubOm(e, p->omSize, p->omHash);
  dbUpdateEntpubMaxxids(e, p->maxxids);
  dbUpdateEntpubRaw(e, p->raw);
  dbUpdateEntpubInteg(e, p->integ);
  dbUpdateEntpubRecSiz(e, p->recSiz);
  dbUpdateEntpubIPCBufSiz(e, p->ipcBufSiz);
  dbUpdateEntpubMaxClient(e, p->maxClient);
  dbUpdateEntpubMaxCurSiz(e, p->maxCurSiz);
  dbUpdateEntpubNumBIBufs(e, p->numBIBufs);
  dbUpdateEntpubRecSpaceSearchDepth(e, p->recSpaceSearchDepth);
  dbUpdateEntpubMinMTNap(e, p->minMTNap);
  dbUpdateEntpubMTNapInc(e, p->mtNapInc);
  dbUpdateEntpubMaxMTNap(e, p->maxMTNap);
  dbUpdateEntpubMTNapStep(e, p->mtNapStep);
  dbUpdateEntpubHshPrim(e, p->hshPrim);
  dbUpdateEntpubTMendDelay(e, p->tmEndDelay);
  dbUpdateEntpubNumAIBufs(e, p->numAIBufs);
  dbUpdateEntpubLckTblHsh(e, p->lckTblHsh);
  dbUpdateEntpubConfigUsr(e, p->configUsr);
  dbUpdateEntpubBrokCSNam(e, p->brokCSNam);
  dbUpdateEntpubMux(e, p->mux);
  dbUpdateEntpubGrpDelay(e, p->grpDelay);
  dbUpdateEntpubDbname(e, b->physicalName);
  dbUpdateEntpubAiname(e, b->aiFilePath);
  dbUpdateEntpubShutDwn(e, p->shutDwn);
  dbUpdateEntpubBwdelay(e, p->bwdelay);
  dbUpdateEntpubDirectio(e, p->directio);
  dbUpdateEntpubAistall(e, p->aistall);
  dbUpdateEntpubArgixlru(e, p->argixlru);
  dbUpdateEntpubPwscan(e, p->pwscan);
  dbUpdateEntpubPwsdelay(e, p->pwsdelay);
  dbUpdateEntpubPwwmax(e, p->pwwmax);
  dbUpdateEntpubPwqdelay(e, p->pwqdelay);
  dbUpdateEntpubPwqmin(e, p->pwqmin);
  dbUpdateEntpubSpin(e, p->spin);
  dbUpdateExtReadOnly(e, p->extReadOnly);
  dbUpdateEntpubPinshm(e, p->pinshm);
  dbUpdateEntpubTableChckName(e, p->tableCheckName);
  dbUpdateEntpubIndexCheckName(e, p->indexCheckName);
  dbUpdateEntpubAreaCheckName(e, p->areaCheckName);
  dbUpdateEntpubDbCheck(e, p->dbCheck);
  dbUpdateEntpubMemCheck(e, p->memCheck);

  dsmContext* c = b->storageContext;
  dsmContextSetLong(c, TAG_PUBBYTE, p->tagByte);
  dsmContextSetLong(c, TAG_ECSIZE, p->ecSize);
  dsmContextSetLong(c, TAG_ECHASH, p->ecHash);
  dsmContextSetLong(c, TAG_MINPORT, argminport);
  dsmContextSetLong(c, TAG_MAXPORT, argmaxport);
  dsmContextSetLong(c, TAG_MAXPRB, argmaxprb);
  dsmContextSetLong(c, TAG_TABLEBASE, argtablebase);
  dsmContextSetLong(c, TAG_TABLESIZE, argtablesize);
  dsmContextSetLong(c, TAG_INDEXBASE, argindexbase);
  dsmContextSetLong(c, TAG_INDEXSIZE, argindexsize);
  dsmContextSetLong(c, TAG_MAXAREAS, argMaxAreas);
  dsmContextSetLong(c, TAG_SHMSEGSIZE, argshmsegsize);
  dsmContextSetLong(c, TAG_LKRELA, arglkrela);
  if (argxshm != 0) dsmContextSetLong(c, TAG_XSHM, argxshm);
}

int dbUpdateEntctl(dbctl* b, int, int) {
  if (!b) return -1;
  if (!b->engineContext) {
    b->engineContext = dbGetEntctl();
    if (!b->engineContext) return -1;
  }
  dbcontext* e = b->engineContext;

  dsmContext* c = nullptr;
  if (dsmContextCreate(&c) != DSM_S_SUCCESS) return -1;
  p_dsmContext = c;
  c->pdbcontext = e;
  b->storageContext = c;

  dsmContextSetVoidFunction(c, DSM_TAGCONTEXT_EXIT_CALLBACK, asVoidFunction(&drexit));
  dsmContextSetVoidFunction(c, DSM_TAGCONTEXT_MSGCALLBACK, asVoidFunction(&msgCB));
  dsmContextSetVoidPointer(c, DSM_TAGCONTEXT_MSGCALLBACK_DATA, c);
  dsmContextSetVoidFunction(c, DSM_TAGCONTEXT_SYNC_HOOK, asVoidFunction(&enssarsy));
  dsmContextSetVoidFunction(c, DSM_TAGCONTEXT_KEYSORT_CALLBACK,
                            asVoidFunction(&keySortCallback));
  dsmContextSetLong(c, TAG_ENTRY_FLAG, 1);
  if (!argnpred) dsmContextSetLong(c, TAG_PREDICT, 1);
  dsmContextSetLong(c, TAG_BITHOLD, argbithold);
  dsmContextSetLong(c, TAG_BISTALL, argbistall);
  dsmContextSetLong(c, TAG_SCHLOCKWQ, argschlockwq);

  dbpub* p = b->pdbpub;
  if (p) {
    std::memset(p->brokCSNam, 0, sizeof p->brokCSNam);
    if (clientSwitchName)
      std::memcpy(p->brokCSNam, clientSwitchName, strnlen(clientSwitchName, 19));
  }
  dbUpdateEntpubargCrash(e, argcrashwrites);

  dbUpdateEntctlNextDB(e, nullptr);
  dbUpdateEntctlDBname(e, b->dbName);
  dbUpdateEntctlPserver(e, b->serverName);
  dbUpdateEntctlPhost(e, b->hostName);
  const char* nt = b->networkType ? b->networkType : "";
  dsmContextSetString(c, DSM_TAGCONTEXT_NETWORK_TYPE, static_cast<int>(std::strlen(nt)), nt);
  dbUpdateEntctlUsrDBname(e, b->userDbName);
  dbUpdateEntctlNumPrivBuf(e, b->privateBuffers);
  dbUpdateEntctlMinNumServ(e, b->minServers);
  dbUpdateEntctlSingleUsr(e, b->singleUser);
  dbUpdateEntctlUsrType(e, b->userType);
  dbUpdateEntctlDBCode(e, b->dbCode);
  dbUpdateEntctlPrivDBPUB(e, b->privateDbpub);
  dbUpdateEntctlShMemFlag(e, b->sharedMemoryFlag);
  dbUpdateEntctl2PCnickname(e, b->nickname);
  dbUpdateReadOnly(e, b->readOnly);
  dbUpdateEntctlArgzallowduz(e, b->zallowduz);
  dbUpdateEntctlForce(e, b->force);
  dbUpdateEntctlConfirmForce(e, b->confirmForce);

  if (p) dbUpdateEntpub(b, p);
  dbUpdatePfFile(e, b->parameterFile);

  dbUpdateEntpubPluginList(e, b->pluginList);
  dbUpdateEntpubargpica(e, b->picaValue);
  dbUpdateEntpubargpids(e, b->pidsValue);
  dbUpdateEntpubargERO(e, b->extReadOnly);
  dbUpdateEntctlargSQLStack(e, b->sqlStack);
  dbUpdateEntctlargSQLStmtCache(e, b->sqlStatementCache);
  dbUpdateEntctlargSQLCursors(e, b->sqlCursors);
  dbUpdateEntctlargSQLTempStoreBuff(e, b->sqlTempStoreBuffers);
  dbUpdateEntctlargSQLTempStoreDisk(e, b->sqlTempStoreDisk);
  dbUpdateEntctlargSQLTempStorePageSize(e, b->sqlTempStorePageSize);

  dbUpdateEntpubSSLInfo(e, b->sslEnabled, pcertStorePath, pargKeyAlias, pargKeyAliasPassword,
                        pargSSLAlgorithms, pargKeyStorePassword, pkeyStorePath,
                        argSessionTimeout, argNoSessionCache);

  dsmContextSetLong(c, TAG_AIARCDIRCREATE, argAIArcDirCreate);
  dsmContextSetLong(c, TAG_AIARCINTERVAL, argAIArcInterval);
  if (pargAIArcDir)
    dsmContextSetString(c, DSM_TAGCONTEXT_AIARCDIR,
                        static_cast<int>(std::strlen(pargAIArcDir)), pargAIArcDir);

  dbUpdateEntUtilContext(e, b->utilityContext.get());
  dbUpdateUtilContextArga(e, b->aiFilePath);
  dbUpdateEntpubnoRmtShutdown(e, 0);

  dsmContextSetLong(c, TAG_TXESKIPLIMIT, argTXESkipLimit);
  dsmContextSetLong(c, TAG_IPVER, argipver == 0 ? 4 : argipver == 1 ? 6 : 0);
  dsmContextSetLong(c, TAG_PASSPHRASE, b->passPhrase);
  return 0;
}

int drevtvalidatelevel(const char* text) {
  if (text) {
    for (const char* level : {"full", "normal", "brief", "none"})
      if (strcasecmp(text, level) == 0) return 1;
  }
  msgn(5539, {text});
  return 0;
}

}  // namespace dak
