// The structure tool's create rows: file checks, the create worker, and
// the removal of what the worker made when it fails.
#include "driver/commands/cmdstruct.h"

#include <unistd.h>

#include "driver/commands/utlctx.h"
#include "driver/options/argglobals.h"
#include "runtime/msg/msg.h"
#include "runtime/paths.h"
#include "utilities/structure/mvcreate.h"
#include "utilities/structure/stfile.h"

namespace dak {

namespace {

constexpr int kMsgStructExists = 6917;
constexpr int kMsgStUnreadable = 6918;
constexpr int kCheckReadable = 4;

int create(dsmContext* ctx, dbutlctx* u, const char* name, int mode, uint8_t validate) {
  const char* structPath = u->operand4.get();
  const char* stFile = u->operand3.get();
  const char* dbName = u->databaseName.get();
  if (structPath == nullptr || stFile == nullptr || dbName == nullptr) return -1;
  // A create never starts over an existing database.
  if (dbut_utfchk(structPath, kCheckReadable) == UTF_FOUND) {
    msgn(kMsgStructExists, {name, structPath});
    return -1;
  }
  if (dbut_utfchk(stFile, kCheckReadable) != UTF_FOUND) {
    msgn(kMsgStUnreadable, {name, stFile});
    return -1;
  }
  mvstSettings = mvStSettings{};
  mvstSettings.relative = argrelative != 0;
  mvstSettings.maxAreas = argMaxAreas;
  const int rc = mvDbCreate(ctx, name, dbName, stFile, structPath, mode,
                            static_cast<uint16_t>(dbblocksize), validate);
  // The structure file did not exist before (checked above): whatever the
  // worker made of it goes, after a failure and after a validation alike.
  if (rc != 0 || validate) ::unlink(structPath);
  return rc == 0 ? 0 : -1;
}

}  // namespace

int dbusDakstrctCreate(dsmContext* ctx, dbutlctx* u) {
  if (u == nullptr) return -1;
  return create(ctx, u, "DAKSTRCT CREATE", MVCREATE_CREATE, u->validate);
}

int dbusDakstrctRbCreate(dsmContext* ctx, dbutlctx* u) {
  if (u == nullptr) return -1;
  return create(ctx, u, "DAKSTRCT RBCREATE", MVCREATE_RBCREATE, 0);
}

}  // namespace dak
