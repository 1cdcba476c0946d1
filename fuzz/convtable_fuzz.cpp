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

#include "driver/commands/convtable.h"
#include "runtime/msg/msgout.h"
#include "runtime/globals.h"

#include "fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = dakfuzz::scratchFile("dakctfuzz");
  dakfuzz::quietProcess();
  if (size > 1 << 16) return 0;
  if (!dakfuzz::writeInput(path, data, size)) return 0;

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
