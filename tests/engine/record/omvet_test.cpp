// Damaged `_StorageObject` rows on a database as `mkdb` makes it: a row its
// index entry leads to for another object, or whose object block or root
// lies outside its area, is never handed out as an object's descriptor,
// neither by a lookup nor by the broker's preload of the cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "engine/api/dsmtrans.h"
#include "engine/env/usrctl.h"
#include "engine/record/om.h"
#include "engine/record/rec.h"
#include "engine/record/recfield.h"
#include "engine/record/rm.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkchain.h"
#include "omfixture.h"
#include "support/testdb.h"

namespace dak {
namespace {

constexpr uint32_t kLogged = DBOPEN_FILES | DBOPEN_FULL;
constexpr int32_t kArea = 8;  // Type II, 6 record bits
constexpr uint32_t kNumberField = 4;

bool said(const daktest::TestDbConnection& c, int number) {
  return std::count(c.messages().begin(), c.messages().end(), number) > 0;
}

// Rewrites field 4 (`_Object-number`) of the `_StorageObject` row at
// `rowid`, leaving its index 1026 key as it was.
int renumberRow(dsmContext* ctx, int64_t rowid, int32_t number) {
  omdesc table{};
  omFetchDummy(ctx, OM_TABLE, -70, 6, &table);
  uint8_t row[512];
  const int32_t n = rmRecordFetch(ctx, table, rowid, row, 256, 0);
  if (n <= 0) return -1;
  uint32_t len = uint32_t(n);
  if (recPutLONG(row, sizeof row, &len, kNumberField, 0, number, REC_VALUE) != REC_OK) return -1;
  return rmRecordUpdateIt(ctx, table, rowid, row, int32_t(len), 0);
}

// The keys both parts of the cache hold live.
std::set<omtest::Key> cachedKeys(dsmContext* ctx) {
  std::set<omtest::Key> live;
  for (int part : {OM_PRELOAD, OM_LRU}) {
    omCache* p = omPart(ctx, part);
    if (p) {
      EXPECT_EQ(omtest::checkPart(ctx, p, &live), "");
    }
  }
  return live;
}

// Table 12's row is given the number 13 under its own key. The preload
// enters neither table (nor table 13 with table 12's blocks), says so, and
// still enters the sound rows after it; a lookup of either answers -1215.
TEST(ObjectRowDamage, APreloadPassesOverARowThatIsNotItsKeysObject) {
  daktest::ScratchDir dir;
  const std::string base = dir / "db";
  ASSERT_EQ(daktest::makeObjectDb(base, 8192, daktest::typeTwoAreas(), 11), 0);
  daktest::TestDbConnection c(base, kLogged);
  ASSERT_EQ(c.status(), 0);
  dsmContext* ctx = c.ctx();
  ASSERT_EQ(dsmTransaction(ctx, nullptr, DSMTXN_START, nullptr, nullptr), 0);
  omdesc made12{}, made14{};
  ASSERT_EQ(daktest::makeTestTable(ctx, 12, kArea), 0);
  ASSERT_EQ(omFetch(ctx, OM_TABLE, 12, &made12), 0);
  ASSERT_EQ(daktest::makeTestTable(ctx, 14, kArea), 0);
  ASSERT_EQ(omFetch(ctx, OM_TABLE, 14, &made14), 0);
  int64_t rowid = 0;
  ASSERT_EQ(daktest::addObjectRow(ctx, OM_TABLE, 12, made12, &rowid), 0);
  ASSERT_EQ(daktest::addObjectRow(ctx, OM_TABLE, 14, made14), 0);
  ASSERT_EQ(renumberRow(ctx, rowid, 13), 0);
  ASSERT_EQ(dsmTransaction(ctx, nullptr, DSMTXN_COMMIT, nullptr, nullptr), 0);
  for (int16_t t = 12; t <= 14; ++t) omDelete(ctx, OM_TABLE, t);
  ASSERT_EQ(cachedKeys(ctx).count({OM_TABLE, 12}), 0u);

  ctx->pusrctl->uc_usertype |= 0x01;  // the broker preloads
  EXPECT_EQ(omCachePreload(ctx), 0);
  const std::set<omtest::Key> live = cachedKeys(ctx);
  EXPECT_EQ(live.count({OM_TABLE, 12}), 0u);
  EXPECT_EQ(live.count({OM_TABLE, 13}), 0u);
  EXPECT_EQ(live.count({OM_TABLE, 14}), 1u);
  EXPECT_EQ(live.count({OM_TABLE, -70}), 1u);
  EXPECT_TRUE(said(c, 17939)) << ::testing::PrintToString(c.messages());
  omdesc d{};
  EXPECT_EQ(omFetch(ctx, OM_TABLE, 12, &d), OM_NOT_FOUND);
  EXPECT_EQ(d.area, 0);
  EXPECT_EQ(omFetch(ctx, OM_TABLE, 13, &d), OM_NOT_FOUND);
  EXPECT_EQ(omFetch(ctx, OM_TABLE, 14, &d), 0);
  EXPECT_EQ(d.objectBlock, made14.objectBlock);
}

// A row whose object block (or an index's root) is no block of its area:
// the lookup refuses it (-1, area 0, 17938) and caches nothing, where the
// first row call on such a descriptor ended the process.
TEST(ObjectRowDamage, ARowWhoseBlocksLieOutsideItsAreaIsRefused) {
  daktest::ScratchDir dir;
  const std::string base = dir / "db";
  ASSERT_EQ(daktest::makeObjectDb(base, 8192, daktest::typeTwoAreas(), 11), 0);
  daktest::TestDbConnection c(base, kLogged);
  ASSERT_EQ(c.status(), 0);
  dsmContext* ctx = c.ctx();
  const bkAreaDesc* a = bkAreaDescOf(ctx, kArea);
  ASSERT_NE(a, nullptr);
  const int64_t block = int64_t{BK_AREA_OBJBLOCK} << a->recbits;
  const int64_t end = a->endDbkey;
  struct Case {
    const char* what;
    uint32_t type;
    int32_t area;
    int64_t objectBlock, root;
    bool sound;
  } cases[] = {
      {"a sound table", OM_TABLE, kArea, block, 0, true},
      {"object block 0: block 2 of the area", OM_TABLE, kArea, 0, 0, true},
      {"a sound index", OM_INDEX, kArea, block, block + (int64_t{1} << a->recbits), true},
      {"past the area's end", OM_TABLE, kArea, end, 0, false},
      {"far past it", OM_TABLE, kArea, int64_t{1} << 40, 0, false},
      {"negative", OM_TABLE, kArea, -(int64_t{2} << a->recbits), 0, false},
      {"a row slot, not a block", OM_TABLE, kArea, block + 3, 0, false},
      {"an index root past the end", OM_INDEX, kArea, block, end + 64, false},
      {"an index root negative", OM_INDEX, kArea, block, -64, false},
      {"area 0", OM_TABLE, 0, block, 0, false},
      {"a negative area", OM_TABLE, -3, block, 0, false},
  };
  int16_t number = 20;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ++number;
    ASSERT_EQ(dsmTransaction(ctx, nullptr, DSMTXN_START, nullptr, nullptr), 0);
    omdesc row{};
    row.area = k.area;
    row.objectBlock = k.objectBlock;
    row.objectRoot = k.root;
    row.objectAttributes = OM_ATTR_TYPE2;
    ASSERT_EQ(daktest::addObjectRow(ctx, k.type, number, row), 0);
    ASSERT_EQ(dsmTransaction(ctx, nullptr, DSMTXN_COMMIT, nullptr, nullptr), 0);
    const size_t before = c.messages().size();
    omdesc d{};
    const int rc = omFetch(ctx, k.type, number, &d);
    const bool warned = std::count(c.messages().begin() + long(before), c.messages().end(), 17938);
    if (k.sound) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(d.area, kArea);
      EXPECT_FALSE(warned);
      EXPECT_EQ(cachedKeys(ctx).count({k.type, number}), 1u);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(d.area, 0);
      EXPECT_TRUE(warned);
      EXPECT_EQ(cachedKeys(ctx).count({k.type, number}), 0u);
    }
  }
}

// In a Type II area a row whose object block lies inside the area but is
// not the object's own (another table's object block, a row block, an
// object block of another type) is refused with 17945: its chains would
// be the other object's.
TEST(ObjectRowDamage, ARowNamingAnotherObjectsBlockIsRefused) {
  daktest::ScratchDir dir;
  const std::string base = dir / "db";
  ASSERT_EQ(daktest::makeObjectDb(base, 8192, daktest::typeTwoAreas(), 11), 0);
  daktest::TestDbConnection c(base, kLogged);
  ASSERT_EQ(c.status(), 0);
  dsmContext* ctx = c.ctx();
  const bkAreaDesc* a = bkAreaDescOf(ctx, kArea);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(dsmTransaction(ctx, nullptr, DSMTXN_START, nullptr, nullptr), 0);
  omdesc t12{}, t14{};
  ASSERT_EQ(daktest::makeTestTable(ctx, 12, kArea), 0);
  ASSERT_EQ(omFetch(ctx, OM_TABLE, 12, &t12), 0);
  ASSERT_EQ(daktest::makeTestTable(ctx, 14, kArea), 0);
  ASSERT_EQ(omFetch(ctx, OM_TABLE, 14, &t14), 0);
  ASSERT_NE(t12.objectBlock, t14.objectBlock);
  const int64_t rowBlock = t12.objectBlock + (int64_t{1} << a->recbits);  // its cluster's next
  struct Case {
    const char* what;
    uint32_t type;
    int16_t number;
    int64_t objectBlock;
    bool sound;
  } cases[] = {
      {"its own object block", OM_TABLE, 14, t14.objectBlock, true},
      {"another table's object block", OM_TABLE, 15, t12.objectBlock, false},
      {"a row block of another table", OM_TABLE, 16, rowBlock, false},
      {"a table's object block for an index of its number", OM_INDEX, 12, t12.objectBlock, false},
      {"the area's last block, never formatted", OM_TABLE, 17, a->endDbkey - (int64_t{1} << a->recbits),
       false},
  };
  for (const Case& k : cases) {
    omdesc row = t12;
    row.objectBlock = k.objectBlock;
    row.objectRoot = k.type == OM_INDEX ? t12.objectBlock : 0;
    ASSERT_EQ(daktest::addObjectRow(ctx, k.type, k.number, row), 0);
  }
  ASSERT_EQ(dsmTransaction(ctx, nullptr, DSMTXN_COMMIT, nullptr, nullptr), 0);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    omDelete(ctx, k.type, k.number);
    const size_t before = c.messages().size();
    omdesc d{};
    const int rc = omFetch(ctx, k.type, k.number, &d);
    const bool warned = std::count(c.messages().begin() + long(before), c.messages().end(), 17945);
    EXPECT_EQ(rc, k.sound ? 0 : -1);
    EXPECT_EQ(d.area, k.sound ? kArea : 0);
    EXPECT_EQ(warned, !k.sound);
    EXPECT_EQ(cachedKeys(ctx).count({k.type, k.number}), k.sound ? 1u : 0u);
  }
}

// A row naming an area that is not open: its blocks cannot be checked. The
// lookup answers it as the row gives it but keeps nothing, neither does the
// preload, so that no later lookup (once such an area is there, its end
// known) answers the unchecked blocks from the cache; the next lookup reads
// and checks the row again.
TEST(ObjectRowDamage, ARowOfAnAreaNotOpenIsAnsweredButNotCached) {
  daktest::ScratchDir dir;
  const std::string base = dir / "db";
  ASSERT_EQ(daktest::makeObjectDb(base, 8192, daktest::typeTwoAreas(), 11), 0);
  daktest::TestDbConnection c(base, kLogged);
  ASSERT_EQ(c.status(), 0);
  dsmContext* ctx = c.ctx();
  constexpr int32_t kClosed = 30;
  bkAreaDesc* none = nullptr;
  bkAreaFtblGet(ctx, kClosed, nullptr, &none);
  ASSERT_EQ(none, nullptr);
  ASSERT_EQ(dsmTransaction(ctx, nullptr, DSMTXN_START, nullptr, nullptr), 0);
  omdesc row{};
  row.area = kClosed;
  row.objectBlock = int64_t{1} << 40;  // no block of any area this database has
  row.objectAttributes = OM_ATTR_TYPE2;
  ASSERT_EQ(daktest::addObjectRow(ctx, OM_TABLE, 21, row), 0);
  ASSERT_EQ(daktest::addObjectRow(ctx, OM_INDEX, 22, row), 0);
  ASSERT_EQ(dsmTransaction(ctx, nullptr, DSMTXN_COMMIT, nullptr, nullptr), 0);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    omdesc d{};
    EXPECT_EQ(omFetch(ctx, OM_TABLE, 21, &d), 0);
    EXPECT_EQ(d.area, kClosed);
    EXPECT_EQ(d.objectBlock, row.objectBlock);
    uint32_t attributes = 0;
    EXPECT_EQ(omGetObjectAttributes(ctx, 22, OM_INDEX, &attributes, 1), 0);
    EXPECT_EQ(attributes, OM_ATTR_TYPE2);
    const std::set<omtest::Key> live = cachedKeys(ctx);
    EXPECT_EQ(live.count({OM_TABLE, 21}), 0u);
    EXPECT_EQ(live.count({OM_INDEX, 22}), 0u);
  }
  // Index activation holds its mode in an entry: one it cannot check is
  // not made for it either, the activation refused with nothing kept.
  for (int fixed : {1, 0}) {
    EXPECT_EQ(omModeUpdate(ctx, OM_INDEX, 22, uint16_t(fixed), fixed, nullptr), -1);
    EXPECT_EQ(cachedKeys(ctx).count({OM_INDEX, 22}), 0u);
    EXPECT_EQ(omPart(ctx, OM_LRU)->fixedCount, 0u);
  }
  ctx->pusrctl->uc_usertype |= 0x01;  // the broker preloads
  EXPECT_EQ(omCachePreload(ctx), 0);
  const std::set<omtest::Key> live = cachedKeys(ctx);
  EXPECT_EQ(live.count({OM_TABLE, 21}), 0u);
  EXPECT_EQ(live.count({OM_INDEX, 22}), 0u);
  EXPECT_EQ(live.count({OM_TABLE, -70}), 1u);
}

}  // namespace
}  // namespace dak
