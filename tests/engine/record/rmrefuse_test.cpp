// Row changes a block cannot take: a damaged row block refuses the note
// before it is logged (nothing of the change left, in the block or the
// log), and the database still opens after a power loss; the room a short
// row takes; a large object's small data record that cannot grow.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "engine/api/dsmcontext.h"
#include "engine/api/dsmtrans.h"
#include "engine/api/dsmuser.h"
#include "engine/log/rlbiwrite.h"
#include "engine/record/om.h"
#include "rmfixture.h"
#include "support/forked.h"
#include "support/powerloss.h"
#include "support/testdb.h"

namespace dak {
// Its own namespace: the folder's test files are compiled as one unit.
namespace rmrefuse_test {
namespace {

using rmtest::kType1;
using rmtest::kType2;
using rmtest::Rm;
using rmtest::rowBytes;

int32_t bodyAt(const bkAreaDesc* a, const uint8_t* block) {
  return a->version > 1 ? bkBodyOffsetChecked(block, int32_t(a->blockSize), true, RMB_HEADER)
                        : int32_t(BKHDR_TYPE1_SIZE);
}

// The failures recorded so far: a child's own are those past the count it
// inherited.
int failures() { return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count(); }

// Where the log will write next.
std::pair<uint64_t, int32_t> logAt(dsmContext* ctx) {
  const bictl* bi = rlBiCtl(ctx);
  return {bi->curBlk, bi->curOfst};
}

// A row block whose free count says more than it has: its lowest row lies
// below where the count puts the gap's end. Every row change of the block
// is refused before its note is logged (17950) and leaves block and log as
// they were; a create passes the block by (17952) and goes elsewhere. The
// handlers had refused the notes after they were logged (17292), ending
// the process, and redo refused them again at every open.
TEST(RowRefusal, ADamagedFreeCountRefusesEveryChangeBeforeItsNoteIsLogged) {
  struct Case {
    const char* name;
    int op;      // 0 delete, 1 update, 2 create
    size_t len;  // the update's or create's length
  } cases[] = {
      {"delete", 0, 0},
      {"update of the same length, in place", 1, 40},
      {"update to a shorter row, in place", 1, 25},
      {"update that moves the row", 1, 3000},
      {"create", 2, 50},
  };
  for (int32_t area : {kType1, kType2}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", area " + std::to_string(area));
      const auto end = daktest::forkChild([&] {
        const int inherited = failures();
        Rm r;
        const omdesc o = r.obj(area);
        r.sp.begin();
        const std::vector<uint8_t> keep = rowBytes(60, 1), row = rowBytes(40, 2);
        const DBKEY kept = rmRecordCreateIt(r.ctx(), o, keep.data(), int32_t(keep.size()), 0);
        const DBKEY id = rmRecordCreateIt(r.ctx(), o, row.data(), int32_t(row.size()), 0);
        r.sp.commit();
        CHILD_CHECK(kept > 0 && id > 0);
        const bkAreaDesc* a = r.sp.area(area);
        const int64_t blockNo = id >> a->recbits;
        CHILD_CHECK((kept >> a->recbits) == blockNo);
        {
          uint8_t* b = nullptr;
          const QP q = r.sp.lock(area, blockNo, BM_EXCL, &b);
          uint8_t* body = b + bodyAt(a, b);
          rmSetFree(body, uint16_t(rmFreeBytes(body) + 40));
          r.sp.release(q);
        }
        const std::vector<uint8_t> damaged = r.sp.image(area, blockNo);
        const int32_t at = bodyAt(a, damaged.data());
        r.sp.env().messages.clear();
        r.sp.begin();
        const auto before = logAt(r.ctx());
        const std::vector<uint8_t> fresh = rowBytes(c.len, 5);
        if (c.op == 0) {
          CHILD_CHECK(rmRecordDeleteIt(r.ctx(), o, id) == RM_NOROW);
        } else if (c.op == 1) {
          CHILD_CHECK(rmRecordUpdateIt(r.ctx(), o, id, fresh.data(), int32_t(fresh.size()), 0) == RM_NOROW);
        } else {
          const DBKEY made = rmRecordCreateIt(r.ctx(), o, fresh.data(), int32_t(fresh.size()), 0);
          CHILD_CHECK(made > 0);
          CHILD_CHECK((made >> a->recbits) != blockNo);
          CHILD_CHECK(r.fetch(o, made) == fresh);
          CHILD_CHECK(r.sp.env().count(17952) == 1);
        }
        if (c.op != 2) {
          CHILD_CHECK(r.sp.env().count(17950) == 1);
          CHILD_CHECK(logAt(r.ctx()) == before);
        }
        r.sp.commit();
        // The damaged block's rows are as they were (a create changes at
        // most its chain fields in the header).
        const std::vector<uint8_t> now = r.sp.image(area, blockNo);
        CHILD_CHECK(std::equal(now.begin() + at, now.end(), damaged.begin() + at));
        CHILD_CHECK(r.fetch(o, kept) == keep);
        CHILD_CHECK(r.fetch(o, id) == row);
        // A second create does not meet the block again.
        r.sp.begin();
        const std::vector<uint8_t> more = rowBytes(30, 9);
        CHILD_CHECK(rmRecordCreateIt(r.ctx(), o, more.data(), int32_t(more.size()), 0) > 0);
        r.sp.commit();
        CHILD_CHECK(r.sp.env().count(17952) <= 1);
        daktest::childExit(failures() == inherited ? 0 : 1);
      });
      EXPECT_EQ(end.signal, 0) << end.out;
      EXPECT_EQ(end.status, 0) << end.out.substr(end.out.size() > 3000 ? end.out.size() - 3000 : 0);
    }
  }
}

// The data bytes of a row of `length` that fit a body: the row takes its
// length and 2, at least 6, and a new slot 2 bytes for each entry the
// directory grows by. What does not fit whole is the Part's split rule.
TEST(RowRefusal, FitCheckCountsAShortRowsLeastSpace) {
  struct Case {
    int numdir, slot, free, length;
  } cases[] = {
      // An existing empty slot: 2 + max(length, 4) bytes.
      {3, 1, 5, 1}, {3, 1, 5, 3}, {3, 1, 6, 1}, {3, 1, 6, 4}, {3, 1, 6, 5},
      // A new slot: its entry too.
      {3, 3, 7, 1}, {3, 3, 7, 3}, {3, 3, 8, 2}, {3, 3, 8, 4}, {3, 3, 9, 5},
      // Two new entries.
      {1, 2, 9, 1}, {1, 2, 10, 3},
      // Rows of 4 bytes and more are counted as before.
      {3, 3, 104, 100}, {3, 3, 60, 100},
  };
  for (int32_t area : {kType1, kType2}) {
    Rm r;
    for (const Case& c : cases) {
      SCOPED_TRACE("area " + std::to_string(area) + " numdir " + std::to_string(c.numdir) + " slot " +
                   std::to_string(c.slot) + " free " + std::to_string(c.free) + " length " +
                   std::to_string(c.length));
      uint8_t body[64] = {};
      body[RMB_NUMDIR] = uint8_t(c.numdir);
      body[RMB_FREEDIR] = 10;
      rmSetFree(body, uint16_t(c.free));
      for (int s = 0; s < c.numdir; ++s) rmSetDirEntry(body, s, s == 1 ? 0 : uint16_t(1000 + s));
      const int32_t entries = c.slot < c.numdir ? 0 : 2 * (c.slot - c.numdir + 1);
      const bool whole = c.free >= entries + std::max(c.length + 2, RM_MIN_ROW_SPACE);
      const int32_t fit = rmFitCheck(r.ctx(), body, c.length, c.slot, area);
      if (whole) {
        EXPECT_EQ(fit, c.length);
      } else {
        EXPECT_LT(fit, c.length);
        // A split fragment takes its pointer, its length and its bytes.
        const int32_t ptr = area == kType2 ? 8 : 4;
        if (fit > 0) {
          EXPECT_LE(entries + 2 + ptr + fit, c.free);
        }
      }
    }
  }
  // The example of the block's contract: 100 bytes into 60 free bytes with
  // 3 entries at slot 3 of a Type II area give 23.
  Rm r;
  uint8_t body[16] = {};
  body[RMB_NUMDIR] = 3;
  rmSetFree(body, 60);
  EXPECT_EQ(rmFitCheck(r.ctx(), body, 100, 3, kType2), 23);
}

// A large object's data record (first byte 234 BLOB, 236 CLOB) of a Type
// II area that takes 9 bytes or less, in a block where it and the free
// bytes come to 9 or less, cannot grow: -21005, the row and block as they
// were. It had been split, its first fragment holding none of its bytes.
// Any other row, or room, grows as before.
TEST(RowRefusal, ASmallLargeObjectRecordThatCannotGrowIsRefused) {
  struct Case {
    const char* name;
    int32_t area;
    uint8_t kind;
    int32_t freeLeft;
    int32_t newLen;
    int want;
  } cases[] = {
      {"BLOB record, 3 bytes free", kType2, 234, 3, 20, RM_LOBNOGROW},
      {"CLOB record, 1 byte free", kType2, 236, 1, 8, RM_LOBNOGROW},
      {"BLOB record kept at its length", kType2, 234, 3, 3, 0},
      {"BLOB record, 4 bytes free", kType2, 234, 4, 20, 0},
      {"other kind", kType2, 235, 3, 20, 0},
      {"Type I area", kType1, 234, 3, 20, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto end = daktest::forkChild([&] {
      const int inherited = failures();
      Rm r;
      omdesc o = r.obj(c.area);
      o.createLimit = 1;
      const bkAreaDesc* a = r.sp.area(c.area);
      r.sp.begin();
      const std::vector<uint8_t> lob = {c.kind, 1, 2};  // takes 6 bytes
      const DBKEY id = rmRecordCreateIt(r.ctx(), o, lob.data(), 3, 0);
      const std::vector<uint8_t> filler = rowBytes(100, 3);
      const DBKEY fill = rmRecordCreateIt(r.ctx(), o, filler.data(), 100, 0);
      CHILD_CHECK(id > 0 && fill > 0 && (id >> a->recbits) == (fill >> a->recbits));
      // The filler grown in place until `freeLeft` bytes are free.
      rmctl rc;
      rc.obj = o;
      rmObjectDefaults(r.ctx(), &rc.obj);
      CHILD_CHECK(rmLocate(r.ctx(), fill, &rc, BM_SHARE) == 0);
      const int32_t free = rmFreeBytes(rc.body);
      r.sp.release(rc.buf);
      const std::vector<uint8_t> grown = rowBytes(size_t(100 + free - c.freeLeft), 4);
      CHILD_CHECK(rmRecordUpdateIt(r.ctx(), o, fill, grown.data(), int32_t(grown.size()), 0) == 0);
      CHILD_CHECK(rmLocate(r.ctx(), fill, &rc, BM_SHARE) == 0);
      CHILD_CHECK(rmFreeBytes(rc.body) == c.freeLeft);
      r.sp.release(rc.buf);
      r.sp.commit();
      const std::vector<uint8_t> before = r.sp.image(c.area, id >> a->recbits);
      std::vector<uint8_t> longer(size_t(c.newLen), 7);
      longer[0] = c.kind;
      r.sp.begin();
      const int got = rmRecordUpdateIt(r.ctx(), o, id, longer.data(), c.newLen, 0);
      r.sp.commit();
      std::printf("update %d\n", got);
      CHILD_CHECK(got == c.want);
      if (c.want == RM_LOBNOGROW) {
        CHILD_CHECK(r.fetch(o, id) == lob);
        const std::vector<uint8_t> after = r.sp.image(c.area, id >> a->recbits);
        const int32_t at = bodyAt(a, after.data());
        CHILD_CHECK(std::equal(after.begin() + at, after.end(), before.begin() + at));
      } else {
        CHILD_CHECK(r.fetch(o, id) == longer);
      }
      CHILD_CHECK(r.fetch(o, fill) == grown);
      r.expectBlocksValid(c.area);
      daktest::childExit(failures() == inherited ? 0 : 1);
    });
    EXPECT_EQ(end.signal, 0) << end.out;
    EXPECT_EQ(end.status, 0) << end.out;
  }
}

// ---- on disk, through a power loss ------------------------------------------------

constexpr int32_t kBlock = 4096;
constexpr int32_t kArea = 8;
constexpr int16_t kTable = 33;

using rmtest::txn;
dsmContext* connect(const std::string& base) { return rmtest::connectDisk(base); }
void disconnect(dsmContext* ctx) { rmtest::disconnectDisk(ctx); }

// A database with table kTable in area kArea holding two rows in one
// block, closed cleanly.
struct DiskRows {
  std::vector<uint8_t> keep = rowBytes(60, 1), row = rowBytes(40, 2);
  DBKEY kept = 0, id = 0;
  omdesc d{};
  int64_t block = 0;
};
constexpr int kRecbits = 6;

void makeDiskRows(const std::string& base, DiskRows* out) {
  ASSERT_EQ(daktest::makeTestDb(base, kBlock, {daktest::TestDbArea{6, 1, 5, {16}, 0},
                                               daktest::TestDbArea{kArea, 8, kRecbits, {64}, 0}}),
            0);
  dsmContext* ctx = connect(base);
  ASSERT_TRUE(ctx);
  ASSERT_EQ(txn(ctx, DSMTXN_START), 0);
  ASSERT_EQ(daktest::makeTestTable(ctx, kTable, kArea), 0);
  ASSERT_EQ(omFetch(ctx, OM_TABLE, kTable, &out->d), 0);
  out->kept = rmRecordCreateIt(ctx, out->d, out->keep.data(), int32_t(out->keep.size()), 0);
  out->id = rmRecordCreateIt(ctx, out->d, out->row.data(), int32_t(out->row.size()), 0);
  ASSERT_EQ(txn(ctx, DSMTXN_COMMIT), 0);
  disconnect(ctx);
  ASSERT_GT(out->id, 0);
  out->block = out->id >> kRecbits;
  ASSERT_EQ(out->kept >> kRecbits, out->block);
}

// The block's free count made 40 more than it has, on disk, its checksum
// made to agree (damage written so by a fault).
void damageOnDisk(const std::string& base, int64_t blockNo) {
  const std::string path = daktest::extentPath(base, kArea, 1);
  const int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << path;
  std::vector<uint8_t> b(kBlock);
  ASSERT_EQ(::pread(fd, b.data(), kBlock, off_t(blockNo) * kBlock), kBlock);
  ASSERT_EQ(bkBlockDbkey(b.data(), true), DBKEY(blockNo << kRecbits)) << "not the row's block";
  uint8_t* body = b.data() + bkBodyOffsetChecked(b.data(), kBlock, true, RMB_HEADER);
  rmSetFree(body, uint16_t(rmFreeBytes(body) + 40));
  bkSetChecksum(b.data(), kBlock);
  ASSERT_EQ(::pwrite(fd, b.data(), kBlock, off_t(blockNo) * kBlock), kBlock);
  ::close(fd);
}

// In a child: connects with the power loss armed, runs `op` in a
// transaction, commits and loses the power.
template <class Op>
daktest::ForkedEnd changeThenLosePower(const std::string& base, Op op) {
  return daktest::forkChild([&] {
    ::setenv("BKCRASHNUMBER", "2718604429", 1);
    daktest::powerLossOn();
    dsmContext* ctx = connect(base);
    if (!ctx) daktest::childExit(6);
    daktest::armCrashTry(ctx, 0);
    CHILD_CHECK(txn(ctx, DSMTXN_START) == 0);
    std::printf("\nRESULT %d\n", op(ctx));
    std::fflush(stdout);
    CHILD_CHECK(txn(ctx, DSMTXN_COMMIT) == 0);
    daktest::powerLossNow();
  });
}

// A delete and an update of a row in a block whose free count was damaged
// on disk, then a commit and a power loss: the next open recovers and the
// rows read back as they were. The refused note had been logged before
// its handler ended the process.
TEST(RowRefusal, ADamagedBlockOnDiskLeavesADatabaseThatOpensAfterAPowerLoss) {
  for (int op : {0, 1}) {
    SCOPED_TRACE(op == 0 ? "delete" : "update");
    daktest::ScratchDir dir;
    const std::string base = dir / "db";
    DiskRows r;
    makeDiskRows(base, &r);
    ASSERT_FALSE(::testing::Test::HasFailure());
    damageOnDisk(base, r.block);
    const std::vector<uint8_t> fresh = rowBytes(40, 3);
    const daktest::ForkedEnd changed = changeThenLosePower(base, [&](dsmContext* ctx) {
      return op == 0 ? rmRecordDeleteIt(ctx, r.d, r.id)
                     : rmRecordUpdateIt(ctx, r.d, r.id, fresh.data(), int32_t(fresh.size()), 0);
    });
    EXPECT_NE(changed.out.find("RESULT -1"), std::string::npos) << changed.out << " status " << changed.status;
    EXPECT_NE(changed.out.find("MSG 17950"), std::string::npos) << changed.out;
    const daktest::ForkedEnd opened = daktest::forkChild([&] {
      dsmContext* ctx = connect(base);
      if (!ctx) daktest::childExit(6);
      std::vector<uint8_t> buf(RM_MAX_ROW);
      const int32_t n = rmRecordFetch(ctx, r.d, r.kept, buf.data(), RM_MAX_ROW, 0);
      CHILD_CHECK(n == int32_t(r.keep.size()) && std::equal(r.keep.begin(), r.keep.end(), buf.begin()));
      const int32_t m = rmRecordFetch(ctx, r.d, r.id, buf.data(), RM_MAX_ROW, 0);
      CHILD_CHECK(m == int32_t(r.row.size()) && std::equal(r.row.begin(), r.row.end(), buf.begin()));
      disconnect(ctx);
      daktest::childExit(0);
    });
    EXPECT_EQ(opened.signal, 0) << opened.out;
    EXPECT_EQ(opened.status, 0) << "the database did not open:\n" << opened.out << "\nthe change:\n" << changed.out;
  }
}

}  // namespace
}  // namespace rmrefuse_test
}  // namespace dak
