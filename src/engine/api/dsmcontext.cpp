// Storage-manager contexts and database contexts: creation, copy and
// deletion, and the defaults a new database context starts with. The tags
// are in dsmtags.cpp.
#include "engine/api/dsmcontext.h"

#include <cstring>

#include "engine/api/dsmint.h"
#include "engine/api/dsmpphr.h"
#include "engine/env/dbcontext.h"
#include "engine/env/latch.h"
#include "engine/env/shpool.h"
#include "runtime/sysinfo.h"

namespace dak {

dsmContext* p1dsmContext = nullptr;
dsmContext* p_dsmContext = nullptr;

namespace {

int32_t dsmContextLatch = 0;  // guards p1dsmContext and the links

class ListLatch {
 public:
  explicit ListLatch(dsmContext* ctx) : ctx_(ctx) { latPrivLatch(ctx_, &dsmContextLatch); }
  ~ListLatch() { latFreePrivLatch(ctx_, &dsmContextLatch); }
  ListLatch(const ListLatch&) = delete;
  ListLatch& operator=(const ListLatch&) = delete;

 private:
  dsmContext* ctx_;
};

// The shared block's parameter defaults.
void shmDefaults(dbshm& s) {
  s.totalUsers = 26;
  s.agetime = 60;
  s.locks = 8192;
  s.users = 21;
  s.maxClnts = 5;
  s.integ = 1;
  s.raw = 1;
  s.maxServs = 5;
  const int cpus = dbut_utGetCPUs();
  s.spin = cpus <= 1 ? 10000 : 6000 * cpus;
  s.mux = 1;
  s.minMTNap = 10;
  s.mtNapInc = 10;
  s.maxMTNap = 250;
  s.mtNapStep = 5;
  s.mxs = -1;
  s.tmEndDelay = -1;
  s.pwqdelay = 100;
  s.pwqmin = 1;
  s.pwsdelay = 1;
  s.pwwmax = 25;
  s.ipcBufSiz = 1024;
  s.recSiz = 2048;
  s.maxCurSiz = 8;
  s.recSpaceSearchDepth = 5;
  s.numBIBufs = 20;
  s.numAIBufs = 20;
  s.grpDelay = 1;
  s.privBufNum = 64;
  s.configUsr = -1;
  s.semsets = 1;
  s.bithold = 0;
  s.bistall = 0;
  s.pinshm = 0;
  s.txeSkipLimit = 10000;
  s.pollset = 0;
  s.nmsgwait = 2;
  s.prefetchDelay = 0;
  s.prefetchFactor = 0;
  s.prefetchNumRecs = 16;
  s.prefetchPriority = 0;
  s.quietState = 0;
  s.quietRequest = 0;
  s.quietCounter = 0;
  s.spare1 = -1;
}

void vacate(dsmContext* ctx, void* p) { stVacate(ctx, pdsmStoragePool, p); }

}  // namespace

// ---- database contexts -------------------------------------------------------

dsmStatus_t dbContextNew(dsmContext* ctx, dbcontext** out) {
  *out = nullptr;
  dbcontext* db = dsmRentRecord<dbcontext>(ctx, pdsmStoragePool);
  if (!db) return DSM_S_NO_STORAGE;
  for (int32_t& l : db->latches) tstclr(&l);
  tstclr(&db->status.latch);
  // Whatever was rented so far goes back when a later piece is missing.
  auto fail = [&]() {
    dbContextFree(ctx, db);
    return DSM_S_NO_STORAGE;
  };
  db->privPool = dsmRentRecord<dsmStoragePool>(ctx, pdsmStoragePool);
  if (!db->privPool) return fail();
  stmInitPool(ctx, db->privPool, 0, 0);
  auto* audit = dsmRentRecord<dbAuditState>(ctx, db->privPool);
  if (!audit) return fail();
  audit->eventTable = -1;
  db->pauditState = audit;
  db->subPool2 = dsmRentRecord<dsmStoragePool>(ctx, db->privPool);
  if (!db->subPool2) return fail();
  stmInitPool(ctx, db->subPool2, 0, 0);
  db->pshmsegctl = shmCreateSegmentTable(db->privPool, 0);
  if (!db->pshmsegctl) return fail();

  db->dbCode = 1;  // the native database
  db->pnetwork = "";
  db->phost = nullptr;
  db->pserver = nullptr;
  db->minNumServ = 1;
  db->numPrivBuf = -1;
  db->minusOne = -1;
  db->predict = 1;  // temporary files unlinked at close
  db->privDbpub = 1;

  db->pssl = dsmRentRecord<dbsslinfo>(ctx, pdsmStoragePool);
  if (!db->pssl) return fail();
  db->pdbpub = dsmRentRecord<dbshm>(ctx, pdsmStoragePool);
  if (!db->pdbpub) return fail();
  tstclr(&db->pdbpub->auditLatch);
  shmDefaults(*db->pdbpub);
  *out = db;
  return DSM_S_SUCCESS;
}

void dbContextFree(dsmContext* ctx, dbcontext* db) {
  if (!db) return;
  if (db->pssl) {
    // The settings hold passwords: wipe them before the piece is reused.
    // The record is this context's own (rented with it) whether or not the
    // shared block is.
    explicit_bzero(db->pssl, sizeof *db->pssl);
    vacate(ctx, db->pssl);
  }
  if (db->privPool) {
    if (db->subPool2) stFree(ctx, db->subPool2);
    stFree(ctx, db->privPool);
    vacate(ctx, db->privPool);
  }
  if (db->pdbpub && db->privDbpub) {
    dsmPassPhraseRecFree(ctx, db->pdbpub);
    if (p_dbshm == db->pdbpub) p_dbshm = nullptr;
    vacate(ctx, db->pdbpub);
  }
  if (db->putilctx && db->freeUtilCtx) db->freeUtilCtx(db->putilctx);
  if (p_dbcontext == db) p_dbcontext = nullptr;
  vacate(ctx, db);
}

dsmStatus_t dbContextInit(dsmContext* ctx) {
  if (!ctx) return DSM_S_INVALID_CONTEXT;
  if (ctx->pdbcontext) return DSM_S_SUCCESS;
  dbcontext* db = nullptr;
  const dsmStatus_t rc = dbContextNew(ctx, &db);
  if (rc != DSM_S_SUCCESS) return rc;
  ctx->pdbcontext = db;
  return DSM_S_SUCCESS;
}

dsmStatus_t dbContextDelete(dsmContext* ctx) {
  if (!ctx || !ctx->pdbcontext) return DSM_S_SUCCESS;
  dbcontext* db = ctx->pdbcontext;
  if (db->connections > 0) return DSM_S_CONNECTED;
  // Every context that shares it forgets it too.
  {
    ListLatch hold(ctx);
    for (dsmContext* c = p1dsmContext; c; c = c->next)
      if (c->pdbcontext == db) c->pdbcontext = nullptr;
  }
  ctx->pdbcontext = nullptr;
  dbContextFree(ctx, db);
  return DSM_S_SUCCESS;
}

// ---- storage-manager contexts ----------------------------------------------

dsmStatus_t dsmContextCreate(dsmContext** out) {
  if (!out || *out) return DSM_S_INVALID_CONTEXT;
  dsmContext* c = dsmRentRecord<dsmContext>(nullptr, pdsmStoragePool);
  if (!c) return DSM_S_NO_STORAGE;
  {
    ListLatch hold(c);
    dsmContext** tail = &p1dsmContext;
    while (*tail) tail = &(*tail)->next;
    *tail = c;
  }
  *out = c;
  return DSM_S_SUCCESS;
}

dsmStatus_t dsmContextCopy(dsmContext* source, dsmContext** out, int flags) {
  // Refused before the copy is made and listed: with no place for it, it
  // would stay listed and be written through a null pointer.
  if (!source || !out) return DSM_S_INVALID_CONTEXT;
  const int known = DSM_COPY_CALLBACKS | DSM_COPY_DBCONTEXT | DSM_COPY_USER;
  if ((flags & known) == 0 || ((flags & DSM_COPY_USER) && !(flags & DSM_COPY_DBCONTEXT)))
    return DSM_S_INVALID_COPY_FLAGS;
  dsmContext* c = nullptr;
  if (const dsmStatus_t rc = dsmContextCreate(&c); rc != DSM_S_SUCCESS) return rc;
  if (flags & DSM_COPY_CALLBACKS) {
    // The function entry stays the source's own.
    c->msgCallback = source->msgCallback;
    c->exitCallback = source->exitCallback;
    c->msgCallbackData = source->msgCallbackData;
    c->keySortCallback = source->keySortCallback;
    c->keySortData = source->keySortData;
  }
  if (flags & DSM_COPY_DBCONTEXT) c->pdbcontext = source->pdbcontext;
  if (flags & DSM_COPY_USER) {
    c->pusrctl = source->pusrctl;
    c->ownerId = source->ownerId;
  }
  *out = c;
  return DSM_S_SUCCESS;
}

void dsmContextsLeaveSlot(dsmContext* ender, const usrctl* slot) {
  if (!ender || !slot) return;
  ListLatch hold(ender);
  for (dsmContext* c = p1dsmContext; c; c = c->next) {
    if (c != ender && c->pusrctl == slot) {
      c->pusrctl = nullptr;
      c->ownerId = 0;
    }
  }
}

dsmStatus_t dsmContextDelete(dsmContext* ctx) {
  if (!ctx) return DSM_S_INVALID_CONTEXT;
  if (ctx->pusrctl) return DSM_S_CONNECTED;
  if (ctx->pdbcontext) {
    // Another context may still share the database context; it goes with
    // the last of them.
    bool shared = false;
    {
      ListLatch hold(ctx);
      for (dsmContext* c = p1dsmContext; c; c = c->next)
        if (c != ctx && c->pdbcontext == ctx->pdbcontext) shared = true;
    }
    if (!shared && ctx->pdbcontext->connections == 0) {
      if (const dsmStatus_t rc = dbContextDelete(ctx); rc != DSM_S_SUCCESS) return rc;
    }
  }
  {
    ListLatch hold(ctx);
    for (dsmContext** p = &p1dsmContext; *p; p = &(*p)->next) {
      if (*p == ctx) {
        *p = ctx->next;
        break;
      }
    }
  }
  auto* phrase = static_cast<dsmPassPhrase*>(ctx->ppassPhrase);
  dsmPassPhraseDelete(ctx, &phrase);
  ctx->ppassPhrase = nullptr;
  if (p_dsmContext == ctx) p_dsmContext = nullptr;
  ctx->~dsmContext();
  vacate(nullptr, ctx);
  return DSM_S_SUCCESS;
}

}  // namespace dak
