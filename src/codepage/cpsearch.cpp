// The search list of the character-conversion utility (cpsearch.h): built
// from a list text, read by the typed-item conversion in check mode.
#include "codepage/cpsearch.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "codepage/cpreader.h"
#include "runtime/msg/msg.h"

namespace dak {

uint8_t searchList[256];
int32_t searchLen = 0;
uint8_t* pSearch = nullptr;
const cpAttrib* pAttr = nullptr;
int16_t ccMatch = 0;

namespace {

constexpr int32_t kMaxListText = 255;
constexpr int32_t kMaxListBytes = 252;

std::string trimmed(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  const size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

// A bound: decimal, or hexadecimal when the decimal reading gives 0.
// Values beyond 32 bits are taken as the largest.
uint32_t bound(const std::string& s) {
  const std::string t = trimmed(s);
  unsigned long long v = std::strtoull(t.c_str(), nullptr, 10);
  if (v == 0) v = std::strtoull(t.c_str(), nullptr, 16);
  return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

bool isUtf8Page(const cpAttrib* a) { return (a->flags & CP_UTF8) != 0; }

// The significant bytes of a value, most significant first.
int valueBytes(uint32_t v, uint8_t out[4]) {
  int n = 1;
  while (n < 4 && (v >> (8 * n)) != 0) ++n;
  for (int i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
  return n;
}

// Whether the bytes form one character of the code page: a first byte whose
// lead-byte entry calls for exactly the bytes that follow, each of them
// marked in the trail-byte table. A single byte of a UTF-8 page only has to
// be able to start a character.
bool isCharacter(const cpAttrib* a, const uint8_t* b, int n) {
  if (n == 1) {
    if (isUtf8Page(a)) return b[0] < 0x80 || b[0] > 0xBF;
    return (a->leadByte[b[0]] & LB_TRAILMASK) == 0;
  }
  if ((a->leadByte[b[0]] & LB_TRAILMASK) != n - 1) return false;
  for (int i = 1; i < n; ++i)
    if (a->trailByte[b[i]] == 0) return false;
  return true;
}

// One value of a single-byte list: 0, or 3 when it is not a code.
int addSingle(uint32_t v, const char* cp) {
  if (v < 256) {
    searchList[v] = 1;
    msgn(6570, {cp, static_cast<long long>(v)});
    return 0;
  }
  msgn(6571, {cp, static_cast<long long>(v)});
  return 3;
}

// One value of a multi-byte list: 0, 3 (a single value that is not a
// character, kept), 4 (no room), or -1 (a range value that is not a
// character, dropped).
int addMulti(uint32_t v, bool inRange, const char* cp) {
  uint8_t b[4];
  const int n = valueBytes(v, b);
  const bool ok = isCharacter(pAttr, b, n);
  if (!ok && inRange) return -1;
  if (searchLen + n > kMaxListBytes) return 4;
  std::memcpy(searchList + searchLen, b, static_cast<size_t>(n));
  searchLen += n;
  msgn(ok ? 6570 : 6571, {cp, static_cast<long long>(v)});
  return ok ? 0 : 3;
}

}  // namespace

int ccSetSearch(const char* list, const char* codePage, uint8_t** out) {
  if (out) *out = nullptr;
  ccClearSearch();
  const std::string text = list ? list : "";
  if (static_cast<int32_t>(text.size()) > kMaxListText) {
    msgn(10000);
    return 4;
  }
  const cpAttrib* attr = nullptr;
  if (ccGetAttribStructPtr(codePage, &attr) != 0 || !attr) return 1;
  pAttr = attr;
  std::memset(searchList, 0, sizeof searchList);
  searchLen = 0;
  const char* cp = ccGetCpName(attr);
  const bool multi = (attr->flags & CP_MULTIBYTE) != 0;
  int rc = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    const std::string item = trimmed(text.substr(pos, comma - pos));
    pos = comma + 1;
    if (item.empty()) continue;
    const size_t dash = item.find('-');
    const bool range = dash != std::string::npos;
    const uint32_t lo = range ? bound(item.substr(0, dash)) : bound(item);
    const uint32_t hi = range ? bound(item.substr(dash + 1)) : lo;
    for (uint64_t v = lo; v <= hi; ++v) {
      if (!multi) {
        if (addSingle(static_cast<uint32_t>(v), cp) != 0) {
          // The rest of a range lies beyond the code page as well: one
          // message for it, not one per value.
          rc = 3;
          break;
        }
        continue;
      }
      if (range && v > 0xFFFFFF && (pAttr->leadByte[v >> 24] & LB_TRAILMASK) != 3) {
        // No four-byte character begins with this byte: a wide range skips
        // to the next first byte rather than walk millions of values.
        v |= 0xFFFFFF;
        continue;
      }
      const int r = addMulti(static_cast<uint32_t>(v), range, cp);
      if (r == 4) {
        msgn(10000);
        ccClearSearch();
        return 4;
      }
      if (r == 3) rc = 3;
    }
  }
  pSearch = searchList;
  if (out) *out = pSearch;
  return rc;
}

void ccClearSearch() {
  pSearch = nullptr;
  pAttr = nullptr;
  searchLen = 0;
}

int16_t charSearch(const uint8_t* text, int32_t n) {
  if (!pSearch || !pAttr || searchLen <= 0 || !text) return 0;
  const int first = 1 + (pAttr->leadByte[searchList[0]] & LB_TRAILMASK);
  const int len = first < searchLen ? first : searchLen;
  for (int32_t i = 0; i + len <= n;) {
    if (std::memcmp(text + i, searchList, static_cast<size_t>(len)) == 0)
      return static_cast<int16_t>(i + 1 > 32767 ? 32767 : i + 1);
    i += 1 + (pAttr->leadByte[text[i]] & LB_TRAILMASK);
  }
  return 0;
}

}  // namespace dak
