// STANDIN: the lock table is not built. Without one no user holds a record
// or table lock in it, so there is nothing to resynchronise, end or find:
// lkresync answers 0 and lkrend does nothing while the shared block records
// no lock table, and lkresync refuses (-1) once one is recorded, which only
// the lock table's own build will do. (lkcheck is in lkcheck_standin.cpp.)
#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/record/lk.h"

namespace dak {

namespace {

bool hasLockTable(dsmContext* ctx) {
  const dbcontext* db = ctx ? ctx->pdbcontext : nullptr;
  return db && db->pdbpub && db->pdbpub->qlkctl != 0;
}

}  // namespace

int lkresync(dsmContext* ctx) { return hasLockTable(ctx) ? -1 : 0; }

void lkrend(dsmContext*, int) {}

}  // namespace dak
