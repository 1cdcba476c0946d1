// Delimited-list lookups, entry copies, separator counts, trims by a
// character set, decimal-text equality, delimiter pairs and descriptor moves.
#include "runtime/strlist.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/cpattrib.h"
#include "runtime/globals.h"
#include "runtime/strcase.h"

namespace dak {

namespace {

using u8 = unsigned char;

inline u8 ub(char c) { return static_cast<u8>(c); }

bool sessionMb() { return pGlobCpAttrib && (pGlobCpAttrib->flags & CP_MULTIBYTE); }
bool sessionU8() { return sessionMb() && (pGlobCpAttrib->flags & CP_UTF8); }

// Bytes of the character at s, stopping at a NUL inside it.
int charLen(const char* s) {
  int t = IS_LB(ub(*s));
  int len = 1;
  while (t-- > 0 && s[len] != '\0') ++len;
  return len;
}

// Bytes of the character at s within `avail` bytes (NULs included).
int charLenCounted(const char* s, int avail) {
  const int len = 1 + IS_LB(ub(*s));
  return len < avail ? len : avail;
}

// True when the character at p (a character start) is the one at c/clen.
bool sameChar(const char* p, const char* c, int clen) {
  for (int i = 0; i < clen; ++i)
    if (p[i] != c[i]) return false;  // stops at p's NUL: c holds none
  return true;
}

// Folded value of the character of `len` bytes at p.
uint32_t foldChar(const char* p, int len) {
  if (len == 1) return GlobalUptable[ub(*p)];
  uint32_t v = 0;
  for (int i = 0; i < len; ++i) v = (v << 8) | ub(p[i]);
  return sessionU8() ? ucCaseMap(pGlobCaseMaps, v, false) : v;
}

bool entryEquals(const char* e, const char* key, int len, bool exact) {
  if (exact) return std::memcmp(e, key, static_cast<size_t>(len)) == 0;
  int i = 0, j = 0;
  while (i < len && j < len) {
    const int li = charLenCounted(e + i, len - i);
    const int lj = charLenCounted(key + j, len - j);
    if (foldChar(e + i, li) != foldChar(key + j, lj)) return false;
    i += li;
    j += lj;
  }
  return i == len && j == len;
}

// Walks the entries of a list: calls f(number, start, length) until it
// answers true (then returns the number) or the list ends (0).
template <typename F>
int forEachEntry(const char* list, const char* sep, int sepLen, F f) {
  int num = 1;
  const char* p = list;
  for (;;) {
    const char* e = p;
    while (*e && !(sepLen && sameChar(e, sep, sepLen))) e += charLen(e);
    if (f(num, p, static_cast<int>(e - p))) return num;
    if (*e == '\0') return 0;
    p = e + sepLen;
    ++num;
  }
}

int sepLength(const char* sep) { return (sep && *sep) ? charLen(sep) : 0; }

// Upper-cases the character of len bytes at p into out (NUL-terminated).
int upperChar(const char* p, int len, char* out) {
  if (len == 1) {
    out[0] = static_cast<char>(GlobalUptable[ub(*p)]);
    out[1] = '\0';
    return 1;
  }
  // A character is at most 8 bytes (a lead byte and up to 7 trailing).
  char in[16] = {};
  if (len > 15) len = 15;
  std::memcpy(in, p, static_cast<size_t>(len));
  return capscopn(out, in, 15);
}

bool setHas(const char* set, const char* c, int clen) {
  for (const char* p = set; *p;) {
    const int l = charLen(p);
    if (l == clen && std::memcmp(p, c, static_cast<size_t>(clen)) == 0) return true;
    p += l;
  }
  return false;
}

bool charInSet(const char* p, int len, const char* set, bool upper) {
  if (!upper) return setHas(set, p, len);
  char u[16];
  const int ul = upperChar(p, len, u);
  return setHas(set, u, ul);
}

constexpr char kDelimTbl[9][2] = {{'&', '@'},  {'(', '{'}, {')', '}'},
                                  {'*', '^'},  {'\'', '`'}, {'<', '['},
                                  {'%', '|'},  {'>', ']'}, {'?', '~'}};

}  // namespace

int utLkup(const char* key, int keylen, const char* list, int exactCase,
           const char* sep) {
  if (keylen < 0) return 0;
  const int sepLen = sepLength(sep);
  return forEachEntry(list, sep, sepLen, [&](int, const char* e, int len) {
    return len == keylen && entryEquals(e, key, len, exactCase != 0);
  });
}

int flkup(const char* key, const char* list, int exactCase, char sep) {
  const char s[2] = {sep, '\0'};
  return utLkup(key, static_cast<int>(std::strlen(key)), list, exactCase, s);
}

int utFentry(char* d, int n, const char* list, const char* sep) {
  if (n < 1) return -1;
  int got = -1;
  forEachEntry(list, sep, sepLength(sep), [&](int num, const char* e, int len) {
    if (num != n) return false;
    std::memcpy(d, e, static_cast<size_t>(len));
    d[len] = '\0';
    got = len;
    return true;
  });
  return got;
}

int fentry(char* d, int n, const char* list, char sep) {
  if (n < 1) return -1;
  const char* p = list;
  for (int num = 1; num < n; ++num) {
    while (*p && *p != sep) ++p;
    if (*p == '\0') return -1;
    ++p;
  }
  int len = 0;
  while (p[len] && p[len] != sep) {
    d[len] = p[len];
    ++len;
  }
  d[len] = '\0';
  return len;
}

int utCountSep(const char* ch, const char* s) {
  if (*ch == '\0') return 0;
  const int clen = charLen(ch);
  int k = 0;
  for (const char* p = s; *p;) {
    const int l = charLen(p);
    if (l == clen && sameChar(p, ch, clen)) ++k;
    p += l;
  }
  return k;
}

int utCountSeps(const char* set, const char* s) {
  int k = 0;
  for (const char* p = s; *p;) {
    const int l = charLen(p);
    if (setHas(set, p, l)) ++k;
    p += l;
  }
  return k;
}

char* utLeftTrim(const char* s, const char* set, int caseFlag) {
  const char* p = s;
  while (*p) {
    const int l = charLen(p);
    if (!charInSet(p, l, set, caseFlag != 0)) break;
    p += l;
  }
  return const_cast<char*>(p);
}

char* utRightTrim(char* b, int len, const char* set, int caseFlag) {
  if (len < 0) len = 0;
  bool mbSet = false;
  if (sessionMb())
    for (const char* p = set; *p; ++p)
      if (IS_LB(ub(*p)) || IS_TRAIL(ub(*p))) mbSet = true;
  int keep = len;
  if (!mbSet) {
    while (keep > 0) {
      const char c = caseFlag ? static_cast<char>(GlobalUptable[ub(b[keep - 1])])
                              : b[keep - 1];
      if (c == '\0' || std::strchr(set, c) == nullptr) break;
      --keep;
    }
  } else {
    const bool u8s = sessionU8();
    while (keep > 0) {
      // The start of the last character: no further back than the longest
      // character. A trail byte that its lead's character does not reach is
      // a stray byte and counts on its own.
      auto isStart = [&](int i) {
        return u8s ? (ub(b[i]) & 0xC0) != 0x80 : firstByte(b + i, b) != 0;
      };
      int start = keep - 1;
      while (start > 0 && keep - start <= LB_TRAILMASK && !isStart(start)) --start;
      if (!isStart(start) || start + 1 + IS_LB(ub(b[start])) < keep)
        start = keep - 1;
      if (!charInSet(b + start, keep - start, set, caseFlag != 0)) break;
      keep = start;
    }
  }
  b[keep] = '\0';
  return b + keep;
}

int utdeccmp(const char* a, int la, const char* b, int lb) {
  if (la <= 1 || lb <= 1) return la != lb ? 1 : 0;
  int i = 0, j = 0;
  const int na = la - 1, nb = lb - 1;
  const bool sa = a[0] == '+' || a[0] == '-';
  const bool sb = b[0] == '+' || b[0] == '-';
  if (sa && sb) {
    if (a[0] != b[0]) return 1;
    i = j = 1;
  } else if (sa) {
    if (a[0] == '-') return 1;
    i = 1;
  } else if (sb) {
    if (b[0] == '-') return 1;
    j = 1;
  }
  while (i < na && a[i] == '0') ++i;
  while (j < nb && b[j] == '0') ++j;
  bool sawPoint = false;
  while (i < na && j < nb) {
    if (a[i] != b[j]) return 1;
    if (a[i] == '.') sawPoint = true;
    ++i;
    ++j;
  }
  if (i == na && j == nb) return 0;
  const char* rest = i < na ? a + i : b + j;
  int restLen = i < na ? na - i : nb - j;
  if (!sawPoint) {
    // The shorter side ended before any point: the longer must be at its
    // point, with only zeros after it.
    if (rest[0] != '.') return 1;
    ++rest;
    --restLen;
  }
  for (int k = 0; k < restLen; ++k)
    if (rest[k] != '0') return 1;
  return 0;
}

char delimiter(char c) {
  for (const auto& pr : kDelimTbl) {
    if (pr[0] == c) return pr[1];
    if (pr[1] == c) return pr[0];
  }
  return '\0';
}

int utdup2dll(int fd, int target, globcntxt* gc) {
  if (fd == target) return fd;
  if (target >= 0) ::close(target);
  const int r = ::fcntl(fd, F_DUPFD, target < 0 ? 0 : target);
  if (r < 0 && gc) gc->oserror = errno;
  return r;
}

int utmovfddll(int fd, int target, globcntxt* gc) {
  if (fd == target) return fd;
  const int r = utdup2dll(fd, target, gc);
  if (r >= 0) ::close(fd);
  return r;
}

}  // namespace dak
