// Rows of a Type II area whose rowids pass 31 bits. The area's high-water
// mark is moved to block 2^23 (with 255 rows a block, the first whose
// rowids pass 2^31) over a sparse extent, so that new clusters come from
// there while the table's first cluster stays below: nothing between is
// written or read. A fragment whose next pointer has only 4 bytes (a block
// too full for an 8-byte one, or pointers held to 4 bytes) must still name
// its continuation, however far out the area's free room lies: the row is
// read back whole, a table scan finds every row once, rollback brings the
// old row back. Where no block within the pointer's reach has room, the
// row is refused and nothing of it stays.
#include <gtest/gtest.h>

#include <unistd.h>

#include <set>
#include <vector>

#include "engine/log/rltm.h"
#include "engine/record/rm.h"
#include "engine/storage/objblk_format.h"
#include "rmfixture.h"
#include "support/forked.h"

namespace dak {
// Its own namespace: the folder's test files are compiled as one unit.
namespace rmfarrow_test {
namespace {

using rmtest::kType2;
using rmtest::Model;
using rmtest::Rm;
using rmtest::rowBytes;
using rmtest::scanAll;

constexpr DBKEY kRowid31 = DBKEY{1} << 31;
constexpr uint32_t kShift = 10;    // 1024-byte blocks
constexpr uint16_t kRecbits = 8;   // 255 rows a block
constexpr int64_t kFar = kRowid31 >> kRecbits;  // the first block past 31-bit rowids

spacefixture::Options farOptions() {
  spacefixture::Options o = rmtest::options(64, kShift);
  o.recbits2 = kRecbits;
  o.clusterSize = 8;
  return o;
}

int64_t blockOf(DBKEY id) { return id >> kRecbits; }

rmctl located(Rm& r, const omdesc& o, DBKEY id) {
  rmctl rc;
  rc.obj = o;
  rmObjectDefaults(r.ctx(), &rc.obj);
  EXPECT_EQ(rmLocate(r.ctx(), id, &rc, BM_SHARE), 0) << "row " << id;
  if (rc.buf) r.sp.release(rc.buf);
  return rc;
}

// Moves the area's high-water mark to just below block `to` and its end
// past it; the extent file grows sparse, so the blocks between take no
// room and are never read (no block below the mark is looked at but the
// table's own).
void moveHighWater(Rm& r, int64_t to) {
  bkAreaDesc* a = r.sp.area(kType2);
  const int64_t total = to + 256;
  ASSERT_EQ(::truncate(r.sp.path(kType2).c_str(), off_t(total + 1) << kShift), 0);
  a->extents[0].extlen = total << kShift;
  a->endDbkey = (total + 1) << a->recbits;
  a->hiWaterBlock = to - 1;
  const QP q = r.sp.lock(kType2, BK_AREA_OBJBLOCK, BM_EXCL);
  OBJBLK* ob = bkObjBlk(a, bmGetBlockPointer(r.ctx(), q));
  ob->hiWaterBlock = to - 1;
  ob->totalBlocks = total;
  bmMarkModified(r.ctx(), q, 0);
  r.sp.release(q);
}

// Every row of the model read back whole, a scan finding each once, and
// every block holding a row structurally sound.
void expectRows(Rm& r, const omdesc& t, const Model& m) {
  std::set<int64_t> blocks;
  for (const auto& [id, row] : m) {
    int32_t code = 0;
    EXPECT_TRUE(r.fetch(t, id, &code) == row) << "rowid " << id << " code " << code;
    for (DBKEY at = id; at != 0; at = located(r, t, at).nextRowid) blocks.insert(blockOf(at));
  }
  Model seen;
  EXPECT_EQ(scanAll(r, t, &seen), RM_ENDSCAN);
  EXPECT_TRUE(seen == m) << seen.size() << " rows scanned of " << m.size();
  bkAreaDesc* a = r.sp.area(kType2);
  for (int64_t n : blocks) {
    uint8_t* b = nullptr;
    const QP q = r.sp.lock(kType2, n, BM_SHARE, &b);
    const int32_t at = bkBodyOffsetChecked(b, int32_t(a->blockSize), true, 4);
    rmBlockError e;
    EXPECT_EQ(rmBlockValid(r.ctx(), b, b + at, int32_t(a->blockSize) - at, kType2, 1, &e), 0)
        << "block " << n << " message " << e.msgNumber;
    r.sp.release(q);
  }
}

DBKEY create(Rm& r, const omdesc& t, const std::vector<uint8_t>& row, Model* m) {
  const DBKEY id = rmRecordCreateIt(r.ctx(), t, row.data(), int32_t(row.size()), 0);
  EXPECT_GT(id, 0);
  (*m)[id] = row;
  return id;
}

// The table's first cluster, below 31-bit rowids: block `tiny` holds a
// 4-byte row and a row that leaves 1 byte free; block `roomy` a row that
// leaves about 110 bytes, off the table's chain (at most its toss limit);
// every other block a row that fills it, except, with `lastOpen`, the
// cluster's last one, which holds a short row and stays on the chain with
// most of its room. Then the mark moves out to block 2^23.
struct FirstCluster {
  DBKEY tinyRow = 0, roomyRow = 0;
  int64_t roomy = 0, last = 0;
};

FirstCluster buildFirstCluster(Rm& r, const omdesc& t, bool lastOpen, Model* m) {
  FirstCluster c;
  const int64_t ob = blockOf(t.objectBlock);
  c.last = ob + r.sp.opt.clusterSize - 1;
  r.sp.begin();
  c.tinyRow = create(r, t, rowBytes(4, 1), m);
  const int32_t free = rmFreeBytes(located(r, t, c.tinyRow).body);
  const DBKEY filler = create(r, t, rowBytes(size_t(free - 5), 2), m);
  EXPECT_EQ(blockOf(filler), blockOf(c.tinyRow));
  EXPECT_EQ(rmFreeBytes(located(r, t, c.tinyRow).body), 1);
  const DBKEY roomy = create(r, t, rowBytes(840, 3), m);
  c.roomy = blockOf(roomy);
  c.roomyRow = roomy;
  EXPECT_GT(rmFreeBytes(located(r, t, roomy).body), 100);
  int64_t at = c.roomy;
  for (uint32_t seed = 4; at < c.last - (lastOpen ? 1 : 0) && seed < 40; ++seed) {
    at = blockOf(create(r, t, rowBytes(900, seed), m));
  }
  if (lastOpen) {
    at = blockOf(create(r, t, rowBytes(40, 50), m));
    EXPECT_GT(rmFreeBytes(located(r, t, DBKEY(at) << kRecbits).body), 800);
  }
  EXPECT_EQ(at, c.last) << "the first cluster is not filled as planned";
  r.sp.commit();
  moveHighWater(r, kFar);
  return c;
}

// A 4-byte row in a block with 1 byte free grows to 300 bytes: its slot
// has room for a 4-byte next pointer only, and the table's free room is
// past 2^31, where the row's continuation would first go. It goes where
// the pointer reaches (the roomy block); rolled back, the old row stands;
// done again and committed, the new one.
TEST(FarRowids, AGrownRowInAFullBlockKeepsItsContinuationWithinReach) {
  Rm r(farOptions());
  const omdesc t = r.table(21);
  ASSERT_LT(t.objectBlock, kRowid31);
  Model m;
  const FirstCluster c = buildFirstCluster(r, t, false, &m);
  ASSERT_FALSE(HasFailure());
  expectRows(r, t, m);
  const std::vector<uint8_t> grown = rowBytes(300, 77);
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "rolled back");
    r.sp.begin();
    ASSERT_EQ(rmRecordUpdateIt(r.ctx(), t, c.tinyRow, grown.data(), int32_t(grown.size()), 0), 0);
    const rmctl first = located(r, t, c.tinyRow);
    ASSERT_TRUE(first.flags & RM_SPLITREC);
    EXPECT_EQ(rmPtrWidth(first.block[first.offset]), 4) << "the case of a 4-byte pointer was not reached";
    EXPECT_LT(first.nextRowid, kRowid31);
    EXPECT_EQ(blockOf(first.nextRowid), c.roomy);
    Model now = m;
    now[c.tinyRow] = grown;
    expectRows(r, t, now);
    if (commit) {
      r.sp.commit();
      m = now;
    } else {
      tmrej(r.ctx(), 0, nullptr);
      r.sp.commit();
    }
    expectRows(r, t, m);
  }
  // The row, split now behind its 4-byte pointer, changes length again:
  // each rewrite walks its old chain (the roomy block, then past 2^31) and
  // its new continuation stays within the pointer's reach. The last change
  // is rolled back.
  const size_t lengths[] = {600, 120, 1500, 301};
  for (size_t i = 0; i < std::size(lengths); ++i) {
    const bool last = i + 1 == std::size(lengths);
    SCOPED_TRACE("to " + std::to_string(lengths[i]));
    const std::vector<uint8_t> row = rowBytes(lengths[i], 80 + uint32_t(i));
    r.sp.begin();
    ASSERT_EQ(rmRecordUpdateIt(r.ctx(), t, c.tinyRow, row.data(), int32_t(row.size()), 0), 0);
    const rmctl first = located(r, t, c.tinyRow);
    ASSERT_TRUE(first.flags & RM_SPLITREC);
    EXPECT_EQ(rmPtrWidth(first.block[first.offset]), 4);
    EXPECT_LT(first.nextRowid, kRowid31);
    Model now = m;
    now[c.tinyRow] = row;
    expectRows(r, t, now);
    if (last) {
      tmrej(r.ctx(), 0, nullptr);
    } else {
      m = now;
    }
    r.sp.commit();
    expectRows(r, t, m);
  }
  // Once the table's room lies past 2^31, a new split row goes there.
  r.sp.begin();
  const DBKEY far = create(r, t, rowBytes(2000, 90), &m);
  r.sp.commit();
  EXPECT_GE(far, kRowid31);
  expectRows(r, t, m);
}

// Next pointers held to 4 bytes: a row split in the open last block of the
// first cluster, whose rest would go to a new block past 2^31, has its
// rest written where the pointer reaches instead.
TEST(FarRowids, AFourBytePointerOfANewRowNamesARestWithinReach) {
  Rm r(farOptions());
  const omdesc t = r.table(22);
  Model m;
  const FirstCluster c = buildFirstCluster(r, t, true, &m);
  ASSERT_FALSE(HasFailure());
  struct Force32 {
    Force32() { rmForce32BitCont = true; }
    ~Force32() { rmForce32BitCont = false; }
  } force;
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "rolled back");
    r.sp.begin();
    Model now = m;
    const std::vector<uint8_t> row = rowBytes(904, commit ? 61 : 60);
    const DBKEY id = create(r, t, row, &now);
    EXPECT_EQ(blockOf(id), c.last);
    const rmctl first = located(r, t, id);
    ASSERT_TRUE(first.flags & RM_SPLITREC);
    EXPECT_LT(first.nextRowid, kRowid31);
    expectRows(r, t, now);
    if (commit) {
      r.sp.commit();
      m = now;
    } else {
      tmrej(r.ctx(), 0, nullptr);
      r.sp.commit();
    }
    expectRows(r, t, m);
  }
}

// Each block of the first cluster but the tiny row's (and, with
// `lastOpen`, the open last one) has its one row grown in place until no
// room for another fragment is left: no block within a 4-byte pointer's
// reach has room then.
void fillFirstCluster(Rm& r, const omdesc& t, const FirstCluster& c, bool lastOpen, Model* m) {
  r.sp.begin();
  for (auto& [id, bytes] : *m) {
    const int64_t b = blockOf(id);
    if (b == blockOf(c.tinyRow) || (lastOpen && b == c.last)) continue;
    const int32_t free = rmFreeBytes(located(r, t, id).body);
    if (free < 11) continue;  // full already
    const std::vector<uint8_t> row = rowBytes(bytes.size() + size_t(free) - 2, uint32_t(id));
    ASSERT_EQ(rmRecordUpdateIt(r.ctx(), t, id, row.data(), int32_t(row.size()), 0), 0);
    bytes = row;
    const rmctl rc = located(r, t, id);
    EXPECT_FALSE(rc.flags & RM_SPLITREC);
    EXPECT_LT(rmFreeBytes(rc.body), 11) << "block " << b;
  }
  r.sp.commit();
}

// No block within a 4-byte pointer's reach has room for the rest of a row:
// a row grown in a full block, or a new row split in the open last block
// with its pointers held to 4 bytes, is refused (10833, not fatal) and
// nothing of it stays; the other rows read back whole, the refused row its
// old image, whether the transaction is then committed or rolled back.
TEST(FarRowids, NoRoomWithinReachRefusesTheRowAndLeavesNothing) {
  struct Force32 {
    explicit Force32(bool on) { rmForce32BitCont = on; }
    ~Force32() { rmForce32BitCont = false; }
  };
  for (const bool grow : {true, false}) {
    for (const bool commit : {true, false}) {
      SCOPED_TRACE(std::string(grow ? "grown row" : "new row") + (commit ? ", committed" : ", rolled back"));
      Rm r(farOptions());
      const omdesc t = r.table(23);
      Model m;
      // A new row needs the open last block for its first fragment.
      const FirstCluster c = buildFirstCluster(r, t, !grow, &m);
      ASSERT_FALSE(HasFailure());
      fillFirstCluster(r, t, c, !grow, &m);
      ASSERT_FALSE(HasFailure());
      expectRows(r, t, m);
      const int64_t lastFree = rmFreeBytes(located(r, t, DBKEY(c.last) << kRecbits).body);
      const int said = r.sp.env().count(10833);
      r.sp.begin();
      {
        const Force32 force(!grow);
        if (grow) {
          const std::vector<uint8_t> row = rowBytes(300, 77);
          EXPECT_EQ(rmRecordUpdateIt(r.ctx(), t, c.tinyRow, row.data(), int32_t(row.size()), 0), RM_NOROW);
        } else {
          const std::vector<uint8_t> row = rowBytes(904, 60);
          EXPECT_EQ(rmRecordCreateIt(r.ctx(), t, row.data(), int32_t(row.size()), 0), RM_NOROW);
        }
      }
      EXPECT_EQ(r.sp.env().count(10833), said + 1);
      expectRows(r, t, m);
      // A refused new row leaves at most the placeholder of its first
      // fragment (8 bytes, its length and directory entry) until its
      // transaction ends.
      const int64_t room = rmFreeBytes(located(r, t, DBKEY(c.last) << kRecbits).body);
      EXPECT_GE(room, lastFree - (grow ? 0 : 12));
      EXPECT_LE(room, lastFree);
      if (!commit) tmrej(r.ctx(), 0, nullptr);
      r.sp.commit();
      expectRows(r, t, m);
      if (grow) {
        EXPECT_EQ(rmFreeBytes(located(r, t, DBKEY(c.last) << kRecbits).body), lastFree);
        continue;
      }
      // The open block has its room back once a row goes there, on the
      // table's chain: the row's 42 bytes are taken, and at most the
      // directory entry the refused row had.
      r.sp.begin();
      const DBKEY id = create(r, t, rowBytes(40, 92), &m);
      r.sp.commit();
      EXPECT_EQ(blockOf(id), c.last);
      EXPECT_GE(rmFreeBytes(located(r, t, id).body), lastFree - 44);
      expectRows(r, t, m);
    }
  }
}

// Pointers held to 4 bytes and one block within their reach with room: a
// row in a full block grown past what that block takes has its second
// fragment put there, and that fragment's own rest finds no block within
// reach. The update is refused (10833, once) with nothing of it left: the
// old row reads back, the blocks it touched hold what they held, and the
// transaction commits or rolls back to the same rows. Run in a child: a
// refusal that ends the process shows as its status.
TEST(FarRowids, ARestPastTheSecondFragmentWithNoRoomWithinReachRefusesTheUpdate) {
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "committed" : "rolled back");
    const daktest::ForkedEnd end = daktest::forkChild([commit] {
      Rm r(farOptions());
      const omdesc t = r.table(24);
      Model m;
      const FirstCluster c = buildFirstCluster(r, t, true, &m);
      fillFirstCluster(r, t, c, true, &m);
      expectRows(r, t, m);
      const auto freeOf = [&](DBKEY id) { return rmFreeBytes(located(r, t, id).body); };
      const DBKEY lastBlock = DBKEY(c.last) << kRecbits;
      const int32_t tinyFree = freeOf(c.tinyRow), lastFree = freeOf(lastBlock);
      const int64_t highWater = rmHighWater(r.ctx(), kType2);
      const int said = r.sp.env().count(10833);
      r.sp.begin();
      rmForce32BitCont = true;
      const std::vector<uint8_t> row = rowBytes(2000, 78);
      const int rc = rmRecordUpdateIt(r.ctx(), t, c.tinyRow, row.data(), int32_t(row.size()), 0);
      rmForce32BitCont = false;
      std::printf("\nUPDATE %d\n", rc);
      EXPECT_EQ(rc, RM_NOROW);
      EXPECT_EQ(r.sp.env().count(10833), said + 1);
      EXPECT_GT(rmHighWater(r.ctx(), kType2), highWater) << "the second fragment's rest never went past 2^31";
      expectRows(r, t, m);
      EXPECT_EQ(freeOf(c.tinyRow), tinyFree);
      EXPECT_EQ(freeOf(lastBlock), lastFree);
      // Nothing of the new row stays where its rest first went.
      for (int64_t n = kFar; n <= rmHighWater(r.ctx(), kType2); ++n) {
        uint8_t* b = nullptr;
        const QP q = r.sp.lock(kType2, n, BM_SHARE, &b);
        if ((b[4] & 0x3f) == RMBLK) {
          const bkAreaDesc* a = r.sp.area(kType2);
          const uint8_t* body = b + bkBodyOffsetChecked(b, int32_t(a->blockSize), true, 4);
          for (int s = 0; s < rmNumdir(body); ++s) EXPECT_EQ(rmDirEntry(body, s), 0) << "block " << n << " slot " << s;
        }
        r.sp.release(q);
      }
      if (!commit) tmrej(r.ctx(), 0, nullptr);
      r.sp.commit();
      expectRows(r, t, m);
      EXPECT_EQ(freeOf(c.tinyRow), tinyFree);
      EXPECT_EQ(freeOf(lastBlock), lastFree);
      std::printf("\nFAILURES %d\n", ::testing::Test::HasFailure() ? 1 : 0);
    });
    EXPECT_EQ(end.status, 0) << end.out;
    EXPECT_NE(end.out.find("\nUPDATE -1\n"), std::string::npos) << end.out;
    EXPECT_NE(end.out.find("\nFAILURES 0\n"), std::string::npos) << end.out;
  }
}

// A refused new row (its pointers held to 4 bytes, no block within their
// reach with room for its rest) leaves the block of its first fragment as
// it found it once its transaction ends and the placeholder is cleared:
// the same directory, free slots and free bytes, the block sound.
TEST(FarRowids, ARefusedNewRowLeavesItsBlockAsItWasOnceItsTransactionEnds) {
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "committed" : "rolled back");
    Rm r(farOptions());
    const omdesc t = r.table(25);
    Model m;
    const FirstCluster c = buildFirstCluster(r, t, true, &m);
    ASSERT_FALSE(HasFailure());
    fillFirstCluster(r, t, c, true, &m);
    ASSERT_FALSE(HasFailure());
    const bkAreaDesc* a = r.sp.area(kType2);
    const int32_t bs = int32_t(a->blockSize);
    struct Dir {
      int numdir, freedir, free;
      std::vector<uint16_t> entries;
      bool operator==(const Dir&) const = default;
    };
    const auto dirOf = [&] {
      uint8_t* b = nullptr;
      const QP q = r.sp.lock(kType2, c.last, BM_SHARE, &b);
      const int32_t at = bkBodyOffsetChecked(b, bs, true, 4);
      const uint8_t* body = b + at;
      Dir d{rmNumdir(body), rmFreedir(body), rmFreeBytes(body), {}};
      for (int s = 0; s < d.numdir; ++s) d.entries.push_back(rmDirEntry(body, s));
      rmBlockError e;
      EXPECT_EQ(rmBlockValid(r.ctx(), b, body, bs - at, kType2, 1, &e), 0) << "message " << e.msgNumber;
      r.sp.release(q);
      return d;
    };
    const Dir before = dirOf();
    r.sp.begin();
    rmForce32BitCont = true;
    const std::vector<uint8_t> row = rowBytes(904, 60);
    EXPECT_EQ(rmRecordCreateIt(r.ctx(), t, row.data(), int32_t(row.size()), 0), RM_NOROW);
    rmForce32BitCont = false;
    if (!commit) tmrej(r.ctx(), 0, nullptr);
    r.sp.commit();
    {
      const QP q = r.sp.lock(kType2, c.last, BM_EXCL);
      omdesc o = t;
      rmObjectDefaults(r.ctx(), &o);
      rmClearDbkeys(r.ctx(), o, q, nullptr);
      r.sp.release(q);
    }
    const Dir after = dirOf();
    EXPECT_EQ(after.numdir, before.numdir);
    EXPECT_EQ(after.freedir, before.freedir);
    EXPECT_EQ(after.free, before.free);
    EXPECT_TRUE(after.entries.size() == before.entries.size());
    expectRows(r, t, m);
  }
}

// The last row of a block, with empty directory slots below it, grows past
// what the block takes. Its delete drops those slots from the directory,
// so its rewrite into its own slot grows the directory again by each of
// them: the room counted for an 8-byte next pointer must leave those
// bytes too. With the row and the block's free bytes at 8 (a 6-byte row,
// no byte free) and two slots below empty, there is room for a 4-byte
// pointer only; the rewrite had taken an 8-byte one, passed the block's
// room and ended the database (817). Run in a child, where such an end
// shows as its status.
TEST(FarRowids, TheLastRowOverEmptySlotsGrowsWithAPointerThatFits) {
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "committed" : "rolled back");
    const daktest::ForkedEnd end = daktest::forkChild([commit] {
      Rm r(farOptions());
      const omdesc t = r.table(26);
      omdesc o = t;
      rmObjectDefaults(r.ctx(), &o);
      Model m;
      r.sp.begin();
      const DBKEY a = create(r, t, rowBytes(40, 1), &m);
      const DBKEY b = create(r, t, rowBytes(6, 2), &m);
      const DBKEY c = create(r, t, rowBytes(6, 3), &m);
      const DBKEY d = create(r, t, rowBytes(6, 4), &m);
      r.sp.commit();
      CHILD_CHECK(b == a + 1 && c == a + 2 && d == a + 3);
      r.sp.begin();
      CHILD_CHECK(rmRecordDeleteIt(r.ctx(), t, b) == 0 && rmRecordDeleteIt(r.ctx(), t, c) == 0);
      m.erase(b);
      m.erase(c);
      r.sp.commit();
      {
        const QP q = r.sp.lock(kType2, blockOf(a), BM_EXCL);
        rmClearDbkeys(r.ctx(), o, q, nullptr);
        r.sp.release(q);
      }
      // The first row takes every free byte, in place.
      r.sp.begin();
      const std::vector<uint8_t> wide = rowBytes(40 + size_t(rmFreeBytes(located(r, t, a).body)), 5);
      CHILD_CHECK(rmRecordUpdateIt(r.ctx(), t, a, wide.data(), int32_t(wide.size()), 0) == 0);
      m[a] = wide;
      r.sp.commit();
      const rmctl last = located(r, t, d);
      CHILD_CHECK(rmFreeBytes(last.body) == 0 && rmNumdir(last.body) == 4);
      CHILD_CHECK(rmDirEntry(last.body, 1) == 0 && rmDirEntry(last.body, 2) == 0);
      moveHighWater(r, kFar);
      expectRows(r, t, m);
      r.sp.begin();
      const std::vector<uint8_t> grown = rowBytes(300, 6);
      const int rc = rmRecordUpdateIt(r.ctx(), t, d, grown.data(), int32_t(grown.size()), 0);
      std::printf("\nUPDATE %d\n", rc);
      Model now = m;
      now[d] = grown;
      expectRows(r, t, now);
      if (commit) {
        m = now;
      } else {
        tmrej(r.ctx(), 0, nullptr);
      }
      r.sp.commit();
      expectRows(r, t, m);
      std::printf("\nFAILURES %d\n", ::testing::Test::HasFailure() ? 1 : 0);
    });
    EXPECT_EQ(end.status, 0) << end.out;
    EXPECT_NE(end.out.find("\nUPDATE 0\n"), std::string::npos) << end.out;
    EXPECT_NE(end.out.find("\nFAILURES 0\n"), std::string::npos) << end.out;
  }
}

// As above, but the row was split already, its second fragment in the
// open last block: the grown row's first fragment and the part put into
// that block are written, the part after finds no block within reach and
// the update is refused before the old row's second fragment is taken
// out. The old row stands whole, and a rollback, which brings back a
// deleted row from the notes of all its fragments, last one first, finds
// the row's whole old chain deleted and written back; with the first
// fragment's delete alone it had ended the database (819).
TEST(FarRowids, ARefusedUpdateOfASplitRowRollsBack) {
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "committed" : "rolled back");
    const daktest::ForkedEnd end = daktest::forkChild([commit] {
      Rm r(farOptions());
      const omdesc t = r.table(27);
      Model m;
      const FirstCluster c = buildFirstCluster(r, t, true, &m);
      fillFirstCluster(r, t, c, true, &m);
      rmForce32BitCont = true;
      r.sp.begin();
      const std::vector<uint8_t> split = rowBytes(200, 79);
      CHILD_CHECK(rmRecordUpdateIt(r.ctx(), t, c.tinyRow, split.data(), int32_t(split.size()), 0) == 0);
      m[c.tinyRow] = split;
      r.sp.commit();
      const rmctl first = located(r, t, c.tinyRow);
      CHILD_CHECK((first.flags & RM_SPLITREC) && blockOf(first.nextRowid) == c.last);
      expectRows(r, t, m);
      const int said = r.sp.env().count(10833);
      r.sp.begin();
      const std::vector<uint8_t> row = rowBytes(2000, 80);
      const int rc = rmRecordUpdateIt(r.ctx(), t, c.tinyRow, row.data(), int32_t(row.size()), 0);
      std::printf("\nUPDATE %d\n", rc);
      EXPECT_EQ(r.sp.env().count(10833), said + 1);
      expectRows(r, t, m);
      if (!commit) tmrej(r.ctx(), 0, nullptr);
      r.sp.commit();
      rmForce32BitCont = false;
      expectRows(r, t, m);
      std::printf("\nFAILURES %d\n", ::testing::Test::HasFailure() ? 1 : 0);
    });
    EXPECT_EQ(end.status, 0) << end.out;
    EXPECT_NE(end.out.find("\nUPDATE -1\n"), std::string::npos) << end.out;
    EXPECT_NE(end.out.find("\nFAILURES 0\n"), std::string::npos) << end.out;
  }
}

}  // namespace
}  // namespace rmfarrow_test
}  // namespace dak
