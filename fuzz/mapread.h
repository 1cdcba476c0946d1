// What the conversion-map targets share: every table an opened map's
// contents name, asked for as the code-page layer asks for them, and each
// conversion handed out run over a short text.
#pragma once

#include <cstdint>
#include <string>

#include "codepage/convert.h"
#include "codepage/cpreader.h"

namespace dakfuzz {

// Asks for the tables of the first `limit` entries of the open map.
inline void askEveryTable(int limit) {
  int n = 0;
  dak::ccTocEntry* toc = dak::ccTocEntries(&n);
  for (int i = 0; toc && i < n && i < limit; ++i) {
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
      default:
        break;
    }
  }
}

}  // namespace dakfuzz
