// Collated sort keys and comparisons under a collation record (`collMaps`,
// codepage/cpreader.h): `sortcop` builds the sort key of a string,
// `stbcmpl` compares two strings; every index key and every sorted list of
// character data rests on them. Also the Thai letter-cluster ordering.
//
// Sort-key contract: `sortcop` writes at most size - 1 key bytes and a NUL
// into the destination; the key bytes of two strings compare bytewise
// (memcmp, then length) as `stbcmpl` compares the strings, trailing blanks
// aside (the callers take them off the source).
//
// Table kinds (1 and 6, and a record of unknown kind): one weight per
// byte from the case-sensitive or the case-insensitive table; a byte of
// weight 0 weighs as two "s" (two "S" under kind 1 minor version 0, the
// oldest tables); a double-byte character gives its lead byte's weight and
// its raw trail byte. Kind 2 goes to the user hooks (codepage/usrcoll.h),
// 3 to the Unicode "BASIC" order, 4 to the Thai order, 5 to ICU.
//
// Without any collation (none given and no process collation) the session's
// case table orders: a case-insensitive key is each byte through
// `GlobalUptable`, a case-sensitive key the bytes themselves.
#pragma once

#include <cstdint>

#include "codepage/cpreader.h"
#include "runtime/cpattrib.h"

namespace dak {

// sortcop flags: any bit other than these two asks for the case-sensitive
// weights. SORT_ICUFLAG marks an ICU key request for the ICU binding.
inline constexpr uint32_t SORT_ICUFLAG = 0x20000000;
inline constexpr uint32_t SORT_TRAILSIG = 0x40000000;  // trailing blanks count

// The work buffer of a converted source.
inline constexpr int SORT_WORKSIZE = 32000;

// Writes the sort key of the NUL-terminated `source` into `dest` (at most
// size - 1 key bytes and a NUL; nothing when size is 0) and returns the
// number of key bytes. A null `coll` is the process collation.
int sortcop(uint8_t* dest, const uint8_t* source, int size, const collMaps* coll,
            const cpAttrib* attr, uint32_t flags);

// Compares two NUL-terminated strings: -1, 0 or 1 (an ICU comparison that
// cannot be made answers -2). The case-sensitive weights when caseFlag is
// 1. Trailing blanks do not count. A null `coll` is the process collation.
int stbcmpl(const uint8_t* a, const uint8_t* b, int caseFlag, const collMaps* coll);

// The end of the NUL-terminated text without its trailing blanks. The
// comparisons weigh a text up to there, as its index key is made of it:
// a blank that ends a text must not weigh against what the other text has
// in its place, or the order is not transitive ("abc" = "abc " but "abc"
// < "abc\t" < "abc " where a tab weighs less than a blank).
const uint8_t* collTextEnd(const uint8_t* text);

// Thai classes of the bytes of a Thai single-byte code page: 0 not a Thai
// letter, 1 consonant or independent letter, 2 vowel above or below, 3
// leading vowel, 4 tone mark.
int thaiClass(uint8_t c);
// Thai sort key of `source` (at most size - 1 bytes and a NUL): the
// case-sensitive table when caseFlag is set. Returns the key length.
int thaiSortcop(uint8_t* dest, const uint8_t* source, int size, const uint8_t* caseInsensitive,
                const uint8_t* caseSensitive, int caseFlag);
// Compares two strings letter cluster by letter cluster under `table`,
// each byte converted first by `conv` when given: -1, 0, 1.
int thaiCompare(const uint8_t* a, const uint8_t* b, const uint8_t* table, ccConvHandle conv);

// Process globals, loaded on first need: the attribute record of
// "SHIFT-JIS" and the conversion from the internal code page to it
// (ccUnknownHandle() when none exists).
extern const cpAttrib* pGlobCpSJISAttr;
extern ccConvHandle pClientSJISConv;

}  // namespace dak
