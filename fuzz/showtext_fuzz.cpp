// Fuzz target: the shown form of outside text, in single-byte, UTF-8,
// double-byte and EUC-shaped sessions. Whatever the bytes, the shown form
// holds no control character: no byte below 0x20 nor 0x7F in any session,
// no C1 control (0x80-0x9F) outside a whole character of the page, and in a
// UTF-8 session nothing but well-formed characters; text with nothing to
// escape is shown as it is.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/cpattrib.h"
#include "runtime/showtext.h"

#include "fuzzsupport.h"

using dakfuzz::check;

namespace {

// The length of the well-formed UTF-8 character at s[i] that is no C1
// control, else 0.
size_t utf8Char(const std::string& s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  size_t n = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xC2 && b <= 0xDF ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  uint32_t cp = b & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < n; ++k) {
    const auto t = static_cast<unsigned char>(s[i + k]);
    if ((t & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (t & 0x3F);
  }
  const uint32_t least = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp <= 0x9F) return 0;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dak;
  if (size < 1) return 0;
  static const cpAttrib utf8 = cpMakeUtf8();
  static const cpAttrib sjis = cpMakeDbcs("SHIFT-JIS", 0x81, 0x9F, 0x40, 0xFC);
  static const cpAttrib euc = [] {
    cpAttrib r = cpMakeDbcs("EUCJIS", 0xA1, 0xFE, 0xA1, 0xFE);
    r.leadByte[0x8E] = 1;
    r.leadByte[0x8F] = 2;
    return r;
  }();
  static const cpAttrib ibm = cpMakeSingleByte("IBM850");
  const cpAttrib* recs[] = {nullptr, &utf8, &sjis, &euc, &ibm};
  const cpAttrib* rec = recs[data[0] % 5];
  cpSessionScope scope(rec);
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string out = utShownText(in);

  check(out.size() >= in.size());
  bool plain = true;
  for (size_t i = 0; i < in.size(); i += utShowableLength(in.substr(i))) {
    if (utShowableLength(in.substr(i)) == 0) {
      plain = false;
      break;
    }
  }
  if (plain) check(out == in);

  for (size_t i = 0; i < out.size();) {
    const auto b = static_cast<unsigned char>(out[i]);
    check(b >= 0x20 && b != 0x7F);
    if (rec == &utf8) {
      const size_t n = utf8Char(out, i);
      check(n > 0);
      i += n;
    } else if (rec == &sjis || rec == &euc) {
      const size_t trail = rec->leadByte[b] & LB_TRAILMASK;
      check(trail > 0 || b < 0x80 || b > 0x9F);
      check(i + trail < out.size());
      for (size_t k = 1; k <= trail; ++k) check(rec->trailByte[static_cast<unsigned char>(out[i + k])] != 0);
      i += trail + 1;
    } else {
      if (rec == nullptr) check(b < 0x80 || b > 0x9F);
      ++i;
    }
  }

  char one[5];
  utShowByte(data[0], one);
  const std::string shown(one);
  check(shown.size() == 1 ? static_cast<unsigned char>(shown[0]) == data[0]
                          : shown.size() == 4 && shown[0] == '\\' && shown[1] == 'x');
  return 0;
}
