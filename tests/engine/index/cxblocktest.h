// Test support for index blocks: a data area built from sorted full keys
// with the layout writers (prefix compression, the header form by key
// length), so that tests state blocks as lists of keys and infos.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/index/cxblock.h"

namespace cxtest {

using Bytes = std::vector<uint8_t>;

struct Entry {
  Bytes key;          // the full key
  Bytes info;         // tags, a map, or a child dbkey
  bool is64 = false;  // 64-bit rowid part
};

inline int commonPrefix(const Bytes& a, const Bytes& b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return static_cast<int>(i);
}

// Rowids an entry's info stands for (the empty first entry counts one).
inline int rowidsOf(const Entry& e, bool leaf) {
  if (!leaf || e.info.empty()) return 1;
  if (e.info.size() == dak::CX_MAP_SIZE) return e.info[0] == 0 ? 256 : e.info[0];
  return static_cast<int>(e.info.size());
}

struct Block {
  Bytes data;                    // the data area
  std::vector<int> offsets;      // each entry's offset in the data area
  dak::idxblk* ix() { return reinterpret_cast<dak::idxblk*>(data.data()); }
  uint8_t* at(int offset) { return data.data() + offset; }
  int end() { return dak::IDX_HEADER + ix()->ih_lnent; }
};

// The entries in the order given (the caller sorts them), in a data area of
// `dataLength` bytes (0: just large enough plus 64 bytes).
inline Block build(const std::vector<Entry>& entries, bool leaf, int dataLength = 0) {
  Block b;
  Bytes body;
  const Bytes* prev = nullptr;
  int rowids = 0;
  for (const Entry& e : entries) {
    const int cs = prev ? commonPrefix(*prev, e.key) : 0;
    const int ks = static_cast<int>(e.key.size()) - cs;
    uint8_t head[6];
    const int hs = dak::cxPutEntryHead(
        head, cs, ks, static_cast<uint8_t>(e.info.size() | (e.is64 ? dak::CX_INFO_64 : 0)),
        dak::cxHeadSize(static_cast<int>(e.key.size())) == dak::CX_LONG_HS);
    b.offsets.push_back(dak::IDX_HEADER + static_cast<int>(body.size()));
    body.insert(body.end(), head, head + hs);
    body.insert(body.end(), e.key.begin() + cs, e.key.end());
    body.insert(body.end(), e.info.begin(), e.info.end());
    rowids += rowidsOf(e, leaf);
    prev = &e.key;
  }
  const int length = dataLength ? dataLength : dak::IDX_HEADER + static_cast<int>(body.size()) + 64;
  b.data.assign(static_cast<size_t>(length), 0);
  dak::idxblk h{};
  h.ih_bot = leaf ? 1 : 0;
  h.ih_ixnum = 21;
  h.ih_nment = static_cast<uint16_t>(rowids);
  h.ih_lnent = static_cast<int16_t>(body.size());
  std::memcpy(b.data.data(), &h, sizeof h);
  if (!body.empty()) std::memcpy(b.data.data() + dak::IDX_HEADER, body.data(), body.size());
  return b;
}

// A key proper: u16 0, u16 index number, then the component bytes.
inline Bytes keyProper(const Bytes& comps, int index = 21) {
  Bytes k = {0, 0, static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index)};
  k.insert(k.end(), comps.begin(), comps.end());
  return k;
}

// A leaf entry's full key and tag for a rowid: the key proper and the
// rowid part; the tag comes back through *tag.
inline Bytes withRowid(const Bytes& proper, int64_t rowid, uint8_t* tag, bool* is64) {
  uint8_t part[9];
  const int size = dak::cxRowidPut(part, rowid);
  Bytes k = proper;
  k.insert(k.end(), part, part + size);
  *tag = part[size];
  *is64 = size == dak::CX_ROWID8;
  return k;
}
inline Bytes withHolder(const Bytes& proper, int size, int32_t trid, uint8_t* tag) {
  uint8_t part[9];
  dak::cxHolderPut(part, size, trid);
  Bytes k = proper;
  k.insert(k.end(), part, part + size);
  *tag = part[size];
  return k;
}

// A search position over a built block.
inline dak::cxEntryPosition position(Block& b, const Bytes& key, int rowidSize) {
  dak::cxEntryPosition p{};
  p.ixblk = b.ix();
  p.dataLength = static_cast<int32_t>(b.data.size());
  p.key = key.data();
  p.keyLength = static_cast<int32_t>(key.size());
  p.rowidSize = rowidSize;
  p.target = 100;
  return p;
}

}  // namespace cxtest
