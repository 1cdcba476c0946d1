// Growth of extent files: the block count an extension writes, how new
// blocks are formatted, the size limits, the choice of the extent that
// grows, the data-area limits and warnings. Files are read back with
// Python's struct.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "storagetest.h"
#include "support/forked.h"
#include "engine/storage/bkxtn.h"
#include "engine/storage/blkhdr_format.h"

using namespace dak;

// Its own namespace: the folder's test files are compiled as one unit.
namespace xtn_test {

namespace {

// Bytes written through the I/O table since the last reset, in all and
// through the synchronous function.
int64_t bytesWritten = 0;
int64_t bytesWrittenSync = 0;
// Writes past this many bytes in all are cut short (half the blocks asked).
int64_t failAfter = -1;
// The number of writes and the largest, in bytes; the flushes and the bytes
// written when the last one began.
int writes = 0;
int64_t largestWrite = 0;
int flushes = 0;
int64_t writtenAtFlush = -1;

void noteWrite(int64_t bytes) {
  ++writes;
  largestWrite = std::max(largestWrite, bytes);
}

int countingSync(int fd) {
  ++flushes;
  writtenAtFlush = bytesWritten;
  return ::fdatasync(fd);
}

int countingWrite(dsmContext* ctx, iotbl* io, bkIoCounters* c, int64_t off, void* buf, int n,
                  int shift) {
  if (failAfter >= 0 && bytesWritten + (static_cast<int64_t>(n) << shift) > failAfter) {
    n /= 2;
    if (n == 0) {
      errno = EIO;
      return -1;
    }
  }
  const int got = bkioWriteBuffered(ctx, io, c, off, buf, n, shift);
  if (got > 0) bytesWritten += static_cast<int64_t>(got) << shift;
  if (got > 0) noteWrite(static_cast<int64_t>(got) << shift);
  if (failAfter >= 0 && got == n) errno = EIO;
  return got;
}

int countingWriteSync(dsmContext* ctx, iotbl* io, bkIoCounters* c, int64_t off, void* buf,
                      int n, int shift) {
  const int got = bkioWriteUnBuffered(ctx, io, c, off, buf, n, shift);
  if (got > 0) bytesWritten += static_cast<int64_t>(got) << shift;
  if (got > 0) bytesWrittenSync += static_cast<int64_t>(got) << shift;
  if (got > 0) noteWrite(static_cast<int64_t>(got) << shift);
  return got;
}

struct Growth : ::testing::Test {
  sttest::Env env;
  void SetUp() override {
    bytesWritten = 0;
    bytesWrittenSync = 0;
    failAfter = -1;
    writes = 0;
    largestWrite = 0;
    flushes = 0;
    writtenAtFlush = -1;
    bkioFunctions.writeBuffered = countingWrite;
    bkioFunctions.writeUnBuffered = countingWriteSync;
    bkioFunctions.sync = countingSync;
    ASSERT_EQ(bkAreaTableCreate(env.ctx, 20), 0);
  }
  void TearDown() override {
    bkioFunctionsReset();
    failAfter = -1;
  }

  // An area of the given extents; extent i's file holds `blocks[i]` blocks
  // of 1 << shift bytes (block 0 the header, filled with 0x5a), and its
  // descriptor says so (an empty file has no header block yet).
  bkAreaDesc* area(int number, int32_t type, uint8_t kind, uint32_t shift,
                   const std::vector<int64_t>& blocks, const std::vector<int64_t>& sizes = {},
                   uint8_t fixedMask = 0) {
    std::vector<std::string> paths;
    std::vector<bkExtentRecord> recs;
    for (size_t i = 0; i < blocks.size(); ++i)
      paths.push_back(env.path("a" + std::to_string(number) + "_" + std::to_string(i)));
    for (size_t i = 0; i < blocks.size(); ++i) {
      const uint8_t fixed = (fixedMask >> i) & 1 ? BKETYPE_FIXED : 0;
      recs.push_back(sttest::extent(kind | fixed, sizes.empty() ? 0 : sizes[i], paths[i]));
      std::string bytes(static_cast<size_t>(blocks[i] << shift), '\0');
      if (blocks[i] > 0) std::memset(bytes.data(), 0x5a, size_t{1} << shift);
      sttest::writeFile(paths[i], bytes);
    }
    bkAreaDesc* a = bkLoadFileTable(env.ctx, static_cast<int>(recs.size()), recs.data());
    a->areaNumber = static_cast<uint32_t>(number);
    a->areaType = type;
    sttest::sizeExtents(a, shift, std::vector<int64_t>(blocks.size(), 0));
    for (size_t i = 0; i < blocks.size(); ++i) {
      bkExtentDesc& x = a->extents[i];
      x.extFirstOffset = blocks[i] > 0 ? int64_t{1} << shift : 0;
      x.extlen = blocks[i] > 0 ? (blocks[i] - 1) << shift : 0;
      x.openMode = kind == BKETYPE_DATA ? BKOPEN_BOTH : BKOPEN_UNBUFFERED;
    }
    a->blockSize = 1u << shift;
    EXPECT_EQ(bkAreaTablePut(env.ctx, a), 0);
    return a;
  }

  // File size, then for every block the word at `offset` (or the type and
  // chain bytes at 4 and 5 when offset is -1), as Python reads the file.
  // Several files at once (one Python start): their scans one after the
  // other.
  std::string scan(const std::vector<std::string>& paths, int blockSize, int offset) {
    std::string list;
    for (const std::string& p : paths) list += "'" + p + "',";
    return daktest::python(
        "import struct,os\n"
        "bs=" + std::to_string(blockSize) + "\n"
        "off=" + std::to_string(offset) + "\n"
        "for p in [" + list + "]:\n"
        "  d=open(p,'rb').read()\n"
        "  print(os.path.getsize(p)//bs, os.path.getsize(p)%bs)\n"
        "  for i in range(len(d)//bs):\n"
        "    b=d[i*bs:(i+1)*bs]\n"
        "    v=struct.unpack_from('<BB',b,4) if off<0 else struct.unpack_from('<I',b,off)[0]\n"
        "    print(i,v)\n");
  }
  std::string scan(const std::string& path, int blockSize, int offset) {
    return scan(std::vector<std::string>{path}, blockSize, offset);
  }
};

// Expected scan text: `before` blocks kept as they were (0x5a header,
// zeros after), then new blocks; `stamp(i)` names each new block's value.
std::string expectScan(int64_t before, int64_t after, const std::string& header,
                       const std::string& kept, const std::string& fresh,
                       const std::string& freshAtZero) {
  std::string s = std::to_string(after) + " 0\n";
  for (int64_t i = 0; i < after; ++i) {
    const std::string& v = i >= before ? (i == 0 ? freshAtZero : fresh) : (i == 0 ? header : kept);
    s += std::to_string(i) + " " + v + "\n";
  }
  return s;
}

TEST_F(Growth, BlocksWrittenRoundTheFileToSixteenBlocksButOneForAnEmptyFile) {
  // File blocks before, blocks asked, blocks the extension writes.
  struct Case {
    int64_t before, asked, written;
  } cases[] = {
      {0, 1, 1},   {0, 2, 16},  {0, 16, 16}, {0, 17, 32}, {1, 1, 15},  {1, 15, 15},
      {1, 16, 31}, {15, 1, 1},  {15, 2, 17}, {16, 1, 16}, {16, 16, 16}, {17, 1, 15},
  };
  const int kShift = 10, kBlock = 1 << kShift;
  int number = 3;
  std::vector<std::string> paths;
  std::string want;
  for (const Case& c : cases) {
    bkAreaDesc* a = area(number++, DSMAREA_TYPE_BI, BKETYPE_BI, kShift, {c.before});
    bkExtentDesc& x = a->extents[0];
    bytesWritten = 0;
    EXPECT_EQ(bkxtnfile(env.ctx, &x, a, c.asked), c.written) << c.before << "+" << c.asked;
    EXPECT_EQ(bytesWritten, c.written * kBlock) << c.before << "+" << c.asked;
    const int64_t after = c.before + c.written;
    // The descriptor covers the file: data blocks after the header.
    EXPECT_EQ(x.extlen + x.extFirstOffset, after * kBlock) << c.before << "+" << c.asked;
    EXPECT_EQ(x.extensions, 1);
    // Every new block but the header block carries the log version.
    paths.push_back(x.qpath);
    want += expectScan(c.before, after, std::to_string(0x5a5a5a5a), "0", "7", "0");
  }
  EXPECT_EQ(scan(paths, kBlock, 12), want);
  EXPECT_TRUE(env.messages.empty());
}

TEST_F(Growth, NewBlocksAreFormattedForTheirKind) {
  const int kShift = 11, kBlock = 1 << kShift;
  // Data blocks: empty (type 7) and on no chain (127), the header included.
  bkAreaDesc* d = area(6, DSMAREA_TYPE_DATA, BKETYPE_DATA, kShift, {0});
  EXPECT_EQ(bkxtnfile(env.ctx, &d->extents[0], d, 3), 16);
  EXPECT_EQ(scan(d->extents[0].qpath, kBlock, -1),
            expectScan(0, 16, "", "", "(" + std::to_string(EMPTYBLK) + ", 127)",
                       "(" + std::to_string(EMPTYBLK) + ", 127)"));
  // Transaction-log blocks take the version at offset 8, after-image ones
  // at 12; block 0 of a new file stays bare.
  bkAreaDesc* t = area(8, DSMAREA_TYPE_TL, BKETYPE_TL, kShift, {0});
  EXPECT_EQ(bkxtnfile(env.ctx, &t->extents[0], t, 2), 16);
  EXPECT_EQ(scan(t->extents[0].qpath, kBlock, 8), expectScan(0, 16, "", "", "7", "0"));
  bkAreaDesc* ai = area(9, DSMAREA_TYPE_AI, BKETYPE_AI, kShift, {1});
  EXPECT_EQ(bkxtnfile(env.ctx, &ai->extents[0], ai, 20), 31);
  EXPECT_EQ(scan(ai->extents[0].qpath, kBlock, 12),
            expectScan(1, 32, std::to_string(0x5a5a5a5a), "0", "7", "0"));
  EXPECT_TRUE(env.messages.empty());
}

TEST_F(Growth, AFileEndingInsideABlockIsFilledFirst) {
  const int kShift = 10, kBlock = 1 << kShift;
  bkAreaDesc* a = area(3, DSMAREA_TYPE_BI, BKETYPE_BI, kShift, {2});
  bkExtentDesc& x = a->extents[0];
  // 100 bytes of a second data block: the file ends inside block 2.
  std::string file = sttest::readFile(x.qpath);
  file.append(100, '\x33');
  sttest::writeFile(x.qpath, file);
  x.extlen += 100;
  EXPECT_EQ(bkxtnfile(env.ctx, &x, a, 1), 13);  // 3 whole blocks, then up to 16
  EXPECT_EQ(x.extlen + x.extFirstOffset, 16 * kBlock);
  const std::string py = daktest::python(
      "import struct\n"
      "d=open('" + std::string(x.qpath) + "','rb').read()\n"
      "bs=" + std::to_string(kBlock) + "\n"
      "print(len(d)//bs, d[2*bs:2*bs+100]==b'\\x33'*100, d[2*bs+100:3*bs]==bytes(bs-100),"
      " [struct.unpack_from('<I',d,i*bs+12)[0] for i in range(3,16)]==[7]*13)\n");
  EXPECT_EQ(py, "16 True True True\n");
}

TEST_F(Growth, SizeLimitsRefuseBeforeWritingAndRoundingStopsAtTheMaximum) {
  // A maximum of 1024 KB with 8192-byte blocks: 128 blocks fit, 129 do not.
  const int kShift = 13, kBlock = 1 << kShift;
  bkAreaDesc* a = area(3, DSMAREA_TYPE_BI, BKETYPE_BI, kShift, {1}, {1024});
  bkExtentDesc& x = a->extents[0];
  EXPECT_EQ(bkxtnfile(env.ctx, &x, a, 128), 0);
  ASSERT_EQ(env.numbers(), std::vector<int>{10601});
  EXPECT_EQ(env.messages[0].args, (std::vector<std::string>{x.qpath, std::to_string(129 * kBlock)}));
  EXPECT_EQ(bytesWritten, 0);
  EXPECT_EQ(x.extlen, 0);
  EXPECT_EQ(env.pub.shutdownFlag, 0);
  EXPECT_EQ(bkxtnfile(env.ctx, &x, a, 127), 127);
  struct stat st {};
  ASSERT_EQ(::stat(x.qpath, &st), 0);
  EXPECT_EQ(st.st_size, 128 * kBlock);

  // A maximum of 1000 KB with 1024-byte blocks: 995 blocks round to 1008,
  // past the maximum; the extension stops at 1000.
  bkAreaDesc* b = area(4, DSMAREA_TYPE_BI, BKETYPE_BI, 10, {990}, {1000});
  EXPECT_EQ(bkxtnfile(env.ctx, &b->extents[0], b, 5), 10);
  ASSERT_EQ(::stat(b->extents[0].qpath, &st), 0);
  EXPECT_EQ(st.st_size, 1000 * 1024);
  EXPECT_EQ(bkxtnfile(env.ctx, &b->extents[0], b, 1), 0);
  EXPECT_EQ(env.count(10601), 2);
}

// A block count whose size in bytes does not fit 64 bits (a damaged total
// or note asks it) is refused as past the limit, never taken for the few
// bytes its overflow leaves: nothing is written. Counts just below and at
// the limit are the control.
TEST_F(Growth, ACountPastWhatSixtyFourBitsHoldIsRefusedBeforeWriting) {
  const int kShift = 10, kBlock = 1 << kShift;
  failAfter = 64 * kBlock;  // a refusal that failed writes 64 blocks at most
  struct Case {
    int64_t blocks;
    int64_t added;  // 0: refused with 10601
  } cases[] = {
      {(int64_t{1} << (64 - kShift)) + 16, 0},  // << shift leaves 16 blocks' bytes
      {(int64_t{1} << (63 - kShift)), 0},       // << shift is negative
      {INT64_MAX, 0},
      {INT64_MAX - 1, 0},
      {(int64_t{1} << 31) / kBlock, 0},  // the whole 2 GB beside the header block
      {15, 15},
  };
  int number = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocks);
    env.messages.clear();
    bytesWritten = 0;
    bkAreaDesc* a = area(number++, DSMAREA_TYPE_DATA, BKETYPE_DATA, kShift, {1});
    EXPECT_EQ(bkxtnfile(env.ctx, &a->extents[0], a, c.blocks), c.added);
    EXPECT_EQ(bytesWritten, c.added * kBlock);
    EXPECT_EQ(a->extents[0].extlen, c.added * kBlock);
    if (c.added == 0) EXPECT_EQ(env.numbers(), std::vector<int>{10601});
    else EXPECT_TRUE(env.messages.empty());
  }
}

// A negative count (a caller's difference gone the wrong way, a damaged
// note) adds nothing: not the blocks that rounding the file up to sixteen
// would write, nor a short extension that marks the database down.
TEST_F(Growth, ANegativeCountAddsNothingAndWritesNothing) {
  const int kShift = 10, kBlock = 1 << kShift;
  struct Case {
    int64_t fileBlocks, blocks;
  } cases[] = {
      {18, -1},         // rounding the 17 blocks up would add 14
      {17, -15},        // rounding up to 16 leaves one block fewer than the file
      {18, INT64_MIN},  // the sum wraps
      {1, -1},
  };
  int number = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.fileBlocks) + " " + std::to_string(c.blocks));
    env.messages.clear();
    env.pub.shutdownFlag = 0;
    bytesWritten = 0;
    bkAreaDesc* a = area(number++, DSMAREA_TYPE_DATA, BKETYPE_DATA, kShift, {c.fileBlocks});
    EXPECT_EQ(bkxtnfile(env.ctx, &a->extents[0], a, c.blocks), 0);
    EXPECT_EQ(bytesWritten, 0);
    EXPECT_EQ(a->extents[0].extlen, (c.fileBlocks - 1) * kBlock);
    struct stat st {};
    ASSERT_EQ(::stat(a->extents[0].qpath, &st), 0);
    EXPECT_EQ(st.st_size, c.fileBlocks * kBlock);
    EXPECT_EQ(a->extents[0].extensions, 0);
    EXPECT_EQ(env.pub.shutdownFlag, 0);
    EXPECT_TRUE(env.messages.empty()) << ::testing::PrintToString(env.numbers());
  }
}

TEST_F(Growth, WithoutItsOwnMaximumAFileStopsAtTwoGigabytesUnlessLargeFilesAreOn) {
  const int kShift = 10, kBlock = 1 << kShift;
  const int64_t twoGb = int64_t{1} << 31;
  bkAreaDesc* a = area(3, DSMAREA_TYPE_BI, BKETYPE_BI, kShift, {1});
  bkExtentDesc& x = a->extents[0];
  // The descriptor says the file ends one block short of 2 GB (the file is
  // written sparse).
  x.extlen = twoGb - 2 * kBlock;
  EXPECT_EQ(bkxtnfile(env.ctx, &x, a, 2), 0);
  EXPECT_EQ(env.numbers(), std::vector<int>{10601});
  EXPECT_EQ(bkxtnfile(env.ctx, &x, a, 1), 1);
  struct stat st {};
  ASSERT_EQ(::stat(x.qpath, &st), 0);
  EXPECT_EQ(st.st_size, twoGb);
  EXPECT_EQ(bkxtnfile(env.ctx, &x, a, 1), 0);
  env.pub.largeFiles = 1;
  EXPECT_EQ(bkxtnfile(env.ctx, &x, a, 1), 16);
  ASSERT_EQ(::stat(x.qpath, &st), 0);
  EXPECT_EQ(st.st_size, twoGb + 16 * kBlock);
  EXPECT_EQ(env.count(10601), 2);
}

TEST_F(Growth, TheAreaGrowsAtItsLastExtentAndNeverAtAFixedOne) {
  const int kShift = 10, kBlock = 1 << kShift;
  // A full fixed extent, then a variable one: the variable one grows.
  bkAreaDesc* a = area(3, DSMAREA_TYPE_BI, BKETYPE_BI, kShift, {8, 1}, {8, 0}, 0b01);
  EXPECT_EQ(bkxtn(env.ctx, a, 3), 15);
  EXPECT_EQ(a->extents[1].extlen, 15 * kBlock);
  EXPECT_EQ(a->extents[0].extlen, 7 * kBlock);
  struct stat st {};
  ASSERT_EQ(::stat(a->extents[0].qpath, &st), 0);
  EXPECT_EQ(st.st_size, 8 * kBlock);
  ASSERT_EQ(::stat(a->extents[1].qpath, &st), 0);
  EXPECT_EQ(st.st_size, 16 * kBlock);
  // No extent can take it: both fixed; nothing written, no message.
  bkAreaDesc* b = area(4, DSMAREA_TYPE_BI, BKETYPE_BI, kShift, {8, 8}, {8, 8}, 0b11);
  bytesWritten = 0;
  EXPECT_EQ(bkxtn(env.ctx, b, 3), 0);
  EXPECT_EQ(bytesWritten, 0);
  EXPECT_EQ(b->extents[1].extlen, 7 * kBlock);
  // A variable last extent at its maximum: refused with 10601.
  bkAreaDesc* c = area(5, DSMAREA_TYPE_BI, BKETYPE_BI, kShift, {8, 16}, {8, 16}, 0b01);
  EXPECT_EQ(bkxtn(env.ctx, c, 1), 0);
  EXPECT_EQ(env.numbers(), std::vector<int>{10601});
}

TEST_F(Growth, ZeroBlocksTakesTheIncrementRaisedToSixtyFourOrTheClusterSize) {
  const int kShift = 10;
  bkAreaDesc* a = area(3, DSMAREA_TYPE_BI, BKETYPE_BI, kShift, {0});
  a->extents[0].extIncrement = 10;
  EXPECT_EQ(bkxtn(env.ctx, a, 0), 64);
  EXPECT_EQ(a->extents[0].extIncrement, 64);
  bkAreaDesc* b = area(4, DSMAREA_TYPE_BI, BKETYPE_BI, kShift, {0});
  b->clusterSize = 200;
  EXPECT_EQ(bkxtn(env.ctx, b, 0), 208);
  EXPECT_EQ(b->extents[0].extIncrement, 200);
  bkAreaDesc* c = area(5, DSMAREA_TYPE_BI, BKETYPE_BI, kShift, {0});
  c->extents[0].extIncrement = 100;
  EXPECT_EQ(bkxtn(env.ctx, c, 0), 112);
  EXPECT_EQ(c->extents[0].extIncrement, 100);
}

TEST_F(Growth, DataAreaWarnsOnceAtEightyAndOnceAtNinetyPercent) {
  const int kShift = 13;
  area(3, DSMAREA_TYPE_BI, BKETYPE_BI, kShift, {1});
  bkAreaDesc* d = area(7, DSMAREA_TYPE_DATA, BKETYPE_DATA, kShift, {1});
  d->version = 1;
  d->recbits = 5;
  // The threshold of a Type I area with 5 record bits and 8192-byte
  // blocks: 2^26 - 1 less 5 GB worth of blocks.
  const int64_t t = (int64_t{1} << 26) - 1 - 655360;
  EXPECT_EQ(bkxtnAreaThreshold(d), t);
  const int64_t at80 = t - t / 5 - 1, at90 = t - t / 10 - 1;
  // Each step: the high-water block before, the blocks the extension adds
  // (15 the first time, then 16), the warning expected (0 none).
  struct Step {
    int64_t hiWater;
    int64_t added;
    int warning;
  } steps[] = {
      {at80 - 16, 15, 0}, {at80 - 16, 16, 80}, {at80, 16, 0},  {at90 - 17, 16, 0},
      {at90 - 16, 16, 90}, {at90, 16, 0},      {at90 + 50, 16, 0},
  };
  for (const Step& s : steps) {
    env.messages.clear();
    d->hiWaterBlock = s.hiWater;
    EXPECT_EQ(bkxtn(env.ctx, d, 1), s.added) << s.hiWater;
    if (s.warning == 0) {
      EXPECT_TRUE(env.messages.empty()) << s.hiWater;
      continue;
    }
    ASSERT_EQ(env.numbers(), std::vector<int>{13435}) << s.hiWater;
    EXPECT_EQ(env.messages[0].args[2], std::to_string(s.warning));
    EXPECT_EQ(env.messages[0].args[3], std::to_string(s.hiWater + s.added));
  }
  EXPECT_EQ(d->extendWarned, BKXTN_WARN_90);
  EXPECT_EQ(env.pub.shutdownFlag, 0);
}

TEST_F(Growth, RawWritesGoThroughTheSynchronousDescriptor) {
  const int kShift = 10;
  bkAreaDesc* a = area(6, DSMAREA_TYPE_DATA, BKETYPE_DATA, kShift, {1});  // both descriptors
  EXPECT_EQ(bkxtnfile(env.ctx, &a->extents[0], a, 1), 15);
  EXPECT_EQ(bytesWritten, 15 << kShift);
  EXPECT_EQ(bytesWrittenSync, 0);
  env.pub.raw = 1;
  EXPECT_EQ(bkxtnfile(env.ctx, &a->extents[0], a, 1), 16);
  EXPECT_EQ(bytesWrittenSync, 16 << kShift);
  EXPECT_EQ(a->extents[0].extensions, 2);
}

// A before-image extent (which grows a cluster at a time), with reliable
// writes or without, takes the buffered descriptor in writes larger than
// the ordinary buffer, and is flushed once, after its last write; its
// blocks are the same as ever, a partial last block filled first.
TEST_F(Growth, LogGrowthIsBufferedInLargeWritesThenFlushedOnce) {
  const int kShift = 10, kBlock = 1 << kShift;
  for (const int raw : {1, 0}) {
    SCOPED_TRACE(raw);
    env.pub.raw = raw;
    bytesWritten = bytesWrittenSync = largestWrite = 0;
    writes = flushes = 0;
    writtenAtFlush = -1;
    bkAreaDesc* a = area(3 + raw, DSMAREA_TYPE_BI, BKETYPE_BI, kShift, {2});
    bkExtentDesc& x = a->extents[0];
    x.openMode = BKOPEN_BOTH;
    std::string file = sttest::readFile(x.qpath);
    file.append(100, '\x33');
    sttest::writeFile(x.qpath, file);
    x.extlen += 100;
    // Blocks 3 to 2499 asked: more than two bulk buffers of 1 KiB blocks.
    const int64_t added = bkxtnfile(env.ctx, &x, a, 2497);
    EXPECT_EQ(added, 2512 - 3);
    EXPECT_EQ(x.extlen + x.extFirstOffset, 2512 * kBlock);
    EXPECT_EQ(bytesWrittenSync, 0);
    EXPECT_EQ(bytesWritten, (kBlock - 100) + added * kBlock);
    EXPECT_EQ(largestWrite, static_cast<int64_t>(BKXTN_BULK_SIZE));
    // The fill, then the blocks a bulk buffer at a time.
    const int64_t perBulk = static_cast<int64_t>(BKXTN_BULK_SIZE) / kBlock;
    EXPECT_EQ(writes, 1 + (added + perBulk - 1) / perBulk);
    EXPECT_EQ(flushes, 1);
    EXPECT_EQ(writtenAtFlush, bytesWritten);
    EXPECT_EQ(x.extensions, 1);
    const std::string py = daktest::python(
        "import struct\n"
        "d=open('" + std::string(x.qpath) + "','rb').read()\n"
        "bs=" + std::to_string(kBlock) + "\n"
        "print(len(d)//bs, len(d)%bs, d[2*bs:2*bs+100]==b'\\x33'*100, d[2*bs+100:3*bs]==bytes(bs-100),"
        " all(struct.unpack_from('<I',d,i*bs+12)[0]==7 and d[i*bs:i*bs+12]==bytes(12)"
        " and d[i*bs+16:(i+1)*bs]==bytes(bs-16) for i in range(3,len(d)//bs)))\n");
    EXPECT_EQ(py, "2512 0 True True True\n");
    EXPECT_TRUE(env.messages.empty());
  }
}

TEST_F(Growth, AShortWriteStopsTheExtensionAndMarksTheDatabaseDownButForAfterImage) {
  const int kShift = 10, kBlock = 1 << kShift;
  // Kind, whether 3646 and the shutdown state 2 follow, and the blocks that
  // reach the file: 47 are written past the header block; a before-image
  // extent's one bulk write of them is cut to 23, the others' first 16-block
  // write goes whole and the second only half (8).
  struct Case {
    uint8_t kind;
    int32_t type;
    bool marks;
    int64_t reached;
  } cases[] = {{BKETYPE_BI, DSMAREA_TYPE_BI, true, 23},
               {BKETYPE_DATA, DSMAREA_TYPE_DATA, true, 24},
               {BKETYPE_TL, DSMAREA_TYPE_TL, true, 24},
               {BKETYPE_AI, DSMAREA_TYPE_AI, false, 24}};
  int number = 3;
  for (const Case& c : cases) {
    env.messages.clear();
    env.pub.shutdownFlag = 0;
    bytesWritten = 0;
    bkAreaDesc* a = area(number++, c.type, c.kind, kShift, {1});
    a->extents[0].openMode = BKOPEN_BUFFERED;
    failAfter = 20 * kBlock;
    EXPECT_EQ(bkxtnfile(env.ctx, &a->extents[0], a, 40), 0) << int(c.kind);
    failAfter = -1;
    // The size covers what reached the file, no more.
    EXPECT_EQ(a->extents[0].extlen, c.reached * kBlock) << int(c.kind);
    struct stat st {};
    ASSERT_EQ(::stat(a->extents[0].qpath, &st), 0);
    EXPECT_EQ(st.st_size, (c.reached + 1) * kBlock) << int(c.kind);
    EXPECT_EQ(a->extents[0].extensions, 0) << int(c.kind);
    if (c.marks) {
      ASSERT_EQ(env.numbers(), std::vector<int>{3646}) << int(c.kind);
      EXPECT_EQ(env.messages[0].args, (std::vector<std::string>{a->extents[0].qpath, "5"}));
      EXPECT_EQ(env.pub.shutdownFlag, 2) << int(c.kind);
    } else {
      EXPECT_TRUE(env.messages.empty()) << int(c.kind);
      EXPECT_EQ(env.pub.shutdownFlag, 0) << int(c.kind);
    }
  }
}

TEST_F(Growth, AFailedFlushOfTheNewBlocksIsNotAGrowth) {
  bkioFunctions.sync = [](int) {
    errno = EIO;
    return -1;
  };
  // Synchronous writes, then bulk growth with reliable writes on.
  for (const int raw : {0, 1}) {
    env.messages.clear();
    env.pub.shutdownFlag = 0;
    env.pub.raw = raw;
    bkAreaDesc* a = area(3 + raw, DSMAREA_TYPE_BI, BKETYPE_BI, 10, {1});
    if (raw) a->extents[0].openMode = BKOPEN_BOTH;
    EXPECT_EQ(bkxtnfile(env.ctx, &a->extents[0], a, 1), 0) << raw;
    EXPECT_EQ(env.numbers(), std::vector<int>{17251}) << raw;
    EXPECT_EQ(env.pub.shutdownFlag, 2) << raw;
    EXPECT_EQ(a->extents[0].extensions, 0) << raw;
  }
}

// Runs bkxtn on a Type I data area (5 record bits, 8192-byte blocks) with
// the given high-water block in a child; its messages and exit.
daktest::ForkedEnd growDataArea(int64_t hiWater, int64_t blocks, bool withBeforeImage) {
  return daktest::forkChild([=] {
    sttest::Env env;
    env.echo = true;
    CHILD_CHECK(bkAreaTableCreate(env.ctx, 20) == 0);
    const std::string d = env.path("d1"), b = env.path("b1");
    sttest::writeFile(d, std::string(8192, 'h'));
    sttest::writeFile(b, std::string(8192, 'h'));
    const bkExtentRecord rd = sttest::extent(BKETYPE_DATA, 0, d);
    const bkExtentRecord rb = sttest::extent(BKETYPE_BI, 0, b);
    bkAreaDesc* bi = bkLoadFileTable(env.ctx, 1, &rb);
    bi->areaNumber = DSMAREA_BI;
    if (withBeforeImage) CHILD_CHECK(bkAreaTablePut(env.ctx, bi) == 0);
    bkAreaDesc* a = bkLoadFileTable(env.ctx, 1, &rd);
    a->areaNumber = 7;
    a->areaType = DSMAREA_TYPE_DATA;
    a->version = 1;
    a->recbits = 5;
    sttest::sizeExtents(a, 13, {0});
    CHILD_CHECK(bkAreaTablePut(env.ctx, a) == 0);
    a->hiWaterBlock = hiWater;
    const int64_t added = bkxtn(env.ctx, a, blocks);
    std::printf("ADDED %lld state %d\n", static_cast<long long>(added), a->extendWarned);
  });
}

TEST(GrowthLimits, ThresholdAndLimitEndTheProcessWithTheDatabaseMarkedDown) {
  const int64_t limit = (int64_t{1} << 26) - 1, t = limit - 655360;
  // Reaching the threshold with a before-image log: 13517.
  daktest::ForkedEnd end = growDataArea(t - 64, 64, true);
  EXPECT_EQ(end.status, 2) << end.out;
  EXPECT_NE(end.out.find("MSG 13517 |7|"), std::string::npos) << end.out;
  EXPECT_NE(end.out.find("|" + std::to_string(t) + "|" + std::to_string(t - 64) + "|64\n"),
            std::string::npos)
      << end.out;
  EXPECT_NE(end.out.find("EXIT 2 shutdown 2"), std::string::npos) << end.out;
  // One block short of it: allowed (with the 90 % warning).
  end = growDataArea(t - 65, 64, true);
  EXPECT_EQ(end.status, 0) << end.out;
  EXPECT_NE(end.out.find("ADDED 79 state 2"), std::string::npos) << end.out;
  // Without a before-image log the threshold does not hold; the limit does.
  end = growDataArea(t - 64, 64, false);
  EXPECT_EQ(end.status, 0) << end.out;
  end = growDataArea(limit - 64, 64, false);
  EXPECT_EQ(end.status, 2) << end.out;
  EXPECT_NE(end.out.find("MSG 13434 |7|"), std::string::npos) << end.out;
  EXPECT_NE(end.out.find("|" + std::to_string(limit) + "|" + std::to_string(limit) + "\n"),
            std::string::npos)
      << end.out;
  EXPECT_NE(end.out.find("EXIT 2 shutdown 2"), std::string::npos) << end.out;
}

TEST(GrowthLimits, ReserveIsOneGigabyteOnlyInSmallBlockAreasOfOldVersions) {
  // Version, record bits, block size; the threshold in blocks.
  struct Case {
    uint16_t version, recbits;
    uint32_t blockSize;
    int64_t threshold;
  } cases[] = {
      {3, 7, 2048, (int64_t{1} << 39) - (1 << 19)},     // 1 GB reserve
      {3, 7, 4096, (int64_t{1} << 38) - 5 * (1 << 18)}, // blocks above 2048
      {7, 7, 2048, (int64_t{1} << 39) - 5 * (1 << 19)}, // a newer version
      {3, 6, 2048, (int64_t{1} << 39) - 5 * (1 << 19)}, // 6 record bits
      {1, 8, 1024, (1 << 23) - 1 - (1 << 20)},          // Type I
  };
  for (const Case& c : cases) {
    bkAreaDesc a{};
    a.version = c.version;
    a.recbits = c.recbits;
    a.blockSize = c.blockSize;
    EXPECT_EQ(bkxtnAreaThreshold(&a), c.threshold)
        << c.version << "/" << c.recbits << "/" << c.blockSize;
  }
}

TEST(GrowthLimits, NoAreaOrNoExtentIsFatal) {
  daktest::ForkedEnd end = daktest::forkChild([] {
    sttest::Env env;
    env.echo = true;
    bkxtn(env.ctx, nullptr, 5);
  });
  EXPECT_EQ(end.status, 2) << end.out;
  EXPECT_NE(end.out.find("MSG 13622 |5\n"), std::string::npos) << end.out;
  end = daktest::forkChild([] {
    sttest::Env env;
    env.echo = true;
    bkAreaDesc* a = bkLoadFileTable(env.ctx, 0, nullptr);
    a->areaNumber = 9;
    bkxtn(env.ctx, a, 5);
  });
  EXPECT_EQ(end.status, 2) << end.out;
  EXPECT_NE(end.out.find("MSG 13623 |9\n"), std::string::npos) << end.out;
}

}  // namespace

}  // namespace xtn_test
