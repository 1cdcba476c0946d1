// A long-running host: thousands of calls through one connection, many of
// them failing (a duplicate unique key, a missing row, a row too large, a
// cursor stepped past its end, an unknown index, a rolled-back
// transaction, a fatal error answered -20033 by the entry bracket). After
// each batch the resources the process holds are counted; every count must
// be the same after a second batch as after the first, so nothing is taken
// per call and kept.
#include <dirent.h>
#include <malloc.h>

#include "dsmcursortest.h"
#include "engine/api/dsmbracket.h"
#include "engine/env/shpool.h"
#include "engine/index/cxsearchdir.h"
#include "engine/record/lk.h"

namespace dak {
// Its own namespace: the folder's test files are compiled as one unit.
namespace dsmlongrun_test {
namespace {

using namespace dsmcursortest;

constexpr int16_t kRunTable = 31;
constexpr int16_t kRunIndex = 1301;   // non-unique, on kRunTable
constexpr int16_t kRunUnique = 1302;  // unique, on kRunTable

int openDescriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n - 1;  // the directory's own
}

struct Counts {
  int fds;
  size_t heap;
  int32_t cursors;
  int bufStack;
  int latches;
  int lockRecords;
  bool operator==(const Counts&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Counts& c) {
  return o << "fds=" << c.fds << " heap=" << c.heap << " cursors=" << c.cursors
           << " bufstack=" << c.bufStack << " latches=" << c.latches
           << " lockrecords=" << c.lockRecords;
}

class LongRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(d.ok());
    d.makeTable(kRunTable, kTypeOne, kRunIndex);
    d.makeIndex(kRunIndex, kRunTable, kTypeOne, false);
    d.makeIndex(kRunUnique, kRunTable, kTypeOne, true);
  }

  Counts counts() {
    usrctl* u = d.ctx()->pusrctl;
    int lockRecords = 0;
    lkStandinEvents(&lockRecords);
    return Counts{openDescriptors(), mallinfo2().uordblks, curscnt,
                  u ? int{u->uc_bufStackDepth} : -1, u ? int{u->uc_latchDepth} : -1, lockRecords};
  }

  // One round of calls, `value` the key of the row it keeps.
  void round(int32_t value) {
    const bool keep = value % 3 != 0;
    ASSERT_EQ(d.txn(kBegin), 0);
    std::vector<uint8_t> row = rowOf(kRunTable, value, 7);
    int64_t rowid = 0;
    ASSERT_EQ(d.createRow(kRunTable, row, &rowid), 0);
    dsmKey k = d.key(kRunIndex, {value});
    ASSERT_EQ(dsmKeyCreate(d.ctx(), &k, kRunTable, rowid, "test"), 0);
    dsmKey u = d.key(kRunUnique, {value});
    ASSERT_EQ(dsmKeyCreate(d.ctx(), &u, kRunTable, rowid, "test"), 0);
    // The same unique key again: refused.
    EXPECT_NE(dsmKeyCreate(d.ctx(), &u, kRunTable, rowid + 1, "test"), 0);
    // A row that is not there.
    EXPECT_NE(rowcalls::getRow(d.ctx(), kRunTable, rowid + 100000, nullptr), 0);
    // A row read into a buffer too short for it.
    EXPECT_EQ(rowcalls::getRow(d.ctx(), kRunTable, rowid, nullptr, 4), -20000);
    // A row too large to store.
    std::vector<uint8_t> huge(RM_MAX_ROW + 64, 0);
    std::copy(row.begin(), row.end(), huge.begin());
    EXPECT_NE(d.createRow(kRunTable, huge, nullptr), 0);
    // A cursor: the row found, then stepped past the bracket's end.
    cxCursorId id = CX_NO_CURSOR;
    ASSERT_EQ(dsmCursorCreate(d.ctx(), kRunTable, kRunIndex, &id, 0), 0);
    Bracket b(d.ctx(), kRunIndex, KEY_EQ, {value});
    int32_t table = 0;
    int64_t found = 0;
    std::vector<uint8_t> buf(512);
    dsmRecord rec;
    rec.pbuffer = buf.data();
    rec.maxLength = uint32_t(buf.size());
    EXPECT_EQ(dsmCursorFindAndGet(d.ctx(), &id, &b.low, &b.high, 0, CX_FIND_FIRST, 0, &table,
                                  &found, nullptr, &rec),
              0);
    EXPECT_EQ(found, rowid);
    // Finds that lock the row they find, as a reader that keeps its rows
    // steady does.
    for (int n = 0; n < 8; ++n) {
      EXPECT_EQ(dsmCursorFind(d.ctx(), &id, &b.low, &b.high, 0, CX_FIND_FIRST, LK_S, &table,
                              &found, nullptr),
                0);
    }
    EXPECT_NE(dsmCursorFindAndGet(d.ctx(), &id, &b.low, &b.high, 0, CX_FIND_NEXT, 0, &table,
                                  &found, nullptr, &rec),
              0);
    // An unknown find mode: fatal inside the bracket, -20033, the cursor
    // still usable.
    EXPECT_EQ(dsmCursorFindAndGet(d.ctx(), &id, &b.low, &b.high, 0, 5, 0, &table, &found,
                                  nullptr, &rec),
              DSM_S_FATAL);
    EXPECT_EQ(dsmCursorDelete(d.ctx(), &id, 0), 0);
    // A find that makes its own cursor, given back by the caller.
    cxCursorId own = CX_NO_CURSOR;
    EXPECT_EQ(dsmCursorFind(d.ctx(), &own, &b.low, &b.high, 0, CX_FIND_FIRST, 0, &table, &found,
                            nullptr),
              0);
    EXPECT_EQ(dsmCursorDelete(d.ctx(), &own, 0), 0);
    // An unknown index.
    cxCursorId none = CX_NO_CURSOR;
    EXPECT_EQ(dsmCursorCreate(d.ctx(), kRunTable, 3999, &none, 0), OM_NOT_FOUND);
    // Every third round rolled back; the others committed and then
    // deleted in a transaction of their own, so that the database holds
    // as much after every round and nothing is expected to grow with it.
    ASSERT_EQ(d.txn(keep ? kCommit : kRollback), 0);
    if (!keep) return;
    ASSERT_EQ(d.txn(kBegin), 0);
    EXPECT_EQ(dsmKeyDelete(d.ctx(), &k, kRunTable, rowid, 0, "test"), 0);
    EXPECT_EQ(dsmKeyDelete(d.ctx(), &u, kRunTable, rowid, 0, "test"), 0);
    dsmRecord del;
    del.table = kRunTable;
    del.recid = rowid;
    EXPECT_EQ(dsmRecordDelete(d.ctx(), &del, 0, "test"), 0);
    ASSERT_EQ(d.txn(kCommit), 0);
  }

  void batch(int32_t from, int n) {
    for (int32_t v = from; v < from + n; ++v) {
      round(v);
      if (HasFatalFailure() || HasFailure()) return;
    }
  }

  IndexDb d;
};

TEST_F(LongRun, CountsStayFlatOverThousandsOfCallsWithFailures) {
  batch(0, 100);  // warms the pool, the cursor table and the index's blocks
  ASSERT_FALSE(HasFailure());
  const Counts before = counts();
  batch(100, 300);
  ASSERT_FALSE(HasFailure());
  const Counts mid = counts();
  batch(400, 600);
  ASSERT_FALSE(HasFailure());
  const Counts after = counts();
  EXPECT_EQ(before.fds, after.fds);
  EXPECT_EQ(before.cursors, after.cursors);
  // The lock requests of the second batch alone pass what the lock
  // record keeps; it must not keep one per request.
  EXPECT_LE(after.lockRecords, 4096) << after;
  EXPECT_EQ(after.bufStack, 0);
  EXPECT_EQ(after.latches, 0);
  // The heap may move a little as the row blocks fill, never by the
  // number of calls: a second batch twice the first takes no more than
  // the first did.
  const long grew1 = long(mid.heap) - long(before.heap);
  const long grew2 = long(after.heap) - long(mid.heap);
  EXPECT_LE(grew2, std::max(grew1, 0L) + 64 * 1024) << before << "\n" << mid << "\n" << after;
}

// What the long run's heap grows by, counted where it is kept: the engine
// pool's blocks (every cursor, key buffer and table piece of a call), the
// index cache's directories and the lock record. After a warm-up a batch
// twice as long leaves each exactly where a short one did, the lock record
// at its bound. What the heap still gains over a long run is the fixture's
// own list of message numbers (two a round: the unknown find mode's fatal
// message and the bracket's -20033 message), kept by the test's callback,
// not by the engine.
TEST_F(LongRun, EngineMemoryStaysAtItsBoundsOverTwoBatchSizes) {
  struct Held {
    uint64_t poolBlockBytes;
    int64_t directories;
    int lockRecords;
  };
  auto held = [&] {
    uint64_t bytes = 0;
    for (uint64_t head : {pdsmStoragePool->availHead, pdsmStoragePool->fullHead}) {
      for (auto* b = reinterpret_cast<dsmAbk*>(head); b; b = reinterpret_cast<dsmAbk*>(b->next))
        bytes += sizeof(dsmAbk) + b->size;
    }
    int lockRecords = 0;
    lkStandinEvents(&lockRecords);
    return Held{bytes, cxSearchDirCounts().directories, lockRecords};
  };
  // The warm-up grows the pool to what a round needs.
  batch(0, 200);
  ASSERT_FALSE(HasFailure());
  const Held warm = held();
  const size_t messages0 = d.conn().messages().size();
  batch(200, 300);
  ASSERT_FALSE(HasFailure());
  const Held shortRun = held();
  const size_t messages1 = d.conn().messages().size();
  batch(500, 600);
  ASSERT_FALSE(HasFailure());
  const Held longRun = held();
  const size_t messages2 = d.conn().messages().size();
  EXPECT_EQ(shortRun.poolBlockBytes, warm.poolBlockBytes);
  EXPECT_EQ(longRun.poolBlockBytes, warm.poolBlockBytes);
  EXPECT_EQ(longRun.directories, warm.directories);
  EXPECT_LE(longRun.lockRecords, 4096);
  EXPECT_EQ(messages1 - messages0, 2u * 300);
  EXPECT_EQ(messages2 - messages1, 2u * 600);
}

// A host that opens and closes the database again and again (a script's
// loop of short connections), some of them refused because the database
// is held: the descriptors and the heap after many rounds are those after
// a few.
TEST(LongRunConnect, RepeatedConnectsAndRefusalsLeaveNothingOpen) {
  daktest::ScratchDir dir;
  const std::string base = dir / "db";
  ASSERT_EQ(daktest::makeTestDb(base, 4096, daktest::typeOneAreas()), 0);
  auto rounds = [&](int n) {
    for (int i = 0; i < n; ++i) {
      daktest::TestDbConnection c(base, 0x3);
      ASSERT_EQ(c.status(), 0) << "round " << i;
      // A second single-user open while the first holds the database.
      daktest::TestDbConnection refused(base, 0x3);
      ASSERT_NE(refused.status(), 0) << "round " << i;
    }
  };
  rounds(5);
  ASSERT_FALSE(HasFailure());
  const int fds = openDescriptors();
  const size_t heap0 = mallinfo2().uordblks;
  rounds(20);
  ASSERT_FALSE(HasFailure());
  const size_t heap1 = mallinfo2().uordblks;
  rounds(40);
  ASSERT_FALSE(HasFailure());
  const size_t heap2 = mallinfo2().uordblks;
  EXPECT_EQ(openDescriptors(), fds);
  const long grew1 = long(heap1) - long(heap0);
  const long grew2 = long(heap2) - long(heap1);
  EXPECT_LE(grew2, std::max(grew1, 0L) + 16 * 1024) << heap0 << " " << heap1 << " " << heap2;
}

// An index whose root says it is no leaf yet holds no entry (a damaged
// block): every find through it is fatal inside the tree descent with the
// root held, and the bracket answers -20033. A host that goes on (a check
// that reports the index and moves to the next) must not be left holding
// the root once per call: the buffer stack stays empty, and past its 32
// entries the finds still answer -20033 while the table's rows still read.
TEST_F(LongRun, FatalFindsThroughADamagedIndexLeaveNoBufferHeld) {
  ASSERT_EQ(d.txn(kBegin), 0);
  std::vector<uint8_t> row = rowOf(kRunTable, 1, 7);
  int64_t rowid = 0;
  ASSERT_EQ(d.createRow(kRunTable, row, &rowid), 0);
  dsmKey k = d.key(kRunIndex, {1});
  ASSERT_EQ(dsmKeyCreate(d.ctx(), &k, kRunTable, rowid, "test"), 0);
  ASSERT_EQ(d.txn(kCommit), 0);
  omdesc ix{};
  ASSERT_EQ(omFetch(d.ctx(), OM_INDEX, kRunIndex, &ix), 0);
  // The damage is made in memory only (the buffer is never marked changed).
  cxBlockHandle h{};
  ASSERT_EQ(cxGetIndexBlock(d.ctx(), &h, ix.area, DBKEY(ix.objectRoot), BM_SHARE), 0);
  ASSERT_EQ(h.ixblk->ih_bot, 1);
  const int16_t entryBytes = h.ixblk->ih_lnent;
  h.ixblk->ih_bot = 0;
  h.ixblk->ih_lnent = 0;
  bmReleaseBuffer(d.ctx(), h.buffer);
  usrctl* u = d.ctx()->pusrctl;
  ASSERT_NE(u, nullptr);
  ASSERT_EQ(u->uc_bufStackDepth, 0);
  Bracket b(d.ctx(), kRunIndex, KEY_EQ, {1});
  // A cursor made, its first find in the bracket expected to answer
  // `status`, and the cursor deleted; the rowid found.
  auto findFirst = [&](dsmStatus_t status) {
    cxCursorId id = CX_NO_CURSOR;
    EXPECT_EQ(dsmCursorCreate(d.ctx(), kRunTable, kRunIndex, &id, 0), 0);
    int32_t table = 0;
    int64_t found = 0;
    EXPECT_EQ(dsmCursorFind(d.ctx(), &id, &b.low, &b.high, 0, CX_FIND_FIRST, 0, &table, &found,
                            nullptr),
              status);
    EXPECT_EQ(dsmCursorDelete(d.ctx(), &id, 0), 0);
    return found;
  };
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    findFirst(DSM_S_FATAL);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(u->uc_bufStackDepth, 0);
  }
  std::vector<uint8_t> got;
  EXPECT_EQ(rowcalls::getRow(d.ctx(), kRunTable, rowid, &got), 0);
  EXPECT_EQ(got, row);
  // Mended in memory, the index finds the row again.
  h = {};
  ASSERT_EQ(cxGetIndexBlock(d.ctx(), &h, ix.area, DBKEY(ix.objectRoot), BM_SHARE), 0);
  h.ixblk->ih_bot = 1;
  h.ixblk->ih_lnent = entryBytes;
  bmReleaseBuffer(d.ctx(), h.buffer);
  EXPECT_EQ(findFirst(0), rowid);
  EXPECT_EQ(u->uc_bufStackDepth, 0);
}

}  // namespace
}  // namespace dsmlongrun_test
}  // namespace dak
