// Scrambling of pass phrases at rest (engine/api/dsmpphr.h) and of the one
// kept for spawned processes (context tag 126): the record is scrambled in place before it is left in
// the shared block, and a reader passes its copy back through the text
// scrambler to see the clear text.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dak {

struct dsmContext;
struct dbPassPhraseRec;

// Every scramble of a text draws a nonce of its own, kept with the
// scrambled text (a record's `nonce`) and needed to unscramble it: no two
// texts of a process share a key stream, so a text whose clear form is
// known gives away nothing about another one.
inline constexpr size_t DB_SCRAMBLE_NONCE = 7;

// Scrambles a clear record (kind 1) under a fresh nonce and marks it kind
// 2; 0 for an already scrambled record; -1 for any other kind or when the
// scrambler fails.
int dbPassPhraseObfuscate(dsmContext* ctx, dbPassPhraseRec* rec);
// Draws a fresh nonce: 0, or -1 when the system's random source fails.
int dbScrambleNonce(uint8_t (&nonce)[DB_SCRAMBLE_NONCE]);
// Applies the reversible scrambler to `length` bytes in place under
// `nonce`: the same call with the same nonce undoes it. 0 or -1.
int dbTextStringObfuscate(dsmContext* ctx, uint8_t* text, uint32_t length,
                          const uint8_t (&nonce)[DB_SCRAMBLE_NONCE]);

// The reversible scrambler both use (0 or -1); the key-store layer installs
// its own, and tests install one that fails.
using dbScrambleFn = int (*)(uint8_t* text, uint32_t length, const uint8_t* nonce);
extern dbScrambleFn dbTextScrambler;

}  // namespace dak
