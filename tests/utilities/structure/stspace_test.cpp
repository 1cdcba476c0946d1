// The free-space check against the file system's own figures (Python's
// os.statvfs), the size an extent takes when created, and a need beyond
// the free space.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "support/oracle.h"
#include "sttest.h"

using namespace sttest;

namespace {

mvStExtent extent(const std::string& path, uint8_t flags, uint32_t size, uint16_t cluster = 1) {
  mvStExtent e;
  std::memset(&e, 0, sizeof e);
  std::snprintf(e.path, sizeof e.path, "%s", path.c_str());
  e.flags = flags;
  e.size = size;
  e.clusterSize = cluster;
  return e;
}

long long pythonFreeKb(const std::string& dir) {
  const std::string out = daktest::python(
      "import os, sys\n"
      "v = os.statvfs(sys.stdin.read())\n"
      "print((v.f_bavail * v.f_frsize + 1024) // 1024)\n",
      dir);
  return std::atoll(out.c_str());
}

}  // namespace

TEST(StSpace, InitialSizes) {
  // Fixed: the size. Variable: what the format makes, the header block
  // included: data 32 KB of blocks, at least one cluster, in whole groups
  // of 16 blocks; before-image 32 KB; after-image 128 KB.
  struct Case {
    uint32_t blockSize;
    uint8_t flags;
    uint32_t size;
    uint16_t cluster;
    uint64_t kb;
  } cases[] = {
      {4096, MVST_KIND_DATA | MVST_FIXED, 1024, 1, 1024},
      {1024, MVST_KIND_DATA, 0, 1, 32},    // 32 blocks
      {4096, MVST_KIND_DATA, 0, 1, 64},    // 8 blocks, rounded to 16
      {8192, MVST_KIND_DATA, 500, 1, 128}, // 4 blocks, rounded to 16
      {4096, MVST_KIND_DATA, 0, 64, 256},  // one cluster of 64 blocks
      {1024, MVST_KIND_DATA, 0, 512, 512},
      {8192, MVST_KIND_BI, 0, 1, 32},
      {1024, MVST_KIND_BI, 0, 1, 32},
      {4096, MVST_KIND_AI, 0, 1, 128},
      {8192, MVST_KIND_AI, 0, 1, 128},
  };
  for (const Case& c : cases) {
    const mvStExtent e = extent("/x", c.flags, c.size, c.cluster);
    EXPECT_EQ(mvgetInitSize(&e, c.blockSize), c.kb) << c.blockSize << " " << c.cluster;
  }
}

TEST(StSpace, AgreesWithStatvfsAndRefusesWhatDoesNotFit) {
  Scratch s;
  daktest::useBuiltMessagesWithHistory();
  const std::vector<mvStExtent> fits = {
      extent(s.path("sales.b1"), MVST_KIND_BI, 0),
      extent(s.path("sales.d1"), MVST_KIND_DATA | MVST_FIXED, 2048),
  };
  std::string text;
  int rc;
  {
    daktest::Captured out;
    rc = mvCheckDiskSpace(nullptr, 2, fits.data(), 4096);
    text = out.take();
  }
  const long long oracle = pythonFreeKb(s.dir);
  EXPECT_EQ(rc, 0) << text;
  EXPECT_EQ(numbersIn(text), (std::vector<int>{12616, 12618})) << text;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex("File system (\\S+): (\\d+) KB needed, (\\d+) KB free")))
      << text;
  EXPECT_EQ(m[1].str(), "/tmp");
  EXPECT_EQ(std::stoll(m[2].str()), 32 + 2048);  // a variable before-image extent is 32 KB
  // The free space moves with other writers; the two readings are close.
  const long long reported = std::stoll(m[3].str());
  EXPECT_NEAR(static_cast<double>(reported), static_cast<double>(oracle),
              static_cast<double>(oracle) / 100 + 1024);

  // An extent beyond the free space: 12617 and the check fails.
  const uint64_t beyond = static_cast<uint64_t>(oracle) + 1024 * 1024;
  const std::vector<mvStExtent> tooBig = {
      extent(s.path("sales.d1"), MVST_KIND_DATA | MVST_FIXED,
             static_cast<uint32_t>(beyond > 0xffffffffu ? 0xffffffffu : beyond)),
  };
  if (beyond > 0xffffffffu) GTEST_SKIP() << "more than 4 TB free: no extent size exceeds it";
  {
    daktest::Captured out;
    rc = mvCheckDiskSpace(nullptr, 1, tooBig.data(), 4096);
    text = out.take();
  }
  EXPECT_EQ(rc, -1) << text;
  EXPECT_EQ(numbersIn(text), (std::vector<int>{12616, 12617})) << text;
  // A directory that is not there.
  const std::vector<mvStExtent> nowhere = {extent(s.path("no/sales.d1"), MVST_KIND_DATA, 0)};
  {
    daktest::Captured out;
    rc = mvCheckDiskSpace(nullptr, 1, nowhere.data(), 4096);
    text = out.take();
  }
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(numbersIn(text), (std::vector<int>{12615})) << text;
}
