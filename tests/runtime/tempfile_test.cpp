// Tests of the session temporary files: names from the templates, invisible
// unless kept, removed at exit (in a child process), the free-block stack
// with its spill into the file, and the descriptor routines.
#include "runtime/tempfile.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/drexit.h"
#include "runtime/fileio.h"
#include "runtime/msg/msgfile.h"
#include "runtime/startopts.h"
#include "runtime/paths.h"
#include "support/forked.h"

namespace dak {
namespace {

class TempFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    uttfc();
    char tmpl[] = "/tmp/daktf.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::strcpy(tempdir, (dir_ + "/").c_str());
    argnpred = 0;
    tempbksz = 8192;
  }
  void TearDown() override {
    uttfc();
    std::strcpy(tempdir, "");
    argnpred = 0;
    tempbksz = 8192;
    const std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::set<std::string> listing() const {
    std::set<std::string> names;
    UtDir* d = utDirOpendll(dir_.c_str(), nullptr);
    while (const char* n = utDirNext(d))
      if (std::strcmp(n, ".") && std::strcmp(n, "..")) names.insert(n);
    utDirClose(d);
    return names;
  }

  // Hands out 300 blocks of `bk` bytes and frees blocks 0 to 250: the 126th
  // free spills the page into the file, the last fills the page again.
  const tfstkpg& fillSpilledPage(int32_t bk) {
    tempbksz = bk;
    for (int i = 0; i < 300; ++i) EXPECT_EQ(uttfbka(), i * int64_t{bk});
    for (int i = 0; i <= 125; ++i) uttfbkd(i * int64_t{bk});  // the last one spills
    const tfstkpg& pg = *uttfSession().sort.page;
    EXPECT_EQ(pg.fresh, 0);
    for (int i = 126; i <= 250; ++i) uttfbkd(i * int64_t{bk});
    EXPECT_EQ(pg.count, 126);
    return pg;
  }

  std::string dir_;
};

TEST_F(TempFiles, NamedFromTheTemplatesAndInvisible) {
  ASSERT_EQ(uttfi(), 0);
  const uttfsession& s = uttfSession();
  EXPECT_EQ(s.sort.open, 1);
  EXPECT_EQ(s.record.open, 1);
  EXPECT_EQ(std::strncmp(s.sort.name, "srt", 3), 0);
  EXPECT_EQ(std::strncmp(s.record.name, "rcd", 3), 0);
  EXPECT_EQ(std::strlen(s.sort.name), 9u);
  EXPECT_EQ(std::strstr(s.sort.name, "XXXXXX"), nullptr);
  EXPECT_TRUE(listing().empty()) << "unlinked as soon as open";
  const int fd = s.sort.fd;
  EXPECT_EQ(uttfiif(), 0);
  EXPECT_EQ(uttfSession().sort.fd, fd) << "uttfiif opens once";
  uttfc();
  EXPECT_EQ(s.sort.open, 0);
  EXPECT_EQ(s.record.open, 0);
}

// Opening again while the files are open makes fresh files and gives the
// old descriptors back: none is lost open.
TEST_F(TempFiles, OpenAgainGivesTheOldDescriptorsBack) {
  ASSERT_EQ(uttfi(), 0);
  const int sortFd = uttfSession().sort.fd;
  const int recordFd = uttfSession().record.fd;
  ASSERT_EQ(uttfi(), 0);
  for (int fd : {sortFd, recordFd}) {
    if (fd == uttfSession().sort.fd || fd == uttfSession().record.fd) continue;
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "descriptor " << fd << " still open";
  }
  int open = 0;
  for (int fd = 0; fd < 1024; ++fd) open += ::fcntl(fd, F_GETFD) != -1;
  for (int i = 0; i < 20; ++i) ASSERT_EQ(uttfi(), 0);
  int after = 0;
  for (int fd = 0; fd < 1024; ++fd) after += ::fcntl(fd, F_GETFD) != -1;
  EXPECT_EQ(after, open);
}

TEST_F(TempFiles, KeptFilesAreVisibleUntilClosed) {
  argnpred = 1;
  ASSERT_EQ(uttfi(), 0);
  const uttfsession& s = uttfSession();
  EXPECT_EQ(listing(), (std::set<std::string>{s.sort.name, s.record.name}));
  uttfc();
  EXPECT_TRUE(listing().empty());
}

TEST_F(TempFiles, KeptFilesAreRemovedAtExit) {
  argnpred = 1;
  const daktest::ForkedEnd end = daktest::forkChild([this] {
    // The child: make the files, check they are there, leave by the exit
    // path without closing them.
    if (uttfi() != 0) daktest::childExit(3);
    if (uttfbka() != 0) daktest::childExit(4);
    if (listing().size() != 2) daktest::childExit(5);
    drexit(kExitNormal, 0);
  });
  ASSERT_EQ(end.signal, 0) << end.out;
  EXPECT_EQ(end.status, 0) << end.out;
  EXPECT_TRUE(listing().empty()) << "the files went with the process";
}

TEST_F(TempFiles, FirstAllocationsAndData) {
  EXPECT_EQ(uttfbka(), 0) << "opens the files on first use";
  EXPECT_EQ(uttfbka(), 8192);
  std::string block(8192, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);
  EXPECT_EQ(uttfbkw(block.data(), 8192, block.size()), 8192);
  std::string back(8192, '\0');
  EXPECT_EQ(uttfbkr(back.data(), 8192, back.size()), 8192);
  EXPECT_EQ(back, block);
  // Reading with free: the block comes back next.
  std::string again(8192, '\0');
  EXPECT_EQ(uttfbkf(again.data(), 8192), 8192);
  EXPECT_EQ(again, block);
  EXPECT_EQ(uttfbka(), 8192);
  // The record file has its own blocks.
  EXPECT_EQ(uttfbkrcda(), 0);
  EXPECT_EQ(uttfbkrcda(), 8192);
  uttfbkrcdd(0);
  EXPECT_EQ(uttfbkrcda(), 0);
  EXPECT_EQ(uttfbkrcdw("rec", 0, 3), 3);
  char r[3];
  EXPECT_EQ(uttfbkrcdr(r, 0, 3), 3);
  EXPECT_EQ(std::string(r, 3), "rec");
}

TEST_F(TempFiles, FullPageSpillsIntoTheFile) {
  const int64_t bk = 8192;
  for (int i = 0; i < 126; ++i) ASSERT_EQ(uttfbka(), i * bk);
  // The page holds the frontier (126 * bk); 125 frees fill it to 126.
  for (int i = 0; i < 125; ++i) uttfbkd(i * bk);
  const tfstkpg& pg = *uttfSession().sort.page;
  EXPECT_EQ(pg.count, 126);
  EXPECT_EQ(pg.fresh, 1);
  uttfbkd(125 * bk);
  EXPECT_EQ(pg.count, 1) << "restarted with the freed offset alone";
  EXPECT_EQ(pg.fresh, 0);
  EXPECT_EQ(pg.link, 126 * bk) << "spilled at its entry 0";
  EXPECT_EQ(pg.entry[0], 125 * bk);
  // Last in, first out, reading the spilled page back when empty.
  std::vector<int64_t> got;
  for (int i = 0; i < 128; ++i) got.push_back(uttfbka());
  std::vector<int64_t> expect;
  for (int i = 125; i >= 0; --i) expect.push_back(i * bk);
  expect.push_back(126 * bk);  // the block that held the spilled page
  expect.push_back(127 * bk);  // then the file grows
  EXPECT_EQ(got, expect);
}

TEST_F(TempFiles, SmallBlocksDropFreesOnAFullSpilledPage) {
  const int64_t bk = 512;
  const tfstkpg& pg = fillSpilledPage(512);
  ASSERT_FALSE(HasFailure());
  uttfbkd(251 * bk);  // cannot be kept: a page does not fit a small block
  EXPECT_EQ(pg.count, 126);
  std::set<int64_t> handed;
  for (int i = 0; i < 253; ++i) handed.insert(uttfbka());
  EXPECT_EQ(handed.count(251 * bk), 0u) << "a dropped block is not reused";
  EXPECT_EQ(handed.size(), 253u) << "no block is handed out twice";
  EXPECT_EQ(handed.count(300 * bk), 1u);
  EXPECT_EQ(handed.count(301 * bk), 1u);
}

TEST_F(TempFiles, DescriptorRoutines) {
  const std::string path = dir_ + "/d";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(utclex(fd), -1);
  EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(dbut_utOsCloseTemp(fd, 0, path.c_str()), 0);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_TRUE(listing().empty());
  EXPECT_EQ(dbut_utOsClose(fd), -1);

  // Close-all in a child: only 0, 1 and 2 stay, up to the last descriptor
  // the limit allows.
  const daktest::ForkedEnd end = daktest::forkChild([] {
    const rlimit lim{256, 256};
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) daktest::childExit(6);
    const int a = ::open("/dev/null", O_RDONLY);
    const int b = ::dup2(a, 200);
    if (a < 3 || b != 200 || ::dup2(a, 255) != 255) daktest::childExit(3);
    dbut_utCloseFiles();
    if (::fcntl(a, F_GETFD) != -1 || ::fcntl(200, F_GETFD) != -1 || ::fcntl(255, F_GETFD) != -1)
      daktest::childExit(4);
    if (::fcntl(2, F_GETFD) == -1) daktest::childExit(5);
  });
  ASSERT_EQ(end.signal, 0) << end.out;
  EXPECT_EQ(end.status, 0) << end.out;
}


// A close that fails (a file system that writes back at close, and could
// not) is reported even though the unlink after it succeeds, and the file
// is removed all the same; an unlink that fails after a good close is
// reported too.
TEST_F(TempFiles, CloseTempReportsAFailedCloseBehindTheUnlink) {
  const std::string path = dir_ + "/c";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  utIo.close = [](int d) {
    ::close(d);
    errno = EIO;
    return -1;
  };
  errno = 0;
  const int rc = dbut_utOsCloseTemp(fd, 0, path.c_str());
  const int err = errno;
  utIoReset();
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, EIO);
  EXPECT_TRUE(listing().empty()) << "the file is removed even so";

  fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  errno = 0;
  EXPECT_EQ(dbut_utOsCloseTemp(fd, 0, (dir_ + "/absent").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "closed before the unlink";
  EXPECT_EQ(dbut_utOsCloseTemp(-1, 0, path.c_str()), 0);
  EXPECT_TRUE(listing().empty());
}

TEST_F(TempFiles, WellKnownDescriptorSlotsFollowTheFiles) {
  // Slot 4 names the sort file, slot 11 the record file, while they are open.
  ASSERT_STREQ(wellKnownFds[4].type, "srt");
  ASSERT_STREQ(wellKnownFds[11].type, "rcd");
  for (int round = 0; round < 2; ++round) {
    ASSERT_NE(uttfbka(), -1);  // opens the files on first use
    const uttfsession& s = uttfSession();
    EXPECT_EQ(wellKnownFds[4].fd, s.sort.fd);
    EXPECT_EQ(wellKnownFds[11].fd, s.record.fd);
    EXPECT_NE(s.sort.fd, s.record.fd);
    for (size_t k = 0; k < wellKnownFds.size(); ++k) {
      if (k != 4 && k != 11) {
        EXPECT_NE(wellKnownFds[k].fd, s.sort.fd) << k;
        EXPECT_NE(wellKnownFds[k].fd, s.record.fd) << k;
      }
    }
    uttfc();
    EXPECT_EQ(wellKnownFds[4].fd, -1);
    EXPECT_EQ(wellKnownFds[11].fd, -1);
  }
}


// Blocks exactly a page long hold a spilled page: a free onto a full page
// that was already spilled spills again rather than dropping the block.
TEST_F(TempFiles, PageSizedBlocksKeepFreesOnAFullSpilledPage) {
  const int64_t bk = kTfPageSize;
  const tfstkpg& pg = fillSpilledPage(kTfPageSize);
  ASSERT_FALSE(HasFailure());
  uttfbkd(251 * bk);  // spills into the block the page's first entry names
  EXPECT_EQ(pg.count, 1);
  std::set<int64_t> handed;
  for (int i = 0; i < 254; ++i) handed.insert(uttfbka());
  EXPECT_EQ(handed.count(251 * bk), 1u) << "the freed block is reused";
  EXPECT_EQ(handed.size(), 254u) << "no block is handed out twice";
}

// Random runs of hand-outs and frees, with every block holding its own
// bytes while it is handed out: no block is handed out twice, and no
// spilled page is written over a block in use (its bytes are read back
// whole when it is freed). Blocks smaller than, equal to and larger than a
// page, with long runs of frees so the stack spills several pages deep.
TEST_F(TempFiles, HandedOutBlocksKeepTheirBytesThroughSpills) {
  for (const int32_t bk : {512, 1024, 4096}) {
    SCOPED_TRACE(bk);
    uttfc();
    tempbksz = bk;
    std::mt19937 rng(static_cast<unsigned>(bk));
    std::map<int64_t, uint32_t> live;  // offset -> the seed of its bytes
    int spills = 0;                    // frees that spilled the page
    std::vector<uint8_t> buf(static_cast<size_t>(bk)), back(static_cast<size_t>(bk));
    auto fill = [&](uint32_t seed) {
      std::mt19937 g(seed);
      for (auto& b : buf) b = static_cast<uint8_t>(g());
    };
    for (int step = 0; step < 6000; ++step) {
      // Phases of mostly hand-outs and mostly frees.
      const bool grow = (step / 700) % 2 == 0;
      if (live.empty() || rng() % 10 < (grow ? 7u : 2u)) {
        const int64_t off = uttfbka();
        ASSERT_GE(off, 0);
        ASSERT_EQ(off % bk, 0);
        ASSERT_EQ(live.count(off), 0u) << "handed out twice: " << off;
        const uint32_t seed = static_cast<uint32_t>(rng());
        fill(seed);
        ASSERT_EQ(uttfbkw(buf.data(), off, buf.size()), bk);
        live[off] = seed;
      } else {
        auto it = live.begin();
        std::advance(it, static_cast<long>(rng() % live.size()));
        fill(it->second);
        const int before = uttfSession().sort.page->count;
        ASSERT_EQ(uttfbks(back.data(), it->first, back.size()), bk);
        if (uttfSession().sort.page->count < before) ++spills;
        ASSERT_EQ(back, buf) << "block " << it->first << " lost its bytes";
        live.erase(it);
      }
    }
    EXPECT_GE(spills, 3);
    for (const auto& [off, seed] : live) {
      fill(seed);
      ASSERT_EQ(uttfbkr(back.data(), off, back.size()), bk);
      ASSERT_EQ(back, buf) << "block " << off;
    }
  }
}

}  // namespace
}  // namespace dak
