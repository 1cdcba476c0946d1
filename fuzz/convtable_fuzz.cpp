// Arbitrary bytes as a byte conversion table file: the two keyword lines
// and the 16 rows are read as "-C convfile ... convert" reads them. The
// readers must stay inside their line buffers whatever the line lengths,
// quotes, escapes and NUL bytes, keep the code-page names terminated and
// within their buffers, and answer 0 or 1.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/convtable.h"
#include "driver/msgout.h"
#include "runtime/globals.h"

namespace {

int silent(dak::globcntxt*, int, const char*, int, char, int) { return 0; }

std::string scratch() {
  char tmpl[] = "/tmp/dakctfuzzXXXXXX";
  const int fd = mkstemp(tmpl);
  if (fd >= 0) close(fd);
  return tmpl;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = scratch();
  static bool ready = [] {
    if (!dak::pgc) dak::init_sysglb(&dak::pgc, 1, 0);
    dak::msgSetData(5, reinterpret_cast<const void*>(&silent));
    return true;
  }();
  (void)ready;
  if (size > 1 << 16) return 0;
  FILE* w = std::fopen(path.c_str(), "wb");
  if (!w) return 0;
  std::fwrite(data, 1, size, w);
  std::fclose(w);

  FILE* fp = std::fopen(path.c_str(), "r");
  if (!fp) return 0;
  dak::ConvTableFile tf{fp, "fuzz.tbl", nullptr};
  char source[dak::kConvValueSize];
  char destination[dak::kConvValueSize];
  uint8_t table[dak::kConvTableSize];
  int rc = dak::read_kywd("SOURCE", source, tf);
  if (rc == 0) {
    if (std::strlen(source) >= dak::kConvValueSize) std::abort();
    rc = dak::read_kywd("DESTINATION", destination, tf);
  }
  if (rc == 0) {
    if (std::strlen(destination) >= dak::kConvValueSize) std::abort();
    rc = dak::read_tbl(table, tf);
  }
  if (rc != 0 && rc != 1) std::abort();
  std::fclose(fp);
  return 0;
}
