// Fuzz target: arbitrary bytes as the blocks of a small area (block size and
// area kind from the first byte, then the blocks in order: block n has
// dbkey n << 6), walked as an object list from its first list block with
// each slot's object block read as well, and every block read on its own
// as a list block.
//
// Both answers are compared with a reference model written here from the
// list-block layout alone, reading fields at their documented offsets:
// - a list block has a header of 16 bytes (Type I) or bkHeaderSize bytes
//   (Type II, at least 64); its body holds nextBlock (64-bit), prevBlock
//   (64-bit), numObjects (32-bit unsigned), then (blockSize - header - 24)
//   / 24 slots of 24 bytes (serial 64-bit, objDbkey 64-bit signed, type
//   32-bit, id 16-bit); a body under 24 bytes holds no list;
// - a slot is in use when its objDbkey is positive, and numObjects above the
//   slot count is refused;
// - the walk answers the slots in use over the whole chain, or -1 with the
//   first damage met, in this order for each list block: a block already
//   walked (a cycle), more blocks than the limit (a cycle when the link
//   returns to a walked block), a link naming no block, a block of the
//   wrong type (14 list) or refused as a list, a prevBlock that is not the
//   block before (0 for the first), numObjects differing from the slots in
//   use; then per slot in use: no block, the wrong type (12 object) or a
//   body too small (an object block's body holds 136 bytes), and an object
//   block whose own dbkey (bk_dbkey at 0, or bkDbkey at 32 when that is
//   negative in Type II), body serial number (body 72), type (body 70, 16
//   bits) or id (body 68) differs from the slot, or, in Type II, whose
//   header owner (24), type (22) or id (20) does.
// The model finds cycles with a set of the blocks walked; the walk under
// test keeps no such set.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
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

// ---- the reference model ----------------------------------------------------------------

template <typename T>
T field(const uint8_t* p, size_t at) {
  T v;
  std::memcpy(&v, p + at, sizeof v);
  return v;
}

constexpr uint8_t kListType = 14;
constexpr uint8_t kObjectType = 12;
constexpr int64_t kObjectBody = 136;

struct ModelSlot {
  uint64_t serial;
  int64_t dbkey;
  int32_t type;
  uint16_t id;
};

struct ModelList {
  bool sound = false;  // false: the block is refused as a list block
  int64_t next = 0, prev = 0;
  uint32_t count = 0;
  std::vector<ModelSlot> slots;
  int64_t inUse = 0;
};

// The header size of a block, or -1 when it is below the fixed header.
int64_t headerOf(const std::vector<uint8_t>& b, bool type2) {
  if (!type2) return 16;
  const int64_t hs = field<uint16_t>(b.data(), 18);
  return hs < 64 ? -1 : hs;
}

ModelList modelList(const std::vector<uint8_t>& b, bool type2) {
  ModelList m;
  const int64_t size = static_cast<int64_t>(b.size());
  const int64_t hs = headerOf(b, type2);
  if (hs < 0 || size - hs < 24) return m;
  const uint8_t* body = b.data() + hs;
  m.next = field<int64_t>(body, 0);
  m.prev = field<int64_t>(body, 8);
  m.count = field<uint32_t>(body, 16);
  const int64_t n = (size - hs - 24) / 24;
  for (int64_t k = 0; k < n; ++k) {
    const uint8_t* s = body + 20 + 24 * k;
    const ModelSlot e{field<uint64_t>(s, 0), field<int64_t>(s, 8), field<int32_t>(s, 16),
                      field<uint16_t>(s, 20)};
    m.slots.push_back(e);
    if (e.dbkey > 0) ++m.inUse;
  }
  m.sound = m.count <= static_cast<uint64_t>(n);
  return m;
}

const std::vector<uint8_t>* modelBlock(const Area& a, int64_t d) {
  if (d <= 0 || d % 64 != 0) return nullptr;
  const int64_t n = d / 64;
  if (n > static_cast<int64_t>(a.blocks.size())) return nullptr;
  return &a.blocks[static_cast<size_t>(n - 1)];
}

int64_t ownDbkey(const std::vector<uint8_t>& b, bool type2) {
  const int32_t small = field<int32_t>(b.data(), 0);
  if (type2 && small < 0) return field<int64_t>(b.data(), 32);
  return small;
}

bool modelMatches(const std::vector<uint8_t>& o, int64_t hs, bool type2, const ModelSlot& s) {
  const uint8_t* body = o.data() + hs;
  if (ownDbkey(o, type2) != s.dbkey || field<uint64_t>(body, 72) != s.serial ||
      int32_t{field<uint16_t>(body, 70)} != s.type || field<uint16_t>(body, 68) != s.id)
    return false;
  return !type2 || (field<int64_t>(o.data(), 24) == s.dbkey &&
                    int32_t{field<uint16_t>(o.data(), 22)} == s.type &&
                    field<uint16_t>(o.data(), 20) == s.id);
}

struct ModelFault {
  int32_t status = 0;  // as bkObjListDamage
  int64_t block = 0, before = 0;
  int32_t slot = -1;
  int64_t blocks = 0;
};

// The walk's answer and its fault.
int64_t modelWalk(const Area& a, int64_t first, bool type2, int64_t limit, ModelFault* f) {
  int64_t objects = 0;
  std::set<int64_t> walked;
  int64_t before = 0;
  auto damaged = [&](int32_t status, int64_t block, int32_t slot) {
    f->status = status;
    f->block = block;
    f->slot = slot;
    return int64_t{-1};
  };
  for (int64_t d = first; d != 0;) {
    f->before = before;
    if (f->blocks == limit) return damaged(walked.count(d) ? 3 : 4, d, -1);
    if (walked.count(d)) return damaged(3, d, -1);
    const auto* b = modelBlock(a, d);
    if (!b) return damaged(1, d, -1);
    const ModelList m = modelList(*b, type2);
    if ((*b)[4] != kListType || !m.sound) return damaged(2, d, -1);
    if (m.prev != before) return damaged(5, d, -1);
    if (m.inUse != int64_t{m.count}) return damaged(6, d, -1);
    for (size_t k = 0; k < m.slots.size(); ++k) {
      const ModelSlot& s = m.slots[k];
      if (s.dbkey <= 0) continue;
      const auto* o = modelBlock(a, s.dbkey);
      const int64_t hs = o ? headerOf(*o, type2) : -1;
      if (!o || hs < 0 || static_cast<int64_t>(o->size()) - hs < kObjectBody ||
          (*o)[4] != kObjectType)
        return damaged(7, d, static_cast<int32_t>(k));
      if (!modelMatches(*o, hs, type2, s)) return damaged(8, d, static_cast<int32_t>(k));
      ++objects;
    }
    walked.insert(d);
    ++f->blocks;
    before = d;
    d = m.next;
  }
  return objects;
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
  const dak::DBKEY first = dak::DBKEY{1} << kRecbits;
  dak::bkObjListFault fault;
  const int64_t n = dak::bkObjListWalk(readBlock, &area, first, blockSize, type2, maxBlocks, &fault);
  const int64_t slots = blockSize / 24 + 1;
  dakfuzz::check(n >= -1 && n <= maxBlocks * slots);
  // Each list block once with each slot's object block, and a cycle's
  // search over the blocks walked.
  dakfuzz::check(area.reads <= maxBlocks * (slots + 1));

  ModelFault mf;
  const int64_t expect = modelWalk(area, first, type2, maxBlocks, &mf);
  dakfuzz::check(n == expect);
  dakfuzz::check(fault.status == mf.status && fault.blocks == mf.blocks);
  if (expect < 0) {
    dakfuzz::check(fault.block == mf.block && fault.before == mf.before && fault.slot == mf.slot);
  } else {
    // The block limit counts list blocks: exactly enough passes, one fewer
    // is refused (as too long: no link returns into the list).
    const int64_t listBlocks = mf.blocks;
    dakfuzz::check(dak::bkObjListWalk(readBlock, &area, first, blockSize, type2, listBlocks) ==
                   expect);
    dak::bkObjListFault cut;
    dakfuzz::check(dak::bkObjListWalk(readBlock, &area, first, blockSize, type2, listBlocks - 1,
                                      &cut) == (listBlocks == 0 ? expect : -1));
    dakfuzz::check(listBlocks == 0 || cut.status == dak::BK_OLIST_TOO_LONG);
  }

  // Every block read back on its own through the checked reader: the same
  // refusal, links, count and slots, field by field.
  for (const auto& b : area.blocks) {
    const ModelList m = modelList(b, type2);
    dak::bkObjListView v{};
    const dak::objListEntry* s = nullptr;
    const int rc = dak::bkObjListRead(b.data(), blockSize, type2, &v, &s);
    dakfuzz::check(rc == (m.sound ? 0 : -1));
    if (rc != 0) continue;
    dakfuzz::check(v.next == m.next && v.prev == m.prev && v.numObjects == m.count);
    dakfuzz::check(v.slots == static_cast<int32_t>(m.slots.size()) && v.used == m.inUse);
    dakfuzz::check(s != nullptr || m.slots.empty());
    for (size_t k = 0; k < m.slots.size(); ++k) {
      dak::objListEntry e;
      std::memcpy(&e, reinterpret_cast<const uint8_t*>(s) + k * sizeof e, sizeof e);
      // The entry must lie inside this block's image.
      const auto* at = reinterpret_cast<const uint8_t*>(s) + k * sizeof e;
      dakfuzz::check(at >= b.data() && at + sizeof e <= b.data() + b.size());
      dakfuzz::check(e.serialNumber == m.slots[k].serial && e.objDbkey == m.slots[k].dbkey &&
                     e.objectType == m.slots[k].type && e.objectId == m.slots[k].id);
    }
  }
  return 0;
}
