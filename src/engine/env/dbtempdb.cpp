// The private temporary database: its file's removal at close.
#include "engine/env/dbtempdb.h"

#include <unistd.h>

#include <string>

#include "engine/api/dsmcontext.h"
#include "engine/env/dbcontext.h"
#include "engine/env/dbenv.h"
#include "engine/storage/bkio.h"

namespace dak {

namespace {

std::string tempDir(const dbcontext* db) {
  std::string dir = db->tempdir && *db->tempdir ? db->tempdir : ".";
  if (dir.back() != '/') dir += '/';
  return dir;
}

}  // namespace

void misctmpc(dsmContext* ctx) {
  dbcontext* db = ctx ? ctx->pdbcontext : nullptr;
  if (!db) return;
  if (iotbl* io = dbStructureIo(ctx)) bkioClose(ctx, io, 0);
  if (db->pdbname && *db->pdbname) ::unlink((tempDir(db) + db->pdbname).c_str());
}

}  // namespace dak
