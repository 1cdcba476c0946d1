// Display lengths of formats (fmformat.h).
#include "client/fmformat.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "runtime/charmeasure.h"
#include "runtime/cpattrib.h"

namespace dak {

namespace {

// Character-format states.
constexpr int kText = 0;     // literal text
constexpr int kEscape = 1;   // after "~"
constexpr int kFormat = 2;   // after a format character
constexpr int kCount = 3;    // inside a repeat count "(n)"
constexpr int kError = 127;

// The character machine: the next state for byte c in state s.
int chrstate(int s, unsigned char c) {
  if (s == kEscape) return kText;  // any character after "~" is literal
  switch (c) {
    case '~': return s == kCount ? kError : kEscape;
    case '!': case 'x': case 'n': case 'a': case 'X': case 'N': case 'A':
      return s == kCount ? kError : kFormat;
    case '9': return s == kCount ? kCount : kFormat;
    case '(': return s == kFormat ? kCount : s == kCount ? kError : kText;
    case ')': return kText;
    default:
      if (c >= '0' && c <= '8') return s == kCount ? kCount : kText;
      return s == kCount ? kError : kText;
  }
}

// Trailing bytes of the character starting with c in a double-byte
// session; 0 in any other.
int trailing(unsigned char c) { return isDbcs && !isUtf8 ? IS_LB(c) : 0; }

int32_t characterLength(const char* format) {
  const size_t bytes = std::strlen(format);
  int64_t length = 0, repeat = 0;
  int s = kText;
  for (size_t i = 0; i < bytes; ++i) {
    const unsigned char c = static_cast<unsigned char>(format[i]);
    if (isUtf8 && c >= 0x80) {
      // A multibyte character is literal text (or ends a repeat count) of
      // its display columns; bytes that form none are one column, and a
      // byte of the format after them is read for what it is.
      if (s == kCount) break;
      s = kText;
      bool ok = false;
      const size_t n = utUtf8Piece(format + i, bytes - i, &ok);
      length += ok ? utUtf8Width(format + i) : 1;
      if (length > INT32_MAX) return -1;
      i += n - 1;
      continue;
    }
    if (const int more = trailing(c); more > 0) {
      // A double-byte character is literal text (or ends a repeat count).
      if (s == kCount) break;
      s = kText;
      const size_t n = std::min(bytes - i, size_t(more) + 1);
      length += int64_t(n);
      if (length > INT32_MAX) return -1;
      i += n - 1;
      continue;
    }
    const int next = chrstate(s, c);
    if (next == kError) break;
    if (next == kCount) {
      if (s == kFormat) {
        repeat = 0;  // "(" opens the count
      } else {
        repeat = repeat * 10 + (c - '0');
        if (repeat > INT32_MAX) return -1;
      }
    } else if (next == kFormat) {
      ++length;
    } else if (next == kText) {
      length += s == kCount ? repeat - 1 : 1;  // ")" closes a count
    }
    if (length > INT32_MAX) return -1;
    s = next;
  }
  return int32_t(length);
}

int32_t columns(const std::string& text) {
  return isUtf8 ? utColLength(text.c_str()) : int32_t(text.size());
}

}  // namespace

int32_t fmlfmt(int32_t type, const char* format) {
  if (format == nullptr) return 0;
  switch (type) {
    case 1: case 8: case 31: case 104: case 112:  // character, raw, fixchar, internal texts
      return characterLength(format);
    case 3: {  // logical: true text / false text
      const char* slash = std::strchr(format, '/');
      if (slash == nullptr) return columns(format);
      const int32_t t = columns(std::string(format, slash)), f = columns(slash + 1);
      return t > f ? t : f;
    }
    case 4: case 5: case 14: case 41: {  // integer, decimal, com-handle, int64
      // "<" positions after the decimal point take no room when the value
      // has fewer digits, nor does a separator right after a run of them.
      int32_t length = 0;
      bool point = false;
      char previous = 0;
      for (const char* p = format; *p; ++p) {
        const bool skipped = point && (*p == '<' || (*p == ',' && previous == '<'));
        if (*p == '.') point = true;
        if (!skipped) ++length;
        previous = *p;
      }
      return length;
    }
    default:
      return int32_t(std::strlen(format));
  }
}

}  // namespace dak
