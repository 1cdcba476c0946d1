// STANDIN: the key store before the encryption layer exists: no key store
// can be loaded, so every question answers JYKS_NOT_LOADABLE and a
// database that keeps one is not opened (the connect reports it). Nothing
// here reads a credential.
#include "crypto/jyks.h"

namespace dak {

int32_t jyksKeystoreCanLoad(dsmContext*, const uint8_t*, const jyksCredential*) {
  return JYKS_NOT_LOADABLE;
}

const char* jyksErrorText(int32_t answer) {
  return answer == JYKS_NOT_LOADABLE ? "the key store is not available in this version"
                                     : "unknown key-store answer";
}

}  // namespace dak
