// Fuzz target: index blocks from disk. The input is a search key and an
// index block's data area:
//   byte 0      bit 0: leaf; bits 1-2 pick the key's rowid-part size
//               (0, 3, 8, -1)
//   byte 1      the key's length k (at most what follows)
//   k bytes     the search key
//   the rest    the data area (header and entries), copied into a buffer of
//               its exact size, so that a read past it is caught by the
//               address sanitizer
// The block goes through cxBlockValid and cxCheckBlock (messages to no
// context), cxFindEntry, cxExpandKey of the entry found and of the one
// before it, cxSkipEntry of those and of an entry at an offset of the
// input's choosing, cxCheckLocks, and in a branch cxChildGet of every entry,
// cxBranchChildren and cxFindChildPointer of every child (and of a dbkey
// from the key's bytes); then
// the search directory the buffer pool keeps beside a block is built from
// the same bytes and searched for the same key, and a gap of it that lost
// some points is split again.
// Properties: the found position lies inside the entries; a key
// rebuilt from a block that passes the checks is exactly as long as its
// header says; on such a block the directory's search answers as the scan
// does, with the same position fields, and a split gap gets back the
// points the build made (or is refused with the directory unchanged); a
// child pointer found lies inside the entries and holds the dbkey asked
// for, and one of the size its value takes is always found; the entry
// walker refuses exactly the entries (and next entries) that do not lie
// whole inside the entries.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/index/cxblock.h"
#include "engine/index/cxsearchdir.h"

#include "fuzzsupport.h"

namespace {

using dakfuzz::check;
using namespace dak;

const int kRowidSizes[] = {0, CX_ROWID3, CX_ROWID8, -1};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool leaf = data[0] & 1;
  const int rowidSize = kRowidSizes[(data[0] >> 1) & 3];
  const size_t keyLength = std::min<size_t>(data[1], size - 2);
  const size_t dataLength = size - 2 - keyLength;
  if (dataLength < IDX_HEADER) return 0;
  std::unique_ptr<uint8_t[]> key(new uint8_t[keyLength ? keyLength : 1]);
  std::memcpy(key.get(), data + 2, keyLength);
  std::unique_ptr<uint8_t[]> area(new uint8_t[dataLength]);
  std::memcpy(area.get(), data + 2 + keyLength, dataLength);
  idxblk* ix = reinterpret_cast<idxblk*>(area.get());
  ix->ih_bot = leaf ? 1 : 0;

  const cxCheckArgs args{4096, -1, 1991, true};
  const int32_t length = static_cast<int32_t>(dataLength);
  const int valid = cxBlockValid(nullptr, ix, length, &args, 1);
  cxCheckBlock(nullptr, nullptr, ix, length, &args);
  cxCheckLocks(ix, length);

  cxEntryPosition pos{};
  pos.ixblk = ix;
  pos.dataLength = length;
  pos.key = key.get();
  pos.keyLength = static_cast<int32_t>(keyLength);
  pos.rowidSize = rowidSize;
  pos.target = 100;
  const int found = cxFindEntry(&pos);
  cxSearchDir dir;
  cxSearchDirBuild(&dir, ix, length);
  cxEntryPosition viaDir = pos;
  viaDir.entry = viaDir.prev = viaDir.prevprev = nullptr;
  viaDir.matched = viaDir.ordinal = -1;
  const int foundViaDir = cxSearchDirFind(&dir, &viaDir);
  if (valid == 0) {
    check(foundViaDir == found);
    check(viaDir.entry == pos.entry && viaDir.prev == pos.prev && viaDir.prevprev == pos.prevprev);
    check(viaDir.matched == pos.matched && viaDir.ordinal == pos.ordinal);
  }
  if (dir.usable && dir.count >= 2) {
    // A gap that lost its points, split again from the block's bytes:
    // either the points a build gives, or a refusal that changes nothing.
    const int32_t from = static_cast<int32_t>(size % static_cast<size_t>(dir.count - 1));
    const int32_t room = std::min<int32_t>(3, dir.count - 1 - from);
    const int32_t missing = 1 + static_cast<int32_t>((size / 7) % static_cast<size_t>(room));
    cxSearchDir gapped = dir;
    const auto at = static_cast<ptrdiff_t>(from + 1);
    gapped.points.erase(gapped.points.begin() + at, gapped.points.begin() + at + missing);
    gapped.heads.erase(gapped.heads.begin() + at, gapped.heads.begin() + at + missing);
    gapped.keys.erase(gapped.keys.begin() + at * gapped.stride,
                      gapped.keys.begin() + (at + missing) * gapped.stride);
    gapped.count -= missing;
    const cxSearchDir before = gapped;
    if (cxSearchDirSplitGap(&gapped, ix, length, from)) {
      if (valid == 0) {
        check(gapped.count == dir.count && gapped.keys == dir.keys && gapped.heads == dir.heads);
        for (int32_t i = 0; i < dir.count; ++i)
          check(std::memcmp(&gapped.point(i), &dir.point(i), sizeof(cxSearchDir::Point)) == 0);
      }
    } else {
      check(gapped.count == before.count && gapped.keys == before.keys && gapped.heads == before.heads &&
            gapped.points.size() == before.points.size());
    }
  }
  uint8_t* first = area.get() + IDX_HEADER;
  const int32_t lnent = std::max<int32_t>(0, std::min<int32_t>(ix->ih_lnent, length - IDX_HEADER));
  uint8_t* end = first + lnent;
  check(pos.entry >= first && pos.entry <= end);
  check(!pos.prev || (pos.prev >= first && pos.prev < pos.entry));
  uint8_t rebuilt[4096];
  // The test a split makes first: a block the checks pass reads whole, and
  // a block that reads whole rebuilds every key at its length, the split's
  // own walk, within the entries.
  const bool whole = cxEntriesWhole(ix, length);
  if (valid == 0) check(whole);
  if (whole) {
    for (const uint8_t* e = first; e < end; e += cxEntryLength(e)) {
      check(e + cxEntryLength(e) <= end);
      check(cxExpandKey(rebuilt, first, e, end, sizeof rebuilt) == cxEntryCs(e) + cxEntryKs(e));
    }
  }
  for (const uint8_t* e : {static_cast<const uint8_t*>(pos.entry), static_cast<const uint8_t*>(pos.prev)}) {
    if (!e || e >= end) continue;
    const int n = cxExpandKey(rebuilt, first, e, end, sizeof rebuilt);
    if (valid == 0) check(n == cxEntryCs(e) + cxEntryKs(e));
  }
  // The entry walker takes an entry, and the next one a rebuild reads,
  // only when it lies whole inside the entries: the found entry, the one
  // before it and an offset from the input's size.
  const uint8_t* probe = first + size % static_cast<size_t>(lnent + 1);
  for (const uint8_t* e : {static_cast<const uint8_t*>(pos.entry), static_cast<const uint8_t*>(pos.prev), probe}) {
    if (!e) continue;
    cxEntryFields f{};
    const bool inside = e >= first && e < end && cxEntryMeasure(e, end, &f) == 0;
    check((cxSkipEntry(&pos, e, nullptr, rebuilt, sizeof rebuilt, 0) == -1) == !inside);
    if (!inside) continue;
    const uint8_t* next = e + f.hs + f.ks + f.is;
    cxEntryFields g{};
    const bool nextInside = next < end && cxEntryMeasure(next, end, &g) == 0;
    check((cxSkipEntry(&pos, e, next, rebuilt, sizeof rebuilt, 1) == -1) == !nextInside);
  }
  // The tree's child reads of a branch: every entry a walk reaches, the
  // first that does not measure included (a descent or a step hands such an
  // entry over when the block is damaged). A child comes only from a whole
  // entry holding 4 or 8 info bytes.
  // The walks over every child of a branch (a kill, a rebuild, the test
  // for live entries) read them all through cxBranchChildren: the same
  // children, stopping at the first entry that is no child pointer.
  if (!leaf) {
    std::vector<DBKEY> walked;
    std::vector<bool> canonical;  // a pointer of the size its value takes
    bool sound = true;
    for (uint8_t* e = first; e < end;) {
      cxEntryFields f{};
      const bool whole = cxEntryMeasure(e, end, &f) == 0;
      DBKEY child = 0;
      const bool got = cxChildGet(e, end, &child);
      check(got == (whole && (f.is == 4 || f.is == 8)));
      if (!got) {
        sound = false;
        break;
      }
      walked.push_back(child);
      canonical.push_back(f.is == 4 ? child >= 0 : child >= (DBKEY{1} << 31));
      e += f.hs + f.ks + f.is;
    }
    std::vector<DBKEY> children;
    check(cxBranchChildren(ix, length, &children) == sound);
    check(children == walked);
    // The rebuild's search for the pointer it rewrites: what it finds lies
    // inside the entries and holds the dbkey asked for; a child written in
    // the size its value takes is always found.
    std::vector<DBKEY> probes = walked;
    if (keyLength >= 4) probes.push_back(DBKEY{int32_t(cxGet16(key.get()) << 16 | cxGet16(key.get() + 2))});
    for (size_t i = 0; i < probes.size(); ++i) {
      for (const int limit : {-1, 1}) {
        int size = 0;
        const uint8_t* p = cxFindChildPointer(area.get(), length, probes[i], &size, limit);
        if (!p) {
          check(limit != -1 || i >= walked.size() || !canonical[i]);
          continue;
        }
        check((size == 4 || size == 8) && p >= first && p + size <= end);
        uint64_t v = 0;
        for (int b = 0; b < size; ++b) v = (v << 8) | p[b];
        check(size == 8 ? static_cast<DBKEY>(v) == probes[i] : v == static_cast<uint64_t>(probes[i]));
      }
    }
  }
  if (pos.entry < end) {
    cxEntryFields f;
    if (cxEntryMeasure(pos.entry, end, &f) == 0) {
      pos.infoSize = 1;
      cxRoomNeeded(&pos, 0);
      cxRoomNeeded(&pos, 1);
      if (leaf && f.is >= 1 && f.is <= CX_MAP_SIZE) cxFindTag(pos.entry, keyLength ? key[0] : 0, CX_TAG_NEXT);
    }
  }
  return 0;
}
