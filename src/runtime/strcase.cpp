// String comparison and case mapping: the library routines that follow the
// session code page and case tables, and the engine's byte-only twins.
#include "runtime/strcase.h"

#include <array>
#include <cctype>
#include <cstring>

#include "runtime/bytestr.h"

namespace dak {

namespace {

using u8 = unsigned char;

inline const u8* up8(const char* s) { return reinterpret_cast<const u8*>(s); }

// Starts from the identity and overrides two ranges, so 0xE9 becomes 0xC9. 0xF7, the division
// sign, has no case and stays. 0xFF has no capital within Latin-1, so it falls to plain 'Y';
// lowering the result gives 'y', not 0xFF.
constexpr std::array<uint8_t, 256> makeLatin1Upper() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = static_cast<uint8_t>(c);
  for (int c = 'a'; c <= 'z'; ++c) t[c] = static_cast<uint8_t>(c - 0x20);
  for (int c = 0xE0; c <= 0xFE; ++c)
    if (c != 0xF7) t[c] = static_cast<uint8_t>(c - 0x20);
  t[0xFF] = 'Y';
  return t;
}

constexpr std::array<uint8_t, 256> makeLatin1Lower() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = static_cast<uint8_t>(c);
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = static_cast<uint8_t>(c + 0x20);
  for (int c = 0xC0; c <= 0xDE; ++c)
    if (c != 0xD7) t[c] = static_cast<uint8_t>(c + 0x20);
  return t;
}

bool isMb(const cpAttrib* r) { return r && (r->flags & CP_MULTIBYTE); }
bool isU8(const cpAttrib* r) { return isMb(r) && (r->flags & CP_UTF8); }
// Number of trailing bytes that follow c; 0 means c stands alone, which holds for every byte when
// the record is null or not multibyte.
int lbOf(const cpAttrib* r, u8 c) {
  return isMb(r) ? (r->leadByte[c] & LB_TRAILMASK) : 0;
}

// One comparison unit: its value and its length in bytes (0 at the end).
struct Unit {
  // Bytes packed first byte highest, so C3 A9 gives 0xC3A9 and comparing two values compares the
  // bytes in order.
  uint32_t v;
  int len;
};

// The unit at s, reading at most `avail` bytes. `fold` maps one-byte
// characters (null: taken as they are).
Unit unitAt(const u8* s, int avail, const uint8_t* fold) {
  // The bound is tested before the byte is read, so nothing is touched once avail is used up.
  if (avail <= 0 || *s == 0) return {0, 0};
  if (int t = lbOf(pGlobCpAttrib, *s)) {
    uint32_t v = *s;
    // A character cut short by avail or by a NUL yields a shorter unit of the bytes present, so
    // stepping by len never jumps over the terminator.
    int len = 1;
    while (len <= t && len < avail && s[len] != 0) v = (v << 8) | s[len++];
    return {v, len};
  }
  return {fold ? fold[*s] : *s, 1};
}

constexpr int kAll = 0x7FFFFFFF;

int outLen(uint32_t v) {
  return v > 0xFFFFFF ? 4 : v > 0xFFFF ? 3 : v > 0xFF ? 2 : 1;
}

// Fills from the last byte backwards, the reverse of the packing in unitAt: 0xC3A9 with len 2
// stores C3, then A9.
void putPacked(char* d, uint32_t v, int len) {
  for (int i = len - 1; i >= 0; --i) {
    d[i] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
}

// Bounded case-mapping copy shared by capscopn (upper) and lccopn (lower).
int mapCopyN(char* d, const char* src, int n, const cpAttrib* rec,
             ucCaseMaps maps, bool lower) {
  const uint8_t* table = lower ? GlobalDntable : GlobalUptable;
  const u8* s = up8(src);
  int w = 0;
  // n bounds the bytes written without the NUL, so d needs n + 1 bytes; a negative n leaves just
  // the terminator.
  if (n < 0) n = 0;
  if (!isMb(rec)) {
    while (w < n && *s) d[w++] = static_cast<char>(table[*s++]);
  } else if (isU8(rec)) {
    while (*s) {
      const int t = lbOf(rec, *s);
      uint32_t v = *s;
      int len = 1;
      while (len <= t && s[len] != 0) v = (v << 8) | s[len++];
      uint32_t m;
      if (maps)
        m = ucCaseMap(maps, v, lower);
      else
        m = (len == 1) ? table[v] : v;
      // Room is measured on the mapped value, since a case form may differ in length from its
      // source. A character that does not fit whole ends the copy: C3 A9 with one byte left writes
      // none of it.
      const int ol = outLen(m);
      if (ol > n - w) break;
      putPacked(d + w, m, ol);
      w += ol;
      s += len;
    }
  } else {
    while (*s) {
      // A lead byte right before the NUL is handled as a one-byte character; copying a pair there
      // would carry s past the terminator.
      if (lbOf(rec, *s) && s[1] != 0) {
        if (n - w < 2) break;
        d[w++] = static_cast<char>(*s++);
        d[w++] = static_cast<char>(*s++);
      } else {
        if (n - w < 1) break;
        d[w++] = static_cast<char>(table[*s++]);
      }
    }
  }
  d[w] = '\0';
  return w;
}

// In-place or copying one-byte mapping that leaves a multibyte character
// (its lead byte and every trailing byte the lead byte gives, up to a NUL)
// alone in multibyte sessions: stepping over two bytes only would take the
// rest of a longer character for characters of their own and, misaligned,
// leave a one-byte character after it unmapped. d may equal s.
int mapSkipLead(char* d, const char* src, const uint8_t* table) {
  const bool mb = isMb(pGlobCpAttrib);
  const u8* s = up8(src);
  // One index serves both reading and writing, so the output is as long as the input, and that is
  // what lets d equal s.
  int i = 0;
  while (s[i]) {
    if (int t = mb ? lbOf(pGlobCpAttrib, s[i]) : 0) {
      d[i] = static_cast<char>(s[i]);
      ++i;
      for (; t > 0 && s[i]; --t, ++i) d[i] = static_cast<char>(s[i]);
      continue;
    }
    d[i] = static_cast<char>(table[s[i]]);
    ++i;
  }
  d[i] = '\0';
  return i;
}

// Follows the C locale, not the case tables. The unsigned parameter keeps the argument in the
// range toupper accepts.
int locUpper(u8 c) { return std::toupper(c); }

// Result of stpcmp's convention from the current pair of folded bytes or
// units; `aEnd`/`bEnd` tell whether the string ended.
int pcmpResult(bool aEnd, bool bEnd, uint32_t a, uint32_t b) {
  // Ends are tested before values: "abc" against "abcd" gives 1, "abcd" against "abc" gives 3,
  // "abd" against "abc" gives 2. Callers have already dealt with both strings ending together.
  if (aEnd) return 1;
  if (bEnd) return 3;
  return a < b ? 1 : 2;
}

bool onlyBlanks(const char* s) {
  for (; *s; ++s)
    if (*s != ' ') return false;
  return true;
}

}  // namespace

// constinit demands initialization at compile time, so the tables are usable even from
// constructors that run before main.
constinit const std::array<uint8_t, 256> ISOL1_uptable = makeLatin1Upper();
constinit const std::array<uint8_t, 256> ISOL1_dntable = makeLatin1Lower();
constinit const std::array<uint8_t, 256> ISOL1_uptablelcl = makeLatin1Upper();

const uint8_t* GlobalUptable = ISOL1_uptable.data();
const uint8_t* GlobalDntable = ISOL1_dntable.data();
// A separate pair of pointers, so repointing the session tables above leaves the dbut_ routines
// that use these unaffected.
const uint8_t* dbut_GlobalUptable = ISOL1_uptable.data();
const uint8_t* dbut_GlobalDntable = ISOL1_dntable.data();
ucCaseMaps pGlobCaseMaps = nullptr;

// v is a character's packed UTF-8 bytes. The high byte of idx picks a page and the low seven bits
// an entry; lower-case entries sit 128 further on page 0 and 64 further elsewhere. 0xC3A9 reads
// page 0xC3 at 41 for upper and 105 for lower. Four-byte characters and malformed values come back
// unchanged.
uint32_t ucCaseMap(ucCaseMaps maps, uint32_t v, bool lower) {
  if (!maps) return v;
  uint32_t idx;
  bool three = false;
  if (v <= 0x7F) {
    idx = v;
  } else if (v >= 0xC280 && v <= 0xDFBF && (v & 0xC0) == 0x80) {
    idx = v;
  } else if (v >= 0xE00000 && v <= 0xEFFFFF && (v & 0xC0C0) == 0x8080) {
    const uint32_t low = v & 0xFFFF;
    // The offsets give each lead byte its own pages, clear of page 0 and of the two-byte pages
    // 0xC2 to 0xDF: E1 lands on 0x01 to 0x40, E2 on 0x41 to 0x80, EF on 0x81 to 0xC0. For E1 B8
    // 81, 0xB881 - 0x7F80 = 0x3901: page 0x39, entry 1.
    switch (v >> 16) {
      case 0xE1: idx = low - 0x7F80; break;
      case 0xE2: idx = low - 0x3F80; break;
      case 0xEF: idx = low + 0x80; break;
      default: return v;
    }
    three = true;
  } else {
    return v;
  }
  const uint32_t page = idx >> 8;
  const uint16_t* pg = maps[page];
  if (!pg) return v;
  const uint32_t pos = (idx & 0x7F) + (lower ? (page == 0 ? 128 : 64) : 0);
  const uint16_t e = pg[pos];
  // A zero entry, like a null page, means the character has no mapping.
  if (e == 0) return v;
  // Three-byte entries hold just the last two bytes, so the lead byte is kept from v; other
  // entries replace the whole value.
  return three ? ((v & 0xFF0000) | e) : e;
}

// --- comparisons ---

int stcomp(const char* a, const char* b) {
  const u8 *x = up8(a), *y = up8(b);
  while (*x && *x == *y) ++x, ++y;
  return *x == *y ? 0 : (*x < *y ? -1 : 1);
}
int dbut_stcomp(const char* a, const char* b) { return stcomp(a, b); }

int stncmp(const char* a, const char* b, int n) {
  const u8 *x = up8(a), *y = up8(b);
  for (int i = 0; i < n; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    // Reached with equal bytes, so both strings end here and nothing beyond their terminators is
    // read.
    if (x[i] == 0) return 0;
  }
  return 0;
}
int dbut_stncmp(const char* a, const char* b, int n) { return stncmp(a, b, n); }

int stpcmp(const char* a, const char* b) {
  const u8 *x = up8(a), *y = up8(b);
  for (;;) {
    const Unit ua = unitAt(x, kAll, GlobalUptable);
    const Unit ub = unitAt(y, kAll, GlobalUptable);
    if (ua.len == 0 && ub.len == 0) return 0;
    // The whole unit: UTF-8 characters of three and four bytes that share
    // their last two bytes are different names.
    if (ua.len == 0 || ub.len == 0 || ua.v != ub.v)
      return pcmpResult(ua.len == 0, ub.len == 0, ua.v, ub.v);
    x += ua.len;
    y += ub.len;
  }
}

int dbut_stpcmp(const char* a, const char* b) {
  const u8 *x = up8(a), *y = up8(b);
  for (;; ++x, ++y) {
    if (*x == 0 && *y == 0) return 0;
    const int ca = locUpper(*x), cb = locUpper(*y);
    if (*x == 0 || *y == 0 || ca != cb)
      return pcmpResult(*x == 0, *y == 0, static_cast<uint32_t>(ca),
                        static_cast<uint32_t>(cb));
  }
}

// Folds stpcmp's codes 1, 2 and 3 into 1: the result tells equality, not order.
int sticmp(const char* a, const char* b) { return stpcmp(a, b) == 0 ? 0 : 1; }
int dbut_sticmp(const char* a, const char* b) {
  return dbut_stpcmp(a, b) == 0 ? 0 : 1;
}

int stbcmp(const char* a, const char* b) {
  const u8 *x = up8(a), *y = up8(b);
  for (;;) {
    const Unit ua = unitAt(x, kAll, GlobalUptable);
    const Unit ub = unitAt(y, kAll, GlobalUptable);
    if (ua.len == 0 && ub.len == 0) return 0;
    // The shorter string counts as padded with blanks: "ab" equals "AB  ", while "ab" against "ab
    // c" gives -1 whatever the first non-blank byte is.
    if (ua.len == 0) return onlyBlanks(reinterpret_cast<const char*>(y)) ? 0 : -1;
    if (ub.len == 0) return onlyBlanks(reinterpret_cast<const char*>(x)) ? 0 : 1;
    if (ua.v != ub.v) return ua.v < ub.v ? -1 : 1;
    x += ua.len;
    y += ub.len;
  }
}

int dbut_stbcmp(const char* a, const char* b) {
  const u8 *x = up8(a), *y = up8(b);
  for (;; ++x, ++y) {
    if (*x == 0 && *y == 0) return 0;
    if (*x == 0) return onlyBlanks(reinterpret_cast<const char*>(y)) ? 0 : -1;
    if (*y == 0) return onlyBlanks(reinterpret_cast<const char*>(x)) ? 0 : 1;
    const int ca = locUpper(*x), cb = locUpper(*y);
    if (ca != cb) return ca < cb ? -1 : 1;
  }
}

int stncmpc(const char* a, const char* b, int n) {
  const u8 *x = up8(a), *y = up8(b);
  const bool u8s = isU8(pGlobCpAttrib);
  const bool useMaps = u8s && pGlobCaseMaps;
  // In UTF-8 sessions with case maps every unit goes through the maps;
  // otherwise one-byte characters go through the one-byte table.
  const uint8_t* fold = useMaps ? nullptr : GlobalUptable;
  // Each side has its own byte budget, because units that map to the same value may differ in
  // length. When either budget runs out without a difference, the answer is 0.
  int na = n, nb = n;
  while (na > 0 && nb > 0) {
    Unit ua = unitAt(x, na, fold);
    Unit ub = unitAt(y, nb, fold);
    if (useMaps) {
      ua.v = ucCaseMap(pGlobCaseMaps, ua.v, false);
      ub.v = ucCaseMap(pGlobCaseMaps, ub.v, false);
    }
    if (ua.v != ub.v || ua.len == 0 || ub.len == 0) {
      if (ua.len == 0 && ub.len == 0) return 0;
      if (ua.len == 0) return -1;
      if (ub.len == 0) return 1;
      return ua.v < ub.v ? -1 : 1;
    }
    x += ua.len;
    y += ub.len;
    na -= ua.len;
    nb -= ub.len;
  }
  return 0;
}

int dbut_stncmpc(const char* a, const char* b, int n) {
  const u8 *x = up8(a), *y = up8(b);
  for (int i = 0; i < n; ++i) {
    const u8 ca = dbut_GlobalUptable[x[i]], cb = dbut_GlobalUptable[y[i]];
    if (ca != cb) return ca < cb ? -1 : 1;
    if (x[i] == 0) return 0;
  }
  return 0;
}

int rawbcmp(const void* a, int la, const void* b, int lb) {
  if (la < 0) la = 0;
  if (lb < 0) lb = 0;
  const int m = la < lb ? la : lb;
  // With no common bytes memcmp is skipped, so a pointer paired with length 0 is not passed to it.
  if (m > 0) {
    const int r = std::memcmp(a, b, static_cast<size_t>(m));
    if (r != 0) return r < 0 ? -1 : 1;
  }
  // The common part is equal, so the shorter buffer sorts first.
  return la == lb ? 0 : (la < lb ? -1 : 1);
}
int dbut_rawbcmp(const void* a, int la, const void* b, int lb) {
  return rawbcmp(a, la, b, lb);
}

int uttrlcmp(const char* a, int la, const char* b, int lb, int raw) {
  // chrrcm answers one before the buffer when all are blanks: length 0.
  auto keptLen = [](const char* s, int n) {
    // Done on integers because the answer may lie one before the buffer, where pointer arithmetic
    // is undefined. "AB  " with n 4 gives index 1, so length 2.
    const uintptr_t last = reinterpret_cast<uintptr_t>(chrrcm(s, ' ', n));
    return static_cast<int>(last + 1 - reinterpret_cast<uintptr_t>(s));
  };
  const int ka = keptLen(a, la), kb = keptLen(b, lb);
  // Differing kept lengths settle the matter before any content is compared; the result is 1 in
  // either direction, so it cannot be used for sorting.
  if (ka != kb) return 1;
  const int r = raw ? rawbcmp(a, ka, b, kb) : stncmpc(a, b, ka);
  return r == 0 ? 0 : 1;
}

// --- case mapping ---

int caps(char* s) { return mapSkipLead(s, s, GlobalUptable); }

int dbut_caps(char* s) {
  int i = 0;
  // Maps every byte through the table, trailing bytes of multibyte characters included, unlike
  // caps.
  for (; s[i]; ++i) s[i] = static_cast<char>(dbut_GlobalUptable[up8(s)[i]]);
  return i;
}

int capscop(char* d, const char* src) {
  const bool mb = isMb(pGlobCpAttrib);
  const u8* s = up8(src);
  int i = 0;
  while (s[i]) {
    if (mb) {
      if (int t = lbOf(pGlobCpAttrib, s[i])) {
        d[i] = static_cast<char>(s[i]);
        ++i;
        for (; t > 0 && s[i]; --t, ++i) d[i] = static_cast<char>(s[i]);
        continue;
      }
    }
    d[i] = static_cast<char>(GlobalUptable[s[i]]);
    ++i;
  }
  d[i] = '\0';
  return i;
}

int dbut_capscop(char* d, const char* s) {
  int i = 0;
  for (; s[i]; ++i) d[i] = static_cast<char>(dbut_GlobalUptable[up8(s)[i]]);
  d[i] = '\0';
  return i;
}

int capscopn(char* d, const char* s, int n) {
  return mapCopyN(d, s, n, pGlobCpAttrib, pGlobCaseMaps, false);
}

// Uses its own fixed Latin-1 table, so repointing GlobalUptable does not change it, yet multibyte
// characters are still skipped by the session's record.
int capscoplcl(char* d, const char* s) {
  return mapSkipLead(d, s, ISOL1_uptablelcl.data());
}

int lc(char* s) { return mapSkipLead(s, s, GlobalDntable); }

int lccopn(char* d, const char* s, int n, const cpAttrib* rec,
           ucCaseMaps maps) {
  // Null arguments fall back to the session's values, so a null maps cannot switch the maps off
  // while the session has some.
  if (!rec) rec = pGlobCpAttrib;
  if (!maps) maps = pGlobCaseMaps;
  return mapCopyN(d, s, n, rec, maps, true);
}

int utI18NCap(int word) { return word & 1; }

}  // namespace dak
