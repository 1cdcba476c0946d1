// Integer and byte binary searches: equal records and insertion points,
// checked against std::equal_range over random sorted arrays (duplicates,
// empty and one-element arrays, keys below, between and above the values,
// records wider than their key), plus the fixed examples and the visiting
// order among equal keys.
#include "runtime/binsearch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace {

// Sorted random keys of type T; `spread` small forces duplicates.
template <typename T>
std::vector<T> sortedKeys(std::mt19937_64& rng, size_t n, int64_t lo, int64_t hi) {
  std::uniform_int_distribution<int64_t> pick(lo, hi);
  std::vector<T> v(n);
  for (T& x : v) x = static_cast<T>(pick(rng));
  std::sort(v.begin(), v.end());
  return v;
}

// Every key worth asking about: each value, its neighbours, and the type's
// extremes (below and above every value).
template <typename T>
std::vector<T> probes(const std::vector<T>& v) {
  std::vector<T> out = {std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), T{0}};
  for (T x : v) {
    out.push_back(x);
    if (x > std::numeric_limits<T>::min()) out.push_back(static_cast<T>(x - 1));
    if (x < std::numeric_limits<T>::max()) out.push_back(static_cast<T>(x + 1));
  }
  return out;
}

// The answer must be an equal record when one exists, else the insertion
// point; `found` (when given) must say which.
template <typename T>
void expectAnswer(const std::vector<T>& v, T key, int got, int found) {
  const auto [first, last] = std::equal_range(v.begin(), v.end(), key);
  const int lo = static_cast<int>(first - v.begin());
  const int hi = static_cast<int>(last - v.begin());
  if (std::binary_search(v.begin(), v.end(), key)) {
    ASSERT_GE(got, lo) << "key " << +key << " n " << v.size();
    ASSERT_LT(got, hi) << "key " << +key << " n " << v.size();
    ASSERT_EQ(v[static_cast<size_t>(got)], key);
    ASSERT_NE(found, 0);
  } else {
    ASSERT_EQ(got, lo) << "key " << +key << " n " << v.size();
    ASSERT_EQ(found == -1 ? 0 : found, 0);
  }
}

const size_t kSizes[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 16, 31, 64, 100, 257, 1000};

// Records of 2^shift words with the key first and noise after it, so a
// search that reads the wrong word goes wrong.
template <typename T>
std::vector<T> records(const std::vector<T>& keys, int shift, std::mt19937_64& rng) {
  const size_t stride = size_t{1} << shift;
  std::vector<T> rec(std::max<size_t>(keys.size() * stride, 1));
  std::uniform_int_distribution<int64_t> noise(std::numeric_limits<T>::min(),
                                               std::numeric_limits<T>::max());
  for (size_t i = 0; i < rec.size(); ++i) rec[i] = static_cast<T>(noise(rng));
  for (size_t i = 0; i < keys.size(); ++i) rec[i * stride] = keys[i];
  return rec;
}

TEST(Utbinsch, AgreesWithEqualRangeOverRandomRecords) {
  std::mt19937_64 rng(1120);
  for (int shift : {0, 1, 2, 3}) {
    for (size_t n : kSizes) {
      // Narrow ranges give runs of duplicates; wide ones reach the extremes.
      for (auto [lo, hi] : {std::pair<int64_t, int64_t>{-3, 3},
                            {-50, 50},
                            {INT32_MIN, INT32_MAX}}) {
        const auto keys = sortedKeys<int32_t>(rng, n, lo, hi);
        const auto rec = records(keys, shift, rng);
        for (int32_t key : probes(keys)) {
          const int n32 = static_cast<int>(n);
          expectAnswer(keys, key, dak::utbinsch(key, rec.data(), shift, n32), -1);
          if (shift == 0) {
            ASSERT_EQ(dak::utbinsch_sz(key, rec.data(), 9999, n32),
                      dak::utbinsch(key, rec.data(), 0, n32));
          }
        }
      }
    }
  }
}

TEST(Utint64sch, AgreesWithEqualRangeAndSetsFound) {
  std::mt19937_64 rng(64);
  for (int shift : {0, 1, 2}) {
    for (size_t n : kSizes) {
      for (auto [lo, hi] : {std::pair<int64_t, int64_t>{-2, 2},
                            {-1000, 1000},
                            {INT64_MIN, INT64_MAX}}) {
        const auto keys = sortedKeys<int64_t>(rng, n, lo, hi);
        const auto rec = records(keys, shift, rng);
        for (int64_t key : probes(keys)) {
          int found = 7;  // must be overwritten with 0 or 1
          const int got = dak::utint64sch(key, rec.data(), shift, static_cast<int>(n), &found);
          ASSERT_TRUE(found == 0 || found == 1);
          expectAnswer(keys, key, got, found);
          ASSERT_EQ(dak::utint64sch(key, rec.data(), shift, static_cast<int>(n), nullptr), got);
        }
      }
    }
  }
}

TEST(Utchrsch, AgreesWithEqualRangeInUnsignedOrder) {
  std::mt19937_64 rng(8);
  for (size_t n : kSizes) {
    for (auto [lo, hi] : {std::pair<int64_t, int64_t>{0x7E, 0x81}, {0, 255}}) {
      const auto keys = sortedKeys<uint8_t>(rng, n, lo, hi);
      for (uint8_t key : probes(keys)) {
        expectAnswer(keys, key, dak::utchrsch(key, keys.data(), static_cast<int>(n)), -1);
      }
    }
  }
}

TEST(Binsearch, FixedExamplesAndVisitingOrder) {
  const int32_t odd[] = {1, 3, 5};
  struct Case {
    int32_t key;
    int want;
  } oddCases[] = {{4, 2}, {3, 1}, {9, 3}, {0, 0}, {1, 0}, {5, 2}, {2, 1}};
  for (const Case& c : oddCases) EXPECT_EQ(dak::utbinsch(c.key, odd, 0, 3), c.want) << c.key;
  EXPECT_EQ(dak::utbinsch(4, odd, 0, 0), 0);
  EXPECT_EQ(dak::utbinsch(4, nullptr, 0, 0), 0);  // nothing is read
  EXPECT_EQ(dak::utbinsch(4, odd, 0, -3), 0);      // a negative count acts as 0
  EXPECT_EQ(dak::utbinsch(5, odd, 0, 2), 2);       // only count records count

  int found = 1;
  EXPECT_EQ(dak::utint64sch(4, nullptr, 0, 0, &found), 0);
  EXPECT_EQ(found, 0);

  // Signed order: a negative key is not a huge unsigned one.
  const int32_t mixed[] = {INT32_MIN, -5, -1, 0, 7, INT32_MAX};
  EXPECT_EQ(dak::utbinsch(-3, mixed, 0, 6), 2);
  EXPECT_EQ(dak::utbinsch(INT32_MAX, mixed, 0, 6), 5);
  const int64_t mixed64[] = {INT64_MIN, -1, 1, INT64_MAX};
  EXPECT_EQ(dak::utint64sch(0, mixed64, 0, 4, &found), 2);
  EXPECT_EQ(found, 0);
  EXPECT_EQ(dak::utint64sch(INT64_MIN, mixed64, 0, 4, &found), 0);
  EXPECT_EQ(found, 1);
  // Unsigned order for bytes: 0x90 sorts after 0x7F.
  const uint8_t bytes[] = {0x01, 0x7F, 0x80, 0xFF};
  EXPECT_EQ(dak::utchrsch(0x90, bytes, 4), 3);
  EXPECT_EQ(dak::utchrsch(0x80, bytes, 4), 2);

  // Among equal keys, the first one the halving meets.
  const int32_t runs[] = {2, 2, 2, 2};
  EXPECT_EQ(dak::utbinsch(2, runs, 0, 4), 2);
  const int32_t run7[] = {1, 2, 2, 2, 2, 2, 9};
  EXPECT_EQ(dak::utbinsch(2, run7, 0, 7), 3);
  const int64_t pairs[] = {5, 100, 5, 200, 5, 300, 8, 400};  // shift 1
  EXPECT_EQ(dak::utint64sch(5, pairs, 1, 4, &found), 2);
  EXPECT_EQ(found, 1);
}

}  // namespace
