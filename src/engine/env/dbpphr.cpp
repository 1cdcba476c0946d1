// Pass-phrase scrambling: a pass phrase resting in memory is XORed with a
// ChaCha20 key stream under a key the process draws from the system's
// random source the first time it scrambles (never a key built into the
// program). XOR makes the scrambler its own inverse, so the same call
// scrambles and unscrambles; a process that cannot draw a key refuses to
// scramble rather than fall back to a known one. The key lives as long as
// the process: a private environment is the process's own, and processes
// forked from the builder inherit it.
#include "engine/env/dbpphr.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <mutex>

#include "engine/env/dbcontext.h"

namespace dak {

namespace {

constexpr size_t kKeyBytes = 32;
// Counter and nonce zero: every text of the process gets the same key stream.
// This hides pass phrases from a look at memory (where the key also lives);
// it is not encryption, and the records have no room for a nonce.
constexpr size_t kIvBytes = 16;

struct ScrambleKey {
  uint8_t bytes[kKeyBytes] = {};
  bool ready = false;
};

ScrambleKey& processKey() {
  static ScrambleKey key;
  static std::once_flag once;
  std::call_once(once, [] { key.ready = RAND_bytes(key.bytes, int(kKeyBytes)) == 1; });
  return key;
}

int keyedScramble(uint8_t* text, uint32_t length) {
  const ScrambleKey& key = processKey();
  if (!key.ready) return -1;
  if (length == 0) return 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (!c) return -1;
  const uint8_t iv[kIvBytes] = {};
  int rc = -1;
  int out = 0;
  if (EVP_EncryptInit_ex(c, EVP_chacha20(), nullptr, key.bytes, iv) == 1 &&
      EVP_EncryptUpdate(c, text, &out, text, int(length)) == 1 && out == int(length))
    rc = 0;
  EVP_CIPHER_CTX_free(c);
  return rc;
}

}  // namespace

dbScrambleFn dbTextScrambler = &keyedScramble;

int dbPassPhraseObfuscate(dsmContext*, dbPassPhraseRec* rec) {
  if (!rec) return -1;
  if (rec->kind == 2) return 0;
  if (rec->kind != 1) return -1;
  if (dbTextScrambler(rec->text(), rec->length) != 0) return -1;
  rec->kind = 2;
  return 0;
}

int dbTextStringObfuscate(dsmContext*, uint8_t* text, uint32_t length) {
  if (!text) return -1;
  return dbTextScrambler(text, length) == 0 ? 0 : -1;
}

}  // namespace dak
