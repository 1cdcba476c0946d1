// What the conversion-map targets share: every table an opened map's
// contents name, asked for as the code-page layer asks for them, every
// character cased through each Unicode case table handed out, and each
// conversion handed out run over a short text: into a roomy buffer, into
// one of exactly five bytes (on the heap, so a write past it is caught) and
// in place, each time giving an output length inside the buffer it had.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "codepage/convert.h"
#include "codepage/cpreader.h"
#include "codepage/utf8.h"
#include "runtime/strcase.h"

namespace dakfuzz {

// Upper- and lower-cases every character of 16 bits through a Unicode case
// table: each answer must be one whole UTF-8 form of a character, whatever
// pairs the map's record held.
inline void caseEveryCharacter(dak::ucCaseMaps maps) {
  for (uint32_t v = 1; v <= 0xFFFF; ++v) {
    if (!dak::ccIsUnicodeScalar(v)) continue;
    uint8_t form[6];
    const int n = dak::ccUtf8Encode(v, form);
    uint32_t packed = 0;
    for (int j = 0; j < n; ++j) packed = packed << 8 | form[j];
    for (const bool lower : {false, true}) {
      const uint32_t m = dak::ucCaseMap(maps, packed, lower);
      uint8_t got[4];
      int len = 0;
      for (int shift = 24; shift >= 0; shift -= 8)
        if (m >> shift || len) got[len++] = static_cast<uint8_t>(m >> shift);
      uint32_t cp = 0;
      if (len == 0 || dak::ccUtf8Decode(got, got + len, &cp) != len || !dak::ccIsUnicodeScalar(cp))
        __builtin_trap();
    }
  }
}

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
          if (!(len >= 0 && len <= static_cast<int32_t>(sizeof out))) __builtin_trap();
          len = 0;
          dak::ccConvertBytesCheck(out, sizeof out, in, sizeof in, h, &len);
          if (!(len >= 0 && len <= static_cast<int32_t>(sizeof out))) __builtin_trap();
          const auto small = std::make_unique<uint8_t[]>(5);
          len = 0;
          dak::ccConvertBytes(small.get(), 5, in, sizeof in, h, &len);
          if (!(len >= 0 && len <= 5)) __builtin_trap();
          const auto place = std::make_unique<uint8_t[]>(sizeof in);
          std::memcpy(place.get(), in, sizeof in);
          len = 0;
          dak::ccConvertBytes(place.get(), sizeof in, place.get(), sizeof in, h, &len);
          if (!(len >= 0 && len <= static_cast<int32_t>(sizeof in))) __builtin_trap();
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
        if (dak::ccGetCaseStructPtr(a.c_str(), b.c_str(), &r) == 0 && r && toc[i].kindByte == 2)
          caseEveryCharacter(static_cast<dak::ucCaseMaps>(r));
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
