// Pattern matching (wildcards, privilege patterns, SQL LIKE), keyword
// matching, substring search and replacement, and "!"-separated labels.
#include "runtime/pattern.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "runtime/msg/msg.h"
#include "runtime/charmeasure.h"
#include "runtime/cpattrib.h"
#include "runtime/strcase.h"

namespace dak {

namespace {

using u8 = unsigned char;

u8 at(const char* p) { return static_cast<u8>(*p); }

// Bytes of the character at p (a NUL inside it ends it early).
int charLen(const char* p) {
  if (*p == 0) return 0;
  int n = 1;
  const int t = IS_LB(at(p));
  while (n <= t && p[n] != 0) ++n;
  return n;
}

// A character unit, folded to upper case when asked.
struct Unit {
  char b[8] = {};
  int len = 0;
};

Unit unitAt(const char* p, bool fold) {
  Unit u;
  char raw[8] = {};
  const int n = charLen(p);
  std::memcpy(raw, p, static_cast<size_t>(n));
  if (fold) {
    u.len = capscopn(u.b, raw, 5);
  } else {
    std::memcpy(u.b, raw, static_cast<size_t>(n));
    u.len = n;
  }
  return u;
}

bool sameUnit(const Unit& a, const Unit& b) {
  return a.len == b.len && std::memcmp(a.b, b.b, static_cast<size_t>(a.len)) == 0;
}

bool sameByte(u8 a, u8 b, bool exact, const uint8_t* up) {
  return exact ? a == b : up[a] == up[b];
}

// ---- wildcards ------------------------------------------------------------

struct Star {
  bool exact;
  bool dotWild;     // "." matches any character
  bool multibyte;   // units of the session code page
  const uint8_t* up;
};

// Each matcher below remembers only the last "*" (or "%") it passed: when
// the pattern fails to match further on, the rest after that star is tried
// one character later. An earlier star need never be moved: whatever it
// would let the text skip, the last star can skip as well, so a failure
// from the last star's every place is final. Trying every split of the
// text among all the stars instead takes time exponential in their number
// ("*a*a*a...*b" against "aaa...a"), and recursing once a star takes stack
// in proportion to them.

int starMatch(const char* t, const char* p, const Star& s) {
  const char* restP = nullptr;  // the pattern after the last run of "*"
  const char* restT = nullptr;  // where that rest is being tried
  for (;;) {
    if (s.multibyte && IS_LB(at(p))) {
      if (sameUnit(unitAt(p, !s.exact), unitAt(t, !s.exact))) {
        p += charLen(p);
        t += charLen(t);
        continue;
      }
    } else if (*p == '*') {
      while (*p == '*') ++p;
      if (*p == 0) return 1;
      restP = p;
      restT = t;
      continue;
    } else if (*p == '.' && s.dotWild) {
      if (*t != 0) {
        t += s.multibyte ? charLen(t) : 1;
        ++p;
        continue;
      }
    } else {
      if ((*p == '\\' || *p == '~') && p[1] != 0) {
        ++p;
        if (s.multibyte && IS_LB(at(p))) continue;  // the unit as above
      }
      if (sameByte(at(p), at(t), s.exact, s.up)) {
        if (*p == 0) return 1;
        ++p;
        ++t;
        continue;
      }
    }
    // No match here: the star's rest one character later, up to the end.
    if (!restP || *restT == 0) return 0;
    restT += s.multibyte ? charLen(restT) : 1;
    t = restT;
    p = restP;
  }
}

// ---- privilege patterns -----------------------------------------------------

// A "*" that does not end the pattern has its rest tried at each character
// of the text but not at its end; the rest after a star skips its own
// leading "#" while nothing has been matched yet and firstHash holds.
int prvMatch(const char* t, const char* p, bool firstHash) {
  const uint8_t* up = GlobalUptable;
  if (firstHash && *p == '#') ++p;
  const char* restP = nullptr;
  const char* restT = nullptr;
  bool restHash = false;
  for (;;) {
    if (IS_LB(at(p))) {
      if (sameUnit(unitAt(p, true), unitAt(t, true))) {
        p += charLen(p);
        t += charLen(t);
        firstHash = false;
        continue;
      }
    } else if (*p == '*') {
      ++p;
      if (*p == 0) return 1;
      if (*t == 0) return 0;  // no character to try the rest at, here or later
      if (firstHash && *p == '#') ++p;
      restP = p;
      restT = t;
      restHash = firstHash;
      continue;
    } else {
      firstHash = false;
      if (*p == '.') {
        if (*t != 0) {
          t += charLen(t);
          ++p;
          continue;
        }
      } else {
        if ((*p == '\\' || *p == '~') && p[1] != 0) {
          ++p;
          if (IS_LB(at(p))) continue;
        }
        if (up[at(p)] == up[at(t)]) {
          if (*p == 0) return 1;
          ++p;
          ++t;
          continue;
        }
      }
    }
    if (!restP) return 0;
    restT += charLen(restT);
    if (*restT == 0) return 0;
    t = restT;
    p = restP;
    firstHash = restHash;
  }
}

// ---- SQL LIKE ------------------------------------------------------------

int likeMatch(const char* t, const char* p, char esc, bool exact) {
  const char* restP = nullptr;  // the pattern after the last run of "%"
  const char* restT = nullptr;
  for (;;) {
    if (IS_LB(at(p))) {
      if (sameUnit(unitAt(p, !exact), unitAt(t, !exact))) {
        p += charLen(p);
        t += charLen(t);
        continue;
      }
    } else if (*p == '_' && *p != esc) {
      if (*t != 0) {
        t += charLen(t);
        ++p;
        continue;
      }
    } else if (*p == '%' && *p != esc) {
      // A run of "%" is one "%": "a%%" must match "a".
      while (*p == '%' && *p != esc) ++p;
      if (*p == 0) return 1;
      if (*t == 0) return 0;  // the rest needs a character
      restP = p;
      restT = t;
      continue;
    } else {
      const char* lit = (esc != 0 && *p == esc) ? p + 1 : p;  // validated: "_", "%" or the escape
      if (sameByte(at(lit), at(t), exact, GlobalUptable)) {
        if (*lit == 0) return 1;
        p = lit + 1;
        ++t;
        continue;
      }
    }
    if (!restP) return 0;
    restT += charLen(restT);
    if (*restT == 0) return 0;
    t = restT;
    p = restP;
  }
}

// 1 when every escape byte of the pattern is followed by "_", "%" or itself.
bool likeValid(const char* p, char esc) {
  if (esc == 0) return true;
  while (*p) {
    if (IS_LB(at(p))) {
      p += charLen(p);
      continue;
    }
    if (*p == esc) {
      if (p[1] != '_' && p[1] != '%' && p[1] != esc) return false;
      p += 2;
      continue;
    }
    ++p;
  }
  return true;
}

// ---- substring search ------------------------------------------------------

// The unit at p folded as the search folds it: one-byte characters through
// GlobalUptable, UTF-8 characters through the case maps, double-byte units
// as they are.
uint32_t searchUnit(const char* p, int len, bool exact) {
  uint32_t v = 0;
  for (int i = 0; i < len; ++i) v = (v << 8) | at(p + i);
  if (exact) return v;
  if (len == 1) return GlobalUptable[v];
  if (isUtf8) return ucCaseMap(pGlobCaseMaps, v, false);
  return v;
}

// ---- labels ----------------------------------------------------------------

// Bytes of the label's first line (up to a single "!").
size_t firstLineEnd(const char* label) {
  const char* p = label;
  while (*p) {
    if (*p == '!') {
      if (p[1] != '!') break;
      p += 2;
      continue;
    }
    p += charLen(p);
  }
  return static_cast<size_t>(p - label);
}

// The first line with "!!" turned into "!".
std::string lineText(const char* line) {
  std::string out;
  const char* p = line;
  const char* end = line + firstLineEnd(line);
  while (p < end) {
    if (*p == '!') {
      out += '!';
      p += 2;
      continue;
    }
    int n = charLen(p);
    out.append(p, static_cast<size_t>(n));
    p += n;
  }
  return out;
}

}  // namespace

int ststar(const char* text, const char* pattern, int exact) {
  const Star s{exact != 0, true, pGlobCpAttrib && (pGlobCpAttrib->flags & CP_MULTIBYTE),
               GlobalUptable};
  return starMatch(text, pattern, s);
}

int ststaronly(const char* text, const char* pattern, int exact) {
  const bool mb = pGlobCpAttrib && (pGlobCpAttrib->flags & CP_MULTIBYTE);
  const Star plain{exact != 0, false, mb, GlobalUptable};
  const Star wild{exact != 0, true, mb, GlobalUptable};
  const char* t = text;
  const char* p = pattern;
  for (;;) {
    if (*p == '*') return starMatch(t, p, wild);
    if (mb && IS_LB(at(p))) {
      if (!sameUnit(unitAt(p, !plain.exact), unitAt(t, !plain.exact))) return 0;
      p += charLen(p);
      t += charLen(t);
      continue;
    }
    if ((*p == '\\' || *p == '~') && p[1] != 0) {
      ++p;
      if (mb && IS_LB(at(p))) continue;
    }
    if (!sameByte(at(p), at(t), plain.exact, plain.up)) return 0;
    if (*p == 0) return 1;
    ++p;
    ++t;
  }
}

int dbut_ststar(const char* text, const char* pattern, int exact) {
  const Star s{exact != 0, true, false, dbut_GlobalUptable};
  return starMatch(text, pattern, s);
}

int stprvstr(const char* text, const char* pattern, int firstHash) {
  return prvMatch(text, pattern, firstHash != 0);
}

int stsqlstr(const char* text, const char* pattern, char escape, int exact) {
  if (!likeValid(pattern, escape)) {
    msgn(5109, {pattern});
    return -1;
  }
  return likeMatch(text, pattern, escape, exact != 0);
}

namespace {

int matchWith(const char* text, const char* keyword, const uint8_t* down) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (blank(*text)) ++text;
  size_t n = std::strlen(text);
  while (n > 0 && blank(text[n - 1])) --n;
  if (std::strlen(keyword) != n) return 0;
  for (size_t i = 0; i < n; ++i)
    if (down[static_cast<u8>(text[i])] != static_cast<u8>(keyword[i])) return 0;
  return 1;
}

}  // namespace

int stmatch(const char* text, const char* keyword) {
  return matchWith(text, keyword, GlobalDntable);
}

int dbut_stmatch(const char* text, const char* keyword) {
  return matchWith(text, keyword, dbut_GlobalDntable);
}

int stLRidx(const char* text, const char* pattern, int exact, int first) {
  if (*pattern == 0) return 0;
  const bool ex = exact != 0;
  const int plen0 = charLen(pattern);
  const uint32_t head = searchUnit(pattern, plen0, ex);
  int found = 0;
  int pos = 1;
  for (const char* t = text; *t; t += charLen(t), ++pos) {
    const int tl = charLen(t);
    if (searchUnit(t, tl, ex) != head) continue;
    const char* p = pattern + plen0;
    const char* u = t + tl;
    bool match = true;
    while (*p) {
      if (*u == 0) return found;  // the text ran out
      const int pl = charLen(p), ul = charLen(u);
      if (searchUnit(p, pl, ex) != searchUnit(u, ul, ex)) {
        match = false;
        break;
      }
      p += pl;
      u += ul;
    }
    if (!match) continue;
    if (first) return pos;
    found = pos;
  }
  return found;
}

int stidx(const char* text, const char* pattern, int exact) {
  return stLRidx(text, pattern, exact, 1);
}

int stidxlong(const char* text, const char* pattern, int exact) {
  return stLRidx(text, pattern, exact, 1);
}

int stridx(const char* text, const char* pattern, int exact) {
  return stLRidx(text, pattern, exact, 0);
}

int dbut_stidx(char* text, char* pattern, int exact) {
  if (*pattern == 0) return 0;
  if (!exact) {
    dbut_caps(text);
    dbut_caps(pattern);
  }
  const char* hit = std::strstr(text, pattern);
  return hit ? static_cast<int>(hit - text) + 1 : 0;
}

int strsub(char* s, char from, char to) {
  const bool stepOver = IS_LB(static_cast<u8>(from)) || IS_TRAIL(static_cast<u8>(from));
  int count = 0;
  for (char* p = s; *p;) {
    if (stepOver && IS_LB(at(p))) {
      p += charLen(p);
      continue;
    }
    if (*p == from) {
      *p = to;
      ++count;
    }
    ++p;
  }
  return count;
}

char* strsubs(char* start, char* end, const char* const* search, const char* const* repl,
              size_t room) {
  char* p = start;
  while (p < end && *p) {
    if (IS_LB(at(p))) {
      p += charLen(p);
      continue;
    }
    bool replaced = false;
    for (size_t i = 0; search[i] && repl[i]; ++i) {
      const size_t sl = std::strlen(search[i]);
      if (sl == 0 || sl > static_cast<size_t>(end - p) || std::memcmp(p, search[i], sl) != 0)
        continue;
      const size_t rl = std::strlen(repl[i]);
      if (rl != sl) {
        char* tail = p + sl;
        const size_t tailLen = std::strlen(tail) + 1;  // with the NUL
        const size_t used = static_cast<size_t>(tail - start) + tailLen;
        if (rl > sl && used + (rl - sl) > room) return nullptr;
        std::memmove(p + rl, tail, tailLen);
        end += static_cast<ptrdiff_t>(rl) - static_cast<ptrdiff_t>(sl);
      }
      std::memcpy(p, repl[i], rl);
      p += rl;
      replaced = true;
      break;
    }
    if (!replaced) ++p;
  }
  return end;
}

int labwidth(const char* label) {
  int widest = 0;
  for (const char* line = label; line;) {
    const std::string text = lineText(line);
    const int w = isUtf8 ? utColLength(text.c_str()) : static_cast<int>(text.size());
    if (w > widest) widest = w;
    const char* next = line + firstLineEnd(line);
    line = (*next == '!' && next[1] != 0) ? next + 1 : nullptr;
  }
  return widest;
}

int labdepth(const char* label) {
  int depth = 1;
  const char* line = label;
  for (;;) {
    const char* next = line + firstLineEnd(line);
    if (*next != '!' || next[1] == 0) return depth;
    ++depth;
    line = next + 1;
  }
}

const char* nthlab(const char* label, int n) {
  if (!label || *label == 0 || n < 1) return nullptr;
  const char* line = label;
  for (int i = 1; i < n; ++i) {
    const char* next = line + firstLineEnd(line);
    if (*next != '!' || next[1] == 0) return nullptr;
    line = next + 1;
  }
  return line;
}

int nlablen(const char* label, int sepFlag) {
  if (!sepFlag) return static_cast<int>(std::strlen(label));
  return static_cast<int>(lineText(label).size());
}

int labcopy(char* dest, const char* label, int sepFlag) {
  if (!sepFlag) {
    const size_t n = std::strlen(label);
    std::memcpy(dest, label, n);
    return static_cast<int>(n);
  }
  const std::string text = lineText(label);
  std::memcpy(dest, text.data(), text.size());
  return static_cast<int>(text.size());
}

}  // namespace dak
