// Path texts: absolute forms, compression, separators, suffixes and
// components. The library routines step over multibyte characters of the
// session code page whole; the dbut_ twins see plain bytes.
#include "runtime/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/cpattrib.h"
#include "runtime/fileio_ctx.h"
#include "runtime/strcase.h"

namespace dak {

namespace {

// Bytes of the character starting at `p` (never past the terminator).
size_t charLen(const char* p, bool cp) {
  if (!cp) return 1;
  size_t n = 1 + static_cast<size_t>(IS_LB(static_cast<unsigned char>(*p)));
  for (size_t i = 1; i < n; ++i)
    if (p[i] == '\0') return i;
  return n;
}

// Offsets of the characters of `s` that are whole one-byte characters equal
// to one of `seps`, in order.
std::vector<size_t> sepPositions(std::string_view s, bool cp, const char* seps) {
  std::vector<size_t> out;
  for (size_t i = 0; i < s.size();) {
    const size_t n = charLen(s.data() + i, cp);
    if (n == 1 && std::strchr(seps, s[i]) && s[i] != '\0') out.push_back(i);
    i += n;
  }
  return out;
}

// Offset of the last whole "/" (or any of `seps`), or npos.
size_t lastSep(std::string_view s, bool cp, const char* seps = "/") {
  const auto v = sepPositions(s, cp, seps);
  return v.empty() ? std::string_view::npos : v.back();
}

// Offset of the last whole "." at or after `from`, or npos.
size_t lastDot(std::string_view s, bool cp, size_t from) {
  size_t found = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    const size_t n = charLen(s.data() + i, cp);
    if (n == 1 && s[i] == '.' && i >= from) found = i;
    i += n;
  }
  return found;
}

bool endsWithSlash(std::string_view s, bool cp, const char* seps = "/") {
  if (s.empty()) return false;
  const size_t p = lastSep(s, cp, seps);
  return p != std::string_view::npos && p + 1 == s.size();
}

size_t compress(char* path, bool cp) {
  if (!path) return 0;
  const std::string_view s(path);
  if (s.empty()) return 0;
  const bool absolute = s[0] == '/';
  // Components between whole slashes; empty ones are doubled slashes.
  std::vector<std::string_view> comps;
  size_t start = 0;
  for (size_t p : sepPositions(s, cp, "/")) {
    comps.push_back(s.substr(start, p - start));
    start = p + 1;
  }
  comps.push_back(s.substr(start));

  std::vector<std::string_view> kept;
  for (size_t i = 0; i < comps.size(); ++i) {
    const std::string_view c = comps[i];
    if (c.empty()) continue;
    // A "." that follows a slash goes; a leading one of a relative path stays.
    if (c == "." && (absolute || i > 0)) continue;
    if (c == "..") {
      if (!kept.empty() && kept.back()[0] != '.') {
        kept.pop_back();
        continue;
      }
      if (kept.empty() && absolute) continue;  // "/.." is "/"
    }
    kept.push_back(c);
  }
  std::string out;
  if (absolute) out = "/";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out.append(kept[i]);
  }
  // The result is never longer than the input: components only go.
  std::memcpy(path, out.c_str(), out.size() + 1);
  return out.size();
}

int appendText(char* path, size_t size, std::string_view text) {
  const size_t len = std::strlen(path);
  if (len + text.size() + 1 > size) return 0;
  std::memcpy(path + len, text.data(), text.size());
  path[len + text.size()] = '\0';
  return 1;
}

int psep(char* path, size_t size, bool cp) {
  if (!path || !*path || endsWithSlash(path, cp)) return 0;
  return appendText(path, size, "/");
}

// The path ends with `suffix` ignoring case, at a character boundary.
bool endsWithIgnoreCase(const char* path, const char* suffix, bool cp) {
  const size_t pl = std::strlen(path), sl = std::strlen(suffix);
  if (sl > pl) return false;
  if (sl == 0) return true;
  const char* tail = path + pl - sl;
  if (cp) {
    if (!firstByte(tail, path)) return false;
    return stncmpc(tail, suffix, static_cast<int>(sl)) == 0;
  }
  return dbut_stncmpc(tail, suffix, static_cast<int>(sl)) == 0;
}

int sufix(char* path, size_t size, const char* suffix, bool cp) {
  if (!path || !suffix) return 0;
  if (endsWithIgnoreCase(path, suffix, cp)) return 0;
  return appendText(path, size, suffix);
}

char* strip(char* path, const char* suffix, bool cp) {
  if (!path || !suffix) return nullptr;
  const size_t pl = std::strlen(path), sl = std::strlen(suffix);
  if (sl > pl || !endsWithIgnoreCase(path, suffix, cp)) return nullptr;
  path[pl - sl] = '\0';
  return path;
}

const char* comp(const char* path, bool cp) {
  if (!path) return nullptr;
  const size_t p = lastSep(path, cp);
  return p == std::string_view::npos ? path : path + p + 1;
}

int complen(const char* c) {
  int n = 0;
  while (c && c[n] && c[n] != '/') ++n;
  return n;
}

char* cutPath(char* path, bool cp) {
  if (!path) return nullptr;
  const size_t p = lastSep(path, cp, "/\\");
  if (p != std::string_view::npos) path[p] = '\0';
  return path;
}

int sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

int cmpsuf(const char* path, const char* suffix, bool cp) {
  if (!path || !suffix) return 0;
  const char* c = comp(path, cp);
  const size_t cl = std::strlen(c), sl = std::strlen(suffix);
  if (cl <= sl) return 0;
  return std::memcmp(c + cl - sl, suffix, sl) == 0 ? 1 : 0;
}

size_t pwd(char* buf, size_t cap) {
  if (!buf) return 0;
  if (!::getcwd(buf, cap)) {
    buf[0] = '\0';
    return 0;
  }
  size_t n = std::strlen(buf);
  if (n > 0 && buf[n - 1] == '\n') buf[--n] = '\0';
  return n;
}

// The whole text is made and compressed before it is measured, and taken
// only when it fits: cut to the buffer it would name another file (the
// folder in front of a run of slashes, a name without its last letters).
// A relative name needs the current directory: one not recorded at start
// (deeper than the start-up's buffer) or too deep for the twin's buffer is
// asked of the system in room for any path, never taken as "" (which made
// the name one at the root).
char* apath(globcntxt* gc, char* buf, size_t size, const char* name,
            const char* suffix, bool recorded) {
  if (!buf) return nullptr;
  if (size == 0) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  if (!name) name = "";
  if (!suffix) suffix = "";
  buf[0] = '\0';
  std::string text;
  if (name[0] != '/') {
    std::string cwd = recorded ? utCtxCwd(gc) : "";
    if (cwd.empty()) {
      std::vector<char> tmp(PATH_MAX + 1);
      if (pwd(tmp.data(), tmp.size()) == 0) return nullptr;  // errno from getcwd
      cwd = tmp.data();
    }
    text = cwd;
    if (*name && !endsWithSlash(cwd, recorded, "/\\")) text += '/';
  }
  text += name;
  text += suffix;
  const size_t len = recorded ? utfCompressPath(text.data()) : dbut_utfCompressPath(text.data());
  if (len + 1 > size) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  std::memcpy(buf, text.data(), len + 1);
  return buf + len;
}

}  // namespace

// ---- absolute paths ---------------------------------------------------------

char* utapath(globcntxt* gc, char* buf, size_t size, const char* name,
              const char* suffix) {
  return apath(gc, buf, size, name, suffix, true);
}

char* dbut_utapath(globcntxt* gc, char* buf, size_t size, const char* name,
                   const char* suffix) {
  return apath(gc, buf, size, name, suffix, false);
}

// No conversion table from the file-system code page exists before the
// code-page set-up makes one, so the directory is the session's text as is.
size_t utpwd(char* buf) { return pwd(buf, 256); }
size_t dbut_utpwd(char* buf) { return pwd(buf, kUtPathMax + 1); }

// ---- compression and kinds --------------------------------------------------

size_t utfCompressPath(char* path) { return compress(path, true); }
size_t dbut_utfCompressPath(char* path) { return compress(path, false); }

int abspath(const char* p) {
  if (!p) return 0;
  if (p[0] == '/') return 1;
  if (p[0] == '.' && (p[1] == '\0' || p[1] == '/')) return 2;
  if (p[0] == '.' && p[1] == '.' && (p[2] == '\0' || p[2] == '/')) return 3;
  return 0;
}

int dbut_utfabspath(const char* p) { return abspath(p) ? 1 : 0; }

// ---- appending --------------------------------------------------------------

int utfpsep(char* path, size_t size) { return psep(path, size, true); }
int dbut_utfpsep(char* path, size_t size) { return psep(path, size, false); }

int utfpcat(char* path, size_t size, const char* text) {
  return path && text ? appendText(path, size, text) : 0;
}
int dbut_utfpcat(char* path, size_t size, const char* text) {
  return utfpcat(path, size, text);
}

int utfsufix(char* path, size_t size, const char* suffix) {
  return sufix(path, size, suffix, true);
}
int dbut_utfsufix(char* path, size_t size, const char* suffix) {
  return sufix(path, size, suffix, false);
}

char* utfstrip(char* path, const char* suffix) { return strip(path, suffix, true); }
char* dbut_utfstrip(char* path, const char* suffix) {
  return strip(path, suffix, false);
}

// ---- components ---------------------------------------------------------------

void utfdelsuffix(char* path) {
  if (!path) return;
  char* c = const_cast<char*>(comp(path, true));
  const size_t d = lastDot(c, true, 0);
  if (d != std::string_view::npos && d > 0) c[d] = '\0';
}

const char* utfendpr(const char* path) {
  if (!path || !*path) return nullptr;
  const size_t d = lastDot(path, true, 1);
  if (d != std::string_view::npos) return path + d - 1;
  return path + std::strlen(path) - 1;
}

const char* utfcomp(const char* path) { return comp(path, true); }
const char* dbut_utfcomp(const char* path) { return comp(path, false); }
int utfcomplen(const char* c) { return complen(c); }
int dbut_utfcomplen(const char* c) { return complen(c); }

char* utfpath(char* path) { return cutPath(path, true); }
char* dbut_utfpath(char* path) { return cutPath(path, false); }

int utfcmp(const char* a, const char* b) { return sign(stcomp(a, b)); }
int dbut_utfcmp(const char* a, const char* b) { return sign(std::strcmp(a, b)); }

int utfcmpSlash(const char* a, const char* b) {
  // Character by character; a one-byte "\" reads as "/".
  for (;;) {
    const size_t na = charLen(a, true), nb = charLen(b, true);
    auto unit = [](const char* p, size_t n) {
      uint32_t u = 0;
      for (size_t i = 0; i < n; ++i) u = (u << 8) | static_cast<unsigned char>(p[i]);
      return (n == 1 && u == '\\') ? static_cast<uint32_t>('/') : u;
    };
    const uint32_t ua = *a ? unit(a, na) : 0, ub = *b ? unit(b, nb) : 0;
    if (ua != ub) return ua < ub ? -1 : 1;
    if (ua == 0) return 0;
    a += na;
    b += nb;
  }
}

int utcmpsuf(const char* path, const char* suffix) {
  return cmpsuf(path, suffix, true);
}
int dbut_utcmpsuf(const char* path, const char* suffix) {
  return cmpsuf(path, suffix, false);
}

int utfgpth(char* elem, const char** list, size_t size) {
  if (!elem || !list || size == 0) return 0;
  elem[0] = '\0';
  if (!*list) return 0;
  const char* p = *list;
  const char* comma = std::strchr(p, ',');
  const size_t full = comma ? static_cast<size_t>(comma - p) : std::strlen(p);
  const size_t n = std::min(full, size - 1);
  std::memcpy(elem, p, n);
  elem[n] = '\0';
  *list = comma ? comma + 1 : nullptr;
  return static_cast<int>(n);
}

int dbut_utMakePathname(char* buf, size_t size, const char* first,
                        const char* second) {
  if (!buf || !first || !second) return DBUT_NULL_ARG;
  const size_t a = std::strlen(first), b = std::strlen(second);
  if (size < a + b + 1) return DBUT_NAME_TOO_LONG;
  std::memmove(buf, first, a);
  std::memcpy(buf + a, second, b);
  buf[a + b] = '\0';
  return 0;
}

int dbut_utGetDriveFromPath(const char* path, char* buf, int size) {
  if (!path || !buf) return DBUT_NULL_ARG;
  if (size < 1) return DBUT_BAD_SIZE;
  const char* first = std::strchr(path, '/');
  const char* second = first ? std::strchr(first + 1, '/') : nullptr;
  if (!second) return -1;
  const size_t n = std::min(static_cast<size_t>(second - path + 1),
                            static_cast<size_t>(size - 1));
  std::memcpy(buf, path, n);
  buf[n] = '\0';
  return 0;
}

// No file-system code page differs from the session's until the code-page
// set-up makes a conversion table, so the name is copied as is.
int utfOsFilename(char* buf, const char* name, size_t size) {
  if (!buf || !name) return 4;
  const size_t n = std::strlen(name);
  if (n + 1 > size) return 4;
  std::memcpy(buf, name, n + 1);
  return 0;
}

const char* utfDUZ(const char* dir) {
  if (!dir) return nullptr;
  std::string p(dir);
  if (!p.empty() && p.back() != '/') p += '/';
  p += "dakmsgs";
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? dir : nullptr;
}

}  // namespace dak
