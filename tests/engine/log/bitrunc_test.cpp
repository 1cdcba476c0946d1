// Truncating the before-image log: the block size chosen for a request, the
// master block's truncated state (read back from the schema area's file
// with Python's struct), the BI file left behind with and without crash
// protection, the ring reset, and the master block's open mark.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "engine/api/dsmcontext.h"
#include "engine/env/usrctl.h"
#include "engine/log/rlbi.h"
#include "engine/log/rltm.h"
#include "engine/storage/bmflush.h"
#include "engine/storage/bkio.h"
#include "logtest.h"
#include "support/forked.h"
#include "support/packed.h"
#include "support/powerloss.h"

using namespace dak;
using logtest::LogPool;

// Its own namespace: the folder's test files are compiled as one unit.
namespace bitrunc_test {

namespace {

// The master pool with a known log time.
struct MasterPool : logtest::MasterPool {
  explicit MasterPool(int32_t biBlock = 1024, int32_t clusterBlocks = 16) : logtest::MasterPool(biBlock, clusterBlocks) {
    mb->mb_rltime = 777;
  }
  // Fields of the master block on disk: rl time, cluster size, BI state,
  // BI block size.
  std::vector<long long> onDisk() {
    return logtest::MasterPool::onDisk(
        "*struct.unpack_from('<I',d,128), *struct.unpack_from('<H',d,132), d[138], "
        "*struct.unpack_from('<H',d,228)");
  }
};

void change(dsmContext* ctx) { logtest::logChange(ctx); }

// The BI file's size and its first log block's fields (block number,
// counter, version, header size, used bytes, cluster size at 76) and
// whether the rest of that block is zero.
std::vector<long long> biFile(const std::string& path, int32_t blockSize) {
  std::ostringstream py;
  py << "import os,struct\nd=open('" << path << "','rb').read()\nbs=" << blockSize << "\n"
     << "b=d[bs:2*bs]\n"
     << "if len(b)<bs: print(len(d)); raise SystemExit\n"
     << "f=struct.unpack_from('<QiiHH',b,0)\n"
     << "rest=b[:12]+b[16:]\n"
     << "print(len(d),*f,*struct.unpack_from('<i',b,76),int(rest.count(0)==len(rest)))";
  std::istringstream in(daktest::python(py.str()));
  std::vector<long long> v;
  for (long long x; in >> x;) v.push_back(x);
  return v;
}

}  // namespace

TEST(BiBlockSize, ChosenFromTheRequestTheClusterAndTheDatabaseBlock) {
  struct Case {
    uint16_t clusterUnits;
    int32_t request, expected;
    bool refused;  // message 1084: the divisor is no block size the files take
  };
  // Database block 4096. 12 KB of a 16 KB cluster gives 8 KB; a request not
  // above the database block gives the database block; nothing above 16 KB;
  // 12 KB divides a 48 KB cluster but is no power of two.
  const Case cases[] = {{1, 12288, 8192, false}, {1, 4096, 4096, false}, {1, 1000, 4096, false},
                        {1, 65536, 16384, false}, {2, 16384, 16384, false}, {2, 5000, 4096, false},
                        {3, 12288, 4096, true},   {3, 9000, 8192, false},  {1, 4097, 4096, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.clusterUnits << " " << c.request);
    sttest::Env env;
    MSTRBLK mb{};
    mb.mb_dbvers = static_cast<uint16_t>(DBVERSION | 4096);
    mb.mb_rlclsize = c.clusterUnits;
    env.db.pmstrblk = &mb;
    int32_t size = c.request;
    EXPECT_EQ(rlDetermineBiBlockSize(env.ctx, &size), 0);
    EXPECT_EQ(size, c.expected);
    EXPECT_EQ(env.count(1084), c.refused ? 1 : 0);
    // Another size than the one asked for is said, once, unless 1084 said it.
    EXPECT_EQ(env.count(17669), c.expected != c.request && !c.refused ? 1 : 0);
  }
  sttest::Env env;
  MSTRBLK mb{};
  mb.mb_dbvers = static_cast<uint16_t>(DBVERSION | 4096);
  env.db.pmstrblk = &mb;
  for (int32_t bad : {0, -1024}) {
    int32_t size = bad;
    EXPECT_EQ(rlDetermineBiBlockSize(env.ctx, &size), -1);
    EXPECT_EQ(size, bad);
  }
}

TEST(Truncation, NewClusterSizeIsRecordedAndTheFileCutToItsHeader) {
  MasterPool m;
  ASSERT_EQ(tmstrt(m.ctx), 0);
  change(m.ctx);
  ASSERT_EQ(tmend(m.ctx, TM_COMMIT, nullptr, 0), 0);
  ASSERT_GT(rlBiCtl(m.ctx)->lastOfst, 0);
  ASSERT_EQ(rlbitrnc(m.ctx, 0, 2, 0), 0);
  const sttest::Message* msg = m.lp.p.env.find(1620);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->args, (std::vector<std::string>{"32"}));
  EXPECT_EQ(m.lp.p.env.count(3781), 0);
  // rl time 0, cluster size 2, truncated, block size as it was.
  EXPECT_EQ(m.onDisk(), (std::vector<long long>{0, 2, BITRUNC, 1024}));
  // The variable extent is its header block alone.
  EXPECT_EQ(biFile(m.lp.file, 1024), (std::vector<long long>{1024}));
  // The ring starts again: nothing modified, no block, no size, no position.
  const bictl* bi = rlBiCtl(m.ctx);
  EXPECT_EQ(bi->rlsize, 0u);
  EXPECT_EQ(bi->dirty, 0);
  EXPECT_EQ(bi->modHead, nullptr);
  EXPECT_EQ(bi->lastOfst, 0);
  for (const rlbuf* b = bi->qall; b; b = b->qnext) {
    EXPECT_EQ(b->bk.bt_dbkey, -1);
    EXPECT_EQ(b->dpend, 0u);
    EXPECT_FALSE(b->bk.bt_flags & BK_CHANGED);
  }
}

TEST(Truncation, NewBlockSizeIsRoundedAndTheHeaderBlockTakesIt) {
  MasterPool m;
  change(m.ctx);
  // 12 KB asked with 16 KB clusters: 8 KB.
  ASSERT_EQ(rlbitrnc(m.ctx, 0, 0, 12288), 0);
  const sttest::Message* msg = m.lp.p.env.find(3781);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->args, (std::vector<std::string>{"8", "8192"}));
  EXPECT_EQ(m.lp.p.env.count(1620), 0);
  EXPECT_EQ(m.onDisk(), (std::vector<long long>{0, 1, BITRUNC, 8192}));
  struct stat st {};
  ASSERT_EQ(::stat(m.lp.file.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 8192);
}

// With crash protection, a block changed in the pool is in its data file
// once the log is cut: nothing could redo it after that.
TEST(Truncation, ThePoolsChangedBlocksAreInTheDataFileWhenTheLogIsCut) {
  MasterPool m;
  ASSERT_EQ(tmstrt(m.ctx), 0);
  change(m.ctx);
  m.lp.edit(5, [](uint8_t* b) { b[100] = 0xA5; });
  ASSERT_EQ(tmend(m.ctx, TM_COMMIT, nullptr, 0), 0);
  const auto byteOnDisk = [&] {
    std::ifstream f(m.lp.p.env.path("area6.d"), std::ios::binary);
    f.seekg(5 * 1024 + 100);
    return f.get();
  };
  ASSERT_EQ(byteOnDisk(), 5) << "the change reached the file before the truncation";
  ASSERT_EQ(rlbitrnc(m.ctx, 0, 0, 0), 0);
  EXPECT_EQ(m.onDisk()[2], BITRUNC);
  EXPECT_EQ(byteOnDisk(), 0xA5);
}

TEST(Truncation, WithoutCrashProtectionTheFirstBlockIsZeroed) {
  MasterPool m;
  m.lp.p.env.pub.integ = 0;
  for (int i = 0; i < 40; ++i) change(m.ctx);
  rlbiflsh(m.ctx, -1);
  struct stat before {};
  ASSERT_EQ(::stat(m.lp.file.c_str(), &before), 0);
  ASSERT_EQ(rlbitrnc(m.ctx, 0, 0, 0), 0);
  EXPECT_EQ(m.onDisk(), (std::vector<long long>{0, 1, BITRUNC, 1024}));
  // The file keeps its length; BI block 0 holds only its number (0) and
  // the format version the block layer stamps: counter, header size, used
  // bytes and cluster size 0.
  EXPECT_EQ(biFile(m.lp.file, 1024),
            (std::vector<long long>{before.st_size, 0, 0, 7, 0, 0, 0, 1}));
}

// With crash protection, the blocks the log protects are on disk before the
// master block says truncated and the log is cut: a flush of them that
// fails ends the process (17251) with the log and the master block as they
// were, so that the next open still has the notes that redo those blocks.
TEST(Truncation, AFailedFlushOfTheDataEndsTheProcessBeforeTheLogIsCut) {
  const daktest::ForkedEnd end = daktest::forkChild([] {
    MasterPool m;
    m.lp.p.env.echo = true;
    CHILD_CHECK(tmstrt(m.ctx) == 0);
    change(m.ctx);
    CHILD_CHECK(tmend(m.ctx, TM_COMMIT, nullptr, 0) == 0);
    rlbiflsh(m.ctx, -1);
    iotbl* io = bkIOTableGet(m.ctx, &m.lp.p.area->extents[0], "test");
    CHILD_CHECK(io != nullptr && io->fd > 0);
    struct stat st {};
    CHILD_CHECK(::stat(m.lp.file.c_str(), &st) == 0);
    std::printf("FILES %s %s %lld\n", m.lp.file.c_str(), m.lp.p.env.path("area6.d").c_str(),
                static_cast<long long>(st.st_size));
    std::fflush(stdout);
    io->unsynced = 1;  // as the checkpoint's block writes leave it
    logtest::gFailSyncFd = io->fd;
    bkioFunctions.sync = logtest::failOneSync;
    (void)rlbitrnc(m.ctx, 0, 0, 0);  // never answers: the failed sync ends the child
    std::printf("RETURNED\n");
  });
  std::istringstream out(end.out.substr(std::min(end.out.find("FILES "), end.out.size())));
  std::string word, bi, area;
  long long size = -1;
  out >> word >> bi >> area >> size;
  ASSERT_EQ(word, "FILES") << end.out;
  EXPECT_NE(end.status, 0) << end.out;
  EXPECT_NE(end.out.find("MSG 17251 |database files"), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find("RETURNED"), std::string::npos) << end.out;
  struct stat st {};
  ASSERT_EQ(::stat(bi.c_str(), &st), 0);
  EXPECT_EQ(static_cast<long long>(st.st_size), size) << "the log was cut";
  std::ifstream mb(area, std::ios::binary);
  mb.seekg(1024 + 138);
  const int state = mb.get();
  EXPECT_GE(state, 0);
  EXPECT_NE(state, BITRUNC) << "the master block says truncated";
  std::filesystem::remove_all(std::filesystem::path(bi).parent_path());
}

// The same when the data are on disk and the flush of the master block
// saying truncated fails: the log is not cut.
namespace {
int gSyncsLeft = 0;
int failAfterOneSync(int fd) {
  if (fd == logtest::gFailSyncFd && gSyncsLeft-- <= 0) {
    errno = EIO;
    return -1;
  }
  return ::fdatasync(fd);
}
}  // namespace

TEST(Truncation, AFailedFlushOfTheMasterBlockEndsTheProcessBeforeTheLogIsCut) {
  const daktest::ForkedEnd end = daktest::forkChild([] {
    MasterPool m;
    m.lp.p.env.echo = true;
    CHILD_CHECK(tmstrt(m.ctx) == 0);
    change(m.ctx);
    CHILD_CHECK(tmend(m.ctx, TM_COMMIT, nullptr, 0) == 0);
    rlbiflsh(m.ctx, -1);
    iotbl* io = bkIOTableGet(m.ctx, &m.lp.p.area->extents[0], "test");
    CHILD_CHECK(io != nullptr && io->fd > 0);
    struct stat st {};
    CHILD_CHECK(::stat(m.lp.file.c_str(), &st) == 0);
    std::printf("FILES %s %lld\n", m.lp.file.c_str(), static_cast<long long>(st.st_size));
    std::fflush(stdout);
    io->unsynced = 1;
    logtest::gFailSyncFd = io->fd;
    gSyncsLeft = 1;  // the data's flush succeeds, the master block's fails
    bkioFunctions.sync = failAfterOneSync;
    (void)rlbitrnc(m.ctx, 0, 0, 0);  // never answers: the failed sync ends the child
    std::printf("RETURNED\n");
  });
  std::istringstream out(end.out.substr(std::min(end.out.find("FILES "), end.out.size())));
  std::string word, bi;
  long long size = -1;
  out >> word >> bi >> size;
  ASSERT_EQ(word, "FILES") << end.out;
  EXPECT_NE(end.status, 0) << end.out;
  EXPECT_NE(end.out.find("MSG 17251 |the master block"), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find("RETURNED"), std::string::npos) << end.out;
  struct stat st {};
  ASSERT_EQ(::stat(bi.c_str(), &st), 0);
  EXPECT_EQ(static_cast<long long>(st.st_size), size) << "the log was cut";
  std::filesystem::remove_all(std::filesystem::path(bi).parent_path());
}

namespace {

dsmContext* gTruncCtx;

// Crash tries of the pool's user count from here on; try `at` (2 or more:
// a mode of 1 crashes at random) crashes.
void armTruncCrash(LogPool& lp, dsmContext* ctx, int at) {
  ::setenv("BKCRASHNUMBER", "2718604429", 1);
  static bkCrashEntry table[8]{};
  CHILD_CHECK(ctx->pusrctl->uc_usrnum >= 0 && ctx->pusrctl->uc_usrnum < 8);
  table[ctx->pusrctl->uc_usrnum].mode = at;
  table[ctx->pusrctl->uc_usrnum].tries = 0;
  lp.p.env.db.pcrashtbl = table;
  lp.p.env.db.crashEntries = 8;
  gTruncCtx = ctx;
}

}  // namespace

// A power loss at each crash try of a truncation, with and without
// reliable writes, dropping every write not flushed: once any byte of the
// log is cut, the master block on disk says truncated (else the next open
// finds a live state over a log that no longer holds its notes), and once
// it says truncated the committed change the log protected is in its data
// file (else the next open's truncation loses it).
TEST(Truncation, APowerLossLeavesTheLogWholeOrTheMasterBlockSayingTruncated) {
  for (const uint8_t raw : {1, 0}) {
    bool finished = false;
    for (int at = 2; at <= 60 && !finished; ++at) {
      SCOPED_TRACE(::testing::Message() << "raw " << int(raw) << " try " << at);
      const daktest::ForkedEnd end = daktest::forkChild([raw, at] {
        // Before the files open: their I/O tables take the replaced writes.
        daktest::powerLossOn();
        MasterPool m;
        m.lp.p.env.echo = true;
        m.lp.p.env.pub.raw = raw;
        CHILD_CHECK(tmstrt(m.ctx) == 0);
        change(m.ctx);
        m.lp.edit(5, [](uint8_t* b) { b[100] = 0xA5; });
        CHILD_CHECK(tmend(m.ctx, TM_COMMIT, nullptr, 0) == 0);
        rlbiflsh(m.ctx, -1);
        CHILD_CHECK(bmFlushMasterblock(m.ctx) == 0);
        CHILD_CHECK(bkioSync(m.ctx) == 0);
        struct stat st {};
        CHILD_CHECK(::stat(m.lp.file.c_str(), &st) == 0);
        std::printf("FILES %s %s %lld\n", m.lp.file.c_str(), m.lp.p.env.path("area6.d").c_str(),
                    static_cast<long long>(st.st_size));
        std::fflush(stdout);
        armTruncCrash(m.lp, m.ctx, at);
        CHILD_CHECK(rlbitrnc(m.ctx, 0, 0, 0) == 0);
        std::printf("\nFINISHED\n");
        std::fflush(stdout);
        daktest::childExit(0);
      });
      ASSERT_EQ(end.status, 0) << end.out;
      finished = end.out.find("\nFINISHED\n") != std::string::npos;
      ASSERT_TRUE(finished || end.out.find("\nCRASHED\n") != std::string::npos) << end.out;
      std::istringstream out(end.out.substr(std::min(end.out.find("FILES "), end.out.size())));
      std::string word, bi, area;
      long long size = -1;
      out >> word >> bi >> area >> size;
      ASSERT_EQ(word, "FILES") << end.out;
      struct stat st {};
      ASSERT_EQ(::stat(bi.c_str(), &st), 0);
      std::ifstream f(area, std::ios::binary);
      f.seekg(1024 + 138);
      const int state = f.get();
      f.seekg(5 * 1024 + 100);
      const int byte = f.get();
      f.close();
      const bool cut = static_cast<long long>(st.st_size) < size;
      if (cut || finished) {
        EXPECT_EQ(state, BITRUNC) << "the log was cut under a live master block";
      }
      if (state == BITRUNC) {
        EXPECT_EQ(byte, 0xA5) << "truncated before the change reached its file";
      }
      std::filesystem::remove_all(std::filesystem::path(bi).parent_path());
      if (HasFailure()) return;
    }
    EXPECT_TRUE(finished);
  }
}

TEST(MasterBlock, OpenMarkRecordsHowTheRunProtectsItsData) {
  struct Case {
    uint8_t integ, raw;
    uint16_t flags;
  };
  for (const Case& c : {Case{1, 1, 0}, Case{1, 0, 0x4}, Case{0, 1, 0x2}, Case{0, 0, 0x2}}) {
    SCOPED_TRACE(::testing::Message() << int(c.integ) << int(c.raw));
    LogPool lp;
    lp.p.master.mb_dbstate = DBCLOSED;
    lp.p.master.mb_flags = 0x1000;  // kept: an unrelated flag
    lp.p.env.pub.integ = c.integ;
    lp.p.env.pub.raw = c.raw;
    rlsetfl(lp.p.as(0));
    EXPECT_EQ(daktest::byValue(lp.p.master.mb_dbstate), DBOPEN);
    EXPECT_EQ(daktest::byValue(lp.p.master.mb_flags), 0x1000 | c.flags);
  }
}

TEST(WarmStart, NoneWithoutRecovery) {
  LogPool lp;
  EXPECT_EQ(rlGetWarmStartState(lp.p.as(0)), 0);
  rlBiCtl(lp.p.as(0))->warmStart = 3;
  EXPECT_EQ(rlGetWarmStartState(lp.p.as(0)), 3);
  rlBiFree(lp.p.as(0));
  EXPECT_EQ(rlGetWarmStartState(lp.p.as(0)), 0);
}

namespace {

// Processes the replication stop sees: a pid answers "alive" to signal 0
// until its count of answers runs out (-1: never), then ESRCH as kill does.
// A pid of `foreign` is another user's live process: every signal is
// refused with EPERM, probe or not.
std::map<int, int> aliveFor;
std::set<int> foreign;
std::vector<std::pair<int, int>> signals;
std::vector<unsigned> sleeps;
int fakeSignal(int pid, int sig) {
  signals.emplace_back(pid, sig);
  if (foreign.count(pid)) {
    errno = EPERM;
    return -1;
  }
  if (sig != 0) return 0;
  int& left = aliveFor[pid];
  if (left == 0) {
    errno = ESRCH;
    return -1;
  }
  if (left > 0) --left;
  return 0;
}
int fakeSleep(unsigned s) {
  sleeps.push_back(s);
  return 0;
}

}  // namespace

TEST(Replication, StopAsksEachProcessOfTheTypeAndKillsWhatStays) {
  LogPool lp;
  dsmContext* ctx = lp.p.as(0);
  usrctl slots[4]{};
  lp.p.env.pub.qusrctl = reinterpret_cast<uintptr_t>(slots);
  lp.p.env.pub.totalUsers = 4;
  slots[1].uc_inuse = 1;
  slots[1].uc_usertype = 0x0A00;
  slots[1].uc_pid = 4242;
  slots[2].uc_inuse = 1;
  slots[2].uc_usertype = 0x0900;
  slots[2].uc_pid = 4343;
  slots[3].uc_usertype = 0x0A00;  // a free slot: never signalled
  slots[3].uc_pid = 4444;
  struct Hooks {
    Hooks() : signal(rlKillReplSignal), sleep(rlKillReplSleep) {
      rlKillReplSignal = fakeSignal;
      rlKillReplSleep = fakeSleep;
    }
    ~Hooks() {
      rlKillReplSignal = signal;
      rlKillReplSleep = sleep;
    }
    int (*signal)(int, int);
    int (*sleep)(unsigned);
  } hooks;
  aliveFor = {{4242, 2}, {4343, -1}};
  signals.clear();
  sleeps.clear();

  // An agent that ends after two waits.
  EXPECT_EQ(rlKillRepl(ctx, 0x0A00), 1);
  EXPECT_EQ(signals, (std::vector<std::pair<int, int>>{{4242, 12}, {4242, 0}, {4242, 0}, {4242, 0}}));
  EXPECT_EQ(sleeps, (std::vector<unsigned>{10, 10}));
  EXPECT_EQ(slots[1].uc_disconnecting, 1);
  EXPECT_EQ(slots[2].uc_disconnecting, 0);
  EXPECT_EQ(lp.p.env.numbers(), (std::vector<int>{10482}));

  // A server that never ends: 30 waits of 10 seconds, then killed.
  signals.clear();
  sleeps.clear();
  lp.p.env.messages.clear();
  EXPECT_EQ(rlKillRepl(ctx, 0x0900), 1);
  ASSERT_EQ(signals.size(), 32u);
  EXPECT_EQ(signals.front(), (std::pair<int, int>{4343, 12}));
  EXPECT_EQ(signals.back(), (std::pair<int, int>{4343, 9}));
  EXPECT_EQ(sleeps, std::vector<unsigned>(30, 10));
  EXPECT_EQ(lp.p.env.numbers(), (std::vector<int>{10485, 10487}));

  // A live process of another user answers the probe with EPERM: it is
  // waited for as any live one, and the kill it refuses too is said; it is
  // not counted as stopped.
  foreign = {4242};
  signals.clear();
  sleeps.clear();
  lp.p.env.messages.clear();
  EXPECT_EQ(rlKillRepl(ctx, 0x0A00), 0);
  ASSERT_EQ(signals.size(), 32u);
  EXPECT_EQ(signals.back(), (std::pair<int, int>{4242, 9}));
  EXPECT_EQ(sleeps, std::vector<unsigned>(30, 10));
  EXPECT_EQ(lp.p.env.numbers(), (std::vector<int>{10482, 10484, 17967}));
  foreign.clear();
}

}  // namespace bitrunc_test
