// Administration entries over a database's files (dsadb.h).
#include "engine/api/dsadb.h"

#include <string>

#include "engine/storage/bklkfile.h"
#include "runtime/namecheck.h"

namespace dak {

int dsaGetDbStatus(dsmContext* ctx, const char* dbName) {
  if (!ctx || !dbName || !*dbName) return -1;
  const std::string base = utDbBaseName(dbName);
  return bkioTestLkFile(ctx, base.c_str());
}

}  // namespace dak
