// Fuzz target: wildcard, privilege and LIKE matching, substring search,
// replacement within a bounded buffer and the label routines over arbitrary
// bytes in single-byte, UTF-8 and double-byte sessions. Inputs live in heap
// blocks of exactly their size, so any read past a terminator is caught.
// Cross-checks: in a single-byte session a text matches itself escaped, and
// the engine copy agrees with the library routine on ASCII. In the
// single-byte session the wildcard, privilege and LIKE matches and the
// first and last occurrence must also equal a reference written here from
// their rules (bytes folded through the session's upper-case table unless
// exact case is asked).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/cpattrib.h"
#include "runtime/pattern.h"
#include "runtime/strcase.h"

#include "fuzzsupport.h"

[[noreturn]] void failAt(int line) {
  std::fprintf(stderr, "pattern_fuzz: check failed at line %d\n", line);
  std::abort();
}
#define check(ok) ((ok) ? (void)0 : failAt(__LINE__))
using dakfuzz::cstr;

namespace {

uint8_t fold(char c, bool exact) {
  const uint8_t b = static_cast<uint8_t>(c);
  return exact ? b : dak::GlobalUptable[b];
}

// Wildcards: "*" any run (tried at each position and at the text's end),
// "." any one character (`dot`), "\" or "~" make the next byte literal;
// other bytes equal, with both NULs a match.
int modelStar(const char* t, const char* p, bool exact, bool dot) {
  for (;;) {
    if (*p == '*') {
      while (*p == '*') ++p;
      if (!*p) return 1;
      for (;; ++t) {
        if (modelStar(t, p, exact, true)) return 1;
        if (!*t) return 0;
      }
    }
    if (dot && *p == '.') {
      if (!*t) return 0;
      ++p, ++t;
      continue;
    }
    if ((*p == '\\' || *p == '~') && p[1]) ++p;
    if (fold(*p, exact) != fold(*t, exact)) return 0;
    if (!*p) return 1;
    ++p, ++t;
  }
}

// Privilege patterns: as wildcards with case ignored, but a "*" followed
// by more pattern is tried only where the text still has a character. With
// `hash` a leading "#" is skipped, and so is one leading the rest after a
// star while nothing has been matched yet.
int modelPriv(const char* t, const char* p, bool hash) {
  if (hash && *p == '#') ++p;
  for (;;) {
    if (*p == '*') {
      if (!p[1]) return 1;
      for (; *t; ++t)
        if (modelPriv(t, p + 1, hash)) return 1;
      return 0;
    }
    hash = false;
    if (*p == '.') {
      if (!*t) return 0;
      ++p, ++t;
      continue;
    }
    if ((*p == '\\' || *p == '~') && p[1]) ++p;
    if (fold(*p, false) != fold(*t, false)) return 0;
    if (!*p) return 1;
    ++p, ++t;
  }
}

// LIKE without an escape byte: "_" one character; a run of "%" is one
// "%" (so "a%%" matches "a", as "a%" does), which gives 1 when it ends the
// pattern, else the rest is tried at each position while the text has
// characters.
int modelLike(const char* t, const char* p, bool exact) {
  for (;;) {
    if (*p == '%') {
      while (*p == '%') ++p;
      if (!*p) return 1;
      for (; *t; ++t)
        if (modelLike(t, p, exact)) return 1;
      return 0;
    }
    if (*p == '_') {
      if (!*t) return 0;
      ++p, ++t;
      continue;
    }
    if (fold(*p, exact) != fold(*t, exact)) return 0;
    if (!*p) return 1;
    ++p, ++t;
  }
}

// 1-based position of the first or last (overlapping) occurrence; 0 for
// none or an empty pattern.
int modelIndex(const char* t, const char* p, bool exact, bool first) {
  const size_t tn = std::strlen(t), pn = std::strlen(p);
  if (pn == 0 || pn > tn) return 0;
  int found = 0;
  for (size_t i = 0; i + pn <= tn; ++i) {
    size_t k = 0;
    while (k < pn && fold(t[i + k], exact) == fold(p[k], exact)) ++k;
    if (k == pn) {
      found = static_cast<int>(i) + 1;
      if (first) return found;
    }
  }
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dak;
  if (size < 2) return 0;
  static const cpAttrib utf8 = cpMakeUtf8();
  static const cpAttrib dbcs = cpMakeDbcs("FUZZ-DBCS", 0x81, 0x9F, 0x40, 0xFC);
  const cpAttrib* recs[] = {nullptr, &utf8, &dbcs};
  const int which = data[0] % 3;
  cpSessionScope scope(recs[which]);
  const int exact = data[1] & 1;
  data += 2;
  size -= 2;
  // Text and pattern, cut short: the matchers backtrack.
  size_t cut = 0;
  while (cut < size && data[cut] != 0) ++cut;
  std::vector<char> text = cstr(data, cut < 12 ? cut : 12);
  const uint8_t* rest = cut < size ? data + cut + 1 : data + size;
  const size_t restLen = cut < size ? size - cut - 1 : 0;
  std::vector<char> pattern = cstr(rest, restLen < 12 ? restLen : 12);

  const int s = ststar(text.data(), pattern.data(), exact);
  check(s == 0 || s == 1);
  check(ststaronly(text.data(), pattern.data(), exact) <= 1);
  check(stprvstr(text.data(), pattern.data(), exact) <= 1);
  const int l = stsqlstr(text.data(), pattern.data(), 0, exact);
  check(l == 0 || l == 1);
  const int d = dbut_ststar(text.data(), pattern.data(), exact);
  if (which == 0) {
    bool ascii = true;
    for (char c : text) ascii = ascii && static_cast<uint8_t>(c) < 0x80;
    for (char c : pattern) ascii = ascii && static_cast<uint8_t>(c) < 0x80;
    if (ascii) check(d == s);
    std::string escaped;
    for (size_t i = 0; i + 1 < text.size(); ++i) {
      escaped += '\\';
      escaped += text[i];
    }
    check(ststar(text.data(), escaped.c_str(), 1) == 1);
  }
  const int first = stidx(text.data(), pattern.data(), exact);
  const int last = stridx(text.data(), pattern.data(), exact);
  check(first >= 0 && last >= first && (first == 0) == (last == 0));
  if (which == 0) {
    const char* t = text.data();
    const char* p = pattern.data();
    check(s == modelStar(t, p, exact, true));
    check(ststaronly(t, p, exact) == modelStar(t, p, exact, false));
    check(stprvstr(t, p, exact) == modelPriv(t, p, exact));
    check(l == modelLike(t, p, exact));
    check(first == modelIndex(t, p, exact, true));
    check(last == modelIndex(t, p, exact, false));
  }

  // Labels.
  check(labdepth(text.data()) >= 1);
  check(labwidth(text.data()) >= 0);
  const int depth = labdepth(text.data());
  if (text.size() > 1) {
    check(nthlab(text.data(), depth) != nullptr);
    check(nthlab(text.data(), depth + 1) == nullptr);
  }
  std::vector<char> dest(text.size());
  check(labcopy(dest.data(), text.data(), 1) == nlablen(text.data(), 1));

  // Replacement in a buffer of exactly its room.
  const size_t room = text.size() + 6;
  std::vector<char> buf(room);
  std::memcpy(buf.data(), text.data(), text.size());
  std::string from(pattern.data(), pattern.size() - 1 < 3 ? pattern.size() - 1 : 3);
  const char* search[] = {from.c_str(), nullptr};
  const char* repl[] = {"<+>", nullptr};
  char* end = strsubs(buf.data(), buf.data() + text.size() - 1, search, repl, room);
  if (end) check(end <= buf.data() + room - 1);
  check(std::memchr(buf.data(), 0, room) != nullptr);
  return 0;
}
