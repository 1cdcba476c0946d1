// Collated sort keys and comparisons over arbitrary texts and weight
// tables: table collations (single- and double-byte lead records, both
// minor versions) and the Thai order, with short and full key areas.
// Keys stay inside their areas and NUL-terminated; table-kind keys order
// as stbcmpl compares (texts without trailing blanks); a cut key is the
// head of the whole key; comparisons are antisymmetric and do not count
// trailing blanks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>

#include "codepage/collate.h"

#include "fuzzsupport.h"

namespace {

int sign(int v) { return (v > 0) - (v < 0); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 260) return 0;
  dak::collMaps t;
  const uint8_t mode = data[0];
  t.kind = (mode & 1) ? 4 : 1;
  t.minor = (mode >> 1) & 1;
  std::memcpy(t.caseSensitive, data + 1, 256);
  for (int n = 0; n < 256; ++n) t.caseInsensitive[n] = t.caseSensitive[n] | 1;
  const uint8_t keySize = data[257];
  const dak::cpAttrib dbcs = dak::cpMakeDbcs("FUZZ", 0x81, 0x9F, 0x40, 0xFC);
  const dak::cpAttrib* attr = (mode & 4) ? &dbcs : nullptr;
  dak::cpSessionScope scope(attr);

  // Two texts split at the first zero byte of the rest.
  std::string rest(reinterpret_cast<const char*>(data + 258), size - 258);
  const size_t cut = rest.find('\0');
  std::string a = rest.substr(0, cut), b = cut == std::string::npos ? "" : rest.substr(cut + 1);
  b = b.substr(0, b.find('\0'));
  const std::string rawA = a, rawB = b;  // with their trailing blanks
  while (!a.empty() && a.back() == ' ') a.pop_back();
  while (!b.empty() && b.back() == ' ') b.pop_back();
  const auto* ua = reinterpret_cast<const uint8_t*>(a.c_str());
  const auto* ub = reinterpret_cast<const uint8_t*>(b.c_str());

  for (uint32_t flags : {0u, 1u}) {
    // A key area exactly as large as asked, on the heap so overruns show.
    const int room = keySize;
    uint8_t* ka = static_cast<uint8_t*>(std::malloc(room ? room : 1));
    const int na = dak::sortcop(ka, ua, room, &t, attr, flags);
    if (room > 0 && (na < 0 || na > room - 1 || ka[na] != 0)) std::abort();

    uint8_t fa[2 * 4096 + 1], fb[2 * 4096 + 1];
    const int ma = dak::sortcop(fa, ua, sizeof fa, &t, attr, flags);
    // A cut key is the head of the whole key, so it never orders the
    // other way round from it.
    if (room > 0 && a.size() < 2048 &&
        (na != std::min(ma, room - 1) || std::memcmp(ka, fa, static_cast<size_t>(na)) != 0))
      std::abort();
    std::free(ka);
    const int mb = dak::sortcop(fb, ub, sizeof fb, &t, attr, flags);
    const int c1 = dak::stbcmpl(ua, ub, static_cast<int>(flags), &t);
    const int c2 = dak::stbcmpl(ub, ua, static_cast<int>(flags), &t);
    if (c1 != -c2) std::abort();
    // Trailing blanks do not count: the texts with them compare as without.
    const int raw = dak::stbcmpl(reinterpret_cast<const uint8_t*>(rawA.c_str()),
                                 reinterpret_cast<const uint8_t*>(rawB.c_str()),
                                 static_cast<int>(flags), &t);
    if (raw != c1) std::abort();
    if (t.kind == 1 && a.size() < 4096 && b.size() < 4096) {
      const std::string sa(reinterpret_cast<char*>(fa), static_cast<size_t>(ma));
      const std::string sb(reinterpret_cast<char*>(fb), static_cast<size_t>(mb));
      // The keys of the texts without their trailing blanks decide as the
      // comparison does.
      if (sign(sa.compare(sb)) != c1) std::abort();
    }
  }
  return 0;
}
