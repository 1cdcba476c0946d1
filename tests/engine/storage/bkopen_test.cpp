// The open of a database's areas from its `_Area` and `_AreaExtent` rows:
// databases made as `smprobe mkdb` makes them, connected without their files
// (mode 0: the structure file open and the master block read), then loaded
// by bkOpen. A Python struct reader of the files is the oracle for sizes,
// object-block totals and the stamped extent headers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmmsg.h"
#include "engine/env/dbcontext.h"
#include "engine/index/cxcursor.h"
#include "engine/record/rec.h"
#include "engine/record/recfield.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkio.h"
#include "engine/storage/bkmstr.h"
#include "engine/storage/bkopen.h"
#include "engine/storage/blkhdr_format.h"
#include "engine/storage/bmpool_format.h"
#include "engine/storage/mstrblk_format.h"
#include "support/child.h"
#include "support/forked.h"
#include "support/oracle.h"
#include "support/packed.h"
#include "support/testdb.h"

using namespace dak;
using daktest::TestDbArea;

// Its own namespace: the folder's test files are compiled as one unit.
namespace bkopen_test {

namespace {

namespace fs = std::filesystem;

bool hasMessage(const std::vector<int>& m, int n) { return std::find(m.begin(), m.end(), n) != m.end(); }

// One line per extent: "path size total": the file's size and, for a data
// extent's first file, its object block's total (Type I body at 16, Type II
// at the header size the block names), else -1.
std::string pyExtents(int32_t blockSize, const std::vector<std::pair<std::string, int>>& files) {
  std::ostringstream py;
  py << "import struct, os\nbs = " << blockSize << "\n"
     << "def f(p, kind):\n"
     << "    d = open(p, 'rb').read()\n"
     << "    t = -1\n"
     << "    if kind:\n"
     << "        o = d[2 * bs:3 * bs]\n"
     << "        off = 16 if kind == 1 else struct.unpack_from('<H', o, 18)[0]\n"
     << "        t = struct.unpack_from('<q', o, off + 96)[0]\n"
     << "    print(p, len(d), t)\n";
  for (const auto& [p, kind] : files) py << "f('" << p << "', " << kind << ")\n";
  return daktest::python(py.str());
}

// The stamps of every extent: "lastOpenDate[slot]" per file, and the
// structure file's dateVerification first.
std::string pyStamps(const std::string& structure, const std::vector<std::string>& files) {
  std::ostringstream py;
  py << "import struct\n"
     << "v = struct.unpack_from('<H', open('" << structure << "', 'rb').read(40), 22)[0]\n"
     << "print(v)\n";
  for (const std::string& p : files)
    py << "print(struct.unpack_from('<2I', open('" << p << "', 'rb').read(40), 32)[v])\n";
  return daktest::python(py.str());
}

// A connection holding the structure file and the master block only.
struct Unopened {
  daktest::TestDbConnection c;
  explicit Unopened(const std::string& base) : c(base, 0) {}
  dsmContext* ctx() { return c.ctx(); }
  dbcontext* db() { return c.ctx()->pdbcontext; }
  bkAreaDesc* area(int32_t n) {
    bkAreaDesc* d = nullptr;
    bkAreaFtblGet(ctx(), n, nullptr, &d);
    return d;
  }
};

// Patches `length` bytes at `offset` of a file.
void patch(const std::string& path, int64_t offset, const void* bytes, size_t length) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f.good()) << path;
  f.seekp(offset);
  f.write(static_cast<const char*>(bytes), std::streamsize(length));
  ASSERT_TRUE(f.good());
}

// The total of a Type I area's object block (block 2, body at 16).
void setTypeOneTotal(const std::string& path, int32_t blockSize, int64_t total) {
  patch(path, int64_t{2} * blockSize + 16 + 96, &total, sizeof total);
}

TEST(AreaLoad, EveryAreaComesFromItsRows) {
  for (const int32_t blockSize : {1024, 8192}) {
    SCOPED_TRACE(blockSize);
    daktest::ScratchDir dir;
    const std::string base = dir / "db";
    const std::vector<TestDbArea> areas = daktest::typeTwoAreas();
    ASSERT_EQ(daktest::makeObjectDb(base, blockSize, areas), 0);
    Unopened u(base);
    ASSERT_EQ(u.c.status(), 0);
    ASSERT_EQ(u.db()->pbkAreas, nullptr);
    ASSERT_EQ(bkOpen(u.ctx(), BKOPEN_FLAG_FILES), 0) << ::testing::PrintToString(u.c.messages());

    // What Python finds in the files, against the descriptors.
    std::vector<std::pair<std::string, int>> files = {{base + ".db", 1}, {base + ".b1", 0}};
    for (const TestDbArea& a : areas)
      for (size_t i = 0; i < a.extentBlocks.size(); ++i)
        files.push_back({daktest::extentPath(base, a.number, int(i + 1)),
                         i == 0 ? (a.clusterSize > 1 ? 2 : 1) : 0});
    std::istringstream seen(pyExtents(blockSize, files));
    std::vector<int64_t> totals;
    size_t at = 0;
    auto check = [&](int32_t number, int32_t kind, size_t extents, uint16_t recbits) {
      SCOPED_TRACE(number);
      bkAreaDesc* d = u.area(number);
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(d->areaType, kind);
      ASSERT_EQ(d->numExtents, extents);
      EXPECT_EQ(d->recbits, recbits);
      int64_t total = -1;
      for (size_t i = 0; i < extents; ++i, ++at) {
        std::string path;
        int64_t size = 0, t = 0;
        seen >> path >> size >> t;
        if (i == 0) total = t;
        EXPECT_EQ(path, files[at].first);
        EXPECT_STREQ(d->extents[i].qpath, files[at].first.c_str());
        EXPECT_GE(d->extents[i].ioSlot, 0);
        EXPECT_EQ(d->extents[i].extlen, size - blockSize);
        EXPECT_EQ(d->extents[i].extFirstOffset, blockSize);
      }
      if (kind == 6) {
        EXPECT_EQ(d->endDbkey, (total + 1) << recbits);
      }
    };
    check(DSMAREA_CONTROL, 6, 1, 5);
    check(DSMAREA_BI, 3, 1, 0);
    for (const TestDbArea& a : areas) check(a.number, 6, a.extentBlocks.size(), a.recbits);
    EXPECT_EQ(u.db()->pbkAreas->highest, 10);
    EXPECT_EQ(u.db()->pbkAreas->slots, DSMAREA_MAX + 1);  // no maximum set
    EXPECT_EQ(u.area(2), nullptr);

    // The open dates: the master block (now in the pool) and every
    // extent's header in the new slot, the structure file pointing at it.
    MSTRBLK* mb = u.db()->pmstrblk;
    ASSERT_NE(mb, nullptr);
    EXPECT_EQ(daktest::byValue(mb->mb_oppdate), daktest::byValue(mb->mb_oprdate));
    EXPECT_GE(daktest::byValue(mb->mb_areaHWM), 10u);
    std::vector<std::string> paths;
    for (const auto& f : files) paths.push_back(f.first);
    std::istringstream stamps(pyStamps(base + ".db", paths));
    int slot = -1;
    stamps >> slot;
    EXPECT_TRUE(slot == 0 || slot == 1);
    for (const std::string& p : paths) {
      uint32_t t = 0;
      stamps >> t;
      EXPECT_EQ(t, daktest::byValue(mb->mb_oppdate)) << p;
    }
    auto* pool = static_cast<bmpool*>(u.db()->pbmpool);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->bp_maxblksize, blockSize);
    EXPECT_EQ(u.c.disconnect(0), 0);
  }
}

// A second open of the same database moves the open date forward even
// within the same second.
TEST(AreaLoad, OpenDatesAlwaysRise) {
  daktest::ScratchDir dir;
  const std::string base = dir / "db";
  ASSERT_EQ(daktest::makeObjectDb(base, 1024, daktest::typeOneAreas()), 0);
  uint32_t first = 0;
  {
    Unopened u(base);
    ASSERT_EQ(bkOpen(u.ctx(), BKOPEN_FLAG_FILES), 0);
    first = u.db()->pmstrblk->mb_oppdate;
    ASSERT_EQ(u.c.disconnect(0), 0);
  }
  Unopened u(base);
  ASSERT_EQ(bkOpen(u.ctx(), BKOPEN_FLAG_FILES), 0) << ::testing::PrintToString(u.c.messages());
  EXPECT_GT(daktest::byValue(u.db()->pmstrblk->mb_oppdate), first);
}

// A master block whose last open lies below the dates the extents carry
// (a copy takes over its source's) still lets no open stamp a date that
// one of the slots held before: each open's stamps differ from every stamp
// before it, so an extent kept from any earlier open is told apart.
TEST(AreaLoad, OpenDatesRiseAboveTheStampsOnDisk) {
  daktest::ScratchDir dir;
  const std::string base = dir / "db";
  ASSERT_EQ(daktest::makeObjectDb(base, 1024, daktest::typeOneAreas()), 0);
  const std::vector<std::string> files = {base + ".db", base + ".b1", base + ".d1",
                                          daktest::extentPath(base, 7, 1)};
  // Both slots of every file, as Python reads them.
  const auto slots = [&] {
    std::ostringstream py;
    py << "import struct\n";
    for (const std::string& p : files)
      py << "print(*struct.unpack_from('<2I', open('" << p << "', 'rb').read(40), 32))\n";
    return daktest::python(py.str());
  };
  std::vector<std::string> seen = {slots()};
  for (int open = 0; open < 3; ++open) {
    SCOPED_TRACE(open);
    const uint32_t behind = 1;
    patch(base + ".d1", 1024 + offsetof(MSTRBLK, mb_oppdate), &behind, sizeof behind);
    Unopened u(base);
    ASSERT_EQ(bkOpen(u.ctx(), BKOPEN_FLAG_FILES), 0) << ::testing::PrintToString(u.c.messages());
    ASSERT_EQ(u.c.disconnect(0), 0);
    const std::string now = slots();
    for (const std::string& before : seen) EXPECT_NE(now, before);
    seen.push_back(now);
  }
}

TEST(AreaLoad, DotPathsAreTheDatabaseDirectory) {
  daktest::ScratchDir dir;
  const std::string base = dir / "db";
  ASSERT_EQ(daktest::makeObjectDb(base, 1024, daktest::typeOneAreas()), 0);
  // The row of area 7's extent rewritten in place as "./NAME" (a name as
  // long as the absolute path less two), the file renamed to match.
  const std::string absolute = daktest::extentPath(base, 7, 1);
  const std::string leaf = std::string(absolute.size() - 2 - 7, 'x') + "db_7.d1";
  const std::string recorded = "./" + leaf;
  ASSERT_EQ(recorded.size(), absolute.size());
  std::ifstream in(base + ".db", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t where = bytes.find(absolute);
  ASSERT_NE(where, std::string::npos);
  ASSERT_EQ(bytes.find(absolute, where + 1), std::string::npos);
  patch(base + ".db", int64_t(where), recorded.data(), recorded.size());
  fs::rename(absolute, dir / leaf);

  Unopened u(base);
  ASSERT_EQ(bkOpen(u.ctx(), BKOPEN_FLAG_FILES), 0) << ::testing::PrintToString(u.c.messages());
  bkAreaDesc* a = u.area(7);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->numExtents, 1u);
  EXPECT_EQ(std::string(a->extents[0].qpath), dir / leaf);
  EXPECT_EQ(a->extents[0].extlen, int64_t(fs::file_size(dir / leaf)) - 1024);
}

TEST(AreaLoad, ExtentPathResolution) {
  struct Case {
    const char* recorded;
    const char* db;
    const char* want;  // null: does not fit
  } cases[] = {
      {"./a.d1", "/x/y/db", "/x/y/a.d1"},
      {"./a.d1", "/x/y/db.db", "/x/y/a.d1"},
      {"./sub/a.d1", "/db", "/sub/a.d1"},
      {"/abs/a.d1", "/x/y/db", "/abs/a.d1"},
      {"rel/a.d1", "/x/y/db", "rel/a.d1"},
      {"./a.d1", "db", "./a.d1"},
      // Any other path starting with "." is a path in the database's
      // folder too, not text glued to the folder's name.
      {"../a.d1", "/x/y/db", "/x/y/../a.d1"},
      {"../../z/a.d1", "/x/y/db", "/x/y/../../z/a.d1"},
      {".hidden/a.d1", "/x/y/db", "/x/y/.hidden/a.d1"},
      {"../a.d1", "db", "./../a.d1"},
      {"..", "/x/y/db", "/x/y/.."},
  };
  for (const Case& c : cases) {
    char out[BK_EXTENT_PATH_ROOM];
    ASSERT_TRUE(bkExtentPathResolve(c.recorded, c.db, out, sizeof out)) << c.recorded;
    EXPECT_STREQ(out, c.want) << c.recorded << " " << c.db;
  }
  char out[BK_EXTENT_PATH_ROOM];
  EXPECT_FALSE(bkExtentPathResolve(".", "/db", out, sizeof out));  // nothing at all
  char small[8];
  EXPECT_FALSE(bkExtentPathResolve("./a.d1", "/x/y/db", small, sizeof small));
  EXPECT_TRUE(bkExtentPathResolve("./a.d1", "db", small, sizeof small));
}

// An object block that counts more blocks than the files hold: the last
// (variable) extent grows to hold them, rounded up by the extension writer,
// and the total follows what was added; fewer: the total rises to the files.
TEST(AreaLoad, ObjectBlockAndFilesAreReconciled) {
  struct Case {
    int64_t delta;  // object total minus the blocks the files hold
  } cases[] = {{20}, {1}, {-5}, {0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delta);
    daktest::ScratchDir dir;
    const std::string base = dir / "db";
    ASSERT_EQ(daktest::makeObjectDb(base, 1024, daktest::typeOneAreas()), 0);
    const std::string path = daktest::extentPath(base, 7, 1);
    const int64_t held = int64_t(fs::file_size(path)) / 1024 - 1;
    setTypeOneTotal(path, 1024, held + c.delta);
    {
      Unopened u(base);
      ASSERT_EQ(bkOpen(u.ctx(), BKOPEN_FLAG_FILES), 0) << ::testing::PrintToString(u.c.messages());
      std::istringstream seen(pyExtents(1024, {{path, 1}}));
      std::string p;
      int64_t size = 0, total = 0;
      seen >> p >> size >> total;
      const int64_t nowHeld = size / 1024 - 1;
      if (c.delta > 0) {
        EXPECT_GE(nowHeld, held + c.delta);
        EXPECT_EQ(nowHeld % 16, 15);  // the file holds a multiple of 16 blocks
      } else {
        EXPECT_EQ(nowHeld, held);
      }
      EXPECT_EQ(total, nowHeld);
      bkAreaDesc* a = u.area(7);
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(a->endDbkey, (total + 1) << a->recbits);
      EXPECT_EQ(a->extents[0].extlen, nowHeld * 1024);
      ASSERT_EQ(u.c.disconnect(0), 0);
    }
  }
}

// The object block written back passes the extent's I/O table and is
// flushed before the open goes on; a flush that fails fails the area (11998).
std::string watchedPath;
int blockTwoWrites = 0, watchedSyncs = 0, watchedFd = -1;
bool failSync = false;

int countingWrite(dsmContext* ctx, iotbl* io, bkIoCounters* c, int64_t block, void* buf, int n, int shift) {
  if (watchedPath == io->path && block == 2) {
    ++blockTwoWrites;
    watchedFd = io->fd;
  }
  return bkioWriteBuffered(ctx, io, c, block, buf, n, shift);
}

int countingSync(int fd) {
  if (fd == watchedFd && blockTwoWrites > 0) {
    ++watchedSyncs;
    if (failSync) return -1;
  }
  return ::fdatasync(fd);
}

TEST(AreaLoad, ObjectBlockRewriteIsWrittenThroughItsTableAndFlushed) {
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail);
    daktest::ScratchDir dir;
    const std::string base = dir / "db";
    ASSERT_EQ(daktest::makeObjectDb(base, 1024, daktest::typeOneAreas()), 0);
    const std::string path = daktest::extentPath(base, 7, 1);
    const int64_t held = int64_t(fs::file_size(path)) / 1024 - 1;
    setTypeOneTotal(path, 1024, held - 4);
    watchedPath = path;
    blockTwoWrites = watchedSyncs = 0;
    watchedFd = -1;
    failSync = fail;
    bkioFunctions.writeBuffered = &countingWrite;
    bkioFunctions.sync = &countingSync;
    Unopened u(base);
    const int rc = bkOpen(u.ctx(), BKOPEN_FLAG_FILES);
    bkioFunctionsReset();
    EXPECT_EQ(blockTwoWrites, 1);
    EXPECT_GE(watchedSyncs, 1);
    EXPECT_EQ(rc, fail ? 2 : 0);
    EXPECT_EQ(hasMessage(u.c.messages(), 11998), fail);
    if (!fail) {
      std::istringstream seen(pyExtents(1024, {{path, 1}}));
      std::string p;
      int64_t size = 0, total = 0;
      seen >> p >> size >> total;
      EXPECT_EQ(total, held);
    }
  }
}

// Reads of block 2 of the watched file fail with EIO; any other read goes
// through.
int blockTwoReads = 0;
int failingBlockTwoRead(dsmContext* ctx, iotbl* io, bkIoCounters* c, int64_t block, void* buf,
                        int count, int shift) {
  if (io->path == watchedPath && block == BK_AREA_OBJBLOCK) {
    ++blockTwoReads;
    errno = EIO;
    return -1;
  }
  return bkioReadBuffered(ctx, io, c, block, buf, count, shift);
}

// An object block that cannot be read refuses its area (3543): the area is
// not opened as one without chains, counts or high-water mark.
TEST(AreaLoad, AnObjectBlockThatCannotBeReadRefusesTheArea) {
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail);
    daktest::ScratchDir dir;
    const std::string base = dir / "db";
    ASSERT_EQ(daktest::makeObjectDb(base, 1024, daktest::typeOneAreas()), 0);
    watchedPath = daktest::extentPath(base, 7, 1);
    blockTwoReads = 0;
    if (fail) bkioFunctions.readBuffered = &failingBlockTwoRead;
    Unopened u(base);
    const int rc = bkOpen(u.ctx(), BKOPEN_FLAG_FILES);
    bkioFunctionsReset();
    EXPECT_EQ(rc, fail ? 2 : 0);
    EXPECT_EQ(hasMessage(u.c.messages(), 3543), fail) << ::testing::PrintToString(u.c.messages());
    if (fail) {
      EXPECT_GE(blockTwoReads, 1);
    }
  }
}

// Block 2 of a data area that is not an object block, or whose Type II
// header leaves no room for the body, refuses the area (6854) and is not
// written back; the sound database opens.
TEST(AreaLoad, ADamagedObjectBlockRefusesTheArea) {
  constexpr int32_t kBlockSize = 1024;
  const size_t typeAt = offsetof(bkBlockHeader, bk_type);
  const size_t headerSizeAt = offsetof(bkBlockHeader, bkHeaderSize);
  const struct Case {
    const char* what;
    int32_t area;  // 7 Type I, 8 Type II
    size_t at;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"sound", 8, 0, {}},
      {"Type I, a row block's type", 7, typeAt, {RMBLK}},
      {"Type I, zeroed", 7, 0, std::vector<uint8_t>(kBlockSize, 0)},
      {"Type II, a row block's type", 8, typeAt, {RMBLK}},
      {"Type II, header past the block", 8, headerSizeAt, {0xff, 0xff}},
      {"Type II, header shorter than a Type II header", 8, headerSizeAt, {16, 0}},
      {"Type II, zeroed", 8, 0, std::vector<uint8_t>(kBlockSize, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    daktest::ScratchDir dir;
    const std::string base = dir / "db";
    ASSERT_EQ(daktest::makeObjectDb(base, kBlockSize, daktest::typeTwoAreas()), 0);
    const std::string extent = daktest::extentPath(base, c.area, 1);
    if (!c.bytes.empty())
      patch(extent, int64_t{BK_AREA_OBJBLOCK} * kBlockSize + int64_t(c.at), c.bytes.data(), c.bytes.size());
    // Block 2 as on disk: the open stamps the extent's header block, but a
    // refused area's object block is never written back.
    const auto blockTwo = [&] {
      return daktest::fileBytes(extent).substr(size_t{BK_AREA_OBJBLOCK} * kBlockSize, kBlockSize);
    };
    const std::string before = blockTwo();
    Unopened u(base);
    const int rc = bkOpen(u.ctx(), BKOPEN_FLAG_FILES);
    const bool damaged = !c.bytes.empty();
    EXPECT_EQ(rc, damaged ? 2 : 0);
    EXPECT_EQ(hasMessage(u.c.messages(), 6854), damaged) << ::testing::PrintToString(u.c.messages());
    EXPECT_TRUE(blockTwo() == before) << "block 2 was written";
  }
}

// Writes of the watched file past block 2 are counted and fail: an open
// refusing damaged counts writes no new block of the area.
int blockWritesPastTwo = 0;
int failingDataWrite(dsmContext* ctx, iotbl* io, bkIoCounters* c, int64_t block, void* buf, int n,
                     int shift) {
  if (io->path == watchedPath && block > BK_AREA_OBJBLOCK) {
    ++blockWritesPastTwo;
    errno = EIO;
    return -1;
  }
  return bkioWriteBuffered(ctx, io, c, block, buf, n, shift);
}

// Damaged counts in block 2 refuse the area before anything is written: a
// high-water mark below the area's own first blocks (the next block handed
// out would be the area block or the object block itself) with 6854, a
// total that no file may reach (its bytes past 64 bits among them, which
// once passed the size limit as the few bytes of their overflow) with
// 10601 and 11997. A negative total is fewer blocks counted than held and
// is raised to the files' size, as any such total is.
TEST(AreaLoad, DamagedMarksAndTotalsOfTheObjectBlockRefuseTheArea) {
  constexpr int32_t kBlockSize = 1024;
  constexpr int64_t kTotalAt = 96, kMarkAt = 104;  // in the object body
  const struct Case {
    const char* what;
    int32_t area;  // 7 Type I, 8 Type II of cluster size 8
    int64_t at;
    int64_t value;  // added to the files' blocks when `relative`
    bool relative;
    std::vector<int> refusal;  // empty: the area opens
  } cases[] = {
      {"Type I, mark 2 (a new area's)", 7, kMarkAt, 2, false, {}},
      {"Type I, mark 1", 7, kMarkAt, 1, false, {6854}},
      {"Type I, mark 0", 7, kMarkAt, 0, false, {6854}},
      {"Type I, mark -1", 7, kMarkAt, -1, false, {6854}},
      {"Type I, mark INT64_MIN", 7, kMarkAt, INT64_MIN, false, {6854}},
      {"Type II, mark 6", 8, kMarkAt, 6, false, {6854}},
      {"Type II, mark -8", 8, kMarkAt, -8, false, {6854}},
      {"Type I, total negative", 7, kTotalAt, -5, false, {}},
      {"Type I, total past 2 GB", 7, kTotalAt, (int64_t{1} << 31) / kBlockSize, true, {10601, 11997}},
      {"Type I, total whose bytes pass 64 bits", 7, kTotalAt, (int64_t{1} << 54) + 16, true,
       {10601, 11997}},
      {"Type I, total INT64_MAX", 7, kTotalAt, INT64_MAX, false, {10601, 11997}},
      {"Type II, total whose bytes pass 64 bits", 8, kTotalAt, (int64_t{1} << 54) + 16, true,
       {10601, 11997}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    daktest::ScratchDir dir;
    const std::string base = dir / "db";
    ASSERT_EQ(daktest::makeObjectDb(base, kBlockSize, daktest::typeTwoAreas()), 0);
    // The last extent grows; the first holds block 2.
    const std::string extent = daktest::extentPath(base, c.area, 1);
    const std::string last = daktest::extentPath(base, c.area, c.area == 8 ? 2 : 1);
    int64_t held = 0;
    for (int i = 1; fs::exists(daktest::extentPath(base, c.area, i)); ++i)
      held += int64_t(fs::file_size(daktest::extentPath(base, c.area, i))) / kBlockSize - 1;
    const std::string bytes = daktest::fileBytes(extent);
    uint16_t headerSize = 16;
    if (c.area == 8) std::memcpy(&headerSize, bytes.data() + 2 * kBlockSize + 18, 2);
    const int64_t value = c.relative ? held + c.value : c.value;
    patch(extent, 2 * kBlockSize + headerSize + c.at, &value, sizeof value);
    const auto blockTwo = [&] {
      return daktest::fileBytes(extent).substr(size_t{BK_AREA_OBJBLOCK} * kBlockSize, kBlockSize);
    };
    const std::string before = blockTwo();
    const auto lastSize = fs::file_size(last);
    watchedPath = last;
    blockWritesPastTwo = 0;
    bkioFunctions.writeBuffered = &failingDataWrite;
    bkioFunctions.writeUnBuffered = &failingDataWrite;
    Unopened u(base);
    const int rc = bkOpen(u.ctx(), BKOPEN_FLAG_FILES);
    bkioFunctionsReset();
    const std::vector<int> seen = u.c.messages();
    if (c.refusal.empty()) {
      EXPECT_EQ(rc, 0) << ::testing::PrintToString(seen);
      EXPECT_FALSE(hasMessage(seen, 6854));
    } else {
      EXPECT_EQ(rc, 2);
      for (const int m : c.refusal) EXPECT_TRUE(hasMessage(seen, m)) << m << " " << ::testing::PrintToString(seen);
      EXPECT_EQ(blockWritesPastTwo, 0);
      EXPECT_EQ(fs::file_size(last), lastSize);
      EXPECT_TRUE(blockTwo() == before) << "block 2 was written";
    }
  }
}

// With a fixed last extent the area cannot grow: 11999 and the area fails.
TEST(AreaLoad, FixedLastExtentCannotHoldTheObjectBlocksTotal) {
  daktest::ScratchDir dir;
  const std::string base = dir / "db";
  ASSERT_EQ(daktest::makeObjectDb(base, 1024, daktest::typeOneAreas()), 0);
  const std::string path = daktest::extentPath(base, 7, 1);
  const int64_t held = int64_t(fs::file_size(path)) / 1024 - 1;
  const int64_t sizeKb = int64_t(fs::file_size(path)) / 1024;
  for (const bool fixed : {true, false}) {
    SCOPED_TRACE(fixed);
    setTypeOneTotal(path, 1024, held + 3);
    Unopened u(base);
    const bkExtentRecord r{uint8_t(fixed ? BKETYPE_DATA | BKETYPE_FIXED : BKETYPE_DATA), fixed ? sizeKb : 0,
                           path.c_str()};
    bkAreaDesc* a = nullptr;
    const int rc = bkBuildExtentTable(u.ctx(), BKOPEN_FLAG_FILES, DSMAREA_TYPE_DATA, 7, 1, 1, 5, &a, 1,
                                      &r, nullptr);
    if (fixed) {
      EXPECT_EQ(rc, 2);
      EXPECT_EQ(a, nullptr);
      EXPECT_TRUE(hasMessage(u.c.messages(), 11999));
      EXPECT_EQ(int64_t(fs::file_size(path)) / 1024 - 1, held);  // unchanged
    } else {
      ASSERT_EQ(rc, 0);
      ASSERT_NE(a, nullptr);
      EXPECT_FALSE(hasMessage(u.c.messages(), 11999));
      EXPECT_GE(a->endDbkey, (held + 3 + 1) << 5);
      bkFreeFileTable(a);
    }
    ASSERT_EQ(u.c.disconnect(0), 0);
  }
}

TEST(AreaLoad, MaximumAreasBelowAnAreaInUse) {
  struct Case {
    int32_t maxAreas;
    int rc;
    bool message;
  } cases[] = {{0, 0, false}, {7, 0, false}, {10, 0, false}, {6, -1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxAreas);
    daktest::ScratchDir dir;
    const std::string base = dir / "db";
    ASSERT_EQ(daktest::makeObjectDb(base, 1024, daktest::typeOneAreas()), 0);
    Unopened u(base);
    u.db()->maxAreas = c.maxAreas;
    EXPECT_EQ(bkOpen(u.ctx(), BKOPEN_FLAG_FILES), c.rc);
    EXPECT_EQ(hasMessage(u.c.messages(), 13795), c.message);
    if (c.rc == 0) {
      EXPECT_EQ(u.db()->pbkAreas->slots, c.maxAreas ? c.maxAreas + 1 : DSMAREA_MAX + 1);
      EXPECT_NE(u.area(7), nullptr);
    }
  }
}

namespace {

// The descriptors of this process open on `path`.
int descriptorsOn(const std::string& path) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(e.path(), ec);
    if (!ec && target == fs::path(path)) ++n;
  }
  return n;
}

}  // namespace

// Two `_Area` rows for one area (a row whose number is not its key's): the
// walk builds the area again and keeps the later descriptor, and the files
// the earlier one opened are closed with it, not left open for the life of
// the process. The oracle is the same open without the second row.
TEST(AreaLoad, ASecondRowForAnAreaLeavesNoDescriptorsOfTheFirstOpen) {
  daktest::ScratchDir dir;
  const std::string base = dir / "db";
  std::vector<TestDbArea> areas = daktest::typeOneAreas();
  areas.push_back(TestDbArea{8, 1, 5, {16}, 0});
  ASSERT_EQ(daktest::makeObjectDb(base, 1024, areas), 0);
  const std::string seven = daktest::extentPath(base, 7, 1);
  int once = 0;
  {
    Unopened u(base);
    ASSERT_EQ(bkOpen(u.ctx(), BKOPEN_FLAG_FILES), 0);
    once = descriptorsOn(seven);
    ASSERT_GT(once, 0);
  }
  // Area 8's row made to name area 7: its number field (a one-byte LONG
  // before the name "Area 8") found and changed by Python.
  const std::string patched = daktest::python(
      "p = '" + base + ".db'\nd = bytearray(open(p, 'rb').read())\n"
      "i = d.find(b'Area 8')\nassert i > 2 and d.find(b'Area 8', i + 1) < 0, i\n"
      "assert d[i - 3:i] == bytes([1, 8, 6]), d[i - 3:i].hex()\n"
      "d[i - 2] = 7\nopen(p, 'wb').write(d)\nprint('patched')\n");
  ASSERT_EQ(patched, "patched\n");
  Unopened u(base);
  ASSERT_EQ(bkOpen(u.ctx(), BKOPEN_FLAG_FILES), 0) << ::testing::PrintToString(u.c.messages());
  ASSERT_NE(u.area(7), nullptr);
  EXPECT_EQ(u.area(8), nullptr);
  EXPECT_EQ(descriptorsOn(seven), once);
}

// A control-area-only open: area 1 from the structure file, area 6 from
// the control block's "." (the database's ".d1", raw: its file's length);
// read-only as well, area 6 is left out and the master block stays put.
TEST(AreaLoad, ControlAreaOnly) {
  daktest::ScratchDir dir;
  const std::string base = dir / "db";
  ASSERT_EQ(daktest::makeObjectDb(base, 1024, daktest::typeOneAreas()), 0);
  for (const bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly);
    Unopened u(base);
    const int flags = BKOPEN_FLAG_CONTROL | (readOnly ? BKOPEN_FLAG_READONLY : 0);
    ASSERT_EQ(bkOpen(u.ctx(), flags), 0) << ::testing::PrintToString(u.c.messages());
    EXPECT_EQ(u.db()->pbkAreas->slots, 7);
    ASSERT_NE(u.area(DSMAREA_CONTROL), nullptr);
    EXPECT_STREQ(u.area(DSMAREA_CONTROL)->extents[0].qpath, (base + ".db").c_str());
    EXPECT_EQ(u.area(DSMAREA_BI), nullptr);
    EXPECT_EQ(u.area(7), nullptr);
    if (readOnly) {
      EXPECT_EQ(u.area(DSMAREA_SCHEMA), nullptr);
      EXPECT_EQ(u.db()->pdbpub->qmstrbuf, 0u);
    } else {
      bkAreaDesc* six = u.area(DSMAREA_SCHEMA);
      ASSERT_NE(six, nullptr);
      EXPECT_STREQ(six->extents[0].qpath, (base + ".d1").c_str());
      EXPECT_EQ(six->extents[0].extentType, BKETYPE_DATA | BKETYPE_RAW | BKETYPE_FIXED);
      EXPECT_EQ(six->extents[0].extlen, int64_t(fs::file_size(base + ".d1")) - 1024);
      EXPECT_NE(u.db()->pdbpub->qmstrbuf, 0u);  // the master block is fixed in the pool
    }
    ASSERT_EQ(u.c.disconnect(0), 0);
  }
}

// The roots of the area and extent indexes come from the control block on
// disk. A walk of either that fails on its way (a root that is no index
// block of the area, or lies past it) says so (17885) and ends the open: it
// is neither the end of the rows nor a control area without its file.
TEST(AreaLoad, ADamagedIndexRootOfTheControlBlockIsNamed) {
  struct Case {
    const char* what;
    size_t at;  // offset in the control block
    uint32_t root;
  };
  daktest::ScratchDir dir;
  const std::string base = dir / "db";
  ASSERT_EQ(daktest::makeObjectDb(base, 1024, daktest::typeOneAreas()), 0);
  std::vector<char> made(1024);
  {
    std::ifstream in(base + ".db", std::ios::binary);
    in.seekg(1024);
    in.read(made.data(), 1024);
    ASSERT_TRUE(in.good());
  }
  for (const Case& c : {Case{"extent root past the area", offsetof(bkControlBlock, areaExtentRoot), 0x7FFFFFE0},
                        Case{"extent root on the control block", offsetof(bkControlBlock, areaExtentRoot), 1u << 5},
                        Case{"area root past the area", offsetof(bkControlBlock, areaRoot), 0x7FFFFFE0},
                        Case{"area root on the control block", offsetof(bkControlBlock, areaRoot), 1u << 5}}) {
    SCOPED_TRACE(c.what);
    patch(base + ".db", 1024, made.data(), made.size());
    patch(base + ".db", 1024 + int64_t(c.at), &c.root, sizeof c.root);
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      Unopened u(base);
      const int rc = bkOpen(u.ctx(), BKOPEN_FLAG_FILES);
      std::printf("\nREFUSED %d NAMED %d\n", int(rc != 0), int(hasMessage(u.c.messages(), 17885)));
      for (const int m : u.c.messages()) std::printf("MSG %d\n", m);
      std::fflush(stdout);
    });
    EXPECT_EQ(end.signal, 0) << end.status << end.out;
    EXPECT_NE(end.out.find("\nREFUSED 1 NAMED 1\n"), std::string::npos) << end.status << " [" << end.out << "]";
  }
  patch(base + ".db", 1024, made.data(), made.size());
}

// A walk of the area or extent index that fails below a sound root (here
// every cursor of the process is taken, so the walk cannot start) is no
// end of the rows: the list would come out short and the open go on with
// areas or extents missing. It says which index failed (17995) and
// refuses, at the open and in each walk alone.
TEST(AreaLoad, AWalkThatFailsBelowTheRootIsNoEndOfTheRows) {
  daktest::ScratchDir dir;
  const std::string base = dir / "db";
  ASSERT_EQ(daktest::makeObjectDb(base, 1024, daktest::typeOneAreas()), 0);
  bkControlBlock cb{};
  EXTHDR hdr{};
  {
    std::ifstream in(base + ".db", std::ios::binary);
    in.read(reinterpret_cast<char*>(&hdr), sizeof hdr);
    in.seekg(1024);
    in.read(reinterpret_cast<char*>(&cb), sizeof cb);
    ASSERT_TRUE(in.good());
  }
  const auto takeEveryCursor = [](dsmContext* ctx) {
    int taken = 0;
    for (;;) {
      cxCursorId id = CX_NO_CURSOR;
      if (!cxGetCursor(ctx, &id, 0)) return taken;
      ++taken;
    }
  };
  enum Walk { Open, Extents, Areas };
  for (const Walk walk : {Open, Extents, Areas}) {
    SCOPED_TRACE(int(walk));
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      Unopened u(base);
      if (walk != Open) CHILD_CHECK(bkOpen(u.ctx(), BKOPEN_FLAG_FILES) == 0);
      CHILD_CHECK(takeEveryCursor(u.ctx()) > 0);
      int rc = 0;
      int count = -1;
      if (walk == Open) {
        rc = bkOpen(u.ctx(), BKOPEN_FLAG_FILES);
      } else if (walk == Extents) {
        std::unique_ptr<bkExtentRow[]> rows(new bkExtentRow[BK_EXTENTS_MAX]);
        rc = bkForEachExtent(u.ctx(), cb.areaExtentRoot, 7, &count, rows.get());
      } else {
        rc = bkForEachArea(u.ctx(), BKOPEN_FLAG_FILES, u.db()->pbkAreas, &cb, &hdr, false);
      }
      std::printf("\nREFUSED %d NAMED %d COUNT %d\n", int(rc != 0), int(hasMessage(u.c.messages(), 17995)),
                  count);
      for (const int m : u.c.messages()) std::printf("MSG %d\n", m);
      std::fflush(stdout);
    });
    EXPECT_EQ(end.signal, 0) << end.status << end.out;
    EXPECT_NE(end.out.find("\nREFUSED 1 NAMED 1 "), std::string::npos) << end.status << " [" << end.out << "]";
    // Not taken for a control area whose row names another file.
    EXPECT_EQ(end.out.find("MSG 598\n"), std::string::npos) << end.out;
  }
}

// An extent of another database (its creation date differs) fails the
// open before any header is stamped; the repair utilities open it anyway.
TEST(AreaLoad, ForeignExtentIsRefusedUnlessRepairing) {
  daktest::ScratchDir dir;
  const std::string base = dir / "db";
  ASSERT_EQ(daktest::makeObjectDb(base, 1024, daktest::typeOneAreas()), 0);
  const std::string path = daktest::extentPath(base, 7, 1);
  const uint32_t other[2] = {12345, 12345};
  patch(path, 24, other, sizeof other);
  const std::vector<std::string> all = {base + ".db", base + ".b1", base + ".d1", path};
  const std::string before = pyStamps(base + ".db", all);
  struct Case {
    const char* user;
    int rc;
  } cases[] = {{"testdb", 2}, {"dakstrct unlock", 0}, {"dakstrct repair", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    Unopened u(base);
    std::snprintf(u.db()->connUserName, sizeof u.db()->connUserName, "%s", c.user);
    EXPECT_EQ(bkOpen(u.ctx(), BKOPEN_FLAG_FILES), c.rc) << ::testing::PrintToString(u.c.messages());
    if (c.rc != 0) {
      EXPECT_EQ(pyStamps(base + ".db", all), before);
    }
    ASSERT_EQ(u.c.disconnect(0), 0);
  }
}

// A read-only open stamps nothing and leaves the object blocks alone.
TEST(AreaLoad, ReadOnlyOpenChangesNothing) {
  daktest::ScratchDir dir;
  const std::string base = dir / "db";
  ASSERT_EQ(daktest::makeObjectDb(base, 1024, daktest::typeOneAreas()), 0);
  const std::string path = daktest::extentPath(base, 7, 1);
  const int64_t held = int64_t(fs::file_size(path)) / 1024 - 1;
  setTypeOneTotal(path, 1024, held - 3);
  const std::vector<std::string> all = {base + ".db", base + ".b1", base + ".d1", path};
  const std::string stamps = pyStamps(base + ".db", all);
  const std::string blocks = pyExtents(1024, {{path, 1}, {base + ".d1", 1}});
  Unopened u(base);
  ASSERT_EQ(bkOpen(u.ctx(), BKOPEN_FLAG_FILES | BKOPEN_FLAG_READONLY), 0)
      << ::testing::PrintToString(u.c.messages());
  ASSERT_NE(u.area(7), nullptr);
  EXPECT_EQ(u.area(7)->endDbkey, (held - 3 + 1) << 5);  // as the object block says
  EXPECT_EQ(pyStamps(base + ".db", all), stamps);
  EXPECT_EQ(pyExtents(1024, {{path, 1}, {base + ".d1", 1}}), blocks);
}

// A read-only open takes the object block's total as it is, but one whose
// end no dbkey can address is damage (6854): the area's end once wrapped
// into a small or negative dbkey, or overflowed. Nothing is written.
TEST(AreaLoad, ReadOnlyOpenRefusesATotalPastEveryDbkey) {
  constexpr int64_t kLastAddressable = (INT64_MAX >> 5) - 1;  // recbits 5
  const struct Case {
    int64_t total;
    bool refused;
  } cases[] = {{INT64_MAX, true}, {kLastAddressable + 1, true}, {int64_t{1} << 60, true},
               {kLastAddressable, false}, {1000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total);
    daktest::ScratchDir dir;
    const std::string base = dir / "db";
    ASSERT_EQ(daktest::makeObjectDb(base, 1024, daktest::typeOneAreas()), 0);
    const std::string path = daktest::extentPath(base, 7, 1);
    setTypeOneTotal(path, 1024, c.total);
    const std::string before = daktest::fileBytes(path);
    Unopened u(base);
    const int rc = bkOpen(u.ctx(), BKOPEN_FLAG_FILES | BKOPEN_FLAG_READONLY);
    EXPECT_EQ(rc, c.refused ? 2 : 0) << ::testing::PrintToString(u.c.messages());
    EXPECT_EQ(hasMessage(u.c.messages(), 6854), c.refused);
    if (!c.refused) {
      ASSERT_NE(u.area(7), nullptr);
      EXPECT_EQ(u.area(7)->endDbkey, (c.total + 1) << 5);
    }
    EXPECT_TRUE(daktest::fileBytes(path) == before);
  }
}

// The descriptors each kind of area gets: with reliable (raw) writes a
// data area's only (or schema area's first) extent and the last of several
// get a synchronous descriptor beside the buffered one (mode 3), the
// before-image extents only a synchronous one (mode 4); with direct I/O
// every data and before-image extent is synchronous only; with neither,
// buffered only (mode 1).
TEST(AreaLoad, DescriptorsFollowTheWriteSettings) {
  daktest::ScratchDir dir;
  const std::string base = dir / "db";
  ASSERT_EQ(daktest::makeObjectDb(base, 1024, daktest::typeTwoAreas()), 0);
  struct Case {
    uint8_t raw;
    int32_t directio;
    int32_t control, bi, six, seven, eightFirst, eightLast;
  } cases[] = {
      {0, 0, 1, 1, 1, 1, 1, 1},
      {1, 0, 3, 4, 3, 3, 1, 3},
      {0, 1, 4, 4, 4, 4, 4, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.raw) * 10 + c.directio);
    Unopened u(base);
    u.db()->pdbpub->raw = c.raw;
    u.db()->pdbpub->directio = c.directio;
    ASSERT_EQ(bkOpen(u.ctx(), BKOPEN_FLAG_FILES), 0) << ::testing::PrintToString(u.c.messages());
    EXPECT_EQ(u.area(DSMAREA_CONTROL)->extents[0].openMode, c.control);
    EXPECT_EQ(u.area(DSMAREA_BI)->extents[0].openMode, c.bi);
    EXPECT_EQ(u.area(DSMAREA_SCHEMA)->extents[0].openMode, c.six);
    EXPECT_EQ(u.area(7)->extents[0].openMode, c.seven);
    ASSERT_EQ(u.area(8)->numExtents, 2u);
    EXPECT_EQ(u.area(8)->extents[0].openMode, c.eightFirst);
    EXPECT_EQ(u.area(8)->extents[1].openMode, c.eightLast);
    u.db()->pdbpub->raw = 0;
    u.db()->pdbpub->directio = 0;
    ASSERT_EQ(u.c.disconnect(0), 0);
  }
}

// Every extent of the areas up to a number opened again into the process's
// I/O table; a file that cannot be opened fails the call with 43.
TEST(AreaLoad, OpenAllFilesReopensEveryExtent) {
  daktest::ScratchDir dir;
  const std::string base = dir / "db";
  ASSERT_EQ(daktest::makeObjectDb(base, 1024, daktest::typeOneAreas()), 0);
  Unopened u(base);
  ASSERT_EQ(bkOpen(u.ctx(), BKOPEN_FLAG_FILES), 0);
  bkIoTableArray* t = u.db()->pbkiotbl;
  auto forget = [&](bkExtentDesc& x) {
    ASSERT_GE(x.ioSlot, 0);
    bkioClose(u.ctx(), t->slots[x.ioSlot], 0);
    std::free(t->slots[x.ioSlot]);  // the table owns its slots; an emptied one is ours to free
    t->slots[x.ioSlot] = nullptr;
    x.ioSlot = -1;
  };
  bkExtentDesc& seven = u.area(7)->extents[0];
  bkExtentDesc& six = u.area(DSMAREA_SCHEMA)->extents[0];
  forget(seven);
  forget(six);
  EXPECT_EQ(bkOpenAllFiles(u.ctx(), 6), 0);
  EXPECT_GE(six.ioSlot, 0);
  EXPECT_EQ(seven.ioSlot, -1);  // above the highest area asked for
  EXPECT_EQ(bkOpenAllFiles(u.ctx(), u.db()->pbkAreas->highest), 0);
  ASSERT_GE(seven.ioSlot, 0);
  EXPECT_GT(t->slots[seven.ioSlot]->fd, 0);
  EXPECT_FALSE(hasMessage(u.c.messages(), 43));

  forget(seven);
  fs::rename(seven.qpath, std::string(seven.qpath) + ".gone");
  EXPECT_EQ(bkOpenAllFiles(u.ctx(), u.db()->pbkAreas->highest), -1);
  EXPECT_TRUE(hasMessage(u.c.messages(), 43));
  fs::rename(std::string(seven.qpath) + ".gone", seven.qpath);
}

// ---- the row decoders -----------------------------------------------------------------

struct Row {
  std::vector<uint8_t> buf = std::vector<uint8_t>(4096);
  uint32_t len = 0;
  Row(int32_t table, uint16_t fields) {
    EXPECT_EQ(recRecordNew(table, buf.data(), uint32_t(buf.size()), &len, fields, 0), 0);
  }
  Row& longv(uint32_t n, int32_t v, uint32_t ind = REC_VALUE) {
    EXPECT_EQ(recPutLONG(buf.data(), uint32_t(buf.size()), &len, n, 0, v, ind), 0);
    return *this;
  }
  Row& text(uint32_t n, const std::string& v) {
    recBytes b{};
    b.pbytes = reinterpret_cast<uint8_t*>(const_cast<char*>(v.data()));
    b.length = b.size = uint32_t(v.size());
    EXPECT_EQ(recPutBYTES(buf.data(), uint32_t(buf.size()), &len, n, 0, b, REC_VALUE), 0);
    return *this;
  }
  // The row in a heap block of exactly its length.
  std::vector<uint8_t> image() const { return {buf.begin(), buf.begin() + len}; }
};

struct Messages {
  dsmContext* ctx = nullptr;
  dbcontext db{};
  dbshm pub{};
  std::vector<int> seen;
  static int keep(void* data, int, const char*, int number, const char*, char*, MsgArgs) {
    static_cast<Messages*>(data)->seen.push_back(number);
    return 0;
  }
  Messages() {
    dsmContextCreate(&ctx);
    ctx->pdbcontext = &db;
    db.pdbpub = &pub;
    dsmContextSetVoidFunction(ctx, DSM_TAGCONTEXT_MSGCALLBACK, reinterpret_cast<dsmVoidFunction>(&keep));
    dsmContextSetVoidPointer(ctx, DSM_TAGCONTEXT_MSGCALLBACK_DATA, this);
  }
  ~Messages() {
    ctx->pdbcontext = nullptr;
    dsmContextDelete(ctx);
  }
};

Row areaRow(int32_t number, int32_t version, int32_t cluster, int32_t recbits, int32_t attrib) {
  Row r(-71, 12);
  r.longv(2, version).longv(3, number).text(4, "Area").longv(5, 6).longv(7, attrib).longv(8, cluster);
  r.longv(9, 1024).longv(10, recbits);
  return r;
}

TEST(AreaRows, AreaRowsDecodeOrAreRefused) {
  Messages m;
  bkAreaRow a{};
  std::vector<uint8_t> row = areaRow(12, 7, 64, 6, 0x40).image();
  ASSERT_EQ(bkAreaRowDecode(m.ctx, row.data(), int32_t(row.size()), &a), BKROW_OK);
  EXPECT_EQ(a.number, 12);
  EXPECT_EQ(a.type, 6);
  EXPECT_EQ(a.version, 7);
  EXPECT_EQ(a.clusterSize, 64);
  EXPECT_EQ(a.recbits, 6);
  EXPECT_EQ(a.attributes, 0x40);

  // A cluster size of 0 is 1; an unknown attribute word is 0.
  Row zero = areaRow(8, 1, 0, 5, 0);
  zero.longv(7, 0, REC_UNKNOWN);
  row = zero.image();
  ASSERT_EQ(bkAreaRowDecode(m.ctx, row.data(), int32_t(row.size()), &a), BKROW_OK);
  EXPECT_EQ(a.clusterSize, 1);
  EXPECT_EQ(a.attributes, 0);

  // A Type II area hands out clusters of 8, 64 or 512 blocks, the sizes an
  // area is made with; any other size in its row is damage, which every
  // cluster note of the area would meet (or, at 0 or 1, a cluster without
  // its links). A Type I row keeps the size it holds.
  const std::set<int32_t> typeTwoSizes = {8, 64, 512};
  for (int32_t cluster = 0; cluster <= 0xffff; ++cluster) {
    for (const int32_t version : {2, 7}) {
      row = areaRow(9, version, cluster, 6, 0).image();
      const int rc = bkAreaRowDecode(m.ctx, row.data(), int32_t(row.size()), &a);
      ASSERT_EQ(rc, typeTwoSizes.count(cluster) ? BKROW_OK : BKROW_MISSING) << version << " " << cluster;
    }
  }
  for (const int32_t cluster : {0, 1}) {
    row = areaRow(9, 1, cluster, 6, 0).image();
    EXPECT_EQ(bkAreaRowDecode(m.ctx, row.data(), int32_t(row.size()), &a), BKROW_OK) << cluster;
  }

  // Every field the open needs, unknown in turn; a row too short to hold it.
  for (const uint32_t field : {2u, 3u, 5u, 8u, 10u}) {
    SCOPED_TRACE(field);
    Row r = areaRow(8, 1, 1, 5, 0);
    r.longv(field, 0, REC_UNKNOWN);
    row = r.image();
    EXPECT_EQ(bkAreaRowDecode(m.ctx, row.data(), int32_t(row.size()), &a), BKROW_MISSING);
  }
  // A cut row decodes only while every field it needs lies within it, and
  // then as the whole row does.
  row = areaRow(8, 1, 1, 5, 0).image();
  int decoded = 0;
  for (size_t cut = 0; cut < row.size(); ++cut) {
    std::vector<uint8_t> part(row.begin(), row.begin() + long(cut));
    bkAreaRow p{};
    const int rc = bkAreaRowDecode(m.ctx, part.data(), int32_t(part.size()), &p);
    if (cut < 12) {
      EXPECT_EQ(rc, BKROW_MISSING) << cut;
    }
    if (rc == BKROW_MISSING) {
      EXPECT_EQ(decoded, 0) << cut;  // once whole, longer cuts stay whole
      continue;
    }
    ASSERT_EQ(rc, BKROW_OK) << cut;
    ++decoded;
    EXPECT_EQ(p.number, 8);
    EXPECT_EQ(p.version, 1);
    EXPECT_EQ(p.recbits, 5);
  }
  EXPECT_LT(decoded, int(row.size()) - 10);
  EXPECT_TRUE(m.seen.empty());

  // Longer than 333 bytes: 7108, whatever the bytes.
  std::vector<uint8_t> big(334, 0);
  EXPECT_EQ(bkAreaRowDecode(m.ctx, big.data(), 334, &a), BKROW_TOO_LONG);
  EXPECT_EQ(m.seen, std::vector<int>{7108});
  m.seen.clear();
  big.resize(333);
  EXPECT_EQ(bkAreaRowDecode(m.ctx, big.data(), 333, &a), BKROW_MISSING);
  EXPECT_TRUE(m.seen.empty());
}

Row extentRow(int32_t type, int32_t sizeKb, const std::string& path) {
  Row r(-72, 11);
  r.longv(3, 1).longv(4, 1).longv(5, 7).longv(6, type).longv(9, sizeKb).text(10, path);
  return r;
}

TEST(AreaRows, ExtentRowsDecodeOrAreRefused) {
  Messages m;
  bkExtentRow x{};
  struct Case {
    int32_t type, sizeKb;
    std::string path;
    int rc;
    std::string want;
  } cases[] = {
      {33, 64, "/d/db_7.d1", BKROW_OK, "/d/db_7.d1"},
      {1, 0, "./db_7.d2", BKROW_OK, "/data/db_7.d2"},
      {2, 0, std::string(301, 'p'), BKROW_OK, std::string(301, 'p')},
      {2, 0, std::string(302, 'p'), BKROW_MISSING, ""},
      {1, 0, "", BKROW_MISSING, ""},
      {0, 0, "/d/x", BKROW_MISSING, ""},
      {1, -1, "/d/x", BKROW_MISSING, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.size());
    std::vector<uint8_t> row = extentRow(c.type, c.sizeKb, c.path).image();
    const int rc = int(row.size()) > BK_AREA_ROW_MAX
                       ? BKROW_TOO_LONG
                       : bkExtentRowDecode(m.ctx, row.data(), int32_t(row.size()), "/data/db", &x);
    if (int(row.size()) > BK_AREA_ROW_MAX) continue;  // the long path makes a long row
    EXPECT_EQ(rc, c.rc);
    if (rc == BKROW_OK) {
      EXPECT_EQ(x.type, c.type);
      EXPECT_EQ(x.sizeKb, c.sizeKb);
      EXPECT_EQ(std::string(x.path), c.want);
    }
  }
  EXPECT_TRUE(m.seen.empty());
  std::vector<uint8_t> row = extentRow(1, 0, std::string(330, 'q')).image();
  ASSERT_GT(row.size(), 333u);
  EXPECT_EQ(bkExtentRowDecode(m.ctx, row.data(), int32_t(row.size()), "/data/db", &x), BKROW_TOO_LONG);
  EXPECT_EQ(m.seen, std::vector<int>{7112});
  // Cut rows never decode a path from beyond their end.
  row = extentRow(1, 0, "/d/db_7.d1").image();
  for (size_t cut = 0; cut < row.size(); ++cut) {
    std::vector<uint8_t> part(row.begin(), row.begin() + long(cut));
    std::memset(x.path, 'z', sizeof x.path);
    const int rc = bkExtentRowDecode(m.ctx, part.data(), int32_t(part.size()), "/data/db", &x);
    if (rc == BKROW_OK) {
      EXPECT_STREQ(x.path, "/d/db_7.d1") << cut;
    } else {
      EXPECT_EQ(rc, BKROW_MISSING) << cut;
    }
    if (cut < 20) {
      EXPECT_EQ(rc, BKROW_MISSING) << cut;
    }
  }
}

// ---- the block-size checks and the old object block ---------------------------------------

TEST(AreaOpen, BlockSizeChecks) {
  Messages m;
  std::vector<std::string> names = {"a", "b", "c"};
  bkExtentDesc x[4] = {};
  x[0].extentType = BKETYPE_DATA | BKETYPE_FIXED;  // fixed, header block and 7 blocks
  x[0].extlen = 7 * 1024;
  x[0].extFirstOffset = 1024;
  x[1].extentType = BKETYPE_BI;  // variable, half a block too long
  x[1].extlen = 3 * 1024 + 512;
  x[1].extFirstOffset = 1024;
  x[2].extentType = BKETYPE_DATA | BKETYPE_FIXED;  // fixed, 100 bytes out
  x[2].extlen = 2048 + 100;
  for (int i = 0; i < 3; ++i) x[i].qpath = names[size_t(i)].data();
  struct Case {
    int mode;
    int rc;
    size_t messages;
  } cases[] = {{BKCHECK_FIXED, 1, 1}, {BKCHECK_ALL, 1, 2}, {BKCHECK_FIXED | BKCHECK_ALL, 1, 2}};
  for (const Case& c : cases) {
    m.seen.clear();
    EXPECT_EQ(bkCheckBlocksize(m.ctx, 1024, c.mode, x, "/d/db"), c.rc);
    EXPECT_EQ(m.seen.size(), c.messages);
    for (int n : m.seen) EXPECT_EQ(n, 4522);
  }
  m.seen.clear();
  EXPECT_EQ(bkCheckBlocksize(m.ctx, 0, BKCHECK_ALL, x, "/d/db"), 1);
  EXPECT_EQ(m.seen, std::vector<int>{4521});
  m.seen.clear();
  EXPECT_EQ(bkCheckBlocksize(m.ctx, 1024, BKCHECK_ALL, x, "/d/db"), 1);

  // Trimming cuts the before-image extent to whole blocks (9443), after
  // which the sizes pass.
  bkExtentRecord r[1] = {{BKETYPE_BI, 0, "b"}};
  bkAreaDesc* a = bkLoadFileTable(m.ctx, 1, r);
  ASSERT_NE(a, nullptr);
  a->extents[0].extlen = 3 * 1024 + 512;
  a->extents[0].extFirstOffset = 1024;
  m.seen.clear();
  EXPECT_EQ(bkTrimExtents(m.ctx, a, 1024, "/d/db"), 0);
  EXPECT_EQ(a->extents[0].extlen, 3 * 1024);
  EXPECT_EQ(m.seen, std::vector<int>{9443});
  bkFreeFileTable(a);
}

TEST(AreaOpen, OldObjectBlockIsWidened) {
  // Python packs the old body and the new one it must become.
  const std::string out = daktest::python(
      "import struct, sys\n"
      "hdr = bytes(range(16))\n"
      "old = hdr + struct.pack('<II3i3I3i', 4000000000, 77, -5, 96, 0x7fffffff, 1, 4294967295, 3,"
      " -1, 128, 2)\n"
      "old += bytes(1024 - len(old))\n"
      "new = struct.pack('<II3q3I3qHHQqq', 0, 0, -5, 96, 0x7fffffff, 0, 0, 0, -1, 128, 2, 0, 0, 0, 0, 0)\n"
      "new += struct.pack('<qq3q', 4000000000, 77, 1, 4294967295, 3)\n"
      "want = hdr + new + bytes(1024 - 16 - len(new))\n"
      "print(old.hex()); print(want.hex())\n");
  std::istringstream lines(out);
  std::string oldHex, wantHex;
  lines >> oldHex >> wantHex;
  ASSERT_EQ(oldHex.size(), 2048u);
  auto bytes = [](const std::string& h) {
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < h.size(); i += 2) v.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
    return v;
  };
  const std::vector<uint8_t> old = bytes(oldHex), want = bytes(wantHex);
  std::vector<uint8_t> got(1024, 0xee);
  bkObjblkConv(nullptr, got.data(), old.data(), 1024);
  EXPECT_EQ(got, want);
}

}  // namespace

}  // namespace bkopen_test
