// Arbitrary bytes as a typed word through every keyword lookup: over the
// startup-option table with both comparison modes and the dash lookup (with
// and without keeping the word), and over a small case-insensitive table.
// The word lives in a buffer of exactly its size (plus the NUL the dash
// lookup needs), so any read past it is caught by the address sanitizer.
// Each lookup's row must be the one a reference written here from the
// lookup rules finds: the binary search's visiting order over the typed
// word (bytes up to a NUL, blank or tab), the first row of a code, and the
// dash lookup's longest accepted prefix of at most 21 bytes with the word
// then shortened to its dash and value.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "driver/options/dashkws.h"
#include "runtime/keyword.h"
#include "runtime/strcase.h"

#include "fuzzsupport.h"

namespace {

[[noreturn]] void failAt(int line) {
  std::fprintf(stderr, "keyword_fuzz: check failed at line %d\n", line);
  std::abort();
}
#define check(ok) ((ok) ? (void)0 : failAt(__LINE__))

constexpr dak::kwtbl kSmall[] = {
    {"abort", 0, 2, 1}, {"conv910", 0, 4, 2}, {"convchar", 0, 4, 3},
    {"no", 0, 1, 4},    {"true", 0, 1, 5},    {"yes", 0, 1, 6},
};

void checkRow(const dak::kwtbl* r, std::span<const dak::kwtbl> table) {
  if (r == nullptr) return;
  if (r < table.data() || r >= table.data() + table.size()) __builtin_trap();
}

// The typed word: the bytes before the first NUL, blank or tab.
std::string_view typedWord(std::string_view w) {
  size_t n = 0;
  while (n < w.size() && w[n] != '\0' && w[n] != ' ' && w[n] != '\t') ++n;
  return w.substr(0, n);
}

// The word against a name over the word's length: exact unsigned bytes or
// bytes mapped through the fixed case table; a name that ends first
// compares smaller, and both ending together is equal.
int compareName(std::string_view w, const char* name, bool exact) {
  for (size_t i = 0; i < w.size(); ++i) {
    const uint8_t a = static_cast<uint8_t>(w[i]), b = static_cast<uint8_t>(name[i]);
    const uint8_t ma = exact ? a : dak::ISOL1_uptablelcl[a];
    const uint8_t mb = exact ? b : dak::ISOL1_uptablelcl[b];
    if (ma != mb) return ma < mb ? -1 : 1;
    if (b == 0) return 0;
  }
  return 0;
}

// The binary search with its binding visiting order.
const dak::kwtbl* modelLookup(std::string_view word, std::span<const dak::kwtbl> table, bool exact) {
  const std::string_view w = typedWord(word);
  if (w.empty()) return nullptr;
  const long count = static_cast<long>(table.size());
  long lo = 0, hi = count - 1;
  while (lo >= 0 && lo <= hi && hi < count) {
    const long mid = lo + (hi - lo) / 2;
    const int c = compareName(w, table[mid].name, exact);
    if (c == 0 && table[mid].min_abbrev <= w.size()) return &table[mid];
    if (c > 0)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  return nullptr;
}

const char* modelKword(int code, std::span<const dak::kwtbl> table) {
  for (const dak::kwtbl& r : table)
    if (r.code == static_cast<int16_t>(code & 0xFFFF)) return r.name;
  return "";
}

// The dash lookup: the longest prefix of at most 21 bytes, never past a
// blank or tab (so no text after one is dropped from the word), that a row
// accepts (exact case); the option buffer ends as the last candidate. The
// word, unless kept, becomes its dash followed by the rest after the
// option, or empty when no rest is left.
struct DashResult {
  const dak::kwtbl* row = nullptr;
  std::string opt;
  std::string word;
};

DashResult modelDash(const std::string& word, std::span<const dak::kwtbl> dash) {
  DashResult r;
  r.word = word;
  for (long n = static_cast<long>(std::min<size_t>(21, typedWord(word).size()));;) {
    const size_t pos = std::min(static_cast<size_t>(n), word.size());
    r.opt = word.substr(0, pos);
    r.row = modelLookup(r.opt, dash, true);
    if (r.row) {
      const std::string rest = word.substr(pos);
      r.word = rest.empty() ? std::string() : word.substr(0, 1) + rest;
      return r;
    }
    n = static_cast<long>(pos) - 1;
    if (n <= 1) return r;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Exactly `size` bytes: the view-based lookups must stay inside them.
  auto exact = std::make_unique<char[]>(size);
  if (size) std::memcpy(exact.get(), data, size);
  const std::string_view word(exact.get(), size);

  const std::span<const dak::kwtbl> dash(dak::dashkws, static_cast<size_t>(dak::argtblsize));
  for (const bool exact : {true, false}) {
    const char mode = exact ? dak::KW_EXACT : dak::KW_NOCASE;
    const dak::kwtbl* r = dak::lookupp(word, dash, mode);
    checkRow(r, dash);
    check(r == modelLookup(word, dash, exact));
    r = dak::lookupp(word, kSmall, mode);
    checkRow(r, kSmall);
    check(r == modelLookup(word, kSmall, exact));
  }
  checkRow(dak::lookupp(word, {}, dak::KW_EXACT), {});
  check(dak::lookupp(word, {}, dak::KW_EXACT) == nullptr);
  const int code = dak::utlookup(word, kSmall);
  const dak::kwtbl* small = modelLookup(word, kSmall, false);
  check(code == (small ? small->code : 0));
  const int anyCode = size ? data[0] | (size > 1 ? data[1] << 8 : 0) : 0;
  check(std::strcmp(dak::kword(anyCode, dash), modelKword(anyCode, dash)) == 0);
  check(std::strcmp(dak::kword(anyCode, kSmall), modelKword(anyCode, kSmall)) == 0);
  if (dak::kwordful(anyCode, word, dash) == nullptr) __builtin_trap();
  if (dak::kwordful(code, word, kSmall) == nullptr) __builtin_trap();

  // The dash lookup takes a NUL-terminated word that it may shorten.
  auto cword = std::make_unique<char[]>(size + 1);
  if (size) std::memcpy(cword.get(), data, size);
  cword[size] = '\0';
  const size_t before = std::strlen(cword.get());
  const DashResult want = modelDash(std::string(cword.get(), before), dash);
  char opt[dak::DASHOPT_BUFSIZE];
  const dak::kwtbl* r = dak::utdashlookupkeep(cword.get(), opt);
  checkRow(r, dash);
  if (std::strlen(cword.get()) != before) __builtin_trap();
  check(r == want.row && want.opt == opt);
  check(std::memcmp(cword.get(), data, before) == 0);
  const dak::kwtbl* r2 = dak::utdashlookup(cword.get(), opt);
  if (r2 != r) __builtin_trap();
  if (r2 && std::strlen(opt) > dak::DASHOPT_MAX) __builtin_trap();
  if (std::strlen(cword.get()) > before) __builtin_trap();
  check(want.opt == opt && want.word == cword.get());
  return 0;
}
