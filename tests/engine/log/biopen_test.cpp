// Closing the before-image log and opening it again: the master block's
// state after a clean close with and without live transactions (read back
// from the schema area's file with Python's struct), the clean open of a
// truncated log (its ring of four clusters walked through the headers'
// links, its date stamped in both places), and the roads that need crash
// recovery, which refuse (the reopen of a kept log: warmstart_test.cpp).
#include <gtest/gtest.h>

#include <cstring>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/env/latch.h"
#include "engine/log/rlbi.h"
#include "engine/log/rlbiint.h"
#include "engine/log/rlbiopen.h"
#include "engine/log/rltm.h"
#include "engine/storage/bkarea.h"
#include "engine/storage/bkio.h"
#include "engine/storage/bmflush.h"
#include "logtest.h"
#include "pagecache.h"
#include "support/forked.h"
#include "support/packed.h"

using namespace dak;
using logtest::LogPool;

// Its own namespace: the folder's test files are compiled as one unit.
namespace biopen_test {

namespace {

constexpr int32_t kBlock = 1024;
constexpr int32_t kClusterBlocks = 16;

// The master block as a clean close leaves it, before any open.
struct MasterPool : logtest::MasterPool {
  MasterPool() : logtest::MasterPool(kBlock, kClusterBlocks) { closedCleanly(); }
  // The master block on disk: state, flags, BI state, reopen offset and
  // block, shm and sem ids, BI open date and previous date.
  std::vector<long long> onDisk() {
    return logtest::MasterPool::onDisk(
        "*struct.unpack_from('<HH',d,28)[0:1], *struct.unpack_from('<H',d,34), d[138], "
        "*struct.unpack_from('<Iq',d,272), *struct.unpack_from('<ii',d,636), *struct.unpack_from('<II',d,120)");
  }
};

enum { kState, kFlags, kBiState, kReopenOfst, kReopenBlk, kShm, kSem, kBiOpen, kBiPrev };

void change(dsmContext* ctx) { logtest::logChange(ctx); }

// The BI file's clusters as the headers link them, walked from block 0 by
// the next links and checked against the previous links: one line
// "first counter next prev clustersize opendate" per cluster, then "RING n"
// with the number of clusters the walk met before it came back to 0, and
// the file's size in blocks after the header.
std::string ring(const std::string& path) {
  std::ostringstream py;
  py << "import struct,os\nbs=" << kBlock << "\nd=open('" << path << "','rb').read()\n"
     << "def h(n):\n  b=d[(n+1)*bs:(n+2)*bs]\n"
     << "  return struct.unpack_from('<Qi',b,0)+struct.unpack_from('<QQ',b,24)+struct.unpack_from('<i',b,76)"
        "+struct.unpack_from('<I',b,52)\n"
     << "n=0;seen=[]\n"
     << "while True:\n  num,ctr,nxt,prv,cs,od=h(n)\n  assert num==n\n  assert h(nxt)[3]==n\n"
     << "  print(n,ctr,nxt,prv,cs,od)\n  seen.append(n)\n  n=nxt\n  if n==0 or len(seen)>16: break\n"
     << "print('RING',len(seen),len(d)//bs-1)\n";
  return daktest::python(py.str());
}

}  // namespace

TEST(Close, WithoutLiveTransactionsRecordsTheReopenPosition) {
  MasterPool m;
  ASSERT_EQ(tmstrt(m.ctx), 0);
  change(m.ctx);
  ASSERT_EQ(tmend(m.ctx, TM_COMMIT, nullptr, 0), 0);
  EXPECT_EQ(daktest::byValue(m.mb->mb_dbstate), DBOPEN);
  const bictl* bi = rlBiCtl(m.ctx);
  const long long block = static_cast<long long>(bi->lastblk), offset = bi->lastOfst;
  ASSERT_GT(offset, 0);
  m.mb->mb_flags = 0x8;  // a flag the close clears (outside 0x16C0)
  rlsetc(m.ctx);
  EXPECT_EQ(rlBiCtl(m.ctx), nullptr);
  const auto d = m.onDisk();
  ASSERT_EQ(d.size(), 9u);
  EXPECT_EQ(d[kState], DBCLOSED);
  EXPECT_EQ(d[kFlags], 0x6000);
  EXPECT_EQ(d[kBiState], BIEXIST);
  EXPECT_EQ(d[kReopenBlk], block);
  EXPECT_EQ(d[kReopenOfst], offset);
  EXPECT_EQ(d[kShm], -1);
  EXPECT_EQ(d[kSem], -1);
  const sttest::Message* live = m.lp.p.env.find(15109);
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(live->args, (std::vector<std::string>{"0"}));
  const sttest::Message* at = m.lp.p.env.find(15743);
  ASSERT_NE(at, nullptr);
  EXPECT_EQ(at->args, (std::vector<std::string>{std::to_string(block), std::to_string(offset)}));
}

TEST(Close, WithALiveTransactionMarksItAndRecordsNoPosition) {
  MasterPool m;
  ASSERT_EQ(tmstrt(m.ctx), 0);
  change(m.ctx);
  m.mb->mb_biReopenBlock = 99;  // left alone
  m.mb->mb_biReopenOffset = 77;
  rlsetc(m.ctx);
  const auto d = m.onDisk();
  ASSERT_EQ(d.size(), 9u);
  EXPECT_EQ(d[kState], DBCLOSED);
  EXPECT_EQ(d[kFlags], 0x2000);
  EXPECT_EQ(d[kReopenBlk], 99);
  EXPECT_EQ(d[kReopenOfst], 77);
  const sttest::Message* live = m.lp.p.env.find(15109);
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(live->args, (std::vector<std::string>{"1"}));
  EXPECT_EQ(m.lp.p.env.count(15743), 0);
}

TEST(Open, CleanOpenAfterTruncationMakesAFreshRingAndTheNextCloseAndOpenAgree) {
  MasterPool m;
  ASSERT_EQ(tmstrt(m.ctx), 0);
  change(m.ctx);
  ASSERT_EQ(tmend(m.ctx, TM_COMMIT, nullptr, 0), 0);
  // Truncated with crash protection off at the close: BITRUNC, position 0.
  m.lp.p.env.pub.integ = 0;
  rlsetc(m.ctx);
  m.lp.p.env.pub.integ = 1;
  auto d = m.onDisk();
  ASSERT_EQ(d.size(), 9u);
  EXPECT_EQ(d[kBiState], BITRUNC);
  EXPECT_EQ(d[kFlags], 0x6000);
  EXPECT_EQ(d[kReopenOfst], 0);

  // The cluster size 0 is read as 1 and stored back.
  m.mb->mb_rlclsize = 0;
  m.lp.p.env.messages.clear();
  const auto before = static_cast<long long>(std::time(nullptr));
  ASSERT_EQ(rlseto(m.ctx, RLOPEN_LOGS), 0) << ::testing::PrintToString(m.lp.p.env.numbers());
  EXPECT_EQ(daktest::byValue(m.mb->mb_rlclsize), 1);
  const sttest::Message* opened = m.lp.p.env.find(15321);
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(opened->args, (std::vector<std::string>{"0", "0"}));
  const bictl* bi = rlBiCtl(m.ctx);
  ASSERT_NE(bi, nullptr);
  EXPECT_EQ(bi->logOpen, 1);
  EXPECT_EQ(bi->rlsize, uint64_t(4 * kClusterBlocks));
  EXPECT_NE(tmTable(m.ctx), nullptr);
  d = m.onDisk();
  EXPECT_EQ(d[kBiState], BIEXIST);
  EXPECT_EQ(d[kFlags] & 0x6000, 0);
  EXPECT_EQ(d[kBiPrev], 0);
  EXPECT_GE(d[kBiOpen], before);
  EXPECT_LE(d[kBiOpen], before + 5);

  // Four clusters linked into one ring; block 0 opened (counter 1) and
  // carrying the same date as the master block; the others formatted.
  const std::string r = ring(m.lp.file);
  std::istringstream in(r);
  std::vector<std::vector<long long>> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("RING", 0) == 0) {
      // The file holds the four clusters (the extension rounds the file to
      // whole groups of 16 blocks, header included).
      std::istringstream l(line.substr(4));
      long long clusters = 0, blocks = 0;
      l >> clusters >> blocks;
      EXPECT_EQ(clusters, 4) << r;
      EXPECT_GE(blocks, 4 * kClusterBlocks) << r;
      EXPECT_EQ((blocks + 1) % 16, 0) << r;
      continue;
    }
    std::istringstream l(line);
    std::vector<long long> v;
    for (long long x; l >> x;) v.push_back(x);
    rows.push_back(v);
  }
  ASSERT_EQ(rows.size(), 4u) << r;
  EXPECT_EQ(rows[0][1], 1);
  EXPECT_EQ(rows[0][5], d[kBiOpen]);
  for (const auto& row : rows) {
    EXPECT_EQ(row[0] % kClusterBlocks, 0);
    EXPECT_EQ(row[4], 1);
  }
  for (size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(rows[i][1], 0) << r;

  // The fresh log takes a transaction, and its next clean close records
  // where the log ends.
  ASSERT_EQ(tmstrt(m.ctx), 0);
  change(m.ctx);
  ASSERT_EQ(tmend(m.ctx, TM_COMMIT, nullptr, 0), 0);
  const long long block = static_cast<long long>(rlBiCtl(m.ctx)->lastblk);
  const long long offset = rlBiCtl(m.ctx)->lastOfst;
  rlsetc(m.ctx);
  d = m.onDisk();
  EXPECT_EQ(d[kFlags], 0x6000);
  EXPECT_EQ(d[kReopenBlk], block);
  EXPECT_EQ(d[kReopenOfst], offset);
}

TEST(Open, DateCheckHealsACrashBetweenTheTwoStampsAndRefusesAForeignFile) {
  MasterPool m;
  latlatch(m.ctx, MTL_BIB);
  rlbidte(m.ctx);
  const uint32_t stamped = m.mb->mb_biopen;
  EXPECT_EQ(daktest::byValue(m.mb->mb_bistate), BIEXIST);
  // Matching dates: a new stamp.
  m.mb->mb_biopen = stamped;
  EXPECT_EQ(chkdte(m.ctx), 0);
  EXPECT_EQ(daktest::byValue(m.mb->mb_biprev), 0u);
  const uint32_t restamped = m.mb->mb_biopen;
  // A crash after the master block took a new date but before the header
  // did: the header holds the previous one, which mb_biprev names.
  m.mb->mb_biprev = restamped;
  m.mb->mb_biopen = restamped + 100;
  EXPECT_EQ(chkdte(m.ctx), 0);
  EXPECT_EQ(daktest::byValue(m.mb->mb_biprev), 0u);
  EXPECT_EQ(daktest::byValue(m.mb->mb_biopen), restamped + 100);
  // The header now holds the master block's date.
  EXPECT_EQ(chkdte(m.ctx), 0);
  // A file of another date.
  m.mb->mb_biopen = 12345;
  m.lp.p.env.messages.clear();
  EXPECT_EQ(chkdte(m.ctx), -1);
  EXPECT_EQ(m.lp.p.env.numbers(), (std::vector<int>{886, 887, 888}));
  // A legacy cluster size in the header is read as 1.
  uint8_t header[128] = {};
  const int32_t legacy = 16384;
  std::memcpy(header + 76, &legacy, 4);
  EXPECT_EQ(rlfixclhdr(m.ctx, header), 1);
  int32_t fixed = 0;
  std::memcpy(&fixed, header + 76, 4);
  EXPECT_EQ(fixed, 1);
  EXPECT_EQ(rlfixclhdr(m.ctx, header), 0);
  latunlatch(m.ctx, MTL_BIB);
}

// A header whose date is 0 (never stamped) is no sign of a crash between
// the two stamps, though the master block names no previous date (0 as
// well): the file is refused as one of another date.
TEST(Open, AnUnstampedHeaderIsNotTakenForACrashBetweenTheStamps) {
  MasterPool m;
  latlatch(m.ctx, MTL_BIB);
  rlbidte(m.ctx);
  ASSERT_EQ(daktest::byValue(m.mb->mb_biprev), 0u);
  ASSERT_NE(daktest::byValue(m.mb->mb_biopen), 0u);
  auto* h = const_cast<uint8_t*>(rlbird(m.ctx, 0));
  const uint32_t zero = 0;
  std::memcpy(h + RLCH_OPENDATE, &zero, 4);
  m.lp.p.env.messages.clear();
  EXPECT_EQ(chkdte(m.ctx), -1);
  EXPECT_EQ(m.lp.p.env.numbers(), (std::vector<int>{886, 887, 888}));
  latunlatch(m.ctx, MTL_BIB);
}

// A new date is stamped in the master block, then in the log header, then
// the master block's previous date is cleared. At every point a power loss
// could stop that (each file keeping its unflushed writes or losing them),
// the files left behind must still pass the date check: the header's date
// is the master block's, or the previous date the master block still
// names (which the check heals).
TEST(Open, EveryPowerLossDuringTheDateStampLeavesDatesTheCheckAccepts) {
  // With reliable writes the header is written through the synchronous
  // descriptor; without them it is handed to the system, flushed later.
  for (const int raw : {0, 1}) {
    SCOPED_TRACE(raw ? "header written through" : "header flushed later");
    pagecache::Model model;  // before the files are opened
    MasterPool m;
    m.lp.p.env.pub.raw = raw;
    latlatch(m.ctx, MTL_BIB);
    rlbidte(m.ctx);
    latunlatch(m.ctx, MTL_BIB);
    const std::string masterPath = m.lp.p.env.path("area6.d");
    const std::string biPath = m.lp.p.env.path("bi.b1");
    auto bytes = [](const std::string& file) {
      std::ifstream f(file, std::ios::binary);
      return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
    };
    const std::vector<uint8_t> masterBase = bytes(masterPath), biBase = bytes(biPath);
    const size_t from = pagecache::state().events.size();
    // A later second: the new date differs from the one on disk.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    latlatch(m.ctx, MTL_BIB);
    rlbidte(m.ctx);
    latunlatch(m.ctx, MTL_BIB);
    const std::vector<pagecache::Event> events(pagecache::state().events.begin() + long(from),
                                               pagecache::state().events.end());
    const std::vector<size_t> by = pagecache::flushes(events);
    // Every write made so far as if flushed: a file whose unflushed writes
    // all reached the disk.
    const std::vector<size_t> allKept(events.size(), 0);
    auto u32 = [](const std::vector<uint8_t>& image, size_t at) {
      uint32_t v = 0;
      if (image.size() >= at + 4) std::memcpy(&v, image.data() + at, 4);
      return v;
    };
    std::set<std::pair<uint32_t, uint32_t>> seen;  // (master date, header date) met
    for (size_t k = 0; k <= events.size(); ++k) {
      // Each file keeps its unflushed writes or loses them, independently.
      for (const bool masterKept : {false, true}) {
        for (const bool logKept : {false, true}) {
          const auto master = pagecache::imageAt(events, masterKept ? allKept : by, k, masterPath, masterBase,
                                                 pagecache::Crash::Drop);
          const auto bi =
              pagecache::imageAt(events, logKept ? allKept : by, k, biPath, biBase, pagecache::Crash::Drop);
          // Master block: file block 1, dates at 120 (open) and 124
          // (previous); the first cluster header: file block 1 of the log,
          // its date at 52.
          const uint32_t open = u32(master, kBlock + 120), prev = u32(master, kBlock + 124);
          const uint32_t header = u32(bi, kBlock + 52);
          seen.insert({open, header});
          const bool accepted = header == open || (prev != 0 && prev == header);
          EXPECT_TRUE(accepted) << "crash after event " << k << " of " << events.size()
                                << " (unflushed kept: master " << masterKept << ", log " << logKept
                                << "): master " << open << " previous " << prev << " header " << header;
        }
      }
    }
    // The sweep met the old dates and the new ones.
    EXPECT_GT(seen.size(), 1u);
    EXPECT_EQ(daktest::byValue(m.mb->mb_biprev), 0u);
  }
}

// A crashed database over a truncated log no longer refuses: it is marked
// open for this run and opens clean, with nothing to redo (the crash road
// over a live log is the warm start's, warmstart_test.cpp).
TEST(Open, RoadsThatNeedRecoveryRecover) {
  struct Case {
    const char* name;
    uint16_t state, flags;
    uint8_t bistate;
    bool redo;
  };
  const Case cases[] = {{"crashed", DBOPEN, 0, BITRUNC, false},
                        {"crashed with no flags", DBOPEN, 0x4, BITRUNC, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    daktest::ForkedEnd end = daktest::forkChild([&] {
      MasterPool m;
      m.lp.p.env.echo = true;
      rlBiFree(m.ctx);
      m.mb->mb_dbstate = c.state;
      m.mb->mb_flags = c.flags;
      m.mb->mb_bistate = c.bistate;
      m.mb->mb_biopen = 0;
      std::printf("RC %d\n", rlseto(m.ctx, RLOPEN_LOGS));
    });
    EXPECT_EQ(end.status, 0) << end.out;
    EXPECT_EQ(end.out.find("MSG 17006"), std::string::npos) << end.out;
    EXPECT_NE(end.out.find("RC 0"), std::string::npos) << end.out;
    EXPECT_EQ(end.out.find("MSG 5326") != std::string::npos, c.redo) << end.out;
    EXPECT_EQ(end.out.find("MSG 7161") != std::string::npos, c.redo) << end.out;
  }
}

// The road the master block chooses, read without a message or a change.
TEST(Open, TheMasterBlockChoosesTheRoad) {
  struct Case {
    const char* name;
    uint16_t state, flags;
    uint8_t bistate;
    int road;
  };
  const Case cases[] = {
      {"truncated at close", DBCLOSED, 0, BITRUNC, RLROAD_CLEAN},
      {"truncated after a kept close", DBCLOSED, 0x6000, BITRUNC, RLROAD_CLEAN},
      {"crashed", DBOPEN, 0, BITRUNC, RLROAD_CRASH},
      {"crashed with a kept position", DBOPEN, 0x6000, BIEXIST, RLROAD_CRASH},
      {"neither open nor closed", 0, 0, BITRUNC, RLROAD_CRASH},
      {"live log", DBCLOSED, 0x2000, BIEXIST, RLROAD_CRASH},
      {"kept log to reopen", DBCLOSED, 0x6000, BIEXIST, RLROAD_REOPEN},
      {"void, as create leaves it", DBVOID, 0, BITRUNC, RLROAD_CLEAN},
      {"void with a live log", DBVOID, 0, BIEXIST, RLROAD_CRASH},
      {"void and open", DBVOID | DBOPEN, 0, BITRUNC, RLROAD_CRASH},
  };
  MasterPool m;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m.mb->mb_dbstate = c.state;
    m.mb->mb_flags = c.flags;
    m.mb->mb_bistate = c.bistate;
    const MSTRBLK before = *m.mb;
    m.lp.p.env.messages.clear();
    EXPECT_EQ(rlOpenRoad(m.mb), c.road);
    EXPECT_TRUE(m.lp.p.env.numbers().empty());
    EXPECT_EQ(std::memcmp(&before, m.mb, sizeof before), 0);
  }
}



// Once the date is stamped the log takes notes, and the pool writes data
// blocks after them. A master block on disk that still said "truncated"
// would send the next open down the clean road, which throws the log away:
// committed work whose blocks were never written would be lost and the
// blocks written for live transactions never backed out. So when the stamp
// returns, its last master block write is on disk, whether the master
// block went through the synchronous descriptor or was handed to the
// system (reliable writes off).
TEST(Open, TheDateStampLeavesTheLiveLogStateOnDisk) {
  for (const int raw : {0, 1}) {
    SCOPED_TRACE(raw ? "reliable writes" : "writes handed to the system");
    pagecache::Model model;  // before the files are opened
    MasterPool m;
    m.lp.p.env.pub.raw = raw;
    ASSERT_NE(m.lp.p.env.pub.integ, 0);  // crash protection on
    m.mb->mb_bistate = BITRUNC;  // as the clean open cuts the log
    ASSERT_EQ(bmFlushMasterblock(m.ctx), 0);
    ASSERT_EQ(bkioAreaSync(m.ctx, DSMAREA_SCHEMA), 0);
    const std::string masterPath = m.lp.p.env.path("area6.d");
    std::vector<uint8_t> base;
    {
      std::ifstream f(masterPath, std::ios::binary);
      base.assign(std::istreambuf_iterator<char>(f), {});
    }
    ASSERT_GT(base.size(), size_t(kBlock + 138));
    ASSERT_EQ(base[kBlock + 138], BITRUNC);
    const size_t from = pagecache::state().events.size();
    latlatch(m.ctx, MTL_BIB);
    rlbidte(m.ctx);
    latunlatch(m.ctx, MTL_BIB);
    ASSERT_EQ(daktest::byValue(m.mb->mb_bistate), BIEXIST);
    const std::vector<pagecache::Event> events(pagecache::state().events.begin() + long(from),
                                               pagecache::state().events.end());
    // A power loss now: every write no flush covered is gone.
    const auto master = pagecache::imageAt(events, pagecache::flushes(events), events.size(), masterPath, base,
                                           pagecache::Crash::Drop);
    ASSERT_GT(master.size(), size_t(kBlock + 138));
    EXPECT_EQ(master[kBlock + 138], BIEXIST);
  }
}

// The date stamp and the heal of a crash between its two writes: a write
// or a flush of either file that fails ends the process before the stamp
// returns. Else a header stamped with a date the master block on disk
// never took would refuse every later open (886 to 888).
namespace stampfail {
std::set<int> gFailFds;
int failSync(int fd) {
  if (gFailFds.count(fd)) {
    errno = EIO;
    return -1;
  }
  return ::fdatasync(fd);
}
int failWrite(dsmContext*, iotbl*, bkIoCounters*, int64_t, void*, int, int) {
  errno = EIO;
  return -1;
}
}  // namespace stampfail

TEST(Open, AFailedWriteOrFlushOfTheDateStampEndsTheProcess) {
  enum What { kMasterWrite, kMasterFlush, kLogWrite, kLogFlush };
  const struct {
    const char* what;
    What fail;
    bool heal;  // the heal of a crash between the stamps, else a new stamp
  } cases[] = {{"master block write", kMasterWrite, false}, {"master block flush", kMasterFlush, false},
               {"log header write", kLogWrite, false},      {"log header flush", kLogFlush, false},
               {"heal: log header write", kLogWrite, true}, {"heal: log header flush", kLogFlush, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const daktest::ForkedEnd end = daktest::forkChild([&] {
      MasterPool m;
      m.lp.p.env.echo = true;
      // Without reliable writes the log header is handed to the system and
      // flushed after; with them it is written through (no flush to fail).
      m.lp.p.env.pub.raw = c.fail == kLogFlush ? 0 : 1;
      latlatch(m.ctx, MTL_BIB);
      rlbidte(m.ctx);
      if (c.heal) {
        // The master block took a new date, the header kept the old one.
        m.mb->mb_biprev = m.mb->mb_biopen;
        m.mb->mb_biopen += 100;
      }
      bkExtentDesc* x = nullptr;
      const int area = c.fail == kMasterWrite || c.fail == kMasterFlush ? DSMAREA_SCHEMA : DSMAREA_BI;
      CHILD_CHECK(bkGetAreaFtbl(m.ctx, area, &x) == 0 && x);
      iotbl* io = bkIOTableGet(m.ctx, x, "test");
      CHILD_CHECK(io != nullptr);
      if (c.fail == kMasterWrite || c.fail == kLogWrite) {
        io->writeBuffered = io->writeUnBuffered = stampfail::failWrite;
      } else {
        stampfail::gFailFds = {io->fd, io->ufd};
        bkioFunctions.sync = stampfail::failSync;
      }
      const int rc = c.heal ? chkdte(m.ctx) : (rlbidte(m.ctx), 0);
      std::printf("RETURNED %d\n", rc);
    });
    EXPECT_EQ(end.status, 2) << end.out;
    EXPECT_EQ(end.out.find("RETURNED"), std::string::npos) << end.out;
    // The message names the file that failed.
    const char* file = c.fail == kMasterWrite || c.fail == kMasterFlush ? "area6.d|" : "bi.b1|";
    const char* number = c.fail == kMasterWrite || c.fail == kLogWrite ? "MSG 6072 |" : "MSG 17251 |";
    const size_t at = end.out.find(number);
    ASSERT_NE(at, std::string::npos) << end.out;
    EXPECT_NE(end.out.find(file, at), std::string::npos) << end.out;
  }
}

}  // namespace biopen_test
