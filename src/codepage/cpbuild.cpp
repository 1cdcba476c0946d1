// The conversion-map table builders: two-step conversions through a
// Unicode middle code page, double-byte mappings read from their DBCS
// blocks and array regions, the single-byte-to-UTF-8 slot table with its
// UTF-8 page table, the page table of a Unicode case table, and collations
// derived from another code page's.
#include "codepage/cpbuild.h"

#include <strings.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "codepage/convmap.h"
#include "codepage/cpreader.h"
#include "codepage/dbcs.h"
#include "codepage/munge.h"
#include "codepage/utf8.h"
#include "runtime/msg/msg.h"
#include "runtime/fileio.h"
#include "runtime/strcase.h"

namespace dak {

namespace {

// A two-step conversion: the handle is the address of `first`, so the kind
// word 7 stands right before it as in every handle.
struct TwoStep {
  char source[20];
  char target[20];
  uint64_t kind;
  ccConvHandle first;
  ccConvHandle second;
  TwoStep* next;
};
static_assert(sizeof(TwoStep) == 72);
static_assert(offsetof(TwoStep, first) == offsetof(TwoStep, kind) + 8);

struct BuilderState {
  TwoStep* twoSteps = nullptr;
  std::vector<std::unique_ptr<TwoStep>> twoStepStore;
  std::vector<std::unique_ptr<uint8_t[]>> blocks;  // arrays and pages
  std::vector<std::unique_ptr<collMaps>> colls;
  uint8_t* emptyPage = nullptr;  // the shared empty page (defTable)
};

BuilderState& bs() {
  static BuilderState s;
  return s;
}

void noMemory() {
  msgn(6058);
  msgn(1450);
}

void upper(char* dst, const char* src) {
  char tmp[21] = {};
  const char* from = src ? src : "";
  std::memcpy(tmp, from, strnlen(from, 19));
  capscop(dst, tmp);
}

bool startsWithCI(const char* s, const char* prefix) {
  return ::strncasecmp(s, prefix, std::strlen(prefix)) == 0;
}

ccTocEntry* findConv(const char* a, const char* b) {
  int count = 0;
  ccTocEntry* toc = ccTocEntries(&count);
  const uint16_t key = ccMakeKey(a, 1, b);
  for (int i = 0; toc && i < count; ++i)
    if (toc[i].type == 1 && toc[i].key == key && std::strcmp(toc[i].source, a) == 0 &&
        std::strcmp(toc[i].target, b) == 0)
      return &toc[i];
  return nullptr;
}

const char* mapName() {
  const char* n = ccConvMapName();
  return n ? n : kConvMapName;
}

// A zero-filled block kept until the reader is reset; null when memory is
// short (after the messages).
uint8_t* keep(std::vector<std::unique_ptr<uint8_t[]>>& pending, size_t size) {
  std::unique_ptr<uint8_t[]> p(new (std::nothrow) uint8_t[size]());
  if (!p) {
    noMemory();
    return nullptr;
  }
  pending.push_back(std::move(p));
  return pending.back().get();
}

void commit(std::vector<std::unique_ptr<uint8_t[]>>& pending) {
  for (auto& p : pending) bs().blocks.push_back(std::move(p));
}

// The shared empty page: 512 zero bytes, enough for page 0 of either table.
const uint8_t* emptyPage() {
  if (!bs().emptyPage) {
    std::vector<std::unique_ptr<uint8_t[]>> pending;
    bs().emptyPage = keep(pending, 512);
    commit(pending);
  }
  return bs().emptyPage;
}

}  // namespace

void ccResetBuilders() {
  BuilderState& s = bs();
  s.twoSteps = nullptr;
  s.twoStepStore.clear();
  s.blocks.clear();
  s.colls.clear();
  s.emptyPage = nullptr;
}

// ---- two steps -----------------------------------------------------------------------

int ccGet2StepConvTablePtr(const char* from, const char* to, int lookupOnly, ccConvHandle* out) {
  *out = nullptr;
  static constexpr const char* kUnicode[] = {"UTF-8", "UCS2", "UTF-16", "UTF-32"};
  int side = 0;  // 1 the source side, 2 the target side
  for (const char* u : kUnicode) {
    if (startsWithCI(from, u)) side = 1;
    else if (startsWithCI(to, u)) side = 2;
    if (side) break;
  }
  if (!side) return 1;
  char a[21], b[21];
  upper(a, from);
  upper(b, to);
  for (const TwoStep* t = bs().twoSteps; t; t = t->next)
    if (std::strcmp(t->source, a) == 0 && std::strcmp(t->target, b) == 0) {
      *out = &t->first;
      return 0;
    }
  if (lookupOnly) return 1;

  int count = 0;
  ccTocEntry* toc = ccTocEntries(&count);
  const char* middle = nullptr;
  for (int i = 0; toc && i < count && !middle; ++i) {
    const ccTocEntry& e = toc[i];
    if (e.type != 1 || std::strcmp(e.source, e.target) == 0) continue;
    if (side == 1 && std::strcmp(e.source, a) == 0 && std::strcmp(e.target, b) != 0) {
      if (findConv(e.target, b)) middle = e.target;
    } else if (side == 2 && std::strcmp(e.target, b) == 0 && std::strcmp(e.source, a) != 0) {
      if (findConv(a, e.source)) middle = e.source;
    }
  }
  if (!middle) return 1;
  ccConvHandle first = nullptr, second = nullptr;
  if (ccGetConvTablePtr(a, middle, 0, &first) != 0 || ccGetConvTablePtr(middle, b, 0, &second) != 0)
    return 1;
  std::unique_ptr<TwoStep> t(new (std::nothrow) TwoStep{});
  if (!t) {
    noMemory();
    return 1;
  }
  std::memcpy(t->source, a, 20);
  std::memcpy(t->target, b, 20);
  t->kind = 7;
  t->first = first;
  t->second = second;
  t->next = bs().twoSteps;
  bs().twoSteps = t.get();
  *out = &t->first;
  bs().twoStepStore.push_back(std::move(t));
  return 0;
}

// ---- inverse insertion ------------------------------------------------------------------

namespace {

// The kinds whose handles hold a double-byte mapping (ccDbcsMap), and the
// kind whose handle holds the UTF-8 page table.
bool readsDbcsMap(int kind) {
  return kind == 17 || kind == 18 || kind == 50 || kind == 81 || kind == 89;
}
bool readsPageTable(int kind) { return kind == 20; }

}  // namespace

int ccInsertInverseStruct(const char* from, const char* to, const void* data, uint32_t size,
                          bool (*reads)(int kind)) {
  char a[21], b[21];
  upper(a, from);
  upper(b, to);
  ccTocEntry* e = findConv(a, b);
  if (!e) {
    msgn(6063, {a, b, mapName()});
    return 1;
  }
  if (!reads(e->kindByte & 0x7f)) return 0;
  void* h = ccNewHandle(e->kindByte, data, size);
  if (!h) {
    noMemory();
    return 1;
  }
  e->cached = h;
  return 0;
}

// ---- double-byte mappings ---------------------------------------------------------------

namespace {

// A map value that is no Unicode character: the conversion is refused, so
// no converter writes one (17968). The compiler refuses such a source; a
// map file may still hold one (written by another build, or changed).
void noCharacter(const char* from, const char* to, uint32_t code, uint32_t value) {
  char codeText[16], valueText[16];
  std::snprintf(codeText, sizeof codeText, "0x%02X", code);
  std::snprintf(valueText, sizeof valueText, "U+%04X", value);
  msgn(17968, {from, to, mapName(), codeText, valueText});
}

// Whether every mapped code of the blocks gives a Unicode character, as the
// conversion to Unicode reads it (a compressed value through its range).
bool everyValueIsACharacter(const ccDbcsMap& m, const char* from, const char* to) {
  for (const ccDbcsBlock& b : m.block) {
    for (uint32_t index = 0; index < b.codeCount; ++index) {
      const uint32_t v = CjisToUnicode(b, static_cast<uint16_t>(index));
      if (v == 0xFFFF || ccIsUnicodeScalar(v)) continue;  // 0xFFFF: unmapped
      noCharacter(from, to, ccCjisToSjis(b, static_cast<uint16_t>(index)), v);
      return false;
    }
  }
  return true;
}

// Reads the three DBCS blocks of the record from `from` to `to` and their
// arrays (kept in `pending` until the caller commits them).
int ccReadUCS2Data(const char* from, const char* to, uint16_t key, ccDbcsBlock* blocks,
                   std::vector<std::unique_ptr<uint8_t[]>>& pending) {
  ccTocEntry* e = findConv(from, to);
  if (!e || e->key != key || !e->offset) {
    msgn(6063, {from, to, mapName()});
    return 1;
  }
  uint8_t rec[496];
  const int fd = ccConvMapFd();
  if (fd < 0 || readfrmb(fd, e->offset, rec, sizeof rec, 0) != static_cast<ssize_t>(sizeof rec)) {
    msgn(6102, {from, to, mapName()});
    return 1;
  }
  std::memcpy(blocks, rec + kCmDbcsBlockStart, 3 * sizeof(ccDbcsBlock));
  for (int k = 0; k < 3; ++k) {
    ccDbcsBlock& b = blocks[k];
    const uint16_t counts[3] = {b.codeCount, b.pageCount, b.invCount};
    for (int w = 0; w < 3; ++w) {
      ccSetDbcsArray(b, w, nullptr);
      if (counts[w] == 0) continue;
      const size_t bytes = 2u * counts[w];
      uint8_t* a = keep(pending, bytes);
      if (!a) return 1;
      if (b.fileOff[w] == 0 ||
          readfrmb(fd, b.fileOff[w] + 6, a, bytes, 0) != static_cast<ssize_t>(bytes)) {
        msgn(6062, {mapName()});
        return 1;
      }
      ccSetDbcsArray(b, w, reinterpret_cast<const uint16_t*>(a));
    }
  }
  return 0;
}

}  // namespace

int ccGetUCS2Data(const char* from, const char* to, uint16_t key, uint64_t kindWord,
                  ccConvHandle* out) {
  *out = nullptr;
  char a[21], b[21];
  upper(a, from);
  upper(b, to);
  const int kind = static_cast<int>(kindWord & 0x7f);
  const bool toUnicode = kind == 17 || kind == 81 || kind == 89;
  // Both directions read the record of the double-byte page to UTF-8.
  const char* page = toUnicode ? a : b;
  const char* other = toUnicode ? b : a;
  const uint16_t recKey = toUnicode ? key : ccMakeKey(page, 1, other);
  ccDbcsMap map{};
  std::vector<std::unique_ptr<uint8_t[]>> pending;
  if (ccReadUCS2Data(page, other, recKey, map.block, pending) != 0) return 1;
  // A value without a code becomes the first block's substitute code. A
  // map without a first block holds 0 there, and a code with a zero byte
  // would be written into the text as a terminator, cutting off what
  // follows: the conversion from Unicode is refused before any use (the
  // other way needs no substitute).
  const uint16_t sub = map.block[0].substitute;
  const bool substitutes = sub != 0 && (sub <= 0xFF || (sub & 0xFF) != 0);
  if (!toUnicode && !substitutes) {
    msgn(17732, {a, b, mapName()});
    return 1;
  }
  if (!everyValueIsACharacter(map, page, other)) return 1;
  const cpAttrib* attr = nullptr;
  if (ccGetAttribStructPtr(page, &attr) != 0) return 1;
  map.attr = attr;
  void* h = ccNewHandle(kindWord, &map, sizeof map);
  if (!h) {
    noMemory();
    return 1;
  }
  commit(pending);
  // The other direction uses the same mapping without a second read.
  if (ccTocEntry* opposite = findConv(b, a); opposite && !opposite->cached && substitutes)
    ccInsertInverseStruct(b, a, &map, sizeof map, &readsDbcsMap);
  *out = h;
  return 0;
}

// ---- UTF-8 tables ---------------------------------------------------------------------------

int ccComputeUtf8TableData(const char* from, const char* to, uint64_t kindWord,
                           const uint8_t* values, ccConvHandle* out) {
  *out = nullptr;
  uint8_t slots[256][4] = {};
  for (int i = 0; i < 256; ++i) {
    const uint32_t v = values[2 * i] | values[2 * i + 1] << 8;
    if (!ccIsUnicodeScalar(v)) {
      noCharacter(from, to, static_cast<uint32_t>(i), v);
      return 1;
    }
    uint8_t form[6];
    const int n = ccUtf8Encode(v, form);
    std::memcpy(slots[i], form, static_cast<size_t>(std::min(n, 4)));
  }
  // The page table, with the slot table's address after the 256 pages.
  const uint8_t* pages[257];
  const uint8_t* empty = emptyPage();
  if (!empty) return 1;
  for (auto& p : pages) p = empty;
  std::vector<std::unique_ptr<uint8_t[]>> pending;
  // Byte 0 leaves 0 in its entry, which reads as free: a second byte with
  // its form would take the entry over unseen.
  int zeroPage = -1, zeroIndex = -1;
  for (int i = 0; i < 256; ++i) {
    const uint8_t* form = slots[i];
    const int n = ccUtf8Trailing(form[0]) + 1;
    const uint32_t asInt = uint32_t{form[0]} << 24 | uint32_t{form[1]} << 16 | form[2] << 8 | form[3];
    if (n >= 4) {
      msgn(891, {std::to_string(asInt)});
      return 1;
    }
    const int page = n == 1 ? 0 : n == 2 ? form[0] : form[1];
    const int index = n == 1 ? form[0] : (n == 2 ? form[1] : form[2]) & 0x3F;
    if (pages[page] == empty) {
      uint8_t* p = keep(pending, page == 0 ? 256 : 72);
      if (!p) return 1;
      pages[page] = p;
    }
    auto* p = const_cast<uint8_t*>(pages[page]);
    if (p[index] != 0 || (page == zeroPage && index == zeroIndex)) {
      msgn(891, {std::to_string(asInt)});
      return 1;
    }
    p[index] = static_cast<uint8_t>(i);
    if (i == 0) zeroPage = page, zeroIndex = index;
  }
  void* h = ccNewHandle(kindWord, slots, sizeof slots);
  if (!h) {
    noMemory();
    return 1;
  }
  commit(pending);
  pages[256] = static_cast<const uint8_t*>(h);
  if (findConv(to, from) &&
      ccInsertInverseStruct(to, from, pages, sizeof pages, &readsPageTable) != 0)
    return 1;
  *out = h;
  return 0;
}

// ---- Unicode case tables ----------------------------------------------------------------------

namespace {

// Whether the case page table can hold a pair of these UTF-8 forms: one or
// two bytes each, or three bytes each with the same first byte E1, E2 or
// EF, the ranges the lookup folds into its pages. The lookup joins the
// first byte of the character looked up to the bytes stored, so any other
// pair would be answered as a form that is not its other character (or no
// UTF-8 at all), and three-byte forms of other first bytes share pages with
// those of EF.
bool caseTableHolds(const uint8_t* f, int fn, const uint8_t* t, int tn) {
  if (fn <= 2 && tn <= 2) return true;
  return fn == 3 && tn == 3 && f[0] == t[0] && (f[0] == 0xE1 || f[0] == 0xE2 || f[0] == 0xEF);
}

}  // namespace

int ccComputeUCCaseTableData(const uint8_t* record, const void** out) {
  *out = nullptr;
  const uint8_t* empty = emptyPage();
  if (!empty) return 1;
  uint16_t* pages[256] = {};
  std::vector<std::unique_ptr<uint8_t[]>> pending;
  for (int k = 0; k < 2; ++k) {
    const uint8_t* list = record + 6 + k * 4 * kCmUCPairsMax;
    for (int i = 0; i < kCmUCPairsMax; ++i) {
      const uint32_t from = list[4 * i] | list[4 * i + 1] << 8;
      const uint32_t to = list[4 * i + 2] | list[4 * i + 3] << 8;
      if (from == 0) break;
      // The map file is outside input: a surrogate, which the compiler
      // never writes, means the record is damaged, and the table is not
      // used.
      if (!ccIsUnicodeScalar(from) || !ccIsUnicodeScalar(to)) {
        const char* name = ccConvMapName();
        msgn(891, {name ? name : ""});
        return 1;
      }
      uint8_t f[6] = {}, t[6] = {};
      const int fn = ccUtf8Encode(from, f), tn = ccUtf8Encode(to, t);
      uint32_t fv = 0, tv = 0;
      for (int j = 0; j < fn; ++j) fv = fv << 8 | f[j];
      for (int j = 0; j < tn; ++j) tv = tv << 8 | t[j];
      if (!caseTableHolds(f, fn, t, tn)) {
        // Warned and left out: entered, its answer would be another form.
        msgn(891, {std::to_string(fv)});
        continue;
      }
      uint32_t key;
      switch (fv >> 16 & 0xFF) {
        case 0xE1: key = fv - 0xE17F80; break;
        case 0xE2: key = fv - 0xE23F80; break;
        case 0xEF: key = fv - 0xEEFF80; break;
        default: key = fv & ~0xFF0000u; break;
      }
      const uint32_t page = key >> 8 & 0xFF;
      const uint32_t index = (key & 0x7F) + (page == 0 ? 128u : 64u) * static_cast<uint32_t>(k);
      if (!pages[page]) {
        uint8_t* p = keep(pending, page == 0 ? 512 : 256);
        if (!p) return 1;
        pages[page] = reinterpret_cast<uint16_t*>(p);
      }
      pages[page][index] = static_cast<uint16_t>(tv & 0xFFFF);
    }
  }
  uint8_t* table = keep(pending, 256 * sizeof(const uint16_t*));
  if (!table) return 1;
  for (int p = 0; p < 256; ++p) {
    const uint16_t* page = pages[p] ? pages[p] : reinterpret_cast<const uint16_t*>(empty);
    std::memcpy(table + p * sizeof page, &page, sizeof page);
  }
  commit(pending);
  *out = table;
  return 0;
}

// ---- derived collations -----------------------------------------------------------------------

int ccConvCollTable(const char* codePage, const char* collName, collMaps** out) {
  *out = nullptr;
  char a[21], b[21];
  upper(a, codePage);
  upper(b, collName);
  int count = 0;
  ccTocEntry* toc = ccTocEntries(&count);
  for (int i = 0; toc && i < count; ++i) {
    const ccTocEntry& e = toc[i];
    if (e.type != 4 || std::strcmp(e.target, b) != 0) continue;
    for (int j = 0; j < count; ++j) {
      const ccTocEntry& f = toc[j];
      if (f.type != 1 || f.kindByte != 1 || std::strcmp(f.source, e.source) != 0 ||
          std::strcmp(f.target, a) != 0)
        continue;
      char source[21];
      std::memcpy(source, e.source, 20);
      source[20] = '\0';
      ccConvHandle conv = nullptr;
      if (ccGetConvTablePtr(source, a, 0, &conv) != 0) {
        msgn(1559, {source, a});
        return 1;
      }
      collMaps* base = nullptr;
      if (ccGetCollStructPtr(source, b, &base) != 0) return 1;
      std::unique_ptr<collMaps> r(new (std::nothrow) collMaps);
      if (!r) {
        noMemory();
        return 1;
      }
      r->length = base->length;
      r->kind = base->kind;
      r->minor = base->minor;
      std::memcpy(r->caseSensitive, base->caseSensitive, 256);
      std::memcpy(r->caseInsensitive, base->caseInsensitive, 256);
      std::memcpy(r->codePage, a, 20);
      std::memcpy(r->collName, b, 20);
      r->key = ccMakeKey(a, 4, b);
      utMungeCollation(r->caseSensitive, conv);
      utMungeCollation(r->caseInsensitive, conv);
      *out = r.get();
      bs().colls.push_back(std::move(r));
      return 0;
    }
  }
  return 1;
}

}  // namespace dak
