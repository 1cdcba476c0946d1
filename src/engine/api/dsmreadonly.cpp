// The read-only refusal every change of the API asks first (dsmint.h).
#include "engine/api/dsmcontext.h"
#include "engine/api/dsmint.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/env/dbenv.h"
#include "engine/env/usrctl.h"

namespace dak {

namespace {

constexpr int kMsgReadOnly = 17896;

}  // namespace

bool dsmChangeRefused(dsmContext* ctx, const char* what) {
  if (!ctx) return false;
  const dbcontext* db = ctx->pdbcontext;
  if (db && (db->readOnly || db->openedReadOnly)) {
    dsmMsgnCallBack(ctx, kMsgReadOnly, {dbBasePath(db->pdbname), what});
    return true;
  }
  return ctx->pusrctl && ctx->pusrctl->uc_readOnly;
}

}  // namespace dak
