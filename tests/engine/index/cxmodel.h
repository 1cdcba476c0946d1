// Test support for the index notes: a model of an index block as a list of
// (full key, tags or child) entries, and an independent writer of its bytes
// from the layout rules alone (prefix compression, the 206-byte long
// header, tag lists and maps), so that a handler's result can be compared
// with the block the model says it must be. Blocks are 1024-byte Type II
// index blocks of a log-pool fixture (area 7), whose data area starts
// after the 64-byte header and ends 16 bytes before the block's end.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/index/cxnote_format.h"
#include "engine/index/cxnotes.h"
#include "engine/log/logtest.h"
#include "engine/log/rlnote.h"
#include "engine/storage/blkhdr_format.h"

namespace cxmodel {

inline constexpr int32_t kArea = 7;
inline constexpr size_t kBlock = 1024;
inline constexpr size_t kData = 64;            // where a Type II index block's data starts
inline constexpr size_t kDataLen = kBlock - 80;  // and its length
inline constexpr size_t kDataEnd = kData + kDataLen;
inline constexpr size_t kRoom = kDataLen - 12;

struct Entry {
  std::string key;             // full key (rowid part included in a leaf)
  std::set<int> tags;          // leaf: the rowid tags
  std::vector<uint8_t> child;  // non-leaf: the child dbkey bytes (4 or 8)
  bool is64 = false;           // leaf: 64-bit rowid part
};

struct Model {
  bool leaf = true;
  int8_t top = 0;
  int16_t ixnum = 5;
  uint32_t update = 0x01020304;
  std::vector<Entry> entries;

  int nment() const {
    if (!leaf) return static_cast<int>(entries.size());
    int n = 0;
    for (const Entry& e : entries) n += e.key.empty() ? 1 : static_cast<int>(e.tags.size());
    return n;
  }
};

inline int common(const std::string& a, const std::string& b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return static_cast<int>(i);
}

inline std::vector<uint8_t> info(const Model& m, const Entry& e) {
  if (!m.leaf) return e.child;
  if (e.key.empty()) return {};
  if (e.tags.size() <= 32) return std::vector<uint8_t>(e.tags.begin(), e.tags.end());
  std::vector<uint8_t> map(33, 0);
  map[0] = static_cast<uint8_t>(e.tags.size() & 0xFF);
  for (int t : e.tags) map[1 + t / 8] |= static_cast<uint8_t>(1 << (t % 8));
  return map;
}

// The bytes of entries [from, to) of the model, the first compressed
// against `prev` (the full key before it, "" at the start of a block).
inline std::vector<uint8_t> entryBytes(const Model& m, size_t from, size_t to,
                                       std::string prev = "") {
  std::vector<uint8_t> out;
  for (size_t i = from; i < to; ++i) {
    const Entry& e = m.entries[i];
    const int cs = common(prev, e.key);
    const int ks = static_cast<int>(e.key.size()) - cs;
    const std::vector<uint8_t> in = info(m, e);
    const uint8_t is = static_cast<uint8_t>(in.size() | (m.leaf && e.is64 ? 0x40 : 0));
    if (e.key.size() >= 206) {
      out.insert(out.end(), {0xFF, uint8_t(cs >> 8), uint8_t(cs), uint8_t(ks >> 8), uint8_t(ks), is});
    } else {
      out.insert(out.end(), {uint8_t(cs), uint8_t(ks), is});
    }
    out.insert(out.end(), e.key.begin() + cs, e.key.end());
    out.insert(out.end(), in.begin(), in.end());
    prev = e.key;
  }
  return out;
}

// A whole block holding the model; free bytes are `fill`.
inline std::vector<uint8_t> block(const Model& m, uint8_t fill = 0xEE) {
  std::vector<uint8_t> b(kBlock, fill);
  std::memset(b.data(), 0, 64);
  b[4] = dak::IDXBLK;
  b[5] = dak::NOCHN;
  const uint16_t hs = 64;
  std::memcpy(b.data() + 18, &hs, 2);
  const std::vector<uint8_t> e = entryBytes(m, 0, m.entries.size());
  EXPECT_LE(e.size(), kRoom);
  dak::idxblk h{m.top, int8_t(m.leaf ? 1 : 0), m.ixnum, m.update, uint16_t(m.nment()),
                int16_t(e.size())};
  std::memcpy(b.data() + kData, &h, 12);
  if (!e.empty()) std::memcpy(b.data() + kData + 12, e.data(), std::min(e.size(), kRoom));
  return b;
}

inline dak::idxblk header(const std::vector<uint8_t>& b) {
  dak::idxblk h;
  std::memcpy(&h, b.data() + kData, 12);
  return h;
}

// The bytes that hold something: everything up to the end of the entries.
inline std::vector<uint8_t> used(const std::vector<uint8_t>& b) {
  const int16_t lnent = header(b).ih_lnent;
  const size_t end = kData + 12 + static_cast<size_t>(std::clamp<int>(lnent, 0, int(kRoom)));
  return std::vector<uint8_t>(b.begin(), b.begin() + static_cast<long>(end));
}

// Where two images first differ, for failure messages.
inline std::string firstDiff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  if (i == a.size() && i == b.size()) return "same";
  return "sizes " + std::to_string(a.size()) + "/" + std::to_string(b.size()) + ", first difference at " +
         std::to_string(i) + (i < a.size() && i < b.size()
                                  ? ": " + std::to_string(a[i]) + " vs " + std::to_string(b[i])
                                  : std::string());
}

// The byte offset of entry i in the model's block.
inline int offsetOf(const Model& m, size_t i) {
  return static_cast<int>(entryBytes(m, 0, i).size());
}

// A note of `fixed` bytes for `code` on the test area's block 9.
inline std::vector<uint8_t> note(uint8_t code, uint8_t fixed, uint16_t flags, uint8_t version) {
  std::vector<uint8_t> n(fixed, 0);
  dak::rlInitNote(n.data(), fixed, code, flags, version);
  for (int i = 0; i < 4; ++i) n[dak::RLN_AREA + i] = static_cast<uint8_t>(kArea >> (24 - 8 * i));
  const int64_t dbkey = int64_t{9} << 6;
  for (int i = 0; i < 8; ++i) n[dak::RLN_DBKEY + i] = static_cast<uint8_t>(dbkey >> (56 - 8 * i));
  return n;
}
template <class Body>
std::vector<uint8_t> noteWith(const Body& body, uint8_t code, uint16_t flags, uint8_t version) {
  std::vector<uint8_t> n = note(code, sizeof(Body), flags, version);
  std::memcpy(n.data() + dak::RL_HDR_SIZE, reinterpret_cast<const uint8_t*>(&body) + dak::RL_HDR_SIZE,
              sizeof(Body) - dak::RL_HDR_SIZE);
  return n;
}

// The key image of a full key with info size `is`.
inline std::vector<uint8_t> keyImage(const std::string& key, int is) {
  const int total = static_cast<int>(key.size()) + (is & 0xBF) + 6;
  std::vector<uint8_t> v = {uint8_t(total >> 8), uint8_t(total), uint8_t(key.size() >> 8),
                            uint8_t(key.size()), uint8_t(is >> 8), uint8_t(is)};
  v.insert(v.end(), key.begin(), key.end());
  return v;
}

// The do or undo handler of the dispatch table's row for the note.
inline void run(dak::dsmContext* ctx, bool undo, std::vector<uint8_t>& n, std::vector<uint8_t>& b,
                const std::vector<uint8_t>& data) {
  const dak::rldisp& row = dak::prldisp[dak::rlNoteCode(n.data())];
  (undo ? row.undoFn : row.doFn)(ctx, n.data(), b.data(), static_cast<uint32_t>(data.size()),
                                 data.empty() ? nullptr : data.data());
}

// ---- random models -----------------------------------------------------------------------

// A key proper for index 5 and a few components over a small alphabet (so
// that neighbours share prefixes), sometimes long enough for the 6-byte
// header; in a leaf a 3- or 8-byte rowid part follows.
inline std::string randomKey(std::mt19937& rng, bool leaf, bool is64, bool allowLong) {
  std::string k("\0\0\0\x05", 4);
  std::uniform_int_distribution<int> len(1, 6), ch(0, 2), coin(0, 9);
  const int n = allowLong && coin(rng) == 0 ? 196 + coin(rng) * 2 : len(rng);
  for (int i = 0; i < n; ++i) k += static_cast<char>('a' + ch(rng));
  if (leaf) {
    if (is64) k += '\x80';
    for (int i = 0; i < (is64 ? 7 : 3); ++i) k += static_cast<char>(ch(rng));
  }
  return k;
}

inline std::set<int> randomTags(std::mt19937& rng) {
  static const int sizes[] = {1, 1, 1, 2, 5, 31, 32, 33, 34, 255, 256};
  std::uniform_int_distribution<size_t> pick(0, std::size(sizes) - 1);
  std::uniform_int_distribution<int> tag(0, 255);
  const int n = sizes[pick(rng)];
  std::set<int> s;
  while (static_cast<int>(s.size()) < n) s.insert(tag(rng));
  return s;
}

// A model whose block fits with `spare` bytes to spare.
inline Model randomModel(std::mt19937& rng, bool leaf, size_t spare = 80) {
  Model m;
  m.leaf = leaf;
  std::uniform_int_distribution<int> coin(0, 1), count(1, 14);
  std::set<std::string> keys;
  const bool emptyFirst = !leaf || coin(rng);
  const int want = count(rng);
  std::vector<Entry> es;
  for (int i = 0; i < want * 3 && static_cast<int>(keys.size()) < want; ++i) {
    const bool is64 = leaf && coin(rng);
    const std::string k = randomKey(rng, leaf, is64, true);
    if (!keys.insert(k).second) continue;
    Entry e;
    e.key = k;
    e.is64 = is64;
    if (leaf) {
      e.tags = randomTags(rng);
    } else {
      e.child.assign(coin(rng) ? 4 : 8, 0);
      for (uint8_t& c : e.child) c = static_cast<uint8_t>(rng());
    }
    es.push_back(e);
  }
  std::sort(es.begin(), es.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  if (emptyFirst) {
    Entry e;
    if (!leaf) e.child = {0, 0, 0, 7};
    m.entries.push_back(e);
  }
  for (const Entry& e : es) {
    m.entries.push_back(e);
    if (entryBytes(m, 0, m.entries.size()).size() + spare > kRoom) {
      m.entries.pop_back();
      break;
    }
  }
  return m;
}

// The fixture: a log pool whose area 7 is a Type II area of 1024-byte blocks.
inline bmtest::Options poolOptions() {
  bmtest::Options o;
  o.version = 2;
  o.blocks = 64;
  o.bufNum = 40;
  return o;
}

}  // namespace cxmodel
