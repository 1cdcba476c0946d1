// Fuzz target: the walk of a before-image log's cluster ring that a copy
// makes to know how many of the source's log blocks to hand over. The
// input's first two bytes give the file's clusters (1 to 64) and the
// blocks of a cluster (1 to 32); then each cluster's forward link, 8 bytes
// little-endian, in cluster order (a cluster the input does not reach has
// a link that cannot be read). Every input ends with a refusal or a length
// that ends a cluster of the file and that the links the walk read reach:
// never more links read than the file has clusters and one, never a link
// asked of a block that is not a cluster start of the file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "utilities/structure/mvcopy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int64_t clusters = 1 + data[0] % 64;
  const int64_t perCluster = 1 + data[1] % 32;
  std::vector<uint64_t> links;
  for (size_t at = 2; at + 8 <= size && int64_t(links.size()) < clusters; at += 8) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | data[at + size_t(i)];
    // Most links name a cluster, as a sound ring's do; the rest are raw.
    links.push_back((v & 1) ? v >> 1 : ((v >> 1) % uint64_t(clusters)) * uint64_t(perCluster));
  }
  int64_t reads = 0;
  uint64_t highest = 0;
  auto linkOf = [&](uint64_t block, uint64_t* next) {
    if (block % uint64_t(perCluster) != 0 || block >= uint64_t(clusters * perCluster)) std::abort();
    if (++reads > clusters + 1) std::abort();
    const uint64_t n = block / uint64_t(perCluster);
    if (n >= links.size()) return false;
    *next = links[n];
    if (*next > highest && *next < uint64_t(clusters * perCluster)) highest = *next;
    return true;
  };
  int64_t at = -7;
  const int64_t blocks = dak::mvLogRingBlocks(clusters, perCluster, linkOf, &at);
  if (blocks < 0) {
    if (at < 0 || at % perCluster != 0 || at >= clusters * perCluster) std::abort();
    return 0;
  }
  if (at != 0 || blocks % perCluster != 0 || blocks <= 0 || blocks > clusters * perCluster) std::abort();
  if (uint64_t(blocks) != highest + uint64_t(perCluster)) std::abort();
  return 0;
}
