// Replacement files: the target changes only on commit, and an abandoned
// replacement leaves nothing behind.
#include "runtime/replacefile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace dak {
namespace {

namespace fs = std::filesystem;

class Replacement : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dakrepXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    target = dir + "/data.bin";
    std::ofstream(target) << "old";
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string contents() const {
    std::ifstream f(target, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  size_t entries() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }
  std::string dir, target;
};

TEST_F(Replacement, CommitPutsTheNewFileInPlace) {
  utReplacement r;
  ASSERT_TRUE(r.create(target, 0640));
  EXPECT_EQ(fs::path(r.path()).parent_path(), fs::path(dir));
  ASSERT_EQ(::write(r.fd(), "new", 3), 3);
  EXPECT_EQ(contents(), "old");  // nothing changes before the commit
  EXPECT_EQ(r.commit(), 0);
  EXPECT_EQ(contents(), "new");
  EXPECT_EQ(entries(), 1u);
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0600, 0600u);
  EXPECT_EQ(st.st_mode & 0007, 0u);
}

TEST_F(Replacement, AbandonedOrFailedReplacementLeavesTheTarget) {
  {
    utReplacement r;
    ASSERT_TRUE(r.create(target, 0600));
    ASSERT_EQ(::write(r.fd(), "x", 1), 1);
  }
  EXPECT_EQ(contents(), "old");
  EXPECT_EQ(entries(), 1u);
  // A rename that cannot happen: the target became a non-empty directory.
  utReplacement r;
  ASSERT_TRUE(r.create(target, 0600));
  fs::remove(target);
  fs::create_directories(target + "/sub");
  EXPECT_NE(r.commit(), 0);
  EXPECT_TRUE(fs::is_directory(target));
}

TEST_F(Replacement, LongNamesAndRelativeTargets) {
  const std::string longTarget = dir + "/" + std::string(250, 'n');
  utReplacement r;
  ASSERT_TRUE(r.create(longTarget, 0600));
  EXPECT_EQ(r.commit(), 0);
  EXPECT_TRUE(fs::exists(longTarget));
  const fs::path cwd = fs::current_path();
  fs::current_path(dir);
  utReplacement rel;
  ASSERT_TRUE(rel.create("plain.bin", 0600));
  EXPECT_EQ(rel.commit(), 0);
  fs::current_path(cwd);
  EXPECT_TRUE(fs::exists(dir + "/plain.bin"));
  EXPECT_EQ(entries(), 3u);
}

}  // namespace
}  // namespace dak
