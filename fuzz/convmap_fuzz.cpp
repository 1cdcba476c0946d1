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

#include "codepage/convert.h"
#include "codepage/cpreader.h"
#include "runtime/msg/msgout.h"
#include "runtime/globals.h"

#include "fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = dakfuzz::scratchFile("dakcmfuzz");
  dakfuzz::quietProcess();
  if (size > 1 << 16) return 0;
  if (!dakfuzz::writeInput(path, data, size)) return 0;

  dak::ccResetReader();
  dak::convMapFileName = path.c_str();
  if (dak::ccOpenConvMap() == 0) {
    int n = 0;
    dak::ccTocEntry* toc = dak::ccTocEntries(&n);
    for (int i = 0; i < n && i < 64; ++i) {
      const std::string a = toc[i].source, b = toc[i].target;
      switch (toc[i].type) {
        case 1: {
          dak::ccConvHandle h = nullptr;
          dak::ccGetConvTablePtr(a.c_str(), b.c_str(), dak::CC_EXACT, &h);
          if (dak::ccGetConvTablePtr(a.c_str(), b.c_str(), 0, &h) == 0 && h) {
            uint8_t out[64];
            const uint8_t in[] = "convert \xe9\x82\xa0 this";
            int32_t len = 0;
            dak::ccConvertBytes(out, sizeof out, in, sizeof in, h, &len);
            dak::ccConvertBytesCheck(out, sizeof out, in, sizeof in, h, &len);
          }
          break;
        }
        case 2: {
          const dak::cpAttrib* r = nullptr;
          dak::ccGetAttribStructPtr(a.c_str(), &r);
          break;
        }
        case 3: {
          const void* r = nullptr;
          dak::ccGetCaseStructPtr(a.c_str(), b.c_str(), &r);
          break;
        }
        case 4: {
          dak::collMaps* r = nullptr;
          dak::ccGetCollStructPtr(a.c_str(), b.c_str(), &r);
          break;
        }
      }
    }
  }
  dak::ccResetReader();
  dak::convMapFileName = nullptr;
  return 0;
}
