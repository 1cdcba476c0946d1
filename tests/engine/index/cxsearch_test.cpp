// Tests of the search inside one index block: cxFindEntry over random
// blocks against a sorted model of the full keys (found or not, the
// position, the previous entries, the matched count and the ordinal), with
// the key rebuilt by cxExpandKey and cxSkipEntry along the way; delete
// holders found from a key of the other rowid form; the room an insert
// needs, judged by the block built with the entry added; the utilisation
// target.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "engine/env/shpool.h"
#include "engine/index/cxblock.h"
#include "engine/index/cxblocktest.h"
#include "engine/index/cxsearchdir.h"
#include "support/mapping.h"

namespace dak {
namespace {

using cxtest::Block;
using cxtest::Bytes;
using cxtest::Entry;

// Component bytes from a small alphabet, so that keys share prefixes.
Bytes randomComps(std::mt19937& rng) {
  static const uint8_t alphabet[] = {0x00, 0x01, 0x41, 0x42, 0x7F, 0x80, 0xFF};
  const int length = rng() % 8 == 0 ? 195 + static_cast<int>(rng() % 20) : static_cast<int>(rng() % 9);
  Bytes b;
  for (int i = 0; i < length; ++i) b.push_back(alphabet[rng() % sizeof alphabet]);
  return b;
}

// Queries around key `k`: the key, then (when it has bytes) its last byte
// raised and lowered and the key less that byte, then the key extended by a
// random byte.
void addQueriesAround(std::vector<Bytes>& out, const Bytes& k, std::mt19937& rng) {
  out.push_back(k);
  Bytes q = k;
  if (!q.empty()) {
    q.back() = static_cast<uint8_t>(q.back() + 1);
    out.push_back(q);
    q.back() = static_cast<uint8_t>(k.back() - 1);
    out.push_back(q);
    out.emplace_back(k.begin(), k.end() - 1);
  }
  q = k;
  q.push_back(static_cast<uint8_t>(rng()));
  out.push_back(q);
}

// The directory's search leaves every field of the place as the scan does.
void expectSamePlace(const cxEntryPosition& fast, const cxEntryPosition& scan) {
  EXPECT_EQ(fast.entry, scan.entry);
  EXPECT_EQ(fast.prev, scan.prev);
  EXPECT_EQ(fast.prevprev, scan.prevprev);
  EXPECT_EQ(fast.matched, scan.matched);
  EXPECT_EQ(fast.ordinal, scan.ordinal);
}

Bytes randomInfo(std::mt19937& rng) {
  std::set<uint8_t> tags;
  const int n = rng() % 6 == 0 ? 33 + static_cast<int>(rng() % 100) : 1 + static_cast<int>(rng() % 4);
  while (static_cast<int>(tags.size()) < n) tags.insert(static_cast<uint8_t>(rng()));
  if (n <= CX_MAX_LIST) return Bytes(tags.begin(), tags.end());
  Bytes map(CX_MAP_SIZE, 0);
  for (uint8_t t : tags) cxAddBit(map.data(), t);
  return map;
}

struct RandomBlock {
  std::map<Bytes, Entry> model;  // full key -> entry, in key order
  Block block;
  std::vector<Bytes> keys;
  bool leaf = false;
  int form = CX_ROWID3;  // the leaf's rowid form
};

RandomBlock randomBlock(std::mt19937& rng, int most = 50) {
  RandomBlock r;
  r.leaf = rng() % 3 != 0;
  r.form = rng() % 2 ? CX_ROWID3 : CX_ROWID8;
  const int n = static_cast<int>(rng() % static_cast<unsigned>(most));
  if (!r.leaf || rng() % 2) {  // the empty first entry
    Entry e;
    if (!r.leaf) e.info = {0, 0, 0, 9};
    r.model[e.key] = e;
  }
  for (int i = 0; i < n; ++i) {
    Entry e;
    const Bytes proper = cxtest::keyProper(randomComps(rng));
    if (r.leaf) {
      uint8_t tag = 0;
      if (rng() % 5 == 0) {
        e.key = cxtest::withHolder(proper, r.form, 1 + static_cast<int32_t>(rng() % 100000), &tag);
      } else {
        const int64_t rowid = r.form == CX_ROWID3 ? static_cast<int64_t>(rng() % (1u << 31))
                                                  : (int64_t{1} << 31) + (static_cast<int64_t>(rng()) << 8);
        bool is64 = false;
        e.key = cxtest::withRowid(proper, rowid, &tag, &is64);
      }
      e.is64 = r.form == CX_ROWID8;
      e.info = randomInfo(rng);
    } else {
      e.key = proper;
      e.info = rng() % 2 ? Bytes{0, 0, 1, 2} : Bytes{0, 0, 0, 1, 0, 0, 0, 2};
    }
    r.model[e.key] = e;
  }
  std::vector<Entry> entries;
  for (auto& kv : r.model) {
    entries.push_back(kv.second);
    r.keys.push_back(kv.first);
  }
  r.block = cxtest::build(entries, r.leaf);
  return r;
}

// The walker measures each entry against the entries' end that the
// position's header gives: an entry (or the next one it rebuilds the key
// from) passing that end is damage, -1, with nothing copied. It read the
// header's info size and the count from past the end, and the next
// entry's suffix from wherever its header pointed.
TEST(CxSkipEntry, AnEntryPassingTheEntriesEndIsRefused) {
  std::mt19937 rng(8121);
  int tried = 0;
  for (int iter = 0; iter < 400; ++iter) {
    RandomBlock r = randomBlock(rng);
    if (!r.leaf || r.keys.size() < 2) continue;
    Block& b = r.block;
    const size_t last = r.keys.size() - 1;
    const uint8_t* lastEntry = b.at(b.offsets[last]);
    const uint8_t* beforeLast = b.at(b.offsets[last - 1]);
    cxEntryPosition wp = cxtest::position(b, {}, 0);
    uint8_t walked[4096];
    std::memset(walked, 0xA5, sizeof walked);
    ASSERT_GT(cxSkipEntry(&wp, lastEntry, nullptr, walked, 4096, 0), 0);
    // The last entry's last byte falls outside the entries.
    b.ix()->ih_lnent = static_cast<int16_t>(b.ix()->ih_lnent - 1);
    ++tried;
    EXPECT_EQ(cxSkipEntry(&wp, lastEntry, nullptr, walked, 4096, 0), -1);
    EXPECT_EQ(cxSkipEntry(&wp, beforeLast, lastEntry, walked, 4096, 1), -1);
    EXPECT_TRUE(std::all_of(walked, walked + sizeof walked, [](uint8_t c) { return c == 0xA5; }))
        << "a refused rebuild copies nothing";
    // An entry not inside the entries at all.
    EXPECT_EQ(cxSkipEntry(&wp, b.at(b.end() + 1), nullptr, walked, 4096, 0), -1);
  }
  EXPECT_GT(tried, 50);
}

TEST(CxFindEntry, RandomBlocksAgreeWithSortedModel) {
  std::mt19937 rng(8102);
  int found = 0, missed = 0;
  for (int iter = 0; iter < 400; ++iter) {
    RandomBlock r = randomBlock(rng);
    Block& b = r.block;
    // Every entry's full key rebuilt two ways.
    uint8_t key[4096];
    for (size_t i = 0; i < r.keys.size(); ++i) {
      const int length = cxExpandKey(key, b.at(IDX_HEADER), b.at(b.offsets[i]), b.at(b.end()), 4096);
      ASSERT_EQ(length, static_cast<int>(r.keys[i].size()));
      EXPECT_EQ(Bytes(key, key + length), r.keys[i]);
    }
    uint8_t walked[4096];
    cxEntryPosition wp = cxtest::position(b, {}, 0);
    int rowids = 0;
    for (size_t i = 0; i < r.keys.size(); ++i) {
      const uint8_t* next = i + 1 < r.keys.size() ? b.at(b.offsets[i + 1]) : nullptr;
      if (i == 0 && !r.keys[0].empty()) std::memcpy(walked, r.keys[0].data(), r.keys[0].size());
      rowids += cxSkipEntry(&wp, b.at(b.offsets[i]), next, walked, 4096, 1);
      if (next) {
        EXPECT_EQ(Bytes(walked, walked + r.keys[i + 1].size()), r.keys[i + 1]);
      }
    }
    EXPECT_EQ(rowids, b.ix()->ih_nment);

    // Queries: every key, its neighbours, prefixes and extensions, and
    // random keys.
    std::vector<Bytes> queries;
    for (const Bytes& k : r.keys)
      if (!k.empty()) addQueriesAround(queries, k, rng);
    for (int i = 0; i < 10; ++i) queries.push_back(cxtest::keyProper(randomComps(rng)));
    for (const Bytes& q : queries) {
      // A leaf compares its rowid parts (the block's form) or leaves them out.
      const int rowidSize = r.leaf && rng() % 2 ? r.form : 0;
      cxEntryPosition pos = cxtest::position(b, q, rowidSize);
      const int rc = cxFindEntry(&pos);
      const size_t ord = static_cast<size_t>(
          std::lower_bound(r.keys.begin(), r.keys.end(), q) - r.keys.begin());
      const bool present = ord < r.keys.size() && r.keys[ord] == q;
      ASSERT_EQ(rc, present ? CX_FOUND : CX_NOTFOUND) << "iter " << iter;
      (present ? found : missed)++;
      EXPECT_EQ(pos.ordinal, static_cast<int>(ord));
      EXPECT_EQ(pos.entry, ord < r.keys.size() ? b.at(b.offsets[ord]) : b.at(b.end()));
      EXPECT_EQ(pos.prev, ord >= 1 ? b.at(b.offsets[ord - 1]) : nullptr);
      EXPECT_EQ(pos.prevprev, ord >= 2 ? b.at(b.offsets[ord - 2]) : nullptr);
      EXPECT_EQ(pos.matched, ord >= 1 ? cxtest::commonPrefix(r.keys[ord - 1], q) : 0);
    }
  }
  EXPECT_GT(found, 1000);
  EXPECT_GT(missed, 1000);
}

// A holder is found from a key of the other rowid form, and only its own.
TEST(CxFindEntry, HoldersFoundAcrossRowidForms) {
  const Bytes k1 = cxtest::keyProper({0x41, 0x00});
  const Bytes k2 = cxtest::keyProper({0x42, 0x00});
  uint8_t tag = 0;
  bool is64 = false;
  std::map<Bytes, Entry> m;
  auto add = [&](Bytes key, bool wide) {
    Entry e{key, {tag}, wide};
    m[key] = e;
  };
  add(cxtest::withHolder(k1, CX_ROWID3, 77, &tag), false);
  add(cxtest::withRowid(k1, int64_t{5} << 40, &tag, &is64), true);
  add(cxtest::withHolder(k2, CX_ROWID8, 91, &tag), true);
  add(cxtest::withRowid(k2, 1000, &tag, &is64), false);
  // A live 64-bit rowid of a third key whose last three key bytes and tag
  // are those of transaction 33's 3-byte holder (FF FF FF, tag DF). (A
  // live 3-byte part never has a holder's id bytes: its first byte is
  // below 0x80.)
  const Bytes k3 = cxtest::keyProper({0x43, 0x00});
  add(cxtest::withRowid(k3, (int64_t{1} << 32) | 0xFFFFFFDF, &tag, &is64), true);
  std::vector<Entry> entries;
  std::vector<Bytes> keys;
  for (auto& kv : m) {
    entries.push_back(kv.second);
    keys.push_back(kv.first);
  }
  Block b = cxtest::build(entries, true);
  auto indexOf = [&](const Bytes& k) {
    return static_cast<int>(std::find(keys.begin(), keys.end(), k) - keys.begin());
  };
  struct Case {
    const char* name;
    Bytes key;
    int rowidSize;
    int rc;
    int at;  // entry index when found
  };
  const Case cases[] = {
      {"8-byte holder finds the 3-byte one", cxtest::withHolder(k1, CX_ROWID8, 77, &tag), 8, 0,
       indexOf(cxtest::withHolder(k1, CX_ROWID3, 77, &tag))},
      {"3-byte holder finds the 8-byte one", cxtest::withHolder(k2, CX_ROWID3, 91, &tag), 3, 0,
       indexOf(cxtest::withHolder(k2, CX_ROWID8, 91, &tag))},
      // Ids that differ in their last byte only share an entry (the tag
      // tells them apart); these differ in the key bytes.
      {"another transaction's holder", cxtest::withHolder(k1, CX_ROWID8, 77 + 256, &tag), 8, 1, -1},
      {"another key's holder", cxtest::withHolder(k2, CX_ROWID3, 77 + 3 * 256, &tag), 3, 1, -1},
      {"rowid part not compared: no cross-form match",
       cxtest::withHolder(k1, CX_ROWID8, 77, &tag), 0, 1, -1},
      {"same form still exact", cxtest::withHolder(k1, CX_ROWID3, 77, &tag), 3, 0,
       indexOf(cxtest::withHolder(k1, CX_ROWID3, 77, &tag))},
      // Only a holder matches a holder across forms: a live rowid is never
      // one, whatever its last bytes (this one sorts after k1's live rowid,
      // so that the scan weighs it against the holder).
      {"a live 64-bit rowid is not a 3-byte holder with its last bytes",
       cxtest::withRowid(k1, (int64_t{6} << 40) | 0xFFFFFFB3, &tag, &is64), 8, 1, -1},
      {"a 3-byte holder is not a live 64-bit rowid with its last bytes",
       cxtest::withHolder(k3, CX_ROWID3, 33, &tag), 3, 1, -1},
  };
  for (const Case& c : cases) {
    cxEntryPosition pos = cxtest::position(b, c.key, c.rowidSize);
    EXPECT_EQ(cxFindEntry(&pos), c.rc) << c.name;
    if (c.rc == 0) {
      EXPECT_EQ(pos.entry, b.at(b.offsets[static_cast<size_t>(c.at)])) << c.name;
      EXPECT_EQ(pos.ordinal, c.at) << c.name;
    }
  }
  // cxCheckLocks: all holders, or a live entry among them.
  std::vector<Entry> holders = {entries[0]};
  for (const Entry& e : entries)
    if (cxIsHolder(e.key.data() + e.key.size() - (e.is64 ? 8 : 3), e.is64 ? 8 : 3))
      holders.push_back(e);
  holders.erase(holders.begin());
  ASSERT_EQ(holders.size(), 2u);
  Block hb = cxtest::build(holders, true);
  EXPECT_EQ(cxCheckLocks(hb.ix(), static_cast<int32_t>(hb.data.size())), 1);
  EXPECT_EQ(cxCheckLocks(b.ix(), static_cast<int32_t>(b.data.size())), 0);
  holders.insert(holders.begin(), Entry{});  // the empty first entry
  Block eb = cxtest::build(holders, true);
  EXPECT_EQ(cxCheckLocks(eb.ix(), static_cast<int32_t>(eb.data.size())), 0);
}

TEST(CxEntries, DbkeyKeyAndInfoReaders) {
  const std::vector<Entry> entries = {
      {{}, {0x80, 0x00, 0x00, 0x01}, false},
      {cxtest::keyProper({1, 2, 3}), {0x00, 0x00, 0x00, 0x01, 0x23, 0x45, 0x67, 0x89}, false}};
  Block b = cxtest::build(entries, false);
  DBKEY d = 0;
  cxDbkeyGet(b.at(b.offsets[0]), &d);
  EXPECT_EQ(d, -2147483647);  // 4 bytes, sign-extended
  cxDbkeyGet(b.at(b.offsets[1]), &d);
  EXPECT_EQ(d, 0x123456789LL);
  uint8_t out[8] = {};
  EXPECT_EQ(cxGetKey(b.at(b.offsets[1]), out, 3), 3);  // bounded by the room
  EXPECT_EQ(Bytes(out, out + 3), Bytes({0, 0, 0}));
  EXPECT_EQ(cxGetInfo(b.at(b.offsets[1]), out, 8), 8);
  EXPECT_EQ(out[7], 0x89);
}

// The room an insert needs equals what the entries grow by when the block is
// built again with the new entry in it.
TEST(CxCheckInsert, RoomMatchesTheRebuiltBlock) {
  std::mt19937 rng(4423);
  for (int iter = 0; iter < 300; ++iter) {
    RandomBlock r = randomBlock(rng);
    if (!r.leaf) continue;
    Entry e;
    uint8_t tag = 0;
    bool is64 = false;
    Bytes proper = cxtest::keyProper(randomComps(rng));
    if (!r.keys.empty() && rng() % 2) {  // near an existing key
      proper = r.keys[rng() % r.keys.size()];
      if (proper.size() > 4) proper.resize(proper.size() - (r.form == 8 ? 8 : 3));
      if (rng() % 2 && proper.size() > 4) proper.resize(4 + rng() % (proper.size() - 4));
    }
    e.key = cxtest::withRowid(proper, r.form == 8 ? (int64_t{3} << 33) + rng() : rng() % 100000,
                              &tag, &is64);
    e.is64 = is64;
    e.info = {tag};
    if (r.model.count(e.key)) continue;
    cxEntryPosition pos = cxtest::position(r.block, e.key, is64 ? 8 : 3);  // the block's form
    ASSERT_EQ(cxFindEntry(&pos), CX_NOTFOUND);
    pos.infoSize = 1;
    // The bytes the next entry shares more with the new key than with the
    // one before it (its suffix shrinks by them), from the sorted keys.
    int modelExtra = 0;
    if (auto next = r.model.upper_bound(e.key); next != r.model.end()) {
      const int before = next == r.model.begin() ? 0 : cxtest::commonPrefix(std::prev(next)->first, next->first);
      modelExtra = cxtest::commonPrefix(e.key, next->first) - before;
    }
    r.model[e.key] = e;
    std::vector<Entry> entries;
    for (auto& kv : r.model) entries.push_back(kv.second);
    Block after = cxtest::build(entries, true);
    const int grown = after.ix()->ih_lnent - r.block.ix()->ih_lnent;
    int extra = -2;
    EXPECT_EQ(cxRoomNeeded(&pos, 0, &extra), grown) << "iter " << iter;
    EXPECT_EQ(extra, modelExtra) << "iter " << iter;
    EXPECT_EQ(cxExtraCs(&pos), modelExtra) << "iter " << iter;
    // Fits exactly when the free space is the room needed, not one byte less.
    for (int slack : {0, -1}) {
      r.block.data.resize(static_cast<size_t>(IDX_HEADER + r.block.ix()->ih_lnent + grown + slack));
      pos = cxtest::position(r.block, e.key, 0);
      pos.rowidSize = is64 ? 8 : 3;
      cxFindEntry(&pos);
      pos.infoSize = 1;
      extra = -2;
      EXPECT_EQ(cxCheckInsert(nullptr, &pos, 0, 0, nullptr, 1, &extra), slack == 0 ? 0 : 1);
      EXPECT_EQ(extra, modelExtra) << "iter " << iter;
    }
  }
}

TEST(CxCheckInsert, TagsHoldersAndTheUtilisationTarget) {
  const Bytes k = cxtest::keyProper({0x41});
  uint8_t tag = 0;
  bool is64 = false;
  Bytes listInfo = {1, 2};
  Bytes mapInfo(CX_MAP_SIZE, 0);
  for (int t = 0; t < 40; ++t) cxAddBit(mapInfo.data(), static_cast<uint8_t>(t));
  const Bytes live = cxtest::withRowid(k, 512, &tag, &is64);
  const Bytes holder = cxtest::withHolder(k, CX_ROWID3, 5, &tag);
  const Bytes wide = cxtest::withRowid(k, int64_t{1} << 35, &tag, &is64);
  struct Case {
    const char* name;
    std::vector<Entry> block;
    Bytes key;
    int rowidSize, tagAdd, needed;
  };
  const Case cases[] = {
      {"tag into a list", {{live, listInfo, false}}, live, 3, 1, 1},
      {"tag into a 32-tag list makes the map", {{live, Bytes(32, 0), false}}, live, 3, 1, 1},
      {"tag into a map", {{live, mapInfo, false}}, live, 3, 1, 0},
      {"8-byte key replaces a 3-byte holder", {{holder, {7}, false}}, wide, 8, 0, 5},
  };
  for (const Case& c : cases) {
    Block b = cxtest::build(c.block, true);
    cxEntryPosition pos = cxtest::position(b, c.key, 0);
    cxFindEntry(&pos);
    pos.rowidSize = c.rowidSize;
    pos.infoSize = 1;
    int extra = -2;
    EXPECT_EQ(cxRoomNeeded(&pos, c.tagAdd, &extra), c.needed) << c.name;
    EXPECT_EQ(extra, -1) << c.name;  // a tag or a rowid part counts no shared bytes
  }

  // The target: (used + needed) / (data length - 12) at or below it.
  const Bytes key = cxtest::withRowid(cxtest::keyProper({0x50}), 77, &tag, &is64);
  struct TargetCase {
    int used, dataLength, target;
    uint32_t flags;
    int fits;
  };
  // The new 8-byte key (5 bytes of key proper, 3 of rowid part) shares
  // nothing: it needs 3 + 8 + 1 = 12 bytes of the 100.
  const TargetCase targets[] = {
      {0, 12 + 100, 12, CX_OP_TARGET, 0},    // exactly at the target
      {0, 12 + 100, 11, CX_OP_TARGET, 1},    // one percent short
      {38, 12 + 100, 50, CX_OP_TARGET, 0},   // 50 of 100
      {39, 12 + 100, 50, CX_OP_TARGET, 1},
      {39, 12 + 100, 50, 0, 0},              // without the flag: free space only
      {88, 12 + 100, 100, CX_OP_TARGET, 0},  // target 100: free space
      {89, 12 + 100, 100, CX_OP_TARGET, 1},
  };
  for (const TargetCase& t : targets) {
    std::vector<Entry> filler;
    Block b = cxtest::build(filler, true, t.dataLength);
    b.ix()->ih_lnent = static_cast<int16_t>(t.used);  // room taken by entries out of sight
    cxEntryPosition pos = cxtest::position(b, key, 0);
    b.ix()->ih_lnent = 0;
    cxFindEntry(&pos);
    b.ix()->ih_lnent = static_cast<int16_t>(t.used);
    pos.entry = b.at(IDX_HEADER + t.used);
    pos.rowidSize = 3;
    pos.infoSize = 1;
    pos.flags = t.flags;
    pos.target = t.target;
    ASSERT_EQ(cxRoomNeeded(&pos, 0), 12);
    EXPECT_EQ(cxCheckInsert(nullptr, &pos, 0, 0, nullptr, 1), t.fits)
        << t.used << " used, target " << t.target;
  }
}

// The search through a block's directory gives what the scan gives, every
// field of the position; the queries and blocks of the scan's own test,
// with blocks of up to 400 entries (fifty restart points).
TEST(CxSearchDir, AgreesWithTheScanAndTheSortedModel) {
  std::mt19937 rng(2917);
  int resumed = 0, queries = 0;
  for (int iter = 0; iter < 300; ++iter) {
    RandomBlock r = randomBlock(rng, iter % 2 ? 50 : 400);
    Block& b = r.block;
    cxSearchDir dir;
    cxSearchDirBuild(&dir, b.ix(), static_cast<int32_t>(b.data.size()));
    ASSERT_TRUE(dir.usable);
    ASSERT_EQ(static_cast<size_t>(dir.count), (r.keys.size() + CX_DIR_STEP - 1) / CX_DIR_STEP);
    for (int32_t i = 0; i < dir.count; ++i) {
      const size_t e = static_cast<size_t>(i) * CX_DIR_STEP;
      const cxSearchDir::Point& pt = dir.point(i);
      EXPECT_EQ(pt.offset, b.offsets[e]);
      EXPECT_EQ(pt.prevOffset, e ? b.offsets[e - 1] : -1);
      EXPECT_EQ(pt.ordinal, static_cast<int32_t>(e));
      EXPECT_EQ(Bytes(dir.key(i), dir.key(i) + pt.keyLength), r.keys[e]);
    }
    std::vector<Bytes> qs;
    for (const Bytes& k : r.keys) addQueriesAround(qs, k, rng);
    for (int i = 0; i < 10; ++i) qs.push_back(cxtest::keyProper(randomComps(rng)));
    qs.push_back({});
    for (const Bytes& q : qs) {
      const int rowidSize = r.leaf && rng() % 2 ? r.form : 0;
      cxEntryPosition scan = cxtest::position(b, q, rowidSize);
      cxEntryPosition fast = scan;
      const int want = cxFindEntry(&scan);
      ASSERT_EQ(cxSearchDirFind(&dir, &fast), want) << "iter " << iter;
      expectSamePlace(fast, scan);
      // And against the model: the first key at or above the query.
      const size_t ord = static_cast<size_t>(
          std::lower_bound(r.keys.begin(), r.keys.end(), q) - r.keys.begin());
      EXPECT_EQ(fast.ordinal, static_cast<int>(ord));
      resumed += fast.ordinal >= CX_DIR_STEP;
      ++queries;
    }
  }
  EXPECT_GT(resumed, queries / 2);  // most searches started past a restart point
}

// A leaf of mixed rowid forms and delete holders, with its directory.
struct MixedLeaf {
  std::map<Bytes, Entry> model;                // full key -> entry
  std::vector<std::pair<Bytes, int>> holders;  // key proper and transaction
  std::vector<Entry> entries;                  // in key order
  std::vector<Bytes> keys;
  Block b;
  cxSearchDir dir;

  // An entry of key proper `prop` in a random form: one time in four a
  // delete holder of a transaction from 1 to `trids`, else the rowid
  // `rowid(wide)` gives.
  template <class Rowid>
  void add(std::mt19937& rng, const Bytes& prop, int trids, Rowid rowid) {
    Entry e;
    uint8_t tag = 0;
    const bool wide = rng() % 2;
    if (rng() % 4 == 0) {
      const int trid = 1 + static_cast<int>(rng() % static_cast<unsigned>(trids));
      e.key = cxtest::withHolder(prop, wide ? CX_ROWID8 : CX_ROWID3, trid, &tag);
      holders.emplace_back(prop, trid);
    } else {
      bool is64 = false;
      e.key = cxtest::withRowid(prop, rowid(wide), &tag, &is64);
    }
    e.is64 = wide;
    e.info = {tag};
    model[e.key] = e;
  }
  // The block of the entries added, and its directory.
  void build() {
    for (auto& kv : model) {
      entries.push_back(kv.second);
      keys.push_back(kv.first);
    }
    b = cxtest::build(entries, true);
    cxSearchDirBuild(&dir, b.ix(), static_cast<int32_t>(b.data.size()));
  }
  int form(size_t i) const { return entries[i].is64 ? CX_ROWID8 : CX_ROWID3; }
};

struct Query {
  Bytes key;
  int rowidSize;
};

// Each holder's key proper and transaction as a holder of either form.
void addHolderQueries(std::vector<Query>& qs, const MixedLeaf& leaf) {
  for (const auto& [prop, trid] : leaf.holders) {
    uint8_t tag = 0;
    for (int form : {CX_ROWID3, CX_ROWID8}) qs.push_back({cxtest::withHolder(prop, form, trid, &tag), form});
  }
}

// The plain reference of a leaf search, over the model's full keys: the
// first entry not below the query, an entry that shares the query's key
// proper placed by the holder rule (across rowid forms, when both rowid
// parts are holders: the bytes before the rowid parts, then the last three
// bytes of each), every other one as its bytes order it. Whether it is
// the query's own entry, and its ordinal.
bool referenceFind(const MixedLeaf& leaf, const Query& q, size_t* at) {
  const Bytes& s = q.key;
  const int rps = q.rowidSize;
  const bool rowids = rps == CX_ROWID3 || rps == CX_ROWID8;
  const int sl = static_cast<int>(s.size());
  const int proper = rowids ? sl - rps : sl + 1;
  auto bytesOrder = [](const uint8_t* a, size_t al, const uint8_t* b, size_t bl) {
    if (std::lexicographical_compare(a, a + al, b, b + bl)) return -1;
    if (std::lexicographical_compare(b, b + bl, a, a + al)) return 1;
    return 0;
  };
  for (size_t i = 0; i < leaf.keys.size(); ++i) {
    const Bytes& f = leaf.keys[i];
    const int erps = leaf.form(i);
    int c = bytesOrder(f.data(), f.size(), s.data(), s.size());
    const int fl = static_cast<int>(f.size());
    const bool sharesProper = fl > 0 && cxtest::commonPrefix(f, s) >= proper;
    if (sharesProper && erps != rps && fl >= erps && sl >= rps &&
        cxIsHolder(f.data() + fl - erps, erps) && cxIsHolder(s.data() + sl - rps, rps)) {
      c = bytesOrder(f.data(), size_t(fl - erps), s.data(), size_t(sl - rps));
      if (c == 0) c = bytesOrder(f.data() + fl - 3, 3, s.data() + sl - 3, 3);
    }
    if (c >= 0) {
      *at = i;
      return c == 0;
    }
  }
  *at = leaf.keys.size();
  return false;
}

// Every query finds through the directory what the scan finds, at the same
// place, and what the plain reference finds. Counts the finds of a holder
// through the other form's key and the searches that ended past the first
// restart point.
void expectDirFindsAsTheScan(MixedLeaf& leaf, const std::vector<Query>& qs, int* crossFound,
                             int* resumed) {
  for (const Query& q : qs) {
    cxEntryPosition scan = cxtest::position(leaf.b, q.key, q.rowidSize);
    cxEntryPosition fast = scan;
    const int want = cxFindEntry(&scan);
    size_t refAt = 0;
    const bool refFound = referenceFind(leaf, q, &refAt);
    ASSERT_EQ(want, refFound ? CX_FOUND : CX_NOTFOUND);
    ASSERT_EQ(scan.ordinal, static_cast<int32_t>(refAt));
    ASSERT_EQ(cxSearchDirFind(&leaf.dir, &fast), want);
    expectSamePlace(fast, scan);
    *resumed += fast.ordinal > CX_DIR_STEP;
    if (want == CX_FOUND && q.key.size() != leaf.keys[static_cast<size_t>(fast.ordinal)].size()) ++*crossFound;
  }
}

// Leaves whose key propers carry many entries each (rowids of both forms,
// delete holders of both forms), so that restart points fall inside a key
// proper's run, where only the scan's holder rule decides: every entry's
// key, the other form's holder of the same transaction, the key proper
// alone and keys between them find what the scan finds.
TEST(CxSearchDir, RunsOfOneKeyProperAndHoldersAcrossForms) {
  std::mt19937 rng(6110);
  int crossFound = 0, resumed = 0;
  for (int iter = 0; iter < 60; ++iter) {
    SCOPED_TRACE(iter);
    MixedLeaf leaf;
    const int propers = 5 + static_cast<int>(rng() % 40);
    for (int p = 0; p < propers; ++p) {
      const Bytes prop = cxtest::keyProper(randomComps(rng));
      const int run = 1 + static_cast<int>(rng() % 14);
      for (int i = 0; i < run; ++i)
        leaf.add(rng, prop, 5000, [&](bool wide) {
          return wide ? (int64_t{1} << 33) + static_cast<int64_t>(rng() % 100000) * 256
                      : static_cast<int64_t>(rng() % 100000) * 256;
        });
    }
    leaf.build();
    ASSERT_TRUE(leaf.dir.usable);
    std::vector<Query> qs;
    for (size_t i = 0; i < leaf.keys.size(); ++i) {
      const Bytes& k = leaf.keys[i];
      const int form = leaf.form(i);
      qs.push_back({k, form});
      qs.push_back({Bytes(k.begin(), k.end() - form), 0});
      Bytes q = k;
      q.back() = static_cast<uint8_t>(q.back() + 1);
      qs.push_back({q, form});
    }
    addHolderQueries(qs, leaf);
    ASSERT_NO_FATAL_FAILURE(expectDirFindsAsTheScan(leaf, qs, &crossFound, &resumed));
  }
  EXPECT_GT(crossFound, 20);  // holders found from the other form's key
}

// The probes of the directory's binary search decide from the eight head
// bytes after the bytes all point keys share, and must count a difference
// only when it lies inside the key proper: leaves whose keys share a long
// prefix and end in a short tail of 0 to 7 bytes (zero bytes among them,
// which a shorter key's head pads with) and a rowid part (so the key proper
// ends inside the head window, and heads differ in the rowid part alone),
// of both forms, searched with and without the rowid part, find what the
// scan finds.
TEST(CxSearchDir, HeadsEndingInsideTheRowidPart) {
  std::mt19937 rng(8123);
  int sameProperPoints = 0, resumed = 0, crossFound = 0;
  for (int iter = 0; iter < 200; ++iter) {
    SCOPED_TRACE(iter);
    Bytes prefix;
    const int prefixLength = static_cast<int>(rng() % 12);
    for (int i = 0; i < prefixLength; ++i) prefix.push_back(static_cast<uint8_t>(0x30 + rng() % 3));
    MixedLeaf leaf;
    if (rng() % 2) leaf.model[Bytes{}] = Entry{};  // the empty first entry
    const int n = 20 + static_cast<int>(rng() % 300);
    for (int i = 0; i < n; ++i) {
      Bytes comps = prefix;
      const int tail = static_cast<int>(rng() % 8);
      static const uint8_t tails[] = {0x00, 0x00, 0x41, 0x42, 0xFF};
      for (int t = 0; t < tail; ++t) comps.push_back(tails[rng() % sizeof tails]);
      leaf.add(rng, cxtest::keyProper(comps), 300, [&](bool wide) {
        if (wide) return (int64_t{1} << 31) + (static_cast<int64_t>(rng() % 4096) << 8);
        const int64_t high = static_cast<int64_t>(rng() % 4096) * 256;
        return high + static_cast<int64_t>(rng() % 256);
      });
    }
    leaf.build();
    ASSERT_TRUE(leaf.dir.usable);
    // Neighbouring points of one key proper: only the rowid parts tell
    // their heads apart.
    const cxSearchDir& dir = leaf.dir;
    for (int32_t i = 0; i + 1 < dir.count; ++i) {
      const int a = dir.point(i).keyLength, c = dir.point(i + 1).keyLength;
      if (a == 0) continue;
      const int fa = leaf.form(static_cast<size_t>(dir.point(i).ordinal));
      const int fc = leaf.form(static_cast<size_t>(dir.point(i + 1).ordinal));
      sameProperPoints += a - fa == c - fc && std::equal(dir.key(i), dir.key(i) + a - fa, dir.key(i + 1));
    }
    std::vector<Query> qs;
    for (size_t i = 0; i < leaf.keys.size(); ++i) {
      const int form = leaf.form(i);
      if (leaf.keys[i].empty()) continue;
      std::vector<Bytes> around;
      addQueriesAround(around, leaf.keys[i], rng);
      for (const Bytes& q : around) {
        if (static_cast<int>(q.size()) >= form) qs.push_back({q, form});
        qs.push_back({q, 0});
      }
    }
    addHolderQueries(qs, leaf);
    ASSERT_NO_FATAL_FAILURE(expectDirFindsAsTheScan(leaf, qs, &crossFound, &resumed));
  }
  EXPECT_GT(sameProperPoints, 100);
  EXPECT_GT(resumed, 1000);
  EXPECT_GT(crossFound, 20);  // holders found from the other form's key
}

// A damaged block (an entry passing the end, a cs above the previous key)
// gives an unusable directory: the search scans, and answers as the scan.
TEST(CxSearchDir, DamagedBlockFallsBackToTheScan) {
  std::mt19937 rng(44);
  for (int iter = 0; iter < 40; ++iter) {
    RandomBlock r = randomBlock(rng, 200);
    if (r.keys.size() < 3) continue;
    Block& b = r.block;
    const size_t victim = 1 + rng() % (r.keys.size() - 1);
    uint8_t* e = b.at(b.offsets[victim]);
    if (iter % 2) {
      if (e[0] == CX_LONG_MARK) cxPut16(e + 1, 0xF000); else e[0] = 0xFE;  // cs past the key
    } else {
      b.ix()->ih_lnent = static_cast<int16_t>(b.offsets[victim] - IDX_HEADER + 2);  // cut header
    }
    cxSearchDir dir;
    cxSearchDirBuild(&dir, b.ix(), static_cast<int32_t>(b.data.size()));
    EXPECT_FALSE(dir.usable);
    for (const Bytes& q : r.keys) {
      cxEntryPosition scan = cxtest::position(b, q, 0);
      cxEntryPosition fast = scan;
      EXPECT_EQ(cxSearchDirFind(&dir, &fast), cxFindEntry(&scan));
      EXPECT_EQ(fast.entry, scan.entry);
      EXPECT_EQ(fast.ordinal, scan.ordinal);
    }
  }
}

// A directory carried through entry changes (a new entry, one removed, a
// tag in or out) names the same entries, ordinals, predecessors and keys as
// the block built again from the changed model, and finds what the scan
// finds there; a removal it cannot follow says so.
TEST(CxSearchDir, FollowsEntryChangesOfItsBlock) {
  std::mt19937 rng(5150);
  int added = 0, removed = 0, resized = 0, refused = 0;
  for (int iter = 0; iter < 150; ++iter) {
    RandomBlock r = randomBlock(rng, 300);
    if (!r.leaf) continue;
    cxSearchDir dir;
    cxSearchDirBuild(&dir, r.block.ix(), static_cast<int32_t>(r.block.data.size()));
    ASSERT_TRUE(dir.usable);
    for (int change = 0; change < 40; ++change) {
      std::vector<Entry> before;
      for (auto& kv : r.model) before.push_back(kv.second);
      Block old = r.block;
      const int what = static_cast<int>(rng() % 3);
      std::map<Bytes, Entry> next = r.model;
      size_t at = 0;  // the ordinal changed
      if (what == 0 || before.size() < 2) {  // a new entry
        Entry e;
        uint8_t tag = 0;
        bool is64 = false;
        Bytes proper = cxtest::keyProper(randomComps(rng));
        if (rng() % 2 && !before.empty()) {  // near a key there
          proper = before[rng() % before.size()].key;
          proper.resize(std::min(proper.size(), static_cast<size_t>(4 + rng() % 12)));
        }
        e.key = cxtest::withRowid(proper, r.form == CX_ROWID8 ? (int64_t{1} << 33) + rng() : rng() % 100000,
                                  &tag, &is64);
        e.is64 = is64;
        e.info = {tag};
        if (next.count(e.key)) continue;
        next[e.key] = e;
        at = static_cast<size_t>(std::distance(next.begin(), next.find(e.key)));
      } else {
        at = 1 + rng() % (before.size() - 1);  // never the empty first entry
        auto it = std::next(next.begin(), static_cast<long>(at));
        Entry& e = it->second;
        if (what == 1) {
          next.erase(it);
        } else {
          // A tag in or out of the entry's list (a map stays a map).
          if (e.info.size() == CX_MAP_SIZE) continue;
          if (e.info.size() > 1 && rng() % 2) {
            e.info.erase(e.info.begin() + static_cast<long>(rng() % e.info.size()));
          } else if (e.info.size() < CX_MAX_LIST) {
            std::set<uint8_t> tags(e.info.begin(), e.info.end());
            tags.insert(static_cast<uint8_t>(rng()));
            e.info.assign(tags.begin(), tags.end());
          }
        }
      }
      std::vector<Entry> after;
      for (auto& kv : next) after.push_back(kv.second);
      Block nb = cxtest::build(after, true);
      const int32_t offset = old.offsets.size() > at ? old.offsets[at] : old.end();
      if (after.size() > before.size()) {
        const int32_t length = nb.offsets.size() > at + 1 ? nb.offsets[at + 1] - nb.offsets[at]
                                                          : nb.end() - nb.offsets[at];
        // The bytes the entry after it gives up to share more with the new key.
        const int32_t extracs = old.ix()->ih_lnent + length - nb.ix()->ih_lnent;
        cxSearchDirEntryAdded(&dir, offset, length, extracs);
        ++added;
      } else if (after.size() < before.size()) {
        const int32_t length = old.offsets.size() > at + 1 ? old.offsets[at + 1] - old.offsets[at]
                                                           : IDX_HEADER + old.ix()->ih_lnent - old.offsets[at];
        const int32_t extracs = nb.ix()->ih_lnent - (old.ix()->ih_lnent - length);
        if (!cxSearchDirEntryRemoved(&dir, offset, length, extracs)) {
          ++refused;
          cxSearchDirBuild(&dir, nb.ix(), static_cast<int32_t>(nb.data.size()));
        } else {
          ++removed;
        }
      } else {
        cxSearchDirEntryResized(&dir, offset, nb.ix()->ih_lnent - old.ix()->ih_lnent);
        ++resized;
      }
      r.model = next;
      r.keys.clear();
      for (auto& kv : r.model) r.keys.push_back(kv.first);
      r.block = nb;
      ASSERT_TRUE(cxSearchDirMatches(&dir, r.block.ix(), static_cast<int32_t>(r.block.data.size())))
          << "iter " << iter << " change " << change << " kind " << what;
      for (size_t q = 0; q < r.keys.size(); q += 1 + rng() % 3) {
        for (const Bytes& key : {r.keys[q], Bytes(r.keys[q].begin(), r.keys[q].end() - (r.keys[q].size() > 3 ? 1 : 0))}) {
          cxEntryPosition scan = cxtest::position(r.block, key, r.form);
          cxEntryPosition fast = scan;
          ASSERT_EQ(cxSearchDirFind(&dir, &fast), cxFindEntry(&scan));
          EXPECT_EQ(fast.entry, scan.entry);
          EXPECT_EQ(fast.prev, scan.prev);
          EXPECT_EQ(fast.prevprev, scan.prevprev);
          EXPECT_EQ(fast.matched, scan.matched);
          EXPECT_EQ(fast.ordinal, scan.ordinal);
        }
      }
    }
  }
  EXPECT_GT(added, 300);
  EXPECT_GT(removed, 200);
  EXPECT_GT(resized, 200);
  EXPECT_GT(refused, 10);
}

// A directory missing the points of some gaps (as one built before entries
// piled into them looks from the gap's start): splitting each gap gives back
// exactly the points, keys and heads a build of the block makes, and the
// finds agree with the scan before and after.
TEST(CxSearchDir, SplitGapGivesThePointsABuildGives) {
  std::mt19937 rng(6221);
  int splits = 0;
  for (int iter = 0; iter < 200; ++iter) {
    RandomBlock r = randomBlock(rng, 400);
    Block& b = r.block;
    const int32_t dataLength = static_cast<int32_t>(b.data.size());
    cxSearchDir whole;
    cxSearchDirBuild(&whole, b.ix(), dataLength);
    ASSERT_TRUE(whole.usable);
    if (whole.count < 3) continue;
    // Points from+1 .. from+missing taken out: the gap after `from` runs to
    // the point after them, or to the end of the entries.
    const int32_t from = static_cast<int32_t>(rng() % static_cast<unsigned>(whole.count - 1));
    const int32_t missing = 1 + static_cast<int32_t>(rng() % static_cast<unsigned>(
                                    std::min<int32_t>(3, whole.count - 1 - from)));
    cxSearchDir dir = whole;
    const auto first = static_cast<ptrdiff_t>(from + 1);
    dir.points.erase(dir.points.begin() + first, dir.points.begin() + first + missing);
    dir.heads.erase(dir.heads.begin() + first, dir.heads.begin() + first + missing);
    dir.keys.erase(dir.keys.begin() + first * dir.stride, dir.keys.begin() + (first + missing) * dir.stride);
    dir.count -= missing;
    ASSERT_TRUE(cxSearchDirMatches(&dir, b.ix(), dataLength));
    auto findsAgree = [&](const cxSearchDir& d) {
      for (size_t q = 0; q < r.keys.size(); q += 1 + rng() % 4) {
        const int rowidSize = r.leaf && rng() % 2 ? r.form : 0;
        cxEntryPosition scan = cxtest::position(b, r.keys[q], rowidSize);
        cxEntryPosition fast = scan;
        ASSERT_EQ(cxSearchDirFind(&d, &fast), cxFindEntry(&scan)) << "iter " << iter;
        expectSamePlace(fast, scan);
      }
    };
    findsAgree(dir);
    ASSERT_TRUE(cxSearchDirSplitGap(&dir, b.ix(), dataLength, from)) << "iter " << iter;
    ++splits;
    ASSERT_EQ(dir.count, whole.count);
    for (int32_t i = 0; i < dir.count; ++i) {
      EXPECT_EQ(dir.point(i).offset, whole.point(i).offset);
      EXPECT_EQ(dir.point(i).prevOffset, whole.point(i).prevOffset);
      EXPECT_EQ(dir.point(i).ordinal, whole.point(i).ordinal);
      EXPECT_EQ(dir.point(i).keyLength, whole.point(i).keyLength);
    }
    EXPECT_EQ(dir.keys, whole.keys);
    EXPECT_EQ(dir.heads, whole.heads);
    EXPECT_TRUE(cxSearchDirMatches(&dir, b.ix(), dataLength));
    findsAgree(dir);
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(splits, 100);
}

// A gap that cannot be split leaves the directory as it was: no such
// point, a gap with no room for a point, an unusable directory, a gap
// whose entries run past the entries' end.
TEST(CxSearchDir, SplitGapRefusesAndChangesNothing) {
  std::mt19937 rng(6222);
  RandomBlock r;
  do r = randomBlock(rng, 300); while (r.keys.size() < 100);
  Block& b = r.block;
  const int32_t dataLength = static_cast<int32_t>(b.data.size());
  cxSearchDir whole;
  cxSearchDirBuild(&whole, b.ix(), dataLength);
  ASSERT_GE(whole.count, 10);
  struct Case {
    const char* name;
    int32_t from;
    void (*spoil)(cxSearchDir*, Block*);
  };
  const Case cases[] = {
      {"before the first point", -1, [](cxSearchDir*, Block*) {}},
      {"past the last point", whole.count, [](cxSearchDir*, Block*) {}},
      {"a gap of one step", 2, [](cxSearchDir*, Block*) {}},
      {"unusable", 2, [](cxSearchDir* d, Block*) { d->usable = false; }},
      {"entries cut short", 2,
       [](cxSearchDir* d, Block* blk) {
         // Point 3 taken out, and the entries end inside its old gap.
         d->points.erase(d->points.begin() + 3);
         d->heads.erase(d->heads.begin() + 3);
         d->keys.erase(d->keys.begin() + 3 * d->stride, d->keys.begin() + 4 * d->stride);
         --d->count;
         blk->ix()->ih_lnent = static_cast<int16_t>(d->point(2).offset + 1 - IDX_HEADER);
       }},
  };
  for (const Case& c : cases) {
    Block blk = b;
    cxSearchDir dir = whole;
    c.spoil(&dir, &blk);
    const cxSearchDir before = dir;
    EXPECT_FALSE(cxSearchDirSplitGap(&dir, blk.ix(), dataLength, c.from)) << c.name;
    EXPECT_EQ(dir.count, before.count) << c.name;
    EXPECT_EQ(dir.points.size(), before.points.size()) << c.name;
    EXPECT_EQ(dir.keys, before.keys) << c.name;
    EXPECT_EQ(dir.heads, before.heads) << c.name;
  }
}

// The checker itself: a point moved, renumbered or holding another key is
// caught.
TEST(CxSearchDir, MatchesCatchesAWrongPoint) {
  std::mt19937 rng(77);
  RandomBlock r;
  do r = randomBlock(rng, 300); while (r.keys.size() < 40);
  cxSearchDir dir;
  cxSearchDirBuild(&dir, r.block.ix(), static_cast<int32_t>(r.block.data.size()));
  const int32_t dataLength = static_cast<int32_t>(r.block.data.size());
  ASSERT_TRUE(cxSearchDirMatches(&dir, r.block.ix(), dataLength));
  struct Case {
    const char* name;
    void (*spoil)(cxSearchDir*);
  };
  const Case cases[] = {
      {"offset", [](cxSearchDir* d) { const_cast<cxSearchDir::Point&>(d->point(2)).offset += 1; }},
      {"ordinal", [](cxSearchDir* d) { const_cast<cxSearchDir::Point&>(d->point(2)).ordinal += 1; }},
      {"predecessor", [](cxSearchDir* d) { const_cast<cxSearchDir::Point&>(d->point(2)).prevOffset -= 1; }},
      {"key", [](cxSearchDir* d) { const_cast<uint8_t*>(d->key(2))[d->point(2).keyLength - 1] ^= 1; }},
      {"head", [](cxSearchDir* d) { d->heads[2] ^= 1; }},
      {"heads short", [](cxSearchDir* d) { d->heads.pop_back(); }},
  };
  for (const Case& c : cases) {
    cxSearchDir spoilt = dir;
    c.spoil(&spoilt);
    EXPECT_FALSE(cxSearchDirMatches(&spoilt, r.block.ix(), dataLength)) << c.name;
  }
}

}  // namespace
}  // namespace dak

// The cache of directories and its memo are read at random on every level
// of every descent: they lie in memory of their own, advised for huge
// pages, so that their reads do not each cost a page walk.
TEST(CxSearchDir, TheCacheLiesInMemoryAdvisedForHugePages) {
  size_t advised = 0;
  const auto* at = static_cast<const uint8_t*>(dak::cxSearchDirCacheMemory(&advised));
  ASSERT_NE(at, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(at) % dak::kDsmHugePage, 0u);
  ASSERT_GE(advised, dak::kDsmHugePage);
  EXPECT_EQ(advised % dak::kDsmHugePage, 0u);
  if (!daktest::hugePagesAvailable()) GTEST_SKIP() << "no transparent huge pages here: the advice cannot show";
  for (const size_t offset : {size_t{0}, advised / 2, advised - 1})
    EXPECT_NE(daktest::mappingFlags(at + offset).find(" hg"), std::string::npos)
        << offset << ": " << daktest::mappingFlags(at + offset);
}

namespace dak {
namespace {

// The leaf walk hands over every entry with the full key the leaf holds,
// stops where its visitor asks, and otherwise answers where a leaf stops
// reading whole, counted from the entries' start.
TEST(CxLeafWalk, WholeLeavesAndWhereDamageStopsTheWalk) {
  const Bytes proper = cxtest::keyProper({0x41, 0x00});
  Bytes wide = proper;
  wide.insert(wide.end(), {0x80, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe});
  const std::vector<Entry> entries = {
      {{}, {}, false},                                 // the leftmost leaf's empty first entry
      {proper, {0x07}, false},                         // key proper alone as a 3-byte part
      {wide, {0x01}, true},                            // shares the key proper
      {Bytes(300, 0x5a), {0x02, 0x03}, false}};        // the long header form
  Block b = cxtest::build(entries, true);
  const auto length = static_cast<int32_t>(b.data.size());
  const int room = length - IDX_HEADER;
  auto entryAt = [&](int i) { return b.offsets[static_cast<size_t>(i)] - IDX_HEADER; };
  EXPECT_EQ(cxLeafWhole(b.ix(), length), -1);

  struct Seen {
    std::vector<Bytes> keys;
    size_t stopAfter;
  } seen{{}, 99};
  auto visit = [](void* arg, uint8_t*, const cxEntryFields&, const uint8_t* key, int n, int) {
    auto* s = static_cast<Seen*>(arg);
    s->keys.emplace_back(key, key + n);
    return s->keys.size() == s->stopAfter;
  };
  uint8_t key[CX_LEAF_KEY_ROOM];
  EXPECT_EQ(cxLeafWalk(b.ix(), length, key, visit, &seen), -1);
  std::vector<Bytes> want;
  for (const Entry& e : entries) want.push_back(e.key);
  EXPECT_EQ(seen.keys, want);
  seen = Seen{{}, 2};
  EXPECT_EQ(cxLeafWalk(b.ix(), length, key, visit, &seen), -1);
  EXPECT_EQ(seen.keys.size(), 2u);

  struct Case {
    const char* what;
    int offset;  // of the byte changed in the data, -1: the entries' length
    int value;
    int32_t dataLength;
    int at;
  };
  const Case cases[] = {
      {"a negative entries' length", -1, -1, length, 0},
      {"an entries' length past the data", -1, room + 1, length, room},
      {"data shorter than its header", -1, 0, IDX_HEADER - 1, 0},
      {"a prefix longer than the key before it", b.offsets[2], 250, length, entryAt(2)},
      {"an entries' length that cuts the last entry", -1, entryAt(3) + 7, length, entryAt(3)},
  };
  for (const Case& c : cases) {
    Block d = b;
    if (c.offset < 0)
      d.ix()->ih_lnent = static_cast<int16_t>(c.value);
    else
      d.data[static_cast<size_t>(c.offset)] = static_cast<uint8_t>(c.value);
    EXPECT_EQ(cxLeafWhole(d.ix(), c.dataLength), c.at) << c.what;
  }

  // A rowid entry whose full key is shorter than its rowid part.
  Block s = cxtest::build({entries[0], {{0x00, 0x00}, {0x07}, false}, entries[2]}, true);
  EXPECT_EQ(cxLeafWhole(s.ix(), static_cast<int32_t>(s.data.size())), entryAt(1));

  // The full key's room: a key that fills it reads whole, one byte more
  // does not.
  for (const int size : {CX_LEAF_KEY_ROOM, CX_LEAF_KEY_ROOM + 1}) {
    Block k = cxtest::build({{Bytes(static_cast<size_t>(size), 0x33), {0x04}, false}}, true);
    EXPECT_EQ(cxLeafWhole(k.ix(), static_cast<int32_t>(k.data.size())),
              size == CX_LEAF_KEY_ROOM ? -1 : 0)
        << size;
  }
}

// The all-holders test walks the leaf as the leaf walk does: a leaf of
// holders answers 1; a live entry, no entry at all, or a leaf that does
// not read whole answers 0, so that a damaged leaf never joins the lock
// chain.
TEST(CxLeafWalk, AllHoldersTestAnswersNoOnDamage) {
  uint8_t tag = 0;
  const Bytes a = cxtest::keyProper({0x41, 0x00}), b = cxtest::keyProper({0x42, 0x00});
  std::vector<Entry> holders;
  holders.push_back({cxtest::withHolder(a, CX_ROWID3, 77, &tag), {tag}, false});
  holders.push_back({cxtest::withHolder(a, CX_ROWID8, 91, &tag), {tag}, true});
  holders.push_back({cxtest::withHolder(b, CX_ROWID3, 12, &tag), {tag}, false});
  std::sort(holders.begin(), holders.end(), [](const Entry& x, const Entry& y) { return x.key < y.key; });
  Block h = cxtest::build(holders, true);
  const auto length = static_cast<int32_t>(h.data.size());
  const int room = length - IDX_HEADER;
  ASSERT_EQ(cxLeafWhole(h.ix(), length), -1);
  EXPECT_EQ(cxCheckLocks(h.ix(), length), 1);
  EXPECT_EQ(cxCheckLocks(cxtest::build({}, true).ix(), length), 0);

  struct Case {
    const char* what;
    int offset;  // of the byte changed in the data, -1: the entries' length
    int value;
    int32_t dataLength;
  };
  const int last = h.offsets[2];
  const Case cases[] = {
      {"a negative entries' length", -1, -1, length},
      {"an entries' length past the data", -1, room + 1, length},
      {"data shorter than its header", -1, 0, IDX_HEADER - 1},
      {"a prefix longer than the key before it", h.offsets[1], 250, length},
      {"an entries' length that cuts the last entry", -1, last - IDX_HEADER + 3, length},
      {"a first entry whose key is shorter than its rowid part", h.offsets[0] + 1, 2, length},
  };
  for (const Case& c : cases) {
    Block d = h;
    if (c.offset < 0)
      d.ix()->ih_lnent = static_cast<int16_t>(c.value);
    else
      d.data[static_cast<size_t>(c.offset)] = static_cast<uint8_t>(c.value);
    ASSERT_NE(cxLeafWhole(d.ix(), c.dataLength), -1) << c.what;
    EXPECT_EQ(cxCheckLocks(d.ix(), c.dataLength), 0) << c.what;
  }
  // A holder whose full key fills the walk's key room is still one.
  Bytes big(CX_LEAF_KEY_ROOM - CX_ROWID3, 0x33);
  Block k = cxtest::build({{cxtest::withHolder(big, CX_ROWID3, 5, &tag), {tag}, false}}, true);
  EXPECT_EQ(cxCheckLocks(k.ix(), static_cast<int32_t>(k.data.size())), 1);
}

}  // namespace
}  // namespace dak
