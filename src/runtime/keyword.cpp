// Keyword tables: binary search with minimum abbreviations and code-to-name
// lookups.
#include "runtime/keyword.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "runtime/bytestr.h"
#include "runtime/strcase.h"

namespace dak {

namespace {

// The typed word: the bytes before the first NUL, blank or tab.
int wordlen(std::string_view word) {
  size_t n = 0;
  while (n < word.size() && word[n] != '\0' && word[n] != ' ' && word[n] != '\t') ++n;
  return static_cast<int>(std::min<size_t>(n, INT_MAX));
}

}  // namespace

int kwstncmpc(const char* first, const char* second, int n) {
  for (int i = 0; i < n; ++i) {
    const uint8_t x = ISOL1_uptablelcl[static_cast<unsigned char>(first[i])];
    const uint8_t y = ISOL1_uptablelcl[static_cast<unsigned char>(second[i])];
    if (x != y) return x > y ? 1 : -1;
    if (x == 0) return 0;  // both ended (only NUL maps to NUL)
  }
  return 0;
}

const kwtbl* lookupp(std::string_view word, std::span<const kwtbl> table,
                     char mode) {
  const int len = wordlen(word);
  if (len == 0) return nullptr;
  // The word's len bytes hold no NUL, so both comparisons stop at the first
  // difference (at the latest at the name's NUL) and never read word[len].
  const char* w = word.data();
  const int count = static_cast<int>(std::min<size_t>(table.size(), INT_MAX));
  int lo = 0;
  int hi = count - 1;
  while (lo >= 0 && lo <= hi && hi < count) {
    const int mid = lo + (hi - lo) / 2;
    const kwtbl& row = table[static_cast<size_t>(mid)];
    const int c = mode == KW_EXACT ? stncmp(w, row.name, len)
                                   : kwstncmpc(w, row.name, len);
    if (c == 0 && row.min_abbrev <= len) return &row;
    // A prefix shorter than the row's minimum steers toward the lower rows,
    // where shorter names sharing the prefix sort.
    if (c > 0) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return nullptr;
}

int utlookup(std::string_view word, std::span<const kwtbl> table) {
  const kwtbl* row = lookupp(word, table, KW_NOCASE);
  return row ? row->code : 0;
}

const char* kword(int code, std::span<const kwtbl> table) {
  const auto want = static_cast<int16_t>(code);
  for (const kwtbl& row : table) {
    if (row.code == want) return row.name;
  }
  return "";
}

const char* kwordful(int code, std::string_view word,
                     std::span<const kwtbl> table) {
  const int len = wordlen(word);
  const auto want = static_cast<int16_t>(code);
  for (size_t i = table.size(); i-- > 0;) {
    const kwtbl& row = table[i];
    if (row.code == want && stncmpc(word.data(), row.name, len) == 0) return row.name;
  }
  return "";
}

bool kwsorted(std::span<const kwtbl> table, char mode) {
  for (size_t i = 0; i < table.size(); ++i) {
    const kwtbl& row = table[i];
    if (row.name == nullptr || row.code <= 0) return false;
    const size_t len = std::strlen(row.name);
    if (row.min_abbrev < 1 || row.min_abbrev > len) return false;
    if (i == 0) continue;
    const char* prev = table[i - 1].name;
    const int c = mode == KW_EXACT ? stcomp(prev, row.name)
                                   : kwstncmpc(prev, row.name, INT_MAX);
    if (c >= 0) return false;
  }
  return true;
}

}  // namespace dak
