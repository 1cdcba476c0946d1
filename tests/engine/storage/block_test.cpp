// Blocks: dbkey addressing across extents, both header forms, the checksum
// against a Python reference, the checksum refusal, the dbkey re-read and
// its fatal end, and the transfer retries of the extent I/O layer.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "engine/storage/bkblock.h"
#include "engine/storage/dblog.h"
#include "runtime/fileio.h"
#include "storagetest.h"
#include "support/forked.h"

using namespace dak;

// Its own namespace: the folder's test files are compiled as one unit.
namespace block_test {

namespace {

constexpr uint32_t kShift = 10;  // 1024-byte blocks
constexpr int32_t kBlock = 1 << kShift;
constexpr uint16_t kRecbits = 5;

// A data area `number` with one extent file per entry of `blocks` (header
// block plus that many data blocks), in the context's area table.
bkAreaDesc* makeArea(sttest::Env& env, int32_t number, uint16_t version,
                     const std::vector<int64_t>& blocks) {
  std::vector<std::string> paths;
  std::vector<bkExtentRecord> recs;
  for (size_t i = 0; i < blocks.size(); ++i) {
    paths.push_back(env.path("area" + std::to_string(number) + "_" + std::to_string(i + 1) + ".d"));
    const int fd = ::open(paths.back().c_str(), O_RDWR | O_CREAT | O_TRUNC, 0660);
    EXPECT_EQ(::ftruncate(fd, (blocks[i] + 1) * kBlock), 0);
    ::close(fd);
  }
  for (const std::string& p : paths) recs.push_back(sttest::extent(BKETYPE_DATA, 0, p));
  if (!env.db.pbkAreas) {
    EXPECT_EQ(bkAreaTableCreate(env.ctx, 100), 0);
  }
  bkAreaDesc* a = bkLoadFileTable(env.ctx, static_cast<int>(recs.size()), recs.data());
  a->areaNumber = static_cast<uint32_t>(number);
  a->areaType = DSMAREA_TYPE_DATA;
  a->recbits = kRecbits;
  a->version = version;
  sttest::sizeExtents(a, kShift, blocks);
  EXPECT_EQ(bkAreaTablePut(env.ctx, a), 0);
  return a;
}

DBKEY dbkeyOf(int64_t block) { return block << kRecbits; }

// A buffer of one block of `area`.
struct Buffer {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kBlock);
  bktbl b{};
  Buffer(int32_t area, DBKEY dbkey) {
    b.bt_pblk = bytes.data();
    b.bt_area = area;
    b.bt_dbkey = dbkey;
    b.bt_ftype = BKDATA;
  }
};

// Python's view of one block of a file: the Type II header fields and the
// 16-bit word sum of the whole block.
std::string pythonBlock(const std::string& path, int64_t offset) {
  return daktest::python(
      "import struct,sys\n"
      "f=open(sys.argv[1] if len(sys.argv)>1 else '" + path + "','rb'); f.seek(" +
      std::to_string(offset) + "); b=f.read(" + std::to_string(kBlock) + ")\n"
      "w=struct.unpack('<%dH'%(len(b)//2),b)\n"
      "print(struct.unpack_from('<iBBHiI',b,0), struct.unpack_from('<H',b,16)[0],"
      " struct.unpack_from('<q',b,32)[0], sum(w)%65536)\n");
}

TEST(BlockAddress, DbkeyToExtentAndOffsetAcrossExtents) {
  sttest::Env env;
  bkAreaDesc* a = makeArea(env, 7, 1, {100, 50, 30});
  struct Case {
    int64_t block;
    int extent;
    int64_t offset;
  } cases[] = {
      {1, 0, 1 * kBlock},   {2, 0, 2 * kBlock},   {100, 0, 100 * kBlock},
      {101, 1, 1 * kBlock}, {150, 1, 50 * kBlock}, {151, 2, 1 * kBlock},
      {180, 2, 30 * kBlock},
  };
  for (const Case& c : cases) {
    Buffer buf(7, dbkeyOf(c.block) | 3);  // the row slot does not move the block
    bkaddr(env.ctx, &buf.b);
    EXPECT_EQ(buf.b.bt_qftbl, &a->extents[c.extent]) << c.block;
    EXPECT_EQ(buf.b.bt_offset, c.offset) << c.block;
  }
  // Before-image kinds address by block number from 0.
  Buffer bi(7, 100);
  bi.b.bt_ftype = BKBI;
  bkaddr(env.ctx, &bi.b);
  EXPECT_EQ(bi.b.bt_qftbl, &a->extents[1]);
  EXPECT_EQ(bi.b.bt_offset, 1 * kBlock);
}

TEST(BlockAddress, PastTheLastExtentIsFatal) {
  daktest::ForkedEnd end = daktest::forkChild([] {
    sttest::Env env;
    env.echo = true;
    makeArea(env, 7, 1, {10, 10});
    Buffer buf(7, dbkeyOf(21));
    bkaddr(env.ctx, &buf.b);
  });
  EXPECT_EQ(end.status, 2) << end.out;
  EXPECT_NE(end.out.find("MSG 2329 |20|"), std::string::npos) << end.out;
  EXPECT_NE(end.out.find("MSG 612 |20"), std::string::npos) << end.out;
}

TEST(BlockWrite, TypeOneHeaderWithoutChecksum) {
  sttest::Env env;
  bkAreaDesc* a = makeArea(env, 8, 1, {10});
  Buffer buf(8, dbkeyOf(4));
  bkSetBlockDbkey(buf.bytes.data(), buf.b.bt_dbkey, false);
  buf.bytes[4] = RMBLK;
  buf.bytes[kBlock - 1] = 0x5a;
  ASSERT_EQ(bkWrite(env.ctx, &buf.b, 0), 0);
  const std::string py = pythonBlock(a->extents[0].qpath, 4 * kBlock);
  // bk_dbkey 128, type 3, and the bytes beyond 16 left as written.
  EXPECT_EQ(py.substr(0, py.find(')') + 1), "(128, 3, 0, 0, 0, 0)") << py;
  EXPECT_NE(py.find(") 0 0 "), std::string::npos) << py;
  Buffer back(8, dbkeyOf(4));
  EXPECT_EQ(bkRead(env.ctx, &back.b, 0), 0);
  EXPECT_EQ(back.bytes, buf.bytes);
  EXPECT_EQ(a->extents[0].blockWrites, 1);
  EXPECT_EQ(a->extents[0].blockReads, 1);
}

TEST(BlockWrite, TypeTwoLargeDbkeyAndChecksumAgainstPython) {
  sttest::Env env;
  // A dbkey above 31 bits: block 1 << 27 with 5 record bits.
  const DBKEY big = DBKEY{0x100000000};
  bkAreaDesc* a = makeArea(env, 9, 7, {4});
  Buffer buf(9, big);
  // Addressing a block that far out needs an extent that large; point the
  // buffer at block 3 of the file instead, as the pool would after bkaddr.
  buf.b.bt_qftbl = &a->extents[0];
  buf.b.bt_offset = 3 * kBlock;
  bkSetBlockDbkey(buf.bytes.data(), big, true);
  buf.bytes[4] = IDXBLK;
  for (int i = 64; i < kBlock; ++i) buf.bytes[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(bkWrite(env.ctx, &buf.b, 0), 0);
  const std::string py = pythonBlock(a->extents[0].qpath, 3 * kBlock);
  // bk_dbkey is the large-dbkey mark, bkDbkey the dbkey, and the whole
  // block sums to 0 in Python's own arithmetic.
  EXPECT_EQ(py.substr(0, py.find(')') + 1), "(-2147483648, 2, 0, 0, 0, 0)") << py;
  EXPECT_NE(py.find(" 4294967296 0\n"), std::string::npos) << py;
  EXPECT_EQ(bkBlockDbkey(buf.bytes.data(), true), big);
}

TEST(BlockRead, TypeTwoChecksumFailureIsReportedAndRefused) {
  sttest::Env env;
  bkAreaDesc* a = makeArea(env, 10, 7, {8});
  Buffer buf(10, dbkeyOf(2));
  bkSetBlockDbkey(buf.bytes.data(), buf.b.bt_dbkey, true);
  buf.bytes[4] = RMBLK;
  ASSERT_EQ(bkWrite(env.ctx, &buf.b, 0), 0);
  // Damage one byte behind the header.
  const int fd = ::open(a->extents[0].qpath, O_RDWR);
  const uint8_t junk = 0x77;
  ASSERT_EQ(::pwrite(fd, &junk, 1, 2 * kBlock + 100), 1);
  ::close(fd);

  Buffer back(10, dbkeyOf(2));
  EXPECT_EQ(bkRead(env.ctx, &back.b, 0), BKREAD_BAD_CHECKSUM);
  ASSERT_NE(env.find(14410), nullptr);
  EXPECT_EQ(env.find(14410)->args[0], std::to_string(dbkeyOf(2)));
  EXPECT_EQ(env.find(14410)->args[2], "10");
  EXPECT_EQ(env.count(17252), 1);

  // Repair and analysis read it (reported, not refused).
  env.messages.clear();
  env.db.readBadBlocks = 1;
  EXPECT_EQ(bkRead(env.ctx, &back.b, 0), 0);
  EXPECT_EQ(env.numbers(), std::vector<int>{14410});
  EXPECT_EQ(back.bytes[100], 0x77);

  // So does an offline backup without recovery, which copies every block
  // as it is.
  env.messages.clear();
  env.db.readBadBlocks = 0;
  env.pub.skipDbkeyCheck = 1;
  back.bytes[100] = 0;
  EXPECT_EQ(bkRead(env.ctx, &back.b, 0), 0);
  EXPECT_EQ(env.numbers(), std::vector<int>{14410});
  EXPECT_EQ(back.bytes[100], 0x77);
  env.pub.skipDbkeyCheck = 0;

  // A sound block passes silently.
  env.messages.clear();
  env.db.readBadBlocks = 0;
  ASSERT_EQ(bkWrite(env.ctx, &buf.b, 0), 0);
  EXPECT_EQ(bkRead(env.ctx, &back.b, 0), 0);
  EXPECT_TRUE(env.messages.empty());
}

// In a forked child: area 11's block 5 written holding block 6's dbkey,
// then read as block 5; "RETURNED" if the read comes back.
void readBlockHoldingAnotherDbkey(sttest::Env& env) {
  makeArea(env, 11, 1, {8});
  Buffer other(11, dbkeyOf(5));
  bkSetBlockDbkey(other.bytes.data(), dbkeyOf(6), false);
  other.b.bt_qftbl = nullptr;
  bkaddr(env.ctx, &other.b);
  iotbl* io = bkIOTableGet(env.ctx, other.b.bt_qftbl, "test");
  CHILD_CHECK(bkioWrite(env.ctx, io, nullptr, 5, other.bytes.data(), 1, kShift, BKIO_BUFFERED) == 1);
  Buffer buf(11, dbkeyOf(5));
  bkRead(env.ctx, &buf.b, 0);
  std::printf("RETURNED\n");
}

TEST(BlockRead, DbkeyMismatchIsReadTenTimesThenFatal) {
  daktest::ForkedEnd end = daktest::forkChild([] {
    sttest::Env env;
    env.echo = true;
    static int waits = 0;
    bkWait = [](int s) {
      CHILD_CHECK(s == 1);
      ++waits;
      std::printf("WAIT %d\n", waits);
    };
    readBlockHoldingAnotherDbkey(env);
  });
  EXPECT_EQ(end.status, 2) << end.out;
  EXPECT_EQ(end.out.find("RETURNED"), std::string::npos);
  EXPECT_NE(end.out.find("WAIT 9\n"), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find("WAIT 10"), std::string::npos) << end.out;
  const size_t m9445 = end.out.find("MSG 9445 |5120|");
  const size_t m4229 = end.out.find("MSG 4229");
  const size_t m10560 = end.out.find("MSG 10560 |bkRead|11|4|");
  const size_t m10561 = end.out.find("MSG 10561 |4");
  const size_t m1124 = end.out.find("MSG 1124 |192|160|11");
  ASSERT_NE(m9445, std::string::npos) << end.out;
  EXPECT_LT(m9445, m4229);
  EXPECT_LT(m4229, m10560);
  EXPECT_LT(m10560, m10561);
  EXPECT_LT(m10561, m1124);
  EXPECT_NE(end.out.find("EXIT 2 shutdown 2"), std::string::npos) << end.out;
}

// No other process writes the files of a single-user process or of the
// private temporary database: the ten reads follow one another without
// the waits, and the end is the same fatal 1124.
TEST(BlockRead, DbkeyMismatchWithNoOtherWriterIsReadAgainWithoutWaiting) {
  for (const int privateKind : {1, 2}) {
    SCOPED_TRACE(privateKind == 1 ? "single user" : "temporary database");
    daktest::ForkedEnd end = daktest::forkChild([privateKind] {
      sttest::Env env;
      env.echo = true;
      if (privateKind == 1) env.db.singleUsr = 1;
      if (privateKind == 2) env.db.dbType = DBTYPE_TEMP;
      bkWait = [](int) { std::printf("WAIT\n"); };
      readBlockHoldingAnotherDbkey(env);
    });
    EXPECT_EQ(end.status, 2) << end.out;
    EXPECT_EQ(end.out.find("RETURNED"), std::string::npos);
    EXPECT_EQ(end.out.find("WAIT"), std::string::npos) << end.out;
    EXPECT_NE(end.out.find("MSG 1124 |192|160|11"), std::string::npos) << end.out;
    EXPECT_NE(end.out.find("EXIT 2 shutdown 2"), std::string::npos) << end.out;
  }
}

TEST(BlockRead, SkipCheckTakesAnyBlock) {
  sttest::Env env;
  makeArea(env, 12, 1, {8});
  env.pub.skipDbkeyCheck = 1;
  Buffer buf(12, dbkeyOf(3));  // the file holds zeros: dbkey 0
  EXPECT_EQ(bkRead(env.ctx, &buf.b, 0), 0);
  EXPECT_TRUE(env.messages.empty());
}

// ---- transfers ---------------------------------------------------------------

struct IoFixture : ::testing::Test {
  sttest::Env env;
  iotbl* io = nullptr;
  std::vector<uint8_t> block = std::vector<uint8_t>(kBlock);
  void SetUp() override {
    const std::string p = env.path("x.d1");
    sttest::writeFile(p, std::string(4 * kBlock, 'a'));
    io = bkioGetIoTable(env.ctx);
    ASSERT_EQ(bkioOpen(env.ctx, io, 0, BKIO_OPEN_BUFFERED, p.c_str(), O_RDWR, -1), 0);
    bkioSaveFd(env.ctx, io, p.c_str(), io->fd, BKIO_SAVE_BOTH);
  }
  void TearDown() override {
    utIoReset();
    bkioClose(env.ctx, io, 0);
    std::free(io);
  }
};

int preadCalls = 0;
int failWith = 0;

TEST_F(IoFixture, ShortReadIsRetriedWithMessageEachTime) {
  bkIoCounters c{};
  // Block 4 lies past the end of the 4-block file.
  EXPECT_EQ(bkioRead(env.ctx, io, &c, 4, block.data(), 1, kShift, BKIO_BUFFERED), 0);
  EXPECT_EQ(env.count(9450), BKIO_ATTEMPTS);
  EXPECT_EQ(env.messages.size(), static_cast<size_t>(BKIO_ATTEMPTS));
  EXPECT_EQ(env.find(9450)->args[0], "bkioRead");
  EXPECT_EQ(env.find(9450)->args[1], "Read");
  EXPECT_EQ(env.find(9450)->args[3], "1024");
  EXPECT_EQ(env.find(9450)->args[4], "4");
  EXPECT_EQ(c.bufferedReads, 0);
  // Two blocks where only one is left: one whole block comes back.
  env.messages.clear();
  std::vector<uint8_t> two(2 * kBlock);
  EXPECT_EQ(bkioRead(env.ctx, io, &c, 3, two.data(), 2, kShift, BKIO_BUFFERED), 1);
  EXPECT_EQ(env.count(9450), BKIO_ATTEMPTS);
}

TEST_F(IoFixture, BadDescriptorAndInvalidArgumentGiveUpAtOnce) {
  for (int err : {EBADF, EINVAL}) {
    env.messages.clear();
    preadCalls = 0;
    failWith = err;
    utIo.pread = [](int, void*, size_t, off_t) -> ssize_t {
      ++preadCalls;
      errno = failWith;
      return -1;
    };
    EXPECT_EQ(bkioRead(env.ctx, io, nullptr, 1, block.data(), 1, kShift, BKIO_BUFFERED), -1);
    EXPECT_EQ(preadCalls, 1);
    EXPECT_EQ(env.numbers(), std::vector<int>{err == EBADF ? 9446 : 9447});
  }
}

TEST_F(IoFixture, ErrorClassification) {
  struct Case {
    int err;
    int message;  // 0: none
    int result;
  } cases[] = {
      {0, 9450, 0},     {EINTR, 0, 0},    {EBADF, 9446, -1}, {EINVAL, 9447, -1},
      {EFBIG, 9449, 0}, {ENOSPC, 9450, 0}, {EDQUOT, 9448, 0}, {EIO, 14676, 0},
  };
  for (const Case& c : cases) {
    env.messages.clear();
    EXPECT_EQ(bkioOSerror(env.ctx, "bkioWrite", "write", c.err, 7, 2048, 12, io), c.result) << c.err;
    if (c.message == 0) {
      EXPECT_TRUE(env.messages.empty()) << c.err;
      continue;
    }
    ASSERT_EQ(env.numbers(), std::vector<int>{c.message}) << c.err;
    const std::vector<std::string>& a = env.messages[0].args;
    if (c.message == 14676) {
      EXPECT_EQ(a[2], std::to_string(EIO));
      EXPECT_EQ(a[6], io->path);
    } else {
      EXPECT_EQ(a, (std::vector<std::string>{"bkioWrite", "write", "7", "2048", "12", io->path}));
    }
  }
}

TEST_F(IoFixture, WriteRetriesAnInterruptedTransferAndCounts) {
  bkIoCounters c{};
  preadCalls = 0;
  utIo.pwrite = [](int fd, const void* b, size_t n, off_t o) -> ssize_t {
    if (++preadCalls == 1) {
      errno = EIO;
      return -1;
    }
    return ::pwrite(fd, b, n, o);
  };
  std::memset(block.data(), 'z', block.size());
  EXPECT_EQ(bkioWrite(env.ctx, io, &c, 2, block.data(), 1, kShift, BKIO_UNBUFFERED), 1);
  EXPECT_EQ(env.numbers(), std::vector<int>{14676});
  // Save kind 1 gave the unbuffered slots the buffered functions.
  EXPECT_EQ(c.bufferedWrites, 1);
  EXPECT_EQ(sttest::readFile(io->path).substr(2 * kBlock, kBlock), std::string(kBlock, 'z'));
}

// A message callback as the tool's: each message also becomes a line of
// the database log (whose writer starts each write from a clear errno).
int loggingCallback(void* data, int, const char*, int number, const char*, char*, MsgArgs args) {
  auto* ctx = static_cast<dsmContext*>(data);
  std::string line = "MSG " + std::to_string(number);
  for (size_t i = 0; i < args.size(); ++i) line += (i == 0 ? " |" : "|") + sttest::argText(args.begin()[i]);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  line += std::string(1, '\0') + "%I";
  line += '\0';
  dbLogMessage(ctx, line.data());
  return 0;
}

// A data block that the disk takes only half of, every time it is asked:
// the write is tried BKIO_ATTEMPTS times, then the process ends with the
// short-write message naming the system's reason, the one the retries'
// messages named too, even though logging them touched errno meanwhile.
TEST(BlockWrite, AWriteTheDiskCutsShortEveryTimeEndsNamingTheDisksReason) {
  daktest::ForkedEnd end = daktest::forkChild([] {
    sttest::Env env;
    env.echo = true;
    env.db.privDbpub = 1;
    env.db.singleUsr = 1;
    env.db.usrType = 32;
    CHILD_CHECK(dbLogOpen(env.ctx, env.path("db").c_str()) == 0);
    dsmContextSetVoidFunction(env.ctx, DSM_TAGCONTEXT_MSGCALLBACK,
                              reinterpret_cast<dsmVoidFunction>(&loggingCallback));
    dsmContextSetVoidPointer(env.ctx, DSM_TAGCONTEXT_MSGCALLBACK_DATA, env.ctx);
    makeArea(env, 8, 1, {10});
    Buffer buf(8, dbkeyOf(4));
    bkSetBlockDbkey(buf.bytes.data(), buf.b.bt_dbkey, false);
    buf.bytes[4] = RMBLK;
    utIo.pwrite = [](int fd, const void* b, size_t n, off_t o) -> ssize_t {
      if (n > 512 || (o % 1024) == 0) return ::pwrite(fd, b, n < 512 ? n : 512, o);
      errno = ENOSPC;
      return -1;
    };
    bkWrite(env.ctx, &buf.b, 0);
    std::printf("RETURNED\n");
  });
  EXPECT_EQ(end.status, 2) << end.out;
  EXPECT_EQ(end.out.find("RETURNED"), std::string::npos) << end.out;
  size_t retries = 0;
  for (size_t at = 0; (at = end.out.find("MSG 9450 |bkioWrite|write|", at)) != std::string::npos; ++at) ++retries;
  EXPECT_EQ(retries, static_cast<size_t>(BKIO_ATTEMPTS)) << end.out;
  EXPECT_NE(end.out.find("MSG 3645 |" + std::to_string(ENOSPC) + "\n"), std::string::npos) << end.out;
}

// A block the file holds only part of (the file cut inside it) is never
// used, even when the buffer already carries the dbkey asked for from
// an earlier read: the read ends the process with 6071.
TEST(BlockRead, ABlockTheFileHoldsOnlyPartOfIsFatal) {
  daktest::ForkedEnd end = daktest::forkChild([] {
    sttest::Env env;
    env.echo = true;
    env.db.singleUsr = 1;
    bkAreaDesc* a = makeArea(env, 8, 1, {10});
    Buffer buf(8, dbkeyOf(4));
    bkSetBlockDbkey(buf.bytes.data(), buf.b.bt_dbkey, false);
    buf.bytes[4] = RMBLK;
    CHILD_CHECK(bkWrite(env.ctx, &buf.b, 0) == 0);
    CHILD_CHECK(bkRead(env.ctx, &buf.b, 0) == 0);
    // Cut the file half way into block 4.
    CHILD_CHECK(::truncate(a->extents[0].qpath, 4 * kBlock + kBlock / 2) == 0);
    std::printf("READ %d\n", bkRead(env.ctx, &buf.b, 0));
  });
  EXPECT_EQ(end.status, 2) << end.out;
  EXPECT_EQ(end.out.find("READ"), std::string::npos) << end.out;
  EXPECT_NE(end.out.find("MSG 6071 |"), std::string::npos) << end.out;
}

TEST_F(IoFixture, RefusalsOfBadArguments) {
  EXPECT_EQ(bkioRead(env.ctx, io, nullptr, 0, nullptr, 1, kShift, BKIO_BUFFERED), -1);
  EXPECT_EQ(bkioWrite(env.ctx, nullptr, nullptr, 0, block.data(), 1, kShift, BKIO_BUFFERED), -1);
  EXPECT_EQ(bkioRead(env.ctx, nullptr, nullptr, 0, block.data(), 1, kShift, BKIO_BUFFERED), -1);
  EXPECT_EQ(bkioWrite(env.ctx, io, nullptr, 0, block.data(), 1, kShift, 0), -1);
  EXPECT_EQ(env.numbers(), (std::vector<int>{6079, 519, 526, 520}));
}

TEST(IoTable, DirectIoPutsEveryTransferOnTheSynchronousFunctions) {
  sttest::Env env;
  env.pub.directio = 1;
  iotbl* io = bkioGetIoTable(env.ctx);
  EXPECT_EQ(io->writeBuffered, bkioFunctions.writeUnBuffered);
  EXPECT_EQ(io->readBuffered, bkioFunctions.readUnBuffered);
  const std::string p = env.path("d.d1");
  sttest::writeFile(p, std::string(kBlock, 0));
  ASSERT_EQ(bkioOpen(env.ctx, io, 0, BKIO_OPEN_BUFFERED, p.c_str(), O_RDWR, -1), 0);
  EXPECT_EQ(io->fd, io->ufd);
  EXPECT_GT(io->fd, 0);
  // Opening the same path for the same descriptor again does nothing.
  const int fd = io->fd;
  io->ufd = -1;
  EXPECT_EQ(bkioOpen(env.ctx, io, 0, BKIO_OPEN_BUFFERED, p.c_str(), O_RDWR, -1), 0);
  EXPECT_EQ(io->fd, fd);
  bkioClose(env.ctx, io, 0);
  std::free(io);
}

TEST(IoTable, CopyBufferedToUnbufferedAndSlotGrowth) {
  sttest::Env env;
  iotbl* io = bkioGetIoTable(env.ctx);
  io->fd = 5;
  io->ufd = 6;
  bkioCopyBufferedToUnbuffered(env.ctx, io);
  EXPECT_EQ(io->ufd, 5);
  EXPECT_EQ(io->writeUnBuffered, bkioFunctions.writeBuffered);
  EXPECT_EQ(io->readUnBuffered, bkioFunctions.readBuffered);
  std::free(io);

  EXPECT_EQ(bkInitIoTable(env.ctx, 3, 0), 0u);
  EXPECT_EQ(env.db.pbkiotbl->capacity, 50u);
  EXPECT_EQ(bkInitIoTable(env.ctx, 2, 0), 3u);
  EXPECT_EQ(bkInitIoTable(env.ctx, 1, 60), 60u);
  EXPECT_EQ(env.db.pbkiotbl->capacity, 100u);
  EXPECT_EQ(env.db.pbkiotbl->inUse, 61u);
  EXPECT_NE(env.db.pbkiotbl->slots[4], nullptr);
  EXPECT_EQ(env.db.pbkiotbl->slots[10], nullptr);
}

TEST(IoTable, OpenFailuresByErrno) {
  sttest::Env env;
  iotbl* io = bkioGetIoTable(env.ctx);
  EXPECT_EQ(bkioOpen(env.ctx, io, 0, BKIO_OPEN_BUFFERED, env.path("none").c_str(), O_RDWR, -1),
            BKIO_OPEN_NOENT);
  EXPECT_TRUE(env.messages.empty());
  EXPECT_EQ(bkioOpen(env.ctx, io, 0, BKIO_OPEN_BUFFERED | BKIO_OPEN_REPORT,
                     env.path("none").c_str(), O_RDWR, -1),
            BKIO_OPEN_NOENT);
  EXPECT_EQ(env.numbers(), std::vector<int>{43});
  EXPECT_EQ(bkioOpen(env.ctx, nullptr, 0, 0, "x", O_RDWR, -1), BKIO_OPEN_NOTABLE);
  EXPECT_EQ(bkioIsLocalFile(env.ctx, std::string(256, 'a').c_str()), -1);
  EXPECT_EQ(env.numbers(), (std::vector<int>{43, 533, 296}));
  EXPECT_EQ(bkioIsLocalFile(env.ctx, env.dir.c_str()), 1);
  std::free(io);
}

// A flush covers the extents written since their last flush: every extent
// at first (what an earlier process left is unknown), then only those
// written since; a failed flush leaves its extent to be flushed again.
TEST(IoSync, FlushesEveryDataExtentThroughTheTable) {
  sttest::Env env;
  bkAreaDesc* a = makeArea(env, 6, 1, {4, 4});
  static std::vector<int> synced;
  synced.clear();
  bkioFunctions.sync = [](int fd) {
    synced.push_back(fd);
    return 0;
  };
  EXPECT_EQ(bkioSync(env.ctx), 0);
  EXPECT_EQ(synced.size(), 2u);
  iotbl* io[2] = {bkIOTableGet(env.ctx, &a->extents[0], "test"), bkIOTableGet(env.ctx, &a->extents[1], "test")};
  ASSERT_TRUE(io[0] && io[1]);
  std::vector<uint8_t> block(kBlock, 0x5a);
  const auto write = [&](int x) {
    ASSERT_EQ(bkioWrite(env.ctx, io[x], nullptr, 1, block.data(), 1, kShift, BKIO_BUFFERED), 1);
  };
  struct Step {
    std::vector<int> written;  // extents written before the flush
    std::vector<int> flushed;  // extents flushed
  };
  const Step steps[] = {{{}, {}}, {{1}, {1}}, {{0, 0}, {0}}, {{1, 0}, {0, 1}}, {{}, {}}};
  for (const Step& st : steps) {
    for (int x : st.written) write(x);
    synced.clear();
    EXPECT_EQ(bkioSync(env.ctx), 0);
    std::vector<int> want;
    for (int x : st.flushed) want.push_back(io[x]->fd);
    EXPECT_EQ(synced, want);
  }
  write(0);
  write(1);
  bkioFunctions.sync = [](int) {
    errno = EIO;
    return -1;
  };
  EXPECT_EQ(bkioAreaSync(env.ctx, 6), -1);
  EXPECT_EQ(env.count(17251), 2);
  EXPECT_EQ(bkioAreaSync(env.ctx, 6), -1);  // still to be flushed
  EXPECT_EQ(env.count(17251), 4);
  bkioFunctionsReset();
}

// An extent a flush finds without its slot is opened first; one that will
// not open is said once, by the open, with its errno: the flush said the
// same message again with the open's result (-1) in place of the errno.
// The other extent is flushed all the same.
TEST(IoSync, AnExtentThatWillNotOpenIsSaidOnce) {
  sttest::Env env;
  bkAreaDesc* a = makeArea(env, 6, 1, {4, 4});
  ASSERT_EQ(::unlink(a->extents[1].qpath), 0);
  static std::vector<int> synced;
  synced.clear();
  bkioFunctions.sync = [](int fd) {
    synced.push_back(fd);
    return 0;
  };
  EXPECT_EQ(bkioAreaSync(env.ctx, 6), -1);
  EXPECT_EQ(env.count(43), 1);
  EXPECT_EQ(synced.size(), 1u);
  const sttest::Message* said = env.find(43);
  ASSERT_NE(said, nullptr);
  EXPECT_EQ(said->args, (std::vector<std::string>{a->extents[1].qpath, std::to_string(ENOENT)}));
  bkioFunctionsReset();
}

// The control area's extent (the area and extent rows) is flushed with the
// data areas: a database flush that left it out would report those rows on
// disk while only the system's cache held them.
TEST(IoSync, DatabaseFlushTakesInTheControlArea) {
  sttest::Env env;
  bkAreaDesc* control = makeArea(env, DSMAREA_CONTROL, 1, {4});
  bkAreaDesc* data = makeArea(env, 6, 1, {4});
  static std::vector<int> synced;
  synced.clear();
  bkioFunctions.sync = [](int fd) {
    synced.push_back(fd);
    return 0;
  };
  iotbl* io[2] = {bkIOTableGet(env.ctx, &control->extents[0], "test"),
                  bkIOTableGet(env.ctx, &data->extents[0], "test")};
  ASSERT_TRUE(io[0] && io[1]);
  EXPECT_EQ(bkioSync(env.ctx), 0);
  EXPECT_EQ(synced, (std::vector<int>{io[0]->fd, io[1]->fd}));
  // A row written to the control area since is flushed by the next one.
  std::vector<uint8_t> block(kBlock, 0x5a);
  ASSERT_EQ(bkioWrite(env.ctx, io[0], nullptr, 1, block.data(), 1, kShift, BKIO_BUFFERED), 1);
  synced.clear();
  EXPECT_EQ(bkioSync(env.ctx), 0);
  EXPECT_EQ(synced, std::vector<int>{io[0]->fd});
  bkioFunctionsReset();
}

// Closing the after-image files leaves no table naming a descriptor: a
// later transfer through one is refused, and nothing goes to descriptor 0
// (the standard input here, a scratch file) or to whatever file reuses a
// closed number. The data areas' tables stay open.
TEST(IoTable, ClosedAfterImageTablesNameNoDescriptorAndRefuseTransfers) {
  sttest::Env env;
  bkAreaDesc* data = makeArea(env, 6, 1, {4});
  std::vector<bkAreaDesc*> ai;
  ai.push_back(makeArea(env, 7, 1, {4}));
  ai.push_back(makeArea(env, 8, 1, {4, 4}));
  std::vector<int> closed;
  for (bkAreaDesc* a : ai) {
    a->areaType = DSMAREA_TYPE_AI;
    for (uint32_t i = 0; i < a->numExtents; ++i) {
      iotbl* io = bkIOTableGet(env.ctx, &a->extents[i], "test");
      ASSERT_NE(io, nullptr);
      ASSERT_GT(io->fd, 0);
      closed.push_back(io->fd);
      if (io->ufd > 0 && io->ufd != io->fd) closed.push_back(io->ufd);
    }
  }
  iotbl* dataIo = bkIOTableGet(env.ctx, &data->extents[0], "test");
  ASSERT_NE(dataIo, nullptr);

  // The standard input, for the span of the test, a file of one block.
  const std::string in = env.path("stdin");
  sttest::writeFile(in, std::string(kBlock, 'S'));
  struct StdinAs {
    int saved = ::dup(0);
    explicit StdinAs(const std::string& path) {
      const int fd = ::open(path.c_str(), O_RDWR);
      ::dup2(fd, 0);
      ::close(fd);
    }
    ~StdinAs() {
      ::dup2(saved, 0);
      ::close(saved);
    }
  } stdinAs(in);
  ASSERT_GE(stdinAs.saved, 0);

  bkCloseAI(env.ctx);
  for (const int fd : closed) {
    errno = 0;
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "descriptor " << fd << " left open";
    EXPECT_EQ(errno, EBADF);
  }
  std::vector<uint8_t> block(kBlock, 0x5a);
  for (bkAreaDesc* a : ai) {
    for (uint32_t i = 0; i < a->numExtents; ++i) {
      SCOPED_TRACE("area " + std::to_string(a->areaNumber) + ", extent " + std::to_string(i + 1));
      iotbl* io = bkIOTableGet(env.ctx, &a->extents[i], "test");
      ASSERT_NE(io, nullptr);
      EXPECT_EQ(bkioGetFd(env.ctx, io, 1), -1);
      EXPECT_EQ(bkioGetFd(env.ctx, io, 4), -1);
      env.messages.clear();
      EXPECT_EQ(bkioWrite(env.ctx, io, nullptr, 0, block.data(), 1, kShift, BKIO_UNBUFFERED), -1);
      EXPECT_EQ(bkioWrite(env.ctx, io, nullptr, 0, block.data(), 1, kShift, BKIO_BUFFERED), -1);
      std::vector<uint8_t> read(kBlock, 0);
      EXPECT_EQ(bkioRead(env.ctx, io, nullptr, 0, read.data(), 1, kShift, BKIO_BUFFERED), -1);
      EXPECT_EQ(read, std::vector<uint8_t>(kBlock, 0));
      EXPECT_EQ(env.count(9446), 3) << ::testing::PrintToString(env.numbers());
      EXPECT_EQ(bkioSyncTable(io), 0);
    }
  }
  EXPECT_EQ(sttest::readFile(in), std::string(kBlock, 'S'));
  EXPECT_EQ(bkioWrite(env.ctx, dataIo, nullptr, 1, block.data(), 1, kShift, BKIO_BUFFERED), 1);
}

namespace {

// In a forked child: every crash point of user 1 tries the crash in
// `mode` (the try it crashes at), and the crash prints "CRASH status
// shutdown state tries n" and ends the child.
void crashAtTries(sttest::Env& env, int mode) {
  ::setenv("BKCRASHNUMBER", "2718604429", 1);
  env.echo = true;
  static bkCrashEntry table[2];
  static sttest::Env* self;
  table[0] = table[1] = bkCrashEntry{};
  table[1].mode = mode;
  self = &env;
  env.slot.uc_usrnum = 1;
  env.db.pcrashtbl = table;
  env.db.crashEntries = 2;
  bkCrashExit = [](int status) {
    std::printf("CRASH %d shutdown %d tries %d\n", status, self->pub.shutdownFlag, table[1].tries);
    std::fflush(stdout);
    daktest::childExit(status);
  };
}

}  // namespace

TEST(CrashHooks, WriteCrashesAtTheTriesOfItsMode) {
  daktest::ForkedEnd end = daktest::forkChild([] {
    sttest::Env env;
    crashAtTries(env, 3);
    const std::string p = env.path("c.d1");
    sttest::writeFile(p, std::string(kBlock, 0));
    iotbl* io = bkioGetIoTable(env.ctx);
    CHILD_CHECK(bkioOpen(env.ctx, io, 0, BKIO_OPEN_BUFFERED, p.c_str(), O_RDWR, -1) == 0);
    std::vector<uint8_t> b(kBlock);
    for (int i = 1; i <= 5; ++i) {
      std::printf("WRITE %d\n", i);
      std::fflush(stdout);
      bkioWrite(env.ctx, io, nullptr, 0, b.data(), 1, kShift, BKIO_BUFFERED);
    }
  });
  EXPECT_EQ(end.status, 0) << end.out;
  EXPECT_NE(end.out.find("WRITE 3\nMSG 0 [%BForced crash before %s file %s %l\n] |bkioWrite|"),
            std::string::npos)
      << end.out;
  EXPECT_NE(end.out.find("CRASH 0 shutdown 2 tries 3"), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find("WRITE 4"), std::string::npos);
}

// An extent's flush is a crash point of its own, tried only when the
// extent holds writes the flush would make durable, and the crash comes
// before the flush: a clean extent counts no try, and the crash at try 4
// (the write is try 3) leaves the written extent unflushed.
TEST(CrashHooks, AreaFlushCrashesBeforeFlushingAnExtentWithWrites) {
  daktest::ForkedEnd end = daktest::forkChild([] {
    sttest::Env env;
    crashAtTries(env, 4);
    bkAreaDesc* a = makeArea(env, 6, 1, {4, 4});
    static int fds[2];
    bkioFunctions.sync = [](int fd) {
      std::printf("SYNC %d\n", fd == fds[0] ? 0 : fd == fds[1] ? 1 : -1);
      std::fflush(stdout);
      return 0;
    };
    iotbl* io[2] = {bkIOTableGet(env.ctx, &a->extents[0], "test"),
                    bkIOTableGet(env.ctx, &a->extents[1], "test")};
    CHILD_CHECK(io[0] && io[1]);
    fds[0] = io[0]->fd;
    fds[1] = io[1]->fd;
    bkioAreaSync(env.ctx, 6);  // tries 1 and 2: both extents start unflushed
    std::printf("CLEAN\n");
    bkioAreaSync(env.ctx, 6);  // nothing written since: no try
    std::printf("WRITE\n");
    std::fflush(stdout);
    std::vector<uint8_t> block(kBlock, 0x5a);
    bkioWrite(env.ctx, io[1], nullptr, 1, block.data(), 1, kShift, BKIO_BUFFERED);  // try 3
    bkioAreaSync(env.ctx, 6);  // try 4, before extent 1's flush
    std::printf("SURVIVED\n");
  });
  EXPECT_EQ(end.status, 0) << end.out;
  EXPECT_NE(end.out.find("SYNC 0\nSYNC 1\nCLEAN\nWRITE\nMSG 0 [%BForced crash before %s file %s %l\n] "
                         "|bkioAreaSync|"),
            std::string::npos)
      << end.out;
  EXPECT_NE(end.out.find("CRASH 0 shutdown 2 tries 4"), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find("SURVIVED"), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find("SYNC 1\nCLEAN\nWRITE\nSYNC"), std::string::npos) << end.out;
}

TEST(CrashHooks, NothingWithoutTheAccessCode) {
  sttest::Env env;
  ::unsetenv("BKCRASHNUMBER");
  bkCrashEntry table[1]{};
  table[0].mode = 1;
  table[0].probability = 1.0f;
  table[0].backout = 1;
  env.db.pcrashtbl = table;
  env.db.crashEntries = 1;
  bkCrashTry(env.ctx, "bkWrite", "x");
  bkCrashTm(env.ctx);
  bkBackoutExit(env.ctx, "tmrej", 1);
  EXPECT_EQ(table[0].tries, 0);
  EXPECT_TRUE(env.messages.empty());
}

}  // namespace

namespace {

TEST(IoTable, ExtentOpenNewOpensTheBuffersExtentOnce) {
  sttest::Env env;
  bkAreaDesc* a = makeArea(env, 8, 1, {10, 10});
  Buffer buf(8, dbkeyOf(15));
  bkaddr(env.ctx, &buf.b);
  ASSERT_EQ(buf.b.bt_qftbl, &a->extents[1]);
  ASSERT_EQ(bkExtentOpenNew(env.ctx, &buf.b), 0);
  iotbl* io = bkIOTableGet(env.ctx, &a->extents[1], "test");
  ASSERT_NE(io, nullptr);
  EXPECT_STREQ(io->path, a->extents[1].qpath);
  EXPECT_GT(io->fd, 0);
  // The descriptor reaches the extent's file, not another.
  struct stat viaFd {}, viaPath {};
  ASSERT_EQ(::fstat(io->fd, &viaFd), 0);
  ASSERT_EQ(::stat(a->extents[1].qpath, &viaPath), 0);
  EXPECT_EQ(viaFd.st_ino, viaPath.st_ino);
  // A second call finds the open slot and keeps its descriptor.
  const int fd = io->fd;
  EXPECT_EQ(bkExtentOpenNew(env.ctx, &buf.b), 0);
  EXPECT_EQ(bkIOTableGet(env.ctx, &a->extents[1], "test")->fd, fd);
  EXPECT_TRUE(env.messages.empty());

  // An extent whose file is gone: 43, then 12541 naming the routine.
  ::unlink(a->extents[0].qpath);
  Buffer first(8, dbkeyOf(3));
  bkaddr(env.ctx, &first.b);
  const int rc = bkExtentOpenNew(env.ctx, &first.b);
  EXPECT_NE(rc, 0);
  ASSERT_EQ(env.numbers(), (std::vector<int>{43, 12541}));
  EXPECT_EQ(env.messages[1].args,
            (std::vector<std::string>{"bkExtentOpenNew", a->extents[0].qpath, std::to_string(rc)}));
  // A buffer that was never addressed names no extent.
  Buffer none(8, dbkeyOf(3));
  EXPECT_EQ(bkExtentOpenNew(env.ctx, &none.b), -1);
  EXPECT_EQ(env.messages.size(), 2u);
}

TEST(IoFileSize, FileInBlocksAgainstPython) {
  sttest::Env env;
  struct Case {
    const char* name;
    int64_t size;
    int shift;
  } cases[] = {
      {"empty", 0, 10},           {"under", 1023, 10},        {"one", 1024, 10},
      {"over", 1025, 10},         {"bytes", 777, 0},          {"big8k", (int64_t{5} << 30) + 1, 13},
      {"big1k", (int64_t{5} << 30) + 8191, 10},
  };
  std::string ask, got;
  for (const Case& c : cases) {
    const std::string p = env.path(c.name);
    const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, c.size), 0);  // sparse: no space taken
    ::close(fd);
    int64_t blocks = -7;
    ASSERT_EQ(bkioFileInBlocks(env.ctx, p.c_str(), &blocks, c.shift), 0) << c.name;
    ask += p + " " + std::to_string(c.shift) + "\n";
    got += std::to_string(blocks) + "\n";
  }
  EXPECT_EQ(got, daktest::python("import os,sys\n"
                                 "for l in sys.stdin:\n"
                                 "  p,s=l.split()\n"
                                 "  print(os.path.getsize(p)>>int(s))\n",
                                 ask));
  int64_t blocks = -7;
  EXPECT_EQ(bkioFileInBlocks(env.ctx, env.path("missing").c_str(), &blocks, 10), -1);
  EXPECT_EQ(blocks, -7);
  const std::string one = env.path("one");
  EXPECT_EQ(bkioFileInBlocks(env.ctx, one.c_str(), &blocks, -1), -1);
  EXPECT_EQ(bkioFileInBlocks(env.ctx, one.c_str(), &blocks, 63), -1);
  EXPECT_EQ(bkioFileInBlocks(env.ctx, one.c_str(), nullptr, 10), -1);
  EXPECT_EQ(bkioFileInBlocks(env.ctx, nullptr, &blocks, 10), -1);
  EXPECT_EQ(blocks, -7);
  EXPECT_TRUE(env.messages.empty());
}

}  // namespace

}  // namespace block_test
