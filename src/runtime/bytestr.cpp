// Byte-string primitives of the runtime library: the code-page-aware library
// routines and the engine's byte-only twins.
#include "runtime/bytestr.h"

#include <cctype>
#include <cstring>

#include "runtime/alloc.h"
#include "runtime/cpattrib.h"

namespace dak {

namespace {

using u8 = unsigned char;

// Copies, fills, searches, trims and tests NUL-terminated strings and counted buffers. The
// routines that follow the session code page consult the global pGlobCpAttrib through
// sessionMultibyte or mbSensitive; searches then walk by lead byte, and bounded copies let
// cutCharStart find a character split at the end. The dbut_ twins work on plain bytes, and several
// pairs share one helper. The one piece of state kept here is blankBuffer, which utblnks fills on
// first use and utblnks_free releases. Callers supply the destination buffers and must leave room
// for the NUL where one is written.
inline u8 ub(char c) { return static_cast<u8>(c); }

// With no record loaded the session counts as single-byte, so callers that test this first fall
// back to plain byte handling.
bool sessionMultibyte() {
  return pGlobCpAttrib && (pGlobCpAttrib->flags & CP_MULTIBYTE);
}

bool sessionUtf8() {
  return sessionMultibyte() && (pGlobCpAttrib->flags & CP_UTF8);
}

// True when c could be part of a multibyte character, so that a byte-wise
// comparison might match inside one.
bool mbSensitive(char c) {
  return sessionMultibyte() && (IS_LB(ub(c)) || IS_TRAIL(ub(c)));
}

// Bytes of the character starting at s, stopping at a NUL inside it.
int charLenNul(const char* s) {
  // The lead byte only announces its trail bytes; the loop checks that each is really there. A
  // lead byte announcing two, followed by one byte and the NUL, gives 2, so a caller that advances
  // by the result lands on the NUL and not past it.
  int t = IS_LB(ub(*s));
  int len = 1;
  while (t-- > 0 && s[len] != '\0') ++len;
  return len;
}

bool beginsChar(const char* p, const char* start) {
  // A UTF-8 byte shows by itself whether it starts a character. In other multibyte code pages one
  // value can serve as both lead and trail byte, so firstByte is also given the start of the
  // buffer to judge from.
  if (sessionUtf8()) return (ub(*p) & 0xC0) != 0x80;
  return firstByte(p, start) != 0;
}

// Where the last of the `cnt` bytes at d leaves a multibyte character
// incomplete, the offset of that character's first byte; else -1.
int cutCharStart(const char* d, int cnt) {
  if (cnt <= 0 || !sessionMultibyte()) return -1;
  const char* last = d + cnt - 1;
  // A lead byte in last place has none of its trail bytes, so the cut falls on that byte itself.
  if (IS_LB(ub(*last)) && beginsChar(last, d)) return cnt - 1;
  if (IS_TRAIL(ub(*last)) && !beginsChar(last, d)) {
    // Walk back over trail bytes to the lead byte; no lead byte within the
    // longest possible character means nothing to repair.
    int passed = 1;
    for (const char* p = last; p > d && passed <= LB_TRAILMASK;) {
      --p;
      int t = IS_LB(ub(*p));
      // passed counts the trail bytes from here to the end, so the character is incomplete when
      // its lead byte announces more. In UTF-8, 61 E2 82 gives passed 1 against 2 announced and
      // returns offset 1; 61 C3 A9 gives 1 against 1 and returns -1.
      if (t) return (t > passed) ? static_cast<int>(p - d) : -1;
      if (!IS_TRAIL(ub(*p))) return -1;
      ++passed;
    }
  }
  return -1;
}

// The buffer d needs n + 1 bytes, as the NUL follows even a full copy. With n zero or negative the
// loop is skipped and d becomes an empty string.
int copyN(char* d, const char* s, int n) {
  int i = 0;
  while (i < n && s[i] != '\0') {
    d[i] = s[i];
    ++i;
  }
  d[i] = '\0';
  return i;
}

// Blank buffer: 512 blanks and a NUL, a tracked allocation made on first use
// and kept until utblnks_free. Should the allocation fail, a static copy
// serves instead, so utblnks never answers null.
constexpr int kBlanks = 512;
struct BlankBuffer {
  char b[kBlanks + 1];
  constexpr BlankBuffer() : b() {
    for (int i = 0; i < kBlanks; ++i) b[i] = ' ';
    b[kBlanks] = '\0';
  }
};
constexpr BlankBuffer kBlankFallback;
char* blankBuffer = nullptr;

// Word sets both the alignment and the step. With 8-byte words, an address 3 past a boundary and n
// = 30, five single bytes reach the boundary, three words clear 24 and the tail loop clears the
// last one.
template <typename Word>
void clearWords(u8* p, uint64_t n) {
  // Single bytes up to a word boundary, then words, then the tail.
  while (n > 0 && (reinterpret_cast<uintptr_t>(p) % sizeof(Word)) != 0) {
    *p++ = 0;
    --n;
  }
  const Word zero = 0;
  for (; n >= sizeof(Word); n -= sizeof(Word), p += sizeof(Word))
    std::memcpy(p, &zero, sizeof(Word));
  while (n-- > 0) *p++ = 0;
}

void clearBytes(void* b, int n) {
  u8* p = static_cast<u8*>(b);
  // Has to come before the cast to uint64_t below, which would turn a negative count into a huge
  // one.
  if (n <= 0) return;
  if (n < 20) {
    while (n-- > 0) *p++ = 0;
    return;
  }
  clearWords<uint64_t>(p, static_cast<uint64_t>(n));
}

char* fillBytes(char* b, char c, int n) {
  if (n <= 0) return b;
  u8* p = reinterpret_cast<u8*>(b);
  uint64_t left = static_cast<uint64_t>(n);
  if (left >= 20) {
    // Aligning takes at most three bytes, so left, which is at least 20 here, cannot run out in
    // this loop.
    while ((reinterpret_cast<uintptr_t>(p) % 4) != 0) {
      *p++ = ub(c);
      --left;
    }
    // The multiplication repeats the byte in all four places: 0x20 becomes 0x20202020.
    const uint32_t w = 0x01010101u * ub(c);
    for (; left >= 4; left -= 4, p += 4) std::memcpy(p, &w, 4);
  }
  while (left-- > 0) *p++ = ub(c);
  return reinterpret_cast<char*>(p);
}

// Membership is judged byte by byte, so a multibyte character written in the set counts as several
// separate members. NUL is never a member.
bool inSet(const char* set, char c) {
  if (c == '\0') return false;
  for (; *set; ++set)
    if (*set == c) return true;
  return false;
}

}  // namespace

// --- length, copy and move ---

int stlen(const char* s) { return static_cast<int>(std::strlen(s)); }
int dbut_stlen(const char* s) { return static_cast<int>(std::strlen(s)); }
char* term(char* s) { return s + std::strlen(s); }
const char* term(const char* s) { return s + std::strlen(s); }
char* dbut_term(char* s) { return s + std::strlen(s); }

char* p_stcopy(char* d, const char* s) {
  while ((*d = *s++) != '\0') ++d;
  return d;
}
char* dbut_p_stcopy(char* d, const char* s) { return p_stcopy(d, s); }

char* stmove(char* d, const char* s) {
  while (*s) *d++ = *s++;
  return d;
}
char* dbut_stmove(char* d, const char* s) { return stmove(d, s); }

// The limit is exclusive and no room is reserved for a NUL; a caller that wants to add one must
// pass an end one byte short of the buffer.
char* stemov(char* d, const char* s, const char* end) {
  while (*s && d < end) *d++ = *s++;
  return d;
}

int stncop(char* d, const char* s, int n) {
  int cnt = copyN(d, s, n);
  // The check looks at the copied bytes, so it also drops a character that s itself left
  // unfinished, not just one split by n.
  int cut = cutCharStart(d, cnt);
  if (cut >= 0) {
    d[cut] = '\0';
    cnt = cut;
  }
  return cnt;
}

int dbut_stncop(char* d, const char* s, int n) { return copyN(d, s, n); }

int utdbncop(char* d, const char* s, int n, char fill) {
  int cnt = copyN(d, s, n);
  // Fewer than n bytes means s ended by itself, so the limit split nothing and the tail stays as
  // it is, unlike in stncop.
  if (cnt < n || n <= 0) return cnt;
  int cut = cutCharStart(d, cnt);
  if (cut < 0) return cnt;
  if (fill == '\0') {
    d[cut] = '\0';
    return cut;
  }
  // The fill replaces the first byte of the split character and the NUL drops the rest. With n = 4
  // and 61 62 E2 82 copied in a UTF-8 session, cut is 2, d holds 61 62 and the fill, and 3 is
  // returned.
  d[cut] = fill;
  d[cut + 1] = '\0';
  return cut + 1;
}

char* stnmov(char* d, const char* s, int n) {
  int i = 0;
  while (i < n && s[i] != '\0') {
    d[i] = s[i];
    ++i;
  }
  int cut = cutCharStart(d, i);
  // The cut is always below i, so this NUL overwrites a byte just copied and nothing past the n
  // bytes is touched.
  if (cut >= 0) {
    d[cut] = '\0';
    return d + cut;
  }
  return d + i;
}

void dbut_stnmov(char* d, const char* s, int n) {
  for (int i = 0; i < n && s[i] != '\0'; ++i) d[i] = s[i];
}

int stnpad(char* d, const char* s, int n) {
  // Without this a negative n would put the final NUL in front of d.
  if (n < 0) n = 0;
  int cnt = stncop(d, s, n);
  // Starts at the bytes kept, so the blanks also cover the NUL from stncop and any character it
  // dropped.
  for (int i = cnt; i < n; ++i) d[i] = ' ';
  d[n] = '\0';
  return n;
}

void dbut_bufcopl(void* d, const void* s, int n) {
  if (n <= 0 || d == s) return;
  std::memmove(d, s, static_cast<size_t>(n));
}

void dbut_utblkcp(uint32_t* d, const uint32_t* s, int n) {
  if (n <= 0 || d == s) return;
  // n counts words; it is widened before the multiplication so that the byte size is not computed
  // in 32-bit int.
  std::memmove(d, s, static_cast<size_t>(n) * sizeof(uint32_t));
}

void dbut_bufmov(char* start, char* end, int shift) {
  // An end below start must stop here, as the difference would become an enormous size_t.
  if (shift == 0 || end <= start) return;
  std::memmove(start + shift, start, static_cast<size_t>(end - start));
}

// --- clearing and filling ---

void stnclr(void* b, int n) { clearBytes(b, n); }
void dbut_stnclr(void* b, int n) { clearBytes(b, n); }

void dbut_stnclr64(void* b, uint64_t n) {
  u8* p = static_cast<u8*>(b);
  if (n < 20) {
    while (n-- > 0) *p++ = 0;
    return;
  }
  clearWords<uint32_t>(p, n);
}

char* chrcop(char* b, char c, int n) { return fillBytes(b, c, n); }
char* dbut_chrcop(char* b, char c, int n) { return fillBytes(b, c, n); }

const char* utblnks(int n) {
  // Clamped as given: a count cut to 16 bits first would turn 65,536 blanks
  // into none.
  const int v = n < 0 ? 0 : n > kBlanks ? kBlanks : n;
  if (!blankBuffer) {
    blankBuffer = static_cast<char*>(UT_MALLOC(kBlanks + 1));
    // blankBuffer stays null after a failure, so the next call tries the allocation again.
    if (!blankBuffer) return kBlankFallback.b + (kBlanks - v);
    std::memset(blankBuffer, ' ', kBlanks);
    blankBuffer[kBlanks] = '\0';
  }
  // Entering the buffer v bytes before its NUL yields exactly v blanks without writing anything: v
  // = 3 points at offset 509.
  return blankBuffer + (kBlanks - v);
}

void utblnks_free() {
  UT_FREE(blankBuffer);
  // Makes the next utblnks allocate afresh instead of handing out the freed block.
  blankBuffer = nullptr;
}

// --- search and count ---

char* scan(const char* s, char c) {
  if (!mbSensitive(c)) return dbut_scan(s, c);
  while (*s) {
    int t = IS_LB(ub(*s));
    if (t) {
      // The whole character is stepped over uncompared, so a trail byte with the value of c is not
      // mistaken for a match.
      s += charLenNul(s);
      continue;
    }
    if (*s == c) return const_cast<char*>(s);
    ++s;
  }
  return c == '\0' ? const_cast<char*>(s) : nullptr;
}

char* dbut_scan(const char* s, char c) {
  for (;; ++s) {
    // Compared before the end test, which is what lets c == 0 find the terminator.
    if (*s == c) return const_cast<char*>(s);
    if (*s == '\0') return nullptr;
  }
}

char* scann(const char* b, char c, int n) {
  if (!mbSensitive(c)) return dbut_scann(b, c, n);
  for (int i = 0; i < n;) {
    int t = IS_LB(ub(b[i]));
    if (t) {
      // This may carry i past n when the last character is cut; the loop then simply ends.
      i += 1 + t;  // stepped over, not read
      continue;
    }
    if (b[i] == c) return const_cast<char*>(b + i);
    ++i;
  }
  return nullptr;
}

char* dbut_scann(const char* b, char c, int n) {
  for (int i = 0; i < n; ++i)
    if (b[i] == c) return const_cast<char*>(b + i);
  return nullptr;
}

int chidx(char c, const char* s) {
  const char* p = scan(s, c);
  // For c == 0 scan returns the terminator, which is not a position in the text, so the result is
  // forced to 0.
  return (p && c != '\0') ? static_cast<int>(p - s) + 1 : 0;
}

int chsidx(const char* set, const char* s) {
  const bool mb = sessionMultibyte();
  for (const char* p = s; *p;) {
    if (mb && IS_LB(ub(*p))) {
      p += charLenNul(p);
      continue;
    }
    if (inSet(set, *p)) return static_cast<int>(p - s) + 1;
    ++p;
  }
  return 0;
}

int dbut_chsidx(const char* set, const char* s) {
  for (const char* p = s; *p; ++p)
    if (inSet(set, *p)) return static_cast<int>(p - s) + 1;
  return 0;
}

int utChIdx(const char* ch, const char* s) {
  if (*ch == '\0') return 0;
  const bool mb = sessionMultibyte();
  const int clen = mb ? charLenNul(ch) : 1;
  for (const char* p = s; *p;) {
    const int plen = mb ? charLenNul(p) : 1;
    // Comparing lengths first keeps memcmp inside both strings, since charLenNul never counts a
    // NUL into a character's length.
    if (plen == clen && std::memcmp(p, ch, static_cast<size_t>(clen)) == 0)
      return static_cast<int>(p - s) + 1;
    p += plen;
  }
  return 0;
}

char* chrcmp(const char* b, char c, int n) {
  for (int i = 0; i < n; ++i)
    if (b[i] != c) return const_cast<char*>(b + i);
  return nullptr;
}

char* chrrcm(const char* b, char c, int n) {
  // One before b, formed without pointer arithmetic outside the buffer.
  char* const before =
      reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(b) - 1);
  if (!mbSensitive(c)) {
    for (int i = n - 1; i >= 0; --i)
      if (b[i] != c) return const_cast<char*>(b + i);
    return before;
  }
  if (n <= 0) return before;
  // A last byte other than c is the answer whatever character it belongs to, so no lead byte has
  // to be looked up.
  if (b[n - 1] != c) return const_cast<char*>(b + n - 1);
  int i = n - 1;
  while (i >= 0 && b[i] == c) --i;
  if (i < 0) return before;
  const char* p = b + i;
  const int t = IS_LB(ub(*p));
  // A trail byte can have the value of c, so the run may start inside a character. With i = 4, t =
  // 1 and n = 10, byte 5 still belongs to the character at 4 and b + 5 is returned.
  if (t && beginsChar(p, b)) {
    // The run's first bytes belong to the character that p begins.
    int last = i + t;
    // A character that reaches past the n bytes is clipped to the last of them.
    if (last > n - 1) last = n - 1;
    return const_cast<char*>(b + last);
  }
  return const_cast<char*>(p);
}

int chrcnt(char c, const char* s) {
  int k = 0;
  while (s[k] != '\0' && s[k] == c) ++k;
  return k;
}

int occurns(const char* set, const char* s) {
  int k = 0;
  for (; *s; ++s)
    if (inSet(set, *s)) ++k;
  return k;
}

int copy_n_count(char* d, const char* s, const char* c) {
  int k = 0;
  for (int i = 0;; ++i) {
    d[i] = s[i];
    if (s[i] == '\0') break;
    // The end test comes first, so an empty c counts nothing; only the first byte of c is used.
    if (i > 0 && s[i] == *c) ++k;
  }
  return k;
}

// --- blanks, whitespace and digits ---

int dblank(char* s) {
  int len = stlen(s);
  while (len > 0 && s[len - 1] == ' ') s[--len] = '\0';
  return len;
}
int dbut_dblank(char* s) { return dblank(s); }

void dlblank(char* s) {
  int k = chrcnt(' ', s);
  // The ranges overlap, hence memmove, and the + 1 takes the NUL along.
  if (k > 0) std::memmove(s, s + k, std::strlen(s + k) + 1);
}
void dbut_dlblank(char* s) { dlblank(s); }

// The result points into s, not at its start when leading whitespace was skipped, so a caller that
// owns s must keep the original pointer for freeing it.
char* trim(char* s) {
  int len = stlen(s);
  while (len > 0 && std::isspace(ub(s[len - 1]))) s[--len] = '\0';
  char* p = s;
  while (*p && std::isspace(ub(*p))) ++p;
  return p;
}

// An empty string also answers 1, unlike in the digit tests below.
int isAllWhiteSpace(const char* s) {
  for (; *s; ++s)
    if (!std::isspace(ub(*s))) return 0;
  return 1;
}

int IsNumeric(const char* s) {
  if (*s == '\0') return 0;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return 0;
  return 1;
}

int isNum(const char* s) {
  if (*s == '\0') return 0;
  // The cast through ub matters: a plain char may be negative, which isdigit does not accept.
  for (; *s; ++s)
    if (!std::isdigit(ub(*s))) return 0;
  return 1;
}

int dbut_stnIsNum(const char* b, int n) {
  for (int i = 0; i < n; ++i)
    if (!std::isdigit(ub(b[i]))) return 0;
  return 1;
}

void utVoidNoOp() {}
int utIntNoOp() { return 0; }
void* utPointerNoOp() { return nullptr; }

}  // namespace dak
