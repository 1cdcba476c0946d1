// STANDIN: connects before the storage-manager API exists. The connect
// context is complete (it only carries fields); the secure connect cannot
// open a database yet and refuses with message 17002 and a failure code;
// the disconnect has no user to release.
#include "engine/api/dsmuser.h"

#include <cstring>
#include <new>

#include "runtime/msg/msg.h"
#include "engine/env/dbcontext.h"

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

int dsmUserSecureConnect(dsmContext*, const char*, uint32_t, dsmConnectContext*) {
  msgn(kMsgNoEngine, {p_dbcontext && p_dbcontext->pdbname ? p_dbcontext->pdbname : ""});
  return kConnectFailed;
}

void dsmUserDisconnect(dsmContext*, int) {}

}  // namespace dak
