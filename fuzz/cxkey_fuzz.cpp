// Fuzz target: the index manager's key operations on keys from outside.
// Arbitrary bytes become an Ix key (length-prefixed components and the
// codes a client may send) and, through the key layer's conversion, its
// stored form; the checks that must always hold: the stored key equals its
// own Ix key, has every shorter Ix prefix of whole components as a prefix,
// its unknown flag agrees with the conversion's, a high bracket end holds
// it, and the scans over the raw bytes (truncation, last-code flag) stay
// inside the key.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/index/cxkey.h"
#include "engine/index/keyformat.h"

#include "fuzzsupport.h"

namespace {

using dakfuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dak;
  // Components: a control byte (length 0-15, or a code) and its bytes.
  std::vector<uint8_t> ix(2);
  std::vector<size_t> ends;  // where each component ends in ix
  uint8_t lastHead = 0;      // the last component's length or code byte
  size_t i = 0;
  while (i < size && ends.size() < 12) {
    const uint8_t c = data[i++];
    lastHead = (c & 0xF0) == 0xF0 ? (c & 1 ? KEY_IX_UNKNOWN : KEY_IX_UNKNOWN_DESC) : (c & 0x0F);
    if ((c & 0xF0) == 0xF0) {
      ix.push_back(c & 1 ? KEY_IX_UNKNOWN : KEY_IX_UNKNOWN_DESC);
    } else {
      const size_t n = c & 0x0F;
      ix.push_back(static_cast<uint8_t>(n));
      for (size_t j = 0; j < n; ++j) ix.push_back(i < size ? data[i++] : 0);
    }
    ends.push_back(ix.size());
  }
  auto setLength = [](std::vector<uint8_t>& v) {
    const uint16_t n = static_cast<uint16_t>(v.size());
    std::memcpy(v.data(), &n, 2);
  };
  setLength(ix);
  dsmKey k{};
  check(keyInitStructure(KEY_KIND_ENTRY, 3, static_cast<int>(ends.size()), -1, 0, 0, &k) == 0);
  if (keyConvertIxToCx(&k, 3, 0, 0, ix.data(), -1) != 0) return 0;
  const uint8_t* stored = k.keystr + 6;
  check(cxIxKeyCompare(nullptr, stored, k.keyLength, ix.data(), static_cast<int>(ix.size())) ==
        CX_KEY_EQUAL);
  for (size_t c = 0; c < ends.size(); ++c) {
    std::vector<uint8_t> prefix(ix.begin(), ix.begin() + static_cast<long>(ends[c]));
    setLength(prefix);
    const int r = cxIxKeyCompare(nullptr, stored, k.keyLength, prefix.data(),
                                 static_cast<int>(prefix.size()));
    check(r == (c + 1 == ends.size() ? CX_KEY_EQUAL : CX_KEY_PREFIX));
  }
  check(cxKeyUnknown(k.keystr) == k.unknown);
  if (k.keyLength > 4) {
    dsmKey high{};
    check(cxKeyLimitNew(&high, &k, k.keystr, CX_LIMIT_HIGH) == 0);
    const int r = cxNewKeyCompare(stored, k.keyLength, high.keystr + 6, high.keyLength);
    check(r == CX_KEY_PREFIX);
  }
  const int fits = cxKeyTruncate(ix.data(), static_cast<int>(size));
  check(fits >= 0 && static_cast<size_t>(fits) <= ix.size() - 2);
  check(cxKeyFlag(ix.data()) == (!ends.empty() && lastHead > KEY_IX_MAXLEN ? 1 : 0));
  return 0;
}
