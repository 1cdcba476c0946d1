// The file modules' view of the process records: the context's hang-up
// slot and last-error field, the session record's current directory and
// the installation paths of the driver.
#include "runtime/fileio_ctx.h"

#include "runtime/msg/instpaths.h"
#include "runtime/procglobals.h"
#include "runtime/globals.h"

namespace dak {

namespace {
// STANDIN: the write-failed flag belongs in the process context, which has
// no field for it yet; it is process-wide here (one context per process).
bool writeFailed = false;
// The last error while no context exists yet (before init_sysglb).
int earlyOsError = 0;
}  // namespace

globcntxt* utCtx() { return pgc; }

bool utCtxHup(globcntxt* gc) {
  if (gc && gc->do_hup) return *gc->do_hup != 0;
  return do_hup != 0;
}

void utCtxSetHup(globcntxt* gc) {
  if (gc && gc->do_hup)
    *gc->do_hup = 1;
  else
    do_hup = 1;
}

bool utCtxWriteFailed(globcntxt*) { return writeFailed; }
void utCtxSetWriteFailed(globcntxt*, bool on) { writeFailed = on; }

int utCtxOsError() { return pgc ? pgc->oserror : earlyOsError; }

void utCtxSetOsError(int err) {
  if (pgc)
    pgc->oserror = err;
  else
    earlyOsError = err;
}

const char* utCtxCwd(globcntxt*) {
  return pg_pvm && pg_pvm->cwd ? pg_pvm->cwd : "";
}

const char* utCtxSearchList(globcntxt*, int kind) {
  const InstPaths* ip = instPaths();
  switch (kind) {
    case 1: return ip->duzSet ? ip->duz.c_str() : nullptr;
    case 2: return ip->ppathSet ? ip->ppath.c_str() : nullptr;
    case 3: return ip->dbdirSet ? ip->dbdir.c_str() : nullptr;
    default: return nullptr;
  }
}

}  // namespace dak
