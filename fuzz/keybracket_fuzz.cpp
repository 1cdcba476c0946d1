// Fuzz target: key brackets of schema scans. From arbitrary bytes, an index
// number, a bracket value and record keys (an integer component and a text
// of up to 40 bytes) are made; the checks that must always hold: the low
// key sorts before the high key, a record of the bracket's value lies
// between them, a record of another value lies outside on the side of its
// value, and the whole-index bracket holds every record. The typed-item
// stack is back where it was after each input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "runtime/ditem.h"
#include "driver/options/argglobals.h"
#include "driver/logwriter.h"
#include "runtime/procglobals.h"
#include "runtime/itemstack.h"
#include "engine/index/keycomp.h"
#include "codepage/sortkey.h"

#include "fuzzsupport.h"

namespace {

using dakfuzz::check;

int32_t take32(const uint8_t*& p, size_t& n) {
  uint32_t v = 0;
  for (int i = 0; i < 4 && n; ++i, ++p, --n) v = (v << 8) | *p;
  return static_cast<int32_t>(v);
}

struct RecKey {
  alignas(8) uint8_t bytes[sizeof(dak::ditem) + 64] = {};
  dak::ditem* d() { return reinterpret_cast<dak::ditem*>(bytes); }
  const uint8_t* key() const { return bytes + 14; }
};

RecKey recordKey(int index, int32_t value, const std::string& text) {
  using namespace dak;
  RecKey k;
  k.d()->size = 64;
  check(kyinit(k.d(), index, 2, 0) == 0);
  alignas(8) uint8_t v[sizeof(ditem) + 48] = {};
  auto* it = reinterpret_cast<ditem*>(v);
  it->type = DT_RAW;
  it->size = 48;
  it->len = static_cast<int16_t>(sortint(it->value(), value));
  check(kyins(k.d(), it, 1) == 0);
  std::memset(v, 0, sizeof v);
  it->type = DT_RAW;
  it->size = 48;
  it->len = static_cast<int16_t>(text.size());
  std::memcpy(it->value(), text.data(), text.size());
  check(kyins(k.d(), it, 2) == 0);
  return k;
}

const uint8_t* keyString(dak::ditem* key) { return reinterpret_cast<const uint8_t*>(key) + 14; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dak;
  if (!stackptr) stkalc();
  argkeybuildtype = 0;
  p_dbctl = nullptr;
  const uint8_t* p = data;
  size_t n = size;
  const int index = static_cast<uint16_t>(take32(p, n));
  const int32_t value = take32(p, n);
  void* const top = stkpsh(0);
  dbkeybkt* member = dbmemlp(-1, index, value);
  dbkeybkt* all = dballlp(-2, index);
  check(member && all);
  check(kycmp(keyString(member->low), keyString(member->high)) == 3);
  while (n) {
    const int32_t v = n >= 4 ? take32(p, n) : value;
    const size_t len = n ? (*p++ % 41) : 0;
    if (n) --n;
    const size_t tl = len < n ? len : n;
    const std::string text(reinterpret_cast<const char*>(p), tl);
    p += tl;
    n -= tl;
    for (int32_t rv : {v, value}) {
      RecKey r = recordKey(index, rv, text);
      const int lo = kycmp(keyString(member->low), r.key());
      const int hi = kycmp(keyString(member->high), r.key());
      if (rv == value) {
        check(lo == 3 && hi == 2);
      } else if (rv < value) {
        check(lo == 2 && hi == 2);
      } else {
        check(lo == 3 && hi == 3);
      }
      check(kycmp(keyString(all->low), r.key()) == 3);
      check(kycmp(keyString(all->high), r.key()) == 2);
    }
  }
  stkpop(top);
  check(stkpsh(0) == top);
  return 0;
}
