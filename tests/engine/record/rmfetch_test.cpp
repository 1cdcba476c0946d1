// Reading rows in other ways than whole by rowid: the first bytes of a
// row (rmRecordFetchN), a row the caller has located (rmRecordFetch2), and
// the record API's delete by table number (rmDelete) through the object
// cache; and where an update puts a split row's rest (an old fragment's
// block only with more room than the rest wants).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "engine/env/dbcontext.h"
#include "engine/record/om.h"
#include "rmfixture.h"
#include "support/forked.h"
#include "support/hang.h"

namespace dak {
// Its own namespace: the folder's test files are compiled as one unit.
namespace rmfetch_test {
namespace {

using rmtest::CacheGuard;
using rmtest::kType1;
using rmtest::kType2;
using rmtest::Rm;
using rmtest::rowBytes;

// The first fragment's length of a split row.
int32_t firstFragment(Rm& r, const omdesc& o, DBKEY id, DBKEY* next = nullptr) {
  rmctl rc;
  rc.obj = o;
  rmObjectDefaults(r.ctx(), &rc.obj);
  EXPECT_EQ(rmLocate(r.ctx(), id, &rc, BM_SHARE), 0);
  const int32_t len = rc.length;
  if (next) *next = rc.nextRowid;
  r.sp.release(rc.buf);
  return len;
}

// Links the continued fragment `at` to `to` and, when `len` is not -1,
// gives it that many bytes: the damage the chain tests plant. False when
// `at` is not a continued fragment.
bool linkFragment(Rm& r, const omdesc& o, DBKEY at, DBKEY to, int len) {
  rmctl rc;
  rc.obj = o;
  rmObjectDefaults(r.ctx(), &rc.obj);
  if (rmLocate(r.ctx(), at, &rc, BM_EXCL) != 0) return false;
  const bool continued = (rc.flags & RM_SPLITREC) && rc.cont;
  if (continued) {
    uint8_t* p = rc.block + rc.offset;
    const int32_t w = rmPtrWidth(p[0]);
    if (w == 8) {
      rmPut64be(p, uint64_t(to) | (uint64_t{1} << 63));
    } else {
      rmPut32be(p, uint32_t(to));
    }
    if (len >= 0) rmPut16be(p + w, uint16_t(len));
  }
  r.sp.release(rc.buf);
  return continued;
}

// Stores `row` (long enough to be split) and gives its first fragment the
// next rowid `to(rowid, slot)`; *id is the row, *first the fragment's
// length, *next the rowid written.
void relinkFirstFragment(Rm& r, const omdesc& o, const std::vector<uint8_t>& row, DBKEY (*to)(DBKEY, int),
                         DBKEY* id, int32_t* first, DBKEY* next) {
  r.sp.begin();
  *id = rmRecordCreateIt(r.ctx(), o, row.data(), int32_t(row.size()), 0);
  r.sp.commit();
  rmctl rc;
  rc.obj = o;
  rmObjectDefaults(r.ctx(), &rc.obj);
  ASSERT_EQ(rmLocate(r.ctx(), *id, &rc, BM_EXCL), 0);
  ASSERT_TRUE(rc.flags & RM_SPLITREC);
  *first = rc.length;
  *next = to(*id, rc.slot);
  uint8_t* p = rc.block + rc.offset;
  if (rmPtrWidth(p[0]) == 8) {
    rmPut64be(p, uint64_t(*next) | (uint64_t{1} << 63));
  } else {
    rmPut32be(p, uint32_t(*next));
  }
  r.sp.release(rc.buf);
}

TEST(RowFetchN, CopiesThePrefixAndFollowsTheChainOnlyAsFarAsNeeded) {
  for (int32_t area : {kType1, kType2}) {
    SCOPED_TRACE(area);
    Rm r;
    const omdesc o = r.obj(area);
    r.sp.begin();
    std::map<DBKEY, std::vector<uint8_t>> rows;
    for (size_t len : {size_t(1), size_t(15), size_t(700), size_t(12000), size_t(RM_MAX_ROW)}) {
      const std::vector<uint8_t> row = rowBytes(len, uint32_t(len));
      const DBKEY id = rmRecordCreateIt(r.ctx(), o, row.data(), int32_t(len), 0);
      ASSERT_GT(id, 0);
      rows[id] = row;
    }
    for (const auto& [id, row] : rows) {
      const int32_t len = int32_t(row.size());
      const int32_t first = len > 4000 ? firstFragment(r, o, id) : len;
      for (int32_t size : {0, 1, 15, first - 1, first, first + 1, len - 1, len, len + 9}) {
        if (size < 0) continue;
        SCOPED_TRACE(size);
        std::vector<uint8_t> buf(size_t(size) + 16, 0xA5);
        const int32_t got = rmRecordFetchN(r.ctx(), o, 0, id, buf.data(), size, 0);
        const int32_t want = std::min(size, len);
        ASSERT_EQ(got, want);
        EXPECT_TRUE(std::equal(row.begin(), row.begin() + want, buf.begin()));
        EXPECT_TRUE(std::all_of(buf.begin() + want, buf.end(), [](uint8_t b) { return b == 0xA5; }))
            << "nothing written past the bytes copied";
      }
    }
    // A placeholder, an empty slot and a continuation asked for as a first
    // fragment have no row; the continuation asked for as one is read.
    const DBKEY longest = std::prev(rows.end())->first;
    DBKEY cont = 0;
    for (const auto& [id, row] : rows)
      if (row.size() == RM_MAX_ROW) firstFragment(r, o, id, &cont);
    ASSERT_NE(cont, 0);
    uint8_t b[8];
    EXPECT_EQ(rmRecordFetchN(r.ctx(), o, 0, cont, b, 8, 0), RM_NOROW);
    EXPECT_EQ(rmRecordFetchN(r.ctx(), o, 0, cont, b, 8, RM_FETCH_CONT), 8);
    const DBKEY small = rows.begin()->first;
    ASSERT_EQ(rmRecordDeleteIt(r.ctx(), o, small), 0);
    EXPECT_EQ(rmRecordFetchN(r.ctx(), o, 0, small, b, 8, 0), RM_NOROW);
    EXPECT_EQ(rmRecordFetchN(r.ctx(), o, 0, longest + 1000, b, 8, 0), RM_NOROW);
    EXPECT_EQ(r.sp.env().count(10831), 0);
    r.sp.commit();
  }
}

TEST(RowFetchN, ABrokenChainIsReportedOnlyWhenTheCopyReachesIt) {
  Rm r;
  const omdesc o = r.obj(kType2);
  // Point the first fragment at an empty slot of its own block.
  DBKEY id = 0, nowhere = 0;
  int32_t first = 0;
  relinkFirstFragment(r, o, rowBytes(20000, 5), [](DBKEY row, int slot) { return row - slot + 60; }, &id,
                      &first, &nowhere);
  std::vector<uint8_t> buf(20000);
  EXPECT_EQ(rmRecordFetchN(r.ctx(), o, 0, id, buf.data(), first, 0), first);
  EXPECT_EQ(r.sp.env().count(10831), 0);
  EXPECT_EQ(rmRecordFetchN(r.ctx(), o, 0, id, buf.data(), first + 1, 0), RM_NOROW);
  const auto* lost = r.sp.env().find(10831);
  const auto* broken = r.sp.env().find(10833);
  ASSERT_TRUE(lost && broken);
  EXPECT_EQ(lost->args, (std::vector<std::string>{std::to_string(nowhere), std::to_string(kType2), "6"}));
  EXPECT_EQ(broken->args, (std::vector<std::string>{std::to_string(id), std::to_string(kType2), "2"}));
}

// A continuation fragment that links to itself: a damaged chain that the
// readers must end with the chain reported, even when the fragment holds
// no bytes and so never brings the copy nearer the row limit.
TEST(RowFetch, AFragmentLoopEndsTheReadWithTheChainReported) {
  for (int len : {0, 1}) {
    SCOPED_TRACE(len);
    const auto end = daktest::forkChild([len] {
      ::alarm(daktest::kHangMs / 1000);  // a read that never ends fails here instead of stalling the suite
      Rm r;
      const omdesc o = r.obj(kType2);
      r.sp.begin();
      const std::vector<uint8_t> row = rowBytes(20000, 7);
      const DBKEY id = rmRecordCreateIt(r.ctx(), o, row.data(), 20000, 0);
      r.sp.commit();
      DBKEY second = 0;
      firstFragment(r, o, id, &second);
      CHILD_CHECK(second != 0);
      CHILD_CHECK(linkFragment(r, o, second, second, len));
      std::vector<uint8_t> buf(RM_MAX_ROW);
      CHILD_CHECK(rmRecordFetch(r.ctx(), o, id, buf.data(), RM_MAX_ROW, 0) == RM_NOROW);
      const auto* loop = r.sp.env().find(10833);
      CHILD_CHECK(loop && loop->args == (std::vector<std::string>{std::to_string(id),
                                                                  std::to_string(kType2), "1"}));
    });
    EXPECT_EQ(end.signal, 0) << end.out;
    EXPECT_EQ(end.status, 0) << end.out;
  }
}

// A whole-row read takes only the kind of fragment it expects: a
// continuation asked for as a row has none, and a chain that leads into
// another row's first fragment is broken, not read on as this row's bytes.
TEST(RowFetch, AFragmentOfTheWrongKindEndsTheReadWithNoRow) {
  for (int32_t area : {kType1, kType2}) {
    SCOPED_TRACE(area);
    Rm r;
    const omdesc o = r.obj(area);
    r.sp.begin();
    const std::vector<uint8_t> row = rowBytes(20000, 3);
    const std::vector<uint8_t> other = rowBytes(100, 4);
    const DBKEY id = rmRecordCreateIt(r.ctx(), o, row.data(), 20000, 0);
    const DBKEY otherId = rmRecordCreateIt(r.ctx(), o, other.data(), 100, 0);
    ASSERT_GT(id, 0);
    ASSERT_GT(otherId, 0);
    r.sp.commit();
    DBKEY second = 0;
    firstFragment(r, o, id, &second);
    ASSERT_NE(second, 0);
    std::vector<uint8_t> buf(RM_MAX_ROW);
    ASSERT_EQ(rmRecordFetch(r.ctx(), o, id, buf.data(), RM_MAX_ROW, 0), 20000);
    EXPECT_EQ(rmRecordFetch(r.ctx(), o, second, buf.data(), RM_MAX_ROW, 0), RM_NOROW);
    EXPECT_EQ(r.sp.env().count(10831), 0);
    // The first fragment's successor now names the other row's only fragment.
    ASSERT_TRUE(linkFragment(r, o, second, otherId, -1));
    EXPECT_EQ(rmRecordFetch(r.ctx(), o, id, buf.data(), RM_MAX_ROW, 0), RM_NOROW);
    const auto* broken = r.sp.env().find(10831);
    ASSERT_NE(broken, nullptr);
    EXPECT_EQ(broken->args[0], std::to_string(otherId));
    EXPECT_EQ(rmRecordFetch(r.ctx(), o, otherId, buf.data(), RM_MAX_ROW, 0), 100);
  }
}

// A continuation fragment still marked as split but linking nowhere: the
// chain ends before the row does. Each read reports the break at that
// fragment, the one an administrator would look at, not at rowid 0 where
// a read that followed the empty link would have looked.
TEST(RowFetch, AChainThatEndsTooSoonIsReportedAtItsLastFragment) {
  for (int32_t area : {kType1, kType2}) {
    SCOPED_TRACE(area);
    Rm r;
    const omdesc o = r.obj(area);
    r.sp.begin();
    const std::vector<uint8_t> row = rowBytes(20000, 9);
    const DBKEY id = rmRecordCreateIt(r.ctx(), o, row.data(), 20000, 0);
    ASSERT_GT(id, 0);
    r.sp.commit();
    DBKEY second = 0;
    const int32_t first = firstFragment(r, o, id, &second);
    ASSERT_NE(second, 0);
    ASSERT_TRUE(linkFragment(r, o, second, 0, -1));
    std::vector<uint8_t> buf(RM_MAX_ROW);
    const std::vector<std::string> lost = {std::to_string(second), std::to_string(area)};
    EXPECT_EQ(rmRecordFetch(r.ctx(), o, id, buf.data(), RM_MAX_ROW, 0), RM_NOROW);
    const auto* at = r.sp.env().find(10831);
    const auto* broken = r.sp.env().find(10833);
    ASSERT_TRUE(at && broken);
    EXPECT_EQ(std::vector<std::string>(at->args.begin(), at->args.begin() + 2), lost);
    EXPECT_EQ(broken->args[0], std::to_string(id));
    r.sp.env().messages.clear();
    // The first bytes of the row are read as long as they lie before the
    // break; a copy that needs more finds it at the same fragment.
    EXPECT_EQ(rmRecordFetchN(r.ctx(), o, 0, id, buf.data(), first, 0), first);
    EXPECT_EQ(r.sp.env().count(10831), 0);
    EXPECT_EQ(rmRecordFetchN(r.ctx(), o, 0, id, buf.data(), 20000, 0), RM_NOROW);
    at = r.sp.env().find(10831);
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(std::vector<std::string>(at->args.begin(), at->args.begin() + 2), lost);
  }
}

// The first bytes of a row whose continuation chain comes back to a
// fragment already read: the copy must not go round the loop, repeating
// damaged bytes up to the size asked for, and answer as if the row were
// sound. The loop is reported once the copy reaches it, as a broken link
// is; a copy that ends before it still answers.
TEST(RowFetchN, AChainThatComesBackToAFragmentIsReportedOnceTheCopyReachesIt) {
  struct Case {
    const char* what;
    int len;           // the length the looping fragment is given, -1: kept
    bool toSecond;     // the third fragment links back to the second
  };
  const Case cases[] = {
      {"the second fragment links to itself, 1 byte", 1, false},
      {"the second fragment links to itself, no byte", 0, false},
      {"the third fragment links back to the second", -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto end = daktest::forkChild([&c] {
      ::alarm(daktest::kHangMs / 1000);  // a read that never ends fails here instead of stalling the suite
      Rm r;
      const omdesc o = r.obj(kType2);
      r.sp.begin();
      const std::vector<uint8_t> row = rowBytes(RM_MAX_ROW, 9);
      const DBKEY id = rmRecordCreateIt(r.ctx(), o, row.data(), RM_MAX_ROW, 0);
      r.sp.commit();
      DBKEY second = 0, third = 0;
      const int32_t first = firstFragment(r, o, id, &second);
      CHILD_CHECK(second != 0);
      const DBKEY looping = c.toSecond ? (firstFragment(r, o, second, &third), third) : second;
      CHILD_CHECK(looping != 0);
      CHILD_CHECK(linkFragment(r, o, looping, second, c.len));
      // Up to the first fragment the row is sound and read as it was made.
      std::vector<uint8_t> buf(RM_MAX_ROW);
      CHILD_CHECK(rmRecordFetchN(r.ctx(), o, 0, id, buf.data(), first, 0) == first);
      CHILD_CHECK(std::equal(row.begin(), row.begin() + first, buf.begin()));
      CHILD_CHECK(r.sp.env().count(10833) == 0);
      // Sizes past the bytes of every fragment before the loop.
      for (int32_t size : {RM_MAX_ROW - 1, RM_MAX_ROW}) {
        CHILD_CHECK(rmRecordFetchN(r.ctx(), o, 0, id, buf.data(), size, 0) == RM_NOROW);
      }
      const auto* loop = r.sp.env().find(10833);
      CHILD_CHECK(loop && loop->args == (std::vector<std::string>{std::to_string(id),
                                                                  std::to_string(kType2), "2"}));
      CHILD_CHECK(r.sp.env().count(10831) == 0);
    });
    EXPECT_EQ(end.signal, 0) << end.out;
    EXPECT_EQ(end.status, 0) << end.out;
  }
}

// A chain damaged so that its bytes come to more than the longest row only
// at its last fragment (its last but one names another row's last
// fragment): the read is no row with the chain reported, whatever the
// buffer's size. It answered the total as the row's length, more than any
// row may hold, so a caller sizing its buffer by that answer never ended.
TEST(RowFetch, AChainPastTheLongestRowOnlyAtItsLastFragmentIsNoRow) {
  for (int32_t area : {kType1, kType2}) {
    SCOPED_TRACE(area);
    Rm r;
    const omdesc o = r.obj(area);
    r.sp.begin();
    const std::vector<uint8_t> row = rowBytes(31900, 5), other = rowBytes(16100, 6);
    const DBKEY id = rmRecordCreateIt(r.ctx(), o, row.data(), 31900, 0);
    const DBKEY otherId = rmRecordCreateIt(r.ctx(), o, other.data(), 16100, 0);
    ASSERT_GT(id, 0);
    ASSERT_GT(otherId, 0);
    r.sp.commit();
    ASSERT_NO_FATAL_FAILURE(rmtest::damagePastTheLongestRow(r.ctx(), o, id, otherId));
    std::vector<uint8_t> buf(2 * RM_MAX_ROW);
    for (int32_t size : {100, RM_MAX_ROW, 2 * RM_MAX_ROW}) {
      SCOPED_TRACE(size);
      r.sp.env().messages.clear();
      EXPECT_EQ(rmRecordFetch(r.ctx(), o, id, buf.data(), size, 0), RM_NOROW);
      const auto* loop = r.sp.env().find(10833);
      ASSERT_NE(loop, nullptr);
      EXPECT_EQ(loop->args, (std::vector<std::string>{std::to_string(id), std::to_string(area), "1"}));
    }
    EXPECT_EQ(rmRecordFetch(r.ctx(), o, otherId, buf.data(), RM_MAX_ROW, 0), 16100);
  }
}

TEST(RowFetch2, ReadsALocatedRowAndLeavesItsBlockHeld) {
  Rm r;
  const omdesc o = r.obj(kType2);
  r.sp.begin();
  const std::vector<uint8_t> small = rowBytes(90, 1), big = rowBytes(15000, 2);
  const DBKEY a = rmRecordCreateIt(r.ctx(), o, small.data(), 90, 0);
  const DBKEY b = rmRecordCreateIt(r.ctx(), o, big.data(), 15000, 0);
  r.sp.commit();
  for (const auto& [id, row] : {std::pair{a, small}, std::pair{b, big}}) {
    rmctl rc;
    rc.obj = o;
    rmObjectDefaults(r.ctx(), &rc.obj);
    ASSERT_EQ(rmLocate(r.ctx(), id, &rc, BM_SHARE), 0);
    std::vector<uint8_t> buf(RM_MAX_ROW);
    EXPECT_EQ(rmRecordFetch2(r.ctx(), kType2, id, buf.data(), RM_MAX_ROW, 0, &rc), int32_t(row.size()));
    EXPECT_TRUE(std::equal(row.begin(), row.end(), buf.begin()));
    // Single fragments only, and a row control of another area.
    EXPECT_EQ(rmRecordFetch2(r.ctx(), kType2, id, buf.data(), RM_MAX_ROW, 1, &rc),
              row.size() > 8000 ? RM_SPLIT : int32_t(row.size()));
    EXPECT_EQ(rmRecordFetch2(r.ctx(), kType1, id, buf.data(), RM_MAX_ROW, 0, &rc), RM_NOROW);
    // The caller's hold is still there: the block can be read again through it.
    EXPECT_EQ(bmBuf(r.ctx(), rc.buf)->bt_dbkey, id - rc.slot);
    EXPECT_EQ(rmRecordFetch2(r.ctx(), kType2, id, buf.data(), RM_MAX_ROW, 0, &rc), int32_t(row.size()));
    r.sp.release(rc.buf);
  }
}

TEST(RowDelete, FindsTheTableThroughTheCacheAndRefusesWhatItCannot) {
  Rm r;
  CacheGuard guard{r.ctx()};
  omdesc table = r.obj(kType1);
  ASSERT_EQ(omCreateEntry(r.ctx(), OM_TABLE, 301, &table, OM_LRU), 0);
  omdesc o{};
  ASSERT_EQ(omFetch(r.ctx(), OM_TABLE, 301, &o), 0);
  r.sp.begin();
  const std::vector<uint8_t> x = rowBytes(400, 1), y = rowBytes(9000, 2);
  const DBKEY a = rmRecordCreateIt(r.ctx(), o, x.data(), 400, 0);
  const DBKEY b = rmRecordCreateIt(r.ctx(), o, y.data(), 9000, 0);
  r.sp.commit();
  r.sp.begin();
  // A table the cache cannot find (its row cannot be read yet): the row stays.
  EXPECT_EQ(rmDelete(r.ctx(), 302, a, "test"), OM_NOT_FOUND);
  EXPECT_EQ(r.fetch(o, a), x);
  // A database going away: nothing is done.
  r.sp.env().db.shmgone = 1;
  EXPECT_EQ(rmDelete(r.ctx(), 301, a, "test"), LK_SERVER_GONE);
  r.sp.env().db.shmgone = 0;
  EXPECT_EQ(r.fetch(o, a), x);
  EXPECT_EQ(rmDelete(r.ctx(), 301, a, "test"), 0);
  EXPECT_EQ(rmDelete(r.ctx(), 301, b, "test"), 0);
  EXPECT_EQ(rmDelete(r.ctx(), 301, b, "test"), RM_NOROW);
  int32_t code = 0;
  for (DBKEY id : {a, b}) {
    r.fetch(o, id, &code);
    EXPECT_EQ(code, RM_NOROW);
  }
  r.sp.commit();
  r.expectBlocksValid(kType1);
}

// An update whose rest no longer fits the first fragment's block writes
// the rest over the old chain: the block of an old fragment takes it only
// when, that fragment deleted, its free bytes exceed the rest plus 2; at
// exactly that room the rest goes elsewhere. The free bytes come from the
// same row deleted in a fixture of its own, the rest's length from the
// block after the update.
TEST(RowUpdate, TheRestTakesAnOldFragmentsBlockOnlyWithMoreRoomThanItWants) {
  struct Built {
    DBKEY x = 0, next = 0;
    std::vector<DBKEY> fillers;
  };
  // A split row, then small rows that join its continuation's block.
  auto build = [](Rm& r, const omdesc& o) {
    Built b;
    r.sp.begin();
    const std::vector<uint8_t> row = rowBytes(10000, 1);
    b.x = rmRecordCreateIt(r.ctx(), o, row.data(), int32_t(row.size()), 0);
    for (uint32_t i = 0; i < 30; ++i) {
      const std::vector<uint8_t> f = rowBytes(100, 100 + i);
      b.fillers.push_back(rmRecordCreateIt(r.ctx(), o, f.data(), int32_t(f.size()), 0));
    }
    r.sp.commit();
    firstFragment(r, o, b.x, &b.next);
    return b;
  };
  auto freeOf = [](Rm& r, const omdesc& o, DBKEY inBlock) {
    rmctl rc;
    rc.obj = o;
    rmObjectDefaults(r.ctx(), &rc.obj);
    EXPECT_EQ(rmLocate(r.ctx(), inBlock, &rc, BM_SHARE), 0);
    const int32_t f = rmFreeBytes(rc.body);
    r.sp.release(rc.buf);
    return f;
  };
  auto update = [](Rm& r, const omdesc& o, DBKEY x, const std::vector<uint8_t>& row) {
    r.sp.begin();
    EXPECT_EQ(rmRecordUpdateIt(r.ctx(), o, x, row.data(), int32_t(row.size()), 0), 0);
    r.sp.commit();
  };
  // The continuation's block once the row is deleted.
  int32_t room = 0, recbits = 0, bigRoom = 0;
  {
    Rm r;
    const omdesc o = r.obj(kType1);
    const bkAreaDesc* a = r.sp.area(kType1);
    recbits = a->recbits;
    bigRoom = int32_t(a->blockSize) * 70 / 100 + (a->version > 1 ? 25 : 21);
    const Built b = build(r, o);
    ASSERT_NE(b.next, 0);
    DBKEY neighbour = 0;
    for (DBKEY f : b.fillers)
      if (f >> recbits == b.next >> recbits) neighbour = f;
    ASSERT_NE(neighbour, 0) << "no small row shares the continuation's block";
    r.sp.begin();
    ASSERT_EQ(rmRecordDeleteIt(r.ctx(), o, b.x), 0);
    room = freeOf(r, o, neighbour);
    r.sp.commit();
  }
  ASSERT_LT(room, bigRoom);  // the rest is not a big row: it wants its length plus 2
  // What the first fragment keeps of a longer row.
  int32_t kept = 0;
  {
    Rm r;
    const omdesc o = r.obj(kType1);
    const Built b = build(r, o);
    update(r, o, b.x, rowBytes(13000, 5));
    kept = firstFragment(r, o, b.x);
  }
  ASSERT_GT(kept, 0);
  for (const int32_t rest : {room - 4, room - 3, room - 2, room - 1}) {
    SCOPED_TRACE("rest " + std::to_string(rest) + ", room " + std::to_string(room));
    Rm r;
    const omdesc o = r.obj(kType1);
    const Built b = build(r, o);
    const std::vector<uint8_t> row = rowBytes(size_t(kept + rest), 9);
    update(r, o, b.x, row);
    DBKEY next = 0;
    ASSERT_EQ(firstFragment(r, o, b.x, &next), kept);
    ASSERT_EQ(firstFragment(r, o, next), rest);
    EXPECT_EQ(next >> recbits == b.next >> recbits, room > rest + 2);
    EXPECT_EQ(r.fetch(o, b.x), row);
  }
}

// Rowids of block 0 (below every block of the area) and the slot just past
// a block's directory name no row for any operation, even where the bytes
// after the directory look like a directory entry.
TEST(RowFetch, RowidsOutsideEveryDirectoryAreNoRow) {
  for (int32_t area : {kType1, kType2}) {
    SCOPED_TRACE(area);
    Rm r;
    const omdesc o = r.obj(area);
    const int R = r.sp.area(area)->recbits;
    r.sp.begin();
    const std::vector<uint8_t> row = rowBytes(40, 7);
    const DBKEY id = rmRecordCreateIt(r.ctx(), o, row.data(), 40, 0);
    ASSERT_GT(id, 0);
    rmctl rc;
    rc.obj = o;
    rmObjectDefaults(r.ctx(), &rc.obj);
    ASSERT_EQ(rmLocate(r.ctx(), id, &rc, BM_EXCL), 0);
    const int numdir = rmNumdir(rc.body);
    ASSERT_GE(rmFreeBytes(rc.body), 2);
    rmSetDirEntry(rc.body, numdir, rmDirEntry(rc.body, rc.slot));
    const DBKEY past = (id & ~((DBKEY{1} << R) - 1)) + numdir;
    r.sp.release(rc.buf);
    for (DBKEY n : {past, DBKEY{0}, DBKEY{1}, (DBKEY{1} << R) - 1}) {
      SCOPED_TRACE(n);
      std::vector<uint8_t> buf(100);
      EXPECT_EQ(rmRecordFetch(r.ctx(), o, n, buf.data(), 100, 0), RM_NOROW);
      EXPECT_EQ(rmRecordFetchN(r.ctx(), o, 0, n, buf.data(), 10, 0), RM_NOROW);
      EXPECT_EQ(rmRecordUpdateIt(r.ctx(), o, n, row.data(), 40, 0), RM_NOROW);
      EXPECT_EQ(rmRecordDeleteIt(r.ctx(), o, n), RM_NOROW);
    }
    EXPECT_EQ(r.fetch(o, id), row);
    r.sp.commit();
  }
}

// A split first fragment whose next rowid is 0 ends the chain: a copy that
// this fragment fills (to its last byte) is whole, one that needs a byte
// more finds no row.
TEST(RowFetchN, AFragmentWithoutANextRowidIsEnoughForTheBytesItHolds) {
  Rm r;
  const omdesc o = r.obj(kType2);
  const std::vector<uint8_t> row = rowBytes(20000, 6);
  DBKEY id = 0, next = 0;
  int32_t first = 0;
  relinkFirstFragment(r, o, row, [](DBKEY, int) { return DBKEY{0}; }, &id, &first, &next);
  ASSERT_GT(first, 1);
  std::vector<uint8_t> buf(20000);
  for (int32_t size : {first - 1, first}) {
    std::fill(buf.begin(), buf.end(), 0);
    ASSERT_EQ(rmRecordFetchN(r.ctx(), o, 0, id, buf.data(), size, 0), size);
    EXPECT_TRUE(std::equal(row.begin(), row.begin() + size, buf.begin()));
  }
  EXPECT_EQ(rmRecordFetchN(r.ctx(), o, 0, id, buf.data(), first + 1, 0), RM_NOROW);
}

}  // namespace
}  // namespace rmfetch_test
}  // namespace dak
