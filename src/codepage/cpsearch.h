// The search list of the character-conversion utility: the characters it
// looks for in the values it converts in check mode (ditemconv.h).
//
// Layout of `searchList` (256 bytes), by the code page's attributes:
//   - single-byte code page: one flag byte per character code, 1 when the
//     code is listed;
//   - multi-byte code page: the listed characters' byte forms one after the
//     other (at most 252 bytes; `searchLen` of them used).
// The list is active (`pSearch` non-null) from `ccSetSearch` until
// `ccClearSearch`; `pAttr` is the attribute record of its code page.
// Process-wide, single-threaded, like check mode.
#pragma once

#include <cstdint>

#include "runtime/cpattrib.h"

namespace dak {

extern uint8_t searchList[256];
extern int32_t searchLen;        // bytes used by a multi-byte list
extern uint8_t* pSearch;         // searchList while a list is active, else null
extern const cpAttrib* pAttr;    // the list's code page
extern int16_t ccMatch;          // answer of the last check (ditemconv.h)

// Builds and activates the search list from `list`: comma-separated values
// and ranges "low-high"; each bound is decimal, or hexadecimal when the
// decimal reading gives 0. Every accepted value is reported by message 6570.
// 0; 1 no attribute record for `codePage`; 3 some single value is not a
// character of the code page (message 6571; the rest of the list stands);
// 4 a text longer than 255 bytes or a list longer than 252 bytes (message
// 10000; no list is active). *out receives the list when it is active.
int ccSetSearch(const char* list, const char* codePage, uint8_t** out);
// No active list and no attribute record.
void ccClearSearch();

// The 1-based byte position in text[0..n) of the first character equal to
// the list's first character, 0 when there is none or no multi-byte list is
// active. Characters are walked by the list's code page, so a trail byte
// never matches.
int16_t charSearch(const uint8_t* text, int32_t n);

}  // namespace dak
