// The key store as the connect reaches it: whether a database's key store
// can be opened with a credential, and the text of its answers.
#pragma once

#include <cstdint>

namespace dak {

struct dsmContext;

// A key-store credential: kind 2 is a pass phrase (not NUL-terminated).
struct jyksCredential {
  int32_t kind;
  int32_t length;
  const uint8_t* text;
};

inline constexpr int32_t JYKS_CRED_PASSPHRASE = 2;
// The key store cannot be loaded (an answer of the -512 to -449 range).
inline constexpr int32_t JYKS_NOT_LOADABLE = -449;

// 0 when the store named `name` (a 16-bit length, then the name) can be
// loaded with `cred` (null: without credentials); else a negative answer.
int32_t jyksKeystoreCanLoad(dsmContext* ctx, const uint8_t* name, const jyksCredential* cred);
// The text of an answer (never null).
const char* jyksErrorText(int32_t answer);

}  // namespace dak
