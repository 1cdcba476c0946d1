// Pass-phrase scrambling: a pass phrase resting in memory is XORed with a
// ChaCha20 key stream under a key the process draws from the system's
// random source the first time it scrambles (never a key built into the
// program) and a nonce each scramble draws, kept with the scrambled text.
// XOR makes the scrambler its own inverse, so the same call with the same
// nonce scrambles and unscrambles; a process that cannot draw a key or a
// nonce refuses to scramble rather than fall back to a known one. The key
// lives as long as the process: a private environment is the process's
// own, and processes forked from the builder inherit it.
#include "engine/env/dbpphr.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <mutex>

#include "engine/env/dbcontext.h"

namespace dak {

namespace {

constexpr size_t kKeyBytes = 32;
// Counter zero, then the text's nonce: a key stream of its own for every
// text, so that one text known in both forms (a caller's own, say) undoes
// no other without the key. This hides pass phrases from a look at memory
// (where the key also lives); it is not encryption.
constexpr size_t kIvBytes = 16;
constexpr size_t kNonceAt = 4;
static_assert(kNonceAt + DB_SCRAMBLE_NONCE <= kIvBytes);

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

int keyedScramble(uint8_t* text, uint32_t length, const uint8_t* nonce) {
  const ScrambleKey& key = processKey();
  if (!key.ready || !nonce) return -1;
  if (length == 0) return 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (!c) return -1;
  uint8_t iv[kIvBytes] = {};
  std::memcpy(iv + kNonceAt, nonce, DB_SCRAMBLE_NONCE);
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

int dbScrambleNonce(uint8_t (&nonce)[DB_SCRAMBLE_NONCE]) {
  return RAND_bytes(nonce, int(DB_SCRAMBLE_NONCE)) == 1 ? 0 : -1;
}

int dbPassPhraseObfuscate(dsmContext*, dbPassPhraseRec* rec) {
  if (!rec) return -1;
  if (rec->kind == 2) return 0;
  if (rec->kind != 1) return -1;
  if (dbScrambleNonce(rec->nonce) != 0) return -1;
  if (dbTextScrambler(rec->text(), rec->length, rec->nonce) != 0) return -1;
  rec->kind = 2;
  return 0;
}

int dbTextStringObfuscate(dsmContext*, uint8_t* text, uint32_t length,
                          const uint8_t (&nonce)[DB_SCRAMBLE_NONCE]) {
  if (!text) return -1;
  return dbTextScrambler(text, length, nonce) == 0 ? 0 : -1;
}

}  // namespace dak
