// Large-object text and typed items over arbitrary bytes, for the Unicode,
// double-byte and single-byte pages of the installed map and a page with
// four-byte characters: validation, the cut at a character boundary of
// every prefix, conversion into the storage code page, and the conversion
// of a character item to and from UTF-8 and UTF-16.
//
// Nothing may read or write outside its buffer (the text lies in a buffer
// of exactly its size). Validation counts no more characters than bytes;
// a cut answers -1 or at most the prefix's length. For text that validates,
// the whole text ends on a boundary and every prefix of two bytes or more,
// less the bytes the cut names, validates too. Text that validates is
// stored with as many characters as validation counts, and what is read
// back from storage is stored the same again. A converted item keeps its
// value inside its area with a terminator after it.
//
// Input: byte 0 picks the page, bit 0 of byte 1 the byte order, the rest
// is the text. The map is $DAKCONV, else the build's convmap.cp beside this
// program's folder.
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/ditem.h"
#include "codepage/cpreader.h"
#include "codepage/ditemconv.h"
#include "codepage/lobconv.h"
#include "runtime/msg/msgout.h"
#include "runtime/alloc.h"
#include "runtime/globals.h"

#include "fuzzsupport.h"

namespace {

struct Page {
  const dak::cpAttrib* attr = nullptr;
  bool tables = true;  // validation describes every character of the page
  dak::ccConvHandle toUtf8 = nullptr, fromUtf8 = nullptr, toUtf16 = nullptr;
};

dak::cpAttrib fourBytePage() {
  dak::cpAttrib a;
  a.flags = dak::CP_MULTIBYTE | dak::CP_FOURBYTE;
  for (int b = 0x81; b <= 0xFE; ++b) a.leadByte[b] = 1;
  for (int b = 0x40; b <= 0xFE; ++b) a.trailByte[b] = b == 0x7F ? 0 : 1;
  for (int b = 0x30; b <= 0x39; ++b) a.trailByte[b] = 2;
  std::strcpy(a.name, "FOURBYTE");
  return a;
}

std::vector<Page>& pages() {
  static std::vector<Page> v = [] {
    std::vector<Page> s;
    dakfuzz::quietProcess();
    static const std::string path = dakfuzz::builtMapPath();
    dak::convMapFileName = path.c_str();
    static const dak::cpAttrib four = fourBytePage();
    Page f;
    f.attr = &four;
    f.tables = false;
    s.push_back(f);
    if (dak::ccOpenConvMap() != 0) return s;
    for (const char* name : {"UTF-8", "UTF-16", "UTF-16BE", "UTF-16LE", "UTF-32", "SHIFT-JIS",
                             "EUCJIS", "BIG-5", "CP936", "KSC5601", "ISO8859-1", "KOI8-R"}) {
      Page p;
      if (dak::ccGetAttribStructPtr(name, &p.attr) != 0) continue;
      dak::ccGetConvTablePtr(name, "UTF-8", dak::CC_QUIET, &p.toUtf8);
      dak::ccGetConvTablePtr("UTF-8", name, dak::CC_QUIET, &p.fromUtf8);
      dak::ccGetConvTablePtr(name, "UTF-16", dak::CC_QUIET, &p.toUtf16);
      s.push_back(p);
    }
    return s;
  }();
  return v;
}

// Converts the text as a character item with room for any result.
void convertItem(const uint8_t* text, size_t n, dak::ccConvHandle h) {
  if (!h || n > 8000) return;
  const size_t size = 4 * n + 64;
  std::vector<uint64_t> mem((sizeof(dak::ditem) + size) / 8 + 1);
  auto* item = reinterpret_cast<dak::ditem*>(mem.data());
  item->type = dak::DT_CHAR;
  item->size = static_cast<uint16_t>(size);
  item->len = static_cast<int16_t>(n);
  if (n > 0) std::memcpy(item->value(), text, n);  // an empty vector's data() may be null
  item->value()[n] = 0;
  int32_t delta = 0;
  const int16_t rc = dak::ccConvertDitem(item, h, 0, &delta);
  if (rc == 0 || rc == -2) {
    if (item->len < 0 || item->len + 1 > item->size) abort();
    if (item->value()[item->len] != 0) abort();
    if (delta != item->len - static_cast<int32_t>(n)) abort();
  } else if (item->len != static_cast<int16_t>(n) || delta != 0 ||
             (n > 0 && std::memcmp(item->value(), text, n) != 0)) {
    abort();  // a failure leaves the item as it was
  }
}

// The stored form of the text and the text read back from it.
struct Stored {
  std::vector<uint8_t> bytes;
  int rc = 0;
  int32_t chars = 0;
  int order = -1;
};

// `order`: the storage order asked for (below 0: the column's own).
Stored toStorage(const Page& p, const uint8_t* text, int32_t len, int bigEndian, int order) {
  Stored s;
  s.order = order;
  uint8_t* out = nullptr;
  int32_t outLen = 0;
  s.rc = dak::ccConvertToStorageCodePage(p.attr, text, p.attr, len, bigEndian, 1, &out, &outLen,
                                         &s.chars, &s.order);
  if (s.rc == 0) {
    const uint8_t* from = out ? out : text;
    s.bytes.assign(from, from + outLen);
  } else if (out) {
    abort();  // a failure hands back no buffer
  }
  UT_FREE(out);
  return s;
}

// Text that validates (in the order it is stored from) is stored and read
// back: the count of characters is the validation's, and the text read back, stored again, gives the same
// stored form (pages may map two characters to one, so the text read back
// need not be the text itself; it is stored again in the first storing's
// byte order).
void storedAndBack(const Page& p, const uint8_t* text, int32_t len, int bigEndian) {
  const Stored s = toStorage(p, text, len, bigEndian, -1);
  if (!p.tables || s.rc != 0) return;
  // A UTF-16 or UCS-4 page that states its byte order is read in it,
  // whatever the caller's.
  int order = bigEndian;
  if (p.attr->flags & (dak::CP_UTF16 | dak::CP_UCS4)) {
    if (p.attr->flags & dak::CP_BIGENDIAN) order = 1;
    else if (p.attr->flags & dak::CP_LITTLEENDIAN) order = 0;
  }
  int32_t chars = 0;
  if (dak::ccValidateString(text, len, p.attr, order, &chars) != 0) return;
  if (s.chars != chars) abort();
  std::vector<uint8_t> copy(s.bytes);  // read back in place: exactly its size
  uint8_t* back = nullptr;
  int32_t backLen = 0;
  // Left alone for a value page without a stated order: the text read back
  // is then in this machine's order.
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the machine's order is little-endian");
  constexpr int kUnstated = -7;
  order = kUnstated;
  const int rc = dak::ccConvertFromStorageCodePage(p.attr, copy.data(), static_cast<int32_t>(copy.size()),
                                                   s.order, p.attr, &back, &backLen, &order);
  if (rc != 0) abort();
  if (order == kUnstated) order = 0;
  const std::vector<uint8_t> readBack(back ? back : copy.data(), (back ? back : copy.data()) + backLen);
  UT_FREE(back);
  const Stored again =
      toStorage(p, readBack.data(), static_cast<int32_t>(readBack.size()), order, s.order);
  if (again.rc != 0 || again.bytes != s.bytes) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 4096) return 0;
  const std::vector<Page>& ps = pages();
  const Page& p = ps[data[0] % ps.size()];
  const int bigEndian = data[1] & 1;
  const size_t n = size - 2;
  std::vector<uint8_t> buf(data + 2, data + size);  // exactly the text
  const uint8_t* text = buf.data();
  const auto len = static_cast<int32_t>(n);

  int32_t chars = -1;
  const int rc = dak::ccValidateString(text, len, p.attr, bigEndian, &chars);
  if (rc != 0 && (rc < -29 || rc > -26)) abort();
  if (chars < 0 || chars > len) abort();
  const bool valid = rc == 0 && p.tables;

  for (size_t l = 1; l <= n && l <= 512; ++l) {
    const int k = dak::ccLastCharacter(p.attr, text, text + l - 1, bigEndian);
    if (k < -1 || k > static_cast<int>(l)) abort();
    if (!valid || l < 2 || k < 0) continue;
    int32_t c = 0;
    if (dak::ccValidateString(text, static_cast<int32_t>(l) - k, p.attr, bigEndian, &c) != 0) abort();
    if (c > chars) abort();
  }
  if (valid && n >= 2 && dak::ccLastCharacter(p.attr, text, text + n - 1, bigEndian) != 0) abort();

  if (p.toUtf8) storedAndBack(p, text, len, bigEndian);
  convertItem(text, n, p.toUtf8);
  convertItem(text, n, p.fromUtf8);
  convertItem(text, n, p.toUtf16);
  return 0;
}
