// Fuzz target: the ELF symbol-table reader over arbitrary bytes. Every
// lookup on whatever table it accepts must stay inside the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/elfsym.h"

#include "fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dak::ElfSymtab tab;
  if (!dak::elfFindSymtab(data, size, &tab)) return 0;
  uint64_t value = 0;
  std::string_view name;
  uint64_t probe = size >= 8 ? data[size - 1] * 0x1000ull : 0;
  if (dak::elfNearestFunc(tab, probe, &value, &name)) {
    volatile size_t sum = 0;
    for (char c : name) sum = sum + static_cast<unsigned char>(c);
  }
  uint64_t low = 0;
  dak::elfLowestFunc(tab, &low);
  return 0;
}
