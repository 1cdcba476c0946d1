// Master-block fields set by number: each field lands at its offset on
// disk (read back by Python), and a list naming an unknown field or a
// wrong width changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "engine/api/dsmcontext.h"
#include "engine/api/dssmstr.h"
#include "engine/env/dbcontext.h"
#include "engine/storage/mstrblk_format.h"
#include "support/child.h"
#include "support/oracle.h"
#include "support/testdb.h"

namespace dak {
// Its own namespace: the folder's test files are compiled as one unit.
namespace dssmstr_test {
namespace {

constexpr int32_t kBlock = 4096;

TEST(DssMasterBlock, SetsEachFieldAndFlushesOrRefusesTheWholeList) {
  daktest::ScratchDir dir;
  const std::string base = dir / "mb";
  ASSERT_EQ(daktest::makeObjectDb(base, kBlock, daktest::typeOneAreas()), 0);
  daktest::TestDbConnection c(base, 0x3);
  ASSERT_EQ(c.status(), 0);
  dsmContext* ctx = c.ctx();

  // Field, width, on-disk offset and struct format; the value set is the
  // field number less 3990, so that each field is told apart.
  struct Field {
    int id;
    size_t width;
    int offset;
    const char* format;
  } fields[] = {{DSS_MB_REPL_ENABLED, 1, 202, "B"},  {DSS_MB_REPL_RET, 4, 204, "I"},
                {DSS_MB_DSR_CRAISEQ, 4, 652, "I"},   {DSS_MB_DSR_RCBLOCK, 4, 668, "I"},
                {DSS_MB_AI_GENNBR, 4, 96, "I"},      {DSS_MB_AI_SYNC, 1, 136, "B"},
                {DSS_MB_AI_WRTLOC, 4, 108, "I"},     {DSS_MB_AI_WRTLOC64, 8, 220, "q"},
                {DSS_MB_AI_CTR, 4, 112, "I"},        {DSS_MB_AI_FLGS, 1, 116, "B"},
                {DSS_MB_AI_BUSY_EXTENT, 2, 618, "H"}, {DSS_MB_AI_BEGIN, 4, 88, "I"},
                {DSS_MB_AI_NEW, 4, 92, "I"},         {DSS_MB_AI_OPEN, 4, 100, "I"},
                {DSS_MB_REPLAI_BEGIN, 4, 48, "I"},   {DSS_MB_REPLAI_NEW, 4, 52, "I"},
                {DSS_MB_REPLAI_GENNBR, 4, 56, "I"}};
  std::string script =
      "import struct\n"
      "b=open('" + daktest::extentPath(base, 6, 1) + "','rb').read()[" +
      std::to_string(kBlock) + ":]\n";
  std::string want;
  for (const Field& f : fields) {
    SCOPED_TRACE(f.id);
    uint8_t value[8] = {};
    const uint64_t v = uint64_t(f.id - 3990);
    std::memcpy(value, &v, f.width);  // little-endian machine: the low bytes
    ASSERT_EQ(dssMasterBlockSetFields(ctx, {{f.id, f.width, value}}), 0);
    script += "print(struct.unpack_from('<" + std::string(f.format) + "',b," +
              std::to_string(f.offset) + ")[0])\n";
    want += std::to_string(v) + "\n";
  }
  EXPECT_EQ(daktest::python(script), want);

  // One bad entry anywhere refuses the list before any field is set.
  const MSTRBLK before = *ctx->pdbcontext->pmstrblk;
  const uint32_t one = 1;
  const uint8_t byte = 7;
  EXPECT_EQ(dssMasterBlockSetFields(ctx, {{DSS_MB_REPL_RET, 4, &one}, {3999, 4, &one}}), -1);
  EXPECT_EQ(dssMasterBlockSetFields(ctx, {{DSS_MB_REPL_ENABLED, 1, &byte}, {DSS_MB_AI_CTR, 2, &one}}),
            -1);
  EXPECT_EQ(dssMasterBlockSetFields(ctx, {{DSS_MB_AI_CTR, 4, nullptr}}), -1);
  EXPECT_EQ(std::memcmp(&before, ctx->pdbcontext->pmstrblk, sizeof before), 0);
}

// A database opened read-only has no field of its master block changed:
// the list is refused (-1, message 17896) before any field is set, and no
// byte of its files changes, through the close too.
TEST(DssMasterBlock, AReadOnlyOpenIsRefusedWithNothingWritten) {
  daktest::ScratchDir dir;
  const std::string base = dir / "mb";
  ASSERT_EQ(daktest::makeObjectDb(base, kBlock, daktest::typeOneAreas()), 0);
  const auto before = daktest::databaseFiles(base);
  {
    daktest::TestDbConnection c(base, 0x13);
    ASSERT_EQ(c.status(), 0);
    dsmContext* ctx = c.ctx();
    const MSTRBLK held = *ctx->pdbcontext->pmstrblk;
    const uint32_t one = 1;
    EXPECT_EQ(dssMasterBlockSetFields(ctx, {{DSS_MB_REPL_RET, 4, &one}}), -1);
    EXPECT_EQ(std::memcmp(&held, ctx->pdbcontext->pmstrblk, sizeof held), 0);
    EXPECT_EQ(std::count(c.messages().begin(), c.messages().end(), 17896), 1);
    EXPECT_TRUE(daktest::databaseFiles(base) == before);
    EXPECT_EQ(c.disconnect(), 0);
  }
  EXPECT_TRUE(daktest::databaseFiles(base) == before);
}

}  // namespace
}  // namespace dssmstr_test
}  // namespace dak
