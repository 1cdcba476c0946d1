// The installation tree holds the start-up file that every first parse of
// the options reads, empty.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/child.h"

namespace fs = std::filesystem;

TEST(Installation, HoldsAnEmptyStartupFile) {
  daktest::InstallTree t;
  const fs::path p = t.path("startup.pf");
  ASSERT_TRUE(fs::is_regular_file(p)) << p;
  EXPECT_EQ(fs::file_size(p), 0u);
}
