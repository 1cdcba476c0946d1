// Fuzz target: an area's object block (block 2) as the copy reads it raw
// from either side, to take the source's high-water mark and to set the
// target's totals. The first input byte says whether the area is of Type
// II; the rest is the block, in a heap buffer of exactly its size so that
// any read or write past it is caught. Checks: a body is found only where
// the block holds it whole, after at least its kind's fixed header; a
// block refused is left as it was; a body found is in the current layout
// (no 32-bit mark left), its 64-bit mark the older layout's when the block
// had one and unchanged otherwise; a second read changes nothing.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/storage/blkhdr_format.h"
#include "engine/storage/objblk_format.h"
#include "utilities/structure/mvcopy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool type2 = (data[0] & 1) != 0;
  const size_t n = size - 1;
  std::unique_ptr<uint8_t[]> block(new uint8_t[n ? n : 1]);
  if (n) std::memcpy(block.get(), data + 1, n);
  const std::vector<uint8_t> before(block.get(), block.get() + n);
  const int64_t off = dak::mvCopyObjectBody(block.get(), n, type2);
  if (off < 0) {
    if (n && std::memcmp(block.get(), before.data(), n) != 0) std::abort();
    return 0;
  }
  const size_t fixed = type2 ? dak::BKHDR_TYPE2_SIZE : dak::BKHDR_TYPE1_SIZE;
  if (size_t(off) < fixed || size_t(off) + dak::OBJBLK_SIZE > n) std::abort();
  const uint8_t* body = block.get() + off;
  uint32_t oldMark = 0, wasOld = 0;
  std::memcpy(&oldMark, body + offsetof(dak::OBJBLK, hiWaterBlockOld), 4);
  std::memcpy(&wasOld, before.data() + off + offsetof(dak::OBJBLK, hiWaterBlockOld), 4);
  if (oldMark != 0) std::abort();
  int64_t mark = 0, markBefore = 0;
  std::memcpy(&mark, body + offsetof(dak::OBJBLK, hiWaterBlock), 8);
  std::memcpy(&markBefore, before.data() + off + offsetof(dak::OBJBLK, hiWaterBlock), 8);
  if (mark != (wasOld != 0 ? int64_t(wasOld) : markBefore)) std::abort();
  // Nothing before the body changes.
  if (std::memcmp(block.get(), before.data(), size_t(off)) != 0) std::abort();
  const std::vector<uint8_t> once(block.get(), block.get() + n);
  if (dak::mvCopyObjectBody(block.get(), n, type2) != off) std::abort();
  if (std::memcmp(block.get(), once.data(), n) != 0) std::abort();
  return 0;
}
