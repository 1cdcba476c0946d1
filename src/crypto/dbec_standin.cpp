// STANDIN: encryption policies are not built, and no block can be
// encrypted or decrypted. dbecContextSet answers 0 for a database that is
// not encrypted, as it would, and for one whose encryption is enabled but
// not active (no block of it is encrypted yet, so an open of its files alone
// reads nothing it cannot); one whose encryption is active is refused with
// message 17984, before the open writes anything of it, since none of its
// blocks could be read or written as they must. dbecInit answers 0 for a
// database that is not encrypted and refuses an encrypted one, whose policy
// cache it cannot load, with the same message, rather than open it for use
// without its policies. dbecInitCheck gives dbecInit's answer from the
// master block alone, so that the open refuses before it writes anything.
#include "crypto/dbec.h"

#include <string>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/api/fma.h"
#include "engine/env/dbcontext.h"
#include "engine/env/dbenv.h"
#include "engine/storage/mstrblk_format.h"

namespace dak {

namespace {

constexpr int kMsgEncryptedRefused = 17984;
constexpr uint64_t kEncryption = uint64_t{1} << FMA_ENCRYPTION;

int refuse(dsmContext* ctx) {
  const dbcontext* db = ctx ? ctx->pdbcontext : nullptr;
  const std::string name = db && db->pdbname ? dbBasePath(db->pdbname) : std::string();
  dsmMsgnCallBack(ctx, kMsgEncryptedRefused, {name});
  return -1;
}

}  // namespace

int dbecContextSet(dsmContext* ctx, const MSTRBLK* mb) {
  const bool active = mb && (mb->mb_fmaDBEnabled & kEncryption) && (mb->mb_fmaDBContent & kEncryption);
  return active ? refuse(ctx) : 0;
}

int dbecInit(dsmContext* ctx, const MSTRBLK* mb) {
  return mb && (mb->mb_fmaDBEnabled & kEncryption) ? refuse(ctx) : 0;
}

int dbecInitCheck(dsmContext* ctx, const MSTRBLK* mb) { return dbecInit(ctx, mb); }

}  // namespace dak
