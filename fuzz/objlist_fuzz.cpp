// Fuzz target: arbitrary bytes as the blocks of a small area (block size and
// area kind from the first byte, then the blocks in order: block n has
// dbkey n << 6), walked as an object list from its first list block with
// each slot's object block read as well. A walk answers a count or a
// refusal; it never reads outside the blocks and never loops.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/storage/bkspace.h"
#include "fuzzsupport.h"

namespace {

constexpr int kRecbits = 6;

struct Area {
  std::vector<std::vector<uint8_t>> blocks;  // block n at index n - 1
  int64_t reads = 0;
};

const uint8_t* readBlock(void* arg, dak::DBKEY d) {
  auto* a = static_cast<Area*>(arg);
  ++a->reads;
  if (d <= 0 || (d & ((1 << kRecbits) - 1)) != 0) return nullptr;
  const int64_t n = d >> kRecbits;
  if (n < 1 || n > static_cast<int64_t>(a->blocks.size())) return nullptr;
  return a->blocks[static_cast<size_t>(n - 1)].data();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int32_t blockSize = 256 << (data[0] & 3);  // 256 to 2048: small inputs fill blocks
  const bool type2 = (data[0] & 4) != 0;
  Area area;
  for (size_t at = 1; at < size && area.blocks.size() < 16; at += static_cast<size_t>(blockSize)) {
    std::vector<uint8_t> b(static_cast<size_t>(blockSize), 0);
    std::memcpy(b.data(), data + at, std::min(size - at, static_cast<size_t>(blockSize)));
    area.blocks.push_back(std::move(b));
  }
  const int64_t maxBlocks = static_cast<int64_t>(area.blocks.size());
  const int64_t n = dak::bkObjListWalk(readBlock, &area, dak::DBKEY{1} << kRecbits, blockSize,
                                       type2, maxBlocks);
  const int64_t slots = blockSize / 24 + 1;
  dakfuzz::check(n >= -1 && n <= maxBlocks * slots);
  // Each block at most once, and each slot's object block once.
  dakfuzz::check(area.reads <= maxBlocks * (slots + 1));
  // A single list block also reads back through the checked reader alone.
  dak::bkObjListView v;
  const dak::objListEntry* s = nullptr;
  if (dak::bkObjListRead(area.blocks[0].data(), blockSize, type2, &v, &s) == 0) {
    dakfuzz::check(v.slots >= 0 && v.numObjects <= static_cast<uint32_t>(v.slots));
  }
  return 0;
}
