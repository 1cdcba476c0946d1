// Fuzz target: key items (typed items of type 108) from a client, and the
// stored-form key strings they carry. The first byte picks the road:
//   0  the rest as an item whose value area is exactly the bytes after its
//      16-byte header, in a buffer of that size (its declared area, the
//      item's size field, is the area it has): utDitemToStruct and
//      utWordDitemToStruct, in whichever form the item's key flags say. An
//      answer is 0 or a refusal; a compare-form copy keeps the item's
//      index number and a key length 8 below the key string's.
//   1  the rest as two key strings (split at the second byte), each whose
//      length word is its buffer's size: kycmp and kycount in the stored
//      form; a key without special headers equals itself, and the
//      comparison answers one of its four results.
// The inputs are copied into buffers of their exact size, so a read past
// their end is caught by the address sanitizer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/index/keycomp.h"
#include "engine/index/keyformat.h"
#include "engine/index/kysettings.h"
#include "runtime/ditem.h"

#include "fuzzsupport.h"

namespace {

using dakfuzz::check;
using namespace dak;

void item(const uint8_t* data, size_t size) {
  if (size < sizeof(ditem)) return;
  const size_t area = std::min<size_t>(size - sizeof(ditem), UINT16_MAX);
  // The item's memory: its header and its declared area, no byte more.
  std::vector<uint8_t> mem(data, data + sizeof(ditem) + area);
  const uint16_t declared = static_cast<uint16_t>(area);
  std::memcpy(mem.data() + offsetof(ditem, size), &declared, 2);
  const auto* d = reinterpret_cast<const ditem*>(mem.data());
  uint16_t len = 0;
  std::memcpy(&len, mem.data() + 14, 2);
  for (const bool word : {false, true}) {
    auto out = std::make_unique<dsmKey>();
    const int rc = word ? utWordDitemToStruct(d, out.get()) : utDitemToStruct(d, out.get());
    check(rc == 0 || rc == KEY_BADARG || rc == KEY_IXROOM || rc == KEY_BADCODE ||
          rc == KEY_REFUSED || rc == KEY_ROOM);
    if (rc == 0 && (mem[12] & KY_COMPARE_FORM)) {
      uint16_t index = 0;
      std::memcpy(&index, mem.data() + 8, 2);
      check(out->index == static_cast<int16_t>(index));
      check(out->keyLength == static_cast<int16_t>(len - 8));
    }
  }
}

// A key string of `n` bytes of `data`, its length word made its size.
std::vector<uint8_t> keyString(const uint8_t* data, size_t n) {
  std::vector<uint8_t> k(n + 2);
  const uint16_t len = static_cast<uint16_t>(n + 2);
  std::memcpy(k.data(), &len, 2);
  if (n) std::memcpy(k.data() + 2, data, n);
  return k;
}

void strings(const uint8_t* data, size_t size) {
  if (size < 1) return;
  const size_t cut = std::min<size_t>(data[0], size - 1);
  const size_t rest = std::min<size_t>(size - 1 - cut, UINT16_MAX - 2);
  const std::vector<uint8_t> a = keyString(data + 1, std::min<size_t>(cut, UINT16_MAX - 2));
  const std::vector<uint8_t> b = keyString(data + 1 + cut, rest);
  const int32_t saved = argkeybuildtype;
  argkeybuildtype = 0;
  const int ab = kycmp(a.data(), b.data());
  check(ab >= 0 && ab <= 3);
  // The special headers rank a key as a bracket's end (254 below, 255
  // above, whatever stands against them): equality with itself holds for
  // keys with none, which a key of bytes up to 240 alone is.
  if (std::all_of(a.begin() + 2, a.end(), [](uint8_t c) { return c <= 240; }))
    check(kycmp(a.data(), a.data()) == 0);
  const int shared = kycount(a.data(), b.data(), 64);
  check(shared >= 0 && shared <= 64);
  check(kycount(a.data(), a.data(), 3) <= 3);
  argkeybuildtype = saved;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (data[0] % 2 == 0) {
    item(data + 1, size - 1);
  } else {
    strings(data + 1, size - 1);
  }
  return 0;
}
