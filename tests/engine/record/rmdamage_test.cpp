// Row calls over damaged row blocks: a directory entry whose row does not
// lie inside its block, and a fragment chain that leads into another row
// or comes back to itself.
// What a block holds comes from disk, so each call must stay inside the
// block it reads and change no other row than the one it names.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "rmfixture.h"
#include "support/forked.h"
#include "support/hang.h"

namespace dak {
// Its own namespace: the folder's test files are compiled as one unit.
namespace rmdamage_test {
namespace {

using rmtest::kType1;
using rmtest::kType2;
using rmtest::Rm;
using rmtest::rowBytes;

// The block image (copied) and the row control of `rowid`.
std::vector<uint8_t> blockOf(Rm& r, const omdesc& o, DBKEY rowid, rmctl* out = nullptr) {
  rmctl rc;
  rc.obj = o;
  rmObjectDefaults(r.ctx(), &rc.obj);
  EXPECT_EQ(rmLocate(r.ctx(), rowid, &rc, BM_SHARE), 0);
  if (!rc.buf) return {};
  const int32_t bs = int32_t(r.sp.area(o.area)->blockSize);
  std::vector<uint8_t> b(rc.block, rc.block + bs);
  r.sp.release(rc.buf);
  if (out) *out = rc;
  return b;
}

// Mend: a directory entry whose row lies outside its block, or over the
// block's header and directory, names no row (-1) for every call, which
// reports the damage (14058, 14059 or 14062) and changes nothing. The
// calls had read the row where the entry pointed: past the block's end
// into whatever followed it in memory, or the header taken for a row, and
// a fetch returned those bytes as the row.
TEST(RowDamage, AnEntryWhoseRowIsNotInsideItsBlockIsNoRowAndChangesNothing) {
  struct Case {
    const char* name;
    int what;  // 0 length past the end, 1 offset at the last byte, 2 offset past the block, 3 offset in the header
    int message;
  } cases[] = {
      {"stored length past the block's end", 0, 14059},
      {"offset at the block's last byte", 1, 14059},
      {"offset past the block", 2, 14058},
      {"offset inside the header", 3, 14062},
  };
  for (uint32_t shift : {10u, 13u}) {
    for (int32_t area : {kType1, kType2}) {
      for (const Case& c : cases) {
        const int32_t bs = int32_t{1} << shift;
        // An offset past the block fits the entry's offset bits only in
        // 1024-byte blocks (12 bits).
        if (c.what == 2 && bs > 1024) continue;
        SCOPED_TRACE(std::string(c.name) + ", block size " + std::to_string(bs) + ", area " + std::to_string(area));
        Rm r(64, shift);
        const omdesc o = r.obj(area);
        r.sp.begin();
        const std::vector<uint8_t> keep = rowBytes(60, 1), row = rowBytes(40, 2);
        const DBKEY kept = rmRecordCreateIt(r.ctx(), o, keep.data(), int32_t(keep.size()), 0);
        const DBKEY id = rmRecordCreateIt(r.ctx(), o, row.data(), int32_t(row.size()), 0);
        r.sp.commit();
        ASSERT_GT(kept, 0);
        ASSERT_GT(id, 0);
        // The damage, made in the buffer.
        rmctl rc;
        rc.obj = o;
        rmObjectDefaults(r.ctx(), &rc.obj);
        ASSERT_EQ(rmLocate(r.ctx(), id, &rc, BM_EXCL), 0);
        const rmDirBits bits = rmDirBitsFor(bs);
        const uint16_t flags = uint16_t(rmDirEntry(rc.body, rc.slot) & ~bits.offMask);
        const int32_t bodyAt = int32_t(rc.body - rc.block);
        switch (c.what) {
          case 0: rmPut16be(rc.block + rc.offset, uint16_t(bs)); break;
          case 1: rmSetDirEntry(rc.body, rc.slot, uint16_t(flags | (bs - 1))); break;
          case 2: rmSetDirEntry(rc.body, rc.slot, uint16_t(flags | (bs + 100))); break;
          default: rmSetDirEntry(rc.body, rc.slot, uint16_t(flags | bodyAt)); break;
        }
        r.sp.release(rc.buf);
        const std::vector<uint8_t> damaged = blockOf(r, o, kept);
        r.sp.env().messages.clear();
        std::vector<uint8_t> buf(RM_MAX_ROW, 0xA5);
        EXPECT_EQ(rmRecordFetch(r.ctx(), o, id, buf.data(), RM_MAX_ROW, 0), RM_NOROW);
        EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t b) { return b == 0xA5; })) << "bytes copied";
        EXPECT_EQ(rmRecordFetchN(r.ctx(), o, 0, id, buf.data(), 20, 0), RM_NOROW);
        r.sp.begin();
        EXPECT_EQ(rmRecordUpdateIt(r.ctx(), o, id, row.data(), 30, 0), RM_NOROW);
        EXPECT_EQ(rmRecordUpdateIt(r.ctx(), o, id, row.data(), 40, 0), RM_NOROW);
        EXPECT_EQ(rmRecordDeleteIt(r.ctx(), o, id), RM_NOROW);
        r.sp.commit();
        EXPECT_GT(r.sp.env().count(c.message), 0);
        EXPECT_TRUE(blockOf(r, o, kept) == damaged) << "the block changed";
        EXPECT_EQ(r.fetch(o, kept), keep);
        if (area == kType1) {
          // A scan passes over the entry and still finds the sound row.
          rmtest::Model seen;
          EXPECT_EQ(rmtest::scanAll(r, o, &seen), RM_ENDSCAN);
          EXPECT_EQ(seen.size(), 1u);
          EXPECT_EQ(seen.count(kept), 1u);
        }
      }
    }
  }
}

// The fragments of a chain as rmLocate finds them.
std::vector<DBKEY> chainOf(Rm& r, const omdesc& o, DBKEY rowid) {
  std::vector<DBKEY> ids;
  for (int guard = 0; rowid != 0 && guard < 64; ++guard) {
    rmctl rc;
    rc.obj = o;
    rmObjectDefaults(r.ctx(), &rc.obj);
    if (rmLocate(r.ctx(), rowid, &rc, BM_SHARE) != 0) break;
    ids.push_back(rowid);
    rowid = rc.nextRowid;
    r.sp.release(rc.buf);
  }
  return ids;
}

// Mend: a change of a split row follows its old chain only through
// continuation fragments. Where a damaged chain leads into another row
// (its first fragment) or a placeholder, a delete, or an update that
// deletes or rewrites the old chain, stops there with the break reported
// (10831) and leaves that row as it was. They had deleted it, as a
// fragment of the row being changed.
TEST(RowDamage, AChangeOfARowWhoseChainLeadsIntoAnotherRowLeavesThatRow) {
  struct Case {
    const char* name;
    int op;       // 0 delete, 1 update
    size_t len;   // the update's new length
  } cases[] = {
      {"delete", 0, 0},
      {"update that fits the first block", 1, 30},
      {"update rewritten over the old chain", 1, 19000},
  };
  for (int32_t area : {kType1, kType2}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", area " + std::to_string(area));
      Rm r;
      const omdesc o = r.obj(area);
      r.sp.begin();
      const std::vector<uint8_t> row = rowBytes(20000, 3), other = rowBytes(100, 4);
      const DBKEY id = rmRecordCreateIt(r.ctx(), o, row.data(), int32_t(row.size()), 0);
      const DBKEY otherId = rmRecordCreateIt(r.ctx(), o, other.data(), int32_t(other.size()), 0);
      r.sp.commit();
      ASSERT_GT(id, 0);
      ASSERT_GT(otherId, 0);
      const std::vector<DBKEY> chain = chainOf(r, o, id);
      ASSERT_EQ(chain.size(), 3u);
      // The second fragment's successor now names the other row.
      rmctl rc;
      rc.obj = o;
      rmObjectDefaults(r.ctx(), &rc.obj);
      ASSERT_EQ(rmLocate(r.ctx(), chain[1], &rc, BM_EXCL), 0);
      uint8_t* p = rc.block + rc.offset;
      if (rmPtrWidth(p[0]) == 8) {
        rmPut64be(p, uint64_t(otherId) | (uint64_t{1} << 63));
      } else {
        rmPut32be(p, uint32_t(otherId));
      }
      r.sp.release(rc.buf);
      r.sp.env().messages.clear();
      r.sp.begin();
      const std::vector<uint8_t> fresh = rowBytes(c.len, 5);
      if (c.op == 0) {
        EXPECT_EQ(rmRecordDeleteIt(r.ctx(), o, id), 0);
      } else {
        EXPECT_EQ(rmRecordUpdateIt(r.ctx(), o, id, fresh.data(), int32_t(fresh.size()), 0), 0);
      }
      r.sp.commit();
      EXPECT_GT(r.sp.env().count(10831), 0);
      EXPECT_EQ(r.fetch(o, otherId), other) << "the other row";
      if (c.op == 1) {
        EXPECT_EQ(r.fetch(o, id), fresh);
      } else {
        int32_t code = 0;
        r.fetch(o, id, &code);
        EXPECT_EQ(code, RM_NOROW);
      }
      r.expectBlocksValid(area);
    }
  }
}

// Mend: a change of a split row whose damaged chain comes back to a
// fragment of it already passed (a fragment naming itself, or a later one
// naming an earlier one) follows the old chain only once: the walk ends
// where it would come round again, with the break reported (10831), and
// the row is gone (a delete) or reads back as written (an update), every
// block sound. An update had followed the loop into the fragments it had
// just written in the same slots, deleting them again, and ended the
// process (10831, fatal) when it came back for a fragment it had written.
TEST(RowDamage, AChangeOfARowWhoseChainLoopsFollowsTheOldChainOnce) {
  struct Case {
    const char* name;
    int op;        // 0 delete, 1 update
    size_t len;    // the update's new length
    int from, to;  // the fragment relinked and the one it then names (0: the first)
  } cases[] = {
      {"delete, a fragment naming itself", 0, 0, 1, 1},
      {"delete, a later fragment naming an earlier one", 0, 0, 2, 1},
      {"short update, a fragment naming itself", 1, 30, 1, 1},
      {"long update, a fragment naming itself", 1, 19000, 1, 1},
      {"long update, a later fragment naming an earlier one", 1, 19000, 2, 1},
      {"long update, a later fragment naming the first", 1, 25000, 2, 0},
  };
  for (int32_t area : {kType1, kType2}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", area " + std::to_string(area));
      const auto end = daktest::forkChild([&] {
        ::alarm(daktest::kHangMs / 1000);  // a walk that never ends fails here
        Rm r;
        const omdesc o = r.obj(area);
        r.sp.begin();
        const std::vector<uint8_t> row = rowBytes(30000, 3), other = rowBytes(100, 4);
        const DBKEY id = rmRecordCreateIt(r.ctx(), o, row.data(), int32_t(row.size()), 0);
        const DBKEY otherId = rmRecordCreateIt(r.ctx(), o, other.data(), int32_t(other.size()), 0);
        r.sp.commit();
        const std::vector<DBKEY> chain = chainOf(r, o, id);
        CHILD_CHECK(chain.size() == 4u);
        // Failures of this child alone (it inherits the test's record).
        const auto failures = [] { return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count(); };
        const int inherited = failures();
        rmtest::relinkFragment(r.ctx(), o, chain[size_t(c.from)], chain[size_t(c.to)]);
        CHILD_CHECK(failures() == inherited);
        r.sp.env().messages.clear();
        r.sp.begin();
        const std::vector<uint8_t> fresh = rowBytes(c.len, 5);
        if (c.op == 0) {
          CHILD_CHECK(rmRecordDeleteIt(r.ctx(), o, id) == 0);
        } else {
          CHILD_CHECK(rmRecordUpdateIt(r.ctx(), o, id, fresh.data(), int32_t(fresh.size()), 0) == 0);
        }
        r.sp.commit();
        CHILD_CHECK(r.sp.env().count(10831) > 0);
        CHILD_CHECK(r.fetch(o, otherId) == other);
        int32_t code = 0;
        const std::vector<uint8_t> now = r.fetch(o, id, &code);
        CHILD_CHECK(c.op == 0 ? code == RM_NOROW : now == fresh);
        r.expectBlocksValid(area);
        CHILD_CHECK(failures() == inherited);
      });
      EXPECT_EQ(end.signal, 0) << end.out;
      EXPECT_EQ(end.status, 0) << end.out;
    }
  }
}

// A split row of two or three fragments whose last fragment's stored
// length passes its block's end: a whole read finds no row and reports
// the break (14059, 10831, 10833) with no byte copied past what was read;
// a read of the first bytes that the sound fragments hold still answers;
// a delete ends its walk at the damaged fragment and leaves every other
// row as it was.
TEST(RowDamage, ASplitRowWhoseLastFragmentsLengthPassesItsBlockIsBroken) {
  for (int32_t area : {kType1, kType2}) {
    for (size_t fragments : {2u, 3u}) {
      SCOPED_TRACE("area " + std::to_string(area) + ", " + std::to_string(fragments) + " fragments");
      Rm r;
      const omdesc o = r.obj(area);
      const int32_t bs = int32_t(r.sp.area(area)->blockSize);
      r.sp.begin();
      const std::vector<uint8_t> row = rowBytes(size_t(bs) * (fragments - 1) + size_t(bs) / 2, 11);
      const std::vector<uint8_t> other = rowBytes(80, 12);
      const DBKEY id = rmRecordCreateIt(r.ctx(), o, row.data(), int32_t(row.size()), 0);
      const DBKEY otherId = rmRecordCreateIt(r.ctx(), o, other.data(), int32_t(other.size()), 0);
      r.sp.commit();
      ASSERT_GT(id, 0);
      ASSERT_GT(otherId, 0);
      const std::vector<DBKEY> chain = chainOf(r, o, id);
      ASSERT_EQ(chain.size(), fragments);
      rmctl rc;
      rc.obj = o;
      rmObjectDefaults(r.ctx(), &rc.obj);
      ASSERT_EQ(rmLocate(r.ctx(), chain.back(), &rc, BM_EXCL), 0);
      ASSERT_FALSE(rc.flags & RM_SPLITREC);
      rmPut16be(rc.block + rc.offset, uint16_t(bs));
      r.sp.release(rc.buf);
      r.sp.env().messages.clear();
      std::vector<uint8_t> buf(RM_MAX_ROW + 16, 0xA5);
      EXPECT_EQ(rmRecordFetch(r.ctx(), o, id, buf.data(), RM_MAX_ROW, 0), RM_NOROW);
      EXPECT_GT(r.sp.env().count(14059), 0);
      EXPECT_GT(r.sp.env().count(10831), 0);
      EXPECT_GT(r.sp.env().count(10833), 0);
      EXPECT_TRUE(std::all_of(buf.begin() + int32_t(row.size()), buf.end(), [](uint8_t b) { return b == 0xA5; }))
          << "bytes copied past the row";
      std::vector<uint8_t> head(16);
      EXPECT_EQ(rmRecordFetchN(r.ctx(), o, 0, id, head.data(), 16, 0), 16);
      EXPECT_TRUE(std::equal(head.begin(), head.end(), row.begin()));
      r.sp.begin();
      EXPECT_EQ(rmRecordDeleteIt(r.ctx(), o, id), 0);
      r.sp.commit();
      int32_t code = 0;
      r.fetch(o, id, &code);
      EXPECT_EQ(code, RM_NOROW);
      EXPECT_EQ(r.fetch(o, otherId), other);
    }
  }
}


// The next pointer of a Type I block.
void setNext(uint8_t* b, DBKEY n) {
  const int32_t n32 = int32_t(n);
  std::memcpy(b + 8, &n32, 4);
}

// Blocks 10, 11 and 12 of the Type I area on its record-manager chain, in
// that order, each an empty row block.
void rowChain(Rm& r) {
  bkAreaDesc* a = r.sp.area(kType1);
  uint8_t* b = nullptr;
  QP q = r.sp.lock(kType1, 2, BM_EXCL, &b);
  OBJBLK* o = bkObjBlk(a, b);
  o->chainFirst[RMCHN] = r.sp.dbkey(kType1, 10);
  o->chainLast[RMCHN] = r.sp.dbkey(kType1, 12);
  o->numBlocksOnChain[RMCHN] = 3;
  o->hiWaterBlock = std::max<int64_t>(o->hiWaterBlock, 12);
  a->hiWaterBlock = o->hiWaterBlock;
  bmMarkModified(r.ctx(), q, 0);
  r.sp.release(q);
  for (int64_t n = 10; n <= 12; ++n) {
    q = r.sp.lock(kType1, n, BM_EXCL, &b);
    std::memset(b + 16, 0, a->blockSize - 16);
    b[4] = RMBLK;
    b[5] = RMCHN;
    rmFormat(r.ctx(), b + 16, int32_t(a->blockSize) - 16, kType1);
    setNext(b, n < 12 ? r.sp.dbkey(kType1, n + 1) : 0);
    bmMarkModified(r.ctx(), q, 0);
    r.sp.release(q);
  }
}

// A record-manager chain whose links come back to a block already passed,
// lead outside the area, or whose first block is no row block on it,
// however the damage came (a head past the area's end was locked, which
// ended the process and brought the database down, 14684):
// the space search takes rows off the chain's sound blocks, and once the
// object block names a block that no chain operation moves (one taken off
// the chain, or the damaged one), it says so (17904) and the row goes to
// new space; every row is created and reads back, the damaged block is left
// as it was. The search had passed such a head by without a word on every
// create, looking at it again up to its depth each time. Said once: every
// later create meets the same head until the area is repaired, and a line
// per row would bury the log.
TEST(RowDamage, ARowChainThatComesBackOrStartsAtADamagedBlockEndsItsSearchWithAMessage) {
  struct Case {
    const char* name;
    int64_t block;  // the block changed
    int what;       // 0 its next pointer to `to`, 1 its type, 2 its chain,
                    // 3 the object block's head to `to`
    int64_t to;     // a block, or -1 for the first dbkey past the area
  } cases[] = {
      {"the last block links back to the first", 12, 0, 10},
      {"a block links to itself", 11, 0, 11},
      {"the first block is no row block", 10, 1, 0},
      {"the first block is on no chain", 10, 2, 0},
      {"a block links past the area's end", 11, 0, -1},
      {"the object block names a head past the area's end", 2, 3, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto end = daktest::forkChild([&] {
      ::alarm(daktest::kHangMs / 1000);
      Rm r;
      const omdesc o = r.obj(kType1);
      rowChain(r);
      uint8_t* b = nullptr;
      QP q = r.sp.lock(kType1, c.block, BM_EXCL, &b);
      const DBKEY to = c.to < 0 ? r.sp.area(kType1)->endDbkey : r.sp.dbkey(kType1, c.to);
      if (c.what == 0) setNext(b, to);
      if (c.what == 1) b[4] = IDXBLK;
      if (c.what == 2) b[5] = NOCHN;
      if (c.what == 3) bkObjBlk(r.sp.area(kType1), b)->chainFirst[RMCHN] = to;
      bmMarkModified(r.ctx(), q, 0);
      r.sp.release(q);
      const std::vector<uint8_t> changed = r.sp.image(kType1, c.block);
      r.sp.env().messages.clear();
      std::vector<std::pair<DBKEY, std::vector<uint8_t>>> made;
      r.sp.begin();
      for (int i = 0; i < 24; ++i) {
        const std::vector<uint8_t> row = rowBytes(2000, i);
        const DBKEY id = rmRecordCreateIt(r.ctx(), o, row.data(), int32_t(row.size()), 0);
        CHILD_CHECK(id > 0);
        made.push_back({id, row});
      }
      r.sp.commit();
      for (const auto& [id, row] : made) CHILD_CHECK(r.fetch(o, id) == row);
      if (c.what == 1 || c.what == 2) {
        CHILD_CHECK(r.sp.image(kType1, c.block) == changed);
        for (const auto& [id, row] : made) CHILD_CHECK((id >> r.sp.area(kType1)->recbits) != c.block);
      }
      // Named, and each message once whatever the rows: a damaged link by
      // the chain's take (17924), a head that is no row block by the search
      // (17904); a head past the area gets both, as the block the search
      // then adds links on to it.
      const int searchSaid = r.sp.env().count(17904), takeSaid = r.sp.env().count(17924);
      CHILD_CHECK(searchSaid <= 1 && takeSaid <= 1);
      const int said = searchSaid + takeSaid >= 1 ? 1 : 0;
      std::printf("\nSAID %d\n", said);
      CHILD_CHECK(said == 1);
      r.expectBlocksValid(kType1);
      daktest::childExit(::testing::Test::HasFailure() ? 1 : 0);
    });
    EXPECT_EQ(end.signal, 0) << "the search went round until the alarm\n" << end.out;
    EXPECT_EQ(end.status, 0) << end.out.substr(end.out.size() > 3000 ? end.out.size() - 3000 : 0);
  }
}

// A table's object block whose header size leaves no room for its body
// (below the fixed header, or past the block): the space search took the
// chain's head from the header's own bytes or from past the block, and
// went with it (a head of 0's header bytes lies past the area: 14684, the
// database down; one naming the object block itself: 17904). The create
// ends with 17293 naming the block, as every other reader of an object
// block does, before a row is placed.
TEST(RowDamage, AnObjectBlockWithoutRoomForItsBodyEndsTheCreateWithItsMessage) {
  for (const uint16_t hs : {uint16_t{0}, uint16_t{16}, uint16_t{0xfff0}}) {
    SCOPED_TRACE("header size " + std::to_string(hs));
    const auto end = daktest::forkChild([&] {
      Rm r;
      const omdesc o = r.table(5);
      const bkAreaDesc* a = r.sp.area(kType2);
      uint8_t* b = nullptr;
      const QP q = r.sp.lock(kType2, o.objectBlock >> a->recbits, BM_EXCL, &b);
      std::memcpy(b + 18, &hs, 2);
      bmMarkModified(r.ctx(), q, 0);
      r.sp.release(q);
      r.sp.env().echo = true;
      r.sp.begin();
      const std::vector<uint8_t> row = rowBytes(100, 1);
      const DBKEY id = rmRecordCreateIt(r.ctx(), o, row.data(), int32_t(row.size()), 0);
      std::printf("SURVIVED %lld\n", static_cast<long long>(id));
      std::fflush(stdout);
      daktest::childExit(0);
    });
    EXPECT_EQ(end.status, 2) << end.out;
    EXPECT_NE(end.out.find("MSG 17293"), std::string::npos) << end.out;
    EXPECT_EQ(end.out.find("MSG 14684"), std::string::npos) << end.out;
    EXPECT_EQ(end.out.find("MSG 17904"), std::string::npos) << end.out;
    EXPECT_EQ(end.out.find("SURVIVED"), std::string::npos) << end.out;
  }
}

}  // namespace
}  // namespace rmdamage_test
}  // namespace dak
