// Arbitrary bytes as a conversion map: the reader opens them, checks the
// header and table of contents, then asks for every table the contents
// name (conversions with and without the exactness flag, attribute
// records, case tables, collations) and converts a short text with each
// conversion handed out. Nothing may read or write out of bounds, whatever
// the offsets, kinds and sizes in the bytes say.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "codepage/cpreader.h"
#include "runtime/msg/msgout.h"
#include "runtime/globals.h"

#include "fuzzsupport.h"
#include "mapread.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = dakfuzz::scratchFile("dakcmfuzz");
  dakfuzz::quietProcess();
  if (size > 1 << 16) return 0;
  if (!dakfuzz::writeInput(path, data, size)) return 0;

  dak::ccResetReader();
  dak::convMapFileName = path.c_str();
  if (dak::ccOpenConvMap() == 0) dakfuzz::askEveryTable(64);
  dak::ccResetReader();
  dak::convMapFileName = nullptr;
  return 0;
}
