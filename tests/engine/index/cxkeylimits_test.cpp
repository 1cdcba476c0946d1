// The longest keys an index takes, in every block size with the key limit
// the database gives it: a tree of keys of the greatest length, some
// sharing all but their last bytes, others differing at once, put in a
// random order, partly removed, and rolled back. The leaves walked from
// the root and the cursor's steps both ways must give exactly the sorted
// model, every block checked on the way and after every change.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cxtreetest.h"

namespace dak {
namespace {

using cxtreetest::Bytes;
using cxtreetest::leafKey;
using cxtreetest::proper;
using cxtreetest::Tree;
using cxtreetest::walked;

struct KeyLimit {
  uint32_t shift;       // block size 1 << shift
  int16_t maxKeySize;   // as the open sets it for that size
};

TEST(CxKeyLimits, KeysOfTheGreatestLengthInEveryBlockSize) {
  for (const KeyLimit c : {KeyLimit{10, 213}, KeyLimit{11, 213}, KeyLimit{12, 1991}, KeyLimit{13, 1991}}) {
    SCOPED_TRACE(testing::Message() << "block " << (1 << c.shift) << " key limit " << c.maxKeySize);
    spacefixture::Options o = cxtreetest::treeSpace();
    o.shift = c.shift;
    o.blocks = 600;
    Tree t(false, o);
    t.s.env().pub.maxKeySize = c.maxKeySize;
    // Every block a note handler changes is checked as -DbCheck checks it:
    // a key of the greatest length is no damage.
    t.s.env().pub.dbCheck = 1;
    // The key proper (index prefix, text, end byte) at the longest the
    // tree allows: the limit less the room of the rowid part.
    const size_t text = size_t(c.maxKeySize - 8) - 5;
    std::mt19937 rng(c.shift * 7 + uint32_t(c.maxKeySize));
    auto letters = [&](size_t n) {
      std::string s(n, 'a');
      for (char& ch : s) ch = char('a' + rng() % 26);
      return s;
    };
    // Most keys share all but their last three bytes, so that the
    // separators above the leaves are as long as the keys; one in four
    // differs from the first byte. Distinct keys in a random order, as
    // many as a tree of three levels needs (20 past that), at most 20000.
    const std::string shared = letters(text - 3);
    std::set<Bytes> made;
    auto nextKey = [&] {
      for (;;) {
        Bytes prop = proper(rng() % 4 == 0 ? letters(text) : shared + letters(3));
        if (made.insert(prop).second) return prop;
      }
    };
    std::vector<std::pair<Bytes, int64_t>> keys;
    auto expectTree = [&](const std::vector<std::pair<Bytes, int64_t>>& live) {
      std::vector<Bytes> want;
      for (const auto& [prop, rowid] : live) want.push_back(walked(leafKey(prop, rowid)));
      std::sort(want.begin(), want.end());
      std::vector<Bytes> entries;
      t.blocks(&entries);
      EXPECT_TRUE(entries == want) << "the leaves hold " << entries.size() << " entries, " << want.size()
                                   << " expected";
      EXPECT_TRUE(t.walk(true) == want) << "forward steps";
      std::vector<Bytes> back = t.walk(false);
      std::reverse(back.begin(), back.end());
      EXPECT_TRUE(back == want) << "backward steps";
      for (const auto& [prop, rowid] : live) EXPECT_EQ(t.get(prop, rowid), 0) << rowid;
    };

    t.s.begin();
    for (int deep = 0; deep < 20 && keys.size() < 20000;) {
      // One row in five has a rowid of the 64-bit form, whose rowid part
      // takes the 8 bytes kept for it.
      keys.emplace_back(nextKey(), (keys.size() % 5 == 0 ? int64_t{1} << 33 : 0) + 1000 + int64_t(keys.size()));
      ASSERT_EQ(int(keys.back().first.size()), c.maxKeySize - 8);
      ASSERT_EQ(t.put(keys.back().first, keys.back().second), 0) << keys.back().second;
      if (deep > 0 || (keys.size() % 32 == 0 && t.depth() >= 3)) ++deep;
    }
    t.s.commit();
    EXPECT_GE(t.depth(), 3) << "the keys should make a tree of several levels";
    expectTree(keys);
    if (HasFailure()) return;

    // Half removed and the rest added again in one transaction rolled
    // back; then the removal committed.
    const size_t half = keys.size() / 2;
    const std::vector<std::pair<Bytes, int64_t>> kept(keys.begin(), keys.begin() + half);
    t.s.begin();
    for (size_t i = half; i < keys.size(); ++i) ASSERT_EQ(t.remove(keys[i].first, keys[i].second), 0);
    for (size_t i = 0; i < 10; ++i) ASSERT_EQ(t.put(keys[i].first, 90000 + int64_t(i)), 0);
    tmrej(t.ctx(), 0, nullptr);
    t.s.commit();
    expectTree(keys);
    if (HasFailure()) return;
    t.s.begin();
    for (size_t i = half; i < keys.size(); ++i) ASSERT_EQ(t.remove(keys[i].first, keys[i].second), 0);
    t.s.commit();
    expectTree(kept);
  }
}

}  // namespace
}  // namespace dak
