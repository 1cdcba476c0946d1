// The Thai letter-cluster ordering of a Thai single-byte code page: sort
// keys that put a leading vowel after the consonant it is spoken after,
// and the cluster-by-cluster comparison that agrees with them.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>

#include "codepage/collate.h"

namespace dak {

namespace {

constexpr std::array<uint8_t, 256> makeClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 161; c <= 206; ++c) t[c] = 1;
  for (int c : {208, 210, 211, 218, 219, 221, 222, 223, 229, 238, 252, 253, 254, 255}) t[c] = 1;
  for (int c : {209, 212, 213, 214, 215, 216, 217, 237}) t[c] = 2;
  for (int c = 224; c <= 228; ++c) t[c] = 3;
  for (int c = 231; c <= 236; ++c) t[c] = 4;
  return t;
}
constexpr std::array<uint8_t, 256> kThaiClass = makeClasses();

uint8_t convByte(uint8_t c, ccConvHandle h) {
  if (!h) return c;
  uint8_t out[8];
  int32_t n = 0;
  if (ccConvertBytes(out, sizeof out, &c, 1, h, &n) == 0 && n >= 1) return out[0];
  return c;
}

// The rank of the cluster at *p (before `end`) under `w`; advances *p
// past it.
uint32_t clusterRank(const uint8_t*& p, const uint8_t* end, const uint8_t* w, ccConvHandle h) {
  const uint8_t first = convByte(*p, h);
  if (kThaiClass[first] == 0) {
    ++p;
    return static_cast<uint32_t>(w[first]) << 24;
  }
  uint32_t rank = 2;
  bool seen[5] = {};
  while (p < end) {
    const uint8_t c = convByte(*p, h);
    const int cls = kThaiClass[c];
    if (cls == 0 || seen[cls]) break;
    if (cls == 3 && seen[1]) break;  // a leading vowel only before the consonant
    seen[cls] = true;
    const uint32_t wc = w[c];
    switch (cls) {
      case 1: rank |= wc << 24; break;
      case 3: rank |= wc << 16; break;
      case 2: rank |= wc << 8; break;
      case 4:
        if ((rank & 0xff) == 2) rank = (rank & ~2u) | wc;
        break;
    }
    ++p;
  }
  return rank;
}

}  // namespace

int thaiClass(uint8_t c) { return kThaiClass[c]; }

int thaiSortcop(uint8_t* dest, const uint8_t* source, int size, const uint8_t* caseInsensitive,
                const uint8_t* caseSensitive, int caseFlag) {
  if (size <= 0) return 0;
  const uint8_t* w = caseFlag ? caseSensitive : caseInsensitive;
  const int max = size - 1;
  // A mark changes the last key byte or puts two, so a key cut as it is
  // made would end in a byte the whole key does not have. The key is made
  // one byte past its end (one source byte puts at most four) and its head
  // kept: then every byte kept is as in the whole key.
  const int room = max + 5;
  uint8_t local[512];
  std::unique_ptr<uint8_t[]> big;
  uint8_t* key = local;
  if (room > static_cast<int>(sizeof local)) {
    big.reset(new (std::nothrow) uint8_t[static_cast<size_t>(room)]);
    if (!big) {
      dest[0] = 0;
      return 0;
    }
    key = big.get();
  }
  int n = 0;
  auto put = [&](uint8_t b) {
    if (n < room) key[n++] = b;
  };
  for (int i = 0; source[i] && n <= max; ++i) {
    const uint8_t c = source[i];
    const int cls = kThaiClass[c];
    switch (cls) {
      case 0:
        put(w[c]);
        break;
      case 3:
        if (source[i + 1] && kThaiClass[source[i + 1]] == 1) {
          put(w[source[i + 1]]);
          put(128);
          put(w[c]);
          put(2);
          ++i;
          break;
        }
        [[fallthrough]];
      case 1:
        put(w[c]);
        put(2);
        break;
      default: {  // 2 and 4: combining marks
        if (i == 0 || kThaiClass[source[i - 1]] == 0) {
          put(128);
          put(2);
        }
        const uint8_t prev = n > 0 ? key[n - 1] : 0;
        if (cls == 2) {
          if (n > 0 && !(prev & 0x78)) {
            key[n - 1] = prev | w[c];
          } else {
            put(128);
            put(w[c] | 2);
          }
        } else if (n > 0 && (prev & 7) == 2) {
          key[n - 1] = static_cast<uint8_t>((prev ^ 2) | w[c]);
        } else {
          put(128);
          put(w[c]);
        }
        break;
      }
    }
  }
  n = std::min(n, max);
  std::memcpy(dest, key, static_cast<size_t>(n));
  dest[n] = 0;
  return n;
}

int thaiCompare(const uint8_t* a, const uint8_t* b, const uint8_t* table, ccConvHandle conv) {
  const uint8_t* ea = collTextEnd(a);
  const uint8_t* eb = collTextEnd(b);
  while (a < ea && b < eb) {
    const uint32_t ra = clusterRank(a, ea, table, conv);
    const uint32_t rb = clusterRank(b, eb, table, conv);
    if (ra != rb) return ra < rb ? -1 : 1;
  }
  if (a == ea) return b == eb ? 0 : -1;
  return 1;
}

}  // namespace dak
