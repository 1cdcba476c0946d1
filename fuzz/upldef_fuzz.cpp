// Arbitrary bytes as a collation or word-rules definition: the first byte
// chooses the compiler (collation, word rules, word rules with "calc"),
// the rest is the definition file. Nothing may read or write out of
// bounds, and a compile that succeeds must have written a file whose size
// agrees with its header: 1030 bytes for a collation; 262, 282 or 302
// bytes for a short word-rules form; 6 + L for a long one, L being 308 or
// 308 + 4 + 4 x the entry count it holds. With DAKCONV naming a conversion
// map, long forms of a type above 1 also take classes from code pages.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "codepage/cpreader.h"
#include "codepage/upl.h"
#include "runtime/msg/msgout.h"
#include "runtime/globals.h"

#include "fuzzsupport.h"

namespace {

std::vector<uint8_t> slurp(const char* name) {
  std::vector<uint8_t> v;
  FILE* f = std::fopen(name, "rb");
  if (!f) return v;
  uint8_t buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) v.insert(v.end(), buf, buf + n);
  std::fclose(f);
  return v;
}

void checkWordRules(const std::vector<uint8_t>& f) {
  if (f.size() < 6) std::abort();
  const size_t length = (size_t{f[0]} << 8) | f[1];
  if (length == 6) {
    if (f.size() != 262 && f.size() != 282 && f.size() != 302) std::abort();
    return;
  }
  if (f.size() != 6 + length) std::abort();
  if (length == 308) return;
  const size_t count = (size_t{f[314]} << 8) | f[315];
  if (count == 0 || count > 499 || length != 308 + 4 + 4 * count) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = [] {
    dakfuzz::quietProcess();
    if (std::getenv("DAKCONV")) dak::ccOpenConvMap();
    return dakfuzz::scratchDir("dakuplfuzz");
  }();
  if (size < 1 || size > 1 << 16) return 0;
  // Outputs go to the current directory: work in a private one.
  const dakfuzz::InDir in(dir);
  if (!dakfuzz::writeInput("input.def", data + 1, size - 1)) return 0;

  const int mode = data[0] % 3;
  if (mode == 0) {
    if (dak::uplang_compiler(nullptr, "input.def") == 0 && slurp("dakcoll.dat").size() != 1030)
      std::abort();
    unlink("dakcoll.dat");
  } else {
    const int format = mode == 1 ? dak::kWordRulesFormat : dak::kWordRulesCalc;
    if (dak::upword(nullptr, "input.def", 7, format) == 0) {
      const std::vector<uint8_t> out = slurp("dakword.7");
      checkWordRules(out);
      if (out.size() < 314 && out[2] != format) std::abort();
    }
    unlink("dakword.7");
  }
  return 0;
}
