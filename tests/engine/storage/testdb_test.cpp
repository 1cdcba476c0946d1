// The test-database library: a database of Type I and Type II areas made
// on disk, read back by a Python struct reader (first clusters, object
// block totals, dbkeys, checksums), then opened through a connection whose
// area descriptors must follow the description; descriptions it cannot
// make are refused before a file is written.
#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>
#include <sstream>

#include "engine/api/dsmcontext.h"
#include "engine/storage/bkarea.h"
#include "support/oracle.h"
#include "support/testdb.h"

using namespace dak;
using daktest::TestDbArea;

namespace {

// Per area, a line of what Python finds in its first extent: Type I,
// every data block's dbkey right ("dbkeys ok"); Type II, the first
// cluster's blocks carry their own dbkeys and sum to 0, and the area object
// block's total and mark ("tot=T hwm=H"). One run of Python for them all.
std::string readAreas(const std::string& base, const std::vector<TestDbArea>& areas,
                      int32_t blockSize) {
  std::ostringstream py;
  py << "import struct\n"
     << "bs = " << blockSize << "\n"
     << "def area(path, rb, n):\n"
     << "    d = open(path, 'rb').read()\n"
     << "    bad = []\n"
     << "    def blk(i): return d[i * bs:(i + 1) * bs]\n"
     << "    if n == 1:\n"
     << "        for i in range(1, len(d) // bs):\n"
     << "            if struct.unpack_from('<i', blk(i), 0)[0] != i << rb: bad.append(i)\n"
     << "        return 'dbkeys ok' if not bad else 'bad %s' % bad\n"
     << "    for i in range(1, n):\n"
     << "        b = blk(i)\n"
     << "        s = sum(struct.unpack_from('<%dH' % (bs // 2), b)) & 0xffff\n"
     << "        if s != 0 or struct.unpack_from('<q', b, 32)[0] != i << rb: bad.append(i)\n"
     << "    o = blk(2)\n"
     << "    hs, = struct.unpack_from('<H', o, 18)\n"
     << "    tot, hwm = struct.unpack_from('<qq', o, hs + 96)\n"
     << "    return 'tot=%d hwm=%d' % (tot, hwm) + ('' if not bad else ' bad %s' % bad)\n";
  for (const TestDbArea& a : areas)
    py << "print(area('" << daktest::extentPath(base, a.number, 1) << "', " << a.recbits << ", "
       << a.clusterSize << "))\n";
  return daktest::python(py.str());
}

}  // namespace

TEST(TestDb, TypeTwoAreasAreFormattedAndOpenAsDescribed) {
  for (const int32_t blockSize : {1024, 8192}) {
    SCOPED_TRACE(blockSize);
    daktest::ScratchDir dir;
    const std::string base = dir / "db";
    const std::vector<TestDbArea> areas = daktest::typeTwoAreas();
    ASSERT_EQ(daktest::makeTestDb(base, blockSize, areas), 0);
    std::string expected;
    for (const TestDbArea& a : areas) {
      const int64_t blocks =
          std::accumulate(a.extentBlocks.begin(), a.extentBlocks.end(), int64_t{0}) -
          int64_t(a.extentBlocks.size());
      expected += a.clusterSize == 1 ? std::string("dbkeys ok\n")
                                     : "tot=" + std::to_string(blocks) +
                                           " hwm=" + std::to_string(a.clusterSize - 1) + "\n";
      for (size_t i = 0; i < a.extentBlocks.size(); ++i)
        EXPECT_EQ(std::filesystem::file_size(daktest::extentPath(base, a.number, int(i + 1))),
                  uint64_t(a.extentBlocks[i] * blockSize));
    }
    EXPECT_EQ(readAreas(base, areas, blockSize), expected);

    daktest::TestDbConnection c(base);
    ASSERT_EQ(c.status(), 0) << ::testing::PrintToString(c.messages());
    for (const TestDbArea& a : areas) {
      SCOPED_TRACE(a.number);
      bkAreaDesc* d = nullptr;
      ASSERT_EQ(bkAreaFtblGet(c.ctx(), a.number, nullptr, &d), 0);
      EXPECT_EQ(d->clusterSize, a.clusterSize);
      EXPECT_EQ(d->version > 1, a.clusterSize > 1);
      EXPECT_EQ(d->recbits, a.recbits);
      EXPECT_EQ(d->blockSize, uint32_t(blockSize));
      EXPECT_EQ(d->numExtents, a.extentBlocks.size());
      EXPECT_EQ(bkflen(c.ctx(), a.number),
                std::accumulate(a.extentBlocks.begin(), a.extentBlocks.end(), int64_t{0}) -
                    int64_t(a.extentBlocks.size()));
    }
    EXPECT_EQ(c.disconnect(), 0);
    // A clean close: the next connection opens it again.
    daktest::TestDbConnection again(base);
    EXPECT_EQ(again.status(), 0) << ::testing::PrintToString(again.messages());
  }
}

TEST(TestDb, TheLastExtentsMaximumReachesTheDescriptorsAndFixedOnesHaveNone) {
  daktest::ScratchDir dir;
  const std::string base = dir / "db";
  std::vector<TestDbArea> areas = daktest::typeOneAreas();
  areas.push_back(TestDbArea{8, 8, 6, {16, 16, 16}, 1024});
  ASSERT_EQ(daktest::makeTestDb(base, 1024, areas), 0);
  daktest::TestDbConnection c(base);
  ASSERT_EQ(c.status(), 0) << ::testing::PrintToString(c.messages());
  bkAreaDesc* d = nullptr;
  ASSERT_EQ(bkAreaFtblGet(c.ctx(), 8, nullptr, &d), 0);
  ASSERT_EQ(d->numExtents, 3u);
  const int64_t want[3][2] = {{1, 0}, {1, 0}, {0, 1024}};  // fixed, maximum in KB
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((d->extents[i].extentType & BKETYPE_FIXED) != 0, want[i][0] == 1);
    EXPECT_EQ(d->extents[i].maxSize, want[i][1]);
  }
}

TEST(TestDb, RefusesWhatItCannotMakeBeforeWritingAnything) {
  const auto with = [](TestDbArea a) {
    std::vector<TestDbArea> l = daktest::typeOneAreas();
    l.push_back(a);
    return l;
  };
  struct Case {
    const char* name;
    int32_t blockSize;
    std::vector<TestDbArea> areas;
  };
  const Case cases[] = {
      {"block size 512", 512, daktest::typeOneAreas()},
      {"no schema area", 1024, {TestDbArea{7, 1, 5, {16}, 0}}},
      {"a Type II schema area", 1024, {TestDbArea{6, 8, 5, {16}, 0}}},
      {"cluster size 16", 1024, with(TestDbArea{8, 16, 6, {32}, 0})},
      {"first extent shorter than a cluster", 1024, with(TestDbArea{8, 64, 6, {63}, 0})},
      {"an area without extents", 1024, with(TestDbArea{8, 8, 6, {}, 0})},
      {"an area twice", 1024, with(TestDbArea{7, 1, 5, {16}, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    daktest::ScratchDir dir;
    EXPECT_EQ(daktest::makeTestDb(dir / "db", c.blockSize, c.areas), -1);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
}

TEST(TestDb, AConnectionToADatabaseNeverMadeFailsWithItsMessage) {
  daktest::ScratchDir dir;
  daktest::TestDbConnection c(dir / "none");
  EXPECT_NE(c.status(), 0);
  EXPECT_NE(std::find(c.messages().begin(), c.messages().end(), 43), c.messages().end())
      << ::testing::PrintToString(c.messages());
  EXPECT_EQ(c.disconnect(), -1);
}
