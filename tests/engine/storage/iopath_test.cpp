// Extent tables and the file behind them: a path of any length the system
// opens is kept whole (the "already open" check, the messages and the crash
// point all read it), a longer one is refused before anything opens, and
// direct I/O gives an extent one synchronous descriptor whatever its mode,
// its writes flushed before a power loss could drop them.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/storage/bkarea.h"
#include "engine/storage/bkio.h"
#include "storagetest.h"
#include "support/forked.h"
#include "support/powerloss.h"

using namespace dak;

// Its own namespace: the folder's test files are compiled as one unit.
namespace iopath_test {

namespace {

constexpr int kShift = 10;
constexpr int kBlock = 1 << kShift;

int openDescriptors() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// A file `total` bytes long by path under env's folder, its folders made:
// every name of 200 bytes at most, as a deep tree has them.
std::string deepFile(const sttest::Env& env, size_t total) {
  std::string p = env.dir;
  while (p.size() + 1 + 200 + 1 + 20 < total) p += "/" + std::string(200, 'f');
  std::filesystem::create_directories(p);
  const size_t left = total - p.size() - 1;
  p += "/" + std::string(left - 3, 'x') + ".d1";
  EXPECT_EQ(p.size(), total);
  sttest::writeFile(p, std::string(4 * kBlock, 'a'));
  return p;
}

}  // namespace

// Paths past 255 bytes, up to the longest the system opens: the table names
// the file it opened, a second open of the same descriptor is no open at
// all (no descriptor leaked, none written beside the first), and a failed
// write says the whole path.
TEST(IoPath, ADeepPathIsKeptWholeAndOpenedOnce) {
  sttest::Env env;
  for (const size_t length : {size_t{256}, size_t{300}, size_t{1500}, size_t{PATH_MAX - 1}}) {
    SCOPED_TRACE(length);
    const std::string p = deepFile(env, length);
    iotbl* io = bkioGetIoTable(env.ctx);
    const int before = openDescriptors();
    ASSERT_EQ(bkioOpen(env.ctx, io, 0, BKIO_OPEN_BUFFERED, p.c_str(), O_RDWR, -1), 0);
    EXPECT_EQ(std::string(io->path), p);
    const int fd = io->fd;
    bkioSaveFd(env.ctx, io, p.c_str(), fd, BKIO_SAVE_BUFFERED);
    ASSERT_EQ(bkioOpen(env.ctx, io, 0, BKIO_OPEN_UNBUFFERED, p.c_str(), O_RDWR, -1), 0);
    bkioSaveFd(env.ctx, io, p.c_str(), io->ufd, BKIO_SAVE_UNBUF_SLOTS);
    const int ufd = io->ufd;
    EXPECT_EQ(openDescriptors(), before + 2);
    // Opened again for either descriptor: nothing new opens.
    EXPECT_EQ(bkioOpen(env.ctx, io, 0, BKIO_OPEN_BUFFERED, p.c_str(), O_RDWR, -1), 0);
    EXPECT_EQ(bkioOpen(env.ctx, io, 0, BKIO_OPEN_UNBUFFERED, p.c_str(), O_RDWR, -1), 0);
    EXPECT_EQ(io->fd, fd);
    EXPECT_EQ(io->ufd, ufd);
    EXPECT_EQ(openDescriptors(), before + 2);
    env.messages.clear();
    EXPECT_EQ(bkioOSerror(env.ctx, "bkioWrite", "write", EBADF, fd, kBlock, 1, io), -1);
    ASSERT_EQ(env.numbers(), std::vector<int>{9446});
    EXPECT_EQ(env.messages[0].args.back(), p);
    bkioClose(env.ctx, io, 0);
    EXPECT_EQ(openDescriptors(), before);
    std::free(io);
  }
}

// A path the table cannot hold is refused before anything opens, with the
// system's own reason, once; the table is left as it was.
TEST(IoPath, APathPastTheSystemsLimitIsRefusedBeforeTheOpen) {
  sttest::Env env;
  iotbl* io = bkioGetIoTable(env.ctx);
  const std::string p = env.dir + "/" + std::string(PATH_MAX, 'y');
  int opened = 0;
  static int* seen = nullptr;
  seen = &opened;
  bkioFunctions.open = [](dsmContext* c, iotbl* t, int r, int f, const char* path, int os, int m) {
    ++*seen;
    return bkioOpenUNIX(c, t, r, f, path, os, m);
  };
  for (const int flags : {BKIO_OPEN_BUFFERED, BKIO_OPEN_UNBUFFERED}) {
    env.messages.clear();
    errno = 0;
    const int rc = bkioOpen(env.ctx, io, 0, flags, p.c_str(), O_RDWR | O_CREAT, 0660);
    const int err = errno;
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, ENAMETOOLONG);
    EXPECT_TRUE(bkioOpenFailureSaid(rc, flags, err));
    ASSERT_EQ(env.numbers(), std::vector<int>{43});
    EXPECT_EQ(env.messages[0].args, (std::vector<std::string>{p, std::to_string(ENAMETOOLONG)}));
    EXPECT_EQ(io->fd, -1);
    EXPECT_EQ(io->ufd, -1);
    EXPECT_STREQ(io->path, "");
  }
  EXPECT_EQ(opened, 0);
  bkioFunctionsReset();
  std::free(io);
}

// With direct I/O on, an extent whose mode asks for both descriptors (one
// added to an open area, the replication server's after-image extents)
// gets the synchronous one alone: the buffered one opened first was left
// open, leaked, once the synchronous one took both places.
TEST(IoPath, DirectIoOpensABothModeExtentWithOneSynchronousDescriptor) {
  sttest::Env env;
  env.pub.directio = 1;
  ASSERT_EQ(bkAreaTableCreate(env.ctx, 100), 0);
  const std::string p = env.path("area6_1.d");
  sttest::writeFile(p, std::string(4 * kBlock, 0));
  const bkExtentRecord rec = sttest::extent(BKETYPE_DATA, 0, p);
  bkAreaDesc* a = bkLoadFileTable(env.ctx, 1, &rec);
  a->areaNumber = 6;
  a->areaType = DSMAREA_TYPE_DATA;
  ASSERT_EQ(bkAreaTablePut(env.ctx, a), 0);
  a->extents[0].openMode = BKOPEN_BOTH;
  const int before = openDescriptors();
  iotbl* io = bkIOTableGet(env.ctx, &a->extents[0], "test");
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(openDescriptors(), before + 1);
  EXPECT_EQ(io->fd, io->ufd);
  EXPECT_NE(::fcntl(io->fd, F_GETFL) & O_DSYNC, 0);
  EXPECT_EQ(io->writeBuffered, bkioFunctions.writeUnBuffered);
  bkioDropSlot(env.ctx, &a->extents[0]);
  EXPECT_EQ(openDescriptors(), before);
}

// Under a power loss that drops every write no flush covered: what the
// area's flush said was on disk is there after it, in an extent of each
// mode opened with direct I/O on; a write after the flush is gone.
TEST(IoPath, DirectIoWritesTheAreaFlushCoveredSurviveAPowerLoss) {
  const std::string dir = sttest::scratchDir();
  ASSERT_FALSE(dir.empty());
  const std::vector<int> modes = {BKOPEN_BUFFERED, BKOPEN_BOTH, BKOPEN_UNBUFFERED};
  auto pathOf = [&](size_t i) { return dir + "/area6_" + std::to_string(i + 1) + ".d"; };
  for (size_t i = 0; i < modes.size(); ++i) sttest::writeFile(pathOf(i), std::string(4 * kBlock, 'a'));
  daktest::ForkedEnd end = daktest::forkChild([&] {
    daktest::powerLossOn();
    sttest::Env env;
    env.pub.directio = 1;
    CHILD_CHECK(bkAreaTableCreate(env.ctx, 100) == 0);
    std::vector<std::string> paths;
    std::vector<bkExtentRecord> recs;
    for (size_t i = 0; i < modes.size(); ++i) paths.push_back(pathOf(i));
    for (const std::string& p : paths) recs.push_back(sttest::extent(BKETYPE_DATA, 0, p));
    bkAreaDesc* a = bkLoadFileTable(env.ctx, int(recs.size()), recs.data());
    a->areaNumber = 6;
    a->areaType = DSMAREA_TYPE_DATA;
    CHILD_CHECK(bkAreaTablePut(env.ctx, a) == 0);
    std::vector<uint8_t> kept(kBlock, 'k'), lost(kBlock, 'l');
    for (size_t i = 0; i < modes.size(); ++i) {
      a->extents[i].openMode = modes[i];
      iotbl* io = bkIOTableGet(env.ctx, &a->extents[i], "test");
      CHILD_CHECK(io != nullptr);
      for (const int flags : {BKIO_BUFFERED, BKIO_UNBUFFERED})
        CHILD_CHECK(bkioWrite(env.ctx, io, nullptr, flags, kept.data(), 1, kShift, flags) == 1);
    }
    CHILD_CHECK(bkioAreaSync(env.ctx, 6) == 0);
    for (size_t i = 0; i < modes.size(); ++i)
      CHILD_CHECK(bkioWrite(env.ctx, bkIOTableGet(env.ctx, &a->extents[i], "test"), nullptr, 3,
                            lost.data(), 1, kShift, BKIO_BUFFERED) == 1);
    daktest::powerLossNow();
  });
  EXPECT_NE(end.out.find("CRASHED"), std::string::npos) << end.out;
  for (size_t i = 0; i < modes.size(); ++i) {
    SCOPED_TRACE(modes[i]);
    const std::string bytes = sttest::readFile(pathOf(i));
    ASSERT_EQ(bytes.size(), size_t(4 * kBlock));
    EXPECT_EQ(bytes.substr(1 * kBlock, kBlock), std::string(kBlock, 'k'));
    EXPECT_EQ(bytes.substr(2 * kBlock, kBlock), std::string(kBlock, 'k'));
    EXPECT_EQ(bytes.substr(3 * kBlock, kBlock), std::string(kBlock, 'a'));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace iopath_test
