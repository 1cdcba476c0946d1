// Bounds-checked reading of an ELF file's symbol table: the section headers,
// the first symbol-table section and the string section it links to.
#include "runtime/elfsym.h"

#include <cstring>

namespace dak {

namespace {

// Turns a raw ELF image into function lookups in two stages: elfFindSymtab validates the headers
// once and records where the symbols and their names lie, then elfNearestFunc and elfLowestFunc
// scan that record linearly. Nothing is copied: the ElfSymtab and the names returned point into
// the image, which must outlive them.
constexpr size_t kEhdrSize = 64;
constexpr size_t kShdrSize = 64;
constexpr size_t kSymSize = 24;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Each byte is widened before its shift, since a top byte of 0x80 or more shifted by 24 would not
// fit an int.
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint64_t le64(const uint8_t* p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }

// True when [off, off + len) lies inside a buffer of `size` bytes.
bool inside(uint64_t off, uint64_t len, size_t size) {
  // Subtracting avoids the wrap that off + len could suffer with huge values from the file. With
  // size 100, off 90 and len 20, the test is 20 <= 10, so it fails.
  return off <= size && len <= size - off;
}

// A function symbol defined in this file: undefined ones (section index 0)
// have no address here.
bool definedFunc(const uint8_t* sym) {
  return (sym[4] & 0x0f) == kElfFuncType && le16(sym + 6) != 0;
}

}  // namespace

bool elfFindSymtab(const uint8_t* image, size_t size, ElfSymtab* out) {
  *out = {};
  if (!image || size < kEhdrSize) return false;
  static const uint8_t kMagic[4] = {0x7f, 'E', 'L', 'F'};
  if (std::memcmp(image, kMagic, 4) != 0) return false;
  if (image[4] != 2 || image[5] != 1) return false;  // 64-bit, little-endian
  uint64_t shoff = le64(image + 0x28);
  uint16_t shentsize = le16(image + 0x3A);
  uint16_t shnum = le16(image + 0x3C);
  if (shentsize < kShdrSize || shnum == 0) return false;
  if (!inside(shoff, static_cast<uint64_t>(shentsize) * shnum, size)) return false;

  for (uint16_t i = 1; i < shnum; ++i) {
    const uint8_t* sh = image + shoff + static_cast<uint64_t>(i) * shentsize;
    if (le32(sh + 4) != kElfSymtabType) continue;
    uint64_t off = le64(sh + 0x18);
    uint64_t len = le64(sh + 0x20);
    uint32_t link = le32(sh + 0x28);
    // A damaged first table ends the search; later sections are not tried.
    if (!inside(off, len, size) || link >= shnum) return false;
    const uint8_t* str = image + shoff + static_cast<uint64_t>(link) * shentsize;
    uint64_t soff = le64(str + 0x18);
    uint64_t slen = le64(str + 0x20);
    if (!inside(soff, slen, size)) return false;
    out->syms = image + off;
    // Division drops a partial last entry: 50 bytes give 2 symbols.
    out->count = static_cast<size_t>(len / kSymSize);
    out->strs = image + soff;
    out->strSize = static_cast<size_t>(slen);
    return true;
  }
  return false;
}

bool elfNearestFunc(const ElfSymtab& tab, uint64_t offset, uint64_t* value,
                    std::string_view* name) {
  const uint8_t* best = nullptr;
  uint64_t bestVal = 0;
  for (size_t i = 1; i < tab.count; ++i) {
    const uint8_t* s = tab.syms + i * kSymSize;
    if (!definedFunc(s)) continue;
    uint64_t v = le64(s + 8);
    // With functions at 0x1000 and 0x1400, offset 0x13ff picks 0x1000. Symbol sizes are not
    // consulted, so an offset past a function's end still gets it. On equal values the earlier
    // entry stays.
    if (v <= offset && (!best || v > bestVal)) {
      best = s;
      bestVal = v;
    }
  }
  if (!best) return false;
  *value = bestVal;
  uint32_t noff = le32(best);
  *name = {};
  if (noff < tab.strSize) {
    const char* p = reinterpret_cast<const char*>(tab.strs + noff);
    // The search stops at the table's end, where an unterminated name is cut.
    const void* nul = std::memchr(p, 0, tab.strSize - noff);
    *name = std::string_view(p, nul ? static_cast<const char*>(nul) - p : tab.strSize - noff);
  }
  return true;
}

bool elfLowestFunc(const ElfSymtab& tab, uint64_t* value) {
  bool found = false;
  for (size_t i = 1; i < tab.count; ++i) {
    const uint8_t* s = tab.syms + i * kSymSize;
    if (!definedFunc(s)) continue;
    uint64_t v = le64(s + 8);
    // Testing found first means the caller's *value is not read before it is set.
    if (!found || v < *value) *value = v;
    found = true;
  }
  return found;
}

}  // namespace dak
