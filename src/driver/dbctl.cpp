// Database control blocks: the list of blocks, their defaults, and the
// hand-over of a block to the engine (engine context, shared block,
// storage-manager context with callbacks and numbered context tags).
#include "driver/dbctl.h"

#include <cstring>
#include <new>

#include <strings.h>

#include "client/fdctl.h"
#include "codepage/keysort.h"
#include "driver/absent/absent_sync.h"
#include "driver/options/argglobals.h"
#include "driver/dbentset.h"
#include "driver/drexit.h"
#include "driver/logwriter.h"
#include "runtime/msg/msg.h"
#include "driver/msgcb.h"
#include "driver/signals.h"
#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/env/shmseg.h"
#include "runtime/sysinfo.h"

namespace dak {

// The current block and its parameter record. dradbctldll points both at the block it adds,
// dr1dbctldll at the head of the list, and drfdbctldll clears either one when what it points at is
// freed.
void* p_dbctl = nullptr;
void* p_dbpub = nullptr;
// Head of a singly linked list in order of arrival. A block taken off with drndbctl is not found
// by the walks that start here until drrdbctl puts it back.
dbctl* dbctlList = nullptr;

namespace {

// Context tags of the hand-over.
enum : dsmTagId_t {
  TAG_ENTRY_FLAG = 2,
  TAG_SEMSETS = 48,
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

// The cast only lets functions of different signatures share one setter. Whoever calls such a
// pointer must first cast it back to the function's real type.
template <class F>
dsmVoidFunction asVoidFunction(F* fn) {
  return reinterpret_cast<dsmVoidFunction>(fn);
}

}  // namespace

// The copy lives as long as its pool: one from a block's pool goes when drfdbctldll frees the
// block, while a null block or one without a pool falls back to pgstpool. Null text gives null,
// and "abc" takes 4 bytes with its terminator.
char* drpoolcopy(dbctl* b, const char* text) {
  if (!text) return nullptr;
  size_t n = std::strlen(text);
  stpool* pool = b && b->pool ? b->pool : pgstpool;
  char* c = static_cast<char*>(ST_GET(pool, static_cast<uint32_t>(n + 1)));
  std::memcpy(c, text, n + 1);
  return c;
}

// One processor or fewer gives the flat 10000; from two on it grows by 6000 each, so 2 give 12000
// and 8 give 48000.
int32_t drdefspin(int processors) { return processors < 2 ? 10000 : 6000 * processors; }

// Sets defaults in place and leaves the pool, the nickname and the engine and storage-manager
// contexts as they are. It clears the next link and replaces the record pointer without freeing
// the old one, so call it before the block is linked and has a record of its own to lose.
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
  // These point at literals, so they must not be written through or freed; a new value replaces
  // the pointer.
  b->password = "";
  b->userId = "";
  b->useridText = "";
  b->domainText = "";
  b->passwordText = "";
  // Marks the parameter record as the block's own: drfdbctldll deletes the record only while this
  // is set. Clear it when the block is made to share another's record.
  b->privateDbpub = 1;
  b->picaValue = 65536;
  b->pidsValue = 10;
  std::memset(b->pluginList, 0, sizeof b->pluginList);
  if (p) {
    *p = dbpub{};
    // Must follow the reset of the whole record, which would wipe it.
    p->spin = drdefspin(dbut_utGetCPUs());
  }
  // Only these three fields go back to their fresh values; operand texts, tableCode and the rest
  // keep what an earlier command left there.
  if (b->utilityContext) {
    b->utilityContext->commandCode = -1;
    b->utilityContext->number = -1;
    b->utilityContext->cipher = 255;
  }
}

void drdbctl_init(dbctl* b, dbpub* p) { drdbctl_initdll(nullptr, b, p); }

// Builds a complete block, appends it to the list and makes it current. The pool must be set up
// before the nickname is taken from it, and the utility context must exist before the defaults are
// applied.
dbctl* dradbctldll(globcntxt* gc) {
  auto* b = new dbctl{};
  b->pdbpub = new dbpub{};
  b->pool = new stpool{};
  stInitPool(b->pool, ST_ZERO);
  // Room for seven characters and the terminator. It is pool memory, so it goes with the pool and
  // is not freed by itself.
  b->nickname = static_cast<char*>(ST_GET(b->pool, 8));
  b->utilityContext = std::make_unique<dbutlctx>();
  drdbctl_initdll(gc, b, b->pdbpub);
  // Walking the address of the link rather than the block makes the empty list no special case:
  // the new block is then written straight into dbctlList.
  dbctl** tail = &dbctlList;
  while (*tail) tail = &(*tail)->next;
  *tail = b;
  p_dbctl = b;
  p_dbpub = b->pdbpub;
  return b;
}

dbctl* dradbctl() { return dradbctldll(nullptr); }

// Frees the block with its pool, utility context and, if private, parameter record. The engine and
// storage-manager contexts are not released here; dbFreeEntctl finds them by walking the list, so
// it has to run while the block is still listed.
void drfdbctldll(globcntxt*, dbctl* b) {
  if (!b || !b->pool) return;
  // A freed block leaves the list too, so the list never holds a dangling
  // pointer.
  for (dbctl** p = &dbctlList; *p; p = &(*p)->next) {
    if (*p == b) {
      *p = b->next;
      // The walk must stop here: after unlinking the last block *p is null, and the loop step
      // would go through it.
      break;
    }
  }
  // pfdctl must exist by now, as it is read without a check.
  if (pfdctl->defaultDb == b) pfdctl->defaultDb = nullptr;
  b->utilityContext.reset();
  // Takes the nickname and every drpoolcopy text of this block with it. The pool object itself
  // came from new and needs its own delete.
  st_free(b->pool, __FILE__, __LINE__);
  delete b->pool;
  b->pool = nullptr;
  if (b->privateDbpub && b->pdbpub) {
    if (p_dbpub == b->pdbpub) p_dbpub = nullptr;
    delete b->pdbpub;
  }
  // No other block becomes current in its place; dr1dbctl picks the head of the list if one is
  // wanted.
  if (p_dbctl == b) p_dbctl = nullptr;
  delete b;
}

void drfdbctl(dbctl* b) { drfdbctldll(nullptr, b); }

// Detaches the head and hands it to the caller, or returns null for an empty list. The current
// pointers do not move. With drrdbctldll this rotates the list: from A, B, C, taking A and putting
// it back gives B, C, A.
dbctl* drndbctldll(globcntxt*) {
  dbctl* b = dbctlList;
  if (b) {
    dbctlList = b->next;
    b->next = nullptr;
  }
  return b;
}

dbctl* drndbctl() { return drndbctldll(nullptr); }

// Appends a detached block. It must not still be on the list: clearing its link would drop the
// blocks behind it, and the last block would be linked to itself, so that later walks never end.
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
  // Needed beyond the loop, because drfdbctl clears these only when they match the freed block;
  // the current block may have been off the list, or its record may be shared.
  p_dbctl = nullptr;
  p_dbpub = nullptr;
}

// ---- engine context ----------------------------------------------------------

void drentctl_init(globcntxt*, dbcontext* e, dbshm* s) {
  if (!e) return;
  // The engine made the context with its own defaults; these fields are
  // the process's settings that no block carries.
  e->usrType = argdefusrtype;
  // The user type and this flag are only starting values: dbUpdateEntctl later passes on the
  // block's own.
  e->singleUsr = static_cast<uint8_t>(argfirstuser);
  e->znfs = static_cast<uint8_t>(argznfs);
  // The option is a negative switch, so it is inverted: argnpred set gives 0.
  e->predict = argnpred ? 0 : 1;
  e->mpte = argMpte;
  e->heapsiz = argheapsiz;
  e->tempdir = tempdir;
  if (!s) return;
  s->btbuf = argbtbuf;
  s->freeTF = argfreeTF;
  s->tmpDbBlkSize = argTmpDbBlkSize;
}

namespace {
// Pairs with the new in dbGetEntctl and dbUpdateEntUtilContext; the engine context carries a
// pointer to it, so the context can be released without knowing its type.
void freeUtilityContext(dbutlctx* u) { delete u; }
}  // namespace

// Makes an engine context with its own utility context and makes it current. The segment size is
// checked before anything is allocated, so that refusal has nothing to undo. Null means failure,
// with a message only for the segment size.
dbcontext* dbGetEntctl() {
  if (!shmSegmentSizeValid(argshmsegsize)) {
    msgd("%BInvalid shared memory segment size %l specified.", {argshmsegsize});
    return nullptr;
  }
  dbcontext* e = nullptr;
  if (dbContextNew(nullptr, &e) != DSM_S_SUCCESS) return nullptr;
  e->putilctx = new dbutlctx;
  e->freeUtilCtx = &freeUtilityContext;
  drentctl_init(nullptr, e, e->pdbpub);
  p_dbcontext = e;
  p_dbshm = e->pdbpub;
  return e;
}

void dbFreeEntctl(dbcontext* e) {
  if (!e) return;
  // Every storage-manager context on `e` goes with it: first the blocks'
  // (the first block's second-database link included), then the current one.
  auto drop = [e](dsmContext* c) {
    // Skips null and any storage-manager context that belongs to another engine context.
    if (!c || c->pdbcontext != e) return;
    // Both links are cut before the delete, so it cannot reach the engine context through c; that
    // one is freed once, further down.
    c->pdbcontext = nullptr;
    c->pusrctl = nullptr;
    dsmContextDelete(c);
  };
  for (dbctl* b = dbctlList; b; b = b->next) {
    if (b->engineContext == e) {
      // When the block's context is also the current one, the current pointer is cleared first;
      // otherwise the drop after the loop would delete it a second time.
      if (b->storageContext == p_dsmContext) p_dsmContext = nullptr;
      drop(b->storageContext);
      b->engineContext = nullptr;
      b->storageContext = nullptr;
    }
  }
  drop(p_dsmContext);
  // Contexts still listed are not deleted, they only forget the engine context, which must happen
  // before it is freed.
  for (dsmContext* c = p1dsmContext; c; c = c->next)
    if (c->pdbcontext == e) c->pdbcontext = nullptr;
  dbContextFree(nullptr, e);
  dblgFollow(curdbctl());
}

// Copies the whole context. Texts are duplicated, but argVector and the security pointers are
// shared, and later changes to the block's context reach the engine only through another call.
void dbUpdateEntUtilContext(dbcontext* e, const dbutlctx* u) {
  if (!e || !u) return;
  if (!e->putilctx) {
    e->putilctx = new dbutlctx;
    e->freeUtilCtx = &freeUtilityContext;
  }
  *e->putilctx = *u;
}

void dbUpdateUtilContextArga(dbcontext* e, const char* path) {
  if (!e || !path || !e->putilctx) return;
  e->putilctx->aiFilePath.set(path);
  // Points into the text owned by putilctx, so it must be refreshed whenever that text is set
  // again or the context is replaced.
  e->aiFilePath = e->putilctx->aiFilePath.get();
}

namespace {

// The start-up parameters of a block that the engine's shared block takes
// as they are: one row per field, written once the defaults are computed.
#define SHM_PARAM(f) \
  { #f, [](dbshm& s, const dbpub& p) { s.f = p.f; } }
// One field to copy. SHM_PARAM(spin) yields the name "spin" and a function doing s.spin = p.spin,
// so a new row needs a field of the same name in both records.
struct ShmParam {
  const char* name;
  void (*copy)(dbshm& s, const dbpub& p);
};
const ShmParam kShmParams[] = {
    SHM_PARAM(bufNum),          SHM_PARAM(buf2Num),         SHM_PARAM(noLRU),
    SHM_PARAM(lruSkips),        SHM_PARAM(lru2Skips),       SHM_PARAM(nmsgwait),
    SHM_PARAM(prefetchDelay),   SHM_PARAM(prefetchFactor),  SHM_PARAM(prefetchNumRecs),
    SHM_PARAM(prefetchPriority), SHM_PARAM(pollset),        SHM_PARAM(privBufNum),
    SHM_PARAM(agetime),         SHM_PARAM(locks),           SHM_PARAM(cursors),
    SHM_PARAM(users),           SHM_PARAM(mnUsers),         SHM_PARAM(maxClnts),
    SHM_PARAM(maxServs),        SHM_PARAM(totalUsers),      SHM_PARAM(omSize),
    SHM_PARAM(omHash),          SHM_PARAM(maxxids),         SHM_PARAM(raw),
    SHM_PARAM(recSiz),          SHM_PARAM(ipcBufSiz),       SHM_PARAM(maxClient),
    SHM_PARAM(maxCurSiz),       SHM_PARAM(numBIBufs),       SHM_PARAM(recSpaceSearchDepth),
    SHM_PARAM(minMTNap),        SHM_PARAM(mtNapInc),        SHM_PARAM(maxMTNap),
    SHM_PARAM(mtNapStep),       SHM_PARAM(hshPrim),         SHM_PARAM(tmEndDelay),
    SHM_PARAM(numAIBufs),       SHM_PARAM(lckTblHsh),       SHM_PARAM(configUsr),
    SHM_PARAM(mux),             SHM_PARAM(grpDelay),        SHM_PARAM(shutDwn),
    SHM_PARAM(bwdelay),         SHM_PARAM(directio),        SHM_PARAM(aistall),
    SHM_PARAM(argixlru),        SHM_PARAM(pwscan),          SHM_PARAM(pwsdelay),
    SHM_PARAM(pwwmax),          SHM_PARAM(pwqdelay),        SHM_PARAM(pwqmin),
    SHM_PARAM(spin),            SHM_PARAM(extReadOnly),     SHM_PARAM(pinshm),
    SHM_PARAM(tableCheckName),  SHM_PARAM(indexCheckName),  SHM_PARAM(areaCheckName),
    SHM_PARAM(dbCheck),         SHM_PARAM(memCheck),        SHM_PARAM(ecSize),
    SHM_PARAM(ecHash),
};
#undef SHM_PARAM

}  // namespace

// Needs a block whose engine context has its shared block, else -1. Otherwise the result is that
// of the final tag alone. Besides dbUpdateEntctl, the open calls for this once the defaults are
// complete.
int dbUpdateEntpub(dbctl* b, dbpub* p) {
  if (!b || !p || !b->engineContext || !b->engineContext->pdbpub) return -1;
  dbcontext* e = b->engineContext;
  for (const ShmParam& f : kShmParams) f.copy(*e->pdbpub, *p);
  // -Mf, completed to its default by drcdbargs, is the transaction-end
  // delay that commits read (-1 until completed: not given).
  if (p->delayedCommit >= 0) dbUpdateEntpubTMendDelay(e, p->delayedCommit);
  dbUpdateEntpubInteg(e, p->integ);  // no crash protection: no hold, no stall
  dbUpdateEntpubBrokCSNam(e, p->brokCSNam);
  // Both name fields of the shared block take the physical name; the engine context gets dbName
  // instead, in dbUpdateEntctl.
  dbUpdateEntpubDBName(e, b->physicalName);
  dbUpdateEntpubDbname(e, b->physicalName);
  dbUpdateEntpubAiname(e, b->aiFilePath);
  return dsmContextSetLong(b->storageContext, TAG_PUBBYTE, p->tagByte);
}

// Hands the block to the engine, reusing an engine context it already has but creating a new
// storage-manager context on each call. Returns -1 when there is no block or a context cannot be
// made, else the first refusal, else 0. After a refusal the contexts stay on the block for
// dbFreeEntctl.
int dbUpdateEntctl(dbctl* b, int, int) {
  if (!b) return -1;
  if (!b->engineContext) {
    b->engineContext = dbGetEntctl();
    if (!b->engineContext) return -1;
  }
  dbcontext* e = b->engineContext;

  dsmContext* c = nullptr;
  if (dsmContextCreate(&c) != DSM_S_SUCCESS) return -1;
  // A setting the engine refuses is the command's failure, not a default
  // it runs with unsaid: the first refusal is the answer. Every setting is
  // still tried, so that the block is whole for the exit road.
  int refused = 0;
  // Results 0, 5, 7 leave 5 in refused.
  auto take = [&refused](int rc) {
    if (rc != DSM_S_SUCCESS && refused == 0) refused = rc;
  };
  p_dsmContext = c;
  // dbFreeEntctl recognises the contexts it must delete by this link.
  c->pdbcontext = e;
  b->storageContext = c;
  dblgFollow(b);

  dsmSetSignalReset(&drSigReset);
  take(dsmContextSetVoidFunction(c, DSM_TAGCONTEXT_EXIT_CALLBACK, asVoidFunction(&drexit)));
  take(dsmContextSetVoidFunction(c, DSM_TAGCONTEXT_MSGCALLBACK, asVoidFunction(&msgCB)));
  take(dsmContextSetVoidPointer(c, DSM_TAGCONTEXT_MSGCALLBACK_DATA, c));
  take(dsmContextSetVoidFunction(c, DSM_TAGCONTEXT_SYNC_HOOK, asVoidFunction(&enssarsy)));
  take(dsmContextSetVoidFunction(c, DSM_TAGCONTEXT_KEYSORT_CALLBACK,
                                 asVoidFunction(&keySortCallback)));

  dbpub* p = b->pdbpub;
  if (p) {
    // The copy brings no terminator, so the zero fill ends the name; a name of 25 characters keeps
    // its first 19. This has to precede dbUpdateEntpub, which passes the field on.
    std::memset(p->brokCSNam, 0, sizeof p->brokCSNam);
    if (clientSwitchName)
      std::memcpy(p->brokCSNam, clientSwitchName, strnlen(clientSwitchName, 19));
  }
  dbUpdateEntpubargCrash(e, argcrashwrites);

  dbUpdateEntctlNextDB(e, nullptr);
  dbUpdateEntctlDBname(e, b->dbName);
  dbUpdateEntctlPserver(e, b->serverName);
  dbUpdateEntctlPhost(e, b->hostName);
  // The length is measured below, and strlen must not be given null.
  const char* nt = b->networkType ? b->networkType : "";
  take(dsmContextSetString(c, DSM_TAGCONTEXT_NETWORK_TYPE, static_cast<int>(std::strlen(nt)),
                           nt));
  dbUpdateEntctlUsrDBname(e, b->userDbName);
  dbUpdateEntctlNumPrivBuf(e, b->privateBuffers);
  dbUpdateEntctlMinNumServ(e, b->minServers);
  dbUpdateEntctlSingleUsr(e, b->singleUser);
  dbUpdateEntctlUsrType(e, b->userType);
  dbUpdateEntctlDBCode(e, b->dbCode);
  dbUpdateEntctlPrivDBPUB(e, b->privateDbpub);
  dbUpdateEntctlShMemFlag(e, b->sharedMemoryFlag);
  take(dbUpdateEntctl2PCnickname(e, b->nickname));
  dbUpdateReadOnly(e, b->readOnly);
  dbUpdateEntctlArgzallowduz(e, b->zallowduz);
  dbUpdateEntctlForce(e, b->force);
  dbUpdateEntctlConfirmForce(e, b->confirmForce);

  // The settings that travel as tags, now that the user type and the
  // single-user flag they depend on are in place.
  take(dsmContextSetLong(c, TAG_ENTRY_FLAG, 1));
  take(dsmContextSetLong(c, TAG_PREDICT, argnpred ? 0 : 1));
  take(dsmContextSetLong(c, TAG_SEMSETS, argsemsets));
  take(dsmContextSetLong(c, TAG_BITHOLD, argbithold));
  take(dsmContextSetLong(c, TAG_BISTALL, argbistall));
  take(dsmContextSetLong(c, TAG_SCHLOCKWQ, argschlockwq));
  take(dsmContextSetLong(c, TAG_MINPORT, argminport));
  take(dsmContextSetLong(c, TAG_MAXPORT, argmaxport));
  take(dsmContextSetLong(c, TAG_MAXPRB, argmaxprb));
  take(dsmContextSetLong(c, TAG_TABLEBASE, argtablebase));
  take(dsmContextSetLong(c, TAG_TABLESIZE, argtablesize));
  take(dsmContextSetLong(c, TAG_INDEXBASE, argindexbase));
  take(dsmContextSetLong(c, TAG_INDEXSIZE, argindexsize));
  take(dsmContextSetLong(c, TAG_MAXAREAS, argMaxAreas));
  take(dsmContextSetLong(c, TAG_SHMSEGSIZE, argshmsegsize));
  take(dsmContextSetLong(c, TAG_LKRELA, arglkrela));
  // Sent only when set, so that zero leaves the engine's own value alone.
  if (argxshm != 0) take(dsmContextSetLong(c, TAG_XSHM, argxshm));

  // The block's parameters reach the shared block once their defaults are
  // computed: here when that already happened (the tool forms), else when
  // the open completes them (dbusOpenDb).
  if (p && p->completed) take(dbUpdateEntpub(b, p));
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

  // Only the on/off flag belongs to the block; the key, certificate and session settings are
  // process-wide and the same for every block.
  dbUpdateEntpubSSLInfo(e, b->sslEnabled, pcertStorePath, pargKeyAlias, pargKeyAliasPassword,
                        pargSSLAlgorithms, pargKeyStorePassword, pkeyStorePath,
                        argSessionTimeout, argNoSessionCache);

  take(dsmContextSetLong(c, TAG_AIARCDIRCREATE, argAIArcDirCreate));
  take(dsmContextSetLong(c, TAG_AIARCINTERVAL, argAIArcInterval));
  if (pargAIArcDir)
    take(dsmContextSetString(c, DSM_TAGCONTEXT_AIARCDIR,
                             static_cast<int>(std::strlen(pargAIArcDir)), pargAIArcDir));

  // The order matters: this copy overwrites the engine side's aiFilePath text along with
  // everything else, and the next call puts the block's path back and renews the pointer to it.
  dbUpdateEntUtilContext(e, b->utilityContext.get());
  dbUpdateUtilContextArga(e, b->aiFilePath);
  dbUpdateEntpubnoRmtShutdown(e, 0);

  take(dsmContextSetLong(c, TAG_TXESKIPLIMIT, argTXESkipLimit));
  // 0 is sent as 4, 1 as 6 and any other value as 0.
  take(dsmContextSetLong(c, TAG_IPVER, argipver == 0 ? 4 : argipver == 1 ? 6 : 0));
  take(dsmContextSetLong(c, TAG_PASSPHRASE, b->passPhrase));
  return refused;
}

// Returns 1 for one of the four words in any letter case, so "FULL" passes but "ful" does not.
// Anything else, null included, is reported and gives 0.
int drevtvalidatelevel(const char* text) {
  if (text) {
    for (const char* level : {"full", "normal", "brief", "none"})
      if (strcasecmp(text, level) == 0) return 1;
  }
  msgn(5539, {text});
  return 0;
}

}  // namespace dak
