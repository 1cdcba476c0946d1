// Fuzz target of the buffered stream layer: the input is a program of
// writes, reads, seeks, flushes and line reads on one read-write stream,
// checked step by step against a model of the file; any disagreement or
// memory fault aborts. The format bytes at the end then drive the formatter,
// either with integer directives (and "*" widths) over 64-bit arguments or,
// when the format's first byte is odd, with text directives over a few
// texts; its bytes and count must equal those of a reference formatter
// written here from the formatter's rules.

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/format.h"
#include "runtime/globals.h"
#include "runtime/stream.h"

#include "fuzzsupport.h"

namespace {

using dakfuzz::Input;

void failAt(int line) {
  std::fprintf(stderr, "stream_fuzz: check failed at line %d\n", line);
  std::abort();
}
#define check(ok) ((ok) ? (void)0 : failAt(__LINE__))

int collect(int byte, void* arg, dak::globcntxt*) {
  static_cast<std::string*>(arg)->push_back(static_cast<char>(byte));
  return 0;
}

struct Formatted {
  int rc;
  std::string out;
  bool huge = false;  // the reference met a width or precision over 100000
};

Formatted callFormat(const char* f, ...) {
  Formatted r{0, {}};
  va_list ap;
  va_start(ap, f);
  r.rc = dak::_printfx(nullptr, collect, &r.out, f, ap);
  va_end(ap);
  return r;
}

// The arguments as the reference formatter takes them: integer arguments
// are 64-bit slots of which an int directive reads the low 32 bits (as the
// variable argument list does on this platform), texts come in their own
// list.
struct ModelArgs {
  const int64_t* ints;
  const char* const* texts;
  size_t next = 0;
  int64_t wide() { return ints[next++]; }
  int32_t narrow() { return static_cast<int32_t>(static_cast<uint32_t>(ints[next++])); }
  const char* text() { return texts[next++]; }
};

// Pads `s` (n bytes) to width w and precision prec with pad byte p:
// leading blanks while the width exceeds the larger of n and the
// precision (unless left-justified), zeros while the precision exceeds n
// (numbers), the bytes, pad bytes while the precision still exceeds n,
// then trailing blanks while the width stays positive (left-justified);
// every byte output counts against the width.
void modelPad(std::string& out, const std::string& s, char p, int64_t w, int64_t prec, bool left) {
  const int64_t n = static_cast<int64_t>(s.size());
  if (!left)
    for (; w > std::max(n, prec); --w) out += ' ';
  if (p == '0')
    for (; prec > n; --prec, --w) out += '0';
  out += s;
  w -= n;
  for (; prec > n; --prec, --w) out += p;
  if (left)
    for (; w > 0; --w) out += ' ';
}

// The reference formatter. Zero's digit string is empty: the minimum
// precision of 1 is what writes its "0".
Formatted modelFormat(const std::string& fmt, ModelArgs a) {
  Formatted r{0, {}};
  std::string& out = r.out;
  const char* c = fmt.c_str();
  while (*c) {
    if (*c != '%') {
      out += *c++;
      continue;
    }
    ++c;
    bool left = false, plus = false, blank = false, alt = false, zero = false;
    for (;; ++c) {
      if (*c == '-') left = true;
      else if (*c == '+') plus = true;
      else if (*c == ' ') blank = true;
      else if (*c == '#') alt = true;
      else break;
    }
    if (*c == '0') zero = true, ++c;
    int64_t w = 0;
    if (*c == '*') {
      w = a.narrow();
      if (w < 0) left = true, w = -w;
      ++c;
    } else {
      for (; *c >= '0' && *c <= '9'; ++c) w = w * 10 + (*c - '0');
    }
    bool hasPrec = false;
    int64_t prec = 0;
    if (*c == '.') {
      ++c;
      if (*c == '*') {
        prec = a.narrow();
        hasPrec = prec >= 0;
        if (!hasPrec) prec = 0;
        ++c;
      } else if (*c >= '0' && *c <= '9') {
        hasPrec = true;
        for (; *c >= '0' && *c <= '9'; ++c) prec = prec * 10 + (*c - '0');
      }
    }
    // A "*" argument may ask for gigabytes: such a format is not run.
    if (w > 100000 || prec > 100000) {
      r.huge = true;
      return r;
    }
    bool wide = false;
    if (*c == 'l') wide = true, ++c;
    const char conv = *c;
    if (conv == '\0' || !std::strchr("duoxXcs%", conv)) {
      r.rc = -1;
      return r;
    }
    ++c;
    if (conv == '%') {
      out += '%';
      continue;
    }
    if (conv == 'c') {
      out += static_cast<char>(a.narrow() & 0xFF);
      continue;
    }
    if (conv == 's') {
      const std::string t = a.text();
      if (hasPrec && prec < static_cast<int64_t>(t.size()))
        out.append(t, 0, static_cast<size_t>(prec));
      else
        modelPad(out, t, ' ', w, prec, left);
      continue;
    }
    if (!hasPrec) prec = 1;
    if (zero) prec = std::max<int64_t>(w, 1);
    uint64_t mag;
    char sign = 0;
    if (conv == 'd') {
      const int64_t v = wide ? a.wide() : a.narrow();
      mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
      sign = v < 0 ? '-' : plus ? '+' : blank ? ' ' : 0;
    } else {
      mag = wide ? static_cast<uint64_t>(a.wide()) : static_cast<uint32_t>(a.narrow());
    }
    const unsigned base = conv == 'o' ? 8 : conv == 'x' || conv == 'X' ? 16 : 10;
    const char* dig = conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string digits;
    for (; mag; mag /= base) digits.insert(digits.begin(), dig[mag % base]);
    if (sign) out += sign;
    if (alt && conv == 'o' && (digits.empty() || digits[0] != '0')) digits.insert(0, "0");
    if (alt && (conv == 'x' || conv == 'X')) out += '0', out += conv;
    modelPad(out, digits, '0', w, prec, left);
  }
  r.rc = static_cast<int>(out.size());
  return r;
}

void checkFormat(std::string fmt, const std::string& textBytes) {
  // Texts mode when the first byte is odd: every letter but "l" becomes
  // "s" and every "*" a "1", so that each directive takes a text.
  const bool texts = !fmt.empty() && (fmt[0] & 1);
  int args = 0;
  int digitRun = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char& b = fmt[i];
    if (b == '\0') b = 'd';
    if (texts) {
      if (((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z')) && b != 'l') b = 's';
      if (b == '*') b = '1';
    } else if (b == 's') {
      b = 'd';
    }
    // Widths and precisions of at most three digits keep the output small.
    digitRun = (b >= '0' && b <= '9') ? digitRun + 1 : 0;
    if (digitRun > 3) b = texts ? 's' : 'd', digitRun = 0;
    // One argument for each "%" and "*" at most: 16 in all.
    if ((b == '%' || b == '*') && ++args > 16) {
      fmt.resize(i);
      break;
    }
  }
  static const int64_t ints[16] = {1,  -2, 3,  -4, 5, 255, 4096, -8, 0, -1,
                                   INT64_MAX, INT32_MIN, 0x12345678, 99999, 7, INT64_MIN};
  const std::string t0(textBytes), t1("abc"), t2(""), t3("a longer text of some words");
  const char* txts[16] = {t0.c_str(), t1.c_str(), t2.c_str(), t3.c_str(), t1.c_str(), t0.c_str(),
                          t2.c_str(), t3.c_str(), t0.c_str(), t1.c_str(), t2.c_str(), t3.c_str(),
                          t1.c_str(), t0.c_str(), t3.c_str(), t2.c_str()};
  const Formatted want = modelFormat(fmt, ModelArgs{ints, txts});
  if (want.huge) return;
  Formatted got;
  if (texts) {
    got = callFormat(fmt.c_str(), txts[0], txts[1], txts[2], txts[3], txts[4], txts[5], txts[6],
                     txts[7], txts[8], txts[9], txts[10], txts[11], txts[12], txts[13], txts[14],
                     txts[15]);
  } else {
    got = callFormat(fmt.c_str(), ints[0], ints[1], ints[2], ints[3], ints[4], ints[5], ints[6],
                     ints[7], ints[8], ints[9], ints[10], ints[11], ints[12], ints[13], ints[14],
                     ints[15]);
  }
  if (got.rc != want.rc || got.out != want.out) {
    std::fprintf(stderr, "format [%s]\n got  %d [%s]\n want %d [%s]\n", fmt.c_str(), got.rc,
                 got.out.c_str(), want.rc, want.out.c_str());
    std::abort();
  }
  check(got.rc < 0 || static_cast<size_t>(got.rc) == got.out.size());
  if (std::getenv("STREAMFUZZ_TRACE"))
    std::fprintf(stderr, "format [%s] gives %d [%s]\n", fmt.c_str(), got.rc, got.out.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!dak::pgc) dak::init_sysglb(&dak::pgc, 1, 0);
  dak::globcntxt* gc = dak::pgc;
  static const std::string path = dakfuzz::scratchFile("dakstreamfuzz_");
  Input in{data, size};
  dak::filex* f = dak::fopenxdll(path.c_str(), "w+", gc);
  check(f != nullptr);
  std::string model;
  size_t pos = 0;
  char buf[3000];
  for (int step = 0; step < 200 && in.n; ++step) {
    switch (in.byte() % 7) {
      case 0: {  // write a run of one byte value
        const size_t len = in.u16() % 2500;
        std::memset(buf, 'a' + step % 26, len);
        check(dak::fwritexdll(buf, 1, len, f, gc) == static_cast<int64_t>(len));
        if (len > 0 && model.size() < pos + len) model.resize(pos + len);  // an empty write leaves the size
        if (len > 0) model.replace(pos, len, buf, len);
        pos += len;
        break;
      }
      case 1: {  // read
        const size_t len = in.u16() % 2500;
        const int64_t got = dak::freadxdll(buf, 1, len, f, gc);
        const size_t avail = pos < model.size() ? std::min(len, model.size() - pos) : 0;
        check(got == static_cast<int64_t>(avail));
        check(avail == 0 || std::memcmp(buf, model.data() + pos, avail) == 0);
        pos += avail;
        break;
      }
      case 2: {  // absolute seek
        const size_t to = in.u16() % 4000;
        check(dak::fseekxdll(f, static_cast<int64_t>(to), 0, gc) == 0);
        pos = to;
        break;
      }
      case 3: {  // relative seek
        const int64_t by = static_cast<int64_t>(in.u16() % 2000) - 1000;
        if (static_cast<int64_t>(pos) + by < 0) break;
        check(dak::fseekxdll(f, by, 1, gc) == 0);
        pos = static_cast<size_t>(static_cast<int64_t>(pos) + by);
        break;
      }
      case 4: {  // one byte, inline, written or read
        if (in.byte() & 1) {
          const int c = in.byte();
          check(dak::putcx(c, f, gc) == c);
          if (model.size() < pos + 1) model.resize(pos + 1);
          model[pos++] = static_cast<char>(c);
        } else {
          const int c = dak::getcx(f, gc);
          if (pos < model.size()) {
            check(c == static_cast<unsigned char>(model[pos]));
            ++pos;
          } else {
            check(c == -1);
          }
        }
        break;
      }
      case 5: {  // a line of at most n-1 bytes (the data may hold NULs)
        const size_t n = 1 + in.byte() * 8;
        size_t want = 0;  // bytes the line should take, from the model
        while (want < n - 1 && pos + want < model.size()) {
          if (model[pos + want++] == '\n') break;
        }
        // Half the time the counting read, whose count is the line's bytes.
        const bool counted = (n & 8) != 0;
        const int got = counted ? dak::fgetsxLendll(buf, static_cast<int>(n), f, gc) : 0;
        char* r = counted ? (got < 0 ? nullptr : buf) : dak::fgetsxdll(buf, static_cast<int>(n), f, gc);
        if (want == 0 && n > 1) {
          check(r == nullptr);
        } else {
          check(r == buf);
          check(!counted || got == static_cast<int>(want));
          check(std::memcmp(buf, model.data() + pos, want) == 0 && buf[want] == '\0');
          pos += want;
        }
        break;
      }
      default:
        check(dak::fflushxdll(f) == 0);
        break;
    }
    if (std::getenv("STREAMFUZZ_TRACE"))
      std::fprintf(stderr, "step %d pos %zu tell %lld size %zu\n", step, pos,
                   static_cast<long long>(dak::ftellx(f)), model.size());
    check(dak::ftellx(f) == static_cast<int64_t>(pos));
  }
  check(dak::fclosexdll(f) == 0);
  // The rest of the input as a format, its last few bytes also a text.
  std::string fmt(reinterpret_cast<const char*>(in.p), in.n);
  std::string text = fmt.substr(fmt.size() - std::min<size_t>(fmt.size(), 12));
  text = text.substr(0, text.find('\0'));
  checkFormat(fmt, text);
  return 0;
}
