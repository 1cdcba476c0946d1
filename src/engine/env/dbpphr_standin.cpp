// STANDIN: pass-phrase scrambling before the key store exists: the default
// scrambler is a fixed position-dependent XOR (reversible, so a reader gets
// the clear text back), not the key store's cipher; it hides the text from
// a casual look at memory and nothing more.
#include "engine/env/dbpphr.h"

#include "engine/env/dbcontext.h"

namespace dak {

namespace {
int xorScramble(uint8_t* text, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) text[i] ^= static_cast<uint8_t>(0xA5 + 31 * i);
  return 0;
}
}  // namespace

dbScrambleFn dbTextScrambler = &xorScramble;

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
