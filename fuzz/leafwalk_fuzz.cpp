// Fuzz target: the leaf walk behind the holder purge and the live-entry
// test. Byte 0 picks the input's shape:
//   bit 0 clear  the rest is a leaf's data area (header and entries), copied
//                into a buffer of its exact size, so that a read past it is
//                caught by the address sanitizer
//   bit 0 set    the rest is a list of keys (a length byte, bit 7 of which
//                adds 256, then the key bytes; the next byte's bit 0 picks a
//                3- or 8-byte rowid part taken from the bytes after it) that
//                are written as a leaf with the block layer's entry writer,
//                sorted and prefix-compressed; bit 1 of byte 0 puts the
//                leftmost leaf's empty first entry before them
// Properties: the walk stops at -1 or inside the entries; a leaf found whole
// is walked entry by entry to exactly its entries' end, each full key the
// walk rebuilds being the one cxExpandKey rebuilds; a damaged leaf is
// damaged where the last whole entry ends; a leaf cxBlockValid passes reads
// whole; a leaf the entry writer made is always whole and gives back its
// keys in order.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "engine/index/cxblock.h"

#include "fuzzsupport.h"

namespace {

using dakfuzz::check;
using namespace dak;

using Bytes = std::vector<uint8_t>;

struct Seen {
  uint8_t* first;
  const uint8_t* end;
  std::vector<Bytes> keys;  // full keys, in the walk's order
  int32_t next = 0;         // offset after the last entry handed over
};

bool record(void* arg, uint8_t* e, const cxEntryFields& f, const uint8_t* key, int fullLength,
            int rowidSize) {
  auto* s = static_cast<Seen*>(arg);
  check(e == s->first + s->next);
  check(e + f.hs + f.ks + f.is <= s->end);
  check(fullLength == f.cs + f.ks && fullLength <= CX_LEAF_KEY_ROOM);
  check(rowidSize == (f.is64 ? CX_ROWID8 : CX_ROWID3));
  check(f.is == 0 || fullLength >= rowidSize);
  uint8_t rebuilt[CX_LEAF_KEY_ROOM];
  check(cxExpandKey(rebuilt, s->first, e, s->end, sizeof rebuilt) == fullLength);
  check(std::memcmp(rebuilt, key, static_cast<size_t>(fullLength)) == 0);
  s->keys.emplace_back(key, key + fullLength);
  s->next = static_cast<int32_t>(e + f.hs + f.ks + f.is - s->first);
  return false;
}

// Walks the leaf, checking every entry handed over: the walk's result.
int walk(idxblk* ix, int32_t length, Seen* seen) {
  const int32_t lnent = std::max<int32_t>(0, std::min<int32_t>(ix->ih_lnent, length - IDX_HEADER));
  seen->first = reinterpret_cast<uint8_t*>(ix) + IDX_HEADER;
  seen->end = seen->first + lnent;
  uint8_t key[CX_LEAF_KEY_ROOM];
  const int at = cxLeafWalk(ix, length, key, record, seen);
  check(at == cxLeafWhole(ix, length));
  if (at < 0) {
    check(seen->next == ix->ih_lnent);
  } else {
    check(at <= length - IDX_HEADER);
    // Damage in the header's length comes before any entry.
    check(at == seen->next || (seen->keys.empty() && (at == 0 || at == length - IDX_HEADER)));
  }
  return at;
}

void rawLeaf(const uint8_t* data, size_t size) {
  if (size < IDX_HEADER) return;
  std::unique_ptr<uint8_t[]> area(new uint8_t[size]);
  std::memcpy(area.get(), data, size);
  idxblk* ix = reinterpret_cast<idxblk*>(area.get());
  ix->ih_bot = 1;
  const int32_t length = static_cast<int32_t>(size);
  Seen seen;
  const int at = walk(ix, length, &seen);
  const cxCheckArgs args{4096, -1, 1991, true};
  if (cxBlockValid(nullptr, ix, length, &args, 1) == 0) check(at < 0);
}

void builtLeaf(const uint8_t* data, size_t size) {
  // The keys, sorted and without copies, as a leaf holds them.
  std::set<Bytes> model;
  std::set<std::pair<Bytes, bool>> keys;
  for (size_t i = 1; i < size;) {
    const size_t n = (data[i] & 0x7f) + (data[i] & 0x80 ? 256 : 0);
    ++i;
    const size_t kl = std::min(n, size - i);
    Bytes k(data + i, data + i + kl);
    i += kl;
    const bool w = i < size && (data[i] & 1);
    const size_t rs = w ? CX_ROWID8 : CX_ROWID3;
    for (size_t r = 0; r < rs; ++r) k.push_back(i + 1 + r < size ? data[i + 1 + r] : 0);
    i += 1 + rs;
    if (model.insert(k).second) keys.insert({k, w});
  }
  const int32_t blockRoom = 4096 - IDX_HEADER;
  Bytes entries;
  std::vector<Bytes> expect;
  const bool emptyFirst = data[0] & 2;
  if (emptyFirst) {
    uint8_t head[CX_LONG_HS];
    const int hs = cxPutEntryHead(head, 0, 0, 0, false);
    entries.insert(entries.end(), head, head + hs);
    expect.emplace_back();
  }
  Bytes prev;
  for (const auto& [k, w] : keys) {
    const int kl = static_cast<int>(k.size());
    int cs = 0;
    while (cs < kl && cs < static_cast<int>(prev.size()) && k[cs] == prev[cs]) ++cs;
    uint8_t head[CX_LONG_HS];
    const uint8_t isb = static_cast<uint8_t>(1 | (w ? CX_INFO_64 : 0));
    const int hs = cxPutEntryHead(head, cs, kl - cs, isb, cxHeadSize(kl) == CX_LONG_HS);
    const int32_t entryLength = hs + kl - cs + 1;
    if (static_cast<int32_t>(entries.size()) + entryLength > blockRoom) break;
    entries.insert(entries.end(), head, head + hs);
    entries.insert(entries.end(), k.begin() + cs, k.end());
    entries.push_back(k.back());  // the tag
    expect.push_back(k);
    prev = k;
  }
  const size_t length = IDX_HEADER + entries.size();
  std::unique_ptr<uint8_t[]> area(new uint8_t[length]);
  idxblk* ix = reinterpret_cast<idxblk*>(area.get());
  *ix = idxblk{};
  ix->ih_bot = 1;
  ix->ih_nment = static_cast<uint16_t>(expect.size());
  ix->ih_lnent = static_cast<int16_t>(entries.size());
  if (!entries.empty()) std::memcpy(area.get() + IDX_HEADER, entries.data(), entries.size());
  Seen seen;
  check(walk(ix, static_cast<int32_t>(length), &seen) < 0);
  check(seen.keys == expect);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (data[0] & 1)
    builtLeaf(data, size);
  else
    rawLeaf(data + 1, size - 1);
  return 0;
}
