// The UTF-8 and double-byte decoders over arbitrary bytes: every UTF
// transformation (with swapped units too), single-byte and double-byte
// pages of the installed map to and from UTF-8 and UTF-16, with full and
// short output areas. Nothing may read or write out of bounds; outputs stay
// inside their areas; the UTF-8, UTF-16 and UCS-4 writers (the pages'
// UTF-16 ones too) put out strict forms of code points up to U+10FFFF
// (no unpaired surrogate); UTF-8 that decodes without a replacement encodes
// back to itself; a double-byte text that decodes cleanly decodes the same
// after a round trip through its encoder. The UTF-8 and UTF-16 decoders
// agree with the C library's iconv: what it converts they convert to the
// same units, and what they convert without a replacement it converts too.
// "BASIC" sort keys of the ISO8859-1 internal page never run past the
// key, order two texts (without their trailing blanks, which the
// comparison does not count) as the comparison does when whole, and when cut
// short and case-sensitive are the whole key's head and never reverse it.
// The map is $DAKCONV, else the build's convmap.cp beside this program's
// folder.
#include <iconv.h>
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
#include "codepage/unicode.h"
#include "codepage/utf8.h"
#include "runtime/msg/msgout.h"
#include "runtime/globals.h"

#include "fuzzsupport.h"

namespace {

struct Pair {
  dak::ccConvHandle toUnicode = nullptr, fromUnicode = nullptr;
  // The C library's conversion from the page, for the single-byte pages
  // whose tables have one standard meaning.
  iconv_t libc = reinterpret_cast<iconv_t>(-1);
};

iconv_t libcHandle(const char* to, const char* from);

struct Handles {
  std::vector<dak::ccConvHandle> utf;  // kinds 21-28, plain and swapped
  std::vector<Pair> utf8Pages, utf16Pages;
};

// Never destroyed: the C library's handles stay reachable to the leak check
// at exit, which runs after the static destructors.
Handles& handles() {
  static Handles& h = *new Handles([] {
    Handles s;
    dakfuzz::quietProcess();
    for (uint64_t k = 21; k <= 28; ++k) {
      s.utf.push_back(dak::ccNewHandle(k, nullptr, 0));
      s.utf.push_back(dak::ccNewHandle(k | 0x80 | 0x200, nullptr, 0));
    }
    static const std::string path = dakfuzz::builtMapPath();
    dak::convMapFileName = path.c_str();
    if (dak::ccOpenConvMap() != 0) return s;
    dak::clientSwitchName = "iso8859-1";
    dak::ccResetUtf8Tables();
    struct Named {
      const char* page;
      const char* libc;  // null: no check against the C library
    };
    for (const Named& named : {Named{"SHIFT-JIS", nullptr}, Named{"EUCJIS", nullptr},
                               Named{"BIG-5", nullptr}, Named{"GB2312", nullptr}, Named{"CP936", nullptr},
                               Named{"KSC5601", nullptr}, Named{"CP949", nullptr}, Named{"CP950", nullptr},
                               Named{"CP1361", nullptr}, Named{"IBM850", "IBM850"}, Named{"1252", "CP1252"},
                               Named{"KOI8-R", "KOI8-R"}}) {
      const char* page = named.page;
      Pair p8, p16;
      if (dak::ccGetConvTablePtr(page, "UTF-8", 0, &p8.toUnicode) == 0 &&
          dak::ccGetConvTablePtr("UTF-8", page, 0, &p8.fromUnicode) == 0) {
        if (named.libc) p8.libc = libcHandle("UTF-8", named.libc);
        s.utf8Pages.push_back(p8);
      }
      if (dak::ccGetConvTablePtr(page, "UTF-16", 0, &p16.toUnicode) == 0 &&
          dak::ccGetConvTablePtr("UTF-16", page, 0, &p16.fromUnicode) == 0) {
        if (named.libc) p16.libc = libcHandle("UTF-16LE", named.libc);
        s.utf16Pages.push_back(p16);
      }
    }
    return s;
  }());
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

// The input converted by the C library, or false when it refuses any of it.
bool libcConvert(iconv_t cd, const uint8_t* in, size_t n, std::string* out) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);  // the initial state
  std::string buf(4 * n + 8, '\0');
  char* ip = const_cast<char*>(reinterpret_cast<const char*>(in));
  char* op = buf.data();
  size_t il = n, ol = buf.size();
  const bool ok = iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1) && il == 0;
  out->assign(buf.data(), buf.size() - ol);
  return ok;
}

iconv_t libcHandle(const char* to, const char* from) {
  const iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) std::abort();  // both encodings are always there
  return cd;
}

// One decoder against the C library's: the same output when the library
// converts; success only where the library converts too, but for UTF-16
// holding U+FFFD (the library refuses forms above U+10FFFF that ours
// replace).
void agreesWithLibc(dak::ccConvHandle h, iconv_t libc, bool toUtf16, const uint8_t* data,
                    size_t size, int32_t room) {
  std::string ours, theirs;
  const int16_t rc = convert(h, data, size, room, &ours);
  const bool ok = libcConvert(libc, data, size, &theirs);
  if (ok && (rc != 0 || ours != theirs)) std::abort();
  if (rc == 0 && !ok && !(toUtf16 && hasReplacement16(ours))) std::abort();
}

// Strict UTF-16 of code points up to U+10FFFF: every high surrogate is
// followed by a low one, and no low one stands alone. Units swapped when
// `swapped`.
bool strictUtf16(const std::string& u16, bool swapped) {
  if (u16.size() % 2 != 0) return false;
  auto unit = [&](size_t i) {
    const auto a = static_cast<uint8_t>(u16[i]), b = static_cast<uint8_t>(u16[i + 1]);
    return static_cast<uint32_t>(swapped ? a << 8 | b : b << 8 | a);
  };
  for (size_t i = 0; i < u16.size(); i += 2) {
    const uint32_t u = unit(i);
    if (u >= 0xDC00 && u <= 0xDFFF) return false;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 2 >= u16.size()) return false;
      const uint32_t lo = unit(i + 2);
      if (lo < 0xDC00 || lo > 0xDFFF) return false;
      i += 2;
    }
  }
  return true;
}

// Strict UCS-4: every unit a code point up to U+10FFFF and no surrogate.
bool strictUcs4(const std::string& u32, bool swapped) {
  if (u32.size() % 4 != 0) return false;
  for (size_t i = 0; i < u32.size(); i += 4) {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k)
      v |= uint32_t{static_cast<uint8_t>(u32[i + static_cast<size_t>(k)])} << (swapped ? 24 - 8 * k : 8 * k);
    if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
  }
  return true;
}

// A key of `room` bytes with guard bytes after it.
std::string basicKey(const std::string& text, int room, uint32_t flags) {
  std::vector<uint8_t> key(static_cast<size_t>(room) + 16, 0xA5);
  dak::ccUnicodeSort(key.data(), reinterpret_cast<const uint8_t*>(text.c_str()), room, nullptr, flags);
  for (size_t i = static_cast<size_t>(room); i < key.size(); ++i)
    if (key[i] != 0xA5) std::abort();
  const size_t n = strnlen(reinterpret_cast<const char*>(key.data()), static_cast<size_t>(room));
  if (n >= static_cast<size_t>(room)) std::abort();  // no terminator inside the key
  return std::string(reinterpret_cast<const char*>(key.data()), n);
}

int sign(int v) { return v < 0 ? -1 : v > 0; }

void basicKeys(const uint8_t* data, size_t size, int32_t small) {
  const std::string rest(reinterpret_cast<const char*>(data), size);
  const size_t cut = rest.find('\0');
  const std::string rawA = rest.substr(0, cut);
  std::string rawB = cut == std::string::npos ? "" : rest.substr(cut + 1);
  rawB = rawB.substr(0, rawB.find('\0'));
  // Keys are made of texts without their trailing blanks, which the
  // comparison does not count.
  auto trimmed = [](std::string t) {
    while (!t.empty() && t.back() == ' ') t.pop_back();
    return t;
  };
  const std::string a = trimmed(rawA), b = trimmed(rawB);
  const int room = small + 1;
  const int wide = static_cast<int>(3 * size + 8);
  for (uint32_t flags : {0u, 1u}) {
    const std::string ka = basicKey(a, room, flags), kb = basicKey(b, room, flags);
    const std::string fa = basicKey(a, wide, flags), fb = basicKey(b, wide, flags);
    // A cut key is the head of the whole key, case-blind or not.
    if (ka != fa.substr(0, static_cast<size_t>(room - 1))) std::abort();
    const int c = dak::ccUnicodeCompare(a.c_str(), b.c_str(), nullptr, static_cast<int>(flags));
    if (dak::ccUnicodeCompare(rawA.c_str(), rawB.c_str(), nullptr, static_cast<int>(flags)) != c)
      std::abort();
    if (c != 0 && sign(fa.compare(fb)) != c) std::abort();
    // Cut keys may tie, never reverse the order.
    if (c != 0 && sign(ka.compare(kb)) == -c) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  Handles& h = handles();
  const auto big = static_cast<int32_t>(4 * size + 8);
  const int32_t small = size ? data[0] % 17 : 0;
  for (size_t i = 0; i < h.utf.size(); ++i) {
    const uint64_t kind = 21 + i / 2;
    const bool swapped = i % 2 != 0;
    std::string out, cut;
    convert(h.utf[i], data, size, big, &out);
    convert(h.utf[i], data, size, small, &cut);
    // What a UTF-16 or UCS-4 writer put out, whole or cut by its area, is
    // strict whatever the input and the result.
    if (kind == 22 || kind == 24 || kind == 28) {
      if (!strictUtf16(out, swapped) || !strictUtf16(cut, swapped)) std::abort();
    } else if (kind == 26 || kind == 27) {
      if (!strictUcs4(out, swapped) || !strictUcs4(cut, swapped)) std::abort();
    }
    // What a UTF-8 writer put out is UTF-8 the strict decoder reads, of
    // code points up to U+10FFFF, whatever the input and the result.
    if (kind == 21 || kind == 23 || kind == 25) {
      const auto* p = reinterpret_cast<const uint8_t*>(out.data());
      const uint8_t* end = p + out.size();
      while (p < end) {
        uint32_t cp = 0;
        const int n = dak::ccUtf8Decode(p, end, &cp);
        if (n <= 0 || cp > 0x10FFFF) std::abort();
        p += n;
      }
    }
  }
  // Strict UTF-8: what decodes without U+FFFD encodes back to the input.
  std::string u16, back;
  if (convert(h.utf[2 * (24 - 21)], data, size, big, &u16) == 0 && !hasReplacement16(u16)) {
    if (convert(h.utf[2 * (23 - 21)], reinterpret_cast<const uint8_t*>(u16.data()), u16.size(), big, &back) != 0 ||
        back != std::string(reinterpret_cast<const char*>(data), size))
      std::abort();
  }
  // UTF-8 to UTF-16 in this machine's order, and back.
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the library's forms name the order");
  static const iconv_t fromUtf8 = libcHandle("UTF-16LE", "UTF-8");
  static const iconv_t toUtf8 = libcHandle("UTF-8", "UTF-16LE");
  agreesWithLibc(h.utf[2 * (24 - 21)], fromUtf8, true, data, size, big);
  if (size % 2 == 0) agreesWithLibc(h.utf[2 * (23 - 21)], toUtf8, false, data, size, big);
  basicKeys(data, size, small);
  for (const auto* pages : {&h.utf8Pages, &h.utf16Pages}) {
    for (const Pair& p : *pages) {
      std::string uni, enc, again;
      convert(p.fromUnicode, data, size, big, nullptr);
      convert(p.fromUnicode, data, size, small, nullptr);
      convert(p.toUnicode, data, size, small, nullptr);
      const int16_t to = convert(p.toUnicode, data, size, big, &uni);
      if (pages == &h.utf16Pages && !strictUtf16(uni, false)) std::abort();
      std::string theirs;
      if (p.libc != reinterpret_cast<iconv_t>(-1) && libcConvert(p.libc, data, size, &theirs) &&
          (to != 0 || uni != theirs))
        std::abort();
      if (to != 0) continue;
      const int16_t rc = convert(p.fromUnicode, reinterpret_cast<const uint8_t*>(uni.data()), uni.size(), big, &enc);
      if (rc != 0 && rc != -2) std::abort();
      if (rc == 0 && (convert(p.toUnicode, reinterpret_cast<const uint8_t*>(enc.data()), enc.size(), big, &again) != 0 ||
                      again != uni))
        std::abort();
    }
  }
  return 0;
}
