// Replacement files: the target changes only on commit, and an abandoned
// replacement leaves nothing behind.
#include "runtime/replacefile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/failio.h"
#include "support/forked.h"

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

// A new file that the system cannot confirm on disk, by its sync or its
// close, must not replace the target: the commit answers the error, the
// target keeps its bytes and the new file goes.
TEST_F(Replacement, ACommitWhoseSyncOrCloseFailsLeavesTheTarget) {
  {
    utReplacement r;
    ASSERT_TRUE(r.create(target, 0600));
    ASSERT_EQ(::write(r.fd(), "new", 3), 3);
    // A pipe in the new file's descriptor: its sync is refused, its close is not.
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ASSERT_EQ(::dup2(p[1], r.fd()), r.fd());
    ::close(p[0]);
    ::close(p[1]);
    EXPECT_EQ(r.commit(), EINVAL);
    EXPECT_EQ(contents(), "old");
  }
  EXPECT_EQ(entries(), 1u);

  const daktest::ForkedEnd end = daktest::forkChild([&] {
    utReplacement r;
    if (!r.create(target, 0600) || ::write(r.fd(), "new", 3) != 3 || !daktest::failCallsOn(r.fd(), __NR_close, EIO)) {
      std::printf("set-up failed\n");
      return;
    }
    std::printf("commit %d\n", r.commit());
  });
  EXPECT_EQ(end.status, 0) << end.out;
  EXPECT_EQ(end.out, "commit " + std::to_string(EIO) + "\n");
  EXPECT_EQ(contents(), "old");
  EXPECT_EQ(entries(), 1u);
}

// The exit road runs no destructor: abandoning removes the new file of each
// replacement not yet committed, and leaves a committed one and the targets.
TEST_F(Replacement, AbandoningAtExitRemovesOnlyUncommittedFiles) {
  const std::string second = dir + "/second.bin";
  std::ofstream(second) << "old2";
  std::string abandoned;
  {
    utReplacement done, open1, open2;
    ASSERT_TRUE(done.create(dir + "/done.bin", 0600));
    ASSERT_TRUE(open1.create(target, 0600));
    ASSERT_TRUE(open2.create(second, 0600));
    ASSERT_EQ(::write(open1.fd(), "x", 1), 1);
    ASSERT_EQ(done.commit(), 0);
    EXPECT_EQ(entries(), 5u);  // data, second, done and the two new files
    utAbandonReplacements();
    EXPECT_FALSE(fs::exists(open1.path()));
    EXPECT_FALSE(fs::exists(open2.path()));
    EXPECT_EQ(contents(), "old");
    EXPECT_TRUE(fs::exists(dir + "/done.bin"));
    EXPECT_EQ(entries(), 3u);
    // A file made at the same name afterwards is someone else's: the
    // abandoned replacement's destructor leaves it.
    abandoned = open1.path();
    std::ofstream(abandoned) << "another";
  }
  EXPECT_TRUE(fs::exists(abandoned));
  EXPECT_EQ(entries(), 4u);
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
