// Fuzz target: the string, comparison, measure, list and conversion routines
// over arbitrary bytes in single-byte, UTF-8 and double-byte sessions. Every
// input lives in a heap block of exactly its size, so any read past a
// terminator or a count is caught; a few cross-checks must always hold.
// In the single-byte session the copies and searches must also give what
// their byte rules say, computed here byte by byte: the bounded copy and
// the padded copy, first occurrence (within a count), 1-based positions of
// a byte, of a set's byte and of a character, the backward run and the
// count of a set's bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/bytestr.h"
#include "runtime/charmeasure.h"
#include "runtime/cpattrib.h"
#include "runtime/numconv.h"
#include "runtime/strcase.h"
#include "runtime/strlist.h"

#include "fuzzsupport.h"

using dakfuzz::check;
using dakfuzz::cstr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dak;
  if (size < 2) return 0;
  static const cpAttrib utf8 = cpMakeUtf8();
  static const cpAttrib dbcs = cpMakeDbcs("FUZZ-DBCS", 0x81, 0x9F, 0x40, 0xFC);
  // EUC-JP's shape: 0x8F begins three-byte characters whose trail bytes
  // are lead bytes too.
  static const cpAttrib euc = [] {
    cpAttrib r = cpMakeDbcs("FUZZ-EUC", 0xA1, 0xFE, 0xA1, 0xFE);
    r.leadByte[0x8E] = 1;
    r.leadByte[0x8F] = 2;
    return r;
  }();
  const cpAttrib* recs[] = {nullptr, &utf8, &dbcs, &euc};
  cpSessionScope scope(recs[data[0] % 4]);
  const bool single = data[0] % 4 == 0;
  const int n = data[1] % 40;
  data += 2;
  size -= 2;
  // Two strings: split at the first 0xFF (or take the whole input twice).
  size_t cut = 0;
  while (cut < size && data[cut] != 0xFF) ++cut;
  std::vector<char> a = cstr(data, cut);
  std::vector<char> b = cut < size ? cstr(data + cut + 1, size - cut - 1) : a;
  std::vector<char> raw(data, data + cut);  // no NUL: counted routines

  const size_t alen = std::strlen(a.data());
  const size_t prefix = std::min(alen, static_cast<size_t>(n));
  std::vector<char> d(a.size() + static_cast<size_t>(n) + 8);
  const int kept = stncop(d.data(), a.data(), n);
  check(kept <= n && static_cast<int>(std::strlen(d.data())) == kept);
  if (single) check(static_cast<size_t>(kept) == prefix && std::memcmp(d.data(), a.data(), prefix) == 0);
  check(utdbncop(d.data(), a.data(), n, ' ') <= n);
  stnmov(d.data(), a.data(), n);
  check(stnpad(d.data(), a.data(), n) == n && std::strlen(d.data()) <= size_t(n));
  if (single) {
    const std::string padded = std::string(a.data(), prefix) + std::string(n - prefix, ' ');
    check(std::string(d.data()) == padded && d[static_cast<size_t>(n)] == '\0');
  }
  check(capscopn(d.data(), a.data(), n) <= n);
  check(lccopn(d.data(), a.data(), n, nullptr, nullptr) <= n);
  capscop(d.data(), a.data());
  std::vector<char> m = a;
  caps(m.data());
  // Upper-cased in place or copied, the text is the same.
  check(std::strcmp(m.data(), d.data()) == 0);
  capscoplcl(d.data(), a.data());
  lc(m.data());

  const char* sc = scan(a.data(), b[0]);
  const char* scn = scann(raw.data(), b[0], static_cast<int>(raw.size()));
  const int ci = chidx(b[0], a.data());
  const int csi = chsidx(b.data(), a.data());
  const int uci = utChIdx(b.data(), a.data());
  const char* rr = chrrcm(raw.data(), ' ', static_cast<int>(raw.size()));
  const int occ = occurns(b.data(), a.data());
  if (single) {
    const size_t blen = std::strlen(b.data());
    const char* first = b[0] ? std::strchr(a.data(), b[0]) : nullptr;
    if (b[0]) {
      check(sc == first);
      check(ci == (first ? static_cast<int>(first - a.data()) + 1 : 0));
      check(uci == ci);
    }
    check(scn == (raw.empty() ? nullptr : std::memchr(raw.data(), b[0], raw.size())));
    int wantSet = 0, wantOcc = 0;
    for (size_t i = 0; i < alen; ++i) {
      const bool in = std::memchr(b.data(), a[i], blen) != nullptr;
      if (in && !wantSet) wantSet = static_cast<int>(i) + 1;
      wantOcc += in;
    }
    check(csi == wantSet && occ == wantOcc);
    size_t last = raw.size();
    while (last > 0 && raw[last - 1] == ' ') --last;
    check(reinterpret_cast<uintptr_t>(rr) ==
          reinterpret_cast<uintptr_t>(raw.data()) + last - 1);
  }

  const int p1 = stpcmp(a.data(), b.data()), p2 = stpcmp(b.data(), a.data());
  check((p1 == 0) == (p2 == 0));
  check(sticmp(a.data(), b.data()) == (p1 != 0));
  check(stbcmp(a.data(), b.data()) == -stbcmp(b.data(), a.data()));
  check(stncmpc(a.data(), b.data(), n) == -stncmpc(b.data(), a.data(), n));
  check(stcomp(a.data(), b.data()) == -stcomp(b.data(), a.data()));
  uttrlcmp(raw.data(), static_cast<int>(raw.size()), b.data(),
           static_cast<int>(b.size() - 1), n & 1);

  utCharLength(a.data());
  check(utCharToByte(a.data(), n) <= static_cast<int>(a.size() - 1));
  utByteToChar(raw.data(), static_cast<int>(raw.size()));
  utCharCount(raw.data(), static_cast<int>(raw.size()));
  utTotalBytes(a.data(), 0, n);
  // Columns: the bounded walk reads no further than its length (raw has no
  // NUL after its bytes), and no character takes more than two columns.
  const int bound = std::min(n, static_cast<int>(raw.size()));
  const int cols = utColLengthEx2(raw.data(), 0, bound);
  check(cols >= 0 && cols <= 2 * bound);
  check(utColLengthEx2(a.data(), 0, -1) == utColLength(a.data()));
  utColumnToBytesEx(a.data(), 0, n, n & 1);
  utUtf8Width(a.data());
  int len = static_cast<int>(raw.size());
  if (utCharAdjust(raw.data(), 1 + (n & 1), n & 2, &len) == 0)
    check(len >= 0 && len <= static_cast<int>(raw.size()));
  int chars = n, off = 0;
  if (utGetByteOffset(raw.data(), static_cast<int>(raw.size()), 1 + (n & 1), 0,
                      &chars, &off) == 0)
    check(off >= 0 && off <= static_cast<int>(raw.size()));
  utStrAttr sa{};
  utConvStrAttr(&sa, a.data());

  const int entries = 1 + utCountSep(",", a.data());
  const int found = utLkup(b.data(), static_cast<int>(b.size() - 1), a.data(), n & 1, ",");
  check(found >= 0 && found <= entries);
  std::vector<char> e(a.size());
  const int el = utFentry(e.data(), n, a.data(), ",");
  check(el < static_cast<int>(a.size()));
  utLeftTrim(a.data(), b.data(), n & 1);
  std::vector<char> t = a;
  utRightTrim(t.data(), static_cast<int>(t.size() - 1), b.data(), n & 1);
  check(utdeccmp(raw.data(), static_cast<int>(raw.size()), b.data(),
                 static_cast<int>(b.size())) ==
        utdeccmp(b.data(), static_cast<int>(b.size()), raw.data(),
                 static_cast<int>(raw.size())));

  int flag;
  atoin2(raw.data(), static_cast<int>(raw.size()), &flag);
  dbut_atoll(raw.data(), static_cast<int>(raw.size()));
  int16_t cnt;
  atocnt(&cnt, raw.data(), static_cast<int>(raw.size()));
  atohex2(raw.data(), static_cast<int>(raw.size()), &flag);
  int c64 = static_cast<int>(raw.size());
  atohex64(raw.data(), &c64);
  b36_ascii2int(a.data());
  return 0;
}
