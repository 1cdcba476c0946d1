// The direct tables of the double-byte mappings (dbcs_direct.h): rows made
// on first use from the blocks' answers, owned here until the reset.
#include "codepage/dbcs_direct.h"

#include <memory>
#include <new>
#include <vector>

namespace dak {

namespace {

struct Row {
  uint16_t e[256];
};

// The row every table starts with: all entries ask, and the miss makes the
// real row.
const Row kUnmade = [] {
  Row r{};
  for (uint16_t& e : r.e) e = 0xFFFF;
  return r;
}();

struct Store {
  uint64_t generation = 1;  // a new handle's map holds 0: never current
  std::vector<std::unique_ptr<ccDbcsDirect>> tables;
  std::vector<std::unique_ptr<Row>> rows;
};

Store& store() {
  static Store s;
  return s;
}

uint32_t exact(const ccDbcsMap& m, bool toUnicode, uint32_t x) {
  return toUnicode ? ccDbcsCodeToUnicode(m, x) : ccDbcsUnicodeToCode(m, x);
}

}  // namespace

ccDbcsDirect* ccDbcsDirectOf(const ccDbcsMap& m, bool toUnicode) {
  Store& s = store();
  if (m.direct && m.directGen == s.generation && m.direct->toUnicode == toUnicode) return m.direct;
  std::unique_ptr<ccDbcsDirect> d(new (std::nothrow) ccDbcsDirect);
  if (!d) return nullptr;
  for (const uint16_t*& r : d->row) r = kUnmade.e;
  d->toUnicode = toUnicode;
  try {
    s.tables.push_back(std::move(d));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  // The map lives in the handle's own (writable) memory; the table is
  // cached there like everything else the reader builds for the handle.
  auto& map = const_cast<ccDbcsMap&>(m);
  map.direct = s.tables.back().get();
  map.directGen = s.generation;
  return map.direct;
}

uint32_t ccDbcsDirectMiss(const ccDbcsMap& m, ccDbcsDirect& d, uint32_t x) {
  const uint32_t high = x >> 8;
  if (d.row[high] == kUnmade.e) {
    Store& s = store();
    std::unique_ptr<Row> r(new (std::nothrow) Row);
    if (r) {
      for (uint32_t low = 0; low < 256; ++low) {
        const uint32_t a = exact(m, d.toUnicode, high << 8 | low);
        r->e[low] = static_cast<uint16_t>(a < 0xFFFF ? a : 0xFFFF);
      }
      try {
        s.rows.push_back(std::move(r));
        d.row[high] = s.rows.back()->e;
        const uint16_t e = d.row[high][x & 0xFF];
        if (e != 0xFFFF) return e;
      } catch (const std::bad_alloc&) {
      }
    }
  }
  return exact(m, d.toUnicode, x);
}

void ccResetDbcsTables() {
  Store& s = store();
  s.tables.clear();
  s.rows.clear();
  ++s.generation;
}

}  // namespace dak
