// The installed executable starts under each of its names with the same
// result, from a private installation tree.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/child.h"

namespace fs = std::filesystem;
using daktest::InstallTree;

TEST(Installation, BinHoldsExecutableAndItsLinks) {
  InstallTree t;
  struct stat st {};
  ASSERT_EQ(::stat(t.exe().c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  for (const char* name : {"_dakutil", "_dorovo", "dakutil"}) {
    fs::path p = t.path(std::string("bin/") + name);
    // A regular file or missing name must stop the test here, since read_symlink throws on
    // anything but a link.
    ASSERT_TRUE(fs::is_symlink(p)) << name;
    // The target is a bare name, so each link resolves inside its own bin directory wherever the
    // tree lies.
    EXPECT_EQ(fs::read_symlink(p), "_dbutil") << name;
  }
}

TEST(Installation, EveryNameBehavesAlike) {
  InstallTree t;
  daktest::RunResult base = t.dbutil({});
  // The loop only compares against this run, so a hang or crash shared by every name would pass
  // unless ruled out first.
  ASSERT_FALSE(base.timedOut);
  EXPECT_EQ(base.signal, 0);
  for (const char* name : {"_dakutil", "_dorovo", "dakutil"}) {
    auto r = daktest::run({t.path(std::string("bin/") + name)}, t.env(), "", daktest::kHangMs, t.work());
    EXPECT_EQ(r.status, base.status) << name;
    EXPECT_EQ(r.out, base.out) << name;
    EXPECT_EQ(r.err, base.err) << name;
  }
}
