// Scrambling of pass phrases at rest (engine/api/dsmpphr.h) and of the one
// kept for spawned processes (context tag 126): the record is scrambled in place before it is left in
// the shared block, and a reader passes its copy back through the text
// scrambler to see the clear text.
#pragma once

#include <cstdint>

namespace dak {

struct dsmContext;
struct dbPassPhraseRec;

// Scrambles a clear record (kind 1) and marks it kind 2; 0 for an already
// scrambled record; -1 for any other kind or when the scrambler fails.
int dbPassPhraseObfuscate(dsmContext* ctx, dbPassPhraseRec* rec);
// Applies the reversible scrambler to `length` bytes in place: 0 or -1.
int dbTextStringObfuscate(dsmContext* ctx, uint8_t* text, uint32_t length);

// The reversible scrambler both use (0 or -1); the key-store layer installs
// its own, and tests install one that fails.
using dbScrambleFn = int (*)(uint8_t* text, uint32_t length);
extern dbScrambleFn dbTextScrambler;

}  // namespace dak
