// The UTF-8 and double-byte decoders over arbitrary bytes: every UTF
// transformation (with swapped units too), single-byte and double-byte
// pages of the installed map to and from UTF-8 and UTF-16, with full and
// short output areas. Nothing may read or write out of bounds; outputs stay
// inside their areas; UTF-8 that decodes without a replacement encodes
// back to itself; a double-byte text that decodes cleanly decodes the same
// after a round trip through its encoder. The map is $DAKCONV, else the
// build's convmap.cp beside this program's folder.
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codepage/convert.h"
#include "codepage/cpreader.h"
#include "runtime/msg/msgout.h"
#include "runtime/globals.h"

#include "fuzzsupport.h"

namespace {

struct Pair {
  dak::ccConvHandle toUnicode = nullptr, fromUnicode = nullptr;
};

struct Handles {
  std::vector<dak::ccConvHandle> utf;  // kinds 21-28, plain and swapped
  std::vector<Pair> utf8Pages, utf16Pages;
};

Handles& handles() {
  static Handles h = [] {
    Handles s;
    dakfuzz::quietProcess();
    for (uint64_t k = 21; k <= 28; ++k) {
      s.utf.push_back(dak::ccNewHandle(k, nullptr, 0));
      s.utf.push_back(dak::ccNewHandle(k | 0x80 | 0x200, nullptr, 0));
    }
    static const std::string path = dakfuzz::builtMapPath();
    dak::convMapFileName = path.c_str();
    if (dak::ccOpenConvMap() != 0) return s;
    for (const char* page : {"SHIFT-JIS", "EUCJIS", "BIG-5", "GB2312", "CP936", "KSC5601",
                             "CP949", "CP950", "CP1361", "IBM850", "1252", "KOI8-R"}) {
      Pair p8, p16;
      if (dak::ccGetConvTablePtr(page, "UTF-8", 0, &p8.toUnicode) == 0 &&
          dak::ccGetConvTablePtr("UTF-8", page, 0, &p8.fromUnicode) == 0)
        s.utf8Pages.push_back(p8);
      if (dak::ccGetConvTablePtr(page, "UTF-16", 0, &p16.toUnicode) == 0 &&
          dak::ccGetConvTablePtr("UTF-16", page, 0, &p16.fromUnicode) == 0)
        s.utf16Pages.push_back(p16);
    }
    return s;
  }();
  return h;
}

// Converts into an area with guard bytes after it; aborts when the result
// writes past the area or reports more than it holds.
int16_t convert(dak::ccConvHandle h, const uint8_t* in, size_t n, int32_t room, std::string* out) {
  std::vector<uint8_t> buf(static_cast<size_t>(room) + 16, 0xA5);
  int32_t len = -1;
  const int16_t rc = dak::ccConvertBytes(buf.data(), room, in, static_cast<int32_t>(n), h, &len);
  for (size_t i = static_cast<size_t>(room); i < buf.size(); ++i)
    if (buf[i] != 0xA5) std::abort();
  if (len < 0 || len > room) std::abort();
  if (out) out->assign(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(len));
  return rc;
}

bool hasReplacement16(const std::string& u16) {
  for (size_t i = 0; i + 1 < u16.size(); i += 2)
    if (static_cast<uint8_t>(u16[i]) == 0xFD && static_cast<uint8_t>(u16[i + 1]) == 0xFF) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  Handles& h = handles();
  const auto big = static_cast<int32_t>(4 * size + 8);
  const int32_t small = size ? data[0] % 17 : 0;
  for (dak::ccConvHandle k : h.utf) {
    convert(k, data, size, big, nullptr);
    convert(k, data, size, small, nullptr);
  }
  // Strict UTF-8: what decodes without U+FFFD encodes back to the input.
  std::string u16, back;
  if (convert(h.utf[2 * (24 - 21)], data, size, big, &u16) == 0 && !hasReplacement16(u16)) {
    if (convert(h.utf[2 * (23 - 21)], reinterpret_cast<const uint8_t*>(u16.data()), u16.size(), big, &back) != 0 ||
        back != std::string(reinterpret_cast<const char*>(data), size))
      std::abort();
  }
  for (const auto* pages : {&h.utf8Pages, &h.utf16Pages}) {
    for (const Pair& p : *pages) {
      std::string uni, enc, again;
      convert(p.fromUnicode, data, size, big, nullptr);
      convert(p.fromUnicode, data, size, small, nullptr);
      convert(p.toUnicode, data, size, small, nullptr);
      if (convert(p.toUnicode, data, size, big, &uni) != 0) continue;
      const int16_t rc = convert(p.fromUnicode, reinterpret_cast<const uint8_t*>(uni.data()), uni.size(), big, &enc);
      if (rc != 0 && rc != -2) std::abort();
      if (rc == 0 && (convert(p.toUnicode, reinterpret_cast<const uint8_t*>(enc.data()), enc.size(), big, &again) != 0 ||
                      again != uni))
        std::abort();
    }
  }
  return 0;
}
