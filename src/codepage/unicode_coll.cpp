// The Unicode "BASIC" collation: comparison and sort keys in code-point
// order with optional lower-case folding, over the process's UTF-8 tables.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "codepage/collate.h"
#include "codepage/cpreader.h"
#include "codepage/dbcs_direct.h"
#include "codepage/unicode.h"

namespace dak {

ccConvHandle pToUTF8Table = nullptr;
const cpAttrib* pUTF8Attr = nullptr;
ucCaseMaps pUTF8Case = nullptr;

namespace {

bool utf8TablesBuilt = false;

const char* internalPage() { return clientSwitchName && *clientSwitchName ? clientSwitchName : "iso8859-1"; }

bool unavailable(const void* p) { return p == ccUtf8Unavailable<const void*>(); }

// One character of the internal code page at s: its bytes as an integer,
// first byte highest, and its length (the end ends it early).
uint32_t charAt(const uint8_t* s, const uint8_t* end, int* len) {
  const cpAttrib* rec = pGlobCpAttrib;
  int trailing = rec && (rec->flags & CP_MULTIBYTE) ? rec->leadByte[*s] & LB_TRAILMASK : 0;
  uint32_t v = *s;
  int n = 1;
  while (trailing-- > 0 && s + n < end) v = v << 8 | s[n++];
  *len = n;
  return v;
}

// The end of a comparison, trailing blanks aside: the text that ended
// first is the smaller.
int tail(const uint8_t* x, const uint8_t* xEnd, const uint8_t* y, const uint8_t* yEnd) {
  if (x >= xEnd) return y >= yEnd ? 0 : -1;
  return 1;
}

// The whole text (len bytes with its terminator) in UTF-8: in `area`, or
// when it does not fit there in one allocated into `big`; null when the
// conversion fails. A conversion cut by its area ends in blanks, and a key
// made of that would order before texts it follows.
const uint8_t* wholeUtf8(const uint8_t* text, int32_t len, uint8_t* area, int32_t areaSize,
                         std::unique_ptr<uint8_t[]>& big, int32_t* n) {
  int16_t rc = ccConvertBytes(area, areaSize, text, len, pToUTF8Table, n);
  const int32_t worst = ccLConversionExpansion(len, pToUTF8Table, 0x3FFFFFFF);
  if (rc == 4 && worst > areaSize) {
    big.reset(new (std::nothrow) uint8_t[static_cast<size_t>(worst)]);
    if (!big) return nullptr;
    area = big.get();
    areaSize = worst;
    rc = ccConvertBytes(area, areaSize, text, len, pToUTF8Table, n);
  }
  if (rc != 0 && rc != -2) return nullptr;
  area[std::min(*n, areaSize - 1)] = 0;
  return area;
}

// The case-insensitive key of the UTF-8 text: the head of its whole
// lower-cased form, keySize - 1 bytes at most, a character cut by the end
// of the key kept in part. Left out whole, as the bounded copy leaves it,
// the key would end where another text's key goes on and order the text
// before ones it follows ("xxxx" + E-acute before "xxxx!"). The copy gets
// room for one character of 4 bytes beyond the key, so the character the
// key's end cuts is in it (and one byte more for the copy's NUL).
void lowerHead(uint8_t* key, const char* text, int keySize) {
  const int room = keySize + 3;
  uint8_t local[256];
  std::unique_ptr<uint8_t[]> big;
  uint8_t* area = local;
  if (room + 1 > static_cast<int>(sizeof local)) {
    big.reset(new (std::nothrow) uint8_t[static_cast<size_t>(room) + 1]);
    if (!big) {
      key[0] = 0;
      return;
    }
    area = big.get();
  }
  const int n = lccopn(reinterpret_cast<char*>(area), text, room, pUTF8Attr, pUTF8Case);
  const int kept = std::min(n, keySize - 1);
  std::memcpy(key, area, static_cast<size_t>(kept));
  key[kept] = 0;
}

}  // namespace

void initUtf8Tables() {
  if (utf8TablesBuilt) return;
  utf8TablesBuilt = true;
  const char* internal = internalPage();
  ccConvHandle h = nullptr;
  if (ccGetConvTablePtr(internal, "UTF-8", 0, &h) != 0) {
    pToUTF8Table = ccUtf8Unavailable<ccConvHandle>();
    pUTF8Attr = ccUtf8Unavailable<const cpAttrib*>();
    pUTF8Case = ccUtf8Unavailable<ucCaseMaps>();
    return;
  }
  pToUTF8Table = h;
  const cpAttrib* attr = nullptr;
  const char* attrPage = !h && ::strcasecmp(internal, "undefined") != 0 ? internal : "UTF-8";
  if (ccGetAttribStructPtr(attrPage, &attr) != 0) attr = ccUtf8Unavailable<const cpAttrib*>();
  pUTF8Attr = attr;
  const void* maps = nullptr;
  if (ccGetCaseStructPtr("UTF-8", "BASIC", &maps) != 0) {
    pUTF8Case = ccUtf8Unavailable<ucCaseMaps>();
    pUTF8Attr = ccUtf8Unavailable<const cpAttrib*>();
    return;
  }
  pUTF8Case = static_cast<ucCaseMaps>(maps);
}

void ccResetUtf8Tables() {
  ccResetDbcsTables();
  utf8TablesBuilt = false;
  pToUTF8Table = nullptr;
  pUTF8Attr = nullptr;
  pUTF8Case = nullptr;
}

int loccmp(const char* a, const char* b) {
  const auto* x = reinterpret_cast<const uint8_t*>(a);
  const auto* y = reinterpret_cast<const uint8_t*>(b);
  const uint8_t* xEnd = collTextEnd(x);
  const uint8_t* yEnd = collTextEnd(y);
  for (; x < xEnd && y < yEnd; ++x, ++y)
    if (*x != *y) return *x < *y ? -1 : 1;
  return tail(x, xEnd, y, yEnd);
}

int ucLen(const uint16_t* text) {
  int n = 0;
  while (text[n]) ++n;
  return n;
}

int ccUnicodeCompare(const char* a, const char* b, const void*, int caseSensitive) {
  initUtf8Tables();
  const bool convert = pToUTF8Table != nullptr;
  if ((caseSensitive && !convert) || unavailable(pToUTF8Table)) return loccmp(a, b);
  const bool fold = !caseSensitive && !unavailable(pUTF8Case);
  const auto* x = reinterpret_cast<const uint8_t*>(a);
  const auto* y = reinterpret_cast<const uint8_t*>(b);
  const uint8_t* xEnd = collTextEnd(x);
  const uint8_t* yEnd = collTextEnd(y);
  while (x < xEnd && y < yEnd) {
    int la = 0, lb = 0;
    uint32_t va = charAt(x, xEnd, &la), vb = charAt(y, yEnd, &lb);
    x += la;
    y += lb;
    if (va == vb) continue;
    if (convert) {
      // A character without a conversion keeps its own value.
      uint32_t ua = va, ub = vb;
      if (const int16_t rc = ccConvertLong(&ua, va, pToUTF8Table); rc == 0 || rc == -2) va = ua;
      if (const int16_t rc = ccConvertLong(&ub, vb, pToUTF8Table); rc == 0 || rc == -2) vb = ub;
    }
    if (fold) {
      va = ucCaseMap(pUTF8Case, va, true);
      vb = ucCaseMap(pUTF8Case, vb, true);
    }
    if (va != vb) return va < vb ? -1 : 1;
  }
  return tail(x, xEnd, y, yEnd);
}

uint8_t* ccUnicodeSort(uint8_t* key, const uint8_t* text, int keySize, const void*,
                       uint32_t flags) {
  if (keySize <= 0) return key;
  key[0] = 0;
  if (!text || !text[0]) return key;
  const bool insensitive = flags == 0 || flags == 0x20000000;
  initUtf8Tables();
  if (unavailable(pToUTF8Table)) return key;
  const char* src = reinterpret_cast<const char*>(text);
  if ((flags & 0x20000000) || !pToUTF8Table) {
    if (!insensitive) {
      const size_t n = strnlen(src, static_cast<size_t>(keySize - 1));
      std::memcpy(key, text, n);
      key[n] = 0;
    } else if (!unavailable(pUTF8Attr)) {
      lowerHead(key, src, keySize);
    }
    return key;
  }
  const auto len = static_cast<int32_t>(std::strlen(src) + 1);
  int32_t n = 0;
  std::unique_ptr<uint8_t[]> big;
  if (!insensitive) {
    // A text longer than the key keeps the head of its UTF-8 text, as one
    // that needs no conversion does; an empty key would sort it first.
    const uint8_t* whole = wholeUtf8(text, len, key, keySize, big, &n);
    if (!whole) {
      key[0] = 0;
    } else if (whole != key) {
      const int32_t kept = std::min(n, keySize - 1);
      std::memcpy(key, whole, static_cast<size_t>(kept));
      key[kept] = 0;
    }
    return key;
  }
  uint8_t local[200];
  uint8_t* area = local;
  int32_t areaSize = sizeof local;
  if (keySize >= 201) {
    big.reset(new (std::nothrow) uint8_t[static_cast<size_t>(keySize)]);
    if (!big) return key;
    area = big.get();
    areaSize = keySize;
  }
  std::unique_ptr<uint8_t[]> larger;
  const uint8_t* whole = wholeUtf8(text, len, area, areaSize, larger, &n);
  if (!whole || unavailable(pUTF8Attr)) return key;
  lowerHead(key, reinterpret_cast<const char*>(whole), keySize);
  return key;
}

}  // namespace dak
