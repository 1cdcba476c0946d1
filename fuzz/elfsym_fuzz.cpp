// Fuzz target: the ELF symbol-table reader over arbitrary bytes. Every
// lookup on whatever table it accepts must stay inside the input, and the
// answers must be those of a reference written here from the format: an
// accepted image is a 64-bit little-endian ELF file whose table is that of
// its first symbol-table section from section 1 on, inside the input; the
// nearest function to a probe is the defined function symbol (index 1 on)
// of the highest value not above it, named by its string-table entry; the
// lowest is the least value of those symbols.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "runtime/elfsym.h"

#include "fuzzsupport.h"

namespace {

using dakfuzz::check;

uint64_t le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

bool inside(const uint8_t* p, size_t n, const uint8_t* base, size_t size) {
  return p >= base && p <= base + size && n <= static_cast<size_t>(base + size - p);
}

// The name at `off` in the string table: up to its NUL or the table's end;
// empty when the offset is outside the table.
std::string_view nameAt(const dak::ElfSymtab& tab, uint64_t off) {
  if (off >= tab.strSize) return {};
  const char* s = reinterpret_cast<const char*>(tab.strs) + off;
  const size_t room = tab.strSize - static_cast<size_t>(off);
  const void* nul = std::memchr(s, '\0', room);
  return {s, nul ? static_cast<size_t>(static_cast<const char*>(nul) - s) : room};
}

struct Func {
  uint64_t value;
  std::string_view name;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dak::ElfSymtab tab;
  if (!dak::elfFindSymtab(data, size, &tab)) return 0;
  // The image is a 64-bit little-endian ELF file.
  check(size >= 0x40 && std::memcmp(data, "\x7f" "ELF", 4) == 0 && data[4] == 2 && data[5] == 1);
  check(inside(tab.syms, tab.count * 24, data, size) && tab.count * 24 / 24 == tab.count);
  check(inside(tab.strs, tab.strSize, data, size));
  // The table is the first symbol-table section from section 1 on.
  const uint64_t shoff = le(data + 0x28, 8), shentsize = le(data + 0x3A, 2), shnum = le(data + 0x3C, 2);
  bool found = false;
  for (uint64_t i = 1; i < shnum && !found; ++i) {
    const uint64_t at = shoff + i * shentsize;
    if (shoff > size || at > size || size - at < 0x30) break;
    if (le(data + at + 4, 4) != dak::kElfSymtabType) continue;
    found = true;
    check(tab.syms == data + le(data + at + 0x18, 8));
    check(tab.count == le(data + at + 0x20, 8) / 24);
  }
  check(found);

  std::vector<Func> funcs;
  for (size_t i = 1; i < tab.count; ++i) {
    const uint8_t* s = tab.syms + 24 * i;
    if ((s[4] & 0xF) != dak::kElfFuncType || le(s + 6, 2) == 0) continue;
    funcs.push_back({le(s + 8, 8), nameAt(tab, le(s, 4))});
  }
  if (std::getenv("ELFSYM_TRACE"))
    std::fprintf(stderr, "elfsym_fuzz: %zu symbols, %zu defined functions\n", tab.count, funcs.size());
  // Probes: one from the input, and around the first symbols' values.
  std::vector<uint64_t> probes{size >= 8 ? data[size - 1] * 0x1000ull : 0, 0, UINT64_MAX};
  for (size_t i = 0; i < funcs.size() && i < 16; ++i) {
    probes.push_back(funcs[i].value);
    probes.push_back(funcs[i].value - 1);
  }
  for (const uint64_t probe : probes) {
    uint64_t value = 0;
    std::string_view name;
    const bool got = dak::elfNearestFunc(tab, probe, &value, &name);
    bool want = false;
    uint64_t best = 0;
    for (const Func& f : funcs)
      if (f.value <= probe && (!want || f.value > best)) want = true, best = f.value;
    check(got == want);
    if (!got) continue;
    check(value == best);
    // The name of one of the symbols of that value.
    bool named = false;
    for (const Func& f : funcs) named = named || (f.value == best && f.name == name);
    check(named);
    check(name.empty() || inside(reinterpret_cast<const uint8_t*>(name.data()), name.size(),
                                 tab.strs, tab.strSize));
  }
  uint64_t low = 0;
  const bool hasLow = dak::elfLowestFunc(tab, &low);
  check(hasLow == !funcs.empty());
  if (hasLow) {
    uint64_t least = funcs[0].value;
    for (const Func& f : funcs) least = f.value < least ? f.value : least;
    check(low == least);
  }
  return 0;
}
