// Tests of the stream layer's formatter: a generated table of directives
// checked against glibc's snprintf, directly where the two agree and through
// the formatter's stated differences (sign and "0x" outside the width, the
// zero flag as a precision, precision padding and cutting of texts) where
// they do not; the documented examples; the output functions.
#include "runtime/format.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/fileio_ctx.h"
#include "runtime/globals.h"

namespace dak {
namespace {

int appendOut(int byte, void* arg, globcntxt*) {
  static_cast<std::string*>(arg)->push_back(static_cast<char>(byte));
  return byte;
}

// Formats through `_printfx` into a string; `*rc` gets its result.
std::string fx(int* rc, const char* format, ...) {
  std::string out;
  va_list ap;
  va_start(ap, format);
  *rc = _printfx(nullptr, appendOut, &out, format, ap);
  va_end(ap);
  return out;
}

std::string libc(const char* format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  const int n = std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return std::string(buf, n < 0 ? 0 : static_cast<size_t>(n));
}

// One generated directive: flags, zero flag, width, precision, "l".
struct Spec {
  std::string flags;
  bool zero = false;
  int width = -1;   // -1 none
  int prec = -2;    // -2 none, -1 "." alone
  bool wide = false;

  std::string build(char conv, bool forLibc) const {
    std::string f = "%" + flags;
    if (zero) f += '0';
    if (width >= 0) f += std::to_string(width);
    if (prec == -1 && !forLibc) f += '.';  // "." alone: no precision here
    if (prec >= 0) f += "." + std::to_string(prec);
    if (wide) f += 'l';
    f += conv;
    return f;
  }
};

std::vector<Spec> specs(const std::vector<std::string>& flagSets, bool zeros) {
  std::vector<Spec> out;
  for (const std::string& fl : flagSets)
    for (int z = 0; z <= (zeros ? 1 : 0); ++z)
      for (int w : {-1, 1, 2, 5, 12})  // a width of 0 would read as the zero flag
        for (int p : {-2, -1, 0, 1, 3, 10})
          for (int l = 0; l <= 1; ++l) {
            Spec s;
            s.flags = fl;
            s.zero = z;
            s.width = w;
            s.prec = p;
            s.wide = l;
            out.push_back(s);
          }
  return out;
}

// The formatter's reading of a numeric directive, as a glibc format of the
// magnitude: the zero flag turns into a precision equal to the width, sign
// flags and "#x" leave the field (their bytes come first).
std::string libcFieldFormat(const Spec& s, char conv) {
  Spec g = s;
  g.flags.clear();
  for (char c : s.flags)
    if (c == '-' || (c == '#' && conv == 'o')) g.flags += c;
  if (s.zero) {
    g.zero = false;
    g.prec = s.width > 1 ? s.width : 1;
  }
  if (g.prec == -1) g.prec = -2;
  return g.build(conv == 'd' ? 'u' : conv, true);
}

bool hasFlag(const Spec& s, char c) { return s.flags.find(c) != std::string::npos; }

TEST(Format, SignedAgainstGlibc) {
  const std::vector<int64_t> values = {0, 1, -1, 7, 42, -42, 1000, -99999, INT_MAX, INT_MIN};
  const std::vector<int64_t> wideValues = {INT64_MAX, INT64_MIN, -1234567890123LL};
  int direct = 0;
  for (const Spec& s : specs({"", "-", "+", " ", "+ ", "-+", "- "}, true)) {
    const std::string f = s.build('d', false);
    std::vector<int64_t> vs = values;
    if (s.wide) vs.insert(vs.end(), wideValues.begin(), wideValues.end());
    for (int64_t v : vs) {
      int rc;
      const std::string got = s.wide ? fx(&rc, f.c_str(), v) : fx(&rc, f.c_str(), static_cast<int>(v));
      const uint64_t mag = v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
      std::string sign = v < 0 ? "-" : hasFlag(s, '+') ? "+" : hasFlag(s, ' ') ? " " : "";
      const std::string ff = libcFieldFormat(s, 'd');
      const std::string want =
          sign + (s.wide ? libc(ff.c_str(), mag) : libc(ff.c_str(), static_cast<unsigned>(mag)));
      EXPECT_EQ(got, want) << f << " of " << v;
      EXPECT_EQ(rc, static_cast<int>(want.size())) << f;
      // Where no sign is output and the zero flag is plain zero padding,
      // glibc itself gives the same bytes.
      if (sign.empty() && !(s.zero && (s.prec >= -1 || hasFlag(s, '-'))) && s.prec != -1) {
        const std::string g = s.wide ? libc(s.build('d', true).c_str(), v)
                                     : libc(s.build('d', true).c_str(), static_cast<int>(v));
        EXPECT_EQ(got, g) << f << " of " << v;
        ++direct;
      }
    }
  }
  EXPECT_GT(direct, 500);
}

TEST(Format, UnsignedAgainstGlibc) {
  const std::vector<uint64_t> values = {0, 1, 8, 255, 4096, 0xdeadbeef, UINT_MAX};
  const std::vector<uint64_t> wideValues = {UINT64_MAX, 0x123456789abcdefULL, 1ULL << 63};
  int direct = 0;
  for (char conv : {'u', 'o', 'x', 'X'}) {
    std::vector<std::string> flagSets = {"", "-", "+", " "};
    if (conv != 'u') flagSets.insert(flagSets.end(), {"#", "-#"});
    for (const Spec& s : specs(flagSets, true)) {
      const std::string f = s.build(conv, false);
      std::vector<uint64_t> vs = values;
      if (s.wide) vs.insert(vs.end(), wideValues.begin(), wideValues.end());
      for (uint64_t v : vs) {
        int rc;
        const std::string got =
            s.wide ? fx(&rc, f.c_str(), v) : fx(&rc, f.c_str(), static_cast<unsigned>(v));
        const std::string lead = (conv != 'u' && conv != 'o' && hasFlag(s, '#'))
                                     ? std::string("0") + conv : "";
        const std::string ff = libcFieldFormat(s, conv);
        const std::string want =
            lead + (s.wide ? libc(ff.c_str(), v) : libc(ff.c_str(), static_cast<unsigned>(v)));
        EXPECT_EQ(got, want) << f << " of " << v;
        EXPECT_EQ(rc, static_cast<int>(want.size()));
        if (lead.empty() && !(s.zero && (s.prec >= -1 || hasFlag(s, '-'))) && s.prec != -1) {
          const std::string g = s.wide ? libc(s.build(conv, true).c_str(), v)
                                       : libc(s.build(conv, true).c_str(), static_cast<unsigned>(v));
          EXPECT_EQ(got, g) << f << " of " << v;
          ++direct;
        }
      }
    }
  }
  EXPECT_GT(direct, 2000);
}

TEST(Format, TextsAgainstGlibc) {
  const std::vector<std::string> texts = {"", "a", "abc", "hello, world", std::string(40, 'z')};
  for (const Spec& s : specs({"", "-"}, false)) {
    if (s.wide) continue;
    const std::string f = s.build('s', false);
    for (const std::string& t : texts) {
      int rc;
      const std::string got = fx(&rc, f.c_str(), t.c_str());
      const int prec = s.prec >= 0 ? s.prec : 0;
      std::string want;
      if (s.prec >= 0 && prec < static_cast<int>(t.size())) {
        want = t.substr(0, prec);  // cut, and nothing else
      } else {
        // Blanks after the text up to the precision, then the width.
        const std::string inner = libc("%-*s", prec, t.c_str());
        Spec g = s;
        g.prec = -2;
        want = libc(g.build('s', true).c_str(), inner.c_str());
      }
      EXPECT_EQ(got, want) << f << " of \"" << t << "\"";
      EXPECT_EQ(rc, static_cast<int>(want.size()));
      const bool agrees = s.prec < 0 || prec == static_cast<int>(t.size()) ||
                          (prec < static_cast<int>(t.size()) && s.width <= prec);
      if (agrees && s.prec != -1) {
        EXPECT_EQ(got, libc(s.build('s', true).c_str(), t.c_str())) << f;
      }
    }
  }
}

TEST(Format, DocumentedExamples) {
  struct Case {
    std::string got;
    std::string want;
  };
  int rc;
  const Case cases[] = {
      {fx(&rc, "%5d", -3), "-    3"},
      {fx(&rc, "%05d", 42), "00042"},
      {fx(&rc, "%05d", -42), "-00042"},
      {fx(&rc, "%.10s", "abc"), "abc       "},
      {fx(&rc, "%.2s", "abc"), "ab"},
      {fx(&rc, "%8.2s", "abc"), "ab"},
      {fx(&rc, "%#x", 255), "0xff"},
      {fx(&rc, "%#6X", 255), "0X    FF"},
      {fx(&rc, "%#x", 0), "0x0"},
      {fx(&rc, "%#o", 8), "010"},
      {fx(&rc, "%x", 0), "0"},
      {fx(&rc, "%lu", UINT64_MAX), "18446744073709551615"},
      {fx(&rc, "%lo", UINT64_MAX), "1777777777777777777777"},
      {fx(&rc, "%ld", INT64_MIN), "-9223372036854775808"},
      {fx(&rc, "%+d|% d|%+ d", 5, 5, 5), "+5| 5|+5"},
      {fx(&rc, "%5c|%c", 'x', 0x141), "x|A"},
      {fx(&rc, "%*d|%-*d|%.*d", 4, 7, 4, 7, 3, 7), "   7|7   |007"},
      {fx(&rc, "%*d|%.*s", -4, 7, -1, "abc"), "7   |abc"},
      {fx(&rc, "100%% %s", static_cast<const char*>(nullptr)), "100% (null)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, UnknownConversionEndsTheCall) {
  int rc = 0;
  EXPECT_EQ(fx(&rc, "ab%d cd%i ef", 1, 2), "ab1 cd");
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(fx(&rc, "xy%"), "xy");  // the format ends inside a directive
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(fx(&rc, "%0-5d", 1), "");  // "-" after "0" is not a flag
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(fx(&rc, "%hd", 1), "");
  EXPECT_EQ(rc, -1);
}

TEST(Format, PutbytexBuildsATerminatedText) {
  char buf[64];
  std::memset(buf, 'q', sizeof buf);
  char* cur = buf;
  const char* text = "n=%d s=%s";
  const char* name = "ok";
  // Through the generic entry point, as callers of a text buffer do.
  struct Call {
    static int run(char** c, const char* f, ...) {
      va_list ap;
      va_start(ap, f);
      const int n = _printfx(nullptr, putbytexdll, c, f, ap);
      va_end(ap);
      return n;
    }
  };
  EXPECT_EQ(Call::run(&cur, text, 12, name), 9);
  EXPECT_STREQ(buf, "n=12 s=ok");
  EXPECT_EQ(cur, buf + 9);
}

TEST(Format, FprintfxWritesThroughTheStreamBuffer) {
  if (!pgc) {
    ASSERT_EQ(init_sysglb(&pgc, 1, 0), 0);
  }
  char path[] = "/tmp/dakfmtXXXXXX";
  const int tfd = mkstemp(path);
  ASSERT_GE(tfd, 0);
  close(tfd);
  filex* f = fopenx(path, "w");
  ASSERT_NE(f, nullptr);
  std::string want;
  for (int i = 0; i < 300; ++i) {  // crosses the 1024-byte buffer several times
    EXPECT_EQ(fprintfx(f, "%5d|%-4s|%#x\n", i, "ab", i), static_cast<int>(libc("%5d|%-4s|0x%x\n", i, "ab", i).size()));
    want += libc("%5d|%-4s|0x%x\n", i, "ab", i);
  }
  EXPECT_EQ(fclosex(f), 0);
  FILE* in = std::fopen(path, "rb");
  ASSERT_NE(in, nullptr);
  std::string got(want.size() + 10, '\0');
  got.resize(std::fread(got.data(), 1, got.size(), in));
  std::fclose(in);
  unlink(path);
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace dak
