// String comparison and case mapping.
//
// Comparisons keep their own result conventions:
//   stcomp, stncmp, stbcmp, stncmpc, rawbcmp: -1 / 0 / 1 (unsigned bytes);
//   stpcmp: 0 equal, 1 a before b or a proper prefix of b, 2 a after b,
//           3 b a proper prefix of a;
//   sticmp, uttrlcmp: 0 equal, 1 different.
// Library routines compare by units in multibyte sessions: a lead byte and
// its trailing bytes packed first byte highest (a NUL or the byte limit ends
// a unit early), a one-byte character as its `GlobalUptable` value in the
// case-insensitive routines. `dbut_` twins compare bytes only and fold case
// with the fixed Latin-1 tables or the process locale's toupper.
//
// Case tables: `GlobalUptable`/`GlobalDntable` are the session's one-byte
// tables (the fixed Latin-1 ones until the code-page set-up replaces them,
// and throughout UTF-8 sessions). `pGlobCaseMaps` is the session's Unicode
// case maps, used in UTF-8 sessions: 256 page pointers, page 0 holding 128
// upper then 128 lower 16-bit entries, every other page 64 and 64; a null
// page has no entries. Index of a UTF-8 character: one- and two-byte
// characters their packed value; three-byte characters beginning 0xE1, 0xE2,
// 0xEF their low 16 bits minus 0x7F80, minus 0x3F80, plus 0x80; no others.
// Entry 0 keeps the character; otherwise one- and two-byte characters take
// the entry as their new value, three-byte ones the entry as their new second
// and third bytes.
#pragma once

#include <array>
#include <cstdint>

#include "runtime/cpattrib.h"

namespace dak {

extern const std::array<uint8_t, 256> ISOL1_uptable;
extern const std::array<uint8_t, 256> ISOL1_dntable;
extern const std::array<uint8_t, 256> ISOL1_uptablelcl;  // never replaced
extern const uint8_t* GlobalUptable;
extern const uint8_t* GlobalDntable;
extern const uint8_t* dbut_GlobalUptable;  // always Latin-1
extern const uint8_t* dbut_GlobalDntable;

using ucCaseMaps = const uint16_t* const*;  // 256 page pointers
extern ucCaseMaps pGlobCaseMaps;

// Case-map entry for the UTF-8 character packed in `v` (first byte highest);
// returns the mapped packed value, or v when the maps have no entry.
uint32_t ucCaseMap(ucCaseMaps maps, uint32_t v, bool lower);

// --- comparisons ---
int stcomp(const char* a, const char* b);
int dbut_stcomp(const char* a, const char* b);
int stncmp(const char* a, const char* b, int n);
int dbut_stncmp(const char* a, const char* b, int n);
int stpcmp(const char* a, const char* b);
int dbut_stpcmp(const char* a, const char* b);
int sticmp(const char* a, const char* b);
int dbut_sticmp(const char* a, const char* b);
int stbcmp(const char* a, const char* b);
int dbut_stbcmp(const char* a, const char* b);
// Case-insensitive over at most n bytes; never reads past n bytes of either.
int stncmpc(const char* a, const char* b, int n);
int dbut_stncmpc(const char* a, const char* b, int n);
int rawbcmp(const void* a, int la, const void* b, int lb);
int dbut_rawbcmp(const void* a, int la, const void* b, int lb);
// 0 when the buffers match once trailing blanks are ignored; raw compares
// bytes exactly, else case-insensitively.
int uttrlcmp(const char* a, int la, const char* b, int lb, int raw);

// --- case mapping ---
int caps(char* s);  // in place; returns the length
int dbut_caps(char* s);
int capscop(char* d, const char* s);  // writes the NUL; returns the length
int dbut_capscop(char* d, const char* s);
// At most n bytes before the NUL (d needs n + 1); a character that does not
// fit is left out whole. Returns the bytes written.
int capscopn(char* d, const char* s, int n);
int capscoplcl(char* d, const char* s);  // fixed Latin-1; returns the length
int lc(char* s);                          // in place; returns the length
// Lower-case copy as capscopn, with the given record and case maps (null:
// the session's).
int lccopn(char* d, const char* s, int n, const cpAttrib* rec,
           ucCaseMaps maps);
int utI18NCap(int word);

}  // namespace dak
