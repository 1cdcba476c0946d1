// Administration entries over a database's files (dsadb.h).
#include "engine/api/dsadb.h"

#include <string>

#include "engine/storage/bklkfile.h"

namespace dak {

int dsaGetDbStatus(dsmContext* ctx, const char* dbName) {
  if (!ctx || !dbName || !*dbName) return -1;
  std::string base = dbName;
  if (base.size() > 3 && base.compare(base.size() - 3, 3, ".db") == 0) base.resize(base.size() - 3);
  return bkioTestLkFile(ctx, base.c_str());
}

}  // namespace dak
