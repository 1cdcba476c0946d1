// The default database's control block of the client data layer
// (drddbctl, driver/dbctl.h).
#include "client/fdctl.h"
#include "codepage/cpreader.h"
#include "driver/dbctl.h"
#include "engine/env/usrctl.h"
#include "runtime/cpattrib.h"
#include "runtime/stpool.h"

namespace dak {

namespace {
constexpr uint16_t kDefaultDbMaxKey = 1991;
}  // namespace

dbctl* drddbctldll(globcntxt* gc) {
  // A block made again replaces the one before: only the layer's record
  // holds it, so left there it would never be freed.
  if (pfdctl->defaultDb) drfdbctldll(gc, pfdctl->defaultDb);
  dbctl* const current = curdbctl();
  dbpub* const currentPub = curdbpub();
  dbctl* b = dradbctldll(gc);
  // The block is no database of the command: off the list at once.
  for (dbctl** p = &dbctlList; *p; p = &(*p)->next) {
    if (*p == b) {
      *p = b->next;
      break;
    }
  }
  b->next = nullptr;
  p_dbctl = current;
  p_dbpub = currentPub;

  b->usrctl = new (ST_GET(b->pool, sizeof(usrctl))) usrctl{};
  b->collation = pGlobCollMaps;
  b->cpAttributes = pGlobCpAttrib;
  b->physicalName = " ";
  b->maxKeySize = kDefaultDbMaxKey;
  pfdctl->defaultDb = b;
  return b;
}

dbctl* drddbctl() { return drddbctldll(nullptr); }

}  // namespace dak
