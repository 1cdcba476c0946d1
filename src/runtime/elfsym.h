// A small reader of the symbol table of an ELF file held in memory (a
// mapped executable or shared library), for the symbolic traceback.
//
// Format contract (the platform's ELF, 64-bit little-endian only): the file
// header gives the section-header table (offset at byte 0x28, entry size at
// 0x3A, count at 0x3C); a section header gives type (+4), offset (+0x18),
// size (+0x20) and linked section (+0x28); a symbol entry of 24 bytes gives
// its name offset (+0), type in the low 4 bits of +4 (2 = function) and value
// (+8) and section index (+6; 0 = undefined, not counted). Every offset and size read from the file is checked against the
// buffer before use: a damaged file gives "no symbol", never a read past it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace dak {

inline constexpr uint32_t kElfSymtabType = 2;  // SHT_SYMTAB
inline constexpr uint8_t kElfFuncType = 2;     // STT_FUNC

// The symbol table found in an image, with its string table.
struct ElfSymtab {
  const uint8_t* syms = nullptr;  // first symbol entry
  size_t count = 0;               // entries
  const uint8_t* strs = nullptr;  // the linked string table
  size_t strSize = 0;
};

// Finds the first symbol-table section (scanned from section 1): true when
// the image is a 64-bit little-endian ELF file that has one.
bool elfFindSymtab(const uint8_t* image, size_t size, ElfSymtab* out);

// Among the defined function symbols from index 1 on, the one with the highest value
// not above `offset`: true with its value and name (empty when its name
// offset is outside the string table).
bool elfNearestFunc(const ElfSymtab& tab, uint64_t offset, uint64_t* value,
                    std::string_view* name);

// The lowest value of any defined function symbol from index 1 on: true when there
// is one.
bool elfLowestFunc(const ElfSymtab& tab, uint64_t* value);

}  // namespace dak
