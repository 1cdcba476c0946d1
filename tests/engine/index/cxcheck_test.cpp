// Tests of the index block checks: a sound leaf and a sound non-leaf pass;
// each rule (the entries' ascending key order among them), on a block
// forged to break it alone, is counted and reported
// with its message (one table); cxBlockValid stops at the first error
// unless told to go on and leaves the duplicate-holder report to
// cxCheckBlock.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "engine/index/cxblock.h"
#include "engine/index/cxblocktest.h"
#include "engine/log/rlnote.h"
#include "engine/storage/storagetest.h"
#include "support/forked.h"

namespace dak {
// Its own namespace: the folder's test files are compiled as one unit.
namespace cxcheck_test {
namespace {

using cxtest::Block;
using cxtest::Bytes;
using cxtest::Entry;

constexpr DBKEY kDbkey = 4096;

std::vector<Entry> soundLeaf() {
  std::vector<Entry> v = {Entry{}};  // the empty first entry
  uint8_t tag = 0;
  bool is64 = false;
  for (int i = 0; i < 4; ++i) {
    Entry e;
    e.key = cxtest::withRowid(cxtest::keyProper({0x41, static_cast<uint8_t>(0x41 + i), 0}), 300 + i,
                              &tag, &is64);
    e.info = {tag, static_cast<uint8_t>(tag + 1)};
    v.push_back(e);
  }
  return v;
}

std::vector<Entry> soundBranch() {
  std::vector<Entry> v = {Entry{{}, {0, 0, 0, 8}, false}};
  for (int i = 0; i < 3; ++i)
    v.push_back(Entry{cxtest::keyProper({0x50, static_cast<uint8_t>(i)}),
                      i == 2 ? Bytes{0, 0, 0, 1, 0, 0, 0, 3} : Bytes{0, 0, 0, 9}, false});
  return v;
}

// A tag map of the tags first, first + 1, ... (n of them, up to 256) with
// its count byte moved by `countOff`: the bitmap laid out by hand, bit
// (tag & 7) of byte 1 + tag / 8, the count 0 for 256.
Bytes tagMap(int first, int n, int countOff = 0) {
  Bytes m(CX_MAP_SIZE, 0);
  for (int t = first; t < first + n; ++t) m[1 + size_t(t) / 8] |= static_cast<uint8_t>(1u << (t % 8));
  m[0] = static_cast<uint8_t>(n + countOff);
  return m;
}

// Entry i's info set to `info` (the 64-bit form's bit kept).
std::function<void(std::vector<Entry>&)> tags(int i, Bytes info) {
  return [=](std::vector<Entry>& v) { v[size_t(i)].info = info; };
}

struct Case {
  const char* name;
  bool leaf;
  std::function<void(std::vector<Entry>&)> entries;  // changes before the build
  std::function<void(Block&)> forge;                 // changes after it
  std::vector<int> messages;                         // numbers, 0 for an inline text
  int errors;
};

TEST(CxCheckBlock, EachRuleReportedWithItsMessage) {
  auto none = [](std::vector<Entry>&) {};
  auto untouched = [](Block&) {};
  uint8_t tag = 0;
  const Bytes proper = cxtest::keyProper({0x41, 0x41, 0});
  // The last leaf entry's key proper at the greatest length an index takes
  // (the key limit, 32 here, less the 8 bytes kept for the rowid part) plus
  // `extra` bytes, then the rowid part of `rowid` in its form.
  auto longestLeaf = [](int extra, int64_t rowid) {
    return [=](std::vector<Entry>& v) {
      uint8_t t = 0;
      bool is64 = false;
      v[4].key = cxtest::withRowid(cxtest::keyProper(Bytes(size_t(32 - 8 - 4 + extra), 0x44)), rowid, &t,
                                   &is64);
      v[4].info = {t};
      v[4].is64 = is64;
    };
  };
  // A separator as long as such a leaf key with a rowid part of 8 bytes.
  auto longestBranch = [](int extra) {
    return [=](std::vector<Entry>& v) { v[3].key = cxtest::keyProper(Bytes(size_t(32 - 4 + extra), 0x52)); };
  };
  const Case cases[] = {
      {"sound leaf", true, none, untouched, {}, 0},
      {"sound non-leaf", false, none, untouched, {}, 0},
      {"root flag on a block that is not the root", true, none,
       [](Block& b) { b.ix()->ih_top = 1; }, {2811}, 1},
      {"entry bytes negative", true, none, [](Block& b) { b.ix()->ih_lnent = -1; }, {2812}, 1},
      {"entry bytes past the data area", true, none,
       [](Block& b) { b.ix()->ih_lnent = static_cast<int16_t>(b.data.size() - 11); }, {2812}, 1},
      {"prefix longer than the previous key", true, none,
       [](Block& b) { b.at(b.offsets[2])[0] = 11; }, {4423, 2816}, 1},
      {"leaf key too long", true,
       [](std::vector<Entry>& v) { v[4].key.insert(v[4].key.end() - 3, 30, 0x42); }, untouched,
       {4429, 2816}, 1},
      {"a leaf key of the greatest length, 3-byte rowid", true, longestLeaf(0, 300), untouched, {}, 0},
      {"a leaf key of the greatest length, 64-bit rowid", true, longestLeaf(0, int64_t{1} << 33), untouched,
       {}, 0},
      {"a leaf key one byte past the greatest, 3-byte rowid", true, longestLeaf(1, 300), untouched,
       {4429, 2816}, 1},
      {"a leaf key one byte past the greatest, 64-bit rowid", true, longestLeaf(1, int64_t{1} << 33),
       untouched, {4429, 2816}, 1},
      {"a non-leaf key of the greatest length", false, longestBranch(0), untouched, {}, 0},
      {"a non-leaf key one byte past the greatest", false, longestBranch(1), untouched, {4425, 2816}, 1},
      {"leaf info above 33", true, [](std::vector<Entry>& v) { v[1].info.assign(34, 0); },
       untouched, {4430, 2816}, 1},
      // Rowid tags: a list ascends strictly, a map holds 33 or more tags
      // and its count byte says how many.
      {"a list of 32 tags", true, tags(2, [] { Bytes l; for (int t = 0; t < 32; ++t) l.push_back(uint8_t(t * 7)); return l; }()),
       untouched, {}, 0},
      {"a map of 33 tags", true, tags(2, tagMap(10, 33)), untouched, {}, 0},
      {"a map of all 256 tags (count 0)", true, tags(3, tagMap(0, 256)), untouched, {}, 0},
      {"a map of 100 tags, 64-bit rowid", true,
       [&](std::vector<Entry>& v) {
         longestLeaf(0, int64_t{1} << 33)(v);
         v[4].info = tagMap(50, 100);
       },
       untouched, {}, 0},
      {"two tags out of order", true, tags(2, {0x30, 0x2D}), untouched, {17297, 2816}, 1},
      {"a tag twice", true, tags(2, {0x2D, 0x2D}), untouched, {17297, 2816}, 1},
      {"a tag twice among others", true, tags(1, {1, 5, 9, 9, 12}), untouched, {17297, 2816}, 1},
      // 33 ascending list bytes read as a map: count 0 (256) over 32 bits.
      {"a list of 33 tags", true,
       tags(2, [] { Bytes l; for (int t = 0; t < 33; ++t) l.push_back(uint8_t(t)); return l; }()), untouched,
       {17297, 2816}, 1},
      {"a map of 32 tags", true, tags(2, tagMap(0, 32)), untouched, {17297, 2816}, 1},
      {"a map whose count is one above its bits", true, tags(2, tagMap(40, 50, 1)), untouched, {17297, 2816}, 1},
      {"a map whose count is one below its bits", true, tags(2, tagMap(40, 50, -1)), untouched, {17297, 2816}, 1},
      {"a map of 256 bits counting 255", true, tags(2, tagMap(0, 256, -1)), untouched, {17297, 2816}, 1},
      // Standing for no rowid, where the header counts none.
      {"a keyed leaf entry with no tag", true, tags(2, {}), untouched, {17297, 2816, 2814}, 2},
      {"empty key after the first leaf entry", true,
       [](std::vector<Entry>& v) { v.insert(v.begin() + 2, Entry{{}, {}, false}); }, untouched,
       {4428, 2816}, 1},
      {"empty first entry with info", true, [](std::vector<Entry>& v) { v[0].info = {5}; },
       untouched, {4428, 2816}, 1},
      {"empty key after the first non-leaf entry", false,
       [](std::vector<Entry>& v) { v.insert(v.begin() + 1, Entry{{}, {0, 0, 0, 4}, false}); },
       untouched, {4424, 2816}, 1},
      {"non-leaf key too long", false,
       [](std::vector<Entry>& v) { v[3].key.insert(v[3].key.end(), 30, 0x51); }, untouched,
       {4425, 2816}, 1},
      {"non-leaf info of 5 bytes", false, [](std::vector<Entry>& v) { v[1].info.push_back(0); },
       untouched, {4426, 2816}, 1},
      {"non-leaf entry without a child", false, [](std::vector<Entry>& v) { v[2].info.clear(); },
       untouched, {4426, 2816}, 1},
      {"two leaf entries out of order", true, [](std::vector<Entry>& v) { std::swap(v[2], v[3]); },
       untouched, {17296, 2816}, 1},
      // All of it shared, no bytes of its own: the key size rule's.
      {"a leaf key equal to the one before it", true,
       [](std::vector<Entry>& v) { v[3].key = v[2].key; }, untouched, {4429, 2816}, 1},
      {"the last leaf key below the first", true,
       [](std::vector<Entry>& v) { std::rotate(v.begin() + 1, v.end() - 1, v.end()); }, untouched,
       {17296, 2816}, 1},
      // A leaf other than the leftmost begins with a key: its second key
      // is compared with it like every later one.
      {"a leaf that begins with a key", true, [](std::vector<Entry>& v) { v.erase(v.begin()); }, untouched,
       {}, 0},
      {"the first two keys of a leaf that begins with a key out of order", true,
       [](std::vector<Entry>& v) {
         v.erase(v.begin());
         std::swap(v[0], v[1]);
       },
       untouched, {17296, 2816}, 1},
      {"two non-leaf entries out of order", false,
       [](std::vector<Entry>& v) { std::swap(v[1], v[2]); }, untouched, {17296, 2816}, 1},
      {"a suffix byte lowered below the entry before", true, none,
       [](Block& b) {
         // Entry 3 keeps its prefix with entry 2 and differs from it in
         // its first suffix byte, lowered to below entry 2's byte there.
         uint8_t* e = b.at(b.offsets[3]);
         e[CX_SHORT_HS] = 0x40;
       },
       {17296, 2816}, 1},
      {"a leaf key equal to the one before it with a suffix of its own", true, none,
       [](Block& b) {
         // Entry 3 takes entry 2's bytes past its prefix: the same key,
         // though its suffix is not empty.
         const std::vector<Entry> v = soundLeaf();
         uint8_t* e = b.at(b.offsets[3]);
         std::copy(v[2].key.begin() + e[0], v[2].key.end(), e + CX_SHORT_HS);
       },
       {17296, 2816}, 1},
      {"entries end short of their length", true, none,
       [](Block& b) { b.ix()->ih_lnent = static_cast<int16_t>(b.ix()->ih_lnent + 2); }, {2813}, 1},
      {"rowid count off by one", true, none,
       [](Block& b) { b.ix()->ih_nment = static_cast<uint16_t>(b.ix()->ih_nment + 1); }, {2814}, 1},
      {"entry count off by one", false, none,
       [](Block& b) { b.ix()->ih_nment = static_cast<uint16_t>(b.ix()->ih_nment - 1); }, {2814}, 1},
      {"duplicate delete holder, 3-byte form", true,
       [&](std::vector<Entry>& v) {
         Entry h;
         h.key = cxtest::withHolder(proper, CX_ROWID3, 4242, &tag);
         h.info = {tag};
         v.insert(v.begin() + 2, h);
       },
       untouched, {0, 0}, 1},
      {"duplicate delete holder, 64-bit form", true,
       [&](std::vector<Entry>& v) {
         Entry h;
         h.key = cxtest::keyProper({0x41, 0x41, 0});
         uint8_t part[9];
         cxHolderPut(part, CX_ROWID8, 4242);
         h.key.insert(h.key.end(), part, part + 8);
         h.info = {part[8]};
         h.is64 = true;
         v.insert(v.begin() + 2, h);
       },
       untouched, {0, 0}, 1},
  };
  for (const Case& c : cases) {
    sttest::Env env;
    std::vector<Entry> entries = c.leaf ? soundLeaf() : soundBranch();
    c.entries(entries);
    Block b = cxtest::build(entries, c.leaf);
    c.forge(b);
    const cxCheckArgs args{kDbkey, 8192, 32, true};
    const int errors = cxCheckBlock(env.ctx, nullptr, b.ix(), static_cast<int32_t>(b.data.size()), &args);
    EXPECT_EQ(errors, c.errors) << c.name;
    EXPECT_EQ(env.numbers(), c.messages) << c.name;
    if (!c.messages.empty() && c.messages[0] == 0) {
      ASSERT_EQ(env.messages.size(), 2u);
      EXPECT_NE(env.messages[0].format.find("duplicate delete holder"), std::string::npos);
      EXPECT_NE(env.messages[0].format.find(entries[2].is64 ? "(64bit)" : "(32bit)"),
                std::string::npos) << c.name;
      EXPECT_EQ(env.messages[1].args, (std::vector<std::string>{"4242", "21", "4096"})) << c.name;
      // Not a rule of cxBlockValid.
      env.messages.clear();
      EXPECT_EQ(cxBlockValid(env.ctx, b.ix(), static_cast<int32_t>(b.data.size()), &args, 1), 0);
    }
    // A missing 2816 is the numbers' mismatch above: the other rows go on.
    const sttest::Message* m = env.find(2816);
    if (c.messages.size() >= 2 && c.messages[1] == 2816 && m) {
      // The entry's place and header travel with 2816: dbkey, ordinal,
      // offset, cs, ks, info size.
      ASSERT_EQ(m->args.size(), 6u);
      EXPECT_EQ(m->args[0], "4096");
      const int ordinal = std::stoi(m->args[1]);
      ASSERT_LT(ordinal, static_cast<int>(b.offsets.size()));
      EXPECT_EQ(m->args[2], std::to_string(b.offsets[static_cast<size_t>(ordinal)])) << c.name;
      EXPECT_EQ(m->args[3], std::to_string(cxEntryCs(b.at(b.offsets[static_cast<size_t>(ordinal)]))));
    }
  }
}

TEST(CxCheckBlock, ValidStopsAtTheFirstErrorUnlessToldToGoOn) {
  sttest::Env env;
  Block b = cxtest::build(soundLeaf(), true);
  b.ix()->ih_top = 1;                                                  // 2811
  b.ix()->ih_nment = static_cast<uint16_t>(b.ix()->ih_nment + 3);      // 2814
  const cxCheckArgs args{kDbkey, 8192, 32, true};
  const int32_t length = static_cast<int32_t>(b.data.size());
  EXPECT_EQ(cxBlockValid(env.ctx, b.ix(), length, &args, 0), 1);
  EXPECT_EQ(env.numbers(), std::vector<int>({2811}));
  env.messages.clear();
  EXPECT_EQ(cxBlockValid(env.ctx, b.ix(), length, &args, 1), 2);
  EXPECT_EQ(env.numbers(), std::vector<int>({2811, 2814}));
  // The root rule needs the root: unknown (-1), it is skipped.
  env.messages.clear();
  const cxCheckArgs unknownRoot{kDbkey, -1, 32, true};
  EXPECT_EQ(cxBlockValid(env.ctx, b.ix(), length, &unknownRoot, 1), 1);
  EXPECT_EQ(env.numbers(), std::vector<int>({2814}));
}

// After a handler: a sound block passes silently; a damaged one is
// reported (14031), dumped (block, note, data; 14032 only with a saved
// image) and ends the process with 14036, the bytes never changed.
TEST(CxDoValidateBlock, SoundPassesDamagedIsDumpedAndEnds) {
  for (bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged" : "sound");
    const auto end = daktest::forkChild([&] {
      // No saved image: an open by an earlier test of this process leaves
      // the process's buffer, which the dump would show (14032).
      pGBlockBuffer = nullptr;
      pGBlockBufferSize = 0;
      sttest::Env env;
      env.echo = true;
      env.pub.maxKeySize = 1991;
      Block b = cxtest::build(soundLeaf(), true);
      if (damaged) b.ix()->ih_nment = static_cast<uint16_t>(b.ix()->ih_nment + 1);
      const std::vector<uint8_t> before = b.data;
      uint8_t note[64] = {};
      rlInitNote(note, 64, 33, 3, 2);
      note[15] = 0x10;  // dbkey 16 (big-endian header field)
      const uint8_t data[6] = {0, 6, 0, 0, 0, 1};
      const int rc = cxDoValidateBlock(env.ctx, note, b.data.data(), static_cast<int32_t>(b.data.size()),
                                       b.ix(), static_cast<int32_t>(b.data.size()), 6, data);
      std::printf("RETURNED %d %d\n", rc, b.data == before ? 1 : 0);
    });
    if (!damaged) {
      EXPECT_EQ(end.status, 0) << end.out;
      EXPECT_NE(end.out.find("RETURNED 0 1"), std::string::npos) << end.out;
      EXPECT_EQ(end.out.find("MSG"), std::string::npos) << end.out;
      continue;
    }
    EXPECT_EQ(end.status, 2) << end.out;
    EXPECT_EQ(end.out.find("RETURNED"), std::string::npos) << end.out;
    size_t at = 0;
    for (const char* m : {"MSG 2814", "MSG 14031 |16|", "MSG 14033", "MSG 14034 |33|64", "MSG 14035 |6",
                          "MSG 14036 |16"}) {
      const size_t found = end.out.find(m, at);
      EXPECT_NE(found, std::string::npos) << m << " in order in " << end.out;
      if (found != std::string::npos) at = found;
    }
    EXPECT_EQ(end.out.find("MSG 14032"), std::string::npos) << end.out;
  }
}

}  // namespace
}  // namespace cxcheck_test
}  // namespace dak
