// Fuzz target of the buffered stream layer: the input is a program of
// writes, reads, seeks, flushes and line reads on one read-write stream,
// checked step by step against a model of the file; any disagreement or
// memory fault aborts. The format bytes at the end also drive the formatter
// with integer-only directives into a bounded text.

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

struct Input {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  uint32_t u16() {
    const uint32_t lo = byte();
    return lo | (uint32_t{byte()} << 8);
  }
};

void failAt(int line) {
  std::fprintf(stderr, "stream_fuzz: check failed at line %d\n", line);
  std::abort();
}
#define check(ok) ((ok) ? (void)0 : failAt(__LINE__))

int countOut(int, void* arg, dak::globcntxt*) {
  ++*static_cast<size_t*>(arg);
  return 0;
}

int callFormat(const char* f, ...) {
  size_t count = 0;
  va_list ap;
  va_start(ap, f);
  const int rc = dak::_printfx(nullptr, countOut, &count, f, ap);
  va_end(ap);
  check(rc < 0 || static_cast<size_t>(rc) == count);
  return rc;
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
        char* r = dak::fgetsxdll(buf, static_cast<int>(n), f, gc);
        if (want == 0 && n > 1) {
          check(r == nullptr);
        } else {
          check(r == buf);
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
  // The rest of the input as a format of integer directives only.
  std::string fmt(reinterpret_cast<const char*>(in.p), in.n);
  int directives = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] == 's' || fmt[i] == '*' || fmt[i] == '\0') fmt[i] = 'd';
    if (fmt[i] == '%' && ++directives > 16) fmt.resize(i);  // one argument each at most
  }
  callFormat(fmt.c_str(), 1L, -2L, 3L, -4L, 5L, 6L, 7L, 8L, 9L, 10L, 11L, 12L, 13L, 14L, 15L,
             INT64_MIN);
  return 0;
}
