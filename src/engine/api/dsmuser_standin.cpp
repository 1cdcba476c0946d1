// STANDIN: connects before the storage-manager API exists. The connect
// context is complete (it only carries fields); the secure connect cannot
// open a database yet and refuses with message 17002 and a failure code;
// the disconnect has no user to release; naming a user only records the
// name in its slot.
#include "engine/api/dsmuser.h"

#include <cstring>
#include <new>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/env/usrctl.h"
#include "engine/env/shpool.h"

namespace dak {

namespace {
constexpr int kMsgNoEngine = 17002;
constexpr int kConnectFailed = -1;
}  // namespace

int dsmConnectContextCreate(dsmContext*, dsmConnectContext** out) {
  if (!out) return kConnectFailed;
  *out = new (std::nothrow) dsmConnectContext{};
  return *out ? 0 : kConnectFailed;
}

int dsmConnectContextFieldsSet(dsmContext*, dsmConnectContext* cc,
                               const dsmConnectField* fields, int count) {
  if (!cc || (count > 0 && !fields)) return kConnectFailed;
  dsmConnectContext next = *cc;
  for (int i = 0; i < count; ++i) {
    const dsmConnectField& f = fields[i];
    if (!f.value) return kConnectFailed;
    switch (f.id) {
      case kConnFieldPassPhrase:
        if (f.length != 1) return kConnectFailed;
        std::memcpy(&next.askPassPhrase, f.value, 1);
        break;
      case kConnFieldUserType:
        if (f.length != 2) return kConnectFailed;
        std::memcpy(&next.userType, f.value, 2);
        break;
      case kConnFieldReserved:
        if (f.length != 8) return kConnectFailed;
        std::memcpy(&next.reserved, f.value, 8);
        break;
      default:
        return kConnectFailed;
    }
  }
  *cc = next;
  return 0;
}

void dsmConnectContextDelete(dsmContext*, dsmConnectContext** cc) {
  if (!cc) return;
  delete *cc;
  *cc = nullptr;
}

int dsmUserSecureConnect(dsmContext* ctx, const char*, uint32_t, dsmConnectContext*) {
  dsmMsgnCallBack(ctx, kMsgNoEngine, {p_dbcontext && p_dbcontext->pdbname ? p_dbcontext->pdbname : ""});
  return kConnectFailed;
}

// The name is kept in the database context's pool and the slot points at
// it; the user-name checks and the shared copy come with connect.
int dsmUserSetName(dsmContext* ctx, const char* name) {
  if (!ctx || !ctx->pusrctl || !ctx->pdbcontext || !name) return kConnectFailed;
  const size_t n = std::strlen(name);
  auto* copy = static_cast<char*>(stGetIt(ctx, ctx->pdbcontext->privPool, n + 1, 0));
  if (!copy) return kConnectFailed;
  std::memcpy(copy, name, n + 1);
  ctx->pusrctl->uc_qusrnam = copy;
  return 0;
}

void dsmUserDisconnect(dsmContext*, int) {}

}  // namespace dak
