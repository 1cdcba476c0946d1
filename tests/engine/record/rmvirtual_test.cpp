// Row operations on virtual system tables: the range of table numbers and
// the table number a row image must carry. Until the virtual tables exist
// every operation refuses; none pretends to have done anything.
#include <gtest/gtest.h>

#include <vector>

#include "engine/record/rec.h"
#include "engine/record/rm.h"

namespace dak {
namespace {

std::vector<uint8_t> imageOf(int32_t table) {
  std::vector<uint8_t> buf(64);
  uint32_t len = 0;
  EXPECT_EQ(recRecordInit(table, buf.data(), uint32_t(buf.size()), &len, 3), 0);
  buf.resize(len);
  return buf;
}

TEST(VirtualTables, TheRangeAndTheImagesTableNumber) {
  struct Case {
    int32_t table;
    bool virt;
  } cases[] = {{-28768, false}, {-28767, true}, {-20000, true}, {-16385, true}, {-16384, false},
               {-5, false},     {0, false},     {301, false},   {-16385 - 65536, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    EXPECT_EQ(rmValidVirtual(c.table), c.virt);
    // Outside the range nothing is routed; inside it the virtual tables
    // are not there yet: -1 either way, never a rowid or a length.
    const std::vector<uint8_t> row = imageOf(int16_t(c.table));
    uint8_t buf[64];
    EXPECT_EQ(rmCreateVirtual(nullptr, c.table, row.data(), int32_t(row.size())), RM_NOROW);
    EXPECT_EQ(rmDeleteVirtual(nullptr, c.table, 65), RM_NOROW);
    EXPECT_EQ(rmFetchVirtual(nullptr, c.table, 1, buf, sizeof buf), RM_NOROW);
    EXPECT_EQ(rmUpdateVirtual(nullptr, c.table, 65, row.data(), int32_t(row.size())), RM_NOROW);
  }
  const std::vector<uint8_t> mine = imageOf(-16385), other = imageOf(-16386);
  EXPECT_TRUE(rmVerifyTableNumber(nullptr, -16385, mine.data(), int32_t(mine.size())));
  EXPECT_FALSE(rmVerifyTableNumber(nullptr, -16385, other.data(), int32_t(other.size())));
  EXPECT_FALSE(rmVerifyTableNumber(nullptr, -16385, mine.data(), 0));
  EXPECT_FALSE(rmVerifyTableNumber(nullptr, -16385, nullptr, 10));
}

}  // namespace
}  // namespace dak
