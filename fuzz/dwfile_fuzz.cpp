// Fuzz target for the double-write file's reader: each input is the file's
// bytes. A model scans the same bytes by the documented layout (its own
// CRC-32 from zlib, its own bounds, the header's pass start) and the reader
// must find exactly the entries the model finds, oldest first, each image
// inside the input.

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "engine/storage/bkdw.h"

#include "fuzzsupport.h"

namespace {

uint64_t big(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

struct Found {
  uint64_t seq;
  int64_t offset;
  int32_t length;
  std::string path;
  size_t at;
  bool operator<(const Found& o) const { return std::tie(seq, at) < std::tie(o.seq, o.at); }
  bool operator==(const Found& o) const {
    return seq == o.seq && offset == o.offset && length == o.length && path == o.path && at == o.at;
  }
};

std::vector<Found> model(const std::vector<uint8_t>& b) {
  std::vector<Found> out;
  // A sound header's pass start: entries of a lower sequence are spent.
  uint64_t pass = 0;
  if (b.size() >= 512 && std::memcmp(b.data(), "DKDH", 4) == 0 && big(b.data() + 4, 2) == 1 &&
      big(b.data() + 24, 8) <= big(b.data() + 16, 8))
    pass = big(b.data() + 24, 8);
  size_t at = 512;
  while (at + 296 <= b.size()) {
    const uint8_t* e = b.data() + at;
    const uint64_t n = big(e + 24, 4);
    const uint64_t plen = big(e + 6, 2);
    const size_t size = size_t((296 + n + 511) / 512 * 512);
    bool ok = std::memcmp(e, "DKDW", 4) == 0 && big(e + 4, 2) == 1 && n >= 512 && n <= 65536 &&
              (n & (n - 1)) == 0 && plen >= 1 && plen <= 255 && at + size <= b.size();
    if (ok) {
      uLong c = crc32(0, e, 28);
      c = crc32(c, e + 32, uInt(264 + n));
      ok = uint32_t(c) == uint32_t(big(e + 28, 4));
    }
    const std::string path(reinterpret_cast<const char*>(e + 40), ok ? size_t(plen) : 0);
    if (!ok || path.find('\0') != std::string::npos) {
      // A sound frame whose path holds a NUL is skipped whole, as the reader does.
      at += ok ? size : 512;
      continue;
    }
    if (big(e + 8, 8) >= pass) out.push_back({big(e + 8, 8), int64_t(big(e + 16, 8)), int32_t(n), path, at + 296});
    at += size;
  }
  std::stable_sort(out.begin(), out.end(), [](const Found& x, const Found& y) { return x.seq < y.seq; });
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (size_t(1) << 20)) return 0;
  const std::vector<uint8_t> bytes(data, data + size);
  const std::vector<dak::bkdwEntry> got = dak::bkdwScan(bytes);
  const std::vector<Found> want = model(bytes);
  dakfuzz::check(got.size() == want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    const Found g{got[i].seq, got[i].offset, got[i].length, got[i].path, got[i].at};
    dakfuzz::check(g == want[i]);
    dakfuzz::check(got[i].at + size_t(got[i].length) <= size);
    if (i > 0) dakfuzz::check(got[i - 1].seq <= got[i].seq);
  }
  return 0;
}
