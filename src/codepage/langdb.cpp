// The default language tables of a control block: the process code page and
// collation stand for the database's when a tool works on a database
// before (or without) reading its own tables.
#include "codepage/langdb.h"

#include "codepage/cpreader.h"
#include "driver/dbctl.h"

namespace dak {

int utLangDefaultDb(dbctl* b) {
  if (!b) return -1;
  const char* cp = clientSwitchName ? clientSwitchName : "iso8859-1";
  const char* coll = xcCollationName ? xcCollationName : "basic";
  b->convToInternal = nullptr;
  b->convFromInternal = nullptr;
  b->langCodePage = drpoolcopy(b, cp);
  b->langCollation = drpoolcopy(b, coll);
  collMaps* rec = nullptr;
  if (ccGetCollStructPtr(cp, coll, &rec) != 0) return -1;
  const cpAttrib* attr = nullptr;
  if (ccGetAttribStructPtr(cp, &attr) != 0) return -1;
  b->collation = rec;
  b->cpAttributes = attr;
  return 0;
}

}  // namespace dak
