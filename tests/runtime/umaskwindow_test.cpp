// The file-creation mask is the process's, shared by every thread and by a
// signal handler that makes a trace file: the routines that make folders
// and scratch files must never loosen it, not even for a moment, or a file
// made meanwhile gets mode bits its maker's mask denies. Every change of
// the mask this program makes goes through umask(2), which this test
// program watches: the umask below stands in for the library's and passes
// each call on to the system.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/fileio.h"
#include "runtime/fsops.h"
#include "runtime/globals.h"
#include "runtime/paths.h"
#include "runtime/startopts.h"
#include "runtime/stream.h"

namespace {

std::atomic<bool> watching{false};
std::vector<mode_t> maskSet;  // the masks set while watching

}  // namespace

extern "C" mode_t umask(mode_t mask) __THROW {
  if (watching.load()) maskSet.push_back(mask & 0777);
  return static_cast<mode_t>(::syscall(SYS_umask, mask));
}

namespace dak {
namespace {

class UmaskWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dakumask.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The stream layer needs the process context.
    if (!pgc) {
      ASSERT_EQ(init_sysglb(&pgc, 1, 0), 0);
    }
    std::strcpy(tempdir, (dir_ + "/").c_str());
    argnpred = 1;
  }
  void TearDown() override {
    watching = false;
    std::strcpy(tempdir, "");
    argnpred = 0;
    std::system(("rm -rf " + dir_).c_str());
  }
  std::string p(const char* name) const { return dir_ + "/" + name; }
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
  }
  std::string dir_;
};

TEST_F(UmaskWindow, FoldersAndScratchFilesNeverLoosenTheMask) {
  for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0300}}) {
    SCOPED_TRACE("mask 0" + std::to_string((mask >> 6) & 7) + std::to_string((mask >> 3) & 7) +
                 std::to_string(mask & 7));
    const mode_t before = static_cast<mode_t>(::syscall(SYS_umask, mask));
    const std::string tag = std::to_string(mask);
    maskSet.clear();
    watching = true;

    EXPECT_EQ(utCreateDir(p(("d" + tag).c_str()).c_str()), 0);
    int err = 0;
    EXPECT_EQ(utMkDirRecurs(p(("r" + tag + "/s/t").c_str()).c_str(), 0750, &err), 0) << err;
    const mode_t m = 0700;
    EXPECT_EQ(dbut_utMkDir(p(("u" + tag + "/v").c_str()).c_str(), &m, 1, &err), 0) << err;
    char a[] = "srtXXXXXX";
    const int fa = utftmpo(a);
    EXPECT_GE(fa, 0);
    char b[] = "rcdXXXXXX";
    filex* fb = utfstmp(b, "w+b");
    EXPECT_NE(fb, nullptr);
    char c[] = "tmpXXXXXX";
    const int fc = dbut_utOsOpenTemp(c, tempdir, 0, 0, &err);
    EXPECT_GE(fc, 0);

    watching = false;
    for (const mode_t set : maskSet)
      EXPECT_EQ(set & mask, mask) << "the mask was loosened to 0" << std::oct << set;

    // What was made has the modes the mask gives: intermediate folders stay
    // the owner's to write and search.
    EXPECT_EQ(modeOf(p(("d" + tag).c_str())), 0777 & ~mask);
    EXPECT_EQ(modeOf(p(("r" + tag).c_str())), (0777 & ~mask) | 0300);
    EXPECT_EQ(modeOf(p(("r" + tag + "/s").c_str())), (0777 & ~mask) | 0300);
    EXPECT_EQ(modeOf(p(("r" + tag + "/s/t").c_str())), 0750 & ~mask);
    EXPECT_EQ(modeOf(p(("u" + tag + "/v").c_str())), 0700u);
    EXPECT_EQ(modeOf(p(a)), 0600 & ~mask);
    EXPECT_EQ(modeOf(p(b)), 0600 & ~mask);
    EXPECT_EQ(modeOf(p(c)), 0600 & ~mask);
    if (fa >= 0) utftmpc(fa, a);
    if (fb) utfstmc(fb, b);
    if (fc >= 0) ::close(fc);
    ::syscall(SYS_umask, before);
  }
}

}  // namespace
}  // namespace dak
