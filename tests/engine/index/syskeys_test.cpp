// System-index keys (sysKeyBuild): components are given as integers, so a
// text component, or values that are not there, are refused rather than
// read as something else.
#include "engine/index/syskeys.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/api/dsmkey.h"
#include "support/testdb.h"

namespace dak {
namespace syskeys_test {
namespace {

TEST(SysKeyBuild, ATextComponentOrMissingValuesAreRefused) {
  daktest::ObjectDbSession db(4096, daktest::typeOneAreas(), 0x3);
  ASSERT_TRUE(db.ok());
  const std::vector<int64_t> values = {7, 12345, 3};
  struct Case {
    int16_t index;
    int count;
    bool withValues;
    int want;
  };
  const Case cases[] = {
      {int16_t(SYSIX_SEQUENCE), 1, true, 0},
      // _Seq-Name is a text: an integer given for it was read as the text's
      // address.
      {int16_t(SYSIX_SEQUENCE), 2, true, -1},
      {int16_t(SYSIX_OBJECT), 3, true, 0},
      {int16_t(SYSIX_OBJECT), 4, true, -1},
      {int16_t(SYSIX_OBJECT), 1, false, -1},
      {int16_t(SYSIX_OBJECT), 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.index << " count " << c.count);
    dsmKey key{};
    EXPECT_EQ(sysKeyBuild(db.ctx(), &key, c.index, SYSIX_OBJECT_AREA, 1,
                          c.withValues ? values.data() : nullptr, c.count, 0),
              c.want);
    if (c.want == 0) {
      EXPECT_EQ(key.count, c.count);
    }
  }
}

}  // namespace
}  // namespace syskeys_test
}  // namespace dak
