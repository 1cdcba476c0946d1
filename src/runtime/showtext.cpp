// The shown form of outside text (showtext.h), by the session code page.
#include "runtime/showtext.h"

#include <cstring>

#include "runtime/cpattrib.h"

namespace dak {

namespace {

bool isControl(unsigned char b) { return b < 0x20 || b == 0x7F; }

// The length of a well-formed UTF-8 sequence at the start of `t` that is not
// a control character, else 0.
size_t utf8Length(std::string_view t) {
  const auto b0 = static_cast<unsigned char>(t[0]);
  if (b0 < 0x80) return isControl(b0) ? 0 : 1;
  size_t n;
  unsigned cp;
  unsigned min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2; cp = b0 & 0x1F; min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3; cp = b0 & 0x0F; min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4; cp = b0 & 0x07; min = 0x10000;
  } else {
    return 0;
  }
  if (t.size() < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(t[k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  if (cp >= 0x80 && cp <= 0x9F) return 0;  // C1 controls
  return n;
}

// A double-byte page: a lead byte needs all its trail bytes. A byte of
// 0x80-0x9F that begins no character is a C1 control (the EUC pages, Big5)
// or no character at all; CP936's 0x80 alone is one, the euro sign.
size_t dbcsLength(const cpAttrib* rec, std::string_view t) {
  const auto b0 = static_cast<unsigned char>(t[0]);
  if (isControl(b0)) return 0;
  const size_t trail = rec->leadByte[b0] & LB_TRAILMASK;
  if (trail == 0) {
    if (b0 == 0x80 && (rec->flags & CP_CP936)) return 1;
    return b0 >= 0x80 && b0 <= 0x9F ? 0 : 1;
  }
  if (t.size() < trail + 1) return 0;
  for (size_t k = 1; k <= trail; ++k)
    if (!rec->trailByte[static_cast<unsigned char>(t[k])]) return 0;
  return trail + 1;
}

// Single-byte pages whose 0x80-0x9F are the C1 controls; the start state
// (no record) is the default session page, ISO8859-1.
bool hasC1Controls(const cpAttrib* rec) {
  return rec == nullptr || std::strncmp(rec->name, "ISO8859", 7) == 0 ||
         std::strncmp(rec->name, "ISO-8859", 8) == 0;
}

}  // namespace

size_t utShowableLength(std::string_view text) {
  if (text.empty()) return 0;
  const cpAttrib* rec = pGlobCpAttrib;
  if (isUtf8) return utf8Length(text);
  if (rec && (rec->flags & CP_MULTIBYTE)) return dbcsLength(rec, text);
  const auto b = static_cast<unsigned char>(text[0]);
  if (isControl(b)) return 0;
  if (b >= 0x80 && b <= 0x9F && hasC1Controls(rec)) return 0;
  return 1;
}

std::string utShownText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  utShowText(text, [&](const char* p, size_t n) { out.append(p, n); });
  return out;
}

void utShowByte(unsigned char c, char* out) {
  const char one[1] = {static_cast<char>(c)};
  // A byte that begins a multi-byte character is not a character alone.
  if (utShowableLength(std::string_view(one, 1)) == 1) {
    out[0] = static_cast<char>(c);
    out[1] = '\0';
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  out[0] = '\\';
  out[1] = 'x';
  out[2] = kHex[c >> 4];
  out[3] = kHex[c & 0xF];
  out[4] = '\0';
}

}  // namespace dak
