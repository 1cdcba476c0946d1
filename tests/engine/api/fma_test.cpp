// The feature table and the default feature bitmaps: every row against the
// table of features as published (name, class, rules), the lookups by id
// and by name, and the bitmaps of new and temporary databases checked
// against the feature lists those databases are said to start with.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "engine/api/fma.h"
#include "support/oracle.h"

namespace dak {
// Its own namespace: the folder's test files are compiled as one unit.
namespace fma_test {
namespace {

uint64_t bits(std::initializer_list<int> ids) {
  uint64_t m = FMA_INITIALISED;
  for (int id : ids) m |= uint64_t{1} << id;
  return m;
}

struct Row {
  const char* name;
  int16_t featureClass;
  bool activatable;
  bool cantDisable, internal, disableConfirm, implicitAct, notInTemp;
  uint64_t conflicts;
};

// The published table, row n for feature n.
const Row kRows[] = {
    {"V100A_STORAGE", 3, true, true, true, false, true, false, 0},
    {"Vellamar Replication", 2, true, false, false, false, true, true, uint64_t{1} << 7},
    {"Failover Clusters", 2, false, false, false, false, false, true, 0},
    {"Fluxentar Remote Edition", 2, false, false, false, false, true, false, 0},
    {"Reserved", 2, true, false, false, true, true, true, uint64_t{1} << 1},
    {"Large Files", 2, true, false, false, true, true, true, 0},
    {"Database Auditing", 2, true, false, false, true, true, true, 0},
    {"JTA", 2, true, false, false, true, true, true, (uint64_t{1} << 1) | (uint64_t{1} << 12)},
    {"After Image Mangement/Archiver", 2, true, false, false, true, true, true, 0},
    {"64 Bit DBKEYS", 3, true, false, false, true, true, true, 0},
    {"Large Keys", 3, true, false, false, true, true, false, 0},
    {"64 Bit Sequences", 3, true, true, false, false, true, false, 0},
    {"Fluxentar Integration Edition", 2, false, false, false, false, true, false, uint64_t{1} << 7},
    {"Encryption", 2, true, false, false, true, true, true, 0},
};

TEST(FeatureTable, EveryRowAsPublished) {
  ASSERT_EQ(fmaFeatureGetCount(), int(std::size(kRows)));
  for (int id = 0; id < fmaFeatureGetCount(); ++id) {
    SCOPED_TRACE(id);
    const Row& want = kRows[id];
    fmaFeature f{};
    ASSERT_EQ(fmaFeatureGet(&f, id), 0);
    EXPECT_EQ(f.id, id);
    EXPECT_STREQ(f.name, want.name);
    EXPECT_EQ(f.featureClass, want.featureClass);
    EXPECT_EQ(f.activatable != 0, want.activatable);
    EXPECT_EQ((f.edRules & FMA_CANT_DISABLE) != 0, want.cantDisable);
    EXPECT_EQ((f.edRules & FMA_INT_FEATURE) != 0, want.internal);
    EXPECT_EQ((f.edRules & FMA_DISABLE_CONFIRM) != 0, want.disableConfirm);
    EXPECT_EQ(f.edRules & FMA_ENABLE_CONFIRM, 0u);
    EXPECT_NE(f.edRules & FMA_DISABLE_DEACTIVATES, 0u);  // every row
    EXPECT_EQ((f.actRules & FMA_IMPLICIT_ACT) != 0, want.implicitAct);
    EXPECT_EQ((f.defaults & FMA_NOT_IN_TEMP_DB) != 0, want.notInTemp);
    EXPECT_EQ(f.conflicts, want.conflicts);
    EXPECT_EQ(f.prerequisites, 0u);
    EXPECT_EQ(f.containers, 0u);
    // The name finds the row in any case.
    std::string lower = want.name;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    fmaFeature byName{};
    ASSERT_EQ(fmaFeatureGetByName(&byName, lower.c_str()), 0);
    EXPECT_EQ(byName.id, id);
    EXPECT_EQ(fmaDoesCodeSupport(nullptr, id), id == FMA_RESERVED ? 0 : 1);
    EXPECT_EQ(fmaDoesCodeRequire(nullptr, id), id == FMA_STORAGE ? 1 : 0);
  }
}

TEST(FeatureTable, LookupRefusals) {
  fmaFeature f{};
  f.id = 77;
  EXPECT_EQ(fmaFeatureGet(&f, 14), FMA_NO_ID);
  EXPECT_EQ(fmaFeatureGet(&f, -1), FMA_NO_ID);
  EXPECT_EQ(f.id, 77);  // untouched on a refusal
  EXPECT_EQ(fmaFeatureGetByName(&f, "Large File"), FMA_NO_NAME);
  EXPECT_EQ(fmaFeatureGetByName(&f, ""), FMA_NO_NAME);
  EXPECT_EQ(fmaFeatureGetByName(&f, nullptr), FMA_NO_NAME);
  EXPECT_EQ(fmaFeatureGetByName(&f, std::string(32, 'x').c_str()), FMA_NO_NAME);
  EXPECT_EQ(fmaFeatureGetByName(&f, std::string(33, 'x').c_str()), FMA_NAME_TOO_LONG);
  EXPECT_EQ(fmaDoesCodeSupport(nullptr, 63), 1);
  EXPECT_EQ(fmaDoesCodeSupport(nullptr, 64), 0);
  EXPECT_EQ(fmaDoesCodeSupport(nullptr, -1), 0);
}

TEST(FeatureBitmaps, DefaultsOfNewAndTemporaryDatabases) {
  struct Case {
    int kind;
    uint64_t want;
  };
  // New databases: 0, 9, 10 and 11 enabled and active; temporary ones 0, 3,
  // 10, 11 and 12 enabled with 0 active; the code supports every feature
  // but 4 and needs 0.
  const Case cases[] = {
      {FMA_FBM_NEW_ENABLED, bits({0, 9, 10, 11})},
      {FMA_FBM_NEW_ACTIVE, bits({0, 9, 10, 11})},
      {FMA_FBM_TEMP_ENABLED, bits({0, 3, 10, 11, 12})},
      {FMA_FBM_TEMP_ACTIVE, bits({0})},
      {FMA_FBM_CODE_SUPPORTS, bits({0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13})},
      {FMA_FBM_CODE_REQUIRES, bits({0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    uint64_t got = 1;
    EXPECT_EQ(fmaFeatureGetFBM(nullptr, c.kind, 8, &got, 0), 0);
    EXPECT_EQ(got, c.want);
  }
  EXPECT_EQ(bits({0, 9, 10, 11}), 0x8000000000000E01ull);
  EXPECT_EQ(bits({0, 3, 10, 11, 12}), 0x8000000000001C09ull);
  // Several triples at once; a size of 0 or a null output ends the list.
  uint64_t a = 0, b = 0, untouched = 5;
  EXPECT_EQ(fmaFeatureGetFBM(nullptr, FMA_FBM_NEW_ENABLED, 8, &a, FMA_FBM_TEMP_ACTIVE, 8, &b,
                             FMA_FBM_CODE_SUPPORTS, 0, &untouched, 0),
            0);
  EXPECT_EQ(a, bits({0, 9, 10, 11}));
  EXPECT_EQ(b, bits({0}));
  EXPECT_EQ(untouched, 5u);
  EXPECT_EQ(fmaFeatureGetFBM(nullptr, FMA_FBM_CODE_SUPPORTS, 8, nullptr, FMA_FBM_NEW_ACTIVE, 8,
                             &untouched, 0),
            0);
  EXPECT_EQ(untouched, 5u);
  EXPECT_EQ(fmaFeatureGetFBM(nullptr, FMA_FBM_NEW_ENABLED, 7, &untouched, 0), FMA_SHORT_OUTPUT);
  EXPECT_EQ(fmaFeatureGetFBM(nullptr, 999, 8, &untouched, 0), FMA_BAD_KIND);
  EXPECT_EQ(untouched, 5u);
}

TEST(FeatureBitmaps, CheckValueCountsTheSetBits) {
  const uint64_t values[] = {0, 1, 0x8000000000000E01ull, 0x8000000000001C09ull, ~uint64_t{0},
                             0x5555555555555555ull, 0x8000000000000000ull};
  std::string list, want;
  for (uint64_t v : values) {
    list += std::to_string(v) + " ";
    want += std::to_string(fmaGetFeatureBitMapCRC(nullptr, v)) + " ";
  }
  EXPECT_EQ(daktest::python("import sys\nprint(' '.join(str(bin(int(x)).count('1')) for x in "
                            "sys.stdin.read().split()) + ' ', end='')",
                            list),
            want);
}

// The list goes only into a buffer with room for each name plus 2 (the
// empty list: its text and its end); a smaller one is refused, and nothing
// is written at or past the size given.
TEST(FeatureString, EachNameNeedsTwoBytesToSpare) {
  struct Case {
    uint64_t bitmap;
    const char* text;
    int spare;  // room beyond the text's length that makes it fit
  } cases[] = {
      {bits({5}), "Large Files", 2},
      {bits({1, 5}), "Vellamar Replication, Large Files", 2},
      {bits({}), "** None **", 1},
  };
  for (const Case& c : cases) {
    const int fits = int(std::strlen(c.text)) + c.spare;
    for (int size : {fits, fits - 1, fits - 2}) {
      SCOPED_TRACE(std::string(c.text) + " in " + std::to_string(size));
      char buffer[64];
      std::memset(buffer, 'Z', sizeof buffer);
      const int rc = fmaBuildFeatureString(nullptr, c.bitmap, buffer, size);
      if (size == fits) {
        EXPECT_EQ(rc, 0);
        EXPECT_STREQ(buffer, c.text);
      } else {
        EXPECT_EQ(rc, FMA_LIST_OVERFLOW);
      }
      for (size_t i = size_t(size); i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], 'Z') << i;
    }
  }
}

}  // namespace
}  // namespace fma_test
}  // namespace dak
