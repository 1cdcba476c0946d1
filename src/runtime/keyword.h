// Keyword tables: the one way typed words (startup options, command words,
// tool words, qualifiers, yes/no words) are recognised. A table is a sorted
// array of `kwtbl` rows searched by binary search, with each word accepted
// down to a per-row minimum abbreviation. (The line tokeniser is in
// runtime/tokenise.h, the integer binary searches in runtime/binsearch.h.)
//
// Contract of a table (its owner keeps it; see tests for the checks):
//   - every `name` is a non-null NUL-terminated byte string;
//   - 1 <= `min_abbrev` <= strlen(name); `code` > 0 (0 means "not found");
//     several rows may share a code (synonyms);
//   - rows ascend by name in the order of the comparison the table's users
//     apply: unsigned byte order for exact-case tables (mode '%'), byte order
//     of the names mapped through `ISOL1_uptablelcl` for the others.
// When two rows accept the same word, the visiting order of the binary search
// in `lookupp` decides which one wins; that order is part of the contract.
//
// A typed word is the bytes before the first NUL, blank or tab (or the end of
// the view); an empty word is never accepted. Nothing here allocates, issues
// a message or reads outside the word and the table's names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace dak {

struct globcntxt;  // the process context

struct kwtbl {
  const char* name;    // the keyword in full
  uint8_t flags;       // owner-defined; never read by the lookups
  uint8_t min_abbrev;  // shortest accepted prefix of name, in bytes
  int16_t code;        // answered by the lookups; always > 0
};

// Comparison modes of `lookupp`.
inline constexpr char KW_EXACT = '%';   // unsigned bytes, exact case
inline constexpr char KW_NOCASE = '&';  // through ISOL1_uptablelcl

// Case-insensitive comparison over at most n bytes through the fixed
// ISOL1_uptablelcl (runtime/strcase.h): -1/+1 at the first difference
// (unsigned, mapped bytes), 0 when n bytes are equal or both strings end
// together. REQUIRES: both strings NUL-terminated
// or at least n bytes long.
int kwstncmpc(const char* first, const char* second, int n);

// The row accepting the first word of `word`, or null. mode KW_EXACT
// compares exact bytes; any other mode goes through ISOL1_uptablelcl.
const kwtbl* lookupp(std::string_view word, std::span<const kwtbl> table,
                     char mode);

// The code of the row accepting `word` without regard to case, or 0.
int utlookup(std::string_view word, std::span<const kwtbl> table);

// The name of the first row whose code equals the low 16 bits of `code`;
// "" (never null) when none does.
const char* kword(int code, std::span<const kwtbl> table);

// The full name of the last row that has `code` and whose name begins with
// the first word of `word` (session-aware case-insensitive comparison, no
// minimum-abbreviation test); "" when none does.
const char* kwordful(int code, std::string_view word,
                     std::span<const kwtbl> table);

// Whether `table` keeps the contract above for `mode`: names strictly
// ascending in that comparison's order, 1 <= min_abbrev <= strlen(name),
// code > 0. For owners' tests and assertions.
bool kwsorted(std::span<const kwtbl> table, char mode);

}  // namespace dak
