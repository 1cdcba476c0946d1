// Area and extent descriptors: the load from extent records, the lookups'
// codes and the area size.
#include <string>

#include "storagetest.h"

using namespace dak;

namespace {

TEST(Areas, LoadLookupAndLength) {
  sttest::Env env;
  bkExtentDesc* first = nullptr;
  // Asked before the table is created: a missing table and, after the creation, a missing area
  // have different codes.
  EXPECT_EQ(bkGetAreaFtbl(env.ctx, 6, &first), BK_NO_AREA_TABLE);
  EXPECT_EQ(bkflen(env.ctx, 6), BK_NO_AREA_TABLE);
  // Size 11 takes area numbers up to 10, which the last put below relies on.
  ASSERT_EQ(bkAreaTableCreate(env.ctx, 11), 0);
  EXPECT_EQ(bkGetAreaFtbl(env.ctx, 6, &first), BK_NO_SUCH_AREA);

  const std::string a = env.path("a.d1"), b = env.path("a.d2");
  const bkExtentRecord recs[] = {sttest::extent(BKETYPE_DATA | BKETYPE_FIXED, 40, a),
                                 sttest::extent(BKETYPE_DATA, 1000, b)};
  bkAreaDesc* area = bkLoadFileTable(env.ctx, 2, recs);
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->numExtents, 2u);
  // The record's size counts kilobytes: 40 becomes 40960 bytes. The variable extent's 1000 stays
  // as given in maxSize.
  EXPECT_EQ(area->extents[0].extlen, 40 * 1024);  // fixed: its size
  EXPECT_EQ(area->extents[0].maxSize, 0);
  EXPECT_EQ(area->extents[1].extlen, 0);          // variable: its limit
  EXPECT_EQ(area->extents[1].maxSize, 1000);
  EXPECT_EQ(area->extents[1].ioSlot, -1);
  EXPECT_STREQ(area->extents[1].qpath, b.c_str());
  EXPECT_NE(area->extents[1].qpath, recs[1].path);  // a copy
  EXPECT_EQ(area->extents[2].extentType, 0);         // the zeroed slot ends the list

  // The load does not know the area's number; it is set before the put, which files the descriptor
  // under it.
  area->areaNumber = 6;
  sttest::sizeExtents(area, 12, {10, 7});
  ASSERT_EQ(bkAreaTablePut(env.ctx, area), 0);
  EXPECT_EQ(bkGetAreaFtbl(env.ctx, 6, &first), 0);
  EXPECT_EQ(first, &area->extents[0]);
  // The sum of both extents' blocks, 10 + 7.
  EXPECT_EQ(bkflen(env.ctx, 6), 17);
  EXPECT_EQ(env.db.pbkAreas->highest, 6);

  // An area without extents can be put in the table, and its lookup still hands out the descriptor
  // beside the code.
  bkAreaDesc* empty = bkLoadFileTable(env.ctx, 0, nullptr);
  empty->areaNumber = 7;
  ASSERT_EQ(bkAreaTablePut(env.ctx, empty), 0);
  EXPECT_EQ(bkGetAreaFtbl(env.ctx, 7, &first), BK_NO_EXTENTS);
  bkAreaDesc* desc = nullptr;
  EXPECT_EQ(bkAreaFtblGet(env.ctx, 32001, &first, &desc), BK_NO_SUCH_AREA);
  EXPECT_EQ(bkAreaFtblGet(env.ctx, 7, &first, &desc), BK_NO_EXTENTS);
  EXPECT_EQ(desc, empty);

  bkAreaDesc* tooHigh = bkLoadFileTable(env.ctx, 0, nullptr);
  tooHigh->areaNumber = 11;
  EXPECT_EQ(bkAreaTablePut(env.ctx, tooHigh), BK_NO_SUCH_AREA);
  // A refused descriptor is not taken by the table, so it is freed here.
  bkFreeFileTable(tooHigh);
}

}  // namespace
