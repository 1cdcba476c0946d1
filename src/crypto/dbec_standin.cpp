// STANDIN: encryption policies are not built. No crypto context can be
// made: dbecContextSet answers 0 for a database that is not encrypted, as
// it would, and refuses an encrypted one (feature 13 enabled) with message
// 17984, before the open writes anything of it; its blocks could be neither
// decrypted nor written encrypted. dbecInit answers 0 for a database that is
// not encrypted and refuses an encrypted one, whose policy cache it cannot
// load, rather than open it for use without its policies.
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

bool encrypted(const MSTRBLK* mb) {
  return mb && (mb->mb_fmaDBEnabled & (uint64_t{1} << FMA_ENCRYPTION)) != 0;
}

}  // namespace

int dbecContextSet(dsmContext* ctx, const MSTRBLK* mb) {
  if (!encrypted(mb)) return 0;
  const dbcontext* db = ctx ? ctx->pdbcontext : nullptr;
  const std::string name = db && db->pdbname ? dbBasePath(db->pdbname) : std::string();
  dsmMsgnCallBack(ctx, kMsgEncryptedRefused, {name});
  return -1;
}

int dbecInit(dsmContext*, const MSTRBLK* mb) { return encrypted(mb) ? -1 : 0; }

}  // namespace dak
