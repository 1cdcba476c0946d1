// The formatter of the stream layer: the directive walk and the padding
// rules of `_printfx` (grammar in format.h) and its stream and buffer
// entry points.
#include "runtime/format.h"

#include <cstdint>

#include "runtime/fileio_ctx.h"

namespace dak {

namespace {

// The state of one formatting call.
struct FmtState {
  globcntxt* gc;
  FxOutFn out;
  void* arg;
  int total = 0;  // bytes output
  bool left = false;
  bool plus = false;
  bool blank = false;
  bool alt = false;
  bool zero = false;
  int width = 0;
  int prec = 0;

  void outbyte(int b) {
    out(b & 0xff, arg, gc);
    ++total;
  }
};

// Outputs `len` bytes of `s` with the padding rules: blanks in front while
// the width exceeds the larger of the length and the precision, zeros up to
// the precision (zero padding), the bytes, pad bytes up to the precision,
// blanks after them to the width when left-justified. Every byte output
// counts against the width.
void padded(FmtState& st, const char* s, int len, char pad) {
  int width = st.width;
  int prec = st.prec;
  if (!st.left) {
    const int need = len > prec ? len : prec;
    for (; width > need; --width) st.outbyte(' ');
  }
  if (pad == '0') {
    for (; prec > len; --prec, --width) st.outbyte('0');
  }
  for (int i = 0; i < len; ++i, --width) st.outbyte(static_cast<unsigned char>(s[i]));
  for (; prec > len; --prec, --width) st.outbyte(pad);
  if (st.left) {
    for (; width > 0; --width) st.outbyte(' ');
  }
}

// Digits of `v` in `base`, written backwards from `end`; returns the start.
// Zero gives no digits: the minimum precision supplies its "0".
char* digits(uint64_t v, unsigned base, bool upper, char* end) {
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char* p = end;
  while (v) {
    *--p = set[v % base];
    v /= base;
  }
  return p;
}

}  // namespace

int _printfx(globcntxt* gc, FxOutFn out, void* arg, const char* format, va_list ap) {
  FmtState st{gc, out, arg};
  if (!format) return 0;
  va_list args;
  va_copy(args, ap);
  for (const char* p = format; *p; ++p) {
    if (*p != '%') {
      st.outbyte(static_cast<unsigned char>(*p));
      continue;
    }
    ++p;
    st.left = st.plus = st.blank = st.alt = st.zero = false;
    for (;; ++p) {
      if (*p == '-') st.left = true;
      else if (*p == '+') st.plus = true;
      else if (*p == ' ') st.blank = true;
      else if (*p == '#') st.alt = true;
      else break;
    }
    if (*p == '0') {
      st.zero = true;
      ++p;
    }
    st.width = 0;
    if (*p == '*') {
      st.width = va_arg(args, int);
      if (st.width < 0) {
        st.left = true;
        st.width = st.width == INT32_MIN ? INT32_MAX : -st.width;
      }
      ++p;
    } else {
      for (; *p >= '0' && *p <= '9'; ++p) {
        if (st.width < 100000000) st.width = st.width * 10 + (*p - '0');
      }
    }
    bool hasPrec = false;
    st.prec = 0;
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        st.prec = va_arg(args, int);
        hasPrec = st.prec >= 0;
        if (!hasPrec) st.prec = 0;
        ++p;
      } else if (*p >= '0' && *p <= '9') {
        hasPrec = true;
        for (; *p >= '0' && *p <= '9'; ++p) {
          if (st.prec < 100000000) st.prec = st.prec * 10 + (*p - '0');
        }
      }
    }
    bool wide = false;
    if (*p == 'l') {
      wide = true;
      ++p;
    }
    const char conv = *p;
    if (conv == 'd' || conv == 'u' || conv == 'o' || conv == 'x' || conv == 'X') {
      if (!hasPrec) st.prec = 1;
      if (st.zero) st.prec = st.width > 1 ? st.width : 1;
    }
    char buf[32];  // 22 octal digits of a 64-bit value and a "0"
    char* end = buf + sizeof buf;
    switch (conv) {
      case 'd': {
        const int64_t v = wide ? va_arg(args, int64_t) : va_arg(args, int);
        const uint64_t mag = v < 0 ? uint64_t{0} - static_cast<uint64_t>(v)
                                   : static_cast<uint64_t>(v);
        if (v < 0) st.outbyte('-');
        else if (st.plus) st.outbyte('+');
        else if (st.blank) st.outbyte(' ');
        char* s = digits(mag, 10, false, end);
        padded(st, s, static_cast<int>(end - s), '0');
        break;
      }
      case 'u':
      case 'o':
      case 'x':
      case 'X': {
        const uint64_t v = wide ? va_arg(args, uint64_t) : va_arg(args, unsigned);
        const unsigned base = conv == 'u' ? 10 : conv == 'o' ? 8 : 16;
        char* s = digits(v, base, conv == 'X', end);
        if (conv == 'o' && st.alt && (s == end || *s != '0')) *--s = '0';
        if ((conv == 'x' || conv == 'X') && st.alt) {
          st.outbyte('0');
          st.outbyte(conv);
        }
        padded(st, s, static_cast<int>(end - s), '0');
        break;
      }
      case 'c':
        st.outbyte(va_arg(args, int));
        break;
      case 's': {
        const char* s = va_arg(args, const char*);
        if (!s) s = "(null)";
        // Measure no further than a cutting precision needs.
        int len = 0;
        while (s[len] && (!hasPrec || len < st.prec)) ++len;
        if (hasPrec && s[len]) {  // longer than the precision: cut, no padding
          for (int i = 0; i < len; ++i) st.outbyte(static_cast<unsigned char>(s[i]));
        } else {
          padded(st, s, len, ' ');
        }
        break;
      }
      case '%':
        st.outbyte('%');
        break;
      default:  // unknown conversion, or the format ended inside a directive
        va_end(args);
        return -1;
    }
  }
  va_end(args);
  return st.total;
}

int _fputc(int byte, void* arg, globcntxt* gc) {
  if (!arg) return -1;  // no context, so no standard output record
  return putcx(byte, static_cast<filex*>(arg), gc);
}

int putbytexdll(int byte, void* cursor, globcntxt*) {
  char*& p = *static_cast<char**>(cursor);
  *p++ = static_cast<char>(byte);
  *p = '\0';
  return byte & 0xff;
}

int putbytex(int byte, void* cursor) { return putbytexdll(byte, cursor, utCtx()); }

int printfxdll(globcntxt* gc, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const int n = _printfx(gc, _fputc, fxstdrec(gc, 1), format, ap);
  va_end(ap);
  return n;
}

int printfx(const char* format, ...) {
  globcntxt* gc = utCtx();
  va_list ap;
  va_start(ap, format);
  const int n = _printfx(gc, _fputc, fxstdrec(gc, 1), format, ap);
  va_end(ap);
  return n;
}

int fprintfxdll(globcntxt* gc, filex* f, const char* format, ...) {
  if (!f) return 0;
  va_list ap;
  va_start(ap, format);
  const int n = _printfx(gc, _fputc, f, format, ap);
  va_end(ap);
  return n;
}

int fprintfx(filex* f, const char* format, ...) {
  if (!f) return 0;
  globcntxt* gc = utCtx();
  va_list ap;
  va_start(ap, format);
  const int n = _printfx(gc, _fputc, f, format, ap);
  va_end(ap);
  return n;
}

}  // namespace dak
