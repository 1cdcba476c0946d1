// STANDIN: encryption policies are not built. dbecContextSet makes no
// crypto context, for any database: no block is encrypted or decrypted
// yet, so nothing would use one. dbecInit answers 0 for a database that is
// not encrypted, as it would, and refuses an encrypted one (feature 13
// enabled), whose policy cache it cannot load, rather than open it for
// use without its policies.
#include "crypto/dbec.h"

#include "engine/api/fma.h"
#include "engine/storage/mstrblk_format.h"

namespace dak {

int dbecContextSet(dsmContext*, const MSTRBLK*) { return 0; }

int dbecInit(dsmContext*, const MSTRBLK* mb) {
  return mb && (mb->mb_fmaDBEnabled & (uint64_t{1} << FMA_ENCRYPTION)) != 0 ? -1 : 0;
}

}  // namespace dak
