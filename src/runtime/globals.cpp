// The session record and the process context: their globals, `pvminit` and
// `init_sysglb`.
#include "runtime/globals.h"

#include <cstring>

#include "driver/absent/nolib.h"
#include "runtime/procglobals.h"
#include "runtime/alloc.h"
#include "runtime/timer.h"
#include "schema/schtrace.h"

namespace dak {

// pvminit returns its record without storing it here, while init_sysglb reads this pointer for the
// statistics switch, so a caller that wants that switch wired up assigns it first.
pvm_context* pg_pvm = nullptr;
globcntxt* pgc = nullptr;

// Globals of features this program does not carry; the context points at
// them with their initial values.
void* pumctl = nullptr;
int32_t wi_active_toolkit = 0;

namespace {

// The private copies of the copy mode, in one block.
struct GlobCopies {
  void* dbctl;
  void* umctl;
  int32_t toolkit;
  void* dbpub;
  int32_t schtrace;
  int32_t stats;
  int32_t plmemlow;
  volatile std::sig_atomic_t hup;
  stpool pool;
};

// Assigning a fresh filex also resets the `next` link, so the chain can only be joined after all
// three calls.
void setStream(filex& f, uint16_t flags, int32_t fd) {
  f = filex{};
  f.flags = flags;
  f.fd = fd;
}

}  // namespace

pvm_context* pvminit(pvm_context* record, int count, const PvmInitFn* inits) {
  if (!record) {
    record = static_cast<pvm_context*>(UT_MALLOC(sizeof(pvm_context)));
    if (!record) return nullptr;
    std::memset(record, 0, sizeof *record);
  }
  record->setting6000 = 6000;
  // Initialisers run before the assignments below, so they can change setting6000 but not the
  // counter, savepoint, template or option defaults.
  for (int i = 0; i < count && inits; ++i)
    if (inits[i]) inits[i](record);
  record->transCounter = 1;
  record->savepoint = -1;
  // Nine characters plus the terminator fill the ten-byte array exactly.
  std::memcpy(record->lbiTemplate, "lbiXXXXXX", 10);
  record->reusableObjects = 25;
  record->dirSize = 100;
  record->md5mode = 2;
  record->asyncInterval = 500;
  return record;
}

int init_sysglb(globcntxt** record, int create, int copies) {
  if (!record) return 1;
  // Taken before any allocation, because *record is non-null in both cases by the time the stream
  // chain is rebuilt.
  bool existed = *record != nullptr;
  if (create) {
    if (existed) return 0;
    auto* g = static_cast<globcntxt*>(UT_MALLOC(sizeof(globcntxt)));
    if (!g) return 1;
    std::memset(static_cast<void*>(g), 0, sizeof *g);
    *record = g;
    pgc = g;
  } else {
    if (!existed) return 1;
    pgc = *record;
  }
  globcntxt* g = *record;

  if (copies) {
    auto* c = static_cast<GlobCopies*>(UT_MALLOC(sizeof(GlobCopies)));
    // A failure here returns with *record and `pgc` already set and the slots not yet pointed
    // anywhere new.
    if (!c) return 1;
    std::memset(static_cast<void*>(c), 0, sizeof *c);
    // A snapshot: later changes to the session record's switch do not reach this copy.
    c->stats = pg_pvm ? pg_pvm->stats : 0;
    c->plmemlow = argplmemlow;
    stInitPool(&c->pool, 0);
    // The old block goes only once its replacement exists; the slots that pointed into it are all
    // redirected below.
    if (g->copies) UT_FREE(g->copies);
    g->copies = c;
    g->pp_dbctl = &c->dbctl;
    g->pumctl = &c->umctl;
    g->wi_active_toolkit = &c->toolkit;
    g->pp_dbpub = &c->dbpub;
    g->schtrace = &c->schtrace;
    g->stats = &c->stats;
    g->plmemlow = &c->plmemlow;
    g->do_hup = &c->hup;
    g->gstpool = &c->pool;
  } else {
    g->pp_dbctl = &p_dbctl;
    g->pumctl = &pumctl;
    g->wi_active_toolkit = &wi_active_toolkit;
    g->pp_dbpub = &p_dbpub;
    g->schtrace = &schtrace;
    // Null without a session record, unlike the copy mode, which then gives a valid pointer to 0.
    g->stats = pg_pvm ? &pg_pvm->stats : nullptr;
    g->plmemlow = &argplmemlow;
    g->do_hup = &do_hup;
    g->gstpool = pgstpool;
  }

  g->head16 = 0;
  g->headBytes[0] = 0;
  g->headBytes[1] = 1;
  g->headBytes[2] = 0;
  for (void*& p : g->headPtrs) p = nullptr;
  g->utsctlc = utsctlc;
  g->libislib = libislib;
  g->libref = libref;
  g->libfchk = libfchk;

  // Streams opened on an existing record stay chained behind standard
  // error; dropping them would lose their records.
  filex* opened = existed ? g->stderrx.next : nullptr;
  setStream(g->stdinx, FX_INUSE | FX_READ, 0);
  setStream(g->stdoutx, FX_INUSE | FX_WRITE, 1);
  setStream(g->stderrx, FX_INUSE | FX_WRITE, 2);
  g->stdinx.next = &g->stdoutx;
  g->stdoutx.next = &g->stderrx;
  g->stderrx.next = opened;
  g->streams = &g->stdinx;
  // `oserror` is not reset, so an existing record keeps its last stored error.
  std::memset(g->area, 0, sizeof g->area);
  g->tail16 = 0;
  return 0;
}

void stubit() {}

}  // namespace dak
