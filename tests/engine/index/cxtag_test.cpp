// Tests of the index entry layout and the tags of leaf entries: tag lists
// and maps driven by random adds and removes against a std::set model (the
// form follows the count: a list up to 32 tags, a map from 33 on, back to a
// list at 32); the count byte of a full map; the header form at the long-key
// boundary; rowid parts and delete holders against Python's struct.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/index/cxblock.h"
#include "support/oracle.h"

namespace dak {
namespace {

// A leaf entry (short header, empty key) around an info of up to 33 bytes.
struct TagEntry {
  uint8_t bytes[3 + CX_MAP_SIZE + 1] = {};
  uint8_t* info() { return bytes + 3; }
  void setSize(int size) { bytes[2] = static_cast<uint8_t>(size); }
};

void expectMatchesModel(TagEntry& e, int size, const std::set<int>& model) {
  const int n = static_cast<int>(model.size());
  ASSERT_EQ(size, n <= CX_MAX_LIST ? n : CX_MAP_SIZE);
  EXPECT_EQ(cxInfoCount(e.info(), size), n);
  if (size < CX_MAP_SIZE) {
    std::vector<int> list(e.info(), e.info() + size);
    EXPECT_EQ(list, std::vector<int>(model.begin(), model.end()));
  } else {
    EXPECT_EQ(e.info()[0], static_cast<uint8_t>(n));  // 256 tags: 0
    for (int t = 0; t < 256; ++t)
      EXPECT_EQ((e.info()[1 + t / 8] >> (t % 8)) & 1, model.count(t) ? 1 : 0) << t;
  }
  // Every search mode of cxFindTag against the model.
  e.setSize(size);
  EXPECT_EQ(cxFindTag(e.bytes, 0, CX_TAG_LOWEST), n ? *model.begin() : -1);
  EXPECT_EQ(cxFindTag(e.bytes, 0, CX_TAG_HIGHEST), n ? *model.rbegin() : -1);
  for (int t = 0; t < 256; ++t) {
    auto above = model.upper_bound(t);
    EXPECT_EQ(cxFindTag(e.bytes, t, CX_TAG_NEXT), above == model.end() ? -1 : *above);
    auto below = model.lower_bound(t);
    EXPECT_EQ(cxFindTag(e.bytes, t, CX_TAG_PREV), below == model.begin() ? -1 : *--below);
    EXPECT_EQ(cxFindTag(e.bytes, t, 0), model.count(t) ? 0 : -1);
  }
}

TEST(CxTags, RandomAddsAndRemovesFollowTheModel) {
  std::mt19937 rng(2811);
  for (int run = 0; run < 8; ++run) {
    TagEntry e;
    std::set<int> model;
    int size = 0;
    // Drift up past 33 (and for some runs to all 256), then back down.
    const int peak = run % 2 ? 256 : 40 + run;
    auto step = [&](bool add) {
      const uint8_t tag = static_cast<uint8_t>(rng() & 0xFF);
      const int r = add ? cxInfoAddTag(e.info(), size, tag) : cxInfoRemoveTag(e.info(), size, tag);
      const bool changes = add ? !model.count(tag) : model.count(tag) != 0;
      if (!changes) {
        EXPECT_EQ(r, -1);
        return;
      }
      ASSERT_GE(r, 0);
      if (add) model.insert(tag); else model.erase(tag);
      size = r;
    };
    // Removes stay rare on the way up; the run to all 256 tags only adds.
    while (static_cast<int>(model.size()) < peak) step(peak == 256 || rng() % 5 != 0);
    expectMatchesModel(e, size, model);
    while (!model.empty()) {
      step(model.size() > 40 && rng() % 4 == 0);  // some adds while it is large
      if (model.size() >= 30 && model.size() <= 34) expectMatchesModel(e, size, model);
    }
    EXPECT_EQ(size, 0);
  }
}

TEST(CxTags, ListAndMapBoundaries) {
  TagEntry e;
  int size = 0;
  for (int t = 0; t < 32; ++t) size = cxInfoAddTag(e.info(), size, static_cast<uint8_t>(3 * t));
  ASSERT_EQ(size, 32);
  // The 33rd tag makes a 33-byte map holding all 33.
  size = cxInfoAddTag(e.info(), size, 1);
  ASSERT_EQ(size, CX_MAP_SIZE);
  EXPECT_EQ(e.info()[0], 33);
  EXPECT_EQ(e.info()[1], 0x4B);  // tags 0, 1, 3, 6
  // Back to a list at 32, ascending, without the removed tag.
  size = cxInfoRemoveTag(e.info(), size, 0);
  ASSERT_EQ(size, 32);
  EXPECT_EQ(e.info()[0], 1);
  EXPECT_EQ(e.info()[1], 3);
  EXPECT_EQ(e.info()[31], 93);

  // A map of all 256 tags has count byte 0; its count wraps both ways.
  uint8_t map[CX_MAP_SIZE] = {};
  for (int t = 0; t < 256; ++t) EXPECT_EQ(cxAddBit(map, static_cast<uint8_t>(t)), 1);
  EXPECT_EQ(map[0], 0);
  EXPECT_EQ(cxInfoCount(map, CX_MAP_SIZE), 256);
  EXPECT_EQ(cxAddBit(map, 7), 0);
  EXPECT_EQ(map[0], 0);
  EXPECT_EQ(cxDeleteBit(map, 200), 1);
  EXPECT_EQ(map[0], 255);
  EXPECT_EQ(cxDeleteBit(map, 200), 0);
  EXPECT_EQ(cxToList(map), -1);  // 255 tags do not fit a list
  EXPECT_EQ(map[0], 255);
}

// A map's count byte that disagrees with its bitmap (damage on disk) does
// not decide the map's form: the tags are the bits. Trusted, a count byte
// at or below 32 turned a map of more tags into a list of its lowest 32,
// and the others (rows of the index) were dropped without a word; one
// above the bits kept a map of fewer than 33 tags. Removing a tag turns
// the map into a list when 32 bits or fewer are left, and keeps every
// other tag either way; a list is made only of a map whose bits fit one.
TEST(CxTags, AMapsFormFollowsItsBitsNotItsCountByte) {
  struct Case {
    const char* what;
    int tags;       // bits set, 0, 3, 6, ...
    int countByte;  // as damaged
  };
  for (const Case& c : {Case{"count says 33 of 40", 40, 33}, Case{"count says 20 of 40", 40, 20},
                        Case{"count says 34 of 33", 33, 34}, Case{"count sound", 36, 36}}) {
    SCOPED_TRACE(c.what);
    TagEntry e;
    std::set<int> model;
    for (int i = 0; i < c.tags; ++i) {
      cxAddBit(e.info(), static_cast<uint8_t>(3 * i));
      model.insert(3 * i);
    }
    e.info()[0] = static_cast<uint8_t>(c.countByte);
    const int size = cxInfoRemoveTag(e.info(), CX_MAP_SIZE, 9);
    model.erase(9);
    ASSERT_GE(size, 0);
    EXPECT_EQ(size, model.size() <= CX_MAX_LIST ? static_cast<int>(model.size()) : CX_MAP_SIZE);
    std::set<int> kept;
    e.setSize(size);
    for (int t = cxFindTag(e.bytes, 0, CX_TAG_LOWEST); t >= 0; t = cxFindTag(e.bytes, t, CX_TAG_NEXT))
      kept.insert(t);
    EXPECT_EQ(kept, model);
  }
  // A map of 40 bits whose count byte says 20 is not made a list.
  TagEntry e;
  for (int t = 0; t < 40; ++t) cxAddBit(e.info(), static_cast<uint8_t>(t));
  e.info()[0] = 20;
  uint8_t before[CX_MAP_SIZE];
  std::memcpy(before, e.info(), sizeof before);
  EXPECT_EQ(cxToList(e.info()), -1);
  EXPECT_EQ(std::memcmp(before, e.info(), sizeof before), 0);
}

TEST(CxLayout, HeaderFormAndAccessors) {
  // The long header starts exactly at a full key of 206 bytes.
  EXPECT_EQ(cxHeadSize(205), CX_SHORT_HS);
  EXPECT_EQ(cxHeadSize(206), CX_LONG_HS);
  struct Case {
    int cs, ks;
    uint8_t is;
    bool longForm;
  };
  const Case cases[] = {{0, 0, 0, false}, {12, 193, 5, false}, {205, 0, 0x40 | 1, false},
                        {0, 206, 33, true}, {300, 1, 0x40 | 32, true}, {0, 0, 0, true}};
  for (const Case& c : cases) {
    std::vector<uint8_t> e(6 + c.ks + 40, 0xEE);
    const int hs = cxPutEntryHead(e.data(), c.cs, c.ks, c.is, c.longForm);
    EXPECT_EQ(hs, c.longForm ? 6 : 3);
    EXPECT_EQ(cxEntryHs(e.data()), hs);
    EXPECT_EQ(cxEntryCs(e.data()), c.cs);
    EXPECT_EQ(cxEntryKs(e.data()), c.ks);
    EXPECT_EQ(cxEntryInfoSize(e.data()), c.is & 0xBF);
    EXPECT_EQ(cxEntry64(e.data()), (c.is & 0x40) != 0);
    EXPECT_EQ(cxEntryLength(e.data()), hs + c.ks + (c.is & 0xBF));
    cxEntryFields f{};
    const uint8_t* end = e.data() + hs + c.ks + (c.is & 0xBF);
    EXPECT_EQ(cxEntryMeasure(e.data(), end, &f), 0);
    EXPECT_EQ(cxEntryMeasure(e.data(), end - 1, &f), -1);
    if (c.longForm) {  // 0xFF, then big-endian cs and ks
      EXPECT_EQ(e[0], 0xFF);
      EXPECT_EQ(e[1] * 256 + e[2], c.cs);
      EXPECT_EQ(e[3] * 256 + e[4], c.ks);
    }
  }
}

std::string hexOf(const uint8_t* p, int n) {
  return daktest::hexOf(std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)));
}

TEST(CxLayout, RowidPartsAndHoldersAgreeWithStruct) {
  const int64_t rowids[] = {1, 255, 256, 0x7FFFFFFF, int64_t{1} << 31, 0x123456789ALL,
                            INT64_MAX};
  const int32_t trids[] = {1, 2, 0x12345, 0x7FFFFFFF};
  std::ostringstream in, want;
  std::vector<std::string> got;
  for (int64_t r : rowids) {
    uint8_t out[9];
    const int size = cxRowidPut(out, r);
    got.push_back(hexOf(out, size + 1));
    EXPECT_EQ(cxRowidGet(out, size, out[size]), r);
    EXPECT_FALSE(cxIsHolder(out, size)) << r;
    in << "r " << r << "\n";
  }
  for (int32_t t : trids) {
    for (int size : {CX_ROWID3, CX_ROWID8}) {
      uint8_t out[9];
      cxHolderPut(out, size, t);
      got.push_back(hexOf(out, size + 1));
      EXPECT_TRUE(cxIsHolder(out, size));
      EXPECT_EQ(cxHolderTrid(out, size, out[size]), t);
      // The last three rowid-part bytes are the same in both forms.
      in << "h" << size << " " << t << "\n";
    }
  }
  const std::string py =
      "import sys,struct\n"
      "for line in sys.stdin:\n"
      "  k,v=line.split(); v=int(v)\n"
      "  if k=='r':\n"
      "    b=struct.pack('>I',v) if v<2**31 else b'\\x80'+struct.pack('>Q',v)\n"
      "  elif k=='h3': b=struct.pack('>i',-v)\n"
      "  else: b=b'\\x80'+struct.pack('>q',-v)\n"
      "  print(b.hex())\n";
  std::istringstream lines(daktest::python(py, in.str()));
  std::string line;
  size_t i = 0;
  while (std::getline(lines, line)) {
    ASSERT_LT(i, got.size());
    EXPECT_EQ(got[i], line) << i;
    ++i;
  }
  EXPECT_EQ(i, got.size());
}

}  // namespace
}  // namespace dak
