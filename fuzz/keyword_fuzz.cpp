// Arbitrary bytes as a typed word through every keyword lookup: over the
// startup-option table with both comparison modes and the dash lookup (with
// and without keeping the word), and over a small case-insensitive table.
// The word lives in a buffer of exactly its size (plus the NUL the dash
// lookup needs), so any read past it is caught by the address sanitizer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include "driver/options/dashkws.h"
#include "runtime/keyword.h"

#include "fuzzsupport.h"

namespace {

constexpr dak::kwtbl kSmall[] = {
    {"abort", 0, 2, 1}, {"conv910", 0, 4, 2}, {"convchar", 0, 4, 3},
    {"no", 0, 1, 4},    {"true", 0, 1, 5},    {"yes", 0, 1, 6},
};

void checkRow(const dak::kwtbl* r, std::span<const dak::kwtbl> table) {
  if (r == nullptr) return;
  if (r < table.data() || r >= table.data() + table.size()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Exactly `size` bytes: the view-based lookups must stay inside them.
  auto exact = std::make_unique<char[]>(size);
  if (size) std::memcpy(exact.get(), data, size);
  const std::string_view word(exact.get(), size);

  const std::span<const dak::kwtbl> dash(dak::dashkws, static_cast<size_t>(dak::argtblsize));
  checkRow(dak::lookupp(word, dash, dak::KW_EXACT), dash);
  checkRow(dak::lookupp(word, dash, dak::KW_NOCASE), dash);
  checkRow(dak::lookupp(word, kSmall, dak::KW_NOCASE), kSmall);
  checkRow(dak::lookupp(word, kSmall, dak::KW_EXACT), kSmall);
  checkRow(dak::lookupp(word, {}, dak::KW_EXACT), {});
  const int code = dak::utlookup(word, kSmall);
  if (code < 0 || code > 6) __builtin_trap();
  const int anyCode = size ? data[0] : 0;
  if (dak::kword(anyCode, dash) == nullptr) __builtin_trap();
  if (dak::kwordful(anyCode, word, dash) == nullptr) __builtin_trap();
  if (dak::kwordful(code, word, kSmall) == nullptr) __builtin_trap();

  // The dash lookup takes a NUL-terminated word that it may shorten.
  auto cword = std::make_unique<char[]>(size + 1);
  if (size) std::memcpy(cword.get(), data, size);
  cword[size] = '\0';
  const size_t before = std::strlen(cword.get());
  char opt[dak::DASHOPT_BUFSIZE];
  const dak::kwtbl* r = dak::utdashlookupkeep(cword.get(), opt);
  checkRow(r, dash);
  if (std::strlen(cword.get()) != before) __builtin_trap();
  const dak::kwtbl* r2 = dak::utdashlookup(cword.get(), opt);
  if (r2 != r) __builtin_trap();
  if (r2 && std::strlen(opt) > dak::DASHOPT_MAX) __builtin_trap();
  if (std::strlen(cword.get()) > before) __builtin_trap();
  return 0;
}
