// The before-image buffer ring over its file: forces that write nothing
// when the log is already that far, an append that finds every buffer
// modified and writes the oldest itself, the write-ahead promise checked
// against an independent reader of the file (which also recomputes every
// note counter), backward reading of blocks that are only on disk, the
// commit wait, the ring's making, and the BI writer's loop.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>

#include "engine/env/latch.h"
#include "engine/log/rlbiint.h"
#include "engine/log/rlcluster.h"
#include "engine/storage/bkspace.h"
#include "engine/storage/bkxtn.h"
#include "logtest.h"
#include "support/forked.h"
#include "support/hang.h"
#include "support/heldio.h"

using namespace dak;
using logtest::LogPool;

// Its own namespace: the folder's test files are compiled as one unit.
namespace biring_test {

namespace {

// BI block numbers as the block layer wrote them, in order, through either
// descriptor.
std::vector<uint64_t>* gBiWrites;
void noteBiWrite(iotbl* io, void* buf) {
  if (gBiWrites && std::string(io->path).ends_with(".b1")) gBiWrites->push_back(rlGetBlockNum(static_cast<uint8_t*>(buf)));
}
int recordBiWrite(dsmContext* c, iotbl* io, bkIoCounters* k, int64_t off, void* buf, int n, int s) {
  noteBiWrite(io, buf);
  return bkioWriteUnBuffered(c, io, k, off, buf, n, s);
}
int recordBufferedBiWrite(dsmContext* c, iotbl* io, bkIoCounters* k, int64_t off, void* buf, int n, int s) {
  noteBiWrite(io, buf);
  return bkioWriteBuffered(c, io, k, off, buf, n, s);
}

struct BiWrites {
  std::vector<uint64_t> blocks;
  BiWrites() {
    gBiWrites = &blocks;
    bkioFunctions.writeUnBuffered = recordBiWrite;
    bkioFunctions.writeBuffered = recordBufferedBiWrite;
  }
  ~BiWrites() { gBiWrites = nullptr; }
};

// A log whose I/O tables take the recording write (installed before the
// first transfer: a table copies the functions when it is made).
struct RecordedLog {
  explicit RecordedLog(int16_t bufs = 3, int32_t clusterBlocks = 16)
      : w(), lp({}, 1024, clusterBlocks, bufs) {}
  BiWrites w;
  LogPool lp;
  dsmContext* ctx() { return lp.p.as(0); }
  bictl* bi() { return rlBiCtl(lp.p.env.ctx); }
};

// One note: a comment note whose data is `fill` repeated.
uint64_t put(dsmContext* ctx, uint32_t dlen, uint8_t fill, std::vector<uint8_t>* framed = nullptr) {
  std::vector<uint8_t> n(RL_HDR_SIZE), data(dlen, fill);
  rlInitNote(n.data(), static_cast<uint8_t>(RL_HDR_SIZE), 82, RL_LOGBI, 1);
  if (framed) {
    *framed = n;
    framed->insert(framed->end(), data.begin(), data.end());
  }
  return rlwrite(ctx, n.data(), dlen, data.data());
}

// Reads the file as far as it holds sound blocks and whole notes: one line
// per note with the counter the log must have given it (one per note, two
// per block switch before its last byte) and its note and data as hex.
const char* kOnDisk = R"PY(
import sys, struct
bs = int(sys.argv[1]); d = open(sys.argv[2], 'rb').read()[bs:]
stream = bytearray(); pos = []
for b in range(len(d) // bs):
    blk = d[b * bs:(b + 1) * bs]
    num, ctr, ver, hs, used = struct.unpack_from('<QiiHH', blk, 0)
    if ver != 7 or num != b or not (hs <= used <= bs):
        break
    pos += [b] * (used - hs)
    stream += blk[hs:used]
i = 0; k = 0
while i + 2 <= len(stream):
    (t,) = struct.unpack_from('>H', stream, i)
    if i + t > len(stream):
        break
    k += 1
    if stream[i + 3] != 9:  # the snapshot notes that open a cluster count, but are not ours
        print(k + 2 * pos[i + t - 1], stream[i + 2:i + t - 2].hex())
    i += t
)PY";

std::map<uint64_t, std::string> onDisk(int32_t blockSize, const std::string& file) {
  const std::string script = "import sys\nsys.argv = ['r', '" + std::to_string(blockSize) + "', '" +
                             file + "']\n" + kOnDisk;
  std::istringstream in(daktest::python(script));
  std::map<uint64_t, std::string> notes;
  uint64_t counter;
  std::string hex;
  while (in >> counter >> hex) notes[counter] = hex;
  return notes;
}

std::map<uint64_t, std::string> onDisk(LogPool& lp) { return onDisk(lp.biBlock, lp.file); }

// The same for several files in one run of the reader.
std::vector<std::map<uint64_t, std::string>> onDisk(int32_t blockSize, const std::vector<std::string>& files) {
  std::string script = "import sys\nsrc = r'''" + std::string(kOnDisk) + "'''\n";
  for (const std::string& f : files)
    script += "sys.argv = ['r', '" + std::to_string(blockSize) + "', '" + f + "']\nexec(src, {})\nprint('END')\n";
  std::istringstream in(daktest::python(script));
  std::vector<std::map<uint64_t, std::string>> all(1);
  std::string line;
  while (std::getline(in, line)) {
    if (line == "END") {
      all.emplace_back();
      continue;
    }
    std::istringstream l(line);
    uint64_t counter;
    std::string hex;
    if (l >> counter >> hex) all.back()[counter] = hex;
  }
  all.pop_back();
  return all;
}

std::string hexOf(const std::vector<uint8_t>& v) {
  std::string s;
  char b[3];
  for (uint8_t c : v) {
    std::snprintf(b, sizeof b, "%02x", c);
    s += b;
  }
  return s;
}

}  // namespace

TEST(BiFlush, AForceToAWrittenPositionDoesNoIo) {
  RecordedLog r;
  dsmContext* ctx = r.ctx();
  // The start formats the cluster's blocks, then writes its first block:
  // its header, then with the in-memory note, then with its counter.
  EXPECT_EQ(r.w.blocks, (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 0, 0}));
  r.w.blocks.clear();
  const int64_t writesAtStart = r.bi()->stats.writes;
  // Nothing modified: a force of everything writes nothing.
  EXPECT_EQ(rlbiflsh(ctx, -1), 0);
  const uint64_t a = put(ctx, 100, 1);
  const uint64_t b = put(ctx, 100, 2);
  EXPECT_EQ(rlbiflsh(ctx, int64_t(a)), 1);  // the block holding both
  EXPECT_EQ(r.w.blocks, (std::vector<uint64_t>{0}));
  EXPECT_EQ(rlgetwritten(ctx), b);
  // Both are on disk now: forcing either again, or everything, writes nothing.
  for (int64_t target : {int64_t(a), int64_t(b), int64_t(-1)}) {
    EXPECT_EQ(rlbiflsh(ctx, target), 0) << target;
  }
  EXPECT_EQ(r.w.blocks.size(), 1u);
  EXPECT_EQ(r.bi()->stats.writes, writesAtStart + 1);
  const auto disk = onDisk(r.lp);
  EXPECT_EQ(disk.size(), 2u);
  EXPECT_TRUE(disk.count(a) && disk.count(b));
}

TEST(BiFlush, AnAppendWithEveryBufferModifiedWritesTheOldestItself) {
  RecordedLog r(3);  // the output buffer, the read buffer and one free
  dsmContext* ctx = r.ctx();
  r.w.blocks.clear();
  bictl* bi = r.bi();
  std::vector<uint64_t> lastOf;  // the last counter in each finished block
  // Block 0 holds 896 bytes of notes, later blocks 1000: notes of 100 bytes
  // cross into block 1 (the free buffer takes over), then into block 2,
  // when no buffer is free and block 0 is the oldest modified one.
  uint64_t c = 0;
  while (bi->curBlk == 0) c = put(ctx, 64, 3);
  EXPECT_TRUE(r.w.blocks.empty());
  EXPECT_EQ(bi->qfree, nullptr);
  ASSERT_NE(bi->modHead, nullptr);
  const uint64_t block0 = bi->modHead->dpend;
  while (bi->curBlk == 1) c = put(ctx, 64, 4);
  EXPECT_EQ(r.w.blocks, (std::vector<uint64_t>{0}));
  EXPECT_EQ(bi->stats.freeWaits, 1);
  // Handed to the system for a free buffer, not flushed: nothing waits on
  // it, so the durable counter stays.
  EXPECT_EQ(bi->written, block0);
  EXPECT_LT(rlgetwritten(ctx), block0);
  // Block 1 waits on the modified list; block 2 receives notes.
  ASSERT_NE(bi->modHead, nullptr);
  EXPECT_EQ(bi->modHead->bk.bt_dbkey, 1);
  EXPECT_EQ(bi->modHead->link, nullptr);
  EXPECT_EQ(bi->outBuf->bk.bt_dbkey, 2);
  EXPECT_EQ(bi->dirty, 2);
  // Everything below the written counter is in the file, as its reader
  // numbers the notes.
  for (const auto& [counter, hex] : onDisk(r.lp)) EXPECT_LE(counter, c);
  const auto disk = onDisk(r.lp);
  ASSERT_FALSE(disk.empty());
  EXPECT_EQ(disk.rbegin()->first, block0 - 1);  // the last note ending in block 0
}

TEST(BiFlush, EveryForcedNoteIsInTheFileWithTheCounterItWasGiven) {
  RecordedLog r(4, 128);
  dsmContext* ctx = r.ctx();
  std::mt19937 rng(5);
  std::map<uint64_t, std::string> logged;  // counter -> note and data as hex
  for (int round = 0; round < 5; ++round) {
    std::vector<uint64_t> now;
    for (int i = std::uniform_int_distribution<int>(1, 12)(rng); i > 0; --i) {
      std::vector<uint8_t> framed;
      const uint32_t dlen = std::uniform_int_distribution<uint32_t>(0, 1500)(rng);
      const uint64_t c = put(ctx, dlen, static_cast<uint8_t>(rng()), &framed);
      logged[c] = hexOf(framed);
      now.push_back(c);
    }
    const uint64_t target = now[std::uniform_int_distribution<size_t>(0, now.size() - 1)(rng)];
    rlbiflsh(ctx, int64_t(target));
    const uint64_t written = rlgetwritten(ctx);
    ASSERT_GE(written, target);
    const auto disk = onDisk(r.lp);
    for (const auto& [c, hex] : logged) {
      if (c > written) break;
      auto it = disk.find(c);
      ASSERT_NE(it, disk.end()) << "note " << c << " written to " << written;
      EXPECT_EQ(it->second, hex) << c;
    }
    // The file never claims a note the log did not give.
    for (const auto& [c, hex] : disk) EXPECT_EQ(logged.count(c), 1u) << c;
  }
}

namespace {

// Transfers and flushes of the log file, by kind.
struct IoCount {
  int sync = 0, buffered = 0, flushes = 0;
};
IoCount gIo;
bool isLog(iotbl* io) { return std::string(io->path).ends_with(".b1"); }
int countSync(dsmContext* c, iotbl* io, bkIoCounters* k, int64_t off, void* buf, int n, int s) {
  gIo.sync += isLog(io);
  return bkioWriteUnBuffered(c, io, k, off, buf, n, s);
}
int countBuffered(dsmContext* c, iotbl* io, bkIoCounters* k, int64_t off, void* buf, int n, int s) {
  gIo.buffered += isLog(io);
  return bkioWriteBuffered(c, io, k, off, buf, n, s);
}
int countFlush(int fd) {
  ++gIo.flushes;
  return ::fdatasync(fd);
}

}  // namespace

// With reliable writes a force of one block is one synchronous write; a
// force of several writes them through the buffered descriptor and flushes
// once, except block 0, whose partial image the log's start put on disk:
// its full image goes out synchronously, before any later block can reach
// the disk. Without reliable writes every block goes out buffered, then
// one flush: a force is asked for by what depends on the blocks being on
// disk (only a commit's wait is spared it).
TEST(BiFlush, SeveralBlocksGoOutBufferedAndAreFlushedOnce) {
  struct Case {
    bool raw;
    uint64_t lastBlock;  // the force covers blocks 0 .. lastBlock
    IoCount want;
  };
  const Case cases[] = {
      {true, 0, {1, 0, 0}},  {true, 1, {1, 1, 1}},  {true, 3, {1, 3, 1}},
      {false, 0, {0, 1, 1}}, {false, 3, {0, 4, 1}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.raw) + " " + std::to_string(k.lastBlock));
    bkioFunctions.writeUnBuffered = countSync;
    bkioFunctions.writeBuffered = countBuffered;
    bkioFunctions.sync = countFlush;
    LogPool lp({}, 1024, 16, 6);
    dsmContext* ctx = lp.p.as(0);
    lp.p.env.pub.raw = k.raw;
    std::map<uint64_t, std::string> logged;
    uint64_t last = 0;
    while (rlBiCtl(ctx)->curBlk < k.lastBlock || last == 0) {
      std::vector<uint8_t> framed;
      last = put(ctx, 150, static_cast<uint8_t>(last), &framed);
      logged[last] = hexOf(framed);
    }
    ASSERT_EQ(rlBiCtl(ctx)->curBlk, k.lastBlock);
    gIo = {};
    EXPECT_EQ(rlbiflsh(ctx, int64_t(last)), int(k.lastBlock + 1));
    EXPECT_EQ(gIo.sync, k.want.sync);
    EXPECT_EQ(gIo.buffered, k.want.buffered);
    EXPECT_EQ(gIo.flushes, k.want.flushes);
    EXPECT_EQ(rlgetwritten(ctx), last);
    bictl* bi = rlBiCtl(ctx);
    EXPECT_EQ(bi->modHead, nullptr);
    EXPECT_FALSE(bi->outBuf->bk.bt_flags & BK_CHANGED);
    EXPECT_EQ(bi->dirty, 0);
    int free = 0;
    for (rlbuf* b = bi->qfree; b; b = b->link) ++free;
    EXPECT_EQ(free, 4);  // all but the output and read buffers
    EXPECT_EQ(onDisk(lp), logged);
    EXPECT_EQ(rlbiflsh(ctx, int64_t(last)), 0);
  }
}

TEST(BiFlush, ATargetTheLogNeverGaveIsFatal) {
  daktest::ForkedEnd end = daktest::forkChild([] {
    LogPool lp;
    lp.p.env.echo = true;
    const uint64_t c = put(lp.p.as(0), 10, 1);
    rlbiflsh(lp.p.as(0), int64_t(c + 5));
    std::printf("SURVIVED\n");
  });
  EXPECT_EQ(end.status, 2) << end.out;
  EXPECT_NE(end.out.find("MSG 3826 |"), std::string::npos) << end.out;
  EXPECT_NE(end.out.find("shutdown 2"), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find("SURVIVED"), std::string::npos);
}

namespace {

// While set, the next buffered write of the log appends a note through this
// context first, as another user appends while a force's write is under way.
dsmContext* gAppendCtx = nullptr;
std::vector<uint8_t> gAppendedNote;
uint64_t gAppended = 0;
int appendDuringWrite(dsmContext* c, iotbl* io, bkIoCounters* k, int64_t off, void* buf, int n, int s) {
  if (gAppendCtx && isLog(io)) {
    dsmContext* a = gAppendCtx;
    gAppendCtx = nullptr;
    gAppended = put(a, 40, 0x5A, &gAppendedNote);
  }
  return bkioWriteBuffered(c, io, k, off, buf, n, s);
}

}  // namespace

// A force writes the output block through a copy when a buffer is free, so
// that appends go on meanwhile: a note appended during that write is not
// counted written, the block stays modified, and the next force writes it.
TEST(BiFlush, ANoteAppendedWhileTheOutputBlockIsWrittenWaitsForTheNextForce) {
  bkioFunctions.writeBuffered = appendDuringWrite;
  bkioFunctions.sync = countFlush;
  LogPool lp({}, 1024, 16, 6);
  dsmContext* ctx = lp.p.as(0);
  lp.p.env.pub.raw = false;  // the block goes out buffered
  std::map<uint64_t, std::string> logged;
  std::vector<uint8_t> framed;
  const uint64_t first = put(ctx, 100, 1, &framed);
  logged[first] = hexOf(framed);
  ASSERT_EQ(rlBiCtl(ctx)->curBlk, 0u);
  gAppendCtx = ctx;
  EXPECT_EQ(rlbiflsh(ctx, int64_t(first)), 1);
  ASSERT_EQ(gAppendCtx, nullptr);  // the write ran, and the append with it
  ASSERT_GT(gAppended, first);
  logged[gAppended] = hexOf(gAppendedNote);
  EXPECT_EQ(rlgetwritten(ctx), first);
  ASSERT_TRUE(rlBiCtl(ctx)->outBuf->bk.bt_flags & BK_CHANGED);
  EXPECT_EQ(rlbiflsh(ctx, int64_t(gAppended)), 1);
  EXPECT_EQ(rlgetwritten(ctx), gAppended);
  EXPECT_EQ(onDisk(lp), logged);
  bkioFunctionsReset();
}

// A commit's wait flushes the log up to its end note even when that note's
// block was already handed to the system (by the writer's loop or a force
// that needed a free buffer): handed over is not on disk.
TEST(BiFlush, ACommitWaitFlushesANoteAlreadyHandedOver) {
  bkioFunctions.sync = countFlush;
  LogPool lp({}, 1024, 16, 6);
  dsmContext* ctx = lp.p.as(0);
  lp.p.env.pub.raw = true;
  uint64_t last = 0;
  while (rlBiCtl(ctx)->curBlk < 2) last = put(ctx, 150, static_cast<uint8_t>(last));
  EXPECT_EQ(rlbiIssue(ctx, last), 3);
  EXPECT_LT(rlgetwritten(ctx), last);
  gIo = {};
  EXPECT_EQ(rlwtdpend(ctx, last, 0), 0);
  EXPECT_EQ(gIo.flushes, 1);
  EXPECT_EQ(rlgetwritten(ctx), last);
  bkioFunctionsReset();
}

// A flush of the log file that fails ends the process (17251) before the
// force returns: a commit waiting on it, or the pool writing a data block
// after it, would otherwise take notes only the system's cache holds as on
// disk.
TEST(BiFlush, AFailedFlushOfTheLogEndsTheProcess) {
  daktest::ForkedEnd end = daktest::forkChild([] {
    LogPool lp({}, 1024, 16, 6);
    lp.p.env.echo = true;
    dsmContext* ctx = lp.p.as(0);
    lp.p.env.pub.raw = true;
    uint64_t last = 0;
    // Several blocks: buffered writes, then one flush.
    while (rlBiCtl(ctx)->curBlk < 3) last = put(ctx, 150, static_cast<uint8_t>(last));
    bkExtentDesc* x = nullptr;
    CHILD_CHECK(bkGetAreaFtbl(ctx, DSMAREA_BI, &x) == 0 && x);
    iotbl* io = bkIOTableGet(ctx, x, "test");
    CHILD_CHECK(io != nullptr && io->fd > 0);
    logtest::gFailSyncFd = io->fd;
    bkioFunctions.sync = logtest::failOneSync;
    rlbiflsh(ctx, int64_t(last));
    std::printf("RETURNED durable %llu of %llu\n", static_cast<unsigned long long>(rlgetwritten(ctx)),
                static_cast<unsigned long long>(last));
  });
  EXPECT_EQ(end.status, 2) << end.out;
  EXPECT_NE(end.out.find("MSG 17251 |"), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find("RETURNED"), std::string::npos) << end.out;
}

TEST(BiRead, BackwardOverBlocksOnlyOnDiskWithAPrivateBuffer) {
  RecordedLog r(3, 32);
  dsmContext* ctx = r.ctx();
  std::vector<std::vector<uint8_t>> notes;
  std::mt19937 rng(9);
  while (r.bi()->curBlk < 20) {
    std::vector<uint8_t> framed;
    put(ctx, std::uniform_int_distribution<uint32_t>(0, 2500)(rng), static_cast<uint8_t>(rng()), &framed);
    notes.push_back(framed);
  }
  bictl* bi = r.bi();
  const int64_t readsBefore = bi->stats.reads;
  rlBiCursor c = rlBiEnd(ctx);
  c.flags = RLCUR_PRIVATE;
  std::vector<uint8_t> got;
  for (size_t i = notes.size(); i-- > 0;) {
    ASSERT_EQ(rlrdprv(ctx, &c, &got), 1) << i;
    ASSERT_EQ(got, notes[i]) << i;
  }
  ASSERT_EQ(rlrdprv(ctx, &c, &got), 1);  // the cluster's in-memory note opens the log
  EXPECT_EQ(got[RLN_CODE], RL_INMEM);
  EXPECT_EQ(rlrdprv(ctx, &c, &got), 0);
  EXPECT_EQ(c.block, 0u);
  EXPECT_EQ(c.offset, RLBI_CLHDR);
  // The blocks before the ring's were read from disk; after the first, the
  // cursor kept to its own buffer and left the shared read buffer alone.
  EXPECT_GE(bi->stats.reads - readsBefore, 18);
  EXPECT_TRUE(c.flags & RLCUR_OWNBUF);
  EXPECT_NE(bi->readBuf->bk.bt_dbkey, 0);
  // A plain cursor goes through the shared read buffer.
  rlBiCursor s = rlBiEnd(ctx);
  for (size_t i = notes.size(); i-- > 0;) ASSERT_EQ(rlrdprv(ctx, &s, &got), 1);
  EXPECT_EQ(bi->readBuf->bk.bt_dbkey, 0);
}

// A block's header size is 24, or 128 in a cluster's first block; any
// other value on disk (past the block, below the header, beyond the used
// bytes) is refused by both readers before a byte past it is taken.
TEST(BiRead, AHeaderSizeOtherThanTheTwoIsRefusedByBothReaders) {
  for (const uint16_t hs : {uint16_t{0}, uint16_t{23}, uint16_t{25}, uint16_t{1000}, uint16_t{1024},
                            uint16_t{2000}, uint16_t{0xFFFF}}) {
    SCOPED_TRACE(hs);
    LogPool lp({}, 1024, 16, 3);
    dsmContext* ctx = lp.p.as(0);
    while (rlBiCtl(ctx)->curBlk < 4) put(ctx, 300, 7);
    rlbiflsh(ctx, -1);
    // Block 1's header size, on disk only (the ring holds blocks 2 to 4).
    const int fd = ::open(lp.file.c_str(), O_WRONLY);
    ASSERT_EQ(::pwrite(fd, &hs, 2, 2 * 1024 + RLBH_HDRSIZE), 2);
    ::close(fd);
    rlBiCursor c = rlBiEnd(ctx);
    std::vector<uint8_t> got;
    int rc;
    while ((rc = rlBiReadPrev(ctx, &c, &got)) == 1) {
    }
    EXPECT_EQ(rc, -3831);
    rlReader r;
    rlinitn(ctx, &r, 0, nullptr);
    const uint8_t* n = nullptr;
    while ((rc = rlBiReadNext(ctx, &r, &n)) == 1) {
    }
    EXPECT_EQ(rc, -17264);
    EXPECT_EQ(r.block, 1u);
  }
}

TEST(BiRead, ABlockWithAnUnsoundHeaderIsFatal) {
  daktest::ForkedEnd end = daktest::forkChild([] {
    LogPool lp({}, 1024, 16, 3);
    lp.p.env.echo = true;
    dsmContext* ctx = lp.p.as(0);
    while (rlBiCtl(ctx)->curBlk < 4) put(ctx, 300, 7);
    rlbiflsh(ctx, -1);
    // Block 1's used bytes past the block end, on disk only.
    const int fd = ::open(lp.file.c_str(), O_WRONLY);
    const uint16_t used = 2000;
    if (::pwrite(fd, &used, 2, 2 * 1024 + 18) != 2) std::printf("NOWRITE\n");
    ::close(fd);
    rlBiCursor c = rlBiEnd(ctx);
    std::vector<uint8_t> got;
    while (rlrdprv(ctx, &c, &got) == 1) {
    }
    std::printf("SURVIVED\n");
  });
  EXPECT_EQ(end.status, 2) << end.out;
  EXPECT_NE(end.out.find("MSG 3831 |"), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find("SURVIVED"), std::string::npos);
}

// A backward read that crosses into an older cluster trusts the cluster
// header's link and counters, and a note's version: each kind of damage
// ends the process with the message that names it and the block it shows,
// never a read of a block the link invented or a note the readers cannot
// take apart. The damage is made on disk after a flush; the file's first
// block is the extent header, so log block n lies at (n + 1) * 1024.
TEST(BiRead, DamageMetCrossingIntoAnOlderClusterIsFatalAndNamed) {
  enum Damage { kLinkOutside, kLinkNotAClusterStart, kLinkToItself, kOlderCounterNotBelow, kNewerNoteVersion };
  struct Case {
    Damage damage;
    std::string expected;  // the fatal line, with its arguments
  } cases[] = {
      {kLinkOutside, "MSG 866 |4096"},
      {kLinkNotAClusterStart, "MSG 866 |5"},
      {kLinkToItself, "MSG 868 |16|"},  // a loop: the counter does not go down
      {kOlderCounterNotBelow, "MSG 868 |16|"},
      {kNewerNoteVersion, "MSG 11731 |rlrdprv:|82|250|"},
  };
  for (const Case& k : cases) {
    daktest::ForkedEnd end = daktest::forkChild([&] {
      LogPool lp({}, 1024, 16, 3);
      lp.p.env.echo = true;
      dsmContext* ctx = lp.p.as(0);
      while (rlBiCtl(ctx)->curBlk < 24) put(ctx, 300, 7);
      if (k.damage == kNewerNoteVersion) {
        std::vector<uint8_t> n(RL_HDR_SIZE);
        rlInitNote(n.data(), static_cast<uint8_t>(RL_HDR_SIZE), 82, RL_LOGBI, 250);
        rlwrite(ctx, n.data(), 0, nullptr);
      }
      rlbiflsh(ctx, -1);
      const int fd = ::open(lp.file.c_str(), O_RDWR);
      uint64_t prev = 0;
      int32_t ctr = 0;
      CHILD_CHECK(::pread(fd, &prev, 8, 17 * 1024 + RLCH_PREV) == 8 && prev == 0);
      CHILD_CHECK(::pread(fd, &ctr, 4, 17 * 1024 + RLBH_CTR) == 4 && ctr > 0);
      if (k.damage == kLinkOutside || k.damage == kLinkNotAClusterStart || k.damage == kLinkToItself) {
        prev = k.damage == kLinkOutside ? 4096 : k.damage == kLinkToItself ? 16 : 5;
        CHILD_CHECK(::pwrite(fd, &prev, 8, 17 * 1024 + RLCH_PREV) == 8);
      } else if (k.damage == kOlderCounterNotBelow) {
        CHILD_CHECK(::pwrite(fd, &ctr, 4, 1 * 1024 + RLBH_CTR) == 4);
      }
      ::close(fd);
      rlBiCursor c = rlBiEnd(ctx);
      c.flags = RLCUR_PRIVATE;
      std::vector<uint8_t> got;
      while (rlrdprv(ctx, &c, &got) == 1) {
      }
      std::printf("SURVIVED at block %llu\n", static_cast<unsigned long long>(c.block));
    });
    SCOPED_TRACE(k.expected);
    EXPECT_EQ(end.status, 2) << end.out;
    EXPECT_NE(end.out.find(k.expected), std::string::npos) << end.out;
    EXPECT_EQ(end.out.find("SURVIVED"), std::string::npos) << end.out;
  }
}

TEST(BiCommitWait, WaitsUntilTheNoteIsOnDiskAndRefusesAHeldLatch) {
  RecordedLog r;
  dsmContext* ctx = r.ctx();
  const uint64_t a = put(ctx, 10, 1);
  put(ctx, 10, 2);
  EXPECT_EQ(rlwtdpend(ctx, a, 0), 0);
  EXPECT_GE(rlgetwritten(ctx), a);
  EXPECT_TRUE(onDisk(r.lp).count(a));
  const int64_t writes = r.bi()->stats.writes;
  EXPECT_EQ(rlwtdpend(ctx, a, 0), 0);  // already there
  EXPECT_EQ(r.bi()->stats.writes, writes);

  daktest::ForkedEnd end = daktest::forkChild([] {
    LogPool lp;
    lp.p.env.echo = true;
    dsmContext* c = lp.p.as(0);
    const uint64_t n = put(c, 10, 1);
    c->pusrctl->uc_latchDepth = 1;  // as if a latch were held
    rlwtdpend(c, n, 0);
    std::printf("SURVIVED\n");
  });
  EXPECT_EQ(end.status, 2) << end.out;
  EXPECT_NE(end.out.find("MSG 7156 |"), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find("SURVIVED"), std::string::npos);
}

TEST(BiRing, InitMakesAtLeastThreeBuffersAndHandsOutTwo) {
  for (const int16_t asked : {int16_t(0), int16_t(2), int16_t(3), int16_t(7)}) {
    SCOPED_TRACE(asked);
    LogPool lp({}, 1024, 16, asked);
    bictl* bi = rlBiCtl(lp.p.env.ctx);
    ASSERT_NE(bi, nullptr);
    const int want = asked < 3 ? 3 : asked;
    EXPECT_EQ(bi->numBufs, want);
    EXPECT_EQ(lp.p.env.pub.numBIBufs, want);
    int all = 0, free = 0;
    for (rlbuf* b = bi->qall; b; b = b->qnext) ++all;
    for (rlbuf* b = bi->qfree; b; b = b->link) {
      EXPECT_EQ(b->state, RLBUF_FREE);
      ++free;
    }
    EXPECT_EQ(all, want);
    EXPECT_EQ(free, want - 2);
    EXPECT_EQ(bi->outBuf->state, RLBUF_OUT);
    EXPECT_EQ(bi->readBuf->state, RLBUF_READ);
    EXPECT_EQ(bi->blkLog, 10);
    EXPECT_EQ(bi->rlcap, 16 * (1024 - 24));
    EXPECT_EQ(bi->rlclused, 104 + int(RL_INMEM_LEN) + 4);  // the cluster header and its in-memory note
  }
}

TEST(BiWriter, WritesTheModifiedListOldestFirstAndLeavesTheCurrentBlock) {
  RecordedLog r(8);
  dsmContext* ctx = r.ctx();
  bictl* bi = r.bi();
  r.w.blocks.clear();
  while (bi->curBlk < 4) put(ctx, 200, 5);
  ASSERT_NE(bi->modHead, nullptr);
  const uint64_t lastFinished = bi->modTail->dpend;
  static dsmContext* gCtx;
  static int pauses;
  gCtx = ctx;
  pauses = 0;
  void (*const old)(dsmContext*) = rlbiWriterWait;
  rlbiWriterWait = [](dsmContext*) {
    ++pauses;
    rlbiWriterStop(gCtx);
  };
  rlbiclean(ctx);
  rlbiWriterWait = old;
  EXPECT_EQ(pauses, 1);
  EXPECT_EQ(r.w.blocks, (std::vector<uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(bi->modHead, nullptr);
  // The writer frees buffers; it flushes only for users that wait.
  EXPECT_EQ(bi->written, lastFinished);
  EXPECT_LT(rlgetwritten(ctx), lastFinished);
  EXPECT_TRUE(bi->outBuf->bk.bt_flags & BK_CHANGED);  // the current block stays
  EXPECT_EQ(bi->stats.writerFlushes, 1);
  // A shut-down database ends the loop at once.
  put(ctx, 2000, 6);
  r.lp.p.env.pub.shutdownFlag = 1;
  rlbiclean(ctx);
  EXPECT_NE(bi->modHead, nullptr);
  r.lp.p.env.pub.shutdownFlag = 0;
}

TEST(BiRing, TheEndBlockReadFromDiskBecomesTheOutputBuffer) {
  RecordedLog r(4);
  dsmContext* ctx = r.ctx();
  bictl* bi = r.bi();
  std::vector<uint64_t> counters;
  while (bi->curBlk < 2) counters.push_back(put(ctx, 150, 8));
  rlbiflsh(ctx, -1);
  // As after a reopen: no buffer holds the end block; it is read from disk
  // into the read buffer and made the output buffer.
  rlbuf* oldOut = bi->outBuf;
  oldOut->bk.bt_dbkey = -1;
  const uint8_t* end = rlbird(ctx, bi->curBlk);
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end, bi->readBuf->mem.data());
  rlbiout(ctx, end);
  EXPECT_EQ(bi->outBuf->mem.data(), end);
  EXPECT_EQ(bi->outBuf->state, RLBUF_OUT);
  EXPECT_EQ(bi->readBuf, oldOut);
  EXPECT_EQ(oldOut->state, RLBUF_READ);
  rlbiout(ctx, end);  // already the output block: nothing changes
  EXPECT_EQ(bi->readBuf, oldOut);
  // Appends continue in that block after the notes it already held.
  counters.push_back(put(ctx, 150, 9));
  rlbiflsh(ctx, -1);
  const auto disk = onDisk(r.lp);
  for (uint64_t c : counters) EXPECT_EQ(disk.count(c), 1u) << c;
  EXPECT_EQ(disk.size(), counters.size());
}

// ---- a crash inside a force -----------------------------------------------------

namespace {

dsmContext* gCrashCtx;

// Arms the crash hooks for the pool's user with `mode` (a positive count of
// crash tries, or minus the transaction end to crash at); the crash itself
// reports through bkCrashExit, which the caller sets.
void armCrash(LogPool& lp, dsmContext* ctx, int mode) {
  ::setenv("BKCRASHNUMBER", "2718604429", 1);
  static bkCrashEntry table[8]{};
  CHILD_CHECK(ctx->pusrctl->uc_usrnum >= 0 && ctx->pusrctl->uc_usrnum < 8);
  table[ctx->pusrctl->uc_usrnum].mode = mode;
  lp.p.env.db.pcrashtbl = table;
  lp.p.env.db.crashEntries = 8;
  gCrashCtx = ctx;
}

}  // namespace

// A child logs notes and forces them, crashing at crash try `at` (every
// block write and the point between a force's writes and its flush are
// tries); the crash drops what was not flushed and reports the written
// counter at that moment. Every note at or below it must be in the file,
// byte for byte, as the independent reader finds it: a counter raised
// before the flush would claim notes the crash lost.
TEST(BiFlushCrash, EveryNoteAtOrBelowTheWrittenCounterSurvivesACrash) {
  struct Run {
    int at = 0;
    std::string out, file;
    std::map<uint64_t, std::string> logged;  // counter -> note and data as hex
    uint64_t written = 0;  // at the crash, or at the end
  };
  std::vector<Run> runs;
  bool done = false, droppedAtFlush = false;
  for (int at = 2; at <= 200 && !done; ++at) {
    SCOPED_TRACE(at);
    daktest::ForkedEnd end = daktest::forkChild([at] {
      daktest::holdBufferedWrites();
      LogPool lp({}, 1024, 16, 5);
      lp.p.env.echo = true;
      dsmContext* ctx = lp.p.as(0);
      std::printf("FILE %s\n", lp.file.c_str());
      // Crash tries count from here on.
      armCrash(lp, ctx, at);
      bkCrashExit = [](int) {
        std::printf("CRASH %llu %zu\n", static_cast<unsigned long long>(rlBiCtl(gCrashCtx)->durable),
                    daktest::heldWriteCount());
        std::fflush(stdout);
        daktest::childExit(0);
      };
      std::mt19937 rng(11);
      for (int round = 0; round < 9; ++round) {
        uint64_t c = 0;
        for (int i = 0; i < 3; ++i) {
          std::vector<uint8_t> framed;
          c = put(ctx, std::uniform_int_distribution<uint32_t>(100, 700)(rng), static_cast<uint8_t>(rng()),
                  &framed);
          std::printf("N %llu %s\n", static_cast<unsigned long long>(c), hexOf(framed).c_str());
        }
        std::fflush(stdout);
        rlbiflsh(ctx, int64_t(c));
        CHILD_CHECK(rlgetwritten(ctx) >= c);
      }
      std::printf("DONE %llu\n", static_cast<unsigned long long>(rlgetwritten(ctx)));
      std::fflush(stdout);
      daktest::childExit(0);
    });
    ASSERT_EQ(end.status, 0) << end.out;
    Run r;
    r.at = at;
    r.out = end.out;
    std::istringstream out(end.out);
    std::string word;
    bool crashed = false;
    while (out >> word) {
      if (word == "FILE") {
        out >> r.file;
      } else if (word == "N") {
        uint64_t c;
        out >> c >> r.logged[c];
      } else if (word == "CRASH") {
        size_t held = 0;
        out >> r.written >> held;
        crashed = true;
        if (held > 0 && end.out.find("|rlbiflsh|") != std::string::npos) droppedAtFlush = true;
      } else if (word == "DONE") {
        out >> r.written;
        done = true;
      }
    }
    ASSERT_FALSE(r.file.empty()) << end.out;
    ASSERT_TRUE(crashed || done) << end.out;
    runs.push_back(std::move(r));
  }
  std::vector<std::string> files;
  for (const Run& r : runs) files.push_back(r.file);
  const auto disks = onDisk(1024, files);
  for (const Run& r : runs) std::filesystem::remove_all(std::filesystem::path(r.file).parent_path());
  ASSERT_EQ(disks.size(), runs.size());
  for (size_t i = 0; i < runs.size(); ++i) {
    const Run& r = runs[i];
    const auto& disk = disks[i];
    SCOPED_TRACE(r.at);
    for (const auto& [c, hex] : r.logged) {
      if (c > r.written) break;
      auto it = disk.find(c);
      ASSERT_NE(it, disk.end()) << "note " << c << " lost, written " << r.written << "\n" << r.out;
      EXPECT_EQ(it->second, hex) << c;
    }
    for (const auto& [c, hex] : disk) {
      auto it = r.logged.find(c);
      ASSERT_NE(it, r.logged.end()) << "the file holds a note numbered " << c;
      EXPECT_EQ(it->second, hex) << c;
    }
  }
  EXPECT_TRUE(done);
  // Some crash fell between a force's buffered writes and their flush, with
  // writes still held: the case a counter raised too early gets wrong.
  EXPECT_TRUE(droppedAtFlush);
}

namespace {

// The end-of-transaction crash hook forces the log before it crashes, so
// the notes of the transaction it interrupts are in the file afterwards.
TEST(BiFlushCrash, TransactionEndCrashForcesTheLogFirst) {
  daktest::ForkedEnd end = daktest::forkChild([] {
    LogPool lp({}, 1024, 16, 5);
    lp.p.env.echo = true;
    dsmContext* ctx = lp.p.as(0);
    std::printf("FILE %s\n", lp.file.c_str());
    armCrash(lp, ctx, -2);  // at the second transaction end
    bkCrashExit = [](int) {
      std::printf("CRASH %llu\n", static_cast<unsigned long long>(rlBiCtl(gCrashCtx)->durable));
      std::fflush(stdout);
      daktest::childExit(0);
    };
    for (int i = 0; i < 4; ++i) {
      std::vector<uint8_t> framed;
      const uint64_t c = put(ctx, 150, static_cast<uint8_t>(0x40 + i), &framed);
      std::printf("N %llu %s\n", static_cast<unsigned long long>(c), hexOf(framed).c_str());
      std::fflush(stdout);
      if (i % 2 == 1) bkCrashTm(ctx);
    }
    std::printf("NOCRASH\n");
    std::fflush(stdout);
    daktest::childExit(0);
  });
  ASSERT_EQ(end.status, 0) << end.out;
  ASSERT_EQ(end.out.find("NOCRASH"), std::string::npos) << end.out;
  std::istringstream out(end.out);
  std::string word, file;
  std::map<uint64_t, std::string> logged;
  uint64_t written = 0;
  while (out >> word) {
    if (word == "FILE") {
      out >> file;
    } else if (word == "N") {
      uint64_t c;
      out >> c >> logged[c];
    } else if (word == "CRASH") {
      out >> written;
    }
  }
  ASSERT_FALSE(file.empty()) << end.out;
  const auto disk = onDisk(1024, file);
  std::filesystem::remove_all(std::filesystem::path(file).parent_path());
  EXPECT_NE(end.out.find("Forced crash before end of transaction"), std::string::npos) << end.out;
  ASSERT_EQ(logged.size(), 4u);
  EXPECT_EQ(written, logged.rbegin()->first);
  EXPECT_EQ(disk, logged);
}

}  // namespace

namespace {

// The dumps show the ring as it is: the counters of the modified and output
// buffers, the list counts, and one line per buffer.
TEST(BiDumps, ShowTheRingsCountersAndLists) {
  LogPool lp({}, 1024, 16, 4);
  dsmContext* ctx = lp.p.as(0);
  for (int i = 0; i < 9; ++i) put(ctx, 300, static_cast<uint8_t>(i));
  const bictl* bi = rlBiCtl(ctx);
  ASSERT_NE(bi->modHead, nullptr);
  int freeBufs = 0, modBufs = 0;
  std::vector<std::vector<std::string>> modified;
  for (const rlbuf* b = bi->qfree; b; b = b->link) ++freeBufs;
  for (const rlbuf* b = bi->modHead; b; b = b->link, ++modBufs)
    modified.push_back({std::to_string(b->dpend), std::to_string(b->sdpend), std::to_string(b->bk.bt_dbkey)});
  auto& msgs = lp.p.env.messages;

  msgs.clear();
  rldumpchain(ctx);
  ASSERT_EQ(msgs.size(), modified.size() + 2);
  for (size_t i = 0; i < modified.size(); ++i) {
    EXPECT_EQ(msgs[i].number, 3817);
    EXPECT_EQ(msgs[i].args, modified[i]);
  }
  EXPECT_EQ(msgs[modified.size()].number, 3818);
  EXPECT_EQ(msgs[modified.size()].args[2], std::to_string(bi->outBuf->bk.bt_dbkey));
  EXPECT_EQ(msgs.back().number, 3819);
  EXPECT_EQ(msgs.back().args, (std::vector<std::string>{std::to_string(bi->written), std::to_string(bi->depend)}));

  msgs.clear();
  rlBiBufsDump(ctx);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].args,
            (std::vector<std::string>{"rlBiBufsDump", std::to_string(freeBufs), std::to_string(modBufs)}));

  msgs.clear();
  rlStructDump(ctx, 0);
  std::vector<std::string> formats;
  for (const auto& m : msgs) formats.push_back(m.format);
  ASSERT_GE(formats.size(), 2u);
  EXPECT_EQ(formats.front(), "%LBEGIN RL Control Structure Dump");
  EXPECT_EQ(formats.back(), "%LEND RL Control Structure Dump");
  int bufferLines = 0, hexLines = 0;
  for (const auto& m : msgs) {
    if (m.format == "%L%s") ++hexLines;
    if (m.format == "%Ldepend: %j written: %j") {
      EXPECT_EQ(m.args, (std::vector<std::string>{std::to_string(bi->depend), std::to_string(bi->written)}));
    }
    if (m.format.rfind("%LBi Buffer: ", 0) == 0) ++bufferLines;
  }
  EXPECT_EQ(bufferLines, bi->numBufs);
  // Each buffer's descriptor and its block, 16 bytes a line.
  EXPECT_EQ(hexLines, bi->numBufs * int((sizeof(rlbuf) + 15) / 16 + 1024 / 16));
}

// A damaged list that runs back into itself is dumped no further than the
// ring has buffers, and said to be damaged: the dumps run just before a
// fatal end, which a cycle would otherwise turn into a hang.
TEST(BiDumps, ACyclicListIsCutAtTheRingsBufferCount) {
  const daktest::ForkedEnd end = daktest::forkChild([] {
    alarm(daktest::kHangMs / 1000);  // a walk that does not end is ended here
    LogPool lp({}, 1024, 16, 4);
    dsmContext* ctx = lp.p.as(0);
    for (int i = 0; i < 9; ++i) put(ctx, 300, static_cast<uint8_t>(i));
    auto* bi = const_cast<bictl*>(rlBiCtl(ctx));
    auto closeLoop = [](rlbuf* head, rlbuf* rlbuf::*next) {
      if (!head) return;
      rlbuf* b = head;
      while (b->*next) b = b->*next;
      b->*next = head;
    };
    closeLoop(bi->qall, &rlbuf::qnext);
    closeLoop(bi->modHead, &rlbuf::link);
    closeLoop(bi->qfree, &rlbuf::link);
    auto& msgs = lp.p.env.messages;
    auto count = [&](auto keep) {
      int n = 0;
      for (const auto& m : msgs) n += keep(m) ? 1 : 0;
      return n;
    };
    auto damaged = [&] {
      return count([](const auto& m) { return m.format.find("is damaged") != std::string::npos; });
    };
    msgs.clear();
    rldumpchain(ctx);
    std::printf("chain %d %d %d\n", count([](const auto& m) { return m.number == 3817; }), damaged(),
                msgs.empty() ? 0 : msgs.back().number);
    msgs.clear();
    rldumpchain2(ctx);
    std::printf("chain2 %d %d %d\n",
                count([](const auto& m) { return m.format.rfind("%LBi Buffer: ", 0) == 0; }),
                damaged(), msgs.empty() ? 0 : int(msgs.back().format == "%LEND RL Bi Buffers"));
    msgs.clear();
    rlBiBufsDump(ctx);
    std::printf("bufs %d %d\n", int(msgs.size()), damaged());
    std::printf("buffers %d free %d\n", int{bi->numBufs}, bi->qfree ? 1 : 0);
  });
  ASSERT_EQ(end.signal, 0) << end.out;
  ASSERT_EQ(end.status, 0) << end.out;
  int numBufs = 0, anyFree = 0;
  const size_t at = end.out.find("buffers ");
  ASSERT_NE(at, std::string::npos) << end.out;
  ASSERT_EQ(std::sscanf(end.out.c_str() + at, "buffers %d free %d", &numBufs, &anyFree), 2);
  ASSERT_GT(numBufs, 0);
  const std::string n = std::to_string(numBufs);
  EXPECT_NE(end.out.find("chain " + n + " 1 3819\n"), std::string::npos) << end.out;
  EXPECT_NE(end.out.find("chain2 " + n + " 1 1\n"), std::string::npos) << end.out;
  // The counts line, and one damaged line per cyclic list (modified, and
  // free when there was one).
  EXPECT_NE(end.out.find("bufs " + std::to_string(2 + anyFree) + " " + std::to_string(1 + anyFree) + "\n"),
            std::string::npos)
      << end.out;
}

}  // namespace

// An extent added to the open log sits in a chunk linked from the slot
// before it: the log's flush reaches its file too, and flushes nothing past
// the last extent.
TEST(BiFlush, TheLogsFlushReachesAnExtentAddedWhileItIsOpen) {
  LogPool lp({}, 1024, 16, 3);
  dsmContext* ctx = lp.p.as(0);
  bkAreaDesc* a = nullptr;
  ASSERT_EQ(bkAreaFtblGet(ctx, DSMAREA_BI, nullptr, &a), 0);
  ASSERT_EQ(a->numExtents, 1u);
  const std::string added = lp.p.env.path("bi.b2");
  {
    const int fd = ::open(added.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0660);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 17 * 1024), 0);
    ::close(fd);
  }
  ASSERT_EQ(bkExtentUpdateShm(ctx, DSMAREA_BI, 17, BKETYPE_BI, added.c_str(), 0), 0);
  ASSERT_EQ(a->numExtents, 2u);
  ASSERT_EQ(a->overflowChunks, 1);
  bkExtentDesc* second = bkxtnNextExtent(&a->extents[0]);
  ASSERT_NE(second, &a->extents[1]) << "the added extent is in a chunk of its own";
  iotbl* io = bkIOTableGet(ctx, second, "test");
  ASSERT_NE(io, nullptr);
  // A new table counts as unflushed: what an earlier process left in the
  // system's cache is unknown.
  ASSERT_GT(io->unsynced, 0u);
  iotbl* first = bkIOTableGet(ctx, &a->extents[0], "test");
  ASSERT_NE(first, nullptr);
  const int firstUnsynced = first->unsynced > 0;
  bkioFunctions.sync = countFlush;
  gIo = {};
  rlbiSyncLog(ctx, "test");
  EXPECT_EQ(io->unsynced, 0u);
  EXPECT_EQ(first->unsynced, 0u);
  EXPECT_EQ(gIo.flushes, 1 + firstUnsynced);
}

}  // namespace biring_test
